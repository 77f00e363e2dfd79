// The GSM connector's dialogue with a PDU-mode phone played on a pseudo-terminal: the
// initialisation, sending a TPDU with AT+CMGS, the modem's refusal, and the poll that hands
// on stored messages and deletes only those it may.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "connectors/connector-session.h"
#include "connectors/connector-split.h"
#include "connectors/connector.h"
#include "foundation/io.h"
#include "foundation/memory.h"
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "support/engine_standin.h"
#include "support/logcapture.h"
#include "support/ptymodem.h"
#include "support/testdir.h"
#include "webmail/webmail.h"

namespace {

using Strings = std::vector<std::string>;

// SMS-DELIVER from 1234 as a modem stores it (with an empty centre field).
std::string deliver(const char *dcs, const char *ud) {
    // The centre field is the empty 00. Then come first octet 04, the originator 04812143 (four
    // digits, type octet 81, each pair swapped, so 2143 reads 1234), protocol 00, the coding and
    // seven timestamp octets. The caller's ud must begin with its own length octet.
    return std::string("00") + "04" + "04812143" + "00" + dcs + "21302140000000" + ud;
}

// A PDU record of hello to 123 (TON 1, NPI 1), with its entry (owned by the test).
qepdu_t *hello(QE **qe) {
    *qe = qe_create();
    // TON 1 and NPI 1 make the address type octet 91, so 123 goes out as 039121F3.
    qe_option_replaceint(*qe, QRP_KEY_DESTADDRTON, 1);
    qe_option_replaceint(*qe, QRP_KEY_DESTADDRNPI, 1);
    qepdu_t *pdu = qepdu_create();
    // The record only points at the entry. Freeing the record leaves the entry alive, so each test
    // frees the entry itself with qe_free0.
    pdu->qe = *qe;
    pdu->charcode = 1;
    vbuf_append(&pdu->destaddr, "123");
    vbuf_append(&pdu->msg, "hello");
    return pdu;
}

// SetUp builds the connector, child and thread against the played modem but does not talk to it;
// each test opens the dialogue with gsm_init.
class GsmModem : public ::testing::Test {
   protected:
    kuvtest::TestDir dir;
    kuvtest::PtyModem modem;
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;
    connectorthread_t *ct = nullptr;

    void SetUp() override {
        ASSERT_FALSE(modem.path().empty());
        // The environment is shared by the whole process, so TearDown unsets this before the next
        // fixture names its own folder.
        setenv("KUVLOCKDIR", dir.path().c_str(), 1);
        modem.gsm(true);
        modem.echo(true);
        modem.on("AT", "\r\nOK\r\n");
        c = connector_create("gsm");
        c->protocol = PROTOCOL_GSM;
        c->modem = xstrdup(modem.device().c_str());
        c->gsmstore = xstrdup("SM");
        gsm_func_setup(c);
        cc = connector_createchild(c);
        if (!cc->FD) cc->FD = fd_create();
        // The line must be a heap string of its own: the old one is released before the
        // pseudo-terminal's path takes its place.
        zot_free(cc->FD->line);
        cc->FD->line = xstrdup(modem.path().c_str());
        ct = connectorthread_create(cc, 0);
    }
    void TearDown() override {
        modem_disconnect(cc, 0);
        connectorthread_free(ct);
        // The thread goes first because it was created on the child. The child is not freed
        // directly but put on the connector's deathrow before connector_free.
        pbuf_append(c->deathrow, cc);
        connector_free(c);
        unsetenv("KUVLOCKDIR");
    }
};

TEST_F(GsmModem, InitialisesAndSendsOnePdu) {
    ASSERT_EQ(gsm_init(ct), 0);
    Strings after_open;
    Strings all = modem.commands();
    // Opening the terminal may send commands of its own, so the comparison starts at ATE0.
    auto at = std::find(all.begin(), all.end(), "ATE0");
    ASSERT_NE(at, all.end());
    after_open.assign(at, all.end());
    EXPECT_EQ(after_open, (Strings{"ATE0", "AT+CPMS=\"SM\",\"SM\",\"SM\"", "AT+CMGF=0"}));

    QE *qe = nullptr;
    EXPECT_EQ(gsm_send(ct, hello(&qe)), 0);
    // AT+CMGS counts the TPDU's octets without the centre field: 30 digits after the leading 00
    // make 15.
    EXPECT_EQ(modem.commands("AT+CMGS"), Strings{"AT+CMGS=15"});
    // After centre 00: first octet 11, reference 00, address 039121F3, protocol 00, coding 00,
    // validity A7, length 05, hello packed in five octets, then Ctrl-Z to end the input.
    EXPECT_EQ(modem.commands("00"), Strings{"001100039121F30000A705E8329BFD06\x1a"});
    qe_free0(qe);
}

// The same phone behind a modem server (ADDRESS instead of MODEM): the connector connects,
// initialises it and sends a PDU over the connection.
TEST(GsmModemTcp, InitialisesAndSendsOnePduOverTcp) {
    kuvtest::TestDir dir;
    kuvtest::PtyModem modem{kuvtest::PtyModem::Tcp{}};
    ASSERT_GT(modem.port(), 0);
    modem.gsm(true);
    modem.echo(true);
    modem.on("AT", "\r\nOK\r\n");
    connector_t *c = connector_create("gsm");
    c->protocol = PROTOCOL_GSM;
    c->conntype = CONNECTOR_CONNTYPE_TCP;
    c->full_url = url_create(("127.0.0.1:" + std::to_string(modem.port())).c_str());
    ASSERT_NE(c->full_url, nullptr);
    c->gsmstore = xstrdup("SM");
    gsm_func_setup(c);
    connectorchild_t *cc = connector_createchild(c);
    if (!cc->FD) cc->FD = fd_create();
    connectorthread_t *ct = connectorthread_create(cc, 0);

    ASSERT_EQ(gsm_init(ct), 0);
    // Here the whole list is compared, so nothing may be sent before ATE0 on a TCP connection.
    EXPECT_EQ(modem.commands(), (Strings{"ATE0", "AT+CPMS=\"SM\",\"SM\",\"SM\"", "AT+CMGF=0"}));
    QE *qe = nullptr;
    EXPECT_EQ(gsm_send(ct, hello(&qe)), 0);
    EXPECT_EQ(modem.commands("AT+CMGS"), Strings{"AT+CMGS=15"});
    EXPECT_EQ(modem.commands("00"), Strings{"001100039121F30000A705E8329BFD06\x1a"});
    qe_free0(qe);

    connector_disconnect(cc);
    connectorthread_free(ct);
    pbuf_append(c->deathrow, cc);
    connector_free(c);
}

TEST_F(GsmModem, ModemErrorFailsTheSend) {
    ASSERT_EQ(gsm_init(ct), 0);
    // Only the first submission is refused, so the second send below shows that the session
    // survives a modem error.
    modem.fail_submits(1);
    kuvtest::LogCapture log;
    QE *qe = nullptr;
    qepdu_t *pdu = hello(&qe);
    EXPECT_EQ(gsm_send(ct, pdu), 13);
    qepdu_free(pdu);  // a failed send leaves the record to the caller
    qe_free0(qe);
    EXPECT_TRUE(log.contains("modem error: `+CMS ERROR: 500'"));
    // The next one goes.
    EXPECT_EQ(gsm_send(ct, hello(&qe)), 0);
    qe_free0(qe);
}

TEST_F(GsmModem, PollHandsOnReceivedAndDeletesWhatItMay) {
    ASSERT_EQ(gsm_init(ct), 0);
    modem.store(1, 0, deliver("00", "05E8329BFD06"));
    modem.store(2, 1, deliver("04", "03414243"));
    // Status 3 marks a stored message that was sent, so the poll deletes it without handing it to
    // the engine.
    modem.store(3, 3, "001100039121F30000A705E8329BFD06");
    {
        // The engine refuses (a full queue): nothing is deleted but the sent copy.
        kuvtest::EngineRecorder rec;
        rec.handle_received_result = 11;
        gsm_poll(ct, nullptr);
        EXPECT_EQ(rec.of("connector_handle_received").size(), 2u);
        EXPECT_EQ(modem.commands("AT+CMGD="), Strings{"AT+CMGD=3"});
        EXPECT_EQ(modem.stored(), (std::vector<int>{1, 2}));
    }
    // This recorder has no refusal set, so the two messages left by the first poll are handed on
    // again and can now be deleted.
    kuvtest::EngineRecorder rec;
    gsm_poll(ct, nullptr);
    auto got = rec.of("connector_handle_received");
    ASSERT_EQ(got.size(), 2u);
    int len = 0;
    const char *text = qe_option_get2(got[0]->qe, QRP_KEY_MESSAGE, &len);
    EXPECT_EQ(std::string(text, size_t(len)), "hello");
    text = qe_option_get2(got[1]->qe, QRP_KEY_MESSAGE, &len);
    EXPECT_EQ(std::string(text, size_t(len)), "ABC");
    // The modem's command list runs on across both polls, hence the deletion of 3 from the first
    // one at its head.
    EXPECT_EQ(modem.commands("AT+CMGD="), (Strings{"AT+CMGD=3", "AT+CMGD=1", "AT+CMGD=2"}));
    EXPECT_TRUE(modem.stored().empty());
}

TEST_F(GsmModem, UndecodableMessageIsLoggedAndDeleted) {
    ASSERT_EQ(gsm_init(ct), 0);
    // The PDU ends right after the originator's address, with no protocol, coding, timestamp or
    // user data.
    modem.store(7, 0, "000404812143");
    kuvtest::EngineRecorder rec;
    kuvtest::LogCapture log;
    gsm_poll(ct, nullptr);
    EXPECT_TRUE(rec.of("connector_handle_received").empty());
    EXPECT_TRUE(log.contains("000404812143"));
    // Left in the store, the message would fail again at the next poll; once it is deleted, the
    // logged digits are what remains of it.
    EXPECT_EQ(modem.commands("AT+CMGD="), Strings{"AT+CMGD=7"});
}

}  // namespace
