// Address lists: parsing list values into prefix rules, the prefix match, the global IP_DENY
// and IP_ALLOW lists with PERMIT_LOCALHOST, and the per-connector union of the database users'
// address rows, cached for IP_ACCESS_TIMEOUT seconds so that accepts do not query per peer.
#include "services/ipaccess.h"

#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "connectors/connector-types.h"
#include "foundation/dynconf3.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "services/access.h"
#include "stores/db.h"

namespace {

// One connector name's rows of kuvuseraccess.
struct ipaccess_list_t {
    time_t updated_at = 0;  // monotonic second of the last load; 0 never
    std::string name;
    pbuf_t *ips = nullptr;
};

// The global lists are read without a lock by accepting threads; a refresh replaces them
// while connectors are paused, and the lists it replaces are kept until the cleanup so that
// a reader that still holds one never sees it freed.
std::atomic<pbuf_t *> globally_denied{nullptr};
std::atomic<pbuf_t *> globally_allowed{nullptr};
std::atomic<int> permit_localhost{0};
std::atomic<int> ip_access_timeout{0};
std::atomic<int> resolve_names{1};

// Never destroyed: lists still held at exit stay reachable rather than orphaned by a static
// destructor.
std::mutex retired_lock;
std::vector<pbuf_t *> &retired = *new std::vector<pbuf_t *>;

// Guards all_ips and every list in it, held across the reload's query.
std::mutex all_ips_lock;
std::map<std::string, ipaccess_list_t> &all_ips = *new std::map<std::string, ipaccess_list_t>;

void free_rule(void *p) {
    auto *r = static_cast<ipaccess_t *>(p);
    vbuf_freeptr(&r->addr.name);
    zot_free(r);
}

std::string numeric(const kuv_ipaddr_t *addr) {
    char buf[INET6_ADDRSTRLEN + 8] = "";
    if (addr) ipaddr_name(addr, buf, sizeof buf, 1);
    return buf;
}

// The raw address bytes in network order and their count (4 or 16); 0 for other families.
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

int list_matches(pbuf_t *list, const kuv_ipaddr_t *addr) {
    for (int i = 0; list && i < pbuf_size(list); ++i)
        if (ipaccess_findaccess(static_cast<ipaccess_t *>(pbuf_getat(list, i)), addr)) return 1;
    return 0;
}

pbuf_t *list_of(const char *text) {
    pbuf_t *list = ipaccess_list_create();
    if (text && *text) accessaddr_parse_to_pbuf(text, &list);
    return list;
}

void replace(std::atomic<pbuf_t *> &slot, pbuf_t *list) {
    pbuf_t *old = slot.exchange(list);
    if (!old) return;
    std::lock_guard<std::mutex> g(retired_lock);
    retired.push_back(old);
}

// Every value of a keyword that may be given several times, joined by blanks.
std::string all_values(dynconf3_t *dc, conf_name_t name) {
    pbuf_t *values = pbuf_create(2, 2, [](void *v) { vbuf_destroy(static_cast<vbuf_t *>(v)); });
    dynconf3_append_pbuf(dc, name, CONF_TYPE_STRING, values);
    std::string out;
    for (int i = 0; i < pbuf_size(values); ++i) {
        if (!out.empty()) out += ' ';
        out += vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(values, i)));
    }
    pbuf_free(values);
    return out;
}

// Reads the rows of one connector name into its cached list; a failing query leaves it
// empty until the next reload.
void load_rows(dbprofile_t *profile, ipaccess_list_t *l) {
    pbuf_clear(l->ips);
    DBH *dbh = profile ? dbh_fetch(profile) : nullptr;
    if (!dbh) return;
    vbuf_t *sql = vbuf_create(160, 64);
    vbuf_append(sql, "SELECT INET_NTOA(IFNULL(ipaddress, 0)), ipwidth, ipstr FROM ");
    db_appendtablename(sql, "kuvuseraccess");
    vbuf_append(sql, " WHERE connector=");
    db_appendstring(dbh, sql, l->name.c_str());
    dbresult_t *res = dbh_fetch_sql(dbh, sql, 3);
    dbh_release(dbh);
    vbuf_destroy(sql);
    if (!res) return;
    while (dbrow_t *row = dbresult_fetchrow(res)) {
        vbuf_t *str = dbrow_field(row, 2);
        vbuf_t *quad = dbrow_field(row, 0);
        std::string host = str && vbuf_length(str) > 0 ? vbuf_tostring(str)
                           : quad                      ? vbuf_tostring(quad)
                                                       : "0.0.0.0";
        ipaccess_add(&l->ips, host.c_str(), dbrow_int(row, 1, 0));
    }
    dbresult_free(res);
}

ipaccess_list_t *cached(dbprofile_t *profile, const char *name, time_t now, int timeout) {
    ipaccess_list_t &l = all_ips[name];
    if (!l.ips) {
        l.name = name;
        l.ips = ipaccess_list_create();
    }
    if (l.updated_at == 0 || now >= l.updated_at + timeout) {
        l.updated_at = now > 0 ? now : 1;
        load_rows(profile, &l);
    }
    return &l;
}

}  // namespace

extern "C" {

void ipaccess_set_numeric_only(int on) {
    resolve_names = on ? 0 : 1;
}

pbuf_t *ipaccess_list_create(void) {
    return pbuf_create(4, 4, free_rule);
}

int ipaccess_add(pbuf_t **list, const char *host, int width) {
    if (!list || !host || !*host) return -1;
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // A numeric address is taken as written; only names depend on the families the host has
    // configured (a loopback-only IPv6 still lets "::1" be listed).
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc == EAI_NONAME && resolve_names) {
        hints.ai_flags = AI_ADDRCONFIG;
        rc = getaddrinfo(host, nullptr, &hints, &res);
    }
    if (rc != 0) {
        xlog(XLOG_WARNING, "%s: getaddrinfo host `%s' failed errno=%d error %d: %s\n", __func__,
             host, errno, rc, gai_strerror(rc));
        return -1;
    }
    if (!*list) *list = ipaccess_list_create();
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
        int full = ai->ai_family == AF_INET ? 32 : ai->ai_family == AF_INET6 ? 128 : -1;
        if (full < 0 && width < 0) continue;
        auto *rule = static_cast<ipaccess_t *>(zot_calloc(1, sizeof(ipaccess_t)));
        vbuf_init0(&rule->addr.name);
        ipaddr_set(&rule->addr, ai->ai_addr, ai->ai_addrlen);
        rule->ipwidth = width < 0 ? full : width;
        xlog(XLOG_DEBUG2, "%s: adding address with length %d and width %d\n", __func__,
             (int)ai->ai_addrlen, rule->ipwidth);
        pbuf_append(*list, rule);
    }
    freeaddrinfo(res);
    return 0;
}

void accessaddr_parse_to_pbuf(const char *text, pbuf_t **list) {
    if (!text || !list) return;
    if (!*list) *list = ipaccess_list_create();
    std::string rest = text;
    while (!rest.empty()) {
        // Blank-separated first; commas separate only in a tail that holds no blank.
        std::string entry;
        size_t cut = rest.find_first_of(" \t");
        if (cut == std::string::npos) cut = rest.find(',');
        if (cut == std::string::npos) {
            entry.swap(rest);
        } else {
            entry = rest.substr(0, cut);
            rest.erase(0, cut + 1);
        }
        if (entry.empty()) continue;
        int width = -1;
        size_t slash = entry.find('/');
        if (slash != std::string::npos) {
            const char *digits = entry.c_str() + slash + 1;
            errno = 0;
            long w = strtol(digits, nullptr, 10);
            if (errno == ERANGE || w > INT_MAX || w < INT_MIN)
                xlog(XLOG_DEBUG, "%s: invalid number of bits in %s\n", __func__, entry.c_str());
            width = w > INT_MAX ? INT_MAX : w < INT_MIN ? INT_MIN : static_cast<int>(w);
            entry.resize(slash);
        }
        xlog(XLOG_DEBUG, "%s: addr=%s bits=%d\n", __func__, entry.c_str(), width);
        if (ipaccess_add(list, entry.c_str(), width) != 0)
            xlog(XLOG_ERROR, "%s: Invalid format: %s.\n", __func__, text);
    }
}

void ipaccess_parse_vbufs(pbuf_t *texts, pbuf_t **list) {
    if (!list) return;
    if (!*list) *list = ipaccess_list_create();
    for (int i = 0; texts && i < pbuf_size(texts); ++i)
        accessaddr_parse_to_pbuf(vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(texts, i))), list);
}

int ipaccess_findaccess(const ipaccess_t *rule, const kuv_ipaddr_t *addr) {
    if (!rule || !addr) return 0;
    // Widths are unsigned: a negative one read from a list never matches.
    unsigned width = static_cast<unsigned>(rule->ipwidth);
    const unsigned char *a = nullptr, *b = nullptr;
    int n = raw_bytes(addr, &a);
    if (__atomic_load_n(&xloglevel, __ATOMIC_RELAXED) >= XLOG_DEBUG)
        xlog(XLOG_DEBUG, "%s: Comparing %d bytes from ip %s (family %d) with %s/%u (family %d)\n",
             __func__, n, numeric(addr).c_str(), addr->addr.ss_family, numeric(&rule->addr).c_str(),
             width, rule->addr.addr.ss_family);
    if (rule->addr.addr.ss_family != addr->addr.ss_family) return 0;
    if (n == 0 || raw_bytes(&rule->addr, &b) != n) {
        xlog(XLOG_WARNING, "%s: unknown address family %d\n", __func__, addr->addr.ss_family);
        return 0;
    }
    unsigned whole = width / 8, bits = width % 8;
    if (whole + (bits ? 1 : 0) > static_cast<unsigned>(n)) {
        xlog(XLOG_DEBUG2, "%s: address just %d bytes, required match %u bytes\n", __func__, n,
             whole + (bits ? 1 : 0));
        return 0;
    }
    if (memcmp(a, b, whole) != 0) return 0;
    if (bits == 0) return 1;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - bits));
    return (a[whole] & mask) == (b[whole] & mask);
}

int ipaccess_isok(pbuf_t *list, const kuv_ipaddr_t *addr) {
    if (!addr) return 0;
    if (permit_localhost.load()) {
        std::string n = numeric(addr);
        xlog(XLOG_DEBUG2, "%s: check ip address `%s'\n", __func__, n.c_str());
        if (n == "127.0.0.1" || n == "::1") return 1;
    }
    return list_matches(list, addr);
}

int ipaccess_globally_denied(const kuv_ipaddr_t *addr) {
    return list_matches(globally_denied.load(), addr);
}

int ipaccess_globally_allowed(const kuv_ipaddr_t *addr, int *count) {
    pbuf_t *list = globally_allowed.load();
    if (count) *count = list ? pbuf_size(list) : 0;
    return list_matches(list, addr);
}

void ipaccess_configure(const char *deny, const char *allow, int permit, int timeout) {
    permit_localhost = permit > 0 ? 1 : 0;
    replace(globally_denied, list_of(deny));
    replace(globally_allowed, list_of(allow));
    ip_access_timeout = timeout;
}

void ipaccess_refresh(dynconf3_t *dc) {
    int permit = static_cast<int>(dynconf3_get_long_value(dc, CONF_PERMIT_LOCALHOST, 0));
    std::string deny = all_values(dc, CONF_IP_DENY);
    std::string allow = all_values(dc, CONF_IP_ALLOW);
    int timeout = static_cast<int>(dynconf3_get_long_value(dc, CONF_IP_ACCESS_TIMEOUT, 0));
    ipaccess_configure(deny.c_str(), allow.c_str(), permit, timeout);
}

void ipaccess_cleanup(void) {
    replace(globally_denied, nullptr);
    replace(globally_allowed, nullptr);
    {
        std::lock_guard<std::mutex> g(retired_lock);
        for (pbuf_t *l : retired) pbuf_free(l);
        retired.clear();
    }
    {
        std::lock_guard<std::mutex> g(all_ips_lock);
        for (auto &kv : all_ips) pbuf_free(kv.second.ips);
        all_ips.clear();
    }
    permit_localhost = 0;
    ip_access_timeout = 0;
}

int ipaccess_ok_for_anybody(dbprofile_t *profile, const kuv_ipaddr_t *addr, const char *name) {
    int timeout = ip_access_timeout.load();
    if (timeout <= 0) return 1;
    if (!addr) return 0;
    {
        std::lock_guard<std::mutex> g(all_ips_lock);
        time_t now = get_timing_secs(nullptr);
        if (list_matches(cached(profile, name ? name : "", now, timeout)->ips, addr)) return 1;
        if (list_matches(cached(profile, "*", now, timeout)->ips, addr)) return 1;
    }
    std::string ip = numeric(addr);
    std::string text = std::string("cannot find any user who is allowed to connect to connector ") +
                       (name ? name : "") + " from " + ip;
    char host[NI_MAXHOST] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&addr->addr), addr->addrlen, host,
                    sizeof host, nullptr, 0, NI_NAMEREQD) == 0 &&
        ip != host && strcmp(host, ".") != 0)
        text += std::string(" (") + host + ")";
    xlog(XLOG_INFO, "%s: %s\n", __func__, text.c_str());
    return 0;
}

int access_ok_for_anybody(connectorchild_t *cc) {
    if (!cc || !cc->connector) return 1;
    accessuserholder_t *auh = access_connector_store(cc->connector);
    if (!auh || !auh->dbname) return 1;
    // A peer that AUTHIP logs in is not asked about by the database rows.
    if (access_get_by_authip(cc)) return 1;
    return ipaccess_ok_for_anybody(auh->dbprofile, &cc->remoteaddr, cc->connector->name);
}

}  // extern "C"
