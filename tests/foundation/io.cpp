// Connection objects over socket pairs and a pseudo-terminal: counted references and abort,
// the buffered readers and their results, writes that must not be cut, modem command escapes,
// serial settings and the lock files of serial lines.
#include "foundation/io.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/memory.h"
#include "support/logcapture.h"
#include "support/testdir.h"

namespace {

// A connection object on one end of a stream socket pair; the test plays the peer.
class Pair : public ::testing::Test {
   protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd_ = sv[0];
        peer_ = sv[1];
        FD_ = fd_create();
        fd_fb_create(FD_, fd_);
    }
    void TearDown() override {
        fd_fb_release(FD_);
        fd_free(FD_);
        if (peer_ >= 0) close(peer_);
    }
    void send(const std::string &s) {
        ASSERT_EQ(write(peer_, s.data(), s.size()), (ssize_t)s.size());
    }
    void hangup() {
        close(peer_);
        peer_ = -1;
    }
    static deadline_t in(int tenths) {
        deadline_t d;
        deadline_init(tenths, &d);
        return d;
    }
    static std::string text(const vbuf_t &v) { return std::string(v.ptr, v.len); }

    FaxData *FD_ = nullptr;
    int fd_ = -1, peer_ = -1;
};

TEST_F(Pair, ReferencesAbortAndTheLastReleaseCloses) {
    EXPECT_EQ(FD_->refcount, 1);
    KUVSocket *a = fd_fb_get(FD_);
    ASSERT_EQ(a, FD_);
    EXPECT_EQ(FD_->refcount, 2);
    fd_abort(FD_);
    EXPECT_EQ(fd_fb_get(FD_), nullptr);
    EXPECT_EQ(fd_write(FD_, "x", 1), -2);
    deadline_t d = in(1);
    EXPECT_EQ(fd_read_until(FD_, nullptr, '\n', -1, &d), -2);
    KUVSocket *closer = fd_fb_get_for_close(FD_);
    ASSERT_NE(closer, nullptr);
    fd_fb_release(FD_);       // the connection's own reference
    fd_fb_release(closer);    // the closer's
    EXPECT_EQ(FD_->fd, fd_);  // still held by a
    EXPECT_NE(fcntl(fd_, F_GETFD), -1);
    fd_release_ptr(&a);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(FD_->fd, -1);
    EXPECT_EQ(fcntl(fd_, F_GETFD), -1);
    EXPECT_FALSE(fb_isvalid(FD_));
    fd_fb_release(FD_);  // a release too many changes nothing
    EXPECT_EQ(FD_->refcount, 0);

    // A new connection on the same object is not aborted.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_fb_create(FD_, sv[0]);
    KUVSocket *b = fd_fb_get(FD_);
    EXPECT_EQ(b, FD_);
    fd_fb_release(b);
    EXPECT_TRUE(fb_isvalid(FD_));
    close(sv[1]);
}

TEST_F(Pair, AbortFromAnotherThreadWhileAReadWaits) {
    std::atomic<int> result{0};
    std::atomic<bool> reading{false};
    KUVSocket *fb = fd_fb_get(FD_);
    ASSERT_NE(fb, nullptr);
    std::thread reader([&] {
        char c;
        deadline_t d = in(600);  // far longer than the test may take
        reading = true;
        result = xbreadt(fb, &c, 1, &d);
        fd_fb_release(fb);
    });
    while (!reading) std::this_thread::yield();
    // The closer's steps: abort, own reference, clean-up, release both.
    fd_abort(FD_);
    KUVSocket *mine = fd_fb_get_for_close(FD_);
    fd_fb_release(FD_);
    fd_fb_release(mine);
    reader.join();
    EXPECT_EQ(result, -2);
    EXPECT_EQ(FD_->refcount, 0);
    EXPECT_EQ(FD_->fd, -1);
    EXPECT_EQ(fcntl(fd_, F_GETFD), -1);
}

// Threads take and drop references while the connection's own one goes: a reference sees a
// descriptor that is still open or none (-1), never one being closed; the descriptor is closed
// once, by whichever release is the last; then an abort refuses new references.
TEST_F(Pair, ReferencesTakenAndDroppedByManyThreadsWhileTheLastOneGoes) {
    constexpr int kThreads = 4, kRounds = 20000;
    std::atomic<int> started{0}, bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&] {
            started++;
            for (int i = 0; i < kRounds; i++) {
                KUVSocket *fb = fd_fb_get(FD_);
                if (!fb) {
                    bad++;  // nothing aborted it
                    continue;
                }
                int fd = fb->fd;
                if (fd >= 0 && fcntl(fd, F_GETFD) == -1) bad++;
                fd_fb_release(fb);
            }
        });
    while (started < kThreads) std::this_thread::yield();
    fd_fb_release(FD_);  // the connection's own reference
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(FD_->refcount, 0);
    EXPECT_EQ(FD_->fd, -1);
    EXPECT_EQ(fcntl(fd_, F_GETFD), -1);
    // References counted up from none again, then refused once aborted.
    KUVSocket *late = fd_fb_get(FD_);
    ASSERT_EQ(late, FD_);
    EXPECT_EQ(late->fd, -1);
    EXPECT_EQ(FD_->refcount, 1);
    fd_abort(FD_);
    EXPECT_EQ(fd_fb_get(FD_), nullptr);
    fd_fb_release(late);
    EXPECT_EQ(FD_->refcount, 0);
}

TEST_F(Pair, BufferedReadResults) {
    KUVSocket *fb = fd_fb_get(FD_);
    char buf[64];
    deadline_t d = in(20);
    send("abcdef");
    EXPECT_EQ(xbreadt(fb, buf, 4, &d), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(fb->n - fb->rinx, 2);  // read ahead and kept
    EXPECT_EQ(xbreadt(fb, buf, 0, &d), 0);
    // Fewer bytes than asked when the deadline passes after some arrived.
    d = in(2);
    EXPECT_EQ(xbreadt(fb, buf, 5, &d), 2);
    EXPECT_EQ(std::string(buf, 2), "ef");
    EXPECT_EQ(fb->n, 0);
    EXPECT_EQ(fb->rinx, 0);
    // Nothing at all: a time-out.
    d = in(1);
    EXPECT_EQ(xbreadt(fb, buf, 1, &d), -1);
    // A negative size keeps the read-ahead small.
    send("0123456789");
    d = in(20);
    EXPECT_EQ(xbreadt(fb, buf, -3, &d), 3);
    EXPECT_LE(fb->n, 3);
    EXPECT_EQ(xbreadt(fb, buf, 7, &d), 7);
    EXPECT_EQ(std::string(buf, 7), "3456789");
    // A peer that closes: what arrived is delivered, then the connection is closed, whatever
    // errno happens to hold.
    send("xy");
    hangup();
    d = in(20);
    EXPECT_EQ(xbreadt(fb, buf, 10, &d), 2);
    errno = EINPROGRESS;
    EXPECT_EQ(xbreadt(fb, buf, 1, &d), -2);
    EXPECT_EQ(deadline_remains(&d, nullptr), 0);
    fd_fb_release(fb);
    EXPECT_EQ(xbreadt(nullptr, buf, 1, &d), -2);
    KUVSocket bare{};
    bare.fd = -1;
    EXPECT_EQ(xbreadt(&bare, buf, 1, &d), -2);
}

TEST_F(Pair, LineReaders) {
    KUVSocket *fb = fd_fb_get(FD_);
    char buf[16];
    deadline_t d = in(20);
    send("abc\r\nline two\n1234567890\n");
    EXPECT_EQ(nread_linet(fb, buf, sizeof buf, &d), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(nread_line(fb, buf, sizeof buf), 8);
    EXPECT_STREQ(buf, "line two");
    // A line that fills the buffer ends there, without a terminator.
    EXPECT_EQ(nread_linet(fb, buf, 4, &d), 4);
    EXPECT_EQ(std::string(buf, 4), "1234");
    EXPECT_EQ(nread_linet(fb, buf, sizeof buf, &d), 6);
    EXPECT_STREQ(buf, "567890");
    d = in(1);
    EXPECT_EQ(nread_linet(fb, buf, sizeof buf, &d), -1);
    EXPECT_EQ(nread_linet(nullptr, buf, sizeof buf, &d), -2);

    // A long line through the byte buffer, in pieces of 1024.
    std::string longline(3000, 'q');
    longline[1024] = 'A';
    send(longline + "\nshort\n");
    vbuf_t v;
    vbuf_init0(&v);
    d = in(20);
    EXPECT_EQ(vbuf_readline(&v, fb, &d), 3000);
    EXPECT_EQ(text(v), longline);
    EXPECT_EQ(fd_read_vbuf(FD_, &v, &d), 5);
    EXPECT_EQ(text(v), "short");
    // Exactly 1024 bytes: the line ends with the empty piece after them.
    send(std::string(1024, 'z') + "\n");
    EXPECT_EQ(vbuf_readline(&v, fb, &d), 1024);
    vbuf_freeptr(&v);
    fd_fb_release(fb);
}

TEST_F(Pair, LineReadersAcrossPiecesAndEnds) {
    KUVSocket *fb = fd_fb_get(FD_);
    char buf[32];
    deadline_t d = in(20);
    // Buffered input is taken line by line; what follows a line stays for the next read.
    send("one\ntwo\r\nthr");
    EXPECT_EQ(nread_linet(fb, buf, sizeof buf, &d), 3);
    EXPECT_STREQ(buf, "one");
    EXPECT_EQ(nread_linet(fb, buf, sizeof buf, &d), 3);
    EXPECT_STREQ(buf, "two");
    // A line whose end has not come yet: the buffered start, then the rest as it arrives.
    std::thread later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        send("ee\r");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        send("\nfour");
    });
    d = in(50);
    EXPECT_EQ(nread_linet(fb, buf, sizeof buf, &d), 5);
    EXPECT_STREQ(buf, "three");
    later.join();
    // A NUL ends a line as a line feed does.
    send(std::string("\0five\n", 6));
    EXPECT_EQ(nread_linet(fb, buf, sizeof buf, &d), 4);
    EXPECT_STREQ(buf, "four");
    EXPECT_EQ(nread_linet(fb, buf, sizeof buf, &d), 4);
    EXPECT_STREQ(buf, "five");
    // A full buffer stops before the next byte, even a carriage return or the line end.
    send("abcd\r\nx\n");
    EXPECT_EQ(nread_linet(fb, buf, 4, &d), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(nread_linet(fb, buf, sizeof buf, &d), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(nread_linet(fb, buf, sizeof buf, &d), 1);
    EXPECT_STREQ(buf, "x");
    // The same with nothing to skip: a line just as long as the buffer leaves its line end;
    // one shorter takes it.
    send("wxyz\nabc\n");
    EXPECT_EQ(nread_linet(fb, buf, 4, &d), 4);
    EXPECT_EQ(std::string(buf, 4), "wxyz");
    EXPECT_EQ(nread_linet(fb, buf, 4, &d), 0);
    EXPECT_EQ(nread_linet(fb, buf, 4, &d), 3);
    EXPECT_STREQ(buf, "abc");
    // A peer that closes in the middle of a line ends the reading: no line came.
    send("tail");
    hangup();
    d = in(50);
    EXPECT_EQ(nread_linet(fb, buf, sizeof buf, &d), -2);
    fd_fb_release(fb);
}

TEST_F(Pair, GetLineIsBoundedByTheBuffer) {
    KUVSocket *fb = fd_fb_get(FD_);
    char buf[8];
    memset(buf, '#', sizeof buf);
    send("OK\r\n");
    EXPECT_EQ(get_line(fb, buf, sizeof buf), 4);  // CR and LF counted
    EXPECT_STREQ(buf, "OK");
    // Too long for the buffer: reported, nothing written beyond it, the rest of the line
    // consumed so that the next line is read whole.
    char guarded[16];
    memset(guarded, '#', sizeof guarded);
    kuvtest::LogCapture log;
    send("+CMGS: 123456789\r\nRING\r\n");
    EXPECT_EQ(get_line(fb, guarded, 8), -1);
    EXPECT_STREQ(guarded, "+CMGS: ");
    EXPECT_EQ(guarded[8], '#');
    EXPECT_TRUE(log.contains("get_line: line of more than 7 bytes dropped"));
    EXPECT_EQ(get_line(fb, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "RING");
    fd_fb_release(fb);
}

TEST_F(Pair, ReadUntilAStopCharacterOrALength) {
    vbuf_t v;
    vbuf_init0(&v);
    deadline_t d = in(20);
    send(
        "\x02"
        "frame one\x03"
        "rest");
    EXPECT_EQ(fd_skip_until(FD_, 0x02, &d), 0);
    EXPECT_EQ(fd_read_until(FD_, &v, 0x03, -1, &d), 9);
    EXPECT_EQ(text(v), "frame one");
    // What follows the stop character stays buffered for the next call.
    EXPECT_EQ(fd_read_until(FD_, &v, -1, 4, nullptr), 4);
    EXPECT_EQ(text(v), "rest");
    // Exact lengths, across more than one read-buffer block.
    std::string big(10000, 'b');
    send(big);
    EXPECT_EQ(fd_read_until(FD_, &v, -1, (int)big.size(), &d), (int)big.size());
    EXPECT_EQ(text(v), big);
    // A field limit that is reached without the stop character.
    send("1234567");
    d = in(3);
    EXPECT_EQ(fd_read_until(FD_, &v, '\t', 7, &d), -1);
    send("abc\tdef");
    d = in(20);
    EXPECT_EQ(fd_read_until(FD_, &v, '\t', 7, &d), 3);
    // Without a deadline only what is buffered counts.
    EXPECT_EQ(fd_read_until(FD_, &v, '\t', -1, nullptr), -1);
    // A time-out and a closed peer come back unchanged.
    d = in(1);
    EXPECT_EQ(fd_read_until(FD_, &v, '\n', -1, &d), -1);
    hangup();
    d = in(20);
    EXPECT_EQ(fd_read_until(FD_, &v, '\n', -1, &d), -2);
    vbuf_freeptr(&v);
}

TEST_F(Pair, ReadUntilTakesBufferedFramesOneAtATimeAndStopsAtTheLimit) {
    vbuf_t v;
    vbuf_init0(&v);
    deadline_t d = in(20);
    // Several frames arrive in one read: each call takes one, the rest stays buffered.
    send("one\x03two\x03\x03three\x03");
    for (const char *want : {"one", "two", "", "three"}) {
        EXPECT_EQ(fd_read_until(FD_, &v, 0x03, 16, &d), int(strlen(want))) << want;
        EXPECT_EQ(text(v), want);
    }
    // A limit passed inside what is buffered: the bytes up to it and the one beyond are
    // taken, the rest is left for the next call.
    send("12345678\tnext\t");
    EXPECT_EQ(fd_read_until(FD_, &v, '\t', 7, &d), -1);
    EXPECT_EQ(fd_read_until(FD_, &v, '\t', 7, &d), 0);
    EXPECT_EQ(fd_read_until(FD_, &v, '\t', 7, &d), 4);
    EXPECT_EQ(text(v), "next");
    // Exactly at the limit is still a field; skipping needs no buffer.
    send("1234567\tabc\x02rest");
    EXPECT_EQ(fd_read_until(FD_, &v, '\t', 7, &d), 7);
    EXPECT_EQ(fd_skip_until(FD_, 0x02, &d), 3);
    EXPECT_EQ(fd_read_until(FD_, &v, -1, 4, &d), 4);
    EXPECT_EQ(text(v), "rest");
    vbuf_freeptr(&v);
}

TEST_F(Pair, IsClosedKeepsTheByteItRead) {
    EXPECT_EQ(fb_is_closed(FD_), 0);  // nothing to read
    send("Z");
    ASSERT_EQ(io_poll(fd_, 0, 2, 0), 1);
    EXPECT_EQ(fb_is_closed(FD_), 0);
    char c = 0;
    deadline_t d = in(10);
    KUVSocket *fb = fd_fb_get(FD_);
    EXPECT_EQ(xbreadt(fb, &c, 1, &d), 1);
    EXPECT_EQ(c, 'Z');
    fd_fb_release(fb);
    hangup();
    EXPECT_EQ(fb_is_closed(FD_), 1);
    EXPECT_EQ(fb_is_closed(nullptr), 0);
}

TEST_F(Pair, IsClosedOnlyOnceTheBufferedInputIsRead) {
    // Lines a peer wrote just before it hung up are still the reader's to take.
    send("AB\n");
    hangup();
    for (int i = 0; i < 3; i++) EXPECT_EQ(fb_is_closed(FD_), 0) << i;
    char line[8];
    deadline_t d = in(10);
    EXPECT_EQ(fd_read_line(FD_, line, sizeof line - 1, &d), 2);
    EXPECT_STREQ(line, "AB");
    EXPECT_EQ(fb_is_closed(FD_), 1);
}

TEST_F(Pair, WritesAreFinishedUnderLoad) {
    // The reader switches the descriptor to non-blocking mode, as every connection runs.
    KUVSocket *fb = fd_fb_get(FD_);
    char c;
    deadline_t d = in(0);
    EXPECT_EQ(xbreadt(fb, &c, 1, &d), -1);
    ASSERT_TRUE(fcntl(fd_, F_GETFL) & O_NONBLOCK);

    std::string frame(4 << 20, 0);
    for (size_t i = 0; i < frame.size(); i++) frame[i] = (char)(i * 7);
    std::string got;
    std::thread drain([&] {
        char buf[65536];
        while (got.size() < frame.size()) {
            ssize_t n = read(peer_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, n);
        }
    });
    EXPECT_EQ(xbwrite(fb, frame.data(), (int)frame.size()), (int)frame.size());
    drain.join();
    EXPECT_TRUE(got == frame);

    // Nobody reads: the deadline ends the write, and the count tells how far it got.
    kuvtest::LogCapture log;
    log_setlevels_values(0, 5, -1, -1, -1);
    d = in(2);
    int n = xbwritet(fb, frame.data(), (int)frame.size(), &d);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, (int)frame.size());
    EXPECT_TRUE(log.contains("xbwrite: wrote " + std::to_string(n) + " of "));
    fd_fb_release(fb);

    EXPECT_EQ(xbwrite(nullptr, "x", 1), -1);
    EXPECT_EQ(fd_write(FD_, nullptr, 5), 0);
    EXPECT_EQ(fd_write(FD_, "", -1), 0);
}

TEST_F(Pair, WriteAndReadWholeBuffers) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append(&v, "PING\n");
    EXPECT_EQ(fd_write_vbuf(FD_, &v), 0);
    EXPECT_EQ(fd_write(FD_, "PONG\n", -1), 0);
    char buf[16] = {0};
    EXPECT_EQ(nread(peer_, buf, 10), 10);
    EXPECT_STREQ(buf, "PING\nPONG\n");
    EXPECT_EQ(nwrite(peer_, "hello", 5), 5);
    deadline_t d = in(20);
    char line[8];
    EXPECT_EQ(fd_read_line(FD_, line, 5, &d), 5);
    EXPECT_EQ(std::string(line, 5), "hello");
    vbuf_freeptr(&v);
}

TEST_F(Pair, ModemCommandEscapes) {
    KUVSocket *fb = fd_fb_get(FD_);
    struct Case {
        const char *command;
        std::string sent;
    } cases[] = {
        {"AT", "AT\r"},
        {"AT+CMGS=\\c12\\r", "AT+CMGS=12\r\r"},
        {"line\\nnext", "line\nnext\r"},
        {"text\\026", "text\x1a\r"},
        {"a\\x\\0b", "a\\\\b\r"},
        {"caf\xc3\xa9", "caf\r"},
        {"end\\", "end\\\r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(send_line(fb, c.command), 0);
        std::string got(c.sent.size(), 0);
        ASSERT_EQ(nread(peer_, got.data(), (int)got.size()), (int)got.size());
        EXPECT_EQ(got, c.sent);
    }
    fd_fb_release(fb);
}

TEST(IoPoll, ReadableTimeOutAndBadDescriptor) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(io_poll(p[0], 0, 0, 1000), 0);
    EXPECT_EQ(io_poll(p[1], 1, 1, 0), 1);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(io_poll(p[0], 0, 1, 0), 1);
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(io_poll(p[0], 0, 1, 0), -2);
    EXPECT_EQ(errno, EBADF);
}

// A pseudo-terminal pair stands in for the modem line.
class SerialLine : public ::testing::Test {
   protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        line_ = ptsname(master_);
        slave_ = open(line_.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave_, 0);
        lockdir_ = dir_.file("lock");
        mkdir(lockdir_.c_str(), 0700);
        setenv("KUVLOCKDIR", lockdir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KUVLOCKDIR");
        if (slave_ >= 0) close(slave_);
        close(master_);
    }
    std::string lockfile() const {
        return lockdir_ + "/LCK.." + line_.substr(5, 3) + "_" + line_.substr(9);
    }

    kuvtest::TestDir dir_;
    int master_ = -1, slave_ = -1;
    std::string line_, lockdir_;
};

TEST(Serial, Speeds) {
    EXPECT_EQ(get_speed(9600), (int)B9600);
    EXPECT_EQ(get_speed(115200), (int)B115200);
    EXPECT_EQ(get_speed(4000000), (int)B4000000);
    EXPECT_EQ(get_speed(14400), -1);
    EXPECT_EQ(get_speed(0), -1);
}

TEST_F(SerialLine, SettingsAndTraffic) {
    FaxData *FD = fd_create();
    FD->baud = 19200;
    FD->databits = 7;
    FD->parity = 'e';
    ASSERT_EQ(set_termio(slave_, FD), 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B19200);
    // A pseudo-terminal always carries 8 bits without parity, so only the input side of the
    // parity setting shows here.
    EXPECT_FALSE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_iflag & ISTRIP);
    EXPECT_TRUE(t.c_iflag & IGNPAR);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), (tcflag_t)0);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    const struct {
        int mode;
        tcflag_t ixon, ixoff;
    } flows[] = {{3, IXON, IXOFF}, {1, IXON, 0}, {2, 0, IXOFF}, {0, 0, 0}};
    for (const auto &f : flows) {
        ASSERT_EQ(set_flow(slave_, f.mode), 0);
        ASSERT_EQ(tcgetattr(slave_, &t), 0);
        EXPECT_EQ(t.c_iflag & IXON, f.ixon) << f.mode;
        EXPECT_EQ(t.c_iflag & IXOFF, f.ixoff) << f.mode;
    }
    ASSERT_EQ(set_flow(slave_, 5), 0);
    ASSERT_EQ(tcgetattr(slave_, &t), 0);
    EXPECT_FALSE(t.c_cflag & CLOCAL);
    EXPECT_EQ(set_flow(slave_, 4), 0);
    EXPECT_EQ(set_flow(slave_, 9), -1);
    FD->baud = 14400;
    EXPECT_EQ(set_termio(slave_, FD), -1);

    // 8 data bits, no parity: the modem dialogue in raw mode through the connection object.
    FD->baud = 9600;
    FD->databits = 8;
    FD->parity = 'N';
    ASSERT_EQ(set_termio(slave_, FD), 0);
    FD->line = xstrdup(line_.c_str());
    fd_fb_create(FD, slave_);
    slave_ = -1;
    KUVSocket *fb = fd_fb_get(FD);
    send_line(fb, "AT");
    char cmd[3];
    ASSERT_EQ(nread(master_, cmd, 3), 3);
    EXPECT_EQ(std::string(cmd, 3), "AT\r");
    ASSERT_EQ(write(master_, "\r\nOK\r\n", 6), 6);
    char buf[64];
    EXPECT_EQ(get_line(fb, buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(get_line(fb, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "OK");
    fd_fb_release(fb);
    fd_fb_release(FD);
    fd_free(FD);
}

TEST_F(SerialLine, LockFiles) {
    ASSERT_EQ(line_.rfind("/dev/pts/", 0), 0u) << line_;
    EXPECT_STREQ(line_lockdir(), lockdir_.c_str());
    EXPECT_EQ(is_locked(line_.c_str()), 0);
    ASSERT_EQ(create_lock(line_.c_str()), 0);
    kuvtest::TestDir &d = dir_;
    std::string content = d.read("lock/" + lockfile().substr(lockdir_.size() + 1));
    char expected[16];
    snprintf(expected, sizeof expected, "%10ld\n", (long)getpid());
    EXPECT_EQ(content, expected);
    EXPECT_EQ(is_locked(line_.c_str()), 1);
    EXPECT_EQ(create_lock(line_.c_str()), -1);
    remove_lock(line_.c_str());
    EXPECT_EQ(is_locked(line_.c_str()), 0);

    // A lock left by a process that has ended is stale and removed.
    pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    waitpid(child, nullptr, 0);
    FILE *fp = fopen(lockfile().c_str(), "w");
    fprintf(fp, "%10ld\n", (long)child);
    fclose(fp);
    EXPECT_EQ(is_locked(line_.c_str()), 0);
    EXPECT_NE(access(lockfile().c_str(), F_OK), 0);
    // Unreadable contents count as locked; process 0 as stale.
    fp = fopen(lockfile().c_str(), "w");
    fprintf(fp, "garbage\n");
    fclose(fp);
    EXPECT_EQ(is_locked(line_.c_str()), 1);
    fp = fopen(lockfile().c_str(), "w");
    fprintf(fp, "         0\n");
    fclose(fp);
    EXPECT_EQ(is_locked(line_.c_str()), 0);
    // A device that does not exist has no lock.
    EXPECT_EQ(is_locked("/dev/kuv-no-such-line"), -1);
    EXPECT_EQ(create_lock("/dev/kuv-no-such-line"), -1);
}

TEST(Serial, ReadingNumbersFromLockFiles) {
    kuvtest::TestDir dir;
    dir.write("n", "  \r\n# a comment # 4711x");
    FILE *fp = fopen(dir.file("n").c_str(), "r");
    int v = -1;
    EXPECT_EQ(fget_int(fp, &v), 'x');
    EXPECT_EQ(v, 4711);
    EXPECT_EQ(getc(fp), 'x');  // pushed back
    v = -1;
    EXPECT_EQ(fget_int(fp, &v), EOF);
    EXPECT_EQ(v, -1);
    fclose(fp);
}

}  // namespace
