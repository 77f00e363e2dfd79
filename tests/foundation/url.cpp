// Endpoint texts and their circuit breakers: how an address is split into its parts, how
// alternatives are chosen, and how long a failing endpoint is left alone.
#include "foundation/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fakeclock.h"
#include "support/logcapture.h"

namespace {

std::string text(const vbuf_t &v) {
    return std::string(v.ptr ? v.ptr : "", v.len);
}

struct ParseCase {
    const char *address;
    const char *host, *port, *user, *password, *path;
    int ssl;
};

TEST(UrlParse, SplitsTheParts) {
    const ParseCase cases[] = {
        {"http://example.org", "example.org", "80", "", "", "/", 0},
        {"mail.example.org:25", "mail.example.org", "25", "", "", "/", 0},
        {"https://alice:s3cret@api.example.org:8443/api", "api.example.org", "8443", "alice",
         "s3cret", "/api", 1},
        {"https://api.example.org/v1/send?x=1", "api.example.org", "443", "", "", "/v1/send?x=1",
         1},
        {"mysql://db1", "db1", "3306", "", "", "/", 0},
        {"bob@host", "host", "", "bob", "", "/", 0},
        {"[2001:db8::1]:80", "2001:db8::1", "80", "", "", "/", 0},
        {"http://[::1]:8080/x", "::1", "8080", "", "", "/x", 0},
        {"user:pw@[::1]:99", "::1", "99", "user", "pw", "/", 0},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.address);
        url_t *u = url_create(c.address);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(text(u->host), c.host);
        EXPECT_EQ(text(u->port), c.port);
        EXPECT_EQ(text(u->username), c.user);
        EXPECT_EQ(text(u->password), c.password);
        EXPECT_EQ(text(u->path), c.path);
        EXPECT_EQ(u->ssl, c.ssl);
        EXPECT_EQ(pbuf_size(u->alternatives), 0);
        EXPECT_EQ(u->blocked_for, 10);
        EXPECT_EQ(u->circuit_state, URL_CIRCUIT_CLOSED);
        url_free(u);
    }
}

TEST(UrlParse, InvalidBracketFormsAreRefused) {
    EXPECT_EQ(url_create(nullptr), nullptr);
    EXPECT_EQ(url_create("[::1]/path"), nullptr);
    EXPECT_EQ(url_create("[::1]x"), nullptr);
    EXPECT_EQ(url_create("[::1"), nullptr);
}

TEST(UrlParse, UrlTextIsWhatFollowsTheScheme) {
    url_t *u = url_create("https://h:1/p");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(text(u->url), "h:1/p");
    url_free(u);
}

TEST(UrlParse, AlternativesWithRoundRobin) {
    url_t *u = url_create("mysql://|db1:3307|db2:3308|RR");
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(pbuf_size(u->alternatives), 2);
    EXPECT_TRUE(u->flags & URL_FLAG_RR);
    EXPECT_EQ(text(u->host), "db1");
    EXPECT_EQ(text(u->port), "3307");
    auto *b = (url_t *)pbuf_getat(u->alternatives, 1);
    EXPECT_EQ(text(b->host), "db2");
    EXPECT_EQ(text(b->port), "3308");
    url_free(u);
}

TEST(UrlParse, TokenBeforeTheFirstBarIsDroppedAndBadAlternativesSkipped) {
    url_t *u = url_create("ignored|a:1|[::1]/bad|http://b");
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(pbuf_size(u->alternatives), 2);
    EXPECT_FALSE(u->flags & URL_FLAG_RR);
    EXPECT_EQ(text(u->host), "a");
    EXPECT_EQ(text(u->port), "1");
    auto *b = (url_t *)pbuf_getat(u->alternatives, 1);
    EXPECT_EQ(text(b->host), "b");
    EXPECT_EQ(text(b->port), "80");
    url_free(u);

    u = url_create("|a:1|b:2");
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(pbuf_size(u->alternatives), 2);
    EXPECT_EQ(text(u->host), "a");
    url_free(u);
}

TEST(UrlParse, PasswordsNeverReachTheLog) {
    kuvtest::LogCapture log;
    log_setlevels_values(0, 6, -1, -1, -1);
    url_t *u = url_create("https://alice:s3cret@h:1/p|x:topsecret@y:2");
    ASSERT_NE(u, nullptr);
    url_free(u);
    bool parsed = false;
    for (const std::string &m : log.messages()) {
        EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
        EXPECT_EQ(m.find("topsecret"), std::string::npos) << m;
        if (m.find("got host `h', port 1, username `alice', password `***'") != std::string::npos)
            parsed = true;
    }
    EXPECT_TRUE(parsed);
    EXPECT_TRUE(log.contains("Parsing `https://alice:***@h:1/p|x:***@y:2'"));

    vbuf_t v;
    vbuf_init0(&v);
    url_append_masked(&v, "u@h:1/a:b@c");
    EXPECT_EQ(text(v), "u@h:1/a:b@c");  // no password before the path
    vbuf_freeptr(&v);
}

// An operation whose outcome the test decides, counting its calls per endpoint host.
struct Op {
    bool fail_all = false;
    std::string fail_host;
    std::string give_up_host;
    std::vector<std::string> calls;
};

int run_op(url_t *u, void *arg) {
    auto *op = (Op *)arg;
    op->calls.push_back(text(u->host));
    if (op->give_up_host == text(u->host)) return URL_GIVEN_UP;
    return op->fail_all || op->fail_host == text(u->host) ? 7 : 0;
}

TEST(UrlBreaker, PauseDoublesOnFailureAndHalvesOnSuccess) {
    kuvtest::FakeClock clock;
    url_t *u = url_create("h:1");
    ASSERT_NE(u, nullptr);
    Op op;
    op.fail_all = true;
    const int pauses[] = {20, 40, 80, 160, 300, 300};
    for (int expected : pauses) {
        EXPECT_EQ(url_perform_one(u, run_op, &op), 7);
        EXPECT_EQ(u->blocked_for, expected);
        EXPECT_EQ(u->circuit_state, URL_CIRCUIT_OPEN);
        size_t before = op.calls.size();
        // Paused: not even tried, up to and including the last second of the pause.
        clock.advance(expected);
        EXPECT_EQ(url_perform(u, run_op, &op), nullptr);
        EXPECT_EQ(op.calls.size(), before);
        clock.advance(1);
    }
    // After a pause of 300 s: a success halves it, the next failure doubles it back.
    op.fail_all = false;
    EXPECT_EQ(url_perform(u, run_op, &op), u);
    EXPECT_EQ(u->blocked_for, 150);
    EXPECT_EQ(u->circuit_state, URL_CIRCUIT_CLOSED);
    op.fail_all = true;
    EXPECT_EQ(url_perform_one(u, run_op, &op), 7);
    EXPECT_EQ(u->blocked_for, 300);

    // Successes keep halving down to what is reached at or below 10.
    clock.advance(301);
    op.fail_all = false;
    std::vector<int> seen;
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(url_perform_one(u, run_op, &op), 0);
        seen.push_back(u->blocked_for);
    }
    EXPECT_EQ(seen, (std::vector<int>{150, 75, 37, 18, 9, 9, 9}));
    url_free(u);
}

// A caller with a retry time of its own: however long the pause has grown, it lasts no
// longer than that from the last failure; an attempt turned away says how long is left, and
// one that was made says 0.
TEST(UrlBreaker, PauseWithinACallersRetryTime) {
    kuvtest::FakeClock clock;
    url_t *u = url_create("h:1");
    ASSERT_NE(u, nullptr);
    Op op;
    op.fail_all = true;
    int wait = -1;
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(url_perform_within(u, run_op, &op, 5, &wait), nullptr);
        EXPECT_EQ(wait, 0);
        clock.advance(2);
        size_t before = op.calls.size();
        EXPECT_EQ(url_perform_within(u, run_op, &op, 5, &wait), nullptr);
        EXPECT_EQ(op.calls.size(), before);
        EXPECT_EQ(wait, 3);
        clock.advance(3);
    }
    EXPECT_EQ(u->blocked_for, 160);  // the breaker's own pause still grows for other callers
    EXPECT_EQ(url_perform(u, run_op, &op), nullptr);
    op.fail_all = false;
    EXPECT_EQ(url_perform_within(u, run_op, &op, 5, &wait), u);
    EXPECT_EQ(wait, 0);
    // Alternatives all paused: the soonest one is waited for.
    url_t *alts = url_create("|A:1|B:2");
    op = Op();
    op.fail_host = "A";
    EXPECT_EQ(text(((url_t *)url_perform_within(alts, run_op, &op, 5, &wait))->host), "B");
    clock.advance(1);
    op.fail_host = "B";
    EXPECT_EQ(url_perform_within(alts, run_op, &op, 5, &wait), nullptr);
    EXPECT_EQ(wait, 0);  // B was tried
    clock.advance(2);
    EXPECT_EQ(url_perform_within(alts, run_op, &op, 5, &wait), nullptr);
    EXPECT_EQ(wait, 2);  // A's pause ends first
    url_free(alts);
    url_free(u);
}

TEST(UrlBreaker, RoundRobinRotatesAndFailoverPrefersTheFirst) {
    kuvtest::FakeClock clock;
    url_t *rr = url_create("|A:1|B:2|RR");
    Op op;
    ASSERT_NE(url_perform(rr, run_op, &op), nullptr);
    ASSERT_NE(url_perform(rr, run_op, &op), nullptr);
    ASSERT_NE(url_perform(rr, run_op, &op), nullptr);
    EXPECT_EQ(op.calls, (std::vector<std::string>{"A", "B", "A"}));
    url_free(rr);

    url_t *fo = url_create("|A:1|B:2");
    op = Op();
    EXPECT_EQ(text(((url_t *)url_perform(fo, run_op, &op))->host), "A");
    EXPECT_EQ(text(((url_t *)url_perform(fo, run_op, &op))->host), "A");
    // A fails once and is paused: B carries the load without A being asked.
    op.fail_host = "A";
    EXPECT_EQ(text(((url_t *)url_perform(fo, run_op, &op))->host), "B");
    EXPECT_EQ(text(((url_t *)url_perform(fo, run_op, &op))->host), "B");
    EXPECT_EQ(op.calls, (std::vector<std::string>{"A", "A", "A", "B", "B"}));
    // Once its pause is over and it works again, A is preferred again.
    op.fail_host.clear();
    clock.advance(21);
    EXPECT_EQ(text(((url_t *)url_perform(fo, run_op, &op))->host), "A");
    // Everything failing or paused gives NULL.
    op.fail_all = true;
    EXPECT_EQ(url_perform(fo, run_op, &op), nullptr);
    EXPECT_EQ(url_perform(fo, run_op, &op), nullptr);
    url_free(fo);
    EXPECT_EQ(url_perform(nullptr, run_op, &op), nullptr);
}

// An attempt given up by its caller is no verdict on the endpoint: its breaker stays closed
// (or open, for one already paused), and the next alternative is not asked for a caller that
// is gone.
TEST(UrlBreaker, AGivenUpAttemptLeavesTheBreakerAsItWas) {
    kuvtest::FakeClock clock;
    url_t *fo = url_create("|A:1|B:2");
    ASSERT_NE(fo, nullptr);
    url_t *a = (url_t *)pbuf_getat(fo->alternatives, 0);
    Op op;
    op.give_up_host = "A";
    EXPECT_EQ(url_perform(fo, run_op, &op), nullptr);
    EXPECT_EQ(op.calls, (std::vector<std::string>{"A"}));
    EXPECT_EQ(a->circuit_state, URL_CIRCUIT_CLOSED);
    EXPECT_EQ(a->blocked_for, URL_BLOCK_MIN);
    op.give_up_host.clear();
    EXPECT_EQ(url_perform(fo, run_op, &op), a);

    // Paused after a failure and worth trying again: giving up keeps the pause's length, and
    // the next caller tries it at once.
    op.fail_host = "A";
    EXPECT_EQ(text(((url_t *)url_perform(fo, run_op, &op))->host), "B");
    ASSERT_EQ(a->circuit_state, URL_CIRCUIT_OPEN);
    clock.advance(21);
    op.fail_host.clear();
    op.give_up_host = "A";
    EXPECT_EQ(url_perform_one(a, run_op, &op), URL_GIVEN_UP);
    EXPECT_EQ(a->circuit_state, URL_CIRCUIT_OPEN);
    EXPECT_EQ(a->blocked_for, 2 * URL_BLOCK_MIN);
    op.give_up_host.clear();
    op.calls.clear();
    EXPECT_EQ(url_perform(fo, run_op, &op), a);
    EXPECT_EQ(op.calls, (std::vector<std::string>{"A"}));
    url_free(fo);
}

}  // namespace
