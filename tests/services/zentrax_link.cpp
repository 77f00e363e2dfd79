// The cluster link between two nodes in one process, on real nng sockets over loopback:
// greeting to ACTIVE, a counter raised on one node reaching the other, the cluster secret
// keeping out peers without it, forged counters and replayed messages, and nodes with RSA keys
// (made by openssl genpkey) swapping AES keys and sending their counters encrypted.
#include <gtest/gtest.h>
#include <nng/nng.h>
#include <nng/protocol/pipeline0/push.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "services/zentrax.h"
#include "support/logcapture.h"
#include "support/ports.h"
#include "support/shell.h"
#include "support/testdir.h"

namespace {

const char kSecret[] = "a shared cluster secret of some length";

std::mutex got_lock;
std::vector<std::string> got;  // "name nodeid p n" of every value handed out

void record(const zx_counter_value_t *v) {
    char text[256];
    snprintf(text, sizeof text, "%s %u %.9f %.9f", v->name, v->nodeid, v->p, v->n);
    std::lock_guard<std::mutex> g(got_lock);
    got.emplace_back(text);
}

bool received(const std::string &text) {
    std::lock_guard<std::mutex> g(got_lock);
    for (const auto &s : got)
        if (s == text) return true;
    return false;
}

// Polls cond every 50 ms, for at most 30 s.
template <class F>
bool eventually(F cond) {
    for (int i = 0; i < 600; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

// A TCP relay on loopback that a test cuts (closing every connection and the port) and
// opens again on the same port: a partition between two nodes that both stay up.
class Relay {
   public:
    explicit Relay(int target) : port_(kuvtest::free_port()), target_(target) { open(); }
    ~Relay() { cut(); }
    int port() const { return port_; }
    // Every byte that went through, either way.
    std::string seen() {
        std::lock_guard<std::mutex> g(seen_lock_);
        return seen_;
    }
    void open() {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa = loopback(port_);
        if (bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(lfd_, 8) != 0)
            ADD_FAILURE() << "relay cannot listen on " << port_;
        stop_ = false;
        thread_ = std::thread([this] { run(); });
    }
    void cut() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
    }

   private:
    static sockaddr_in loopback(int port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(uint16_t(port));
        return sa;
    }
    void run() {
        std::vector<int> fds;  // pairs: accepted, then its connection to the target
        while (!stop_) {
            std::vector<pollfd> p{{lfd_, POLLIN, 0}};
            for (int fd : fds) p.push_back({fd, POLLIN, 0});
            if (poll(p.data(), p.size(), 50) <= 0) continue;
            if (p[0].revents & POLLIN) {
                int c = accept(lfd_, nullptr, nullptr), t = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in sa = loopback(target_);
                if (c >= 0 && connect(t, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
                    fds.push_back(c);
                    fds.push_back(t);
                } else {
                    if (c >= 0) close(c);
                    close(t);
                }
            }
            for (size_t i = 1; i < p.size(); i++) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                size_t me = i - 1, other = me ^ 1;
                if (fds[me] < 0 || fds[other] < 0) continue;
                char buf[65536];
                ssize_t n = read(fds[me], buf, sizeof buf);
                bool ok = n > 0;
                if (ok) {
                    std::lock_guard<std::mutex> g(seen_lock_);
                    seen_.append(buf, size_t(n));
                }
                for (ssize_t at = 0; ok && at < n;) {
                    ssize_t w = write(fds[other], buf + at, size_t(n - at));
                    ok = w > 0;
                    at += w;
                }
                if (!ok) {
                    close(fds[me]);
                    close(fds[other]);
                    fds[me] = fds[other] = -1;
                }
            }
            std::vector<int> live;
            for (size_t i = 0; i < fds.size(); i += 2)
                if (fds[i] >= 0) {
                    live.push_back(fds[i]);
                    live.push_back(fds[i + 1]);
                }
            fds.swap(live);
        }
        for (int fd : fds) close(fd);
        close(lfd_);
    }

    int port_, target_, lfd_ = -1;
    std::mutex seen_lock_;
    std::string seen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ZentraxLink : public ::testing::Test {
   public:
    // Lines of the facility whose message begins with text.
    int lines(const std::string &text, int facility) const {
        int n = 0;
        for (const auto &l : log_.lines())
            n += XLOG_FACILITY(l.flags) == facility && l.msg.rfind(text, 0) == 0;
        return n;
    }

   protected:
    void SetUp() override {
        level_ = xloglevel;
        xloglevel = XLOG_DEBUG2;
        dir_.write("secret", std::string(kSecret) + "\n");
        dir_.write("other", "not the cluster's secret at all\n");
        std::lock_guard<std::mutex> g(got_lock);
        got.clear();
    }
    void TearDown() override {
        for (auto *&l : links_) zx_shutdown(&l);
        xloglevel = level_;
    }
    std::string me(int port, const char *secret = "secret") {
        return "127.0.0.1:" + std::to_string(port) + ", secret=" + dir_.file(secret);
    }
    zentrax_t *start(int port, uint32_t nodeid, const char *secret = "secret") {
        zentrax_t *l = zx_init(me(port, secret).c_str(), nodeid, nullptr);
        if (l) {
            zx_set_counter_cb(l, record);
            links_.push_back(l);
        }
        return l;
    }

    kuvtest::TestDir dir_;
    kuvtest::LogCapture log_;
    std::vector<zentrax_t *> links_;
    int level_ = 4;
};

TEST_F(ZentraxLink, TwoNodesGoActiveAndACounterReachesThePeer) {
    int pa = kuvtest::free_port(), pb = kuvtest::free_port();
    zentrax_t *a = start(pa, 1), *b = start(pb, 2);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(zx_contact(a, ("127.0.0.1:" + std::to_string(pb)).c_str()), 0);
    ASSERT_EQ(zx_contact(b, ("127.0.0.1:" + std::to_string(pa)).c_str()), 0);
    EXPECT_TRUE(eventually([&] { return zx_cluster_size(a) == 2 && zx_cluster_size(b) == 2; }));
    // The status: the own address and id, then per peer id, address, state and mode.
    qrp_oh_t reply;
    qrp_oh_init_empty(&reply);
    EXPECT_EQ(zx_generate_qrp(a, &reply), 0);
    std::vector<std::string> texts;
    for (int i = 0; i < qrp_oh_noptions(&reply); i++) {
        auto *o = static_cast<qrp_option_t *>(pbuf_getat(&reply.options, i));
        if (o->key != 225) texts.emplace_back(qrp_option_get(o));
    }
    qrp_oh_destroy(&reply);
    const std::string pb_url = "tcp://127.0.0.1:" + std::to_string(pb);
    EXPECT_EQ(texts, (std::vector<std::string>{"tcp://127.0.0.1:" + std::to_string(pa), "1", "1",
                                               "2", pb_url, "ACTIVE", "-"}));
    // Amounts with every decimal: a charge of 0.00003 is not lost on the way.
    zx_counter_value_t v{"alice/charge_balance", 1, 0, 1.5, 0.00003};
    zx_set_counter(a, &v);
    EXPECT_TRUE(
        eventually([] { return received("alice/charge_balance 1 1.500000000 0.000030000"); }));
    v.n = 0.00006;
    zx_set_counter(a, &v);
    EXPECT_TRUE(
        eventually([] { return received("alice/charge_balance 1 1.500000000 0.000060000"); }));
    // Both ends of the move are in the log, with the values.
    EXPECT_TRUE(log_.contains(
        "Send credits to node 2: alice/charge_balance:{ 1:{ p:1.5000, n:0.0000 } }\n"));
    EXPECT_TRUE(
        log_.contains("Merge credits from node 1: alice/charge_balance:{ 1:{ p:1.5000, n:0.0000 } "
                      "/confirmed }\n"));
    EXPECT_TRUE(log_.contains(
        "Send credits to node 2: alice/charge_balance:{ 1:{ p:1.5000, n:0.0001 } }\n"));
    // The value went to b only: a never hears its own value back as a raise.
    std::lock_guard<std::mutex> g(got_lock);
    EXPECT_EQ(got.size(), 2u);
}

// A peer gone quiet is paused and greeted now and then; once it is back (a restart, with
// nothing kept), both are ACTIVE again and what changed meanwhile reaches it.
TEST_F(ZentraxLink, AQuietPeerIsPausedAndFoundAgain) {
    int pa = kuvtest::free_port(), pb = kuvtest::free_port();
    zentrax_t *a = start(pa, 1), *b = start(pb, 2);
    ASSERT_TRUE(a && b);
    const std::string to_a = "127.0.0.1:" + std::to_string(pa);
    ASSERT_EQ(zx_contact(a, ("127.0.0.1:" + std::to_string(pb)).c_str()), 0);
    ASSERT_EQ(zx_contact(b, to_a.c_str()), 0);
    zx_counter_value_t v{"carol/charge_balance", 1, 0, 2, 0};
    zx_set_counter(a, &v);
    EXPECT_TRUE(
        eventually([] { return received("carol/charge_balance 1 2.000000000 0.000000000"); }));
    links_.pop_back();
    zx_shutdown(&b);
    const std::string quiet = "No data from node 2 at tcp://127.0.0.1:" + std::to_string(pb);
    EXPECT_TRUE(eventually([&] { return log_.contains(quiet); }));
    EXPECT_EQ(zx_cluster_size(a), 1);
    v.n = 0.000000001;  // the smallest amount, charged while b is away
    zx_set_counter(a, &v);
    {
        std::lock_guard<std::mutex> g(got_lock);
        got.clear();
    }
    b = start(pb, 2);
    ASSERT_TRUE(b);
    ASSERT_EQ(zx_contact(b, to_a.c_str()), 0);
    EXPECT_TRUE(eventually([&] { return zx_cluster_size(a) == 2 && zx_cluster_size(b) == 2; }));
    EXPECT_TRUE(
        eventually([] { return received("carol/charge_balance 1 2.000000000 0.000000001"); }));
    int pauses = 0;
    for (const auto &m : log_.messages()) pauses += m.find(quiet) != std::string::npos;
    EXPECT_EQ(pauses, 1);
    // Its return is said as its pause was.
    EXPECT_TRUE(eventually([&] {
        return log_.contains("Data from node 2 at tcp://127.0.0.1:" + std::to_string(pb) +
                             " again after ");
    }));
}

// Both nodes stay up while the network between them is cut: each pauses the other once, keeps
// greeting it, and when the network is back both are ACTIVE and the charges of either side
// during the cut reach the other.
TEST_F(ZentraxLink, APartitionHealsAndCountersConverge) {
    int pa = kuvtest::free_port(), pb = kuvtest::free_port();
    Relay ra(pa), rb(pb);
    // Each node is known by its relay's address and listens behind it.
    zentrax_t *a = zx_init(me(ra.port()).c_str(), 1, ("127.0.0.1:" + std::to_string(pa)).c_str());
    zentrax_t *b = zx_init(me(rb.port()).c_str(), 2, ("127.0.0.1:" + std::to_string(pb)).c_str());
    ASSERT_TRUE(a && b);
    for (zentrax_t *l : {a, b}) {
        zx_set_counter_cb(l, record);
        links_.push_back(l);
    }
    ASSERT_EQ(zx_contact(a, ("127.0.0.1:" + std::to_string(rb.port())).c_str()), 0);
    ASSERT_EQ(zx_contact(b, ("127.0.0.1:" + std::to_string(ra.port())).c_str()), 0);
    EXPECT_TRUE(eventually([&] { return zx_cluster_size(a) == 2 && zx_cluster_size(b) == 2; }));
    ra.cut();
    rb.cut();
    zx_counter_value_t va{"dave/charge_balance", 1, 0, 0, 0.00003},
        vb{"dave/charge_balance", 2, 0, 0, 0.00006};
    zx_set_counter(a, &va);
    zx_set_counter(b, &vb);
    EXPECT_TRUE(eventually([&] {
        return log_.contains("No data from node 1 at ") && log_.contains("No data from node 2 at ");
    }));
    EXPECT_EQ(zx_cluster_size(a), 1);
    {
        std::lock_guard<std::mutex> g(got_lock);
        EXPECT_TRUE(got.empty()) << "nothing crossed the cut";
    }
    ra.open();
    rb.open();
    EXPECT_TRUE(eventually([&] { return zx_cluster_size(a) == 2 && zx_cluster_size(b) == 2; }));
    EXPECT_TRUE(eventually([] {
        return received("dave/charge_balance 1 0.000000000 0.000030000") &&
               received("dave/charge_balance 2 0.000000000 0.000060000");
    }));
    int pauses = 0;
    for (const auto &m : log_.messages())
        pauses += m.find("No data from node") != std::string::npos;
    EXPECT_EQ(pauses, 2) << "one pause on each side";
}

TEST_F(ZentraxLink, APeerWithAnotherSecretIsRefused) {
    int pa = kuvtest::free_port(), pc = kuvtest::free_port();
    zentrax_t *a = start(pa, 1), *c = start(pc, 3, "other");
    ASSERT_TRUE(a && c);
    zx_counter_value_t v{"alice/charge_balance", 3, 0, 1000, 0};
    zx_set_counter(c, &v);
    ASSERT_EQ(zx_contact(c, ("127.0.0.1:" + std::to_string(pa)).c_str()), 0);
    ASSERT_EQ(zx_contact(a, ("127.0.0.1:" + std::to_string(pc)).c_str()), 0);
    // Named by the sender's host and by the node and address its message claims, not by the
    // port its socket happened to dial from.
    const std::string refused =
        "zx_read_cb: dropping messages from 127.0.0.1 that fail the "
        "cluster secret (it says it is node 3 at tcp://127.0.0.1:" +
        std::to_string(pc) + ")";
    EXPECT_TRUE(eventually([&] { return log_.contains(refused); }));
    // Several rounds later, still nobody active and nothing merged.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(zx_cluster_size(a), 1);
    EXPECT_EQ(zx_cluster_size(c), 1);
    EXPECT_FALSE(log_.contains("Incoming data from new peer"));
    {
        std::lock_guard<std::mutex> g(got_lock);
        EXPECT_TRUE(got.empty());
    }
    // In the cluster log and in the general log.
    EXPECT_EQ(lines(refused + "\n", XLOG_FAC_ZENTRAX), 1);
    EXPECT_EQ(lines(refused + "\n", XLOG_FAC_GENERAL), 1);
}

// A message made by hand with the secret: taken once; the same bytes again are a replay.
TEST_F(ZentraxLink, AReplayedMessageIsDropped) {
    int pa = kuvtest::free_port();
    ASSERT_TRUE(start(pa, 1));
    auto make = [](uint64_t seq, double p) {
        vbuf_t fields;
        vbuf_init0(&fields);
        std::string info = "tcp://127.0.0.1:1";
        info.push_back('\0');
        info.append("\x07\0\0\0", 4);
        zx_append_field(&fields, ZX_FIELD_ME, info.data(), uint32_t(info.size()));
        vbuf_t credit;
        vbuf_init0(&credit);
        vbuf_append2(&credit, "bob/charge_balance", 19);
        zx_counter_value_t v{"", 7, 0, p, 0};
        zx_credit_append_record(&credit, &v);
        zx_append_field(&fields, ZX_FIELD_CREDIT, credit.ptr, uint32_t(credit.len));
        std::string m(1, '\0');
        m.append(fields.ptr, size_t(fields.len));
        vbuf_freeptr(&fields);
        vbuf_freeptr(&credit);
        for (uint64_t x : {uint64_t(12345), seq})
            for (int i = 0; i < 8; i++) m.push_back(char(x >> (8 * i)));
        unsigned char mac[32];
        unsigned int len = 32;
        HMAC(EVP_sha256(), kSecret, int(strlen(kSecret)),
             reinterpret_cast<const unsigned char *>(m.data()), m.size(), mac, &len);
        m.append(reinterpret_cast<char *>(mac), 32);
        return m;
    };
    nng_socket push;
    ASSERT_EQ(nng_push0_open(&push), 0);
    ASSERT_EQ(nng_dial(push, ("tcp://127.0.0.1:" + std::to_string(pa)).c_str(), nullptr, 0), 0);
    std::string first = make(1, 2.0), later = make(2, 3.0);
    ASSERT_EQ(nng_send(push, first.data(), first.size(), 0), 0);
    EXPECT_TRUE(
        eventually([] { return received("bob/charge_balance 7 2.000000000 0.000000000"); }));
    ASSERT_EQ(nng_send(push, later.data(), later.size(), 0), 0);
    EXPECT_TRUE(
        eventually([] { return received("bob/charge_balance 7 3.000000000 0.000000000"); }));
    std::string replay = make(1, 5.0);  // an old sequence number, whatever it carries
    ASSERT_EQ(nng_send(push, replay.data(), replay.size(), 0), 0);
    EXPECT_TRUE(eventually([&] { return log_.contains("dropping a replayed message"); }));
    // A forged HMAC.
    std::string forged = make(3, 9.0);
    forged[forged.size() - 1] ^= 1;
    ASSERT_EQ(nng_send(push, forged.data(), forged.size(), 0), 0);
    EXPECT_TRUE(eventually(
        [&] { return log_.contains("dropping messages from 127.0.0.1 that fail the cluster"); }));
    nng_close(push);
    std::lock_guard<std::mutex> g(got_lock);
    EXPECT_EQ(got.size(), 2u);
}

// A message as a holder of the secret would make it by hand: kind, fields, epoch, sequence
// number and HMAC.
std::string signed_message(int kind, const std::string &fields, uint64_t seq,
                           const char *secret = kSecret) {
    std::string m(1, char(kind));
    m += fields;
    for (uint64_t x : {uint64_t(777), seq})
        for (int i = 0; i < 8; i++) m.push_back(char(x >> (8 * i)));
    unsigned char mac[32];
    unsigned int len = 32;
    HMAC(EVP_sha256(), secret, int(strlen(secret)),
         reinterpret_cast<const unsigned char *>(m.data()), m.size(), mac, &len);
    return m + std::string(reinterpret_cast<char *>(mac), 32);
}

std::string field(uint32_t number, const std::string &data) {
    vbuf_t b;
    vbuf_init0(&b);
    zx_append_field(&b, number, data.data(), uint32_t(data.size()));
    std::string s(b.ptr, size_t(b.len));
    vbuf_freeptr(&b);
    return s;
}

// A node that keeps sending what is refused costs one line per kind in each log, then a
// summary of the repeats when the window ends, instead of a line per message.
TEST_F(ZentraxLink, RefusedMessagesAreLoggedOnceAndTheirRepeatsSummarised) {
    int pa = kuvtest::free_port();
    ASSERT_TRUE(start(pa, 1));
    std::string me = field(ZX_FIELD_ME, std::string("tcp://127.0.0.1:5\0\x03\0\0\0", 22));
    nng_socket push;
    ASSERT_EQ(nng_push0_open(&push), 0);
    ASSERT_EQ(nng_dial(push, ("tcp://127.0.0.1:" + std::to_string(pa)).c_str(), nullptr, 0), 0);
    struct Case {
        std::string message, logged;
        int times;
    } cases[] = {
        {signed_message(0, me, 1, "a guess at the secret"),
         "zx_read_cb: dropping messages from 127.0.0.1 that fail the cluster secret (it says it "
         "is node 3 at tcp://127.0.0.1:5)",
         4},
        {std::string("\0short", 6), "zx_read_cb: dropping a short message from 127.0.0.1", 3},
    };
    for (auto &c : cases)
        for (int i = 0; i < c.times; i++)
            ASSERT_EQ(nng_send(push, c.message.data(), c.message.size(), 0), 0);
    for (auto &c : cases) {
        SCOPED_TRACE(c.logged);
        const std::string summary = c.logged + ", " + std::to_string(c.times - 1) +
                                    " more times during the past 10 seconds";
        EXPECT_TRUE(eventually([&] {
            return lines(summary, XLOG_FAC_ZENTRAX) == 1 && lines(summary, XLOG_FAC_GENERAL) == 1;
        }));
        EXPECT_EQ(lines(c.logged + "\n", XLOG_FAC_ZENTRAX), 1);
        EXPECT_EQ(lines(c.logged + "\n", XLOG_FAC_GENERAL), 1);
    }
    nng_close(push);
}

// A peer address that is not host and port, in the sender's own info or in one it passes on,
// is refused and named with the sender; no peer is made of it.
TEST_F(ZentraxLink, PeerAddressesBeyondHostAndPortAreRefused) {
    int pa = kuvtest::free_port();
    zentrax_t *a = start(pa, 1);
    ASSERT_TRUE(a);
    auto info = [](const std::string &url, char id) {
        return url + std::string(1, '\0') + std::string(1, id) + std::string(3, '\0');
    };
    // As the log shows an address: cut after 80 characters.
    auto shown = [](const std::string &url) {
        return url.size() > 80 ? url.substr(0, 80) + "..." : url;
    };
    const std::string bad[] = {"tcp://127.0.0.1:5@", "tcp://u@127.0.0.1:5", "tcp://127.0.0.1",
                               "tcp://127.0.0.1:70000", "tcp://" + std::string(300, 'h') + ":5"};
    nng_socket push;
    ASSERT_EQ(nng_push0_open(&push), 0);
    ASSERT_EQ(nng_dial(push, ("tcp://127.0.0.1:" + std::to_string(pa)).c_str(), nullptr, 0), 0);
    uint64_t seq = 1;
    for (const auto &url : bad) {
        SCOPED_TRACE(url);
        std::string m = signed_message(0, field(ZX_FIELD_ME, info(url, 7)), seq++);
        ASSERT_EQ(nng_send(push, m.data(), m.size(), 0), 0);
        EXPECT_TRUE(eventually([&] {
            return log_.contains("zx_handle_field_me: refusing the peer address `" + shown(url) +
                                 "' from 127.0.0.1");
        }));
    }
    // A sender with a sound address passes the others on.
    std::string fields = field(ZX_FIELD_ME, info("tcp://127.0.0.1:1", 7));
    for (const auto &url : bad) fields += field(ZX_FIELD_PEER, info(url, 8));
    std::string m = signed_message(0, fields, seq++);
    ASSERT_EQ(nng_send(push, m.data(), m.size(), 0), 0);
    EXPECT_TRUE(eventually([&] {
        for (const auto &url : bad)
            if (!log_.contains("zx_handle_field_peer: refusing the peer address `" + shown(url) +
                               "' from the peer at tcp://127.0.0.1:1 (127.0.0.1)"))
                return false;
        return true;
    }));
    nng_close(push);
    // Only the sound sender became a peer.
    qrp_oh_t reply;
    qrp_oh_init_empty(&reply);
    EXPECT_EQ(zx_generate_qrp(a, &reply), 0);
    std::vector<std::string> addresses;
    for (int i = 0; i < qrp_oh_noptions(&reply); i++) {
        auto *o = static_cast<qrp_option_t *>(pbuf_getat(&reply.options, i));
        if (o->key == QRP_KEY_ADDRESS) addresses.emplace_back(qrp_option_get(o));
    }
    qrp_oh_destroy(&reply);
    EXPECT_EQ(addresses, (std::vector<std::string>{"tcp://127.0.0.1:" + std::to_string(pa),
                                                   "tcp://127.0.0.1:1"}));
}

// Kinds beyond 4 are refused whole; an envelope whose sender named no key we hold, or named
// none, opens nothing: the CREDIT inside is not merged, encrypted or not.
TEST_F(ZentraxLink, UnknownKindsAndKeylessEnvelopesAreRefused) {
    int pa = kuvtest::free_port();
    ASSERT_TRUE(start(pa, 1));
    std::string me = field(ZX_FIELD_ME, std::string("tcp://127.0.0.1:1\0\x07\0\0\0", 22));
    // eve's CREDIT field with p; each refused message carries more than the last plain one.
    auto credit = [](double p) {
        std::string c("eve/charge_balance\0", 19);
        vbuf_t rec;
        vbuf_init0(&rec);
        zx_counter_value_t v{"", 7, 0, p, 0};
        zx_credit_append_record(&rec, &v);
        c.append(rec.ptr, size_t(rec.len));
        vbuf_freeptr(&rec);
        return c;
    };
    // A block that would carry the CREDIT field, "encrypted" under a key nobody offered.
    vbuf_t block, cipher;
    vbuf_init0(&block);
    vbuf_init0(&cipher);
    std::string inner = field(ZX_FIELD_CREDIT, credit(50));
    zx_plain_block_build(&block, inner.data(), uint32_t(inner.size()));
    const unsigned char key[16] = {9}, iv[16] = {3};
    ASSERT_EQ(zx_aes_encrypt(key, iv, reinterpret_cast<unsigned char *>(block.ptr),
                             size_t(block.len), &cipher),
              0);
    std::string enc =
        field(ZX_FIELD_AES_INIT_VECTOR, std::string(reinterpret_cast<const char *>(iv), 16)) +
        field(ZX_FIELD_ENCRYPTED_DATA, std::string(cipher.ptr, size_t(cipher.len)));
    vbuf_freeptr(&block);
    vbuf_freeptr(&cipher);
    struct Case {
        std::string message, log;
    } cases[] = {
        {signed_message(7, me + field(ZX_FIELD_CREDIT, credit(60)), 1),
         "got unsupported protocol op 7"},
        {signed_message(3, me + enc, 2), "encrypted data from known sender, but with unknown key"},
        {signed_message(3, me + field(ZX_FIELD_SENDER_AES_DIGEST, std::string(32, 'd')) + enc, 3),
         "names an AES key we do not hold"},
    };
    nng_socket push;
    ASSERT_EQ(nng_push0_open(&push), 0);
    ASSERT_EQ(nng_dial(push, ("tcp://127.0.0.1:" + std::to_string(pa)).c_str(), nullptr, 0), 0);
    for (auto &c : cases) {
        SCOPED_TRACE(c.log);
        ASSERT_EQ(nng_send(push, c.message.data(), c.message.size(), 0), 0);
        EXPECT_TRUE(eventually([&] { return log_.contains(c.log); }));
    }
    // The plain CREDIT still passes and raises the counter: none of the larger values above
    // came through.
    std::string plain = signed_message(0, me + field(ZX_FIELD_CREDIT, credit(40)), 4);
    ASSERT_EQ(nng_send(push, plain.data(), plain.size(), 0), 0);
    EXPECT_TRUE(
        eventually([] { return received("eve/charge_balance 7 40.000000000 0.000000000"); }));
    nng_close(push);
    std::lock_guard<std::mutex> g(got_lock);
    EXPECT_EQ(got.size(), 1u);
}

TEST_F(ZentraxLink, TheLinkDoesNotStartWithoutPortOrSecret) {
    int port = kuvtest::free_port();
    EXPECT_EQ(zx_init("127.0.0.1", 1, nullptr), nullptr);
    EXPECT_EQ(zx_init(("127.0.0.1:" + std::to_string(port)).c_str(), 1, nullptr), nullptr);
    EXPECT_TRUE(log_.contains("no cluster secret"));
    dir_.write("short", "short\n");
    EXPECT_EQ(zx_init(me(port, "short").c_str(), 1, nullptr), nullptr);
    EXPECT_EQ(zx_init(me(port, "missing").c_str(), 1, nullptr), nullptr);
    EXPECT_EQ(zx_init(me(port).c_str(), 0, nullptr), nullptr);
    EXPECT_EQ(zx_cluster_size(nullptr), 0);
}

// RSA keys as an operator makes them: a.pem, b.pem, c.pem and their public halves a.pub ...
class ZentraxKeys : public ZentraxLink {
   protected:
    void SetUp() override {
        ZentraxLink::SetUp();
        for (const char *k : {"a", "b", "c"}) {
            std::string pem = dir_.file(std::string(k) + ".pem"),
                        pub = dir_.file(std::string(k) + ".pub");
            int st = -1;
            kuvtest::shell_output(
                "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + pem +
                    " 2>&1 && openssl pkey -in " + pem + " -pubout -out " + pub + " 2>&1",
                &st);
            ASSERT_EQ(st, 0) << "openssl cannot make RSA keys";
        }
    }
    // ZENTRAX_ME with the node's own private key.
    std::string me_rsa(int port, const char *key) { return me(port) + ", rsa=" + key + ".pem"; }
    zentrax_t *start_rsa(int port, uint32_t nodeid, const char *key, const char *listen = nullptr) {
        zentrax_t *l = zx_init(me_rsa(port, key).c_str(), nodeid, listen);
        if (l) {
            zx_set_counter_cb(l, record);
            links_.push_back(l);
        }
        return l;
    }
    // The status without the seconds since the last message: own address, id, peers, then
    // per peer id, address, state and mode.
    static std::vector<std::string> status(zentrax_t *l) {
        qrp_oh_t reply;
        qrp_oh_init_empty(&reply);
        zx_generate_qrp(l, &reply);
        std::vector<std::string> texts;
        for (int i = 0; i < qrp_oh_noptions(&reply); i++) {
            auto *o = static_cast<qrp_option_t *>(pbuf_getat(&reply.options, i));
            if (o->key != 225) texts.emplace_back(qrp_option_get(o));
        }
        qrp_oh_destroy(&reply);
        return texts;
    }
    static std::string mode(zentrax_t *l) {
        auto t = status(l);
        return t.size() >= 7 ? t[5] + " " + t[6] : "";
    }
};

// Each node knows its own private key; a has b's public key from a file, b learns a's from
// a's greeting. Both end ACTIVE in RSA/AES, and a counter then crosses the wire encrypted:
// its name never shows in the bytes between them.
TEST_F(ZentraxKeys, TwoNodesSwapAesKeysAndSendCountersEncrypted) {
    int pa = kuvtest::free_port(), pb = kuvtest::free_port();
    Relay ra(pa), rb(pb);
    zentrax_t *a = start_rsa(ra.port(), 1, "a", ("127.0.0.1:" + std::to_string(pa)).c_str());
    zentrax_t *b = start_rsa(rb.port(), 2, "b", ("127.0.0.1:" + std::to_string(pb)).c_str());
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(log_.contains("using private RSA key from " + dir_.file("a.pem")));
    ASSERT_EQ(zx_contact(a, ("127.0.0.1:" + std::to_string(rb.port()) + ", rsa=b.pub").c_str()), 0);
    EXPECT_TRUE(log_.contains("using public RSA key from " + dir_.file("b.pub")));
    ASSERT_EQ(zx_contact(b, ("127.0.0.1:" + std::to_string(ra.port())).c_str()), 0);
    EXPECT_TRUE(eventually([&] {
        return mode(a) == "ACTIVE RSA/AES" && mode(b) == "ACTIVE RSA/AES";
    })) << mode(a)
        << " | " << mode(b);
    EXPECT_TRUE(log_.contains("confirmed our AES key with digest"));
    zx_counter_value_t v{"zelda/charge_balance", 1, 0, 7.25, 0.000000003};
    zx_set_counter(a, &v);
    zx_counter_value_t w{"yorick/charge_balance", 2, 0, 1, 0.5};
    zx_set_counter(b, &w);
    EXPECT_TRUE(eventually([] {
        return received("zelda/charge_balance 1 7.250000000 0.000000003") &&
               received("yorick/charge_balance 2 1.000000000 0.500000000");
    }));
    EXPECT_TRUE(log_.contains("msg to encrypt has length"));
    std::string wire = ra.seen() + rb.seen();
    EXPECT_EQ(wire.find("zelda"), std::string::npos);
    EXPECT_EQ(wire.find("yorick"), std::string::npos);
    EXPECT_NE(wire.find("BEGIN PUBLIC KEY"), std::string::npos) << "keys went in clear";
    EXPECT_EQ(wire.find("BEGIN PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(zx_cluster_size(a), 2);
}

// b holds a public key for a that is not a's: a cannot unwrap b's AES key, says "invalid key"
// and both stop talking to each other; nothing of b's reaches a.
TEST_F(ZentraxKeys, AnAesKeyWrappedForAnotherKeyEndsTheLink) {
    int pa = kuvtest::free_port(), pb = kuvtest::free_port();
    zentrax_t *a = start_rsa(pa, 1, "a");
    zentrax_t *b = start(pb, 2);
    ASSERT_TRUE(a && b);
    zx_counter_value_t v{"xena/charge_balance", 2, 0, 100, 0};
    zx_set_counter(b, &v);
    ASSERT_EQ(zx_contact(b, ("127.0.0.1:" + std::to_string(pa) + ", rsa=c.pub").c_str()), 0);
    EXPECT_TRUE(eventually([&] { return log_.contains("got 'invalid key' from sender"); }));
    EXPECT_TRUE(log_.contains("cannot decrypt the AES key of the peer at tcp://127.0.0.1:" +
                              std::to_string(pb)));
    EXPECT_TRUE(eventually([&] {
        return mode(a) == "TERMINATED -" && mode(b) == "TERMINATED RSA/-";
    })) << mode(a)
        << " | " << mode(b);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // a few rounds
    EXPECT_EQ(mode(a), "TERMINATED -");
    EXPECT_EQ(mode(b), "TERMINATED RSA/-");
    EXPECT_EQ(zx_cluster_size(a), 1);
    std::lock_guard<std::mutex> g(got_lock);
    EXPECT_TRUE(got.empty());
}

// Key files that cannot be used leave the node without that key, logged; the link still runs.
TEST_F(ZentraxKeys, UnusableKeyFilesAreLoggedAndLeftOut) {
    dir_.write("junk.pem", "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
    struct Case {
        const char *file, *log;
    } cases[] = {{"missing.pem", "cannot open file"},
                 {"junk.pem", "could not read private key"},
                 {"a.pub", "could not read private key"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        int port = kuvtest::free_port();
        zentrax_t *l = zx_init((me(port) + ", rsa=" + c.file).c_str(), 1, nullptr);
        ASSERT_TRUE(l);
        EXPECT_TRUE(log_.contains(c.log));
        EXPECT_EQ(zx_contact(l, "127.0.0.1:1, rsa=junk.pem"), 0);
        EXPECT_TRUE(log_.contains("could not read public key"));
        EXPECT_EQ(status(l)[6], "-");
        zx_shutdown(&l);
    }
}

// 5,000 users charged on each node reach the other exactly, encrypted, within a few rounds of
// messages that each stay under the receiver's size.
TEST_F(ZentraxKeys, FiveThousandUsersConvergeWithKeys) {
    int pa = kuvtest::free_port(), pb = kuvtest::free_port();
    zentrax_t *a = start_rsa(pa, 1, "a"), *b = start_rsa(pb, 2, "b");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(zx_contact(a, ("127.0.0.1:" + std::to_string(pb)).c_str()), 0);
    ASSERT_EQ(zx_contact(b, ("127.0.0.1:" + std::to_string(pa)).c_str()), 0);
    ASSERT_TRUE(
        eventually([&] { return mode(a) == "ACTIVE RSA/AES" && mode(b) == "ACTIVE RSA/AES"; }));
    std::vector<std::string> want;
    char text[128];
    for (int i = 0; i < 5000; i++)
        for (uint32_t node : {1u, 2u}) {
            std::string name = "user" + std::to_string(i) + "/charge_balance";
            zx_counter_value_t v{name.c_str(), node, 0, 10.0 + i, i * 0.000000001 * node};
            zx_set_counter(node == 1 ? a : b, &v);
            snprintf(text, sizeof text, "%s %u %.9f %.9f", name.c_str(), node, v.p, v.n);
            want.emplace_back(text);
        }
    std::sort(want.begin(), want.end());
    auto count = [] {
        std::lock_guard<std::mutex> g(got_lock);
        return got.size();
    };
    EXPECT_TRUE(eventually([&] { return count() >= want.size(); })) << count();
    std::lock_guard<std::mutex> g(got_lock);
    std::vector<std::string> have = got;
    std::sort(have.begin(), have.end());
    EXPECT_EQ(have, want);
    EXPECT_FALSE(log_.contains("remaining field data is too short"));
}

}  // namespace

namespace {

// Only "tcp://" host ":" port is a peer's address: anything the transport would read as more
// (a user name, an authority ending in "@", a path) or less (no port) is refused.
TEST(ZentraxPeerInfo, OnlyHostAndPortAreAnAddress) {
    const std::string longest(253, 'h');
    struct Case {
        std::string url;
        int rc;
    } cases[] = {
        {"tcp://127.0.0.1:7001", 0},
        {"tcp://node-2.example_net:65535", 0},
        {"tcp://[::1]:7001", 0},
        {"tcp://" + longest + ":1", 0},
        {"tcp://127.0.0.1:5@", -1},        // the authority ends in "@"
        {"tcp://u@127.0.0.1:5", -1},       // user name
        {"tcp://u:pw@127.0.0.1:5", -1},    // user name and password
        {"tcp://@:5", -1},                 // empty user name, no host
        {"tcp://127.0.0.1", -1},           // no port
        {"tcp://127.0.0.1:", -1},          // empty port
        {"tcp://:7001", -1},               // no host
        {"tcp://127.0.0.1:0", -1},         // port out of range
        {"tcp://127.0.0.1:65536", -1},     // port out of range
        {"tcp://127.0.0.1:0070001", -1},   // port out of range
        {"tcp://127.0.0.1:http", -1},      // not a number
        {"tcp://" + longest + "h:1", -1},  // host over-long
        {"tcp://127.0.0.1:5/path", -1},    // path
        {"tcp://127.0.0.1:5?x", -1},       // query
        {"tcp://[::1:5", -1},              // bracket not closed
        {"tcp://[]:5", -1},                // empty brackets
        {"tcp://[::1]x:5", -1},            // after the brackets
        {"tcp://h%eth0:5", -1},            // a zone or escape
        {"tcp://h\x01:5", -1},             // control byte
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        std::string data = c.url;
        data.push_back('\0');
        data.append("\x02\0\0\0", 4);
        char url[300] = "";
        uint32_t id = 0;
        EXPECT_EQ(zx_parse_peer_info(reinterpret_cast<const unsigned char *>(data.data()),
                                     uint32_t(data.size()), url, sizeof url, &id),
                  c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(url, c.url);
        }
    }
}

TEST(ZentraxPeerInfo, UrlAndNodeIdOrRefused) {
    struct Case {
        std::string data;
        int rc;
        const char *url;
        uint32_t nodeid;
    } cases[] = {
        {std::string("tcp://127.0.0.1:7001\0\x02\0\0\0", 25), 0, "tcp://127.0.0.1:7001", 2},
        {std::string("tcp://h:1\0\x01\x01\0\0\x0a\0\0\0\0", 19), 0, "tcp://h:1",
         257},                                                  // sub-fields
        {std::string("tcp://h:1\0\x01\0\0", 13), -1, "", 0},    // id cut short
        {std::string("tcp://h:1", 9), -1, "", 0},               // no zero byte
        {std::string("udp://h:1\0\x01\0\0\0", 14), -1, "", 0},  // not tcp
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        char url[64] = "";
        uint32_t id = 0;
        EXPECT_EQ(zx_parse_peer_info(reinterpret_cast<const unsigned char *>(c.data.data()),
                                     uint32_t(c.data.size()), url, sizeof url, &id),
                  c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(url, c.url);
            EXPECT_EQ(id, c.nodeid);
        }
    }
}

// What a holder of the secret may send, made by hand: a message of kind 0 from the sender at
// url with node id, carrying one CREDIT field of name with the records given, under epoch.
struct Crafted {
    std::string url;
    uint32_t nodeid;
    uint64_t epoch = 777;
    std::string fields() const {
        std::string info = url + std::string(1, '\0');
        for (int i = 0; i < 4; i++) info.push_back(char(nodeid >> (8 * i)));
        return field(ZX_FIELD_ME, info);
    }
    std::string credit(const std::string &name, const std::vector<zx_counter_value_t> &recs) const {
        std::string c = name + std::string(1, '\0');
        vbuf_t r;
        vbuf_init0(&r);
        for (const auto &v : recs) zx_credit_append_record(&r, &v);
        c.append(r.ptr, size_t(r.len));
        vbuf_freeptr(&r);
        return field(ZX_FIELD_CREDIT, c);
    }
    std::string message(const std::string &more, uint64_t seq) const {
        std::string m(1, '\0');
        m += fields() + more;
        for (uint64_t x : {epoch, seq})
            for (int i = 0; i < 8; i++) m.push_back(char(x >> (8 * i)));
        unsigned char mac[32];
        unsigned int len = 32;
        HMAC(EVP_sha256(), kSecret, int(strlen(kSecret)),
             reinterpret_cast<const unsigned char *>(m.data()), m.size(), mac, &len);
        return m + std::string(reinterpret_cast<char *>(mac), 32);
    }
};

// A push socket dialling a link's port, as a stranger holding the secret would.
struct Pusher {
    nng_socket push;
    explicit Pusher(int port) {
        nng_push0_open(&push);
        nng_dial(push, ("tcp://127.0.0.1:" + std::to_string(port)).c_str(), nullptr, 0);
    }
    ~Pusher() { nng_close(push); }
    int send(const std::string &m) { return nng_send(push, (void *)m.data(), m.size(), 0); }
};

// The options of the link's status, as key and text.
std::vector<std::pair<int, std::string>> status(zentrax_t *link) {
    qrp_oh_t reply;
    qrp_oh_init_empty(&reply);
    zx_generate_qrp(link, &reply);
    std::vector<std::pair<int, std::string>> out;
    for (int i = 0; i < qrp_oh_noptions(&reply); i++) {
        auto *o = static_cast<qrp_option_t *>(pbuf_getat(&reply.options, i));
        out.emplace_back(o->key, qrp_option_get(o));
    }
    qrp_oh_destroy(&reply);
    return out;
}

std::vector<std::string> addresses(zentrax_t *link) {
    std::vector<std::string> out;
    for (auto &[k, v] : status(link))
        if (k == QRP_KEY_ADDRESS) out.push_back(v);
    return out;
}

// A sender's own row is taken from it; this node's own row from nobody, whatever it carries;
// a third node's row only from a peer this node trusts (a configured one) to pass it on.
TEST_F(ZentraxLink, NobodyRaisesTheOwnRowAndOnlyTrustedPeersPassOnOthers) {
    int pa = kuvtest::free_port(), pb = kuvtest::free_port();
    zentrax_t *a = start(pa, 1), *b = start(pb, 2);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(zx_contact(a, ("127.0.0.1:" + std::to_string(pb)).c_str()), 0);
    ASSERT_EQ(zx_contact(b, ("127.0.0.1:" + std::to_string(pa)).c_str()), 0);
    EXPECT_TRUE(eventually([&] { return zx_cluster_size(a) == 2 && zx_cluster_size(b) == 2; }));
    // A made-up node 7: carol's credit of node 1 (a itself) and of node 3, and its own.
    Crafted stranger{"tcp://127.0.0.1:1", 7};
    Pusher push(pa);
    ASSERT_EQ(push.send(stranger.message(
                  stranger.credit("carol/charge_balance",
                                  {{"", 1, 0, 501000000, 0}, {"", 3, 0, 5, 0}, {"", 7, 0, 1, 0}}),
                  1)),
              0);
    EXPECT_TRUE(
        eventually([] { return received("carol/charge_balance 7 1.000000000 0.000000000"); }));
    EXPECT_TRUE(eventually([&] {
        return log_.contains("zx_handle_field_credit: refusing values of this node's own row (node "
                             "1) from node 7 at tcp://127.0.0.1:1: only this node raises them") &&
               log_.contains("zx_handle_field_credit: refusing values of node 3's row from node 7 "
                             "at tcp://127.0.0.1:1, a peer not trusted to pass them on");
    }));
    // The configured peer b passes on node 3's row; its copy of a's row is larger than a's
    // and is refused as well.
    zx_counter_value_t third{"carol/charge_balance", 3, 0, 4, 0},
        of_a{"carol/charge_balance", 1, 0, 900, 0};
    zx_set_counter(b, &third);
    zx_set_counter(b, &of_a);
    EXPECT_TRUE(
        eventually([] { return received("carol/charge_balance 3 4.000000000 0.000000000"); }));
    EXPECT_TRUE(eventually([&] {
        return log_.contains("zx_handle_field_credit: refusing values of this node's own row (node "
                             "1) from node 2 at tcp://127.0.0.1:" +
                             std::to_string(pb));
    }));
    std::lock_guard<std::mutex> g(got_lock);
    for (const auto &s : got) EXPECT_EQ(s.find("carol/charge_balance 1 "), std::string::npos) << s;
}

// p and n are amounts of a DECIMAL(24,9) column: what is not finite or does not fit is never
// handed on, so no statement is ever made of it.
TEST_F(ZentraxLink, CreditValuesThatAreNoAmountsAreRefused) {
    int pa = kuvtest::free_port();
    ASSERT_TRUE(start(pa, 1));
    Crafted node{"tcp://127.0.0.1:1", 7};
    Pusher push(pa);
    const double bad[] = {INFINITY, -INFINITY, NAN, 1e300, 1e15, -1e15};
    uint64_t seq = 1;
    for (double v : bad) {
        SCOPED_TRACE(v);
        for (bool in_p : {true, false}) {
            zx_counter_value_t r{"", 7, 0, in_p ? v : 1, in_p ? 0 : v};
            ASSERT_EQ(push.send(node.message(node.credit("dan/charge_balance", {r}), seq++)), 0);
        }
    }
    EXPECT_TRUE(eventually([&] {
        return log_.contains("zx_handle_field_credit: refusing credit values from node 7 at "
                             "tcp://127.0.0.1:1 that are no amounts a credits row holds");
    }));
    // The largest amount the column holds passes.
    ASSERT_EQ(push.send(node.message(
                  node.credit("dan/charge_balance", {{"", 7, 0, 999999999999999.0, 0.5}}), seq++)),
              0);
    EXPECT_TRUE(eventually(
        [] { return received("dan/charge_balance 7 999999999999999.000000000 0.500000000"); }));
    std::lock_guard<std::mutex> g(got_lock);
    EXPECT_EQ(got.size(), 1u);
}

// An epoch is the sender's start time: one far ahead of the receiver's clock is refused, so
// it cannot make the real node's messages look replayed.
TEST_F(ZentraxLink, AnEpochAheadOfTheClockIsRefused) {
    int pa = kuvtest::free_port();
    ASSERT_TRUE(start(pa, 1));
    uint64_t now_us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
    Crafted ahead{"tcp://127.0.0.1:1", 7, now_us + 3600ull * 1000000};
    Crafted real{"tcp://127.0.0.1:1", 7, now_us};
    Pusher push(pa);
    ASSERT_EQ(push.send(ahead.message(ahead.credit("erin/charge_balance", {{"", 7, 0, 1, 0}}), 1)),
              0);
    EXPECT_TRUE(eventually([&] {
        return log_.contains("zx_read_cb: dropping messages for tcp://127.0.0.1:1 from 127.0.0.1 "
                             "whose epoch lies ahead of this node's clock");
    }));
    ASSERT_EQ(push.send(real.message(real.credit("erin/charge_balance", {{"", 7, 0, 2, 0}}), 1)),
              0);
    EXPECT_TRUE(
        eventually([] { return received("erin/charge_balance 7 2.000000000 0.000000000"); }));
    EXPECT_FALSE(log_.contains("dropping a replayed message"));
    std::lock_guard<std::mutex> g(got_lock);
    EXPECT_EQ(got.size(), 1u);
}

// A second address speaking for a node id that another address (or this node) has is refused,
// named with both, and listed with who has the id; nothing it sends is merged.
TEST_F(ZentraxLink, ASecondAddressForOneNodeIdIsRefused) {
    int pa = kuvtest::free_port(), pb = kuvtest::free_port();
    zentrax_t *a = start(pa, 1), *b = start(pb, 2);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(zx_contact(a, ("127.0.0.1:" + std::to_string(pb)).c_str()), 0);
    ASSERT_EQ(zx_contact(b, ("127.0.0.1:" + std::to_string(pa)).c_str()), 0);
    EXPECT_TRUE(eventually([&] { return zx_cluster_size(a) == 2 && zx_cluster_size(b) == 2; }));
    const std::string url_a = "tcp://127.0.0.1:" + std::to_string(pa),
                      url_b = "tcp://127.0.0.1:" + std::to_string(pb);
    struct Case {
        Crafted sender;
        std::string logged, holder;
    } cases[] = {
        {{"tcp://127.0.0.1:3", 2},
         "zx_handle_field_me: refusing node 2 at tcp://127.0.0.1:3 (from 127.0.0.1): node 2 is " +
             url_b,
         url_b},
        {{"tcp://127.0.0.1:4", 1},
         "zx_handle_field_me: refusing node 1 at tcp://127.0.0.1:4 (from 127.0.0.1): node 1 is "
         "this node at " +
             url_a,
         "this node at " + url_a},
    };
    Pusher push(pa);
    for (auto &c : cases) {
        SCOPED_TRACE(c.logged);
        for (uint64_t seq = 1; seq <= 3; seq++)
            ASSERT_EQ(push.send(c.sender.message(
                          c.sender.credit("frank/charge_balance",
                                          {{"", c.sender.nodeid, 0, 100.0 + double(seq), 0}}),
                          seq)),
                      0);
        EXPECT_TRUE(eventually([&] { return log_.contains(c.logged); }));
        EXPECT_TRUE(eventually([&] {
            for (auto &[k, v] : status(a))
                if (k == 227 && v == c.holder) return true;
            return false;
        }));
        EXPECT_EQ(lines(c.logged + "\n", XLOG_FAC_ZENTRAX), 1);
    }
    // Both still count once: a's cluster is a and b.
    EXPECT_EQ(zx_cluster_size(a), 2);
    std::lock_guard<std::mutex> g(got_lock);
    EXPECT_TRUE(got.empty());
}

// An address a holder of the secret names but nobody reaches is not passed on to other
// peers, and is forgotten after a minute.
TEST_F(ZentraxLink, PeersNeverReachedAreNotPassedOnAndAreForgotten) {
    int pa = kuvtest::free_port(), pb = kuvtest::free_port(), nowhere = kuvtest::free_port();
    zentrax_t *a = start(pa, 1), *b = start(pb, 2);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(zx_contact(a, ("127.0.0.1:" + std::to_string(pb)).c_str()), 0);
    ASSERT_EQ(zx_contact(b, ("127.0.0.1:" + std::to_string(pa)).c_str()), 0);
    EXPECT_TRUE(eventually([&] { return zx_cluster_size(a) == 2 && zx_cluster_size(b) == 2; }));
    const std::string made_up = "tcp://127.0.0.1:" + std::to_string(nowhere);
    Crafted stranger{made_up, 9};
    Pusher push(pa);
    ASSERT_EQ(push.send(stranger.message("", 1)), 0);
    // A node refused for b's node id is not forgotten with it: the status keeps showing it.
    const std::string twin = "tcp://127.0.0.1:" + std::to_string(kuvtest::free_port());
    Crafted copy{twin, 2};
    ASSERT_EQ(push.send(copy.message("", 1)), 0);
    auto lists = [&](zentrax_t *l) {
        auto all = addresses(l);
        return std::find(all.begin(), all.end(), made_up) != all.end();
    };
    EXPECT_TRUE(eventually([&] { return lists(a); }));
    // Several rounds of peer lists from a to b.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_FALSE(lists(b));
    bool gone = false;
    for (int i = 0; i < 1500 && !(gone = !lists(a)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(gone);
    EXPECT_TRUE(log_.contains("Forgetting peer at " + made_up +
                              ": it has not answered at its address for 60 seconds"));
    // The configured peer stays, and so does the refused one.
    EXPECT_EQ(addresses(a), (std::vector<std::string>{"tcp://127.0.0.1:" + std::to_string(pa),
                                                      "tcp://127.0.0.1:" + std::to_string(pb),
                                                      twin}));
}

// A third node that contacts one node of a running pair is passed on by it once it has
// answered there: the other node learns it and both list it ACTIVE.
TEST_F(ZentraxLink, ANodeContactingOneOfTwoIsPassedOnToTheOther) {
    int pa = kuvtest::free_port(), pb = kuvtest::free_port(), pc = kuvtest::free_port();
    zentrax_t *a = start(pa, 1), *b = start(pb, 2);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(zx_contact(a, ("127.0.0.1:" + std::to_string(pb)).c_str()), 0);
    ASSERT_EQ(zx_contact(b, ("127.0.0.1:" + std::to_string(pa)).c_str()), 0);
    EXPECT_TRUE(eventually([&] { return zx_cluster_size(a) == 2 && zx_cluster_size(b) == 2; }));
    zentrax_t *c = start(pc, 3);
    ASSERT_TRUE(c);
    ASSERT_EQ(zx_contact(c, ("127.0.0.1:" + std::to_string(pa)).c_str()), 0);
    EXPECT_TRUE(eventually([&] {
        return zx_cluster_size(a) == 3 && zx_cluster_size(b) == 3 && zx_cluster_size(c) == 3;
    }));
}

// Past the kinds of refusal kept apart, the rest are counted and said as one line.
TEST_F(ZentraxLink, RefusalsBeyondTheKindsKeptAreCounted) {
    int pa = kuvtest::free_port();
    ASSERT_TRUE(start(pa, 1));
    Pusher push(pa);
    for (int i = 0; i < 300; i++) {
        std::string info = "tcp://127.0.0.1:" + std::to_string(1000 + i) + std::string(1, '\0') +
                           std::string("\x03\0\0\0", 4);
        ASSERT_EQ(push.send(signed_message(0, field(ZX_FIELD_ME, info), 1, "a guess at it")), 0);
    }
    EXPECT_TRUE(eventually([&] {
        return lines("zx_read_cb: 44 other refusals during the past 10 seconds\n",
                     XLOG_FAC_ZENTRAX) == 1 &&
               lines("zx_read_cb: 44 other refusals during the past 10 seconds\n",
                     XLOG_FAC_GENERAL) == 1;
    }));
    EXPECT_EQ(lines("zx_read_cb: dropping messages from 127.0.0.1 that fail the cluster secret",
                    XLOG_FAC_ZENTRAX),
              256);
}

}  // namespace
