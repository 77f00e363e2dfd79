// The record codec: golden bytes of every record kind (the stored format must not move),
// round trips, and records cut short or carrying unknown types, which are refused without
// reading past their end.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "connectors/connector-types.h"
#include "foundation/memory.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "stores/record.h"
#include "support/bytes.h"
#include "support/fuzzcase.h"
#include "support/logcapture.h"

namespace {

using kuvtest::Bytes;

// Copies the buffer's contents out by its length, so zero bytes inside a record count like others
// and the result stays usable after the buffer is gone.
Bytes bytes(const vbuf_t *v) {
    return Bytes(v->ptr, v->ptr + v->len);
}

using kuvtest::Buf;

// Every reader is handed an exact heap copy, so that ASan sees any read past the end.
struct Exact {
    // The struct owns p: pointers a reader returns into it are good only while the Exact lives.
    char *p;
    int n;
    // An empty record still gets one byte of heap, because malloc(0) may return NULL; n stays 0,
    // so readers are told there is nothing to read.
    explicit Exact(const Bytes &b)
        : p(static_cast<char *>(malloc(b.size() ? b.size() : 1))), n((int)b.size()) {
        if (n) memcpy(p, b.data(), n);
    }
    ~Exact() { free(p); }
};

// Keys up to 254 take one byte. From 255 on, 0xff is written first and the key follows as four
// bytes, highest first, so 255 becomes ff 00 00 00 ff. A reader that finds 0xff therefore knows
// that four more bytes belong to the key.
TEST(RecordKeys, OneByteUpTo254ThenEscaped) {
    Buf b;
    storage_addfieldkey(&b.v, 254);
    storage_addfieldkey(&b.v, 255);
    storage_addfieldkey(&b.v, 0x01020304);
    EXPECT_EQ(bytes(&b.v), (Bytes{0xfe, 0xff, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}));
    Exact e(bytes(&b.v));
    int k;
    // The reader returns the position just behind the key, which is where the next read starts;
    // after 254 that is offset 1, after 255 offset 6.
    const char *p = storage_getfieldkey(e.p, e.p + e.n, &k);
    EXPECT_EQ(k, 254);
    p = storage_getfieldkey(p, e.p + e.n, &k);
    EXPECT_EQ(k, 255);
    // The last key has nothing after it: a field cut short.
    EXPECT_EQ(storage_getfieldkey(p, e.p + e.n, &k), nullptr);
    EXPECT_EQ(k, -1);
    // Here the end falls inside the key itself: only ff 01 02 of the last key's five bytes are in
    // reach.
    EXPECT_EQ(storage_getfieldkey(p, e.p + e.n - 2, &k), nullptr);
}

// Fixes the two families of units. Those written by storage_pack* hold numbers and four-byte
// lengths lowest byte first, so -2 is fe ff ff ff; storage_addfield writes a two-byte length
// highest byte first, so "xyz" has 00 03 before it. The two are not interchangeable for a reader.
TEST(RecordUnits, GoldenBytesOfEachUnit) {
    Buf b;
    storage_packint(&b.v, 1, -2);
    storage_packtime(&b.v, 2, 0x0102030405LL);
    storage_packbuf(&b.v, 3, "ab");
    storage_packbuf(&b.v, 4, "");        // nothing at all
    storage_packvbuf(&b.v, 4, nullptr);  // nothing
    storage_addfield(&b.v, 5, "xyz");
    // A null text leaves no trace, not even its key, so the expected bytes end with field 5.
    storage_addfield(&b.v, 6, nullptr);
    EXPECT_EQ(bytes(&b.v), (Bytes{1, 0xfe, 0xff, 0xff, 0xff,                  //
                                  2, 5,    4,    3,    2,    1,   0,   0, 0,  //
                                  3, 2,    0,    0,    0,    'a', 'b',        //
                                  5, 0,    3,    'x',  'y',  'z'}));
}

// An option's unit is its key, its type and its number or its text's length and text: each
// type under a one-byte key, the last one-byte key and escaped keys, numbers at their edges,
// an empty text, packed alone and after other bytes, and read back.
TEST(RecordUnits, GoldenBytesOfEachOptionType) {
    // Each case owns its option, which is used by the loop and freed in a loop of its own at the
    // end, since the table is const and nothing else releases it.
    struct Case {
        qrp_option_t *o;
        Bytes unit;
    };
    const std::string long_text(300, 'q');
    // Key and length use opposite byte orders in one unit: 300 is 0x12c, written as 00 00 01 2c
    // behind the 0xff of the key, but as 2c 01 00 00 for the length.
    Bytes long_unit{0xff, 0, 0, 0x01, 0x2c, QRP_TYPE_STRING, 0x2c, 0x01, 0, 0};
    long_unit.insert(long_unit.end(), long_text.begin(), long_text.end());
    const Case cases[] = {
        {qrp_option_create_int(7, -2), {7, QRP_TYPE_INT, 0xfe, 0xff, 0xff, 0xff}},
        {qrp_option_create_int(254, INT32_MIN), {254, QRP_TYPE_INT, 0, 0, 0, 0x80}},
        {qrp_option_create_int(255, 1), {0xff, 0, 0, 0, 0xff, QRP_TYPE_INT, 1, 0, 0, 0}},
        {qrp_option_create_time(93, 0x0102030405LL), {93, QRP_TYPE_TIME, 5, 4, 3, 2, 1, 0, 0, 0}},
        {qrp_option_create_time(0x01020304, -1),
         {0xff, 1, 2, 3, 4, QRP_TYPE_TIME, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {qrp_option_create_int64(300, 0x200000001LL),
         {0xff, 0, 0, 1, 0x2c, QRP_TYPE_INT64, 1, 0, 0, 0, 2, 0, 0, 0}},
        {qrp_option_create_int64(9, INT64_MIN), {9, QRP_TYPE_INT64, 0, 0, 0, 0, 0, 0, 0, 0x80}},
        {qrp_option_create_string(8, "123", 3), {8, QRP_TYPE_STRING, 3, 0, 0, 0, '1', '2', '3'}},
        {qrp_option_create_string(8, "", 0), {8, QRP_TYPE_STRING, 0, 0, 0, 0}},
        {qrp_option_create_string(300, long_text.data(), int(long_text.size())), long_unit},
    };
    Buf all;
    // The shared buffer starts with other bytes so that an option written at the wrong place, or
    // over what is already there, shows in the final comparison.
    vbuf_append2(&all.v, "pre", 3);
    Bytes expect{'p', 'r', 'e'};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.o->key);
        Buf one;
        storage_packoption(&one.v, c.o);
        EXPECT_EQ(bytes(&one.v), c.unit);
        storage_packoption(&all.v, c.o);
        expect.insert(expect.end(), c.unit.begin(), c.unit.end());
        Exact e(c.unit);
        qrp_option_t *back = nullptr;
        // The returned position must be the exact end of the unit: a smaller one would make a
        // caller read the rest of this option as the next key.
        EXPECT_EQ(storage_extractoption(e.p, e.p + e.n, &back), e.p + e.n);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->key, c.o->key);
        EXPECT_EQ(back->valuetype, c.o->valuetype);
        // Packing the option that was read back compares its value without needing a getter for
        // each type; equal bytes mean that key, type and value all survived.
        Buf again;
        storage_packoption(&again.v, back);
        EXPECT_EQ(bytes(&again.v), c.unit);
        qrp_option_free(back);
    }
    EXPECT_EQ(bytes(&all.v), expect);
    for (const Case &c : cases) qrp_option_free(c.o);
}

// Each reader gets the end of the data as well as the start and returns nullptr when its value
// does not fit in between. A stored length is thus checked against what is left before it is used.
TEST(RecordUnits, ReadersStopAtTheEnd) {
    const Bytes b{0xff, 0xff, 0xff, 0x7f, 'a', 'b'};  // length 2^31-1 for 2 bytes
    Exact e(b);
    vbuf_t *v = nullptr;
    EXPECT_EQ(storage_extractvbufp(e.p, e.p + e.n, &v), nullptr);
    // A refused read leaves the caller's pointer as it was, so there is no buffer to free here.
    EXPECT_EQ(v, nullptr);
    // The two-byte length, highest byte first, promises 5 characters where one follows. The same
    // three bytes then serve as an integer that is one byte short of the four it needs.
    const Bytes s{0x00, 0x05, 'a'};
    Exact es(s);
    char *str = nullptr;
    EXPECT_EQ(storage_unpack_string_64k(es.p, es.p + es.n, &str), nullptr);
    int32_t i;
    EXPECT_EQ(storage_unpack_int4(es.p, es.p + es.n, &i), nullptr);
    suseconds_t us;
    const Bytes u{0x3f, 0x42, 0x0f, 0x00};
    Exact eu(u);
    // An end exactly behind the value is enough room: 3f 42 0f 00, lowest byte first, is 0x0f423f
    // or 999999, the largest microsecond part of a second.
    EXPECT_EQ(storage_unpack_suseconds_t(eu.p, eu.p + 4, &us), eu.p + 4);
    EXPECT_EQ(us, 999999);
}

// Queue entry with a string in a field, a 64-bit option above 2^31 under an escaped key,
// a time option, and the two keys that are never written.
// A new entry carries default options; the records below start from none.
QE *bare_qe() {
    QE *qe = qe_create_at(1000);
    // Deleting 25 does not take it out of the record: the expected bytes of the bare entry further
    // down still hold key 25 with the number 1.
    for (int key : {25, 61, 118}) qe_option_delete(qe, key);
    return qe;
}

// The id and the not-persisted mark are set so that the tests can see them left out of the record.
// The caller owns the entry and releases it with qe_free0.
QE *sample_qe() {
    QE *qe = bare_qe();
    qe_option_add(qe, QRP_KEY_ID, "77");
    qe_option_add(qe, QRP_KEY_DESTADDR, "123");
    qe_option_addint64(qe, 300, 0x200000001LL);
    qe_option_addtime(qe, 240, 0x10203);
    qe_option_addint(qe, QRP_KEY_MESSAGE_NOT_PERSISTED, 1);
    return qe;
}

// Packs the sample entry, compares the bytes, then reads them into a second entry. The order of
// the options is part of the stored bytes and is not sorted by key: 300 comes before 240.
TEST(RecordQe, GoldenBytesAndRoundTrip) {
    QE *qe = sample_qe();
    Buf b;
    storage_pack_qe(&b.v, qe);
    Bytes body = bytes(&b.v);
    // Reserved word, then the options in walk order (the message type lives in a field of
    // every entry).
    const Bytes golden{0,    0, 0, 0,                                         //
                       8,    1, 3, 0, 0,    0, '1', '2', '3',                 //
                       25,   0, 1, 0, 0,    0,                                //
                       0xff, 0, 0, 1, 0x2c, 3, 1,   0,   0,   0, 2, 0, 0, 0,  //
                       240,  2, 3, 2, 1,    0, 0,   0,   0,   0};
    EXPECT_EQ(body, golden);

    // The reader of options expects the first key at the start of its input, so the four bytes of
    // the reserved word are skipped here. Passing them along would make the first zero byte look
    // like key 0.
    Exact e(Bytes(body.begin() + 4, body.end()));
    QE *back = qe_create_at(5);
    ASSERT_EQ(qe_unpack_options(back, e.p, e.n), 0);
    EXPECT_STREQ(qe_option_get(back, QRP_KEY_DESTADDR), "123");
    EXPECT_EQ(qe_option_getint64(back, 300, 0), 0x200000001LL);
    EXPECT_EQ(qe_option_gettype(back, 300), QRP_TYPE_INT64);
    EXPECT_EQ(qe_option_gettime(back, 240, 0), 0x10203);
    // The two keys that are not written must be absent after reading too, which shows that the
    // reader does not make them up.
    EXPECT_EQ(qe_option_get(back, QRP_KEY_ID), nullptr);
    EXPECT_EQ(qe_option_gettype(back, QRP_KEY_MESSAGE_NOT_PERSISTED), QRP_TYPE_NONE);
    qe_free0(back);
    qe_free0(qe);
}

// The record of an entry is what packing each option of the entry's whole walk gives: its
// numbers taken as values alone change none of the bytes, whatever is set, unset, deleted,
// reported only while meaningful, or held as a field, a text or an option.
TEST(RecordQe, RecordEqualsThePackingOfEveryWalkedOption) {
    // The slow reference: the reserved word, then qe_storage_pack1 called for each option the walk
    // reports. The length 4 is given explicitly because the text consists of zero bytes.
    auto walked = [](QE *qe) {
        Buf b;
        vbuf_append2(&b.v, "\0\0\0\0", 4);
        qe_foreach_option(qe, qe_storage_pack1, &b.v);
        return bytes(&b.v);
    };
    // The record as storage_pack_qe writes it, to be compared with the reference above.
    auto packed = [](QE *qe) {
        Buf b;
        storage_pack_qe(&b.v, qe);
        return bytes(&b.v);
    };
    // Builds an entry with texts, numbers, times, a zero and a negative 64-bit number under an
    // escaped key. Several cases start from it and change a few options, so a change here shifts
    // what those cases cover.
    auto report = [] {
        QE *qe = qe_create_started(1700000000, 250000);
        qe_option_replaceint(qe, QRP_KEY_MSGTYPE, 5);
        qe_option_replaceint(qe, QRP_KEY_STATUS, 1);
        qe_option_replace(qe, QRP_KEY_CONNECTOR, "smsc");
        qe_option_replaceint(qe, QRP_KEY_VP, 3600);
        qe_option_add(qe, QRP_KEY_ORIGID, "4711");
        qe_option_add(qe, QRP_KEY_DESTADDR, "4912345678");
        qe_option_replaceint(qe, QRP_KEY_DESTADDRTON, 1);
        qe_option_replaceint(qe, QRP_KEY_DESTADDRNPI, 1);
        qe_option_add(qe, QRP_KEY_MESSAGEIDIN, "0x1F");
        qe_option_addtime(qe, QRP_KEY_SUBMITTS, 1699999999);
        qe_option_addtime(qe, QRP_KEY_DONETS, 1700000000);
        qe_option_add(qe, QRP_KEY_MESSAGE, "id:1 sub:001 dlvrd:001 stat:DELIVRD err:000");
        qe_option_addint(qe, QRP_KEY_NETWORK_ERROR, 0);
        qe_option_addint64(qe, 300, -5);
        return qe;
    };
    // A case holds a function, not an entry, so each entry is built only when its turn comes and
    // is freed in the same pass of the loop.
    struct Case {
        const char *what;
        std::function<QE *()> make;
    };
    const Case cases[] = {
        {"bare", [] { return bare_qe(); }},
        {"sample", [] { return sample_qe(); }},
        {"report", report},
        {"shown while meaningful",
         [&] {
             QE *qe = report();
             qe_option_replaceint(qe, QRP_KEY_PRIORITY, 2);
             qe_option_replaceint(qe, QRP_KEY_MESSAGEMODE, 1);
             qe_option_replaceint(qe, QRP_KEY_PDUSEQMAX, 3);
             qe_option_replacetime(qe, QRP_KEY_ENDSECS, 1700000005);
             qe_option_replaceint(qe, QRP_KEY_ENDMSECS, 0);
             qe_option_replace(qe, QRP_KEY_REMOTEIP, "127.0.0.1");
             qe_option_replace(qe, QRP_KEY_XUSERNAME, "x");
             return qe;
         }},
        {"left out while meaningless",
         [&] {
             // Sets priority, message mode, sequence maximum and end milliseconds as in the case
             // above, but to 3, 0, 0 and -7 in place of 2, 1, 3 and 0. Together the two cases
             // cover both sides of the choice whether such an option is reported.
             QE *qe = report();
             qe_option_replaceint(qe, QRP_KEY_PRIORITY, 3);
             qe_option_replaceint(qe, QRP_KEY_MESSAGEMODE, 0);
             qe_option_replaceint(qe, QRP_KEY_PDUSEQMAX, 0);
             qe_option_replaceint(qe, QRP_KEY_ENDMSECS, -7);
             return qe;
         }},
        {"deleted and not numbers",
         [&] {
             QE *qe = report();
             qe_option_delete(qe, QRP_KEY_VP);
             qe_option_delete(qe, QRP_KEY_STATUS);
             qe_option_delete(qe, QRP_KEY_SUBMITTS);
             qe_option_delete(qe, QRP_KEY_PRIORITY);
             // Keys that other cases set as numbers or leave alone get a text that is no number
             // and an empty text, so a shortcut that takes values as numbers has to agree with the
             // walk here too.
             qe_option_replace(qe, QRP_KEY_DCS, "not a number");
             qe_option_replace(qe, QRP_KEY_SMSCOP, "");
             qe_option_addint(qe, QRP_KEY_MESSAGE_NOT_PERSISTED, 1);
             qe_option_replace(qe, QRP_KEY_ID, "77");
             return qe;
         }},
        {"header",
         [&] {
             QE *qe = report();
             // The first byte counts the five that follow, so the array is one complete header.
             const unsigned char udh[] = {5, 0, 3, 7, 2, 1};
             int used = 0;
             qe_update_udh(qe, udh, &used, int(sizeof udh), 0);
             return qe;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QE *qe = c.make();
        // The reference is taken before packing, and taken again afterwards, so a packing that
        // altered the entry would be caught by the second comparison.
        Bytes want = walked(qe);
        EXPECT_EQ(packed(qe), want);
        // Packing changes nothing the walk would report next.
        EXPECT_EQ(walked(qe), want);
        qe_free0(qe);
    }
}

// With its default options deleted, an entry still gives ten bytes: the four zero bytes of the
// reserved word and the six of key 25, whose type byte 0 marks a number and whose value is 1.
TEST(RecordQe, EmptyEntryIsTheReservedWordOnly) {
    QE *qe = bare_qe();
    Buf b;
    storage_pack_qe(&b.v, qe);
    EXPECT_EQ(bytes(&b.v), (Bytes{0, 0, 0, 0, 25, 0, 1, 0, 0, 0}));
    qe_free0(qe);
}

// Reading a record into an entry that already holds this key (163 in the record) must replace the
// value. If it were added next to the old one, the walk over the key would count 2.
TEST(RecordQe, MessageIdInIsKeptOnce) {
    QE *qe = qe_create_at(1);
    qe_option_add(qe, QRP_KEY_MESSAGEIDIN, "old");
    const Bytes b{163, 1, 3, 0, 0, 0, 'n', 'e', 'w'};
    Exact e(b);
    ASSERT_EQ(qe_unpack_options(qe, e.p, e.n), 0);
    int n = 0;
    // The lambda captures nothing so that it can be passed as a plain function pointer; the
    // counter reaches it through the last argument.
    qe_foreach_keyed_option(
        qe, QRP_KEY_MESSAGEIDIN, [](qrp_option_t *, void *a) { ++*static_cast<int *>(a); }, &n);
    EXPECT_EQ(n, 1);
    EXPECT_STREQ(qe_option_get(qe, QRP_KEY_MESSAGEIDIN), "new");
    qe_free0(qe);
}

// Tries the sample's options at each shorter length, then an unknown type and a negative length.
// Options carry no overall count, so a cut that falls exactly between two of them looks like a
// complete, shorter record.
TEST(RecordQe, CutShortOrUnknownTypeIsRefused) {
    QE *qe = sample_qe();
    Buf b;
    storage_pack_qe(&b.v, qe);
    Bytes whole = bytes(&b.v);
    Bytes body(whole.begin() + 4, whole.end());
    // Every proper prefix that ends inside a field is refused.
    int refused = 0;
    for (size_t n = 1; n < body.size(); n++) {
        Exact e(Bytes(body.begin(), body.begin() + n));
        QE *t = qe_create_at(1);
        if (qe_unpack_options(t, e.p, e.n) != 0) refused++;
        qe_free0(t);
    }
    // The four options take 9, 6, 14 and 10 bytes, 39 in all. Of the 38 prefixes tried, those of
    // 9, 15 and 29 bytes end between options and are accepted, which leaves 35 refused.
    EXPECT_EQ(refused, (int)body.size() - 1 - 3);  // three prefixes end between fields
    kuvtest::LogCapture log;
    // Types 0 to 3 appear in the sample record; 4 is the first number past them. Without a known
    // type the reader cannot tell how long the value is, so it cannot step over the option.
    const Bytes bad{8, 4, 0, 0, 0, 0};
    Exact e(bad);
    QE *t = qe_create_at(1);
    EXPECT_EQ(qe_unpack_options(t, e.p, e.n), -1);
    EXPECT_TRUE(log.contains("storage_extractoption: unknown value type 4"));
    // The length of this text is ff ff ff ff, which is -1 as a signed number and must not pass as
    // being shorter than the data left.
    const Bytes neg{8, 1, 0xff, 0xff, 0xff, 0xff};
    Exact en(neg);
    EXPECT_EQ(qe_unpack_options(t, en.p, en.n), -1);
    qe_free0(t);
    qe_free0(qe);
}

// This record has no type bytes: the key alone tells the reader how to read the value. Key 93 is
// followed by eight bytes, 61 by four, and 22 by a four-byte length and the text.
TEST(RecordQeinfo, GoldenBytesAndReading) {
    qeinfo_t info;
    info.status = 4;
    info.startsecs = 0x0a0b;
    vbuf_init0(&info.username);
    vbuf_append(&info.username, "bob");
    Buf b;
    storage_pack_qeinfo(&b.v, &info);
    // A null info adds nothing, so the expected bytes hold one record although two calls were
    // made.
    storage_pack_qeinfo(&b.v, nullptr);
    const Bytes golden{93, 0x0b, 0x0a, 0,  0, 0, 0, 0, 0,   61,  4,
                       0,  0,    0,    22, 3, 0, 0, 0, 'b', 'o', 'b'};
    EXPECT_EQ(bytes(&b.v), golden);
    qeinfo_t back;
    back.status = 0;
    back.startsecs = 0;
    vbuf_init0(&back.username);
    // The target starts with another name, so reading must replace the text; appending would give
    // "stalebob".
    vbuf_append(&back.username, "stale");
    Exact e(golden);
    EXPECT_EQ(storage_unpack_qeinfo(&back, e.p, e.n), 0);
    EXPECT_EQ(back.status, 4);
    EXPECT_EQ(back.startsecs, 0x0a0b);
    EXPECT_STREQ(vbuf_tostring(&back.username), "bob");
    // Without the last byte the name's length still says 3 while two characters are left.
    Exact cut(Bytes(golden.begin(), golden.end() - 1));
    EXPECT_EQ(storage_unpack_qeinfo(&back, cut.p, cut.n), -1);
    EXPECT_EQ(storage_unpack_qeinfo(nullptr, e.p, e.n), -1);
    vbuf_freeptr(&back.username);
    vbuf_freeptr(&info.username);
}

// Flags of zero are stored as no bytes at all, and reading no bytes succeeds without touching the
// target. A caller must therefore set its variable beforehand, as the 9 that survives here shows.
// Other values are key 0 and four bytes, lowest first: 0x102 gives 02 01 00 00.
TEST(RecordConnectorState, ZeroFlagsAreAnEmptyValue) {
    Buf b;
    storage_pack_connectorstate_flags(&b.v, 0);
    EXPECT_EQ(b.v.len, 0u);
    int flags = 9;
    EXPECT_EQ(storage_unpack_connectorstate_flags("", 0, &flags), 0);
    EXPECT_EQ(flags, 9);
    storage_pack_connectorstate_flags(&b.v, 0x102);
    EXPECT_EQ(bytes(&b.v), (Bytes{0, 2, 1, 0, 0}));
    Exact e(bytes(&b.v));
    EXPECT_EQ(storage_unpack_connectorstate_flags(e.p, e.n, &flags), 0);
    EXPECT_EQ(flags, 0x102);
    EXPECT_EQ(storage_unpack_connectorstate_flags(e.p, e.n - 1, &flags), -1);
}

// A fixed header of 12 bytes, eight for the expiry and four for the charset, comes before the
// fields. A field's key is its index in the table, so renumbering the SATREC_ constants would
// change the stored format. Unset fields are left out.
TEST(RecordSat, GoldenBytesRoundTripAndHeaderOnly) {
    satrec_t rec{};
    rec.expire = 0x33;
    rec.origmessage_charset = 2;
    // The length -1 makes the call take the text up to its terminating zero.
    vbuf_setvbuf(&rec.fields[SATREC_LISTADDR], "46", -1);
    vbuf_setvbuf(&rec.fields[SATREC_USERNAME], "u", -1);
    Buf b;
    storage_pack_satrec(&b.v, &rec);
    const Bytes golden{0x33, 0, 0, 0, 0, 0,   0,   0,  2, 0, 0, 0,  //
                       0,    2, 0, 0, 0, '4', '6', 13, 1, 0, 0, 0, 'u'};
    EXPECT_EQ(bytes(&b.v), golden);
    satrec_t back{};
    Exact e(golden);
    EXPECT_EQ(storage_unpack_satrec(&back, e.p, e.n), 0);
    EXPECT_EQ(back.expire, 0x33);
    EXPECT_STREQ(vbuf_tostring(back.fields[SATREC_LISTADDR]), "46");
    EXPECT_STREQ(vbuf_tostring(back.fields[SATREC_USERNAME]), "u");
    satrec_clear(&back);
    // Exactly the header: only the header's values.
    satrec_t hdr{};
    EXPECT_EQ(storage_unpack_satrec(&hdr, e.p, 12), 0);
    EXPECT_EQ(hdr.origmessage_charset, 2);
    for (auto *f : hdr.fields) EXPECT_EQ(f, nullptr);
    EXPECT_EQ(storage_unpack_satrec(&hdr, e.p, 11), -1);
    // Cut inside the last field (fewer than 4 bytes after its key as well): refused.
    for (int n : {20, 21, 23, 24}) {
        satrec_t t{};
        EXPECT_EQ(storage_unpack_satrec(&t, e.p, n), -1) << n;
        // The first field lies complete before each of these cuts, so the record is cleared after
        // a refusal too.
        satrec_clear(&t);
    }
    satrec_clear(&rec);
}

// An escaped key outside 0..13, however large, ends the record: nothing is written outside
// the field table (the first case is a damaged store's record as found).
TEST(RecordSat, KeysOutsideTheTableEndTheRecord) {
    std::string found = kuvtest::fuzz_case("records", "sat-record-negative-key.bin");
    // Checked first, since an empty input is shorter than the header and would fail for a reason
    // that has nothing to do with keys.
    ASSERT_FALSE(found.empty());
    Bytes header(12, 0);
    const Bytes field{0, 1, 0, 0, 0, 'A'};  // list address "A"
    std::vector<Bytes> cases{Bytes(found.begin(), found.end())};
    // The keys are 14, the first index past the table, in its short and its escaped form, then
    // 0x7fffffff, 0x80000000 and 0xffffffff. As a signed int the last two are negative, so a check
    // against the upper bound alone would let them through.
    for (Bytes key : {Bytes{14}, Bytes{0xff, 0, 0, 0, 14}, Bytes{0xff, 0x7f, 0xff, 0xff, 0xff},
                      Bytes{0xff, 0x80, 0, 0, 0}, Bytes{0xff, 0xff, 0xff, 0xff, 0xff}}) {
        Bytes rec = header;
        rec.insert(rec.end(), field.begin(), field.end());
        rec.insert(rec.end(), key.begin(), key.end());
        // Behind the key stands a well-formed value, so the key is the only reason for the reader
        // to stop.
        rec.insert(rec.end(), {1, 0, 0, 0, 'B'});
        cases.push_back(rec);
    }
    for (size_t i = 0; i < cases.size(); i++) {
        Exact e(cases[i]);
        satrec_t rec{};
        // Such a key is not an error: the result is 0 and the fields read before it are kept,
        // which the "A" below confirms.
        EXPECT_EQ(storage_unpack_satrec(&rec, e.p, e.n), 0) << i;
        for (int k = 1; k < SATREC_NFIELDS; k++) EXPECT_EQ(rec.fields[k], nullptr) << i << " " << k;
        // Case 0 is the record loaded from the file, which does not begin with the field built
        // here.
        if (i > 0) {
            EXPECT_STREQ(vbuf_tostring(rec.fields[SATREC_LISTADDR]), "A") << i;
        }
        satrec_clear(&rec);
    }
}

// The header is 16 bytes: eight of expiry, four of lifetime and four for lb. Behind it a key may
// repeat: each connector is a field of its own under key 3, and their order is kept, c2 before c1.
// An option is key 1 followed by the option's own unit.
TEST(RecordKwsession, GoldenBytesAndRoundTrip) {
    kwsessionrec_t rec{};
    rec.expires = 0x10;
    rec.lifetime = 60;
    // 5 is written as 1 and so comes back as 1; only the difference from zero survives the round
    // trip.
    rec.lb = 5;
    vbuf_setvbuf(&rec.destaddr, "d", -1);
    vbuf_setvbuf(&rec.sourceaddr, "s", -1);
    rec.connectors = pbuf_create(2, 2, nullptr);
    pbuf_append(rec.connectors, xstrdup("c2"));
    pbuf_append(rec.connectors, xstrdup("c1"));
    // Options are released by their own function, so the list is given one that calls it.
    rec.options =
        pbuf_create(2, 2, [](void *o) { qrp_option_free(static_cast<qrp_option_t *>(o)); });
    pbuf_append(rec.options, qrp_option_create_int(7, 9));
    Buf b;
    storage_pack_kwsessionrec(&b.v, &rec);
    const Bytes golden{0x10, 0, 0, 0, 0, 0,   0,   0, 60, 0, 0, 0,   1,   0,   0, 0,  //
                       0,    1, 0, 0, 0, 'd', 2,   1, 0,  0, 0, 's',                  //
                       3,    2, 0, 0, 0, 'c', '2', 3, 2,  0, 0, 0,   'c', '1',        //
                       1,    7, 0, 9, 0, 0,   0};
    EXPECT_EQ(bytes(&b.v), golden);
    kwsessionrec_t back{};
    Exact e(golden);
    ASSERT_EQ(storage_unpack_kwsessionrec(&back, e.p, e.n), 0);
    EXPECT_EQ(back.lb, 1);
    EXPECT_EQ(back.lifetime, 60);
    ASSERT_EQ(pbuf_size(back.connectors), 2);
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(back.connectors, 0)), "c2");
    EXPECT_STREQ(static_cast<char *>(pbuf_getat(back.connectors, 1)), "c1");
    ASSERT_EQ(pbuf_size(back.options), 1);
    EXPECT_EQ(qrp_option_getint(static_cast<qrp_option_t *>(pbuf_getat(back.options, 0)), 0), 9);
    kwsessionrec_clear(&back);
    kwsessionrec_t t{};
    // 15 bytes are one short of the header; the next call cuts the last byte from the number of
    // the option at the end.
    EXPECT_EQ(storage_unpack_kwsessionrec(&t, e.p, 15), -1);
    EXPECT_EQ(storage_unpack_kwsessionrec(&t, e.p, e.n - 1), -1);
    kwsessionrec_clear(&t);
    kwsessionrec_clear(&rec);
}

// The connector group travels as key 5 after everything else; a record without it (as
// written before) reads as before, and a key that a reader does not know ends the record.
TEST(RecordKwsession, GroupFieldComesLastAndUnknownTailsEndTheRecord) {
    kwsessionrec_t rec{};
    rec.expires = 1;
    vbuf_setvbuf(&rec.sourceaddr, "s", -1);
    vbuf_setvbuf(&rec.group, "g1", -1);
    Buf b;
    storage_pack_kwsessionrec(&b.v, &rec);
    const Bytes golden{1, 0, 0, 0, 0, 0,   0, 0, 0, 0, 0, 0,   0,  0, 0, 0,  //
                       2, 1, 0, 0, 0, 's', 5, 2, 0, 0, 0, 'g', '1'};
    EXPECT_EQ(bytes(&b.v), golden);
    kwsessionrec_clear(&rec);

    Bytes longer = golden;
    // Key 9 has a complete field behind it, and after that comes an escaped key that is cut short.
    // Reading stops at key 9, so the broken bytes after it do not turn the result into a refusal.
    longer.insert(longer.end(), {9, 1, 0, 0, 0, 'x', 0xFF, 0});
    for (const Bytes &in : {golden, longer}) {
        kwsessionrec_t back{};
        Exact e(in);
        ASSERT_EQ(storage_unpack_kwsessionrec(&back, e.p, e.n), 0);
        EXPECT_STREQ(vbuf_tostring(back.sourceaddr), "s");
        ASSERT_NE(back.group, nullptr);
        EXPECT_STREQ(vbuf_tostring(back.group), "g1");
        kwsessionrec_clear(&back);
    }
    // A field key alone at the very end is no field: the record ends before it.
    Bytes keyonly(golden.begin(), golden.begin() + 22);
    keyonly.push_back(0);
    kwsessionrec_t back{};
    Exact e(keyonly);
    ASSERT_EQ(storage_unpack_kwsessionrec(&back, e.p, e.n), 0);
    EXPECT_STREQ(vbuf_tostring(back.sourceaddr), "s");
    EXPECT_EQ(back.group, nullptr);
    kwsessionrec_clear(&back);
}

// An entry has no header or count. Its fields follow one another, and key 0 with the text "X"
// closes it, so entries can simply be appended to one buffer. The dlr number is stored as decimal
// text, here '3'.
TEST(RecordKwentry, GoldenBytesTwoEntriesAndUnfinishedTail) {
    kwentryrec_t a{};
    vbuf_setvbuf(&a.kw, "K", -1);
    vbuf_setvbuf(&a.source_out, "S", -1);
    vbuf_setvbuf(&a.dest_out, "D", -1);
    a.dlr = 3;
    // A time of zero is left out of the record: the expected bytes go from key 19 straight to the
    // closing field.
    a.sent_at = 0;
    kwentryrec_t c{};
    c.dlr = -1;
    c.sent_at = 12;
    Buf b;
    storage_pack_kwentryrec(&b.v, &a);
    const Bytes golden_a{163, 1, 0,   0,  0, 'K', 8, 1, 0,   0, 0, 'S', 2, 1, 0,
                         0,   0, 'D', 19, 1, 0,   0, 0, '3', 0, 1, 0,   0, 0, 'X'};
    EXPECT_EQ(bytes(&b.v), golden_a);
    storage_pack_kwentryrec(&b.v, &c);
    Bytes all = bytes(&b.v);
    Exact e(all);
    pbuf_t *got = storage_unpack_kwentryrecs(e.p, e.n);
    ASSERT_EQ(pbuf_size(got), 2);
    auto *r0 = static_cast<kwentryrec_t *>(pbuf_getat(got, 0));
    auto *r1 = static_cast<kwentryrec_t *>(pbuf_getat(got, 1));
    EXPECT_STREQ(vbuf_tostring(r0->source_out), "S");
    EXPECT_STREQ(vbuf_tostring(r0->dest_out), "D");
    EXPECT_EQ(r0->dlr, 3);
    EXPECT_EQ(r1->dlr, -1);
    EXPECT_EQ(r1->sent_at, 12);
    pbuf_free(got);
    // The closing field takes six bytes: key, four-byte length and "X". Without it the second
    // entry does not count and is dropped without an error, while the first is still returned.
    Exact tail(Bytes(all.begin(), all.end() - 6));
    got = storage_unpack_kwentryrecs(tail.p, tail.n);
    EXPECT_EQ(pbuf_size(got), 1);
    pbuf_free(got);
    // No data gives a null list, not an empty one, so a caller has to check before asking for its
    // size.
    EXPECT_EQ(storage_unpack_kwentryrecs(e.p, 0), nullptr);
    vbuf_destroy(a.kw);
    vbuf_destroy(a.source_out);
    vbuf_destroy(a.dest_out);
}

}  // namespace
