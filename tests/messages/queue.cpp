// The queue entry: option access by key wherever the key lives, the walk, queue order,
// duplication and the XML record.
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connectors/proxy.h"
#include "foundation/memory.h"
#include "foundation/url.h"
#include "messages/keyword.h"
#include "messages/mm1.h"
#include "messages/queue.h"
#include "support/logcapture.h"

namespace {

// One option as the walk reported it, copied out during the callback, so a list of these can still
// be compared after the entry itself is freed. An option without text is stored as an empty
// string, so this type does not tell "no text" from "empty text"; get() does.
struct Seen {
    int key;
    std::string text;
    bool deleted;
};

// Collects the walk in the order the entry reports it. With deleted 0 the live options are asked
// for, with 1 the deleted ones. The callback is a lambda without captures, as it must convert to a
// plain function pointer, so the result vector travels through the void pointer.
std::vector<Seen> walk(QE *qe, int deleted = 0) {
    std::vector<Seen> out;
    qe_foreach_option2(
        qe,
        [](qrp_option_t *o, void *arg) {
            // The length is carried along because a value may hold zero bytes: a user data header
            // such as 06 05 04 0b 84 00 00 would be cut short if it were read as a C string.
            int len = 0;
            const char *p = qrp_option_get2(o, &len);
            static_cast<std::vector<Seen> *>(arg)->push_back(
                {o->key, p ? std::string(p, len) : std::string(), qrp_option_isdeleted(o) != 0});
        },
        &out, deleted);
    return out;
}

// Flattens a walk to strings such as "12=abc (deleted)", so that two walks compare in one
// expectation and a mismatch prints readable text.
std::vector<std::string> shown(const std::vector<Seen> &seen) {
    std::vector<std::string> out;
    for (const Seen &s : seen)
        out.push_back(std::to_string(s.key) + "=" + s.text + (s.deleted ? " (deleted)" : ""));
    return out;
}

std::vector<int> keys_of(const std::vector<Seen> &seen) {
    std::vector<int> keys;
    for (const Seen &s : seen) keys.push_back(s.key);
    return keys;
}

std::string get(QE *qe, int key) {
    int len = -1;
    const char *p = qe_option_get2(qe, key, &len);
    return p ? std::string(p, len) : std::string("<none>");
}

// Prints the record into memory and returns it as a string.
std::string xml(QE *qe) {
    char *buf = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&buf, &size);
    queue_printxml(fp, qe);
    // The stream must be closed before buf and size are read: open_memstream brings the two up to
    // date only on a flush or a close.
    fclose(fp);
    std::string s(buf, size);
    // The buffer that open_memstream allocated belongs to the caller and outlives the stream, so
    // it is released here, after the copy.
    free(buf);
    return s;
}

// Gives each test a new entry with hold time 1000. The option tables are set up before the entry
// is made and shut down only after it is freed.
class Queue : public ::testing::Test {
   protected:
    void SetUp() override {
        qrp_init_options();
        qe = qe_create_at(1000);
    }
    void TearDown() override {
        // A test may free the entry itself, but must then set qe to null, as
        // DuplicateSharesNothing does; otherwise the entry would be freed twice here.
        qe_free0(qe);
        qrp_options_shutdown();
    }
    QE *qe = nullptr;
};

}  // namespace

// A new entry walks as exactly three options: type, status and queue priority. The other number
// fields have values too, but the walk leaves them out.
TEST_F(Queue, NewEntryCarriesOnlyItsDefaults) {
    EXPECT_EQ(keys_of(walk(qe)),
              (std::vector<int>{QRP_KEY_MSGTYPE, QRP_KEY_STATUS, QRP_KEY_QPRIORITY}));
    EXPECT_STREQ(qe_id_s(qe), "");
    // The fallback 7 is what a missing key would give. Reading -1 or 0 instead shows that these
    // fields answer with their own unset value, so a caller's fallback has no effect on them.
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_MESSAGEMODE, 7), -1);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_PRIORITY, 7), 0);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_INSTANCE, 7), -1);
    EXPECT_EQ(qe_option_gettime(qe, QRP_KEY_DELTIME, 7), -1);
    EXPECT_EQ(qe->holduntil.tv_sec, 1000);
    // Integer fields are numbers only: they have no text to read.
    EXPECT_EQ(get(qe, QRP_KEY_MSGTYPE), "<none>");
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_MSGTYPE, 0), 1);
}

// Text given to a number key is parsed with the base taken from its prefix: "0x10" is 16, "017" is
// octal 15, and "42abc" stops at the first letter and gives 42. Text without leading digits, or no
// text at all, deletes the option.
TEST_F(Queue, IntegerKeysFromText) {
    struct Case {
        const char *text;
        int len;
        int want;  // -99: deleted
    } cases[] = {{"0x10", 4, 16}, {"017", 3, 15}, {"42abc", 5, 42},
                 {"abc", 3, -99}, {"", 0, -99},   {"-3", 2, -3}};
    for (const Case &c : cases) {
        // The 9 is set first so that text which does not parse has something to remove: were it
        // merely ignored, the read below would give 9 and not the fallback -99.
        qe_option_add2(qe, QRP_KEY_DLR, "9", 1);
        qe_option_add2(qe, QRP_KEY_DLR, c.text, c.len);
        EXPECT_EQ(qe_option_getint(qe, QRP_KEY_DLR, -99), c.want) << c.text;
        bool reported = false;
        // The walk has to agree with the read: a value turned down by the parser must also be gone
        // from the live options, not just read as the fallback.
        for (const Seen &s : walk(qe)) reported |= s.key == QRP_KEY_DLR;
        EXPECT_EQ(reported, c.want != -99) << c.text;
    }
}

// The same calls reach different storage depending on the key: the destination has an option field
// in the entry, the remote address a plain buffer, the id a number with its text, and the subject
// goes to the option holder.
TEST_F(Queue, TextKeysLiveWhereTheyBelong) {
    qe_option_add(qe, QRP_KEY_DESTADDR, "4712345");
    qe_option_add(qe, QRP_KEY_REMOTEIP, "127.0.0.1");
    qe_option_add(qe, QRP_KEY_ID, "0x1f");
    qe_option_add(qe, QRP_KEY_SUBJECT, "hi");
    EXPECT_EQ(get(qe, QRP_KEY_DESTADDR), "4712345");
    EXPECT_EQ(qrp_option_get(&qe->destaddr), std::string("4712345"));
    EXPECT_EQ(std::string(qe->remoteip.ptr, qe->remoteip.len), "127.0.0.1");
    // The id text is parsed as a number and shown again in decimal, so "0x1f" reads back as 31 and
    // not as it was written.
    EXPECT_EQ(qe_id_i(qe), 31);
    EXPECT_STREQ(qe_id_s(qe), "31");
    EXPECT_EQ(get(qe, QRP_KEY_SUBJECT), "hi");
    // Four keys were set, but the holder has one option, the subject; the other three went into
    // places of the entry's own.
    EXPECT_EQ(qrp_oh_noptions(&qe->oh), 1);

    EXPECT_EQ(qe_option_gettype(qe, QRP_KEY_DESTADDR), QRP_TYPE_STRING);
    // This key has not been set, yet its type is known, because it belongs to a number field. The
    // id and the absent note give -1: for those there is no option to take a type from.
    EXPECT_EQ(qe_option_gettype(qe, QRP_KEY_PDUSEQMAX), QRP_TYPE_INT);
    EXPECT_EQ(qe_option_gettype(qe, QRP_KEY_ID), -1);
    EXPECT_EQ(qe_option_gettype(qe, QRP_KEY_SUBJECT), QRP_TYPE_STRING);
    EXPECT_EQ(qe_option_gettype(qe, QRP_KEY_NOTE), -1);

    // Replacing with a null text amounts to a delete.
    qe_option_replace(qe, QRP_KEY_REMOTEIP, nullptr);
    EXPECT_EQ(get(qe, QRP_KEY_REMOTEIP), "<none>");
    qe_option_replace(qe, QRP_KEY_SUBJECT, "again");
    EXPECT_EQ(get(qe, QRP_KEY_SUBJECT), "again");
    EXPECT_EQ(qrp_oh_noptions(&qe->oh), 1);  // the deleted slot was revived

    // A character code may be given as text. This one matches no code and gives 3, while "2" is
    // taken as the number it spells.
    qe_option_add(qe, QRP_KEY_CHARCODE, "no such code");
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_CHARCODE, 0), 3);
    qe_option_add(qe, QRP_KEY_CHARCODE, "2");
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_CHARCODE, 0), 2);
}

// The network keys a report record copies from its message have no place of their own: they
// are in the holder, in the order added, so a walk over the holder alone finds them all.
TEST_F(Queue, NetworkKeysAndPartIdsLiveInTheHolder) {
    // The part id occurs twice on purpose: adding must append a second option under the same key,
    // not overwrite the first.
    const std::pair<int, const char *> rows[] = {
        {QRP_KEY_IMSI, "24001"},  {QRP_KEY_MCC, "240"},      {QRP_KEY_MNC, "01"},
        {QRP_KEY_MSC, "4670000"}, {QRP_KEY_PART_ID, "7101"}, {QRP_KEY_PART_ID, "7102"}};
    for (const auto &[key, value] : rows) qe_option_add(qe, key, value);
    std::vector<std::pair<int, std::string>> held, walked;
    // Reads the holder's slots directly, without going through the entry, to see what is stored
    // there and in which order.
    for (int i = 0; i < qrp_oh_noptions(&qe->oh); i++) {
        auto *o = static_cast<qrp_option_t *>(pbuf_getat(&qe->oh.options, i));
        held.emplace_back(o->key, qrp_option_get(o));
    }
    qe_foreach_option(
        qe,
        [](qrp_option_t *o, void *arg) {
            auto *w = static_cast<std::vector<std::pair<int, std::string>> *>(arg);
            // The walk also reports the type, status and priority that a new entry has, so it is
            // narrowed to the keys added above before the comparison.
            for (int key : {QRP_KEY_IMSI, QRP_KEY_MCC, QRP_KEY_MNC, QRP_KEY_MSC, QRP_KEY_PART_ID})
                if (o->key == key) w->emplace_back(o->key, qrp_option_get(o));
        },
        &walked);
    // Stops the test on a wrong count, since the loop below indexes both lists by the same number.
    ASSERT_EQ(held.size(), std::size(rows));
    for (size_t i = 0; i < held.size(); i++) {
        EXPECT_EQ(held[i].first, rows[i].first);
        EXPECT_EQ(held[i].second, rows[i].second);
    }
    // Comparing the whole lists checks order and repeats as well: 7101 must come before 7102 in
    // the walk too.
    EXPECT_EQ(walked, held);
}

// The length is worked out from the message. Setting it, as text or as a number, changes nothing
// and leaves a log line; the two values 99 and 98 tell the two calls apart in the log.
TEST_F(Queue, MessageLengthIsComputedNeverSet) {
    kuvtest::LogCapture log;
    qe_option_add2(qe, QRP_KEY_MESSAGE, "hello", 5);
    qe_option_add(qe, QRP_KEY_MESSAGELEN, "99");
    qe_option_addint(qe, QRP_KEY_MESSAGELEN, 98);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_MESSAGELEN, 0), 5);
    EXPECT_TRUE(log.contains("qe_option_add2: Trying to set message len to 99 on message \n"));
    EXPECT_TRUE(log.contains("qe_option_addint: Trying to set message len to 98 on message \n"));
    // Neither refused length may end up as an option in the holder, where a walk would report it
    // beside the real one.
    EXPECT_EQ(qrp_oh_noptions(&qe->oh), 0);

    // A message kept out of the store is what the entry's MESSAGE reads as.
    qe_option_add(qe, QRP_KEY_MESSAGE_NOT_PERSISTED, "secret");
    int len = 0, flags = 0;
    // The text comes back under the ordinary message call, and flags is set to 1 to tell the
    // caller that it is the one not to be stored.
    const char *p = qe_get_message(qe, &len, &flags);
    EXPECT_EQ(std::string(p, len), "secret");
    EXPECT_EQ(flags, 1);

    // Eight hex digits make four bytes: 41 42 00 43 is "AB", a zero byte and "C". The comparison
    // gives the length 4 on both sides, as otherwise both strings would end at the zero byte.
    qe_set_message_from_hex(qe, "41420043", 8);
    EXPECT_EQ(std::string(qrp_option_get(&qe->message), 4), std::string("AB\0C", 4));
    // An odd number of digits cannot be split into bytes. The message is then left empty, with
    // length 0, and the earlier four bytes do not survive.
    qe_set_message_from_hex(qe, "414", 3);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_MESSAGELEN, -1), 0);
}

// What a delete leaves behind depends on the field: the type still reads 1, a port in the header
// reads 0, and the end times read -1.
TEST_F(Queue, DeleteFollowsWhereTheKeyLives) {
    qe_option_delete(qe, QRP_KEY_MSGTYPE);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_MSGTYPE, 0), 1);
    // Deleting a port from an entry without a header must not create a header.
    qe_option_delete(qe, QRP_KEY_DESTPORT);
    EXPECT_EQ(qe->udh, nullptr);

    qe_option_addint(qe, QRP_KEY_DESTPORT, 2948);
    ASSERT_NE(qe->udh, nullptr);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_DESTPORT, -1), 2948);
    std::string udh;
    for (const Seen &s : walk(qe))
        if (s.key == QRP_KEY_UDH) udh = s.text;
    // The first byte, 6, counts the six that follow, and 0x0b 0x84 is 2948 with the high byte
    // first. The length 7 is given because the value ends in zero bytes.
    EXPECT_EQ(udh, std::string("\x06\x05\x04\x0b\x84\x00\x00", 7));
    qe_option_delete(qe, QRP_KEY_DESTPORT);
    // After the delete the port reads 0 and not the fallback -1.
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_DESTPORT, -1), 0);

    qe_option_addint(qe, QRP_KEY_ENDMSECS, 250);
    qe_option_addtime(qe, QRP_KEY_ENDSECS, 5000);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_ENDMSECS, -1), 250);
    EXPECT_EQ(qe_option_gettime(qe, QRP_KEY_ENDSECS, -1), 5000);
    qe_option_delete(qe, QRP_KEY_ENDMSECS);
    qe_option_delete(qe, QRP_KEY_ENDSECS);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_ENDMSECS, -1), -1);
    EXPECT_EQ(qe_option_gettime(qe, QRP_KEY_ENDSECS, -1), -1);
}

// These two keys are kept twice: as a plain number in the entry and as an option in the holder
// that provides the text. Whichever call sets one, text or number, both must show the latest
// value: 100 then 200 reads as 200 and "200".
TEST_F(Queue, DeltimeAndInstanceKeepBothViewsInStep) {
    qe_option_add(qe, QRP_KEY_DELTIME, "100");
    qe_option_addtime(qe, QRP_KEY_DELTIME, 200);
    qe_option_addint(qe, QRP_KEY_INSTANCE, 3);
    qe_option_add(qe, QRP_KEY_INSTANCE, "4");
    EXPECT_EQ(qe_option_gettime(qe, QRP_KEY_DELTIME, 0), 200);
    EXPECT_EQ(get(qe, QRP_KEY_DELTIME), "200");
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_INSTANCE, 0), 4);
    EXPECT_EQ(get(qe, QRP_KEY_INSTANCE), "4");
    auto seen = walk(qe);
    // Being kept twice must not mean being reported twice, and setting the time a second time must
    // not add a second option.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const Seen &s) { return s.key == QRP_KEY_DELTIME; }),
              1);
    qe_option_delete(qe, QRP_KEY_DELTIME);
    qe_option_delete(qe, QRP_KEY_INSTANCE);
    // The result is -1, the field's unset value, and not the fallback 0, so the delete reached the
    // number as well as the text.
    EXPECT_EQ(qe_option_gettime(qe, QRP_KEY_DELTIME, 0), -1);
    EXPECT_EQ(get(qe, QRP_KEY_DELTIME), "<none>");
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_INSTANCE, 0), -1);
    EXPECT_EQ(get(qe, QRP_KEY_INSTANCE), "<none>");
    qe_option_replacetime(qe, QRP_KEY_DELTIME, 300);
    EXPECT_EQ(get(qe, QRP_KEY_DELTIME), "300");
    EXPECT_EQ(qrp_oh_noptions(&qe->oh), 2);  // revived, not appended
}

// A walk of the deleted options also reports fields that were never set, not just those that
// someone deleted.
TEST_F(Queue, WalkOfDeletedAndAbsentOptions) {
    qe_option_add(qe, QRP_KEY_DESTADDR, "1");
    qe_option_add(qe, QRP_KEY_NOTE, "n");
    qe_option_delete(qe, QRP_KEY_NOTE);
    auto seen = walk(qe, 1);
    std::vector<int> keys = keys_of(seen);
    for (int k : {QRP_KEY_ID, QRP_KEY_SOURCEADDR, QRP_KEY_UDH, QRP_KEY_REMOTEIP, QRP_KEY_ENDSECS,
                  QRP_KEY_ENDMSECS, QRP_KEY_XUSERNAME, QRP_KEY_NOTE})
        EXPECT_NE(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
    // Not reported here are the keys that hold a value, and three number fields that a new entry
    // leaves out of both walks: priority, message mode and the part count.
    for (int k : {QRP_KEY_DESTADDR, QRP_KEY_MSGTYPE, QRP_KEY_PRIORITY, QRP_KEY_MESSAGEMODE,
                  QRP_KEY_PDUSEQMAX})
        EXPECT_EQ(std::find(keys.begin(), keys.end(), k), keys.end()) << k;
    for (const Seen &s : seen) EXPECT_TRUE(s.deleted) << s.key;
}

// The header has one state for the whole of it, kept in the entry beside the header. It goes from
// new to saved to updated as the header is written and stored.
TEST_F(Queue, WalkCarriesTheHeaderState) {
    const unsigned char concat[] = {0x05, 0x00, 0x03, 0x2a, 0x02, 0x01};
    // The pointer for the number of bytes consumed may be null when the caller does not need it.
    EXPECT_EQ(qe_update_udh(qe, concat, nullptr, sizeof concat, 0), 0);
    EXPECT_EQ(qe->udh_state, QRP_STATE_NEW);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_CONCATSMSREF, 0), 42);
    // A store marks what it wrote; the walk hands that back to the entry.
    qe_foreach_option(
        qe,
        [](qrp_option_t *o, void *) {
            // The option passed to the callback stands for the header, whose state is kept in
            // udh_state. What the callback writes here therefore has to be carried back by the
            // walk, as the check below shows.
            if (o->key == QRP_KEY_UDH) o->state = QRP_STATE_SAVED;
        },
        nullptr);
    EXPECT_EQ(qe->udh_state, QRP_STATE_SAVED);
    // The very same bytes are given again, and still the state becomes updated: unlike a text or
    // number field, the header is not compared with what it held.
    EXPECT_EQ(qe_update_udh(qe, concat, nullptr, sizeof concat, 0), 0);
    EXPECT_EQ(qe->udh_state, QRP_STATE_UPDATED);

    // Read as a concatenation header this is part 3 of 2, which cannot be, so it is refused.
    const unsigned char bad[] = {0x05, 0x00, 0x03, 0x01, 0x02, 0x03};
    int consumed = -1;
    EXPECT_EQ(qe_update_udh(qe, bad, &consumed, sizeof bad, 0), -1);
    // A refused header also removes the good one that was there before, and the failure is
    // remembered in a flag until a header is accepted again.
    EXPECT_EQ(qe->udh, nullptr);
    EXPECT_EQ(qe->udh_flags & QE_UDH_FLAG_FAILED, QE_UDH_FLAG_FAILED);
    EXPECT_EQ(qe_update_udh(qe, concat, nullptr, sizeof concat, 0), 0);
    EXPECT_EQ(qe->udh_flags & QE_UDH_FLAG_FAILED, 0);
}

// The sweep covers fields and holder options alike: the destination, the keyword and key 300 go,
// while the user name and the header option stay.
TEST_F(Queue, NonSystemOptionsAreDeleted) {
    qe_option_add(qe, QRP_KEY_DESTADDR, "1");
    qe_option_add(qe, QRP_KEY_USERNAME, "u");
    qe_option_add(qe, QRP_KEY_KEYWORD, "k");
    qe_option_add(qe, QRP_KEY_HEADER, "h");
    qe_option_add(qe, 300, "x");
    qe_delete_nonsystem(qe);
    EXPECT_EQ(get(qe, QRP_KEY_DESTADDR), "<none>");
    EXPECT_EQ(get(qe, QRP_KEY_USERNAME), "u");
    EXPECT_EQ(get(qe, QRP_KEY_KEYWORD), "<none>");
    EXPECT_EQ(get(qe, QRP_KEY_HEADER), "h");
    EXPECT_EQ(get(qe, 300), "<none>");
}

// A custom option packs name and value into one text: a length byte, the name, then the value. Key
// 300 is written as the name "0x12c", five characters, so the text is byte 5, "0x12c" and "v".
TEST_F(Queue, CustomOptions) {
    qe_option_add_int_custom(qe, 300, "v", 1);
    // An empty value adds nothing, so the holder still has one option in the check below.
    qe_option_add_int_custom(qe, 301, "", 0);
    ASSERT_EQ(qrp_oh_noptions(&qe->oh), 1);
    // The literal is split after "\x05" because a hex escape takes in the hex digits that follow
    // it: joined up, the "0" of "0x12c" would become part of the escape.
    EXPECT_EQ(get(qe, QRP_KEY_CUSTOM_OPTION), std::string("\x05"
                                                          "0x12cv"));
    qe_option_add2(qe, QRP_KEY_CUSTOM_OPTION, "\x01xy", 3);  // laid-out bytes go in as they are
    ASSERT_EQ(qrp_oh_noptions(&qe->oh), 2);
}

// Expiry is start plus validity, here 1000 + 3600 = 4600. If either is missing, or the validity is
// 0, the answer is 0, which stands for "does not expire".
TEST_F(Queue, ExpiryFromValidityAndStart) {
    EXPECT_EQ(qe_expire_at(qe), 0);
    qe_option_addint(qe, QRP_KEY_VP, 3600);
    EXPECT_EQ(qe_expire_at(qe), 0);
    qe_option_addtime(qe, QRP_KEY_STARTSECS, 1000);
    EXPECT_EQ(qe_expire_at(qe), 4600);
    qe_option_addint(qe, QRP_KEY_VP, 0);
    EXPECT_EQ(qe_expire_at(qe), 0);
}

// Lower values go first at each level. Entry 5 leads by its priority 1 despite the latest hold
// time, then 6 with priority 2. Among the rest, 8 and 2 are held until second 50 and differ in
// microseconds, 10 before 999; 3, 7 and 9 follow by id; 1 and 4 come last because of their retry
// offset 5.
TEST(QueueOrder, PriorityThenHoldThenRetryThenId) {
    struct Spec {
        int64_t id;
        int qprio;  // 0: absent (counts 3)
        long hold_s, hold_us;
        int64_t retry;
    } specs[] = {
        {9, 3, 100, 0, 0}, {7, 3, 100, 0, 0}, {5, 1, 900, 0, 0},
        {4, 0, 100, 0, 5}, {3, 3, 100, 0, 0}, {2, 3, 50, 999, 0},
        {8, 3, 50, 10, 0}, {6, 2, 0, 0, 99},  {1, 0, 100, 0, 5},
    };
    std::vector<QE *> qes;
    for (const Spec &s : specs) {
        QE *qe = qe_create_at2(s.hold_s, s.hold_us);
        qe->id_private = s.id;
        // A new entry already has queue priority 3, so the absent case has to be made by deleting
        // it. Entries 1 and 4 then sort among those with an explicit 3.
        if (s.qprio)
            qe_option_addint(qe, QRP_KEY_QPRIORITY, s.qprio);
        else
            qe_option_delete(qe, QRP_KEY_QPRIORITY);
        qe->retry_offset = s.retry;
        qes.push_back(qe);
    }
    // std::sort needs a strict ordering; a comparison that contradicts itself would be undefined
    // behaviour here, which is why the loop below tests it on its own.
    std::sort(qes.begin(), qes.end(), [](QE *a, QE *b) { return queuecompare(a, b) < 0; });
    std::vector<int64_t> order;
    for (QE *qe : qes) order.push_back(qe->id_private);
    EXPECT_EQ(order, (std::vector<int64_t>{5, 6, 8, 2, 3, 7, 9, 1, 4}));
    // Tries each pair in both directions: if a sorts before b, b must sort after a. Pairs of an
    // entry with itself are included and have to give neither.
    for (QE *a : qes)
        for (QE *b : qes) EXPECT_EQ(queuecompare(a, b) < 0, queuecompare(b, a) > 0);
    // The same id is the same entry, whatever else differs.
    QE *twin = qe_create_at(1);
    // The twin has another hold time than entry 9, so a result of 0 can come only from the equal
    // id.
    twin->id_private = 9;
    QE *nine = *std::find_if(qes.begin(), qes.end(), [](QE *q) { return q->id_private == 9; });
    EXPECT_EQ(queuecompare(twin, nine), 0);
    EXPECT_EQ(queuecompare(qes[0], qes[0]), 0);
    qe_free0(twin);
    for (QE *qe : qes) qe_free0(qe);
}

// The same two bytes "A<" are set as message and as destination to show the two forms: the message
// is written in hex, 413C, and the destination as escaped text.
TEST_F(Queue, XmlRecord) {
    qe_option_add(qe, QRP_KEY_ID, "12");
    qe_option_add2(qe, QRP_KEY_MESSAGE, "A<", 2);
    qe_option_add2(qe, QRP_KEY_DESTADDR, "A<", 2);
    qe_option_add2(qe, 250, "\x01&\xe9", 3);
    // Differs from the value above only in its first byte. A tab is allowed in XML as a reference,
    // so this value stays text, while byte 1 turns the whole of the other value into hex.
    qe_option_add2(qe, 251, "\t&\xe9", 3);
    qe->tries = 2;
    EXPECT_EQ(xml(qe),
              "<qe>\n"
              " <id>12</id>\n"
              " <destaddr>A&lt;</destaddr>\n"
              " <message encoding='hex'>413C</message>\n"
              " <msgtype>1</msgtype>\n"
              " <status>8</status>\n"
              " <qpriority>3</qpriority>\n"
              // XML 1.0 cannot carry byte 1 at all, not even as a reference: hex instead.
              " <num_250 encoding='hex'>0126E9</num_250>\n"
              " <num_251>&#x9;&amp;&#xE9;</num_251>\n"
              " <holduntil>1000</holduntil>\n"
              " <tries>2</tries>\n"
              "</qe>\n");
}

TEST_F(Queue, CopyToHolderTakesWhatTheWalkReports) {
    qe_option_add(qe, QRP_KEY_SOURCEADDR, "s");
    qe_option_add(qe, QRP_KEY_NOTE, "n");
    qrp_oh_t *oh = qrp_options_alloc(8);
    qe_copy_to_oh(qe, oh);
    // The three options of a new entry plus the two set above make five: the copy takes fields and
    // holder options alike.
    EXPECT_EQ(qrp_oh_noptions(oh), 5);
    EXPECT_STREQ(qrp_oh_get(oh, QRP_KEY_SOURCEADDR), "s");
    EXPECT_STREQ(qrp_oh_get(oh, QRP_KEY_NOTE), "n");
    EXPECT_EQ(qrp_oh_getint(oh, QRP_KEY_STATUS, 0), 8);
    qrp_options_free(oh);
}

namespace {
// Stands in for the protocol data a driver hangs on an entry. It has a heap string in it, so a
// copy of the pointer alone would show up when both entries are freed.
struct OpData {
    std::string text;
};
// Called through op_dup to give the copy an object of its own. It allocates with new, so it has to
// be paired with opdata_free, which uses delete.
void *opdata_dup(void *p) {
    return new OpData(*static_cast<OpData *>(p));
}
void opdata_free(void *p) {
    delete static_cast<OpData *>(p);
}
}  // namespace

// Each copy owns everything it frees: freeing both (under the address sanitizer) shows any
// block that the two would share.
TEST_F(Queue, DuplicateSharesNothing) {
    qe_option_add(qe, QRP_KEY_ID, "77");
    qe_option_add(qe, QRP_KEY_DESTADDR, "4711");
    qe_option_add2(qe, QRP_KEY_MESSAGE, "a long message body beyond the inline store", 43);
    qe_option_add(qe, QRP_KEY_XUSERNAME, "a user name longer than sixteen bytes");
    qe_option_add(qe, QRP_KEY_NOTE, "note text that needs a heap block");
    // Added and then deleted, so that the holder has a dead slot which the copy is expected to
    // leave out.
    qe_option_add(qe, QRP_KEY_SUBJECT, "gone");
    qe_option_delete(qe, QRP_KEY_SUBJECT);
    qe_option_addint(qe, QRP_KEY_DESTPORT, 80);
    qe->parts = pbuf_create(4, 4, (pbuf_freefunc_t)qe_free0);
    pbuf_append(qe->parts, qe_create_at(5));
    // This list holds the entry itself, so it must not free its members: releasing the entry would
    // otherwise release it again from inside its own list.
    qe->merged_parts = pbuf_create(4, 4, PBUF_NOFREE);
    pbuf_append(qe->merged_parts, qe);
    qe->preferredroute = pbuf_create(4, 4, nullptr);
    pbuf_append(qe->preferredroute, xstrdup("route"));
    qe->proxydata = xstrdup("proxy");
    qe->dlr_proxydata = xstrdup("dlrproxy");
    qe->fetched_for = xstrdup("conn");
    // The entry owns this object together with the two functions: op_dup is used when the entry is
    // duplicated, op_free when it is freed.
    qe->op = new OpData{"driver data"};
    qe->op_dup = opdata_dup;
    qe->op_free = opdata_free;
    qe->tries = 4;
    qe->op_after_unlock = QE_OP_FREE;

    QE *copy = qe_duplicate(qe);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(qe_id_s(copy), "");
    EXPECT_EQ(copy->tries, 4);
    // What was to happen once the original's lock is released concerns the original, so the copy
    // starts with nothing pending.
    EXPECT_EQ(copy->op_after_unlock, QE_OP_NONE);
    EXPECT_EQ(copy->parts, nullptr);
    EXPECT_EQ(copy->merged_parts, nullptr);
    EXPECT_EQ(copy->preferredroute, nullptr);
    EXPECT_EQ(copy->proxydata, nullptr);
    EXPECT_EQ(copy->dlr_proxydata, nullptr);
    EXPECT_EQ(copy->fetched_for, nullptr);
    EXPECT_NE(copy->lock, qe->lock);
    ASSERT_NE(copy->op, nullptr);
    EXPECT_NE(copy->op, qe->op);
    EXPECT_EQ(static_cast<OpData *>(copy->op)->text, "driver data");
    ASSERT_NE(copy->udh, nullptr);
    EXPECT_NE(copy->udh, qe->udh);

    // The original is walked while it still exists, and Seen keeps copies of the texts, so the
    // comparison can take place after it is freed.
    auto before = walk(qe);
    // The id is the first thing the walk reports. The copy has none, and with it left in, the two
    // lists would be shifted by one.
    before.erase(before.begin());  // the id
    // Freed before the copy is read: a text that the copy still shared would now be read from
    // released memory.
    qe_free0(qe);
    // Keeps TearDown from freeing the entry a second time.
    qe = nullptr;
    auto after = walk(copy);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); i++) {
        EXPECT_EQ(after[i].key, before[i].key);
        EXPECT_EQ(after[i].text, before[i].text);
    }
    EXPECT_EQ(get(copy, QRP_KEY_SUBJECT), "<none>");
    EXPECT_EQ(qrp_oh_noptions(&copy->oh), 1);  // deleted options are not copied
    qe_free0(copy);
    EXPECT_EQ(qe_duplicate(nullptr), nullptr);
}

// Covers the replace calls on a key with several options, on fields, on numbers beyond 32 bits and
// from buffers.
TEST_F(Queue, ReplaceAndWideNumbers) {
    qe_option_add(qe, QRP_KEY_NOTE, "a");
    qe_option_add(qe, QRP_KEY_NOTE, "b");
    // Two notes exist before the replace. Afterwards the key reads 5 and the holder still counts 2
    // slots, so nothing was appended.
    qe_option_replaceint(qe, QRP_KEY_NOTE, 5);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_NOTE, 0), 5);
    EXPECT_EQ(qrp_oh_noptions(&qe->oh), 2);

    // Both keys have fields in the entry, so the holder's count of 2 must not change; the number
    // 4711 is turned into text for the destination.
    qe_option_replaceint(qe, QRP_KEY_DLR, 3);
    qe_option_replaceint(qe, QRP_KEY_DESTADDR, 4711);  // a text key keeps its place
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_DLR, 0), 3);
    EXPECT_EQ(get(qe, QRP_KEY_DESTADDR), "4711");
    EXPECT_EQ(qrp_oh_noptions(&qe->oh), 2);

    qe_option_addint64(qe, QRP_KEY_ORIGID, 5000000000LL);
    EXPECT_EQ(qe_option_gettype(qe, QRP_KEY_ORIGID), QRP_TYPE_INT64);
    EXPECT_EQ(qe_option_getint64(qe, QRP_KEY_ORIGID, 0), 5000000000LL);
    // 5000000000 does not fit in 32 bits. The narrow read answers with the largest value it can
    // give, 2147483647, and not with the low bits of the number.
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_ORIGID, 0), INT32_MAX);
    // The type follows the value and not the call: 12 set through the 64-bit call is still a plain
    // integer.
    qe_option_addint64(qe, QRP_KEY_PBID, 12);
    EXPECT_EQ(qe_option_gettype(qe, QRP_KEY_PBID), QRP_TYPE_INT);

    // Replacing with a wide number keeps all 64 bits, in the list and in 64-bit fields.
    qe_option_replaceint64(qe, QRP_KEY_ORIGID, 7000000000LL);
    EXPECT_EQ(qe_option_getint64(qe, QRP_KEY_ORIGID, 0), 7000000000LL);
    qe_option_replaceint64(qe, QRP_KEY_NOTE, -6000000000LL);
    EXPECT_EQ(qe_option_getint64(qe, QRP_KEY_NOTE, 0), -6000000000LL);
    qe_option_replaceint64(qe, QRP_KEY_DELTIME, 4102444800LL);  // after 2038
    EXPECT_EQ(qe_option_getint64(qe, QRP_KEY_DELTIME, 0), 4102444800LL);
    // The note held a 64-bit value just before; a small number put in its place takes the type
    // back to a plain integer.
    qe_option_replaceint64(qe, QRP_KEY_NOTE, 5);
    EXPECT_EQ(qe_option_gettype(qe, QRP_KEY_NOTE), QRP_TYPE_INT);

    // The option is built first and handed over whole; the test does not release it afterwards.
    qe_option_replace0(qe, qrp_option_create_string(QRP_KEY_ROUTE, "r1", 2));
    EXPECT_EQ(get(qe, QRP_KEY_ROUTE), "r1");
    qe_option_replace0(qe, qrp_option_create_int(QRP_KEY_VP, 60));
    EXPECT_EQ(qe_option_gettime(qe, QRP_KEY_VP, 0), 60);

    vbuf_t buf;
    vbuf_init0(&buf);
    qe_option_to_vbuf(qe, QRP_KEY_ROUTE, &buf);
    EXPECT_EQ(std::string(buf.ptr, buf.len), "r1");
    // Setting the length to 0 empties the buffer but keeps its memory for the append below.
    buf.len = 0;
    qe_option_set_vbuf(qe, QRP_KEY_ROUTE, &buf);  // an empty buffer only deletes
    EXPECT_EQ(get(qe, QRP_KEY_ROUTE), "<none>");
    vbuf_append(&buf, "r2");
    qe_option_set_vbuf(qe, QRP_KEY_ROUTE, &buf);
    EXPECT_EQ(get(qe, QRP_KEY_ROUTE), "r2");
    vbuf_freeptr(&buf);

    // Setting the same value again keeps a stored option's state.
    qrp_oh_saved(&qe->oh);
    qe_option_replaceint(qe, QRP_KEY_NOTE, 5);
    EXPECT_EQ(qrp_option_get0(&qe->oh, QRP_KEY_NOTE)->state, QRP_STATE_SAVED);
}

// Setting a text from a buffer is a delete for an empty one and a replace for any other, on
// every text field, whether it held a text, a stored one or nothing.
TEST_F(Queue, SetFromBufferIsDeleteOrReplace) {
    // Different kinds of place are mixed here: text fields, the remote address buffer, a holder
    // option and a number field. Nine keys, three starting states and four texts make 108 pairs of
    // entries.
    const int keys[] = {QRP_KEY_SOURCEADDR, QRP_KEY_DESTADDR,  QRP_KEY_ORIGDESTADDR,
                        QRP_KEY_ROUTE,      QRP_KEY_CONNECTOR, QRP_KEY_CHARGE_RESELLER,
                        QRP_KEY_REMOTEIP,   QRP_KEY_NOTE,      QRP_KEY_DESTADDRTON};
    // A null text means that no buffer is passed at all, while "" passes a buffer with nothing in
    // it. Both must delete.
    const char *texts[] = {nullptr, "", "4670", "a text longer than the sixteen inline bytes"};
    for (int key : keys) {
        // The starting states: 0 is never set, 1 is set to "12", and 2 is set and then marked as
        // stored. "12" is used because the number key accepts it as well.
        for (int before = 0; before < 3; before++) {
            for (const char *text : texts) {
                QE *a = qe_create_at(1), *b = qe_create_at(1);
                // An offset of 0 means that the key has no text field in the entry, and the checks
                // that look into the field are then skipped.
                const size_t field = qe_text_field_offset(key);
                auto field_of = [field](QE *e) {
                    return reinterpret_cast<qrp_option_t *>(reinterpret_cast<char *>(e) + field);
                };
                for (QE *e : {a, b}) {
                    if (before > 0) qe_option_replace(e, key, "12");
                    if (before == 2 && field) field_of(e)->state = QRP_STATE_SAVED;
                }
                vbuf_t buf;
                vbuf_init0(&buf);
                if (text) vbuf_append(&buf, text);
                const vbuf_t *given = text ? &buf : nullptr;
                // Entry a takes the call under test and entry b the same change spelled out as a
                // delete or a replace; from here on the two have to look alike.
                qe_option_set_vbuf(a, key, given);
                if (!given || buf.len == 0)
                    qe_option_delete(b, key);
                else
                    qe_option_replace_vbuf(b, key, given);
                const std::string at = std::to_string(key) + "/" + std::to_string(before) + "/" +
                                       (text ? text : "NULL");
                EXPECT_EQ(get(a, key), get(b, key)) << at;
                EXPECT_EQ(shown(walk(a)), shown(walk(b))) << at;
                // The walk of the deleted options is compared too, since an entry can agree on its
                // live options and still differ in what it reports as removed.
                EXPECT_EQ(shown(walk(a, 1)), shown(walk(b, 1))) << at;
                if (field) {
                    // State, flags and value type are compared in the field itself, because the
                    // strings made from the walks do not show a difference in state or type.
                    EXPECT_EQ(field_of(a)->state, field_of(b)->state) << at;
                    EXPECT_EQ(field_of(a)->flags, field_of(b)->flags) << at;
                    EXPECT_EQ(field_of(a)->valuetype, field_of(b)->valuetype) << at;
                }
                vbuf_freeptr(&buf);
                qe_free0(a);
                qe_free0(b);
            }
        }
    }
}

// With the last argument 1 the bytes are bare ports without a header around them: 0x0064 is source
// port 100 and 0x00c8 is destination port 200.
TEST_F(Queue, CdmaPortsGoIntoTheExistingHeader) {
    const unsigned char ports[] = {0x00, 0x64, 0x00, 0xc8};
    EXPECT_EQ(qe_update_udh(qe, ports, nullptr, 4, 1), -1);  // no header to read them into
    // Setting a concatenation value creates the header that the ports need; the same call that
    // failed above then succeeds and uses up all four bytes.
    qe_option_addint(qe, QRP_KEY_CONCATSMSSEQ, 1);
    int consumed = 0;
    EXPECT_EQ(qe_update_udh(qe, ports, &consumed, 4, 1), 0);
    EXPECT_EQ(consumed, 4);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_SOURCEPORT, 0), 100);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_DESTPORT, 0), 200);
}

namespace {

// What a store asks before it writes an entry: has the walk any option stored before?
bool walk_sees_stored(QE *qe) {
    bool seen = false;
    qe_foreach_option2(
        qe,
        [](qrp_option_t *o, void *arg) {
            // An updated option counts as well as a saved one: it too was stored before and has
            // changed since. Deleted options are not looked at, as the walk is asked for the live
            // ones.
            if (o->state != QRP_STATE_NEW) *static_cast<bool *>(arg) = true;
        },
        &seen, 0);
    return seen;
}

// Marks the options of one key as a store does once it has written them.
void mark_saved(QE *qe, int key) {
    std::pair<int, bool> arg{key, false};
    qe_foreach_option2(
        qe,
        [](qrp_option_t *o, void *a) {
            auto *p = static_cast<std::pair<int, bool> *>(a);
            // Not every key is backed by an option in the holder. For a number field or the header
            // the state reaches the entry only because the walk carries it back from the option it
            // passed.
            if (o->key == p->first) o->state = QRP_STATE_SAVED;
        },
        &arg, 0);
}

}  // namespace

// A number field is reported by the walk as the option it stands for (type, value, text and
// state), and the state a store gives it there stays with the field: setting the same value
// keeps it saved, another value makes it updated, deleting it reports it among the deleted.
TEST_F(Queue, NumberFieldWalksAsAnOptionAndKeepsItsState) {
    // The type starts at -2, which no reported option has. If it is still -2 after the walk, the
    // key was not reported.
    struct FieldSeen {
        int key;
        int type = -2, state = 0, value = 0;
        std::string text;
    };
    auto seen = [](QE *q, int key, int deleted) {
        FieldSeen s;
        s.key = key;
        qe_foreach_option2(
            q,
            [](qrp_option_t *o, void *a) {
                auto *s = static_cast<FieldSeen *>(a);
                // The walk goes through the whole entry, so options of other keys are passed over
                // here.
                if (o->key != s->key) return;
                s->type = o->valuetype;
                s->state = o->state;
                s->value = qrp_option_getint(o, -9);
                const char *t = qrp_option_get(o);
                s->text = t ? t : "(none)";
            },
            &s, deleted);
        return s;
    };
    qe_option_replaceint(qe, QRP_KEY_DLR, 7);
    FieldSeen s = seen(qe, QRP_KEY_DLR, 0);
    EXPECT_EQ(s.type, QRP_TYPE_INT);
    EXPECT_EQ(s.value, 7);
    EXPECT_EQ(s.text, "7");
    EXPECT_EQ(s.state, QRP_STATE_NEW);
    mark_saved(qe, QRP_KEY_DLR);
    // The steps run on one entry and in this order: each starts from the state the previous one
    // left. A saved 7 set to 7 stays saved, -12 makes it updated, and the delete leaves it updated
    // but moves it to the deleted options, where it has no text.
    struct Step {
        const char *name;
        void (*change)(QE *);
        // Which walk to look in after the change: 0 for the live options, 1 for the deleted ones.
        int deleted;
        int state;
        std::string text;
    } steps[] = {
        {"same value", [](QE *q) { qe_option_replaceint(q, QRP_KEY_DLR, 7); }, 0, QRP_STATE_SAVED,
         "7"},
        {"new value", [](QE *q) { qe_option_replaceint(q, QRP_KEY_DLR, -12); }, 0,
         QRP_STATE_UPDATED, "-12"},
        {"deleted", [](QE *q) { qe_option_delete(q, QRP_KEY_DLR); }, 1, QRP_STATE_UPDATED,
         "(none)"},
    };
    for (const Step &st : steps) {
        st.change(qe);
        FieldSeen got = seen(qe, QRP_KEY_DLR, st.deleted);
        EXPECT_EQ(got.state, st.state) << st.name;
        EXPECT_EQ(got.text, st.text) << st.name;
    }
    EXPECT_EQ(seen(qe, QRP_KEY_DLR, 0).type, -2) << "a deleted field is not among the live";
}

// Replacing a text field's text leaves the entry as deleting it and adding the text does, in
// every state the field can be in: the text, its place among the live or deleted options and
// the state a store reads (the same text keeps a saved field saved, another makes it updated).
TEST_F(Queue, TextFieldReplaceIsDeleteThenAdd) {
    // The strings grow with each report over both walks. A key reported twice, or as live and as
    // deleted at once, therefore shows as a longer string and not as a match.
    struct Field {
        int key;
        std::string text, state, deleted;
    };
    auto field = [](QE *q, int key) {
        Field f{key, "", "", ""};
        for (int deleted : {0, 1})
            qe_foreach_option2(
                q,
                [](qrp_option_t *o, void *a) {
                    auto *f = static_cast<Field *>(a);
                    if (o->key != f->key) return;
                    int len = 0;
                    const char *p = qrp_option_get2(o, &len);
                    f->text += p ? std::string(p, size_t(len)) : "(none)";
                    f->state += std::to_string(o->state);
                    f->deleted += qrp_option_isdeleted(o) ? "d" : "l";
                },
                &f, deleted);
        return f;
    };
    // Longer than the 175 bytes that MessageTextInTheEntrysRoomAndBeyond treats as the room for a
    // message, so the message too needs storage outside the entry.
    const std::string longtext(300, 'x');
    // The states a field can start from. "Set empty" is not the same as "never set": the first has
    // a text of length 0, the second has no text.
    struct Start {
        const char *name;
        void (*setup)(QE *, int);
    } starts[] = {
        {"never set", [](QE *, int) {}},
        {"set", [](QE *q, int k) { qe_option_add(q, k, "4670"); }},
        {"saved",
         [](QE *q, int k) {
             qe_option_add(q, k, "4670");
             mark_saved(q, k);
         }},
        {"saved then deleted",
         [](QE *q, int k) {
             qe_option_add(q, k, "4670");
             mark_saved(q, k);
             qe_option_delete(q, k);
         }},
        {"set empty", [](QE *q, int k) { qe_option_add2(q, k, "", 0); }},
    };
    const char *texts[] = {"4670", "46701234567", "", longtext.c_str()};
    for (int key : {QRP_KEY_SOURCEADDR, QRP_KEY_DESTADDR, QRP_KEY_ORIGDESTADDR, QRP_KEY_MESSAGE,
                    QRP_KEY_ROUTE, QRP_KEY_CONNECTOR, QRP_KEY_CHARGE_RESELLER}) {
        for (const Start &st : starts) {
            for (const char *text : texts) {
                SCOPED_TRACE(testing::Message() << "key " << key << ", " << st.name << ", `"
                                                << std::string(text).substr(0, 12) << "'");
                // Two entries with the same history: one gets the single replace call, the other a
                // delete and an add. The second serves as the reference.
                QE *replaced = qe_create_at(1000), *readded = qe_create_at(1000);
                st.setup(replaced, key);
                st.setup(readded, key);
                qe_option_replace2(replaced, key, text, int(strlen(text)));
                qe_option_delete(readded, key);
                qe_option_add2(readded, key, text, int(strlen(text)));
                Field a = field(replaced, key), b = field(readded, key);
                EXPECT_EQ(a.text, b.text);
                EXPECT_EQ(a.state, b.state);
                EXPECT_EQ(a.deleted, b.deleted);
                EXPECT_EQ(get(replaced, key), get(readded, key));
                // A text read from the field itself goes back in whole.
                int len = 0;
                // Passes the field a part of its own text, from the second byte on, so that source
                // and target overlap. With "4670" in the field the result must be "670". The
                // length check leaves at least one byte to pass.
                if (const char *own = qe_option_get2(replaced, key, &len); own && len > 1) {
                    // The expected text is copied before the call, as the call may overwrite the
                    // bytes that own points to.
                    std::string want(own + 1, size_t(len - 1));
                    qe_option_replace2(replaced, key, own + 1, len - 1);
                    EXPECT_EQ(get(replaced, key), want);
                }
                qe_free0(replaced);
                qe_free0(readded);
            }
        }
    }
}

// Checks that the direct question gives the same answer as a full walk. Both are held against the
// expected value in the table, so that they cannot be wrong together unnoticed.
TEST_F(Queue, StoredOptionQuestionAnswersAsTheWalk) {
    const unsigned char concat[] = {0x05, 0x00, 0x03, 0x2a, 0x02, 0x01};
    struct Case {
        const char *name;
        void (*setup)(QE *);
        bool want;
    } cases[] = {
        {"fresh", [](QE *) {}, false},
        {"text field saved",
         [](QE *q) {
             qe_option_add(q, QRP_KEY_DESTADDR, "4712345");
             mark_saved(q, QRP_KEY_DESTADDR);
         },
         true},
        {"number field saved", [](QE *q) { mark_saved(q, QRP_KEY_MSGTYPE); }, true},
        {"saved then deleted",
         [](QE *q) {
             // The saved route is deleted again, and the question covers live options only, so the
             // answer is no.
             qe_option_add(q, QRP_KEY_ROUTE, "OUT");
             mark_saved(q, QRP_KEY_ROUTE);
             qe_option_delete(q, QRP_KEY_ROUTE);
         },
         false},
        {"priority 0 stored", [](QE *q) { q->priority.state = QRP_STATE_SAVED; }, false},
        {"priority 2 stored",
         [](QE *q) {
             // The pair with "priority 0 stored": both fields are marked as saved, but the walk
             // reports a priority only when it is not 0, so the value decides whether the mark
             // counts. The message mode behaves the same way at -1.
             qe_option_replaceint(q, QRP_KEY_PRIORITY, 2);
             q->priority.state = QRP_STATE_SAVED;
         },
         true},
        {"mode -1 stored", [](QE *q) { q->msgmode.state = QRP_STATE_SAVED; }, false},
        {"parts stored",
         [](QE *q) {
             // Setting the count makes the walk report it; in a new entry it is not among the
             // options, whatever its state.
             qe_option_replaceint(q, QRP_KEY_PDUSEQMAX, 3);
             q->npdus.state = QRP_STATE_SAVED;
         },
         true},
        {"holder option saved",
         [](QE *q) {
             qe_option_add(q, QRP_KEY_ORIGIN, "somewhere");
             mark_saved(q, QRP_KEY_ORIGIN);
         },
         true},
        {"holder option new", [](QE *q) { qe_option_add(q, QRP_KEY_ORIGIN, "somewhere"); }, false},
        {"id, end and remote address are never stored",
         [](QE *q) {
             qe_option_add(q, QRP_KEY_ID, "77");
             qe_option_add(q, QRP_KEY_REMOTEIP, "10.1.2.3");
             qe_option_replaceint(q, QRP_KEY_ENDSECS, 5000);
         },
         false},
    };
    for (const Case &c : cases) {
        QE *e = qe_create_at(1000);
        c.setup(e);
        EXPECT_EQ(walk_sees_stored(e), c.want) << c.name;
        EXPECT_EQ(qe_any_option_stored(e) != 0, c.want) << c.name;
        qe_free0(e);
    }
    // The header counts once a store has written it, and only while it has bytes.
    EXPECT_EQ(qe_update_udh(qe, concat, nullptr, sizeof concat, 0), 0);
    // The header has bytes now but its state is new, so it does not count yet; the mark below is
    // what changes the answer.
    EXPECT_EQ(qe_any_option_stored(qe), 0);
    mark_saved(qe, QRP_KEY_UDH);
    EXPECT_TRUE(walk_sees_stored(qe));
    EXPECT_EQ(qe_any_option_stored(qe), 1);
}

// The text shown is made from the number and is not the text given: leading blanks, a base prefix
// and trailing letters disappear. " 12" and "12ab" both show as "12", and "017" is read as octal
// and shows as "15".
TEST_F(Queue, IdTextAndNumberAgree) {
    struct Case {
        const char *text;
        int64_t id;
        const char *shown;
    } cases[] = {
        {"1", 1, "1"},
        {"0", 0, "0"},
        {"123456789012345678", 123456789012345678LL, "123456789012345678"},
        {"9223372036854775807", INT64_MAX, "9223372036854775807"},
        {"-42", -42, "-42"},
        {"017", 15, "15"},
        {"0x1f", 31, "31"},
        {" 12", 12, "12"},
        {"12ab", 12, "12"},
    };
    for (const Case &c : cases) {
        qe_option_replace(qe, QRP_KEY_ID, c.text);
        EXPECT_EQ(qe_id_i(qe), c.id) << c.text;
        EXPECT_STREQ(qe_id_s(qe), c.shown) << c.text;
    }
}

// Ids are mostly set one after another; each text must be its number's digits whatever came
// before it: carries, jumps, signs, a number set twice and numbers set on two threads at once.
TEST_F(Queue, IdsSetInTurnShowTheirOwnDigits) {
    // First and last id of each run, both included. The runs follow one another on the same entry,
    // so each start is a jump from the end of the run before. 97 to 102 gains a digit at 100, 1999
    // to 2001 carries through three digits, and -3 to 2 passes through zero.
    const std::vector<std::pair<int64_t, int64_t>> runs = {
        {1, 12},
        {7, 11},
        {97, 102},
        {998, 1001},
        {5, 5},
        {1999, 2001},
        {-3, 2},
        {999999999999998LL, 1000000000000001LL},
        {1000000000000000000LL - 2, 1000000000000000000LL + 1},
        {INT64_MAX - 3, INT64_MAX},
        {41, 43},
        {INT64_MIN, INT64_MIN + 2},
        {40, 44},
    };
    for (const auto &run : runs) {
        for (int64_t id = run.first;; id++) {
            qe_set_id(qe, id);
            ASSERT_EQ(qe_id_i(qe), id);
            ASSERT_EQ(std::string(qe_id_s(qe)), std::to_string(id));
            // The end is tested before the increment: one run ends at INT64_MAX, and adding 1 to
            // that would overflow.
            if (id == run.second) break;
        }
    }
    // A short id after a long one on the same entry, and the next one after that.
    qe_set_id(qe, 123456789012345LL);
    // One digit after fifteen: the remaining digits of the longer number must not show behind the
    // 7.
    qe_set_id(qe, 7);
    EXPECT_STREQ(qe_id_s(qe), "7");
    qe_set_id(qe, 8);
    EXPECT_STREQ(qe_id_s(qe), "8");
    // Two threads setting interleaved runs each see their own numbers.
    auto setter = [](int64_t first, bool *ok) {
        QE *e = qe_create_at(1);
        *ok = true;
        // Steps of two from 9990 and 9991 give one thread the even and the other the odd numbers,
        // so each keeps setting neighbours of the other's ids. Both runs pass 10000, where the
        // number of digits changes.
        for (int64_t id = first; id < first + 3000; id += 2) {
            qe_set_id(e, id);
            if (std::string(qe_id_s(e)) != std::to_string(id)) *ok = false;
        }
        qe_free0(e);
    };
    // Each flag is written by one thread and read only after both are joined, so no lock is
    // needed.
    bool ok1 = false, ok2 = false;
    std::thread a(setter, 9990, &ok1), b(setter, 9991, &ok2);
    a.join();
    b.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
}

// Each round fills an entry and frees it together with its copy, so the next round may be given
// that memory back. The checks at the top of the loop are the ones that would find leftovers.
TEST_F(Queue, ReusedEntriesStartAsNew) {
    // Entries freed are handed out again: nothing of the last one may show through.
    for (int round = 0; round < 3; round++) {
        QE *e = qe_create_at(2000 + round);
        EXPECT_EQ(keys_of(walk(e)),
                  (std::vector<int>{QRP_KEY_MSGTYPE, QRP_KEY_STATUS, QRP_KEY_QPRIORITY}));
        EXPECT_STREQ(qe_id_s(e), "");
        EXPECT_EQ(e->holduntil.tv_sec, 2000 + round);
        EXPECT_EQ(qe_option_getint(e, QRP_KEY_INSTANCE, 7), -1);
        // Sets values of several kinds, text beyond the inline store, short text, a number, the id
        // and the address buffer, as each has to be reset in its own way before the entry is used
        // again.
        qe_option_add(e, QRP_KEY_DESTADDR, "a destination longer than the inline room");
        qe_option_add(e, QRP_KEY_SOURCEADDR, "123");
        qe_option_replaceint(e, QRP_KEY_DLR, 3);
        qe_option_replace(e, QRP_KEY_ID, "991");
        qe_option_add(e, QRP_KEY_REMOTEIP, "10.0.0.1");
        // The copy is made from a recycled entry as well, and in later rounds may itself be built
        // in one.
        QE *copy = qe_duplicate(e);
        EXPECT_EQ(get(copy, QRP_KEY_DESTADDR), "a destination longer than the inline room");
        EXPECT_EQ(get(copy, QRP_KEY_SOURCEADDR), "123");
        qe_free0(e);
        qe_free0(copy);
    }
}

// Each entry, copies included, has a lock of its own that holds while others are taken; an
// entry cleared gives its lock up and is still freed whole.
TEST_F(Queue, EachEntryHasALockOfItsOwn) {
    QE *other = qe_create_at(7);
    QE *copy = qe_duplicate(qe);
    std::vector<QE *> all = {qe, other, copy};
    for (QE *e : all) ASSERT_NE(e->lock, nullptr);
    // A lock shared by two entries would be found taken already.
    for (QE *e : all) ASSERT_EQ(pthread_mutex_trylock(&e->lock->m), 0);
    // The second attempt finds the locks taken although the same thread holds them. This shows
    // that they really are held at the same time, and that they are not recursive.
    for (QE *e : all) EXPECT_EQ(pthread_mutex_trylock(&e->lock->m), EBUSY);
    for (QE *e : all) mutex_unlock(e->lock);
    // Clearing takes the lock away but leaves the entry allocated, so it still has to be freed.
    // The lock was released just before.
    qe_clear(copy);
    EXPECT_EQ(copy->lock, nullptr);
    qe_free0(copy);
    qe_free0(other);
}

// Entries of a queue that grew by thousands, more than the cache of freed entries keeps: made
// on one thread, freed on another in another order, made again, each a distinct whole entry.
TEST_F(Queue, ThousandsOfEntriesComeAndGoAcrossThreads) {
    constexpr int kCount = 5000;
    std::vector<QE *> made;
    for (int i = 0; i < kCount; i++) {
        QE *e = qe_create_at(1000 + i);
        // A value that differs from one entry to the next, so that two entries sharing memory
        // would show a wrong number in the check below.
        qe_option_replaceint(e, QRP_KEY_DLR, i % 7);
        made.push_back(e);
    }
    std::vector<QE *> sorted = made;
    std::sort(sorted.begin(), sorted.end());
    // In a sorted list equal pointers stand next to each other, so finding no equal neighbours
    // means that all 5000 entries are distinct.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    for (int i = 0; i < kCount; i++) {
        ASSERT_EQ(made[i]->holduntil.tv_sec, 1000 + i);
        ASSERT_EQ(qe_option_getint(made[i], QRP_KEY_DLR, -1), i % 7);
    }
    // Every other one first, then the rest, from another thread.
    std::thread freer([&] {
        // The even indexes go upwards, then the odd ones downwards from 4999 to 1. Together they
        // free each entry once, in an order unlike the one they were made in.
        for (int i = 0; i < kCount; i += 2) qe_free0(made[i]);
        for (int i = kCount - 1; i > 0; i -= 2) qe_free0(made[i]);
    });
    // The thread must be finished before entries are made again, because it still uses the made
    // list.
    freer.join();
    // The second round gets its entries after the first has freed 5000 on this thread, so both
    // threads have had a part in releasing them.
    for (int round = 0; round < 2; round++) {
        std::vector<QE *> again;
        for (int i = 0; i < kCount; i++) again.push_back(qe_create_at(5));
        for (QE *e : again) {
            ASSERT_EQ(e->holduntil.tv_sec, 5);
            ASSERT_STREQ(qe_id_s(e), "");
        }
        for (QE *e : again) qe_free0(e);
    }
}

// The presence question answers as the two readings together, for keys of every kind and
// entries in several states (holder options of each type, deleted ones, absent ones).
TEST_F(Queue, PresenceAnswersAsTheTwoReadings) {
    const unsigned char concat[] = {0x05, 0x00, 0x03, 0x2a, 0x02, 0x01};
    // Three entries to ask: a new one, one with options of many kinds including an empty text, and
    // one with a deleted option, a text that is no number, and a header added below.
    void (*setups[])(QE *) = {
        [](QE *) {},
        [](QE *q) {
            qe_option_add(q, QRP_KEY_DESTADDR, "4712345");
            qe_option_add(q, QRP_KEY_ORIGIN, "somewhere");
            qe_option_addint(q, QRP_KEY_ORIGINAL_CHARCODE, 4);
            qe_option_add(q, QRP_KEY_QUOTEDREPLY, "");
            qe_option_add(q, QRP_KEY_ID, "77");
            qe_option_add(q, QRP_KEY_REMOTEIP, "10.1.2.3");
            qe_option_replaceint(q, QRP_KEY_ENDSECS, 5000);
            qe_option_replaceint(q, QRP_KEY_DELTIME, 4000);
            qe_option_add(q, QRP_KEY_MESSAGE, "hello");
        },
        [](QE *q) {
            qe_option_add(q, QRP_KEY_ORIGIN, "gone");
            qe_option_delete(q, QRP_KEY_ORIGIN);
            qe_option_add(q, QRP_KEY_NOTE, "not a number");
            qe_option_replaceint(q, QRP_KEY_DLR, 3);
            qe_option_replaceint(q, QRP_KEY_CHARCODE, 1);
        },
    };
    for (size_t s = 0; s < sizeof setups / sizeof setups[0]; s++) {
        QE *e = qe_create_at(1000);
        setups[s](e);
        if (s == 2) {
            EXPECT_EQ(qe_update_udh(e, concat, nullptr, sizeof concat, 0), 0);
        }
        // Goes through keys 0 to 511 whether or not they have a name, so keys that mean nothing to
        // the entry have to give the same answer as well.
        for (int key = 0; key < 512; key++) {
            int len = 0;
            // INT64_MIN serves as a fallback that no setup uses as a value: getting anything else
            // back means that a number was there.
            bool want = qe_option_get2(e, key, &len) != nullptr ||
                        qe_option_getint64(e, key, INT64_MIN) != INT64_MIN;
            EXPECT_EQ(qe_option_present(e, key) != 0, want) << "setup " << s << " key " << key;
        }
        qe_free0(e);
    }
    // A null entry has no options, so the answer is 0.
    EXPECT_EQ(qe_option_present(nullptr, QRP_KEY_DLR), 0);
}

// A decoder writes the message in place: for every length around the inline store and well
// beyond it, on a fresh entry and over a longer or deleted message, the entry reads, walks
// and prints as one whose message was added; a stored message written over counts as changed.
TEST_F(Queue, MessageWrittenInPlaceReadsAsOneAdded) {
    std::string text;
    // The bytes run from 1 to 251 and repeat only after 251 places, so a text that is shifted or
    // cut shows up, and no zero byte ends it early.
    for (int i = 0; i < 1000; i++) text.push_back(char(i * 7 % 251 + 1));
    for (int len : {0, 1, 14, 15, 16, 17, 160, 1000}) {
        // What the entry held before: nothing, a long message, or "x", which is deleted again
        // below so that the field starts out as deleted.
        for (const char *before : {"", "an earlier message longer than the inline store", "x"}) {
            SCOPED_TRACE(testing::Message() << len << " over `" << before << "'");
            QE *added = qe_create_at(1000), *placed = qe_create_at(1000);
            if (*before) {
                qe_option_add(placed, QRP_KEY_MESSAGE, before);
                // Picks out the one-character case "x", as its second byte is the end of the
                // string.
                if (before[1] == 0) qe_option_delete(placed, QRP_KEY_MESSAGE);
            }
            qe_option_add2(added, QRP_KEY_MESSAGE, text.data(), len);
            // Asking for the room already makes this a message of len bytes; after the copy no
            // further call is needed. A length of 0 must give a pointer as well.
            char *p = qe_message_room(placed, len);
            ASSERT_NE(p, nullptr);
            memcpy(p, text.data(), size_t(len));
            EXPECT_EQ(get(placed, QRP_KEY_MESSAGE), text.substr(0, size_t(len)));
            EXPECT_EQ(qe_option_getint(placed, QRP_KEY_MESSAGELEN, -1), len);
            std::vector<Seen> a = walk(added), b = walk(placed);
            ASSERT_EQ(keys_of(a), keys_of(b));
            for (size_t i = 0; i < a.size(); i++) EXPECT_EQ(a[i].text, b[i].text);
            EXPECT_EQ(xml(added), xml(placed));
            qe_free0(added);
            qe_free0(placed);
        }
    }
    // A negative length is refused with null, and the entry is left as it was for the steps below.
    EXPECT_EQ(qe_message_room(qe, -1), nullptr);
    qe_option_add(qe, QRP_KEY_MESSAGE, "hello");
    mark_saved(qe, QRP_KEY_MESSAGE);
    // The message is marked as stored and then written over at the same length. The entry does not
    // see the bytes being written, so asking for the room has to count as the change.
    memcpy(qe_message_room(qe, 5), "HELLO", 5);
    int state = 0;
    qe_foreach_option2(
        qe,
        [](qrp_option_t *o, void *a) {
            if (o->key == QRP_KEY_MESSAGE) *static_cast<int *>(a) = o->state;
        },
        &state, 0);
    EXPECT_EQ(state, QRP_STATE_UPDATED);
    EXPECT_EQ(get(qe, QRP_KEY_MESSAGE), "HELLO");
}

// A message's text up to the room the entry's block lends its field, and beyond it: each
// length set, then changed in every way a text changes (set again shorter or longer,
// written in place, from hex, deleted, the field given a whole option, the entry copied or
// cleared) reads back whole, and the copy keeps its text after the original is freed. Run
// under the sanitizers a text left in, or freed from, the wrong storage fails here.
TEST_F(Queue, MessageTextInTheEntrysRoomAndBeyond) {
    std::string text;
    for (int i = 0; i < 600; i++) text.push_back(char(i * 13 % 251 + 1));
    // The expected texts are mostly beginnings of one pattern, so a length is enough to name them.
    auto part = [&](int len) { return text.substr(0, size_t(len)); };
    struct Change {
        const char *name;
        // The value -2 means that the change leaves the text as it was, so the starting length
        // still applies.
        int len;  // the text's length afterwards; -1: none
        void (*apply)(QE *qe, const std::string &text);
    } changes[] = {
        {"none", -2, [](QE *, const std::string &) {}},
        {"set shorter", 10,
         [](QE *qe, const std::string &t) {
             qe_option_replace2(qe, QRP_KEY_MESSAGE, t.data(), 10);
         }},
        {"set to fill the room", 175,
         [](QE *qe, const std::string &t) {
             qe_option_replace2(qe, QRP_KEY_MESSAGE, t.data(), 175);
         }},
        {"set beyond the room", 500,
         [](QE *qe, const std::string &t) {
             qe_option_replace2(qe, QRP_KEY_MESSAGE, t.data(), 500);
         }},
        {"written in place", 170,
         [](QE *qe, const std::string &t) { memcpy(qe_message_room(qe, 170), t.data(), 170); }},
        {"written in place beyond the room", 400,
         [](QE *qe, const std::string &t) { memcpy(qe_message_room(qe, 400), t.data(), 400); }},
        {"from hex", 3,
         [](QE *qe, const std::string &) { qe_set_message_from_hex(qe, "010D19", 6); }},
        {"deleted", -1, [](QE *qe, const std::string &) { qe_option_delete(qe, QRP_KEY_MESSAGE); }},
        {"a whole option", 200,
         [](QE *qe, const std::string &t) {
             qe_option_add0(qe, qrp_option_create_string(QRP_KEY_MESSAGE, t.data(), 200));
         }},
        {"cleared", -1, [](QE *qe, const std::string &) { qe_clear(qe); }},
    };
    // The lengths stand on both sides of two limits: the inline store, at 15 and 16, and the room
    // of 175 bytes, at 174 to 177. 300 lies clearly beyond both.
    for (int len : {0, 15, 16, 160, 174, 175, 176, 177, 300}) {
        for (const Change &c : changes) {
            SCOPED_TRACE(testing::Message() << len << " then " << c.name);
            QE *e = qe_create_at(1000);
            qe_option_add2(e, QRP_KEY_MESSAGE, text.data(), len);
            EXPECT_EQ(get(e, QRP_KEY_MESSAGE), part(len));
            c.apply(e, text);
            // The hex case is told apart by its name, the only one that begins with "f": its three
            // bytes 01 0d 19 are not a beginning of the pattern, so part() cannot supply them.
            std::string want = c.len == -2        ? part(len)
                               : c.len == -1      ? std::string("<none>")
                               : c.name[0] == 'f' ? std::string("\x01\x0d\x19")
                                                  : part(c.len);
            EXPECT_EQ(get(e, QRP_KEY_MESSAGE), want);
            // Made after the change, so the copy starts from whatever storage the change left the
            // text in, a cleared entry included.
            QE *copy = qe_duplicate(e);
            qe_free0(e);
            EXPECT_EQ(get(copy, QRP_KEY_MESSAGE), want);
            // The copy's own text changes in its own storage.
            qe_option_replace2(copy, QRP_KEY_MESSAGE, text.data() + 1, 150);
            EXPECT_EQ(get(copy, QRP_KEY_MESSAGE), text.substr(1, 150));
            qe_free0(copy);
        }
    }
}

// A copy of an entry (qe_duplicate): every value of the original, memory of its own, and none
// of what stays with the original. Every field of the entry is set to a value of its own, so
// that a field a copy drops shows as the default it kept.
namespace {

// The keys of the entry's own text and number fields.
constexpr int kTextKeys[] = {
    QRP_KEY_SOURCEADDR,      QRP_KEY_SOURCESUBADDRESS, QRP_KEY_DESTADDR,
    QRP_KEY_MESSAGE,         QRP_KEY_USERNAME,         QRP_KEY_ROUTE,
    QRP_KEY_CONNECTOR,       QRP_KEY_SMSCID,           QRP_KEY_ORIGSOURCEADDR,
    QRP_KEY_ORIGDESTADDR,    QRP_KEY_CHARGE,           QRP_KEY_CHARGE_COST,
    QRP_KEY_CHARGE_RESELLER,
};
// The position in this list gives each field its value in filled_entry, 100 for the first to 117
// for the last, so two fields swapped by a copy do not go unnoticed.
constexpr int kNumberKeys[] = {
    QRP_KEY_SOURCEADDRTON,
    QRP_KEY_SOURCEADDRNPI,
    QRP_KEY_DESTADDRTON,
    QRP_KEY_DESTADDRNPI,
    QRP_KEY_VP,
    QRP_KEY_DLR,
    QRP_KEY_MSGTYPE,
    QRP_KEY_MSGCLASS,
    QRP_KEY_CHARCODE,
    QRP_KEY_PRIORITY,
    QRP_KEY_SMSCOP,
    QRP_KEY_MESSAGEMODE,
    QRP_KEY_STATUS,
    QRP_KEY_STARTSECS,
    QRP_KEY_STARTMSECS,
    QRP_KEY_DCS,
    QRP_KEY_QPRIORITY,
    QRP_KEY_PDUSEQMAX,
};

// Finds the field itself, so that state and flags can be read and set without the option calls
// changing them. The key must have a text field: for other keys the offset is 0, which would give
// the start of the entry.
qrp_option_t *text_field(QE *qe, int key) {
    return reinterpret_cast<qrp_option_t *>(reinterpret_cast<char *>(qe) +
                                            qe_text_field_offset(key));
}

// The same for a number field; it is called here with keys from kNumberKeys.
qe_intfield_t *number_field(QE *qe, int key) {
    return reinterpret_cast<qe_intfield_t *>(reinterpret_cast<char *>(qe) +
                                             qe_number_field_offset(key));
}

// A buffer without memory reads as an empty text. The length is used, so zero bytes inside the
// text are kept.
std::string text_of(const vbuf_t *b) {
    return b->ptr ? std::string(b->ptr, b->len) : std::string();
}

// Whether p points into the block of the entry qe (the entry itself and what follows it).
bool inside(const QE *qe, const void *p) {
    // The addresses are compared as integers because ordering pointers to unrelated objects gives
    // no dependable result. The bound of 2048 is larger than the 1536 bytes of the entry, to take
    // in the storage that follows it in the same block.
    auto at = reinterpret_cast<uintptr_t>(p), start = reinterpret_cast<uintptr_t>(qe);
    return at >= start && at < start + 2048;
}

// Releases the proxy data that filled_entry allocates. It is set on the original, and the copy
// must have neither the data nor this function.
void proxydata_release(void *p) {
    zot_free(p);
}

// Does nothing: it only supplies an address, so that a copy which wrongly took over the field
// would show a pointer that is not null. The next one serves the second field in the same way.
void answer_report(connectorchild_t *, QE *, int) {}
void answer_entry(connectorchild_t *, QE *, int) {}

// What an entry's text field is expected to hold: its text, state and marks.
struct TextValue {
    int key;
    std::string text;
    qrp_state_t state;
    uint8_t flags;
};

// A stand-in for the engine's destination domain, which qe_free0 never touches.
int domain_marker;

// An entry whose every field holds a value of its own (message: the text of its message).
QE *filled_entry(const std::string &message, std::vector<TextValue> *texts) {
    // The caller owns the entry and frees it. The values are chosen to differ from one another and
    // from the defaults, and texts receives what the text fields hold once the setup is complete.
    QE *qe = qe_create_at(1000000);
    qe->npdusacked = 3;
    qe->npdusnaked = 5;
    qe->endmsecs = 321;
    qe->flags = QE_FLAG_MERGING | 0x10;
    qe->instance = 7;
    qe_set_id(qe, 991);
    qe->deltime = 1000001;
    qe->holduntil = {1000002, 3};
    qe->preferredroute = pbuf_create(4, 4, nullptr);
    pbuf_append(qe->preferredroute, xstrdup("route"));
    qe->tries = 4;
    qe->wants_dlr = 0x13;
    qe->endsecs = 1000004;
    // An address that is only stored and compared with null, so no real domain is needed.
    qe->domaininfo = reinterpret_cast<struct domaininfo_t *>(&domain_marker);
    qe->parts = pbuf_create(4, 4, (pbuf_freefunc_t)qe_free0);
    pbuf_append(qe->parts, qe_create_at(5));
    qe->dlr_post_response = answer_report;
    qe->post_response = answer_entry;
    qe->url = url_create("http://127.0.0.1:1/report");
    qe->dlr_proxydata = xstrdup("report proxy");
    qe->entryinfo = proxyentryinfo_create(nullptr);
    qe->mms = mms_create();
    qe->proxydata = xstrdup("proxy");
    qe->proxydata_free = proxydata_release;
    qe->op = new OpData{"driver data"};
    qe->op_dup = opdata_dup;
    qe->op_free = opdata_free;
    qe->retry_offset = 55;
    qe->op_after_unlock = QE_OP_AFTER_SEND;
    qe->profdata.start = {8, 9};
    // The entry is a member of its own list, so the list must not free what it holds.
    qe->merged_parts = pbuf_create(4, 4, PBUF_NOFREE);
    pbuf_append(qe->merged_parts, qe);
    qe->fetched_for = xstrdup("fetcher");
    qe->ldb_mark = 4242;
    qe->dlr_ref = 77;

    // Texts inline, beyond the inline store and (the message) in or beyond the block's room;
    // states of every kind, one deleted.
    int n = 0;
    // Even positions get the key's number as a short text that fits inline, odd ones a longer text
    // that does not, and the message takes the text given. Short and long storage are thus both
    // spread over the fields.
    for (int key : kTextKeys) {
        std::string text = key == QRP_KEY_MESSAGE ? message
                           : n % 2 ? "text " + std::to_string(key) + " beyond sixteen bytes"
                                   : std::to_string(key);
        qe_option_add2(qe, key, text.data(), static_cast<int>(text.size()));
        qrp_option_t *f = text_field(qe, key);
        // Written straight into the field after the text is added, since adding sets a state of
        // its own.
        f->state = n % 3 == 0 ? QRP_STATE_NEW : n % 3 == 1 ? QRP_STATE_SAVED : QRP_STATE_UPDATED;
        n++;
    }
    // Done after the states are set, so the delete acts on the field in its final state.
    qe_option_delete(qe, QRP_KEY_CHARGE_RESELLER);
    for (int key : kTextKeys) {
        qrp_option_t *f = text_field(qe, key);
        // Recorded from the fields in a second pass, so that what the delete did to the text,
        // state and flags is part of what the copy is compared with.
        texts->push_back({key, text_of(&f->vbuf), f->state, f->flags});
    }
    n = 0;
    for (int key : kNumberKeys) {
        qe_option_replaceint(qe, key, 100 + n);
        number_field(qe, key)->state = n % 2 ? QRP_STATE_SAVED : QRP_STATE_UPDATED;
        n++;
    }
    // One number field is deleted too; the copy must keep the mark and not only the number.
    qe_option_delete(qe, QRP_KEY_SMSCOP);

    qe_option_addint(qe, QRP_KEY_SOURCEPORT, 81);
    qe_option_addint(qe, QRP_KEY_DESTPORT, 80);
    // Set after the ports, because writing a port changes the header and could change its state as
    // well.
    qe->udh_state = QRP_STATE_SAVED;
    qe->udh_flags = QE_UDH_FLAG_FAILED;
    qe_option_add(qe, QRP_KEY_REMOTEIP, "127.0.0.1");
    qe_option_add(qe, QRP_KEY_XUSERNAME, "a user name longer than sixteen bytes");
    qe_option_add(qe, QRP_KEY_SUBJECT, "a subject");
    qe_option_add_custom(qe, "X-Extra", 7, "extra value", 11);
    // Leaves a deleted option in the holder beside the two live ones, so the list has a slot that
    // the copy should not take over.
    qe_option_add(qe, QRP_KEY_KEYWORD, "gone");
    qe_option_delete(qe, QRP_KEY_KEYWORD);
    qe->oh.flags = 0x5a;
    return qe;
}

// The live options of an entry's list, as key=text.
std::vector<std::string> list_options(const QE *qe) {
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(&qe->oh.options); i++) {
        auto *o = static_cast<const qrp_option_t *>(pbuf_getat(&qe->oh.options, i));
        // Empty slots, keys that are not positive and deleted options are passed over, so the
        // result does not depend on how many dead slots a list has.
        if (o && o->key > 0 && !qrp_option_isdeleted(o))
            out.push_back(std::to_string(o->key) + "=" + text_of(&o->vbuf));
    }
    return out;
}

// What the copy holds of its own, checked again once the original is gone.
void expect_owned(QE *copy, const std::vector<TextValue> &texts,
                  const std::vector<std::string> &list) {
    // Run twice, before and after the original is freed. The second run reads the same texts again
    // and would come upon released memory if one of them had been shared.
    for (const TextValue &t : texts) {
        SCOPED_TRACE("text field " + std::to_string(t.key));
        qrp_option_t *f = text_field(copy, t.key);
        EXPECT_EQ(f->key, t.key);
        EXPECT_EQ(text_of(&f->vbuf), t.text);
        EXPECT_EQ(f->state, t.state);
        EXPECT_EQ(f->flags, t.flags);
        // The byte after the text has to be zero, because callers also read these texts as C
        // strings. It is not part of the length, so the comparison above would miss it.
        EXPECT_EQ(f->vbuf.ptr[f->vbuf.len], 0);
    }
    EXPECT_EQ(text_of(&copy->remoteip), "127.0.0.1");
    EXPECT_EQ(text_of(&copy->xusername), "a user name longer than sixteen bytes");
    // A failed assertion leaves only this function and not the test that called it, but it does
    // keep the lines below from using a null header.
    ASSERT_NE(copy->udh, nullptr);
    EXPECT_EQ(copy->udh->sourceport, 81);
    EXPECT_EQ(copy->udh->destport, 80);
    EXPECT_EQ(list_options(copy), list);
    ASSERT_NE(copy->op, nullptr);
    EXPECT_EQ(static_cast<OpData *>(copy->op)->text, "driver data");
}

class QueueDuplicate : public ::testing::Test {
   protected:
    kuvtest::LogCapture log;
};

// A message in the block's room and one beyond it.
TEST_F(QueueDuplicate, CopiesEveryValueAndOwnsItsMemory) {
    // The fields this test sets: an entry that grows has its new field set and checked here,
    // and qe_duplicate says whether a copy keeps it.
    ASSERT_EQ(sizeof(QE), 1536u) << "the entry has a new field: set it in filled_entry, check "
                                    "it here and say in qe_duplicate whether a copy keeps it";
    // 100 bytes fit in the room that the entry's block has for a message and 400 do not, so the
    // copy is checked with both kinds of storage.
    for (size_t len : {size_t{100}, size_t{400}}) {
        SCOPED_TRACE("message of " + std::to_string(len) + " bytes");
        std::string message;
        for (size_t i = 0; i < len; i++) message += static_cast<char>('a' + i % 26);
        std::vector<TextValue> texts;
        QE *org = filled_entry(message, &texts);
        const std::vector<std::string> org_list = list_options(org);
        // Three options were put in the holder and one was deleted. The count is checked here so
        // that the later comparison is not made between two empty lists.
        ASSERT_EQ(org_list.size(), 2u);  // the subject and the named option
        QE *copy = qe_duplicate(org);
        ASSERT_NE(copy, nullptr);

        // Plain values, kept.
        EXPECT_EQ(copy->npdusacked, 3);
        EXPECT_EQ(copy->npdusnaked, 5);
        EXPECT_EQ(copy->endmsecs, 321);
        EXPECT_EQ(copy->flags, QE_FLAG_MERGING | 0x10);
        EXPECT_EQ(copy->instance, 7);
        EXPECT_EQ(copy->deltime, 1000001);
        EXPECT_EQ(copy->holduntil.tv_sec, 1000002);
        EXPECT_EQ(copy->holduntil.tv_usec, 3);
        EXPECT_EQ(copy->tries, 4);
        EXPECT_EQ(copy->wants_dlr, 0x13);
        EXPECT_EQ(copy->endsecs, 1000004);
        EXPECT_EQ(copy->retry_offset, 55);
        EXPECT_EQ(copy->profdata.start.tv_sec, 8);
        EXPECT_EQ(copy->profdata.start.tv_nsec, 9);
        EXPECT_EQ(copy->udh_state, QRP_STATE_SAVED);
        EXPECT_EQ(copy->udh_flags, QE_UDH_FLAG_FAILED);
        // The records the original's sender waits for are the copy's records too.
        EXPECT_EQ(copy->ldb_mark, 4242);
        // Compares the fields byte by byte, which takes in the state and the flags together with
        // the number.
        for (int key : kNumberKeys) {
            SCOPED_TRACE("number field " + std::to_string(key));
            EXPECT_EQ(
                memcmp(number_field(copy, key), number_field(org, key), sizeof(qe_intfield_t)), 0);
        }
        EXPECT_TRUE(number_field(copy, QRP_KEY_SMSCOP)->flags & QRP_OPTION_DELETED);
        // The two fallbacks differ, so a value missing from both entries would give -1 against -2
        // and fail, not pass as equal.
        EXPECT_EQ(qe_option_getint(copy, QRP_KEY_QPRIORITY, -1),
                  qe_option_getint(org, QRP_KEY_QPRIORITY, -2));

        // A message of its own: no id, no report record, none of what stays with the original.
        EXPECT_EQ(copy->id_private, 0);
        // The whole array is compared, not just the text up to its first zero, so digits of the
        // original's id may not remain further back either.
        EXPECT_EQ(std::string(copy->id_s, sizeof copy->id_s), std::string(sizeof copy->id_s, 0));
        EXPECT_EQ(copy->dlr_ref, 0u);
        EXPECT_EQ(copy->preferredroute, nullptr);
        EXPECT_EQ(copy->domaininfo, nullptr);
        EXPECT_EQ(copy->parts, nullptr);
        EXPECT_EQ(copy->merged_parts, nullptr);
        EXPECT_EQ(copy->dlr_post_response, nullptr);
        EXPECT_EQ(copy->post_response, nullptr);
        EXPECT_EQ(copy->url, nullptr);
        EXPECT_EQ(copy->dlr_proxydata, nullptr);
        EXPECT_EQ(copy->entryinfo, nullptr);
        EXPECT_EQ(copy->mms, nullptr);
        EXPECT_EQ(copy->proxydata, nullptr);
        EXPECT_EQ(copy->proxydata_free, nullptr);
        EXPECT_EQ(copy->fetched_for, nullptr);
        EXPECT_EQ(copy->op_after_unlock, QE_OP_NONE);

        // Its own lock, texts, buffers, header, list and protocol data.
        ASSERT_NE(copy->lock, nullptr);
        EXPECT_NE(copy->lock, org->lock);
        // The lock lies in the copy's own block, so it is no separate allocation and goes away
        // with the block.
        EXPECT_TRUE(inside(copy, copy->lock));
        for (int key : kTextKeys) {
            SCOPED_TRACE("text field " + std::to_string(key));
            const vbuf_t *b = &text_field(copy, key)->vbuf;
            EXPECT_NE(b->ptr, text_field(org, key)->vbuf.ptr);
            // A short text lies within the block of its entry. If the pointer were copied with the
            // rest of the fields it would still lead into the original's block, so being different
            // from the one pointer is not enough.
            EXPECT_FALSE(inside(org, b->ptr));
        }
        EXPECT_NE(copy->remoteip.ptr, org->remoteip.ptr);
        EXPECT_NE(copy->xusername.ptr, org->xusername.ptr);
        EXPECT_NE(copy->udh, org->udh);
        EXPECT_NE(copy->oh.options.ptr, org->oh.options.ptr);
        EXPECT_EQ(copy->oh.flags, 0x5a);
        // The deleted option of the list stays behind.
        EXPECT_EQ(list_options(copy), org_list);
        // The size counts slots and not live options, so this shows that the deleted option was
        // left out and not merely hidden.
        EXPECT_EQ(pbuf_size(&copy->oh.options), static_cast<int>(org_list.size()));
        EXPECT_NE(copy->op, org->op);
        // The functions come along with the data: the copy needs them to free its own object and
        // to be duplicated in turn.
        EXPECT_EQ(copy->op_dup, opdata_dup);
        EXPECT_EQ(copy->op_free, opdata_free);
        expect_owned(copy, texts, org_list);

        // The original gone, with all it owns, the copy is whole.
        qe_free0(org);
        expect_owned(copy, texts, org_list);
        qe_free0(copy);
    }
}

}  // namespace
