// The report index's map of records by id, against std::unordered_map as the reference:
// random inserts and removals, with hashes that collide on purpose (long probe runs that wrap
// around the table's end, which is where a removal that moves slots back can lose an entry).
#include "messages/dlr-idindex.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct Val {
    int n = 0;
};

// Mixed by the index's multiplier, this hash comes out all ones.
constexpr uint64_t kLastSlot = 0x0e217c1e66c88cc3ull;

struct HashCase {
    const char *name;
    uint64_t (*hash)(int key);
};

const HashCase kHashes[] = {
    {"spread", [](int k) { return std::hash<std::string>{}(std::to_string(k)); }},
    {"seven hashes", [](int k) { return uint64_t(k % 7); }},
    {"one hash", [](int) { return uint64_t(42); }},
    // A hash whose home is the table's last slot (whatever its size) and one whose home is
    // its first: the runs from the end wrap into those from the start.
    {"first and last slot", [](int k) { return k % 2 ? kLastSlot : uint64_t(0); }},
};

TEST(DlrIdIndex, AgreesWithAMapThroughRandomInsertsAndRemovals) {
    for (const HashCase &c : kHashes) {
        SCOPED_TRACE(c.name);
        dlridx::IdIndex<Val> idx;
        std::unordered_map<int, Val *> ref;
        std::mt19937 rng(7);
        const int keys = c.hash(1) == c.hash(2) ? 300 : 5000;
        for (int round = 0; round < 6; round++) {
            for (int i = 0; i < keys; i++) {
                int k = int(rng() % unsigned(keys));
                std::string id = std::to_string(k);
                if (rng() % 3 == 0) {
                    auto it = ref.find(k);
                    Val *v = it == ref.end() ? nullptr : it->second;
                    Val none;
                    EXPECT_EQ(idx.erase(id, c.hash(k), v ? v : &none), v != nullptr);
                    if (v) ref.erase(it);
                } else {
                    Val *v = idx.emplace(id, c.hash(k));
                    auto it = ref.find(k);
                    if (it != ref.end()) {
                        // Already there: the same entry, where it was made.
                        EXPECT_EQ(v, it->second);
                    } else {
                        v->n = k;
                        ref[k] = v;
                    }
                }
            }
            ASSERT_EQ(idx.size(), ref.size());
            for (int k = 0; k < keys; k++) {
                auto it = ref.find(k);
                Val *v = idx.find(std::to_string(k), c.hash(k));
                ASSERT_EQ(v, it == ref.end() ? nullptr : it->second) << k;
                if (v) {
                    ASSERT_EQ(v->n, k);
                }
            }
            size_t seen = 0;
            idx.for_each([&](std::string_view id, Val &v) {
                EXPECT_EQ(std::to_string(v.n), id);
                seen++;
                return true;
            });
            EXPECT_EQ(seen, ref.size());
        }
    }
}

// References taken of filings, kept whole or cut to the bits a message's entry keeps, tried
// after random inserts, removals and clears (entries used again for other keys and for the
// same key): a reference finds exactly what find finds for its key, or nothing, and never
// nothing while the filing it was taken of is still there.
TEST(DlrIdIndex, AReferenceFindsWhatFindFindsOrNothing) {
    using Idx = dlridx::IdIndex<Val>;
    for (const HashCase &hc : kHashes) {
        SCOPED_TRACE(hc.name);
        Idx idx;
        std::mt19937 rng(7);
        // The filings of each key, counted up as one ends (erase, clear).
        std::unordered_map<std::string, int> ended;
        int clears = 0;
        auto filing = [&](const std::string &key) { return ended[key] + clears * 100000; };
        struct Taken {
            std::string key;
            uint64_t h;
            Idx::Ref ref;
            int filing;
        };
        std::vector<Taken> refs;
        int found = 0, refused = 0;
        for (int step = 0; step < 20000; step++) {
            int k = int(rng() % 64);
            std::string key = std::to_string(k);
            uint64_t h = hc.hash(k);
            unsigned op = rng() % 100;
            if (op < 45) {
                Idx::Ref r;
                Val *v = idx.emplace(key, h, &r);
                v->n = k;
                if (rng() % 2) r.gen &= Idx::kRefGenMask;
                refs.push_back({key, h, r, filing(key)});
            } else if (op < 90) {
                if (Val *v = idx.find(key, h)) {
                    idx.erase(key, h, v);
                    ended[key]++;
                }
            } else if (op == 99) {
                idx.clear();
                clears++;
            } else {
                Idx::Ref r;
                if (idx.find(key, h, &r)) refs.push_back({key, h, r, filing(key)});
            }
            if (refs.size() > 256) refs.erase(refs.begin(), refs.begin() + 128);
            for (size_t i = 0; i < refs.size(); i += 1 + rng() % 8) {
                const Taken &t = refs[i];
                Val *by_ref = idx.at(t.ref, t.key);
                Val *by_key = idx.find(t.key, t.h);
                if (t.filing == filing(t.key)) {
                    ASSERT_NE(by_ref, nullptr) << "step " << step << " key " << t.key;
                }
                if (by_ref) {
                    ASSERT_EQ(by_ref, by_key) << "step " << step << " key " << t.key;
                    found++;
                } else {
                    refused++;
                }
                // A reference never finds another key's filing.
                ASSERT_EQ(idx.at(t.ref, t.key + "x"), nullptr);
            }
        }
        EXPECT_GT(found, 1000);
        EXPECT_GT(refused, 1000);
    }
}

TEST(DlrIdIndex, EraseTakesOnlyTheEntryWithThatValueAndClearEmpties) {
    dlridx::IdIndex<Val> idx;
    Val *a = idx.emplace("17", 3);
    Val *b = idx.emplace("18", 3);
    Val other;
    EXPECT_FALSE(idx.erase("17", 3, &other));
    EXPECT_FALSE(idx.erase("17", 3, b));
    EXPECT_TRUE(idx.erase("17", 3, a));
    EXPECT_EQ(idx.find("17", 3), nullptr);
    EXPECT_EQ(idx.find("18", 3), b);
    idx.clear();
    EXPECT_EQ(idx.size(), 0u);
    EXPECT_EQ(idx.find("18", 3), nullptr);
    EXPECT_NE(idx.emplace("18", 3), nullptr);
}

}  // namespace
