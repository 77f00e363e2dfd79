/* Modem lines: a Hayes-compatible modem or GSM terminal on a serial device, locked while the
 * gateway holds it; opening and initialising, dialling out, answering calls, hanging up, and
 * reading the modem's result codes. */
#ifndef KUV_WEBMAIL_MODEM_H
#define KUV_WEBMAIL_MODEM_H

#include "connectors/connector-types.h"
#include "foundation/io.h"
#include "foundation/pool.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes a modem line gives (FaxData.message). */
#define MODEM_MSG_NONE -1
#define MODEM_MSG_OK 0
#define MODEM_MSG_CONNECT 1
#define MODEM_MSG_RING 2
#define MODEM_MSG_NOCARRIER 3
#define MODEM_MSG_ERROR 4
#define MODEM_MSG_NODIALTONE 6
#define MODEM_MSG_BUSY 7
#define MODEM_MSG_NOANSWER 8
#define MODEM_MSG_XON 17
#define MODEM_MSG_CED 18

/* Locks, opens, configures and initialises the instance's line (FD->line); 0 or -1. */
int modem_open(connectorchild_t *cc);
/* Opens the line and dials number; the line's last result code (1 connected). */
int modem_connect(connectorchild_t *cc, const char *number);
/* Waits (30 s) on an open line for an incoming call to connect; 0 or -1. */
int modem_answer(connectorchild_t *cc);
/* Hangs up; closes and unlocks the line unless keepopen. */
void modem_disconnect(connectorchild_t *cc, int keepopen);
/* Reads one result into FD->message and FD->msgtxt; 0 or -1 (time-out, closed line). */
int mread_message(FaxData *FD, deadline_t *deadline);
/* The same, taking the len bytes of buf before the line. */
int mread_message_buf(FaxData *FD, const char *buf, int len, deadline_t *deadline);
/* Classifies one text line of the modem into FD->message (and FD->remote_id); the code. */
int msg_parse(FaxData *FD, const char *text);
/* Reads until text has been received; 0, or -1 when the line fails or the deadline passes. */
int mwait_for_message(FaxData *FD, const char *text, deadline_t *deadline);

#ifdef __cplusplus
}
#endif

#endif
