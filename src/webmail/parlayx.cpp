// Parlay X SMS notifications at /parlayx. A notification only counts from a peer the
// connector knows (its users' Basic credentials or its address list): anyone else could
// inject messages and forge receipts by guessing correlators.
#include "webmail/parlayx.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <string.h>
#include <time.h>

#include "connectors/connector-logline.h"
#include "connectors/connector-types.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/recode.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/access.h"
#include "webmail/dll.h"
#include "webmail/httpserver.h"

namespace {

// The length is taken with sizeof in http_exec_parlay, so this must stay an array; a pointer would
// yield the size of the pointer.
const char kReply[] =
    "<?xml version=\"1.0\" ?>\r\n"
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:ns1=\"http://www.csapi.org/schema/parlayx/sms/notification/v2_1/local\">\r\n"
    "<soapenv:Body>\r\n"
    "<ns1:notifySmsDeliveryReceiptResponse></ns1:notifySmsDeliveryReceiptResponse>\r\n"
    "</soapenv:Body>\r\n"
    "</soapenv:Envelope>";

// libxml2 keeps a declared namespace prefix apart from the name, so soapenv:Body and a plain Body
// both match "Body". The type test passes over the text nodes between elements.
bool named(const xmlNode *n, const char *name) {
    return n->type == XML_ELEMENT_NODE && n->name &&
           strcmp(reinterpret_cast<const char *>(n->name), name) == 0;
}

// The element's text with a leading "tel:" removed when asked; owned by the caller.
char *text_of(const xmlNode *n, bool strip_tel) {
    // The content is a copy that libxml2 allocates, so it goes back through xmlFree, and not
    // before the result is duplicated, since s points into it. An element without content gives an
    // empty string.
    xmlChar *t = xmlNodeGetContent(n);
    const char *s = t ? reinterpret_cast<const char *>(t) : "";
    if (strip_tel && strncmp(s, "tel:", 4) == 0) s += 4;
    char *out = xstrdup(s);
    if (t) xmlFree(t);
    return out;
}

// Takes ownership of value and frees what was there, so a repeated element leaves the last value
// and leaks nothing.
void replace(char **place, char *value) {
    zot_free(*place);
    *place = value;
}

// Fills a new record and swaps it in at the end, so of several message elements the last one
// counts.
void parlay_parse_message(const xmlNode *node, parlay_data_t *data) {
    message_t *m = message_create();
    m->charcode = CHARCODE_UTF8;
    for (const xmlNode *c = node->children; c; c = c->next) {
        if (named(c, "message")) {
            char *t = text_of(c, false);
            vbuf_destroy(m->message);
            m->message = vbuf_createbuf(t);
            m->len = int(strlen(t));
            zot_free(t);
        } else if (named(c, "senderAddress")) {
            replace(&m->sourceaddr, text_of(c, true));
        } else if (named(c, "smsServiceActivationNumber")) {
            replace(&m->destaddr, text_of(c, true));
        }
    }
    message_free(data->message);
    data->message = m;
    // Set here and not in the caller: a notifySmsReception without a message element leaves
    // msgtype as it was, 0 after parlay_data_init.
    data->msgtype = 1;
}

// "message" names two levels: the outer element matched here holds addresses and text, while the
// inner one in parlay_parse_message is the text itself.
void parlay_parse_notifySmsReception(const xmlNode *node, parlay_data_t *data) {
    for (const xmlNode *c = node->children; c; c = c->next) {
        if (named(c, "correlator")) {
            char *t = text_of(c, false);
            xlog(XLOG_DEBUG, "%s: correlator `%s' not used\n", __func__, t);
            zot_free(t);
        } else if (named(c, "message")) {
            parlay_parse_message(c, data);
        }
    }
}

// The outer deliveryStatus groups an address and a status; the child of the same name holds the
// status text.
void parlay_parse_deliveryStatus(const xmlNode *node, parlay_data_t *data) {
    for (const xmlNode *c = node->children; c; c = c->next) {
        if (named(c, "address")) {
            replace(&data->destaddr, text_of(c, true));
        } else if (named(c, "deliveryStatus")) {
            char *t = text_of(c, false);
            data->status = parlay_message_status(t);
            zot_free(t);
        }
    }
}

void parlay_parse_notifySmsDeliveryReceipt(const xmlNode *node, parlay_data_t *data) {
    data->msgtype = DLR_MSGTYPE_DLR;
    // A receipt that gives no status still counts as a report, with status unknown. The test keeps
    // a status already read.
    if (!data->status) data->status = QRP_STATUS_UNKNOWN;
    for (const xmlNode *c = node->children; c; c = c->next) {
        if (named(c, "correlator"))
            replace(&data->messageid, text_of(c, false));
        else if (named(c, "deliveryStatus"))
            parlay_parse_deliveryStatus(c, data);
    }
}

// data holds one result: if a body carries both kinds, the msgtype set last decides what
// http_exec_parlay does.
void parlay_parse_body(const xmlNode *node, parlay_data_t *data) {
    for (const xmlNode *c = node->children; c; c = c->next) {
        if (named(c, "notifySmsDeliveryReceipt"))
            parlay_parse_notifySmsDeliveryReceipt(c, data);
        else if (named(c, "notifySmsReception"))
            parlay_parse_notifySmsReception(c, data);
    }
}

void parlay_parse_envelope(const xmlNode *root, parlay_data_t *data) {
    // Another root element is no parse error: data stays untouched, parlay_parse_text returns 0,
    // and the request ends with the 404 set at the start.
    if (!named(root, "Envelope")) return;
    for (const xmlNode *c = root->children; c; c = c->next)
        if (named(c, "Body")) parlay_parse_body(c, data);
}

// Basic credentials of one of the connector's users, or a peer in its address list (which
// the accept has checked already). A connector with neither takes nothing.
bool parlay_peer_ok(connectorchild_t *cc, http_request_t *req) {
    connector_t *c = cc->connector;
    // An address list settles the matter without a look at the credentials; these are tried when
    // the list is absent or empty.
    if (c && c->aah && pbuf_size(c->aah) > 0) return true;
    if (c && access_connector_store(c) &&
        http_authorize(cc, req, req->authusername, req->authpassword, nullptr, nullptr, nullptr) ==
            0)
        return true;
    return false;
}

// The incoming message taken in as a driver library's received message would be: an entry
// of this connector made from the record, the before-receive plugins, the engine's intake.
int parlay_receive(connectorchild_t *cc, message_t *m) {
    return dll_dohandle_message(m, cc) == 0 ? 0 : -1;
}

}  // namespace

extern "C" {

// Must run before the first parse, because the parse functions free the old pointers before they
// store new ones.
void parlay_data_init(parlay_data_t *data) {
    memset(data, 0, sizeof *data);
}

// Ends in the initial state, so a second release finds nothing to free and the structure can be
// filled again.
void parlay_data_release(parlay_data_t *data) {
    if (!data) return;
    zot_free(data->messageid);
    zot_free(data->destaddr);
    message_free(data->message);
    parlay_data_init(data);
}

// The comparison is exact, case included; null and unlisted texts give the unknown status.
int parlay_message_status(const char *text) {
    if (text && strcmp(text, "DeliveredToTerminal") == 0) return QRP_STATUS_DELIVERED;
    if (text && strcmp(text, "DeliveryImpossible") == 0) return QRP_STATUS_FAILED;
    return QRP_STATUS_UNKNOWN;
}

int parlay_parse_text(const char *text, int len, parlay_data_t *data) {
    if (!text || len <= 0) return 2;
    // No network, no external entities, no DTD: a notification names nothing to fetch.
    xmlDoc *doc = xmlReadMemory(text, len, "parlayx.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return 2;
    const xmlNode *root = xmlDocGetRootElement(doc);
    if (!root) {
        xmlFreeDoc(doc);
        return 2;
    }
    parlay_parse_envelope(root, data);
    // The document can go at this point because data holds copies made by text_of and no pointers
    // into the tree.
    xmlFreeDoc(doc);
    return 0;
}

int parlay_parse(connectorchild_t *cc, http_request_t *req, parlay_data_t *data) {
    (void)cc;
    return parlay_parse_text(req->data.ptr, int(req->data.len), data);
}

// The answer starts as 404 and turns into 200 at the very end, so an unparsable document, an
// unknown notification and a failed intake share the 404.
void http_exec_parlay(http_request_t *req) {
    if (!req || !req->cc) return;
    connectorchild_t *cc = req->cc;
    req->status = HTTP_STATUS_404_NOTFOUND;
    // Only the fixed reply is ever a body here.
    req->response_contenttype = HTTP_CONTENTTYPE_NONE;
    if (req->data.len == 0) {
        CLOG(cc, XLOG_INFO, "%s: %s missing post data\n", __func__, ccname(cc));
        req->status = HTTP_STATUS_400_BADREQUEST;
        return;
    }
    if (!parlay_peer_ok(cc, req)) {
        CLOG(cc, XLOG_ERROR, "%s: %s notification from %s refused: not authorised\n", __func__,
             ccname(cc), req->remote_host ? req->remote_host : "?");
        req->status = HTTP_STATUS_401_UNAUTHORIZED;
        return;
    }
    parlay_data_t data;
    parlay_data_init(&data);
    bool ok = false;
    if (parlay_parse(cc, req, &data) == 0) {
        if (data.msgtype == 1 && data.message) {
            // The record still belongs to data here and is freed by parlay_data_release below,
            // whether the intake worked or not.
            ok = parlay_receive(cc, data.message) == 0;
        } else if (data.msgtype == DLR_MSGTYPE_DLR) {
            dlrinfo_t *info = dlrinfo_create();
            info->status = data.status;
            // No time is read from the notification, so the moment of arrival serves as both the
            // receipt time and the delivery date.
            info->received_at = time(nullptr) + time_offset;
            info->ddate = info->received_at;
            if (data.messageid) vbuf_append(&info->keyword, data.messageid);
            qeid_t id{};
            dlr_extract_and_send(cc, nullptr, data.destaddr, info, &id);  // takes info
            // The id filled in by the call is not looked at: a parsed receipt is answered with 200
            // whatever message it belongs to.
            ok = true;
        }
    }
    parlay_data_release(&data);
    if (!ok) return;
    req->status = HTTP_STATUS_200_OK;
    req->response_contenttype = HTTP_CONTENTTYPE_XML;
    // Drops any text already in the buffer, so that the body is kReply alone.
    req->statustext.len = 0;
    vbuf_append2(&req->statustext, kReply, int(sizeof kReply - 1));
}

}  // extern "C"
