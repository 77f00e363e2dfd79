// UCP message operations on the receiving side: frames written by the test's peer are read by
// the codec and turned into queue entries (addresses, time stamps, validity, report requests,
// XSER, text) and their responses; received notifications reach the report store (recorded
// here instead).
#include <gtest/gtest.h>
#include <limits.h>
#include <time.h>

#include <string>
#include <vector>

#include "connectors/connector.h"
#include "connectors/engine_fixture.h"
#include "connectors/qeutil.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "smsc/ucp.h"
#include "stores/scts.h"
#include "support/ucppeer.h"

namespace {

// One notification as handed over by the codec, copied into owned strings so that a test can still
// look at it after the dlrinfo_t has been freed.
struct Handed {
    std::string source, dest, keyword, err, mess;
    int status = 0;
    time_t ddate = 0;
};
// Grows by one entry for each intercepted notification. It outlives a single test, so SetUp
// empties it; otherwise entries of an earlier test would shift handed[0] and handed[1].
std::vector<Handed> handed;

}  // namespace

// The name follows the linker's --wrap convention, under which calls to dlr_extract_and_send
// resolve to this function. C linkage keeps the symbol unmangled, and the definition has to stay
// outside the unnamed namespace, which would give it internal linkage.
extern "C" int __wrap_dlr_extract_and_send(connectorchild_t *, const char *sourceaddr,
                                           const char *destaddr, dlrinfo_t *info, qeid_t *) {
    Handed h;
    h.source = sourceaddr ? sourceaddr : "";
    h.dest = destaddr ? destaddr : "";
    // Keyword, error and text come as pointer and length, so they are copied by length and not up
    // to a terminating zero. A null pointer becomes an empty string.
    h.keyword = std::string(info->keyword.ptr ? info->keyword.ptr : "", info->keyword.len);
    h.err = std::string(info->err.ptr ? info->err.ptr : "", info->err.len);
    h.mess = std::string(info->mess ? info->mess : "", size_t(info->messlen));
    h.status = info->status;
    h.ddate = info->ddate;
    handed.push_back(h);
    // Freed only after the last field is copied, because h must not depend on buffers that belong
    // to info.
    dlrinfo_free(info);
    return 0;
}

namespace {

using kuvtest::EngineTest;
using kuvtest::ucp_peer_frame;
using kuvtest::ucp_peer_hex;
using kuvtest::ucp_peer_submit_fields;

// Field positions of a 5x request.
enum {
    // The values count from 0 in wire order, so inserting or dropping a name shifts everything
    // behind it: MSG is 20 and XSER is 30.
    ADC = 0,
    OADC,
    AC,
    NRQ,
    NADC,
    NT,
    NPID,
    LRQ,
    LRAD,
    LPID,
    DD,
    DDT,
    VP,
    RPID,
    SCTS,
    DST,
    RSN,
    DSCTS,
    MT,
    NB,
    MSG,
    MMS,
    PR,
    DCS,
    MCLS,
    RPI,
    CPG,
    RPLY,
    OTOA,
    HPLMN,
    XSER
};

// Copies by length and turns a null buffer into an empty string, so unset fields can be compared
// like set ones.
std::string text(const vbuf_t &v) {
    return std::string(v.ptr ? v.ptr : "", v.len);
}

// Gives each test an incoming UCP connector with one child and a reader thread. A test edits the
// fields from submit(), passes them through receive() and checks the Result; no socket is
// involved.
class UcpReceive : public EngineTest {
   public:
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;
    connectorthread_t *ct = nullptr;

    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_EQ(scts_db_init(), 0);
        handed.clear();
        c = make("c", CONNECTOR_TYPE_INCOMING, PROTOCOL_UCP);
        ucp_func_setup(c);
        cc = child(c);
        // No login frame is exchanged here, so the bound state is set by hand before submits are
        // handled.
        cc_setstate(cc, ZOTTHREADSTATE_BOUND);
        ct = connectorthread_create(cc, CT_FLAG_READER);
        ct_update2(ct, CT_UPDATE_ALL);
    }

    // Undoes SetUp in reverse order: the thread goes before the time stamp store and the engine it
    // was set up on.
    void TearDown() override {
        connectorthread_free(ct);
        scts_db_shutdown();
        EngineTest::TearDown();
    }

    // One received request through the codec and the submit handling; the response record
    // and the entry (owned by the caller, NULL when refused).
    struct Result {
        // The response record is initialised on the area of the same object, so a Result is passed
        // by pointer and stays in place while it is in use.
        ucp_op_t resp;
        char area[1024];
        QE *qe = nullptr;
        int delayed = 0;
        Result() { ucp_op_init(&resp, area, sizeof area); }
        ~Result() {
            ucp_op_clear(&resp);
            if (qe) qe_free(qe);
        }
        // Gives "(none)" both for a refused message and for an option that is not set, so a failed
        // comparison prints readable text instead of dereferencing null.
        std::string opt(int key) {
            const char *v = qe ? qe_option_get(qe, key) : nullptr;
            return v ? v : "(none)";
        }
    };

    // Encodes the fields as a request with transaction number 3, decodes it again and lets
    // ucp_handle_submit fill the response and create the entry. The numbers in the frame, the
    // response header and the call have to agree.
    void receive(const std::vector<std::string> &fields, Result *r, int op = 51) {
        std::string bytes = ucp_peer_frame(3, 'O', op, fields);
        ucp_op_t req;
        char area[1024];
        ucp_op_init(&req, area, sizeof area);
        size_t used = 0;
        // A failed ASSERT leaves only this function, not the calling test. The Result then still
        // has a null entry, which the callers' own checks catch.
        ASSERT_EQ(ucp_frame_decode(cc, bytes.data(), bytes.size(), &req, &used), 0);
        r->resp.header = {3, 0, 'R', op};
        ucp_resp_t cr = {0, nullptr, &r->resp};
        ucp_handle_submit(ct, &req, &cr, 3, op);
        // Ownership of the entry passes to the Result here, and its destructor frees it.
        r->qe = cr.qe;
        r->delayed = cr.delayed;
        // The tests read the entry after this record and its area are gone, so the options must
        // not point into them.
        ucp_op_clear(&req);
    }

    // A minimal valid submit with recipient 4670123 and sender 555; tests overwrite single fields
    // by their enum position.
    static std::vector<std::string> submit(const std::string &text = "hello") {
        return ucp_peer_submit_fields("4670123", "555", text);
    }
};

TEST_F(UcpReceive, AcceptedSubmitIsAnsweredWithDestinationAndTimeStamp) {
    Result a, b;
    receive(submit(), &a);
    receive(submit(), &b);
    ASSERT_NE(a.qe, nullptr);
    ASSERT_NE(b.qe, nullptr);
    EXPECT_EQ(a.resp.a_or_n, 'A');
    EXPECT_EQ(text(a.resp.field_adc), "4670123");
    EXPECT_EQ(text(a.resp.field_scts).size(), 12u);
    // The stamp in the response is also the id kept with the entry. A later notification names its
    // message by that stamp, so two messages to one recipient must not share it.
    EXPECT_EQ(a.opt(QRP_KEY_MESSAGEIDIN), text(a.resp.field_scts));
    EXPECT_NE(text(a.resp.field_scts), text(b.resp.field_scts))
        << "two submits to one destination in one second get distinct stamps";
    EXPECT_EQ(a.opt(QRP_KEY_SOURCEADDR), "555");
    EXPECT_EQ(a.opt(QRP_KEY_DESTADDR), "4670123");
    EXPECT_EQ(a.opt(QRP_KEY_MESSAGE), "hello");
}

TEST_F(UcpReceive, SourceAddressForms) {
    auto f = submit();
    f[OTOA] = "5039";
    // The first octet counts the half-octets that follow. "abc" is 3 x 7 = 21 bits, which need 6
    // hex digits, hence 06; packed, the septets 61, 62 and 63 become 61 F1 18.
    f[OADC] = "0661F118";
    Result alpha;
    receive(f, &alpha);
    ASSERT_NE(alpha.qe, nullptr);
    EXPECT_EQ(alpha.opt(QRP_KEY_SOURCEADDR), "abc");
    EXPECT_EQ(qe_option_getint(alpha.qe, QRP_KEY_SOURCEADDRTON, -1), 5);

    // The first two digits carry type and numbering plan: 1139 gives TON 1 and NPI 1, and the
    // address digits are taken as they stand.
    f[OTOA] = "1139";
    f[OADC] = "4912345";
    Result intl;
    receive(f, &intl);
    ASSERT_NE(intl.qe, nullptr);
    EXPECT_EQ(intl.opt(QRP_KEY_SOURCEADDR), "4912345");
    EXPECT_EQ(qe_option_getint(intl.qe, QRP_KEY_SOURCEADDRTON, -1), 1);
    EXPECT_EQ(qe_option_getint(intl.qe, QRP_KEY_SOURCEADDRNPI, -1), 1);

    // A length prefix that asks for more than the field holds is refused, not read past.
    f[OTOA] = "5039";
    // FF announces 255 half-octets, but a single octet, 41, follows.
    f[OADC] = "FF41";
    Result bad;
    receive(f, &bad);
    EXPECT_EQ(bad.qe, nullptr);
    EXPECT_EQ(bad.resp.a_or_n, 'N');
    EXPECT_EQ(bad.resp.field_ec, 4);
}

TEST_F(UcpReceive, ReportRequest) {
    // NT is mapped by its whole value: 3 gives 1, not the 16 and 8 that 1 and 2 give on their own,
    // and 7 gives 3. NT 0 takes the connector's default, so default 1 ends as 16 like an explicit
    // 1. Without NRQ, NT has no effect.
    struct Case {
        const char *nrq, *nt;
        int default_nt;
        int dlr;  // -1: none
    } cases[] = {
        {"1", "3", 0, 1},  {"1", "7", 0, 3}, {"1", "1", 0, 16}, {"1", "2", 0, 8},
        {"1", "0", 1, 16}, {"1", "", 0, -1}, {"", "3", 0, -1},
    };
    for (const auto &k : cases) {
        // Set on every pass, since all cases share one connector and a default would otherwise
        // carry over to the next.
        c->default_nt = k.default_nt;
        auto f = submit();
        f[NRQ] = k.nrq;
        f[NT] = k.nt;
        Result r;
        receive(f, &r);
        ASSERT_NE(r.qe, nullptr);
        EXPECT_EQ(qe_option_getint(r.qe, QRP_KEY_DLR, -1), k.dlr)
            << "NRQ " << k.nrq << " NT " << k.nt;
    }
}

TEST_F(UcpReceive, NotificationAddressAndDynamicRoute) {
    auto f = submit();
    f[NRQ] = "1";
    f[NT] = "3";
    f[NPID] = "0539";
    f[NADC] = "0100010020030800";
    Result plain;
    receive(f, &plain);
    ASSERT_NE(plain.qe, nullptr);
    EXPECT_EQ(plain.opt(QRP_KEY_DLRADDRESS), "0100010020030800");
    EXPECT_EQ(plain.opt(QRP_KEY_DLRPID), "0539");

    // With a dynamic route set, the same digits are rewritten as host:port and the route name is
    // stored with the entry. Without it, the address is stored as received.
    c->dynamic_dlr_route = xstrdup("back");
    Result dyn;
    receive(f, &dyn);
    ASSERT_NE(dyn.qe, nullptr);
    EXPECT_EQ(dyn.opt(QRP_KEY_DLRADDRESS), "10.1.2.3:800");
    EXPECT_EQ(dyn.opt(QRP_KEY_ROUTEDLR), "back");
}

TEST_F(UcpReceive, TimesAndPriority) {
    time_t now = time(nullptr);
    auto f = submit();
    char vp[16];
    struct tm tm;
    time_t later = now + 7200;
    localtime_r(&later, &tm);
    // DDT ends at the minute, so up to 59 seconds are cut off. That is why the checks below accept
    // a range that ends at now + 7200 instead of one exact value.
    strftime(vp, sizeof vp, "%d%m%y%H%M", &tm);
    f[DD] = "1";
    f[DDT] = vp;
    f[PR] = "3";
    Result r;
    receive(f, &r);
    ASSERT_NE(r.qe, nullptr);
    int64_t deltime = qe_option_getint64(r.qe, QRP_KEY_DELTIME, -1);
    EXPECT_GT(deltime, now + 7000);
    EXPECT_LE(deltime, now + 7200);
    EXPECT_EQ(qe_option_getint(r.qe, QRP_KEY_PRIORITY, 0), 1);

    // INT32_MIN marks text that cannot be read as a time: empty, too short, or with a letter among
    // the digits. A valid time in the past is also negative, so callers must compare with the
    // marker and not just test the sign.
    EXPECT_EQ(ucp_parsevp(cc, "", now), INT32_MIN);
    EXPECT_EQ(ucp_parsevp(cc, "010125", now), INT32_MIN);
    EXPECT_EQ(ucp_parsevp(cc, "01012512x0", now), INT32_MIN);
    EXPECT_LT(ucp_parsevp(cc, "0101991200", now), 0) << "years 50 and up are 1950 to 1999";
    EXPECT_GT(ucp_parsevp(cc, "0101491200", now), 0) << "years below 50 are 2000 to 2049";
}

TEST_F(UcpReceive, TransparentDataAndMessageClass) {
    // Class 1 leaves the option unset, just like an empty field, while 0 and 2 are stored. Zero is
    // thus a real class and must not be treated as missing.
    struct Case {
        const char *mcls;
        int msgclass;  // -1 none
    } cases[] = {{"", -1}, {"1", -1}, {"0", 0}, {"2", 2}};
    for (const auto &k : cases) {
        auto f = submit();
        f[MT] = "4";
        f[MSG] = "0102FF";
        f[MCLS] = k.mcls;
        Result r;
        receive(f, &r);
        ASSERT_NE(r.qe, nullptr);
        EXPECT_EQ(qe_option_getint(r.qe, QRP_KEY_CHARCODE, -1), 2) << k.mcls;
        EXPECT_EQ(qe_option_getint(r.qe, QRP_KEY_MSGCLASS, -1), k.msgclass) << k.mcls;
    }
    auto f = submit();
    f[MT] = "2";
    // Read as hex, "12" would shrink to the single octet 0x12; MT 2 keeps both digits.
    f[MSG] = "12";
    Result num;
    receive(f, &num);
    ASSERT_NE(num.qe, nullptr);
    EXPECT_EQ(num.opt(QRP_KEY_MESSAGE), "12") << "numeric text is taken unchanged";
}

TEST_F(UcpReceive, ExtraServices) {
    struct Case {
        // Each element is a type octet, a length octet and the data, all in hex: 0C 03 414243 is
        // type 0C with three octets, "ABC".
        const char *xser;
        int key;
        const char *value;
    } cases[] = {
        {"0C03414243", QRP_KEY_BILLINGID, "ABC"},
    };
    for (const auto &k : cases) {
        auto f = submit();
        f[XSER] = k.xser;
        Result r;
        receive(f, &r);
        ASSERT_NE(r.qe, nullptr) << k.xser;
        EXPECT_EQ(r.opt(k.key), k.value) << k.xser;
    }
    // Data 01 sets message mode 2; data 00 leaves the option unset instead of storing a zero.
    for (auto [xser, mode] : {std::pair{"0D0101", 2}, std::pair{"0D0100", -1}}) {
        auto f = submit();
        f[XSER] = xser;
        Result r;
        receive(f, &r);
        ASSERT_NE(r.qe, nullptr) << xser;
        EXPECT_EQ(qe_option_getint(r.qe, QRP_KEY_MESSAGEMODE, -1), mode) << xser;
    }
    // In the second string the 02 element stands behind a 03 element, so it is found only if the
    // parser steps over the first by its length.
    for (const char *dcs : {"0201F5", "0301AA0201F5"}) {
        auto f = submit();
        f[MT] = "4";
        f[MSG] = "41";
        f[XSER] = dcs;
        Result r;
        receive(f, &r);
        ASSERT_NE(r.qe, nullptr) << dcs;
        EXPECT_EQ(qe_option_getint(r.qe, QRP_KEY_ORIGINAL_DCS, -1), 0xF5) << dcs;
        EXPECT_EQ(qe_option_getint(r.qe, QRP_KEY_CHARCODE, -1), 2) << dcs;
    }
    auto f = submit();
    f[XSER] = "1002AABB";
    Result kept;
    receive(f, &kept);
    ASSERT_NE(kept.qe, nullptr);
    // The kept element is binary and includes its type and length octets, so it is fetched and
    // compared by length, four octets here.
    int len = 0;
    const char *v = qe_option_get2(kept.qe, QRP_KEY_XSER_EXTRA, &len);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v, size_t(len)), std::string("\x10\x02\xAA\xBB", 4));
}

TEST_F(UcpReceive, ElementsThatRunPastTheFieldAreRefused) {
    // The announced lengths are 5, 5, 9 and 10 octets, while 1, 2, 3 and 2 follow. One bad element
    // refuses the whole message, so no entry is left behind.
    for (const char *xser : {"0205F5", "1005AABB", "0C09414243", "010A0500"}) {
        auto f = submit();
        f[XSER] = xser;
        Result r;
        receive(f, &r);
        EXPECT_EQ(r.qe, nullptr) << xser;
        EXPECT_EQ(r.resp.a_or_n, 'N') << xser;
        EXPECT_EQ(r.resp.field_ec, 4) << xser;
        EXPECT_EQ(text(r.resp.field_sm), "Invalid message rejected") << xser;
    }
}

TEST_F(UcpReceive, EmptyMessageOnRejectEmpty) {
    // The refusal gives the same code 4 as a malformed field, so the log line is what tells the
    // two apart.
    connector_setflags(c, CONNECTOR_FLAGS1, CONNECTOR_FLAG_REJECT_EMPTY);
    Result r;
    receive(submit(""), &r);
    EXPECT_EQ(r.qe, nullptr);
    EXPECT_EQ(r.resp.field_ec, 4);
    EXPECT_TRUE(log.contains("rejecting empty message to 4670123 on the way in"));
}

TEST_F(UcpReceive, NotificationsReachTheReportStore) {
    std::vector<std::string> f(33);
    f[ADC] = "555";
    f[OADC] = "4670123";
    f[SCTS] = "010125120000";
    f[DST] = "2";
    f[RSN] = "108";
    f[DSCTS] = "020125130405";
    f[MT] = "3";
    f[MSG] = ucp_peer_hex("done");
    std::string bytes = ucp_peer_frame(4, 'O', 53, f);
    ucp_op_t req;
    ucp_op_init(&req, nullptr, 0);
    size_t used = 0;
    ASSERT_EQ(ucp_frame_decode(cc, bytes.data(), bytes.size(), &req, &used), 0);
    ucp_handle_dlr(ct, &req);
    ucp_op_clear(&req);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].keyword, "010125120000");
    EXPECT_EQ(handed[0].status, QRP_STATUS_FAILED);
    // The addresses keep the roles of the original submit: ADC of the notification is its sender,
    // OADC its recipient.
    EXPECT_EQ(handed[0].source, "555");
    EXPECT_EQ(handed[0].dest, "4670123");
    EXPECT_EQ(handed[0].err, "108");
    EXPECT_EQ(handed[0].mess, "done");
    struct tm tm;
    time_t d = handed[0].ddate;
    localtime_r(&d, &tm);
    EXPECT_EQ(tm.tm_mday, 2);
    EXPECT_EQ(tm.tm_hour, 13);
    EXPECT_EQ(tm.tm_sec, 5);

    // Ten digits lack the seconds of the twelve-digit form. The notification is still handed over,
    // with the delivery time left at 0 and a log line.
    f[DSCTS] = "0201251304";
    f[DST] = "0";
    bytes = ucp_peer_frame(5, 'O', 53, f);
    ucp_op_init(&req, nullptr, 0);
    ASSERT_EQ(ucp_frame_decode(cc, bytes.data(), bytes.size(), &req, &used), 0);
    ucp_handle_dlr(ct, &req);
    ucp_op_clear(&req);
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[1].status, QRP_STATUS_DELIVERED);
    EXPECT_EQ(handed[1].ddate, 0);
    EXPECT_TRUE(log.contains("unsupported dscts format `0201251304'"));
}

TEST_F(UcpReceive, StatusOfNotifications) {
    EXPECT_EQ(ucp_statustoqrp(0), QRP_STATUS_DELIVERED);
    EXPECT_EQ(ucp_statustoqrp(1), QRP_STATUS_INPROCESS);
    EXPECT_EQ(ucp_statustoqrp(2), QRP_STATUS_FAILED);
    // Values outside the known range, negative ones included, map to unknown and not to a final
    // status.
    EXPECT_EQ(ucp_statustoqrp(-1), QRP_STATUS_UNKNOWN);
    EXPECT_EQ(ucp_statustoqrp(9), QRP_STATUS_UNKNOWN);
}

}  // namespace
