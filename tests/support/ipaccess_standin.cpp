// Address lists for the engine's tests: IP_DENY and IP_ALLOW as plain sets of numeric
// addresses that a test fills; nobody is refused by the database rule.
#include "support/ipaccess_standin.h"

#include <arpa/inet.h>

#include <mutex>
#include <set>
#include <string>

#include "services/ipaccess.h"

namespace {

std::mutex lists_mutex;
std::set<std::string> denied, allowed;

std::string numeric(const kuv_ipaddr_t *addr) {
    char buf[INET6_ADDRSTRLEN + 1] = "";
    if (addr) ipaddr_name(addr, buf, sizeof buf, 1);
    return buf;
}

}  // namespace

namespace kuvtest {

void ipaccess_set(const std::vector<std::string> &deny, const std::vector<std::string> &allow) {
    std::lock_guard<std::mutex> lk(lists_mutex);
    denied = {deny.begin(), deny.end()};
    allowed = {allow.begin(), allow.end()};
}

}  // namespace kuvtest

extern "C" {

int ipaccess_globally_denied(const kuv_ipaddr_t *addr) {
    std::lock_guard<std::mutex> lk(lists_mutex);
    return denied.count(numeric(addr)) ? 1 : 0;
}

int ipaccess_globally_allowed(const kuv_ipaddr_t *addr, int *count) {
    std::lock_guard<std::mutex> lk(lists_mutex);
    if (count) *count = static_cast<int>(allowed.size());
    return allowed.count(numeric(addr)) ? 1 : 0;
}

int access_ok_for_anybody(connectorchild_t *) {
    return 1;
}

}  // extern "C"
