// MM7 and PAP documents written by the gateway, their status texts and the text forms of
// MMS header values.
#include "webmail/mm7docs.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>

#include "connectors/connector-convert.h"
#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/tcp.h"
#include "foundation/util.h"
#include "foundation/vbufenc.h"
#include "messages/keyword.h"
#include "messages/queue.h"

namespace {

// A status code with its text. Codes are matched by equality in a linear search, so the order of
// the entries in the two tables below carries no meaning.
struct codetext {
    int code;
    const char *text;
};

const codetext mm7_texts[] = {
    {1000, "Success"},
    {1100, "Partial Success"},
    {2000, "Client Error"},
    {2001, "Operation Restricted"},
    {2002, "Address Error"},
    {2003, "Address Not Found"},
    {2004, "Multimedia Content Refused"},
    {2005, "Messageid Not Found"},
    {2006, "Linkedid Not Found"},
    {2007, "Message Format Corrupt"},
    {3000, "Server Error"},
    {3001, "Not Possible"},
    {3002, "Message Rejected"},
    {3003, "Multiple Addresses Not Supported"},
    {4000, "General Service Error"},
    {4001, "Improper Identification"},
    {4002, "Unsupported Version"},
    {4003, "Unsupported Operation"},
    {4004, "Validation Error"},
    {4005, "Service Error"},
    {4006, "Service Unavailable"},
    {4007, "Service Denied"},
};

// Kept apart from the MM7 table because the same number means different things: 2004 is "Pushid
// Not Found" here and "Multimedia Content Refused" there.
const codetext pap_texts[] = {
    {1000, "Ok"},
    {1001, "Accepted"},
    {2000, "Bad Request"},
    {2001, "Forbidden"},
    {2002, "Address Error"},
    {2003, "Address Not Found"},
    {2004, "Pushid Not Found"},
    {2005, "Capabilities Mismatch"},
    {2006, "Required Capabilites Not Supported"},
    {2007, "Duplicate Pushid"},
    {2008, "Cancellation Not Possible"},
    {3000, "Internal Server Error"},
    {3001, "Not Implemented"},
    {3002, "Version Not Supported"},
    {3003, "Not Possible"},
    {3004, "Capabilites Matching Not Supported"},
    {3005, "Multiple Addresses Not Supported"},
    {3006, "Transformation Failure"},
    {3007, "Delivery Method Not Possible"},
    {3008, "Capabilities Not Available"},
    {3009, "Network Not Available"},
    {3010, "Bearer Not Available"},
    {3011, "Replacement Not Supported"},
    {4000, "Service Failure"},
    {4001, "Service Unavailable"},
    {5000, "Mobile Client Aborted"},
};

// Takes the table by reference so that its size comes from the type and entries can be added
// without a count to maintain. An unlisted code gives null, and each caller picks its own fallback
// text.
template <size_t N>
const char *lookup(const codetext (&table)[N], int code) {
    for (const codetext &e : table)
        if (e.code == code) return e.text;
    return nullptr;
}

// The first half of the MM7 namespace; connector_append_mm7ns puts the release behind it.
const char MM7_SCHEMA[] = "http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/";
const char MM7_DEFAULT_RELEASE[] = "REL-5-MM7-1-2";
const char SOAP_ENV_NS[] = "http://schemas.xmlsoap.org/soap/envelope/";

void appendint(vbuf_t *vbuf, long v) {
    vbuf_appendint(vbuf, v);
}

// Writes a space, the name and the quoted value. Only the value is escaped, so name has to be a
// plain literal. A null value gives an empty attribute, because mms_appendxml adds nothing for
// null.
void attr(vbuf_t *vbuf, const char *name, const char *value) {
    vbuf_appendlit(vbuf, " ");
    vbuf_append(vbuf, name);
    vbuf_appendlit(vbuf, "=\"");
    mms_appendxml(vbuf, value);
    vbuf_appendlit(vbuf, "\"");
}

// Whether text is well-formed UTF-8 (plain ASCII included).
bool is_utf8(const char *s) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    while (*p) {
        // Counts the continuation bytes the lead byte calls for, with -1 for bytes that cannot
        // lead: stray continuation bytes, 0xC0, 0xC1 and everything from 0xF5 up. Latin-1 text
        // usually fails soon: 0xE9 asks for two more bytes, and a plain letter behind it is not
        // one.
        int more = *p < 0x80                          ? 0
                   : *p >= 0xC2 && *p < 0xE0          ? 1
                   : (*p & 0xF0) == 0xE0              ? 2
                   : (*p & 0xF8) == 0xF0 && *p < 0xF5 ? 3
                                                      : -1;
        if (more < 0) return false;
        // The terminating zero is no continuation byte either, so a sequence cut off at the end
        // returns false before the loop can read past it.
        for (p++; more > 0; more--, p++)
            if ((*p & 0xC0) != 0x80) return false;
    }
    return true;
}

void attrint(vbuf_t *vbuf, const char *name, long value) {
    vbuf_appendlit(vbuf, " ");
    vbuf_append(vbuf, name);
    vbuf_appendlit(vbuf, "=\"");
    appendint(vbuf, value);
    vbuf_appendlit(vbuf, "\"");
}

const connector_t *connector_of(const connectorchild_t *cc) {
    return cc ? cc->connector : nullptr;
}

}  // namespace

// Writes the text of an MM7 status, cut to size and terminated; a code missing from the table
// gives "Unknown".
extern "C" void mm7_getstatustext(int code, char *text, int size) {
    if (!text || size <= 0) return;
    const char *t = lookup(mm7_texts, code);
    snprintf(text, size, "%s", t ? t : "Unknown");
}

extern "C" void pap_getstatustext(int code, char *text, int size) {
    if (!text || size <= 0) return;
    const char *t = lookup(pap_texts, code);
    // Unlike the MM7 form, an unlisted code keeps its number in the text: 1234 gives "Error 1234,
    // something".
    if (t)
        snprintf(text, size, "%s", t);
    else
        snprintf(text, size, "Error %d, something", code);
}

extern "C" void mms_appendxml(vbuf_t *vbuf, const char *s) {
    if (!vbuf || !s) return;
    vbuf_appendxmltext(vbuf, s, -1, 1);
}

// Appends the namespace address alone, without quotes, since callers are in the middle of an xmlns
// attribute. The release comes from the connector's interface version; without a connector or with
// an empty version it is REL-5-MM7-1-2. It is configured text, hence the escaping.
extern "C" void connector_append_mm7ns(const connector_t *connector, vbuf_t *vbuf) {
    vbuf_append(vbuf, MM7_SCHEMA);
    const char *rel =
        connector && connector->interfaceversion_str && *connector->interfaceversion_str
            ? connector->interfaceversion_str
            : MM7_DEFAULT_RELEASE;
    mms_appendxml(vbuf, rel);
}

// Writes t in UTC as date, 'T' and time, without a zone mark. The callers add "Z" or ".000Z"
// themselves, so a new caller has to do the same.
extern "C" void mms_appendxmltime(vbuf_t *vbuf, time_t t) {
    struct tm tm;
    if (!gmtime_r(&t, &tm)) memset(&tm, 0, sizeof tm);
    char buf[32];
    const int f[6] = {
        (tm.tm_year + 1900) % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    // The fast path below has room for exactly two digits a field, so a value outside 0 to 99 goes
    // through snprintf instead.
    bool two_digits = true;
    for (int v : f) two_digits = two_digits && v >= 0 && v <= 99;
    if (!two_digits) {
        snprintf(buf, sizeof buf, "20%02d-%02d-%02dT%02d:%02d:%02d", f[0], f[1], f[2], f[3], f[4],
                 f[5]);
        vbuf_append(vbuf, buf);
        return;
    }
    // Every request carries a time or two: formatted by hand, printf costs more than the rest
    // of the element.
    memcpy(buf, "20yy-mm-ddThh:mm:ss", 20);
    // Offsets of the first digit of year, month, day, hour, minute and second in the template; the
    // separators copied with it stay untouched. A minute of 37 puts '3' at 14 and '7' at 15.
    static const int at[6] = {2, 5, 8, 11, 14, 17};
    for (int i = 0; i < 6; i++) {
        buf[at[i]] = char('0' + f[i] / 10);
        buf[at[i] + 1] = char('0' + f[i] % 10);
    }
    // 19 characters are appended; the 20th byte copied above is the terminator.
    vbuf_append2(vbuf, buf, 19);
}

// Writes a validity of vp seconds either as an absolute time counted from timestamp or as an XML
// duration. Zero and negative values write nothing, so a duration always has at least one
// component behind its "P".
extern "C" void mms_appendexpirydate(vbuf_t *vbuf, time_t timestamp, int64_t vp) {
    if (!vbuf || vp <= 0) return;
    // 1728000 seconds are 20 days. From there on the absolute date is written, below it the
    // duration.
    if (vp >= 1728000) {
        mms_appendxmltime(vbuf, (time_t)(timestamp + vp));
        vbuf_appendlit(vbuf, "Z");
        return;
    }
    // Splits vp into days, hours, minutes and seconds: 93784 leaves 1 day and a rest of 7384,
    // which is 2 h, 3 min and 4 s, written as P1DT2H3M4S.
    long days = (long)(vp / 86400), rest = (long)(vp % 86400);
    long h = rest / 3600, m = rest % 3600 / 60, s = rest % 60;
    vbuf_appendlit(vbuf, "P");
    if (days) {
        appendint(vbuf, days);
        vbuf_appendlit(vbuf, "D");
    }
    // The "T" may stand only before a time component, so whole days go without it: 172800 gives
    // P2D.
    if (rest) vbuf_appendlit(vbuf, "T");
    if (h) {
        appendint(vbuf, h);
        vbuf_appendlit(vbuf, "H");
    }
    if (m) {
        appendint(vbuf, m);
        vbuf_appendlit(vbuf, "M");
    }
    if (s) {
        appendint(vbuf, s);
        vbuf_appendlit(vbuf, "S");
    }
}

// Appends only the missing type suffix, never the address; the caller writes that itself, before
// or after the call. An address that already contains "/TYPE" and an e-mail address get nothing.
extern "C" void mms_ensureaddrtype(vbuf_t *vbuf, const char *address) {
    if (!vbuf || !address || strstr(address, "/TYPE")) return;
    int type = QRP_ADDRTYPE_NONE;
    mms_getaddrtype(address, &type, nullptr);
    switch (type) {
        case QRP_ADDRTYPE_IPV4:
            vbuf_appendlit(vbuf, "/TYPE=IPV4");
            break;
        case QRP_ADDRTYPE_IPV6:
            vbuf_appendlit(vbuf, "/TYPE=IPV6");
            break;
        case QRP_ADDRTYPE_PN:
            vbuf_appendlit(vbuf, "/TYPE=PLMN");
            break;
        case QRP_ADDRTYPE_EMAIL:
            break;
        default:
            // An address of no recognised type is treated as a phone number unless it contains an
            // '@'.
            if (!strchr(address, '@')) vbuf_appendlit(vbuf, "/TYPE=PLMN");
            break;
    }
}

// Maps the class name, in any letter case, to its MMS number. Null, "personal" and unknown names
// all give 128, the personal class; class_name goes the other way.
extern "C" void mms_setmessageclass_value(mms_t *mms, const char *text) {
    int cls = 128;
    if (text && strcasecmp(text, "auto") == 0)
        cls = 131;
    else if (text && strcasecmp(text, "advertisement") == 0)
        cls = 129;
    else if (text && strcasecmp(text, "informational") == 0)
        cls = 130;
    mms_setmessageclass(mms, cls);
}

// Writes the SOAP answer to a received MM7 request: DeliverRsp for a deliver request, SubmitRsp
// for any other type. The header returns the caller's transaction id, or "0" without one, and the
// status number is followed by its text from the MM7 table. Returns -1 only when there is no
// buffer.
extern "C" int mms_encodesoap_submitresp(connectorchild_t *cc, vbuf_t *vbuf, int type,
                                         const char *transactionid, const char *messageid,
                                         int status, const char *version) {
    if (!vbuf) return -1;
    bool deliver = type == MMS_MM7_DELIVERREQ;
    const char *elem = deliver ? "DeliverRsp" : "SubmitRsp";
    vbuf_appendlit(vbuf, "<?xml version=\"1.0\"?>\n<env:Envelope xmlns:env=\"");
    vbuf_append(vbuf, SOAP_ENV_NS);
    vbuf_appendlit(vbuf, "\">\n<env:Header>\n<mm7:TransactionID xmlns:mm7=\"");
    // The namespace is declared twice, here for the TransactionID in the header and again on the
    // response element, because neither element encloses the other.
    connector_append_mm7ns(connector_of(cc), vbuf);
    vbuf_appendlit(vbuf, "\" env:mustUnderstand=\"1\">");
    mms_appendxml(vbuf, transactionid && *transactionid ? transactionid : "0");
    vbuf_appendlit(vbuf, "</mm7:TransactionID>\n</env:Header>\n<env:Body>\n<");
    vbuf_append(vbuf, elem);
    vbuf_appendlit(vbuf, " xmlns=\"");
    connector_append_mm7ns(connector_of(cc), vbuf);
    vbuf_appendlit(vbuf, "\">\n<MM7Version>");
    mms_appendxml(vbuf, version && *version ? version : "5.6.0");
    vbuf_appendlit(vbuf, "</MM7Version>\n<Status>\n<StatusCode>");
    appendint(vbuf, status);
    char text[MMS_STATUSTEXT_SIZE];
    mm7_getstatustext(status, text, sizeof text);
    vbuf_appendlit(vbuf, "</StatusCode>\n<StatusText>");
    mms_appendxml(vbuf, text);
    vbuf_appendlit(vbuf, "</StatusText>\n</Status>\n");
    // Only a SubmitRsp carries a message id, and only when there is one.
    if (!deliver && messageid && *messageid) {
        vbuf_appendlit(vbuf, "<MessageID>");
        mms_appendxml(vbuf, messageid);
        vbuf_appendlit(vbuf, "</MessageID>\n");
    }
    vbuf_appendlit(vbuf, "</");
    vbuf_append(vbuf, elem);
    vbuf_appendlit(vbuf, ">\n</env:Body>\n</env:Envelope>\n");
    return 0;
}

extern "C" void pap_append_versioninfo(vbuf_t *vbuf) {
    vbuf_appendlit(vbuf,
                   "<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 1.0//EN\" "
                   "\"http://www.wapforum.org/DTD/pap_1.0.dtd\">\n");
}

// Writes the PAP answer for a response type. Push and cancel responses wrap an inner result
// element that carries code and description; the other types have these on the response element
// itself. An unknown type becomes badmessage-response. The debug line is written even without a
// buffer, and the return value is 0 in every case.
extern "C" int mms_encodepap_reply(connectorchild_t *cc, vbuf_t *vbuf, int type, int status,
                                   int major, int minor, const char *pushid,
                                   const char *messageid) {
    xlog(XLOG_DEBUG, "%s: %s paptype %02x, status %d, messageid %s\n", __func__,
         connector_of(cc) && connector_of(cc)->name ? connector_of(cc)->name : "", type, status,
         messageid ? messageid : "");
    if (!vbuf) return 0;
    const char *resp = "badmessage-response", *result = nullptr;
    bool withpushid = false;
    switch (type) {
        case MMS_PAP_PUSH_RESPONSE:
            resp = "push-response", result = "response-result", withpushid = true;
            break;
        case MMS_PAP_CANCEL_RESPONSE:
            resp = "cancel-response", result = "cancel-result", withpushid = true;
            break;
        case MMS_PAP_RESULTNOTIFICATION_RESPONSE:
            resp = "resultnotification-response", withpushid = true;
            break;
        case MMS_PAP_STATUSQUERY_RESPONSE:
            resp = "statusquery-response";
            break;
        case MMS_PAP_CCQ_RESPONSE:
            resp = "ccq-response";
            break;
        default:
            break;
    }
    char ver[32];
    // The caller's version goes into both the public identifier and the DTD address, so the two
    // agree: 2 and 0 give "PAP 2.0" and "pap_2.0.dtd".
    snprintf(ver, sizeof ver, "%d.%d", major, minor);
    vbuf_appendlit(vbuf, "<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP ");
    vbuf_append(vbuf, ver);
    vbuf_appendlit(vbuf, "//EN\" \"http://www.wapforum.org/DTD/pap_");
    vbuf_append(vbuf, ver);
    vbuf_appendlit(vbuf, ".dtd\">\n<pap product-name=\"KUV\">\n<");
    vbuf_append(vbuf, resp);
    if (withpushid && pushid) attr(vbuf, "push-id", pushid);
    // With a result element the response tag is closed here and the result tag opened, so the
    // attributes that follow land on the inner element. Without one they continue the still open
    // response tag. The "/>" further down closes whichever is open.
    if (result) {
        vbuf_appendlit(vbuf, ">\n<");
        vbuf_append(vbuf, result);
    }
    const connector_t *c = connector_of(cc);
    // The message id is returned only on CMGPAP connectors and only for a status from 1000 to
    // 1999.
    if (status >= 1000 && status <= 1999 && c && c->protocol == PROTOCOL_CMGPAP && messageid)
        attr(vbuf, "message-id", messageid);
    attrint(vbuf, "code", status);
    char text[MMS_STATUSTEXT_SIZE];
    pap_getstatustext(status, text, sizeof text);
    attr(vbuf, "desc", text);
    vbuf_appendlit(vbuf, "/>\n");
    // Only the wrapped form still has the outer response element open at this point.
    if (result) {
        vbuf_appendlit(vbuf, "</");
        vbuf_append(vbuf, resp);
        vbuf_appendlit(vbuf, ">\n");
    }
    vbuf_appendlit(vbuf, "</pap>");
    return 0;
}

// Writes the PAP document that reports the final or pending state of a message to whoever pushed
// it. It is a single XML document, not a multipart, so the content type is put into headers
// directly.
extern "C" void mms_encodepap_resultnotification(mms_t *mms, vbuf_t *headers, vbuf_t *body) {
    if (!mms || !body) return;
    QE *qe = mms->qe;
    if (headers) vbuf_appendlit(headers, "Content-Type: application/xml\r\n");
    // These start values are the answer for a missing or unlisted status, and cases below override
    // only what differs: status 5 keeps code 2001 and becomes "expired", status 9 keeps
    // "undeliverable" and becomes 2000.
    int code = 2001;
    const char *state = "undeliverable";
    switch (qe && qe_option_present(qe, QRP_KEY_STATUS) ? qe_option_getint(qe, QRP_KEY_STATUS, -1)
                                                        : -1) {
        case 1:
            code = 1000, state = "delivered";
            break;
        case 2:
        case 8:
        case 10:
            code = 1001, state = "pending";
            break;
        case 3:
            code = 2000, state = "rejected";
            break;
        case 4:
        case 7:
            state = "aborted";
            break;
        case 5:
            state = "expired";
            break;
        case 6:
            state = "rejected";
            break;
        case 9:
            code = 2000;
            break;
        default:
            break;
    }
    // The id the message came in with is preferred, as the one its sender would know; without it
    // the queue entry's own id is used, and without an entry an empty one.
    const char *pushid = qe ? qe_option_get(qe, QRP_KEY_MESSAGEIDIN) : nullptr;
    if (!pushid && qe) pushid = qe_id_s(qe);
    pap_append_versioninfo(body);
    vbuf_appendlit(body, "<pap product-name=\"KUV\">\n<resultnotification-message");
    attr(body, "push-id", pushid ? pushid : "");
    attrint(body, "code", code);
    attr(body, "message-state", state);
    vbuf_appendlit(body, ">\n<address");
    attr(body, "address-value", qe ? qe_option_get(qe, QRP_KEY_DESTADDR) : "");
    vbuf_appendlit(body,
                   "/>\n<quality-of-service priority=\"medium\" delivery-method=\"unconfirmed\"/>\n"
                   "</resultnotification-message>\n</pap>");
}

namespace {

// Offset in seconds east of UTC of an RFC 822 zone, or false when the zone is not one.
bool zone_offset(const char *z, long *off) {
    // The length test comes before the digits are read, so the indexes 1 to 4 lie inside the
    // string. "+0530" gives 5 * 3600 + 30 * 60 = 19800 and "-0800" gives -28800; minutes above 59
    // are refused.
    if ((z[0] == '+' || z[0] == '-') && strlen(z) == 5) {
        for (int i = 1; i < 5; i++)
            if (!isdigit((unsigned char)z[i])) return false;
        long hh = (z[1] - '0') * 10 + (z[2] - '0'), mm = (z[3] - '0') * 10 + (z[4] - '0');
        if (mm > 59) return false;
        *off = (hh * 3600 + mm * 60) * (z[0] == '-' ? -1 : 1);
        return true;
    }
    // The named zones of RFC 822 with their fixed hours from UTC. The daylight names have entries
    // of their own, so no date is needed to tell EST at -5 from EDT at -4.
    static const struct {
        const char *name;
        long hours;
    } names[] = {{"GMT", 0},  {"UT", 0},   {"UTC", 0},  {"Z", 0},    {"EST", -5}, {"EDT", -4},
                 {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
    for (const auto &n : names)
        if (strcasecmp(z, n.name) == 0) {
            *off = n.hours * 3600;
            return true;
        }
    return false;
}

}  // namespace

// Parses a date such as "Tue, 15 Nov 1994 08:12:31 GMT" into UTC seconds. 0 stands for every
// failure: null, a missing field, trailing text, an unknown month or zone, or a value out of
// range. Callers therefore treat 0 as no date.
extern "C" time_t mm7_parsedate(const char *text) {
    if (!text) return 0;
    char wday[11], mon[11], zone[21];
    int day, year, h, m, s, used = 0;
    // Each text width is one less than its array, leaving room for the terminator. %n does not
    // count as a conversion, so a full match returns 8; the blank before it skips trailing white
    // space, and used then marks where the parse stopped.
    int n = sscanf(text, " %10[^,], %d %10s %d %d:%d:%d %20s %n", wday, &day, mon, &year, &h, &m,
                   &s, zone, &used);
    if (n < 8) return 0;
    xlog(XLOG_DEBUG, "%s: %s, %d %s %d %02d:%02d:%02d %s\n", __func__, wday, day, mon, year, h, m,
         s, zone);
    // Anything behind the zone makes the date invalid, for example a comment in parentheses.
    if (text[used] != '\0') return 0;
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int mi = -1;
    for (int i = 0; i < 12; i++)
        if (strcasecmp(mon, months[i]) == 0) mi = i;
    long off = 0;
    if (mi < 0 || !zone_offset(zone, &off)) return 0;
    // The limits keep nonsense away from timegm, which would otherwise carry it over into other
    // fields. Second 60 is let through for a leap second.
    if (day < 1 || day > 31 || h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 60 ||
        year < 1970 || year > 9999)
        return 0;
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = year - 1900, tm.tm_mon = mi, tm.tm_mday = day;
    tm.tm_hour = h, tm.tm_min = m, tm.tm_sec = s;
    // timegm reads the fields as UTC, so the zone's offset east is taken off: 12:00 at +0200
    // becomes 10:00 UTC. Results before or at the epoch turn into 0, the failure value.
    time_t t = timegm(&tm) - off;
    return t > 0 ? t : 0;
}

// Takes one mail header field into the message: some go to members of mms, others to options of
// its queue entry. Names match in any letter case, and unknown ones are passed over. Content-Type
// is skipped before anything is logged.
extern "C" void mms_decodeheader(const rfc822_headerfield_t *field, mms_t *mms) {
    if (!field || !mms) return;
    const char *key = vbuf_notnull(&field->key), *value = vbuf_notnull(&field->value);
    if (strcasecmp(key, "Content-Type") == 0) return;
    xlog(XLOG_DEBUG2, "%s: Found header %s: %s\n", __func__, key, value);
    if (strcasecmp(key, "From") == 0) {
        // The old value is freed first, so when the field is repeated the last one stays and
        // nothing leaks.
        zot_free(mms->from);
        mms->from = xstrdup(value);
    } else if (strcasecmp(key, "Subject") == 0) {
        qe_option_add(mms->qe, QRP_KEY_SUBJECT, value);
    } else if (strcasecmp(key, "X-MMS-Message-Class") == 0) {
        mms_setmessageclass_value(mms, value);
    } else if (strcasecmp(key, "X-MMS-Message-Type") == 0) {
        static const char *const types[] = {"send-req",       "send-conf",     "notification-ind",
                                            "notifyresp-ind", "retrieve-conf", "acknowledge-ind",
                                            "delivery-ind"};
        // Unknown names leave -1. The place in the list gives the number: send-req is 128,
        // delivery-ind, the seventh, is 134. Reordering the list would change the numbers.
        mms->messagetype = -1;
        for (int i = 0; i < 7; i++) {
            char dash[32], dot[32];
            snprintf(dash, sizeof dash, "m-%s", types[i]);
            // The second spelling turns the last dash into a dot, so "m-send-req" and "m-send.req"
            // are both recognised.
            snprintf(dot, sizeof dot, "m-%s", types[i]);
            *strrchr(dot, '-') = '.';
            if (strcasecmp(value, dash) == 0 || strcasecmp(value, dot) == 0)
                mms->messagetype = 128 + i;
        }
    } else if (strcasecmp(key, "X-MMS-MMS-Version") == 0) {
        // Packs the version into one number with the major part above the lower four bits: "1.3"
        // gives 0x80 + 16 + 3 = 0x93, and "1.0" gives 0x90. A version without a dot has minor 0.
        // mms_addrfc822headers unpacks it again.
        int major = 1, minor = 0;
        if (strcmp(value, "1.0") != 0) {
            major = atoi(value) & 15;
            const char *dot = strchr(value, '.');
            minor = dot ? atoi(dot + 1) & 15 : 0;
        }
        mms->mmsversion = 0x80 + 16 * major + minor;
        xlog(XLOG_DEBUG, "%s: Incoming MMS Version %d.%d\n", __func__, major, minor);
    } else if (strcasecmp(key, "X-MMS-Priority") == 0) {
        // A value other than these three leaves the priority as it was.
        if (strcasecmp(value, "low") == 0) mms_setpriority(mms, 128);
        if (strcasecmp(value, "normal") == 0) mms_setpriority(mms, 129);
        if (strcasecmp(value, "high") == 0) mms_setpriority(mms, 130);
    } else if (strcasecmp(key, "X-MMS-Read-Reply") == 0) {
        if (strcasecmp(value, "yes") == 0) mms_setreadreply(mms, 128);
    } else if (strcasecmp(key, "X-MMS-Transaction-ID") == 0) {
        zot_free(mms->transactionid);
        mms->transactionid = xstrdup(value);
    } else if (strcasecmp(key, "X-Wap-Application-Id") == 0) {
        qe_option_replace(mms->qe, QRP_KEY_WAPAPPLICATION, value);
    } else if (strcasecmp(key, "X-MMS-Expiry") == 0) {
        // An expiry is not taken over for a PAP push message, nor when there is no queue entry to
        // hold it.
        if (mms->transporttype == MMS_PAP_PUSH_MESSAGE || !mms->qe) return;
        time_t t = mm7_parsedate(value);
        if (t <= 0) return;
        // The header names a point in time while the option holds seconds from now, so an expiry
        // one hour ahead is stored as 3600. Values too large for 32 bits are held at INT32_MAX.
        int64_t vp = (int64_t)t - xgettime2(nullptr, nullptr);
        qe_option_replaceint(mms->qe, QRP_KEY_VP, vp > INT32_MAX ? INT32_MAX : (int32_t)vp);
    }
}

namespace {

// A content id need only be unique, not secret: one random draw per process, then a counter
// stirred by splitmix64 (a bijection, so no two requests of a process share a value) instead
// of a draw from the random source for every request.
uint64_t content_id_random() {
    // A static local is initialised once even when several threads get here together, so the whole
    // process works from one seed.
    static const uint64_t seed = ssl_random();
    // Relaxed order is enough: each caller only needs a number of its own, and no other data is
    // handed over through the counter.
    static std::atomic<uint64_t> counter{0};
    uint64_t z =
        seed + (counter.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

// Sets up vbuf with a multipart boundary. It initialises the buffer itself, so the caller must not
// pass one that already owns memory, and has to release it afterwards. A configured boundary is
// used word for word; otherwise the process id and a random number make one.
extern "C" void mms_set_boundary(vbuf_t *vbuf, const char *configured) {
    if (!vbuf) return;
    vbuf_init0(vbuf);
    if (configured && *configured) {
        vbuf_append(vbuf, configured);
        return;
    }
    char buf[64];
    snprintf(buf, sizeof buf, "Vesk.%ld_%lld", (long)getpid(), (long long)(int64_t)ssl_random());
    vbuf_append(vbuf, buf);
}

namespace {

// The SenderIdentification element, when there is anything to identify.
void append_sender(vbuf_t *x, const connector_t *c, QE *qe, const char *source) {
    const char *vaspid = c && c->vaspid && *c->vaspid ? c->vaspid : nullptr;
    const char *vasid = c && c->vasid && *c->vasid ? c->vasid : nullptr;
    const char *configured =
        c ? connector_option_get(const_cast<connector_t *>(c), QRP_KEY_SENDERADDRESS) : nullptr;
    // An empty option counts as unset, so the message's own source address is used in its place.
    if (configured && !*configured) configured = nullptr;
    // source is read without a null test, so callers pass an empty string for a missing address,
    // as mms_encodesoap does.
    if (!c || (!vaspid && !vasid && !configured && !*source)) return;
    vbuf_appendlit(x, "<SenderIdentification>");
    if (vaspid) {
        vbuf_appendlit(x, "<VASPID>");
        vbuf_appendcdata(x, vaspid);
        vbuf_appendlit(x, "</VASPID>");
    }
    if (vasid) {
        vbuf_appendlit(x, "<VASID>");
        vbuf_appendcdata(x, vasid);
        vbuf_appendlit(x, "</VASID>");
    }
    vbuf_appendlit(x, "<SenderAddress>");
    if (configured) {
        int type = QRP_ADDRTYPE_NONE, len = 0;
        mms_getaddrtype(configured, &type, &len);
        // The element follows the configured address: a phone number of length 6 or less becomes a
        // ShortCode, an e-mail address an RFC2822Address, everything else a Number.
        const char *el = type == QRP_ADDRTYPE_PN && len <= 6 ? "ShortCode"
                         : type == QRP_ADDRTYPE_EMAIL        ? "RFC2822Address"
                                                             : "Number";
        // A type suffix helps to classify the address but is not sent: from "1234/TYPE=PLMN" only
        // the first 4 characters go out.
        const char *cut = strstr(configured, "/TYPE=");
        int n = cut ? (int)(cut - configured) : (int)strlen(configured);
        vbuf_appendlit(x, "<");
        vbuf_append(x, el);
        vbuf_appendlit(x, ">");
        vbuf_appendcdata2(x, configured, n);
        vbuf_appendlit(x, "</");
        vbuf_append(x, el);
        vbuf_appendlit(x, ">");
    } else {
        // Without a configured address the connector's type of number for this source decides the
        // element, not the length of the address.
        int ton = connector_getaddrton(const_cast<connector_t *>(c), qe, ADDRESSINFO_SOURCE,
                                       ADDRESSINFO_OUT, source);
        const char *el = ton == 6 ? "ShortCode" : "Number";
        vbuf_appendlit(x, "<");
        vbuf_append(x, el);
        vbuf_appendlit(x, " displayOnly=\"false\">");
        mms_appendxml(x, source);
        vbuf_appendlit(x, "</");
        vbuf_append(x, el);
        vbuf_appendlit(x, ">");
    }
    vbuf_appendlit(x, "</SenderAddress></SenderIdentification>\n");
}

}  // namespace

// Encodes an outgoing MM7 request as a multipart with two parts: the SOAP envelope, and the
// message content it refers to. The envelope is built as text first, then a temporary tree is hung
// together and mime_encodepart writes it into headers and body. Nothing is written if headers,
// body or mms is missing.
extern "C" void mms_encodesoap(connectorchild_t *cc, vbuf_t *headers, vbuf_t *body, mms_t *mms,
                               const char *subject, const vbuf_t *sourceaddr,
                               const vbuf_t *destaddr) {
    if (!headers || !body || !mms) return;
    const connector_t *c = connector_of(cc);
    connector_t *cw = const_cast<connector_t *>(c);
    QE *qe = mms->qe;
    bool tmobile = c && c->subprotocol == SUBPROTOCOL_TMOBILE;
    // An smscop of 2 makes the request a DeliverReq, otherwise it is a SubmitReq. The same name
    // closes the element at the end.
    const char *req = c && c->smscop == 2 ? "DeliverReq" : "SubmitReq";
    const char *source = sourceaddr && sourceaddr->ptr ? sourceaddr->ptr : "";
    const char *dest = destaddr && destaddr->ptr ? destaddr->ptr : "";
    vbuf_t boundary;
    mms_set_boundary(&boundary, c ? c->mimeboundary : nullptr);

    vbuf_t *x = vbuf_create(2048, 1024);
    vbuf_appendlit(x, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<env:Envelope xmlns:env=\"");
    vbuf_append(x, SOAP_ENV_NS);
    vbuf_appendlit(x,
                   "\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
                   "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n<env:Header>\n");
    const char *id = qe ? qe_id_s(qe) : "";
    // This subprotocol gets the TransactionID in a default namespace and without an xsi:type; the
    // others get it with the ns1 prefix and a type. The empty Cc and Bcc elements further down are
    // left out for it too.
    if (tmobile) {
        vbuf_appendlit(x,
                       "<TransactionID env:mustUnderstand=\"1\" env:encodingStyle=\"\" xmlns=\"");
        connector_append_mm7ns(c, x);
        vbuf_appendlit(x, "\">");
        vbuf_appendcdata(x, id);
        vbuf_appendlit(x, "</TransactionID>\n");
    } else {
        vbuf_appendlit(x,
                       "<ns1:TransactionID env:mustUnderstand=\"1\" env:encodingStyle=\"\" "
                       "xsi:type=\"xsd:string\" xmlns:ns1=\"");
        connector_append_mm7ns(c, x);
        vbuf_appendlit(x, "\">");
        vbuf_appendcdata(x, id);
        vbuf_appendlit(x, "</ns1:TransactionID>\n");
    }
    vbuf_appendlit(x, "</env:Header>\n<env:Body>\n<");
    vbuf_append(x, req);
    vbuf_appendlit(x, " xmlns=\"");
    connector_append_mm7ns(c, x);
    vbuf_appendlit(x, "\">\n<MM7Version>5.3.0</MM7Version>\n");
    const char *relay = qe ? qe_option_get(qe, QRP_KEY_MMS_RELAY_SERVER_ID) : nullptr;
    if (relay) {
        vbuf_appendlit(x, "<MMSRelayServerID>");
        mms_appendxml(x, relay);
        vbuf_appendlit(x, "</MMSRelayServerID>\n");
    }
    append_sender(x, c, qe, source);
    vbuf_appendlit(x, "<Recipients><To>");
    if (strchr(dest, '@')) {
        vbuf_appendlit(x, "<RFC2822Address>");
        vbuf_appendcdata(x, dest);
        vbuf_appendlit(x, "</RFC2822Address>");
    } else {
        vbuf_appendlit(x, "<Number displayOnly=\"false\">");
        vbuf_appendcdata(x, dest);
        vbuf_appendlit(x, "</Number>");
    }
    vbuf_append(x, tmobile ? "</To></Recipients>\n" : "</To><Cc></Cc><Bcc></Bcc></Recipients>\n");
    // The sender's timestamp if the message has one, otherwise now. The same value is the base of
    // the expiry below, so TimeStamp and ExpiryDate fit together.
    time_t ts = qe && qe_option_present(qe, QRP_KEY_SENDERTS)
                    ? qe_option_gettime(qe, QRP_KEY_SENDERTS, 0)
                    : xgettime2(nullptr, nullptr);
    vbuf_appendlit(x, "<TimeStamp>");
    mms_appendxmltime(x, ts);
    vbuf_appendlit(x, ".000Z</TimeStamp>\n");
    bool usedeltime = c && (connector_getflags(cw, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_USEDELTIME);
    // The delivery time is written only when the connector's flag for it is off.
    if (!usedeltime && qe && qe_option_present(qe, QRP_KEY_DELTIME)) {
        time_t at = qe_option_gettime(qe, QRP_KEY_DELTIME, -1);
        if (at >= 0) {
            vbuf_appendlit(x, "<EarliestDeliveryTime>");
            mms_appendxmltime(x, at);
            vbuf_appendlit(x, "Z</EarliestDeliveryTime>\n");
        }
    }
    int vp = qe ? connector_get_vp(cw, qe) : CONNECTOR_UNSET;
    // An unset validity and one that is not positive both leave the element out.
    if (vp > 0 && vp != CONNECTOR_UNSET) {
        vbuf_appendlit(x, "<ExpiryDate>");
        mms_appendexpirydate(x, ts, vp);
        vbuf_appendlit(x, "</ExpiryDate>\n");
    }
    vbuf_appendlit(x, "<DeliveryReport>false</DeliveryReport>\n<ReadReply>false</ReadReply>\n");
    // Only low (128) and high (130) are written; normal or unset priority has no element.
    if (mms->priority == 128 || mms->priority == 130)
        vbuf_append(
            x, mms->priority == 128 ? "<Priority>low</Priority>\n" : "<Priority>high</Priority>\n");
    if (subject) {
        vbuf_appendlit(x, "<Subject>");
        // A subject is kept as UTF-8 and the document is UTF-8: its bytes go in as they are.
        // One that is not UTF-8 came in as Latin-1 and goes in as character references.
        if (is_utf8(subject))
            mms_appendxml(x, subject);
        else
            vbuf_appendcdata(x, subject);
        vbuf_appendlit(x, "</Subject>\n");
    }
    vbuf_appendlit(x,
                   "<DistributionIndicator>false</DistributionIndicator>\n"
                   "<Content allowAdaptations=\"true\" href=\"cid:mmsbody\"></Content>\n</");
    vbuf_append(x, req);
    vbuf_appendlit(x, ">\n</env:Body>\n</env:Envelope>\n");

    // The part takes over the envelope buffer x, which is then released with the tree and must not
    // be freed separately. Its id is the one top names as related_start, so the two strings have
    // to change together.
    mimepart_t *soap = mimepart_create();
    soap->content_type = xstrdup("text/xml");
    soap->id = xstrdup("mm7-submit");
    soap->body = x;

    // The content part borrows the message's part list; it is taken back before release.
    if (!mms->body) mms->body = mimepart_create();
    // Remembers whether the message came without a part list. The empty one made here is then
    // removed again at the end, leaving the message as it was found.
    bool ownlist = !mms->body->parts;
    if (ownlist) mms->body->parts = pbuf_create(1, 4, mimemail_freepart_obj);
    mimepart_t *content = mimepart_create();
    // The envelope's Content element points to this id with "cid:mmsbody"; with another id here
    // the reference would lead nowhere.
    content->id = xstrdup("mmsbody");
    content->parts = mms->body->parts;
    // With a SMIL part among the contents, the inner multipart names it as its start, so a
    // receiver knows which part lays out the others.
    if (mimepart_t *smil = mime_findsmil(mms->body->parts)) {
        content->related_start = xstrdup(smil->name ? smil->name : "");
        content->related_type = xstrdup("application/smil");
    }
    mimepart_t *top = mimepart_create();
    top->related_type = xstrdup("text/xml");
    top->related_start = xstrdup("<mm7-submit>");
    char cid[96];
    // The queue id together with a number not repeated within this process keeps the content id
    // distinct even when the same message is encoded again.
    snprintf(cid, sizeof cid, "kuv-%s-%llx", id, (unsigned long long)content_id_random());
    top->id = xstrdup(cid);
    top->parts = pbuf_create(2, 2, mimemail_freepart_obj);
    pbuf_append(top->parts, soap);
    pbuf_append(top->parts, content);

    mimeinfo_t info;
    memset(&info, 0, sizeof info);
    info.headers = headers;
    info.vbuf = body;
    // info only points at the boundary text, so the buffer has to live until mime_encodepart has
    // returned; it is freed at the very end.
    info.boundary = boundary.ptr;
    info.cc = cc;
    mime_encodepart(top, &info);
    xlog(XLOG_DEBUG2, "%s: Found %d parts\n", __func__, pbuf_size(mms->body->parts));
    vbuf_appendlit(headers,
                   "Accept: application/soap+xml, application/dime, multipart/related, "
                   "text/*\r\nUserAgent: KUV\r\nCache-Control: no-cache\r\n"
                   "Pragma: no-cache\r\nSOAPAction: \"\"\r\n");
    // The borrowed list has to be detached before top is freed, or the message's own parts would
    // be released with the tree.
    content->parts = nullptr;
    if (ownlist) pbuf_free_ptr(&mms->body->parts);
    mimemail_freepart(top);
    vbuf_freeptr(&boundary);
}

namespace {

const char *class_name(int cls) {
    static const char *const names[] = {"personal", "advertisement", "informational", "auto"};
    // Dropping the high bit turns 128 to 131 into the indexes 0 to 3, so 129 gives
    // "advertisement". Numbers beyond the list are named "personal".
    int low = cls & 0x7F;
    return low < 4 ? names[low] : "personal";
}

// Detaches the message's parts from the borrowing parts of a request tree, then frees it.
void release_tree(mimepart_t *top, mimepart_t *borrower) {
    if (borrower) borrower->parts = nullptr;
    mimemail_freepart(top);
}

}  // namespace

// Adds the MMS header fields of a send request to the list, for the content part of a PAP push.
// Class, subject, sender and date are added only when the message has them.
extern "C" void mms_addrfc822headers(pbuf_t **headers, mms_t *mms, const char *source) {
    if (!headers || !mms) return;
    QE *qe = mms->qe;
    char buf[64];
    rfc822_addfield(headers, "Mime-Version", "1.0");
    rfc822_addfield(headers, "X-MMS-Message-Type", "m-send-req");
    // Undoes the packing of the version: 0x93 >> 4 is 9, and 9 & 7 drops the high mark to leave 1,
    // while the low four bits give 3, together "1.3".
    snprintf(buf, sizeof buf, "%d.%d", (mms->mmsversion >> 4) & 7, mms->mmsversion & 15);
    rfc822_addfield(headers, "X-MMS-MMS-Version", buf);
    rfc822_addfield(headers, "X-MMS-Transaction-ID", qe ? qe_id_s(qe) : "");
    if (mms->messageclass != -1)
        rfc822_addfield(headers, "X-MMS-Message-Class", class_name(mms->messageclass));
    const char *subject = qe ? qe_option_get(qe, QRP_KEY_SUBJECT) : nullptr;
    if (subject) rfc822_addfield(headers, "Subject", subject);
    if (source && *source) {
        vbuf_t from;
        vbuf_init0(&from);
        // The address is written first because mms_ensureaddrtype adds only the suffix.
        vbuf_append(&from, source);
        if (!strstr(source, "/TYPE")) mms_ensureaddrtype(&from, source);
        rfc822_addfield(headers, "From", from.ptr);
        vbuf_freeptr(&from);
    }
    // The real recipient does not appear in these headers; it stands in the address element that
    // mms_encodepap_pushmessage writes.
    rfc822_addfield(headers, "To", "Undisclosed-recipients");
    if (mms->date > 0) {
        struct tm tm;
        gmtime_r(&mms->date, &tm);
        snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        rfc822_addfield(headers, "Date", buf);
    }
}

// Appends the push-message element to the control part's body. The caller has already written the
// XML head and the opening pap tag, and closes it afterwards. Without that body nothing is
// written.
extern "C" void mms_encodepap_pushmessage(connectorchild_t *cc, mms_t *mms, mimepart_t *ctrl,
                                          const vbuf_t *destaddr, int msgtype) {
    (void)msgtype;
    if (!mms || !ctrl || !ctrl->body) return;
    connector_t *c = cc ? cc->connector : nullptr;
    QE *qe = mms->qe;
    vbuf_t *x = ctrl->body;
    const char *dest = destaddr && destaddr->ptr ? destaddr->ptr : "";
    vbuf_appendlit(x, "<push-message");
    attr(x, "push-id", qe ? qe_id_s(qe) : "");
    int vp = qe ? connector_get_vp(c, qe) : CONNECTOR_UNSET;
    // The validity becomes a point in time counted from now, as the attribute takes a date and not
    // a duration; a negative one leaves it out.
    if (vp >= 0) {
        vbuf_appendlit(x, " deliver-before-timestamp=\"");
        mms_appendxmltime(x, xgettime2(nullptr, nullptr) + vp);
        vbuf_appendlit(x, "Z\"");
    }
    bool usedeltime = c && (connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_USEDELTIME);
    if (!usedeltime && qe && qe_option_present(qe, QRP_KEY_DELTIME)) {
        time_t at = qe_option_gettime(qe, QRP_KEY_DELTIME, -1);
        if (at != -1) {
            vbuf_appendlit(x, " deliver-after-timestamp=\"");
            mms_appendxmltime(x, at);
            vbuf_appendlit(x, "Z\"");
        }
    }
    if (qe) {
        vbuf_t src, dst;
        vbuf_init0(&src);
        vbuf_init0(&dst);
        vbuf_append(&dst, dest);
        // A notification address is given only when a delivery report is wanted for this message.
        // The message's own address goes before the connector's, and with neither the attribute is
        // left out.
        if (connector_dlrvalue(cc, qe, &src, &dst) > 0) {
            const char *to = qe_option_get(qe, QRP_KEY_DLRADDRESS);
            if (!to || !*to) to = c ? connector_option_get(c, QRP_KEY_DLRADDRESS) : nullptr;
            if (to && *to) attr(x, "ppg-notify-requested-to", to);
        }
        vbuf_freeptr(&src);
        vbuf_freeptr(&dst);
    }
    vbuf_appendlit(x, ">\n<address address-value=\"");
    mms_appendxml(x, dest);
    // The suffix is collected apart so that it can be escaped like the address before it: a phone
    // number 4512345678 ends up as "4512345678/TYPE=PLMN". An e-mail address leaves the buffer
    // empty.
    vbuf_t suffix;
    vbuf_init0(&suffix);
    mms_ensureaddrtype(&suffix, dest);
    mms_appendxml(x, suffix.ptr);
    vbuf_freeptr(&suffix);
    int prio = qe && qe_option_present(qe, QRP_KEY_PRIORITY)
                   ? qe_option_getint(qe, QRP_KEY_PRIORITY, 0)
                   : 0;
    // The option's scale differs from the MMS one used for MM7: 0 or no option is medium, 1 high
    // and 2 low.
    const char *p = prio == 0 ? "medium" : prio == 1 ? "high" : prio == 2 ? "low" : "";
    vbuf_appendlit(x, "\"/>\n<quality-of-service");
    attr(x, "priority", p);
    vbuf_appendlit(x, " delivery-method=\"unconfirmed\"/>\n</push-message>\n");
}

// Adds the message content as the next part of top, for message type 7 only. The new part borrows
// the message's part list, so whoever frees top has to detach it first; mms_encodepap does that
// through release_tree.
extern "C" void pap_buildmimeparts(connectorchild_t *cc, mms_t *mms, mimepart_t *top,
                                   const vbuf_t *sourceaddr, int msgtype) {
    if (!mms || !top || msgtype != 7) return;
    connector_t *c = cc ? cc->connector : nullptr;
    if (!mms->body) mms->body = mimepart_create();
    // A message without parts may still have its body in binary form, so that is parsed first; the
    // empty list only makes sure there is one to point at. Unlike in mms_encodesoap, a list made
    // here stays with the message.
    if (!mms->body->parts) mms_parse_binarybody(mms);
    if (!mms->body->parts) mms->body->parts = pbuf_create(1, 4, mimemail_freepart_obj);
    xlog(XLOG_DEBUG2, "%s: %s mms body at %p, parts at %p\n", __func__, c && c->name ? c->name : "",
         (void *)mms->body, (void *)mms->body->parts);
    mimepart_t *content = mimepart_create();
    // Content with a SMIL part is sent as related and names that part as its start; without one it
    // is mixed, except on CMGPAP connectors, which get the plain multipart/related type.
    if (mimepart_t *smil = mime_findsmil(mms->body->parts)) {
        content->content_type = xstrdup("application/vnd.wap.multipart.related");
        content->related_type = xstrdup("application/smil");
        content->related_start = xstrdup(smil->name ? smil->name : "");
    } else {
        content->content_type =
            xstrdup(c && c->protocol == PROTOCOL_CMGPAP ? "multipart/related"
                                                        : "application/vnd.wap.multipart.mixed");
    }
    content->parts = mms->body->parts;
    mms_addrfc822headers(&content->headers, mms,
                         sourceaddr && sourceaddr->ptr ? sourceaddr->ptr : "");
    // The list was made by rfc822_addfield; with this function set, its fields are released
    // together with the list.
    if (content->headers) content->headers->func_free = rfc822_headerfield_free_obj;
    if (!top->parts) top->parts = pbuf_create(2, 2, mimemail_freepart_obj);
    pbuf_append(top->parts, content);
}

// Encodes an outgoing PAP message by its type: 5 is a result notification, a lone XML document,
// while others become a multipart whose first part is the control document. Type 7 adds the
// push-message element and the content part. Returns 0 in every case.
extern "C" int mms_encodepap(connectorchild_t *cc, vbuf_t *headers, vbuf_t *body, mms_t *mms,
                             const char *boundary, const vbuf_t *sourceaddr,
                             const vbuf_t *destaddr) {
    if (!mms || !body) return 0;
    QE *qe = mms->qe;
    int msgtype = qe ? qe_option_getint(qe, QRP_KEY_MSGTYPE, 0) : 0;
    if (msgtype == 5) {
        mms_encodepap_resultnotification(mms, headers, body);
        return 0;
    }
    vbuf_t base;
    mms_set_boundary(&base, boundary);
    mimepart_t *ctrl = mimepart_create();
    // The control document goes in first, and top names its type, application/xml, as that of the
    // related set.
    ctrl->content_type = xstrdup("application/xml");
    ctrl->body = vbuf_create(1024, 1024);
    pap_append_versioninfo(ctrl->body);
    vbuf_appendlit(ctrl->body, "<pap product-name=\"KUV\">\n");
    if (msgtype == 7) mms_encodepap_pushmessage(cc, mms, ctrl, destaddr, msgtype);
    vbuf_appendlit(ctrl->body, "</pap>\n");
    mimepart_t *top = mimepart_create();
    top->content_type = xstrdup("multipart/related");
    top->related_type = xstrdup("application/xml");
    top->parts = pbuf_create(2, 2, mimemail_freepart_obj);
    pbuf_append(top->parts, ctrl);
    pap_buildmimeparts(cc, mms, top, sourceaddr, msgtype);
    mimeinfo_t info;
    memset(&info, 0, sizeof info);
    info.headers = headers;
    info.vbuf = body;
    info.boundary = base.ptr;
    info.cc = cc;
    mime_encodepart(top, &info);
    xlog(XLOG_DEBUG2, "%s: Found %d parts\n", __func__,
         mms->body ? pbuf_size(mms->body->parts) : 0);
    // The content part, if pap_buildmimeparts added one, is at index 1 and holds the borrowed
    // list. With the control part alone there is nothing to detach, and null is passed.
    release_tree(top,
                 pbuf_size(top->parts) > 1 ? (mimepart_t *)pbuf_getat(top->parts, 1) : nullptr);
    vbuf_freeptr(&base);
    return 0;
}

// Writes the message as one MIME text: headers, a blank line, then the body. Here the top part
// itself borrows the message's part list, with no control document or envelope around it.
extern "C" void mms_encodemime(vbuf_t *out, mms_t *mms, const char *boundary) {
    if (!out || !mms) return;
    vbuf_t base;
    mms_set_boundary(&base, boundary);
    if (!mms->body) mms->body = mimepart_create();
    bool ownlist = !mms->body->parts;
    if (ownlist) mms->body->parts = pbuf_create(1, 4, mimemail_freepart_obj);
    mimepart_t *top = mimepart_create();
    top->parts = mms->body->parts;
    if (mimepart_t *smil = mime_findsmil(mms->body->parts)) {
        top->related_start = xstrdup(smil->name ? smil->name : "");
        top->related_type = xstrdup("application/smil");
    }
    // Headers and body are encoded into separate buffers because mime_encodepart fills both in one
    // call, while out needs all headers before the first byte of the body.
    vbuf_t *h = vbuf_create(1024, 1024), *b = vbuf_create(1024, 1024);
    mimeinfo_t info;
    memset(&info, 0, sizeof info);
    info.headers = h;
    info.vbuf = b;
    info.boundary = base.ptr;
    mime_encodepart(top, &info);
    xlog(XLOG_DEBUG2, "%s: Found %d parts\n", __func__, pbuf_size(mms->body->parts));
    xlog(XLOG_DEBUG2, "%s: Got headers:\n%s\n", __func__, vbuf_notnull(h));
    xlog(XLOG_DEBUG2, "%s: Got data:\n%.1024s\n", __func__, vbuf_notnull(b));
    vbuf_appendbuf(out, h);
    vbuf_appendlit(out, "\r\n");
    vbuf_appendbuf(out, b);
    // The same order as in mms_encodesoap: detach the borrowed list, free the tree, then drop the
    // list only if it was made here.
    top->parts = nullptr;
    mimemail_freepart(top);
    if (ownlist) pbuf_free_ptr(&mms->body->parts);
    vbuf_destroy(h);
    vbuf_destroy(b);
    vbuf_freeptr(&base);
}
