/* The record codec of every store: a small tag-length-value scheme (optional fixed header,
 * then fields each introduced by a numeric key) whose bytes are what a running gateway
 * leaves for the next start. Stateless, lock-free; every reader is bounded by the end of its
 * record and refuses a record that ends inside a field. */
#ifndef KUV_STORES_RECORD_H
#define KUV_STORES_RECORD_H

#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "foundation/pbuf.h"
#include "foundation/vbuf.h"
#include "messages/option.h"
#include "messages/queue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qeinfo_s qeinfo_t;
typedef struct dlr_t dlr_t;

/* Writers: append to the buffer, cannot fail. */
void storage_addfieldkey(vbuf_t *buf, int key);
void storage_packint(vbuf_t *buf, int key, int value);
void storage_packtime(vbuf_t *buf, int key, time_t value);
void storage_packbuf2(vbuf_t *buf, int key, const void *bytes, int len);
void storage_packbuf(vbuf_t *buf, int key, const char *s);
void storage_packvbuf(vbuf_t *buf, int key, const vbuf_t *v);
/* Short fields (2-byte big-endian length); values longer than 65535 bytes are cut there. */
void storage_addfield2(vbuf_t *buf, int key, const void *bytes, int len);
void storage_addfield(vbuf_t *buf, int key, const char *s);
void storage_addfield_vbuf(vbuf_t *buf, int key, const vbuf_t *v);
void storage_packoption(vbuf_t *buf, const qrp_option_t *option);
/* Per-option callback of the queue-entry writer (arg: the buffer). */
void qe_storage_pack1(qrp_option_t *option, void *arg);

/* Readers: the position after what was read, or NULL when the record ends too early. */
const char *storage_getfieldkey(const char *p, const char *end, int *key);
const char *storage_unpack_int2(const char *p, const char *end, int *out);
const char *storage_unpack_int4(const char *p, const char *end, int32_t *out);
const char *storage_unpack_suseconds_t(const char *p, const char *end, suseconds_t *out);
const char *storage_unpack_int8(const char *p, const char *end, int64_t *out);
const char *storage_unpack_time_t(const char *p, const char *end, time_t *out);
const char *storage_extractvbuf(const char *p, const char *end, vbuf_t *target);
const char *storage_extractvbufp(const char *p, const char *end, vbuf_t **target);
const char *storage_unpackbuf(const char *p, const char *end, int *key, vbuf_t *target);
const char *storage_unpack_vbufp_64k(const char *p, const char *end, vbuf_t **target);
const char *storage_unpack_string_64k(const char *p, const char *end, char **target);
/* A whole typed option (key, type, value) into a new option. */
const char *storage_extractoption(const char *p, const char *end, qrp_option_t **out);

/* Queue entry: the reserved word and the options (the store writes the connector name and
 * its NUL in front). */
void storage_pack_qe(vbuf_t *buf, QE *qe);
/* The options part of a record into an existing entry; 0 or -1. */
int qe_unpack_options(QE *qe, const char *bytes, int len);

/* Delivery report: 48-byte header, then fields. storage_unpack_dlr gives 0, or -1 for a
 * header cut short or a field that cannot be read. */
void storage_pack_dlr(vbuf_t *buf, const dlr_t *dlr);
int storage_unpack_dlr(dlr_t *dlr, const char *bytes, int len);
int dlr_unpack_options(dlr_t *dlr, const char *p, const char *end);

/* Route status. */
void storage_pack_qeinfo(vbuf_t *buf, const qeinfo_t *info);
int storage_unpack_qeinfo(qeinfo_t *info, const char *bytes, int len);

/* Connector state: the state's flags word. */
void storage_pack_connectorstate_flags(vbuf_t *buf, int flags);
/* 0 (flags set when the record holds them, else unchanged) or -1. */
int storage_unpack_connectorstate_flags(const char *bytes, int len, int *flags);

/* SAT session, as its record holds it: fixed header and buffer fields 0 to 13 (0: the
 * holding list's destination address, 5: the holding pool's name; the others the session's
 * members in key order, see satrec_field_t). */
enum satrec_field_e {
    SATREC_LISTADDR = 0,
    SATREC_DESTFULLNAME = 1,
    SATREC_MESSAGEID = 2,
    SATREC_DESTADDR = 3,
    SATREC_ORIGMESSAGE = 4,
    SATREC_POOLNAME = 5,
    SATREC_REFERENCE = 6,
    SATREC_REFERENCES = 7,
    SATREC_ROUTE = 8,
    SATREC_SAT_SOURCEADDR = 9,
    SATREC_SOURCEADDR = 10,
    SATREC_SOURCEFULLNAME = 11,
    SATREC_SUBJECT = 12,
    SATREC_USERNAME = 13,
    SATREC_NFIELDS = 14
};
typedef struct satrec_s {
    time_t expire;
    int32_t origmessage_charset;
    vbuf_t *fields[SATREC_NFIELDS]; /* NULL or empty: absent */
} satrec_t;
void storage_pack_satrec(vbuf_t *buf, const satrec_t *rec);
/* 0, or -1 for a record of 11 bytes or less or one cut inside a field. The fields read are
 * created in rec (the caller frees them with satrec_clear). */
int storage_unpack_satrec(satrec_t *rec, const char *bytes, int len);
void satrec_clear(satrec_t *rec);

/* Keyword session, as its record holds it. */
typedef struct kwsessionrec_s {
    time_t expires;
    int32_t lifetime;
    int lb;             /* the route target's lb, stored as flag bit 0 */
    vbuf_t *destaddr;   /* key 0 */
    vbuf_t *sourceaddr; /* key 2 */
    vbuf_t *username;   /* key 4: the route target's user name */
    pbuf_t *connectors; /* key 3: connector names (char *), in order */
    pbuf_t *options;    /* key 1: qrp_option_t, in order */
    vbuf_t *group;      /* key 5: the route target's connector group, by name */
} kwsessionrec_t;
void storage_pack_kwsessionrec(vbuf_t *buf, const kwsessionrec_t *rec);
/* The group field comes last: readers that know only keys 0 to 4 stop before it and still
 * load the rest, and records written before it existed simply lack it. */
/* 0, or -1 for a record of 15 bytes or less or one cut inside a field; a key above 5, or a
 * field key cut short at the end, ends the record. */
int storage_unpack_kwsessionrec(kwsessionrec_t *rec, const char *bytes, int len);
void kwsessionrec_clear(kwsessionrec_t *rec);

/* Keyword-store entry, as its record holds it. */
typedef struct kwentryrec_s {
    vbuf_t *qeid_s;     /* key 1 */
    vbuf_t *kw;         /* key 163 */
    vbuf_t *source_out; /* key 8 */
    vbuf_t *dest_out;   /* key 2 */
    vbuf_t *kw_out;     /* key 64 */
    int dlr;            /* key 19, written when 0 or more */
    time_t sent_at;     /* key 95, written when not 0 */
} kwentryrec_t;
void storage_pack_kwentryrec(vbuf_t *buf, const kwentryrec_t *rec);
/* Every complete entry of a keyword-store value, in stored order: a pointer array of new
 * kwentryrec_t (freed with kwentryrec_free), or NULL for an empty value. */
pbuf_t *storage_unpack_kwentryrecs(const char *bytes, int len);
void kwentryrec_free(void *rec);

#ifdef __cplusplus
}
#endif

#endif
