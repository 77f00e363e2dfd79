// WUJ plugins served by a real server process (tests/support/wujserver.cpp, answering as its
// plugin file says) through the plugin runtime: the server's mask decides which calls are
// made, connector and group state travels at most once a second, a reply is taken back into
// the response, the entry and the report, create_config carries CONFIG and the database
// profile, a refresh replaces the server, and passwords never reach the WUJ log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "connectors/connector-build.h"
#include "connectors/connector-config.h"
#include "connectors/connector.h"
#include "connectors/qeutil.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/wuj.h"
#include "stores/db.h"
#include "support/lists.h"
#include "support/logcapture.h"
#include "support/testdir.h"
#include "support/wujrecord.h"

#ifndef KUV_WUJSERVER
#error "KUV_WUJSERVER names the test plugin server"
#endif

namespace {

using kuvtest::has_map;
using kuvtest::wuj_bits;

// Copies by length, so a NUL in a value is kept. A missing option and an empty one both give "",
// which the checks for cleared options rely on.
std::string text(QE *qe, int key) {
    int len = 0;
    const char *s = qe_option_get2(qe, key, &len);
    return s ? std::string(s, size_t(len)) : "";
}

// Whole seconds of a clock that does not jump when the time of day is set, so two equal readings
// mean that no second boundary was crossed between them.
time_t mono() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// Runs the plugin runtime in this process against real server processes. A test writes a plugin
// file that scripts the server, loads a configuration with apply, makes calls, and then reads with
// record what the server noted down. Connectors, groups, database profiles and kuvdir are globals,
// so SetUp and TearDown must leave nothing over for the next test.
class WujPlugin : public ::testing::Test {
   protected:
    void SetUp() override {
        kuvtest::register_list_types();
        qrp_init_options();
        // The most detailed level, so that the password test searches the fullest log text there
        // is.
        xloglevel = XLOG_DEBUG2;
        cc_loglevel = XLOG_DEBUG2;
        dynconf3_init();
        zot_free(kuvdir);
        kuvdir = xstrdup(dir.path().c_str());
        // A profile that is only named here: no database is reached.
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", nullptr);
        db_createall_config("");
    }
    // Plugins stop first, as their workers may still use the connectors, configurations and
    // profiles released after them. Connectors drop their attachments before the configurations
    // are freed and before their own list is cleared.
    void TearDown() override {
        plugin_stop_all();
        plugin_shutdown();
        for (int i = 0; i < pbuf_size(connectors); i++)
            connector_release_attachments(static_cast<connector_t *>(pbuf_getat(connectors, i)));
        for (dynconf3_t *dc : confs_) dynconf3_free(dc);
        connectors_clear();
        pbuf_free_ptr(&groups);
        db_destroy();
        db_clear_registrars();
        dynconf3_destroy();
        zot_free(kuvdir);
        // The next SetUp frees kuvdir again, so a stale pointer here would be freed twice.
        kuvdir = nullptr;
    }
    // Reads the configuration as start-up and every refresh do.
    void apply(const std::string &cfg) {
        dir.write("server.cfg", cfg);
        dynconf3_t *dc = dynconf3_new();
        ASSERT_NE(dc, nullptr) << cfg;
        // Stored before the steps that may fail, so TearDown frees it in any case. The number
        // stored also tells the runs apart: the first passes false to connector_createall, a later
        // one passes true for a refresh. Earlier configurations stay alive until TearDown.
        confs_.push_back(dc);
        ASSERT_EQ(plugin_createall(dc), 0);
        ASSERT_EQ(connector_createall(dc, confs_.size() > 1, 0), 0);
        ASSERT_EQ(plugins_start(dc), 0);
    }
    // KUV_WUJSERVER has to be a string literal, since it is joined with its neighbours at compile
    // time. Lines passed in more go inside the section and must each end in a newline, or the
    // closing bracket would land on the last of them.
    std::string plugin(const std::string &name, const std::string &file,
                       const std::string &more = "") {
        return "PLUGIN " + name + " <\nSERVER=" KUV_WUJSERVER "\nLIBRARY=" + dir.file(file) +
               "\nLOGLEVEL=DEBUG\n" + more + ">\n";
    }
    // A connector to hand to calls: a script driver served by the same test server.
    std::string connector() {
        // Writes the driver's file as a side effect, so the text must be built before apply reads
        // it. The mask is 2^28, a single function. The profile p named below exists only if the
        // test has called profile first.
        dir.write("drv.pl", "mask 268435456\n");
        return "PERL_SERVER=" KUV_WUJSERVER
               "\nCONNECTOR d <\nPROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\nLIBRARY=drv.pl\n"
               "USERNAME=dave\nPASSWORD=conn-s3cret\nDBPROFILE=p\n>\n"
               "CONNECTORGROUP g <\nCONNECTOR=d\n>\n";
    }
    // Has to run before apply for a section that names p to find it.
    void profile() {
        dbprofile_config_t cfg{};
        cfg.type = "MYSQL";
        cfg.instances = 1;
        cfg.host = "dbhost";
        cfg.port = 3307;
        cfg.dbname = "kuv";
        cfg.username = "dbuser";
        cfg.password = "db-s3cret";
        ASSERT_EQ(db_createone_config("p", &cfg), 0);
    }
    // The request is handed to plugin_call and not touched again; tests that use
    // plugin_make_call_wuj free theirs themselves. A test that passes resp owns the response and
    // frees it, and one that passes null only sees the result.
    static int call(http_pluginconfig_t *p, int function, pluginresponse_t **resp = nullptr,
                    connectorchild_t *cc = nullptr) {
        pluginrequest_t *r = pluginrequest_create();
        r->function = function;
        r->cc = cc;
        return plugin_call(p, r, resp);
    }
    // Reads the server's file at the moment of the call, so a record taken earlier does not show
    // later messages and has to be fetched again.
    kuvtest::WujRecord record(const std::string &file) const {
        return kuvtest::read_wuj_record(dir.file(file) + ".rec");
    }

    kuvtest::TestDir dir;
    kuvtest::LogCapture log;
    std::vector<dynconf3_t *> confs_;
};

TEST_F(WujPlugin, AServerWithOnlyRouteServesOnlyRoute) {
    // Bit n of the mask stands for function n: 32 is 2^5, so only function 5 is served. The other
    // lines script the reply to it.
    dir.write("r.pl", "mask 32\nroute out\nroute_data more\nerror 7 bad\nresult 4\n");
    apply(plugin("r", "r.pl"));
    http_pluginconfig_t *p = plugin_find("r");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->lang, HTTP_PLUGIN_LANG_WUJ);
    // Reading the section started a server, which told its mask.
    EXPECT_EQ(record("r.pl").starts, 1);
    // Function 1 is not in the mask, so the call gives 0 without reaching the server; the single
    // recorded message at the end proves it.
    EXPECT_EQ(call(p, 1), 0);
    for (int n = 1; n < 40; n++) EXPECT_EQ(p->functions[n], n == 5 ? 1 : 0) << n;
    EXPECT_EQ(pluginconfig_have(p, 2), 0);
    pluginresponse_t *resp = nullptr;
    // The 4 set in the plugin file arrives twice, as the return value and in the response.
    EXPECT_EQ(call(p, 5, &resp), 4);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->result, 4);
    EXPECT_EQ(resp->errorcode, 7);
    EXPECT_STREQ(resp->errormessage, "bad");
    EXPECT_STREQ(resp->route, "out");
    EXPECT_STREQ(resp->route_data, "more");
    pluginresponse_free(resp);
    kuvtest::WujRecord r = record("r.pl");
    EXPECT_EQ(r.starts, 1);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0]["cmd"], "4");
    EXPECT_EQ(r.messages[0]["function_name"], "route");
}

TEST_F(WujPlugin, ConnectorAndGroupStateTravelAtMostOnceASecond) {
    dir.write("s.pl", "mask 32\n");
    apply(connector() + plugin("s", "s.pl"));
    http_pluginconfig_t *p = plugin_find("s");
    ASSERT_NE(p, nullptr);
    bool seen = false;
    // The limit works by the second, so the check counts only if both calls fall into the same
    // one. If the clock moved on in between, the pair says nothing and is repeated, up to five
    // times; seen catches the case that no pair ever fitted.
    for (int tries = 0; tries < 5 && !seen; tries++) {
        time_t before = mono();
        call(p, 5);
        call(p, 5);
        if (mono() != before) continue; /* the pair straddled a second: try again */
        seen = true;
        kuvtest::WujRecord r = record("s.pl");
        ASSERT_GE(r.messages.size(), 2u);
        // The last message recorded is the second call of the pair, whatever earlier tries have
        // added before it.
        auto second = r.messages.back();
        EXPECT_FALSE(has_map(second, "connectors"));
        EXPECT_FALSE(has_map(second, "groups"));
    }
    EXPECT_TRUE(seen);
    // The object's first call carried both.
    kuvtest::WujRecord all = record("s.pl");
    ASSERT_FALSE(all.messages.empty());
    // Nested maps appear in the record as one key with dots: groups.g.d.weight is the weight of
    // connector d in group g.
    auto &first = all.messages.front();
    EXPECT_EQ(first["connectors.d.type_name"], "OUT");
    EXPECT_EQ(first["groups.g.d.weight"], "1") << first.size();
}

// Calls straight on one worker object, each case with a server of its own file.
TEST_F(WujPlugin, RepliesComeBackIntoTheEntryAndTheReport) {
    // Each case has the text of its plugin file and a check that runs on the entry and report
    // after the reply. The checks are plain function pointers, so the lambdas cannot capture and
    // see only their arguments.
    struct Case {
        const char *name, *file;
        void (*check)(QE *qe, dlrinfo_t *d);
    } cases[] = {
        {"only a route", "mask 2\nqe ROUTE out2\n",
         [](QE *qe, dlrinfo_t *) {
             // A qe map in the reply replaces the options: those it does not name are gone
             // afterwards, even though the entry had them when it was sent.
             EXPECT_STREQ(qe_option_get(qe, QRP_KEY_ROUTE), "out2");
             EXPECT_EQ(text(qe, QRP_KEY_DESTADDR), "");
             EXPECT_EQ(text(qe, QRP_KEY_MESSAGE), "");
             EXPECT_EQ(text(qe, QRP_KEY_KEYWORD), "");
         }},
        {"an empty qe", "mask 2\nqe_empty 1\n",
         [](QE *qe, dlrinfo_t *) {
             // An empty map, in contrast, changes nothing; otherwise such a reply would wipe the
             // message.
             EXPECT_STREQ(qe_option_get(qe, QRP_KEY_DESTADDR), "4711");
             EXPECT_STREQ(qe_option_get(qe, QRP_KEY_MESSAGE), "hello");
             EXPECT_STREQ(qe_option_get(qe, QRP_KEY_KEYWORD), "kw");
             EXPECT_EQ(text(qe, QRP_KEY_ROUTE), "");
         }},
        {"keys of every kind",
         "mask 2\nqe route out3\nqeint priority 3\nqearr extra_destaddr 461\n"
         "qearr extra_destaddr 462\nqe nosuchkey x\nqe 0x1f0 big\nqe status 9\n"
         "dlrinfo mnc 07\ndlrinfo imsi 240070000000001\ndlrinfo origid nope\n",
         [](QE *qe, dlrinfo_t *d) {
             // Keys are accepted in lower case as well.
             EXPECT_STREQ(qe_option_get(qe, QRP_KEY_ROUTE), "out3");
             EXPECT_EQ(qe_option_getint64(qe, QRP_KEY_PRIORITY, 0), 3);
             std::string extra;
             for (int i = 0; i < pbuf_size(&qe->oh.options); i++) {
                 auto *o = static_cast<qrp_option_t *>(pbuf_getat(&qe->oh.options, i));
                 // Options that were replaced or removed can remain in the list marked as deleted,
                 // so a walk over it has to pass over them and over empty slots.
                 if (o && !qrp_option_isdeleted(o) && o->key == QRP_KEY_EXTRA_DESTADDR)
                     extra += std::string(qrp_option_get(o)) + ";";
             }
             EXPECT_EQ(extra, "461;462;");
             // A number without a keyword from 230 on is kept as a custom option.
             int len = 0;
             // 0x1f0 is 496, well past 230. Key and value are both looked for in the text of the
             // custom option. The unknown name nosuchkey has no number to be kept under.
             const char *custom = qe_option_get2(qe, QRP_CUSTOM_OPTION_KEY, &len);
             ASSERT_NE(custom, nullptr);
             EXPECT_NE(std::string(custom, size_t(len)).find("0x1f0"), std::string::npos);
             EXPECT_NE(std::string(custom, size_t(len)).find("big"), std::string::npos);
             // Not for users to set: the status stays the entry's own.
             EXPECT_NE(qe_option_getint(qe, QRP_KEY_STATUS, -1), 9);
             // Taken as text, so the leading zero of 07 survives.
             EXPECT_EQ(vbuf_tostring(&d->mnc), std::string("07"));
             EXPECT_EQ(vbuf_tostring(&d->imsi), std::string("240070000000001"));
             // The reply did not name mcc, and an unknown name such as origid does not end up in
             // another field.
             EXPECT_EQ(vbuf_length(&d->mcc), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The first four characters give each case its own file, as in only.pl and keys.pl. The
        // record lies beside it, so starts and exits of one case do not mix with those of another.
        std::string file = std::string(c.name).substr(0, 4) + ".pl";
        dir.write(file, c.file);
        // Built by hand instead of from a PLUGIN section, which lets the test drive one worker on
        // its own thread. Queue and file name are set before plugin_wuj_init, and the config must
        // outlive the worker.
        http_pluginconfig_t *config = http_pluginconfig_create();
        config->queue = pluginq_create("t", 1);
        config->filename = xstrdup(dir.file(file).c_str());
        plugin_wuj_init(config, KUV_WUJSERVER);
        // Until a server has spoken every function counts as served.
        EXPECT_EQ(pluginconfig_have(config, 2), 1);
        void *tl = plugin_wuj_thread_start(nullptr, config);
        ASSERT_NE(tl, nullptr);
        // The server has told its mask by the time the start returns: 2 is the bit of function 1,
        // so function 2 no longer counts as served.
        EXPECT_EQ(pluginconfig_have(config, 2), 0);
        QE *qe = qe_create();
        qe_option_replace(qe, QRP_KEY_DESTADDR, "4711");
        qe_option_replace(qe, QRP_KEY_MESSAGE, "hello");
        qe_option_replace(qe, QRP_KEY_KEYWORD, "kw");
        // Kept for comparison, as taking over the reply changes the options but must leave the
        // entry's identity alone.
        std::string id = qe->id_s;
        dlrinfo_t d{};
        // The report lives on the stack, so its buffers are set up in place here and only their
        // contents are freed at the end. mcc is among them because the check reads its length.
        vbuf_init0(&d.mnc), vbuf_init0(&d.mcc), vbuf_init0(&d.msc), vbuf_init0(&d.imsi);
        vbuf_init0(&d.sourceaddr), vbuf_init0(&d.destaddr), vbuf_init0(&d.service_type);
        pluginrequest_t *r = pluginrequest_create();
        r->function = 1;
        r->qe = qe;
        r->dlrinfo = &d;
        pluginresponse_t *resp = pluginresponse_create();
        EXPECT_EQ(plugin_make_call_wuj(config, r, resp, tl), 0);
        c.check(qe, &d);
        EXPECT_EQ(std::string(qe->id_s), id);
        pluginresponse_free(resp);
        // Leaves the entry and the report to the test, which still has to free both below.
        pluginrequest_free(r);
        for (vbuf_t *v :
             {&d.mnc, &d.mcc, &d.msc, &d.imsi, &d.sourceaddr, &d.destaddr, &d.service_type})
            vbuf_freeptr(v);
        qe_free(qe);
        // Ends the server, and only then can the record show its exit. The config is freed after
        // the worker that was started with it.
        plugin_wuj_thread_stop(tl);
        http_pluginconfig_free(config);
        EXPECT_EQ(record(file).exits, 1);
    }
}

TEST_F(WujPlugin, AnObjectWithoutAServerLeavesTheMessageAlone) {
    // A non-zero answer at start-up makes the start fail.
    dir.write("x.pl", "alive_result 3\n");
    http_pluginconfig_t *config = http_pluginconfig_create();
    config->queue = pluginq_create("x", 1);
    config->filename = xstrdup(dir.file("x.pl").c_str());
    plugin_wuj_init(config, KUV_WUJSERVER);
    // The worker object is created even though its server failed, only without a client. It can be
    // called and must be stopped like any other.
    void *tl = plugin_wuj_thread_start(nullptr, config);
    ASSERT_NE(tl, nullptr);
    EXPECT_EQ(static_cast<plugin_wuj_threadlocal_t *>(tl)->client, nullptr);
    EXPECT_TRUE(log.contains("plugin_wuj_thread_start: Plugin file " + dir.file("x.pl") +
                             " could not be started.\n"));
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_MESSAGE, "hello");
    pluginrequest_t *r = pluginrequest_create();
    r->function = 1;
    r->qe = qe;
    pluginresponse_t *resp = pluginresponse_create();
    // The failure shows in the return value alone: the result in the response stays 0 and the
    // entry keeps its text, so a plugin that is down does not alter messages.
    EXPECT_EQ(plugin_make_call_wuj(config, r, resp, tl), -1);
    EXPECT_EQ(resp->result, 0);
    EXPECT_STREQ(qe_option_get(qe, QRP_KEY_MESSAGE), "hello");
    pluginresponse_free(resp);
    pluginrequest_free(r);
    qe_free(qe);
    plugin_wuj_thread_stop(tl);
    http_pluginconfig_free(config);
}

TEST_F(WujPlugin, CreateConfigCarriesConfigAndProfileAndARefreshReplacesTheServer) {
    profile();
    dir.write("c.pl", "mask " + std::to_string(wuj_bits({1, 9})) + "\n");
    apply(plugin("c", "c.pl", "CONFIG=first\nDBPROFILE=p\n"));
    http_pluginconfig_t *p = plugin_find("c");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(call(p, 1), 0);
    kuvtest::WujRecord r = record("c.pl");
    ASSERT_EQ(r.messages.size(), 2u);
    // Refers into r, so it must not be used once r is loaded again further down.
    auto &create = r.messages[0];
    EXPECT_EQ(create["cmd"], "8");
    EXPECT_EQ(create["plugin_arg"], "first");
    EXPECT_EQ(create["dbprofile.host"], "dbhost");
    EXPECT_EQ(create["dbprofile.port"], "3307");
    EXPECT_EQ(create["dbprofile.dbname"], "kuv");
    EXPECT_EQ(create["dbprofile.username"], "dbuser");
    EXPECT_EQ(create["dbprofile.password"], "db-s3cret");
    // The configuration message went out ahead of the first call, so the server knew its settings
    // by then.
    EXPECT_EQ(r.messages[1]["function_name"], "before_receive");

    // A second apply is a refresh. It adds two messages before any call is made: cmd 2, then cmd 8
    // with the new CONFIG for the replacement. One exit against two starts means that the old
    // server is gone and the new one is running; both write to the same record.
    apply(plugin("c", "c.pl", "CONFIG=second\nDBPROFILE=p\n"));
    r = record("c.pl");
    EXPECT_EQ(r.starts, 2);
    EXPECT_EQ(r.exits, 1);
    ASSERT_EQ(r.messages.size(), 4u);
    EXPECT_EQ(r.messages[2]["cmd"], "2");
    EXPECT_EQ(r.messages[3]["cmd"], "8");
    EXPECT_EQ(r.messages[3]["plugin_arg"], "second");
    EXPECT_EQ(r.messages[3]["dbprofile.host"], "dbhost");
    EXPECT_EQ(call(p, 1), 0);
    r = record("c.pl");
    EXPECT_EQ(r.messages.back()["function_name"], "before_receive");
    // Still two: the call was served by the server the refresh had started and did not bring up
    // another.
    EXPECT_EQ(r.starts, 2);
}

TEST_F(WujPlugin, PasswordsAreHiddenInTheLog) {
    profile();
    dir.write("w.pl", "mask 2\n");
    apply(connector() + plugin("w", "w.pl"));
    http_pluginconfig_t *p = plugin_find("w");
    // Passing a connector child puts the connector and its database profile into the message, so
    // two passwords from different sources are on their way.
    connectorchild_t *cc = connectorchild_create(connector_getbyname("d"), 0);
    EXPECT_EQ(call(p, 1, nullptr, cc), 0);
    // The server got them; the log shows stars.
    kuvtest::WujRecord r = record("w.pl");
    ASSERT_FALSE(r.messages.empty());
    auto &m = r.messages.back();
    EXPECT_EQ(m["connector.password"], "conn-s3cret");
    EXPECT_EQ(m["connector.dbprofile.password"], "db-s3cret");
    // Without this flag the test would also pass if no call had been logged at all.
    bool sending = false;
    for (const std::string &line : log.messages()) {
        // Both passwords end in s3cret, so one search over each captured line covers the two.
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        // Limits the check for stars to messages that carry a function call; others have no
        // connector to show.
        if (line.find("Sending: ") != std::string::npos &&
            line.find("\"function_name\"") != std::string::npos) {
            sending = true;
            EXPECT_NE(line.find("\"username\": \"dave\", \"password\": \"***\""), std::string::npos)
                << line;
            EXPECT_NE(line.find("\"username\": \"dbuser\", \"password\": \"***\""),
                      std::string::npos)
                << line;
        }
    }
    EXPECT_TRUE(sending);
    connectorchild_destroy(cc);
}

}  // namespace

namespace {

// A process that dials the client's address before the forked server is refused; the server
// that follows under the forked pid is taken.
TEST_F(WujPlugin, AStrangerDiallingFirstIsRefused) {
    dir.write("g.pl", "mask 6\n");
    std::string wrapper = dir.file("wrapper.sh");
    // The script first runs the test server as a stranger, in the foreground and thus under a pid
    // of its own, with the client's address in $1. exec then replaces the shell, so the real
    // server runs under the very pid that was forked. Without exec it would be a child with
    // another pid and be refused too. The ASAN_OPTIONS setting applies to the first command only.
    dir.write("wrapper.sh", std::string("#!/bin/bash\nASAN_OPTIONS=detect_leaks=0 '") +
                                KUV_WUJSERVER + "' --rogue \"$1\" '" + dir.file("rogue.out") +
                                "'\nexec -a revedor '" + KUV_WUJSERVER + "' \"$@\"\n");
    // The script takes the place of the server program and is executed by its path.
    ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    wuj_client_t *c = wuj_client_create(wrapper.c_str(), "g", dir.file("g.pl").c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(wuj_start(c), 0);
    // 6 is the mask in the plugin file, so the answer came from the real server and not from the
    // stranger.
    EXPECT_EQ(c->function_mask, 6u);
    std::string rogue = dir.read("rogue.out");
    EXPECT_NE(rogue.find("rogue_hung_up=1"), std::string::npos) << rogue;
    EXPECT_TRUE(log.contains("refused a connection to `g' from pid "));
    // Ends the server by message; the exit is looked up only after the client has been freed.
    wuj_data_t *bye = wuj_data_create(WUJ_CMD_EXIT);
    EXPECT_EQ(wuj_cmd(c, bye, nullptr), 0);
    wuj_data_free(bye);
    wuj_client_free(c);
    EXPECT_EQ(record("g.pl").exits, 1) << dir.read("g.pl.rec");
}

}  // namespace
