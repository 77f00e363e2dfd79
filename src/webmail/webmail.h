/* What the connector engine and the SMSC drivers use of the web, mail, MMS and device
 * connectors: their set-up functions and session loops, the modem line, the GSM 7-bit
 * packing of the device drivers, driver libraries and the decoded message record that
 * driver libraries and HTTP client connectors encode. */
#ifndef KUV_WEBMAIL_WEBMAIL_H
#define KUV_WEBMAIL_WEBMAIL_H

#include <stdint.h>
#include <time.h>

#include "connectors/connector-split.h"
#include "foundation/pool.h"
#include "webmail/modem.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mms_t mms_t;

/* A decoded message, handed across the seams where a queue entry is too much (driver
 * libraries, HTTP request formats, WUJ plugins). Addresses are adapted for sending; -1 marks
 * an unset number unless noted, the smallest integer an unset vp. */
struct message_s {
    char *id;
    char *sourceaddr, *destaddr;
    int sourceaddr_ton, sourceaddr_npi, destaddr_ton, destaddr_npi;
    udh_t *udh;
    int dcs;      /* 0: not given */
    int charcode; /* 0: unknown */
    vbuf_t *message;
    int len;
    int vp;
    int dlr;
    int messagetype;
    mms_t *mmsbody; /* the entry's MMS body; not owned */
    pbuf_t *pdus;
    char *messageid_in;
    int status;
    int msgclass;
    time_t deltime;
    int protocolid;
    char *keyword;
    int sourceport, destport;
    int concatsmsref, concatsmsseq, concatsmsmax;
    qrp_oh_t *oh;
    char *username;
    QE *qe;        /* the entry it was made from; not owned */
    int flags;     /* free for the record's users */
    int udhlen;    /* free for the record's users */
    char *receipt; /* for a report: the service centre's id of the reported message */
    char *itemid;  /* free for the record's users; released with the record */
};

/* A record with the unset values (ports, TON, NPI and concatenation -1, vp the smallest
 * integer, every other number 0) and an option set with room for 4. */
message_t *message_create(void);
/* message_init gives a caller's record the same values, without an option set. */
void message_init(message_t *message);
/* Releases what the record owns (texts, header, text buffer, PDUs, options) and leaves it
 * as message_init does; mmsbody and qe belong to the entry. NULL is ignored. */
void message_destroy(message_t *message);
/* message_destroy and the record itself; the shape of a pointer-array free function. */
void message_free(void *message);
void message_free_ptr(message_t **message);

/* Set-up functions that fill a connector's slots. */
void yoq_func_setup(connector_t *connector);
void http_func_setup(connector_t *connector);
void smtp_func_setup(connector_t *connector);
void gsm_func_setup(connector_t *connector);
void dll_func_setup(connector_t *connector);

/* Session loops of outgoing connectors and servers of one accepted connection; each
 * returns when the instance must end. */
int http_serve(connectorthread_t *ct);
int smtp_serve(connectorthread_t *ct);
int gsm_serve(connectorthread_t *ct);
int yoq_serve(connectorthread_t *ct);
int mms_serve(connectorthread_t *ct);
int dll_serve(connectorthread_t *ct);
int http_server(connectorthread_t *ct);
int smtp_server(connectorthread_t *ct);

/* The fork helper of external-program connectors: a small copy of the daemon, forked at
 * start-up, that forks one worker per connector instance; the worker runs the program for
 * each message. Commands on its socket are one byte; integers are 4 bytes in host order and
 * a buffer is an integer length and that many bytes. */
#define YOQ_CMD_EXIT 0
#define YOQ_CMD_FORK 1
#define YOQ_CMD_PATH 2
#define YOQ_CMD_RUN 3
/* Forks the helper; 0 (the daemon goes on without one when it cannot be made). */
int yoqhelper_init(void);
/* Stops the helper and waits for it; nothing when there is none. */
void yoqhelper_shutdown(void);
/* The helper's pid in the daemon, -1 when none. */
int yoqhelper_getpid(void);
int yoqhelper_connect(void);
/* One byte or one integer within 5 seconds; a negative result on failure (fewer than 4
 * bytes of an integer give -1). */
int yoqhelper_readbyte(int fd);
int yoqhelper_readint(int fd);
int yoqhelper_writebyte(int fd, int byte);
int yoqhelper_writeint(int fd, int value);
int yoqhelper_writebuf(int fd, const char *bytes, int len);
int yoqhelper_write(int fd, const vbuf_t *buf);
int yoqhelper_stop_one(int fd);
void yoq_killhelper(int *fd, int *workerpid);
void yoq_update_retries(connectorchild_t *cc, int level, int command, int status);
void yoq_pdudump(connectorchild_t *cc, const char *path, const vbuf_t *block);

/* 1 while the instance's connection is open. */
int webmail_connected(connectorchild_t *cc);
/* Closes the instance's connection without handing its current entry to the retry scheme. */
void webmail_drop_connection(connectorchild_t *cc);

/* Driver libraries. */
void *dll_open(const char *filename);
void dll_close(void *handle);
/* One more use of a library already open (1), or nothing for an unknown handle (0). */
int dll_retain(void *handle);

/* The built-in HTTP transport of driver libraries that bring none. */
struct dll_encoder_arg_s;
void httptransport_init(connectorchild_t *cc);
void httptransport_free(connectorchild_t *cc);
int httptransport_write(connectorchild_t *cc, struct dll_encoder_arg_s *arg);
int httptransport_read(connectorchild_t *cc, struct dll_encoder_arg_s *arg);

/* GSM 7-bit packing. */
const char *get_octet_val(const char *hex, int *value);
int gsm_decode(const char *hex, char *out, int count, int fillbits);
int gsm_decode2(const unsigned char *octets, char *out, int count, int fillbits);
int gsm_encode2(const char *chars, unsigned char *out, int count, int fillbits);
/* Upper-case hex of the packed septets (out holds 2 * octets + 1); the useful semi-octets. */
int gsm_encode(const char *chars, char *out, int count, int fillbits);
/* One semi-octet pair of an address swapped back into out (up to 2 characters and a NUL),
 * an F filler dropped; the text after the pair. */
const char *get_octet_str_swapped(const char *text, char *out);

/* SMS TPDUs as PDU-mode hex text. The encoders append to out and return the hex digits
 * written. */
void gsm_encode_tonnpi(vbuf_t *out, int ton, int npi);
void gsm_encode_address(vbuf_t *out, const char *addr, int ton, int npi);
/* The destination with the TON and NPI the connector sends it with. */
void gsm_format_addr(vbuf_t *out, connectorthread_t *ct, QE *qe, const char *addr);
/* TP-UDL and TP-UD; charcode 2 and 4 are octets, every other code GSM 7-bit. header is the
 * user data header with its length octet. */
int gsm_encode_message(vbuf_t *out, int charcode, const char *text, int len,
                       const unsigned char *header, int headerlen);
/* SMS-SUBMIT without the service-centre field. */
int gsm_encodepdu(vbuf_t *out, connectorthread_t *ct, QE *qe, int charcode, const udh_t *udh,
                  const char *dest, const char *text, int len);
int gsm_encode_qepdu(vbuf_t *out, connectorthread_t *ct, qepdu_t *pdu);
/* SMS-SUBMIT of a whole entry (text cut to 255 bytes), without a service-centre field. */
int gsm_encode_qe(vbuf_t *out, connectorchild_t *cc, QE *qe);
/* The service-centre field sent before each TPDU: SCAADDR, else "00", nothing with GSMNOSCA. */
int gsm_encode_sca(vbuf_t *out, connectorthread_t *ct);
/* An SMS-DELIVER or SMS-SUBMIT (with the service-centre field unless GSMNOSCA_IN) as a new
 * entry, or NULL with a warning; hex need not be NUL-terminated. */
QE *gsm_unpack_tpdu(connectorchild_t *cc, const char *hex, int len);
/* Whether the TPDU's septet<->hex loops use 256-bit registers (1) or 128-bit ones (0): wide
 * > 0 asks for the wider ones (taken only where the processor has them), 0 for the narrower,
 * < 0 changes nothing. Both give the same bytes; the choice is made once at start-up and this
 * is for tests and benchmarks that compare them. Returns the width in use. */
int gsm_tpdu_vectors(int wide);
/* The modem dialogue of the GSM connector. */
int gsm_init(connectorthread_t *ct);
/* 0 (the record released) or 13. */
int gsm_send(connectorthread_t *ct, qepdu_t *pdu);
void gsm_poll(connectorthread_t *ct, void *arg);
int should_be_ignored(const char *line);
int gsm_send_logged(connectorchild_t *cc, const char *line);
/* One result within tenths of a second, unsolicited lines passed over; 0 or -1. */
int gsm_read_logged(connectorchild_t *cc, int tenths);
int gsm_read_logged_line(connectorchild_t *cc, char *buf, int size);
/* Index and stat of a "+CMGL: <index>,<stat>,..." line: 0, or -1 for another line. */
int gsm_cmgl_line(const char *line, int *index, int *stat);

#ifdef __cplusplus
}
#endif

#endif
