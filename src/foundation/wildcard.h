/* Glob matching for routing files and access lists: "?", "*" and "[...]" sets with "!"
 * negation and ranges, case-sensitive, over the whole text, with no escape character. */
#ifndef KUV_FOUNDATION_WILDCARD_H
#define KUV_FOUNDATION_WILDCARD_H

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the whole of str matches pattern, else 0. */
int xstr_wildcardmatch(const char *pattern, const char *str);

#ifdef __cplusplus
}
#endif

#endif
