/* The side lanes of an outgoing reader (connector-lane.cpp). */
#ifndef KUV_CONNECTORS_CONNECTOR_LANE_H
#define KUV_CONNECTORS_CONNECTOR_LANE_H

#include "connectors/connector-types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The side lanes of an outgoing reader (connector-lane.cpp): requests the reader hands over
 * (receipts) are taken in and answered by threads of their own, each read's requests only
 * after the answers read before them are completed. A request goes to the lane of its key:
 * requests of one key are taken in in the order read, those of different keys in any order.
 * The reader opens them (cc_lane_open) before its first read and hands what it posted during
 * a read over at the read's end (cc_lane_release); cc_lane_post is 1 when a lane took the
 * request (the function runs on that lane with the bytes), 0 when the caller must handle it
 * itself (no lanes on this thread for cc). cc_lane_owed counts requests handed over and not
 * yet handled, over all lanes; cc_lane_close hands over the rest, waits until all are handled
 * and ends the lanes. All are calls of the reader's thread. */
typedef void (*cc_lane_func_t)(connectorthread_t *ct, const void *bytes, int len);
void cc_lane_open(connectorchild_t *cc);
/* How many lanes readers start from now on (bounded by the machine's cores); 0: the built-in
 * number. */
void cc_lane_set_count(int n);
int cc_lane_post(connectorchild_t *cc, cc_lane_func_t fn, const void *bytes, int len, unsigned key);
/* The same for a request the reader has made into an object: when a lane took it (1), fn runs
 * on that lane with obj and free(obj) follows; when 0, obj stays the caller's. */
typedef void (*cc_lane_obj_func_t)(connectorthread_t *ct, void *obj);
int cc_lane_post_obj(connectorchild_t *cc, cc_lane_obj_func_t fn, void *obj, void (*free)(void *),
                     unsigned key);
void cc_lane_release(connectorchild_t *cc);
int cc_lane_owed(connectorchild_t *cc);
void cc_lane_close(connectorchild_t *cc);

#ifdef __cplusplus
}
#endif

#endif
