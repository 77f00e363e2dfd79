// The send window and response matching over a loopback session with a line-protocol
// driver: a full window holds requests back until a response frees room, logouts pass a
// full window, unanswered requests expire and their entries go back for retry, numbering
// per protocol, and the outcome of entries of one and of several PDUs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "connectors/connector.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "connectors/connectorqueue.h"
#include "connectors/csm.h"
#include "connectors/qeutil.h"
#include "services/kuvd.h"
#include "support/engine_standin.h"
#include "foundation/list.h"
#include <vector>
#include "connectors/connector-send.h"
#include "connectors/connector-split.h"
#include "connectors/connector-window.h"
#include "stores/ldb.h"
#include "support/lists.h"
#include "support/logcapture.h"
#include "support/smalldisk.h"
#include "support/storedir.h"
#include "support/testdir.h"
#include "support/testplugin.h"
#include "window_driver.h"

namespace {

using windowtest::Peer;

// A connected pair of TCP sockets on 127.0.0.1: the gateway's end and the peer's end.
bool loopback_pair(int *gw, int *peer) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(l);
        return false;
    }
    *gw = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(*gw, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
    *peer = accept(l, nullptr, nullptr);
    close(l);
    return *peer >= 0;
}

class WindowTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // A retried entry goes back onto the connector's queue list, which needs the list
        // back ends that the daemon registers at start; there is no store to save it in.
        kuvtest::register_list_types();
        persistfiles_ = persistfiles;
        persistfiles = 0;
        c_ = connector_create("smsc");
        c_->type = CONNECTOR_TYPE_OUTGOING;
        c_->protocol = PROTOCOL_SMPP;
        c_->loglevel = 4;
        c_->messagelength = 160;
        c_->longmessage = 4;
        c_->opsentexpires = 30;
        c_->opsmaxoutstanding = c_->opsmaxpending = 1;
        c_->first_trn = 1;
        c_->supported_output_encodings = 0x1;
        // What the configuration sets before reading a section.
        c_->force_charcode = c_->default_charcode_text_out = CONNECTOR_UNSET;
        c_->default_dlr_out = c_->force_dlr_out = -1;
        c_->func_send = windowtest::line_send;
        c_->func_readoperation = windowtest::line_read;
        connector_add(c_);  // so that the queue flush frees the entries put back for retry
        cc_ = connectorchild_create(c_, 0);
        int gw = -1, peer = -1;
        ASSERT_TRUE(loopback_pair(&gw, &peer));
        cc_new_connection(cc_, gw);
        cc_setstate(cc_, ZOTTHREADSTATE_BOUND);
        peer_ = std::make_unique<Peer>(peer);
        writer_ = connectorthread_create(cc_, 2);
        reader_ = connectorthread_create(cc_, 1);
        ct_update(writer_);
        ct_update(reader_);
    }
    void TearDown() override {
        stop_reader();
        peer_.reset();
        drain();
        connectorthread_free(writer_);
        connectorthread_free(reader_);
        connectorchild_destroy(cc_);
        // Entries put back for retry wait on the connector's shared list.
        QE *probe = qe_create();
        list_t *l = connector_getqueue_for(c_, probe, 0, CONNECTOR_QUEUE_SHARED, nullptr);
        while (QE *q = l ? static_cast<QE *>(list_extractfirst(l)) : nullptr) qe_free0(q);
        qe_free0(probe);
        queues_flush(0);
        connector_free(c_);
        pbuf_free(connectors);
        connectors = nullptr;
        persistfiles = persistfiles_;
    }

    // Entries still awaited when a test ends are the test's to free.
    void drain() {
        std::set<QE *> entries;
        mutex_guard_t g(cc_->opssent_lock);
        for (int i = 0; i < pbuf_size(cc_->opssent); i++) {
            auto *ops = static_cast<opsent_t *>(pbuf_getat(cc_->opssent, i));
            if (ops && ops->qepdu) entries.insert(ops->qepdu->qe);
            opsent_free(ops);
            pbuf_putat(cc_->opssent, i, nullptr);
        }
        pbuf_compress(cc_->opssent);
        for (QE *qe : entries) qe_free0(qe);
    }

    void start_reader() {
        reading_ = true;
        reader_thread_ = std::thread([this] {
            while (reading_) {
                ct_update(reader_);
                deadline_t d;
                deadline_init_usecs(0, 200000, &d);
                if (c_->func_readoperation(reader_, &d) == -2) break;
            }
        });
    }
    void stop_reader() {
        if (!reader_thread_.joinable()) return;
        reading_ = false;
        reader_thread_.join();
    }

    QE *entry(const std::string &text, const char *id) {
        QE *qe = qe_create();
        if (id) qe_option_replace(qe, QRP_KEY_ID, id);
        qe_option_replace(qe, QRP_KEY_DESTADDR, "4912345");
        qe_option_replace(qe, QRP_KEY_MESSAGE, text.c_str());
        qe_option_replaceint(qe, QRP_KEY_CHARCODE, 1);
        qe->flags |= QE_FLAG_INMEMORY;  // a retried entry waits in memory, not in a store
        return qe;
    }

    int outstanding() { return cc_outstanding_requests(cc_); }
    int waiting() { return cc_waiting_requests(cc_); }
    // What the instance loop does after a response: write waiting requests while the window
    // has room.
    void write_waiting() {
        ct_update(writer_);
        int room = writer_->opsmaxoutstanding - outstanding();
        if (room <= 0) return;
        int closeit = 0, activity = 0;
        mutex_guard_t g(cc_->pending_messages_lock);
        connector_send_pendings(writer_, cc_->pending_messages, &closeit, &activity, room);
    }
    template <class F>
    bool eventually(F f) {
        for (int i = 0; i < 500; i++) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return f();
    }

    std::vector<std::string> events(const kuvtest::LogCapture &log) {
        std::vector<std::string> out;
        for (auto &l : log.lines()) {
            // Event lines come whole from the event log, without a logger prefix.
            if (l.flags != (XLOG_FAC_CONNECTOR | XLOG_INFO) || l.name != "smsc" || l.text != l.msg)
                continue;
            size_t at = l.text.find(" (");
            if (at != std::string::npos) out.push_back(l.text.substr(at));
        }
        return out;
    }

    kuvtest::TestDir dir_;
    connector_t *c_ = nullptr;
    connectorchild_t *cc_ = nullptr;
    connectorthread_t *writer_ = nullptr, *reader_ = nullptr;
    std::unique_ptr<Peer> peer_;
    std::thread reader_thread_;
    std::atomic<bool> reading_{false};
    int persistfiles_ = 1;
};

TEST_F(WindowTest, FullWindowHoldsTheSecondSubmitUntilTheFirstResponse) {
    kuvtest::LogCapture log;
    peer_->answer = [](int, int) { return std::string(); };  // hold everything
    start_reader();
    int event = CONNECTOR_EVENT_SEND;
    ASSERT_EQ(connector_send(writer_, entry("one", "101"), &event, nullptr), 0);
    ASSERT_EQ(connector_send(writer_, entry("two", "102"), &event, nullptr), 0);
    ASSERT_TRUE(peer_->wait_lines(1));
    EXPECT_EQ(waiting(), 1);
    EXPECT_EQ(outstanding(), 1);

    // A logout passes the full window at once.
    oppending_t *op = oppending_create();
    op->flags = OP_FLAG_REQUEST | OP_FLAG_LOGOUT;
    op->trn = cc_trninc(cc_);
    vbuf_append(&op->vbuf, "LOGOUT\n");
    EXPECT_EQ(ct_add_pending(writer_, op), 0);
    ASSERT_TRUE(peer_->wait_lines(2));
    EXPECT_EQ(peer_->lines()[0], "SUBMIT 1 one");
    EXPECT_EQ(peer_->lines()[1], "LOGOUT");

    peer_->respond(1, "0 smsc-1");
    ASSERT_TRUE(eventually([&] { return outstanding() == 1; }));  // the logout is left
    {  // the logout's answer frees the window for the waiting submit
        opsent_t *lo = connector_queue_extractopsent(cc_, 3, 1);
        ASSERT_NE(lo, nullptr);
        opsent_free(lo);
    }
    write_waiting();
    ASSERT_TRUE(peer_->wait_lines(3));
    EXPECT_EQ(peer_->lines()[2], "SUBMIT 2 two");
    EXPECT_EQ(waiting(), 0);
    peer_->respond(2, "0 smsc-2");
    ASSERT_TRUE(eventually([&] { return outstanding() == 0 && events(log).size() == 2; }));
    stop_reader();
    auto ev = events(log);
    EXPECT_NE(ev[0].find(" (0) SEND OK 001:101 "), std::string::npos) << ev[0];
    EXPECT_NE(ev[0].find(" 064:smsc-1"), std::string::npos) << ev[0];
}

// A write says what it did with the operation: written, held back behind a full window (a
// reply is not), failed on a connection our end can no longer write, or refused for an
// instance without a connection.
TEST_F(WindowTest, AWriteSaysWhatItDidWithTheOperation) {
    peer_->answer = [](int, int) { return std::string(); };  // hold everything
    auto op = [&](int flags, const char *line) {
        oppending_t *o = oppending_create();
        o->flags = flags;
        o->trn = cc_trninc(cc_);
        vbuf_append(&o->vbuf, line);
        return o;
    };
    EXPECT_EQ(connector_send_pending(writer_, op(OP_FLAG_REQUEST, "PING 1\n"), 1),
              SEND_PENDING_SENT);
    ASSERT_TRUE(peer_->wait_lines(1));
    EXPECT_EQ(outstanding(), 1);
    // The window of one is full: the next request waits, a reply still goes.
    EXPECT_EQ(connector_send_pending(writer_, op(OP_FLAG_REQUEST, "PING 2\n"), 1),
              SEND_PENDING_QUEUED);
    EXPECT_EQ(waiting(), 1);
    EXPECT_EQ(connector_send_pending(writer_, op(0, "PONG 3\n"), 1), SEND_PENDING_SENT);
    ASSERT_TRUE(peer_->wait_lines(2));
    EXPECT_EQ(peer_->lines()[1], "PONG 3");
    ASSERT_EQ(shutdown(cc_->FD->fd, SHUT_WR), 0);
    EXPECT_EQ(connector_send_pending(writer_, op(0, "PONG 4\n"), 0), SEND_PENDING_GONE);
    cc_setstate(cc_, ZOTTHREADSTATE_IDLE);
    ct_update(writer_);
    EXPECT_EQ(connector_send_pending(writer_, op(0, "PONG 5\n"), 0), SEND_PENDING_NOT_CONNECTED);
    EXPECT_EQ(peer_->lines().size(), 2u);
}

TEST_F(WindowTest, UnansweredRequestExpiresAndItsEntryIsRetried) {
    kuvtest::LogCapture log;
    c_->loglevel = 5;  // the first of a repeated message is written at DEBUG
    peer_->answer = [](int, int) { return std::string(); };
    int event = CONNECTOR_EVENT_SEND;
    ASSERT_EQ(connector_send(writer_, entry(std::string(200, 'a'), "201"), &event, nullptr), 0);
    ASSERT_TRUE(peer_->wait_lines(1));  // part 1 written, part 2 waits for the window
    EXPECT_EQ(waiting(), 1);

    connectorthread_t *ct = connectorthread_create(cc_, 2);
    ct_update(ct);
    time_t expires;
    {
        mutex_guard_t g(cc_->opssent_lock);
        ASSERT_EQ(pbuf_size(cc_->opssent), 1);
        expires = static_cast<opsent_t *>(pbuf_getat(cc_->opssent, 0))->expires;
    }
    // Written within the last second or two: due 30 s after the write, whatever second it is now.
    EXPECT_NEAR(static_cast<double>(expires - ct->now.monotonic.tv_sec), 30, 1);
    ct->now.monotonic.tv_sec = expires;  // at the limit: not yet
    EXPECT_EQ(connector_ccops_expired(ct), 0);
    ct->now.monotonic.tv_sec += 1;
    EXPECT_EQ(connector_ccops_expired(ct), 1);
    EXPECT_EQ(connector_ccops_expired(ct), 0);  // once per second
    connectorthread_free(ct);

    EXPECT_EQ(outstanding(), 0);
    EXPECT_EQ(waiting(), 0);
    EXPECT_TRUE(log.contains("retry message `201'"));
    EXPECT_TRUE(log.contains(" attempt 1 of 0,"));  // its first retry, no try limit
    EXPECT_EQ(connector_queuesize(c_, 0, 0), 1);    // waiting on the queue again
    // The operator's line names the entry sent again.
    EXPECT_TRUE(log.contains("qe `201' written and not answered within 30 seconds, retried"));
    // The periodic line speaks of a disconnect: it goes with the close that the session turn
    // decides (connector_handle_expired), not with the expiry alone.
    EXPECT_FALSE(log.contains("disconnecting smsc due to missing response"));
}

TEST_F(WindowTest, WaitingRequestThatCannotBeWrittenIsHandedBack) {
    kuvtest::LogCapture log;
    c_->loglevel = 5;
    peer_->answer = [](int, int) { return std::string(); };
    int event = CONNECTOR_EVENT_SEND;
    ASSERT_EQ(connector_send(writer_, entry("one", "301"), &event, nullptr), 0);
    ASSERT_EQ(connector_send(writer_, entry("two", "302"), &event, nullptr), 0);
    ASSERT_TRUE(peer_->wait_lines(1));
    ASSERT_EQ(waiting(), 1);
    // The session is gone before the instance loop writes the waiting request.
    cc_setstate(cc_, ZOTTHREADSTATE_IDLE);
    ct_update(writer_);
    int closeit = 0, activity = 0;
    {
        mutex_guard_t g(cc_->pending_messages_lock);
        connector_send_pendings(writer_, cc_->pending_messages, &closeit, &activity, -1);
    }
    EXPECT_EQ(waiting(), 0);
    // Never written, it is no try: back to its queue as it was.
    EXPECT_TRUE(log.contains("qe `302' not written: back to its queue"));
    EXPECT_FALSE(log.contains("retry message `302'"));
    EXPECT_FALSE(log.contains("retry message `301'"));
    EXPECT_EQ(connector_queuesize(c_, 0, 0), 1);
    // The first entry is still awaited on the wire.
    EXPECT_EQ(outstanding(), 1);
}

// An entry handed to the driver just as the peer closed the session (the reader has set the
// instance idle; the driver refuses): it never reached the peer, so it goes back to its queue
// as it was, neither failed with 13 nor counted as a try, and the next session sends it.
TEST_F(WindowTest, EntryRefusedByASessionThatHasEndedGoesBackUntried) {
    kuvtest::LogCapture log;
    c_->loglevel = 4;
    cc_setidle(cc_);  // what the reader does when the peer closes
    ct_update(writer_);
    QE *qe = entry("late", "601");
    EXPECT_EQ(ct_send_qe(writer_, qe), 0);
    EXPECT_TRUE(log.contains("qe `601' not written, the session had ended: back to its queue"));
    EXPECT_EQ(connector_queuesize(c_, 0, 0), 1);
    EXPECT_EQ(qe->tries, 0);
    EXPECT_FALSE(log.contains("SEND ERR"));
    EXPECT_TRUE(peer_->lines().empty());
}

// Entries without an id are told apart by what they are, not by an empty id they share:
// taking one back from the window leaves the others waiting.
TEST_F(WindowTest, EntriesWithoutIdsAreTakenBackOneByOne) {
    peer_->answer = [](int, int) { return std::string(); };
    start_reader();
    int event = CONNECTOR_EVENT_SEND;
    QE *held[3];
    for (int i = 0; i < 3; i++) {
        held[i] = entry("text" + std::to_string(i), nullptr);
        ASSERT_STREQ(qe_id_s(held[i]), "");
        ASSERT_EQ(connector_send(writer_, held[i], &event, nullptr), 0);
    }
    ASSERT_TRUE(peer_->wait_lines(1));
    ASSERT_EQ(waiting(), 2);
    cc_remove_qe_from_pending(cc_, held[1]);
    EXPECT_EQ(waiting(), 1);
    qe_free0(held[1]);
    stop_reader();
}

// A completed entry's parts and answers leave the waiting lists whatever took other
// operations out of them before, and an answer that names no entry stays.
TEST_F(WindowTest, EntryLeavesWaitingListsAfterOtherOperationsLeftThem) {
    peer_->answer = [](int, int) { return std::string(); };
    int event = CONNECTOR_EVENT_SEND;
    QE *held[4];
    for (int i = 0; i < 4; i++) {
        held[i] = entry("text" + std::to_string(i), std::to_string(401 + i).c_str());
        ASSERT_EQ(connector_send(writer_, held[i], &event, nullptr), 0);
    }
    ASSERT_TRUE(peer_->wait_lines(1));
    ASSERT_EQ(waiting(), 3);
    cc_remove_qe_from_pending(cc_, held[2]);
    EXPECT_EQ(waiting(), 2);
    {
        // The loop writes one waiting request past the window.
        int closeit = 0, activity = 0;
        mutex_guard_t g(cc_->pending_messages_lock);
        connector_send_pendings(writer_, cc_->pending_messages, &closeit, &activity, 1);
    }
    ASSERT_EQ(waiting(), 1);
    cc_remove_qe_from_pending(cc_, held[3]);
    EXPECT_EQ(waiting(), 0);
    // A request waiting again after the list ran empty.
    QE *late = entry("late", "405");
    ASSERT_EQ(connector_send(writer_, late, &event, nullptr), 0);
    ASSERT_EQ(waiting(), 1);
    cc_remove_qe_from_pending(cc_, late);
    EXPECT_EQ(waiting(), 0);

    // Answers waiting for the writer: one ends an entry, the other names none.
    oppending_t *ends = oppending_create();
    ends->qepdu = qepdu_create();
    ends->qepdu->qe = held[1];
    ends->flags = OP_FLAG_ENDS_QE;
    oppending_t *plain = oppending_create();
    cc_add_pending(cc_, ends, CSM_EVENT_DATA_TO_SEND);
    cc_add_pending(cc_, plain, CSM_EVENT_DATA_TO_SEND);
    cc_remove_qe_from_pending(cc_, held[0]);
    {
        mutex_guard_t g(cc_->pending_replies_lock);
        EXPECT_EQ(pbuf_size(cc_->pending_replies), 2);
    }
    cc_remove_qe_from_pending(cc_, held[1]);
    {
        mutex_guard_t g(cc_->pending_replies_lock);
        ASSERT_EQ(pbuf_size(cc_->pending_replies), 1);
        EXPECT_EQ(pbuf_getat(cc_->pending_replies, 0), plain);
        pbuf_putat(cc_->pending_replies, 0, nullptr);
        pbuf_compress(cc_->pending_replies);
    }
    oppending_free(plain);
    for (QE *qe : {held[2], held[3], late}) qe_free0(qe);
}

// Replies handed over together join the waiting replies after those there, in their order,
// each marked and counted as one handed over alone, and the writer writes them in that order.
TEST_F(WindowTest, RepliesHandedOverTogetherKeepTheirOrderAndCount) {
    peer_->answer = [](int, int) { return std::string(); };
    auto reply = [](const char *text) {
        oppending_t *op = oppending_create();
        op->flags = OP_FLAG_ACTIVITY;
        vbuf_append(&op->vbuf, text);
        return op;
    };
    auto waiting_replies = [&] {
        std::vector<oppending_t *> out;
        mutex_guard_t g(cc_->pending_replies_lock);
        for (int i = 0; i < pbuf_size(cc_->pending_replies); i++)
            out.push_back(static_cast<oppending_t *>(pbuf_getat(cc_->pending_replies, i)));
        return out;
    };
    cc_add_pending_replies(cc_, nullptr, 0, CSM_EVENT_DATA_TO_SEND);
    EXPECT_TRUE(waiting_replies().empty());

    QE *named = entry("named", "501");
    oppending_t *first = reply("REPLY 0\n");
    oppending_t *batch[] = {reply("REPLY 1\n"), reply("REPLY 2\n"), reply("REPLY 3\n")};
    batch[1]->qepdu = qepdu_create();
    batch[1]->qepdu->qe = named;
    batch[1]->flags |= OP_FLAG_ENDS_QE;
    cc_add_pending(cc_, first, CSM_EVENT_DATA_TO_SEND);
    cc_add_pending_replies(cc_, batch, 3, CSM_EVENT_DATA_TO_SEND);
    EXPECT_EQ(waiting_replies(), (std::vector<oppending_t *>{first, batch[0], batch[1], batch[2]}));
    for (oppending_t *op : batch) EXPECT_EQ(op->marked, 1);
    EXPECT_EQ(__atomic_load_n(&cc_->pending_replies_named, __ATOMIC_ACQUIRE), 1);

    // The one that names an entry leaves with it; the others stay in their order.
    cc_remove_qe_from_pending(cc_, named);
    EXPECT_EQ(waiting_replies(), (std::vector<oppending_t *>{first, batch[0], batch[2]}));
    EXPECT_EQ(__atomic_load_n(&cc_->pending_replies_named, __ATOMIC_ACQUIRE), 0);

    ct_update(writer_);
    ct_batch_begin(writer_);
    connector_send_replies(writer_);
    EXPECT_EQ(ct_batch_end(writer_), 0);
    ASSERT_TRUE(peer_->wait_lines(3));
    EXPECT_EQ(peer_->lines(), (std::vector<std::string>{"REPLY 0", "REPLY 1", "REPLY 3"}));
    EXPECT_TRUE(waiting_replies().empty());
    qe_free0(named);
}

TEST_F(WindowTest, TransactionNumbersPerProtocol) {
    struct {
        protocol_t protocol;
        subprotocol_t sub;
        int first;
        int steps;
        int want_last;
    } cases[] = {
        {PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, 1, 128, 255},  // 1, 3 ... 255
        {PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, 1, 129, 1},    // ... then 1
        {PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, 1, 129, 257},    // no wrap
        {PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT, INT_MAX, 1, INT_MAX},
        {PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT, INT_MAX, 2, 1},
        {PROTOCOL_UCP, SUBPROTOCOL_DEFAULT, 0, 3, 2},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.protocol * 100 + tc.sub);
        c_->protocol = tc.protocol;
        c_->subprotocol = tc.sub;
        cc_->trn = tc.first;
        int last = -1;
        for (int i = 0; i < tc.steps; i++) last = cc_trninc(cc_);
        EXPECT_EQ(last, tc.want_last);
    }
    c_->protocol = PROTOCOL_SMPP;
    c_->subprotocol = SUBPROTOCOL_DEFAULT;
}

// Numbers taken by several threads at once: each number of the protocol's sequence is
// given once, none twice, across the wrap too.
TEST_F(WindowTest, TransactionNumbersTakenByManyThreadsAreEachGivenOnce) {
    struct {
        protocol_t protocol;
        subprotocol_t sub;
        int first;
        int step;  // the sequence from first: first, first + step, ... wrapping as below
    } cases[] = {
        {PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT, 1, 1},
        {PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT, INT_MAX - 4000, 1},  // past INT_MAX to 1
        {PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, 1, 2},
        {PROTOCOL_OIS, SUBPROTOCOL_DEFAULT, INT_MAX - 10, 1},  // past INT_MAX to 0
    };
    const int threads = 4, takes = 3000;
    for (auto &tc : cases) {
        SCOPED_TRACE(std::to_string(tc.protocol) + " from " + std::to_string(tc.first));
        c_->protocol = tc.protocol;
        c_->subprotocol = tc.sub;
        cc_->trn = tc.first;
        std::vector<std::vector<int>> got(threads);
        std::vector<std::thread> ts;
        for (auto &g : got)
            ts.emplace_back([&g, this] {
                for (int i = 0; i < takes; i++) g.push_back(cc_trninc(cc_));
            });
        for (auto &t : ts) t.join();
        std::set<int> all;
        for (auto &g : got) all.insert(g.begin(), g.end());
        std::set<int> want;
        for (int i = 0, n = tc.first; i < threads * takes; i++) {
            want.insert(n);
            if (n >= INT_MAX)
                n = tc.protocol == PROTOCOL_SMPP ? 1 : 0;
            else
                n += tc.step;
        }
        EXPECT_EQ(all.size(), size_t(threads * takes)) << "a number given twice";
        EXPECT_EQ(all, want);
    }
    c_->protocol = PROTOCOL_SMPP;
    c_->subprotocol = SUBPROTOCOL_DEFAULT;
}

TEST_F(WindowTest, OnePduCompletesWithTheSmscIdOrItsOwnId) {
    struct {
        const char *smscid;
        bool dlr_support;
        const char *want;
    } cases[] = {
        {"abc", false, " (0) SEND OK 001:401 "},
        {"-", false, " 064:401"},  // no id given: its own id
        {"-", true, " (0) SEND OK 001:401 "},
    };
    // A plugin on the connector hears each completion with its status.
    kuvtest::TestDir plugindir;
    kuvtest::TestPlugin after("after", "log=" + plugindir.file("calls"), KUV_TESTPLUGIN);
    c_->plugins = pbuf_create(1, 1, nullptr);
    pbuf_append(c_->plugins, after.usage());
    auto after_sends = [&] {
        std::vector<std::string> found;
        std::string all = plugindir.read("calls");
        for (size_t at = all.find("after after_send "); at != std::string::npos;
             at = all.find("after after_send ", at + 1))
            found.push_back(all.substr(at, all.find('\n', at) - at));
        return found;
    };
    start_reader();
    size_t completed = 0;
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.smscid);
        kuvtest::LogCapture log;
        if (tc.dlr_support)
            c_->flags2 |= CONNECTOR_FLAG2_DLR_SUPPORT;
        else
            c_->flags2 &= ~CONNECTOR_FLAG2_DLR_SUPPORT;
        ct_update(writer_);
        ct_update(reader_);
        std::string id = tc.smscid;
        peer_->answer = [id](int, int) { return "0 " + id; };
        int event = CONNECTOR_EVENT_SEND;
        ASSERT_EQ(connector_send(writer_, entry("hi", "401"), &event, nullptr), 0);
        ASSERT_TRUE(eventually([&] { return events(log).size() == 1; }));
        std::string line = events(log)[0];
        EXPECT_NE(line.find(tc.want), std::string::npos) << line;
        if (std::string(tc.smscid) == "abc") {
            EXPECT_NE(line.find(" 064:abc"), std::string::npos);
        }
        if (tc.dlr_support) {
            EXPECT_EQ(line.find(" 064:"), std::string::npos) << line;
        }
        ASSERT_TRUE(eventually([&] { return after_sends().size() == completed + 1; }));
        std::string want =
            "result=" + std::to_string(tc.dlr_support ? QRP_STATUS_RELAYED : QRP_STATUS_DELIVERED) +
            " ";
        EXPECT_NE(after_sends()[completed].find(want), std::string::npos)
            << after_sends()[completed];
        completed++;
    }
    pbuf_free(c_->plugins);
    c_->plugins = nullptr;
}

TEST_F(WindowTest, ThreePdusWithTheSecondRefusedFailWithItsReason) {
    kuvtest::LogCapture log;
    c_->opsmaxoutstanding = 3;
    ct_update(writer_);
    peer_->answer = [](int, int nth) {
        return nth == 2 ? std::string("88 -") : "0 m" + std::to_string(nth);
    };
    start_reader();
    int event = CONNECTOR_EVENT_SEND;
    ASSERT_EQ(connector_send(writer_, entry(std::string(400, 'a'), "501"), &event, nullptr), 0);
    ASSERT_TRUE(eventually([&] { return events(log).size() == 4; }));
    auto ev = events(log);
    EXPECT_EQ(ev[0].substr(0, 24), " (0) SEND OK (pdu=1/3) 0");
    EXPECT_EQ(ev[1].substr(0, 42), " (0) SEND ERR (pdu=2/3,info=\"88 refused\") ");
    EXPECT_EQ(ev[2].substr(0, 24), " (0) SEND OK (pdu=3/3) 0");
    // The whole entry fails with the refusal of its second PDU.
    EXPECT_EQ(ev[3].substr(0, 14), " (0) SEND ERR ");
    EXPECT_NE(ev[3].find(" 103:88"), std::string::npos) << ev[3];
    EXPECT_NE(ev[3].find(" 170:refused"), std::string::npos) << ev[3];
    EXPECT_NE(ev[3].find(" 064:m1"), std::string::npos) << ev[3];
}

// The reader takes the frames of one read with its wake-ups held: an answer frees room in the
// window at once, while its entry is completed once the writer has been woken, or before
// anything else from the same read (a report, a received message) is taken.
TEST_F(WindowTest, AnsweredEntriesOfOneReadAreCompletedAfterTheWakeUp) {
    kuvtest::LogCapture log;
    c_->opsmaxoutstanding = c_->opsmaxpending = 2;
    ct_update(writer_);
    peer_->answer = [](int, int) { return std::string(); };  // the test answers itself
    int event = CONNECTOR_EVENT_SEND;
    ASSERT_EQ(connector_send(writer_, entry("one", "601"), &event, nullptr), 0);
    ASSERT_EQ(connector_send(writer_, entry("two", "602"), &event, nullptr), 0);
    ASSERT_EQ(outstanding(), 2);

    cc_hold_wakeups(cc_);
    connector_handle_response(reader_, 1, windowtest::kOpSubmit, 0, "m1", 0, nullptr, 0);
    EXPECT_EQ(outstanding(), 1);
    EXPECT_TRUE(events(log).empty());
    // A report of the same read: the answered entry is done before it is matched.
    dlr_extract_and_send(cc_, nullptr, nullptr, dlrinfo_create(), nullptr);
    auto ev = events(log);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_NE(ev[0].find(" 064:m1"), std::string::npos) << ev[0];

    connector_handle_response(reader_, 2, windowtest::kOpSubmit, 0, "m2", 0, nullptr, 0);
    EXPECT_EQ(outstanding(), 0);
    EXPECT_EQ(events(log).size(), 1u);
    cc_release_wakeups(cc_);
    ev = events(log);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_NE(ev[1].find(" 064:m2"), std::string::npos) << ev[1];

    // Without held wake-ups (a driver answering from its writer) the entry is done at once.
    ASSERT_EQ(connector_send(writer_, entry("three", "603"), &event, nullptr), 0);
    connector_handle_response(reader_, 3, windowtest::kOpSubmit, 0, "m3", 0, nullptr, 0);
    EXPECT_EQ(events(log).size(), 3u);
}

// A completion at the end of a read can itself owe the writer a wake-up (here a request that
// finds the window full): it is given when the read lets its wake-ups go, not dropped.
namespace {
std::function<void()> on_done;
void call_on_done(connectorchild_t *, QE *, int) {
    if (on_done) on_done();
}
}  // namespace

TEST_F(WindowTest, AWakeUpOwedByTheLastCompletionOfAReadIsGiven) {
    c_->opsmaxoutstanding = c_->opsmaxpending = 1;
    ct_update(writer_);
    peer_->answer = [](int, int) { return std::string(); };  // the test answers itself
    int event = CONNECTOR_EVENT_SEND;
    QE *one = entry("one", "601");
    one->post_response = call_on_done;
    ASSERT_EQ(connector_send(writer_, one, &event, nullptr), 0);
    on_done = [&] {
        // The answer made room: "two" goes out and "three" waits for room.
        int ev = CONNECTOR_EVENT_SEND;
        EXPECT_EQ(connector_send(writer_, entry("two", "602"), &ev, nullptr), 0);
        EXPECT_EQ(connector_send(writer_, entry("three", "603"), &ev, nullptr), 0);
    };
    cc_hold_wakeups(cc_);
    connector_handle_response(reader_, 1, windowtest::kOpSubmit, 0, "m1", 0, nullptr, 0);
    int before = __atomic_load_n(&cc_->wakes, __ATOMIC_SEQ_CST);
    cc_release_wakeups(cc_);
    on_done = nullptr;
    EXPECT_EQ(cc_waiting_requests(cc_), 1);
    // One for the answer read, one for the request left waiting.
    EXPECT_EQ(__atomic_load_n(&cc_->wakes, __ATOMIC_SEQ_CST) - before, 2);
}

TEST_F(WindowTest, LateOrUnknownResponse) {
    kuvtest::LogCapture log;
    connector_handle_response(reader_, 77, windowtest::kOpSubmit, 0, "", 0, nullptr, 0);
    EXPECT_TRUE(
        log.contains("Could not find operation with trn 77, invalid trn or response "
                     "received too late"));
    log.clear();
    connector_handle_response(reader_, 78, windowtest::kOpSubmit, 0, "", 0, nullptr, 1);
    EXPECT_FALSE(log.contains("Could not find operation"));
}

TEST_F(WindowTest, AdaptiveWindowTurnsBackWhenTheRateDrops) {
    c_->flags2 |= CONNECTOR_FLAG2_WINDOWSIZE;
    ct_update(writer_);
    cc_windowsize_t *w = cc_windowsize_init(cc_, 2);
    ASSERT_NE(w, nullptr);
    qepdu_t pdu{};
    opsent_t ops{};
    ops.qepdu = &pdu;
    ops.created = 1;
    auto measure = [&](int responses, int rate_per_s) {
        // responses spread over 10 s give rate_per_s
        (void)rate_per_s;
        writer_->now.monotonic.tv_sec = 1000;
        writer_->now.monotonic.tv_usec = 0;
        for (int i = 0; i < responses; i++) ct_update_windowsize(writer_, &ops);
        writer_->now.monotonic.tv_sec = 1010;
        ct_update_windowsize(writer_, &ops);
    };
    w->ws = 3;
    w->delta = 1;
    w->wsmax = 5;
    measure(3499, 350);  // 3500 in 10 s: 350/s at window 3
    EXPECT_EQ(w->mps[3], 350);
    EXPECT_EQ(w->ws, 4);
    measure(2999, 300);  // 300/s at window 4: worse, back to 3
    EXPECT_EQ(w->mps[4], 300);
    EXPECT_EQ(w->delta, -1);
    EXPECT_EQ(w->ws, 3);
    cc_windowsize_init(cc_, 0);
}

// The instance loop asks without fetching while its window is full: that must not start the
// adaptive window afresh at size 1, only a fetch that finds the queue empty does.
TEST_F(WindowTest, FullWindowKeepsTheAdaptiveSize) {
    c_->flags2 |= CONNECTOR_FLAG2_WINDOWSIZE;
    ct_update(writer_);
    cc_windowsize_t *w = cc_windowsize_init(cc_, 2);
    ASSERT_NE(w, nullptr);
    w->ws = 6;
    EXPECT_EQ(ct_getqeorwait(writer_, QE_MATCH_NO_FETCH, nullptr), nullptr);
    ASSERT_NE(cc_->wsinfo, nullptr);
    EXPECT_EQ(cc_->wsinfo->ws, 6);
    EXPECT_EQ(ct_getqeorwait(writer_, 0, nullptr), nullptr);
    ASSERT_NE(cc_->wsinfo, nullptr);
    EXPECT_EQ(cc_->wsinfo->ws, 1);
    cc_windowsize_init(cc_, 0);
}

// What the store has written for key (not what is still held), empty when nothing.
std::string stored_text(ldb_t *db, const std::string &key) {
    vbuf_t v;
    vbuf_init0(&v);
    ldb_read_stored(db, key.data(), int(key.size()), &v);
    std::string out(v.ptr ? v.ptr : "", v.len);
    vbuf_freeptr(&v);
    return out;
}

}  // namespace

// A writer's turn collects its writes: nothing reaches the peer before the turn ends, then
// every request arrives whole and in order, each recorded as outstanding from the start.
TEST_F(WindowTest, TurnWritesItsRequestsTogetherInOrder) {
    c_->opsmaxoutstanding = c_->opsmaxpending = 3;
    ct_update(writer_);
    peer_->answer = [](int, int) { return std::string(); };
    ct_batch_begin(writer_);
    ASSERT_TRUE(ct_batch_open(writer_));
    int event = CONNECTOR_EVENT_SEND;
    const char *texts[] = {"one", "two", "three"};
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(connector_send(writer_, entry(texts[i], std::to_string(401 + i).c_str()), &event,
                                 nullptr),
                  0);
    EXPECT_EQ(outstanding(), 3);
    EXPECT_EQ(waiting(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(peer_->lines().empty());
    EXPECT_EQ(ct_batch_end(writer_), 0);
    EXPECT_FALSE(ct_batch_open(writer_));
    ASSERT_TRUE(peer_->wait_lines(3));
    EXPECT_EQ(peer_->lines(),
              (std::vector<std::string>{"SUBMIT 1 one", "SUBMIT 2 two", "SUBMIT 3 three"}));
    EXPECT_EQ(outstanding(), 3);
}

// A peer's login makes the session bound for the frames that follow it, while its answer may
// wait for the end of the read: until that answer is in a write the writer takes nothing from
// the queue, and then the answer goes out ahead of the first request.
TEST_F(WindowTest, NoRequestGoesOutBeforeTheAnswerToTheLogin) {
    peer_->answer = [](int, int) { return std::string(); };
    connector_addqe(c_, entry("one", "601"));
    __atomic_store_n(&cc_->login_reply_owed, 1, __ATOMIC_RELEASE);
    auto turn = [&] {
        ct_update(writer_);
        ct_batch_begin(writer_);
        connector_send_replies(writer_);
        int more = 0;
        connector_queue_message(writer_, &more);
        return ct_batch_end(writer_);
    };
    EXPECT_EQ(turn(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(peer_->lines().empty());
    EXPECT_EQ(outstanding(), 0);

    oppending_t *answer = oppending_create();
    answer->flags = OP_FLAG_LOGIN | OP_FLAG_ACTIVITY;
    vbuf_append(&answer->vbuf, "LOGIN OK\n");
    cc_add_pending(cc_, answer, CSM_EVENT_DATA_TO_SEND);
    EXPECT_EQ(turn(), 0);
    ASSERT_TRUE(peer_->wait_lines(2));
    EXPECT_EQ(peer_->lines(), (std::vector<std::string>{"LOGIN OK", "SUBMIT 1 one"}));
    EXPECT_EQ(outstanding(), 1);
}

// The records a turn makes for its requests are in the database before the peer sees any of
// them, also when other threads hold records of their own and the background writer is busy
// with those as the turn goes; what the others held before the turn's write is there too.
TEST_F(WindowTest, TurnRecordsAreOnDiskBeforeThePeerSeesItsRequests) {
    kuvtest::StoreDir dir;
    ldb_t *db = ldb_open_deferrable("turn", 0);
    ASSERT_TRUE(db);
    auto on_disk = [db](const std::string &key) { return stored_text(db, key); };
    c_->opsmaxoutstanding = c_->opsmaxpending = 9;
    ct_update(writer_);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        std::string tag = std::to_string(round);
        std::atomic<int> missing{0};
        peer_->answer = [&](int trn, int) {
            if (on_disk("turn" + tag + ":" + std::to_string(trn)) != "sent") missing++;
            if (on_disk("other" + tag) != "held") missing++;
            return std::string();  // held: the requests stay outstanding
        };
        // Another thread's scope holds a record before the turn and stays open through it.
        std::mutex m;
        std::condition_variable cv;
        int step = 0;
        std::thread other([&] {
            ldb_defer_begin();
            ldb_update_record3(db, ("other" + tag).c_str(), -1, "held", 4);
            std::unique_lock<std::mutex> g(m);
            step = 1;
            cv.notify_all();
            cv.wait(g, [&] { return step == 2; });
            g.unlock();
            EXPECT_EQ(ldb_defer_end(), 0);
        });
        {
            std::unique_lock<std::mutex> g(m);
            cv.wait(g, [&] { return step == 1; });
        }
        size_t before = peer_->lines().size();
        ct_batch_begin(writer_);
        for (int i = 0; i < 3; i++) {
            int trn = round * 3 + i + 1;
            ASSERT_EQ(ldb_update_record3(db, ("turn" + tag + ":" + std::to_string(trn)).c_str(), -1,
                                         "sent", 4),
                      0);
            EXPECT_EQ(ct_send_qe(writer_, entry("m" + std::to_string(trn),
                                                std::to_string(600 + trn).c_str())),
                      0);
        }
        EXPECT_EQ(ct_batch_end(writer_), 0);
        ASSERT_TRUE(peer_->wait_lines(before + 3));
        EXPECT_EQ(missing.load(), 0);
        {
            std::lock_guard<std::mutex> g(m);
            step = 2;
            cv.notify_all();
        }
        other.join();
        EXPECT_EQ(outstanding(), 3 * (round + 1));
    }
    ldb_close(db);
}

// A turn writes out, before the peer can see its write, the records its requests and replies
// depend on that other threads still hold (an entry's record made by the thread that queued
// it; what was held when a reply to a message centre joined the write; everything held, for a
// reply to a client), and leaves a record nothing in the write depends on to its holder.
TEST_F(WindowTest, TurnWritesOutWhatItsWriteDependsOnAndNoMore) {
    kuvtest::StoreDir dir;
    ldb_t *db = ldb_open_deferrable("turn", 0);
    ASSERT_TRUE(db);
    auto on_disk = [db](const std::string &key) { return stored_text(db, key); };
    c_->opsmaxoutstanding = c_->opsmaxpending = 9;
    // kAnsweredEntry: a reply to a message centre whose write queues the entry it answered
    // (as a read's entries join their queues once its replies are written), sent by the next
    // turn.
    enum Sent { kQueuedEntry, kOwnEntry, kReply, kAnsweredEntry };
    struct Case {
        const char *what;
        Sent sent;
        int type;
        // When the other thread holds its record, for a reply: 0 before the reply is handed
        // to the writer, 1 once handed over but before the turn takes it into its write, 2
        // once it is in the write.
        int held_at;
        bool on_disk;      // the record is in the database when the peer sees the writes
        int msgdelay = 0;  // paced: each request is written as it is sent
    };
    const Case cases[] = {
        {"the record of an entry another thread made and queued", kQueuedEntry,
         CONNECTOR_TYPE_OUTGOING, 0, true},
        {"the same, sent by a paced connector", kQueuedEntry, CONNECTOR_TYPE_OUTGOING, 0, true, 1},
        {"a record nothing written depends on", kOwnEntry, CONNECTOR_TYPE_OUTGOING, 0, false},
        {"held before a reply to a message centre was handed to the writer", kReply,
         CONNECTOR_TYPE_OUTGOING, 0, true},
        {"held after a reply to a message centre was handed to the writer", kReply,
         CONNECTOR_TYPE_OUTGOING, 1, false},
        {"held after a reply to a message centre joined the write", kReply, CONNECTOR_TYPE_OUTGOING,
         2, false},
        {"held after a reply to a client joined the write", kReply, CONNECTOR_TYPE_INCOMING, 2,
         true},
        {"held after a reply whose write queues the entry it answered", kAnsweredEntry,
         CONNECTOR_TYPE_OUTGOING, 2, false},
    };
    int n = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        n++;
        std::string key = "other" + std::to_string(n);
        c_->type = k.type;
        c_->msgdelay = k.msgdelay;
        ct_update(writer_);
        std::atomic<int> seen{-1};  // the record was there when the write's first line came
        peer_->answer = [&](int, int) {
            int expected = -1;
            seen.compare_exchange_strong(expected, on_disk(key) == "held" ? 1 : 0);
            return std::string();  // requests stay outstanding
        };
        // The other thread holds its record (and queues an entry it made) in a scope that
        // stays open until the peer has seen the write.
        std::mutex m;
        std::condition_variable cv;
        int step = 0;
        auto other = [&] {
            ldb_defer_begin();
            EXPECT_EQ(ldb_update_record3(db, key.c_str(), -1, "held", 4), 0);
            if (k.sent == kQueuedEntry)
                connector_addqe(
                    c_, entry("queued" + std::to_string(n), std::to_string(700 + n).c_str()));
            std::unique_lock<std::mutex> g(m);
            step = 1;
            cv.notify_all();
            cv.wait(g, [&] { return step == 2; });
            g.unlock();
            EXPECT_EQ(ldb_defer_end(), 0);
        };
        struct Answered {
            connector_t *c;
            QE *qe;
        } answered{c_, nullptr};
        auto hand_over = [&] {
            oppending_t *op = oppending_create();
            op->flags = OP_FLAG_ACTIVITY;
            vbuf_append(&op->vbuf, ("REPLY " + std::to_string(n) + "\n").c_str());
            if (k.sent == kAnsweredEntry) {
                answered.qe =
                    entry("answered" + std::to_string(n), std::to_string(900 + n).c_str());
                op->after_write = [](void *arg) {
                    auto *a = static_cast<Answered *>(arg);
                    connector_addqe(a->c, a->qe);
                };
                op->after_write_arg = &answered;
            }
            cc_add_pending(cc_, op, CSM_EVENT_DATA_TO_SEND);
        };
        size_t before = peer_->lines().size();
        // Nothing is held as the turn begins: what it writes out is for its write alone.
        ct_batch_begin(writer_);
        bool replies = k.sent == kReply || k.sent == kAnsweredEntry;
        if (replies) {
            if (k.held_at >= 1) hand_over();
            if (k.held_at >= 2) connector_send_replies(writer_);
        }
        std::thread holder(other);
        {
            std::unique_lock<std::mutex> g(m);
            cv.wait(g, [&] { return step == 1; });
        }
        if (replies) {
            if (k.held_at < 1) hand_over();
            if (k.held_at < 2) connector_send_replies(writer_);
        }
        int more = 0;
        if (k.sent == kQueuedEntry) connector_queue_message(writer_, &more);
        if (k.sent == kOwnEntry) {
            EXPECT_EQ(ct_send_qe(writer_,
                                 entry("own" + std::to_string(n), std::to_string(800 + n).c_str())),
                      0);
        }
        EXPECT_EQ(ct_batch_end(writer_), 0);
        EXPECT_TRUE(peer_->wait_lines(before + 1));
        EXPECT_EQ(seen.load(), k.on_disk ? 1 : 0);
        if (k.sent == kAnsweredEntry) {
            // Queued once the write was out, with the record still held: its sender has
            // nothing to wait for (the next turn's flush asked ahead may still write the
            // record, in the background).
            EXPECT_EQ(answered.qe->ldb_mark, 0);
            ct_batch_begin(writer_);
            connector_queue_message(writer_, &more);
            EXPECT_EQ(ct_batch_end(writer_), 0);
            EXPECT_TRUE(peer_->wait_lines(before + 2));
        }
        {
            std::lock_guard<std::mutex> g(m);
            step = 2;
            cv.notify_all();
        }
        holder.join();
        EXPECT_EQ(on_disk(key), "held");  // its holder's scope wrote it
    }
    c_->type = CONNECTOR_TYPE_OUTGOING;
    c_->msgdelay = 0;
    EXPECT_EQ(outstanding(), 4);
    ldb_close(db);
}

// A turn's write that fails leaves no request outstanding that never reached the peer: their
// entries go back for retry, and what the turn sends after the failure fails at once, as a
// write on a closed connection does.
// A positive reply stands for the records held for it: when the flush before the turn's write
// fails (a full disk), the reply is not sent (no yes that a restart would break); its records
// stay held, and once the disk has room the next turn writes them and its own reply goes out.
// The peer reads in order: a reply of the first turn would come before the second's.
TEST_F(WindowTest, APositiveReplyIsNotSentWhenTheRecordsItStandsForCannotBeWritten) {
    kuvtest::StoreDir dir;
    kuvtest::SmallDisk disk(dir.spooldir(), "8m");
    if (!disk.why().empty()) GTEST_SKIP() << disk.why();
    ldb_t *db = ldb_open_deferrable("turn", 0);
    ASSERT_TRUE(db);
    c_->type = CONNECTOR_TYPE_INCOMING;
    ct_update(writer_);
    ASSERT_GT(disk.fill(), 0);
    std::string value(20000, 'v');  // more than the room a full disk's last page may have
    // A submit_sm_resp with status 0 (the turn in its sequence number), ended by LF for the
    // peer, which reads lines.
    auto positive = [](int turn) {
        const char frame[] = {0, 0, 0, 17, char(0x80),     0,   0, 4, 0, 0, 0,
                              0, 0, 0, 0,  char(turn + 1), '\n'};
        return std::string(frame, sizeof frame);
    };
    size_t before = peer_->lines().size();
    for (int turn = 0; turn < 2; turn++) {
        if (turn == 1) disk.free_space();
        ct_batch_begin(writer_);
        std::string key = "record" + std::to_string(turn);
        EXPECT_EQ(ldb_update_record3(db, key.c_str(), -1, value.data(), int(value.size())), 0);
        oppending_t *op = oppending_create();
        op->flags = OP_FLAG_ACTIVITY;
        vbuf_append2(&op->vbuf, positive(turn).data(), int(positive(turn).size()));
        cc_add_pending(cc_, op, CSM_EVENT_DATA_TO_SEND);
        connector_send_replies(writer_);
        ct_batch_end(writer_);
    }
    ASSERT_TRUE(peer_->wait_lines(before + 1));
    std::vector<std::string> got = peer_->lines();
    EXPECT_EQ(got[before] + "\n", positive(1)) << "the first turn's reply was not sent";
    EXPECT_EQ(stored_text(db, "record0"), value) << "held and written with the next turn";
    EXPECT_EQ(stored_text(db, "record1"), value);
    c_->type = CONNECTOR_TYPE_OUTGOING;
    ldb_close(db);
}

TEST_F(WindowTest, FailedTurnWriteHandsItsEntriesBack) {
    kuvtest::LogCapture log;
    c_->loglevel = 5;
    c_->opsmaxoutstanding = c_->opsmaxpending = 3;
    ct_update(writer_);
    peer_->answer = [](int, int) { return std::string(); };
    ASSERT_EQ(::shutdown(cc_->FD->fd, SHUT_WR), 0);
    ct_batch_begin(writer_);
    EXPECT_EQ(ct_send_qe(writer_, entry("one", "501")), 0);
    EXPECT_EQ(ct_send_qe(writer_, entry("two", "502")), 0);
    EXPECT_EQ(outstanding(), 2);
    EXPECT_EQ(ct_batch_flush(writer_), -2);
    EXPECT_EQ(outstanding(), 0);
    // The peer saw none of them: no try of either, nor of one handed over after the failure
    // (it failed with 13 for good without a retry scheme).
    EXPECT_TRUE(log.contains("qe `501' not written, the write failed: back to its queue"));
    EXPECT_TRUE(log.contains("qe `502' not written, the write failed: back to its queue"));
    EXPECT_EQ(ct_send_qe(writer_, entry("three", "503")), 0);
    EXPECT_TRUE(log.contains("qe `503' not written, the session had ended: back to its queue"));
    EXPECT_FALSE(log.contains("retry message"));
    EXPECT_EQ(ct_batch_end(writer_), -2);
    EXPECT_EQ(outstanding(), 0);
    EXPECT_EQ(connector_queuesize(c_, 0, 0), 3);
    EXPECT_TRUE(peer_->lines().empty());
}

namespace {

// One turn of the instance loop, as connector_sms_serve runs it.
int run_turn(connectorthread_t *ct) {
    ct_update(ct);
    ct_batch_begin(ct);
    connector_send_replies(ct);
    int more = 0, stop = 0;
    connector_queue_message(ct, &more);
    if (!more) connector_send_all_messages(ct, &stop);
    return ct_batch_end(ct);
}

std::vector<std::string> submits(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; i++)
        out.push_back("SUBMIT " + std::to_string(i) + " m" + std::to_string(i));
    return out;
}

}  // namespace

// A turn takes from the queue as many entries as the window has room for, in one batch, and
// makes them one after the other (asking the cache for the next ones' parts meanwhile): every
// entry goes out once, in queue order, turn after turn as answers free room.
TEST_F(WindowTest, TurnsTakeEntriesInBatchesAndSendEachOnceInQueueOrder) {
    c_->opsmaxoutstanding = c_->opsmaxpending = 4;
    ct_update(writer_);
    peer_->answer = [](int, int) { return std::string(); };  // the test answers itself
    start_reader();
    for (int i = 1; i <= 12; i++)
        connector_addqe(c_, entry("m" + std::to_string(i), std::to_string(700 + i).c_str()));

    EXPECT_EQ(run_turn(writer_), 0);
    ASSERT_TRUE(peer_->wait_lines(4));
    EXPECT_EQ(outstanding(), 4);
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(connector_queuesize(c_, 0, 0), 8);

    peer_->respond(1, "0 s1");
    peer_->respond(2, "0 s2");
    ASSERT_TRUE(eventually([&] { return outstanding() == 2; }));
    EXPECT_EQ(run_turn(writer_), 0);
    ASSERT_TRUE(peer_->wait_lines(6));
    EXPECT_EQ(peer_->lines(), submits(1, 6));
    EXPECT_EQ(outstanding(), 4);
    EXPECT_EQ(connector_queuesize(c_, 0, 0), 6);

    // The rest, answered as they come, a turn after each round of answers.
    int answered = 2;
    for (int round = 0; round < 10 && answered < 12; round++) {
        size_t seen = peer_->lines().size();
        for (; answered < static_cast<int>(seen); answered++)
            peer_->respond(answered + 1, "0 s" + std::to_string(answered + 1));
        ASSERT_TRUE(eventually([&] { return outstanding() == 0; }));
        EXPECT_EQ(run_turn(writer_), 0);
        if (answered < 12) {
            ASSERT_TRUE(peer_->wait_lines(std::min<size_t>(12, seen + 4)));
        }
    }
    EXPECT_EQ(peer_->lines(), submits(1, 12));
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(connector_queuesize(c_, 0, 0), 0);
}
