/*
 * Exercises the growable byte buffer vbuf_t through its functions and pins exact return values,
 * storage sizes and contents. Tests mostly hold the buffer in a Buf, which sets it up and releases
 * it, fill it with the append, insert or read calls, and then compare its bytes by length so that
 * embedded zeros count. A recurring subject is where the storage lives: inside the struct, in
 * memory lent by the caller, or in a heap block, and who must release it after growth or a steal.
 * The last tests read and save real files in temporary directories and look at what remains on
 * disk.
 */
#include "foundation/vbuf.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "foundation/memory.h"
#include "support/testdir.h"

namespace {

// Built from len rather than up to the first NUL, so zero bytes inside the buffer take part in
// comparisons. The buffer must have storage when this is called.
std::string contents(const vbuf_t *vb) {
    return std::string(vb->ptr, vb->len);
}

// Every buffer must keep its NUL behind the contents and a spare byte in its storage.
void expect_sound(const vbuf_t *vb) {
    // A failed ASSERT returns from this helper alone, before the lines below read through the
    // pointer; the calling test goes on.
    ASSERT_NE(vb->ptr, nullptr);
    // Strictly less, because the NUL behind the contents needs one byte that len does not count.
    EXPECT_LT(vb->len, vb->size);
    EXPECT_EQ(vb->ptr[vb->len], 0);
    // 32 is the smallest chunk: a request for 10 also ends up as 32, as the size table further
    // down shows.
    EXPECT_GE(vb->chunksize, 32u);
}

// A fresh buffer's ptr points at abuf within the same object, so a copied Buf would still point
// into the one it was copied from. Use it in place and do not copy it.
struct Buf {
    vbuf_t vb;
    Buf() { vbuf_init0(&vb); }
    ~Buf() { vbuf_freeptr(&vb); }
};

}  // namespace

// No setup call is made here: the digit tables must already be filled by the time a test runs,
// which also lets other static code rely on them only with care for initialization order.
TEST(VbufCache, FilledBeforeMain) {
    ASSERT_NE(vbuf_int2[0], nullptr);
    EXPECT_STREQ(vbuf_int2[0], "00");
    EXPECT_STREQ(vbuf_int2[7], "07");
    EXPECT_STREQ(vbuf_int2[99], "99");
    EXPECT_STREQ(vbuf_int3[7], "007");
    EXPECT_STREQ(vbuf_int3[42], "042");
    EXPECT_STREQ(vbuf_int3[999], "999");
    EXPECT_EQ(std::string(vbuf_hex, 2), "00");
    // The hex table holds two digits per byte value with nothing between them, so value v starts
    // at 2 * v; 0xAB is 171 and its digits are at offset 342.
    EXPECT_EQ(std::string(vbuf_hex + 2 * 0xAB, 2), "AB");
    EXPECT_EQ(std::string(vbuf_hex + 2 * 0xFF, 2), "FF");
    EXPECT_EQ(std::string(vbuf_hex + 2 * 0x0F, 2), "0F");
}

TEST(VbufSetup, InlineStoreAndFirstGrowth) {
    Buf b;
    EXPECT_EQ(b.vb.ptr, b.vb.abuf);
    EXPECT_EQ(b.vb.size, 16u);
    EXPECT_EQ(b.vb.chunksize, 32u);
    // 14 bytes and the NUL take 15 of the 16 inline bytes, and one byte stays spare.
    EXPECT_EQ(vbuf_append(&b.vb, "abcdefghijklmn"), 14);
    EXPECT_EQ(b.vb.ptr, b.vb.abuf) << "14 bytes fit inline";
    // The 15th byte brings the need to 15 + 1 = 16. Growth happens as soon as the size is not
    // greater than the need, so the contents move to a heap block of 32 * (16 / 32 + 1) = 32
    // bytes.
    EXPECT_EQ(vbuf_appendbyte(&b.vb, 'o'), 15);
    EXPECT_NE(b.vb.ptr, b.vb.abuf);
    EXPECT_EQ(b.vb.size, 32u);
    // The flag must be clear once the storage is a heap block, since the buffer then has to free
    // it.
    EXPECT_EQ(b.vb.flags & VBUF_NOTOWNED, 0u);
    EXPECT_EQ(contents(&b.vb), "abcdefghijklmno");
    expect_sound(&b.vb);
}

TEST(VbufSetup, SizesAndChunks) {
    // Sizes up to 16 stay in the inline store. Larger ones become chunk * (size / chunk + 1): 100
    // with chunk 32 gives 32 * 4 = 128, and 1000 with chunk 100 gives 1100. With chunk 0 the size
    // sets the chunk: 100 yields 50, while 17 falls back to the minimum of 32.
    struct {
        int size, chunk;
        uint32_t want_size, want_chunk;
    } cases[] = {
        {0, 0, 16, 32},  {16, 0, 16, 32},    {100, 0, 150, 50},
        {17, 0, 32, 32}, {100, 10, 128, 32}, {1000, 100, 1100, 100},
    };
    for (auto &c : cases) {
        vbuf_t *vb = vbuf_create(c.size, c.chunk);
        EXPECT_EQ(vb->size, c.want_size) << c.size << "/" << c.chunk;
        EXPECT_EQ(vb->chunksize, c.want_chunk) << c.size << "/" << c.chunk;
        EXPECT_EQ(vb->len, 0u);
        expect_sound(vb);
        vbuf_destroy(vb);
    }
}

TEST(VbufSetup, CallerStorageIsCopiedOutOnGrowthAndNeverFreed) {
    char area[8];
    vbuf_t vb;
    // The buffer works directly in the caller's array and marks it as not its own, so releasing
    // the buffer must not free a stack address.
    vbuf_initbuf(&vb, area, sizeof area);
    EXPECT_EQ(vb.ptr, area);
    EXPECT_TRUE(vb.flags & VBUF_NOTOWNED);
    vbuf_append(&vb, "abc");
    EXPECT_EQ(vb.ptr, area);
    EXPECT_STREQ(area, "abc");
    // 3 + 5 bytes and the NUL need 9, one more than the array holds, so the text is copied to a
    // heap block that the buffer does own.
    vbuf_append(&vb, "defgh");
    EXPECT_NE(vb.ptr, area);
    EXPECT_FALSE(vb.flags & VBUF_NOTOWNED);
    EXPECT_EQ(contents(&vb), "abcdefgh");
    vbuf_freeptr(&vb);

    // Without an area the given size of 10 is of no use, and the buffer falls back to its inline
    // store.
    vbuf_initbuf(&vb, nullptr, 10);
    EXPECT_EQ(vb.ptr, vb.abuf);
    vbuf_freeptr(&vb);
}

TEST(VbufSetup, CreateCopiesAndDup) {
    vbuf_t *a = vbuf_createbuf("hello");
    EXPECT_EQ(contents(a), "hello");
    // The explicit length carries the zero byte through; a call that takes only a C string would
    // stop after the x.
    vbuf_t *b = vbuf_createbuf2("x\0y", 3);
    EXPECT_EQ(contents(b), std::string("x\0y", 3));
    vbuf_t *c = vbuf_dup(b);
    EXPECT_EQ(contents(c), std::string("x\0y", 3));
    // The duplicate must have storage of its own, or destroying or changing one buffer would
    // affect the other.
    EXPECT_NE(c->ptr, b->ptr);
    // Null input yields a usable empty buffer rather than a null pointer, so these results must be
    // destroyed like the others.
    vbuf_t *e1 = vbuf_createbuf(nullptr);
    vbuf_t *e2 = vbuf_dup(nullptr);
    vbuf_t *e3 = vbuf_createbuf2(nullptr, 0);
    for (vbuf_t *e : {e1, e2, e3}) {
        EXPECT_EQ(e->len, 0u);
        expect_sound(e);
    }
    for (vbuf_t *v : {a, b, c, e1, e2, e3}) vbuf_destroy(v);
}

TEST(VbufSetup, NullArgumentsDoNothing) {
    vbuf_init3(nullptr, 10, 10);
    vbuf_init0(nullptr);
    vbuf_init(nullptr);
    vbuf_freeptr(nullptr);
    vbuf_destroy(nullptr);
    vbuf_destroy_ptr(nullptr);
    // Both a null address and the address of a null pointer are accepted, which makes a second
    // destroy through the same variable harmless.
    vbuf_t *none = nullptr;
    vbuf_destroy_ptr(&none);
    EXPECT_EQ(vbuf_steal(nullptr), nullptr);
    EXPECT_EQ(vbuf_length(nullptr), 0);
    EXPECT_EQ(vbuf_tostring(nullptr), nullptr);
    EXPECT_STREQ(vbuf_notnull(nullptr), "");
    EXPECT_EQ(vbuf_nonempty_string(nullptr), nullptr);
    EXPECT_EQ(vbuf_append(nullptr, "x"), 0);
    EXPECT_EQ(vbuf_append2(nullptr, "x", 1), 0);
    EXPECT_EQ(vbuf_appendbyte(nullptr, 'x'), 0);
    EXPECT_EQ(vbuf_appendbuf(nullptr, nullptr), 0);
    EXPECT_EQ(vbuf_insert2(nullptr, "x", 1), 0);
    EXPECT_EQ(vbuf_truncate_prefix(nullptr, "x"), 0);
    EXPECT_EQ(vbuf_chop(nullptr, 'x'), 0);
    EXPECT_EQ(vbuf_chop_all(nullptr, "x"), 0);
    EXPECT_EQ(vbuf_cuton(nullptr, 'x'), 0);
    EXPECT_EQ(vbuf_toupper(nullptr), nullptr);
    EXPECT_EQ(vbuf_append_lower(nullptr, "X", 1), 0);
    // The parsers answer the caller's default for a null buffer, hence two different defaults
    // here.
    EXPECT_EQ(vbuf_atoi(nullptr, 7), 7);
    EXPECT_EQ(vbuf_atoi64(nullptr, -7), -7);
    // A null buffer gives 0, while end of file gives -1; the call must return before it reads
    // stdin, or the test could wait for input.
    EXPECT_EQ(vbuf_gets(nullptr, stdin), 0);
    EXPECT_EQ(vbuf_readfd(nullptr, 0), -1);
    EXPECT_EQ(vbuf_readfile(nullptr, "/etc/hostname"), -1);
    EXPECT_EQ(vbuf_save(nullptr, "x"), -1);
    EXPECT_EQ(vbuf_setvbuf(nullptr, "x", 1), nullptr);
}

TEST(VbufAppend, CountsAndNulls) {
    Buf b;
    EXPECT_TRUE(vbuf_isempty(nullptr));
    EXPECT_TRUE(vbuf_isempty(&b.vb));
    EXPECT_EQ(vbuf_append2(&b.vb, "abcdef", 3), 3);
    // The result is the new total length, not the number of bytes added: 3 + 3 = 6. A length of -1
    // means up to the NUL, whereas 0 on the next line appends nothing.
    EXPECT_EQ(vbuf_append2(&b.vb, "def", -1), 6);
    EXPECT_EQ(vbuf_append2(&b.vb, "xyz", 0), 6);
    EXPECT_EQ(vbuf_append2(&b.vb, nullptr, 5), 6);
    EXPECT_EQ(vbuf_append(&b.vb, nullptr), 6);
    EXPECT_EQ(vbuf_append(&b.vb, ""), 6);
    EXPECT_EQ(vbuf_appendbuf(&b.vb, nullptr), 6);
    EXPECT_EQ(contents(&b.vb), "abcdef");
    expect_sound(&b.vb);
}

TEST(VbufAppend, EmbeddedNulBytesAreCounted) {
    Buf b;
    vbuf_append(&b.vb, "ab");
    vbuf_appendbyte(&b.vb, 0);
    vbuf_append(&b.vb, "cd");
    EXPECT_EQ(vbuf_length(&b.vb), 5);
    EXPECT_FALSE(vbuf_isempty(&b.vb));
    // Callers that read the result as a C string see just the part before the zero byte, although
    // the length is still 5.
    EXPECT_STREQ(vbuf_tostring(&b.vb), "ab");
    EXPECT_EQ(contents(&b.vb), std::string("ab\0cd", 5));
}

TEST(VbufAppend, ManyPiecesAcrossGrowthKeepEveryByte) {
    Buf b;
    std::string want;
    uint32_t want_size = 16;  // the chunk rule, followed step by step
    // Mirrors the growth rule independently of the buffer. The need is old length + n + 1 for the
    // NUL; with size 32, length 30 and one more byte it is 32, so the size becomes 32 * (32 / 32 +
    // 1) = 64. It has to run before the piece is added to want, because it reads the old length
    // from there.
    auto follow = [&](uint32_t n) {
        uint32_t need = uint32_t(want.size()) + n + 1;
        if (want_size <= need) want_size = 32 * (need / 32 + 1);
    };
    for (int i = 0; i < 2000; i++) {
        // Lengths cycle through 0 to 22 and letters through 26, so the pieces fall at shifting
        // offsets against the chunk boundaries and a misplaced byte shows up in the comparison.
        std::string piece(size_t(i % 23), char('a' + i % 26));
        if (!piece.empty()) follow(uint32_t(piece.size()));
        vbuf_append2(&b.vb, piece.data(), int(piece.size()));
        want += piece;
        follow(1);
        vbuf_appendbyte(&b.vb, '|');
        want += "|";
        ASSERT_EQ(b.vb.size, want_size) << i;
    }
    EXPECT_EQ(contents(&b.vb), want);
    EXPECT_EQ(b.vb.size % b.vb.chunksize, 0u);
    expect_sound(&b.vb);
}

TEST(VbufAppend, OwnContentsSurviveGrowth) {
    Buf b;
    vbuf_append(&b.vb, "0123456789");
    // The source lies in the storage that is being replaced: 20 bytes and a NUL do not fit in 16,
    // so the bytes must still be readable while the contents move to the heap.
    vbuf_append2(&b.vb, b.vb.ptr, int(b.vb.len));  // grows out of the inline store
    EXPECT_EQ(contents(&b.vb), "01234567890123456789");
    // Six doublings turn 20 bytes into 20 * 64 = 1280, so the last repetition of the text begins
    // at 1280 - 20 = 1260.
    for (int i = 0; i < 6; i++) vbuf_append2(&b.vb, b.vb.ptr, int(b.vb.len));
    EXPECT_EQ(b.vb.len, 20u * 64);
    EXPECT_EQ(contents(&b.vb).substr(1260), "01234567890123456789");
    // Inserting at the front shifts the very bytes that are the source. The result must start with
    // the old 56789, not with whatever lies at that address after the shift.
    vbuf_insert2(&b.vb, b.vb.ptr + 5, 5);
    EXPECT_EQ(contents(&b.vb).substr(0, 12), "567890123456");
}

// Pieces of every short length, from outside the buffer and from its own text, land whole
// whether they take the short copy or the block copy.
TEST(VbufAppend, ShortPiecesOfEveryLengthFromAnywhere) {
    const std::string abc = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int n = 0; n <= 24; n++) {
        for (bool own : {false, true}) {
            char store[256];
            vbuf_t v;
            // At most 36 + 24 bytes and a NUL are needed, so the 256 bytes never grow and the copy
            // is tested without a move of the storage.
            vbuf_initbuf(&v, store, sizeof store);
            vbuf_append(&v, abc.c_str());
            const char *src = own ? v.ptr + 3 : abc.c_str() + 5;
            // The expected piece is taken before the append, since src may point into the buffer
            // that is about to change.
            std::string piece(src, size_t(n));
            EXPECT_EQ(vbuf_append2(&v, src, n), int(abc.size()) + n);
            EXPECT_EQ(contents(&v), abc + piece) << n << (own ? " own" : "");
            EXPECT_EQ(v.ptr[v.len], 0);
            vbuf_freeptr(&v);
        }
    }
}

TEST(VbufMaxlen, AppendInsertAndMemsetStopAtTheLimit) {
    using Op = int (*)(vbuf_t *);
    struct {
        const char *name;
        // Returns the total length so that one check fits the whole table. The appendbyte entry
        // makes two calls, which return 9 and 10 on the first run, and subtracts 9 to give 10 as
        // well.
        Op op;
        const char *after_first;
    } ops[] = {
        {"append2", [](vbuf_t *v) { return vbuf_append2(v, "XYZWV", 5); }, "abcdefghXY"},
        {"insert2", [](vbuf_t *v) { return vbuf_insert2(v, "XYZWV", 5); }, "XYabcdefgh"},
        {"memset", [](vbuf_t *v) { return vbuf_memset(v, 'X', 5); }, "abcdefghXX"},
        {"appendbyte",
         [](vbuf_t *v) { return vbuf_appendbyte(v, 'X') + vbuf_appendbyte(v, 'X') - 9; },
         "abcdefghXX"},
        {"append_lower", [](vbuf_t *v) { return vbuf_append_lower(v, "XYZWV", 5); }, "abcdefghxy"},
    };
    for (auto &o : ops) {
        Buf b;
        vbuf_setmaxlen(&b.vb, 10);
        vbuf_append(&b.vb, "abcdefgh");
        EXPECT_EQ(o.op(&b.vb), 10) << o.name;
        EXPECT_EQ(contents(&b.vb), o.after_first) << o.name;
        // A second run at the limit must leave the contents as they are; its return value is not
        // compared because the appendbyte entry would give 10 + 10 - 9 = 11.
        o.op(&b.vb);
        EXPECT_EQ(contents(&b.vb), o.after_first) << o.name << " past the limit";
        expect_sound(&b.vb);
    }
    Buf b;
    vbuf_setmaxlen(&b.vb, 4);
    vbuf_append(&b.vb, "abcdefgh");
    EXPECT_EQ(contents(&b.vb), "abcd");
    // A maximum of 0 means no limit, so the text cut to 4 bytes can grow again.
    vbuf_setmaxlen(&b.vb, 0);
    vbuf_append(&b.vb, "ef");
    EXPECT_EQ(contents(&b.vb), "abcdef");
}

TEST(VbufSteal, HeapBlockIsHandedOverAndBufferStaysUsable) {
    Buf b;
    vbuf_append(&b.vb, "a string that is longer than the inline store");
    char *heap = b.vb.ptr;
    // The heap block itself changes hands without a copy. The caller must release it with
    // zot_free, and the buffer goes back to its inline store so that it no longer refers to the
    // block.
    char *s = vbuf_steal(&b.vb);
    EXPECT_EQ(s, heap);
    EXPECT_STREQ(s, "a string that is longer than the inline store");
    EXPECT_EQ(b.vb.len, 0u);
    EXPECT_EQ(b.vb.ptr, b.vb.abuf);
    EXPECT_TRUE(b.vb.flags & VBUF_NOTOWNED);
    zot_free(s);
    vbuf_append(&b.vb, "short");
    EXPECT_EQ(b.vb.ptr, b.vb.abuf);
    vbuf_append(&b.vb, " and now long enough to grow");
    EXPECT_EQ(contents(&b.vb), "short and now long enough to grow");
    expect_sound(&b.vb);
}

TEST(VbufSteal, InlineOrCallerStorageGivesACopy) {
    Buf b;
    vbuf_append(&b.vb, "tiny");
    // Inline storage is part of the struct and cannot be handed over, so the caller gets a heap
    // copy that it frees in the same way as a stolen block.
    char *s = vbuf_steal(&b.vb);
    EXPECT_NE(s, b.vb.abuf);
    EXPECT_STREQ(s, "tiny");
    EXPECT_EQ(b.vb.len, 0u);
    EXPECT_EQ(b.vb.ptr[0], 0);
    zot_free(s);

    char area[32];
    vbuf_t vb;
    vbuf_initbuf(&vb, area, sizeof area);
    vbuf_append(&vb, "caller");
    s = vbuf_steal(&vb);
    EXPECT_NE(s, area);
    EXPECT_STREQ(s, "caller");
    // The lent array stays in use after the steal; only its contents are given up.
    EXPECT_EQ(vb.ptr, area);
    zot_free(s);
    vbuf_freeptr(&vb);
}

TEST(VbufSetup, ReplaceptrAdoptsTheBlock) {
    Buf b;
    vbuf_append(&b.vb, "some contents beyond sixteen");
    // The buffer takes ownership of the block, so the test does not free it.
    vbuf_replaceptr(&b.vb, xstrdup("adopted"), 7);
    EXPECT_EQ(contents(&b.vb), "adopted");
    // The size is taken as the 7 given, equal to len, so the spare byte is not accounted for yet.
    // The next append makes the buffer grow, and expect_sound applies only after that.
    EXPECT_EQ(b.vb.size, 7u);
    vbuf_append(&b.vb, "!");
    EXPECT_EQ(contents(&b.vb), "adopted!");
    expect_sound(&b.vb);
}

TEST(VbufSetup, SetvbufCreatesOrOverwrites) {
    vbuf_t *vb = nullptr;
    vbuf_setvbuf(&vb, "first", -1);
    ASSERT_NE(vb, nullptr);
    EXPECT_EQ(contents(vb), "first");
    // The existing buffer is overwritten and not replaced, so pointers to it stay valid; the
    // length of 6 leaves out the exclamation mark.
    vbuf_t *same = vbuf_setvbuf(&vb, "second!", 6);
    EXPECT_EQ(same, vb);
    EXPECT_EQ(contents(vb), "second");
    vbuf_destroy_ptr(&vb);
    EXPECT_EQ(vb, nullptr);
}

TEST(VbufSetup, FreedBufferReadsEmptyAndEnsuredptrHandsOutStorage) {
    Buf b;
    vbuf_append(&b.vb, "contents that live in a heap block");
    vbuf_freeptr(&b.vb);
    EXPECT_STREQ(vbuf_tostring(&b.vb), "");
    EXPECT_STREQ(vbuf_notnull(&b.vb), "");
    EXPECT_EQ(vbuf_nonempty_string(&b.vb), nullptr);
    // The buffer is set up again before it is used after its storage was released.
    vbuf_init0(&b.vb);
    vbuf_append(&b.vb, "xyz");
    // This discards the contents and offers room for 100 bytes plus one. The fill below also
    // overwrites the NUL at the start, which is why expect_sound is not used here.
    char *p = vbuf_ensuredptr(&b.vb, 100);
    EXPECT_EQ(b.vb.len, 0u);
    EXPECT_GT(b.vb.size, 100u);
    memset(p, 'q', 100);  // the whole area is the caller's to fill
    vbuf_ensurelen(&b.vb, 500);
    EXPECT_GT(b.vb.size, 500u);
}

TEST(VbufCut, InsertTruncateAndChop) {
    Buf b;
    vbuf_append(&b.vb, "world");
    EXPECT_EQ(vbuf_insert(&b.vb, "hello "), 11);
    EXPECT_EQ(contents(&b.vb), "hello world");
    EXPECT_EQ(vbuf_insert(&b.vb, nullptr), 11);
    EXPECT_EQ(vbuf_insert2(&b.vb, "x", 0), 11);

    Buf head;
    vbuf_append(&head.vb, "HOWDY");
    // Removes the first 5 bytes and puts the other buffer in their place. The two lengths are
    // independent: here 11 - 5 + 5 = 11, and with the shorter text below 11 - 5 + 2 = 8.
    EXPECT_EQ(vbuf_replacehead(&b.vb, 5, &head.vb), 11);
    EXPECT_EQ(contents(&b.vb), "HOWDY world");
    vbuf_init(&head.vb);
    vbuf_append(&head.vb, "Hi");
    EXPECT_EQ(vbuf_replacehead(&b.vb, 5, &head.vb), 8);
    EXPECT_EQ(contents(&b.vb), "Hi world");
    EXPECT_EQ(vbuf_insertbuf(&b.vb, &head.vb), 10);
    EXPECT_EQ(contents(&b.vb), "HiHi world");

    EXPECT_EQ(vbuf_truncate_prefix(&b.vb, "HiHi"), 6);
    // A prefix that does not match leaves the buffer alone, and the unchanged length is the
    // answer.
    EXPECT_EQ(vbuf_truncate_prefix(&b.vb, "nope"), 6);
    EXPECT_EQ(vbuf_truncate_prefix(&b.vb, nullptr), 6);
    EXPECT_EQ(vbuf_truncatehead(&b.vb, 1), 5);
    EXPECT_EQ(contents(&b.vb), "world");
    EXPECT_EQ(vbuf_truncateat(&b.vb, b.vb.ptr + 3), 3);
    // The pointer is past the 3 bytes of contents, so there is nothing to cut; the length must not
    // be raised to 9.
    EXPECT_EQ(vbuf_truncateat(&b.vb, b.vb.ptr + 9), 3);
    EXPECT_EQ(contents(&b.vb), "wor");
    // Removing the whole length must still leave a NUL at the start.
    EXPECT_EQ(vbuf_truncatehead(&b.vb, 3), 0);
    EXPECT_EQ(b.vb.ptr[0], 0);
    expect_sound(&b.vb);
}

TEST(VbufCut, ChopAndCuton) {
    Buf b;
    vbuf_append(&b.vb, "line\r\n\r\n");
    // Drops a single trailing byte, 8 to 7, whereas chop_all goes on while the last byte is in the
    // set and removes the remaining three.
    EXPECT_EQ(vbuf_chop(&b.vb, '\n'), 7);
    EXPECT_EQ(vbuf_chop_all(&b.vb, "\r\n"), 4);
    EXPECT_EQ(contents(&b.vb), "line");
    // A null set answers 0 even though the contents stay, so this result cannot be taken as the
    // length.
    EXPECT_EQ(vbuf_chop_all(&b.vb, nullptr), 0);
    EXPECT_EQ(contents(&b.vb), "line");

    vbuf_init(&b.vb);
    vbuf_append2(&b.vb, "ab\0\0", 4);
    // A plain strchr on the set would also match its terminating NUL and strip both zero bytes.
    EXPECT_EQ(vbuf_chop_all(&b.vb, "xy"), 4) << "NUL is not a member of the set";

    vbuf_init(&b.vb);
    EXPECT_EQ(vbuf_cuton(&b.vb, ';'), 0);
    vbuf_append(&b.vb, "key;value;x");
    EXPECT_EQ(vbuf_cuton(&b.vb, '#'), 11);
    // Cuts at the first separator, at offset 3; the last one would leave 9 bytes. A character that
    // does not occur leaves the text whole.
    EXPECT_EQ(vbuf_cuton(&b.vb, ';'), 3);
    EXPECT_EQ(contents(&b.vb), "key");
}

TEST(VbufCompare, CaseAndOrdering) {
    Buf b;
    vbuf_append(&b.vb, "MiXed 9");
    EXPECT_STREQ(vbuf_toupper(&b.vb), "MIXED 9");
    // The length of 7 includes the zero byte, so the letters behind it are lowered too and the
    // total is 7 + 7 = 14.
    vbuf_append_lower(&b.vb, "ABC\0DEF", 7);
    EXPECT_EQ(contents(&b.vb), std::string("MIXED 9abc\0def", 14));

    Buf x, y, empty;
    vbuf_append(&x.vb, "abc");
    vbuf_append(&y.vb, "abd");
    EXPECT_LT(vbuf_compare(&x.vb, &y.vb), 0);
    EXPECT_GT(vbuf_compare(&y.vb, &x.vb), 0);
    EXPECT_EQ(vbuf_compare(&x.vb, &x.vb), 0);
    // An empty or null buffer sorts after one with contents, the reverse of a plain byte
    // comparison, and two empty ones are equal.
    EXPECT_EQ(vbuf_compare(&empty.vb, &x.vb), 1);
    EXPECT_EQ(vbuf_compare(&x.vb, &empty.vb), -1);
    EXPECT_EQ(vbuf_compare(&empty.vb, nullptr), 0);
    EXPECT_EQ(vbuf_compare(nullptr, nullptr), 0);

    EXPECT_EQ(vbuf_strcmp(&x.vb, "abc"), 0);
    EXPECT_LT(vbuf_strcmp(&x.vb, "abd"), 0);
    EXPECT_EQ(vbuf_strcmp(nullptr, "abc"), 1);
    EXPECT_EQ(vbuf_strcmp(nullptr, nullptr), 0);
    EXPECT_EQ(vbuf_strcmp(&x.vb, nullptr), -1);
}

TEST(VbufCompare, Atoi) {
    struct {
        const char *text;
        int want;
        int64_t want64;
    } cases[] = {
        {"42", 42, 42},
        {"  -17xyz", -17, -17},
        {"+5", 5, 5},
        {"", -1, -1},
        {"abc", -1, -1},
        {"-", -1, -1},
        {"9000000000", -1, 9000000000LL},
        {"007", 7, 7},
    };
    for (auto &c : cases) {
        vbuf_t *vb = vbuf_createbuf(c.text);
        // This value does not fit in an int, so the row is checked with the 64-bit parser alone
        // and its want is not compared.
        if (std::string(c.text) != "9000000000") {
            EXPECT_EQ(vbuf_atoi(vb, -1), c.want) << c.text;
        }
        EXPECT_EQ(vbuf_atoi64(vb, -1), c.want64) << c.text;
        vbuf_destroy(vb);
    }
}

TEST(VbufInput, GetsReadsWholeLinesOfAnyLength) {
    std::string longline(5000, 'x');
    std::string text = "first\n" + longline + "\n\nlast line without newline";
    // The stream reads straight from text's memory, so text must stay alive and unchanged until
    // fclose.
    FILE *fp = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(fp, nullptr);
    Buf b;
    EXPECT_EQ(vbuf_gets(&b.vb, fp), 5);
    EXPECT_EQ(contents(&b.vb), "first");
    // The last argument keeps the newline, giving 5000 + 1; the plain call drops it.
    EXPECT_EQ(vbuf_gets2(&b.vb, fp, 1), 5001);
    EXPECT_EQ(contents(&b.vb), longline + "\n");
    EXPECT_EQ(vbuf_gets(&b.vb, fp), 0) << "an empty line is not end of file";
    EXPECT_EQ(vbuf_gets(&b.vb, fp), 25);
    EXPECT_EQ(contents(&b.vb), "last line without newline");
    // Only -1 marks the end of input. A loop that stopped at 0 would end at the empty line and
    // miss the last one.
    EXPECT_EQ(vbuf_gets(&b.vb, fp), -1);
    EXPECT_EQ(b.vb.len, 0u);
    fclose(fp);
    EXPECT_EQ(vbuf_gets(&b.vb, nullptr), -1);
}

TEST(VbufInput, ReadfileAndReadfd) {
    kuvtest::TestDir dir;
    std::string big;
    // The period of 251 shares no factor with power-of-two block sizes, so a block that is lost,
    // repeated or misplaced changes the bytes. The data also contains zeros.
    for (int i = 0; i < 20000; i++) big += char(i % 251);
    dir.write("big", big);
    dir.write("empty", "");
    Buf b;
    vbuf_append(&b.vb, "old contents");
    EXPECT_EQ(vbuf_readfile(&b.vb, dir.file("big").c_str()), 20000);
    EXPECT_EQ(contents(&b.vb), big);
    EXPECT_EQ(vbuf_readfile(&b.vb, dir.file("empty").c_str()), 0);
    EXPECT_EQ(vbuf_readfile(&b.vb, dir.file("missing").c_str()), -1);
    // No path at all gives 0, unlike a path that cannot be read, which gives -1.
    EXPECT_EQ(vbuf_readfile(&b.vb, nullptr), 0);
    EXPECT_EQ(vbuf_readfile(&b.vb, dir.path().c_str()), -1) << "a directory cannot be read";

    int fd = open(dir.file("big").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vbuf_readfd(&b.vb, fd), 20000);
    close(fd);
    EXPECT_EQ(contents(&b.vb), big);
    EXPECT_EQ(vbuf_readfd(&b.vb, -1), -1);

    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    ASSERT_EQ(write(pipefd[1], "through a pipe", 14), 14);
    // The write end has to be closed first: a reader that reads to the end would otherwise wait
    // for more data.
    close(pipefd[1]);
    // A pipe has no file size to ask for, so the length must come from what is actually read.
    EXPECT_EQ(vbuf_readfd(&b.vb, pipefd[0]), 14);
    close(pipefd[0]);
    EXPECT_EQ(contents(&b.vb), "through a pipe");
}

TEST(VbufSave, ReplacesTheFileAndLeavesNothingBehind) {
    kuvtest::TestDir dir;
    std::string target = dir.file("state.xml");
    EXPECT_EQ(xsave(target.c_str(), "first", 5), 0);
    EXPECT_EQ(dir.read("state.xml"), "first");
    Buf b;
    vbuf_append(&b.vb, "second");
    EXPECT_EQ(vbuf_save(&b.vb, target.c_str()), 0);
    EXPECT_EQ(dir.read("state.xml"), "second");
    // The names with .new and .old belong to the save itself, and neither may remain after it
    // succeeds.
    EXPECT_FALSE(std::filesystem::exists(target + ".new"));
    EXPECT_FALSE(std::filesystem::exists(target + ".old"));
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Empty data is a valid save that leaves an empty file, not an error.
    EXPECT_EQ(xsave(target.c_str(), "", 0), 0);
    EXPECT_EQ(dir.read("state.xml"), "");
}

TEST(VbufSave, LeftoversOfAnInterruptedSaveDoNotLeakIn) {
    kuvtest::TestDir dir;
    std::string target = dir.file("seq");
    dir.write("seq", "current");
    // Longer than the new data on purpose: if the leftover were written over without being
    // emptied, its tail would follow the three new bytes.
    dir.write("seq.new", "a much longer leftover of an earlier save");
    dir.write("seq.old", "stale");
    EXPECT_EQ(xsave(target.c_str(), "new", 3), 0);
    EXPECT_EQ(dir.read("seq"), "new");
    EXPECT_FALSE(std::filesystem::exists(target + ".new"));
    EXPECT_FALSE(std::filesystem::exists(target + ".old"));
}

TEST(VbufSave, FailureLeavesTheOldFileInPlace) {
    kuvtest::TestDir dir;
    // The target is a non-empty directory: the final rename must fail, nothing is lost.
    std::filesystem::create_directory(dir.file("busy"));
    dir.write("busy/inside", "keep");
    EXPECT_EQ(xsave(dir.file("busy").c_str(), "data", 4), -1);
    EXPECT_EQ(dir.read("busy/inside"), "keep");
    // A failed save must also remove its own working files, or the next one would find them.
    EXPECT_FALSE(std::filesystem::exists(dir.file("busy.new")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("busy.old")));

    // A directory that does not exist: the new file cannot be created.
    EXPECT_EQ(xsave(dir.file("nodir/file").c_str(), "data", 4), -1);
    EXPECT_EQ(xsave(nullptr, "data", 4), -1);
}
