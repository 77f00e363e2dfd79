// What a UCP delivery notification carries: the SMPP-to-UCP code maps (built-in rows, the
// GENERAL and connector files over them), the MERR texts, the notification texts plain and
// from the DLRMSG_ templates, and the fields of a 53 built from report entries.
#include <gtest/gtest.h>

#include <string>

#include "connectors/connector-config.h"
#include "connectors/connector.h"
#include "foundation/dynconf3.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "smsc/ucp.h"
#include "stores/tcdb.h"
#include "support/connfixture.h"
#include "support/logcapture.h"
#include "support/testdir.h"
#include "support/ports.h"

namespace {

// Turns each pair of hex digits into one byte: "4D" gives 4 * 16 + 13 = 77, the letter M. Letters
// must be upper case, since anything above '9' is counted from 'A'. An odd last digit is dropped,
// and a length of 0 or 1 gives an empty string.
std::string unhex(const char *p, size_t n) {
    std::string out;
    auto v = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    for (size_t i = 0; i + 1 < n; i += 2) out += char(v(p[i]) * 16 + v(p[i + 1]));
    return out;
}
std::string unhex(const vbuf_t &v) {
    return unhex(v.ptr, v.len);
}

// A UCP connector with the driver's maps, the GENERAL settings of a server.cfg and the
// process-wide maps made from them; everything global is released afterwards.
class UcpMaps : public ::testing::Test {
   protected:
    kuvtest::TestDir dir;
    kuvtest::TestConn ucp{"ucp", PROTOCOL_UCP};
    kuvtest::ConnectorList conns;
    // Null until configure() runs. TearDown() frees whatever it points to at the end, so a test
    // that loads a second configuration has to free the first one itself.
    dynconf3_t *dc = nullptr;
    // Only its address is used: with_proxy() casts it so that the connector's proxy pointer is not
    // null. There is no proxyconfig_t behind it, so nothing a test calls may read through that
    // pointer.
    int proxy_marker = 0;

    // The option table and the configuration reader are process-wide and come first. The fixture's
    // connector then becomes the installed connector list.
    void SetUp() override {
        qrp_init_options();
        dynconf3_init();
        conns.install({&ucp});
    }
    // Releases in the reverse direction: the connector's own maps, the process-wide ones, the
    // parsed configuration if there is one, and dynconf3 itself last, because dynconf3_free()
    // still comes before it.
    void TearDown() override {
        ucp_cleanup_connector(&ucp.c);
        ucp_cleanup();
        if (dc) dynconf3_free(dc);
        conns.restore();
        dynconf3_destroy();
    }
    // Reads the GENERAL settings and sets the maps up as configuring the connector does.
    void configure(const std::string &cfg, const char *merrfile = nullptr) {
        // The file has to be on disk before dynconf3_new() reads the configuration. Tests that
        // want a proxy call with_proxy() before configure(), because the built-in network rows
        // depend on one being there.
        dir.write("server.cfg", cfg);
        dc = dynconf3_new();
        // A failed ASSERT returns from this helper only, not from the test that called it, and it
        // needs a function returning void.
        ASSERT_NE(dc, nullptr);
        ucp_general_settings(dc);
        ucp_load_maps(&ucp.c, merrfile);
        ucp_populate_network_tree();
    }
    void with_proxy() { ucp.c.proxy = reinterpret_cast<proxyconfig_t *>(&proxy_marker); }
    void acision() { ucp.c.flags2 |= CONNECTOR_FLAG2_ACISIONMODE; }
    // Both outputs start at -1 and {-1, -1} stands for "no row", which no expected row in these
    // tests uses, so a missing mapping cannot pass for a mapped one.
    std::pair<int, int> message_error(int code) {
        int rsn = -1, merr = -1;
        if (!ucp_from_message_error(code, &rsn, &merr)) return {-1, -1};
        return {rsn, merr};
    }
    // Unlike message_error() this lookup takes the connector child, because a connector can have
    // network rows of its own besides the process-wide ones.
    std::pair<int, int> network_error(int code) {
        int rsn = -1, merr = -1;
        if (!ucp_from_network_error(&ucp.cc, code, &rsn, &merr)) return {-1, -1};
        return {rsn, merr};
    }
    // Passes 27 as the value for an unmapped status, so a result of 27 alone does not tell a row
    // from a miss. The text is overwritten on each call and comes back empty when the row has
    // none.
    int ec(int smpp, std::string *sm = nullptr) {
        vbuf_t text;
        vbuf_init0(&text);
        int v = map_get_int_string(ucp.c.smpp_to_ucp_ec_map, smpp, 27, &text);
        if (sm) *sm = std::string(text.ptr ? text.ptr : "", text.len);
        vbuf_freeptr(&text);
        return v;
    }
    // An empty result means that no map has a text for this MERR. The buffer may still have a null
    // pointer then, hence the fallback to "".
    std::string mers(int merr) {
        vbuf_t out;
        vbuf_init0(&out);
        append_mers(&ucp.cc, &out, merr);
        std::string s(out.ptr ? out.ptr : "", out.len);
        vbuf_freeptr(&out);
        return s;
    }
    // The formatter writes the notification as hex digits, the form a 53 carries, so the result is
    // decoded before it is compared. The defaults serve tests that look only at the status.
    std::string text(int status, int merr = 0, const char *source = "sender",
                     const char *dest = "4670001", const char *id = "010225000100",
                     time_t when = 0) {
        vbuf_t out;
        vbuf_init0(&out);
        ucp_format_dlr_amsg(&ucp.cc, &out, source, dest, id, status, merr, when);
        std::string s = unhex(out);
        vbuf_freeptr(&out);
        return s;
    }
};

TEST_F(UcpMaps, BuiltInSmppStatusToEc) {
    configure("");
    const std::pair<int, int> rows[] = {{1, 2},     {4, 4},     {5, 7},     {6, 12},    {12, 27},
                                        {15, 7},    {20, 104},  {21, 103},  {88, 104},  {98, 22},
                                        {100, 240}, {101, 241}, {102, 242}, {103, 247}, {194, 2},
                                        {254, 22},  {255, 2}};
    // SMPP 12 maps to 27, the same value as the fallback, so that row would also pass if it were
    // missing; the others would not.
    for (const auto &[smpp, want] : rows) EXPECT_EQ(ec(smpp), want) << "SMPP " << smpp;
    for (int unmapped : {0, 9, 16, 18, 104, 253}) EXPECT_EQ(ec(unmapped), 27) << unmapped;
}

TEST_F(UcpMaps, EcFileAddsTextsOverTheBuiltInRows) {
    // Columns are SMPP status, EC and an optional text running to the end of the line. Status 5
    // appears twice to fix which line counts, and 300 has no text.
    dir.write("ec.map", "# ours\n5 9 Try later\n300 33\n5 11 Changed my mind\n");
    configure("");
    ASSERT_EQ(ucp_read_esme_to_ec_map(&ucp.c, "ec.map"), 0);
    std::string sm;
    EXPECT_EQ(ec(5, &sm), 11);  // the later line wins
    EXPECT_EQ(sm, "Changed my mind");
    EXPECT_EQ(ec(300, &sm), 33);
    EXPECT_EQ(sm, "");
    EXPECT_EQ(ec(20), 104);  // rows the file leaves alone stay
    // A failed read reports nonzero and must leave the loaded rows alone: 5 still gives 11
    // afterwards, not the built-in 7.
    EXPECT_NE(ucp_read_esme_to_ec_map(&ucp.c, "missing.map"), 0);
    EXPECT_EQ(ec(5), 11);
}

TEST_F(UcpMaps, MessageErrorsBuiltInAndGeneralFile) {
    // Columns are SMPP error, reason and MERR. The third line overrides the first, and the line
    // that is not a row ends the reading, so "10 9 9" is never taken and 10 keeps its built-in
    // pair.
    dir.write("esme.map", "8 1 1\n98 7 8\n8 2 3\nnot a row\n10 9 9\n");
    configure("SMPP_ESME_TO_UCP_MAP=esme.map\n");
    EXPECT_EQ(message_error(8), std::make_pair(2, 3));     // a later line replaces the earlier
    EXPECT_EQ(message_error(98), std::make_pair(7, 8));    // a file line replaces a built-in row
    EXPECT_EQ(message_error(10), std::make_pair(101, 6));  // reading stopped at the bad line
    EXPECT_EQ(message_error(20), std::make_pair(109, 37));
    EXPECT_EQ(message_error(9), std::make_pair(-1, -1));
}

// The built-in pairs of the codes the previous test overrides: 8 gives 126/2 here and 2/3 there,
// 98 gives 205/22 here and 7/8 there.
TEST_F(UcpMaps, MessageErrorsWithoutFile) {
    configure("");
    EXPECT_EQ(message_error(8), std::make_pair(126, 2));
    EXPECT_EQ(message_error(98), std::make_pair(205, 22));
    EXPECT_EQ(message_error(254), std::make_pair(108, 22));
}

// Code 1 has a built-in row only when a connector has a proxy, so it is unmapped here, while the
// row for 7 from the GENERAL file works without one.
TEST_F(UcpMaps, NetworkErrorsOnlyFromFilesWithoutAProxy) {
    dir.write("nec.map", "7 70 77\n");
    configure("SMPP_NEC_TO_UCP_MAP=nec.map\n");
    EXPECT_EQ(network_error(1), std::make_pair(-1, -1));
    EXPECT_EQ(network_error(7), std::make_pair(70, 77));
}

TEST_F(UcpMaps, NetworkErrorsBuiltInWithAProxy) {
    with_proxy();
    configure("");
    // In the rows from 1 to 85 the MERR is the code plus 100, as 46 gives 146, while 241 and 305
    // keep their code. Code 0 has a row as well, although the 53 builder treats network error 0 as
    // no error and does not use it.
    const std::pair<int, std::pair<int, int>> rows[] = {
        {1, {101, 101}},  {2, {101, 102}}, {46, {106, 146}}, {53, {210, 153}}, {65, {107, 165}},
        {71, {107, 171}}, {85, {10, 185}}, {241, {5, 241}},  {305, {10, 305}}, {0, {9, 0}}};
    for (const auto &[code, want] : rows) EXPECT_EQ(network_error(code), want) << code;
    // Code 70 lies between the mapped 65 and 71: a gap is a miss and does not fall to a
    // neighbouring row.
    EXPECT_EQ(network_error(70), std::make_pair(-1, -1));
}

// The proxy pointer stays set and only the removed flag differs from the test above, so the flag
// alone must keep the built-in rows out.
TEST_F(UcpMaps, ARemovedConnectorsProxyDoesNotCount) {
    with_proxy();
    ucp.c.flags2 |= CONNECTOR_FLAG2_REMOVED;
    configure("");
    EXPECT_EQ(network_error(1), std::make_pair(-1, -1));
}

TEST_F(UcpMaps, ConnectorNetworkRowBeatsTheGlobalOne) {
    with_proxy();
    dir.write("own.map", "1 55 66\n");
    configure("");
    // The connector's file is read after the process-wide map was made and still wins for code 1.
    // Code 2 is not in it and falls through to the built-in row.
    ASSERT_EQ(ucp_read_smpp_nec_to_ucp_map(&ucp.c, "own.map"), 0);
    EXPECT_EQ(network_error(1), std::make_pair(55, 66));
    EXPECT_EQ(network_error(2), std::make_pair(101, 102));
}

TEST_F(UcpMaps, MersTextsGlobalThenConnectorThenBuiltIn) {
    // 101 stands in both files and the global text wins, the opposite of the network rows, where
    // the connector's own row wins. 102 is only in the connector's file, 65283 and 191 only in the
    // built-in texts, and 7 nowhere.
    dir.write("global.mers", "101 nobody home\n");
    dir.write("own.mers", "101 not ours\n102 ours\n");
    configure("", "global.mers");
    ASSERT_EQ(ucp_read_merr_to_mers_map(&ucp.c, "own.mers"), 0);
    EXPECT_EQ(mers(101), "nobody home");
    EXPECT_EQ(mers(102), "ours");
    EXPECT_EQ(mers(65283), "VP exceeded");
    EXPECT_EQ(mers(191), "invalid response received");
    EXPECT_EQ(mers(7), "");
}

// Without Acision mode the text tells just two outcomes apart, buffered and final: failed and
// expired read the same as delivered, and neither time nor MERR appears.
TEST_F(UcpMaps, PlainNotificationTexts) {
    configure("");
    EXPECT_EQ(text(QRP_STATUS_QUEUED),
              "Message for 4670001, with identification 010225000100 has been buffered");
    for (int s : {QRP_STATUS_INPROCESS, QRP_STATUS_RELAYED})
        EXPECT_EQ(text(s),
                  "Message for 4670001, with identification 010225000100 has been buffered");
    for (int s : {QRP_STATUS_DELIVERED, QRP_STATUS_FAILED, QRP_STATUS_EXPIRED})
        EXPECT_EQ(text(s),
                  "Message for 4670001, with identification 010225000100 reached final status");
    // Null addresses and a null id count as empty text, which leaves the blank before the comma
    // and the double blank after "identification".
    EXPECT_EQ(text(QRP_STATUS_DELIVERED, 0, nullptr, nullptr, nullptr),
              "Message for , with identification  reached final status");
}

TEST_F(UcpMaps, BuiltInTemplates) {
    acision();
    configure("");
    struct tm tm = {};
    // Years count from 1900 and months from 0, so 125 and 1 mean February 2025. The -1 lets
    // mktime() find out about summer time, so the expected text holds in any time zone the test
    // runs in.
    tm.tm_year = 125, tm.tm_mon = 1, tm.tm_mday = 3, tm.tm_hour = 4, tm.tm_min = 5, tm.tm_sec = 6;
    tm.tm_isdst = -1;
    time_t when = mktime(&tm);
    EXPECT_EQ(text(QRP_STATUS_DELIVERED, 0, "me", "4670001", "030225040506", when),
              "Message for 4670001, with identification 030225040506 has been delivered on "
              "2025-02-03 at 04:05:06 (me).");
    EXPECT_EQ(text(QRP_STATUS_RELAYED, 0, "me", "4670001", "id", when),
              "Message for 4670001, with identification id has been buffered (me).");
    EXPECT_EQ(text(QRP_STATUS_DELETED, 0, "me", "4670001", "id", when),
              "Message for 4670001, with identification id could not be delivered, because it "
              "has been deleted (me).");
    EXPECT_EQ(text(QRP_STATUS_EXPIRED, 65283, "me", "4670001", "id", when),
              "Message for 4670001, with identification id could not be delivered (me), because "
              "VP exceeded (code 65283).");
    // A status without a slot of its own gets the keyword list.
    EXPECT_EQ(text(12, 4, "me", "4670001", "id", when),
              "MOAD me MRAD 4670001 MERR 4 MSCTS id MADD4 2025-02-03 MADT2 04:05:06");
}

TEST_F(UcpMaps, ConfiguredTemplates) {
    // Capturing starts before configure(), so the warning is caught whether it comes from parsing
    // the template or from filling it in.
    kuvtest::LogCapture log;
    acision();
    // There is no MERS file here, so @MERS for 101 gives the built-in "unknown subscriber". @FOO
    // turns into nothing and leaves its two blanks behind. The third template has no separators:
    // each @ ends the keyword before it.
    configure(
        "DLRMSG_FAILED=Failed: @MERS (@MERR) for @MRAD\n"
        "DLRMSG_DELIVERED=Delivered @FOO to @MRAD\n"
        "DLRMSG_BUFFERED=@MADD4@MADT2@MSCTS\n");
    EXPECT_EQ(text(QRP_STATUS_FAILED, 101), "Failed: unknown subscriber (101) for 4670001");
    EXPECT_EQ(text(QRP_STATUS_DELIVERED), "Delivered  to 4670001");
    EXPECT_TRUE(log.contains("unknown keyword `FOO'"));
    struct tm tm = {};
    tm.tm_year = 126, tm.tm_mon = 11, tm.tm_mday = 14, tm.tm_hour = 23, tm.tm_min = 59;
    tm.tm_sec = 1, tm.tm_isdst = -1;
    EXPECT_EQ(text(QRP_STATUS_QUEUED, 0, "s", "d", "X", mktime(&tm)), "2026-12-1423:59:01X");
}

TEST_F(UcpMaps, TemplatesStayUntilRestart) {
    acision();
    configure("DLRMSG_DELIVERED=first @MRAD\n");
    // configure() left this configuration in dc, and TearDown() frees only the one that dc holds
    // at the end. The templates themselves survive this, as they are kept apart from the
    // configuration they came from.
    dynconf3_free(dc);
    dir.write("server.cfg", "DLRMSG_DELIVERED=second @MRAD\n");
    dc = dynconf3_new();
    ucp_general_settings(dc);
    ucp_load_maps(&ucp.c, nullptr);  // a refresh configures the connector again
    EXPECT_EQ(text(QRP_STATUS_DELIVERED), "first 4670001");
}

// A part is the literal text up to an @ plus the keyword after it; text after the last keyword
// forms a part with ACISION_NONE. "a@MOAD@MERR b" gives "a" with MOAD, an empty text with MERR,
// then " b" with none. An unknown or missing keyword still closes its part, and only an empty
// template has no parts.
TEST(UcpTemplate, Parts) {
    struct Case {
        const char *text;
        std::vector<std::pair<std::string, int>> parts;
    } cases[] = {
        {"plain", {{"plain", ACISION_NONE}}},
        {"@MRAD", {{"", ACISION_MRAD}}},
        {"a@MOAD@MERR b", {{"a", ACISION_MOAD}, {"", ACISION_MERR}, {" b", ACISION_NONE}}},
        {"x@MSCTSY", {{"x", ACISION_NONE}}},  // the keyword is the whole run: MSCTSY
        {"x@MSCTSy", {{"x", ACISION_MSCTS}, {"y", ACISION_NONE}}},
        {"x@MSCTS.y", {{"x", ACISION_MSCTS}, {".y", ACISION_NONE}}},
        {"@", {{"", ACISION_NONE}}},
        {"at @ end@mrad", {{"at ", ACISION_NONE}, {" end", ACISION_NONE}, {"mrad", ACISION_NONE}}},
        {"", {}},
    };
    kuvtest::LogCapture log;
    for (const Case &c : cases) {
        pbuf_t *t = acision_parse_msg(c.text);
        std::vector<std::pair<std::string, int>> got;
        for (int i = 0; i < pbuf_size(t); i++) {
            auto *p = static_cast<acision_msgpart_t *>(pbuf_getat(t, i));
            // The text is bounded by its length and can be null for a part that is only a keyword.
            got.emplace_back(p->text ? std::string(p->text, p->len) : "", p->key);
        }
        EXPECT_EQ(got, c.parts) << c.text;
        pbuf_free(t);
    }
}

// The same maps as the configuration sets them up: GENERAL settings, a UCP connector section
// with its map keywords, and the network-error map once every connector is built.
TEST(UcpMapsConfigured, FromServerCfg) {
    // Does without the UcpMaps fixture, because connector_createall() has to build and own the
    // connector here; setting up and releasing are therefore repeated by hand.
    kuvtest::TestDir dir;
    qrp_init_options();
    dynconf3_init();
    dir.write("ec.map", "5 9 Try later\n");
    dir.write("nec.map", "1 55 66\n");
    dir.write("global.mers", "101 nobody home\n");
    dir.write("own.mers", "102 ours\n");
    // UCP_MERR_TO_MERS_MAP stands both at the top level and inside the section, and the two fill
    // different maps. The port is picked at run time so that parallel runs do not collide.
    dir.write("server.cfg",
              "UCP_MERR_TO_MERS_MAP=global.mers\n"
              "DLRMSG_FAILED=Failed: @MERS (@MERR) for @MRAD\n"
              "CONNECTOR ucp <\nTYPE=INCOMING\nPROTOCOL=UCP\nADDRESS=127.0.0.1:" +
                  std::to_string(kuvtest::free_port()) +
                  "\nINSTANCES=0\n"
                  "ACISIONMODE=1\nSMPP_ESME_TO_UCP_EC_MAP=ec.map\nSMPP_NEC_TO_UCP_MAP=nec.map\n"
                  "UCP_MERR_TO_MERS_MAP=own.mers\n>\n");
    dynconf3_t *dc = dynconf3_new();
    ASSERT_NE(dc, nullptr);
    ASSERT_EQ(connector_createall(dc, 0, 1), 0);
    connector_t *c = connector_getbyname("ucp");
    ASSERT_NE(c, nullptr);
    vbuf_t sm;
    vbuf_init0(&sm);
    EXPECT_EQ(map_get_int_string(c->smpp_to_ucp_ec_map, 5, 27, &sm), 9);
    EXPECT_EQ(std::string(vbuf_tostring(&sm)), "Try later");
    EXPECT_EQ(map_get_int_string(c->smpp_to_ucp_ec_map, 20, 27, &sm), 104);
    vbuf_freeptr(&sm);
    // The section sets INSTANCES=0, so the lookups that need a connector child get the connector's
    // dummy one.
    connectorchild_t *cc = connector_getdummychild(c);
    int rsn = 0, merr = 0;
    ASSERT_EQ(ucp_from_network_error(cc, 1, &rsn, &merr), 1);
    EXPECT_EQ(std::make_pair(rsn, merr), std::make_pair(55, 66));
    vbuf_t out;
    vbuf_init0(&out);
    // append_mers() adds to what the buffer holds, so both lookups and the bar between them can be
    // checked in one string.
    append_mers(cc, &out, 101);
    vbuf_append(&out, "|");
    append_mers(cc, &out, 102);
    EXPECT_EQ(std::string(vbuf_tostring(&out)), "nobody home|ours");
    // The buffer has to be empty again, or the texts above would stand in front of the hex digits
    // that unhex() decodes.
    vbuf_init(&out);
    ucp_format_dlr_amsg(cc, &out, "s", "4670002", "id", QRP_STATUS_FAILED, 101, 0);
    EXPECT_EQ(unhex(out), "Failed: nobody home (101) for 4670002");
    vbuf_freeptr(&out);
    // The connectors go first, then the process-wide maps, and the configuration they were built
    // from after both.
    connectors_clear();
    ucp_cleanup();
    dynconf3_free(dc);
    dynconf3_destroy();
}

// Report entries as the engine hands them to the 53 builder.
class UcpNotify : public UcpMaps {
   protected:
    QE *qe = nullptr;
    ucp_dlrfields_t f;
    // The base runs first, since the options added to the entry need the table that
    // qrp_init_options() sets up.
    void SetUp() override {
        UcpMaps::SetUp();
        ucp_dlrfields_init(&f);
        qe = qe_create();
        qe_option_addint(qe, QRP_KEY_MSGTYPE, 5);
        qe_option_add(qe, QRP_KEY_SOURCEADDR, "4670001");
        qe_option_add(qe, QRP_KEY_DESTADDR, "4670002");
        // The id doubles as a time stamp in the order day, month, year, hour, minute, second: 31
        // January 2025, 23:59:00. The time tests below are laid out around it.
        qe_option_add(qe, QRP_KEY_MESSAGEIDIN, "310125235900");
    }
    void TearDown() override {
        ucp_dlrfields_clear(&f);
        qe_free0(qe);
        UcpMaps::TearDown();
    }
    // Starts from cleared fields, so nothing from an earlier build can satisfy a check. A now of 0
    // means the current time, and a null user means that no session user is known.
    void build(const char *user = nullptr, time_t now = 0) {
        ucp_dlrfields_clear(&f);
        ucp_dlrfields_init(&f);
        ucp_dlrfields_build(&ucp.cc, qe, user, now ? now : time(nullptr), &f);
    }
    std::string s(const vbuf_t &v) { return std::string(v.ptr ? v.ptr : "", v.len); }
};

// A proxy is configured so that network error 1 has its built-in row. In the table -1 leaves the
// option off the entry, and dst is 0 for delivered, 1 for buffered and 2 for not delivered. A
// failure that no map knows ends with reason 108 and MERR 4.
TEST_F(UcpNotify, StatusesAndErrors) {
    with_proxy();
    configure("");
    struct Case {
        int status, message_error, network_error;
        int dst;
        const char *rsn;
        int merr;
    } cases[] = {
        {QRP_STATUS_DELIVERED, -1, -1, 0, "000", 0},
        {QRP_STATUS_DELIVERED, 8, 1, 0, "000", 0},  // no lookups for a delivered one
        {QRP_STATUS_QUEUED, -1, -1, 1, "107", 0},
        {QRP_STATUS_EXPIRED, -1, -1, 2, "108", 65283},
        {QRP_STATUS_REJECTED, -1, -1, 2, "108", 65535},
        {QRP_STATUS_FAILED, 8, -1, 2, "126", 2},
        {QRP_STATUS_FAILED, 98, -1, 2, "205", 22},
        {QRP_STATUS_FAILED, -1, 1, 2, "101", 101},
        {QRP_STATUS_FAILED, 8, 1, 2, "126", 2},  // the message error is looked up last
        {QRP_STATUS_FAILED, 9, 0, 2, "108", 4},  // unmapped, and network error 0 is none
        {QRP_STATUS_UNKNOWN, -1, -1, 2, "108", 4},
    };
    for (const Case &c : cases) {
        // The entry is shared by all cases, so the options of the previous one must go, or a case
        // that leaves an error out would inherit it.
        qe_option_delete(qe, QRP_KEY_STATUS);
        qe_option_delete(qe, QRP_KEY_MESSAGE_ERROR);
        qe_option_delete(qe, QRP_KEY_NETWORK_ERROR);
        qe_option_addint(qe, QRP_KEY_STATUS, c.status);
        if (c.message_error >= 0) qe_option_addint(qe, QRP_KEY_MESSAGE_ERROR, c.message_error);
        if (c.network_error >= 0) qe_option_addint(qe, QRP_KEY_NETWORK_ERROR, c.network_error);
        build();
        EXPECT_EQ(f.dst, c.dst) << c.status << "/" << c.message_error;
        EXPECT_EQ(s(f.rsntext), c.rsn) << c.status << "/" << c.message_error;
        EXPECT_EQ(f.merr, c.merr) << c.status << "/" << c.message_error;
    }
}

// The same failure gives 101/101 in the table above; with no proxy the lookup misses and the
// defaults have to survive it.
TEST_F(UcpNotify, NetworkErrorWithoutAnyProxyKeepsTheDefaults) {
    configure("");
    qe_option_addint(qe, QRP_KEY_STATUS, QRP_STATUS_FAILED);
    qe_option_addint(qe, QRP_KEY_NETWORK_ERROR, 1);
    build();
    EXPECT_EQ(s(f.rsntext), "108");
    EXPECT_EQ(f.merr, 4);
}

TEST_F(UcpNotify, AddressesAndId) {
    configure("");
    qe_option_addint(qe, QRP_KEY_STATUS, QRP_STATUS_DELIVERED);
    build();
    // The notification goes back to the sender, so the entry's source address becomes the
    // recipient (adc) and its destination the originator (oadc).
    EXPECT_EQ(s(f.adc), "4670001");
    EXPECT_EQ(s(f.oadc), "4670002");
    EXPECT_EQ(s(f.scts), "310125235900");
    EXPECT_EQ(s(f.otoa), "");
    EXPECT_EQ(unhex(f.msg),
              "Message for 4670002, with identification 310125235900 reached final status");
    qe_option_delete(qe, QRP_KEY_SOURCEADDR);
    qe_option_add(qe, QRP_KEY_SOURCEADDR, "Shop");
    build();
    EXPECT_EQ(s(f.adc), "0");  // an alphanumeric sender cannot be a UCP recipient
    // Acision mode names the session's user instead, with its type of number.
    acision();
    build("Shop");
    EXPECT_EQ(s(f.adc), "Shop");
    EXPECT_EQ(s(f.otoa), "5039");
    build("4670009");
    EXPECT_EQ(s(f.adc), "4670009");
    EXPECT_EQ(s(f.otoa), "");
    // An empty user differs from none: the recipient stays empty and does not fall back to "0".
    build("");
    EXPECT_EQ(s(f.adc), "");
}

// Takes calendar values as people write them and shifts them to what struct tm wants. The result
// is a local time, matching the stamps the tests expect.
time_t local(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm = {};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d;
    tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s, tm.tm_isdst = -1;
    return mktime(&tm);
}

TEST_F(UcpNotify, DoneTimeComparedAsATime) {
    configure("");
    qe_option_addint(qe, QRP_KEY_STATUS, QRP_STATUS_DELIVERED);
    // Done on 1 February, submitted (the id) on 31 January: as text 010225... sorts below
    // 310125..., yet the done time is later and must stay.
    qe_option_addtime(qe, QRP_KEY_DONETS, local(2025, 2, 1, 0, 1, 0));
    build();
    EXPECT_EQ(s(f.dscts), "010225000100");
    // A done time before the id gives way to the id.
    qe_option_delete(qe, QRP_KEY_DONETS);
    qe_option_addtime(qe, QRP_KEY_DONETS, local(2025, 1, 31, 23, 58, 0));
    build();
    EXPECT_EQ(s(f.dscts), "310125235900");
    // Without a done time the submit time, then now.
    qe_option_delete(qe, QRP_KEY_DONETS);
    qe_option_addtime(qe, QRP_KEY_SUBMITTS, local(2025, 3, 1, 12, 0, 0));
    build();
    EXPECT_EQ(s(f.dscts), "010325120000");
    qe_option_delete(qe, QRP_KEY_SUBMITTS);
    // Passing a fixed now makes the last fallback checkable: 14 December 2026, 08:00:00 comes out
    // as 141226080000.
    build(nullptr, local(2026, 12, 14, 8, 0, 0));
    EXPECT_EQ(s(f.dscts), "141226080000");
}

TEST_F(UcpNotify, TheTemplateGetsTheTimeItCarries) {
    acision();
    configure("DLRMSG_DELIVERED=@MADD4 @MADT2\n");
    qe_option_addint(qe, QRP_KEY_STATUS, QRP_STATUS_DELIVERED);
    // 30 January lies before the id's 31 January, so the id's time replaces it in dscts. The
    // template must show that replaced time and not the done time from the entry.
    qe_option_addtime(qe, QRP_KEY_DONETS, local(2025, 1, 30, 10, 0, 0));
    build();
    EXPECT_EQ(s(f.dscts), "310125235900");
    EXPECT_EQ(unhex(f.msg), "2025-01-31 23:59:00");
}

}  // namespace
