/* Conditions on message options ("DESTADDR^46,SOURCEADDR=123") and conditional-result lists:
 * files of "result<TAB>conditions" lines, searched in order for the first line whose
 * conditions hold (price tables of the charging code, "?" entries of the routing files). */
#ifndef KUV_SERVICES_FILTERLIST_H
#define KUV_SERVICES_FILTERLIST_H

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include "foundation/lock.h"
#include "foundation/pbuf.h"
#include "messages/option.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QE QE;

/* Operator codes. */
#define CONDITION_OP_EQ 0
#define CONDITION_OP_LT 1
#define CONDITION_OP_GT 2
#define CONDITION_OP_BEGINS 3
#define CONDITION_OP_ENDS 4
#define CONDITION_OP_REGEXP 6

/* Key of a condition on a named custom option. */
#define CUSTOM_OPTION 199

typedef struct condition_t {
    int op;
    int key;
    qrp_option_t value; /* the comparison text, a string option of key */
    pcre2_code *re;     /* for "~", else NULL */
    char *custom_name;  /* for key CUSTOM_OPTION, else NULL */
} condition_t;

typedef struct conditional_result_t {
    pbuf_t *conditions; /* condition_t, owned; NULL: holds always */
    char *result;
} conditional_result_t;

#define FILTERLIST_LOADED 1

typedef struct filterlist_t {
    int flags;
    pbuf_t *condlist; /* conditional_result_t, owned, in file order */
    char *filename;
    rwlock_t *lock;
    void *flat; /* the loaded lines laid out for searching; built with condlist */
} filterlist_t;

/* The conditions of one line (a pbuf of condition_t that owns them; pbuf_free frees it), or
 * NULL when the line does not parse. An empty line gives an empty array. */
pbuf_t *conditions_parse(const char *line);
/* 1 when every condition holds (NULL holds), else 0. */
int conditions_match(pbuf_t *conditions, QE *qe);
/* 1 when the one condition holds. */
int condition_match(const condition_t *condition, QE *qe);
void condition_free(condition_t *condition);

void filterlists_init(void);
void filterlists_cleanup(void);
/* The list of that file name, registered unread when new; NULL for no name. */
filterlist_t *filterlist_findbyname(const char *filename);
/* 1 and the result text in result (emptied first) of the first line that holds; else 0. */
int filterlist_match(filterlist_t *list, QE *qe, vbuf_t *result);
/* Reads the file into the list (the caller holds its write lock): 0, or -1. */
int filterlist_load(filterlist_t *list);
/* Every list is read again on its next use. */
void filterlists_refresh(void);

#ifdef __cplusplus
}
#endif

#endif
