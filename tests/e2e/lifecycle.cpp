// Stopping and starting the real daemon as an operator and its peers meet it: `kuvd --stop`
// answers only once the daemon has ended and fails when none runs, a second daemon on the same
// control-segment key is told who holds it, a refused SMPP bind is answered before the session
// closes, and a stop while messages flow waits for the SMSC's answers, unbinds once and sends
// nothing twice after a restart; a start-up says in the general log how many entries each
// queue got back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/smppraw.h"
#include "support/testdir.h"

namespace {

using kuvtest::free_port;

int unique_key() {
    static int n = 0;
    return 0x6f000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
}

TEST(Lifecycle, StopAnswersOnceTheDaemonHasEndedAndFailsWithoutOne) {
    int smsc_port = free_port();
    ASSERT_GT(smsc_port, 0);
    kuvtest::KuvdStand kuvd(unique_key(), smsc_port);

    kuvtest::KuvdRun none = kuvtest::run_kuvd_captured(kuvd.dir().path(), {"--stop"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "About to stop kuvd server... failed!\nIs server really running?\n");

    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    std::string out;
    EXPECT_EQ(kuvd.run({"--stop"}, &out), 0);
    EXPECT_EQ(out.rfind("About to stop kuvd server...", 0), 0u) << out;
    const std::string tail = " ok!\nServer stopped.\n";
    EXPECT_EQ(out.substr(out.size() - std::min(out.size(), tail.size())), tail) << out;
    // The daemon is the test's child: once --stop has answered, it has ended and can be reaped.
    EXPECT_FALSE(kuvd.alive());
    EXPECT_EQ(kuvd.stop(), 0);
}

TEST(Lifecycle, SecondDaemonOnTheSameKeyIsToldWhoHoldsIt) {
    int smsc_port = free_port();
    ASSERT_GT(smsc_port, 0);
    const int key = unique_key();
    kuvtest::KuvdStand kuvd(key, smsc_port);
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    // Its own incoming port, so that the second start meets the segment and nothing else.
    kuvtest::TestDir other;
    other.write("server.cfg", "SHMKEY=" + std::to_string(key) + "\n");
    for (const char *mode : {"", "--fg"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args;
        if (*mode) args.push_back(mode);
        kuvtest::KuvdRun second = kuvtest::run_kuvd_captured(other.path(), args);
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.err, "Server could not be started: another kuvd holds SHMKEY " +
                                  std::to_string(key) + ".\n");
        EXPECT_EQ(second.out, "");
    }
    EXPECT_TRUE(kuvd.alive());
    EXPECT_EQ(kuvd.stop(), 0);
}

// A raw SMPP client: connects, sends bind_transmitter and reads the answer's header; then
// whether the daemon closed the connection (EOF) after it.
struct RawBind {
    unsigned command_id = 0, status = 0;
    bool answered = false, closed = false;
    int fd = -1;
    ~RawBind() {
        if (fd >= 0) close(fd);
    }
    void run(int port, const std::string &user, const std::string &password, bool wait_close) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(uint16_t(port));
        if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return;
        std::string body = user + '\0' + password + '\0' + '\0' + "\x34" + '\0' + '\0' + '\0';
        std::string pdu(16, '\0');
        auto put = [&](size_t at, uint32_t v) {
            v = htonl(v);
            pdu.replace(at, 4, reinterpret_cast<const char *>(&v), 4);
        };
        put(0, uint32_t(16 + body.size()));
        put(4, 0x00000002);  // bind_transmitter
        put(12, 7);
        pdu += body;
        if (write(fd, pdu.data(), pdu.size()) != ssize_t(pdu.size())) return;
        std::string got;
        char buf[512];
        ssize_t n = 0;
        while (got.size() < 16 && (n = read(fd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
        if (got.size() < 16) {
            closed = n == 0;
            return;
        }
        uint32_t h[4];
        memcpy(h, got.data(), 16);
        uint32_t length = ntohl(h[0]);
        command_id = ntohl(h[1]);
        status = ntohl(h[2]);
        answered = true;
        if (!wait_close) return;
        size_t rest = got.size() >= length ? 0 : length - got.size();
        while (rest > 0 && (n = read(fd, buf, std::min(sizeof buf, rest))) > 0) rest -= size_t(n);
        closed = read(fd, buf, sizeof buf) == 0;
    }
};

TEST(Lifecycle, RefusedBindIsAnsweredWithItsStatusBeforeTheClose) {
    int smsc_port = free_port();
    ASSERT_GT(smsc_port, 0);
    kuvtest::KuvdStand kuvd(unique_key(), smsc_port,
                            "alice secret ROUTE=out\ncarol c-pw ROUTE=out MAXSESSIONS=1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    {
        RawBind wrong;
        wrong.run(kuvd.in_port(), "alice", "guess", true);
        EXPECT_TRUE(wrong.answered);
        EXPECT_EQ(wrong.command_id, 0x80000002u);
        EXPECT_EQ(wrong.status, 0x0Eu);  // ESME_RINVPASWD
        EXPECT_TRUE(wrong.closed);
    }
    RawBind first;
    first.run(kuvd.in_port(), "carol", "c-pw", false);
    ASSERT_TRUE(first.answered);
    EXPECT_EQ(first.status, 0u);
    RawBind second;  // MAXSESSIONS=1 while the first session lasts
    second.run(kuvd.in_port(), "carol", "c-pw", true);
    EXPECT_TRUE(second.answered);
    EXPECT_EQ(second.command_id, 0x80000002u);
    EXPECT_EQ(second.status, 0x0Eu);
    EXPECT_TRUE(second.closed);
    EXPECT_EQ(kuvd.stop(), 0);
}

// Messages queued for an SMSC that is not there come back after a restart, from the entry
// store and from a spool file, and the general log says how many each queue got back.
TEST(Lifecycle, StartUpLogsWhatEachQueueGotBack) {
    int smsc_port = free_port();  // nothing listens: the messages stay queued
    ASSERT_GT(smsc_port, 0);
    kuvtest::KuvdStand kuvd(unique_key(), smsc_port);
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    {
        kuvtest::RawClient c(kuvd.in_port());
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send(0x00000002, 1, kuvtest::bind_body("alice", "secret", 0x34)));
        kuvtest::Pdu p;
        ASSERT_TRUE(c.read(p, 10000));
        ASSERT_EQ(p.status, 0u);
        for (uint32_t i = 0; i < 3; i++) {
            ASSERT_TRUE(
                c.send(0x00000004, 10 + i, kuvtest::submit_body("queued " + std::to_string(i))));
            ASSERT_TRUE(c.read(p, 10000));
            ASSERT_EQ(p.status, 0u);
        }
    }
    EXPECT_EQ(kuvd.stop(), 0);
    std::string general = kuvd.dir().read("log/general");
    EXPECT_NE(general.find("persist_load: 0 entries restored at start-up, 0 of them from spool "
                           "files\n"),
              std::string::npos)
        << general;
    // An entry of the legacy spool format that names no connector: an orphan once loaded.
    ASSERT_EQ(mkdir(kuvd.dir().file("spool/qe").c_str(), 0700), 0);
    kuvd.dir().write("spool/qe/qe-900.dat", "1 900\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_EQ(kuvd.stop(), 0);
    general = kuvd.dir().read("log/general");
    general = general.substr(general.rfind("kuvd will start"));
    for (const char *line : {"persist_load: 3 entries restored to the queue of connector `out'\n",
                             "persist_load: 1 entry restored to the orphan queue\n",
                             "persist_load: 4 entries restored at start-up, 1 of them from spool "
                             "files\n"})
        EXPECT_NE(general.find(line), std::string::npos) << line << general;
}

// A stop while the outgoing session has a full window of unanswered messages: the SMSC
// answers each after a pause. The session waits for the answers, unbinds once and does not
// bind again; after a restart every message goes out exactly once.
TEST(Lifecycle, StopWhileMessagesFlowWaitsForTheWindowAndSendsNothingTwice) {
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    kuvtest::NodePeer smsc("smpp-load.js", {"smsc", "log=1", "sessions=1", "delay=1000"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    int smsc_port = std::stoi(kuvtest::json_field(line, "port"));
    kuvtest::KuvdStand kuvd(unique_key(), smsc_port, "alice secret ROUTE=out\n", "", "",
                            "WINDOWSIZE=10\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    const int total = 40;
    kuvtest::NodePeer client(
        "smpp-load.js", {"batch", std::to_string(kuvd.in_port()), "system_id=alice",
                         "password=secret", "n=" + std::to_string(total), "window=10", "prefix=m"});
    EXPECT_EQ(client.wait(60000), 0);

    std::vector<std::string> sent;
    int binds = 0, unbinds = 0;
    auto take = [&](const std::string &l) {
        if (l.rfind("S ", 0) == 0) sent.push_back(l.substr(2));
        if (l.find("\"event\":\"bind\"") != std::string::npos) binds++;
        if (l.find("\"event\":\"unbind\"") != std::string::npos) unbinds++;
    };
    // A full window is on its way when the stop comes.
    while (sent.size() < 10 && smsc.line(line, 30000)) take(line);
    ASSERT_EQ(sent.size(), 10u) << kuvd.dir().read("log/connector.out");
    EXPECT_EQ(kuvd.stop(), 0);
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    while (sent.size() < size_t(total) && smsc.line(line, 30000)) take(line);
    EXPECT_EQ(kuvd.stop(), 0);
    // The SMSC's last line comes after everything it saw.
    smsc.signal(SIGTERM);
    while (smsc.line(line, 15000) && line.find("smsc_done") == std::string::npos) take(line);
    ASSERT_NE(line.find("smsc_done"), std::string::npos) << line;
    std::set<std::string> distinct(sent.begin(), sent.end());
    EXPECT_EQ(distinct.size(), size_t(total));
    EXPECT_EQ(sent.size(), size_t(total));
    // One session per run, each ended by one unbind.
    EXPECT_EQ(binds, 2);
    EXPECT_EQ(unbinds, 2);
}

}  // namespace
