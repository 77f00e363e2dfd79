// Fuzz target: the tools' client.cfg, written to a private base directory and read back.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "foundation/memory.h"
#include "foundation/util.h"
#include "tools/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The private directory goes when the fuzzer ends.
    static struct Dir {
        std::string path;
        Dir() {
            char tmpl[] = "/tmp/kuvfuzz.XXXXXX";
            const char *d = mkdtemp(tmpl);
            path = d ? d : "";
        }
        ~Dir() {
            if (!path.empty()) rmdir(path.c_str());
        }
    } dir;
    if (dir.path.empty()) return 0;
    std::string path = dir.path + "/client.cfg";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    kuvdir = xstrdup(dir.path.c_str());
    vbuf_init(&client_port);
    client_config_read();
    vbuf_freeptr(&client_port);
    client_set(&client_host, nullptr);
    client_set(&client_username, nullptr);
    client_set(&client_password, nullptr);
    zot_free(kuvdir);
    kuvdir = nullptr;
    unlink(path.c_str());
    return 0;
}
