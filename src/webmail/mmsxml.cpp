// Reading MM7, PAP, SI and SL documents into a parse record.
#include "webmail/mmsxml.h"

#include <ctype.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/util.h"
#include "foundation/xmldate.h"
#include "messages/keyword.h"
#include "webmail/mm7docs.h"

namespace {

// Reads an XML document with libxml2 and walks its tree by element name, collecting what it finds
// in one parse record. mms_parse_xml picks the reader by root element: Envelope for MM7, pap, si
// or sl. Each reader handles the children of one element and passes known ones down. Content meant
// for the queue goes straight into the record's entry and its MMS object, while ids, texts and
// status codes stay in the record. A reader returning -1 stops the walk, and the reason is usually
// left in mm7status or papstatus for the protocol's reply.
bool named(const xmlNode *n, const char *name) {
    // libxml2 keeps a declared namespace prefix apart from the name, so env:Body and soap:Body
    // both match "Body".
    return n->type == XML_ELEMENT_NODE && n->name && strcmp((const char *)n->name, name) == 0;
}

// The text directly inside an element (text, CDATA and entity references, whose content is
// never substituted), or false when there is none.
bool text_of(const xmlNode *n, std::string *out) {
    // Cleared first, so that a false result leaves an empty string and not the text of the element
    // before. Blanks between child elements are text too and give true; callers that care trim the
    // result.
    out->clear();
    bool any = false;
    for (const xmlNode *c = n->children; c; c = c->next) {
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
            if (c->content) out->append((const char *)c->content);
            any = true;
        } else if (c->type == XML_ENTITY_REF_NODE) {
            // A reference to a declared entity x is kept as the literal "&x;", so its definition
            // cannot swell the text.
            out->append("&").append(c->name ? (const char *)c->name : "").append(";");
            any = true;
        }
    }
    return any && !out->empty();
}

// The casts matter: isspace is undefined for negative values, which bytes above 127 would be where
// char is signed.
std::string trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && isspace((unsigned char)s[b])) b++;
    while (e > b && isspace((unsigned char)s[e - 1])) e--;
    return s.substr(b, e - b);
}

// Frees the old value, so an element that occurs twice leaks nothing and the last one counts.
void set(char **field, const std::string &v) {
    zot_free(*field);
    *field = xstrdup(v.c_str());
}

// An attribute that is present but empty gives true and an empty string. On false *out keeps its
// earlier value, so callers that reuse one string may look at it only after true. xmlGetProp
// returns a copy, which has to go back through xmlFree.
bool prop(const xmlNode *n, const char *name, std::string *out) {
    xmlChar *v = xmlGetProp(n, (const xmlChar *)name);
    if (!v) return false;
    out->assign((const char *)v);
    xmlFree(v);
    return true;
}

void logchild(const char *fn, const xmlNode *c) {
    if (c->type == XML_ELEMENT_NODE)
        xlog(XLOG_DEBUG2, "%s: Got child `%s'\n", fn, (const char *)c->name);
}

// Replaces a message left by an earlier element of the same document; options already written to
// the entry remain. The record owns the message, and the message merely points at the entry.
// pi->recipients leads into the old message after this and must be set again before use.
mms_t *new_mms(parseinfo_t *pi, int msgtype) {
    if (pi->mms) mms_destroy(pi->mms);
    pi->mms = mms_create();
    pi->mms->qe = pi->qe;
    qe_option_replaceint(pi->qe, QRP_KEY_MSGTYPE, msgtype);
    return pi->mms;
}

}  // namespace

// Frees what the record owns and makes it ready for another parse, keeping qe, which belongs to
// the caller. The statuses are wiped as well, so read them first. To keep a string or the message,
// take the pointer and set the field to null beforehand.
extern "C" void parseinfo_clear(parseinfo_t *pi) {
    if (!pi) return;
    if (pi->mms) mms_destroy(pi->mms);
    zot_free(pi->dlrurl);
    zot_free(pi->href);
    zot_free(pi->transactionid);
    zot_free(pi->messageid);
    zot_free(pi->contentid);
    zot_free(pi->contentname);
    zot_free(pi->statustext);
    zot_free(pi->pushid);
    zot_free(pi->mm7version);
    QE *qe = pi->qe;
    memset(pi, 0, sizeof *pi);
    pi->qe = qe;
}

// The id waits in the record because the message does not exist until the Body is read;
// mms_parse_submit_and_deliver_req then moves it over. An empty TransactionID ends the parse with
// 2007.
extern "C" int mms_parse_header(xmlDoc *, xmlNode *node, parseinfo_t *pi) {
    std::string t;
    for (xmlNode *c = node->children; c; c = c->next) {
        logchild(__func__, c);
        if (!named(c, "TransactionID")) continue;
        if (!text_of(c, &t)) {
            pi->mm7status = 2007;
            return -1;
        }
        set(&pi->transactionid, trim(t));
        xlog(XLOG_DEBUG2, "%s: TransactionID %s\n", __func__, pi->transactionid);
    }
    return 0;
}

// Children are handled in document order, so a Header that precedes the Body has its TransactionID
// ready when the message is created.
extern "C" int mms_parse_envelope(xmlDoc *doc, xmlNode *node, parseinfo_t *pi) {
    for (xmlNode *c = node->children; c; c = c->next) {
        logchild(__func__, c);
        int r = 0;
        if (named(c, "Header"))
            r = mms_parse_header(doc, c, pi);
        else if (named(c, "Body"))
            r = mms_parse_body(doc, c, pi);
        if (r < 0) return -1;
    }
    return 0;
}

extern "C" int mms_parse_body(xmlDoc *doc, xmlNode *node, parseinfo_t *pi) {
    // Stays -1 unless a known request or response turns up.
    pi->messagetype = -1;
    bool known = false;
    for (xmlNode *c = node->children; c; c = c->next) {
        logchild(__func__, c);
        int r = 0;
        if (named(c, "SubmitReq") || named(c, "DeliverReq")) {
            // Set before the call, because the reader copies it into the message and into
            // MSGSUBTYPE.
            pi->messagetype = named(c, "SubmitReq") ? 128 : MMS_MM7_DELIVERREQ;
            r = mms_parse_submit_and_deliver_req(doc, c, pi);
        } else if (named(c, "SubmitRsp")) {
            r = mms_parse_submitrsp(doc, c, pi);
            pi->messagetype = 129;
        } else if (named(c, "Fault")) {
            r = mms_parse_fault(doc, c, pi);
            pi->messagetype = 129;
        } else {
            continue;
        }
        known = true;
        if (r < 0) return -1;
    }
    // An unknown operation still returns 0; the caller learns of it from 4003 and the type -1.
    if (!known) pi->mm7status = 4003;
    return 0;
}

extern "C" int mms_parse_status(xmlDoc *, xmlNode *node, parseinfo_t *pi) {
    std::string t;
    for (xmlNode *c = node->children; c; c = c->next) {
        logchild(__func__, c);
        if (named(c, "StatusCode")) {
            if (!text_of(c, &t)) {
                pi->mm7status = 2007;
                return -1;
            }
            // Text without leading digits gives 0, which does not count as success.
            pi->mm7status = (int)strtol(t.c_str(), nullptr, 10);
            xlog(XLOG_DEBUG2, "%s: StatusCode %d\n", __func__, pi->mm7status);
        } else if (named(c, "StatusText") && text_of(c, &t)) {
            set(&pi->statustext, t);
            xlog(XLOG_DEBUG2, "%s: StatusText %s\n", __func__, pi->statustext);
        }
    }
    return 0;
}

// Status and MessageID may come in either order. An empty MessageID overwrites a code already
// read: 1000 followed by an empty id ends as 2007, and the send counts as failed.
extern "C" int mms_parse_submitrsp(xmlDoc *doc, xmlNode *node, parseinfo_t *pi) {
    std::string t;
    for (xmlNode *c = node->children; c; c = c->next) {
        logchild(__func__, c);
        if (named(c, "Status")) {
            if (mms_parse_status(doc, c, pi) < 0) return -1;
        } else if (named(c, "MessageID")) {
            if (!text_of(c, &t)) {
                pi->mm7status = 2007;
                return -1;
            }
            set(&pi->messageid, t);
            xlog(XLOG_DEBUG2, "%s: MessageID %s\n", __func__, pi->messageid);
        }
    }
    return 0;
}

// Two sources feed the code, and the later one wins. A client faultcode sets 2000; a faultstring
// that begins with a digit then replaces it, so "4004 Service error" gives 4004. A string without
// a leading digit leaves the code alone.
extern "C" int mms_parse_fault(xmlDoc *, xmlNode *node, parseinfo_t *pi) {
    std::string t;
    for (xmlNode *c = node->children; c; c = c->next) {
        logchild(__func__, c);
        if (named(c, "faultcode") && text_of(c, &t)) {
            xlog(XLOG_DEBUG2, "%s: faultcode %s\n", __func__, t.c_str());
            if (t == "env:Client" || t == "SOAP-ENV:Client") pi->mm7status = 2000;
        } else if (named(c, "faultstring") && text_of(c, &t)) {
            xlog(XLOG_DEBUG2, "%s: faultstring %s\n", __func__, t.c_str());
            if (isdigit((unsigned char)t[0])) pi->mm7status = (int)strtol(t.c_str(), nullptr, 0);
        }
    }
    return 0;
}

// Serves both the MM7 Priority element and the PAP quality-of-service attribute, which is why
// "normal" and "medium" both map to 129. An unknown word is logged and ignored, leaving the
// priority unset. pi->mms must exist, which the callers see to by creating the message first.
extern "C" void mms_parse_priovalue(parseinfo_t *pi, const char *text) {
    if (!pi || !text) return;
    int p = 0;
    if (strcasecmp(text, "high") == 0)
        p = 130;
    else if (strcasecmp(text, "medium") == 0 || strcasecmp(text, "normal") == 0)
        p = 129;
    else if (strcasecmp(text, "low") == 0)
        p = 128;
    if (!p) {
        xlog(XLOG_DEBUG, "%s: Ignoring unrecognized priority %s\n", __func__, text);
        return;
    }
    mms_setpriority(pi->mms, p);
}

// Adds to the list that mms_parse_recipients chose beforehand. A number is marked as a phone
// address, "12345" becoming "12345/TYPE=PLMN", while a mail address is taken as it stands. One
// empty address fails the whole request with 2002.
extern "C" int mms_parse_to(xmlDoc *, xmlNode *node, parseinfo_t *pi) {
    std::string t;
    for (xmlNode *c = node->children; c; c = c->next) {
        logchild(__func__, c);
        bool number = named(c, "Number"), shortcode = named(c, "ShortCode");
        if (!number && !shortcode && !named(c, "RFC2822Address")) continue;
        if (!text_of(c, &t)) {
            pi->mm7status = 2002;
            return -1;
        }
        if (number || shortcode) t += "/TYPE=PLMN";
        if (shortcode) qe_option_replaceint(pi->qe, QRP_KEY_DESTADDRTON, 6);
        mms_add_name(pi->recipients, t.data(), (int)t.size());
        xlog(XLOG_DEBUG2, "%s: Address %s\n", __func__, t.c_str());
    }
    return 0;
}

// Points pi->recipients at a list inside pi->mms, so the message must have been created. Elements
// other than To, Cc and Bcc are skipped.
extern "C" int mms_parse_recipients(xmlDoc *doc, xmlNode *node, parseinfo_t *pi) {
    for (xmlNode *c = node->children; c; c = c->next) {
        logchild(__func__, c);
        if (named(c, "To"))
            pi->recipients = pi->mms->to;
        else if (named(c, "Cc"))
            pi->recipients = pi->mms->cc;
        else if (named(c, "Bcc"))
            pi->recipients = pi->mms->bcc;
        else
            continue;
        if (mms_parse_to(doc, c, pi) < 0) return -1;
    }
    return 0;
}

// A sender is optional: empty elements are passed over and the result is always 0. If several
// addresses are given, the last one with text becomes the sender. The entry's number type follows
// the element, 6 for a short code and 5 for a mail address.
extern "C" int mms_parse_senderaddress(xmlDoc *, xmlNode *node, parseinfo_t *pi) {
    std::string t;
    for (xmlNode *c = node->children; c; c = c->next) {
        logchild(__func__, c);
        bool number = named(c, "Number"), shortcode = named(c, "ShortCode"),
             mail = named(c, "RFC2822Address");
        if (!number && !shortcode && !mail) continue;
        text_of(c, &t);
        t = trim(t);
        if (t.empty()) continue;
        set(&pi->mms->from, t);
        if (shortcode) qe_option_replaceint(pi->qe, QRP_KEY_SOURCEADDRTON, 6);
        if (mail) {
            qe_option_replaceint(pi->qe, QRP_KEY_SOURCEADDRTON, 5);
            qe_option_replaceint(pi->qe, QRP_KEY_SOURCEADDRTYPE, 4);
        }
    }
    return 0;
}

extern "C" int mms_parse_senderidentification(xmlDoc *doc, xmlNode *node, parseinfo_t *pi) {
    std::string t;
    for (xmlNode *c = node->children; c; c = c->next) {
        logchild(__func__, c);
        // SenderAddress comes in two forms, with the address as its text or in child elements. In
        // an indented document the second form still has text, namely the blanks around the
        // children, so the trimmed text decides below which form it is.
        if (!named(c, "SenderAddress") || !text_of(c, &t)) {
            if (named(c, "SenderAddress")) mms_parse_senderaddress(doc, c, pi);
            continue;
        }
        t = trim(t);
        if (!t.empty()) {
            set(&pi->mms->from, t);
            xlog(XLOG_DEBUG2, "%s: SenderAddress %s\n", __func__, t.c_str());
        } else {
            mms_parse_senderaddress(doc, c, pi);
        }
    }
    return 0;
}

// The href says where the content is: "cid:abc" is stored as content id "abc", anything else whole
// as the content name. Without an href the request fails with 2007.
extern "C" int mms_parse_content(xmlDoc *, xmlNode *node, parseinfo_t *pi) {
    std::string href;
    if (!prop(node, "href", &href)) {
        pi->mm7status = 2007;
        xlog(XLOG_DEBUG2, "%s: Missing contents!\n", __func__);
        return -1;
    }
    if (href.compare(0, 4, "cid:") == 0)
        set(&pi->contentid, href.substr(4));
    else
        set(&pi->contentname, href);
    xlog(XLOG_DEBUG2, "%s: Content %s\n", __func__, href.c_str());
    return 0;
}

// Creates the message first, since the readers called below write into it. Elements may come in
// any order; the expiry is worked out after the loop, because it may depend on a TimeStamp that
// follows it.
extern "C" int mms_parse_submit_and_deliver_req(xmlDoc *doc, xmlNode *node, parseinfo_t *pi) {
    mms_t *mms = new_mms(pi, 7);
    mms->messagetype = pi->messagetype;
    qe_option_replaceint(pi->qe, QRP_KEY_MSGSUBTYPE, pi->messagetype);
    xlog(XLOG_DEBUG, "X-MMS-Message-Type: %x\n", pi->messagetype);
    zot_free(mms->transactionid);
    // Ownership moves to the message; clearing the record's pointer prevents a second free in
    // parseinfo_clear.
    mms->transactionid = pi->transactionid;
    pi->transactionid = nullptr;

    bool have_ts = false, have_exp = false;
    int relative = 0;
    struct tm tsbase, exp;
    memset(&tsbase, 0, sizeof tsbase);
    memset(&exp, 0, sizeof exp);
    std::string t;
    for (xmlNode *c = node->children; c; c = c->next) {
        logchild(__func__, c);
        if (c->type != XML_ELEMENT_NODE) continue;
        const char *name = (const char *)c->name;
        bool has = text_of(c, &t);
        // For elements that may be left out but not left empty: an empty one sets 2007 and the
        // caller returns -1. Those tested with has alone are ignored when empty.
        auto need = [&]() {
            if (!has) pi->mm7status = 2007;
            return has;
        };
        if (has) xlog(XLOG_DEBUG2, "%s: %s %s\n", __func__, name, t.c_str());
        if (named(c, "MM7Version")) {
            if (has) set(&pi->mm7version, t);
        } else if (named(c, "MMSRelayServerID")) {
            if (has) qe_option_add(pi->qe, QRP_KEY_MMS_RELAY_SERVER_ID, t.c_str());
        } else if (named(c, "MessageClass")) {
            if (!need()) return -1;
            mms_setmessageclass_value(mms, t.c_str());
        } else if (named(c, "TimeStamp")) {
            if (!need()) return -1;
            struct tm tm;
            time_t ts = xml_parse_time2(t.c_str(), &tm);
            // A TimeStamp that cannot be read is not an error; a relative expiry then counts from
            // the current time.
            if (ts > 0) {
                qe_option_replacetime(pi->qe, QRP_KEY_SENDERTS, ts);
                tsbase = tm;
                have_ts = true;
            }
        } else if (named(c, "EarliestDeliveryTime")) {
            if (!need()) return -1;
            time_t at = xml_parse_time(t.c_str());
            if (at < 1) {
                pi->mm7status = 2007;
                return -1;
            }
            qe_option_replacetime(pi->qe, QRP_KEY_DELTIME, at);
            xlog(XLOG_DEBUG, "%s: Deliver after %s", __func__, t.c_str());
        } else if (named(c, "ExpiryDate")) {
            if (!need()) return -1;
            if (xml_parse_date(t.c_str(), &exp, &relative, nullptr) < 0) return -1;
            set(&mms->expirydate, t);
            have_exp = true;
        } else if (named(c, "DeliveryReport")) {
            if (!need()) return -1;
            if (strcasecmp(t.c_str(), "true") == 0) qe_option_replaceint(pi->qe, QRP_KEY_DLR, 1);
        } else if (named(c, "Priority")) {
            if (!need()) return -1;
            mms_parse_priovalue(pi, t.c_str());
        } else if (named(c, "Recipients")) {
            if (mms_parse_recipients(doc, c, pi) < 0) return -1;
        } else if (named(c, "Subject")) {
            if (has) qe_option_add(pi->qe, QRP_KEY_SUBJECT, t.c_str());
        } else if (named(c, "SenderAddress")) {
            if (has) set(&mms->from, t);
        } else if (named(c, "Content")) {
            if (mms_parse_content(doc, c, pi) < 0) return -1;
        } else if (named(c, "SenderIdentification")) {
            if (mms_parse_senderidentification(doc, c, pi) < 0) return -1;
        } else if (named(c, "Sender")) {
            if (mms_parse_senderaddress(doc, c, pi) < 0) return -1;
        }
    }
    if (!have_exp) return 0;
    // Every broken-down time here is UTC (the reader applies the zone), so the sums are
    // taken back to seconds in UTC whatever the host's zone is.
    struct tm base;
    if (have_ts)
        base = tsbase;
    else
        gmtime_r(&pi->now, &base);
    // A relative expiry is a period added to the base, an absolute one is used as it is. If the
    // sum fails, the message is kept without a validity period.
    struct tm result = exp;
    if (relative && xml_dateadd(&base, &exp, &result) < 0) return 0;
    result.tm_isdst = 0;
    time_t at = timegm(&result);
    if (at < 0) return 0;
    // VP is the number of seconds from now, not from the TimeStamp. With a TimeStamp of 10:00, a
    // period of one hour and the clock at 10:15, the end is 11:00 and VP is 2700. An end already
    // past gives 0, not a negative value.
    qe_option_replaceint(pi->qe, QRP_KEY_VP, at > pi->now ? (int32_t)(at - pi->now) : 0);
    return 0;
}

// Used for push messages and result notifications alike, both of which create the message first. A
// bare "12345" gets "/TYPE=PLMN"; a value with an "@" or its own "/TYPE=" is left as it is. A
// missing attribute ends the parse with 2000.
extern "C" int mms_parse_address(xmlDoc *, xmlNode *node, parseinfo_t *pi) {
    std::string v;
    if (!prop(node, "address-value", &v)) {
        xlog(XLOG_DEBUG2, "%s: Missing contents!\n", __func__);
        pi->papstatus = 2000;
        return -1;
    }
    xlog(XLOG_DEBUG2, "%s: address-value %s\n", __func__, v.c_str());
    if (v.find('@') == std::string::npos && v.find("/TYPE=") == std::string::npos)
        v += "/TYPE=PLMN";
    if (pi->mms) mms_add_name(pi->mms->to, v.data(), (int)v.size());
    xlog(XLOG_DEBUG2, "%s: Address %s\n", __func__, v.c_str());
    return 0;
}

extern "C" int mms_parse_qos(xmlDoc *, xmlNode *node, parseinfo_t *pi) {
    std::string v;
    if (prop(node, "priority", &v)) mms_parse_priovalue(pi, v.c_str());
    return 0;
}

// The requests that cannot be met, replacing an earlier push and progress notes, are refused with
// 3011 and 3001 before new_mms touches the entry. Later errors in a timestamp or an address return
// 2000 with the entry partly filled.
extern "C" int mms_parse_pushmessage(xmlDoc *doc, xmlNode *node, parseinfo_t *pi) {
    std::string v;
    if (prop(node, "replace-push-id", &v)) {
        pi->papstatus = 3011;
        return -1;
    }
    if (prop(node, "ppg-notify-requested-to", &v)) {
        set(&pi->dlrurl, v);
        xlog(XLOG_DEBUG, "%s: Got unsupported flag ppg-notify-requested-to\n", __func__);
    }
    if (prop(node, "progress-notes-requested", &v)) {
        xlog(XLOG_DEBUG, "%s: Got unsupported flag progress-notes-requested\n", __func__);
        if (strcasecmp(v.c_str(), "true") == 0) {
            pi->papstatus = 3001;
            return -1;
        }
    }
    mms_t *mms = new_mms(pi, 7);
    pi->messagetype = MMS_PAP_PUSH_MESSAGE;
    mms->messagetype = MMS_PAP_PUSH_MESSAGE;
    xlog(XLOG_DEBUG, "X-MMS-Message-Type: %x\n", MMS_PAP_PUSH_MESSAGE);
    qe_option_replaceint(pi->qe, QRP_KEY_MSGSUBTYPE, 128);
    if (prop(node, "push-id", &v)) set(&mms->pushid, v);
    if (prop(node, "deliver-before-timestamp", &v)) {
        time_t t = xml_parse_time(v.c_str());
        if (t < 1) {
            pi->papstatus = 2000;
            return -1;
        }
        // The absolute deadline becomes seconds from now: 90 seconds ahead gives 90, and one
        // already past gives 0. The deliver-after time below is stored as an absolute time
        // instead.
        qe_option_replaceint(pi->qe, QRP_KEY_VP, t > pi->now ? (int32_t)(t - pi->now) : 0);
    }
    if (prop(node, "deliver-after-timestamp", &v)) {
        time_t t = xml_parse_time(v.c_str());
        if (t < 1) {
            pi->papstatus = 2000;
            return -1;
        }
        qe_option_replacetime(pi->qe, QRP_KEY_DELTIME, t);
        xlog(XLOG_DEBUG, "%s: Deliver after %s", __func__, v.c_str());
    }
    for (xmlNode *c = node->children; c; c = c->next) {
        logchild(__func__, c);
        if (named(c, "address")) {
            if (mms_parse_address(doc, c, pi) < 0) return -1;
        } else if (named(c, "quality-of-service")) {
            mms_parse_qos(doc, c, pi);
        }
    }
    return 0;
}

// Shared by the elements that carry a code and a description as attributes. Without a code
// papstatus keeps its value, which is 0 in a fresh record and so no success.
extern "C" int mms_parse_result(xmlDoc *, xmlNode *node, parseinfo_t *pi) {
    std::string v;
    if (prop(node, "code", &v)) pi->papstatus = (int)strtol(v.c_str(), nullptr, 10);
    if (prop(node, "desc", &v)) set(&pi->statustext, v);
    if (prop(node, "message-id", &v)) set(&pi->messageid, v);
    return 0;
}

// The push id sits on the element itself, the code on its response-result child. A push-id of "a1"
// with code 1001 makes mms_decodepapreply return 1001 and "a1".
extern "C" int mms_parse_pushresponse(xmlDoc *doc, xmlNode *node, parseinfo_t *pi) {
    std::string v;
    if (prop(node, "push-id", &v)) set(&pi->pushid, v);
    for (xmlNode *c = node->children; c; c = c->next) {
        logchild(__func__, c);
        if (named(c, "response-result")) mms_parse_result(doc, c, pi);
    }
    return 0;
}

// Fills a message of type 5, a report, rather than one to deliver: the addresses go into its To
// list, and the push id names the message reported on. The code and description stay in the
// record, the delivery state goes into mms->status.
extern "C" int mms_parse_resultnotification(xmlDoc *doc, xmlNode *node, parseinfo_t *pi) {
    mms_t *mms = new_mms(pi, 5);
    pi->messagetype = MMS_PAP_RESULTNOTIFICATION_MESSAGE;
    std::string v;
    if (prop(node, "code", &v)) pi->papstatus = (int)strtol(v.c_str(), nullptr, 10);
    if (prop(node, "desc", &v)) set(&pi->statustext, v);
    if (prop(node, "message-id", &v)) set(&pi->messageid, v);
    if (prop(node, "push-id", &v)) set(&mms->pushid, v);
    if (prop(node, "sender-address", &v)) set(&mms->from, v);
    if (prop(node, "message-state", &v)) {
        static const struct {
            const char *name;
            int status;
        } states[] = {{"delivered", 1}, {"rejected", 6}, {"pending", 8}, {"undeliverable", 9},
                      {"expired", 5},   {"timeout", 5},  {"aborted", 7}, {"cancelled", 7}};
        // Holds for a state the table does not know. Names are matched in any case, and several
        // share a number: expired and timeout both give 5.
        mms->status = 11;
        for (const auto &s : states)
            if (strcasecmp(v.c_str(), s.name) == 0) mms->status = s.status;
    }
    for (xmlNode *c = node->children; c; c = c->next) {
        logchild(__func__, c);
        if (named(c, "address") && mms_parse_address(doc, c, pi) < 0) return -1;
    }
    return 0;
}

// The type is set even when the reader of an element fails, so the caller can still tell which
// kind of document it was. Cancel, status query and capability query elements are only recognised
// by type; their content is not read.
extern "C" int mms_parse_pap(xmlDoc *doc, xmlNode *node, parseinfo_t *pi) {
    std::string v;
    if (prop(node, "product-name", &v))
        xlog(XLOG_DEBUG, "%s: Got pap.productname='%s'\n", __func__, v.c_str());
    pi->messagetype = -1;
    bool known = false;
    for (xmlNode *c = node->children; c; c = c->next) {
        logchild(__func__, c);
        int r = 0;
        if (named(c, "push-message")) {
            r = mms_parse_pushmessage(doc, c, pi);
            pi->messagetype = MMS_PAP_PUSH_MESSAGE;
        } else if (named(c, "push-response")) {
            r = mms_parse_pushresponse(doc, c, pi);
            pi->messagetype = MMS_PAP_PUSH_RESPONSE;
        } else if (named(c, "badmessage-response")) {
            r = mms_parse_result(doc, c, pi);
            pi->messagetype = MMS_PAP_BADMESSAGE_RESPONSE;
        } else if (named(c, "cancel-message")) {
            pi->messagetype = MMS_PAP_CANCEL_MESSAGE;
        } else if (named(c, "resultnotification-message")) {
            r = mms_parse_resultnotification(doc, c, pi);
        } else if (named(c, "resultnotification-response")) {
            r = mms_parse_result(doc, c, pi);
            pi->messagetype = MMS_PAP_RESULTNOTIFICATION_RESPONSE;
        } else if (named(c, "statusquery-message")) {
            pi->messagetype = MMS_PAP_STATUSQUERY_MESSAGE;
        } else if (named(c, "ccq-message")) {
            pi->messagetype = MMS_PAP_CCQ_MESSAGE;
        } else {
            continue;
        }
        known = true;
        if (r < 0) return -1;
    }
    // Unlike an unknown MM7 body, this also returns -1.
    if (!known) {
        pi->papstatus = 2000;
        return -1;
    }
    return 0;
}

// The link goes into href and the text shown to the user into contentname, the field that holds a
// part's name for MM7. Both are optional, and a missing one leaves its field as it was.
extern "C" int mms_parse_indication(xmlDoc *, xmlNode *node, parseinfo_t *pi) {
    std::string v;
    if (prop(node, "href", &v)) {
        set(&pi->href, v);
        xlog(XLOG_DEBUG, "%s: Got href='%s'\n", __func__, v.c_str());
    }
    if (text_of(node, &v)) {
        set(&pi->contentname, v);
        xlog(XLOG_DEBUG, "%s: Got description='%s'\n", __func__, v.c_str());
    }
    return 0;
}

extern "C" int mms_parse_si(xmlDoc *doc, xmlNode *node, parseinfo_t *pi) {
    for (xmlNode *c = node->children; c; c = c->next) {
        logchild(__func__, c);
        if (named(c, "indication")) mms_parse_indication(doc, c, pi);
    }
    return 0;
}

extern "C" int mms_parse_sl(xmlDoc *, xmlNode *node, parseinfo_t *pi) {
    std::string v;
    if (prop(node, "href", &v)) {
        set(&pi->href, v);
        xlog(XLOG_DEBUG, "%s: Got href='%s'\n", __func__, v.c_str());
    }
    return 0;
}

// Entry point for both requests and replies. Readers that build a message write options through
// pi->qe, so the caller sets it before parsing a request. An unknown root element returns 0 and
// sets no status; in a reply that leaves 0, which does not count as sent.
extern "C" int mms_parse_xml(const char *text, int len, parseinfo_t *pi) {
    if (!pi) return -1;
    xmlDoc *doc = nullptr;
    /* Peer documents: no NOENT, DTDLOAD, DTDATTR or HUGE, so entities stay references,
     * nothing outside the document is read and the parser's size limits hold. */
    if (text && len > 0)
        doc = xmlReadMemory(text, len, "mms.xml", nullptr,
                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlNode *root = doc ? xmlDocGetRootElement(doc) : nullptr;
    if (!root) {
        if (doc) xmlFreeDoc(doc);
        // The protocol is not known without a root element, so both statuses are set and the
        // caller reads the one it needs.
        pi->mm7status = 2007;
        pi->papstatus = 2000;
        return -1;
    }
    pi->papmajor = pi->papminor = 0;
    xmlDtd *dtd = xmlGetIntSubset(doc);
    if (dtd && dtd->ExternalID) {
        const char *id = (const char *)dtd->ExternalID;
        xlog(XLOG_DEBUG2, "%s: DTD %s\n", __func__, id);
        if (strstr(id, " PAP ")) {
            // The version follows the last blank in the first 31 characters. "-//WAPFORUM//DTD PAP
            // 2.0//EN" has 28, so the rest after that blank is "2.0//EN", giving major 2 and minor
            // 0, as atoi stops at the first character that is no digit.
            char head[32];
            snprintf(head, sizeof head, "%s", id);
            const char *blank = strrchr(head, ' ');
            if (blank) {
                const char *v = blank + 1;
                pi->papmajor = atoi(v);
                const char *dot = strchr(v, '.');
                pi->papminor = dot ? atoi(dot + 1) : 0;
                xlog(XLOG_DEBUG, "%s: PAP Version %d.%d\n", __func__, pi->papmajor, pi->papminor);
            }
        }
    }
    if (dtd) {
        for (xmlNode *c = dtd->children; c; c = c->next) {
            if (c->type != XML_PI_NODE || !c->name || strcmp((const char *)c->name, "wap-pap-ver"))
                continue;
            const char *s =
                c->content ? strstr((const char *)c->content, "supported-versions=") : nullptr;
            if (s) {
                pi->supportedversions = s + strlen("supported-versions=");
                xlog(XLOG_DEBUG2, "%s: Supported versions %s\n", __func__, pi->supportedversions);
            }
        }
        // The pointer leads into the document, which is freed below, so it serves the log line
        // only and must not stay in the record.
        pi->supportedversions = nullptr;
    }
    // Taken once and before the readers run, so that the validity periods of one document are
    // measured from the same moment.
    pi->now = xgettime2(nullptr, nullptr);
    int r = 0;
    const char *name = (const char *)root->name;
    if (strcmp(name, "Envelope") == 0)
        r = mms_parse_envelope(doc, root, pi);
    else if (strcmp(name, "pap") == 0)
        r = mms_parse_pap(doc, root, pi);
    else if (strcmp(name, "si") == 0)
        r = mms_parse_si(doc, root, pi);
    else if (strcmp(name, "sl") == 0)
        r = mms_parse_sl(doc, root, pi);
    // Possible here because the readers copy each string they keep; nothing in the record points
    // into the tree any more.
    xmlFreeDoc(doc);
    return r;
}
