/* Delivery-report tracking: one record per message that asked for a report (or for which the
 * gateway asked the SMSC for one), filed by message id and, once the SMSC accepted the
 * message, by the SMSC's id, so that the SMSC's report finds its way back to the originator. */
#ifndef KUV_MESSAGES_DLR_H
#define KUV_MESSAGES_DLR_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "foundation/lock.h"
#include "foundation/pbuf.h"
#include "foundation/vbuf.h"
#include "messages/option.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qeid_s qeid_t;

typedef struct QE QE;
typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct dirinfo_t dirinfo_t;
typedef struct dlrinfo_t dlrinfo_t;
typedef struct dlr_t dlr_t;

/* A report request: the DLR option (key 19) and QE.wants_dlr. */
typedef int32_t dlrvalue_t;

#define DLRVALUE_FINAL 0x1
#define DLRVALUE_INTERMEDIATE 0x2
#define DLRVALUE_FAKE 0x4
#define DLRVALUE_NONE_WHEN_DELIVERED 0x8
#define DLRVALUE_ONLY_WHEN_DELIVERED 0x10
#define DLRVALUE_PROXY 0x20

/* Bits of dlr_t.flags. */
#define DLR_FLAG_OKTOREMOVE 0x1
#define DLR_FLAG_FAKE 0x2
#define DLR_FLAG_EXPIRED 0x4
#define DLR_FLAG_PASSED_ON 0x8
#define DLR_FLAG_EXPIRES_STATUS 0xF0 /* status to report on expiry, bits 4 to 7 */
#define DLR_FLAG_FREEIT 0x100
#define DLR_FLAG_STORED 0x200
#define DLR_FLAG_KEEP_STORED 0x400
#define DLR_FLAG_DIRTY 0x800
#define DLR_FLAG_IN_TC 0x1000
#define DLR_FLAG_IN_LEVELDB 0x2000
#define DLR_FLAG_HLR_LOOKUP 0x4000
#define DLR_FLAG_CANCELLED 0x8000

/* Message types used by the report path (MSGTYPE, key 25). */
#define DLR_MSGTYPE_NORMAL 1
#define DLR_MSGTYPE_DLR 5
#define DLR_MSGTYPE_DELETE 14
#define DLR_MSGTYPE_QUERY_RESP 15
#define DLR_MSGTYPE_MODIFY 17
#define DLR_MSGTYPE_TUNNEL_DLR 20
#define DLR_MSGTYPE_HLR_LOOKUP 21

/* Result code of the intake for a report request refused while the tracking is full. */
#define DLR_RESULT_TOO_MANY 17

/* An address as it came in, with its type of number and numbering plan. */
typedef struct typed_address_t {
    int32_t ton;     /* qrp_addrton_t */
    int32_t npi;     /* qrp_addrnpi_t */
    vbuf_t *address; /* owned, NULL when unset */
} typed_address_t;

/* Filter of a record's reports: 0 suppresses the report. */
typedef int (*dlr_callback_t)(dlr_t *dlr, int status, void *data);

/* The tracking record of one message. */
struct dlr_t {
    char *id;
    dlrvalue_t status; /* the request without the fake bit */
    time_t created;
    time_t expires;
    time_t expired;
    time_t submitted;
    time_t donets;
    char *sourceaddr;
    typed_address_t *sourceaddrin;
    char *destaddr;
    typed_address_t *destaddrin;
    char *keyword;                 /* the SMSC's id of the message */
    const char *keyword_without_0; /* into keyword, past its leading zeros */
    char *keywordin;               /* the id by which the originator knows the message */
    char *connectorname;
    char *route;
    char *xusername;
    char *dlraddress;
    char *dlrpid;
    int32_t flags;
    int32_t busy; /* hold count: 0 or 1 */
    void *callbackdata;
    dlr_callback_t callback;
    char *pluginarg;
    char *filename;
    dirinfo_t *dirinfo;
    struct timeval delay;
    pbuf_t *parts; /* ids of part messages (owned texts), or NULL */
    qrp_oh_t options;
    char *remoteip;
    /* The tracking's own: the record's block (0: each field is a heap block of its own; else
     * the record, its two addresses and the texts it was made with are one block of this
     * many bytes, and a text replaced later is a heap block of its own), and the hashes of
     * id and keyword_without_0 as the index took them, each valid while its text is the one
     * named beside it; and how many times the record is filed under keyword_without_0 (0:
     * not filed, so its removal looks nothing up). Zero in a new record; a copy reads them,
     * never frees by them. */
    uint32_t blocklen;
    uint32_t kwfiled;
    uint64_t idhash;
    const char *idhash_of;
    uint64_t kwhash;
    const char *kwhash_of;
};

/* The driver's answer to a report operation (the QE's response callback type). */
typedef void (*dlr_post_response_t)(connectorchild_t *cc, QE *qe, int status);

/* An incoming report as a driver or connector parsed it. */
struct dlrinfo_t {
    int32_t messlen;
    int32_t status; /* qrp_status_t */
    int32_t bufferedstatus;
    int32_t message_error;
    int32_t network_error;
    int32_t npdus;
    time_t sdate;
    time_t ddate;
    time_t received_at;
    const char *mess; /* not owned */
    int32_t *delayed;
    QE *qe;
    dlr_post_response_t post_response;
    dlr_post_response_t dlr_post_response;
    void *proxydata; /* owned */
    connectorchild_t *cc;
    vbuf_t keyword;
    vbuf_t err;
    vbuf_t infotext;
    vbuf_t mcc;
    vbuf_t mnc;
    vbuf_t msc;
    vbuf_t imsi;
    vbuf_t sourceaddr;
    vbuf_t destaddr;
    vbuf_t statustext;
    qrp_oh_t *oh; /* not owned */
    vbuf_t service_type;
    vbuf_t part_id;
    int32_t refused_idlen; /* the length of a message id the report gave that was too long to
                              be one (left out of keyword), 0 when none */
};

/* The state of one search for the record of a report. */
typedef struct dlrfindarg_t dlrfindarg_t;
typedef int (*dlr_isnode_func_t)(dlr_t *dlr, dlrfindarg_t *arg);
struct dlrfindarg_t {
    const char *keyword;
    const char *destaddr;
    const char *sourceaddr;
    int64_t keywordint;
    dlr_t *perfect;
    dlr_t *best;
    dlr_t *id0;
    int minmatchlengthdest;
    int minmatchlengthsource;
    dlr_isnode_func_t func;
    dlrinfo_t *info;
    connectorchild_t *cc;
    int certain; /* 1 (a report): a perfect match that another record shares gives none */
};

/* What a report message carries while the session proxy waits for its answer. */
typedef struct dlr_response_t {
    dlr_t *dlr; /* still held */
    int status;
} dlr_response_t;

/* Addresses. */
typed_address_t *typed_address_create(void);
void typed_address_free(typed_address_t *ta);
void typed_address_set(typed_address_t *ta, const char *text, int ton, int npi);
void typed_address_set_qe(typed_address_t *ta, QE *qe, int key);

/* Records. */
dlr_t *dlr_create(void);
void dlr_free(dlr_t *dlr);
void dlr_set_keyword_without_0(dlr_t *dlr);
void dlr_cache(dlr_t *dlr);
int dlr_save(dlr_t *dlr);
dlr_t *dlr_extractbyid(const char *id);
dlr_t *dlr_extractbyqe(QE *qe);
void dlr_release(dlr_t *dlr);
void dlr_remove(dlr_t *dlr);
void dlr_remove_locked(dlr_t *dlr);
int dlr_keepifneeded(dlr_t *dlr, int status);
int dlr_permanentstatus(int status);
int dlr_get_expires_status(connector_t *connector);
void dlr_setsubmitted2(dlr_t *dlr, time_t t);
void dlr_setdone2(dlr_t *dlr, time_t t);
void dlr_unlink(dlr_t *dlr);
/* Ordered-list comparisons: by created, expires or expired, then by id. */
int dlr_compare(const void *a, const void *b);
int dlr_compare_expires(const void *a, const void *b);
int dlr_compare_expired(const void *a, const void *b);

/* Module life. */
int dlr_init(void);
struct dynconf3_s;
void dlr_refresh(struct dynconf3_s *conf);
void dlr_shutdown(void);
void dlr_flush(int forced);

/* The GENERAL settings that dlr_refresh reads, and PERSISTDLRS. */
typedef struct dlr_settings_t {
    int dlrssize;        /* DLRSSIZE */
    int dlrssize_reject; /* DLRSSIZE_REJECT */
    int dlrvp;           /* DLRVP */
    struct timeval dlr_delay;
    int expires_status; /* DLR_EXPIRES_STATUS */
    int expires_error;  /* DLR_EXPIRES_ERROR */
    int persistdlrs;    /* PERSISTDLRS */
    int unmatched_hold; /* DLR_UNMATCHED_HOLD: seconds a report waits for its SMSC id */
    int unmatched_max;  /* DLR_UNMATCHED_MAX: reports waiting at most */
} dlr_settings_t;
void dlr_settings_get(dlr_settings_t *out);
void dlr_settings_set(const dlr_settings_t *in);
/* How many records are in memory (the size of list_expires). */
int dlr_count(void);

/* Walks over the records for the expiry, the trim, the export and the store's rewrite.
 * The _locked forms are called with every shard of the index held (dlr_lock); a record taken
 * out of an ordered list stays in the maps and goes back with dlr_list_insert_locked.
 * dlr_remove_locked gives up what the caller holds: the record's shard, or all after dlr_lock. */
#define DLR_LIST_TRIM 0    /* trimlist, by created */
#define DLR_LIST_EXPIRES 1 /* list_expires, by expires */
#define DLR_LIST_EXPIRED 2 /* list_expired, by expired */
void dlr_lock(void);
void dlr_unlock(void);
int dlr_list_size_locked(int list);
/* Takes the first record of the list out of it; NULL when the list is empty. */
dlr_t *dlr_list_extractfirst_locked(int list);
/* Puts a record that is in memory into the list at the place its time gives (again). */
void dlr_list_insert_locked(int list, dlr_t *dlr);
void dlr_list_remove_locked(int list, dlr_t *dlr);
/* Visits every record in memory; a visitor result of 0 ends the walk. The visitor runs with
 * dlr_lock held and must not call back into the tracking. Returns the records visited. */
typedef int (*dlr_visit_t)(dlr_t *dlr, void *arg);
int dlr_foreach_locked(dlr_visit_t visit, void *arg);
int dlr_foreach(dlr_visit_t visit, void *arg);
/* Visits every keyword array (records filed by SMSC id; the array does not own them) in the
 * order the keywords were filed, dlr_lock held; a result of 0 ends the walk. */
typedef int (*dlr_kwvisit_t)(pbuf_t *records, void *arg);
int dlr_foreach_keyword_locked(dlr_kwvisit_t visit, void *arg);

/* Incoming reports. */
dlrinfo_t *dlrinfo_create(void);
void dlrinfo_free(dlrinfo_t *info);
void dlrinfo_free_ptr(dlrinfo_t **infop);

/* Report requests. */
int dlr_allow_new(void);
/* 0, or DLR_RESULT_TOO_MANY when a new record would pass DLRSSIZE_REJECT (none is made). */
int dlr_add(connectorchild_t *cc, QE *qe, dlrvalue_t dlrvalue);
/* dlr_add for an entry whose id was drawn for it just now, so that no record can carry it yet:
   the index is not searched first. */
int dlr_add_new(connectorchild_t *cc, QE *qe, dlrvalue_t dlrvalue);
dlr_t *dlr_add0(connectorchild_t *cc, QE *qe, dlrvalue_t dlrvalue);
const char *dlr_get_kuv_id(QE *qe);
void dlr_setsubmitted_or_fake(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest);
/* Asks the cache for where the entry's record was filed (QE.dlr_ref), a little before
   dlr_setsubmitted_or_fake looks there. A hint: nothing is read, so a filing erased or taken
   by another record meanwhile is harmless. */
void dlr_prefetch_filing(const QE *qe);
int dlr_update(connectorchild_t *cc, QE *qe, const char *keyword);
void dlr_update_charge(connectorchild_t *cc, dlr_t *dlr, QE *qe);

/* Matching incoming reports and building report messages. */
int dlr_extract_and_send(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                         dlrinfo_t *info, qeid_t *id);
dlr_t *dlr_extract(connectorchild_t *cc, const char *keyword, dlrinfo_t *info);
dlr_t *dlr_findbykeyword(dlrfindarg_t *arg);
/* After a search of this thread that found its SMSC id on more than one message and so gave
 * the report to none: two of those messages' ids, joined by "' and `"; else "". */
const char *dlr_last_ambiguity(void);
dlr_t *dlr_extract_in_kwmap(dlrfindarg_t *arg, const char *keyword, int keywordlen);
int dlr_isnode(dlr_t *dlr, dlrfindarg_t *arg);
int dlr_isnode_nokeyword(dlr_t *dlr, dlrfindarg_t *arg);
int dlr_matchend(const char *a, const char *b);
void dlr_send(connectorchild_t *cc, QE *qe, int status, int protostatus, const char *errtext);
/* A thread taking in a batch of an instance's reports (the receipts of a read) asks where
 * they may go, to a proxy partner or not, once for the batch: from dlr_batch_begin to
 * dlr_batch_end the reports of cc go by what was found at the start, as the reports of a
 * single read are all taken at one moment. */
void dlr_batch_begin(connectorchild_t *cc);
void dlr_batch_end(void);
int dlr_send2(connectorchild_t *cc, dlr_t *dlr, const char *sourceaddr, const char *destaddr,
              dlrinfo_t *info, qeid_t *id);
QE *dlr_createqe(connector_t *connector, dlr_t *dlr, int status);
void dlr_addroute(QE *qe, dlr_t *dlr);
void dlr_keep_or_remove(QE *qe, dlr_t *dlr, int status);
void dlr_post_response(connectorchild_t *cc, QE *qe, int status);
dlr_response_t *dlr_response_create(dlr_t *dlr, int status);
void dlr_trim_unmatched(void);
void dlr_post_delayed_reponse(connectorchild_t *cc, dlr_t *dlr);
void dlr_clear_unmatched(connectorchild_t *cc);

/* A protocol that does not order an SMSC's report after its answer to the message (SMPP)
 * may see the report first, while no record knows the SMSC's id yet. Such a report can wait
 * for it: dlr_extract_and_send_or_hold is dlr_extract_and_send, except that a report naming
 * an SMSC id that matches nothing, or one behind another report of that id still waiting, is
 * taken onto the waiting list (DLR_HELD) and the driver does not answer it yet. The
 * expiry turn matches it once the id is known, or, DLR_UNMATCHED_HOLD seconds after it came,
 * takes it as unmatched with a log line naming its id; then answer(cc, ctx) is called once,
 * after the report's entry was stored, so that the driver answers the report's operation.
 * A report of an instance that disconnects is dropped unanswered (its peer sends it again);
 * with DLR_UNMATCHED_MAX reports waiting, or without a hold, the report goes as in
 * dlr_extract_and_send, with a log line naming its id when it matched nothing. */
#define DLR_HELD 2
typedef void (*dlr_hold_answer_t)(connectorchild_t *cc, uint64_t ctx);
int dlr_extract_and_send_or_hold(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                                 dlrinfo_t *info, dlr_hold_answer_t answer, uint64_t ctx);
/* How many reports wait. */
int dlr_unmatched_count(void);

/* For the module's own files: the lock that guards a record's hold count and flags (its
 * shard's), and the settings as its hot paths read them (without the settings lock). */
mutex_t *dlr_record_lock(const dlr_t *dlr);
/* The hash of the record's id, as the tracking's maps take it (0 without an id). */
uint64_t dlr_idhash(const dlr_t *dlr);
/* dlr_keepifneeded for a caller that holds the record's lock (dlr_record_lock): the lock is
 * given up, and a record that is finished leaves under that same hold. */
int dlr_keepifneeded_locked(dlr_t *dlr, int status);
const dlr_settings_t *dlr_settings_live(void);

#ifdef __cplusplus
}
#endif

#endif
