// Outgoing connects, logins and disconnects against loopback peers: a closed port, a plain
// listener and a TLS listener with certificates made on the spot.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/connector-complete.h"
#include "connectors/connector-convert.h"
#include "connectors/connector-session.h"
#include "connectors/connector.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-threads.h"
#include "foundation/tcp.h"
#include "foundation/url.h"
#include "foundation/zotthread.h"
#include "messages/keyword.h"
#include "services/kuvd.h"
#include "engine_fixture.h"
#include "support/ports.h"
#include "support/testdir.h"
#include "support/tlscerts.h"
#include "support/ptymodem.h"
#include "webmail/webmail.h"

namespace {

// A listening socket on 127.0.0.1 with a port chosen by the system.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, 4);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
    // The port of the accepted peer, and the accepted socket in *out.
    int accept_peer(int *out) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        int s = accept(fd, reinterpret_cast<sockaddr *>(&a), &len);
        if (out) *out = s;
        return ntohs(a.sin_port);
    }
};

int login_result = 0;
int login_calls = 0;
int test_login(connectorthread_t *, QE *) {
    login_calls++;
    return login_result;
}

class Session : public kuvtest::EngineTest {
   protected:
    kuvtest::TestDir tmp;
    connector_t *c = nullptr;
    connectorchild_t *cc = nullptr;
    connectorthread_t *ct = nullptr;

    void SetUp() override {
        EngineTest::SetUp();
        // A peer that drops the connection mid-handshake must not end the test process; the
        // daemon blocks the signal for all its threads.
        signal(SIGPIPE, SIG_IGN);
        login_result = 0;
        login_calls = 0;
    }
    // An outgoing connector to 127.0.0.1:port with one instance of the given number.
    void open(int port, int instance = 0) {
        c = make("smsc");
        c->conntype = CONNECTOR_CONNTYPE_TCP;
        std::string address = "127.0.0.1:" + std::to_string(port);
        c->full_url = url_create(address.c_str());
        if (instance == 0) {
            cc = child(c);
        } else {
            cc = connectorchild_create(c, instance);
            children.push_back(cc);
        }
        ct = connectorthread_create(cc, CT_FLAG_WRITER);
    }
    void TearDown() override {
        if (cc) connector_disconnect(cc);
        connectorthread_free_ptr(&ct);
        EngineTest::TearDown();
    }
    // The endpoint's breaker pauses a failed address; a retry in a test comes after that.
    void breaker_passed() {
        c->full_url->circuit_state = URL_CIRCUIT_CLOSED;
        c->full_url->blocked_until = 0;
    }
    // A connect given up on: the entry that asked for it is back in its queue as it was, and
    // the instance is neither counted nor paused.
    void handed_back_uncounted(QE *held) {
        EXPECT_EQ(cc->qe, nullptr);
        EXPECT_EQ(queued(c), 1);
        EXPECT_EQ(peek(c), held);
        EXPECT_EQ(held->tries, 0);
        EXPECT_EQ(cc->failedconnects, 0);
        EXPECT_NE(cc_getstate(cc), ZOTTHREADSTATE_ERROR);
        EXPECT_FALSE(log.contains("maxfailedconnects reached"));
        EXPECT_EQ(c->inuse, 0);
    }
};

TEST_F(Session, FailedConnectsPauseTheInstanceAtTheLimit) {
    int port = kuvtest::free_port();  // nobody listens on it, and no other test takes it
    open(port);
    c->retrytime = 0;
    c->maxfailedconnects = 3;
    c->maxfailedsleep = 7;
    std::string failed =
        "Connection to 127.0.0.1:" + std::to_string(port) + " failed with errno 111";
    for (int i = 1; i <= 3; i++) {
        SCOPED_TRACE(i);
        log.clear();
        breaker_passed();
        EXPECT_EQ(connector_connect_ct(ct), -1);
        EXPECT_TRUE(log.contains(failed));
        EXPECT_TRUE(log.contains("CONNECT ERR (info=\"-111 127.0.0.1\")"));
        EXPECT_EQ(log.contains("maxfailedconnects reached"), i == 3);
        EXPECT_EQ(cc_getstate(cc), ZOTTHREADSTATE_ERROR);
        EXPECT_EQ(cc->failedconnects, i == 3 ? 0 : i);
    }
    EXPECT_TRUE(log.contains("MAXFAIL ERR"));
    EXPECT_TRUE(log.contains("maxfailedconnects reached, sleeping for 7 seconds"));
    EXPECT_FALSE(log.contains("DISCONNECT"));
    EXPECT_EQ(c->inuse, 0);

    // Within the pause no connect is tried at all.
    log.clear();
    breaker_passed();
    EXPECT_EQ(connector_connect_ct(ct), -1);
    EXPECT_FALSE(log.contains("Connection to"));
}

// A connect that an instance's stop cuts short is no failure of the address: the address
// stays in service for the other instances, and the next alternative is not dialled for an
// instance that is stopping.
TEST_F(Session, AConnectCutShortByAStopLeavesTheAddressInService) {
    kuvtest::SilentPeer silent;
    Listener second;
    std::string address =
        "|127.0.0.1:" + silent.port() + "|127.0.0.1:" + std::to_string(second.port);
    open(0);
    url_free(c->full_url);
    c->full_url = url_create(address.c_str());
    ASSERT_NE(c->full_url, nullptr);
    auto *first = static_cast<url_t *>(pbuf_getat(c->full_url->alternatives, 0));
    for (int stop : {CC_FLAG_TERMINATE, CC_FLAG_REFRESH}) {
        SCOPED_TRACE(stop);
        cc_setflags(cc, stop);
        EXPECT_EQ(connector_connect_ct(ct), -1);
        EXPECT_TRUE(log.contains("interrupted"));
        EXPECT_EQ(first->circuit_state, URL_CIRCUIT_CLOSED);
        EXPECT_EQ(first->blocked_until, 0);
        // Nothing reached the second address (a connect completes before the call returns).
        pollfd p{second.fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0);
        cc_clearflags(cc, stop);
        log.clear();
    }
}

// Nor is it a failed connect of the instance: the entry that asked for the connect goes back
// to its queue as it was, and the instance is neither counted nor paused for its retry time.
TEST_F(Session, AConnectCutShortByAStopHandsTheEntryBackUncounted) {
    kuvtest::SilentPeer silent;
    open(std::stoi(silent.port()));
    c->retrytime = 600;
    c->maxfailedconnects = 1;
    for (int stop : {CC_FLAG_TERMINATE, CC_FLAG_REFRESH}) {
        SCOPED_TRACE(stop);
        QE *held = entry(cc);
        cc->qe = held;
        cc_setflags(cc, stop);
        EXPECT_EQ(connector_connect_ct(ct), -1);
        EXPECT_TRUE(log.contains("interrupted"));
        handed_back_uncounted(held);
        cc_clearflags(cc, stop);
        drain(c);
        log.clear();
    }
}

// The same for a TLS handshake that a stop or a refresh cuts short: the peer accepted the
// connection and never answers the handshake. The entry goes back untried, and the instance
// is neither counted nor paused for its retry time.
TEST_F(Session, AHandshakeCutShortByAStopHandsTheEntryBackUncounted) {
    kuvtest::TlsCerts certs(tmp.path());
    Listener silent;  // its queue takes the connection; nothing is ever read or written
    open(silent.port);
    c->sslinfo = ssl_init(nullptr, nullptr, certs.ca_file().c_str(), 0);
    c->full_url->ssl = 1;
    c->retrytime = 600;
    c->maxfailedconnects = 1;
    for (int stop : {CC_FLAG_TERMINATE, CC_FLAG_REFRESH}) {
        SCOPED_TRACE(stop);
        QE *held = entry(cc);
        cc->qe = held;
        // Raised once the connection is made and the handshake waits for the peer.
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cc_setflags(cc, stop);
        });
        EXPECT_EQ(connector_connect_ct(ct), -1);
        stopper.join();
        handed_back_uncounted(held);
        cc_clearflags(cc, stop);
        drain(c);
        log.clear();
    }
}

TEST_F(Session, SourcePortIsTheBasePlusTheInstanceNumber) {
    // A base whose instance-2 port is free, and stays free: a port the system handed out and
    // took back may go to another test's connection before the session binds it.
    int free_port = kuvtest::free_port();
    ASSERT_GT(free_port, 1026);
    Listener peer;
    open(peer.port, 2);
    connector_option_addint(c, QRP_KEY_TCPSOURCEPORT, free_port - 2);
    ASSERT_EQ(connector_connect_ct(ct), 0);
    int s = -1;
    EXPECT_EQ(peer.accept_peer(&s), free_port);
    // The line driver logged in with its LOGIN frame.
    char frame[64] = {};
    EXPECT_GT(read(s, frame, sizeof frame - 1), 0);
    EXPECT_STREQ(frame, "LOGIN\tgateway\t\n");
    EXPECT_EQ(cc_getstate(cc), ZOTTHREADSTATE_CONNECTED);
    EXPECT_EQ(c->inuse, 1);
    EXPECT_TRUE(log.contains("CONNECT OK (info=\"0 127.0.0.1\")"));

    connector_disconnect(cc);
    EXPECT_TRUE(log.contains("Disconnected from 127.0.0.1:" + std::to_string(peer.port)));
    EXPECT_TRUE(log.contains("DISCONNECT OK"));
    EXPECT_EQ(c->inuse, 0);
    EXPECT_EQ(cc->remoteip, nullptr);
    if (s >= 0) close(s);
}

TEST_F(Session, EachConnectStartsAnAdaptiveWindowAtOne) {
    Listener peer;
    open(peer.port);
    connector_setflags(c, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_WINDOWSIZE);
    ASSERT_EQ(connector_connect_ct(ct), 0);
    ASSERT_NE(cc->wsinfo, nullptr);
    EXPECT_EQ(cc->wsinfo->ws, 1);
    cc->wsinfo->ws = 7;  // grown during the session
    breaker_passed();
    ASSERT_EQ(connector_connect_ct(ct), 0);  // the old session is closed first
    ASSERT_NE(cc->wsinfo, nullptr);
    EXPECT_EQ(cc->wsinfo->ws, 1);

    connector_clearflags(c, CONNECTOR_FLAGS2,
                         CONNECTOR_FLAG2_WINDOWSIZE);  // WINDOWSIZE fixed again
    breaker_passed();
    ASSERT_EQ(connector_connect_ct(ct), 0);
    EXPECT_EQ(cc->wsinfo, nullptr);
}

TEST_F(Session, RefusedLoginFailsTheConnectWithItsEvent) {
    Listener peer;
    open(peer.port);
    c->func_login = test_login;
    login_result = 3;
    EXPECT_EQ(connector_connect_ct(ct), -1);
    EXPECT_EQ(login_calls, 1);
    EXPECT_TRUE(log.contains("LOGIN ERR (info=\"3\")"));
    // The failed login closed the session it had opened.
    EXPECT_TRUE(cc_isidle(cc));
}

TEST_F(Session, ConnectorWithoutAddressLogsInWithoutSocket) {
    open(1);
    url_free_ptr(&c->full_url);
    c->func_login = test_login;
    EXPECT_EQ(connector_connect_ct(ct), 0);
    EXPECT_TRUE(log.contains("no host defined, returning ok anyway"));
    EXPECT_EQ(login_calls, 1);
    EXPECT_EQ(cc_getstate(cc), ZOTTHREADSTATE_CONNECTED);
}

TEST_F(Session, TlsConnectNamesProtocolAndThread) {
    kuvtest::TlsCerts certs(tmp.path());
    Listener peer;
    sslinfo_t *server = ssl_init(certs.server_file().c_str(), nullptr, nullptr, 0);
    ASSERT_NE(server, nullptr);
    std::string frame;
    std::thread t([&] {
        int s = -1;
        peer.accept_peer(&s);
        SSL *ssl = ssl_new(server, s, 0, nullptr, nullptr, nullptr, nullptr);
        if (ssl) {
            // The line driver's login frame arrives over the TLS session.
            char buf[64] = {};
            int n = 0;
            for (int i = 0; i < 100 && n <= 0; i++) {
                if (!ssl_pending(ssl)) io_poll(s, 0, 0, 50000);
                n = ssl_read(ssl, buf, sizeof buf - 1);
            }
            frame = n > 0 ? std::string(buf, n) : std::string();
            ssl_destroy(ssl);
        }
        close(s);
    });
    open(peer.port);
    c->sslinfo = ssl_init(nullptr, nullptr, certs.ca_file().c_str(), 0);
    c->full_url->ssl = 1;
    EXPECT_EQ(connector_connect_ct(ct), 0);
    t.join();
    std::regex line("Connected to 127\\.0\\.0\\.1:" + std::to_string(peer.port) +
                    ", using SSL protocol `TLSv1\\.3', handled by thread [0-9A-F]{16}$");
    bool found = false;
    for (auto &m : log.messages())
        if (std::regex_search(m.substr(0, m.find_last_not_of('\n') + 1), line)) found = true;
    EXPECT_TRUE(found);
    EXPECT_EQ(frame, "LOGIN\tgateway\t\n");
    sslinfo_free(server);
}

TEST_F(Session, FailedHandshakeClosesAndCountsNoSession) {
    kuvtest::TlsCerts certs(tmp.path());
    Listener peer;
    std::thread t([&] {
        int s = -1;
        peer.accept_peer(&s);
        close(s);  // a peer that speaks no TLS at all
    });
    open(peer.port);
    c->sslinfo = ssl_init(nullptr, nullptr, certs.ca_file().c_str(), 0);
    c->full_url->ssl = 1;
    c->retrytime = 0;
    EXPECT_EQ(connector_connect_ct(ct), -1);
    t.join();
    EXPECT_TRUE(log.contains("Connection to 127.0.0.1:" + std::to_string(peer.port) +
                             " failed with QRP error 13"));
    EXPECT_EQ(c->inuse, 0);
    EXPECT_FALSE(log.contains("DISCONNECT"));
}

// A stop shuts an instance's socket down from another thread (fd_shutdown, under the socket's
// lock) at any moment, also while the TLS handshake of an accepted caller is failing: the
// failed connection is closed under that lock too, so the stop never reads a descriptor being
// closed (and perhaps already given to the next caller), and nothing of it stays open.
TEST_F(Session, AStopDuringAFailingIncomingHandshakeSeesTheSocketClosedUnderItsLock) {
    kuvtest::TlsCerts certs(tmp.path());
    connector_t *in = make("in", CONNECTOR_TYPE_INCOMING);
    in->conntype = CONNECTOR_CONNTYPE_TCP;
    in->sslinfo = ssl_init(certs.server_file().c_str(), nullptr, nullptr, 0);
    ASSERT_NE(in->sslinfo, nullptr);
    connectorchild_t *inst = child(in);
    Listener l;
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        int caller = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(l.port));
        ASSERT_EQ(connect(caller, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        int served = -1;
        l.accept_peer(&served);
        ASSERT_GE(served, 0);
        // Not a client hello: the server's side of the handshake fails at the first bytes.
        const char junk[] = "GET / HTTP/1.0\r\n\r\n";
        ASSERT_EQ(write(caller, junk, sizeof junk - 1), static_cast<ssize_t>(sizeof junk - 1));
        std::atomic<bool> ended{false};
        std::thread stopper([&] {
            while (!ended.load()) fd_shutdown(inst->FD);
        });
        mutex_lock(in->lock);  // as the accepting instance holds it; the session lets it go
        EXPECT_EQ(cc_start_session(inst, served, nullptr), 0);
        ended = true;
        stopper.join();
        KUVSocket *fb = fd_fb_get(inst->FD);
        EXPECT_FALSE(fb_isvalid(fb));
        fd_fb_release(fb);
        std::string alert;
        EXPECT_TRUE(kuvtest::read_until_closed(caller, 3000, &alert));
        close(caller);
    }
}

// A peer that greets with a banner and a prompt before it reads the login, as SMSCs behind a
// terminal server do.
TEST_F(Session, LoginWaitsForTheGreeting) {
    Listener peer;
    open(peer.port);
    c->waitfor = xstrdup("READY>");
    c->waitdelay = 1;
    std::string frame;
    std::thread t([&] {
        int s = -1;
        peer.accept_peer(&s);
        // The prompt in two pieces, after some noise.
        (void)!write(s, "Welcome\r\nREA", 12);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)!write(s, "DY>", 3);
        char buf[64] = {};
        if (read(s, buf, sizeof buf - 1) > 0) frame = buf;
        close(s);
    });
    EXPECT_EQ(connector_connect_ct(ct), 0);
    t.join();
    EXPECT_TRUE(log.contains("Waiting for `READY>'"));
    EXPECT_EQ(frame, "LOGIN\tgateway\t\n");
    EXPECT_EQ(cc_getstate(cc), ZOTTHREADSTATE_CONNECTED);
}

TEST_F(Session, GreetingThatNeverComesFailsTheConnect) {
    Listener peer;
    open(peer.port);
    c->waitfor = xstrdup("READY>");
    c->retrytime = 0;
    std::thread t([&] {
        int s = -1;
        peer.accept_peer(&s);
        (void)!write(s, "BUSY\r\n", 6);
        close(s);  // gone before the prompt
    });
    EXPECT_EQ(connector_connect_ct(ct), -1);
    t.join();
    EXPECT_TRUE(log.contains("waitfor failed, `READY>'"));
    EXPECT_TRUE(log.contains("Connection to 127.0.0.1:" + std::to_string(peer.port) +
                             " failed with errno"));
    EXPECT_TRUE(log.contains("CONNECT ERR"));
    EXPECT_EQ(login_calls, 0);
    EXPECT_EQ(cc->failedconnects, 1);
    EXPECT_EQ(cc_getstate(cc), ZOTTHREADSTATE_ERROR);
    EXPECT_EQ(c->inuse, 0);  // the session that never logged in was closed again
}

TEST_F(Session, PauseBeforeConnectIsCountedInTenths) {
    Listener peer;
    open(peer.port);
    c->waitbeforeconnect = 2;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connector_connect_ct(ct), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_TRUE(log.contains("pausing before connect 200 ms"));
}

// An outgoing modem connector: MODEM names a pseudo-terminal on which the test plays the
// modem, ADDRESS is the number dialled.
class ModemSession : public Session {
   protected:
    kuvtest::PtyModem modem;
    void SetUp() override {
        Session::SetUp();
        ASSERT_FALSE(modem.path().empty());
        setenv("KUVLOCKDIR", tmp.path().c_str(), 1);
        open(1);
        url_free_ptr(&c->full_url);
        c->full_url = url_create("0301234567");
        c->address = xstrdup("0301234567");
        c->modem = xstrdup(modem.device().c_str());
        c->conntype = CONNECTOR_CONNTYPE_MODEM;
        c->retrytime = 0;
        cc->FD->line = xstrdup(modem.path().c_str());
        modem.on("AT&F", "\r\nOK\r\n");
    }
    void TearDown() override {
        Session::TearDown();
        unsetenv("KUVLOCKDIR");
    }
    void answer_dial(const char *result) {
        modem.on("AT", "\r\nOK\r\n");
        modem.on("ATDT", result);
    }
};

TEST_F(ModemSession, DialledLineCarriesTheSessionAndIsHungUp) {
    answer_dial("\r\nCONNECT 9600\r\n");
    c->func_login = test_login;
    EXPECT_EQ(connector_connect_ct(ct), 0);
    EXPECT_EQ(login_calls, 1);
    EXPECT_TRUE(log.contains("before connect"));
    EXPECT_TRUE(log.contains("modem 1"));
    EXPECT_EQ(cc_getstate(cc), ZOTTHREADSTATE_CONNECTED);
    connector_disconnect(cc);
    std::vector<std::string> want{"AT", "AT&F&C1&D2Q0E0", "ATDT0301234567"};
    EXPECT_EQ(modem.commands(), want);
    EXPECT_TRUE(log.contains("modem_disconnect: keepopen 0"));
    EXPECT_TRUE(log.contains("DISCONNECT OK"));
}

TEST_F(ModemSession, LineThatDoesNotConnectFails) {
    answer_dial("\r\nNO CARRIER\r\n");
    c->func_login = test_login;
    EXPECT_EQ(connector_connect_ct(ct), -1);
    EXPECT_TRUE(log.contains("modem 3"));
    EXPECT_TRUE(log.contains("Connection to 0301234567 failed with errno"));
    EXPECT_EQ(login_calls, 0);
    EXPECT_EQ(cc->failedconnects, 1);
    EXPECT_EQ(c->inuse, 0);
}

TEST_F(ModemSession, NoModemOnTheLine) {
    zot_free(cc->FD->line);
    cc->FD->line = xstrdup("/dev/kuv-no-such-modem");
    c->func_login = test_login;
    EXPECT_EQ(connector_connect_ct(ct), -1);
    EXPECT_TRUE(log.contains("modem -1"));
    EXPECT_EQ(login_calls, 0);
}

// A connect failure met by the reader thread is only recorded there; the instance thread
// applies it when it next looks.
TEST_F(Session, FailureSeenByTheReaderIsSettledByTheInstanceThread) {
    open(1);
    c->retrytime = 0;
    std::thread reader([&] {
        pthread_t self = pthread_self();
        {
            mutex_guard_t g(cc->readerlock);
            cc->readerthread = &self;
        }
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 5);
        mutex_guard_t g(cc->readerlock);
        cc->readerthread = nullptr;
    });
    reader.join();
    EXPECT_TRUE(log.contains("oops, called from a read thread! Marking it..."));
    EXPECT_TRUE(cc_getflags(cc) & CC_FLAG_FAILED);
    EXPECT_EQ(cc->failedconnects, 0);
    EXPECT_FALSE(log.contains("LOGIN ERR"));

    EXPECT_EQ(connector_reader_has_failed(ct), 1);
    EXPECT_FALSE(cc_getflags(cc) & CC_FLAG_FAILED);
    EXPECT_TRUE(log.contains("LOGIN ERR (info=\"5\")"));
    EXPECT_EQ(cc->failedconnects, 1);
    EXPECT_EQ(cc_getstate(cc), ZOTTHREADSTATE_ERROR);
    EXPECT_EQ(connector_reader_has_failed(ct), 0);  // settled once
}

// A driver's read as the protocol drivers do it, whose lines about a lost connection name the
// peer: once its read has been ended by the connection's abort it reads the instance's address
// again and again for a while (a reader logging on its way out), and records what it saw.
std::mutex named_mutex;
std::vector<std::string> named_peers;
int read_and_name_the_peer(connectorthread_t *ct, deadline_t *deadline) {
    connectorchild_t *cc = ct->cc;
    vbuf_t in;
    vbuf_init0(&in);
    int rc = cc_interruptable_read(cc, &in, 1, deadline);
    vbuf_freeptr(&in);
    if (rc != -2) return rc == 0 ? 0 : -1;
    for (int i = 0; i < 50; i++) {
        std::string peer = cc->remoteip ? cc->remoteip : "(none)";
        {
            std::lock_guard<std::mutex> g(named_mutex);
            named_peers.push_back(peer);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -2;
}

// The end of a session frees the peer's address, which the session's reader reads without a
// lock: a reader still running when the instance thread ends the session is ended and joined
// first, so that it never reads the address freed (nor the field emptied) under it.
TEST_F(Session, DisconnectEndsARunningReaderBeforeFreeingThePeerAddress) {
    zotthread_init();  // the reader is a thread of the daemon's table
    Listener peer;
    open(peer.port);
    c->func_readoperation = read_and_name_the_peer;
    {
        std::lock_guard<std::mutex> g(named_mutex);
        named_peers.clear();
    }
    ASSERT_EQ(connector_connect_ct(ct), 0);
    int s = -1;
    peer.accept_peer(&s);
    ASSERT_EQ(cc_getreaderstate(cc), ZOTTHREADSTATE_DEAD);
    connector_start_reader(ct);
    for (int i = 0; i < 500 && cc_getreaderstate(cc) != ZOTTHREADSTATE_CONNECTED; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(cc_getreaderstate(cc), ZOTTHREADSTATE_CONNECTED);

    connector_disconnect(cc);
    EXPECT_EQ(cc->remoteip, nullptr);
    EXPECT_EQ(cc_getreaderstate(cc), ZOTTHREADSTATE_DEAD);
    {
        mutex_guard_t g(cc->readerlock);
        EXPECT_EQ(cc->readerentry, nullptr);  // joined
    }
    std::lock_guard<std::mutex> g(named_mutex);
    EXPECT_EQ(named_peers.size(), 50u);
    for (const std::string &p : named_peers) EXPECT_EQ(p, "127.0.0.1");
    EXPECT_TRUE(log.contains("DISCONNECT OK"));
    if (s >= 0) close(s);
}

// A driver library that could not reach its peer hands back the entries of every message it
// held: each is queued again, and the failure counts against the connection once.
TEST_F(Session, FailedLibraryConnectPutsEveryMessageBack) {
    open(1);
    c->retrytime = 0;
    pbuf_t *messages = pbuf_create(2, 2, PBUF_NOFREE);
    message_t m[2] = {};
    for (int i = 0; i < 2; i++) {
        m[i].qe = entry(cc);
        pbuf_append(messages, &m[i]);
    }
    cc->qe = m[0].qe;  // the first one triggered the connect
    connector_connect_error_list(cc, messages, CONNECTOR_EVENT_CONNECT, 0, 111);
    EXPECT_EQ(m[0].qe, nullptr);
    EXPECT_EQ(m[1].qe, nullptr);
    EXPECT_EQ(cc->qe, nullptr);
    EXPECT_EQ(queued(c), 2);
    EXPECT_EQ(cc->failedconnects, 1);
    EXPECT_TRUE(log.contains("CONNECT ERR (info=\"111\")"));
    pbuf_free(messages);
    drain(c);
}

}  // namespace
