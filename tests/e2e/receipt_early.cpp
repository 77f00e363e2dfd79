// Receipts that come before the submit_sm_resp of their message, through the real daemon.
// SMPP does not order the two, and an SMSC that answers late sends the receipt first. The
// gateway holds such a receipt (unanswered, so that the SMSC keeps it until it is taken)
// until the answer brings its id, and the client then gets it, after its own
// submit_sm_resp. A receipt whose id never comes is dropped after the hold, with a log line
// naming its id, and answered then; past the bound on held receipts, one is dropped at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
using kuvtest::cstr;
using kuvtest::pdu;
using kuvtest::receipt_pdu;
using Clock = std::chrono::steady_clock;

// An SMSC that records every PDU. A submit_sm gets its id (7B01, 7B02...); with
// `early` on, the receipt for that id goes out at once and the submit_sm_resp `late` after
// it. What the test hands it (write) goes to the bound session in one write.
class LateSmsc : public kuvtest::PduServer {
   public:
    struct Seen {
        Clock::time_point at;
        uint32_t id, status, seq;
    };
    explicit LateSmsc(std::chrono::milliseconds late) : PduServer(5), late_(late) { start(); }
    ~LateSmsc() override { stop(); }
    void write(const std::string &pdus) {
        std::lock_guard<std::mutex> g(m_);
        due_.push_back({Clock::now(), pdus, ""});
    }
    // The gateway's answers to receipts: by sequence number, when each came.
    std::map<uint32_t, Seen> receipt_answers() {
        std::lock_guard<std::mutex> g(m_);
        std::map<uint32_t, Seen> r;
        for (const Seen &s : seen_)
            if (s.id == 0x80000005u) r[s.seq] = s;
        return r;
    }
    std::vector<std::string> ids() {
        std::lock_guard<std::mutex> g(m_);
        return ids_;
    }
    template <typename P>
    bool wait(P pred, std::chrono::milliseconds limit = 30s) {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            {
                std::lock_guard<std::mutex> g(m_);
                if (pred()) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    std::mutex m_;
    std::vector<Seen> seen_;        // under m_: every PDU the gateway sent, in order
    std::vector<std::string> ids_;  // under m_: the ids given, in order
    int bound_ = -1;                // under m_
    std::map<std::string, Clock::time_point> resp_at_;  // under m_: when each id's answer left

   private:
    struct Due {
        Clock::time_point at;
        std::string bytes;
        std::string id;  // the id a submit_sm_resp gives, else empty
    };
    void idle() override {
        std::lock_guard<std::mutex> g(m_);
        if (bound_ < 0) return;
        auto now = Clock::now();
        for (auto it = due_.begin(); it != due_.end();) {
            if (it->at > now) {
                ++it;
                continue;
            }
            if (::write(bound_, it->bytes.data(), it->bytes.size()) != ssize_t(it->bytes.size()))
                ADD_FAILURE() << "the SMSC's write was cut";
            if (!it->id.empty()) resp_at_[it->id] = now;
            it = due_.erase(it);
        }
    }
    void closed(int fd) override {
        std::lock_guard<std::mutex> g(m_);
        if (bound_ == fd) bound_ = -1;
    }
    std::string answer(int fd, uint32_t id, uint32_t st, uint32_t s,
                       const std::string &body) override {
        std::lock_guard<std::mutex> g(m_);
        seen_.push_back({Clock::now(), id, st, s});
        if (id == 0x00000009 || id == 0x00000002 || id == 0x00000001) {
            bound_ = fd;
            return pdu(id | 0x80000000u, s, cstr("smsc"));
        }
        if (id == 0x00000015 || id == 0x00000006) return pdu(id | 0x80000000u, s, "");
        if (id != 0x00000004) return "";
        char hex[16];
        snprintf(hex, sizeof hex, "7B%02X", unsigned(ids_.size() + 1));
        ids_.push_back(hex);
        // service_type, source's TON, NPI and address, the handset's TON, NPI, address.
        size_t at = body.find('\0');
        at = body.find('\0', at + 3);
        at += 3;
        std::string handset = at < body.size() ? body.substr(at, body.find('\0', at) - at) : "";
        auto now = Clock::now();
        due_.push_back({now, receipt_pdu(900 + uint32_t(ids_.size()), hex, handset), ""});
        due_.push_back({now + late_, pdu(0x80000004u, s, cstr(hex)), hex});
        return "";
    }
    std::chrono::milliseconds late_;
    std::vector<Due> due_;  // under m_
};

int stand_key() {
    static int n = 0;
    return 0x6d000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
}

bool bind(kuvtest::RawClient &c, uint32_t command) {
    kuvtest::Pdu p;
    return c.send(command, 1, kuvtest::bind_body("alice", "secret", 0x34)) && c.read(p, 10000) &&
           p.id == (command | 0x80000000u) && p.status == 0;
}

std::string submit(uint32_t seq, const std::string &text, const std::string &handset) {
    std::string body = cstr("") + std::string(2, '\0') + cstr("4911") + std::string(2, '\0') +
                       cstr(handset) + std::string(3, '\0') + cstr("") + cstr("") +
                       std::string(1, '\1') + std::string(3, '\0');
    body += char(text.size());
    body += text;
    return pdu(0x00000004, seq, body);
}

// The id a receipt the client got names.
std::string receipt_id(const kuvtest::Pdu &p) {
    size_t at = p.body.find("id:");
    if (at == std::string::npos) return std::string();
    return p.body.substr(at + 3, p.body.find(' ', at) - at - 3);
}

// Each receipt comes 300 ms before the submit_sm_resp of its message; the client, bound as
// a transceiver, gets every one, each after the submit_sm_resp that gave it its id. The SMSC
// gets the answer to each receipt only once its answer to the message came.
TEST(ReceiptEarly, AReceiptBeforeItsSubmitSmRespReachesTheClientAfterIt) {
    LateSmsc smsc(300ms);
    ASSERT_GT(smsc.port(), 0);
    kuvtest::KuvdStand kuvd(stand_key(), smsc.port(), "alice secret ROUTE=out\n", "DLR_DELAY=0\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    kuvtest::RawClient trx(kuvd.in_port());
    ASSERT_TRUE(trx.ok());
    ASSERT_TRUE(bind(trx, 0x00000009));
    const int kCount = 6;
    std::string pdus;
    for (int i = 0; i < kCount; i++)
        pdus += submit(uint32_t(2 + i), "m" + std::to_string(i), "4922" + std::to_string(100 + i));
    ASSERT_TRUE(trx.send_all(pdus));

    std::set<std::string> given;      // the ids the client was given
    std::map<std::string, int> got;   // the receipts it got, by id
    std::vector<std::string> before;  // receipts that came before their submit_sm_resp
    kuvtest::Pdu p;
    auto end = Clock::now() + 30s;
    while ((given.size() < kCount || got.size() < kCount) && Clock::now() < end) {
        if (!trx.read(p, 500)) continue;
        if (p.id == 0x80000004u) {
            EXPECT_EQ(p.status, 0u);
            given.insert(p.body.substr(0, p.body.find('\0')));
        } else if (p.id == 0x00000005) {
            ASSERT_TRUE(trx.send(0x80000005, p.seq, cstr("")));
            std::string id = receipt_id(p);
            if (!given.count(id)) before.push_back(id);
            got[id]++;
        } else if (p.id == 0x00000015) {
            ASSERT_TRUE(trx.send(0x80000015, p.seq, ""));
        }
    }
    EXPECT_EQ(given.size(), size_t(kCount));
    std::map<std::string, int> want;
    for (const std::string &id : given) want[id] = 1;
    EXPECT_EQ(got, want) << kuvd.dir().read("log/general");
    EXPECT_TRUE(before.empty()) << before.size() << " receipts overtook their submit_sm_resp";
    // Nothing more on its way.
    while (trx.read(p, 300)) EXPECT_NE(p.id, 0x00000005u) << receipt_id(p);

    ASSERT_TRUE(smsc.wait([&] {
        size_t n = 0;
        for (const LateSmsc::Seen &s : smsc.seen_) n += s.id == 0x80000005u;
        return n == kCount;
    }));
    std::map<uint32_t, LateSmsc::Seen> answers = smsc.receipt_answers();
    std::vector<std::string> ids = smsc.ids();
    ASSERT_EQ(ids.size(), size_t(kCount));
    for (int i = 0; i < kCount; i++) {
        auto a = answers.find(901 + uint32_t(i));
        ASSERT_NE(a, answers.end()) << i;
        EXPECT_EQ(a->second.status, 0u);
        std::lock_guard<std::mutex> g(smsc.m_);
        ASSERT_TRUE(smsc.resp_at_.count(ids[size_t(i)]));
        EXPECT_GE(a->second.at, smsc.resp_at_[ids[size_t(i)]])
            << "the receipt for " << ids[size_t(i)] << " was answered before it was taken";
    }
    EXPECT_EQ(kuvd.stop(), 0);
}

// Receipts for ids the gateway never gave, all to one handset (one lane, in the order
// read): with room for three, three wait the hold (one second) and are answered after it,
// the other two at once; every one is dropped with a log line naming its id, and the
// client gets none.
TEST(ReceiptEarly, AReceiptWhoseIdNeverComesIsDroppedAfterTheHoldWithinTheBound) {
    LateSmsc smsc(300ms);
    ASSERT_GT(smsc.port(), 0);
    kuvtest::KuvdStand kuvd(stand_key(), smsc.port(), "alice secret ROUTE=out\n",
                            "DLR_DELAY=0\nDLR_UNMATCHED_HOLD=1\nDLR_UNMATCHED_MAX=3\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    // The outgoing connector dials the SMSC for a message (whose receipt comes early, and
    // is taken once its answer came).
    kuvtest::RawClient trx(kuvd.in_port());
    ASSERT_TRUE(trx.ok());
    ASSERT_TRUE(bind(trx, 0x00000009));
    ASSERT_TRUE(trx.send_all(submit(2, "m", "4922100")));
    ASSERT_TRUE(smsc.wait([&] { return smsc.bound_ >= 0 && smsc.resp_at_.size() == 1; }));
    ASSERT_TRUE(smsc.wait([&] {
        for (const LateSmsc::Seen &s : smsc.seen_)
            if (s.id == 0x80000005u) return true;
        return false;
    }));

    const std::vector<std::string> unknown = {"AB01", "AB02", "AB03", "AB04", "AB05"};
    std::string all;
    for (size_t i = 0; i < unknown.size(); i++)
        all += receipt_pdu(uint32_t(10 + i), unknown[i], "4922200");
    auto sent = Clock::now();
    smsc.write(all);
    ASSERT_TRUE(smsc.wait([&] {
        size_t n = 0;
        for (const LateSmsc::Seen &s : smsc.seen_)
            n += s.id == 0x80000005u && s.seq >= 10 && s.seq < 900;
        return n == unknown.size();
    }));
    std::map<uint32_t, LateSmsc::Seen> answers = smsc.receipt_answers();
    // The three held are answered when their hold ran out, the two past the bound at once,
    // before them.
    Clock::time_point first_held = Clock::time_point::max();
    for (size_t i = 0; i < 3; i++) {
        const LateSmsc::Seen &a = answers[uint32_t(10 + i)];
        EXPECT_EQ(a.status, 0u) << unknown[i];
        EXPECT_GE(a.at - sent, 1s) << unknown[i] << " was not held";
        first_held = std::min(first_held, a.at);
    }
    for (size_t i = 3; i < unknown.size(); i++) {
        const LateSmsc::Seen &a = answers[uint32_t(10 + i)];
        EXPECT_EQ(a.status, 0u) << unknown[i];
        EXPECT_LT(a.at, first_held) << unknown[i] << " was held past the bound";
    }
    // Each kind of drop is said once, naming a receipt of its own; its repeats are counted for
    // the summary instead of a line per receipt.
    std::string log = kuvd.dir().read("log/general");
    auto lines_naming = [&](const std::string &what, size_t from, size_t to) {
        int n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
            size_t begin = log.rfind('\n', at);
            std::string line = log.substr(begin == std::string::npos ? 0 : begin + 1,
                                          log.find('\n', at) - begin);
            bool named = false;
            for (size_t i = from; i < to; i++)
                named = named || line.find("dlr `" + unknown[i] + "'") != std::string::npos;
            EXPECT_TRUE(named) << line;
            n++;
        }
        return n;
    };
    EXPECT_EQ(lines_naming("' matched no message within 1 seconds, dropped", 0, 3), 1) << log;
    EXPECT_EQ(lines_naming("' not held: 3 reports wait already", 3, unknown.size()), 1) << log;

    // The client gets the receipt of its message, and none of the unknown ones.
    std::map<std::string, int> got;
    kuvtest::Pdu p;
    while (trx.read(p, got.empty() ? 10000 : 500)) {
        if (p.id == 0x00000005) {
            ASSERT_TRUE(trx.send(0x80000005, p.seq, cstr("")));
            got[receipt_id(p)]++;
        } else if (p.id == 0x00000015) {
            ASSERT_TRUE(trx.send(0x80000015, p.seq, ""));
        }
    }
    EXPECT_EQ(got.size(), 1u);
    for (const std::string &id : unknown) EXPECT_EQ(got.count(id), 0u);
    EXPECT_EQ(kuvd.stop(), 0);
}

}  // namespace
