/*
 * Keeps delivery state for each mail domain (session and rate limits, pause time) together with
 * its mail hosts and their addresses, resolved through DNS. dns_init must run first: it builds the
 * shared list from the configuration, and dns_getlockeddomain then finds or adds an entry and
 * returns it locked. domain_get_first fills the entry's sorted host records when none are left,
 * and domain_get_next drops the address last handed out and moves on to the next. The list has its
 * own lock, taken before an entry's lock, and the entry's lock guards its counters and records.
 * Resolver state belongs to the thread, so a thread closes its own with dns_cleanup_thread.
 */
#include "foundation/domain.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/util.h"

namespace {

// Null until dns_init and again after dns_destroy. The list owns its entries and releases them
// with domaininfo_destroy.
list_t *domains = nullptr;
// These values serve domains without a section of their own and options that a section leaves out.
// For the two mail limits, 0 means no limit; the retry time is in seconds.
int default_sessions = 1;
int default_mailspersession = 0;
int default_mailsperminute = 0;
int default_retrytime = 300;
int default_port = 25;

// The resolver state of each thread, opened at its first address query.
thread_local struct __res_state res_state_;
// The state is usable only while res_open is set and res_generation equals ns_generation;
// otherwise res_ready rebuilds it.
thread_local bool res_open = false;
thread_local unsigned res_generation = 0;

// The resolver's error of this thread's last query that got no answer at all (no name
// server reached, or it failed), as opposed to one saying that the name or data does not exist.
thread_local int res_failure = 0;

// Has to follow the failed res_nquery directly, since the next query overwrites res_h_errno. Other
// error codes leave an earlier recorded failure in place.
void note_query_failure() {
    int h = res_state_.res_h_errno;
    if (h == TRY_AGAIN || h == NO_RECOVERY || h == NETDB_INTERNAL) res_failure = h;
}

// Guards ns_ip and ns_port. The generation is atomic so that res_ready can compare it on each call
// without taking this mutex.
std::mutex ns_mutex;
std::string ns_ip;
int ns_port = 53;
std::atomic<unsigned> ns_generation{1};

const int ANSWER_SIZE = 512;

// Clock for the expiry of host records (valid_until). Pauses, rate limits and lookup times use
// get_timing_secs instead, so values of the two must not be compared with each other.
time_t wall_now() {
    return xgettime2(nullptr, nullptr);
}

// Makes this thread's resolver state usable, opening it on first use and rebuilding it after
// dns_set_nameserver. On false, no res_nquery may be made with the state.
bool res_ready() {
    // Read before the server settings are copied: if they change in between, the state keeps the
    // older number and the next call rebuilds it, so a change cannot be missed.
    unsigned gen = ns_generation.load();
    if (res_open && res_generation == gen) return true;
    if (res_open) res_nclose(&res_state_);
    memset(&res_state_, 0, sizeof res_state_);
    if (res_ninit(&res_state_) != 0) {
        xlog(XLOG_ERROR, "%s: res_ninit failed\n", "dns");
        res_failure = NETDB_INTERNAL;
        return false;
    }
    // Queries go over TCP on a connection that stays open between them.
    res_state_.options |= RES_USEVC | RES_STAYOPEN;
    {
        std::lock_guard<std::mutex> g(ns_mutex);
        // A configured server replaces the whole list that res_ninit loaded, as nscount becomes 1.
        // With an empty ns_ip the system's own servers stay in use.
        if (!ns_ip.empty()) {
            struct sockaddr_in sa {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(uint16_t(ns_port));
            inet_pton(AF_INET, ns_ip.c_str(), &sa.sin_addr);
            res_state_.nsaddr_list[0] = sa;
            res_state_.nscount = 1;
        }
    }
    res_open = true;
    res_generation = gen;
    return true;
}

// An IPv4 or IPv6 literal gives its address; anything else nothing.
bool literal_address(const char *name, struct sockaddr_storage *ss) {
    // Clearing the whole structure leaves port and scope at 0, and the family at 0 when the name
    // is no literal.
    memset(ss, 0, sizeof *ss);
    auto *v4 = reinterpret_cast<sockaddr_in *>(ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(ss);
    if (inet_pton(AF_INET, name, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, name, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        return true;
    }
    return false;
}

// Frees the record alone: its mx_record pointer leads back to the owner and must not be freed from
// here.
void ip_record_free(void *p) {
    zot_free(p);
}

// The back pointer lets kuv_ipaddr_set give the host's name and priority along with the address.
// It stays valid because the address lives in an array owned by that same host record.
void add_address(mx_record_t *mx, const struct sockaddr_storage *ss) {
    auto *ip = static_cast<ip_record_t *>(zot_calloc(1, sizeof(ip_record_t)));
    ip->addr = *ss;
    ip->mx_record = mx;
    pbuf_append(mx->a_records, ip);
}

void mx_record_free(void *p) {
    auto *mx = static_cast<mx_record_t *>(p);
    if (!mx) return;
    zot_free(mx->name);
    zot_free(mx->cname_value);
    pbuf_free(mx->a_records);
    zot_free(mx);
}

// Lowest preference first, as MX requires; among equal ones the random number decides, which
// spreads load over equal hosts. Preferences 10, 20, 10 put both tens first, in random order.
// Comparing instead of subtracting avoids wraparound.
int mx_record_compare(const void *a, const void *b) {
    auto *x = static_cast<const mx_record_t *>(a);
    auto *y = static_cast<const mx_record_t *>(b);
    if (x->prio != y->prio) return x->prio < y->prio ? -1 : 1;
    if (x->rnd != y->rnd) return x->rnd < y->rnd ? -1 : 1;
    return 0;
}

// A splitmix64 step: the atomic addition gives concurrent callers different states, and the shifts
// and multiplications mix that state into the result. It serves only to order hosts of equal
// preference.
uint32_t draw_random() {
    static std::atomic<uint64_t> state{0x9e3779b97f4a7c15ull ^ uint64_t(time(nullptr))};
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return uint32_t(z ^ (z >> 31));
}

// Adds a new record to the domain's sorted array; ttl 0 makes it expire at the next query.
mx_record_t *add_mx_record(domaininfo_t *entry, const char *name, int prio, long ttl) {
    auto *mx = static_cast<mx_record_t *>(zot_calloc(1, sizeof(mx_record_t)));
    mx->prio = prio;
    mx->rnd = draw_random();
    // With a TTL of 300 at time 1000 the record is dropped from time 1300 on. The value -1 lies
    // before any current time, so domain_get_first removes such a record on its next call.
    mx->valid_until = ttl == 0 ? -1 : wall_now() + ttl;
    mx->name = xstrdup(name);
    mx->a_records = pbuf_create(0, 0, ip_record_free);
    int before = pbuf_size(entry->records);
    pbuf_append(entry->records, mx);
    if (pbuf_size(entry->records) == before) {  // equal priority and number: refused
        mx_record_free(mx);
        return nullptr;
    }
    return mx;
}

// Adds a record for each usable MX answer. The caller holds the entry's lock and has had true from
// res_ready. A failure just leaves the records empty, and domain_get_first then falls back to the
// domain's own name.
void dns_lookup_mx(domaininfo_t *entry) {
    unsigned char answer[ANSWER_SIZE];
    int len = res_nquery(&res_state_, entry->domainname, ns_c_in, ns_t_mx, answer, ANSWER_SIZE);
    if (len < 0) {
        note_query_failure();
        xlog(XLOG_DEBUG2, "%s: query with response size %d returned %d\n", __func__, ANSWER_SIZE,
             len);
        return;
    }
    // Keeps the parser inside the buffer should the reported length be larger: 700 becomes 512.
    if (len > ANSWER_SIZE) len = ANSWER_SIZE;
    ns_msg msg;
    int rc = ns_initparse(answer, len, &msg);
    if (rc < 0) {
        xlog(XLOG_DEBUG2, "%s: ns_initparse returned %d\n", __func__, rc);
        return;
    }
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; i++) {
        ns_rr rr;
        rc = ns_parserr(&msg, ns_s_an, i, &rr);
        if (rc < 0) {
            xlog(XLOG_DEBUG2, "%s: ns_parserr(%d) returned %d\n", __func__, i, rc);
            continue;
        }
        // MX data is a two-byte preference followed by a host name of at least one byte, hence the
        // minimum of 3. Other types, such as a CNAME in the same answer, are passed over.
        if (ns_rr_type(rr) != ns_t_mx || ns_rr_rdlen(rr) < 3) continue;
        int pref = ns_get16(ns_rr_rdata(rr));
        char host[1025];
        // The name may be compressed, with pointers to earlier parts of the message, so it is
        // expanded against the whole message and starts after the two preference bytes.
        if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr) + 2, host, sizeof host) <
            0)
            continue;
        // May be null when the record was refused; the pointer is only printed below, never
        // followed.
        mx_record_t *mx = add_mx_record(entry, host, pref, long(ns_rr_ttl(rr)));
        xlog(XLOG_DEBUG2, "%s: adding mx_record for %s at %p to list at %p\n", __func__, host,
             (void *)mx, (void *)entry->records);
    }
}

// One query for the addresses (or canonical name) of qname; true when something was taken.
bool mx_record_lookup_type(mx_record_t *mx, const char *qname, int type) {
    unsigned char answer[ANSWER_SIZE];
    int len = res_nquery(&res_state_, qname, ns_c_in, type, answer, ANSWER_SIZE);
    if (len < 0) {
        note_query_failure();
        xlog(XLOG_DEBUG2, "%s: res_nquery returned %d\n", __func__, len);
        return false;
    }
    if (len > ANSWER_SIZE) len = ANSWER_SIZE;
    ns_msg msg;
    int rc = ns_initparse(answer, len, &msg);
    if (rc < 0) {
        xlog(XLOG_DEBUG2, "%s: ns_initparse returned %d\n", __func__, rc);
        return false;
    }
    bool found = false;
    int count = ns_msg_count(msg, ns_s_an);
    for (int i = 0; i < count; i++) {
        ns_rr rr;
        rc = ns_parserr(&msg, ns_s_an, i, &rr);
        if (rc < 0) {
            printf("ns_parserr(%d) returned %d\n", i, rc);
            continue;
        }
        struct sockaddr_storage ss;
        memset(&ss, 0, sizeof ss);
        char text[INET6_ADDRSTRLEN];
        // The record's own type decides, not the type asked for, because an answer to an A query
        // can carry the CNAME that led to the address. Both are then taken from one reply.
        switch (ns_rr_type(rr)) {
            case ns_t_cname: {
                char name[1025];
                if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), name,
                              sizeof name) < 0)
                    break;
                xlog(XLOG_DEBUG2, "%s: found CNAME `%s'\n", __func__, name);
                // A later CNAME replaces an earlier one, so after an answer with several the last
                // one remains.
                zot_free(mx->cname_value);
                mx->cname_value = xstrdup(name);
                found = true;
                break;
            }
            case ns_t_aaaa: {
                // The length must match exactly before the fixed-size copy; a record of another
                // size is ignored.
                if (ns_rr_rdlen(rr) != 16) break;
                auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
                v6->sin6_family = AF_INET6;
                memcpy(&v6->sin6_addr, ns_rr_rdata(rr), 16);
                inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
                xlog(XLOG_DEBUG2, "%s: found AAAA record %s\n", __func__, text);
                add_address(mx, &ss);
                found = true;
                break;
            }
            case ns_t_a: {
                if (ns_rr_rdlen(rr) != 4) break;
                auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
                v4->sin_family = AF_INET;
                memcpy(&v4->sin_addr, ns_rr_rdata(rr), 4);
                inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
                xlog(XLOG_DEBUG2, "%s: found A record %s\n", __func__, text);
                add_address(mx, &ss);
                found = true;
                break;
            }
            default:
                break;
        }
    }
    return found;
}

bool has_family(const mx_record_t *mx, int family) {
    for (int i = 0; i < pbuf_size(mx->a_records); i++) {
        auto *ip = static_cast<ip_record_t *>(pbuf_getat(mx->a_records, i));
        if (ip && ip->addr.ss_family == family) return true;
    }
    return false;
}

// Addresses of one mail host: AAAA, then A; without an A record, a canonical name that
// differs from the name asked is followed, at most a few steps, so every chain ends.
void mx_record_lookup(mx_record_t *mx) {
    // A copy of its own, since mx_record_lookup_type frees and replaces cname_value while the name
    // is being queried. The addresses found are stored under the original host, whatever alias led
    // to them.
    std::string qname = mx->name;
    for (int hop = 0; hop < 8; hop++) {
        mx_record_lookup_type(mx, qname.c_str(), ns_t_aaaa);
        mx_record_lookup_type(mx, qname.c_str(), ns_t_a);
        if (has_family(mx, AF_INET)) return;
        mx_record_lookup_type(mx, qname.c_str(), ns_t_cname);
        // The alias found in an earlier step stays in cname_value. If a leads to b and b has no
        // alias, cname_value is still b when b is the name asked, and the search ends here.
        if (!mx->cname_value || strcmp(mx->cname_value, qname.c_str()) == 0) return;
        // IPv6 addresses alone are enough to stop: the alias is followed only while there is no
        // address at all.
        if (pbuf_size(mx->a_records) > 0) return;
        qname = mx->cname_value;
    }
}

// Stores the first usable address in result; records without one are dropped.
int domain_store_first_a_record(domaininfo_t *entry, kuv_ipaddr_t *result, bool resolver) {
    // Only the first host is resolved, so lower-ranked ones cost no query until those before them
    // are gone. Each pass either returns or removes a record, which ends the loop.
    while (pbuf_size(entry->records) > 0) {
        auto *mx = static_cast<mx_record_t *>(pbuf_getat(entry->records, 0));
        // Addresses from an earlier call are reused. A host name that is itself an address is
        // tried before DNS, so it works even when the resolver could not be opened.
        if (pbuf_size(mx->a_records) == 0) {
            struct sockaddr_storage ss;
            if (literal_address(mx->name, &ss)) add_address(mx, &ss);
        }
        if (pbuf_size(mx->a_records) == 0 && resolver) mx_record_lookup(mx);
        if (pbuf_size(mx->a_records) > 0) {
            kuv_ipaddr_set(result, static_cast<ip_record_t *>(pbuf_getat(mx->a_records, 0)));
            return 1;
        }
        pbuf_remove(entry->records, mx);
        pbuf_compress(entry->records);
    }
    return 0;
}

// Compares family and address bytes only, so differences in port or padding don't matter. Families
// other than IPv4 and IPv6 never match.
bool same_address(const struct sockaddr_storage *a, const struct sockaddr_storage *b) {
    if (a->ss_family != b->ss_family) return false;
    if (a->ss_family == AF_INET)
        return memcmp(&reinterpret_cast<const sockaddr_in *>(a)->sin_addr,
                      &reinterpret_cast<const sockaddr_in *>(b)->sin_addr, 4) == 0;
    if (a->ss_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                      &reinterpret_cast<const sockaddr_in6 *>(b)->sin6_addr, 16) == 0;
    return false;
}

// Takes one address out of the host it came from, found by name; the caller holds the entry's
// lock. With two addresses the host stays and offers the second; once the last is gone the host
// goes too, and the next one moves up. No match changes nothing.
void remove_result_locked(domaininfo_t *entry, kuv_ipaddr_t *result) {
    const char *name = vbuf_notnull(&result->name);
    for (int i = 0; i < pbuf_size(entry->records); i++) {
        auto *mx = static_cast<mx_record_t *>(pbuf_getat(entry->records, i));
        if (!mx || strcmp(mx->name, name) != 0) continue;
        struct sockaddr_storage addr;
        memset(&addr, 0, sizeof addr);
        // An oversized addrlen copies nothing; the family then stays 0 and matches no stored IPv4
        // or IPv6 address.
        memcpy(&addr, &result->addr, result->addrlen <= sizeof addr ? result->addrlen : 0);
        for (int j = pbuf_size(mx->a_records) - 1; j >= 0; j--) {
            auto *ip = static_cast<ip_record_t *>(pbuf_getat(mx->a_records, j));
            if (ip && same_address(&ip->addr, &addr)) pbuf_remove(mx->a_records, ip);
        }
        pbuf_compress(mx->a_records);
        if (pbuf_size(mx->a_records) == 0) {
            pbuf_remove(entry->records, mx);
            pbuf_compress(entry->records);
        }
        return;
    }
}

void domaininfo_destroy(void *p) {
    auto *entry = static_cast<domaininfo_t *>(p);
    if (!entry) return;
    zot_free(entry->domainname);
    mutex_destroy(entry->lock);
    pbuf_free(entry->records);
    error_filter_free(entry->minute_filter);
    vbuf_freeptr(&entry->port);
    zot_free(entry);
}

domaininfo_t *domaininfo_create(const char *name, const char *port, int sessions,
                                int mailspersession, int mailsperminute, int retrytime) {
    auto *entry = static_cast<domaininfo_t *>(zot_calloc(1, sizeof(domaininfo_t)));
    entry->domainname = xstrdup(name);
    entry->lock = mutex_create();
    entry->records = pbuf_create(0, 0, mx_record_free);
    // Set before the first append, because domain_store_first_a_record relies on the best host
    // being at index 0.
    entry->records->func_sort = mx_record_compare;
    entry->maxsessions = sessions;
    entry->mailspersession = mailspersession;
    entry->mailsperminute = mailsperminute;
    entry->retrytime = retrytime;
    // A window of 60 seconds, created only for a positive limit; without one minute_filter stays
    // null, which dns_mailsent tests for.
    if (mailsperminute > 0) entry->minute_filter = error_filter_create(60, mailsperminute);
    vbuf_init0(&entry->port);
    vbuf_append(&entry->port, port);
    return entry;
}

struct match_key {
    const char *name;
    const char *port;
};

int dns_matchbyname(void *item, void *arg) {
    auto *entry = static_cast<domaininfo_t *>(item);
    auto *key = static_cast<match_key *>(arg);
    if (strcmp(entry->domainname, key->name) != 0) return 0;
    // A null or empty port in the key matches an entry on whichever port it has.
    if (key->port && *key->port && strcmp(vbuf_notnull(&entry->port), key->port) != 0) return 0;
    xlog(XLOG_DEBUG2, "%s: Found cached domain `%s' on port %s\n", __func__, key->name,
         vbuf_notnull(&entry->port));
    return 1;
}

// First pass over the domain sections, taking only "*". It has to finish before dns_create_domains
// runs: if "*" sets 5 sessions, a domain without that option gets 5 wherever "*" stands in the
// configuration.
void dns_set_defaults(const char *name, conf_section_t *section, void *) {
    if (strcmp(name, "*") != 0) return;
    default_sessions = int(dynconf3_section_get_long_value(section, CONF_DOMAIN_SESSIONS, 1));
    default_mailspersession =
        int(dynconf3_section_get_long_value(section, CONF_DOMAIN_MAILSPERSESSION, 0));
    default_mailsperminute =
        int(dynconf3_section_get_long_value(section, CONF_DOMAIN_MAILSPERMINUTE, 0));
    default_retrytime = int(dynconf3_section_get_long_value(section, CONF_DOMAIN_RETRYTIME, 300));
    default_port = int(dynconf3_section_get_long_value(section, CONF_DOMAIN_PORT, 25));
}

void dns_create_domains(const char *name, conf_section_t *section, void *) {
    if (strcmp(name, "*") == 0) return;
    char port[16];
    snprintf(port, sizeof port, "%ld",
             dynconf3_section_get_long_value(section, CONF_DOMAIN_PORT, default_port));
    domaininfo_t *entry = domaininfo_create(
        name, port,
        int(dynconf3_section_get_long_value(section, CONF_DOMAIN_SESSIONS, default_sessions)),
        int(dynconf3_section_get_long_value(section, CONF_DOMAIN_MAILSPERSESSION,
                                            default_mailspersession)),
        int(dynconf3_section_get_long_value(section, CONF_DOMAIN_MAILSPERMINUTE,
                                            default_mailsperminute)),
        int(dynconf3_section_get_long_value(section, CONF_DOMAIN_RETRYTIME, default_retrytime)));
    entry->flags |= DOMAIN_FLAG_CONFIGURED;
    list_insert(domains, entry);
}

}  // namespace

extern "C" {

// Orders by oldest lookup, then fewest sessions, then entries without the configured flag before
// those with it. The name has no part in the order, so finding a domain by name goes through
// dns_matchbyname.
int dns_sortdomains(const void *a, const void *b) {
    auto *x = static_cast<const domaininfo_t *>(a);
    auto *y = static_cast<const domaininfo_t *>(b);
    if (x->lookup != y->lookup) return x->lookup < y->lookup ? -1 : 1;
    if (x->sessions != y->sessions) return x->sessions < y->sessions ? -1 : 1;
    int cx = x->flags & DOMAIN_FLAG_CONFIGURED, cy = y->flags & DOMAIN_FLAG_CONFIGURED;
    if (cx != cy) return cx ? 1 : -1;
    return 0;
}

// A null ip returns to the system's servers, and a port of 0 or less means 53. Raising the
// generation makes each thread rebuild its resolver state at its next res_ready; no connection is
// closed here.
void dns_set_nameserver(const char *ip, int port) {
    std::lock_guard<std::mutex> g(ns_mutex);
    ns_ip = ip ? ip : "";
    ns_port = port > 0 ? port : 53;
    ns_generation++;
}

void dns_init(dynconf3_t *dc) {
    if (domains) return;
    domains = list_create(LISTTYPE_AVL_TARNEL, dns_sortdomains, domaininfo_destroy);
    if (!domains) return;
    list_lock(domains);
    // Set again because an earlier dns_init, followed by dns_destroy, may have left other values,
    // and a configuration without a "*" section would not replace them.
    default_sessions = 1;
    default_mailspersession = 0;
    default_mailsperminute = 0;
    default_retrytime = 300;
    default_port = 25;
    dynconf3_foreach_section(dc, CONF_SECTION_DOMAIN, dns_set_defaults, nullptr);
    xlog(XLOG_DEBUG, "%s: Default domain maxsession=%d, mps=%d, mpp=%d, retrytime=%d port=%d\n",
         __func__, default_sessions, default_mailspersession, default_mailsperminute,
         default_retrytime, default_port);
    dynconf3_foreach_section(dc, CONF_SECTION_DOMAIN, dns_create_domains, nullptr);
    list_unlock(domains);
}

// Entries go with the list, so pointers from dns_getlockeddomain must no longer be in use. The
// null pointer lets dns_init build a new list.
void dns_destroy(void) {
    if (!domains) return;
    xlog(XLOG_DEBUG, "%s: enter, clearing %d domains\n", __func__, list_size(domains));
    list_destroy(domains);
    domains = nullptr;
    xlog(XLOG_DEBUG, "%s: done\n", __func__);
}

// The list lock is held from search to insertion, so two threads asking for the same new domain
// cannot both create it. A null or empty port accepts an existing entry on any port, and a new
// entry then gets the default port.
domaininfo_t *dns_getlockeddomain(const char *domainname, const char *port) {
    if (!domains || !domainname) return nullptr;
    xlog(XLOG_DEBUG, "%s: Looking for entry for domain %s, port %s\n", __func__, domainname,
         port ? port : "");
    list_lock(domains);
    match_key key{domainname, port};
    // Taken out rather than just looked up, because lookup is part of the sort key and must not
    // change while the entry sits in the sorted list.
    auto *entry = static_cast<domaininfo_t *>(list_extractbyfunc(domains, dns_matchbyname, &key));
    if (!entry) {
        char defport[16];
        snprintf(defport, sizeof defport, "%d", default_port);
        entry =
            domaininfo_create(domainname, port && *port ? port : defport, default_sessions,
                              default_mailspersession, default_mailsperminute, default_retrytime);
        xlog(XLOG_DEBUG, "%s: Created entry for domain %s\n", __func__, domainname);
    }
    // Waits here, still holding the list lock, if another thread has the entry. A thread that
    // holds an entry's lock must therefore not ask for the list, or the two could block each
    // other.
    mutex_lock(entry->lock);
    entry->lookup = get_timing_secs(nullptr);
    list_insert(domains, entry);
    list_unlock(domains);
    xlog(XLOG_DEBUG2, "%s: Looking for entry for domain %s done\n", __func__, domainname);
    mutex_hand_over(entry->lock);  // returned locked: the caller lets it go (dns_domainunlock)
    return entry;
}

namespace {
// The lock of an entry that may be NULL (then none: mutex_lock and mutex_unlock take NULL as no
// lock), named so that the analysis follows it whether or not there is one.
mutex_t *lock_of(domaininfo_t *entry) KUV_RETURN_CAPABILITY(entry->lock) {
    return entry ? entry->lock : nullptr;
}
}  // namespace

void dns_domainlock(domaininfo_t *entry) {
    mutex_lock(lock_of(entry));
}

void dns_domainunlock(domaininfo_t *entry) {
    mutex_unlock(lock_of(entry));
}

// Tells whether a mail may be sent now, without counting it; dns_mailsent does that. Pass lockit
// as 0 when the lock is already held, as after dns_getlockeddomain. A null entry gives 0.
int dns_throttleok(domaininfo_t *entry, int lockit) {
    if (!entry) return 0;
    // Held for the whole test when the caller does not hold it already.
    mutex_guard_t g(lockit ? entry->lock : nullptr);
    time_t now = get_timing_secs(nullptr);
    int ok = 1;
    // A pause set at time 1000 with a retry time of 300 refuses up to 1299 and allows from 1300.
    if (entry->holduntil > now) {
        xlog(XLOG_DEBUG2, "%s: Domain %s locked for another %d seconds\n", __func__,
             entry->domainname, int(entry->holduntil - now));
        ok = 0;
    } else if (entry->mailspersession > 0 && entry->mailsthissession >= entry->mailspersession) {
        xlog(XLOG_DEBUG, "%s: Domain %s has already sent %d mail%s this session\n", __func__,
             entry->domainname, entry->mailspersession, entry->mailsthissession == 1 ? "" : "s");
        ok = 0;
    } else if (entry->mailsperminute <= 0) {
        ok = 1;
    } else if (error_filter_above_limit(entry->minute_filter, now)) {
        xlog(XLOG_INFO,
             "%s: Domain %s has already sent at least %d emails the last minute, pausing.\n",
             __func__, entry->domainname, entry->mailsperminute);
        ok = 0;
    } else {
        xlog(XLOG_DEBUG2, "%s: Domain %s can send at least one more message this minute.\n",
             __func__, entry->domainname);
    }
    return ok;
}

void dns_domainrelease(domaininfo_t *entry) {
    if (!entry) return;
    mutex_lock(entry->lock);
    // The mail count is shared by the domain's sessions: going from 2 to 1 keeps it, and only the
    // end of the last one clears it. The test keeps the session count from falling below 0.
    if (entry->sessions > 0 && --entry->sessions == 0) entry->mailsthissession = 0;
    mutex_unlock(entry->lock);
}

// Takes no lock itself, so the caller must hold the entry's lock; dns_releasedomain takes it on
// its own.
void dns_usedomain(domaininfo_t *entry) {
    if (entry) entry->entries++;
}

void dns_releasedomain(domaininfo_t *entry) {
    if (!entry) return;
    mutex_lock(entry->lock);
    // Only logs when the count goes from 1 to 0; the entry stays in the list with its limits and
    // cached hosts.
    if (entry->entries-- == 1)
        xlog(XLOG_DEBUG, "%s: No more entries for domain %s\n", __func__, entry->domainname);
    mutex_unlock(entry->lock);
}

// The time given must come from get_timing_secs, because dns_throttleok checks the same filter
// with that clock.
void dns_mailsent(domaininfo_t *entry, time_t now) {
    if (!entry) return;
    mutex_lock(entry->lock);
    entry->mailsthissession++;
    if (entry->minute_filter) error_filter_mark(entry->minute_filter, now);
    mutex_unlock(entry->lock);
}

void dns_pause(domaininfo_t *entry) {
    if (!entry) return;
    mutex_lock(entry->lock);
    entry->holduntil = get_timing_secs(nullptr) + entry->retrytime;
    mutex_unlock(entry->lock);
}

// Starts a delivery attempt: gives the best host's first address, or returns 0 if there is none.
// Records still valid from earlier calls are used without a new MX query. Addresses have no expiry
// of their own and go when their host record does.
int domain_get_first(domaininfo_t *entry, kuv_ipaddr_t *result) {
    if (!entry || !result) return 0;
    mutex_lock(entry->lock);
    time_t now = wall_now();
    // Going from the end keeps the indexes still to be visited valid while records are removed.
    for (int i = pbuf_size(entry->records) - 1; i >= 0; i--) {
        auto *mx = static_cast<mx_record_t *>(pbuf_getat(entry->records, i));
        if (mx && mx->valid_until <= now) pbuf_remove(entry->records, mx);
    }
    pbuf_compress(entry->records);
    bool resolver = res_ready();
    struct sockaddr_storage ss;
    // A domain that is itself an address needs no MX query. Its record gets a TTL of 0 and is made
    // afresh on the next call.
    if (pbuf_size(entry->records) == 0 && literal_address(entry->domainname, &ss)) {
        mx_record_t *mx = add_mx_record(entry, entry->domainname, 0, 0);
        if (mx) add_address(mx, &ss);
    }
    if (pbuf_size(entry->records) == 0 && resolver) dns_lookup_mx(entry);
    // Without MX records the domain itself counts as its mail host, as SMTP prescribes. This also
    // covers a failed query; the record lasts an hour unless it is dropped for having no address.
    if (pbuf_size(entry->records) == 0) add_mx_record(entry, entry->domainname, 0, 3600);
    int rc = domain_store_first_a_record(entry, result, resolver);
    mutex_unlock(entry->lock);
    return rc;
}

// Expects the result of the previous call unchanged, as its name and address tell what to remove.
// It makes no new MX query, so 0 means the hosts are used up. The records are shared, so an
// address dropped here is gone for other users of the entry too.
int domain_get_next(domaininfo_t *entry, kuv_ipaddr_t *result) {
    if (!entry || !result) return 0;
    mutex_lock(entry->lock);
    remove_result_locked(entry, result);
    int rc = domain_store_first_a_record(entry, result, res_ready());
    mutex_unlock(entry->lock);
    return rc;
}

void domain_remove_result(domaininfo_t *entry, kuv_ipaddr_t *result) {
    if (!entry || !result) return;
    mutex_lock(entry->lock);
    remove_result_locked(entry, result);
    mutex_unlock(entry->lock);
}

// Speaks for the calling thread only. A later successful query does not clear the value;
// dns_cleanup_thread does.
int dns_lookup_failure(void) {
    return res_failure;
}

void dns_cleanup_thread(void) {
    // Cleared before the test below, because a failed res_ninit records an error without the
    // resolver ever being opened.
    res_failure = 0;
    if (!res_open) return;
    res_nclose(&res_state_);
    res_open = false;
}

// Copies name, priority and address, so the result needs no pointer into the records. The name
// must stay as set here, since remove_result_locked finds the host by it.
void kuv_ipaddr_set(kuv_ipaddr_t *result, const ip_record_t *rec) {
    if (!result || !rec) return;
    vbuf_init(&result->name);
    if (rec->mx_record) {
        vbuf_append(&result->name, rec->mx_record->name);
        result->prio = uint16_t(rec->mx_record->prio);
    }
    memset(&result->addr, 0, sizeof result->addr);
    memcpy(&result->addr, &rec->addr, sizeof rec->addr);
    // The length follows the family because socket calls expect the size of the actual address
    // type, not of the larger storage; remove_result_locked also copies by it.
    if (rec->addr.ss_family == AF_INET)
        result->addrlen = sizeof(struct sockaddr_in);
    else if (rec->addr.ss_family == AF_INET6)
        result->addrlen = sizeof(struct sockaddr_in6);
    else
        result->addrlen = 0;
}

}  // extern "C"
