/* Concatenated SMS as one message. Incoming (MERGE_IN): each part is answered at once with
 * an id of its own, kept in the "merge" store and routed as one merged entry once every part
 * is in, or part by part after MERGE_EXPIRES. Outgoing (MERGE): parts taken from a queue are
 * parked per connector until the set is complete and then sent as one entry. */
#ifndef KUV_CONNECTORS_MERGE_H
#define KUV_CONNECTORS_MERGE_H

#include <time.h>

#include "connectors/connector-types.h"
#include "foundation/pbuf.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bit of QE.flags: the entry is a part of a merged incoming message (no route-log row). */
#define QE_FLAG_MERGED_PART 0x200

/* ---- Reassembly before sending ---- */

/* One set of parts parked on a sending connector, under the connector's mergelock. */
typedef struct qe_mergeinfo_s {
    time_t expires;       /* the parts are released one by one from then on */
    int nparts;           /* concatenation maximum of the part that created the entry */
    profiling_t profdata; /* queue time, handed on to the merged entry */
    pbuf_t *parts;        /* nparts slots, slot i part i+1; the slots do not own the parts */
} qe_mergeinfo_t;

qe_mergeinfo_t *qe_mergeinfo_create(int nparts, time_t now);
/* Releases the slots and the measurement, not the parts. */
void qe_mergeinfo_free(qe_mergeinfo_t *info);
/* The table's release: parts still parked are freed too (their stored copies stay). */
void qe_mergeinfo_release(void *info);

/* 1 when the connector has MERGE and the entry is a part (header, 2 or more parts, a
 * sequence from 1 to the maximum). */
int connector_shouldmerge(connectorchild_t *cc, QE *qe);
/* SOURCEADDR/DESTADDR/reference/maximum into key. */
void connector_build_mergekey(connectorchild_t *cc, QE *qe, vbuf_t *key);
/* The entry to send now (the entry itself, an earlier copy of its part, or the merged entry),
 * or NULL when the part stays parked. */
QE *connector_merge(connectorchild_t *cc, QE *qe, time_t now);
/* A part released because its set waited longer than MERGE_EXPIRES, or NULL. */
QE *connector_merge_expired(connectorchild_t *cc, time_t now);
/* Takes a leaving part out of its slot; an entry left without parts is removed. */
void connector_unmerge(connectorchild_t *cc, QE *qe);
void connector_copyfrompart(qrp_option_t *option, QE *merged);

/* Joining the texts of parts into merged (CHARCODE, ORIGINAL_CHARCODE and MESSAGE); the
 * total length. */
int merge_get_target_charcode(pbuf_t *parts);
int merge_bodies(connectorchild_t *cc, QE *merged, pbuf_t *parts);

/* ---- Merging incoming parts ---- */

typedef struct merge_in_qe_and_id_s {
    QE *qe;      /* owned until handed out */
    char id[41]; /* the part's message id: the key of its row in the merge store */
} merge_in_qe_and_id_t;

typedef struct merge_in_info_s {
    time_t expires; /* released incomplete after this second */
    int concatmax;
    vbuf_t key;
    pbuf_t *parts; /* of merge_in_qe_and_id_t, one slot per part; owns its records */
} merge_in_info_t;

merge_in_qe_and_id_t *merge_in_qe_and_id_create(QE *qe);
/* Deletes the record's store row and frees the part it still owns. */
void merge_in_qe_and_id_free(merge_in_qe_and_id_t *rec);
merge_in_info_t *merge_in_info_create(const vbuf_t *key, int concatmax, time_t now);
void merge_in_info_free(merge_in_info_t *info);

/* 1 when the entry was taken as a part (id then holds the id to answer with), else 0. */
int merge_in_add(connectorthread_t *ct, QE *qe, vbuf_t *id);
void merge_add_part(connectorchild_t *cc, QE *qe, time_t now);
void merge_connector(connector_t *connector, time_t now);
/* Result 1 when the message is finished; what was handed out is appended to out. */
int merge_check_parts(connectorchild_t *cc, merge_in_info_t *info, time_t now, pbuf_t *out);
int merge_in_init(void);
void merge_in_shutdown(void);
void merge_in_cleanup(void);

void connector_queue_delete(connectorchild_t *cc, QE *qe);

#ifdef __cplusplus
}
#endif

#endif
