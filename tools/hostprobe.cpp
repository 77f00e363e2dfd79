/* hostprobe: where mail for a domain would go, as the SMTP connectors' domain registry sees
 * it: the exchangers and their addresses in the order a delivery would try them. */
#include <arpa/inet.h>
#include <netdb.h>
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
#include "foundation/util.h"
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

// Exit status of a look-up that got no answer, and of an option the tool does not have.
constexpr int EXIT_LOOKUP = 2;

void usage(FILE *to, const char *prog, bool whole) {
    fprintf(to, "usage: %s domain\n", prog);
    if (!whole) return;
    fprintf(to,
            "Prints the mail exchangers of domain and their addresses, in the order a delivery\n"
            "of kuvd's SMTP connectors tries them, asking the system's name servers\n"
            "(/etc/resolv.conf). Exit status: 0 when the name servers answered, also when\n"
            "they know no exchanger or address (\"no hits of any kind\"), and when no domain\n"
            "is given (the usage line alone); 2 when a look-up got no answer, and for an\n"
            "argument beginning with \"-\" other than --help, -help and -h.\n");
}

const char *failure_text(int h) {
    switch (h) {
        case TRY_AGAIN:
            return "no name server answered, or it failed";
        case NO_RECOVERY:
            return "the name server refused the query";
        default:
            return "the resolver could not be used";
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        usage(stdout, argv[0], false);
        return 0;
    }
    if (is_help_option(argv[1])) {
        usage(stdout, argv[0], true);
        return 0;
    }
    // No domain begins with "-": it is an option this tool does not have.
    if (argv[1][0] == '-') {
        fprintf(stderr, "%s: unknown option `%s'\n", argv[0], argv[1]);
        usage(stderr, argv[0], false);
        return EXIT_LOOKUP;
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
    // A name server that was not reached knows nothing of the domain: that is no verdict
    // on it, and must not read as one.
    int failure = dns_lookup_failure();
    int status = 0;
    if (rows.empty() && failure) {
        fprintf(stderr, "%s: the look-up of `%s' failed: %s\n", argv[0], argv[1],
                failure_text(failure));
        status = EXIT_LOOKUP;
    } else if (rows.empty()) {
        printf("no hits of any kind\n");
    } else {
        kuv_hostprobe_print_results(rows);
        if (failure) {
            fprintf(stderr, "%s: some look-ups for `%s' failed (%s): the list may be incomplete\n",
                    argv[0], argv[1], failure_text(failure));
            status = EXIT_LOOKUP;
        }
    }
    fflush(stdout);
    if (entry) dns_domainrelease(entry);
    dns_cleanup_thread();
    dns_destroy();
    return status;
}
