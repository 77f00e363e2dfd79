// The kuvd program as an operator meets it: the command line, a start that detaches and
// reports through its start-up pipe, a second start on the same control segment, refusals of
// store back ends, reload, stop, SIGTERM and the XML export. Each test runs the real program
// in its own base directory with its own SHMKEY; the test process adopts the detached daemon
// (child subreaper), so whatever a failing test leaves running is stopped, killed and reaped,
// and the segment is removed.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/testdir.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Result {
    int status = -1;  // exit status, or -1 when killed or timed out
    std::string out, err;
};

int unique_key() {
    static int n = 0;
    return 0x6b000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
}

// Whether the segment of key exists, and its status byte (-1 without a segment).
int segment_status(int key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return -1;
    void *p = shmat(id, nullptr, SHM_RDONLY);
    if (p == (void *)-1) return -1;
    int v = *static_cast<volatile unsigned char *>(p);
    shmdt(p);
    return v;
}

bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return cond();
}

// Live children of this process (the detached daemon is adopted by it).
std::vector<pid_t> children() {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        if (ppid == getpid() && state != 'Z') out.push_back(pid);
    }
    closedir(d);
    return out;
}

class Kuvd : public ::testing::Test {
   protected:
    void SetUp() override {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        key_ = unique_key();
        config("");
    }

    void TearDown() override {
        // Ask a daemon left running to stop, then end whatever remains by force.
        int id = shmget(key_, 0, 0);
        if (id >= 0) {
            void *p = shmat(id, nullptr, 0);
            if (p != (void *)-1) {
                *static_cast<volatile unsigned char *>(p) = 2;
                shmdt(p);
            }
            wait_for([&] { return segment_status(key_) < 0; }, 15s);
        }
        wait_for([] { return children().empty(); }, 10s);
        for (pid_t pid : children()) kill(pid, SIGKILL);
        for (int i = 0; i < 100; i++) {
            int st;
            pid_t r = waitpid(-1, &st, WNOHANG);
            if (r < 0 && errno == ECHILD) break;
            if (r == 0) std::this_thread::sleep_for(50ms);
        }
        id = shmget(key_, 0, 0);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }

    // server.cfg: the test's SHMKEY and a fast main loop, then the lines given.
    void config(const std::string &lines) {
        dir_.write("server.cfg", "SHMKEY=" + std::to_string(key_) + "\n" + lines);
    }

    // Runs kuvd to its end (at most limit), in cwd when given.
    Result kuvd(const std::vector<std::string> &args, std::chrono::seconds limit = 30s,
                const std::string &cwd = "") {
        Result r;
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) return r;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]), close(out[1]), close(err[0]), close(err[1]);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
            std::vector<char *> argv{const_cast<char *>(KUVD_BIN)};
            for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(KUVD_BIN, argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        fcntl(err[0], F_SETFL, O_NONBLOCK);
        auto drain = [&] {
            char buf[4096];
            ssize_t n;
            while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
            while ((n = read(err[0], buf, sizeof buf)) > 0) r.err.append(buf, size_t(n));
        };
        auto end = Clock::now() + limit;
        int st = 0;
        bool done = false;
        while (Clock::now() < end) {
            pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
            poll(p, 2, 50);
            drain();
            if (waitpid(pid, &st, WNOHANG) == pid) {
                done = true;
                break;
            }
        }
        if (!done) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        drain();
        close(out[0]);
        close(err[0]);
        if (done && WIFEXITED(st)) r.status = WEXITSTATUS(st);
        return r;
    }

    std::string log() const { return dir_.read("log/general"); }

    // The pid of the detached daemon, or 0.
    pid_t daemon_pid() {
        pid_t found = 0;
        wait_for(
            [&] {
                auto c = children();
                found = c.empty() ? 0 : c.front();
                return found != 0;
            },
            5s);
        return found;
    }

    // Waits for the adopted daemon to end and gives its exit status (-1: still running or
    // killed by a signal).
    int reap(pid_t pid, std::chrono::seconds limit = 20s) {
        int st = 0;
        bool ended = wait_for([&] { return waitpid(pid, &st, WNOHANG) == pid; },
                              std::chrono::duration_cast<std::chrono::milliseconds>(limit));
        return ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    static bool ends_with(const std::string &s, const std::string &tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    }

    kuvtest::TestDir dir_;
    int key_ = 0;
};

const std::string kHint = "Run \"kuvd --help\" for more information on options.\n";

TEST_F(Kuvd, CommandLineRefusals) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const Case cases[] = {
        {{"--bogus"}, 1, "Invalid option --bogus\n" + kHint, ""},
        {{"--bogus", "--help"}, 1, "Invalid option --bogus\n" + kHint, ""},
        {{"-yes"}, 1, "Invalid option -yes\n" + kHint, ""},
        {{"stray"}, 1, "Invalid option stray\n" + kHint + "Server not started.\n", ""},
        {{"--seqno"}, 1, "", "Missing value for --seqno\n"},
        // A text that is no number would restart the ids at 0 and repeat stored ones.
        {{"--seqno", "abc"}, 1, "", "Invalid value for --seqno: abc\n"},
        {{"--seqno", "12x"}, 1, "", "Invalid value for --seqno: 12x\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.front());
        Result r = kuvd(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    Result help = kuvd({"--help", "--bogus"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Syntax:\nkuvd [options]\n\nOptions:\n--help "), std::string::npos);
    EXPECT_NE(help.out.find("--initdbconfig Copy settings from server.cfg to the database.\n"),
              std::string::npos);
    // Every option the README tells an operator to give kuvd is in the help.
    std::ifstream readme(std::string(KUV_SOURCE_DIR) + "/README.md");
    std::stringstream text;
    text << readme.rdbuf();
    std::string doc = text.str();
    int named = 0;
    for (size_t at = doc.find("kuvd --"); at != std::string::npos;
         at = doc.find("kuvd --", at + 1)) {
        size_t from = at + 5, to = from + 2;
        while (to < doc.size() && islower((unsigned char)doc[to])) to++;
        std::string option = doc.substr(from, to - from);
        EXPECT_NE(help.out.find("\n" + option + " "), std::string::npos) << option;
        named++;
    }
    EXPECT_GT(named, 3);
    EXPECT_EQ(kuvd({"-h"}).status, 0);
    EXPECT_EQ(segment_status(key_), -1);
}

TEST_F(Kuvd, UnknownKeywordEndsWithStatus3) {
    config("NOSUCHKEYWORD=1\n");
    Result r = kuvd({});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("NOSUCHKEYWORD"), std::string::npos) << r.err;
    EXPECT_EQ(segment_status(key_), -1);
}

TEST_F(Kuvd, StorageProfileRefusalReachesTheShell) {
    config("BACKEND_KWSESSION=leveldb\n");
    Result r = kuvd({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "kuvd: Can't find storage profile `leveldb'\n");
    // The failed start still shuts down: the segment is removed.
    EXPECT_TRUE(wait_for([&] { return segment_status(key_) < 0; }, 10s));
    EXPECT_NE(log().find("kuvd: Can't find storage profile `leveldb'"), std::string::npos);
}

// A start that ends without a word to the shell (this step only logs why) is no start.
TEST_F(Kuvd, SilentStartFailureIsNoStart) {
    config("FAIL_DESTADDR_MAX=2\n");
    Result r = kuvd({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Server not started: it ended during start-up, see its log.\n");
    EXPECT_TRUE(wait_for([&] { return segment_status(key_) < 0; }, 10s));
    EXPECT_NE(log().find("The FAIL_DESTADDR_MAX option requires DBPROFILE to be set."),
              std::string::npos);
}

TEST_F(Kuvd, StartReloadStop) {
    Result start = kuvd({});
    ASSERT_EQ(start.status, 0) << start.out << start.err;
    EXPECT_EQ(start.out, "");
    // "kuvd started" follows the answer to the shell.
    EXPECT_TRUE(wait_for([&] { return log().find("kuvd started\n") != std::string::npos; }, 10s))
        << log();
    EXPECT_NE(log().find("kuvd will start (version "), std::string::npos);
    EXPECT_EQ(segment_status(key_), 1);
    pid_t pid = daemon_pid();
    ASSERT_NE(pid, 0);

    Result second = kuvd({});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "Server could not be started: another kuvd holds SHMKEY " +
                              std::to_string(key_) + ".\n");
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(segment_status(key_), 1);

    Result reload = kuvd({"--reload"});
    EXPECT_EQ(reload.status, 0);
    EXPECT_EQ(reload.out.rfind("Sending refresh signal to server... ok!\nWaiting for refresh to "
                               "complete...",
                               0),
              0u)
        << reload.out;
    EXPECT_TRUE(ends_with(reload.out, " ok!\nServer refreshed.\n")) << reload.out;
    EXPECT_EQ(segment_status(key_), 1);

    // A refresh that fails in the daemon (here: configuration from a database it has no
    // profile for) is reported to the shell; the daemon keeps running on what it had.
    config("DBCONFIG=1\n");
    Result bad = kuvd({"--refresh"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find(" failed!\n"), std::string::npos) << bad.out;
    EXPECT_EQ(segment_status(key_), 1);
    config("");
    EXPECT_EQ(kuvd({"--refresh"}).status, 0);

    Result stop = kuvd({"--stop"});
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.out.rfind("About to stop kuvd server...", 0), 0u) << stop.out;
    EXPECT_TRUE(ends_with(stop.out, " ok!\nServer stopped.\n")) << stop.out;
    EXPECT_EQ(segment_status(key_), -1);
    EXPECT_EQ(reap(pid), 0);
    EXPECT_NE(log().find("kuvd will shut down\n"), std::string::npos);

    // Nothing runs any more.
    Result again = kuvd({"--stop"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "About to stop kuvd server... failed!\nIs server really running?\n");
    Result reload2 = kuvd({"--reload"});
    EXPECT_EQ(reload2.status, 1);
    EXPECT_EQ(reload2.out,
              "Sending refresh signal to server... failed!\nIs server really running?\n");
}

TEST_F(Kuvd, SigtermStopsAndARestartWorks) {
    ASSERT_EQ(kuvd({}).status, 0);
    pid_t pid = daemon_pid();
    ASSERT_NE(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(wait_for([&] { return segment_status(key_) < 0; }, 15s));
    EXPECT_EQ(reap(pid), 0);
    ASSERT_EQ(kuvd({}).status, 0);
    EXPECT_EQ(segment_status(key_), 1);
    EXPECT_EQ(kuvd({"--stop"}).status, 0);
}

// Requests against a segment whose daemon is busy refreshing or stopping are refused without
// touching the status byte.
TEST_F(Kuvd, BusyDaemonRefusesRequests) {
    int id = shmget(key_, 1000, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    auto *p = static_cast<volatile unsigned char *>(shmat(id, nullptr, 0));
    ASSERT_NE((void *)p, (void *)-1);
    p[0] = 3;
    Result stop = kuvd({"--stop"});
    EXPECT_EQ(stop.out, "About to stop kuvd server... failed!\nServer is being refreshed!\n");
    EXPECT_EQ(stop.status, 1);
    EXPECT_EQ(p[0], 3);
    p[0] = 2;
    Result refresh = kuvd({"--refresh"});
    EXPECT_EQ(refresh.out,
              "Sending refresh signal to server... failed!\nServer is being stopped!\n");
    EXPECT_EQ(refresh.status, 1);
    EXPECT_EQ(p[0], 2);
    Result stop2 = kuvd({"--stop"});
    EXPECT_EQ(stop2.out,
              "About to stop kuvd server... failed!\nServer is already being stopped!\n");
    EXPECT_EQ(stop2.status, 0);
    shmdt(const_cast<unsigned char *>(p));
    shmctl(id, IPC_RMID, nullptr);
}

TEST_F(Kuvd, ExportWritesTheFileOnce) {
    Result r = kuvd({"--exportxml", "--nostdout"}, 30s, dir_.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string xml = dir_.read("kuv.xml");
    EXPECT_EQ(xml.rfind("<kuv>\n", 0), 0u) << xml;
    EXPECT_TRUE(ends_with(xml, "</kuv>\n")) << xml;
    dir_.write("kuv.xml", "keep me\n");
    Result again = kuvd({"--exportxml"}, 30s, dir_.path());
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(dir_.read("kuv.xml"), "keep me\n");
    EXPECT_NE(again.out.find("file `kuv.xml' already exists"), std::string::npos) << again.out;
    EXPECT_EQ(segment_status(key_), -1);
}

// The stores of a running daemon are locked: an export then says so on standard error, where
// the operator who ran it looks, and what to do; the running daemon is left as it is.
TEST_F(Kuvd, ExportBesideARunningDaemonSaysWhyOnStandardError) {
    ASSERT_EQ(kuvd({}).status, 0);
    pid_t pid = daemon_pid();
    ASSERT_NE(pid, 0);
    Result r = kuvd({"--exportxml", "--nostdout"}, 30s, dir_.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kuvd: the stores in " + dir_.path() +
                         "/spool are held by the running kuvd (process " + std::to_string(pid) +
                         "): --exportxml needs them to itself. Stop that kuvd (kuvd --stop), run "
                         "--exportxml, then start it again.\n");
    EXPECT_NE(access(dir_.file("kuv.xml").c_str(), F_OK), 0) << "no export was written";
    EXPECT_EQ(segment_status(key_), 1);
    EXPECT_EQ(kuvd({"--stop"}).status, 0);
    EXPECT_EQ(reap(pid), 0);
}

// Without a database profile the upgrade modes say what is missing and change nothing.
TEST_F(Kuvd, UpgradeModesNeedADatabaseProfile) {
    struct Case {
        std::string lines, option, err;
    };
    const std::string unset = "kuvd: The parameter DBPROFILE must be set in the server.cfg file.\n";
    const Case cases[] = {
        {"", "--upgradedb", unset},
        {"", "--upgradesql", unset},
        {"DBPROFILE=nosuch\n", "--upgradedb", "kuvd: Can't find DB profile `nosuch'\n"},
        {"DBPROFILE=nosuch\n", "--upgradesql", "kuvd: Can't find DB profile `nosuch'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option + " " + c.lines);
        config(c.lines);
        Result r = kuvd({c.option, "--yes"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(segment_status(key_), -1);
    }
}

}  // namespace
