/* The destination-domain registry of domain-addressed delivery (connectors whose ADDRESS is
 * "MX" or "#MX"): one entry per domain and port with its mail exchangers and addresses from
 * the system resolver, session and rate limits from the DOMAIN sections, and the pause
 * after a failure. Entries live until shutdown; address queries use the calling thread's
 * own resolver state. */
#ifndef KUV_FOUNDATION_DOMAIN_H
#define KUV_FOUNDATION_DOMAIN_H

#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

#include "foundation/dynconf3.h"
#include "foundation/lock.h"
#include "foundation/pbuf.h"
#include "foundation/pool.h"
#include "foundation/tcp.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* flags of domaininfo_t: the entry comes from a DOMAIN section. */
#define DOMAIN_FLAG_CONFIGURED 1

struct mx_record_t;

/* One address of a mail host. */
typedef struct ip_record_t {
    struct sockaddr_storage addr; /* family and address set, port 0 */
    struct mx_record_t *mx_record;
} ip_record_t;

/* One mail host of a domain. */
typedef struct mx_record_t {
    int prio;
    uint32_t rnd;       /* orders records of equal priority */
    time_t valid_until; /* wall clock; -1: expires at the next address query */
    char *name;
    char *cname_value; /* last canonical name an address query reported */
    pbuf_t *a_records; /* ip_record_t, IPv6 answers before IPv4 answers */
} mx_record_t;

/* One destination domain and port. */
typedef struct domaininfo_t {
    char *domainname;
    mutex_t *lock;
    pbuf_t *records; /* mx_record_t, sorted by priority, then rnd */
    int flags;
    int mailsthissession;
    int mailspersession;
    int mailsperminute;
    int mailsthisminute;
    int maxsessions;
    int sessions;
    int retrytime;
    int entries;
    time_t lookup; /* monotonic seconds of the last dns_getlockeddomain */
    time_t lastmail;
    time_t holduntil; /* monotonic seconds */
    error_filter_t *minute_filter;
    vbuf_t port;
} domaininfo_t;

void dns_init(dynconf3_t *dc);
void dns_destroy(void);
/* Finds or creates the entry of name and port (NULL or "": any port) and returns it locked. */
domaininfo_t *dns_getlockeddomain(const char *domainname, const char *port);
void dns_domainlock(domaininfo_t *entry) KUV_ACQUIRE(entry->lock);
void dns_domainunlock(domaininfo_t *entry) KUV_RELEASE(entry->lock);
/* 1 when the domain may take one more mail now. */
int dns_throttleok(domaininfo_t *entry, int lockit);
void dns_domainrelease(domaininfo_t *entry);
void dns_usedomain(domaininfo_t *entry);
void dns_releasedomain(domaininfo_t *entry);
void dns_mailsent(domaininfo_t *entry, time_t now);
void dns_pause(domaininfo_t *entry);
/* 1 with the first address to try in result, 0 when the domain has none. */
int domain_get_first(domaininfo_t *entry, kuv_ipaddr_t *result);
/* Drops the address in result and stores the next one: 1, or 0 when none is left. */
int domain_get_next(domaininfo_t *entry, kuv_ipaddr_t *result);
void domain_remove_result(domaininfo_t *entry, kuv_ipaddr_t *result);
void dns_cleanup_thread(void);
/* Why a look-up of this thread got no answer at all: the resolver's h_errno (TRY_AGAIN: no
 * name server answered, or it failed; NO_RECOVERY: it refused; NETDB_INTERNAL: the resolver
 * could not be used) of the last such query since the thread began or dns_cleanup_thread.
 * 0 when every query was answered, an answer that the name or data does not exist included. */
int dns_lookup_failure(void);
void kuv_ipaddr_set(kuv_ipaddr_t *result, const ip_record_t *rec);
/* Order of the registry: lookup time, then sessions, then unconfigured before configured. */
int dns_sortdomains(const void *a, const void *b);

/* Name server that new resolver states ask instead of the system's (NULL: the system's),
 * so that a private resolver can be used; threads pick it up at their next first query. */
void dns_set_nameserver(const char *ip, int port);

#ifdef __cplusplus
}
#endif

#endif
