// Pieces of the mail intake that need no daemon: the user data header carried as hex in a
// mail header, and the delivery-status part of a bounce for one of our mails (the Action
// decides the report; a delay is none).
#include <gtest/gtest.h>

#include <string>

#include "foundation/vbuf.h"
#include "webmail/smtp.h"

namespace {

std::string hex(const unsigned char *p, int n) {
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < n; i++) {
        out += d[p[i] >> 4];
        out += d[p[i] & 15];
    }
    return out;
}

TEST(SmtpIntake, UdhFromHex) {
    struct Case {
        std::string in, out;  // out "" : refused
    } cases[] = {
        {"0003010201", "050003010201"},    // without its length octet: one goes in front
        {"050003010201", "050003010201"},  // with it: unchanged
        {"0003ab0201", "050003AB0201"},   {"00030102G1", ""}, {"000301020", ""}, {"", ""},
        {std::string(2 * 300, '1'), ""},  // beyond the room given
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in.substr(0, 40));
        unsigned char out[256];
        int n = smtp_udh_from_hex(c.in.data(), int(c.in.size()), out, int(sizeof out));
        EXPECT_EQ(n < 0 ? "" : hex(out, n), c.out);
    }
}

TEST(SmtpIntake, DeliveryStatusParts) {
    auto part = [](const std::string &envid, const std::string &action) {
        return "Reporting-MTA: dns; mx.example\r\nOriginal-Envelope-ID: " + envid +
               "\r\n\r\nOriginal-Recipient: rfc822;d@b.example\r\n"
               "Final-Recipient: rfc822;d@b.example\r\nAction: " +
               action + "\r\nStatus: 5.0.0\r\n";
    };
    struct Case {
        std::string text;
        int rc, status;
    } cases[] = {
        {part("QE42", "delivered"), 1, 1},
        {part("QE42", "relayed"), 1, 10},
        {part("QE42", "failed"), 1, 3},
        {part("QE42", "Failed"), 1, 3},
        {part("QE42", "delayed"), 1, 0},  // not final: no report
        {part("QE42", "expanded"), 1, 0},
        {part("abc", "failed"), 0, -1},                                // not ours
        {"Action: failed\r\nOriginal-Envelope-ID: QE42\r\n", -1, -1},  // no recipient
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        vbuf_t keyword, recipient;
        vbuf_init0(&keyword);
        vbuf_init0(&recipient);
        int status = -1;
        EXPECT_EQ(smtp_dsn_parse(c.text.data(), int(c.text.size()), &keyword, &recipient, &status),
                  c.rc);
        EXPECT_EQ(status, c.status);
        if (c.rc == 1) {
            EXPECT_STREQ(vbuf_notnull(&keyword), "QE42");
            EXPECT_STREQ(vbuf_notnull(&recipient), "d@b.example");
        }
        vbuf_freeptr(&keyword);
        vbuf_freeptr(&recipient);
    }
}

}  // namespace
