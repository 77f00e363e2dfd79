// The server of incoming SMTP connectors: the ESMTP dialogue of one accepted connection with
// STARTTLS, AUTH against the connector's users and the envelope checked against the local
// domains; DATA hands over to the mail intake.
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "connectors/connector-address.h"
#include "connectors/connector-intake.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-threads.h"
#include "connectors/connector.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/string.h"
#include "foundation/tcp.h"
#include "foundation/util.h"
#include "services/access.h"
#include "services/ipaccess.h"
#include "webmail/smtp.h"
#include "webmail/webmail.h"

namespace {

// The line end is added here, so callers pass the text without one. A text may hold inner CR LF
// pairs, as the multi-line hello does, and then goes out in a single write.
int reply(smtpsession_t *s, const std::string &text) {
    std::string l = text + "\r\n";
    return smtp_write(s->cc, l.data(), int(l.size()));
}

// The name is cut to at most 63 characters. The buffer starts empty and gethostname gets one byte
// less than its size, so the result is terminated even when the call fails or fills the buffer.
std::string hostname63() {
    char h[256] = "";
    gethostname(h, sizeof h - 1);
    h[63] = 0;
    return h;
}

bool prefix(const char *line, const char *p) {
    return strncasecmp(line, p, strlen(p)) == 0;
}

// Within a connector thread the flags come from the thread's own connector_flags array; a session
// created without a thread asks the connector instead.
int flags0(smtpsession_t *s) {
    return s->ct ? s->ct->connector_flags[0]
                 : connector_getflags(s->cc->connector, CONNECTOR_FLAGS1);
}

// One answer of the AUTH exchange (300 s), decoded; false when none came.
bool read_answer(smtpsession_t *s, std::string *out) {
    deadline_t d;
    deadline_init(3000, &d);
    vbuf_t line, dec;
    vbuf_init0(&line);
    vbuf_init0(&dec);
    // The answer may carry a password, so hiding is switched on before the read and off only after
    // the dump below. Moving either call would change what the protocol dump shows of it.
    smtp_pdu_hide_next(s->cc, 1);
    int bare = 0;
    int n = smtp_readline_crlf(s->cc, &line, &d, &bare);
    if (n > 0) smtp_pdudumpraw(s->cc, vbuf_notnull(&line), n, 1);
    smtp_pdu_hide_next(s->cc, 0);
    bool ok = n >= 0 && n < 1024 && !bare;
    if (ok) {
        xsfrom64(vbuf_notnull(&line), &dec);
        out->assign(vbuf_notnull(&dec), size_t(vbuf_length(&dec)));
    }
    vbuf_freeptr(&line);
    vbuf_freeptr(&dec);
    return ok;
}

}  // namespace

extern "C" {

// The session borrows the thread and its connection and owns the sender, the recipients and the
// two buffers. Without a thread the connection stays null, so the replying functions, which use it
// directly, need a session made with one.
smtpsession_t *smtpsession_create(connectorthread_t *ct) {
    auto *s = static_cast<smtpsession_t *>(zot_malloc(sizeof(smtpsession_t)));
    memset(s, 0, sizeof *s);
    vbuf_init0(&s->ret);
    vbuf_init0(&s->envid);
    // The list gets a destructor for its entries, which is why clearing the session needs no loop
    // over the recipients.
    s->recipients = pbuf_create(4, 8, [](void *a) { address_free(static_cast<address_t *>(a)); });
    s->ct = ct;
    s->cc = ct ? ct->cc : nullptr;
    return s;
}

// Ends one mail, not the session: the envelope goes, while the TLS and login marks stay. After
// RSET or DATA a client can therefore send its next MAIL without logging in again.
void smtpsession_clear(smtpsession_t *s) {
    if (!s) return;
    address_free(s->from);
    s->from = nullptr;
    pbuf_clear(s->recipients);
    vbuf_init(&s->ret);
    vbuf_init(&s->envid);
}

void smtpsession_free(smtpsession_t *s) {
    if (!s) return;
    // Clearing first releases the sender and the entries of the list; after that the containers
    // themselves can go.
    smtpsession_clear(s);
    pbuf_free(s->recipients);
    vbuf_freeptr(&s->ret);
    vbuf_freeptr(&s->envid);
    zot_free(s);
}

// On 0 the list owns the address and frees it on clear. On -1 nothing was stored and the address
// still belongs to the caller.
int smtpsession_addto(smtpsession_t *s, address_t *a) {
    if (!s || !a) return -1;
    pbuf_append(s->recipients, a);
    return 0;
}

int smtp_ok(smtpsession_t *s) {
    return reply(s, "250 ok");
}
int smtp_err_dupmail(smtpsession_t *s) {
    return reply(s, "503 MAIL already received");
}
int smtp_err_syntax(smtpsession_t *s) {
    return reply(s, "555 syntax error");
}
int smtp_err_denied(smtpsession_t *s) {
    return reply(s, "591 access denied");
}
int smtp_err_mail(smtpsession_t *s) {
    return reply(s, "503 Need MAIL first");
}
int smtp_err_rcpt(smtpsession_t *s) {
    return reply(s, "503 Need RCPT first");
}
int smtp_data_begin(smtpsession_t *s) {
    return reply(s, "354 Enter mail \".\" ends");
}
int smtp_err_size(smtpsession_t *s) {
    return reply(s, "552 Invalid message size");
}
int smtp_err_cmd(smtpsession_t *s) {
    return reply(s, "502 Command unrecognized");
}
int smtp_handle_help(smtpsession_t *s) {
    return reply(s, "214 No help available");
}
int smtp_handle_quit(smtpsession_t *s) {
    return reply(s, "221 Closing connection");
}
int smtp_handle_vrfy(smtpsession_t *s) {
    return reply(s, "252 We will probably sort it out...");
}

int smtp_err_serverbusy(smtpsession_t *s) {
    CLOG(s->cc, XLOG_ERROR, "%s: %s Server Busy or Out Of Storage\n", __func__, ccname(s->cc));
    return reply(s, "452 server busy or out of storage");
}

int smtp_handle_rset(smtpsession_t *s) {
    smtpsession_clear(s);
    return reply(s, "250 Reset state");
}

// Returns 0 for null or an unknown mechanism, which callers use as "not recognised". LOGIN and
// CRAM-MD5 must end at a space or the end of the text: "LOGIN abc" matches, "LOGINX" does not.
int smtp_parse_auth(const char *m) {
    if (!m) return 0;
    if (strncasecmp(m, "PLAIN", 5) == 0) return SMTP_AUTH_PLAIN;
    auto word = [&](const char *w) {
        size_t n = strlen(w);
        return strncasecmp(m, w, n) == 0 && (m[n] == 0 || m[n] == ' ');
    };
    if (word("LOGIN")) return SMTP_AUTH_LOGIN;
    if (word("CRAM-MD5")) return SMTP_AUTH_CRAM;
    return 0;
}

// A configured mechanism that smtp_parse_auth recognises is offered exactly as written. If xauth
// is null or unrecognised, all three are offered, matching smtp_handle_auth, which then accepts
// any of the three.
void smtp_offer_auth(smtpsession_t *s, vbuf_t *out) {
    const char *x = s->cc->connector->xauth;
    vbuf_append(out, x && smtp_parse_auth(x) ? x : "CRAM-MD5 LOGIN PLAIN");
}

// In a multi-line reply "250-" announces a further line and "250 " marks the last, so whatever is
// added must go before the final AUTH or ok line. A plain HELO gets a single line unless the
// connector wants a login; then it gets the long form too, so that the client sees the AUTH offer.
int smtp_hello(smtpsession_t *s, const char *client, int ehlo) {
    connector_t *c = s->cc->connector;
    std::string head =
        hostname63() + " Hello" + (client && *client ? std::string(" ") + client : "");
    if (!ehlo && !c->xauth) return reply(s, "250 " + head);
    std::string r = "250-" + head + "\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n";
    if (ehlo) {
        if (flags0(s) & CONNECTOR_FLAG_DSN) r += "250-DSN\r\n";
        // The offer disappears once TLS is on, in step with smtp_server, which accepts STARTTLS
        // only while the session has no TLS.
        if (c->tls > 0 && !s->tls) r += "250-STARTTLS\r\n";
        if (c->maxmessagelength > 0)
            r += "250-SIZE " + std::to_string(c->maxmessagelength) + "\r\n";
    }
    if (c->xauth) {
        vbuf_t m;
        vbuf_init0(&m);
        smtp_offer_auth(s, &m);
        vbuf_toupper(&m);
        r += std::string("250 AUTH ") + vbuf_notnull(&m);
        vbuf_freeptr(&m);
    } else {
        r += "250 ok";
    }
    return reply(s, r);
}

int smtp_handle_ehlo(smtpsession_t *s, const char *client) {
    CLOG(s->cc, XLOG_DEBUG, "%s: %s from %s\n", __func__, ccname(s->cc), client);
    return smtp_hello(s, client, 1);
}

int smtp_handle_helo(smtpsession_t *s, const char *client) {
    const char *x = s->cc->connector->xauth;
    CLOG(s->cc, XLOG_DEBUG, "%s: %s from %s xauth = `%s'\n", __func__, ccname(s->cc), client,
         x ? x : "(null)");
    return smtp_hello(s, client, 0);
}

// Runs the exchange for one mechanism. 0 means logged in; 3, 10 or another value from the access
// calls means refused, and smtp_handle_auth answers all of those alike. PLAIN and LOGIN end in the
// common accessuser_login at the bottom, while CRAM-MD5 returns on its own because it never
// receives the password.
int smtp_getvalidateduser(smtpsession_t *s, int method, const char *line) {
    connectorchild_t *cc = s->cc;
    connector_t *c = cc->connector;
    std::string user, password;
    if (method == SMTP_AUTH_PLAIN) {
        // The offset of 10 stays inside the line because smtp_handle_auth passes PLAIN only when
        // those five letters directly follow "AUTH ".
        const char *p = line + 10;  // after "AUTH PLAIN"
        while (*p == ' ') p++;
        std::string creds;
        if (*p) {
            vbuf_t dec;
            vbuf_init0(&dec);
            xsfrom64(p, &dec);
            creds.assign(vbuf_notnull(&dec), size_t(vbuf_length(&dec)));
            vbuf_freeptr(&dec);
        } else {
            // No initial response: the client is asked for it.
            reply(s, "334 ");
            if (!read_answer(s, &creds)) return 10;
        }
        // The decoded text is three fields split by NUL bytes, the first of which is not used. For
        // NUL "bob" NUL "pw", a is 0 and b is 4, so the user is the 3 bytes from 1, "bob", and the
        // password is what follows 4, "pw". With fewer than two NULs the login is refused.
        size_t a = creds.find('\0');
        size_t b = a == std::string::npos ? a : creds.find('\0', a + 1);
        if (b == std::string::npos) return 10;
        user = creds.substr(a + 1, b - a - 1);
        password = creds.substr(b + 1);
        // Only the name: the password is a secret.
        CLOG(cc, XLOG_DEBUG, "%s: %s PLAIN user `%s'\n", __func__, ccname(cc), user.c_str());
    } else if (method == SMTP_AUTH_LOGIN) {
        reply(s, "334 VXNlcm5hbWU6");
        if (!read_answer(s, &user)) return 10;
        reply(s, "334 UGFzc3dvcmQ6");
        if (!read_answer(s, &password)) return 10;
        // The connector's own name and password, where set, are an extra condition here: a
        // matching pair still has to pass accessuser_login below.
        if (c->authusername && user != c->authusername) return 10;
        if (c->authpassword && password != c->authpassword) return 10;
    } else if (method == SMTP_AUTH_CRAM) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        char cbuf[128];
        // The longest result fits the buffer: 9 digits, 6 digits, a host name of 63 and the 4
        // punctuation characters make 82 of 128 bytes. The random number and the microseconds make
        // the challenge differ between attempts, so that an old answer is of no use for a new one.
        snprintf(cbuf, sizeof cbuf, "<%llu.%ld@%s>",
                 (unsigned long long)(ssl_random() % 1000000000ull), (long)tv.tv_usec,
                 hostname63().c_str());
        // The challenge is kept because the digest must be computed over exactly the bytes that
        // were sent, before their base64 encoding.
        std::string challenge = cbuf;
        CLOG(cc, XLOG_DEBUG, "%s: %s Offering '%s'\n", __func__, ccname(cc), challenge.c_str());
        vbuf_t b;
        vbuf_init0(&b);
        vbuf_append(&b, "334 ");
        smtp_base64(&b, challenge.data(), int(challenge.size()));
        reply(s, vbuf_notnull(&b));
        vbuf_freeptr(&b);
        std::string answer;
        if (!read_answer(s, &answer)) return 10;
        // The answer is the user name, a space and the digest in hex. For "bob 9f...", sp is 3,
        // the user is "bob" and the digest starts at 4.
        size_t sp = answer.find(' ');
        if (sp == std::string::npos) return 3;
        user = answer.substr(0, sp);
        std::string digest = answer.substr(sp + 1);
        if (user.size() >= 256) return 3;
        accessuser_t *au = nullptr;
        std::string key;
        bool have_key = false;
        // The connector's own user takes precedence over an account of the same name and needs no
        // lookup, so au stays null for it. If no password is configured for that user, there is no
        // key and the login is refused.
        if (c->authusername && user == c->authusername) {
            if (c->authpassword) {
                key = c->authpassword;
                have_key = true;
            }
        } else {
            au = accessuser_getau(cc, user.c_str());
            if (!au) return 3;
            // A stored digest is no key: such accounts cannot use CRAM-MD5.
            if (au->password && !(au->flags & ACCESSUSER_FLAG_MD5)) {
                key = au->password;
                have_key = true;
            }
        }
        // Refusal is the starting value, so a missing key and a wrong digest both end in 3 without
        // a branch of their own.
        int rc = 3;
        if (have_key) {
            // An MD5 digest is 16 bytes, so 32 hex digits and the terminating NUL.
            char hex[33];
            smtp_cram_digest(challenge.data(), int(challenge.size()), key.c_str(), hex);
            if (digest == hex) {
                // A correct digest proves only the password; an account must still pass
                // access_validate before it is attached to the connection. The connector's own
                // user has no account to validate or attach.
                rc = au ? access_validate(cc, au) : ACCESS_OK;
                if (rc == ACCESS_OK && au) connector_set_au(cc, au);
            }
        }
        // Pairs with accessuser_getau above. Any new return between the two must release the
        // account as well.
        if (au) accessuser_release(cc, au);
        return rc;
    } else {
        return 3;
    }
    if (user.size() >= 256) return 10;
    return accessuser_login(cc, user.c_str(), password.c_str());
}

// The line must start with "AUTH ", which smtp_server has checked. A failed login leaves the
// connection open, and the client may try again.
int smtp_handle_auth(smtpsession_t *s, const char *line) {
    connectorchild_t *cc = s->cc;
    const char *method = line + 5;
    const char *x = cc->connector->xauth;
    int m = smtp_parse_auth(method);
    // A recognised xauth narrows the choice to that one mechanism, so a client asking for another
    // gets 504 even if the server could handle it.
    if (x && smtp_parse_auth(x)) {
        if (strncasecmp(method, x, strlen(x)) != 0) {
            CLOG(cc, XLOG_WARNING, "%s: %s Bad protocol '%s' != '%s'\n", __func__, ccname(cc),
                 std::string(method).substr(0, std::string(method).find(' ')).c_str(), x);
            return reply(s, "504 Unsupported protocol");
        }
    } else if (!m) {
        CLOG(cc, XLOG_WARNING, "%s: %s Bad auth protcol '%s'\n", __func__, ccname(cc),
             std::string(method).substr(0, std::string(method).find(' ')).c_str());
        return reply(s, "504 Unsupported protocol");
    }
    if (smtp_getvalidateduser(s, m, line) == 0) {
        s->seenauth = 1;
        return reply(s, "235 Go Ahead");
    }
    return reply(s, "535 auth failure");
}

int smtp_samedomain(const char *domain, const char *address) {
    const char *at = address ? strchr(address, '@') : nullptr;
    return domain && at && strcmp(at + 1, domain) == 0;
}

// Without configured domains nothing is local. With them, an address lacking a domain, the empty
// one included, counts as local, since it names no foreign one.
int smtp_islocal(smtpsession_t *s, const char *address) {
    pbuf_t *domains = s->cc->connector->localdomains;
    if (!domains || pbuf_size(domains) == 0) return 0;
    if (!address || !strchr(address, '@')) return 1;
    for (int i = 0; i < pbuf_size(domains); i++)
        if (smtp_samedomain(static_cast<const char *>(pbuf_getat(domains, i)), address)) return 1;
    return 0;
}

// Serves both MAIL and RCPT. RET, ENVID and SIZE go to the session, NOTIFY and ORCPT to the
// address. It returns -1 only when the angle brackets are missing, before anything has been
// changed; the address stays with the caller in either case.
int smtp_addrparse(smtpsession_t *s, const char *line, address_t *a) {
    const char *lt = strchr(line, '<');
    if (!lt) return -1;
    const char *gt = strchr(lt, '>');
    if (!gt) return -1;
    const char *p = lt + 1;
    while (*p == ' ') p++;
    // The loop above stops at ">" at the latest, so the length cannot go negative; "<>" and "< >"
    // both give an empty address, which is not an error here.
    std::string addr(p, size_t(gt > p ? gt - p : 0));
    while (!addr.empty() && addr.back() == ' ') addr.pop_back();
    vbuf_init(&a->formatted);
    vbuf_append2(&a->formatted, addr.data(), int(addr.size()));
    smtp_puny_decode(&a->formatted);
    p = gt + 1;
    for (;;) {
        while (*p == ' ') p++;
        if (!*p) break;
        const char *end = strchr(p, ' ');
        std::string word(p, end ? size_t(end - p) : strlen(p));
        size_t eq = word.find('=');
        // A word without "=" ends the parsing, and words behind it are not looked at. An unknown
        // key such as "BODY=" is merely passed over.
        if (eq == std::string::npos) break;
        std::string key = word.substr(0, eq + 1), value = word.substr(eq + 1);
        CLOG(s->cc, XLOG_DEBUG, "%s: %s parameter %s%s\n", __func__, ccname(s->cc), key.c_str(),
             value.c_str());
        if (key == "RET=") {
            vbuf_init(&s->ret);
            vbuf_append(&s->ret, value.c_str());
        } else if (key == "ENVID=") {
            vbuf_init(&s->envid);
            vbuf_append(&s->envid, value.c_str());
        } else if (key == "NOTIFY=") {
            // NOTIFY=NEVER gives 0; other values such as SUCCESS, and an empty one, give 1.
            a->dlr = !value.empty() && strncmp("NEVER", value.c_str(), value.size()) == 0 ? 0 : 1;
        } else if (key == "ORCPT=") {
            vbuf_init(&a->orig);
            vbuf_append(&a->orig, value.c_str());
        } else if (key == "SIZE=") {
            s->approx_size = size_t(strtoull(value.c_str(), nullptr, 0));
        }
        if (!end) break;
        p = end;
    }
    return 0;
}

// The new address belongs to this function until it is stored as the sender, so each refusal after
// its creation frees it. As the sender is set last, a refused MAIL leaves none, and RCPT keeps
// answering that MAIL is needed.
int smtp_handle_mail(smtpsession_t *s, const char *line) {
    connectorchild_t *cc = s->cc;
    connector_t *c = cc->connector;
    CLOG(cc, XLOG_DEBUG, "%s: %s from %s\n", __func__, ccname(cc), line);
    if (connectors_totalqueuesizeexceeded(c, s->ct)) return smtp_err_serverbusy(s);
    if (s->from) return smtp_err_dupmail(s);
    address_t *a = address_create();
    if (smtp_addrparse(s, line, a) != 0) {
        address_free(a);
        return smtp_err_syntax(s);
    }
    // A mail declared larger than the SIZE offered is refused now, before its bytes are read.
    if (c->maxmessagelength > 0 && s->approx_size > size_t(c->maxmessagelength)) {
        // The declared size outlives this command. Left in place, it would also refuse a following
        // MAIL that declares no size.
        s->approx_size = 0;
        address_free(a);
        return reply(s, "552 Message size exceeds fixed maximum message size");
    }
    const typed_address_t &def =
        c->addressinfo[ADDRESSINFO_DEFAULT][ADDRESSINFO_SOURCE][ADDRESSINFO_IN];
    // An empty sender is replaced before the local check, so that the checks below judge the
    // address that will really be used.
    if (vbuf_length(&a->formatted) == 0 && def.address) vbuf_appendbuf(&a->formatted, def.address);
    // The result is kept for smtp_handle_rcpt, where a local sender may write to any domain. That
    // is why a sender claiming a local domain must come from one of the connector's local
    // addresses.
    s->fromlocal = smtp_islocal(s, vbuf_notnull(&a->formatted));
    if (s->fromlocal && !ipaccess_isok(c->localips, &cc->remoteaddr)) {
        address_free(a);
        return smtp_err_denied(s);
    }
    if (connector_formatsource(cc, &a->formatted, c->default_msgtype > 0 ? c->default_msgtype : 1,
                               nullptr) != 0) {
        address_free(a);
        return smtp_err_denied(s);
    }
    s->from = a;
    return smtp_ok(s);
}

int smtp_handle_rcpt(smtpsession_t *s, const char *line) {
    connectorchild_t *cc = s->cc;
    connector_t *c = cc->connector;
    CLOG(cc, XLOG_DEBUG, "smtp_handle_rcpt: %s rcpt to %s\n", ccname(cc), line);
    if (!s->from) return smtp_err_mail(s);
    address_t *a = address_create();
    if (smtp_addrparse(s, line, a) != 0) {
        address_free(a);
        return smtp_err_syntax(s);
    }
    if (c->localdomains && pbuf_size(c->localdomains) > 0 && !s->fromlocal &&
        !smtp_islocal(s, vbuf_notnull(&a->formatted))) {
        address_free(a);
        return smtp_err_denied(s);
    }
    if (connector_formatdest(cc, &a->formatted, c->default_msgtype > 0 ? c->default_msgtype : 1) !=
        0) {
        address_free(a);
        return smtp_err_denied(s);
    }
    // One mail becomes an entry per recipient: the count is bounded.
    if (pbuf_size(s->recipients) >= SMTP_MAXRECIPIENTS) {
        address_free(a);
        return reply(s, "452 Too many recipients");
    }
    CLOG(cc, XLOG_DEBUG, "%s: %s Add recipient %s\n", __func__, ccname(cc),
         vbuf_notnull(&a->formatted));
    smtpsession_addto(s, a);
    return smtp_ok(s);
}

// Runs the dialogue of one connection until QUIT, a failed read or handshake, or a stop from
// ct_update_for_incoming. The order of the branches below is the access rule: a command placed
// above the TLS and login checks is open to everyone.
int smtp_server(connectorthread_t *ct) {
    if (!ct || !ct->cc) return 0;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    ct->flags |= CT_FLAG_READER | CT_FLAG_WRITER;
    smtpsession_t *s = smtpsession_create(ct);
    // Where connections wait for their first command without an instance, the greeting was
    // written there.
    if (!cc->greeted) reply(s, "220 " + hostname63() + " ESMTP");
    // The mark covers one greeting only and is used up here.
    cc->greeted = 0;
    // Commands that carry no mail (NOOP, RSET, HELP, VRFY, HELO and EHLO) keep a connection
    // alive only this many times between two mails: a client that idles with them holds
    // an instance that other mail is waiting for.
    constexpr int kJunkLimit = 10;
    int junk = 0;
    vbuf_t line;
    vbuf_init0(&line);
    for (;;) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_incoming(ct, &dobreak, &docontinue);
        if (dobreak) break;
        if (docontinue) {
            xpause(100);
            continue;
        }
        deadline_t d;
        // Counted in tenths of a second like the 3000 for 300 s above, so one second. The short
        // wait brings the loop back to ct_update_for_incoming regularly, even when the client is
        // silent.
        deadline_init(10, &d);
        int bare = 0;
        int n = smtp_readline_crlf(cc, &line, &d, &bare);
        // Only -2 ends the dialogue. After -1 the loop simply goes round again, and after -3 the
        // client is told and may send another command.
        if (n == -2) break;
        if (n == -1) continue;
        if (n == -3) {
            reply(s, "500 Line too long");
            continue;
        }
        const char *l = vbuf_notnull(&line);
        smtp_pdudumpraw(cc, l, n, 1);
        bool is_junk = prefix(l, "NOOP") || prefix(l, "RSET") || prefix(l, "HELP") ||
                       prefix(l, "VRFY") || prefix(l, "HELO") || prefix(l, "EHLO");
        // The count rises only for these commands, because other ones satisfy the first condition.
        // The tenth still refreshes lastop, the eleventh is answered but no longer does, and DATA
        // sets the count back to 0.
        if (!is_junk || ++junk <= kJunkLimit) cc->lastop = get_timing_secs(nullptr);
        // Only CR LF ends a command: a line holding a bare CR or LF (or a NUL) would be read
        // as one command here and as two by the next server or filter on the mail's way.
        if (bare) {
            reply(s, "501 Syntax error: bare CR or LF in command line");
            continue;
        }
        profiling_t prof;
        bool profiling = profiling_on() != 0;
        if (profiling) profiling_start(&prof);
        // The profile names the command, never the credentials of an AUTH line.
        std::string what = prefix(l, "AUTH ") ? std::string(l, strcspn(l + 5, " ") + 5) + " ***"
                                              : std::string(l, size_t(n));
        // The destructor completes the measurement on whichever way the round ends, the breaks
        // included. It refers to prof and what, which must therefore be declared before it so that
        // they outlive it.
        struct Profile {
            bool on;
            profiling_t *prof;
            const std::string &what;
            connectorchild_t *cc;
            ~Profile() {
                if (!on) return;
                vbuf_t text;
                vbuf_init0(&text);
                vbuf_append(&text, ("incoming command " + what + " on " + ccname(cc)).c_str());
                profiling_complete(prof, &text);
                vbuf_freeptr(&text);
            }
        } profile{profiling, &prof, what, cc};
        if (prefix(l, "EHLO ") || prefix(l, "HELO ")) {
            s->approx_size = 0;
            if (prefix(l, "EHLO "))
                smtp_handle_ehlo(s, l + 5);
            else
                smtp_handle_helo(s, l + 5);
        } else if (prefix(l, "NOOP")) {
            smtp_ok(s);
        } else if (prefix(l, "RSET")) {
            smtp_handle_rset(s);
        } else if (prefix(l, "HELP")) {
            smtp_handle_help(s);
        } else if (prefix(l, "QUIT")) {
            smtp_handle_quit(s);
            break;
        } else if (c->tls > 0 && !s->tls && prefix(l, "STARTTLS")) {
            s->tls = 1;
            // Commands sent behind STARTTLS before the handshake would be taken as if they
            // came under TLS: such a client is not served.
            KUVSocket *fb = fd_fb_get(cc->FD);
            bool pipelined = fb && fb->rinx < fb->n;
            fd_fb_release(fb);
            if (pipelined) {
                CLOG(cc, XLOG_WARNING, "%s: %s commands pipelined behind STARTTLS, closing\n",
                     __func__, ccname(cc));
                cc_setflags(cc, CC_FLAG_ABORT);
                break;
            }
            // This reply has to go out in plain text before the handshake, since the client starts
            // TLS only after seeing it.
            reply(s, "220 Ready to start TLS");
            if (!smtp_starttls(cc, 0, nullptr)) {
                CLOG(cc, XLOG_ERROR, "%s: %s TLS failed\n", __func__, ccname(cc));
                cc_setflags(cc, CC_FLAG_ABORT);
                break;
            }
        } else if (c->tls >= 2 && !s->tls) {
            reply(s, "530 Must issue a STARTTLS command first");
        } else if (c->xauth && !s->seenauth) {
            if (prefix(l, "AUTH ")) {
                smtp_handle_auth(s, l);
            } else {
                CLOG(cc, XLOG_DEBUG, "%s: %s Not 'AUTH '\n", __func__, ccname(cc));
                reply(s, "530 Authentication required");
            }
        } else if (prefix(l, "MAIL ")) {
            smtp_handle_mail(s, l);
            // A mail client has logged in once its first mail is under way: until then
            // LOGINTIMEOUT bounds its dialogue.
            if (s->from) cc_login_seen(cc);
        } else if (prefix(l, "RCPT ")) {
            smtp_handle_rcpt(s, l);
        } else if (prefix(l, "DATA")) {
            // The envelope is dropped whatever the outcome of DATA, so the next mail begins with
            // MAIL again. The clearing must come after the handover, which works on this session.
            smtp_handle_data(s);
            connector_set_username(cc, nullptr);
            smtpsession_clear(s);
            junk = 0;
        } else if (prefix(l, "VRFY")) {
            smtp_handle_vrfy(s);
        } else {
            smtp_err_cmd(s);
        }
    }
    vbuf_freeptr(&line);
    smtpsession_free(s);
    return 0;
}

}  // extern "C"
