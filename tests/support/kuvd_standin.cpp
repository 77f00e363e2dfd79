// Neutral stand-ins for the daemon's start-up values: no environment overrides, no global
// database profile, no --seqno, and every store on its default back end.
#include "services/kuvd.h"

extern "C" {

char **kuv_envp = nullptr;
dbprofile_t *globalprofile = nullptr;
int globalprofile_schema = -1;
long seqno_start = -1;
int persistfiles = 1;

backend_t backend_from_key(dynconf3_t *, int, backend_t defbackend, dbprofile_t **profile,
                           service_t **service) {
    if (profile) *profile = nullptr;
    if (service) *service = nullptr;
    return defbackend;
}

int kuv_backend_set(dynconf3_t *dc, int key, backend_t defbackend, void (*)(service_t *),
                    void (*func_backend)(backend_t)) {
    backend_t b = backend_from_key(dc, key, defbackend, nullptr, nullptr);
    if (b == BACKEND_NONE) return -1;
    if (func_backend) func_backend(b);
    return 0;
}

}  // extern "C"
