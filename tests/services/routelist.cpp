// Routing files: what each line form becomes (and which lines are refused), shared lists per
// file name, and route matching against real connectors: the scan order, keyword tests and
// sessions, failover and round robin over a target, and the options a target puts on the
// message.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connector.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/url.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "foundation/util.h"
#include "services/filterlist.h"
#include "services/plugin.h"
#include "services/routelist.h"
#include "stores/kwsession.h"
#include "support/lists.h"
#include "support/logcapture.h"
#include "support/storedir.h"

namespace {

// Fixture with the connectors A, B, C and IN1, a directory for routing files and a captured log.
// Tests write a file with load, build a message with msg and compare the connector name that route
// returns.
class Routing : public ::testing::Test {
   protected:
    kuvtest::StoreDir dir;
    kuvtest::LogCapture log;
    std::vector<QE *> msgs;

    void SetUp() override {
        xloglevel = XLOG_DEBUG2;
        kuvtest::register_list_types();
        qrp_init_options();
        // The connectors have to exist before a routing file is read, as names in it are looked up
        // then and unknown ones are refused or ignored.
        for (const char *n : {"A", "B", "C", "IN1"}) make(n);
        ASSERT_EQ(routelist_init(1), 0);
    }
    // The targets in the routing lists hold pointers to connectors, so the lists go before the
    // connectors do.
    void TearDown() override {
        for (QE *qe : msgs) qe_free0(qe);
        routelist_shutdown();
        kwsessions_shutdown();
        connectors_clear();
    }
    // An outgoing connector with one idle instance, so that its state is usable.
    static connector_t *make(const char *name) {
        connector_t *c = connector_create(name);
        c->type = CONNECTOR_TYPE_OUTGOING;
        // -1 sets no bound on the queue; FailoverAndRoundRobin sets 0 to make a queue count as
        // full.
        c->maxqueuesize = c->maxqueuesize_soft = -1;
        connector_add(c);
        connector_createchild(c);
        return c;
    }
    // Writes lines to the file and reads it into the list of that name. Lists are shared by name,
    // so a second load under the same name returns the same list with new entries, and entries
    // taken from it earlier must not be used any more. The outcome of the reading goes to ok when
    // asked for.
    routelist_t *load(const std::string &lines, const char *name = "routing.txt",
                      int *ok = nullptr) {
        dir.write(name, lines);
        routelist_t *l = routelist_load(nullptr, name);
        routelist_load(l, name);  // cleared, so that it is read again
        int r = routelist_loadit(l);
        if (ok) *ok = r;
        return l;
    }
    // A null argument leaves its option off the message altogether, which is not the same as an
    // empty value. The fixture keeps the message until TearDown, so a test can look at it after
    // routing. The list of messages has no lock: use it from the test's own thread only.
    QE *msg(const char *src, const char *dest, const char *kw = nullptr, const char *in = nullptr) {
        QE *qe = qe_create();
        if (src) qe_option_replace(qe, QRP_KEY_SOURCEADDR, src);
        if (dest) qe_option_replace(qe, QRP_KEY_DESTADDR, dest);
        if (kw) qe_option_replace(qe, QRP_KEY_KEYWORD, kw);
        if (in) qe_option_replace(qe, QRP_KEY_CONNECTOR, in);
        msgs.push_back(qe);
        return qe;
    }
    // Gives the connector's name, or "-" when there is no route; err then holds the routing error,
    // 0 when none was set.
    static std::string route(routelist_t *l, QE *qe, int *err = nullptr) {
        int e = 0;
        connector_t *c = routelist_route(nullptr, l, qe, &e);
        if (err) *err = e;
        return c ? c->name : "-";
    }
    static routelistentry_t *entry(routelist_t *l, int i) {
        return static_cast<routelistentry_t *>(pbuf_getat(l->entries, i));
    }
    // The names of the outputs run together in their order, so "AB" is A and then B.
    static std::string outs(const routelistentry_t *e) {
        std::string s;
        for (int i = 0; i < pbuf_size(e->target->outs); i++)
            s += static_cast<connector_t *>(pbuf_getat(e->target->outs, i))->name;
        return s;
    }
};

TEST_F(Routing, LinesBecomeEntries) {
    routelist_t *l = load(
        "<46 A,B LB KEYWORD=*:STOP\n"
        "%4670 A KEYWORD=4670*:HELLO\\20WORLD\\2c\\\\ KEYWORDSESSION=600\n"
        "?DESTADDR^46,KEYWORD=INFO C\n"
        "IN* B # the rest is a comment, also /(unclosed\n"
        ">/46(70|73) C USERNAME=bob,PLUGINARG=pa SET:KEYWORD=x WEAKKEYWORD=*:hi\n"
        "IN1 A DESTNETWORK=net1\n");
    // All six lines are kept, the fourth too: the unclosed bracket stands behind "#" and is never
    // parsed.
    ASSERT_EQ(pbuf_size(l->entries), 6);
    routelistentry_t *e = entry(l, 0);
    ASSERT_EQ(pbuf_size(e->prefixes), 1);
    auto *p = static_cast<routeprefix_t *>(pbuf_getat(e->prefixes, 0));
    EXPECT_EQ(p->option, ROUTEPREFIX_SOURCE);
    EXPECT_STREQ(p->prefix, "46");
    EXPECT_EQ(outs(e), "AB");
    EXPECT_EQ(e->target->lb, 1);
    // -1 stands before the first output, so that the first round robin pick is index 0.
    EXPECT_EQ(e->target->indexlastout, -1);
    // KEYWORD is split at the colon: before it the pattern for the destination, after it the word.
    EXPECT_STREQ(e->filter.kw, "STOP");
    EXPECT_STREQ(e->filter.kwdestaddr, "*");

    e = entry(l, 1);
    EXPECT_STREQ(e->filter.kw, "HELLO WORLD,\\");
    EXPECT_STREQ(e->filter.kwdestaddr, "4670*");
    EXPECT_EQ(e->filter.kwsessionlifetime, 600);
    EXPECT_EQ(static_cast<routeprefix_t *>(pbuf_getat(e->prefixes, 0))->option, ROUTEPREFIX_DEST);

    e = entry(l, 2);
    ASSERT_NE(e->filter.conditions, nullptr);
    // The comma in a "?" line joins two conditions into one entry, which has no prefixes.
    EXPECT_EQ(pbuf_size(e->filter.conditions), 2);
    EXPECT_EQ(pbuf_size(e->prefixes), 0);

    e = entry(l, 3);
    EXPECT_STREQ(e->in, "IN*");
    // The text is kept beside the compiled expression. A plain connector name, as in the last
    // entry, has no expression.
    EXPECT_NE(e->in_re, nullptr);

    e = entry(l, 4);
    p = static_cast<routeprefix_t *>(pbuf_getat(e->prefixes, 0));
    EXPECT_NE(p->re, nullptr);
    EXPECT_STREQ(vbuf_tostring(e->target->username), "bob");
    EXPECT_STREQ(e->target->pluginarg, "pa");
    // Only SET: adds to the options; USERNAME and PLUGINARG have fields of their own.
    EXPECT_EQ(pbuf_size(e->target->options), 1);
    EXPECT_EQ(e->filter.flags & ROUTEFILTER_WEAK, ROUTEFILTER_WEAK);

    e = entry(l, 5);
    EXPECT_STREQ(e->in, "IN1");
    EXPECT_EQ(e->in_re, nullptr);
    EXPECT_STREQ(e->filter.destnetwork, "net1");
}

TEST_F(Routing, RefusedLinesAreLoggedAndLeftOut) {
    const std::string longname = std::string("%46 A ").append(300, 'X').append("=1");
    struct Case {
        const char *line;
        // 0 means the line was dropped. 1 means that the fault was logged but the entry stayed, as
        // for an unknown target, a bad condition or a bad prefix expression.
        int entries;
        const char *said;
    } cases[] = {
        {"%46 A SET:ID=5", 0, "Not allowed to set option ID, file=routing.txt, row=1"},
        {"%46 A SET:NOSUCH=5", 0, "Can't set unknown option NOSUCH"},
        {"%46 A FOO=1", 0, "Unknown option FOO, file=routing.txt, row=1"},
        {"%46 A KEYWORD", 0, "Syntax error in options, '=' missing, file=routing.txt, row 1"},
        {"%46 A KEYWORD=nocolon", 0, "Syntax error nocolon"},
        {"%46 A KEYWORD=*:ab\\", 0, "Syntax error, stray \\ in: *:ab\\"},
        {"%46 A URL=[::1]x", 0, "Address [::1]x invalid url, file routing.txt, row 1."},
        {"nosuch A", 0, "has incoming connector `nosuch', which is not defined"},
        {"IN[1 A", 0, "Parse error of routing regexp IN[1 in routing file `routing.txt'"},
        {"justoneword", 0, "Invalid format in file `routing.txt' row 1: justoneword"},
        {"%46 NOSUCH", 1, "route target connector `NOSUCH' not found in file `routing.txt'"},
        {"?DESTADDR@46 A", 1, "can't parse condition line: DESTADDR@46"},
        {"%/46(( A", 1, "Parse error of routing regexp /46(("},
        {"%46 A KEYWORDSESSION=0", 1, "Keyword session lifetime is 0, will be ignored"},
        {longname.c_str(), 0, "Unknown option XXX"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Cleared for each row, so that the expected text has to come from this line. The file has
        // one line, hence row 1 in the messages.
        log.clear();
        routelist_t *l = load(std::string(c.line) + "\n");
        EXPECT_EQ(pbuf_size(l->entries), c.entries);
        EXPECT_TRUE(log.contains(c.said)) << c.said;
    }
}

TEST_F(Routing, UnknownPluginStopsTheFile) {
    // Starts at 1, so that the 0 expected below can only come from the reading.
    int ok = 1;
    routelist_t *l = load("%46 A\n!nosuchplugin\n%47 B\n", "routing.txt", &ok);
    EXPECT_EQ(ok, 0);
    // Row 1 was taken before the failure and remains; row 3 is never reached, though it is a good
    // line.
    EXPECT_EQ(pbuf_size(l->entries), 1);
    EXPECT_TRUE(log.contains("cannot find plugin `nosuchplugin'"));
    EXPECT_TRUE(log.contains("Parse failed on row 2"));
}

// "!" lines ask a route plugin (tests/plugins/testplugin.c): a route it names wins, a plugin
// without one lets the scan go on, and a refusal ends it with the plugin's code.
TEST_F(Routing, PluginLinesAskTheirPlugin) {
    // The plugins' server.cfg is written to the test directory, so kuvdir has to point there
    // before the configuration is read.
    zot_free(kuvdir);
    kuvdir = xstrdup(dir.path().c_str());
    dynconf3_init();
    dir.write("server.cfg",
              "PLUGIN toB <\nLIBRARY=" KUV_TESTPLUGIN
              "\nCONFIG=route=B\n>\n"
              "PLUGIN quiet <\nLIBRARY=" KUV_TESTPLUGIN
              "\n>\n"
              "PLUGIN no <\nLIBRARY=" KUV_TESTPLUGIN "\nCONFIG=on=route result=9\n>\n");
    dynconf3_t *dc = dynconf3_new();
    ASSERT_NE(dc, nullptr);
    ASSERT_EQ(plugin_createall(dc), 0);
    ASSERT_EQ(plugins_start(dc), 0);
    // The scan takes lines in file order. With "!quiet, %46 A, !toB", destination 461 stops at A
    // and toB is never asked, while 471 misses the prefix and gets B from the plugin. In the last
    // row the refusal hides a prefix line that would have matched.
    struct Case {
        const char *lines, *dest, *want;
        int error;
    } cases[] = {
        {"!quiet\n!toB\n%46 A\n", "461", "B", 0}, {"!quiet\n%46 A\n!toB\n", "461", "A", 0},
        {"!quiet\n%46 A\n!toB\n", "471", "B", 0}, {"!quiet\n%46 A\n", "471", "-", 0},
        {"!no\n%46 A\n", "461", "-", 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.lines) + c.dest);
        routelist_t *l = load(c.lines);
        int err = -1;
        EXPECT_EQ(route(l, msg("1", c.dest), &err), c.want);
        EXPECT_EQ(err, c.error);
    }
    // The plugins are stopped while the configuration they were started from still exists.
    plugin_stop_all();
    plugin_shutdown();
    dynconf3_free(dc);
    dynconf3_destroy();
}

TEST_F(Routing, ListsAreSharedByNameAndReadOncePerClearing) {
    dir.write("r1.txt", "%46 A\n");
    routelist_t *one = routelist_load(nullptr, "r1.txt");
    EXPECT_EQ(routelist_load(nullptr, "r1.txt"), one);
    EXPECT_STREQ(routelist_filename(one), "r1.txt");
    EXPECT_EQ(routelist_filename(nullptr), nullptr);
    routelist_t *missing = routelist_load(nullptr, "missing.txt");
    // An empty name neither makes a new list nor gives up the one passed in.
    EXPECT_EQ(routelist_load(missing, ""), missing) << "no name: the old list";
    EXPECT_EQ(routelist_loadall(), 0) << "a file was missing";
    // The missing file lowers the result of the round but does not keep the other list from being
    // read.
    EXPECT_EQ(pbuf_size(one->entries), 1);
    EXPECT_EQ(pbuf_size(missing->entries), 0);
    // Read once: a changed file counts only after the list was cleared.
    dir.write("r1.txt", "%46 A\n%47 B\n");
    // missing.txt still does not exist, yet this round succeeds: a list is tried once until it is
    // cleared, even when its file was not found.
    EXPECT_EQ(routelist_loadall(), 1);
    EXPECT_EQ(pbuf_size(one->entries), 1);
    // Passing the list again with a null name clears it, which is what lets the next round read
    // the file anew.
    routelist_load(one, nullptr);
    EXPECT_EQ(one->loaded, 0);
    EXPECT_EQ(pbuf_size(one->entries), 0);
    routelist_loadall();
    EXPECT_EQ(pbuf_size(one->entries), 2);
}

// A refresh reads every list again while busy instances go on routing: each call keeps the
// entries it took, so none reads freed entries (the sanitizer's word) and none finds a list
// emptied or half read; every message goes where the file named at some moment.
TEST_F(Routing, ARefreshUnderLoadNeverShowsAnEmptyOrTornList) {
    // Up to 4 x 20000 routings run here; at the debug level of SetUp each could log.
    xloglevel = XLOG_INFO;
    // The line that matches 41 comes last, after 300 that do not. A list routed on while half read
    // would lack it and give "-", which counts as wrong.
    auto file = [&](const char *target) {
        std::string text;
        for (int i = 0; i < 300; i++) text += "%9" + std::to_string(i) + " C\n";
        dir.write("storm.txt", text + "%4 " + target + "\n");
    };
    file("A");
    dir.write("server.cfg", "ROUTING=storm.txt\n");
    dynconf3_init();
    dynconf3_t *dc = dynconf3_new();
    ASSERT_NE(dc, nullptr);
    routelist_refresh(dc);
    // The pointer is taken once and used through all the refreshes, so a refresh may change the
    // entries of the list but not the list itself.
    routelist_t *l = globalroutelist;
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(route(l, msg("1", "41")), "A");
    std::atomic<bool> stop{false};
    std::atomic<int> routed{0}, wrong{0};
    std::vector<std::thread> routers;
    for (int t = 0; t < 4; t++)
        routers.emplace_back([&] {
            for (int i = 0; i < 20000 && !stop; i++) {
                // The message is made and freed in the thread, not through msg, whose vector is
                // shared and has no lock.
                QE *qe = qe_create();
                qe_option_replace(qe, QRP_KEY_DESTADDR, "41");
                std::string out = route(l, qe);
                // While the file changes, A and B are both right. "-" is an emptied or torn list,
                // and C a line that cannot match 41.
                if (out != "A" && out != "B") wrong++;
                routed++;
                qe_free0(qe);
            }
        });
    for (int i = 0; i < 50; i++) {
        // The same thread writes the file and then reads it, so no refresh meets a half written
        // file. The last round has i = 49, which is odd, so A is what remains at the end.
        file(i % 2 ? "A" : "B");
        routelist_refresh(dc);
    }
    // The routers are stopped and joined before the configuration is freed, and the counters are
    // final only then.
    stop = true;
    for (std::thread &t : routers) t.join();
    EXPECT_GT(routed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(route(l, msg("1", "41")), "A") << "the last reading serves";
    dynconf3_free(dc);
    dynconf3_destroy();
}

// Two sessions of users sharing a routing file route their first messages together: the
// file is read once and both find it whole.
TEST_F(Routing, ASharedUserFileIsReadOnceByConcurrentFirstUsers) {
    std::string text;
    for (int i = 0; i < 300; i++) text += "%9" + std::to_string(i) + " C\n";
    dir.write("user.txt", text + "%4 A\n");
    std::atomic<int> wrong{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 2; t++)
        users.emplace_back([&] {
            QE *qe = qe_create();
            qe_option_replace(qe, QRP_KEY_DESTADDR, "41");
            // Both threads ask by name and may get here together. The one that does not do the
            // reading must still find the entries complete when routelist_loadit returns, or its
            // route is wrong.
            routelist_t *l = routelist_load(nullptr, "user.txt");
            routelist_loadit(l);
            if (route(l, qe) != "A") wrong++;
            qe_free0(qe);
        });
    for (std::thread &t : users) t.join();
    EXPECT_EQ(wrong.load(), 0);
    int readings = 0;
    // The readings are counted by their log lines, which needs the debug level of SetUp. Both
    // threads have been joined, so the log is complete.
    for (const std::string &m : log.messages())
        if (m.find("Reading `") != std::string::npos && m.find("/user.txt'") != std::string::npos)
            readings++;
    EXPECT_EQ(readings, 1);
}

TEST_F(Routing, PrefixFiles) {
    dir.write("prefixes.txt", "4670\n% 4673 ignored words\n<123\n\n# none\n");
    routelist_t *l = load("@prefixes.txt A\n@missing.txt B\n%4 C\n");
    ASSERT_EQ(pbuf_size(l->entries), 3);
    // Three of the five lines are prefixes; the blank one and the comment are skipped. Words after
    // a prefix are ignored, and "<" makes it a source prefix.
    EXPECT_EQ(pbuf_size(entry(l, 0)->prefixes), 3);
    // The entry of a missing prefix file stays but has nothing to match, so 4611 below passes it
    // and goes to C.
    EXPECT_EQ(pbuf_size(entry(l, 1)->prefixes), 0);
    EXPECT_EQ(route(l, msg("9", "4673111")), "A");
    EXPECT_EQ(route(l, msg("1234", "999")), "A") << "source prefix of the file";
    EXPECT_EQ(route(l, msg("9", "4611")), "C");
}

TEST_F(Routing, Matching) {
    struct Case {
        // The first match wins, not the longest: source 4670123 takes "<46 A" although "<4670 B"
        // follows. Keywords and prefixes ignore case, and "stopnow" matches STOP by its start.
        const char *file;
        // A null value leaves the option off the message. Expressions hold from the start of the
        // address, so 4464670 does not match 46(70|73). In "%46?0*" the "?" is one character:
        // 46701 fits with 7 then 0, while 46711 has a 1 where the 0 must be.
        const char *src, *dest, *kw, *in;
        const char *expected;
    } cases[] = {
        {"<46 A\n<4670 B\n", "4670123", "1", nullptr, nullptr, "A"},
        {"IN1 A KEYWORD=*:STOP\nIN1 B\n", "1", "2", "stopnow", "IN1", "A"},
        {"IN1 A KEYWORD=*:STOP\nIN1 B\n", "1", "2", "HELP", "IN1", "B"},
        {"IN1 A KEYWORD=*:STOP\nIN1 B\n", "1", "2", nullptr, "IN1", "B"},
        {"IN1 A KEYWORD=*:STOP\nIN1 B\n", "1", "2", "stop", "OTHER", "-"},
        {"IN. A\n", "1", "2", nullptr, "IN1", "A"},
        {"IN. A\n", "1", "2", nullptr, "XIN1", "-"},
        {"%/46(70|73) A\n%4 B\n", "1", "4673000", nullptr, nullptr, "A"},
        {"%/46(70|73) A\n%4 B\n", "1", "4464670", nullptr, nullptr, "B"},
        {"%=4670 A\n%4 B\n", "1", "4670", nullptr, nullptr, "A"},
        {"%=4670 A\n%4 B\n", "1", "46701", nullptr, nullptr, "B"},
        {"%46?0* A\n", "1", "46701", nullptr, nullptr, "A"},
        {"%46?0* A\n", "1", "46711", nullptr, nullptr, "-"},
        {"%abc A\n", "1", "ABCDEF", nullptr, nullptr, "A"},
        {"<1 A\n", "123", nullptr, nullptr, nullptr, "-"},
        {"?DESTADDR^46,KEYWORD=INFO A\n%4 B\n", "1", "4612", "INFO", nullptr, "A"},
        {"?DESTADDR^46,KEYWORD=INFO A\n%4 B\n", "1", "4612", "MORE", nullptr, "B"},
        {"%4 A DESTNETWORK=x\n%4 B\n", "1", "42", nullptr, nullptr, "B"},
        {"%4 A KEYWORD=47*:HI\n%4 B\n", "1", "4712", "hi there", nullptr, "A"},
        {"%4 A KEYWORD=47*:HI\n%4 B\n", "1", "4612", "hi", nullptr, "B"},
        {"%4 A KEYWORD=:HI\n%4 B\n", "1", "4612", "hi", nullptr, "B"},
        {"%4 A,NOSUCH\n", "1", "4", nullptr, nullptr, "A"},
        {"", "1", "4", nullptr, nullptr, "-"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " src=" + c.src + " dest=" + (c.dest ? c.dest : "") +
                     " kw=" + (c.kw ? c.kw : "") + " in=" + (c.in ? c.in : ""));
        // A file name for each row gives each row a list of its own.
        std::string name = "m" + std::to_string(n++) + ".txt";
        routelist_t *l = load(c.file, name.c_str());
        EXPECT_EQ(route(l, msg(c.src, c.dest, c.kw, c.in)), c.expected);
    }
    routelist_t *l = load("%4 A DESTNETWORK=x\n%4 B\n", "dn.txt");
    QE *qe = msg("1", "42");
    // The same file sent 42 to B in the table, where the message had no DESTNETWORK; with the
    // matching value the entry applies.
    qe_option_replace(qe, QRP_KEY_DESTNETWORK, "x");
    EXPECT_EQ(route(l, qe), "A");
    EXPECT_EQ(route(nullptr, msg("1", "4")), "-");
}

TEST_F(Routing, KeywordSessionKeepsTheRoute) {
    routelist_t *l = load("IN1 A KEYWORD=*:HELLO,KEYWORDSESSION=600\nIN1 B\n");
    EXPECT_EQ(route(l, msg("111", "222", nullptr, "IN1")), "B");
    // The keyword match opens the session for the pair 111 and 222, and the messages after it rely
    // on that session.
    EXPECT_EQ(route(l, msg("111", "222", "hello", "IN1")), "A");
    EXPECT_EQ(route(l, msg("111", "222", nullptr, "IN1")), "A") << "the session beats IN1 B";
    EXPECT_TRUE(log.contains("matching session"));
    EXPECT_EQ(route(l, msg("111", "333", nullptr, "IN1")), "B") << "another pair";
    // The session beats a connector entry that ends the scan, a prefix entry beats the session.
    routelist_t *l2 = load("IN1 A KEYWORD=*:HELLO,KEYWORDSESSION=600\nIN1 B\n%2 C\n", "s2.txt");
    // No message with the keyword went through this list. The session opened under the first file
    // still counts, as it belongs to the pair of addresses and not to the list.
    EXPECT_EQ(route(l2, msg("111", "222", "other", "IN1")), "A");
    routelist_t *l3 = load("IN1 A KEYWORD=*:HELLO,KEYWORDSESSION=600\n%2 C\nIN1 B\n", "s3.txt");
    // Here "%2 C" stands before "IN1 B", so the scan meets it before it ends. In the list above it
    // stood behind and was never reached.
    EXPECT_EQ(route(l3, msg("111", "222", nullptr, "IN1")), "C");
}

TEST_F(Routing, FailoverAndRoundRobin) {
    connector_t *a = connector_getbyname("A");
    connector_t *b = connector_getbyname("B");
    routelist_t *l = load("%4 A,B,C\n%5 A,B,C LB\n");
    EXPECT_EQ(route(l, msg("1", "4")), "A");
    // The forced close marks A as down, so that the target has to pass it over.
    connector_setflags(a, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
    QE *qe = msg("1", "4");
    EXPECT_EQ(route(l, qe), "B");
    ASSERT_NE(qe->preferredroute, nullptr);
    ASSERT_EQ(pbuf_size(qe->preferredroute), 1);
    // The connector passed over is noted on the message by name, so the message still tells which
    // route it should have had.
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(qe->preferredroute, 0)), "A");
    EXPECT_TRUE(log.contains("adding A to the preferred list"));
    connector_clearflags(a, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);

    std::string picks;
    for (int i = 0; i < 4; i++) picks += route(l, msg("1", "5"));
    // Three outputs in turn, and the fourth pick starts again at A.
    EXPECT_EQ(picks, "ABCA");
    connector_setflags(b, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
    picks.clear();
    for (int i = 0; i < 3; i++) picks += route(l, msg("1", "5"));
    // The last pick before was A. B would be next but is down, so C follows, then A, then C again.
    EXPECT_EQ(picks, "CAC") << "B is passed over";

    // Every connector down but none full: the first.
    for (const char *n : {"A", "B", "C"})
        connector_setflags(connector_getbyname(n), CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
    int err = 0;
    EXPECT_EQ(route(l, msg("1", "4"), &err), "A");
    EXPECT_EQ(err, 0);
    // Every queue full: refused with 17.
    for (const char *n : {"A", "B", "C"}) {
        connector_t *c = connector_getbyname(n);
        connector_clearflags(c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
        // A limit of 0 makes even an empty queue full. The connectors are up again at this point,
        // so the refusal comes from the queues alone.
        c->maxqueuesize = 0;
    }
    EXPECT_EQ(route(l, msg("1", "4"), &err), "-");
    EXPECT_EQ(err, 17);
}

TEST_F(Routing, TargetOptionsGoOnTheMessage) {
    routelist_t *l = load(
        "%4 A USERNAME=bob PLUGINARG=pa SET:KEYWORD=zz SET:SOURCEADDR=999 "
        "URL=http://127.0.0.1:9/x\n");
    // One message has a keyword that SET: must replace and the other has none. Two are routed
    // because the first must not use up what the target holds.
    QE *first = msg("1", "4", "old");
    QE *second = msg("1", "4");
    EXPECT_EQ(route(l, first), "A");
    EXPECT_EQ(route(l, second), "A");
    for (QE *qe : {first, second}) {
        EXPECT_STREQ(qe_option_get(qe, QRP_KEY_XUSERNAME), "bob");
        EXPECT_STREQ(qe_option_get(qe, QRP_KEY_PLUGINARG), "pa");
        EXPECT_STREQ(qe_option_get(qe, QRP_KEY_KEYWORD), "zz");
        EXPECT_STREQ(qe_option_get(qe, QRP_KEY_SOURCEADDR), "999");
        // Each message has its own endpoint; the target keeps its text for the next.
        EXPECT_NE(qe->url, nullptr);
    }
    // A shared endpoint would be one pointer held by two messages that are freed one by one.
    EXPECT_NE(first->url, second->url);
    EXPECT_TRUE(log.contains("Message using URL http://127.0.0.1:9/x"));
}

TEST_F(Routing, TargetsCopyAndAddOut) {
    routetarget_t *t = routetarget_create();
    // A bare target starts at 0; the -1 seen in LinesBecomeEntries comes with the LB option.
    EXPECT_EQ(t->indexlastout, 0);
    routelist_out_add(t, "A,,B,NOSUCH", "f.txt");
    // The empty name between the commas is skipped in silence, the unknown one with a log line.
    EXPECT_EQ(pbuf_size(t->outs), 2);
    EXPECT_TRUE(log.contains("route target connector `NOSUCH' not found in file `f.txt', ignored"));
    vbuf_append(t->username, "u");
    pbuf_append(t->options, qrp_option_create_string(QRP_KEY_KEYWORD, "k", 1));
    t->lb = 1;
    routetarget_t *d = routetarget_dup(t);
    EXPECT_EQ(pbuf_size(d->outs), 2);
    EXPECT_STREQ(vbuf_tostring(d->username), "u");
    EXPECT_EQ(pbuf_size(d->options), 1);
    // The copy takes the outputs, user name and options but not the round robin flag, which a
    // caller has to set again.
    EXPECT_EQ(d->lb, 0);
    routelist_out_add(t, "C", nullptr);
    // The outputs are replaced and not added to: after A and B only C is left. A null file name is
    // accepted.
    EXPECT_EQ(pbuf_size(t->outs), 1);
    // The two are freed separately, so the copy must own its user name and options.
    routetarget_free(d);
    routetarget_free(t);
}

}  // namespace
