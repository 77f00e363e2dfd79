// What the waiting stage takes for a whole first unit of each protocol, and how many bytes it
// waits for otherwise: a connection goes to an instance only once its login can be read at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "connectors/connector.h"
#include "support/smppraw.h"

namespace {

// A complete bind with command id 9 (bind_transceiver), status 0 and sequence number 1. The length
// field counts the 16 octet header as well as the body.
std::string smpp_bind() {
    std::string body = kuvtest::bind_body("alice", "secret", 0x34);
    return kuvtest::be32(16 + uint32_t(body.size())) + kuvtest::be32(9) + kuvtest::be32(0) +
           kuvtest::be32(1) + body;
}

TEST(Stage, AUnitIsWholeOnceItsLastByteHasCome) {
    const std::string bind = smpp_bind();
    const std::string head = "POST /bin/send HTTP/1.1\r\nHost: x\r\n\r\n";
    // The STX stands in a literal of its own because the digits after it would otherwise be read
    // as part of the hex escape.
    const std::string qrp =
        "\x02"
        "001\n022:alice\n023:secret\n\x03";
    // The length is given because the frame contains zero bytes. Its header is the first ten
    // bytes; from these alone the stage knows to wait for 12.
    const std::string ois = std::string("\x01\0\0\0\0\x0d\0\0\x02\0AB", 12);
    // A TLS record header is five bytes, the last two being the length of the payload: 5 + 5 = 10
    // bytes in all.
    const std::string tls = std::string("\x16\x03\x01\x00\x05", 5) + "hello";
    // want is the total to wait for, not the number still to come. Where a header gives the length
    // it is exact; half a header asks for the full header first. Where only a terminator ends the
    // unit, it is one more than is there: 17 bytes of request line give 18. Input that can't
    // become a valid unit, such as an SMPP length of 3 or QRP without STX, counts as whole, so
    // that no connection waits for bytes that would not help. 16384 bytes is the most that is
    // looked at, which caps want and ends the wait for an endless HTTP head.
    struct Case {
        const char *what;
        int protocol, tls;
        std::string bytes;
        int whole;
        size_t want;  // when not whole
    } cases[] = {
        {"SMPP: a bind", PROTOCOL_SMPP, 0, bind, 1, 0},
        {"SMPP: its header", PROTOCOL_SMPP, 0, bind.substr(0, 16), 0, bind.size()},
        {"SMPP: half a header", PROTOCOL_SMPP, 0, bind.substr(0, 7), 0, 16},
        {"SMPP: a length no PDU has", PROTOCOL_SMPP, 0, kuvtest::be32(3) + bind.substr(4), 1, 0},
        {"SMPP: a length past what is looked at", PROTOCOL_SMPP, 0,
         kuvtest::be32(1 << 24) + bind.substr(4), 0, 16384},
        {"HTTP: a head", PROTOCOL_HTTP, 0, head, 1, 0},
        {"HTTP: a head with bare LFs", PROTOCOL_MM7, 0, "GET / HTTP/1.0\n\n", 1, 0},
        {"HTTP: the request line alone", PROTOCOL_HTTP, 0, "POST / HTTP/1.1\r\n", 0, 18},
        {"HTTP: a head cut before its last LF", PROTOCOL_PAP, 0, head.substr(0, head.size() - 1), 0,
         head.size()},
        {"HTTP: what is looked at, with no end", PROTOCOL_HTTP, 0, std::string(16384, 'a'), 1, 0},
        {"QRP: a frame", PROTOCOL_QRP, 0, qrp, 1, 0},
        {"QRP: a frame without its ETX", PROTOCOL_QRP, 0, qrp.substr(0, qrp.size() - 1), 0,
         qrp.size()},
        {"QRP: no STX", PROTOCOL_QRP, 0, "001\n", 1, 0},
        {"UCP: an STX alone", PROTOCOL_UCP, 0, "\x02", 0, 2},
        {"CIMD2: an SMSCI line", PROTOCOL_CIMD2, 0, "<01:001\t10:a\t\r\n", 1, 0},
        {"CIMD2: half an SMSCI line", PROTOCOL_CIMD2, 0, "<01:001\t", 0, 9},
        {"OIS: a frame", PROTOCOL_OIS, 0, ois, 1, 0},
        {"OIS: its header", PROTOCOL_OIS, 0, ois.substr(0, 10), 0, 12},
        {"SMTP: a command line", PROTOCOL_SMTP, 0, "EHLO client\r\n", 1, 0},
        {"SMTP: half a line", PROTOCOL_SMTP, 0, "EHLO cl", 0, 8},
        {"TLS: a record", PROTOCOL_SMPP, 1, tls, 1, 0},
        {"TLS: its header", PROTOCOL_HTTP, 1, tls.substr(0, 5), 0, 10},
        {"TLS: less than a header", PROTOCOL_SMTP, 1, tls.substr(0, 2), 0, 5},
        {"nothing yet", PROTOCOL_SMPP, 0, "", 0, 16},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.what);
        size_t want = 0;
        const auto *p = reinterpret_cast<const unsigned char *>(t.bytes.data());
        EXPECT_EQ(cc_stage_unit(t.protocol, t.tls, p, t.bytes.size(), &want), t.whole);
        // For a whole unit, want comes back as the number of bytes passed in.
        EXPECT_EQ(want, t.whole ? t.bytes.size() : t.want);
    }
}

// A PDU of the command id given, with a body of n bytes.
std::string smpp_pdu(uint32_t id, uint32_t seq, size_t n = 0) {
    // The body is all zero bytes: these cases turn on the header, and the fields of the body are
    // not filled in.
    return kuvtest::be32(16 + uint32_t(n)) + kuvtest::be32(id) + kuvtest::be32(0) +
           kuvtest::be32(seq) + std::string(n, '\0');
}

// The three binds go on to an instance. Other requests get their own response id, the request id
// with the top bit set, and status 4 (wrong bind state), while unbind gets status 0 and ends the
// connection. Ids that can't be requested here get generic_nack (0x80000000) with status 3
// (invalid command id). Responses, generic_nack and alert_notification get no answer, as SMPP has
// none for them. A PDU with a bad length or not yet complete isn't judged here and goes on with
// result 1.
TEST(Stage, WhatComesBeforeAnSmppBindIsAnsweredThereAndOnlyABindGoesOn) {
    struct Case {
        const char *what;
        std::string pdu;
        int result;       // 1 on to an instance, 0 answered and waits on, -1 answered and closed
        uint32_t answer;  // the command id answered, 0 for none
        uint32_t status;
    } cases[] = {
        {"bind_transceiver", smpp_bind(), 1, 0, 0},
        {"bind_transmitter", smpp_pdu(0x02, 1, 8), 1, 0, 0},
        {"bind_receiver", smpp_pdu(0x01, 1, 8), 1, 0, 0},
        {"enquire_link", smpp_pdu(0x15, 7), 0, 0x80000015, 4},
        {"submit_sm", smpp_pdu(0x04, 7, 30), 0, 0x80000004, 4},
        {"query_sm", smpp_pdu(0x03, 7, 4), 0, 0x80000003, 4},
        {"unbind", smpp_pdu(0x06, 7), -1, 0x80000006, 0},
        {"outbind", smpp_pdu(0x0b, 7, 4), 0, 0x80000000, 3},
        {"an id no PDU has", smpp_pdu(0x4242, 7), 0, 0x80000000, 3},
        {"a response", smpp_pdu(0x80000015, 7), 0, 0, 0},
        {"generic_nack", smpp_pdu(0x80000000, 7), 0, 0, 0},
        {"alert_notification", smpp_pdu(0x102, 7, 4), 0, 0, 0},
        {"a length no PDU has", kuvtest::be32(3) + smpp_pdu(0x15, 7).substr(4), 1, 0, 0},
        {"a PDU not all here", smpp_pdu(0x04, 7, 30).substr(0, 20), 1, 0, 0},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.what);
        unsigned char out[16];
        // Starts at a value no case expects, so a 0 below shows that the function set it.
        size_t outlen = 99;
        const auto *p = reinterpret_cast<const unsigned char *>(t.pdu.data());
        EXPECT_EQ(cc_stage_smpp_answer(p, t.pdu.size(), out, &outlen), t.result);
        // No answer is expected both when the connection goes on and when a PDU is silently passed
        // over; t.result tells the two apart.
        if (t.answer == 0) {
            EXPECT_EQ(outlen, 0u);
            continue;
        }
        ASSERT_EQ(outlen, 16u);
        std::string a(reinterpret_cast<char *>(out), outlen);
        // An answer is a bare header of 16 octets. It repeats the sequence number of the request,
        // 7 in each case that is answered, since the peer matches answers to requests by it.
        EXPECT_EQ(kuvtest::get32(a, 0), 16u);
        EXPECT_EQ(kuvtest::get32(a, 4), t.answer);
        EXPECT_EQ(kuvtest::get32(a, 8), t.status);
        EXPECT_EQ(kuvtest::get32(a, 12), 7u);
    }
}

// One IPv6 host commonly has a whole /64 to pick addresses from, so counting single addresses
// would let it pass as many peers. The key keeps the first four groups: 2001:db8:1:2::1 and
// 2001:db8:1:2:ffff:eeee:dddd:cccc count as one, 2001:db8:1:3::1 as another. A mapped IPv4 address
// keeps its full text, as otherwise all IPv4 peers would share the key ::/64.
TEST(Stage, AnIpv6PeerCountsByItsSlash64) {
    struct Case {
        const char *ip;
        const char *key;
    } cases[] = {
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:eeee:dddd:cccc", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},  // an IPv4 peer on an IPv6 socket
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.ip);
        struct sockaddr_storage ss {};
        auto *a = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        // The binary address must be set as well as the text, because the function is given both.
        ASSERT_EQ(inet_pton(AF_INET6, t.ip, &a->sin6_addr), 1);
        char key[64];
        cc_stage_address_key(&ss, t.ip, key, sizeof key);
        EXPECT_STREQ(key, t.key);
    }
    // On an IPv4 socket the key is the address text unchanged.
    struct sockaddr_storage v4 {};
    auto *b = reinterpret_cast<struct sockaddr_in *>(&v4);
    b->sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.7", &b->sin_addr);
    char key[64];
    cc_stage_address_key(&v4, "192.0.2.7", key, sizeof key);
    EXPECT_STREQ(key, "192.0.2.7");
}

}  // namespace
