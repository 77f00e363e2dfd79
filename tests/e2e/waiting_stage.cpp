// Connections waiting for their login hold no instance, against the real daemon: hundreds of
// silent or slow connections from many addresses keep no client out that logs in at once (SMPP,
// HTTP, QRP, UCP); a client that opens its sessions together, at once or a little after the
// connect, has every one of them bound; SMPP PDUs sent before a bind are answered without an
// instance; a stalled TLS handshake ends with LOGINTIMEOUT on every connector, those whose clients
// need no login too; a mail connection counts as logged in at its first MAIL, and commands that
// carry no mail keep it alive only a few times.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "smsc/ois.h"
#include "support/cimd2peer.h"
#include "support/oispeer.h"
#include "support/ports.h"
#include "support/smppraw.h"
#include "support/tlscerts.h"

#include <openssl/ssl.h>

namespace {

using kuvtest::free_port;
using Clock = std::chrono::steady_clock;

// The bound a connector has when LOGINTIMEOUT is not set.
constexpr int kBound = 5;

int stand_key() {
    static int n = 0;
    return 0x6b000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
}

// A TCP connection to the daemon from the local address given; -1 when refused.
int dial(int port, const char *local = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    inet_pton(AF_INET, local, &me.sin_addr);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// dial, but giving up after ms: a daemon that accepts nothing leaves the connect hanging.
int dial_within(int port, const char *local, int ms) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    inet_pton(AF_INET, local, &me.sin_addr);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(uint16_t(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0) {
        close(fd);
        return -1;
    }
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        rc = poll(&p, 1, ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                     err == 0
                 ? 0
                 : -1;
    }
    if (rc != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool send_all(int fd, const std::string &bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

bool closed_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, 0) == 1 && recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// What the daemon sends within ms, until it has sent want bytes or closed.
std::string read_for(int fd, int ms, size_t want = 1) {
    std::string got;
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    char buf[512];
    while (got.size() < want && Clock::now() < end) {
        int left =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    return got;
}

// Whether the daemon closed the connection within ms (what it sent first is dropped).
bool closed_within(int fd, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    char buf[512];
    while (Clock::now() < end) {
        int left =
            int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
        if (read(fd, buf, sizeof buf) <= 0) return true;
    }
    return false;
}

std::string bind_pdu(uint32_t seq) {
    std::string body = kuvtest::bind_body("alice", "secret", 0x34);
    return kuvtest::be32(16 + uint32_t(body.size())) + kuvtest::be32(0x00000009) +
           kuvtest::be32(0) + kuvtest::be32(seq) + body;
}

// Silent connections from many addresses of 127.0.0.0/8, two each, opened again as soon as
// the daemon closes one, as an attacker would, for as long as the object lives. Each sends
// `first` (say, a TLS client's hello) as it opens, and then nothing.
class Flood {
   public:
    Flood(int port, int addresses, std::string first = "") : port_(port), first_(std::move(first)) {
        for (int a = 0; a < addresses; a++)
            for (int k = 0; k < 2; k++) {
                from_.push_back("127.0.0." + std::to_string(1 + a));
                fds_.push_back(open_one(from_.back()));
                opened_ += fds_.back() >= 0;
            }
        // From here on the worker alone touches the connections.
        worker_ = std::thread([this] {
            // Bounded: a second of reopening at most a thousand times a turn, for 30 s.
            auto end = Clock::now() + std::chrono::seconds(30);
            while (!stop_.load() && Clock::now() < end) {
                for (size_t i = 0; i < fds_.size() && !stop_.load(); i++) {
                    if (fds_[i] >= 0 && !closed_now(fds_[i])) continue;
                    if (fds_[i] >= 0) close(fds_[i]);
                    fds_[i] = open_one(from_[i]);
                    reopened_++;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~Flood() {
        stop_ = true;
        worker_.join();
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    // How many of the first connections were accepted.
    size_t opened() const { return opened_; }

   private:
    int open_one(const std::string &from) {
        int fd = dial_within(port_, from.c_str(), 100);
        if (fd >= 0 && !first_.empty()) (void)send_all(fd, first_);
        return fd;
    }
    int port_;
    std::string first_;
    std::vector<std::string> from_;
    std::vector<int> fds_;
    size_t opened_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> reopened_{0};
    std::thread worker_;
};

TEST(WaitingStage, FiveHundredSilentConnectionsFromManyAddressesKeepNoClientOut) {
    const int http_port = free_port(), qrp_port = free_port();
    std::string sections = kuvtest::incoming_section("web", "HTTP", http_port, 4) +
                           kuvtest::incoming_section("qrp", "QRP", qrp_port, 4);
    kuvtest::KuvdStand kuvd(stand_key(), free_port(), "alice secret ROUTE=out\n", sections,
                            "IDLETIMEOUT=60\n");
    ASSERT_TRUE(kuvd.start(std::chrono::seconds(30), false)) << kuvd.dir().read("kuvd.out");
    for (int port : {http_port, qrp_port})
        for (int t = 0; t < 200 && !kuvtest::port_open(port); t++)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));

    {
        SCOPED_TRACE("SMPP");
        Flood flood(kuvd.in_port(), 250);
        EXPECT_GE(flood.opened(), 490u);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Six new clients, one after the other: each binds within 10 s.
        for (int i = 0; i < 6; i++) {
            int fd = dial_within(kuvd.in_port(), "127.0.0.1", 10000);
            ASSERT_GE(fd, 0) << "client " << i << " not accepted within 10 s";
            ASSERT_TRUE(send_all(fd, bind_pdu(uint32_t(i + 1))));
            std::string head = read_for(fd, 10000, 16);
            ASSERT_GE(head.size(), 16u) << "no bind answer within 10 s, client " << i;
            EXPECT_EQ(kuvtest::get32(head, 8), 0u);
            close(fd);
        }
    }
    {
        SCOPED_TRACE("HTTP");
        Flood flood(http_port, 250);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        for (int i = 0; i < 3; i++) {
            int fd = dial_within(http_port, "127.0.0.1", 10000);
            ASSERT_GE(fd, 0) << "client " << i << " not accepted within 10 s";
            ASSERT_TRUE(send_all(fd, "GET / HTTP/1.0\r\n\r\n"));
            std::string answer = read_for(fd, 10000, 8);
            EXPECT_EQ(answer.substr(0, 7), "HTTP/1.") << "no answer within 10 s";
            close(fd);
        }
    }
    {
        SCOPED_TRACE("QRP");
        Flood flood(qrp_port, 250);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        int fd = dial_within(qrp_port, "127.0.0.1", 10000);
        ASSERT_GE(fd, 0) << "not accepted within 10 s";
        // A LOGON frame: STX, the operation, the user's name and password, ETX.
        const std::string logon = std::string("\x02") + "001\n022:alice\n023:secret\n\x03";
        ASSERT_TRUE(send_all(fd, logon));
        std::string answer = read_for(fd, 10000, 4);
        EXPECT_FALSE(answer.empty()) << "no LOGON answer within 10 s";
        close(fd);
    }
    EXPECT_EQ(kuvd.stop(), 0);
}

// A stand whose incoming SMPP connector has n instances.
void set_instances(kuvtest::KuvdStand &kuvd, int n) {
    std::string cfg = kuvd.dir().read("server.cfg");
    size_t at = cfg.find("INSTANCES=4\n");
    ASSERT_NE(at, std::string::npos);
    cfg.replace(at, 12, "INSTANCES=" + std::to_string(n) + "\n");
    kuvd.dir().write("server.cfg", cfg);
}

TEST(WaitingStage, SessionsOpenedTogetherFromOneAddressAllBind) {
    struct Case {
        int instances, sessions, bind_after_ms;
    } cases[] = {{5, 4, 0}, {8, 8, 50}};
    for (const Case &t : cases) {
        SCOPED_TRACE(std::to_string(t.sessions) + " sessions on " + std::to_string(t.instances) +
                     " instances, bind after " + std::to_string(t.bind_after_ms) + " ms");
        kuvtest::KuvdStand kuvd(stand_key(), free_port(), "alice secret ROUTE=out\n", "",
                                "IDLETIMEOUT=60\n");
        ASSERT_NO_FATAL_FAILURE(set_instances(kuvd, t.instances));
        ASSERT_TRUE(kuvd.start(std::chrono::seconds(30), false)) << kuvd.dir().read("kuvd.out");
        for (int round = 0; round < 3; round++) {
            std::vector<int> fds;
            for (int i = 0; i < t.sessions; i++) fds.push_back(dial(kuvd.in_port()));
            if (t.bind_after_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(t.bind_after_ms));
            for (size_t i = 0; i < fds.size(); i++) {
                ASSERT_GE(fds[i], 0);
                ASSERT_TRUE(send_all(fds[i], bind_pdu(uint32_t(i + 1))));
            }
            int bound = 0;
            for (int fd : fds) {
                std::string head = read_for(fd, 10000, 16);
                if (head.size() >= 16 && kuvtest::get32(head, 8) == 0) bound++;
            }
            EXPECT_EQ(bound, t.sessions) << "round " << round << "\n"
                                         << kuvd.dir().read("log/connector.in");
            for (int fd : fds) close(fd);
            // The sessions end before the next round opens its own.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        EXPECT_EQ(kuvd.stop(), 0);
    }
}

TEST(WaitingStage, SlowRequestHeadsKeepNoHttpClientOut) {
    const int http_port = free_port();
    kuvtest::KuvdStand kuvd(stand_key(), free_port(), "alice secret ROUTE=out\n",
                            kuvtest::incoming_section("web", "HTTP", http_port, 4,
                                                      "LOGINTIMEOUT=20\nIDLETIMEOUT=60\n"));
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    for (int t = 0; t < 200 && !kuvtest::port_open(http_port); t++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Thirty requests whose heads come one byte a second, from as many addresses.
    std::vector<int> slow;
    for (int i = 0; i < 30; i++) {
        int fd = dial(http_port, ("127.0.0." + std::to_string(10 + i)).c_str());
        ASSERT_GE(fd, 0);
        const std::string line = "POST / HTTP/1.1\r\n";
        ASSERT_TRUE(send_all(fd, line));
        slow.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::thread dribble([&] {
        for (int s = 0; s < 15 && !stop.load(); s++) {
            for (int fd : slow) send_all(fd, "X");
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (int i = 0; i < 3; i++) {
        int fd = dial_within(http_port, "127.0.0.2", 10000);
        ASSERT_GE(fd, 0) << "client " << i << " not accepted within 10 s";
        ASSERT_TRUE(send_all(fd, "GET / HTTP/1.0\r\n\r\n"));
        std::string answer = read_for(fd, 10000, 8);
        EXPECT_EQ(answer.substr(0, 7), "HTTP/1.") << "client " << i << " had no answer in 10 s";
        close(fd);
    }
    stop = true;
    dribble.join();
    for (int fd : slow) close(fd);
    EXPECT_EQ(kuvd.stop(), 0);
}

// An HTTP connection has logged in with its first request whose credentials pass and stays
// for its IDLETIMEOUT, past LOGINTIMEOUT; one whose credentials are refused holds its instance
// no longer than its answer (the refusal closes it).
TEST(WaitingStage, AnHttpConnectionLogsInWithItsFirstRequestWhoseCredentialsPass) {
    const int http_port = free_port();
    kuvtest::KuvdStand kuvd(stand_key(), free_port(), "alice secret ROUTE=out\n",
                            kuvtest::incoming_section("web", "HTTP", http_port, 2,
                                                      "LOGINTIMEOUT=2\nIDLETIMEOUT=60\n"));
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    for (int t = 0; t < 200 && !kuvtest::port_open(http_port); t++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto request = [](const char *password) {
        return std::string("GET /bin/send?USERNAME=alice&PASSWORD=") + password +
               "&DESTADDR=4912345678&MESSAGE=x HTTP/1.1\r\nHost: kuv\r\n\r\n";
    };
    struct Case {
        const char *password;
        const char *status;
        bool closed;  // within 5 s of the first request
    } cases[] = {{"wrong", "HTTP/1.1 401", true}, {"secret", "HTTP/1.1 200", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.password);
        int fd = dial(http_port);
        ASSERT_GE(fd, 0);
        auto until = Clock::now() + std::chrono::seconds(5);
        bool closed = false;
        int answered = 0;
        while (Clock::now() < until && !closed) {
            if (!send_all(fd, request(c.password))) {
                closed = true;
                break;
            }
            std::string answer = read_for(fd, 1000, 12);
            if (answer.empty()) {
                closed = closed_now(fd) || closed_within(fd, 1);
                continue;
            }
            EXPECT_EQ(answer.substr(0, 12), c.status);
            answered++;
            closed = closed_within(fd, 500);
        }
        EXPECT_EQ(closed, c.closed) << answered << " answers";
        EXPECT_GE(answered, 1);
        close(fd);
    }
    EXPECT_EQ(kuvd.stop(), 0);
}

TEST(WaitingStage, SilentUcpConnectionsKeepNoClientOutAndAreClosedWithinTheBound) {
    const int ucp_port = free_port();
    kuvtest::KuvdStand kuvd(
        stand_key(), free_port(), "alice secret ROUTE=out\n",
        kuvtest::incoming_section("ucp", "UCP", ucp_port, 4, "IDLETIMEOUT=60\n"));
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    for (int t = 0; t < 200 && !kuvtest::port_open(ucp_port); t++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::vector<int> silent;
    for (int i = 0; i < 4; i++) silent.push_back(dial(ucp_port, "127.0.0.3"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A new client's frame is answered at once, whatever it says.
    int fd = dial(ucp_port, "127.0.0.4");
    ASSERT_GE(fd, 0);
    const std::string frame =
        "\x02"
        "01/00019/O/31/0000/0000/FB\x03";
    ASSERT_TRUE(send_all(fd, frame));
    EXPECT_FALSE(read_for(fd, 3000).empty()) << "no answer while four connections are silent";
    close(fd);
    for (int s : silent) {
        EXPECT_TRUE(closed_within(s, (kBound + 5) * 1000));
        close(s);
    }
    EXPECT_EQ(kuvd.stop(), 0);
}

TEST(WaitingStage, Cimd2AndOisConnectionsThatDoNotLogInAreClosedWithinTheBound) {
    struct Case {
        const char *protocol;
        std::string first;  // a whole frame that is no login
    } cases[] = {
        {"CIMD2", kuvtest::cimd2_frame(40, 1, {})},
        {"OIS", kuvtest::ois::frame(1, 0, OIS_OP_ENQUIRESM, "")},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.protocol);
        const int port = free_port();
        kuvtest::KuvdStand kuvd(
            stand_key(), free_port(), "alice secret ROUTE=out\n",
            kuvtest::incoming_section("x", t.protocol, port, 4, "IDLETIMEOUT=60\n"));
        ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
        for (int i = 0; i < 200 && !kuvtest::port_open(port); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        int fd = dial(port, "127.0.0.7");
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, t.first));
        EXPECT_TRUE(closed_within(fd, (kBound + 4) * 1000)) << kuvd.dir().read("kuvd.out");
        close(fd);
        EXPECT_EQ(kuvd.stop(), 0);
    }
}

// A TLS client's first flight (its ClientHello), made in memory: a client that sends it and
// then nothing stalls the server's handshake.
std::string client_hello() {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(ctx);
    BIO *rbio = BIO_new(BIO_s_mem()), *wbio = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, rbio, wbio);
    SSL_connect(ssl);  // wants to read the answer: the hello is written
    char *data = nullptr;
    long n = BIO_get_mem_data(wbio, &data);
    std::string hello(data, size_t(n > 0 ? n : 0));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

TEST(WaitingStage, AStalledTlsHandshakeEndsWithTheLoginBound) {
    kuvtest::TestDir certdir;
    kuvtest::TlsCerts certs(certdir.path());
    kuvtest::KuvdStand kuvd(stand_key(), free_port(), "alice secret ROUTE=out\n", "",
                            "SSL=1\nSSL_KEYFILE=" + certs.server_file() + "\nLOGINTIMEOUT=3\n");
    ASSERT_TRUE(kuvd.start(std::chrono::seconds(30), false)) << kuvd.dir().read("kuvd.out");
    const std::string hello = client_hello();
    ASSERT_FALSE(hello.empty());
    struct Case {
        const char *what;
        std::string sent;
    } cases[] = {{"nothing", ""}, {"half a hello", hello.substr(0, 20)}, {"a hello", hello}};
    for (const Case &t : cases) {
        SCOPED_TRACE(t.what);
        int fd = dial(kuvd.in_port(), "127.0.0.8");
        ASSERT_GE(fd, 0);
        auto start = Clock::now();
        ASSERT_TRUE(t.sent.empty() || send_all(fd, t.sent));
        EXPECT_TRUE(closed_within(fd, 9000));
        auto took = Clock::now() - start;
        EXPECT_GE(took, std::chrono::seconds(2));
        EXPECT_LT(took, std::chrono::milliseconds(5500));
        close(fd);
    }
    EXPECT_EQ(kuvd.stop(), 0);
}

TEST(WaitingStage, SmppPdusBeforeABindAreAnsweredAndTakeNoInstance) {
    kuvtest::KuvdStand kuvd(stand_key(), free_port(), "alice secret ROUTE=out\n", "",
                            "IDLETIMEOUT=60\nLOGINTIMEOUT=30\n");
    ASSERT_NO_FATAL_FAILURE(set_instances(kuvd, 2));
    ASSERT_TRUE(kuvd.start(std::chrono::seconds(30), false)) << kuvd.dir().read("kuvd.out");
    auto pdu = [](uint32_t id, uint32_t seq, size_t body) {
        return kuvtest::be32(16 + uint32_t(body)) + kuvtest::be32(id) + kuvtest::be32(0) +
               kuvtest::be32(seq) + std::string(body, '\0');
    };
    // Ten connections from five addresses, each with a whole PDU that is no bind, kept open.
    std::vector<int> idle;
    for (int i = 0; i < 10; i++) {
        int fd = dial(kuvd.in_port(), ("127.0.0." + std::to_string(20 + i / 2)).c_str());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, i % 2 == 0 ? pdu(0x15, 100 + i, 0) : pdu(0x04, 100 + i, 30)));
        idle.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A client binds within 10 s, and so does one that sends other PDUs first (a submit_sm
    // that comes in two pieces, then a shorter enquire_link).
    for (bool others_first : {false, true}) {
        SCOPED_TRACE(others_first ? "a submit_sm and an enquire_link, then a bind" : "a bind");
        int fd = dial_within(kuvd.in_port(), "127.0.0.1", 10000);
        ASSERT_GE(fd, 0);
        if (others_first) {
            const std::string submit = pdu(0x04, 1, 30);
            ASSERT_TRUE(send_all(fd, submit.substr(0, 16)));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ASSERT_TRUE(send_all(fd, submit.substr(16)));
            EXPECT_EQ(read_for(fd, 5000, 16).size(), 16u);
            ASSERT_TRUE(send_all(fd, pdu(0x15, 2, 0)));
            EXPECT_EQ(read_for(fd, 5000, 16).size(), 16u) << "no answer to the enquire_link";
        }
        ASSERT_TRUE(send_all(fd, bind_pdu(3)));
        std::string head = read_for(fd, 10000, 16);
        ASSERT_GE(head.size(), 16u) << "no bind answer within 10 s\n"
                                    << kuvd.dir().read("log/connector.in");
        EXPECT_EQ(kuvtest::get32(head, 4), 0x80000009u);
        EXPECT_EQ(kuvtest::get32(head, 8), 0u);
        close(fd);
    }
    // Each of the ten was answered as an unbound session is.
    for (int i = 0; i < 10; i++) {
        std::string head = read_for(idle[size_t(i)], 3000, 16);
        ASSERT_EQ(head.size(), 16u) << "connection " << i;
        EXPECT_EQ(kuvtest::get32(head, 4), i % 2 == 0 ? 0x80000015u : 0x80000004u);
        EXPECT_EQ(kuvtest::get32(head, 8), 4u);  // ESME_RINVBNDSTS
        EXPECT_EQ(kuvtest::get32(head, 12), uint32_t(100 + i));
    }
    // An unbind is answered and ends the connection.
    int fd = dial(kuvd.in_port(), "127.0.0.30");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, pdu(0x06, 9, 0)));
    std::string head = read_for(fd, 5000, 16);
    ASSERT_EQ(head.size(), 16u);
    EXPECT_EQ(kuvtest::get32(head, 4), 0x80000006u);
    EXPECT_TRUE(closed_within(fd, 3000));
    close(fd);
    for (int i : idle) close(i);
    EXPECT_EQ(kuvd.stop(), 0);
}

// A TLS client's session on fd, or NULL when the handshake fails; reads wait up to 3 s.
SSL *tls_connect(SSL_CTX *ctx, int fd) {
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

// The first 16 bytes that come over ssl (an SMPP header), or fewer when the session ends.
std::string tls_read_head(SSL *ssl) {
    char head[16];
    int got = 0;
    while (got < 16) {
        int n = SSL_read(ssl, head + got, 16 - got);
        if (n <= 0) break;
        got += n;
    }
    return std::string(head, size_t(got));
}

// A UCP frame sent over ssl, and whether it had an answer.
bool ucp_answered(SSL *ssl) {
    const std::string frame =
        "\x02"
        "01/00019/O/31/0000/0000/FB\x03";
    if (SSL_write(ssl, frame.data(), int(frame.size())) != int(frame.size())) return false;
    char buf[256];
    return SSL_read(ssl, buf, sizeof buf) > 0;
}

TEST(WaitingStage, AStalledTlsHandshakeOnAUcpConnectorEndsWithTheLoginBound) {
    kuvtest::TestDir certdir;
    kuvtest::TlsCerts certs(certdir.path());
    const int ucp_port = free_port();
    kuvtest::KuvdStand kuvd(stand_key(), free_port(), "alice secret ROUTE=out\n",
                            kuvtest::incoming_section("ucp", "UCP", ucp_port, 2,
                                                      "SSL=1\nSSL_KEYFILE=" + certs.server_file() +
                                                          "\nLOGINTIMEOUT=2\nIDLETIMEOUT=60\n"));
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    for (int t = 0; t < 200 && !kuvtest::port_open(ucp_port); t++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    {
        SCOPED_TRACE("a hello, then nothing");
        int fd = dial(ucp_port, "127.0.0.9");
        ASSERT_GE(fd, 0);
        auto start = Clock::now();
        ASSERT_TRUE(send_all(fd, client_hello()));
        EXPECT_TRUE(closed_within(fd, 9000));
        auto took = Clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(900));
        EXPECT_LT(took, std::chrono::milliseconds(3500));
        close(fd);
    }
    // A client that submits without a login is served past LOGINTIMEOUT.
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    int fd = dial(ucp_port, "127.0.0.10");
    ASSERT_GE(fd, 0);
    SSL *ssl = tls_connect(ctx, fd);
    ASSERT_NE(ssl, nullptr);
    EXPECT_TRUE(ucp_answered(ssl));
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_TRUE(ucp_answered(ssl)) << "closed after LOGINTIMEOUT\n"
                                   << kuvd.dir().read("log/connector.ucp");
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
    EXPECT_EQ(kuvd.stop(), 0);
}

TEST(WaitingStage, AStalledTlsHandshakeWhereNoLoginIsNeededEndsWithTheLoginBound) {
    kuvtest::TestDir certdir;
    kuvtest::TlsCerts certs(certdir.path());
    for (const char *protocol : {"CIMD2", "OIS"}) {
        SCOPED_TRACE(protocol);
        const int port = free_port();
        std::string section = kuvtest::incoming_section(
            "x", protocol, port, 2,
            "SSL=1\nSSL_KEYFILE=" + certs.server_file() + "\nLOGINTIMEOUT=2\nIDLETIMEOUT=60\n");
        // Without users: its clients send without a login.
        size_t at = section.find("USERS=users.txt\n");
        ASSERT_NE(at, std::string::npos);
        section.erase(at, 16);
        kuvtest::KuvdStand kuvd(stand_key(), free_port(), "alice secret ROUTE=out\n", section);
        ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
        for (int t = 0; t < 200 && !kuvtest::port_open(port); t++)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        int fd = dial(port, "127.0.0.11");
        ASSERT_GE(fd, 0);
        auto start = Clock::now();
        ASSERT_TRUE(send_all(fd, client_hello()));
        EXPECT_TRUE(closed_within(fd, 9000));
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3500));
        close(fd);
        EXPECT_EQ(kuvd.stop(), 0);
    }
}

// An SMTP dialogue line and its answer.
std::string say(int fd, const std::string &line) {
    std::string l = line + "\r\n";
    if (!send_all(fd, l)) return "";
    return read_for(fd, 3000, 4);
}

TEST(WaitingStage, AMailConnectionLogsInAtItsFirstMailAndIdlesNotWithJunkCommands) {
    const int mail_port = free_port();
    kuvtest::KuvdStand kuvd(
        stand_key(), free_port(), "alice secret ROUTE=out\n",
        kuvtest::incoming_section("mail", "SMTP", mail_port, 6, "XAUTH=PLAIN\nIDLETIMEOUT=3\n"));
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    for (int t = 0; t < 200 && !kuvtest::port_open(mail_port); t++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    {
        SCOPED_TRACE("HELO and NOOPs, no MAIL");
        int fd = dial(mail_port, "127.0.0.5");
        ASSERT_GE(fd, 0);
        EXPECT_EQ(read_for(fd, 3000, 4).substr(0, 3), "220");
        EXPECT_EQ(say(fd, "HELO client.example").substr(0, 3), "250");
        // A NOOP a second: the connection is closed once LOGINTIMEOUT has passed.
        auto start = Clock::now();
        bool closed = false;
        for (int i = 0; i < 12 && !closed; i++) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            closed = say(fd, "NOOP").substr(0, 3) != "250";
        }
        EXPECT_TRUE(closed);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(kBound + 3));
        close(fd);
    }
    {
        SCOPED_TRACE("logged in, a MAIL, then NOOPs");
        int fd = dial(mail_port, "127.0.0.6");
        ASSERT_GE(fd, 0);
        EXPECT_EQ(read_for(fd, 3000, 4).substr(0, 3), "220");
        EXPECT_EQ(say(fd, "EHLO client.example").substr(0, 3), "250");
        EXPECT_EQ(say(fd, "AUTH PLAIN AGFsaWNlAHNlY3JldA==").substr(0, 3), "235");
        EXPECT_EQ(say(fd, "MAIL FROM:<a@client.example>").substr(0, 3), "250");
        // Past LOGINTIMEOUT the connection stays: it has logged in. NOOPs a second apart keep
        // it alive a few times, then no longer.
        int answered = 0;
        for (int i = 0; i < 25; i++) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            if (say(fd, "NOOP").substr(0, 3) != "250") break;
            answered++;
        }
        EXPECT_GT(answered, kBound);
        EXPECT_LT(answered, 25);
        close(fd);
    }
    EXPECT_EQ(kuvd.stop(), 0);
}

// The handshake of a connector where TLS starts at once runs in the waiting stage: hellos
// from many addresses, each followed by nothing, keep no TLS client out that binds at once.
TEST(WaitingStage, StalledTlsHandshakesFromManyAddressesKeepNoTlsClientOut) {
    kuvtest::TestDir certdir;
    kuvtest::TlsCerts certs(certdir.path());
    kuvtest::KuvdStand kuvd(stand_key(), free_port(), "alice secret ROUTE=out\n", "",
                            "SSL=1\nSSL_KEYFILE=" + certs.server_file() + "\nIDLETIMEOUT=60\n");
    ASSERT_TRUE(kuvd.start(std::chrono::seconds(30), false)) << kuvd.dir().read("kuvd.out");
    const std::string hello = client_hello();
    ASSERT_FALSE(hello.empty());
    Flood flood(kuvd.in_port(), 250, hello);
    // Each accept here starts a handshake, so the first round's quick dials are not all taken
    // at once; those left out are dialled again with the rest.
    EXPECT_GE(flood.opened(), 250u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    // Three new clients, one after the other: each is through its handshake and bound within
    // 10 s of its connect.
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        auto start = Clock::now();
        int fd = dial_within(kuvd.in_port(), "127.0.0.1", 10000);
        ASSERT_GE(fd, 0) << "not accepted within 10 s";
        SSL *ssl = tls_connect(ctx, fd);
        ASSERT_NE(ssl, nullptr) << "no handshake";
        const std::string bind = bind_pdu(uint32_t(i + 1));
        ASSERT_EQ(SSL_write(ssl, bind.data(), int(bind.size())), int(bind.size()));
        std::string head = tls_read_head(ssl);
        ASSERT_EQ(head.size(), 16u) << "no bind answer";
        EXPECT_EQ(kuvtest::get32(head, 8), 0u);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        SSL_free(ssl);
        close(fd);
    }
    SSL_CTX_free(ctx);
    EXPECT_EQ(kuvd.stop(), 0);
}

// A mail connector where TLS starts at once greets through the session, once its handshake
// in the waiting stage is over, and the client's first command takes it to an instance.
TEST(WaitingStage, AMailConnectorWithTlsAtOnceGreetsThroughTheSession) {
    kuvtest::TestDir certdir;
    kuvtest::TlsCerts certs(certdir.path());
    const int mail_port = free_port();
    kuvtest::KuvdStand kuvd(
        stand_key(), free_port(), "alice secret ROUTE=out\n",
        kuvtest::incoming_section("mail", "SMTP", mail_port, 2,
                                  "SSL=1\nSSL_KEYFILE=" + certs.server_file() + "\n"));
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    for (int t = 0; t < 200 && !kuvtest::port_open(mail_port); t++)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    int fd = dial(mail_port, "127.0.0.9");
    ASSERT_GE(fd, 0);
    SSL *ssl = tls_connect(ctx, fd);
    ASSERT_NE(ssl, nullptr) << "no handshake";
    auto line = [&] {
        std::string text;
        char c;
        while (text.size() < 512 && SSL_read(ssl, &c, 1) == 1) {
            text += c;
            if (c == '\n') break;
        }
        return text;
    };
    EXPECT_EQ(line().substr(0, 4), "220 ");
    const std::string ehlo = "EHLO client.example\r\n";
    ASSERT_EQ(SSL_write(ssl, ehlo.data(), int(ehlo.size())), int(ehlo.size()));
    EXPECT_EQ(line().substr(0, 3), "250");
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
    EXPECT_EQ(kuvd.stop(), 0);
}

// Over TLS too, the PDUs an SMPP client sends before its bind are answered in the stage: TLS
// connections that send an enquire_link and then nothing take no instance.
TEST(WaitingStage, SmppPdusBeforeABindOverTlsTakeNoInstance) {
    kuvtest::TestDir certdir;
    kuvtest::TlsCerts certs(certdir.path());
    kuvtest::KuvdStand kuvd(
        stand_key(), free_port(), "alice secret ROUTE=out\n", "",
        "SSL=1\nSSL_KEYFILE=" + certs.server_file() + "\nIDLETIMEOUT=60\nLOGINTIMEOUT=30\n");
    ASSERT_NO_FATAL_FAILURE(set_instances(kuvd, 2));
    ASSERT_TRUE(kuvd.start(std::chrono::seconds(30), false)) << kuvd.dir().read("kuvd.out");
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    auto exchange = [](SSL *ssl, const std::string &pdu) {
        if (SSL_write(ssl, pdu.data(), int(pdu.size())) != int(pdu.size())) return std::string();
        return tls_read_head(ssl);
    };
    const std::string enquire =
        kuvtest::be32(16) + kuvtest::be32(0x15) + kuvtest::be32(0) + kuvtest::be32(7);
    // Four connections, twice the instances, each answered ESME_RINVBNDSTS and kept open.
    std::vector<std::pair<int, SSL *>> idle;
    for (int i = 0; i < 4; i++) {
        int fd = dial(kuvd.in_port(), ("127.0.0." + std::to_string(40 + i)).c_str());
        ASSERT_GE(fd, 0);
        SSL *ssl = tls_connect(ctx, fd);
        ASSERT_NE(ssl, nullptr) << "no handshake, connection " << i;
        idle.push_back({fd, ssl});
        std::string head = exchange(ssl, enquire);
        ASSERT_EQ(head.size(), 16u) << "no answer, connection " << i;
        EXPECT_EQ(kuvtest::get32(head, 4), 0x80000015u);
        EXPECT_EQ(kuvtest::get32(head, 8), 4u);
    }
    // A client that binds now is served at once.
    int fd = dial_within(kuvd.in_port(), "127.0.0.1", 10000);
    ASSERT_GE(fd, 0);
    SSL *ssl = tls_connect(ctx, fd);
    ASSERT_NE(ssl, nullptr);
    std::string head = exchange(ssl, bind_pdu(1));
    ASSERT_EQ(head.size(), 16u) << "no bind answer";
    EXPECT_EQ(kuvtest::get32(head, 4), 0x80000009u);
    EXPECT_EQ(kuvtest::get32(head, 8), 0u);
    SSL_free(ssl);
    close(fd);
    for (auto &[f, s] : idle) {
        SSL_free(s);
        close(f);
    }
    SSL_CTX_free(ctx);
    EXPECT_EQ(kuvd.stop(), 0);
}

}  // namespace
