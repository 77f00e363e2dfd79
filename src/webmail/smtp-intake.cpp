// The mail intake of incoming SMTP connectors: DATA is read and parsed as MIME and becomes
// one entry per recipient, its "X-KUV-Option-" headers copied onto the entries; a delivery
// status notification for a mail this gateway sent becomes a report instead.
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <string>

#include "connectors/connector-convert.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector-route.h"
#include "connectors/connector-send.h"
#include "connectors/connector.h"
#include "connectors/qeutil.h"
#include "foundation/memory.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "foundation/version.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/mime.h"
#include "messages/mimeparse.h"
#include "messages/mm1.h"
#include "messages/rfc822.h"
#include "services/access.h"
#include "webmail/mmsout.h"
#include "webmail/smtp.h"

namespace {

// The text must be one line without its end, which is added here. The result is that of
// smtp_write.
int reply(smtpsession_t *s, const std::string &text) {
    std::string l = text + "\r\n";
    return smtp_write(s->cc, l.data(), int(l.size()));
}

// State shared by all recipients of one mail. The text is converted once and reused for each of
// them, and ids collects one or more results per recipient: an entry id, or "-" and a number for a
// failure.
struct Submit {
    smtpsession_t *s;
    pbuf_t *ids;  // char *
    mimemail_t *mail;
    // Owned here until submit_one gives it to the last recipient; null from then on.
    QE *qe;
    int msgtype;
    std::string text;
    bool trace;
    // The two halves of the trace header. The recipient's address goes between them in
    // handle_received, as it differs from entry to entry.
    std::string received1, received2;
};

// The list frees its members with zot_free, so it is given a copy of its own.
void add_id(Submit &in, const std::string &id) {
    pbuf_append(in.ids, xstrdup(id.c_str()));
}

// The trace header's date: local time of the gateway's clock (TIME_OFFSET included) with the
// system's standard offset and its daylight-saving zone name.
std::string trace_date(connectorchild_t *cc) {
    time_t now = time(nullptr) + time_offset;
    struct tm tm;
    localtime_r(&now, &tm);
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // localtime_r need not set timezone and tzname, so tzset has to run before they are read.
    tzset();
    // timezone counts seconds west of UTC, hence the change of sign: -19800 becomes 19800 east and
    // prints as "+0530", from 19800 / 3600 = 5 and 1800 / 60 = 30. An offset of 0 prints as
    // "-0000".
    long east = -timezone;
    CLOG(cc, XLOG_DEBUG, "%s: %s Got timezone %ld, tzname %s/%s\n", __func__, ccname(cc), timezone,
         tzname[0], tzname[1]);
    char buf[128];
    snprintf(buf, sizeof buf, "%d %s %d %02d:%02d:%02d %c%02ld%02ld", tm.tm_mday,
             months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
             east > 0 ? '+' : '-', labs(east) / 3600, (labs(east) % 3600) / 60);
    std::string out = buf;
    if (tzname[1] && *tzname[1] && strcmp(tzname[1], tzname[0]) != 0)
        out += std::string(" (") + tzname[1] + ")";
    return out;
}

// Copies one header of the mail into the message text, but puts the entry's own source address,
// with its full name if set, into "From". The addresses must therefore have been set on the entry
// before this is called.
void add_header(const rfc822_headerfield_t *h, QE *qe, vbuf_t *msg) {
    std::string name(vbuf_notnull(&h->key), size_t(vbuf_length(&h->key)));
    const char *source = qe_option_get(qe, QRP_KEY_SOURCEADDR);
    vbuf_appendbuf(msg, &h->key);
    vbuf_append(msg, ": ");
    if (strcasecmp(name.c_str(), "from") == 0 && source && *source) {
        const char *full = qe_option_get(qe, QRP_KEY_SOURCEFULLNAME);
        if (full && *full) {
            vbuf_append(msg, full);
            vbuf_append(msg, " <");
            vbuf_append(msg, source);
            vbuf_append(msg, ">");
        } else {
            vbuf_append(msg, source);
        }
    } else {
        vbuf_appendbuf(msg, &h->value);
    }
    vbuf_append(msg, "\r\n");
}

// Takes over qe: on each path it is freed or handed on, and the caller must not touch it
// afterwards. Returns 0, or a code that submit_one turns into a failure id.
int handle_received(Submit &in, QE *qe, vbuf_t *source, vbuf_t *dest) {
    connectorchild_t *cc = in.s->cc;
    CLOG(cc, XLOG_DEBUG, "%s: %s destaddr=%s for qe at %p\n", __func__, ccname(cc),
         vbuf_notnull(dest), (void *)qe);
    int r = connector_setformattedaddresses(cc, qe, source, dest);
    if (r != 0) {
        qe_free(qe);
        return r;
    }
    vbuf_t msg;
    vbuf_init3(&msg, int(in.text.size()) + 256, 1024);
    // DESTADDR is read only now, since connector_setformattedaddresses above may have given it
    // another form than the envelope had.
    if (in.trace) {
        vbuf_append(&msg, in.received1.c_str());
        const char *d = qe_option_get(qe, QRP_KEY_DESTADDR);
        vbuf_append(&msg, d ? d : "");
        vbuf_append(&msg, in.received2.c_str());
    }
    // For type 6 the mail's own headers become part of the message, behind the trace header and in
    // front of the text.
    if (in.msgtype == 6 && in.mail->headers)
        for (int i = 0; i < pbuf_size(in.mail->headers); i++)
            add_header(static_cast<rfc822_headerfield_t *>(pbuf_getat(in.mail->headers, i)), qe,
                       &msg);
    vbuf_append2(&msg, in.text.data(), int(in.text.size()));
    qe_option_replace_vbuf(qe, QRP_KEY_MESSAGE, &msg);
    vbuf_freeptr(&msg);
    int event = CONNECTOR_EVENT_RECEIVE;
    // The list gets a destructor that does nothing, because its entries are freed or handed on one
    // by one below. A freeing destructor would release them a second time.
    pbuf_t *list = pbuf_create(4, 4, [](void *) {});
    r = connector_pre_split(cc, qe, source, dest, list, &event);
    int i = 0, n = pbuf_size(list);
    // If the split failed before it listed anything, the entry is still held here. Otherwise the
    // loop at the end frees what the list holds.
    if (r != 0 && n == 0) qe_free(qe);
    for (; r == 0 && i < n; i++) {
        QE *part = static_cast<QE *>(pbuf_getat(list, i));
        if (connector_plugin(cc, 1, part, nullptr) != 0) {
            qe_free(part);
            r = 12;
            // Steps over the entry just freed, so that the clean-up loop starts behind it. If the
            // second of three parts is refused, the first keeps its id, the third is freed, and
            // submit_one adds "-12".
            i++;
            break;
        }
        qeid_t id{};
        vbuf_t reason;
        vbuf_init0(&reason);
        // The entry is given away here whatever the result is: the loop counter moves past it
        // before r is tested, so the clean-up below does not free it.
        r = connector_handle_received(cc, part, &id, &reason);
        vbuf_freeptr(&reason);
        if (r == 0) add_id(in, id.s);
    }
    for (; i < n; i++) qe_free(static_cast<QE *>(pbuf_getat(list, i)));
    pbuf_free(list);
    return r;
}

// The counterpart of handle_received for type 7, with the same ownership of qe. The message is
// made from the mail's parts instead of the converted text, and it is not split, so there is at
// most one id. Credit is checked first, before any work is done on the entry.
int handle_mms(Submit &in, QE *qe, vbuf_t *source, vbuf_t *dest) {
    connectorchild_t *cc = in.s->cc;
    CLOG(cc, XLOG_DEBUG, "%s: %s enter\n", __func__, ccname(cc));
    int r = access_checkcredit_for_pdus(cc, 1, nullptr);
    if (r == 0) r = connector_setformattedaddresses(cc, qe, source, dest);
    if (r != 0) {
        qe_free(qe);
        return r;
    }
    mms_fixaddresstypes(cc, qe);
    mms_encodebody(in.mail->parts, qe);
    if (connector_plugin(cc, 1, qe, nullptr) != 0) {
        qe_free(qe);
        return 12;
    }
    qeid_t id{};
    vbuf_t reason;
    vbuf_init0(&reason);
    r = connector_handle_received(cc, qe, &id, &reason);
    vbuf_freeptr(&reason);
    if (r == 0) add_id(in, id.s);
    return r;
}

void submit_one(Submit &in, address_t *to, bool last) {
    connectorchild_t *cc = in.s->cc;
    // Each recipient but the last gets a duplicate, and the last gets the original, which saves a
    // copy. The caller must therefore pass last exactly once, at the end.
    QE *qe = last ? in.qe : qe_duplicate(in.qe);
    if (last) in.qe = nullptr;
    std::string subject(vbuf_notnull(&in.mail->subject), size_t(vbuf_length(&in.mail->subject)));
    if (!subject.empty()) {
        CLOG(cc, XLOG_DEBUG, "%s: %s saving subject `%s'\n", __func__, ccname(cc), subject.c_str());
        qe_option_replace(qe, QRP_KEY_SUBJECT, subject.c_str());
    }
    // A negative value means that the envelope asked for nothing, and then an option taken from
    // the mail's headers stays as it is.
    if (to->dlr >= 0) qe_option_replaceint(qe, QRP_KEY_DLR, to->dlr);
    // Reports of mail go back by mail only: an ORCPT that names a mail address.
    if (vbuf_length(&to->orig) > 7 && strncasecmp(vbuf_notnull(&to->orig), "rfc822;", 7) == 0)
        qe_option_replace(qe, QRP_KEY_DLRADDRESS, vbuf_notnull(&to->orig) + 7);
    throttle_control_cc(cc);
    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    // The addresses are copied because the handlers get buffers they may change, while the
    // session's sender is needed again for the next recipient.
    if (in.s->from) vbuf_appendbuf(&source, &in.s->from->formatted);
    vbuf_appendbuf(&dest, &to->formatted);
    int r = in.msgtype == 7 ? handle_mms(in, qe, &source, &dest)
                            : handle_received(in, qe, &source, &dest);
    CLOG(cc, XLOG_DEBUG, "%s: %s smtp_handle returned %d\n", __func__, ccname(cc), r);
    if (r != 0) {
        char failed[16];
        // The leading "-" is what smtp_data_end recognises as a failure. Code 12 gives "-12", and
        // any negative result becomes "-5".
        snprintf(failed, sizeof failed, "-%d", r < 0 ? 5 : r);
        add_id(in, failed);
    }
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
}

// Reads DATA up to the line "."; -1 after a read error (no reply then).
int read_data(smtpsession_t *s, vbuf_t *data, bool *toolong, bool *sawempty, int *bodysize,
              int *rows) {
    connectorchild_t *cc = s->cc;
    connector_t *c = cc->connector;
    // The same limit as in intake_read; the two have to stay equal.
    int max = c->maxmessagelength > 0 ? c->maxmessagelength : 30000;
    deadline_t d;
    // Set once for the whole of DATA, not per line, so that a slow client cannot extend it by
    // sending line after line.
    deadline_init(3000, &d);
    vbuf_t line;
    vbuf_init0(&line);
    *toolong = *sawempty = false;
    *bodysize = *rows = 0;
    int rc = 0;
    for (;;) {
        // Only CR LF "." CR LF ends the data: a bare LF is text of the line it is in.
        int n = smtp_readline_crlf(cc, &line, &d, nullptr);
        // A line too long to read only marks the mail. Reading goes on to the final ".", as the
        // rest of the mail would otherwise be taken for commands.
        if (n == -3) {
            *toolong = true;
            continue;
        }
        if (n < 0) {
            CLOG(cc, XLOG_ERROR, "smtp_handle_data: %s read error\n", ccname(cc));
            rc = -1;
            break;
        }
        const char *l = vbuf_notnull(&line);
        // Tested before the dot is removed, so a line ".." is stored as the text "." and does not
        // end the mail.
        if (n == 1 && l[0] == '.') break;
        (*rows)++;
        // The first empty line ends the headers and is not counted itself. From then on bodysize
        // adds up the line lengths without line ends, so a body of empty lines has size 0.
        if (n == 0 && !*sawempty) {
            *sawempty = true;
        } else if (*sawempty) {
            *bodysize += n;
        }
        // The 2 is room for the line end. Nothing is stored from this line, but the loop continues
        // until the mail has been read to its end.
        if (vbuf_length(data) + n + 2 > max) {
            *toolong = true;
            continue;
        }
        // Every mail is unstuffed, e-mail too: its dots survive the way through.
        if (n > 0 && l[0] == '.') {
            l++;
            n--;
        }
        // The line end goes in front of every line but the first, so data does not end with one:
        // the lines "A", "" and "b" are stored as "A" CR LF CR LF "b".
        if (*rows > 1) vbuf_append2(data, "\r\n", 2);
        vbuf_append2(data, l, n);
    }
    vbuf_freeptr(&line);
    return rc;
}

}  // namespace

extern "C" {

// Gives the user data header with its length byte in front, whether or not the hex has one.
// "050003CC0201" is 6 bytes starting with 5 and is copied; "0003CC0201" is 5 bytes starting with 0
// and gets 05 put in front. Both return 6. Odd, empty or non-hex input returns -1.
int smtp_udh_from_hex(const char *hex, int len, unsigned char *out, int outsize) {
    // The extra byte reserves room for a length that may have to be added, before it is known
    // whether it will be.
    if (!hex || len <= 0 || (len & 1) || len / 2 + 1 > outsize) return -1;
    for (int i = 0; i < len; i++)
        if (!isxdigit((unsigned char)hex[i])) return -1;
    std::string bytes(size_t(len / 2) + 1, '\0');
    if (hex_decode2(hex, bytes.data(), len) != len / 2) return -1;
    int n = len / 2;
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
    if (b[0] == n - 1) {
        memcpy(out, b, size_t(n));
        return n;
    }
    // The length that is put in front must fit into one byte.
    if (n > 255) return -1;
    out[0] = (unsigned char)n;
    memcpy(out + 1, b, size_t(n));
    return n + 1;
}

// SMTP has one reply for the whole mail, so a single accepted recipient is enough for 250.
// Failures stay visible in the list: "QE1" and "-12" give "250 Message accepted (id=QE1,-12)". A
// null or empty list is answered with 554.
int smtp_data_end(smtpsession_t *s, pbuf_t *ids) {
    bool any = false;
    std::string list;
    for (int i = 0; ids && i < pbuf_size(ids); i++) {
        const char *id = static_cast<const char *>(pbuf_getat(ids, i));
        if (id[0] != '-') any = true;
        if (i) list += ",";
        list += id;
    }
    if (!any) return reply(s, "554 no valid recipients");
    return reply(s, "250 Message accepted (id=" + list + ")");
}

// Returns -1 when the envelope id or the original recipient is missing, 0 when the id does not
// start with "QE", and 1 with the outputs filled. In the first two cases the outputs are left
// alone. A missing or unknown action is no error and gives status 0.
int smtp_dsn_parse(const char *text, int len, vbuf_t *keyword, vbuf_t *recipient, int *status) {
    std::string t(text ? text : "", text ? size_t(len) : 0);
    // Finds the first place of the name in the text, ignoring case, and returns what follows up to
    // the next white space, in its original case: "Action: relayed (10)" gives "relayed".
    auto field = [&](const char *name) -> std::string {
        size_t at = 0;
        std::string lower = t;
        for (char &ch : lower) ch = char(tolower((unsigned char)ch));
        std::string n = name;
        for (char &ch : n) ch = char(tolower((unsigned char)ch));
        at = lower.find(n);
        // A marker instead of an empty string, so that a field without a value can be told from a
        // missing one.
        if (at == std::string::npos) return "\x01";
        size_t p = at + n.size();
        while (p < t.size() && (t[p] == ' ' || t[p] == '\t')) p++;
        size_t e = p;
        while (e < t.size() && !isspace((unsigned char)t[e])) e++;
        return t.substr(p, e - p);
    };
    std::string envid = field("Original-Envelope-ID:");
    std::string rcpt = field("Original-Recipient:");
    std::string action = field("Action:");
    if (envid == "\x01" || rcpt == "\x01") return -1;
    if (envid.compare(0, 2, "QE") != 0) return 0;
    // The prefix is optional: smtp_builddlr, for one, writes the address without it.
    if (rcpt.size() >= 7 && strncasecmp(rcpt.c_str(), "rfc822;", 7) == 0) rcpt = rcpt.substr(7);
    vbuf_init(keyword);
    vbuf_append(keyword, envid.c_str());
    vbuf_init(recipient);
    vbuf_append(recipient, rcpt.c_str());
    for (char &ch : action) ch = char(tolower((unsigned char)ch));
    *status = action == "delivered" ? QRP_STATUS_DELIVERED
              : action == "relayed" ? QRP_STATUS_RELAYED
              : action == "failed"  ? QRP_STATUS_FAILED
                                    : 0;
    return 1;
}

// Walks down the tree of parts and evaluates the leaves of type message/delivery-status. A part
// with children is only descended into. If several leaves match, each can send its own report.
void smtp_dsn_findstatus(mimepart_t *part, smtpsession_t *s) {
    if (!part) return;
    connectorchild_t *cc = s->cc;
    if (part->parts) {
        for (int i = 0; i < pbuf_size(part->parts); i++)
            smtp_dsn_findstatus(static_cast<mimepart_t *>(pbuf_getat(part->parts, i)), s);
        return;
    }
    if (!part->content_type) return;
    CLOG(cc, XLOG_DEBUG, "%s: %s found part with type %s\n", __func__, ccname(cc),
         part->content_type);
    if (strcasecmp(part->content_type, "message/delivery-status") != 0 || !part->body) return;
    vbuf_t keyword, recipient;
    vbuf_init0(&keyword);
    vbuf_init0(&recipient);
    int status = 0;
    int rc = smtp_dsn_parse(vbuf_notnull(part->body), vbuf_length(part->body), &keyword, &recipient,
                            &status);
    if (rc < 0) {
        CLOG(cc, XLOG_WARNING, "%s: %s could not find the original message id in:\n%s\n", __func__,
             ccname(cc), vbuf_notnull(part->body));
    } else if (rc == 0) {
        CLOG(cc, XLOG_DEBUG, "%s: %s message id doesn't start with QE: %.10s\n", __func__,
             ccname(cc), vbuf_notnull(part->body));
    } else if (status == 0) {
        // A delay or any other action is no final state of the message.
        CLOG(cc, XLOG_DEBUG, "%s: %s notification for %s is no report\n", __func__, ccname(cc),
             vbuf_notnull(&keyword));
    } else {
        // From the call below on, info is no longer used or freed here.
        dlrinfo_t *info = dlrinfo_create();
        info->status = status;
        vbuf_appendbuf(&info->keyword, &keyword);
        qeid_t id{};
        dlr_extract_and_send(cc, nullptr, vbuf_notnull(&recipient), info, &id);
    }
    vbuf_freeptr(&keyword);
    vbuf_freeptr(&recipient);
}

// Returns 1 when the mail was a report and has been answered, and 0 when the intake should go on.
// A multipart/report is consumed even if no usable status was found in it: it is answered with OK
// and never becomes an entry.
int smtp_checkdlr(smtpsession_t *s, mimemail_t *mail, const vbuf_t *data, int charcode) {
    connectorchild_t *cc = s->cc;
    const char *type = nullptr;
    for (int i = 0; mail->headers && i < pbuf_size(mail->headers); i++) {
        auto *h = static_cast<rfc822_headerfield_t *>(pbuf_getat(mail->headers, i));
        if (strcasecmp(vbuf_notnull(&h->key), "content-type") == 0) {
            type = vbuf_notnull(&h->value);
            break;
        }
    }
    CLOG(cc, XLOG_DEBUG, "%s: %s content-type %s, %d parts\n", __func__, ccname(cc),
         type ? type : "none", mail->parts ? pbuf_size(mail->parts) : 0);
    // Only the first 16 characters are compared, the length of "multipart/report", because
    // parameters such as the boundary follow.
    if (!type || strncasecmp(type, "multipart/report", 16) != 0) {
        CLOG(cc, XLOG_DEBUG, "%s: %s not a multipart/report\n", __func__, ccname(cc));
        return 0;
    }
    // The raw data is parsed again as type 1, without subject or sender and with twice its length
    // as the limit, because the first parse followed the connector's settings. So data must still
    // be alive when this is called.
    mimemail_t *again = mime_parse2(data, 2 * vbuf_length(data), 1, 0, 0, nullptr, charcode);
    if (again) {
        CLOG(cc, XLOG_DEBUG, "%s: %s redone parsing found %d parts\n", __func__, ccname(cc),
             again->parts ? pbuf_size(again->parts) : 0);
        for (int i = 0; again->parts && i < pbuf_size(again->parts); i++)
            smtp_dsn_findstatus(static_cast<mimepart_t *>(pbuf_getat(again->parts, i)), s);
        mimemail_free(again);
    }
    smtp_ok(s);
    return 1;
}

}  // extern "C"

namespace {

// The name the intake's log lines carry, whichever of its steps writes them.
constexpr char kDataFn[] = "smtp_handle_data";
// What a step returns when the mail goes on to the next one.
constexpr int kIntakeGoOn = 1;

// intake_t - what the intake of one mail carries from its reading to its entries
struct intake_t {
    smtpsession_t *s;
    connectorchild_t *cc;
    connector_t *c;
    int max = 0;
    // Not initialised by the struct itself: intake_read does it before its first return, so
    // smtp_handle_data can free the buffer on every path.
    vbuf_t data;
    bool toolong = false, sawempty = false;
    int bodysize = 0, rows = 0;
    // Taken from the session's ct if it has one, otherwise from the connector. The later steps
    // test these copies and do not ask the connector again.
    int f0 = 0, f1 = 0;
    int charcode = 0;
    int defmsgtype = 1;
    mimemail_t *mail = nullptr;
    QE *qe = nullptr;
    int msgtype = 1;
    int code = 0;
};

// intake_read - read DATA into the intake, refusing a mail too long or empty where refused
bool intake_read(intake_t &d) {
    // After a read error false comes back without a reply; the other refusals have already been
    // answered. The caller must not send a reply of its own.
    smtpsession_t *s = d.s;
    connectorchild_t *cc = d.cc;
    connector_t *c = d.c;
    d.max = c->maxmessagelength > 0 ? c->maxmessagelength : 30000;
    // The client's SIZE is a hint, never an allocation of its choosing.
    size_t start = s->approx_size ? std::min(s->approx_size, size_t(d.max)) + 2 : 4096;
    // With a limit of 30000, an announced size of 1000000 starts the buffer at 30002 bytes.
    // Without an announced size it starts at 4096.
    vbuf_init3(&d.data, int(start), 4096);
    if (read_data(s, &d.data, &d.toolong, &d.sawempty, &d.bodysize, &d.rows) != 0) return false;
    CLOG(cc, XLOG_DEBUG, "smtp_handle_data: %s read %d rows\n", ccname(cc), d.rows);
    {
        // read_data removed the final "." line, so the logged copy gets it back. The data itself
        // stays without it.
        std::string logged(vbuf_notnull(&d.data), size_t(vbuf_length(&d.data)));
        logged += "\r\n.";
        smtp_pdudumpraw(cc, logged.data(), int(logged.size()), 1);
    }
    // Answered only now, after the final ".", because a client reads no reply while it is still
    // sending DATA.
    if (d.toolong) {
        smtp_err_size(s);
        return false;
    }
    CLOG(cc, XLOG_DEBUG, "%s: %s read %d/%d bytes in %d rows, maxmessagelength %d\n", kDataFn,
         ccname(cc), vbuf_length(&d.data), d.bodysize, d.rows, d.max);
    d.f0 = s->ct ? s->ct->connector_flags[0] : connector_getflags(c, CONNECTOR_FLAGS1);
    d.f1 = s->ct ? s->ct->connector_flags[1] : connector_getflags(c, CONNECTOR_FLAGS2);
    if ((d.f0 & CONNECTOR_FLAG_REJECT_EMPTY) && d.bodysize == 0) {
        CLOG(cc, XLOG_WARNING, "%s: %s rejecting empty message to %s on the way in\n", kDataFn,
             ccname(cc), vbuf_notnull(&s->from->formatted));
        smtp_err_size(s);
        return false;
    }
    return true;
}

// intake_parse - parse the mail as MIME; a report for a mail sent from here ends the intake
int intake_parse(intake_t &d) {
    connectorchild_t *cc = d.cc;
    connector_t *c = d.c;
    // Without an empty line the mail has no header block, so the line end put in front makes an
    // empty one and the whole text becomes the body.
    if (!d.sawempty) vbuf_insert2(&d.data, "\r\n", 2);
    d.charcode = c->force_charcode == CONNECTOR_UNSET ? 0 : c->force_charcode;
    d.defmsgtype = c->default_msgtype > 0 ? c->default_msgtype : 1;
    d.mail = mime_parse2(&d.data, d.max, d.defmsgtype, (d.f0 & CONNECTOR_FLAG_USESUBJECT) != 0,
                         (d.f0 & CONNECTOR_FLAG_USESENDER) != 0, c->separator ? c->separator : " ",
                         d.charcode);
    if (!d.mail) {
        CLOG(cc, XLOG_ERROR, "%s: %s fatal mime parse error.\n", kDataFn, ccname(cc));
        smtp_err_syntax(d.s);
        return -1;
    }
    // The first parse is of no further use when the mail was a report. It is freed here, because
    // the caller returns at once on any step other than kIntakeGoOn.
    if (smtp_checkdlr(d.s, d.mail, &d.data, d.charcode)) {
        mimemail_free(d.mail);
        return 0;
    }
    return kIntakeGoOn;
}

// intake_entry - the entry, with the mail's message type and character coding
void intake_entry(intake_t &d) {
    mimemail_t *mail = d.mail;
    QE *qe = d.qe = connector_createqe(d.cc);
    d.msgtype = qrp_oh_getint(&mail->oh, QRP_KEY_MSGTYPE, d.defmsgtype);
    // Type 1 is not stored; smtp_genheader, for one, reads a missing option as 1.
    if (d.msgtype != 1) qe_option_replaceint(qe, QRP_KEY_MSGTYPE, d.msgtype);
    // The charset of the MIME part comes first, then the mail's CHARCODE header, then the coding
    // forced by the connector.
    d.code = mail->charset ? mail->charset : qrp_oh_getint(&mail->oh, QRP_KEY_CHARCODE, d.charcode);
    if (d.code != 0) {
        qe_option_replaceint(qe, QRP_KEY_CHARCODE, d.code);
        // Keeps the coding in which the mail arrived, as intake_text overwrites CHARCODE with the
        // one it converted to.
        qe_option_replaceint(qe, QRP_KEY_ORIGINAL_CHARCODE, d.code);
    }
    CLOG(d.cc, XLOG_DEBUG, "%s: %s maxlen=%d msglen=%d msgtype=%d charset=%d charcode=%d\n",
         kDataFn, ccname(d.cc), d.max, mail->body ? vbuf_length(mail->body) : 0, d.msgtype,
         mail->charset, d.code);
}

// intake_prefix - the sender and the subject in front of the text, where the connector asks
void intake_prefix(intake_t &d, vbuf_t *body) {
    // Puts the sender first and then the subject, each followed by the separator: "a@b", "Hi" and
    // the text "x" become "a@b Hi x" with a blank as separator. Reports, type 5, get no prefix.
    connector_t *c = d.c;
    mimemail_t *mail = d.mail;
    if (d.msgtype == 5) return;
    const char *sep = c->separator ? c->separator : " ";
    std::string sender = vbuf_notnull(&d.s->from->formatted);
    if ((d.f0 & CONNECTOR_FLAG_USESENDER) && !sender.empty()) {
        std::string t = sender + sep;
        // The prefix is brought into the mail's own coding, because intake_text converts prefix
        // and body together as one text.
        mime_append_converted(body, mail, t.data(), int(t.size()), "iso-8859-1", nullptr);
    }
    if ((d.f0 & CONNECTOR_FLAG_USESUBJECT) && vbuf_length(&mail->subject)) {
        std::string t = std::string(vbuf_notnull(&mail->subject)) + sep;
        mime_append_converted(body, mail, t.data(), int(t.size()), "iso-8859-1", nullptr);
    }
}

// intake_text - the mail's body after its prefix, converted into the entry's coding
void intake_text(intake_t &d, Submit &in, vbuf_t *body) {
    connector_t *c = d.c;
    QE *qe = d.qe;
    mimemail_t *mail = d.mail;
    // Type 7 is built from the mail's parts in handle_mms. Without a body the text stays empty,
    // and a prefix is not used either.
    if (!mail->body || !vbuf_length(mail->body) || d.msgtype == 7) return;
    vbuf_appendbuf(body, mail->body);
    int src = qe_option_getint(qe, QRP_KEY_CHARCODE, 0);
    int target = d.code;
    // Between codings 1 and 3 the connector's default decides: a mail in 3 with a default of 1 is
    // converted to 1. In all other cases the coding is kept as the target.
    if ((src == 1 || src == 3) &&
        (c->default_charcode_text_in == 1 || c->default_charcode_text_in == 3))
        target = c->default_charcode_text_in;
    vbuf_t out;
    vbuf_init0(&out);
    int used = connector_formatmessage2(c, qe, src, target, 8, MAPPINGTYPE_IN, vbuf_notnull(body),
                                        vbuf_length(body), &out);
    // The conversion may settle on another coding than the target, so the entry takes the one it
    // reports.
    qe_option_replaceint(qe, QRP_KEY_CHARCODE, used);
    CLOG(d.cc, XLOG_DEBUG, "smtp_handle_data: %s msglen %d len %d\n", ccname(d.cc),
         vbuf_length(body), vbuf_length(&out));
    in.text.assign(vbuf_notnull(&out), size_t(vbuf_length(&out)));
    vbuf_freeptr(&out);
}

// intake_option - one "X-KUV-Option-" header onto the entry; false for a bad user data header
bool intake_option(intake_t &d, qrp_option_t *o, int *vp) {
    // A header that is not permitted is ignored and still returns true. Only a user data header
    // that cannot be used gives false, and that refuses the whole mail.
    QE *qe = d.qe;
    int key = o->key;
    const char *v = vbuf_notnull(&o->vbuf);
    int vlen = vbuf_length(&o->vbuf);
    switch (key) {
        case 2:
        case 3:
        case 4:
        case 8:
        case 9:
        case 10:
        case QRP_KEY_CHARCODE:
        // Where reports and HTTP header lines go is never taken from a mail.
        case QRP_KEY_DLRADDRESS:
        case QRP_KEY_HTTP_HEADERS:
            return true;
        case QRP_KEY_UDH: {
            // Large enough for the longest result of smtp_udh_from_hex, 255 bytes with a length
            // byte in front.
            unsigned char udh[300];
            int n = smtp_udh_from_hex(v, vlen, udh, int(sizeof udh));
            int consumed = 0;
            return !(n < 0 || qe_update_udh(qe, udh, &consumed, n, 0) != 0 || !qe->udh);
        }
        case QRP_KEY_VP:
            *vp = qrp_option_getint(o, CONNECTOR_UNSET);
            return true;
        // Accepted only with the connector's flag; without it the header is dropped and the mail
        // goes on.
        case QRP_KEY_ROUTE:
            if (d.f0 & CONNECTOR_FLAG_ALLOWROUTE) qe_option_replace2(qe, key, v, vlen);
            return true;
        case QRP_KEY_SMPPOPTION:
            if (d.f1 & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN)
                qe_option_replace2(qe, key, v, vlen);
            return true;
        default:
            break;
    }
    const qrp_kwh_t *kwh = qrp_getkwhfromkey(key);
    // Options marked as system cannot be set by a mail. The message type is the exception, as
    // intake_entry has already taken it from the same headers.
    if (kwh && qrp_issystemkwh(kwh) && key != QRP_KEY_MSGTYPE) return true;
    // Below 230 a key holds one value and a later header replaces an earlier one. From 230 up
    // values are added, so a header can occur several times, but only where the connector permits
    // custom options.
    if (key < 230)
        qe_option_replace2(qe, key, v, vlen);
    else if (vlen > 0 && (d.f1 & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN))
        qe_option_add2(qe, key, v, vlen);
    return true;
}

// intake_options - the mail's addressing and options onto the entry; false for a bad one
bool intake_options(intake_t &d, int *vp) {
    connector_t *c = d.c;
    QE *qe = d.qe;
    mimemail_t *mail = d.mail;
    // -1 tells the connector that the mail named no value of its own; the same holds for the three
    // calls below.
    connector_setaddrton(c, qe, ADDRESSINFO_SOURCE, ADDRESSINFO_IN,
                         qrp_oh_getint(&mail->oh, QRP_KEY_SOURCEADDRTON, -1));
    connector_setaddrnpi(c, qe, ADDRESSINFO_SOURCE, ADDRESSINFO_IN,
                         qrp_oh_getint(&mail->oh, QRP_KEY_SOURCEADDRNPI, -1));
    connector_setaddrton(c, qe, ADDRESSINFO_DEST, ADDRESSINFO_IN,
                         qrp_oh_getint(&mail->oh, QRP_KEY_DESTADDRTON, -1));
    connector_setaddrnpi(c, qe, ADDRESSINFO_DEST, ADDRESSINFO_IN,
                         qrp_oh_getint(&mail->oh, QRP_KEY_DESTADDRNPI, -1));
    bool badudh = false;
    for (int i = 0; i < pbuf_size(&mail->oh.options); i++) {
        auto *o = static_cast<qrp_option_t *>(pbuf_getat(&mail->oh.options, i));
        if (!o || o->key <= 0 || (o->flags & QRP_OPTION_DELETED)) continue;
        // The loop goes on after a bad header. The refusal is left to smtp_handle_data, which owns
        // the entry and frees it.
        if (!intake_option(d, o, vp)) badudh = true;
    }
    return !badudh;
}

// intake_trace - the trace header a multimedia message gets, unless the connector drops it
void intake_trace(intake_t &d, Submit &in) {
    connectorchild_t *cc = d.cc;
    if (d.msgtype != 6 || (d.f0 & CONNECTOR_FLAG_SUPPRESS_KUVHEADERS)) return;
    char version[64];
    const char *domain = connector_fqeoption_get(d.c, nullptr, QRP_KEY_DOMAIN);
    in.trace = true;
    // Ends just before the recipient's address, which handle_received adds for each entry. Without
    // a configured domain the name is "localhost".
    in.received1 = std::string("Received: from ") + (cc->remoteip ? cc->remoteip : "") + " by " +
                   (domain && *domain ? domain : "localhost") + " (KUV " +
                   version_get(version, kuv_release) + ") id " + qe_id_s(d.qe) + "\r\n\tfor ";
    in.received2 = "; " + trace_date(cc) + "\r\n";
}

// intake_session - the session's verified user and its envelope's DSN options onto the entry
void intake_session(intake_t &d) {
    connectorchild_t *cc = d.cc;
    smtpsession_t *s = d.s;
    {
        // Held over both the test and the copy, so that the name cannot change between them.
        mutex_guard_t g(cc->userlock);
        if (cc->username && *cc->username) {
            CLOG(cc, XLOG_DEBUG, "%s: %s Verified user %s\n", kDataFn, ccname(cc), cc->username);
            // This step runs after intake_options, so the verified user replaces one that came in
            // a header of the mail.
            qe_option_replace(d.qe, QRP_KEY_USERNAME, cc->username);
        }
    }
    if (vbuf_length(&s->ret)) qe_option_replace_vbuf(d.qe, QRP_KEY_SMTP_RET, &s->ret);
    // smtp_builddlr falls back to this option for the Original-Envelope-ID, so the sender's own id
    // can come back to it in a report.
    if (vbuf_length(&s->envid)) qe_option_replace_vbuf(d.qe, QRP_KEY_MESSAGEIDIN, &s->envid);
}

}  // namespace

extern "C" {

// Runs the steps of the intake in their fixed order: read, parse, create the entry, fill it,
// submit it once per recipient, reply. Each step relies on fields set by the one before. Returns 0
// when the mail was answered as intended, even if that was a 554, and -1 on a refusal or a failed
// write.
int smtp_handle_data(smtpsession_t *s) {
    connectorchild_t *cc = s->cc;
    if (!s->from) return smtp_err_mail(s);
    if (pbuf_size(s->recipients) == 0) return smtp_err_rcpt(s);
    CLOG(cc, XLOG_DEBUG, "smtp_handle_data: %s enter\n", ccname(cc));
    smtp_data_begin(s);
    intake_t d;
    d.s = s;
    d.cc = cc;
    d.c = cc->connector;
    int step = intake_read(d) ? intake_parse(d) : -1;
    // Freed before step is looked at, which covers all outcomes. Nothing after the parsing uses
    // the raw data.
    vbuf_freeptr(&d.data);
    if (step != kIntakeGoOn) return step;
    intake_entry(d);
    QE *qe = d.qe;
    mimemail_t *mail = d.mail;
    vbuf_t body;
    vbuf_init0(&body);
    intake_prefix(d, &body);
    if ((d.f0 & CONNECTOR_FLAG_USEPRIORITY) && mail->priority != 0) {
        qe_option_replaceint(qe, QRP_KEY_PRIORITY, mail->priority);
        qe_option_replaceint(qe, QRP_KEY_QPRIORITY, 2);
        CLOG(cc, XLOG_DEBUG, "%s: %s priority %d\n", kDataFn, ccname(cc), mail->priority);
    }
    // From here on in and the local qe name the same entry. Only in.qe is cleared when submit_one
    // gives the entry away, so qe must not be used after the loop.
    Submit in{s, pbuf_create(4, 4, zot_free), mail, qe, d.msgtype, {}, false, {}, {}};
    intake_text(d, in, &body);
    vbuf_freeptr(&body);
    int vp = CONNECTOR_UNSET;
    // No recipient has taken the entry yet, so it is freed here together with the ids and the
    // mail.
    if (!intake_options(d, &vp)) {
        smtp_err_syntax(s);
        qe_free(qe);
        pbuf_free(in.ids);
        mimemail_free(mail);
        return -1;
    }
    // vp is still CONNECTOR_UNSET if the mail named none. The value comes through a variable
    // because intake_option does not store it on the entry.
    connector_checkvp(cc, qe, vp);
    intake_trace(d, in);
    intake_session(d);
    int n = pbuf_size(s->recipients);
    // The check at the top guarantees at least one recipient, so the last one always takes the
    // entry and no qe_free is needed below.
    for (int i = 0; i < n; i++)
        submit_one(in, static_cast<address_t *>(pbuf_getat(s->recipients, i)), i == n - 1);
    // One reply after all recipients are done, since only then is it known whether any was
    // accepted. It must come before the ids are freed.
    int rc = smtp_data_end(s, in.ids);
    pbuf_free(in.ids);
    mimemail_free(mail);
    return rc == 0 ? 0 : -1;
}

}  // extern "C"
