// An incoming connector with a few instances, as the engine hands them to the access layer:
// each instance has its user lock and a peer address; the connector's user store is read
// from a users file in the test's base directory.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "connectors/connector.h"
#include "foundation/io.h"
#include "foundation/lock.h"
#include "foundation/tcp.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "services/access.h"
#include "support/logcapture.h"
#include "support/testdir.h"

namespace kuvtest {

// A TLS session over a socket pair; the server side becomes the instance's connection.
struct TlsPair {
    FaxData *server = fd_create(), *client = fd_create();
    bool ok = false;
    TlsPair(sslinfo_t *srv, sslinfo_t *cli) {
        // The daemon ignores SIGPIPE; a TLS close towards a peer already gone must not end
        // the test either.
        signal(SIGPIPE, SIG_IGN);
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
        struct timeval tv = {10, 0};  // a broken handshake must not hang the suite
        for (int s : sv) setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        fd_fb_create(server, sv[0]);
        fd_fb_create(client, sv[1]);
        bool server_ok = false;
        std::thread t([&] {
            server_ok = fd_ssl_new(server, srv, 0, nullptr, nullptr, nullptr, nullptr) == 1;
        });
        bool client_ok = fd_ssl_new(client, cli, 1, "localhost", nullptr, nullptr, nullptr) == 1;
        t.join();
        ok = server_ok && client_ok;
    }
    ~TlsPair() {
        for (FaxData *f : {server, client}) {
            fd_fb_release(f);
            fd_free(f);
        }
    }
};

struct AccessConn {
    static constexpr int kInstances = 8;
    connector_t c{};
    connectorchild_t cc[kInstances]{};

    explicit AccessConn(const char *name) {
        c.name = xstrdup(name);
        c.type = CONNECTOR_TYPE_INCOMING;
        c.flaglock = mutex_create();
        c.loglevel = c.dlr_loglevel = XLOG_DEBUG2;  // the connector's lines are checked too
        for (int i = 0; i < kInstances; i++) {
            cc[i].connector = &c;
            cc[i].nameno =
                xstrdup(("(" + std::string(name) + "," + std::to_string(i) + ")").c_str());
            cc[i].userlock = mutex_create();
            cc[i].remoteip = xstrdup("127.0.0.1");
            cc[i].remoteport = xstrdup(std::to_string(40000 + i).c_str());
        }
    }
    ~AccessConn() {
        for (auto &x : cc) {
            connector_logout(&x);
            mutex_destroy(x.userlock);
            zot_free(x.nameno);
            zot_free(x.remoteip);
            zot_free(x.remoteport);
            zot_free(x.username);
        }
        access_connector_free(&c);
        mutex_destroy(c.flaglock);
        zot_free(c.name);
    }
    AccessConn(const AccessConn &) = delete;
    AccessConn &operator=(const AccessConn &) = delete;

    accessuserholder_t *auh() { return access_connector_store(&c); }
    // The current account of that name, or NULL.
    accessuser_t *find(const char *user) {
        mutex_guard_t g(auh() ? auh()->lock : nullptr);
        return accessuserholder_find(auh(), user);
    }
    // The session user name of an instance ("" when none).
    std::string username(int i) {
        mutex_guard_t g(cc[i].userlock);
        return cc[i].username ? cc[i].username : "";
    }
    void set_peer(int i, const char *ip, const char *port) {
        mutex_guard_t g(cc[i].userlock);
        zot_free(cc[i].remoteip);
        zot_free(cc[i].remoteport);
        cc[i].remoteip = ip ? xstrdup(ip) : nullptr;
        cc[i].remoteport = port ? xstrdup(port) : nullptr;
    }
};

// A base directory with a users file, a connector reading it and every log line kept.
class AccessTest : public ::testing::Test {
   protected:
    void SetUp() override {
        level_ = xloglevel;
        xloglevel = XLOG_DEBUG2;  // every line, so none slips by the password checks
    }
    void TearDown() override { xloglevel = level_; }

    // Writes the users file and loads it into the connector; the load's result.
    int load(const std::string &content, const char *name = "users") {
        dir_.write(name, content);
        return accessuser_load(&conn_.c, name);
    }
    bool logged(const std::string &text) const { return log_.contains(text); }
    // Every captured line that contains the text.
    std::vector<std::string> lines_with(const std::string &text) const {
        std::vector<std::string> out;
        for (const auto &l : log_.lines())
            if (l.text.find(text) != std::string::npos) out.push_back(l.text);
        return out;
    }

    TestDir dir_;
    LogCapture log_;
    AccessConn conn_{"smppin"};
    int level_ = 4;
};

}  // namespace kuvtest
