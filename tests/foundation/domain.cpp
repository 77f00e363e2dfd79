#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "foundation/domain.h"
#include "foundation/dynconf3.h"
#include "foundation/util.h"
#include "support/dnsserver.h"
#include "support/fakeclock.h"
#include "support/lists.h"
#include "support/logcapture.h"
#include "support/testdir.h"

namespace {

std::string address_text(const kuv_ipaddr_t &r) {
    char text[INET6_ADDRSTRLEN] = "";
    if (r.addr.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&r.addr)->sin_addr, text,
                  sizeof text);
    else if (r.addr.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&r.addr)->sin6_addr, text,
                  sizeof text);
    return text;
}

// A registry over a private DNS server and a configuration written by the test.
class Domains : public ::testing::Test {
   protected:
    void start(const std::string &config = "") {
        dir.write("server.cfg", config);
        xloglevel = 6;
        dynconf3_init();
        dc = dynconf3_new();
        ASSERT_NE(dc, nullptr);
        dns_set_nameserver("127.0.0.1", dns.port());
        dns_init(dc);
    }
    void TearDown() override {
        dns_destroy();
        dns_cleanup_thread();
        dns_set_nameserver(nullptr, 0);
        if (dc) dynconf3_free(dc);
        dynconf3_destroy();
    }
    // Every address domain_get_first and domain_get_next hand out, in order.
    std::vector<std::string> walk(const char *name) {
        std::vector<std::string> out;
        domaininfo_t *d = dns_getlockeddomain(name, nullptr);
        dns_domainunlock(d);
        kuv_ipaddr_t r{};
        vbuf_init0(&r.name);
        for (int ok = domain_get_first(d, &r); ok; ok = domain_get_next(d, &r))
            out.push_back(std::string(vbuf_notnull(&r.name)) + "/" + std::to_string(r.prio) + "/" +
                          address_text(r));
        vbuf_freeptr(&r.name);
        return out;
    }

    kuvtest::TestDir dir;
    kuvtest::LogCapture log;
    kuvtest::DnsServer dns;
    dynconf3_t *dc = nullptr;
    int lists_ = (kuvtest::register_list_types(), 0);
};

}  // namespace

TEST_F(Domains, DefaultsWithoutSections) {
    start();
    domaininfo_t *d = dns_getlockeddomain("example.test", "");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->maxsessions, 1);
    EXPECT_EQ(d->mailspersession, 0);
    EXPECT_EQ(d->mailsperminute, 0);
    EXPECT_EQ(d->retrytime, 300);
    EXPECT_STREQ(vbuf_notnull(&d->port), "25");
    EXPECT_EQ(d->flags & DOMAIN_FLAG_CONFIGURED, 0);
    dns_domainunlock(d);
}

TEST_F(Domains, StarSectionSetsTheDefaults) {
    start("DOMAIN * <\nSESSIONS=2\nPORT=2525\n>\nDOMAIN example.test <\n>\n");
    domaininfo_t *d = dns_getlockeddomain("example.test", nullptr);
    EXPECT_EQ(d->maxsessions, 2);
    EXPECT_STREQ(vbuf_notnull(&d->port), "2525");
    EXPECT_TRUE(d->flags & DOMAIN_FLAG_CONFIGURED);
    dns_domainunlock(d);
    domaininfo_t *other = dns_getlockeddomain("other.test", nullptr);
    EXPECT_NE(other, d);
    EXPECT_EQ(other->maxsessions, 2);
    EXPECT_STREQ(vbuf_notnull(&other->port), "2525");
    dns_domainunlock(other);
}

TEST_F(Domains, PortsSelectEntries) {
    start();
    domaininfo_t *d465 = dns_getlockeddomain("example.test", "465");
    dns_domainunlock(d465);
    EXPECT_EQ(dns_getlockeddomain("example.test", ""), d465);  // any port
    dns_domainunlock(d465);
    domaininfo_t *d25 = dns_getlockeddomain("other.test", nullptr);
    dns_domainunlock(d25);
    domaininfo_t *again = dns_getlockeddomain("other.test", "465");
    EXPECT_NE(again, d25);
    EXPECT_STREQ(vbuf_notnull(&again->port), "465");
    dns_domainunlock(again);
}

TEST_F(Domains, MailExchangersInPriorityOrder) {
    dns.add_mx("example.test", 20, "mx20.example.test");
    dns.add_mx("example.test", 10, "mx10.example.test");
    dns.add_a("mx10.example.test", "127.0.0.10");
    dns.add_a("mx10.example.test", "127.0.0.11");
    dns.add_aaaa("mx20.example.test", "::1");
    dns.add_a("mx20.example.test", "127.0.0.20");
    start();
    EXPECT_EQ(walk("example.test"),
              (std::vector<std::string>{
                  "mx10.example.test/10/127.0.0.10", "mx10.example.test/10/127.0.0.11",
                  "mx20.example.test/20/::1", "mx20.example.test/20/127.0.0.20"}));
}

TEST_F(Domains, FallbacksLiteralsAndCanonicalNames) {
    dns.add_a("nomx.test", "127.0.0.7");            // no MX: the domain is its own host
    dns.add_mx("alias.test", 5, "www.alias.test");  // host known by a canonical name
    dns.add_cname("www.alias.test", "real.alias.test");
    dns.add_cname("real.alias.test", "final.alias.test");
    dns.add_a("final.alias.test", "127.0.0.9");
    dns.add_mx("loop.test", 5, "a.loop.test");  // a chain that never ends
    dns.add_cname("a.loop.test", "b.loop.test");
    dns.add_cname("b.loop.test", "a.loop.test");
    start();
    EXPECT_EQ(walk("nomx.test"), std::vector<std::string>{"nomx.test/0/127.0.0.7"});
    EXPECT_EQ(walk("alias.test"), std::vector<std::string>{"www.alias.test/5/127.0.0.9"});
    EXPECT_EQ(walk("loop.test"), std::vector<std::string>{});
    EXPECT_EQ(walk("127.0.0.3"), std::vector<std::string>{"127.0.0.3/0/127.0.0.3"});
    EXPECT_EQ(walk("::1"), std::vector<std::string>{"::1/0/::1"});
    EXPECT_EQ(dns.queries("127.0.0.3", kuvtest::DnsServer::MX), 0);
    EXPECT_EQ(walk("unknown.test"), std::vector<std::string>{});  // NXDOMAIN everywhere
    dns.make_silent("silent.test");
    EXPECT_EQ(walk("silent.test"), std::vector<std::string>{});  // no answer at all
}

TEST_F(Domains, RecordsLiveForTheirTtl) {
    kuvtest::FakeClock clock;
    dns.add_mx("ttl.test", 10, "mx.ttl.test", 60);
    dns.add_a("mx.ttl.test", "127.0.0.2");
    start();
    domaininfo_t *d = dns_getlockeddomain("ttl.test", nullptr);
    dns_domainunlock(d);
    kuv_ipaddr_t r{};
    vbuf_init0(&r.name);
    ASSERT_EQ(domain_get_first(d, &r), 1);
    ASSERT_EQ(domain_get_first(d, &r), 1);
    EXPECT_EQ(dns.queries("ttl.test", kuvtest::DnsServer::MX), 1);  // cached
    EXPECT_EQ(dns.queries("mx.ttl.test", kuvtest::DnsServer::A), 1);
    clock.advance(61);
    ASSERT_EQ(domain_get_first(d, &r), 1);
    EXPECT_EQ(dns.queries("ttl.test", kuvtest::DnsServer::MX), 2);  // expired, asked again
    EXPECT_EQ(address_text(r), "127.0.0.2");
    // A removed address makes the next host (none here) the answer.
    domain_remove_result(d, &r);
    EXPECT_EQ(pbuf_size(d->records), 0);
    vbuf_freeptr(&r.name);
}

TEST_F(Domains, ThrottlesAndPauses) {
    kuvtest::FakeClock clock;
    start(
        "DOMAIN once.test <\nMAILSPERSESSION=1\n>\nDOMAIN minute.test <\nMAILSPERMINUTE=2\n>\n"
        "DOMAIN pause.test <\nRETRYTIME=300\n>\n");

    domaininfo_t *once = dns_getlockeddomain("once.test", nullptr);
    once->sessions = 1;
    dns_domainunlock(once);
    EXPECT_EQ(dns_throttleok(once, 1), 1);
    dns_mailsent(once, get_timing_secs(nullptr));
    log.clear();
    EXPECT_EQ(dns_throttleok(once, 1), 0);
    EXPECT_TRUE(
        log.contains("dns_throttleok: Domain once.test has already sent 1 mail this session\n"));
    dns_domainrelease(once);
    EXPECT_EQ(once->sessions, 0);
    EXPECT_EQ(dns_throttleok(once, 1), 1);
    dns_domainrelease(once);  // no session open: nothing changes, nothing stays locked
    EXPECT_EQ(once->sessions, 0);
    dns_domainlock(once);
    dns_domainunlock(once);

    domaininfo_t *minute = dns_getlockeddomain("minute.test", nullptr);
    dns_domainunlock(minute);
    dns_mailsent(minute, get_timing_secs(nullptr));
    clock.advance(10);
    dns_mailsent(minute, get_timing_secs(nullptr));
    EXPECT_EQ(dns_throttleok(minute, 1), 0);
    clock.advance(45);
    EXPECT_EQ(dns_throttleok(minute, 1), 0);
    clock.advance(6);  // the first mail is now more than 60 seconds old
    EXPECT_EQ(dns_throttleok(minute, 1), 1);

    domaininfo_t *pause = dns_getlockeddomain("pause.test", nullptr);
    dns_domainunlock(pause);
    dns_pause(pause);
    EXPECT_EQ(dns_throttleok(pause, 1), 0);
    clock.advance(299);
    EXPECT_EQ(dns_throttleok(pause, 1), 0);
    clock.advance(2);
    EXPECT_EQ(dns_throttleok(pause, 1), 1);
}
