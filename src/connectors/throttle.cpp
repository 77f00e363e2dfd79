// Keyed throttles in their minimal form: with none configured every message passes.
#include "connectors/throttle.h"

#include "foundation/memory.h"

extern "C" {

void throttling_result_init(throttling_result_t *result) {
    if (!result) return;
    result->delay = 0;
    result->status_info_text = nullptr;
    result->reroute_to = nullptr;
}

void throttling_result_destroy(throttling_result_t *result) {
    if (!result) return;
    zot_free(result->status_info_text);
    zot_free(result->reroute_to);
    throttling_result_init(result);
}

int throttling_check(const char *, QE *, int, time_t, throttling_result_t *) {
    return THROTTLING_PASS;
}

int throttling_check_list(pbuf_t *, QE *, int, time_t, throttling_result_t *) {
    return THROTTLING_PASS;
}

}  // extern "C"
