// kuvsend and kuvclient against the real daemon: a QRP and an SMPP connector on loopback, the
// npm smpp fake SMSC behind the outgoing connector, and a client.cfg in the tools' base
// directory. The tools run as child processes; their output and exit status are checked.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/cimd2peer.h"
#include "support/smppserver.h"
#include "support/testdir.h"
#include "support/ucppeer.h"

#ifndef KUVSEND_BIN
#error "KUVSEND_BIN names the kuvsend program under test"
#endif

namespace {

struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Runs a tool with KUVDIR=dir, the environment lines env ("NAME=value") and standard input
// from input; waits at most 60 s.
ToolRun run_tool(const char *bin, const std::string &dir, const std::vector<std::string> &args,
                 const std::string &input = "", const std::vector<std::string> &env = {}) {
    ToolRun r;
    int o[2], e[2], in[2];
    if (pipe(o) || pipe(e) || pipe(in)) return r;
    std::vector<std::string> vars{"KUVDIR=" + dir};
    vars.insert(vars.end(), env.begin(), env.end());
    kuvtest::ExecPlan plan(bin, args, vars);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(o[1], 1);
        dup2(e[1], 2);
        for (int fd : {o[0], o[1], e[0], e[1], in[0], in[1]}) close(fd);
        plan.exec();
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

// A scripted QRP peer on loopback for replies the daemon does not give: it accepts one
// connection, records each frame (operation and options) and writes back what reply()
// returns for it (nothing when empty). Its thread ends when the client closes.
struct QrpFrameSeen {
    int op = -1;
    std::multimap<int, std::string> options;
    bool has(int key) const { return options.count(key) > 0; }
    std::string get(int key) const {
        auto it = options.find(key);
        return it == options.end() ? "" : it->second;
    }
};

class QrpResponder {
   public:
    using Reply = std::function<std::string(const QrpFrameSeen &)>;
    explicit QrpResponder(Reply reply) : reply_(std::move(reply)) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listen_fd_, 4);
        socklen_t len = sizeof a;
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~QrpResponder() {
        shutdown(listen_fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(listen_fd_);
    }
    int port() const { return port_; }
    std::vector<QrpFrameSeen> frames() {
        std::lock_guard<std::mutex> g(lock_);
        return frames_;
    }
    // Frame text for the reply op with the options given.
    static std::string frame(int op, const std::vector<std::pair<int, std::string>> &opts) {
        char head[8];
        snprintf(head, sizeof head, "%03d\n", op);
        std::string f = "\x02" + std::string(head);
        for (auto &o : opts) f += std::to_string(o.first) + ":" + o.second + "\n";
        return f + "\x03";
    }

   private:
    void serve() {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0) return;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        std::string buf;
        char chunk[4096];
        for (;;) {
            size_t etx;
            while ((etx = buf.find('\x03')) == std::string::npos) {
                pollfd q{fd, POLLIN, 0};
                if (poll(&q, 1, 60000) <= 0) goto done;
                ssize_t n = read(fd, chunk, sizeof chunk);
                if (n <= 0) goto done;
                buf.append(chunk, size_t(n));
            }
            {
                std::string f = buf.substr(0, etx);
                buf.erase(0, etx + 1);
                QrpFrameSeen seen;
                size_t stx = f.find('\x02');
                if (stx != std::string::npos) f.erase(0, stx + 1);
                seen.op = atoi(f.c_str());
                size_t pos = f.find('\n');
                while (pos != std::string::npos && pos + 1 < f.size()) {
                    size_t end = f.find('\n', pos + 1);
                    std::string line = f.substr(
                        pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
                    size_t colon = line.find(':');
                    if (colon != std::string::npos)
                        seen.options.emplace(atoi(line.c_str()), line.substr(colon + 1));
                    pos = end;
                }
                {
                    std::lock_guard<std::mutex> g(lock_);
                    frames_.push_back(seen);
                }
                std::string r = reply_(seen);
                if (!r.empty() && write(fd, r.data(), r.size()) < 0) break;
            }
        }
    done:
        close(fd);
    }
    Reply reply_;
    int listen_fd_ = -1, port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::vector<QrpFrameSeen> frames_;
};

// A LOGON reply that admits, then what more() gives for the other operations.
QrpResponder::Reply admit(std::function<std::string(const QrpFrameSeen &)> more) {
    return [more](const QrpFrameSeen &f) -> std::string {
        if (f.op == 1) return QrpResponder::frame(101, {{40, "0"}, {105, "1"}});
        if (f.op == 3) return QrpResponder::frame(103, {{40, "0"}});
        return more(f);
    };
}

// Runs a tool on a pseudo-terminal (line editing needs one), types input and reads what
// the terminal shows until the tool ends (at most 60 s).
ToolRun run_pty(const char *bin, const std::string &dir, const std::vector<std::string> &args,
                const std::string &input) {
    ToolRun r;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return r;
    if (pid == 0) {
        setenv("KUVDIR", dir.c_str(), 1);
        setenv("TERM", "dumb", 1);
        std::vector<char *> argv{const_cast<char *>(bin)};
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(bin, argv.data());
        _exit(127);
    }
    size_t typed = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        // One line at a time, each once the previous one was answered by a prompt.
        if (typed < input.size() && r.out.size() >= 2 &&
            r.out.compare(r.out.size() - 2, 2, "> ") == 0) {
            size_t nl = input.find('\n', typed);
            size_t n = (nl == std::string::npos ? input.size() : nl + 1) - typed;
            if (write(master, input.data() + typed, n) < 0) break;
            typed += n;
        }
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            char buf[1024];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            r.out.append(buf, size_t(n));
        }
    }
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    close(master);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class Tools : public ::testing::Test {
   protected:
    std::unique_ptr<kuvtest::NodePeer> smsc;
    std::unique_ptr<kuvtest::KuvdStand> stand;
    kuvtest::TestDir home;  // the tools' base directory
    int qrp_port = -1;
    int smsc_port = -1;  // the fake SMSC's, behind the daemon's outgoing connector

    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        smsc =
            std::make_unique<kuvtest::NodePeer>("smpp-peer.js", std::vector<std::string>{"server"});
        std::string line;
        ASSERT_TRUE(smsc->until("listening", line, 15000));
        int port = smsc_port = std::stoi(kuvtest::json_field(line, "port"));
        qrp_port = kuvtest::free_port();
        int key = 0x6d000000 | ((getpid() & 0xffff) << 8);
        stand = std::make_unique<kuvtest::KuvdStand>(
            key, port, "alice secret ROUTE=out\nadmin adminpw ADMIN ROUTE=out\n",
            "CONNECTOR qrp <\nTYPE=INCOMING\nPROTOCOL=QRP\nADDRESS=127.0.0.1:" +
                std::to_string(qrp_port) + "\nINSTANCES=3\nUSERS=users.txt\n>\n",
            "LOGPDU=1\n");
        ASSERT_TRUE(stand->start()) << stand->dir().read("kuvd.out");
        for (int i = 0; i < 100 && !kuvtest::port_open(qrp_port); i++) usleep(50000);
        config("HOST=127.0.0.1\nPORT=" + std::to_string(qrp_port) +
               "\nUSERNAME=alice\nPASSWORD=secret\n");
    }
    void config(const std::string &text) { home.write("client.cfg", text); }
    ToolRun send(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) {
        return run_tool(KUVSEND_BIN, home.path(), args, "", env);
    }
    // The fake SMSC's line of the submit_sm to dest, waiting at most 15 s; "" when none came.
    std::string smsc_submit(const std::string &dest) {
        std::string to = "\"destination_addr\":\"" + dest + "\"";
        for (const std::string &l : smsc->seen())
            if (l.find("\"submit_sm\"") != std::string::npos && l.find(to) != std::string::npos)
                return l;
        std::string line;
        return smsc->until(to, line, 15000) ? line : "";
    }
    bool smsc_got(const std::string &text, int ms = 15000) {
        for (const std::string &l : smsc->seen())
            if (l.find("\"submit_sm\"") != std::string::npos && l.find(text) != std::string::npos)
                return true;
        std::string line;
        return smsc->until(text, line, ms);
    }
};

// client.cfg holds the password the tools log on with: each tool warns when others may read
// it, as ssh does for a key, and works on all the same; a private one is read without a word.
TEST_F(Tools, AClientConfigOthersMayReadIsWarnedAbout) {
    const std::string warning = "WARNING: `" + home.file("client.cfg") +
                                "' holds the password the tools log on with and is readable by "
                                "others (mode 0604)";
    for (mode_t mode : {mode_t(0604), mode_t(0600)}) {
        ASSERT_EQ(chmod(home.file("client.cfg").c_str(), mode), 0);
        for (const char *bin : {KUVSEND_BIN, KUVCLIENT_BIN, KUVSTAT_BIN}) {
            std::vector<std::string> args;
            if (std::string(bin) == KUVSEND_BIN) args = {"4670000009", "loose config"};
            ToolRun r =
                run_tool(bin, home.path(), args, std::string(bin) == KUVCLIENT_BIN ? "quit\n" : "");
            EXPECT_EQ(r.err.find(warning) != std::string::npos, mode == 0604)
                << bin << " " << std::oct << mode << "\n"
                << r.err;
        }
    }
}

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
         "Recipient longer than 255 characters.\nWrong arguments\n"},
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
}

// Without client.cfg the command line alone connects, --help still helps, and a setting that
// neither gives is explained on standard error with the file's path.
TEST_F(Tools, WithoutClientConfigTheCommandLineIsEnough) {
    std::string port = std::to_string(qrp_port);
    unlink(home.file("client.cfg").c_str());
    ToolRun r = send({"--host", "127.0.0.1", "--port", port, "--username", "alice", "--password",
                      "secret", "4670000006", "no config file"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_GT(std::stoll("0" + r.out), 0) << r.out;
    EXPECT_TRUE(smsc_got("no config file"));

    for (const char *bin : {KUVSEND_BIN, KUVCLIENT_BIN, KUVSTAT_BIN}) {
        r = run_tool(bin, home.path(), {"--help"});
        EXPECT_EQ(r.status, 0) << bin << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("Syntax:\n"), std::string::npos) << bin << "\n" << r.out;
        EXPECT_NE(r.out.find("--host <host>"), std::string::npos) << bin << "\n" << r.out;
        if (std::string(bin) == KUVSTAT_BIN) {
            EXPECT_NE(r.out.find("--zentrax "), std::string::npos) << r.out;
        }

        std::vector<std::string> args{"--port", port, "--username", "alice", "--password", "x"};
        if (std::string(bin) == KUVSEND_BIN) args.insert(args.end(), {"1", "a"});
        r = run_tool(bin, home.path(), args);
        EXPECT_EQ(r.status, 4) << bin;
        EXPECT_NE(r.err.find("Could not read `" + home.file("client.cfg") +
                             "': No such file or directory.\n"),
                  std::string::npos)
            << bin << "\n"
            << r.err;
        EXPECT_NE(r.err.find("--host"), std::string::npos) << r.err;
    }
}

// Lines of only digits: the ids a batch printed.
std::vector<std::string> id_lines(const std::string &out) {
    std::vector<std::string> ids;
    std::istringstream lines(out);
    std::string l;
    while (std::getline(lines, l))
        if (!l.empty() && l.find_first_not_of("0123456789") == std::string::npos) ids.push_back(l);
    return ids;
}

// A line that cannot be read is named and the batch goes on: every good line is sent, and the
// batch ends with the bad line's status.
TEST_F(Tools, BatchGoesOnPastABadLineAndNamesIt) {
    home.write("batch.txt",
               "# a comment\n4670000003 first of batch\n\n  # another one\n4670000007 second of "
               "batch\n4670000004\n4670000005 after the bad line\n4670000009\n");
    ToolRun r = send({"--batch", home.file("batch.txt")});
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_EQ(r.err, "kuvsend: parse error on line 6 in file `" + home.file("batch.txt") +
                         "'\nkuvsend: parse error on line 8 in file `" + home.file("batch.txt") +
                         "'\n");
    ASSERT_EQ(id_lines(r.out).size(), 3u) << r.out;
    EXPECT_EQ(r.out.size(),
              id_lines(r.out)[0].size() + id_lines(r.out)[1].size() + id_lines(r.out)[2].size() + 3)
        << r.out;
    EXPECT_TRUE(smsc_got("first of batch"));
    EXPECT_TRUE(smsc_got("second of batch"));
    EXPECT_TRUE(smsc_got("after the bad line"));
    for (const std::string &l : smsc->seen())
        EXPECT_EQ(l.find("comment"), std::string::npos) << "a comment line was sent: " << l;

    // Over SMPP too: an id for each message, and the same verdict.
    r = send({"--protocol", "SMPP", "--port", std::to_string(stand->in_port()), "--batch",
              home.file("batch.txt")});
    EXPECT_EQ(r.status, 4) << r.out << r.err;
    EXPECT_EQ(id_lines(r.out).size(), 3u) << r.out;

    home.write("good.txt", "4670000008 all good\n# done\n");
    r = send({"--batch", home.file("good.txt")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(id_lines(r.out).size(), 1u) << r.out;
    EXPECT_EQ(r.err, "");
}

// Lines of white space of any kind are skipped; a line that is not "recipient text", one that
// begins with a NUL byte among them, is named with the parse error and sends nothing: no
// message goes out without a recipient. The lines after it are sent.
TEST_F(Tools, BatchSkipsBlankLinesAndRefusesLinesOfNoForm) {
    const std::string lines[] = {
        "\v\f\n",
        " \r \t\n",
        "4670000050 first of batch\n",
        std::string("\0", 1) + "4670000051 zero-led\n",
        "4670000052 after it\n",
    };
    std::string batch;
    for (const std::string &l : lines) batch += l;
    home.write("batch.txt", batch);
    for (const char *protocol : {"QRP", "SMPP"}) {
        SCOPED_TRACE(protocol);
        std::string port =
            std::to_string(std::string(protocol) == "QRP" ? qrp_port : stand->in_port());
        ToolRun r =
            send({"--protocol", protocol, "--port", port, "--batch", home.file("batch.txt")});
        EXPECT_EQ(r.status, 4) << r.out << r.err;
        EXPECT_EQ(r.err,
                  "kuvsend: parse error on line 4 in file `" + home.file("batch.txt") + "'\n");
        EXPECT_EQ(id_lines(r.out).size(), 2u) << r.out;
    }
    EXPECT_TRUE(smsc_got("first of batch"));
    EXPECT_TRUE(smsc_got("after it"));
    for (const std::string &l : smsc->seen()) {
        EXPECT_EQ(l.find("\"destination_addr\":\"\""), std::string::npos) << l;
        EXPECT_EQ(l.find("zero-led"), std::string::npos) << l;
    }
}

// A message the daemon refuses in a batch is named with its line, and the batch ends with its
// status once the rest was sent.
TEST_F(Tools, BatchReportsARefusedLine) {
    QrpResponder peer(admit([](const QrpFrameSeen &f) -> std::string {
        if (f.op != 2) return QrpResponder::frame(f.op + 100, {{40, "0"}});
        if (f.get(8) == "4670000002") return QrpResponder::frame(102, {{40, "20"}});
        return QrpResponder::frame(102, {{40, "0"}, {1, "4" + f.get(8).substr(7)}});
    }));
    home.write("batch.txt", "4670000001 one\n4670000002 two\n4670000003 three\n");
    ToolRun r = send({"--port", std::to_string(peer.port()), "--batch", home.file("batch.txt")});
    EXPECT_EQ(r.status, 20) << r.out << r.err;
    EXPECT_EQ(r.out, "4001\n4003\n");
    EXPECT_EQ(r.err, "kuvsend: line 2 in file `" + home.file("batch.txt") + "': No valid route\n");
    std::vector<int> ops;
    for (const QrpFrameSeen &f : peer.frames()) ops.push_back(f.op);
    EXPECT_EQ(ops, (std::vector<int>{1, 2, 2, 2, 3}));
}

TEST_F(Tools, RepliesTheDaemonDoesNotGive) {
    struct Case {
        std::vector<std::pair<int, std::string>> logon, send;
        int status;
        std::string out;
    } cases[] = {
        {{}, {}, 5, "Unknown error.\n"},  // a LOGON reply without RETCODE
        {{{40, "16"}}, {}, 5, "Not enough credits.\n"},
        {{{40, "10"}}, {}, 5, "No access to server.\n"},
        {{{40, "0"}}, {{1, "77"}, {40, "17"}}, 17, "77\nHigh load on server, come back later.\n"},
        {{{40, "0"}}, {{1, "78"}, {40, "17"}, {170, "Try at noon"}}, 17, "78\nTry at noon\n"},
        {{{40, "0"}}, {{1, "79"}}, 101, "79\nUnknown error, -1.\n"},
    };
    for (const Case &c : cases) {
        QrpResponder peer([&c](const QrpFrameSeen &f) -> std::string {
            if (f.op == 1) return QrpResponder::frame(101, c.logon);
            if (f.op == 2) return QrpResponder::frame(102, c.send);
            return QrpResponder::frame(f.op + 100, {{40, "0"}});
        });
        ToolRun r = send({"--port", std::to_string(peer.port()), "4670000009", "x"});
        EXPECT_EQ(r.status, c.status) << c.out;
        EXPECT_EQ(r.out, c.out);
    }
}

// A socket listening on a loopback port the system chose, for a peer of one connection; -1
// when none could be made.
int loopback_listener(int *port) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(lfd, 1) != 0 || getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (lfd >= 0) close(lfd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return lfd;
}

TEST_F(Tools, ThePasswordLeavesTheCommandLine) {
    // A peer that takes the connection and never answers keeps kuvsend waiting at its logon.
    int lport = 0;
    int lfd = loopback_listener(&lport);
    ASSERT_GE(lfd, 0);
    std::string port = std::to_string(lport);
    kuvtest::ExecPlan plan(KUVSEND_BIN,
                           {"--port", port, "--password", "hushhush", "--debug", "1", "x"},
                           {"KUVDIR=" + home.path()});
    const std::string output = home.file("out");
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        plan.exec();
    }
    pollfd p{lfd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    int conn = accept(lfd, nullptr, nullptr);
    // The LOGON frame is written after the options were read.
    char buf[512];
    std::string logon;
    pollfd q{conn, POLLIN, 0};
    while (logon.find('\x03') == std::string::npos && poll(&q, 1, 30000) == 1) {
        ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        logon.append(buf, size_t(n));
    }
    EXPECT_NE(logon.find("023:hushhush"), std::string::npos) << "the server still gets it";
    std::string cmdline;
    int fd = open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY);
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) cmdline.append(buf, size_t(n));
    if (fd >= 0) close(fd);
    EXPECT_NE(cmdline.find("--password"), std::string::npos);
    EXPECT_EQ(cmdline.find("hush"), std::string::npos) << cmdline;
    close(conn);
    close(lfd);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 5) << "no response from server";
    std::string printed = home.read("out");
    EXPECT_NE(printed.find("No response from server."), std::string::npos) << printed;
    EXPECT_EQ(printed.find("hush"), std::string::npos) << "not even with --debug";
}

TEST_F(Tools, KuvclientSendsThroughTheDaemon) {
    std::string port = std::to_string(qrp_port);
    ToolRun r =
        run_pty(KUVCLIENT_BIN, home.path(), {"--username", "admin", "--password", "adminpw"},
                "send 4670000011 \"two words\"\nhelp reschedule\ndisplayentries 3\n"
                "\x10\nsend 1 \"a\"b\nquit\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Kuvana client"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Administrator: YES"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("127.0.0.1:" + port + " (top)> "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Sent message ok, id="), std::string::npos) << r.out;
    // The help ends without a line end: the prompt follows on its line.
    EXPECT_NE(r.out.find("efficiency.127.0.0.1:" + port + " (top)> "), std::string::npos);
    // Ctrl-P brings back the line before from the history.
    size_t first = r.out.find("displayentries is now 3");
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("displayentries is now 3", first + 1), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Syntax error"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Bye..."), std::string::npos);
    EXPECT_EQ(r.out.find("quit\r\n"), std::string::npos) << "the syntax error ended it";
    EXPECT_TRUE(smsc_got("two words"));
}

// Against the daemon: "hold ?" reports a held connector and leaves it held, the queue header
// counts every queued entry, and a send whose text was not quoted is refused, not cut.
TEST_F(Tools, KuvclientAsksWithoutChangingAndSaysTheWholeQueue) {
    std::vector<std::string> admin{"--username", "admin", "--password", "adminpw"};
    ToolRun r = run_pty(KUVCLIENT_BIN, home.path(), admin, "connector out\nhold 1\nquit\n");
    ASSERT_NE(r.out.find("Connector on hold."), std::string::npos) << r.out;
    std::string batch;
    for (int i = 0; i < 12; i++)
        batch += "46700001" + std::to_string(10 + i) + " held " + std::to_string(i) + "\n";
    home.write("held.txt", batch);
    r = send({"--batch", home.file("held.txt")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    r = run_pty(KUVCLIENT_BIN, home.path(), admin,
                "connector out\nhold ?\nhold ?\ndisplayentries 5\nqueue\n"
                "send 4950001 hello from kuvclient\nhold 0\nquit\n");
    EXPECT_EQ(r.status, 0) << r.out;
    size_t first = r.out.find("Connector on hold.");
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Connector on hold.", first + 1), std::string::npos)
        << "the first question released it\n"
        << r.out;
    EXPECT_NE(r.out.find("Displayed entries: 5 out of 12\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("send takes the message as one argument; quote a text with blanks:\r\n"
                         "send 4950001 \"<message>\"\r\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Sent message ok"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Connector released."), std::string::npos) << r.out;
    EXPECT_TRUE(smsc_got("held 11"));
}

// kuvstat's connector table from the running daemon's own answer: one row per connector of
// server.cfg, with its direction, protocol and instances.
TEST_F(Tools, KuvstatShowsTheLiveDaemonsConnectors) {
    config("HOST=127.0.0.1\nPORT=" + std::to_string(qrp_port) +
           "\nUSERNAME=admin\nPASSWORD=adminpw\n");
    ToolRun r = run_tool(KUVSTAT_BIN, home.path(), {});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.out.rfind("Administrator: YES\nNAME ", 0), 0u) << r.out;
    struct Row {
        const char *name, *type, *proto, *inst;
    } rows[] = {{"qrp", "IN", "QRP", "3"}, {"in", "IN", "SMPP", "4"}, {"out", "OUT", "SMPP", "1"}};
    for (const Row &row : rows) {
        std::istringstream lines(r.out);
        std::string line;
        bool found = false;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string name, index, type, proto, inst;
            words >> name >> index >> type >> proto >> inst;
            if (name != row.name) continue;
            found = true;
            EXPECT_EQ(type, row.type) << line;
            EXPECT_EQ(proto, row.proto) << line;
            EXPECT_EQ(inst, row.inst) << line;
        }
        EXPECT_TRUE(found) << row.name << " missing in\n" << r.out;
    }
}

// Under known traffic (batches through the QRP connector to the SMSC) the 1-minute averages
// of both connectors and of the outgoing instance are above zero, polled as an operator
// would. A batch goes before each poll: the 1-minute figure is that of the current minute.
TEST_F(Tools, KuvstatAveragesFollowTheTraffic) {
    config("HOST=127.0.0.1\nPORT=" + std::to_string(qrp_port) +
           "\nUSERNAME=admin\nPASSWORD=adminpw\n");
    std::string batch;
    for (int i = 0; i < 10; i++)
        batch += "46700001" + std::to_string(10 + i) + " load " + std::to_string(i) + "\n";
    home.write("load.txt", batch);
    // AVG 1M of the connector's row, and the first "mps" of the instance lines after it.
    auto figures = [](const std::string &out, const std::string &name, double *row, double *mps) {
        std::istringstream lines(out);
        std::string line;
        bool in = false;
        *row = *mps = -1;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string x; words >> x;) w.push_back(x);
            if (w.empty()) continue;
            if (w[0] != "Instance:") {
                in = w[0] == name && w.size() >= 4;
                if (in) *row = atof(w[w.size() - 3].c_str());
            } else if (in && *mps < 0 && line.find("mps: ") != std::string::npos) {
                *mps = atof(line.c_str() + line.find("mps: ") + 5);
            }
        }
    };
    double qrp_row = -1, qrp_mps = -1, out_row = -1, out_mps = -1;
    std::string shown;
    for (int round = 0; round < 10; round++) {
        ToolRun b = send({"--quiet", "--batch", home.file("load.txt")});
        ASSERT_EQ(b.status, 0) << b.err;
        ASSERT_TRUE(smsc_got("load 9"));
        ToolRun r = run_tool(KUVSTAT_BIN, home.path(), {"-x"});
        ASSERT_EQ(r.status, 0) << r.err;
        shown = r.out;
        figures(shown, "qrp", &qrp_row, &qrp_mps);
        figures(shown, "out", &out_row, &out_mps);
        if (qrp_row > 0 && out_row > 0 && out_mps > 0) break;
    }
    EXPECT_GT(qrp_row, 0) << shown;
    EXPECT_GT(out_row, 0) << shown;
    EXPECT_GT(out_mps, 0) << shown;
}

TEST_F(Tools, KuvclientCommandsBecomeOperations) {
    QrpResponder peer(admit([](const QrpFrameSeen &f) -> std::string {
        switch (f.op) {
            case 11:
                return QrpResponder::frame(111, {{40, f.get(1) == "16" ? "0" : "7"}});
            case 6:  // held and bound
                return QrpResponder::frame(106, {{40, "0"}, {59, "out"}, {83, "24"}});
            case 27:
                return QrpResponder::frame(127, {{40, "0"}, {61, "1"}});
            case 8: {
                std::vector<std::pair<int, std::string>> o{{86, "5"}};
                for (int i = 1; i <= 5; i++) {
                    o.push_back({1, std::to_string(i)});
                    o.push_back({8, "46700" + std::to_string(i)});
                }
                return QrpResponder::frame(108, o);
            }
            default:
                return QrpResponder::frame(f.op + 100, {{40, "6"}});
        }
    }));
    std::string port = std::to_string(peer.port());
    std::string l255(255 - 5, 'q');
    ToolRun r = run_pty(KUVCLIENT_BIN, home.path(), {"--port", port},
                        "delete 0x10\ndelete 99\nhold 1\nconnector out\nhold ?\n"
                        "displayentries 2\nqueue\nsend " +
                            l255 +
                            "xyz\n"
                            "top\nnosuch\nquit\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Administrator: YES"), std::string::npos);
    EXPECT_NE(r.out.find("Message deleted"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("No such message"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Not available in this context"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("127.0.0.1:" + port + " (connector out)> "), std::string::npos);
    EXPECT_NE(r.out.find("Connector on hold."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Displayed entries: 2 out of 5\r\nID:1 DESTADDR:467001 \r\nID:2 "
                         "DESTADDR:467002 \r\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Line too long"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Unknown command `nosuch'"), std::string::npos) << r.out;
    std::vector<QrpFrameSeen> frames = peer.frames();
    std::vector<int> ops;
    for (auto &f : frames) ops.push_back(f.op);
    EXPECT_EQ(ops, (std::vector<int>{1, 11, 11, 6, 6, 8, 3}));
    if (ops.size() == 7) {
        EXPECT_EQ(frames[1].get(1), "16");
        EXPECT_EQ(frames[4].get(59), "out");
        EXPECT_FALSE(frames[4].has(61)) << "hold ? asks the listing, not CONNECTORHOLD";
        EXPECT_EQ(frames[5].get(86), "2");
    }
}

TEST_F(Tools, KuvsendAsAnSmppClient) {
    std::string in = std::to_string(stand->in_port());
    ToolRun r = send({"--protocol", "SMPP", "--port", in, "4670000020", "smpp one"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The message id, as over QRP: the daemon's id of the new entry.
    ASSERT_EQ(id_lines(r.out).size(), 1u) << r.out;
    EXPECT_EQ(r.out, id_lines(r.out)[0] + "\n");
    EXPECT_TRUE(smsc_got("smpp one"));
    r = send({"--protocol", "SMPP", "--port", in, "-q", "4670000020", "smpp quiet"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");

    r = send({"--protocol", "SMPP", "--port", in, "-o", "DLR=1", "--waitdlr", "30", "4670000021",
              "smpp with receipt"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(id_lines(r.out).size(), 1u) << r.out;
    EXPECT_EQ(r.out, id_lines(r.out)[0] + "\nCommand 5 (DLR)\nState 2\n");

    r = send({"--protocol", "SMPP", "--port", in, "--password", "wrong", "1", "a"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "Access to server denied.\n");

    std::string text(2000, 'k');
    r = send({"--protocol", "SMPP", "--port", in, "4670000022", text});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // One submit_sm holds the whole text: the daemon's PDU log of its SMPP connector.
    std::string log;
    for (int i = 0; i < 100; i++) {  // the daemon writes its PDU log a little later
        log = stand->dir().read("log/pdu.in");
        if (log.find("DESTADDR:4670000022") != std::string::npos) break;
        usleep(100000);
    }
    int submits = 0;
    size_t at = 0;
    while ((at = log.find("DESTADDR:4670000022", at)) != std::string::npos) {
        size_t begin = log.rfind('\n', at);
        std::string line = log.substr(begin == std::string::npos ? 0 : begin + 1, at - begin);
        if (line.find("(SUBMIT_SM)") != std::string::npos) {
            submits++;
            size_t d = line.find("datalen:");
            ASSERT_NE(d, std::string::npos) << line;
            EXPECT_GT(std::stoi(line.substr(d + 8)), 2000) << line;
        }
        at++;
    }
    EXPECT_EQ(submits, 1) << log;

    // --query asks with query_sm for the fixed id and prints nothing.
    r = send({"--protocol", "SMPP", "--port", in, "--query", "4670000023", "unused"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    for (int i = 0; i < 100; i++) {
        log = stand->dir().read("log/pdu.in");
        if (log.find("(QUERY_SM)") != std::string::npos) break;
        usleep(100000);
    }
    EXPECT_NE(log.find("(QUERY_SM)"), std::string::npos) << log;
    EXPECT_NE(log.find("233703"), std::string::npos);
}

// An SMPP peer that binds anybody and answers a submit with an operation (command_id, status)
// of body bytes.
void smpp_peer_once(int lfd, const std::string &body, uint32_t command_id, uint32_t status) {
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return;
    int fd = accept(lfd, nullptr, nullptr);
    auto be32 = [](uint32_t v) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; i++) s[size_t(i)] = char((v >> (24 - 8 * i)) & 0xff);
        return s;
    };
    auto pdu = [&](uint32_t id, uint32_t seq, const std::string &b, uint32_t st = 0) {
        return be32(uint32_t(16 + b.size())) + be32(id) + be32(st) + be32(seq) + b;
    };
    auto read_pdu = [&]() -> bool {
        unsigned char h[16];
        size_t got = 0;
        while (got < 16) {
            ssize_t n = read(fd, h + got, 16 - got);
            if (n <= 0) return false;
            got += size_t(n);
        }
        size_t len = (size_t(h[0]) << 24) | (size_t(h[1]) << 16) | (size_t(h[2]) << 8) | h[3];
        std::string rest(len - 16, '\0');
        got = 0;
        while (got < rest.size()) {
            ssize_t n = read(fd, rest.data() + got, rest.size() - got);
            if (n <= 0) return false;
            got += size_t(n);
        }
        return true;
    };
    if (read_pdu()) {
        std::string bind_resp = pdu(0x80000009u, 1, std::string("peer\0", 5));
        (void)!write(fd, bind_resp.data(), bind_resp.size());
        if (read_pdu()) {
            std::string op = pdu(command_id, command_id & 0x80000000u ? 2 : 7, body, status);
            (void)!write(fd, op.data(), op.size());
            read_pdu();  // the unbind
        }
    }
    close(fd);
}

TEST_F(Tools, AnSmppReplyBeyondItsRoomIsRefused) {
    // deliver_sm bodies: empty texts, then a message_payload of n bytes.
    auto deliver = [](size_t n) {
        std::string b(
            "\0\0\0"
            "1\0"
            "\0\0"
            "2\0"
            "\0\0\0"
            "\0"
            "\0"
            "\0\0\0\0",
            17);
        b += std::string("\x04\x24", 2);
        b += char((n >> 8) & 0xff);
        b += char(n & 0xff);
        return b + std::string(n, 'p');
    };
    struct Case {
        size_t payload;
        int status;
    } cases[] = {{3000, 0}, {5000, 101}};
    for (const Case &c : cases) {
        int port = 0;
        int lfd = loopback_listener(&port);
        ASSERT_GE(lfd, 0);
        std::thread peer(smpp_peer_once, lfd, deliver(c.payload), 5u, 0u);
        ToolRun r = send({"--protocol", "SMPP", "--port", std::to_string(port), "4670000030", "x"});
        peer.join();
        close(lfd);
        EXPECT_EQ(r.status, c.status) << c.payload << "\n" << r.out << r.err;
    }
}

// A submit_sm_resp with an error status is a refusal, not a success: the daemon's result for
// that reason where there is one, and the status in the text.
TEST_F(Tools, ARefusedSmppSubmitFails) {
    struct Case {
        uint32_t status;
        int exit_status;
        std::string out;
    } cases[] = {
        {0, 0, "smsc-7\n"},
        {11, 8, "Refused by the server, command_status 0x0000000b.\n"},
        {0x45, 101, "Refused by the server, command_status 0x00000045.\n"},
    };
    for (const Case &c : cases) {
        int port = 0;
        int lfd = loopback_listener(&port);
        ASSERT_GE(lfd, 0);
        std::string body = c.status ? std::string() : std::string("smsc-7\0", 7);
        std::thread peer(smpp_peer_once, lfd, body, 0x80000004u, c.status);
        ToolRun r = send({"--protocol", "SMPP", "--port", std::to_string(port), "4670000031", "x"});
        peer.join();
        close(lfd);
        EXPECT_EQ(r.status, c.exit_status) << c.status << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, c.out) << c.status;
    }
}

// A text given to kuvsend reaches the handset as it was typed: over QRP it goes as UTF-8 with
// CHARCODE, over SMPP in UCS-2 where it needs it, and so do batch lines. The SMSC behind the
// daemon gets UCS-2 (data coding 8), which the npm package reads back as the text.
TEST_F(Tools, KuvsendSendsTheTextAsTyped) {
    const std::vector<std::string> utf8{"LC_ALL=C.UTF-8"};
    std::string in = std::to_string(stand->in_port());
    home.write("qrp.txt", "4940213 qrp batch Привет\n");
    home.write("smpp.txt", "4940214 smpp batch Привет\n");
    struct Case {
        std::vector<std::string> args;
        std::string dest, text;
    } cases[] = {
        {{"4940210", "kuvsend Привет 😀"}, "4940210", "kuvsend Привет 😀"},
        {{"--protocol", "SMPP", "--port", in, "4940211", "smpp Привет"}, "4940211", "smpp Привет"},
        {{"--batch", home.file("qrp.txt")}, "4940213", "qrp batch Привет"},
        {{"--protocol", "SMPP", "--port", in, "--batch", home.file("smpp.txt")},
         "4940214",
         "smpp batch Привет"},
        // Bytes of another coding, named: as the README shows it.
        {{"--hex", "--option", "CHARCODE=UCS2", "4940215", "041f04400438"}, "4940215", "При"},
    };
    for (const Case &c : cases) {
        ToolRun r = send(c.args, utf8);
        EXPECT_EQ(r.status, 0) << c.text << "\n" << r.out << r.err;
        EXPECT_EQ(id_lines(r.out).size(), 1u) << r.out;
        std::string pdu = smsc_submit(c.dest);
        EXPECT_EQ(kuvtest::json_field(pdu, "data_coding"), "8") << pdu;
        EXPECT_EQ(kuvtest::json_field(pdu, "short_message"), c.text) << pdu;
    }

    // kuvsend's own coding, with the npm SMSC as its SMPP peer: the GSM alphabet ("@" is 0,
    // "{" an escape) or Latin-1 where the text fits, else UCS-2; --hex bytes as given.
    struct Direct {
        std::vector<std::string> args;
        std::string dcs, reads;
    } direct[] = {
        {{"4940220", "gsm @ {ok}"}, "1", "gsm @ {ok}"},
        {{"4940221", "latin Grüße ç"}, "3", "latin Grüße ç"},
        {{"4940222", "ucs2 Привет 😀"}, "8", "ucs2 Привет 😀"},
        {{"--hex", "4940223", "4f4b40"}, "0", "OK¡"},  // 0x40 is "¡" in the GSM alphabet
    };
    for (const Direct &d : direct) {
        std::vector<std::string> args{"--protocol", "SMPP", "--port", std::to_string(smsc_port)};
        args.insert(args.end(), d.args.begin(), d.args.end());
        ToolRun r = send(args, utf8);
        EXPECT_EQ(r.status, 0) << d.reads << "\n" << r.out << r.err;
        std::string pdu = smsc_submit(d.args[d.args.size() - 2]);
        EXPECT_EQ(kuvtest::json_field(pdu, "data_coding"), d.dcs) << pdu;
        EXPECT_EQ(kuvtest::json_field(pdu, "short_message"), d.reads) << pdu;
    }
}

// A text that is not text of the locale's character set is refused with the reason and a
// non-zero status, and nothing is sent; --hex bytes, and bytes whose coding --option CHARCODE=
// names, go as given.
TEST_F(Tools, KuvsendRefusesATextItCannotRead) {
    const std::string refused =
        "The message is not text in the character set of the locale, ANSI_X3.4-1968 (byte 0xd0 "
        "at offset 0); nothing was sent. Set the locale of the text (such as LC_ALL=C.UTF-8), "
        "or name its coding with --option CHARCODE=.\n";
    // Over SMPP, to the npm SMSC: no submit_sm comes before the unbind.
    ToolRun r =
        send({"--protocol", "SMPP", "--port", std::to_string(smsc_port), "4940230", "Привет"},
             {"LC_ALL=C"});
    EXPECT_EQ(r.status, 11) << r.out << r.err;
    EXPECT_EQ(r.out, refused);
    std::string line;
    EXPECT_TRUE(smsc->until("\"unbind\"", line, 15000));
    for (const std::string &l : smsc->seen())
        EXPECT_EQ(l.find("4940230"), std::string::npos) << "sent after all: " << l;

    struct Case {
        std::string locale;
        std::vector<std::string> args;
        int status;
        std::string out, message, charcode;  // charcode "-": no CHARCODE option
    } cases[] = {
        {"C", {"4940231", "Привет"}, 11, refused, "", ""},
        {"C.UTF-8",
         {"4940232", "bad \xff"},
         11,
         "The message is not text in the character set of the locale, UTF-8 (byte 0xff at offset "
         "4); nothing was sent. Set the locale of the text (such as LC_ALL=C.UTF-8), or name its "
         "coding with --option CHARCODE=.\n",
         "",
         ""},
        {"C.UTF-8", {"4940233", "Привет"}, 0, "7\n", "Привет", "UTF-8"},
        {"C", {"4940234", "plain"}, 0, "7\n", "plain", "UTF-8"},
        {"C.UTF-8", {"--hex", "4940235", "4f4b40"}, 0, "7\n", "OK@", "-"},
        {"C.UTF-8",
         {"-o", "CHARCODE=LATIN1", "4940236",
          "Gr\xfc\xdf"
          "e"},
         0,
         "7\n",
         "Gr\xfc\xdf"
         "e",
         "LATIN1"},
        {"C.UTF-8",
         {"-o", "CHARCODE=KOI9", "4940237", "x"},
         4,
         "Unknown character code KOI9.\nWrong arguments\n",
         "",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[c.args.size() - 2]);
        QrpResponder peer(admit([](const QrpFrameSeen &) -> std::string {
            return QrpResponder::frame(102, {{40, "0"}, {1, "7"}});
        }));
        std::vector<std::string> args{"--port", std::to_string(peer.port())};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = send(args, {"LC_ALL=" + c.locale});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out, c.out);
        std::vector<QrpFrameSeen> sent;
        for (const QrpFrameSeen &f : peer.frames())
            if (f.op == 2) sent.push_back(f);
        if (c.status != 0) {
            EXPECT_TRUE(sent.empty()) << "a refused text was sent";
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        std::string hex;  // QRP carries a message in upper-case hex
        for (unsigned char b : c.message) {
            char two[3];
            snprintf(two, sizeof two, "%02X", b);
            hex += two;
        }
        EXPECT_EQ(sent[0].get(16), hex);
        if (c.charcode == "-") {
            EXPECT_FALSE(sent[0].has(28)) << sent[0].get(28);
        } else {
            EXPECT_EQ(sent[0].get(28), c.charcode);
        }
    }
}

// The UTF-16 big-endian bytes of a UTF-8 text (well-formed, as the tests write it).
std::string utf16be(const std::string &utf8) {
    std::string out;
    auto put = [&out](unsigned u) {
        out += char(u >> 8);
        out += char(u & 0xff);
    };
    for (size_t i = 0; i < utf8.size();) {
        unsigned c = static_cast<unsigned char>(utf8[i]);
        int more = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        unsigned cp = more == 0 ? c : c & (0x3F >> more);
        for (int k = 1; k <= more; k++) cp = (cp << 6) | (utf8[i + size_t(k)] & 0x3F);
        i += size_t(more) + 1;
        if (cp >= 0x10000) {
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

// UCP: no session management before the message, one 51 with the recipient and the text.
TEST(ToolsUcp, KuvsendSubmitsWithoutALogin) {
    kuvtest::UcpPeer smsc;
    ASSERT_GT(smsc.start(), 0);
    kuvtest::TestDir home;
    home.write("client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(smsc.port()) +
                                 "\nUSERNAME=u\nPASSWORD=p\n");
    ToolRun r = run_tool(KUVSEND_BIN, home.path(), {"--protocol", "UCP", "4670000040", "ucp text"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(smsc.wait_for(51, 1, 10000));
    std::vector<kuvtest::UcpFrame> reqs = smsc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].op, 51);
    EXPECT_EQ(reqs[0].field(0), "4670000040");
    EXPECT_NE(reqs[0].raw.find(kuvtest::ucp_peer_hex("ucp text")), std::string::npos)
        << reqs[0].raw;
    smsc.stop();
}

// UCP: a text outside the GSM alphabet goes as UCS-2 (MT 4, XSer DCS 8), one inside it in
// that alphabet (MT 3, "@" as 00).
TEST(ToolsUcp, KuvsendSendsUcs2WhereTheTextNeedsIt) {
    kuvtest::UcpPeer smsc;
    ASSERT_GT(smsc.start(), 0);
    kuvtest::TestDir home;
    home.write("client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(smsc.port()) +
                                 "\nUSERNAME=u\nPASSWORD=p\n");
    struct Case {
        std::string text, mt, msg, dcs;
    } cases[] = {
        {"ucp Привет 😀", "4", kuvtest::ucp_peer_hex(utf16be("ucp Привет 😀")), "020108"},
        {"ucp @", "3", kuvtest::ucp_peer_hex(std::string("ucp \0", 5)), "020100"},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        ToolRun r =
            run_tool(KUVSEND_BIN, home.path(), {"--protocol", "UCP", "4670000042", cases[i].text},
                     "", {"LC_ALL=C.UTF-8"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_TRUE(smsc.wait_for(51, int(i) + 1, 10000));
        kuvtest::UcpFrame f = smsc.requests()[i];
        EXPECT_EQ(f.field(18), cases[i].mt) << f.raw;
        EXPECT_EQ(f.field(20), cases[i].msg) << f.raw;
        EXPECT_NE(f.field(30).find(cases[i].dcs), std::string::npos) << f.raw;
    }
    smsc.stop();
}

// CIMD2: a text outside the GSM alphabet and Latin-1 goes as UCS-2, binary user data with
// DCS 8.
TEST(ToolsCimd2, KuvsendSendsUcs2WhereTheTextNeedsIt) {
    kuvtest::Cimd2Peer smsc;
    int port = smsc.listen();
    ASSERT_GT(port, 0);
    kuvtest::TestDir home;
    home.write("client.cfg",
               "HOST=127.0.0.1\nPORT=" + std::to_string(port) + "\nUSERNAME=u\nPASSWORD=p\n");
    kuvtest::Cimd2Frame f;
    std::thread peer([&] {
        if (!smsc.accept(30000) || !smsc.next(&f, 30000)) return;
        smsc.send(f.op + 50, f.trn, {{60, "231114221300"}});
    });
    ToolRun r =
        run_tool(KUVSEND_BIN, home.path(), {"--protocol", "CIMD2", "4670000043", "cimd Привет"}, "",
                 {"LC_ALL=C.UTF-8"});
    peer.join();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(f.get(30), "8") << f.raw;
    std::string hex;
    for (unsigned char c : utf16be("cimd Привет")) {
        char two[3];
        snprintf(two, sizeof two, "%02X", c);
        hex += two;
    }
    EXPECT_EQ(f.get(34), hex) << f.raw;
    EXPECT_FALSE(f.has(33)) << f.raw;
}

// CIMD2: no login before the submit, and with --waitdlr the status report that follows.
TEST(ToolsCimd2, KuvsendSubmitsAndWaitsForTheReport) {
    kuvtest::Cimd2Peer smsc;
    int port = smsc.listen();
    ASSERT_GT(port, 0);
    kuvtest::TestDir home;
    home.write("client.cfg",
               "HOST=127.0.0.1\nPORT=" + std::to_string(port) + "\nUSERNAME=u\nPASSWORD=p\n");
    std::vector<int> ops;
    std::string dest;
    std::thread peer([&] {
        if (!smsc.accept(30000)) return;
        kuvtest::Cimd2Frame f;
        if (!smsc.next(&f, 30000)) return;
        ops.push_back(f.op);
        dest = f.get(21);
        smsc.send(f.op + 50, f.trn, {{60, "231114221300"}});
        // A status report: delivered (status code 4) of that message.
        smsc.send(23, 1, {{21, dest}, {60, "231114221300"}, {61, "4"}});
        smsc.next(&f, 5000);
    });
    ToolRun r = run_tool(KUVSEND_BIN, home.path(),
                         {"--protocol", "CIMD2", "--waitdlr", "10", "4670000041", "cimd text"});
    peer.join();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ops, std::vector<int>{3}) << "the submit comes first, no login";
    EXPECT_EQ(dest, "4670000041");
    EXPECT_EQ(r.out, "Command 23 (err 0)\nState 4\n");
}

}  // namespace

namespace {

// kuvlfa over the PDU log of a real daemon: the fake SMSC answers every submit_sm after a set
// delay, so each timed pair of the outgoing connector is at least that long.
TEST(Kuvlfa, TimesTheOutgoingConnectorsSubmitsFromTheDaemonsPduLog) {
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    constexpr int N = 3, DELAY_MS = 300;
    kuvtest::NodePeer smsc("smpp-peer.js",
                           {"server", "submit_delay=" + std::to_string(DELAY_MS), "receipts=0"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    int key = 0x6e000000 | ((getpid() & 0xffff) << 8);
    kuvtest::KuvdStand stand(key, std::stoi(kuvtest::json_field(line, "port")),
                             "alice secret ROUTE=out\n", "LOGPDU=1\n");
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    for (int i = 0; i < N; i++) {
        kuvtest::NodePeer client(
            "smpp-peer.js",
            {"client", std::to_string(stand.in_port()), "system_id=alice", "password=secret",
             "destination=467000010" + std::to_string(i), "text=timed " + std::to_string(i)});
        ASSERT_TRUE(client.until("submit_sm_resp", line, 15000));
        ASSERT_TRUE(smsc.until("timed " + std::to_string(i), line, 15000));
    }
    // The daemon logs the reply once it has read it; wait for all N.
    std::string log;
    for (int i = 0; i < 150; i++) {
        log = stand.dir().read("log/pdu.out");
        size_t n = 0, at = 0;
        while ((at = log.find("(SUBMIT_SM_RESP)", at)) != std::string::npos) n++, at++;
        if (n >= N) break;
        usleep(100000);
    }
    ToolRun r = run_tool(KUVLFA_BIN, stand.dir().path(), {"-c", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    int timed = 0;
    size_t at = 0;
    while ((at = r.out.find("session_update_pdu: at ", at)) != std::string::npos) {
        size_t x = r.out.find(" x_n ", at);
        ASSERT_NE(x, std::string::npos);
        EXPECT_GE(std::stoll(r.out.substr(x + 5)), DELAY_MS * 1000LL) << r.out;
        timed++;
        at = x;
    }
    EXPECT_EQ(timed, N) << r.out << "\n--- pdu.out:\n" << log;
    EXPECT_NE(r.out.find("Total outgoing roundtrips on connector out: 3,"), std::string::npos)
        << r.out;
}

}  // namespace

namespace {

// kuvstat against scripted QRP replies: the tables' walk of the option stream, the widths and
// the texts the daemon's side does not give yet.
const std::vector<std::pair<int, std::string>> kConnectors = {
    {59, "smpp-out"},  {87, "2"},     {84, "8"},    {85, "1"},    {120, "1"},   {83, "8"},
    {86, "12"},        {204, "500"},  {88, "1.5"},  {89, "0.25"}, {90, "0"},    {91, "0"},
    {83, "8"},         {22, "kuv"},   {59, "in"},   {87, "1"},    {84, "8"},    {85, "2"},
    {120, "4"},        {83, "8"},     {86, "12"},   {91, "0"},    {83, "8"},    {123, "3"},
    {34, "127.0.0.1"}, {22, "alice"}, {88, "0.10"}, {89, "0.20"}, {90, "0.30"}, {91, "1"},
    {83, "24"},        {123, "1"},    {22, "bob"},
};

ToolRun kuvstat(const std::vector<std::pair<int, std::string>> &reply,
                const std::vector<std::string> &args, std::vector<QrpFrameSeen> *seen = nullptr) {
    QrpResponder peer(admit([&reply](const QrpFrameSeen &f) -> std::string {
        return QrpResponder::frame(f.op + 100, reply);
    }));
    kuvtest::TestDir home;
    home.write("client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(peer.port()) +
                                 "\nUSERNAME=u\nPASSWORD=p\n");
    ToolRun r = run_tool(KUVSTAT_BIN, home.path(), args);
    if (seen) *seen = peer.frames();
    return r;
}

TEST(Kuvstat, ConnectorTableThroughAPipe) {
    std::vector<QrpFrameSeen> seen;
    ToolRun r = kuvstat(kConnectors, {}, &seen);
    EXPECT_EQ(r.status, 0) << r.err;
    // Piped: the name column is the longest name plus 1; the queue shows its maximum only on
    // the row that has one.
    EXPECT_EQ(r.out,
              "Administrator: YES\n"
              "NAME      INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n"
              "smpp-out      0 OUT  SMPP     1    1 BOUND  12/500    1.50    0.25    0.00\n"
              "in            1 IN   SMPP     2    4 BOUND      12 \n")
        << r.out;
    ASSERT_EQ(seen.size(), 3u);  // logon, the request, logoff
    EXPECT_EQ(seen[1].op, 6);
}

// The database, plugin and group tables, each with and without their instances: every row
// is printed when the next one starts, an instance's figures stay its own.
TEST(Kuvstat, DatabasePluginAndGroupTables) {
    const std::vector<std::pair<int, std::string>> databases = {
        {100, "main"}, {87, "mysql"}, {125, "kuvdb"}, {85, "2"}, {83, "1"}, {88, "0.5"},
        {91, "0"},     {83, "1"},     {22, "kuv"},    {91, "1"}, {83, "2"}, {100, "spare"},
        {87, "tc"},    {125, "x"},    {85, "0"},      {83, "0"}, {40, "0"},
    };
    const std::vector<std::pair<int, std::string>> plugins = {
        {100, "geo"},   {85, "2"}, {86, "3"},        {88, "1.5"}, {89, "0.5"},
        {90, "0.25"},   {91, "0"}, {82, "smpp-out"}, {88, "9"},   {91, "1"},
        {100, "empty"}, {85, "0"}, {86, "0"},        {40, "0"},
    };
    const std::vector<std::pair<int, std::string>> groups = {
        {100, "lb"},       {87, "0"}, {91, "0"}, {82, "a"}, {32, "3"}, {91, "1"}, {82, "b"},
        {100, "failover"}, {87, "1"}, {91, "0"}, {82, "c"}, {32, "7"}, {40, "0"},
    };
    struct Case {
        const std::vector<std::pair<int, std::string>> *reply;
        std::vector<std::string> args;
        const char *want;
    };
    const Case cases[] = {
        {&databases,
         {"--db"},
         "Administrator: YES\n"
         "NAME   INDEX TYPE       DBNAME   INST STATE\n"
         "main       0 mysql      kuvdb       2 BOUND  \n"
         "spare      1 tc         x           0 DEAD   \n"},
        {&databases,
         {"--db", "-x"},
         "Administrator: YES\n"
         "NAME   INDEX TYPE       DBNAME   INST STATE\n"
         "main       0 mysql      kuvdb       2 BOUND  \n"
         "Instance: 0, state: BOUND\n"
         "Instance: 1, state: ERROR\n"
         "spare      1 tc         x           0 DEAD   \n"
         "No instances\n"},
        // The rates that follow an instance are not the row's: the row shows those before it.
        {&plugins,
         {"--plugin"},
         "NAME   INST QSIZE  AVG 1M  AVG 5M AVG 15M\n"
         "geo       2     3    1.50    0.50    0.25\n"
         "empty     0     0 \n"},
        {&plugins,
         {"--plugin", "-x"},
         "NAME   INST QSIZE  AVG 1M  AVG 5M AVG 15M\n"
         "geo       2     3    1.50    0.50    0.25\n"
         " Instance 0, client smpp-out\n"
         " Instance 1\n"
         "empty     0     0 \n"},
        {&groups,
         {"--groups"},
         "NAME      TYPE      CONNECTOR(s)\n"
         "lb        LB        a:3, b:1\n"
         "failover  FAILOVER  c\n"},
    };
    for (const Case &c : cases) {
        ToolRun r = kuvstat(*c.reply, c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.want) << r.out;
    }
}

TEST(Kuvstat, InstancesAndTheClientFilter) {
    ToolRun r = kuvstat(kConnectors, {"-x", "--format", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("NAME      TYPE PROTO INST INUSE USED STATE "), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Instance: 1, state: BOUND, username: kuv\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Instance: 1, state: BOUND, MODE: TRX, IP: 127.0.0.1, username: alice, "
                         "mps: 0.10 0.20 0.30\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Instance: 2, state: BOUND*, MODE: TX, username: bob\n"),
              std::string::npos)
        << r.out;

    r = kuvstat(kConnectors, {"-c", "alice"});
    EXPECT_NE(r.out.find("username: alice"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("username: bob"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("username: kuv"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("smpp-out "), std::string::npos) << r.out;  // every row stays
}

TEST(Kuvstat, FailuresAndAWrongFormat) {
    ToolRun r = kuvstat({{40, "14"}}, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Administrator: YES\nOperation failed, err 14.\n");

    std::vector<QrpFrameSeen> seen;
    r = kuvstat(kConnectors, {"--format", "3"}, &seen);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "The --format option value must be 1 or 2.\n");
    EXPECT_TRUE(seen.empty());  // it never connected

    r = kuvstat({}, {"--zentrax"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Zentrax is not configured on this node.\n");
}

TEST(Kuvstat, ClusterPeersAndHowLongAgoTheyWereHeard) {
    ToolRun r = kuvstat(
        {
            {1, "1"},
            {224, "10.0.0.1:9000"},
            {85, "4"},
            {1, "2"},
            {224, "10.0.0.2:9000"},
            {83, "UP"},
            {123, "RSA"},
            {225, "7201"},
            {1, "3"},
            {224, "10.0.0.3:9000"},
            {83, "UP"},
            {225, "120"},
            {1, "4"},
            {224, "10.0.0.4:9000"},
            {225, "1"},
            {1, "5"},
            {224, "10.0.0.5:9000"},
            {83, "DOWN"},
        },
        {"--zentrax"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Zentrax running for node 1 on 10.0.0.1:9000 with 4 peers.\n"
              "ID    URL            STATE        CRYPTO   DELAY\n"
              "2     10.0.0.2:9000  UP           RSA      2 hours\n"
              "3     10.0.0.3:9000  UP                    120 seconds\n"
              "4     10.0.0.4:9000                        1 second\n"
              "5     10.0.0.5:9000  DOWN                  never\n")
        << r.out;
}

// The daemon's own order: its address before its id, then per peer id, address, state, the
// seconds since it was heard and the mode, and RETCODE last.
TEST(Kuvstat, ClusterTableInTheDaemonsOrder) {
    ToolRun r = kuvstat({{224, "10.0.0.1:9000"},
                         {1, "1"},
                         {85, "2"},
                         {1, "2"},
                         {224, "10.0.0.2:9000"},
                         {83, "ACTIVE"},
                         {225, "0"},
                         {123, "RSA/AES"},
                         // A peer whose messages fail the cluster secret, the last 3 s ago.
                         {1, "0"},
                         {224, "10.0.0.3:9000"},
                         {83, "CONTACTED"},
                         {226, "3"},
                         {123, "-"},
                         {40, "0"}},
                        {"--zentrax"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Zentrax running for node 1 on 10.0.0.1:9000 with 2 peers.\n"
              "ID    URL            STATE        CRYPTO   DELAY\n"
              "2     10.0.0.2:9000  ACTIVE       RSA/AES  0 seconds\n"
              "0     10.0.0.3:9000  REFUSED      -        never, refused for the cluster secret, "
              "last 3 seconds ago\n")
        << r.out;
}

// On a terminal the name column follows its width: 100 columns give 30, 70 give 14.
TEST(Kuvstat, TheNameColumnFollowsTheTerminal) {
    for (auto [cols, width] : {std::pair{100, 30}, std::pair{70, 14}}) {
        QrpResponder peer(admit([](const QrpFrameSeen &f) -> std::string {
            return QrpResponder::frame(f.op + 100, kConnectors);
        }));
        kuvtest::TestDir home;
        home.write("client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(peer.port()) +
                                     "\nUSERNAME=u\nPASSWORD=p\n");
        winsize ws{};
        ws.ws_row = 40;
        ws.ws_col = (unsigned short)cols;
        int master = -1;
        pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("KUVDIR", home.path().c_str(), 1);
            execl(KUVSTAT_BIN, KUVSTAT_BIN, (char *)nullptr);
            _exit(127);
        }
        std::string out;
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1) break;
            char buf[1024];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, size_t(n));
        }
        int st = 0;
        waitpid(pid, &st, 0);
        close(master);
        std::string header = "NAME" + std::string(size_t(width) - 4, ' ') + " INDEX ";
        EXPECT_NE(out.find("\n" + header), std::string::npos) << cols << ": " << out;
        EXPECT_NE(out.find("\nsmpp-out" + std::string(size_t(width) - 8, ' ') + "     0 OUT "),
                  std::string::npos)
            << out;
    }
}

}  // namespace

namespace {

// An SMSC that binds every session and refuses every message for its rate (88).
class ThrottlingSmsc : public kuvtest::PduServer {
   public:
    ThrottlingSmsc() : PduServer(20) { start(); }
    ~ThrottlingSmsc() override { stop(); }

   private:
    std::string answer(int, uint32_t id, uint32_t, uint32_t seq, const std::string &) override {
        switch (id) {
            case 0x00000001:
            case 0x00000002:
            case 0x00000009:
                return kuvtest::pdu(id | 0x80000000u, seq, kuvtest::cstr("smsc"));
            case 0x00000006:
            case 0x00000015:
                return kuvtest::pdu(id | 0x80000000u, seq, "");
            case 0x00000004:
                return kuvtest::pdu(0x80000004u, seq, kuvtest::cstr(""), 0x58);
            default:
                return "";
        }
    }
};

}  // namespace

// `query <id>` of a message that waits says more than its status: the connector whose queue
// holds it and the status its last refusal came with.
TEST(ToolsQuery, KuvclientSaysWhereAMessageWaitsAndWhy) {
    ThrottlingSmsc smsc;
    ASSERT_GT(smsc.port(), 0);
    int qrp_port = kuvtest::free_port();
    kuvtest::KuvdStand stand(0x6d000000 | ((getpid() & 0xffff) << 8) | 0x80, smsc.port(),
                             "admin adminpw ADMIN ROUTE=out\n",
                             "CONNECTOR qrp <\nTYPE=INCOMING\nPROTOCOL=QRP\nADDRESS=127.0.0.1:" +
                                 std::to_string(qrp_port) + "\nINSTANCES=3\nUSERS=users.txt\n>\n");
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    for (int i = 0; i < 100 && !kuvtest::port_open(qrp_port); i++) usleep(50000);
    kuvtest::TestDir home;
    home.write("client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(qrp_port) +
                                 "\nUSERNAME=admin\nPASSWORD=adminpw\n");
    ToolRun sent = run_tool(KUVSEND_BIN, home.path(), {"4670000090", "throttled"});
    ASSERT_EQ(sent.status, 0) << sent.out << sent.err;
    std::string id = sent.out.substr(0, sent.out.find('\n'));
    for (int i = 0;
         i < 200 && stand.dir().read("log/connector.out").find("SEND ERR") == std::string::npos;
         i++)
        usleep(50000);
    ToolRun r = run_pty(KUVCLIENT_BIN, home.path(), {}, "query " + id + "\nquit\n");
    EXPECT_NE(r.out.find("Message status: QUEUED\r\nConnector: out\r\nLast error: 88 "
                        "ESME_RTHROTTLED: throttling error\r\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(stand.stop(), 0);
}

// Pointed at the daemon's SMPP connector, the QRP tools say what they need instead of only
// that no answer came.
TEST_F(Tools, AToolAtAnSmppPortSaysItNeedsQrp) {
    std::string in = std::to_string(stand->in_port());
    config("HOST=127.0.0.1\nPORT=" + in + "\nUSERNAME=admin\nPASSWORD=adminpw\n");
    auto started = std::chrono::steady_clock::now();
    ToolRun r = run_tool(KUVSTAT_BIN, home.path(), {});
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    // The SMPP server closes without a byte, as the daemon does with its QRP sessions while a
    // refresh runs: both are named.
    EXPECT_EQ(r.out, "No response from server.\nThe server at 127.0.0.1:" + in +
                         " closed the connection without an answer: a refresh or reload may be "
                         "running (try again when it has ended), or it is not an incoming "
                         "connector with PROTOCOL=QRP, which kuvstat needs (HOST and PORT in "
                         "client.cfg, or --host and --port).\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(35));
    r = send({"-q", "1", "a"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "") << "quiet stays quiet";

    // An answer that is not QRP's (an HTTP server's) is that of another protocol.
    QrpResponder http([](const QrpFrameSeen &) -> std::string {
        return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    });
    std::string hp = std::to_string(http.port());
    r = run_tool(KUVCLIENT_BIN, home.path(), {"--port", hp});
    EXPECT_EQ(r.status, 5) << r.out << r.err;
    EXPECT_EQ(r.out, "No response from server.\nThe server at 127.0.0.1:" + hp +
                         " did not answer as QRP does: kuvclient needs the address of an incoming "
                         "connector with PROTOCOL=QRP (HOST and PORT in client.cfg, or --host and "
                         "--port).\n");

    // Answers that the reader takes in whole before it gives up, on a connection that stays
    // open: bytes came, so it is another protocol, not a refresh.
    for (std::string reply : {std::string("\x02" "001\nxyz\n\x03"), std::string("\x03")}) {
        QrpResponder odd([reply](const QrpFrameSeen &) { return reply; });
        std::string op = std::to_string(odd.port());
        r = run_tool(KUVSTAT_BIN, home.path(), {"--port", op});
        EXPECT_EQ(r.status, 5) << r.out << r.err;
        EXPECT_EQ(r.out, "No response from server.\nThe server at 127.0.0.1:" + op +
                             " did not answer as QRP does: kuvstat needs the address of an "
                             "incoming connector with PROTOCOL=QRP (HOST and PORT in client.cfg, "
                             "or --host and --port).\n")
            << "reply " << reply.size() << " bytes";
    }
}

// The daemon's texts reach kuvclient in hexadecimal, as QRP carries MESSAGE: a refresh's
// notes (here a users file that stops on a row) and a refusal's reason are printed as text.
TEST_F(Tools, KuvclientPrintsTheDaemonsTextsAsText) {
    config("HOST=127.0.0.1\nPORT=" + std::to_string(qrp_port) +
           "\nUSERNAME=admin\nPASSWORD=adminpw\n");
    stand->dir().write("users.txt",
                       "alice secret ROUTE=out\nadmin adminpw ADMIN ROUTE=out\nbroken\n");
    ToolRun r = run_pty(KUVCLIENT_BIN, home.path(), {}, "reload\nquit\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Server refreshed\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the users file " + stand->dir().file("users.txt") + " fails on row 3"),
              std::string::npos)
        << r.out;

    auto hex = [](const std::string &text) {
        std::string out;
        char b[3];
        for (unsigned char c : text) snprintf(b, sizeof b, "%02X", c), out += b;
        return out;
    };
    const std::string busy = "Another refresh or reload is running; try again when it has ended.";
    QrpResponder peer(admit([&](const QrpFrameSeen &f) -> std::string {
        return QrpResponder::frame(f.op + 100, {{40, "16"}, {16, hex(busy)}});
    }));
    r = run_pty(KUVCLIENT_BIN, home.path(), {"--port", std::to_string(peer.port())},
                "refresh\nquit\n");
    EXPECT_NE(r.out.find("Server not refreshed\r\n" + busy + "\r\n"), std::string::npos) << r.out;
}

// A daemon that is stalled (stopped here) takes connections and answers nothing: the QRP tools
// say that no answer came within their wait, not that the address is not QRP's.
TEST_F(Tools, AToolAtAStalledDaemonSaysNoAnswerCame) {
    std::string port = std::to_string(qrp_port);
    config("HOST=127.0.0.1\nPORT=" + port + "\nUSERNAME=admin\nPASSWORD=adminpw\n");
    // The daemon's state letter in /proc ('T' once the stop has taken every thread).
    auto state = [&] {
        std::ifstream f("/proc/" + std::to_string(stand->pid()) + "/stat");
        std::string line;
        std::getline(f, line);
        size_t at = line.rfind(')');
        return at == std::string::npos || at + 2 >= line.size() ? '?' : line[at + 2];
    };
    ASSERT_EQ(kill(stand->pid(), SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{stand->pid()};
    for (int i = 0; i < 500 && state() != 'T'; i++) usleep(10000);
    ASSERT_EQ(state(), 'T');
    const char *bins[] = {KUVSEND_BIN, KUVCLIENT_BIN, KUVSTAT_BIN};
    ToolRun runs[3];
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; i++)
        threads.emplace_back([&, i] {
            std::vector<std::string> args;
            if (i == 0) args = {"4670000060", "to a stalled daemon"};
            runs[i] = run_tool(bins[i], home.path(), args);
        });
    for (std::thread &t : threads) t.join();
    // Answers from a daemon that is not stopped any more mean something resumed it.
    EXPECT_EQ(state(), 'T');
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(runs[i].status, 5) << bins[i] << "\n" << runs[i].out << runs[i].err;
        EXPECT_EQ(runs[i].out, "No response from server.\nThe server at 127.0.0.1:" + port +
                                   " took the connection but sent no answer within 30 seconds: "
                                   "it may be busy or stalled (its log tells).\n")
            << bins[i];
    }
}

TEST_F(Tools, KuvstatLogsOnToTheDaemon) {
    config("HOST=127.0.0.1\nPORT=" + std::to_string(qrp_port) +
           "\nUSERNAME=admin\nPASSWORD=adminpw\n");
    ToolRun r = run_tool(KUVSTAT_BIN, home.path(), {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Administrator: YES\n", 0), 0u) << r.out;
}

namespace {

// One HTTP exchange on a loopback listener: the request as it arrived, answered with status.
struct OneHttpPeer {
    int fd = -1, port = -1;
    std::string request;
    std::thread thread;
    explicit OneHttpPeer(int status) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            return;
        port = ntohs(sa.sin_port);
        thread = std::thread([this, status] {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0) return;
            int c = accept(fd, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            for (;;) {
                size_t end = request.find("\r\n\r\n");
                if (end != std::string::npos) {
                    size_t cl = request.find("Content-Length: ");
                    size_t want = cl == std::string::npos ? 0 : std::stoul(request.substr(cl + 16));
                    if (request.size() >= end + 4 + want) break;
                }
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 20000) <= 0) break;
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, size_t(n));
            }
            std::string reply =
                "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n\r\n";
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(c);
        });
    }
    ~OneHttpPeer() {
        if (thread.joinable()) thread.join();
        if (fd >= 0) close(fd);
    }
};

}  // namespace

// MM1 and EAIF: the message posted as an MMS to the URL's path on the connection to --host and
// --port; a 2xx answer is success, anything else (or no --url) the unknown error.
TEST(ToolsMm1, KuvsendPostsTheMessageAsAnMms) {
    struct Case {
        const char *protocol;
        int status;
        bool url;
        int exit_status;
    } cases[] = {{"MM1", 200, true, 0},
                 {"EAIF", 204, true, 0},
                 {"MM1", 500, true, 101},
                 {"MM1", 200, false, 101}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + " " + std::to_string(c.status));
        OneHttpPeer peer(c.status);
        ASSERT_GT(peer.port, 0);
        kuvtest::TestDir home;
        home.write("client.cfg", "HOST=127.0.0.1\nPORT=" + std::to_string(peer.port) +
                                     "\nUSERNAME=u\nPASSWORD=p\n");
        std::vector<std::string> args{"--protocol", c.protocol};
        if (c.url) {
            args.push_back("--url");
            args.push_back("http://mmsc.example:" + std::to_string(peer.port) + "/mm1");
        }
        args.push_back("4670000050");
        args.push_back("mms body");
        ToolRun r = run_tool(KUVSEND_BIN, home.path(), args);
        EXPECT_EQ(r.status, c.exit_status) << r.out << r.err;
        if (!c.url) {
            // Nothing was sent: let the listener go.
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(uint16_t(peer.port));
            connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            close(fd);
            continue;
        }
        if (peer.thread.joinable()) peer.thread.join();
        EXPECT_EQ(peer.request.rfind("POST /mm1 HTTP/1.1\r\n", 0), 0u) << peer.request;
        EXPECT_NE(peer.request.find("Host: mmsc.example\r\n"), std::string::npos) << peer.request;
        EXPECT_NE(peer.request.find("Content-Type: application/vnd.wap.mms-message"),
                  std::string::npos)
            << peer.request;
        EXPECT_EQ(peer.request.substr(peer.request.size() - 8), "mms body") << peer.request;
    }
}
