/* Anchored regular-expression matching over PCRE2 for the line-oriented files and headers
 * (routing files, user and access lists, "key = value" replies), with the captured groups
 * kept as strings, and ordered s/regexp/replacement/flags rewrite lists for addresses and texts. */
#ifndef KUV_FOUNDATION_REGEXP_H
#define KUV_FOUNDATION_REGEXP_H

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>
#include <stdint.h>

#include "foundation/pbuf.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    REGEXP_MATCHER_ACLENTRY = 0,
    REGEXP_MATCHER_HOST_PORT = 1,
    REGEXP_MATCHER_MAPPING_ENTRY = 2,
    REGEXP_MATCHER_ROUTE_PREFIX = 3,
    REGEXP_MATCHER_ROUTE_LIST = 4,
    REGEXP_MATCHER_USERLIST = 5,
    REGEXP_MATCHER_WORD_WORD = 6,
    REGEXP_MATCHER_WORD_REST = 7,
    REGEXP_MATCHER_KEY_EQ_VALUE = 8,
    REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST = 9,
    REGEXP_MATCHER_LIST_HEAD = 10,
    REGEXP_MATCHER_VALUE_SEMI_REST = 11
} regexp_matcher_pattern_t;

/* One compiled expression and the groups of its last match: slot 0 the whole match,
 * slot i group i; groups that did not take part or matched nothing stay NULL. */
typedef struct regexp_matcher {
    pcre2_code *regexp;
    pbuf_t *results;
} regexp_matcher_t;

/* One rewrite rule. options holds PCRE2_SUBSTITUTE_GLOBAL for a rule with "g". */
typedef struct subst {
    pcre2_code *code;
    uint32_t options;
    vbuf_t *cmd;
    vbuf_t *replacement;
} subst_t;

typedef struct sublist {
    pbuf_t *subs;
} sublist_t;

/* 0, or -1 for NULL arguments or an expression that does not compile (logged at ERROR). */
int matcher_init_regexp(regexp_matcher_t *matcher, const char *regexp);
/* One of the predefined expressions; -1 outside 0 to 11. */
int matcher_init(regexp_matcher_t *matcher, int pattern);
/* Matches anchored at the start of subject; PCRE2's result (highest group set plus 1,
 * negative for no match or an error); -1 for NULL arguments. */
int matcher_match(regexp_matcher_t *matcher, const char *subject);
/* Text of a group of the last match, "" when not set; NULL for a NULL matcher. */
const char *matcher_result(regexp_matcher_t *matcher, int index);
/* After a REGEXP_MATCHER_HOST_PORT match: the bracketed host, else the plain host. */
const char *matcher_result_host(regexp_matcher_t *matcher);
/* The port of that match, or NULL. */
const char *matcher_result_port(regexp_matcher_t *matcher);
/* Frees the expression and the results, not the matcher structure. */
void matcher_destroy(regexp_matcher_t *matcher);
void matcher_free_match_data_ptr(pcre2_match_data **p);
void matcher_pcre2_code_free_ptr(pcre2_code **p);

/* Parses one rule (cmd_len below 0: NUL-terminated); NULL when the text is no rule. A rule
 * whose expression does not compile is still returned and never succeeds. */
subst_t *subst_create(const char *cmd, int cmd_len);
void subst_free(subst_t *subst);
/* Applies one rule to input into outbuf: 0, or -1 when the substitution failed. */
int subst_exec(const subst_t *subst, const char *input, vbuf_t *outbuf);

/* Appends a rule, creating the list in *listp when it is NULL; 0, or -1 when the rule
 * cannot be parsed (a warning names it and it is dropped). */
int sublist_append(sublist_t **listp, const char *cmd, int cmd_len);
/* Applies the rules in order; the number that succeeded. When above 0, outbuf holds the
 * final text; otherwise outbuf is untouched. Several threads may apply one list at once. */
int sublist_exec(const sublist_t *list, const char *subject, vbuf_t *outbuf);
void sublist_free(sublist_t *list);

#ifdef __cplusplus
}
#endif

#endif
