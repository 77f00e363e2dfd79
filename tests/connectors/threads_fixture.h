// Running connectors for the thread tests: the engine fixture plus listening incoming
// connectors on loopback, their threads started as at start-up and every thread ended and
// joined before the test ends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "connectors/connector-refresh.h"
#include "connectors/connector-threads.h"
#include "connectors/engine_fixture.h"
#include "foundation/url.h"
#include "foundation/zotthread.h"
#include "services/ipaccess.h"

namespace kuvtest {

class ThreadsTest : public EngineTest {
   public:
    bool started = false;

    void SetUp() override {
        EngineTest::SetUp();
        zotthread_init();
        ipaccess_configure(nullptr, nullptr, 0, 0);
    }

    void TearDown() override {
        stop();
        ipaccess_cleanup();
        EngineTest::TearDown();
    }

    // An incoming connector listening on a free loopback port of the given host.
    connector_t *listening(const char *name, const char *host = "127.0.0.1", int instances = 1) {
        connector_t *c = make(name, CONNECTOR_TYPE_INCOMING);
        c->instances = instances;
        std::string addr = std::string(strchr(host, ':') ? "[" : "") + host +
                           (strchr(host, ':') ? "]" : "") + ":0";
        c->full_url = url_create(addr.c_str());
        return c;
    }

    // The port the connector listens on.
    static int port_of(connector_t *c) {
        if (c->fd.nfd < 1) return -1;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (getsockname(c->fd.fds[0], reinterpret_cast<sockaddr *>(&ss), &len) != 0) return -1;
        if (ss.ss_family == AF_INET6)
            return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
        return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    }

    void start() {
        connector_start_threads();
        started = true;
    }

    // Ends every connector thread and joins it.
    void stop() {
        if (!started) return;
        started = false;
        connector_shutdown();
        for (int i = 0; i < 100 && zotthread_table && pbuf_size(zotthread_table) > 0; i++) {
            zotthread_joinzombies();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        zotthread_joinzombies();
    }

    // Polls the condition every 20 ms for at most ms.
    template <class F>
    static bool eventually(F f, int ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return f();
    }

    // A client socket connected to host:port; -1 on failure.
    static int dial(const char *host, int port) {
        bool v6 = strchr(host, ':') != nullptr;
        int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        int rc;
        if (v6) {
            sockaddr_in6 sa{};
            sa.sin6_family = AF_INET6;
            sa.sin6_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET6, host, &sa.sin6_addr);
            rc = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        } else {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, host, &sa.sin_addr);
            rc = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        }
        if (rc != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // The local port of a client socket, as the gateway logs it.
    static std::string local_port(int fd) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
        int p = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
        return std::to_string(p);
    }

    // Whether the peer closed the socket within ms.
    static bool closed_by_gateway(int fd, int ms = 3000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char c;
        return read(fd, &c, 1) == 0;
    }

    // The line of the incoming connector's instance 0, as a session sees it.
    static connectorchild_t *instance(connector_t *c, int n = 0) {
        mutex_guard_t g(c->childlock);
        return c->children && n < pbuf_size(c->children)
                   ? static_cast<connectorchild_t *>(pbuf_getat(c->children, n))
                   : nullptr;
    }
};

}  // namespace kuvtest
