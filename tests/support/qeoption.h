// An option of a queued message as the bytes it holds, so that tests compare it with a
// string; "<none>" stands for an option the message does not carry.
#pragma once

#include <string>

#include "messages/queue.h"

namespace kuvtest {

inline std::string option(QE *qe, int key) {
    int len = 0;
    const char *v = qe_option_get2(qe, key, &len);
    return v ? std::string(v, (size_t)len) : "<none>";
}

}  // namespace kuvtest
