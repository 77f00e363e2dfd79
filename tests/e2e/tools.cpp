// kuvsend and kuvclient against the real daemon: a QRP and an SMPP connector on loopback, the
// npm smpp fake SMSC behind the outgoing connector, and a client.cfg in the tools' base
// directory. The tools run as child processes; their output and exit status are checked.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/testdir.h"

#ifndef KUVSEND_BIN
#error "KUVSEND_BIN names the kuvsend program under test"
#endif

namespace {

struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Runs a tool with KUVDIR=dir and standard input from input; waits at most 60 s.
ToolRun run_tool(const char *bin, const std::string &dir, const std::vector<std::string> &args,
                 const std::string &input = "") {
    ToolRun r;
    int o[2], e[2], in[2];
    if (pipe(o) || pipe(e) || pipe(in)) return r;
    pid_t pid = fork();
    if (pid == 0) {
        setenv("KUVDIR", dir.c_str(), 1);
        dup2(in[0], 0);
        dup2(o[1], 1);
        dup2(e[1], 2);
        for (int fd : {o[0], o[1], e[0], e[1], in[0], in[1]}) close(fd);
        std::vector<char *> argv{const_cast<char *>(bin)};
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(bin, argv.data());
        _exit(127);
    }
    close(o[1]);
    close(e[1]);
    close(in[0]);
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    fcntl(o[0], F_SETFL, O_NONBLOCK);
    fcntl(e[0], F_SETFL, O_NONBLOCK);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int st = 0;
    for (;;) {
        char buf[512];
        ssize_t n;
        while ((n = read(o[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
        while ((n = read(e[0], buf, sizeof buf)) > 0) r.err.append(buf, size_t(n));
        if (waitpid(pid, &st, WNOHANG) == pid) break;
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    char buf[512];
    ssize_t n;
    while ((n = read(o[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
    while ((n = read(e[0], buf, sizeof buf)) > 0) r.err.append(buf, size_t(n));
    close(o[0]);
    close(e[0]);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class Tools : public ::testing::Test {
   protected:
    std::unique_ptr<kuvtest::NodePeer> smsc;
    std::unique_ptr<kuvtest::KuvdStand> stand;
    kuvtest::TestDir home;  // the tools' base directory
    int qrp_port = -1;

    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        smsc =
            std::make_unique<kuvtest::NodePeer>("smpp-peer.js", std::vector<std::string>{"server"});
        std::string line;
        ASSERT_TRUE(smsc->until("listening", line, 15000));
        int port = std::stoi(kuvtest::json_field(line, "port"));
        qrp_port = kuvtest::free_port();
        int key = 0x6d000000 | ((getpid() & 0xffff) << 8);
        stand = std::make_unique<kuvtest::KuvdStand>(
            key, port, "alice secret ROUTE=out\nadmin adminpw ADMIN ROUTE=out\n",
            "CONNECTOR qrp <\nTYPE=INCOMING\nPROTOCOL=QRP\nADDRESS=127.0.0.1:" +
                std::to_string(qrp_port) + "\nINSTANCES=3\nUSERS=users.txt\n>\n");
        ASSERT_TRUE(stand->start()) << stand->dir().read("kuvd.out");
        for (int i = 0; i < 100 && !kuvtest::port_open(qrp_port); i++) usleep(50000);
        config("HOST=127.0.0.1\nPORT=" + std::to_string(qrp_port) +
               "\nUSERNAME=alice\nPASSWORD=secret\n");
    }
    void config(const std::string &text) { home.write("client.cfg", text); }
    ToolRun send(const std::vector<std::string> &args) {
        return run_tool(KUVSEND_BIN, home.path(), args);
    }
    bool smsc_got(const std::string &text, int ms = 15000) {
        for (const std::string &l : smsc->seen())
            if (l.find("\"submit_sm\"") != std::string::npos && l.find(text) != std::string::npos)
                return true;
        std::string line;
        return smsc->until(text, line, ms);
    }
};

TEST_F(Tools, KuvsendOverQrpPrintsTheIdAndReachesTheSmsc) {
    ToolRun r = send({"4670000001", "hello tools"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_GT(std::stoll(r.out), 0) << r.out;
    EXPECT_TRUE(smsc_got("hello tools"));

    r = send({"--quiet", "4670000001", "quiet one"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
}

TEST_F(Tools, LayerFailuresEndWithTheirStatus) {
    std::string port = std::to_string(qrp_port);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"--x", "1", "a"},
         4,
         "Invalid option --x\nRun \"kuvsend --help\" for more information on options.\nWrong "
         "arguments\n"},
        {{"1"}, 4, "Wrong arguments\n"},
        {{"1", "a", "--host"}, 4, "Wrong arguments\n"},
        {{"--host"}, 1, "Option --host requires an argument.\n"},
        {{"--password", "bad", "1", "a"}, 5, "Authentication failed.\n"},
        {{"--hex", "1", "abc"}, 4, "Not a valid hex message.\nWrong arguments\n"},
        {{"--protocol", "OIS", "1", "a"}, 6, "Protocol not supported.\n"},
        {{"--help"}, 0, ""},
        {{std::string(256, '4'), "a"},
         4,
         "Wrong arguments\nRecipient longer than 255 characters.\n"},
    };
    for (const Case &c : cases) {
        ToolRun r = send(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.out;
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out) << c.args[0];
        }
    }
    // A refused connection, loud and quiet.
    int closed = kuvtest::free_port();
    ToolRun r = send({"--port", std::to_string(closed), "1", "a"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out,
              "Could not connect to server, errno=111.\n"
              "Is it running and does it have a connector for me?\n");
    r = send({"-q", "--port", std::to_string(closed), "1", "a"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
}

TEST_F(Tools, ClientConfigIsReadAsWritten) {
    std::string port = std::to_string(qrp_port);
    // Two PORT lines run together; a blank before "=" makes an unknown key.
    config("# comment\nHOST = 127.0.0.1\nPORT=" + port.substr(0, 2) + "\nPORT=" + port.substr(2) +
           "\nUSERNAME=alice\nPASSWORD=secret\n");
    ToolRun r = send({"1", "a"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Server host missing.\n");
    r = send({"--host", "127.0.0.1", "4670000002", "joined port"});
    EXPECT_EQ(r.status, 0) << r.out;

    unlink(home.file("client.cfg").c_str());
    r = send({"--host", "127.0.0.1", "--port", port, "--username", "alice", "--password", "secret",
              "1", "a"});
    EXPECT_EQ(r.status, 4) << r.out;
}

TEST_F(Tools, BatchStopsAtABadLineAndEndsTheBatch) {
    home.write("batch.txt", "4670000003 first of batch\n\n4670000004\n4670000005 never\n");
    ToolRun r = send({"--batch", home.file("batch.txt")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "kuvsend: parse error on line 3 in file `" + home.file("batch.txt") + "'\n");
    EXPECT_TRUE(smsc_got("first of batch"));
}

}  // namespace
