// The pieces of /bin/send that need no daemon: the checks of its hexadecimal parameters and
// the reply bodies built from a request's results (the road through kuvd is in tests/e2e).
#include <gtest/gtest.h>

#include <string>

#include "foundation/vbuf.h"
#include "webmail/httpserver.h"

namespace {

// Writes n bytes as upper-case digits, so input in lower case such as 0003ab0201 is also compared
// in upper case.
std::string hex(const unsigned char *p, int n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < n; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

TEST(HttpSend, UdhParameter) {
    struct Case {
        std::string in, out;  // out "" : refused
    } cases[] = {
        {"0003AB0201", "050003AB0201"},    // without its length byte: the count goes in front
        {"050003AB0201", "050003AB0201"},  // with it: unchanged
        {"0003ab0201", "050003AB0201"},
        {"0003AB02G1", ""},  // no hex digit
        {"0003AB020", ""},   // odd
        {"", ""},
        {std::string(2 * (HTTP_SEND_MAXUDH - 1), 'A'), ""},  // no parse as a header: too long
        {std::string(2 * HTTP_SEND_MAXUDH, '0'), ""},        // beyond the buffer
        {std::string(2 * 100000, '0'), ""},
    };
    for (const Case &c : cases) {
        // Cut to 40 characters, because the longest case has 200000 digits.
        SCOPED_TRACE(c.in.substr(0, 40));
        unsigned char out[HTTP_SEND_MAXUDH];
        int n = http_send_decode_udh(c.in.data(), int(c.in.size()), out);
        // A negative result is mapped to "", which an empty header would also give, so the empty
        // input does not show which of the two it was.
        EXPECT_EQ(n < 0 ? "" : hex(out, n), c.out);
    }
    // The longest value that fits keeps its own length byte when it names the rest.
    std::string full = "FE" + std::string(2 * 254, '1');
    unsigned char out[HTTP_SEND_MAXUDH];
    // FE is 254, exactly the number of bytes after it, so no count is put in front and the result
    // is 1 + 254 = 255 bytes.
    EXPECT_EQ(http_send_decode_udh(full.data(), int(full.size()), out), 255);
}

TEST(HttpSend, HexMessage) {
    // A bad digit or an odd number of digits gives -1, while an empty text is a valid message of 0
    // bytes.
    struct Case {
        const char *in;
        int n;
        std::string out;
    } cases[] = {
        {"00480069", 4, std::string("\0H\0i", 4)},
        {"4a4B", 2, "JK"},
        {"", 0, ""},
        {"00G8", -1, ""},
        {"004", -1, ""},
        {"zz", -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        std::string buf(c.in);
        // Decodes in place, with the same buffer as input and output. Two digits make one byte, so
        // writing does not overtake reading.
        int n = http_send_decode_hex(buf.data(), int(buf.size()), buf.data());
        EXPECT_EQ(n, c.n);
        // Digits of the input may remain behind the decoded bytes, so just the first n are
        // compared.
        EXPECT_EQ(buf.substr(0, n < 0 ? 0 : size_t(n)), c.out);
    }
}

// Builds a reply body in the given format from two results or from none, a success with an id and
// a refusal without one.
std::string reply(int type, bool two) {
    http_request_t *req = http_request_create();
    req->response_contenttype = http_contenttype_t(type);
    if (two) {
        http_request_set_response(req, "42", 0, "OK", nullptr, nullptr);
        vbuf_t d;
        vbuf_init0(&d);
        // A receiver with characters that JSON or XML must escape, to show what each format does
        // with them.
        vbuf_append(&d, "1\"2\\<3>&");
        http_request_set_response(req, nullptr, 8, "Receiver (DESTADDR) ", &d,
                                  " not allowed, rejected");
        // Freed before the body is built, so the result has to hold its own copy of the text.
        vbuf_freeptr(&d);
    }
    http_request_build_response(req);
    std::string out = vbuf_tostring(&req->statustext);
    http_request_free(req);
    return out;
}

TEST(HttpSend, ReplyBodies) {
    // Plain text escapes nothing and writes -1 where a result has no id.
    EXPECT_EQ(reply(HTTP_CONTENTTYPE_TEXT, true),
              "42\n0\nOK\r\n-1\n8\nReceiver (DESTADDR) 1\"2\\<3>& not allowed, rejected\r\n");
    // JSON leaves out msgid when there is no id. It escapes the quote and the backslash but keeps
    // "<", ">" and "&".
    EXPECT_EQ(reply(HTTP_CONTENTTYPE_JSON, true),
              "{\n\t\"results\": [\n"
              "\t\t{\n\t\t\t\"status\": \"0\",\n\t\t\t\"msgid\": \"42\",\n"
              "\t\t\t\"statustext\": \"OK\"\n\t\t},\n"
              "\t\t{\n\t\t\t\"status\": \"8\",\n"
              "\t\t\t\"statustext\": \"Receiver (DESTADDR) 1\\\"2\\\\<3>& not allowed, "
              "rejected\"\n\t\t}\n\t]\n}\r\n");
    // XML escapes the quote, the angle brackets and "&", and leaves the backslash alone.
    EXPECT_EQ(reply(HTTP_CONTENTTYPE_XML, true),
              "<response>\n  <results>\n"
              "    <result>\n      <status>0</status>\n      <msgid>42</msgid>\n"
              "      <statustext>OK</statustext>\n    </result>\n"
              "    <result>\n      <status>8</status>\n"
              "      <statustext>Receiver (DESTADDR) 1&quot;2\\&lt;3&gt;&amp; not allowed, "
              "rejected</statustext>\n    </result>\n"
              "  </results>\n</response>\r\n");
    // Without results, JSON and XML still give a complete document with an empty list, while plain
    // text is empty.
    EXPECT_EQ(reply(HTTP_CONTENTTYPE_JSON, false), "{\n\t\"results\": []\n}\r\n");
    EXPECT_EQ(reply(HTTP_CONTENTTYPE_XML, false),
              "<response>\n  <results>\n  </results>\n</response>\r\n");
    EXPECT_EQ(reply(HTTP_CONTENTTYPE_TEXT, false), "");
}

}  // namespace
