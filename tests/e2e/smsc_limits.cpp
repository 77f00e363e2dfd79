// The daemon against an SMSC that sets limits: one that takes so many submit_sm a second and
// answers the rest ESME_RTHROTTLED, as operators do, and one that goes away for a while and
// comes back. What the SMSC saw is counted on its side (submits per message delivered, when
// the binds came), what the gateway said is read in its logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/ports.h"
#include "support/smppraw.h"
#include "support/smppserver.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using kuvtest::cstr;
using kuvtest::pdu;
using kuvtest::submit_text;

// An SMSC that takes per_second submit_sm in each second of its clock and answers the others
// of that second 0x58 (ESME_RTHROTTLED). A text that begins with "final" is refused for good
// (0x0B, ESME_RINVDSTADR). Every submit_sm, every accepted text and every bind is recorded.
class LimitedSmsc : public kuvtest::PduServer {
   public:
    LimitedSmsc(int port, int per_second) : PduServer(20, port), per_second_(per_second) {
        start();
    }
    ~LimitedSmsc() override { stop(); }
    int submits() {
        std::lock_guard<std::mutex> g(m_);
        return submits_;
    }
    std::vector<std::string> accepted() {
        std::lock_guard<std::mutex> g(m_);
        return accepted_;
    }
    std::vector<clock_type::time_point> binds() {
        std::lock_guard<std::mutex> g(m_);
        return binds_;
    }

   private:
    std::string answer(int, uint32_t id, uint32_t, uint32_t seq, const std::string &body) override {
        std::lock_guard<std::mutex> g(m_);
        switch (id) {
            case 0x00000001:
            case 0x00000002:
            case 0x00000009:
                binds_.push_back(clock_type::now());
                return pdu(id | 0x80000000u, seq, cstr("smsc"));
            case 0x00000006:
            case 0x00000015:
                return pdu(id | 0x80000000u, seq, "");
            case 0x00000004:
                break;
            default:
                return "";
        }
        submits_++;
        std::string text = submit_text(body);
        if (text.rfind("final", 0) == 0) return pdu(0x80000004u, seq, cstr(""), 0x0B);
        long second = long(
            std::chrono::duration_cast<std::chrono::seconds>(clock_type::now().time_since_epoch())
                .count());
        if (second != second_) second_ = second, taken_ = 0;
        if (taken_ >= per_second_) return pdu(0x80000004u, seq, cstr(""), 0x58);
        taken_++;
        accepted_.push_back(text);
        return pdu(0x80000004u, seq, cstr("id" + std::to_string(submits_)));
    }

    const int per_second_;
    std::mutex m_;
    int submits_ = 0;
    long second_ = -1;
    int taken_ = 0;
    std::vector<std::string> accepted_;
    std::vector<clock_type::time_point> binds_;
};

class SmscLimits : public ::testing::Test {
   protected:
    static int key() {
        static int n = 0;
        return 0x6f000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
    }
    // The stand's configuration with the outgoing connector's settings given.
    static void configure(kuvtest::KuvdStand &kuvd, int smsc_port, const std::string &out) {
        kuvd.dir().write("server.cfg", "SHMKEY=" + std::to_string(kuvd_key_) +
                                           "\nCONNECTOR in <\nTYPE=INCOMING\nPROTOCOL=SMPP\n"
                                           "ADDRESS=127.0.0.1:" +
                                           std::to_string(kuvd.in_port()) +
                                           "\nINSTANCES=2\nUSERS=users.txt\n>\n"
                                           "CONNECTOR out <\nTYPE=OUTGOING\nPROTOCOL=SMPP\n"
                                           "ADDRESS=127.0.0.1:" +
                                           std::to_string(smsc_port) +
                                           "\nUSERNAME=kuv\nPASSWORD=pw\n" + out + ">\n");
    }
    // Binds as alice and submits the texts; true when each was taken (status 0).
    static bool submit(int port, const std::vector<std::string> &texts) {
        kuvtest::RawClient client(port);
        kuvtest::Pdu r;
        if (!client.ok() ||
            !client.send(0x00000002, 1, kuvtest::bind_body("alice", "secret", 0x34)) ||
            !client.read(r, 10000) || r.status != 0)
            return false;
        std::string all;
        uint32_t seq = 2;
        for (const auto &t : texts) all += pdu(0x00000004, seq++, kuvtest::submit_body(t));
        if (!client.send_all(all)) return false;
        for (size_t i = 0; i < texts.size(); i++)
            if (!client.read(r, 10000) || r.id != 0x80000004u || r.status != 0) return false;
        return true;
    }
    // The lines of the connector's event log that hold text.
    static std::vector<std::string> lines_with(kuvtest::KuvdStand &kuvd, const std::string &text) {
        std::vector<std::string> out;
        std::string log = kuvd.dir().read("log/connector.out");
        size_t at = 0;
        while (at < log.size()) {
            size_t end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            std::string line = log.substr(at, end - at);
            if (line.find(text) != std::string::npos) out.push_back(line);
            at = end + 1;
        }
        return out;
    }
    static std::string all_logs(kuvtest::KuvdStand &kuvd) {
        std::string out = kuvd.dir().read("kuvd.out");
        std::error_code ec;
        for (const auto &f : std::filesystem::directory_iterator(kuvd.dir().logdir(), ec))
            out += kuvd.dir().read("log/" + f.path().filename().string());
        return out;
    }
    static int kuvd_key_;
};

int SmscLimits::kuvd_key_ = 0;

// 120 messages queued at once against an SMSC that takes 40 a second. A refusal for the rate
// holds the whole session a second, not only the refused message: the SMSC sees at most one
// and a half submits per message it takes, with one session or two, and with the sessions run
// by the state machine, and every message arrives once.
TEST_F(SmscLimits, ThrottledSessionHoldsSoTheSmscSeesLittleMoreThanItsRate) {
    struct Case {
        int instances;
        const char *more;
    };
    for (const Case &k : {Case{1, ""}, Case{2, ""}, Case{1, "CSM=1\n"}}) {
        SCOPED_TRACE("INSTANCES=" + std::to_string(k.instances) + " " + k.more);
        int port = kuvtest::free_port();
        ASSERT_GT(port, 0);
        LimitedSmsc smsc(port, 40);
        ASSERT_EQ(smsc.port(), port);
        kuvd_key_ = key();
        kuvtest::KuvdStand kuvd(kuvd_key_, port);
        configure(kuvd, port,
                  "INSTANCES=" + std::to_string(k.instances) + "\nWINDOWSIZE=5\n" + k.more);
        ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
        const int n = 120;
        std::vector<std::string> texts;
        for (int i = 0; i < n; i++) texts.push_back("m" + std::to_string(i));
        ASSERT_TRUE(submit(kuvd.in_port(), texts));
        auto end = clock_type::now() + 30s;
        while (smsc.accepted().size() < size_t(n) && clock_type::now() < end)
            std::this_thread::sleep_for(50ms);
        std::vector<std::string> got = smsc.accepted();
        std::sort(got.begin(), got.end());
        std::vector<std::string> want = texts;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        EXPECT_LE(smsc.submits(), n * 3 / 2) << "submits for " << n << " messages";
        EXPECT_EQ(kuvd.stop(), 0);
    }
}

// A message refused for the rate is said to be retried, one refused for good to be final.
TEST_F(SmscLimits, SendErrorSaysWhetherTheMessageIsRetriedOrFinal) {
    int port = kuvtest::free_port();
    ASSERT_GT(port, 0);
    LimitedSmsc smsc(port, 1);
    kuvd_key_ = key();
    kuvtest::KuvdStand kuvd(kuvd_key_, port);
    configure(kuvd, port, "INSTANCES=1\nWINDOWSIZE=10\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    ASSERT_TRUE(submit(kuvd.in_port(), {"first", "second", "finally not"}));
    auto end = clock_type::now() + 20s;
    while (smsc.accepted().size() < 2 && clock_type::now() < end) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(smsc.accepted().size(), 2u) << kuvd.dir().read("log/connector.out");
    EXPECT_EQ(kuvd.stop(), 0);
    std::vector<std::string> retried = lines_with(kuvd, "SEND ERR (info=\"88");
    ASSERT_FALSE(retried.empty()) << kuvd.dir().read("log/connector.out");
    for (const auto &l : retried) EXPECT_NE(l.find("88 retried in 1 s\")"), std::string::npos) << l;
    std::vector<std::string> final = lines_with(kuvd, "SEND ERR (info=\"11");
    ASSERT_EQ(final.size(), 1u) << kuvd.dir().read("log/connector.out");
    EXPECT_NE(final[0].find("11 final\")"), std::string::npos) << final[0];
}

// An SMSC that is gone for five seconds while the connector retries every two. However often
// the connects failed meanwhile, the connector binds within its retry time of the SMSC's
// return (and the second at which a paused instance looks again), with one instance or two;
// no connect that was not tried is logged as failed. (MAXFAILEDCONNECTS 0: no MAXFAIL sleep
// after the third failure.)
TEST_F(SmscLimits, BindsWithinRetryTimeOfTheSmscsReturn) {
    const int retrytime = 2;
    for (int instances : {1, 2}) {
        SCOPED_TRACE("INSTANCES=" + std::to_string(instances));
        int port = kuvtest::free_port();
        ASSERT_GT(port, 0);
        kuvd_key_ = key();
        kuvtest::KuvdStand kuvd(kuvd_key_, port);
        configure(kuvd, port,
                  "INSTANCES=" + std::to_string(instances) +
                      "\nSTATIC=1\nMAXFAILEDCONNECTS=0\nRETRYTIME=" + std::to_string(retrytime) +
                      "\n");
        auto smsc = std::make_unique<LimitedSmsc>(port, 100);
        ASSERT_EQ(smsc->port(), port);
        ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
        auto end = clock_type::now() + 20s;
        while (smsc->binds().size() < size_t(instances) && clock_type::now() < end)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(smsc->binds().size(), size_t(instances));
        smsc.reset();
        std::this_thread::sleep_for(5s);
        smsc = std::make_unique<LimitedSmsc>(port, 100);
        ASSERT_EQ(smsc->port(), port);
        auto back = clock_type::now();
        end = back + 20s;
        while (smsc->binds().size() < size_t(instances) && clock_type::now() < end)
            std::this_thread::sleep_for(20ms);
        std::vector<clock_type::time_point> binds = smsc->binds();
        ASSERT_EQ(binds.size(), size_t(instances));
        for (auto at : binds)
            EXPECT_LE(at - back, std::chrono::milliseconds(retrytime * 1000 + 1500));
        EXPECT_EQ(kuvd.stop(), 0);
        EXPECT_TRUE(lines_with(kuvd, "CONNECT ERR (info=\"0\")").empty())
            << kuvd.dir().read("log/connector.out");
    }
}

// A retry scheme whose connection failures retry after one second, while the address stays
// paused for the connector's RETRYTIME of three: the attempts in between are skipped, said
// so with the pause left, and counted as no failed connect (four of them would end in the
// MAXFAIL sleep).
TEST_F(SmscLimits, ConnectSkippedWhileTheAddressIsPausedIsLoggedAsSkipped) {
    int port = kuvtest::free_port();
    ASSERT_GT(port, 0);
    kuvd_key_ = key();
    kuvtest::KuvdStand kuvd(kuvd_key_, port);
    kuvd.dir().write("retry.scheme", "# connects\nC* * 1 4 60 0 5   # again in 1 s\n");
    configure(kuvd, port, "INSTANCES=1\nSTATIC=1\nRETRYTIME=3\nRETRYSCHEME=retry.scheme\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    std::this_thread::sleep_for(5s);
    LimitedSmsc smsc(port, 100);
    ASSERT_EQ(smsc.port(), port);
    auto back = clock_type::now();
    auto end = back + 20s;
    while (smsc.binds().empty() && clock_type::now() < end) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(smsc.binds().size(), 1u);
    EXPECT_LE(smsc.binds()[0] - back, 4s);
    EXPECT_EQ(kuvd.stop(), 0);
    std::string logs = all_logs(kuvd);
    EXPECT_NE(logs.find("connect skipped: the address is paused for "), std::string::npos)
        << logs.substr(logs.size() > 6000 ? logs.size() - 6000 : 0);
    EXPECT_TRUE(lines_with(kuvd, "CONNECT ERR (info=\"0\")").empty())
        << kuvd.dir().read("log/connector.out");
    EXPECT_TRUE(lines_with(kuvd, "MAXFAIL").empty()) << kuvd.dir().read("log/connector.out");
}

// MAXFAILEDCONNECTS 3 on a connector without a retry scheme, with nothing listening at its
// address: the third failed connect in a row ends in the MAXFAIL sleep of MAXFAILEDSLEEP
// (longer than the test), so no fourth connect is tried meanwhile. Each failed connect is one
// CONNECT ERR line, and the general log claims no pause for the address that the connector
// does not keep.
TEST_F(SmscLimits, ThirdFailedConnectWithoutRetrySchemeSleepsMaxFailedSleep) {
    int port = kuvtest::free_port();
    ASSERT_GT(port, 0);
    kuvd_key_ = key();
    kuvtest::KuvdStand kuvd(kuvd_key_, port);
    configure(kuvd, port,
              "INSTANCES=1\nSTATIC=1\nRETRYTIME=1\nMAXFAILEDCONNECTS=3\nMAXFAILEDSLEEP=60\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    auto end = clock_type::now() + 30s;
    while (lines_with(kuvd, "MAXFAIL").empty() && clock_type::now() < end)
        std::this_thread::sleep_for(50ms);
    std::vector<std::string> maxfail = lines_with(kuvd, "MAXFAIL");
    ASSERT_EQ(maxfail.size(), 1u) << kuvd.dir().read("log/connector.out");
    EXPECT_NE(maxfail[0].find("maxfailedconnects reached, sleeping for 60 seconds"),
              std::string::npos)
        << maxfail[0];
    // Three retry times and more: a connect tried meanwhile would be a fourth CONNECT ERR.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(lines_with(kuvd, "CONNECT ERR").size(), 3u) << kuvd.dir().read("log/connector.out");
    EXPECT_EQ(lines_with(kuvd, "MAXFAIL").size(), 1u);
    EXPECT_EQ(kuvd.stop(), 0);
    // The address's own pause, as the general log gives it, is the one the connector keeps:
    // at most its retry time.
    std::string logs = all_logs(kuvd);
    const std::string paused = "is not working correctly, paused for ";
    for (size_t at = logs.find(paused); at != std::string::npos; at = logs.find(paused, at + 1))
        EXPECT_TRUE(logs.compare(at + paused.size(), 10, "1 seconds\n") == 0 ||
                    logs.compare(at + paused.size(), 10, "1 seconds,") == 0)
            << logs.substr(at, logs.find('\n', at) - at);
}

// A reload every second (a provisioning tool, a cron job) that leaves the outgoing connector
// as it was does not restart its retry time: while the SMSC is away and after it is back, the
// connector tries again within RETRYTIME of its last failure and binds within its retry time
// of the SMSC's return (MAXFAILEDCONNECTS 0: no MAXFAIL sleep on the way).
TEST_F(SmscLimits, ReloadsKeepTheRetryTimeOfAnUnchangedConnector) {
    const int retrytime = 3;
    int port = kuvtest::free_port();
    ASSERT_GT(port, 0);
    kuvd_key_ = key();
    kuvtest::KuvdStand kuvd(kuvd_key_, port);
    configure(kuvd, port,
              "INSTANCES=1\nSTATIC=1\nMAXFAILEDCONNECTS=0\nRETRYTIME=" + std::to_string(retrytime) +
                  "\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    auto reload_for = [&](std::chrono::milliseconds span, const std::function<bool()> &done) {
        auto end = clock_type::now() + span;
        while (clock_type::now() < end && !done()) {
            std::string out;
            EXPECT_EQ(kuvd.run({"--reload"}, &out), 0) << out;
            std::this_thread::sleep_for(1s);
        }
    };
    // Away: a connect fails, and reloads come faster than the retry time.
    auto failed = [&] { return lines_with(kuvd, "CONNECT ERR").size(); };
    auto end = clock_type::now() + 20s;
    while (failed() == 0 && clock_type::now() < end) std::this_thread::sleep_for(20ms);
    ASSERT_GE(failed(), 1u) << kuvd.dir().read("log/connector.out");
    size_t before = failed();
    reload_for(std::chrono::milliseconds(retrytime * 1000 * 2 + 1500), [&] { return false; });
    EXPECT_GT(failed(), before) << "no connect tried while reloads came every second\n"
                                << kuvd.dir().read("log/connector.out");
    // Back: bound within the retry time, reloads going on.
    LimitedSmsc smsc(port, 100);
    ASSERT_EQ(smsc.port(), port);
    auto back = clock_type::now();
    reload_for(20s, [&] { return !smsc.binds().empty(); });
    ASSERT_FALSE(smsc.binds().empty()) << kuvd.dir().read("log/connector.out");
    EXPECT_LE(smsc.binds()[0] - back, std::chrono::milliseconds(retrytime * 1000 + 2500));
    EXPECT_EQ(kuvd.stop(), 0);
}

}  // namespace
