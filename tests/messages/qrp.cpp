// QRP frames: the writer byte for byte, and the reader over real sockets (a socketpair, and a
// TCP connection on loopback for the client helpers), including hostile input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "foundation/vbufenc.h"
#include "messages/keyword.h"
#include "messages/qrp.h"
#include "support/fuzzcase.h"
#include "support/logcapture.h"

namespace {

// Builds the std::string from pointer and length, so NUL bytes in a frame survive into the
// comparison. oh may be null, which gives a frame without options.
std::string encode(int op, const qrp_oh_t *oh) {
    vbuf_t out;
    vbuf_init0(&out);
    qrp_encode(op, oh, &out);
    std::string s(out.ptr, out.len);
    vbuf_freeptr(&out);
    return s;
}

std::string hex(const std::string &s) {
    vbuf_t out;
    vbuf_init0(&out);
    vbuf_appendhex2(&out, s.data(), (int)s.size());
    std::string h(out.ptr, out.len);
    vbuf_freeptr(&out);
    return h;
}

std::string text(const qrp_oh_t *oh, int key) {
    int len = 0;
    const char *p = qrp_oh_get2(oh, key, &len);
    return p ? std::string(p, len) : std::string("<none>");
}

// A connection object over one end of a socketpair; the test writes raw bytes to the other.
class Qrp : public ::testing::Test {
   protected:
    // The connection object takes sv[0] and the test keeps sv[1] as the raw peer. fd_fb_get hands
    // out a reference of its own, which is why TearDown releases both fb and FD.
    void SetUp() override {
        qrp_init_options();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        FD = fd_create();
        fd_fb_create(FD, sv[0]);
        fb = fd_fb_get(FD);
        oh = qrp_options_alloc(8);
    }
    void TearDown() override {
        qrp_options_free(oh);
        fd_fb_release(fb);
        fd_fb_release(FD);
        fd_free(FD);
        // Only the raw end is closed by hand. The guard is for a test that has closed it already
        // and set it to -1.
        if (sv[1] >= 0) close(sv[1]);
        qrp_options_shutdown();
        // The limits are global to the process, so a test that lowers them must not leave them
        // behind for the next one.
        qrp_set_limits(QRP_MAX_LINE_DEFAULT, QRP_MAX_OPTIONS_DEFAULT, QRP_MAX_FRAME_DEFAULT);
    }
    // The write blocks once the socket buffer is full, so anything large needs a reader running at
    // the same time.
    void feed(const std::string &bytes) {
        ASSERT_EQ(write(sv[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    // Parses into the fixture's oh without clearing it, so a test that reads several frames calls
    // qrp_oh_clear itself where the earlier options would get in the way.
    int read_frame(int tenths = 50) {
        deadline_t dl;
        deadline_init(tenths, &dl);
        return qrp_read_operation_with_deadline(fb, oh, &dl);
    }
    // What the peer end can still read: true when it sees the end of the connection.
    bool peer_sees_close() {
        char c;
        // recv gives 0 only at the end of the stream. MSG_DONTWAIT makes a connection that is
        // still open fail at once instead of hanging the test.
        return recv(sv[1], &c, 1, MSG_DONTWAIT) == 0;
    }

    int sv[2] = {-1, -1};
    FaxData *FD = nullptr;
    KUVSocket *fb = nullptr;
    qrp_oh_t *oh = nullptr;
};

}  // namespace

// A frame is the byte 0x02, the operation in three digits and LF, one "key:value" line per option,
// then 0x03.
TEST_F(Qrp, EncodesFramesByteForByte) {
    qrp_option_add(oh, QRP_KEY_USERNAME, "u");
    qrp_option_add(oh, QRP_KEY_PASSWORD, "p");
    // The literal is split after \x02 because a hex escape takes in every hex digit that follows:
    // "\x02001" would be read as a single character.
    EXPECT_EQ(encode(1, oh), std::string("\x02"
                                         "001\n022:u\n023:p\n\x03"));

    qrp_oh_clear(oh);
    // A message travels as hex, so its own LF cannot end the line: "A\n" becomes 410A.
    qrp_option_add2(oh, QRP_KEY_MESSAGE, "A\n", 2);
    qrp_option_add(oh, 7, "x");
    // An option added and then deleted must leave no line in the frame, not even an empty one.
    qrp_option_delete(oh, 7);
    // Three digits are the least width of a key, not the most: 22 is written as 022, 1234 in full.
    qrp_option_add(oh, 1234, "big key");
    // For a custom option the name and "=" stay as they are and the value is URL-encoded: the
    // space becomes "+", "&" becomes %26.
    qrp_option_add(oh, QRP_KEY_CUSTOM_OPTION, "x=hello world&");
    EXPECT_EQ(encode(2, oh),
              std::string("\x02"
                          "002\n016:410A\n1234:big key\n199:x=hello+world%26\n\x03"));
    EXPECT_EQ(encode(5, nullptr), std::string("\x02"
                                              "005\n\x03"));
}

TEST_F(Qrp, RawValuesCannotBreakTheirLine) {
    kuvtest::LogCapture log;
    xloglevel = XLOG_DEBUG;
    // The CR is dropped and the value ends at the LF, which is byte 4 counted from 0, so 123 is
    // left. Without the cut, "040:0" would reach the reader as an option line of its own.
    qrp_option_add2(oh, QRP_KEY_DESTADDR, "12\r3\n040:0", 10);
    // A NUL ends the value just as an LF does, because the reader takes either one as a line end.
    qrp_option_add2(oh, QRP_KEY_SOURCEADDR, "ab\0cd", 5);
    EXPECT_EQ(encode(2, oh), std::string("\x02"
                                         "002\n008:123\n002:ab\n\x03"));
    EXPECT_TRUE(
        log.contains("qrp_encode: value of option 8 holds a line end or NUL, cut at "
                     "byte 4\n"));
}

// A frame written piece by piece, for replies streamed from a database, is the frame that
// qrp_encode writes for the same options: hex, cut values and long keys alike.
TEST_F(Qrp, AFrameWrittenPieceByPieceIsTheEncodedFrame) {
    struct Opt {
        int key;
        std::string value;
    } opts[] = {{QRP_KEY_RETCODE, "0"},
                {QRP_KEY_MESSAGE, std::string("A\0\n", 3)},
                {QRP_KEY_DESTADDR, "12\r3\n4"},
                {QRP_KEY_SOURCEADDR, std::string("ab\0c", 4)},
                {1234, "big key"},
                {QRP_KEY_DESTADDR, ""}};
    vbuf_t pieces;
    vbuf_init0(&pieces);
    qrp_encode_head(125, &pieces);
    for (const Opt &o : opts) {
        qrp_option_add2(oh, o.key, o.value.data(), int(o.value.size()));
        qrp_encode_option(&pieces, o.key, o.value.data(), int(o.value.size()));
    }
    // A null value counts as empty whatever length comes with it, so this must match the "" added
    // to oh on the next line.
    qrp_encode_option(&pieces, QRP_KEY_NAME, nullptr, 5);
    qrp_option_add(oh, QRP_KEY_NAME, "");
    qrp_encode_end(&pieces);
    EXPECT_EQ(std::string(pieces.ptr, pieces.len), encode(125, oh));
    vbuf_freeptr(&pieces);
}

TEST_F(Qrp, FramesRoundTripThroughASocket) {
    // The length is given because the text holds a NUL, where a plain C string would stop. The 19
    // bytes mix line ends, NUL and bytes that are not valid UTF-8.
    const std::string body("line\nfeed\rcr\0nul\xff\xe4\x80", 19);
    const std::string udh("\x05\x00\x03\x2a\x02\x01", 6);
    qrp_oh_t *sent = qrp_options_alloc(8);
    qrp_option_add2(sent, QRP_KEY_MESSAGE, body.data(), (int)body.size());
    qrp_option_add2(sent, QRP_KEY_UDH, udh.data(), (int)udh.size());
    qrp_option_add2(sent, QRP_KEY_ORIGINAL_UDH, "\n\r", 2);
    qrp_option_add(sent, QRP_KEY_DESTADDR, "Z\xc3\xbcrich \xff");
    qrp_option_add(sent, QRP_KEY_CUSTOM_OPTION, "x-name=a b\n%&");
    qrp_option_add(sent, QRP_KEY_NOTE, "");
    ASSERT_EQ(qrp_send_operation(fb, 2, sent), 0);

    // The frame travels as written: read it back from the other end first.
    std::string wire = encode(2, sent);
    std::string got(wire.size(), '\0');
    ASSERT_EQ(read(sv[1], got.data(), got.size()), (ssize_t)got.size());
    EXPECT_EQ(got, wire);

    // The read above has emptied the socket, so the same bytes can now go the other way, into the
    // reader.
    feed(wire);
    EXPECT_EQ(read_frame(), 2);
    // The empty note counts as an option too, which makes six.
    EXPECT_EQ(qrp_oh_noptions(oh), 6);
    EXPECT_EQ(text(oh, QRP_KEY_MESSAGE), hex(body));  // hex stays hex for the receiver
    EXPECT_EQ(text(oh, QRP_KEY_UDH), "0500032A0201");
    EXPECT_EQ(text(oh, QRP_KEY_ORIGINAL_UDH), "0A0D");
    EXPECT_EQ(text(oh, QRP_KEY_DESTADDR), "Z\xc3\xbcrich \xff");
    // A custom option is stored as one byte with the length of the name, then name and value
    // without the "=". "x-name" has 6 characters, hence \x06. The URL encoding is left for the
    // receiver to undo.
    EXPECT_EQ(text(oh, QRP_KEY_CUSTOM_OPTION), std::string("\x06"
                                                           "x-namea+b%0A%25%26"));
    EXPECT_EQ(text(oh, QRP_KEY_NOTE), "");
    qrp_options_free(sent);
}

TEST_F(Qrp, ReadsRepliesAndSpecialLines) {
    feed(
        std::string("\x02"
                    "110\n040:0\n\x03"));
    EXPECT_EQ(read_frame(), 110);
    EXPECT_EQ(qrp_oh_getint(oh, QRP_KEY_RETCODE, -1), 0);

    feed(
        std::string("\x02"
                    "110\n040:3\n\x03"));
    EXPECT_EQ(qrp_read_response(fb), 3);
    feed(
        std::string("\x02"
                    "110\n022:u\n\x03"));
    // A reply without a RETCODE gives -1, so it cannot be taken for success.
    EXPECT_EQ(qrp_read_response(fb), -1);

    qrp_oh_clear(oh);
    // The operation number ends at the first non-digit, so "12x" is 12. The line without a colon
    // and the one with key 0 are passed over, which leaves three options.
    feed(
        std::string("\x02"
                    "12x\n012\n016:4142\n199:x=a%20b\n022:a:b\r\n000:zero\n\x03"));
    EXPECT_EQ(read_frame(), 12);
    EXPECT_EQ(qrp_oh_noptions(oh), 3);
    EXPECT_EQ(text(oh, QRP_KEY_MESSAGE), "4142");
    EXPECT_EQ(text(oh, QRP_KEY_CUSTOM_OPTION), std::string("\x01"
                                                           "xa%20b"));
    EXPECT_EQ(text(oh, QRP_KEY_USERNAME), "a:b");  // CR dropped, first ":" splits
}

// The reader has to stop at the first 0x03 and keep the bytes it has already buffered for the next
// call.
TEST_F(Qrp, TwoFramesInOneWrite) {
    feed(
        std::string("\x02"
                    "002\n008:1\n\x03\x02"
                    "003\n008:2\n\x03"));
    EXPECT_EQ(read_frame(), 2);
    EXPECT_EQ(text(oh, QRP_KEY_DESTADDR), "1");
    qrp_oh_clear(oh);
    EXPECT_EQ(read_frame(), 3);
    EXPECT_EQ(text(oh, QRP_KEY_DESTADDR), "2");
}

TEST_F(Qrp, LargeValuesCrossTheReadBuffer) {
    std::string big(300000, 'x');
    // Every seventh byte gets a letter that depends on its position (i = 7 gives "h", i = 14 gives
    // "o"), so pieces joined in the wrong order show up in the comparison.
    for (size_t i = 0; i < big.size(); i += 7) big[i] = (char)('a' + i % 26);
    qrp_oh_t *sent = qrp_options_alloc(8);
    qrp_option_add(sent, QRP_KEY_NOTE, big.c_str());
    qrp_option_add(sent, QRP_KEY_SUBJECT, "after");
    std::string wire = encode(2, sent);
    // The frame is larger than a socket buffer can be counted on to hold. Written from this
    // thread, it could block before the read starts.
    std::thread writer([&] { feed(wire); });
    EXPECT_EQ(read_frame(), 2);
    writer.join();
    EXPECT_EQ(text(oh, QRP_KEY_NOTE), big);
    EXPECT_EQ(text(oh, QRP_KEY_SUBJECT), "after");
    qrp_options_free(sent);
}

TEST_F(Qrp, BadInput) {
    struct Case {
        std::string bytes;
        int want;
        int options;  // parsed before the failure
    } cases[] = {
        {std::string("A"), -2, 0},
        {std::string("\x02"
                     "002\nabc:1\n\x03"),
         -2, 0},
        {std::string("\x02"
                     "002\n008:1\n-5:x\n\x03"),
         -2, 1},
        {std::string("\x02"
                     "002\n99999999999:x\n\x03"),
         -2, 0},
        {std::string("\x02"
                     "002\n\n\x03"),
         -2, 0},
    };
    for (const Case &c : cases) {
        qrp_oh_clear(oh);
        feed(c.bytes);
        EXPECT_EQ(read_frame(), c.want) << c.bytes;
        EXPECT_EQ(qrp_oh_noptions(oh), c.options) << c.bytes;
        // Skip what is left of a refused frame.
        if (c.bytes.size() > 1) fd_skip_until(FD, QRP_ETX, nullptr);
    }
    // A bad first byte costs exactly that byte.
    feed(
        std::string("Z\x02"
                    "002\n008:9\n\x03"));
    EXPECT_EQ(read_frame(), -2);
    qrp_oh_clear(oh);
    EXPECT_EQ(read_frame(), 2);
    EXPECT_EQ(text(oh, QRP_KEY_DESTADDR), "9");
}

// -1 stands for a frame that did not arrive whole, -2 for input that is refused.
TEST_F(Qrp, CutFrameTimesOut) {
    EXPECT_EQ(read_frame(1), -1);  // nothing at all before the deadline
    feed(
        std::string("\x02"
                    "002\n008:1\n022:us"));
    EXPECT_EQ(read_frame(1), -1);
    EXPECT_EQ(text(oh, QRP_KEY_DESTADDR), "1");  // what was parsed stays
}

TEST_F(Qrp, CutHeaderTimesOut) {
    feed(
        std::string("\x02"
                    "00"));
    EXPECT_EQ(read_frame(1), -1);
}

TEST_F(Qrp, PeerClosesWithinAFrame) {
    feed(
        std::string("\x02"
                    "002\n008:1\n022:u"));
    close(sv[1]);
    // Keeps TearDown from closing the same descriptor number twice.
    sv[1] = -1;
    EXPECT_EQ(read_frame(), -1);
    EXPECT_EQ(text(oh, QRP_KEY_DESTADDR), "1");
    EXPECT_EQ(read_frame(), -2);  // and before the next one
}

TEST_F(Qrp, ChunkInMemory) {
    vbuf_t chunk;
    vbuf_init0(&chunk);
    // A chunk begins after the 0x02, directly with the operation line.
    const std::string frame("002\n008:1\r\n199:n=v\n022:last\x03");
    vbuf_append2(&chunk, frame.data(), (int)frame.size());
    EXPECT_EQ(qrp_process_chunk(&chunk, oh), 0);
    EXPECT_EQ(text(oh, QRP_KEY_DESTADDR), "1\r");  // CR stays here
    EXPECT_EQ(text(oh, QRP_KEY_CUSTOM_OPTION), std::string("\x01"
                                                           "nv"));
    EXPECT_EQ(text(oh, QRP_KEY_USERNAME), "<none>");  // no LF before ETX
    vbuf_freeptr(&chunk);
}

TEST_F(Qrp, OverlongLineIsRefusedAndClosed) {
    kuvtest::LogCapture log;
    qrp_set_limits(64, 0, 0);
    int line, options, frame;
    qrp_get_limits(&line, &options, &frame);
    EXPECT_EQ(line, 64);
    EXPECT_EQ(options, QRP_MAX_OPTIONS_DEFAULT);
    // "008:" and 60 digits make exactly 64 bytes, as the LF is not counted. The 4004 bytes of the
    // next line are over the limit.
    feed(std::string("\x02"
                     "002\n008:") +
         std::string(60, '1') + "\n016:" + std::string(4000, 'A') + "\n\x03");
    EXPECT_EQ(read_frame(), -2);
    EXPECT_EQ(qrp_oh_noptions(oh), 1);  // a line of exactly the limit passes
    EXPECT_TRUE(log.contains("option line longer than 64 bytes, closing the connection"));
    EXPECT_TRUE(peer_sees_close());
    EXPECT_EQ(fd_fb_get(FD), nullptr);  // no further I/O is handed out
}

// A frame that comes in slices, each ended by a wait that passes (a client's answer to a
// pushed message is read so), gets what the reader gives it in one piece: the same line ends
// (LF or NUL), the same limits, the same verdicts. The inputs are the fuzz target's kept ones
// (two bytes for the cuts, two of the frame limit, then the frame); the limits are set here per
// case, so that each meets the one it is about.
TEST_F(Qrp, AFrameReadInSlicesGetsTheVerdictsOfOneReadInOnePiece) {
    const struct Case {
        const char *file;
        // 0 stands for the default limit.
        int maxline, maxframe;
        int op;               // the verdict
        const char *retcode;  // RETCODE read, "<none>" when it is not
    } cases[] = {
        {"retcode_line_ended_by_nul.bin", 0, 0, 102, "0"},
        {"line_beyond_the_line_limit.bin", 127, 511, -2, "0"},
        {"frame_beyond_the_frame_limit.bin", 4096, 200, -2, "0"},
        {"answer_in_two_slices.bin", 0, 0, 102, "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::string input = kuvtest::fuzz_case("qrp_push_slices", c.file);
        ASSERT_GT(input.size(), 4u);
        // Drops the four leading bytes that only steer the fuzz target. Cuts and limits come from
        // this test instead.
        std::string frame = input.substr(4);
        qrp_set_limits(c.maxline ? c.maxline : QRP_MAX_LINE_DEFAULT, QRP_MAX_OPTIONS_DEFAULT,
                       c.maxframe ? c.maxframe : QRP_MAX_FRAME_DEFAULT);
        // The first slice is nothing, the 0x02 alone, the length of a whole three-digit operation
        // line, half the frame, or all but its last byte.
        for (size_t cut : {size_t(0), size_t(1), size_t(5), frame.size() / 2, frame.size() - 1}) {
            SCOPED_TRACE("cut at " + std::to_string(cut));
            // Each cut needs a new socketpair and empty options, since a refused frame closes its
            // connection. TearDown also resets the limits, so they are set again after SetUp.
            TearDown();
            SetUp();
            qrp_set_limits(c.maxline ? c.maxline : QRP_MAX_LINE_DEFAULT, QRP_MAX_OPTIONS_DEFAULT,
                           c.maxframe ? c.maxframe : QRP_MAX_FRAME_DEFAULT);
            // Carries the progress within the frame from one call to the next, so it is set up
            // once per frame and freed after the verdict.
            qrp_frame_read_t r;
            qrp_frame_read_init(&r);
            feed(frame.substr(0, cut));
            deadline_t dl;
            deadline_init_usecs(0, 2000, &dl);
            int op = qrp_read_operation_resume(fb, oh, &r, &dl);
            // A first slice that already breaks a limit gets its verdict at once, and the rest is
            // then not sent.
            if (op == QRP_READ_AGAIN) {
                feed(frame.substr(cut));
                deadline_init(50, &dl);
                op = qrp_read_operation_resume(fb, oh, &r, &dl);
            }
            qrp_frame_read_free(&r);
            EXPECT_EQ(op, c.op);
            EXPECT_EQ(text(oh, QRP_KEY_RETCODE), c.retcode);
            if (c.op == -2) {
                EXPECT_TRUE(peer_sees_close());
            }
        }
    }
}

TEST_F(Qrp, TooManyOptionsAreRefusedAndClosed) {
    qrp_set_limits(0, 3, 0);
    std::string frame(
        "\x02"
        "002\n");
    for (int i = 0; i < 10; i++) frame += "097:n\n";
    feed(frame + "\x03");
    // Three options fill the limit and stay readable; the fourth line brings the refusal.
    EXPECT_EQ(read_frame(), -2);
    EXPECT_EQ(qrp_oh_noptions(oh), 3);
    EXPECT_TRUE(peer_sees_close());
}

TEST_F(Qrp, FrameSizeIsBounded) {
    qrp_set_limits(0, 0, 100);
    std::string frame(
        "\x02"
        "002\n");
    // Each line is 4 + 20 + 1 = 25 bytes. With the operation line in front, four of them already
    // pass 100, so fewer than five options can be read.
    for (int i = 0; i < 10; i++) frame += "097:" + std::string(20, 'n') + "\n";
    feed(frame + "\x03");
    EXPECT_EQ(read_frame(), -2);
    EXPECT_LT(qrp_oh_noptions(oh), 5);
    EXPECT_TRUE(peer_sees_close());
}

// The client helpers against a small server on loopback.
TEST(QrpClient, LogonOverTcp) {
    // There is no fixture here, so the test sets up and shuts down the options itself.
    qrp_init_options();
    kuvtest::LogCapture log;
    xloglevel = XLOG_DEBUG2;
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(ls, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the system picks a free one and getsockname reads it back.
    // Listening before the thread starts means the client cannot connect too early.
    ASSERT_EQ(bind(ls, (sockaddr *)&sa, sizeof sa), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    socklen_t slen = sizeof sa;
    getsockname(ls, (sockaddr *)&sa, &slen);
    std::string port = std::to_string(ntohs(sa.sin_port));

    std::string request;
    std::thread server([&] {
        int c = accept(ls, nullptr, nullptr);
        if (c < 0) return;
        FaxData *FD = fd_create();
        fd_fb_create(FD, c);
        KUVSocket *fb = fd_fb_get(FD);
        qrp_oh_t *in = qrp_options_alloc(8);
        int op = qrp_read_operation(fb, in);
        // Written on the server thread and compared only after join, so it needs no lock.
        request = std::to_string(op) + " " + qrp_oh_get(in, QRP_KEY_USERNAME) + " " +
                  qrp_oh_get(in, QRP_KEY_PASSWORD);
        qrp_oh_t *out = qrp_options_alloc(8);
        qrp_option_addint(out, QRP_KEY_RETCODE, 0);
        // A reply carries the number of its request plus 100, so logon, operation 1, is answered
        // with 101.
        qrp_send_operation(fb, op + 100, out);
        qrp_options_free(in);
        qrp_options_free(out);
        fd_fb_release(fb);
        fd_fb_release(FD);
        fd_free(FD);
    });

    FaxData *conn = qrp_connect("127.0.0.1", port.c_str());
    ASSERT_NE(conn, nullptr);
    KUVSocket *fb = fd_fb_get(conn);
    EXPECT_EQ(qrp_logon(fb, "user", "secret"), 0);
    // qrp_logon only sends the request; the server's single reply is still waiting and is read
    // here.
    EXPECT_EQ(qrp_read_response(fb), 0);
    fd_fb_release(fb);
    qrp_close(conn);
    server.join();
    close(ls);
    EXPECT_EQ(request, "1 user secret");
    EXPECT_TRUE(log.contains("qrp_read_operation_with_deadline: read `023:***'\n"));
    // Client and server share this process and its log, so the check covers the password both as
    // sent and as received.
    EXPECT_FALSE(log.contains("secret"));
    qrp_options_shutdown();
}
