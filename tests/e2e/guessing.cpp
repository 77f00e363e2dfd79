// Password guessing against the real daemon, over SMPP, HTTP /bin/send and QRP: however many
// wrong passwords anyone sends for an account, the account's own client still logs in with the
// right one at once, and the connector's log holds the first wrong password of a run with the
// name tried and then one line with the peer's address and the count of the others, not a
// line per guess.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/ports.h"
#include "support/qrpclient.h"
#include "support/shell.h"
#include "support/smppraw.h"

namespace {

using kuvtest::free_port;

// Each protocol's login; "ok" when logged in, else what the daemon answered.
using Login = std::function<std::string(int port, const std::string &pw)>;

std::string smpp_login(int port, const std::string &pw) {
    kuvtest::RawClient c(port);
    if (!c.ok()) return "no connection";
    c.send(0x00000009, 1, kuvtest::bind_body("alice", pw, 0x34));
    kuvtest::Pdu p;
    if (!c.read(p, 10000)) return "no answer";
    return p.status == 0 ? "ok" : "status " + std::to_string(p.status);
}

std::string http_login(int port, const std::string &pw) {
    std::string out = kuvtest::shell_output(
        "curl -s --max-time 10 'http://127.0.0.1:" + std::to_string(port) +
        "/bin/send?USERNAME=alice&PASSWORD=" + pw + "&DESTADDR=4610&MESSAGE=hello'");
    return out.find("Login failed") == std::string::npos && !out.empty() ? "ok" : out;
}

std::string qrp_login(int port, const std::string &pw) {
    kuvtest::QrpClient c(port);
    if (!c.connected()) return "no connection";
    int code = c.call(1, {{22, "alice"}, {23, pw}}).code();
    return code == 0 ? "ok" : "code " + std::to_string(code);
}

struct Case {
    const char *connector, *protocol;
    Login login;
};

// Waits (bounded) until the file holds text; its content then.
std::string wait_for(kuvtest::KuvdStand &kuvd, const std::string &file, const std::string &text) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((got = kuvd.dir().read(file)).find(text) == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return got;
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(Guessing, WrongPasswordsNeitherLockTheAccountNorWriteALineEach) {
    const std::vector<Case> cases = {
        {"in", "SMPP", smpp_login},
        {"web", "HTTP", http_login},
        {"qrp", "QRP", qrp_login},
    };
    std::vector<int> ports(cases.size());
    std::string sections;
    for (size_t i = 1; i < cases.size(); i++) {
        ports[i] = free_port();
        ASSERT_GT(ports[i], 0);
        sections += kuvtest::incoming_section(cases[i].connector, cases[i].protocol, ports[i], 2);
    }
    kuvtest::KuvdStand kuvd(0x6c000000 | ((getpid() & 0xffff) << 8), free_port(),
                            "alice secret ROUTE=out\n", sections);
    ports[0] = kuvd.in_port();
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    for (size_t i = 1; i < cases.size(); i++)
        for (int t = 0; t < 200 && !kuvtest::port_open(ports[i]); t++)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));

    constexpr int kGuesses = 6;
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].protocol);
        for (int g = 0; g < kGuesses; g++)
            EXPECT_NE(cases[i].login(ports[i], "guess" + std::to_string(g)), "ok");
        // The guesses locked nothing: the right password logs in at once.
        EXPECT_EQ(cases[i].login(ports[i], "secret"), "ok");
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.protocol);
        const std::string file = std::string("log/connector.") + c.connector;
        const std::string head = std::string(
                                     "accessuser_login2: Invalid login/password on "
                                     "connector ") +
                                 c.connector + " from IP 127.0.0.1";
        const std::string summary =
            head + ", " + std::to_string(kGuesses - 1) + " more times during the past ";
        std::string log = wait_for(kuvd, file, summary);
        EXPECT_NE(log.find(summary), std::string::npos) << log;
        EXPECT_EQ(count_of(log, head + " by username alice\n"), 1u) << log;
    }
    EXPECT_EQ(kuvd.stop(), 0);
}

}  // namespace
