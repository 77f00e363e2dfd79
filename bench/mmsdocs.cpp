// The MM7 request of a two-part MMS (SOAP part and MIME packaging) against the MM1 PDU of
// the same message, and reading an MM7 SubmitRsp against libxml2's parse of it alone.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <string>

#include "ratio.h"
#include "connectors/connector.h"
#include "foundation/memory.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/mm1.h"
#include "messages/queue.h"
#include "messages/wap.h"
#include "webmail/mm7docs.h"
#include "webmail/mmsxml.h"

namespace {

// One image for the whole program: entry() puts it into the MM1 body and BM_Mm7Request into its
// MIME part, so both formats carry the same bytes.
const std::string &image() {
    static const std::string s = [] {
        std::string i(30 * 1024, '\0');
        for (size_t k = 0; k < i.size(); k++) i[k] = (char)(k * 131 + 7);
        return i;
    }();
    return s;
}

const char TEXT[] = "A picture from the beach, sent through the gateway.";

// The message as a queue entry, with the parts already packed into one binary body. The caller
// frees it.
QE *entry() {
    vbuf_t b;
    vbuf_init0(&b);
    // The leading count must equal the number of parts appended after it.
    wap_encode_uintvar_integer(&b, 2);
    mms_append_part(&b, TEXT, (int)sizeof TEXT - 1, "text1", "text/plain");
    mms_append_part(&b, image().data(), (int)image().size(), "img1", "image/jpeg");
    QE *qe = qe_create();
    qe_option_replaceint64(qe, QRP_KEY_ID, 4242);
    qe_option_replaceint(qe, QRP_KEY_MSGSUBTYPE, MMS_M_SEND_REQ);
    qe_option_replace(qe, QRP_KEY_SUBJECT, "Holiday");
    qe_option_replace2(qe, QRP_KEY_MESSAGE, b.ptr, (int)b.len);
    vbuf_freeptr(&b);
    return qe;
}

// Makes one part as a parser would have left it. Type and name are heap copies because the part is
// later released by the free function of the list it goes into.
mimepart_t *leaf(const char *type, const char *name, const char *data, int len) {
    mimepart_t *p = mimepart_create();
    p->content_type = xstrdup(type);
    p->name = xstrdup(name);
    p->body = vbuf_createbuf2(data, len);
    return p;
}

// Puts a parsed message together by hand, so that only the writing of the SOAP and MIME text is
// timed. The connector child is a zeroed local with nothing but its connector set, and the
// boundary is fixed, which keeps the request alike from run to run.
void BM_Mm7Request(benchmark::State &state) {
    qrp_init_options();
    connector_t *c = connector_create("mm7");
    c->protocol = PROTOCOL_MM7;
    c->mimeboundary = xstrdup("b");
    connectorchild_t cc{};
    cc.connector = c;
    QE *qe = entry();
    mms_t *mms = mms_create();
    mms->qe = qe;
    // The list is given the function that frees a part, which is why the two leaves are not freed
    // one by one at the end.
    mms->body->parts = pbuf_create(2, 2, mimemail_freepart_obj);
    pbuf_append(mms->body->parts, leaf("text/plain", "text1", TEXT, (int)sizeof TEXT - 1));
    pbuf_append(mms->body->parts, leaf("image/jpeg", "img1", image().data(), (int)image().size()));
    vbuf_t h, b, src, dst;
    vbuf_init0(&h);
    vbuf_init0(&b);
    vbuf_init0(&src);
    vbuf_init0(&dst);
    vbuf_append(&src, "+4712345678");
    vbuf_append(&dst, "+4787654321");
    for (auto _ : state) {
        // Headers and body are separate buffers, and both are emptied in every round; otherwise
        // the request would grow with the number of iterations.
        vbuf_init(&h);
        vbuf_init(&b);
        mms_encodesoap(&cc, &h, &b, mms, "Holiday", &src, &dst);
        benchmark::DoNotOptimize(b.ptr);
    }
    vbuf_freeptr(&h);
    vbuf_freeptr(&b);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    // The record points to the entry, so it goes first, then the entry, and last the connector
    // whose protocol and boundary were used for encoding.
    mms_destroy(mms);
    qe_free0(qe);
    connector_free(c);
}

// The baseline writes the same text, image and subject as a binary PDU. The entry is built before
// the loop, so its cost is left out here as it is for the MM7 request.
void BM_Mm1Pdu(benchmark::State &state) {
    qrp_init_options();
    QE *qe = entry();
    vbuf_t out, src, dst;
    vbuf_init0(&out);
    vbuf_init0(&src);
    vbuf_init0(&dst);
    vbuf_append(&src, "+4712345678/TYPE=PLMN");
    vbuf_append(&dst, "+4787654321/TYPE=PLMN");
    for (auto _ : state) {
        vbuf_init(&out);
        mms_encode(&out, nullptr, qe, nullptr, &src, &dst);
        benchmark::DoNotOptimize(out.ptr);
    }
    vbuf_freeptr(&out);
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    qe_free0(qe);
}

// A successful answer with the values a reader has to find: transaction id, status code and text,
// and message id. The envelope elements use a prefix while SubmitRsp sets a default namespace, so
// both ways of naming elements occur.
const std::string RSP =
    "<?xml version=\"1.0\"?>\n<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/"
    "envelope/\">\n<env:Header>\n<mm7:TransactionID xmlns:mm7=\"http://www.3gpp.org/ftp/Specs/"
    "archive/23_series/23.140/schema/REL-5-MM7-1-2\" env:mustUnderstand=\"1\">4242"
    "</mm7:TransactionID>\n</env:Header>\n<env:Body>\n<SubmitRsp xmlns=\"http://www.3gpp.org/"
    "ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2\">\n<MM7Version>5.3.0</MM7Version>"
    "\n<Status>\n<StatusCode>1000</StatusCode>\n<StatusText>Success</StatusText>\n</Status>\n"
    "<MessageID>mmsc-000123</MessageID>\n</SubmitRsp>\n</env:Body>\n</env:Envelope>\n";

// The result starts zeroed in every round and is cleared at its end, so nothing is carried from
// one parse to the next and the clearing is timed too.
void BM_ParseSubmitRsp(benchmark::State &state) {
    for (auto _ : state) {
        parseinfo_t pi{};
        mms_parse_xml(RSP.data(), (int)RSP.size(), &pi);
        benchmark::DoNotOptimize(pi.mm7status);
        parseinfo_clear(&pi);
    }
}

void BM_XmlReadMemory(benchmark::State &state) {
    for (auto _ : state) {
        // "mms.xml" only names the document; the input comes from memory. The options forbid
        // network access and keep libxml2 from printing errors or warnings during the measurement.
        xmlDoc *doc = xmlReadMemory(RSP.data(), (int)RSP.size(), "mms.xml", nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
}

}  // namespace

BENCHMARK(BM_Mm7Request);
BENCHMARK(BM_Mm1Pdu);
BENCHMARK(BM_ParseSubmitRsp);
BENCHMARK(BM_XmlReadMemory);

// Two separate comparisons, each with the measured side first and its baseline second: writing MM7
// against writing MM1, and reading the answer against the XML parse alone.
int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(
        argc, argv, {{"BM_Mm7Request", "BM_Mm1Pdu"}, {"BM_ParseSubmitRsp", "BM_XmlReadMemory"}});
}
