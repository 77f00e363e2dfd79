/* The UCP/EMI driver: frames and fields, sessions, message operations on both sides,
 * the modify, inquiry and delete service of incoming connectors, and the notification texts
 * and error-code maps that turn report states and SMPP codes into UCP ones. */
#ifndef KUV_SMSC_UCP_H
#define KUV_SMSC_UCP_H

#include <time.h>

#include "connectors/connector.h"
#include "foundation/pbuf.h"
#include "foundation/vbuf.h"

/* ---- Notification texts, error-code maps and the modify, inquiry and delete service ---- */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dynconf3_s dynconf3_t;

/* The values a notification template substitutes. */
typedef enum acision_key_e {
    ACISION_NONE = 0,
    ACISION_MOAD = 1,  /* the source of the reported message */
    ACISION_MRAD = 2,  /* its destination */
    ACISION_MERR = 3,  /* the error code, decimal */
    ACISION_MERS = 4,  /* the error code's text */
    ACISION_MSCTS = 5, /* the id the client was given */
    ACISION_MADD4 = 6, /* the date, YYYY-MM-DD */
    ACISION_MADT2 = 7  /* the time of day, hh:mm:ss */
} acision_key_t;

/* One part of a template: a text (or none) followed by the value of a key. A template is a
 * pbuf_t of parts that owns them. */
typedef struct acision_msgpart_s {
    char *text; /* NULL for none */
    int len;
    acision_key_t key;
} acision_msgpart_t;

/* Template slots, by report status: 1 delivered, 3 failed, 4 deleted, 8 buffered. */
#define UCP_ACISION_SLOTS 11

acision_msgpart_t *acision_msgpart_create(const char *text, acision_key_t key);
/* No text for length 0. */
acision_msgpart_t *acision_msgpart_create2(const char *text, int len, acision_key_t key);
void acision_msgpart_free(acision_msgpart_t *part);
/* 1 when the len bytes of text are the keyword exactly. */
int kwmatch(const char *text, int len, const char *keyword);
/* A template from the configuration syntax ("@MRAD" and the like); never NULL. */
pbuf_t *acision_parse_msg(const char *text);

/* Set-up while a UCP connector is configured: the templates and the global message-error
 * map once per process (from dc, the configuration being read; NULL for none), the
 * connector's SMPP-to-EC map, and the global MERR texts from merrfile when not yet read. */
void ucp_load_maps(connector_t *connector, const char *merrfile, dynconf3_t *dc);
/* The connector keywords. 0, or -1 when the file cannot be read (the rows read so far
 * stay). The MERR reader with a NULL connector reads the global map. */
int ucp_read_esme_to_ec_map(connector_t *connector, const char *filename);
int ucp_read_smpp_nec_to_ucp_map(connector_t *connector, const char *filename);
int ucp_read_merr_to_mers_map(connector_t *connector, const char *filename);
/* Once all connectors are built: the global network-error map, once per process. */
void ucp_populate_network_tree(dynconf3_t *dc);
/* 1 and both outputs set when the code is mapped, else 0. */
int ucp_from_network_error(connectorchild_t *cc, int code, int *rsn, int *merr);
int ucp_from_message_error(int code, int *rsn, int *merr);
/* Appends the text of a MERR code, or nothing for an unknown one. */
void append_mers(connectorchild_t *cc, vbuf_t *buffer, int merr);
/* Appends the notification text for a report as upper-case hexadecimal. */
void ucp_format_dlr_amsg(connectorchild_t *cc, vbuf_t *buffer, const char *source,
                         const char *dest, const char *messageid, int status, int merr,
                         time_t when);
/* Appends a template filled in with the values (plain text). */
void acision_fill(connectorchild_t *cc, vbuf_t *text, pbuf_t *tpl, const char *source,
                  const char *dest, const char *messageid, int merr, time_t when);
/* The template for a report status, or NULL. */
pbuf_t *ucp_get_acision_msg(connectorchild_t *cc, int status);
void ucp_cleanup_connector(connector_t *connector);
void ucp_cleanup(void);

/* The fields of a delivery notification (53) for a report entry, before they are put into
 * an operation: everything but the frame. Texts are owned by the record. */
typedef struct ucp_dlrfields_s {
    int dst;      /* 0 delivered, 1 buffered, 2 failed */
    int rsn, merr;
    vbuf_t adc, otoa, oadc, scts, dscts, rsntext, msg; /* msg as hexadecimal */
} ucp_dlrfields_t;
void ucp_dlrfields_init(ucp_dlrfields_t *fields);
void ucp_dlrfields_clear(ucp_dlrfields_t *fields);
/* Fills the record from the report entry; username is the session's user (Acision mode),
 * now the current time. */
void ucp_dlrfields_build(connectorchild_t *cc, QE *qe, const char *username, time_t now,
                         ucp_dlrfields_t *fields);
/* DELIVERED gives 0; INPROCESS, QUEUED and RELAYED 1; everything else 2. */
int ucp_statusfromqrp(int status);

#ifdef __cplusplus
}
#endif

#endif
