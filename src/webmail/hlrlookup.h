/* What the report tracking uses of the HTTP HLR lookups: the hand-over of a lookup's report
 * to the HTTP request that waits for it. The daemon links the real function; the tools and
 * the unit tests link a neutral stand-in. */
#ifndef KUV_WEBMAIL_HLRLOOKUP_H
#define KUV_WEBMAIL_HLRLOOKUP_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QE QE;
typedef struct connectorchild_s connectorchild_t;

/* Gives the report to the lookup waiting for its MESSAGEIDIN; does not take the message. */
void hlrlookup_reply(connectorchild_t *cc, QE *qe);

#ifdef __cplusplus
}
#endif

#endif
