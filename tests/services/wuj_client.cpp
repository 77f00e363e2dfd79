// WUJ clients against a real plugin server process (tests/support/wujserver.cpp): how the
// server is started, what each exchange returns, how ended servers are collected, and the
// kill of a server that does not answer in time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/util.h"
#include "services/wuj.h"
#include "support/logcapture.h"
#include "support/testdir.h"

#ifndef KUV_WUJSERVER
#error "KUV_WUJSERVER names the test plugin server"
#endif

namespace {

/* What the server recorded: its start lines, then one map per received message. */
struct Record {
    std::vector<std::string> start;  // argc, argv and env lines of every start, in order
    std::vector<std::map<std::string, std::string>> messages;
    bool exited = false;
};

// Parses the record line by line with cur as the state: "msg" opens a new map, "end" closes it,
// and other lines outside a message are start lines. A file that cannot be opened gives an empty
// Record, because the first getline fails.
Record read_record(const std::string &path) {
    Record r;
    std::ifstream in(path);
    std::string line;
    std::map<std::string, std::string> *cur = nullptr;
    while (std::getline(in, line)) {
        if (line == "msg") {
            r.messages.emplace_back();
            // Taken anew after each emplace_back, since growing the vector may move the maps and
            // leave an older pointer dangling.
            cur = &r.messages.back();
        } else if (line == "end") {
            cur = nullptr;
        } else if (line == "exit") {
            r.exited = true;
        } else if (cur) {
            // Only the first "=" splits, so a value may itself hold "=". A line without one
            // becomes a key with an empty value.
            size_t eq = line.find('=');
            (*cur)[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
        } else {
            r.start.push_back(line);
        }
    }
    return r;
}

/* Waits until the process has ended, without collecting it. */
bool wait_ended(pid_t pid) {
    // 500 rounds of 10 ms bound the wait to about five seconds before it gives up with false.
    for (int i = 0; i < 500; i++) {
        // Zeroed because waitid with WNOHANG also returns 0 while the child still runs; si_pid
        // staying 0 is what tells that case apart.
        siginfo_t info{};
        // WNOWAIT leaves the child as a zombie, so the client under test can still collect it and
        // read its exit status.
        if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class WujClient : public ::testing::Test {
   protected:
    // kuvdir is a global heap string, so the old value is freed before the test directory replaces
    // it. The debug level is needed because many checks look for debug messages in the log.
    void SetUp() override {
        xloglevel = XLOG_DEBUG2;
        zot_free(kuvdir);
        kuvdir = xstrdup(dir.path().c_str());
    }
    void TearDown() override {
        // The fixture owns the clients that client() hands out, so tests must not free them. Each
        // server is asked to end before its client is freed, as the client holds the pid by which
        // the process is collected.
        for (wuj_client_t *c : clients_) {
            wuj_data_t *bye = wuj_data_create(WUJ_CMD_EXIT);
            wuj_cmd(c, bye, nullptr);
            wuj_data_free(bye);
            wuj_client_free(c);
        }
        zot_free(kuvdir);
        kuvdir = nullptr;
    }
    wuj_client_t *client(const std::string &settings, const std::string &name = "plug",
                         const std::string &server = KUV_WUJSERVER) {
        /* Named by number: a client name may hold "/". */
        std::string base = std::to_string(clients_.size()) + ".pl";
        // The settings are written to the very file the client is created on, so they steer the
        // server that is started for it: the first client gets 0.pl, the second 1.pl.
        dir.write(base, settings);
        std::string file = dir.file(base);
        wuj_client_t *c = wuj_client_create(server.c_str(), name.c_str(), file.c_str());
        // A failed create is returned as null and not kept, so the test's own check reports it and
        // TearDown never meets it.
        if (c) {
            c->loglevel = XLOG_DEBUG2;
            clients_.push_back(c);
        }
        return c;
    }
    // The path follows from the client's own file name, for example 0.pl.rec. Restarted servers of
    // one client add to the same record, so it covers all of its starts.
    Record record(wuj_client_t *c) const {
        return read_record(std::string(vbuf_tostring(c->filename)) + ".rec");
    }
    bool said(const std::string &text) const { return log.contains(text); }

    kuvtest::TestDir dir;
    kuvtest::LogCapture log;
    std::vector<wuj_client_t *> clients_;
};

// The caller owns the request and frees it after wuj_cmd, which leaves it alone on success and on
// failure.
wuj_data_t *call(const char *function, int result = 0) {
    wuj_data_t *d = wuj_data_create(WUJ_CMD_CALL);
    d->function_name = vbuf_createbuf(function);
    d->result = result;
    return d;
}

}  // namespace

TEST_F(WujClient, StartsTheServerWithItsArgumentsEnvironmentAndNothingElse) {
    wuj_client_t *c = client("mask 6\n", "a/b");
    ASSERT_NE(c, nullptr);
    // The "/" of the given name is replaced by "-", and the same changed name must later reach the
    // server as argv3.
    EXPECT_EQ(vbuf_tostring(c->name), std::string("a-b"));
    std::string url = vbuf_tostring(c->url);
    ASSERT_EQ(url.rfind("abstract://", 0), 0u);
    EXPECT_NE(url.find_first_of("0123456789", 11), std::string::npos);
    // Creating the client starts no process; the pid stays 0 until wuj_start.
    EXPECT_EQ(c->pid, 0);

    /* A descriptor of the daemon's that would survive an exec is not handed on. */
    int open_fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(open_fd, 0);
    ASSERT_EQ(wuj_start(c), 0);
    // Closed only after the start, so that the descriptor was open while the server process was
    // made.
    close(open_fd);
    EXPECT_GT(c->pid, 0);
    EXPECT_EQ(c->function_mask, 6u); /* bits 1 and 2 */
    EXPECT_EQ(wuj_start(c), 0);      /* running: nothing more */

    Record r = record(c);
    std::vector<std::string> expect = {
        "argc=4",       "argv0=revedor",
        "argv1=" + url, "argv2=" + std::string(vbuf_tostring(c->filename)),
        "argv3=a-b",    "env=KUVDIR=" + dir.path(),
        "env=KUV=1"};
    // The whole list is compared in order, so one more argument, variable or other recorded line
    // fails the test. It also shows that the second wuj_start made no process, as that would have
    // added its own start lines.
    EXPECT_EQ(r.start, expect);
    bool started = false;
    for (const auto &l : log.lines())
        if (l.name == "a-b" && l.msg.find("Started a server for `a-b' on file ") == 0)
            started = true;
    EXPECT_TRUE(started);
}

TEST_F(WujClient, CallsAreAnsweredAndExitWaitsForTheEnd) {
    wuj_client_t *c = client("mask 32\nresult 9\narg route_to elsewhere\nargint n 300\n");
    ASSERT_NE(c, nullptr);
    wuj_data_t *req = call("route", -2);
    wuj_append_string(&req->args, "k", "v", -1);
    wuj_data_t *reply = nullptr;
    // No wuj_start came before: the first exchange starts the server by itself.
    EXPECT_EQ(wuj_cmd(c, req, &reply), 0);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->cmd, WUJ_CMD_CALL_RESP);
    EXPECT_EQ(reply->result, 9);
    EXPECT_EQ(reply->function_mask, 32u); /* the start's mask, whatever the reply says */
    EXPECT_EQ(std::string(vbuf_tostring(wuj_named_value_find(reply->args, "route_to")->strvalue)),
              "elsewhere");
    EXPECT_EQ(wuj_named_value_get_int(wuj_named_value_find(reply->args, "n"), 0), 300);
    EXPECT_TRUE(
        said("Sending: { \"cmd\": 4, \"result\": -2, \"function_name\": \"route\", "
             "\"args\": { \"k\": \"v\",  } }\n"));
    EXPECT_TRUE(
        said("Got back: { \"cmd\": 5, \"status\": 0, \"result\": 9, \"args\": { "
             "\"route_to\": \"elsewhere\", \"n\": 300,  } }\n"));
    // A reply that was asked for belongs to the caller.
    wuj_data_free(reply);
    wuj_data_free(req);

    /* No response holder: the reply is dropped. HELLO_WORLD is sent without a wait. */
    wuj_data_t *hello = wuj_data_create(WUJ_CMD_HELLO_WORLD);
    EXPECT_EQ(wuj_cmd(c, hello, nullptr), 0);
    wuj_data_free(hello);
    wuj_data_t *again = call("route");
    EXPECT_EQ(wuj_cmd(c, again, nullptr), 0);
    wuj_data_free(again);

    // Kept aside because the exit sets c->pid back to 0.
    pid_t pid = c->pid;
    wuj_data_t *bye = wuj_data_create(WUJ_CMD_EXIT);
    EXPECT_EQ(wuj_cmd(c, bye, nullptr), 0);
    wuj_data_free(bye);
    EXPECT_EQ(c->pid, 0);
    // Signal 0 only probes for the process. An ended but uncollected child would still be found,
    // so -1 shows that it was waited for.
    EXPECT_EQ(kill(pid, 0), -1); /* collected */
    Record r = record(c);
    // Call, hello, call and exit. The server's first message at the start is not among them, since
    // the record holds only what the server received.
    ASSERT_EQ(r.messages.size(), 4u);
    EXPECT_EQ(r.messages[0]["cmd"], "4");
    EXPECT_EQ(r.messages[0]["function_name"], "route");
    EXPECT_EQ(r.messages[0]["result"], "-2");
    EXPECT_EQ(r.messages[0]["args.k"], "v");
    EXPECT_EQ(r.messages[1]["cmd"], "3");
    EXPECT_EQ(r.messages[3]["cmd"], "2");
    EXPECT_TRUE(r.exited);
    EXPECT_TRUE(log.contains("The server for `plug' on file " +
                             std::string(vbuf_tostring(c->filename)) + " with pid " +
                             std::to_string(pid) + " exited with status 0\n"));
}

TEST_F(WujClient, TheFirstMessageDecidesTheStart) {
    // A start succeeds with 0 only if the first message has the right cmd and result 0. A nonzero
    // result is returned as it is, even beside a wrong cmd (5 with 4 gives 4), while a wrong cmd
    // alone gives 1.
    struct Case {
        const char *settings;
        int expect;
    } cases[] = {
        {"alive_result 7\n", 7},
        {"alive_cmd 5\n", 1},
        {"alive_cmd 5\nalive_result 4\n", 4},
        {"mask 2\n", 0},
    };
    for (const Case &k : cases) {
        wuj_client_t *c = client(k.settings);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(wuj_start(c), k.expect) << k.settings;
        if (k.expect) {
            // A failed start must not leave functions announced, or callers would take them as
            // present.
            EXPECT_EQ(c->function_mask, 0u) << k.settings;
        }
    }
}

TEST_F(WujClient, ReplyStatusIsTheResult) {
    wuj_client_t *c = client("status 3\nresult 0\n");
    ASSERT_NE(c, nullptr);
    wuj_data_t *req = call("before_send");
    wuj_data_t *reply = nullptr;
    // The result is 0, so the 3 can only come from the status. The reply is handed out all the
    // same and must be freed.
    EXPECT_EQ(wuj_cmd(c, req, &reply), 3);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->status, 3);
    wuj_data_free(reply);
    wuj_data_free(req);
}

TEST_F(WujClient, ExitToAnEndedServerSendsNothing) {
    wuj_client_t *c = client("mask 2\n");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(wuj_start(c), 0);
    pid_t pid = c->pid;
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // The signal is delivered asynchronously; without this wait the exit could still meet a living
    // server and be sent.
    ASSERT_TRUE(wait_ended(pid));
    wuj_data_t *bye = wuj_data_create(WUJ_CMD_EXIT);
    EXPECT_EQ(wuj_cmd(c, bye, nullptr), 0);
    wuj_data_free(bye);
    EXPECT_EQ(c->pid, 0);
    EXPECT_TRUE(said("wuj_reap_if_dead: server with pid " + std::to_string(pid) +
                     " was killed with signal 9\n"));
    EXPECT_TRUE(said("The server for `plug' on file " + std::string(vbuf_tostring(c->filename)) +
                     " with pid " + std::to_string(pid) + " was killed with signal 9\n"));
    // The exit returned 0 although nothing was sent: the dead server was noticed and collected
    // first.
    EXPECT_TRUE(record(c).messages.empty());

    /* The next call starts a new server. */
    wuj_data_t *req = call("route");
    EXPECT_EQ(wuj_cmd(c, req, nullptr), 0);
    wuj_data_free(req);
    EXPECT_GT(c->pid, 0);
    EXPECT_NE(c->pid, pid);
}

TEST_F(WujClient, NoClientNoStart) {
    // A null client is answered with 1, the same value as a failed start.
    EXPECT_EQ(wuj_start(nullptr), 1);
    wuj_data_t *d = call("route");
    EXPECT_EQ(wuj_cmd(nullptr, d, nullptr), 1);
    wuj_data_free(d);
}

/* The two waits of the limit run side by side, each client in its own thread. */
TEST_F(WujClient, SilentServersAreKilledAfterTheLimit) {
    // The start is answered as usual; only calls of the function "slow" get no reply.
    wuj_client_t *slow = client("mask 16\nsilent slow\n", "slow");
    wuj_client_t *missing = client("", "missing", dir.file("no-such-program"));
    ASSERT_NE(slow, nullptr);
    ASSERT_NE(missing, nullptr);
    // Started beforehand, so that its thread spends its time on the reply alone.
    ASSERT_EQ(wuj_start(slow), 0);
    pid_t slow_pid = slow->pid;

    int slow_rc = -1, missing_rc = -1;
    // A pointer that is not null, so that the null found later proves wuj_cmd cleared it on
    // failure.
    wuj_data_t *slow_reply = reinterpret_cast<wuj_data_t *>(1);
    auto t0 = std::chrono::steady_clock::now();
    std::thread a([&] {
        wuj_data_t *req = call("slow");
        slow_rc = wuj_cmd(slow, req, &slow_reply);
        wuj_data_free(req);
    });
    std::thread b([&] { missing_rc = wuj_start(missing); });
    a.join();
    b.join();
    auto waited = std::chrono::steady_clock::now() - t0;
    // Only a lower bound, with 500 ms of slack: a busy machine can make the wait longer but not
    // much shorter.
    EXPECT_GE(waited, std::chrono::milliseconds(WUJ_REPLY_TIMEOUT_MS - 500));

    EXPECT_EQ(slow_rc, 1);
    EXPECT_EQ(slow_reply, nullptr);
    EXPECT_EQ(slow->pid, 0);
    EXPECT_EQ(kill(slow_pid, 0), -1);
    EXPECT_TRUE(said("wuj_reap_if_dead: server with pid " + std::to_string(slow_pid) +
                     " was killed with signal 9\n"));

    EXPECT_EQ(missing_rc, 1);
    EXPECT_EQ(missing->pid, 0);
    // The pid of this child is unknown here, as missing->pid is 0 again, so only the beginning and
    // end of the message are matched.
    bool exit1 = false;
    for (const auto &m : log.messages())
        if (m.find("wuj_reap_if_dead: server with pid ") == 0 &&
            m.find(" exited with status 1\n") != std::string::npos)
            exit1 = true;
    EXPECT_TRUE(exit1);

    /* The next exchange starts a fresh server, which answers other calls. */
    wuj_data_t *req = call("route");
    wuj_data_t *reply = nullptr;
    EXPECT_EQ(wuj_cmd(slow, req, &reply), 0);
    EXPECT_NE(reply, nullptr);
    EXPECT_NE(slow->pid, slow_pid);
    wuj_data_free(reply);
    wuj_data_free(req);
    int starts = 0;
    // Each start records its argv0 once, so counting that line counts the processes started for
    // this file.
    for (const std::string &l : record(slow).start)
        if (l == "argv0=revedor") starts++;
    EXPECT_EQ(starts, 2);
}
