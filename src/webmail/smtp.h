/* Mail over SMTP: the client of outgoing SMTP connectors (messages leave as mails), the
 * composition of those mails, the line and log helpers both sides share, mail addresses with
 * what was said about them, and the punycode of internationalised domain names. */
#ifndef KUV_WEBMAIL_SMTP_H
#define KUV_WEBMAIL_SMTP_H

#include <stdint.h>

#include "connectors/connector-types.h"
#include "foundation/vbuf.h"
#include "messages/queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of connectorchild_t.authprotocols: what the server's EHLO reply offered. */
#define SMTP_AUTH_PLAIN 0x1
#define SMTP_AUTH_LOGIN 0x2
#define SMTP_AUTH_CRAM 0x4
#define SMTP_NEED_SMTPUTF8 0x10000000
#define SMTP_HAS_SMTPUTF8 0x20000000
#define SMTP_HAS_DSN 0x40000000
#define SMTP_HAS_STARTTLS ((int)0x80000000u)

/* Connector flag 0x1 of an outgoing SMTP connector: mail goes to each domain's exchangers. */
#define SMTP_FLAG_MX CONNECTOR_FLAG_MAILDOMAINS

/* Longest command or reply line either side takes (CR LF not counted). */
#define SMTP_MAXLINE 4096

/* One mail or MMS address with what was said about it. */
typedef struct address_s {
    int msgtype;  /* -1 unset */
    int addrtype; /* qrp_addrtype_t: 1 phone number, 4 mail */
    int dlr;      /* 0 none, 1 wanted, -1 none given */
    vbuf_t orig;  /* as the peer gave it (SMTP: ORCPT) */
    vbuf_t formatted;
} address_t;

address_t *address_create(void);
void address_free(address_t *address);

/* Line writing and logging. smtp_write: length -1 means up to the NUL; 0 only when every byte
 * went out. The PDU log hides AUTH secrets: "AUTH <method> ***" and "***" for answers. */
int smtp_write(connectorchild_t *cc, const char *bytes, int len);
int smtp_write_vbuf(connectorchild_t *cc, const vbuf_t *buf);
void smtp_pdudumpraw(connectorchild_t *cc, const char *bytes, int len, int incoming);
/* Marks the next line logged on the instance as a secret (an AUTH answer or challenge). */
void smtp_pdu_hide_next(connectorchild_t *cc, int count);
/* One line (CR dropped, LF ends it) of at most SMTP_MAXLINE bytes: its length; -1 time-out,
 * -2 closed; -3 a longer line, read to its end and dropped. */
int smtp_readline(connectorchild_t *cc, vbuf_t *line, deadline_t *deadline);
/* What the server reads from its clients: one line that only CR LF ends (RFC 5321), as
 * smtp_readline's results, without its CR LF. A bare CR, a bare LF or a NUL is part of the
 * line; *bare (when given) says whether the line holds one. What the peer sent after its last
 * CR LF before it closed is no line: -2, as for a close between lines. A line of the body may
 * hold a bare LF as text, but "\n.\n" never ends DATA, and a command line holding one is
 * refused. */
int smtp_read_crlf_line(KUVSocket *fb, vbuf_t *line, deadline_t *deadline, int *bare);
int smtp_readline_crlf(connectorchild_t *cc, vbuf_t *line, deadline_t *deadline, int *bare);
/* Base64 on one line, as AUTH needs it. */
void smtp_base64(vbuf_t *out, const char *bytes, int len);
/* TLS on the instance's connection; bytes that arrived before the handshake would be read as
 * if they had come under TLS, so a peer that sent any fails it. 1 on success. */
int smtp_starttls(connectorchild_t *cc, int is_outgoing, const char *host);
int smtp_quit(connectorchild_t *cc);
int smtp_logout(connectorthread_t *ct);
void smtp_update_retries(connectorchild_t *cc, int level, int command, int status);

/* RFC 3492. Results (punycode_status): */
#define punycode_success 0
#define punycode_bad_input 1
#define punycode_big_output 2
#define punycode_overflow 3
int punycode_encode(uint32_t input_length, const uint32_t *input, const unsigned char *case_flags,
                    uint32_t *output_length, char *output);
int punycode_decode(uint32_t input_length, const char *input, uint32_t *output_length,
                    uint32_t *output, unsigned char *case_flags);
/* "xn--" labels of the domain part back to UTF-8; a label that does not decode is dropped. */
void smtp_puny_decode(vbuf_t *address);
void smtp_puny_decode_part(vbuf_t *out, const char *label, int len);
/* The next UTF-8 code point of [*p, end); a malformed byte reads as itself. */
uint32_t smtp_utf8_next(const unsigned char **p, const unsigned char *end);
void smtp_utf8_append(vbuf_t *out, uint32_t cp);

/* Composition of outgoing mails. smtp_append_value returns -1 (nothing written) for a value
 * holding CR or LF, which would start a header of its own. */
int smtp_genheader(vbuf_t *out, connectorchild_t *cc, QE *qe, const char *source,
                   const char *recipient, const char *subject, int charcode_out, int dlr);
int smtp_genbasicheader(vbuf_t *out, connectorchild_t *cc, QE *qe, const char *source,
                        const char *recipient, const char *subject, int dlr);
int smtp_mmstomime(vbuf_t *out, connectorchild_t *cc, QE *qe, const char *source,
                   const char *recipient, const char *subject, int dlr);
void smtp_builddlr(connectorchild_t *cc, QE *qe, vbuf_t *body, vbuf_t *subject);
void smtp_appendnondefault(vbuf_t *out, const char *keyword, int value, int def);
int smtp_append_value(vbuf_t *out, const char *bytes, int len);
int smtp_append_value_vbuf(vbuf_t *out, const vbuf_t *value);
const char *smtp_getmydomain(connector_t *c);
/* Lines ended by LF or CR LF become CR LF lines and a line starting with "." gets another;
 * the result ends with CR LF "." CR LF. */
void smtp_dotstuff(vbuf_t *out, const char *bytes, int len);

/* The client. */
int smtp_login(connectorchild_t *cc, int *status);
int smtp_send(connectorchild_t *cc, QE *qe, int *status, char *reason);
void smtp_readcmdt(connectorchild_t *cc, int *code, vbuf_t *text, int tenths);
void smtp_readcmd(connectorchild_t *cc, int *code, vbuf_t *text);
int smtp_helo(connectorchild_t *cc, int *code, vbuf_t *domain);
int smtp_get_authtype(connectorchild_t *cc);
int smtp_auth_plain(connectorchild_t *cc);
int smtp_auth_login(connectorchild_t *cc);
int smtp_auth_cram(connectorchild_t *cc);
int smtp_mail(connectorchild_t *cc, QE *qe, const char *source, long size, int *code);
int smtp_rcpt(connectorchild_t *cc, QE *qe, const char *recipient, int dlr, int *code);
int smtp_data(connectorchild_t *cc, const vbuf_t *mail, int msgtype, int *code);
int smtp_rset(connectorchild_t *cc);
/* Address-part states of smtp_encode_addr. */
#define EMAIL_LOCAL_PART 0
#define EMAIL_DOMAIN_PART 1
#define EMAIL_DOMAIN_PART_UTF8 2
int smtp_encode_addr(connectorchild_t *cc, vbuf_t *address);
void smtp_get_username_password(connector_t *c, const char **user, const char **password);
/* HMAC-MD5 of challenge keyed with key as 32 lower-case hex digits into out (33 bytes). */
void smtp_cram_digest(const char *challenge, int len, const char *key, char *out);

/* ---- The server of incoming SMTP connectors ---- */

/* Recipients one mail may have. */
#define SMTP_MAXRECIPIENTS 100

typedef struct mimemail_t mimemail_t;
typedef struct mimepart_t mimepart_t;
typedef struct rfc822_headerfield_t rfc822_headerfield_t;

/* One connection. */
typedef struct smtpsession_s {
    int seenauth;  /* AUTH succeeded; lasts for the connection */
    int fromlocal; /* the sender's domain is one of LOCALDOMAINS */
    int tls;       /* STARTTLS was done */
    size_t approx_size;
    vbuf_t ret, envid;
    address_t *from;
    pbuf_t *recipients; /* address_t, owned */
    connectorchild_t *cc;
    connectorthread_t *ct;
} smtpsession_t;

smtpsession_t *smtpsession_create(connectorthread_t *ct);
void smtpsession_free(smtpsession_t *session);
void smtpsession_clear(smtpsession_t *session);
int smtpsession_addto(smtpsession_t *session, address_t *address);

/* Replies; each returns the result of the write. */
int smtp_ok(smtpsession_t *s);
int smtp_err_dupmail(smtpsession_t *s);
int smtp_err_syntax(smtpsession_t *s);
int smtp_err_denied(smtpsession_t *s);
int smtp_err_mail(smtpsession_t *s);
int smtp_err_rcpt(smtpsession_t *s);
int smtp_data_begin(smtpsession_t *s);
int smtp_err_size(smtpsession_t *s);
int smtp_err_cmd(smtpsession_t *s);
int smtp_err_serverbusy(smtpsession_t *s);
int smtp_handle_help(smtpsession_t *s);
int smtp_handle_quit(smtpsession_t *s);
int smtp_handle_rset(smtpsession_t *s);
int smtp_handle_vrfy(smtpsession_t *s);

int smtp_hello(smtpsession_t *s, const char *client, int ehlo);
int smtp_handle_ehlo(smtpsession_t *s, const char *client);
int smtp_handle_helo(smtpsession_t *s, const char *client);
/* The AUTH methods offered, upper case ("CRAM-MD5 LOGIN PLAIN" or XAUTH's). */
void smtp_offer_auth(smtpsession_t *s, vbuf_t *out);
/* 1 PLAIN, 2 LOGIN, 4 CRAM-MD5, else 0. */
int smtp_parse_auth(const char *method);
int smtp_handle_auth(smtpsession_t *s, const char *line);
/* 0 when the user is known and the secret right (ACCESS_OK), else a login result. */
int smtp_getvalidateduser(smtpsession_t *s, int method, const char *line);
int smtp_handle_mail(smtpsession_t *s, const char *line);
int smtp_handle_rcpt(smtpsession_t *s, const char *line);
/* The address between "<" and ">" into address's formatted field, the parameters into the
 * session and the address; 0, or -1 for a syntax error. */
int smtp_addrparse(smtpsession_t *s, const char *line, address_t *address);
int smtp_islocal(smtpsession_t *s, const char *address);
int smtp_samedomain(const char *domain, const char *address);

/* The mail intake. */
int smtp_handle_data(smtpsession_t *s);
int smtp_checkdlr(smtpsession_t *s, mimemail_t *mail, const vbuf_t *data, int charcode);
void smtp_dsn_findstatus(mimepart_t *part, smtpsession_t *s);
/* The Original-Envelope-ID (QE...) and Original-Recipient of one delivery-status part and
 * the report status its Action gives (1 delivered, 10 relayed, 3 failed, 0 no report);
 * 0 when the part names no message of ours. */
int smtp_dsn_parse(const char *text, int len, vbuf_t *keyword, vbuf_t *recipient, int *status);
int smtp_data_end(smtpsession_t *s, pbuf_t *ids);
/* Hexadecimal UDH text of a mail option as header octets with their length octet; the
 * length, or -1. */
int smtp_udh_from_hex(const char *hex, int len, unsigned char *out, int outsize);

#ifdef __cplusplus
}
#endif

#endif
