// SAT pool address ranges and the free-address search.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "stores/sat.h"
#include "support/lists.h"
#include "support/logcapture.h"
#include "support/storedir.h"
#include "support/testdir.h"

namespace {

// A pool makes its session lists when it is created.
const bool lists_registered = (kuvtest::register_list_types(), true);

// Builds a throwaway pool from value and copies its list into strings, so the result outlives
// satpool_free(). When count is given it receives what satpool_setaddresses() returned, which is
// kept apart from the size of the list.
std::vector<std::string> addresses(const char *value, int *count = nullptr) {
    satpool_t *pool = satpool_create("P");
    int n = satpool_setaddresses(pool, value);
    if (count) *count = n;
    std::vector<std::string> out;
    for (int i = 0; i < satpool_size(pool); i++)
        out.push_back((const char *)pbuf_getat(pool->addresses, i));
    satpool_free(pool);
    return out;
}

// Limits of unequal length and reversed limits give nothing. A dash with blanks around it is an
// address of its own, and sorts before the digits, while "100-, 102" still reads as one range
// across the comma and the blank. Leading zeros are kept, so 0998-1001 counts through 0999 to 1000
// at a fixed width.
TEST(SatAddressRange, Syntax) {
    struct {
        const char *value;
        std::vector<std::string> want;
    } cases[] = {
        {"100,200 300", {"100", "200", "300"}},
        {"555-555", {"555"}},
        {"12-345", {}},
        {"100 - 200", {"-", "100", "200"}},
        {"100-, 102", {"100", "101", "102"}},
        {"0998-1001", {"0998", "0999", "1000", "1001"}},
        {"4671205-4671203", {}},
        {"", {}},
    };
    for (auto &c : cases) EXPECT_EQ(addresses(c.value), c.want) << c.value;
}

TEST(SatAddressRange, HundredAddressesInOrder) {
    // The highest address is given first, so front and back also show that the list gets sorted: 1
    // + 99 addresses.
    auto a = addresses("4671299, 4671200-4671298");
    ASSERT_EQ(a.size(), 100u);
    EXPECT_EQ(a.front(), "4671200");
    EXPECT_EQ(a.back(), "4671299");
}

TEST(SatAddressRange, LengthMismatchIsLogged) {
    // Must exist before the pool is filled, as the line is logged during parsing.
    kuvtest::LogCapture log;
    EXPECT_TRUE(addresses("12-345").empty());
    EXPECT_TRUE(log.contains("Range limits 12 and 345 has different lengths, ignored!"));
}

TEST(SatAddressRange, SevenVaryingDigitsAreCappedAtAMillion) {
    kuvtest::LogCapture log;
    // The cap counts addresses from the lower limit: 3123456 + 1000000 - 1 = 4123455.
    auto a = addresses("3123456-9876543");
    ASSERT_EQ(a.size(), 1000000u);
    EXPECT_EQ(a.front(), "3123456");
    EXPECT_EQ(a.back(), "4123455");
    EXPECT_TRUE(
        log.contains("has a very large address range (3123456 - 9876543), top set to 4123455"));
    // A range with seven varying digits but fewer addresses keeps its own top.
    auto b = addresses("0999999-1000002");
    EXPECT_EQ(b, (std::vector<std::string>{"0999999", "1000000", "1000001", "1000002"}));
}

TEST(SatAddressRange, AddressFile) {
    kuvtest::TestDir dir;
    dir.write("sat.txt", "100-101   # the first two\n\n200\n@" + dir.file("more.txt") + "\n");
    dir.write("more.txt", "300\n@" + dir.file("more.txt") + "\n");
    auto a = addresses(("@" + dir.file("sat.txt")).c_str());
    // The file naming itself stops at the nesting limit instead of recursing forever.
    std::set<std::string> distinct(a.begin(), a.end());
    // Compared as a set because the nested reads of more.txt may deliver 300 more than once.
    EXPECT_EQ(distinct, (std::set<std::string>{"100", "101", "200", "300"}));
    EXPECT_TRUE(addresses(("@" + dir.file("missing.txt")).c_str()).empty());
}

TEST(SatPool, ContainsByByteOrder) {
    satpool_t *pool = satpool_create("P");
    satpool_setaddresses(pool, "100-102 200");
    EXPECT_STREQ(pool->first_address, "100");
    EXPECT_STREQ(pool->last_address, "200");
    EXPECT_TRUE(satpool_contains(pool, "100"));
    EXPECT_TRUE(satpool_contains(pool, "150"));  // between the ends, though not in the list
    EXPECT_TRUE(satpool_contains(pool, "200"));
    EXPECT_FALSE(satpool_contains(pool, "201"));
    // As a number 999 would lie above 200, but by bytes "0999" sorts below "100".
    EXPECT_FALSE(satpool_contains(pool, "0999"));
    satpool_free(pool);
    satpool_t *empty = satpool_create("E");
    EXPECT_FALSE(satpool_contains(empty, "1"));
    satpool_free(empty);
}

struct Taken {
    std::set<std::string> used;
    std::vector<int> nextix;
};
// Search callback: nonzero means the address is free. It also records each nextix it is handed, so
// the test can check the order of the probes.
int is_free(void *obj, const char *addr, int nextix) {
    auto *t = static_cast<Taken *>(obj);
    t->nextix.push_back(nextix);
    return t->used.count(addr) == 0;
}

TEST(SatPool, FreeAddressSearchIsCyclic) {
    satpool_t *pool = satpool_create("P");
    satpool_setaddresses(pool, "1-4");
    Taken t;
    int next = -1;
    t.used = {"3", "4"};
    // Starting at index 2, the search probes "3", "4" and "1". The callback gets the index
    // following each candidate, wrapped at the end of the list: 3, 0, 1.
    const char *a = sat_find_free_number(nullptr, pool, 2, &next, is_free, &t);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a, "1");  // 3 and 4 are taken, the search wraps to index 0
    EXPECT_EQ(next, 1);
    EXPECT_EQ(t.nextix, (std::vector<int>{3, 0, 1}));

    t.used = {"1", "2", "3", "4"};
    next = -1;
    // With every address taken the search ends after going round, and next keeps its -1.
    EXPECT_EQ(sat_find_free_number(nullptr, pool, 1, &next, is_free, &t), nullptr);
    EXPECT_EQ(next, -1);
    satpool_free(pool);
}

TEST(SatPool, BuildKey) {
    vbuf_t key;
    vbuf_init3(&key, 16, 32);
    sat_buildkey(&key, "4670001", "x");
    EXPECT_STREQ(key.ptr, "4670001/x");
    // A shorter key in the same buffer shows that the old content is replaced, not appended to.
    sat_buildkey(&key, "1", "2");
    EXPECT_STREQ(key.ptr, "1/2");
    vbuf_freeptr(&key);
}

TEST(SatAddressRange, RelativeFileNameIsTakenUnderTheBaseDirectory) {
    kuvtest::StoreDir dir;
    dir.write("pool.txt", "100-101 # two\n200\n");
    EXPECT_EQ(addresses("@pool.txt"), (std::vector<std::string>{"100", "101", "200"}));
}

}  // namespace
