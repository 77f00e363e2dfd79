// Mail by recipient domain through the real daemon: an outgoing SMTP connector with ADDRESS=MX
// asks the system resolver for each domain's mail exchangers and delivers to them in preference
// order. The test process lives in a private network and mount namespace of its own, where
// resolv.conf (bind-mounted) sends the resolver to the project's DNS server on 127.0.0.1:53 and
// the exchangers are scripted SMTP servers on further loopback addresses, port 25 unless a
// domain names its own; kuvd and the SMPP submitters run in it as its children.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/dnsserver.h"
#include "support/nodepeer.h"
#include "support/smtppeer.h"
#include "support/testdir.h"

namespace {

std::string no_namespace;  // why the namespace could not be made, empty when it was

// Runs once, before any test and while the process has a single thread (unshare of the mount
// namespace needs that).
struct PrivateNetwork : ::testing::Environment {
    std::unique_ptr<kuvtest::TestDir> home;
    bool mounted = false;
    void SetUp() override {
        home = std::make_unique<kuvtest::TestDir>();
        home->write("resolv.conf", "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n");
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
            no_namespace = "unshare refused";
            return;
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            no_namespace = "mount namespace not private";
            return;
        }
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct ifreq ifr {};
        strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0 ||
            (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) != 0)) {
            no_namespace = "loopback not up";
            if (s >= 0) close(s);
            return;
        }
        close(s);
        mounted = mount(home->file("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND,
                        nullptr) == 0;
        if (!mounted) no_namespace = "resolv.conf not bind-mounted";
    }
    // The mount lives in this process's namespace only; the directory goes with the test.
    void TearDown() override {
        if (mounted) umount2("/etc/resolv.conf", MNT_DETACH);
        home.reset();
    }
};
const auto *network = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

bool eventually(const std::function<bool()> &cond, int ms = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

bool has_line(const std::vector<std::string> &lines, const std::string &want) {
    for (const std::string &l : lines)
        if (l == want) return true;
    return false;
}

class MailMx : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!no_namespace.empty())
            GTEST_SKIP() << "no private network and mount namespace here: " << no_namespace;
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    static int key(int n) { return 0x6c000000 | ((getpid() & 0xffff) << 8) | n; }
    // An exchanger on a port (25 unless said) of a loopback address, taking one session.
    std::unique_ptr<kuvtest::SmtpPeer> exchanger(const std::string &ip, int wait = 30,
                                                 const std::string &more = "", int port = 25) {
        dirs.push_back(std::make_unique<kuvtest::TestDir>());
        auto p = std::make_unique<kuvtest::SmtpPeer>(
            *dirs.back(), R"({"ehlo": ["250-peer", "250 8BITMIME"], "host": ")" + ip +
                              R"(", "port": )" + std::to_string(port) +
                              ", \"wait\": " + std::to_string(wait) + more + "}");
        EXPECT_EQ(p->port(), port) << ip;
        return p;
    }
    // Submits one message for dest over SMPP and waits for its submit_sm_resp.
    void submit(kuvtest::KuvdStand &stand, const std::string &dest) {
        kuvtest::NodePeer client(
            "smpp-peer.js",
            {"client", std::to_string(stand.in_port()), "system_id=alice", "password=secret",
             "source=4911", "destination=" + dest, "text=to " + dest});
        std::string line;
        EXPECT_TRUE(client.until("submit_sm_resp", line, 20000)) << dest;
        client.wait(15000);
    }
    std::vector<std::unique_ptr<kuvtest::TestDir>> dirs;
};

std::string mx_connector(const std::string &more = "") {
    return "CONNECTOR mail <\nPROTOCOL=SMTP\nTYPE=OUTGOING\nINSTANCES=1\nADDRESS=MX\n"
           "DOMAIN=gw.example\nLOGLEVEL=DEBUG2\n" +
           more + ">\n";
}

// Each domain's mail goes to its own exchanger: the one of lowest preference that takes the
// connection (the lowest refuses it here), or the domain itself when it has no MX record.
TEST_F(MailMx, MailsGoToTheExchangersOfTheirDomains) {
    kuvtest::DnsServer dns(53);
    dns.add_mx("pref.example", 20, "mx20.pref.example");
    dns.add_mx("pref.example", 10, "mx10.pref.example");
    dns.add_mx("pref.example", 30, "mx30.pref.example");
    dns.add_a("mx10.pref.example", "127.0.0.2");  // nothing listens there
    dns.add_a("mx20.pref.example", "127.0.0.3");
    dns.add_a("mx30.pref.example", "127.0.0.4");
    dns.add_a("plain.example", "127.0.0.5");
    dns.add_a("port.example", "127.0.0.8");
    auto mx20 = exchanger("127.0.0.3");
    auto mx30 = exchanger("127.0.0.4", 8);
    auto plain = exchanger("127.0.0.5");
    auto ported = exchanger("127.0.0.8", 30, "", 2525);
    // A domain's own section names the port its exchangers listen on.
    kuvtest::KuvdStand stand(key(1), kuvtest::free_port(), "alice secret ROUTE=mail\n",
                             "DOMAIN port.example <\nPORT=2525\n>\n" + mx_connector());
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    submit(stand, "a@pref.example");
    submit(stand, "b@plain.example");
    submit(stand, "f@port.example");
    auto sent = [&] {
        std::string log = stand.dir().read("log/connector.mail");
        size_t n = 0;
        for (size_t at = log.find("SEND OK"); at != std::string::npos;
             at = log.find("SEND OK", at + 1))
            n++;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return sent() >= 3; })) << stand.dir().read("log/connector.mail");
    EXPECT_EQ(stand.stop(), 0);  // the open session ends with QUIT
    struct Case {
        kuvtest::SmtpPeer *peer;
        const char *rcpt;
    } cases[] = {
        {mx20.get(), "RCPT TO:<a@pref.example>"},
        {plain.get(), "RCPT TO:<b@plain.example>"},
        {ported.get(), "RCPT TO:<f@port.example>"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.rcpt);
        const auto &l = k.peer->lines();
        EXPECT_TRUE(has_line(l, "EHLO gw.example")) << stand.dir().read("log/connector.mail");
        EXPECT_TRUE(has_line(l, k.rcpt));
        EXPECT_EQ(k.peer->mails().size(), 1u);
        // The session ends with QUIT: the next mail's domain, or the stop, closes it.
        EXPECT_EQ(l.empty() ? "" : l.back(), "QUIT");
    }
    EXPECT_TRUE(mx30->lines().empty());  // a worse exchanger is not tried while a better one takes
    EXPECT_GE(dns.queries("pref.example", kuvtest::DnsServer::MX), 1);
    EXPECT_GE(dns.queries("plain.example", kuvtest::DnsServer::MX), 1);
}

// Exchangers and domains that cannot be reached: an exchanger that refuses the session (421
// or 554 in its greeting) is dropped from its domain, which pauses, and the domain's mail goes
// to the next exchanger at its retry; a domain whose name server stays silent or which does
// not exist gets no connection and pauses, and the instance goes on with the other domains.
TEST_F(MailMx, UnreachableExchangersAndDomains) {
    kuvtest::DnsServer dns(53);
    struct Case {
        const char *domain, *refusing, *next, *greeting;
        std::unique_ptr<kuvtest::SmtpPeer> refuser, taker;
    } cases[] = {
        {"busy.example", "127.0.0.6", "127.0.0.7", "421 busy", nullptr, nullptr},
        {"shut.example", "127.0.0.8", "127.0.0.9", "554 no service", nullptr, nullptr},
    };
    for (Case &k : cases) {
        std::string d = k.domain;
        dns.add_mx(d, 10, "mx10." + d);
        dns.add_mx(d, 20, "mx20." + d);
        dns.add_a("mx10." + d, k.refusing);
        dns.add_a("mx20." + d, k.next);
        // It would take more sessions: only the drop keeps the domain's mail away from it.
        k.refuser =
            exchanger(k.refusing, 6,
                      std::string(R"(, "wait_first": 30, "connections": 20, "greeting": ")") +
                          k.greeting + "\"");
        k.taker = exchanger(k.next);
    }
    dns.make_silent("silent.example");
    kuvtest::KuvdStand stand(key(2), kuvtest::free_port(), "alice secret ROUTE=mail\n",
                             // A dead domain pauses for its retry time, longer than the
                             // connector's: its entry is due again while the pause lasts.
                             "LOGLEVEL=DEBUG2\nDOMAIN * <\nRETRYTIME=1\n>\n"
                             "DOMAIN silent.example <\nRETRYTIME=3600\n>\n" +
                                 mx_connector("RETRYTIME=1\n"));
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    auto log = [&] { return stand.dir().read("log/connector.mail"); };
    auto count = [&](const char *what) {
        std::string t = log();
        size_t n = 0;
        for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) n++;
        return n;
    };
    submit(stand, "c1@busy.example");
    submit(stand, "s1@shut.example");
    ASSERT_TRUE(eventually([&] { return count("LOGIN ERR") >= 2; })) << log();
    submit(stand, "d@silent.example");
    submit(stand, "e@nowhere.example");
    // The first mail to busy.example waits the hold delay of a 421; the next one goes now.
    submit(stand, "c2@busy.example");
    EXPECT_TRUE(eventually([&] { return count("SEND OK") >= 2; })) << log();
    EXPECT_TRUE(eventually([&] {
        return stand.dir().read("log/debug").find("Domain silent.example locked for another") !=
               std::string::npos;
    }));
    EXPECT_EQ(stand.stop(), 0);
    EXPECT_TRUE(has_line(cases[0].taker->lines(), "RCPT TO:<c2@busy.example>"));
    EXPECT_TRUE(has_line(cases[1].taker->lines(), "RCPT TO:<s1@shut.example>"));
    for (Case &k : cases) {
        SCOPED_TRACE(k.greeting);
        EXPECT_EQ(k.taker->mails().size(), 1u);
        EXPECT_EQ(k.refuser->sessions(), 1);
        for (const std::string &l : k.refuser->lines()) EXPECT_NE(l.substr(0, 4), "MAIL");
    }
    std::string text = log();
    for (const char *domain : {"silent.example", "nowhere.example"}) {
        SCOPED_TRACE(domain);
        EXPECT_NE(text.find(std::string("Domain ") + domain + " is dead"), std::string::npos);
        EXPECT_GE(dns.queries(domain, kuvtest::DnsServer::MX), 1);
    }
}

}  // namespace
