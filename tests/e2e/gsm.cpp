// A GSM modem connector in the real daemon: a message submitted over SMPP reaches a PDU-mode
// phone played on a pseudo-terminal as an AT+CMGS with its TPDU, after the initialisation;
// without POLLRECEIVE the modem is never asked for its stored messages. Plain Latin text goes
// in the GSM alphabet, packed as septets.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/ptymodem.h"

namespace {

using Strings = std::vector<std::string>;

bool eventually(const std::function<bool()> &cond, int ms = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

TEST(GsmDaemon, SubmittedMessageReachesTheModem) {
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    kuvtest::PtyModem modem;
    ASSERT_FALSE(modem.path().empty());
    modem.gsm(true);
    modem.echo(true);
    modem.on("AT", "\r\nOK\r\n");
    modem.store(1, 0,
                "000404812143000021302140000000"
                "05E8329BFD06");
    kuvtest::TestDir locks;
    setenv("KUVLOCKDIR", locks.path().c_str(), 1);
    int key = 0x6d000000 | ((getpid() & 0xffff) << 8);
    kuvtest::KuvdStand stand(
        key, kuvtest::free_port(), "alice secret ROUTE=gsm\n",
        "CONNECTOR gsm <\nPROTOCOL=GSM\nTYPE=OUTGOING\nMODEM=" + modem.device() +
            "\nINSTANCES=1\nGSMSTORE=SM\nFORCE_DESTADDRTON=1\nFORCE_DESTADDRNPI=1\n>\n");
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");

    kuvtest::NodePeer client("smpp-peer.js",
                             {"client", std::to_string(stand.in_port()), "system_id=alice",
                              "password=secret", "destination=123", "text=hello"});
    std::string line;
    ASSERT_TRUE(client.until("submit_sm_resp", line, 20000));
    EXPECT_EQ(kuvtest::json_field(line, "command_status"), "0");
    client.wait(15000);

    ASSERT_TRUE(eventually([&] { return !modem.commands("AT+CMGS").empty(); }))
        << stand.dir().read("log/kuvd.log") << stand.dir().read("kuvd.out") << "\n"
        << [&] {
               std::string s;
               for (auto &c : modem.commands()) s += c + "|";
               return s;
           }();
    ASSERT_TRUE(eventually([&] { return !modem.commands("00").empty(); }));
    Strings all = modem.commands();
    auto at = std::find(all.begin(), all.end(), "ATE0");
    ASSERT_NE(at, all.end());
    Strings dialogue(at, at + std::min<ptrdiff_t>(5, all.end() - at));
    EXPECT_EQ(dialogue, (Strings{"ATE0", "AT+CPMS=\"SM\",\"SM\",\"SM\"", "AT+CMGF=0", "AT+CMGS=15",
                                 "001100039121F30000A705E8329BFD06\x1a"}));
    EXPECT_EQ(stand.stop(), 0);
    unsetenv("KUVLOCKDIR");
    // No POLLRECEIVE: the stored message was never listed.
    EXPECT_TRUE(modem.commands("AT+CMGL").empty());
    EXPECT_EQ(modem.stored(), std::vector<int>{1});
}

}  // namespace
