// Named HTTP services against python3 peers on 127.0.0.1: failover over the alternatives of
// an endpoint, results that tell transfer failures, HTTP errors and requests never sent
// apart, the hold-off of failing alternatives, time-outs, SERVICE sections and stopping.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connector.h"
#include "foundation/dynconf3.h"
#include "foundation/vbuf.h"
#include "services/service.h"
#include "support/httprecorder.h"
#include "support/httpserver.h"
#include "support/logcapture.h"
#include "support/ports.h"
#include "support/testdir.h"
#include "support/tlscerts.h"

namespace {

// Where nothing listens, as an alternative ("host:port", no scheme: HTTP).
std::string down() {
    return "127.0.0.1:" + std::to_string(kuvtest::free_port());
}

// An endpoint of alternatives, tried in this order.
std::string alts(const std::vector<std::string> &list) {
    std::string address = "http://";
    for (auto &a : list) address += "|" + a;
    return address;
}

// A service registered under a name of its own, so that no breaker state carries over.
service_t *fresh(const std::string &address) {
    static int n = 0;
    return services_register(("svc" + std::to_string(++n)).c_str(), address.c_str(), 1);
}

int perform(service_t *s, std::string *reply = nullptr, const char *body = "{ \"a\": 1 }") {
    vbuf_t r;
    vbuf_init0(&r);
    int rc = service_perform(s, nullptr, "/credits/update", nullptr, body, &r);
    if (reply) *reply = r.ptr ? std::string(r.ptr, r.len) : "";
    vbuf_freeptr(&r);
    return rc;
}

class Services : public ::testing::Test {
   protected:
    void SetUp() override { services_init(); }
    void TearDown() override { services_cleanup(); }
    kuvtest::TestDir dir_;
    kuvtest::HttpRecorder ok_{dir_, R"({"/": [[200, "fine"]]})", "ok.log"};
    kuvtest::HttpRecorder bad_{dir_, R"({"/": [[500, "broken"]]})", "bad.log"};
};

// The alternatives are tried in order until one answers below 400; the result is that of the
// last one tried.
TEST_F(Services, AlternativesAreTriedInOrder) {
    ASSERT_GT(ok_.port(), 0);
    ASSERT_GT(bad_.port(), 0);
    std::string ok = ok_.url().substr(7), bad = bad_.url().substr(7), gone = down();
    struct Case {
        std::string address;
        int rc;
        size_t ok_hits, bad_hits;
    } cases[] = {
        {alts({gone, ok}), 0, 1, 0},      // first down, second answers
        {alts({bad, ok}), 0, 1, 1},       // first refuses, second answers
        {alts({ok, bad}), 0, 1, 0},       // the first answering ends the request
        {"http://" + gone, 7, 0, 0},      // not reached
        {alts({gone, down()}), 7, 0, 0},  // all down
        {bad_.url(), -500, 0, 1},         // HTTP error
        {alts({gone, bad}), -500, 0, 1},  // the last one tried gives the result
        {alts({bad, gone}), 7, 0, 1},
    };
    for (const auto &c : cases) {
        size_t ok_before = ok_.requests().size(), bad_before = bad_.requests().size();
        std::string reply;
        EXPECT_EQ(perform(fresh(c.address), &reply), c.rc) << c.address;
        EXPECT_EQ(ok_.requests().size() - ok_before, c.ok_hits) << c.address;
        EXPECT_EQ(bad_.requests().size() - bad_before, c.bad_hits) << c.address;
        if (c.rc == 0) {
            EXPECT_EQ(reply, "fine") << c.address;
        }
    }
}

// A POST carries the JSON body and its type; a GET appends the URL arguments right after the
// action; trailing "/" of the address are dropped. Each try is written to the service's log.
TEST_F(Services, RequestsAndTheirLog) {
    kuvtest::LogCapture log;
    std::string address = alts({bad_.url().substr(7), ok_.url().substr(7) + "/"});
    service_t *s = services_register("shop", address.c_str(), 1);
    EXPECT_EQ(perform(s, nullptr, "{ \"userid\": 7 }"), 0);
    auto posts = ok_.requests();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_NE(posts[0].find("\"method\": \"POST\", \"target\": \"/credits/update\""),
              std::string::npos)
        << posts[0];
    EXPECT_NE(posts[0].find("\"content-type\": \"application/json\""), std::string::npos);
    EXPECT_NE(posts[0].find("\"body\": \"{ \\\"userid\\\": 7 }\""), std::string::npos);

    vbuf_t reply;
    vbuf_init0(&reply);
    EXPECT_EQ(service_perform(service_find("shop"), nullptr, "/qe/queuesize", "?connector=c1",
                              nullptr, &reply),
              0);
    EXPECT_EQ(std::string(reply.ptr, reply.len), "fine");
    vbuf_freeptr(&reply);
    auto gets = ok_.requests();
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_NE(gets[1].find("\"method\": \"GET\", \"target\": \"/qe/queuesize?connector=c1\""),
              std::string::npos)
        << gets[1];

    std::vector<std::string> lines;
    for (auto &l : log.lines())
        if (l.name == "shop") lines.push_back(l.msg);
    // The scheme stays part of the address asked.
    std::string bad = bad_.url(), ok = ok_.url();
    while (!bad.empty() && bad.back() == '/') bad.pop_back();
    while (!ok.empty() && ok.back() == '/') ok.pop_back();
    std::vector<std::string> want = {
        "POST " + bad + "/credits/update POSTDATA:{ \"userid\": 7 }\n",
        "HTTP_STATUS:500 RESPONSE:broken\n",
        "POST " + ok + "/credits/update POSTDATA:{ \"userid\": 7 }\n",
        "HTTP_STATUS:200 RESPONSE:fine\n",
        "GET " + ok + "/qe/queuesize?connector=c1\n",
        "HTTP_STATUS:200 RESPONSE:fine\n",
    };
    EXPECT_EQ(lines, want);
}

// A failing alternative is held off: the next requests skip it, and with nothing left to try
// the request is not sent at all, which the result says apart from a time-out.
TEST_F(Services, FailingAlternativesAreHeldOff) {
    service_t *pair = fresh(alts({bad_.url().substr(7), ok_.url().substr(7)}));
    service_t *alone = fresh(bad_.url());
    service_t *gone = fresh("http://" + down());
    EXPECT_EQ(perform(pair), 0);
    EXPECT_EQ(perform(pair), 0);
    EXPECT_EQ(perform(alone), -500);
    EXPECT_EQ(perform(alone), SERVICE_NOT_TRIED);
    EXPECT_EQ(bad_.requests().size(), 2u);  // once through each service
    EXPECT_EQ(ok_.requests().size(), 2u);
    EXPECT_EQ(perform(gone), 7);
    EXPECT_EQ(perform(gone), SERVICE_NOT_TRIED);
}

// A peer that takes the request and never answers: the total time-out ends it with 28, the
// code after which the peer may have acted on the request.
TEST_F(Services, APeerThatNeverAnswersTimesOut) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    EXPECT_EQ(perform(fresh(silent)), 28);
    close(fd);
}

// A request on behalf of a connection is logged under its name, and a connection asked to end
// aborts its transfer (42) instead of waiting for the peer.
TEST_F(Services, AConnectionNamesItsRequestsAndEndsThem) {
    kuvtest::LogCapture log;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    std::string silent = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    connector_t connector{};
    connectorchild_t cc{};
    cc.connector = &connector;
    cc.nameno = const_cast<char *>("(smsc1,0)");
    service_t *s = services_register("conn", ok_.url().c_str(), 1);
    EXPECT_EQ(service_perform(s, &cc, "/qe/next", nullptr, "{}", nullptr), 0);
    EXPECT_TRUE(log.contains("(smsc1,0) POST " + ok_.url() + "qe/next POSTDATA:{}"));
    cc.flags = CC_FLAG_TERMINATE;
    services_register("conn", ("http://" + silent).c_str(), 1);
    EXPECT_EQ(service_perform(s, &cc, "/qe/next", nullptr, "{}", nullptr), 42);
    close(fd);
}

// A request is awaited while a session on the instance closes or a refresh is asked for; one
// aborted because the instance ends leaves the endpoint to the next request instead of
// holding it off.
TEST_F(Services, AnAbortedRequestLeavesTheEndpointInService) {
    kuvtest::HttpRecorder slow(dir_, R"({"/": [[200, "slow", 1000], [200, "late", 20000],
                                              [200, "fine"]]})",
                               "slow.log");
    connector_t connector{};
    connectorchild_t cc{};
    cc.connector = &connector;
    cc.nameno = const_cast<char *>("(smsc1,0)");
    service_t *s = fresh(slow.url());
    auto request = [&](std::string *reply) {
        vbuf_t r;
        vbuf_init0(&r);
        int rc = service_perform(s, &cc, "/qe/next", nullptr, "{}", &r);
        *reply = r.ptr ? std::string(r.ptr, r.len) : "";
        vbuf_freeptr(&r);
        return rc;
    };
    std::string reply;
    cc_setflags(&cc, CC_FLAG_ABORT | CC_FLAG_REFRESH);
    EXPECT_EQ(request(&reply), 0);
    EXPECT_EQ(reply, "slow");
    std::thread ender([&] {
        if (slow.wait_for("/qe/next", 2)) cc_setflags(&cc, CC_FLAG_TERMINATE);
    });
    EXPECT_EQ(request(&reply), 42);
    ender.join();
    cc_clearflags(&cc, CC_FLAG_TERMINATE);
    EXPECT_EQ(request(&reply), 0);
    EXPECT_EQ(reply, "fine");
    EXPECT_EQ(slow.requests().size(), 3u);
}

// SERVICE sections become services with their endpoint; unknown names and a NULL service give
// nothing; a stopped service sends nothing.
TEST_F(Services, SectionsRegisterAndStopEndsRequests) {
    dynconf3_init();
    dir_.write("server.cfg",
               "SERVICE credits <\nURL=" + alts({bad_.url().substr(7), ok_.url().substr(7)}) +
                   "\nINSTANCES=2\n>\nSERVICE queue <\nURL=" + ok_.url() + "\n>\n");
    dynconf3_t *dc = dynconf3_new();
    ASSERT_EQ(dynconf3_parsefile(dc, dir_.file("server.cfg").c_str(), 0), 0);
    EXPECT_EQ(services_create_all(dc), 0);
    dynconf3_free(dc);
    dynconf3_destroy();
    service_t *credits = service_find("credits");
    ASSERT_NE(credits, nullptr);
    ASSERT_NE(service_find("queue"), nullptr);
    EXPECT_EQ(service_find("other"), nullptr);
    EXPECT_EQ(service_find(nullptr), nullptr);
    EXPECT_EQ(perform(nullptr), SERVICE_NOT_TRIED);
    EXPECT_EQ(perform(credits), 0);
    EXPECT_EQ(bad_.requests().size(), 1u);

    // Registering the name again replaces the endpoint of the same service.
    EXPECT_EQ(services_register("queue", bad_.url().c_str(), 1), service_find("queue"));
    EXPECT_EQ(perform(service_find("queue")), -500);

    // Callers at once on a service of two instances all get through.
    std::vector<std::thread> callers;
    int rcs[4] = {-1, -1, -1, -1};
    for (int &rc : rcs) callers.emplace_back([&rc, credits] { rc = perform(credits); });
    for (auto &t : callers) t.join();
    for (int rc : rcs) EXPECT_EQ(rc, 0);

    services_stop_all();
    size_t before = ok_.requests().size();
    EXPECT_EQ(perform(credits), SERVICE_NOT_TRIED);
    EXPECT_EQ(ok_.requests().size(), before);
}

// Reads cfg as the configuration's SERVICE sections.
void register_sections(kuvtest::TestDir &dir, const std::string &cfg) {
    dynconf3_init();
    dir.write("server.cfg", cfg);
    dynconf3_t *dc = dynconf3_new();
    ASSERT_NE(dc, nullptr) << cfg;
    EXPECT_EQ(services_create_all(dc), 0);
    dynconf3_free(dc);
    dynconf3_destroy();
}

// An https endpoint is asked over TLS, its certificate checked by SSL_CAFILE (or else by the
// system's list, which does not know the test's authority).
TEST_F(Services, HttpsGoesOverTls) {
    kuvtest::TlsCerts certs(dir_.path());
    kuvtest::HttpRecorder tls(dir_, R"({"/": [[200, "secret kept"]]})", "tls.log",
                              certs.server_file());
    ASSERT_GT(tls.port(), 0);
    register_sections(dir_, "SERVICE checked <\nURL=" + tls.url() +
                                "\nSSL_CAFILE=" + certs.ca_file() +
                                "\n>\nSERVICE unknown <\nURL=" + tls.url() + "\n>\n");
    std::string reply;
    EXPECT_EQ(perform(service_find("checked"), &reply), 0);
    EXPECT_EQ(reply, "secret kept");
    EXPECT_EQ(tls.with("/credits/update").size(), 1u);
    EXPECT_EQ(perform(service_find("unknown")), 60);
    EXPECT_EQ(tls.with("/credits/update").size(), 1u);
}

// A reply longer than MAXREPLY ends the transfer (23) and the log says why.
TEST_F(Services, RepliesAreBounded) {
    kuvtest::LogCapture log;
    std::string big(3000, 'x');
    kuvtest::HttpRecorder peer(dir_, R"({"/": [[200, ")" + big + R"("]]})", "big.log");
    register_sections(dir_, "SERVICE small <\nURL=" + peer.url() +
                                "\nMAXREPLY=1000\n>\nSERVICE large <\nURL=" + peer.url() + "\n>\n");
    EXPECT_EQ(perform(service_find("small")), 23);
    EXPECT_TRUE(log.contains("CURL_CODE:23 REPLY_LONGER_THAN:1000"));
    std::string reply;
    EXPECT_EQ(perform(service_find("large"), &reply), 0);
    EXPECT_EQ(reply, big);
}

// With INSTANCES 2, a third caller waits for a handle: the peer never sees three requests at
// once, and the third arrives once one of the first two is answered.
TEST_F(Services, AThirdCallerWaitsForAHandle) {
    std::mutex m;
    std::condition_variable cv;
    int inflight = 0, most = 0, seen = 0;
    bool open = false;
    kuvtest::HttpServer peer([&](const kuvtest::HttpRequest &) {
        std::unique_lock<std::mutex> g(m);
        seen++;
        most = std::max(most, ++inflight);
        cv.notify_all();
        cv.wait_for(g, std::chrono::seconds(8), [&] { return open; });
        inflight--;
        return kuvtest::HttpResponse{200, "ok"};
    });
    service_t *s = services_register("pair", peer.url().c_str(), 2);
    std::vector<std::thread> callers;
    int rcs[3] = {-1, -1, -1};
    for (int &rc : rcs) callers.emplace_back([&rc, s] { rc = perform(s); });
    {
        std::unique_lock<std::mutex> g(m);
        EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(8), [&] { return inflight == 2; }));
    }
    // A third request, were it let through, has time to arrive meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(seen, 2);
        open = true;
    }
    cv.notify_all();
    for (auto &t : callers) t.join();
    for (int rc : rcs) EXPECT_EQ(rc, 0);
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(most, 2);
    peer.stop();
}

TEST(ServicesRegistry, NothingBeforeTheRegistryExists) {
    EXPECT_EQ(service_find("credits"), nullptr);
    services_stop_all();
    services_cleanup();
}

}  // namespace
