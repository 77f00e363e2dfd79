// Option sets: typed values with text, persistence states, deleted flags, holders with
// repeated keys, custom options and the PDU-dump printer.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/pbuf.h"
#include "foundation/vbuf.h"
#include "messages/option.h"
#include "support/bytes.h"

namespace {

// OptionPtr releases its option with qrp_option_free. Options handed to qrp_oh_add0 or
// qrp_oh_replace0 are passed as raw pointers instead, because the holder takes charge of them and
// a second owner would free them twice.
struct OptionDeleter {
    void operator()(qrp_option_t *o) const { qrp_option_free(o); }
};
using OptionPtr = std::unique_ptr<qrp_option_t, OptionDeleter>;

// For heap holders, such as those from qrp_options_alloc and qrp_oh_duplicate. A qrp_oh_t on the
// stack must not go in here; the tests end those with qrp_oh_destroy.
struct HolderDeleter {
    void operator()(qrp_oh_t *oh) const { qrp_options_free(oh); }
};
using HolderPtr = std::unique_ptr<qrp_oh_t, HolderDeleter>;

std::string text_of(const qrp_option_t *o) {
    int len = -1;
    const char *p = qrp_option_get2(o, &len);
    return p ? std::string(p, len) : std::string("<none>");
}

std::string oh_text(const qrp_oh_t *oh, int key) {
    int len = -1;
    const char *p = qrp_oh_get2(oh, key, &len);
    return p ? std::string(p, len) : std::string("<none>");
}

// Owns a heap vbuf for the duration of a test.
using kuvtest::Buf;

// Name callback for the printers. Returning nullptr marks a key as unknown, and the item is then
// headed by "?" and the key number, as in "?999".
const char *names_message_only(int key) {
    return key == 16 ? "MESSAGE" : nullptr;
}
// A wider name table for the holder printer; 199 is the key whose text is laid out as a length
// byte, a name and a value.
const char *names_some(int key) {
    switch (key) {
        case 1:
            return "ID";
        case 14:
            return "UDH";
        case 16:
            return "MESSAGE";
        case 199:
            return "CUSTOM_OPTION";
        default:
            return nullptr;
    }
}

}  // namespace

TEST(Option, FreshOptionReadsAsAbsent) {
    OptionPtr o(qrp_option_create(16));
    EXPECT_EQ(o->valuetype, QRP_TYPE_NONE);
    EXPECT_EQ(o->state, QRP_STATE_NEW);
    EXPECT_TRUE(qrp_option_isdeleted(o.get()));
    // Starting from 99 shows that the getter itself writes 0 when there is no text.
    int len = 99;
    EXPECT_EQ(qrp_option_get2(o.get(), &len), nullptr);
    EXPECT_EQ(len, 0);
    // Value-less reads return the caller's default, so two different defaults are used to rule out
    // a fixed result.
    EXPECT_EQ(qrp_option_getint(o.get(), 7), 7);
    EXPECT_EQ(qrp_option_getint64(o.get(), -3), -3);
    // Even when someone clears the deleted flag, a value-less option has no text.
    qrp_option_setdeleted(o.get(), 0);
    EXPECT_EQ(qrp_option_get(o.get()), nullptr);
    EXPECT_EQ(qrp_option_getint(o.get(), 7), 7);

    // NULL options are tolerated everywhere.
    qrp_option_setint(nullptr, 1);
    qrp_option_setstring(nullptr, "x", 1);
    EXPECT_EQ(qrp_option_getint(nullptr, 4), 4);
    EXPECT_EQ(qrp_option_get(nullptr), nullptr);
    // Duplicating NULL gives NULL, and freeing it does nothing, so callers need no check of their
    // own.
    EXPECT_EQ(qrp_option_dup(nullptr), nullptr);
    qrp_option_free(nullptr);
}

// Each row runs one setter on a new, value-less option, then checks the type, the cleared deleted
// flag, the text and the number. The string row shows the limit of the pairing: "123 go" keeps its
// full text and reads as 123, its leading number.
TEST(Option, SettersKeepNumberAndTextTogether) {
    struct Case {
        const char *what;
        void (*set)(qrp_option_t *);
        qrp_type_t type;
        const char *text;
        int64_t as64;
    } cases[] = {
        {"int", [](qrp_option_t *o) { qrp_option_setint(o, -42); }, QRP_TYPE_INT, "-42", -42},
        {"int64 beyond 32 bits", [](qrp_option_t *o) { qrp_option_setint64(o, 1LL << 40); },
         QRP_TYPE_INT64, "1099511627776", 1LL << 40},
        {"int64 min", [](qrp_option_t *o) { qrp_option_setint64(o, INT64_MIN); }, QRP_TYPE_INT64,
         "-9223372036854775808", INT64_MIN},
        {"time", [](qrp_option_t *o) { qrp_option_settime(o, 4102444800); }, QRP_TYPE_TIME,
         "4102444800", 4102444800LL},
        {"string", [](qrp_option_t *o) { qrp_option_setstring(o, "123 go", -1); }, QRP_TYPE_STRING,
         "123 go", 123},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OptionPtr o(qrp_option_create(5));
        c.set(o.get());
        EXPECT_EQ(o->valuetype, c.type);
        EXPECT_FALSE(qrp_option_isdeleted(o.get()));
        EXPECT_EQ(text_of(o.get()), c.text);
        // The 64-bit read is used for every type, so an INT of -42 must arrive with its sign.
        EXPECT_EQ(qrp_option_getint64(o.get(), 0), c.as64);
        // The byte after the counted text must be a NUL in every case, since callers also use the
        // text as a C string.
        EXPECT_EQ(o->vbuf.ptr[o->vbuf.len], '\0');
    }
}

// The 32-bit read treats large values by type. A TIME of 4294967301 is 2^32 + 5 and gives 5, its
// low 32 bits, while an INT64 of 2147483650 clamps to INT32_MAX. A string number clamps as INT64
// does, and a string without a leading number gives the default.
TEST(Option, NumericReadsConvertAndClamp) {
    struct Case {
        const char *what;
        OptionPtr o;
        int32_t as_int;    // with default 7
        int64_t as_int64;  // with default 7
    };
    Case cases[] = {
        {"time past 2^32 gives its low 32 bits", OptionPtr(qrp_option_create_time(1, 4294967301LL)),
         5, 4294967301LL},
        {"int64 above int range clamps", OptionPtr(qrp_option_create_int64(1, 2147483650LL)),
         INT32_MAX, 2147483650LL},
        {"int64 below int range clamps", OptionPtr(qrp_option_create_int64(1, -2147483650LL)),
         INT32_MIN, -2147483650LL},
        {"negative int widens with its sign", OptionPtr(qrp_option_create_int(1, -5)), -5, -5},
        {"string with a leading number", OptionPtr(qrp_option_create_string(1, "12abc", -1)), 12,
         12},
        {"string with white space first", OptionPtr(qrp_option_create_string(1, "  -8", -1)), -8,
         -8},
        {"string without a number", OptionPtr(qrp_option_create_string(1, "abc", -1)), 7, 7},
        {"empty string", OptionPtr(qrp_option_create_string(1, "", 0)), 7, 7},
        {"long string number", OptionPtr(qrp_option_create_string(1, "5000000000", -1)), INT32_MAX,
         5000000000LL},
    };
    // Taken by reference because each row owns its option through a unique_ptr, which can't be
    // copied.
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qrp_option_getint(c.o.get(), 7), c.as_int);
        EXPECT_EQ(qrp_option_getint64(c.o.get(), 7), c.as_int64);
        // The time read follows the 64-bit result for every type, including the default for texts
        // without a number.
        EXPECT_EQ(qrp_option_gettime(c.o.get(), 7), static_cast<time_t>(c.as_int64));
        // Deleting hides a value from the numeric reads although it was readable a moment before;
        // the default 7 comes back even for rows that hold a number.
        qrp_option_setdeleted(c.o.get(), 1);
        EXPECT_EQ(qrp_option_getint(c.o.get(), 7), 7);
        EXPECT_EQ(qrp_option_getint64(c.o.get(), 7), 7);
    }
}

TEST(Option, StateRuleAndUnchangedValues) {
    // A stored option that is set to a different value becomes UPDATED; a new one stays NEW.
    OptionPtr o(qrp_option_create_int(20, 3));
    EXPECT_EQ(o->state, QRP_STATE_NEW);
    qrp_option_setint(o.get(), 4);
    EXPECT_EQ(o->state, QRP_STATE_NEW);
    // The test sets the state by hand to act as an option that has been stored; only from SAVED
    // does a changed value show as UPDATED.
    o->state = QRP_STATE_SAVED;
    qrp_option_setint(o.get(), 4);
    EXPECT_EQ(o->state, QRP_STATE_SAVED) << "an unchanged value is no change";
    qrp_option_setint(o.get(), 5);
    EXPECT_EQ(o->state, QRP_STATE_UPDATED);

    // Setting the current value of a deleted option revives it and leaves the state alone.
    o->state = QRP_STATE_SAVED;
    // The value 5 is still held under the deleted flag, so setting 5 again counts as unchanged:
    // the flag goes and the state stays SAVED.
    qrp_option_setdeleted(o.get(), 1);
    qrp_option_setint(o.get(), 5);
    EXPECT_FALSE(qrp_option_isdeleted(o.get()));
    EXPECT_EQ(o->state, QRP_STATE_SAVED);
    EXPECT_EQ(qrp_option_getint(o.get(), 0), 5);

    // The same number under another type is a change of type.
    qrp_option_setint64(o.get(), 5);
    // The option was SAVED with an INT of 5, so UPDATED here comes from the change of type alone.
    EXPECT_EQ(o->valuetype, QRP_TYPE_INT64);
    EXPECT_EQ(o->state, QRP_STATE_UPDATED);
}

// The two texts differ only after a NUL. A comparison that stopped there would see "a" in both and
// miss the change, and the option would wrongly stay SAVED.
TEST(Option, StringComparisonCoversEveryByte) {
    const char a[] = {'a', '\0', 'b'};
    const char b[] = {'a', '\0', 'c'};
    OptionPtr o(qrp_option_create_string(16, a, 3));
    o->state = QRP_STATE_SAVED;

    // The same three bytes again: no change, so the state stays SAVED.
    qrp_option_setstring(o.get(), a, 3);
    EXPECT_EQ(o->state, QRP_STATE_SAVED);
    EXPECT_EQ(o->valuetype, QRP_TYPE_STRING);

    qrp_option_setstring(o.get(), b, 3);
    EXPECT_EQ(o->state, QRP_STATE_UPDATED) << "a difference after an embedded NUL is a change";
    EXPECT_EQ(text_of(o.get()), std::string(b, 3));

    // The same text given as a C string is unchanged as well.
    qrp_option_setstring(o.get(), "hello", -1);
    o->state = QRP_STATE_SAVED;
    qrp_option_setstring(o.get(), "hello", -1);
    EXPECT_EQ(o->state, QRP_STATE_SAVED);

    // No bytes give an empty text, which is a change from "hello".
    qrp_option_setstring(o.get(), nullptr, 5);
    EXPECT_EQ(o->state, QRP_STATE_UPDATED);
    EXPECT_EQ(text_of(o.get()), "");

    // A part of the option's own text may be given as the new text.
    qrp_option_setstring(o.get(), "abcdef", -1);
    // The source pointer lies inside the buffer being written. Three bytes from offset 2 of
    // "abcdef" are "cde"; clearing or releasing the old text before copying would destroy the
    // source.
    qrp_option_setstring(o.get(), o->vbuf.ptr + 2, 3);
    EXPECT_EQ(text_of(o.get()), "cde");

    // A string keeps the number it had; numeric reads come from the text.
    OptionPtr n(qrp_option_create_int(1, 99));
    qrp_option_setstring(n.get(), "17", -1);
    // The 99 stays in u.value as a leftover of the INT, so code that reads that field directly
    // must look at valuetype first.
    EXPECT_EQ(n->u.value, 99);
    EXPECT_EQ(qrp_option_getint(n.get(), 0), 17);
}

// A part of the option's own text becomes the new text whatever its length and place, in the
// inline store and on the heap alike (the bytes overlap those they are copied to).
TEST(Option, OwnTextOfEveryShortLengthAndPlace) {
    // The first text has 15 bytes and the second 36. Lengths run from 0 to 17, or to the whole
    // text if that is shorter.
    for (const char *text : {"0123456789abcde", "0123456789abcdefghijklmnopqrstuvwxyz"}) {
        // A separate copy gives the expected text, because the option's own bytes are overwritten
        // by the call under test.
        const std::string whole = text;
        for (size_t len = 0; len <= 17 && len <= whole.size(); len++) {
            // The last offset for length 0 is whole.size(), which points at the closing NUL;
            // taking nothing from there must give an empty text.
            for (size_t at = 0; at + len <= whole.size(); at++) {
                SCOPED_TRACE(testing::Message()
                             << whole.size() << " bytes, " << len << " at " << at);
                // A new option for every pair, since the setter replaces the text that the next
                // offset would be counted in.
                OptionPtr o(qrp_option_create_string(16, whole.data(), (int)whole.size()));
                qrp_option_setstring(o.get(), o->vbuf.ptr + at, (int)len);
                EXPECT_EQ(text_of(o.get()), whole.substr(at, len));
            }
        }
    }
}

TEST(Option, LongTextLeavesTheInlineStore) {
    std::string long_text(1000, 'x');
    // A NUL in the middle shows that creating and duplicating copy by length; a C string copy
    // would stop after 500 bytes.
    long_text[500] = '\0';
    OptionPtr o(qrp_option_create_string(16, long_text.data(), (int)long_text.size()));
    EXPECT_EQ(text_of(o.get()), long_text);
    // The duplicate must carry the full 1000 bytes, embedded NUL included.
    OptionPtr d(qrp_option_dup(o.get()));
    EXPECT_EQ(text_of(d.get()), long_text);
    // From a long text back to a short number: nothing of the old 1000 bytes may remain in the
    // reported text.
    qrp_option_setint(o.get(), 1);
    EXPECT_EQ(text_of(o.get()), "1");
}

// Each preparation leaves the option's buffer in a different condition before a number is written
// as text. The last one takes the storage away altogether, so the setter has to provide a buffer
// before it can write a digit.
TEST(Option, NumberTextInEveryStorageTheTextCanHave) {
    const std::string long_text(100, 'x');
    struct Case {
        const char *what;
        void (*prepare)(qrp_option_t *, const std::string &);
    } cases[] = {
        {"inline store", [](qrp_option_t *, const std::string &) {}},
        {"heap block of a longer text",
         [](qrp_option_t *o, const std::string &t) { qrp_option_setstring(o, t.data(), 100); }},
        {"no storage at all", [](qrp_option_t *o, const std::string &) { vbuf_freeptr(&o->vbuf); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The numbers range from one digit to the 19 digits of INT64_MAX, with a negative one for
        // the sign.
        for (int64_t n : {int64_t{0}, int64_t{-7}, int64_t{123456789012345}, int64_t{INT64_MAX}}) {
            OptionPtr o(qrp_option_create(5));
            c.prepare(o.get(), long_text);
            qrp_option_setint64(o.get(), n);
            EXPECT_EQ(text_of(o.get()), std::to_string(n));
            EXPECT_EQ(o->vbuf.ptr[o->vbuf.len], '\0');
            // A second, mostly shorter number over the first checks that length and text are both
            // replaced: after 123456789012345 the text must be "-1", with no digits left behind.
            qrp_option_setint(o.get(), -1);
            EXPECT_EQ(text_of(o.get()), "-1");
        }
    }
}

TEST(Option, CopiesAndEmbeddedOptions) {
    OptionPtr src(qrp_option_create_string(22, "alice", -1));
    // Set to something other than NEW so the two ways of copying can be told apart: qrp_option_dup
    // keeps UPDATED, qrp_option_init_from starts at NEW.
    src->state = QRP_STATE_UPDATED;

    OptionPtr dup(qrp_option_dup(src.get()));
    EXPECT_EQ(dup->key, 22);
    EXPECT_EQ(dup->state, QRP_STATE_UPDATED);
    EXPECT_EQ(dup->valuetype, QRP_TYPE_STRING);
    EXPECT_EQ(text_of(dup.get()), "alice");

    // This option lives on the stack and is reused for several values. Every init call is paired
    // with qrp_option_clear, which gives up the contents; qrp_option_free is for options made on
    // the heap and must not be used on it.
    qrp_option_t embedded;
    qrp_option_init_from(&embedded, src.get());
    EXPECT_EQ(embedded.state, QRP_STATE_NEW) << "a copy made by the setters starts NEW";
    EXPECT_EQ(text_of(&embedded), "alice");
    qrp_option_clear(&embedded);
    EXPECT_EQ(qrp_option_get(&embedded), nullptr);

    // Copying an option without a value still carries over the key, and the copy counts as deleted
    // like its source.
    OptionPtr none(qrp_option_create(8));
    qrp_option_init_from(&embedded, none.get());
    EXPECT_EQ(embedded.key, 8);
    EXPECT_TRUE(qrp_option_isdeleted(&embedded));
    qrp_option_clear(&embedded);

    // Copying keeps the type as well: a TIME stays a TIME and does not turn into a plain integer
    // or a string.
    OptionPtr t(qrp_option_create_time(21, 1700000000));
    qrp_option_init_from(&embedded, t.get());
    EXPECT_EQ(embedded.valuetype, QRP_TYPE_TIME);
    EXPECT_EQ(qrp_option_gettime(&embedded, 0), 1700000000);
    qrp_option_clear(&embedded);

    Buf b;
    vbuf_append(&b.v, "from a buffer");
    qrp_option_init_vbuf(&embedded, 16, &b.v);
    EXPECT_EQ(text_of(&embedded), "from a buffer");
    qrp_option_clear(&embedded);
    qrp_option_init_int(&embedded, 3, 1);
    EXPECT_EQ(text_of(&embedded), "1");
    qrp_option_clear(&embedded);
}

TEST(Holder, RepeatedKeysDeleteAndRevive) {
    // A size of 0 is valid and still gives room for at least 8 slots; only the negative size at
    // the end of this test is refused with nullptr.
    HolderPtr oh(qrp_options_alloc(0));
    ASSERT_NE(oh, nullptr);
    EXPECT_GE(oh->options.allocated, 8);
    // Adding appends a slot even when the key is already there, and a plain lookup gives the first
    // live one in slot order.
    qrp_option_add(oh.get(), 38, "first");
    qrp_option_add(oh.get(), 38, "second");
    EXPECT_EQ(qrp_oh_noptions(oh.get()), 2);
    EXPECT_EQ(oh_text(oh.get(), 38), "first");

    // Deleting marks every option with the key, so "second" does not surface once "first" is gone.
    qrp_option_delete(oh.get(), 38);
    EXPECT_EQ(qrp_oh_get(oh.get(), 38), nullptr);
    EXPECT_EQ(qrp_oh_noptions(oh.get()), 2) << "deleting keeps the slots";
    EXPECT_NE(qrp_oh_get_deleted(oh.get(), 38), nullptr);

    // With both slots deleted, a replace reuses the first and adds none. Slot 0 becomes live with
    // "again" while slot 1 stays deleted, which the two pointer checks below confirm.
    qrp_option_replace2(oh.get(), 38, "again", 5);
    EXPECT_EQ(qrp_oh_noptions(oh.get()), 2);
    EXPECT_EQ(oh_text(oh.get(), 38), "again");
    EXPECT_EQ(qrp_option_get0(oh.get(), 38), oh->options.ptr[0]) << "the first slot revives";
    EXPECT_EQ(qrp_oh_get_deleted(oh.get(), 38), oh->options.ptr[1]);

    // Replacing by a null text acts as a delete.
    qrp_option_replace(oh.get(), 38, nullptr);
    EXPECT_EQ(qrp_oh_get(oh.get(), 38), nullptr);

    // Keys of 0 or less are never added or deleted.
    qrp_option_add(oh.get(), 0, "x");
    qrp_option_add(oh.get(), -4, "x");
    qrp_option_addint(oh.get(), 0, 1);
    qrp_option_replace(oh.get(), 0, "x");
    qrp_option_delete(oh.get(), 0);
    EXPECT_EQ(qrp_oh_noptions(oh.get()), 2);

    // NULL holders are ignored.
    qrp_option_add(nullptr, 1, "x");
    EXPECT_EQ(qrp_oh_noptions(nullptr), 0);
    EXPECT_EQ(qrp_oh_get(nullptr, 1), nullptr);
    EXPECT_EQ(qrp_oh_getint(nullptr, 1, 9), 9);
    EXPECT_EQ(qrp_options_alloc(-1), nullptr);
}

TEST(Holder, LookupsFindTheFirstLiveOptionAtEveryPosition) {
    // Holders of every size up to 13 with keys repeating every five slots and every third
    // slot deleted: each lookup must give the first live option with the key, and the
    // revive path the first option whatever its state.
    for (int n = 1; n <= 13; n++) {
        SCOPED_TRACE(n);
        HolderPtr oh(qrp_options_alloc(8));
        for (int i = 0; i < n; i++) {
            // The value is the slot number, so a lookup result tells which slot was found. With 13
            // slots, key 3 sits in slots 2, 7 and 12; slot 2 is deleted, so the lookup must give
            // 7.
            qrp_option_addint(oh.get(), 1 + i % 5, i);
            // The flag is set directly on one slot, because qrp_option_delete would mark every
            // option with that key.
            if (i % 3 == 2)
                static_cast<qrp_option_t *>(oh->options.ptr[i])->flags |= QRP_OPTION_DELETED;
        }
        // Counts the keys the holder lacked, each of which adds a slot. With n = 3, keys 4, 5 and
        // 6 are missing, and the holder grows to 4, 5 and then 6 options.
        int appended = 0;
        // Key 6 is never filled in, as the keys made above end at 5, so every holder size also
        // tests a missing key.
        for (int key = 1; key <= 6; key++) {
            int first_live = -1, first_any = -1;
            for (int i = 0; i < n; i++) {
                if (1 + i % 5 != key) continue;
                if (first_any < 0) first_any = i;
                if (first_live < 0 && i % 3 != 2) first_live = i;
            }
            // A key with no live option leaves first_live at -1, which is also the default passed
            // to the lookup.
            EXPECT_EQ(qrp_oh_getint(oh.get(), key, -1), first_live) << key;
            // Replace goes to the first slot with the key even if it is deleted and a later one is
            // live. For key 3 with 13 slots, that is slot 2 and not the live slot 7.
            qrp_option_replaceint(oh.get(), key, 100);
            if (first_any >= 0)
                EXPECT_EQ(static_cast<qrp_option_t *>(oh->options.ptr[first_any])->u.value, 100);
            else
                EXPECT_EQ(qrp_oh_noptions(oh.get()), n + ++appended);
        }
    }
}

// The first option with the key in slot order, live or deleted as asked: what a lookup must
// give, found without the holder's own shortcuts.
const qrp_option_t *scan_first(const qrp_oh_t *oh, int key, bool deleted) {
    // Goes by slot order alone and skips null slots. The flag test is turned into a bool first, so
    // that it can be compared with the wanted state whatever bit the flag uses.
    for (int i = 0; i < oh->options.used; i++) {
        auto *o = static_cast<const qrp_option_t *>(oh->options.ptr[i]);
        if (o && o->key == key && ((o->flags & QRP_OPTION_DELETED) != 0) == deleted) return o;
    }
    return nullptr;
}

// A random walk over the holder's operations. After each step, the lookups are compared with
// scan_first, the plain scan that serves as the reference.
TEST(Holder, LookupsAgreeWithAScanThroughEveryChangeOfTheHolder) {
    // Keys 5, 69, 133 and 197 share one bit of the holder's key summary, 6 and 70 another:
    // a lookup of a key the holder lacks must give nothing even when a key sharing its bit
    // is present, and one it holds must be found after every way options come and go.
    const int keys[] = {5, 69, 133, 197, 6, 70, 7};
    // The fixed seed gives the same sequence on every run, so the step number in a failure message
    // is enough to find the failing state again.
    std::mt19937 rng(59);
    HolderPtr oh(qrp_options_alloc(2));
    for (int step = 0; step < 3000; step++) {
        int key = keys[rng() % (sizeof keys / sizeof keys[0])];
        // Four of the twelve outcomes append an option, so repeated keys build up between deletes
        // and clears.
        switch (rng() % 12) {
            case 0:
            case 1:
            case 2:
                qrp_option_addint(oh.get(), key, step);
                break;
            case 3:
                qrp_option_add(oh.get(), key, "text");
                break;
            case 4:
                qrp_option_delete(oh.get(), key);
                break;
            case 5:
                qrp_option_replaceint(oh.get(), key, step);
                break;
            case 6:
                // The new option is handed over to the holder, so it is neither kept nor freed
                // here.
                qrp_oh_replace0(oh.get(), qrp_option_create_time(key, step));
                break;
            case 7:
                // Sorting moves options between slots, which may change which option with a key
                // comes first.
                qrp_oh_sort(oh.get());
                break;
            case 8:
                // Clears only about once in 96 steps; clearing more often would keep the holder
                // too small to collect many repeated and deleted options.
                if (rng() % 8 == 0) qrp_oh_clear(oh.get());
                break;
            case 9: {
                // A copy holds only the live options, found in it as in the original.
                HolderPtr copy(qrp_oh_duplicate(oh.get()));
                for (int k : keys) {
                    const qrp_option_t *o = scan_first(oh.get(), k, false);
                    // The duplicate of a holder without any slots is nullptr, so the copy is
                    // tested before each use. That is correct only if the scan finds no live
                    // option either, which the next check demands.
                    const qrp_option_t *c = copy ? qrp_option_get0(copy.get(), k) : nullptr;
                    ASSERT_EQ(o != nullptr, c != nullptr) << step << " " << k;
                    if (o) {
                        EXPECT_EQ(text_of(o), text_of(c));
                    }
                    if (copy) {
                        EXPECT_EQ(qrp_oh_get_deleted(copy.get(), k), nullptr);
                    }
                }
                break;
            }
            case 10: {
                // The copy goes into a holder asked to hold just one option, so it must also cope
                // with more than that.
                HolderPtr dest(qrp_options_alloc(1));
                qrp_oh_copy("7", oh.get(), dest.get());
                for (int k : keys)
                    ASSERT_EQ(scan_first(oh.get(), k, false) != nullptr,
                              qrp_option_get0(dest.get(), k) != nullptr)
                        << step << " " << k;
                // The first argument of qrp_oh_copy arrives as the text of key 1. That key is not
                // in the tested list, so it does not disturb the comparison above.
                EXPECT_EQ(oh_text(dest.get(), 1), "7");
                break;
            }
            default:
                // Outcome 11: a null text deletes the key, a second route to the deleted state
                // beside qrp_option_delete.
                qrp_option_replace(oh.get(), key, nullptr);
                break;
        }
        // Every key is checked after every step, not just the one touched, since a change to one
        // key could spoil the lookup of another that shares its bit.
        for (int k : keys) {
            // Compares pointers, not texts: the lookup must give the very same option as the scan,
            // even when several hold equal text.
            ASSERT_EQ(qrp_option_get0(oh.get(), k), scan_first(oh.get(), k, false))
                << "step " << step << " key " << k;
            ASSERT_EQ(qrp_oh_get_deleted(oh.get(), k), scan_first(oh.get(), k, true))
                << "step " << step << " key " << k;
            pbuf_t got;
            // PBUF_NOFREE because the array only borrows texts that belong to the options;
            // destroying it must leave the holder intact.
            pbuf_init(&got, 4, 0, PBUF_NOFREE);
            qrp_option_getpbuf(oh.get(), k, &got);
            // qrp_option_getpbuf collects every live option with the key, where the plain lookup
            // stops at the first.
            int live = 0;
            for (int i = 0; i < oh->options.used; i++) {
                auto *o = static_cast<const qrp_option_t *>(oh->options.ptr[i]);
                if (o && o->key == k && !(o->flags & QRP_OPTION_DELETED)) live++;
            }
            EXPECT_EQ(got.used, live);
            pbuf_destroy(&got);
        }
    }
}

TEST(Holder, ReplaceKeepsSixtyFourBits) {
    HolderPtr oh(qrp_options_alloc(8));
    // This is 1099511627783, whose low 32 bits are just 7, so any step that passes through 32 bits
    // shows up at once as a wrong value.
    const int64_t big = (1LL << 40) + 7;

    qrp_option_replaceint64(oh.get(), 1, big);  // appended
    EXPECT_EQ(qrp_oh_getint64(oh.get(), 1, 0), big);
    qrp_option_replaceint64(oh.get(), 1, -big);  // set in place
    EXPECT_EQ(qrp_oh_getint64(oh.get(), 1, 0), -big);
    EXPECT_EQ(oh_text(oh.get(), 1), "-1099511627783");

    // Over an INT option and over a deleted one the 64-bit value survives as well.
    qrp_option_addint(oh.get(), 140, 3);
    qrp_option_replaceint64(oh.get(), 140, big);
    EXPECT_EQ(qrp_oh_getint64(oh.get(), 140, 0), big);
    qrp_option_delete(oh.get(), 140);
    qrp_option_replaceint64(oh.get(), 140, INT64_MAX);
    EXPECT_EQ(qrp_oh_getint64(oh.get(), 140, 0), INT64_MAX);

    // Too large for a signed 32-bit number, so a narrowed time would be caught here too. The first
    // replace appends and the second sets in place.
    const time_t later = static_cast<time_t>(4102444800LL);  // 2100-01-01
    qrp_option_replacetime(oh.get(), 20, later);
    qrp_option_replacetime(oh.get(), 20, later + 1);
    EXPECT_EQ(qrp_oh_gettime(oh.get(), 20, 0), later + 1);
    EXPECT_EQ(oh_text(oh.get(), 20), "4102444801");

    qrp_option_replaceint(oh.get(), 12, 7);
    qrp_option_replaceint(oh.get(), 12, 8);
    EXPECT_EQ(qrp_oh_getint(oh.get(), 12, 0), 8);
    // Only keys 1, 140, 20 and 12 have slots: every later replace reused the slot its key already
    // had.
    EXPECT_EQ(qrp_oh_noptions(oh.get()), 4);
}

TEST(Holder, NumericAddsAndBrokenDownTime) {
    HolderPtr oh(qrp_options_alloc(8));
    qrp_option_addint(oh.get(), 3, 1);
    qrp_option_addint64(oh.get(), 1, 1LL << 50);
    qrp_option_addtime(oh.get(), 21, 1000);
    struct tm tm = {};
    // Years count from 1900 and months from 0, so these fields mean 5 March 2024, 07:08:09 local
    // time.
    tm.tm_year = 124;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 7;
    tm.tm_min = 8;
    tm.tm_sec = 9;
    // Leaves it to mktime to work out whether daylight saving applies; a fixed 0 or 1 could shift
    // the result by an hour in some time zones.
    tm.tm_isdst = -1;
    // mktime rewrites the structure it is given, so the expected value is computed from a copy
    // taken before the call under test.
    struct tm copy = tm;
    qrp_option_addtm(oh.get(), 95, &tm);
    EXPECT_EQ(qrp_oh_gettime(oh.get(), 95, 0), mktime(&copy));
    EXPECT_EQ(qrp_option_get0(oh.get(), 95)->valuetype, QRP_TYPE_TIME);
    EXPECT_EQ(qrp_oh_getint64(oh.get(), 1, 0), 1LL << 50);
    EXPECT_EQ(qrp_oh_getint(oh.get(), 3, 0), 1);
    EXPECT_EQ(qrp_oh_gettime(oh.get(), 21, 0), 1000);
    // No option with key 77 was added, so the default comes back.
    EXPECT_EQ(qrp_oh_getint(oh.get(), 77, -1), -1);
}

TEST(Holder, CustomOptionsLayOutNameAndValue) {
    HolderPtr oh(qrp_options_alloc(8));
    // The text "a=b" is not stored as given: the holder keeps a byte with the name's length, then
    // the name, then the value, without the "=".
    qrp_option_add(oh.get(), 199, "a=b");
    ASSERT_EQ(qrp_oh_noptions(oh.get()), 1);
    // The literal is split because a hex escape takes in all hex digits that follow; "\x01ab" in
    // one piece would be read as a single number.
    EXPECT_EQ(oh_text(oh.get(), 199), std::string("\x01"
                                                  "ab"));

    Buf out;
    // Printing with this flag undoes the layout and puts the "=" back between name and value.
    qrp_option_print(qrp_option_get0(oh.get(), 199), &out.v, QRP_FLAG_CUSTOM_OPTION);
    EXPECT_EQ(out.str(), "a=b");

    // The plain form encodes the value for a URL, so a space becomes "+", while the MIME form
    // writes "name: value" unencoded. A text is split at its first "=": "k=a=b" gives the name "k"
    // and the value "a=b", whose own "=" prints as %3D.
    struct Case {
        const char *text;
        int len;
        bool added;
        const char *printed;
        const char *mime;
    } cases[] = {
        {"x=hello world", -1, true, "x=hello+world", "x: hello world"},
        {"name=", -1, true, "name=", "name: "},
        {"=v", -1, false, nullptr, nullptr},  // two bytes
        {"ab", -1, false, nullptr, nullptr},
        {"abc", -1, false, nullptr, nullptr},  // no "="
        {nullptr, 0, false, nullptr, nullptr},
        {"k=a=b", -1, true, "k=a%3Db", "k: a=b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        HolderPtr h(qrp_options_alloc(8));
        qrp_option_add2(h.get(), 199, c.text, c.len);
        // A text that can't be laid out adds no option at all, not an empty one.
        EXPECT_EQ(qrp_oh_noptions(h.get()), c.added ? 1 : 0);
        if (!c.added) continue;
        Buf p, m;
        qrp_option_print(qrp_option_get0(h.get(), 199), &p.v, QRP_FLAG_CUSTOM_OPTION);
        EXPECT_EQ(p.str(), c.printed);
        qrp_option_print(qrp_option_get0(h.get(), 199), &m.v,
                         QRP_FLAG_CUSTOM_OPTION | QRP_FLAG_CUSTOM_OPTION_FOR_MIME);
        EXPECT_EQ(m.str(), c.mime);
    }
}

TEST(Holder, CustomOptionNamesLongerThanTheLengthByte) {
    // The length byte holds at most 255: a longer name keeps its first 255 bytes (rather
    // than wrapping around and losing most or all of the name).
    for (int namelen : {254, 255, 256, 300, 600}) {
        SCOPED_TRACE(namelen);
        std::string text = std::string(namelen, 'n') + "=v";
        HolderPtr h(qrp_options_alloc(8));
        qrp_option_add(h.get(), 199, text.c_str());
        int len = 0;
        const char *p = qrp_oh_get2(h.get(), 199, &len);
        ASSERT_NE(p, nullptr);
        int kept = namelen < 255 ? namelen : 255;
        // Read as unsigned, since a length of 255 would come out as -1 where char is signed.
        EXPECT_EQ(static_cast<unsigned char>(p[0]), kept);
        // One length byte, the kept name and the one-byte value "v". A name of 300 bytes gives 1 +
        // 255 + 1 = 257.
        EXPECT_EQ(len, 1 + kept + 1);
        Buf out;
        qrp_option_print(qrp_option_get0(h.get(), 199), &out.v, QRP_FLAG_CUSTOM_OPTION);
        // Only the name is shortened; the value after it must survive.
        EXPECT_EQ(out.str(), std::string(kept, 'n') + "=v");
    }
}

TEST(Holder, CustomOptionWithABadLengthBytePrintsSafely) {
    // Laid-out bytes arrive from stored records and peers: a length byte beyond the text
    // must not make the printer read past it.
    OptionPtr o(qrp_option_create_string(199,
                                         "\x09"
                                         "ab",
                                         3));
    Buf out;
    qrp_option_print(o.get(), &out.v, QRP_FLAG_CUSTOM_OPTION);
    // The length byte claims nine bytes but two follow, so the name is cut to "ab" and nothing is
    // left for the value.
    EXPECT_EQ(out.str(), "ab=");
    // An empty text has no length byte at all; it prints nothing, not even the "=".
    OptionPtr empty(qrp_option_create_string(199, "", 0));
    Buf out2;
    qrp_option_print(empty.get(), &out2.v, QRP_FLAG_CUSTOM_OPTION);
    EXPECT_EQ(out2.str(), "");
}

TEST(Holder, DuplicateCopySortAndSaved) {
    HolderPtr empty(qrp_options_alloc(8));
    // A holder without slots has no duplicate, while the next one, whose only option is deleted,
    // gives an empty holder. Callers must be ready for both results.
    EXPECT_EQ(qrp_oh_duplicate(empty.get()), nullptr);

    HolderPtr deleted(qrp_options_alloc(8));
    qrp_option_add(deleted.get(), 5, "x");
    qrp_option_delete(deleted.get(), 5);
    HolderPtr d1(qrp_oh_duplicate(deleted.get()));
    ASSERT_NE(d1, nullptr);
    EXPECT_EQ(qrp_oh_noptions(d1.get()), 0);

    HolderPtr oh(qrp_options_alloc(8));
    qrp_option_add(oh.get(), 30, "c");
    qrp_option_addint(oh.get(), 10, 1);
    qrp_option_add(oh.get(), 20, "b");
    qrp_option_add(oh.get(), 15, "gone");
    qrp_option_delete(oh.get(), 15);
    // qrp_option_add ignores keys below 1, so this one is put in as a ready-made option.
    qrp_oh_add0(oh.get(), qrp_option_create_string(-2, "internal", -1));
    // Marks a single option so that the duplicate can be checked for keeping states.
    qrp_option_get0(oh.get(), 30)->state = QRP_STATE_UPDATED;

    HolderPtr dup(qrp_oh_duplicate(oh.get()));
    ASSERT_EQ(qrp_oh_noptions(dup.get()), 3) << "deleted options and keys below 1 stay behind";
    EXPECT_EQ(oh_text(dup.get(), 30), "c");
    EXPECT_EQ(qrp_option_get0(dup.get(), 30)->state, QRP_STATE_UPDATED);
    EXPECT_EQ(qrp_option_get0(dup.get(), 10)->valuetype, QRP_TYPE_INT);
    EXPECT_NE(qrp_option_get0(dup.get(), 30), qrp_option_get0(oh.get(), 30)) << "deep copies";

    HolderPtr dest(qrp_options_alloc(8));
    qrp_oh_copy("4711", oh.get(), dest.get());
    // The new key 1 comes first, followed by the three live options; the deleted one and the one
    // with key -2 are not copied.
    ASSERT_EQ(qrp_oh_noptions(dest.get()), 4);
    EXPECT_EQ(static_cast<qrp_option_t *>(dest->options.ptr[0])->key, 1);
    EXPECT_EQ(oh_text(dest.get(), 1), "4711");

    qrp_oh_sort(dest.get());
    // Every key in dest is at least 1, so starting from 0 lets the first comparison pass.
    int last = 0;
    for (int i = 0; i < qrp_oh_noptions(dest.get()); i++) {
        int key = static_cast<qrp_option_t *>(dest->options.ptr[i])->key;
        EXPECT_LE(last, key);
        last = key;
    }

    qrp_oh_saved(oh.get());
    EXPECT_EQ(qrp_option_get0(oh.get(), 30)->state, QRP_STATE_SAVED);
    EXPECT_EQ(qrp_oh_get_deleted(oh.get(), 15)->state, QRP_STATE_NEW) << "deleted stay as they are";
    // Now that the option is SAVED, a different text makes it UPDATED, as with an option outside a
    // holder.
    qrp_option_replace(oh.get(), 30, "c2");
    EXPECT_EQ(qrp_option_get0(oh.get(), 30)->state, QRP_STATE_UPDATED);

    EXPECT_EQ(qrp_oh_persisted(oh.get()), 0);
    oh->flags |= QRP_OH_PERSISTED;
    EXPECT_EQ(qrp_oh_persisted(oh.get()), 1);
}

TEST(Holder, ReplaceByOptionObject) {
    HolderPtr oh(qrp_options_alloc(8));
    qrp_option_add(oh.get(), 16, "old");
    qrp_option_delete(oh.get(), 16);
    // Remembered so that the checks below can prove the same option object is filled anew and not
    // exchanged for another.
    qrp_option_t *slot = static_cast<qrp_option_t *>(oh->options.ptr[0]);

    // Short (inline) and long (heap) texts are both taken over by the existing slot.
    for (const std::string &text : {std::string("new"), std::string(200, 'L')}) {
        // Held as a raw pointer because qrp_oh_replace0 takes ownership; o must not be touched
        // after that call.
        qrp_option_t *o = qrp_option_create_string(16, text.data(), (int)text.size());
        // The state comes along with the replacing option, unlike the plain setters, which work it
        // out from the old and new values.
        o->state = QRP_STATE_UPDATED;
        qrp_oh_replace0(oh.get(), o);
        EXPECT_EQ(qrp_oh_noptions(oh.get()), 1);
        EXPECT_EQ(qrp_option_get0(oh.get(), 16), slot);
        EXPECT_EQ(oh_text(oh.get(), 16), text);
        EXPECT_EQ(slot->state, QRP_STATE_UPDATED);
    }
    // There is no option with key 1 yet, so this one is appended and the count rises to 2.
    qrp_oh_replace0(oh.get(), qrp_option_create_int64(1, 1LL << 33));
    EXPECT_EQ(qrp_oh_noptions(oh.get()), 2);
    EXPECT_EQ(qrp_oh_getint64(oh.get(), 1, 0), 1LL << 33);

    qrp_oh_replace0(nullptr, qrp_option_create_int(1, 1));  // released, not leaked
    qrp_oh_replace0(oh.get(), nullptr);
}

TEST(Holder, TextsIntoPointerArrays) {
    HolderPtr oh(qrp_options_alloc(8));
    qrp_option_add(oh.get(), 8, "111");
    qrp_option_add(oh.get(), 2, "src");
    qrp_option_add(oh.get(), 8, "222");
    qrp_option_add(oh.get(), 8, "333");
    // Marks only the first of the three options with key 8; qrp_option_delete would mark them all
    // and leave nothing to collect.
    qrp_option_get0(oh.get(), 8)->flags |= QRP_OPTION_DELETED;

    pbuf_t texts;
    // The array holds pointers to the options' own texts, so it must not free them, and they are
    // of use only while the options keep those texts.
    pbuf_init(&texts, 4, 0, PBUF_NOFREE);
    qrp_option_getpbuf(oh.get(), 8, &texts);
    ASSERT_EQ(pbuf_size(&texts), 2);
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(&texts, 0)), "222");
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(&texts, 1)), "333");
    pbuf_destroy(&texts);

    pbuf_t *bare = nullptr;
    // Starts from a null array, which the first call creates. The null text in the second call
    // adds nothing, so three calls give two options.
    qrp_option_add2pbuf(&bare, 8, "a");
    qrp_option_add2pbuf(&bare, 8, nullptr);
    // The length limits the text: two bytes of "bcd" are "bc".
    qrp_option_add2pbuf2(&bare, 9, "bcd", 2);
    ASSERT_NE(bare, nullptr);
    ASSERT_EQ(pbuf_size(bare), 2);
    EXPECT_EQ(text_of(static_cast<qrp_option_t *>(pbuf_getat(bare, 1))), "bc");
    pbuf_free(bare);  // owns and frees its options
}

TEST(Holder, EmbeddedHolderLifecycle) {
    qrp_oh_t oh;
    qrp_oh_init(&oh, 2);
    EXPECT_GE(oh.options.allocated, 8);
    // Forty options are far more than the 2 asked for, so the holder has to cope with growth; the
    // last one is then read back.
    for (int i = 1; i <= 40; i++) qrp_option_addint(&oh, i, i * 10);
    EXPECT_EQ(qrp_oh_getint(&oh, 40, 0), 400);
    // Clearing drops the options but leaves the holder ready for new ones, without another init.
    qrp_oh_clear(&oh);
    EXPECT_EQ(qrp_oh_noptions(&oh), 0);
    qrp_option_add(&oh, 3, "still usable");
    EXPECT_EQ(oh_text(&oh, 3), "still usable");
    qrp_oh_destroy(&oh);

    qrp_oh_t *heap = qrp_options_alloc(8);
    qrp_option_add(heap, 3, "x");
    // Takes the address of the pointer in order to set it to null, which makes the repeated call
    // below harmless.
    qrp_oh_free_ptr(&heap);
    EXPECT_EQ(heap, nullptr);
    qrp_oh_free_ptr(&heap);
}

TEST(Holder, DestroyReleasesEveryKindOfOptionAndLeavesAnEmptyHolder) {
    qrp_oh_t oh;
    qrp_oh_init_empty(&oh);
    const std::string longtext(300, 'x');  // beyond the inline store: a heap block of its own
    qrp_option_add(&oh, 3, "short");
    qrp_option_add(&oh, 4, longtext.c_str());
    qrp_option_addint(&oh, 5, 7);
    // Deleted on the next line, but its slot and its long text remain, so destroy has to release
    // them like those of a live option.
    qrp_option_add(&oh, 6, longtext.c_str());
    qrp_option_delete(&oh, 6);
    qrp_option_add2(&oh, QRP_CUSTOM_OPTION_KEY, "name=value", 10);
    // Anything that walks the slots must step over a null entry; destroy meets one here.
    pbuf_append(&oh.options, nullptr);  // a slot emptied by a removal
    qrp_oh_destroy(&oh);
    EXPECT_EQ(qrp_oh_noptions(&oh), 0);
    EXPECT_EQ(oh.options.ptr, nullptr);
    // A lookup after destroy must find nothing, which also requires that no trace of the old keys
    // is left in the holder.
    EXPECT_EQ(oh_text(&oh, 3), "<none>");
    // A destroyed holder can be filled again straight away, but then needs a second destroy.
    qrp_option_add(&oh, 4, longtext.c_str());
    EXPECT_EQ(oh_text(&oh, 4), longtext);
    qrp_oh_destroy(&oh);
}

// Holders filled on one thread and released on another, as a reader's entries are by the
// writer, many more than a thread keeps for reuse: every option and holder made afterwards,
// on either thread, from a reused block or a new one, starts empty and holds only what is
// set on it.
TEST(Holder, OptionsMadeOnOneThreadAndReleasedOnAnother) {
    const std::string long_text(100, 'x');
    // Blocks released in one round can be reused in the next, so later rounds also test options
    // made from used memory.
    for (int round = 0; round < 3; round++) {
        // Shared by both threads without a lock: the maker is joined before the releaser starts,
        // so they never touch it at the same time.
        std::vector<qrp_oh_t *> made;
        std::thread maker([&] {
            for (int i = 0; i < 400; i++) {
                qrp_oh_t *oh = qrp_options_alloc(2);
                qrp_option_addint(oh, 5, i);
                // Alternates long and short texts so that options with different storage are
                // released side by side.
                qrp_option_add(oh, 6, i % 2 ? long_text.c_str() : "short");
                qrp_option_addtime(oh, 7, 1000 + i);
                made.push_back(oh);
            }
        });
        maker.join();
        std::thread releaser([&] {
            for (size_t i = 0; i < made.size(); i++) {
                EXPECT_EQ(qrp_oh_getint(made[i], 5, -1), (int32_t)i);
                EXPECT_STREQ(qrp_oh_get(made[i], 6), i % 2 ? long_text.c_str() : "short");
                qrp_options_free(made[i]);
            }
            // Empty holders, as an entry's list starts, take the arrays just given back and
            // grow past them.
            for (int i = 0; i < 200; i++) {
                qrp_oh_t h;
                qrp_oh_init_empty(&h);
                // The holders take from 0 to 11 options in turn.
                int n = i % 12;
                // The values differ from holder to holder. With i = 5, keys 20 to 24 hold 500 to
                // 504, so a value left over from an earlier holder could not pass for a right one.
                for (int k = 0; k < n; k++) qrp_option_addint(&h, 20 + k, i * 100 + k);
                EXPECT_EQ(qrp_oh_noptions(&h), n);
                // Looks beyond the keys that were set as well; those must give -1, even when the
                // memory held such options before.
                for (int k = 0; k < 12; k++)
                    EXPECT_EQ(qrp_oh_getint(&h, 20 + k, -1), k < n ? i * 100 + k : -1);
                qrp_oh_destroy(&h);
            }
            // Single options get the same check: a new one must have no value, no text and the
            // deleted flag until something is set on it.
            for (int i = 0; i < 300; i++) {
                OptionPtr o(qrp_option_create(9));
                EXPECT_EQ(qrp_option_get(o.get()), nullptr);
                EXPECT_EQ(qrp_option_getint(o.get(), -7), -7);
                EXPECT_TRUE(qrp_option_isdeleted(o.get()));
                qrp_option_setstring(o.get(), "abc", 3);
                EXPECT_EQ(text_of(o.get()), "abc");
            }
        });
        releaser.join();
        // The main thread makes options too, after the other thread has released its own.
        for (int i = 0; i < 300; i++) {
            OptionPtr o(qrp_option_create_int(3, i));
            EXPECT_EQ(qrp_option_getint(o.get(), -1), i);
            EXPECT_EQ(text_of(o.get()), std::to_string(i));
        }
    }
}

TEST(Print, OptionEncodings) {
    OptionPtr o(qrp_option_create_string(16, "a <b>&c", -1));
    // One text with a space and markup characters shows each encoding apart. With no flag it is
    // printed as it is, and where hex and URL encoding are both asked for, hex wins.
    struct Case {
        int flags;
        const char *want;
    } cases[] = {
        {0, "a <b>&c"},
        {QRP_FLAG_HEX, "61203C623E2663"},
        {QRP_FLAG_URLENCODED, "a+%3Cb%3E%26c"},
        {QRP_FLAG_CDATAENCODED, "a &lt;b&gt;&amp;c"},
        {QRP_FLAG_HEX | QRP_FLAG_URLENCODED, "61203C623E2663"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        Buf out;
        qrp_option_print(o.get(), &out.v, c.flags);
        EXPECT_EQ(out.str(), c.want);
    }
    // The deleted flag is not consulted by the option printer.
    qrp_option_setdeleted(o.get(), 1);
    Buf out;
    qrp_option_print(o.get(), &out.v, 0);
    EXPECT_EQ(out.str(), "a <b>&c");
}

TEST(Print, HolderAsKeywordValueItems) {
    HolderPtr oh(qrp_options_alloc(8));
    qrp_option_add(oh.get(), 16, "ABC");
    qrp_option_add(oh.get(), 999, "xyz");
    Buf out;
    qrp_print(oh.get(), &out.v, names_message_only, nullptr);
    // A key with a name prints its text as it is. One without a name prints as "?" and the number,
    // with the text in hex: "xyz" becomes 78797A.
    EXPECT_EQ(out.str(), "MESSAGE:ABC ?999:78797A");

    HolderPtr more(qrp_options_alloc(8));
    qrp_option_add(more.get(), 1, "77");
    // The length is given because the second byte is a NUL; a C string would end after one byte.
    qrp_option_add2(more.get(), 14, "\x05\x00", 2);
    qrp_option_add(more.get(), 199, "k=v w");
    qrp_option_add(more.get(), 16, "hidden");
    qrp_option_delete(more.get(), 16);
    // Keys whose text is printed in hex although they have a name; -1 ends the list.
    const int hexkeys[] = {14, -1};
    Buf out2;
    // Text already in the buffer is kept, and a space separates it from the first item. In the
    // empty buffer above, no leading space was written.
    vbuf_append(&out2.v, "PDU");
    qrp_print(more.get(), &out2.v, names_some, hexkeys);
    // The deleted MESSAGE is left out, UDH appears in hex, and the custom option is turned back
    // into name=value with its space as "+".
    EXPECT_EQ(out2.str(), "PDU ID:77 UDH:0500 CUSTOM_OPTION:k=v+w");

    Buf out3;
    // Without a name callback, every key counts as unknown, so even the text of 16 comes out in
    // hex.
    qrp_print(oh.get(), &out3.v, nullptr, nullptr);
    EXPECT_EQ(out3.str(), "?16:414243 ?999:78797A");
}

TEST(Print, SingleFields) {
    Buf out;
    // A single field starts with a space even in an empty buffer, unlike the items of qrp_print.
    // Numbers stay decimal for a key without a name.
    qrp_print_int(&out.v, 42, 16, names_message_only);
    qrp_print_int(&out.v, -1LL << 40, 3, names_message_only);
    EXPECT_EQ(out.str(), " MESSAGE:42 ?3:-1099511627776");

    Buf v, empty, out2;
    vbuf_append(&v.v, "hi");
    // An empty value prints nothing at all, neither the name nor the space.
    qrp_print_vbuf(&out2.v, &empty.v, 16, names_message_only, 0);
    EXPECT_EQ(out2.str(), "");
    qrp_print_vbuf(&out2.v, &v.v, 16, names_message_only, 0);
    qrp_print_vbuf(&out2.v, &v.v, 16, names_message_only, QRP_FLAG_HEX);
    // Key 7 has no name here, so its text is printed in hex even though the flag was not given.
    qrp_print_vbuf(&out2.v, &v.v, 7, names_message_only, 0);
    EXPECT_EQ(out2.str(), " MESSAGE:hi MESSAGE:6869 ?7:6869");
}
