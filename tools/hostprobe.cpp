/* hostprobe: where mail for a domain would go, as the SMTP connectors' domain registry sees
 * it: the exchangers and their addresses in the order a delivery would try them. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/avl/avl-tarnel.h"
#include "foundation/domain.h"
#include "foundation/list.h"
#include "foundation/vbuf.h"

namespace {

struct hostinfo_t {
    std::string prio;
    std::string hostname;
    int family = 0;
    std::string ipbuf;
};

void kuv_hostprobe_print_results(const std::vector<hostinfo_t> &rows) {
    int pw = 4, hw = 8;
    for (const hostinfo_t &h : rows) {
        pw = std::max(pw, int(h.prio.size()));
        hw = std::max(hw, int(h.hostname.size()));
    }
    printf("%*s  %*s  %-4s  %s\n", pw, "PRIO", -hw, "HOSTNAME", "TYPE", "IP");
    for (const hostinfo_t &h : rows)
        printf("%*s  %*s  %-4s  %s\n", pw, h.prio.c_str(), -hw, h.hostname.c_str(),
               h.family == AF_INET ? "A" : "AAAA", h.ipbuf.c_str());
}

hostinfo_t row_of(const kuv_ipaddr_t *r) {
    hostinfo_t h;
    char ip[INET6_ADDRSTRLEN + 8] = "";
    if (r->addr.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&r->addr)->sin_addr, ip,
                  sizeof ip);
    else if (r->addr.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&r->addr)->sin6_addr, ip,
                  sizeof ip);
    h.ipbuf = ip;
    const char *name = vbuf_tostring(&r->name);
    h.hostname = name ? name : "";
    h.family = r->addr.ss_family;
    h.prio = std::to_string(unsigned(r->prio));
    return h;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        printf("usage: %s domain\n", argv[0]);
        return 0;
    }
    srandom(unsigned(getpid()));
    srand(unsigned(getpid()));
    list_add_registrar(LISTTYPE_AVL_TARNEL, avl_tarnel_register);
    dns_init(nullptr);
    domaininfo_t *entry = dns_getlockeddomain(argv[1], nullptr);
    if (entry) dns_domainunlock(entry);
    kuv_ipaddr_t result{};
    vbuf_init0(&result.name);
    std::vector<hostinfo_t> rows;
    if (entry && domain_get_first(entry, &result) == 1) {
        do {
            rows.push_back(row_of(&result));
        } while (domain_get_next(entry, &result) == 1);
    }
    vbuf_freeptr(&result.name);
    if (rows.empty())
        printf("no hits of any kind\n");
    else
        kuv_hostprobe_print_results(rows);
    fflush(stdout);
    if (entry) dns_domainrelease(entry);
    dns_cleanup_thread();
    dns_destroy();
    return 0;
}
