// Refused logins through the real daemon, as an operator reads them: whichever protocol a
// client speaks (SMPP, HTTP, QRP, SMTP, UCP, CIMD2, OIS, MM7), a refusal (a wrong password, an
// unknown user) is a line in the incoming connector's log naming the user and the peer's address,
// those that follow from the same address are counted on one line, and no password tried
// reaches any log file.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "smsc/ois.h"
#include "support/cimd2peer.h"
#include "support/oispeer.h"
#include "support/ports.h"
#include "support/qrpclient.h"
#include "support/shell.h"
#include "support/smppraw.h"
#include "support/ucppeer.h"

namespace {

using kuvtest::free_port;

// A connection to the daemon whose reads give up after a few seconds; -1 when refused.
int dial(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Writes bytes and reads until the answer holds until (any byte when empty), the peer closes
// or the read times out; what was read.
std::string say(int fd, const std::string &bytes, const std::string &until = "") {
    if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) return "";
    std::string got;
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        got.append(buf, size_t(n));
        if (until.empty() || got.find(until) != std::string::npos) break;
    }
    return got;
}

// One request, one answer, on a connection of its own.
std::string ask_once(int port, const std::string &bytes) {
    int fd = dial(port);
    if (fd < 0) return "";
    std::string got = say(fd, bytes);
    close(fd);
    return got;
}

std::string base64(const std::string &in) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = unsigned(uint8_t(in[i])) << 16;
        if (i + 1 < in.size()) v |= unsigned(uint8_t(in[i + 1])) << 8;
        if (i + 2 < in.size()) v |= unsigned(uint8_t(in[i + 2]));
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? t[v & 63] : '=';
    }
    return out;
}

// Each protocol's login as its clients make it; returns what the daemon answered.
using Login = std::function<std::string(int port, const std::string &user, const std::string &pw)>;

std::string smpp_login(int port, const std::string &user, const std::string &pw) {
    using namespace kuvtest;
    RawClient c(port);
    if (!c.ok()) return "";
    c.send(0x00000002, 7, cstr(user) + cstr(pw) + cstr("") + "\x34" + '\0' + '\0' + '\0');
    Pdu p;
    return c.read(p, 10000) ? "status " + std::to_string(p.status) : "";
}

std::string http_login(int port, const std::string &user, const std::string &pw) {
    return kuvtest::shell_output("curl -s --max-time 10 'http://127.0.0.1:" + std::to_string(port) +
                                 "/bin/send?USERNAME=" + user + "&PASSWORD=" + pw +
                                 "&DESTADDR=4610&MESSAGE=hello'");
}

// The status line of the answer to an MM7 submission with Basic credentials.
std::string mm7_login(int port, const std::string &user, const std::string &pw) {
    std::string out = kuvtest::shell_output("curl -s -i --max-time 10 -u " + user + ":" + pw +
                                            " -H 'Content-Type: text/xml' --data-binary '<x/>' "
                                            "http://127.0.0.1:" +
                                            std::to_string(port) + "/");
    return out.substr(0, out.find("\r\n"));
}

std::string qrp_login(int port, const std::string &user, const std::string &pw) {
    kuvtest::QrpClient c(port);
    if (!c.connected()) return "";
    return "code " + std::to_string(c.call(1, {{22, user}, {23, pw}}).code());
}

std::string smtp_login(int port, const std::string &user, const std::string &pw) {
    int fd = dial(port);
    if (fd < 0) return "";
    say(fd, "", "\r\n");
    say(fd, "EHLO client.example\r\n", "250 ");
    std::string got =
        say(fd, "AUTH PLAIN " + base64(std::string(1, '\0') + user + '\0' + pw) + "\r\n");
    close(fd);
    return got;
}

std::string ucp_login(int port, const std::string &user, const std::string &pw) {
    return ask_once(port, kuvtest::ucp_peer_frame(1, 'O', 60,
                                                  {user, "", "", "1", kuvtest::ucp_peer_hex(pw), "",
                                                   "0100", "", "", "", "", ""}));
}

std::string cimd2_login(int port, const std::string &user, const std::string &pw) {
    return ask_once(port, kuvtest::cimd2_frame(1, 1, {{10, user}, {11, pw}}));
}

// The LOGIN_RESP's result byte as text ("1": refused), or what came instead.
std::string ois_login(int port, const std::string &user, const std::string &pw) {
    std::string got =
        ask_once(port, kuvtest::ois::frame(1, 0, OIS_OP_LOGIN, kuvtest::ois::login(user, pw)));
    return got.size() == 11 ? std::to_string(int(got[10])) : got;
}

struct Case {
    const char *connector;  // the incoming connector's name ("in" is the stand's SMPP one)
    const char *protocol;
    Login login;
    const char *refused;  // the answer to a refused login as login gives it ("": any answer)
    const char *settings = "";
};

// Every file of the log directory, whole.
std::vector<std::pair<std::string, std::string>> log_files(const kuvtest::TestDir &dir) {
    std::vector<std::pair<std::string, std::string>> files;
    DIR *d = opendir(dir.logdir().c_str());
    if (!d) return files;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        files.push_back({name, dir.read("log/" + name)});
    }
    closedir(d);
    return files;
}

TEST(LoginLog, EveryProtocolLogsEachRefusedLoginWithUserAndAddressButNoPassword) {
    const std::vector<Case> cases = {
        // clang-format off
        {"in", "SMPP", smpp_login, "status 14"},
        {"web", "HTTP", http_login, "-1\n3\nLogin failed\r\n"},
        {"qrp", "QRP", qrp_login, "code 3"},
        {"mail", "SMTP", smtp_login, "", "XAUTH=\nROUTE=out\n"},
        {"ucp", "UCP", ucp_login, ""},
        {"cimd", "CIMD2", cimd2_login, ""},
        {"ois", "OIS", ois_login, "1"},
        {"mm7", "MM7", mm7_login, "HTTP/1.1 401 Unauthorized"},
        // clang-format on
    };
    std::vector<int> ports(cases.size());
    std::string sections;
    for (size_t i = 1; i < cases.size(); i++) {
        ports[i] = free_port();
        ASSERT_GT(ports[i], 0);
        sections += kuvtest::incoming_section(cases[i].connector, cases[i].protocol, ports[i], 2,
                                              cases[i].settings);
    }
    int smsc_port = free_port();
    ASSERT_GT(smsc_port, 0);
    kuvtest::KuvdStand kuvd(0x6b000000 | ((getpid() & 0xffff) << 8), smsc_port,
                            "alice secret ROUTE=out\n", sections);
    ports[0] = kuvd.in_port();
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    for (size_t i = 1; i < cases.size(); i++)
        for (int t = 0; t < 200 && !kuvtest::port_open(ports[i]); t++)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));

    // Six characters each: OIS passwords are that long.
    std::vector<std::string> passwords;
    for (size_t i = 0; i < cases.size(); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.protocol);
        std::string wrong = "Qz" + std::to_string(i) + "pwA",
                    unknown = "Qz" + std::to_string(i) + "pwB";
        passwords.push_back(wrong);
        passwords.push_back(unknown);
        for (const std::string &answer :
             {c.login(ports[i], "alice", wrong), c.login(ports[i], "mallory", unknown)}) {
            EXPECT_NE(answer, "");
            if (*c.refused) {
                EXPECT_EQ(answer, c.refused);
            }
        }
    }
    // The first refusal of a run from one address is logged with its name; the next ones are
    // counted, and the count written with the address once the run's window ends.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.protocol);
        const std::string head =
            std::string("accessuser_login2: Invalid login/password on connector ") + c.connector +
            " from IP 127.0.0.1";
        const std::string file = std::string("log/connector.") + c.connector;
        auto logged = [&](const std::string &line) {
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            do {
                if (kuvd.dir().read(file).find(head + line) != std::string::npos) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            } while (std::chrono::steady_clock::now() < end);
            return false;
        };
        EXPECT_TRUE(logged(" by username alice\n")) << kuvd.dir().read(file);
        EXPECT_TRUE(logged(", 1 more time during the past ")) << kuvd.dir().read(file);
        EXPECT_EQ(kuvd.dir().read(file).find("by username mallory"), std::string::npos);
    }
    // A name that would end the line is written so that it cannot forge the next one (from
    // another address: the run of 127.0.0.1 counts its refusals without names for a while).
    passwords.push_back("QzNLpw");
    EXPECT_NE(kuvtest::shell_output("curl -s --max-time 10 --interface 127.0.0.2 "
                                    "'http://127.0.0.1:" +
                                    std::to_string(ports[1]) +
                                    "/bin/send?USERNAME=eve%0A2026-01-01%20forged&PASSWORD=QzNLpw"
                                    "&DESTADDR=4610&MESSAGE=hello'"),
              "");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string web;
    while ((web = kuvd.dir().read("log/connector.web")).find("by username eve") ==
               std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(web.find("by username eve\\x0a2026-01-01 forged\n"), std::string::npos) << web;
    EXPECT_EQ(web.find("\n2026-01-01 forged"), std::string::npos) << web;
    EXPECT_EQ(kuvd.stop(), 0);
    for (const auto &[name, text] : log_files(kuvd.dir()))
        for (const std::string &pw : passwords)
            EXPECT_EQ(text.find(pw), std::string::npos) << pw << " in log/" << name;
}

// A login refused for the account's session limit says so: "Access denied" alone reads like a
// wrong address or a locked account.
TEST(LoginLog, ASessionLimitRefusalNamesTheLimit) {
    int smsc_port = free_port();
    ASSERT_GT(smsc_port, 0);
    kuvtest::KuvdStand kuvd(0x6b000000 | ((getpid() & 0xffff) << 8) | 0x80, smsc_port,
                            "carol c-pw ROUTE=out MAXSESSIONS=1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    kuvtest::RawClient first(kuvd.in_port());
    ASSERT_TRUE(first.send(0x00000009, 1, kuvtest::bind_body("carol", "c-pw", 0x34)));
    kuvtest::Pdu p;
    ASSERT_TRUE(first.read(p, 10000));
    ASSERT_EQ(p.status, 0u);
    EXPECT_NE(smpp_login(kuvd.in_port(), "carol", "c-pw"), "status 0");
    const std::string line =
        "accessuser_login2: Access denied on connector in from IP 127.0.0.1 by username carol: "
        "session limit of 1 reached\n";
    std::string log;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((log = kuvd.dir().read("log/connector.in")).find(line) == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(kuvd.stop(), 0);
}

}  // namespace
