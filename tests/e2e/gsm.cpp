// Modem connectors in the real daemon. A GSM one: a message submitted over SMPP reaches a
// PDU-mode phone played on a pseudo-terminal as an AT+CMGS with its TPDU, after the
// initialisation; without POLLRECEIVE the modem is never asked for its stored messages. Plain
// Latin text goes in the GSM alphabet, packed as septets. With POLLRECEIVE the phone's
// received messages go on through the routing file and leave its store; a refused PDU is sent
// again. An incoming line answers call after call.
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

// What the modem was told, for a failure's message.
std::string commands_of(const kuvtest::PtyModem &modem) {
    std::string s;
    for (auto &c : modem.commands()) s += c + "|";
    return s;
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
        << commands_of(modem);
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

// SMS-DELIVER from 1234 as a modem stores it (with an empty centre field).
std::string deliver(const char *dcs, const char *ud) {
    return std::string("00") + "04" + "04812143" + "00" + dcs + "21302140000000" + ud;
}

TEST(GsmDaemon, PolledMessagesGoOnAndARefusedSubmitIsSentAgain) {
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    kuvtest::NodePeer smsc("smpp-peer.js", {"server"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    int smsc_port = std::stoi(kuvtest::json_field(line, "port"));

    kuvtest::PtyModem modem;
    ASSERT_FALSE(modem.path().empty());
    modem.gsm(true);
    modem.echo(true);
    modem.on("AT", "\r\nOK\r\n");
    // Received unread, received read, and a stored outgoing copy (stat 3): the first two go
    // on from their originator to the number the connector gives them, all three are deleted.
    modem.store(1, 0, deliver("00", "05E8329BFD06"));
    modem.store(2, 1, deliver("04", "03414243"));
    modem.store(3, 3, "001100039121F30000A705E8329BFD06");
    modem.fail_submits(1);
    kuvtest::TestDir locks;
    setenv("KUVLOCKDIR", locks.path().c_str(), 1);
    int key = 0x6e000000 | ((getpid() & 0xffff) << 8);
    kuvtest::KuvdStand stand(key, smsc_port, "alice secret ROUTE=gsm\n",
                             "ROUTING=routing.txt\n"
                             "CONNECTOR gsm <\nPROTOCOL=GSM\nTYPE=OUTGOING\nMODEM=" +
                                 modem.device() +
                                 "\nINSTANCES=1\nGSMSTORE=SM\nPOLLRECEIVE=1\n"
                                 "FORCE_DESTADDR_IN=4999\nRETRYSCHEME=gsm-retry\n"
                                 "FORCE_DESTADDRTON=1\nFORCE_DESTADDRNPI=1\n>\n");
    stand.dir().write("routing.txt", "gsm out\n");
    // A modem's refusal (13) is tried again after a second.
    stand.dir().write("gsm-retry", "M* 13 1 0 0 0 1\n");
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");

    std::vector<std::string> texts;
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(smsc.until("\"submit_sm\"", line, 30000))
            << stand.dir().read("log/kuvd.log") << stand.dir().read("log/connector.gsm")
            << stand.dir().read("log/connector.out") << commands_of(modem);
        texts.push_back(line);
    }
    std::string both = texts[0] + texts[1];
    EXPECT_NE(both.find("hello"), std::string::npos) << both;
    EXPECT_NE(both.find("\"414243\""), std::string::npos) << both;  // 8-bit "ABC"
    for (const std::string &t : texts) {
        EXPECT_EQ(kuvtest::json_field(t, "source_addr"), "1234") << t;
        EXPECT_EQ(kuvtest::json_field(t, "destination_addr"), "4999") << t;
    }
    ASSERT_TRUE(eventually([&] { return modem.stored().empty(); }));
    Strings deleted = modem.commands("AT+CMGD=");
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, (Strings{"AT+CMGD=1", "AT+CMGD=2", "AT+CMGD=3"}));

    // The first PDU is refused with "+CMS ERROR: 500"; the message goes out at the next try.
    kuvtest::NodePeer client("smpp-peer.js",
                             {"client", std::to_string(stand.in_port()), "system_id=alice",
                              "password=secret", "destination=123", "text=hello"});
    ASSERT_TRUE(client.until("submit_sm_resp", line, 20000));
    EXPECT_EQ(kuvtest::json_field(line, "command_status"), "0");
    client.wait(15000);
    const std::string pdu = "001100039121F30000A705E8329BFD06\x1a";
    ASSERT_TRUE(eventually([&] { return modem.commands(pdu).size() >= 2; }, 60000))
        << stand.dir().read("log/kuvd.log") << stand.dir().read("log/connector.gsm")
        << commands_of(modem);
    EXPECT_EQ(modem.commands(pdu).size(), 2u);
    EXPECT_EQ(stand.stop(), 0);
    unsetenv("KUVLOCKDIR");
}

// While the queue the received messages are routed to is full, each one is refused at
// intake: it stays in the phone, listing after listing, and nothing is deleted. Once the
// daemon runs without the limit they go on and leave the store.
TEST(GsmDaemon, RefusedPolledMessagesStayInThePhone) {
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    kuvtest::NodePeer smsc("smpp-peer.js", {"server"});
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    int smsc_port = std::stoi(kuvtest::json_field(line, "port"));

    kuvtest::PtyModem modem;
    ASSERT_FALSE(modem.path().empty());
    modem.gsm(true);
    modem.echo(true);
    modem.on("AT", "\r\nOK\r\n");
    modem.store(1, 0, deliver("00", "05E8329BFD06"));
    modem.store(2, 1, deliver("04", "03414243"));
    kuvtest::TestDir locks;
    setenv("KUVLOCKDIR", locks.path().c_str(), 1);
    int key = 0x6f000000 | ((getpid() & 0xffff) << 8);
    kuvtest::KuvdStand stand(key, smsc_port, "alice secret ROUTE=gsm\n",
                             "ROUTING=routing.txt\n"
                             "CONNECTOR gsm <\nPROTOCOL=GSM\nTYPE=OUTGOING\nMODEM=" +
                                 modem.device() +
                                 "\nINSTANCES=1\nGSMSTORE=SM\nPOLLRECEIVE=1\n"
                                 "FORCE_DESTADDR_IN=4999\n>\n",
                             "", "MAXQUEUESIZE=0\n");
    stand.dir().write("routing.txt", "gsm out\n");
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");

    // Two whole listings after the first: each message was offered and refused at least twice.
    ASSERT_TRUE(eventually([&] { return modem.commands("AT+CMGL=4").size() >= 3; }, 60000))
        << stand.dir().read("log/kuvd.log") << commands_of(modem);
    EXPECT_TRUE(modem.commands("AT+CMGD").empty()) << commands_of(modem);
    EXPECT_EQ(modem.stored(), (std::vector<int>{1, 2}));
    std::string log = stand.dir().read("log/connector.gsm") + stand.dir().read("log/kuvd.log");
    EXPECT_NE(log.find("message 1 refused (17), kept in the modem"), std::string::npos) << log;
    EXPECT_NE(log.find("message 2 refused (17), kept in the modem"), std::string::npos) << log;
    EXPECT_EQ(stand.stop(), 0);

    std::string cfg = stand.dir().read("server.cfg");
    size_t at = cfg.find("MAXQUEUESIZE=0\n");
    ASSERT_NE(at, std::string::npos);
    stand.dir().write("server.cfg", cfg.erase(at, 15));
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    std::string both;
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(smsc.until("\"submit_sm\"", line, 30000))
            << stand.dir().read("log/kuvd.log") << commands_of(modem);
        both += line;
    }
    EXPECT_NE(both.find("hello"), std::string::npos) << both;
    EXPECT_NE(both.find("\"414243\""), std::string::npos) << both;
    ASSERT_TRUE(eventually([&] { return modem.stored().empty(); }));
    EXPECT_EQ(stand.stop(), 0);
    unsetenv("KUVLOCKDIR");
}

// The daemon stops twice with a message in hand: once while the phone has not answered the
// message's AT+CMGS, once while the instance rests between messages (MSGDELAY) and takes the
// next one only to be told to stop. Neither message is lost (nor leaked by the stopping
// instance): each goes out once the daemon runs again, and none goes out twice.
TEST(GsmDaemon, MessagesInHandAtAStopGoOutAfterTheRestart) {
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    kuvtest::PtyModem modem;
    ASSERT_FALSE(modem.path().empty());
    modem.gsm(true);
    modem.echo(true);
    modem.on("AT", "\r\nOK\r\n");
    modem.hold_submits(true);
    kuvtest::TestDir locks;
    setenv("KUVLOCKDIR", locks.path().c_str(), 1);
    int key = 0x70000000 | ((getpid() & 0xffff) << 8);
    kuvtest::KuvdStand stand(
        key, kuvtest::free_port(), "alice secret ROUTE=gsm\n",
        "CONNECTOR gsm <\nPROTOCOL=GSM\nTYPE=OUTGOING\nMODEM=" + modem.device() +
            "\nINSTANCES=1\nGSMSTORE=SM\nMSGDELAY=60\nFORCE_DESTADDRTON=1\n"
            "FORCE_DESTADDRNPI=1\n>\n");
    auto submit = [&] {
        kuvtest::NodePeer client("smpp-peer.js",
                                 {"client", std::to_string(stand.in_port()), "system_id=alice",
                                  "password=secret", "destination=123", "text=hello"});
        std::string line;
        bool answered = client.until("submit_sm_resp", line, 20000);
        client.wait(15000);
        return answered && kuvtest::json_field(line, "command_status") == "0";
    };
    auto log = [&] {
        return stand.dir().read("log/kuvd.log") + stand.dir().read("log/connector.gsm") +
               commands_of(modem);
    };

    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    ASSERT_TRUE(submit());
    ASSERT_TRUE(eventually([&] { return !modem.commands("AT+CMGS").empty(); })) << log();
    EXPECT_EQ(stand.stop(), 0);

    modem.hold_submits(false);
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    ASSERT_TRUE(eventually([&] { return modem.submitted() == 1; }, 60000)) << log();
    // The instance now rests six seconds before it takes the next message.
    ASSERT_TRUE(submit());
    EXPECT_EQ(stand.stop(), 0);

    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    ASSERT_TRUE(eventually([&] { return modem.submitted() >= 2; }, 60000)) << log();
    EXPECT_EQ(stand.stop(), 0);
    EXPECT_EQ(modem.submitted(), 2) << log();
    unsetenv("KUVLOCKDIR");
}

// An incoming line on a modem: each call is answered (RING, then CONNECT) and carries one
// session, here SMTP, which ends when the caller quits; the next call is answered the same
// way.
TEST(ModemDaemon, AnIncomingLineAnswersEveryCall) {
    kuvtest::PtyModem modem;
    ASSERT_FALSE(modem.path().empty());
    modem.on("AT", "\r\nOK\r\n");
    kuvtest::TestDir locks;
    setenv("KUVLOCKDIR", locks.path().c_str(), 1);
    int key = 0x6d000000 | ((getpid() & 0xffff) << 8) | 0x40;
    kuvtest::KuvdStand stand(key, kuvtest::free_port(), "alice secret ROUTE=out\n",
                             "LOGLEVEL=DEBUG\nCONNECTOR dialin <\nPROTOCOL=SMTP\nTYPE=INCOMING\n"
                             "INSTANCES=1\nADDRESS=127.0.0.1:" +
                                 std::to_string(kuvtest::free_port()) +
                                 "\nMODEM=" + modem.device() + "\nLOGLEVEL=DEBUG\n>\n");
    auto log = [&] {
        return stand.dir().read("log/general") + stand.dir().read("log/connector.dialin") +
               commands_of(modem);
    };
    // The lines the gateway wrote that begin with text (a reply's LF is left at the start of
    // the next line, as the modem's log splits at each CR).
    auto said = [&](const std::string &text) {
        size_t n = 0;
        for (const std::string &c : modem.commands())
            if (c.compare(c.rfind('\n') == std::string::npos ? 0 : c.rfind('\n') + 1, text.size(),
                          text) == 0)
                n++;
        return n;
    };
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    for (size_t call = 1; call <= 2; call++) {
        // The line is opened (its AT commands) before each call: the session's hang-up
        // closed it after the last.
        ASSERT_TRUE(eventually([&] { return said("AT&F") == call; })) << log();
        modem.send("\r\nRING\r\n\r\nCONNECT 9600\r\n");
        ASSERT_TRUE(eventually([&] { return said("220 ") == call; }, 15000))
            << "call " << call << "\n"
            << log();
        modem.send("QUIT\r\n");
        ASSERT_TRUE(eventually([&] { return said("221 ") == call; }, 15000))
            << "call " << call << "\n"
            << log();
        modem.send("\r\nNO CARRIER\r\n");
    }
    EXPECT_EQ(log().find("modem answer failed"), std::string::npos) << log();
    EXPECT_EQ(stand.stop(), 0);
    unsetenv("KUVLOCKDIR");
}

}  // namespace
