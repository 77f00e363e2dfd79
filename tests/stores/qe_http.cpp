// The queue-entry store over an HTTP service, against a small queue service on loopback that
// keeps entries per connector: request layout, the store/next/remove/queue-size round trip,
// and every way a call can fail (HTTP error status, dropped connection, time-out, refused
// connection, no service) reported as the Part's results.
#include <gtest/gtest.h>
#include <json-parser/json.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "connectors/connector-types.h"
#include "foundation/memory.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/kuvd.h"
#include "stores/qe-db.h"
#include "stores/qe-http.h"
#include "support/httpserver.h"
#include "support/services.h"

namespace {

using kuvtest::HttpRequest;
using kuvtest::HttpResponse;

// Puts back the escapes that the JSON parser removed. Quote and backslash are enough for the texts
// these tests send: hello "world" becomes hello \"world\".
std::string json_escape(const char *s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) {
        if (s[i] == '"' || s[i] == '\\') out += '\\';
        out += s[i];
    }
    return out;
}

// A queue service: "/qe/store" keeps the "qe" object per connector, "/qe/next" hands out the
// oldest as a flat object, "/qe/remove" records what was removed, "/qe/queuesize" counts.
class QueueService {
   public:
    enum Mode { OK, STATUS_500, STATUS_404, DROP, HANG, SLOW, GARBAGE };
    // Atomic because a test changes it while the server may be handling a request. The containers
    // below are guarded by lock instead, and tests take it to read them.
    std::atomic<Mode> mode{OK};
    std::mutex lock;
    std::map<std::string, std::deque<std::string>> queues;
    std::vector<std::string> bodies, removed, queries;

    HttpResponse handle(const HttpRequest &req) {
        HttpResponse r;
        // The failure modes answer before anything is locked or recorded, so a failed call leaves
        // the queues as they were. SLOW only sets a delay and then takes the normal path.
        switch (mode.load()) {
            case STATUS_500:
                r.status = 500;
                return r;
            case STATUS_404:
                r.status = 404;
                return r;
            case DROP:
                r.drop = true;
                return r;
            case HANG:
                r.hang = true;
                return r;
            case GARBAGE:
                r.body = "not json";
                return r;
            case SLOW:
                r.delay_ms = 300;
                break;
            case OK:
                break;
        }
        std::lock_guard<std::mutex> g(lock);
        bodies.push_back(req.body);
        bool json_post = req.method == "POST" && req.content_type == "application/json";
        if (req.path == "/qe/queuesize" && req.method == "GET") {
            queries.push_back(req.query);
            // The name is used as it came, still URL-encoded. Indexing the map creates a missing
            // queue, so an unknown connector counts as 0.
            std::string conn = req.query.substr(req.query.find('=') + 1);
            r.body = std::to_string(queues[conn].size());
            return r;
        }
        // A wrong method or content type leaves v null, just as unreadable JSON does, and all of
        // these are answered with 400.
        json_value *v = json_post ? json_parse(req.body.data(), req.body.size()) : nullptr;
        if (!v || v->type != json_object) {
            if (v) json_value_free(v);
            r.status = 400;
            return r;
        }
        const json_value &conn = (*v)["connector"];
        // A request without a connector name falls into the queue with the empty name.
        std::string cname = conn.type == json_string ? conn.u.string.ptr : "";
        if (req.path == "/qe/store") {
            const json_value &qe = (*v)["qe"];
            std::string flat = "{";
            // Values are read as strings without a check, so a store request must send its numbers
            // quoted too. If "qe" is not an object the loop does not run and "{}" is kept.
            for (unsigned i = 0; qe.type == json_object && i < qe.u.object.length; i++) {
                const json_object_entry &m = qe.u.object.values[i];
                if (i) flat += ",";
                flat += "\"" + json_escape(m.name, m.name_length) + "\":\"" +
                        json_escape(m.value->u.string.ptr, m.value->u.string.length) + "\"";
            }
            flat += "}";
            queues[cname].push_back(flat);
        } else if (req.path == "/qe/next") {
            auto &q = queues[cname];
            // Entries leave in the order they were stored, and handing one out takes it off the
            // queue. An empty queue answers "{}", which the client has to read as no entry.
            if (q.empty()) {
                r.body = "{}";
            } else {
                r.body = q.front();
                q.pop_front();
            }
        } else if (req.path == "/qe/remove") {
            removed.push_back(req.body);
        } else {
            r.status = 404;
        }
        // Freed last, because conn and the members walked above are references into this tree.
        json_value_free(v);
        return r;
    }
};

class QeHttpTest : public ::testing::Test {
   protected:
    void SetUp() override {
        qrp_init_options();
        server_ = std::make_unique<kuvtest::HttpServer>(
            [this](const HttpRequest &r) { return svc_.handle(r); });
        ASSERT_GT(server_->port(), 0);
        // The URL is given here with a closing slash and in other tests without one, and the
        // request paths must come out the same.
        qe_service_use(kuvtest::service_add("queue", server_->url() + "/"));
        connector_.name = const_cast<char *>("smsc1");
        child_.connector = &connector_;
        child_.nameno = const_cast<char *>("(smsc1,0)");
    }
    void TearDown() override {
        server_->stop();
        kuvtest::service_clear();
    }

    // Gives an entry that the caller owns. The quotes in the message exercise escaping in both
    // directions, and the retry and hold values are ones that the round trip looks for. Without a
    // user no user name is set.
    QE *entry(const char *dest, const char *id, const char *user = nullptr) {
        QE *qe = qe_create();
        qe_option_replace(qe, QRP_KEY_ID, id);
        qe_option_replace(qe, QRP_KEY_DESTADDR, dest);
        qe_option_replace(qe, QRP_KEY_MESSAGE, "hello \"world\"");
        if (user) qe_option_replace(qe, QRP_KEY_XUSERNAME, user);
        qe->retry_offset = 30;
        qe->holduntil.tv_sec = 1700000100;
        return qe;
    }

    // Declared before the server, whose handler refers to it, so that it is destroyed after the
    // server.
    QueueService svc_;
    std::unique_ptr<kuvtest::HttpServer> server_;
    connector_t connector_{};
    connectorchild_t child_{};
};

TEST_F(QeHttpTest, RequestLayout) {
    QE *qe = qe_create();
    // Marks the options that a new entry starts with as deleted, so the request shows the fixed
    // fields alone.
    qe_foreach_option(
        qe, [](qrp_option_t *o, void *) { qrp_option_setdeleted(o, 1); }, nullptr);
    vbuf_t out{};
    qe_service_build_store_request(&out, &connector_, qe);
    std::string text(out.ptr, out.len);
    // A match at position 0 makes this a test of the beginning. The hold time depends on the
    // entry, so it is left out and the end of the text is checked separately.
    EXPECT_EQ(text.rfind("{ \"qe\": { \"retry_offset\": \"0\", \"hold_until\": \"", 0), 0u) << text;
    EXPECT_NE(text.find("\" }, \"connector\": \"smsc1\" }"), std::string::npos) << text;

    // An option whose key has no keyword goes out under its decimal key.
    int nokw = 0;
    // Finds the first key from 200 on that has no keyword; a non-zero nokw ends the loop.
    for (int k = 200; k < 4000 && !nokw; k++)
        if (!qrp_getkeyword(k)) nokw = k;
    ASSERT_GT(nokw, 0);
    qe_option_replace(qe, nokw, "x\ny");
    vbuf_init(&out);
    qe_service_build_store_request(&out, &connector_, qe);
    text.assign(out.ptr, out.len);
    // The line break in the value must travel as backslash and n, since JSON allows no raw one
    // inside a string.
    EXPECT_NE(text.find(", \"" + std::to_string(nokw) + "\": \"x\\ny\" }"), std::string::npos)
        << text;

    vbuf_init(&out);
    qe_option_replace(qe, QRP_KEY_ID, "7");
    // The remove request is built without a connector argument, so the name has to come from the
    // entry itself.
    qe->fetched_for = xstrdup("smsc1");
    qe_service_build_remove_request(&out, qe);
    EXPECT_EQ(std::string(out.ptr, out.len), "{ \"qeid\": \"7\", \"connector\": \"smsc1\" }");
    vbuf_init(&out);
    vbuf_t *user = vbuf_createbuf("bob");
    qe_service_build_next_request(&out, "smsc1", user);
    EXPECT_EQ(std::string(out.ptr, out.len), "{ \"connector\": \"smsc1\", \"username\": \"bob\" }");
    vbuf_destroy(user);
    vbuf_freeptr(&out);
    qe_free0(qe);
}

TEST_F(QeHttpTest, StoreNextRemoveAndQueueSizeRoundTrip) {
    QE *qe = entry("46700001", "1001", "alice");
    EXPECT_EQ(qe_service_save(&connector_, qe, nullptr), 0);
    qe_service_release(qe);
    vbuf_t buf{};
    QE *qe2 = entry("46700002", "1002");
    EXPECT_EQ(qe_service_save(&connector_, qe2, &buf), 0);
    // The optional third argument receives the text of the request, here recognised by the
    // option's keyword.
    EXPECT_NE(std::string(buf.ptr).find("\"MESSAGE\""), std::string::npos);
    vbuf_freeptr(&buf);
    qe_service_release(qe2);
    EXPECT_EQ(qe_service_queuesize(&connector_), 2);

    qe_match_t match{};
    match.cc = &child_;
    QE *got = qe_service_next(&match);
    ASSERT_NE(got, nullptr);
    // "1001" was stored first and so comes back first, with its fields unchanged by the trip
    // through JSON.
    EXPECT_STREQ(qe_option_get(got, QRP_KEY_DESTADDR), "46700001");
    EXPECT_STREQ(qe_option_get(got, QRP_KEY_MESSAGE), "hello \"world\"");
    EXPECT_STREQ(got->id_s, "1001");
    EXPECT_EQ(got->retry_offset, 30);
    EXPECT_EQ(got->holduntil.tv_sec, 1700000100);
    EXPECT_TRUE(got->flags & QE_FLAG_FETCHED_FROM_SERVICE);
    EXPECT_STREQ(got->fetched_for, "smsc1");
    EXPECT_EQ(qe_service_queuesize(&connector_), 1);

    EXPECT_EQ(qe_service_remove(got), 0);
    {
        // Held in its own block: the handler takes the same lock, so a service call made while the
        // test holds it would get no answer.
        std::lock_guard<std::mutex> g(svc_.lock);
        ASSERT_EQ(svc_.removed.size(), 1u);
        // The user name is part of the request because this entry was stored for "alice"; an entry
        // without one leaves the field out.
        EXPECT_EQ(svc_.removed[0],
                  "{ \"qeid\": \"1001\", \"connector\": \"smsc1\", \"username\": \"alice\" }");
    }
    qe_free0(got);

    got = qe_service_next(&match);
    ASSERT_NE(got, nullptr);
    qe_free0(got);
    EXPECT_EQ(qe_service_next(&match), nullptr);  // the service answers {}
    EXPECT_EQ(qe_service_queuesize(&connector_), 0);

    // The connector name travels URL-encoded in the query.
    connector_.name = const_cast<char *>("a b&c");
    EXPECT_EQ(qe_service_queuesize(&connector_), 0);
    std::lock_guard<std::mutex> g(svc_.lock);
    // Space becomes "+" and "&" becomes "%26". A bare "&" would end the parameter after "a b".
    EXPECT_EQ(svc_.queries.back(), "connector=a+b%26c");
}

TEST_F(QeHttpTest, SlowAnswersStillArrive) {
    // The 300 ms delay must stay below the client's time-out, or this would turn into the failure
    // case.
    svc_.mode = QueueService::SLOW;
    QE *qe = entry("1", "1003");
    EXPECT_EQ(qe_service_save(&connector_, qe, nullptr), 0);
    qe_free0(qe);
    EXPECT_EQ(qe_service_queuesize(&connector_), 1);
}

// Every failure of the call: the save is refused on each attempt and the entry is not marked
// as held anywhere; next gives nothing, queue size 0, remove stays quiet.
TEST_F(QeHttpTest, EveryFailureIsReported) {
    int closed_port;
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address asks for port 0, so the system picks a free one, which getsockname
        // then reads back. As listen is not called, connecting to it is refused.
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (struct sockaddr *)&sa, sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd, (struct sockaddr *)&sa, &len);
        closed_port = ntohs(sa.sin_port);
        close(fd);  // nothing listens there now
    }
    // The mode makes the server misbehave. The two flags cover failures that never reach it:
    // refused points the service at the closed port, and none leaves the name without a usable
    // service.
    struct Case {
        const char *name;
        QueueService::Mode mode;
        bool refused;
        bool none;
    } cases[] = {
        {"HTTP 500", QueueService::STATUS_500, false, false},
        {"HTTP 404", QueueService::STATUS_404, false, false},
        {"connection dropped", QueueService::DROP, false, false},
        {"time-out", QueueService::HANG, false, false},
        {"connection refused", QueueService::OK, true, false},
        {"no service", QueueService::OK, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        svc_.mode = c.mode;
        service_t *s = kuvtest::service_add(
            "queue",
            c.refused ? "http://127.0.0.1:" + std::to_string(closed_port) : server_->url());
        if (c.none) kuvtest::service_add("queue", "");
        qe_service_use(s);

        QE *qe = entry("46700009", "1009");
        int flags = qe->flags;
        // The second attempt shows that a failed save leaves the entry complete and in the
        // caller's hands, ready to be sent again.
        for (int attempt = 0; attempt < 2; attempt++)
            EXPECT_EQ(qe_service_save(&connector_, qe, nullptr), QE_SERVICE_SAVE_FAILED);
        EXPECT_EQ(qe->flags, flags);
        qe_match_t match{};
        match.cc = &child_;
        EXPECT_EQ(qe_service_next(&match), nullptr);
        EXPECT_EQ(qe_service_queuesize(&connector_), 0);
        // Removal reports 0 even though the service did not answer properly, so its result does
        // not show whether the service got the request.
        EXPECT_EQ(qe_service_remove(qe), 0);

        // The same entry goes through once the service is back.
        svc_.mode = QueueService::OK;
        qe_service_use(kuvtest::service_add("queue", server_->url()));
        EXPECT_EQ(qe_service_save(&connector_, qe, nullptr), 0);
        // The failed attempts stored nothing, so exactly one entry is waiting and this call
        // empties the queue. The check after the loop relies on that.
        QE *back = qe_service_next(&match);
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(back->id_s, "1009");
        qe_free0(back);
        qe_free0(qe);
    }
    {
        std::lock_guard<std::mutex> g(svc_.lock);
        for (auto &q : svc_.queues) EXPECT_TRUE(q.second.empty()) << q.first;
    }
    // A reply that is not JSON gives no entry.
    svc_.mode = QueueService::GARBAGE;
    qe_match_t match{};
    match.cc = &child_;
    EXPECT_EQ(qe_service_next(&match), nullptr);
    EXPECT_EQ(qe_service_queuesize(&connector_), 0);
}

TEST(QeHttpParse, NextReplies) {
    qrp_init_options();
    // An empty object, values that are not objects, broken JSON and empty text all mean no entry.
    for (const char *none : {"{}", "[1,2]", "\"x\"", "nonsense", "{\"a\":", ""})
        EXPECT_EQ(qe_service_parse_next_reply(none, int(strlen(none))), nullptr) << none;
    // One reply with a mixture: an unknown key, numbers both quoted and bare, and an array where a
    // text belongs. The unknown key and the array are passed over without losing the rest.
    const char *body =
        "{\"bogus\": 1, \"DESTADDR\": \"4670\", \"MSGTYPE\": 3, \"retry_offset\": \"5\","
        " \"hold_until\": 77, \"SOURCEADDR\": [1], \"ID\": \"99\"}";
    QE *qe = qe_service_parse_next_reply(body, int(strlen(body)));
    ASSERT_NE(qe, nullptr);
    EXPECT_STREQ(qe_option_get(qe, QRP_KEY_DESTADDR), "4670");
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_MSGTYPE, -1), 3);
    EXPECT_EQ(qe->retry_offset, 5);
    EXPECT_EQ(qe->holduntil.tv_sec, 77);
    EXPECT_EQ(qe_option_get(qe, QRP_KEY_SOURCEADDR), nullptr);
    EXPECT_STREQ(qe->id_s, "99");
    qe_free0(qe);
}

TEST(QeHttpQueueSize, ReplyDigits) {
    kuvtest::HttpServer server([](const HttpRequest &r) {
        HttpResponse resp;
        // A reply that is not a number, here "none", has to count as a queue size of 0.
        resp.body = r.query == "connector=c17" ? "17" : "none";
        return resp;
    });
    qe_service_use(kuvtest::service_add("qs", server.url()));
    connector_t c{};
    c.name = const_cast<char *>("c17");
    EXPECT_EQ(qe_service_queuesize(&c), 17);
    c.name = const_cast<char *>("other");
    EXPECT_EQ(qe_service_queuesize(&c), 0);
    server.stop();
    kuvtest::service_clear();
}

// Selected through the queue-entry store, the service back-end holds the queues itself.
TEST_F(QeHttpTest, SelectedThroughTheQueueEntryStore) {
    qe_db_use_service(kuvtest::service_add("queue", server_->url()));
    EXPECT_EQ(qe_db_queue_internally(), 0);
    QE *qe = entry("4671", "1201");
    EXPECT_EQ(qe_db_save(&connector_, qe, nullptr), 0);
    qe_db_release(qe);
    EXPECT_EQ(qe_db_queuesize(&connector_), 1);
    qe_match_t match{};
    match.cc = &child_;
    QE *got = qe_db_next(&match);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got->id_s, "1201");
    EXPECT_EQ(qe_db_remove(got), 0);
    qe_free0(got);
    // The service's own failure code must come through the store's general save call unchanged.
    // The refused entry stays with the test, which frees it.
    svc_.mode = QueueService::STATUS_500;
    qe = entry("4672", "1202");
    EXPECT_EQ(qe_db_save(&connector_, qe, nullptr), QE_SERVICE_SAVE_FAILED);
    qe_free0(qe);
    // The selection is global, so it is set back to a local store before other tests run.
    qe_db_setbackend(BACKEND_TC);
}

}  // namespace
