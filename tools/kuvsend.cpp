/* kuvsend: submits one message, or a batch file of messages, to kuvd over QRP, or as an SMSC
 * client over SMPP, UCP or CIMD2, and ends with the result as its exit status. */
#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "connectors/connector-split.h"
#include "connectors/connector.h"
#include "connectors/qeutil.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/memory.h"
#include "foundation/recode.h"
#include "foundation/regexp.h"
#include "foundation/string.h"
#include "foundation/url.h"
#include "foundation/util.h"
#include "foundation/version.h"
#include "messages/keyword.h"
#include "messages/qrp.h"
#include "messages/queue.h"
#include "smsc/cimd2.h"
#include "smsc/smpp.h"
#include "smsc/ucp.h"
#include "tools/client.h"
#include "webmail/http.h"

namespace {

constexpr size_t MAX_MESSAGE = 65536;
constexpr size_t MAX_RECIPIENT = 255;
// Room of the reply read after a driver's submit; a peer's larger PDU is refused.
constexpr unsigned REPLY_ROOM = 4000;

qrp_oh_t *smsoh = nullptr;
std::string recipient;
std::string message;
bool have_message = false;
int hexencoded = 0;
std::string batchfile;
std::string fromfile;
std::string uri;
int operation = 1;
int xargs = 2;
int founddestaddr = 0, foundmessage = 0;
int waitdlr = 0;
int isadmin = 0;
// Why the server refused the last message sent through a driver, or why kuvsend did not send
// it, for the user; empty when it was accepted or no answer said why.
std::string refusal;
// The character code that --option CHARCODE= names for the message bytes; -1 while none was
// given, and the text is then taken in the character set of the user's locale.
int charcode_given = -1;

void print_program_help() {
    version_info();
    printf("Syntax:\nkuvsend [options] recipient \"message\"\n\n");
    printf("Options:\n");
    printf("--help                    Display this help information\n");
    printf("--host <host>             Server hostname/IP\n");
    printf("--port <port>             Server port\n");
    printf("--username <username>     Username for authentication\n");
    printf("--password <password>     Password for authentication\n");
    printf("--hex                     Message is hex encoded\n");
    printf("--quiet | -q              Do not output message id\n");
    printf("--batch | -b <filename>   Batch send\n");
    printf("--option | -o <key=value> Message option\n");
    printf("--protocol <protocol>     Use a different protocol than QRP\n");
    printf("--file <filename>         Read the message body from a file\n");
    printf("--url <url>               URL to use for the HTTP based protocols\n");
    printf("--debug                   Print debug info\n");
}

// The offset of the first byte of s that does not belong to well-formed UTF-8 (no overlong
// forms, no surrogates, nothing above U+10FFFF), or npos when all of it does.
size_t utf8_invalid_at(const std::string &s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned c = p[i];
        size_t more;
        unsigned cp, min;
        if (c < 0x80) {
            i++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return i;
        }
        if (n - i <= more) return i;
        for (size_t k = 1; k <= more; k++) {
            if ((p[i + k] & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += more + 1;
    }
    return std::string::npos;
}

// A text given to kuvsend (argument, --option MESSAGE, --file, batch line) in UTF-8: it is
// read in the character set of the user's locale. False, with the reason in refusal, for bytes
// that are no text of that set: they are not sent as something else.
bool locale_text_to_utf8(const std::string &in, std::string *out) {
    const char *codeset = nl_langinfo(CODESET);
    size_t bad = std::string::npos;
    if (strcmp(codeset, "UTF-8") == 0) {
        bad = utf8_invalid_at(in);
        if (bad == std::string::npos) *out = in;
    } else {
        iconv_t cd = iconv_open("UTF-8", codeset);
        if (cd == iconv_t(-1)) {
            refusal = std::string("The character set of the locale, ") + codeset +
                      ", cannot be read; name the coding of the message with --option "
                      "CHARCODE=, or set a UTF-8 locale (LC_ALL=C.UTF-8).";
            return false;
        }
        out->assign(in.size() * 4 + 16, '\0');
        char *src = const_cast<char *>(in.data()), *dst = out->data();
        size_t left = in.size(), room = out->size();
        if (iconv(cd, &src, &left, &dst, &room) == size_t(-1))
            bad = size_t(src - in.data());
        else
            out->resize(out->size() - room);
        iconv_close(cd);
    }
    if (bad == std::string::npos) return true;
    char at[64];
    snprintf(at, sizeof at, "byte 0x%02x at offset %zu",
             unsigned(static_cast<unsigned char>(in[bad])), bad);
    refusal = std::string("The message is not text in the character set of the locale, ") +
              codeset + " (" + at +
              "); nothing was sent. Set the locale of the text (such as LC_ALL=C.UTF-8), or "
              "name its coding with --option CHARCODE=.";
    return false;
}

// QRP: a text goes as UTF-8 with CHARCODE saying so, as the server reads it. Bytes given with
// --hex, and a text whose coding --option CHARCODE names, go as they are. 0, or 11 when the
// text is refused.
int qrp_message_text() {
    if (hexencoded || charcode_given >= 0) return 0;
    int len = 0;
    const char *m = qrp_oh_get2(smsoh, QRP_KEY_MESSAGE, &len);
    std::string utf8;
    if (!locale_text_to_utf8(std::string(m ? m : "", m ? size_t(len) : 0), &utf8)) return 11;
    qrp_option_replace2(smsoh, QRP_KEY_MESSAGE, utf8.data(), int(utf8.size()));
    qrp_option_replace(smsoh, QRP_KEY_CHARCODE, "UTF-8");
    return 0;
}

// Through a protocol driver, a text goes in a coding the protocol defines, as kuvd's own
// connectors of that protocol send it: the GSM default alphabet, or (SMPP, CIMD2) Latin-1,
// where the text fits, else UCS-2. bytes holds the message as given (hex-decoded already);
// on return it holds what is sent and *charcode its code. 0, or 11 when the text is refused.
int driver_message_text(std::string *bytes, int *charcode) {
    int code = charcode_given >= 0 ? charcode_given : hexencoded ? CHARCODE_UNKNOWN : CHARCODE_UTF8;
    if (code != CHARCODE_UTF8) {
        *charcode = code;  // bytes as given, in the coding named
        return 0;
    }
    std::string utf8;
    if (charcode_given < 0) {
        if (!locale_text_to_utf8(*bytes, &utf8)) return 11;
    } else if (utf8_invalid_at(*bytes) != std::string::npos) {
        refusal = "The message is not UTF-8, as CHARCODE says; nothing was sent.";
        return 11;
    } else {
        utf8 = *bytes;
    }
    int allowed = QRP_ENCODING_GSM_DEFAULT | QRP_ENCODING_UTF16;
    if (client_protocol != PROTOCOL_UCP) allowed |= QRP_ENCODING_LATIN1;
    vbuf_t out;
    vbuf_init0(&out);
    *charcode = recode(utf8.data(), int(utf8.size()), CHARCODE_UTF8, &out, allowed);
    bytes->assign(out.ptr ? out.ptr : "", out.len);
    vbuf_freeptr(&out);
    if (*charcode != 0) return 0;
    refusal = "The message cannot be written in a coding of the protocol; nothing was sent.";
    return 11;
}

// UDH values, and MESSAGE values once --hex was given, are hex and replace an earlier option.
void sms_option_add(qrp_oh_t *oh, int key, const char *value, size_t len) {
    if (key == QRP_KEY_UDH || (key == QRP_KEY_MESSAGE && hexencoded)) {
        std::string bytes(len / 2 + 1, '\0');
        int n = hex_decode2(value, bytes.data(), int(len));
        qrp_option_replace2(oh, key, bytes.data(), n < 0 ? 0 : n);
        return;
    }
    qrp_option_add2(oh, key, value, int(len));
}

int protocol_number(const char *name) {
    static const struct {
        const char *name;
        int number;
    } table[] = {{"CIMD2", PROTOCOL_CIMD2}, {"SMPP", PROTOCOL_SMPP}, {"UCP", PROTOCOL_UCP},
                 {"OIS", PROTOCOL_OIS},     {"QRP", PROTOCOL_QRP},   {"MM1", PROTOCOL_MM1},
                 {"EAIF", PROTOCOL_EAIF}};
    for (const auto &p : table)
        if (strcmp(p.name, name) == 0) return p.number;
    return -1;
}

int loadfile(const char *name) {
    struct stat st;
    if (stat(name, &st) != 0) {
        printf("Couldn't open `%s': %s\n", name, strerror(errno));
        return -1;
    }
    FILE *f = fopen(name, "rb");
    if (!f) {
        printf("Couldn't open `%s'\n", name);
        return -1;
    }
    message.assign(size_t(st.st_size), '\0');
    size_t got = fread(message.data(), 1, message.size(), f);
    fclose(f);
    if (got != message.size()) {
        printf("Couldn't load all data from `%s' (got %d, wanted %d)\n", name, int(got),
               int(st.st_size));
        return -1;
    }
    have_message = true;
    return 0;
}

// The answer to a submit_sm: the new message's id is printed as QRP's is; a refusal becomes
// the result the daemon's intake would give for that reason, or an unknown error.
int smpp_submit_outcome(const smpp_op_t &op) {
    int status = op.header.command_status;
    if (status == SMPP_ESME_ROK) {
        if (!quiet && op.header.command_id == SMPP_SUBMIT_SM_RESP)
            printf("%s\n", vbuf_tostring(&op.messageid) ? vbuf_tostring(&op.messageid) : "");
        return 0;
    }
    char text[96];
    snprintf(text, sizeof text, "Refused by the server, command_status 0x%08x.", unsigned(status));
    refusal = text;
    switch (status) {
        case SMPP_ESME_RINVDSTADR:
            return 8;
        case SMPP_ESME_RINVSRCADR:
            return 9;
        case SMPP_ESME_RMSGQFUL:
        case 0x58:  // ESME_RTHROTTLED
            return 17;
        default:
            return -1;
    }
}

// Reads the reply to a driver's submit; 0 once one arrived within the deadline.
int read_reply(int protocol, int tenths, bool print) {
    char buf[REPLY_ROOM];
    deadline_t deadline;
    deadline_init(tenths, &deadline);
    int r = -1;
    if (protocol == PROTOCOL_SMPP) {
        smpp_op_t op;
        smpp_op_init(&op, buf, sizeof buf);
        r = smpp_read_operation(client_cc, &op, &deadline);
        if (r == 0 && unsigned(op.header.datalen) + 16 > REPLY_ROOM) {
            printf("Reply of %u bytes refused.\n", unsigned(op.header.datalen) + 16);
            r = -1;
        } else if (r == 0 && !print && (op.header.command_id & 0x80000000u)) {
            r = smpp_submit_outcome(op);
        } else if (r == 0 && print) {
            printf("Command %x", op.header.command_id);
            if (op.header.command_id == 5 && op.esm_class > 0 && (op.esm_class & 4))
                printf(" (DLR)");
            printf("\n");
            // The message_state parameter (tag 0x0427); the codec keeps the query_sm_resp
            // field of that name apart.
            printf("State %d\n", op.message_state2);
        }
        smpp_op_clear(&op);
    } else if (protocol == PROTOCOL_CIMD2) {
        cimd2_op_t op;
        cimd2_op_init(&op, buf, sizeof buf);
        r = cimd2_read_operation(client_cc, &op, &deadline);
        if (r == 0 && op.data.len > REPLY_ROOM) {
            printf("Reply of %u bytes refused.\n", unsigned(op.data.len));
            r = -1;
        } else if (r == 0 && !print && op.field_errorcode > 0) {
            refusal =
                "Refused by the server, error code " + std::to_string(op.field_errorcode) + ".";
            r = -1;
        } else if (r == 0 && print) {
            printf("Command %d (err %d)\n", int(op.header.operation),
                   op.field_errorcode > 0 ? op.field_errorcode : 0);
            printf("State %d\n", op.field_statuscode > 0 ? op.field_statuscode : 0);
        }
        cimd2_op_clear(&op);
    } else if (protocol == PROTOCOL_UCP) {
        ucp_op_t op;
        ucp_op_init(&op, buf, sizeof buf);
        r = ucp_read_operation(client_cc, &op, &deadline);
        if (r == 0 && op.data.len > REPLY_ROOM) {
            printf("Reply of %u bytes refused.\n", unsigned(op.data.len));
            r = -1;
        } else if (r == 0 && op.a_or_n == 'N') {
            refusal = "Refused by the server, error code " + std::to_string(op.field_ec) + ".";
            r = -1;
        }
        ucp_op_clear(&op);
    }
    return r;
}

int do_send(const std::string &text) {
    connector_t *c = client_cc->connector;
    refusal.clear();
    if (!c->func_send) return -1;
    std::string bytes = text;
    if (hexencoded) {
        bytes.assign(text.size() / 2 + 1, '\0');
        int n = text.size() % 2 ? 0 : hex_decode2(text.data(), bytes.data(), int(text.size()));
        bytes.resize(n < 0 ? 0 : size_t(n));
    }
    int charcode = 0;
    if (int r = driver_message_text(&bytes, &charcode)) return r;
    qrp_option_replaceint(smsoh, QRP_KEY_SMSCOP, operation);
    QE *qe = qe_create();
    for (int i = 0; i < smsoh->options.used; i++) {
        auto *o = static_cast<qrp_option_t *>(smsoh->options.ptr[i]);
        if (!o || qrp_option_isdeleted(o) || o->key <= 0) continue;
        int len = 0;
        const char *v = qrp_option_get2(o, &len);
        qe_option_add2(qe, o->key, v ? v : "", len);
    }
    qe_option_replace2(qe, QRP_KEY_MESSAGE, bytes.data(), int(bytes.size()));
    qepdu_t *pdu = qepdu_create();
    pdu->qe = qe;
    pdu->seqno = 1;
    pdu->charcode = charcode;
    int mlen = 0;
    const char *m = qe_option_get2(qe, QRP_KEY_MESSAGE, &mlen);
    vbuf_append2(&pdu->msg, m ? m : "", mlen);
    const char *dest = qe_option_get(qe, QRP_KEY_DESTADDR);
    if (dest) vbuf_append(&pdu->destaddr, dest);
    const char *src = qe_option_get(qe, QRP_KEY_SOURCEADDR);
    if (src) vbuf_append(&pdu->sourceaddr, src);
    // No connector policy applies in a tool: a report asked for with --option DLR= stands.
    pdu->dlr = qe_option_getint(qe, QRP_KEY_DLR, 0);
    connectorthread_t *ct = connectorthread_create(client_cc, 0);
    // The driver owns the PDU from here on: it frees it once written.
    int r = c->func_send(ct, pdu);
    if (r == 0) {
        r = read_reply(client_protocol, 50, false);
        if (r == 0 && waitdlr > 0 &&
            (client_protocol == PROTOCOL_SMPP || client_protocol == PROTOCOL_CIMD2))
            read_reply(client_protocol, waitdlr * 10, true);
    }
    connectorthread_free(ct);
    qe_free(qe);
    return r;
}

void set_message(const std::string &text) {
    if (hexencoded)
        sms_option_add(smsoh, QRP_KEY_MESSAGE, text.data(), text.size());
    else
        qrp_option_replace2(smsoh, QRP_KEY_MESSAGE, text.data(), int(text.size()));
}

// What the user reads about a message that was not accepted.
std::string failure_text(int r, const char *reason) {
    if (reason && *reason) return reason;
    if (!refusal.empty()) return refusal;
    if (const char *t = client_result_text(CLIENT_ASKED_SEND, r)) return t;
    return "Unknown error, " + std::to_string(r) + ".";
}

// One QRP message of a batch with its reply: the id of an accepted message printed on its
// line, the request's options kept for the next line.
int qrp_send_one(KUVSocket *fb, std::string *reason) {
    qrp_oh_t reply;
    qrp_oh_init(&reply, 8);
    int r = -1;
    if (qrp_send_operation(fb, 2, smsoh) == 0 && qrp_read_operation(fb, &reply) >= 0) {
        const char *id = qrp_oh_get(&reply, QRP_KEY_ID);
        if (!quiet && id && *id) printf("%s\n", id);
        if (qrp_option_get0(&reply, QRP_KEY_RETCODE))
            r = qrp_oh_getint(&reply, QRP_KEY_RETCODE, -1);
        const char *why = qrp_oh_get(&reply, QRP_KEY_REASONTEXT);
        if (why) *reason = why;
    }
    qrp_oh_destroy(&reply);
    return r;
}

// Bytes a batch line may hold around and between its two parts, those that the line pattern
// takes for white space.
constexpr char kBatchBlank[] = " \t\n\v\f\r";

// A batch file: one message a line, "recipient text". Each message is sent with its own reply
// so that its id can be printed and a refusal reported with its line; QRP's batch stream
// answers neither. Lines of white space only and lines starting with "#" are skipped. Every
// line is tried: one that cannot be read (one with a NUL byte among them) is named and counts
// as wrong arguments, 4, and the lines after it are still sent. The result is that of the
// first line that failed, 0 when every message was accepted.
int sms_send_batch(KUVSocket *fb) {
    FILE *f = fopen(batchfile.c_str(), "r");
    if (!f) {
        printf("Could not open batch file %s.\n", batchfile.c_str());
        return -1;
    }
    regexp_matcher_t matcher;
    matcher_init(&matcher, REGEXP_MATCHER_WORD_REST);
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    int lineno = 0, result = 0;
    while ((n = getline(&line, &cap, f)) >= 0) {
        lineno++;
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
        // The line as read, NUL bytes included: the pattern sees it only up to the first.
        std::string_view whole(line, size_t(n));
        size_t lead = whole.find_first_not_of(kBatchBlank);
        if (lead == std::string_view::npos || whole[lead] == '#') continue;
        if (whole.find('\0') != std::string_view::npos || matcher_match(&matcher, line) <= 0 ||
            !matcher_result(&matcher, 1)) {
            fprintf(stderr, "kuvsend: parse error on line %d in file `%s'\n", lineno,
                    batchfile.c_str());
            if (result == 0) result = 4;
            continue;
        }
        std::string word = matcher_result(&matcher, 1) ? matcher_result(&matcher, 1) : "";
        std::string rest = matcher_result(&matcher, 2) ? matcher_result(&matcher, 2) : "";
        qrp_option_replace(smsoh, QRP_KEY_DESTADDR, word.c_str());
        int r;
        std::string reason;
        if (client_protocol == PROTOCOL_UCP || client_protocol == PROTOCOL_CIMD2 ||
            client_protocol == PROTOCOL_SMPP) {
            r = do_send(rest);
        } else if (client_protocol == PROTOCOL_QRP) {
            set_message(rest);
            refusal.clear();
            r = qrp_message_text();
            if (r == 0) r = qrp_send_one(fb, &reason);
        } else {
            r = -1;  // MM1 and EAIF have no batch form
        }
        if (r != 0) {
            fprintf(stderr, "kuvsend: line %d in file `%s': %s\n", lineno, batchfile.c_str(),
                    failure_text(r, reason.c_str()).c_str());
            if (result == 0) result = r;
        }
        fflush(stdout);
    }
    free(line);
    matcher_destroy(&matcher);
    fclose(f);
    return result;
}

// The MM1 or EAIF post: the message bytes as an MMS to the URL's path, on the connection the
// client layer made to --host and --port. 0 for a 2xx answer, else -1.
int mms_post(const std::string &body) {
    if (uri.empty()) return -1;
    url_t *url = url_create(uri.c_str());
    if (!url) {
        xlog(XLOG_ERROR, "%s: Illegal URI format\n", "kuvsend");
        return -1;
    }
    client_set(&client_host, vbuf_tostring(&url->host));
    http_request_t *req = http_request_create();
    req->cc = client_cc;
    req->nmethod = HTTP_METHOD_POST;
    vbuf_appendbuf(&req->host, &url->host);
    vbuf_appendbuf(&req->url, &url->path);
    req->request_contenttype = HTTP_CONTENTTYPE_MM1_MESSAGE;
    vbuf_append2(&req->data, body.data(), int(body.size()));
    int rc = -1;
    if (http_send_request(req, client_cc->FD, 0, nullptr) > 0) {
        deadline_t deadline;
        deadline_init(250, &deadline);  // 25 s, in tenths
        http_response_t *res = http_read_reqresponse(client_cc, client_cc->FD, &deadline, nullptr);
        if (res) {
            xlog(XLOG_INFO, "%s: Got response status %d\n", "kuvsend", res->status);
            if (res->status >= 200 && res->status < 300) rc = 0;
            http_response_destroy(res);
        }
    }
    http_request_free(req);
    url_free(url);
    return rc;
}

int sms_send(KUVSocket *fb) {
    if (!batchfile.empty()) return sms_send_batch(fb);
    if (!founddestaddr) qrp_option_replace(smsoh, QRP_KEY_DESTADDR, recipient.c_str());
    if (!fromfile.empty() && loadfile(fromfile.c_str()) != 0) return -1;
    if (!qrp_option_get0(smsoh, QRP_KEY_MESSAGE))
        sms_option_add(smsoh, QRP_KEY_MESSAGE, message.data(), message.size());
    switch (client_protocol) {
        case PROTOCOL_QRP: {
            if (int r = qrp_message_text()) return r;
            int w = qrp_send_operation(fb, 2, smsoh);
            qrp_oh_clear(smsoh);
            if (w == 0) qrp_read_operation(fb, smsoh);
            if (!quiet) {
                const char *id = qrp_oh_get(smsoh, QRP_KEY_ID);
                printf("%s\n", id ? id : "");
            }
            if (!qrp_option_get0(smsoh, QRP_KEY_RETCODE)) return -1;
            return qrp_oh_getint(smsoh, QRP_KEY_RETCODE, -1);
        }
        case PROTOCOL_UCP:
        case PROTOCOL_CIMD2:
        case PROTOCOL_SMPP:
            return do_send(message);
        case PROTOCOL_MM1:
        case PROTOCOL_EAIF:
            return mms_post(message);
        default:
            return -1;
    }
}

void sms_query() {
    if (client_protocol != PROTOCOL_SMPP || !client_ct) return;
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_MESSAGEIDIN, "233703");
    qepdu_t *pdu = qepdu_create();
    pdu->qe = qe;
    pdu->seqno = 1;
    if (smpp_op_query_sm(client_ct, pdu) == 0) read_reply(PROTOCOL_SMPP, 50, false);
    qe_free(qe);
}

}  // namespace

extern "C" int get_options(int argc, char **argv) {
    if (argc < 2) return -1;
    int i = 1;
    bool protocol_set = false;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *a = argv[i];
        auto value = [&]() -> char * {
            checkarg(a, i, argc);
            return argv[++i];
        };
        if (is(a, "--help")) {
            print_program_help();
            exit(0);
        } else if (client_take_option(argc, argv, &i)) {
            // the connection's own options
        } else if (is(a, "--protocol")) {
            int p = protocol_number(value());
            if (p > 0) {
                client_protocol = p;
                protocol_set = true;
            } else if (!protocol_set) {
                printf("Invalid protocol.\n");
                return -1;
            }
        } else if (is(a, "--batch", "-b")) {
            batchfile = value();
            xargs = 0;
        } else if (is(a, "--file")) {
            fromfile = value();
            xargs = 1;
        } else if (is(a, "--hex")) {
            hexencoded = 1;
        } else if (is(a, "--option", "-o")) {
            const char *v = value();
            const char *eq = strchr(v, '=');
            if (!eq) {
                printf("Missing '=' in -o parameter\n");
                return -1;
            }
            std::string name(v, size_t(eq - v));
            const char *val = eq + 1;
            int key = qrp_option_key_get(name.c_str());
            if (key == -1) {
                printf("Invalid message option %s.\n", name.c_str());
                continue;
            }
            if (key == QRP_KEY_MESSAGE) {
                foundmessage = 1;
                message.assign(val, strnlen(val, MAX_MESSAGE));
                have_message = true;
            }
            if (key == QRP_KEY_DESTADDR) founddestaddr = 1;
            if (key == QRP_KEY_CHARCODE) {
                charcode_given = charcode_parse(val);
                if (charcode_given < 0) {
                    printf("Unknown character code %s.\n", val);
                    return -1;
                }
            }
            if (key == QRP_KEY_SMSCOP && atoi(val) == 8) xargs = 0;
            sms_option_add(smsoh, key, val, strlen(val));
        } else if (is(a, "--url")) {
            uri = value();
        } else if (is(a, "--quiet", "-q")) {
            quiet = 1;
        } else if (is(a, "--query")) {
            operation = 8;
        } else if (is(a, "--waitdlr")) {
            waitdlr = atoi(value());
        } else if (is(a, "--debug") || is(a, "--debug2")) {
            xloglevel = XLOG_DEBUG2;
            logstdout = 1;
        } else {
            fail_invalidoption("kuvsend", a);
            return -1;
        }
    }
    int nargs = argc - i;
    if ((foundmessage || !fromfile.empty()) && founddestaddr) xargs = 0;
    if (nargs != xargs) return -1;
    if (nargs >= 1) {
        // Refused rather than cut: a cut number would reach somebody else.
        if (strlen(argv[i]) > MAX_RECIPIENT) {
            printf("Recipient longer than %d characters.\n", int(MAX_RECIPIENT));
            return -1;
        }
        recipient = argv[i];
    }
    if (nargs >= 2 && operation <= 3) {
        message.assign(argv[i + 1], strnlen(argv[i + 1], MAX_MESSAGE));
        have_message = true;
        if (hexencoded && !valid_hexmessage(message.c_str())) {
            printf("Not a valid hex message.\n");
            return -1;
        }
    }
    return i;
}

int main(int argc, char **argv) {
    // Message texts are read in the character set of the user's locale.
    setlocale(LC_CTYPE, "");
    smsoh = qrp_options_alloc(100);
    int exitcode = 0;
    if (client_start(argc, argv, &isadmin, &exitcode) < 0) {
        qrp_options_free(smsoh);
        return exitcode;
    }
    KUVSocket *fb = fd_fb_get(client_cc->FD);
    int result = 0;
    if (operation == 8)
        sms_query();
    else
        result = sms_send(fb);
    const char *reason = qrp_oh_get(smsoh, QRP_KEY_REASONTEXT);
    if (!batchfile.empty()) {
        // each line has told its own outcome
    } else if (reason)
        printf("%s\n", reason);
    else if (result != 0)
        printf("%s\n", failure_text(result, nullptr).c_str());
    fflush(stdout);
    qrp_options_free(smsoh);
    client_end(fb);
    return result < 0 ? 100 - result : result;
}
