// What both SMTP sides share: punycode against python3's codec as the oracle, the decoding
// of "xn--" labels in received addresses, address records and the line writer's PDU log,
// which never shows AUTH secrets.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connectors/connector.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "support/logcapture.h"
#include "webmail/smtp.h"

namespace {

// Checks the SMTP helpers by their results: encoder output against what a python3 child prints,
// decoder output against the code points that went in, and socket traffic against the bytes found
// at the other end of a socket pair. from_utf8 feeds the encoder and also builds the expected
// value of the way back, so a fault in it shows only against python's output. Each test sets up
// and releases its own buffers, sockets and connectors.
std::u32string from_utf8(const std::string &s) {
    std::u32string out;
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const unsigned char *end = p + s.size();
    while (p < end) out += char32_t(smtp_utf8_next(&p, end));
    return out;
}

std::string encode(const std::string &utf8) {
    std::u32string cps = from_utf8(utf8);
    std::vector<uint32_t> in(cps.begin(), cps.end());
    char out[256];
    // In and out: the room in out going in, the bytes written coming back. The result is built
    // from that count, not from a terminating NUL.
    uint32_t n = sizeof out;
    if (punycode_encode(uint32_t(in.size()), in.data(), nullptr, &n, out) != punycode_success)
        return "<error>";
    return std::string(out, n);
}

TEST(Punycode, AgreesWithPython) {
    const std::vector<std::string> labels = {
        "b\xC3\xBC"
        "cher",                                                          // bücher
        "m\xC3\xBCnchen-ost",                                            // a delimiter inside
        "\xE4\xBB\x96\xE4\xBB\xAC\xE4\xB8\xBA\xE4\xBB\x80\xE4\xB9\x88",  // Chinese
        "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85",                              // Arabic
        "\xF0\x9F\x98\x80smile",                                         // beyond the BMP
        "ascii",
    };
    // The newline is needed: python takes no for statement after "import sys;" on one line. The
    // code stands in single quotes for the shell and the labels in double quotes, so a new label
    // must hold no quote, dollar sign, backquote or backslash.
    std::string code = "import sys\nfor w in sys.argv[1:]: print(w.encode(\"punycode\").decode())";
    std::string args;
    for (const std::string &l : labels) args += " \"" + l + "\"";
    FILE *p = popen(("/usr/bin/python3 -c '" + code + "'" + args).c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512];
    for (const std::string &l : labels) {
        SCOPED_TRACE(l);
        ASSERT_NE(fgets(line, sizeof line, p), nullptr);
        std::string want(line);
        // Drops the newline that fgets keeps. An all-ASCII label still ends in the delimiter:
        // "ascii" becomes "ascii-".
        want.pop_back();
        EXPECT_EQ(encode(l), want);
        // And back.
        uint32_t cps[256];
        // Set again for each label, since the decoder replaces the capacity with its count.
        uint32_t n = 256;
        ASSERT_EQ(punycode_decode(uint32_t(want.size()), want.data(), &n, cps, nullptr),
                  punycode_success);
        std::u32string back(cps, cps + n);
        EXPECT_EQ(back, from_utf8(l));
    }
    pclose(p);
}

TEST(Punycode, Errors) {
    uint32_t cps[4];
    uint32_t n = 4;
    // "a" is a complete delta of 0; "!" is then no base-36 digit.
    EXPECT_EQ(punycode_decode(3, "a!b", &n, cps, nullptr), punycode_bad_input);
    n = 4;
    // What stands before the last "-" is copied literally and must be ASCII.
    EXPECT_EQ(punycode_decode(6, "\xC3\xBC-kva", &n, cps, nullptr), punycode_bad_input);
    n = 4;
    // With the final "a", "kva" after "bcher" gives 10 + 21 * 35 = 745; 745 / 6 is 124 remainder
    // 1, so 128 + 124 = 0xFC goes in at index 1. Without it the number never ends.
    EXPECT_EQ(punycode_decode(2, "kv", &n, cps, nullptr), punycode_bad_input);  // ends inside
    n = 1;
    // The five literal letters alone exceed the room for one code point.
    EXPECT_EQ(punycode_decode(9, "bcher-kva", &n, cps, nullptr), punycode_big_output);
    n = 4;
    // Each "9" is the digit 35, so the sum outgrows 32 bits before the closing "a" is reached.
    EXPECT_EQ(punycode_decode(12, "99999999999a", &n, cps, nullptr), punycode_overflow);
    uint32_t in[] = {0xFC, 'a'};
    char out[3];
    n = 3;
    // The full result would be "a-dha", five bytes for a buffer of three.
    EXPECT_EQ(punycode_encode(2, in, nullptr, &n, out), punycode_big_output);
}

TEST(Punycode, ReceivedAddressesAreDecodedLabelByLabel) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"user@xn--bcher-kva.example",
         "user@b\xC3\xBC"
         "cher.example"},
        {"user@mail.xn--bcher-kva.example",
         "user@mail.b\xC3\xBC"
         "cher.example"},
        {"xn--bcher-kva@a.example", "xn--bcher-kva@a.example"},  // the local part stays
        {"u@xn--.example", "u@xn--.example"},                    // "xn--" alone: copied
        {"u@a.xn--!!.example", "u@a..example"},                  // no punycode: dropped
        {"u@XN--BCHER-KVA.example",
         "u@B\xC3\xBC"
         "CHER.example"},  // case kept
        {"no-at-sign.xn--bcher-kva", "no-at-sign.xn--bcher-kva"},
        {"u@", "u@"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        vbuf_t v;
        vbuf_init0(&v);
        vbuf_append(&v, c.in);
        smtp_puny_decode(&v);
        EXPECT_EQ(std::string(vbuf_notnull(&v), size_t(vbuf_length(&v))), c.out);
        vbuf_freeptr(&v);
    }
}

TEST(SmtpAddress, CreatedUnset) {
    address_t *a = address_create();
    EXPECT_EQ(a->dlr, -1);
    EXPECT_EQ(a->addrtype, 1);
    EXPECT_EQ(a->msgtype, -1);
    EXPECT_EQ(vbuf_length(&a->orig), 0);
    address_free(a);
    address_free(nullptr);
}

TEST(SmtpWrite, LogsLinesWithoutSecrets) {
    connector_t *c = connector_create("mail");
    c->flags |= CONNECTOR_FLAG_PDULOG;
    connectorchild_t *cc = connector_createchild(c);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The instance may already have its FD; a second one would replace it.
    if (!cc->FD) cc->FD = fd_create();
    fd_fb_create(cc->FD, sv[0]);
    kuvtest::LogCapture log;
    // A length of -1 lets the writer measure the string itself.
    EXPECT_EQ(smtp_write(cc, "QUIT\r\n", -1), 0);
    EXPECT_EQ(smtp_write(cc, "\r\n", 2), 0);
    EXPECT_EQ(smtp_write(cc, "", 0), 0);
    EXPECT_EQ(smtp_write(cc, "AUTH PLAIN dQB1AHA=\r\n", -1), 0);
    // The base64 line has no AUTH word to be recognised by, so the caller must announce it. The
    // mark covers one line: MAIL FROM after it is logged in full.
    smtp_pdu_hide_next(cc, 1);
    EXPECT_EQ(smtp_write(cc, "cGFzc3dvcmQ=\r\n", -1), 0);
    EXPECT_EQ(smtp_write(cc, "MAIL FROM:<a>\r\n", -1), 0);
    char buf[256];
    ssize_t n = read(sv[1], buf, sizeof buf);
    // Masking concerns the log only; the peer must get the secrets unchanged, and the empty write
    // adds nothing.
    EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)),
              "QUIT\r\n\r\nAUTH PLAIN dQB1AHA=\r\ncGFzc3dvcmQ=\r\nMAIL FROM:<a>\r\n");
    std::string text;
    for (const std::string &m : log.messages()) text += m;
    EXPECT_NE(text.find(" Write QUIT\n"), std::string::npos);
    EXPECT_NE(text.find(" Write AUTH PLAIN ***\n"), std::string::npos);
    EXPECT_NE(text.find(" Write ***\n"), std::string::npos);
    EXPECT_NE(text.find(" Write MAIL FROM:<a>\n"), std::string::npos);
    EXPECT_EQ(text.find("dQB1AHA"), std::string::npos);
    EXPECT_EQ(text.find("cGFzc3dvcmQ"), std::string::npos);
    fd_abort(cc->FD);
    fd_fb_release(cc->FD);
    close(sv[1]);
    pbuf_append(c->deathrow, cc);
    connector_free(c);
}

// The server's lines end with CR LF alone; a bare LF is part of a line (and said so), and
// what the client sent after its last CR LF before it closed is no line at all.
TEST(SmtpReadLine, OnlyCrLfEndsALineAndACutLastLineIsNone) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const std::string sent = "HELO a\r\nDATA\n.\r\n\r\nQUIT";
    ASSERT_EQ(write(sv[1], sent.data(), sent.size()), ssize_t(sent.size()));
    // Closing before the reads makes the unfinished "QUIT" meet the end of the stream at once
    // instead of waiting for the deadline.
    close(sv[1]);
    FaxData *fd = fd_create();
    fd_fb_create(fd, sv[0]);
    KUVSocket *fb = fd_fb_get(fd);
    struct {
        int result;
        std::string line;
        int bare;
    } want[] = {{6, "HELO a", 0}, {6, "DATA\n.", 1}, {0, "", 0}, {-2, "", 0}, {-2, "", 0}};
    vbuf_t line;
    vbuf_init0(&line);
    for (const auto &w : want) {
        deadline_t d;
        // The unit is a tenth of a second, so each line gets two seconds of its own.
        deadline_init(20, &d);
        // Neither 0 nor 1, so the check below also proves that the reader set it.
        int bare = -1;
        // The same buffer serves every call, so a line must replace the one before it. The second
        // -2 shows that the end is reported again on a repeated call.
        int n = smtp_read_crlf_line(fb, &line, &d, &bare);
        EXPECT_EQ(n, w.result) << w.line;
        if (n >= 0) {
            EXPECT_EQ(std::string(vbuf_notnull(&line), size_t(n)), w.line);
            EXPECT_EQ(bare, w.bare) << w.line;
        }
    }
    vbuf_freeptr(&line);
    fd_fb_release(fb);
    fd_fb_release(fd);
    fd_free(fd);
}

}  // namespace
