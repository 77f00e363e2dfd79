/* The driver-library connector: a library (or a script served by a WUJ plugin process)
 * encodes logins, messages, polls and logouts into requests and decodes the replies, while
 * the gateway connects, carries the requests over the library's transport or the built-in
 * HTTP one, and takes back SMSC ids, delivery reports and received messages. */
#ifndef KUV_WEBMAIL_DLL_H
#define KUV_WEBMAIL_DLL_H

#include "webmail/webmail.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of protodriver_t.flags besides PROTODRIVER_FLAG_TRANSPORT and _NOLOG. */
#define PROTODRIVER_FLAG_SELFCOMPLETE 0x2 /* the driver completes sent entries itself */
#define PROTODRIVER_FLAG_QEONLY 0x8       /* entries go to the driver without a message_t */

/* Bits of dll_encoder_arg_t.flags. In: */
#define DLL_ARGFLAG_ONHOLD 0x2                  /* the connector is on hold */
#define DLL_ARGFLAG_IGNORE_TRANSPORT_STATUS 0x4 /* DLL_IGNORE_TRANSPORT_STATUS is set */
/* Out: */
#define DLL_ARGFLAG_STOP_ON_TERMINATE 0x1 /* end the dialog when the thread is terminating */
#define DLL_ARGFLAG_HOLD 0x2              /* hold the connector (clear: release it) */

/* Request details for the built-in HTTP transport. */
typedef struct dll_http_request_s {
    int protocol;    /* 0 HTTP/1.1, 10 HTTP/1.0, 11 HTTP/1.1 */
    int contenttype; /* http_contenttype_t, -1 none; reset before each call */
    vbuf_t urldata;  /* appended to the connector's URL path */
    vbuf_t headers;  /* header lines */
} dll_http_request_t;

/* The argument block of one instance, passed to every encoder and transport call. */
typedef struct dll_encoder_arg_s {
    int first;   /* 1 on the call that encodes, 0 on those that decode a reply */
    int smscop;  /* operation: the entry's SMSCOP or the connector's DEFAULT_SMSCOP */
    vbuf_t vbuf; /* the request, then the reply body */
    message_t *message;
    QE *qe;
    connectorthread_t *ct;
    int flags; /* DLL_ARGFLAG_ */
    char *username, *password;
    int error;
    int forceclose;
    int timeout;      /* seconds the built-in transport waits for a reply; 0: 25 */
    vbuf_t *receipt;  /* SMSC id of the sent message: made by the driver, freed by the gateway */
    pbuf_t *dlrs;     /* message_t */
    pbuf_t *wuj_dlrs; /* dlrinfo_t */
    pbuf_t *messages; /* message_t */
    pbuf_t *qes;      /* QE, not owned */
    vbuf_t *errortext;
    dll_http_request_t *httpdata;
    vbuf_t *outbuf;
} dll_encoder_arg_t;

/* A library use: the process-wide list holds one per open library. */
typedef struct dll_usage_s {
    int count;
    void *handle;
} dll_usage_t;

/* The shapes of the library's functions (protodriver_t keeps them as protodriver_func_t). */
typedef void (*dll_instance_func_t)(connectorchild_t *cc);
typedef int (*dll_encoder_t)(connectorchild_t *cc, dll_encoder_arg_t *arg);
typedef void (*dll_setmessagestatus_t)(connectorchild_t *cc, message_t *message, int status);
typedef int (*dll_write_t)(connectorchild_t *cc, vbuf_t *data);
typedef int (*dll_read_t)(connectorchild_t *cc, vbuf_t *data, int *closep, int *errorp);

/* Argument blocks. dll_encoder_arg_init empties the request, outbuf, receipt and the HTTP
 * details, and resets their protocol to 0 and content type to -1. */
dll_encoder_arg_t *dll_encoder_arg_create(connectorthread_t *ct);
void dll_encoder_arg_init(dll_encoder_arg_t *arg);
void dll_encoder_arg_free(dll_encoder_arg_t *arg);
dll_http_request_t *dll_http_request_create(void);
void dll_http_request_free(dll_http_request_t *req);

/* Shared libraries, counted by use. dll_open2 with global 0 keeps the symbols local. */
void *dll_open2(const char *filename, int global);

/* Driver and transport set-up and tear-down of one instance. */
void dll_protodriver_init(dll_encoder_arg_t *arg);
void dll_protodriver_free(dll_encoder_arg_t *arg);

/* One driver function: its result, 0 when it is absent. */
int dll_call_func(connectorchild_t *cc, int funcno, dll_encoder_arg_t *arg, int first);
/* One dialog: 0 done, 2 failed. closep receives 1 when the connection must close, errorp the
 * last error. */
int dll_dialog(connectorthread_t *ct, int funcno, dll_encoder_arg_t *arg, int *closep, int *errorp);
void dll_poll(connectorthread_t *ct, void *arg);
int dll_logout(connectorthread_t *ct);

/* Handing on what a driver returned. */
void dll_handle_incoming(connectorchild_t *cc, dll_encoder_arg_t *arg);
void dll_handle_dlr(message_t *report, connectorchild_t *cc);
void dll_handle_incoming_dlrinfos(connectorchild_t *cc, dll_encoder_arg_t *arg);
void dll_handle_message(message_t *message, dll_encoder_arg_t *arg);
/* A received message taken in as an entry of the instance's connector: 0, or 2 refused
 * (message->status then holds the refusal code). */
int dll_dohandle_message(message_t *message, connectorchild_t *cc);

/* The retry decision of a failed operation without a RETRYSCHEME rule. */
void dll_update_retries(connectorchild_t *cc, int level, int command, int status);

/* Renews the instance's driver and transport (logout, free, init) once more than 300 seconds
 * plus the instance number have passed since *last_init, which then becomes now: 1 when it
 * did. */
int dll_renew_if_due(connectorthread_t *ct, dll_encoder_arg_t *arg, time_t *last_init);

/* Driver calls of a connector whose LIBRARY is served by a WUJ plugin process: the reply's
 * result, -1 without a reply, 2 when the instance has no server. */
int dll_wuj_call(connectorchild_t *cc, int funcno, dll_encoder_arg_t *arg);
/* The "args" of a WUJ driver's reply (wuj_named_value_t) taken back into the block. */
void dll_wuj_decode_response(connectorchild_t *cc, dll_encoder_arg_t *arg, const pbuf_t *args);

#ifdef __cplusplus
}
#endif

#endif
