#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/memory.h"
#include "support/testdir.h"

TEST(Memory, StringCopies) {
    EXPECT_EQ(xstrdup(nullptr), nullptr);
    char *s = xstrdup("abc");
    EXPECT_STREQ(s, "abc");
    zot_free_ptr(&s);
    EXPECT_EQ(s, nullptr);
    zot_free_ptr(nullptr);

    char *n = xstrndup("a\0bc", 3);
    EXPECT_EQ(std::string(n, 4), std::string("a\0b\0", 4));
    free_char_ptr(&n);
    EXPECT_EQ(n, nullptr);
}

TEST(TestDirFixture, MakesAndRemovesItsBaseDirectory) {
    std::string path;
    {
        kuvtest::TestDir dir;
        path = dir.path();
        EXPECT_EQ(std::string(getenv("KUVDIR")), path);
        EXPECT_TRUE(std::filesystem::is_directory(dir.logdir()));
        EXPECT_TRUE(std::filesystem::is_directory(dir.spooldir()));
        dir.write("server.cfg", "LOGLEVEL=4\n");
        EXPECT_EQ(dir.read("server.cfg"), "LOGLEVEL=4\n");
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Blocks come from regions, each block whole and apart from every other; a region whose
// blocks have all come back is unmapped beyond the spare ones, and blocks given back are
// taken again before a new region is mapped.
TEST(BlockPool, RegionsGrowAndShrinkWithTheBlocksOut) {
    blockpool_t *pool = blockpool_create(1000, 64 << 10, 1);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(blockpool_regions(pool), 0);
    std::vector<char *> out;
    while (blockpool_regions(pool) < 2) {
        auto *p = static_cast<char *>(blockpool_take(pool));
        ASSERT_NE(p, nullptr);
        out.push_back(p);
    }
    size_t perregion = out.size() - 1;
    ASSERT_GT(perregion, 10u);
    while (out.size() < 3 * perregion) out.push_back(static_cast<char *>(blockpool_take(pool)));
    EXPECT_EQ(blockpool_regions(pool), 3);
    std::set<char *> seen;
    for (size_t i = 0; i < out.size(); i++) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(out[i]) % 64, 0u);
        EXPECT_TRUE(seen.insert(out[i]).second);
        memset(out[i], static_cast<int>(i & 0xff), 1000);
    }
    for (size_t i = 0; i < out.size(); i++) {
        bool intact = true;
        for (int b = 0; b < 1000; b++) intact &= out[i][b] == static_cast<char>(i & 0xff);
        EXPECT_TRUE(intact) << "block " << i;
    }
    // Every other block back: no region empties, and the next takes map nothing.
    for (size_t i = 0; i < out.size(); i += 2) blockpool_give(pool, out[i]);
    for (size_t i = 0; i < out.size(); i += 2) out[i] = static_cast<char *>(blockpool_take(pool));
    EXPECT_EQ(blockpool_regions(pool), 3);
    // All back: one region is kept as the spare.
    for (char *p : out) blockpool_give(pool, p);
    EXPECT_EQ(blockpool_regions(pool), 1);
    out.clear();
    for (size_t i = 0; i < perregion; i++) out.push_back(static_cast<char *>(blockpool_take(pool)));
    EXPECT_EQ(blockpool_regions(pool), 1);
    for (char *p : out) blockpool_give(pool, p);
    blockpool_destroy(pool);
}

// Blocks taken and given back a batch at a time: a batch that needs regions mapped in its
// midst gets them, each block apart from the others, and a batch given back that empties
// more regions than are unmapped at once unmaps every one beyond the spare.
TEST(BlockPool, BatchesSpanRegions) {
    blockpool_t *pool = blockpool_create(1000, 4096, 1);  // three blocks a region
    ASSERT_NE(pool, nullptr);
    std::vector<void *> out(40, nullptr);
    EXPECT_EQ(blockpool_take_many(pool, out.data(), 1), 1);
    EXPECT_EQ(blockpool_take_many(pool, out.data() + 1, 39), 39);
    EXPECT_EQ(blockpool_regions(pool), 14);
    std::set<void *> seen(out.begin(), out.end());
    EXPECT_EQ(seen.size(), out.size());
    EXPECT_EQ(seen.count(nullptr), 0u);
    for (size_t i = 0; i < out.size(); i++) memset(out[i], int(i), 1000);
    for (size_t i = 0; i < out.size(); i++)
        EXPECT_EQ(static_cast<unsigned char *>(out[i])[999], i) << "block " << i;
    blockpool_give_many(pool, out.data() + 20, 20);
    blockpool_give_many(pool, out.data(), 20);
    EXPECT_EQ(blockpool_regions(pool), 1);
    EXPECT_EQ(blockpool_take_many(pool, out.data(), 3), 3);
    EXPECT_EQ(blockpool_regions(pool), 1);
    blockpool_give_many(pool, out.data(), 3);
    blockpool_destroy(pool);
}

// Threads taking and giving blocks at once each get blocks of their own.
TEST(BlockPool, ThreadsShareOnePool) {
    blockpool_t *pool = blockpool_create(256, 16 << 10, 0);
    std::atomic<int> damaged{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            std::vector<unsigned char *> mine;
            for (int round = 0; round < 2000; round++) {
                if (t % 2 && mine.size() < 40 && round % 7 == 0) {
                    // Odd threads also move batches, as a thread's spares do.
                    void *batch[8];
                    int got = blockpool_take_many(pool, batch, 8);
                    for (int i = 0; i < got; i++) {
                        memset(batch[i], t + 1, 256);
                        mine.push_back(static_cast<unsigned char *>(batch[i]));
                    }
                } else if (t % 2 && mine.size() >= 8 && round % 7 == 3) {
                    blockpool_give_many(pool, reinterpret_cast<void **>(&mine[mine.size() - 8]), 8);
                    mine.resize(mine.size() - 8);
                } else if (mine.size() < 50 && (round % 3 != 2 || mine.empty())) {
                    auto *p = static_cast<unsigned char *>(blockpool_take(pool));
                    memset(p, t + 1, 256);
                    mine.push_back(p);
                } else {
                    unsigned char *p = mine.back();
                    mine.pop_back();
                    for (int b = 0; b < 256; b++)
                        if (p[b] != t + 1) {
                            damaged++;
                            break;
                        }
                    blockpool_give(pool, p);
                }
            }
            for (unsigned char *p : mine) blockpool_give(pool, p);
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(damaged, 0);
    EXPECT_EQ(blockpool_regions(pool), 0);
    blockpool_destroy(pool);
}

// Blocks kept by a thread that ends are freed with it (the leak checker sees any left); blocks
// given back on one thread are taken on another through the shared stock.
TEST(ReuseStock, BlocksMoveBetweenThreadsAndGoWithTheirThread) {
    struct tag;
    using stock = ReuseStock<tag, 8, 16>;
    std::vector<void *> made;
    for (int i = 0; i < 40; i++) made.push_back(zot_malloc(64));
    std::thread giver([&] {
        for (void *p : made) stock::give(p);
    });
    giver.join();
    // Of 40 given, 8 stayed with the giver (freed as it ended), 16 reached the stock and the
    // rest were freed: another thread takes the stock's.
    std::set<void *> taken;
    std::thread taker([&] {
        for (void *p; (p = stock::take()) != nullptr;) taken.insert(p);
    });
    taker.join();
    EXPECT_EQ(taken.size(), 16u);
    for (void *p : taken) EXPECT_NE(std::find(made.begin(), made.end(), p), made.end());
    for (void *p : taken) zot_free(p);
}
