// SMPP delivery receipts: the texts of the eight layouts and the receipt TLVs written for
// report messages, the reading of received receipts (the usual layout and the fixed-width
// one) down to the report record handed to the tracking, and the id a client was given.
// The tracking's entry point is wrapped (see tests/CMakeLists.txt) so that the record this
// driver builds can be looked at as it is handed over.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <utility>
#include <string>
#include <vector>

#include "connectors/connector-split.h"
#include "connectors/connector.h"
#include "connectors/qeutil.h"
#include "foundation/util.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "smsc/smpp-private.h"
#include "smsc/smpp.h"
#include "support/connfixture.h"
#include "support/logcapture.h"
#include "support/smpp-golden.h"

namespace {

// What the driver handed to the tracking, copied before the record is freed.
struct Handed {
    std::string source, dest, keyword, statustext, infotext, err, service_type, mess;
    int status = 0, network_error = 0;
    time_t sdate = 0, ddate = 0;
    bool has_oh = false, has_post_response = false, has_proxydata = false;
    bool may_wait = false;  // offered to wait for its message's id, with the driver's answer
    std::vector<std::pair<int, std::string>> options;  // of info->oh: key, text
};
// One element for each record that reached the tracking, in the order of the calls. It is global
// because the wrapped functions are plain C functions with no access to the fixture; SetUp empties
// it.
std::vector<Handed> handed;
// What the wrapped functions return to the driver. The tests use 1 for a receipt taken, 0 for one
// refused and DLR_HELD for one that waits for its message's id; SetUp puts 1 back.
int handed_result = 1;

// Copies by length, so NULs inside a buffer survive, and a buffer without memory gives an empty
// string.
std::string str(const vbuf_t &v) {
    return std::string(v.ptr ? v.ptr : "", v.len);
}

}  // namespace

// Stands in for the tracking's entry point through the linker's wrap option, which is why it needs
// C linkage and exactly this name. It copies what the tests look at, then frees the record in the
// tracking's place, so nothing may use info after the call.
extern "C" int __wrap_dlr_extract_and_send(connectorchild_t *, const char *sourceaddr,
                                           const char *destaddr, dlrinfo_t *info, qeid_t *) {
    Handed h;
    // A null address is recorded as an empty string, so the tests cannot tell the two apart.
    h.source = sourceaddr ? sourceaddr : "";
    h.dest = destaddr ? destaddr : "";
    h.keyword = str(info->keyword);
    h.statustext = str(info->statustext);
    h.infotext = str(info->infotext);
    h.err = str(info->err);
    h.service_type = str(info->service_type);
    h.mess = std::string(info->mess ? info->mess : "", size_t(info->messlen));
    h.status = info->status;
    h.network_error = info->network_error;
    h.sdate = info->sdate;
    h.ddate = info->ddate;
    h.has_oh = info->oh != nullptr;
    if (info->oh)
        for (int i = 0; i < pbuf_size(&info->oh->options); i++) {
            // The list can have empty slots and options that are only marked as deleted. Both are
            // passed over, so that options holds just what a reader of the record would find.
            auto *o = static_cast<qrp_option_t *>(pbuf_getat(&info->oh->options, i));
            if (!o || qrp_option_isdeleted(o)) continue;
            int len = 0;
            const char *v = qrp_option_get2(o, &len);
            h.options.emplace_back(o->key, std::string(v ? v : "", v ? size_t(len) : 0));
        }
    // The pointers are reduced to yes or no, because what they point to is not to be touched once
    // the record is freed.
    h.has_post_response = info->post_response != nullptr;
    h.has_proxydata = info->proxydata != nullptr;
    handed.push_back(h);
    dlrinfo_free(info);
    return handed_result;
}

// The variant that lets a receipt wait. It goes through the plain wrapper, so both paths fill the
// same list, and then marks the entry just added with whether the driver passed an answer
// callback.
extern "C" int __wrap_dlr_extract_and_send_or_hold(connectorchild_t *cc, const char *sourceaddr,
                                                   const char *destaddr, dlrinfo_t *info,
                                                   dlr_hold_answer_t answer, uint64_t) {
    int rc = __wrap_dlr_extract_and_send(cc, sourceaddr, destaddr, info, nullptr);
    handed.back().may_wait = answer != nullptr;
    return rc;
}

namespace {

const time_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC
// kNow as YYMMDDhhmm, with its 20 seconds dropped. It holds only while TZ is UTC, as SetUp makes
// it.
const char *const kDate10 = "2311142213";

// Gives each test an SMPP connector, a thread structure pointing at it and a clean record of what
// was handed on. A test either writes receipts from entries made by report(), or reads them,
// through parse() for the text alone or through ReceiptOp for a whole PDU.
class Receipt : public ::testing::Test {
   protected:
    kuvtest::TestConn conn{"smsc", PROTOCOL_SMPP};
    connectorthread_t ct{};
    // Owns the entries made by report(). They are freed in TearDown, so a test must not free one
    // itself.
    std::vector<QE *> entries;

    void SetUp() override {
        // The receipt's dates are written and read without a zone. Fixing TZ, and calling tzset so
        // that it takes effect, makes them agree with kNow on any machine.
        setenv("TZ", "UTC", 1);
        tzset();
        ct.cc = &conn.cc;
        handed.clear();
        handed_result = 1;
    }
    void TearDown() override {
        for (QE *qe : entries) qe_free(qe);
    }

    // A report entry as the tracking builds it for the client: id, status, times.
    QE *report(const char *idin, int status) {
        QE *qe = qe_create_at(kNow);
        entries.push_back(qe);
        // Without SUBMITTS and DONETS on the entry, both dates of its receipt come out as kNow.
        qe_option_addtime(qe, QRP_KEY_STARTSECS, kNow);
        // A null idin leaves the option absent, which is not the same as an empty id; the tests of
        // smpp_update_id need it absent.
        if (idin) qe_option_replace(qe, QRP_KEY_MESSAGEIDIN, idin);
        qe_option_replaceint(qe, QRP_KEY_STATUS, status);
        // Marks the entry as a report. Tests that want a client's message overwrite this with 1.
        qe_option_replaceint(qe, QRP_KEY_MSGTYPE, DLR_MSGTYPE_DLR);
        return qe;
    }
    // Writes the receipt text in the given layout. The layout is set on the shared connector and
    // stays there after the call.
    std::string text_of(QE *qe, int layout) {
        conn.c.dlr_text_format = layout;
        vbuf_t out;
        vbuf_init0(&out);
        smpp_receipt_text(&conn.cc, qe, &out);
        std::string s = str(out);
        vbuf_freeptr(&out);
        return s;
    }
    // The body as parsed on its own (no TLVs): status, keyword, info text.
    dlrinfo_t *parse(const std::string &text) {
        // The record only borrows its text: mess points into the member parsed_text, so the bytes
        // stay in place while the body is read, even when the caller passed a temporary.
        dlrinfo_t *info = dlrinfo_create();
        parsed_text = text;
        info->mess = parsed_text.c_str();
        info->messlen = int32_t(parsed_text.size());
        smpp_handle_dlr_body(&conn.cc, info);
        // The borrowed pointer is taken out again before the record goes to the caller, since the
        // next parse() overwrites parsed_text. The caller frees the record with dlrinfo_free.
        info->mess = nullptr;
        return info;
    }
    std::string parsed_text;
};

// A received receipt as the decoder would leave it, from 4922 to 4911, with the body in
// short_message. Tests add TLVs or change fields before passing it on, and the destructor clears
// the operation, so it has to outlive the calls that read it.
struct ReceiptOp {
    smpp_op_t op;
    connectorresp_t resp{};
    explicit ReceiptOp(const std::string &text, unsigned cmd = SMPP_DELIVER_SM) {
        smpp_op_init(&op, nullptr, 0);
        op.header.command_id = cmd;
        op.header.trn = 9;
        // 4 is the receipt bit of esm_class; smpp_handle_message goes by it, as the test of
        // esm_class below shows.
        op.esm_class = 4;
        vbuf_append(&op.sourceaddr, "4922");
        vbuf_append(&op.destaddr, "4911");
        vbuf_append(&op.service_type, "CMT");
        // Added by length rather than as a C string, so an empty body or one with a NUL inside
        // goes in as it is.
        vbuf_append2(&op.shortmessage, text.data(), int(text.size()));
    }
    ~ReceiptOp() { smpp_op_clear(&op); }
};

/* Writing ------------------------------------------------------------------------------- */

TEST_F(Receipt, LayoutZeroOfADeliveredMessage) {
    QE *qe = report("12345", QRP_STATUS_DELIVERED);
    EXPECT_EQ(text_of(qe, 0), std::string("id:12345 sub:001 dlvrd:001 submit date:") + kDate10 +
                                  " done date:" + kDate10 + " stat:DELIVRD err:000 text:");
}

TEST_F(Receipt, EveryLayoutOfAFailedMessage) {
    QE *qe = report("7", QRP_STATUS_FAILED);
    // The two times differ by an hour, so a layout that mixed them up would show: 22:13 for the
    // submission and 23:13 for the end.
    qe_option_addtime(qe, QRP_KEY_SUBMITTS, kNow);
    qe_option_addtime(qe, QRP_KEY_DONETS, kNow + 3600);
    qe_option_replaceint(qe, QRP_KEY_MESSAGE_ERROR, 27);
    qe_option_replace(qe, QRP_KEY_SMPP_DLR_TEXT, "hello");
    const std::string s = "submit date:2311142213 done date:2311142313";
    const std::string d = "done date:2311142313";
    // The index is the layout number. Layouts 5 and 6 have no submit date, 3 and 4 no error code,
    // and 7 alone writes the dates with century and seconds.
    const std::vector<std::string> want = {
        "id:7 sub:001 dlvrd:001 " + s + " stat:UNDELIV err:027 text:hello",
        "id:7 " + s + " stat:UNDELIV err:027",
        "id:7 " + s + " stat:UNDELIV err:027 text:hello",
        "id:7 " + s + " stat:UNDELIV",
        "id:7 " + s + " stat:UNDELIV text:hello",
        "id:7 sub:001 dlvrd:001 " + d + " stat:UNDELIV err:027",
        "id:7 sub:001 dlvrd:001 " + d + " stat:UNDELIV err:027 text:hello",
        "id:7 submit date:20231114221320 done date:20231114231320 stat:UNDELIV err:027",
    };
    for (int layout = 0; layout < 8; layout++)
        EXPECT_EQ(text_of(qe, layout), want[size_t(layout)]) << "layout " << layout;
}

// The error code has three digits: 27 is written as 027 in decimal and 01b in hexadecimal. A
// buffered status on the entry wins over its message error, and a delivered message shows 000
// whatever error it holds.
TEST_F(Receipt, ErrorCodeDecimalHexAndBufferedFirst) {
    QE *qe = report("7", QRP_STATUS_FAILED);
    qe_option_replaceint(qe, QRP_KEY_MESSAGE_ERROR, 27);
    EXPECT_NE(text_of(qe, 1).find(" err:027"), std::string::npos);
    conn.c.flags2 |= CONNECTOR_FLAG2_DLR_ERR_HEX;
    EXPECT_NE(text_of(qe, 1).find(" err:01b"), std::string::npos);
    // Decimal again, so that the next check differs from the first in the buffered status alone.
    conn.c.flags2 &= ~CONNECTOR_FLAG2_DLR_ERR_HEX;
    // MESSAGE_ERROR is still 27 here; 005 shows that the buffered status is looked at first.
    qe_option_replaceint(qe, QRP_KEY_BUFFEREDSTATUS, 5);
    EXPECT_NE(text_of(qe, 1).find(" err:005"), std::string::npos);
    QE *ok = report("7", QRP_STATUS_DELIVERED);
    qe_option_replaceint(ok, QRP_KEY_MESSAGE_ERROR, 27);
    EXPECT_NE(text_of(ok, 1).find(" err:000"), std::string::npos);
}

TEST_F(Receipt, StatusWords) {
    // Several statuses share a word, ENROUTE for both INPROCESS and QUEUED for example, so the
    // word cannot be turned back into the exact status. A value that is no status at all, 0, gives
    // UNKNOWN.
    const std::pair<int, const char *> rows[] = {
        {QRP_STATUS_DELIVERED, "DELIVRD"}, {QRP_STATUS_INPROCESS, "ENROUTE"},
        {QRP_STATUS_FAILED, "UNDELIV"},    {QRP_STATUS_DELETED, "DELETED"},
        {QRP_STATUS_EXPIRED, "EXPIRED"},   {QRP_STATUS_REJECTED, "REJECTD"},
        {QRP_STATUS_CANCELED, "DELETED"},  {QRP_STATUS_QUEUED, "ENROUTE"},
        {QRP_STATUS_ORPHANED, "UNKNOWN"},  {QRP_STATUS_RELAYED, "BUFFERD"},
        {QRP_STATUS_UNKNOWN, "UNKNOWN"},   {0, "UNKNOWN"},
    };
    for (const auto &[status, word] : rows) EXPECT_STREQ(smpp_statustextfromqrp(status), word);
}

// The layouts as printf reads them, with the arguments each one takes: the text written must
// be what printf makes of them, whatever the lengths of id and text.
TEST_F(Receipt, EveryLayoutWritesWhatPrintfWouldForIdsAndTextsOfAnyLength) {
    // Indexed by layout number. The dates are passed as twelve digits: %.10s cuts them to the
    // minute, while layout 7 puts "20" in front and keeps all twelve, so 231114221320 becomes
    // 2311142213 or 20231114221320.
    const char *const formats[8] = {
        "id:%s sub:001 dlvrd:001 submit date:%.10s done date:%.10s stat:%s err:%s text:%.*s",
        "id:%s submit date:%.10s done date:%.10s stat:%s err:%s",
        "id:%s submit date:%.10s done date:%.10s stat:%s err:%s text:%.*s",
        "id:%s submit date:%.10s done date:%.10s stat:%s",
        "id:%s submit date:%.10s done date:%.10s stat:%s text:%.*s",
        "id:%s sub:001 dlvrd:001 done date:%.10s stat:%s err:%s",
        "id:%s sub:001 dlvrd:001 done date:%.10s stat:%s err:%s text:%.*s",
        "id:%s submit date:20%.12s done date:20%.12s stat:%s err:%s",
    };
    // With 254 and 300 characters the id alone takes the receipt past its limit of 255, so the cut
    // falls inside the id; with 200 it can fall in the fields after it.
    const std::string ids[] = {"1", "1234567890123456789", std::string(200, '7'),
                               std::string(254, '8'), std::string(300, '9')};
    // 20 and 21 lie on either side of the cut made to the message text.
    const std::string texts[] = {"", "x", std::string(20, 't'), std::string(21, 'u'),
                                 std::string(240, 'v')};
    // The entry's error is -5 in both states. The failed one writes it in three places as -05, the
    // sign counted; the delivered one writes 000.
    const std::pair<int, const char *> states[] = {{QRP_STATUS_DELIVERED, "000"},
                                                   {QRP_STATUS_FAILED, "-05"}};
    const std::string s = "231114221320", d = "231114231320";
    for (const std::string &id : ids)
        for (const std::string &text : texts)
            for (const auto &[status, err] : states) {
                QE *qe = report(id.c_str(), status);
                qe_option_addtime(qe, QRP_KEY_SUBMITTS, kNow);
                qe_option_addtime(qe, QRP_KEY_DONETS, kNow + 3600);
                qe_option_replaceint(qe, QRP_KEY_MESSAGE_ERROR, -5);
                // An empty text is left unset, so the case covers an entry without the option.
                if (!text.empty()) qe_option_replace(qe, QRP_KEY_SMPP_DLR_TEXT, text.c_str());
                const char *w = smpp_statustextfromqrp(status);
                // The message text is cut to 20 characters before the whole receipt is cut, so the
                // length for %.*s is min(size, 20): 20 for the texts of 21 and 240.
                int tl = int(std::min<size_t>(text.size(), 20));
                const char *t = text.c_str(), *i = id.c_str(), *sd = s.c_str(), *dd = d.c_str();
                for (int layout = 0; layout < 8; layout++) {
                    // Roomy enough for the longest case uncut: an id of 300, a text of 20 and
                    // about 90 characters of labels, dates and words.
                    char want[512];
                    const char *f = formats[layout];
                    // Layouts are grouped by the arguments their format takes. A format and its
                    // case must be changed together, as the compiler cannot check a format chosen
                    // at run time.
                    switch (layout) {
                        case 0:
                        case 2:
                            snprintf(want, sizeof want, f, i, sd, dd, w, err, tl, t);
                            break;
                        case 1:
                        case 7:
                            snprintf(want, sizeof want, f, i, sd, dd, w, err);
                            break;
                        case 3:
                            snprintf(want, sizeof want, f, i, sd, dd, w);
                            break;
                        case 4:
                            snprintf(want, sizeof want, f, i, sd, dd, w, tl, t);
                            break;
                        case 5:
                            snprintf(want, sizeof want, f, i, dd, w, err);
                            break;
                        default:
                            snprintf(want, sizeof want, f, i, dd, w, err, tl, t);
                            break;
                    }
                    // The receipt is limited to 255 characters, so printf's result is cut at the
                    // same place. For a shorter result this writes behind its NUL and changes
                    // nothing.
                    want[255] = 0;
                    EXPECT_EQ(text_of(qe, layout), want)
                        << "layout " << layout << " id " << id.size() << " text " << text.size();
                }
            }
}

TEST_F(Receipt, HexIdsOfEveryWidthAreUpperCase) {
    conn.c.flags |= CONNECTOR_FLAG_HEXID;
    // The last row is the largest unsigned 64-bit number, so an id must not pass through a signed
    // type on its way to hexadecimal.
    const std::pair<const char *, const char *> rows[] = {
        {"0", "0"},
        {"9", "9"},
        {"10", "A"},
        {"4294967295", "FFFFFFFF"},
        {"1311768467463790320", "123456789ABCDEF0"},
        {"18446744073709551615", "FFFFFFFFFFFFFFFF"},
    };
    for (const auto &[in, want] : rows) {
        // The prefix compared is "id:", the id and the blank after it. The blank makes an id with
        // extra digits fail.
        QE *qe = report(in, QRP_STATUS_DELIVERED);
        EXPECT_EQ(text_of(qe, 3).substr(0, 3 + strlen(want) + 1), std::string("id:") + want + " ")
            << in;
    }
    // An entry's own id as the client got it, in the "0x" form kept for the receipt.
    kuvtest::TestConn target("out", PROTOCOL_SMPP);
    // Entry ids are signed 64-bit numbers, so INT64_MAX is the widest one here. The "0x" marks the
    // stored id as hexadecimal already.
    const std::pair<int64_t, const char *> ids[] = {
        {1, "0x1"}, {255, "0xFF"}, {INT64_MAX, "0x7FFFFFFFFFFFFFFF"}};
    conn.c.type = CONNECTOR_TYPE_INCOMING;
    for (const auto &[id, want] : ids) {
        QE *qe = report(nullptr, QRP_STATUS_DELIVERED);
        // report() makes a report, and on an incoming connector without the save flags
        // smpp_update_id leaves a report alone. Type 1 makes the entry a client's message, whose
        // id is recorded.
        qe_option_replaceint(qe, QRP_KEY_MSGTYPE, 1);
        qe_set_id(qe, id);
        smpp_update_id(&conn.cc, &target.c, qe);
        EXPECT_STREQ(qe_option_get(qe, QRP_KEY_MESSAGEIDIN), want);
    }
    // Without HEXID the same call stores the id in decimal and without a prefix.
    conn.c.flags &= ~CONNECTOR_FLAG_HEXID;
    QE *qe = report(nullptr, QRP_STATUS_DELIVERED);
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, 1);
    qe_set_id(qe, 1234567890123456789);
    smpp_update_id(&conn.cc, &target.c, qe);
    EXPECT_STREQ(qe_option_get(qe, QRP_KEY_MESSAGEIDIN), "1234567890123456789");
}

TEST_F(Receipt, TextIsCutAtTwentyAndTheWholeAt255) {
    QE *qe = report("1", QRP_STATUS_DELIVERED);
    qe_option_replace(qe, QRP_KEY_SMPP_DLR_TEXT, "abcdefghijklmnopqrstuvwxyz");
    std::string t = text_of(qe, 0);
    // 25 is "text:" with its 5 characters and the 20 that are kept, a to t.
    EXPECT_EQ(t.substr(t.size() - 25), "text:abcdefghijklmnopqrst");
    QE *longid = report(std::string(300, '9').c_str(), QRP_STATUS_DELIVERED);
    // "id:" and 252 digits make 255, so nothing of the later fields is left.
    EXPECT_EQ(text_of(longid, 0), "id:" + std::string(252, '9'));
    QE *noid = report(nullptr, QRP_STATUS_DELIVERED);
    // An entry without an id still gets the label, followed by the blank that separates it from
    // the next field.
    EXPECT_EQ(text_of(noid, 3).substr(0, 4), "id: ");
}

TEST_F(Receipt, TlvsOfADeliverSm) {
    QE *qe = report("123", QRP_STATUS_FAILED);
    qe_option_replaceint(qe, QRP_KEY_NETWORK_ERROR, 0x0102);
    qe_option_replaceint(qe, QRP_KEY_MESSAGE_ERROR, 27);
    smpp_op_t op;
    smpp_op_init(&op, nullptr, 0);
    op.header.command_id = SMPP_DELIVER_SM;
    smpp_set_receipt_optionals(&ct, &op, qe, SMPP_DELIVER_SM);
    vbuf_t body;
    vbuf_init0(&body);
    smpp_op_encode_optionals(&op, &body);
    std::string tlvs = str(body);
    // Looks for the bytes anywhere in the encoded options, so the checks do not depend on the
    // order of the TLVs. Each pattern is tag, length and value, which also fixes the length on the
    // wire.
    auto has = [&](const std::string &hex) {
        kuvtest::Bytes b = kuvtest::hx(hex);
        return tlvs.find(std::string(b.begin(), b.end())) != std::string::npos;
    };
    EXPECT_TRUE(has("0427 0001 05"));        // message_state UNDELIVERABLE
    EXPECT_TRUE(has("001E 0004 31323300"));  // "123" and one NUL
    EXPECT_TRUE(has("0423 0003 03 0102"));   // GSM, the network error first
    vbuf_freeptr(&body);
    smpp_op_clear(&op);

    // A delivered one: message_state DELIVERED, the id, and no network error at all.
    QE *ok = report("123", QRP_STATUS_DELIVERED);
    // The same operation is used for the next case, so it is initialised again after the clear;
    // otherwise fields of the failed receipt could show up in the delivered one.
    smpp_op_init(&op, nullptr, 0);
    op.header.command_id = SMPP_DELIVER_SM;
    smpp_set_receipt_optionals(&ct, &op, ok, SMPP_DELIVER_SM);
    vbuf_init0(&body);
    smpp_op_encode_optionals(&op, &body);
    tlvs = str(body);
    EXPECT_TRUE(has("0427 0001 02"));
    EXPECT_TRUE(has("001E 0004 31323300"));
    // Searches for the tag 0x0423 alone, so the TLV would be found with any value.
    EXPECT_EQ(tlvs.find(std::string("\x04\x23", 2)), std::string::npos);
    vbuf_freeptr(&body);
    smpp_op_clear(&op);

    // A submit_sm carries the network error alone, here from MESSAGE_ERROR.
    QE *q2 = report("123", QRP_STATUS_DELIVERED);
    qe_option_replaceint(q2, QRP_KEY_MESSAGE_ERROR, 27);
    smpp_op_init(&op, nullptr, 0);
    // The command is passed as an argument, and for a submit_sm the id and the state stay unset
    // although the entry has both.
    smpp_set_receipt_optionals(&ct, &op, q2, SMPP_SUBMIT_SM);
    EXPECT_EQ(op.receipted_message_id.len, 0u);
    EXPECT_LE(op.message_state2, 0);
    // Type byte 3, then the error in two bytes with the high one first: 27 is 00 1B.
    EXPECT_EQ(str(op.network_error_code), std::string("\x03\x00\x1b", 3));
    smpp_op_clear(&op);
}

// The receipt TLVs go with a deliver_sm on sessions above 3.3 and with every data_sm; a 3.3
// session's deliver_sm carries the text alone, and a receipt never goes as a 3.3 submit_sm.
TEST_F(Receipt, TlvsOnlyWhereTheSessionTakesThem) {
    // One entry serves all the rows and is freed in TearDown; the pdu of each row only points to
    // it.
    QE *qe = report("77", QRP_STATUS_DELIVERED);
    struct Row {
        int version;
        unsigned cmd;
        int rc;
        bool tlvs;
    } rows[] = {
        {34, SMPP_DELIVER_SM, 0, true}, {33, SMPP_DELIVER_SM, 0, false},
        {33, SMPP_DATA_SM, 0, true},    {34, SMPP_SUBMIT_SM, 0, false},  // the network error alone
        {33, SMPP_SUBMIT_SM, 6, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.version) + "/" + std::to_string(row.cmd));
        smpp_set_session_version(&conn.cc, row.version);
        auto *arg = static_cast<smpp_build_arg_t *>(calloc(1, sizeof(smpp_build_arg_t)));
        // The operation works in a buffer inside arg, so it must be cleared before arg is freed,
        // as is done at the end of the loop.
        smpp_op_init(&arg->op, arg->buf, sizeof arg->buf);
        arg->command_id = row.cmd;
        arg->op.header.command_id = row.cmd;
        qepdu_t *pdu = qepdu_create();
        pdu->qe = qe;
        pdu->charcode = 3;
        arg->qepdu = pdu;
        // data_sm has a builder of its own. deliver_sm and submit_sm share the other one, which
        // tells them apart by the command id set above.
        int rc = row.cmd == SMPP_DATA_SM ? smpp_build_data(&ct, arg) : smpp_build_submit(&ct, arg);
        EXPECT_EQ(rc, row.rc);
        // After a refusal, the 3.3 submit_sm with its 6, the operation's contents are not looked
        // at.
        if (rc == 0) {
            // The text is in one of the two fields, depending on the command, so joining them
            // reads it wherever it went.
            std::string text = str(arg->op.shortmessage) + str(arg->op.message_payload);
            EXPECT_EQ(text.substr(0, 6), "id:77 ");
            EXPECT_EQ(arg->op.receipted_message_id.len > 0, row.tlvs);
            EXPECT_EQ(arg->op.message_state2 > 0, row.tlvs);
        }
        smpp_op_clear(&arg->op);
        free(arg);
        qepdu_free(pdu);
    }
    smpp_set_session_version(&conn.cc, 0);
}

// Custom TLVs go out only where the connector allows them, in the order the entry holds
// them, with tags below 0x1400 and unreadable values left out.
TEST_F(Receipt, CustomTlvsFollowTheEntryWhereAllowed) {
    QE *qe = report("78", QRP_STATUS_DELIVERED);
    // An option of this kind is text: the tag, a colon and the value in hex digits. abcd becomes
    // the two bytes AB CD.
    qe_option_add(qe, QRP_KEY_SMPPOPTION, "0x1401:abcd");
    // This kind is binary: a byte with the length of the tag's text, the tag, then the raw value.
    // 6 is the length of "0x1402", and 1 + 6 + 3 gives the 10 passed as the length.
    qe_option_add2(qe, QRP_KEY_CUSTOM_OPTION,
                   "\x06"
                   "0x1402xyz",
                   10);
    qe_option_add(qe, QRP_KEY_SMPPOPTION, "5:ab");        // a standard tag: refused
    qe_option_add(qe, QRP_KEY_SMPPOPTION, "0x1403:abc");  // an odd count of hex digits
    qe_option_add(qe, QRP_KEY_SMPPOPTION, "5123:00ff");   // decimal 0x1403
    smpp_set_session_version(&conn.cc, 34);
    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        // The permission is set on the thread's own flags, in the second word; the connector's
        // flags2 is left as it was.
        ct.connector_flags[1] = allowed ? CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT : 0;
        auto *arg = static_cast<smpp_build_arg_t *>(calloc(1, sizeof(smpp_build_arg_t)));
        smpp_op_init(&arg->op, arg->buf, sizeof arg->buf);
        arg->command_id = SMPP_DELIVER_SM;
        arg->op.header.command_id = SMPP_DELIVER_SM;
        qepdu_t *pdu = qepdu_create();
        pdu->qe = qe;
        pdu->charcode = 3;
        arg->qepdu = pdu;
        ASSERT_EQ(smpp_build_submit(&ct, arg), 0);
        std::vector<std::pair<int, std::string>> custom;
        // Walks the list from front to back, so the comparison below checks the order as well as
        // the contents.
        for (int i = 0; i < pbuf_size(&arg->op.oh.options); i++) {
            auto *o = static_cast<qrp_option_t *>(pbuf_getat(&arg->op.oh.options, i));
            int len = 0;
            const char *v = o ? qrp_option_get2(o, &len) : nullptr;
            if (o && o->key >= 0x1400) custom.emplace_back(o->key, std::string(v ? v : "", len));
        }
        // Stays empty when custom options are not allowed. Otherwise three remain: tag 5 and the
        // odd-digit value are dropped, so the 0x1403 that goes out is the one written in decimal
        // as 5123.
        std::vector<std::pair<int, std::string>> want;
        if (allowed)
            want = {{0x1401, "\xab\xcd"}, {0x1402, "xyz"}, {0x1403, std::string("\x00\xff", 2)}};
        EXPECT_EQ(custom, want);
        smpp_op_clear(&arg->op);
        free(arg);
        qepdu_free(pdu);
    }
    ct.connector_flags[1] = 0;
    smpp_set_session_version(&conn.cc, 0);
}

/* The id the client was given ---------------------------------------------------------- */

TEST_F(Receipt, HexIdGivesTheSameIdInTextAndTlv) {
    conn.c.flags |= CONNECTOR_FLAG_HEXID;
    // A decimal engine id, the "0x" form smpp_update_id keeps, and an id that is no number.
    const std::pair<const char *, const char *> rows[] = {
        {"255", "FF"}, {"0xFF", "FF"}, {"0x1a", "1A"}, {"ab-12", "ab-12"}};
    for (const auto &[in, want] : rows) {
        QE *qe = report(in, QRP_STATUS_DELIVERED);
        // The comparison takes in the blank after the id, so FF would not pass for a longer id.
        EXPECT_EQ(text_of(qe, 1).substr(0, 3 + strlen(want) + 1), std::string("id:") + want + " ");
        smpp_op_t op;
        smpp_op_init(&op, nullptr, 0);
        smpp_set_receipt_optionals(&ct, &op, qe, SMPP_DELIVER_SM);
        // The TLV counts its ending NUL, so the length is one more than the id's: 3 bytes for FF.
        EXPECT_EQ(str(op.receipted_message_id), std::string(want) + '\0') << in;
        smpp_op_clear(&op);
    }
}

// Runs one entry through the cases in which its id is kept or not. The steps build on each other:
// type, flags and stored id are changed and put back between the calls, so their order matters.
TEST_F(Receipt, UpdateIdRecordsTheIdTheClientGot) {
    kuvtest::TestConn target("out", PROTOCOL_SMPP);
    QE *qe = report(nullptr, QRP_STATUS_DELIVERED);
    qe_option_replace(qe, QRP_KEY_ID, "255");
    conn.c.type = CONNECTOR_TYPE_OUTGOING;
    smpp_update_id(&conn.cc, &target.c, qe);  // an SMSC's report: neither connector asks for it
    EXPECT_EQ(qe_option_get(qe, QRP_KEY_MESSAGEIDIN), nullptr);
    // A client's message keeps it all the same: replace_sm looks the message up by it. Not
    // a report, even on an incoming connector.
    conn.c.type = CONNECTOR_TYPE_INCOMING;
    smpp_update_id(&conn.cc, &target.c, qe);
    EXPECT_EQ(qe_option_get(qe, QRP_KEY_MESSAGEIDIN), nullptr);
    // The type is remembered because the cases after this one need the entry to be a report again.
    int type = qe_option_getint(qe, QRP_KEY_MSGTYPE, 1);
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, 1);
    smpp_update_id(&conn.cc, &target.c, qe);
    EXPECT_STREQ(qe_option_get(qe, QRP_KEY_MESSAGEIDIN), "255");
    // Removed so that the next case has to store the id itself instead of finding this one.
    qe_option_delete(qe, QRP_KEY_MESSAGEIDIN);
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, type);
    conn.c.type = CONNECTOR_TYPE_OUTGOING;

    // With the target's flag set even a report keeps the id, on an outgoing connector too.
    target.c.flags2 |= CONNECTOR_FLAG2_SAVE_SMSCIDS;
    smpp_update_id(&conn.cc, &target.c, qe);
    EXPECT_STREQ(qe_option_get(qe, QRP_KEY_MESSAGEIDIN), "255");

    // The target's flag is cleared, so that the incoming side's flag alone causes the next store.
    // The id stored before, 255, is replaced by 0xFF.
    target.c.flags2 = 0;
    conn.c.flags2 |= CONNECTOR_FLAG2_SAVE_SMSCIDS_IN;
    conn.c.flags |= CONNECTOR_FLAG_HEXID;
    smpp_update_id(&conn.cc, &target.c, qe);
    EXPECT_STREQ(qe_option_get(qe, QRP_KEY_MESSAGEIDIN), "0xFF");
    // The receipt written later names FF, as the submit_sm_resp did, in text and TLV.
    EXPECT_EQ(text_of(qe, 1).substr(0, 6), "id:FF ");
}

// The level test made before a log call answers as the instance's own test in xlog_cb2.
TEST_F(Receipt, LogLinesAreTestedBeforeTheCallAsTheInstanceTestsThem) {
    // Goes through the connector's general level, its level for receipts, three facilities and the
    // message levels 0 to 6: 7 x 7 x 3 x 7 combinations, each compared with the instance's own
    // answer.
    for (int level = 0; level <= 6; level++)
        for (int dlrlevel = 0; dlrlevel <= 6; dlrlevel++) {
            conn.c.loglevel = level;
            conn.c.dlr_loglevel = dlrlevel;
            for (int fac : {XLOG_FAC_CONNECTOR, XLOG_FAC_DLR, XLOG_FAC_PDU})
                for (int l = 0; l <= 6; l++)
                    EXPECT_EQ(cc_logs_at(&conn.cc, fac | l),
                              connectorchild_logcheck(&conn.cc, fac | l) == 1)
                        << level << " " << dlrlevel << " " << fac << " " << l;
        }
    // Without a connector, or without an instance at all, the test says yes, so the line is not
    // lost before the log call can decide.
    connectorchild_t bare{};
    EXPECT_EQ(cc_logs_at(&bare, XLOG_DEBUG2), 1);
    EXPECT_EQ(cc_logs_at(nullptr, XLOG_DEBUG2), 1);
}

/* Reading the text ---------------------------------------------------------------------- */

TEST_F(Receipt, ParsesTheUsualLayout) {
    dlrinfo_t *info = parse(
        "id:ab12 submit date:2401011200 done date:2401011201 stat:EXPIRED err:000 Text:hello");
    EXPECT_EQ(info->status, QRP_STATUS_EXPIRED);
    EXPECT_EQ(str(info->keyword), "ab12");
    EXPECT_EQ(str(info->infotext), "hello");
    EXPECT_EQ(str(info->err), "000");
    EXPECT_EQ(str(info->statustext), "EXPIRED");
    struct tm tm = {};
    gmtime_r(&info->sdate, &tm);
    // tm_year counts from 1900, so 124 is 2024.
    EXPECT_EQ(tm.tm_year, 124);
    EXPECT_EQ(tm.tm_hour, 12);
    EXPECT_EQ(tm.tm_min, 0);
    EXPECT_EQ(info->ddate, info->sdate + 60);
    dlrinfo_free(info);

    // The submit date is optional and stays 0 when absent; the done date is not, as the shapeless
    // texts further down show.
    info = parse("id:7 done date:2401011200 stat:ACCEPTD");
    EXPECT_EQ(info->status, QRP_STATUS_RELAYED);
    EXPECT_EQ(str(info->keyword), "7");
    EXPECT_EQ(info->sdate, 0);
    EXPECT_GT(info->ddate, 0);
    dlrinfo_free(info);

    // Here the dates have fourteen digits, and extra fields stand between the error code and the
    // text. The text runs to the end, blanks included.
    info = parse(
        "id:9 sub:001 dlvrd:001 submit date:20240101120000 done date:20240101120000 "
        "stat:DELIVRD err:000 MCC:262 MNC:01 IMSI:262011234567890 text:x y");
    EXPECT_EQ(info->status, QRP_STATUS_DELIVERED);
    EXPECT_EQ(str(info->mcc), "262");
    EXPECT_EQ(str(info->mnc), "01");
    EXPECT_EQ(str(info->infotext), "x y");
    EXPECT_GT(info->sdate, 0);
    EXPECT_EQ(info->ddate, info->sdate);
    dlrinfo_free(info);
}

TEST_F(Receipt, DatesReadAsTheClockReadsThem) {
    // The reader keeps the times of recent hours; every date must still read as it would alone.
    const char *dates[] = {"2401011200",     "2401011259",     "2401011300",     "2401011200",
                           "20240101120059", "20240101125930", "20231231235959", "2402290000",
                           "9912312359",     "20991231235959", "2401011299"};
    // The second round meets the hours the first one left behind, so a date is read both before
    // and after its hour is known. The list mixes repeated hours, both date widths, a leap day,
    // the year 99 and a minute of 99.
    for (int round = 0; round < 2; round++) {
        for (const char *d : dates) {
            dlrinfo_t *info =
                parse(std::string("id:1 submit date:") + d + " done date:" + d + " stat:DELIVRD");
            // The reference is the parser called directly on the date, without what earlier texts
            // left behind.
            EXPECT_EQ(info->sdate, calc_parsetime(d, PROTOCOL_SMPP)) << d;
            dlrinfo_free(info);
        }
    }
}

// The fixed layout has no labels, only columns: 10 for the id, 3 and 3 for the counts, 10 and 10
// for the dates, 7 for the word and 3 for the error, 46 in all.
TEST_F(Receipt, ParsesTheFixedWidthLayout) {
    dlrinfo_t *info = parse(
        "0000012345001001240101120024010112"
        "01DELIVRD000");
    EXPECT_EQ(info->status, QRP_STATUS_DELIVERED);
    // The id keeps its leading zeros, as the column is taken over as text.
    EXPECT_EQ(str(info->keyword), "0000012345");
    EXPECT_GT(info->sdate, 0);
    dlrinfo_free(info);
    // A word the fixed layout does not know: no status and an empty stat text.
    info = parse(
        "0000012345001001240101120024010112"
        "01BUFFERD000");
    EXPECT_EQ(info->status, 0);
    EXPECT_EQ(str(info->statustext), "");
    dlrinfo_free(info);
    // Too short for it (45 characters or less).
    info = parse(
        "0000012345001001240101120024010112"
        "01DELIVRD");
    // Without the error code the text has 43 characters, so it is not taken for the fixed layout
    // although its word is a known one.
    EXPECT_EQ(info->status, 0);
    dlrinfo_free(info);
}

TEST_F(Receipt, UnknownOrShapelessTextsGiveNoStatus) {
    // Among these are a text without a done date, one with an unknown word and one whose label is
    // in capitals: the labels id, done date and stat are all needed, and "ID:" does not count as
    // "id:".
    for (const char *t : {"", "id:", "hello world", "id:1 stat:DELIVRD", "id:1 done date:1 stat:OK",
                          "ID:1 done date:2401011200 stat:DELIVRD"}) {
        dlrinfo_t *info = parse(t);
        EXPECT_EQ(info->status, 0) << t;
        dlrinfo_free(info);
    }
}

TEST_F(Receipt, OverlongFieldsAndMisshapenDatesStayUnset) {
    // Set up before the first text is read, because the last check on the dates looks for a line
    // logged along the way.
    kuvtest::LogCapture log;
    // One character more than the 64 an id may have. The id is then left empty rather than cut,
    // while the status is still read; the text with exactly 64 shows the limit itself.
    std::string longid(65, 'a');
    dlrinfo_t *info = parse("id:" + longid + " done date:2401011200 stat:DELIVRD");
    EXPECT_EQ(info->status, QRP_STATUS_DELIVERED);
    EXPECT_EQ(str(info->keyword), "");
    dlrinfo_free(info);
    info = parse("id:" + std::string(64, 'a') + " done date:2401011200 stat:DELIVRD");
    EXPECT_EQ(str(info->keyword), std::string(64, 'a'));
    dlrinfo_free(info);
    // Twelve digits would be read as their first ten; eleven digits, a letter: not dates, also
    // where the rest of the text names an hour the reader knows already.
    info = parse("id:1 submit date:2401011200 done date:20240101120000 stat:DELIVRD");
    // Ten and fourteen digits may be mixed in one receipt. This valid text also makes the hour
    // known to the reader before the misshapen dates below name it again.
    EXPECT_GT(info->sdate, 0);
    EXPECT_GT(info->ddate, 0);
    dlrinfo_free(info);
    // Wrong lengths of twelve and eleven, then letters in the minute, the hour and the seconds.
    // Each leaves both times at 0, yet the status beside them is still read.
    for (const char *d : {"240101120000", "24010112000", "24010112a0", "2401011a00",
                          "2024010112005x", "202401011a0000"}) {
        info = parse(std::string("id:1 submit date:") + d + " done date:" + d + " stat:DELIVRD");
        EXPECT_EQ(info->status, QRP_STATUS_DELIVERED) << d;
        EXPECT_EQ(info->sdate, 0) << d;
        EXPECT_EQ(info->ddate, 0) << d;
        dlrinfo_free(info);
    }
    EXPECT_TRUE(log.contains("bad sdatebuf `240101120000'"));
    // An over-long stat word is no word at all.
    info = parse("id:1 done date:2401011200 stat:" + std::string(40, 'D'));
    EXPECT_EQ(info->status, 0);
    EXPECT_EQ(str(info->statustext), "");
    dlrinfo_free(info);
}

TEST_F(Receipt, EveryLayoutAndStatusReadsBack) {
    // What each gateway status reads back as through its stat word.
    const std::pair<int, int> rows[] = {{1, 1}, {2, 10}, {3, 3},   {4, 4}, {5, 5}, {6, 6},
                                        {7, 4}, {8, 10}, {10, 10}, {9, 3}, {11, 3}};
    for (int layout = 0; layout < 8; layout++) {
        for (const auto &[status, back] : rows) {
            QE *qe = report("4711", status);
            qe_option_replaceint(qe, QRP_KEY_MESSAGE_ERROR, 27);
            qe_option_replace(qe, QRP_KEY_SMPP_DLR_TEXT, "some text");
            std::string t = text_of(qe, layout);
            dlrinfo_t *info = parse(t);
            EXPECT_EQ(info->status, back) << t;
            EXPECT_EQ(str(info->keyword), "4711") << t;
            EXPECT_GT(info->ddate, 0) << t;
            // Layouts 5 and 6 carry no submit date to read back.
            if (layout != 5 && layout != 6) {
                // Layout 7 alone keeps the seconds. The others drop them, and as kNow is 22:13:20
                // they read back 20 seconds earlier, at kNow - 20.
                EXPECT_EQ(info->sdate, layout == 7 ? kNow : kNow - kNow % 60) << t;
            }
            dlrinfo_free(info);
        }
    }
}

/* Reading a received receipt ---------------------------------------------------------- */

TEST_F(Receipt, HandsTheRecordOnWithTlvsOverTheText) {
    // The text says delivered and names 123. The TLVs set below say undeliverable and abc, so each
    // check shows which of the two sources won.
    ReceiptOp r("id:123 submit date:2401011200 done date:2401011201 stat:DELIVRD err:000 text:");
    r.op.message_state2 = 5;  // UNDELIVERABLE
    vbuf_append2(&r.op.receipted_message_id, "abc", 3);
    // One byte of type, then the error as 0x0102; only those two bytes reach network_error.
    vbuf_append2(&r.op.network_error_code, "\x03\x01\x02", 3);
    EXPECT_EQ(smpp_handle_dlr(&ct, &r.op, &r.op.header, &r.resp, nullptr), 0);
    ASSERT_EQ(handed.size(), 1u);
    const Handed &h = handed[0];
    EXPECT_EQ(h.status, QRP_STATUS_FAILED);
    EXPECT_EQ(h.keyword, "abc");
    EXPECT_EQ(h.network_error, 0x0102);
    EXPECT_EQ(h.source, "4911");  // the receipt's destination is the message's source
    EXPECT_EQ(h.dest, "4922");
    EXPECT_EQ(h.service_type, "CMT");
    EXPECT_TRUE(h.has_oh);
    EXPECT_FALSE(h.has_post_response);
    EXPECT_TRUE(h.may_wait);
    // The wrapped tracking returned 1, so the answer can go out at once.
    EXPECT_EQ(r.resp.delayed, 0);
}

// Without a proxy partner, a receipt whose id no record knows yet may wait for it: the
// tracking takes it (DLR_HELD) and the driver leaves it unanswered until then, on the
// reader and on its lane alike.
TEST_F(Receipt, WithoutAProxyAReceiptTheTrackingHoldsIsNotAnsweredYet) {
    ReceiptOp r("id:77 done date:2401011200 stat:DELIVRD");
    // Makes the tracking say it keeps the receipt. The driver still returns 0, and it is delayed
    // that tells the caller not to answer yet.
    handed_result = DLR_HELD;
    EXPECT_EQ(smpp_handle_dlr(&ct, &r.op, &r.op.header, &r.resp, nullptr), 0);
    EXPECT_EQ(r.resp.delayed, 1);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_TRUE(handed[0].may_wait);
    smpp_receipt_t *copy = smpp_receipt_copy(&r.op);
    connectorresp_t resp = {0, nullptr, nullptr};
    // The lane's path must give the same result for its copy as the reader gave for the original.
    EXPECT_EQ(smpp_receipt_take(&ct, copy, &resp), 0);
    EXPECT_EQ(resp.delayed, 1);
    smpp_receipt_free(copy);
    handed_result = 1;
    // The same kind of receipt with a tracking that takes it: nothing is left waiting, so delayed
    // stays 0.
    ReceiptOp s("id:78 done date:2401011200 stat:DELIVRD");
    EXPECT_EQ(smpp_handle_dlr(&ct, &s.op, &s.op.header, &s.resp, nullptr), 0);
    EXPECT_EQ(s.resp.delayed, 0);
}

// The reader hands its lane a copy of the receipt it decoded: for every layout and every part
// that taking a receipt in reads, the copy gives the report record and the answer the
// reader's own record gives.
TEST_F(Receipt, TheLanesCopyGivesTheRecordTheDecodedReceiptGives) {
    // One receipt to compare: its text, whether that goes into message_payload, the TLVs to add
    // and the connector's flags. The defaults mean that nothing is added.
    struct Row {
        std::string name, text;
        bool payload = false;
        int state = 0;
        std::string tlvid, nec;
        bool custom = false;
        int flags = 0;
    };
    std::vector<Row> rows;
    // Adds a row and returns a reference for setting the rest. The reference is good only until
    // the next add, as the vector may move its elements when it grows.
    auto add = [&rows](std::string name, std::string text) -> Row & {
        rows.emplace_back();
        rows.back().name = std::move(name);
        rows.back().text = std::move(text);
        return rows.back();
    };
    for (int layout = 0; layout < 8; layout++)
        for (int status : {QRP_STATUS_DELIVERED, QRP_STATUS_FAILED, QRP_STATUS_RELAYED}) {
            QE *qe = report("4711", status);
            qe_option_replaceint(qe, QRP_KEY_MESSAGE_ERROR, 27);
            qe_option_replace(qe, QRP_KEY_SMPP_DLR_TEXT, "some text");
            add("layout " + std::to_string(layout) + " status " + std::to_string(status),
                text_of(qe, layout));
        }
    const std::string usual = "id:123 submit date:2401011200 done date:2401011201 stat:DELIVRD";
    // The columns of the fixed layout written without a break, 46 characters in all.
    add("fixed width", "000000012300100124010112002401011201DELIVRD000");
    add("unknown word", "id:9 done date:2401011200 stat:NOWORD");
    add("no layout", "neither");
    add("empty", "");
    add("payload", usual).payload = true;
    add("state tlv", usual).state = 5;
    // Five bytes with a NUL in the middle; the length is given so that the two bytes behind the
    // NUL are in the TLV too.
    add("id tlv to its NUL", usual).tlvid = std::string("ab\0cd", 5);
    {
        Row &r = add("hexid", usual);
        r.tlvid = "1A";
        r.flags = CONNECTOR_FLAG_HEXID;
    }
    add("revdlr_in", usual).flags = CONNECTOR_FLAG_REVDLR_IN;
    add("network error", usual).nec = std::string("\x03\x01\x02", 3);
    add("custom tlv", usual).custom = true;
    {
        // Everything at once, with the text and the TLVs in disagreement: the text says UNDELIV,
        // id 7 and error 001, the TLVs say state 2, id 77 and error 9.
        Row &r = add("all", "id:7 done date:2401011200 stat:UNDELIV err:001 text:x");
        r.payload = r.custom = true;
        r.state = 2;
        r.tlvid = "77";
        r.nec = std::string("\x03\x00\x09", 3);
    }
    for (const Row &row : rows) {
        // Assigned, not added, so the flags of one row do not reach the next.
        conn.c.flags = row.flags;
        ReceiptOp r(row.payload ? "" : row.text);
        if (row.payload) vbuf_append2(&r.op.message_payload, row.text.data(), int(row.text.size()));
        r.op.message_state2 = row.state;
        r.op.header.trn = 77;
        if (!row.tlvid.empty())
            vbuf_append2(&r.op.receipted_message_id, row.tlvid.data(), int(row.tlvid.size()));
        if (!row.nec.empty())
            vbuf_append2(&r.op.network_error_code, row.nec.data(), int(row.nec.size()));
        if (row.custom) {
            qrp_option_add2(&r.op.oh, 0x1401, "vendor", 6);
            qrp_option_add2(&r.op.oh, 0x1402, "gone", 4);
            // The option stays in the list but is marked deleted. Neither record may show it,
            // which the last check confirms by finding the single option "vendor".
            qrp_option_setdeleted(qrp_option_get0(&r.op.oh, 0x1402), 1);
        }
        // Copied before smpp_handle_dlr sees the operation, so the copy starts from the decoded
        // state and from nothing the handler may have changed.
        smpp_receipt_t *copy = smpp_receipt_copy(&r.op);
        ASSERT_NE(copy, nullptr) << row.name;
        handed.clear();
        // Both write the same log lines, under the same function's name.
        auto messages = [](const kuvtest::LogCapture &log) {
            std::vector<std::string> m;
            for (const kuvtest::LogLine &l : log.lines()) m.push_back(l.msg);
            return m;
        };
        std::vector<std::string> want_lines, got_lines;
        int want, got;
        connectorresp_t resp{};
        {
            // Each call has a capture in its own scope, so its lines are not mixed with those of
            // the other.
            kuvtest::LogCapture log;
            want = smpp_handle_dlr(&ct, &r.op, &r.op.header, &r.resp, nullptr);
            want_lines = messages(log);
        }
        {
            kuvtest::LogCapture log;
            got = smpp_receipt_take(&ct, copy, &resp);
            got_lines = messages(log);
        }
        EXPECT_EQ(got_lines, want_lines) << row.name;
        // Keeps the comparison above from passing on two empty lists: at least one line must be
        // there, and it must carry the reader's function name even when the lane logged it.
        EXPECT_TRUE(std::any_of(got_lines.begin(), got_lines.end(), [](const std::string &m) {
            return m.rfind("smpp_handle_dlr: ", 0) == 0;
        })) << row.name;
        EXPECT_EQ(got, want) << row.name;
        EXPECT_EQ(resp.delayed, r.resp.delayed) << row.name;
        smpp_receipt_free(copy);
        // An odd number would mean that one path handed a record on and the other did not.
        ASSERT_EQ(handed.size() % 2, 0u) << row.name;
        // These three rows give no status, so neither path may have a record to hand on. The
        // others must give two, or the comparison below would be skipped unnoticed.
        if (row.name != "no layout" && row.name != "empty" && row.name != "unknown word") {
            ASSERT_EQ(handed.size(), 2u) << row.name;
        }
        if (handed.size() != 2) continue;
        // The reader's record comes first, as its call was made first; the lane's is the second.
        const Handed &a = handed[0], &b = handed[1];
        EXPECT_EQ(b.source, a.source) << row.name;
        EXPECT_EQ(b.dest, a.dest) << row.name;
        EXPECT_EQ(b.keyword, a.keyword) << row.name;
        EXPECT_EQ(b.statustext, a.statustext) << row.name;
        EXPECT_EQ(b.infotext, a.infotext) << row.name;
        EXPECT_EQ(b.err, a.err) << row.name;
        EXPECT_EQ(b.service_type, a.service_type) << row.name;
        EXPECT_EQ(b.mess, a.mess) << row.name;
        EXPECT_EQ(b.status, a.status) << row.name;
        EXPECT_EQ(b.network_error, a.network_error) << row.name;
        EXPECT_EQ(b.sdate, a.sdate) << row.name;
        EXPECT_EQ(b.ddate, a.ddate) << row.name;
        EXPECT_EQ(b.options, a.options) << row.name;
        if (row.custom) {
            ASSERT_EQ(b.options.size(), 1u) << row.name;
            EXPECT_EQ(b.options[0].second, "vendor") << row.name;
        }
    }
}

// Each of the receipt bits of esm_class (0x3C) makes a received message a receipt, whatever
// the other bits say; it never reaches intake as a message.
TEST_F(Receipt, EveryReceiptBitOfEsmClassIsAReceipt) {
    conn.cc.threadstate = ZOTTHREADSTATE_BOUND;
    // The four bits one by one, then 0x44 with a bit outside the mask, then 0x3C with all four
    // set.
    for (int esm : {0x04, 0x08, 0x10, 0x20, 0x44, 0x3C}) {
        handed.clear();
        ReceiptOp r("id:5 done date:2401011200 stat:DELIVRD");
        r.op.esm_class = esm;
        EXPECT_EQ(smpp_handle_message(&ct, &r.op, &r.resp, nullptr, nullptr), 0) << esm;
        ASSERT_EQ(handed.size(), 1u) << esm;
        EXPECT_EQ(handed[0].keyword, "5") << esm;
        // No queue entry was made, so the text did not go in as a message.
        EXPECT_EQ(r.resp.qe, nullptr) << esm;
    }
}

// Each row changes one setting or one TLV on the same receipt and names the id, the source and the
// network error expected in the record.
TEST_F(Receipt, ConnectorSettingsOnTheWayIn) {
    struct Row {
        const char *name;
        int flags, flags2;
        const char *tlvid;
        std::string nec;
        const char *keyword, *source;
        int network_error;  // -1 unset
    };
    // REVDLR_IN keeps the addresses as they came, so the source is 4922 instead of 4911. An id TLV
    // ends at its first NUL. A network error that is not three bytes long is left out, and the
    // value stays at -1.
    const Row rows[] = {
        {"plain", 0, 0, nullptr, "", "123", "4911", -1},
        {"revdlr_in", CONNECTOR_FLAG_REVDLR_IN, 0, nullptr, "", "123", "4922", -1},
        {"ignore tlv id", 0, CONNECTOR_FLAG2_DLR_IGNORE_RECEIPTED_MESSAGE_ID, "abc", "", "123",
         "4911", -1},
        {"tlv id to its NUL", 0, 0, "ab\0cd", "", "ab", "4911", -1},
        // HEXID converts the answers' ids; a receipt names the message as the SMSC gave it.
        {"hexid", CONNECTOR_FLAG_HEXID, 0, "1A", "", "1A", "4911", -1},
        {"nec of two bytes", 0, 0, nullptr, std::string("\x03\x01", 2), "123", "4911", -1},
        {"nec of four bytes", 0, 0, nullptr, std::string("\x03\x01\x02\x03", 4), "123", "4911", -1},
    };
    for (const Row &row : rows) {
        handed.clear();
        conn.c.flags = row.flags;
        conn.c.flags2 = row.flags2;
        ReceiptOp r("id:123 done date:2401011200 stat:DELIVRD");
        // strlen would stop at the NUL inside "ab\0cd" and pass 2, so this one row gets its length
        // of 5 by name. Renaming the row means changing the name here too.
        if (row.tlvid)
            vbuf_append2(&r.op.receipted_message_id, row.tlvid,
                         std::string(row.name) == "tlv id to its NUL" ? 5 : int(strlen(row.tlvid)));
        if (!row.nec.empty())
            vbuf_append2(&r.op.network_error_code, row.nec.data(), int(row.nec.size()));
        EXPECT_EQ(smpp_handle_dlr(&ct, &r.op, &r.op.header, &r.resp, nullptr), 0) << row.name;
        ASSERT_EQ(handed.size(), 1u) << row.name;
        EXPECT_EQ(handed[0].keyword, row.keyword) << row.name;
        EXPECT_EQ(handed[0].source, row.source) << row.name;
        EXPECT_EQ(handed[0].network_error, row.network_error) << row.name;
        EXPECT_EQ(handed[0].status, QRP_STATUS_DELIVERED) << row.name;
    }
}

TEST_F(Receipt, UnrecognisedReceiptIsAnsweredAndCountedInThePeriodicLog) {
    kuvtest::LogCapture log;
    dlr_loglevel = XLOG_DEBUG2;  // the periodic log writes at DEBUG of the DLR facility
    ReceiptOp r("id:1 done date:2401011200 stat:WHATEVER");
    // The return value is 0 although nothing is handed on: the sender gets a normal answer to a
    // receipt the gateway cannot read.
    EXPECT_EQ(smpp_handle_dlr(&ct, &r.op, &r.op.header, &r.resp, nullptr), 0);
    EXPECT_TRUE(handed.empty());
    EXPECT_TRUE(log.contains("unrecognized status `WHATEVER' in DLR on connector `smsc'"));
    // A message_state alone is enough to carry a receipt whose text says nothing.
    ReceiptOp s("no layout at all");
    // State 2 stands in for the status the text does not give; there is no id in this receipt, and
    // it is handed on all the same.
    s.op.message_state2 = 2;
    EXPECT_EQ(smpp_handle_dlr(&ct, &s.op, &s.op.header, &s.resp, nullptr), 0);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].status, QRP_STATUS_DELIVERED);
}

// On a client's session the line names the user who sent the receipt; an outgoing
// connector's session has no user and the line ends with the connector.
TEST_F(Receipt, UnrecognisedReceiptNamesTheClientsUser) {
    kuvtest::LogCapture log;
    dlr_loglevel = XLOG_DEBUG2;
    // The user name is set together with its lock, for the session whose line is to name the user.
    conn.cc.userlock = mutex_create();
    conn.cc.username = xstrdup("alice");
    for (int type : {CONNECTOR_TYPE_INCOMING, CONNECTOR_TYPE_OUTGOING}) {
        conn.c.type = type;
        // The digit of the type is put behind ODD, so the two sessions report different words and
        // their lines can be told apart.
        ReceiptOp r(std::string("id:1 done date:2401011200 stat:ODD") + char('0' + type));
        EXPECT_EQ(smpp_handle_dlr(&ct, &r.op, &r.op.header, &r.resp, nullptr), 0);
    }
    EXPECT_TRUE(handed.empty());
    std::string in = "unrecognized status `ODD" + std::to_string(CONNECTOR_TYPE_INCOMING) +
                     "' in DLR on connector `smsc'";
    std::string out = "unrecognized status `ODD" + std::to_string(CONNECTOR_TYPE_OUTGOING) +
                      "' in DLR on connector `smsc'";
    EXPECT_TRUE(log.contains(in + " for user `alice'"));
    EXPECT_TRUE(log.contains(out));
    // Needed beside the check above, which a line with the user behind it would pass as well.
    EXPECT_FALSE(log.contains(out + " for user"));
    // The name and the lock belong to this test. Both pointers are cleared after the release, so
    // that nothing later finds them on conn.
    zot_free(conn.cc.username);
    conn.cc.username = nullptr;
    mutex_destroy(conn.cc.userlock);
    conn.cc.userlock = nullptr;
}

// With a partner the receipt is passed on with a callback for the answer, so the driver leaves it
// unanswered until the partner has spoken. When the tracking refuses it there is nobody to wait
// for, and the error goes back at once.
TEST_F(Receipt, WithAProxyPartnerTheAnswerWaitsOrIsRefused) {
    kuvtest::TestConn partner("partner", PROTOCOL_SMPP);
    ReceiptOp r("id:1 done date:2401011200 stat:DELIVRD");
    handed_result = 1;
    EXPECT_EQ(smpp_handle_dlr(&ct, &r.op, &r.op.header, &r.resp, &partner.cc), 0);
    EXPECT_EQ(r.resp.delayed, 1);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_TRUE(handed[0].has_post_response);
    EXPECT_TRUE(handed[0].has_proxydata);
    EXPECT_FALSE(handed[0].may_wait);  // the partner's answer is what it waits for
    ReceiptOp s("id:1 done date:2401011200 stat:DELIVRD");
    // 0 from the tracking means that the receipt was not taken; with a partner this becomes the
    // SMPP error for an invalid message id.
    handed_result = 0;
    EXPECT_EQ(smpp_handle_dlr(&ct, &s.op, &s.op.header, &s.resp, &partner.cc), SMPP_ESME_RINVMSGID);
    EXPECT_EQ(s.resp.delayed, 0);
}

}  // namespace
