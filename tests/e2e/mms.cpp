// Outgoing MMS connectors in the real daemon: a message submitted over SMPP is routed to an
// MM7 connector, posted to python3 as the MMS centre, and the centre's answer decides the
// receipt the submitter gets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "e2e/kuvd_stand.h"
#include "support/mmspeer.h"
#include "support/nodepeer.h"

namespace {

const char kSubmitRsp[] =
    "<?xml version=\\\"1.0\\\"?><env:Envelope "
    "xmlns:env=\\\"http://schemas.xmlsoap.org/soap/envelope/\\\"><env:Body><SubmitRsp>"
    "<MM7Version>5.3.0</MM7Version><Status><StatusCode>1000</StatusCode></Status>"
    "<MessageID>mmsc-77</MessageID></SubmitRsp></env:Body></env:Envelope>";
const char kFault4001[] =
    "<?xml version=\\\"1.0\\\"?><env:Envelope "
    "xmlns:env=\\\"http://schemas.xmlsoap.org/soap/envelope/\\\"><env:Body><env:Fault>"
    "<faultcode>env:Server</faultcode><faultstring>4001 refused</faultstring></env:Fault>"
    "</env:Body></env:Envelope>";

class MmsDaemon : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    static int key(int n) { return 0x6b000000 | ((getpid() & 0xffff) << 8) | n; }
    // Without DLR_SUPPORT the centre's answer is final: the receipt comes with it rather than
    // with the centre's own delivery report.
    static std::string connector(const std::string &name, const std::string &protocol,
                                 const std::string &url) {
        return "CONNECTOR " + name + " <\nPROTOCOL=" + protocol +
               "\nTYPE=OUTGOING\nINSTANCES=1\nDLR_SUPPORT=0\nADDRESS=" + url + "\n>\n";
    }
    // Submits text as alice with a receipt asked for; the receipt's text.
    static std::string submit_and_receipt(kuvtest::KuvdStand &stand, const std::string &text) {
        kuvtest::NodePeer client("smpp-peer.js",
                                 {"client", std::to_string(stand.in_port()), "system_id=alice",
                                  "password=secret", "receipt=1", "text=" + text});
        std::string line;
        EXPECT_TRUE(client.until("submit_sm_resp", line, 20000));
        EXPECT_TRUE(client.until("\"deliver_sm\"", line, 30000))
            << stand.dir().read("log/connector.mm7");
        client.wait(15000);
        return line;
    }
};

// The centre takes the message: the submitter's receipt says DELIVRD, and the request was an
// MM7 SubmitReq over HTTP/1.0 to the configured path with the text as a part.
TEST_F(MmsDaemon, SubmitRspDeliversTheMessage) {
    kuvtest::TestDir peerdir;
    kuvtest::MmsPeer mmsc(peerdir,
                          "[{\"status\": 200, \"body\": \"" + std::string(kSubmitRsp) + "\"}]", 1);
    ASSERT_GT(mmsc.port(), 0);
    kuvtest::KuvdStand stand(key(1), kuvtest::free_port(), "alice secret ROUTE=mm7\n",
                             connector("mm7", "MM7", mmsc.url("/mm7")));
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    std::string receipt = submit_and_receipt(stand, "hello mms");
    EXPECT_NE(receipt.find("DELIVRD"), std::string::npos) << receipt;
    EXPECT_EQ(mmsc.finish(), 1);
    std::string req = mmsc.request(0);
    EXPECT_EQ(req.rfind("POST /mm7 HTTP/1.0\r\n", 0), 0u) << req.substr(0, 200);
    EXPECT_NE(req.find("<SubmitReq"), std::string::npos) << req;
    EXPECT_NE(req.find("hello mms"), std::string::npos) << req;
    EXPECT_EQ(stand.stop(), 0);
}

// A Fault with 4001 fails the message at once: the receipt is not DELIVRD and the centre saw
// one request.
TEST_F(MmsDaemon, FaultFailsTheMessageWithoutRetries) {
    kuvtest::TestDir peerdir;
    kuvtest::MmsPeer mmsc(peerdir,
                          "[{\"status\": 500, \"body\": \"" + std::string(kFault4001) + "\"}]", 1);
    ASSERT_GT(mmsc.port(), 0);
    kuvtest::KuvdStand stand(key(2), kuvtest::free_port(), "alice secret ROUTE=mm7\n",
                             connector("mm7", "MM7", mmsc.url("/mm7")));
    ASSERT_TRUE(stand.start()) << stand.dir().read("kuvd.out");
    std::string receipt = submit_and_receipt(stand, "refused mms");
    EXPECT_EQ(receipt.find("DELIVRD"), std::string::npos) << receipt;
    EXPECT_NE(stand.dir().read("log/connector.mm7").find("4001"), std::string::npos)
        << stand.dir().read("log/connector.mm7");
    EXPECT_EQ(stand.stop(), 0);
    EXPECT_EQ(mmsc.finish(), 1);
}

}  // namespace
