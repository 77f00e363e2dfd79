// Stand-ins of the modem line layer. mwait_for_message is the real wait for a text on a
// connection, so that a configured greeting (WAITFOR) works over any session.
#include "support/webmail_standin.h"

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "foundation/io.h"
#include "webmail/webmail.h"

namespace kuvtest {

std::function<int(connectorchild_t *cc, const char *number)> modem_connect_hook;

std::vector<std::string> &modem_calls() {
    static std::vector<std::string> calls;
    return calls;
}

}  // namespace kuvtest

extern "C" {

int modem_connect(connectorchild_t *cc, const char *number) {
    kuvtest::modem_calls().push_back(std::string("dial ") + (number ? number : ""));
    if (kuvtest::modem_connect_hook) return kuvtest::modem_connect_hook(cc, number);
    if (cc && cc->FD) cc->FD->message = 0;
    errno = ENODEV;
    return -1;
}

void modem_disconnect(connectorchild_t *, int keepopen) {
    kuvtest::modem_calls().push_back("hangup " + std::to_string(keepopen));
    kuvtest::webmail_note("modem_disconnect");
}

int mwait_for_message(FaxData *FD, const char *text, deadline_t *deadline) {
    size_t want = text ? strlen(text) : 0;
    if (want == 0) return 0;
    KUVSocket *fb = fd_fb_get(FD);
    if (!fb) {
        errno = EBADF;
        return -1;
    }
    // Only the last bytes read can complete the text.
    std::string tail;
    int rc = -1;
    for (;;) {
        char ch;
        errno = 0;
        int r = xbreadt(fb, &ch, 1, deadline);
        if (r != 1) {
            if (r == -1 || errno == 0) errno = r == -1 ? ETIMEDOUT : ECONNRESET;
            break;
        }
        tail.push_back(ch);
        if (tail.size() > want) tail.erase(0, tail.size() - want);
        if (tail.size() == want && memcmp(tail.data(), text, want) == 0) {
            rc = 0;
            break;
        }
    }
    int err = errno;
    fd_fb_release(fb);
    errno = err;
    return rc;
}

}  // extern "C"
