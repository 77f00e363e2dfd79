// The queue-entry store over a named HTTP service (BACKEND_QE naming a SERVICE section),
// through kuvd: a python3 web peer (support/http-recorder.py) plays the service, records each
// request and hands out one message of its own when the outgoing connector asks for its next.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/httprecorder.h"
#include "support/nodepeer.h"

namespace {

TEST(QeServiceE2e, MessagesAreStoredFetchedAndRemovedThroughTheService) {
    std::string why = kuvtest::NodePeer::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    kuvtest::NodePeer smsc{"smpp-peer.js", {"server"}};
    std::string line;
    ASSERT_TRUE(smsc.until("listening", line, 15000));
    int smsc_port = std::stoi(kuvtest::json_field(line, "port"));
    kuvtest::TestDir peerdir;
    // The service starts with a message of its own queued for the outgoing connector.
    kuvtest::HttpRecorder service(
        peerdir, "qe-service.py",
        std::vector<std::string>{
            R"({"out": [{"ID": "7700001", "SOURCEADDR": "4900", "DESTADDR": "4952", "MESSAGE": "from the store"}]})"},
        "queue.log");
    ASSERT_GT(service.port(), 0);
    int key = 0x67000000 | ((getpid() & 0xffff) << 8);
    kuvtest::KuvdStand kuvd(key, smsc_port, "alice secret ROUTE=out\n",
                            "PERSISTFILES=1\nBACKEND_QE=queue\nSERVICE queue <\nURL=" +
                                service.url() + "\nINSTANCES=2\n>\n");
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    kuvtest::NodePeer client("smpp-peer.js",
                             {"client", std::to_string(kuvd.in_port()), "system_id=alice",
                              "password=secret", "destination=4951"});
    ASSERT_TRUE(client.until("submit_sm_resp", line, 20000));
    EXPECT_EQ(kuvtest::json_field(line, "command_status"), "0")
        << kuvd.dir().read("log/general") << kuvd.dir().read("log/connector.in")
        << kuvd.dir().read("log/service.queue");
    client.wait(15000);
    // Both reach the SMSC, in whichever order the service hands them out.
    auto submitted = [&](const std::string &dest) {
        for (const std::string &l : smsc.seen())
            if (l.find("\"submit_sm\"") != std::string::npos && l.find(dest) != std::string::npos)
                return l;
        return std::string();
    };
    for (int i = 0; i < 40 && (submitted("4951").empty() || submitted("4952").empty()); i++)
        smsc.line(line, 1000);
    EXPECT_FALSE(submitted("4951").empty()) << kuvd.dir().read("log/service.queue");
    EXPECT_NE(submitted("4952").find("from the store"), std::string::npos)
        << kuvd.dir().read("log/service.queue");

    // The fetched message is removed once sent.
    ASSERT_TRUE(service.wait_for("7700001", 1)) << kuvd.dir().read("log/service.queue");
    EXPECT_EQ(kuvd.stop(), 0);

    auto stored = service.with("/qe/store");
    ASSERT_FALSE(stored.empty());
    EXPECT_NE(stored[0].find("4951"), std::string::npos) << stored[0];
    EXPECT_NE(stored[0].find(R"(\"connector\": \"out\")"), std::string::npos) << stored[0];
    EXPECT_FALSE(service.with("/qe/next").empty());
    auto removed = service.with("/qe/remove");
    bool fetched_removed = false;
    for (const std::string &r : removed) fetched_removed |= r.find("7700001") != std::string::npos;
    EXPECT_TRUE(fetched_removed);
    std::string log = kuvd.dir().read("log/service.queue");
    EXPECT_NE(log.find("POST " + service.url("/qe/store")), std::string::npos) << log;
}

}  // namespace
