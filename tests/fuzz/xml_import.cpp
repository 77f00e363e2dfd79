// Fuzz target: the export file "kuv.xml" as an operator brings it from another node (or a
// damaged disk leaves it), imported into an empty base directory.
#include <stdint.h>
#include <unistd.h>

#include <string>

#include "messages/dlr.h"
#include "messages/dlr-expire.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "stores/dirinfo.h"
#include "stores/persist.h"
#include "support/storedir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static kuvtest::StoreDir dir;
    static bool ready = [] {
        qrp_init_options();
        if (chdir(dir.path().c_str()) != 0) return false;
        dirinfo_init();
        dlr_settings_t s{};
        dlr_settings_get(&s);
        s.persistdlrs = 0;
        s.dlrssize = -1;
        dlr_settings_set(&s);
        return dlr_init() == 0;
    }();
    if (!ready || size > 65536) return 0;
    dir.write("kuv.xml", std::string(reinterpret_cast<const char *>(data), size));
    persist_importxml();
    dlr_load_clear();
    return 0;
}
