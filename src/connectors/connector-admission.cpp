// Who may hold an incoming connector's instances before logging in: a connection gets
// LOGINTIMEOUT seconds to log in (SMPP bind, QRP LOGON) or to speak first (HTTP request,
// SMTP greeting's answer), one remote address holds at most half of the instances (two at
// least) while not logged in, and a connector whose every instance is busy while connections wait
// says so. Instances are few and clients many: without these, a handful of silent connections keeps
// every new client out until IDLETIMEOUT.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "connectors/connector-logline.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-threads.h"
#include "connectors/connector.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "services/access.h"

namespace {

// Seconds between two lines about the same thing; what happens in between is counted.
constexpr int kNoteWindow = 60;

// The protocols whose clients log in (or speak) first, over TCP.
bool login_bounded(const connector_t *c) {
    if (c->type != CONNECTOR_TYPE_INCOMING || c->conntype != CONNECTOR_CONNTYPE_TCP) return false;
    return c->protocol == PROTOCOL_SMPP || c->protocol == PROTOCOL_QRP ||
           c->protocol == PROTOCOL_SMTP || connector_protocol_http_served(c->protocol);
}

// Whether the peer of the instance's connection has closed it (its instance has not seen it
// yet): a client that reconnects at once must not find its old connection counted.
bool peer_gone(connectorchild_t *other) {
    kuvsocket_ref_t fb(fd_fb_get(other->FD));
    if (!fb.get() || fb.get()->fd < 0) return true;
    char c;
    return recv(fb.get()->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// The instances of c other than cc whose connection from ip has not logged in yet.
int waiting_from(connector_t *c, connectorchild_t *cc, const char *ip) {
    int n = 0;
    mutex_guard_t g(c->childlock);
    for (int i = 0; c->children && i < pbuf_size(c->children); i++) {
        auto *other = static_cast<connectorchild_t *>(pbuf_getat(c->children, i));
        if (!other || other == cc || !__atomic_load_n(&other->loginby, __ATOMIC_ACQUIRE)) continue;
        mutex_guard_t u(other->userlock);
        if (other->remoteip && strcmp(other->remoteip, ip) == 0 && !peer_gone(other)) n++;
    }
    return n;
}

// One kind of line, written at most once a window with the count of what it left out.
struct note_t {
    time_t last = 0;
    int left_out = 0;
};

// Refusals by the per-address share, per connector and address. A note whose last line is an
// hour old is forgotten (looked for once a window): the addresses a connector ever turned
// away must not pile up for as long as the daemon runs.
constexpr int kForgetAfter = 3600;
std::mutex share_lock;
std::map<std::string, note_t> share_notes;  // under share_lock
time_t share_swept = 0;                     // under share_lock: the last look for quiet notes

// forget_quiet_notes - drops the notes of addresses turned away nothing for an hour
void forget_quiet_notes(time_t now) {
    if (share_swept != 0 && now - share_swept < kNoteWindow) return;
    share_swept = now;
    for (auto it = share_notes.begin(); it != share_notes.end();) {
        if (now - it->second.last >= kForgetAfter)
            it = share_notes.erase(it);
        else
            ++it;
    }
}

// Whether every instance was busy with connections waiting at the last turn, per connector
// (the main loop's alone).
struct busy_t {
    note_t note;
    bool busy = false;
};
std::map<std::string, busy_t> busy_notes;

// Connections waiting in the listening sockets' accept queues.
int accept_queue(const connector_t *c) {
    int n = 0;
    for (int i = 0; i < c->fd.nfd; i++) {
        struct tcp_info info;
        socklen_t len = sizeof info;
        memset(&info, 0, sizeof info);
        // For a listening socket the kernel reports its accept queue as the unacknowledged.
        if (c->fd.fds[i] >= 0 &&
            getsockopt(c->fd.fds[i], IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
            info.tcpi_state == TCP_LISTEN)
            n += int(info.tcpi_unacked);
    }
    return n;
}

}  // namespace

extern "C" {

int cc_admit(connectorchild_t *cc, const char *ip) {
    connector_t *c = cc->connector;
    if (!login_bounded(c) || c->logintimeout <= 0 || !ip) return 1;
    // Half the instances, but two at least: a client may open a second session while its
    // first one logs in.
    return cc_admit_waiting(cc, ip, waiting_from(c, cc, ip), std::max(2, c->instances / 2));
}

int cc_admit_waiting(connectorchild_t *cc, const char *ip, int held, int share) {
    connector_t *c = cc->connector;
    if (held < share || !ip) return 1;
    time_t now = get_timing_secs(nullptr);
    std::lock_guard<std::mutex> g(share_lock);
    forget_quiet_notes(now);
    note_t &n = share_notes[std::string(nn(c->name)) + '\0' + ip];
    if (n.last != 0 && now - n.last < kNoteWindow) {
        n.left_out++;
        return 0;
    }
    std::string more = n.left_out > 0
                           ? ", " + std::to_string(n.left_out) + " more since the last such line"
                           : std::string();
    CLOG(cc, XLOG_WARNING,
         "%s: %s Connection from %s closed: %d of its connections have not logged in yet, "
         "at most %d may wait%s\n",
         __func__, ccname(cc), ip, held, share, more.c_str());
    n.last = now;
    n.left_out = 0;
    return 0;
}

size_t cc_admission_notes(void) {
    std::lock_guard<std::mutex> g(share_lock);
    return share_notes.size();
}

void cc_start_login_bound(connectorchild_t *cc) {
    connector_t *c = cc->connector;
    // CIMD2 and OIS clients log in before anything else where the connector has users; UCP
    // clients may submit without a login, and only their first frame is bounded (the stage),
    // which over TLS comes after the handshake: the bound runs until it has been read.
    bool first_login = (c->protocol == PROTOCOL_CIMD2 || c->protocol == PROTOCOL_OIS) &&
                       c->type == CONNECTOR_TYPE_INCOMING &&
                       c->conntype == CONNECTOR_CONNTYPE_TCP && access_connector_store(c);
    if (c->logintimeout <= 0) return;
    if (!login_bounded(c) && !first_login && !cc_login_bound_to_first_unit(c)) return;
    __atomic_store_n(&cc->loginby, get_timing_secs(nullptr) + c->logintimeout, __ATOMIC_RELEASE);
}

int cc_login_bound_to_first_unit(const connector_t *c) {
    if (!c || !c->sslinfo || c->tls != 0 || !cc_stage_wanted(c) || login_bounded(c)) return 0;
    return !((c->protocol == PROTOCOL_CIMD2 || c->protocol == PROTOCOL_OIS) &&
             access_connector_store(c));
}

void connector_watch_instances(void) {
    if (!connectors) return;
    // A refresh asked over QRP or HTTP re-reads the connectors in its own thread while this
    // turn of the main loop runs: the look waits for the next turn rather than for the refresh.
    if (!connector_gate_enter(0)) return;
    time_t now = get_timing_secs(nullptr);
    for (int i = 0; i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (!c || c->type != CONNECTOR_TYPE_INCOMING || c->conntype != CONNECTOR_CONNTYPE_TCP ||
            (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED) ||
            c->instances <= 0)
            continue;
        int inuse = 0;
        connector_instances_inuse(c, &inuse, nullptr);
        int waiting = inuse >= c->instances ? accept_queue(c) : 0;
        busy_t &b = busy_notes[nn(c->name)];
        bool busy = waiting > 0;
        if (busy && !b.busy) {
            if (b.note.last == 0 || now - b.note.last >= kNoteWindow) {
                CONNLOG(c, XLOG_WARNING,
                        "%s: %s every one of its %d instances is busy, %d connection%s wait\n",
                        __func__, nn(c->name), c->instances, waiting, waiting == 1 ? "" : "s");
                b.note.last = now;
            } else {
                b.note.left_out++;
            }
        }
        b.busy = busy;
        if (b.note.left_out > 0 && now - b.note.last >= kNoteWindow) {
            CONNLOG(c, XLOG_WARNING,
                    "%s: %s every one of its %d instances was busy with connections waiting, %d "
                    "more time%s during the past %d seconds\n",
                    __func__, nn(c->name), c->instances, b.note.left_out,
                    b.note.left_out == 1 ? "" : "s", int(now - b.note.last));
            b.note.last = now;
            b.note.left_out = 0;
        }
    }
    connector_gate_leave();
}

}  // extern "C"
