// A load peer for the message road, fast enough that the gateway, not the peer, sets the pace.
// It packs and unpacks every PDU with libsmpp34 (an SMPP 3.4 implementation independent of
// ours) and runs every session of a process in one epoll loop that handles all PDUs of a read
// and answers them with one write.
//
//   kuv_smppload smsc [port=N]      fake SMSC: answers every submit_sm at once with a message
//                                   id and, when a receipt is asked for, sends an SMPP 3.4
//                                   receipt deliver_sm right behind the answer
//   kuv_smppload client PORT [options]
//                                   n messages over `sessions` bound transceivers, `window`
//                                   unanswered per session, receipts requested; waits for every
//                                   answer and receipt
//
// Client options (name=value): system_id, password, n, sessions, window, receipts (1: request
// them and wait for them), timeout (ms). Its result is one JSON line, {"event":"done",...}:
// sent, acked, failed, receipts (matched to a message), early (receipts that came before
// their message's submit_sm_resp on the session that sent it), early_elsewhere (before it, on
// another session: the peer reads its sessions in turn, so a receipt written after the answer
// can still be read first; only the order within one session is the gateway's), unknown (receipts
// for no message of the run), duplicate, elapsed_ms (from the last bind to the last answer or
// receipt), answered_ms (to the last answer), resp_p50/p99 and dlr_p50/p99 (ms, submit_sm written
// to answer / to receipt), flow_ms (the time between the receipts at a tenth and at nine tenths
// of those matched, in the order they came: the steady flow, without the time it takes the
// first receipts to come nor the last ones to drain) and flow_n (the receipts between those
// two). The SMSC prints {"event":"listening","port":N} and, on SIGTERM,
// {"event":"smsc_done", "submits":N}.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

extern "C" {
// clang-format off: the parameter header needs the structures declared first
#include <smpp34.h>
#include <smpp34_structs.h>
#include <smpp34_params.h>
// clang-format on
}

#include "pduview.h"

namespace {

using kuvbench::MsgView;
using kuvbench::read_msg;

volatile sig_atomic_t stop_requested = 0;

double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void copy_text(uint8_t *dst, size_t size, const std::string &s) {
    size_t n = std::min(size - 1, s.size());
    memcpy(dst, s.data(), n);
    dst[n] = 0;
}

// One socket with what it has read but not yet handled and what it still has to write.
struct Conn {
    int fd = -1;
    std::vector<uint8_t> in;
    size_t in_used = 0;
    std::vector<uint8_t> out;
    size_t out_sent = 0;
    bool want_out = false;
    bool closing = false;
    bool dead = false;
};

// Appends a packed PDU to the socket's output; false when libsmpp34 refused it.
bool put(Conn &c, uint32_t type, void *pdu) {
    uint8_t buf[2048];
    int len = 0;
    if (smpp34_pack(type, buf, sizeof buf, &len, pdu) != 0) {
        fprintf(stderr, "smppload: pack 0x%x: %s\n", type, smpp34_strerror);
        return false;
    }
    c.out.insert(c.out.end(), buf, buf + len);
    return true;
}

template <class T>
bool put_header(Conn &c, uint32_t type, uint32_t seq, uint32_t status = 0) {
    T pdu;
    memset(&pdu, 0, sizeof pdu);
    pdu.command_id = type;
    pdu.command_status = status;
    pdu.sequence_number = seq;
    return put(c, type, &pdu);
}

// Writes what the socket can take; the rest waits for EPOLLOUT.
void flush(int ep, Conn &c) {
    while (c.out_sent < c.out.size()) {
        ssize_t n = write(c.fd, c.out.data() + c.out_sent, c.out.size() - c.out_sent);
        if (n > 0) {
            c.out_sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        c.dead = true;
        return;
    }
    if (c.out_sent == c.out.size()) {
        c.out.clear();
        c.out_sent = 0;
    }
    bool want = c.out_sent < c.out.size() || !c.out.empty();
    if (want != c.want_out) {
        epoll_event ev{};
        ev.events = EPOLLIN | (want ? uint32_t(EPOLLOUT) : 0u);
        ev.data.fd = c.fd;
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        c.want_out = want;
    }
}

// Reads what is there and hands every whole PDU to handle(header id, pdu bytes, length).
// false when the peer closed or sent a PDU no SMPP peer sends.
template <class F>
bool drain(Conn &c, F &&handle) {
    for (;;) {
        if (c.in.size() - c.in_used < 65536) c.in.resize(c.in_used + 262144);
        ssize_t n = read(c.fd, c.in.data() + c.in_used, c.in.size() - c.in_used);
        if (n > 0) {
            c.in_used += size_t(n);
            if (size_t(n) < c.in.size() - c.in_used + size_t(n)) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    size_t at = 0;
    while (c.in_used - at >= 16) {
        uint32_t len = be32(&c.in[at]);
        if (len < 16 || len > 65536) return false;
        if (c.in_used - at < len) break;
        handle(be32(&c.in[at + 4]), &c.in[at], int(len));
        at += len;
    }
    if (at > 0) {
        memmove(c.in.data(), c.in.data() + at, c.in_used - at);
        c.in_used -= at;
    }
    return true;
}

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::map<std::string, std::string> options(int argc, char **argv, int from) {
    std::map<std::string, std::string> o;
    for (int i = from; i < argc; i++) {
        const char *eq = strchr(argv[i], '=');
        if (eq) o[std::string(argv[i], size_t(eq - argv[i]))] = eq + 1;
    }
    return o;
}

long opt(const std::map<std::string, std::string> &o, const char *k, long dflt) {
    auto it = o.find(k);
    return it == o.end() ? dflt : strtol(it->second.c_str(), nullptr, 10);
}

std::string opts(const std::map<std::string, std::string> &o, const char *k, const char *dflt) {
    auto it = o.find(k);
    return it == o.end() ? dflt : it->second;
}

// ---- the hot path ----
// libsmpp34 formats a text for every field it packs or unpacks (some 30,000 instructions a
// PDU), which would make the peer slower than the gateway it measures. So the library packs
// each kind of hot PDU once, with placeholders, and every message is a copy stamped at the
// places where the placeholders landed; the hot fields of incoming PDUs are read in place,
// and the library unpacks a sample of them (the first and then one in 4,096)
// to check that reading.

struct Stamp {
    std::vector<uint8_t> bytes;
    std::vector<size_t> at;  // offsets of the placeholders, in the order asked for
};

// Packs pdu and finds each mark (every occurrence, in order); false when one is missing.
bool make_stamp(Stamp &st, uint32_t type, void *pdu, const std::vector<std::string> &marks) {
    uint8_t buf[2048];
    int len = 0;
    if (smpp34_pack(type, buf, sizeof buf, &len, pdu) != 0) {
        fprintf(stderr, "smppload: pack 0x%x: %s\n", type, smpp34_strerror);
        return false;
    }
    st.bytes.assign(buf, buf + len);
    st.at.clear();
    for (const std::string &m : marks) {
        auto from = st.bytes.begin();
        bool found = false;
        for (;;) {
            auto it = std::search(from, st.bytes.end(), m.begin(), m.end());
            if (it == st.bytes.end()) break;
            st.at.push_back(size_t(it - st.bytes.begin()));
            from = it + long(m.size());
            found = true;
        }
        if (!found) return false;
    }
    return true;
}

// Appends a copy of the stamp with its sequence number set; the copy's offset in out.
size_t put_stamp(Conn &c, const Stamp &st, uint32_t seq) {
    size_t base = c.out.size();
    c.out.insert(c.out.end(), st.bytes.begin(), st.bytes.end());
    uint8_t *p = &c.out[base + 12];
    p[0] = uint8_t(seq >> 24), p[1] = uint8_t(seq >> 16), p[2] = uint8_t(seq >> 8),
    p[3] = uint8_t(seq);
    return base;
}

// Writes v in width decimal (or upper-case hex) digits at p.
void digits(uint8_t *p, int width, uint64_t v, int base = 10) {
    for (int i = width - 1; i >= 0; i--, v /= uint64_t(base))
        p[i] = uint8_t("0123456789ABCDEF"[v % uint64_t(base)]);
}

// Whether libsmpp34 reads the PDU as the hot path did; prints the difference when not.
template <class T>
bool same_as_library(uint32_t type, const uint8_t *raw, int len, const MsgView &v) {
    T m;
    memset(&m, 0, sizeof m);
    if (smpp34_unpack(type, &m, raw, len) != 0) {
        fprintf(stderr, "smppload: libsmpp34 refuses a PDU read in place: %s\n", smpp34_strerror);
        return false;
    }
    destroy_tlv(m.tlv);
    bool same = m.registered_delivery == v.registered_delivery && m.esm_class == v.esm_class &&
                strcmp(reinterpret_cast<char *>(m.source_addr), v.source) == 0 &&
                strcmp(reinterpret_cast<char *>(m.destination_addr), v.dest) == 0 &&
                m.sm_length == v.sm_len && memcmp(m.short_message, v.sm, size_t(v.sm_len)) == 0;
    if (!same) fprintf(stderr, "smppload: a PDU read in place differs from libsmpp34's reading\n");
    return same;
}

bool sampled(uint64_t &count) {
    return count++ < 1 || (count & 4095) == 0;
}

// ---- the fake SMSC ----

struct Smsc {
    int ep = -1;
    uint64_t next_id = 0x100000;
    uint64_t submits = 0;
    uint32_t seq = 0;
    std::unordered_map<int, std::unique_ptr<Conn>> conns;
    char date[16] = "";
    time_t date_at = 0;

    const char *receipt_date() {
        time_t t = time(nullptr);
        if (t != date_at) {
            struct tm tm;
            gmtime_r(&t, &tm);
            strftime(date, sizeof date, "%y%m%d%H%M", &tm);
            date_at = t;
        }
        return date;
    }

    // Message ids have 12 hex digits and no leading zero, so that every one has the same
    // length and the stamps fit.
    static constexpr const char *ID_MARK = "@@@@@@@@@@@@";
    Stamp resp_stamp;
    struct Receipt {
        Stamp st;
        time_t at = 0;
    };
    std::unordered_map<std::string, Receipt> receipt_stamps;  // by address pair
    uint64_t checked = 0, mismatches = 0;

    bool init() {
        next_id = 0x100000000000ull;
        submit_sm_resp_t resp;
        memset(&resp, 0, sizeof resp);
        resp.command_id = SUBMIT_SM_RESP;
        resp.sequence_number = 1;  // stamped per answer
        copy_text(resp.message_id, sizeof resp.message_id, ID_MARK);
        return make_stamp(resp_stamp, SUBMIT_SM_RESP, &resp, {ID_MARK});
    }

    // The receipt for messages between these addresses, packed again each second for the
    // dates in its text.
    const Stamp *receipt_stamp(const MsgView &v) {
        std::string key;
        key.reserve(48);
        key.push_back(char(v.src_ton)), key.push_back(char(v.src_npi));
        key.append(v.source).push_back('\0');
        key.push_back(char(v.dst_ton)), key.push_back(char(v.dst_npi));
        key.append(v.dest);
        time_t t = time(nullptr);
        if (receipt_stamps.size() > 20000) receipt_stamps.clear();
        Receipt &r = receipt_stamps[key];
        if (r.at == t && !r.st.bytes.empty()) return &r.st;
        deliver_sm_t dl;
        memset(&dl, 0, sizeof dl);
        dl.command_id = DELIVER_SM;
        dl.sequence_number = 1;
        dl.source_addr_ton = v.dst_ton;
        dl.source_addr_npi = v.dst_npi;
        copy_text(dl.source_addr, sizeof dl.source_addr, v.dest);
        dl.dest_addr_ton = v.src_ton;
        dl.dest_addr_npi = v.src_npi;
        copy_text(dl.destination_addr, sizeof dl.destination_addr, v.source);
        dl.esm_class = SMPP34_DELIVERY_RECEIPT;
        const char *d = receipt_date();
        int n = snprintf(reinterpret_cast<char *>(dl.short_message), sizeof dl.short_message,
                         "id:%s sub:001 dlvrd:001 submit date:%s done date:%s stat:DELIVRD "
                         "err:000 text:",
                         ID_MARK, d, d);
        dl.sm_length = uint8_t(n);
        tlv_t rid, state;
        memset(&rid, 0, sizeof rid);
        memset(&state, 0, sizeof state);
        rid.tag = TLVID_receipted_message_id;
        rid.length = uint16_t(strlen(ID_MARK) + 1);
        memcpy(rid.value.octet, ID_MARK, rid.length);
        rid.next = &state;
        state.tag = TLVID_message_state;
        state.length = 1;
        state.value.val08 = 2;  // DELIVERED
        dl.tlv = &rid;
        if (!make_stamp(r.st, DELIVER_SM, &dl, {ID_MARK})) {
            receipt_stamps.erase(key);
            return nullptr;
        }
        r.at = t;
        return &r.st;
    }

    void submit(Conn &c, const uint8_t *raw, int len) {
        MsgView v;
        if (!read_msg(raw, len, v)) {
            put_header<generic_nack_t>(c, GENERIC_NACK, be32(raw + 12), ESME_RINVCMDLEN);
            return;
        }
        if (sampled(checked) && !same_as_library<submit_sm_t>(SUBMIT_SM, raw, len, v)) mismatches++;
        submits++;
        uint64_t id = next_id++;
        size_t at = put_stamp(c, resp_stamp, be32(raw + 12));
        digits(&c.out[at + resp_stamp.at[0]], 12, id, 16);
        if (!(v.registered_delivery & 1)) return;
        const Stamp *st = receipt_stamp(v);
        if (!st) return;
        if (++seq > 0x7ffffff0u) seq = 1;
        at = put_stamp(c, *st, seq);
        for (size_t k : st->at) digits(&c.out[at + k], 12, id, 16);
    }

    void handle(Conn &c, uint32_t type, const uint8_t *raw, int len) {
        uint32_t seqno = be32(raw + 12);
        switch (type) {
            case SUBMIT_SM:
                submit(c, raw, len);
                break;
            case BIND_TRANSCEIVER:
            case BIND_TRANSMITTER:
            case BIND_RECEIVER: {
                bind_transceiver_resp_t r;
                memset(&r, 0, sizeof r);
                r.command_id = type | 0x80000000u;
                r.sequence_number = seqno;
                copy_text(r.system_id, sizeof r.system_id, "loadsmsc");
                put(c, r.command_id, &r);
                break;
            }
            case ENQUIRE_LINK:
                put_header<enquire_link_resp_t>(c, ENQUIRE_LINK_RESP, seqno);
                break;
            case UNBIND:
                put_header<unbind_resp_t>(c, UNBIND_RESP, seqno);
                c.closing = true;
                break;
            case DELIVER_SM_RESP:
            case ENQUIRE_LINK_RESP:
            case GENERIC_NACK:
                break;
            default:
                if (!(type & 0x80000000u))
                    put_header<generic_nack_t>(c, GENERIC_NACK, seqno, ESME_RINVCMDID);
        }
    }

    int run(int port) {
        int ls = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        if (bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(ls, 64) != 0) {
            perror("smppload: listen");
            return 1;
        }
        socklen_t al = sizeof a;
        getsockname(ls, reinterpret_cast<sockaddr *>(&a), &al);
        set_nonblocking(ls);
        ep = epoll_create1(0);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = ls;
        epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
        printf("{\"event\":\"listening\",\"port\":%d}\n", ntohs(a.sin_port));
        fflush(stdout);
        epoll_event evs[64];
        while (!stop_requested) {
            int n = epoll_wait(ep, evs, 64, 200);
            for (int i = 0; i < n; i++) {
                int fd = evs[i].data.fd;
                if (fd == ls) {
                    int s;
                    while ((s = accept(ls, nullptr, nullptr)) >= 0) {
                        set_nonblocking(s);
                        auto c = std::make_unique<Conn>();
                        c->fd = s;
                        epoll_event e{};
                        e.events = EPOLLIN;
                        e.data.fd = s;
                        epoll_ctl(ep, EPOLL_CTL_ADD, s, &e);
                        conns[s] = std::move(c);
                    }
                    continue;
                }
                auto it = conns.find(fd);
                if (it == conns.end()) continue;
                Conn &c = *it->second;
                bool ok = true;
                if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                    ok = drain(c, [&](uint32_t t, const uint8_t *p, int l) { handle(c, t, p, l); });
                flush(ep, c);
                if (!ok || c.dead || (c.closing && c.out.empty())) {
                    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                    close(fd);
                    conns.erase(it);
                }
            }
        }
        printf("{\"event\":\"smsc_done\",\"submits\":%llu,\"decode_mismatch\":%llu}\n",
               (unsigned long long)submits, (unsigned long long)mismatches);
        fflush(stdout);
        return 0;
    }
};

// ---- the client ----

struct Session {
    Conn c;
    int quota = 0, sent = 0, acked = 0, failed = 0;
    uint32_t first_index = 0;  // the run-wide index of its first message
    bool unbound = false;
};

struct Client {
    int window = 100;
    bool receipts = true;
    std::vector<double> sent_at;            // by message index
    std::vector<double> resp_lat, dlr_lat;  // ms
    std::vector<double> dlr_at;             // when each matched receipt came (ms)
    std::unordered_map<std::string, uint32_t> by_id;
    struct Early {
        double t;
        const Session *on;
    };
    std::unordered_map<std::string, Early> early_at;
    std::vector<uint8_t> matched;  // by message index
    long receipts_matched = 0, early = 0, early_elsewhere = 0, unknown = 0, duplicate = 0;
    std::unordered_map<std::string, uint32_t> done_ids;  // for duplicates
    Stamp submit_stamp, dresp_stamp;
    uint64_t checked = 0, mismatches = 0;

    void receipt(const std::string &id, double t, const Session *on) {
        auto it = by_id.find(id);
        if (it == by_id.end()) {
            if (done_ids.count(id))
                duplicate++;
            else
                early_at.emplace(id, Early{t, on});
            return;
        }
        uint32_t i = it->second;
        by_id.erase(it);
        done_ids.emplace(id, i);
        dlr_lat.push_back(t - sent_at[i]);
        dlr_at.push_back(t);
        receipts_matched++;
    }

    void handle(Session &s, uint32_t type, const uint8_t *raw, int len) {
        uint32_t seqno = be32(raw + 12);
        switch (type) {
            case SUBMIT_SM_RESP: {
                double t = now_ms();
                uint32_t i = seqno - 1;
                if (i < s.first_index || i >= s.first_index + uint32_t(s.sent)) break;
                if (be32(raw + 8) != 0) {
                    s.failed++;
                    break;
                }
                const char *mid = reinterpret_cast<const char *>(raw + 16);
                std::string id(mid, strnlen(mid, size_t(len - 16)));
                if (sampled(checked)) {
                    submit_sm_resp_t r;
                    memset(&r, 0, sizeof r);
                    if (smpp34_unpack(SUBMIT_SM_RESP, &r, raw, len) != 0 ||
                        id != reinterpret_cast<char *>(r.message_id))
                        mismatches++;
                }
                s.acked++;
                resp_lat.push_back(t - sent_at[i]);
                if (!receipts) break;
                by_id.emplace(id, i);
                auto e = early_at.find(id);
                if (e != early_at.end()) {
                    if (e->second.on == &s)
                        early++;
                    else
                        early_elsewhere++;
                    Early at = e->second;
                    early_at.erase(e);
                    receipt(id, at.t, at.on);
                }
                break;
            }
            case DELIVER_SM: {
                double t = now_ms();
                MsgView v;
                if (!read_msg(raw, len, v)) {
                    put_header<deliver_sm_resp_t>(s.c, DELIVER_SM_RESP, seqno, ESME_RSYSERR);
                    break;
                }
                if (sampled(checked) && !same_as_library<deliver_sm_t>(DELIVER_SM, raw, len, v))
                    mismatches++;
                std::string id;
                if (v.receipted_id) {
                    id.assign(reinterpret_cast<const char *>(v.receipted_id),
                              size_t(v.receipted_len));
                } else {
                    const char *m = reinterpret_cast<const char *>(v.sm);
                    const char *p =
                        static_cast<const char *>(memmem(m, size_t(v.sm_len), "id:", 3));
                    if (p) {
                        p += 3;
                        const char *e = p;
                        while (e < m + v.sm_len && *e != ' ') e++;
                        id.assign(p, size_t(e - p));
                    }
                }
                put_stamp(s.c, dresp_stamp, seqno);
                if (v.esm_class & SMPP34_DELIVERY_RECEIPT) {
                    if (id.empty())
                        unknown++;
                    else
                        receipt(id, t, &s);
                }
                break;
            }
            case ENQUIRE_LINK:
                put_header<enquire_link_resp_t>(s.c, ENQUIRE_LINK_RESP, seqno);
                break;
            case GENERIC_NACK: {
                // A refused submit_sm counts as failed, so that the run still ends.
                uint32_t i = seqno - 1;
                if (i >= s.first_index && i < s.first_index + uint32_t(s.sent)) s.failed++;
                break;
            }
            case UNBIND_RESP:
                s.unbound = true;
                break;
            case UNBIND:
                put_header<unbind_resp_t>(s.c, UNBIND_RESP, seqno);
                s.unbound = true;
                break;
            default:
                break;
        }
    }

    bool init() {
        submit_sm_t sm;
        memset(&sm, 0, sizeof sm);
        sm.command_id = SUBMIT_SM;
        sm.sequence_number = 1;
        sm.source_addr_ton = TON_International;
        sm.source_addr_npi = NPI_ISDN_E163_E164;
        copy_text(sm.source_addr, sizeof sm.source_addr, "4911");
        sm.dest_addr_ton = TON_International;
        sm.dest_addr_npi = NPI_ISDN_E163_E164;
        copy_text(sm.destination_addr, sizeof sm.destination_addr, "4922$$$");
        sm.registered_delivery = receipts ? SMPP34_DELIVERY_RECEIPT_ON : 0;
        const char *text = "b##########";
        sm.sm_length = uint8_t(strlen(text));
        memcpy(sm.short_message, text, sm.sm_length);
        deliver_sm_resp_t r;
        memset(&r, 0, sizeof r);
        r.command_id = DELIVER_SM_RESP;
        r.sequence_number = 1;
        return make_stamp(submit_stamp, SUBMIT_SM, &sm, {"$$$", "##########"}) &&
               make_stamp(dresp_stamp, DELIVER_SM_RESP, &r, {});
    }

    void fill(Session &s) {
        double t = now_ms();
        while (s.sent < s.quota && s.sent - s.acked - s.failed < window) {
            uint32_t i = s.first_index + uint32_t(s.sent++);
            size_t at = put_stamp(s.c, submit_stamp, i + 1);
            digits(&s.c.out[at + submit_stamp.at[0]], 3, i % 1000);
            digits(&s.c.out[at + submit_stamp.at[1]], 10, i);
            sent_at[i] = t;
        }
    }

    bool answered(const std::vector<std::unique_ptr<Session>> &ss) const {
        for (auto &s : ss)
            if (s->acked + s->failed < s->quota) return false;
        return true;
    }

    bool finished(const std::vector<std::unique_ptr<Session>> &ss) const {
        long acked = 0;
        for (auto &s : ss) {
            if (s->acked + s->failed < s->quota) return false;
            acked += s->acked;
        }
        return !receipts || receipts_matched >= acked;
    }
};

// A blocking connect and bind_transceiver; the socket, or -1.
int connect_and_bind(int port, const std::string &system_id, const std::string &password) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    bind_transceiver_t b;
    memset(&b, 0, sizeof b);
    b.command_id = BIND_TRANSCEIVER;
    b.sequence_number = 0x7fffffff;
    copy_text(b.system_id, sizeof b.system_id, system_id);
    copy_text(b.password, sizeof b.password, password);
    b.interface_version = SMPP_VERSION;
    uint8_t buf[512];
    int len = 0;
    if (smpp34_pack(BIND_TRANSCEIVER, buf, sizeof buf, &len, &b) != 0 ||
        write(fd, buf, size_t(len)) != len) {
        close(fd);
        return -1;
    }
    // The answer comes alone: nothing else is sent before a session is bound.
    size_t got = 0;
    while (got < 16 || got < be32(buf)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        ssize_t n = read(fd, buf + got, sizeof buf - got);
        if (n <= 0) break;
        got += size_t(n);
        if (got >= 16 && be32(buf) > sizeof buf) break;
    }
    if (got < 16 || be32(buf + 4) != BIND_TRANSCEIVER_RESP || be32(buf + 8) != 0) {
        fprintf(stderr, "smppload: bind refused (answer 0x%x, status %u)\n",
                got >= 16 ? be32(buf + 4) : 0, got >= 16 ? be32(buf + 8) : 0);
        close(fd);
        return -1;
    }
    set_nonblocking(fd);
    return fd;
}

double percentile(std::vector<double> &v, double p) {
    if (v.empty()) return -1;
    size_t k = std::min(v.size() - 1, size_t(p * double(v.size())));
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k];
}

int run_client(int port, const std::map<std::string, std::string> &o) {
    Client cl;
    long n = opt(o, "n", 10000);
    int sessions = int(std::max(1L, opt(o, "sessions", 1)));
    cl.window = int(std::max(1L, opt(o, "window", 100)));
    cl.receipts = opt(o, "receipts", 1) == 1;
    long timeout = opt(o, "timeout", 120000);
    std::string sid = opts(o, "system_id", "bench"), pw = opts(o, "password", "pw");
    if (!cl.init()) return 1;
    cl.sent_at.assign(size_t(n), 0);
    cl.by_id.reserve(size_t(n));
    cl.done_ids.reserve(size_t(n));
    cl.resp_lat.reserve(size_t(n));
    cl.dlr_lat.reserve(size_t(n));
    cl.dlr_at.reserve(size_t(n));

    int ep = epoll_create1(0);
    std::vector<std::unique_ptr<Session>> ss;
    std::unordered_map<int, Session *> by_fd;
    uint32_t first = 0;
    for (int k = 0; k < sessions; k++) {
        auto s = std::make_unique<Session>();
        s->c.fd = connect_and_bind(port, sid, pw);
        if (s->c.fd < 0) {
            printf("{\"event\":\"bind_failed\",\"session\":%d}\n", k);
            return 1;
        }
        s->quota = int(n / sessions + (k < n % sessions ? 1 : 0));
        s->first_index = first;
        first += uint32_t(s->quota);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = s->c.fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, s->c.fd, &ev);
        by_fd[s->c.fd] = s.get();
        ss.push_back(std::move(s));
    }

    double start = now_ms(), last = start, answered = 0;
    for (auto &s : ss) {
        cl.fill(*s);
        flush(ep, s->c);
    }
    const char *why = "complete";
    epoll_event evs[64];
    while (!cl.finished(ss)) {
        if (stop_requested) {
            why = "stopped";
            break;
        }
        if (now_ms() - start > double(timeout)) {
            why = "timeout";
            break;
        }
        int k = epoll_wait(ep, evs, 64, 100);
        for (int i = 0; i < k; i++) {
            Session &s = *by_fd[evs[i].data.fd];
            if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                bool ok =
                    drain(s.c, [&](uint32_t t, const uint8_t *p, int l) { cl.handle(s, t, p, l); });
                if (!ok) s.c.dead = true;
                last = now_ms();
                cl.fill(s);
            }
            flush(ep, s.c);
        }
        if (answered == 0 && cl.answered(ss)) answered = last;
        for (auto &s : ss)
            if (s->c.dead) why = "session lost";
        if (strcmp(why, "complete") != 0) break;
    }
    double elapsed = last - start;

    // Unbinds and waits a little for the answers, so that the gateway sees an orderly end.
    for (auto &s : ss)
        if (!s->c.dead) put_header<unbind_t>(s->c, UNBIND, 0x7ffffffe), flush(ep, s->c);
    double end = now_ms() + 2000;
    while (now_ms() < end) {
        bool all = true;
        for (auto &s : ss) all &= s->unbound || s->c.dead;
        if (all) break;
        int k = epoll_wait(ep, evs, 64, 50);
        for (int i = 0; i < k; i++) {
            Session &s = *by_fd[evs[i].data.fd];
            if (!drain(s.c, [&](uint32_t t, const uint8_t *p, int l) { cl.handle(s, t, p, l); }))
                s.c.dead = true;
            flush(ep, s.c);
        }
    }
    // The steady flow: the receipts between a tenth and nine tenths of those matched, over the
    // time between them. A fixed delay of every receipt (a gateway's hold of its reports)
    // lengthens elapsed_ms by that delay once, however long the run; it leaves this alone.
    double flow_ms = 0;
    long flow_n = 0;
    if (cl.dlr_at.size() >= 10) {
        std::sort(cl.dlr_at.begin(), cl.dlr_at.end());
        size_t lo = cl.dlr_at.size() / 10, hi = cl.dlr_at.size() * 9 / 10;
        flow_ms = cl.dlr_at[hi] - cl.dlr_at[lo];
        flow_n = long(hi - lo);
    }
    long sent = 0, acked = 0, failed = 0;
    for (auto &s : ss) {
        sent += s->sent;
        acked += s->acked;
        failed += s->failed;
        close(s->c.fd);
    }
    printf(
        "{\"event\":\"done\",\"why\":\"%s\",\"sessions\":%d,\"window\":%d,\"sent\":%ld,"
        "\"acked\":%ld,\"failed\":%ld,\"receipts\":%ld,\"early\":%ld,\"early_elsewhere\":%ld,"
        "\"unknown\":%ld,"
        "\"pending\":%zu,\"duplicate\":%ld,\"elapsed_ms\":%.3f,\"answered_ms\":%.3f,"
        "\"resp_p50\":%.3f,"
        "\"resp_p99\":%.3f,\"resp_max\":%.3f,\"dlr_p50\":%.3f,\"dlr_p99\":%.3f,\"dlr_max\":%.3f,"
        "\"flow_ms\":%.3f,\"flow_n\":%ld,\"decode_mismatch\":%llu}\n",
        why, sessions, cl.window, sent, acked, failed, cl.receipts_matched, cl.early,
        cl.early_elsewhere, cl.unknown, cl.early_at.size(), cl.duplicate, elapsed,
        (answered > 0 ? answered : last) - start, percentile(cl.resp_lat, 0.5),
        percentile(cl.resp_lat, 0.99), percentile(cl.resp_lat, 1.0), percentile(cl.dlr_lat, 0.5),
        percentile(cl.dlr_lat, 0.99), percentile(cl.dlr_lat, 1.0), flow_ms, flow_n,
        (unsigned long long)cl.mismatches);
    fflush(stdout);
    return strcmp(why, "complete") == 0 ? 0 : 2;
}

void on_signal(int) {
    stop_requested = 1;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    if (argc >= 2 && strcmp(argv[1], "smsc") == 0) {
        Smsc s;
        if (!s.init()) return 1;
        return s.run(int(opt(options(argc, argv, 2), "port", 0)));
    }
    if (argc >= 3 && strcmp(argv[1], "client") == 0)
        return run_client(atoi(argv[2]), options(argc, argv, 3));
    fprintf(stderr, "usage: kuv_smppload smsc [port=N] | client PORT [name=value ...]\n");
    return 64;
}
