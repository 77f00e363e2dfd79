// The client of outgoing SMTP connectors: one session per instance (or per recipient domain
// in MX mode) that carries message after message as mails, with STARTTLS, AUTH, DSN and
// SMTPUTF8 or punycode addresses.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "connectors/connector-address.h"
#include "connectors/connector-complete.h"
#include "connectors/connector-convert.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-session.h"
#include "connectors/connector-threads.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "foundation/domain.h"
#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/periodic.h"
#include "foundation/string.h"
#include "foundation/tcp.h"
#include "foundation/util.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "webmail/smtp.h"
#include "webmail/webmail.h"

namespace {

// A null entry and a missing option both give an empty string, so callers cannot tell a missing
// option from an empty one. The length comes from the option itself, not from a terminating zero
// byte.
std::string opt(QE *qe, int key) {
    int len = 0;
    const char *v = qe ? qe_option_get2(qe, key, &len) : nullptr;
    return v ? std::string(v, size_t(len)) : std::string();
}

// Adds the line end and sends both in one write; the result is smtp_write's, which the callers
// take as 0 for success. The line must hold no line end of its own, or the server would read two
// commands.
int send_line(connectorchild_t *cc, const std::string &line) {
    std::string l = line + "\r\n";
    return smtp_write(cc, l.data(), int(l.size()));
}

// An envelope parameter goes on the command line as it is: only xtext's printable bytes.
bool envelope_safe(const std::string &v) {
    // Accepts 33 to 126, which shuts out the blank (32), CR, LF, DEL (127) and bytes from 128 on.
    // An empty value passes, so an option the entry does not have never blocks a mail.
    for (unsigned char ch : v)
        if (ch < 33 || ch > 126) return false;
    return true;
}

// The buffer must hold at least 64 bytes. strncpy writes no terminator when the text has 63
// characters or more, hence the explicit zero; longer texts are cut to 63.
void set_reason(char *reason, const char *text) {
    if (!reason) return;
    strncpy(reason, text, 63);
    reason[63] = 0;
}

// smtp_readcmdt sets this bit when the server offers DSN and the connector has CONNECTOR_FLAG_DSN,
// so one test covers both the offer and the configuration.
bool has_dsn(connectorchild_t *cc) {
    return (cc->authprotocols & SMTP_HAS_DSN) != 0;
}

// The envelope id a message brought from upstream (SCTS, else MESSAGEIDIN), empty when it has
// none. An SMPP client's message carries the id it was given, which is the entry's own: the
// envelope then names the entry ("QE" and its id), so that a bounce finds its report request.
std::string upstream_envid(QE *qe) {
    std::string envid = opt(qe, QRP_KEY_SCTS);
    if (!envid.empty()) return envid;
    envid = opt(qe, QRP_KEY_MESSAGEIDIN);
    // The id may come back as text or as hexadecimal with capital digits: for an entry with id
    // 255, "0xFF" is recognised as its own and gives an empty result. smtp_mail and smtp_send both
    // read an empty result as "use the entry's name" and must go on agreeing on it.
    char hex[32];
    snprintf(hex, sizeof hex, "0x%llX", static_cast<unsigned long long>(qe_id_i(qe)));
    if (envid == qe_id_s(qe) || envid == hex) return std::string();
    return envid;
}

}  // namespace

extern "C" {

// Reads one reply of one or more lines and notes the capabilities it lists in cc as it goes. A
// single deadline covers the whole reply, however many lines it has. The code stays -1 when no
// usable line arrives.
void smtp_readcmdt(connectorchild_t *cc, int *code, vbuf_t *text, int tenths) {
    int dummy;
    if (!code) code = &dummy;
    *code = -1;
    if (!cc) return;
    connector_t *c = cc->connector;
    deadline_t deadline;
    deadline_init(tenths, &deadline);
    vbuf_t line;
    vbuf_init0(&line);
    for (;;) {
        connector_checkrefresh(cc, 0);
        int n = smtp_readline(cc, &line, &deadline);
        // Three digits and a separator are the least a line must have, since p[3] and p + 4 are
        // used below. A failed read and a shorter line both end the reply here.
        if (n < 4) break;
        smtp_pdudumpraw(cc, line.ptr, n, 1);
        const char *p = line.ptr;
        *code = atoi(std::string(p, 3).c_str());
        if (text) {
            // The buffer is emptied for each line, so after a multi-line reply the caller holds
            // the text of the last line.
            vbuf_init(text);
            vbuf_append2(text, p + 4, n - 4);
        }
        // This looks at the lines of any 250 reply, not just the answer to EHLO. The bits are only
        // ever added here; smtp_helo clears them before it asks again. Keywords must match in
        // case.
        if (*code == 250) {
            const char *t = p + 4;
            if (strncmp(t, "AUTH ", 5) == 0 || strncmp(t, "AUTH=", 5) == 0) {
                // Cuts the list at blanks: "PLAIN LOGIN" gives "PLAIN" with the blank at 5, then
                // from 6 on "LOGIN", where no further blank is found and the loop ends. Unknown
                // methods are passed over.
                std::string words(t + 5);
                size_t pos = 0;
                while (pos < words.size()) {
                    size_t sp = words.find(' ', pos);
                    std::string w = words.substr(pos, sp == std::string::npos ? sp : sp - pos);
                    if (w == "PLAIN") cc->authprotocols |= SMTP_AUTH_PLAIN;
                    if (w == "LOGIN") cc->authprotocols |= SMTP_AUTH_LOGIN;
                    if (w == "CRAM-MD5") cc->authprotocols |= SMTP_AUTH_CRAM;
                    if (sp == std::string::npos) break;
                    pos = sp + 1;
                }
            } else if (strcmp(t, "STARTTLS") == 0) {
                cc->authprotocols |= SMTP_HAS_STARTTLS;
            } else if (strcmp(t, "SMTPUTF8") == 0) {
                cc->authprotocols |= SMTP_HAS_SMTPUTF8;
            } else if (strncmp(t, "SIZE ", 5) == 0) {
                // "SIZE 0" stores 0, which smtp_send treats the same as no limit announced.
                cc->max_message_size = size_t(strtoul(t + 5, nullptr, 0));
            } else if (strcmp(t, "DSN") == 0 &&
                       (connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_DSN)) {
                cc->authprotocols |= SMTP_HAS_DSN;
            }
        }
        // A hyphen after the code announces another line: "250-SIZE 1000" goes on reading, "250
        // DSN" ends the reply.
        if (p[3] != '-') break;
    }
    vbuf_freeptr(&line);
}

void smtp_readcmd(connectorchild_t *cc, int *code, vbuf_t *text) {
    // The usual wait for a reply; smtp_data allows ten times as much once the mail itself has been
    // sent.
    smtp_readcmdt(cc, code, text, 300);
}

int smtp_helo(connectorchild_t *cc, int *code, vbuf_t *domain) {
    connector_t *c = cc->connector;
    // Keeps just the need for SMTPUTF8 and forgets what the server offered so far. After STARTTLS
    // the offers made in clear text must not count any more, so smtp_login comes through here a
    // second time.
    cc->authprotocols &= SMTP_NEED_SMTPUTF8;
    cc->max_message_size = 0;
    const char *d = smtp_getmydomain(c);
    if (domain) {
        vbuf_init(domain);
        vbuf_append(domain, d);
    }
    send_line(cc, std::string("EHLO ") + d);
    smtp_readcmd(cc, code, nullptr);
    if (*code == 250) return 0;
    // A HELO reply lists no extensions, so neither AUTH nor STARTTLS could be found after it. A
    // connector set up for either gives up here instead of falling back.
    if (c->xauth || c->tls > 0) {
        CLOG(cc, XLOG_ERROR, "%s: %s ehlo failed, got %d\n", __func__, ccname(cc), *code);
        return -1;
    }
    CLOG(cc, XLOG_DEBUG, "%s: %s ehlo failed, got %d\n", __func__, ccname(cc), *code);
    send_line(cc, std::string("HELO ") + d);
    smtp_readcmd(cc, code, nullptr);
    if (*code == 250) return 0;
    CLOG(cc, XLOG_ERROR, "%s: %s helo failed, got %d\n", __func__, ccname(cc), *code);
    return -1;
}

// The connector's own attributes come first, then its options, read without an entry. The user may
// come back null and callers have to check it; the password comes back as an empty string when
// there is none.
void smtp_get_username_password(connector_t *c, const char **user, const char **password) {
    const char *u = c->authusername;
    const char *p = c->authpassword;
    if (!u) u = connector_fqeoption_get(c, nullptr, QRP_KEY_USERNAME);
    if (!p) p = connector_fqeoption_get(c, nullptr, QRP_KEY_PASSWORD);
    if (user) *user = u;
    if (password) *password = p ? p : "";
}

int smtp_get_authtype(connectorchild_t *cc) {
    connector_t *c = cc->connector;
    int offered = cc->authprotocols & (SMTP_AUTH_PLAIN | SMTP_AUTH_LOGIN | SMTP_AUTH_CRAM);
    const char *x = c->xauth ? c->xauth : "";
    // smtp_login asks for authentication whenever xauth is not null, so an empty xauth means "take
    // the best method offered". CRAM-MD5 leads because it does not send the password itself.
    if (!*x) {
        if (offered & SMTP_AUTH_CRAM) return SMTP_AUTH_CRAM;
        if (offered & SMTP_AUTH_LOGIN) return SMTP_AUTH_LOGIN;
        if (offered & SMTP_AUTH_PLAIN) return SMTP_AUTH_PLAIN;
        CLOG(cc, XLOG_ERROR,
             "%s: %s The contacted server does not support any of the AUTH methods we know "
             "about.\n",
             __func__, ccname(cc));
        return 0;
    }
    int want = strcasecmp(x, "PLAIN") == 0      ? SMTP_AUTH_PLAIN
               : strcasecmp(x, "LOGIN") == 0    ? SMTP_AUTH_LOGIN
               : strcasecmp(x, "CRAM-MD5") == 0 ? SMTP_AUTH_CRAM
                                                : 0;
    if (!want) {
        CLOG(cc, XLOG_ERROR, "%s: %s Unsupported authorization method: `%s'\n", __func__,
             ccname(cc), x);
        return 0;
    }
    // A method named in the configuration is binding: if the server does not offer it, the result
    // is 0 and the login fails, with no switch to another method.
    if (!(offered & want)) {
        const char *name = want == SMTP_AUTH_PLAIN   ? "PLAIN"
                           : want == SMTP_AUTH_LOGIN ? "LOGIN"
                                                     : "CRAM-MD5";
        CLOG(cc, XLOG_ERROR,
             "%s: %s Requested authorization method %s not supported by the server.\n", __func__,
             ccname(cc), name);
        return 0;
    }
    return want;
}

int smtp_auth_plain(connectorchild_t *cc) {
    const char *user, *password;
    smtp_get_username_password(cc->connector, &user, &password);
    if (!user || !*user) {
        CLOG(cc, XLOG_ERROR, "%s: %s No username!\n", __func__, ccname(cc));
        return -1;
    }
    // PLAIN expects authorisation name, user name and password with zero bytes between them. The
    // zeros are added as characters, because a string literal would add nothing. User "bob" with
    // password "pw" gives 3 + 1 + 3 + 1 + 2 = 10 bytes, so the encoder needs the length, not a
    // terminator.
    std::string creds = std::string(user) + '\0' + user + '\0' + password;
    vbuf_t line;
    vbuf_init0(&line);
    vbuf_append(&line, "AUTH PLAIN ");
    smtp_base64(&line, creds.data(), int(creds.size()));
    vbuf_append(&line, "\r\n");
    int rc = smtp_write_vbuf(cc, &line);
    vbuf_freeptr(&line);
    int code = -1;
    if (rc == 0) smtp_readcmd(cc, &code, nullptr);
    return code == 235 ? 0 : -1;
}

// A dialogue of three steps: the command and the user name must each be answered with 334, the
// password with 235. Any other code ends it with -1.
int smtp_auth_login(connectorchild_t *cc) {
    const char *user, *password;
    smtp_get_username_password(cc->connector, &user, &password);
    int code = -1;
    if (send_line(cc, "AUTH LOGIN") != 0) return -1;
    smtp_readcmd(cc, &code, nullptr);
    if (code != 334) return -1;
    vbuf_t b;
    vbuf_init0(&b);
    smtp_base64(&b, user ? user : "", user ? int(strlen(user)) : 0);
    vbuf_append(&b, "\r\n");
    // Belongs directly before the write that carries the user name, and again before the one with
    // the password.
    smtp_pdu_hide_next(cc, 1);
    int rc = smtp_write_vbuf(cc, &b);
    vbuf_init(&b);
    if (rc == 0) smtp_readcmd(cc, &code, nullptr);
    // If the write failed, code still holds the 334 of the step before, so rc has to be tested as
    // well.
    if (rc != 0 || code != 334) {
        vbuf_freeptr(&b);
        return -1;
    }
    smtp_base64(&b, password, int(strlen(password)));
    vbuf_append(&b, "\r\n");
    smtp_pdu_hide_next(cc, 1);
    rc = smtp_write_vbuf(cc, &b);
    vbuf_freeptr(&b);
    if (rc == 0) smtp_readcmd(cc, &code, nullptr);
    return rc == 0 && code == 235 ? 0 : -1;
}

// HMAC-MD5 over the decoded challenge with the password as key, written as lower-case hexadecimal.
// A byte 0xA5 at index i becomes 'a' at 2i and '5' at 2i + 1, so out must hold 32 digits and the
// terminator, 33 bytes.
void smtp_cram_digest(const char *challenge, int len, const char *key, char *out) {
    unsigned char digest[16];
    hmac_md5(reinterpret_cast<const unsigned char *>(challenge), len,
             reinterpret_cast<const unsigned char *>(key), int(strlen(key)), digest);
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[32] = 0;
}

int smtp_auth_cram(connectorchild_t *cc) {
    const char *user, *password;
    smtp_get_username_password(cc->connector, &user, &password);
    if (!user) user = "";
    // The answer (name, blank, 32 digits) is held in 256 bytes on both sides.
    int ulen = int(strlen(user)), plen = int(strlen(password));
    // The longest name that fits: 222 + 1 blank + 32 digits + 1 terminator = 256.
    if (ulen > 222) {
        CLOG(cc, XLOG_ERROR, "%s: %s Username too long (%d characters)\n", __func__, ccname(cc),
             ulen);
        return -1;
    }
    if (plen > 255) {
        CLOG(cc, XLOG_ERROR, "%s: %s Password too long (%d characters)\n", __func__, ccname(cc),
             plen);
        return -1;
    }
    int code = -1;
    vbuf_t text, challenge;
    vbuf_init0(&text);
    vbuf_init0(&challenge);
    int rc = -1;
    if (send_line(cc, "AUTH CRAM-MD5") == 0) {
        smtp_pdu_hide_next(cc, 1);
        smtp_readcmd(cc, &code, &text);
    }
    if (code == 334) {
        // The challenge arrives in base64 behind the 334; the digest is made over the decoded
        // bytes, using their length.
        xsfrom64(vbuf_notnull(&text), &challenge);
        char hex[33];
        smtp_cram_digest(vbuf_notnull(&challenge), vbuf_length(&challenge), password, hex);
        std::string answer = std::string(user) + " " + hex;
        vbuf_t b;
        vbuf_init0(&b);
        smtp_base64(&b, answer.data(), int(answer.size()));
        vbuf_append(&b, "\r\n");
        smtp_pdu_hide_next(cc, 1);
        if (smtp_write_vbuf(cc, &b) == 0) {
            smtp_readcmd(cc, &code, nullptr);
            if (code == 235) rc = 0;
        }
        vbuf_freeptr(&b);
    }
    // Reached on every path from the AUTH command on, so a hide requested above does not carry
    // over to later lines of the session.
    smtp_pdu_hide_next(cc, 0);
    vbuf_freeptr(&text);
    vbuf_freeptr(&challenge);
    return rc;
}

// Takes a new connection through greeting, EHLO, STARTTLS and authentication, in that order, and
// marks it bound. smtp_serve hands the status to connector_connect_error on failure; on success it
// is 0.
int smtp_login(connectorchild_t *cc, int *status) {
    int dummy;
    if (!status) status = &dummy;
    *status = -1;
    if (!cc) return -1;
    connector_t *c = cc->connector;
    smtp_readcmd(cc, status, nullptr);
    if (*status != 220) return -1;
    vbuf_t domain;
    vbuf_init0(&domain);
    // Common way out on failure. A code of 0 keeps the status that smtp_helo has already written;
    // any other value replaces it.
    auto fail = [&](int code) {
        if (code) *status = code;
        vbuf_freeptr(&domain);
        return -1;
    };
    if (smtp_helo(cc, status, &domain) != 0) return fail(0);
    if (c->tls > 0) {
        bool offered = (cc->authprotocols & SMTP_HAS_STARTTLS) != 0;
        // With tls 1 the session goes on in clear text when STARTTLS is not offered; from 2 on
        // that ends the login with 454. Once it is offered, a refusal or a failed handshake ends
        // the login at either level.
        if (!offered && c->tls >= 2) {
            CLOG(cc, XLOG_ERROR, "%s: %s TLS not supported by remote server\n", __func__,
                 ccname(cc));
            return fail(454);
        }
        if (offered) {
            int code = -1;
            send_line(cc, "STARTTLS");
            smtp_readcmd(cc, &code, nullptr);
            if (code != 220) {
                CLOG(cc, XLOG_ERROR, "%s: %s starttls failed, got %d\n", __func__, ccname(cc),
                     code);
                return fail(code);
            }
            if (!smtp_starttls(cc, 1, vbuf_notnull(&domain))) {
                CLOG(cc, XLOG_ERROR, "%s: %s TLS failed\n", __func__, ccname(cc));
                return fail(454);
            }
            // The server's offers have to be read anew over the encrypted connection, as they may
            // differ from the earlier ones, AUTH among them. The domain is already known, so none
            // is asked for.
            if (smtp_helo(cc, status, nullptr) != 0) return fail(0);
        }
    }
    if (c->xauth) {
        int rc = -1;
        switch (smtp_get_authtype(cc)) {
            case SMTP_AUTH_PLAIN:
                rc = smtp_auth_plain(cc);
                break;
            case SMTP_AUTH_LOGIN:
                rc = smtp_auth_login(cc);
                break;
            case SMTP_AUTH_CRAM:
                rc = smtp_auth_cram(cc);
                break;
            // smtp_get_authtype gave 0 and has logged why. rc stays -1, so the login fails rather
            // than going on without authentication.
            default:
                break;
        }
        if (rc != 0) return fail(0);
    }
    vbuf_freeptr(&domain);
    *status = 0;
    cc_setstate(cc, ZOTTHREADSTATE_BOUND);
    return 0;
}

int smtp_encode_addr(connectorchild_t *cc, vbuf_t *address) {
    if (!cc || !address) return 0;
    connector_t *c = cc->connector;
    const auto *p = reinterpret_cast<const unsigned char *>(vbuf_notnull(address));
    const unsigned char *end = p + vbuf_length(address);
    bool server_utf8 = (cc->authprotocols & SMTP_HAS_SMTPUTF8) != 0;
    int state = EMAIL_LOCAL_PART;
    vbuf_t out;
    vbuf_init0(&out);
    std::basic_string<uint32_t> label;
    // Writes out the label collected so far: plain when it is all ASCII, otherwise as punycode
    // behind "xn--". n goes in as the room in buf and comes back as the length written. A label
    // that cannot be encoded makes the whole address fail.
    auto flush_label = [&]() {
        bool wide = false;
        for (uint32_t cp : label) wide |= cp >= 128;
        if (!wide) {
            for (uint32_t cp : label) vbuf_appendbyte(&out, int(cp));
        } else {
            char buf[257];
            uint32_t n = 256;
            if (punycode_encode(uint32_t(label.size()), label.data(), nullptr, &n, buf) !=
                punycode_success)
                return false;
            vbuf_append(&out, "xn--");
            vbuf_append2(&out, buf, int(n));
        }
        label.clear();
        return true;
    };
    while (p < end) {
        uint32_t cp = smtp_utf8_next(&p, end);
        if (state == EMAIL_LOCAL_PART) {
            if (cp >= 128) {
                if (!server_utf8) {
                    CLOG(cc, XLOG_WARNING,
                         "Connector %s is connected to %s:%s which does not support SMTPUTF8, "
                         "but the address `%s' requires it.\n",
                         c->name, cc->remoteip ? cc->remoteip : "",
                         cc->remoteport ? cc->remoteport : "", vbuf_notnull(address));
                    vbuf_freeptr(&out);
                    return 0;
                }
                cc->authprotocols |= SMTP_NEED_SMTPUTF8;
            }
            // The first '@' ends the local part, and from here the domain is either copied as
            // UTF-8 or collected into labels. The '@' itself is still written by the line below.
            // An address without one stays in the local part to the end.
            if (cp == '@')
                state = server_utf8 || (cc->authprotocols & SMTP_NEED_SMTPUTF8)
                            ? EMAIL_DOMAIN_PART_UTF8
                            : EMAIL_DOMAIN_PART;
            smtp_utf8_append(&out, cp);
        } else if (state == EMAIL_DOMAIN_PART_UTF8) {
            if (cp >= 128) cc->authprotocols |= SMTP_NEED_SMTPUTF8;
            smtp_utf8_append(&out, cp);
        } else if (cp == '.') {
            if (!flush_label()) {
                vbuf_freeptr(&out);
                return 0;
            }
            vbuf_appendbyte(&out, '.');
        } else {
            label += cp;
        }
    }
    // The last label has no dot behind it to trigger the encoding, so it is written here.
    if (state == EMAIL_DOMAIN_PART && !flush_label()) {
        vbuf_freeptr(&out);
        return 0;
    }
    vbuf_init(address);
    vbuf_appendbuf(address, &out);
    vbuf_freeptr(&out);
    return 1;
}

// An empty source gives "MAIL FROM:<>", the null sender. size is put on the line when it is above
// 0, and smtp_send passes 0 unless the server announced a limit.
int smtp_mail(connectorchild_t *cc, QE *qe, const char *source, long size, int *code) {
    std::string line = std::string("MAIL FROM:<") + (source ? source : "") + ">";
    // A delivery report (type 5) asks for no report about itself, so it goes without the DSN
    // parameters, here and in smtp_rcpt.
    if (has_dsn(cc) && qe_option_getint(qe, QRP_KEY_MSGTYPE, 1) != 5) {
        std::string ret = opt(qe, QRP_KEY_SMTP_RET);
        std::string envid = upstream_envid(qe);
        if (envid.empty()) envid = std::string("QE") + qe_id_s(qe);
        line += " RET=" + (ret.empty() ? std::string("HDRS") : ret) + " ENVID=" + envid;
    }
    // The need is noted by smtp_encode_addr, which therefore has to run over both addresses before
    // this command.
    if ((cc->authprotocols & SMTP_NEED_SMTPUTF8) && (cc->authprotocols & SMTP_HAS_SMTPUTF8))
        line += " SMTPUTF8";
    if (size > 0) line += " SIZE=" + std::to_string(size);
    *code = -1;
    if (send_line(cc, line) == 0) smtp_readcmd(cc, code, nullptr);
    if (*code == 250) {
        connector_readok(cc);
        return 0;
    }
    CLOG(cc, XLOG_ERROR, "%s: %s last line returned cmd %d\n", __func__, ccname(cc), *code);
    return -1;
}

int smtp_rcpt(connectorchild_t *cc, QE *qe, const char *recipient, int dlr, int *code) {
    *code = -1;
    if (!recipient || !*recipient) {
        CLOG(cc, XLOG_ERROR, "%s: %s rcpt is null\n", __func__, ccname(cc));
        return -1;
    }
    std::string line = std::string("RCPT TO:<") + recipient + ">";
    if (has_dsn(cc) && qe_option_getint(qe, QRP_KEY_MSGTYPE, 1) != 5) {
        // A message that wants no report says so explicitly, since a server that gets no NOTIFY
        // may still send a failure notice.
        line += dlr <= 0 ? " NOTIFY=NEVER" : " NOTIFY=SUCCESS,FAILURE";
        // A report address taken from a received ORCPT is the address alone: it gets its type.
        std::string orcpt = opt(qe, QRP_KEY_DLRADDRESS);
        if (orcpt.empty()) orcpt = recipient;
        if (orcpt.find(';') == std::string::npos) orcpt = "rfc822;" + orcpt;
        line += " ORCPT=" + orcpt;
    }
    if (send_line(cc, line) == 0) smtp_readcmd(cc, code, nullptr);
    if (*code == 250) return 0;
    CLOG(cc, XLOG_ERROR, "%s: %s return cmd %d\n", __func__, ccname(cc), *code);
    return -1;
}

int smtp_data(connectorchild_t *cc, const vbuf_t *mail, int, int *code) {
    *code = -1;
    if (send_line(cc, "DATA") == 0) smtp_readcmd(cc, code, nullptr);
    if (*code != 354) {
        CLOG(cc, XLOG_ERROR, "%s: %s error %d\n", __func__, ccname(cc), *code);
        return -1;
    }
    // Every mail is made transparent: a body line "." would otherwise end the data and the
    // rest would run as commands on this session.
    vbuf_t wire;
    // The transparent copy can be longer than the mail, because dots are added; the 64 bytes give
    // it some room from the start.
    vbuf_init3(&wire, vbuf_length(mail) + 64, 2048);
    smtp_dotstuff(&wire, vbuf_notnull(mail), vbuf_length(mail));
    int rc = smtp_write_vbuf(cc, &wire);
    vbuf_freeptr(&wire);
    *code = -1;
    // The code was put back to -1 first, so that a failed write does not report the 354 received
    // before. The long wait is there because a server may process the whole mail before it
    // answers.
    if (rc == 0) smtp_readcmdt(cc, code, nullptr, 3000);
    if (*code == 250) return 0;
    // These three are ordinary refusals and pass without a warning. Any other code is logged, -1
    // for a missing reply included; the result is -1 in all cases.
    if (*code != 552 && *code != 554 && *code != 591)
        CLOG(cc, XLOG_WARNING, "%s: %s strange return code %d\n", __func__, ccname(cc), *code);
    return -1;
}

// Makes the server drop the transaction in progress while the session stays open. smtp_serve takes
// a failure as a sign that the connection cannot be used further.
int smtp_rset(connectorchild_t *cc) {
    int code = -1;
    if (send_line(cc, "RSET") == 0) smtp_readcmd(cc, &code, nullptr);
    return code == 250 ? 0 : -1;
}

// Builds the complete mail and checks it before the first command goes out, so a message refused
// on this side never opens a transaction. The result is 0 or -1, with an SMTP-like code in status
// and a short text in reason where one is known.
int smtp_send(connectorchild_t *cc, QE *qe, int *status, char *reason) {
    connector_t *c = cc->connector;
    vbuf_t source, dest, text, mail, subject;
    vbuf_init3(&source, 256, 256);
    vbuf_init3(&dest, 256, 256);
    vbuf_init3(&text, 4096, 4096);
    vbuf_init3(&mail, 4096, 2048);
    vbuf_init0(&subject);
    // Single way out that frees all five buffers. A code of 0 and a null text leave status and
    // reason as they are.
    auto done = [&](int rc, int code, const char *why) {
        if (code) *status = code;
        if (why) set_reason(reason, why);
        vbuf_freeptr(&source);
        vbuf_freeptr(&dest);
        vbuf_freeptr(&text);
        vbuf_freeptr(&mail);
        vbuf_freeptr(&subject);
        return rc;
    };
    int rc = connector_getaddresses(cc, qe, &source, &dest);
    // 8 blames the destination and 9 the source; any other failure leaves status as the caller set
    // it, which is 0 from smtp_serve.
    if (rc == 8) return done(-1, 553, "DEST ADDRESS");
    if (rc == 9) return done(-1, 591, "SOURCE ADDRESS");
    if (rc != 0) return done(-1, 0, nullptr);
    // The need belongs to one message. Left over from an earlier one, it would put SMTPUTF8 on a
    // MAIL command whose addresses do not call for it.
    cc->authprotocols &= ~SMTP_NEED_SMTPUTF8;
    if (!smtp_encode_addr(cc, &dest))
        return done(-1, 553, "The server cannot accept this destination address");
    if (vbuf_length(&source)) {
        const char *d = connector_fqeoption_get(c, nullptr, QRP_KEY_DOMAIN);
        if (!memchr(source.ptr, '@', source.len) && d && *d) {
            vbuf_appendbyte(&source, '@');
            vbuf_append(&source, d);
        }
        if (!smtp_encode_addr(cc, &source))
            return done(-1, 591, "The server cannot accept this sende address");
    }
    CLOG(cc, XLOG_DEBUG, "%s: %s source `%s' dest `%s'\n", __func__, ccname(cc),
         vbuf_notnull(&source), vbuf_notnull(&dest));
    int charcode = connector_getcharcode(c, qe);
    std::string subj = opt(qe, QRP_KEY_SUBJECT);
    vbuf_append2(&subject, subj.data(), int(subj.size()));
    int msgtype = qe_option_getint(qe, QRP_KEY_MSGTYPE, 1);
    int charcode_out = 0, dlr = 0;
    if (msgtype == 5) {
        smtp_builddlr(cc, qe, &text, &subject);
        charcode_out = 3;
    } else {
        connector_formatmessage_out(cc, qe, charcode, &charcode_out, &text);
        // Checked after formatting, so it is the text as it would leave that counts. Reports do
        // not come through here.
        if ((connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_REJECT_EMPTY) &&
            vbuf_length(&text) == 0) {
            CLOG(cc, XLOG_WARNING, "%s: %s rejecting empty message %s on the way out\n", __func__,
                 ccname(cc), qe_id_s(qe));
            return done(-1, 552, nullptr);
        }
        dlr = connector_dlrvalue(cc, qe, &source, &dest);
    }
    int hrc = 0;
    // Type 6 is taken as a finished mail and gets no header. A report gets a header and its text
    // as it is, type 7 is built whole by smtp_mmstomime, and the rest gets a header and a
    // quoted-printable body.
    if (msgtype == 6) {
        vbuf_appendbuf(&mail, &text);
    } else if (msgtype == 5) {
        hrc = smtp_genheader(&mail, cc, qe, vbuf_notnull(&source), vbuf_notnull(&dest),
                             vbuf_notnull(&subject), charcode_out, 0);
        vbuf_appendbuf(&mail, &text);
    } else if (msgtype == 7) {
        hrc = smtp_mmstomime(&mail, cc, qe, vbuf_notnull(&source), vbuf_notnull(&dest),
                             vbuf_notnull(&subject), dlr);
    } else {
        // The first two characters of quotedsubject are the opening and closing marks. With "()"
        // the text "(Hello) Meet at 5" has its closing mark at index 6: the 5 bytes "Hello" become
        // the subject and 7 bytes are cut from the text, leaving " Meet at 5". Without a closing
        // mark the text and the subject stay as they were.
        const char *qs = c->quotedsubject;
        if (qs && strlen(qs) >= 2 && charcode_out != 2 && vbuf_length(&text) > 2 &&
            text.ptr[0] == qs[0]) {
            // The search starts behind the opening mark, so the same character can serve as both
            // marks.
            const char *close =
                static_cast<const char *>(memchr(text.ptr + 1, qs[1], text.len - 1));
            if (close) {
                vbuf_init(&subject);
                vbuf_append2(&subject, text.ptr + 1, int(close - text.ptr - 1));
                vbuf_truncatehead(&text, int(close - text.ptr + 1));
            }
        }
        hrc = smtp_genheader(&mail, cc, qe, vbuf_notnull(&source), vbuf_notnull(&dest),
                             vbuf_notnull(&subject), charcode_out, dlr);
        CLOG(cc, XLOG_DEBUG, "%s: %s charcode=%d charcode_out=%d msglen=%d\n", __func__, ccname(cc),
             charcode, charcode_out, vbuf_length(&text));
        xtoqp(vbuf_notnull(&text), vbuf_length(&text), &mail);
    }
    // A header value or envelope parameter holding a line end or a blank would write headers
    // or commands of its own: such a message can never be sent.
    std::string ret = opt(qe, QRP_KEY_SMTP_RET), orcpt = opt(qe, QRP_KEY_DLRADDRESS);
    std::string envid = upstream_envid(qe);
    // The envelope values are tested under the same condition under which smtp_mail and smtp_rcpt
    // send them; where they are not sent, they cannot hold a message back.
    if (hrc != 0 || (has_dsn(cc) && msgtype != 5 &&
                     (!envelope_safe(ret) || !envelope_safe(envid) || !envelope_safe(orcpt)))) {
        CLOG(cc, XLOG_WARNING,
             "%s: %s message %s refused: a header or envelope value holds a "
             "line end or blank\n",
             __func__, ccname(cc), qe_id_s(qe));
        return done(-1, 554, "HEADER");
    }
    // A mail of exactly the announced size still goes. The length is the one before dots are
    // added, and the same number is announced in MAIL FROM.
    if (cc->max_message_size > 0 && cc->max_message_size < size_t(vbuf_length(&mail)))
        return done(-1, 0, "SIZE");
    // The header is already built with the original destination, so the replacement changes the
    // envelope recipient and not the header.
    if (c->subaddress && *c->subaddress) {
        vbuf_init(&dest);
        vbuf_append(&dest, c->subaddress);
        CLOG(cc, XLOG_DEBUG, "%s: %s Replace destination with `%s'\n", __func__, ccname(cc),
             c->subaddress);
    }
    int code = -1;
    if (smtp_mail(cc, qe, vbuf_notnull(&source),
                  cc->max_message_size > 0 ? long(vbuf_length(&mail)) : 0, &code) != 0)
        return done(-1, code, "MAIL");
    if (smtp_rcpt(cc, qe, vbuf_notnull(&dest), dlr, &code) != 0) return done(-1, code, "RCPT");
    // A simulating connector goes as far as having both addresses accepted, then drops the
    // transaction and reports success without sending the mail.
    if (c->simulate) {
        smtp_rset(cc);
        return done(0, 0, nullptr);
    }
    if (smtp_data(cc, &mail, msgtype, &code) != 0) return done(-1, code, "DATA");
    // A bounce names the mail by the envelope id: when it is ours ("QE" and the entry's id),
    // the report request waits under it, so that the notification finds its message.
    if (has_dsn(cc) && msgtype != 5 && dlr > 0 && envid.empty()) {
        // Must be spelled exactly as smtp_mail writes ENVID. It happens after the mail was
        // accepted, so a refused one leaves no report request waiting.
        std::string key = std::string("QE") + qe_id_s(qe);
        qe_option_replace(qe, QRP_KEY_SMSCID, key.c_str());
        dlr_update(cc, qe, key.c_str());
    }
    return done(0, 0, nullptr);
}

// Takes entries one after another, opens the session when one is needed and keeps it for the
// entries that follow. A negative step ends the loop, 0 means try again.
int smtp_serve(connectorthread_t *ct) {
    if (!ct) return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    ct->flags |= CT_FLAG_READER | CT_FLAG_WRITER;
    for (;;) {
        const int step = ct_outgoing_step(ct);
        if (step < 0) break;
        if (step == 0) continue;
        domaininfo_t *domain = nullptr;
        bool mx = (connector_getflags(c, CONNECTOR_FLAGS1) & SMTP_FLAG_MX) != 0;
        QE *qe = ct_getqeorwait(ct, QE_MATCH_WAIT, mx ? &domain : nullptr);
        if (!qe) continue;
        if (mx) {
            // Another recipient domain means another server, so the present session is logged out
            // and closed before the domain changes. Domains are compared by pointer, not by name.
            if (domain && domain != cc->domaininfo) {
                CLOG(cc, XLOG_DEBUG, "%s: %s domain %s -> %s\n", __func__, ccname(cc),
                     cc->domaininfo ? cc->domaininfo->domainname : "",
                     domain->domainname ? domain->domainname : "");
                if (connector_isconnected(cc)) {
                    smtp_logout(ct);
                    // The entry just fetched has not been sent on the old session, so it is set
                    // aside while that session is closed and put back afterwards.
                    QE *keep = cc->qe;
                    cc->qe = nullptr;
                    connector_disconnect(cc);
                    cc->qe = keep;
                    ct_update(ct);
                }
                if (cc->domaininfo) dns_domainrelease(cc->domaininfo);
                // From here cc holds the new domain, until the next change releases it.
                cc->domaininfo = domain;
            } else if (!domain && !cc->domaininfo) {
                connector_retry_or_terminate(cc, qe, 1, CONNECTOR_EVENT_SEND, 0, 501,
                                             "Domain Missing");
                continue;
            }
        }
        CLOG(cc, XLOG_DEBUG, "%s: %s read job %s, mx=%s, domain=%s\n", __func__, ccname(cc),
             qe_id_s(qe), mx ? "yes" : "no",
             cc->domaininfo && cc->domaininfo->domainname ? cc->domaininfo->domainname : "");
        if (ct_should_connect(ct)) {
            if (connector_connect_ct(ct) != 0) {
                connector_connect_error(cc, qe, CONNECTOR_EVENT_CONNECT, 0, -1);
                continue;
            }
            int status = -1;
            // Keeps the server's own code where there is one, such as 454 for missing TLS, whereas
            // a failed connection above is reported with -1.
            if (smtp_login(cc, &status) != 0) {
                connector_connect_error(cc, qe, CONNECTOR_EVENT_LOGIN, 0, status);
                continue;
            }
            ct_update(ct);
        }
        throttle_control(c->throttle, THROTTLE_SEND, c->name);
        if (connector_plugin_before_send2(cc, qe) != 0) continue;
        int status = 0;
        char reason[64] = "";
        profiling_t prof;
        bool profiling = profiling_on() != 0;
        if (profiling) profiling_start(&prof);
        std::string sent = std::string("sending message ") + qe_id_s(qe) + " on " + ccname(cc);
        int rc = smtp_send(cc, qe, &status, reason);
        if (profiling) {
            vbuf_t text;
            vbuf_init0(&text);
            vbuf_append(&text, sent.c_str());
            profiling_complete(&prof, &text);
            vbuf_freeptr(&text);
        }
        if (rc == 0) {
            connector_after_send(ct, qe, 0, 0, nullptr, CONNECTOR_EVENTFLAG_SUCCESS);
        } else {
            connector_after_send(ct, qe, 0, status, reason[0] ? reason : nullptr, 0);
            // The server may still hold a half-finished transaction, and the next MAIL FROM needs
            // a clean start. If even the reset fails, the state of the session is unknown and the
            // connection is marked for abort.
            if (smtp_rset(cc) != 0) cc_setflags(cc, CC_FLAG_ABORT);
        }
        // Handled between two messages, so none is cut off by it. The loop then goes on, and a
        // later entry opens a new session.
        if (cc_getflags(cc) & CC_FLAG_BOUNCE) {
            if (connector_isconnected(cc)) {
                smtp_logout(ct);
                connector_disconnect(cc);
            }
            CLOG(cc, XLOG_DEBUG, "%s: %s bouncing\n", __func__, ccname(cc));
            cc_clearflags(cc, CC_FLAG_BOUNCE);
        }
        cc->lastop = get_timing_secs(nullptr);
        if (c->msgdelay > 0) xpause(c->msgdelay);
    }
    CLOG(cc, XLOG_DEBUG, "%s: %s exit\n", __func__, ccname(cc));
    return 0;
}

}  // extern "C"
