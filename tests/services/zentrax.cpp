// The cluster link's fields and its replicated credit counters: fields read back as written
// and a cut one ends the parse, a CREDIT field's cut last record is ignored, values closer
// than an amount's last decimal are equal, and two nodes' counters converge by exchanging
// what each round makes due, within the size of one message; the plain block, AES-CBC and the
// key sub-fields of peer info that carry the encrypted traffic.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/vbuf.h"
#include "services/zentrax.h"
#include "support/logcapture.h"

namespace {

struct Field {
    uint32_t number;
    std::string data;
};

std::vector<Field> fields_of(const std::string &msg, int *rc) {
    std::vector<Field> out;
    *rc = zx_parse_fields(
        reinterpret_cast<const unsigned char *>(msg.data()), msg.size(),
        [](void *arg, uint32_t f, const unsigned char *d, uint32_t len) {
            static_cast<std::vector<Field> *>(arg)->push_back(
                {f, std::string(reinterpret_cast<const char *>(d), len)});
            return 0;
        },
        &out);
    return out;
}

std::string text(const vbuf_t &b) {
    return std::string(b.ptr ? b.ptr : "", b.len);
}

TEST(Zentrax, FieldsReadBackAndACutOneEndsTheParse) {
    vbuf_t msg;
    vbuf_init0(&msg);
    zx_append_field(&msg, ZX_FIELD_ME, "tcp://127.0.0.1:7000\0\3\0\0\0", 25);
    zx_append_field(&msg, ZX_FIELD_EMPTY, nullptr, 0);
    zx_append_field(&msg, 99, "x", 1);
    std::string whole = text(msg);
    vbuf_freeptr(&msg);
    int rc = 0;
    auto got = fields_of(whole, &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].data.size(), 25u);
    EXPECT_STREQ(zx_field_name(got[1].number), "empty");
    EXPECT_STREQ(zx_field_name(got[2].number), "unknown");
    struct Case {
        size_t keep;
        size_t fields;
    } cases[] = {{4, 0}, {8 + 24, 0}, {8 + 25 + 3, 1}, {8 + 25 + 8 + 8, 2}};
    for (const auto &c : cases) {
        got = fields_of(whole.substr(0, c.keep), &rc);
        EXPECT_EQ(rc, -1) << c.keep;
        EXPECT_EQ(got.size(), c.fields) << c.keep;
    }
    // A length beyond what is left, however large, is refused.
    std::string huge("\x0b\0\0\0\xff\xff\xff\xff", 8);
    EXPECT_TRUE(fields_of(huge + "abc", &rc).empty());
    EXPECT_EQ(rc, -1);
}

TEST(Zentrax, ACreditFieldsCutLastRecordIsIgnored) {
    vbuf_t data;
    vbuf_init0(&data);
    vbuf_append2(&data, "alice/charge_balance", 21);
    zx_counter_value_t a{"", 1, 0, 10.5, 0.000000003}, b{"", 2, 1, 0, 2.25};
    zx_credit_append_record(&data, &a);
    zx_credit_append_record(&data, &b);
    vbuf_append2(&data, "\1\0\0\0\0\0\0", 7);
    std::vector<zx_counter_value_t> got;
    std::vector<std::string> names;
    auto collect = [](void *arg, const zx_counter_value_t *v) {
        static_cast<std::vector<zx_counter_value_t> *>(arg)->push_back(*v);
    };
    EXPECT_EQ(zx_credit_decode(reinterpret_cast<const unsigned char *>(data.ptr),
                               uint32_t(data.len), collect, &got),
              2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].nodeid, 1u);
    EXPECT_EQ(got[0].p, 10.5);
    EXPECT_EQ(got[0].n, 0.000000003);
    EXPECT_EQ(got[1].flags, 1u);
    EXPECT_EQ(got[1].n, 2.25);
    EXPECT_EQ(
        zx_credit_decode(reinterpret_cast<const unsigned char *>("no zero"), 7, collect, &got), -1);
    vbuf_freeptr(&data);
}

TEST(Zentrax, ValuesCloserThanAnAmountsLastDecimalAreEqual) {
    struct Case {
        double p, n, vp, vn;
        int r;
        double wp, wn;
    } cases[] = {
        {1, 1, 1.00004, 1, 1, 1.00004, 1},  // 4e-5 is a real charge
        {1, 1, 1.000000001, 1, 1, 1.000000001, 1},
        {1, 1, 1 + 1e-12, 1 - 1e-12, 0, 1, 1},
        {1, 1, 0.99999, 1, 2, 1, 1},
        {1, 1, 2, 0.5, 3, 2, 1},
    };
    for (const auto &c : cases) {
        double p = c.p, n = c.n;
        EXPECT_EQ(zx_pn_merge(&p, &n, c.vp, c.vn), c.r) << c.vp << " " << c.vn;
        EXPECT_EQ(p, c.wp);
        EXPECT_EQ(n, c.wn);
    }
}

// One round from one set to another: every CREDIT field the sender makes due is handled;
// sent gets every record that went.
int deliver(zx_pn_set_t *from, uint32_t from_id, zx_pn_set_t *to, uint32_t to_id, long now,
            std::vector<zx_counter_value_t> *raised, size_t max = 65536,
            std::vector<zx_counter_value_t> *sent = nullptr) {
    vbuf_t msg;
    vbuf_init0(&msg);
    int n = zx_pn_add_credit(from, to_id, now, &msg, max);
    struct Ctx {
        zx_pn_set_t *to;
        uint32_t from_id;
        std::vector<zx_counter_value_t> *raised, *sent;
    } ctx{to, from_id, raised, sent};
    zx_parse_fields(
        reinterpret_cast<const unsigned char *>(msg.ptr), msg.len,
        [](void *arg, uint32_t f, const unsigned char *d, uint32_t len) {
            auto *x = static_cast<Ctx *>(arg);
            if (f == ZX_FIELD_CREDIT && x->sent)
                zx_credit_decode(
                    d, len,
                    [](void *a, const zx_counter_value_t *v) {
                        static_cast<std::vector<zx_counter_value_t> *>(a)->push_back(*v);
                    },
                    x->sent);
            if (f == ZX_FIELD_CREDIT)
                zx_pn_handle_credit(
                    x->to, x->from_id, d, len,
                    [](void *a, const zx_counter_value_t *v) {
                        static_cast<std::vector<zx_counter_value_t> *>(a)->push_back(*v);
                    },
                    x->raised);
            return 0;
        },
        &ctx);
    vbuf_freeptr(&msg);
    return n;
}

TEST(Zentrax, TwoNodesCountersConvergeAndThenGoQuiet) {
    zx_pn_set_t *a = zx_pn_set_create(), *b = zx_pn_set_create();
    zx_counter_value_t own_a{"bal/charge_balance", 1, 0, 0, 0.00003},
        own_b{"bal/charge_balance", 2, 0, 0, 0.00006};
    zx_pn_set_own(a, &own_a);
    zx_pn_set_own(b, &own_b);
    std::vector<zx_counter_value_t> at_a, at_b;
    EXPECT_EQ(deliver(a, 1, b, 0, 1, &at_b), 0) << "a peer without node id gets nothing";
    EXPECT_EQ(deliver(a, 1, b, 2, 1, &at_b), 1);
    EXPECT_EQ(deliver(b, 2, a, 1, 1, &at_a), 1);
    ASSERT_EQ(at_b.size(), 1u);
    EXPECT_EQ(at_b[0].nodeid, 1u);
    EXPECT_EQ(at_b[0].n, 0.00003);
    ASSERT_EQ(at_a.size(), 1u);
    EXPECT_EQ(at_a[0].nodeid, 2u);
    // Handed on but not stored (a failed statement): nothing is confirmed, so each keeps
    // sending its own, and what arrives again is not handed on again.
    std::vector<zx_counter_value_t> a_sent, b_sent;
    for (long now = 2; now < 4; now++) {
        EXPECT_EQ(deliver(a, 1, b, 2, now, &at_b, 65536, &a_sent), 1);
        EXPECT_EQ(deliver(b, 2, a, 1, now, &at_a, 65536, &b_sent), 1);
    }
    auto records = [](const std::vector<zx_counter_value_t> &sent, uint32_t node, uint32_t flags) {
        return std::count_if(sent.begin(), sent.end(), [&](const zx_counter_value_t &v) {
            return v.nodeid == node && v.flags == flags;
        });
    };
    EXPECT_EQ(records(a_sent, 1, 0), 2);
    EXPECT_EQ(records(b_sent, 2, 0), 2);
    EXPECT_EQ(a_sent.size() + b_sent.size(), 4u) << "no value went back unstored";
    EXPECT_EQ(at_a.size(), 1u);
    EXPECT_EQ(at_b.size(), 1u);
    // Stored: each confirms what it learnt once; after that nothing is due until a counter
    // grows.
    for (auto [set, v] : {std::pair{b, at_b[0]}, std::pair{a, at_a[0]}}) {
        v.name = "bal/charge_balance";  // the name handed out lived as long as the call
        zx_pn_set_stored(set, &v);
    }
    a_sent.clear();
    b_sent.clear();
    for (long now = 4; now < 7; now++) {
        deliver(a, 1, b, 2, now, &at_b, 65536, &a_sent);
        deliver(b, 2, a, 1, now, &at_a, 65536, &b_sent);
    }
    EXPECT_EQ(records(a_sent, 2, 1), 1);
    EXPECT_EQ(records(b_sent, 1, 1), 1);
    EXPECT_EQ(records(a_sent, 2, 0) + records(b_sent, 1, 0), 0);
    ASSERT_EQ(b_sent.size(), 1u);
    EXPECT_EQ(b_sent[0].n, 0.00003);
    EXPECT_EQ(at_a.size(), 1u);
    EXPECT_EQ(at_b.size(), 1u);
    EXPECT_EQ(deliver(a, 1, b, 2, 7, &at_b), 0);
    EXPECT_EQ(deliver(b, 2, a, 1, 7, &at_a), 0);
    // A charge on a: sent again, merged once.
    own_a.n = 0.00006;
    zx_pn_set_own(a, &own_a);
    EXPECT_EQ(deliver(a, 1, b, 2, 8, &at_b), 1);
    ASSERT_EQ(at_b.size(), 2u);
    EXPECT_EQ(at_b[1].n, 0.00006);
    zx_pn_set_free(a);
    zx_pn_set_free(b);
}

// Operators follow credits between nodes by two lines: what a node sends to a peer, and what
// it merged from one, each record with its values and, on a merge, what the sender's record
// says after it.
TEST(Zentrax, SendAndMergeLinesShowTheRecords) {
    kuvtest::LogCapture log;
    zx_pn_set_t *a = zx_pn_set_create(), *b = zx_pn_set_create();
    zx_counter_value_t own_a{"bob/charge_balance", 1, 0, 10, 0.5},
        own_b{"bob/charge_balance", 2, 0, 3.25, 0.00004};
    zx_pn_set_own(a, &own_a);
    zx_pn_set_own(b, &own_b);
    std::vector<zx_counter_value_t> at_a, at_b;
    EXPECT_EQ(deliver(a, 1, b, 2, 1, &at_b), 1);
    EXPECT_EQ(deliver(b, 2, a, 1, 1, &at_a), 1);
    ASSERT_EQ(at_b.size(), 1u);
    at_b[0].name = "bob/charge_balance";
    zx_pn_set_stored(b, &at_b[0]);
    // b confirms what it stored next to its own, which a has not confirmed yet; a, told its
    // peer lost track, sends its own again and b echoes it.
    EXPECT_EQ(deliver(b, 2, a, 1, 2, &at_a), 1);
    zx_pn_forget_peer(a, 2);
    EXPECT_EQ(deliver(a, 1, b, 2, 3, &at_b), 1);
    std::vector<std::string> lines;
    for (const std::string &m : log.messages())
        if (m.find(" credits ") != std::string::npos) lines.push_back(m);
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "Send credits to node 2: bob/charge_balance:{ 1:{ p:10.0000, n:0.5000 } }\n",
                  "Merge credits from node 1: bob/charge_balance:{ 1:{ p:10.0000, n:0.5000 } "
                  "/confirmed }\n",
                  "Send credits to node 1: bob/charge_balance:{ 2:{ p:3.2500, n:0.0000 } }\n",
                  "Merge credits from node 2: bob/charge_balance:{ 2:{ p:3.2500, n:0.0000 } "
                  "/confirmed }\n",
                  "Send credits to node 1: bob/charge_balance:{ 2:{ p:3.2500, n:0.0000 }, 1:{ "
                  "p:10.0000, n:0.5000 } }\n",
                  "Merge credits from node 2: bob/charge_balance:{ 2:{ p:3.2500, n:0.0000 } "
                  "/confirmed, 1:{ p:10.0000, n:0.5000 } /confirmed }\n",
                  "Send credits to node 2: bob/charge_balance:{ 1:{ p:10.0000, n:0.5000 } }\n",
                  "Merge credits from node 1: bob/charge_balance:{ 1:{ p:10.0000, n:0.5000 } "
                  "/confirmed /force }\n",
              }));
    zx_pn_set_free(a);
    zx_pn_set_free(b);
}

TEST(Zentrax, ARoundStaysWithinOneMessage) {
    zx_pn_set_t *a = zx_pn_set_create(), *b = zx_pn_set_create();
    std::vector<std::string> names;
    for (int i = 0; i < 100; i++) names.push_back("user" + std::to_string(i) + "/charge_balance");
    for (const auto &nm : names) {
        zx_counter_value_t v{nm.c_str(), 1, 0, 1, 0.5};
        zx_pn_set_own(a, &v);
    }
    std::vector<zx_counter_value_t> at_b;
    // b never answers, so what a sent stays due: the rest must still get its turn.
    int rounds = 0;
    for (long now = 1; now < 20 && at_b.size() < 100; now++, rounds++) {
        int n = deliver(a, 1, b, 2, now, &at_b, 1024);
        EXPECT_GT(n, 0);
        EXPECT_LE(n, 1024 / (8 + 20 + 24));
    }
    EXPECT_EQ(at_b.size(), 100u);
    EXPECT_GT(rounds, 1);
    zx_pn_set_free(a);
    zx_pn_set_free(b);
}

}  // namespace

namespace {

// The plain block pads the fields to (length + 20) rounded down to 16 bytes, so AES-CBC's own
// padding always adds a whole block; reading back takes exactly the fields, and a length that
// reaches past the block is refused.
TEST(ZentraxPlainBlock, PaddedToSixteenAndReadBack) {
    for (uint32_t len : {0u, 1u, 11u, 12u, 27u, 28u, 100u}) {
        SCOPED_TRACE(len);
        std::string fields(len, 'f');
        vbuf_t block;
        vbuf_init0(&block);
        zx_plain_block_build(&block, fields.data(), len);
        EXPECT_EQ(size_t(block.len), (len + 20) / 16 * 16);
        EXPECT_EQ(block.len % 16, 0u);
        const unsigned char *got = nullptr;
        uint32_t glen = 0;
        ASSERT_EQ(zx_plain_block_fields(reinterpret_cast<unsigned char *>(block.ptr),
                                        size_t(block.len), &got, &glen),
                  0);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(got), glen), fields);
        EXPECT_EQ(text(block).substr(4 + len), std::string(block.len - 4 - len, '\0'));
        vbuf_freeptr(&block);
    }
    const unsigned char too_long[8] = {5, 0, 0, 0, 'a', 'b', 'c', 'd'}, cut[3] = {0, 0, 0};
    EXPECT_EQ(zx_plain_block_fields(too_long, sizeof too_long, nullptr, nullptr), -1);
    EXPECT_EQ(zx_plain_block_fields(too_long, 8, nullptr, nullptr), -1);
    EXPECT_EQ(zx_plain_block_fields(cut, sizeof cut, nullptr, nullptr), -1);
}

// AES-128-CBC: the ciphertext is one block longer than a block-aligned plain text and decrypts
// back under the same key and vector; another key, or a cut ciphertext, fails the padding.
TEST(ZentraxAes, RoundTripAndRefusals) {
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
                        other[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
                        iv[16] = {7};
    vbuf_t block, cipher, plain;
    vbuf_init0(&block);
    vbuf_init0(&cipher);
    vbuf_init0(&plain);
    zx_plain_block_build(&block, "bob/charge_balance", 18);
    ASSERT_EQ(zx_aes_encrypt(key, iv, reinterpret_cast<unsigned char *>(block.ptr),
                             size_t(block.len), &cipher),
              0);
    EXPECT_EQ(cipher.len, block.len + 16);
    EXPECT_EQ(text(cipher).find("bob"), std::string::npos);
    const unsigned char *c = reinterpret_cast<unsigned char *>(cipher.ptr);
    ASSERT_EQ(zx_aes_decrypt(key, iv, c, size_t(cipher.len), &plain), 0);
    EXPECT_EQ(text(plain), text(block));
    vbuf_freeptr(&plain);
    EXPECT_EQ(zx_aes_decrypt(other, iv, c, size_t(cipher.len), &plain), -1);
    EXPECT_EQ(zx_aes_decrypt(key, iv, c, size_t(cipher.len) - 1, &plain), -1);
    EXPECT_EQ(plain.len, 0u) << "nothing is handed out of a failed decryption";
    vbuf_freeptr(&block);
    vbuf_freeptr(&cipher);
    vbuf_freeptr(&plain);
}

// Peer info's sub-fields after the URL and node id: a public key's text, the word that the
// node has none, or a cut sub-field (what came before it is kept).
TEST(ZentraxPeerKeys, KeyTextNoKeyOrCut) {
    const std::string head("tcp://h:1\0\x02\0\0\0", 14);
    auto sub = [](uint32_t f, const std::string &d) {
        vbuf_t b;
        vbuf_init0(&b);
        zx_append_field(&b, f, d.data(), uint32_t(d.size()));
        std::string s = text(b);
        vbuf_freeptr(&b);
        return s;
    };
    struct Case {
        std::string data;
        int rc;
        std::string pem;
        int nokey;
    } cases[] = {
        {head, 0, "", 0},
        {head + sub(ZX_FIELD_RSA_KEY, "-----BEGIN PUBLIC KEY-----"), 0,
         "-----BEGIN PUBLIC KEY-----", 0},
        {head + sub(ZX_FIELD_I_HAVE_NO_RSA_KEY, std::string(1, '\0')), 0, "", 1},
        {head + sub(ZX_FIELD_RSA_KEY, "PEM") + sub(ZX_FIELD_CREDIT, "xyz").substr(0, 10), -1, "PEM",
         0},
        {std::string("tcp://h:1\0\x02\0", 12), -1, "", 0},  // node id cut
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data.size());
        const unsigned char *pem = nullptr;
        uint32_t pemlen = 0;
        int nokey = -1;
        EXPECT_EQ(zx_peer_info_keys(reinterpret_cast<const unsigned char *>(c.data.data()),
                                    uint32_t(c.data.size()), &pem, &pemlen, &nokey),
                  c.rc);
        EXPECT_EQ(pem ? std::string(reinterpret_cast<const char *>(pem), pemlen) : "", c.pem);
        EXPECT_EQ(nokey, c.nokey);
    }
}

}  // namespace
