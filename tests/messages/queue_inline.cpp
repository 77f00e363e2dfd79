// The readers and the setters that callers get in place of the entry's functions when the key
// is known when compiling: for every key and entries in several states they answer, and set,
// exactly as the functions do. This file is built optimized (tests/CMakeLists.txt), since
// only then are the keys constants to the readers.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "messages/keyword.h"
#include "messages/queue.h"

namespace {

// The builtin gives true only when the optimizer has carried a constant into it, so this has to be
// inlined into its caller: as a real call, key would be an ordinary argument and the answer false.
static inline __attribute__((always_inline)) bool folded(int key) {
    return __builtin_constant_p(key);
}

// Collects mismatches as text instead of failing at each one, because hundreds of keys are
// compared in four states and one cause could otherwise fail thousands of times.
struct Answers {
    std::vector<std::string> diffs;
    void check(bool same, int key, const char *what, const char *state) {
        if (!same)
            diffs.push_back(std::string(what) + " differs for key " + std::to_string(key) + " on " +
                            state);
    }
};

template <int K>
void compare_key(QE *qe, const char *state, Answers &out) {
    // The parentheses around the name keep a function-like macro from expanding, so fn comes from
    // the function itself while inl comes from what an ordinary call gets.
    int32_t inl = qe_option_getint(qe, K, -77), fn = (qe_option_getint)(qe, K, -77);
    out.check(inl == fn, K, "getint", state);
    // The two lengths start out different, so a reader that leaves its length unwritten shows up
    // as a mismatch even when both pointers are null.
    int li = -5, lf = -6;
    const char *pi = qe_option_get2(qe, K, &li);
    const char *pf = (qe_option_get2)(qe, K, &lf);
    // The pointers are compared, not the texts: both readers must hand out the same storage of the
    // entry, not an equal copy.
    out.check(pi == pf && li == lf, K, "get2", state);
    out.check(qe_option_get2(qe, K, nullptr) == pf, K, "get2 without length", state);
    out.check(qe_option_get(qe, K) == (qe_option_get)(qe, K), K, "get", state);
    out.check(qe_option_number_key(K) == (qe_option_number_key)(K), K, "number_key", state);
}

// Sets K on two entries made alike, one by each setter, and compares the two wholes as read.
template <int K>
void compare_set(QE *(*make)(), const char *state, Answers &out) {
    for (int32_t value : {0, 1, -1, 3, 70000}) {
        // A new pair for each value keeps earlier values out of the result. In the "no entry"
        // state both are null, and the setters are still called on them.
        QE *a = make(), *b = make();
        qe_option_replaceint(a, K, value);
        (qe_option_replaceint)(b, K, value);
        // The option list is read here directly through the entry, which a null entry does not
        // have.
        if (a && b)
            out.check(qrp_oh_noptions(&a->oh) == qrp_oh_noptions(&b->oh) &&
                          (qrp_oh_getint)(&a->oh, K, -9) == (qrp_oh_getint)(&b->oh, K, -9),
                      K, "replaceint's list", state);
        // An offset of 0 means that K has no number field of its own. Otherwise the whole
        // qe_intfield_t is compared byte by byte, so a difference in its state counts as much as
        // one in its value.
        size_t at = qe_number_field_offset(K);
        if (at && a && b)
            out.check(memcmp(reinterpret_cast<char *>(a) + at, reinterpret_cast<char *>(b) + at,
                             sizeof(qe_intfield_t)) == 0,
                      K, "replaceint's field", state);
        // Both entries are read by the function form, so a difference here can come only from the
        // setters.
        out.check((qe_option_getint)(a, K, -9) == (qe_option_getint)(b, K, -9), K,
                  "replaceint's value", state);
        // Runs on the pair that replaceint has just set, with a different number: after 70000 it
        // adds 70001, which shows how each form treats a key that already has a value.
        qe_option_addint(a, K, value + 1);
        (qe_option_addint)(b, K, value + 1);
        if (at && a && b)
            out.check(memcmp(reinterpret_cast<char *>(a) + at, reinterpret_cast<char *>(b) + at,
                             sizeof(qe_intfield_t)) == 0,
                      K, "addint's field", state);
        out.check((qe_option_getint)(a, K, -9) == (qe_option_getint)(b, K, -9), K, "addint's value",
                  state);
        qe_free0(a);
        qe_free0(b);
    }
    // The cast is needed for the list to have one element type, since a bare nullptr would not
    // deduce as const char *. The third text is 32 characters long.
    for (const char *text : {"", "x", "a text longer than sixteen bytes", (const char *)nullptr}) {
        QE *a = make(), *b = make();
        qe_option_add(a, K, text);
        (qe_option_add)(b, K, text);
        int la = -1, lb = -2;
        const char *pa = (qe_option_get2)(a, K, &la), *pb = (qe_option_get2)(b, K, &lb);
        // The texts lie in two entries, so their addresses differ. The bytes are compared only
        // after the lengths have proved equal and pa is not null.
        out.check((pa == nullptr) == (pb == nullptr) && la == lb &&
                      (!pa || memcmp(pa, pb, (size_t)la) == 0),
                  K, "add's text", state);
        size_t at = qe_text_field_offset(K);
        if (at && a && b) {
            // Compared member by member and not with memcmp, because each vbuf holds a pointer
            // into its own entry's storage.
            auto *fa = reinterpret_cast<qrp_option_t *>(reinterpret_cast<char *>(a) + at);
            auto *fb = reinterpret_cast<qrp_option_t *>(reinterpret_cast<char *>(b) + at);
            out.check(fa->valuetype == fb->valuetype && fa->state == fb->state &&
                          fa->flags == fb->flags && fa->vbuf.len == fb->vbuf.len,
                      K, "add's field", state);
        }
        qe_free0(a);
        qe_free0(b);
    }
}

template <int... K>
void compare_all(QE *qe, const char *state, Answers &out, std::integer_sequence<int, K...>) {
    (compare_key<K>(qe, state, out), ...);
    // Two keys outside the 0 to 511 of the sequence, one below and one above, where both forms
    // must still agree.
    compare_key<-1>(qe, state, out);
    compare_key<600>(qe, state, out);
}

// Takes the maker and not an entry, since setting changes what it works on and compare_set needs
// new pairs.
template <int... K>
void compare_sets(QE *(*make)(), const char *state, Answers &out,
                  std::integer_sequence<int, K...>) {
    (compare_set<K>(make, state, out), ...);
}

QE *fresh() {
    return qe_create_at(100);
}

// Every kind of place filled: text and number fields, a field set and deleted again, the
// list (a number, texts, the unsaved message), the header, a field stored before.
QE *filled() {
    QE *qe = qe_create_started(200, 5000);
    qe_option_add(qe, QRP_KEY_DESTADDR, "46701234567");
    qe_option_add(qe, QRP_KEY_SOURCEADDR, "a source longer than the inline store");
    qe_option_replace(qe, QRP_KEY_MESSAGE, "hello");
    qe_option_replaceint(qe, QRP_KEY_DLR, 3);
    qe_option_replaceint(qe, QRP_KEY_MESSAGEMODE, 2);
    qe_option_delete(qe, QRP_KEY_MESSAGEMODE);
    qe_option_replaceint(qe, QRP_KEY_ORIGINAL_DCS, 8);
    qe_option_add(qe, QRP_KEY_ORIGIN, "12");
    qe_option_add(qe, QRP_KEY_REPLYPATH, "1");
    qe_option_add(qe, QRP_KEY_ROUTE, "");
    qe_option_add(qe, QRP_KEY_REMOTEIP, "10.1.2.3");
    qe_option_replaceint(qe, QRP_KEY_DESTPORT, 9200);
    qe_set_id(qe, 4711);
    // Neither field was given a value above, so these become stored fields that still hold what
    // creation left in them.
    qe->destaddrton.state = QRP_STATE_SAVED;
    qe->msgclass.state = QRP_STATE_SAVED;
    return qe;
}

// The message read from the list while the unsaved one is there.
QE *unsaved_message() {
    QE *qe = filled();
    qe_option_replace(qe, QRP_KEY_MESSAGE_NOT_PERSISTED, "not stored");
    return qe;
}

QE *none() {
    return nullptr;
}

TEST(QueueInline, ConstantKeysAnswerAsTheFunctions) {
    // Stops the test at once if constants are not seen: each comparison would then set a function
    // against itself and pass without proving anything.
    ASSERT_TRUE(folded(QRP_KEY_DLR))
        << "built without optimization: the readers under test would be the functions";
    // Comes before the first entry is made, and the matching shutdown comes after the last one is
    // freed.
    qrp_init_options();
    Answers out;
    const std::pair<QE *(*)(), const char *> states[] = {
        {fresh, "a new entry"},
        {filled, "a filled entry"},
        {unsaved_message, "an entry with an unsaved message"},
        {none, "no entry"},
    };
    // The reading comparisons share one entry, while the setting ones build their own from the
    // same maker and leave qe alone.
    for (const auto &s : states) {
        QE *qe = s.first();
        compare_all(qe, s.second, out, std::make_integer_sequence<int, 512>{});
        compare_sets(s.first, s.second, out, std::make_integer_sequence<int, 256>{});
        qe_free0(qe);
    }
    qrp_options_shutdown();
    EXPECT_TRUE(out.diffs.empty())
        << out.diffs.size()
        << " differences, first: " << (out.diffs.empty() ? "" : out.diffs.front());
}

}  // namespace
