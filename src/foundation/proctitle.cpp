#include "foundation/proctitle.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>

namespace {

// The title goes into the memory of the argument strings the program received: from the
// start of the first to the end of the last one that lies contiguously behind it. The
// environment strings are never touched, since the process may still read them.
char *title_start = nullptr;
char *title_end = nullptr;

}  // namespace

extern "C" {

void init_set_proc_title(int argc, char **argv, char **) {
    if (!argv || argc <= 0 || !argv[0]) return;
    title_start = argv[0];
    char *end = argv[0] + strlen(argv[0]);
    for (int i = 1; i < argc && argv[i]; i++) {
        if (argv[i] != end + 1) break;
        end = argv[i] + strlen(argv[i]);
    }
    title_end = end;  // the last usable byte holds the terminating NUL
}

void set_proc_title(const char *fmt, ...) {
    char title[8192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(title, sizeof title, fmt, ap);
    va_end(ap);
    prctl(PR_SET_NAME, title, 0, 0, 0);  // the short name that top and ps -o comm show
    if (!title_start) return;
    size_t room = size_t(title_end - title_start);
    size_t n = strlen(title);
    if (n > room) n = room;
    memcpy(title_start, title, n);
    // Clearing the rest ends the argument list after the first entry.
    memset(title_start + n, 0, room - n + 1);
}

void set_proc_cleanup(void) {}

}  // extern "C"
