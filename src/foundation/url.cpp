/* Endpoint parsing and the circuit breakers in front of every endpoint. */
#include "foundation/url.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <string_view>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/util.h"

namespace {

struct scheme_t {
    const char *prefix;
    const char *port;
    int ssl;
};

const scheme_t schemes[] = {
    {"http://", "80", 0},
    {"https://", "443", 1},
    {"mysql://", "3306", 0},
};

// Length of a known scheme at the start of s, or 0.
size_t scheme_length(std::string_view s, const scheme_t **found) {
    for (const scheme_t &sc : schemes) {
        size_t n = strlen(sc.prefix);
        // Case counts, and a text shorter than the prefix does not match. The "://" in the prefix
        // keeps "http" from matching an "https" address.
        if (s.compare(0, n, sc.prefix) == 0) {
            if (found) *found = &sc;
            return n;
        }
    }
    return 0;
}

// Replaces what v held; url_create relies on this when an explicit port takes the place of the
// scheme's default.
void set_text(vbuf_t *v, std::string_view s) {
    vbuf_init(v);
    vbuf_append2(v, s.data(), (int)s.size());
}

void free_alternative(void *p) {
    url_free((url_t *)p);
}

url_t *url_new() {
    url_t *u = (url_t *)zot_calloc(1, sizeof(url_t));
    vbuf_init0(&u->url);
    vbuf_init0(&u->host);
    vbuf_init0(&u->port);
    vbuf_init0(&u->path);
    vbuf_init0(&u->username);
    vbuf_init0(&u->password);
    u->lock = mutex_create();
    // A failure doubles this before using it, so the first pause of a new endpoint is 20 seconds.
    u->blocked_for = URL_BLOCK_MIN;
    u->circuit_state = URL_CIRCUIT_CLOSED;
    return u;
}

void add_alternative(url_t *u, std::string_view token) {
    // A view has no terminator of its own, so the token is copied for url_create. It holds no "|",
    // which keeps this recursion one level deep. An alternative that url_create refuses is left
    // out.
    std::string text(token);
    url_t *alt = url_create(text.c_str());
    if (!alt) return;
    if (!u->alternatives) u->alternatives = pbuf_create(4, 0, free_alternative);
    pbuf_append(u->alternatives, alt);
}

// A password never reaches a log line in clear.
const char *masked_password(const url_t *u) {
    return vbuf_length(&u->password) ? "***" : "";
}

}  // namespace

extern "C" {

int url_append_masked(vbuf_t *vbuf, const char *address) {
    if (!vbuf) return 0;
    if (!address) return vbuf_length(vbuf);
    std::string_view rest(address);
    bool first = true;
    while (true) {
        size_t bar = rest.find('|');
        std::string_view seg = rest.substr(0, bar);
        if (!first) vbuf_appendbyte(vbuf, '|');
        first = false;
        size_t sl = scheme_length(seg, nullptr);
        vbuf_append2(vbuf, seg.data(), (int)sl);
        seg.remove_prefix(sl);
        std::string_view authority = seg.substr(0, seg.find('/'));
        // The last "@" ends the user part, so a password that contains "@" is hidden whole; the
        // first ":" before it starts the password. Without an "@", a ":" belongs to the port and
        // nothing is masked.
        size_t at = authority.rfind('@');
        size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
        if (colon != std::string_view::npos) {
            vbuf_append2(vbuf, seg.data(), (int)colon + 1);
            vbuf_append(vbuf, "***");
            seg.remove_prefix(at);
        }
        vbuf_append2(vbuf, seg.data(), (int)seg.size());
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    return vbuf_length(vbuf);
}

url_t *url_create(const char *address) {
    if (!address) return nullptr;
    {
        vbuf_t shown;
        vbuf_init0(&shown);
        url_append_masked(&shown, address);
        xlog(XLOG_DEBUG, "%s: Parsing `%s'\n", __func__, vbuf_notnull(&shown));
        vbuf_freeptr(&shown);
    }
    url_t *u = url_new();
    std::string_view text(address);
    const scheme_t *sc = nullptr;
    size_t sl = scheme_length(text, &sc);
    if (sc) {
        vbuf_append(&u->port, sc->port);
        u->ssl = sc->ssl;
    }
    text.remove_prefix(sl);
    set_text(&u->url, text);

    enum { S_HOST, S_PORT, S_IPV6, S_AFTER_BRACKET, S_ALTERNATIVES } state = S_HOST;
    size_t tok = 0;  // start of the current token
    // Text before a ":" whose meaning is still open: the username if an "@" follows, otherwise the
    // host. It is a view into address, not a copy.
    std::string_view kept;
    size_t pathstart = std::string_view::npos;
    bool had_kept = false;
    auto token = [&](size_t end) { return text.substr(tok, end - tok); };

    size_t i = 0;
    // Stops at the "/" that begins the path, so characters in the path never change the state.
    for (; i < text.size() && pathstart == std::string_view::npos; i++) {
        char c = text[i];
        switch (state) {
            case S_HOST:
                if (c == '/') {
                    set_text(&u->host, token(i));
                    pathstart = i;
                } else if (c == ':') {
                    kept = token(i);
                    had_kept = true;
                    state = S_PORT;
                    tok = i + 1;
                } else if (c == '@') {
                    set_text(&u->username, token(i));
                    tok = i + 1;
                } else if (c == '[') {
                    state = S_IPV6;
                    tok = i + 1;
                } else if (c == '|') {
                    state = S_ALTERNATIVES;
                    tok = i + 1;
                }
                break;
            case S_PORT:
                if (c == '@') {
                    set_text(&u->username, kept);
                    set_text(&u->password, token(i));
                    state = S_HOST;
                    tok = i + 1;
                } else if (c == '/') {
                    set_text(&u->host, kept);
                    set_text(&u->port, token(i));
                    pathstart = i;
                }
                break;
            // Colons in here belong to the address, and the brackets themselves are not stored in
            // host.
            case S_IPV6:
                if (c == ']') {
                    kept = token(i);
                    had_kept = true;
                    state = S_AFTER_BRACKET;
                }
                break;
            case S_AFTER_BRACKET:
                if (c != ':') {
                    url_free(u);
                    return nullptr;
                }
                state = S_PORT;
                tok = i + 1;
                break;
            // Neither ":" nor "/" is special here, so an alternative may carry its own scheme,
            // login, port and path.
            case S_ALTERNATIVES:
                if (c == '|') {
                    add_alternative(u, token(i));
                    tok = i + 1;
                }
                break;
        }
    }
    if (pathstart == std::string_view::npos) {
        std::string_view last = token(text.size());
        switch (state) {
            case S_PORT:
                if (!last.empty()) {
                    set_text(&u->host, kept);
                    set_text(&u->port, last);
                }
                break;
            case S_ALTERNATIVES:
                // Only the last item can be the flag; an earlier "RR" is taken as an endpoint.
                if (last == "RR")
                    u->flags |= URL_FLAG_RR;
                else if (!last.empty())
                    add_alternative(u, last);
                break;
            case S_HOST:
                if (!last.empty()) set_text(&u->host, last);
                break;
            case S_IPV6:  // an opening bracket that never closes
                url_free(u);
                return nullptr;
            case S_AFTER_BRACKET:  // a bracketed address that ends the text: no port
                if (had_kept) set_text(&u->host, kept);
                break;
        }
        vbuf_append(&u->path, "/");
    } else {
        set_text(&u->path, text.substr(pathstart));
    }

    // Copies the first alternative's host and port up, so that code reading them from the list's
    // own url_t finds an endpoint there.
    int nalt = pbuf_size(u->alternatives);
    if (nalt > 0) {
        url_t *first = (url_t *)pbuf_getat(u->alternatives, 0);
        set_text(&u->host, std::string_view(vbuf_notnull(&first->host), vbuf_length(&first->host)));
        set_text(&u->port, std::string_view(vbuf_notnull(&first->port), vbuf_length(&first->port)));
    }
    // The path may carry further endpoint texts after a "|"; they are masked like the rest.
    vbuf_t path;
    vbuf_init0(&path);
    url_append_masked(&path, vbuf_notnull(&u->path));
    if (nalt > 0) {
        xlog(XLOG_DEBUG2,
             "%s: got host `%s', port %s, username `%s', password `%s', path `%s', %d "
             "alternatives\n",
             __func__, vbuf_notnull(&u->host), vbuf_notnull(&u->port), vbuf_notnull(&u->username),
             masked_password(u), vbuf_notnull(&path), nalt);
    } else {
        xlog(XLOG_DEBUG2, "%s: got host `%s', port %s, username `%s', password `%s', path `%s'\n",
             __func__, vbuf_notnull(&u->host), vbuf_notnull(&u->port), vbuf_notnull(&u->username),
             masked_password(u), vbuf_notnull(&path));
    }
    vbuf_freeptr(&path);
    return u;
}

// No other thread may still run an operation on this url_t, because its lock goes too. Releasing
// the alternatives array releases each alternative through free_alternative.
void url_free(url_t *url) {
    if (!url) return;
    vbuf_freeptr(&url->url);
    vbuf_freeptr(&url->host);
    vbuf_freeptr(&url->port);
    vbuf_freeptr(&url->path);
    vbuf_freeptr(&url->username);
    vbuf_freeptr(&url->password);
    pbuf_free(url->alternatives);
    mutex_destroy(url->lock);
    zot_free(url);
}

void url_free_ptr(url_t **p) {
    if (!p) return;
    url_free(*p);
    *p = nullptr;
}

namespace {

// Returned by attempt() when the breaker let no attempt through.
constexpr int kSkipped = INT_MIN + 1;

// One breaker-guarded attempt. With maxpause above 0 a pause lasts at most that many seconds
// from the failure that began it; *wait then gets the seconds left of a pause that turned the
// attempt away.
int attempt(url_t *url, url_func_t func, void *arg, int maxpause, int *wait) {
    {
        // The lock covers the breaker fields only and is released before func runs, so a slow
        // operation does not hold up other threads.
        mutex_guard_t guard(url->lock);
        if (url->circuit_state == URL_CIRCUIT_OPEN) {
            time_t now = get_timing_secs(nullptr);
            time_t until = url->blocked_until;
            // A failure at second 1000 with a pause of 160 blocks until 1160. With maxpause 30 the
            // bound is 1030: at 1010 the caller is told to wait 20 seconds, and from 1030 on it
            // may try.
            if (maxpause > 0) {
                // blocked_until was set to the failure's time plus blocked_for.
                time_t capped = url->blocked_until - url->blocked_for + maxpause;
                if (capped <= now)
                    until = now - 1;
                else if (capped < until)
                    until = capped;
            }
            // The second named by until still counts as paused; its wait is given as 1, because 0
            // would read as no wait at all.
            if (until >= now) {
                if (wait) *wait = until > now ? int(until - now) : 1;
                return kSkipped;
            }
            // The state stays open until a result is recorded below, so several threads may try
            // the endpoint at once after a pause.
            guard.unlock();
            vbuf_t shown;
            vbuf_init0(&shown);
            url_append_masked(&shown, vbuf_notnull(&url->url));
            xlog(XLOG_DEBUG, "%s: url `%s' is worth trying again\n", __func__,
                 vbuf_notnull(&shown));
            vbuf_freeptr(&shown);
        }
    }
    int rc = func(url, arg);
    // A caller that went away says nothing about the endpoint: pausing it would turn every
    // other caller away for a fault it does not have.
    if (rc == URL_GIVEN_UP) return rc;
    mutex_lock(url->lock);
    if (rc != 0) {
        // Failures in a row double the pause of a new endpoint up to the limit: 20, 40, 80, 160,
        // 300.
        int pause = url->blocked_for * 2;
        if (pause > URL_BLOCK_MAX) pause = URL_BLOCK_MAX;
        url->blocked_for = pause;
        url->blocked_until = get_timing_secs(nullptr) + pause;
        url->circuit_state = URL_CIRCUIT_OPEN;
        mutex_unlock(url->lock);
        vbuf_t text;
        vbuf_init0(&text);
        vbuf_append(&text, "URL `");
        url_append_masked(&text, vbuf_notnull(&url->url));
        vbuf_append(&text, "' is not working correctly, paused for ");
        // The pause this caller keeps: its bound, when it gives one, cuts the breaker's.
        char num[16];
        snprintf(num, sizeof num, "%d", maxpause > 0 && maxpause < pause ? maxpause : pause);
        vbuf_append(&text, num);
        vbuf_append(&text, " seconds");
        periodic_entry(nullptr, 3, &text);
        vbuf_freeptr(&text);
        // An operation that happens to return kSkipped did run, so its result is changed to keep
        // callers from counting it as turned away.
        return rc == kSkipped ? -1 : rc;
    }
    // Success halves the length instead of resetting it, so an endpoint that fails now and then
    // keeps its longer pauses: after 160, one success leaves 80, and the next failure pauses for
    // 160 again.
    if (url->blocked_for > URL_BLOCK_MIN) url->blocked_for /= 2;
    url->circuit_state = URL_CIRCUIT_CLOSED;
    mutex_unlock(url->lock);
    return 0;
}

// Returns url itself or one of its alternatives, which url still owns. *wait rises above 0 only
// when no attempt was let through; a failed or given-up operation leaves it at 0.
url_t *perform(url_t *url, url_func_t func, void *arg, int maxpause, int *wait) {
    if (wait) *wait = 0;
    if (!url || !func) return nullptr;
    int n = pbuf_size(url->alternatives);
    int soonest = 0;
    bool tried = false;
    url_t *done = nullptr;
    if (n == 0) {
        int rc = attempt(url, func, arg, maxpause, &soonest);
        tried = rc != kSkipped;
        if (rc == 0) done = url;
    } else {
        // next_alternative is deliberately unlocked: a lost update only changes the first try.
        int start = __atomic_load_n(&url->next_alternative, __ATOMIC_RELAXED);
        if (start < 0 || start >= n) start = 0;
        for (int i = 0; i < n; i++) {
            // Wraps round so that each alternative gets one turn: with n 3 and start 2 the order
            // is 2, 0, 1.
            int ix = (start + i) % n;
            url_t *alt = (url_t *)pbuf_getat(url->alternatives, ix);
            if (!alt) continue;
            int left = 0;
            int rc = attempt(alt, func, arg, maxpause, &left);
            if (rc == URL_GIVEN_UP) return nullptr;
            if (rc == kSkipped) {
                // Keeps the shortest wait seen; 0 stands for none yet, as attempt reports at least
                // 1 when it turns a caller away.
                if (soonest == 0 || left < soonest) soonest = left;
                continue;
            }
            tried = true;
            if (rc != 0) continue;
            // The start moves on only after a success, to the alternative behind the one that
            // worked.
            if (url->flags & URL_FLAG_RR)
                __atomic_store_n(&url->next_alternative, (ix + 1) % n, __ATOMIC_RELAXED);
            done = alt;
            break;
        }
    }
    if (!done && !tried && wait) *wait = soonest > 0 ? soonest : 1;
    return done;
}

}  // namespace

// Ignores the alternatives and tries url itself. A result of -1 may come from the breaker or from
// func.
int url_perform_one(url_t *url, url_func_t func, void *arg) {
    if (!url || !func) return -1;
    int rc = attempt(url, func, arg, 0, nullptr);
    return rc == kSkipped ? -1 : rc;
}

url_t *url_perform(url_t *url, url_func_t func, void *arg) {
    return perform(url, func, arg, 0, nullptr);
}

url_t *url_perform_within(url_t *url, url_func_t func, void *arg, int maxpause, int *wait) {
    return perform(url, func, arg, maxpause, wait);
}

}  // extern "C"
