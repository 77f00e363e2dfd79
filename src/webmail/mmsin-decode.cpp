// The decoders of incoming MMS requests: an MM7 SOAP request with its content part, a PAP
// document (plain or multipart) with the content of a push, and an SI, SL or provisioning
// document compiled into a WAP push.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "connectors/connector-logline.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/string.h"
#include "messages/keyword.h"
#include "messages/mimeparse.h"
#include "messages/wsp.h"
#include "stores/qe-db.h"
#include "webmail/mm7docs.h"
#include "webmail/mmsin.h"
#include "webmail/mmsout.h"
#include "webmail/mmsxml.h"

namespace {

const int kMsgTypeMms = 7;

// The media type of a Content-Type value: the text before any parameter, blanks trimmed.
std::string media_type(const char *value) {
    // A null value becomes an empty string here, so a caller may pass a header that was not found.
    // For example "application/xml ; charset=utf-8" is cut at the semicolon and then trimmed to
    // "application/xml".
    std::string s = value ? value : "";
    size_t semi = s.find(';');
    if (semi != std::string::npos) s.resize(semi);
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The MIME message a request body makes: its Content-Type line, an empty line, the body.
mimemail_t *parse_as_mime(const char *contenttype, const char *body, int len, int initial) {
    // The parser wants a whole MIME entity, while HTTP delivers the header and the body apart, so
    // both are joined again in a scratch buffer. Callers then find the request itself as the first
    // entry of mail->parts and its sub-entities one level below.
    vbuf_t buf;
    vbuf_init3(&buf, initial, initial);
    vbuf_append(&buf, "Content-Type: ");
    vbuf_append(&buf, contenttype);
    vbuf_append(&buf, "\r\n\r\n");
    // The body goes in by length rather than as a C string, because a content part may hold binary
    // data with zero bytes.
    if (body && len > 0) vbuf_append2(&buf, body, len);
    vbuf_append(&buf, "\r\n");
    mimemail_t *mail = mime_parse2(&buf, 0, kMsgTypeMms, 0, 0, nullptr, 0);
    vbuf_freeptr(&buf);
    return mail;
}

// Returns null for a missing list or an index past the end, which lets callers chain lookups and
// test once. The index must not be negative, as that is not checked.
mimepart_t *part_at(const pbuf_t *parts, int i) {
    return parts && i < pbuf_size(parts) ? static_cast<mimepart_t *>(pbuf_getat(parts, i))
                                         : nullptr;
}

// The sub-parts of a content part, or the part itself when it has none.
void encode_content(mimepart_t *content, QE *qe) {
    if (content->parts) {
        mms_encodebody(content->parts, qe);
        return;
    }
    // mms_encodebody takes a list, so a lone part is put in a temporary one. The release callback
    // does nothing because the part still belongs to the parsed mail; freeing the list must not
    // free the part too.
    pbuf_t *one = pbuf_create(1, 1, [](void *) {});
    pbuf_append(one, content);
    mms_encodebody(one, qe);
    pbuf_free(one);
}

// Feeds the part's MIME headers one by one to mms_decodeheader, so MMS fields sent as text headers
// end up in mms. A part without headers leaves mms as it was.
void apply_headers(mimepart_t *part, mms_t *mms) {
    for (int i = 0; part->headers && i < pbuf_size(part->headers); i++)
        mms_decodeheader(static_cast<rfc822_headerfield_t *>(pbuf_getat(part->headers, i)), mms);
}

}  // namespace

extern "C" {

// Names compare without regard to case and the first match wins. Null means the header is absent.
// The result is not a copy made for the caller: do not free it, and do not use it after the
// request is gone.
const char *http_request_header(const http_request_t *req, const char *name) {
    if (!req || !req->headers || !name) return nullptr;
    for (int i = 0; i < pbuf_size(req->headers); i++) {
        auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(req->headers, i));
        if (f && strcasecmp(vbuf_notnull(&f->key), name) == 0) return vbuf_notnull(&f->value);
    }
    return nullptr;
}

// Null means failure, with the reason in *mm7status. A non-null result is not proof of success:
// when the content part can't be found, the message is still returned and *mm7status is 2007. On
// success *mm7status is not written, so the caller must set it beforehand and check it as well as
// the pointer.
mms_t *mms_decodesoap(connectorchild_t *cc, QE *qe, mimemail_t *mail, int *mm7status,
                      char **mm7version) {
    mimepart_t *top = mail ? part_at(mail->parts, 0) : nullptr;
    if (!top) {
        *mm7status = 2007;
        return nullptr;
    }
    CLOG(cc, XLOG_DEBUG2, "%s: %s SOAP body has %d parts\n", __func__, ccname(cc),
         top->parts ? pbuf_size(top->parts) : 0);
    // The root of a multipart/related body is the part named by its start parameter; without that
    // parameter it is the first part.
    mimepart_t *soap = top->related_start && *top->related_start
                           ? mime_findpart(top->parts, top->related_start)
                           : part_at(top->parts, 0);
    if (!soap || !soap->body) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s Can't find start entity %s\n", __func__, ccname(cc),
             top->related_start ? top->related_start : "");
        *mm7status = 2004;
        return nullptr;
    }
    CLOG(cc, XLOG_DEBUG2, "%s: %s SOAP part:\n%.*s\n", __func__, ccname(cc), (int)soap->body->len,
         vbuf_notnull(soap->body));
    parseinfo_t pi{};
    pi.qe = qe;
    // A specific error from the parser is passed on, while 0 or 1000 says nothing about the
    // failure and becomes 2007. So a parser status of 4004 is reported as 4004, but 1000 with no
    // message built is reported as 2007.
    if (mms_parse_xml(soap->body->ptr, (int)soap->body->len, &pi) != 0 || !pi.mms) {
        *mm7status = pi.mm7status > 0 && pi.mm7status != 1000 ? pi.mm7status : 2007;
        parseinfo_clear(&pi);
        return nullptr;
    }
    if (pi.messagetype != MMS_M_SEND_REQ && pi.messagetype != MMS_MM7_DELIVERREQ) {
        *mm7status = 4003;
        parseinfo_clear(&pi);
        return nullptr;
    }
    mms_t *mms = pi.mms;
    // Ownership moves to the local pointer. The field must be cleared first, or parseinfo_clear
    // below would still hold the message that is returned to the caller.
    pi.mms = nullptr;
    // The content id takes precedence over the content name. The pointer belongs to pi, so it must
    // not be used after parseinfo_clear.
    const char *ref = pi.contentid ? pi.contentid : pi.contentname;
    mimepart_t *content = nullptr;
    if (ref) {
        content = mime_findpart(top->parts, ref);
        // A reference that leads back to the SOAP part counts as not found, otherwise the envelope
        // itself would be stored as message content.
        if (content == soap) content = nullptr;
    } else if (top->parts && pbuf_size(top->parts) == 2) {
        // Without a reference the content is guessed only when there is no doubt: with exactly two
        // parts it is the one that is not the SOAP part. With three or more, none is picked and
        // the request ends as having no content.
        content = part_at(top->parts, 0) == soap ? part_at(top->parts, 1) : part_at(top->parts, 0);
    }
    if (content) {
        encode_content(content, qe);
        CLOG(cc, XLOG_DEBUG2, "%s: %s Saving transaction id <%s>\n", __func__, ccname(cc),
             mms->transactionid ? mms->transactionid : "");
    } else {
        if (ref)
            CLOG(cc, XLOG_DEBUG2, "%s: %s Can't find mms entity %s\n", __func__, ccname(cc), ref);
        else
            CLOG(cc, XLOG_DEBUG2, "%s: %s Didn't find any mms contents\n", __func__, ccname(cc));
        *mm7status = 2007;
    }
    if (mm7version && pi.mm7version) {
        // The string is moved, not copied: the caller's old value is released, the parsed one
        // takes its place, and the field in pi is nulled so that it is not released a second time.
        // The caller's variable must therefore hold null or a string that zot_free may release.
        zot_free(*mm7version);
        *mm7version = pi.mm7version;
        pi.mm7version = nullptr;
    }
    parseinfo_clear(&pi);
    return mms;
}

mms_t *mm7_decode(connectorchild_t *cc, http_request_t *req, QE *qe, int *mm7status,
                  char **mm7version) {
    // The HTTP status is 200 even when decoding fails below; MM7 errors travel in *mm7status
    // instead.
    req->status = HTTP_STATUS_200_OK;
    // A missing SOAPAction is logged and tolerated, unlike a missing Content-Type, without which
    // the multipart boundary is unknown.
    if (!http_request_header(req, "SOAPAction"))
        CLOG(cc, XLOG_INFO, "%s: %s Missing SOAPAction: header\n", __func__, ccname(cc));
    const char *ct = http_request_header(req, "Content-Type");
    if (!ct) {
        CLOG(cc, XLOG_DEBUG, "%s: %s Missing Content-Type: header\n", __func__, ccname(cc));
        *mm7status = 2004;
        return nullptr;
    }
    mimemail_t *mail = parse_as_mime(ct, req->data.ptr, (int)req->data.len, 4096);
    if (!mail) {
        CLOG(cc, XLOG_DEBUG, "%s: %s Failed parsing SOAP contents\n", __func__, ccname(cc));
        *mm7status = 2004;
        return nullptr;
    }
    mms_t *mms = mms_decodesoap(cc, qe, mail, mm7status, mm7version);
    // The parsed mail goes away before the message is returned, so nothing in mms or the queue
    // entry may point into its parts.
    mimemail_free(mail);
    if (mms)
        CLOG(cc, XLOG_DEBUG, "%s: %s Got Transaction ID <%s>, mms version %s\n", __func__,
             ccname(cc), mms->transactionid ? mms->transactionid : "",
             mm7version && *mm7version ? *mm7version : "unknown");
    return mms;
}

// Maps a content part to the message type that mms_decodepap branches on: an MMS PDU type, 160 to
// 162 for documents that mms_parse_wap compiles, or -1 when unknown. Besides returning the type,
// it fills mms from the part's headers if the part is a single MMS message.
int mms_bodytype(mimepart_t *part, mms_t *mms) {
    if (!part || !part->content_type) return -1;
    const char *ct = part->content_type;
    for (const char *multi :
         {"application/vnd.wap.multipart.mixed", "application/vnd.wap.multipart.related",
          "multipart/mixed", "multipart/related"})
        if (strcasecmp(ct, multi) == 0) return MMS_M_SEND_REQ;
    if (strcasecmp(ct, "application/vnd.wap.mms-message") == 0) {
        // Preset to -1 so that a message whose headers name no type comes back as unknown rather
        // than with a leftover value.
        mms->messagetype = -1;
        apply_headers(part, mms);
        // A binary PDU that opens with the message type field overrides the text headers: the
        // bytes 8C 82 give 130. The casts matter, since on platforms with signed char the byte
        // 0x8C would compare as -116 and not match.
        if (part->body && part->body->len > 1 && (unsigned char)part->body->ptr[0] == 0x8C)
            return (unsigned char)part->body->ptr[1];
        return mms->messagetype;
    }
    if (strcasecmp(ct, "text/vnd.wap.si") == 0) return 161;
    if (strcasecmp(ct, "text/vnd.wap.sl") == 0) return 160;
    if (strcasecmp(ct, "application/vnd.wap.connectivity-wbxml") == 0 ||
        strcasecmp(ct, "application/x-wap-prov.browser-settings") == 0)
        return 162;
    return -1;
}

// Returns -1 before touching the queue entry if the XML can't be parsed. On success the compiled
// push replaces the entry's message and 0 is returned.
int mms_parse_wap(connectorchild_t *cc, QE *qe, mimepart_t *part) {
    wsp_t *wsp = part && part->body ? wsp_parsexml(part->body) : nullptr;
    if (!wsp) {
        CLOG(cc, XLOG_DEBUG, "%s: %s XML parse failed for this data:\n%s\n", __func__, ccname(cc),
             part && part->body ? vbuf_notnull(part->body) : "");
        return -1;
    }
    const char *ct = part->content_type ? part->content_type : "";
    if (strcmp(ct, "application/x-wap-prov.browser-settings") == 0) {
        qe_option_replaceint(qe, QRP_KEY_DESTPORT, 49999);
        wsp->wellknown_contenttype = 1;
        wsp->publicid_token = 1;
        // The content type is emptied and set up again because vbuf_append would otherwise add to
        // the value already there.
        vbuf_freeptr(&wsp->contenttype);
        vbuf_init0(&wsp->contenttype);
        vbuf_append(&wsp->contenttype, ct);
    }
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, 9);
    if (strcmp(ct, "application/vnd.wap.connectivity-wbxml") == 0) {
        qe_option_replaceint(qe, QRP_KEY_SOURCEPORT, 2948);
    } else {
        vbuf_appendbyte(&wsp->contenttype_params, 0x81);
        vbuf_appendbyte(&wsp->contenttype_params, 0xEA);
    }
    // The entry's id has to be obtained before the next line reads it. The transaction id is its
    // low eight bits, so id 1000 gives 232, and ids 256 apart share a value.
    qe_db_getid(qe);
    wsp->transactionid = (unsigned char)(strtoll(qe_id_s(qe), nullptr, 10) & 0xFF);
    vbuf_t pdu;
    vbuf_init0(&pdu);
    wsp_compile(wsp, &pdu);
    qe_option_replace2(qe, QRP_KEY_MESSAGE, pdu.ptr, (int)pdu.len);
    vbuf_freeptr(&pdu);
    wsp_free(wsp);
    return 0;
}

// Handles both shapes of a PAP request: a bare XML document, or a multipart whose first part is
// that document and whose second is the pushed content. Null means refusal with the code in
// *papstatus; on success *papstatus is not written.
mms_t *mms_decodepap(connectorchild_t *cc, QE *qe, const char *contenttype, const char *body,
                     int len, int *papstatus) {
    mimemail_t *mail = nullptr;
    mimepart_t *content = nullptr;
    const char *doc = body;
    int doclen = len;
    if (strcasecmp(media_type(contenttype).c_str(), "application/xml") != 0) {
        mail = parse_as_mime(contenttype, body, len, 32768);
        mimepart_t *top = mail ? part_at(mail->parts, 0) : nullptr;
        mimepart_t *first = top ? part_at(top->parts, 0) : nullptr;
        // The order of the tests matters, as each relies on the pointer checked before it. With no
        // reason found, first is known to be non-null, which the body test below depends on.
        const char *why = !mail    ? "Failed parsing PAP contents"
                          : !top   ? "Can't find any contents at all"
                          : !first ? "Can't find any sub entities"
                          : !first->content_type || strcmp(first->content_type, "application/xml")
                              ? "First part is not application/xml"
                              : nullptr;
        if (why || !first->body) {
            CLOG(cc, XLOG_DEBUG, "%s: %s %s\n", __func__, ccname(cc), why ? why : "Empty PAP part");
            mimemail_free(mail);
            *papstatus = 2000;
            return nullptr;
        }
        // From here doc points into the parsed mail, as does content, so the mail has to stay
        // alive until both are done with.
        doc = first->body->ptr;
        doclen = (int)first->body->len;
        content = part_at(top->parts, 1);
    }
    parseinfo_t pi{};
    pi.qe = qe;
    // 1000 stands for no error recorded yet. If parsing fails and it is still 1000, the peer gets
    // the general code 2000 instead of a success code.
    pi.papstatus = 1000;
    CLOG(cc, XLOG_DEBUG2, "%s: %s Parsing PAP xml:\n%.*s\n", __func__, ccname(cc), doclen,
         doc ? doc : "");
    int r = mms_parse_xml(doc, doclen, &pi);
    // Versions up to 2.0 pass, including 1.x; 2.1 and 3.0 are refused with 3002. The check runs
    // only after a successful parse, so a syntax error keeps its own code.
    if (r == 0 && (pi.papmajor > 2 || (pi.papmajor == 2 && pi.papminor > 0))) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s got PAP version %d.%d, but we only support 2.0\n", __func__,
             ccname(cc), pi.papmajor, pi.papminor);
        pi.papstatus = 3002;
        r = -1;
    }
    if (r == 0 && pi.messagetype != MMS_PAP_PUSH_MESSAGE &&
        pi.messagetype != MMS_PAP_RESULTNOTIFICATION_MESSAGE) {
        pi.papstatus = 3001;
        r = -1;
    }
    if (r != 0 || !pi.mms) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s could not parse the PAP XML\n%.*s\n", __func__, ccname(cc),
             doclen, doc ? doc : "");
        *papstatus = pi.papstatus != 1000 ? pi.papstatus : 2000;
        parseinfo_clear(&pi);
        mimemail_free(mail);
        return nullptr;
    }
    mms_t *mms = pi.mms;
    // As in mms_decodesoap, the message is detached from pi so that parseinfo_clear leaves it
    // alone.
    pi.mms = nullptr;
    if (pi.messagetype == MMS_PAP_PUSH_MESSAGE && content) {
        int type = mms_bodytype(content, mms);
        bool indication = type == MMS_M_NOTIFICATION_IND || type == MMS_M_DELIVERY_IND;
        if (type == MMS_M_SEND_REQ) {
            bool single = strcasecmp(content->content_type, "application/vnd.wap.mms-message") == 0;
            // A single MMS message records the type its headers gave; a multipart records the push
            // type. This has to happen before messagetype is overwritten below.
            mms->transporttype = single ? mms->messagetype : MMS_PAP_PUSH_MESSAGE;
            // For a single message mms_bodytype has already applied the headers, so only the
            // multipart case needs it here.
            if (!single) apply_headers(content, mms);
            encode_content(content, qe);
            CLOG(cc, XLOG_DEBUG2, "%s: %s saving transaction id <%s>\n", __func__, ccname(cc),
                 mms->transactionid ? mms->transactionid : "");
            mms->messagetype = MMS_PAP_PUSH_MESSAGE;
        } else if (indication) {
            CLOG(cc, XLOG_DEBUG2, "%s: %s got mm1 encoded indication\n", __func__, ccname(cc));
            // An indication keeps its own type, and its PDU is queued byte for byte without being
            // decoded or encoded again.
            mms->messagetype = type;
            if (content->body)
                qe_option_replace2(qe, QRP_KEY_MESSAGE, content->body->ptr,
                                   (int)content->body->len);
        } else if (type >= 160 && type <= 162) {
            // A document we cannot compile is refused: queueing it would push nothing.
            if (mms_parse_wap(cc, qe, content) != 0) {
                // pi no longer owns the message at this point, so it must be destroyed here
                // explicitly.
                mms_destroy(mms);
                parseinfo_clear(&pi);
                mimemail_free(mail);
                *papstatus = 2000;
                return nullptr;
            }
            mms->messagetype = MMS_PAP_PUSH_MESSAGE;
        } else {
            if (type == -1)
                CLOG(cc, XLOG_DEBUG2, "%s: %s can't find mms entity\n", __func__, ccname(cc));
            else
                CLOG(cc, XLOG_DEBUG2, "%s: %s got unsupported message type %02x\n", __func__,
                     ccname(cc), type);
            // Unknown content is not refused here: the message is returned with type -1 or the
            // unsupported code, and *papstatus stays unchanged. Callers must look at messagetype
            // before using the result.
            mms->messagetype = type;
        }
        if ((type == MMS_M_SEND_REQ || indication) && pi.dlrurl) {
            // A peer does not choose where reports go: they follow the connector's default.
            qe_option_replaceint(qe, QRP_KEY_DLR, 1);
            CLOG(cc, XLOG_INFO, "%s: %s report address %s of the push ignored\n", __func__,
                 ccname(cc), pi.dlrurl);
        }
    } else {
        // Reached by result notifications and by a push without a content part; both keep the type
        // of the PAP document itself.
        mms->messagetype = pi.messagetype;
    }
    mms->papmajor = pi.papmajor;
    mms->papminor = pi.papminor;
    CLOG(cc, XLOG_DEBUG, "%s: %s Got Transaction ID <%s>\n", __func__, ccname(cc),
         mms->pushid ? mms->pushid : "");
    parseinfo_clear(&pi);
    mimemail_free(mail);
    return mms;
}

mms_t *pap_decode(connectorchild_t *cc, http_request_t *req, QE *qe, int *papstatus) {
    // Set before any check, so a rejected push also carries HTTP 202; the refusal itself is told
    // through *papstatus.
    req->status = HTTP_STATUS_202_ACCEPTED;
    const char *ct = http_request_header(req, "Content-Type");
    if (!ct) {
        CLOG(cc, XLOG_DEBUG, "%s: %s Missing Content-Type: header\n", __func__, ccname(cc));
        *papstatus = 2000;
        return nullptr;
    }
    CLOG(cc, XLOG_DEBUG2, "%s: %s Got Content-Type %s\n", __func__, ccname(cc), ct);
    return mms_decodepap(cc, qe, ct, req->data.ptr, (int)req->data.len, papstatus);
}

}  // extern "C"
