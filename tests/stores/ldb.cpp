// The LevelDB layer on real databases: paths, opening without create, the shared options'
// lifetime, reads, writes, deletes and the walk.
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/vbuf.h"
#include "stores/ldb.h"
#include "support/crashchild.h"
#include "support/logcapture.h"
#include "support/storedir.h"

namespace {

std::string str(vbuf_t *v) {
    return std::string(v->ptr, v->len);
}

TEST(Ldb, OpenWithoutCreateOnMissingDirGivesNullSilently) {
    kuvtest::StoreDir dir;
    kuvtest::LogCapture log;
    EXPECT_EQ(ldb_open2("nothing", 0), nullptr);
    for (auto &l : log.lines()) EXPECT_GT(XLOG_LEVEL(l.flags), XLOG_ERROR) << l.msg;
    EXPECT_TRUE(dir.exists("leveldb"));
    EXPECT_FALSE(dir.exists("leveldb/nothing"));
}

TEST(Ldb, SharedOptionsLiveWhileADatabaseIsOpen) {
    kuvtest::StoreDir dir;
    EXPECT_EQ(ldb_open_count(), 0);
    ldb_t *a = ldb_open("a");
    ldb_t *b = ldb_open("b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(ldb_open_count(), 2);
    ldb_close(a);
    ldb_close(b);
    EXPECT_EQ(ldb_open_count(), 0);
    a = ldb_open("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(ldb_update_record3(a, "k", -1, "v", 1), 0);
    ldb_close(a);
}

TEST(Ldb, ReadWriteDeleteAndWalk) {
    kuvtest::StoreDir dir;
    ldb_t *db = ldb_open("qe");
    ASSERT_TRUE(db);
    vbuf_t v, k;
    vbuf_init0(&v);
    vbuf_init0(&k);
    std::string bin("a\0b", 3);
    EXPECT_EQ(ldb_update_record3(db, "k1", -1, bin.data(), 3), 0);
    EXPECT_EQ(ldb_read_vbuf2(db, "k1", 2, &v), 0);
    EXPECT_EQ(str(&v), bin);
    vbuf_append(&k, "k2");
    vbuf_init(&v);
    vbuf_append(&v, "x");
    EXPECT_EQ(ldb_update_record(db, &k, &v), 0);
    std::vector<std::string> keys;
    EXPECT_EQ(ldb_foreach(
                  db,
                  [](const char *key, size_t kl, const char *, size_t, time_t, void *arg) {
                      static_cast<std::vector<std::string> *>(arg)->emplace_back(key, kl);
                      return true;
                  },
                  &keys),
              2);
    EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2"}));
    // The walk stops when told.
    EXPECT_EQ(
        ldb_foreach(
            db, [](const char *, size_t, const char *, size_t, time_t, void *) { return false; },
            nullptr),
        1);
    EXPECT_EQ(ldb_update_record2(db, "k1", 2, nullptr), 0);
    vbuf_append(&v, "stale");
    EXPECT_EQ(ldb_read_vbuf2(db, "k1", -1, &v), 0);
    EXPECT_EQ(v.len, 0u);
    // NULL database or key: 0, target untouched.
    vbuf_append(&v, "keep");
    EXPECT_EQ(ldb_read_vbuf2(nullptr, "k2", -1, &v), 0);
    EXPECT_EQ(str(&v), "keep");
    EXPECT_EQ(ldb_update_record3(nullptr, "k", -1, "v", 1), 0);
    ldb_close(db);
    // Values survive a reopen.
    db = ldb_open2("qe", 0);
    ASSERT_TRUE(db);
    EXPECT_EQ(ldb_read_vbuf(db, &k, &v), 0);
    EXPECT_EQ(str(&v), "x");
    ldb_close(db);
    vbuf_freeptr(&v);
    vbuf_freeptr(&k);
}

TEST(Ldb, SecondOpenOfALockedDatabaseIsAnError) {
    kuvtest::StoreDir dir;
    ldb_t *db = ldb_open("locked");
    ASSERT_TRUE(db);
    kuvtest::LogCapture log;
    EXPECT_EQ(ldb_open("locked"), nullptr);
    EXPECT_TRUE(log.contains("leveldb_open returned error"));
    EXPECT_EQ(ldb_open_count(), 1);
    ldb_close(db);
}

// What the database itself holds, past any held write.
std::string raw(ldb_t *db, const char *key) {
    vbuf_t v;
    vbuf_init0(&v);
    std::string out = ldb_read_stored(db, key, -1, &v) == 1 ? str(&v) : std::string("<none>");
    vbuf_freeptr(&v);
    return out;
}

std::string read(ldb_t *db, const char *key) {
    vbuf_t v;
    vbuf_init0(&v);
    ldb_read_vbuf2(db, key, -1, &v);
    std::string out = str(&v);
    vbuf_freeptr(&v);
    return out;
}

// A thread in a deferral scope holds its writes to deferrable databases: reads see them at
// once, the database gets them at the end; an immediate write, a walk or a write outside the
// scope writes what is held first, so the last write made is the one that stays.
TEST(LdbDeferred, HeldWritesAreSeenAndWrittenInOrder) {
    kuvtest::StoreDir dir;
    ldb_t *d = ldb_open("deferred");
    ldb_t *plain = ldb_open("plain");
    ASSERT_TRUE(d && plain);
    ldb_set_deferrable(d, 0);
    ASSERT_EQ(ldb_update_record3(d, "gone", -1, "old", 3), 0);

    ldb_defer_begin();
    EXPECT_EQ(ldb_update_record3(d, "a", -1, "1", 1), 0);
    EXPECT_EQ(ldb_update_record3(d, "gone", -1, nullptr, 0), 0);
    ldb_batch_t *b = ldb_batch_create();
    ldb_batch_put(b, "b", 1, "2", 1);
    ldb_batch_put(b, "a", 1, "3", 1);
    EXPECT_EQ(ldb_write_batch(d, b), 0);
    EXPECT_EQ(read(d, "a"), "3");
    EXPECT_EQ(read(d, "b"), "2");
    EXPECT_EQ(read(d, "gone"), "");
    EXPECT_EQ(raw(d, "a"), "<none>");
    EXPECT_EQ(raw(d, "gone"), "old");
    // Another thread reads what this one holds.
    std::string seen;
    std::thread([&] { seen = read(d, "a"); }).join();
    EXPECT_EQ(seen, "3");
    // A database that does not defer is written at once, after what is held.
    EXPECT_EQ(ldb_update_record3(plain, "p", -1, "x", 1), 0);
    EXPECT_EQ(raw(plain, "p"), "x");
    EXPECT_EQ(raw(d, "a"), "3");
    EXPECT_EQ(ldb_update_record3(d, "a", -1, "4", 1), 0);
    EXPECT_EQ(raw(d, "a"), "3");
    EXPECT_EQ(ldb_defer_end(), 0);
    EXPECT_EQ(raw(d, "a"), "4");
    EXPECT_EQ(raw(d, "b"), "2");
    EXPECT_EQ(raw(d, "gone"), "<none>");

    struct Case {
        const char *name;
        void (*then)(ldb_t *);
        const char *want;
    } cases[] = {
        {"immediate write", [](ldb_t *db) { ldb_update_record_now(db, "k", -1, "now", 3); }, "now"},
        {"immediate batch",
         [](ldb_t *db) {
             ldb_batch_t *nb = ldb_batch_create();
             ldb_batch_put(nb, "k", 1, "batch", 5);
             ldb_write_batch_now(db, nb);
             ldb_batch_destroy(nb);
         },
         "batch"},
        {"other thread",
         [](ldb_t *db) {
             std::thread([db] { ldb_update_record3(db, "k", -1, "thread", 6); }).join();
         },
         "thread"},
        {"walk",
         [](ldb_t *db) {
             ldb_foreach(
                 db,
                 [](const char *, size_t, const char *, size_t, time_t, void *) { return true; },
                 nullptr);
         },
         "held"},
    };
    for (const Case &c : cases) {
        ldb_defer_begin();
        ldb_update_record3(d, "k", -1, "held", 4);
        c.then(d);
        EXPECT_EQ(raw(d, "k"), c.want) << c.name;
        EXPECT_EQ(ldb_defer_end(), 0);
        EXPECT_EQ(raw(d, "k"), c.want) << c.name;
        EXPECT_EQ(read(d, "k"), c.want) << c.name;
    }
    ldb_batch_destroy(b);
    ldb_close(d);
    ldb_close(plain);
}

// The end of a scope has the thread's own held writes on disk, whether it writes them or
// another thread's write took them first; once they are written it leaves the writes other
// threads hold to them.
TEST(LdbDeferred, EndHasOwnWritesOnDiskAndLeavesOthersToTheirThreads) {
    kuvtest::StoreDir dir;
    ldb_t *d = ldb_open("deferred");
    ASSERT_TRUE(d);
    ldb_set_deferrable(d, 0);
    ldb_defer_begin();
    EXPECT_EQ(ldb_update_record3(d, "mine", -1, "1", 1), 0);
    std::thread([d] {
        ldb_defer_begin();
        ldb_update_record3(d, "first", -1, "2", 1);
        ldb_flush_deferred();  // takes this thread's record and the main thread's
        ldb_update_record3(d, "later", -1, "3", 1);
        ldb_defer_end();
    }).join();
    EXPECT_EQ(raw(d, "mine"), "1");
    EXPECT_EQ(raw(d, "first"), "2");
    EXPECT_EQ(raw(d, "later"), "3");
    // Written by the other thread; a record another thread still holds stays with it.
    std::thread other;
    bool held = false, ended = false;
    std::mutex m;
    std::condition_variable cv;
    other = std::thread([&] {
        ldb_defer_begin();
        ldb_update_record3(d, "theirs", -1, "4", 1);
        std::unique_lock<std::mutex> g(m);
        held = true;
        cv.notify_all();
        cv.wait(g, [&] { return ended; });
        g.unlock();
        ldb_defer_end();
    });
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return held; });
    }
    EXPECT_EQ(ldb_defer_end(), 0);
    EXPECT_EQ(raw(d, "theirs"), "<none>");
    EXPECT_EQ(read(d, "theirs"), "4");
    // Not yet written: the end writes the thread's own and whatever else is held.
    ldb_defer_begin();
    EXPECT_EQ(ldb_update_record3(d, "mine", -1, "5", 1), 0);
    EXPECT_EQ(ldb_defer_end(), 0);
    EXPECT_EQ(raw(d, "mine"), "5");
    EXPECT_EQ(raw(d, "theirs"), "4");
    {
        std::lock_guard<std::mutex> g(m);
        ended = true;
    }
    cv.notify_all();
    other.join();

    // Many threads ending scopes or writing out what is held at once, each finding what it
    // held before on disk whoever wrote it.
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; i++) {
                std::string k = std::to_string(t) + ":" + std::to_string(i);
                ldb_defer_begin();
                ldb_update_record3(d, k.c_str(), -1, "v", 1);
                if (i % 2) {
                    ldb_flush_deferred();
                    if (raw(d, k.c_str()) != "v") missing++;
                    ldb_update_record3(d, k.c_str(), -1, "w", 1);
                }
                ldb_defer_end();
                if (raw(d, k.c_str()) != (i % 2 ? "w" : "v")) missing++;
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(missing.load(), 0);
    ldb_close(d);
}

// A key written several times while held, by one thread or by two one after the other, lands
// with its last write, whether it was on disk before or not.
TEST(LdbDeferred, AKeyWrittenAgainWhileHeldLandsWithItsLastWrite) {
    kuvtest::StoreDir dir;
    ldb_t *d = ldb_open("again");
    ASSERT_NE(d, nullptr);
    ldb_set_deferrable(d, 0);
    struct Step {
        bool other_thread;
        const char *value;  // nullptr: removal
    };
    struct Case {
        const char *name;
        const char *before;  // on disk before the scope, or nullptr
        std::vector<Step> steps;
        const char *want;
    } cases[] = {
        {"put, put", nullptr, {{false, "1"}, {false, "2"}}, "2"},
        {"put, removal", nullptr, {{false, "1"}, {false, nullptr}}, "<none>"},
        {"removal, put on a stored key", "old", {{false, nullptr}, {false, "3"}}, "3"},
        {"put, removal on a stored key", "old", {{false, "4"}, {false, nullptr}}, "<none>"},
        {"two threads", "old", {{false, "5"}, {true, "6"}, {false, nullptr}, {true, "7"}}, "7"},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string key = "k" + std::to_string(n++);
        if (c.before) {
            ASSERT_EQ(ldb_update_record_now(d, key.c_str(), -1, c.before, int(strlen(c.before))),
                      0);
        }
        ldb_defer_begin();
        for (const Step &st : c.steps) {
            auto write = [&] {
                ldb_update_record3(d, key.c_str(), -1, st.value,
                                   st.value ? int(strlen(st.value)) : 0);
            };
            if (st.other_thread) {
                // The other thread holds its write and leaves it to this one's end.
                std::thread([&] {
                    ldb_defer_begin();
                    write();
                }).join();
            } else {
                write();
            }
        }
        EXPECT_EQ(read(d, key.c_str()), c.want == std::string("<none>") ? "" : c.want) << c.name;
        EXPECT_EQ(raw(d, key.c_str()), c.before ? c.before : "<none>") << c.name;
        EXPECT_EQ(ldb_defer_end(), 0);
        EXPECT_EQ(raw(d, key.c_str()), c.want) << c.name;
    }
    ldb_close(d);
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE(cases[i].name);
        ldb_t *again = ldb_open("again");
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(raw(again, ("k" + std::to_string(i)).c_str()), cases[i].want);
        ldb_close(again);
    }
}

// Scopes of very different sizes one after another (the held records' memory grows for a
// burst and is used again or given back after it): every record held is read back while held,
// through its rewrites and removals, and lands with its last write; an empty value put by a
// batch stays a record, apart from a removal.
TEST(LdbDeferred, HeldRecordsOfScopesSmallAndLargeAreFoundAndLandWhole) {
    kuvtest::StoreDir dir;
    ldb_t *d = ldb_open("burst");
    ASSERT_NE(d, nullptr);
    ldb_set_deferrable(d, 0);
    // Keys of many lengths; one in three removed again, one in five written again longer.
    auto key_of = [](int round, int i) {
        return "r" + std::to_string(round) + "-" + std::to_string(i) + std::string(i % 40, 'x');
    };
    auto want_of = [](int round, int i) -> std::string {
        if (i % 3 == 0) return "<none>";
        std::string v = "v" + std::to_string(round) + "." + std::to_string(i);
        return i % 5 == 0 ? v + std::string(100, 'y') : v;
    };
    const int sizes[] = {3, 20000, 2, 5000, 1};
    int round = 0;
    for (int size : sizes) {
        SCOPED_TRACE("round " + std::to_string(round));
        ldb_defer_begin();
        for (int i = 0; i < size; i++) {
            std::string k = key_of(round, i),
                        v = "v" + std::to_string(round) + "." + std::to_string(i);
            ldb_update_record3(d, k.c_str(), -1, v.c_str(), int(v.size()));
            if (i % 3 == 0) ldb_update_record3(d, k.c_str(), -1, nullptr, 0);
            if (i % 5 == 0 && i % 3 != 0) {
                v += std::string(100, 'y');
                ldb_update_record3(d, k.c_str(), -1, v.c_str(), int(v.size()));
            }
        }
        // The previous round's first record removed, and one put empty by a batch.
        std::string gone = round > 0 ? key_of(round - 1, 1) : "none-yet";
        std::string empty = "empty" + std::to_string(round);
        ldb_batch_t *b = ldb_batch_create();
        ldb_batch_delete(b, gone.data(), gone.size());
        ldb_batch_put(b, empty.data(), empty.size(), "", 0);
        ldb_write_batch(d, b);
        ldb_batch_destroy(b);
        int wrong = 0;
        for (int i = 0; i < size; i++) {
            std::string want = want_of(round, i);
            wrong += read(d, key_of(round, i).c_str()) != (want == "<none>" ? "" : want);
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(read(d, gone.c_str()), "");
        EXPECT_EQ(raw(d, empty.c_str()), "<none>");
        ASSERT_EQ(ldb_defer_end(), 0);
        wrong = 0;
        for (int i = 0; i < size; i++)
            wrong += raw(d, key_of(round, i).c_str()) != want_of(round, i);
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(raw(d, gone.c_str()), "<none>");
        EXPECT_EQ(raw(d, empty.c_str()), "");
        round++;
    }
    ldb_close(d);
}

// Records handed over in one call, held in a scope or written at once: each lands with its
// value, an empty value stays a record and a negative length removes the key.
TEST(LdbDeferred, RecordsOfOneCallLandTogetherHeldOrNot) {
    kuvtest::StoreDir dir;
    ldb_t *d = ldb_open("records");
    ASSERT_NE(d, nullptr);
    ldb_set_deferrable(d, 0);
    for (bool held : {true, false}) {
        SCOPED_TRACE(held ? "held" : "at once");
        std::string p = held ? "h-" : "n-";
        std::string a = p + "a", e = p + "empty", gone = p + "gone";
        ASSERT_EQ(ldb_update_record_now(d, gone.c_str(), -1, "old", 3), 0);
        const ldb_record_t recs[] = {{a.data(), a.size(), "1", 1},
                                     {e.data(), e.size(), "", 0},
                                     {gone.data(), gone.size(), nullptr, -1},
                                     {a.data(), a.size(), "2", 1}};
        if (held) ldb_defer_begin();
        ASSERT_EQ(ldb_write_records(d, recs, 4), 0);
        EXPECT_EQ(read(d, a.c_str()), "2");
        EXPECT_EQ(read(d, gone.c_str()), "");
        if (held) {
            EXPECT_EQ(raw(d, a.c_str()), "<none>");
            EXPECT_EQ(raw(d, gone.c_str()), "old");
            ASSERT_EQ(ldb_defer_end(), 0);
        }
        EXPECT_EQ(raw(d, a.c_str()), "2");
        EXPECT_EQ(raw(d, e.c_str()), "");
        EXPECT_EQ(raw(d, gone.c_str()), "<none>");
    }
    ldb_close(d);
}

// Threads writing at once, some holding their writes and some writing at once, while others'
// scopes end and write out: every write lands, and a thread's immediate write is on disk
// after its own held ones.
TEST(LdbDeferred, HeldAndImmediateWritesOfManyThreadsAllLand) {
    kuvtest::StoreDir dir;
    ldb_t *held = ldb_open("held");
    ldb_t *now = ldb_open("now");
    ASSERT_TRUE(held && now);
    ldb_set_deferrable(held, 0);
    const int threads = 6, per = 300;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([=] {
            for (int i = 0; i < per; i++) {
                std::string k = std::to_string(t) + "-" + std::to_string(i);
                ldb_defer_begin();
                ldb_update_record3(held, k.c_str(), -1, "h", 1);
                ldb_update_record3(held, "shared", -1, k.c_str(), int(k.size()));
                // Written at once, and only after this thread's held record.
                ldb_update_record_now(now, k.c_str(), -1, "n", 1);
                if (raw(held, k.c_str()) != "h") ADD_FAILURE() << k << " not written first";
                ldb_defer_end();
            }
        });
    for (auto &th : ts) th.join();
    int found_held = 0, found_now = 0;
    for (int t = 0; t < threads; t++)
        for (int i = 0; i < per; i++) {
            std::string k = std::to_string(t) + "-" + std::to_string(i);
            found_held += raw(held, k.c_str()) == "h";
            found_now += raw(now, k.c_str()) == "n";
        }
    EXPECT_EQ(found_held, threads * per);
    EXPECT_EQ(found_now, threads * per);
    EXPECT_NE(raw(held, "shared"), "<none>");
    ldb_close(held);
    ldb_close(now);
}

// A scope ends once its own held records are on disk, whichever thread's flush wrote them:
// one whose records another thread has written leaves the records held since by others to
// their holders, and a thread whose records are being written by another waits for that.
TEST(LdbDeferred, AScopeEndsOnceItsOwnRecordsAreWritten) {
    kuvtest::StoreDir dir;
    ldb_t *d = ldb_open("own");
    ASSERT_NE(d, nullptr);
    ldb_set_deferrable(d, 0);
    auto in_thread = [](auto fn) { std::thread(fn).join(); };
    ldb_defer_begin();
    ldb_update_record3(d, "mine", -1, "1", 1);
    in_thread([d] {
        ldb_defer_begin();
        ldb_update_record3(d, "theirs", -1, "1", 1);
        // Written out by a third party: both records go.
        std::thread([] { ldb_flush_deferred(); }).join();
        ldb_update_record3(d, "theirs-later", -1, "2", 1);
        EXPECT_EQ(raw(d, "theirs"), "1");
        // Left for the end of this thread's scope, which never comes before the next step.
    });
    EXPECT_EQ(raw(d, "mine"), "1");
    EXPECT_EQ(ldb_defer_end(), 0);
    EXPECT_EQ(raw(d, "theirs-later"), "<none>");
    EXPECT_EQ(read(d, "theirs-later"), "2");
    // A scope with a record of its own after it writes every record held.
    ldb_defer_begin();
    ldb_update_record3(d, "mine", -1, "3", 1);
    EXPECT_EQ(ldb_defer_end(), 0);
    EXPECT_EQ(raw(d, "mine"), "3");
    EXPECT_EQ(raw(d, "theirs-later"), "2");
    // Many threads ending scopes at once, some also writing out everything held half way:
    // each finds its own records, before and after that, on disk as its scope ends.
    const int threads = 6, per = 300;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([=] {
            for (int i = 0; i < per; i++) {
                std::string k = std::to_string(t) + "-" + std::to_string(i);
                ldb_defer_begin();
                ldb_update_record3(d, k.c_str(), -1, "h", 1);
                if ((i + t) % 3 == 0) ldb_flush_deferred();
                std::string after = k + "+";
                ldb_update_record3(d, after.c_str(), -1, "a", 1);
                EXPECT_EQ(ldb_defer_end(), 0);
                if (raw(d, k.c_str()) != "h" || raw(d, after.c_str()) != "a")
                    ADD_FAILURE() << k << " not on disk at its end";
            }
        });
    for (auto &th : ts) th.join();
    ldb_close(d);
}

// Many threads needing a flush at once, by ending their scopes, writing out what is held or
// writing at once: whichever of them writes, each finds every record of its scope on disk in
// both databases as the scope ends, its immediate writes land after its held ones, and every
// record's last value is there after a reopen. With far more threads than cores, holders and
// flushes are descheduled in the middle of a hold or a take, so the waits on both sides of
// the gate and for a flush end in sleeps and wake-ups.
void flush_at_once(int threads, int per) {
    kuvtest::StoreDir dir;
    ldb_t *first = ldb_open("first");
    ldb_t *second = ldb_open("second");
    ldb_t *now = ldb_open("now");
    ASSERT_TRUE(first && second && now);
    ldb_set_deferrable(second, 1);
    ldb_set_deferrable(first, 0);
    std::atomic<int> missing{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < per; i++) {
                std::string k = std::to_string(t) + "-" + std::to_string(i);
                std::string v = "v" + std::to_string(i);
                ldb_defer_begin();
                ldb_update_record3(first, k.c_str(), -1, v.c_str(), int(v.size()));
                ldb_update_record3(second, k.c_str(), -1, v.c_str(), int(v.size()));
                // Every thread's key of the same name: a record many flushes carry.
                ldb_update_record3(first, "shared", -1, k.c_str(), int(k.size()));
                switch ((i + t) % 4) {
                    case 1:
                        ldb_flush_deferred();
                        missing += raw(first, k.c_str()) != v;
                        break;
                    case 2:
                        ldb_update_record_now(now, k.c_str(), -1, "n", 1);
                        missing += raw(second, k.c_str()) != v;
                        break;
                    case 3:
                        // Removed again in the same scope: it never lands.
                        ldb_update_record3(second, k.c_str(), -1, nullptr, 0);
                        break;
                    default:
                        break;
                }
                if (ldb_defer_end() != 0) missing++;
                std::string want2 = (i + t) % 4 == 3 ? "<none>" : v;
                if (raw(first, k.c_str()) != v || raw(second, k.c_str()) != want2) {
                    ADD_FAILURE() << k << " not on disk at its scope's end";
                    missing++;
                }
            }
        });
    for (std::thread &th : ts) th.join();
    EXPECT_EQ(missing.load(), 0);
    ldb_close(first);
    ldb_close(second);
    ldb_close(now);
    first = ldb_open("first");
    second = ldb_open("second");
    now = ldb_open("now");
    ASSERT_TRUE(first && second && now);
    int found = 0;
    for (int t = 0; t < threads; t++)
        for (int i = 0; i < per; i++) {
            std::string k = std::to_string(t) + "-" + std::to_string(i);
            std::string v = "v" + std::to_string(i);
            bool removed = (i + t) % 4 == 3, immediate = (i + t) % 4 == 2;
            found += raw(first, k.c_str()) == v &&
                     raw(second, k.c_str()) == (removed ? "<none>" : v) &&
                     raw(now, k.c_str()) == (immediate ? "n" : "<none>");
        }
    EXPECT_EQ(found, threads * per);
    // The last write of the shared key is one of the threads' last scopes.
    std::string last = raw(first, "shared");
    EXPECT_EQ(last.substr(last.find('-') + 1), std::to_string(per - 1));
    ldb_close(first);
    ldb_close(second);
    ldb_close(now);
}

TEST(LdbDeferred, ThreadsFlushingAtOnceEachFindTheirRecordsOnDisk) {
    struct {
        int threads, per;
    } cases[] = {{8, 400}, {int(std::thread::hardware_concurrency()) * 6 + 2, 60}};
    for (auto c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads");
        flush_at_once(c.threads, c.per);
    }
}

// Flushes of many threads holding at once: the values of a key held one after another by any
// threads never go back, read through the held views or straight from each database, and a
// value is in the higher-ranked database only once the lower-ranked one has it, the two keys of
// a batch held together go out together; after a reopen both have the last value held.
TEST(LdbDeferred, FlushesAmongManyHoldersKeepEachKeysOrderAndRankOrder) {
    kuvtest::StoreDir dir;
    ldb_t *low = ldb_open("low");
    ldb_t *high = ldb_open("high");
    ASSERT_TRUE(low && high);
    ldb_set_deferrable(high, 1);
    ldb_set_deferrable(low, 0);
    const int threads = 6, per = 400, keys = 3;
    std::mutex order;  // values are held in the order they are drawn
    long drawn = 0;
    std::atomic<int> running{threads};
    std::atomic<int> faults{0};
    // read() gives "" for a key not there, raw() "<none>".
    auto value = [](const std::string &s) {
        return s.empty() || s == "<none>" ? 0L : std::stol(s);
    };
    std::thread reader([&] {
        long seen_raw[keys][2] = {}, seen_read[keys][2] = {};
        while (running.load() > 0) {
            for (int k = 0; k < keys; k++) {
                std::string key = "k" + std::to_string(k);
                long h = value(raw(high, key.c_str())), l = value(raw(low, key.c_str()));
                long rh = value(read(high, key.c_str())), rl = value(read(low, key.c_str()));
                if (l < h) faults++;  // high read first: low must have it by now
                if (h < seen_raw[k][1] || l < seen_raw[k][0]) faults++;
                if (rh < seen_read[k][1] || rl < seen_read[k][0]) faults++;
                seen_raw[k][0] = l;
                seen_raw[k][1] = h;
                seen_read[k][0] = rl;
                seen_read[k][1] = rh;
            }
            // Read one way and back: a batch split between flushes shows as a step between.
            for (int p = 0; p < 4; p++) {
                std::string a = "pair" + std::to_string(p) + "a", b = "pair" + std::to_string(p);
                long va = value(raw(high, a.c_str())), vb = value(raw(high, b.c_str()));
                long va2 = value(raw(high, a.c_str()));
                if (vb < va || va2 < vb) faults++;
            }
        }
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < per; i++) {
                ldb_defer_begin();
                {
                    std::lock_guard<std::mutex> g(order);
                    std::string v = std::to_string(++drawn), key = "k" + std::to_string(i % keys);
                    ldb_update_record3(low, key.c_str(), -1, v.c_str(), int(v.size()));
                    ldb_update_record3(high, key.c_str(), -1, v.c_str(), int(v.size()));
                    ldb_batch_t *batch = ldb_batch_create();
                    std::string a = "pair" + std::to_string(i % 4) + "a",
                                b = "pair" + std::to_string(i % 4);
                    ldb_batch_put(batch, a.data(), a.size(), v.data(), v.size());
                    ldb_batch_put(batch, b.data(), b.size(), v.data(), v.size());
                    ldb_write_batch(high, batch);
                    ldb_batch_destroy(batch);
                }
                if ((i + t) % 5 == 0) ldb_flush_deferred();
                if (ldb_defer_end() != 0) faults++;
            }
            running--;
        });
    for (std::thread &th : ts) th.join();
    reader.join();
    EXPECT_EQ(faults.load(), 0);
    std::string last[keys];
    for (int k = 0; k < keys; k++) last[k] = read(low, ("k" + std::to_string(k)).c_str());
    ldb_close(low);
    ldb_close(high);
    low = ldb_open("low");
    high = ldb_open("high");
    ASSERT_TRUE(low && high);
    long top = 0;
    for (int k = 0; k < keys; k++) {
        std::string key = "k" + std::to_string(k);
        EXPECT_EQ(raw(low, key.c_str()), last[k]) << key;
        EXPECT_EQ(raw(high, key.c_str()), last[k]) << key;
        top = std::max(top, value(last[k]));
    }
    EXPECT_EQ(top, long(threads) * per);
    ldb_close(low);
    ldb_close(high);
}

// Killed while writing out, the databases are each before or after the held writes, and a
// lower-ranked one goes first: a removal in the later database is never on disk without the
// update in the earlier one that the same scope made before it.
// A scope ended without waiting returns with its records still held (seen by reads) and the
// background writer puts them on disk with no further call from anyone; an inner end leaves
// them to the outer one; a close right after such an end finds them written.
TEST(LdbDeferred, AScopeEndedWithoutWaitingReachesDiskByItself) {
    kuvtest::StoreDir dir;
    ldb_t *d = ldb_open_deferrable("async", 0);
    ASSERT_TRUE(d);
    ldb_defer_end_async();  // no scope: nothing to do
    for (int round = 0; round < 3; round++) {
        std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
        ldb_defer_begin();
        ldb_defer_begin();
        ASSERT_EQ(ldb_update_record3(d, a.c_str(), -1, "1", 1), 0);
        ldb_defer_end_async();
        EXPECT_TRUE(ldb_deferring());
        ASSERT_EQ(ldb_update_record3(d, b.c_str(), -1, "2", 1), 0);
        ldb_update_record3(d, ("gone" + a).c_str(), -1, "x", 1);
        ldb_update_record3(d, ("gone" + a).c_str(), -1, nullptr, 0);
        ldb_defer_end_async();
        EXPECT_FALSE(ldb_deferring());
        EXPECT_EQ(read(d, a.c_str()), "1");
        EXPECT_EQ(read(d, b.c_str()), "2");
        // Only LevelDB is asked from here on.
        for (int i = 0; i < 1000 && raw(d, b.c_str()) == "<none>"; i++) usleep(10000);
        EXPECT_EQ(raw(d, a.c_str()), "1");
        EXPECT_EQ(raw(d, b.c_str()), "2");
        EXPECT_EQ(raw(d, ("gone" + a).c_str()), "<none>");
    }
    // Many threads ending scopes this way while another closes the database after them.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([d, t] {
            for (int i = 0; i < 200; i++) {
                ldb_defer_begin();
                std::string k = "t" + std::to_string(t) + ":" + std::to_string(i);
                ldb_update_record3(d, k.c_str(), -1, "v", 1);
                ldb_defer_end_async();
            }
        });
    for (std::thread &t : threads) t.join();
    ldb_close(d);
    d = ldb_open("async");
    ASSERT_TRUE(d);
    int missing = 0;
    for (int t = 0; t < 4; t++)
        for (int i = 0; i < 200; i++)
            missing += raw(d, ("t" + std::to_string(t) + ":" + std::to_string(i)).c_str()) != "v";
    EXPECT_EQ(missing, 0);
    ldb_close(d);
}

// The background writer goes to sleep after each flush while threads end scopes without
// waiting: each scope's records reach the disk by themselves however the end falls against
// the writer's going to sleep (a few pauses more before each end sweep that moment), also while
// other threads end scopes by waiting for their own flushes and sleep on its end in turn.
TEST(LdbDeferred, ScopesEndedWithoutWaitingReachDiskWhenTheWriterIsFallingAsleep) {
    kuvtest::StoreDir dir;
    ldb_t *d = ldb_open_deferrable("sleepy", 0);
    ASSERT_TRUE(d);
    const int async_threads = 3, waiting_threads = 2, rounds = 1200;
    std::atomic<int> lost{0}, late{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < async_threads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                std::string k = "a" + std::to_string(t) + "-" + std::to_string(i);
                ldb_defer_begin();
                ldb_update_record3(d, k.c_str(), -1, "v", 1);
                for (int p = (i * 7 + t * 13) % 96; p > 0; p--)
                    std::atomic_signal_fence(std::memory_order_seq_cst);
                ldb_defer_end_async();
                // Only LevelDB is asked; bounded: a lost wake-up leaves the record held.
                int n = 0;
                for (; n < 100000 && raw(d, k.c_str()) == "<none>"; n++)
                    if (n > 200) usleep(100);
                if (n == 100000) {
                    lost++;
                    return;
                }
            }
        });
    for (int t = 0; t < waiting_threads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                std::string k = "w" + std::to_string(t) + "-" + std::to_string(i);
                ldb_defer_begin();
                ldb_update_record3(d, k.c_str(), -1, "v", 1);
                if (ldb_defer_end() != 0 || raw(d, k.c_str()) != "v") late++;
            }
        });
    for (std::thread &th : ts) th.join();
    EXPECT_EQ(lost.load(), 0) << "a scope's records stayed held";
    EXPECT_EQ(late.load(), 0) << "a scope ended before its records were on disk";
    ldb_close(d);
}

// Threads ending scopes at the same moment: one of them writes, the others' records go with
// its flush or the next, and they wait for its end, spinning and then asleep. Each end must
// wake them: a round in which a thread is still waiting long after is counted (and the thread
// freed by a flush of this thread's), never left hanging. Pauses before each end, different per
// thread and round, sweep the moment a waiter goes to sleep against the writer's end.
TEST(LdbDeferred, ThreadsWaitingForAnotherThreadsFlushAreWokenByItsEnd) {
    kuvtest::StoreDir dir;
    ldb_t *d = ldb_open_deferrable("ends", 0);
    ASSERT_TRUE(d);
    const int threads = 4, rounds = 1500;
    std::atomic<int> go{-1}, finished{0}, late{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            for (int r = 0; r < rounds; r++) {
                for (int n = 0; go.load() < r && !stop.load(); n++)
                    if (n > 20000) std::this_thread::yield();
                if (stop.load()) return;
                std::string k = std::to_string(t) + "-" + std::to_string(r);
                ldb_defer_begin();
                ldb_update_record3(d, k.c_str(), -1, "v", 1);
                for (int p = (r * 5 + t * 29) % 160; p > 0; p--)
                    std::atomic_signal_fence(std::memory_order_seq_cst);
                if (ldb_defer_end() != 0 || raw(d, k.c_str()) != "v") late++;
                finished++;
            }
        });
    int stuck_at = -1;
    for (int r = 0; r < rounds && stuck_at < 0; r++) {
        go.store(r);
        int want = (r + 1) * threads;
        for (int n = 0; n < 100000 && finished.load() < want; n++)
            if (n > 1000) usleep(100);
        if (finished.load() < want) {
            // Freed by the end of a flush of its own, then the rounds stop.
            stuck_at = r;
            stop.store(true);
            ldb_defer_begin();
            ldb_update_record3(d, "rescue", -1, "r", 1);
            ldb_defer_end();
        }
    }
    for (std::thread &th : ts) th.join();
    EXPECT_EQ(stuck_at, -1) << "a thread still waited for a flush that had ended";
    EXPECT_EQ(late.load(), 0);
    ldb_close(d);
}

// A flush asked ahead writes, in the background, what every thread holds at that moment,
// scopes still open included, and returns at once; what is held after it stays held until
// its own flush. Asked with nothing held, or while a flush is under way, it asks for nothing,
// and the background writer still serves the scopes that end without waiting after it.
TEST(LdbDeferred, AFlushAskedAheadWritesWhatIsHeldWhileScopesStayOpen) {
    kuvtest::StoreDir dir;
    ldb_t *d = ldb_open_deferrable("ahead", 0);
    ASSERT_TRUE(d);
    ldb_flush_ahead();  // nothing held
    for (int round = 0; round < 3; round++) {
        std::string mine = "mine" + std::to_string(round), other = "other" + std::to_string(round),
                    later = "later" + std::to_string(round);
        std::mutex m;
        std::condition_variable cv;
        int step = 0;
        std::thread holder([&] {
            ldb_defer_begin();
            ldb_update_record3(d, other.c_str(), -1, "o", 1);
            {
                std::unique_lock<std::mutex> g(m);
                step = 1;
                cv.notify_all();
                cv.wait(g, [&] { return step == 2; });
            }
            EXPECT_EQ(ldb_defer_end(), 0);
        });
        {
            std::unique_lock<std::mutex> g(m);
            cv.wait(g, [&] { return step == 1; });
        }
        ldb_defer_begin();
        ASSERT_EQ(ldb_update_record3(d, mine.c_str(), -1, "m", 1), 0);
        ldb_flush_ahead();
        ldb_flush_ahead();  // under way or done: asks for nothing more
        // Only LevelDB is asked from here on.
        for (int i = 0;
             i < 1000 && (raw(d, mine.c_str()) == "<none>" || raw(d, other.c_str()) == "<none>");
             i++)
            usleep(10000);
        EXPECT_EQ(raw(d, mine.c_str()), "m");
        EXPECT_EQ(raw(d, other.c_str()), "o");
        ASSERT_EQ(ldb_update_record3(d, later.c_str(), -1, "l", 1), 0);
        EXPECT_EQ(raw(d, later.c_str()), "<none>") << "held after the flush asked ahead";
        EXPECT_EQ(read(d, later.c_str()), "l");
        EXPECT_EQ(ldb_defer_end(), 0);
        EXPECT_EQ(raw(d, later.c_str()), "l");
        {
            std::lock_guard<std::mutex> g(m);
            step = 2;
            cv.notify_all();
        }
        holder.join();
    }
    ldb_flush_ahead();  // nothing held again
    ldb_defer_begin();
    ldb_update_record3(d, "async", -1, "a", 1);
    ldb_defer_end_async();
    for (int i = 0; i < 1000 && raw(d, "async") == "<none>"; i++) usleep(10000);
    EXPECT_EQ(raw(d, "async"), "a");
    ldb_close(d);
}

// A mark names the flush that writes what was held when it was taken: the flush mark covers
// every thread's held records, a thread's held mark its own (also those of a scope it ended
// without waiting), and either is 0 once all it covers is written. A flush up to a mark writes
// what was held under it, and nothing once that is written: records held after stay held.
TEST(LdbDeferred, AFlushUpToAMarkWritesWhatWasHeldUnderItAndNoMore) {
    kuvtest::StoreDir dir;
    ldb_t *d = ldb_open_deferrable("marks", 0);
    ASSERT_TRUE(d);
    EXPECT_EQ(ldb_flush_mark(), 0);
    EXPECT_EQ(ldb_held_mark(), 0);
    EXPECT_EQ(ldb_flush_upto(0), 0);
    for (int round = 0; round < 3; round++) {
        std::string r = std::to_string(round), a = "a" + r, b = "b" + r, c = "c" + r;
        std::mutex m;
        std::condition_variable cv;
        int step = 0;
        long other_mark = -1;
        // Another thread holds a, and b after a's mark is written.
        std::thread holder([&] {
            auto to = [&](int s) {
                std::unique_lock<std::mutex> g(m);
                step = s;
                cv.notify_all();
                cv.wait(g, [&] { return step == s + 1; });
            };
            ldb_defer_begin();
            ldb_update_record3(d, a.c_str(), -1, "1", 1);
            to(1);
            ldb_update_record3(d, b.c_str(), -1, "2", 1);
            other_mark = ldb_held_mark();
            to(3);
            EXPECT_EQ(ldb_defer_end(), 0);
        });
        auto wait_step = [&](int s) {
            std::unique_lock<std::mutex> g(m);
            cv.wait(g, [&] { return step == s; });
        };
        auto next_step = [&] {
            std::lock_guard<std::mutex> g(m);
            step++;
            cv.notify_all();
        };
        wait_step(1);
        EXPECT_EQ(ldb_held_mark(), 0) << "this thread holds nothing";
        long mark = ldb_flush_mark();
        EXPECT_GT(mark, 0);
        // This thread's own record, held after the mark was taken.
        ldb_defer_begin();
        ldb_update_record3(d, c.c_str(), -1, "3", 1);
        long own = ldb_held_mark();
        EXPECT_GE(own, mark);
        EXPECT_EQ(ldb_flush_upto(mark), 0);
        EXPECT_EQ(raw(d, a.c_str()), "1");
        EXPECT_EQ(ldb_held_mark(), own == mark ? 0 : own);
        next_step();
        wait_step(3);
        EXPECT_GT(other_mark, mark);
        EXPECT_EQ(ldb_flush_upto(mark), 0) << "written already";
        EXPECT_EQ(raw(d, b.c_str()), "<none>") << "held after the mark";
        EXPECT_EQ(read(d, b.c_str()), "2");
        // Ended without waiting, the scope's records are still this thread's to wait for.
        std::string e = "e" + r;
        ldb_update_record3(d, e.c_str(), -1, "5", 1);
        long own2 = ldb_held_mark();
        EXPECT_GT(own2, mark);
        ldb_defer_end_async();
        long left = ldb_held_mark();
        EXPECT_TRUE(left == 0 ? raw(d, e.c_str()) == "5" : left == own2);
        EXPECT_EQ(ldb_flush_upto(left), 0);
        EXPECT_EQ(raw(d, e.c_str()), "5");
        EXPECT_EQ(raw(d, c.c_str()), "3");
        EXPECT_EQ(ldb_held_mark(), 0);
        next_step();
        holder.join();
        EXPECT_EQ(raw(d, b.c_str()), "2");
        EXPECT_EQ(ldb_flush_mark(), 0);
    }
    ldb_close(d);
}

// A log's records (LDB_RANK_LOOSE) go out by a writer of their own: no mark covers them and a
// scope's end does not wait for them, yet they are read while held and reach the disk by
// themselves; a scope ended with ldb_defer_end_written, a flush of everything and an immediate
// write to the log have them on disk as they return, the immediate write landing last.
TEST(LdbDeferred, ALogsRecordsReachDiskByThemselvesAndNoMarkCoversThem) {
    kuvtest::StoreDir dir;
    ldb_t *store = ldb_open_deferrable("store", 1);
    ldb_t *log = ldb_open_deferrable_plain("log", LDB_RANK_LOOSE);
    ASSERT_TRUE(store && log);
    auto on_disk_soon = [log](const std::string &k, const char *want) {
        for (int i = 0; i < 1000 && raw(log, k.c_str()) != want; i++) usleep(10000);
        return raw(log, k.c_str());
    };
    for (int round = 0; round < 3; round++) {
        std::string r = std::to_string(round), l = "l" + r, s = "s" + r;
        ldb_defer_begin();
        ASSERT_EQ(ldb_update_record3(log, l.c_str(), -1, "1", 1), 0);
        EXPECT_EQ(ldb_flush_mark(), 0) << "the log's records answer no one";
        EXPECT_EQ(ldb_held_mark(), 0);
        ASSERT_EQ(ldb_update_record3(store, s.c_str(), -1, "2", 1), 0);
        EXPECT_GT(ldb_held_mark(), 0);
        EXPECT_EQ(ldb_defer_end(), 0);
        EXPECT_EQ(raw(store, s.c_str()), "2");
        EXPECT_EQ(read(log, l.c_str()), "1");
        EXPECT_EQ(on_disk_soon(l, "1"), "1");
    }
    struct Case {
        const char *key;
        int (*end)(void);
    } cases[] = {
        {"written", [] { return ldb_defer_end_written(); }},
        {"flushed", [] { return ldb_flush_deferred() | ldb_defer_end(); }},
    };
    for (const Case &c : cases) {
        ldb_defer_begin();
        ldb_update_record3(log, c.key, -1, "1", 1);
        EXPECT_EQ(c.end(), 0);
        EXPECT_EQ(raw(log, c.key), "1") << c.key;
    }
    for (int i = 0; i < 50; i++) {
        ldb_defer_begin();
        ldb_update_record3(log, "k", -1, "held", 4);
        ldb_defer_end();
        ASSERT_EQ(ldb_update_record_now(log, "k", -1, "now", 3), 0);
        ASSERT_EQ(raw(log, "k"), "now") << i;
    }
    ldb_close(log);
    ldb_close(store);
}

TEST(LdbDeferred, LowerRankIsOnDiskFirstAcrossSigkill) {
    for (int round = 0; round < 4; round++) {
        kuvtest::StoreDir dir;
        auto r = kuvtest::run_and_kill(
            [](int fd) {
                ldb_t *reports = ldb_open("reports");
                ldb_t *entries = ldb_open("entries");
                if (!reports || !entries) _exit(2);
                ldb_set_deferrable(entries, 1);
                ldb_set_deferrable(reports, 0);
                ldb_update_record_now(entries, "0", -1, "queued", 6);
                for (int i = 0;; i++) {
                    std::string k = std::to_string(i), next = std::to_string(i + 1);
                    // Queued before the scope of the one before it ends: the entry of the
                    // step the kill cuts short is surely there.
                    ldb_update_record_now(entries, next.c_str(), -1, "queued", 6);
                    ldb_defer_begin();
                    // The removal is made first; its rank still puts it last.
                    ldb_update_record3(entries, k.c_str(), -1, nullptr, 0);
                    ldb_update_record3(reports, k.c_str(), -1, "answered", 8);
                    ldb_defer_end();
                    kuvtest::crash_ack(fd, k);
                }
            },
            20 + round * 37, 2000);
        ASSERT_TRUE(r.killed);
        ldb_t *reports = ldb_open("reports");
        ldb_t *entries = ldb_open("entries");
        ASSERT_TRUE(reports && entries);
        for (const std::string &k : r.acked) {
            EXPECT_EQ(raw(entries, k.c_str()), "<none>") << k;
            EXPECT_EQ(raw(reports, k.c_str()), "answered") << k;
        }
        std::string cut = std::to_string(r.acked.size());
        if (raw(entries, cut.c_str()) == "<none>") {
            EXPECT_EQ(raw(reports, cut.c_str()), "answered");
        }
        ldb_close(reports);
        ldb_close(entries);
    }
}

// What a database was asked against what reached LevelDB: a key written again while held
// costs LevelDB one record, a read of a held key does not reach it, and each database counts
// its own.
TEST(LdbCounts, HeldRewritesReachLevelDbOnceAndHeldReadsAreTold) {
    kuvtest::StoreDir dir;
    ldb_set_counting(1);
    ldb_t *d = ldb_open("counted");
    ldb_t *other = ldb_open("other");
    ASSERT_NE(d, nullptr);
    ASSERT_NE(other, nullptr);
    ldb_set_deferrable(d, 0);
    ldb_counts_t c{};
    ASSERT_EQ(ldb_counts(d, &c, 0), 0);
    EXPECT_EQ(c.puts + c.deletes + c.writes + c.holds + c.reads, 0u);

    ASSERT_EQ(ldb_update_record_now(d, "a", -1, "12345", 5), 0);
    ASSERT_EQ(ldb_update_record_now(d, "a", -1, nullptr, 0), 0);
    const ldb_record_t recs[] = {{"b", 1, "xy", 2}, {"c", 1, nullptr, -1}};
    ASSERT_EQ(ldb_write_records(d, recs, 2), 0);
    EXPECT_EQ(read(d, "a"), "");
    ldb_defer_begin();
    for (const char *v : {"1", "22", "333"}) ldb_update_record3(d, "k", -1, v, int(strlen(v)));
    ldb_update_record3(d, "j", -1, "x", 1);
    ldb_update_record3(d, "j", -1, nullptr, 0);
    EXPECT_EQ(read(d, "k"), "333");
    ASSERT_EQ(ldb_defer_end(), 0);
    EXPECT_EQ(read(d, "k"), "333");
    ASSERT_EQ(ldb_update_record_now(other, "z", -1, "1", 1), 0);

    ASSERT_EQ(ldb_counts(d, &c, 0), 0);
    EXPECT_EQ(c.puts, 3u);     // a, b, k
    EXPECT_EQ(c.deletes, 2u);  // a, c
    EXPECT_EQ(c.dropped, 1u);  // j: put and removed while held, never on disk
    EXPECT_EQ(c.bytes, 6u + 1 + 3 + 1 + 4);
    EXPECT_EQ(c.writes, 4u);  // two alone, one batch, one flush
    EXPECT_EQ(c.holds, 5u);
    EXPECT_EQ(c.folded, 3u);
    EXPECT_EQ(c.reads, 3u);
    EXPECT_EQ(c.held_reads, 1u);
    ldb_counts_t o{};
    ASSERT_EQ(ldb_counts(other, &o, 0), 0);
    EXPECT_EQ(o.puts, 1u);
    EXPECT_EQ(o.writes, 1u);
    EXPECT_EQ(o.holds + o.reads + o.deletes, 0u);

    ASSERT_EQ(ldb_counts(d, nullptr, 1), 0);
    ldb_set_counting(0);
    ASSERT_EQ(ldb_update_record_now(d, "a", -1, "1", 1), 0);
    ASSERT_EQ(ldb_counts(d, &c, 0), 0);
    EXPECT_EQ(c.puts + c.deletes + c.bytes + c.writes + c.holds + c.reads, 0u);
    ldb_close(other);
    EXPECT_EQ(ldb_counts(other, &o, 0), -1);
    ldb_close(d);
}

// What a flush writes for a key put and removed while held: nothing when LevelDB never had
// the key, the removal when it has it (stored before the scope, or put by an earlier flush),
// and a key whose first held write was a removal keeps it. Every case lands as the writes
// left it, reopened too.
TEST(LdbCounts, AKeyPutAndRemovedWhileHeldCostsNothingUnlessStored) {
    kuvtest::StoreDir dir;
    ldb_set_counting(1);
    ldb_t *d = ldb_open("gone");
    ASSERT_NE(d, nullptr);
    ldb_set_deferrable(d, 0);
    struct Case {
        const char *name;
        const char *stored;  // written at once before the scopes, or nullptr
        // Scopes one after another (each ended, so its flush is made), each a list of writes:
        // a value, or nullptr for a removal.
        std::vector<std::vector<const char *>> scopes;
        const char *want;
        unsigned long long puts, deletes, dropped, writes;  // of the scopes' flushes
    } cases[] = {
        {"put, removal", nullptr, {{"1", nullptr}}, "<none>", 0, 0, 1, 0},
        {"put, removal, put, removal",
         nullptr,
         {{"1", nullptr, "2", nullptr}},
         "<none>",
         0,
         0,
         1,
         0},
        {"put, removal, put", nullptr, {{"1", nullptr, "2"}}, "2", 1, 0, 0, 1},
        {"stored, then put, removal", "old", {{"1", nullptr}}, "<none>", 0, 1, 0, 1},
        {"put flushed, then removal", nullptr, {{"1"}, {nullptr}}, "<none>", 1, 1, 0, 2},
        {"put flushed, then put, removal", nullptr, {{"1"}, {"2", nullptr}}, "<none>", 1, 1, 0, 2},
        {"removal, put, removal", "old", {{nullptr, "1", nullptr}}, "<none>", 0, 1, 0, 1},
        {"removal, put, removal, never stored",
         nullptr,
         {{nullptr, "1", nullptr}},
         "<none>",
         0,
         1,
         0,
         1},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string key = "k" + std::to_string(n++);
        if (c.stored) {
            ASSERT_EQ(ldb_update_record_now(d, key.c_str(), -1, c.stored, int(strlen(c.stored))),
                      0);
        }
        ASSERT_EQ(ldb_counts(d, nullptr, 1), 0);
        for (const auto &scope : c.scopes) {
            ldb_defer_begin();
            for (const char *v : scope) {
                ldb_update_record3(d, key.c_str(), -1, v, v ? int(strlen(v)) : 0);
                EXPECT_EQ(read(d, key.c_str()), v ? v : "");
            }
            ASSERT_EQ(ldb_defer_end(), 0);
        }
        EXPECT_EQ(raw(d, key.c_str()), c.want);
        ldb_counts_t got{};
        ASSERT_EQ(ldb_counts(d, &got, 0), 0);
        EXPECT_EQ(got.puts, c.puts);
        EXPECT_EQ(got.deletes, c.deletes);
        EXPECT_EQ(got.dropped, c.dropped);
        EXPECT_EQ(got.writes, c.writes);
    }
    // A flush carrying a dropped removal beside other records writes those.
    ASSERT_EQ(ldb_counts(d, nullptr, 1), 0);
    ldb_defer_begin();
    ldb_update_record3(d, "x", -1, "1", 1);
    ldb_update_record3(d, "x", -1, nullptr, 0);
    ldb_update_record3(d, "y", -1, "2", 1);
    ASSERT_EQ(ldb_defer_end(), 0);
    ldb_counts_t got{};
    ASSERT_EQ(ldb_counts(d, &got, 0), 0);
    EXPECT_EQ(got.puts, 1u);
    EXPECT_EQ(got.deletes, 0u);
    EXPECT_EQ(got.dropped, 1u);
    EXPECT_EQ(got.writes, 1u);
    ldb_close(d);
    ldb_set_counting(0);
    ldb_t *again = ldb_open("gone");
    ASSERT_NE(again, nullptr);
    for (int i = 0; i < n; i++)
        EXPECT_EQ(raw(again, ("k" + std::to_string(i)).c_str()), cases[i].want) << cases[i].name;
    EXPECT_EQ(raw(again, "x"), "<none>");
    EXPECT_EQ(raw(again, "y"), "2");
    ldb_close(again);
}

// Killed at any point of scopes that each rewrite a key, put and remove a key of their own
// and move a marker from the key of the scope before to their own: the database holds the
// state of the last scope written whole, never a value a scope replaced, nor a key put and
// removed within one scope, and at least the last scope that ended.
TEST(LdbDeferred, AKillBetweenFlushesLeavesTheLastFlushWhole) {
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        kuvtest::StoreDir dir;
        auto r = kuvtest::run_and_kill(
            [](int fd) {
                ldb_t *d = ldb_open("steps");
                if (!d) _exit(2);
                ldb_set_deferrable(d, 0);
                for (int i = 1;; i++) {
                    std::string n = std::to_string(i), before = std::to_string(i - 1);
                    ldb_defer_begin();
                    ldb_update_record3(d, "k", -1, (n + "a").c_str(), int(n.size()) + 1);
                    ldb_update_record3(d, "k", -1, (n + "b").c_str(), int(n.size()) + 1);
                    ldb_update_record3(d, ("t" + n).c_str(), -1, "x", 1);
                    ldb_update_record3(d, ("t" + n).c_str(), -1, nullptr, 0);
                    ldb_update_record3(d, ("s" + n).c_str(), -1, "x", 1);
                    ldb_update_record3(d, ("s" + before).c_str(), -1, nullptr, 0);
                    if (ldb_defer_end() != 0) _exit(3);
                    kuvtest::crash_ack(fd, n);
                }
            },
            15 + round * 40, 1500);
        ASSERT_TRUE(r.killed);
        ASSERT_FALSE(r.acked.empty());
        int last_acked = std::stoi(r.acked.back());
        ldb_t *d = ldb_open("steps");
        ASSERT_NE(d, nullptr);
        std::vector<std::string> keys;
        ldb_foreach(
            d,
            [](const char *k, size_t kl, const char *, size_t, time_t, void *arg) {
                static_cast<std::vector<std::string> *>(arg)->emplace_back(k, kl);
                return true;
            },
            &keys);
        std::string k = raw(d, "k");
        ASSERT_GE(k.size(), 2u);
        EXPECT_EQ(k.back(), 'b') << k;
        int landed = std::stoi(k.substr(0, k.size() - 1));
        EXPECT_GE(landed, last_acked);
        EXPECT_LE(landed, last_acked + 1);
        std::set<std::string> want = {"k", "s" + std::to_string(landed)};
        EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), want);
        EXPECT_EQ(keys.size(), want.size());
        ldb_close(d);
    }
}

// Background work on a thread a database: several threads fill three databases with enough
// to write out memory tables and merge tables in each (a quarter of the records removed
// again, some writes held in scopes, some in batches), each database's work runs on its own
// thread, the closes come right behind the last writes, and reopened every database holds
// exactly what was written.
constexpr int kBusyThreads = 4;
constexpr int kBusyRecords = 9000;  // a thread's, per database: about 4 MB each, 16 MB in all

std::string busy_key(int t, int i) {
    return "t" + std::to_string(t) + ":" + std::to_string(i);
}

// Letters that do not compress away: the tables are about as large as the records.
std::string busy_value(const char *db, int t, int i) {
    std::string v = std::string(db) + "/" + busy_key(t, i) + "/";
    uint32_t x = uint32_t(t * 1000003 + i) * 2654435761u + 1;
    while (v.size() < 440) {
        x = x * 1664525u + 1013904223u;
        v += char('a' + (x >> 24) % 26);
    }
    return v;
}

bool busy_removed(int i) {
    return i % 4 == 3;
}

void fill_busy(ldb_t *const dbs[3], const char *const names[3], int first_thread) {
    std::vector<std::thread> threads;
    for (int t = first_thread; t < first_thread + kBusyThreads; t++)
        threads.emplace_back([dbs, names, t] {
            ldb_batch_t *batch = ldb_batch_create();
            for (int i = 0; i < kBusyRecords; i++) {
                std::string k = busy_key(t, i);
                bool scoped = i % 3 == 1;
                if (scoped) ldb_defer_begin();
                for (int d = 0; d < 3; d++) {
                    std::string v = busy_value(names[d], t, i);
                    if (i % 5 == 2) {
                        ldb_batch_clear(batch);
                        ldb_batch_put(batch, k.data(), k.size(), v.data(), v.size());
                        ldb_write_batch(dbs[d], batch);
                    } else {
                        ldb_update_record3(dbs[d], k.c_str(), -1, v.data(), int(v.size()));
                    }
                }
                if (scoped) ldb_defer_end();
                if (i >= 40 && busy_removed(i - 40)) {
                    std::string gone = busy_key(t, i - 40);
                    for (int d = 0; d < 3; d++)
                        ldb_update_record3(dbs[d], gone.c_str(), -1, nullptr, 0);
                }
            }
            for (int i = kBusyRecords - 40; i < kBusyRecords; i++)
                if (busy_removed(i))
                    for (int d = 0; d < 3; d++)
                        ldb_update_record3(dbs[d], busy_key(t, i).c_str(), -1, nullptr, 0);
            ldb_batch_destroy(batch);
        });
    for (std::thread &th : threads) th.join();
}

// The records of the threads numbered from first_thread that are not where they should be.
int busy_misses(ldb_t *db, const char *name, int first_thread) {
    int misses = 0;
    for (int t = first_thread; t < first_thread + kBusyThreads; t++)
        for (int i = 0; i < kBusyRecords; i++) {
            std::string want = busy_removed(i) ? "<none>" : busy_value(name, t, i);
            misses += raw(db, busy_key(t, i).c_str()) != want;
        }
    return misses;
}

int walk_count(ldb_t *db) {
    return ldb_foreach(
        db, [](const char *, size_t, const char *, size_t, time_t, void *) { return true; },
        nullptr);
}

TEST(LdbBackground, BusyDatabasesEachWorkOnAThreadOfTheirOwnAndKeepEveryRecordAcrossClose) {
    kuvtest::StoreDir dir;
    const char *const names[3] = {"entries", "reports", "routelog"};
    // LevelDB's usual write buffer (the road's stores have a larger one): a few memory tables
    // to write out each, and merges.
    ldb_t *dbs[3] = {ldb_open(names[0]), ldb_open(names[1]), ldb_open(names[2])};
    ASSERT_TRUE(dbs[0] && dbs[1] && dbs[2]);
    ldb_set_deferrable(dbs[1], 0);
    ldb_set_deferrable(dbs[2], 1);
    EXPECT_EQ(ldb_background_threads(), 0) << "started before any work";
    fill_busy(dbs, names, 0);
    // Each database has written out at least one memory table by now.
    EXPECT_EQ(ldb_background_threads(), 3);
    for (ldb_t *db : dbs) ldb_close(db);
    EXPECT_EQ(ldb_background_threads(), 0) << "a closed database's thread is left";

    const int kept = kBusyThreads * (kBusyRecords - kBusyRecords / 4);
    for (int d = 0; d < 3; d++) {
        ldb_t *db = ldb_open2(names[d], 0);
        ASSERT_TRUE(db) << names[d];
        EXPECT_EQ(busy_misses(db, names[d], 0), 0) << names[d];
        EXPECT_EQ(walk_count(db), kept) << names[d];
        ldb_close(db);
    }
}

// The daemon forks after its stores are open (the child goes on, the parent leaves), and
// forks helpers later: a child has none of its parent's threads. A child forked while the
// databases are busy writes on, past several memory tables, and closes them, with threads
// of its own and nothing left waiting for one of the parent's; every record from before the
// fork and from the child is there afterwards. The parent does not touch the databases
// after the fork (they are the child's) but to let go of its handles.
TEST(LdbBackground, AChildForkedWhileDatabasesAreBusyWritesOnAndClosesThem) {
    kuvtest::StoreDir dir;
    const char *const names[3] = {"entries", "reports", "routelog"};
    ldb_t *dbs[3] = {ldb_open(names[0]), ldb_open(names[1]), ldb_open(names[2])};
    ASSERT_TRUE(dbs[0] && dbs[1] && dbs[2]);
    fill_busy(dbs, names, 0);
    int status = kuvtest::run_in_child([&] {
        fill_busy(dbs, names, kBusyThreads);
        if (ldb_background_threads() != 3) _exit(5);
        for (int d = 0; d < 3; d++)
            if (busy_misses(dbs[d], names[d], 0) != 0 ||
                busy_misses(dbs[d], names[d], kBusyThreads) != 0)
                _exit(6);
        // Reopened once the parent has let go of them (LevelDB's lock is the parent's).
        for (ldb_t *db : dbs) ldb_close(db);
        if (ldb_background_threads() != 0) _exit(7);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (ldb_t *db : dbs) ldb_close(db);
    for (int d = 0; d < 3; d++) {
        ldb_t *db = ldb_open2(names[d], 0);
        ASSERT_TRUE(db) << names[d];
        EXPECT_EQ(busy_misses(db, names[d], 0), 0) << names[d];
        EXPECT_EQ(busy_misses(db, names[d], kBusyThreads), 0) << names[d];
        ldb_close(db);
    }
}

// The writer of held records is a thread too: in a child forked after the parent started its
// own, a scope ended without waiting still reaches the disk by itself.
TEST(LdbBackground, AChildsScopeEndedWithoutWaitingReachesDiskByItself) {
    kuvtest::StoreDir dir;
    ldb_t *d = ldb_open_deferrable("async", 0);
    ASSERT_TRUE(d);
    ldb_defer_begin();
    ldb_update_record3(d, "parent", -1, "p", 1);
    ldb_defer_end_async();
    for (int i = 0; i < 1000 && raw(d, "parent") == "<none>"; i++) usleep(10000);
    ASSERT_EQ(raw(d, "parent"), "p");
    int status = kuvtest::run_in_child([&] {
        ldb_defer_begin();
        ldb_update_record3(d, "child", -1, "c", 1);
        ldb_defer_end_async();
        for (int i = 0; i < 1000 && raw(d, "child") == "<none>"; i++) usleep(10000);
        _exit(raw(d, "child") == "c" ? 0 : 3);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ldb_close(d);
}

// Threads of this process, as the kernel counts them.
int task_count() {
    int n = 0;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (struct dirent *e = readdir(dir))
            if (e->d_name[0] != '.') n++;
        closedir(dir);
    }
    return n;
}

// Waits a bounded time for the process to be down to n threads.
bool back_to_threads(int n) {
    for (int i = 0; i < 500 && task_count() != n; i++) usleep(10000);
    return task_count() == n;
}

// The writers of held records end with the last deferrable database of their domain and are
// joined by its close: nothing is left to write into a database being freed, and nothing runs
// on past the stores. A scope ended without waiting after that starts a writer again. In a
// child, a process of one thread (and a sanitizer's own), so that no other test's threads are
// counted.
TEST(LdbBackground, TheWritersOfHeldRecordsEndWithTheirDomainsLastDatabase) {
    kuvtest::StoreDir dir;
    int status = kuvtest::run_in_child([&] {
        // A thread started and joined first: a sanitizer's own thread, started with the
        // first, is then counted in.
        std::thread([] {}).join();
        const int alone = task_count();
        for (int round = 0; round < 2; round++) {
            ldb_t *bound = ldb_open_deferrable("bound", 0);
            ldb_t *loose = ldb_open_deferrable("loose", LDB_RANK_LOOSE);
            if (!bound || !loose) _exit(3);
            std::string key = "k" + std::to_string(round);
            ldb_defer_begin();
            ldb_update_record3(bound, key.c_str(), -1, "b", 1);
            ldb_update_record3(loose, key.c_str(), -1, "l", 1);
            ldb_defer_end_async();
            for (int i = 0; i < 1000 && (raw(bound, key.c_str()) == "<none>" ||
                                         raw(loose, key.c_str()) == "<none>");
                 i++)
                usleep(10000);
            if (raw(bound, key.c_str()) != "b" || raw(loose, key.c_str()) != "l") _exit(4);
            if (task_count() < alone + 2) _exit(5);  // a writer for each domain at least
            ldb_close(loose);
            ldb_close(bound);
            if (!back_to_threads(alone)) _exit(6);
        }
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
