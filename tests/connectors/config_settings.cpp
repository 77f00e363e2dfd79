// The keywords of endpoint and session, message content and reports, addresses, access and
// routing, and the protocol-specific ones: what each takes, its fallback at start-up and
// whether it fails a --verify pass.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "connectors/connector-address.h"
#include "connectors/connector-config.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector-parse.h"
#include "connectors/connector.h"
#include "foundation/dynconf3.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/tcp.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "services/acl.h"
#include "services/filterlist.h"
#include "services/flood.h"
#include "services/ipaccess.h"
#include "services/kuvd.h"
#include "stores/sat-db.h"
#include "stores/sat.h"
#include "stores/tcdb.h"
#include "support/driver_standin.h"
#include "support/lists.h"
#include "support/logcapture.h"
#include "support/storedir.h"

namespace {

// Fixture behind the tests here: a test writes configuration text, has the gateway build
// connectors from it, then inspects the resulting connector_t and the captured log. startup() and
// verify() go through apply() with a single section named x, while tests that need several
// sections, pools or a general keyword call apply() themselves. Connectors live in global state,
// so the fixture clears them between runs and tears everything down in dependency order.
class Settings : public ::testing::Test {
   protected:
    // The option tables and list types have to be registered before a section is parsed. Both log
    // levels go to XLOG_DEBUG2 because the tests compare logged lines, informational ones
    // included, and a filtered line would look like one that was not logged.
    void SetUp() override {
        kuvtest::register_list_types();
        qrp_init_options();
        xloglevel = XLOG_DEBUG2;
        cc_loglevel = XLOG_DEBUG2;
        dynconf3_init();
        kuvtest::driver_setups().clear();
    }
    // Connectors go first because they point into the other structures; a connector's
    // satpool_create, for one, is the very object satpool_find returns. Pools follow, then the
    // parsed configurations, and the configuration module itself comes last.
    void TearDown() override {
        connectors_clear();
        if (pools_) {
            satpools_shutdown();
            satpools_free();
        }
        for (dynconf3_t *dc : confs_) dynconf3_free(dc);
        dynconf3_destroy();
    }

    // Reads server.cfg and applies it; the result of connector_createall.
    int apply(const std::string &cfg, int test = 0, bool pools = false) {
        // The file has to be on disk before dynconf3_new, which takes no path or text and so gets
        // its input from the store directory.
        dir.write("server.cfg", cfg);
        dynconf3_t *dc = dynconf3_new();
        EXPECT_NE(dc, nullptr) << cfg;
        // -99 lies outside the 0 and 1 the tests expect from connector_createall, so a file that
        // does not parse cannot pass for either outcome.
        if (!dc) return -99;
        // The parsed configuration is kept until TearDown instead of being freed here, so it
        // outlives the connectors made from it.
        confs_.push_back(dc);
        // SATPOOL sections have to become pools before the connectors are made, because
        // SATPOOL_CREATE and SATPOOL_LOOKUP are resolved by name while a connector section is
        // read. The backend is chosen before the first pool is created.
        if (pools) {
            sat_db_setbackend(BACKEND_LEVELDB);
            EXPECT_EQ(satpool_createall(dc, 1), 0);
            // Set even if the expectation above failed, since EXPECT_EQ does not leave the
            // function; TearDown then still shuts the pool module down.
            pools_ = true;
        }
        // The middle argument is 0 for a first read and 1 for a refresh; the refresh tests call
        // connector_createall directly to pass 1. The last one selects the --verify pass.
        return connector_createall(dc, 0, test);
    }
    // One section named x, read at start-up, then alone under --verify.
    connector_t *startup(const std::string &section) {
        // Dropping the previous connectors makes x a fresh object rather than a refreshed one, so
        // a connector pointer from an earlier startup() must not be used after this call. Clearing
        // the log ties later said() checks to this section alone.
        connectors_clear();
        log.clear();
        // A refused section does not fail start-up: the result stays 0 and the refusal shows as a
        // null return from connector_getbyname. Callers therefore check the pointer, not this
        // result.
        EXPECT_EQ(apply("CONNECTOR x <\n" + section + ">\n"), 0);
        return connector_getbyname("x");
    }
    int verify(const std::string &section) {
        // Connectors are cleared here as well, so finish with the pointer from startup() before
        // calling verify(). The log is left alone and keeps the lines of the preceding run. The
        // result is 0 for a section that passes and 1 for one that fails.
        connectors_clear();
        return apply("CONNECTOR x <\n" + section + ">\n", 1);
    }
    // Compares whole messages, so the expected text has to include the trailing newline and any
    // ending that distinguishes two similar lines.
    bool said(const std::string &msg) const {
        auto m = log.messages();
        return std::find(m.begin(), m.end(), msg) != m.end();
    }
    // Substring search, for lines where a test fixes just the telling part, such as a regexp
    // failure whose remaining text is not spelled out.
    bool said_part(const std::string &part) const {
        for (const auto &m : log.messages())
            if (m.find(part) != std::string::npos) return true;
        return false;
    }
    // Maps a missing option to a visible marker. That keeps an absent option apart from one set to
    // the empty string, and avoids building a std::string from a null pointer.
    static std::string opt(qrp_oh_t *oh, int key) {
        const char *v = qrp_oh_get(oh, key);
        return v ? v : "<none>";
    }

    kuvtest::StoreDir dir;
    kuvtest::LogCapture log;
    // Every configuration apply() parsed, plus those the refresh tests push themselves; freed
    // together in TearDown.
    std::vector<dynconf3_t *> confs_;
    // True once apply() has created SAT pools, so that TearDown leaves the pool module alone in
    // tests that did not start it.
    bool pools_ = false;
};

// The base sections hold the three keywords a connector needs here and end in a newline, so a test
// can append further keyword lines directly. They carry no CONNECTOR wrapper; startup() and
// verify() add it.
const std::string SMPP_OUT = "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:2775\n";
const std::string SMPP_IN = "PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2775\n";
const std::string SMTP_OUT = "PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=mail:25\n";
const std::string SMTP_IN = "PROTOCOL=SMTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:2525\n";
// Prefix of the lines logged by connector_createone. Messages from other functions, such as
// connector_valid_option, are written out in full in the tables.
const std::string CREATE = "connector_createone: ";

// Each section at start-up (made or not, the line logged, a check of the setting) and alone
// under --verify (passing or failing the pass).
TEST_F(Settings, FallbacksAtStartUpAndFailuresUnderVerify) {
    struct Case {
        std::string section;
        // Whether the connector exists after start-up. It is independent of verify_fails:
        // WINDOWSIZE=abc still yields a connector with the fallback 1, yet fails the verify pass.
        bool made;
        // Left empty when no particular line is expected; the loop then skips the log check
        // instead of asserting silence.
        std::string message;
        // Being logged about is not the same as failing: LONGMESSAGE=300 is cut to 255 with a
        // message and still passes, while DLR_TEXT_FORMAT=8 falls back to 0 and fails.
        bool verify_fails;
        // A plain function pointer, which works because the lambdas capture nothing. It is nullptr
        // for sections that make no connector, as there is nothing to look at.
        bool (*check)(connector_t *);
    } cases[] = {
        {SMPP_OUT + "WINDOWSIZE=abc\n", true,
         CREATE + "Connector x has non-numeric parameter `WINDOWSIZE': `abc'\n", true,
         [](connector_t *c) { return c->opsmaxoutstanding == 1; }},
        {SMPP_OUT + "MODE=XX\n", false, CREATE + "Unrecognized MODE setting `XX' on connector x\n",
         true, nullptr},
        {SMTP_OUT + "TLS=3\n", false, CREATE + "x TLS type `3' invalid\n", true, nullptr},
        {SMPP_OUT + "TLS=1\n", true,
         "connector_valid_option: connector `x' has option `TLS', which can only be used with "
         "the protocols SMTP\n",
         true, [](connector_t *c) { return c->tls == 0; }},
        {SMTP_OUT + "USERNAME=u\nPASSWORD=p\nXAUTH=NTLM\n", true,
         CREATE + "Invalid XAUTH=NTLM for connector x, forcing CRAM-MD5\n", true,
         [](connector_t *c) { return c->xauth && std::string(c->xauth) == "CRAM-MD5"; }},
        {SMPP_OUT + "INTERFACEVERSION=0x21\n", true, "", false,
         [](connector_t *c) {
             // The value is read as hexadecimal when written so: 0x21 is 2 * 16 + 1 = 33. The
             // flags record two separate things, that message ids are hexadecimal and that both
             // settings have been decided.
             return c->interfaceversion == 33 && (c->flags & CONNECTOR_FLAG_HEXID) &&
                    (c->flags2 & CONNECTOR_FLAG2_HEXID_SET) &&
                    (c->flags2 & CONNECTOR_FLAG2_INTERFACEVERSION);
         }},
        {SMPP_OUT + "LONGMESSAGE=300\n", true,
         CREATE + "Value 300 for LONGMESSAGE on connector x too large, set to 255.\n", false,
         [](connector_t *c) { return c->longmessage == 255; }},
        {SMPP_OUT + "DEFAULT_MSGTYPE=FOO\n", true,
         CREATE + "x Unrecognized DEFAULT_MSGTYPE `FOO'\n", true,
         [](connector_t *c) { return c->default_msgtype == 1; }},
        {SMPP_OUT + "LONGMODE=FOO\n", false,
         CREATE + "Unrecognized LONGMODE setting `FOO' on connector x\n", true, nullptr},
        {SMPP_OUT + "DLR_TEXT_FORMAT=8\n", true, "", true,
         [](connector_t *c) { return c->dlr_text_format == 0; }},
        {SMPP_OUT + "DLR_TO_SAME_IP=1\n", true,
         CREATE + "x can not use DLR_TO_SAME_IP, as that requires CSM which is not set\n", true,
         [](connector_t *c) { return !(c->flags3 & CONNECTOR_FLAG3_DLR_TO_SAME_IP); }},
        {SMPP_IN + "USERS=users\nUSERDB=db\n", false,
         CREATE + "Can't use both USERS and USERDB in connector <x>\n", true, nullptr},
        {SMPP_OUT + "FAILOVER_ALL=y\nFAILOVER_ALL_TO_SELF=1\n", true,
         CREATE +
             "x Options FAILOVER_ALL and FAILOVER_ALL_TO_SELF are mutually exclusive, and can't "
             "both be set. FAILOVER_ALL ignored.\n",
         true,
         [](connector_t *c) {
             // Of two exclusive keywords the later-named FAILOVER_ALL_TO_SELF wins: the text of
             // FAILOVER_ALL is dropped and the other's flag stays set.
             return !c->failover_all && (c->flags2 & CONNECTOR_FLAG2_FAILOVER_ALL_TO_SELF);
         }},
        {SMPP_OUT + "SATPOOL_CREATE=p\n", false, CREATE + "Connector x, can't find satpool p\n",
         true, nullptr},
        {SMPP_OUT + "MASQUERADE=abcd:2\n", false,
         CREATE + "Connector x, MASQUERADE key must be 5 characters long.\n", true, nullptr},
        {SMPP_OUT + "USSD_SERVICE_OP=-1\n", true,
         CREATE + "x Value -1 for USSD_SERVICE_OP is invalid, must be between 0 and 255.\n", true,
         [](connector_t *c) { return c->ussd_service_op == -1; }},
        {SMTP_IN + "USERS=users\nLOCALDOMAINS=example.com\n", false,
         CREATE + "Connector x must use both LOCALDOMAINS and LOCALIPS, or neither\n", true,
         nullptr},
    };
    // Two sections name this file in USERS. It has to exist so that they are refused for the
    // combination under test and not for an unreadable user file.
    dir.write("users", "u p\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.section);
        connector_t *x = startup(c.section);
        EXPECT_EQ(x != nullptr, c.made);
        if (!c.message.empty()) {
            EXPECT_TRUE(said(c.message));
        }
        if (x && c.check) {
            EXPECT_TRUE(c.check(x));
        }
        // A refused section logs two lines, the specific reason and then the general removal, and
        // both are wanted.
        if (!c.made) {
            EXPECT_TRUE(said(CREATE + "removing incorrect connector `x'\n"));
        }
        // Kept as the last step of the round because verify() clears the connectors and leaves x
        // dangling.
        EXPECT_EQ(verify(c.section), c.verify_fails ? 1 : 0);
    }
}

// Checks how XAUTH and the credentials complete each other: a missing method is filled in from
// what is present, an unsuitable one is replaced, and a method without credentials disables the
// connector. A disabled connector still exists under its name and differs by having no instances.
TEST_F(Settings, SmtpAuthentication) {
    struct Case {
        std::string section;
        const char *xauth;  // nullptr: none
        // The sections say INSTANCES=1, so a 0 here can only come from the connector having been
        // disabled while it was read.
        int instances;
        std::string message;
    } cases[] = {
        // A login name, a password and TLS choose LOGIN.
        {SMTP_OUT + "INSTANCES=1\nUSERNAME=u\nPASSWORD=p\nTLS=1\n", "LOGIN", 1,
         CREATE + "No XAUTH given for connector x, defaulting to LOGIN as TLS is set.\n"},
        {SMTP_OUT + "INSTANCES=1\nXAUTH=plain\nUSERNAME=u\nPASSWORD=p\n", "plain", 1, ""},
        {SMTP_OUT + "INSTANCES=1\nUSERNAME=u\n", "CRAM-MD5", 1,
         CREATE + "Must use XAUTH for x when USERNAME present. Using default CRAM-MD5.\n"},
        {SMTP_OUT + "INSTANCES=1\nXAUTH=LOGIN\n", "LOGIN", 0,
         CREATE + "Must use USERNAME/PASSWORD or XAUTHUSERNAME/XAUTHPASSWORD for x when XAUTH "
                  "present. Connector disabled.\n"},
        {SMTP_OUT + "INSTANCES=1\nXAUTHUSERNAME=a\n", "", 0,
         CREATE + "Must use XAUTHPASSWORD for x when XAUTHUSERNAME present. Connector disabled.\n"},
        {SMTP_IN + "INSTANCES=1\nXAUTH=LOGIN\n", "LOGIN", 0,
         CREATE + "Must use USERS/USERDB for x when XAUTH present. Connector disabled.\n"},
        {SMTP_IN + "INSTANCES=1\nUSERS=users\nLOCALDOMAINS=a\nLOCALIPS=127.0.0.1\n", "CRAM-MD5", 1,
         CREATE + "Must use XAUTH for x when USERS/USERDB present. Using default CRAM-MD5.\n"},
        {"PROTOCOL=HTTP\nTYPE=OUTGOING\nADDRESS=http://h:80/\nINSTANCES=1\nXAUTH=digest\n"
         "USERNAME=u\n",
         "BASIC", 1, CREATE + "Invalid XAUTH=digest for connector x, forcing BASIC\n"},
    };
    dir.write("users", "u p\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.section);
        connector_t *x = startup(c.section);
        ASSERT_NE(x, nullptr);
        // An empty expected string is not the same as nullptr: it requires a non-null xauth with
        // no text in it, as in the case with XAUTHUSERNAME but no password.
        if (c.xauth) {
            ASSERT_NE(x->xauth, nullptr);
            EXPECT_STREQ(x->xauth, c.xauth);
        } else {
            EXPECT_EQ(x->xauth, nullptr);
        }
        EXPECT_EQ(x->instances, c.instances);
        if (!c.message.empty()) {
            EXPECT_TRUE(said(c.message));
        }
    }
    // A colon cannot be part of the name; XAUTH is for mail and web connectors only.
    EXPECT_EQ(startup(SMTP_OUT + "XAUTHUSERNAME=a:b\n"), nullptr);
    EXPECT_TRUE(said(CREATE + "Invalid character in XAUTHUSERNAME a:b, connector x\n"));
    EXPECT_EQ(startup(SMPP_OUT + "XAUTH=BASIC\n"), nullptr);
    EXPECT_TRUE(said(CREATE + "x Invalid xauth BASIC\n"));
}

// Follows SMPP keywords to the two places they end up: values that travel as message or bind
// options go into the oh_default and oh_forced option lists, the others into fields of the
// connector.
TEST_F(Settings, SmppLoginAndProtocolKeywords) {
    connector_t *out =
        startup(SMPP_OUT +
                "SYSTEMTYPE=vma\nADDRESSRANGE=^46\nAUTHTON=1\nAUTHNPI=1\n"
                "INTERFACEVERSION=52\nSMPP_KEY_FOR_MNC=0x1402\nESMCLASS_CLEARMASK=3\n"
                "BILLING_PREFIX=2\nUSSD_SERVICE_OP=17\nDLR_TEXT_FORMAT=7\n"
                "SERVICETYPE=CMT\nFORCE_SERVICETYPE=WAP\nHEXID=0\n");
    ASSERT_NE(out, nullptr);
    // Options are held as text, which is why even the numeric AUTHTON below is compared with a
    // string.
    EXPECT_EQ(opt(out->oh_default, QRP_KEY_SYSTEMTYPE), "vma");
    EXPECT_STREQ(out->addressrange, "^46");
    EXPECT_EQ(opt(out->oh_default, QRP_KEY_AUTHTON), "1");
    EXPECT_EQ(out->interfaceversion, 52);
    EXPECT_FALSE(out->flags & CONNECTOR_FLAG_HEXID);
    // HEXID given at all fixes the message-id form, even when it says no.
    EXPECT_TRUE(out->flags2 & CONNECTOR_FLAG2_HEXID_SET);
    // Hexadecimal input is accepted here too, and the field holds the number rather than its text.
    EXPECT_EQ(out->smpp_key_for_mnc, 0x1402);
    EXPECT_EQ(out->esmclass_clearmask, 3);
    EXPECT_EQ(out->billing_prefix, 2);
    EXPECT_EQ(out->ussd_service_op, 17);
    EXPECT_EQ(out->dlr_text_format, 7);
    // SERVICETYPE and FORCE_SERVICETYPE use the same option key. They do not overwrite each other
    // because defaults and forced values are kept in separate lists.
    EXPECT_EQ(opt(out->oh_default, QRP_KEY_SERVICETYPE), "CMT");
    EXPECT_EQ(opt(out->oh_forced, QRP_KEY_SERVICETYPE), "WAP");

    // SYSTEM_ID names the gateway in the bind responses of a listening connector; the bind
    // keywords of a client are refused there.
    connector_t *in = startup(SMPP_IN + "SYSTEM_ID=kuv\nADDRESSRANGE=1\nINTERFACEVERSION=3.4\n");
    // The version is written without a dot, so 3.4 is refused and takes the whole section with it.
    // The same section without that line is made below, which pins the refusal on INTERFACEVERSION
    // and not on ADDRESSRANGE.
    EXPECT_EQ(in, nullptr);
    EXPECT_TRUE(said(
        CREATE + "x INTERFACEVERSION value should be `33', `34' or `50' (without the quotes)\n"));
    in = startup(SMPP_IN + "SYSTEM_ID=kuv\nADDRESSRANGE=1\n");
    ASSERT_NE(in, nullptr);
    // SYSTEM_ID has no key of its own in this check: it is stored under the user name key among
    // the defaults.
    EXPECT_EQ(opt(in->oh_default, QRP_KEY_USERNAME), "kuv");
    // A keyword that does not fit the connector's direction is logged and left unset, without
    // costing the connector.
    EXPECT_EQ(in->addressrange, nullptr);
    EXPECT_TRUE(
        said("connector_valid_option: connector `x' has option `ADDRESSRANGE', which can "
             "only be used with outgoing connectors\n"));
    EXPECT_EQ(in->prompt, nullptr);

    // A version of 3.3 or below switches HEXID on; without INTERFACEVERSION SMPP speaks 3.4.
    connector_t *plain = startup(SMPP_OUT);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->interfaceversion, 34);
    // Both flags stay clear when the version is merely the fallback, so a version that was
    // configured can be told from one that was assumed.
    EXPECT_FALSE(plain->flags2 & (CONNECTOR_FLAG2_INTERFACEVERSION | CONNECTOR_FLAG2_HEXID_SET));
}

TEST_F(Settings, AddressKeywordsFillTheirSlots) {
    connector_t *x = startup(SMPP_OUT +
                             "DEFAULT_SOURCEADDR=kuv\nDEFAULT_SOURCEADDRTON=5\n"
                             "DEFAULT_DESTADDRNPI_IN=9\nFORCE_SOURCEADDR=\nFORCE_DESTADDR_IN=123\n"
                             "FORCE_DESTADDRTON=2\nAUTOMATICTONNPI=1\n"
                             "AUTOMATICTONNPI_SHORTCODE_TON=6\nREQUIREPREFIX=46\n"
                             "REMOVEPREFIX_SOURCEADDR=00\nFORCE_SOURCEPORT_IN=99\n");
    ASSERT_NE(x, nullptr);
    // The three indexes come from the keyword's name: first 0 for DEFAULT_ and 1 for FORCE_, then
    // 0 for source and 1 for destination, then 0 for the _IN form and 1 for the plain one.
    // DEFAULT_DESTADDRNPI_IN thus lands in [0][1][0].npi and FORCE_DESTADDRTON in [1][1][1].ton.
    auto &ai = x->addressinfo;
    EXPECT_STREQ(vbuf_tostring(ai[0][0][1].address), "kuv");
    EXPECT_EQ(ai[0][0][1].ton, 5);
    EXPECT_EQ(ai[0][0][1].npi, 0);  // the SMPP default
    EXPECT_EQ(ai[0][1][0].npi, 9);
    EXPECT_EQ(ai[0][1][1].ton, 1);  // SMPP sends destinations international by default
    // An empty forced source is a value: every sent message gets an empty source.
    ASSERT_NE(ai[1][0][1].address, nullptr);
    EXPECT_EQ(vbuf_length(ai[1][0][1].address), 0);
    // The incoming slot was not mentioned in the section and is null. Null means nothing is
    // forced, whereas the empty buffer just above forces an empty address.
    EXPECT_EQ(ai[1][0][0].address, nullptr);
    EXPECT_STREQ(vbuf_tostring(ai[1][1][0].address), "123");
    EXPECT_EQ(ai[1][1][1].ton, 2);
    EXPECT_TRUE(x->flags & CONNECTOR_FLAG_AUTOMATICTONNPI);
    // Slot 0 is the TON given by AUTOMATICTONNPI_SHORTCODE_TON.
    EXPECT_EQ(x->tonnpi_values[0], 6);
    EXPECT_EQ(x->tonnpi_values[2], 5);
    // Other addresses take the outgoing default source TON and NPI.
    EXPECT_EQ(x->tonnpi_values[4], 5);
    EXPECT_EQ(x->tonnpi_values[5], 0);
    EXPECT_EQ(opt(x->oh_default, QRP_KEY_REQUIREPREFIX), "46");
    EXPECT_EQ(opt(x->oh_default, QRP_KEY_REMOVEPREFIX_SOURCEADDR), "00");
    EXPECT_EQ(x->force_sourceport_in, 99);
}

// Covers how rewrite keywords build up: prefix lists split on commas, repeated regexp lines add to
// one another, and incoming mail gets default patterns of its own.
TEST_F(Settings, RewriteListsAndPatterns) {
    connector_t *x = startup(SMPP_IN +
                             "REPLACEPREFIX=0/46, 00/\nREPLACEPREFIX_IN=0 7/4 6\n"
                             "REGEXP_DESTADDR=s/^0/46/\nREGEXP_DESTADDR=s/x//\n"
                             "VALID_DESTADDR_IN=46.*\nVALID_DESTADDR_IN=47.*\n");
    ASSERT_NE(x, nullptr);
    ASSERT_NE(x->replacements, nullptr);
    // The comma separates two entries, 0 to 46 and 00 to nothing; an empty right-hand side is a
    // valid entry that strips the prefix.
    EXPECT_EQ(pbuf_size(x->replacements), 2);
    ASSERT_NE(x->replacements_in, nullptr);
    // Spaces do not separate entries, so `0 7/4 6' counts as one.
    EXPECT_EQ(pbuf_size(x->replacements_in), 1);
    ASSERT_NE(x->regexp_destaddr, nullptr);
    vbuf_t *out = vbuf_create(0, 0);
    // 0701 has its leading 0 replaced by 46, giving 46701. The second expression looks for an x,
    // finds none and leaves the text as it is; the result is still positive because a substitution
    // took place.
    EXPECT_GT(sublist_exec(x->regexp_destaddr, "0701", out), 0);
    EXPECT_STREQ(vbuf_tostring(out), "46701");
    vbuf_destroy(out);
    ASSERT_NE(x->valid_destaddr_in, nullptr);
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(x->valid_destaddr_in, nullptr);
    auto matches = [&](const char *s) {
        return pcre2_match(x->valid_destaddr_in, (PCRE2_SPTR)s, strlen(s), 0, 0, md, nullptr) >= 0;
    };
    // Repeated VALID_DESTADDR_IN lines act as alternatives: 4712 fits the second one alone. The
    // next check shows that the match is tied to the start of the address, since 0046 contains 46
    // further in and is still turned down.
    EXPECT_TRUE(matches("4712"));
    EXPECT_FALSE(matches("0046"));
    pcre2_match_data_free(md);

    // A pattern that does not compile fails the section.
    EXPECT_EQ(startup(SMPP_IN + "VALID_DESTADDR_IN=(46\n"), nullptr);
    // The configured text is (46 and the logged pattern ((46), because each value is wrapped in a
    // group before compiling. The unclosed parenthesis remains an error within it.
    EXPECT_TRUE(said_part("compiled regexp `((46)' failed"));

    // Incoming mail loses its domains unless the message type is not plain text.
    connector_t *mail = startup(SMTP_IN);
    ASSERT_NE(mail, nullptr);
    EXPECT_NE(mail->regexp_sourceaddr_in, nullptr);
    EXPECT_NE(mail->regexp_destaddr_in, nullptr);
    EXPECT_TRUE(said(CREATE + "x using default REGEXP_SOURCEADDR_IN `s/@.*//'\n"));
    mail = startup(SMTP_IN + "DEFAULT_MSGTYPE=EMAIL\nDOMAIN=example.com\n");
    ASSERT_NE(mail, nullptr);
    // With the EMAIL message type the default pattern is not installed, so the sender keeps its
    // domain.
    EXPECT_EQ(mail->regexp_sourceaddr_in, nullptr);
    EXPECT_EQ(mail->default_msgtype, 6);
}

// A masquerade key is exactly five characters, optionally followed by a colon and a prefix length.
// Leaving out the colon gives length 0, but a colon with nothing after it refuses the connector.
TEST_F(Settings, MasqueradeForms) {
    struct Case {
        const char *value;
        bool made;
        const char *key;
        int length;
        const char *message;
    } cases[] = {
        {"abcde:3", true, "abcde", 3,
         "Connector x uses masquerade key abcde, with prefix length 3\n"},
        {"abcde", true, "abcde", 0, nullptr},
        {"abcde:", false, nullptr, 0, "Connector x, MASQUERADE key has invalid length part.\n"},
        {"abcdef", false, nullptr, 0, "Connector x, MASQUERADE key must be 5 characters long.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        connector_t *x = startup(SMPP_OUT + "MASQUERADE=" + c.value + "\n");
        EXPECT_EQ(x != nullptr, c.made);
        if (x && c.key) {
            EXPECT_STREQ(x->masqkey, c.key);
            EXPECT_EQ(x->prefixlength, c.length);
        } else if (x) {
            EXPECT_EQ(x->masqkey, nullptr);
        }
        // A null message means the case makes no statement about the log.
        if (c.message) {
            EXPECT_TRUE(said(CREATE + c.message));
        }
    }
}

TEST_F(Settings, SatPoolsOfAConnector) {
    const std::string pools = "SATPOOL one <\nADDRESSRANGE=4670000-4670009\n>\n";
    // Goes through apply() with pools set, as startup() would read the connector section without
    // creating the pool it names.
    ASSERT_EQ(apply(pools + "CONNECTOR x <\n" + SMPP_OUT +
                        "SATPOOL_CREATE=one\nSATPOOL_LOOKUP=one\nSATPOOL_LOOKUP=missing\n>\n",
                    0, true),
              0);
    connector_t *x = connector_getbyname("x");
    ASSERT_NE(x, nullptr);
    // Compared by pointer: the connector refers to the registered pool itself, not to a copy,
    // which is why the pools have to outlive it.
    EXPECT_EQ(x->satpool_create, satpool_find("one"));
    // The plain keyword does not spill over to the incoming direction.
    EXPECT_EQ(x->satpool_create_in, nullptr);
    // One slot per name: the missing pool leaves its slot empty.
    ASSERT_NE(x->satpool_lookup, nullptr);
    ASSERT_EQ(pbuf_size(x->satpool_lookup), 2);
    EXPECT_EQ(pbuf_getat(x->satpool_lookup, 0), satpool_find("one"));
    EXPECT_EQ(pbuf_getat(x->satpool_lookup, 1), nullptr);
    // A missing lookup pool is logged and the connector is still made, unlike a missing
    // SATPOOL_CREATE pool, which refuses the section.
    EXPECT_TRUE(said("connector_findsatpools: x can't find SAT pool missing\n"));
}

// Reads one section with user store, access rules, routing, lists and throttles together, combined
// with an inherited template, and then looks at the messages for connectors that require no login.
TEST_F(Settings, UsersAccessAndRouting) {
    dir.write("users", "u p\n");
    dir.write("routes", "");
    dir.write("black", "666\tREJECT\tdestaddr\n");
    // A template's USERS gives way to USERDB_FORCE without the both-stores error.
    ASSERT_EQ(apply("CONNECTOR t <\nVIRTUAL=1\nUSERS=users\n>\n"
                    "CONNECTOR x <\nINHERIT=t\n" +
                    SMPP_IN +
                    "USERDB_FORCE=db\nACCESS=127.0.0.0/8 ::1\nACCESS=10.1.2.3\n"
                    "ROUTING=routes\nREDIRECT=y\nFAILOVER=z\nCOPY_TO=w\nBLACKLIST=black\n"
                    "FLOOD=1m:5\nNOTIFY=n1\nNOTIFY=n2\nTHROTTLE_IN=t1\n>\n"),
              0);
    connector_t *x = connector_getbyname("x");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->users, nullptr);
    EXPECT_STREQ(x->userdb, "db");
    EXPECT_FALSE(said_part("Can't use both USERS and USERDB"));
    ASSERT_NE(x->aah, nullptr);
    // Three rules from two lines: the first ACCESS holds two, separated by a space, and the second
    // line adds to them instead of replacing them.
    EXPECT_EQ(pbuf_size(x->aah), 3);
    kuv_ipaddr_t addr = {};
    // sin points into addr, so a later inet_pton through it changes the address that ipaccess_isok
    // is given without rebuilding the structure.
    auto *sin = reinterpret_cast<sockaddr_in *>(&addr.addr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, "127.9.9.9", &sin->sin_addr);
    addr.addrlen = sizeof(*sin);
    EXPECT_TRUE(ipaccess_isok(x->aah, &addr));
    inet_pton(AF_INET, "10.1.2.4", &sin->sin_addr);
    EXPECT_FALSE(ipaccess_isok(x->aah, &addr));
    // File keywords are held as paths in the store directory, while REDIRECT, FAILOVER and COPY_TO
    // keep the connector name as written.
    EXPECT_EQ(std::string(x->routing), dir.file("routes"));
    EXPECT_STREQ(x->redirect, "y");
    EXPECT_STREQ(x->failover, "z");
    EXPECT_STREQ(x->copy_to, "w");
    EXPECT_EQ(std::string(x->blacklist), dir.file("black"));
    EXPECT_EQ(xacl_get(x->aclblack, "666", ACL_USER_DESTADDR), ACL_ACCESS_REJECT);
    EXPECT_EQ(x->aclwhite, nullptr);
    ASSERT_NE(x->flood_filter, nullptr);
    // FLOOD=1m:5 is read as interval and count: one minute becomes 60 seconds, and the stored
    // count is 6, one above the configured 5.
    EXPECT_EQ(x->flood_filter->interval, 60);
    EXPECT_EQ(x->flood_filter->count, 6);
    ASSERT_NE(x->notifiers, nullptr);
    EXPECT_EQ(pbuf_size(x->notifiers), 2);
    ASSERT_NE(x->throttle_in, nullptr);
    EXPECT_STREQ(static_cast<const char *>(pbuf_getat(x->throttle_in, 0)), "t1");

    // Without users, an open connector is pointed at ACCESS.
    connector_t *open = startup(SMPP_IN);
    ASSERT_NE(open, nullptr);
    EXPECT_TRUE(said(CREATE +
                     "Connector x has neither USERS nor USERDB set, access does not require "
                     "authentication. Consider restricting access using the ACCESS option.\n"));
    connector_t *ruled = startup(SMPP_IN + "ACCESS=127.0.0.1\n");
    ASSERT_NE(ruled, nullptr);
    // Having an ACCESS rule shortens the line by its advice. said() compares whole messages, so
    // the longer wording above would not satisfy this check.
    EXPECT_TRUE(said(CREATE +
                     "Connector x has neither USERS nor USERDB set, access does not require "
                     "authentication.\n"));
}

// Table of sections that all yield a connector, each with a check on the converted values. It
// shows where a value is scaled, limited, split in two or shared between directions, and which
// keywords are ignored with a message.
TEST_F(Settings, ContentAndCodingKeywords) {
    struct Case {
        std::string section;
        bool (*check)(connector_t *);
        std::string message;
    } cases[] = {
        {"PROTOCOL=HTTP\nTYPE=INCOMING\nADDRESS=127.0.0.1:8080\nDEFAULT_CHARCODE_TEXT_IN=UTF8\n",
         [](connector_t *c) {
             // Naming the _IN form sets the firm incoming value and leaves the soft one unset. The
             // general DEFAULT_CHARCODE_TEXT, two cases on, shows up as in_soft in the logged line
             // instead.
             return c->default_charcode_text_in == 32 &&
                    c->default_charcode_text_in_soft == CONNECTOR_UNSET &&
                    (c->flags2 & CONNECTOR_FLAG2_CHARCODE_CONVERT);
         },
         ""},
        {SMPP_OUT + "DEFAULT_CHARCODE_TEXT_OUT=UCS2\n",
         [](connector_t *c) { return c->supported_output_encodings == 16; },
         CREATE + "Connector x has invalid value 4 for DEFAULT_CHARCODE_TEXT/_OUT. The only valid "
                  "values for protocol SMPP are GSM7 and LATIN1.\n"},
        {SMPP_OUT + "DEFAULT_CHARCODE_TEXT=LATIN1\nCHARCODE_CONVERT=0\n",
         [](connector_t *c) {
             // One keyword sets both directions to 3, and the output encodings swap the bit 1 for
             // the bit 32. CHARCODE_CONVERT=0 has to be given for the conversion flag to stay
             // clear here.
             return c->default_charcode_text_out == 3 && c->default_charcode_text_in == 3 &&
                    (c->supported_output_encodings & 32) && !(c->supported_output_encodings & 1) &&
                    !(c->flags2 & CONNECTOR_FLAG2_CHARCODE_CONVERT);
         },
         CREATE + "x convert? no default_out 3 force_charcode -2147483648 in_soft 3\n"},
        {SMPP_OUT + "FORCE_VP=\n", [](connector_t *c) { return c->force_vp == -2; }, ""},
        {SMPP_OUT + "FORCE_VP=60\nDEFAULT_PROTOCOLID=65\nFORCE_PRIORITY=2\nFORCE_MESSAGE=hi\n",
         [](connector_t *c) {
             // A given FORCE_VP is kept as the number, in contrast to the empty one in the
             // previous case, which is stored as -2 and so is distinct from any period written
             // out.
             return c->force_vp == 60 && std::string(c->default_protocolid) == "65" &&
                    opt(c->oh_forced, QRP_KEY_PRIORITY) == "2" &&
                    opt(c->oh_forced, QRP_KEY_MESSAGE) == "hi";
         },
         ""},
        {SMPP_OUT + "LONGMESSAGE=0\nMSGDELAY=5\nWAITBEFORECONNECT=3\nDELAYFIRSTMESSAGE=9\n"
                    "DEFAULT_QPRIORITY=1\nDLREXPIRES=600\nDEFAULT_DLRADDRESS=46\n",
         [](connector_t *c) {
             // LONGMESSAGE=0 is raised to 1, the lower end of a range whose upper end is 255.
             // MSGDELAY is multiplied by 100 on reading, so 5 becomes 500, while the other delays
             // are stored as written.
             return c->longmessage == 1 && c->msgdelay == 500 && c->waitbeforeconnect == 3 &&
                    c->delayfirstmessage == 9 && c->qpriority == 1 &&
                    opt(c->oh_default, QRP_KEY_DLREXPIRES) == "600" &&
                    opt(c->oh_default, QRP_KEY_DLRADDRESS) == "46";
         },
         ""},
        {SMPP_OUT + "THROUGHPUT=10\nTHROUGHPUT_OUT=4\n",
         [](connector_t *c) {
             // THROUGHPUT fills both directions and the directional keyword then overrides its own
             // side: 10 overall, 10 in, 4 out.
             return c->throughput == 10 && c->throughput_in == 10 && c->throughput_out == 4;
         },
         CREATE + "x setting outgoing THROUGHPUT to 4\n"},
        {SMPP_OUT + "ERROR_LIMIT=2m:5\n",
         [](connector_t *c) {
             // 2m is 2 * 60 = 120 seconds. The count stays at the configured 5 here, unlike the
             // one FLOOD stores.
             return c->error_limit_interval == 120 && c->error_limit_maxcount == 5;
         },
         ""},
        {SMPP_OUT + "ERROR_LIMIT=60\n", [](connector_t *c) { return c->error_limit_maxcount == 0; },
         CREATE + "x ERROR_LIMIT value `60' is not in the form `interval:maxcount'\n"},
        {SMPP_OUT + "SMPPTZ=+0100\n", [](connector_t *c) { return std::string(c->tz) == "+0100"; },
         ""},
        {"PROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=h:1\nSMPPTZ=+0100\n",
         [](connector_t *c) { return c->tz == nullptr; }, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.section);
        connector_t *x = startup(c.section);
        ASSERT_NE(x, nullptr);
        EXPECT_TRUE(c.check(x));
        if (!c.message.empty()) {
            EXPECT_TRUE(said(c.message));
        }
    }
}

TEST_F(Settings, ProxyPartnersAndMailSettings) {
    connector_t *x = startup(SMPP_IN + "PROXY=a,b/LB\n");
    ASSERT_NE(x, nullptr);
    ASSERT_NE(x->proxy, nullptr);
    EXPECT_EQ(pbuf_size(x->proxy->entries), 2);
    // The comparison is exact: with /LB the two partners carry the LB flag alone, whereas the two
    // names without a suffix below are marked as SEVERAL.
    EXPECT_EQ(x->proxy_flags, PROXYCONFIG_LB);
    EXPECT_TRUE(x->flags & CONNECTOR_FLAG_CMR);
    // PROXYRAW is read after PROXY and replaces it.
    x = startup(SMPP_IN + "PROXY=a\nPROXYRAW=b c\n");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->proxy_flags, PROXYCONFIG_SEVERAL | PROXYCONFIG_RAW);

    x = startup(SMTP_IN +
                "LOCALDOMAINS=a.example, b.example\nLOCALIPS=10.0.0.0/8 127.0.0.1\n"
                "SEPARATOR=--\n");
    ASSERT_NE(x, nullptr);
    // The space after the comma does not produce an extra entry.
    EXPECT_EQ(pbuf_size(x->localdomains), 2);
    EXPECT_EQ(pbuf_size(x->localips), 2);
    EXPECT_STREQ(x->separator, "--");
    // The stray semicolon makes the address invalid, and a bad LOCALIPS entry refuses the
    // connector instead of being skipped.
    EXPECT_EQ(startup(SMTP_IN + "LOCALDOMAINS=a\nLOCALIPS=10.0.0.1;\n"), nullptr);
    // <<> has three characters where exactly two are required, one to open and one to close the
    // quoted subject.
    EXPECT_EQ(startup(SMTP_OUT + "QUOTEDSUBJECT=<<>\n"), nullptr);
    EXPECT_TRUE(
        said(CREATE + "Invalid value for QUOTEDSUBJECT, must be a string with 2 characters\n"));
    x = startup(SMTP_OUT + "QUOTEDSUBJECT=[]\nMIMEBOUNDARY=xyz\n");
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(x->quotedsubject, "[]");
    EXPECT_STREQ(x->mimeboundary, "xyz");
    // MX mode is for outgoing connectors of the SMSC protocols too, not for a modem.
    x = startup("PROTOCOL=CIMD2S\nTYPE=OUTGOING\nADDRESS=MX\n");
    ASSERT_NE(x, nullptr);
    EXPECT_TRUE(x->flags & CONNECTOR_FLAG_MAILDOMAINS);
    // MX is a mode and not a host name: it turns into the MAILDOMAINS flag, and the address field
    // receives a local stand-by value.
    EXPECT_STREQ(x->address, "localhost:25");
    EXPECT_EQ(startup("PROTOCOL=SMPP\nTYPE=INCOMING\nADDRESS=MX\n"), nullptr);
    EXPECT_TRUE(
        said("connector_outok: ADDRESS=MX only used for outgoing connectors, connectorname "
             "x, ignoring...\n"));
    // An MX connector needs a domain of its own.
    x = startup("PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=MX\n");
    ASSERT_NE(x, nullptr);
    // The missing domain is logged but does not stop the connector from being made.
    EXPECT_TRUE(said(CREATE + "Missing default domain for MX connector x\n"));
    EXPECT_EQ(x->idletimeout, 300);
}

TEST_F(Settings, MapFilesAndModems) {
    dir.write("errors", "1 2\n3 4\n");
    connector_t *x = startup(SMPP_OUT + "ERRORCODE_MAP=errors\n");
    ASSERT_NE(x, nullptr);
    ASSERT_NE(x->errorcode_map, nullptr);
    // The file line `3 4' maps 3 to 4. The -1 is what map_get returns for an absent key, so it
    // could not be mistaken for a mapped value.
    EXPECT_EQ(map_get(x->errorcode_map, 3, -1), 4);
    // A map that does not read is dropped, and fails only a verify pass.
    dir.write("short", "1\n");
    x = startup(SMPP_OUT + "ERRORCODE_MAP=short\n");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->errorcode_map, nullptr);
    EXPECT_EQ(verify(SMPP_OUT + "ERRORCODE_MAP=short\n"), 1);

    x = startup(
        "PROTOCOL=GSM\nTYPE=OUTGOING\nINSTANCES=3\nMODEM=/dev/ttyS0\nMODEM_BPS=1234\n"
        "INITSTRING=ATZ\nGSMSTORE=SM\nSCAADDR=4670\nSCAADDRTON=1\nSCAADDRNPI=0\n");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->conntype, CONNECTOR_CONNTYPE_MODEM);
    // A modem serves one instance, so the configured 3 is reduced to 1.
    EXPECT_EQ(x->instances, 1);
    EXPECT_EQ(x->modem_bps, 9600);
    EXPECT_TRUE(
        said(CREATE + "Connector x has invalid MODEM_BPS value 1234, using the default 9600\n"));
    EXPECT_STREQ(x->initstring, "ATZ");
    EXPECT_STREQ(x->gsmstore, "SM");
    EXPECT_EQ(opt(x->oh_default, QRP_KEY_SCAADDRTON), "1");
    // A zero NPI is not stored as an option, so it reads back as absent, while the TON of 1 above
    // is kept.
    EXPECT_EQ(opt(x->oh_default, QRP_KEY_SCAADDRNPI), "<none>");
    // An outgoing SMSCI line awaits its prompt unless WAITFOR names another.
    x = startup("PROTOCOL=SMSCI\nTYPE=OUTGOING\nADDRESS=h:1\n");
    ASSERT_NE(x, nullptr);
    ASSERT_NE(x->waitfor, nullptr);
    EXPECT_STREQ(x->waitfor, ">");
    x = startup("PROTOCOL=SMSCI\nTYPE=OUTGOING\nADDRESS=h:1\nWAITFOR=login:\n");
    ASSERT_NE(x, nullptr);
    EXPECT_STREQ(x->waitfor, "login:");
    x = startup(SMPP_OUT + "INITSTRING=ATZ\n");
    ASSERT_NE(x, nullptr);
    // The keyword is merely reported on a connector without a modem, and the section is still
    // accepted.
    EXPECT_TRUE(said(CREATE + "x INITSTRING only supported for MODEM connectors\n"));
}

// A refresh reads every keyword again from the defaults: what a section no longer says is gone.
// MAPPING loads its file; THROUGHPUT and its directions give the connector its pacer.
TEST_F(Settings, MappingFileAndThroughputPacer) {
    // The pairs are hexadecimal byte values: 41 is A and 42 is B, so the incoming mapping turns A
    // into B.
    dir.write("map.txt", "IN <\n41 42\n>\n");
    connector_t *x = startup(SMPP_OUT + "MAPPING=map.txt\nTHROUGHPUT=20\nTHROUGHPUT_OUT=5\n");
    ASSERT_NE(x, nullptr);
    ASSERT_NE(x->mapping, nullptr);
    vbuf_t out;
    vbuf_init0(&out);
    EXPECT_GE(mapping_apply(x->mapping, MAPPINGTYPE_IN, "A", 1, &out), 0);
    EXPECT_STREQ(vbuf_tostring(&out), "B");
    vbuf_freeptr(&out);
    ASSERT_NE(x->throttle, nullptr);
    // THROUGHPUT=20 gives the pacer its speed in both directions and THROUGHPUT_OUT=5 then lowers
    // the sending side.
    EXPECT_EQ(throttle_getspeed(x->throttle, THROTTLE_RECEIVE), 20);
    EXPECT_EQ(throttle_getspeed(x->throttle, THROTTLE_SEND), 5);
    x = startup(SMPP_OUT);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->mapping, nullptr);
    // Either form means unpaced: no pacer object at all, or one whose speed is -1.
    EXPECT_TRUE(x->throttle == nullptr || throttle_getspeed(x->throttle, THROTTLE_SEND) == -1);
    dir.write("bad.txt", "IN <\nnot a pair at all\n");
    EXPECT_EQ(verify(SMPP_OUT + "MAPPING=bad.txt\n"), 1);
}

TEST_F(Settings, RefreshDropsWhatTheSectionNoLongerSays) {
    // Present in both versions of the file, so that COPY_TO and REDIRECT name an existing
    // connector and later vanish because x no longer mentions them, not because m is gone.
    const std::string mm7 = "CONNECTOR m <\nPROTOCOL=MM7\nTYPE=OUTGOING\nADDRESS=http://h:80/\n>\n";
    ASSERT_EQ(apply("CONNECTOR x <\n" + SMPP_OUT +
                    "REPLACEPREFIX=0/46\nMASQUERADE=abcde\nADDRESSRANGE=1\nNOTE=n\n"
                    "FORCE_SOURCEADDR=a\nCOPY_TO=m\nREDIRECT=m\nAUTOWAPPUSH_IN=1\n>\n" +
                    mm7),
              0);
    connector_t *x = connector_getbyname("x");
    ASSERT_NE(x, nullptr);
    ASSERT_NE(x->replacements, nullptr);
    ASSERT_NE(x->wap_regexp_in, nullptr);
    dir.write("server.cfg", "CONNECTOR x <\n" + SMPP_OUT + ">\n" + mm7);
    dynconf3_t *dc = dynconf3_new();
    ASSERT_NE(dc, nullptr);
    confs_.push_back(dc);
    // The connectors are deliberately not cleared first: a refresh updates them in place. The next
    // check confirms that x is the same object, which is what makes the old pointer usable for the
    // comparisons that follow.
    ASSERT_EQ(connector_createall(dc, 1, 0), 0);
    EXPECT_EQ(connector_getbyname("x"), x);
    EXPECT_EQ(x->replacements, nullptr);
    EXPECT_EQ(x->masqkey, nullptr);
    EXPECT_EQ(x->addressrange, nullptr);
    EXPECT_EQ(x->note, nullptr);
    EXPECT_EQ(x->addressinfo[1][0][1].address, nullptr);
    EXPECT_EQ(x->copy_to, nullptr);
    EXPECT_EQ(x->redirect, nullptr);
    EXPECT_EQ(x->wap_regexp_in, nullptr);
    // PROTOCOL is not read again, yet the MM7 schema release stays.
    connector_t *m = connector_getbyname("m");
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->interfaceversion_str, nullptr);
    EXPECT_STREQ(m->interfaceversion_str, "REL-5-MM7-1-2");
}

TEST_F(Settings, GeneralTimeZoneIsTheSmppFallback) {
    // SMPPTZ stands outside any section here and is thus a general setting; the UCP connector has
    // to stay without a time zone.
    ASSERT_EQ(apply("SMPPTZ=+0200\nCONNECTOR x <\n" + SMPP_OUT + ">\n" +
                    "CONNECTOR u <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=h:1\n>\n"),
              0);
    EXPECT_STREQ(connector_getbyname("x")->tz, "+0200");
    EXPECT_EQ(connector_getbyname("u")->tz, nullptr);
}

// CHARGES names a price list of the shared registry: the same list for every connector that
// names the file, read on its first match and priced by its first matching line.
TEST_F(Settings, ChargesIsTheSharedPriceListOfOutgoingConnectors) {
    // A line is a price, a tab and a filter. The second line has an empty filter and matches
    // whatever the first one lets through, so the order of the lines matters.
    dir.write("prices", "0.5\tDESTADDR^46\n0.2\t\n");
    ASSERT_EQ(apply("CONNECTOR x <\n" + SMPP_OUT + "CHARGES=prices\n>\n" +
                    "CONNECTOR y <\nPROTOCOL=UCP\nTYPE=OUTGOING\nADDRESS=h:1\nCHARGES=prices\n>\n" +
                    "CONNECTOR i <\n" + SMPP_IN + "CHARGES=prices\n>\n"),
              0);
    connector_t *x = connector_getbyname("x");
    ASSERT_NE(x, nullptr);
    ASSERT_NE(x->charges, nullptr);
    // The registry knows the list by its full path, not by the name written in the section.
    EXPECT_EQ(x->charges, filterlist_findbyname(dir.file("prices").c_str()));
    EXPECT_EQ(connector_getbyname("y")->charges, x->charges);
    // Incoming connectors price nothing: the keyword is refused there.
    EXPECT_EQ(connector_getbyname("i")->charges, nullptr);
    EXPECT_TRUE(said_part("connector `i' has option `CHARGES'"));

    struct Case {
        const char *destaddr;
        const char *price;
    } cases[] = {{"4670123", "0.5"}, {"4770123", "0.2"}};
    // 4670123 fits both lines and gets 0.5 from the first; 4770123 does not begin with 46 and
    // falls through to 0.2. A result of 1 means that a line matched, and price receives its text.
    for (const Case &c : cases) {
        QE *qe = qe_create();
        qe_option_replace(qe, QRP_KEY_DESTADDR, c.destaddr);
        vbuf_t price;
        vbuf_init0(&price);
        EXPECT_EQ(filterlist_match(x->charges, qe, &price), 1) << c.destaddr;
        EXPECT_STREQ(vbuf_notnull(&price), c.price) << c.destaddr;
        vbuf_freeptr(&price);
        qe_free0(qe);
    }

    // A refresh without the keyword leaves the connector without a price list.
    dir.write("server.cfg", "CONNECTOR x <\n" + SMPP_OUT + ">\n");
    dynconf3_t *dc = dynconf3_new();
    ASSERT_NE(dc, nullptr);
    confs_.push_back(dc);
    ASSERT_EQ(connector_createall(dc, 1, 0), 0);
    EXPECT_EQ(connector_getbyname("x"), x);
    EXPECT_EQ(x->charges, nullptr);
    // The price lists belong to the shared registry and not to a connector, and TearDown does not
    // empty it. It is done here, after the last use of a list.
    filterlists_cleanup();
}

// The UCP error-code map of an SMPP connector is read from the section on top of the driver's
// built-in rows, which stay for the codes the file leaves alone.
TEST_F(Settings, UcpToSmppMapFromTheSection) {
    dir.write("ucp2smpp.map", "24 88\n");
    connector_t *x = startup(SMPP_OUT + "UCP_TO_SMPP_MAP=ucp2smpp.map\n");
    ASSERT_NE(x, nullptr);
    ASSERT_NE(x->ucp_to_smpp_map, nullptr);
    // 24 comes from the file and 5 from the built-in rows. The fallback 255 differs from both
    // expected values, so neither can be the result of a missing entry.
    EXPECT_EQ(map_get(x->ucp_to_smpp_map, 24, 255), 88);
    EXPECT_EQ(map_get(x->ucp_to_smpp_map, 5, 255), 100);
}

}  // namespace
