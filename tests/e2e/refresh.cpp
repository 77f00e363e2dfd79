// A refresh of the running daemon while its outgoing SMPP instance is between its connect and
// its bind response: the session the refresh closes was asked to close and did not fail, so
// the entry that made the instance dial still goes out at once, and the connector is not held
// for its retry time. The SMSC is a small raw one that keeps the first bind unanswered until
// the refresh has ended.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/ports.h"
#include "support/qrpclient.h"
#include "support/shell.h"
#include "support/smppraw.h"

#ifndef KUV_TESTPLUGIN
#error "KUV_TESTPLUGIN names the test plugin library"
#endif

namespace {

using kuvtest::be32;
using kuvtest::cstr;
using kuvtest::get32;

// Answers binds, enquire_link, unbind and submit_sm on every session, except the first bind,
// held until release(). Records "bind" and "submit <destination>" in order.
class SlowBindSmsc {
   public:
    SlowBindSmsc() {
        lfd_ = kuvtest::listen_loopback(8, &port_);
        if (lfd_ < 0) return;
        th_ = std::thread([this] { serve(); });
    }
    ~SlowBindSmsc() {
        stop_ = true;
        if (th_.joinable()) th_.join();
        for (auto &s : sessions_) close(s.fd);
        close(lfd_);
    }
    int port() const { return port_; }
    void release() { released_ = true; }
    // Closes every session, as an SMSC that goes away does.
    void drop() { drop_ = true; }
    // Whether an event starting with what was recorded within ms.
    bool until(const std::string &what, int ms) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] {
            for (auto &e : events_)
                if (e.compare(0, what.size(), what) == 0) return true;
            return false;
        });
    }
    // Whether at least n events starting with what were recorded within ms.
    bool until_count(const std::string &what, int n, int ms) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] {
            int seen = 0;
            for (auto &e : events_)
                if (e.compare(0, what.size(), what) == 0) seen++;
            return seen >= n;
        });
    }
    // Whether an event starting with what was recorded after the last one starting with mark,
    // within ms.
    bool until_after(const std::string &mark, const std::string &what, int ms) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] {
            bool after = false;
            for (auto &e : events_) {
                if (e.compare(0, mark.size(), mark) == 0)
                    after = true;
                else if (after && e.compare(0, what.size(), what) == 0)
                    return true;
            }
            return false;
        });
    }
    std::string events() {
        std::lock_guard<std::mutex> lk(m_);
        std::string all;
        for (auto &e : events_) all += e + "\n";
        return all;
    }

   private:
    struct Session {
        int fd;
        std::string in;
        uint32_t held_seq = 0, held_id = 0;
        bool holding = false;
    };
    void note(const std::string &e) {
        {
            std::lock_guard<std::mutex> lk(m_);
            events_.push_back(e);
        }
        cv_.notify_all();
    }
    static void reply(int fd, uint32_t id, uint32_t seq, const std::string &body) {
        std::string p =
            be32(uint32_t(16 + body.size())) + be32(id | 0x80000000u) + be32(0) + be32(seq) + body;
        (void)!::write(fd, p.data(), p.size());
    }
    // The destination of a submit_sm body.
    static std::string destination(const std::string &b) {
        size_t at = b.find('\0') + 1 + 2;  // service_type, source ton and npi
        at = b.find('\0', at) + 1 + 2;     // source address, destination ton and npi
        return b.substr(at, b.find('\0', at) - at);
    }
    void handle(Session &s, uint32_t id, uint32_t seq, const std::string &body) {
        switch (id) {
            case 0x1:
            case 0x2:
            case 0x9:
                note("bind");
                if (!held_once_) {
                    held_once_ = true;
                    s.holding = true;
                    s.held_id = id;
                    s.held_seq = seq;
                    return;
                }
                reply(s.fd, id, seq, cstr("smsc"));
                return;
            case 0x4:
                note("submit " + destination(body));
                reply(s.fd, id, seq, cstr("m" + std::to_string(seq)));
                return;
            default:
                reply(s.fd, id, seq, "");
        }
    }
    void serve() {
        while (!stop_) {
            if (drop_.exchange(false)) {
                for (auto &s : sessions_) close(s.fd);
                sessions_.clear();
                note("dropped");
            }
            std::vector<pollfd> p{{lfd_, POLLIN, 0}};
            for (auto &s : sessions_) p.push_back({s.fd, POLLIN, 0});
            if (poll(p.data(), p.size(), 50) < 0) break;
            if (p[0].revents & POLLIN) {
                int fd = accept(lfd_, nullptr, nullptr);
                if (fd >= 0) sessions_.push_back({fd, "", 0, 0, false});
            }
            for (size_t i = 0; i + 1 < p.size(); i++) {
                Session &s = sessions_[i];
                if (s.holding && released_) {
                    s.holding = false;
                    reply(s.fd, s.held_id, s.held_seq, cstr("smsc"));
                }
                if (!(p[i + 1].revents & (POLLIN | POLLHUP))) continue;
                char b[4096];
                ssize_t n = ::read(s.fd, b, sizeof b);
                if (n <= 0) continue;
                s.in.append(b, size_t(n));
                while (s.in.size() >= 16 && s.in.size() >= get32(s.in, 0)) {
                    uint32_t len = get32(s.in, 0);
                    handle(s, get32(s.in, 4), get32(s.in, 12), s.in.substr(16, len - 16));
                    s.in.erase(0, len);
                }
            }
        }
    }

    int lfd_ = -1, port_ = 0;
    std::thread th_;
    std::atomic<bool> stop_{false}, released_{false}, drop_{false};
    bool held_once_ = false;
    std::vector<Session> sessions_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

// One submit through the incoming connector; the submit_sm_resp status, or -1.
long submit(int port, const std::string &destination) {
    kuvtest::RawClient c(port);
    kuvtest::Pdu p;
    if (!c.ok() || !c.send(0x9, 1, kuvtest::bind_body("alice", "secret", 0x34)) ||
        !c.read(p, 20000) || p.id != 0x80000009u || p.status != 0)
        return -1;
    std::string body = cstr("") + std::string(2, '\0') + cstr("4911") + std::string(2, '\0') +
                       cstr(destination) + std::string(3, '\0') + cstr("") + cstr("") +
                       std::string(4, '\0') + std::string(1, '\1') + "x";
    if (!c.send(0x4, 2, body) || !c.read(p, 20000) || p.id != 0x80000004u) return -1;
    long status = long(p.status);
    c.send(0x6, 3, "");
    c.read(p, 5000);
    return status;
}

TEST(Refresh, ARefreshDuringTheBindLeavesTheEntryToGoOutAtOnce) {
    SlowBindSmsc smsc;
    ASSERT_GT(smsc.port(), 0);
    // A retry time far beyond the waits below: a session counted as failed holds the
    // connector for all of it.
    kuvtest::KuvdStand kuvd(0x6f000000 | ((getpid() & 0xffff) << 8), smsc.port(),
                            "alice secret ROUTE=out\n", "", "", "RETRYTIME=600\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    ASSERT_EQ(submit(kuvd.in_port(), "4941"), 0);
    ASSERT_TRUE(smsc.until("bind", 20000)) << smsc.events();
    EXPECT_EQ(kuvd.run({"--refresh"}), 0);
    smsc.release();
    EXPECT_TRUE(smsc.until("submit 4941", 20000))
        << smsc.events() << kuvd.dir().read("log/connector.out") << kuvd.dir().read("log/general");
    ASSERT_EQ(submit(kuvd.in_port(), "4942"), 0);
    EXPECT_TRUE(smsc.until("submit 4942", 20000))
        << smsc.events() << kuvd.dir().read("log/connector.out");
    EXPECT_EQ(kuvd.stop(), 0);
}

// A refresh that fails after closing every session (here a plugin that cannot be loaded)
// leaves the persistent instance as it was: it dials and binds again on its own, with no
// message asking for it, on the turn loops and on a session state machine alike.
TEST(Refresh, AFailedRefreshLeavesThePersistentInstanceDialling) {
    int starts = 0;
    for (std::string mode : {"", "CSM=1\n"}) {
        SCOPED_TRACE(mode);
        SlowBindSmsc smsc;
        ASSERT_GT(smsc.port(), 0);
        smsc.release();
        kuvtest::KuvdStand kuvd(0x6f000000 | ((getpid() & 0xffff) << 8) | ++starts, smsc.port(),
                                "alice secret ROUTE=out\n", "", mode, "STATIC=1\n" + mode);
        ASSERT_TRUE(kuvd.start(std::chrono::seconds(30), false)) << kuvd.dir().read("kuvd.out");
        ASSERT_TRUE(smsc.until("bind", 20000)) << smsc.events();
        // Refused only once the sessions are closed: no check before reads plugin sections.
        kuvd.dir().write("broken.pl", "");
        kuvd.dir().write("server.cfg",
                         kuvd.dir().read("server.cfg") + "PLUGIN broken <\nLIBRARY=broken.pl\n>\n");
        EXPECT_NE(kuvd.run({"--refresh"}), 0);
        EXPECT_NE(kuvd.dir().read("log/general").find("Not able to load plugin libraries"),
                  std::string::npos)
            << kuvd.dir().read("log/general");
        EXPECT_TRUE(smsc.until_count("bind", 2, 20000))
            << smsc.events() << kuvd.dir().read("log/connector.out");
        EXPECT_EQ(kuvd.stop(), 0);
    }
}

// A refresh that gives up because a thread would not pause (here an outgoing instance held
// inside a plugin's before_send past the 45 s the pause waits, after the 20 s the close of the
// sessions waits) leaves the persistent instance as it was: once it goes on, it dials again on
// its own when its SMSC drops the session, with no message asking for it.
TEST(Refresh, ARefreshThatCannotPauseEveryThreadLeavesThePersistentInstanceDialling) {
    SlowBindSmsc smsc;
    ASSERT_GT(smsc.port(), 0);
    smsc.release();
    kuvtest::KuvdStand kuvd(0x6f000000 | ((getpid() & 0xffff) << 8) | 0x30, smsc.port(),
                            "alice secret ROUTE=out\n", "", "", "STATIC=1\nPLUGIN=hold\n");
    kuvd.dir().write("server.cfg", kuvd.dir().read("server.cfg") +
                                       "PLUGIN hold <\nLIBRARY=" KUV_TESTPLUGIN "\nCONFIG=log=" +
                                       kuvd.dir().file("calls") + " hold=before_send\n>\n");
    ASSERT_TRUE(kuvd.start(std::chrono::seconds(30), false)) << kuvd.dir().read("kuvd.out");
    ASSERT_TRUE(smsc.until("bind", 20000)) << smsc.events();
    ASSERT_EQ(submit(kuvd.in_port(), "4960"), 0);
    auto holding = [&] {
        return kuvd.dir().read("calls").find("hold holding") != std::string::npos;
    };
    for (int i = 0; i < 200 && !holding(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(holding()) << kuvd.dir().read("calls");

    // The command stops waiting after a minute; the daemon gives up a little later.
    EXPECT_NE(kuvd.run({"--refresh"}), 0);
    auto given_up = [&] {
        return kuvd.dir().read("log/general").find("server_refresh: done, return 1") !=
               std::string::npos;
    };
    for (int i = 0; i < 600 && !given_up(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(given_up()) << kuvd.dir().read("log/general");

    kuvd.dir().write("go", "");
    ASSERT_TRUE(smsc.until("submit 4960", 20000))
        << smsc.events() << kuvd.dir().read("log/connector.out");
    smsc.drop();
    EXPECT_TRUE(smsc.until_after("dropped", "bind", 20000))
        << smsc.events() << kuvd.dir().read("log/connector.out");
    EXPECT_EQ(kuvd.stop(), 0);
}

// A reload is answered as soon as the daemon has done it: the daemon is woken by the request
// and the waiting command by the answer, instead of each looking once a second (which made
// every reload take one to two seconds).
TEST(Refresh, AReloadIsAnsweredAsSoonAsItIsDone) {
    SlowBindSmsc smsc;
    ASSERT_GT(smsc.port(), 0);
    smsc.release();
    // With a live session to pause and take up again, as a reload mostly finds it.
    kuvtest::KuvdStand kuvd(0x6f000000 | ((getpid() & 0xffff) << 8) | 0x10, smsc.port(),
                            "alice secret ROUTE=out\n", "", "", "STATIC=1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    ASSERT_TRUE(smsc.until("bind", 20000)) << smsc.events();
    constexpr int kReloads = 5;
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kReloads; i++) {
        std::string out;
        ASSERT_EQ(kuvd.run({"--reload"}, &out), 0) << out;
        EXPECT_EQ(out.rfind("Sending refresh signal to server... ok!\nWaiting for refresh to "
                            "complete...",
                            0),
                  0u)
            << out;
        EXPECT_NE(out.find(" ok!\nServer refreshed.\n"), std::string::npos) << out;
    }
    auto took = std::chrono::steady_clock::now() - begin;
    // Looking once a second took at least a second a reload.
    EXPECT_LT(took, std::chrono::seconds(kReloads))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(kuvd.stop(), 0);
}

// The configuration text with from replaced by to, once.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A running connector's ADDRESS, PROTOCOL or TYPE changed by a refresh or reload: a listener
// moves to a free endpoint and leaves the old one; a busy endpoint or an unknown protocol is
// refused as for a new connector, the running one kept; a PROTOCOL or TYPE that waits for a
// restart is said so. Whatever the refresh did otherwise than the configuration says is on
// standard error and in the log, naming the connector: never a bare "Server refreshed.".
TEST(Refresh, AChangedAddressProtocolOrTypeOfARunningConnectorIsAppliedOrReported) {
    SlowBindSmsc smsc;
    ASSERT_GT(smsc.port(), 0);
    smsc.release();
    kuvtest::KuvdStand kuvd(0x6f000000 | ((getpid() & 0xffff) << 8) | 0x20, smsc.port());
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    const std::string base = kuvd.dir().read("server.cfg");
    const std::string in_address = "ADDRESS=127.0.0.1:" + std::to_string(kuvd.in_port()) + "\n";
    int busy_port = 0;
    int busy = kuvtest::listen_loopback(1, &busy_port);
    ASSERT_GE(busy, 0);
    auto run = [&](const char *mode) {
        return kuvtest::run_kuvd_captured(kuvd.dir().path(), {mode});
    };
    const std::string refused =
        " failed!\nThe refresh failed; the server keeps its configuration, see its log.\n";

    // Refused: the running connector keeps listening where it did.
    struct {
        std::string from, to, why;
    } refusals[] = {
        {in_address, "ADDRESS=127.0.0.1:" + std::to_string(busy_port) + "\n",
         "Connector `in' cannot listen on 127.0.0.1:" + std::to_string(busy_port) +
             ": Address already in use\n"},
        {"PROTOCOL=SMPP\nADDRESS=127.0.0.1:" + std::to_string(kuvd.in_port()),
         "PROTOCOL=SMPPX\nADDRESS=127.0.0.1:" + std::to_string(kuvd.in_port()),
         "Connector `in' has an unknown PROTOCOL `SMPPX'\n"},
    };
    for (const auto &c : refusals) {
        SCOPED_TRACE(c.to);
        std::string cfg = replaced(base, c.from, c.to);
        ASSERT_NE(cfg, base);
        kuvd.dir().write("server.cfg", cfg);
        for (const char *mode : {"--reload", "--refresh"}) {
            SCOPED_TRACE(mode);
            kuvtest::KuvdRun r = run(mode);
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_NE(r.out.find(refused), std::string::npos) << r.out;
            EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
            EXPECT_EQ(submit(kuvd.in_port(), "4950"), 0);
        }
        EXPECT_NE(kuvd.dir().read("log/general").find(c.why), std::string::npos);
    }

    // A PROTOCOL or TYPE that only a restart can change, or an ADDRESS taken away: the
    // connector goes on as it was, and both the command and the log say so.
    const std::string in_head = "CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
                                std::to_string(kuvd.in_port());
    struct {
        std::string to, note;
    } waiting[] = {
        {"CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=CIMD2\nADDRESS=127.0.0.1:" +
             std::to_string(kuvd.in_port()),
         "Connector `in' keeps PROTOCOL SMPP until a restart: the new PROTOCOL CIMD2 takes "
         "effect only then\n"},
        {"CONNECTOR in <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
             std::to_string(kuvd.in_port()),
         "Connector `in' keeps TYPE INCOMING until a restart: the new TYPE OUTGOING takes effect "
         "only then\n"},
        {"CONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP",
         "Connector `in' has no ADDRESS: it keeps listening on 127.0.0.1:" +
             std::to_string(kuvd.in_port()) + "\n"},
    };
    for (const auto &c : waiting) {
        SCOPED_TRACE(c.to);
        std::string cfg = replaced(base, in_head, c.to);
        ASSERT_NE(cfg, base);
        kuvd.dir().write("server.cfg", cfg);
        for (const char *mode : {"--reload", "--refresh"}) {
            SCOPED_TRACE(mode);
            kuvtest::KuvdRun r = run(mode);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find(" ok!\nServer refreshed.\n"), std::string::npos) << r.out;
            EXPECT_EQ(r.err, c.note);
            EXPECT_EQ(submit(kuvd.in_port(), "4951"), 0);
        }
        EXPECT_NE(kuvd.dir().read("log/general").find(c.note), std::string::npos);
    }

    // A free endpoint: the connector listens there now, and no longer on the old one.
    int old_port = kuvd.in_port();
    for (const char *mode : {"--reload", "--refresh"}) {
        SCOPED_TRACE(mode);
        int new_port = kuvtest::free_port();
        ASSERT_GT(new_port, 0);
        std::string was = "127.0.0.1:" + std::to_string(old_port);
        std::string now = "127.0.0.1:" + std::to_string(new_port);
        std::string cfg = replaced(base, in_address, "ADDRESS=" + now + "\n");
        kuvd.dir().write("server.cfg", cfg);
        kuvtest::KuvdRun r = run(mode);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(" ok!\nServer refreshed.\n"), std::string::npos) << r.out;
        const std::string note =
            "Connector `in' listens on " + now + " now instead of " + was + "\n";
        EXPECT_EQ(r.err, note);
        EXPECT_NE(kuvd.dir().read("log/general").find(note), std::string::npos);
        EXPECT_EQ(submit(new_port, "4952"), 0);
        EXPECT_FALSE(kuvtest::port_open(old_port));
        old_port = new_port;
    }
    close(busy);
    EXPECT_TRUE(smsc.until_count("submit 495", 12, 20000)) << smsc.events();
    EXPECT_EQ(kuvd.stop(), 0);
}

// A stand with a QRP and an HTTP administration connector beside the SMPP ones, and an
// administrator who may refresh on both.
struct AdminStand {
    SlowBindSmsc smsc;
    int qrp_port = kuvtest::free_port(), web_port = kuvtest::free_port();
    std::unique_ptr<kuvtest::KuvdStand> kuvd;
    std::string base;

    int key;
    explicit AdminStand(int k, const std::string &extra_out = "") : key(k) {
        smsc.release();
        kuvd = std::make_unique<kuvtest::KuvdStand>(
            k, smsc.port(), "alice secret ROUTE=out\nadmin adminpw ADMIN ROUTE=out\n",
            "CONNECTOR qrp <\nTYPE=INCOMING\nPROTOCOL=QRP\nADDRESS=127.0.0.1:" +
                std::to_string(qrp_port) +
                "\nINSTANCES=3\nUSERS=users.txt\n>\n"
                "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
                std::to_string(web_port) + "\nINSTANCES=3\nUSERS=users.txt\nXAUTH=\n>\n",
            "", "STATIC=1\n" + extra_out);
        base = kuvd->dir().read("server.cfg");
    }
    bool start() {
        if (!kuvd->start()) return false;
        for (int i = 0; i < 200 && !(kuvtest::port_open(qrp_port) && kuvtest::port_open(web_port));
             i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return kuvtest::port_open(qrp_port) && kuvtest::port_open(web_port);
    }
    // An administrator's QRP session, logged on; nullptr when it could not.
    std::unique_ptr<kuvtest::QrpClient> qrp_admin() {
        auto c = std::make_unique<kuvtest::QrpClient>(qrp_port);
        if (!c->connected() || c->call(1, {{22, "admin"}, {23, "adminpw"}}, 10000).code() != 0)
            return nullptr;
        return c;
    }
    // POST /admin/info/reload: the reply's body, or "curl failed <status>".
    std::string http_reload() {
        int status = -1;
        std::string out = kuvtest::shell_output(
            "curl -s --max-time 20 -u admin:adminpw -X POST -H 'X-Kuv-Admin: 1' "
            "'http://127.0.0.1:" +
                std::to_string(web_port) + "/admin/info/reload'",
            &status);
        return status == 0 ? out : "curl failed " + std::to_string(status);
    }
    kuvtest::KuvdRun signal(const char *mode) {
        return kuvtest::run_kuvd_captured(kuvd->dir().path(), {mode}, {}, std::chrono::seconds(20));
    }
    // The test plugin's section that holds the outgoing instance in before_send while the
    // file "go" of the base directory is missing (each call logged in "calls"): a refresh then
    // waits in its pause of the threads.
    std::string hold_plugin() {
        return "PLUGIN hold <\nLIBRARY=" KUV_TESTPLUGIN "\nCONFIG=log=" +
               kuvd->dir().file("calls") + " hold=before_send\n>\n";
    }
    // How often what occurs in a file of the base directory, and a bounded wait for n of them.
    size_t count(const std::string &file, const std::string &what) {
        std::string text = kuvd->dir().read(file);
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
    bool until_count(const std::string &file, const std::string &what, size_t n) {
        for (int i = 0; i < 200 && count(file, what) < n; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return count(file, what) >= n;
    }
};

const std::string busy = "Another refresh or reload is running; try again when it has ended.";

// Every MESSAGE of a QRP reply (hexadecimal on the wire).
std::vector<std::string> messages(const kuvtest::QrpFrame &r) {
    std::vector<std::string> out;
    auto range = r.options.equal_range(16);
    for (auto it = range.first; it != range.second; ++it) {
        std::string text;
        for (size_t i = 0; i + 1 < it->second.size(); i += 2)
            text += char(std::stoi(it->second.substr(i, 2), nullptr, 16));
        out.push_back(text);
    }
    return out;
}

// One refresh at a time, whoever asks. While a reload asked over QRP or HTTP runs (here held
// in its pause of the threads by an outgoing instance kept in a plugin's before_send), one
// asked of the control segment is refused at once, saying so, with a non-zero status, and the
// running one ends well; while one asked of the control segment runs, those asked over QRP and
// HTTP wait with their paused instances and are then served or refused. A stop asked while a
// refresh runs waits for it and ends the daemon cleanly. Before, two ran at once: the second's
// pause could not pause the thread running the first, and the threads they paused were never
// let go.
TEST(Refresh, OneRefreshRunsAtATimeWhoeverAsks) {
    AdminStand s(0x6f000000 | ((getpid() & 0xffff) << 8) | 0x40, "PLUGIN=hold\n");
    s.kuvd->dir().write("server.cfg", s.base + s.hold_plugin());
    s.kuvd->dir().write("go", "");
    ASSERT_TRUE(s.start()) << s.kuvd->dir().read("kuvd.out");

    // Each road's answer as one text: the command's status and what it printed after the dots
    // of its wait, the QRP reply's operation, RETCODE and messages, the HTTP reply's body.
    std::unique_ptr<kuvtest::QrpClient> qrp;
    auto by_signal = [&](const char *mode) {
        kuvtest::KuvdRun r = s.signal(mode);
        size_t at = r.out.find("complete");
        at = at == std::string::npos ? r.out.size() : r.out.find_first_not_of('.', at + 8);
        return std::to_string(r.status) + " " + r.out.substr(std::min(at, r.out.size())) + r.err;
    };
    // The QRP road is handed its session when it is started: the test moves its sessions
    // meanwhile, and a task reading the test's variable would race with that.
    auto by_qrp = [&](kuvtest::QrpClient *client, int op) {
        kuvtest::QrpFrame r = client->call(op, {}, 30000);
        std::string text = std::to_string(r.op) + " " + std::to_string(r.code());
        for (const auto &m : messages(r)) text += "\n" + m;
        return text;
    };
    const std::string ok = "0  ok!\nServer refreshed.\n";
    struct Road {
        const char *name;
        std::function<std::string(kuvtest::QrpClient *)> ask;
        std::string done, refused;
    } roads[] = {
        {"--reload", [&](kuvtest::QrpClient *) { return by_signal("--reload"); }, ok,
         "1  failed!\n" + busy + "\n"},
        {"--refresh", [&](kuvtest::QrpClient *) { return by_signal("--refresh"); }, ok,
         "1  failed!\n" + busy + "\n"},
        {"QRP RELOAD", [&](kuvtest::QrpClient *c) { return by_qrp(c, 32); }, "132 0",
         "132 16\n" + busy},
        {"HTTP reload", [&](kuvtest::QrpClient *) { return s.http_reload(); }, "{ \"status\": 0 }",
         "{ \"status\": 16, \"message\": \"" + busy + "\" }"},
    };
    int sent = 0;
    for (size_t h : {2, 3, 0}) {
        const Road &holding = roads[h];
        SCOPED_TRACE(holding.name);
        bool by_segment = h < 2;
        std::unique_ptr<kuvtest::QrpClient> other = s.qrp_admin();
        qrp = s.qrp_admin();
        ASSERT_TRUE(qrp && other);
        // The outgoing instance held with a message in its before_send.
        unlink(s.kuvd->dir().file("go").c_str());
        std::string dest = "497" + std::to_string(sent++);
        ASSERT_EQ(submit(s.kuvd->in_port(), dest), 0);
        ASSERT_TRUE(s.until_count("calls", "hold holding", size_t(sent)))
            << s.kuvd->dir().read("calls");
        size_t started = s.count("log/general", "server_refresh: started");
        auto running = std::async(std::launch::async, holding.ask, qrp.get());
        // The others are asked only once this one holds the refresh: the control segment's
        // status byte is set before the main loop takes the request, and a request over QRP
        // or HTTP could be served first.
        ASSERT_TRUE(s.until_count("log/general", "server_refresh: started", started + 1))
            << s.kuvd->dir().read("log/general");
        // The other roads: the control segment while a QRP or HTTP instance runs the refresh;
        // over QRP (a session opened before) and HTTP while the control segment's runs.
        std::unique_ptr<kuvtest::QrpClient> own = std::move(qrp);
        qrp = std::move(other);
        std::vector<std::pair<size_t, std::future<std::string>>> others;
        for (size_t i : by_segment ? std::vector<size_t>{2, 3} : std::vector<size_t>{0, 1}) {
            others.emplace_back(i, std::async(std::launch::async, roads[i].ask, qrp.get()));
            if (!by_segment) {
                EXPECT_EQ(others.back().second.wait_for(std::chrono::seconds(20)),
                          std::future_status::ready)
                    << roads[i].name << " waited for the refresh to end";
            }
        }
        s.kuvd->dir().write("go", "");
        std::string answer = running.get();
        EXPECT_EQ(answer, holding.done) << s.kuvd->dir().read("log/general");
        for (auto &[i, f] : others) {
            std::string got = f.get();
            if (by_segment) {
                // Asked while the instances were paused, answered once they go on: served
                // after the refresh, or refused when it came while that one was ending.
                EXPECT_TRUE(got == roads[i].done || got == roads[i].refused)
                    << roads[i].name << ": " << got;
            } else {
                EXPECT_EQ(got, roads[i].refused) << roads[i].name;
            }
        }
        qrp = std::move(own);
        EXPECT_TRUE(s.smsc.until("submit " + dest, 20000)) << s.smsc.events();
        // A wedged daemon is not asked further.
        ASSERT_EQ(answer, holding.done);
    }

    // Afterwards: traffic flows, a later refresh and reload work.
    EXPECT_EQ(submit(s.kuvd->in_port(), "4979"), 0);
    EXPECT_TRUE(s.smsc.until("submit 4979", 20000)) << s.smsc.events();
    for (const char *mode : {"--reload", "--refresh"}) EXPECT_EQ(by_signal(mode), ok) << mode;

    // A stop asked while a reload asked over QRP runs: the daemon waits for it, then ends.
    qrp = s.qrp_admin();
    ASSERT_TRUE(qrp);
    unlink(s.kuvd->dir().file("go").c_str());
    ASSERT_EQ(submit(s.kuvd->in_port(), "4980"), 0);
    ASSERT_TRUE(s.until_count("calls", "hold holding", size_t(sent + 2)))
        << s.kuvd->dir().read("calls");
    size_t started = s.count("log/general", "server_refresh: started");
    auto running = std::async(std::launch::async, [&] { return qrp->call(32, {}, 30000); });
    ASSERT_TRUE(s.until_count("log/general", "server_refresh: started", started + 1));
    auto stopping = std::async(std::launch::async, [&] { return s.signal("--stop"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s.kuvd->dir().write("go", "");
    kuvtest::KuvdRun stop = stopping.get();
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    running.get();
    EXPECT_EQ(s.kuvd->stop(std::chrono::seconds(10)), 0) << s.kuvd->dir().read("kuvd.out");
}

// A --reload asked of the control segment while another one asked there runs (held in its
// pause of the threads, as above) gets no refresh of its own: the running one read the
// configuration before the second caller's change. It says so at once with a non-zero status
// instead of waiting for the first one's end and taking its "Server refreshed."; the first
// one's answer stays its own, and a reload asked afterwards applies the change.
TEST(Refresh, ReloadAskedWhileAnotherRunsOnTheControlSegmentSaysItGotNone) {
    AdminStand s(0x6f000000 | ((getpid() & 0xffff) << 8) | 0x48, "PLUGIN=hold\n");
    const std::string plugin = s.hold_plugin();
    s.kuvd->dir().write("server.cfg", s.base + plugin);
    s.kuvd->dir().write("go", "");
    ASSERT_TRUE(s.start()) << s.kuvd->dir().read("kuvd.out");
    auto answer = [](const kuvtest::KuvdRun &r) {
        size_t at = r.out.find("complete");
        at = at == std::string::npos ? r.out.size() : r.out.find_first_not_of('.', at + 8);
        return std::to_string(r.status) + " " + r.out.substr(std::min(at, r.out.size())) + r.err;
    };
    unlink(s.kuvd->dir().file("go").c_str());
    ASSERT_EQ(submit(s.kuvd->in_port(), "4960"), 0);
    ASSERT_TRUE(s.until_count("calls", "hold holding", 1)) << s.kuvd->dir().read("calls");
    size_t started = s.count("log/general", "server_refresh: started");
    auto first = std::async(std::launch::async, [&] { return answer(s.signal("--reload")); });
    ASSERT_TRUE(s.until_count("log/general", "server_refresh: started", started + 1))
        << s.kuvd->dir().read("log/general");
    // The second caller's change: a connector that listens once a refresh has read it.
    int added = kuvtest::free_port();
    ASSERT_GT(added, 0);
    s.kuvd->dir().write("server.cfg",
                        s.base + plugin +
                            "CONNECTOR added <\nTYPE=INCOMING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
                            std::to_string(added) + "\nINSTANCES=1\nUSERS=users.txt\n>\n");
    auto second = std::async(std::launch::async, [&] { return s.signal("--reload"); });
    EXPECT_EQ(second.wait_for(std::chrono::seconds(15)), std::future_status::ready)
        << "the second --reload waited for the first one's end";
    s.kuvd->dir().write("go", "");
    const std::string ok = "0  ok!\nServer refreshed.\n";
    kuvtest::KuvdRun said = second.get();
    EXPECT_EQ(said.status, 1) << said.out << said.err
                              << "added connector listening: " << kuvtest::port_open(added);
    EXPECT_NE(said.out.find(" failed!\n" + busy + "\n"), std::string::npos) << said.out;
    EXPECT_EQ(said.out.find("Server refreshed."), std::string::npos) << said.out;
    EXPECT_EQ(first.get(), ok) << s.kuvd->dir().read("log/general");
    EXPECT_TRUE(s.smsc.until("submit 4960", 20000)) << s.smsc.events();
    EXPECT_EQ(answer(s.signal("--reload")), ok);
    bool listening = false;
    for (int i = 0; i < 200 && !(listening = kuvtest::port_open(added)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(listening);
    EXPECT_EQ(s.kuvd->stop(), 0);
}

// An HTTP reload asked while a --refresh or --reload asked of the control segment runs (held
// in its pause of the threads, as above) gets an answer: its own reload once the other has
// ended, or the refusal; a --refresh closing every session must not leave its request without
// one.
TEST(Refresh, HttpReloadAskedDuringAControlSegmentRefreshIsAnswered) {
    for (int k = 0; k < 2; k++) {
        const char *mode = k == 0 ? "--refresh" : "--reload";
        SCOPED_TRACE(mode);
        AdminStand s(0x6f000000 | ((getpid() & 0xffff) << 8) | (0x4d + k), "PLUGIN=hold\n");
        s.kuvd->dir().write("server.cfg", s.base + s.hold_plugin());
        s.kuvd->dir().write("go", "");
        ASSERT_TRUE(s.start()) << s.kuvd->dir().read("kuvd.out");
        unlink(s.kuvd->dir().file("go").c_str());
        ASSERT_EQ(submit(s.kuvd->in_port(), "4950"), 0);
        ASSERT_TRUE(s.until_count("calls", "hold holding", 1)) << s.kuvd->dir().read("calls");
        size_t started = s.count("log/general", "server_refresh: started");
        auto running = std::async(std::launch::async, [&] { return s.signal(mode); });
        ASSERT_TRUE(s.until_count("log/general", "server_refresh: started", started + 1));
        auto http = std::async(std::launch::async, [&] { return s.http_reload(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        s.kuvd->dir().write("go", "");
        kuvtest::KuvdRun r = running.get();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::string got = http.get();
        EXPECT_TRUE(got == "{ \"status\": 0 }" ||
                    got == "{ \"status\": 16, \"message\": \"" + busy + "\" }")
            << got << "\n"
            << s.kuvd->dir().read("log/general");
        EXPECT_EQ(s.kuvd->stop(), 0);
    }
}

// A client's submits and its REFRESH written together on one QRP session (as kuvclient does
// from a script): every submit is answered, and so is the refresh, without a hold of the
// refresh behind the session's own answers.
TEST(Refresh, SubmitsAndARefreshOnOneQrpSessionAreAllAnswered) {
    AdminStand s(0x6f000000 | ((getpid() & 0xffff) << 8) | 0x4c);
    ASSERT_TRUE(s.start()) << s.kuvd->dir().read("kuvd.out");
    auto qrp = s.qrp_admin();
    ASSERT_TRUE(qrp);
    const int n = 300;
    std::string bytes;
    for (int i = 0; i < n; i++)
        bytes += kuvtest::QrpClient::frame(
            2, {{8, "46700" + std::to_string(10000 + i)}, {16, "6869"}});  // "hi"
    bytes += kuvtest::QrpClient::frame(7, {});
    ASSERT_TRUE(qrp->send_raw(bytes));
    int submits = 0, refreshes = 0;
    auto start = std::chrono::steady_clock::now();
    while (submits + refreshes < n + 1) {
        kuvtest::QrpFrame r = qrp->read(30000);
        if (r.op < 0) break;
        if (r.op == 102) {
            EXPECT_EQ(r.code(), 0);
            submits++;
        } else if (r.op == 107) {
            EXPECT_EQ(r.code(), 0);
            refreshes++;
        }
    }
    EXPECT_EQ(submits, n) << s.kuvd->dir().read("log/general");
    EXPECT_EQ(refreshes, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15))
        << s.kuvd->dir().read("log/general");
    EXPECT_EQ(s.kuvd->stop(), 0);
}

}  // namespace

namespace {

// What a refresh or reload meets reaches the one who asked as start-up's reaches the starting
// shell: a users file that stops on a row (the running accounts are kept) and a connector
// added without INSTANCES are on the standard error of --reload and --refresh, and among the
// messages of a reload asked over QRP, not only in the log.
TEST(Refresh, WhatARefreshMeetsIsToldToWhoeverAskedForIt) {
    AdminStand s(0x6f000000 | ((getpid() & 0xffff) << 8) | 0x50);
    ASSERT_TRUE(s.start()) << s.kuvd->dir().read("kuvd.out");
    auto qrp = s.qrp_admin();
    ASSERT_TRUE(qrp);
    const std::string users = s.kuvd->dir().file("users.txt");
    s.kuvd->dir().write("users.txt",
                        "alice secret ROUTE=out\nadmin adminpw ADMIN ROUTE=out\nbroken\n");
    s.kuvd->dir().write("server.cfg", s.base +
                                          "CONNECTOR extra3 <\nTYPE=OUTGOING\nPROTOCOL=SMPP\n"
                                          "ADDRESS=127.0.0.1:1\n>\n");
    const std::string stopped = "accessuser_load: the users file " + users +
                                " fails on row 3: connector `in' keeps the 2 accounts it ran with";
    const std::string idle = "Connector `extra3' has INSTANCES 0: no instance runs";
    for (const char *mode : {"--reload", "--refresh"}) {
        SCOPED_TRACE(mode);
        kuvtest::KuvdRun r = s.signal(mode);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(" ok!\nServer refreshed.\n"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(stopped + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(idle + "\n"), std::string::npos) << r.err;
    }
    qrp = s.qrp_admin();
    ASSERT_TRUE(qrp);
    kuvtest::QrpFrame r = qrp->call(32, {}, 30000);
    EXPECT_EQ(r.code(), 0);
    std::vector<std::string> said = messages(r);
    auto has = [&](const std::string &line) {
        for (const auto &m : said)
            if (m.size() >= line.size() &&
                m.compare(m.size() - line.size(), line.size(), line) == 0)
                return true;
        return false;
    };
    EXPECT_TRUE(has(stopped)) << testing::PrintToString(said);
    EXPECT_TRUE(has(idle)) << testing::PrintToString(said);
    EXPECT_EQ(submit(s.kuvd->in_port(), "4990"), 0) << "the running accounts are kept";
    EXPECT_EQ(s.kuvd->stop(), 0);
}

}  // namespace

namespace {

// An incoming instance's reader that a reload went ahead without (held in a plugin's
// before_receive past the 45 s the pause waits for it), let go while the reload changes the
// connectors (more connectors, the reading of a new plugin section held meanwhile), waits
// for the reload's end at its refresh lock before it routes the message it was taking in: it
// reads the list and the settings being changed only once they are whole again. Before, it
// routed at once.
TEST(Refresh, AnInstanceAReloadWentAheadWithoutRoutesOnlyAfterTheReload) {
    int nowhere = kuvtest::free_port();
    kuvtest::KuvdStand kuvd(0x6f000000 | ((getpid() & 0xffff) << 8) | 0x60, nowhere,
                            "alice secret ROUTE=out\n", "", "PLUGIN=hold\n");
    const std::string calls = kuvd.dir().file("calls");
    // Without before_route, which would hand the routing to a route worker.
    const std::string base = kuvd.dir().read("server.cfg") +
                             "PLUGIN hold <\nLIBRARY=" + KUV_TESTPLUGIN_INLINE +
                             "\nCONFIG=log=" + calls + " hold=before_receive\n>\n";
    kuvd.dir().write("server.cfg", base);
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    auto seen = [&](const std::string &file, const std::string &what, int secs) {
        for (int i = 0; i < secs * 20; i++) {
            if (kuvd.dir().read(file).find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };

    kuvtest::RawClient c(kuvd.in_port());
    kuvtest::Pdu p;
    ASSERT_TRUE(c.ok() && c.send(0x9, 1, kuvtest::bind_body("alice", "secret", 0x34)) &&
                c.read(p, 20000) && p.status == 0);
    std::string body = cstr("") + std::string(2, '\0') + cstr("4911") + std::string(2, '\0') +
                       cstr("4970") + std::string(3, '\0') + cstr("") + cstr("") +
                       std::string(4, '\0') + std::string(1, '\1') + "x";
    ASSERT_TRUE(c.send(0x4, 2, body));
    ASSERT_TRUE(seen("calls", "hold holding", 20)) << kuvd.dir().read("calls");

    kuvd.dir().write("server.cfg",
                     base + kuvtest::held_refresh_sections(KUV_TESTPLUGIN, calls, nowhere));
    auto reload = std::async(std::launch::async, [&] { return kuvd.run({"--reload"}); });
    // After the pause's 45 s the reload goes on without the reader, to the new section.
    ASSERT_TRUE(seen("calls", "late holding", 120))
        << kuvd.dir().read("calls") << kuvd.dir().read("log/general");
    kuvd.dir().write("go", "");
    ASSERT_TRUE(seen("calls", "hold before_receive", 20)) << kuvd.dir().read("calls");
    // The held reload keeps the daemon's log unwritten: the route hook the reader would reach
    // within milliseconds is looked for a while (no wait on the daemon's speed when it passes).
    EXPECT_FALSE(seen("calls", "hold route", 3))
        << "routed while the reload changed the connectors:\n"
        << kuvd.dir().read("calls");

    kuvd.dir().write("go2", "");
    ASSERT_TRUE(c.read(p, 30000)) << kuvd.dir().read("log/connector.out");
    EXPECT_EQ(p.id, 0x80000004u);
    EXPECT_EQ(p.status, 0u);
    EXPECT_NE(kuvd.dir().read("calls").find("hold route"), std::string::npos)
        << kuvd.dir().read("calls");
    reload.wait();
    EXPECT_TRUE(seen("log/general", "server_refresh: done, return 0", 30))
        << kuvd.dir().read("log/general");
    EXPECT_EQ(kuvd.stop(), 0);
}

}  // namespace

namespace {

// A client of the incoming connector that submits steadily, one message at a time, each to a
// handset of its own ("4960000" on), and binds again at once whenever its session is closed.
// It notes each session's bind and end and which messages were answered positively.
class SteadyClient {
   public:
    using Clock = std::chrono::steady_clock;
    struct Session {
        Clock::time_point bound, ended;  // ended: the epoch while it is up
    };
    explicit SteadyClient(int port) : port_(port) {
        th_ = std::thread([this] { run(); });
    }
    ~SteadyClient() { stop(); }
    void stop() {
        stop_ = true;
        if (th_.joinable()) th_.join();
    }
    std::vector<Session> sessions() {
        std::lock_guard<std::mutex> g(m_);
        return sessions_;
    }
    // Handsets sent to: answered positively, and not answered at all.
    std::vector<std::string> accepted() {
        std::lock_guard<std::mutex> g(m_);
        return accepted_;
    }
    std::vector<std::string> unanswered() {
        std::lock_guard<std::mutex> g(m_);
        return unanswered_;
    }

   private:
    void run() {
        int n = 0;
        while (!stop_) {
            kuvtest::RawClient c(port_);
            kuvtest::Pdu p;
            if (!c.ok() || !c.send(0x9, 1, kuvtest::bind_body("alice", "secret", 0x34)) ||
                !c.read(p, 5000) || p.id != 0x80000009u || p.status != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            size_t at;
            {
                std::lock_guard<std::mutex> g(m_);
                at = sessions_.size();
                sessions_.push_back({Clock::now(), {}});
            }
            for (uint32_t seq = 2; !stop_; seq++) {
                std::string handset = std::to_string(4960000 + n++);
                std::string body = cstr("") + std::string(2, '\0') + cstr("4911") +
                                   std::string(2, '\0') + cstr(handset) + std::string(3, '\0') +
                                   cstr("") + cstr("") + std::string(4, '\0') +
                                   std::string(1, '\1') + "x";
                bool answered = c.send(0x4, seq, body) && c.read(p, 5000);
                std::lock_guard<std::mutex> g(m_);
                if (!answered) {
                    unanswered_.push_back(handset);
                    break;
                }
                if (p.id == 0x80000004u && p.status == 0) accepted_.push_back(handset);
                if (p.id != 0x80000004u) break;  // a generic_nack or unbind: a new session
            }
            std::lock_guard<std::mutex> g(m_);
            sessions_[at].ended = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(0));
        }
    }
    int port_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<Session> sessions_;                   // under m_
    std::vector<std::string> accepted_, unanswered_;  // under m_
    std::thread th_;
};

// A refresh while a client submits steadily and the outgoing session sends on. The refresh
// closes the sessions that were up when it closed them and waits for those alone: the
// client's next session and the outgoing instance's next one, begun while the refresh runs,
// neither hold it until its wait runs out (20 s) nor are closed by it. Of the messages of the
// session it closed, each that reaches the SMSC was answered to the client first: one taken
// in and sent on but never answered would be sent twice once the client sends it again.
TEST(Refresh, ARefreshUnderTrafficWaitsOnlyForTheSessionsItClosed) {
    SlowBindSmsc smsc;
    smsc.release();
    ASSERT_GT(smsc.port(), 0);
    kuvtest::KuvdStand kuvd(0x6f000000 | ((getpid() & 0xffff) << 8) | 0x70, smsc.port(),
                            "alice secret ROUTE=out\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    SteadyClient client(kuvd.in_port());
    ASSERT_TRUE(smsc.until("submit 496", 20000)) << smsc.events();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    auto t0 = SteadyClient::Clock::now();
    EXPECT_EQ(kuvd.run({"--refresh"}), 0);
    auto t1 = SteadyClient::Clock::now();
    // The traffic goes on a while after the refresh.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    client.stop();
    std::string general = kuvd.dir().read("log/general");
    EXPECT_LT(t1 - t0, std::chrono::seconds(8)) << general;
    // The sessions that ended while the refresh ran: the one it closed, no later one.
    int ended = 0;
    for (const auto &s : client.sessions())
        if (s.ended != SteadyClient::Clock::time_point{} && s.ended >= t0 && s.ended <= t1) ended++;
    EXPECT_LE(ended, 1) << general;
    EXPECT_GE(client.sessions().size(), 2u);
    // Every message answered reaches the SMSC once; none unanswered reaches it.
    auto accepted = client.accepted();
    ASSERT_FALSE(accepted.empty());
    EXPECT_TRUE(smsc.until_count("submit " + accepted.back(), 1, 20000)) << smsc.events();
    std::map<std::string, int> sent;
    std::istringstream events(smsc.events());
    for (std::string line; std::getline(events, line);)
        if (line.compare(0, 7, "submit ") == 0) sent[line.substr(7)]++;
    for (const auto &h : accepted) EXPECT_EQ(sent[h], 1) << h;
    for (const auto &h : client.unanswered())
        EXPECT_EQ(sent[h], 0) << h << " reached the SMSC but its answer never came";
    EXPECT_EQ(kuvd.stop(), 0);
}

// A client's submit whose intake is under way (held here in the plugin's before_receive) when
// a refresh closes the client's session: the session answers it before it closes, or the
// message is not sent on. Before, the session was closed under the intake, whose answer was
// then dropped while its message still went to the SMSC: the client, never answered, would
// send it again.
TEST(Refresh, ASubmitTakenInAsTheRefreshClosesItsSessionIsAnsweredOrNotSentOn) {
    SlowBindSmsc smsc;
    smsc.release();
    ASSERT_GT(smsc.port(), 0);
    kuvtest::KuvdStand kuvd(0x6f000000 | ((getpid() & 0xffff) << 8) | 0x71, smsc.port(),
                            "alice secret ROUTE=out\n", "", "PLUGIN=hold\n");
    const std::string calls = kuvd.dir().file("calls");
    kuvd.dir().write("server.cfg", kuvd.dir().read("server.cfg") +
                                       "PLUGIN hold <\nLIBRARY=" + KUV_TESTPLUGIN_INLINE +
                                       "\nCONFIG=log=" + calls + " hold=before_receive\n>\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    auto seen = [&](const std::string &file, const std::string &what, int secs) {
        for (int i = 0; i < secs * 20; i++) {
            if (kuvd.dir().read(file).find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    kuvtest::RawClient c(kuvd.in_port());
    kuvtest::Pdu p;
    ASSERT_TRUE(c.ok() && c.send(0x9, 1, kuvtest::bind_body("alice", "secret", 0x34)) &&
                c.read(p, 20000) && p.status == 0);
    std::string body = cstr("") + std::string(2, '\0') + cstr("4911") + std::string(2, '\0') +
                       cstr("4980") + std::string(3, '\0') + cstr("") + cstr("") +
                       std::string(4, '\0') + std::string(1, '\1') + "x";
    ASSERT_TRUE(c.send(0x4, 2, body));
    ASSERT_TRUE(seen("calls", "hold holding", 20)) << kuvd.dir().read("calls");
    auto refresh = std::async(std::launch::async, [&] { return kuvd.run({"--refresh"}); });
    // The refresh's close reaches the session while the submit is held.
    ASSERT_TRUE(seen("log/general", "server_refresh: started", 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    kuvd.dir().write("go", "");
    bool answered = c.read(p, 10000) && p.id == 0x80000004u && p.status == 0;
    EXPECT_EQ(refresh.get(), 0) << kuvd.dir().read("log/general");
    if (answered) {
        EXPECT_TRUE(smsc.until("submit 4980", 20000)) << smsc.events();
    } else {
        // Long enough for a message that was routed to reach the SMSC.
        EXPECT_FALSE(smsc.until("submit 4980", 3000)) << "sent on, and the client never answered:\n"
                                                      << kuvd.dir().read("log/connector.out");
    }
    EXPECT_EQ(kuvd.stop(), 0);
}

}  // namespace
