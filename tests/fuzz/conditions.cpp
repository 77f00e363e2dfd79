// Fuzz target: a condition line as a routing file or a price list carries it, parsed and
// then tested against a message with a few options, a custom option and an SMPP option.
#include <stdint.h>

#include <string>

#include "foundation/pbuf.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "services/filterlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        qrp_init_options();
        return true;
    }();
    (void)ready;
    if (size > 4096) return 0;
    std::string line(reinterpret_cast<const char *>(data), size);
    pbuf_t *conditions = conditions_parse(line.c_str());
    if (!conditions) return 0;
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_DESTADDR, "46701234567");
    qe_option_replace(qe, QRP_KEY_SOURCEADDR, "123");
    qe_option_replaceint(qe, QRP_KEY_DCS, 8);
    qe_option_replace(qe, QRP_KEY_SMPPOPTION, "0x1401:ABC");
    conditions_match(conditions, qe);
    qe_free_ptr(&qe);
    pbuf_free(conditions);
    return 0;
}
