// The SMS TPDU codec: address and user-data fields, SMS-SUBMIT of an entry with its
// service-centre field, SMS-DELIVER and SMS-SUBMIT read back into entries, the +CMGL line
// reader, and tshark's gsm_sms dissector as an independent reader of the PDUs.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "connectors/connector-convert.h"
#include "connectors/connector.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "messages/udh.h"
#include "support/logcapture.h"
#include "support/testdir.h"
#include "support/tshark.h"
#include "webmail/webmail.h"

namespace {

struct Conn {
    connector_t *c;
    connectorchild_t *cc;
    connectorthread_t *ct;
    Conn() {
        c = connector_create("gsm");
        c->protocol = PROTOCOL_GSM;
        cc = connector_createchild(c);
        ct = connectorthread_create(cc, 0);
    }
    ~Conn() {
        connectorthread_free(ct);
        pbuf_append(c->deathrow, cc);
        connector_free(c);
    }
};

struct Buf {
    vbuf_t v;
    Buf() { vbuf_init0(&v); }
    ~Buf() { vbuf_freeptr(&v); }
    std::string str() const { return std::string(v.ptr ? v.ptr : "", v.len); }
};

std::string opt(QE *qe, int key) {
    int len = 0;
    const char *s = qe_option_get2(qe, key, &len);
    return s ? std::string(s, size_t(len)) : std::string();
}

// A user data header of the given bytes (length octet included).
udh_t *header(const std::vector<unsigned char> &bytes) {
    int used = 0;
    return udh_parse(nullptr, bytes.data(), &used, int(bytes.size()));
}

const std::vector<unsigned char> kConcat16 = {6, 8, 4, 0x12, 0x34, 2, 1};  // 7 octets
const std::vector<unsigned char> kConcat8 = {5, 0, 3, 0xAA, 2, 1};         // 6 octets

TEST(GsmTpdu, AddressFields) {
    struct Case {
        const char *addr;
        int ton, npi;
        const char *expect;
    } cases[] = {
        {"123", 1, 1, "039121F3"},
        {"123", 0, 0, "038021F3"},
        {"4917", -1, -1, "04809471"},
        {"", 2, 8, "00A8"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.addr);
        Buf b;
        gsm_encode_address(&b.v, k.addr, k.ton, k.npi);
        EXPECT_EQ(b.str(), k.expect);
    }
    char two[3];
    EXPECT_STREQ((get_octet_str_swapped("21F3", two), two), "12");
    EXPECT_STREQ((get_octet_str_swapped("f3", two), two), "3");
}

const char kUcs2H[] = {0, 'H', 0};

TEST(GsmTpdu, UserData) {
    struct Case {
        const char *name;
        int charcode;
        const char *text;
        std::vector<unsigned char> hdr;
        const char *expect;
    } cases[] = {
        {"7-bit", 1, "hello", {}, "05E8329BFD06"},
        {"7-bit, 7-octet header: no fill", 1, "0123456789", kConcat16,
         "12"
         "06080412340201"
         "B0986C46ABD96EB81C"},
        {"7-bit, 6-octet header: one fill bit", 1, "0123456789", kConcat8,
         "11"
         "050003AA0201"
         "6031D98C56B3DD7039"},
        {"8-bit with header", 2, "AB", kConcat8,
         "08"
         "050003AA0201"
         "4142"},
        {"UCS-2", 4, kUcs2H, {}, "020048"},
        {"empty", 1, "", {}, "00"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Buf b;
        int len = k.charcode == 4 ? 2 : int(strlen(k.text));
        int n = gsm_encode_message(&b.v, k.charcode, k.text, len, k.hdr.data(), int(k.hdr.size()));
        EXPECT_EQ(b.str(), k.expect);
        EXPECT_EQ(n, int(strlen(k.expect)));
    }
    char hex[32];
    EXPECT_EQ(gsm_encode("hello", hex, 5, 0), 9);  // semi-octets, as an address length
    EXPECT_STREQ(hex, "E8329BFD06");
}

// An entry to 123 (TON 1, NPI 1) saying hello, as a connector would send it.
QE *hello_entry() {
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_DESTADDR, "123");
    qe_option_replaceint(qe, QRP_KEY_DESTADDRTON, 1);
    qe_option_replaceint(qe, QRP_KEY_DESTADDRNPI, 1);
    qe_option_replace(qe, QRP_KEY_MESSAGE, "hello");
    return qe;
}

TEST(GsmTpdu, SubmitOfAnEntry) {
    Conn conn;
    QE *qe = hello_entry();
    Buf b;
    EXPECT_EQ(gsm_encode_qe(&b.v, conn.cc, qe), 30);
    EXPECT_EQ(b.str(), "1100039121F30000A705E8329BFD06");

    // Reply path and a header change the first octet.
    qe_option_replaceint(qe, QRP_KEY_REPLYPATH, 1);
    qe->udh = header(kConcat8);
    Buf r;
    gsm_encode_qe(&r.v, conn.cc, qe);
    EXPECT_EQ(r.str().substr(0, 2), "D1");
    qe_free0(qe);
}

// A TPDU is written the same whether the output takes it in one piece or field by field (a
// buffer with a length limit): for every coding, header and text length (past the stack
// buffers too), after text already in the buffer, and cut at the limit when it is reached.
TEST(GsmTpdu, SubmitIsTheSameInOnePieceAndFieldByField) {
    Conn conn;
    QE *qe = hello_entry();
    std::string text;
    for (int i = 0; i < 600; i++) text.push_back(char('A' + i % 26));
    const std::vector<unsigned char> *headers[] = {nullptr, &kConcat8, &kConcat16};
    for (int charcode : {1, 2}) {
        for (const auto *h : headers) {
            udh_t *udh = h ? header(*h) : nullptr;
            for (const char *dest : {"", "1", "123", "46701234567"}) {
                for (int len : {0, 1, 7, 8, 160, 300, 600}) {
                    SCOPED_TRACE(std::to_string(charcode) + " " + std::to_string(len) + " `" +
                                 dest + "'" + (h ? " header" : ""));
                    Buf whole, limited, cut;
                    vbuf_append(&whole.v, "07");
                    int n =
                        gsm_encodepdu(&whole.v, conn.ct, qe, charcode, udh, dest, text.data(), len);
                    EXPECT_EQ(n, int(whole.v.len) - 2);
                    EXPECT_EQ(whole.str().size() % 2, 0u);
                    vbuf_setmaxlen(&limited.v, 1u << 20);
                    vbuf_append(&limited.v, "07");
                    EXPECT_EQ(gsm_encodepdu(&limited.v, conn.ct, qe, charcode, udh, dest,
                                            text.data(), len),
                              n);
                    EXPECT_EQ(limited.str(), whole.str());
                    vbuf_setmaxlen(&cut.v, 21);
                    gsm_encodepdu(&cut.v, conn.ct, qe, charcode, udh, dest, text.data(), len);
                    EXPECT_EQ(cut.str(), whole.str().substr(2, 21));
                }
            }
            udh_free(udh);
        }
    }
    qe_free0(qe);
}

// The connector's flags choose the coding octet of an entry's TPDU as they do for the
// modem's own sends.
TEST(GsmTpdu, SubmitFollowsTheConnectorFlags) {
    struct Case {
        connector_flagword_t index;
        int flag, charcode, msgclass;
        const char *dcs;
    } cases[] = {
        {CONNECTOR_FLAGS2, 0, 2, -1, "F5"},
        {CONNECTOR_FLAGS2, CONNECTOR_FLAG2_USE_DCS4_FOR_8BIT, 2, -1, "04"},
        {CONNECTOR_FLAGS1, 0, 1, 0, "F0"},
        {CONNECTOR_FLAGS1, CONNECTOR_FLAG_USESUBUNIT, 1, 0, "00"},
    };
    for (const Case &k : cases) {
        Conn conn;
        if (k.flag) connector_setflags(conn.c, k.index, k.flag);
        QE *qe = hello_entry();
        qe_option_replaceint(qe, QRP_KEY_CHARCODE, k.charcode);
        if (k.msgclass >= 0) qe_option_replaceint(qe, QRP_KEY_MSGCLASS, k.msgclass);
        Buf b;
        gsm_encode_qe(&b.v, conn.cc, qe);
        EXPECT_EQ(b.str().substr(14, 2), k.dcs) << k.flag << " " << k.charcode;
        qe_free0(qe);
    }
}

TEST(GsmTpdu, ServiceCentreField) {
    struct Case {
        const char *name;
        const char *sca;
        bool nosca;
        const char *expect;
    } cases[] = {
        {"SCAADDR", "4917", false, "03919471"},
        {"odd SCAADDR", "491", false, "039194F1"},
        {"modem's own", nullptr, false, "00"},
        {"GSMNOSCA", nullptr, true, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Conn conn;
        if (k.sca) {
            connector_option_add(conn.c, QRP_KEY_SCAADDR, k.sca);
            connector_option_addint(conn.c, QRP_KEY_SCAADDRTON, 1);
            connector_option_addint(conn.c, QRP_KEY_SCAADDRNPI, 1);
        }
        if (k.nosca) conn.ct->connector_flags[0] |= CONNECTOR_FLAG_GSMNOSCA;
        Buf b;
        gsm_encode_sca(&b.v, conn.ct);
        EXPECT_EQ(b.str(), k.expect);
    }
}

const char kSca[] = "07911326040000F0";

// SMS-DELIVER from 1234 with the given first octet, DCS and user data (UDL included).
std::string deliver(const char *first, const char *dcs, const char *ud) {
    return std::string(first) + "04812143" + "00" + dcs + "21302140000000" + ud;
}

TEST(GsmTpdu, DeliverRead) {
    struct Case {
        const char *name;
        std::string pdu;
        bool nosca_in;
        std::string text;
        int charcode;
        bool udh, dlr;
    } cases[] = {
        {"7-bit", kSca + deliver("04", "00", "05E8329BFD06"), false, "hello", 0, false, false},
        {"7-bit without centre", deliver("04", "00", "05E8329BFD06"), true, "hello", 0, false,
         false},
        {"8-bit", kSca + deliver("04", "04", "03414243"), false, "ABC", 2, false, false},
        {"UCS-2", "00" + deliver("04", "08", "0400480069"), false, std::string("\0H\0i", 4), 4,
         false, false},
        {"7-bit after a header", "00" + deliver("44", "00", "0C050003AA0201D06536FB0D"), false,
         "hello", 0, true, false},
        {"8-bit after a header", "00" + deliver("64", "04", "08050003AA02014142"), false, "AB", 2,
         true, true},
        {"the longest service centre field",
         "FF91" + std::string(2 * 254, '1') + deliver("04", "00", "05E8329BFD06"), false, "hello",
         0, false, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Conn conn;
        if (k.nosca_in) conn.c->flags3 |= CONNECTOR_FLAG3_GSMNOSCA_IN;
        QE *qe = gsm_unpack_tpdu(conn.cc, k.pdu.data(), int(k.pdu.size()));
        ASSERT_NE(qe, nullptr);
        EXPECT_EQ(opt(qe, QRP_KEY_MESSAGE), k.text);
        EXPECT_EQ(qe_option_getint(qe, QRP_KEY_CHARCODE, 0), k.charcode);
        EXPECT_EQ(opt(qe, QRP_KEY_ORIGSOURCEADDR), "1234");
        EXPECT_EQ(opt(qe, QRP_KEY_SOURCEADDR), "1234");
        EXPECT_EQ(opt(qe, QRP_KEY_DESTADDR), "");
        EXPECT_EQ(qe_option_getint(qe, QRP_KEY_SOURCEADDRTON, -1), 0);
        EXPECT_EQ(qe_option_getint(qe, QRP_KEY_SOURCEADDRNPI, -1), 1);
        EXPECT_EQ(qe->udh != nullptr, k.udh);
        if (k.udh) {
            EXPECT_EQ(udh_length(qe->udh), 6);
        }
        EXPECT_EQ(qe_option_getint(qe, QRP_KEY_DLR, 0), k.dlr ? 1 : 0);
        qe_free0(qe);
    }
}

// Hex digits are written and read many at a time: every length around the step, every
// byte value, lower-case digits, and a pair holding a non-digit (read as 0, as before) give
// what one octet at a time gives.
TEST(GsmTpdu, EightBitUserDataOfEveryLength) {
    Conn conn;
    conn.c->flags3 |= CONNECTOR_FLAG3_GSMNOSCA_IN;
    auto hexof = [](const std::string &bytes, const char *digits) {
        std::string h;
        for (unsigned char b : bytes) h += std::string{digits[b >> 4], digits[b & 15]};
        return h;
    };
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 140}) {
        SCOPED_TRACE(n);
        std::string bytes;
        for (size_t i = 0; i < n; i++) bytes += char((i * 97 + n) & 0xFF);
        Buf ud;
        gsm_encode_message(&ud.v, 2, bytes.data(), int(n), nullptr, 0);
        std::string upper = hexof(bytes, "0123456789ABCDEF");
        EXPECT_EQ(ud.str(), hexof(std::string(1, char(n)), "0123456789ABCDEF") + upper);
        for (const std::string &digits : {upper, hexof(bytes, "0123456789abcdef")}) {
            std::string pdu = deliver("04", "04", (ud.str().substr(0, 2) + digits).c_str());
            QE *qe = gsm_unpack_tpdu(conn.cc, pdu.data(), int(pdu.size()));
            ASSERT_NE(qe, nullptr);
            EXPECT_EQ(opt(qe, QRP_KEY_MESSAGE), bytes);
            qe_free0(qe);
        }
        for (size_t bad = 0; bad < n; bad += 5) {
            std::string digits = upper, want = bytes;
            digits[2 * bad + (bad % 2)] = "G:/@g`"[bad % 6];
            want[bad] = 0;
            std::string pdu = deliver("04", "04", (ud.str().substr(0, 2) + digits).c_str());
            QE *qe = gsm_unpack_tpdu(conn.cc, pdu.data(), int(pdu.size()));
            ASSERT_NE(qe, nullptr);
            EXPECT_EQ(opt(qe, QRP_KEY_MESSAGE), want) << digits;
            qe_free0(qe);
        }
    }
}

std::string hexof(const unsigned char *p, size_t n) {
    std::string h;
    for (size_t i = 0; i < n; i++)
        h += std::string{"0123456789ABCDEF"[p[i] >> 4], "0123456789ABCDEF"[p[i] & 15]};
    return h;
}

// A user data header of h octets (none for 0): one element filling it, for the septet tables;
// it leaves a fill of (7 - 8h mod 7) mod 7 bits and takes (8h + 6) / 7 septets.
std::vector<unsigned char> septet_header(int h) {
    std::vector<unsigned char> hdr;
    if (h) {
        hdr = {(unsigned char)(h - 1), 0x70, (unsigned char)(h - 3)};
        hdr.resize(size_t(h), 0x5A);
    }
    return hdr;
}

// Every length of a message, after headers that leave every fill from none to six bits, gives
// the octets gsm_encode2 packs, and a DELIVER of them reads back as the text (the eighth bit of
// each byte dropped).
TEST(GsmTpdu, SeptetUserDataOfEveryLength) {
    Conn conn;
    conn.c->flags3 |= CONNECTOR_FLAG3_GSMNOSCA_IN;
    for (int h : {0, 3, 4, 5, 6, 7, 8, 9}) {
        std::vector<unsigned char> hdr = septet_header(h);
        int fill = h ? (7 - (8 * h) % 7) % 7 : 0, hseptets = (8 * h + 6) / 7;
        for (int n = 0; hseptets + n <= 160; n++) {
            SCOPED_TRACE(testing::Message() << "header " << h << ", " << n << " characters");
            std::string text, want;
            for (int i = 0; i < n; i++) {
                text += char((i * 37 + n + h) & 0xFF);
                want += char((i * 37 + n + h) & 0x7F);
            }
            std::vector<unsigned char> packed(size_t(n) + 2);
            int octets = gsm_encode2(text.data(), packed.data(), n, fill);
            unsigned char udl = (unsigned char)(hseptets + n);
            Buf ud;
            gsm_encode_message(&ud.v, 1, text.data(), n, hdr.data(), h);
            ASSERT_EQ(ud.str(), hexof(&udl, 1) + hexof(hdr.data(), hdr.size()) +
                                    hexof(packed.data(), size_t(octets)));
            // A SUBMIT written into one reservation ends in the same user data.
            udh_t *udh = h ? header(hdr) : nullptr;
            Buf submit;
            gsm_encodepdu(&submit.v, conn.ct, nullptr, 1, udh, "", text.data(), n);
            udh_free(udh);
            ASSERT_GE(submit.str().size(), ud.str().size());
            EXPECT_EQ(submit.str().substr(submit.str().size() - ud.str().size()), ud.str());
            std::string pdu = deliver(h ? "44" : "04", "00", ud.str().c_str());
            QE *qe = gsm_unpack_tpdu(conn.cc, pdu.data(), int(pdu.size()));
            ASSERT_NE(qe, nullptr);
            EXPECT_EQ(opt(qe, QRP_KEY_MESSAGE), want);
            if (h) {
                ASSERT_NE(qe->udh, nullptr);
                EXPECT_EQ(udh_length(qe->udh), h);
            }
            qe_free0(qe);
        }
    }
    // Hex septets after any fill, whole fill octets included.
    for (int fill = 0; fill < 16; fill++) {
        for (int n = 0; n <= 40; n++) {
            std::string text;
            for (int i = 0; i < n; i++) text += char((i * 53 + fill) & 0xFF);
            std::vector<unsigned char> packed(size_t(n) + 4);
            int octets = gsm_encode2(text.data(), packed.data(), n, fill);
            char hex[128];
            gsm_encode(text.data(), hex, n, fill);
            EXPECT_EQ(hex, hexof(packed.data(), size_t(octets))) << fill << " " << n;
        }
    }
}

// Septet user data reads the same from lower-case digits, and a pair that is not two digits
// reads as a zero octet wherever it stands: in the first steps (the octet two words of septets
// share, and one of the second word only), the last ones or the very last octet, after every
// fill. The octets as gsm_decode2 reads them are the answer.
TEST(GsmTpdu, SeptetUserDataFromAnyDigits) {
    Conn conn;
    conn.c->flags3 |= CONNECTOR_FLAG3_GSMNOSCA_IN;
    for (int h : {0, 3, 4, 5, 6, 7, 8, 9}) {
        std::vector<unsigned char> hdr = septet_header(h);
        int fill = h ? (7 - (8 * h) % 7) % 7 : 0, hseptets = (8 * h + 6) / 7;
        for (int n : {1, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 47, 100, 150}) {
            if (hseptets + n > 160) continue;
            std::string text;
            for (int i = 0; i < n; i++) text += char((i * 41 + n + 3 * h) & 0x7F);
            std::vector<unsigned char> packed(size_t(n) + 2);
            int octets = gsm_encode2(text.data(), packed.data(), n, fill);
            Buf ud;
            gsm_encode_message(&ud.v, 1, text.data(), n, hdr.data(), h);
            std::string upper = ud.str(), lower = upper;
            size_t body = 2 + 2 * size_t(h);
            for (size_t k = body; k < lower.size(); k++) lower[k] = char(tolower(lower[k]));
            struct Bad {
                int octet, digit;
                char c;
            } bads[] = {{-1, 0, 0},           {CONNECTOR_FLAGS1, 0, 'G'},
                        {0, 1, ':'},          {7, 1, 'G'},
                        {9, 0, '/'},          {octets / 2, 1, '/'},
                        {octets - 8, 0, 'g'}, {octets - 2, 1, '@'},
                        {octets - 1, 0, '`'}, {octets - 1, 1, ' '}};
            for (const std::string &digits : {upper, lower}) {
                for (const Bad &b : bads) {
                    if (b.octet >= octets || (b.c && b.octet < 0)) continue;
                    SCOPED_TRACE(testing::Message()
                                 << "header " << h << ", " << n << " characters, octet " << b.octet
                                 << " digit " << b.digit << " " << digits);
                    std::string d = digits;
                    std::vector<unsigned char> want = packed;
                    if (b.c) {
                        d[body + 2 * size_t(b.octet) + size_t(b.digit)] = b.c;
                        want[size_t(b.octet)] = 0;
                    }
                    std::vector<char> chars(size_t(n) + 1);
                    gsm_decode2(want.data(), chars.data(), n, fill);
                    std::string pdu = deliver(h ? "44" : "04", "00", d.c_str());
                    QE *qe = gsm_unpack_tpdu(conn.cc, pdu.data(), int(pdu.size()));
                    ASSERT_NE(qe, nullptr);
                    EXPECT_EQ(opt(qe, QRP_KEY_MESSAGE), std::string(chars.data(), size_t(n)));
                    qe_free0(qe);
                }
            }
        }
    }
}

// The septet loops run with 256-bit registers where the processor has them and with 128-bit
// ones elsewhere: both widths write the same SUBMIT and read the same DELIVER for every length
// and fill, the octets gsm_encode2 packs and the characters gsm_decode2 reads, also with a pair
// that is not two digits at any octet of the longest texts.
TEST(GsmTpdu, SeptetLoopsGiveTheSameBytesInEitherWidth) {
    int start = gsm_tpdu_vectors(-1);
    struct Restore {
        int width;
        ~Restore() { gsm_tpdu_vectors(width); }
    } restore{start};
    std::vector<int> widths = {0};
    if (gsm_tpdu_vectors(1) == 1)
        widths.push_back(1);
    else
        std::printf("the processor has no 256-bit integer registers: one width tested\n");
    Conn conn;
    conn.c->flags3 |= CONNECTOR_FLAG3_GSMNOSCA_IN;
    for (int h : {0, 3, 4, 5, 6, 7, 8, 9}) {
        std::vector<unsigned char> hdr = septet_header(h);
        int fill = h ? (7 - (8 * h) % 7) % 7 : 0, hseptets = (8 * h + 6) / 7;
        for (int n = 0; n <= 160; n++) {
            SCOPED_TRACE(testing::Message() << "header " << h << ", " << n << " characters");
            std::string text, want;
            for (int i = 0; i < n; i++) {
                text += char((i * 59 + 7 * n + h) & 0xFF);
                want += char((i * 59 + 7 * n + h) & 0x7F);
            }
            std::vector<unsigned char> packed(size_t(n) + 2);
            int octets = gsm_encode2(text.data(), packed.data(), n, fill);
            std::string ud = hexof(packed.data(), size_t(octets));
            std::vector<std::string> submits;
            for (int w : widths) {
                ASSERT_EQ(gsm_tpdu_vectors(w), w);
                udh_t *udh = h ? header(hdr) : nullptr;
                Buf submit;
                gsm_encodepdu(&submit.v, conn.ct, nullptr, 1, udh, "", text.data(), n);
                udh_free(udh);
                std::string s = submit.str();
                ASSERT_GE(s.size(), ud.size());
                EXPECT_EQ(s.substr(s.size() - ud.size()), ud) << "width " << w;
                submits.push_back(s);
            }
            EXPECT_EQ(submits.front(), submits.back());
            // A DELIVER of the same user data, read as it is and with one bad pair.
            unsigned char udl = (unsigned char)(hseptets + n);
            std::string body = hexof(&udl, 1) + hexof(hdr.data(), hdr.size()) + ud;
            size_t at = 2 + 2 * size_t(h);
            std::vector<int> bad = {-1};
            if (n == 160 || n == 159 || n == 128 || n == 33)
                for (int k = 0; k < octets; k++) bad.push_back(k);
            for (int k : bad) {
                std::string d = body;
                std::vector<unsigned char> p = packed;
                if (k >= 0) {
                    d[at + 2 * size_t(k) + size_t(k % 2)] = "G:/g@` "[k % 7];
                    p[size_t(k)] = 0;
                }
                std::vector<char> chars(size_t(n) + 1);
                gsm_decode2(p.data(), chars.data(), n, fill);
                std::string expect(chars.data(), size_t(n));
                if (k < 0) {
                    EXPECT_EQ(expect, want);
                }
                // The digits in a block of their own size, unterminated: a read past them is
                // caught by the sanitizer builds.
                std::string pdu = deliver(h ? "44" : "04", "00", d.c_str());
                std::vector<char> exact(pdu.begin(), pdu.end());
                for (int w : widths) {
                    ASSERT_EQ(gsm_tpdu_vectors(w), w);
                    QE *qe = gsm_unpack_tpdu(conn.cc, exact.data(), int(exact.size()));
                    ASSERT_NE(qe, nullptr);
                    EXPECT_EQ(opt(qe, QRP_KEY_MESSAGE), expect) << "width " << w << " bad " << k;
                    qe_free0(qe);
                }
            }
        }
    }
}

// The user data length is one octet: a text longer than it can count is cut where the count
// ends (the header's share taken first), written into one reservation and field by field
// alike, so that the length always announces the user data that follows and the TPDU reads
// back.
TEST(GsmTpdu, UserDataLengthNeverWraps) {
    Conn conn;
    conn.c->flags3 |= CONNECTOR_FLAG3_GSMNOSCA_IN;
    std::string text;
    for (int i = 0; i < 600; i++) text.push_back(char('a' + i % 26));
    struct Case {
        const char *name;
        int charcode;
        const std::vector<unsigned char> *hdr;
        int len, kept;
        const char *udl;
    } cases[] = {
        {"8-bit", 2, nullptr, 300, 255, "FF"},
        {"8-bit, as long as it may be", 2, nullptr, 255, 255, "FF"},
        {"8-bit after a header", 2, &kConcat16, 256, 248, "FF"},
        {"8-bit after a header, as long as it may be", 2, &kConcat16, 248, 248, "FF"},
        {"UCS-2, cut at a whole character", 4, nullptr, 600, 254, "FE"},
        {"UCS-2 after a header of an odd length", 4, &kConcat8, 300, 248, "FE"},
        {"UCS-2 after a header of an even length", 4, &kConcat16, 300, 248, "FF"},
        {"7-bit after a header", 1, &kConcat16, 255, 247, "FF"},
        {"7-bit after a header with fill", 1, &kConcat8, 300, 248, "FF"},
        {"7-bit, as long as it may be", 1, nullptr, 255, 255, "FF"},
        {"short", 2, nullptr, 140, 140, "8C"},
    };
    for (const Case &k : cases) {
        for (bool limited : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (limited ? ", field by field" : ""));
            udh_t *udh = k.hdr ? header(*k.hdr) : nullptr;
            Buf b;
            if (limited) vbuf_setmaxlen(&b.v, 1u << 20);
            QE *qe = hello_entry();
            kuvtest::LogCapture log;
            gsm_encodepdu(&b.v, conn.ct, qe, k.charcode, udh, "123", text.data(), k.len);
            udh_free(udh);
            qe_free0(qe);
            EXPECT_EQ(log.contains("cut to"), k.kept < k.len);
            // First octet, TP-MR, the address 123, TP-PID, TP-DCS, TP-VP: 18 digits.
            std::string pdu = b.str();
            ASSERT_GT(pdu.size(), 20u);
            EXPECT_EQ(pdu.substr(18, 2), k.udl);
            int h = k.hdr ? int(k.hdr->size()) : 0;
            size_t body = k.charcode == 1 ? size_t((7 * (k.kept + (8 * h + 6) / 7) + 7) / 8)
                                          : size_t(k.kept + h);
            EXPECT_EQ(pdu.size(), 20 + 2 * body);
            QE *back = gsm_unpack_tpdu(conn.cc, pdu.data(), int(pdu.size()));
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(opt(back, QRP_KEY_MESSAGE), text.substr(0, size_t(k.kept)));
            qe_free0(back);
        }
    }
    // The user data alone is cut the same way.
    Buf ud;
    gsm_encode_message(&ud.v, 2, text.data(), 400, nullptr, 0);
    EXPECT_EQ(ud.str().size(), 2u + 2 * 255);
    EXPECT_EQ(ud.str().substr(0, 2), "FF");
}

TEST(GsmTpdu, SubmitReadBack) {
    Conn conn;
    conn.c->flags3 |= CONNECTOR_FLAG3_GSMNOSCA_IN;
    QE *qe = hello_entry();
    qe->udh = header(kConcat16);
    Buf b;
    gsm_encode_qe(&b.v, conn.cc, qe);
    qe_free0(qe);
    QE *back = gsm_unpack_tpdu(conn.cc, b.v.ptr, b.v.len);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(opt(back, QRP_KEY_ORIGDESTADDR), "123");
    EXPECT_EQ(qe_option_getint(back, QRP_KEY_DESTADDRTON, -1), 1);
    EXPECT_EQ(qe_option_getint(back, QRP_KEY_DESTADDRNPI, -1), 1);
    EXPECT_EQ(opt(back, QRP_KEY_MESSAGE), "hello");
    ASSERT_NE(back->udh, nullptr);
    EXPECT_EQ(udh_length(back->udh), 7);
    qe_free0(back);
}

// Address digits are written and read several at a time: every digit count around the
// steps gives what a pair at a time gives (gsm_encode_address writing, get_octet_str_swapped
// reading), whether or not more of the TPDU follows the field, and so does a field with an F
// or a NUL in a high place before its last pair.
TEST(GsmTpdu, AddressDigitsOfEveryLength) {
    Conn conn;
    conn.c->flags3 |= CONNECTOR_FLAG3_GSMNOSCA_IN;
    auto hex2 = [](unsigned v) {
        char h[3];
        snprintf(h, sizeof h, "%02X", v & 0xFF);
        return std::string(h);
    };
    // The field's digits as a pair at a time reads them.
    auto pairwise = [](const std::string &digits) {
        std::string out;
        for (size_t i = 0; i < digits.size(); i += 2) {
            char pair[3] = {digits[i], digits[i + 1], 0}, one[3];
            get_octet_str_swapped(pair, one);
            out += one;
        }
        return out;
    };
    for (size_t n = 0; n <= 21; n++) {
        std::string dest;
        for (size_t i = 0; i < n; i++) dest.push_back("0123456789*#+"[(i * 7 + n) % 13]);
        SCOPED_TRACE("`" + dest + "'");
        QE *qe = hello_entry();
        qe_option_replace(qe, QRP_KEY_DESTADDR, dest.c_str());
        Buf whole, field;
        gsm_encode_qe(&whole.v, conn.cc, qe);
        gsm_encode_address(&field.v, dest.c_str(), 1, 1);
        EXPECT_EQ(whole.str().substr(4, field.str().size()), field.str());
        EXPECT_EQ(whole.str().substr(4 + field.str().size()), "0000A705E8329BFD06");
        QE *back = gsm_unpack_tpdu(conn.cc, whole.v.ptr, int(whole.v.len));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(opt(back, QRP_KEY_ORIGDESTADDR), dest);
        EXPECT_EQ(opt(back, QRP_KEY_MESSAGE), "hello");
        qe_free0(back);
        qe_free0(qe);
    }
    // A stored destination that holds a NUL is written up to the NUL, as before.
    for (size_t n = 2; n <= 18; n++) {
        for (size_t at = 0; at < n; at++) {
            std::string dest(n, '7');
            dest[at] = '\0';
            SCOPED_TRACE(::testing::Message() << n << " NUL at " << at);
            QE *qe = hello_entry();
            qe_option_replace2(qe, QRP_KEY_DESTADDR, dest.data(), int(n));
            Buf whole, field;
            gsm_encode_qe(&whole.v, conn.cc, qe);
            gsm_encode_address(&field.v, dest.c_str(), 1, 1);
            EXPECT_EQ(whole.str(), "1100" + field.str() + "0000A705E8329BFD06");
            qe_free0(qe);
        }
    }
    // Fields as a modem may send them: lower-case and upper-case fillers, an F or a NUL in a
    // high place before the last pair, a NUL in a low place.
    std::vector<std::string> fields;
    for (size_t octets = 1; octets <= 10; octets++) {
        std::string plain;
        for (size_t i = 0; i < octets; i++) plain += hex2(unsigned(0x10 * (i % 10) + (9 - i % 10)));
        fields.push_back(plain);
        for (const char *last : {"F", "f"}) {
            std::string filled = plain;
            filled[2 * octets - 2] = last[0];
            fields.push_back(filled);
        }
        for (size_t at = 0; at + 1 < octets; at++) {
            std::string f = plain;
            f[2 * at] = 'F';
            fields.push_back(f);
            std::string hi = plain;
            hi[2 * at] = '\0';
            fields.push_back(hi);
            std::string lo = plain;
            lo[2 * at + 1] = '\0';
            fields.push_back(lo);
        }
    }
    for (const std::string &digits : fields) {
        for (const char *rest : {"", "05E8329BFD06"}) {
            std::string pdu = "0100" + hex2(unsigned(digits.size())) + "81" + digits + "0000" +
                              (*rest ? rest : "00");
            SCOPED_TRACE(pdu);
            QE *back = gsm_unpack_tpdu(conn.cc, pdu.data(), int(pdu.size()));
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(opt(back, QRP_KEY_ORIGDESTADDR), pairwise(digits));
            qe_free0(back);
        }
    }
}

TEST(GsmTpdu, BadPdusRefused) {
    struct Case {
        const char *name;
        std::string pdu;
        const char *log;
    } cases[] = {
        {"odd", "0004048121F", "tpdu length is odd (11), hex data is invalid"},
        {"cut in the originator", "0004048121",
         "parse error at offset 8 in `0004048121', wanted 2 more bytes"},
        {"cut in the centre", "0791132604", "wanted 6 more bytes"},
        {"text cut short", "00" + deliver("04", "00", "05E8329B"), "wanted 4 more bytes"},
        {"header longer than the user data", "00" + deliver("44", "04", "03050003AA0201"),
         "unusable user data header"},
        {"header septets beyond UDL", "00" + deliver("44", "00", "02050003AA0201"),
         "unusable user data header"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Conn conn;
        kuvtest::LogCapture log;
        EXPECT_EQ(gsm_unpack_tpdu(conn.cc, k.pdu.data(), int(k.pdu.size())), nullptr);
        EXPECT_TRUE(log.contains(k.log));
    }
}

TEST(GsmTpdu, CmglLines) {
    struct Case {
        const char *line;
        int rc, index, stat;
    } cases[] = {
        {"+CMGL: 3,1,,24", 0, 3, 1},   {"+CMGL: 12,0,\"\",30", 0, 12, 0},
        {"+CMGL: 7, 3", 0, 7, 3},      {"+CMGL: 7", -1, 0, 0},
        {"+CMGL:", -1, 0, 0},          {"+CMGL: x,1", -1, 0, 0},
        {"+CMTI: \"SM\",1", -1, 0, 0}, {"OK", -1, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        int index = 0, stat = 0;
        EXPECT_EQ(gsm_cmgl_line(k.line, &index, &stat), k.rc);
        EXPECT_EQ(index, k.index);
        EXPECT_EQ(stat, k.stat);
    }
}

// An exported-PDU capture that hands each TPDU to tshark's gsm_sms dissector, with the
// direction that tells SMS-SUBMIT (towards the centre) from SMS-DELIVER.
class SmsCapture {
   public:
    SmsCapture() {
        kuvtest::put32le(file_, 0xa1b2c3d4);
        file_.insert(file_.end(), {2, 0, 4, 0});
        kuvtest::put32le(file_, 0);
        kuvtest::put32le(file_, 0);
        kuvtest::put32le(file_, 65535);
        kuvtest::put32le(file_, 252);  // upper-layer PDUs
    }
    void add(const std::string &hex, bool submit) {
        kuvtest::Bytes rec;
        const char name[] = "gsm_sms";
        kuvtest::put16be(rec, 12);  // dissector name
        kuvtest::put16be(rec, 8);
        rec.insert(rec.end(), name, name + 7);
        rec.push_back(0);
        kuvtest::put16be(rec, 35);  // direction
        kuvtest::put16be(rec, 4);
        kuvtest::put32be(rec, submit ? 1 : 0);
        kuvtest::put16be(rec, 0);
        kuvtest::put16be(rec, 0);
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            rec.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
        kuvtest::put32le(file_, 1700000000 + n_++);
        kuvtest::put32le(file_, 0);
        kuvtest::put32le(file_, uint32_t(rec.size()));
        kuvtest::put32le(file_, uint32_t(rec.size()));
        file_.insert(file_.end(), rec.begin(), rec.end());
    }
    void save(const std::string &path) const {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(file_.data()), std::streamsize(file_.size()));
    }

   private:
    kuvtest::Bytes file_;
    uint32_t n_ = 0;
};

TEST(GsmTpdu, TsharkReadsThePdus) {
    if (!kuvtest::have_tshark()) GTEST_SKIP() << "tshark not installed";
    Conn conn;
    struct Case {
        std::string pdu;  // without the service-centre field
        bool submit;
        std::vector<std::string> expect;  // MTI, DA, OA, TON, UDL, text, UDH length
    } cases[] = {
        {"", true, {"1", "123", "", "1", "5", "hello", ""}},
        {"", true, {"1", "123", "", "1", "18", "0123456789", "6"}},
        {"", true, {"1", "123", "", "1", "17", "0123456789", "5"}},
        {deliver("04", "00", "05E8329BFD06"), false, {"0", "", "1234", "0", "5", "hello", ""}},
        {deliver("44", "00", "0C050003AA0201D06536FB0D"),
         false,
         {"0", "", "1234", "0", "12", "hello", "5"}},
        {deliver("04", "08", "0400480069"), false, {"0", "", "1234", "0", "4", "Hi", ""}},
    };
    const std::vector<unsigned char> *headers[] = {nullptr, &kConcat16, &kConcat8};
    for (int i = 0; i < 3; i++) {
        QE *qe = hello_entry();
        if (i) qe_option_replace(qe, QRP_KEY_MESSAGE, "0123456789");
        if (headers[i]) qe->udh = header(*headers[i]);
        Buf b;
        gsm_encode_qe(&b.v, conn.cc, qe);
        cases[i].pdu = b.str();
        qe_free0(qe);
    }
    kuvtest::TestDir dir;
    SmsCapture cap;
    for (const Case &k : cases) cap.add(k.pdu, k.submit);
    std::string pcap = dir.file("sms.pcap");
    cap.save(pcap);
    auto rows =
        kuvtest::dissect(dir, pcap,
                         {"gsm_sms.tp-mti", "gsm_sms.tp-da", "gsm_sms.tp-oa",
                          "gsm_sms.dis_field_addr.num_type", "gsm_sms.tp.user_data_length",
                          "gsm_sms.sms_text", "gsm_sms.dis_field_udh.user_data_header_length"});
    ASSERT_EQ(rows.size(), std::size(cases));
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(cases[i].pdu);
        EXPECT_EQ(rows[i], cases[i].expect);
    }
}

}  // namespace
