// Script driver libraries and script URL handlers served by a real WUJ plugin server
// (tests/support/wujserver.cpp) through the connectors' configuration pass: the function
// mask becomes the driver's presence bytes, each connection gets a server of its own, and a
// script URL handler keeps its client pool over a refresh.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "connectors/connector-build.h"
#include "connectors/connector-config.h"
#include "connectors/connector.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pool.h"
#include "foundation/util.h"
#include "services/wuj.h"
#include "support/lists.h"
#include "support/logcapture.h"
#include "support/testdir.h"
#include "support/ports.h"
#include "webmail/webmail.h"

#ifndef KUV_WUJSERVER
#error "KUV_WUJSERVER names the test plugin server"
#endif

namespace {

/* The messages a server recorded (see wujserver.cpp), and how often it was started. */
struct Record {
    int starts = 0, exits = 0;
    std::vector<std::map<std::string, std::string>> messages;
};

// Starts and exits are counted from their marker lines; the other lines outside a message are
// dropped, as these tests look only at messages and counts.
Record read_record(const std::string &path) {
    Record r;
    std::ifstream in(path);
    std::string line;
    std::map<std::string, std::string> *cur = nullptr;
    while (std::getline(in, line)) {
        if (line == "argv0=revedor") r.starts++;
        if (line == "exit") r.exits++;
        if (line == "msg") {
            r.messages.emplace_back();
            cur = &r.messages.back();
        } else if (line == "end") {
            cur = nullptr;
        } else if (cur) {
            // Splits at the first "=", so "plugin_arg=k=1" gives the key "plugin_arg" with the
            // value "k=1".
            size_t eq = line.find('=');
            (*cur)[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return r;
}

// Builds the mask from function numbers: bits({5}) is 32. The 1ull matters, since numbers up to 39
// are used and would not fit a shift of a 32-bit int.
uint64_t bits(std::initializer_list<int> nos) {
    uint64_t m = 0;
    for (int n : nos) m |= 1ull << n;
    return m;
}

class WujDll : public ::testing::Test {
   protected:
    // The list types and the configuration reader are set up before any test calls apply, which
    // depends on both.
    void SetUp() override {
        kuvtest::register_list_types();
        xloglevel = XLOG_DEBUG2;
        cc_loglevel = XLOG_DEBUG2;
        dynconf3_init();
        zot_free(kuvdir);
        kuvdir = xstrdup(dir.path().c_str());
    }
    void TearDown() override {
        // Attachments go first, while the connectors list still leads to them: releasing a URL
        // handler is what ends its servers. Only then are the configurations and the connectors
        // themselves dropped.
        for (int i = 0; i < pbuf_size(connectors); i++)
            connector_release_attachments(static_cast<connector_t *>(pbuf_getat(connectors, i)));
        for (dynconf3_t *dc : confs_) dynconf3_free(dc);
        connectors_clear();
        pbuf_free_ptr(&groups);
        dynconf3_destroy();
        zot_free(kuvdir);
        kuvdir = nullptr;
    }
    // Writes the configuration, reads it and runs the connectors' pass over it. With update set,
    // the same call acts as a refresh of the connectors that an earlier call made.
    int apply(const std::string &cfg, int update = 0, int test = 0) {
        dir.write("server.cfg", cfg);
        dynconf3_t *dc = dynconf3_new();
        // ASSERT_NE cannot be used in a function that returns a value, so the failure is noted
        // here and -99 is returned, a value that no test expects.
        EXPECT_NE(dc, nullptr) << cfg;
        if (!dc) return -99;
        // Kept until TearDown, so the configuration of a first pass is still there after a refresh
        // has read a second one.
        confs_.push_back(dc);
        return connector_createall(dc, update, test);
    }
    // A global line, which must stand before the CONNECTOR sections. Tests leave it out to see
    // what happens without a server program.
    static std::string perl() { return std::string("PERL_SERVER=") + KUV_WUJSERVER + "\n"; }
    // The additional lines go in before the closing ">", so each of them must end with a newline.
    static std::string dll(const std::string &name, const std::string &library,
                           const std::string &more = "") {
        return "CONNECTOR " + name +
               " <\nPROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\nLIBRARY=" + library + "\n" + more +
               ">\n";
    }
    // INSTANCES=2 is what the pool test later finds as the largest size of a handler's client
    // pool.
    static std::string http_in(const std::string &handlers) {
        return "CONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=2\nADDRESS=127.0.0.1:" +
               std::to_string(kuvtest::free_port()) + "\n" + handlers + ">\n";
    }
    // The "script" holds no Perl, only settings for the test server. The mask is written in
    // decimal, so bits({28}) becomes "mask 268435456".
    void script(const std::string &name, uint64_t mask, const std::string &more = "") {
        dir.write(name, "mask " + std::to_string(mask) + "\n" + more);
    }
    Record record(const std::string &name) const { return read_record(dir.file(name) + ".rec"); }
    // Compares whole messages, so the expected text must include the final newline.
    bool said(const std::string &msg) const {
        auto m = log.messages();
        return std::find(m.begin(), m.end(), msg) != m.end();
    }

    kuvtest::TestDir dir;
    kuvtest::LogCapture log;
    std::vector<dynconf3_t *> confs_;
};

}  // namespace

TEST(WujFunctions, NamesTravelAndComeBack) {
    EXPECT_STREQ(plugin_function_name(1), "before_receive");
    EXPECT_STREQ(plugin_function_name(9), "create_config");
    // Numbers without a function in the plugin interface give "unknown" rather than null, so the
    // name can be printed without a check.
    EXPECT_STREQ(plugin_function_name(31), "unknown");
    EXPECT_STREQ(plugin_function_name(15), "unknown");
    EXPECT_STREQ(plugin_function_name(35), "transport_write");
    EXPECT_STREQ(plugin_function_name(36), "transport_write");
    EXPECT_STREQ(plugin_function_name(39), "url_handler");
    // Two numbers, 35 and 36, share this name, so the way back is not unique; the lookup settles
    // on 36.
    EXPECT_EQ(plugin_function_no("transport_write", -1), 36);
    EXPECT_EQ(plugin_function_no("transport_read", -1), 38);
    EXPECT_EQ(plugin_function_no("driver_init", -1), 26);
    // The second argument is a length, and -1 takes the whole name. The result -1 means that no
    // function was found.
    EXPECT_EQ(plugin_function_no("nope", -1), -1);
    // A prefix names the first function it begins; the length bounds the comparison.
    EXPECT_EQ(plugin_function_no("before", -1), 1);
    // Only the first five characters, "route", are compared, which gives function 5 in spite of
    // the rest.
    EXPECT_EQ(plugin_function_no("routeXYZ", 5), 5);
    EXPECT_EQ(plugin_function_no("before_dlr", -1), -1);
    EXPECT_EQ(plugin_function_no("db_exec", -1), -1);
}

TEST(WujFunctions, MaskBecomesPresenceBytes) {
    kuvtest::LogCapture log;
    xloglevel = XLOG_DEBUG2;
    http_pluginconfig_t config{};
    // Every byte starts as 1, so the check below proves that the call clears absent functions as
    // well as setting the present ones.
    for (int n = 0; n < 40; n++) config.functions[n] = 1; /* as before a server told */
    plugin_wuj_set_function_mask(&config, bits({5}));
    for (int n = 1; n < 40; n++) EXPECT_EQ(config.functions[n], n == 5 ? 1 : 0) << n;
    EXPECT_TRUE(log.contains("plugin_wuj_set_function_mask: it has function 5: `route'\n"));
}

TEST_F(WujDll, ScriptLibraryTakesTheServersFunctions) {
    script("drv.pl", bits({26, 28, 33, 36}));
    ASSERT_EQ(apply(perl() + dll("d", "drv.pl", "LIBRARY_CONFIG=key=v\n")), 0);
    connector_t *c = connector_getbyname("d");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->perlinfo, nullptr);
    // No shared library was opened: a script library is held through perlinfo instead.
    EXPECT_EQ(c->dllhandle, nullptr);
    EXPECT_EQ(c->perlinfo->lang, HTTP_PLUGIN_LANG_WUJ);
    EXPECT_EQ(std::string(c->perlinfo->filename), dir.file("drv.pl"));
    EXPECT_STREQ(c->perlinfo->configstr, "key=v");
    EXPECT_STREQ(c->perlinfo->server, KUV_WUJSERVER);
    protodriver_t *d = c->protodriver;
    ASSERT_NE(d, nullptr);
    // Each function number is checked, so a byte set for a function the script lacks fails the
    // test too.
    for (int n = 1; n < 40; n++)
        EXPECT_EQ(d->funcexists[n], n == 26 || n == 28 || n == 33 || n == 36 ? 1 : 0) << n;
    // The driver's init and free entries lead to the WUJ functions, which create and end the
    // server of one connection.
    EXPECT_EQ(d->init, reinterpret_cast<protodriver_func_t>(dll_wuj_init));
    EXPECT_EQ(d->func_free, reinterpret_cast<protodriver_func_t>(dll_wuj_free));
    /* The script brings its own transport: no HTTP default. */
    EXPECT_EQ(d->transport_init, nullptr);
    EXPECT_TRUE(said("dll_wuj_open: d name `" + dir.file("drv.pl") + "' config `key=v'\n"));

    /* The server that told its functions was asked to end, and did. */
    Record r = record("drv.pl");
    EXPECT_EQ(r.starts, 1);
    // The mask arrives with the server's start, so no call is needed to learn it and the exit is
    // the only message.
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0]["cmd"], "2");
    EXPECT_EQ(r.exits, 1);
}

TEST_F(WujDll, ScriptWithoutTransportGetsTheHttpTransport) {
    script("drv.pl", bits({28}));
    ASSERT_EQ(apply(perl() + dll("d", "drv.pl")), 0);
    protodriver_t *d = connector_getbyname("d")->protodriver;
    EXPECT_EQ(d->funcexists[DLL_FUNCNO_ENCODE_MESSAGE], 1);
    // The mask has bit 28 alone, so this byte was set by the fallback and not by the script.
    EXPECT_EQ(d->funcexists[DLL_FUNCNO_TRANSPORT_INIT], 1);
    EXPECT_EQ(d->transport_init, reinterpret_cast<protodriver_func_t>(httptransport_init));
}

TEST_F(WujDll, ServerThatDoesNotComeUpFailsTheSection) {
    // A nonzero first result makes the start fail, although the process itself came up; this
    // differs from a program that cannot be run.
    script("drv.pl", 0, "alive_result 3\n");
    EXPECT_EQ(apply(perl() + dll("d", "drv.pl"), 0, 1), 1);
    EXPECT_TRUE(
        said("connector_openlibrary: d Can't start perl library: " + dir.file("drv.pl") + "\n"));
    // The failed section leaves no half-built connector behind to be found by name.
    EXPECT_EQ(connector_getbyname("d"), nullptr);
    EXPECT_EQ(record("drv.pl").exits, 1); /* not left running */
}

TEST_F(WujDll, EachConnectionHasAServerOfItsOwn) {
    script("drv.pl", bits({26, 28}));
    ASSERT_EQ(apply(perl() + dll("d", "drv.pl", "LIBRARY_CONFIG=k=1\nLOGLEVEL=DEBUG\n")), 0);
    connector_t *c = connector_getbyname("d");
    ASSERT_NE(c, nullptr);
    connectorchild_t *cc = connectorchild_create(c, 0);
    // The script has driver_init, so the server must be started here and the function called at
    // once.
    dll_wuj_init(cc);
    ASSERT_NE(cc->driverinfo, nullptr);
    auto *tl = static_cast<plugin_wuj_threadlocal_t *>(cc->driverinfo);
    ASSERT_NE(tl->client, nullptr);
    EXPECT_GT(tl->client->pid, 0);
    // The connector's LOGLEVEL is passed on to its client, and it reaches the script as the number
    // 5 checked below.
    EXPECT_EQ(tl->client->loglevel, XLOG_DEBUG);
    EXPECT_TRUE(said("dll_wuj_init: config has 'driver_init'? yes\n"));
    EXPECT_TRUE(said("dll_wuj_init: wuj_cmd returned 0 and result 0\n"));
    // Read now, because dll_wuj_free releases the block that tl points to.
    pid_t pid = tl->client->pid;

    Record r = record("drv.pl");
    // One start came from the configuration pass and one from this connection. Both write to the
    // same record, so messages[0] is the exit of the first server and messages[1] the init of the
    // second.
    EXPECT_EQ(r.starts, 2);
    ASSERT_EQ(r.messages.size(), 2u);
    auto &init = r.messages[1];
    EXPECT_EQ(init["cmd"], "10");
    EXPECT_EQ(init["plugin_arg"], "k=1");
    EXPECT_EQ(init["connector.name"], "d");
    EXPECT_EQ(init["connector.instance"], "0");
    EXPECT_EQ(init["connector.loglevel"], "5");
    EXPECT_EQ(init["connector.forceclose"], "0");

    // Must come before connectorchild_destroy: it ends the server and clears driverinfo while the
    // instance still exists.
    dll_wuj_free(cc);
    EXPECT_EQ(cc->driverinfo, nullptr);
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(record("drv.pl").exits, 2);
    connectorchild_destroy(cc);
}

TEST_F(WujDll, WithoutDriverInitNoServerStartsAtConnect) {
    script("drv.pl", bits({28}));
    ASSERT_EQ(apply(perl() + dll("d", "drv.pl")), 0);
    connectorchild_t *cc = connectorchild_create(connector_getbyname("d"), 0);
    dll_wuj_init(cc);
    auto *tl = static_cast<plugin_wuj_threadlocal_t *>(cc->driverinfo);
    ASSERT_NE(tl, nullptr);
    // The client is ready but has no process yet, as there is nothing to call at connect time.
    EXPECT_EQ(tl->client->pid, 0);
    EXPECT_TRUE(said("dll_wuj_init: config has 'driver_init'? no\n"));
    dll_wuj_free(cc);
    // The single start is that of the configuration pass.
    EXPECT_EQ(record("drv.pl").starts, 1);
    connectorchild_destroy(cc);
}

TEST_F(WujDll, StateMapsAreSentAtMostOncePerSecond) {
    script("drv.pl", bits({28}));
    ASSERT_EQ(apply(perl() + dll("d", "drv.pl") + dll("e", "drv.pl")), 0);
    plugin_wuj_threadlocal_t tl{};
    // The value -1 matches no current time, so the first call is sure to send both maps.
    tl.connectors_sent_at = tl.groups_sent_at = -1;
    // The two calls may fall on either side of a second's change, and then the second rightly
    // sends again. Such a round proves nothing, so it is repeated with the times reset, up to five
    // times.
    for (int tries = 0; tries < 5; tries++) {
        wuj_data_t *first = wuj_data_create(WUJ_CMD_CALL);
        plugin_wuj_add_state(&tl, first, nullptr);
        // plugin_wuj_add_state stores the time it used in tl.now, so comparing it after both calls
        // tells whether they shared one second.
        time_t at = tl.now;
        wuj_data_t *second = wuj_data_create(WUJ_CMD_CALL);
        plugin_wuj_add_state(&tl, second, nullptr);
        bool same_second = tl.now == at;
        if (same_second) {
            wuj_named_value_t *d = wuj_named_value_find(first->connectors, "d");
            EXPECT_NE(wuj_named_value_find(first->connectors, "e"), nullptr);
            EXPECT_NE(d, nullptr);
            // EXPECT_NE does not stop the test, so the pointer is checked again before it is used.
            if (d) {
                EXPECT_STREQ(vbuf_tostring(wuj_named_value_find(d->values, "type_name")->strvalue),
                             "OUT");
                EXPECT_STREQ(vbuf_tostring(wuj_named_value_find(d->values, "qstat15")->strvalue),
                             "0.00");
            }
            EXPECT_EQ(second->connectors, nullptr);
            EXPECT_EQ(second->groups, nullptr);
        }
        wuj_data_free(first);
        wuj_data_free(second);
        if (same_second) break;
        tl.connectors_sent_at = tl.groups_sent_at = -1;
    }
    /* Only the connectors named, when names are given. */
    wuj_data_t *some = wuj_data_create(WUJ_CMD_CALL);
    // Without a per-thread block there are no send times to hold the maps back; both d and e
    // exist, so a size of 1 shows that the name filter worked.
    plugin_wuj_add_state(nullptr, some, "e");
    ASSERT_EQ(pbuf_size(some->connectors), 1);
    EXPECT_NE(wuj_named_value_find(some->connectors, "e"), nullptr);
    wuj_data_free(some);
}

TEST_F(WujDll, ScriptUrlHandlerKeepsItsPoolOverARefresh) {
    script("h.pl", bits({39}), "arg body hello\n");
    ASSERT_EQ(apply(perl() + http_in("URLHANDLER=/w:h.pl:handle\n")), 0);
    connector_t *c = connector_getbyname("web");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(pbuf_size(c->urlhandlers), 1);
    auto *h = static_cast<http_pluginconfig_t *>(pbuf_getat(c->urlhandlers, 0));
    EXPECT_EQ(h->flags & HTTP_PLUGINCONFIG_FAILED, 0);
    EXPECT_EQ(h->lang, HTTP_PLUGIN_LANG_WUJ);
    EXPECT_STREQ(h->server, KUV_WUJSERVER);

    pool_t *pool = plugin_wuj_get_info_pool(h, c);
    ASSERT_NE(pool, nullptr);
    // The pool is made at the first request and kept in the handler, so asking again must give the
    // same one.
    EXPECT_EQ(plugin_wuj_get_info_pool(h, c), pool);
    EXPECT_EQ(pool->maxsize, 2); /* the connector's INSTANCES */
    auto *client = static_cast<wuj_client_t *>(pool_fetch(pool));
    ASSERT_NE(client, nullptr);
    // Made from the connector name "web" and the prefix "/w", with the "/" turned into "-".
    EXPECT_STREQ(vbuf_tostring(client->name), "web--w");
    wuj_data_t *req = wuj_data_create(WUJ_CMD_CALL_URL_HANDLER);
    req->function_name = vbuf_createbuf("handle");
    wuj_append_int(&req->args, "operation", 0);
    wuj_data_t *reply = nullptr;
    // This first exchange starts the server; configuring the handler did not, as the count of 1
    // start further down shows.
    EXPECT_EQ(wuj_cmd(client, req, &reply), 0);
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(vbuf_tostring(wuj_named_value_find(reply->args, "body")->strvalue), "hello");
    wuj_data_free(reply);
    wuj_data_free(req);
    // Given back before the refresh, so that the client is idle in the pool and can be ended with
    // the handler.
    pool_release(pool, client);

    /* Same file and function, new prefix: the same handler with its pool and server. */
    ASSERT_EQ(apply(perl() + http_in("URLHANDLER=/w2:h.pl:handle\n"), 1), 0);
    ASSERT_EQ(pbuf_size(c->urlhandlers), 1);
    EXPECT_EQ(pbuf_getat(c->urlhandlers, 0), h);
    EXPECT_STREQ(h->prefix, "/w2");
    EXPECT_EQ(h->wuj_pool, pool);
    // Still the start made by the first exchange: the refresh neither restarted the server nor
    // started another.
    EXPECT_EQ(record("h.pl").starts, 1);

    /* Freeing the handler ends its servers. */
    connector_release_attachments(c);
    Record r = record("h.pl");
    EXPECT_EQ(r.exits, 1);
    EXPECT_EQ(r.messages.back()["cmd"], "2");
}

TEST_F(WujDll, ScriptUrlHandlerNeedsPerlServerAndItsFile) {
    script("h.pl", bits({39}));
    // A handler that cannot be served is left out with a log message, but the section is still
    // accepted and apply returns 0.
    ASSERT_EQ(apply(http_in("URLHANDLER=/w:h.pl:handle\n")), 0);
    EXPECT_TRUE(said("connector_parse_urlhandler: file " + dir.file("h.pl") +
                     " is in perl which requires PERL_SERVER to be set\n"));
    EXPECT_EQ(pbuf_size(connector_getbyname("web")->urlhandlers), 0);
    // Now the server program is set but the file does not exist; the refresh succeeds too, again
    // without the handler.
    ASSERT_EQ(apply(perl() + http_in("URLHANDLER=/w:gone.pl:handle\n"), 1), 0);
    EXPECT_EQ(pbuf_size(connector_getbyname("web")->urlhandlers), 0);
}
