// Header field lists (copies, case-blind lookups, the main-value lookup), header blocks read
// from a connection with their limits, and the RFC 822 date.
#include "messages/rfc822.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "foundation/util.h"
#include "support/fakeclock.h"

namespace {

TEST(Rfc822Fields, AddAndFind) {
    // The list starts as a null pointer, and the first rfc822_addfield creates it through the
    // address passed in.
    pbuf_t *list = nullptr;
    char key[] = "Content-Type";
    rfc822_headerfield_t *f = rfc822_addfield(&list, key, "text/plain");
    ASSERT_NE(list, nullptr);
    key[0] = 'X';  // the field holds its own copy
    EXPECT_STREQ(vbuf_tostring(&f->key), "Content-Type");
    // A null value still makes a field, whose value later reads as an empty text.
    rfc822_addfield(&list, "X-Empty", nullptr);
    rfc822_addfield(&list, "content-type", "second");
    EXPECT_EQ(pbuf_size(list), 3);

    // Fields 0 and 2 have the same name apart from case. The lookup returns the first of them, the
    // very field that the add returned.
    EXPECT_EQ(rfc822_findheader(list, "CONTENT-TYPE"), f);
    // A name must match in full: the start of "Content-Type" finds nothing.
    EXPECT_EQ(rfc822_findheader(list, "Content"), nullptr);
    EXPECT_EQ(rfc822_findheader(list, nullptr), nullptr);
    EXPECT_EQ(rfc822_findheader(nullptr, "a"), nullptr);
    EXPECT_STREQ(vbuf_notnull(&rfc822_findheader(list, "x-empty")->value), "");

    // An empty or null name asks for the main value, which is the first field of the list. A real
    // name is looked up as before, and an absent list gives null.
    EXPECT_EQ(rfc822_findheaderornull(list, ""), f);
    EXPECT_EQ(rfc822_findheaderornull(list, nullptr), f);
    EXPECT_EQ(rfc822_findheaderornull(list, "x-EMPTY"), pbuf_getat(list, 1));
    EXPECT_EQ(rfc822_findheaderornull(nullptr, nullptr), nullptr);
    pbuf_free(list);
}

TEST(Rfc822Date, UniversalTimeWithOffset) {
    kuvtest::FakeClock clock(1704067205);  // 2024-01-01 00:00:05 UTC
    vbuf_t out;
    vbuf_init0(&out);
    smtp_append_date(&out, 0);
    EXPECT_STREQ(out.ptr, "Mon, 01 Jan 2024 00:00:05 GMT");
    // The date is appended, so the buffer is emptied to let the second date stand alone.
    vbuf_init(&out);
    // 30 days and one hour move 1 January 00:00:05 to 31 January 01:00:05. The weekday moves on by
    // 30 mod 7 = 2, from Monday to Wednesday.
    set_time_offset(86400 * 30 + 3600);
    smtp_append_date(&out, 1);
    // The offset outlives the call, so it is put back before anything else reads the time.
    set_time_offset(0);
    EXPECT_STREQ(out.ptr, "Wed, 31 Jan 2024 01:00:05 GMT");
    vbuf_freeptr(&out);
}

// Header blocks read from a connection: the peer end of a socket pair writes them.
class Conn {
   public:
    // One end of the pair is handed to FD_ for the code under test. The other stays a plain
    // descriptor that the destructor closes.
    Conn() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer_ = sv[1];
        FD_ = fd_create();
        fd_fb_create(FD_, sv[0]);
    }
    ~Conn() {
        fd_fb_release(FD_);
        fd_free(FD_);
        close(peer_);
    }
    // Loops because write may take only part of the text. Reading happens later in the same
    // thread, so the text has to fit into the socket's buffer or write would block.
    void send(const std::string &s) {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t n = write(peer_, s.data() + done, s.size() - done);
            ASSERT_GT(n, 0);
            done += (size_t)n;
        }
    }
    // The time limit starts anew with each read, so earlier sends and reads do not use it up.
    pbuf_t *read(int tenths = 50) {
        deadline_t d;
        deadline_init(tenths, &d);
        return rfc822_readheaders(FD_, &d);
    }
    // vbuf_notnull is needed because a std::string cannot be built from a null pointer.
    static std::string key(pbuf_t *l, int i) {
        return vbuf_notnull(&((rfc822_headerfield_t *)pbuf_getat(l, i))->key);
    }
    static std::string value(pbuf_t *l, int i) {
        return vbuf_notnull(&((rfc822_headerfield_t *)pbuf_getat(l, i))->value);
    }
    FaxData *FD_ = nullptr;
    int peer_ = -1;
};

class Rfc822Read : public ::testing::Test, public Conn {
   protected:
    // Without this, writing to a closed connection would kill the whole test program instead of
    // failing the assertion in send.
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
};

TEST_F(Rfc822Read, FoldedFieldsAndFieldsWithoutColon) {
    send("Host: a\r\nX-Long: b\r\n\tc\r\nJust a line\r\nEmpty:\r\n\r\nbody\n");
    pbuf_t *l = read();
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(pbuf_size(l), 4);
    EXPECT_EQ(key(l, 0), "Host");
    EXPECT_EQ(value(l, 0), "a");
    EXPECT_EQ(key(l, 1), "X-Long");
    // Folding drops the line end but keeps the tab that began the next line, so "b" and "\tc" join
    // as "b\tc".
    EXPECT_EQ(value(l, 1), "b\tc");
    EXPECT_EQ(key(l, 2), "Just a line");
    EXPECT_EQ(value(l, 2), "");
    EXPECT_EQ(key(l, 3), "Empty");
    EXPECT_EQ(value(l, 3), "");
    pbuf_free(l);
    // The body stays unread for the caller.
    char rest[8] = {0};
    EXPECT_EQ(fd_read_line(FD_, rest, 7, nullptr), 4);
    EXPECT_STREQ(rest, "body");
}

TEST_F(Rfc822Read, EmptyBlockAndLongLines) {
    send("\r\n");
    // An empty block gives null, just as a failure does. Its blank line is used up, so the next
    // block can follow on the same connection.
    EXPECT_EQ(read(), nullptr);
    std::string big(5000, 'v');
    send("X-Big: " + big + "\r\n\r\n");
    pbuf_t *l = read();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(value(l, 0), big);
    pbuf_free(l);
}

TEST_F(Rfc822Read, FailuresFreeWhatWasRead) {
    struct Case {
        const char *what;
        std::string data;
    } cases[] = {
        {"time-out in the block", "Host: a\r\nX-B: b\r\n"},
        {"a line beyond the limit", "X-A: " + std::string(RFC822_MAXFIELDLEN + 10, 'a')},
        {"folding beyond the limit",
         [] {
             // No line is long by itself here: 80 continuation lines of 1001 characters add up to
             // more than 80,000 in one value.
             std::string s = "X-A: a\r\n";
             for (int i = 0; i < 80; i++) s += "\t" + std::string(1000, 'b') + "\r\n";
             return s;
         }()},
        {"too many fields",
         [] {
             std::string s;
             // The <= sends one field more than RFC822_MAXFIELDS.
             for (int i = 0; i <= RFC822_MAXFIELDS; i++) s += "X-A: b\r\n";
             return s;
         }()},
    };
    for (const Case &c : cases) {
        // Each case gets its own connection, so bytes left unread after a refusal cannot reach the
        // next case.
        Conn conn;
        conn.send(c.data);
        // The first case ends only when the time runs out, hence the shorter limit.
        EXPECT_EQ(conn.read(3), nullptr) << c.what;
    }
}

}  // namespace
