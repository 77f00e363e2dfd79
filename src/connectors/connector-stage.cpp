// The waiting stage of an incoming connector: a connection accepted here holds no instance
// until its first login unit has arrived whole (an SMPP PDU, a QRP, UCP or CIMD2 frame, an OIS
// frame, an HTTP request head, an SMTP command line; where TLS starts at once, the handshake
// runs here and the unit is read through the session);
// an SMPP connection's login is its bind, and the PDUs it sends before one are answered here.
// Instances are few and each serves one connection for as long as it lasts; connections that
// say nothing, or say it one byte at a time, wait here instead, read by whichever instance is
// listening, many more of them than there are instances, at most LOGINTIMEOUT seconds each,
// at most a share of them from one address (IPv6 by its /64). A full stage makes room by
// closing its oldest connection: one that has waited longest is the least likely to log in.
// Only the thread that holds the connector's lock touches the stage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "connectors/connector-logline.h"
#include "connectors/connector-send.h"
#include "connectors/connector-threads.h"
#include "connectors/connector.h"
#include "foundation/bytes.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/string.h"
#include "foundation/tcp.h"
#include "foundation/util.h"
#include "services/access.h"
#include "smsc/smpp.h"

namespace {

// The most bytes of a first unit the stage waits for: a larger one goes to an instance once
// this much has come, and the protocol's own reader judges it.
constexpr size_t kPeekMax = 16384;
// Seconds between two lines about the same thing; what happens in between is counted.
constexpr int kNoteWindow = 60;

struct ssl_free_t {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};

struct waiting_t {
    int fd = -1;
    // Where TLS starts at once, the handshake runs here too, and the login's first bytes are
    // read through the session into pre (at most what the connection's read buffer takes,
    // which its reader then takes first).
    std::unique_ptr<SSL, ssl_free_t> ssl;
    bool tls_up = false;
    bool want_write = false;
    std::string pre;
    std::string ip, port, key;
    struct sockaddr_storage ss;
    socklen_t sslen = 0;
    time_t since = 0;  // get_timing_secs at the accept
    int lowat = 1;     // the SO_RCVLOWAT set on the socket
    bool greeted = false;
};

struct note_t {
    time_t last = 0;
    int left_out = 0;
};

}  // namespace

// A connector's waiting stage. Every field is guarded by the connector's lock (c->lock), as
// its pointer in connector_t is: the listening instance reads and hands on under it, and a
// refresh or a stop clears it (cc_stage_clear) under it, or once no thread is left.
struct connstage_s {
    std::vector<waiting_t> waiting;  // in the order of their accepts
    note_t expired, evicted;
};

namespace {

bool is_http(int protocol) {
    return connector_protocol_http_served(protocol) != 0;
}

bool implicit_tls(const connector_t *c) {
    return c->sslinfo && c->tls == 0;
}

// How many connections may wait at once, and from one address.
int capacity(const connector_t *c) {
    return std::clamp(64 * c->instances, 256, 1024);
}
int share(const connector_t *c) {
    return std::max(8, 2 * c->instances);
}

std::string address_key(const struct sockaddr_storage &ss, const std::string &ip) {
    char text[INET6_ADDRSTRLEN + 4] = "";
    cc_stage_address_key(&ss, ip.c_str(), text, sizeof text);
    return text;
}

// An SMPP header's word at p (command_length, command_id), most significant byte first.
int64_t mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void drop(waiting_t &w) {
    w.ssl.reset();
    if (w.fd >= 0) close(w.fd);
    w.fd = -1;
}

// A line once a window, the rest counted into the next one.
bool note_due(note_t &n, time_t now) {
    if (n.last != 0 && now - n.last < kNoteWindow) {
        n.left_out++;
        return false;
    }
    return true;
}

std::string more_text(note_t &n, time_t now) {
    std::string more = n.left_out > 0
                           ? ", " + std::to_string(n.left_out) + " more since the last such line"
                           : std::string();
    n.last = now;
    n.left_out = 0;
    return more;
}

void write_greeting(connector_t *c, waiting_t &w) {
    std::string greeting;
    if (c->prompt && *c->prompt) greeting = c->prompt;
    if (c->protocol == PROTOCOL_SMTP) {
        char h[256] = "";
        gethostname(h, sizeof h - 1);
        h[63] = 0;
        greeting += std::string("220 ") + h + " ESMTP\r\n";
    }
    if (greeting.empty()) return;
    // A fresh socket's buffer takes a greeting whole; one that does not is the peer's loss.
    if (w.ssl)
        (void)ssl_write(w.ssl.get(), greeting.data(), int(greeting.size()));
    else
        (void)send(w.fd, greeting.data(), greeting.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    w.greeted = true;
}

// accept_one - accepts a connection of the listening socket into the stage
void accept_one(connectorchild_t *cc, int lfd) {
    connector_t *c = cc->connector;
    connstage_s *st = c->stage;
    char ip[INET6_ADDRSTRLEN + 1] = "";
    char port[16] = "";
    if (!cc->remoteaddr.name.chunksize) vbuf_init0(&cc->remoteaddr.name);
    int nfd = fd_accept(lfd, ip, sizeof ip, &cc->remoteaddr, port, sizeof port);
    if (nfd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EINTR) return;
        CLOG(cc, XLOG_ERROR, "%s: %s accept() failed errno=%d\n", __func__, ccname(cc), err);
        if (err == EMFILE || err == ENFILE) {
            // Room for the next: the oldest waiting connection goes.
            if (!st->waiting.empty()) {
                drop(st->waiting.front());
                st->waiting.erase(st->waiting.begin());
            } else {
                xpause(1000);
            }
        }
        return;
    }
    int level = XLOG_WARNING;
    if (!cc_is_remote_address_ok(cc, &level, ip)) {
        close(nfd);
        cc_log_no_access(cc, level, ip, port);
        return;
    }
    waiting_t w;
    w.fd = nfd;
    w.ip = ip;
    w.port = port;
    w.sslen = cc->remoteaddr.addrlen;
    memcpy(&w.ss, &cc->remoteaddr.addr, sizeof w.ss);
    w.key = address_key(w.ss, w.ip);
    w.since = get_timing_secs(nullptr);
    int held = 0;
    for (const waiting_t &o : st->waiting)
        if (o.key == w.key) held++;
    if (!cc_admit_waiting(cc, w.key.c_str(), held, share(c))) {
        close(nfd);
        return;
    }
    if (int(st->waiting.size()) >= capacity(c)) {
        waiting_t &oldest = st->waiting.front();
        if (note_due(st->evicted, w.since)) {
            std::string more = more_text(st->evicted, w.since);
            CLOG(cc, XLOG_WARNING,
                 "%s: %s Connection from %s closed: %d connections wait for their login, it "
                 "waited longest%s\n",
                 __func__, ccname(cc), oldest.ip.c_str(), int(st->waiting.size()), more.c_str());
        }
        drop(oldest);
        st->waiting.erase(st->waiting.begin());
    }
    if (implicit_tls(c)) {
        // The handshake's reads and writes must never wait: the stage serves every connection.
        if (tcp_set_nonblocking(nfd, nullptr) == 0) w.ssl.reset(ssl_accept_begin(c->sslinfo, nfd));
        if (!w.ssl) {
            drop(w);
            cc_log_no_access(cc, XLOG_WARNING, ip, port);
            return;
        }
    } else {
        write_greeting(c, w);
    }
    st->waiting.push_back(std::move(w));
}

// examine for a connection where TLS starts at once: the handshake, step by step, then the
// login's first unit read through the session
int examine_tls(connectorchild_t *cc, waiting_t &w, short revents) {
    connector_t *c = cc->connector;
    if (revents & (POLLERR | POLLNVAL)) return -1;
    bool closed = (revents & (POLLRDHUP | POLLHUP)) != 0;
    if (!w.tls_up) {
        int want_write = 0;
        int r = ssl_accept_step(w.ssl.get(), &want_write);
        if (r < 0) {
            cc_log_no_access(cc, XLOG_WARNING, w.ip.c_str(), w.port.c_str());
            return -1;
        }
        w.want_write = want_write != 0;
        if (r == 0) return closed && !w.want_write ? -1 : 0;
        w.tls_up = true;
        write_greeting(c, w);
    }
    unsigned char buf[KUVSOCKET_RBUF_SIZE];
    auto pre = [&w] { return reinterpret_cast<const unsigned char *>(w.pre.data()); };
    for (int answered = 0;;) {
        // What has come whole: an SMPP session's PDUs before its bind are answered here, as on
        // a connection without TLS, and the bind is still waited for.
        while (cc_stage_unit(c->protocol, 0, pre(), w.pre.size(), nullptr)) {
            if (c->protocol != PROTOCOL_SMPP || w.pre.size() < 16) return 1;
            unsigned char out[16];
            size_t outlen = 0;
            int r = cc_stage_smpp_answer(pre(), w.pre.size(), out, &outlen);
            size_t total = bytes_get_be32(pre());
            if (r > 0 || total > w.pre.size()) return 1;
            w.pre.erase(0, total);
            if (outlen > 0 && ssl_write(w.ssl.get(), out, int(outlen)) != int(outlen)) return -1;
            if (r < 0) return -1;
            // The others waiting get their turn before this one's next PDUs.
            if (++answered >= 8) return 0;
        }
        // A longer first unit goes on once the read buffer is full; its reader judges the rest.
        if (w.pre.size() >= sizeof buf) return 1;
        int n = ssl_read(w.ssl.get(), buf, int(sizeof buf - w.pre.size()));
        if (n < 0 && errno == EAGAIN) return closed ? -1 : 0;
        if (n <= 0) return -1;
        w.pre.append(reinterpret_cast<const char *>(buf), size_t(n));
    }
}

// Whether the waiting connection is to go on to an instance (1), to wait (0) or has ended
// without a unit (-1); peeks at what it has sent.
int examine(connectorchild_t *cc, waiting_t &w, short revents) {
    static thread_local std::vector<unsigned char> buf(kPeekMax);
    connector_t *c = cc->connector;
    if (w.ssl) return examine_tls(cc, w, revents);
    if (revents & (POLLERR | POLLNVAL)) return -1;
    ssize_t n = 0;
    size_t want = 0;
    for (int answered = 0;; answered++) {
        n = recv(w.fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return -1;
        if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
        if (!cc_stage_unit(c->protocol, 0, buf.data(), size_t(n), &want)) break;
        if (c->protocol != PROTOCOL_SMPP) return 1;
        // An SMPP session takes an instance with its bind: what comes before it is answered
        // here, as an unbound session answers it, and the bind is still waited for.
        unsigned char out[16];
        size_t outlen = 0;
        int r = cc_stage_smpp_answer(buf.data(), size_t(n), out, &outlen);
        if (r > 0) return 1;
        size_t total = bytes_get_be32(buf.data());
        if (recv(w.fd, buf.data(), total, MSG_DONTWAIT) != ssize_t(total)) return -1;
        if (outlen > 0 && send(w.fd, out, outlen, MSG_DONTWAIT | MSG_NOSIGNAL) != ssize_t(outlen))
            return -1;
        if (r < 0) return -1;
        // The mark was for the PDU just taken: a shorter one next must wake the stage too.
        int one = 1;
        if (w.lowat != 1 && setsockopt(w.fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one) == 0)
            w.lowat = 1;
        // The others waiting get their turn before this one's next PDUs.
        if (answered >= 8) return 0;
    }
    // Closed half-way through its unit: there is nothing to serve.
    if (revents & (POLLRDHUP | POLLHUP)) return -1;
    int lowat = int(std::min(std::max(want, size_t(n) + 1), kPeekMax));
    if (lowat != w.lowat && setsockopt(w.fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat) == 0)
        w.lowat = lowat;
    return 0;
}

// expire - closes the connections that have waited LOGINTIMEOUT
void expire(connectorchild_t *cc, time_t now) {
    connector_t *c = cc->connector;
    connstage_s *st = c->stage;
    auto gone = std::remove_if(st->waiting.begin(), st->waiting.end(), [&](waiting_t &w) {
        if (now < w.since + c->logintimeout) return false;
        if (note_due(st->expired, now)) {
            std::string more = more_text(st->expired, now);
            CLOG(cc, XLOG_WARNING, "%s: %s no login within %d seconds from %s, closing%s\n",
                 "expire", ccname(cc), c->logintimeout, w.ip.c_str(), more.c_str());
        }
        drop(w);
        return true;
    });
    st->waiting.erase(gone, st->waiting.end());
}

// hand_over - gives the waiting connection to cc, which serves it: 1 when its session is
// ready
int hand_over(connectorchild_t *cc, waiting_t &w, int *unlocked) {
    connector_t *c = cc->connector;
    int one = 1;
    if (w.lowat != 1) setsockopt(w.fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    {
        mutex_guard_t g(cc->userlock);
        zot_free(cc->remoteip);
        zot_free(cc->remoteport);
        cc->remoteip = xstrdup(w.ip.c_str());
        cc->remoteport = xstrdup(w.port.c_str());
    }
    if (!cc->remoteaddr.name.chunksize) vbuf_init0(&cc->remoteaddr.name);
    ipaddr_set(&cc->remoteaddr, reinterpret_cast<struct sockaddr *>(&w.ss), w.sslen);
    // A mail client's login is its first MAIL, a dialogue of several commands: there the share
    // of one address holds among the instances too.
    if (c->protocol == PROTOCOL_SMTP && !cc_admit(cc, w.ip.c_str())) {
        static const char busy[] = "421 Too many connections from your address\r\n";
        (void)send(w.fd, busy, sizeof busy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        drop(w);
        mutex_guard_t g(cc->userlock);
        zot_free(cc->remoteip);
        zot_free(cc->remoteport);
        cc->remoteip = cc->remoteport = nullptr;
        return 0;
    }
    cc_start_login_bound(cc);
    {
        // The bound counts from the accept: the wait here was part of it.
        mutex_guard_t g(cc->userlock);
        if (__atomic_load_n(&cc->loginby, __ATOMIC_ACQUIRE) > 0)
            __atomic_store_n(&cc->loginby, w.since + c->logintimeout, __ATOMIC_RELEASE);
    }
    cc->greeted = w.greeted ? 1 : 0;
    int nfd = w.fd;
    w.fd = -1;
    // cc_stage_poll is entered with the accept turn's lock, which the session lets go.
    mutex_assert_held(cc->connector->lock);
    if (w.ssl)
        return cc_start_session_tls(cc, nfd, unlocked, w.ssl.release(), w.pre.data(),
                                    int(w.pre.size()));
    return cc_start_session(cc, nfd, unlocked);
}

}  // namespace

extern "C" {

void cc_stage_address_key(const struct sockaddr_storage *ss, const char *ip, char *out,
                          size_t size) {
    // One host holds a whole IPv6 /64: its addresses count as one.
    const auto *a = reinterpret_cast<const struct sockaddr_in6 *>(ss);
    if (ss->ss_family != AF_INET6 || IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
        snprintf(out, size, "%s", ip ? ip : "");
        return;
    }
    char text[INET6_ADDRSTRLEN] = "";
    struct in6_addr prefix = a->sin6_addr;
    memset(prefix.s6_addr + 8, 0, 8);
    inet_ntop(AF_INET6, &prefix, text, sizeof text);
    snprintf(out, size, "%s/64", text);
}

int cc_stage_wanted(const connector_t *c) {
    if (!c || c->type != CONNECTOR_TYPE_INCOMING || c->conntype != CONNECTOR_CONNTYPE_TCP ||
        c->logintimeout <= 0)
        return 0;
    switch (c->protocol) {
        case PROTOCOL_SMPP:
        case PROTOCOL_QRP:
        case PROTOCOL_SMTP:
        case PROTOCOL_UCP:
        case PROTOCOL_CIMD2:
        case PROTOCOL_OIS:
            return 1;
        default:
            return is_http(c->protocol) ? 1 : 0;
    }
}

int cc_stage_smpp_answer(const unsigned char *p, size_t len, unsigned char *out, size_t *outlen) {
    *outlen = 0;
    if (len < 16) return 1;
    uint32_t total = bytes_get_be32(p);
    // A length no PDU has, or more than is looked at: the driver's reader judges it.
    if (total < 16 || total > len) return 1;
    uint32_t cmd = bytes_get_be32(p + 4);
    int r = 0;
    uint32_t id = cmd | SMPP_RESP;
    uint32_t status = SMPP_ESME_RINVBNDSTS;
    switch (cmd) {
        case SMPP_BIND_RECEIVER:
        case SMPP_BIND_TRANSMITTER:
        case SMPP_BIND_TRANSCEIVER:
            return 1;
        case SMPP_SUBMIT_SM:
        case SMPP_DELIVER_SM:
        case SMPP_DATA_SM:
        case SMPP_QUERY_SM:
        case SMPP_REPLACE_SM:
        case SMPP_CANCEL_SM:
        case SMPP_ENQUIRE_LINK:
            break;
        case SMPP_UNBIND:
            status = 0;
            r = -1;
            break;
        case SMPP_ALERT_NOTIFICATION:
            return 0;
        default:
            // A response has nothing to answer.
            if (cmd & SMPP_RESP) return 0;
            id = SMPP_GENERIC_NACK;
            status = SMPP_ESME_RINVCMDID;
            break;
    }
    const uint32_t words[3] = {16, id, status};
    for (int i = 0; i < 3; i++)
        for (int b = 0; b < 4; b++) out[4 * i + b] = uint8_t(words[i] >> (24 - 8 * b));
    memcpy(out + 12, p + 12, 4);  // the sequence number of the request
    *outlen = 16;
    return r;
}

int cc_stage_unit(int protocol, int tls, const unsigned char *p, size_t len, size_t *want) {
    size_t need = len + 1;  // a unit without a length: one byte more, then look again
    auto complete = [&](size_t total) {
        need = std::min(total, kPeekMax);
        return len >= need;
    };
    bool done = false;
    if (len >= kPeekMax) {
        done = true;
    } else if (tls) {
        // A TLS record: type, version, and two bytes of length.
        done = len >= 5 && complete(5 + (size_t(p[3]) << 8 | p[4]));
        if (len < 5) need = 5;
    } else if (protocol == PROTOCOL_SMPP) {
        if (len < 16) {
            need = 16;
        } else {
            size_t total = bytes_get_be32(p);
            // A length no PDU has: the driver answers it.
            done = total < 16 || complete(total);
        }
    } else if (protocol == PROTOCOL_OIS) {
        if (len < 10)
            need = 10;
        else
            done = complete(10 + (size_t(p[8]) | size_t(p[9]) << 8));
    } else if (is_http(protocol)) {
        // The whole head: a request line and its headers up to the empty line.
        for (size_t i = 0; i + 1 < len && !done; i++)
            done = p[i] == '\n' &&
                   (p[i + 1] == '\n' || (p[i + 1] == '\r' && i + 2 < len && p[i + 2] == '\n'));
    } else if (protocol == PROTOCOL_SMTP) {
        done = memchr(p, '\n', len) != nullptr;
    } else if (len > 0) {
        // QRP, UCP and CIMD2 frames run from STX to ETX (CIMD2's SMSCI form ends its lines
        // with LF); anything else is the driver's to refuse.
        if (p[0] != 0x02 && protocol != PROTOCOL_CIMD2)
            done = true;
        else
            done = memchr(p + 1, 0x03, len - 1) != nullptr ||
                   (protocol == PROTOCOL_CIMD2 && memchr(p, '\n', len) != nullptr);
    }
    if (want) *want = done ? len : need;
    return done ? 1 : 0;
}

int cc_stage_poll(connectorchild_t *cc, int timeout, int *unlocked) {
    connector_t *c = cc->connector;
    if (unlocked) *unlocked = 0;
    if (!c->stage) c->stage = new connstage_s;
    connstage_s *st = c->stage;
    int nfd = 0;
    struct pollfd *lfds = fdinfo_pollfd(&c->fd, &nfd);
    if (!lfds || nfd == 0) {
        zot_free(lfds);
        return -1;
    }
    std::vector<struct pollfd> fds;
    // A refresh waits for the listening instance to pause, and a wake-up does not reach a
    // thread in poll(): the wait goes in slices of a tenth of a second, and a pause asked for
    // ends it like a timeout, however busy the stage is.
    constexpr int kSliceMs = 100;
    const int64_t until = mono_ms() + (timeout < 0 ? 0 : timeout);
    int result = -1;
    for (;;) {
        time_t now = get_timing_secs(nullptr);
        expire(cc, now);
        fds.assign(lfds, lfds + nfd);
        for (waiting_t &w : st->waiting)
            fds.push_back({w.fd, short(POLLIN | POLLRDHUP | (w.want_write ? POLLOUT : 0)), 0});
        int64_t left = until - mono_ms();
        int slice = timeout < 0 ? kSliceMs : int(std::clamp<int64_t>(left, 0, kSliceMs));
        int ready = poll(fds.data(), nfds_t(fds.size()), slice);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            // The waiting first, in the order they came: the first with a whole unit is served.
            size_t n = st->waiting.size();
            int chosen = -1;
            std::vector<size_t> ended;
            for (size_t i = 0; i < n; i++) {
                short re = fds[size_t(nfd) + i].revents;
                if (!re) continue;
                int r = examine(cc, st->waiting[i], re);
                if (r < 0) {
                    ended.push_back(i);
                } else if (r > 0) {
                    chosen = int(i);
                    break;
                }
            }
            waiting_t taken;
            if (chosen >= 0) {
                taken = std::move(st->waiting[size_t(chosen)]);
                st->waiting[size_t(chosen)].fd = -1;
                ended.push_back(size_t(chosen));
            }
            std::sort(ended.begin(), ended.end());
            for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
                drop(st->waiting[*it]);
                st->waiting.erase(st->waiting.begin() + long(*it));
            }
            if (chosen >= 0) {
                result = hand_over(cc, taken, unlocked) == 1 ? 0 : -1;
                drop(taken);
                // Released with the handover: the next instance goes on listening.
                if (result == 0 || (unlocked && *unlocked)) break;
            } else {
                for (int i = 0; i < nfd; i++) {
                    short re = fds[size_t(i)].revents;
                    if ((re & POLLIN) && !(re & (POLLERR | POLLHUP | POLLNVAL)))
                        accept_one(cc, fds[size_t(i)].fd);
                }
            }
        }
        if (timeout >= 0 && mono_ms() >= until) break;
        if (cc_getflags(cc) & CC_FLAG_REFRESH_WRITER) break;
    }
    zot_free(lfds);
    return result;
}

void cc_stage_clear(connector_t *c) {
    if (!c || !c->stage) return;
    for (waiting_t &w : c->stage->waiting) drop(w);
    delete c->stage;
    c->stage = nullptr;
}

}  // extern "C"
