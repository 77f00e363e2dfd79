// Report records: holds, removal while held, filing by SMSC id and the ordered lists.
#include "messages/dlr.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "foundation/memory.h"
#include "messages/dlr-expire.h"
#include "messages/keyword.h"
#include "support/dlrfixture.h"
#include "support/logcapture.h"
#include "support/storedir.h"

namespace {

class DlrRecords : public ::testing::Test {
   protected:
    kuvtest::StoreDir dir;
    // The store has tests of its own; here only the records in memory count.
    void SetUp() override { dlr_init(); }
    void TearDown() override { dlr_shutdown(); }

    // A record cached under id with keyword, not held.
    dlr_t *make(const char *id, const char *keyword, time_t created = 100) {
        dlr_t *d = dlr_create();
        d->id = xstrdup(id);
        if (keyword) d->keyword = xstrdup(keyword);
        d->created = created;
        d->expires = created + 1000;
        dlr_cache(d);
        return d;
    }

    dlr_t *find_kw(const char *kw) {
        dlrfindarg_t arg = {};
        arg.func = dlr_isnode;
        arg.keyword = kw;
        arg.minmatchlengthdest = arg.minmatchlengthsource = -1;
        return dlr_findbykeyword(&arg);
    }
};

TEST_F(DlrRecords, HeldRecordIsInvisibleUntilReleased) {
    make("42", nullptr);
    dlr_t *a = dlr_extractbyid("42");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->busy, 1);
    EXPECT_EQ(dlr_extractbyid("42"), nullptr);
    dlr_release(a);
    dlr_t *b = dlr_extractbyid("42");
    EXPECT_EQ(b, a);
    dlr_release(b);
    EXPECT_EQ(dlr_extractbyid("nope"), nullptr);
}

TEST_F(DlrRecords, RemovingAHeldRecordWaitsForTheHolder) {
    make("7", "555");
    dlr_t *held = dlr_extractbyid("7");
    ASSERT_NE(held, nullptr);
    dlr_remove(held);
    EXPECT_TRUE(held->flags & DLR_FLAG_FREEIT);
    EXPECT_EQ(dlr_count(), 1);
    dlr_release(held);
    EXPECT_EQ(dlr_count(), 0);
    EXPECT_EQ(dlr_extractbyid("7"), nullptr);
    EXPECT_EQ(find_kw("555"), nullptr);
}

TEST_F(DlrRecords, KeywordIsFiledWithoutLeadingZeros) {
    dlr_t *d = make("1", "000123");
    EXPECT_STREQ(d->keyword_without_0, "123");
    dlr_t *f = find_kw("123");
    EXPECT_EQ(f, d);
    dlr_release(f);
    // A match takes the record out of its array; saving files it again.
    EXPECT_EQ(find_kw("123"), nullptr);
    dlr_cache(d);
    f = find_kw("123");
    EXPECT_EQ(f, d);
    dlr_release(f);

    dlr_t *z = make("2", "0000");
    EXPECT_STREQ(z->keyword_without_0, "");
    EXPECT_EQ(find_kw(""), nullptr);
}

// An SMSC id written differently but equal as a number finds the record filed under its
// plain form, once: the match takes the record out of the array it was found in.
TEST_F(DlrRecords, KeywordEqualAsANumberFindsThePlainForm) {
    struct Case {
        const char *asked;
        int64_t value;
        bool found;
    } cases[] = {
        {"12345", 12345, true},   {"+12345", 12345, true},
        {"+12345", 0, false},  // not read as a number: only the text counts
        {"+12346", 12346, false}, {"12345abc", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        dlr_t *d = make("r1", "00012345");
        dlrfindarg_t arg = {};
        arg.func = dlr_isnode;
        arg.keyword = c.asked;
        arg.keywordint = c.value;
        arg.minmatchlengthdest = arg.minmatchlengthsource = -1;
        dlr_t *f = dlr_findbykeyword(&arg);
        EXPECT_EQ(f, c.found ? d : nullptr);
        if (!f) continue;
        dlr_release(f);
        EXPECT_EQ(find_kw("12345"), nullptr);
        arg = {};
        arg.func = dlr_isnode;
        arg.keyword = c.asked;
        arg.keywordint = c.value;
        arg.minmatchlengthdest = arg.minmatchlengthsource = -1;
        EXPECT_EQ(dlr_findbykeyword(&arg), nullptr);
    }
}

// The SMSC-id index under churn: rounds of records filed, matched and finished, with more ids
// emptied at once than the index keeps emptied arrays for, and every id filed by two records
// (mostly of different shards). Each match takes the earliest filed record still there, once,
// whether it goes by the id or by the addresses alone; the walk over all arrays sees them in
// the order their ids were filed; nothing is left when every record has been matched.
TEST_F(DlrRecords, SmscIdIndexUnderChurnMatchesEachRecordOnceInFilingOrder) {
    struct Round {
        int ids;       // distinct SMSC ids, each filed by record i and record i + ids
        bool by_addr;  // matched by the addresses alone (ids ignored), else by the id
    } rounds[] = {{40, false}, {40, true}, {1000, false}, {600, true}, {40, false}};
    auto walk = [] {
        std::vector<std::string> arrays;  // each array's record ids, space separated
        dlr_lock();
        dlr_foreach_keyword_locked(
            [](pbuf_t *records, void *arg) {
                std::string ids;
                for (int i = 0; i < pbuf_size(records); i++) {
                    auto *d = static_cast<dlr_t *>(pbuf_getat(records, i));
                    if (d) ids += (ids.empty() ? "" : " ") + std::string(d->id);
                }
                static_cast<std::vector<std::string> *>(arg)->push_back(ids);
                return 1;
            },
            &arrays);
        dlr_unlock();
        return arrays;
    };
    int r = 0;
    for (const Round &round : rounds) {
        SCOPED_TRACE(r);
        std::vector<dlr_t *> made;
        std::vector<std::string> kws, srcs, dsts;
        for (int i = 0; i < 2 * round.ids; i++) {
            int k = i % round.ids;
            std::string id = std::to_string(r) + "-" + std::to_string(i);
            kws.push_back("9" + std::to_string(r) + std::to_string(k));
            srcs.push_back("src" + std::to_string(k));
            dsts.push_back("4670" + std::to_string(k));
            dlr_t *d = make(id.c_str(), kws.back().c_str());
            d->sourceaddr = xstrdup(srcs.back().c_str());
            d->destaddr = xstrdup(dsts.back().c_str());
            made.push_back(d);
        }
        // The two records of an id share an array when they are of one shard. Arrays come in
        // the order of their first records, each holding its records in filing order.
        std::map<std::string, int> filed_at;
        for (size_t i = 0; i < made.size(); i++) filed_at[made[i]->id] = int(i);
        size_t total = 0;
        int last_first = -1;
        for (const std::string &a : walk()) {
            std::vector<int> at;
            for (size_t from = 0; from <= a.size();) {
                size_t sp = std::min(a.find(' ', from), a.size());
                at.push_back(filed_at.at(a.substr(from, sp - from)));
                from = sp + 1;
            }
            EXPECT_GT(at[0], last_first) << a;
            EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << a;
            last_first = at[0];
            total += at.size();
        }
        EXPECT_EQ(total, made.size());
        for (int i = 0; i < 2 * round.ids; i++) {
            int k = i % round.ids;
            dlrfindarg_t arg = {};
            arg.minmatchlengthdest = arg.minmatchlengthsource = -1;
            if (round.by_addr) {
                arg.func = dlr_isnode_nokeyword;
                arg.sourceaddr = srcs[k].c_str();
                arg.destaddr = dsts[k].c_str();
            } else {
                arg.func = dlr_isnode;
                arg.keyword = kws[k].c_str();
            }
            dlr_t *f = dlr_findbykeyword(&arg);
            ASSERT_EQ(f, made[i]) << "match " << i;
            EXPECT_EQ(dlr_keepifneeded(f, QRP_STATUS_DELIVERED), 0);
        }
        EXPECT_EQ(find_kw(kws[0].c_str()), nullptr);
        EXPECT_TRUE(walk().empty());
        EXPECT_EQ(dlr_count(), 0);
        r++;
    }
}

// Ids for records of chosen shards: each letter names a shard of its own, and every record of
// one letter falls in that shard (as the record's lock tells). Ids are drawn from prefix.
class ShardedIds {
   public:
    explicit ShardedIds(std::string prefix) : prefix_(std::move(prefix)) {}

    std::string next(char letter) {
        auto at = shards_.find(letter);
        for (;;) {
            std::string id = prefix_ + std::to_string(n_++);
            mutex_t *lock = lock_of(id);
            if (at != shards_.end()) {
                if (lock == at->second) return id;
                continue;
            }
            bool taken = false;
            for (auto &kv : shards_) taken = taken || kv.second == lock;
            if (taken) continue;
            shards_[letter] = lock;
            return id;
        }
    }

   private:
    static mutex_t *lock_of(const std::string &id) {
        dlr_t *d = dlr_create();
        d->id = xstrdup(id.c_str());
        mutex_t *m = dlr_record_lock(d);
        dlr_free(d);
        return m;
    }
    std::string prefix_;
    int n_ = 0;
    std::map<char, mutex_t *> shards_;
};

// Records filed under one SMSC id are found shard by shard: a shard's records in the order
// they were filed, the shards in the order their first record came (since the shard last
// had none under the id). A record filed again after its match goes to the end of its
// shard's records; one filed a second time while filed is found at its first place and
// leaves whole. The order is the same whether the report gives the id as filed, gives it in
// another form equal as a number, or is matched by its addresses alone.
TEST_F(DlrRecords, RecordsUnderOneSmscIdAreFoundByShardThenInFilingOrder) {
    // Steps: "A1" files a new record A1 of shard A; "-" sends one report, which must take
    // the first record in order; "+A1" files A1 again after its match; "2A1" files A1 once
    // more while it is filed. Reports then take every record left, in order, and one more
    // finds nothing.
    struct Case {
        const char *name, *steps;
    } cases[] = {
        {"one record", "A1"},
        {"one shard", "A1 A2 A3"},
        {"two shards interleaved", "A1 B1 A2 B2 A3"},
        {"three shards", "B1 A1 C1 A2 B2 C2 A3"},
        {"a shard emptied begins again at the end", "A1 B1 - A2 B2 - - A3"},
        {"reports between the filings", "A1 - A2 B1 - A3 - B2"},
        {"filed again after its match", "A1 B1 A2 - +A1 B2"},
        {"filed again, its shard emptied meanwhile", "A1 B1 - B2 +A1"},
        {"filed twice", "A1 B1 2A1 A2 B2"},
        {"filed twice, the only one of its shard", "A1 B1 2B1 A2"},
    };
    enum Mode { BY_ID, BY_NUMBER, BY_ADDRESS };
    int serial = 0;
    for (const Case &c : cases) {
        for (Mode mode : {BY_ID, BY_NUMBER, BY_ADDRESS}) {
            SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(mode));
            serial++;
            std::string kw = std::to_string(770000 + serial);
            std::string src = "src" + kw, dst = "4670" + kw;
            ShardedIds ids("o" + std::to_string(serial) + "-");
            std::map<std::string, dlr_t *> rec;    // by name
            std::map<std::string, char> shard_of;  // by name
            // The model: each filing of a live record with the step it came at; a shard's
            // group begins when it files the first of its live records.
            struct Filing {
                std::string name;
                int at;
            };
            std::vector<Filing> filed;
            std::map<char, int> began;
            int step = 0;
            auto file = [&](const std::string &name) {
                char sh = shard_of[name];
                bool live = false;
                for (const Filing &f : filed) live = live || shard_of[f.name] == sh;
                if (!live) began[sh] = step;
                filed.push_back({name, step});
            };
            auto expected = [&]() -> std::string {
                const Filing *best = nullptr;
                for (const Filing &f : filed) {
                    auto key = [&](const Filing &x) {
                        return std::make_pair(began[shard_of[x.name]], x.at);
                    };
                    if (!best || key(f) < key(*best)) best = &f;
                }
                return best ? best->name : "";
            };
            auto report = [&]() -> dlr_t * {
                std::string asked = mode == BY_NUMBER ? "+" + kw : kw;
                dlrfindarg_t arg = {};
                arg.minmatchlengthdest = arg.minmatchlengthsource = -1;
                if (mode == BY_ADDRESS) {
                    arg.func = dlr_isnode_nokeyword;
                    arg.sourceaddr = src.c_str();
                    arg.destaddr = dst.c_str();
                } else {
                    arg.func = dlr_isnode;
                    arg.keyword = asked.c_str();
                    arg.keywordint = mode == BY_NUMBER ? std::stoll(kw) : 0;
                }
                return dlr_findbykeyword(&arg);
            };
            auto match = [&]() {
                std::string want = expected();
                dlr_t *f = report();
                if (want.empty()) {
                    EXPECT_EQ(f, nullptr) << "step " << step;
                    return;
                }
                EXPECT_EQ(f, rec[want])
                    << "step " << step << " wanted " << want << " got " << (f ? f->id : "nothing");
                if (!f) return;
                dlr_release(f);
                for (auto &[name, d] : rec)
                    if (d == f)
                        filed.erase(std::remove_if(filed.begin(), filed.end(),
                                                   [&](const Filing &x) { return x.name == name; }),
                                    filed.end());
            };
            for (const char *p = c.steps; *p;) {
                std::string tok;
                while (*p && *p != ' ') tok += *p++;
                while (*p == ' ') p++;
                step++;
                if (tok == "-") {
                    match();
                    continue;
                }
                bool again = tok[0] == '+' || tok[0] == '2';
                std::string name = again ? tok.substr(1) : tok;
                if (!again) {
                    shard_of[name] = name[0];
                    std::string id = ids.next(name[0]);
                    dlr_t *d = dlr_create();
                    d->id = xstrdup(id.c_str());
                    d->keyword = xstrdup(kw.c_str());
                    d->sourceaddr = xstrdup(src.c_str());
                    d->destaddr = xstrdup(dst.c_str());
                    d->created = 100;
                    d->expires = 1100;
                    rec[name] = d;
                }
                dlr_cache(rec[name]);
                file(name);
            }
            while (!filed.empty()) {
                step++;
                match();
                if (HasFailure()) break;
            }
            EXPECT_EQ(report(), nullptr);
            for (auto &[name, d] : rec) {
                dlr_t *h = dlr_extractbyid(d->id);
                ASSERT_EQ(h, d) << name;
                dlr_remove(h);
                dlr_release(h);
            }
            EXPECT_EQ(dlr_count(), 0);
        }
    }
}

// A report giving the SMSC id in another form equal as a number ("+4400" for "4400") finds
// the record filed under the plain form (leading zeros taken off), in every shard it is filed
// in, but only when nothing at all is filed under the id as given: a record filed under the
// text itself is the one found, and while that record is held by another operation the
// report finds nothing rather than the plain form's record.
TEST_F(DlrRecords, SmscIdInNumericFormFindsThePlainFormOnlyWhenTheTextFilesNothing) {
    struct Filed {
        char shard;
        const char *kw;
        bool held;
    };
    struct Case {
        const char *name;
        std::vector<Filed> filed;
        const char *asked;
        int64_t value;
        int found;  // index into filed, -1: nothing
    } cases[] = {
        {"plain form", {{'A', "4400", false}}, "+4400", 4400, 0},
        {"plain form with leading zeros", {{'A', "0004401", false}}, "+4401", 4401, 0},
        {"plain form in two shards",
         {{'A', "4402", false}, {'B', "4402", false}},
         "+4402",
         4402,
         0},
        {"plain form in two shards, the first held",
         {{'A', "4403", true}, {'B', "4403", false}},
         "+4403",
         4403,
         1},
        {"the text as given comes first",
         {{'A', "4404", false}, {'B', "+4404", false}},
         "+4404",
         4404,
         1},
        {"the text as given, held, hides the plain form",
         {{'A', "4405", false}, {'B', "+4405", true}},
         "+4405",
         4405,
         -1},
        {"not read as a number", {{'A', "4406", false}}, "+4406", 0, -1},
        {"another number", {{'A', "4407", false}}, "+4408", 4408, -1},
        {"plain form held", {{'A', "4409", true}}, "+4409", 4409, -1},
    };
    int serial = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ShardedIds ids("n" + std::to_string(serial++) + "-");
        std::vector<dlr_t *> made, held;
        for (const Filed &f : c.filed) {
            dlr_t *d = make(ids.next(f.shard).c_str(), f.kw);
            made.push_back(d);
            if (f.held) {
                dlr_t *h = dlr_extractbyid(d->id);
                ASSERT_EQ(h, d);
                held.push_back(h);
            }
        }
        dlrfindarg_t arg = {};
        arg.func = dlr_isnode;
        arg.keyword = c.asked;
        arg.keywordint = c.value;
        arg.minmatchlengthdest = arg.minmatchlengthsource = -1;
        dlr_t *f = dlr_findbykeyword(&arg);
        EXPECT_EQ(f, c.found < 0 ? nullptr : made[size_t(c.found)]);
        if (f) dlr_release(f);
        for (dlr_t *h : held) dlr_release(h);
        for (dlr_t *d : made) {
            dlr_t *h = dlr_extractbyid(d->id);
            ASSERT_EQ(h, d);
            dlr_remove(h);
            dlr_release(h);
        }
        EXPECT_EQ(dlr_count(), 0);
    }
}

TEST_F(DlrRecords, CachingTwiceKeepsOneEntryPerList) {
    dlr_t *d = make("5", nullptr, 100);
    make("6", nullptr, 200);
    d->created = 300;
    d->expires = 1300;
    dlr_cache(d);
    EXPECT_EQ(dlr_count(), 2);
    EXPECT_EQ(dlr_compare(d, d), 0);
}

// Saved again, a record keeps its place in the trim and expiry lists while its times stay and
// moves when they change; either way it is in each list once.
TEST_F(DlrRecords, SavedAgainARecordIsOrderedByItsCurrentTimes) {
    dlr_t *a = make("a", nullptr, 100);
    make("b", nullptr, 200);
    auto order = [](int list) {
        std::string ids;
        dlr_lock();
        std::vector<dlr_t *> taken;
        while (dlr_t *d = dlr_list_extractfirst_locked(list)) taken.push_back(d);
        for (dlr_t *d : taken) {
            ids += d->id;
            dlr_list_insert_locked(list, d);
        }
        dlr_unlock();
        return ids;
    };
    struct Case {
        time_t created, expires;
        const char *trim, *expires_order;
    } cases[] = {
        {100, 1100, "ab", "ab"},  // unchanged
        {300, 1100, "ba", "ab"},  // created later
        {300, 1300, "ba", "ba"},  // expiring later too
        {50, 1300, "ab", "ba"},   // created earlier again
        {50, 1300, "ab", "ba"},   // unchanged after a move
    };
    for (const Case &c : cases) {
        a->created = c.created;
        a->expires = c.expires;
        dlr_cache(a);
        EXPECT_EQ(order(DLR_LIST_TRIM), c.trim) << c.created << "/" << c.expires;
        EXPECT_EQ(order(DLR_LIST_EXPIRES), c.expires_order) << c.created << "/" << c.expires;
        EXPECT_EQ(dlr_count(), 2);
    }
}

// Records leave the trim and expiry lists oldest first; records of one second leave in the
// order they were filed ("9" before "10"), and a record kept after a report, held through a
// trim or taken out and put back keeps its place. Every list holds exactly what the index holds.
TEST_F(DlrRecords, ListsHandOutRecordsOldestFirstThenInFilingOrder) {
    enum Kind { Add, Keep, Remove, Retime, Replace, Trim, HeldTrim };
    struct Op {
        Kind kind;
        const char *id;
        time_t t;  // Add, Retime, Replace: created; Trim, HeldTrim: DLRSSIZE
    };
    struct Case {
        const char *name;
        std::vector<Op> ops;
        const char *trim, *expires;  // ids in the order they leave, comma separated
    } cases[] = {
        {"one second", {{Add, "9", 100}, {Add, "10", 100}, {Add, "2", 100}}, "9,10,2", "9,10,2"},
        {"two seconds",
         {{Add, "9", 200}, {Add, "10", 100}, {Add, "2", 200}, {Add, "11", 100}},
         "10,11,9,2",
         "10,11,9,2"},
        {"kept after a report",
         {{Add, "9", 100}, {Add, "10", 100}, {Add, "2", 100}, {Keep, "9", 0}, {Keep, "10", 0}},
         "9,10,2",
         "9,10,2"},
        {"removed",
         {{Add, "9", 100}, {Add, "10", 100}, {Add, "2", 100}, {Remove, "10", 0}},
         "9,2",
         "9,2"},
        {"created later, expiring as before",
         {{Add, "9", 100}, {Add, "10", 100}, {Add, "2", 100}, {Retime, "9", 150}},
         "10,2,9",
         "9,10,2"},
        {"created again within its second",
         {{Add, "9", 100}, {Add, "10", 100}, {Retime, "10", 50}, {Retime, "10", 100}},
         "9,10",
         "9,10"},
        {"replaced under its id",
         {{Add, "9", 100}, {Add, "10", 100}, {Add, "2", 100}, {Replace, "9", 100}},
         "10,2,9",
         "10,2,9"},
        {"trimmed",
         {{Add, "9", 100}, {Add, "10", 100}, {Add, "1", 90}, {Add, "2", 100}, {Trim, nullptr, 2}},
         "2",
         "2"},
        {"oldest held through a trim",
         {{Add, "9", 100}, {Add, "10", 100}, {Add, "2", 100}, {Add, "3", 100}, {HeldTrim, "9", 3}},
         "9,3",
         "9,3"},
    };
    auto drain = [](int list) {
        // Taken out and put back as the trim and the expiry do with records they pass over.
        std::string ids;
        dlr_lock();
        std::vector<dlr_t *> taken;
        while (dlr_t *d = dlr_list_extractfirst_locked(list)) taken.push_back(d);
        for (dlr_t *d : taken) {
            ids += (ids.empty() ? "" : ",") + std::string(d->id);
            dlr_list_insert_locked(list, d);
        }
        dlr_unlock();
        return ids;
    };
    auto indexed = [] {
        std::vector<std::string> ids;
        dlr_foreach(
            [](dlr_t *d, void *arg) {
                static_cast<std::vector<std::string> *>(arg)->push_back(d->id);
                return 1;
            },
            &ids);
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    auto split_sorted = [](std::string text) {
        std::vector<std::string> ids;
        for (size_t at = 0; !text.empty(); at = 0) {
            at = text.find(',');
            ids.push_back(text.substr(0, at));
            text = at == std::string::npos ? "" : text.substr(at + 1);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    kuvtest::DlrSettingsGuard saved;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const Op &op : c.ops) {
            switch (op.kind) {
                case Add:
                    make(op.id, nullptr, op.t);
                    break;
                case Keep: {
                    dlr_t *d = dlr_extractbyid(op.id);
                    ASSERT_NE(d, nullptr);
                    EXPECT_EQ(dlr_keepifneeded(d, QRP_STATUS_INPROCESS), 1);
                    break;
                }
                case Remove: {
                    dlr_t *d = dlr_extractbyid(op.id);
                    ASSERT_NE(d, nullptr);
                    dlr_remove(d);
                    dlr_release(d);
                    break;
                }
                case Retime: {
                    dlr_t *d = dlr_extractbyid(op.id);
                    ASSERT_NE(d, nullptr);
                    d->created = op.t;
                    dlr_cache(d);
                    dlr_release(d);
                    break;
                }
                case Replace:
                    make(op.id, nullptr, op.t);
                    break;
                case Trim:
                case HeldTrim: {
                    dlr_t *held = op.kind == HeldTrim ? dlr_extractbyid(op.id) : nullptr;
                    dlr_settings_t s;
                    dlr_settings_get(&s);
                    s.dlrssize = static_cast<int>(op.t);
                    dlr_settings_set(&s);
                    dlr_trim();
                    saved.restore();
                    dlr_release(held);
                    break;
                }
            }
        }
        EXPECT_EQ(drain(DLR_LIST_TRIM), c.trim);
        EXPECT_EQ(drain(DLR_LIST_EXPIRES), c.expires);
        EXPECT_EQ(drain(DLR_LIST_TRIM), c.trim);  // put back in place
        EXPECT_EQ(indexed(), split_sorted(c.trim));
        dlr_lock();
        EXPECT_EQ(dlr_list_size_locked(DLR_LIST_TRIM), dlr_count());
        EXPECT_EQ(dlr_list_size_locked(DLR_LIST_EXPIRES), dlr_count());
        EXPECT_EQ(dlr_list_size_locked(DLR_LIST_EXPIRED), 0);
        dlr_unlock();
        dlr_flush(0);  // memory only: the store has tests of its own
        ASSERT_EQ(dlr_count(), 0);
    }
}

// Under a long run of filings, removals, changes of time and records taken out and put back
// in any order (as the trim and the expiry put back those they pass over), each list hands its
// records out by time and, within a second, in the order they were first filed, across the
// shards, and holds exactly the records in memory. The model is a sort of what is left.
TEST_F(DlrRecords, ListsKeepTheirOrderThroughChurnInEverySecond) {
    struct Rec {
        int filed;  // order of first filing
        time_t created, expires;
    };
    std::map<std::string, Rec> live;
    int filings = 0;
    unsigned seed = 12345;
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    auto drain = [](int list, bool shuffled, unsigned salt) {
        std::vector<std::string> ids;
        dlr_lock();
        std::vector<dlr_t *> taken;
        while (dlr_t *d = dlr_list_extractfirst_locked(list)) taken.push_back(d);
        for (dlr_t *d : taken) ids.push_back(d->id);
        if (shuffled)  // put back in another order: each goes back to its own place
            for (size_t i = taken.size(); i > 1; i--)
                std::swap(taken[i - 1], taken[(salt + i * 7919) % i]);
        for (dlr_t *d : taken) dlr_list_insert_locked(list, d);
        dlr_unlock();
        return ids;
    };
    auto expected = [&live](bool by_expires) {
        std::vector<std::pair<std::pair<time_t, int>, std::string>> v;
        for (auto &[id, r] : live) v.push_back({{by_expires ? r.expires : r.created, r.filed}, id});
        std::sort(v.begin(), v.end());
        std::vector<std::string> ids;
        for (auto &e : v) ids.push_back(e.second);
        return ids;
    };
    struct Phase {
        const char *name;
        int steps;
        unsigned seconds;  // the times drawn from: few seconds, many records a second
        bool later_only;   // new records at the latest second or after it, as on the road
    } phases[] = {
        {"the road: filed in time, leaving out of order", 400, 4, true},
        {"a few seconds, any order", 400, 3, false},
        {"many seconds", 300, 40, false},
    };
    time_t base = 1000;
    for (const Phase &ph : phases) {
        SCOPED_TRACE(ph.name);
        for (int step = 0; step < ph.steps; step++) {
            unsigned op = next(10);
            if (op < 5 || live.empty()) {
                std::string id = std::to_string(filings);
                time_t t = base + time_t(next(ph.seconds));
                if (ph.later_only) t = base + step / 100;
                make(id.c_str(), nullptr, t);
                live[id] = Rec{filings++, t, t + 1000 - time_t(next(ph.seconds)) * 7};
                dlr_t *d = dlr_extractbyid(id.c_str());
                ASSERT_NE(d, nullptr);
                d->expires = live[id].expires;
                dlr_cache(d);
                dlr_release(d);
                continue;
            }
            auto it = live.begin();
            std::advance(it, next(unsigned(live.size())));
            dlr_t *d = dlr_extractbyid(it->first.c_str());
            ASSERT_NE(d, nullptr) << it->first;
            if (op < 8) {  // its report came
                EXPECT_EQ(dlr_keepifneeded(d, QRP_STATUS_DELIVERED), 0);
                live.erase(it);
            } else {  // saved again with other times
                it->second.created = base + time_t(next(ph.seconds));
                it->second.expires = it->second.created + 1000 - time_t(next(ph.seconds));
                d->created = it->second.created;
                d->expires = it->second.expires;
                dlr_cache(d);
                dlr_release(d);
            }
            if (step % 50 == 49) {
                ASSERT_EQ(drain(DLR_LIST_TRIM, true, unsigned(step)), expected(false));
                ASSERT_EQ(drain(DLR_LIST_EXPIRES, true, unsigned(step) + 1), expected(true));
            }
        }
        EXPECT_EQ(drain(DLR_LIST_TRIM, false, 0), expected(false));
        EXPECT_EQ(drain(DLR_LIST_EXPIRES, false, 0), expected(true));
        dlr_lock();
        EXPECT_EQ(dlr_list_size_locked(DLR_LIST_TRIM), int(live.size()));
        EXPECT_EQ(dlr_list_size_locked(DLR_LIST_EXPIRES), int(live.size()));
        dlr_unlock();
        EXPECT_EQ(dlr_count(), int(live.size()));
        base += 100;
    }
    // The expiry takes every record once its time passed, and the lists end empty.
    for (auto &[id, r] : live) {
        dlr_t *d = dlr_extractbyid(id.c_str());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(dlr_keepifneeded(d, QRP_STATUS_DELIVERED), 0);
    }
    dlr_lock();
    EXPECT_EQ(dlr_list_extractfirst_locked(DLR_LIST_TRIM), nullptr);
    EXPECT_EQ(dlr_list_extractfirst_locked(DLR_LIST_EXPIRES), nullptr);
    dlr_unlock();
    EXPECT_EQ(dlr_count(), 0);
}

TEST_F(DlrRecords, KeepOrFinishAfterAReport) {
    make("9", nullptr);
    dlr_t *d = dlr_extractbyid("9");
    EXPECT_EQ(dlr_keepifneeded(d, QRP_STATUS_INPROCESS), 1);
    d = dlr_extractbyid("9");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dlr_keepifneeded(d, QRP_STATUS_DELIVERED), 0);
    EXPECT_EQ(dlr_extractbyid("9"), nullptr);
    EXPECT_EQ(dlr_keepifneeded(nullptr, 1), 1);
}

TEST(DlrTypes, PermanentStatusesAndComparisons) {
    int finals[] = {1, 3, 4, 5, 6, 7, 9};
    for (int s : finals) EXPECT_EQ(dlr_permanentstatus(s), 1) << s;
    int inter[] = {0, 2, 8, 10, 11};
    for (int s : inter) EXPECT_EQ(dlr_permanentstatus(s), 0) << s;

    dlr_t a = {}, b = {};
    a.id = const_cast<char *>("a");
    b.id = const_cast<char *>("b");
    a.created = b.created = 10;
    EXPECT_LT(dlr_compare(&a, &b), 0);
    b.created = 5;
    EXPECT_GT(dlr_compare(&a, &b), 0);
    a.expired = 1;
    EXPECT_GT(dlr_compare_expired(&a, &b), 0);
}

TEST(DlrTypes, TypedAddressAndReportDefaults) {
    typed_address_t *ta = typed_address_create();
    EXPECT_EQ(ta->ton, 0);
    EXPECT_EQ(ta->npi, 0);
    EXPECT_EQ(ta->address, nullptr);
    typed_address_set(ta, "4670", 1, 1);
    EXPECT_STREQ(vbuf_tostring(ta->address), "4670");
    typed_address_set(ta, nullptr, 0, 0);
    EXPECT_EQ(vbuf_length(ta->address), 0);
    typed_address_free(ta);

    dlrinfo_t *info = dlrinfo_create();
    EXPECT_EQ(info->bufferedstatus, -1);
    EXPECT_EQ(info->network_error, -1);
    EXPECT_EQ(info->npdus, -1);
    info->proxydata = zot_malloc(8);
    vbuf_append(&info->err, "x");
    dlrinfo_free_ptr(&info);
    EXPECT_EQ(info, nullptr);
}

TEST(DlrMatch, TrailingCharacters) {
    EXPECT_EQ(dlr_matchend("4670123456", "0123456"), 7);
    EXPECT_EQ(dlr_matchend("4670123456", "99123456"), 6);
    EXPECT_EQ(dlr_matchend("", "1"), 0);
    EXPECT_EQ(dlr_matchend(nullptr, "1"), 0);
}

}  // namespace

namespace {

TEST(DlrSettings, RefreshWithoutConfigurationGivesTheDefaults) {
    dlr_refresh(nullptr);
    dlr_settings_t s;
    dlr_settings_get(&s);
    EXPECT_EQ(s.dlrssize, 1000000);
    EXPECT_EQ(s.dlrssize_reject, 1005000);
    EXPECT_EQ(s.dlrvp, 3600);
    EXPECT_EQ(s.dlr_delay.tv_sec, 1);
    EXPECT_EQ(s.dlr_delay.tv_usec, 0);
    EXPECT_EQ(s.expires_status, QRP_STATUS_UNKNOWN);
    EXPECT_EQ(s.expires_error, -1);
    EXPECT_EQ(s.persistdlrs, 1);
}

}  // namespace
