// Splitting an entry into PDUs: part lengths per character code, cut points that keep
// escaped and surrogate characters whole, the concatenation element, the part limit with
// TRUNCATE and REJECT, entries that already are parts, and texts that cannot fit at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/connector-split.h"
#include "connectors/connector.h"
#include "foundation/pbuf.h"
#include "foundation/vbufenc.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "messages/udh.h"
#include "support/logcapture.h"
#include "support/testdir.h"

namespace {

// Renders a header as hex so a whole header can be compared as one string. The buffer's pointer
// may still be null when nothing was written, hence the fallback to "". The text is copied into s
// before the buffer is freed.
std::string udhhex(const udh_t *udh) {
    vbuf_t v;
    vbuf_init0(&v);
    udh_generatehex(udh, &v);
    std::string s(v.ptr ? v.ptr : "", v.len);
    vbuf_freeptr(&v);
    return s;
}

// Each test gets its own SMPP connector, connector child and result list. The limits set here, 160
// characters and 4 parts with longmode 0, are what the expected numbers below rest on; tests that
// need others change c_ before they split.
class SplitTest : public ::testing::Test {
   protected:
    void SetUp() override {
        c_ = connector_create("smsc");
        c_->type = CONNECTOR_TYPE_OUTGOING;
        c_->protocol = PROTOCOL_SMPP;
        c_->messagelength = 160;
        c_->longmessage = 4;
        c_->longmode = 0;
        c_->loglevel = 6;
        // What the configuration sets before reading a section.
        c_->force_charcode = c_->default_charcode_text_out = CONNECTOR_UNSET;
        // Here -1 stands for unset, so that the DLR wish of the entry decides, as the test of the
        // first part's dlr needs.
        c_->default_dlr_out = c_->force_dlr_out = -1;
        c_->flags2 |= CONNECTOR_FLAG2_DLR_SUPPORT;
        cc_ = connectorchild_create(c_, 0);
        // The list owns the PDUs put into it and frees them through this callback, so a test must
        // not free one itself.
        pbuf_init(&list_, 4, 0, [](void *p) { qepdu_free(static_cast<qepdu_t *>(p)); });
    }
    void TearDown() override {
        pbuf_destroy(&list_);
        qe_free0(qe_);
        connectorchild_destroy(cc_);
        connector_free(c_);
    }

    // An entry of text in a code: the connector may send that code only, so the text is
    // sent as it is.
    QE *entry(const std::string &text, int charcode) {
        // Overwrites qe_ without freeing it, so a test that makes a second entry calls qe_free0
        // first.
        qe_ = qe_create();
        qe_option_replace(qe_, QRP_KEY_DESTADDR, "4912345");
        qe_option_replace2(qe_, QRP_KEY_MESSAGE, text.data(), static_cast<int>(text.size()));
        qe_option_replaceint(qe_, QRP_KEY_CHARCODE, charcode);
        qe_option_replaceint(qe_, QRP_KEY_DLR, 1);
        // One bit per character code: code 4 gives 0x10, code 2 gives 0x80 and the others 0x1.
        // With a single code allowed there is nothing to convert to, and the part lengths can be
        // counted from the input bytes.
        c_->supported_output_encodings = charcode == 4 ? 0x10 : charcode == 2 ? 0x80 : 0x1;
        return qe_;
    }

    // The pointers are borrowed from list_ and are dead after the next pbuf_clear.
    std::vector<qepdu_t *> pdus() {
        std::vector<qepdu_t *> out;
        for (int i = 0; i < pbuf_size(&list_); i++)
            out.push_back(static_cast<qepdu_t *>(pbuf_getat(&list_, i)));
        return out;
    }

    // Lengths are in stored bytes: one per GSM-7 character, two per UCS-2 unit.
    std::vector<int> lengths() {
        std::vector<int> out;
        for (auto *p : pdus()) out.push_back(vbuf_length(&p->msg));
        return out;
    }

    kuvtest::TestDir dir_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    QE *qe_ = nullptr;
    pbuf_t list_;
};

struct LengthCase {
    const char *name;
    int charcode;
    std::string text;
    std::vector<int> parts;
};

// A message holds 140 octets, which is 160 septets. Once it is split, the 6 octet concatenation
// header leaves 134 octets, or 1072 bits, which is 153 whole septets. So 161 characters give 153 +
// 8.
TEST_F(SplitTest, PartLengthsByCodeAndCutPoint) {
    // The pair takes octets 133 to 136, so a cut at 134 would fall between its halves. The cut
    // moves back to 132, and the second part gets the pair and the three letters: 4 + 6 = 10.
    std::string ucs2_pair_at_cut(132, 'a');  // 66 units, then a pair over octet 134
    ucs2_pair_at_cut += std::string("\xD8\x3D\xDE\x00", 4);
    // The explicit length keeps the zero bytes, and the literal is in pieces because "\x00b" would
    // be read as the single byte 0x0B.
    ucs2_pair_at_cut += std::string(
        "\x00"
        "b"
        "\x00"
        "b"
        "\x00"
        "b",
        6);  // 142 octets
    // 152 + 2 + 7 = 161 characters, one too many for a single message. A cut at 153 would part the
    // escape from its "e", so the first part stops at 152 and the second holds 9.
    std::string esc_at_cut(152, 'x');
    esc_at_cut +=
        "\x1B"
        "e"
        "yyyyyyy";  // the escape is byte 153
    const LengthCase cases[] = {
        {"160 GSM-7 in one", 1, std::string(160, 'a'), {160}},
        {"161 GSM-7 in two", 1, std::string(161, 'a'), {153, 8}},
        {"UCS-2 surrogate moved whole", 4, ucs2_pair_at_cut, {132, 10}},
        {"GSM-7 escape kept with its char", 1, esc_at_cut, {152, 9}},
        {"140 octets 8-bit in one", 2, std::string(140, '\x01'), {140}},
        {"empty text still one PDU", 1, "", {0}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        pbuf_clear(&list_);
        // On the first pass qe_ is still null; later it is the entry of the case before.
        qe_free0(qe_);
        entry(tc.text, tc.charcode);
        int event = -1;
        ASSERT_EQ(connector_split(cc_, &list_, qe_, &event), 0);
        EXPECT_EQ(lengths(), tc.parts);
        // The number of parts is also recorded on the entry itself, and is 1 for an unsplit or
        // empty text.
        EXPECT_EQ(qe_option_getint(qe_, QRP_KEY_PDUSEQMAX, 0), (int)tc.parts.size());
        // A split that succeeds leaves the caller's event as it was.
        EXPECT_EQ(event, -1);
    }
}

TEST_F(SplitTest, TwoPartsCarryConcatenationAndOnlyTheFirstAsksForAReport) {
    entry(std::string(160, 'a'), 1);
    // refno is a counter shared by the whole process, so the test compares it with its earlier
    // value and not with a fixed number.
    int before = refno;
    ASSERT_EQ(connector_split(cc_, &list_, qe_, nullptr), 0);
    EXPECT_EQ(refno, before);  // one part: no reference used
    ASSERT_EQ(pdus().size(), 1u);
    EXPECT_EQ(pdus()[0]->udh, nullptr);

    pbuf_clear(&list_);
    qe_free0(qe_);
    entry(std::string(161, 'a'), 1);
    ASSERT_EQ(connector_split(cc_, &list_, qe_, nullptr), 0);
    auto p = pdus();
    ASSERT_EQ(p.size(), 2u);
    char ref[3];
    snprintf(ref, sizeof ref, "%02X", refno);
    // Read as octets: 05 header octets follow, element 00 with 03 octets of data, then the
    // reference, 02 parts in all and the number of this part. The reference must be the same in
    // both parts, or a handset could not join them.
    EXPECT_EQ(udhhex(p[0]->udh), std::string("050003") + ref + "0201");
    EXPECT_EQ(udhhex(p[1]->udh), std::string("050003") + ref + "0202");
    EXPECT_EQ(p[0]->seqno, 1);
    EXPECT_EQ(p[1]->seqno, 2);
    // The entry asks for a report once, so just one of its PDUs may ask for it.
    EXPECT_NE(p[0]->dlr, 0);
    EXPECT_EQ(p[1]->dlr, 0);
    EXPECT_EQ(vbuf_tostring(&p[1]->destaddr), std::string("4912345"));
    EXPECT_EQ(qe_option_getint(qe_, QRP_KEY_PDUSEQMAX, 0), 2);
}

// With longmode 0 the surplus is dropped and the split succeeds; with 1 it returns 18 and sets the
// reject event. In both modes the four parts made up to the limit stay in the list, so a caller
// has to go by the return value and not by the list being filled.
TEST_F(SplitTest, PartLimitTruncatesOrRejects) {
    struct {
        int longmode;
        int rc;
        int event;
        size_t made;
    } cases[] = {{0, 0, -1, 4}, {1, 18, CONNECTOR_EVENT_REJECT, 4}};
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.longmode);
        // A new capture for each pass, so a TRUNCATE line logged by the first case can't be
        // counted for the second.
        kuvtest::LogCapture log;
        pbuf_clear(&list_);
        qe_free0(qe_);
        c_->longmode = tc.longmode;
        // 4 * 153 + 1 = 613 characters, so the fifth part would hold a single one.
        entry(std::string(153 * 4 + 1, 'a'), 1);  // five parts
        int event = -1;
        EXPECT_EQ(connector_split(cc_, &list_, qe_, &event), tc.rc);
        EXPECT_EQ(event, tc.event);
        EXPECT_EQ(pdus().size(), tc.made);
        bool truncated = false;
        for (auto &l : log.lines())
            if (l.text.find(") TRUNCATE ERR (info=\"0 Truncated\")") != std::string::npos)
                truncated = true;
        EXPECT_EQ(truncated, tc.longmode == 0);
    }
}

// LONGMESSAGE 0 cuts a long message to its first part (or refuses it) instead of making no
// part at all, which left the entry nowhere.
TEST_F(SplitTest, NoPartLimitStillSendsTheFirstPart) {
    c_->longmessage = 0;
    for (int longmode : {0, 1}) {
        SCOPED_TRACE(longmode);
        pbuf_clear(&list_);
        qe_free0(qe_);
        c_->longmode = longmode;
        entry(std::string(300, 'a'), 1);
        int event = -1;
        // 300 characters need two parts. The first is made in both modes, but with longmode 1 the
        // result is still 18.
        EXPECT_EQ(connector_split(cc_, &list_, qe_, &event), longmode == 0 ? 0 : 18);
        EXPECT_EQ(pdus().size(), 1u);
    }
}

// 200 characters are over the 160 limit, yet an entry with its own concatenation element must not
// be cut again: new numbers would clash with those its sender gave the parts.
TEST_F(SplitTest, AnEntryThatIsAlreadyAPartIsSentWhole) {
    entry(std::string(200, 'a'), 1);
    qe_->udh = udh_create(0);
    qe_->udh->concatref = 7;
    qe_->udh->concatseq = 2;
    qe_->udh->concatmax = 3;
    ASSERT_EQ(connector_split(cc_, &list_, qe_, nullptr), 0);
    auto p = pdus();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(vbuf_length(&p[0]->msg), 200);
    // The header goes out as it came in. On the wire the total (03) stands before the part number
    // (02).
    EXPECT_EQ(udhhex(p[0]->udh),
              "0500030703"
              "02");
}

TEST_F(SplitTest, NoRoomForTextAnswers15InsteadOfEmptyParts) {
    // A header of 140 octets fills the message; one of 139 leaves a single septet, and a
    // text that starts with an escaped character cannot be cut there.
    struct {
        // The whole header is fieldlen + 3 octets: its length octet, the element's id and the
        // element's length. 137 gives 140 and leaves nothing; 136 gives 139 and leaves 8 bits,
        // room for one septet where the escaped character needs two.
        int fieldlen;
        std::string text;
        int charcode;
    } cases[] = {{137, "abc", 2}, {136, std::string("\x1B\x65\x1B\x65", 4), 1}};
    c_->longmessage = 1;
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.fieldlen);
        pbuf_clear(&list_);
        qe_free0(qe_);
        entry(tc.text, tc.charcode);
        // The first octet counts what follows it, the id, the length and the data, hence fieldlen
        // + 2.
        std::string raw = std::string(1, (char)(tc.fieldlen + 2)) + "\x70" +
                          std::string(1, (char)tc.fieldlen) + std::string(tc.fieldlen, '\x55');
        int consumed = 0;
        qe_->udh = udh_parse(udh_create(0), raw.data(), &consumed, (int)raw.size());
        ASSERT_NE(qe_->udh, nullptr);
        ASSERT_EQ(udh_length(qe_->udh), tc.fieldlen + 3);
        EXPECT_EQ(connector_split(cc_, &list_, qe_, nullptr), 15);
        // The list may be empty here; what must not be in it is a part without text.
        for (auto *p : pdus()) EXPECT_GT(vbuf_length(&p->msg), 0);
    }
}

}  // namespace
