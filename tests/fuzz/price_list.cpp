// Fuzz target: a price list (conditional results: result, TAB, condition line) as an operator
// may leave it, read and matched against a message as the charging code asks it.
#include <stdint.h>

#include <string>

#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "services/filterlist.h"
#include "support/testdir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static kuvtest::TestDir dir;
    static bool ready = [] {
        qrp_init_options();
        filterlists_init();
        return true;
    }();
    (void)ready;
    if (size > 65536) return 0;
    dir.write("prices", std::string(reinterpret_cast<const char *>(data), size));
    filterlists_refresh();
    filterlist_t *list = filterlist_findbyname((dir.path() + "/prices").c_str());
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_DESTADDR, "4915112345");
    qe_option_replace(qe, QRP_KEY_SOURCEADDR, "kuv");
    vbuf_t result;
    vbuf_init0(&result);
    filterlist_match(list, qe, &result);
    vbuf_freeptr(&result);
    qe_free_ptr(&qe);
    return 0;
}
