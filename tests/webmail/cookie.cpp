// Cookie jars: the grammar of cookie texts (attributes, "$" attributes, quoting, broken
// texts), domain rules, updates and expiry, the formatted Cookie and Set-Cookie fields, and
// the jar's bounds.
#include "webmail/cookie.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/memory.h"
#include "foundation/vbuf.h"
#include "support/logcapture.h"

namespace {

// Owns a jar for one scope, so it is freed even when a fatal check leaves the test early.
struct Jar {
    cookiejar_t *jar = cookiejar_create();
    ~Jar() { cookiejar_free(jar); }
    // "name=value@domain path" of every cookie, in order, joined by " | ".
    std::string dump() const {
        std::string s;
        for (int i = 0; i < cookiejar_count(jar); i++) {
            cookie_t *c = cookiejar_getat(jar, i);
            if (!s.empty()) s += " | ";
            s += std::string(c->name) + "=" + c->value + "@" + c->domain + " " + c->path;
        }
        return s;
    }
};

// Formats the jar's cookies for a throwaway request that carries just a host and a URL: as a
// server's reply field if reply is set, otherwise as a client's request field. An empty result
// means no field was written. The text is copied into a string before its buffer is freed.
std::string formatted(cookiejar_t *jar, const char *host, const char *url, bool reply) {
    http_request_t *req = http_request_create();
    vbuf_append(&req->host, host);
    vbuf_append(&req->url, url);
    vbuf_t out;
    vbuf_init0(&out);
    if (reply)
        cookie_appendformattedreply(jar, req, &out);
    else
        cookie_appendformatted(jar, req, &out);
    std::string s = vbuf_tostring(&out);
    vbuf_freeptr(&out);
    http_request_free(req);
    return s;
}

TEST(CookieParse, Grammar) {
    // A comma starts another cookie, while a semicolon continues the same one: "a=1, b=2" gives
    // two, but in "a=1; b=2" the second pair takes the place of the first. A text that ends in a
    // comma or a bare word stores nothing, yet a closing semicolon does no harm. When a later
    // cookie is malformed, those completed before it stay.
    struct Case {
        const char *text;
        const char *jar;  // the jar afterwards, as Jar::dump writes it
    } cases[] = {
        {"sid=abc; Path=/x; Max-Age=60", "sid=abc@h /x"},
        {"a=1, b=2", "a=1@h /d/ | b=2@h /d/"},
        {"a=1; b=2", "b=2@h /d/"},
        {"$Version=1; sid=abc; $Path=/", "sid=abc@h /"},
        {"a=b; Secure; Path=/x", "a=b@h /x"},
        {"a=b; Secure Path=/x", "a=b@h /x"},
        {"a=b; Secure", ""},
        {"a=1,", ""},
        {"a=1", "a=1@h /d/"},
        {"a=1;", "a=1@h /d/"},
        {"a=\"x; y z\"", "a=x; y z@h /d/"},
        {"a=\"x", ""},
        {"a=1, b c=2", "a=1@h /d/"},            // a word after a name: bad line, a stays
        {"a=;", ""},                            // no value: bad line
        {"a=\"x\r\nSet-Cookie: evil=1\"", ""},  // a line break never gets into a value
        {"a=1; Domain=.example.com", ""},       // h may not set that domain
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        Jar j;
        // Without attributes the domain is the host "h", and the path is the URL's up to its last
        // slash, so "/d/page" gives "/d/".
        cookieparse(j.jar, c.text, "h", "/d/page");
        EXPECT_EQ(j.dump(), c.jar);
    }
}

TEST(CookieParse, FlagsVersionAndExpiry) {
    Jar j;
    cookieparse(j.jar, "a=b; Secure Discard Max-Age=60", "h", "/");
    ASSERT_EQ(cookiejar_count(j.jar), 1);
    cookie_t *c = cookiejar_getat(j.jar, 0);
    // Spaces alone separate the attributes here. Comparing the whole flag word also proves that no
    // other flag was set, and that Max-Age leaves one of its own.
    EXPECT_EQ(c->flags, COOKIE_FLAG_SECURE | COOKIE_FLAG_DISCARD | COOKIE_FLAG_MAXAGE);
    EXPECT_GT(c->vp, 0);

    // "$Version" stands before the cookie's name and "$Path" after it; both apply to sid.
    cookieparse(j.jar, "$Version=1; sid=abc; $Path=/", "h", "/");
    cookie_t *sid = cookiejar_find(j.jar, "h", "/", "sid");
    ASSERT_NE(sid, nullptr);
    EXPECT_EQ(sid->version, 1);

    // Max-Age=0 expires at the next expiry pass; a later value keeps the expiry.
    cookieparse(j.jar, "t=abc; Max-Age=0", "h", "/");
    cookie_t *t = cookiejar_find(j.jar, "h", "/", "t");
    ASSERT_NE(t, nullptr);
    // Copied first, because the next parse updates this same cookie in place: t stays valid, and
    // the count stays at three (a, sid and t).
    time_t vp = t->vp;
    cookieparse(j.jar, "t=def", "h", "/");
    EXPECT_EQ(cookiejar_count(j.jar), 3);
    EXPECT_STREQ(t->value, "def");
    EXPECT_EQ(t->vp, vp);
    cookiejar_expire(j.jar);
    // Looked up by name again, as t must not be used once the expiry pass has removed its cookie.
    EXPECT_EQ(cookiejar_find(j.jar, "h", "/", "t"), nullptr);
    EXPECT_EQ(cookiejar_count(j.jar), 2);
}

TEST(CookieDomain, WhoMaySetWhat) {
    // The ok column serves twice: as the answer of cookie_domainok and as the number of cookies in
    // the jar after a parse with that domain. In the second case the host has "a.www" in front of
    // the domain, and a prefix that itself holds a dot is refused.
    struct Case {
        const char *domain, *host;
        int ok;
    } cases[] = {
        {".example.com", "www.example.com", 1},
        {".example.com", "a.www.example.com", 0},
        {"example.com", "www.example.com", 0},  // no leading dot
        {".com", "example.com", 0},             // no second dot
        {".example.com", "www.example.org", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.domain) + " from " + c.host);
        EXPECT_EQ(cookie_domainok(c.domain, c.host), c.ok);
        Jar j;
        cookieparse(j.jar, ("a=1; Domain=" + std::string(c.domain)).c_str(), c.host, "/");
        EXPECT_EQ(cookiejar_count(j.jar), c.ok);
    }
    EXPECT_EQ(cookie_domain_match("h", "h"), 1);
    EXPECT_EQ(cookie_domain_match(nullptr, "h"), 0);
}

TEST(CookieFormat, ClientAndServerFields) {
    Jar j;
    cookieparse(j.jar, "sid=abc; Path=/x; Max-Age=60", "h", "/");
    // The cookie's path "/x" covers "/x/y" below it. Max-Age is not sent back, and the value is
    // quoted although it was stored without quotes.
    EXPECT_EQ(formatted(j.jar, "h", "/x/y", false), "Cookie: sid=\"abc\"\r\n");
    EXPECT_EQ(formatted(j.jar, "h", "/z", false), "") << "path does not match";
    EXPECT_EQ(formatted(j.jar, "other", "/x/y", false), "") << "domain does not match";

    Jar v1;
    cookieparse(v1.jar, "$Version=1; sid=abc; $Path=/", "h", "/");
    // The version goes in front for a version 1 cookie, whereas the version 0 cookie above is sent
    // without one. The path is left out even though the text gave it.
    EXPECT_EQ(formatted(v1.jar, "h", "/a", false), "Cookie: $Version=\"1\";sid=\"abc\"\r\n");

    Jar dom;
    cookieparse(dom.jar, "a=1; Domain=.example.com", "www.example.com", "/");
    // "$Domain" is written for a domain that the text set, but not for one taken from the host, as
    // with "h" above.
    EXPECT_EQ(formatted(dom.jar, "www.example.com", "/", false),
              "Cookie: a=\"1\";$Domain=\".example.com\"\r\n");

    // A server echoes the request's version-0 cookies in one field; the Host's port is cut.
    Jar req;
    cookieparse(req.jar, "a=1, b=2", "gw", "/bin/send");
    EXPECT_EQ(formatted(req.jar, "gw:8080", "/bin/send", true),
              "Set-Cookie: a=1;Version=1;b=2;Version=1\r\n");
    EXPECT_EQ(formatted(req.jar, "", "/bin/send", true), "") << "no Host, no cookies";
    EXPECT_EQ(formatted(nullptr, "gw", "/bin/send", true), "");
}

TEST(CookieJar, BoundedInCookiesAndBytes) {
    // The limits are shared by all jars, so they are saved here and put back at the end for the
    // tests that follow.
    http_limits_t saved, lim;
    http_limits_get(&saved);
    lim = saved;
    lim.jar_maxcookies = 3;
    lim.jar_maxbytes = 40;
    http_limits_set(&lim);
    kuvtest::LogCapture log;
    Jar j;
    cookieparse(j.jar, "a=1, b=2, c=3, d=4", "h", "/");
    // A full jar refuses the newcomer and does not evict an older cookie: d is dropped, and a, b
    // and c stay in order.
    EXPECT_EQ(j.dump(), "a=1@h / | b=2@h / | c=3@h /");
    EXPECT_TRUE(log.contains("cookie jar full"));

    Jar big;
    // One value of 30 characters fits in the 40 bytes, but two need at least 60. So neither a
    // second cookie nor an update to 60 characters is taken, and the refused update leaves the old
    // value whole.
    std::string v(30, 'x');
    cookieparse(big.jar, ("a=" + v).c_str(), "h", "/");
    EXPECT_EQ(cookiejar_count(big.jar), 1);
    cookieparse(big.jar, ("b=" + v).c_str(), "h", "/");
    EXPECT_EQ(cookiejar_count(big.jar), 1) << "beyond the bytes";
    cookieparse(big.jar, ("a=" + v + v).c_str(), "h", "/");
    EXPECT_EQ(std::string(cookiejar_getat(big.jar, 0)->value), v) << "an update beyond them";
    http_limits_set(&saved);
}

TEST(CookieJar, NoJarNoText) {
    // A null jar, a null text and freeing a null jar must each be harmless; the first and last
    // pass simply by returning.
    cookieparse(nullptr, "a=1", "h", "/");
    Jar j;
    cookieparse(j.jar, nullptr, "h", "/");
    EXPECT_EQ(cookiejar_count(j.jar), 0);
    cookiejar_free(nullptr);
}

}  // namespace
