// The cluster link's message format, its replicated credit counters and its QRP status.
// Counters only grow, so a node merges what it hears by keeping the larger value, in any
// order and any number of times; an entry goes to each peer about once a second until the
// peer sends back a value that is not older. A node only ever sends values it has stored:
// what a peer sends is handed on, and confirmed (sent back) once the receiver says it is
// stored, so a value lost before it reached the table is sent again by its sender.
#include "services/zentrax.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "messages/option.h"

namespace {

const char *const field_names[] = {"me",
                                   "peer",
                                   "rsa_key",
                                   "i_have_no_rsa_key",
                                   "aes_key",
                                   "request_new_aes_key",
                                   "sender_aes_digest",
                                   "recipient_aes_digest",
                                   "aes_init_vector",
                                   "encrypted_data",
                                   "empty",
                                   "credit"};

// Amounts have nine decimals: anything closer is the same amount.
constexpr double kTolerance = 1e-10;

void putdouble(unsigned char *p, double d) {
    uint64_t v;
    memcpy(&v, &d, sizeof v);
    bytes_put_le64(p, v);
}

double getdouble(const unsigned char *p) {
    uint64_t v = bytes_get_le64(p);
    double d;
    memcpy(&d, &v, sizeof d);
    return d;
}

constexpr uint32_t kRecord = 24;

// One record as the credit lines show it: "<node>:{ p:<p>, n:<n> }", after a ", " but for
// the first.
void credit_line_record(std::string *line, uint32_t nodeid, double p, double n) {
    char buf[128];
    snprintf(buf, sizeof buf, "%s%d:{ p:%.4f, n:%.4f }", line->empty() ? "" : ", ", int(nodeid), p,
             n);
    *line += buf;
}

}  // namespace

// What one peer knows of one entry.
struct zx_pn_flag_t {
    bool confirmed = false;   // the peer has this entry's stored values
    bool force = false;       // send at the next round, as a confirmation
    bool owed = false;        // it sent a value not stored yet: confirm once it is
    long sent_at = 0;         // wall-clock second of the last sending (0: never)
    double rp = -1, rn = -1;  // the largest values it sent (-1: none)
};

struct zx_pn_entry_t {
    uint32_t nodeid;
    double p = 0, n = 0;    // stored here (this node's own, or written to its table)
    double hp = 0, hn = 0;  // the largest handed on to be stored
    bool stored = false;    // p and n hold something to send
    std::map<uint32_t, zx_pn_flag_t> peers;
};

struct zx_pn_t {
    std::string name;
    std::vector<zx_pn_entry_t> entries;  // in the order first seen
};

struct zx_pn_set_s {
    std::mutex lock;
    std::vector<zx_pn_t> counters;  // in the order first seen
    std::map<std::string, size_t> by_name;

    zx_pn_t &counter(const std::string &name) {
        auto it = by_name.find(name);
        if (it != by_name.end()) return counters[it->second];
        by_name[name] = counters.size();
        counters.push_back(zx_pn_t{name, {}});
        return counters.back();
    }
    static zx_pn_entry_t &entry(zx_pn_t &c, uint32_t nodeid) {
        for (auto &e : c.entries)
            if (e.nodeid == nodeid) return e;
        c.entries.push_back(zx_pn_entry_t{nodeid, 0, 0, 0, 0, false, {}});
        return c.entries.back();
    }
};

extern "C" {

zentrax_t *zx = nullptr;

const char *zx_field_name(uint32_t field) {
    return field < sizeof field_names / sizeof field_names[0] ? field_names[field] : "unknown";
}

void zx_append_field(vbuf_t *msg, uint32_t field, const void *data, uint32_t len) {
    unsigned char head[8];
    bytes_put_le32(head, field);
    bytes_put_le32(head + 4, len);
    vbuf_append2(msg, head, 8);
    if (len > 0) vbuf_append2(msg, data, int(len));
}

int zx_parse_fields(const unsigned char *data, size_t len, zx_field_fn fn, void *arg) {
    size_t at = 0;
    while (at < len) {
        if (len - at < 8) {
            xlog(XLOG_WARNING, "%s: remaining data is too short\n", __func__);
            return -1;
        }
        uint32_t field = bytes_get_le32(data + at), flen = bytes_get_le32(data + at + 4);
        at += 8;
        if (flen > len - at) {
            xlog(XLOG_WARNING, "%s: remaining field data is too short\n", __func__);
            return -1;
        }
        if (fn && fn(arg, field, data + at, flen) != 0) return 0;
        at += flen;
    }
    return 0;
}

void zx_credit_append_record(vbuf_t *data, const zx_counter_value_t *v) {
    unsigned char r[kRecord];
    bytes_put_le32(r, v->nodeid);
    bytes_put_le32(r + 4, v->flags);
    putdouble(r + 8, v->p);
    putdouble(r + 16, v->n);
    vbuf_append2(data, r, int(kRecord));
}

int zx_credit_decode(const unsigned char *data, uint32_t len, zx_credit_fn fn, void *arg) {
    const void *zero = memchr(data, 0, len);
    if (!zero) return -1;
    std::string name(reinterpret_cast<const char *>(data),
                     size_t(static_cast<const unsigned char *>(zero) - data));
    uint32_t at = uint32_t(name.size()) + 1;
    int records = 0;
    for (; len - at >= kRecord; at += kRecord, records++) {
        zx_counter_value_t v{name.c_str(), bytes_get_le32(data + at), bytes_get_le32(data + at + 4),
                             getdouble(data + at + 8), getdouble(data + at + 16)};
        if (fn) fn(arg, &v);
    }
    return records;
}

int zx_pn_merge(double *p, double *n, double vp, double vn) {
    int r = 0;
    // A value that is no number (from a broken peer) never moves an entry.
    if (vp == vp && vp - *p > kTolerance) {
        *p = vp;
        r |= 1;
    } else if (vp == vp && *p - vp > kTolerance) {
        r |= 2;
    }
    if (vn == vn && vn - *n > kTolerance) {
        *n = vn;
        r |= 1;
    } else if (vn == vn && *n - vn > kTolerance) {
        r |= 2;
    }
    return r;
}

zx_pn_set_t *zx_pn_set_create(void) {
    return new zx_pn_set_t;
}

void zx_pn_set_free(zx_pn_set_t *set) {
    delete set;
}

void zx_pn_set_own(zx_pn_set_t *set, const zx_counter_value_t *v) {
    if (!set || !v || !v->name) return;
    std::lock_guard<std::mutex> g(set->lock);
    zx_pn_entry_t &e = zx_pn_set_t::entry(set->counter(v->name), v->nodeid);
    e.stored = true;
    zx_pn_merge(&e.hp, &e.hn, v->p, v->n);
    if (zx_pn_merge(&e.p, &e.n, v->p, v->n) & 1)
        xlog(XLOG_FAC_ZENTRAX | XLOG_DEBUG2, "%s: name %s nodeid %d p %.9f n %.9f\n", __func__,
             v->name, int(v->nodeid), e.p, e.n);
    for (auto &[peer, f] : e.peers) f.confirmed = false;
}

void zx_pn_set_stored(zx_pn_set_t *set, const zx_counter_value_t *v) {
    if (!set || !v || !v->name) return;
    std::lock_guard<std::mutex> g(set->lock);
    zx_pn_entry_t &e = zx_pn_set_t::entry(set->counter(v->name), v->nodeid);
    e.stored = true;
    zx_pn_merge(&e.hp, &e.hn, v->p, v->n);
    bool raised = zx_pn_merge(&e.p, &e.n, v->p, v->n) & 1;
    for (auto &[peer, f] : e.peers) {
        // What the peer sent itself is at least what is stored now: it has it.
        bool has = f.rp >= 0 && e.p - f.rp <= kTolerance && e.n - f.rn <= kTolerance;
        if (raised && !has) f.confirmed = false;
        if (f.owed && f.rp - e.p <= kTolerance && f.rn - e.n <= kTolerance) {
            f.owed = false;
            f.force = true;
        }
    }
}

void zx_pn_forget_peer(zx_pn_set_t *set, uint32_t peer_nodeid) {
    if (!set) return;
    std::lock_guard<std::mutex> g(set->lock);
    for (auto &c : set->counters)
        for (auto &e : c.entries) {
            auto it = e.peers.find(peer_nodeid);
            if (it != e.peers.end()) {
                it->second.confirmed = false;
                it->second.rp = it->second.rn = -1;
            }
        }
}

int zx_pn_add_credit(zx_pn_set_t *set, uint32_t peer_nodeid, long now, vbuf_t *msg,
                     size_t max_bytes) {
    if (!set || !msg || peer_nodeid == 0) return 0;
    std::lock_guard<std::mutex> g(set->lock);
    // Counters never sent to this peer (or sent longest ago) first, so that resending what
    // the peer has not confirmed never starves the rest when a round fills its message.
    std::vector<std::pair<long, size_t>> order;
    for (size_t i = 0; i < set->counters.size(); i++) {
        long oldest = -1;
        for (auto &e : set->counters[i].entries) {
            if (!e.stored) continue;
            zx_pn_flag_t &f = e.peers[peer_nodeid];
            if (!f.force && (f.confirmed || f.sent_at == now)) continue;
            long at = f.force ? 0 : f.sent_at;
            if (oldest < 0 || at < oldest) oldest = at;
        }
        if (oldest >= 0) order.emplace_back(oldest, i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto &x, const auto &y) { return x.first < y.first; });
    int fields = 0;
    size_t used = 0;
    for (auto &[oldest, i] : order) {
        zx_pn_t &c = set->counters[i];
        vbuf_t data;
        vbuf_init0(&data);
        vbuf_append2(&data, c.name.c_str(), int(c.name.size()) + 1);
        std::vector<zx_pn_flag_t *> sent;
        std::string line;
        for (auto &e : c.entries) {
            if (!e.stored) continue;
            zx_pn_flag_t &f = e.peers[peer_nodeid];
            if (!f.force && (f.confirmed || f.sent_at == now)) continue;
            zx_counter_value_t v{c.name.c_str(), e.nodeid, f.force ? 1u : 0u, e.p, e.n};
            zx_credit_append_record(&data, &v);
            credit_line_record(&line, e.nodeid, e.p, e.n);
            sent.push_back(&f);
        }
        // A round stays within what the peer takes in one message; what is left goes next.
        if (used + 8 + data.len <= max_bytes) {
            for (zx_pn_flag_t *f : sent) {
                f->sent_at = now;
                f->force = false;
            }
            zx_append_field(msg, ZX_FIELD_CREDIT, data.ptr, uint32_t(data.len));
            used += 8 + data.len;
            fields++;
            // Operators follow a credit from node to node by this line and the merge line.
            xlog(XLOG_FAC_ZENTRAX | XLOG_INFO, "Send credits to node %d: %s:{ %s }\n",
                 int(peer_nodeid), c.name.c_str(), line.c_str());
        }
        vbuf_freeptr(&data);
    }
    return fields;
}

int zx_credit_value_ok(double v) {
    // DECIMAL(24,9): fifteen places before the point.
    return std::isfinite(v) && std::fabs(v) < 1e15;
}

int zx_pn_handle_credit(zx_pn_set_t *set, uint32_t sender, const unsigned char *data, uint32_t len,
                        zx_credit_fn cb, void *arg) {
    zx_credit_origin_t origin{sender, 0, 1};
    return zx_pn_handle_credit_from(set, &origin, data, len, cb, arg, nullptr, nullptr);
}

int zx_pn_handle_credit_from(zx_pn_set_t *set, const zx_credit_origin_t *origin,
                             const unsigned char *data, uint32_t len, zx_credit_fn cb, void *arg,
                             zx_credit_refused_fn refused, void *refused_arg) {
    if (!set || !data || !origin) return -1;
    struct ctx_t {
        zx_pn_set_t *set;
        zx_credit_origin_t origin;
        std::vector<std::pair<std::string, zx_counter_value_t>> raised;
        std::vector<std::pair<std::string, std::pair<zx_counter_value_t, int>>> refused;
        std::string line;  // the records, with what the sender's record says after each
    } ctx{set, *origin, {}, {}, {}};
    std::unique_lock<std::mutex> g(set->lock);
    int records = zx_credit_decode(
        data, len,
        [](void *a, const zx_counter_value_t *v) {
            auto *x = static_cast<ctx_t *>(a);
            const uint32_t sender = x->origin.sender;
            // Whatever a sender says, a row holds only amounts, and a third node's row comes
            // only from a sender trusted to pass it on.
            int why = 0;
            if (!zx_credit_value_ok(v->p) || !zx_credit_value_ok(v->n))
                why = ZX_CREDIT_NOT_AN_AMOUNT;
            else if (v->nodeid != sender && v->nodeid != x->origin.own && !x->origin.relay)
                why = ZX_CREDIT_RELAYED;
            if (why) {
                x->refused.emplace_back(v->name, std::make_pair(*v, why));
                return;
            }
            zx_pn_entry_t &e = zx_pn_set_t::entry(x->set->counter(v->name), v->nodeid);
            zx_pn_flag_t &s = e.peers[sender];
            double p = e.p, n = e.n;
            int r = zx_pn_merge(&p, &n, v->p, v->n);
            // The own row grows here alone: a larger value of it from elsewhere is refused,
            // and never confirms anything, so the own value keeps going to that sender.
            if (x->origin.own && v->nodeid == x->origin.own && (r & 1)) {
                x->refused.emplace_back(v->name, std::make_pair(*v, int(ZX_CREDIT_OWN_ROW)));
                return;
            }
            if (v->p > s.rp) s.rp = v->p;
            if (v->n > s.rn) s.rn = v->n;
            // Against what is stored here: short, the peer lacks it and is sent it; beyond,
            // it is confirmed only once stored, and nothing unstored ever goes out.
            if (r & 1) {
                s.owed = true;
            } else if (s.confirmed && !(v->flags & 1) && e.stored) {
                s.force = true;  // it sends what we have: echo it back
            }
            s.confirmed = !(r & 2);
            // Handed on once per raise; keeping it until stored is the receiver's part.
            if (zx_pn_merge(&e.hp, &e.hn, v->p, v->n) & 1) x->raised.emplace_back(v->name, *v);
            credit_line_record(&x->line, v->nodeid, v->p, v->n);
            if (s.confirmed) x->line += " /confirmed";
            if (s.force) x->line += " /force";
        },
        &ctx);
    if (records > 0 && !ctx.line.empty()) {
        // Only the name before the first zero byte is the counter's.
        std::string name(reinterpret_cast<const char *>(data));
        xlog(XLOG_FAC_ZENTRAX | XLOG_INFO, "Merge credits from node %d: %s:{ %s }\n",
             int(origin->sender), name.c_str(), ctx.line.c_str());
    }
    g.unlock();
    // Outside the lock: the receiver may take its own.
    if (cb)
        for (auto &[name, v] : ctx.raised) {
            v.name = name.c_str();
            cb(arg, &v);
        }
    if (refused)
        for (auto &[name, vw] : ctx.refused) {
            vw.first.name = name.c_str();
            refused(refused_arg, &vw.first, vw.second);
        }
    return records;
}

int qrp_genzentraxinfo(qrp_oh_t *reply) {
    return zx_generate_qrp(zx, reply);
}

}  // extern "C"
