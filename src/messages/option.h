/* Option sets: the typed, keyed values that every message, QRP operation, parsed header
 * block and stored record carries. An option keeps its value both as a number and as text,
 * a persistence state for the route log and a deleted flag; a holder keeps options in
 * insertion order and may hold several with the same key. */
#ifndef KUV_MESSAGES_OPTION_H
#define KUV_MESSAGES_OPTION_H

#include <stdint.h>
#include <time.h>

#include "foundation/pbuf.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum qrp_type {
    QRP_TYPE_NONE = -1,
    QRP_TYPE_INT = 0,
    QRP_TYPE_STRING = 1,
    QRP_TYPE_TIME = 2,
    QRP_TYPE_INT64 = 3
} qrp_type_t;

/* Read by the route log to choose between inserting and updating a stored option. */
typedef enum qrp_state {
    QRP_STATE_NEW = 1,    /* never stored */
    QRP_STATE_SAVED = 2,  /* stored and unchanged */
    QRP_STATE_UPDATED = 3 /* stored, changed since */
} qrp_state_t;

typedef enum qrp_option_flag {
    QRP_FLAG_PERSISTED = 1,
    QRP_FLAG_SKIP_OPTIONS = 2,
    QRP_FLAG_HEX = 4,
    QRP_FLAG_URLENCODED = 8,
    QRP_FLAG_CDATAENCODED = 16,
    QRP_FLAG_CUSTOM_OPTION = 32,
    QRP_FLAG_CUSTOM_OPTION_FOR_MIME = 64
} qrp_option_flag_t;

/* Bit of qrp_option_t.flags. */
#define QRP_OPTION_DELETED 1
/* Bit of qrp_oh_t.flags. */
#define QRP_OH_PERSISTED 1
/* Options whose names are not in the keyword table travel under this key; their text is
 * one byte N, N bytes of name, then the value. */
#define QRP_CUSTOM_OPTION_KEY 199

typedef struct qrp_option {
    qrp_type_t valuetype;
    qrp_state_t state;
    uint8_t flags;
    int32_t key; /* only keys above 0 are real options */
    union {
        int32_t value;
        int64_t value64;
        int64_t tm; /* seconds */
    } u;
    vbuf_t vbuf; /* the value as text; any bytes, NUL-terminated after its length */
} qrp_option_t;

typedef struct qrp_oh {
    pbuf_t options; /* owns its options; slots in insertion order */
    int flags;
    /* Bit (key & 63) is set for the key of every option in options, live or deleted, and may
     * stay set after its options are gone: a clear bit lets a lookup answer "none" without
     * reading a slot. Options enter a holder only through qrp_oh_add0, which sets it. */
    uint64_t keys;
} qrp_oh_t;

/* Gives the name of a key, or NULL when it has none (qrp_getkeyword fits). */
typedef const char *(*qrp_keyname_func_t)(int key);

/* Single options; a NULL option makes setters do nothing and readers return the default. */
qrp_option_t *qrp_option_create(int key);
void qrp_option_init_with_key(qrp_option_t *option, int key);
qrp_option_t *qrp_option_create_int(int key, int32_t value);
qrp_option_t *qrp_option_create_int64(int key, int64_t value);
qrp_option_t *qrp_option_create_time(int key, time_t value);
qrp_option_t *qrp_option_create_string(int key, const char *bytes, int len);
void qrp_option_init_int(qrp_option_t *option, int key, int32_t value);
void qrp_option_init_time(qrp_option_t *option, int key, time_t value);
void qrp_option_init_string(qrp_option_t *option, int key, const char *bytes, int len);
void qrp_option_init_vbuf(qrp_option_t *option, int key, const vbuf_t *buf);
void qrp_option_init_from(qrp_option_t *dest, const qrp_option_t *src);
qrp_option_t *qrp_option_dup(const qrp_option_t *option);
/* Releases the text storage; the option stays usable and reads as absent. */
void qrp_option_clear(qrp_option_t *option);
void qrp_option_free(qrp_option_t *option);

void qrp_option_setint(qrp_option_t *option, int32_t value);
void qrp_option_setint64(qrp_option_t *option, int64_t value);
void qrp_option_settime(qrp_option_t *option, time_t value);
/* A negative len takes the bytes up to their NUL; NULL bytes set an empty text. */
void qrp_option_setstring(qrp_option_t *option, const char *bytes, int len);
void qrp_option_set_vbuf(qrp_option_t *option, const vbuf_t *buf);
void qrp_option_setdeleted(qrp_option_t *option, int deleted);
int qrp_option_isdeleted(const qrp_option_t *option);

const char *qrp_option_get2(const qrp_option_t *option, int *len);
const char *qrp_option_get(const qrp_option_t *option);
int32_t qrp_option_getint(const qrp_option_t *option, int32_t def);
int64_t qrp_option_getint64(const qrp_option_t *option, int64_t def);
time_t qrp_option_gettime(const qrp_option_t *option, time_t def);

/* Holders. */
qrp_oh_t *qrp_options_alloc(int size);
void qrp_oh_init(qrp_oh_t *oh, int size);
void qrp_oh_init_empty(qrp_oh_t *oh);
void qrp_oh_clear(qrp_oh_t *oh);
void qrp_oh_destroy(qrp_oh_t *oh);
void qrp_options_free(qrp_oh_t *oh);
void qrp_oh_free_ptr(qrp_oh_t **ohp);
int qrp_oh_noptions(const qrp_oh_t *oh);

void qrp_oh_add0(qrp_oh_t *oh, qrp_option_t *option);
void qrp_option_add2(qrp_oh_t *oh, int key, const char *bytes, int len);
void qrp_option_add(qrp_oh_t *oh, int key, const char *text);
void qrp_option_addbuf(qrp_oh_t *oh, int key, const vbuf_t *buf);
void qrp_option_addint(qrp_oh_t *oh, int key, int32_t value);
void qrp_option_addint64(qrp_oh_t *oh, int key, int64_t value);
void qrp_option_addtime(qrp_oh_t *oh, int key, time_t value);
/* The broken-down time is local time. */
void qrp_option_addtm(qrp_oh_t *oh, int key, const struct tm *tm);

qrp_option_t *qrp_option_get0(const qrp_oh_t *oh, int key);
const char *qrp_oh_get2(const qrp_oh_t *oh, int key, int *len);
const char *qrp_oh_get(const qrp_oh_t *oh, int key);
int32_t qrp_oh_getint(const qrp_oh_t *oh, int key, int32_t def);
int64_t qrp_oh_getint64(const qrp_oh_t *oh, int key, int64_t def);
time_t qrp_oh_gettime(const qrp_oh_t *oh, int key, time_t def);
qrp_option_t *qrp_oh_get_deleted(const qrp_oh_t *oh, int key);
/* Appends pointers to the texts (not copies), so out must not own its elements. */
void qrp_option_getpbuf(const qrp_oh_t *oh, int key, pbuf_t *out);

void qrp_option_delete(qrp_oh_t *oh, int key);
void qrp_option_replace2(qrp_oh_t *oh, int key, const char *bytes, int len);
/* A NULL text deletes the key. */
void qrp_option_replace(qrp_oh_t *oh, int key, const char *text);
void qrp_option_replace_vbuf(qrp_oh_t *oh, int key, const vbuf_t *buf);
void qrp_option_replaceint(qrp_oh_t *oh, int key, int32_t value);
void qrp_option_replaceint64(qrp_oh_t *oh, int key, int64_t value);
void qrp_option_replacetime(qrp_oh_t *oh, int key, time_t value);
/* Takes the option in every case. */
void qrp_oh_replace0(qrp_oh_t *oh, qrp_option_t *option);

qrp_oh_t *qrp_oh_duplicate(const qrp_oh_t *oh);
void qrp_oh_copy(const char *id, const qrp_oh_t *src, qrp_oh_t *dest);
void qrp_oh_sort(qrp_oh_t *oh);
void qrp_oh_saved(qrp_oh_t *oh);
int qrp_oh_persisted(const qrp_oh_t *oh);

/* Bare arrays of options: the array is created (owning its options) when *pbufp is NULL. */
void qrp_option_add2pbuf2(pbuf_t **pbufp, int key, const char *bytes, int len);
void qrp_option_add2pbuf(pbuf_t **pbufp, int key, const char *text);

/* Printing. */
void qrp_option_print(const qrp_option_t *option, vbuf_t *out, int flags);
/* hexkeys: optional list of keys ended by -1 whose values are printed as hex. */
void qrp_print(const qrp_oh_t *oh, vbuf_t *out, qrp_keyname_func_t namefunc, const int *hexkeys);
void qrp_print_int(vbuf_t *out, int64_t value, int key, qrp_keyname_func_t namefunc);
void qrp_print_vbuf(vbuf_t *out, const vbuf_t *value, int key, qrp_keyname_func_t namefunc,
                    int flags);

#ifdef __cplusplus
}
#endif

#endif
