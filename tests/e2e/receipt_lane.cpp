// Receipts that come from the SMSC in one read, through the real daemon: the outgoing
// reader hands them to its lane, which matches each to its report record, stores the
// receipt's entry for the client and only then answers the SMSC. A receipt for an id the
// gateway never gave, between two it did give, waits for that id in vain and is then
// answered as a lone one is; it leaves the other two alone, whose answers leave in the
// order they came; each known receipt reaches the client once. A kill right after such a
// read loses no receipt the SMSC had an answer for, and the SMSC's resending of the others
// brings them to the client after all.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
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

// The SMSC's receipt for smscid, from 4922 unless another handset is named.
std::string receipt(uint32_t seq, const std::string &smscid, const std::string &handset = "4922",
                    const std::string &stat = "DELIVRD") {
    return kuvtest::receipt_pdu(seq, smscid, handset, stat);
}

// An SMSC on a thread of the test: answers binds, links and submit_sm (giving ids 5A01,
// 5A02...), sends what the test hands it in one write to the gateway's current session, and
// notes the gateway's answers to its receipts in the order they come.
class ScriptedSmsc : public kuvtest::PduServer {
   public:
    struct Answer {
        uint32_t seq, status;
    };
    ScriptedSmsc() : PduServer(5) { start(); }
    ~ScriptedSmsc() override { stop(); }
    // Written whole, in one write, to the session bound last.
    void write(const std::string &pdus) {
        std::lock_guard<std::mutex> g(m_);
        out_ += pdus;
    }
    std::vector<Answer> answers() {
        std::lock_guard<std::mutex> g(m_);
        return answers_;
    }
    std::vector<std::string> ids() {
        std::lock_guard<std::mutex> g(m_);
        return ids_;
    }
    std::vector<std::string> dests() {
        std::lock_guard<std::mutex> g(m_);
        return dests_;
    }
    bool bound() {
        std::lock_guard<std::mutex> g(m_);
        return bound_ >= 0;
    }
    // Waits until pred holds (checked under the lock) or the limit passes.
    template <typename P>
    bool wait(P pred, std::chrono::milliseconds limit = 30s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> g(m_);
                if (pred()) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    std::mutex m_;
    std::vector<Answer> answers_;     // under m_
    std::vector<std::string> ids_;    // under m_: the ids given, in order
    std::vector<std::string> dests_;  // under m_: beside ids_, each message's handset
    int bound_ = -1;                  // under m_: the session's descriptor once bound

   private:
    void idle() override {
        std::lock_guard<std::mutex> g(m_);
        if (!out_.empty() && bound_ >= 0) {
            if (::write(bound_, out_.data(), out_.size()) != ssize_t(out_.size()))
                ADD_FAILURE() << "the SMSC's write was cut";
            out_.clear();
        }
    }
    void closed(int fd) override {
        std::lock_guard<std::mutex> g(m_);
        if (bound_ == fd) bound_ = -1;
    }
    std::string answer(int fd, uint32_t id, uint32_t st, uint32_t s,
                       const std::string &body) override {
        std::lock_guard<std::mutex> g(m_);
        if (id == 0x80000005u) {
            answers_.push_back({s, st});
        } else if (id == 0x00000009 || id == 0x00000002 || id == 0x00000001) {
            bound_ = fd;
            return pdu(id | 0x80000000u, s, cstr("smsc"));
        } else if (id == 0x00000015 || id == 0x00000006) {
            return pdu(id | 0x80000000u, s, "");
        } else if (id == 0x00000004) {
            char hex[16];
            snprintf(hex, sizeof hex, "5A%02X", unsigned(ids_.size() + 1));
            ids_.push_back(hex);
            // service_type, source's TON, NPI and address, the handset's TON, NPI, address.
            size_t at = body.find('\0');
            at = body.find('\0', at + 3);
            at += 3;
            dests_.push_back(at < body.size() ? body.substr(at, body.find('\0', at) - at) : "");
            return pdu(0x80000004u, s, cstr(hex));
        }
        return "";
    }
    std::string out_;  // under m_
};

int stand_key() {
    static int n = 0;
    return 0x6c000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
}

bool bind(kuvtest::RawClient &c, uint32_t command) {
    kuvtest::Pdu p;
    return c.send(command, 1, kuvtest::bind_body("alice", "secret", 0x34)) && c.read(p, 10000) &&
           p.id == (command | 0x80000000u) && p.status == 0;
}

// A submit_sm with a receipt requested (registered_delivery 1: the final one; 0x11: the
// intermediate ones too).
std::string submit(uint32_t seq, const std::string &text, const std::string &handset = "4922",
                   char registered = '\1') {
    std::string body = cstr("") + std::string(2, '\0') + cstr("4911") + std::string(2, '\0') +
                       cstr(handset) + std::string(3, '\0') + cstr("") + cstr("") +
                       std::string(1, registered) + std::string(3, '\0');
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

TEST(ReceiptLane, AReadWithAnUnknownReceiptBetweenTwoKnownOnesAcrossAStopOrAKill) {
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "kill -9 after the read" : "stop");
        ScriptedSmsc smsc;
        ASSERT_GT(smsc.port(), 0);
        kuvtest::KuvdStand kuvd(stand_key(), smsc.port(), "alice secret ROUTE=out\n",
                                "DLR_DELAY=0\nDLR_UNMATCHED_HOLD=1\n");
        ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
        kuvtest::RawClient tx(kuvd.in_port());
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(bind(tx, 0x00000002));
        ASSERT_TRUE(tx.send_all(submit(2, "m1") + submit(3, "m2")));
        std::map<uint32_t, std::string> client_id;  // by the submit's sequence number
        kuvtest::Pdu p;
        while (client_id.size() < 2 && tx.read(p, 20000)) {
            ASSERT_EQ(p.id, 0x80000004u);
            ASSERT_EQ(p.status, 0u);
            client_id[p.seq] = p.body.substr(0, p.body.find('\0'));
        }
        ASSERT_EQ(client_id.size(), 2u);
        ASSERT_TRUE(smsc.wait([&] { return smsc.ids_.size() == 2 && smsc.bound_ >= 0; }));
        // Which of the two went out first does not matter: the client is to get both.
        std::vector<std::string> smscid = smsc.ids();

        // A lone receipt for an id the gateway never gave: how it is answered today.
        smsc.write(receipt(10, "FFFF01"));
        ASSERT_TRUE(smsc.wait([&] { return smsc.answers_.size() == 1; }));
        uint32_t unknown_status = smsc.answers()[0].status;
        EXPECT_EQ(smsc.answers()[0].seq, 10u);

        // One write: known, unknown, known.
        smsc.write(receipt(11, smscid[0]) + receipt(12, "FFFF02") + receipt(13, smscid[1]));
        if (kill) {
            // Whatever of the read the daemon has answered when the kill falls.
            ASSERT_TRUE(smsc.wait([&] { return smsc.answers_.size() >= 2; }));
            kuvd.kill9();
        } else {
            ASSERT_TRUE(smsc.wait([&] { return smsc.answers_.size() == 4; }));
        }
        std::vector<ScriptedSmsc::Answer> before = smsc.answers();
        std::set<uint32_t> answered;
        // The known ones in the order read, each once; the unknown one after them, when it
        // has waited its second for the id it names.
        const uint32_t order[] = {11, 13, 12};
        for (size_t i = 1; i < before.size(); i++) {
            EXPECT_EQ(before[i].seq, order[i - 1]);
            answered.insert(before[i].seq);
            EXPECT_EQ(before[i].status, before[i].seq == 12 ? unknown_status : 0u);
        }
        if (!kill) {
            ASSERT_EQ(before.size(), 4u);
        }

        if (kill) {
            // The SMSC sends again what the gateway did not answer, to the restarted daemon.
            ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
            // The outgoing connector dials the SMSC for a message to send.
            kuvtest::RawClient tx2(kuvd.in_port());
            ASSERT_TRUE(tx2.ok());
            ASSERT_TRUE(bind(tx2, 0x00000002));
            ASSERT_TRUE(tx2.send_all(submit(2, "m3")));
            ASSERT_TRUE(tx2.read(p, 20000));
            ASSERT_EQ(p.status, 0u);
            ASSERT_TRUE(smsc.wait([&] { return smsc.bound_ >= 0 && smsc.ids_.size() == 3; }));
            std::string again;
            if (!answered.count(11)) again += receipt(11, smscid[0]);
            if (!answered.count(12)) again += receipt(12, "FFFF02");
            if (!answered.count(13)) again += receipt(13, smscid[1]);
            size_t want = before.size() + (3 - answered.size());
            smsc.write(again);
            ASSERT_TRUE(smsc.wait([&] { return smsc.answers_.size() == want; }));
        }

        // The client gets the two known receipts, each once, and nothing for the unknown ones.
        kuvtest::RawClient rx(kuvd.in_port());
        ASSERT_TRUE(rx.ok());
        ASSERT_TRUE(bind(rx, 0x00000001));
        std::map<std::string, int> got;
        while (got.size() < 2 && rx.read(p, 20000)) {
            if (p.id != 0x00000005) continue;
            ASSERT_TRUE(rx.send(0x80000005, p.seq, cstr("")));
            got[receipt_id(p)]++;
        }
        // Anything more already on its way shows within a moment.
        while (rx.read(p, 300)) {
            if (p.id != 0x00000005) continue;
            ASSERT_TRUE(rx.send(0x80000005, p.seq, cstr("")));
            got[receipt_id(p)]++;
        }
        std::map<std::string, int> want{{client_id[2], 1}, {client_id[3], 1}};
        EXPECT_EQ(got, want);
        EXPECT_EQ(kuvd.stop(), 0);
    }
}

// The stat word of a receipt the client got.
std::string receipt_stat(const kuvtest::Pdu &p) {
    size_t at = p.body.find("stat:");
    if (at == std::string::npos) return std::string();
    return p.body.substr(at + 5, 7);
}

// Messages to as many handsets, each answered by the gateway: the client's id of each, by
// the handset.
std::map<std::string, std::string> send_messages(kuvtest::RawClient &tx,
                                                 const std::vector<std::string> &handsets,
                                                 char registered) {
    std::string pdus;
    for (size_t i = 0; i < handsets.size(); i++)
        pdus += submit(uint32_t(2 + i), "m" + std::to_string(i), handsets[i], registered);
    std::map<std::string, std::string> ids;
    if (!tx.send_all(pdus)) return ids;
    kuvtest::Pdu p;
    for (size_t n = 0; n < handsets.size() && tx.read(p, 20000); n++) {
        if (p.id != 0x80000004u || p.status != 0 || p.seq < 2 || p.seq - 2 >= handsets.size())
            break;
        ids[handsets[p.seq - 2]] = p.body.substr(0, p.body.find('\0'));
    }
    return ids;
}

// Binds a receiver and takes the receipts that come (acknowledging each) until `want` have
// come and a moment more brings nothing: the stat words each client id got, in order.
std::map<std::string, std::vector<std::string>> take_receipts(int port, size_t want) {
    std::map<std::string, std::vector<std::string>> got;
    kuvtest::RawClient rx(port);
    if (!rx.ok() || !bind(rx, 0x00000001)) return got;
    size_t n = 0;
    kuvtest::Pdu p;
    while (rx.read(p, n < want ? 20000 : 300)) {
        if (p.id != 0x00000005) continue;
        if (!rx.send(0x80000005, p.seq, cstr(""))) break;
        got[receipt_id(p)].push_back(receipt_stat(p));
        n++;
    }
    return got;
}

std::vector<std::string> handsets(int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; i++) v.push_back("4922" + std::to_string(1000 + i));
    return v;
}

// Each message has an intermediate report and then the final one. Half of them have both in
// one read, between the other messages' reports; the other half have the final one in the
// next read, which comes while the first may still be taken in. However the handsets are
// spread over the reader's lanes, each message's two reach the client in that order.
TEST(ReceiptLane, OneMessagesReceiptsKeepTheirOrderAmongOthersWithinAndAcrossReads) {
    ScriptedSmsc smsc;
    ASSERT_GT(smsc.port(), 0);
    kuvtest::KuvdStand kuvd(stand_key(), smsc.port(), "alice secret ROUTE=out\n", "DLR_DELAY=0\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    kuvtest::RawClient tx(kuvd.in_port());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(bind(tx, 0x00000002));
    const std::vector<std::string> to = handsets(24);
    std::map<std::string, std::string> client_id = send_messages(tx, to, '\x11');
    ASSERT_EQ(client_id.size(), to.size());
    ASSERT_TRUE(smsc.wait([&] { return smsc.ids_.size() == to.size() && smsc.bound_ >= 0; }));
    std::map<std::string, std::string> smscid;  // by handset
    for (size_t i = 0; i < to.size(); i++) smscid[smsc.dests()[i]] = smsc.ids()[i];
    ASSERT_EQ(smscid.size(), to.size());

    uint32_t seq = 100;
    std::string first, second;
    for (const std::string &h : to) first += receipt(seq++, smscid[h], h, "ENROUTE");
    for (size_t i = 0; i < to.size(); i++)
        (i % 2 ? second : first) += receipt(seq++, smscid[to[i]], to[i], "DELIVRD");
    smsc.write(first);
    // The second write comes once the gateway has read into the first, while the first's
    // receipts may still be on their lanes.
    ASSERT_TRUE(smsc.wait([&] { return !smsc.answers_.empty(); }));
    smsc.write(second);
    ASSERT_TRUE(smsc.wait([&] { return smsc.answers_.size() == 2 * to.size(); }));
    std::set<uint32_t> answered;
    for (const ScriptedSmsc::Answer &a : smsc.answers()) {
        EXPECT_EQ(a.status, 0u) << a.seq;
        answered.insert(a.seq);
    }
    EXPECT_EQ(answered.size(), 2 * to.size()) << "each receipt answered once";

    std::map<std::string, std::vector<std::string>> got =
        take_receipts(kuvd.in_port(), 2 * to.size());
    std::map<std::string, std::vector<std::string>> want;
    for (const std::string &h : to) want[client_id[h]] = {"BUFFERD", "DELIVRD"};
    EXPECT_EQ(got, want);
    EXPECT_EQ(kuvd.stop(), 0);
}

// One read of receipts for many messages to as many handsets (the reader's lanes go by the
// handset), cut by a stop or a kill -9: what the gateway answered reaches the client after a
// restart, once (nothing is answered before it is stored, nor before its record is gone), and
// what it did not answer, sent again by the SMSC, does too: once after a stop; after a kill
// at least once, twice when the kill came between the receipt's store and its record's
// removal (never lost).
TEST(ReceiptLane, AStopOrAKillAmidManyMessagesReceiptsLosesNone) {
    for (bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "kill -9 during the read" : "stop during the read");
        ScriptedSmsc smsc;
        ASSERT_GT(smsc.port(), 0);
        kuvtest::KuvdStand kuvd(stand_key(), smsc.port(), "alice secret ROUTE=out\n",
                                "DLR_DELAY=0\n");
        ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
        const std::vector<std::string> to = handsets(48);
        std::map<std::string, std::string> client_id;
        {
            kuvtest::RawClient tx(kuvd.in_port());
            ASSERT_TRUE(tx.ok());
            ASSERT_TRUE(bind(tx, 0x00000002));
            client_id = send_messages(tx, to, '\1');
        }
        ASSERT_EQ(client_id.size(), to.size());
        ASSERT_TRUE(smsc.wait([&] { return smsc.ids_.size() == to.size() && smsc.bound_ >= 0; }));
        std::map<uint32_t, std::string> by_seq;  // each receipt, by its sequence number
        std::string all;
        for (size_t i = 0; i < to.size(); i++) {
            by_seq[uint32_t(100 + i)] = receipt(uint32_t(100 + i), smsc.ids()[i], smsc.dests()[i]);
            all += by_seq[uint32_t(100 + i)];
        }
        smsc.write(all);
        ASSERT_TRUE(smsc.wait([&] { return smsc.answers_.size() >= 4; }));
        if (kill) {
            kuvd.kill9();
        } else {
            EXPECT_EQ(kuvd.stop(), 0);
        }
        std::set<uint32_t> answered;
        for (const ScriptedSmsc::Answer &a : smsc.answers()) {
            EXPECT_EQ(a.status, 0u) << a.seq;
            EXPECT_TRUE(answered.insert(a.seq).second) << a.seq << " answered twice";
        }

        ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
        // The outgoing connector dials the SMSC for a message to send (no receipt asked).
        kuvtest::RawClient tx2(kuvd.in_port());
        ASSERT_TRUE(tx2.ok());
        ASSERT_TRUE(bind(tx2, 0x00000002));
        ASSERT_EQ(send_messages(tx2, {"49229999"}, '\0').size(), 1u);
        ASSERT_TRUE(
            smsc.wait([&] { return smsc.bound_ >= 0 && smsc.ids_.size() == to.size() + 1; }));
        std::string again;
        for (const auto &[seq, pdu] : by_seq)
            if (!answered.count(seq)) again += pdu;
        smsc.write(again);
        ASSERT_TRUE(smsc.wait([&] { return smsc.answers_.size() == to.size(); }));

        std::map<std::string, std::vector<std::string>> got =
            take_receipts(kuvd.in_port(), to.size());
        std::set<std::string> sent_again;  // the client ids of the receipts sent again
        for (size_t i = 0; i < to.size(); i++)
            if (!answered.count(uint32_t(100 + i))) sent_again.insert(client_id[smsc.dests()[i]]);
        std::map<std::string, std::vector<std::string>> want;
        for (const std::string &h : to) {
            const std::string &id = client_id[h];
            want[id] = {"DELIVRD"};
            if (kill && sent_again.count(id) && got[id].size() == 2) want[id].push_back("DELIVRD");
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(kuvd.stop(), 0);
    }
}

}  // namespace

namespace {

// A lane's batch under way when a reload begins (held in a plugin's before_dlr) is awaited by
// the reload before it changes the connectors (more connectors, the reading of a new plugin
// section held meanwhile): the batch's report lookups never read the list while it grows.
// Before, the reload paused only the reader and the instance's thread and went on at once.
// The receipt is answered and reaches the client all the same.
TEST(ReceiptLane, AReloadWaitsForTheLanesBatchUnderWayBeforeItChangesTheConnectors) {
    ScriptedSmsc smsc;
    ASSERT_GT(smsc.port(), 0);
    kuvtest::KuvdStand kuvd(stand_key(), smsc.port(), "alice secret ROUTE=out\n", "DLR_DELAY=0\n",
                            "", "PLUGIN=hold\n");
    const std::string calls = kuvd.dir().file("calls");
    const std::string base = kuvd.dir().read("server.cfg") +
                             "PLUGIN hold <\nLIBRARY=" + KUV_TESTPLUGIN + "\nCONFIG=log=" + calls +
                             " hold=before_dlr\n>\n";
    kuvd.dir().write("server.cfg", base);
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    auto seen = [&](const std::string &file, const std::string &what) {
        return kuvd.dir().read(file).find(what) != std::string::npos;
    };
    auto until = [&](auto pred, int secs) {
        for (int i = 0; i < secs * 20 && !pred(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return pred();
    };

    kuvtest::RawClient tx(kuvd.in_port());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(bind(tx, 0x00000009));
    ASSERT_TRUE(tx.send_all(submit(2, "m1")));
    kuvtest::Pdu p;
    ASSERT_TRUE(tx.read(p, 20000));
    ASSERT_EQ(p.id, 0x80000004u);
    ASSERT_EQ(p.status, 0u);
    ASSERT_TRUE(smsc.wait([&] { return smsc.ids_.size() == 1 && smsc.bound_ >= 0; }));
    smsc.write(receipt(10, smsc.ids()[0]));
    ASSERT_TRUE(until([&] { return seen("calls", "hold holding"); }, 20))
        << kuvd.dir().read("calls");

    kuvd.dir().write("server.cfg", base + kuvtest::held_refresh_sections(KUV_TESTPLUGIN, calls,
                                                                         kuvtest::free_port()));
    auto reload = std::async(std::launch::async, [&] { return kuvd.run({"--reload"}); });
    // Once the reload runs, the daemon's log stays unwritten until it ends: the new section,
    // which the reload would reach within a second, is looked for a while (no wait on the
    // daemon's speed when it passes).
    ASSERT_TRUE(until([&] { return seen("log/general", "server_refresh: started"); }, 30))
        << kuvd.dir().read("log/general");
    EXPECT_FALSE(until([&] { return seen("calls", "late holding"); }, 5))
        << "the reload changed the connectors while the lane's batch ran:\n"
        << kuvd.dir().read("calls");

    kuvd.dir().write("go", "");
    ASSERT_TRUE(until([&] { return seen("calls", "late holding"); }, 60))
        << kuvd.dir().read("calls") << kuvd.dir().read("log/general");
    kuvd.dir().write("go2", "");
    ASSERT_TRUE(smsc.wait([&] { return smsc.answers_.size() == 1; }));
    EXPECT_EQ(smsc.answers()[0].seq, 10u);
    EXPECT_EQ(smsc.answers()[0].status, 0u);
    reload.wait();
    EXPECT_TRUE(until([&] { return seen("log/general", "server_refresh: done, return 0"); }, 30))
        << kuvd.dir().read("log/general");
    ASSERT_TRUE(tx.read(p, 20000));
    EXPECT_EQ(p.id, 0x00000005u) << "the receipt reaches the client";
    EXPECT_EQ(kuvd.stop(), 0);
}

}  // namespace
