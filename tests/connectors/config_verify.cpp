// kuvd --verify over connector sections: a section that only logs at start-up fails the
// check with a non-zero exit, and a sound one passes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/testdir.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif

namespace {

// Runs the real daemon binary against a configuration written for the occasion and judges it by
// exit code and printed text. The test writes server.cfg into a new TestDir, then verify() forks,
// executes the program and collects both in a Result. The command line names no configuration
// file, so the directory has to exist and be filled before verify() is called. A status of -1
// stands for a run without a normal exit, such as a timeout or death by a signal.
struct Result {
    int status = -1;
    std::string out;
};

// Runs kuvd --verify to its end (at most 30 s), stdout and stderr together.
Result verify() {
    Result r;
    int out[2];
    if (pipe(out) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        execl(KUVD_BIN, KUVD_BIN, "--verify", (char *)nullptr);
        // Reached only when the exec failed; _exit keeps the child from running on into the
        // parent's test code and exit handlers.
        _exit(127);
    }
    close(out[1]);
    // With a blocking pipe the inner read loop would wait for a quiet child, and neither the
    // deadline nor waitpid would be reached.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int st = 0;
    bool done = false;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p = {out[0], POLLIN, 0};
        poll(&p, 1, 50);
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
        if (waitpid(pid, &st, WNOHANG) == pid) {
            done = true;
            break;
        }
    }
    if (!done) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    // Output written between the last read and the child's exit is still in the pipe.
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
    close(out[0]);
    if (done && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}

const std::string SMPP = "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=127.0.0.1:2775\n";

TEST(KuvdVerify, SectionsThatOnlyWarnAtStartUpFailTheCheck) {
    struct Case {
        std::string section, line;
    } cases[] = {
        {SMPP + "DEFAULT_MSGTYPE=FOO\n", "x Unrecognized DEFAULT_MSGTYPE `FOO'"},
        {SMPP + "USSD_SERVICE_OP=-1\n", "Value -1 for USSD_SERVICE_OP is invalid"},
        {"PROTOCOL=SMTP\nTYPE=OUTGOING\nADDRESS=mail:25\nUSERNAME=u\nPASSWORD=p\nXAUTH=NTLM\n",
         "Invalid XAUTH=NTLM for connector x, forcing CRAM-MD5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.section);
        kuvtest::TestDir dir;
        dir.write("server.cfg", "CONNECTOR x <\n" + c.section + ">\n");
        Result r = verify();
        EXPECT_NE(r.status, 0) << r.out;
        // -1 is non-zero too, so without this line a hang or a crash would count as a failed
        // check.
        EXPECT_NE(r.status, -1) << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    }
    kuvtest::TestDir dir;
    dir.write("server.cfg",
              "CONNECTOR x <\n" + SMPP + "INTERFACEVERSION=0x21\nLONGMESSAGE=300\n>\n");
    Result r = verify();
    EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
