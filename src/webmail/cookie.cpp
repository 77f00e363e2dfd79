// Cookie texts read character by character (names, values, attributes, "$"-prefixed
// attributes of request cookies), kept per (domain, path, name) in a bounded jar, and written
// back as Cookie or Set-Cookie fields.
#include "webmail/cookie.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/util.h"
#include "foundation/vbufenc.h"

namespace {

// Takes an int and compares by hand, so a char with its high bit set, which may be negative, is
// simply no blank; isspace would be undefined for it.
bool is_ws(int c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A null string counts as length 0, so cookies that lack a domain or path can be measured and
// compared without checks.
int slen(const char *s) {
    return s ? static_cast<int>(strlen(s)) : 0;
}

// Counts the characters of the four strings only, without terminating NULs or the struct itself;
// the jar's byte limit is measured in this unit.
int cookie_bytes(const cookie_t *c) {
    return slen(c->name) + slen(c->value) + slen(c->domain) + slen(c->path);
}

// Summed afresh on each call instead of kept as a running total, so changing a value in place
// needs no bookkeeping.
int jar_bytes(const cookiejar_t *jar) {
    int n = 0;
    for (int i = 0; i < pbuf_size(jar->cookies); i++)
        n += cookie_bytes(static_cast<cookie_t *>(pbuf_getat(jar->cookies, i)));
    return n;
}

// The old string is freed before the new one is copied, so value must not point into *slot.
void replace(char **slot, const char *value) {
    zot_free(*slot);
    *slot = value ? xstrdup(value) : nullptr;
}

// Seconds on the monotonic clock, the time base of a cookie's vp. Setting the system's wall clock
// does not move expiry times, but these values must not be compared with time().
time_t mono_now() {
    struct timespec ts;
    util_clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// "$Version" or a leading part of it (case counts), as the first word of a cookie text.
bool is_version_word(const char *w, int len) {
    static const char kWord[] = "$Version";
    // 8 is the length of the word, so the comparison stays inside kWord; a longer word is refused
    // before it is read.
    return len > 0 && len <= 8 && memcmp(w, kWord, static_cast<size_t>(len)) == 0;
}

// w is a slice without its own NUL. The lengths must agree first, so "Pat" does not pass for
// "Path"; case is ignored.
bool word_is(const char *w, int len, const char *name) {
    return static_cast<int>(strlen(name)) == len &&
           strncasecmp(w, name, static_cast<size_t>(len)) == 0;
}

// Appends one cookie to a->v0 or a->v1 when its domain and path fit the host and URL in a. With
// a->out set it writes the request form, a="b";$Domain=".example.com", otherwise the reply form,
// a=b;Domain=".example.com";Version=1. Cookies that do not fit are passed over silently.
void cookie_format(cookie_t *c, cookiearg_t *a) {
    if (!cookie_domain_match(c->domain, a->host)) return;
    const char *p = c->path ? c->path : "";
    int plen = slen(p);
    // A path stored with its quotes is compared without them: "/a" in quotes has length 4, so two
    // characters are compared after stepping over the first quote. A lone quote gives length 0,
    // which, like an empty path, matches any URL.
    if (plen > 0 && p[0] == '"') {
        p++;
        plen = plen >= 2 ? plen - 2 : 0;
    }
    const char *url = a->url ? a->url : "";
    if (strncmp(url, p, static_cast<size_t>(plen)) != 0) return;
    vbuf_t *t = c->version == 0 ? &a->v0 : &a->v1;
    if (vbuf_length(t) > 0) vbuf_appendbyte(t, ';');
    vbuf_append(t, c->name);
    vbuf_appendbyte(t, '=');
    if (a->out) vbuf_appendbyte(t, '"');
    vbuf_append(t, c->value ? c->value : "");
    if (a->out) vbuf_appendbyte(t, '"');
    // The flag marks a domain the cookie stated itself; one filled in from the URL's host by
    // cookiejar_add is not written out.
    if (c->flags & COOKIE_FLAG_DOMAIN) {
        vbuf_append(t, a->out ? ";$Domain=\"" : ";Domain=\"");
        vbuf_append(t, c->domain);
        vbuf_appendbyte(t, '"');
    }
    if (!a->out) {
        vbuf_append(t, ";Version=1");
        if (c->flags & COOKIE_FLAG_MAXAGE) {
            vbuf_append(t, ";Max-Age=");
            // vp is an absolute time, while Max-Age is a number of seconds from now: with vp 1000
            // and the clock at 940, 60 is written. A time already past gives 0, not a negative
            // number.
            time_t left = c->vp - mono_now();
            vbuf_appendint(t, left > 0 ? static_cast<long>(left) : 0);
        }
    }
}

// Initialises both buffers itself, so the caller sets only out, host and url beforehand and must
// free v0 and v1 afterwards.
void format_jar(cookiejar_t *jar, cookiearg_t *a) {
    vbuf_init0(&a->v0);
    vbuf_init0(&a->v1);
    for (int i = 0; i < pbuf_size(jar->cookies); i++)
        cookie_format(static_cast<cookie_t *>(pbuf_getat(jar->cookies, i)), a);
}

}  // namespace

extern "C" {

// Returns a NUL-terminated copy that the caller frees with zot_free. len must not be negative; 0
// gives an empty string, and ptr is not read then.
char *copypart(const char *ptr, int len) {
    auto *s = static_cast<char *>(zot_malloc(static_cast<size_t>(len) + 1));
    if (len > 0) memcpy(s, ptr, static_cast<size_t>(len));
    s[len] = 0;
    return s;
}

// Zeroed memory is a meaningful start: no strings, no flags, version 0, and a vp of 0, which
// cookie_isexpired reads as having no expiry.
cookie_t *cookie_create(void) {
    return static_cast<cookie_t *>(zot_calloc(1, sizeof(cookie_t)));
}

// Takes void * so that it can serve as the element destructor of the jar's list; NULL is accepted.
void cookie_free(void *p) {
    auto *c = static_cast<cookie_t *>(p);
    if (!c) return;
    zot_free(c->name);
    zot_free(c->value);
    zot_free(c->domain);
    zot_free(c->path);
    zot_free(c);
}

cookiejar_t *cookiejar_create(void) {
    auto *jar = static_cast<cookiejar_t *>(zot_calloc(1, sizeof(cookiejar_t)));
    jar->cookies = pbuf_create(4, 4, cookie_free);
    return jar;
}

void cookiejar_free(cookiejar_t *jar) {
    if (!jar) return;
    pbuf_free(jar->cookies);
    zot_free(jar);
}

int cookiejar_count(const cookiejar_t *jar) {
    return jar ? pbuf_size(jar->cookies) : 0;
}

cookie_t *cookiejar_getat(const cookiejar_t *jar, int ix) {
    return jar ? static_cast<cookie_t *>(pbuf_getat(jar->cookies, ix)) : nullptr;
}

int cookie_domain_match(const char *cookiehost, const char *urlhost) {
    if (!cookiehost || !urlhost) return 0;
    if (strcmp(cookiehost, urlhost) == 0) return 1;
    size_t dl = strlen(cookiehost), hl = strlen(urlhost);
    if (hl <= dl || strcmp(urlhost + (hl - dl), cookiehost) != 0) return 0;
    return memchr(urlhost, '.', hl - dl) ? 0 : 1;
}

// A stated domain must begin with a dot and hold another one further on, so ".com" is refused
// while ".example.com" goes on to be matched against the host that sent it.
int cookie_domainok(const char *value, const char *urlhost) {
    if (!value || value[0] != '.' || !strchr(value + 1, '.')) return 0;
    return cookie_domain_match(value, urlhost);
}

// Stores its own copy of value, or a number derived from it, and returns 1; 0 means refused, with
// the cookie unchanged. urlhost matters only for COOKIE_DOMAIN, where a null host leads to
// refusal.
int cookie_setvalue(cookie_t *c, cookie_field_t field, const char *value, const char *urlhost) {
    if (!c || !value) return 0;
    // A quoted value may hold line breaks; echoed into a header field they would split it.
    if (strpbrk(value, "\r\n")) return 0;
    switch (field) {
        case COOKIE_NAME:
            replace(&c->name, value);
            return 1;
        case COOKIE_VALUE:
            replace(&c->value, value);
            return 1;
        case COOKIE_DOMAIN:
            if (!cookie_domainok(value, urlhost)) {
                xlog(XLOG_INFO, "%s: Invalid domain `%s' for cookie `%s' from host `%s'\n",
                     __func__, value, c->name ? c->name : "", urlhost ? urlhost : "");
                return 0;
            }
            replace(&c->domain, value);
            return 1;
        case COOKIE_PATH:
            replace(&c->path, value);
            return 1;
        case COOKIE_TTL: {
            long secs = strtol(value, nullptr, 10);
            // Clamped to the int range before it is added to the clock, so a huge Max-Age cannot
            // overflow a 64-bit time_t. Text without a number gives 0, which makes the cookie
            // expire at once.
            if (secs > INT_MAX) secs = INT_MAX;
            if (secs < INT_MIN) secs = INT_MIN;
            c->vp = mono_now() + secs;
            c->flags |= COOKIE_FLAG_MAXAGE;
            return 1;
        }
        case COOKIE_VERSION:
            c->version = atoi(value);
            return 1;
        default:
            return 0;
    }
}

// Orders by domain, then path, then name, with null equal to an empty string. These three are the
// cookie's identity in the jar; value, version and flags play no part.
int cookiecmp(const cookie_t *a, const cookie_t *b) {
    int r = strcmp(a->domain ? a->domain : "", b->domain ? b->domain : "");
    if (r == 0) r = strcmp(a->path ? a->path : "", b->path ? b->path : "");
    if (r == 0) r = strcmp(a->name ? a->name : "", b->name ? b->name : "");
    return r;
}

// now must come from the monotonic clock, as vp does. A cookie that was given no Max-Age has vp 0
// and does not expire; one whose vp equals now already has.
int cookie_isexpired(const cookie_t *c, time_t now) {
    return c && c->vp > 0 && c->vp <= now;
}

cookie_t *cookiejar_find(cookiejar_t *jar, const char *host, const char *path, const char *name) {
    if (!jar) return nullptr;
    // The key only borrows the caller's strings for cookiecmp, which does not write to them; it
    // must never reach cookie_free. The cookie returned still belongs to the jar.
    cookie_t key{};
    key.domain = const_cast<char *>(host);
    key.path = const_cast<char *>(path);
    key.name = const_cast<char *>(name);
    for (int i = 0; i < pbuf_size(jar->cookies); i++) {
        auto *c = static_cast<cookie_t *>(pbuf_getat(jar->cookies, i));
        if (c && cookiecmp(c, &key) == 0) return c;
    }
    return nullptr;
}

// Takes over c in every case: it is appended to the jar or freed, so the caller must not touch it
// afterwards. A cookie without a name or value is dropped.
void cookiejar_add(cookiejar_t *jar, cookie_t *c, const char *urlhost, const char *path) {
    if (!c) return;
    if (!jar || !c->name || !c->value) {
        cookie_free(c);
        return;
    }
    // The flag has to be settled before the default is filled in, since afterwards a stated domain
    // and a default one look alike.
    if (c->domain)
        c->flags |= COOKIE_FLAG_DOMAIN;
    else
        c->domain = xstrdup(urlhost ? urlhost : "");
    // The default path is the URL's path up to and including its last slash: "/mail/inbox" gives
    // "/mail/". Without a slash it is empty and matches any URL.
    if (!c->path) {
        const char *p = path ? path : "";
        const char *slash = strrchr(p, '/');
        c->path = slash ? copypart(p, static_cast<int>(slash - p) + 1) : xstrdup("");
    }
    http_limits_t lim;
    http_limits_get(&lim);
    // Looked up only now because the defaults above are part of the key.
    cookie_t *old = cookiejar_find(jar, c->domain, c->path, c->name);
    if (old) {
        // Domain, path and name are equal here, so only the value changes the total: replacing 5
        // characters by 9 in a jar of 100 bytes makes 104. A shorter value gives a negative
        // number.
        int grown = slen(c->value) - slen(old->value);
        if (jar_bytes(jar) + grown > lim.jar_maxbytes) {
            xlog(XLOG_INFO, "%s: cookie jar full (%d bytes), cookie `%s' not updated\n", __func__,
                 lim.jar_maxbytes, c->name);
        } else {
            replace(&old->value, c->value);
            // Without a new Max-Age the old expiry time stays in force.
            if (c->flags & COOKIE_FLAG_MAXAGE) {
                old->vp = c->vp;
                old->flags |= COOKIE_FLAG_MAXAGE;
            }
        }
        cookie_free(c);
        return;
    }
    // A full jar refuses the newcomer; no stored cookie is evicted to make room.
    if (pbuf_size(jar->cookies) >= lim.jar_maxcookies ||
        jar_bytes(jar) + cookie_bytes(c) > lim.jar_maxbytes) {
        xlog(XLOG_INFO, "%s: cookie jar full (%d cookies, %d bytes), cookie `%s' dropped\n",
             __func__, lim.jar_maxcookies, lim.jar_maxbytes, c->name);
        cookie_free(c);
        return;
    }
    pbuf_append(jar->cookies, c);
}

void cookiejar_remove(cookiejar_t *jar, cookie_t *c) {
    if (!jar || !c) return;
    pbuf_remove2(jar->cookies, c, cookie_free);
}

void cookiejar_expire(cookiejar_t *jar) {
    if (!jar) return;
    time_t now = mono_now();
    // Runs backwards so that removing an entry does not shift those still to be visited.
    for (int i = pbuf_size(jar->cookies) - 1; i >= 0; i--) {
        auto *c = static_cast<cookie_t *>(pbuf_getat(jar->cookies, i));
        if (cookie_isexpired(c, now)) cookiejar_remove(jar, c);
    }
}

// Reads the text with a state machine: 0 between cookies, 1 first word, 2 after a word, awaiting
// "=", 3 awaiting a value, 4 plain value, 5 quoted value, 6 awaiting an attribute, 7 after a
// quoted value or a blank, 8 attribute word. For "a=b; Path=/x, c=d", the first ";" stores value
// "b", the comma stores path "/x", and the next character hands the cookie to the jar. State 1
// creates pending, so states 2 to 8 can rely on it.
void cookieparse(cookiejar_t *jar, const char *buf, const char *urlhost, const char *path) {
    if (!jar || !buf) return;
    int state = 0, start = 0;
    cookie_field_t field = COOKIE_INVALID;
    cookie_t *pending = nullptr;
    const char *bad = nullptr;
    int len = static_cast<int>(strlen(buf));
    // cookie_setvalue needs a NUL-terminated string and keeps its own copy, so the slice is copied
    // and freed again here.
    auto apply = [&](int from, int to) {
        char *v = copypart(buf + from, to - from);
        int ok = cookie_setvalue(pending, field, v, urlhost);
        zot_free(v);
        return ok;
    };
    int i = 0;
    for (; i < len && !bad; i++) {
        char c = buf[i];
        switch (state) {
            case 0:
                // The cookie before the comma is handed over on the character after it.
                // cookiejar_add takes ownership, so pending must be cleared before the next cookie
                // starts.
                if (pending) {
                    if (pending->value)
                        cookiejar_add(jar, pending, urlhost, path);
                    else
                        cookie_free(pending);
                    pending = nullptr;
                }
                if (c != ',' && !is_ws(c)) {
                    start = i;
                    state = 1;
                }
                break;
            case 1:
                if (c == '=' || is_ws(c)) {
                    pending = cookie_create();
                    // A leading version word creates a cookie without a name. In "$Version=1; a=b"
                    // the version is stored first, then state 8 meets "a", which is no known
                    // attribute, and makes it the name of this same cookie.
                    if (is_version_word(buf + start, i - start)) {
                        field = COOKIE_VERSION;
                    } else {
                        pending->name = copypart(buf + start, i - start);
                        field = COOKIE_VALUE;
                    }
                    state = c == '=' ? 3 : 2;
                }
                break;
            case 2:
                if (c == ',')
                    state = 0;
                else if (c == ';')
                    state = 6;
                else if (c == '=')
                    state = 3;
                else if (!is_ws(c))
                    bad = "Bad cookie line";
                break;
            case 3:
                if (c == ';' || c == ',') {
                    bad = "Bad cookie line";
                } else if (c == '"') {
                    // Starts past the opening quote, so the quotes are not stored. Up to the
                    // closing quote, commas, semicolons and blanks belong to the value.
                    start = i + 1;
                    state = 5;
                } else if (!is_ws(c)) {
                    start = i;
                    state = 4;
                }
                break;
            case 4:
                if (c == ';' || c == ',' || is_ws(c)) {
                    if (!apply(start, i))
                        bad = "Bad cookie string";
                    else
                        state = c == ',' ? 0 : c == ';' ? 6 : 7;
                }
                break;
            case 5:
                if (c == '"') {
                    if (!apply(start, i))
                        bad = "Bad cookie string";
                    else
                        state = 7;
                }
                break;
            case 6:
                if (c == ',') {
                    state = 0;
                } else if (!is_ws(c)) {
                    // Skipping the "$" lets "$Path" of a request cookie and "Path" of a reply
                    // share the comparisons in state 8.
                    start = c == '$' ? i + 1 : i;
                    state = 8;
                }
                break;
            case 7:
                if (c == ';')
                    state = 6;
                else if (c == ',')
                    state = 0;
                else if (!is_ws(c))
                    bad = "Bad cookie line";
                break;
            case 8:
                if (c == ';') {
                    state = 6;
                } else if (c == ',') {
                    state = 0;
                } else if (c == '=' || is_ws(c)) {
                    const char *w = buf + start;
                    int wl = i - start;
                    // Set before the word is known; Secure and Discard carry no value and override
                    // it with state 6.
                    state = c == '=' ? 3 : 2;
                    if (word_is(w, wl, "Domain")) {
                        field = COOKIE_DOMAIN;
                    } else if (word_is(w, wl, "Path")) {
                        field = COOKIE_PATH;
                    } else if (word_is(w, wl, "Max-Age")) {
                        field = COOKIE_TTL;
                    } else if (word_is(w, wl, "Version")) {
                        field = COOKIE_VERSION;
                    } else if (word_is(w, wl, "Secure")) {
                        pending->flags |= COOKIE_FLAG_SECURE;
                        state = 6;
                    } else if (word_is(w, wl, "Discard")) {
                        pending->flags |= COOKIE_FLAG_DISCARD;
                        state = 6;
                    } else {
                        zot_free(pending->name);
                        pending->name = copypart(w, wl);
                        field = COOKIE_VALUE;
                    }
                }
                break;
        }
    }
    if (!bad) {
        // A plain value has no closing character, so the end of the text ends it: "a=b" leaves the
        // loop in state 4 with start at 2, and the slice from 2 to 3 is "b".
        if (state == 4) {
            if (!apply(start, len)) bad = "Bad cookie string";
        } else if (state != 6 && state != 7) {
            cookie_free(pending);
            pending = nullptr;
        }
    }
    // Only the cookie being read is dropped; those already handed to the jar from the same text
    // stay.
    if (bad) {
        xlog(XLOG_DEBUG, "%s: %s: %s\n", __func__, bad, buf);
        cookie_free(pending);
        return;
    }
    // pending may be null here, which cookiejar_add ignores.
    cookiejar_add(jar, pending, urlhost, path);
}

// Appends up to two Cookie fields for a request, one per version group; a group without matching
// cookies writes nothing. Version 1 cookies come first, behind a single $Version that covers them
// all.
void cookie_appendformatted(cookiejar_t *jar, http_request_t *req, vbuf_t *buf) {
    if (!jar || !req || !buf) return;
    cookiearg_t a{};
    a.out = 1;
    a.host = vbuf_tostring(&req->host);
    a.url = vbuf_tostring(&req->url);
    format_jar(jar, &a);
    if (vbuf_length(&a.v1) > 0) {
        vbuf_append(buf, "Cookie: $Version=\"1\";");
        vbuf_appendbuf(buf, &a.v1);
        vbuf_append(buf, "\r\n");
    }
    if (vbuf_length(&a.v0) > 0) {
        vbuf_append(buf, "Cookie: ");
        vbuf_appendbuf(buf, &a.v0);
        vbuf_append(buf, "\r\n");
    }
    vbuf_freeptr(&a.v0);
    vbuf_freeptr(&a.v1);
}

void cookie_appendformattedreply(cookiejar_t *jar, http_request_t *req, vbuf_t *buf) {
    if (!jar || !req || !buf || vbuf_length(&req->host) == 0) return;
    const char *h = vbuf_tostring(&req->host);
    const char *colon = strchr(h, ':');
    // Cookie domains are compared without a port, so "mail.example.com:8080" is cut to
    // "mail.example.com". The copy must live until format_jar is done, as a.host only points to
    // it.
    char *host = copypart(h, colon ? static_cast<int>(colon - h) : static_cast<int>(strlen(h)));
    cookiearg_t a{};
    a.out = 0;
    a.host = host;
    a.url = vbuf_tostring(&req->url);
    format_jar(jar, &a);
    if (vbuf_length(&a.v1) > 0) {
        vbuf_append(buf, "Set-Cookie: ");
        vbuf_appendbuf(buf, &a.v1);
        vbuf_append(buf, "\r\n");
    }
    if (vbuf_length(&a.v0) > 0) {
        vbuf_append(buf, "Set-Cookie: ");
        vbuf_appendbuf(buf, &a.v0);
        vbuf_append(buf, "\r\n");
    }
    vbuf_freeptr(&a.v0);
    vbuf_freeptr(&a.v1);
    zot_free(host);
}

}  // extern "C"
