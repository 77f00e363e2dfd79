// The /admin/ pages through the daemon (curl with -u and -X POST, python3 json): version
// and reload, the configuration dump without secrets, connectors, queues, operations that
// need POST, a permission and what a web page's form cannot send, each logged with its user,
// and a held queue that reaches an npm smpp fake SMSC once released.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/nodepeer.h"
#include "support/ports.h"
#include "support/shell.h"

#ifndef KUVD_BIN
#error "KUVD_BIN names the kuvd program under test"
#endif

namespace {

bool has(const std::string &s, const std::string &part) {
    return s.find(part) != std::string::npos;
}

std::string run(const std::string &cmd) {
    return kuvtest::shell_output(cmd + " 2>&1");
}

size_t count(const std::string &s, const std::string &part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) n++;
    return n;
}

class HttpAdmin : public ::testing::Test {
   protected:
    std::unique_ptr<kuvtest::NodePeer> smsc;
    std::unique_ptr<kuvtest::KuvdStand> stand;
    int port = -1;

    void SetUp() override {
        std::string why = kuvtest::NodePeer::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        smsc =
            std::make_unique<kuvtest::NodePeer>("smpp-peer.js", std::vector<std::string>{"server"});
        std::string line;
        ASSERT_TRUE(smsc->until("listening", line, 15000));
        int smsc_port = std::stoi(kuvtest::json_field(line, "port"));
        port = kuvtest::free_port();
        int key = 0x6f000000 | ((getpid() & 0xffff) << 8);
        // "parked" never reaches its SMSC: nothing listens on its port. The session of "out"
        // does not idle out between the messages of a slow run: ForceCloseReleaseAndBounce
        // counts its connections.
        stand = std::make_unique<kuvtest::KuvdStand>(
            key, smsc_port, "alice secret ROUTE=out\nboss bosspw ADMIN ROUTE=parked\n",
            "CONNECTOR web <\nTYPE=INCOMING\nPROTOCOL=HTTP\nADDRESS=127.0.0.1:" +
                std::to_string(port) +
                "\nINSTANCES=3\nUSERS=users.txt\nXAUTH=\nLOGPDU=1\n>\n"
                "CONNECTOR parked <\nTYPE=OUTGOING\nPROTOCOL=SMPP\nADDRESS=127.0.0.1:" +
                std::to_string(kuvtest::free_port()) +
                "\nINSTANCES=1\nUSERNAME=kuv\nPASSWORD=Sekr1tPass\nNOTE=say \"hi\" \\ there\n>\n"
                "CONNECTOR hc <\nTYPE=OUTGOING\nPROTOCOL=HTTP\n"
                "ADDRESS=http://u:UrlPass9@127.0.0.1:1/x\n>\n",
            "", "IDLETIMEOUT=600\n");
        setenv("KUV_CONNECTOR_parked__SUBJECT", "EnvSubj7", 1);
        bool started = stand->start();
        unsetenv("KUV_CONNECTOR_parked__SUBJECT");
        ASSERT_TRUE(started) << stand->dir().read("kuvd.out");
        for (int i = 0; i < 100 && !kuvtest::port_open(port); i++) usleep(50000);
    }
    void TearDown() override {
        if (stand) {
            EXPECT_EQ(stand->stop(), 0) << stand->dir().read("kuvd.out");
        }
    }
    // curl -i for the path, as user (none: no credentials), with further curl arguments.
    std::string get(const std::string &path, const std::string &user = "boss:bosspw",
                    const std::string &args = "") {
        return run("curl -s -i --max-time 20 " + (user.empty() ? "" : "-u " + user + " ") + args +
                   " 'http://127.0.0.1:" + std::to_string(port) + path + "'");
    }
    // A change as an administrator's script sends it.
    std::string post(const std::string &path, const std::string &user = "boss:bosspw",
                     const std::string &args = "-H 'X-Kuv-Admin: 1'") {
        return get(path, user, "-X POST " + args);
    }
    static std::string body(const std::string &reply) {
        size_t b = reply.find("\r\n\r\n");
        return b == std::string::npos ? "" : reply.substr(b + 4);
    }
    static std::string status(const std::string &reply) { return reply.substr(0, 12); }
    // A Python expression over a JSON text (as d).
    std::string py(const std::string &json, const std::string &expr) {
        stand->dir().write("x.json", json);
        return run("python3 -c 'import json;d=json.load(open(\"" + stand->dir().file("x.json") +
                   "\"));print(" + expr + ")'");
    }
    std::string smsc_got(const std::string &text, int ms = 15000) {
        for (const std::string &l : smsc->seen())
            if (has(l, "\"submit_sm\"") && has(l, text)) return l;
        std::string line;
        while (smsc->until(text, line, ms))
            if (has(line, "\"submit_sm\"")) return line;
        return "";
    }
    void send(const std::string &user, const std::string &dests, const std::string &text) {
        std::string out = get("/bin/send?" + dests + "&MESSAGE=" + text, user);
        ASSERT_TRUE(has(out, "\n0\nOK\r\n")) << out;
    }
    // An unheld connector with entries dials its SMSC and holds one entry out of its queue
    // while it tries (the first try comes with the first entry); held, it takes none, so what
    // is routed to "parked" stays listed.
    void hold_parked() { ASSERT_EQ(body(post("/admin/connector/parked/hold")), "{}"); }
    // Whether the connector's queue comes to hold n entries (polled, bounded): an instance whose
    // turn read the flags just before the hold may still take one entry to dial with; it comes
    // back when the dial fails.
    bool queued(const std::string &connector, int n) {
        std::string want = std::to_string(n) + "\n", size;
        for (int i = 0; i < 100; i++) {
            size = py(body(get("/admin/queue/" + connector + ".json")), "d[\"queuesize\"]");
            if (size == want) return true;
            usleep(100000);
        }
        ADD_FAILURE() << connector << " holds " << size << " entries, not " << n;
        return false;
    }
};

TEST_F(HttpAdmin, InfoAndConfiguration) {
    std::string out = get("/admin/info");
    EXPECT_EQ(status(out), "HTTP/1.1 200");
    EXPECT_FALSE(has(out, "Content-Type:")) << out;
    EXPECT_TRUE(std::regex_search(
        body(out),
        std::regex("^\\{ \"info\": \\{ \"version\": \"8\\.0\\.12\\.[0-9a-f]+/"
                   "[0-9]{4}-[0-9]{2}-[0-9]{2}\", \"activated_at\": \"[0-9 :-]+\" \\} \\}")))
        << out;
    out = get("/admin/info.json");
    EXPECT_TRUE(has(out, "Content-Type: application/json; charset=UTF-8\r\n")) << out;

    std::string text = body(get("/admin/config"));
    EXPECT_TRUE(has(text, "\n\nCONNECTOR parked <\nADDRESS=127.0.0.1:")) << text;
    EXPECT_TRUE(has(text, "\n# SUBJECT set from the environment, value is hidden.")) << text;
    EXPECT_TRUE(has(text, "\n# PASSWORD is a secret, value is hidden.")) << text;
    EXPECT_TRUE(has(text, "\nADDRESS=http://u:***@127.0.0.1:1/x\n")) << text;
    EXPECT_TRUE(has(text, "\nUSERNAME=kuv\n>")) << text;
    std::string json = body(get("/admin/config.json"));
    EXPECT_EQ(py(json, "d[\"config\"][\"connectors\"][\"parked\"][\"NOTE\"]"),
              "say \"hi\" \\ there\n")
        << json;
    EXPECT_EQ(py(json, "d[\"config\"][\"connectors\"][\"parked\"][\"SUBJECT\"]"), "***\n");
    for (const std::string &reply : {text, json}) {
        EXPECT_FALSE(has(reply, "Sekr1tPass"));
        EXPECT_FALSE(has(reply, "UrlPass9"));
        EXPECT_FALSE(has(reply, "EnvSubj7"));
    }
    EXPECT_EQ(status(get("/admin/config.xml")), "HTTP/1.1 404");
    EXPECT_EQ(status(get("/admin/nothing")), "HTTP/1.1 404");
    EXPECT_EQ(py(body(get("/admin/satpools.json")), "d"), "{'list': []}\n");
    out = get("/admin/info", "");
    EXPECT_EQ(status(out), "HTTP/1.1 401");
    EXPECT_TRUE(has(out, "Login failed")) << out;
    stand->stop();
    std::string pdu = stand->dir().read("log/pdu.web");
    EXPECT_TRUE(has(pdu, "/admin/config")) << "the requests are in the PDU log";
    for (const char *secret : {"Sekr1tPass", "UrlPass9", "EnvSubj7", "bosspw"})
        EXPECT_FALSE(has(pdu, secret)) << secret;
}

TEST_F(HttpAdmin, ReloadNeedsThePermissionAndPost) {
    std::string refused = post("/admin/info/reload", "alice:secret");
    EXPECT_EQ(status(refused), "HTTP/1.1 403") << refused;
    EXPECT_EQ(body(refused),
              "{ \"error\": \"Permission denied: reload needs the permission 0x80, which alice "
              "does not have\" }")
        << refused;
    // What a web page's form sends, with the administrator's cached credentials.
    refused = post("/admin/info/reload", "boss:bosspw", "-H 'Origin: http://evil.example'");
    EXPECT_EQ(status(refused), "HTTP/1.1 403") << refused;
    EXPECT_EQ(status(get("/admin/info/reload")), "HTTP/1.1 405");
    std::string out = post("/admin/info/reload");
    EXPECT_EQ(status(out), "HTTP/1.1 200");
    EXPECT_EQ(body(out), "{ \"status\": 0 }") << out;
    stand->stop();
    // The start-up's refresh and the one allowed reload.
    EXPECT_EQ(count(stand->dir().read("log/general"), "server_refresh: started"), 2u);
}

TEST_F(HttpAdmin, ConnectorsAndQueues) {
    std::string list = body(get("/admin/connectors.json"));
    EXPECT_EQ(py(list, "[c[\"name\"] for c in d[\"list\"]]"),
              "['hc', 'in', 'out', 'parked', 'web']\n")
        << list;
    // This request's own instance is listed as busy on the web connector, under the name it
    // logged in with. Another may be listed too: the instance that took the start-up's readiness
    // probe can still be closing that connection.
    EXPECT_EQ(py(list,
                 "[\"boss\" in [ch.get(\"username\") for ch in c[\"children\"]] for c in "
                 "d[\"list\"] if c[\"name\"]==\"web\"]"),
              "[True]\n")
        << list;
    hold_parked();
    std::string dests;
    for (int i = 0; i < 25; i++) dests += "&DESTADDR=46" + std::to_string(100 + i);
    send("boss:bosspw", dests.substr(1), "parkedmsg");
    ASSERT_TRUE(queued("parked", 25));
    std::string q = body(get("/admin/queue/parked.json"));
    EXPECT_EQ(py(q, "(len(d[\"queue\"]), d[\"queuesize\"], d[\"queue\"][0][\"username\"])"),
              "(10, 25, 'boss')\n")
        << q;
    EXPECT_EQ(py(body(get("/admin/connectors.json")),
                 "[c[\"queuesize\"] for c in d[\"list\"] if c[\"name\"]==\"parked\"]"),
              "[25]\n");
    // A user without the right to see every queue sees only their own messages.
    EXPECT_EQ(py(body(get("/admin/queue/parked.json", "alice:secret")), "d[\"queuesize\"]"), "0\n");
    EXPECT_EQ(status(get("/admin/queue/nosuch")), "HTTP/1.1 404");

    struct Case {
        const char *path, *user, *status, *body;
        bool isget;
    } cases[] = {
        {"/admin/connector/parked/dance", "boss:bosspw", "HTTP/1.1 404",
         "{ \"error\": \"Unknown operation dance\" }", false},
        {"/admin/connector/parked/moveall/nosuch", "boss:bosspw", "HTTP/1.1 404", "", false},
        {"/admin/connector/nosuch/clear", "boss:bosspw", "HTTP/1.1 404", "", false},
        {"/admin/connector/parked/clear", "alice:secret", "HTTP/1.1 403",
         "{ \"error\": \"Permission denied: clear needs the permission 0x20000, which alice "
         "does not have\" }",
         false},
        {"/admin/connector/parked/clear", "boss:bosspw", "HTTP/1.1 405", "", true},
        {"/admin/connector/parked/moveall/out", "boss:bosspw", "HTTP/1.1 405", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string out = c.isget ? get(c.path, c.user) : post(c.path, c.user);
        EXPECT_EQ(status(out), c.status) << out;
        EXPECT_EQ(body(out), c.body) << out;
    }
    // None of the refused operations changed anything.
    EXPECT_EQ(py(body(get("/admin/queue/parked.json")), "d[\"queuesize\"]"), "25\n");
    EXPECT_EQ(body(post("/admin/connector/parked/clear")), "{}");
    EXPECT_EQ(py(body(get("/admin/queue/parked.json")), "d[\"queuesize\"]"), "0\n");
}

TEST_F(HttpAdmin, HoldTwiceThenUnholdSendsTheQueue) {
    EXPECT_EQ(status(get("/admin/connector/out/hold")), "HTTP/1.1 405");
    EXPECT_EQ(status(post("/admin/connector/out/hold", "alice:secret")), "HTTP/1.1 403");
    EXPECT_EQ(body(post("/admin/connector/out/hold")), "{}");
    EXPECT_EQ(body(post("/admin/connector/out/hold")), "{}");
    send("alice:secret", "DESTADDR=4650", "heldmsg");
    EXPECT_EQ(py(body(get("/admin/queue/out.json")), "d[\"queuesize\"]"), "1\n");
    for (const std::string &l : smsc->seen()) EXPECT_FALSE(has(l, "heldmsg")) << l;
    // release ends a forced close, not a hold: the message stays.
    EXPECT_EQ(body(post("/admin/connector/out/release")), "{}");
    EXPECT_EQ(py(body(get("/admin/queue/out.json")), "d[\"queuesize\"]"), "1\n");
    EXPECT_EQ(body(post("/admin/connector/out/unhold")), "{}");
    EXPECT_NE(smsc_got("heldmsg"), "");
}

TEST_F(HttpAdmin, MoveAllToAnotherConnector) {
    hold_parked();
    send("boss:bosspw", "DESTADDR=4660&DESTADDR=4661", "movedmsg");
    ASSERT_TRUE(queued("parked", 2));
    EXPECT_EQ(body(post("/admin/connector/parked/moveall/out")), "{}");
    EXPECT_NE(smsc_got("movedmsg"), "");
    EXPECT_EQ(py(body(get("/admin/queue/parked.json")), "d[\"queuesize\"]"), "0\n");
}

// forceclose takes the connector off its SMSC until release; bounce drops the connection.
// Each needs POST and the permission: refused, none of them touches the connection.
TEST_F(HttpAdmin, ForceCloseReleaseAndBounce) {
    auto connects = [&] {
        size_t n = 0;
        for (const std::string &l : smsc->seen()) n += has(l, "\"event\":\"connect\"");
        return n;
    };
    send("alice:secret", "DESTADDR=4670", "firstmsg");
    ASSERT_NE(smsc_got("firstmsg"), "");
    ASSERT_EQ(connects(), 1u);
    struct Case {
        const char *op, *user, *status;
        bool isget;
    } cases[] = {
        {"forceclose", "boss:bosspw", "HTTP/1.1 405", true},
        {"forceclose", "alice:secret", "HTTP/1.1 403", false},
        {"release", "boss:bosspw", "HTTP/1.1 405", true},
        {"release", "alice:secret", "HTTP/1.1 403", false},
        {"bounce", "boss:bosspw", "HTTP/1.1 405", true},
        {"bounce", "alice:secret", "HTTP/1.1 403", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.user);
        std::string path = std::string("/admin/connector/out/") + c.op;
        std::string out = c.isget ? get(path, c.user) : post(path, c.user);
        EXPECT_EQ(status(out), c.status) << out;
        EXPECT_EQ(body(out),
                  c.isget ? ""
                          : "{ \"error\": \"Permission denied: " + std::string(c.op) +
                                " needs the permission 0x1000, which alice does not have\" }")
            << out;
    }
    send("alice:secret", "DESTADDR=4671", "stillopen");
    EXPECT_NE(smsc_got("stillopen"), "");
    EXPECT_EQ(connects(), 1u);

    EXPECT_EQ(body(post("/admin/connector/out/forceclose")), "{}");
    std::string line;
    EXPECT_TRUE(smsc->until("\"event\":\"close\"", line, 15000));
    send("alice:secret", "DESTADDR=4672", "closedmsg");
    EXPECT_EQ(py(body(get("/admin/queue/out.json")), "d[\"queuesize\"]"), "1\n");
    EXPECT_EQ(body(post("/admin/connector/out/release")), "{}");
    EXPECT_NE(smsc_got("closedmsg"), "");
    size_t before = connects();

    // A bounce drops the connection; the next message opens a new one.
    EXPECT_EQ(body(post("/admin/connector/out/bounce")), "{}");
    EXPECT_TRUE(smsc->until("\"event\":\"close\"", line, 15000));
    send("alice:secret", "DESTADDR=4673", "bouncedmsg");
    EXPECT_NE(smsc_got("bouncedmsg"), "");
    EXPECT_EQ(connects(), before + 1);
}

// A change that a web page could make the administrator's browser send (a form posted from
// another site, with the Basic credentials the browser keeps) is refused with 403 and a
// reason: an Origin or Referer that names another site, or a request without the header
// X-Kuv-Admin or a JSON body, neither of which a form can send. The script's forms pass, and
// every change made is logged in the general log with its user.
TEST_F(HttpAdmin, ChangesFromAnotherSiteAreRefused) {
    const std::string here = "http://127.0.0.1:" + std::to_string(port);
    const std::string form = "-H 'Content-Type: application/x-www-form-urlencoded' -d x=1 ";
    const std::string other = "the request's Origin or Referer names another site";
    const std::string needs =
        "a change needs the header X-Kuv-Admin or a JSON body (Content-Type: application/json)";
    struct Case {
        std::string args, status, error;
    } cases[] = {
        {form + "-H 'Origin: http://evil.example'", "HTTP/1.1 403", other},
        {form + "-H 'Origin: http://evil.example' -H 'X-Kuv-Admin: 1'", "HTTP/1.1 403", other},
        {"-H 'Content-Type: text/plain' -d x -H 'Origin: null'", "HTTP/1.1 403", other},
        {form + "-H 'Referer: http://evil.example/page' -H 'X-Kuv-Admin: 1'", "HTTP/1.1 403",
         other},
        {"-H 'Origin: http://127.0.0.1:1' -H 'X-Kuv-Admin: 1'", "HTTP/1.1 403", other},
        {form, "HTTP/1.1 403", needs},
        {"", "HTTP/1.1 403", needs},
        {"-H 'X-Kuv-Admin: 1'", "HTTP/1.1 200", ""},
        {"-H 'Content-Type: application/json' -d '{}'", "HTTP/1.1 200", ""},
        {"-H 'Origin: " + here + "' -H 'Referer: " + here + "/page' -H 'X-Kuv-Admin: 1'",
         "HTTP/1.1 200", ""},
    };
    int made = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        bool ok = c.status == "HTTP/1.1 200";
        // The refused ones would clear, the passing ones hold and unhold in turn.
        std::string op = ok ? (made++ % 2 ? "unhold" : "hold") : "clear";
        std::string out = post("/admin/connector/parked/" + op, "boss:bosspw", c.args);
        EXPECT_EQ(status(out), c.status) << out;
        EXPECT_EQ(body(out), ok ? "{}" : "{ \"error\": \"Refused: " + c.error + "\" }") << out;
    }
    stand->stop();
    std::string general = stand->dir().read("log/general");
    EXPECT_FALSE(has(general, "clear on connector parked")) << general;
    EXPECT_EQ(count(general, "hold on connector parked by boss from 127.0.0.1"), size_t(made))
        << general;
}

}  // namespace
