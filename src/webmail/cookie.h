/* Cookies of HTTP peers: a jar per client connection (filled from Set-Cookie and
 * Set-Cookie2 fields, sent back as Cookie fields) and per server request (filled from its
 * Cookie field, echoed as Set-Cookie fields of the reply). A jar is bounded in cookies and
 * bytes (http_limits_t). */
#ifndef KUV_WEBMAIL_COOKIE_H
#define KUV_WEBMAIL_COOKIE_H

#include <time.h>

#include "foundation/pbuf.h"
#include "foundation/vbuf.h"
#include "webmail/http.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of cookie_t.flags. */
#define COOKIE_FLAG_DISCARD 1
#define COOKIE_FLAG_SECURE 2
#define COOKIE_FLAG_DOMAIN 4 /* the domain was given explicitly */
#define COOKIE_FLAG_MAXAGE 8

typedef struct cookie_s {
    int version;
    int flags;
    time_t vp; /* expiry on the monotonic clock in seconds; 0: never */
    char *name;
    char *value;
    char *domain;
    char *path;
} cookie_t;

struct cookiejar_s {
    pbuf_t *cookies; /* cookie_t, owned; one per (domain, path, name) */
};

typedef enum cookie_field_e {
    COOKIE_INVALID = 0,
    COOKIE_NAME = 1,
    COOKIE_VALUE = 2,
    COOKIE_DOMAIN = 3,
    COOKIE_PATH = 4,
    COOKIE_TTL = 5,
    COOKIE_VERSION = 6
} cookie_field_t;

/* What formatting a jar collects: out 1 for a client's Cookie fields, 0 for a server's
 * Set-Cookie fields; one text for version-0 cookies and one for the others. */
typedef struct cookiearg_s {
    int out;
    vbuf_t v0, v1;
    const char *host;
    const char *url;
} cookiearg_t;

cookiejar_t *cookiejar_create(void);
void cookiejar_free(cookiejar_t *jar);
int cookiejar_count(const cookiejar_t *jar);
cookie_t *cookiejar_getat(const cookiejar_t *jar, int ix);

void cookieparse(cookiejar_t *jar, const char *buf, const char *urlhost, const char *path);
void cookiejar_add(cookiejar_t *jar, cookie_t *cookie, const char *urlhost, const char *path);
cookie_t *cookiejar_find(cookiejar_t *jar, const char *host, const char *path, const char *name);
void cookiejar_expire(cookiejar_t *jar);
void cookiejar_remove(cookiejar_t *jar, cookie_t *cookie);
void cookie_appendformatted(cookiejar_t *jar, http_request_t *req, vbuf_t *buf);
void cookie_appendformattedreply(cookiejar_t *jar, http_request_t *req, vbuf_t *buf);

int cookie_domain_match(const char *cookiehost, const char *urlhost);
int cookie_domainok(const char *value, const char *urlhost);
int cookie_setvalue(cookie_t *cookie, cookie_field_t field, const char *value, const char *urlhost);
int cookiecmp(const cookie_t *a, const cookie_t *b);
int cookie_isexpired(const cookie_t *cookie, time_t now);
cookie_t *cookie_create(void);
void cookie_free(void *cookie);
/* A heap copy of len bytes of ptr. */
char *copypart(const char *ptr, int len);

#ifdef __cplusplus
}
#endif

#endif
