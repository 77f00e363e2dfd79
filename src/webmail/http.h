/* The HTTP message layer of the web and MMS connectors: reading a request and writing its
 * reply on an accepted connection, writing a request and reading its response as a client,
 * PDU log lines of both, and a request's parameters (form-URL or JSON) and authorisation.
 * Cookies live in webmail/cookie.h. */
#ifndef KUV_WEBMAIL_HTTP_H
#define KUV_WEBMAIL_HTTP_H

#include "connectors/connector-types.h"
#include "foundation/io.h"
#include "foundation/pbuf.h"
#include "foundation/pool.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cookiejar_s cookiejar_t;
typedef struct qrp_kwh qrp_kwh_t;

typedef enum http_method_e {
    HTTP_METHOD_UNKNOWN = 0,
    HTTP_METHOD_GET = 1,
    HTTP_METHOD_POST = 2,
    HTTP_METHOD_HEAD = 3
} http_method_t;

typedef enum http_encoding_e { HTTP_ENCODING_NONE = 0, HTTP_ENCODING_CHUNKED = 1 } http_encoding_t;

/* Any integer fits; a client keeps a negative I/O result here when reading failed. */
typedef int http_status_t;
#define HTTP_STATUS_100_CONTINUE 100
#define HTTP_STATUS_200_OK 200
#define HTTP_STATUS_202_ACCEPTED 202
#define HTTP_STATUS_204_NOCONTENT 204
#define HTTP_STATUS_400_BADREQUEST 400
#define HTTP_STATUS_401_UNAUTHORIZED 401
#define HTTP_STATUS_402_PAYMENTREQUIRED 402
#define HTTP_STATUS_403_FORBIDDEN 403
#define HTTP_STATUS_404_NOTFOUND 404
#define HTTP_STATUS_406_NOTACCEPTABLE 406
#define HTTP_STATUS_413_PAYLOADTOOLARGE 413
#define HTTP_STATUS_500_INTERNALSERVERERROR 500
#define HTTP_STATUS_501_NOTIMPLEMENTED 501
#define HTTP_STATUS_503_SERVERBUSY 503

typedef enum http_contenttype_e {
    HTTP_CONTENTTYPE_NONE = -1,
    HTTP_CONTENTTYPE_HTML = 0,
    HTTP_CONTENTTYPE_TEXT = 1,
    HTTP_CONTENTTYPE_MM1 = 2,
    HTTP_CONTENTTYPE_MM1_DELIVERY = 3,
    HTTP_CONTENTTYPE_EAIF = 4,
    HTTP_CONTENTTYPE_MM7 = 5,
    HTTP_CONTENTTYPE_PAP = 6,
    HTTP_CONTENTTYPE_FORMURLENCODED = 7,
    HTTP_CONTENTTYPE_SOAP = 8,
    HTTP_CONTENTTYPE_JSON = 9,
    HTTP_CONTENTTYPE_XML = 10,
    HTTP_CONTENTTYPE_MM1_MESSAGE = 11
} http_contenttype_t;

/* Bounds on what a peer may make us hold. A peer beyond them gets 400 (413 for a body) and
 * the connection closed; a response beyond them fails the read. */
typedef struct http_limits_s {
    int maxheaderline;  /* bytes of one header line, the request or status line included */
    int maxheaders;     /* header fields of one message */
    int maxbody;        /* bytes of a body, chunked or not, and of one chunk */
    int jar_maxcookies; /* cookies one jar holds */
    int jar_maxbytes;   /* bytes of names, values, domains and paths one jar holds */
} http_limits_t;
#define HTTP_MAXHEADERLINE_DEFAULT 8192
#define HTTP_MAXHEADERS_DEFAULT 100
#define HTTP_MAXBODY_DEFAULT (16 * 1024 * 1024)
#define HTTP_JAR_MAXCOOKIES_DEFAULT 50
#define HTTP_JAR_MAXBYTES_DEFAULT 16384

/* The limits in force (the defaults until set); set them before connections are served.
 * A value of 0 or less keeps the default. */
void http_limits_get(http_limits_t *limits);
void http_limits_set(const http_limits_t *limits);

typedef struct http_request_s {
    int charset;       /* character code of the body; -1 when no Content-Type parameter set it */
    int contentlength; /* after the body is read: bytes read, negative when the read failed */
    int forceclose;
    http_method_t nmethod;
    int protocol; /* 10 or 11; 0 writes only the body */
    http_contenttype_t request_contenttype;
    http_contenttype_t response_contenttype;
    http_status_t status;
    http_encoding_t transferencoding;
    int willkeepalive;
    int wwwprompt;
    int seplen;
    char *sep, *referer; /* declared for callers; the layer neither sets nor reads them */
    char *authpassword, *authusername;
    char *method; /* the method as written when it is not GET, POST or HEAD */
    char *remote_host, *remote_port, *soapaction;
    char *statusline;       /* reason text that replaces the standard one */
    pbuf_t *headers;        /* rfc822_headerfield_t as read */
    pbuf_t *response_parts; /* http_response_part_t */
    vbuf_t auth;            /* the Authorization line a client sends */
    vbuf_t data;
    vbuf_t request_headers;
    vbuf_t host;
    vbuf_t statustext;
    vbuf_t url;
    connectorchild_t *cc;
    connectorthread_t *ct;
    cookiejar_t *jar;
    char *username;
} http_request_t;

typedef struct http_response_s {
    int forceclose;
    int protocol;
    int status; /* the status code, or a negative I/O result */
    http_encoding_t encoding;
    vbuf_t data;
    pbuf_t *headers;
    cookiejar_t *jar; /* the caller's; not owned */
    vbuf_t id, hlrstatus, imsi, mcc, mnc, msc;
} http_response_t;

typedef struct http_response_part_s {
    int status;
    vbuf_t id;
    vbuf_t text;
} http_response_part_t;

/* The parameters of a message request. */
typedef struct postdata_s {
    int msgtype;
    pbuf_t *dests;   /* vbuf_t, one per destination */
    pbuf_t *entries; /* pdentry_t, every other parameter */
    vbuf_t id, sourceaddr, username, password, message, impersonated;
} postdata_t;

typedef struct pdentry_s {
    const qrp_kwh_t *key; /* NULL when the name is no keyword */
    char *keyname;        /* the name, kept only without key */
    vbuf_t value;
} pdentry_t;

/* Objects. */
http_request_t *http_request_create(void);
void http_request_free(http_request_t *req);
void http_request_free_ptr(http_request_t **req);
http_response_t *http_response_create(void);
void http_response_destroy(http_response_t *res);
void http_response_destroy_ptr(http_response_t **res);
http_response_part_t *http_response_part_create(void);
void http_response_part_free(void *part);
pdentry_t *pdentry_create(void);
void pdentry_free(void *entry);
postdata_t *postdata_create(void);
void postdata_free(postdata_t *pd);
void postdata_free_ptr(postdata_t **pd);

/* Server side. */
http_request_t *http_read_requestline(connectorchild_t *cc, int *timeout);
/* 0, or -1 when the error reply has been written and the connection is to be closed. */
int http_read_headers(http_request_t *req, deadline_t *deadline);
/* 0; -1 when the body was refused (too large, or a malformed chunked body): the error reply
 * has then been written and the connection is to be closed. */
int http_readbody(http_request_t *req, deadline_t *deadline, FaxData *FD);
int http_send_response(http_request_t *req);
int http_send_response_fb(http_request_t *req, KUVSocket *fb);
int http_basic_header_fb(http_request_t *req, KUVSocket *fb);
int http_err_badrequest(http_request_t *req, const char *message);
int http_err_notimplemented(http_request_t *req);
void http_append_statusline(http_request_t *req, vbuf_t *buf);
/* encoding (may be NULL) receives 1 when a reply of that type may go chunked. */
void http_add_contenttype(vbuf_t *buf, int contenttype, int *encoding);
/* The header value parsers of a request (also used by the tests and the fuzz targets). */
void http_parse_http_header_content_type(http_request_t *req, const char *value);
void http_parse_http_header_authorization(http_request_t *req, const char *value);

/* Reads a header block (lines until one shorter than two characters, folded lines joined,
 * fields split at the first colon) within the limits: 0 with the fields (NULL for none), -1
 * when reading failed (nothing kept), -3 beyond the limits. Values are never logged. */
int http_read_header_block(FaxData *FD, deadline_t *deadline, pbuf_t **out);
int http_read_header_block_fb(KUVSocket *fb, deadline_t *deadline, pbuf_t **out);

/* Client side. */
void http_request_set_url(http_request_t *req, url_t *url, connector_t *connector);
void http_request_set_auth(http_request_t *req, connector_t *connector, url_t *url);
void http_genauth_basic(http_request_t *req, connector_t *connector, url_t *url);
void http_addauth_basic(vbuf_t *buf, const char *username, const char *password);
/* 0; -1 when an HTTP_HEADERS value holds a CR or LF before its end (it would split the
 * request): nothing is appended then and the entry must not be sent. */
int http_request_add_qe_headers(http_request_t *req, QE *qe);
void http_request_append_method(http_request_t *req, vbuf_t *buf);
int http_send_request(http_request_t *req, FaxData *FD, int forceclose, cookiejar_t *jar);
http_response_t *http_read_reqresponse(connectorchild_t *cc, FaxData *FD, deadline_t *deadline,
                                       cookiejar_t *jar);
http_response_t *http_read_reqresponse_cc(connectorchild_t *cc, FaxData *FD, deadline_t *deadline,
                                          cookiejar_t *jar);

/* PDU log lines; credentials are shown as "***". */
void http_pdudump(connectorchild_t *cc, http_request_t *req, int incoming, int isreply);
void http_logpdu_response(connectorchild_t *cc, http_response_t *res);
/* Appends text with the values of password parameters (form-URL pairs, JSON members) and
 * of Authorization header lines replaced by "***". */
void http_append_masked(vbuf_t *out, const char *text, int len);

/* Request parameters and authorisation. */
const char *http_request_get_data(http_request_t *req, int *lenp, int *data_type);
postdata_t *http_request_parse_postdata(connectorchild_t *cc, http_request_t *req);
postdata_t *postdata_parse(const char *text);
postdata_t *postdata_parse_len(const char *text, int len);
postdata_t *postdata_parse_json(const char *text, int len);
void postdata_add(postdata_t *pd, const char *key, const char *value, int len);
void postdata_add_sourceaddr(postdata_t *pd, const char *value, int len);
int http_authorize(connectorchild_t *cc, http_request_t *req, const char *username,
                   const char *password, const char *impersonated, char **usernamep,
                   const char *credits_column);
/* 1 when the connection's user is the one named (impersonated, else username; none named:
 * any logged-in user) and, when a password is given, that password is the account's. */
int http_already_logged_in(connectorchild_t *cc, const char *username, const char *password,
                           const char *impersonated, char **current_user);

#ifdef __cplusplus
}
#endif

#endif
