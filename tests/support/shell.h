// Commands the tests run through the shell (curl, the python3 peers' clients, xmllint): their
// whole standard output, read once they end.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace kuvtest {

// What cmd printed on its standard output (add " 2>&1" for its errors too), and its exit
// status in *status when asked (-1 when it did not exit).
inline std::string shell_output(const std::string &cmd, int *status = nullptr) {
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return "";
    }
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

}  // namespace kuvtest
