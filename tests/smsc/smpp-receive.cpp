// Answers that an incoming SMPP instance gives late: a request passed on to another connector
// is answered when that connector's answer comes back, on whatever thread completes it. The
// answer must reach the client through the instance's writer, so that it never cuts into a
// frame the writer is putting out. A loopback socket pair carries the client's side; a thread
// of the test runs the instance's reader and writer as the session does.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "connectors/engine_fixture.h"
#include "messages/queue.h"
#include "smsc/smpp.h"
#include "support/smppraw.h"

namespace {

using kuvtest::be32;
using kuvtest::EngineTest;
using kuvtest::get32;

const int kWait = 5000;

class SmppLateAnswers : public EngineTest {
   public:
    connector_t *c = nullptr, *out = nullptr;
    connectorchild_t *cc = nullptr;
    connectorthread_t *ct = nullptr;
    int peer = -1;
    std::string in;
    std::thread session;
    std::atomic<bool> stop{false};

    void SetUp() override {
        EngineTest::SetUp();
        c = make("in", CONNECTOR_TYPE_INCOMING);
        smpp_func_setup(c);
        c->opsmaxoutstanding = c->opsmaxpending = 99;
        out = make("out");
        c->route = xstrdup("out");
        cc = child(c);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        cc_new_connection(cc, sv[0]);
        peer = sv[1];
        cc_setstate(cc, ZOTTHREADSTATE_BOUND);
        cc_setbindtype(cc, BINDTYPE_TRX);
        ct = connectorthread_create(cc, CT_FLAG_READER | CT_FLAG_WRITER);
        ct_update2(ct, CT_UPDATE_ALL);
    }

    void TearDown() override {
        end_session();
        if (ct) connectorthread_free(ct);
        if (peer >= 0) ::close(peer);
        drain(out);
        EngineTest::TearDown();
    }

    // The instance's reader, which is its writer too: the answers others leave on the reply
    // list go out between reads.
    void start_session() {
        session = std::thread([this] {
            for (int i = 0; i < 3000 && !stop; i++) {
                deadline_t d;
                deadline_init_usecs(0, 20000, &d);
                if (c->func_readoperation(ct, &d) == -2) break;
                connector_send_replies(ct);
            }
        });
    }

    void end_session() {
        stop = true;
        if (session.joinable()) session.join();
    }

    bool send(uint32_t id, uint32_t seq, const std::string &body) {
        std::string p = be32(uint32_t(16 + body.size())) + be32(id) + be32(0) + be32(seq) + body;
        size_t off = 0;
        while (off < p.size()) {
            ssize_t n = ::write(peer, p.data() + off, p.size() - off);
            if (n <= 0) return false;
            off += size_t(n);
        }
        return true;
    }

    // The next whole PDU on the client's side within ms, or "" (also for a length that no
    // PDU can have: the stream is broken then).
    std::string next(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (in.size() >= 16) {
                uint32_t len = get32(in, 0);
                if (len < 16 || len > 4096) return "";
                if (in.size() >= len) {
                    std::string pdu = in.substr(0, len);
                    in.erase(0, len);
                    return pdu;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) return "";
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(peer, buf, sizeof buf);
            if (n <= 0) return "";
            in.append(buf, size_t(n));
        }
    }

    // A request passed on with this sequence number, answered now with status.
    void answer_late(unsigned int operation, int seq, int status) {
        QE *qe = qe_create();
        qe->id_private = 50000 + seq;
        snprintf(qe->id_s, sizeof qe->id_s, "%d", 50000 + seq);
        qe->proxydata = smpp_pd_create(cc, operation, seq);
        qe->proxydata_free = zot_free;
        qe->post_response = smpp_post_response;
        smpp_post_response(cc, qe, status);
        EXPECT_EQ(qe->proxydata, nullptr);
        EXPECT_EQ(qe->post_response, nullptr);
        qe_free0(qe);
    }
};

// Made on a thread that is not the writer, the answer waits on the reply list; the writer
// sends it whole: an ACK with the entry's id for a submit_sm, the status alone for a
// deliver_sm, and a refusal with the partner's error.
TEST_F(SmppLateAnswers, AnAnswerFromAnotherThreadWaitsForTheWriter) {
    struct Case {
        unsigned int operation;
        int status;
        bool has_id;
    } cases[] = {
        {SMPP_SUBMIT_SM, 0, true},
        {SMPP_DELIVER_SM, 0, false},
        {SMPP_SUBMIT_SM, QRP_STATUS_FAILED, false},
    };
    int seq = 100;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.operation);
        SCOPED_TRACE(k.status);
        seq++;
        std::thread other([&] { answer_late(k.operation, seq, k.status); });
        other.join();
        EXPECT_EQ(next(200), "") << "written beside the writer";
        connector_send_replies(ct);
        std::string pdu = next(kWait);
        ASSERT_GE(pdu.size(), 16u);
        EXPECT_EQ(get32(pdu, 4), k.operation | SMPP_RESP);
        EXPECT_EQ(get32(pdu, 12), uint32_t(seq));
        EXPECT_EQ(get32(pdu, 8) == 0, k.status == 0);
        EXPECT_EQ(pdu.size() > 17, k.has_id) << "body of " << pdu.size() - 16 << " octets";
    }
}

// An instance whose client went away takes no late answer at all.
TEST_F(SmppLateAnswers, AnIdleInstanceDropsTheAnswer) {
    cc_setstate(cc, ZOTTHREADSTATE_IDLE);
    answer_late(SMPP_SUBMIT_SM, 7, 0);
    connector_send_replies(ct);
    EXPECT_EQ(next(200), "");
}

// Late answers from several threads while the client keeps submitting: every PDU the client
// reads is whole, and every request, its own and the ones answered late, is answered once.
TEST_F(SmppLateAnswers, LateAnswersFromSeveralThreadsWhileTheClientSubmits) {
    const int kThreads = 4, kPerThread = 25, kSubmits = 60;
    start_session();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // Late answers use sequence numbers from 1000 on; the client's own run from 1.
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            for (int k = 0; k < kPerThread; k++) {
                int seq = 1000 + i * kPerThread + k;
                answer_late(i % 2 ? SMPP_SUBMIT_SM : SMPP_DELIVER_SM, seq,
                            k % 5 ? 0 : QRP_STATUS_FAILED);
                std::this_thread::yield();
            }
        });
    std::thread client([&] {
        while (!go) std::this_thread::yield();
        for (int seq = 1; seq <= kSubmits; seq++) {
            if (!send(SMPP_SUBMIT_SM, uint32_t(seq),
                      kuvtest::submit_body("hello " + std::to_string(seq))))
                break;
            if (seq % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    go = true;

    std::map<std::pair<uint32_t, uint32_t>, int> seen;  // (command, sequence) -> answers
    const size_t want = size_t(kSubmits + kThreads * kPerThread);
    size_t frames = 0;
    for (size_t i = 0; i < 2 * want && seen.size() < want; i++) {
        std::string pdu = next(kWait);
        if (pdu.empty()) break;
        frames++;
        uint32_t id = get32(pdu, 4), seq = get32(pdu, 12);
        EXPECT_TRUE(id == (SMPP_SUBMIT_SM | SMPP_RESP) || id == (SMPP_DELIVER_SM | SMPP_RESP))
            << "a cut or mixed PDU: command 0x" << std::hex << id;
        // A submit_sm_resp that is an ACK carries a C-octet id, and nothing after it.
        if (id == (SMPP_SUBMIT_SM | SMPP_RESP) && get32(pdu, 8) == 0) {
            EXPECT_GT(pdu.size(), 17u);
            EXPECT_EQ(pdu.back(), '\0');
            EXPECT_EQ(pdu.find('\0', 16), pdu.size() - 1) << "seq " << seq;
        }
        seen[{id, seq}]++;
    }
    client.join();
    for (auto &t : threads) t.join();
    EXPECT_EQ(next(300), "") << "one PDU too many";
    end_session();

    EXPECT_EQ(frames, want);
    for (uint32_t seq = 1; seq <= uint32_t(kSubmits); seq++) {
        EXPECT_EQ((seen[{SMPP_SUBMIT_SM | SMPP_RESP, seq}]), 1) << "submit " << seq;
    }
    for (int i = 0; i < kThreads; i++)
        for (int k = 0; k < kPerThread; k++) {
            uint32_t seq = uint32_t(1000 + i * kPerThread + k);
            uint32_t id = (i % 2 ? SMPP_SUBMIT_SM : SMPP_DELIVER_SM) | SMPP_RESP;
            EXPECT_EQ((seen[{id, seq}]), 1) << "late answer " << seq;
        }
    EXPECT_EQ(queued(out), kSubmits) << "every submission was taken in";
}

}  // namespace
