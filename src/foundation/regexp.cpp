/*
 * Matches text against PCRE2 expressions and rewrites text with substitution rules. A matcher
 * holds one compiled expression, and matching refills its list of group strings, from which the
 * result readers take what they return until the next match. A rule is split by a grammar that is
 * itself an expression, then compiled and put in a list. Running a list passes the text from rule
 * to rule through two alternating buffers. A matcher is changed by each match, while a rule is
 * only read when applied.
 */
#include "foundation/regexp.h"

#include <string.h>

#include <utility>

#include "foundation/log.h"
#include "foundation/memory.h"

namespace {

// Up to 29 groups besides the whole match.
constexpr uint32_t kOvectorPairs = 30;

// The position in this table is the pattern number, so its order must stay that of
// regexp_matcher_pattern_t. Where an expression ends in |\s*$, an empty line still matches but
// sets no group: entry 8 gives 1 for a blank line and 3 for "a = b c ", with groups "a" and "b c".
const char *const kPatterns[] = {
    "([^\t]+)(\\s+(OK|LOG|REJECT)(\\s+([^\\s]+))?)?|\\s*$",
    "(\\[([^]]+)\\]|([^:]+))(:([0-9a-z-+]+))?",
    "([^\\s]+)\\s+([^\\s]+)\\s*|^>\\s*|\\s*$",
    "([%><])?\\s*([^\\s]+)|\\s*$",
    "((!)([^\\s]+)\\s*(.*))|(([%><@?])?\\s*([^\\s!]+)\\s+([^\\s]+)\\s*(.*))|\\s*$",
    "([^\\s]+)\\s+([^\\s]+)\\s*(.*)|\\s*$",
    "([^\\s]+)\\s+([^\\s]+)|\\s*$",
    "([^\\s]+)\\s+(.+)|\\s*$",
    "\\s*([^\\s]+)\\s*=\\s*(.*\\S)\\s*|\\s*$",
    "\\s*([^\\s]+)\\s*=\\s*([^;\\s]+)\\s*(;\\s*(.+)?)?",
    "\\s*([^,\\s]+)[,\\s]*",
    "([^;\\s]+)\\s*(;\\s*(.+)?)?",
};
constexpr int kPatternCount = sizeof(kPatterns) / sizeof(kPatterns[0]);

// The rule grammar: with the branch-reset group the expression is always group 1, the
// replacement group 2 and the flags group 3, whichever separator the rule uses.
const char kRuleGrammar[] =
    "(?|(?:s/([^/]*)/([^/]*)/(.*))|(?:s,([^,]*),([^,]*),(.*))|(?:s:([^:]*):([^:]*):(.*))"
    "|(?:s/([^/]*)/([^/]*))|(?:s,([^,]*),([^,]*))|(?:s:([^:]*):([^:]*)))";

void free_vbuf(void *p) {
    vbuf_destroy((vbuf_t *)p);
}
void free_subst(void *p) {
    subst_free((subst_t *)p);
}

pcre2_code *rule_grammar() {
    // Compiled once; a compiled expression may be matched by several threads at once.
    static pcre2_code *code = [] {
        // The static initialiser runs once even when threads arrive together. A failed compile
        // would leave NULL for good, which subst_create tests.
        int err = 0;
        PCRE2_SIZE off = 0;
        return pcre2_compile((PCRE2_SPTR)kRuleGrammar, PCRE2_ZERO_TERMINATED, 0, &err, &off,
                             nullptr);
    }();
    return code;
}

// Gives a slice of subject that is not NUL-terminated, so the length must travel with it. A group
// at or above rc was not set, and one below rc may still be unset; both come out as length 0, like
// a group that matched nothing.
std::pair<const char *, size_t> group_of(const char *subject, const PCRE2_SIZE *ov, int rc, int i) {
    if (i >= rc || ov[2 * i] == PCRE2_UNSET) return {"", 0};
    return {subject + ov[2 * i], ov[2 * i + 1] - ov[2 * i]};
}

// One substitution into outbuf with the caller's match block (NULL: PCRE2 makes one).
int subst_apply(const subst_t *subst, const char *input, size_t inlen, vbuf_t *outbuf,
                pcre2_match_data *md) {
    // This start value makes a missing argument or an uncompiled rule return -1 with outbuf left
    // alone.
    int rc = PCRE2_ERROR_NULL;
    if (subst && subst->code && input && outbuf) {
        PCRE2_SIZE room = inlen + 16;
        for (;;) {
            PCRE2_UCHAR *out = (PCRE2_UCHAR *)vbuf_ensuredptr(outbuf, (int)room);
            PCRE2_SIZE outlen = room;
            rc = pcre2_substitute(subst->code, (PCRE2_SPTR)input, inlen, 0,
                                  subst->options | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, md, nullptr,
                                  (PCRE2_SPTR)vbuf_tostring(subst->replacement),
                                  vbuf_length(subst->replacement), out, &outlen);
            // With the overflow option PCRE2 reports the whole size needed, terminating zero
            // included. For a 5-character input room starts at 21; a result needing 41 sets room
            // to 57 and the second pass fits. Growing by at least 16 each time keeps the loop from
            // repeating with the same size.
            if (rc == PCRE2_ERROR_NOMEMORY) {
                // outlen now tells how much the result needs; a little slack on top.
                room = (outlen > room ? outlen : room) + 16;
                continue;
            }
            if (rc >= 0) {
                // PCRE2 wrote straight into the buffer's memory, so the length has to be set by
                // hand; on success outlen leaves out the terminating zero.
                outbuf->len = (uint32_t)outlen;
                outbuf->ptr[outlen] = 0;
            } else {
                vbuf_init(outbuf);
            }
            break;
        }
    }
    xlog(XLOG_DEBUG, "%s: pcre2_substitute returned %d on `%s' for command `%s'\n", __func__, rc,
         input ? input : "", subst ? vbuf_notnull(subst->cmd) : "");
    // rc is the number of replacements, so a rule that matched nothing gives 0 here too, with the
    // input copied unchanged to outbuf.
    return rc >= 0 ? 0 : -1;
}

}  // namespace

extern "C" {

// Both fields are overwritten without being freed, so a matcher in use must go through
// matcher_destroy before it is set up again.
int matcher_init_regexp(regexp_matcher_t *matcher, const char *regexp) {
    if (!matcher || !regexp) return -1;
    matcher->regexp = nullptr;
    matcher->results = nullptr;
    int err = 0;
    PCRE2_SIZE off = 0;
    matcher->regexp =
        pcre2_compile((PCRE2_SPTR)regexp, PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
    if (!matcher->regexp) {
        PCRE2_UCHAR text[256];
        pcre2_get_error_message(err, text, sizeof(text));
        xlog(XLOG_ERROR, "%s: regexp at %p errorpos %ld: `%s'\n", __func__, (const void *)regexp,
             (long)off, (const char *)text);
        return -1;
    }
    matcher->results = pbuf_create(10, 0, free_vbuf);
    return 0;
}

// A number out of range returns before the matcher is touched, whereas a failed compile leaves its
// fields NULL.
int matcher_init(regexp_matcher_t *matcher, int pattern) {
    if (pattern < 0 || pattern >= kPatternCount) return -1;
    return matcher_init_regexp(matcher, kPatterns[pattern]);
}

int matcher_match(regexp_matcher_t *matcher, const char *subject) {
    if (!matcher || !subject || !matcher->regexp) return -1;
    // Cleared before matching, so a failed match leaves no groups of the previous subject behind.
    pbuf_clear(matcher->results);
    pcre2_match_data *md = pcre2_match_data_create(kOvectorPairs, nullptr);
    int rc = pcre2_match(matcher->regexp, (PCRE2_SPTR)subject, PCRE2_ZERO_TERMINATED, 0,
                         PCRE2_ANCHORED, md, nullptr);
    // 0 means more groups were set than the vector holds: keep the ones it has.
    if (rc == 0) rc = (int)kOvectorPairs;
    // Only the start is anchored: entry 6 on "a b c" succeeds with "a b" in slot 0 and ignores the
    // rest. A caller that needs the whole line matched has to compare lengths.
    if (rc > 0) {
        const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
        for (int i = 0; i < rc; i++) {
            auto [p, n] = group_of(subject, ov, rc, i);
            if (n > 0) pbuf_putat(matcher->results, i, vbuf_createbuf2(p, (int)n));
        }
    }
    pcre2_match_data_free(md);
    xlog(XLOG_DEBUG2, "%s: pcre2_match returned %d for `%s'\n", __func__, rc, subject);
    return rc;
}

const char *matcher_result(regexp_matcher_t *matcher, int index) {
    if (!matcher) return nullptr;
    vbuf_t *b = (vbuf_t *)pbuf_getat(matcher->results, index);
    return b ? vbuf_notnull(b) : "";
}

// Group 2 is the host inside brackets and group 3 the plain one: "[::1]:80" gives "::1" from group
// 2, "localhost:80" gives "localhost" from group 3.
const char *matcher_result_host(regexp_matcher_t *matcher) {
    if (!matcher) return nullptr;
    const char *host = matcher_result(matcher, 2);
    return *host ? host : matcher_result(matcher, 3);
}

const char *matcher_result_port(regexp_matcher_t *matcher) {
    if (!matcher) return nullptr;
    // Read directly rather than through matcher_result, so that a missing port is NULL and not "".
    vbuf_t *b = (vbuf_t *)pbuf_getat(matcher->results, 5);
    return b ? vbuf_notnull(b) : nullptr;
}

void matcher_destroy(regexp_matcher_t *matcher) {
    if (!matcher) return;
    matcher_pcre2_code_free_ptr(&matcher->regexp);
    pbuf_free_ptr(&matcher->results);
}

void matcher_free_match_data_ptr(pcre2_match_data **p) {
    if (!p || !*p) return;
    pcre2_match_data_free(*p);
    *p = nullptr;
}

void matcher_pcre2_code_free_ptr(pcre2_code **p) {
    if (!p || !*p) return;
    pcre2_code_free(*p);
    *p = nullptr;
}

// In "s/a/b/gi" the parts are "a", "b" and "gi"; "s/a/b" has no third group and so no flags. The
// separator ends a part even after a backslash, so an expression containing a slash needs the
// comma or colon form.
subst_t *subst_create(const char *cmd, int cmd_len) {
    if (!cmd) return nullptr;
    size_t len = cmd_len < 0 ? strlen(cmd) : (size_t)cmd_len;
    pcre2_code *grammar = rule_grammar();
    if (!grammar) return nullptr;
    // Four pairs hold the whole match and the three groups, so rc cannot be 0 for lack of room.
    pcre2_match_data *md = pcre2_match_data_create(4, nullptr);
    int rc = pcre2_match(grammar, (PCRE2_SPTR)cmd, len, 0, PCRE2_ANCHORED, md, nullptr);
    xlog(XLOG_DEBUG2, "%s: pcre2_match returned %d for `%.*s'\n", __func__, rc, (int)len, cmd);
    if (rc < 0) {
        pcre2_match_data_free(md);
        return nullptr;
    }
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
    auto [expr, exprlen] = group_of(cmd, ov, rc, 1);
    auto [repl, repllen] = group_of(cmd, ov, rc, 2);
    auto [flags, flagslen] = group_of(cmd, ov, rc, 3);

    subst_t *s = (subst_t *)zot_calloc(1, sizeof(subst_t));
    // The two flags act at different times: "i" belongs to the compiled expression, "g" is kept in
    // options for each substitution. Other letters are skipped.
    uint32_t compile_opts = 0;
    for (size_t i = 0; i < flagslen; i++) {
        if (flags[i] == 'g')
            s->options |= PCRE2_SUBSTITUTE_GLOBAL;
        else if (flags[i] == 'i')
            compile_opts |= PCRE2_CASELESS;
    }
    int err = 0;
    PCRE2_SIZE off = 0;
    s->code = pcre2_compile((PCRE2_SPTR)expr, exprlen, compile_opts, &err, &off, nullptr);
    if (!s->code) {
        PCRE2_UCHAR text[256];
        pcre2_get_error_message(err, text, sizeof(text));
        xlog(XLOG_WARNING, "%s: pcre2_compile returned error %d at pos %ld: %s\n", __func__, err,
             (long)off, (const char *)text);
    }
    s->replacement = vbuf_createbuf2(repl, (int)repllen);
    s->cmd = vbuf_createbuf2(cmd, (int)len);
    pcre2_match_data_free(md);
    return s;
}

void subst_free(subst_t *subst) {
    if (!subst) return;
    matcher_pcre2_code_free_ptr(&subst->code);
    vbuf_destroy_ptr(&subst->cmd);
    vbuf_destroy_ptr(&subst->replacement);
    zot_free(subst);
}

// input must not lie in outbuf, which is written while input is still being read.
int subst_exec(const subst_t *subst, const char *input, vbuf_t *outbuf) {
    return subst_apply(subst, input, input ? strlen(input) : 0, outbuf, nullptr);
}

int sublist_append(sublist_t **listp, const char *cmd, int cmd_len) {
    if (!listp || !cmd) return -1;
    // Parsed before the list is made, so a bad first rule leaves *listp NULL, which sublist_exec
    // takes as no rules.
    subst_t *s = subst_create(cmd, cmd_len);
    if (!s) {
        int len = cmd_len < 0 ? (int)strlen(cmd) : cmd_len;
        xlog(XLOG_WARNING, "%s: can't parse rewrite rule `%.*s', ignored\n", __func__, len, cmd);
        return -1;
    }
    if (!*listp) {
        *listp = (sublist_t *)zot_calloc(1, sizeof(sublist_t));
        (*listp)->subs = pbuf_create(4, 0, free_subst);
    }
    pbuf_append((*listp)->subs, s);
    return 0;
}

int sublist_exec(const sublist_t *list, const char *subject, vbuf_t *outbuf) {
    if (!list || !subject) return 0;
    int n = pbuf_size(list->subs);
    if (n <= 0) return 0;
    // Short texts stay in these two areas; each rule writes into the one not holding
    // the current text, and a success makes that one current.
    char area_a[1024], area_b[1024];
    vbuf_t buf_a, buf_b;
    vbuf_initbuf(&buf_a, area_a, sizeof(area_a));
    vbuf_initbuf(&buf_b, area_b, sizeof(area_b));
    vbuf_t *cur = &buf_a, *next = &buf_b;
    vbuf_append(cur, subject);
    // One match block serves all rules of this call; being local, like the buffers, it lets
    // threads share the list.
    pcre2_match_data *md = pcre2_match_data_create(kOvectorPairs, nullptr);
    int done = 0;
    for (int i = 0; i < n; i++) {
        const subst_t *s = (const subst_t *)pbuf_getat(list->subs, i);
        if (!s) continue;
        int rc = subst_apply(s, vbuf_notnull(cur), vbuf_length(cur), next, md);
        xlog(XLOG_DEBUG, "%s: subst_exec returned %d input `%s' output `%s' with len %d\n",
             __func__, rc, vbuf_notnull(cur), rc == 0 ? vbuf_notnull(next) : "",
             rc == 0 ? (int)vbuf_length(next) : 0);
        // A failed rule is passed over and the next one gets the same text. With "abc", s/a/x/, a
        // failing rule and s/c/z/, the text goes "xbc", "xbc", "xbz" and done is 2. Rules that
        // matched nothing count as well, so a positive result does not prove a change.
        if (rc == 0) {
            done++;
            std::swap(cur, next);
        }
    }
    pcre2_match_data_free(md);
    if (done > 0 && outbuf) {
        vbuf_init(outbuf);
        vbuf_append2(outbuf, vbuf_notnull(cur), (int)vbuf_length(cur));
    }
    // Released only after the copy to outbuf, since cur points to one of them.
    vbuf_freeptr(&buf_a);
    vbuf_freeptr(&buf_b);
    return done;
}

// The list frees its rules through free_subst; the caller's own pointer is not reset.
void sublist_free(sublist_t *list) {
    if (!list) return;
    pbuf_free(list->subs);
    zot_free(list);
}

}  // extern "C"
