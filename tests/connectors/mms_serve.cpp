// The outgoing MMS connector's instance loop under the running engine, with python3 as push
// gateway: a WAP push entry is refused with 501, a report with a DLRADDRESS goes to that
// address over a connection of its own (closed afterwards) without the connector's
// credentials, and the entries around it keep to the connector's own peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "connectors/threads_fixture.h"
#include "foundation/memory.h"
#include "support/mmspeer.h"

namespace {

using kuvtest::MmsPeer;
using kuvtest::ThreadsTest;

const char kAccepted[] =
    "[{\"status\": 200, \"body\": \"<pap><push-response push-id=\\\"x\\\"><response-result "
    "code=\\\"1001\\\"/></push-response></pap>\"}]";
const char kNotified[] =
    "[{\"status\": 200, \"body\": \"<pap><resultnotification-response code=\\\"1000\\\"/>"
    "</pap>\"}]";

class MmsServe : public ThreadsTest {
   public:
    // An outgoing PAP connector to url with XAUTH credentials.
    connector_t *pap(const std::string &url) {
        connector_t *c = connector_create("ppg");
        c->type = CONNECTOR_TYPE_OUTGOING;
        c->protocol = PROTOCOL_PAP;
        c->conntype = CONNECTOR_CONNTYPE_TCP;
        c->instances = 1;
        c->qpriority = 3;
        c->default_vp = CONNECTOR_UNSET;
        c->default_dlr_in = c->force_dlr_in = -1;
        c->default_dlr_out = c->force_dlr_out = -1;
        c->full_url = url_create(url.c_str());
        c->urlhost = xstrdup(vbuf_tostring(&c->full_url->host));
        c->url = xstrdup(vbuf_tostring(&c->full_url->path));
        c->xauth = xstrdup("basic");
        c->authusername = xstrdup("vasp");
        c->authpassword = xstrdup("vpw");
        connector_add(c);
        made.push_back(c);
        return c;
    }
    // Queues an entry of the type on the connector as routing does.
    void queue(connector_t *c, int msgtype, const char *dlraddress = nullptr) {
        QE *qe = entry(connector_getdummychild(c));
        qe_option_replaceint(qe, QRP_KEY_MSGTYPE, msgtype);
        if (msgtype == 5) qe_option_replaceint(qe, QRP_KEY_STATUS, 1);
        if (dlraddress) qe_option_replace(qe, QRP_KEY_DLRADDRESS, dlraddress);
        qe_db_getid(qe);
        connector_addqe(c, qe);
    }
};

TEST_F(MmsServe, WapPushIsRefusedWith501) {
    MmsPeer ppg(dir, kAccepted, 1);
    connector_t *c = pap(ppg.url());
    queue(c, 9);
    queue(c, 7);
    start();
    // The push is refused without a request; the MMS after it goes through.
    EXPECT_EQ(ppg.finish(), 1);
    EXPECT_TRUE(log.contains("Invalid message type for outgoing MMS")) << "refusal logged";
    EXPECT_TRUE(eventually([&] { return log.contains("status ok, statuscode=1001"); }));
    stop();
    EXPECT_NE(ppg.request(0).find("<push-message"), std::string::npos) << ppg.request(0);
}

TEST_F(MmsServe, ReportGoesToItsOwnAddressOverItsOwnConnection) {
    MmsPeer ppg(dir, kAccepted, 2, "ppg");
    MmsPeer dlr(dir, kNotified, 1, "dlr");
    connector_t *c = pap(ppg.url());
    queue(c, 7);
    start();
    ASSERT_TRUE(eventually([&] { return log.contains("status ok, statuscode=1001"); }));
    queue(c, 5, dlr.url("/notify").c_str());
    ASSERT_TRUE(eventually([&] { return log.contains("status ok, statuscode=1000"); }));
    queue(c, 7);
    EXPECT_EQ(ppg.finish(), 2);
    EXPECT_EQ(dlr.finish(), 1);
    stop();
    std::string report = dlr.request(0);
    EXPECT_EQ(report.rfind("POST /notify HTTP/1.1\r\n", 0), 0u) << report.substr(0, 200);
    EXPECT_EQ(report.find("Authorization"), std::string::npos) << report.substr(0, 400);
    EXPECT_NE(report.find("resultnotification-message"), std::string::npos) << report;
    // The connector's peer gets the credentials, and the entry after the report a connection
    // of its own: the one before was dropped for the report.
    EXPECT_NE(ppg.request(1).find("Authorization: Basic dmFzcDp2cHc=\r\n"), std::string::npos)
        << ppg.request(1).substr(0, 400);
    EXPECT_NE(ppg.client_port(0), ppg.client_port(1));
    EXPECT_TRUE(log.contains("has DLRADDRESS " + dlr.url("/notify")));
}

// A peer that takes the connection and the request and never answers: the instance waits in
// the reply's read (25 s) when the stop comes. The stop wakes it by shutting the connection
// down and joins it; it does not wait its whole bound and leave the thread running.
TEST_F(MmsServe, StopEndsAnInstanceWaitingForASilentPeer) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(lfd, 4), 0);
    socklen_t len = sizeof sa;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len);
    connector_t *c = pap("http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/ppg");
    queue(c, 7);
    start();
    connectorchild_t *cc = nullptr;
    ASSERT_TRUE(eventually([&] {
        cc = instance(c);
        return cc && log.contains("path /ppg");
    }));
    connector_shutdown();
    started = false;
    EXPECT_FALSE(log.contains("Leftover threads")) << "the waiting instance was left running";
    EXPECT_EQ(cc_getstate(cc), ZOTTHREADSTATE_DEAD);
    EXPECT_EQ(pbuf_size(zotthread_table), 0);
    EXPECT_EQ(connector_clear_leftovers(), 0);
    close(lfd);
}

}  // namespace
