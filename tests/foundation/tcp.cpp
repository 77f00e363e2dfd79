// TCP connects, listeners and TLS sessions between a client and a server on 127.0.0.1, with
// certificates the test makes: what verifies, what is refused, and how a session ends.
#include "foundation/tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "foundation/io.h"
#include "foundation/memory.h"
#include "support/logcapture.h"
#include "support/ports.h"
#include "support/testdir.h"
#include "support/tlscerts.h"

namespace {

// Drives the socket and TLS calls from both ends inside one process. A Listener binds a port the
// kernel picks, connect_to opens the client end, and a helper thread accepts and plays the server,
// because two blocking handshakes in one thread would wait on each other. TlsTest::handshake joins
// these pieces and leaves both connections in an Outcome, whose destructor releases them. Tests
// that need a misbehaving peer build the two ends by hand and call ssl_new on bare descriptors. A
// thread's results are read after its join, so they need no lock.
class Listener {
   public:
    Listener() {
        // Port "0" lets the kernel choose a free port, so parallel test runs do not collide;
        // getsockname then tells which one it was, in network byte order.
        EXPECT_EQ(tcp_make_listener("127.0.0.1", "0", &fi_), 0);
        struct sockaddr_in sin;
        socklen_t len = sizeof sin;
        if (fi_.nfd > 0) getsockname(fi_.fds[0], (struct sockaddr *)&sin, &len);
        port_ = std::to_string(ntohs(sin.sin_port));
    }
    ~Listener() { fdinfo_clear(&fi_); }
    const std::string &port() const { return port_; }
    const fdinfo_t &info() const { return fi_; }
    // One connection, or -1 when none comes within ten seconds.
    int accept_one(char *ip = nullptr, size_t ipsize = 0) {
        // The bounded wait matters because this runs in helper threads that the tests join:
        // without it a client that never connects would hang the join.
        struct pollfd p = {fi_.fds[0], POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return -1;
        return fd_accept(fi_.fds[0], ip, ipsize, nullptr, nullptr, 0);
    }

   private:
    fdinfo_t fi_{};
    std::string port_;
};

// Gives up after 5 seconds and has no stop check. A negative result is passed on as it is, so
// callers test the descriptor before using it.
int connect_to(const Listener &l) {
    int fd = tcp_make_connection_unblocked("127.0.0.1", l.port().c_str(), nullptr, 0, nullptr,
                                           nullptr, 5, nullptr, nullptr);
    // A safety net: a broken peer must not hang the suite in a blocking handshake.
    struct timeval tv = {10, 0};
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Each test gets its own directory and certificates. dir_ is a member, so it exists before SetUp
// makes the certificates in it and is still there when TearDown deletes certs_.
class TlsTest : public ::testing::Test {
   protected:
    // Some tests close one end while the other may still write. By default that write would raise
    // SIGPIPE and kill the whole test process; ignored, it comes back as an error the code can
    // report.
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
    void SetUp() override { certs_ = new kuvtest::TlsCerts(dir_.path()); }
    void TearDown() override { delete certs_; }

    // One handshake: the server side runs in a thread; both sides' outcomes are kept.
    struct Outcome {
        // Both pointers are owned here. The destructor first drops the connection's reference to
        // its socket and then frees the connection itself. A test may already have released one
        // side, as the clean-close check does with the server.
        FaxData *client = nullptr, *server = nullptr;
        bool client_ok = false, server_ok = false;
        std::string client_version;
        ~Outcome() {
            fd_fb_release(client);
            fd_free(client);
            fd_fb_release(server);
            fd_free(server);
        }
    };

    // Runs one complete handshake and returns when both sides have finished, whether or not they
    // succeeded. The host goes to the client side alone, which checks it against the server's
    // certificate. Nothing is asserted here: callers judge client_ok and server_ok, since many of
    // them expect a failure.
    void handshake(Outcome &o, sslinfo_t *server_ctx, sslinfo_t *client_ctx, const char *host) {
        Listener l;
        // Made before the thread starts, so the thread fills an existing object and never assigns
        // the pointer while this side could be looking at it.
        o.server = fd_create();
        std::thread t([&] {
            int fd = l.accept_one();
            // With no connection the server side keeps its initial state: server_ok stays false
            // and no socket is attached.
            if (fd < 0) return;
            fd_fb_create(o.server, fd);
            o.server_ok =
                fd_ssl_new(o.server, server_ctx, 0, nullptr, nullptr, nullptr, nullptr) == 1;
        });
        o.client = fd_create();
        int fd = connect_to(l);
        if (fd >= 0) {
            // From here the descriptor belongs to the connection, which closes it on release; that
            // is why this function has no close(fd).
            fd_fb_create(o.client, fd);
            vbuf_t ver;
            vbuf_init0(&ver);
            o.client_ok = fd_ssl_new(o.client, client_ctx, 1, host, &ver, nullptr, nullptr) == 1;
            // Copied into the std::string before the buffer is freed on the next line.
            o.client_version = vbuf_notnull(&ver);
            vbuf_freeptr(&ver);
            // A failed client leaves the server side nothing more to wait for.
            if (!o.client_ok) fd_abort(o.client);
            if (!o.client_ok) shutdown(fd, SHUT_RDWR);
        }
        // The thread holds references to l, o and server_ctx, so it must end before this function
        // returns. The join also makes its write to server_ok visible to the caller.
        t.join();
    }

    kuvtest::TestDir dir_;
    kuvtest::TlsCerts *certs_ = nullptr;
};

// The client has no certificate of its own, just the CA to check the server with. The session is
// then used in both directions and closed by the server, so the test covers a connection's whole
// life.
TEST_F(TlsTest, ClientWithOnlyACaFileVerifiesAndTalks) {
    // The arguments of ssl_init are, in order, the certificate and key file, its password, the CA
    // file and a protocol version value, where 0 leaves the version open.
    sslinfo_t *srv = ssl_init(certs_->server_file().c_str(), nullptr, nullptr, 0);
    sslinfo_t *cli = ssl_init(nullptr, nullptr, certs_->ca_file().c_str(), 0);
    ASSERT_NE(srv, nullptr);
    ASSERT_NE(cli, nullptr);
    {
        Outcome o;
        handshake(o, srv, cli, "localhost");
        ASSERT_TRUE(o.client_ok);
        ASSERT_TRUE(o.server_ok);
        // rfind with position 0 can match at the start alone, so this is a "starts with" test;
        // what follows the version is not fixed.
        EXPECT_EQ(o.client_version.rfind("TLSv1.3: ", 0), 0u) << o.client_version;

        // Both directions through the buffered reader and the writer.
        const std::string hello = "HELLO over TLS\n";
        // A complete write returns 0, not the number of bytes.
        EXPECT_EQ(fd_write(o.client, hello.data(), (int)hello.size()), 0);
        char line[64];
        deadline_t dl;
        deadline_init(100, &dl);
        // The line has 15 bytes with its newline. The reader takes the newline off and does not
        // count it, so 14 comes back.
        EXPECT_EQ(fd_read_line(o.server, line, sizeof line, &dl), (int)hello.size() - 1);
        EXPECT_STREQ(line, "HELLO over TLS");
        // A TLS record carries at most 16384 bytes of data, so 300000 bytes need at least 19
        // records and the reader has to put them together.
        std::string big(300000, 'x');
        // The repeating alphabet (0 is 'a', 25 is 'z', 26 is 'a' again) makes lost or reordered
        // pieces visible, which a run of equal bytes would hide.
        for (size_t i = 0; i < big.size(); i++) big[i] = (char)('a' + i % 26);
        // The write gets its own thread because the socket buffers may not hold the whole text: in
        // a single thread fd_write could block before the reading below has begun.
        std::thread w([&] { EXPECT_EQ(fd_write(o.server, big.data(), (int)big.size()), 0); });
        vbuf_t got;
        vbuf_init0(&got);
        deadline_init(200, &dl);
        EXPECT_EQ(fd_read_until(o.client, &got, -1, (int)big.size(), &dl), (int)big.size());
        w.join();
        // Compared inside EXPECT_TRUE so that a failure does not print two texts of 300000
        // characters. The length is passed along, so the comparison covers all bytes received.
        EXPECT_TRUE(std::string(vbuf_notnull(&got), vbuf_length(&got)) == big);
        vbuf_freeptr(&got);

        // A clean close by the server is a closed connection for the client, not a time-out.
        fd_fb_release(o.server);  // the connection's own reference: TLS ends, fd closes
        char c;
        // fd_fb_get hands out a further reference, which has to be given back with fd_fb_release
        // once the read is done.
        KUVSocket *fb = fd_fb_get(o.client);
        deadline_init(100, &dl);
        // -2 is the result for a session that has ended; the tests here rely on it being distinct
        // from a time-out.
        EXPECT_EQ(xbreadt(fb, &c, 1, &dl), -2);
        fd_fb_release(fb);
    }
    // A host given as an address is checked against the address in the certificate.
    {
        Outcome o;
        handshake(o, srv, cli, "127.0.0.1");
        EXPECT_TRUE(o.client_ok);
    }
    sslinfo_free(srv);
    sslinfo_free(cli);
}

// Four of the cases differ in one respect from the pair srv, cli and "localhost", which is known
// to work from the test above, so a refusal can be traced to that one difference.
TEST_F(TlsTest, VerificationFailuresRefuseTheSession) {
    sslinfo_t *srv = ssl_init(certs_->server_file().c_str(), nullptr, nullptr, 0);
    sslinfo_t *expired = ssl_init(certs_->expired_file().c_str(), nullptr, nullptr, 0);
    sslinfo_t *cli = ssl_init(nullptr, nullptr, certs_->ca_file().c_str(), 0);
    sslinfo_t *other = ssl_init(nullptr, nullptr, certs_->other_ca_file().c_str(), 0);
    // Neither a certificate nor a CA file: with nothing to verify against, this context accepts
    // even the expired certificate under a wrong name, as the last case shows.
    sslinfo_t *trusting = ssl_init(nullptr, nullptr, nullptr, 0);
    ASSERT_TRUE(srv && expired && cli && other && trusting);
    struct Case {
        const char *what;
        sslinfo_t *server, *client;
        const char *host;
        // What the client side is expected to report; the server's outcome is checked in the
        // refused cases.
        bool ok;
    } cases[] = {
        {"wrong CA", srv, other, "localhost", false},
        {"expired certificate", expired, cli, "localhost", false},
        {"wrong host name", srv, cli, "wrong.example", false},
        {"wrong address", srv, cli, "127.0.0.2", false},
        {"no CA file: no verification", expired, trusting, "wrong.example", true},
    };
    for (const Case &c : cases) {
        // Adds the case's description to a failure message, since all cases share the same lines.
        SCOPED_TRACE(c.what);
        Outcome o;
        handshake(o, c.server, c.client, c.host);
        EXPECT_EQ(o.client_ok, c.ok);
        KUVSocket *fb = fd_fb_get(o.client);
        if (!c.ok) {
            EXPECT_EQ(fb, nullptr);  // aborted by the test after the failure
            // The server needs the client's final handshake message to finish, and a client that
            // refuses the certificate does not send it.
            EXPECT_FALSE(o.server_ok);
        }
        fd_fb_release(fb);
    }
    for (sslinfo_t *s : {srv, expired, cli, other, trusting}) sslinfo_free(s);
}

// Here the server has a CA file too, which turns on checking in the other direction: a client
// without a certificate is refused, and one with a certificate from that CA gets in and can be
// identified.
TEST_F(TlsTest, ServerWithCaFileRequiresAndFingerprintsClientCertificate) {
    // 0x303 is the value ssl_version_by_name gives for "TLS1_2". The test holds for a session of
    // that version as well as for a later one, because the anonymous case accepts either view on
    // the client side.
    sslinfo_t *srv =
        ssl_init(certs_->server_file().c_str(), nullptr, certs_->ca_file().c_str(), 0x303);
    sslinfo_t *anon = ssl_init(nullptr, nullptr, certs_->ca_file().c_str(), 0);
    sslinfo_t *withcert =
        ssl_init(certs_->client_file().c_str(), nullptr, certs_->ca_file().c_str(), 0);
    ASSERT_TRUE(srv && anon && withcert);
    {
        Outcome o;
        handshake(o, srv, anon, "localhost");
        // In TLS 1.3 the client learns of the refusal only when it reads.
        if (o.client_ok) {
            char c;
            KUVSocket *fb = fd_fb_get(o.client);
            deadline_t dl;
            deadline_init(50, &dl);
            EXPECT_EQ(xbreadt(fb, &c, 1, &dl), -2);
            fd_fb_release(fb);
        }
        // The server's verdict is the one that counts: whatever the client believed after its own
        // part, the server must not have accepted the session.
        EXPECT_FALSE(o.server_ok);
    }
    {
        Outcome o;
        handshake(o, srv, withcert, "localhost");
        ASSERT_TRUE(o.client_ok);
        ASSERT_TRUE(o.server_ok);
        char fp[64] = "";
        // Asked on the server's connection, this gives the fingerprint of the client's
        // certificate; 1 means the peer presented one.
        EXPECT_EQ(ssl_get_peer_cert(o.server->ssl, fp), 1);
        EXPECT_EQ(fp, certs_->client_sha1());
        EXPECT_EQ(ssl_get_peer_cert(o.client->ssl, fp), 1);  // the server's own
    }
    for (sslinfo_t *s : {srv, anon, withcert}) sslinfo_free(s);
}

// Three ways a peer can leave a handshake unfinished. In all of them ssl_new must return null, and
// the test closes the descriptors itself.
TEST_F(TlsTest, PeerClosingMidHandshake) {
    sslinfo_t *srv = ssl_init(certs_->server_file().c_str(), nullptr, nullptr, 0);
    sslinfo_t *cli = ssl_init(nullptr, nullptr, certs_->ca_file().c_str(), 0);
    ASSERT_TRUE(srv && cli);
    // The server reads the start of the client's hello and hangs up.
    {
        Listener l;
        std::thread t([&] {
            int fd = l.accept_one();
            char buf[16];
            if (fd >= 0) {
                // At least one byte must have come, so the hang-up really falls inside the
                // handshake. Closing with input unread makes the kernel reset the connection, so
                // the client may meet an error instead of an orderly end.
                EXPECT_GT(read(fd, buf, sizeof buf), 0);
            }
            close(fd);
        });
        int fd = connect_to(l);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ssl_new(cli, fd, 1, "localhost", nullptr, nullptr, nullptr), nullptr);
        close(fd);
        t.join();
    }
    // The client sends half a hello and hangs up: the server gives up at once.
    {
        Listener l;
        std::atomic<bool> done{false};
        // A value that is neither null nor a real session: if ssl_new never ran, the check for
        // null at the end would fail instead of passing by accident.
        SSL *result = (SSL *)1;
        std::thread t([&] {
            int fd = l.accept_one();
            result = ssl_new(srv, fd, 0, nullptr, nullptr, nullptr, nullptr);
            done = true;
            close(fd);
        });
        int fd = connect_to(l);
        ASSERT_GE(fd, 0);
        const unsigned char partial[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00};
        EXPECT_EQ(write(fd, partial, sizeof partial), (ssize_t)sizeof partial);
        // The close comes right after the partial bytes, so the server's wait for the rest meets
        // the end of the stream.
        close(fd);
        t.join();
        EXPECT_EQ(result, nullptr);
    }
    // A client that sends nothing: the stop check ends the server's wait.
    {
        Listener l;
        SSL *result = (SSL *)1;
        int asked = 0;
        // Counts its calls through obj. The first call returns 0 and the wait goes on; the second
        // returns 1 and ends it.
        auto stop = [](void *obj) { return ++*(int *)obj >= 2 ? 1 : 0; };
        std::thread t([&] {
            int fd = l.accept_one();
            result = ssl_new(srv, fd, 0, nullptr, nullptr, stop, &asked);
            close(fd);
        });
        int fd = connect_to(l);
        // The join has to come before the close: closing first would end the server's wait by end
        // of stream, and the stop check would go untested.
        t.join();
        close(fd);
        EXPECT_EQ(result, nullptr);
        // Exactly two: the handshake went on after the first answer and did not ask again after
        // the second.
        EXPECT_EQ(asked, 2);
    }
    sslinfo_free(srv);
    sslinfo_free(cli);
}

// A peer that takes the TCP connection and then says nothing: each side gives the handshake
// up at its time limit, with a line in the log, instead of holding the thread.
TEST_F(TlsTest, SilentPeerEndsTheHandshakeAtItsTimeLimit) {
    sslinfo_t *srv = ssl_init(certs_->server_file().c_str(), nullptr, nullptr, 0);
    sslinfo_t *cli = ssl_init(nullptr, nullptr, certs_->ca_file().c_str(), 0);
    ASSERT_TRUE(srv && cli);
    ssl_set_handshake_timeout(srv, 1);
    ssl_set_handshake_timeout(cli, 1);
    kuvtest::LogCapture log;
    // 1 tests the client's side of the handshake, 0 the server's. The opposite end stays open but
    // is not used.
    for (int outgoing : {1, 0}) {
        Listener l;
        int accepted = -1;
        std::thread t([&] { accepted = l.accept_one(); });
        int fd = connect_to(l);
        ASSERT_GE(fd, 0);
        // Joined before the handshake starts, so accepted is set and both ends are open: the peer
        // is then silent, not absent.
        t.join();
        ASSERT_GE(accepted, 0);
        auto start = std::chrono::steady_clock::now();
        SSL *ssl = outgoing ? ssl_new(cli, fd, 1, "localhost", nullptr, nullptr, nullptr)
                            : ssl_new(srv, accepted, 0, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(ssl, nullptr) << outgoing;
        // Bounded by the limit, not by the peer (a generous margin for a loaded machine).
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << outgoing;
        close(fd);
        close(accepted);
    }
    // The text shows that the one-second limit ended the wait. The 10-second receive time-out from
    // connect_to would also have met the bound of 20 seconds above.
    EXPECT_TRUE(
        log.contains("TLS handshake with server `localhost' not finished within 1 seconds"));
    EXPECT_TRUE(log.contains("TLS handshake with client `' not finished within 1 seconds"));
    sslinfo_free(srv);
    sslinfo_free(cli);
}

TEST_F(TlsTest, GarbageOnAnEstablishedSessionEndsIt) {
    sslinfo_t *srv = ssl_init(certs_->server_file().c_str(), nullptr, nullptr, 0);
    sslinfo_t *cli = ssl_init(nullptr, nullptr, certs_->ca_file().c_str(), 0);
    ASSERT_TRUE(srv && cli);
    Outcome o;
    handshake(o, srv, cli, "localhost");
    ASSERT_TRUE(o.client_ok && o.server_ok);
    // Bytes that are no TLS record arrive under the session: a fatal error, not a time-out.
    const char junk[] = "\x17\x03\x03\x00\x10this is no record";
    // Written to the bare descriptor, past the server's TLS layer, so the client's TLS layer gets
    // bytes that were never encrypted for it. sizeof counts the array's closing zero byte as well.
    ASSERT_EQ(write(o.server->fd, junk, sizeof junk), (ssize_t)sizeof junk);
    KUVSocket *fb = fd_fb_get(o.client);
    char buf[8];
    deadline_t dl;
    deadline_init(300, &dl);
    EXPECT_EQ(xbreadt(fb, buf, sizeof buf, &dl), -2);
    EXPECT_EQ(deadline_remains(&dl, nullptr), 0);  // well before the deadline
    fd_fb_release(fb);
    sslinfo_free(srv);
    sslinfo_free(cli);
}

// A context is made completely or not at all: each bad input gives null, so a caller cannot go on
// with a half-configured one.
TEST_F(TlsTest, ContextSetUpFailures) {
    kuvtest::LogCapture log;
    EXPECT_EQ(ssl_init(certs_->mismatch_file().c_str(), nullptr, nullptr, 0), nullptr);
    EXPECT_TRUE(log.contains("is invalid."));
    // A CA file that cannot be read must be an error. Treating it as "no CA file" would silently
    // give a client that verifies nothing.
    EXPECT_EQ(ssl_init(nullptr, nullptr, dir_.file("missing-ca.pem").c_str(), 0), nullptr);
    EXPECT_EQ(ssl_init(dir_.file("missing.pem").c_str(), nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(ssl_init(certs_->encrypted_file().c_str(), "wrong", nullptr, 0), nullptr);
    sslinfo_t *ok = ssl_init(certs_->encrypted_file().c_str(), "open sesame", nullptr, 0);
    EXPECT_NE(ok, nullptr);
    sslinfo_free(ok);
    // A relative key file is found in the base directory.
    sslinfo_t *rel = ssl_init("server.pem", nullptr, "ca.pem", 0);
    ASSERT_NE(rel, nullptr);
    // The context keeps the resolved path, not the short name it was given.
    EXPECT_EQ(std::string(rel->caname), certs_->ca_file());
    sslinfo_free(rel);
    // The password was used in a successful call and must not show up in a single captured log
    // line.
    for (const std::string &m : log.messages()) EXPECT_EQ(m.find("open sesame"), std::string::npos);
    EXPECT_EQ(ssl_new(nullptr, 0, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
}

TEST(TlsHelpers, VersionsDigestsAndRandom) {
    // Names are matched exactly: lower case is unknown and gives 0, the same as a null name. Plain
    // "TLS" stands for the value 0x301.
    EXPECT_EQ(ssl_version_by_name("TLS1_2"), 0x303);
    EXPECT_EQ(ssl_version_by_name("tls1_2"), 0);
    EXPECT_EQ(ssl_version_by_name("TLS"), 0x301);
    EXPECT_EQ(ssl_version_by_name("TLS1_3"), 0x304);
    EXPECT_EQ(ssl_version_by_name("SSL3"), 0x300);
    EXPECT_EQ(ssl_version_by_name(nullptr), 0);

    unsigned char d[32];
    ssl_sha256_digest("abc", 3, d);
    char hex[65];
    // Each step writes two digits and a terminator that the next step overwrites. The last one, i
    // = 31, starts at 62 and puts its terminator at 64, the final element of hex[65].
    for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    unsigned char a[16] = {0}, b[16] = {0};
    ssl_random_bytes(a, sizeof a);
    ssl_random_bytes(b, sizeof b);
    // Both arrays start as zeros, so a function that wrote nothing would leave them equal and fail
    // here.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_NE(ssl_random(), ssl_random());
}

// Follows one connection through the address helpers, then connects a second time from the stored
// address instead of a name.
TEST(Tcp, ListenConnectAcceptAndAddresses) {
    Listener l;
    ASSERT_TRUE(fdinfo_isopen(&l.info()));
    vbuf_t v;
    vbuf_init0(&v);
    fdinfo_print(&l.info(), &v);
    EXPECT_EQ(std::string(vbuf_notnull(&v)), std::to_string(l.info().fds[0]));
    vbuf_freeptr(&v);
    int n = 0;
    // The array is allocated for the caller, who frees it, and has one entry for each listening
    // socket.
    struct pollfd *pf = fdinfo_pollfd(&l.info(), &n);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(pf[0].fd, l.info().fds[0]);
    EXPECT_EQ(pf[0].events, POLLIN);
    zot_free(pf);

    kuv_ipaddr_t actual{};
    int cfd = tcp_make_connection_unblocked("127.0.0.1", l.port().c_str(), "127.0.0.1", 0, nullptr,
                                            &actual, 3, nullptr, nullptr);
    ASSERT_GE(cfd, 0);
    EXPECT_FALSE(fcntl(cfd, F_GETFL) & O_NONBLOCK);  // handed over blocking
    char ip[64];
    int sfd = l.accept_one(ip, sizeof ip);
    ASSERT_GE(sfd, 0);
    EXPECT_STREQ(ip, "127.0.0.1");
    char name[64];
    EXPECT_EQ(ipaddr_name(&actual, name, sizeof name, 1), 0);
    EXPECT_STREQ(name, "127.0.0.1");
    xinet_ntoa((struct sockaddr *)&actual.addr, name, sizeof name);
    EXPECT_STREQ(name, "127.0.0.1");

    // Connecting again to a known address: the port is put into it.
    kuv_ipaddr_t again{};
    ipaddr_copy(&again, &actual);
    // Unlike memcmp, ipaddr_compare returns 1 for equal addresses and 0 for different ones. The
    // port counts, as the second call shows once it has been set to 0.
    EXPECT_EQ(ipaddr_compare(&again, &actual), 1);
    ((struct sockaddr_in *)&again.addr)->sin_port = 0;
    EXPECT_EQ(ipaddr_compare(&again, &actual), 0);
    kuv_ipaddr_t used{};
    // No host name this time: the address comes from again and the port from the text. No one
    // accepts this connection; the kernel completes it from the listen queue.
    int cfd2 = tcp_make_connection_unblocked(nullptr, l.port().c_str(), nullptr, 0, &again, &used,
                                             3, nullptr, nullptr);
    ASSERT_GE(cfd2, 0);
    // Equal including the port, which proves that the 0 in again was replaced by the listener's
    // port.
    EXPECT_EQ(ipaddr_compare(&used, &actual), 1);
    close(cfd2);
    close(cfd);
    close(sfd);
    vbuf_freeptr(&again.name);
    vbuf_freeptr(&used.name);
}

// Covers failures before a connection exists: a refused connect, a port name that cannot be
// resolved, and a listener that cannot be set up.
TEST(Tcp, RefusedConnectsAndBadNames) {
    std::string port;
    {
        Listener l;  // a port that was free a moment ago and is closed now
        port = l.port();
    }
    kuvtest::LogCapture log;
    log_setlevels_values(0, 6, -1, -1, -1);
    EXPECT_EQ(tcp_make_connection_unblocked("127.0.0.1", port.c_str(), nullptr, 0, nullptr, nullptr,
                                            3, nullptr, nullptr),
              -1);
    // The reason must survive the clean-up inside the call. It is read before anything else can
    // change errno.
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(tcp_make_connection("127.0.0.1", port.c_str()), -1);
    EXPECT_EQ(tcp_make_connection("127.0.0.1", "not-a-port"), -1);
    EXPECT_TRUE(log.contains("getaddrinfo for 127.0.0.1:not-a-port failed: "));
    fdinfo_t fi{};
    EXPECT_EQ(tcp_make_listener("127.0.0.1", "not-a-port", &fi), -1);
    // A failed call leaves the structure closed, so a caller may test it without keeping the
    // return value.
    EXPECT_FALSE(fdinfo_isopen(&fi));
    // A descriptor that cannot be switched is reported and left to its owner.
    EXPECT_EQ(tcp_set_nonblocking(-1, nullptr), -1);
}

TEST(Tcp, PendingConnectEndsByStopCheckOrTimeOut) {
    kuvtest::SilentPeer peer;
    kuvtest::LogCapture log;
    log_setlevels_values(0, 6, -1, -1, -1);
    int asked = 0;
    // Returns 1 on its very first call, so the connect is given up the first time it asks, long
    // before its limit of 30 seconds.
    auto stop = [](void *obj) { return ++*(int *)obj >= 1 ? 1 : 0; };
    int fd = tcp_make_connection_unblocked("127.0.0.1", peer.port().c_str(), nullptr, 0, nullptr,
                                           nullptr, 30, stop, &asked);
    // The test needs a connect that stays pending. Where the kernel completes it all the same,
    // neither part can be checked and the whole test is skipped.
    if (fd >= 0) {
        close(fd);
        GTEST_SKIP() << "this kernel answers connects to a full accept queue";
    }
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(log.contains("connection to 127.0.0.1:" + peer.port() + " interrupted"));

    // Emptied so that the messages checked below can come from the second attempt alone.
    log.clear();
    EXPECT_EQ(tcp_make_connection_unblocked("127.0.0.1", peer.port().c_str(), nullptr, 0, nullptr,
                                            nullptr, 2, nullptr, nullptr),
              -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // With a limit of 2 seconds there is one progress line per second, 1/2 and then 2/2, before
    // the time-out is reported.
    EXPECT_TRUE(log.contains("in progress (1/2 secs)"));
    EXPECT_TRUE(log.contains("in progress (2/2 secs)"));
    // 110 is the number of ETIMEDOUT on Linux, the same error that errno holds above.
    EXPECT_TRUE(log.contains("timed out, errno=110"));
}

TEST(Tcp, HostNameWithSeveralAddresses) {
    Listener l;  // IPv4 only: an IPv6 address of the name is refused and the next one tried
    // A refusal from one address must not end the call while the name has another one left.
    int fd = tcp_make_connection_unblocked("localhost", l.port().c_str(), nullptr, 0, nullptr,
                                           nullptr, 3, nullptr, nullptr);
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST(Tcp, ListenerOnABusyPortFails) {
    Listener l;
    kuvtest::LogCapture log;
    fdinfo_t fi{};
    // The first listener is still open, so the bind must fail. The call returns -1 and the log
    // gives the error by its Linux number.
    EXPECT_EQ(tcp_make_listener("127.0.0.1", l.port().c_str(), &fi), -1);
    EXPECT_TRUE(log.contains("bind failed errno=98"));
}

}  // namespace
