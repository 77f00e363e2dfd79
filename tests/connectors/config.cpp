// Reading CONNECTOR sections: templates, protocol and direction, the rule that limits a
// keyword, the main-road keywords, verify mode and what a refresh keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "connectors/connector-config.h"
#include "connectors/connector.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/tcp.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "support/driver_standin.h"
#include "support/lists.h"
#include "support/logcapture.h"
#include "support/testdir.h"
#include "support/tlscerts.h"

namespace {

// Feeds configuration text through the parser and connector_createall, then checks the fields of
// the connectors made and the exact log lines. A test hands its text to apply(), which puts it on
// disk, parses it and returns the result of the pass; get(), opt() and said() then look at what
// came of it. Connectors sit in a registry shared by the whole process, so they carry over from
// one apply() to the next within a test. The refresh tests depend on that, while others call
// connectors_clear() to start again. TearDown empties the registry for the next test.
class Config : public ::testing::Test {
   protected:
    // The log levels and the record of driver setups are global, so they are set again here and no
    // test depends on which one ran before it. The list types are registered and dynconf3 is
    // initialised before apply() first parses anything.
    void SetUp() override {
        kuvtest::register_list_types();
        xloglevel = XLOG_DEBUG2;
        cc_loglevel = XLOG_DEBUG2;
        dynconf3_init();
        kuvtest::driver_setups().clear();
    }
    // Parsed configurations go first, then the connectors, and dynconf3 itself last, since
    // dynconf3_free still has to run on its objects before dynconf3_destroy.
    void TearDown() override {
        for (dynconf3_t *dc : confs_) dynconf3_free(dc);
        connectors_clear();
        dynconf3_destroy();
    }

    // Reads server.cfg and applies it; the result of connector_createall.
    int apply(const std::string &cfg, int update = 0, int test = 0) {
        // dynconf3_new takes no path, so the text has to be on disk before it is called. Each call
        // writes the same file name, so a refresh sees just its own text and not the sections of
        // an earlier call.
        dir.write("server.cfg", cfg);
        dynconf3_t *dc = dynconf3_new();
        // An ASSERT macro cannot be used in a function that returns a value, because it expands to
        // a plain return. The failure is recorded here, and -99, which no test expects, makes the
        // caller's own check fail too.
        EXPECT_NE(dc, nullptr) << cfg;
        if (!dc) return -99;
        // Kept until TearDown instead of being freed here, so the configuration of an earlier
        // apply() is still alive while later passes refresh connectors made from it.
        confs_.push_back(dc);
        return connector_createall(dc, update, test);
    }
    // Gives null for a name that was never made and also for a connector that a refresh marked
    // removed; connector_getbyname2 with 1 still finds the latter.
    static connector_t *get(const char *name) { return connector_getbyname(name); }
    // Compares whole messages, so the expected text needs the function prefix and the trailing
    // newline. For part of a message use log.contains().
    bool said(const std::string &msg) const {
        auto m = log.messages();
        return std::find(m.begin(), m.end(), msg) != m.end();
    }
    static std::string opt(connector_t *c, int key) {
        const char *v = qrp_oh_get(c->oh_default, key);
        return v ? v : "<none>";
    }

    kuvtest::TestDir dir;
    kuvtest::LogCapture log;
    // Owned by the fixture: apply() appends and TearDown frees.
    std::vector<dynconf3_t *> confs_;
};

// A plain pointer, so one side of a + must be a std::string. That is why it is wrapped when a
// literal follows it and left bare before a std::string.
const char *const FN = "connector_createone: ";

// The template makes no connector of its own, yet its keywords reach the sections that inherit it:
// child names neither PROTOCOL nor WINDOWSIZE and still ends up with SMPP and a window of 7.
TEST_F(Config, VirtualSectionsAreOnlyTemplates) {
    ASSERT_EQ(apply("CONNECTOR tmpl <\nVIRTUAL=1\nPROTOCOL=SMPP\nTYPE=OUTGOING\n"
                    "ADDRESS=127.0.0.1:2775\nWINDOWSIZE=7\n>\n"
                    "CONNECTOR child <\nINHERIT=tmpl\nVIRTUAL=0\n>\n"
                    "CONNECTOR heir <\nINHERIT=tmpl\n>\n"),
              0);
    EXPECT_EQ(get("tmpl"), nullptr);
    connector_t *child = get("child");
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->protocol, PROTOCOL_SMPP);
    EXPECT_EQ(child->opsmaxoutstanding, 7);
    // An inherited VIRTUAL does not count.
    EXPECT_NE(get("heir"), nullptr);
}

// Sections x and y differ only in INSTANCES: with 1 a missing TYPE is fatal, with 0 it is
// accepted. The names are distinct because the registry is not cleared between cases.
TEST_F(Config, ProtocolAndTypeFailures) {
    struct Case {
        const char *name, *section;
        bool made;
        std::string message;
    } cases[] = {
        {"x", "INSTANCES=1\nPROTOCOL=SMPP\nADDRESS=h:1\n", false,
         "TYPE is missing, connectorname x, exiting\n"},
        {"y", "INSTANCES=0\nPROTOCOL=SMPP\nADDRESS=h:1\n", true, ""},
        {"z", "TYPE=OUTGOING\nADDRESS=h:1\n", false,
         "PROTOCOL is missing, connectorname z, exiting\n"},
        {"w", "PROTOCOL=HTTP-WS\nTYPE=OUTGOING\n", false,
         "Connector w uses protocol HTTP-WS, which is no longer supported. Consider using "
         "PROTOCOL=DLL instead.\n"},
        {"v", "PROTOCOL=FOO\nTYPE=OUTGOING\n", false,
         "Invalid protocol FOO, connectorname v, exiting\n"},
        {"u", "PROTOCOL=SMPP\nTYPE=SIDEWAYS\nADDRESS=h:1\n", false,
         "unknown TYPE SIDEWAYS, connectorname u, exiting\n"},
        {"q", "PROTOCOL=QRP\nTYPE=OUTGOING\nADDRESS=h:1\n", false,
         "Protocol QRP cannot be OUTGOING, connectorname q\n"},
        {"g", "PROTOCOL=GSM\nTYPE=INCOMING\n", false,
         "Protocol GSM cannot be INCOMING, connectorname g\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a message left by an earlier case could satisfy a check of this one.
        log.clear();
        // Still 0 for a bad section: outside verify mode it costs only its own connector and does
        // not fail the pass.
        EXPECT_EQ(apply(std::string("CONNECTOR ") + c.name + " <\n" + c.section + ">\n"), 0);
        connector_t *made = get(c.name);
        EXPECT_EQ(made != nullptr, c.made);
        if (made && std::string(c.name) == "y") {
            // With TYPE left out nothing sets the field, so it stays 0 and names no direction.
            EXPECT_EQ(made->type, 0);
        }
        // A rejected section logs twice, once with the reason and once for the removal of the
        // connector, and both lines are required.
        if (!c.made) {
            EXPECT_TRUE(said(FN + c.message));
            EXPECT_TRUE(said(std::string(FN) + "removing incorrect connector `" + c.name + "'\n"));
        }
    }
}

// Event names are case-sensitive. The same two names in lower case are not recognised, and the
// connector is then made with every event logged instead of being rejected.
TEST_F(Config, LogdbEventsMask) {
    ASSERT_EQ(apply("CONNECTOR a <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\n"
                    "LOGDB_EVENTS=CONNECT,MESSAGE\n>\n"
                    "CONNECTOR b <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\n"
                    "LOGDB_EVENTS=connect,message\n>\n"),
              0);
    // Two names give twelve set bits (0, 1 and 4 to 13), so the mask is not one bit per name. The
    // log line shows the same value padded to eight hex digits.
    EXPECT_EQ(get("a")->logdb_mask, 0x3ff3u);
    EXPECT_TRUE(said(std::string(FN) + "connector a uses LOGDB_EVENTS mask 0x00003ff3\n"));
    EXPECT_EQ(get("b")->logdb_mask, CONNECTOR_LOGDB_ALL);
    EXPECT_TRUE(said(std::string(FN) +
                     "connector b has unknown LOGDB_EVENTS connect,message, default to ALL\n"));
}

// LONGMESSAGE is clamped before it is multiplied by the part length: for b, 300 becomes 255 and
// 255 * 100 gives 25500, where the unclamped value would give 30000. Without either keyword the
// limit is 640.
TEST_F(Config, MessageLengthDefaults) {
    ASSERT_EQ(apply("CONNECTOR a <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\n>\n"
                    "CONNECTOR b <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\n"
                    "LONGMESSAGE=300\nMESSAGELENGTH=100\n>\n"
                    "CONNECTOR c <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\nLONGMESSAGE=0\n"
                    "LONGMODE=REJECT\n>\n"
                    "CONNECTOR d <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\nLONGMODE=CUT\n>\n"),
              0);
    EXPECT_EQ(get("a")->maxmessagelength, 640);
    EXPECT_EQ(get("a")->longmode, 0);
    EXPECT_EQ(get("b")->longmessage, 255);
    EXPECT_EQ(get("b")->maxmessagelength, 25500);
    EXPECT_TRUE(said(std::string(FN) +
                     "Value 300 for LONGMESSAGE on connector b too large, set to 255.\n"));
    // The lower bound works like the upper one: 0 is raised to 1, and the connector is kept.
    EXPECT_EQ(get("c")->longmessage, 1);
    EXPECT_EQ(get("c")->longmode, 1);
    // An unknown LONGMODE drops the connector, unlike a LONGMESSAGE out of range, which is only
    // corrected.
    EXPECT_EQ(get("d"), nullptr);
    EXPECT_TRUE(said(std::string(FN) + "Unrecognized LONGMODE setting `CUT' on connector d\n"));
}

// Passing 1 as the update argument makes apply() a refresh, which works on the existing
// connector_t. The pointer taken before it therefore stays valid and is compared afterwards.
TEST_F(Config, RefreshKeepsProtocolAndResetsFlagWords) {
    const std::string smpp =
        "CONNECTOR a <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\nREJECT_EMPTY=1\n>\n";
    ASSERT_EQ(apply(smpp), 0);
    connector_t *a = get("a");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->flags & CONNECTOR_FLAG_REJECT_EMPTY);
    // These two bits are set by the program and not by a keyword, one in each flag word. They show
    // that a refresh resets only what the configuration governs.
    connector_setflags(a, CONNECTOR_FLAGS1, CONNECTOR_FLAG_HOLD);
    connector_setflags(a, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
    auto *smpp_read = a->func_readoperation;
    EXPECT_NE(smpp_read, nullptr);

    // PROTOCOL and TYPE both differ here and neither is taken over. Leaving out REJECT_EMPTY, on
    // the other hand, does count and clears its bit.
    ASSERT_EQ(apply("CONNECTOR a <\nPROTOCOL=UCP\nTYPE=INCOMING\nADDRESS=h:1\n>\n", 1), 0);
    EXPECT_EQ(get("a"), a);
    EXPECT_EQ(a->protocol, PROTOCOL_SMPP);
    EXPECT_EQ(a->type, CONNECTOR_TYPE_OUTGOING);
    EXPECT_EQ(a->func_readoperation, smpp_read);  // the SMPP driver's slots stay
    EXPECT_FALSE(connector_getflags(a, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_REJECT_EMPTY);
    EXPECT_TRUE(connector_getflags(a, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_HOLD);
    // On although the section does not name it: defaults are put back when the flag words are
    // reset, here and in the second word below.
    EXPECT_TRUE(connector_getflags(a, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_NOBINARYMAPPING);
    EXPECT_TRUE(connector_getflags(a, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_FORCED_CLOSE);
    EXPECT_TRUE(connector_getflags(a, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_SOURCEADDR_IN_DLR);

    // A refresh without the section marks it removed; naming it again brings it back.
    ASSERT_EQ(apply("CONNECTOR b <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\n>\n", 1), 0);
    // Removal hides the connector from the normal lookup and sets its instances to 0, but the
    // object is not freed. That is why a can still be read, and why naming the section again
    // returns the same pointer.
    EXPECT_EQ(get("a"), nullptr);
    EXPECT_EQ(connector_getbyname2("a", 1), a);
    EXPECT_EQ(a->instances, 0);
    ASSERT_EQ(apply(smpp, 1), 0);
    EXPECT_EQ(get("a"), a);
}

// Values are corrected instead of failing the section: 150 is lowered to 99 for UCP but kept for
// SMPP, abc falls back to 1, and 12x is read up to its first non-digit as 12. HTTP has no window,
// so its 5 becomes 1.
TEST_F(Config, WindowSize) {
    struct Case {
        const char *protocol, *value;
        int window;
        const char *message;
    } cases[] = {
        {"UCP", "150", 99,
         "a WINDOWSIZE can be at most 99 for a UCP connector. Lowering it to 99.\n"},
        {"SMPP", "150", 150, nullptr},
        {"SMPP", "abc", 1, "Connector a has non-numeric parameter `WINDOWSIZE': `abc'\n"},
        {"SMPP", "12x", 12, nullptr},
        {"HTTP", "5", 1, "a WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + " " + c.value);
        log.clear();
        ASSERT_EQ(apply(std::string("CONNECTOR a <\nPROTOCOL=") + c.protocol +
                        "\nTYPE=OUTGOING\nADDRESS=http://h:1/\nWINDOWSIZE=" + c.value + "\n>\n"),
                  0);
        connector_t *a = get("a");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->opsmaxoutstanding, c.window);
        // One keyword sets both limits, so they must agree after a correction as well.
        EXPECT_EQ(a->opsmaxpending, c.window);
        // A null message means the log is not checked for that case, not that nothing was logged.
        if (c.message) {
            EXPECT_TRUE(said(FN + std::string(c.message)));
        }
        // The cases share the name a, so the connector has to go before the next one is made with
        // another protocol.
        connectors_clear();
    }
    // Under --verify the lowered window fails the pass.
    EXPECT_EQ(
        apply("CONNECTOR a <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=h:1\nWINDOWSIZE=150\n>\n", 0, 1),
        1);
}

// What counts as an address depends on the protocol: SMPP needs host and port, DLL takes a bare
// library name, and MX is a special word for SMTP that GSM does not accept.
TEST_F(Config, AddressForms) {
    ASSERT_EQ(apply("CONNECTOR s <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:2775\n>\n"
                    "CONNECTOR n <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1\n>\n"
                    "CONNECTOR m <\nPROTOCOL=SMPP\nTYPE=OUTGOING\n>\n"
                    "CONNECTOR d <\nPROTOCOL=DLL\nTYPE=OUTGOING\nADDRESS=lib\n>\n"
                    "CONNECTOR x <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=MX\n>\n"
                    "CONNECTOR g <\nPROTOCOL=GSM\nTYPE=OUTGOING\nADDRESS=MX\n>\n"
                    "CONNECTOR t <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=mail:587\n>\n"),
              0);
    connector_t *s = get("s");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(vbuf_tostring(&s->full_url->host), "127.0.0.1");
    EXPECT_STREQ(vbuf_tostring(&s->full_url->port), "2775");
    EXPECT_EQ(get("n"), nullptr);
    EXPECT_TRUE(said("connector_setaddress: connector n has an ADDRESS without a port number\n"));
    EXPECT_EQ(get("m"), nullptr);
    EXPECT_TRUE(said("connector_setaddress: ADDRESS is missing, connectorname m, exiting\n"));
    EXPECT_NE(get("d"), nullptr);
    connector_t *x = get("x");
    ASSERT_NE(x, nullptr);
    // MX names no host, so the flag records the choice and the address is filled in as
    // localhost:25.
    EXPECT_TRUE(x->flags & CONNECTOR_FLAG_MAILDOMAINS);
    EXPECT_STREQ(x->address, "localhost:25");
    EXPECT_EQ(get("g"), nullptr);
    connector_t *t = get("t");
    ASSERT_NE(t, nullptr);
    // The section has no TLS keyword; port 587 alone switches on TLS by way of STARTTLS.
    EXPECT_EQ(t->tls, 1);
    EXPECT_TRUE(t->flags3 & CONNECTOR_FLAG3_STARTTLS);
}

TEST_F(Config, TlsNeedsAKeyFileOnIncomingAndHidesThePassPhrase) {
    kuvtest::TlsCerts certs(dir.path());
    ASSERT_EQ(apply("CONNECTOR in <\nPROTOCOL=SMPPS\nTYPE=INCOMING\nADDRESS=127.0.0.1:2775\n>\n"
                    "CONNECTOR out <\nPROTOCOL=SMPPS\nTYPE=OUTGOING\nADDRESS=127.0.0.1:2775\n>\n"),
              0);
    // Only the listening side needs a key file. The outgoing connector in the same text is made
    // and has its TLS context without one.
    EXPECT_EQ(get("in"), nullptr);
    EXPECT_TRUE(said(std::string(FN) +
                     "in Can't use SSL or TLS on an incoming connector without SSL_KEYFILE\n"));
    connector_t *out = get("out");
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out->sslinfo, nullptr);
    connectors_clear();

    log.clear();
    // The key file and pass phrase stand outside the CONNECTOR section and still apply to it.
    ASSERT_EQ(apply("SSL_KEYFILE=" + certs.encrypted_file() +
                    "\nSSL_PASSWORD=open sesame\n"
                    "CONNECTOR in <\nPROTOCOL=SMPPS\nTYPE=INCOMING\nADDRESS=127.0.0.1:2775\n>\n"),
              0);
    connector_t *in = get("in");
    ASSERT_NE(in, nullptr);
    EXPECT_NE(in->sslinfo, nullptr);
    EXPECT_TRUE(said(std::string(FN) + "using keyfile `" + certs.encrypted_file() +
                     "' and password `***'\n"));
    // Goes through all captured messages, not just the key file line, as the parser or another
    // step could print the pass phrase too.
    for (const auto &m : log.messages()) EXPECT_EQ(m.find("open sesame"), std::string::npos) << m;

    // A refresh does not read PROTOCOL again: the listener keeps its context, and takes its
    // new address with it.
    sslinfo_t *context = in->sslinfo;
    // Checked before the refresh, so that the same check at the end shows the setting was kept and
    // not switched on by the refresh.
    ASSERT_TRUE(in->full_url->ssl);
    ASSERT_EQ(
        apply("CONNECTOR in <\nPROTOCOL=SMPPS\nTYPE=INCOMING\nADDRESS=127.0.0.1:2999\n>\n", 1), 0);
    EXPECT_EQ(get("in"), in);
    EXPECT_EQ(in->sslinfo, context);
    EXPECT_STREQ(vbuf_tostring(&in->full_url->port), "2999");
    EXPECT_TRUE(in->full_url->ssl);
}

// A keyword that does not fit the protocol or the direction is logged and ignored, and the
// connector is still made. STATIC shows the direction rule: a is outgoing and keeps it, b is
// incoming and does not.
TEST_F(Config, KeywordLimitsAndVerifyMode) {
    const std::string cfg =
        "CONNECTOR a <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\nTLS=1\nMTBILLING=1\n"
        "STATIC=1\n>\n"
        "CONNECTOR b <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=h:1\nSTATIC=1\nUSERNAME=u\n>\n";
    ASSERT_EQ(apply(cfg), 0);
    connector_t *a = get("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->tls, 0);
    EXPECT_FALSE(a->flags & CONNECTOR_FLAG_MTBILLING);
    EXPECT_TRUE(a->flags & CONNECTOR_FLAG_STATIC);
    EXPECT_TRUE(
        said("connector_valid_option: connector `a' has option `TLS', which can only be "
             "used with the protocols SMTP\n"));
    EXPECT_TRUE(
        said("connector_valid_option: connector `a' has option `MTBILLING', which can "
             "only be used with the protocols UCP\n"));
    connector_t *b = get("b");
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(b->flags & CONNECTOR_FLAG_STATIC);
    EXPECT_EQ(opt(b, QRP_KEY_USERNAME), "<none>");
    EXPECT_TRUE(
        said("connector_valid_option: connector `b' has option `USERNAME', which can only "
             "be used with outgoing connectors\n"));
    // Empties the registry so that the verify pass makes both connectors afresh from the same
    // text.
    connectors_clear();
    // The same sections fail a verify pass, though the connectors are made.
    EXPECT_EQ(apply(cfg, 0, 1), 1);
    EXPECT_NE(get("a"), nullptr);
    EXPECT_TRUE(said("kuvd: Not able to create connectors.\n"));
}

TEST_F(Config, SessionAndRetrySettings) {
    // RETRYSCHEME names this file, so it has to exist before apply(). Its single line is the one
    // entry expected in the list later.
    dir.write("retry", "M4 * 10\n");
    ASSERT_EQ(apply("CONNECTOR a <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\nINSTANCES=3\n"
                    "KEEPALIVE=60\nIDLETIMEOUT=30\nMODE=TX\nOPSENTEXPIRES=12\nOPS_MAXEXPIRED=4\n"
                    "FIRST_TRN=5\nPERSISTENT_INSTANCES=2\nRETRYSCHEME=retry\nRETRYTIME=7\n"
                    "MAXTRIES=3\nMAXFAILEDCONNECTS=2\nMAXFAILEDSLEEP=9\nTCPSOURCEPORT=7000\n"
                    "USERNAME=user\nPASSWORD=secret\nDEFAULT_DLR=1\nFORCE_DLR_OUT=3\n"
                    "DEFAULT_VP=60\nMAX_VP=3600\nROUTE=other\nROUTEDLR=back\nDLR_SUPPORT=0\n>\n"
                    "CONNECTOR b <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\nMODE=BOTH\n>\n"
                    "CONNECTOR c <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\n>\n"),
              0);
    connector_t *a = get("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->keepalive, 60);
    // An idle timeout at or below the keepalive interval would end sessions between two
    // keepalives, so 30 is replaced by 70, ten above KEEPALIVE.
    EXPECT_EQ(a->idletimeout, 70);
    EXPECT_TRUE(said(std::string(FN) +
                     "a The IDLETIMEOUT value (30) must be higher than the KEEPALIVE value (60), "
                     "idletimeout will be changed to 70\n"));
    EXPECT_EQ(a->mode, 1);
    EXPECT_EQ(a->opsentexpires, 12);
    EXPECT_EQ(a->opsmaxexpired, 4);
    EXPECT_EQ(a->first_trn, 5);
    EXPECT_EQ(a->persistent_instances, 2);
    EXPECT_TRUE(said(std::string(FN) + "Connector a will try to keep 2 connections alive\n"));
    ASSERT_NE(a->retryscheme, nullptr);
    EXPECT_EQ(list_size(a->retryscheme), 1);
    EXPECT_EQ(a->retrytime, 7);
    EXPECT_EQ(a->qemaxtries, 3);
    EXPECT_EQ(a->maxfailedconnects, 2);
    EXPECT_EQ(a->maxfailedsleep, 9);
    EXPECT_EQ(qrp_oh_getint(a->oh_default, QRP_KEY_TCPSOURCEPORT, 0), 7000);
    EXPECT_EQ(opt(a, QRP_KEY_USERNAME), "user");
    EXPECT_EQ(opt(a, QRP_KEY_PASSWORD), "secret");
    // DEFAULT_DLR sets both directions at once. FORCE_DLR_OUT sets only its own, and the incoming
    // side keeps -1, the value for not configured.
    EXPECT_EQ(a->default_dlr_in, 1);
    EXPECT_EQ(a->default_dlr_out, 1);
    EXPECT_EQ(a->force_dlr_in, -1);
    EXPECT_EQ(a->force_dlr_out, 3);
    EXPECT_EQ(a->default_vp, 60);
    EXPECT_EQ(a->max_vp, 3600);
    EXPECT_STREQ(a->route, "other");
    EXPECT_EQ(opt(a, QRP_KEY_ROUTEDLR), "back");
    EXPECT_FALSE(a->flags2 & CONNECTOR_FLAG2_DLR_SUPPORT);

    EXPECT_EQ(get("b"), nullptr);
    EXPECT_TRUE(said(std::string(FN) + "Unrecognized MODE setting `BOTH' on connector b\n"));

    // Connector c names only what it must, so these checks pin down the defaults. MODE, for
    // instance, is 3 here against 1 for TX.
    connector_t *c = get("c");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->mode, 3);
    EXPECT_EQ(c->idletimeout, 10);
    EXPECT_EQ(c->opsentexpires, 30);
    EXPECT_EQ(c->maxfailedconnects, 3);
    EXPECT_EQ(c->maxfailedsleep, 60);
    EXPECT_EQ(c->retrytime, 30);
    EXPECT_EQ(c->first_trn, 1);
    EXPECT_EQ(c->retryscheme, nullptr);
    EXPECT_TRUE(c->flags2 & CONNECTOR_FLAG2_DLR_SUPPORT);
    EXPECT_TRUE(c->flags2 & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN);
}

// Each row gives the flag word its keyword belongs to, since the same bit value can mean something
// else in another word.
TEST_F(Config, BooleanKeywordsSetTheirBits) {
    struct Case {
        const char *keyword;
        connector_flagword_t word;
        int bit;
    } cases[] = {
        {"REJECT_EMPTY", CONNECTOR_FLAGS1, CONNECTOR_FLAG_REJECT_EMPTY},
        {"PRESERVESAR", CONNECTOR_FLAGS1, CONNECTOR_FLAG_PRESERVESAR},
        {"USESUBUNIT", CONNECTOR_FLAGS1, CONNECTOR_FLAG_USESUBUNIT},
        {"CDMA", CONNECTOR_FLAGS1, CONNECTOR_FLAG_CDMA | CONNECTOR_FLAG_UDHVIAOPTIONAL},
        {"SPLIT", CONNECTOR_FLAGS2, CONNECTOR_FLAG2_SPLIT},
        {"SAVE_SMSCIDS", CONNECTOR_FLAGS2, CONNECTOR_FLAG2_SAVE_SMSCIDS},
        {"REROUTE_ON_FAIL", CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REROUTE_ON_FAIL},
        {"MERGE_IN", CONNECTOR_FLAGS3, CONNECTOR_FLAG3_MERGE_IN},
        {"CHARGE_SENT_PDUS", CONNECTOR_FLAGS3, CONNECTOR_FLAG3_CHARGE_SENT_PDUS},
        {"PDULOG", CONNECTOR_FLAGS1, CONNECTOR_FLAG_PDULOG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keyword);
        ASSERT_EQ(apply(std::string("CONNECTOR a <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\n") +
                        c.keyword + "=1\n>\n"),
                  0);
        connector_t *a = get("a");
        ASSERT_NE(a, nullptr);
        // Compared with the full mask and not just tested for non-zero, because CDMA sets two bits
        // and one of them alone would otherwise pass.
        EXPECT_EQ(connector_getflags(a, c.word) & c.bit, c.bit);
        // The same keyword at 0 leaves the bit clear at the refresh.
        ASSERT_EQ(apply(std::string("CONNECTOR a <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=h:1\n") +
                            c.keyword + "=0\n>\n",
                        1),
                  0);
        // The refresh changes the same object, so a is still valid, and for CDMA both bits have to
        // be gone.
        EXPECT_EQ(connector_getflags(a, c.word) & c.bit, 0);
        connectors_clear();
    }
}

// TLS takes a name or its number: FORCE and 2 both give 2. A number out of range is not clamped
// but fails the section.
TEST_F(Config, TlsTypesAndTheHttpsSwitch) {
    struct Case {
        const char *value;
        int tls;  // -1: the section fails
    } cases[] = {{"ALLOW", 1}, {"FORCE", 2}, {"2", 2}, {"3", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        log.clear();
        ASSERT_EQ(apply(std::string("CONNECTOR m <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=mail:25\n"
                                    "TLS=") +
                        c.value + "\n>\n"),
                  0);
        connector_t *m = get("m");
        if (c.tls < 0) {
            EXPECT_EQ(m, nullptr);
            EXPECT_TRUE(said(std::string(FN) + "m TLS type `" + c.value + "' invalid\n"));
        } else {
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->tls, c.tls);
            EXPECT_NE(m->sslinfo, nullptr);
        }
        connectors_clear();
    }

    // A refresh that names HTTPS for an HTTP connector switches TLS on.
    ASSERT_EQ(apply("CONNECTOR h <\nPROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://h/x\n>\n"), 0);
    connector_t *h = get("h");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->sslinfo, nullptr);
    EXPECT_STREQ(h->url, "/x");
    // The address still says http, so the change comes from PROTOCOL alone. This is the exception
    // to the rule that a refresh does not take over a new protocol.
    ASSERT_EQ(apply("CONNECTOR h <\nPROTOCOL=HTTPS\nTYPE=OUTGOING\nADDRESS=http://h/x\n>\n", 1), 0);
    EXPECT_NE(h->sslinfo, nullptr);
    EXPECT_EQ(h->full_url->ssl, 1);
}

// An incoming connector without users is only warned about. The file name in USERS is looked up in
// the configuration directory, so the stored value is the full path.
TEST_F(Config, IncomingUsers) {
    dir.write("users", "alice secret\n");
    ASSERT_EQ(apply("CONNECTOR open <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2775\n>\n"
                    "CONNECTOR closed <\nPROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2776\n"
                    "USERS=users\n>\n"),
              0);
    EXPECT_TRUE(said(std::string(FN) +
                     "Connector open has neither USERS nor USERDB set, access does not require "
                     "authentication. Consider restricting access using the ACCESS option.\n"));
    connector_t *closed = get("closed");
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(std::string(closed->users), dir.file("users"));
    // The log is not cleared in this test, so these two checks cover the whole pass.
    EXPECT_FALSE(log.contains("Errors when loading"));
    EXPECT_FALSE(log.contains("Connector closed has neither"));
}

TEST_F(Config, LoginNamesAndObsoleteWindowKeywords) {
    ASSERT_EQ(apply("CONNECTOR u <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=h:1\nUSERNAME=a/b\n>\n"
                    "CONNECTOR o <\nPROTOCOL=OIS\nTYPE=OUTGOING\nADDRESS=h:1\nPASSWORD=abc\n"
                    "OPS_MAXPENDING=5\n>\n"),
              0);
    EXPECT_EQ(get("u"), nullptr);
    EXPECT_TRUE(said(std::string(FN) + "u UCP usernames can't contain '/' characters\n"));
    connector_t *o = get("o");
    ASSERT_NE(o, nullptr);
    // OIS passwords have a fixed length of 6, so the three characters given are followed by three
    // spaces.
    EXPECT_EQ(opt(o, QRP_KEY_PASSWORD), "abc   ");
    EXPECT_TRUE(
        said(std::string(FN) + "o OIS password must be 6 characters, padding with space\n"));
    // The obsolete keyword still works and sets both limits, just as WINDOWSIZE does.
    EXPECT_EQ(o->opsmaxpending, 5);
    EXPECT_EQ(o->opsmaxoutstanding, 5);
    EXPECT_TRUE(
        said(std::string(FN) + "o OPS_MAXPENDING is obsolete. Please use WINDOWSIZE instead.\n"));
}

}  // namespace
