// Applying whole configurations: driver libraries opened from where the configuration puts
// them, plugins, URL handlers kept over refreshes, connectors that leave and come back, the
// references a connector makes, and the outcome of a verify pass.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "connectors/connector-build.h"
#include "connectors/connector-config.h"
#include "connectors/connector-log.h"
#include "connectors/connector-parse.h"
#include "connectors/connector.h"
#include "connectors/connectorgroup.h"
#include "connectors/connectorqueue.h"
#include "connectors/qeutil.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/util.h"
#include "messages/queue.h"
#include "services/plugin.h"
#include "stores/qe-db.h"
#include "support/driver_standin.h"
#include "support/lists.h"
#include "support/logcapture.h"
#include "support/testdir.h"
#include "support/ports.h"
#include "webmail/webmail.h"

#ifndef KUV_TESTLIB_DIR
#error "KUV_TESTLIB_DIR names the folder of the test driver libraries"
#endif

namespace {

// Turns a variant word into the path of one of the test driver libraries: lib("http") is
// kuvtest_drv_http.so in the folder KUV_TESTLIB_DIR. Each variant is a shared object of its own,
// so a test picks a driver's behaviour by the path it puts in the configuration.
std::string lib(const std::string &variant) {
    return std::string(KUV_TESTLIB_DIR) + "/kuvtest_drv_" + variant + ".so";
}

// Both streams are binary, so the shared object arrives byte for byte, and both are closed on
// return, so the copy is written out before a test opens it.
void copy_file(const std::string &from, const std::string &to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
}

// Runs configuration passes inside the test process. Connectors, groups, kuvdir and the log levels
// are process-wide, so SetUp gives each test a fresh base directory and TearDown empties the lists
// again. A test calls apply() once for a start and again with update set for a refresh, then looks
// at the connector objects through get() and at the captured log through said().
class Build : public ::testing::Test {
   protected:
    void SetUp() override {
        kuvtest::register_list_types();
        // Both levels go up to debug so that the lines the tests look for are not held back by
        // their level.
        xloglevel = XLOG_DEBUG2;
        cc_loglevel = XLOG_DEBUG2;
        dynconf3_init();
        // The record of driver setups is shared by the tests of one process; entries of an earlier
        // test must not show up in this one.
        kuvtest::driver_setups().clear();
        // kuvdir owns its string: the old one is freed and a heap copy put in its place, because
        // TearDown hands it to zot_free.
        zot_free(kuvdir);
        kuvdir = xstrdup(dir.path().c_str());
    }
    void TearDown() override {
        // Attachments go first, while the connector list still holds the objects this loop walks;
        // connectors_clear() comes after it.
        for (int i = 0; i < pbuf_size(connectors); i++)
            connector_release_attachments(static_cast<connector_t *>(pbuf_getat(connectors, i)));
        // The configurations of all passes live until here, so whatever still refers to an earlier
        // one during a test stays valid. They are freed before dynconf3_destroy() ends what
        // dynconf3_init() began.
        for (dynconf3_t *dc : confs_) dynconf3_free(dc);
        connectors_clear();
        pbuf_free_ptr(&groups);
        dynconf3_destroy();
        zot_free(kuvdir);
        // Left null so that the zot_free in the next SetUp is not given the pointer just freed.
        kuvdir = nullptr;
    }

    // One pass over cfg: update=1 makes it a refresh of the connectors already there, test=1 a
    // verify. The result is that of connector_createall(), which the tests expect to be 0 or 1;
    // -99 (no configuration object) and -98 (PLUGIN sections failed) lie outside that range, so a
    // failed comparison tells which step stopped.
    int apply(const std::string &cfg, int update = 0, int test = 0) {
        dir.write("server.cfg", plugin_sections + cfg);
        dynconf3_t *dc = dynconf3_new();
        EXPECT_NE(dc, nullptr) << cfg;
        if (!dc) return -99;
        // Kept before the next step can return early, so that TearDown also frees a configuration
        // whose plugins failed.
        confs_.push_back(dc);
        // As the daemon does: the PLUGIN sections are read before the connectors.
        if (!plugin_sections.empty() && plugin_createall(dc) != 0) return -98;
        return connector_createall(dc, update, test);
    }
    std::string plugin_sections;  // PLUGIN sections ahead of every configuration
    static connector_t *get(const char *name) { return connector_getbyname(name); }
    // Compares whole messages, so msg needs the exact text with its closing newline;
    // log.contains() is the one for a part of a line.
    bool said(const std::string &msg) const {
        auto m = log.messages();
        return std::find(m.begin(), m.end(), msg) != m.end();
    }
    // Text of an outgoing DLL section with one instance. more goes in just before the closing ">",
    // so it has to be whole lines, each with its newline.
    static std::string dll(const std::string &name, const std::string &library,
                           const std::string &more = "") {
        return "CONNECTOR " + name +
               " <\nPROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\nLIBRARY=" + library + "\n" + more +
               ">\n";
    }
    static std::string smpp_out(const std::string &name, const std::string &more = "") {
        return "CONNECTOR " + name +
               " <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n" + more +
               ">\n";
    }
    // Looks a function up in the library the connector has open now; F is the pointer type to call
    // it by, and nothing checks it against the real signature. The result is null when the library
    // has no such name, and is good only while the library stays loaded.
    template <typename F>
    static F libfn(connector_t *c, const char *name) {
        return reinterpret_cast<F>(dlsym(c->dllhandle, name));
    }

    kuvtest::TestDir dir;
    kuvtest::LogCapture log;
    std::vector<dynconf3_t *> confs_;
};

/* ---- driver libraries ---- */

TEST_F(Build, LibraryWithoutInstancesLoadsNothing) {
    // The "nosetup" library fails a section with one instance (next test), so a result of 0 here
    // shows that with INSTANCES=0 it was not even tried.
    ASSERT_EQ(apply("CONNECTOR d <\nPROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=0\nLIBRARY=" +
                        lib("nosetup") + "\n>\n",
                    0, 1),
              0);
    connector_t *c = get("d");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->dllhandle, nullptr);
}

TEST_F(Build, LibraryWithoutSetupFailsTheSection) {
    // The reason is looked for on stderr, not in the log. Capture spans the pass alone and ends
    // before the first expectation, so that a failure message of the test itself is printed as
    // usual.
    testing::internal::CaptureStderr();
    int rc = apply(dll("d", lib("nosetup")), 0, 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 1);
    EXPECT_NE(err.find("Can't find driver_setup: " + lib("nosetup")), std::string::npos) << err;
    EXPECT_EQ(get("d"), nullptr);
    EXPECT_TRUE(
        said("Could not create one or more connectors.\nServer not started.\nCheck your "
             "configuration for errors, \"kuvd -verify\".\nCould it be that kuvd is "
             "already running?\n"));
    EXPECT_TRUE(said("kuvd: Not able to create connectors.\n"));
}

TEST_F(Build, DriverSetupWordDecidesTheTransport) {
    // The value of LIBRARY_CONFIG has an equals sign of its own: only the first one ends the
    // keyword, and the library must receive "key=value" whole.
    ASSERT_EQ(apply(dll("web", lib("http"), "LIBRARY_CONFIG=key=value\n") + dll("own", lib("own"))),
              0);
    connector_t *web = get("web");
    ASSERT_NE(web, nullptr);
    ASSERT_NE(web->dllhandle, nullptr);
    protodriver_t *d = web->protodriver;
    // With no flags the connector gets the built-in HTTP transport. It fills write2 and read2, not
    // write, which is why the existence entry for TRANSPORT_WRITE stays 0 while the one for
    // TRANSPORT_INIT is 1.
    EXPECT_EQ(d->flags, 0);
    EXPECT_STREQ(libfn<const char *(*)()>(web, "testlib_config")(), "key=value");
    EXPECT_EQ(d->transport_init, reinterpret_cast<protodriver_func_t>(httptransport_init));
    EXPECT_EQ(d->write2, reinterpret_cast<protodriver_func_t>(httptransport_write));
    EXPECT_EQ(d->read2, reinterpret_cast<protodriver_func_t>(httptransport_read));
    EXPECT_EQ(d->write, nullptr);
    EXPECT_EQ(d->funcexists[DLL_FUNCNO_TRANSPORT_INIT], 1);
    EXPECT_EQ(d->funcexists[DLL_FUNCNO_TRANSPORT_WRITE], 0);
    EXPECT_EQ(d->funcexists[DLL_FUNCNO_ENCODE_MESSAGE], 1);
    EXPECT_EQ(d->funcexists[DLL_FUNCNO_ENCODE_LOGIN], 1);
    EXPECT_EQ(d->funcexists[DLL_FUNCNO_ENCODE_POLL], 0);
    EXPECT_NE(d->shutdown, nullptr);

    connector_t *own = get("own");
    ASSERT_NE(own, nullptr);
    d = own->protodriver;
    // This flag keeps the HTTP functions out: all six transport slots stay null for a library that
    // exports none of them.
    EXPECT_EQ(d->flags, PROTODRIVER_FLAG_TRANSPORT);
    for (protodriver_func_t f :
         {d->transport_init, d->transport_free, d->write, d->write2, d->read, d->read2})
        EXPECT_EQ(f, nullptr);
    // Walks the function numbers from first to last transport entry, which relies on those
    // constants following one another without a gap.
    for (int n = DLL_FUNCNO_TRANSPORT_INIT; n <= DLL_FUNCNO_TRANSPORT_READ2; n++)
        EXPECT_EQ(d->funcexists[n], 0) << n;
}

TEST_F(Build, EachPassShutsTheLibraryDownAndOpensItAfresh) {
    std::string cfg = dll("d", lib("http"));
    ASSERT_EQ(apply(cfg), 0);
    connector_t *c = get("d");
    ASSERT_NE(c, nullptr);
    // Looked up through the handle of the first pass but called again after the refresh has closed
    // that handle. The address stays good only because keep holds the library in memory.
    auto shutdowns = libfn<int (*)()>(c, "testlib_shutdowns");
    ASSERT_NE(shutdowns, nullptr);
    // Held open here too, so that its counter outlives the pass's close.
    void *keep = dlopen(lib("http").c_str(), RTLD_NOW);
    // The counter belongs to the process and may have been raised by an earlier test, so only the
    // difference counts: one refresh, one shutdown.
    int before = shutdowns();
    ASSERT_EQ(apply(cfg, 1), 0);
    EXPECT_EQ(get("d"), c);
    EXPECT_NE(c->dllhandle, nullptr);
    EXPECT_EQ(shutdowns(), before + 1);
    EXPECT_TRUE(said("connector_unload_plugins: d done\n"));
    dlclose(keep);
}

TEST_F(Build, RelativeLibraryNamesAreTakenBelowTheBaseDirectoryOnly) {
    // A same-named library in the working directory is never the one loaded.
    kuvtest::TestDir other;
    copy_file(lib("http"), other.file("drv.so"));
    connector_t *c = connector_create("d");
    c->instances = 1;
    char cwd[PATH_MAX];
    // The working directory is process-wide, so it is changed for the one call and put back before
    // the result is judged; a failed expectation then cannot leave later tests in the wrong
    // folder.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(other.path().c_str()), 0);
    int ok = connector_openlibrary(c, "drv.so", "");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(c->dllhandle, nullptr);
    EXPECT_TRUE(
        log.contains("connector_openlibrary: d Can't open library: " + dir.path() + "/drv.so"));

    // Put below the base directory, the same name loads, from there.
    copy_file(lib("http"), dir.file("drv.so"));
    ASSERT_EQ(connector_openlibrary(c, "drv.so", ""), 1);
    // dladdr() names the file a loaded function comes from, which proves that the copy below the
    // base directory is in use and not merely that some library loaded.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(c->protodriver->encodemessage), &info), 0);
    EXPECT_EQ(std::string(info.dli_fname), dir.file("drv.so"));
    // This connector was made by hand and not by a pass, so the test gives it back itself: the
    // library first, then the object that holds its handle.
    connector_release_attachments(c);
    connector_free(c);
    // An absolute name comes back unchanged, as a string the caller has to free.
    char *p = connector_library_path("/abs/x.so");
    EXPECT_STREQ(p, "/abs/x.so");
    zot_free(p);
}

TEST_F(Build, DllWithoutLibraryFails) {
    EXPECT_EQ(apply("CONNECTOR d <\nPROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\n>\n", 0, 1), 1);
    EXPECT_TRUE(said("connector_createone: No LIBRARY specified for DLL connector d, exiting\n"));
}

TEST_F(Build, ScriptLibraryNeedsPerlServer) {
    // The script does exist, so the refusal can only come from the missing PERL_SERVER setting and
    // not from a missing file.
    dir.write("drv.pl", "1;\n");
    EXPECT_EQ(apply(dll("d", "drv.pl"), 0, 1), 1);
    EXPECT_TRUE(said("connector_openlibrary: d uses perl which requires PERL_SERVER to be set\n"));
    EXPECT_EQ(get("d"), nullptr);
}

TEST_F(Build, QuietLibraryKeepsItsConnectorOutOfTheEventLog) {
    ASSERT_EQ(apply(dll("quiet", lib("quiet")) + dll("loud", lib("http"))), 0);
    for (const char *name : {"quiet", "loud"}) {
        connector_t *c = get(name);
        ASSERT_NE(c, nullptr);
        // Both connectors log the same event, each with log data of its own. The loud one is the
        // control: its one line shows that the event is written at all, so the zero for the quiet
        // one means something.
        connector_log(XLOG_INFO, CONNECTOR_EVENT_CONNECT, c->dummychild,
                      logdata_create1(LOGDATA_FLAG_OK, 0));
    }
    int quiet = 0, loud = 0;
    for (const auto &l : log.lines()) {
        if (l.text.find("CONNECT") == std::string::npos) continue;
        if (l.name == "quiet") quiet++;
        if (l.name == "loud") loud++;
    }
    EXPECT_EQ(quiet, 0);
    EXPECT_EQ(loud, 1);
}

/* ---- plugins ---- */

class BuildPlugins : public Build {
   protected:
    // a and b serve no before_route; r does.
    void SetUp() override {
        // The base SetUp comes first; the sections set here are then put ahead of the text of each
        // apply(), refreshes included.
        Build::SetUp();
        plugin_sections = "PLUGIN a <\nLIBRARY=" KUV_TESTPLUGIN_DLR
                          "\n>\n"
                          "PLUGIN b <\nLIBRARY=" KUV_TESTPLUGIN_DLR
                          "\n>\n"
                          "PLUGIN r <\nLIBRARY=" KUV_TESTPLUGIN "\n>\n";
    }
    void TearDown() override {
        // Connectors go before plugins: their usage entries point at the plugin objects, so these
        // may be shut down only after the connectors have let go of them.
        Build::TearDown();
        plugin_stop_all();
        plugin_shutdown();
    }
};

TEST_F(BuildPlugins, PluginListWithArguments) {
    // A comma parts the plugins and a colon starts an argument: "a,b:x" gives a with a null
    // argument and b with "x". That the connector is called x too is chance; in the second log
    // line the last `x' is the argument.
    ASSERT_EQ(apply(smpp_out("x", "PLUGIN=a,b:x\n"), 0, 1), 0);
    connector_t *c = get("x");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(pbuf_size(c->plugins), 2);
    auto *u0 = static_cast<pluginusage_t *>(pbuf_getat(c->plugins, 0));
    auto *u1 = static_cast<pluginusage_t *>(pbuf_getat(c->plugins, 1));
    EXPECT_EQ(u0->config, plugin_find("a"));
    EXPECT_EQ(u0->arg, nullptr);
    EXPECT_EQ(u1->config, plugin_find("b"));
    EXPECT_STREQ(u1->arg, "x");
    EXPECT_TRUE(said("connector_loadplugin: Connector `x' uses plugin `a'\n"));
    EXPECT_TRUE(said("connector_loadplugin: Connector `x' uses plugin `b' with arg `x'\n"));
    EXPECT_FALSE(connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_BEFORE_ROUTE);
}

TEST_F(BuildPlugins, UnusablePluginFailsTheWholeSection) {
    struct Case {
        const char *value;
        const char *missing;
    } cases[] = {{"a,z", "z"}, {"z,b", "z"}};
    // The unusable plugin stands last in one case and first in the other. In "a,z" plugin a is
    // fine, yet the section fails and no connector x remains.
    for (const Case &k : cases) {
        log.clear();
        EXPECT_EQ(apply(smpp_out("x", std::string("PLUGIN=") + k.value + "\n"), 0, 1), 1)
            << k.value;
        EXPECT_TRUE(said(std::string("connector_loadplugin: Connector x can't load plugin ") +
                         k.missing + "\n"))
            << k.value;
        EXPECT_EQ(get("x"), nullptr) << k.value;
    }
}

TEST_F(BuildPlugins, BeforeRouteStartsRouteWorkers) {
    ASSERT_EQ(apply(smpp_out("x", "PLUGIN=r\n")), 0);
    connector_t *c = get("x");
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_BEFORE_ROUTE);
    EXPECT_TRUE(said("connector_loadplugins: Connector x uses plugin call before_route()\n"));
    // A later configuration without the plugin stops asking for them.
    ASSERT_EQ(apply(smpp_out("x"), 1), 0);
    // c is still the pointer from the first pass: the refresh works on the same object, clears the
    // flag and leaves a null plugin list, not an empty one.
    EXPECT_FALSE(connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_BEFORE_ROUTE);
    EXPECT_EQ(c->plugins, nullptr);
}

/* ---- URL handlers ---- */

std::string http_in(const std::string &handlers) {
    // Each call takes a free port anew, so two passes of one test may differ in ADDRESS as well as
    // in the handlers. handlers has to be whole lines.
    return "CONNECTOR web <\nPROTOCOL=HTTP\nTYPE=INCOMING\nINSTANCES=1\nADDRESS=127.0.0.1:" +
           std::to_string(kuvtest::free_port()) + "\n" + handlers + ">\n";
}

TEST_F(Build, UnchangedUrlHandlerKeepsItsObjectOverARefresh) {
    ASSERT_EQ(apply(http_in("URLHANDLER=/a:" + lib("http") + ":testlib_handle\n")), 0);
    connector_t *c = get("web");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(pbuf_size(c->urlhandlers), 1);
    auto *h = static_cast<http_pluginconfig_t *>(pbuf_getat(c->urlhandlers, 0));
    EXPECT_STREQ(h->prefix, "/a");
    EXPECT_EQ(h->flags & HTTP_PLUGINCONFIG_FAILED, 0);
    ASSERT_NE(h->callback, nullptr);
    // A mark set by hand: the count survives the refresh only if the handler object itself is kept
    // and not built again.
    h->requests = 41;

    ASSERT_EQ(apply(http_in("URLHANDLER=/b:" + lib("http") + ":testlib_handle\n"), 1), 0);
    ASSERT_EQ(pbuf_size(c->urlhandlers), 1);
    // Library and function are the same as before and only the prefix went from /a to /b. That
    // still counts as the same handler: same pointer, new prefix, count still 41.
    EXPECT_EQ(pbuf_getat(c->urlhandlers, 0), h);
    EXPECT_STREQ(h->prefix, "/b");
    EXPECT_EQ(h->requests, 41u);
    EXPECT_FALSE(http_pluginconfig_should_remove(h));
    EXPECT_NE(h->handle, nullptr);

    // A handler the next configuration leaves out stays, marked for removal.
    ASSERT_EQ(apply(http_in("URLHANDLER=/c:" + lib("own") + ":testlib_handle\n"), 1), 0);
    // The function name is the same but the library is another one, so this is a second handler;
    // the old entry stays in the list beside it, which makes two.
    ASSERT_EQ(pbuf_size(c->urlhandlers), 2);
    EXPECT_TRUE(http_pluginconfig_should_remove(h));
}

TEST_F(Build, UrlHandlerThatDoesNotLoadStaysOutOfService) {
    // One handler names a library that loads but lacks the function, the other a library that is
    // not there. Unlike a driver library or a plugin, neither fails the section: the pass returns
    // 0 even under verify, with no handler in the list.
    ASSERT_EQ(apply(http_in("URLHANDLER=/a:" + lib("http") +
                            ":no_such_function\n"
                            "URLHANDLER=/b:missing.so:f\n"),
                    0, 1),
              0);
    connector_t *c = get("web");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(pbuf_size(c->urlhandlers), 0);
    EXPECT_TRUE(
        said("connector_parse_urlhandler: Got n=3, prefix `/b', dllname `missing.so', "
             "func `f'\n"));
}

TEST_F(Build, UrlHandlerOnIncomingSmppIsRefusedUnderVerify) {
    std::string cfg =
        "CONNECTOR s <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\n"
        "ADDRESS=127.0.0.1:" +
        std::to_string(kuvtest::free_port()) + "\nURLHANDLER=/a:" + lib("http") +
        ":testlib_handle\n>\n";
    EXPECT_EQ(apply(cfg, 0, 0), 0);
    ASSERT_NE(get("s"), nullptr);
    EXPECT_EQ(get("s")->urlhandlers, nullptr);
    EXPECT_TRUE(
        said("connector_createone: Invalid option URLHANDLER on connector s, supported "
             "for incoming HTTP only\n"));
    // The same text that started with 0 above gives 1 once test is set: the misplaced option is
    // only logged in a normal pass but fails a verify.
    EXPECT_EQ(apply(cfg, 1, 1), 1);
}

/* ---- the pass ---- */

TEST_F(Build, DroppedConnectorIsRemovedAndComesBackAsTheSameObject) {
    ASSERT_EQ(apply(smpp_out("x") + smpp_out("y")), 0);
    connector_t *x = get("x");
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(apply(smpp_out("y"), 1), 0);
    EXPECT_TRUE(said("connector_reroute_if_gone: x connector removed from config\n"));
    EXPECT_EQ(get("x"), nullptr);
    // The dropped connector is hidden from the plain lookup, yet its object is still there with no
    // instances, so the pointer x may be used after the refresh.
    EXPECT_EQ(connector_getbyname2("x", 1), x);
    EXPECT_EQ(x->instances, 0);
    EXPECT_NE(x->last_reroute, 0) << "its queue was handed on";
    EXPECT_FALSE(said("connector_reroute_if_gone: y connector removed from config\n"));

    ASSERT_EQ(apply(smpp_out("x") + smpp_out("y"), 1), 0);
    EXPECT_EQ(get("x"), x);
    EXPECT_EQ(x->instances, 1);
}

TEST_F(Build, DroppedConnectorsQueueTakesItsOtherRoute) {
    ASSERT_EQ(apply(smpp_out("x") + smpp_out("y")), 0);
    connector_t *x = get("x"), *y = get("y");
    ASSERT_NE(x, nullptr);
    // The route is set on the object, not in the configuration, as a heap copy. It is what sends
    // the queue of x to y when the next pass drops x.
    x->failover_all = xstrdup("y");
    QE *qe = qe_create();
    // The message gets its id before it is queued, so that it can be recognised in the other
    // queue: the same message has to arrive, not just some message.
    qe_db_getid(qe);
    std::string id = qe_id_s(qe);
    ASSERT_EQ(connector_add_to_user(x, qe, 0, 1), 0);
    ASSERT_EQ(connector_queuesize(x, 0, 0), 1);

    ASSERT_EQ(apply(smpp_out("y"), 1), 0);
    EXPECT_EQ(connector_queuesize(x, 0, 0), 0);
    ASSERT_EQ(connector_queuesize(y, 0, 0), 1);
    // Messages are taken from a queue by a connection, so y gets one here to fetch what was moved.
    connectorchild_t *cc = connector_createchild(y);
    struct timeval now;
    gettimeofday(&now, nullptr);
    QE *moved = connector_getqeorwait(cc, QE_MATCH_IGNORE_HOLD, nullptr, &now, nullptr, nullptr);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(qe_id_s(moved), id);
    qe_free2(moved, 0);
}

TEST_F(Build, ReferencesMustNameConnectorsOrGroups) {
    // The first pass creates "gone" and the second drops it, so its object exists but is removed.
    // A reference to it must fail just like one to a name that never existed.
    ASSERT_EQ(apply(smpp_out("x") + smpp_out("y") + smpp_out("gone") +
                    "CONNECTORGROUP g <\nTYPE=LB\nCONNECTOR=y\n>\n"),
              0);
    ASSERT_EQ(
        apply(smpp_out("x") + smpp_out("y") + "CONNECTORGROUP g <\nTYPE=LB\nCONNECTOR=y\n>\n", 1),
        0);
    connector_t *x = get("x");
    ASSERT_NE(x, nullptr);
    struct Case {
        char **field;
        const char *keyword, *target;
        bool ok;
    } cases[] = {
        {&x->failover, "FAILOVER", "g", true},
        {&x->failover, "FAILOVER", "gone", false},
        {&x->failover_all, "FAILOVER_ALL", "y", true},
        {&x->dlr_failover, "DLR_FAILOVER", "nowhere", false},
        {&x->redirect, "REDIRECT", "y", true},
        {&x->copy_to, "COPY_TO", "q", false},
    };
    for (const Case &k : cases) {
        log.clear();
        *k.field = xstrdup(k.target);
        // Starts at 0 for each case and is set to -1 by a target that is not found. The field is
        // emptied after each case, so one bad reference cannot spoil the next.
        int rc = 0;
        connectors_check_references(&rc);
        EXPECT_EQ(rc, k.ok ? 0 : -1) << k.keyword << " " << k.target;
        EXPECT_EQ(said(std::string("connector_check_reference: x ") + k.keyword + " target `" +
                       k.target + "' not found\n"),
                  !k.ok);
        zot_free(*k.field);
        *k.field = nullptr;
    }
}

TEST_F(Build, ProxyPartnersMustBeOutgoing) {
    ASSERT_EQ(apply(smpp_out("out") +
                    "CONNECTOR in <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\n"
                    "ADDRESS=127.0.0.1:" +
                    std::to_string(kuvtest::free_port()) +
                    "\n>\n"
                    "CONNECTOR in2 <\nPROTOCOL=SMPP\nTYPE=INCOMING\nINSTANCES=1\n"
                    "ADDRESS=127.0.0.1:" +
                    std::to_string(kuvtest::free_port()) + "\n>\n"),
              0);
    connector_t *in = get("in");
    ASSERT_NE(in, nullptr);
    proxyconfig_t proxy{};
    // The entries live on the stack, so the list must not free them; hence PBUF_NOFREE.
    proxy.entries = pbuf_create(4, 4, PBUF_NOFREE);
    proxyentry_t e_out{const_cast<char *>("out"), nullptr},
        e_none{const_cast<char *>("nobody"), nullptr}, e_in{const_cast<char *>("in2"), nullptr};
    pbuf_append(proxy.entries, &e_out);
    pbuf_append(proxy.entries, &e_none);
    in->proxy = &proxy;
    int rc = 0;
    connector_proxy_ok(in, &rc);
    EXPECT_EQ(rc, 0) << "an outgoing partner and one that does not exist pass";
    pbuf_append(proxy.entries, &e_in);
    // rc still holds the 0 of the first call, so the -1 comes from the incoming partner added just
    // now.
    connector_proxy_ok(in, &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(said("connector_proxy_ok: in PROXY target in2 must have TYPE=OUTGOING\n"));
    // Taken off before proxy goes out of scope; otherwise TearDown would find a connector pointing
    // at a dead stack object.
    in->proxy = nullptr;
    pbuf_free(proxy.entries);
}

// The two sections differ only in name and in the MODE line, so MODE=XX is what makes the second
// one fail.
const std::string one_bad =
    "CONNECTOR good <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n>\n"
    "CONNECTOR bad <\nPROTOCOL=SMPP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=127.0.0.1:2775\n"
    "MODE=XX\n>\n";

TEST_F(Build, VerifyFailsOnOneBadSection) {
    EXPECT_EQ(apply(one_bad, 0, 1), 1);
    EXPECT_TRUE(said("kuvd: Not able to create connectors.\n"));
    // A refresh under verify says so without the start-up lines.
    log.clear();
    EXPECT_EQ(apply(one_bad, 1, 1), 1);
    EXPECT_TRUE(
        said("Could not create one or more connectors.\nCheck your configuration for "
             "errors, \"kuvd -verify\".\n"));
}

TEST_F(Build, StartGoesOnWithoutTheBadSection) {
    // The same text that fails a verify starts with 0: the bad section is left out, the good one
    // runs, and the general error line is not written.
    EXPECT_EQ(apply(one_bad, 0, 0), 0);
    EXPECT_NE(get("good"), nullptr);
    EXPECT_EQ(get("bad"), nullptr);
    EXPECT_FALSE(log.contains("Could not create one or more connectors."));
}

TEST_F(Build, ResetRetryKeepsFailedConnectsAndRenewsTheErrorFilter) {
    ASSERT_EQ(apply(smpp_out("x")), 0);
    connector_t *c = get("x");
    ASSERT_NE(c, nullptr);
    connectorchild_t *cc = connector_createchild(c);
    cc->failedconnects = 2;
    // The limit is set after the connection was made, so the filter found below was built by
    // connector_resetretry(). An interval of 0 takes it away again, although the maximum count is
    // still 3.
    c->error_limit_interval = 60;
    c->error_limit_maxcount = 3;
    connector_resetretry(c);
    EXPECT_EQ(cc->failedconnects, 2);
    EXPECT_NE(cc->error_limit, nullptr);
    c->error_limit_interval = 0;
    connector_resetretry(c);
    EXPECT_EQ(cc->error_limit, nullptr);
}

}  // namespace
