// Fuzz target: routing-file lines and condition lines as an operator may write them. The
// first byte picks the reader: even, the input is a routing file read line by line into a
// list (with a few connectors defined) and one message routed by it; odd, the input is one
// condition line matched against a message.
#include <stdint.h>

#include <string>

#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/filterlist.h"
#include "services/routelist.h"
#include "support/lists.h"
#include "support/testdir.h"

namespace {

QE *message() {
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_SOURCEADDR, "4670123");
    qe_option_replace(qe, QRP_KEY_DESTADDR, "4673999");
    qe_option_replace(qe, QRP_KEY_KEYWORD, "HELLO world");
    qe_option_replace(qe, QRP_KEY_CONNECTOR, "IN1");
    qe_option_replaceint(qe, QRP_KEY_DCS, 8);
    qe_option_add(qe, QRP_KEY_SMPPOPTION, "0x1401:ABC");
    qe_option_add_custom(qe, "MYOPT", 5, "abc", 3);
    return qe;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static kuvtest::TestDir dir;
    static bool ready = [] {
        xloglevel = -1;
        kuvtest::register_list_types();
        qrp_init_options();
        for (const char *n : {"A", "B", "IN1"}) {
            connector_t *c = connector_create(n);
            c->type = CONNECTOR_TYPE_OUTGOING;
            c->maxqueuesize = c->maxqueuesize_soft = -1;
            connector_add(c);
        }
        routelist_init(0);
        return true;
    }();
    (void)ready;
    if (size < 1 || size > 16384) return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    QE *qe = message();
    if (data[0] % 2 == 0) {
        routelist_t list{};
        list.entries = pbuf_create(
            8, 8, [](void *e) { routelistentry_free(static_cast<routelistentry_t *>(e)); });
        list.filename = const_cast<char *>("fuzz.txt");
        list.loaded = 1;
        size_t start = 0;
        int row = 0;
        while (start <= text.size()) {
            size_t nl = text.find('\n', start);
            if (nl == std::string::npos) nl = text.size();
            std::string line = text.substr(start, nl - start);
            if (line.find('\0') == std::string::npos &&
                routelist_parseline(&list, line.c_str(), ++row) != 0)
                break;
            start = nl + 1;
        }
        int err = 0;
        routelist_route(nullptr, &list, qe, &err);
        pbuf_free(list.entries);
    } else if (text.find('\0') == std::string::npos) {
        pbuf_t *conds = conditions_parse(text.c_str());
        if (conds) {
            conditions_match(conds, qe);
            pbuf_free(conds);
        }
    }
    qe_free0(qe);
    return 0;
}
