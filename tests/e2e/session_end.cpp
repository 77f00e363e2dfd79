// How an outgoing SMPP session of kuvd ends, seen by an SMSC that records every PDU: after the
// idle unbind nothing more is written on the session, and an entry that arrives meanwhile goes
// out once, on the next session; a request that gets no answer ends the session only after the
// answers to the requests written before it are read, with an unbind, so that none of them
// goes out twice. The connector's log says why each session ended. An entry handed to a session
// the SMSC has just cut is not failed: it goes out on the next one.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/smppraw.h"
#include "support/smppserver.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBindTrx = 0x00000009, kSubmit = 0x00000004, kUnbind = 0x00000006,
                   kEnquire = 0x00000015, kResp = 0x80000000u;

using kuvtest::submit_text;

// What the gateway wrote on one session, in order: the command id and, for a submit_sm, its
// text.
struct Written {
    uint32_t id;
    std::string text;
    std::chrono::system_clock::time_point at;  // when the SMSC read it (the logs' clock)
};

// An SMSC that records every PDU of every session. It answers binds and enquire_links at
// once; a submit_sm after answer_delay, unless its text is `hold` on the first session (never
// answered); an unbind after unbind_delay. After an unbind it answers no submit_sm.
class RecordingSmsc : public kuvtest::PduServer {
   public:
    std::chrono::milliseconds answer_delay{0}, unbind_delay{0};
    std::string hold;
    bool silent_enquire = false;  // enquire_links go unanswered
    int hang_up_every = 0;        // a session is cut right after its every so many answers
    bool reset = false;           // a cut is a reset (RST) rather than an orderly end (FIN)
    // On the first session, the answers to its first so many submits are held and then sent
    // together, behind as many enquire_links of the SMSC's own, after which the session is cut:
    // the gateway meets the cut when it writes their answers, before it has read its own.
    int burst = 0, burst_enquiries = 0;

    RecordingSmsc() : PduServer(10) { start(); }
    ~RecordingSmsc() override { stop(); }

    std::vector<std::vector<Written>> sessions() {
        std::lock_guard<std::mutex> g(m_);
        std::vector<std::vector<Written>> out;
        for (auto &s : sessions_) out.push_back(s.second);
        return out;
    }
    // How many times a text was submitted over all sessions.
    int submitted(const std::string &text) {
        int n = 0;
        for (auto &s : sessions())
            for (auto &w : s) n += w.id == kSubmit && w.text == text;
        return n;
    }
    // The number of the first session that wrote an unbind, or -1.
    int unbound() {
        auto all = sessions();
        for (size_t i = 0; i < all.size(); i++)
            for (auto &w : all[i])
                if (w.id == kUnbind) return int(i);
        return -1;
    }

   private:
    struct Due {
        Clock::time_point at;
        int fd;
        std::string bytes;
    };
    std::string answer(int fd, uint32_t id, uint32_t, uint32_t seq,
                       const std::string &body) override {
        using kuvtest::pdu;
        std::lock_guard<std::mutex> g(m_);
        auto it = numbers_.find(fd);
        if (it == numbers_.end()) it = numbers_.emplace(fd, next_session_++).first;
        int session = it->second;
        // What comes after the session was cut is not read by the SMSC: no record, no answer.
        if (std::find(cut_.begin(), cut_.end(), fd) != cut_.end()) return "";
        std::vector<Written> &log = sessions_[session];
        bool after_unbind = false;
        for (auto &w : log) after_unbind = after_unbind || w.id == kUnbind;
        log.push_back(
            {id, id == kSubmit ? submit_text(body) : "", std::chrono::system_clock::now()});
        if (id == kBindTrx || id == 0x00000001 || id == 0x00000002)
            return pdu(id | kResp, seq, kuvtest::cstr("rec"));
        if (id == kEnquire) return silent_enquire ? "" : pdu(id | kResp, seq, "");
        if (id == kUnbind) {
            due_.push_back({Clock::now() + unbind_delay, fd, pdu(id | kResp, seq, "")});
            return "";
        }
        if (id != kSubmit || after_unbind) return "";
        if (session == 0 && log.back().text == hold) return "";
        std::string resp = pdu(kSubmit | kResp, seq, kuvtest::cstr("id" + std::to_string(ids_++)));
        if (session == 0 && burst > 0) {
            held_ += resp;
            if (++held_count_ < burst) return "";
            std::string out;
            for (int i = 0; i < burst_enquiries; i++) out += pdu(kEnquire, uint32_t(1000 + i), "");
            hang_up_.push_back(fd);
            return out + held_;
        }
        if (hang_up_every > 0 && ++answered_[session] % hang_up_every == 0) hang_up_.push_back(fd);
        if (answer_delay.count() == 0) return resp;
        due_.push_back({Clock::now() + answer_delay, fd, resp});
        return "";
    }
    void idle() override {
        std::lock_guard<std::mutex> g(m_);
        // Right after the answers went out: the peer reads them and then the end of the
        // session, while the window they opened is being filled.
        for (int fd : hang_up_) {
            if (reset) {
                // The connection's last descriptor goes with no linger, which resets it; in its
                // place the server keeps one of a pair whose other end is closed, so that it
                // sees the session end as usual.
                linger l{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                int pair[2];
                if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) {
                    close(pair[1]);
                    dup2(pair[0], fd);
                    close(pair[0]);
                }
            } else {
                shutdown(fd, SHUT_RDWR);
            }
            cut_.push_back(fd);
        }
        hang_up_.clear();
        auto now = Clock::now();
        for (auto it = due_.begin(); it != due_.end();) {
            if (it->at > now) {
                ++it;
                continue;
            }
            ssize_t n = ::write(it->fd, it->bytes.data(), it->bytes.size());
            (void)n;  // a session gone meanwhile is the test's finding, not the server's
            it = due_.erase(it);
        }
    }
    void closed(int fd) override {
        std::lock_guard<std::mutex> g(m_);
        numbers_.erase(fd);
        std::erase(hang_up_, fd);
        std::erase(cut_, fd);
        for (auto it = due_.begin(); it != due_.end();) it = it->fd == fd ? due_.erase(it) : it + 1;
    }

    std::mutex m_;
    std::map<int, int> numbers_;  // open descriptor -> session number
    std::map<int, std::vector<Written>> sessions_;
    std::vector<Due> due_;
    std::vector<int> hang_up_, cut_;  // sessions to cut, and cut
    std::map<int, int> answered_;     // session number -> submits answered
    std::string held_;                // the answers of a burst so far
    int held_count_ = 0;
    int next_session_ = 0, ids_ = 1;
};

// An SMSC that asks to unbind in the middle of the traffic. On its first session it answers
// the first `answered` submits at once and holds the rest; when the submit numbered
// `unbind_at` comes it writes, in one write, its unbind, then the answer to the first held
// submit and a receipt for the first message: what it still owes the gateway after its
// unbind (the answers to the later submits) never comes. It does not close the session
// itself; later sessions get every submit answered.
class UnbindingSmsc : public kuvtest::PduServer {
   public:
    int answered = 3, unbind_at = 6;

    UnbindingSmsc() : PduServer(10) { start(); }
    ~UnbindingSmsc() override { stop(); }

    int submitted(const std::string &text) {
        std::lock_guard<std::mutex> g(m_);
        int n = 0;
        for (auto &s : texts_)
            for (auto &t : s.second) n += t == text;
        return n;
    }
    // The sessions seen so far, and how long the first one lasted after its unbind (-1: the
    // gateway has not closed it yet, or no unbind was written).
    int sessions() {
        std::lock_guard<std::mutex> g(m_);
        return next_session_;
    }
    std::chrono::milliseconds unbind_to_close() {
        std::lock_guard<std::mutex> g(m_);
        if (unbound_at_ == Clock::time_point{} || closed_at_ == Clock::time_point{})
            return std::chrono::milliseconds(-1);
        return std::chrono::duration_cast<std::chrono::milliseconds>(closed_at_ - unbound_at_);
    }
    // The gateway's answers on the first session: to the unbind, and to the receipt.
    bool unbind_answered() {
        std::lock_guard<std::mutex> g(m_);
        return unbind_answered_;
    }
    bool receipt_answered() {
        std::lock_guard<std::mutex> g(m_);
        return receipt_answered_;
    }

   private:
    std::string answer(int fd, uint32_t id, uint32_t, uint32_t seq,
                       const std::string &body) override {
        using kuvtest::pdu;
        std::lock_guard<std::mutex> g(m_);
        auto it = numbers_.find(fd);
        if (it == numbers_.end()) it = numbers_.emplace(fd, next_session_++).first;
        int session = it->second;
        if (id == kBindTrx || id == 0x00000001 || id == 0x00000002)
            return pdu(id | kResp, seq, kuvtest::cstr("unb"));
        if (id == kEnquire) return pdu(id | kResp, seq, "");
        if (id == (kUnbind | kResp)) unbind_answered_ = session == 0;
        if (id == 0x80000005u) receipt_answered_ = receipt_answered_ || session == 0;
        if (id != kSubmit) return "";
        texts_[session].push_back(submit_text(body));
        std::string smscid = "u" + std::to_string(ids_++);
        if (session > 0) return pdu(kSubmit | kResp, seq, kuvtest::cstr(smscid));
        int n = int(texts_[session].size());
        if (n == 1) first_id_ = smscid;
        if (n <= answered) return pdu(kSubmit | kResp, seq, kuvtest::cstr(smscid));
        held_.push_back({seq, smscid});
        if (n != unbind_at) return "";
        unbound_at_ = Clock::now();
        return pdu(kUnbind, 900, "") +
               pdu(kSubmit | kResp, held_[0].first, kuvtest::cstr(held_[0].second)) +
               kuvtest::receipt_pdu(901, first_id_, "4922");
    }
    void closed(int fd) override {
        std::lock_guard<std::mutex> g(m_);
        auto it = numbers_.find(fd);
        if (it != numbers_.end() && it->second == 0) closed_at_ = Clock::now();
        numbers_.erase(fd);
    }

    std::mutex m_;
    std::map<int, int> numbers_;  // open descriptor -> session number
    std::map<int, std::vector<std::string>> texts_;
    std::vector<std::pair<uint32_t, std::string>> held_;  // first session: unanswered submits
    std::string first_id_;
    Clock::time_point unbound_at_, closed_at_;
    bool unbind_answered_ = false, receipt_answered_ = false;
    int next_session_ = 0, ids_ = 1;
};

class SessionEnd : public ::testing::Test {
   protected:
    static int key() {
        static int n = 0;
        return 0x6e000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
    }
    template <class F>
    static bool eventually(F f, std::chrono::milliseconds limit) {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (f()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return f();
    }
    // A client of the stand's incoming connector, bound as alice.
    static bool bind(kuvtest::RawClient &c) {
        kuvtest::Pdu p;
        return c.ok() && c.send(kBindTrx, 1, kuvtest::bind_body("alice", "secret", 0x34)) &&
               c.read(p, 10000) && p.id == (kBindTrx | kResp) && p.status == 0;
    }
    static bool submit(kuvtest::RawClient &c, uint32_t seq, const std::string &text) {
        kuvtest::Pdu p;
        return c.send(kSubmit, seq, kuvtest::submit_body(text)) && c.read(p, 10000) &&
               p.id == (kSubmit | kResp) && p.status == 0;
    }
    // A submit_sm with the final receipt asked for (registered_delivery 1).
    static std::string submit_pdu(uint32_t seq, const std::string &text) {
        std::string body = kuvtest::submit_body(text);
        body[body.size() - text.size() - 5] = '\1';
        return kuvtest::pdu(kSubmit, seq, body);
    }
    // Every session: nothing written after its unbind.
    static void nothing_after_unbind(RecordingSmsc &smsc) {
        auto all = smsc.sessions();
        for (size_t i = 0; i < all.size(); i++) {
            bool unbound = false;
            for (auto &w : all[i]) {
                EXPECT_FALSE(unbound) << "session " << i << " wrote 0x" << std::hex << w.id
                                      << std::dec << " `" << w.text << "' after its unbind";
                unbound = unbound || w.id == kUnbind;
            }
        }
    }
};

// The session unbinds after IDLETIMEOUT; a message that arrives while its unbind waits for its
// answer is not written behind the unbind (where the window, wider than the unbind, has room
// for it) but sent once, on the next session.
TEST_F(SessionEnd, EntryArrivingAtTheIdleUnbindGoesOutOnceOnTheNextSession) {
    RecordingSmsc smsc;
    smsc.unbind_delay = 1500ms;
    ASSERT_GT(smsc.port(), 0);
    kuvtest::KuvdStand kuvd(key(), smsc.port(), "alice secret ROUTE=out\n", "", "",
                            "IDLETIMEOUT=1\nRETRYTIME=1\nOPSENTEXPIRES=5\nWINDOWSIZE=10\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    kuvtest::RawClient client(kuvd.in_port());
    ASSERT_TRUE(bind(client));
    ASSERT_TRUE(submit(client, 2, "first"));
    ASSERT_TRUE(eventually([&] { return smsc.unbound() == 0; }, 10s));
    ASSERT_TRUE(submit(client, 3, "second"));
    ASSERT_TRUE(eventually([&] { return smsc.submitted("second") > 0; }, 15s));
    // Long enough for a re-send after RETRYTIME.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(smsc.submitted("first"), 1);
    EXPECT_EQ(smsc.submitted("second"), 1);
    nothing_after_unbind(smsc);
    EXPECT_EQ(kuvd.stop(), 0);
    std::string log = kuvd.dir().read("log/connector.out");
    EXPECT_NE(log.find("LOGOUT OK (info=\"0 idle timeout\")"), std::string::npos) << log;
    EXPECT_NE(log.find("DISCONNECT OK (info=\"0 idle timeout, 0 entries in flight back to the "
                       "queue\")"),
              std::string::npos)
        << log;
}

// A submit_sm that gets no answer within OPSENTEXPIRES: the session writes nothing more, reads
// the answers to the submits written after it, and then unbinds. Those messages go out once;
// the unanswered one goes again on the next session, and the log says so. The expiry is found
// within OPSENTEXPIRES + 2 s of the write (whole seconds of a turn that wakes each second);
// the other submits are written 2.8 s after the first and answered 3.5 s later: after the
// expiry is found and before their own could be.
TEST_F(SessionEnd, ExpiredAnswerEndsTheSessionAfterTheOtherAnswersWithAnUnbind) {
    RecordingSmsc smsc;
    smsc.hold = "held";
    smsc.answer_delay = 3500ms;
    ASSERT_GT(smsc.port(), 0);
    kuvtest::KuvdStand kuvd(key(), smsc.port(), "alice secret ROUTE=out\n", "", "",
                            "OPSENTEXPIRES=4\nRETRYTIME=1\nWINDOWSIZE=10\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    kuvtest::RawClient client(kuvd.in_port());
    ASSERT_TRUE(bind(client));
    ASSERT_TRUE(submit(client, 2, "held"));
    ASSERT_TRUE(eventually([&] { return smsc.submitted("held") == 1; }, 10s));
    std::this_thread::sleep_for(2800ms);
    const std::vector<std::string> rest{"a", "b", "c"};
    uint32_t seq = 3;
    for (auto &t : rest) ASSERT_TRUE(submit(client, seq++, t));
    ASSERT_TRUE(eventually([&] { return smsc.submitted("held") == 2; }, 20s))
        << kuvd.dir().read("log/connector.out");
    std::this_thread::sleep_for(2500ms);
    auto all = smsc.sessions();
    ASSERT_GE(all.size(), 2u);
    // The first session ended with an unbind, after every submit it wrote.
    ASSERT_FALSE(all[0].empty());
    EXPECT_EQ(all[0].back().id, kUnbind);
    nothing_after_unbind(smsc);
    for (auto &t : rest) EXPECT_EQ(smsc.submitted(t), 1) << t;
    EXPECT_EQ(smsc.submitted("held"), 2);
    EXPECT_EQ(kuvd.stop(), 0);
    std::string log = kuvd.dir().read("log/connector.out");
    EXPECT_NE(log.find("written and not answered within 4 seconds, retried"), std::string::npos)
        << log;
    EXPECT_NE(log.find("answer expired: ending the session after the answers to 3 requests "
                       "written"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("LOGOUT OK (info=\"0 answer expired\")"), std::string::npos) << log;
    EXPECT_NE(log.find("DISCONNECT OK (info=\"0 answer expired, 0 entries in flight back to the "
                       "queue\")"),
              std::string::npos)
        << log;
}

// The time of the first line of a log (lines begin "2026-12-25 09:02:20.404790", UTC) that
// holds text; the epoch when none does.
std::chrono::system_clock::time_point logged_at(const std::string &log, const std::string &text) {
    size_t at = log.find(text);
    if (at == std::string::npos) return {};
    size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    struct tm tm = {};
    int usec = 0;
    if (sscanf(log.c_str() + begin, "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
               &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &usec) != 7)
        return {};
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(usec);
}

// An expiry ends the session after the answers to the requests still within their own expiry,
// but waits for them a few seconds at most: here the submits written 10 s after the one that
// expired are answered only after theirs (OPSENTEXPIRES 12, answers after 20 s), and the
// unbind comes within 5 s (and a second's turn) of the expiry, not once those have expired
// in turn 10 s later, while the SMSC got nothing and the queue grew.
TEST_F(SessionEnd, ExpiryWaitsAFewSecondsAtMostForTheOtherAnswers) {
    RecordingSmsc smsc;
    smsc.hold = "held";
    smsc.answer_delay = 20s;
    ASSERT_GT(smsc.port(), 0);
    kuvtest::KuvdStand kuvd(key(), smsc.port(), "alice secret ROUTE=out\n", "", "",
                            "OPSENTEXPIRES=12\nRETRYTIME=1\nWINDOWSIZE=10\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    kuvtest::RawClient client(kuvd.in_port());
    ASSERT_TRUE(bind(client));
    ASSERT_TRUE(submit(client, 2, "held"));
    ASSERT_TRUE(eventually([&] { return smsc.submitted("held") == 1; }, 10s));
    std::this_thread::sleep_for(10s);
    uint32_t seq = 3;
    for (const char *t : {"a", "b", "c"}) ASSERT_TRUE(submit(client, seq++, t));
    ASSERT_TRUE(eventually([&] { return smsc.unbound() == 0; }, 40s))
        << kuvd.dir().read("log/connector.out");
    auto all = smsc.sessions();
    ASSERT_FALSE(all.empty());
    std::string log = kuvd.dir().read("log/connector.out");
    auto ending = logged_at(log, "answer expired: ending the session after the answers to 3");
    ASSERT_NE(ending.time_since_epoch().count(), 0) << log;
    auto unbind = all[0].back().at;
    EXPECT_EQ(all[0].back().id, kUnbind);
    EXPECT_LT(unbind - ending, 7s) << log;
    nothing_after_unbind(smsc);
    EXPECT_EQ(kuvd.stop(), 0);
}

// kuvd's own enquire_link unanswered: the session is not cut under the peer but ends with an
// unbind, and the log says why.
TEST_F(SessionEnd, UnansweredKeepAliveEndsTheSessionWithAnUnbind) {
    RecordingSmsc smsc;
    smsc.silent_enquire = true;
    ASSERT_GT(smsc.port(), 0);
    kuvtest::KuvdStand kuvd(key(), smsc.port(), "alice secret ROUTE=out\n", "", "",
                            "KEEPALIVE=1\nOPSENTEXPIRES=2\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    kuvtest::RawClient client(kuvd.in_port());
    ASSERT_TRUE(bind(client));
    ASSERT_TRUE(submit(client, 2, "alive"));
    ASSERT_TRUE(eventually([&] { return smsc.unbound() == 0; }, 15s));
    std::this_thread::sleep_for(500ms);
    auto all = smsc.sessions();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].back().id, kUnbind);
    nothing_after_unbind(smsc);
    EXPECT_EQ(smsc.submitted("alive"), 1);
    EXPECT_EQ(kuvd.stop(), 0);
    std::string log = kuvd.dir().read("log/connector.out");
    EXPECT_NE(log.find("LOGOUT OK (info=\"0 keep-alive expired\")"), std::string::npos) << log;
    EXPECT_NE(log.find("DISCONNECT OK (info=\"0 keep-alive expired, 0 entries in flight back to "
                       "the queue\")"),
              std::string::npos)
        << log;
}

// The SMSC answers five submits together behind two thousand enquire_links of its own and
// resets the session at once: the gateway's write of the enquire_links' answers fails while
// the answers to its submits are still unread in the socket. They are read before the entries
// in flight go back to the queue, so each message is completed and goes out once, not again on
// the next session.
TEST_F(SessionEnd, AnswersReadAfterAFailedWriteAreNotLost) {
    RecordingSmsc smsc;
    smsc.burst = 5;
    smsc.burst_enquiries = 2000;
    smsc.reset = true;
    ASSERT_GT(smsc.port(), 0);
    kuvtest::KuvdStand kuvd(key(), smsc.port(), "alice secret ROUTE=out\n", "", "",
                            "WINDOWSIZE=10\nRETRYTIME=1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    kuvtest::RawClient client(kuvd.in_port());
    ASSERT_TRUE(bind(client));
    const std::vector<std::string> texts{"p0", "p1", "p2", "p3", "p4"};
    uint32_t seq = 2;
    for (const auto &t : texts) ASSERT_TRUE(submit(client, seq++, t));
    auto log = [&] { return kuvd.dir().read("log/connector.out"); };
    ASSERT_TRUE(eventually([&] { return log().find("DISCONNECT") != std::string::npos; }, 20s))
        << log();
    // Long enough for entries handed back to go out again on a later session.
    std::this_thread::sleep_for(3s);
    for (const auto &t : texts) EXPECT_EQ(smsc.submitted(t), 1) << t;
    EXPECT_EQ(kuvd.stop(), 0);
    std::string said = log();
    EXPECT_NE(said.find("DISCONNECT OK (info=\"0 write failed, 0 entries in flight back"),
              std::string::npos)
        << said;
    size_t sent = 0;
    for (size_t at = said.find("SEND OK"); at != std::string::npos;
         at = said.find("SEND OK", at + 1))
        sent++;
    EXPECT_EQ(sent, texts.size()) << said;
}

// An SMSC that ends the session right after answering every fifth submit_sm, while a stream
// of messages with receipts asked for keeps the window open. The connector is paced, so each
// request is written as its entry is handed over: the writer goes on handing entries to a
// session that has just ended, and the driver refuses them. The SMSC never saw those: they go
// back to their queue untried, not failed with 13 (no UNDELIV receipt to the client, no
// SEND ERR in the connector's log), and go out on a later session: every message reaches the
// SMSC.
// The SMSC's end is an orderly close, or a reset that the writer meets before the reader.
class SessionEndCut : public SessionEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(SessionEndCut, EntriesTakenAsTheSmscHangsUpAreNotFailed) {
    RecordingSmsc smsc;
    smsc.hang_up_every = 5;
    smsc.reset = GetParam();
    ASSERT_GT(smsc.port(), 0);
    kuvtest::KuvdStand kuvd(key(), smsc.port(), "alice secret ROUTE=out\n", "", "",
                            "THROUGHPUT=500\nWINDOWSIZE=10\nRETRYTIME=1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    kuvtest::RawClient client(kuvd.in_port());
    ASSERT_TRUE(bind(client));
    constexpr int kMessages = 60;
    std::string pdus;
    for (int i = 0; i < kMessages; i++)
        pdus += submit_pdu(uint32_t(2 + i), "m" + std::to_string(i));
    ASSERT_TRUE(client.send_all(pdus));
    int accepted = 0;
    std::vector<std::string> receipts;
    auto all_sent = [&] {
        for (int i = 0; i < kMessages; i++)
            if (smsc.submitted("m" + std::to_string(i)) == 0) return false;
        return true;
    };
    // The client's side meanwhile: its answers and any receipt, each answered.
    auto end = Clock::now() + 60s;
    while (Clock::now() < end && receipts.empty() && !(accepted == kMessages && all_sent())) {
        kuvtest::Pdu p;
        if (!client.read(p, 50)) continue;
        if (p.id == (kSubmit | kResp)) {
            EXPECT_EQ(p.status, 0u);
            accepted++;
        } else if (p.id == 0x00000005) {
            receipts.push_back(submit_text(p.body));
            client.send(0x80000005u, p.seq, kuvtest::cstr(""));
        }
    }
    EXPECT_EQ(accepted, kMessages);
    for (const std::string &r : receipts) ADD_FAILURE() << "receipt to the client: " << r;
    for (int i = 0; i < kMessages; i++)
        EXPECT_GE(smsc.submitted("m" + std::to_string(i)), 1) << "m" << i;
    EXPECT_GE(smsc.sessions().size(), 5u);
    EXPECT_EQ(kuvd.stop(), 0);
    std::string log = kuvd.dir().read("log/connector.out");
    EXPECT_EQ(log.find("SEND ERR"), std::string::npos) << log;
}

// The SMSC asks to unbind while the gateway still owes it the answer to a receipt it has just
// read and the SMSC still owes the answers to two submits it will never answer. The session
// ends within a few seconds of the unbind, not when those answers would expire or at the
// stop: the two entries in flight go back to the queue and out on the next session, no
// answered message goes out twice, and the receipt read just after the unbind reaches the
// client.
TEST_F(SessionEnd, PeerUnbindWithAnswersOwedEndsTheSessionWithinABound) {
    UnbindingSmsc smsc;
    ASSERT_GT(smsc.port(), 0);
    kuvtest::KuvdStand kuvd(key(), smsc.port(), "alice secret ROUTE=out\n", "DLR_DELAY=0\n", "",
                            "WINDOWSIZE=10\nRETRYTIME=1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    kuvtest::RawClient client(kuvd.in_port());
    ASSERT_TRUE(bind(client));
    const std::vector<std::string> texts{"u0", "u1", "u2", "u3", "u4", "u5"};
    std::string pdus;
    for (size_t i = 0; i < texts.size(); i++) pdus += submit_pdu(uint32_t(2 + i), texts[i]);
    ASSERT_TRUE(client.send_all(pdus));
    size_t accepted = 0;
    int receipts = 0;
    auto all_sent = [&] {
        for (const auto &t : texts)
            if (smsc.submitted(t) < 1) return false;
        return smsc.submitted("u4") == 2 && smsc.submitted("u5") == 2;
    };
    auto end = Clock::now() + 30s;
    while (Clock::now() < end && !(accepted == texts.size() && receipts > 0 && all_sent())) {
        kuvtest::Pdu p;
        if (!client.read(p, 50)) continue;
        if (p.id == (kSubmit | kResp)) {
            EXPECT_EQ(p.status, 0u);
            accepted++;
        } else if (p.id == 0x00000005) {
            receipts++;
            client.send(0x80000005u, p.seq, kuvtest::cstr(""));
        }
    }
    std::string log = kuvd.dir().read("log/connector.out");
    EXPECT_EQ(accepted, texts.size());
    EXPECT_EQ(receipts, 1) << log;
    auto lasted = smsc.unbind_to_close();
    EXPECT_GE(lasted.count(), 0) << log;
    EXPECT_LT(lasted, 5s) << log;
    EXPECT_TRUE(smsc.unbind_answered());
    EXPECT_TRUE(smsc.receipt_answered());
    EXPECT_GE(smsc.sessions(), 2);
    for (const char *t : {"u0", "u1", "u2", "u3"}) EXPECT_EQ(smsc.submitted(t), 1) << t;
    for (const char *t : {"u4", "u5"}) EXPECT_EQ(smsc.submitted(t), 2) << t;
    EXPECT_EQ(kuvd.stop(), 0);
    log = kuvd.dir().read("log/connector.out");
    EXPECT_NE(log.find("LOGOUT OK (info=\"0 by the peer\")"), std::string::npos) << log;
    EXPECT_NE(log.find("DISCONNECT OK (info=\"0 peer unbound, 2 entries in flight back to the "
                       "queue\")"),
              std::string::npos)
        << log;
}

INSTANTIATE_TEST_SUITE_P(Cuts, SessionEndCut, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Reset" : "Close"; });

}  // namespace
