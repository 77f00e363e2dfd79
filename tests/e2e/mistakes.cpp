// Configuration mistakes a new user makes, as the real daemon meets them: each is refused at
// start-up on standard error with what is wrong and where, and with a non-zero exit status; a
// refresh that brings one in is refused and the running configuration stays. The example base
// directory's accounts fit the SMPP bind fields, and a connector whose login texts do not is
// warned about when it loads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/testdir.h"

namespace {

using kuvtest::free_port;
using kuvtest::run_kuvd_captured;

int unique_key() {
    static int n = 0;
    return 0x6e000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
}

// A listening socket on a loopback port, held for the length of a test.
struct HeldPort {
    int fd = -1, port = -1;
    HeldPort() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 && listen(fd, 1) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
            port = ntohs(sa.sin_port);
    }
    ~HeldPort() { close(fd); }
};

std::string smpp_in(const std::string &address, const std::string &more = "") {
    return "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=" + address + "\nINSTANCES=1\n" +
           more;
}

TEST(Mistakes, StartUpRefusesEachWithItsReasonOnStandardError) {
    kuvtest::TestDir dir;
    HeldPort held;
    ASSERT_GT(held.port, 0);
    const std::string cfg = dir.path() + "/server.cfg";
    const std::string shm = "SHMKEY=" + std::to_string(unique_key()) + "\n";
    const std::string port_refused = "conf_entry_set: option `ADDRESS' has port `";
    const std::string range = "', not a number from 1 to 65535\n";
    auto parse_failed = [&](int row, const std::string &line) {
        return "config_reader_read: Parse failed on row " + std::to_string(row) + " in file " +
               cfg + ": `" + line + "'\n";
    };
    auto unclosed = [&](const std::string &name, int row) {
        return "config_reader_read: Section CONNECTOR `" + name + "' that begins on row " +
               std::to_string(row) + " in file " + cfg + " has no closing `>'\n";
    };
    auto no_port = [](const std::string &name) {
        return "dc3_end_section: option `ADDRESS' of incoming connector `" + name +
               "' has no port: give one from 1 to 65535\n";
    };
    const std::string in_use = "127.0.0.1:" + std::to_string(held.port);
    struct Case {
        std::string config;
        int status;
        std::string err;
    } cases[] = {
        // The port wrapped (99999 listened on 34463) or was chosen by the system (0).
        {shm + smpp_in("127.0.0.1:99999") + ">\n", 3,
         port_refused + "99999" + range + parse_failed(5, "ADDRESS=127.0.0.1:99999")},
        {shm + smpp_in("127.0.0.1:0") + ">\n", 3,
         port_refused + "0" + range + parse_failed(5, "ADDRESS=127.0.0.1:0")},
        {shm + smpp_in("[::1]:65536") + ">\n", 3,
         port_refused + "65536" + range + parse_failed(5, "ADDRESS=[::1]:65536")},
        {shm + smpp_in("127.0.0.1:x1") + ">\n", 3,
         port_refused + "x1" + range + parse_failed(5, "ADDRESS=127.0.0.1:x1")},
        {shm + smpp_in("|127.0.0.1:2775|127.0.0.1:0|RR") + ">\n", 3,
         port_refused + "0" + range + parse_failed(5, "ADDRESS=|127.0.0.1:2775|127.0.0.1:0|RR")},
        {shm + "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=http://127.0.0.1:70000/x\n"
               ">\n",
         3, port_refused + "70000" + range + parse_failed(5, "ADDRESS=http://127.0.0.1:70000/x")},
        // Without a port an incoming connector has nowhere to listen, whether TYPE comes
        // before its ADDRESS or after it.
        {shm + smpp_in("127.0.0.1") + ">\n", 3,
         no_port("in") + parse_failed(5, "ADDRESS=127.0.0.1")},
        {shm + "CONNECTOR web <\nPROTOCOL=HTTP\nADDRESS=[::1]\nTYPE=INCOMING\nINSTANCES=1\n>\n", 3,
         no_port("web") + parse_failed(4, "ADDRESS=[::1]")},
        {shm + smpp_in("|127.0.0.1:2775|127.0.0.2|RR") + ">\n", 3,
         no_port("in") + parse_failed(5, "ADDRESS=|127.0.0.1:2775|127.0.0.2|RR")},
        // A section left open swallows what follows it.
        {shm + smpp_in("127.0.0.1:2775"), 3, unclosed("in", 2)},
        {shm + smpp_in("127.0.0.1:2775") + "CONNECTOR out <\n>\n", 3,
         unclosed("in", 2) + parse_failed(7, "CONNECTOR out <")},
        // A users or routing file that cannot be opened, and a general setting inside a
        // connector's section: the reason comes before the row.
        {shm + smpp_in("127.0.0.1:2775", "USERS=nosuch.txt\n") + ">\n", 3,
         "conf_entry_set: option `USERS' names the file `" + dir.path() +
             "/nosuch.txt', which cannot be opened: No such file or directory\n" +
             parse_failed(7, "USERS=nosuch.txt")},
        {shm + "ROUTING=noroute.txt\n", 3,
         "conf_entry_set: option `ROUTING' names the file `" + dir.path() +
             "/noroute.txt', which cannot be opened: No such file or directory\n" +
             parse_failed(2, "ROUTING=noroute.txt")},
        {shm + smpp_in("127.0.0.1:2775", "DLR_UNMATCHED_HOLD=3\n") + ">\n", 3,
         "dc3_add_value: `DLR_UNMATCHED_HOLD' is a general setting, not one of a CONNECTOR "
         "section: put it before the first section\n" +
             parse_failed(7, "DLR_UNMATCHED_HOLD=3")},
        // These started a daemon without the connector, or without its listener.
        {shm + "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPPX\nADDRESS=127.0.0.1:2775\n"
               "INSTANCES=1\n>\n",
         1, "Connector `in' has an unknown PROTOCOL `SMPPX'\nServer not started.\n"},
        {shm + smpp_in(in_use) + ">\n", 1,
         "Connector `in' cannot listen on " + in_use +
             ": Address already in use\nServer not started.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        dir.write("server.cfg", c.config);
        kuvtest::KuvdRun r = run_kuvd_captured(dir.path(), {"--fg"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }

    // No server.cfg, or no base directory at all: which file, and why.
    std::filesystem::remove(cfg);
    kuvtest::KuvdRun none = run_kuvd_captured(dir.path(), {"--fg"});
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(none.err, "kuvd: Could not read the configuration file " + cfg +
                            ": No such file or directory\n");
    const std::string gone = dir.path() + "/no-such-dir";
    kuvtest::KuvdRun nodir = run_kuvd_captured(gone, {"--fg"});
    EXPECT_EQ(nodir.status, 3);
    EXPECT_NE(nodir.err.find("kuvd: Could not read the configuration file " + gone +
                             "/server.cfg: No such file or directory\n"),
              std::string::npos)
        << nodir.err;

    // A log or spool directory that cannot be made (its parent is a file): the start is
    // refused on standard error, naming the directory and the reason, before anything runs.
    dir.write("server.cfg", shm + smpp_in("127.0.0.1:" + std::to_string(free_port())) + ">\n");
    dir.write("blocker", "");
    kuvtest::KuvdRun nolog =
        run_kuvd_captured(dir.path(), {"--fg"}, {"KUVLOGDIR=" + dir.path() + "/blocker/log"});
    EXPECT_EQ(nolog.status, 1);
    EXPECT_NE(nolog.err.find("Server not started: the log directory `" + dir.path() +
                             "/blocker/log' cannot be created: Not a directory\n"),
              std::string::npos)
        << nolog.err;
    EXPECT_EQ(nolog.out, "");
    dir.write("server.cfg", shm + "SPOOLDIR=blocker/spool\n" +
                                smpp_in("127.0.0.1:" + std::to_string(free_port())) + ">\n");
    kuvtest::KuvdRun nospool = run_kuvd_captured(dir.path(), {"--fg"});
    EXPECT_EQ(nospool.status, 1);
    EXPECT_EQ(nospool.err, "Invalid spool directory: (missing, bad permissions, etc)\nthe spool "
                           "directory `" + dir.path() +
                               "/blocker/spool' cannot be created: Not a directory\n");
    EXPECT_EQ(nospool.out, "");
}

// A refresh or reload that would bring in a connector that cannot run is refused before
// anything is closed: the daemon keeps its listener and its clients.
TEST(Mistakes, RefreshWithABadConnectorKeepsTheRunningConfiguration) {
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    int smsc_port = free_port();
    ASSERT_GT(smsc_port, 0);
    kuvtest::KuvdStand kuvd(unique_key(), smsc_port);
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    const std::string good = kuvd.dir().read("server.cfg");
    HeldPort held;
    ASSERT_GT(held.port, 0);
    const std::string bad[] = {
        "CONNECTOR more <\nTYPE=INCOMING\nPROTOCOL=SMPPX\nADDRESS=127.0.0.1:2775\nINSTANCES=1\n>\n",
        "CONNECTOR more <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
            std::to_string(held.port) + "\nINSTANCES=1\n>\n",
    };
    for (const std::string &section : bad) {
        SCOPED_TRACE(section);
        kuvd.dir().write("server.cfg", good + section);
        for (const char *mode : {"--refresh", "--reload"}) {
            std::string out;
            EXPECT_EQ(kuvd.run({mode}, &out), 1);
            EXPECT_NE(out.find(" failed!\nThe refresh failed; the server keeps its configuration, "
                               "see its log.\n"),
                      std::string::npos)
                << out;
        }
    }
    EXPECT_NE(kuvd.dir()
                  .read("log/general")
                  .find("the new configuration is refused, the running "
                        "one is kept: Connector `more' has an unknown "
                        "PROTOCOL `SMPPX'\n"),
              std::string::npos);
    // Still listening, and a client binds as before.
    ASSERT_TRUE(kuvd.alive());
    kuvtest::NodePeer client("smpp-load.js", {"ticker", std::to_string(kuvd.in_port()),
                                              "system_id=alice", "password=secret", "n=1"});
    std::string line;
    ASSERT_TRUE(client.until("\"bound\"", line, 20000));
    EXPECT_EQ(kuvtest::json_field(line, "status"), "0");
    client.wait(15000);
    kuvd.dir().write("server.cfg", good);
    EXPECT_EQ(kuvd.run({"--reload"}), 0);
    EXPECT_EQ(kuvd.stop(), 0);
}

// Every line of the text that holds needle.
std::vector<std::string> lines_with(const std::string &text, const std::string &needle) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos) out.push_back(line.substr(line.find(needle)));
    return out;
}

// Lines of the general log that hold needle, waited for until there are at least count (the
// log is written behind the daemon's back, so a line may come a moment after the event).
std::vector<std::string> log_lines(kuvtest::KuvdStand &kuvd, const std::string &needle,
                                   size_t count) {
    std::vector<std::string> got;
    for (int i = 0; i < 250; i++) {
        got = lines_with(kuvd.dir().read("log/general"), needle);
        if (got.size() >= count) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got;
}

// INSTANCES is 0 unless set, and such a connector neither listens nor connects: the daemon
// says so on standard error when it starts and in its log at start-up and every refresh.
TEST(Mistakes, ConnectorsWithoutInstancesAreNamedAtStartUpAndAtEveryRefresh) {
    int smsc_port = free_port(), idle_port = free_port();
    ASSERT_GT(smsc_port, 0);
    ASSERT_GT(idle_port, 0);
    kuvtest::KuvdStand kuvd(unique_key(), smsc_port, "alice secret ROUTE=out\n",
                            "CONNECTOR idlein <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
                                std::to_string(idle_port) +
                                "\n>\nCONNECTOR idleout <\nTYPE=OUTGOING\nPROTOCOL=SMPP\n"
                                "ADDRESS=127.0.0.1:" +
                                std::to_string(smsc_port) + "\nINSTANCES=0\n>\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_EQ(lines_with(kuvd.dir().read("kuvd.out"), "Connector `idle"),
              (std::vector<std::string>{"Connector `idlein' has INSTANCES 0: no instance runs",
                                        "Connector `idleout' has INSTANCES 0: no instance runs"}));
    EXPECT_FALSE(kuvtest::port_open(idle_port));
    const std::string
        in = "connector_createall: Connector `idlein' has INSTANCES 0: no instance runs",
        out =
            "connector_createall: Connector `idleout' has INSTANCES 0: no instance "
            "runs";
    EXPECT_EQ(log_lines(kuvd, in, 1).size(), 1u);
    EXPECT_EQ(log_lines(kuvd, out, 1).size(), 1u);
    size_t refreshes = 1;
    for (const char *mode : {"--reload", "--refresh"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(kuvd.run({mode}), 0);
        refreshes++;
        EXPECT_EQ(log_lines(kuvd, in, refreshes).size(), refreshes);
        EXPECT_EQ(log_lines(kuvd, out, refreshes).size(), refreshes);
    }
    // The connectors with instances are not named.
    EXPECT_TRUE(lines_with(kuvd.dir().read("log/general"), "`in' has INSTANCES").empty());
    EXPECT_TRUE(lines_with(kuvd.dir().read("log/general"), "`out' has INSTANCES").empty());
    EXPECT_EQ(kuvd.stop(), 0);
}

// The status of an SMPP bind as user with password at the port ("none" without an answer).
std::string bind_status(int port, const std::string &user, const std::string &password) {
    kuvtest::NodePeer client("smpp-load.js", {"ticker", std::to_string(port), "system_id=" + user,
                                              "password=" + password, "n=0"});
    std::string line;
    if (!client.until("\"bound\"", line, 20000)) return "none";
    client.wait(15000);
    return kuvtest::json_field(line, "status");
}

// A users file that stops on a bad row: start-up is refused (status 3), naming the file and
// the row, as a mistake in server.cfg is, instead of running without the accounts after it;
// at a refresh the running accounts stay, so that a slip in the file does not lock out the
// users after it.
TEST(Mistakes, AUsersFileThatStopsRefusesTheStartAndARefreshKeepsTheRunningAccounts) {
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    int smsc_port = free_port();
    ASSERT_GT(smsc_port, 0);
    kuvtest::KuvdStand kuvd(unique_key(), smsc_port,
                            "alice secret ROUTE=out\nbob pw2 ROUTE=out\nbroken\ncarol pw3\n");
    const std::string users = kuvd.dir().file("users.txt");
    kuvtest::KuvdRun refused = kuvtest::run_kuvd_captured(kuvd.dir().path(), {"--fg"});
    EXPECT_EQ(refused.status, 3) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("config_reader_read: Parse failed on row 3 in file " + users +
                               ": `broken'\n"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("Server not started: a users file stops on a row (named above); "
                               "kuvd starts only with every account of its users files.\n"),
              std::string::npos)
        << refused.err;

    kuvd.dir().write("users.txt", "alice secret ROUTE=out\nbob pw2 ROUTE=out\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_EQ(bind_status(kuvd.in_port(), "alice", "secret"), "0");

    kuvd.dir().write("users.txt", "carol pw3\nbroken\nalice secret ROUTE=out\n");
    for (const char *mode : {"--reload", "--refresh"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(kuvd.run({mode}), 0);
        EXPECT_EQ(bind_status(kuvd.in_port(), "bob", "pw2"), "0");
        EXPECT_EQ(bind_status(kuvd.in_port(), "alice", "secret"), "0");
        EXPECT_NE(bind_status(kuvd.in_port(), "carol", "pw3"), "0");
    }
    EXPECT_EQ(lines_with(kuvd.dir().read("log/general"), "accessuser_load: the users file"),
              std::vector<std::string>(2, "accessuser_load: the users file " + users +
                                              " fails on row 2: connector `in' keeps the 2 "
                                              "accounts it ran with"));
    // A file that loads whole replaces the table.
    kuvd.dir().write("users.txt", "carol pw3\n");
    EXPECT_EQ(kuvd.run({"--reload"}), 0);
    EXPECT_EQ(bind_status(kuvd.in_port(), "carol", "pw3"), "0");
    EXPECT_NE(bind_status(kuvd.in_port(), "alice", "secret"), "0");
    EXPECT_EQ(kuvd.stop(), 0);
}

// The row a users file stops on gives no account, whatever it said before its slip: a
// mistyped restriction must not let its user in without it, nor a mistyped keyword let a user
// in at all. Such a file is refused at start-up; a refresh of a table that had nothing to
// keep (here an empty file at the start) takes the rows before it, and says so rightly.
TEST(Mistakes, TheRowAUsersFileStopsOnGivesNoAccount) {
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char *users;
        int row, kept;
        std::vector<std::pair<std::string, std::string>> in, out;  // user and password
    } cases[] = {
        {"alice secret ROUTE=out\nbob pw2 ROUTE=out, MODDE=RX\ncarol pw3\n",
         2,
         1,
         {{"alice", "secret"}},
         {{"bob", "pw2"}, {"carol", "pw3"}}},
        {"dave davepw ROUT=out\nalice secret ROUTE=out\n", 1, 0, {}, {{"dave", "davepw"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.users);
        int smsc_port = free_port();
        ASSERT_GT(smsc_port, 0);
        kuvtest::KuvdStand kuvd(unique_key(), smsc_port, c.users);
        const std::string file = kuvd.dir().file("users.txt");
        kuvtest::KuvdRun refused = kuvtest::run_kuvd_captured(kuvd.dir().path(), {"--fg"});
        EXPECT_EQ(refused.status, 3) << refused.err;
        EXPECT_NE(refused.err.find("Parse failed on row " + std::to_string(c.row) + " in file " +
                                   file + ":"),
                  std::string::npos)
            << refused.err;

        kuvd.dir().write("users.txt", "");
        ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
        kuvd.dir().write("users.txt", c.users);
        kuvtest::KuvdRun reload = kuvtest::run_kuvd_captured(kuvd.dir().path(), {"--reload"});
        EXPECT_EQ(reload.status, 0) << reload.out << reload.err;
        const std::string said = "accessuser_load: the accounts after row " +
                                 std::to_string(c.row) + " of the users file " + file +
                                 " were not loaded: connector `in' " + "runs with the " +
                                 std::to_string(c.kept) + " read before them\n";
        EXPECT_NE(reload.err.find(said), std::string::npos) << reload.err;
        for (const auto &[user, password] : c.in)
            EXPECT_EQ(bind_status(kuvd.in_port(), user, password), "0") << user;
        for (const auto &[user, password] : c.out)
            EXPECT_EQ(bind_status(kuvd.in_port(), user, password), "14") << user;
        EXPECT_EQ(kuvd.stop(), 0);
    }
}

// Started as a daemon (without --fg), kuvd reads the users files after leaving the terminal's
// process group; what the start-up says of them, and its refusal's status, still reach the
// shell that started it.
TEST(Mistakes, ADaemonSaysOnStandardErrorWhatItsUsersFileCost) {
    int smsc_port = free_port();
    ASSERT_GT(smsc_port, 0);
    kuvtest::KuvdStand kuvd(unique_key(), smsc_port, "alice secret ROUTE=out\nbroken\n");
    kuvtest::KuvdRun r = kuvtest::run_kuvd_captured(kuvd.dir().path(), {});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("config_reader_read: Parse failed on row 2 in file " +
                         kuvd.dir().file("users.txt") + ": `broken'\n"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.err.find("Server not started: a users file stops on a row"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(kuvd.run({"--stop"}), 0) << "no daemon was left running";
}

TEST(Mistakes, ExamplesFitTheSmppBindFieldsAndLongerLoginsAreWarnedAbout) {
    kuvtest::TestDir dir;
    std::filesystem::copy(std::string(KUV_SOURCE_DIR) + "/examples", dir.path(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    // The users file's passwords: an SMPP client sends them in the 8 characters of a bind.
    std::ifstream users(dir.file("users.txt"));
    std::string line;
    int accounts = 0;
    while (std::getline(users, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name, password;
        fields >> name >> password;
        EXPECT_LE(name.size(), 15u) << line;
        EXPECT_LE(password.size(), 8u) << line;
        accounts++;
    }
    EXPECT_GT(accounts, 0);

    const std::string shm = "KUV_SHMKEY=" + std::to_string(unique_key());
    kuvtest::KuvdRun fits = run_kuvd_captured(dir.path(), {"--verify"}, {shm});
    EXPECT_EQ(fits.status, 0) << fits.out << fits.err;
    EXPECT_TRUE(lines_with(dir.read("log/general"), "characters, longer than").empty());

    std::filesystem::remove_all(dir.logdir());
    kuvtest::KuvdRun longer = run_kuvd_captured(
        dir.path(), {"--verify"},
        {shm, "KUV_CONNECTOR_smsc__USERNAME=sixteen-chars-id",
         "KUV_CONNECTOR_smsc__PASSWORD=ninechars", "KUV_CONNECTOR_smsc__INTERFACEVERSION=50",
         "KUV_CONNECTOR_smpp_DASH_in__SYSTEM_ID=a-system-id-of-20-ch"});
    EXPECT_EQ(longer.status, 0) << longer.out << longer.err;
    std::vector<std::string> expected = {
        "connector_createone: smpp-in SYSTEM_ID is 20 characters, longer than the 15 of an SMPP "
        "3.4 system_id",
        "connector_createone: smsc USERNAME is 16 characters, longer than the 15 of an SMPP 5.0 "
        "system_id",
        "connector_createone: smsc PASSWORD is 9 characters, longer than the 8 of an SMPP 5.0 "
        "password",
    };
    std::vector<std::string> got = lines_with(dir.read("log/general"), "connector_createone: ");
    std::vector<std::string> warned;
    for (const auto &g : got)
        if (g.find("characters, longer than") != std::string::npos) warned.push_back(g);
    std::sort(warned.begin(), warned.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(warned, expected);
    // The texts themselves are not logged.
    EXPECT_EQ(dir.read("log/general").find("ninechars"), std::string::npos);
}

}  // namespace
