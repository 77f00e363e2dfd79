/* Spool files outside the databases: the "key: value" line format that legacy session and
 * report files use, and the child writers of the XML export file "kuv.xml", whose values
 * must come back byte for byte when the file is imported again. */
#ifndef KUV_STORES_PERSIST_H
#define KUV_STORES_PERSIST_H

#include <stdint.h>
#include <time.h>

#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Spool record lines: key, ": ", value, line feed. */
/* Nothing for a NULL text or a length of 0; a negative length takes the whole text. */
void persist_appendstring(vbuf_t *buf, const char *key, const char *text, int len);
/* Nothing for a NULL or empty buffer. */
void persist_appendvbuf(vbuf_t *buf, const char *key, const vbuf_t *value);
/* Always written, 0 included. */
void persist_appendint(vbuf_t *buf, const char *key, int value);

/* Readers of one line without its line feed: 1 when the line is the key's, else 0. */
int persist_parsestring(const char *line, const char *key, vbuf_t *out);
/* The number two characters after the key, in automatic base; no digits: 0. */
int persist_parseint(const char *line, const char *key, int *out);
/* As persist_parseint, read as a 64-bit time. */
int persist_parsetime(const char *line, const char *key, time_t *out);

/* Export children: " <name>value</name>\n". A 0 number and an empty or NULL text write
 * nothing. A text that XML 1.0 character data cannot carry unchanged (control bytes other
 * than tab, line feed and carriage return, or bytes from 0x80) is written in hexadecimal with
 * encoding='hex', which the import decodes, so that the bytes survive the round trip. */
void persist_appendxml_int(vbuf_t *buf, const char *name, int value);
void persist_appendxml_time(vbuf_t *buf, const char *name, int64_t value);
void persist_appendxml_string(vbuf_t *buf, const char *name, const char *text);
void persist_appendxml_string2(vbuf_t *buf, const char *name, const char *text, int len);
void persist_appendxml_vbuf(vbuf_t *buf, const char *name, const vbuf_t *value);
/* Always hexadecimal with encoding='hex'. */
void persist_appendxml_vbuf_hex(vbuf_t *buf, const char *name, const vbuf_t *value);

/* 1 when the bytes can stand in XML character data and come back unchanged. */
int persist_xml_safe(const char *text, int len);

#ifdef __cplusplus
}
#endif

#endif
