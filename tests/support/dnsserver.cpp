/*
 * Serves a small in-memory zone on one loopback port number over UDP and TCP. Two threads wait for
 * traffic, and each accepted TCP connection gets a thread of its own; all of them pass raw queries
 * to answer(), which parses the question, counts it and builds the whole reply. The zone, the
 * silent names, the counters and the connection lists are shared under mu_, so a test can add
 * records while the server runs. An empty reply means silence, which each transport handles in its
 * own way.
 */
#include "support/dnsserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace kuvtest {

namespace {

// DNS numbers travel high byte first: 0x1234 is appended as 0x12, 0x34.
void put16(std::vector<uint8_t> &b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void put32(std::vector<uint8_t> &b, uint32_t v) {
    put16(b, uint16_t(v >> 16));
    put16(b, uint16_t(v));
}

// Each label is written as its length and its bytes, with a zero byte at the end: "ab.c" becomes 2
// a b 1 c 0. An empty name gives the zero alone.
void put_name(std::vector<uint8_t> &b, const std::string &name) {
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        b.push_back(uint8_t(dot - start));
        b.insert(b.end(), name.begin() + long(start), name.begin() + long(dot));
        start = dot + 1;
    }
    b.push_back(0);
}

// Reads an uncompressed question name; returns the offset after it or 0 on bad input.
size_t get_name(const uint8_t *p, size_t len, size_t off, std::string *out) {
    // Zero can stand for failure because a valid name takes at least one byte. Lengths above 63
    // are no plain labels, and compression pointers fall in that range, so they are refused.
    out->clear();
    while (off < len) {
        uint8_t l = p[off++];
        if (l == 0) return off;
        if (l > 63 || off + l > len) return 0;
        if (!out->empty()) *out += '.';
        out->append(reinterpret_cast<const char *>(p + off), l);
        off += l;
    }
    return 0;
}

// A stream may deliver fewer bytes than asked for, so this loops until n have come; end of file or
// an error gives false.
bool read_full(int fd, uint8_t *buf, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, buf, n);
        if (r <= 0) return false;
        buf += r;
        n -= size_t(r);
    }
    return true;
}

}  // namespace

// Every key of the zone, the silent set and the counters goes through here, so "Shop.Example." and
// "shop.example" meet in the same entry.
std::string DnsServer::lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return tolower(c); });
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

DnsServer::DnsServer(uint16_t port) {
    // The TCP side listens on the same port number as the UDP one, as resolvers expect. A
    // number the system picked for UDP may be taken for TCP by another test's connection: then
    // both are given up and another number is tried.
    for (int attempt = 0;; attempt++) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        udp_ = socket(AF_INET, SOCK_DGRAM, 0);
        if (udp_ < 0 || bind(udp_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            throw std::runtime_error("dns: udp bind");
        socklen_t sl = sizeof sa;
        // With port 0 this reads the chosen number back into sa, and the TCP bind below then asks
        // for that same number.
        getsockname(udp_, reinterpret_cast<sockaddr *>(&sa), &sl);
        port_ = ntohs(sa.sin_port);
        tcp_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (tcp_ >= 0 && bind(tcp_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
            listen(tcp_, 16) == 0)
            break;
        close(udp_);
        if (tcp_ >= 0) close(tcp_);
        // A fixed port gets a single attempt, since trying again could not change the number.
        if (port != 0 || attempt >= 50) throw std::runtime_error("dns: tcp bind");
    }
    udp_thread_ = std::thread([this] { serve_udp(); });
    tcp_thread_ = std::thread([this] { serve_tcp(); });
}

DnsServer::~DnsServer() {
    // The order matters: once the accept thread has been joined, no connection can be added. The
    // shutdown then wakes threads blocked in a read, and mu_ is released before they are joined
    // because answer() may need it to finish. Descriptors are closed last, when no thread uses
    // them.
    stop_ = true;
    udp_thread_.join();
    tcp_thread_.join();
    {
        std::lock_guard<std::mutex> g(mu_);
        for (int fd : conn_fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto &t : conn_threads_) t.join();
    for (int fd : conn_fds_) close(fd);
    close(udp_);
    close(tcp_);
}

void DnsServer::add_a(const std::string &name, const std::string &ipv4, uint32_t ttl) {
    Record r{A, ttl, std::vector<uint8_t>(4)};
    inet_pton(AF_INET, ipv4.c_str(), r.rdata.data());
    std::lock_guard<std::mutex> g(mu_);
    zone_[lower(name)].push_back(r);
}

void DnsServer::add_aaaa(const std::string &name, const std::string &ipv6, uint32_t ttl) {
    Record r{AAAA, ttl, std::vector<uint8_t>(16)};
    inet_pton(AF_INET6, ipv6.c_str(), r.rdata.data());
    std::lock_guard<std::mutex> g(mu_);
    zone_[lower(name)].push_back(r);
}

void DnsServer::add_mx(const std::string &name, uint16_t pref, const std::string &host,
                       uint32_t ttl) {
    Record r{MX, ttl, {}};
    put16(r.rdata, pref);
    put_name(r.rdata, host);
    std::lock_guard<std::mutex> g(mu_);
    zone_[lower(name)].push_back(r);
}

void DnsServer::add_cname(const std::string &name, const std::string &target, uint32_t ttl) {
    Record r{CNAME, ttl, {}};
    put_name(r.rdata, target);
    std::lock_guard<std::mutex> g(mu_);
    zone_[lower(name)].push_back(r);
}

void DnsServer::make_silent(const std::string &name) {
    std::lock_guard<std::mutex> g(mu_);
    silent_.insert(lower(name));
}

int DnsServer::queries(const std::string &name, uint16_t type) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = seen_.find({lower(name), type});
    return it == seen_.end() ? 0 : it->second;
}

// Builds the reply to one query; empty when the question must go unanswered.
std::vector<uint8_t> DnsServer::answer(const uint8_t *q, size_t len) {
    std::vector<uint8_t> out;
    if (len < 12) return out;
    std::string qname;
    size_t end = get_name(q, len, 12, &qname);
    if (!end || end + 4 > len) return out;
    uint16_t qtype = uint16_t(q[end] << 8 | q[end + 1]);
    std::string name = lower(qname);

    std::lock_guard<std::mutex> g(mu_);
    // Counted before the silence check, so queries() also shows questions that got no reply,
    // including a client's repeats.
    seen_[{name, qtype}]++;
    if (silent_.count(name)) return out;

    // Follow CNAMEs (bounded) and collect the records of the asked type.
    std::vector<std::pair<std::string, Record>> answers;
    // Only the name asked for decides between NOERROR and NXDOMAIN. A known name without records
    // of the type gets NOERROR with no answers, as does an alias, which keeps its CNAME even if
    // the target is missing.
    bool known = zone_.count(name) > 0;
    std::string cur = name;
    // An A question for an alias collects the CNAME first and then the target's A records, each
    // under its own owner name. The limit of eight hops ends a loop of aliases.
    for (int hops = 0; hops < 8 && zone_.count(cur); hops++) {
        std::string next;
        for (const auto &r : zone_[cur]) {
            if (r.type == qtype) answers.push_back({cur, r});
            if (r.type == CNAME && qtype != CNAME) {
                answers.push_back({cur, r});
                std::string target;
                get_name(r.rdata.data(), r.rdata.size(), 0, &target);
                next = lower(target);
            }
        }
        if (next.empty()) break;
        cur = next;
    }

    // Copying the query's start keeps its ID, by which the client matches the reply. Anything
    // after the question is dropped, so the counts below are set anew.
    out.assign(q, q + end + 4);              // header and question
    out[2] = uint8_t(0x84 | (q[2] & 0x01));  // response, authoritative, keep RD
    out[3] = known ? 0x00 : 0x03;            // NOERROR or NXDOMAIN
    out[4] = 0, out[5] = 1;
    out[6] = uint8_t(answers.size() >> 8), out[7] = uint8_t(answers.size());
    out[8] = out[9] = out[10] = out[11] = 0;
    for (const auto &[owner, r] : answers) {
        put_name(out, owner);
        put16(out, r.type);
        put16(out, 1);
        put32(out, r.ttl);
        put16(out, uint16_t(r.rdata.size()));
        out.insert(out.end(), r.rdata.begin(), r.rdata.end());
    }
    return out;
}

void DnsServer::serve_udp() {
    uint8_t buf[1500];
    while (!stop_) {
        pollfd p{udp_, POLLIN, 0};
        // The timeout bounds how long a set stop_ can go unnoticed on an idle socket to about 50
        // ms.
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_storage from;
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n <= 0) continue;
        auto reply = answer(buf, size_t(n));
        if (!reply.empty())
            sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
    }
}

void DnsServer::serve_tcp() {
    while (!stop_) {
        pollfd p{tcp_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept(tcp_, nullptr, nullptr);
        if (fd < 0) continue;
        // Held until both lists have grown, so the descriptor is recorded before the new
        // connection's first answer() can take the lock.
        std::lock_guard<std::mutex> g(mu_);
        conn_fds_.push_back(fd);
        conn_threads_.emplace_back([this, fd] { serve_conn(fd); });
    }
}

// One TCP connection: length-prefixed queries until the client closes.
void DnsServer::serve_conn(int fd) {
    while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 50);
        if (r == 0) continue;
        if (r < 0) return;
        uint8_t lenbuf[2];
        if (!read_full(fd, lenbuf, 2)) return;
        size_t len = size_t(lenbuf[0] << 8 | lenbuf[1]);
        std::vector<uint8_t> q(len);
        if (!read_full(fd, q.data(), len)) return;
        auto reply = answer(q.data(), len);
        if (reply.empty()) {
            // A resolver reading a stream waits without limit: stand for a server that
            // gives up on the question by closing the connection after a while.
            for (int i = 0; i < 10 && !stop_; i++) usleep(50000);
            // Only shut down here: the descriptor stays in conn_fds_ and the destructor closes it.
            // A close at this point would free the number for reuse, and the destructor would then
            // close something else.
            shutdown(fd, SHUT_RDWR);
            return;
        }
        // Over TCP a two-byte length precedes the message: a reply of 300 bytes is announced as 1,
        // 44.
        uint8_t hdr[2] = {uint8_t(reply.size() >> 8), uint8_t(reply.size())};
        if (write(fd, hdr, 2) != 2) return;
        if (write(fd, reply.data(), reply.size()) != ssize_t(reply.size())) return;
    }
}

}  // namespace kuvtest
