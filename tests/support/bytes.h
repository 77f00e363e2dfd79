// A buffer owned by a test, handed to the writers as a vbuf_t and freed with the test (also
// one that checks the NUL the writers keep behind the contents), and byte strings to compare
// codec output with ("cat" joins pieces, "str" takes a text's bytes).
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "foundation/vbuf.h"

namespace kuvtest {

using Bytes = std::vector<unsigned char>;

class Buf {
   public:
    Buf() { vbuf_init0(&v); }
    explicit Buf(const std::string &s) {
        vbuf_init0(&v);
        vbuf_append2(&v, s.data(), (int)s.size());
    }
    explicit Buf(const Bytes &b) {
        vbuf_init0(&v);
        vbuf_append2(&v, b.data(), (int)b.size());
    }
    ~Buf() { vbuf_freeptr(&v); }
    Buf(const Buf &) = delete;
    Buf &operator=(const Buf &) = delete;
    Bytes bytes() const {
        const unsigned char *p = (const unsigned char *)v.ptr;
        return Bytes(p, p + v.len);
    }
    std::string str() const { return std::string(v.ptr, v.len); }
    vbuf_t v;
};

// Passed to the writers as a vbuf_t *; reading it checks the NUL behind the contents.
struct CheckedBuf {
    vbuf_t b;
    CheckedBuf() { vbuf_init0(&b); }
    ~CheckedBuf() { vbuf_freeptr(&b); }
    CheckedBuf(const CheckedBuf &) = delete;
    CheckedBuf &operator=(const CheckedBuf &) = delete;
    std::string str() const {
        EXPECT_EQ(b.ptr[b.len], '\0');
        return std::string(b.ptr, b.len);
    }
    operator vbuf_t *() { return &b; }
};

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
}

inline Bytes str(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

}  // namespace kuvtest
