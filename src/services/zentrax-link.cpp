// The cluster link between nodes: a pull socket listening for every peer and a push socket
// dialling each peer, a worker that greets, pings and sends counters once a second, and a
// reader that takes whole messages. Every message carries the sender's epoch (its start
// time), a sequence number and an HMAC-SHA-256 under the cluster secret; a message that fails
// the HMAC or repeats an older (epoch, sequence) is dropped before any field takes effect, so
// only holders of the secret can join, and a recorded message cannot be played back. Nodes
// with RSA keys swap AES keys wrapped with them and then send their fields AES-encrypted; the
// HMAC over the whole message is what keeps CBC from being tampered with.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/dynconf3.h"
#include "foundation/bytes.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "services/zentrax.h"

namespace {

constexpr size_t kTrailer = 8 + 8 + 32;  // epoch, sequence, HMAC
// Whole messages up to this size are taken; a round of counters stays well below it.
constexpr size_t kMaxMessage = 256 * 1024;
constexpr size_t kRoundBytes = kMaxMessage - 16 * 1024;
constexpr int kQuietSeconds = 5;
constexpr int kMaxGreetBackoff = 32;
// Refused messages: the first of a kind is logged in full, its repeats are counted and
// summarised when their window ends; windows grow while the repeats go on, so a node with a
// wrong secret, which tries every second, costs a line now and then instead of one a second.
constexpr int kWarnWindow = 10, kWarnWindowMax = 3600;
constexpr size_t kWarnKinds = 256;  // beyond, what senders put in a text could fill memory
// A sender's epoch is its start time: one further ahead of our clock than this is made up,
// and taken it would make every real message of that node look replayed until then.
constexpr double kEpochAheadSeconds = 300;
// A peer never reached (not configured, never ACTIVE) is forgotten after this long: an
// address a holder of the secret made up is not kept, nor passed on.
constexpr double kUnprovenSeconds = 60;
// A peer refused for its node id is listed this long after its last message.
constexpr double kRefusedKeptSeconds = 3600;
// Messages failing the secret that name a peer are shown beside it this long.
constexpr double kRefusedShownSeconds = 60;

double wallclock() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec) + tv.tv_usec / 1e6;
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// A ZENTRAX_ME or ZENTRAX_PEER value: "host:port" and key=value options.
struct zx_address_t {
    std::string address, rsa, secret;
};

}  // namespace

// Bits of a peer's flags.
enum {
    ZX_FLAG_TRUSTED = 0x01,        // configured, or introduced by a trusted peer
    ZX_FLAG_PEERS_SENT = 0x02,     // our peer list went to it
    ZX_FLAG_KEY_OFFERED = 0x08,    // our AES key went to it; confirmation awaited
    ZX_FLAG_KEY_CONFIRMED = 0x10,  // it confirmed our AES key
    ZX_FLAG_CONFIRM_KEY = 0x20,    // we got its AES key and must confirm it
    ZX_FLAG_ASK_NEW_KEY = 0x40,    // it used an AES key we do not know
    ZX_FLAG_BAD_KEY = 0x80,        // its AES key could not be decrypted
    ZX_FLAG_NO_RSA_KEY = 0x100     // it says it has no RSA key
};

struct zx_peer_s {
    std::string url;
    uint32_t nodeid = 0;
    zx_peer_state_t state = ZX_PEER_STATE_PROSPECT;
    nng_socket push = NNG_SOCKET_INITIALIZER;
    double last_sent = 0, last_received = 0;
    // The last message naming this peer that failed the cluster secret (0: none): newer than
    // anything taken from it, the peer is alive but refused, which a silent one is not.
    double last_refused = 0;
    int flags = 0;
    bool configured = false;  // a ZENTRAX_PEER value
    // It answered at its own address: a send to it went through and a message naming it came.
    // Only such peers are passed on in peer lists.
    bool proven = false;
    double created = 0;
    // Non-empty: the node id it claims is already that of another address (or this node's):
    // nothing is taken from it or sent to it, so two nodes' charges never meet in one row.
    std::string taken_by;
    // Its public key, and the same in PEM text as passed on in peer lists.
    zx_rsa_key_t *rsa_out = nullptr;
    std::string rsa_pem;
    // The AES keys of each direction and their digests, by which a message names its key.
    unsigned char aes_in[16] = {}, aes_out[16] = {};
    unsigned char digest_in[32] = {}, digest_out[32] = {};
    bool have_in = false;
    // The newest (epoch, sequence) taken from this peer.
    uint64_t epoch = 0, seq = 0;
    int backoff = 0;
    double next_greet = 0;

    ~zx_peer_s() {
        zx_rsa_free(rsa_out);
        OPENSSL_cleanse(aes_in, sizeof aes_in);
        OPENSSL_cleanse(aes_out, sizeof aes_out);
    }
};

struct zentrax_s {
    std::string url;
    uint32_t nodeid = 0;
    std::string secret;
    uint64_t epoch = 0, seq = 0;
    // The own private key and its public half in PEM text; NULL: this node has none.
    zx_rsa_key_t *rsa_in = nullptr;
    std::string rsa_pem;
    nng_socket pull = NNG_SOCKET_INITIALIZER;
    std::thread worker, reader;
    std::mutex state_lock;
    std::condition_variable wake;
    zx_state_t state = ZX_STATE_RUNNING;
    std::vector<std::unique_ptr<zx_peer_s>> peers;
    zx_pn_set_t *pn = nullptr;
    zx_counter_cb_t counter_cb = nullptr;
    // Refusals being summarised, by text: repeats in the current window, the window's length
    // and its end (wall-clock). Guarded by warn_lock, which is taken alone or inside
    // state_lock.
    struct warning_t {
        int count = 0, window = kWarnWindow;
        double ends = 0;
    };
    std::mutex warn_lock;
    std::map<std::string, warning_t> warnings;
    // Refusals beyond kWarnKinds kinds, counted until others_ends.
    int other_refusals = 0;
    double others_ends = 0;

    ~zentrax_s() {
        zx_rsa_free(rsa_in);
        OPENSSL_cleanse(&secret[0], secret.size());
    }
};

namespace {

// The sender's host: its port is the one a peer's push socket happened to dial from, which
// names nothing an operator knows and changes at every reconnect.
std::string remote_address(nng_msg *msg) {
    nng_sockaddr sa;
    if (nng_pipe_get_addr(nng_msg_get_pipe(msg), NNG_OPT_REMADDR, &sa) != 0) return "unknown";
    char text[96];
    if (sa.s_family == NNG_AF_INET) {
        const unsigned char *a = reinterpret_cast<const unsigned char *>(&sa.s_in.sa_addr);
        snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        return text;
    }
    return "unknown";
}

// A refused message: logged to the cluster log and the general log the first time its text
// is seen, counted while its window lasts.
void refusal(zentrax_t *link, const std::string &text) {
    std::lock_guard<std::mutex> g(link->warn_lock);
    auto it = link->warnings.find(text);
    if (it != link->warnings.end()) {
        it->second.count++;
        return;
    }
    if (link->warnings.size() >= kWarnKinds) {
        if (link->other_refusals++ == 0) link->others_ends = wallclock() + kWarnWindow;
        return;
    }
    xlog(XLOG_FAC_ZENTRAX | XLOG_WARNING, "%s\n", text.c_str());
    xlog(XLOG_WARNING, "%s\n", text.c_str());
    link->warnings[text].ends = wallclock() + kWarnWindow;
}

// Summarises the windows that ended (the worker, once a round). A window without repeats
// ends the summary: the next refusal of that kind is logged in full again.
void refusals_flush(zentrax_t *link, double now, bool final) {
    std::lock_guard<std::mutex> g(link->warn_lock);
    if (link->other_refusals > 0 && (final || now >= link->others_ends)) {
        for (int fac : {XLOG_FAC_ZENTRAX, XLOG_FAC_GENERAL})
            // Named for zx_read_cb: tests/services/zentrax_link.cpp matches this text.
            xlog(fac | XLOG_WARNING, "%s: %d other refusal%s during the past %d seconds\n",
                 "zx_read_cb", link->other_refusals, link->other_refusals == 1 ? "" : "s",
                 kWarnWindow);
        link->other_refusals = 0;
    }
    for (auto it = link->warnings.begin(); it != link->warnings.end();) {
        auto &w = it->second;
        if (!final && now < w.ends) {
            ++it;
            continue;
        }
        if (w.count == 0) {
            it = link->warnings.erase(it);
            continue;
        }
        bool minutes = w.window > 120;
        for (int fac : {XLOG_FAC_ZENTRAX, XLOG_FAC_GENERAL})
            xlog(fac | XLOG_WARNING, "%s, %d more time%s during the past %d %s\n",
                 it->first.c_str(), w.count, w.count == 1 ? "" : "s",
                 minutes ? w.window / 60 : w.window, minutes ? "minutes" : "seconds");
        w.count = 0;
        w.window = std::min(w.window * 2, kWarnWindowMax);
        w.ends = now + w.window;
        ++it;
    }
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return text;
}

void hmac(const std::string &secret, const unsigned char *data, size_t len, unsigned char *out) {
    unsigned int outlen = 32;
    HMAC(EVP_sha256(), secret.data(), int(secret.size()), data, len, out, &outlen);
}

zx_peer_s *find_peer(zentrax_t *link, const std::string &url) {
    for (auto &p : link->peers)
        if (p->url == url) return p.get();
    return nullptr;
}

void clear_peers_sent(zentrax_t *link) {
    for (auto &p : link->peers) p->flags &= ~ZX_FLAG_PEERS_SENT;
}

zx_peer_s *peer_create(zentrax_t *link, const std::string &url, uint32_t nodeid) {
    const char *func = "zx_peer_create";
    auto peer = std::make_unique<zx_peer_s>();
    peer->url = url;
    peer->nodeid = nodeid;
    peer->created = wallclock();
    if (zx_random(peer->aes_out, sizeof peer->aes_out) != 0) {
        xlog(XLOG_WARNING, "%s: func %s returned %d\n", func, "RAND_bytes", -1);
        return nullptr;
    }
    zx_sha256(peer->aes_out, sizeof peer->aes_out, peer->digest_out);
    if (nodeid)
        xlog(XLOG_FAC_ZENTRAX | XLOG_DEBUG, "%s: creating peer %d connecting to %s\n", func,
             int(nodeid), url.c_str());
    else
        xlog(XLOG_FAC_ZENTRAX | XLOG_DEBUG, "%s: creating peer connecting to %s\n", func,
             url.c_str());
    int rv = nng_push0_open(&peer->push);
    if (rv != 0) {
        xlog(XLOG_WARNING, "%s: func %s returned %d\n", func, "nng_push0_open", rv);
        return nullptr;
    }
    // A restarted peer is found again within about a second.
    nng_socket_set_ms(peer->push, NNG_OPT_RECONNMINT, 100);
    nng_socket_set_ms(peer->push, NNG_OPT_RECONNMAXT, 1000);
    nng_socket_set_size(peer->push, NNG_OPT_RECVMAXSZ, kMaxMessage);
    rv = nng_dial(peer->push, url.c_str(), nullptr, NNG_FLAG_NONBLOCK);
    if (rv != 0) {
        xlog(XLOG_WARNING, "%s: func %s returned %d\n", func, "nng_dial", rv);
        nng_close(peer->push);
        return nullptr;
    }
    link->peers.push_back(std::move(peer));
    return link->peers.back().get();
}

// Peer info: the URL, a zero byte and the node id, then (with key) the node's public key, or
// for the own node without one the word that it has none.
void append_info(vbuf_t *msg, uint32_t field, const std::string &url, uint32_t nodeid,
                 const std::string *pem, bool say_nokey) {
    vbuf_t data;
    vbuf_init0(&data);
    vbuf_append2(&data, url.c_str(), int(url.size()) + 1);
    unsigned char id[4];
    for (int i = 0; i < 4; i++) id[i] = static_cast<unsigned char>(nodeid >> (8 * i));
    vbuf_append2(&data, id, 4);
    if (pem && !pem->empty()) {
        zx_append_field(&data, ZX_FIELD_RSA_KEY, pem->data(), uint32_t(pem->size()));
    } else if (say_nokey) {
        unsigned char zero = 0;
        zx_append_field(&data, ZX_FIELD_I_HAVE_NO_RSA_KEY, &zero, 1);
    }
    zx_append_field(msg, field, data.ptr, uint32_t(data.len));
    vbuf_freeptr(&data);
}

void append_me(zentrax_t *link, vbuf_t *msg, bool with_key) {
    append_info(msg, ZX_FIELD_ME, link->url, link->nodeid, with_key ? &link->rsa_pem : nullptr,
                with_key);
}

// A peer's URL is dialled as it came, so only "tcp://" host ":" port goes to the transport: its
// URL parser reads past the end of an authority that ends in "@", and would take a user name, a
// path or a query as part of the address. A host is a name, an IPv4 address, or an IPv6 address
// in brackets.
bool peer_url_valid(const std::string &url) {
    const size_t kMaxHost = 253;  // the longest name the DNS carries
    if (url.compare(0, 6, "tcp://") != 0) return false;
    size_t colon = url.rfind(':');
    if (colon == std::string::npos || colon < 6) return false;
    std::string host = url.substr(6, colon - 6), port = url.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long number = strtol(port.c_str(), nullptr, 10);
    if (number < 1 || number > 65535) return false;
    if (host.empty() || host.size() > kMaxHost) return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        return host.find_first_not_of("0123456789abcdefABCDEF:.", 1) == host.size() - 1;
    }
    return host.find_first_not_of(
               "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
               "0123456789.-_") == std::string::npos;
}

// The URL as a log line may show it: cut short, each byte outside printable ASCII as "?".
std::string printable(const std::string &s) {
    std::string out = s.substr(0, 80);
    for (char &c : out)
        if (c < 0x20 || c > 0x7e) c = '?';
    if (s.size() > out.size()) out += "...";
    return out;
}

// Peer info's URL and node id: 0, -1 when the field is malformed, -2 when the URL is not one
// this node dials.
int parse_info(const unsigned char *data, uint32_t len, std::string *url, uint32_t *nodeid) {
    const void *zero = memchr(data, 0, len);
    if (!zero) return -1;
    size_t at = size_t(static_cast<const unsigned char *>(zero) - data);
    if (len - at - 1 < 4) return -1;
    url->assign(reinterpret_cast<const char *>(data), at);
    *nodeid = bytes_get_le32(data + at + 1);
    if (url->compare(0, 6, "tcp://") != 0) return -1;
    return peer_url_valid(*url) ? 0 : -2;
}

// The node id and key a peer's info tells; true when something changed.
bool info_update(zx_peer_s *peer, const unsigned char *data, uint32_t len, uint32_t nodeid) {
    bool changed = false;
    if (peer->nodeid != nodeid) {
        xlog(XLOG_FAC_ZENTRAX | XLOG_DEBUG2, "%s: peer at %s has nodeid %d\n", __func__,
             peer->url.c_str(), int(nodeid));
        peer->nodeid = nodeid;
        changed = true;
    }
    const unsigned char *pem = nullptr;
    uint32_t pemlen = 0;
    int nokey = 0;
    zx_peer_info_keys(data, len, &pem, &pemlen, &nokey);
    if (pem && std::string(reinterpret_cast<const char *>(pem), pemlen) != peer->rsa_pem) {
        zx_rsa_key_t *key = zx_rsa_public_from_pem(pem, pemlen);
        if (key) {
            zx_rsa_free(peer->rsa_out);
            peer->rsa_out = key;
            peer->rsa_pem.assign(reinterpret_cast<const char *>(pem), pemlen);
            // Our key went out under its old public key, if at all: offer it again.
            peer->flags &= ~(ZX_FLAG_NO_RSA_KEY | ZX_FLAG_KEY_OFFERED | ZX_FLAG_KEY_CONFIRMED);
            changed = true;
        }
    }
    if (nokey && !(peer->flags & ZX_FLAG_NO_RSA_KEY)) {
        xlog(XLOG_FAC_ZENTRAX | XLOG_DEBUG2, "%s: peer at %s has no rsa key\n", __func__,
             peer->url.c_str());
        peer->flags |= ZX_FLAG_NO_RSA_KEY;
        changed = true;
    }
    return changed;
}

// The peer answered at its address: from now on it is passed on, so every peer gets our list
// again.
void mark_proven(zentrax_t *link, zx_peer_s *peer) {
    if (peer->proven) return;
    peer->proven = true;
    clear_peers_sent(link);
}

// Sends kind and fields with the trailer that authenticates them; on success the peer takes
// the new state. 0 when sent.
int peer_send(zentrax_t *link, zx_peer_s *peer, int kind, vbuf_t *fields, zx_peer_state_t next,
              double now) {
    std::vector<unsigned char> m(1 + size_t(fields->len) + kTrailer);
    m[0] = static_cast<unsigned char>(kind);
    if (fields->len) memcpy(m.data() + 1, fields->ptr, size_t(fields->len));
    unsigned char *t = m.data() + 1 + fields->len;
    bytes_put_le64(t, link->epoch);
    bytes_put_le64(t + 8, ++link->seq);
    hmac(link->secret, m.data(), m.size() - 32, t + 16);
    peer->last_sent = now;
    int rv = nng_send(peer->push, m.data(), m.size(), NNG_FLAG_NONBLOCK);
    xlog(XLOG_FAC_ZENTRAX | XLOG_DEBUG2, "%s: sending %ld bytes of data to %s returned %d\n",
         __func__, long(m.size()), peer->url.c_str(), rv);
    if (rv == 0) {
        if (next == ZX_PEER_STATE_ACTIVE && peer->last_received > 0) mark_proven(link, peer);
        peer->state = next;
    }
    return rv;
}

void add_peers(zentrax_t *link, zx_peer_s *to, vbuf_t *msg) {
    if (to->flags & ZX_FLAG_PEERS_SENT) return;
    // Only peers reached at their own address: one that a sender named but nobody reached is
    // not passed on.
    for (auto &p : link->peers)
        if (p.get() != to && p->proven && p->taken_by.empty() &&
            p->state == ZX_PEER_STATE_ACTIVE)
            append_info(msg, ZX_FIELD_PEER, p->url, p->nodeid,
                        (p->flags & ZX_FLAG_TRUSTED) ? &p->rsa_pem : nullptr, false);
    to->flags |= ZX_FLAG_PEERS_SENT;
}

// The AES keys' exchange with a peer we encrypt for: our key offered under its public key,
// its key confirmed by both digests, a new one asked for when it used one we do not know.
// true when a message went (or was due) this round.
bool key_exchange(zentrax_t *link, zx_peer_s *peer, double now) {
    const char *func = "zx_peer_update";
    vbuf_t m;
    vbuf_init0(&m);
    int kind = 0, set = 0, clear = 0;
    zx_peer_state_t next = peer->state;
    bool me_added = false;
    if (!(peer->flags & ZX_FLAG_KEY_CONFIRMED)) {
        if (peer->flags & ZX_FLAG_ASK_NEW_KEY) peer->flags &= ~ZX_FLAG_KEY_OFFERED;
        if (!(peer->flags & ZX_FLAG_KEY_OFFERED)) {
            xlog(XLOG_FAC_ZENTRAX | XLOG_DEBUG2, "%s: have key, but not confirmed\n", func);
            kind = 1;
            append_me(link, &m, true);
            me_added = true;
            vbuf_t wrapped;
            vbuf_init0(&wrapped);
            if (zx_rsa_encrypt(peer->rsa_out, peer->aes_out, sizeof peer->aes_out, &wrapped) == 0) {
                zx_append_field(&m, ZX_FIELD_AES_KEY, wrapped.ptr, uint32_t(wrapped.len));
                set |= ZX_FLAG_KEY_OFFERED;
            }
            vbuf_freeptr(&wrapped);
            next = ZX_PEER_STATE_CONTACTED;
        }
    }
    if (peer->flags & ZX_FLAG_CONFIRM_KEY) {
        xlog(XLOG_FAC_ZENTRAX | XLOG_DEBUG2, "%s: confirming the aes key\n", func);
        kind = 2;
        if (!me_added) append_me(link, &m, false);
        me_added = true;
        zx_append_field(&m, ZX_FIELD_SENDER_AES_DIGEST, peer->digest_out, 32);
        zx_append_field(&m, ZX_FIELD_RECIPIENT_AES_DIGEST, peer->digest_in, 32);
        clear |= ZX_FLAG_CONFIRM_KEY;
        next = ZX_PEER_STATE_ACTIVE;
    }
    if (peer->flags & ZX_FLAG_ASK_NEW_KEY) {
        xlog(XLOG_FAC_ZENTRAX | XLOG_DEBUG2, "%s: asking for a new AES key\n", func);
        // Fields count only after the sender's "me".
        if (!me_added) append_me(link, &m, false);
        zx_append_field(&m, ZX_FIELD_REQUEST_NEW_AES_KEY, nullptr, 0);
        clear |= ZX_FLAG_ASK_NEW_KEY;
    }
    bool due = m.len > 0;
    if (due && peer_send(link, peer, kind, &m, next, now) == 0) {
        peer->flags |= set;
        peer->flags &= ~clear;
    }
    vbuf_freeptr(&m);
    return due;
}

void peer_update(zentrax_t *link, zx_peer_s *peer, double now) {
    const char *func = "zx_peer_update";
    xlog(XLOG_FAC_ZENTRAX | XLOG_DEBUG2, "%s: peer on %s in state %d has flags 0x%02x\n", func,
         peer->url.c_str(), int(peer->state), peer->flags);
    if (peer->state == ZX_PEER_STATE_TERMINATED || !peer->taken_by.empty()) return;
    bool encrypt =
        peer->rsa_out && (peer->flags & ZX_FLAG_TRUSTED) && !(peer->flags & ZX_FLAG_NO_RSA_KEY);
    if (peer->rsa_out && (peer->flags & ZX_FLAG_NO_RSA_KEY))
        xlog(XLOG_FAC_ZENTRAX | XLOG_DEBUG2,
             "%s: we have a public key for peer at %s, but they do not have any key "
             "themselves.\n",
             func, peer->url.c_str());
    xlog(XLOG_FAC_ZENTRAX | XLOG_DEBUG2, "%s: check peer on %s - trusted? %s - encrypt? %s\n", func,
         peer->url.c_str(), (peer->flags & ZX_FLAG_TRUSTED) ? "yes" : "no", encrypt ? "yes" : "no");
    if (encrypt && key_exchange(link, peer, now)) return;
    vbuf_t msg, inner;
    vbuf_init0(&msg);
    vbuf_init0(&inner);
    if (peer->flags & ZX_FLAG_BAD_KEY) {
        // It cannot reach us: say so once and stop talking to it until it speaks again.
        append_me(link, &msg, false);
        peer_send(link, peer, 4, &msg, ZX_PEER_STATE_TERMINATED, now);
        vbuf_freeptr(&msg);
        return;
    }
    bool send = false;
    zx_peer_state_t next = peer->state;
    switch (peer->state) {
        case ZX_PEER_STATE_PROSPECT:
        case ZX_PEER_STATE_GREET_BACK:
            add_peers(link, peer, &inner);
            next = peer->state == ZX_PEER_STATE_PROSPECT ? ZX_PEER_STATE_CONTACTED
                                                         : ZX_PEER_STATE_ACTIVE;
            send = true;
            break;
        case ZX_PEER_STATE_ACTIVE:
            if (peer->last_received > 0 && long(now - peer->last_received) > kQuietSeconds) {
                xlog(XLOG_FAC_ZENTRAX | XLOG_INFO,
                     "No data from node %d at %s for %ld seconds, will pause outgoing traffic "
                     "to it.\n",
                     int(peer->nodeid), peer->url.c_str(), long(now - peer->last_received));
                peer->state = ZX_PEER_STATE_VELDRASK;
                peer->backoff = 2;
                peer->next_greet = now + peer->backoff;
                break;
            }
            add_peers(link, peer, &inner);
            zx_pn_add_credit(link->pn, peer->nodeid, long(now), &inner, kRoundBytes);
            send = true;
            break;
        case ZX_PEER_STATE_VELDRASK:
            // A partition leaves both sides here; a greeting now and then, less often the
            // longer the silence, lets them find each other again. It carries nothing but the
            // sender, so it goes plain whatever the keys.
            if (now >= peer->next_greet) {
                append_me(link, &msg, true);
                peer_send(link, peer, 0, &msg, ZX_PEER_STATE_VELDRASK, now);
                peer->backoff = std::min(peer->backoff * 2, kMaxGreetBackoff);
                peer->next_greet = now + peer->backoff;
            }
            break;
        default:
            break;
    }
    if (send && !encrypt) {
        append_me(link, &msg, true);
        if (inner.len == 0) zx_append_field(&inner, ZX_FIELD_EMPTY, nullptr, 0);
        vbuf_appendbuf(&msg, &inner);
        peer_send(link, peer, 0, &msg, next, now);
    } else if (send) {
        // The envelope: the sender and its key's digest in clear, the fields encrypted.
        if (inner.len == 0) zx_append_field(&inner, ZX_FIELD_EMPTY, nullptr, 0);
        xlog(XLOG_FAC_ZENTRAX | XLOG_DEBUG2, "%s: msg to encrypt has length %d\n", func,
             int(inner.len));
        append_me(link, &msg, false);
        zx_append_field(&msg, ZX_FIELD_SENDER_AES_DIGEST, peer->digest_out, 32);
        unsigned char iv[16];
        vbuf_t block, cipher;
        vbuf_init0(&block);
        vbuf_init0(&cipher);
        zx_plain_block_build(&block, inner.ptr, uint32_t(inner.len));
        if (zx_random(iv, sizeof iv) == 0 &&
            zx_aes_encrypt(peer->aes_out, iv, reinterpret_cast<unsigned char *>(block.ptr),
                           size_t(block.len), &cipher) == 0) {
            zx_append_field(&msg, ZX_FIELD_AES_INIT_VECTOR, iv, 16);
            zx_append_field(&msg, ZX_FIELD_ENCRYPTED_DATA, cipher.ptr, uint32_t(cipher.len));
            peer_send(link, peer, 3, &msg, next, now);
        } else {
            xlog(XLOG_FAC_ZENTRAX | XLOG_WARNING, "%s: error: %s\n", func,
                 "cannot encrypt for the peer");
        }
        OPENSSL_cleanse(block.ptr, size_t(block.len));
        vbuf_freeptr(&block);
        vbuf_freeptr(&cipher);
    }
    OPENSSL_cleanse(inner.ptr, size_t(inner.len));
    vbuf_freeptr(&inner);
    vbuf_freeptr(&msg);
}

void on_receipt(zentrax_t *link, zx_peer_s *peer, double now) {
    xlog(XLOG_FAC_ZENTRAX | XLOG_DEBUG2, "%s: got data from peer on url %s in state %d\n", __func__,
         peer->url.c_str(), int(peer->state));
    // The pause was logged; so is its end, or the operator cannot tell a peer back from one
    // still away.
    if (peer->state == ZX_PEER_STATE_VELDRASK)
        xlog(XLOG_FAC_ZENTRAX | XLOG_INFO,
             "Data from node %d at %s again after %ld seconds, resuming outgoing traffic to "
             "it.\n",
             int(peer->nodeid), peer->url.c_str(), long(now - peer->last_received));
    if (peer->state == ZX_PEER_STATE_CONTACTED) {
        peer->state = ZX_PEER_STATE_ACTIVE;
        mark_proven(link, peer);
    } else if (peer->state != ZX_PEER_STATE_ACTIVE)
        peer->state = ZX_PEER_STATE_GREET_BACK;
    peer->last_received = now;
}

struct parse_ctx_t {
    zentrax_t *link;
    zx_peer_s *sender;
    uint64_t epoch, seq;
    std::string from;
    double now;
    bool refused;
    bool keyed;  // the sender named the key it encrypted with, and we hold that key
    bool have_iv;
    unsigned char iv[16];
    int depth;
    std::vector<zx_counter_value_t> raised;
    std::vector<std::string> names;
};

int handle_field(void *arg, uint32_t field, const unsigned char *data, uint32_t len);

// Who already is the node id that a node at url claims: this node, or another address that
// has spoken for it; empty when nobody is. Two addresses never share a node id, or their
// charges would meet in one row and the smaller be lost.
std::string node_id_holder(zentrax_t *link, const std::string &url, uint32_t nodeid) {
    if (nodeid == 0) return std::string();
    if (nodeid == link->nodeid) return "this node at " + link->url;
    for (auto &p : link->peers)
        if (p->url != url && p->nodeid == nodeid && p->taken_by.empty() &&
            (p->proven || p->last_received > 0))
            return p->url;
    return std::string();
}

int handle_me(parse_ctx_t *x, const unsigned char *data, uint32_t len) {
    zentrax_t *link = x->link;
    std::string url;
    uint32_t nodeid;
    if (x->sender) return 1;
    int rc = parse_info(data, len, &url, &nodeid);
    if (rc == -2)
        // Named for zx_handle_field_me and zx_read_cb: tests/services/zentrax_link.cpp and
        // tests/e2e/cluster.cpp match these refusals.
        refusal(link, format("%s: refusing the peer address `%s' from %s", "zx_handle_field_me",
                             printable(url).c_str(), x->from.c_str()));
    if (rc != 0 || url == link->url) return 1;
    if (double(x->epoch) / 1e6 > x->now + kEpochAheadSeconds) {
        refusal(link, format("%s: dropping messages for %s from %s whose epoch lies ahead of this "
                             "node's clock",
                             "zx_read_cb", printable(url).c_str(), x->from.c_str()));
        x->refused = true;
        return 1;
    }
    zx_peer_s *peer = find_peer(link, url);
    std::string holder = node_id_holder(link, url, nodeid);
    if (!holder.empty()) {
        refusal(link, format("%s: refusing node %u at %s (from %s): node %u is %s", "zx_handle_field_me",
                             nodeid, printable(url).c_str(), x->from.c_str(), nodeid,
                             holder.c_str()));
        // Listed, so that the status shows it, but nothing goes to it or comes from it.
        if (!peer) peer = peer_create(link, url, nodeid);
        if (peer) {
            peer->nodeid = nodeid;
            peer->taken_by = holder;
            peer->last_refused = x->now;
        }
        x->refused = true;
        return 1;
    }
    if (peer) peer->taken_by.clear();
    if (peer && (x->epoch < peer->epoch || (x->epoch == peer->epoch && x->seq <= peer->seq))) {
        refusal(link, format("%s: dropping a replayed message for %s from %s", __func__,
                             url.c_str(), x->from.c_str()));
        x->refused = true;
        return 1;
    }
    if (!peer) {
        peer = peer_create(link, url, nodeid);
        if (!peer) return 1;
        peer->state = ZX_PEER_STATE_GREET_BACK;
        peer->last_received = x->now;
        clear_peers_sent(link);
        xlog(XLOG_FAC_ZENTRAX | XLOG_INFO, "Incoming data from new peer at %s\n", url.c_str());
    } else {
        on_receipt(link, peer, x->now);
    }
    if (info_update(peer, data, len, nodeid)) clear_peers_sent(link);
    // A new epoch is a restarted peer that may have lost what it had not stored: everything
    // goes to it again, and it no longer knows our AES key.
    if (peer->epoch != x->epoch) {
        if (peer->nodeid) zx_pn_forget_peer(link->pn, peer->nodeid);
        if (peer->epoch) peer->flags &= ~(ZX_FLAG_KEY_OFFERED | ZX_FLAG_KEY_CONFIRMED);
    }
    peer->epoch = x->epoch;
    peer->seq = x->seq;
    x->sender = peer;
    return 0;
}

int handle_peer(parse_ctx_t *x, const unsigned char *data, uint32_t len) {
    zentrax_t *link = x->link;
    std::string url;
    uint32_t nodeid;
    int rc = parse_info(data, len, &url, &nodeid);
    if (rc == -2)
        // Named for zx_handle_field_peer: tests/services/zentrax_link.cpp matches this text.
        refusal(link, format("%s: refusing the peer address `%s' from the peer at %s (%s)",
                             "zx_handle_field_peer", printable(url).c_str(), x->sender->url.c_str(),
                             x->from.c_str()));
    if (rc != 0 || url == link->url) return 0;
    xlog(XLOG_FAC_ZENTRAX | XLOG_DEBUG2, "%s: the cluster has a peer on `%s' (field_len %ld)\n",
         __func__, url.c_str(), long(len));
    std::string holder = node_id_holder(link, url, nodeid);
    if (!holder.empty()) {
        refusal(link, format("%s: refusing node %u at %s from the peer at %s (%s): node %u is %s",
                             __func__, nodeid, printable(url).c_str(), x->sender->url.c_str(),
                             x->from.c_str(), nodeid, holder.c_str()));
        return 0;
    }
    bool trusted = x->sender->flags & ZX_FLAG_TRUSTED;
    zx_peer_s *peer = find_peer(link, url);
    if (peer) {
        if (!trusted) return 0;
        peer->flags |= ZX_FLAG_TRUSTED;
        if (info_update(peer, data, len, nodeid)) clear_peers_sent(link);
        return 0;
    }
    clear_peers_sent(link);
    peer = peer_create(link, url, nodeid);
    if (peer && trusted) {
        peer->flags |= ZX_FLAG_TRUSTED;
        info_update(peer, data, len, nodeid);
    }
    return 0;
}

int handle_aes_key(parse_ctx_t *x, const unsigned char *data, uint32_t len) {
    const char *func = "zx_parse_field_with_recursion";
    zx_peer_s *s = x->sender;
    vbuf_t key;
    vbuf_init0(&key);
    int rc = x->link->rsa_in ? zx_rsa_decrypt(x->link->rsa_in, data, len, &key) : -1;
    if (rc != 0) {
        refusal(x->link, format("%s: cannot decrypt the AES key of the peer at %s (from %s)", func,
                                s->url.c_str(), x->from.c_str()));
        s->flags |= ZX_FLAG_BAD_KEY;
        vbuf_freeptr(&key);
        return 1;
    }
    if (key.len < 16) {
        xlog(XLOG_FAC_ZENTRAX | XLOG_WARNING, "%s: only got %d with keys, expected %d\n", func,
             int(key.len), 16);
    } else {
        memcpy(s->aes_in, key.ptr, 16);
        zx_sha256(s->aes_in, 16, s->digest_in);
        s->have_in = true;
        s->flags |= ZX_FLAG_CONFIRM_KEY;
        s->flags &= ~ZX_FLAG_BAD_KEY;
        xlog(XLOG_FAC_ZENTRAX | XLOG_INFO,
             "Peer at %s will use an AES key with digest %02x%02x%02x%02x... when sending "
             "traffic to us.\n",
             s->url.c_str(), s->digest_in[0], s->digest_in[1], s->digest_in[2], s->digest_in[3]);
    }
    OPENSSL_cleanse(key.ptr, size_t(key.len));
    vbuf_freeptr(&key);
    return 0;
}

int handle_encrypted(parse_ctx_t *x, const unsigned char *data, uint32_t len) {
    const char *func = "zx_parse_field_with_recursion";
    zx_peer_s *s = x->sender;
    if (!x->keyed || !x->have_iv || x->depth > 0) {
        refusal(x->link,
                format("%s: encrypted data from known sender, but with unknown key (node %d at %s)",
                       func, int(s->nodeid), s->url.c_str()));
        return 1;
    }
    vbuf_t plain;
    vbuf_init0(&plain);
    int stop = 0;
    if (zx_aes_decrypt(s->aes_in, x->iv, data, len, &plain) != 0) {
        refusal(x->link, format("%s: cannot decrypt data from %s", func, s->url.c_str()));
        stop = 1;
    } else if (plain.len >= 4) {
        const unsigned char *fields;
        uint32_t flen;
        if (zx_plain_block_fields(reinterpret_cast<unsigned char *>(plain.ptr), size_t(plain.len),
                                  &fields, &flen) == 0) {
            x->depth++;
            zx_parse_fields(fields, flen, handle_field, x);
            x->depth--;
        }
    }
    OPENSSL_cleanse(plain.ptr, size_t(plain.len));
    vbuf_freeptr(&plain);
    return stop;
}

int handle_field(void *arg, uint32_t field, const unsigned char *data, uint32_t len) {
    auto *x = static_cast<parse_ctx_t *>(arg);
    zentrax_t *link = x->link;
    if (field == ZX_FIELD_ME) return handle_me(x, data, len);
    if (!x->sender) return 0;  // nothing counts before "me"
    zx_peer_s *s = x->sender;
    switch (field) {
        case ZX_FIELD_PEER:
            return handle_peer(x, data, len);
        case ZX_FIELD_AES_KEY:
            return handle_aes_key(x, data, len);
        case ZX_FIELD_REQUEST_NEW_AES_KEY:
            xlog(XLOG_FAC_ZENTRAX | XLOG_DEBUG2, "%s: must send a new AES key\n", __func__);
            s->flags &= ~(ZX_FLAG_KEY_OFFERED | ZX_FLAG_KEY_CONFIRMED);
            return 0;
        case ZX_FIELD_SENDER_AES_DIGEST:
            // Only the sender's own key may open its message.
            if (len == 32 && s->have_in && CRYPTO_memcmp(data, s->digest_in, 32) == 0) {
                x->keyed = true;
                return 0;
            }
            refusal(link, format("%s: a message from %s names an AES key we do not hold", __func__,
                                 s->url.c_str()));
            s->flags |= ZX_FLAG_ASK_NEW_KEY;
            return 1;
        case ZX_FIELD_RECIPIENT_AES_DIGEST:
            if (len == 32 && CRYPTO_memcmp(data, s->digest_out, 32) == 0) {
                if (!(s->flags & ZX_FLAG_KEY_CONFIRMED))
                    xlog(XLOG_FAC_ZENTRAX | XLOG_INFO,
                         "Peer at %s confirmed our AES key with digest %02x%02x%02x%02x... to be "
                         "used for traffic to them.\n",
                         s->url.c_str(), s->digest_out[0], s->digest_out[1], s->digest_out[2],
                         s->digest_out[3]);
                s->flags |= ZX_FLAG_KEY_CONFIRMED;
                return 0;
            }
            s->flags &= ~(ZX_FLAG_KEY_OFFERED | ZX_FLAG_KEY_CONFIRMED);
            return 1;
        case ZX_FIELD_AES_INIT_VECTOR:
            if (len == 16) {
                memcpy(x->iv, data, 16);
                x->have_iv = true;
            }
            return 0;
        case ZX_FIELD_ENCRYPTED_DATA:
            return handle_encrypted(x, data, len);
        case ZX_FIELD_CREDIT: {
            if (s->nodeid == 0) return 0;
            // Its own row from anyone who has the secret; other nodes' rows, passed on, only
            // from a peer we trust; ours from nobody.
            zx_credit_origin_t origin{s->nodeid, link->nodeid, (s->flags & ZX_FLAG_TRUSTED) != 0};
            zx_pn_handle_credit_from(
                link->pn, &origin, data, len,
                [](void *a, const zx_counter_value_t *v) {
                    auto *c = static_cast<parse_ctx_t *>(a);
                    c->names.emplace_back(v->name);
                    c->raised.push_back(*v);
                },
                x,
                [](void *a, const zx_counter_value_t *v, int why) {
                    auto *c = static_cast<parse_ctx_t *>(a);
                    const char *func = "zx_handle_field_credit";
                    uint32_t from = c->sender->nodeid;
                    const char *url = c->sender->url.c_str();
                    if (why == ZX_CREDIT_NOT_AN_AMOUNT)
                        refusal(c->link, format("%s: refusing credit values from node %u at %s "
                                                "that are no amounts a credits row holds",
                                                func, from, url));
                    else if (why == ZX_CREDIT_OWN_ROW)
                        refusal(c->link,
                                format("%s: refusing values of this node's own row (node %u) "
                                       "from node %u at %s: only this node raises them",
                                       func, v->nodeid, from, url));
                    else
                        refusal(c->link, format("%s: refusing values of node %u's row from "
                                                "node %u at %s, a peer not trusted to pass "
                                                "them on",
                                                func, v->nodeid, from, url));
                },
                x);
            return 0;
        }
        case ZX_FIELD_RSA_KEY:
        case ZX_FIELD_EMPTY:
            return 0;
        default:
            xlog(XLOG_FAC_ZENTRAX | XLOG_DEBUG2, "%s: ignoring field %d (`%s') with length %ld\n",
                 __func__, int(field), zx_field_name(field), long(len));
            return 0;
    }
}

// Who a message that failed the secret says it comes from: its "me" field, unproven, but what
// an operator needs to find the node whose secret differs. The URL it names goes to *url.
std::string claimed_sender(const unsigned char *body, size_t len, std::string *url) {
    struct named_t {
        std::string url;
        uint32_t nodeid = 0;
    } named;
    if (body[0] <= 4)
        zx_parse_fields(
            body + 1, len - 1 - kTrailer,
            [](void *arg, uint32_t field, const unsigned char *data, uint32_t flen) -> int {
                auto *n = static_cast<named_t *>(arg);
                if (field == ZX_FIELD_ME && parse_info(data, flen, &n->url, &n->nodeid) != 0)
                    n->url.clear();
                return 1;  // the first field only
            },
            &named);
    *url = named.url;
    if (named.url.empty()) return "it names no node";
    return format("it says it is node %u at %s", named.nodeid, printable(named.url).c_str());
}

void receive(zentrax_t *link, nng_msg *msg) {
    const char *func = "zx_read_cb";
    const unsigned char *body = static_cast<const unsigned char *>(nng_msg_body(msg));
    size_t len = nng_msg_len(msg);
    std::string from = remote_address(msg);
    if (len < 1 + kTrailer) {
        refusal(link, format("%s: dropping a short message from %s", func, from.c_str()));
        return;
    }
    unsigned char mac[32];
    hmac(link->secret, body, len - 32, mac);
    if (CRYPTO_memcmp(mac, body + len - 32, 32) != 0) {
        std::string url;
        refusal(link, format("%s: dropping messages from %s that fail the cluster secret (%s)",
                             func, from.c_str(), claimed_sender(body, len, &url).c_str()));
        // Marked on the known peer it names, for the status only: nothing else trusts the name.
        std::lock_guard<std::mutex> g(link->state_lock);
        for (auto &p : link->peers)
            if (!url.empty() && p->url == url) p->last_refused = wallclock();
        return;
    }
    int kind = body[0];
    if (kind > 4) {
        refusal(link,
                format("%s: got unsupported protocol op %d from %s", func, kind, from.c_str()));
        return;
    }
    const unsigned char *t = body + len - kTrailer;
    uint64_t epoch = bytes_get_le64(t), seq = bytes_get_le64(t + 8);
    parse_ctx_t ctx{link,  nullptr, epoch, seq, from, wallclock(), false,
                    false, false,   {},    0,   {},   {}};
    zx_counter_cb_t cb;
    {
        std::lock_guard<std::mutex> g(link->state_lock);
        if (link->state == ZX_STATE_EXIT) return;
        xlog(XLOG_FAC_ZENTRAX | XLOG_DEBUG2, "%s: got %ld bytes with protocol op %d\n", func,
             long(len), kind);
        zx_parse_fields(body + 1, len - 1 - kTrailer, handle_field, &ctx);
        if (kind == 4 && !ctx.refused) {
            xlog(XLOG_FAC_ZENTRAX | XLOG_WARNING,
                 "%s: got 'invalid key' from sender at %p with url `%s'\n", func,
                 static_cast<void *>(ctx.sender), ctx.sender ? ctx.sender->url.c_str() : "unknown");
            if (ctx.sender) ctx.sender->state = ZX_PEER_STATE_TERMINATED;
        }
        cb = link->counter_cb;
    }
    // Outside the link's lock: the receiver queues the values for its own thread.
    if (cb)
        for (size_t i = 0; i < ctx.raised.size(); i++) {
            ctx.raised[i].name = ctx.names[i].c_str();
            cb(&ctx.raised[i]);
        }
}

void reader(zentrax_t *link) {
    for (;;) {
        nng_msg *msg = nullptr;
        int rv = nng_recvmsg(link->pull, &msg, 0);
        if (rv == NNG_ECLOSED) return;
        if (rv != 0) {
            xlog(XLOG_FAC_ZENTRAX | XLOG_DEBUG2, "%s: read_aio failed with status %d\n", __func__,
                 rv);
            continue;
        }
        receive(link, msg);
        nng_msg_free(msg);
    }
}

// Peers that a message named but that never answered at their address, configured ones
// apart: an address made up by a holder of the secret would otherwise stay for good.
void forget_unproven(zentrax_t *link, double now) {
    auto &peers = link->peers;
    size_t before = peers.size();
    for (auto it = peers.begin(); it != peers.end();) {
        zx_peer_s *p = it->get();
        // A node refused for its node id stays listed, for the status, an hour after it last
        // spoke.
        bool refused_lately = !p->taken_by.empty() && now - p->last_refused < kRefusedKeptSeconds;
        if (p->configured || p->proven || refused_lately || now - p->created < kUnprovenSeconds) {
            ++it;
            continue;
        }
        xlog(XLOG_FAC_ZENTRAX | XLOG_INFO,
             "Forgetting peer at %s: it has not answered at its address for %d seconds\n",
             p->url.c_str(), int(kUnprovenSeconds));
        nng_close(p->push);
        it = peers.erase(it);
    }
    if (peers.size() != before) clear_peers_sent(link);
}

void worker(zentrax_t *link) {
    std::unique_lock<std::mutex> g(link->state_lock);
    while (link->state != ZX_STATE_EXIT) {
        double now = wallclock();
        for (size_t i = 0; i < link->peers.size(); i++)
            peer_update(link, link->peers[i].get(), now);
        forget_unproven(link, now);
        refusals_flush(link, now, false);
        link->wake.wait_for(g, std::chrono::milliseconds(1000),
                            [link] { return link->state == ZX_STATE_EXIT; });
    }
}

int zx_parse_address_cfg(const char *value, zx_address_t *out) {
    const char *func = "zx_parse_address_cfg";
    out->address.clear();
    out->rsa.clear();
    out->secret.clear();
    if (!value) return -1;
    std::stringstream in(value);
    std::string part;
    bool first = true;
    while (std::getline(in, part, ',')) {
        part = trim(part);
        if (first) {
            first = false;
            size_t colon = part.rfind(':');
            if (colon == std::string::npos || colon + 1 == part.size() ||
                part.find_first_not_of("0123456789", colon + 1) != std::string::npos)
                return -1;
            out->address = part;
            continue;
        }
        size_t eq = part.find('=');
        std::string key = trim(part.substr(0, eq)),
                    val = eq == std::string::npos ? "" : trim(part.substr(eq + 1));
        if (key == "rsa")
            out->rsa = val;
        else if (key == "secret")
            out->secret = val;
        else
            xlog(XLOG_WARNING, "%s: not supported option name `%s' in `%s'\n", func, key.c_str(),
                 value);
    }
    return out->address.empty() ? -1 : 0;
}

}  // namespace

extern "C" {

zentrax_t *zx_init(const char *me, uint32_t nodeid, const char *listen) {
    const char *func = "zx_init";
    if (!me || !*me || nodeid == 0) return nullptr;
    xlog(XLOG_FAC_ZENTRAX | XLOG_DEBUG, "%s: using config `%s'\n", func, me);
    zx_address_t addr;
    if (zx_parse_address_cfg(me, &addr) != 0) {
        xlog(XLOG_ERROR, "%s: func %s returned %d\n", func, "nng_listen", NNG_EADDRINVAL);
        return nullptr;
    }
    // Without a shared secret any host reaching the port would be a peer: no link.
    if (addr.secret.empty()) {
        xlog(XLOG_ERROR, "%s: no cluster secret (secret=<file>) in `%s'\n", func, me);
        return nullptr;
    }
    char path[4096];
    config_file_path(addr.secret.c_str(), path, sizeof path);
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string secret = trim(ss.str());
    if (!f || secret.size() < 16) {
        xlog(XLOG_ERROR, "%s: cannot read a cluster secret of at least 16 bytes from `%s'\n", func,
             path);
        return nullptr;
    }
    auto link = std::make_unique<zentrax_t>();
    link->url = "tcp://" + addr.address;
    link->nodeid = nodeid;
    link->secret = secret;
    OPENSSL_cleanse(&secret[0], secret.size());
    link->epoch = uint64_t(wallclock() * 1e6);
    std::string rsa_path;
    if (!addr.rsa.empty()) {
        config_file_path(addr.rsa.c_str(), path, sizeof path);
        rsa_path = path;
        link->rsa_in = zx_rsa_read_private(path);
        vbuf_t pem;
        vbuf_init0(&pem);
        if (link->rsa_in && zx_rsa_public_pem(link->rsa_in, &pem) == 0) {
            link->rsa_pem.assign(pem.ptr, size_t(pem.len));
        } else {
            zx_rsa_free(link->rsa_in);
            link->rsa_in = nullptr;
        }
        vbuf_freeptr(&pem);
    }
    link->pn = zx_pn_set_create();
    int rv = nng_pull0_open(&link->pull);
    if (rv != 0) {
        xlog(XLOG_ERROR, "%s: func %s returned %d\n", func, "nng_pull0_open", rv);
        zx_pn_set_free(link->pn);
        return nullptr;
    }
    nng_socket_set_size(link->pull, NNG_OPT_RECVMAXSZ, kMaxMessage);
    std::string where = listen && *listen ? "tcp://" + std::string(listen) : link->url;
    xlog(XLOG_FAC_ZENTRAX | XLOG_DEBUG2, "%s: listen on `%s'\n", func, where.c_str());
    rv = nng_listen(link->pull, where.c_str(), nullptr, 0);
    if (rv != 0) {
        xlog(XLOG_ERROR, "%s: func %s returned %d\n", func, "nng_listen", rv);
        nng_close(link->pull);
        zx_pn_set_free(link->pn);
        return nullptr;
    }
    zentrax_t *l = link.release();
    l->worker = std::thread(worker, l);
    l->reader = std::thread(reader, l);
    if (l->rsa_in)
        xlog(XLOG_FAC_ZENTRAX | XLOG_INFO, "Listening on %s, using private RSA key from %s\n",
             l->url.c_str(), rsa_path.c_str());
    else
        xlog(XLOG_FAC_ZENTRAX | XLOG_INFO, "Listening on %s\n", l->url.c_str());
    return l;
}

int zx_contact(zentrax_t *link, const char *value) {
    zx_address_t addr;
    if (!link || zx_parse_address_cfg(value, &addr) != 0) return -1;
    std::lock_guard<std::mutex> g(link->state_lock);
    std::string url = "tcp://" + addr.address;
    if (find_peer(link, url)) return 0;
    zx_rsa_key_t *key = nullptr;
    std::string rsa_path;
    vbuf_t pem;
    vbuf_init0(&pem);
    if (!addr.rsa.empty()) {
        char path[4096];
        config_file_path(addr.rsa.c_str(), path, sizeof path);
        rsa_path = path;
        key = zx_rsa_read_public(path);
        if (key && zx_rsa_public_pem(key, &pem) != 0) {
            zx_rsa_free(key);
            key = nullptr;
        }
    }
    zx_peer_s *peer = peer_create(link, url, 0);
    if (!peer) {
        zx_rsa_free(key);
        vbuf_freeptr(&pem);
        return -1;
    }
    peer->flags |= ZX_FLAG_TRUSTED;
    peer->configured = true;
    peer->rsa_out = key;
    peer->rsa_pem.assign(pem.ptr ? pem.ptr : "", size_t(pem.len));
    vbuf_freeptr(&pem);
    if (key)
        xlog(XLOG_FAC_ZENTRAX | XLOG_INFO, "Contacting peer at %s, using public RSA key from %s\n",
             url.c_str(), rsa_path.c_str());
    else
        xlog(XLOG_FAC_ZENTRAX | XLOG_INFO, "Contacting peer at %s\n", url.c_str());
    return 0;
}

int zx_has_peer(zentrax_t *link, const char *value) {
    zx_address_t addr;
    if (!link || zx_parse_address_cfg(value, &addr) != 0) return 0;
    std::lock_guard<std::mutex> g(link->state_lock);
    return find_peer(link, "tcp://" + addr.address) ? 1 : 0;
}

void zx_shutdown(zentrax_t **linkp) {
    if (!linkp || !*linkp) return;
    zentrax_t *link = *linkp;
    *linkp = nullptr;
    {
        std::lock_guard<std::mutex> g(link->state_lock);
        link->state = ZX_STATE_EXIT;
    }
    link->wake.notify_all();
    link->worker.join();
    nng_close(link->pull);  // ends the reader's wait
    link->reader.join();
    refusals_flush(link, wallclock(), true);
    for (auto &p : link->peers) nng_close(p->push);
    zx_pn_set_free(link->pn);
    delete link;
}

void zx_set_counter_cb(zentrax_t *link, zx_counter_cb_t cb) {
    if (!link) return;
    std::lock_guard<std::mutex> g(link->state_lock);
    link->counter_cb = cb;
}

void zx_set_counter(zentrax_t *link, const zx_counter_value_t *value) {
    if (link) zx_pn_set_own(link->pn, value);
}

void zx_counter_stored(zentrax_t *link, const zx_counter_value_t *value) {
    if (link) zx_pn_set_stored(link->pn, value);
}

int zx_cluster_size(zentrax_t *link) {
    if (!link) return 0;
    std::lock_guard<std::mutex> g(link->state_lock);
    int n = 1;
    for (auto &p : link->peers) n += p->state == ZX_PEER_STATE_ACTIVE && p->taken_by.empty();
    return n;
}

int zx_parse_peer_info(const unsigned char *data, uint32_t len, char *url, size_t urlsize,
                       uint32_t *nodeid) {
    std::string u;
    uint32_t id;
    if (!data || parse_info(data, len, &u, &id) != 0) return -1;
    if (url && urlsize > 0) snprintf(url, urlsize, "%s", u.c_str());
    if (nodeid) *nodeid = id;
    return 0;
}

int zx_generate_qrp(zentrax_t *link, qrp_oh_t *reply) {
    if (!link || !reply) return 0;
    std::lock_guard<std::mutex> g(link->state_lock);
    qrp_option_add(reply, QRP_KEY_ADDRESS, link->url.c_str());
    qrp_option_addint(reply, QRP_KEY_ID, int32_t(link->nodeid));
    qrp_option_addint(reply, QRP_KEY_INSTANCES, int32_t(link->peers.size()));
    double now = wallclock();
    for (auto &p : link->peers) {
        qrp_option_addint(reply, QRP_KEY_ID, int32_t(p->nodeid));
        qrp_option_add(reply, QRP_KEY_ADDRESS, p->url.c_str());
        qrp_option_add(reply, QRP_KEY_STATE, zx_peer_state_name(p->state));
        if (p->last_received > 0) qrp_option_addint(reply, 225, int32_t(now - p->last_received));
        // Messages naming it are refused (for their secret, or its node id): seconds since the
        // last one, while it says nothing valid or for a while after; a claim, not its state.
        if (p->last_refused > 0 &&
            (p->last_refused > p->last_received || now - p->last_refused < kRefusedShownSeconds))
            qrp_option_addint(reply, 226, int32_t(now - p->last_refused));
        // Its node id is another's: who has it.
        if (!p->taken_by.empty()) qrp_option_add(reply, 227, p->taken_by.c_str());
        qrp_option_add(reply, QRP_KEY_MODE,
                       !p->rsa_out                          ? "-"
                       : (p->flags & ZX_FLAG_KEY_CONFIRMED) ? "RSA/AES"
                                                            : "RSA/-");
    }
    return 0;
}

const char *zx_peer_state_name(int state) {
    static const char *const names[] = {"PROSPECT", "CONTACTED", "GREET_BACK", "ACTIVE",
                                        "VELDRASK", "TORVIK",    "TERMINATED"};
    return state >= 0 && state < 7 ? names[state] : "unknown";
}

}  // extern "C"
