/* The message id sequence: 64-bit ids unique per gateway node that never repeat across
 * restarts, even after a crash, because the end of each reserved window of ids reaches the
 * disk before any id from it is handed out. Optionally the id text is a random UUID. */
#ifndef KUV_STORES_SEQNO_H
#define KUV_STORES_SEQNO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SEQNO_NODE_FACTOR 1000000000000000LL /* 10^15 */
#define SEQNO_MAX_NODEID 8999

/* The GENERAL settings the sequence reads. */
typedef struct seqno_settings_s {
    long nodeid;   /* NODEID, not yet validated */
    long idwindow; /* IDWINDOW, below 1 taken as 1 */
    int uuid;      /* UUID */
} seqno_settings_t;

/* 0 or -1 (a legacy hash file that exists but cannot be opened). backend is the number
 * chosen for BACKEND_SEQNO (4: LevelDB takes part). */
int qe_seqno_init_with(const seqno_settings_t *settings, int backend);
/* 0 with the next id in *id and its text (40 bytes at least) in idtext; -1 when the window
 * holding the id could not be written: no id is handed out then. */
int xgetseqno(int64_t *id, char *idtext);
/* The same draw with one hold of the sequence's lock: 0 with the id in *id when id texts are
 * its decimal digits (idtext is then left as it is), 1 when they are UUIDs (one written to
 * idtext, 40 bytes at least), -1 as xgetseqno. */
int seqno_draw(int64_t *id, char *idtext);
/* The next id, or -1 when its window could not be written. */
int64_t getseqno2(void);
void qe_seqno_shutdown(void);
/* Moves the sequence on so that the next id drawn lies beyond id (an id of this node that the
 * stores hold): 1 when it was behind, 0 when it was not, -1 when the sequence is not open. */
int seqno_move_past(int64_t id);
/* The ids that can be drawn now without a write of the window. */
long seqno_left(void);
/* Makes sure that n ids can be drawn without a further write, writing one window that holds
 * them (IDWINDOW ids when more) when fewer are left: 0, or -1 when that write failed. */
int seqno_reserve(long n);
/* seqno_reserve for ids the window holds already, with one hold of the sequence's lock: 1 when
 * n ids are left (the next window asked for ahead as seqno_reserve asks for it), else 0 with
 * nothing done, for the caller to reserve what its whole read needs. */
int seqno_reserve_held(long n);

typedef struct dynconf3_s dynconf3_t;

/* Reads NODEID, IDWINDOW and UUID from the configuration's GENERAL values. */
int qe_seqno_init(dynconf3_t *dc, int backend);
int qe_seqno_get_nodeid(dynconf3_t *dc);
int get_nodeid(dynconf3_t *dc);

/* NODEID as validated: values above 8999 are logged and give 0. */
int seqno_validate_nodeid(long nodeid);
int64_t seqno_nodeno(int64_t id);
int64_t seqno_nodemask(int64_t node);
int64_t seqno_get_next(int64_t id);

#ifdef __cplusplus
}
#endif

#endif
