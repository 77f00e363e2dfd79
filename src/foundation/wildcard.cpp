#include "foundation/wildcard.h"

#include "foundation/log.h"

namespace {

// Matches one character against the set that starts after "[" at p. Returns the position
// after the closing "]", or nullptr when the set is not closed; *hit tells the outcome.
const char *match_set(const char *p, unsigned char c, bool *hit) {
    bool negate = false;
    if (*p == '!') {
        negate = true;
        p++;
    }
    const char *first = p;
    bool found = false;
    for (;; p++) {
        if (!*p) return nullptr;
        if (*p == ']' && p != first) break;
        unsigned char lo = (unsigned char)*p;
        // "a-z" is a range when "-" is neither first nor last and the bounds ascend.
        if (p[1] == '-' && p[2] && p[2] != ']' && lo < (unsigned char)p[2]) {
            if (c >= lo && c <= (unsigned char)p[2]) found = true;
            p += 2;
            continue;
        }
        if (c == lo) found = true;
    }
    *hit = found != negate;
    return p + 1;
}

// Iterative matcher with one backtracking point: the most recent "*".
bool match(const char *pat, const char *str) {
    const char *star_pat = nullptr, *star_str = nullptr;
    while (*str) {
        if (*pat == '*') {
            while (*pat == '*') pat++;
            if (!*pat) return true;
            star_pat = pat;
            star_str = str;
            continue;
        }
        bool ok = false;
        const char *next = pat + 1;
        if (*pat == '?') {
            ok = true;
        } else if (*pat == '[') {
            next = match_set(pat + 1, (unsigned char)*str, &ok);
            if (!next) return false;  // a set that is never closed never matches
        } else if (*pat) {
            ok = *pat == *str;
        }
        if (ok) {
            pat = next;
            str++;
        } else if (star_pat) {
            pat = star_pat;
            str = ++star_str;
        } else {
            return false;
        }
    }
    while (*pat == '*') pat++;
    return !*pat;
}

}  // namespace

extern "C" int xstr_wildcardmatch(const char *pattern, const char *str) {
    if (!pattern || !str) return 0;
    xlog(XLOG_DEBUG2, "xstr_wildcardmatch: pattern=%s str=%s\n", pattern, str);
    int ret = match(pattern, str) ? 1 : 0;
    xlog(XLOG_DEBUG2, "xstr_wildcardmatch: ret=%d\n", ret);
    return ret;
}
