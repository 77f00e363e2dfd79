/* The waiting list of incoming reports that came before the SMSC's id of their message was
 * known, for the report module's own files. */
#ifndef KUV_MESSAGES_DLR_UNMATCHED_H
#define KUV_MESSAGES_DLR_UNMATCHED_H

#include <stdint.h>

#include "messages/dlr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when a report naming smscid (as matched: after the id strip) waits. */
int dlr_unmatched_waiting(const char *smscid);
/* Takes the report onto the waiting list (1), or, with no hold or the list full, logs that
 * it goes unmatched and leaves it to the caller (0). */
int dlr_unmatched_hold(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                       dlrinfo_t *info, const char *smscid, dlr_hold_answer_t answer, uint64_t ctx);
/* The end of dlr_extract_and_send once its record d (or NULL) is known: the report is passed
 * on, or to the failover connector, and freed. */
int dlr_report_finish(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                      dlrinfo_t *info, dlr_t *d, const char *smscid, qeid_t *id);

#ifdef __cplusplus
}
#endif

#endif
