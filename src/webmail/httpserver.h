/* The HTTP server of incoming HTTP and MMS connectors: the serving loop of one accepted
 * connection, dispatch by path, message submission by /bin/send and the results of a request
 * as text lines, JSON or XML. */
#ifndef KUV_WEBMAIL_HTTPSERVER_H
#define KUV_WEBMAIL_HTTPSERVER_H

#include "webmail/http.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The largest UDH parameter (length byte included), decoded. */
#define HTTP_SEND_MAXUDH 2048

int http_read_request_and_process(connectorthread_t *ct, deadline_t *deadline);
int http_action(http_request_t *req);
void http_process_request(http_request_t *req);
int http_exec_send(http_request_t *req);
int http_handle_received(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr,
                         http_request_t *req, int dupit, int event);
int http_receive_one(connectorchild_t *cc, QE *qe, http_request_t *req);
void http_request_set_response(http_request_t *req, const char *id, int status, const char *message,
                               const vbuf_t *message2, const char *message3);
void http_request_build_response(http_request_t *req);

/* Handlers whose services are not built yet. */
int http_call_plugin(http_request_t *req);
/* A request to an MM7, PAP, CMGPAP, MM1 or EAIF connector (webmail/mmsin.cpp). */
void mms_process_request(http_request_t *req);

/* The checks of the hexadecimal parameters of a submission, on outside bytes. The UDH
 * parameter decoded into out (HTTP_SEND_MAXUDH bytes) with its length byte: the byte count,
 * or -1 when it is no even run of hex digits or too long. A hexadecimal message text decoded
 * into out (len / 2 bytes): the byte count, or -1 when it is no even run of hex digits. */
int http_send_decode_udh(const char *hex, int len, unsigned char *out);
int http_send_decode_hex(const char *hex, int len, char *out);

#ifdef __cplusplus
}
#endif

#endif
