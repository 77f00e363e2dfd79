// Per-connector message defaults: validity period, TON and NPI, option defaults and the
// report request sent to the peer.
#include <gtest/gtest.h>

#include "connectors/connector-convert.h"
#include "connectors/connector.h"
#include "connectors/qeutil.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/recode.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/access.h"
#include "support/dlrfixture.h"
#include "support/logcapture.h"
#include "support/storedir.h"
#include "webmail/webmail.h"

namespace {

// Checks how a connector's settings, the options held by a message entry and the process-wide
// defaults combine into the values used for one message, without any peer. The fixture makes a new
// connector with one child for each test; a test sets connector fields directly, builds an entry,
// calls a conversion function and reads back the return value or the stored option. Unpack adds a
// connector thread on top, so that qe_unpack can fill a whole message_t from an entry. After a
// flag change made once that thread exists, ct_update has to run before the next unpack.
class Convert : public ::testing::Test {
   protected:
    void SetUp() override {
        c = connector_create("smsc");
        cc = connector_createchild(c);
    }
    void TearDown() override {
        // The validity test points this at an accessuser_t on its own stack, which is gone by now;
        // clearing it keeps the teardown calls from meeting a dangling pointer.
        cc->au = nullptr;
        pbuf_append(c->deathrow, cc);
        connector_free(c);
    }
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;
};

// A set force_vp decides alone: 5 beats both the message's 500 and the user's minimum of 60, and
// -2 takes the option away. With CONNECTOR_UNSET the user's min_vp is a lower bound, which lifts
// 10 to 60 and also supplies 60 when the message has no period.
TEST_F(Convert, ValidityPeriodReceivedAndSent) {
    accessuser_t au{};
    struct Case {
        const char *name;
        int force_vp, user_min, message_vp;  // message_vp -1: none
        int expect;                          // -1: no VP
    } cases[] = {
        {"message kept", CONNECTOR_UNSET, 0, 500, 500},
        {"forced -2 removes", -2, 0, 500, -1},
        {"user minimum raises", CONNECTOR_UNSET, 60, 10, 60},
        {"user minimum gives one", CONNECTOR_UNSET, 60, -1, 60},
        {"forced wins", 5, 60, 500, 5},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        c->force_vp = k.force_vp;
        au.min_vp = k.user_min;
        cc->au = &au;
        QE *qe = qe_create();
        if (k.message_vp >= 0) qe_option_replaceint(qe, QRP_KEY_VP, k.message_vp);
        // The period goes in twice, as the entry's option and as an argument, and a missing one is
        // CONNECTOR_UNSET in the argument. The outcome is read from the option, so
        // connector_checkvp must add, change or remove it there.
        connector_checkvp(cc, qe, k.message_vp >= 0 ? k.message_vp : CONNECTOR_UNSET);
        EXPECT_EQ(qe_option_getint(qe, QRP_KEY_VP, -1), k.expect);
        qe_free0(qe);
    }
    // On sending, max_vp is an upper bound: 500 is cut to 100, 50 passes, and no period stays
    // unset instead of becoming 100. force_vp is still 5 from the last case above, so the 50 also
    // shows that connector_get_vp does not apply it.
    c->max_vp = 100;
    for (auto [vp, sent] : {std::pair{500, 100}, {50, 50}, {-1, CONNECTOR_UNSET}}) {
        QE *qe = qe_create();
        if (vp >= 0) qe_option_replaceint(qe, QRP_KEY_VP, vp);
        EXPECT_EQ(connector_get_vp(c, qe), sent) << vp;
        qe_free0(qe);
    }
}

TEST_F(Convert, AutomaticTonNpiOnSourcesOnly) {
    connector_setflags(c, CONNECTOR_FLAGS1, CONNECTOR_FLAG_AUTOMATICTONNPI);
    c->addressinfo[ADDRESSINFO_DEFAULT][ADDRESSINFO_SOURCE][ADDRESSINFO_OUT].ton = 1;
    c->addressinfo[ADDRESSINFO_DEFAULT][ADDRESSINFO_SOURCE][ADDRESSINFO_OUT].npi = 1;
    // The sourcedest value is 0 for the source and 1 for the destination, and the literal 1 in the
    // calls below is the outgoing direction. In the GSM numbering, TON 5 is alphanumeric, 3
    // network specific and 1 international, so letters give 5 and the short number 3. The
    // destination row gives -1 because no destination default is set.
    struct Case {
        const char *address;
        int sourcedest, ton, npi;
    } cases[] = {
        {"Info", 0, 5, 0},
        {"12345", 0, 3, 0},
        {"+46701234567", 0, 1, 1},  // other: the outgoing source defaults
        {"Info", 1, -1, -1},        // never on a destination
    };
    QE *qe = qe_create();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.address);
        EXPECT_EQ(connector_getaddrton(c, qe, k.sourcedest, 1, k.address), k.ton);
        EXPECT_EQ(connector_getaddrnpi(c, qe, k.sourcedest, 1, k.address), k.npi);
    }
    // The message's own TON comes before the automatic one, a forced one before both.
    qe_option_replaceint(qe, QRP_KEY_SOURCEADDRTON, 2);
    EXPECT_EQ(connector_getaddrton(c, qe, 0, 1, "Info"), 2);
    c->addressinfo[ADDRESSINFO_FORCED][ADDRESSINFO_SOURCE][ADDRESSINFO_OUT].ton = 4;
    EXPECT_EQ(connector_getaddrton(c, qe, 0, 1, "Info"), 4);
    qe_free0(qe);
}

TEST_F(Convert, ReceivedTonNpiStoredWhenKnown) {
    QE *qe = qe_create();
    connector_setaddrton(c, qe, 1, 0, -1);
    // Looks for the option itself: reading it as an integer with -1 as fallback could not tell an
    // absent option from a stored -1.
    EXPECT_EQ(qe_option_get(qe, QRP_KEY_DESTADDRTON), nullptr);
    // The same unknown value, -1, now meets an incoming default, and 9 is stored in its place.
    c->addressinfo[ADDRESSINFO_DEFAULT][ADDRESSINFO_DEST][ADDRESSINFO_IN].npi = 9;
    connector_setaddrnpi(c, qe, 1, 0, -1);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_DESTADDRNPI, -1), 9);
    connector_setaddrton(c, qe, 0, 0, 5);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_SOURCEADDRTON, -1), 5);
    qe_free0(qe);
}

// A received TON or NPI: the forced one, else the message's, else the default; nothing when
// none is known, which leaves what the entry held. Each of the eight settings acts on its own
// field only.
TEST_F(Convert, ReceivedTonNpiTable) {
    // In value, -1 means unknown while 0 is a real value: a received 0 replaces a held 7, but a
    // received -1 leaves it. A default counts as known, so 6 replaces the held 7 in the last row.
    // The same goes for force, where 0 beats a received 5.
    struct Case {
        int side, force, def, value, held, want;
    } cases[] = {
        {ADDRESSINFO_SOURCE, -1, -1, 5, -1, 5}, {ADDRESSINFO_SOURCE, 2, -1, 5, -1, 2},
        {ADDRESSINFO_SOURCE, 2, 3, -1, -1, 2},  {ADDRESSINFO_SOURCE, -1, 3, 5, -1, 5},
        {ADDRESSINFO_SOURCE, -1, 3, -1, -1, 3}, {ADDRESSINFO_SOURCE, -1, -1, -1, -1, -1},
        {ADDRESSINFO_SOURCE, -1, -1, -1, 7, 7}, {ADDRESSINFO_SOURCE, -1, -1, 0, 7, 0},
        {ADDRESSINFO_SOURCE, 0, 3, 5, 7, 0},    {ADDRESSINFO_DEST, -1, -1, 1, -1, 1},
        {ADDRESSINFO_DEST, 4, -1, 1, -1, 4},    {ADDRESSINFO_DEST, -1, 6, -1, -1, 6},
        {ADDRESSINFO_DEST, -1, -1, -1, 7, 7},   {ADDRESSINFO_DEST, -1, 6, -1, 7, 6},
    };
    // Rows are picked by side and columns by TON, then NPI. This needs ADDRESSINFO_SOURCE to be 0
    // and ADDRESSINFO_DEST to be 1, since k.side is used directly as the row.
    const int keys[2][2] = {{QRP_KEY_SOURCEADDRTON, QRP_KEY_SOURCEADDRNPI},
                            {QRP_KEY_DESTADDRTON, QRP_KEY_DESTADDRNPI}};
    for (const Case &k : cases) {
        for (int ton = 0; ton < 2; ton++) {
            SCOPED_TRACE(::testing::Message()
                         << "side " << k.side << (ton ? " ton" : " npi") << " force " << k.force
                         << " default " << k.def << " value " << k.value << " held " << k.held);
            // Every slot is reset for each row and field, or a forced value from an earlier row
            // would decide this one.
            for (auto &kind : c->addressinfo)
                for (auto &side : kind)
                    for (auto &dir : side) dir.ton = dir.npi = -1;
            // The outgoing settings never act on what is received.
            c->addressinfo[ADDRESSINFO_FORCED][k.side][ADDRESSINFO_OUT].ton = 9;
            c->addressinfo[ADDRESSINFO_FORCED][k.side][ADDRESSINFO_OUT].npi = 9;
            typed_address_t &f = c->addressinfo[ADDRESSINFO_FORCED][k.side][ADDRESSINFO_IN];
            typed_address_t &d = c->addressinfo[ADDRESSINFO_DEFAULT][k.side][ADDRESSINFO_IN];
            (ton ? f.ton : f.npi) = k.force;
            (ton ? d.ton : d.npi) = k.def;
            int key = keys[k.side][ton ? 0 : 1];
            QE *qe = qe_create();
            // The held value goes in before the setter runs, as an option left from earlier would
            // be. A row with -1 starts with no option, so that a setter with nothing known can be
            // seen to add none.
            if (k.held >= 0) qe_option_replaceint(qe, key, k.held);
            if (ton)
                connector_setaddrton(c, qe, k.side, ADDRESSINFO_IN, k.value);
            else
                connector_setaddrnpi(c, qe, k.side, ADDRESSINFO_IN, k.value);
            EXPECT_EQ(qe_option_getint(qe, key, -1), k.want);
            // The other three fields stay unset.
            for (auto &row : keys)
                for (int other : row)
                    if (other != key) {
                        EXPECT_EQ(qe_option_get(qe, other), nullptr) << other;
                    }
            // What is stored is what is read back for sending with no outgoing rule.
            c->addressinfo[ADDRESSINFO_FORCED][k.side][ADDRESSINFO_OUT].ton = -1;
            // The forced 9 has to be gone before the read-back, which would otherwise return 9
            // whatever had been stored.
            c->addressinfo[ADDRESSINFO_FORCED][k.side][ADDRESSINFO_OUT].npi = -1;
            int out = ton ? connector_getaddrton(c, qe, k.side, ADDRESSINFO_OUT, "4670")
                          : connector_getaddrnpi(c, qe, k.side, ADDRESSINFO_OUT, "4670");
            EXPECT_EQ(out, k.want);
            qe_free0(qe);
        }
    }
}

// TON and NPI asked or stored together give what each asked or stored alone gives, and the
// same debug lines in the same order: for both sides and directions, forced, default, held
// and automatic values, with and without debug lines.
TEST_F(Convert, TonAndNpiTogetherAsEachAlone) {
    struct Setting {
        int forced_ton, forced_npi, default_ton, default_npi, held_ton, held_npi;
        bool automatic;
    } settings[] = {
        {-1, -1, -1, -1, -1, -1, false}, {2, -1, -1, 8, -1, -1, false},
        {-1, 3, 4, -1, 1, -1, false},    {-1, -1, 5, 6, 1, 9, false},
        {-1, -1, -1, -1, -1, -1, true},  {0, -1, -1, 1, -1, 0, true},
    };
    const int keys[2][2] = {{QRP_KEY_SOURCEADDRTON, QRP_KEY_SOURCEADDRNPI},
                            {QRP_KEY_DESTADDRTON, QRP_KEY_DESTADDRNPI}};
    // xloglevel belongs to the whole process, so it is put back at the end for the tests that run
    // later.
    int oldlevel = xloglevel;
    for (int level : {XLOG_INFO, XLOG_DEBUG2}) {
        c->loglevel = level;
        xloglevel = level;
        for (const Setting &k : settings) {
            for (int side = 0; side < 2; side++) {
                for (int dir = 0; dir < 2; dir++) {
                    SCOPED_TRACE(::testing::Message()
                                 << "level " << level << " side " << side << " dir " << dir
                                 << " setting " << (&k - settings));
                    connector_setflags(c, CONNECTOR_FLAGS1,
                                       k.automatic ? CONNECTOR_FLAG_AUTOMATICTONNPI : 0);
                    // Clears both sides and directions, then fills only the pair under test. A
                    // function that looked at the wrong side or direction would find -1 there.
                    for (auto &kind : c->addressinfo)
                        for (auto &sd : kind)
                            for (auto &d : sd) d.ton = d.npi = -1;
                    typed_address_t &f = c->addressinfo[ADDRESSINFO_FORCED][side][dir];
                    typed_address_t &d = c->addressinfo[ADDRESSINFO_DEFAULT][side][dir];
                    f.ton = k.forced_ton;
                    f.npi = k.forced_npi;
                    d.ton = k.default_ton;
                    d.npi = k.default_npi;
                    // One address for each outcome of the automatic rule: letters, a short number,
                    // and a number that falls through to the defaults.
                    for (const char *address : {"Info", "12345", "+46701234567"}) {
                        QE *qe = qe_create();
                        if (k.held_ton >= 0) qe_option_replaceint(qe, keys[side][0], k.held_ton);
                        if (k.held_npi >= 0) qe_option_replaceint(qe, keys[side][1], k.held_npi);
                        std::vector<std::string> alone, together;
                        int ton = 0, npi = 0;
                        {
                            // Each capture lives in its own block, and its messages are copied out
                            // before the block ends, so the two lists hold the lines of one way of
                            // asking each and can be compared as they are.
                            kuvtest::LogCapture log;
                            ton = connector_getaddrton(c, qe, side, dir, address);
                            npi = connector_getaddrnpi(c, qe, side, dir, address);
                            alone = log.messages();
                        }
                        // -1 is a possible answer, so the start value is -7: an output that the
                        // combined call failed to write would then differ from the single calls.
                        int both_ton = -7, both_npi = -7;
                        {
                            kuvtest::LogCapture log;
                            connector_getaddrtonnpi(c, qe, side, dir, address, &both_ton,
                                                    &both_npi);
                            together = log.messages();
                        }
                        EXPECT_EQ(both_ton, ton) << address;
                        EXPECT_EQ(both_npi, npi) << address;
                        EXPECT_EQ(together, alone) << address;
                        qe_free0(qe);
                    }
                    for (int value : {-1, 0, 3}) {
                        // The setters change the entry, so each way of storing gets its own, and
                        // both start from the same held options.
                        QE *one = qe_create(), *two = qe_create();
                        for (QE *qe : {one, two}) {
                            if (k.held_ton >= 0)
                                qe_option_replaceint(qe, keys[side][0], k.held_ton);
                            if (k.held_npi >= 0)
                                qe_option_replaceint(qe, keys[side][1], k.held_npi);
                        }
                        std::vector<std::string> alone, together;
                        {
                            kuvtest::LogCapture log;
                            connector_setaddrton(c, one, side, dir, value);
                            // NPI gets value + 1 so that the two arguments differ and a swap would
                            // show. With value -1 the TON is unknown while the NPI is a known 0,
                            // which tests one field being stored without the other.
                            connector_setaddrnpi(c, one, side, dir, value + 1);
                            alone = log.messages();
                        }
                        {
                            kuvtest::LogCapture log;
                            connector_setaddrtonnpi(c, two, side, dir, value, value + 1);
                            together = log.messages();
                        }
                        EXPECT_EQ(together, alone) << value;
                        // All four options are compared, those of the other side included, so a
                        // write to the wrong side is noticed. Presence is compared as well as
                        // value, because an absent option and a stored number are different
                        // results.
                        for (auto &row : keys)
                            for (int key : row) {
                                EXPECT_EQ(qe_option_getint(two, key, -9),
                                          qe_option_getint(one, key, -9))
                                    << key << " " << value;
                                EXPECT_EQ(qe_option_get(two, key) != nullptr,
                                          qe_option_get(one, key) != nullptr)
                                    << key << " " << value;
                            }
                        qe_free0(one);
                        qe_free0(two);
                    }
                }
            }
        }
    }
    xloglevel = oldlevel;
}

TEST_F(Convert, RouteIsADefaultOfTheConnectorOnly) {
    c->route = xstrdup("other");
    // The two routes differ so that each lookup shows its source: the connector's own lookup
    // returns the route field, while the lookup for an entry passes over that field and finds the
    // option.
    connector_option_add(c, QRP_KEY_ROUTE, "fromoptions");
    EXPECT_STREQ(connector_option_get(c, QRP_KEY_ROUTE), "other");
    QE *qe = qe_create();
    EXPECT_STREQ(connector_qeoption_get(c, qe, QRP_KEY_ROUTE), "fromoptions");
    EXPECT_STREQ(connector_option_getnonnull(c, QRP_KEY_KEYWORD), "");
    connector_foption_addint(c, QRP_KEY_PRIORITY, 2);
    // The entry holds no priority, so the 2 can only come from the connector's forced option; the
    // fallback given here is 0.
    EXPECT_EQ(connector_fqeoption_getint(c, qe, QRP_KEY_PRIORITY, 0), 2);
    EXPECT_EQ(connector_getpriovalue(cc, qe, 0, 1), 2);
    qe_free0(qe);
}

TEST_F(Convert, ReportRequestSentToThePeer) {
    // The directory and the settings guard are declared before dlr_init and outlive dlr_shutdown,
    // so the report store has its settings for as long as it runs.
    kuvtest::StoreDir dir;
    kuvtest::DlrSettingsGuard guard;
    guard.memory_only();
    dlr_init();
    connector_setflags(c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_DLR_SUPPORT);
    // A request is sent and recorded together, or neither happens. The suppress flag turns a FINAL
    // request marked FAKE into 0, an ORIGINAL_ID does the same to a plain FINAL, and a forced
    // value creates a request where the entry had none.
    struct Case {
        const char *id;
        int dlr, flags2, force;
        const char *original_id;
        int expect;
        bool recorded;
    } cases[] = {
        {"1", DLRVALUE_FINAL, 0, -1, nullptr, DLRVALUE_FINAL, true},
        {"2", DLRVALUE_FINAL | DLRVALUE_FAKE, CONNECTOR_FLAG2_SUPPRESS_FAKE_DLR, -1, nullptr, 0,
         false},
        {"3", DLRVALUE_FINAL, 0, -1, "77", 0, false},
        {"4", 0, 0, DLRVALUE_FINAL, nullptr, DLRVALUE_FINAL, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.id);
        connector_setflags(c, CONNECTOR_FLAGS2, k.flags2);
        c->force_dlr_out = k.force;
        QE *qe = kuvtest::dlr_message(k.id, "46701234567", nullptr);
        if (k.dlr) qe_option_replaceint(qe, QRP_KEY_DLR, k.dlr);
        if (k.original_id) qe_option_replace(qe, QRP_KEY_ORIGINAL_ID, k.original_id);
        EXPECT_EQ(connector_dlrvalue(cc, qe, nullptr, nullptr), k.expect);
        EXPECT_EQ(kuvtest::dlr_exists(k.id), k.recorded);
        // Takes back just this case's flags, so the suppression in case 2 does not reach cases 3
        // and 4. DLR_SUPPORT, set before the loop, is not among them and stays on.
        connector_clearflags(c, CONNECTOR_FLAGS2, k.flags2);
        qe_free0(qe);
    }
    dlr_shutdown();
}

// An entry that asks nothing takes the connector's DEFAULT_DLR_OUT; one that asks, even for
// none, keeps its own request; FORCE_DLR_OUT wins over both.
TEST_F(Convert, ReportRequestFallsBackToTheDefault) {
    c->default_dlr_out = DLRVALUE_FINAL;
    // In force, -1 means not set, while 0 is a real setting: the last row therefore yields 0
    // despite the FINAL default and reports forced as 1.
    struct Case {
        int dlr;  // -1: none given
        int force, expect, forced;
    } cases[] = {
        {-1, -1, DLRVALUE_FINAL, 0},
        {0, -1, 0, 0},
        {DLRVALUE_FINAL | DLRVALUE_FAKE, -1, DLRVALUE_FINAL | DLRVALUE_FAKE, 0},
        {-1, 0, 0, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "dlr " << k.dlr << " force " << k.force);
        c->force_dlr_out = k.force;
        QE *qe = qe_create();
        if (k.dlr >= 0) qe_option_replaceint(qe, QRP_KEY_DLR, k.dlr);
        // Starts at neither 0 nor 1, so the call has to write the flag in the unforced cases too.
        int forced = -1;
        EXPECT_EQ(connector_getdlrvalue(cc, qe, &forced), k.expect);
        EXPECT_EQ(forced, k.forced);
        qe_free0(qe);
    }
}

// An entry without CHARCODE takes the GENERAL DEFAULT_CHARCODE_TEXT; a given code, even 0, stands.
TEST_F(Convert, CharacterCodeFallsBackToTheGeneralDefault) {
    // The default is shared by the whole process, so it is saved here and restored below.
    int saved = default_charcode_text;
    default_charcode_text = CHARCODE_LATIN1;
    QE *qe = qe_create();
    EXPECT_EQ(connector_getcharcode(c, qe), CHARCODE_LATIN1);
    qe_option_replaceint(qe, QRP_KEY_CHARCODE, 0);
    EXPECT_EQ(connector_getcharcode(c, qe), 0);
    qe_free0(qe);
    default_charcode_text = saved;
}

// The default of DLR_SUPPORT: an SMTP connector reports deliveries only with its DSN bit.
TEST_F(Convert, SmtpReportSupportFollowsItsDsnBit) {
    c->protocol = PROTOCOL_SMTP;
    EXPECT_EQ(connector_dlrsupport(c), 0);
    connector_setflags(c, CONNECTOR_FLAGS1, CONNECTOR_FLAG_DSN);
    EXPECT_NE(connector_dlrsupport(c), 0);
    // The DSN flag is left set on purpose: only the protocol changes between this check and the
    // one before.
    c->protocol = PROTOCOL_HTTP;
    EXPECT_EQ(connector_dlrsupport(c), 0) << "the bit means nothing to other protocols";
}

// A new connector forces no character code and has no default output code: a Latin-1 text
// goes out as Latin-1, not re-labelled as code 0.
TEST_F(Convert, NewConnectorForcesNoCode) {
    EXPECT_EQ(c->force_charcode, CONNECTOR_UNSET);
    EXPECT_EQ(c->default_charcode_text_out, CONNECTOR_UNSET);
    EXPECT_EQ(c->default_charcode_text_in, CONNECTOR_UNSET);
    // Latin-1 is among the accepted encodings, so no conversion is needed and the byte E9 must
    // come out unchanged.
    c->supported_output_encodings = QRP_ENCODING_LATIN1 | QRP_ENCODING_UTF16;
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_MESSAGE, "caf\xe9");
    vbuf_t out;
    vbuf_init0(&out);
    int code = -1;
    connector_formatmessage_out(cc, qe, CHARCODE_LATIN1, &code, &out);
    EXPECT_EQ(code, CHARCODE_LATIN1);
    EXPECT_EQ(std::string(vbuf_tostring(&out)), "caf\xe9");
    c->force_charcode = CHARCODE_UCS2;
    connector_formatmessage_out(cc, qe, CHARCODE_LATIN1, &code, &out);
    EXPECT_EQ(code, CHARCODE_UCS2) << "a configured FORCE_CHARCODE still wins";
    vbuf_freeptr(&out);
    qe_free0(qe);
}

// A connector that packs GSM septets itself (a modem: packed GSM or UTF-16) gets Latin text in
// the GSM alphabet, one code per byte, and a GSM text as it is; other text goes as UCS-2.
TEST_F(Convert, PackingConnectorGetsTheGsmAlphabet) {
    c->supported_output_encodings = QRP_ENCODING_GSM_PACKED | QRP_ENCODING_UTF16;
    // In the GSM alphabet a-umlaut is 7B and @ is 00, hence the explicit length of 2: a plain
    // literal would end at the zero byte. The UTF-8 bytes D0 96 are the Cyrillic letter U+0416,
    // which that alphabet lacks, so it becomes the two UCS-2 bytes 04 16, high byte first.
    struct Case {
        int src;
        std::string in;
        int code;
        std::string out;
    } cases[] = {
        {CHARCODE_LATIN1, "hello", CHARCODE_GSM7, "hello"},
        {CHARCODE_LATIN1, "\xe4@", CHARCODE_GSM7, std::string("\x7b\x00", 2)},
        {CHARCODE_GSM7, "hi\x10", CHARCODE_GSM7, "hi\x10"},
        {CHARCODE_UTF8, "\xd0\x96", CHARCODE_UCS2, std::string("\x04\x16", 2)},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.in);
        QE *qe = qe_create();
        qe_option_replace2(qe, QRP_KEY_MESSAGE, k.in.data(), int(k.in.size()));
        vbuf_t out;
        vbuf_init0(&out);
        int code = -1;
        connector_formatmessage_out(cc, qe, k.src, &code, &out);
        EXPECT_EQ(code, k.code);
        // Built from pointer and length because the result may contain zero bytes, with a guard
        // for a buffer that has no storage.
        EXPECT_EQ(std::string(out.ptr ? out.ptr : "", size_t(vbuf_length(&out))), k.out);
        vbuf_freeptr(&out);
        qe_free0(qe);
    }
    EXPECT_TRUE(recode_keep_it(CHARCODE_GSM7, c->supported_output_encodings, MAPPINGTYPE_IN));
}

// The decoded record that driver libraries and HTTP client connectors encode.
class Unpack : public Convert {
   protected:
    void SetUp() override {
        Convert::SetUp();
        // Latin-1 is the sole output encoding and matches the CHARCODE that entry() sets, so the
        // test texts come through without conversion.
        c->supported_output_encodings = QRP_ENCODING_LATIN1;
        c->protocol = PROTOCOL_SMPP;
        ct = connectorthread_create(cc, 0);
        ct_update(ct);
        message_init(&m);
    }
    void TearDown() override {
        // Undone in reverse order of creation: the thread was made from the child, so it has to go
        // before the base class gives up child and connector.
        message_destroy(&m);
        connectorthread_free(ct);
        Convert::TearDown();
    }
    // Builds an entry with both addresses, a text and an explicit character code, so the
    // process-wide default code plays no part. The caller must release it with qe_free0.
    QE *entry(const char *text) {
        QE *qe = qe_create();
        qe_option_replace(qe, QRP_KEY_SOURCEADDR, "Info");
        qe_option_replace(qe, QRP_KEY_DESTADDR, "4670123456");
        qe_option_replace(qe, QRP_KEY_MESSAGE, text);
        qe_option_replaceint(qe, QRP_KEY_CHARCODE, CHARCODE_LATIN1);
        return qe;
    }
    connectorthread_t *ct = nullptr;
    message_t m;
};

TEST_F(Unpack, FillsTheRecord) {
    c->max_vp = 100;
    connector_setflags(c, CONNECTOR_FLAGS1, CONNECTOR_FLAG_AUTOMATICTONNPI);
    // The limit and the flag were set after SetUp had made the thread, so it is brought up to date
    // before qe_unpack, which is given the thread and not the connector.
    ct_update(ct);
    QE *qe = entry("hello");
    qe_option_replaceint(qe, QRP_KEY_VP, 500);
    qe_option_replaceint(qe, QRP_KEY_MSGCLASS, 2);
    qe_option_replace(qe, QRP_KEY_SUBJECT, "greeting");
    qe_option_replace(qe, QRP_KEY_ROUTE, "elsewhere");
    qe_option_replace(qe, QRP_KEY_MESSAGEIDIN, "m-1");
    int status = -1;
    ASSERT_EQ(qe_unpack(ct, qe, &m, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(m.id, qe_id_s(qe));
    EXPECT_STREQ(m.sourceaddr, "Info");
    EXPECT_STREQ(m.destaddr, "4670123456");
    EXPECT_EQ(m.sourceaddr_ton, 5) << "alphanumeric";
    EXPECT_EQ(std::string(vbuf_tostring(m.message), m.len), "hello");
    EXPECT_EQ(m.charcode, CHARCODE_LATIN1);
    EXPECT_EQ(m.vp, 100) << "MAX_VP";
    EXPECT_EQ(m.msgclass, 2);
    // 0xF2 is binary 1111 0010: the upper half selects the GSM coding group that carries a message
    // class, and the two lowest bits hold the class, 2, stored above.
    EXPECT_EQ(m.dcs, 0xF2);
    EXPECT_EQ(m.dlr, 0);
    EXPECT_EQ(m.sourceport, -1) << "ports only with UDHVIAOPTIONAL";
    EXPECT_STREQ(m.messageid_in, "m-1");
    EXPECT_STREQ(qrp_oh_get(m.oh, QRP_KEY_SUBJECT), "greeting");
    EXPECT_EQ(qrp_oh_get(m.oh, QRP_KEY_ROUTE), nullptr) << "the engine's own";
    EXPECT_EQ(m.qe, qe);
    qe_free0(qe);
}

TEST_F(Unpack, EntryWithoutClassHasNone) {
    QE *qe = entry("hello");
    int status = -1;
    ASSERT_EQ(qe_unpack(ct, qe, &m, &status), 0);
    // Class 0 is a valid class, so a missing one has to be -1; the second unpack shows that a
    // stored 0 is kept apart from it.
    EXPECT_EQ(m.msgclass, -1);
    qe_option_replaceint(qe, QRP_KEY_MSGCLASS, 0);
    ASSERT_EQ(qe_unpack(ct, qe, &m, &status), 0);
    EXPECT_EQ(m.msgclass, 0);
    qe_free0(qe);
}

TEST_F(Unpack, Refusals) {
    // A refusal returns 2 and the status tells the causes apart: 5 for no entry, 8 for no
    // destination address and 11 for an empty text under REJECT_EMPTY. An accepted entry returns
    // 0.
    int status = -1;
    EXPECT_EQ(qe_unpack(ct, nullptr, &m, &status), 2);
    EXPECT_EQ(status, 5);

    QE *qe = entry("hello");
    qe_option_delete(qe, QRP_KEY_DESTADDR);
    EXPECT_EQ(qe_unpack(ct, qe, &m, &status), 2);
    EXPECT_EQ(status, 8);
    qe_free0(qe);

    kuvtest::LogCapture log;
    // The levels are raised before the calls whose log line is checked below.
    xloglevel = cc_loglevel = 6;
    c->loglevel = 6;
    qe = entry("");
    EXPECT_EQ(qe_unpack(ct, qe, &m, &status), 0) << "empty is fine by default";
    connector_setflags(c, CONNECTOR_FLAGS1, CONNECTOR_FLAG_REJECT_EMPTY);
    ct_update(ct);
    // The same empty entry was accepted a moment ago; the flag, carried over by ct_update, is the
    // only difference.
    EXPECT_EQ(qe_unpack(ct, qe, &m, &status), 2);
    EXPECT_EQ(status, 11);
    EXPECT_TRUE(
        log.contains("rejecting empty message " + std::string(qe_id_s(qe)) + " on the way out"));
    qe_free0(qe);
}

TEST_F(Unpack, PortsAndCustomOptions) {
    connector_setflags(c, CONNECTOR_FLAGS1, CONNECTOR_FLAG_UDHVIAOPTIONAL);
    ct_update(ct);
    QE *qe = entry("hi");
    qe_option_replaceint(qe, QRP_KEY_DESTPORT, 2948);
    qe_option_replace(qe, QRP_KEY_SMPPOPTION, "0x1400=ab");
    int status = -1;
    ASSERT_EQ(qe_unpack(ct, qe, &m, &status), 0);
    EXPECT_EQ(m.destport, 2948);
    // Just the destination port was given, so the source port stays at -1 even with the flag on.
    EXPECT_EQ(m.sourceport, -1);
    EXPECT_EQ(qrp_oh_get(m.oh, QRP_KEY_SMPPOPTION), nullptr);
    // The record is destroyed before it is filled again, and no message_init follows, so
    // message_destroy has to leave it fit for reuse; TearDown destroys it once more.
    message_destroy(&m);
    connector_setflags(c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT);
    ct_update(ct);
    ASSERT_EQ(qe_unpack(ct, qe, &m, &status), 0);
    EXPECT_STREQ(qrp_oh_get(m.oh, QRP_KEY_SMPPOPTION), "0x1400=ab");
    qe_free0(qe);
}

}  // namespace
