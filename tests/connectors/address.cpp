// Address and text adaptation: the rules a connector applies to the addresses of what it sends
// and receives, the reversible masquerading of sent sources, and MAPPING files.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "connectors/connector-address.h"
#include "connectors/connector-convert.h"
#include "connectors/connector-parse.h"
#include "connectors/connector.h"
#include "connectors/engine_fixture.h"
#include "connectors/qeutil.h"
#include "foundation/regexp.h"
#include "services/acl.h"
#include "support/satfixture.h"
#include "support/testdir.h"

namespace {

using kuvtest::EngineTest;

// Returns the masqueraded text, or an empty string when masquerade fails; the code goes to rc if
// the caller asks for it. len is the capacity of out on the way in and the length written on the
// way out, so the result is built from len and not from a terminating zero.
std::string masq(const char *key, const std::string &text, int *rc = nullptr) {
    char out[128];
    int len = sizeof out;
    int r = masquerade(key, text.data(), static_cast<int>(text.size()), out, &len);
    if (rc) *rc = r;
    return r == 0 ? std::string(out, len) : std::string();
}

// The counterpart of masq, with the same len and rc conventions. An empty result alone does not
// tell why a text was refused, so tests of refusals pass rc.
std::string unmasq(const char *key, const std::string &text, int *rc = nullptr) {
    char out[128];
    int len = sizeof out;
    int r = demasquerade(key, text.data(), static_cast<int>(text.size()), out, &len);
    if (rc) *rc = r;
    return r == 0 ? std::string(out, len) : std::string();
}

// Adds to the engine fixture the buffer handling that the address calls need, so that a test
// states only connector rules, entry and expected texts.
class AddressTest : public EngineTest {
   public:
    // The destination (and source when asked) prepared for sending.
    int outgoing(connectorchild_t *cc, QE *qe, std::string *dest, std::string *src = nullptr) {
        // Both buffers are set up even when no source is asked for, because both are released at
        // the end. Only the pointer passed to connector_getaddresses tells whether the source is
        // wanted.
        vbuf_t s, d;
        vbuf_init0(&s);
        vbuf_init0(&d);
        int rc = connector_getaddresses(cc, qe, src ? &s : nullptr, &d);
        *dest = vbuf_tostring(&d);
        // The text is copied out before the buffers are released below; the caller's strings do
        // not depend on them.
        if (src) *src = vbuf_tostring(&s);
        vbuf_freeptr(&s);
        vbuf_freeptr(&d);
        return rc;
    }

    // Plays the part of a driver: puts the two received texts into buffers, has
    // connector_setaddresses store them in the entry, and returns its code, 0 for accepted. The
    // stored addresses are then read from the entry with opt.
    int incoming(connectorchild_t *cc, QE *qe, const char *src, const char *dest) {
        vbuf_t s, d;
        vbuf_init0(&s);
        vbuf_init0(&d);
        vbuf_append(&s, src);
        vbuf_append(&d, dest);
        int rc = connector_setaddresses(cc, qe, &s, &d);
        // The driver's buffers are left as received, whatever the rules did.
        EXPECT_STREQ(vbuf_tostring(&s), src);
        EXPECT_STREQ(vbuf_tostring(&d), dest);
        vbuf_freeptr(&s);
        vbuf_freeptr(&d);
        return rc;
    }

    static std::string opt(QE *qe, int key) {
        const char *v = qe_option_get(qe, key);
        return v ? v : "<none>";
    }
};

TEST_F(AddressTest, ReplacementsApplyInOrderEachOnTheResultOfTheOneBefore) {
    connector_t *c = make("out");
    // The list is made with PBUF_NOFREE, so it does not free the replacements put into it.
    c->replacements = pbuf_create(2, 2, PBUF_NOFREE);
    pbuf_append(c->replacements, replace_create("0", "46"));
    pbuf_append(c->replacements, replace_create("00", ""));
    connectorchild_t *cc = child(c);
    QE *qe = entry(cc, "0012");
    std::string dest;
    EXPECT_EQ(outgoing(cc, qe, &dest), 0);
    // "0012" starts with "0", which becomes "46" and gives "46012". The second rule looks for "00"
    // at the start of that result and finds none. Had it worked on the original text, it would
    // have cut "0012" to "12".
    EXPECT_EQ(dest, "46012");
    EXPECT_TRUE(log.contains("Rewrote `0012' -> `46012'"));
    qe_free(qe);
}

TEST_F(AddressTest, EmptyDestinationIsRefusedExceptForTypesThatNeedNone) {
    connector_t *c = make("out");
    // The prefix to remove is the whole destination used below, so the entry has a destination at
    // first and loses it only through the rule. The refusal must therefore look at the address
    // after the rules.
    connector_option_add(c, QRP_KEY_REMOVEPREFIX, "4670");
    connectorchild_t *cc = child(c);
    // A want of 8 is the refusal code for the destination. Types 13, 14, 17 and 18 pass without
    // one, and so does type 1 with subtype 131, while plain type 1 and type 2 do not.
    struct {
        int msgtype, subtype, want;
    } cases[] = {{1, 0, 8}, {13, 0, 0}, {14, 0, 0}, {17, 0, 0}, {18, 0, 0}, {1, 131, 0}, {2, 0, 8}};
    for (auto &k : cases) {
        QE *qe = entry(cc, "4670");
        qe_option_replaceint(qe, QRP_KEY_MSGTYPE, k.msgtype);
        // A subtype of 0 in the table means that the option is not set on the entry at all.
        if (k.subtype) qe_option_replaceint(qe, QRP_KEY_MSGSUBTYPE, k.subtype);
        std::string dest;
        EXPECT_EQ(outgoing(cc, qe, &dest), k.want) << k.msgtype << "/" << k.subtype;
        EXPECT_EQ(dest, "");
        qe_free(qe);
    }
}

TEST_F(AddressTest, PrefixRulesAndForcedOrDefaultSourceOfSentMessages) {
    connector_t *c = make("out");
    connector_option_add(c, QRP_KEY_REQUIREPREFIX, "46");
    connector_option_add(c, QRP_KEY_REMOVEPREFIX_SOURCEADDR, "+");
    // The indexes are the kind of rule (forced or default), the side (source or destination) and
    // the direction (in or out). The slot holds a vbuf, so "no rule" and "set but empty" are
    // different states.
    c->addressinfo[ADDRESSINFO_DEFAULT][ADDRESSINFO_SOURCE][ADDRESSINFO_OUT].address =
        vbuf_createbuf("SENDER");
    connectorchild_t *cc = child(c);
    QE *qe = entry(cc, "701234");
    qe_option_replace(qe, QRP_KEY_SOURCEADDR, "+4611");
    std::string dest, src;
    EXPECT_EQ(outgoing(cc, qe, &dest, &src), 0);
    // "701234" lacks the required "46" and gets it put in front, while the source "+4611" loses
    // its "+".
    EXPECT_EQ(dest, "46701234");
    EXPECT_EQ(src, "4611");
    qe_option_delete(qe, QRP_KEY_SOURCEADDR);
    // With the source option gone from the entry, the default steps in; in the call before, it
    // left the given source alone.
    EXPECT_EQ(outgoing(cc, qe, &dest, &src), 0);
    EXPECT_EQ(src, "SENDER");
    // A forced source that is set but empty empties every sent source.
    c->addressinfo[ADDRESSINFO_FORCED][ADDRESSINFO_SOURCE][ADDRESSINFO_OUT].address =
        vbuf_createbuf("");
    // The default "SENDER" is still configured here, so the empty result also shows that the
    // default does not fill the gap left by an empty forced source.
    qe_option_replace(qe, QRP_KEY_SOURCEADDR, "123");
    EXPECT_EQ(outgoing(cc, qe, &dest, &src), 0);
    EXPECT_EQ(src, "");
    qe_free(qe);
}

TEST_F(AddressTest, MasqueradeGivesTenDigitBlocksAndRestores) {
    const char *key = "K7x9q";
    std::string m = masq(key, "1234567890");
    // Nine characters go into a whole block of ten digits. The tenth is left for a last block,
    // which is a count digit followed by ten digits: 10 + 1 + 10 = 21. The count digit thus stands
    // at index 10.
    ASSERT_EQ(m.size(), 21u);
    EXPECT_EQ(m[10], '1');  // the last block stands for one character
    EXPECT_EQ(m.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(unmasq(key, m), "1234567890");
    struct {
        const char *text, *restored;
    } cases[] = {
        {"0012345", "0012345"},      // leading zeros survive
        {"123456789", "123456789"},  // one whole block
        {"12abc", "00012"},          // digits then letters keep the digits' value
        {"4670123456789012345", "4670123456789012345"},
    };
    // The round trip need not give back the same text. "12abc" comes back as "00012": the value 12
    // of its leading digits, filled with zeros to the five characters the block stood for.
    for (auto &k : cases) {
        std::string mm = masq(key, k.text);
        EXPECT_EQ(unmasq(key, mm), k.restored) << k.text;
    }
    int rc = 0;
    // A text without a leading digit has no value to encode and gives -2. A key of the wrong
    // length gives -1; the keys that work here have five characters.
    masq(key, "ABCDEF", &rc);
    EXPECT_EQ(rc, -2);
    masq("toolong", "123", &rc);
    EXPECT_EQ(rc, -1);
    // A received address that is no masqueraded one is left alone, whatever its count digit.
    unmasq(key, "z1234567890", &rc);
    EXPECT_EQ(rc, -2);
    // Here the first ten digits pass as a whole block, and the bad count digit turns up only in
    // the last one. The text is still refused as a whole.
    unmasq(key, "1234567890z1234567890", &rc);
    EXPECT_EQ(rc, -2);
    char small[10];
    // Even the shortest result takes eleven characters, a count digit and ten digits, so a
    // capacity of ten must give -3 instead of a cut text.
    int len = sizeof small;
    EXPECT_EQ(masquerade(key, "123", 3, small, &len), -3);
}

TEST_F(AddressTest, KeyWithoutRotationOnlyCombinesWithItsWord) {
    // '@' has its low five bits zero: no rotation, so 5 ^ "abcd" as a little-endian word.
    EXPECT_EQ(masq("@abcd", "5"), "1" + std::to_string(5u ^ 0x64636261u));
    // A character of 0x80 or above sets every bit above its byte.
    std::string k = std::string("@") + "\x80" + "aaa";
    // Read as plain unsigned bytes the word would be 0x61616180. The upper bits are all set
    // instead, so the three 'a' no longer matter. The key is joined from pieces because "\x80aaa"
    // in one literal would take the letters as further hex digits.
    uint32_t word = 0xffffff80u;
    EXPECT_EQ(masq(k.c_str(), "7"), "1" + std::to_string(7u ^ word));
}

TEST_F(AddressTest, SentSourceIsMasqueradedAndTheReplyDestinationRestored) {
    connector_t *c = make("smsc");
    c->masqkey = xstrdup("Zq3!p");
    // The first two characters stay readable and only the rest is masqueraded: "46" is kept, and
    // the ten characters "1234567890" become 21 digits, which makes the 23 expected below.
    c->prefixlength = 2;
    connectorchild_t *cc = child(c);
    QE *qe = entry(cc, "4670111");
    qe_option_replace(qe, QRP_KEY_SOURCEADDR, "461234567890");
    std::string dest, src;
    ASSERT_EQ(outgoing(cc, qe, &dest, &src), 0);
    ASSERT_EQ(src.size(), 2u + 21u);
    EXPECT_EQ(src.substr(0, 2), "46");
    EXPECT_TRUE(log.contains("Masqed 461234567890 -> " + src));
    qe_free(qe);

    // The reply comes back on the same connector addressed to the masqueraded source.
    QE *reply = connector_createqe(cc);
    // Restoring needs the same key and the same prefix length as sending did, hence the same
    // connector child.
    ASSERT_EQ(incoming(cc, reply, "4670111", src.c_str()), 0);
    EXPECT_EQ(opt(reply, QRP_KEY_DESTADDR), "461234567890");
    // The original destination keeps the masqueraded form as it was received, next to the restored
    // one.
    EXPECT_EQ(opt(reply, QRP_KEY_ORIGDESTADDR), src);
    qe_free(reply);

    // A letters-only source cannot be masqueraded: it goes out unchanged.
    qe = entry(cc, "4670111");
    // After the two kept characters "INFO" remains, which has no leading digit, so masquerade
    // returns -2. The call as a whole still succeeds with the source as it was.
    qe_option_replace(qe, QRP_KEY_SOURCEADDR, "46INFO");
    ASSERT_EQ(outgoing(cc, qe, &dest, &src), 0);
    EXPECT_EQ(src, "46INFO");
    EXPECT_TRUE(log.contains("Masquerade error -2 for address 46INFO"));
    qe_free(qe);
}

TEST_F(AddressTest, ReceivedAddressesFollowTheIncomingRules) {
    connector_t *c = make("in", CONNECTOR_TYPE_INCOMING);
    c->replacements_in = pbuf_create(1, 1, PBUF_NOFREE);
    pbuf_append(c->replacements_in, replace_create("0", "46"));
    // The substitution cuts the source from the '@' on, giving "me". The replacement list above
    // serves the destination only and turns "0701" into "46701".
    ASSERT_EQ(sublist_append(&c->regexp_sourceaddr_in, "s/@.*//", -1), 0);
    connectorchild_t *cc = child(c);
    {
        QE *qe = connector_createqe(cc);
        ASSERT_EQ(incoming(cc, qe, "me@example.org", "0701"), 0);
        EXPECT_EQ(opt(qe, QRP_KEY_SOURCEADDR), "me");
        EXPECT_EQ(opt(qe, QRP_KEY_DESTADDR), "46701");
        EXPECT_EQ(opt(qe, QRP_KEY_ORIGSOURCEADDR), "me@example.org");
        qe_free(qe);
    }
    // An empty destination is refused unless the message is a QUERY or DELETE.
    struct {
        int msgtype, want;
    } cases[] = {{1, 8}, {13, 0}, {14, 0}};
    for (auto &k : cases) {
        QE *qe = connector_createqe(cc);
        qe_option_replaceint(qe, QRP_KEY_MSGTYPE, k.msgtype);
        EXPECT_EQ(incoming(cc, qe, "1", ""), k.want) << k.msgtype;
        qe_free(qe);
    }
    // A forced source of the logged-in user wins over the message's and is reported.
    login(cc, "alice");
    cc->au->forcesourceaddr = xstrdup("ALICE");
    QE *qe = connector_createqe(cc);
    vbuf_t s, d;
    vbuf_init0(&s);
    vbuf_init0(&d);
    vbuf_append(&s, "999");
    vbuf_append(&d, "0701");
    // The connector has no forced source of its own, so a mark of 1 can only come from the user's.
    int forced = 0;
    EXPECT_EQ(connector_setaddresses_forced(cc, qe, &s, &d, &forced), 0);
    EXPECT_EQ(forced, 1);
    EXPECT_EQ(opt(qe, QRP_KEY_SOURCEADDR), "ALICE");
    vbuf_freeptr(&s);
    vbuf_freeptr(&d);
    qe_free(qe);
}

// Every rule of received addresses, one connector each, against the entry it leaves: the
// addresses stored (none for an empty one, whatever the entry held), the received ones kept
// aside, the forced mark and the refusals of either side.
TEST_F(AddressTest, ReceivedAddressRulesTable) {
    // The rows assign through info, which returns a reference into the connector's own table. The
    // row functions capture both helpers by reference, so the helpers must live as long as the
    // table does.
    auto addr = [](const char *text) { return vbuf_createbuf(text); };
    auto info = [](connector_t *c, int kind, int side) -> typed_address_t & {
        return c->addressinfo[kind][side][ADDRESSINFO_IN];
    };
    // The rules function prepares a new connector for its row. want_src and want_dest are compared
    // only when rc is 0; for a refused row the loop checks instead that the old addresses remain.
    // The forced mark is compared either way.
    struct Case {
        const char *name;
        std::function<void(connector_t *)> rules;
        const char *src, *dest;
        int msgtype, rc;
        const char *want_src, *want_dest;
        int forced;
    } cases[] = {
        {"no rules", [](connector_t *) {}, "4670111", "4670222", 1, 0, "4670111", "4670222", 0},
        {"long addresses", [](connector_t *) {}, "+46701112223334445556",
         "someone.with.a.long.name@example.org", 1, 0, "+46701112223334445556",
         "someone.with.a.long.name@example.org", 0},
        {"no source", [](connector_t *) {}, "", "4670222", 1, 0, "<none>", "4670222", 0},
        {"forced source",
         [&](connector_t *c) {
             info(c, ADDRESSINFO_FORCED, ADDRESSINFO_SOURCE).address = addr("FORCED");
         },
         "4670111", "4670222", 1, 0, "FORCED", "4670222", 1},
        {"forced source without one given",
         [&](connector_t *c) {
             info(c, ADDRESSINFO_FORCED, ADDRESSINFO_SOURCE).address = addr("FORCED");
         },
         "", "4670222", 1, 0, "FORCED", "4670222", 1},
        // Set but empty: every source goes, and the source counts as not forced.
        {"forced empty source",
         [&](connector_t *c) {
             info(c, ADDRESSINFO_FORCED, ADDRESSINFO_SOURCE).address = addr("");
         },
         "4670111", "4670222", 1, 0, "<none>", "4670222", 0},
        {"default source used",
         [&](connector_t *c) {
             // A default that is used does not count as forced: the mark stays 0.
             info(c, ADDRESSINFO_DEFAULT, ADDRESSINFO_SOURCE).address = addr("DEF");
         },
         "", "4670222", 1, 0, "DEF", "4670222", 0},
        {"default source unused",
         [&](connector_t *c) {
             info(c, ADDRESSINFO_DEFAULT, ADDRESSINFO_SOURCE).address = addr("DEF");
         },
         "4670111", "4670222", 1, 0, "4670111", "4670222", 0},
        {"source prefix replaced",
         [](connector_t *c) {
             // Both addresses start with "00", but only the source changes: "0046701" becomes
             // "+46701".
             c->replacements_source_in = pbuf_create(1, 1, PBUF_NOFREE);
             pbuf_append(c->replacements_source_in, replace_create("00", "+"));
         },
         "0046701", "0046702", 1, 0, "+46701", "0046702", 0},
        {"source prefix put before every source",
         [](connector_t *c) {
             // An empty search text matches at the start of any source, so the rule is a plain
             // insertion: "234" becomes "1234".
             c->replacements_source_in = pbuf_create(1, 1, PBUF_NOFREE);
             pbuf_append(c->replacements_source_in, replace_create("", "1"));
         },
         "234", "567", 1, 0, "1234", "567", 0},
        {"forced destination",
         [&](connector_t *c) {
             // The mark speaks of the source alone, so a forced destination leaves it at 0.
             info(c, ADDRESSINFO_FORCED, ADDRESSINFO_DEST).address = addr("4699");
         },
         "4670111", "4670222", 1, 0, "4670111", "4699", 0},
        {"destination prefix replaced",
         [](connector_t *c) {
             c->replacements_in = pbuf_create(1, 1, PBUF_NOFREE);
             pbuf_append(c->replacements_in, replace_create("0", "46"));
         },
         "0701", "0702", 1, 0, "0701", "46702", 0},
        {"destination rewritten",
         [](connector_t *c) {
             // A failing ASSERT leaves only this function and not the test; the row would then go
             // on without its rule.
             ASSERT_EQ(sublist_append(&c->regexp_destaddr_in, "s/^0/46/", -1), 0);
         },
         "0701", "0702", 1, 0, "0701", "46702", 0},
        // A mail of a connector whose messages are texts keeps the part before the '@'.
        {"mail address of a text connector", [](connector_t *c) { c->default_msgtype = 1; },
         "me@example.org", "you@example.org", 6, 0, "me", "you", 0},
        {"mail address of a mail connector", [](connector_t *c) { c->default_msgtype = 6; },
         "me@example.org", "you@example.org", 6, 0, "me@example.org", "you@example.org", 0},
        {"text to an address with '@'", [](connector_t *c) { c->default_msgtype = 1; },
         "me@example.org", "you@example.org", 1, 0, "me@example.org", "you@example.org", 0},
        {"no destination", [](connector_t *) {}, "4670111", "", 1, 8, "<none>", "<none>", 0},
        {"no destination for a query", [](connector_t *) {}, "4670111", "", 13, 0, "4670111",
         "<none>", 0},
        // A forced destination that is set but empty leaves none, which is refused.
        {"forced empty destination",
         [&](connector_t *c) { info(c, ADDRESSINFO_FORCED, ADDRESSINFO_DEST).address = addr(""); },
         "4670111", "4670222", 1, 8, "<none>", "<none>", 0},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The running number gives the connectors of this one test different names.
        connector_t *c = make(("in" + std::to_string(n++)).c_str(), CONNECTOR_TYPE_INCOMING);
        k.rules(c);
        connectorchild_t *cc = child(c);
        QE *qe = connector_createqe(cc);
        // What the entry held before is replaced or removed.
        qe_option_replace(qe, QRP_KEY_SOURCEADDR, "old-source");
        qe_option_replace(qe, QRP_KEY_DESTADDR, "old-dest");
        // Rows of type 1 leave the type as connector_createqe made it.
        if (k.msgtype != 1) qe_option_replaceint(qe, QRP_KEY_MSGTYPE, k.msgtype);
        vbuf_t s, d;
        vbuf_init0(&s);
        vbuf_init0(&d);
        vbuf_append(&s, k.src);
        vbuf_append(&d, k.dest);
        int forced = 0;
        EXPECT_EQ(connector_setaddresses_forced(cc, qe, &s, &d, &forced), k.rc);
        // The driver's buffers are left as received.
        EXPECT_STREQ(vbuf_tostring(&s), k.src);
        EXPECT_STREQ(vbuf_tostring(&d), k.dest);
        EXPECT_EQ(forced, k.forced);
        // The received addresses are recorded even when the message is refused, unlike the stored
        // ones below.
        EXPECT_EQ(opt(qe, QRP_KEY_ORIGSOURCEADDR), *k.src ? k.src : "<none>");
        EXPECT_EQ(opt(qe, QRP_KEY_ORIGDESTADDR), *k.dest ? k.dest : "<none>");
        if (k.rc == 0) {
            EXPECT_EQ(opt(qe, QRP_KEY_SOURCEADDR), k.want_src);
            EXPECT_EQ(opt(qe, QRP_KEY_DESTADDR), k.want_dest);
        } else {
            // A refused entry keeps what it held.
            EXPECT_EQ(opt(qe, QRP_KEY_SOURCEADDR), "old-source");
            EXPECT_EQ(opt(qe, QRP_KEY_DESTADDR), "old-dest");
        }
        vbuf_freeptr(&s);
        vbuf_freeptr(&d);
        qe_free(qe);
    }
}

// The source list of a logged-in user: a source it does not name becomes its first one,
// empty ones included; a forced source of the user comes first and is checked the same way.
TEST_F(AddressTest, ReceivedSourceFollowsTheUsersList) {
    connector_t *c = make("in", CONNECTOR_TYPE_INCOMING);
    connectorchild_t *cc = child(c);
    login(cc, "bob");
    // Order matters: the first address of the list is the one that replaces a source not on it.
    pbuf_append(cc->au->valid_source_addresses, xstrdup("BOB"));
    pbuf_append(cc->au->valid_source_addresses, xstrdup("4670999"));
    // In the last row the forced "OTHER" is not on the list and becomes "BOB", yet the mark is 1:
    // it tells that a forced source was applied, not that it was the one stored.
    struct {
        const char *force, *src, *want;
        int forced;
    } cases[] = {
        {nullptr, "4670999", "4670999", 0}, {nullptr, "4670111", "BOB", 0}, {nullptr, "", "BOB", 0},
        {"4670999", "123", "4670999", 1},   {"OTHER", "4670999", "BOB", 1},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.src);
        // One login serves the whole table, so the string of the row before is released before a
        // new one takes its place.
        zot_free(cc->au->forcesourceaddr);
        cc->au->forcesourceaddr = k.force ? xstrdup(k.force) : nullptr;
        QE *qe = connector_createqe(cc);
        vbuf_t s, d;
        vbuf_init0(&s);
        vbuf_init0(&d);
        vbuf_append(&s, k.src);
        vbuf_append(&d, "4670222");
        int forced = 0;
        EXPECT_EQ(connector_setaddresses_forced(cc, qe, &s, &d, &forced), 0);
        EXPECT_EQ(forced, k.forced);
        EXPECT_EQ(opt(qe, QRP_KEY_SOURCEADDR), k.want);
        vbuf_freeptr(&s);
        vbuf_freeptr(&d);
        qe_free(qe);
    }
}

// The connector's lists see the addresses after the rules; a refusal is the side's code and a
// REJECT line naming the address, and leaves the entry's addresses as they were.
TEST_F(AddressTest, ReceivedAddressesRefusedByTheConnectorsLists) {
    connector_t *c = make("in", CONNECTOR_TYPE_INCOMING);
    c->replacements_in = pbuf_create(1, 1, PBUF_NOFREE);
    pbuf_append(c->replacements_in, replace_create("0", "46"));
    // The plain line "666" refuses a source, and the line marked destaddr refuses a destination.
    // The last row swaps the two numbers, and neither line applies.
    dir.write("black.txt", "666\n46666\tREJECT\tdestaddr\n");
    c->aclblack = acl_load("black.txt", ACL_TYPE_BLACK);
    ASSERT_NE(c->aclblack, nullptr);
    connectorchild_t *cc = child(c);
    struct {
        const char *src, *dest;
        int rc;
        const char *line;
    } cases[] = {
        {"666", "4670222", 9, "666"},
        {"4670111", "0666", 8, "46666"},
        {"4670111", "46666", 8, "46666"},
        // The destination list names destinations only, after the rules.
        {"46666", "666", 0, nullptr},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(std::string(k.src) + " " + k.dest);
        // Without this, a rejection line from an earlier row could satisfy or spoil the checks of
        // this one.
        log.clear();
        QE *qe = connector_createqe(cc);
        EXPECT_EQ(incoming(cc, qe, k.src, k.dest), k.rc);
        if (k.line) {
            EXPECT_TRUE(log.contains(std::string("rejected by the Connector Blacklist")));
            // The blank in front matters: without it, "666 from IP" would also be found inside a
            // line about "46666".
            EXPECT_TRUE(log.contains(std::string(" ") + k.line + " from IP"));
            EXPECT_EQ(opt(qe, QRP_KEY_DESTADDR), "<none>");
        } else {
            EXPECT_FALSE(log.contains("rejected"));
            EXPECT_EQ(opt(qe, QRP_KEY_SOURCEADDR), k.src);
            EXPECT_EQ(opt(qe, QRP_KEY_DESTADDR), k.dest);
        }
        qe_free(qe);
    }
}

// SAT pools of received messages: a pool address for each sender per destination, from the
// user's pool before the connector's, and a reply to a pool address mapped back to the sender;
// the driver's buffers are left as received.
TEST_F(AddressTest, ReceivedAddressesThroughSatPools) {
    kuvtest::SatPools pools(dir,
                            "SATPOOL conn <\nADDRESSRANGE=100-101\n>\n"
                            "SATPOOL user <\nADDRESSRANGE=800-801\n>\n",
                            BACKEND_LEVELDB);
    ASSERT_EQ(pools.rc(), 0);
    // One connector gives pool addresses, another maps replies back: each rule alone.
    connector_t *c = make("in", CONNECTOR_TYPE_INCOMING);
    // This connector only hands out pool addresses and the other only looks them up, so a result
    // can be traced to one rule.
    c->satpool_create_in = satpool_find("conn");
    connector_t *back = make("back", CONNECTOR_TYPE_INCOMING);
    back->satpool_lookup_in = pbuf_create(2, 2, PBUF_NOFREE);
    pbuf_append(back->satpool_lookup_in, satpool_find("conn"));
    connectorchild_t *cc = child(c);
    connectorchild_t *backcc = child(back);
    // Stores one message and hands back both stored addresses. It returns a value, so it can use
    // EXPECT but not ASSERT; the callers assert on the code.
    auto received = [&](connectorchild_t *on, const char *src, const char *dest,
                        std::string *stored_src, std::string *stored_dest) {
        QE *qe = connector_createqe(on);
        vbuf_t s, d;
        vbuf_init0(&s);
        vbuf_init0(&d);
        vbuf_append(&s, src);
        vbuf_append(&d, dest);
        int rc = connector_setaddresses(on, qe, &s, &d);
        EXPECT_STREQ(vbuf_tostring(&s), src);
        EXPECT_STREQ(vbuf_tostring(&d), dest);
        *stored_src = opt(qe, QRP_KEY_SOURCEADDR);
        *stored_dest = opt(qe, QRP_KEY_DESTADDR);
        EXPECT_EQ(opt(qe, QRP_KEY_ORIGSOURCEADDR), src);
        EXPECT_EQ(opt(qe, QRP_KEY_ORIGDESTADDR), dest);
        vbuf_freeptr(&s);
        vbuf_freeptr(&d);
        qe_free(qe);
        return rc;
    };
    std::string src, dest;
    ASSERT_EQ(received(cc, "4670111", "4670222", &src, &dest), 0);
    EXPECT_EQ(src, "100");
    EXPECT_EQ(dest, "4670222");
    // The reply to the pool address goes back to the sender.
    ASSERT_EQ(received(backcc, "4670222", "100", &src, &dest), 0);
    // The second connector has no pool for new senders, so the source stays as it is. Only the
    // destination "100" is looked up, and it leads back to "4670111".
    EXPECT_EQ(src, "4670222");
    EXPECT_EQ(dest, "4670111");
    // A user's pool comes before the connector's, and serves without it too.
    login(cc, "carol");
    cc->au->satpool_create = satpool_find("user");
    // With the connector's pool taken away, "800" can only come from the user's.
    c->satpool_create_in = nullptr;
    ASSERT_EQ(received(cc, "4670333", "4670444", &src, &dest), 0);
    EXPECT_EQ(src, "800");
    cc->au->satpool_create = nullptr;
}

TEST_F(AddressTest, ValidDestinationPatternRefusesOthers) {
    connector_t *c = make("in", CONNECTOR_TYPE_INCOMING);
    pbuf_t *values = pbuf_create(2, 2, PBUF_NOFREE);
    vbuf_t *v1 = vbuf_createbuf("46[0-9]+");
    vbuf_t *v2 = vbuf_createbuf("47[0-9]+");
    pbuf_append(values, v1);
    pbuf_append(values, v2);
    c->valid_destaddr_in = connector_compile_regexplist(c, values);
    // The list does not free its items, so the patterns are destroyed one by one. That happens
    // before the first match, so the compiled list must not rely on them.
    vbuf_destroy(v1);
    vbuf_destroy(v2);
    pbuf_free(values);
    ASSERT_NE(c->valid_destaddr_in, nullptr);
    connectorchild_t *cc = child(c);
    struct {
        const char *dest;
        // An address has to match one pattern of the two. "45701" has neither prefix, and "x46"
        // has no digit after its "46".
        int want;
    } cases[] = {{"46701", 0}, {"4712", 0}, {"45701", 8}, {"x46", 8}};
    for (auto &k : cases) {
        QE *qe = connector_createqe(cc);
        EXPECT_EQ(incoming(cc, qe, "1", k.dest), k.want) << k.dest;
        qe_free(qe);
    }
}

// Mapping files need no connector, so this fixture has just a directory for the files and a log
// capture.
class MappingTest : public ::testing::Test {
   public:
    kuvtest::TestDir dir;
    kuvtest::LogCapture log;
    void SetUp() override { xloglevel = 6; }

    static std::string apply(mapping_t *m, mapping_type_t type, const std::string &text) {
        vbuf_t out;
        vbuf_init0(&out);
        int n = mapping_apply(m, type, text.data(), static_cast<int>(text.size()), &out);
        std::string r = n < 0 ? "<none>" : std::string(vbuf_tostring(&out), vbuf_length(&out));
        vbuf_freeptr(&out);
        return r;
    }
};

TEST_F(MappingTest, EarlierEntryWinsAtTheSamePosition) {
    dir.write("map.txt",
              "# test mapping\nIN <\n41 42\n41,42 43\n>\nOUT <\n\"xy\" 7a\n"
              "61,62,63,64 \"\"\n>\n");
    mapping_t *m = mapping_load("map.txt");
    ASSERT_NE(m, nullptr);
    // "AB" is 41 42. The entry for 41 comes first in the file and turns 'A' into 'B'; the 'B' that
    // follows is copied. If the longest entry won, the result would be "C".
    EXPECT_EQ(apply(m, MAPPINGTYPE_IN, "AB"), "BB");
    // "xy" becomes 'z' (7a) before the 'z' already there. "abc" is no full match and stays, and
    // "abcd" is replaced by nothing, which leaves the blank at the end.
    EXPECT_EQ(apply(m, MAPPINGTYPE_OUT, "xyz abc abcd"), "zz abc ");
    EXPECT_EQ(apply(m, MAPPINGTYPE_NONE, "AB"), "<none>");
    EXPECT_TRUE(log.contains("Changed `AB' to `BB'"));
    mapping_free(m);
}

TEST_F(MappingTest, BadFilesGiveNoMapping) {
    struct {
        const char *content, *line;
    } cases[] = {
        {"IN <\n41 42\n", "seems to be missing a final '>'"},
        {"IN <\n4 42\n>\n", "Invalid hex value: `4' in a mapping file."},
        {"IN <\n41 4x\n>\n", "syntax error on line 2 in mapping file"},
        {">\n", "syntax error on line 1 in mapping file"},
        {"IN <\n\"\" 41\n>\n", "syntax error on line 2"},
        {"IN <\n41\"a\" 41\n>\n", "syntax error on line 2"},
        {"IN <\n\"abc 41\n>\n", "syntax error on line 2"},
    };
    for (auto &k : cases) {
        log.clear();
        dir.write("bad.txt", k.content);
        EXPECT_EQ(mapping_load("bad.txt"), nullptr) << k.content;
        EXPECT_TRUE(log.contains(k.line)) << k.content;
    }
    EXPECT_EQ(mapping_load("missing.txt"), nullptr);
}

TEST_F(MappingTest, EntryLongerThanTheRestDoesNotMatch) {
    dir.write("map.txt", "OUT <\n41,42,43 5a\n>\n");
    mapping_t *m = mapping_load("map.txt");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(apply(m, MAPPINGTYPE_OUT, "xAB"), "xAB");
    // The first three bytes become 'Z' (5a), and the "AB" left over is again too short to match.
    EXPECT_EQ(apply(m, MAPPINGTYPE_OUT, "ABCAB"), "ZAB");
    // The file has no IN section, so there is nothing to apply in that direction even though the
    // text would match the OUT entry.
    EXPECT_EQ(apply(m, MAPPINGTYPE_IN, "ABC"), "<none>");
    mapping_free(m);
}

}  // namespace
