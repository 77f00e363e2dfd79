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
    static std::string dir = [] {
        char tmpl[] = "/tmp/kuvfuzz.XXXXXX";
        const char *d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    std::string path = dir + "/client.cfg";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    kuvdir = xstrdup(dir.c_str());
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
