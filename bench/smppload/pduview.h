// The hot fields of an SMPP submit_sm or deliver_sm read in place, without copying: what the
// load peer needs of every message it takes in (addresses, esm_class, registered_delivery,
// the short message and a receipted_message_id), checked against the PDU's bounds.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>

namespace kuvbench {

// The fields of a submit_sm or deliver_sm that the hot path needs, read in place.
struct MsgView {
    const char *source = nullptr, *dest = nullptr;  // NUL-terminated inside the PDU
    uint8_t src_ton = 0, src_npi = 0, dst_ton = 0, dst_npi = 0, esm_class = 0,
            registered_delivery = 0;
    const uint8_t *sm = nullptr;
    int sm_len = 0;
    const uint8_t *receipted_id = nullptr;
    int receipted_len = 0;
};

// false when the PDU is cut short or a text runs past its field.
inline bool read_msg(const uint8_t *raw, int len, MsgView &v) {
    if (len < 16) return false;
    const uint8_t *p = raw + 16, *e = raw + len;
    auto cstr = [&](size_t max, const char **out) {
        const void *z = memchr(p, 0, std::min(max, size_t(e - p)));
        if (!z) return false;
        if (out) *out = reinterpret_cast<const char *>(p);
        p = static_cast<const uint8_t *>(z) + 1;
        return true;
    };
    if (!cstr(6, nullptr) || e - p < 2) return false;
    v.src_ton = *p++;
    v.src_npi = *p++;
    if (!cstr(21, &v.source) || e - p < 2) return false;
    v.dst_ton = *p++;
    v.dst_npi = *p++;
    if (!cstr(21, &v.dest) || e - p < 3) return false;
    v.esm_class = *p;
    p += 3;  // esm_class, protocol_id, priority_flag
    if (!cstr(17, nullptr) || !cstr(17, nullptr) || e - p < 5) return false;
    v.registered_delivery = *p;
    p += 4;  // registered_delivery, replace_if_present_flag, data_coding, sm_default_msg_id
    v.sm_len = *p++;
    if (e - p < v.sm_len) return false;
    v.sm = p;
    p += v.sm_len;
    while (e - p >= 4) {
        int tag = p[0] << 8 | p[1], l = p[2] << 8 | p[3];
        p += 4;
        if (e - p < l) return false;
        if (tag == 0x001E) {  // receipted_message_id
            v.receipted_id = p;
            v.receipted_len = int(strnlen(reinterpret_cast<const char *>(p), size_t(l)));
        }
        p += l;
    }
    return true;
}

}  // namespace kuvbench
