// Fuzz target: the store record readers, as a damaged disk or a foreign store hands them
// bytes. Every reader gets the same bytes, as an exact heap copy.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "connectors/connector-types.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "foundation/memory.h"
#include "stores/record.h"

// This tree is built with the address sanitizer by clang: the entry pools must see it, or the
// entries the readers make would come from blocks the sanitizer cannot watch.
#if !defined(KUV_ASAN)
#error "the address sanitizer of this clang build is not detected"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        qrp_init_options();
        return true;
    }();
    (void)ready;
    const int len = (int)size;
    char *bytes = static_cast<char *>(malloc(len ? len : 1));
    memcpy(bytes, data, len);
    for (int kind = 0; kind < 7; kind++) switch (kind) {
            case 0: {
                satrec_t rec{};
                storage_unpack_satrec(&rec, bytes, len);
                satrec_clear(&rec);
                break;
            }
            case 1: {
                kwsessionrec_t rec{};
                storage_unpack_kwsessionrec(&rec, bytes, len);
                kwsessionrec_clear(&rec);
                break;
            }
            case 2: {
                pbuf_t *entries = storage_unpack_kwentryrecs(bytes, len);
                if (entries) pbuf_free(entries);
                break;
            }
            case 3: {
                dlr_t *dlr = dlr_create();
                storage_unpack_dlr(dlr, bytes, len);
                dlr_free(dlr);
                break;
            }
            case 4: {
                qeinfo_t info;
                info.status = 0;
                info.startsecs = 0;
                vbuf_init0(&info.username);
                storage_unpack_qeinfo(&info, bytes, len);
                vbuf_freeptr(&info.username);
                break;
            }
            case 5: {
                int flags = 0;
                storage_unpack_connectorstate_flags(bytes, len, &flags);
                break;
            }
            case 6: {
                QE *qe = qe_create();
                qe_unpack_options(qe, bytes, len);
                qe_free0(qe);
                break;
            }
        }
    free(bytes);
    return 0;
}
