// Address lists for the engine's tests: IP_DENY and IP_ALLOW as plain sets of numeric
// addresses that a test fills; nobody is refused by the database rule. ACCESS rules are
// numeric addresses with prefix widths, matched bit by bit; names are not resolved here.
#include "support/ipaccess_standin.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <set>
#include <string>

#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/vbuf.h"
#include "services/ipaccess.h"

namespace {

// Guards the two lists and permit_localhost, which a test may change while other threads ask.
std::mutex lists_mutex;
std::set<std::string> denied, allowed;
bool permit_localhost = false;

// Given to pbuf_create as the function for a list's elements; the name buffer has to go before the
// rule that holds it.
void free_rule(void *p) {
    auto *r = static_cast<ipaccess_t *>(p);
    vbuf_freeptr(&r->addr.name);
    zot_free(r);
}

// The raw address bytes in network order, and their count (4 or 16); 0 for other families.
int raw_bytes(const kuv_ipaddr_t *a, const unsigned char **bytes) {
    if (a->addr.ss_family == AF_INET) {
        *bytes = reinterpret_cast<const unsigned char *>(
            &reinterpret_cast<const sockaddr_in *>(&a->addr)->sin_addr);
        return 4;
    }
    if (a->addr.ss_family == AF_INET6) {
        *bytes = reinterpret_cast<const unsigned char *>(
            &reinterpret_cast<const sockaddr_in6 *>(&a->addr)->sin6_addr);
        return 16;
    }
    return 0;
}

bool rule_matches(const ipaccess_t *r, const kuv_ipaddr_t *addr) {
    if (r->addr.addr.ss_family != addr->addr.ss_family) return false;
    const unsigned char *a = nullptr, *b = nullptr;
    int n = raw_bytes(addr, &a);
    if (n == 0 || raw_bytes(&r->addr, &b) != n) return false;
    unsigned whole = r->ipwidth / 8, rest = r->ipwidth % 8;
    // A width beyond the address would read past its bytes: for IPv4, 33 gives whole 4 and rest 1,
    // and a[4] does not exist.
    if (whole > static_cast<unsigned>(n) || (whole == static_cast<unsigned>(n) && rest))
        return false;
    if (memcmp(a, b, whole) != 0) return false;
    // At full width this return also keeps a[whole] from being read past the end. Width 0 compares
    // no bytes and so matches each address of the rule's family.
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

std::string numeric(const kuv_ipaddr_t *addr) {
    char buf[INET6_ADDRSTRLEN + 1] = "";
    if (addr) ipaddr_name(addr, buf, sizeof buf, 1);
    return buf;
}

}  // namespace

namespace kuvtest {

void ipaccess_set(const std::vector<std::string> &deny, const std::vector<std::string> &allow) {
    std::lock_guard<std::mutex> lk(lists_mutex);
    // Both lists change under one lock, so no lookup sees a new deny list beside an old allow
    // list.
    denied = {deny.begin(), deny.end()};
    allowed = {allow.begin(), allow.end()};
}

void ipaccess_set_permit_localhost(bool on) {
    std::lock_guard<std::mutex> lk(lists_mutex);
    permit_localhost = on;
}

}  // namespace kuvtest

extern "C" {

int ipaccess_globally_denied(const kuv_ipaddr_t *addr) {
    std::lock_guard<std::mutex> lk(lists_mutex);
    return denied.count(numeric(addr)) ? 1 : 0;
}

int ipaccess_globally_allowed(const kuv_ipaddr_t *addr, int *count) {
    std::lock_guard<std::mutex> lk(lists_mutex);
    // The size is reported whether or not the address is listed, so a caller can tell an empty
    // list from a miss.
    if (count) *count = static_cast<int>(allowed.size());
    return allowed.count(numeric(addr)) ? 1 : 0;
}

int access_ok_for_anybody(connectorchild_t *) {
    return 1;
}

}  // extern "C"

extern "C" {

pbuf_t *ipaccess_list_create(void) {
    return pbuf_create(4, 4, free_rule);
}

int ipaccess_add(pbuf_t **list, const char *host, int width) {
    if (!list || !host || !*host) return -1;
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric text only: a host name fails here without a lookup.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0) return -1;
    // Made only once the address has parsed, so a refused first entry leaves the caller's list
    // null.
    if (!*list) *list = ipaccess_list_create();
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
        int full = ai->ai_family == AF_INET ? 32 : ai->ai_family == AF_INET6 ? 128 : -1;
        if (full < 0) continue;
        auto *rule = static_cast<ipaccess_t *>(zot_calloc(1, sizeof(ipaccess_t)));
        vbuf_init0(&rule->addr.name);
        ipaddr_set(&rule->addr, ai->ai_addr, ai->ai_addrlen);
        // A negative or too large width becomes the full one: for IPv4 both -1 and 40 give 32.
        rule->ipwidth = width < 0 || width > full ? full : width;
        pbuf_append(*list, rule);
    }
    freeaddrinfo(res);
    return 0;
}

void ipaccess_parse_vbufs(pbuf_t *texts, pbuf_t **list) {
    for (int i = 0; texts && i < pbuf_size(texts); ++i) {
        std::string value = vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(texts, i)));
        // Commas become blanks, so one separator search serves both and "a, b" yields no empty
        // entry.
        for (char &ch : value)
            if (ch == ',') ch = ' ';
        size_t at = 0;
        while (at < value.size()) {
            size_t start = value.find_first_not_of(" \t", at);
            if (start == std::string::npos) break;
            size_t end = value.find_first_of(" \t", start);
            std::string entry = value.substr(start, end == std::string::npos ? end : end - start);
            at = end == std::string::npos ? value.size() : end;
            int width = -1;
            size_t slash = entry.find('/');
            if (slash != std::string::npos) {
                width = atoi(entry.c_str() + slash + 1);
                entry.resize(slash);
            }
            // The result is not looked at: a refused entry adds no rule and the remaining ones are
            // still read.
            ipaccess_add(list, entry.c_str(), width);
        }
    }
}

int ipaccess_isok(pbuf_t *list, const kuv_ipaddr_t *addr) {
    if (!addr) return 0;
    {
        // The lock covers just the localhost flag; the rules walked below belong to the caller's
        // list and are not guarded by it.
        std::lock_guard<std::mutex> lk(lists_mutex);
        if (permit_localhost) {
            std::string n = numeric(addr);
            if (n == "127.0.0.1" || n == "::1") return 1;
        }
    }
    for (int i = 0; list && i < pbuf_size(list); ++i)
        if (rule_matches(static_cast<ipaccess_t *>(pbuf_getat(list, i)), addr)) return 1;
    // A null or empty list ends here too, so without a matching rule the address is refused.
    return 0;
}

}  // extern "C"
