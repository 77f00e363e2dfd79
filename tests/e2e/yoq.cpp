// External-program connectors in the real daemon: a message submitted over SMPP is delivered
// by running a shell script with the message block on its standard input, and the script's
// exit status decides the receipt the submitter gets.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"

namespace {

bool eventually(const std::function<bool()> &cond, int ms = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

std::string hex(const std::string &s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool file_exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// A process that has ended (gone, or a zombie nobody reaped yet).
bool ended(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t paren = line.rfind(')');
    return paren == std::string::npos || line.compare(paren + 2, 1, "Z") == 0;
}

// Children of parent whose command line (the process title) starts with title.
std::vector<int> children_titled(int parent, const std::string &title) {
    std::vector<int> found;
    std::ifstream list("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                       "/children");
    int pid;
    while (list >> pid) {
        std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
        std::stringstream text;
        text << cmd.rdbuf();
        if (text.str().rfind(title, 0) == 0) found.push_back(pid);
    }
    return found;
}

class YoqDaemon : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    static int key(int n) { return 0x6c000000 | ((getpid() & 0xffff) << 8) | n; }
    // A connector named after the user routed to it, running script name.
    static std::string connector(const std::string &name, const std::string &program,
                                 const std::string &extra = "") {
        return "CONNECTOR " + name +
               " <\nPROTOCOL=YOQ\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=" + program + "\n" + extra +
               ">\n";
    }
    static void script(kuvtest::TestDir &dir, const std::string &name, const std::string &body,
                       mode_t mode = 0755) {
        dir.write(name, "#!/bin/sh\n" + body);
        chmod(dir.file(name).c_str(), mode);
    }
};

// Exit 0 completes the message: the receipt says DELIVERED. The program's input is the
// message block: the entry's id first, its type next, the text in hex last.
TEST_F(YoqDaemon, ExitZeroDeliversAndTheProgramReadsTheBlock) {
    kuvtest::KuvdStand stand(key(1), kuvtest::free_port(), "alice secret ROUTE=ok\n",
                             connector("ok", "ok.sh", "USE_RESPONSE=1\n"));
    script(stand.dir(), "ok.sh", "cat > \"$0.in\"\necho OK\nexit 0\n");
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    kuvtest::NodePeer client("smpp-peer.js",
                             {"client", std::to_string(stand.in_port()), "system_id=alice",
                              "password=secret", "receipt=1", "text=hello yoq"});
    std::string line;
    ASSERT_TRUE(client.until("submit_sm_resp", line, 20000));
    std::string id = kuvtest::json_field(line, "message_id");
    ASSERT_TRUE(client.until("\"deliver_sm\"", line, 30000))
        << stand.dir().read("log/connector.ok");
    EXPECT_NE(line.find("DELIVRD"), std::string::npos) << line;
    // USE_RESPONSE: the program's output is the text of the completed send (its line break
    // written as every control byte of a log line is).
    EXPECT_NE(stand.dir().read("log/connector.ok").find("SEND OK (info=\"0 OK\\x0a\")"),
              std::string::npos)
        << stand.dir().read("log/connector.ok");
    client.wait(15000);
    std::string in = stand.dir().read("ok.sh.in");
    EXPECT_EQ(in.rfind("1\t", 0), 0u) << in;
    EXPECT_NE(in.find("\n25\t"), std::string::npos) << in;
    EXPECT_EQ(in.find("\n25\t"), in.find('\n')) << "type is the second line: " << in;
    std::string last = "\n16\t" + hex("hello yoq") + "\n";
    ASSERT_GE(in.size(), last.size());
    EXPECT_EQ(in.substr(in.size() - last.size()), last) << in;
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(in.substr(0, in.find('\n')), "1\t" + id) << in;
    EXPECT_EQ(stand.stop(), 0);
}

// Exit 9 is a final failure: the receipt comes at once and the program ran once. A program
// that cannot be executed is retried: made executable, the message then goes through.
TEST_F(YoqDaemon, ExitNineFailsAtOnceAndUnexecutableIsRetried) {
    kuvtest::KuvdStand stand(key(2), kuvtest::free_port(),
                             "alice secret ROUTE=nine\nbob secret ROUTE=later\n",
                             connector("nine", "nine.sh") +
                                 connector("later", "later.sh", "RETRYTIME=1\nLOGLEVEL=DEBUG\n"));
    script(stand.dir(), "nine.sh", "echo run >> \"$0.runs\"\nexit 9\n");
    script(stand.dir(), "later.sh", "echo run >> \"$0.runs\"\nexit 0\n", 0644);
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");

    kuvtest::NodePeer nine("smpp-peer.js", {"client", std::to_string(stand.in_port()),
                                            "system_id=alice", "password=secret", "receipt=1"});
    std::string line;
    ASSERT_TRUE(nine.until("\"deliver_sm\"", line, 30000))
        << stand.dir().read("log/connector.nine");
    EXPECT_EQ(line.find("DELIVRD"), std::string::npos) << line;
    nine.wait(15000);
    EXPECT_EQ(stand.dir().read("nine.sh.runs"), "run\n");

    kuvtest::NodePeer later("smpp-peer.js", {"client", std::to_string(stand.in_port()),
                                             "system_id=bob", "password=secret", "receipt=1"});
    ASSERT_TRUE(later.until("submit_sm_resp", line, 20000));
    // The first try fails with 127 and leaves the message queued.
    ASSERT_TRUE(eventually([&] {
        return stand.dir().read("log/connector.later").find("exitstatus=127") != std::string::npos;
    })) << stand.dir().read("log/connector.later");
    EXPECT_FALSE(file_exists(stand.dir().file("later.sh.runs")));
    chmod(stand.dir().file("later.sh").c_str(), 0755);
    ASSERT_TRUE(later.until("\"deliver_sm\"", line, 60000))
        << stand.dir().read("log/connector.later");
    EXPECT_NE(line.find("DELIVRD"), std::string::npos) << line;
    later.wait(15000);
    EXPECT_EQ(stand.dir().read("later.sh.runs"), "run\n");
    EXPECT_EQ(stand.stop(), 0);
}

// A reload that changes the connector's program: the next message runs the new one.
TEST_F(YoqDaemon, AChangedAddressRunsTheNewProgram) {
    kuvtest::KuvdStand stand(key(4), kuvtest::free_port(), "alice secret ROUTE=sw\n",
                             connector("sw", "a.sh", "LOGLEVEL=DEBUG\n"));
    script(stand.dir(), "a.sh", "echo a >> \"$0.runs\"\n");
    script(stand.dir(), "b.sh", "echo b >> \"${0%b.sh}a.sh.runs\"\n");
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    auto submit = [&] {
        kuvtest::NodePeer client("smpp-peer.js",
                                 {"client", std::to_string(stand.in_port()), "system_id=alice",
                                  "password=secret", "receipt=1"});
        std::string line;
        EXPECT_TRUE(client.until("\"deliver_sm\"", line, 30000))
            << stand.dir().read("log/connector.sw");
        client.wait(15000);
    };
    submit();
    EXPECT_EQ(stand.dir().read("a.sh.runs"), "a\n");
    std::string cfg = stand.dir().read("server.cfg");
    size_t at = cfg.find("ADDRESS=a.sh");
    ASSERT_NE(at, std::string::npos);
    stand.dir().write("server.cfg", cfg.replace(at, 12, "ADDRESS=b.sh"));
    ASSERT_EQ(stand.run({"--reload"}), 0);
    submit();
    EXPECT_EQ(stand.dir().read("a.sh.runs"), "a\nb\n");
    EXPECT_NE(
        stand.dir().read("log/connector.sw").find("switch cmd to " + stand.dir().file("b.sh")),
        std::string::npos);
    EXPECT_EQ(stand.stop(), 0);
}

// A worker that dies while its program runs fails that try only: the message is retried
// through a new worker and goes through.
TEST_F(YoqDaemon, ALostWorkerIsReplacedAndTheMessageRetried) {
    kuvtest::KuvdStand stand(key(5), kuvtest::free_port(), "alice secret ROUTE=lost\n",
                             connector("lost", "lost.sh", "RETRYTIME=1\n"));
    script(stand.dir(), "lost.sh",
           "echo run >> \"$0.runs\"\n"
           "if [ ! -e \"$0.once\" ]; then touch \"$0.once\"; kill -9 $PPID; sleep 1; fi\n"
           "exit 0\n");
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    kuvtest::NodePeer client("smpp-peer.js", {"client", std::to_string(stand.in_port()),
                                              "system_id=alice", "password=secret", "receipt=1"});
    std::string line;
    ASSERT_TRUE(client.until("\"deliver_sm\"", line, 60000))
        << stand.dir().read("log/connector.lost");
    EXPECT_NE(line.find("DELIVRD"), std::string::npos) << line;
    client.wait(15000);
    EXPECT_EQ(stand.dir().read("lost.sh.runs"), "run\nrun\n");
    EXPECT_EQ(stand.stop(), 0);
}

// A program that never ends is killed after 30 seconds, once, and its message stays for a
// retry. When the daemon is killed, its fork helper does not outlive it.
TEST_F(YoqDaemon, ProgramKilledAfterThirtySecondsAndHelperEndsWithTheDaemon) {
    kuvtest::KuvdStand stand(key(3), kuvtest::free_port(), "alice secret ROUTE=slow\n",
                             connector("slow", "slow.sh", "RETRYTIME=600\nLOGLEVEL=DEBUG\n"));
    script(stand.dir(), "slow.sh", "echo $$ >> \"$0.pids\"\nexec sleep 100\n");
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    std::vector<int> helpers = children_titled(stand.pid(), "kuvd - fork helper");
    ASSERT_EQ(helpers.size(), 1u);
    kuvtest::NodePeer client("smpp-peer.js", {"client", std::to_string(stand.in_port()),
                                              "system_id=alice", "password=secret"});
    std::string line;
    ASSERT_TRUE(client.until("submit_sm_resp", line, 20000));
    client.wait(15000);
    ASSERT_TRUE(eventually([&] { return !stand.dir().read("slow.sh.pids").empty(); }));
    int sleeper = atoi(stand.dir().read("slow.sh.pids").c_str());
    ASSERT_GT(sleeper, 0);
    ASSERT_TRUE(eventually(
        [&] {
            return stand.dir().read("log/connector.slow").find("status=9, ifexited=0") !=
                   std::string::npos;
        },
        60000))
        << stand.dir().read("log/connector.slow");
    EXPECT_TRUE(ended(sleeper));
    EXPECT_EQ(stand.dir().read("slow.sh.pids"), std::to_string(sleeper) + "\n");

    stand.kill9();
    EXPECT_TRUE(eventually([&] { return ended(helpers[0]); }, 15000));
}

// The daemon stops while the program runs a message: the message is not lost, and the
// program runs it again once the daemon runs again.
TEST_F(YoqDaemon, AMessageRunningAtAStopIsRunAgainAfterTheRestart) {
    kuvtest::KuvdStand stand(key(9), kuvtest::free_port(), "alice secret ROUTE=slow\n",
                             connector("slow", "slow.sh", "RETRYTIME=1\n"));
    script(stand.dir(), "slow.sh",
           "echo run >> \"$0.runs\"\n"
           "if [ ! -e \"$0.started\" ]; then touch \"$0.started\"; exec sleep 100; fi\n"
           "cat > \"$0.in\"\nexit 0\n");
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    kuvtest::NodePeer client("smpp-peer.js",
                             {"client", std::to_string(stand.in_port()), "system_id=alice",
                              "password=secret", "text=hello yoq"});
    std::string line;
    ASSERT_TRUE(client.until("submit_sm_resp", line, 20000));
    std::string id = kuvtest::json_field(line, "message_id");
    client.wait(15000);
    ASSERT_TRUE(eventually([&] { return file_exists(stand.dir().file("slow.sh.started")); }))
        << stand.dir().read("log/connector.slow");
    EXPECT_EQ(stand.stop(), 0);
    EXPECT_FALSE(file_exists(stand.dir().file("slow.sh.in")));

    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    ASSERT_TRUE(eventually([&] { return file_exists(stand.dir().file("slow.sh.in")); }, 60000))
        << stand.dir().read("log/connector.slow") << stand.dir().read("log/kuvd.log");
    EXPECT_EQ(stand.stop(), 0);
    std::string in = stand.dir().read("slow.sh.in");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(in.substr(0, in.find('\n')), "1\t" + id) << in;
}

}  // namespace
