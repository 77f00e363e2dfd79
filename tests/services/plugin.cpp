// The plugin runtime with real plugin libraries (tests/plugins/testplugin.c, steered by their
// CONFIG): PLUGIN sections read and refreshed, workers started and ended, hook results with
// OFFSET, the wait for a worker and its time-out, reload signalling, function names, and the
// shared library list.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connector-pacing.h"
#include "connectors/connector.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/vbuf.h"
#include "services/plugin.h"
#include "support/connfixture.h"
#include "support/logcapture.h"
#include "support/testdir.h"
#include "webmail/webmail.h"

#ifndef KUV_TESTPLUGIN
#error "KUV_TESTPLUGIN names the test plugin library"
#endif

namespace {

class Plugins : public ::testing::Test {
   protected:
    void SetUp() override {
        xloglevel = XLOG_DEBUG2;
        dynconf3_init();
        zot_free(kuvdir);
        kuvdir = xstrdup(dir.path().c_str());
        saved_wait = plugin_reload_wait_ms;
    }
    void TearDown() override {
        plugin_stop_all();
        plugin_shutdown();
        for (dynconf3_t *dc : confs) dynconf3_free(dc);
        dynconf3_destroy();
        zot_free(kuvdir);
        kuvdir = nullptr;
        plugin_reload_wait_ms = saved_wait;
    }
    // Reads cfg as the whole configuration, then starts the plugins as start-up and refresh do.
    int apply(const std::string &cfg, int *start = nullptr) {
        dir.write("server.cfg", cfg);
        dynconf3_t *dc = dynconf3_new();
        EXPECT_NE(dc, nullptr) << cfg;
        if (!dc) return -99;
        confs.push_back(dc);
        int rc = plugin_createall(dc);
        if (rc == 0) {
            int s = plugins_start(dc);
            if (start) *start = s;
        }
        return rc;
    }
    std::string section(const std::string &name, const std::string &more,
                        const std::string &library = KUV_TESTPLUGIN) {
        return "PLUGIN " + name + " <\nLIBRARY=" + library + "\n" + more + ">\n";
    }
    std::string calls() const { return dir.read("calls"); }
    int count(const std::string &what) const {
        std::istringstream in(calls());
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            if (line.find(what) != std::string::npos) n++;
        return n;
    }
    std::string config(const std::string &words) const {
        return "CONFIG=log=" + dir.file("calls") + " " + words + "\n";
    }
    // One call of function on the plugin, with its response when it came.
    int call(const char *name, int function, pluginresponse_t **resp = nullptr) {
        pluginrequest_t *r = pluginrequest_create();
        r->function = function;
        r->ccarg = xstrdup("arg1");
        int rc = plugin_call(plugin_find(name), r, resp);
        if (rc == 1) pluginrequest_free(r);
        return rc;
    }
    int logged(const std::string &what) const {
        int n = 0;
        for (const std::string &m : log.messages())
            if (m.find(what) != std::string::npos) n++;
        return n;
    }
    // Ten calls in a row of a hook that sleeps 3 s, each failing within [at_least, at_most] s.
    void hanging_calls(int timeout, double at_least, double at_most) {
        // Enough workers that a free one takes each call while earlier hooks still sleep.
        ASSERT_EQ(apply("PLUGIN_TIMEOUT=" + std::to_string(timeout) + "\n" +
                        section("hang", "INSTANCES=4\n" + config("sleep=3000"))),
                  0);
        http_pluginconfig_t *p = plugin_find("hang");
        ASSERT_TRUE(wait_threads(p, 4));
        for (int i = 0; i < 10; i++) {
            struct timespec a, b;
            clock_gettime(CLOCK_MONOTONIC, &a);
            int rc = call("hang", 2);
            clock_gettime(CLOCK_MONOTONIC, &b);
            double took = double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
            EXPECT_EQ(rc, 17) << "call " << i;
            EXPECT_GE(took, at_least) << "call " << i;
            EXPECT_LE(took, at_most) << "call " << i;
        }
        EXPECT_EQ(logged("Filter hang function 2 didn't return properly!"), 10);
        // The stop waits for the sleeping hooks, whose workers free what their callers left.
        plugin_stop_all();
        EXPECT_EQ(plugin_queue_thread_count(p), 0);
        int served = count("hang before_send");
        EXPECT_EQ(logged("caller timedout, destroying the request and response objects"), served);
        if (timeout > 0) {
            EXPECT_EQ(served, 10);
        }
    }
    bool wait_threads(http_pluginconfig_t *p, int n) {
        for (int i = 0; i < 100; i++) {
            if (plugin_queue_thread_count(p) == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    kuvtest::TestDir dir;
    kuvtest::LogCapture log;
    std::vector<dynconf3_t *> confs;
    int saved_wait = 0;
};

TEST_F(Plugins, HookResultsTakeTheOffset) {
    struct Case {
        int result, errorcode, offset;
        int want_rc, want_errorcode;
    } cases[] = {
        {5, 0, 100, 105, 0},
        {-3, 0, 100, -3, 0},
        {0, 7, 100, 0, 207},
        {5, 0, 0, 5, 0},
    };
    std::string cfg;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &c = cases[i];
        cfg += section("p" + std::to_string(i),
                       "OFFSET=" + std::to_string(c.offset) + "\n" +
                           config("result=" + std::to_string(c.result) + " errorcode=" +
                                  std::to_string(c.errorcode) + " route=r" + std::to_string(i)));
    }
    ASSERT_EQ(apply(cfg), 0);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &c = cases[i];
        std::string name = "p" + std::to_string(i);
        pluginresponse_t *resp = nullptr;
        EXPECT_EQ(call(name.c_str(), 5, &resp), c.want_rc) << name;
        ASSERT_NE(resp, nullptr) << name;
        EXPECT_EQ(resp->result, c.want_rc);
        EXPECT_EQ(resp->errorcode, c.want_errorcode) << name;
        EXPECT_STREQ(resp->route, ("r" + std::to_string(i)).c_str());
        pluginresponse_free(resp);
    }
    EXPECT_EQ(count("route result=0 ccarg=arg1"), 4);
    // Each worker made its after_reload call, which no library exports.
    EXPECT_TRUE(log.contains("Unsupported type 7"));
}

TEST_F(Plugins, PresenceBytesFollowTheExportedHooks) {
    ASSERT_EQ(apply(section("few", config(""), KUV_TESTPLUGIN_DLR) + section("all", config(""))),
              0);
    http_pluginconfig_t *few = plugin_find("few");
    http_pluginconfig_t *all = plugin_find("all");
    ASSERT_NE(few, nullptr);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(few->lang, HTTP_PLUGIN_LANG_C);
    EXPECT_EQ(few->functions[8], 1);
    for (int f = 1; f <= 7; f++) EXPECT_EQ(few->functions[f], 0) << f;
    EXPECT_EQ(few->functions[20], 1);
    EXPECT_EQ(few->functions[22], 0);
    for (int f : {1, 2, 3, 4, 5, 6, 8, 20, 21, 22, 23, 24, 25})
        EXPECT_EQ(all->functions[f], 1) << f;
    EXPECT_EQ(all->functions[7], 0);
    EXPECT_EQ(pluginconfig_have(few, 1), 0);
    EXPECT_EQ(pluginconfig_have(few, 8), 1);
    EXPECT_EQ(pluginconfig_have(all, 30), 0);
    // A function the plugin does not serve goes on without a call.
    EXPECT_EQ(call("few", 1), 0);
    EXPECT_EQ(count("before_receive"), 0);
    EXPECT_EQ(call("few", 8), 0);
    EXPECT_EQ(count("few before_dlr"), 1);
}

TEST_F(Plugins, WithoutInstancesOrLibraryNothingIsCalled) {
    dir.write("notalib.so", "x");
    ASSERT_EQ(apply(section("off", "INSTANCES=0\n" + config("")) +
                    section("gone", config(""), dir.file("notalib.so"))),
              0);
    for (const char *name : {"off", "gone"}) {
        http_pluginconfig_t *p = plugin_find(name);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->lang, HTTP_PLUGIN_LANG_INVALID) << name;
        EXPECT_EQ(pluginconfig_have(p, 1), 0);
        EXPECT_EQ(call(name, 1), 1) << name;
    }
    EXPECT_EQ(plugin_thread_count(), 0);
    EXPECT_TRUE(log.contains("Can't open library"));
}

TEST_F(Plugins, PerlWithoutServerFailsTheLoad) {
    dir.write("x.pl", "1;\n");
    EXPECT_EQ(apply(section("perl", "", dir.file("x.pl")) + section("later", config(""))), -1);
    EXPECT_TRUE(log.contains("file " + dir.file("x.pl") +
                             " is in perl which requires PERL_SERVER to be set"));
    // The sections after it are not read.
    EXPECT_EQ(plugin_find("later"), nullptr);
}

TEST_F(Plugins, TimeoutZeroFailsAtOnce) {
    ASSERT_EQ(apply("PLUGIN_TIMEOUT=0\n" + section("slow", config("sleep=500"))), 0);
    EXPECT_EQ(call("slow", 1), 17);
    EXPECT_TRUE(log.contains("Filter slow function 1 didn't return properly!"));
}

// A hook running past PLUGIN_TIMEOUT fails its call with 17 while it goes on with the caller's
// request; a request no worker took by then is withdrawn and never reaches the hook.
TEST_F(Plugins, TimedOutCallsFailAndWaitingOnesAreWithdrawn) {
    ASSERT_EQ(apply("PLUGIN_TIMEOUT=1\n" + section("slow", config("sleep=2500"))), 0);
    std::atomic<int> first{-1};
    std::thread t([&] { first = call("slow", 2); });
    // The worker is busy with the first call before the second arrives.
    for (int i = 0; i < 100 && !log.contains("send request"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(call("slow", 3), 17);
    t.join();
    EXPECT_EQ(first.load(), 17);
    EXPECT_TRUE(log.contains("Filter slow function 2 didn't return properly!"));
    EXPECT_TRUE(log.contains("Filter slow function 3 didn't return properly!"));
    // The hook's late answer is the worker's to discard.
    for (int i = 0; i < 200 && !log.contains("caller timedout"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(log.contains("caller timedout, destroying the request and response objects"));
    EXPECT_EQ(count("before_send"), 1);
    EXPECT_EQ(count("after_send"), 0);
}

// A hook that hangs never holds its caller: each call fails with 17 once PLUGIN_TIMEOUT has
// passed, though a worker has taken it, and the worker drops the answer that comes later. The
// hook reads the request after its sleep, so the request outlives the caller that gave up.
TEST_F(Plugins, AHangingHookFailsItsCallerAtOnceWithTimeoutZero) {
    hanging_calls(0, 0.0, 0.1);
}

TEST_F(Plugins, AHangingHookFailsItsCallerAfterTheTimeout) {
    hanging_calls(1, 1.0, 1.1);
}

// The connection of a caller that gave up may be gone while the hook still runs: neither a
// refresh meeting the busy worker nor the worker's line on the completed call names it.
TEST_F(Plugins, ACallerWhoGaveUpMayTakeItsConnectionAlong) {
    plugin_reload_wait_ms = 200;
    const std::string cfg = "PLUGIN_TIMEOUT=1\n" + section("slow", config("sleep=2000"));
    ASSERT_EQ(apply(cfg), 0);
    auto *conn = new kuvtest::TestConn("conn1");
    pluginrequest_t *r = pluginrequest_create();
    r->function = 1;
    r->cc = &conn->cc;
    EXPECT_EQ(plugin_call(plugin_find("slow"), r, nullptr), 17);
    EXPECT_TRUE(log.contains("conn1 Filter slow function 1 didn't return properly!"));
    delete conn;
    ASSERT_EQ(apply(cfg), 0);
    EXPECT_TRUE(log.contains("queue slow instance 0 is busy, not waiting for its reload"));
    for (int i = 0; i < 200 && !log.contains("caller timedout"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(
        log.contains("plugin_make_call_c:  Completed plugin call on queue slow/1, "
                     "function 1 (before_receive), result 0"));
    EXPECT_EQ(count("slow before_receive"), 1);
}

TEST_F(Plugins, RefreshStartsAndEndsWorkers) {
    ASSERT_EQ(apply(section("p", "INSTANCES=2\n" + config(""))), 0);
    http_pluginconfig_t *p = plugin_find("p");
    ASSERT_TRUE(wait_threads(p, 2));
    ASSERT_EQ(apply(section("p", "INSTANCES=4\n" + config(""))), 0);
    EXPECT_EQ(plugin_find("p"), p);
    ASSERT_TRUE(wait_threads(p, 4));
    EXPECT_TRUE(log.contains("Running for queue `p', instance 2"));
    EXPECT_TRUE(log.contains("Running for queue `p', instance 3"));
    EXPECT_FALSE(log.contains("Running for queue `p', instance 4"));
    ASSERT_EQ(apply(section("p", "INSTANCES=1\n" + config(""))), 0);
    ASSERT_TRUE(wait_threads(p, 1));
    for (int i = 1; i <= 3; i++)
        EXPECT_TRUE(log.contains("Plugin p only wants 1 instances, so instance " +
                                 std::to_string(i) + " exits"));
    EXPECT_EQ(plugin_thread_count(), 1);
    // A section that is gone keeps its plugin registered and callable.
    ASSERT_EQ(apply("PLUGIN_TIMEOUT=5\n"), 0);
    EXPECT_EQ(plugin_find("p"), p);
    EXPECT_EQ(call("p", 1), 0);
    EXPECT_EQ(count("p before_receive"), 1);
}

TEST_F(Plugins, AWedgedWorkerDoesNotHangTheRefresh) {
    plugin_reload_wait_ms = 200;
    ASSERT_EQ(apply(section("w", config("sleep=1500"))), 0);
    std::thread t([&] { EXPECT_EQ(call("w", 1), 0); });
    for (int i = 0; i < 100 && !log.contains("send request"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int start = -1;
    ASSERT_EQ(apply(section("w", config("sleep=1500")), &start), 0);
    EXPECT_EQ(start, 0);
    EXPECT_TRUE(log.contains("queue w instance 0 is busy"));
    t.join();
    EXPECT_EQ(count("w before_receive"), 1);
}

TEST_F(Plugins, StopCallsDestroyConfigOnce) {
    ASSERT_EQ(apply(section("p", "INSTANCES=3\n" + config(""))), 0);
    EXPECT_EQ(count("p create_config"), 1);
    plugin_stop_all();
    EXPECT_EQ(count("p destroy_config"), 1);
    EXPECT_EQ(plugin_thread_count(), 0);
    // After the stop a call finds no worker.
    EXPECT_EQ(call("p", 1), 17);
    EXPECT_TRUE(log.contains("calls plugin `p which has no instances"));
}

TEST(PluginFunctions, NamesAndNumbers) {
    EXPECT_STREQ(plugin_function_name(36), "transport_write");
    EXPECT_STREQ(plugin_function_name(8), "before_dlr");
    EXPECT_STREQ(plugin_function_name(31), "unknown");
    for (int n = 11; n <= 19; n++) EXPECT_STREQ(plugin_function_name(n), "unknown") << n;
    EXPECT_EQ(plugin_function_no("transport_write", -1), 36);
    EXPECT_EQ(plugin_function_no("before", -1), 1);
    EXPECT_EQ(plugin_function_no("after_send_more", 10), 3);
}

// One library opened for two users stays loaded until both have closed it.
TEST(SharedLibraries, UseCounted) {
    void *a = dll_open(KUV_TESTPLUGIN);
    void *b = dll_open(KUV_TESTPLUGIN);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    dll_close(a);
    EXPECT_NE(dlsym(b, "before_receive"), nullptr);
    void *again = dlopen(KUV_TESTPLUGIN, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(again, nullptr);
    if (again) dlclose(again);
    dll_close(b);
    EXPECT_EQ(dlopen(KUV_TESTPLUGIN, RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(dll_open(nullptr), nullptr);
}

TEST(PluginRuntime, NothingConfiguredServesNothing) {
    EXPECT_EQ(plugin_find("p"), nullptr);
    http_pluginconfig_t *config = http_pluginconfig_create();
    for (int function : {0, 1, 6, 25, 26}) EXPECT_EQ(pluginconfig_have(config, function), 0);
    EXPECT_EQ(pluginconfig_have(nullptr, 1), 0);

    pluginrequest_t request{};
    request.function = 1;
    request.vbuf = vbuf_createbuf("text");
    pluginrequest_t *copy = pluginrequest_dup(&request);
    ASSERT_NE(copy->vbuf, nullptr);
    EXPECT_STREQ(vbuf_tostring(copy->vbuf), "text");
    EXPECT_EQ(copy->function, 1);
    pluginresponse_t stale{};
    pluginresponse_t *response = &stale;
    // A configuration without a kind leaves the request to the caller, and gives no response.
    EXPECT_EQ(plugin_call(config, copy, &response), 1);
    EXPECT_EQ(response, nullptr);
    pluginrequest_free(copy);
    vbuf_destroy(request.vbuf);
    http_pluginconfig_free(config);
}

TEST(PluginRuntime, LibraryFileChangesAreNoticedAfterTheFirstLook) {
    kuvtest::TestDir dir;
    dir.write("lib.so", "x");
    http_pluginconfig_t *config = http_pluginconfig_create();
    config->filename = xstrdup(dir.file("lib.so").c_str());
    http_pluginconfig_checktimestamp(config);
    EXPECT_EQ(config->flags, 0) << "the first look only records the time";
    http_pluginconfig_checktimestamp(config);
    EXPECT_EQ(config->flags, 0);

    struct timespec times[2] = {{0, UTIME_OMIT}, {config->timestamp + 10, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, config->filename, times, 0), 0);
    http_pluginconfig_checktimestamp(config);
    EXPECT_EQ(config->flags, 4) << "to be reloaded";

    ASSERT_EQ(unlink(config->filename), 0);
    http_pluginconfig_checktimestamp(config);
    EXPECT_EQ(config->flags & 1, 1) << "failed: the file disappeared";
    http_pluginconfig_free(config);
}

// Each completed call counts in the plugin's throughput, and with profiling on a call is timed
// both as the caller waits for it and as the worker makes it.
TEST_F(Plugins, CallsAreCountedAndProfiled) {
    ASSERT_EQ(apply(section("prof", config("result=0"))), 0);
    int saved_enabled = profiling_enabled;
    float saved_threshold = profiling_threshold;
    profiling_enabled = 1;
    profiling_threshold = 0;
    for (int i = 0; i < 3; i++) EXPECT_EQ(call("prof", 1), 0);
    profiling_enabled = saved_enabled;
    profiling_threshold = saved_threshold;
    int current = 0, past[15] = {};
    time_t start = 0;
    // The worker counts a call once it has handed the answer over.
    for (int i = 0; i < 100 && current < 3; i++) {
        qstats_get(plugin_find("prof")->qstats, &current, past, &start);
        if (current < 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(current, 3);
    int waited = 0, made = 0;
    for (const std::string &m : log.messages()) {
        if (m.find(" on: plugin prof function before_receive, including queueing time\n") !=
            std::string::npos)
            waited++;
        else if (m.find(" on: plugin prof function before_receive\n") != std::string::npos)
            made++;
    }
    EXPECT_EQ(waited, 3);
    EXPECT_EQ(made, 3);
}

// Connectors named in a list are visited in the list's order, unknown and removed names
// skipped; without a list every connector still configured, in configuration order.
TEST(PluginConnectors, ForEachNamedOrConfigured) {
    kuvtest::TestConn a("a"), b("b"), gone("gone");
    connector_setflags(&gone.c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_REMOVED);
    kuvtest::ConnectorList list;
    list.install({&a, &b, &gone});
    auto visit = [](const char *names) {
        std::string seen;
        plugin_foreach_connector(
            names, [](connector_t *c, void *arg) { *static_cast<std::string *>(arg) += c->name; },
            &seen);
        return seen;
    };
    struct {
        const char *names, *seen;
    } cases[] = {{nullptr, "ab"},       {"", "ab"},    {"b,a", "ba"}, {" b , \ta\n", "ba"},
                 {"a,,x gone b", "ab"}, {"b b", "bb"}, {",, ", ""}};
    for (auto &t : cases) EXPECT_EQ(visit(t.names), t.seen) << (t.names ? t.names : "(none)");
    plugin_foreach_connector("a", nullptr, nullptr);
}

}  // namespace
