// WBXML token tables, the compiler from XML to a WSP Push PDU and the parser back: SI, SL,
// client provisioning and browser settings byte for byte, round trips, and hostile input.
#include "messages/wsp.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "foundation/memory.h"
#include "support/bytes.h"
#include "support/fuzzcase.h"
#include "support/testdir.h"

namespace {

using kuvtest::Buf;
using kuvtest::Bytes;
using kuvtest::cat;
using kuvtest::str;

// XML text goes through wsp_parsexml into a tree, wsp_compile turns the tree into a push PDU,
// wsp_parse reads the PDU back and wsp_dump prints XML again; the tests check each stage and then
// the full circle. Expected documents are kept as constants and reused with different headers
// around them. The token tables behind both directions are global, so they are set up before the
// first test and released after the last. The user PIN is global too, and the test that changes it
// puts it back. This holder frees a parsed document on any exit from a test.
struct Wsp {
    explicit Wsp(wsp_t *w) : w(w) {}
    ~Wsp() { wsp_free(w); }
    // May be null when parsing failed, so tests check it before reading the tree.
    wsp_t *w;
};

class Tables : public ::testing::Environment {
   public:
    // Without registered tables the lookups, the compiler and the parser would have no tokens to
    // work with.
    void SetUp() override { wsp_init(); }
    void TearDown() override { wsp_shutdown(); }
};
// The call has to happen before the tests start, and initializing a namespace-level variable
// achieves that without a main function here. GoogleTest takes ownership of the object, so nothing
// deletes it.
const auto *env = ::testing::AddGlobalTestEnvironment(new Tables);

const char *SI_XML =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
    "\"http://www.wapforum.org/DTD/si.dtd\">\n"
    "<si><indication href=\"https://www.example.com/path\" si-id=\"7\" action=\"signal-high\" "
    "created=\"2011-04-05T10:00:00Z\">New mail</indication></si>\n";

const Bytes SI_WBXML = cat({{0x02, 0x05, 0x6A, 0x00, 0x45, 0xC6, 0x0F, 0x03},
                            str("example"),
                            {0x00, 0x85, 0x03},
                            str("path"),
                            {0x00, 0x11, 0x03, '7', 0x00, 0x08, 0x0A, 0xC3, 0x05, 0x20, 0x11, 0x04,
                             0x05, 0x10, 0x01, 0x03},
                            str("New mail"),
                            {0x00, 0x01, 0x01}});

const char *PROV_XML =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE wap-provisioningdoc PUBLIC \"-//WAPFORUM//DTD PROV 1.0//EN\" "
    "\"http://www.wapforum.org/DTD/prov.dtd\">\n"
    "<wap-provisioningdoc version=\"1.0\">\n"
    "  <characteristic type=\"APPLICATION\">\n"
    "    <parm name=\"BEARER\" value=\"GSM-GPRS\"/>\n"
    "  </characteristic>\n"
    "</wap-provisioningdoc>\n";

// Attribute tokens live on code pages, and 0x00 followed by a number switches between them: 0x00
// 0x01 precedes 0x55 (type="APPLICATION"), and 0x00 0x00 returns to page 0 for 0x10 and 0x06. The
// value GSM-GPRS is the single token 0xAB. The indentation in the XML leaves no bytes here.
const Bytes PROV_WBXML = {0x03, 0x0B, 0x6A, 0x00, 0xC5, 0x46, 0x01, 0xC6, 0x00, 0x01, 0x55,
                          0x01, 0x87, 0x00, 0x00, 0x10, 0x06, 0xAB, 0x01, 0x01, 0x01};

// Returns a copy of the PDU, as the buffer and the parsed document are gone when the function
// ends. It uses EXPECT because GoogleTest's ASSERT macros work only in functions returning void.
Bytes compile(const char *xml) {
    Buf in(xml), out;
    Wsp w(wsp_parsexml(&in.v));
    EXPECT_NE(w.w, nullptr) << xml;
    wsp_compile(w.w, &out.v);
    return out.bytes();
}

// Computes the expected MAC independently with OpenSSL: HMAC-SHA1 over the WBXML document alone,
// keyed with the PIN's characters. The 20 bytes become 40 uppercase hex digits.
std::string hmac_hex(const std::string &key, const Bytes &doc) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(EVP_sha1(), key.data(), (int)key.size(), doc.data(), doc.size(), mac, &len);
    std::string hex;
    char b[3];
    for (unsigned i = 0; i < len; i++) {
        snprintf(b, sizeof b, "%02X", mac[i]);
        hex += b;
    }
    return hex;
}

Bytes prov_pdu(const std::string &pin) {
    Bytes params = cat({{0x91, 0x81, 0x92}, str(hmac_hex(pin, PROV_WBXML)), {0x00}});
    // The parameters are 3 + 40 + 1 = 44 bytes, and the media byte makes 45, which is above 30 and
    // so needs the 0x1F form. The whole head is 47 bytes, still short enough for a one-byte header
    // length.
    Bytes head = cat({{0x1F, (unsigned char)(params.size() + 1), 0xB6}, params});
    return cat({{0x00, 0x06, (unsigned char)head.size()}, head, PROV_WBXML});
}

TEST(WbxmlTables, LookupsFollowRegistrationOrderAndPages) {
    const wbxml_symboltable_t *prov = wbxml_findtable("-//WAPFORUM//DTD PROV 1.0//EN");
    ASSERT_NE(prov, nullptr);
    EXPECT_EQ(prov->publicid, 11);
    // The page sits above the low 16 bits of a token, so 0x10006 is token 0x06 on page 1. The page
    // asked for is tried first, but a name missing there is still found elsewhere, as
    // wap-provisioningdoc shows. The lookup by number further down has no such fallback: 0x05 on
    // page 1 finds nothing.
    EXPECT_EQ(wbxml_findtagbyname(prov, 1, "characteristic")->token, 0x10006);
    EXPECT_EQ(wbxml_findtagbyname(prov, 0, "characteristic")->token, 0x06);
    EXPECT_EQ(wbxml_findtagbyname(prov, 1, "wap-provisioningdoc")->token, 0x05);
    EXPECT_EQ(wbxml_findtagbyname(prov, 0, "nosuch"), nullptr);

    const char ipv6[] = "IPV6 and more";
    // A value matches when the text starts with it, so trailing words do not matter. "HTTP-BASIC"
    // starts with two known values, and the longer one on page 0 has to be chosen over "HTTP-" on
    // page 1; picking the other would change the compiled bytes. Text shorter than a value does
    // not match.
    EXPECT_EQ(wbxml_findtoken(prov, ipv6, (int)strlen(ipv6))->token, 0x10086);
    EXPECT_EQ(wbxml_findtoken(prov, "HTTP-BASIC", 10)->token, 0x9C);
    EXPECT_EQ(wbxml_findtoken(prov, "HTTP-", 5)->token, 0x10081);
    EXPECT_EQ(wbxml_findtoken(prov, "HTTP", 4), nullptr);

    EXPECT_EQ(wbxml_findvalue(prov, 0x8D), nullptr);
    EXPECT_STREQ(wbxml_findvalue(prov, 0xAB), "GSM-GPRS");
    EXPECT_STREQ(wbxml_findtagname(prov, 1, 0x07), "parm");
    EXPECT_EQ(wbxml_findtagname(prov, 1, 0x05), nullptr);
    const wbxml_attribute_token_t *a = wbxml_findattrib(prov, 1, 0x55);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::string(a->name.ptr), "type");
    EXPECT_EQ(std::string(a->prefix.ptr), "APPLICATION");
    // The exact counts catch an entry lost from or added to the tables, which the single lookups
    // above could miss.
    EXPECT_EQ(pbuf_size(prov->attributes), 110);
    EXPECT_EQ(pbuf_size(prov->values), 67);

    const wbxml_symboltable_t *bs = wbxml_findtable("application/x-wap-prov.browser-settings");
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(pbuf_size(bs->attributes), 54);
    // The SI table is registered under its public id and cannot be found by media type, unlike the
    // browser settings table.
    EXPECT_EQ(wbxml_findtable("application/vnd.wap.sic"), nullptr);
    EXPECT_EQ(wbxml_findtable(nullptr), nullptr);

    const wbxml_symboltable_t *si = wbxml_findtable("-//WAPFORUM//DTD SI 1.0//EN");
    ASSERT_NE(si, nullptr);
    // The date flag marks created (0x0A) and expires (0x10), whose values travel as packed digits,
    // while si-id (0x11) stays plain text.
    EXPECT_EQ(wbxml_findattrib(si, 0, 0x0A)->flags & WBXML_FLAG_DATE, WBXML_FLAG_DATE);
    EXPECT_EQ(wbxml_findattrib(si, 0, 0x10)->flags & WBXML_FLAG_DATE, WBXML_FLAG_DATE);
    EXPECT_EQ(wbxml_findattrib(si, 0, 0x11)->flags, 0);
    EXPECT_STREQ(
        wbxml_findattrib(wbxml_findtable("-//WAPFORUM//DTD SL 1.0//EN"), 0, 0x0C)->prefix.ptr,
        "https://www.");

    EXPECT_STREQ(wap_publicid_find(11), "-//WAPFORUM//DTD PROV 1.0//EN");
    EXPECT_STREQ(wap_publicid_find(7), "unknown");
    EXPECT_STREQ(wsp_getcontenttype(WSP_CT_APPL_MMS), "application/vnd.wap.mms-message");
    // A number without a registered media type name yields the wildcard text instead of null.
    EXPECT_STREQ(wsp_getcontenttype(WSP_CT_TEXT_SI), "*/*");
}

TEST(WspCompile, ServiceIndication) {
    EXPECT_EQ(compile(SI_XML), cat({{0x00, 0x06, 0x01, 0xAE}, SI_WBXML}));
}

TEST(WspCompile, AttributesWithoutTokenOrEmptyValue) {
    const char *xml =
        "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" \"x\">"
        "<si><indication href=\"\" action=\"shout\"><unknown a=\"b\"/></indication></si>";
    Buf in(xml), out;
    Wsp w(wsp_parsexml(&in.v));
    ASSERT_NE(w.w, nullptr);
    wbxml_compile(w.w, &out.v);
    // An empty href is the bare token 0x0B with no string after it. The action "shout" has no
    // token and is left out, as is the whole unknown element, so just the end tokens for the
    // attribute list and the two tags follow.
    EXPECT_EQ(out.bytes(), Bytes({0x02, 0x05, 0x6A, 0x00, 0x45, 0xC6, 0x0B, 0x01, 0x01, 0x01}));
}

TEST(WspCompile, ServiceLoading) {
    const char *xml =
        "<!DOCTYPE sl PUBLIC \"-//WAPFORUM//DTD SL 1.0//EN\" \"x\">"
        "<sl href=\"http://a.org/x\" action=\"execute-high\"/>";
    // ".org/" becomes the token 0x88 between the inline strings "a" and "x". The element is empty,
    // so its tag is 0x85 and the one end token closes the attribute list.
    EXPECT_EQ(compile(xml), Bytes({0x00, 0x06, 0x01, 0xB0, 0x02, 0x06, 0x6A, 0x00, 0x85, 0x09, 0x03,
                                   'a', 0x00, 0x88, 0x03, 'x', 0x00, 0x06, 0x01}));
}

TEST(WspCompile, ProvisioningCarriesOneMacPerCompilation) {
    Buf in(PROV_XML);
    Wsp w(wsp_parsexml(&in.v));
    ASSERT_NE(w.w, nullptr);
    EXPECT_EQ(w.w->wellknown_contenttype, WSP_CT_APPL_WAP_WBXML);
    Buf first, second;
    wsp_compile(w.w, &first.v);
    wsp_compile(w.w, &second.v);
    EXPECT_EQ(first.bytes(), prov_pdu("1234"));
    // Compiling must not store the MAC in the document object. If it did, the second PDU would
    // carry two, and the parameter length checked next would not be zero.
    EXPECT_EQ(second.bytes(), first.bytes());
    EXPECT_EQ(w.w->contenttype_params.len, 0u);

    EXPECT_STREQ(wsp_get_userpin(), "1234");
    wsp_set_userpin("5678");
    Buf third;
    wsp_compile(w.w, &third.v);
    // Null restores the default PIN. The setting is shared by the whole process, so leaving "5678"
    // in place would change later provisioning output.
    wsp_set_userpin(nullptr);
    EXPECT_EQ(third.bytes(), prov_pdu("5678"));
    EXPECT_STREQ(wsp_get_userpin(), "1234");
}

TEST(WspCompile, BrowserSettingsUseTheContentTypeText) {
    const char *xml =
        "<characteristics-list><characteristic type=\"ADDRESS\">"
        "<parm name=\"BEARER\" value=\"GSM/CSD\"/></characteristic></characteristics-list>";
    const std::string ct = "application/x-wap-prov.browser-settings";
    Bytes media = cat({str(ct), {0x00}});
    // The public id 0x01 means unknown in WBXML, so the document does not name its table and the
    // reader depends on the media type text in the header. 0x12 and 0x45 each cover more than a
    // name: the second is value="GSM/CSD" in one byte.
    Bytes doc = {0x01, 0x01, 0x6A, 0x00, 0x45, 0xC6, 0x06,
                 0x01, 0x87, 0x12, 0x45, 0x01, 0x01, 0x01};
    Bytes pdu = compile(xml);
    EXPECT_EQ(
        pdu,
        cat({{0x00, 0x06, (unsigned char)(media.size() + 2), 0x1F, (unsigned char)media.size()},
             media,
             doc}));
    Buf b(pdu);
    Wsp back(wsp_parse(&b.v));
    ASSERT_NE(back.w, nullptr);
    EXPECT_EQ(std::string(back.w->contenttype.ptr), ct);
    EXPECT_EQ(std::string(back.w->tree->name.ptr), "characteristics-list");
}

TEST(WspCompile, LongHeaderLengthIsAUintvar) {
    Buf in(SI_XML), out;
    Wsp w(wsp_parsexml(&in.v));
    ASSERT_NE(w.w, nullptr);
    std::string headers(199, 'h');  // with the one content-type byte: 200
    vbuf_append2(&w.w->headers, headers.data(), (int)headers.size());
    wsp_compile(w.w, &out.v);
    Bytes pdu = out.bytes();
    ASSERT_GT(pdu.size(), 5u);
    // 200 is 1 * 128 + 72, so the header length is 0x81 0x48 and the content type moves to the
    // fifth byte.
    EXPECT_EQ(Bytes(pdu.begin(), pdu.begin() + 5), Bytes({0x00, 0x06, 0x81, 0x48, 0xAE}));
    Wsp back(wsp_parse(&out.v));
    ASSERT_NE(back.w, nullptr);
    EXPECT_EQ(std::string(back.w->headers.ptr, back.w->headers.len), headers);
}

// Returns a marker text for a missing attribute so that it cannot be confused with one whose value
// is empty. The first attribute with the name wins.
std::string attr(const node_t *n, const char *name) {
    for (int i = 0; i < pbuf_size(&n->attributes); i++) {
        auto *a = (const attribute_t *)pbuf_getat(&n->attributes, i);
        if (std::string(a->name.ptr) == name) return std::string(a->value.ptr, a->value.len);
    }
    return "<absent>";
}

TEST(WspParse, RoundTripsToEqualXml) {
    // The dump need not equal the source. The date comes back as the packed digits 2011040510, and
    // the DTD address is rebuilt from the root tag, so prov.dtd turns into
    // wap-provisioningdoc.dtd. Neither changes the compiled bytes: the address is not encoded, and
    // the short date packs into the same 5 bytes.
    struct Case {
        const char *xml;
        const char *dump;
    } cases[] = {
        {SI_XML,
         "<?xml version=\"1.0\"?>\n"
         "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\"\n"
         " \"http://www.wapforum.org/DTD/si.dtd\">\n"
         "<si>\n"
         "<indication href=\"https://www.example.com/path\" si-id=\"7\" action=\"signal-high\" "
         "created=\"2011040510\">New mail</indication>\n"
         "</si>\n"},
        {PROV_XML,
         "<?xml version=\"1.0\"?>\n"
         "<!DOCTYPE wap-provisioningdoc PUBLIC \"-//WAPFORUM//DTD PROV 1.0//EN\"\n"
         " \"http://www.wapforum.org/DTD/wap-provisioningdoc.dtd\">\n"
         "<wap-provisioningdoc version=\"1.0\">\n"
         "<characteristic type=\"APPLICATION\">\n"
         "<parm name=\"BEARER\" value=\"GSM-GPRS\"/>\n"
         "</characteristic>\n"
         "</wap-provisioningdoc>\n"},
    };
    for (const Case &c : cases) {
        Bytes pdu = compile(c.xml);
        Buf b(pdu);
        Wsp back(wsp_parse(&b.v));
        ASSERT_NE(back.w, nullptr) << c.xml;
        Buf dump;
        wsp_dump(back.w, &dump.v);
        EXPECT_EQ(dump.str(), c.dump);
        // The dump reads back as XML and compiles to the very same PDU.
        EXPECT_EQ(compile(c.dump), pdu);
    }
    Bytes pdu = compile(SI_XML);
    Buf b(pdu);
    Wsp back(wsp_parse(&b.v));
    ASSERT_NE(back.w, nullptr);
    EXPECT_EQ(back.w->wellknown_contenttype, WSP_CT_APPL_SIC);
    // The tree's root is the si element itself, so child 0 is the indication.
    const node_t *ind = (const node_t *)pbuf_getat(&back.w->tree->children, 0);
    EXPECT_EQ(attr(ind, "created"), "2011040510");
    EXPECT_EQ(std::string(ind->body.ptr), "New mail");
}

TEST(WspDump, EscapesMarkup) {
    Buf in(
        "<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" \"x\">"
        "<si><indication si-id=\"a&quot;b&lt;c&amp;\">x &lt;/indication&gt;</indication></si>");
    Wsp w(wsp_parsexml(&in.v));
    ASSERT_NE(w.w, nullptr);
    Buf out;
    wsp_dump(w.w, &out.v);
    std::string d = out.str();
    EXPECT_NE(d.find("si-id=\"a&quot;b&lt;c&amp;\""), std::string::npos) << d;
    EXPECT_NE(d.find("x &lt;/indication&gt;"), std::string::npos) << d;
    // What the dump wrote is XML again, with the same values.
    Wsp again(wsp_parsexml(&out.v));
    ASSERT_NE(again.w, nullptr);
    const node_t *ind = (const node_t *)pbuf_getat(&again.w->tree->children, 0);
    // Comparing the decoded value shows that escaping happens exactly once; a second pass would
    // leave "&amp;" text inside it.
    EXPECT_EQ(attr(ind, "si-id"), "a\"b<c&");
}

TEST(WspParseXml, RefusesWhatIsNotADocument) {
    for (const char *text : {"", "<si>", "not xml", "<a></b>"}) {
        Buf in(text);
        EXPECT_EQ(wsp_parsexml(&in.v), nullptr) << text;
    }
    EXPECT_EQ(wsp_parsexml(nullptr), nullptr);
}

TEST(WspParseXml, EntitiesAreNeitherExpandedNorLoaded) {
    kuvtest::TestDir dir;
    dir.write("secret.txt", "TOPSECRET");
    std::string xxe = "<?xml version=\"1.0\"?>\n<!DOCTYPE si [<!ENTITY x SYSTEM \"file://" +
                      dir.file("secret.txt") +
                      "\">]>\n<si><indication href=\"&x;\">&x;</indication></si>";
    Buf in(xxe);
    wsp_t *w = wsp_parsexml(&in.v);
    // Refusing the document and accepting it without the entity's content are both fine. What
    // counts is that the file's text never reaches the output.
    if (w) {
        Buf out;
        wsp_dump(w, &out.v);
        EXPECT_EQ(out.str().find("TOPSECRET"), std::string::npos) << out.str();
        wsp_free(w);
    }

    std::string bomb =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE si [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
    char prev = 'a';
    // Ten entities each refer ten times to the one before, so expanding the last would produce 10
    // to the power of 10 copies of the first one's text.
    for (char e = 'b'; e <= 'k'; e++) {
        bomb += std::string("<!ENTITY ") + e + " \"";
        for (int i = 0; i < 10; i++) bomb += std::string("&") + prev + ";";
        bomb += "\">";
        prev = e;
    }
    bomb += "]>\n<si><indication href=\"&k;\">&k;</indication></si>";
    Buf bin(bomb);
    w = wsp_parsexml(&bin.v);
    if (w) {
        Buf out;
        wsp_dump(w, &out.v);
        // The bound is far above what the unexpanded document needs and far below even a few
        // levels of expansion.
        EXPECT_LT(out.v.len, 4096u);
        wsp_free(w);
    }
}

TEST(WspParseXml, DeepNestingIsBounded) {
    std::string deep = "<si>";
    for (int i = 0; i < 100000; i++) deep += "<indication>";
    for (int i = 0; i < 100000; i++) deep += "</indication>";
    deep += "</si>";
    Buf in(deep);
    wsp_t *w = wsp_parsexml(&in.v);
    // Either result passes. If a tree is returned, compiling, dumping and freeing it must each
    // cope with its depth without exhausting the stack; the output itself is not compared.
    if (w) {
        Buf out;
        wsp_compile(w, &out.v);
        wsp_dump(w, &out.v);
        wsp_free(w);
    }
}

TEST(WspParse, TruncatedAndLyingInputFails) {
    Bytes pdu = compile(SI_XML);
    // Each proper prefix of a valid PDU has to be refused, from the empty input to the one missing
    // just its final end token.
    for (size_t n = 0; n < pdu.size(); n++) {
        Bytes cut(pdu.begin(), pdu.begin() + n);
        Buf b(cut);
        EXPECT_EQ(wsp_parse(&b.v), nullptr) << "length " << n;
        if (n > 4) {
            // The WBXML reader alone, on a buffer that ends exactly where the input does.
            std::vector<unsigned char> doc(pdu.begin() + 4, pdu.begin() + n);
            wsp_t *w = wsp_create();
            // Normally the header parser fills in the media type; calling the WBXML reader
            // directly means setting it by hand.
            vbuf_append(&w->contenttype, "application/vnd.wap.sic");
            wsp_parseinfo_t info{};
            info.wsp = w;
            vbuf_init0(&info.stringtable);
            // Starts at success, so the -1 below has to come from the reader.
            int ret = 0;
            wbxml_parse(&info, doc.data(), (int)doc.size(), &ret);
            EXPECT_EQ(ret, -1) << "length " << n;
            vbuf_freeptr(&info.stringtable);
            wsp_free(w);
        }
    }
    // Each entry has one broken spot. The opaque value claims 0x40 (64) bytes with one left, the
    // string table claims 127 with one left, and the public id points at index 5 of a table
    // holding 2 bytes. A token of 0x80 or above in an attribute list is a value, so 0x85 there has
    // no attribute to belong to.
    struct Case {
        const char *what;
        Bytes pdu;
    } cases[] = {
        {"header length past the end", {0x00, 0x06, 0x7F, 0xAE}},
        {"uintvar header length never ends", {0x00, 0x06, 0xFF, 0xFF}},
        {"not a push", cat({{0x00, 0x07, 0x01, 0xAE}, SI_WBXML})},
        {"string table past the end", {0x00, 0x06, 0x01, 0xAE, 0x02, 0x05, 0x6A, 0x7F, 0x45}},
        {"public id index outside the string table",
         {0x00, 0x06, 0x01, 0xAE, 0x02, 0x00, 0x05, 0x6A, 0x02, 'a', 0x00, 0x45, 0x01}},
        {"opaque longer than the input",
         {0x00, 0x06, 0x01, 0xAE, 0x02, 0x05, 0x6A, 0x00, 0x45, 0xC6, 0x0A, 0xC3, 0x40, 0x20}},
        {"inline string without its end",
         {0x00, 0x06, 0x01, 0xAE, 0x02, 0x05, 0x6A, 0x00, 0x45, 0xC6, 0x0B, 0x03, 'a', 'b'}},
        {"entity token", {0x00, 0x06, 0x01, 0xAE, 0x02, 0x05, 0x6A, 0x00, 0x85, 0x02, 0x01}},
        {"value before any attribute",
         {0x00, 0x06, 0x01, 0xAE, 0x02, 0x05, 0x6A, 0x00, 0x85, 0x85, 0x01}},
        {"unknown tag", {0x00, 0x06, 0x01, 0xAE, 0x02, 0x05, 0x6A, 0x00, 0x3F, 0x01}},
    };
    for (const Case &c : cases) {
        Buf b(c.pdu);
        EXPECT_EQ(wsp_parse(&b.v), nullptr) << c.what;
    }
    // Nesting deeper than any document has fails instead of recursing without end.
    Bytes deep = {0x00, 0x06, 0x01, 0xAE, 0x02, 0x05, 0x6A, 0x00, 0x45};
    // 0x46 is the indication tag with content and no attributes, so each byte opens one more level
    // and none is closed.
    for (int i = 0; i < 100000; i++) deep.push_back(0x46);
    Buf db(deep);
    EXPECT_EQ(wsp_parse(&db.v), nullptr);
}

}  // namespace

// A media number outside the named types, as a push PDU may carry it, is kept as it came
// and reads as "*/*"; the PDU as a peer sent it (headers shorter than the type) is refused.
TEST(WspParse, UnknownMediaNumbersAreKept) {
    std::string found = kuvtest::fuzz_case("wsp", "push-media-number-out-of-range.bin");
    // The size check makes sure the stored sample was really loaded; an empty input would be
    // refused as well and prove nothing.
    ASSERT_EQ(found.size(), 4u);
    Buf b(Bytes(found.begin(), found.end()));
    EXPECT_EQ(wsp_parse(&b.v), nullptr);

    Bytes pdu = compile(SI_XML);
    ASSERT_EQ(pdu[3], 0xAE);
    // The SI header has one content-type byte and no value length, which puts the media number at
    // index 3. Setting the top bit turns 0x61 into 0xE1. The document still carries its public id
    // 0x05, so it parses although the media type is unknown.
    pdu[3] = 0xE1;  // media 0x61
    Buf odd(pdu);
    Wsp w(wsp_parse(&odd.v));
    ASSERT_NE(w.w, nullptr);
    EXPECT_EQ(w.w->wellknown_contenttype, 0x61);
    EXPECT_EQ(std::string(w.w->contenttype.ptr), "*/*");
}
