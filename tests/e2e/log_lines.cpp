// One event is one line, whatever a peer sends: through the real daemon, a bind name, a source
// or a destination address holding a line break cannot write a line of its own into the PDU
// log or the connector logs, an address holding a control byte is refused as it arrives with
// the protocol's own error (nothing is queued), and kuvlfa reads the files as before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/ports.h"
#include "support/qrpclient.h"
#include "support/shell.h"
#include "support/smppraw.h"

namespace {

using kuvtest::cstr;

// What a forger would write after the line break: a whole line in the PDU log's own form,
// so that a reader of the file (kuvlfa among them) would take it for the daemon's.
const std::string kForged = "2026-01-01 00:00:00.000000 INFO      (forged,9) Disconnected from x";

std::string submit(const std::string &source, const std::string &dest) {
    return cstr("") + std::string(2, '\0') + cstr(source) + std::string(2, '\0') + cstr(dest) +
           std::string(3, '\0') + cstr("") + cstr("") + std::string(4, '\0') + char(2) + "hi";
}

// Whether some line of text starts with the forged one.
bool forged_line(const std::string &text) {
    return text.rfind(kForged, 0) == 0 || text.find("\n" + kForged) != std::string::npos;
}

TEST(LogLines, ControlBytesFromPeersNeverStartALineAndAddressesWithThemAreRefused) {
    int smsc_port = kuvtest::free_port(), web_port = kuvtest::free_port(),
        qrp_port = kuvtest::free_port();
    ASSERT_GT(smsc_port, 0);
    const std::string users = "alice secret ROUTE=out\n";
    kuvtest::KuvdStand kuvd(0x6a000000 | ((getpid() & 0xffff) << 8), smsc_port, users,
                            "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
                                std::to_string(web_port) +
                                "\nINSTANCES=2\nUSERS=users.txt\nLOGPDU=1\n>\n"
                                "CONNECTOR qrp <\nTYPE=INCOMING\nPROTOCOL=QRP\nADDRESS=127.0.0.1:" +
                                std::to_string(qrp_port) +
                                "\nINSTANCES=2\nUSERS=users.txt\nLOGPDU=1\n>\n",
                            "LOGPDU=1\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    for (int p : {web_port, qrp_port})
        for (int t = 0; t < 200 && !kuvtest::port_open(p); t++)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));

    // SMPP: a bind whose name carries the forged line needs no password to reach the PDU log.
    {
        kuvtest::RawClient c(kuvd.in_port());
        ASSERT_TRUE(c.ok());
        c.send(0x00000002, 1, kuvtest::bind_body("eve\r\n" + kForged, "nopw", 0x34));
        kuvtest::Pdu p;
        ASSERT_TRUE(c.read(p, 10000));
        EXPECT_NE(p.status, 0u);
    }
    // An account's submits: a source address is refused with ESME_RINVSRCADR, a destination
    // with ESME_RINVDSTADR.
    {
        kuvtest::RawClient c(kuvd.in_port());
        ASSERT_TRUE(c.ok());
        c.send(0x00000002, 1, kuvtest::bind_body("alice", "secret", 0x34));
        kuvtest::Pdu p;
        ASSERT_TRUE(c.read(p, 10000));
        ASSERT_EQ(p.status, 0u);
        const struct {
            std::string source, dest;
            uint32_t status;
        } rows[] = {
            {"4911\r\n" + kForged, "4922", 0x0a},
            {"4911", "4922\r\n" + kForged, 0x0b},
            {"4911", std::string("49\x01") + "22", 0x0b},
        };
        uint32_t seq = 2;
        for (const auto &r : rows) {
            ASSERT_TRUE(c.send(0x00000004, seq, submit(r.source, r.dest)));
            ASSERT_TRUE(c.read(p, 10000));
            EXPECT_EQ(p.id, 0x80000004u);
            EXPECT_EQ(p.seq, seq);
            EXPECT_EQ(p.status, r.status) << r.dest;
            seq++;
        }
    }
    // HTTP: the same addresses in /bin/send are refused as a bad sender or receiver.
    const std::string forged_q =
        "%0D%0A2026-01-01%2000:00:00.000000%20INFO%20%20%20%20%20%20"
        "(forged,9)%20Disconnected%20from%20x";
    for (const std::string &params :
         {"SOURCEADDR=4911" + forged_q + "&DESTADDR=4922", "DESTADDR=4922" + forged_q}) {
        std::string out = kuvtest::shell_output(
            "curl -s --max-time 10 'http://127.0.0.1:" + std::to_string(web_port) +
            "/bin/send?USERNAME=alice&PASSWORD=secret&MESSAGE=hi&" + params + "'");
        EXPECT_EQ(out.rfind("-1\n", 0), 0u) << params << ": " << out;
    }
    // QRP: a line break ends a QRP option; another control byte (a terminal's escape) does not.
    {
        kuvtest::QrpClient c(qrp_port);
        ASSERT_TRUE(c.connected());
        ASSERT_EQ(c.call(1, {{22, "alice"}, {23, "secret"}}).code(), 0);
        EXPECT_EQ(c.call(2, {{2, "4911"}, {8, "4922\x1b[2J"}, {16, "6869"}}).code(), 8);
        EXPECT_EQ(c.call(2, {{2, "4911\x01"}, {8, "4922"}, {16, "6869"}}).code(), 9);
    }

    // The refused bind is in the PDU log, its name written on its own line.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string pdu;
    while ((pdu = kuvd.dir().read("log/pdu.in")).find("eve\\x0d\\x0a2026-01-01") ==
               std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(pdu.find("eve\\x0d\\x0a" + kForged), std::string::npos) << pdu;
    EXPECT_EQ(kuvd.stop(), 0);
    for (const char *name : {"pdu.in", "pdu.web", "pdu.qrp", "pdu.out", "connector.in",
                             "connector.web", "connector.qrp", "connector.out", "general"}) {
        std::string text = kuvd.dir().read(std::string("log/") + name);
        EXPECT_FALSE(forged_line(text)) << name << ":\n" << text;
        // Nothing refused was received or queued.
        EXPECT_EQ(text.find(" RECEIVE "), std::string::npos) << name << ":\n" << text;
    }
    // kuvlfa reads the file and finds only the daemon's own sessions in it.
    std::string lfa = kuvtest::shell_output(std::string(KUVLFA_BIN) + " " + kuvd.dir().path() +
                                            "/log/pdu.in 2>&1; echo status $?");
    EXPECT_NE(lfa.find("status 0"), std::string::npos) << lfa;
    EXPECT_EQ(lfa.find("forged"), std::string::npos) << lfa;
}

}  // namespace
