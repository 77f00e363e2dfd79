/* Spool record lines and the export file's child writers. */
#include "stores/persist.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/vbufenc.h"

namespace {

void append_line(vbuf_t *buf, const char *key, const char *text, int len) {
    vbuf_append(buf, key);
    vbuf_append2(buf, ": ", 2);
    vbuf_append2(buf, text, len);
    vbuf_appendbyte(buf, '\n');
}

/* The key followed by ":" at the start of the line: the position after the colon, or NULL. */
const char *after_key_colon(const char *line, const char *key) {
    if (!line || !key) return nullptr;
    size_t klen = strlen(key);
    if (strncmp(line, key, klen) != 0 || line[klen] != ':') return nullptr;
    return line + klen + 1;
}

/* The number two characters after the key; false when no digits stand there. */
bool parse_number(const char *line, const char *key, long long *out) {
    const char *p = after_key_colon(line, key);
    if (!p || *p == '\0') return false; /* the value starts one character further on */
    p++;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(p, &end, 0);
    if (end == p) return false;
    *out = v;
    return true;
}

void open_child(vbuf_t *buf, const char *name, bool hex) {
    vbuf_append2(buf, " <", 2);
    vbuf_append(buf, name);
    if (hex) vbuf_append(buf, " encoding='hex'");
    vbuf_appendbyte(buf, '>');
}

void close_child(vbuf_t *buf, const char *name) {
    vbuf_append2(buf, "</", 2);
    vbuf_append(buf, name);
    vbuf_append2(buf, ">\n", 2);
}

void text_child(vbuf_t *buf, const char *name, const char *text, int len) {
    if (!text || len <= 0) return;
    bool hex = !persist_xml_safe(text, len);
    open_child(buf, name, hex);
    if (hex)
        vbuf_appendhex2(buf, text, len);
    else
        vbuf_appendcdata2(buf, text, len);
    close_child(buf, name);
}

}  // namespace

extern "C" {

void persist_appendstring(vbuf_t *buf, const char *key, const char *text, int len) {
    if (!buf || !key || !text || len == 0) return;
    append_line(buf, key, text, len < 0 ? (int)strlen(text) : len);
}

void persist_appendvbuf(vbuf_t *buf, const char *key, const vbuf_t *value) {
    if (!buf || !key || !value || value->len == 0) return;
    append_line(buf, key, value->ptr, (int)value->len);
}

void persist_appendint(vbuf_t *buf, const char *key, int value) {
    if (!buf || !key) return;
    vbuf_append(buf, key);
    vbuf_append2(buf, ": ", 2);
    vbuf_appendint(buf, value);
    vbuf_appendbyte(buf, '\n');
}

int persist_parsestring(const char *line, const char *key, vbuf_t *out) {
    const char *p = after_key_colon(line, key);
    if (!p || *p != ' ') return 0;
    if (out) {
        vbuf_init(out);
        vbuf_append(out, p + 1);
    }
    return 1;
}

int persist_parseint(const char *line, const char *key, int *out) {
    long long v;
    if (!parse_number(line, key, &v)) return 0;
    if (out) *out = (int)v;
    return 1;
}

int persist_parsetime(const char *line, const char *key, time_t *out) {
    long long v;
    if (!parse_number(line, key, &v)) return 0;
    if (out) *out = (time_t)v;
    return 1;
}

int persist_xml_safe(const char *text, int len) {
    for (int i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        /* Tab, LF and CR travel as character references and come back as they were; no
         * other control byte is allowed in XML 1.0, and bytes from 0x80 would come back as
         * the UTF-8 form of their code point. */
        if (c >= 0x80) return 0;
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return 0;
    }
    return 1;
}

void persist_appendxml_int(vbuf_t *buf, const char *name, int value) {
    if (!buf || !name || value == 0) return;
    open_child(buf, name, false);
    vbuf_appendint(buf, value);
    close_child(buf, name);
}

void persist_appendxml_time(vbuf_t *buf, const char *name, int64_t value) {
    if (!buf || !name || value == 0) return;
    open_child(buf, name, false);
    vbuf_appendint64(buf, value);
    close_child(buf, name);
}

void persist_appendxml_string(vbuf_t *buf, const char *name, const char *text) {
    if (!buf || !name || !text) return;
    text_child(buf, name, text, (int)strlen(text));
}

void persist_appendxml_string2(vbuf_t *buf, const char *name, const char *text, int len) {
    if (!buf || !name) return;
    text_child(buf, name, text, len);
}

void persist_appendxml_vbuf(vbuf_t *buf, const char *name, const vbuf_t *value) {
    if (!buf || !name || !value) return;
    text_child(buf, name, value->ptr, (int)value->len);
}

void persist_appendxml_vbuf_hex(vbuf_t *buf, const char *name, const vbuf_t *value) {
    if (!buf || !name || !value || value->len == 0) return;
    open_child(buf, name, true);
    vbuf_appendhex2(buf, value->ptr, (int)value->len);
    close_child(buf, name);
}

}  // extern "C"
