// A request's parameters as post data (form-URL pairs and JSON objects) and the
// authorisation of requests against a users file, with the login kept on a connection.
#include <gtest/gtest.h>

#include <string>

#include "messages/keyword.h"
#include "services/access_fixture.h"
#include "webmail/http.h"

namespace {

// The keyword table, as kuvd builds it at start-up.
[[maybe_unused]] const int kKeywords = (qrp_init_options(), 0);

// "KEY=value" of the fixed places and entries, in a fixed order, joined by " ".
std::string dump(const postdata_t *pd) {
    // Keeps a request that gave no data at all, "none", apart from one that parsed to nothing,
    // which dumps as "".
    if (!pd) return "none";
    std::string s;
    auto add = [&](const std::string &k, const vbuf_t *v) {
        // Empty values are skipped, so a dump does not tell an empty parameter from an absent one:
        // "DLR=" leaves no trace in the expected text.
        if (vbuf_length(v) == 0) return;
        if (!s.empty()) s += " ";
        s += k + "=" + std::string(vbuf_tostring(v), size_t(vbuf_length(v)));
    };
    add("id", &pd->id);
    add("src", &pd->sourceaddr);
    for (int i = 0; i < pbuf_size(pd->dests); i++)
        add("dest", static_cast<vbuf_t *>(pbuf_getat(pd->dests, i)));
    add("msg", &pd->message);
    add("user", &pd->username);
    add("pw", &pd->password);
    add("imp", &pd->impersonated);
    // The message type is a number and not a buffer, so it is added by hand, and 0 counts as not
    // given.
    if (pd->msgtype)
        s += (s.empty() ? "" : " ") + std::string("type=") + std::to_string(pd->msgtype);
    for (int i = 0; i < pbuf_size(pd->entries); i++) {
        // An entry with a keyword prints the table's name for it. One without prints "?" and the
        // name as the request spelled it.
        auto *e = static_cast<pdentry_t *>(pbuf_getat(pd->entries, i));
        add(e->key ? e->key->keyword : std::string("?") + e->keyname, &e->value);
    }
    return s;
}

TEST(PostData, FormPairs) {
    // A piece without "=" is a further value of the name before it, so DESTADDR=111&222 gives two
    // receivers. A repeated DESTADDR adds to the list, while a repeated USERNAME replaces the
    // first. Names can also be keyword numbers, decimal or hex, and a line break separates pairs
    // as "&" does. Names are case-sensitive here: sourceaddr stays unknown. UTF-8 in SOURCEADDR is
    // turned into Latin-1, C3 A9 into E9.
    struct Case {
        const char *text;
        const char *got;
    } cases[] = {
        {"DESTADDR=111&222", "dest=111 dest=222"},
        {"DESTADDR=1&&DLR=&MESSAGE=hi", "dest=1 msg=hi"},
        {"MESSAGE=a=b", "?a=b"},  // a second "=" starts the name a
        {"MESSAGE=a+b%21&USERNAME=u&PASSWORD=p%26q&ID=7&MSGTYPE=3&IMPERSONATED=x",
         "id=7 msg=a b! user=u pw=p&q imp=x type=3"},
        {"SOURCEADDR=%C3%A9&sourceaddr=z", "src=\xe9 ?sourceaddr=z"},
        {"16=by+number&0x13=1&DESTADDR=1\r\nDESTADDR=2", "dest=1 dest=2 msg=by number DLR=1"},
        {"USERNAME=a&USERNAME=b", "user=b"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        postdata_t *pd = postdata_parse(c.text);
        EXPECT_EQ(dump(pd), c.got);
        postdata_free(pd);
    }
    // The two sides of the limit: a name of 64 bytes is kept, one of 65 is dropped with its value,
    // and the pair after it is still read.
    std::string name65(65, 'N'), name64(64, 'N');
    postdata_t *pd = postdata_parse((name65 + "=x&DLR=1").c_str());
    EXPECT_EQ(dump(pd), "DLR=1") << "a 65-byte name drops its value";
    // Unlike postdata_free, this takes the address of the pointer and sets it to null.
    postdata_free_ptr(&pd);
    EXPECT_EQ(pd, nullptr);
    pd = postdata_parse((name64 + "=x").c_str());
    EXPECT_EQ(dump(pd), "?" + name64 + "=x");
    postdata_free(pd);
    EXPECT_EQ(postdata_parse(nullptr), nullptr);
}

TEST(PostData, JsonObjects) {
    // Anything but an object at the top level gives no data. Inside one, true, a fraction, null,
    // an array and a nested object leave no entry. Names match in any case, unlike in the form:
    // DestAddr adds a second receiver. The message stays UTF-8, while sourceaddr and subject
    // become Latin-1. The udh string is written as hex, including its zero character.
    struct Case {
        std::string text;
        const char *got;
    } cases[] = {
        {"[1,2]", "none"},
        {"not json", "none"},
        {"{\"dlr\":1,\"x\":true,\"y\":1.5,\"z\":null,\"a\":[1],\"o\":{}}", "DLR=1"},
        {"{\"udh\":\"\\u0005\\u0000\\u0003\\u0001\\u0002\\u0001\"}", "UDH=050003010201"},
        {"{\"message\":\"\xc3\xa9\",\"sourceaddr\":\"\xc3\xa9\",\"subject\":\"\xc3\xa9\"}",
         "src=\xe9 msg=\xc3\xa9 SUBJECT=\xe9"},
        {"{\"destaddr\":\"1\",\"DestAddr\":\"2\",\"password\":\"p\"}", "dest=1 dest=2 pw=p"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        postdata_t *pd = postdata_parse_json(c.text.data(), int(c.text.size()));
        EXPECT_EQ(dump(pd), c.got);
        postdata_free(pd);
    }
}

TEST(PostData, RequestData) {
    // GET reads the query and ignores a body. POST prefers the body and falls back to the query
    // when the body is empty. HEAD gives no data even with a query. The JSON case with charset 3
    // shows the conversion of the body: the single byte E9 arrives as UTF-8 C3 A9.
    struct Case {
        http_method_t method;
        const char *url, *body;
        int contenttype, charset;
        const char *got;
    } cases[] = {
        {HTTP_METHOD_GET, "/bin/send?DESTADDR=1&MESSAGE=q", "MESSAGE=b", -1, -1, "dest=1 msg=q"},
        {HTTP_METHOD_POST, "/bin/send?MESSAGE=q", "MESSAGE=b", -1, -1, "msg=b"},
        {HTTP_METHOD_POST, "/bin/send?MESSAGE=q", "", -1, -1, "msg=q"},
        {HTTP_METHOD_POST, "/bin/send", "{\"message\":\"\xe9\"}", HTTP_CONTENTTYPE_JSON, 3,
         "msg=\xc3\xa9"},
        {HTTP_METHOD_POST, "/bin/send", "[1]", HTTP_CONTENTTYPE_JSON, 32, "none"},
        {HTTP_METHOD_HEAD, "/bin/send?MESSAGE=q", "", -1, -1, "none"},
        {HTTP_METHOD_GET, "/bin/send", "", -1, -1, "none"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + c.body);
        http_request_t *req = http_request_create();
        req->nmethod = c.method;
        req->request_contenttype = static_cast<http_contenttype_t>(c.contenttype);
        req->charset = c.charset;
        vbuf_append(&req->url, c.url);
        vbuf_append(&req->data, c.body);
        postdata_t *pd = http_request_parse_postdata(nullptr, req);
        EXPECT_EQ(dump(pd), c.got);
        postdata_free(pd);
        http_request_free(req);
    }
}

// Keeps one request and one set of connections for a whole test, so a login made by one authorize
// call is still there for the next.
class HttpAuth : public kuvtest::AccessTest {
   protected:
    void SetUp() override {
        AccessTest::SetUp();
        ASSERT_EQ(load("alice pw\nbob secret\n"), 0);
        req_ = http_request_create();
    }
    void TearDown() override {
        http_request_free(req_);
        // Freed and set to null before the base class tears down, so that nothing after this point
        // finds the old pointer.
        zot_free(conn_.c.xauth);
        conn_.c.xauth = nullptr;
        AccessTest::TearDown();
    }
    int authorize(const char *user, const char *pw, std::string *as = nullptr) {
        char *name = nullptr;
        // Reset before each call, so that a 401 from the step before is not taken for the result
        // of this one.
        req_->status = 0;
        int rc = http_authorize(&conn_.cc[0], req_, user, pw, nullptr, &name, nullptr);
        // The name comes back as a heap string that the caller frees. A refused login leaves it
        // null, which is handed on as "".
        if (as) *as = name ? name : "";
        zot_free(name);
        return rc;
    }
    http_request_t *req_ = nullptr;
};

TEST_F(HttpAuth, KeptAliveLoginAndItsPassword) {
    // The order of the steps matters, since each starts from the login the previous ones left on
    // the connection. A null password means none was given and is accepted for the user already
    // logged in. An empty one counts as given and is denied.
    struct Step {
        const char *user, *pw;
        int rc, status;
        const char *as;  // the user the request runs as
    } steps[] = {
        {"alice", "pw", 0, 0, "alice"},
        {nullptr, nullptr, 0, 0, "alice"},  // no credentials: the connection's user
        {"alice", nullptr, 0, 0, "alice"},
        {"alice", "wrong", ACCESS_INVALID_LOGIN, 401, ""},  // named with a wrong password
        {"bob", "secret", 0, 0, "bob"},                     // another user logs in anew
        {"bob", "secret", 0, 0, "bob"},
        {"alice", "", ACCESS_DENIED, 401, ""},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.user ? s.user : "-") + "/" + (s.pw ? s.pw : "-"));
        std::string as;
        EXPECT_EQ(authorize(s.user, s.pw, &as), s.rc);
        EXPECT_EQ(req_->status, s.status);
        EXPECT_EQ(as, s.as);
        // No browser login prompt is asked for here, even with a 401; the xauth test below expects
        // the opposite.
        EXPECT_EQ(req_->wwwprompt, 0);
    }
}

TEST_F(HttpAuth, AlreadyLoggedInChecksAGivenPassword) {
    ASSERT_EQ(authorize("alice", "pw"), 0);
    // Has to stay null when the check refuses, and receives a heap copy of the user's name when it
    // succeeds.
    char *cur = nullptr;
    EXPECT_EQ(http_already_logged_in(&conn_.cc[0], "alice", "wrong", nullptr, &cur), 0);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(http_already_logged_in(&conn_.cc[0], "alice", "pw", nullptr, &cur), 1);
    EXPECT_STREQ(cur, "alice");
    zot_free(cur);
    // A null password does not help when the name differs from the one logged in on the
    // connection.
    EXPECT_EQ(http_already_logged_in(&conn_.cc[0], "bob", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(http_already_logged_in(&conn_.cc[1], nullptr, nullptr, nullptr, nullptr), 0)
        << "nobody logged in on that connection";
}

TEST_F(HttpAuth, WithXauthTheAuthorizationFieldCounts) {
    // A non-null xauth makes http_authorize use the request's authusername and authpassword. It is
    // a heap copy because TearDown frees it.
    conn_.c.xauth = xstrdup("");
    req_->authusername = xstrdup("alice");
    req_->authpassword = xstrdup("wrong");
    EXPECT_EQ(authorize("alice", "pw"), ACCESS_INVALID_LOGIN) << "parameters are ignored";
    EXPECT_EQ(req_->status, 401);
    EXPECT_EQ(req_->wwwprompt, 1);
    // The old password is released before the pointer is replaced; the request owns the new one
    // and frees it in TearDown.
    zot_free(req_->authpassword);
    req_->authpassword = xstrdup("pw");
    std::string as;
    // The reverse of the first call: the parameters name a bad login, yet the request runs as
    // alice from the authorization field.
    EXPECT_EQ(authorize("bob", "nothing", &as), 0);
    EXPECT_EQ(as, "alice");
}

}  // namespace
