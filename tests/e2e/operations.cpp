// Running the daemon as a service over its first weeks, as its operator does: the example
// service unit's commands as systemd runs them, and an outside log rotation that renames the
// files kuvd writes and asks for a --reload, after which every log (the general one, and the
// event log of a connector whose session stays bound through the reload) goes on in a fresh
// file of its name.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/execplan.h"
#include "support/ports.h"
#include "support/smppraw.h"
#include "support/testdir.h"

namespace {

int unique_key() {
    static int n = 0;
    return 0x6e000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// A bound SMPP client of the stand's incoming connector (account alice).
struct SmppSession {
    kuvtest::RawClient c;
    uint32_t seq = 1;
    explicit SmppSession(int port) : c(port) {}
    bool bind() {
        kuvtest::Pdu p;
        return c.ok() && c.send(0x00000002, seq++, kuvtest::bind_body("alice", "secret", 0x34)) &&
               c.read(p, 10000) && p.status == 0;
    }
    // The message id the gateway answered with, or "" when the submit was refused.
    std::string submit(const std::string &text) {
        kuvtest::Pdu r;
        if (!c.send(0x00000004, seq++, kuvtest::submit_body(text)) || !c.read(r, 10000) ||
            r.status != 0)
            return "";
        return std::string(r.body.c_str());
    }
};

// A program of the unit run with its environment; its exit status, or -1 when it did not end
// within 60 s (it is then killed). With wait false the process id instead.
int run_unit_command(const std::vector<std::string> &words, const std::vector<std::string> &env,
                     bool wait = true) {
    std::vector<std::string> args(words.begin() + 1, words.end());
    kuvtest::ExecPlan plan(KUVD_BIN, args, env);
    pid_t pid = fork();
    if (pid == 0) plan.exec();
    if (!wait || pid < 0) return pid;
    int st = 0;
    for (int i = 0; i < 1200; i++) {
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
}

// The example unit's commands (the installed kuvd replaced by the one built here, the base
// and log directories by the test's): the foreground start serves, the reload and the stop
// answer 0 and the foreground process then ends with 0, the logs are where KUVLOGDIR says,
// and a start refused for a mistake in the configuration ends with the status the unit does
// not restart for.
TEST(Operations, TheExampleServiceUnitRunsAsWritten) {
    std::ifstream unit(std::string(KUV_SOURCE_DIR) + "/examples/kuvd.service");
    ASSERT_TRUE(unit.good());
    std::map<std::string, std::vector<std::string>> exec;
    std::vector<std::string> env;
    std::string noretry, line;
    while (std::getline(unit, line)) {
        size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "Environment") env.push_back(value);
        if (key == "RestartPreventExitStatus") noretry = value;
        if (key.rfind("Exec", 0) == 0) {
            std::istringstream words(value);
            for (std::string w; words >> w;) exec[key].push_back(w);
        }
    }
    for (const char *k : {"ExecStart", "ExecReload", "ExecStop"})
        ASSERT_GE(exec[k].size(), 2u) << k;
    EXPECT_EQ(exec["ExecStart"][1], "--fg");
    int smsc_port = kuvtest::free_port();
    ASSERT_GT(smsc_port, 0);
    kuvtest::KuvdStand kuvd(unique_key(), smsc_port);
    const std::string logdir = kuvd.dir().file("var-log-kuv");
    for (std::string &e : env) {
        if (e.rfind("KUVDIR=", 0) == 0) e = "KUVDIR=" + kuvd.dir().path();
        if (e.rfind("KUVLOGDIR=", 0) == 0) e = "KUVLOGDIR=" + logdir;
    }
    pid_t daemon = run_unit_command(exec["ExecStart"], env, false);
    ASSERT_GT(daemon, 0);
    for (int i = 0; i < 600 && !kuvtest::port_open(kuvd.in_port()); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(kuvtest::port_open(kuvd.in_port()));
    EXPECT_EQ(run_unit_command(exec["ExecReload"], env), 0);
    EXPECT_EQ(run_unit_command(exec["ExecStop"], env), 0);
    int st = -1;
    for (int i = 0; i < 600 && waitpid(daemon, &st, WNOHANG) != daemon; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    if (!WIFEXITED(st)) kill(daemon, SIGKILL), waitpid(daemon, &st, 0);
    EXPECT_TRUE(has(kuvd.dir().read("var-log-kuv/general"), "kuvd will shut down"))
        << "the logs are not in KUVLOGDIR";

    kuvd.dir().write("users.txt", "alice secret ROUTE=out\nbroken\n");
    EXPECT_EQ(std::to_string(run_unit_command(exec["ExecStart"], env)), noretry);
}

TEST(Operations, AReloadReopensEveryLogABoundSessionsToo) {
    int smsc_port = kuvtest::free_port();  // nothing listens: the messages stay queued
    ASSERT_GT(smsc_port, 0);
    kuvtest::KuvdStand kuvd(unique_key(), smsc_port);
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    SmppSession session(kuvd.in_port());
    ASSERT_TRUE(session.bind());
    auto submit = [&](const std::string &text) { return session.submit(text); };
    // A line naming the id in the file, waiting for it at most 10 s.
    auto logged = [&](const std::string &file, const std::string &id) {
        for (int i = 0; i < 200; i++) {
            if (has(kuvd.dir().read(file), " 001:" + id + " ")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    std::string before = submit("before the rotation");
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(logged("log/connector.in", before)) << kuvd.dir().read("log/connector.in");

    // The outside rotation: the files are renamed, then the daemon is asked to reload.
    for (const char *f : {"log/connector.in", "log/general"})
        ASSERT_EQ(rename(kuvd.dir().file(f).c_str(), (kuvd.dir().file(f) + ".1").c_str()), 0);
    EXPECT_EQ(kuvd.run({"--reload"}), 0);
    std::string after = submit("after the rotation");
    ASSERT_FALSE(after.empty());
    EXPECT_TRUE(logged("log/connector.in", after))
        << "the bound session's log went on in the renamed file:\n"
        << kuvd.dir().read("log/connector.in.1");
    EXPECT_FALSE(has(kuvd.dir().read("log/connector.in.1"), " 001:" + after + " "));
    EXPECT_TRUE(has(kuvd.dir().read("log/connector.in.1"), " 001:" + before + " "));
    EXPECT_EQ(kuvd.stop(), 0);
    EXPECT_TRUE(has(kuvd.dir().read("log/general"), "kuvd will shut down"))
        << "the general log went on in the renamed file";
}

// The stores hold ids that the id file does not know of (a restore without the file, or from
// copies taken apart): the next id goes on after the highest the stores hold, instead of one
// that a message, and its report, carry already.
TEST(Operations, ARestoreWithoutTheIdFileHandsOutNoIdAgain) {
    int smsc_port = kuvtest::free_port();  // nothing listens: the messages stay queued
    ASSERT_GT(smsc_port, 0);
    kuvtest::KuvdStand kuvd(unique_key(), smsc_port, "alice secret ROUTE=out\n", "IDWINDOW=1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    std::string last;
    {
        SmppSession session(kuvd.in_port());
        ASSERT_TRUE(session.bind());
        for (int i = 0; i < 3; i++) {
            last = session.submit("before the restore " + std::to_string(i));
            ASSERT_FALSE(last.empty());
        }
    }
    EXPECT_EQ(kuvd.stop(), 0);
    ASSERT_EQ(unlink(kuvd.dir().file("spool/seqno2").c_str()), 0) << "the id file";
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    SmppSession session(kuvd.in_port());
    ASSERT_TRUE(session.bind());
    std::string next = session.submit("after the restore");
    ASSERT_FALSE(next.empty());
    EXPECT_GT(std::stoll(next), std::stoll(last));
    EXPECT_TRUE(has(
        kuvd.dir().read("log/general"),
        "kuvd: the id file was behind the stores, which hold id " + last + ": ids go on after it"))
        << kuvd.dir().read("log/general");
    EXPECT_EQ(kuvd.stop(), 0);
}

}  // namespace
