// The process-wide values that start-up records and every layer reads, and the report of a
// start-up failure to the starting shell. Kept apart from the start-up itself so that the
// stores (and their tests) link these without the rest of the daemon.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "foundation/log.h"
#include "services/kuvd.h"

extern "C" {

int kuvdrunmode = KUVD_MODE_SERVER;
int keeptty = 0;
int loglevelfromcmd = 0;
int yes_entered = 0;
long seqno_start = -1;
int for_testing = 0;
int persistfiles = 1;
int persistdlrs = 1;
int shmkey = 0;
unsigned char *shmptr = nullptr;
int pipefd[2] = {-1, -1};
dbprofile_t *globalprofile = nullptr;
int globalprofile_schema = -1;
int use_kuvuser_credit = 0;
int threadmax = 0;
char **kuv_envp = nullptr;

namespace {

void write_all(int fd, const char *buf, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        buf += n;
        len -= size_t(n);
    }
}

}  // namespace

void pipelog(int exitcode, int level, const char *format, ...) {
    if (pipefd[1] >= 0) {
        char digit[16];
        int n = snprintf(digit, sizeof digit, "%d", exitcode);
        write_all(pipefd[1], digit, size_t(n));
    }
    char msg[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    xlog(level, "%s", msg);
    if (logstdout) return;
    if (pipefd[1] >= 0) {
        write_all(pipefd[1], msg, strlen(msg));
    } else {
        fputs(msg, stdout);
        fflush(stdout);
    }
}

}  // extern "C"
