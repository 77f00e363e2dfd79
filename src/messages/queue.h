/* The queue entry: the in-memory message that drivers build, the engine routes, queues, sends
 * and completes, and the stores save. Its data is reached by option key, whether the key lives
 * in a field of the entry, in its user data header or in its option list. */
#ifndef KUV_MESSAGES_QUEUE_H
#define KUV_MESSAGES_QUEUE_H

#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include "foundation/lock.h"
#include "foundation/pbuf.h"
#include "foundation/periodic.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "messages/dlr.h"
#include "messages/option.h"
#include "messages/udh.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QE QE;
typedef struct mms_t mms_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct proxyentryinfo_t proxyentryinfo_t;

/* The deferred step of an entry whose lock is held while it falls due. */
typedef enum qe_op_after_unlock {
    QE_OP_NONE = 0,
    QE_OP_FREE = 1,
    QE_OP_AFTER_SEND = 2
} qe_op_after_unlock_t;

/* Duplicates a driver's protocol data. */
typedef void *(*kuv_func_dup_t)(void *data);
/* How a proxied session answers an entry (or a report for it) once its status is known. */
typedef void (*qe_response_func_t)(connectorchild_t *cc, QE *qe, int status);
/* Called for each option of a walk; the option may be a temporary one built for the walk. */
typedef void (*qe_func_foreach_t)(qrp_option_t *option, void *arg);

/* The id of a received message as a number and as its text. */
typedef struct qeid_s {
    int64_t i;
    char s[40];
} qeid_t;

/* A number of an entry kept in a field of its own: what an option of type QRP_TYPE_INT keeps
 * (value, type, persistence state, deleted mark) without its text, which a walk over the
 * entry's options makes when it reports the field. An entry has eighteen of them. */
typedef struct qe_intfield {
    int32_t value;
    int8_t valuetype; /* QRP_TYPE_NONE or QRP_TYPE_INT */
    uint8_t state;    /* qrp_state_t */
    uint8_t flags;    /* QRP_OPTION_DELETED */
    uint8_t reserved;
} qe_intfield_t;

/* Bit of QE.flags: the entry is being merged from concatenated parts. */
#define QE_FLAG_MERGING 0x4
/* Bit of QE.udh_flags: the last header update failed while a header was present. */
#define QE_UDH_FLAG_FAILED 0x1

struct QE {
    /* What a queue's order and a fetch read of an entry sits in its first 64 bytes, one cache
     * line (an entry's block starts on a line): a fetch from behind a long backlog of entries
     * queued long ago then waits for one line of each, not for four. */
    uint8_t npdusacked;
    uint8_t npdusnaked;
    int32_t endmsecs; /* INT32_MIN: unset */
    int32_t flags;
    int32_t instance; /* -1: unset */
    int64_t id_private;
    time_t deltime; /* -1: unset */
    struct timeval holduntil;
    qe_intfield_t qpriority;
    pbuf_t *preferredroute; /* owned */
    int32_t tries;
    dlrvalue_t wants_dlr;
    time_t endsecs; /* -1: unset */
    /* The destination domain of domain-addressed delivery; the engine's qe_free releases
     * it, never qe_free0. */
    struct domaininfo_t *domaininfo;
    qrp_oh_t oh;
    pbuf_t *parts; /* owned */
    qe_response_func_t dlr_post_response;
    qe_response_func_t post_response;
    udh_t *udh;          /* owned */
    url_t *url;          /* owned */
    void *dlr_proxydata; /* owned, plainly freed */
    proxyentryinfo_t *entryinfo;
    /* The decoded MMS (messages/mm1), owned; a duplicate has none until mms_createfromqe
     * rebuilds it from the copied options. */
    mms_t *mms;
    void *proxydata;
    void *op;
    void (*op_free)(void *op);
    void (*proxydata_free)(void *proxydata);
    qrp_option_t connector;
    qrp_option_t destaddr;
    qe_intfield_t dlr;
    qrp_option_t message;
    qe_intfield_t msgtype;
    qrp_option_t origdestaddr;
    qrp_option_t origsourceaddr;
    qrp_option_t route;
    qrp_option_t smscid;
    qrp_option_t sourceaddr;
    qe_intfield_t startmsecs;
    qe_intfield_t startsecs;
    qe_intfield_t vp;
    vbuf_t remoteip;  /* empty: absent */
    vbuf_t xusername; /* empty: absent */
    char id_s[40];    /* empty until an id is set */
    int64_t retry_offset;
    mutex_t *lock;
    qe_op_after_unlock_t op_after_unlock;
    profiling_t profdata;
    kuv_func_dup_t op_dup;
    pbuf_t *merged_parts; /* the array is owned, its elements are not */
    char *fetched_for;
    qrp_state_t udh_state; /* 0 until the header is first set */
    uint8_t udh_flags;
    qe_intfield_t charcode;
    qrp_option_t charge;
    qrp_option_t charge_cost;
    qrp_option_t charge_reseller;
    qe_intfield_t dcs;
    qe_intfield_t destaddrnpi;
    qe_intfield_t destaddrton;
    qe_intfield_t qrpstatus;
    qe_intfield_t msgclass;
    qe_intfield_t msgmode;
    qe_intfield_t npdus;
    qe_intfield_t priority;
    qe_intfield_t smscop;
    qe_intfield_t sourceaddrnpi;
    qe_intfield_t sourceaddrton;
    qrp_option_t sourcesubaddr;
    qrp_option_t username;
    /* The stores' flush that has written every record held when the entry last joined a
     * queue (ldb_flush_mark): its sender writes out that much before the peer sees it. */
    long ldb_mark;
    /* Where the report tracking filed the entry's record at its request (messages/dlr.cpp),
     * so that the submission and the SMSC's answer find it without a search: tried, never
     * trusted. Zero in a new entry and in a copy. */
    uint64_t dlr_ref;
};

/* The state of one walk over an entry's options. */
typedef struct qe_foreach {
    int deleted; /* 0: live options; 1: deleted and absent ones */
    qe_func_foreach_t func;
    void *arg;
    QE *qe;
} qe_foreach_t;

/* Creation and release. */
QE *qe_create(void);
QE *qe_create_at(time_t secs);
QE *qe_create_at_timeval(const struct timeval *tv);
QE *qe_create_at2(time_t secs, long usecs);
/* An entry made at secs and usecs, with STARTSECS and STARTMSECS of that time, as a
 * connector's new entry has them. */
QE *qe_create_started(time_t secs, long usecs);
void qe_clear(QE *qe);
void qe_free0(QE *qe);
void qe_free_ptr(QE **qep);
/* Releases the entry's header and gives it an empty one (as udh_create(0) makes) kept in the
 * entry's own block, so that a plain entry allocates no header; udh_free of it gives back
 * its elements only, and another header may take its place as before. */
udh_t *qe_plain_udh(QE *qe);
/* A copy that owns all of its data: no id, no domain, MMS, URL, preferred routes or fetch
 * mark; parts, merged parts, proxy data, report-proxy data, entry information and the
 * response callbacks stay with the original; protocol data is copied only by op_dup. */
QE *qe_duplicate(const QE *orgqe);

/* Identity and small accessors. */
const char *qe_id_s(const QE *qe);
int64_t qe_id_i(const QE *qe);
/* The entry's id, as number and text, into id. */
void qe_id_copy(const QE *qe, qeid_t *id);
/* Gives the entry the id, as qe_option_replace with the id's decimal digits does, without
 * the text being written out and read back. */
void qe_set_id(QE *qe, int64_t id);
int qe_gettries(const QE *qe);
void qe_setmerging(QE *qe, int flag);
int qe_ismerging(const QE *qe);
int qe_statusok(int status);
time_t qe_expire_at(QE *qe);

/* Reading. */
const char *qe_option_get2(QE *qe, int key, int *len);
const char *qe_option_get(QE *qe, int key);
void qe_option_to_vbuf(QE *qe, int key, vbuf_t *out);
/* flags bit 0: the text came from MESSAGE_NOT_PERSISTED. */
const char *qe_get_message(QE *qe, int *len, int *flags);
int32_t qe_option_getint(QE *qe, int key, int32_t def);
int64_t qe_option_getint64(QE *qe, int key, int64_t def);
time_t qe_option_gettime(QE *qe, int key, time_t def);
int qe_option_gettype(QE *qe, int key);
/* 1 when qe_option_get2 gives a text or qe_option_getint64 a number other than INT64_MIN. */
int qe_option_present(QE *qe, int key);
/* 1 for a key whose number has a place of its own in every entry: qe_option_present says 1 and
   qe_option_gettype QRP_TYPE_INT whatever the entry holds, and only its value tells whether it
   was set. */
int qe_option_number_key(int key);

/* Adding and setting; a NULL entry is ignored. */
void qe_option_add2(QE *qe, int key, const char *bytes, int len);
void qe_option_add(QE *qe, int key, const char *text);
void qe_option_addvbuf(QE *qe, int key, const vbuf_t *buf);
void qe_option_addint(QE *qe, int key, int32_t value);
void qe_option_addint64(QE *qe, int key, int64_t value);
void qe_option_addtime(QE *qe, int key, time_t value);
/* Takes the option in every case. */
void qe_option_add0(QE *qe, qrp_option_t *option);
void qe_option_add_custom(QE *qe, const char *name, int namelen, const char *bytes, int len);
void qe_option_add_int_custom(QE *qe, int key, const char *bytes, int len);
void qe_option_replace2(QE *qe, int key, const char *bytes, int len);
void qe_option_replace(QE *qe, int key, const char *text);
void qe_option_replace_vbuf(QE *qe, int key, const vbuf_t *buf);
void qe_option_set_vbuf(QE *qe, int key, const vbuf_t *buf);
void qe_option_replaceint(QE *qe, int key, int32_t value);
void qe_option_replaceint64(QE *qe, int key, int64_t value);
void qe_option_replacetime(QE *qe, int key, time_t value);
void qe_option_replace0(QE *qe, qrp_option_t *option);
void qe_set_message_from_hex(QE *qe, const char *hex, int len);
/* Makes the message len bytes long (NUL-terminated) and returns them for the caller to write
 * in place, as a decoder does rather than building the text aside and copying it; the
 * message counts as changed. NULL when len is negative or there is no room. */
char *qe_message_room(QE *qe, int len);
/* 0 when the header parsed, -1 when it did not (the entry is then without a header). */
int qe_update_udh(QE *qe, const void *bytes, int *consumed, int len, int cdma);

/* Deleting. */
void qe_option_delete(QE *qe, int key);
void qe_delete_nonsystem(QE *qe);

/* Walking and copying. */
void qe_foreach_option2(QE *qe, qe_func_foreach_t func, void *arg, int deleted);
void qe_foreach_option(QE *qe, qe_func_foreach_t func, void *arg);
/* The live options qe_foreach_option reports, in its order, for a reader of their key, type
 * and value that changes none of them (the writer of the stored record): the entry's number
 * fields come as options of the number alone, without its text. */
void qe_foreach_value(QE *qe, qe_func_foreach_t func, void *arg);
/* 1 when a live option that qe_foreach_option reports has been stored before (its state is
 * not QRP_STATE_NEW), else 0; the same answer as a walk, without making the options it
 * reports in temporary form. */
int qe_any_option_stored(QE *qe);
void qe_foreach_oh_option(QE *qe, qe_func_foreach_t func, void *arg);
void qe_foreach_keyed_option(QE *qe, int key, qe_func_foreach_t func, void *arg);
void qe_copy_to_oh(QE *qe, qrp_oh_t *oh);

/* Order and export. queuecompare takes two entries (a list comparison function). */
int queuecompare(const void *a, const void *b);
void queue_printxml(FILE *fp, QE *qe);

#ifdef __cplusplus
}

#include <stddef.h>
#include <string.h>

#include "messages/keyword.h"

/* Where each text field of an entry sits, by key; 0 for a key that has none. */
constexpr size_t qe_text_field_offset(int key) {
    switch (key) {
        case QRP_KEY_SOURCEADDR:
            return offsetof(QE, sourceaddr);
        case QRP_KEY_SOURCESUBADDRESS:
            return offsetof(QE, sourcesubaddr);
        case QRP_KEY_DESTADDR:
            return offsetof(QE, destaddr);
        case QRP_KEY_MESSAGE:
            return offsetof(QE, message);
        case QRP_KEY_USERNAME:
            return offsetof(QE, username);
        case QRP_KEY_ROUTE:
            return offsetof(QE, route);
        case QRP_KEY_CONNECTOR:
            return offsetof(QE, connector);
        case QRP_KEY_SMSCID:
            return offsetof(QE, smscid);
        case QRP_KEY_ORIGSOURCEADDR:
            return offsetof(QE, origsourceaddr);
        case QRP_KEY_ORIGDESTADDR:
            return offsetof(QE, origdestaddr);
        case QRP_KEY_CHARGE:
            return offsetof(QE, charge);
        case QRP_KEY_CHARGE_COST:
            return offsetof(QE, charge_cost);
        case QRP_KEY_CHARGE_RESELLER:
            return offsetof(QE, charge_reseller);
        default:
            return 0;
    }
}

/* Where each number field of an entry sits, by key; 0 for a key that has none. */
constexpr size_t qe_number_field_offset(int key) {
    switch (key) {
        case QRP_KEY_SOURCEADDRTON:
            return offsetof(QE, sourceaddrton);
        case QRP_KEY_SOURCEADDRNPI:
            return offsetof(QE, sourceaddrnpi);
        case QRP_KEY_DESTADDRTON:
            return offsetof(QE, destaddrton);
        case QRP_KEY_DESTADDRNPI:
            return offsetof(QE, destaddrnpi);
        case QRP_KEY_VP:
            return offsetof(QE, vp);
        case QRP_KEY_DLR:
            return offsetof(QE, dlr);
        case QRP_KEY_MSGTYPE:
            return offsetof(QE, msgtype);
        case QRP_KEY_MSGCLASS:
            return offsetof(QE, msgclass);
        case QRP_KEY_CHARCODE:
            return offsetof(QE, charcode);
        case QRP_KEY_PRIORITY:
            return offsetof(QE, priority);
        case QRP_KEY_SMSCOP:
            return offsetof(QE, smscop);
        case QRP_KEY_MESSAGEMODE:
            return offsetof(QE, msgmode);
        case QRP_KEY_STATUS:
            return offsetof(QE, qrpstatus);
        case QRP_KEY_STARTSECS:
            return offsetof(QE, startsecs);
        case QRP_KEY_STARTMSECS:
            return offsetof(QE, startmsecs);
        case QRP_KEY_DCS:
            return offsetof(QE, dcs);
        case QRP_KEY_QPRIORITY:
            return offsetof(QE, qpriority);
        case QRP_KEY_PDUSEQMAX:
            return offsetof(QE, npdus);
        default:
            return 0;
    }
}

/* The keys kept in the entry's user data header. */
constexpr bool qe_header_key(int key) {
    return key == QRP_KEY_SOURCEPORT || key == QRP_KEY_DESTPORT || key == QRP_KEY_CONCATSMSREF ||
           key == QRP_KEY_CONCATSMSSEQ || key == QRP_KEY_CONCATSMSMAX;
}

/* The 27 keys whose numbers live in a place of their own rather than in the option list. */
constexpr bool qe_int_key(int key) {
    return qe_number_field_offset(key) != 0 || qe_header_key(key) || key == QRP_KEY_DELTIME ||
           key == QRP_KEY_INSTANCE || key == QRP_KEY_ENDSECS || key == QRP_KEY_ENDMSECS;
}

/* The keys that live in the option list and nowhere else. */
constexpr bool qe_list_key(int key) {
    return key > 0 && key < 512 && qe_text_field_offset(key) == 0 && !qe_int_key(key) &&
           key != QRP_KEY_ID && key != QRP_KEY_MESSAGELEN && key != QRP_KEY_REMOTEIP &&
           key != QRP_KEY_XUSERNAME && key != QRP_KEY_UDH;
}

/* Readers and a setter of the entry's own places for keys known when compiling, as every
 * driver and the engine ask for them on every message: a constant key with a field of its own
 * is read or set in place, a list key the list has never held answers its default, and
 * anything else (or a key known only at run time) goes to the function. The answers are the
 * functions' in every case. */
static inline __attribute__((always_inline)) int qe_inline_holds_(const QE *qe, int key) {
    return (qe->oh.keys & (uint64_t{1} << (static_cast<unsigned>(key) & 63u))) != 0;
}

static inline __attribute__((always_inline)) int32_t qe_option_getint_inline_(QE *qe, int key,
                                                                              int32_t def) {
    if (__builtin_constant_p(key) && qe_number_field_offset(key) != 0) {
        if (!qe) return def;
        const qe_intfield_t *f = reinterpret_cast<const qe_intfield_t *>(
            reinterpret_cast<const char *>(qe) + qe_number_field_offset(key));
        if (!(f->flags & QRP_OPTION_DELETED) && f->valuetype == QRP_TYPE_INT) return f->value;
        return key == QRP_KEY_MESSAGEMODE ? -1 : def;
    }
    if (__builtin_constant_p(key) && qe_list_key(key) && qe && !qe_inline_holds_(qe, key))
        return def;
    return (qe_option_getint)(qe, key, def);
}

/* qrp_option_get2's reading of one of the entry's own text fields, without the call. */
static inline __attribute__((always_inline)) const char *qe_field_text_(const qrp_option_t *o,
                                                                        int *len) {
    if ((o->flags & QRP_OPTION_DELETED) || o->valuetype == QRP_TYPE_NONE) {
        if (len) *len = 0;
        return nullptr;
    }
    if (len) *len = static_cast<int>(o->vbuf.len);
    return o->vbuf.ptr ? o->vbuf.ptr : "";
}

static inline __attribute__((always_inline)) const char *qe_option_get2_inline_(QE *qe, int key,
                                                                                int *len) {
    if (__builtin_constant_p(key) && qe && qe_text_field_offset(key) != 0 &&
        (key != QRP_KEY_MESSAGE || !qe_inline_holds_(qe, QRP_KEY_MESSAGE_NOT_PERSISTED))) {
        return qe_field_text_(reinterpret_cast<const qrp_option_t *>(
                                  reinterpret_cast<const char *>(qe) + qe_text_field_offset(key)),
                              len);
    }
    return (qe_option_get2)(qe, key, len);
}

static inline __attribute__((always_inline)) const char *qe_option_get_inline_(QE *qe, int key) {
    return qe_option_get2_inline_(qe, key, nullptr);
}

static inline __attribute__((always_inline)) void qe_option_replaceint_inline_(QE *qe, int key,
                                                                               int32_t value) {
    if (__builtin_constant_p(key) && qe_number_field_offset(key) != 0) {
        if (!qe) return;
        qe_intfield_t *f = reinterpret_cast<qe_intfield_t *>(reinterpret_cast<char *>(qe) +
                                                             qe_number_field_offset(key));
        f->flags &= static_cast<uint8_t>(~QRP_OPTION_DELETED);
        if (f->valuetype == QRP_TYPE_INT && f->value == value) return;
        f->valuetype = QRP_TYPE_INT;
        f->value = value;
        if (f->state != QRP_STATE_NEW) f->state = QRP_STATE_UPDATED;
        return;
    }
    // A key of the list alone goes straight to the list.
    if (__builtin_constant_p(key) && qe_list_key(key)) {
        if (qe) qrp_option_replaceint(&qe->oh, key, value);
        return;
    }
    (qe_option_replaceint)(qe, key, value);
}

static inline __attribute__((always_inline)) void qe_option_addint_inline_(QE *qe, int key,
                                                                           int32_t value) {
    // A number field takes an added value in place, as a replaced one.
    if (__builtin_constant_p(key) && qe_number_field_offset(key) != 0) {
        qe_option_replaceint_inline_(qe, key, value);
        return;
    }
    (qe_option_addint)(qe, key, value);
}

static inline __attribute__((always_inline)) void qe_option_add_inline_(QE *qe, int key,
                                                                        const char *text) {
    if (__builtin_constant_p(key) && qe_text_field_offset(key) != 0) {
        if (!text || !qe) return;
        const size_t n = strlen(text);
        if (static_cast<int>(n) < 0) return;
        qrp_option_setstring(reinterpret_cast<qrp_option_t *>(reinterpret_cast<char *>(qe) +
                                                              qe_text_field_offset(key)),
                             text, static_cast<int>(n));
        return;
    }
    (qe_option_add)(qe, key, text);
}

static inline __attribute__((always_inline)) int qe_option_number_key_inline_(int key) {
    if (__builtin_constant_p(key))
        return qe_int_key(key) && key != QRP_KEY_DELTIME && key != QRP_KEY_ENDSECS;
    return (qe_option_number_key)(key);
}

#ifndef KUV_QUEUE_OWN_FUNCTIONS
#define qe_option_getint(qe, key, def) qe_option_getint_inline_(qe, key, def)
#define qe_option_get2(qe, key, len) qe_option_get2_inline_(qe, key, len)
#define qe_option_get(qe, key) qe_option_get_inline_(qe, key)
#define qe_option_replaceint(qe, key, value) qe_option_replaceint_inline_(qe, key, value)
#define qe_option_number_key(key) qe_option_number_key_inline_(key)
#define qe_option_addint(qe, key, value) qe_option_addint_inline_(qe, key, value)
#define qe_option_add(qe, key, text) qe_option_add_inline_(qe, key, text)
#endif
#endif

#endif
