// Report records matched from several threads at once, as the sessions of a busy gateway do:
// requests, SMSC ids and receipts of many messages run side by side over the sharded index,
// every receipt is sent twice from different threads, and some SMSC ids are given to two
// messages to different numbers (so that a search must look into more than one shard, and the
// number tells the two apart). Every record must be matched exactly once and none may be left
// over.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "support/connfixture.h"
#include "support/engine_standin.h"
#include "support/storedir.h"

namespace {

using Conn = kuvtest::TestConn;

constexpr int kWriters = 6, kReaders = 4, kPerWriter = 300;

// SMSC ids a writer has filed, waiting for the receipt threads.
struct Receipts {
    std::mutex lock;
    std::vector<std::string> ids;
    std::atomic<int> writers_left{kWriters};

    bool take(std::string &out) {
        std::lock_guard<std::mutex> g(lock);
        if (ids.empty()) return false;
        out = std::move(ids.back());
        ids.pop_back();
        return true;
    }
};

// The number of message i: neighbours differ in the last digit, which tells apart two
// messages of one SMSC id (the SMSC's id alone is no certain match then), with or without
// DLRMINMATCHLENGTH.
std::string number(int i) {
    return "467012345" + std::to_string(i % 10);
}

int send_receipt(Conn &out, const std::string &smscid, const std::string &dest = number(6)) {
    dlrinfo_t *info = dlrinfo_create();
    vbuf_append(&info->keyword, smscid.c_str());
    info->status = QRP_STATUS_DELIVERED;
    return dlr_extract_and_send(&out.cc, "", dest.c_str(), info, nullptr);
}

TEST(DlrShards, ConcurrentReceiptsMatchEveryRecordExactlyOnce) {
    kuvtest::StoreDir dir;
    qrp_init_options();
    ASSERT_EQ(dlr_init(), 0);
    Conn in{"in"}, out{"out"};
    out.c.dlrminmatchlength = 4;
    kuvtest::EngineRecorder rec;

    Receipts queue;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; w++) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; i++) {
                std::string id = std::to_string((w + 1) * 100000 + i);
                QE *qe = qe_create();
                qe_option_replace(qe, QRP_KEY_ID, id.c_str());
                qe_option_replace(qe, QRP_KEY_DESTADDR, number(i).c_str());
                EXPECT_EQ(dlr_add(&in.cc, qe, 1), 0);
                // Every tenth pair of messages shares an SMSC id: the second of the pair
                // takes the id of the first.
                std::string smscid =
                    "s" + std::to_string(w * kPerWriter + (i % 20 == 1 ? i - 1 : i));
                dlr_update(&out.cc, qe, smscid.c_str());
                qe_free0(qe);
                std::lock_guard<std::mutex> g(queue.lock);
                // Each receipt twice: two threads race for the record.
                queue.ids.push_back(smscid + " " + number(i));
                queue.ids.push_back(smscid + " " + number(i));
            }
            queue.writers_left--;
        });
    }
    std::atomic<int> matched{0}, sent{0};
    for (int r = 0; r < kReaders; r++) {
        threads.emplace_back([&] {
            std::string smscid;
            for (;;) {
                if (!queue.take(smscid)) {
                    if (queue.writers_left == 0 && !queue.take(smscid)) break;
                    if (smscid.empty()) {
                        std::this_thread::yield();
                        continue;
                    }
                }
                sent++;
                size_t sp = smscid.find(' ');
                matched += send_receipt(out, smscid.substr(0, sp), smscid.substr(sp + 1)) == 1;
                smscid.clear();
            }
        });
    }
    for (auto &t : threads) t.join();

    const int records = kWriters * kPerWriter;
    EXPECT_EQ(sent.load(), 2 * records);
    // A shared SMSC id has two records and two pairs of receipts: both records are matched
    // (each once, by its number), and the other two receipts find nothing.
    EXPECT_EQ(matched.load(), records);
    EXPECT_EQ(rec.of("connector_handle_received").size(), size_t(records));
    EXPECT_EQ(dlr_count(), 0);
    // Nothing is left to match.
    EXPECT_EQ(send_receipt(out, "s0"), 0);
    dlr_shutdown();
}

// Receipts racing the SMSC ids they name: one thread files the ids (a third of them while
// another operation holds the record, so that the id waits and is filed as the holder gives
// the record back; every fifth message takes the id of the one before, so that the id files
// records of two shards, told apart by their numbers), another sends each id's receipt at once and
// again until it matches, while a third thread keeps taking the shards' locks. A receipt sent after
// its id was filed must match at the first try; every record is matched exactly once.
TEST(DlrShards, ReceiptsRacingTheirSmscIdsAndHeldRecordsMatchEachRecordOnceItIsFiled) {
    kuvtest::StoreDir dir;
    qrp_init_options();
    ASSERT_EQ(dlr_init(), 0);
    Conn in{"in"}, out{"out"};
    kuvtest::EngineRecorder rec;

    constexpr int kMessages = 900;
    auto smscid = [](int i) { return "r" + std::to_string(i % 5 == 4 ? i - 1 : i); };
    std::vector<std::atomic<bool>> filed(kMessages);
    std::atomic<bool> done{false};
    std::atomic<int> late{0};  // receipts that found nothing although their id was filed

    std::thread filer([&] {
        for (int i = 0; i < kMessages; i++) {
            std::string id = std::to_string(500000 + i);
            QE *qe = qe_create();
            qe_option_replace(qe, QRP_KEY_ID, id.c_str());
            qe_option_replace(qe, QRP_KEY_DESTADDR, number(i).c_str());
            EXPECT_EQ(dlr_add(&in.cc, qe, 1), 0);
            dlr_t *held = i % 3 == 0 ? dlr_extractbyqe(qe) : nullptr;
            if (i % 3 == 0) {
                EXPECT_NE(held, nullptr);
            }
            EXPECT_EQ(dlr_update(&out.cc, qe, smscid(i).c_str()), 0);
            if (held) dlr_release(held);
            filed[size_t(i)].store(true);
            qe_free0(qe);
        }
    });
    std::thread locker([&] {
        // Looks up ids no record has: each look-up holds one shard a moment.
        for (long n = 0; !done.load(); n++) {
            std::string id = "none" + std::to_string(n % 4096);
            EXPECT_EQ(dlr_extractbyid(id.c_str()), nullptr);
        }
    });
    int matched = 0, tries = 0;
    for (int i = 0; i < kMessages; i++) {
        for (;;) {
            bool was_filed = filed[size_t(i)].load();
            tries++;
            if (send_receipt(out, smscid(i), number(i)) == 1) {
                matched++;
                break;
            }
            if (was_filed) {
                late++;
                break;
            }
            std::this_thread::yield();
        }
    }
    filer.join();
    done = true;
    locker.join();

    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(matched, kMessages);
    EXPECT_EQ(rec.of("connector_handle_received").size(), size_t(kMessages));
    EXPECT_EQ(dlr_count(), 0);
    EXPECT_EQ(send_receipt(out, smscid(0)), 0);
    EXPECT_GE(tries, kMessages);
    dlr_shutdown();
}

}  // namespace
