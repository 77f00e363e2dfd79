// The line driver's slots and its loopback session. The reading slot does what a protocol
// driver does with a received message: check the total queue size, create the entry, set
// its addresses through the connector's rules and hand it to intake, then answer.
#include "support/linedriver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "connectors/connector-address.h"
#include "connectors/connector-intake.h"
#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/qeutil.h"
#include "foundation/io.h"
#include "foundation/pool.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/queue.h"

namespace kuvtest {

namespace {

// Empty fields are kept: "A", two tabs and "B" give three fields. An empty line gives one empty
// field, so callers may read the first without a check.
std::vector<std::string> split_tabs(const std::string &line) {
    std::vector<std::string> out;
    size_t b = 0;
    for (;;) {
        size_t e = line.find('\t', b);
        out.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 1;
    }
    return out;
}

// Numbers travel as numbers, as a protocol's numeric fields would.
bool is_number(const std::string &v) {
    // A lone "-" and the empty text are not numbers, so they travel as text.
    size_t i = (!v.empty() && v[0] == '-') ? 1 : 0;
    if (i >= v.size()) return false;
    for (; i < v.size(); i++)
        if (v[i] < '0' || v[i] > '9') return false;
    return true;
}

// The slots return this result as their own, so a failed write ends the reading loop as a failed
// read does.
int write_line(connectorchild_t *cc, const std::string &line) {
    std::string l = line + "\n";
    return fd_write(cc->FD, l.data(), static_cast<int>(l.size())) < 0 ? -1 : 0;
}

// Turns the NAME=value fields after the command into a queue entry and answers with one RESP line
// of result and id. The entry is freed here only when its addresses are refused; otherwise it is
// handed to intake and not touched again.
int handle_submit(connectorthread_t *ct, const std::vector<std::string> &f) {
    connectorchild_t *cc = ct->cc;
    // Asked before the entry is created, so this early answer has nothing to free.
    if (connectors_totalqueuesizeexceeded(cc->connector, ct)) return write_line(cc, "RESP\t17\t");
    QE *qe = connector_createqe(cc);
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    for (size_t i = 1; i < f.size(); i++) {
        // Splits at the first "=", so a value may hold more of them: "K=a=b" gives the value
        // "a=b".
        size_t eq = f[i].find('=');
        if (eq == std::string::npos) continue;
        std::string k = f[i].substr(0, eq), v = f[i].substr(eq + 1);
        int key = qrp_getkey(k.c_str());
        // Addresses are gathered aside because connector_setaddresses needs both together. The
        // message text is stored as bytes even when it is all digits, where another field holding
        // "123" would become an integer.
        if (key == QRP_KEY_SOURCEADDR)
            vbuf_append(&source, v.c_str());
        else if (key == QRP_KEY_DESTADDR)
            vbuf_append(&dest, v.c_str());
        else if (key == QRP_KEY_MESSAGE || !is_number(v))
            qe_option_replace2(qe, key, v.data(), static_cast<int>(v.size()));
        else if (key > 0)
            qe_option_replaceint(qe, key, atoi(v.c_str()));
    }
    int rc = connector_setaddresses(cc, qe, &source, &dest);
    // Released before the result is examined, so both outcomes free them.
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    if (rc != 0) {
        qe_free(qe);
        return write_line(cc, "RESP\t" + std::to_string(rc) + "\t");
    }
    qeid_t id;
    // Cleared first, so the reply's last field is empty if intake gives no id.
    id.i = 0;
    id.s[0] = 0;
    rc = connector_handle_received(cc, qe, &id, nullptr);
    return write_line(cc, "RESP\t" + std::to_string(rc) + "\t" + id.s);
}

// Handles at most one line a call. Zero means carry on, also after a timeout; a negative value
// ends the session's reading loop.
int line_readoperation(connectorthread_t *ct, deadline_t *deadline) {
    connectorchild_t *cc = ct->cc;
    char buf[4096];
    // One byte is held back for the zero written at buf[r].
    int r = fd_read_line(cc->FD, buf, sizeof buf - 1, deadline);
    if (r == -1) return 0;  // nothing came before the deadline
    // A peer that closed ends the session as with every driver: -2.
    if (r == -2 || (r == 0 && fb_is_closed(cc->FD))) return -2;
    if (r < 0) return -1;
    buf[r] = 0;
    std::vector<std::string> f = split_tabs(buf);
    if (f[0] == "SUBMIT") return handle_submit(ct, f);
    if (f[0] == "LOGIN" && f.size() >= 2) {
        connector_set_username(cc, f[1].c_str());
        return write_line(cc, "LOGIN\t0");
    }
    if (f[0] == "LOGOUT") {
        connector_logout(cc);
        return write_line(cc, "LOGOUT\t0");
    }
    // Unknown commands, and a LOGIN without a name field, are passed over without an answer.
    return 0;
}

// Only writes the line; the peer's answer is not awaited here.
int line_login(connectorthread_t *ct, QE *) {
    return write_line(ct->cc, "LOGIN\tgateway\t");
}

int line_logout(connectorthread_t *ct) {
    return write_line(ct->cc, "LOGOUT");
}

}  // namespace

void linedriver_setup(connector_t *connector) {
    connector->func_readoperation = line_readoperation;
    connector->func_login = line_login;
    connector->func_logout = line_logout;
}

int linedriver_write_entry(connectorchild_t *cc, QE *qe) {
    std::string line = std::string("MSG\t") + qe_id_s(qe);
    // The callback captures nothing and reaches the line through its argument. Options without a
    // keyword are left out.
    qe_foreach_option(
        qe,
        [](qrp_option_t *o, void *arg) {
            const char *kw = qrp_getkeyword(o->key);
            if (!kw) return;
            int n = 0;
            const char *v = qrp_option_get2(o, &n);
            *static_cast<std::string *>(arg) += std::string("\t") + kw + "=" + std::string(v, n);
        },
        &line);
    return write_line(cc, line);
}

// Builds both ends of a loopback connection on one thread: the listener's backlog completes the
// connect before accept is called. The accepted end goes to cc and the other stays in peer_; on
// failure peer_ is -1 and cc is left as it was.
LinePeer::LinePeer(connectorchild_t *cc) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // The port in sa is 0, so the system picks one; getsockname writes it back into sa for the
    // connect below.
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(lfd, 1) != 0 || getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        if (lfd >= 0) ::close(lfd);
        return;
    }
    peer_ = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(peer_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        ::close(peer_);
        peer_ = -1;
        ::close(lfd);
        return;
    }
    int gw = accept(lfd, nullptr, nullptr);
    ::close(lfd);
    if (gw < 0) {
        close_peer();
        return;
    }
    cc_new_connection(cc, gw);
}

LinePeer::~LinePeer() {
    close_peer();
}

void LinePeer::close_peer() {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
}

bool LinePeer::send(const std::string &line) {
    std::string l = line + "\n";
    size_t off = 0;
    while (off < l.size()) {
        ssize_t w = ::write(peer_, l.data() + off, l.size() - off);
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
    }
    return true;
}

// Returns one line without its line end, or an empty string on timeout, close or error. Bytes
// after the line stay in buf_: if two lines arrive together, the second call answers without
// reading the socket.
std::string LinePeer::read(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Looked at before the deadline, so a line already buffered is returned even with ms at 0.
        size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || peer_ < 0) return "";
        pollfd p{peer_, POLLIN, 0};
        // A timed-out or interrupted poll goes round again, and the time left decides whether to
        // stop.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char tmp[4096];
        ssize_t r = ::read(peer_, tmp, sizeof tmp);
        if (r <= 0) return "";
        buf_.append(tmp, static_cast<size_t>(r));
    }
}

// Returns whichever line comes next, so lines already waiting, such as a MSG, must be read before
// the answer can be matched to this submit.
std::string LinePeer::submit(const std::string &fields, int ms) {
    if (!send("SUBMIT\t" + fields)) return "";
    return read(ms);
}

// The thread creates and frees its own connectorthread_t, but cc is borrowed and must outlive the
// loop.
LineReader::LineReader(connectorchild_t *cc) {
    thread_ = std::thread([this, cc] {
        connectorthread_t *ct = connectorthread_create(cc, 1);
        // Bounded by stop_: each turn waits at most 100 ms for a line.
        while (!stop_) {
            ct_update(ct);
            deadline_t d;
            deadline_init_usecs(0, 100000, &d);
            if (cc->connector->func_readoperation(ct, &d) < 0) break;
        }
        connectorthread_free(ct);
    });
}

void LineReader::stop() {
    // The flag is seen between turns, so the join waits for the operation under way. Calling
    // stop() again is harmless, as the thread is then no longer joinable.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

}  // namespace kuvtest
