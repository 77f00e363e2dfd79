// MIME parts turned into the binary MMS body of an entry (read back by the MMS body
// decoder), and the status and message id of MM7 and PAP replies.
#include "webmail/mmsout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/memory.h"
#include "messages/keyword.h"
#include "messages/mm1.h"

namespace {

// Builds one part without subparts. A null type or name leaves that field unset, so the encoder
// has to find one itself. Type and name are heap copies, independent of the caller's literals;
// data is a C string, so "" gives a body of length 0.
mimepart_t *leaf(const char *type, const char *name, const char *data) {
    mimepart_t *p = mimepart_create();
    if (type) p->content_type = xstrdup(type);
    if (name) p->name = xstrdup(name);
    p->body = vbuf_createbuf(data);
    return p;
}

// Builds a container part that has subparts and no body of its own. Its list is created with the
// part destructor, so the subparts belong to the container and a test must not free them
// separately.
mimepart_t *multi(const char *type, std::initializer_list<mimepart_t *> subs) {
    mimepart_t *p = mimepart_create();
    p->content_type = xstrdup(type);
    p->parts = pbuf_create(4, 4, mimemail_freepart_obj);
    for (mimepart_t *s : subs) pbuf_append(p->parts, s);
    return p;
}

// The entry's MESSAGE read back as an MMS body: "name type data;" per part.
std::string readback(QE *qe) {
    int len = 0;
    const char *msg = qe_option_get2(qe, QRP_KEY_MESSAGE, &len);
    mms_t *m = mms_create();
    // The MESSAGE value is binary and may hold NUL bytes, so the copy goes by length and not by
    // string end.
    m->body->body = vbuf_createbuf2(msg, len);
    // Must run before the loop: it splits the raw body into the parts list read below.
    mms_parse_binarybody(m);
    std::string out;
    for (int i = 0; i < pbuf_size(m->body->parts); i++) {
        mimepart_t *p = (mimepart_t *)pbuf_getat(m->body->parts, i);
        // The id is preferred over the name, and "?" marks a part with neither, so a lost name or
        // type shows up in the compared text. The body is added by its length.
        out += std::string(p->id     ? p->id
                           : p->name ? p->name
                                     : "?") +
               " " + (p->content_type ? p->content_type : "?") + " " +
               std::string(p->body ? p->body->ptr : "", p->body ? p->body->len : 0) + ";";
    }
    mms_destroy(m);
    return out;
}

// Gives the encoder four parts and expects three back. photo.JPG arrives as
// application/octet-stream and gets image/jpeg from its extension, in capitals here; text.txt has
// no type and gets text/plain; the empty part is dropped; of the multipart/alternative only the
// first choice is kept.
TEST(MmsBody, PartsNamesAndTypes) {
    pbuf_t *parts = pbuf_create(4, 4, mimemail_freepart_obj);
    pbuf_append(parts, leaf("application/octet-stream", "photo.JPG", "JPEG"));
    pbuf_append(parts, leaf(nullptr, "text.txt", "Hi"));
    pbuf_append(parts, leaf("text/plain", "empty.txt", ""));
    pbuf_append(parts,
                multi("multipart/alternative", {leaf("text/plain", "first.txt", "one"),
                                                leaf("text/html", "second.html", "<b>two</b>")}));
    QE *qe = qe_create();
    mms_encodebody(parts, qe);
    std::string got = readback(qe);
    // Each search string spans name, type and body with the closing semicolon, so a match proves
    // that the three belong to the same part.
    EXPECT_NE(got.find("photo.JPG image/jpeg JPEG;"), std::string::npos) << got;
    EXPECT_NE(got.find("text.txt text/plain Hi;"), std::string::npos) << got;
    EXPECT_NE(got.find("first.txt text/plain one;"), std::string::npos) << got;
    EXPECT_EQ(got.find("empty.txt"), std::string::npos) << got;
    EXPECT_EQ(got.find("second"), std::string::npos) << got;
    int hlen = 0;
    const char *h = qe_option_get2(qe, QRP_KEY_HEADER, &hlen);
    ASSERT_GT(hlen, 1);
    EXPECT_EQ((unsigned char)h[0], 0x84);  // Content-Type field
    qe_free0(qe);
    // The list still belongs to the test after mms_encodebody; freeing it also frees the leaves
    // and the container.
    pbuf_free(parts);
}

// Two images of the same type without names must not end up under one name, and each generated
// name ends in the extension of its type.
TEST(MmsBody, UnnamedPartsGetDistinctNames) {
    pbuf_t *parts = pbuf_create(4, 4, mimemail_freepart_obj);
    pbuf_append(parts, leaf("image/png", nullptr, "P1"));
    pbuf_append(parts, leaf("image/png", nullptr, "P2"));
    pbuf_append(parts, leaf("text/plain", nullptr, "T"));
    QE *qe = qe_create();
    mms_encodebody(parts, qe);
    std::string got = readback(qe);
    size_t a = got.find(".png image/png P1;"), b = got.find(".png image/png P2;");
    ASSERT_NE(a, std::string::npos) << got;
    ASSERT_NE(b, std::string::npos) << got;
    // The search text ".png image/png P1;" is 18 characters long, so a + 18 is where the second
    // part starts and b - a - 18 is the length of its name before ".png". With "x.png image/png
    // P1;y.png image/png P2;" a is 1 and b is 20, and the compared names are "x" and "y".
    EXPECT_NE(got.substr(0, a), got.substr(a + 18, b - a - 18)) << got;
    EXPECT_NE(got.find(".txt text/plain T;"), std::string::npos) << got;
    qe_free0(qe);
    pbuf_free(parts);
}

// A SMIL part's name far beyond any fixed field size is carried whole, not written past
// the end of a buffer.
TEST(MmsBody, LongSmilNameIsHeld) {
    // The full name is 6005 bytes with its extension, and it has to appear in the HEADER option
    // too, not just in the MESSAGE body.
    std::string name(6000, 's');
    name += ".smil";
    pbuf_t *parts = pbuf_create(4, 4, mimemail_freepart_obj);
    pbuf_append(parts, leaf("application/smil", name.c_str(), "<smil/>"));
    QE *qe = qe_create();
    mms_encodebody(parts, qe);
    int hlen = 0;
    const char *h = qe_option_get2(qe, QRP_KEY_HEADER, &hlen);
    EXPECT_GT(hlen, 6000);
    // The string is built with hlen, because a NUL among the binary header bytes would otherwise
    // end the search early.
    EXPECT_NE(std::string(h, hlen).find(name), std::string::npos);
    qe_free0(qe);
    pbuf_free(parts);
}

// Every header field an entry carries, in order, one string per option.
std::vector<std::string> header_fields(QE *qe) {
    std::vector<std::string> out;
    // An entry can hold several options under one key, so they are visited one by one. The lambda
    // captures nothing, as a plain function pointer requires, and reaches the vector through arg.
    qe_foreach_keyed_option(
        qe, QRP_KEY_HEADER,
        [](qrp_option_t *o, void *arg) {
            // Copied by length: a field such as the Transaction-Id contains its closing NUL.
            static_cast<std::vector<std::string> *>(arg)->emplace_back(o->vbuf.ptr, o->vbuf.len);
        },
        &out);
    return out;
}

TEST(MmsBody, TextAndMailBecomeMms) {
    QE *qe = qe_create();
    qe_set_id(qe, 4711);
    qe_option_replace(qe, QRP_KEY_MESSAGE, "Hi");
    mms_convertfrom_normal(qe);
    EXPECT_EQ(readback(qe), "text.txt text/plain Hi;");
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_MSGTYPE, 0), 7);
    // The content type (multipart/mixed), then the Transaction-Id: the entry's id as a text.
    std::vector<std::string> want = {std::string("\x84\xA3", 2), std::string("\x98"
                                                                             "4711\0",
                                                                             6)};
    // Comparing the whole vector also fixes the number and order of the fields. The second one has
    // 6 bytes: the field byte, the four digits and the NUL. Its literal is split after \x98
    // because the hex escape would otherwise swallow the digits.
    EXPECT_EQ(header_fields(qe), want);
    qe_free0(qe);

    qe = qe_create();
    qe_option_replace(
        qe, QRP_KEY_MESSAGE,
        "Subject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
        "boundary=\"zz\"\r\n\r\n--zz\r\nContent-Type: text/plain\r\n\r\nbody "
        "text\r\n--zz\r\nContent-Type: application/octet-stream; name=\"photo.JPG\"\r\n"
        "\r\nJPEG\r\n--zz--\r\n");
    // The mail's own headers, in MESSAGE, supply the boundary, and its parts replace the mail text
    // there. A result of 0 means converted.
    ASSERT_EQ(mms_convertfrom_email(nullptr, qe), 0);
    std::string got = readback(qe);
    EXPECT_NE(got.find("photo.JPG image/jpeg JPEG;"), std::string::npos) << got;
    // The text part has no name in the mail, so only its type and body are checked.
    EXPECT_NE(got.find("text/plain body text"), std::string::npos) << got;
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_MSGTYPE, 0), 7);
    qe_free0(qe);
}

// An MM7 status comes from StatusCode or from the number that starts a faultstring, so "4001 x"
// gives 4001. A PAP status is the code attribute; the id is the push-id even where a message-id is
// present, and the message-id for a badmessage-response. A known reply element without a code
// gives 0, while an unexpected or unreadable document gets an error status.
TEST(MmsReplies, StatusAndMessageId) {
    const struct {
        bool pap;
        const char *doc;
        int status;
        const char *id;
    } cases[] = {
        {false,
         "<Envelope><Body><SubmitRsp><Status><StatusCode>1000</StatusCode></Status>"
         "<MessageID>abc</MessageID></SubmitRsp></Body></Envelope>",
         1000, "abc"},
        {false,
         "<Envelope><Body><Fault><faultcode>env:Server</faultcode><faultstring>4001 x"
         "</faultstring></Fault></Body></Envelope>",
         4001, nullptr},
        {false, "<Envelope><Body><Other/></Body></Envelope>", 4003, nullptr},
        {false, "not xml", 2007, nullptr},
        {false, "<Envelope><Body><SubmitRsp/></Body></Envelope>", 0, nullptr},
        {true,
         "<pap><push-response push-id=\"q-1\"><response-result code=\"1001\" message-id=\"m\"/>"
         "</push-response></pap>",
         1001, "q-1"},
        {true, "<pap><badmessage-response code=\"2001\" message-id=\"m2\"/></pap>", 2001, "m2"},
        {true, "<pap><push-response/></pap>", 0, nullptr},
        {true, "", 2000, nullptr},
    };
    for (const auto &c : cases) {
        // Reset for each case, since the decoders leave it null when the reply names no id. A
        // returned id belongs to the caller, hence the zot_free at the end of the loop.
        char *id = nullptr;
        int len = (int)strlen(c.doc);
        int status =
            c.pap ? mms_decodepapreply(c.doc, len, &id) : mms_decodesoapreply(c.doc, len, &id);
        EXPECT_EQ(status, c.status) << c.doc;
        if (c.id) {
            EXPECT_STREQ(id, c.id) << c.doc;
        } else {
            EXPECT_EQ(id, nullptr) << c.doc;
        }
        zot_free(id);
    }
}

}  // namespace
