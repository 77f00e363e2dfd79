// The fork helper as the daemon's connector instances use it: this test process is the
// daemon. A worker runs shell scripts with their input on stdin and reports pid, wait status
// and output; a process other than the daemon gets no worker and runs nothing.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/testdir.h"
#include "webmail/webmail.h"

namespace {

std::string script(const kuvtest::TestDir &dir, const std::string &name, const std::string &body,
                   mode_t mode = 0755) {
    dir.write(name, "#!/bin/sh\n" + body);
    chmod(dir.file(name).c_str(), mode);
    return dir.file(name);
}

int send_path(int s, const std::string &path) {
    if (yoqhelper_writebyte(s, YOQ_CMD_PATH) < 0) return -1;
    if (yoqhelper_writebuf(s, path.data(), int(path.size())) < 0) return -1;
    return yoqhelper_readint(s);
}

struct Ran {
    int pid = -1, status = -1;
    std::string output;
};

Ran run(int s, const std::string &input) {
    Ran r;
    if (yoqhelper_writebyte(s, YOQ_CMD_RUN) < 0) return r;
    if (yoqhelper_writebuf(s, input.data(), int(input.size())) < 0) return r;
    r.pid = yoqhelper_readint(s);
    if (r.pid <= 0) return r;
    r.status = yoqhelper_readint(s);
    int len = yoqhelper_readint(s);
    if (len > 0) {
        r.output.resize(size_t(len));
        int got = 0;
        while (got < len) {
            ssize_t k = read(s, r.output.data() + got, size_t(len - got));
            if (k <= 0) break;
            got += int(k);
        }
        r.output.resize(size_t(got));
    }
    return r;
}

bool gone(int pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(YoqHelper, WorkerRunsProgramsForItsDaemon) {
    kuvtest::TestDir dir;
    ASSERT_EQ(yoqhelper_init(), 0);
    int helper = yoqhelper_getpid();
    ASSERT_GT(helper, 0);
    int s = yoqhelper_connect();
    ASSERT_GE(s, 0);
    ASSERT_EQ(yoqhelper_writebyte(s, YOQ_CMD_FORK), 1);
    int worker = yoqhelper_readint(s);
    ASSERT_GT(worker, 0);

    std::string ok = script(dir, "ok.sh", "cat > \"$0.in\"\necho OK\nexit 3\n");
    EXPECT_EQ(send_path(s, ok), worker);
    Ran r = run(s, "1\tabc\n25\t0\n");
    EXPECT_GT(r.pid, 0);
    EXPECT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 3);
    EXPECT_EQ(r.output, "OK\n");
    EXPECT_EQ(dir.read("ok.sh.in"), "1\tabc\n25\t0\n");

    // A path that cannot be executed: the runner's own status 127, and the worker stays.
    std::string plain = script(dir, "plain.sh", "exit 0\n", 0644);
    EXPECT_EQ(send_path(s, plain), worker);
    r = run(s, "x");
    EXPECT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 127);

    // A program killed by a signal: the wait status says so.
    std::string selfkill = script(dir, "kill.sh", "kill -9 $$\n");
    EXPECT_EQ(send_path(s, selfkill), worker);
    r = run(s, "x");
    EXPECT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), 9);

    EXPECT_EQ(yoqhelper_stop_one(s), 1);
    close(s);
    yoqhelper_shutdown();
    EXPECT_TRUE(gone(helper));
    EXPECT_EQ(yoqhelper_getpid(), -1);
}

// Any local user can read the helper's socket name; a connection that is not the daemon's is
// closed without a byte read, so no worker is made and no program runs.
TEST(YoqHelper, AForeignProcessCannotRunAProgram) {
    kuvtest::TestDir dir;
    ASSERT_EQ(yoqhelper_init(), 0);
    std::string marker = dir.file("marker");
    std::string evil = script(dir, "evil.sh", "touch '" + marker + "'\n");
    pid_t foreign = fork();
    ASSERT_GE(foreign, 0);
    if (foreign == 0) {
        // A different process: connects and tries the whole dialogue.
        int s = yoqhelper_connect();
        if (s < 0) _exit(2);
        yoqhelper_writebyte(s, YOQ_CMD_FORK);
        yoqhelper_writebyte(s, YOQ_CMD_PATH);
        yoqhelper_writebuf(s, evil.data(), int(evil.size()));
        yoqhelper_writebyte(s, YOQ_CMD_RUN);
        yoqhelper_writebuf(s, "x", 1);
        char byte;
        ssize_t n = read(s, &byte, 1);
        _exit(n <= 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(foreign, &st, 0), foreign);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "the foreign process got an answer";

    // The daemon itself is still served.
    int s = yoqhelper_connect();
    ASSERT_GE(s, 0);
    ASSERT_EQ(yoqhelper_writebyte(s, YOQ_CMD_FORK), 1);
    EXPECT_GT(yoqhelper_readint(s), 0);
    yoqhelper_stop_one(s);
    close(s);
    yoqhelper_shutdown();
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

}  // namespace
