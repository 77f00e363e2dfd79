// A small authoritative DNS server for resolver tests: answers A, AAAA, MX and CNAME
// questions from a table over UDP and TCP on 127.0.0.1 (system-chosen port), NXDOMAIN for
// names it does not know, and stays silent for names marked so (over UDP the client times
// out; over TCP the connection is closed after half a second, since a stream reader would
// otherwise wait forever).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kuvtest {

class DnsServer {
   public:
    enum Type : uint16_t { A = 1, CNAME = 5, MX = 15, AAAA = 28 };

    // port 0: the system chooses; a fixed port (53) serves a private network namespace.
    explicit DnsServer(uint16_t port = 0);
    ~DnsServer();
    DnsServer(const DnsServer &) = delete;
    DnsServer &operator=(const DnsServer &) = delete;

    uint16_t port() const { return port_; }

    void add_a(const std::string &name, const std::string &ipv4, uint32_t ttl = 300);
    void add_aaaa(const std::string &name, const std::string &ipv6, uint32_t ttl = 300);
    void add_mx(const std::string &name, uint16_t pref, const std::string &host,
                uint32_t ttl = 300);
    void add_cname(const std::string &name, const std::string &target, uint32_t ttl = 300);
    // Questions about this name get no answer at all.
    void make_silent(const std::string &name);
    // Questions seen so far for name and type.
    int queries(const std::string &name, uint16_t type) const;

   private:
    struct Record {
        uint16_t type;
        uint32_t ttl;
        std::vector<uint8_t> rdata;
    };
    std::vector<uint8_t> answer(const uint8_t *q, size_t len);
    void serve_udp();
    void serve_tcp();
    void serve_conn(int fd);
    static std::string lower(std::string s);

    int udp_ = -1, tcp_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::map<std::string, std::vector<Record>> zone_;
    std::set<std::string> silent_;
    std::map<std::pair<std::string, uint16_t>, int> seen_;
    std::thread udp_thread_, tcp_thread_;
    std::vector<std::thread> conn_threads_;
    std::vector<int> conn_fds_;
};

}  // namespace kuvtest
