// WUJ messages: the exact bytes of each field and integer width (plugin servers in other
// languages read them by width), decoding of what servers send back, the value tree, the
// "qe" map of a queue entry and the text each message leaves in the log.
#include <cbor.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "foundation/log.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/wuj.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Hands back a copy and frees the serializer's buffer. A message that fails to serialize comes out
// as an empty vector, so a test that expects bytes checks for that first. The call also renders
// d->logmsg at the given level, which is what log_of reads afterwards.
Bytes encode(wuj_data_t *d, int loglevel = XLOG_DEBUG) {
    size_t size = 0;
    unsigned char *p = wuj_serialize(d, &size, loglevel);
    Bytes out;
    if (p) out.assign(p, p + size);
    free(p);
    return out;
}

// A CBOR text string whose length sits in the low five bits of the first byte: "cmd" becomes 0x63
// followed by its three letters. This holds up to 23 characters; from 24 on CBOR puts the length
// in bytes of its own and the sum here would be a wrong header. Short text values are built with
// it too.
Bytes text_key(const std::string &k) {
    Bytes b{static_cast<unsigned char>(0x60 + k.size())};
    b.insert(b.end(), k.begin(), k.end());
    return b;
}

// Lets an expected message be written token by token. A braced part is a list of byte values, so
// {0xbf} is the one byte 0xbf and not a vector of that size.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The text left by the last encode or decode of the message; a null message and one without a log
// text both give "".
std::string log_of(const wuj_data_t *d) {
    return d && d->logmsg ? vbuf_tostring(d->logmsg) : "";
}

// The caller owns the result and frees it with wuj_data_free, which takes the lists and values
// found inside along with it.
wuj_data_t *decode(const Bytes &b) {
    return wuj_deserialize(b.data(), b.size());
}

std::string str(const vbuf_t *b) {
    return b ? std::string(vbuf_tostring(b), vbuf_length(b)) : std::string("<none>");
}

/* Encodes a libcbor item as a test would receive it from a server. */
Bytes raw(cbor_item_t *item) {
    unsigned char *buf = nullptr;
    size_t size = 0;
    // The return value is the number of bytes written, while size receives the size of the
    // allocated buffer; only the first len bytes belong to the message.
    size_t len = cbor_serialize_alloc(item, &buf, &size);
    Bytes out(buf, buf + len);
    free(buf);
    // Drops the last reference to the root. As put leaves the map as sole owner of its keys and
    // values, the whole tree goes with it, so an item must not be used after raw.
    cbor_decref(&item);
    return out;
}

// cbor_map_add takes references of its own, and cbor_move gives up the caller's without freeing.
// The map is then the only owner, so items can be built right in the argument list. A failed
// assertion returns from this helper only; the test goes on.
void put(cbor_item_t *map, cbor_item_t *key, cbor_item_t *value) {
    ASSERT_TRUE(
        cbor_map_add(map, (struct cbor_pair){.key = cbor_move(key), .value = cbor_move(value)}));
}

}  // namespace

// The integer fields of the message itself have a width per field, whatever the value: four bytes
// for result and error_code, eight for function_mask, at most one extra byte for status. The
// message is a map of open length, begun by 0xbf and ended by 0xff.
TEST(WujEncode, FieldsTakeTheirFixedForms) {
    wuj_data_t *d = wuj_data_create(WUJ_CMD_CALL);
    EXPECT_EQ(encode(d), cat({{0xbf}, text_key("cmd"), {0x04, 0xff}}));
    wuj_data_free(d);

    // A NOOP command is not written, which leaves the field under test alone in the map.
    d = wuj_data_create(WUJ_CMD_NOOP);
    // CBOR stores a negative n as -1 - n under another major type: -1 becomes 0x3a with the number
    // 0, and -2 further down becomes 0x3a with 1.
    d->result = -1;
    EXPECT_EQ(encode(d), cat({{0xbf}, text_key("result"), {0x3a, 0, 0, 0, 0, 0xff}}));
    d->result = 5;
    EXPECT_EQ(encode(d), cat({{0xbf}, text_key("result"), {0x1a, 0, 0, 0, 5, 0xff}}));
    // Zero takes a numeric field out of the message again. Each step resets the previous field
    // this way, so the same object serves for the next one.
    d->result = 0;
    d->error_code = -2;
    EXPECT_EQ(encode(d), cat({{0xbf}, text_key("error_code"), {0x3a, 0, 0, 0, 1, 0xff}}));
    d->error_code = 0;
    d->function_mask = 6;
    EXPECT_EQ(encode(d),
              cat({{0xbf}, text_key("function_mask"), {0x1b, 0, 0, 0, 0, 0, 0, 0, 6, 0xff}}));
    d->function_mask = 0;
    d->status = 300; /* only the low byte travels */
    // 300 is 0x12c and leaves 0x2c, which is 44. Numbers from 24 on do not fit in the first byte,
    // hence the 0x18 in front; a status of 1 would be the single byte 0x01.
    EXPECT_EQ(encode(d), cat({{0xbf}, text_key("status"), {0x18, 0x2c, 0xff}}));
    d->status = 0;
    /* Text fields end at their first NUL. */
    d->route = vbuf_createbuf2("r1\0zz", 5);
    EXPECT_EQ(encode(d), cat({{0xbf}, text_key("route"), text_key("r1"), {0xff}}));
    wuj_data_free(d);
}

// The fields are set in a different order from the one expected, so the bytes show that the
// serializer follows its own sequence and not that of the assignments.
TEST(WujEncode, FieldsFollowTheFixedOrder) {
    wuj_data_t *d = wuj_data_create(WUJ_CMD_CALL_DLL_FUNC);
    wuj_append_int(&d->args, "a", 1);
    d->tpdu = vbuf_createbuf("00");
    d->function_name = vbuf_createbuf("f");
    d->status = 1;
    d->result = 2;
    // Two 0xff bytes end the message: the first closes the args map, the second the message around
    // it.
    Bytes expect = cat({{0xbf},
                        text_key("cmd"),
                        {0x0c},
                        text_key("status"),
                        {0x01},
                        text_key("result"),
                        {0x1a, 0, 0, 0, 2},
                        text_key("function_name"),
                        text_key("f"),
                        text_key("tpdu"),
                        text_key("00"),
                        text_key("args"),
                        {0xbf},
                        text_key("a"),
                        {0x01, 0xff, 0xff}});
    EXPECT_EQ(encode(d), expect);
    wuj_data_free(d);
}

// Values in a list differ from the fields of the message: a number that is not negative takes the
// shortest form that holds it, while a negative one takes eight bytes even when small. The cases
// sit on both sides of each change of width, 23/24, 255/256, 65535/65536 and
// 4294967295/4294967296. In between, 70000 is 0x11170 and gives 0x1a 00 01 11 70. INT64_MIN is
// stored as -1 - n, which is INT64_MAX and still fits.
TEST(WujEncode, NamedIntegersTakeTheSmallestFormByValue) {
    struct Case {
        int64_t n;
        Bytes bytes;
    } cases[] = {
        {0, {0x00}},
        {23, {0x17}},
        {24, {0x18, 0x18}},
        {255, {0x18, 0xff}},
        {256, {0x19, 0x01, 0x00}},
        {300, {0x19, 0x01, 0x2c}},
        {65535, {0x19, 0xff, 0xff}},
        {65536, {0x1a, 0x00, 0x01, 0x00, 0x00}},
        {70000, {0x1a, 0x00, 0x01, 0x11, 0x70}},
        {4294967295LL, {0x1a, 0xff, 0xff, 0xff, 0xff}},
        {4294967296LL, {0x1b, 0, 0, 0, 1, 0, 0, 0, 0}},
        {INT64_MAX, {0x1b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {-1, {0x3b, 0, 0, 0, 0, 0, 0, 0, 0}},
        {-5, {0x3b, 0, 0, 0, 0, 0, 0, 0, 4}},
        {INT64_MIN, {0x3b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const Case &c : cases) {
        wuj_data_t *d = wuj_data_create(WUJ_CMD_NOOP);
        wuj_append_int(&d->args, "n", c.n);
        Bytes expect =
            cat({{0xbf}, text_key("args"), {0xbf}, text_key("n"), c.bytes, {0xff, 0xff}});
        Bytes got = encode(d);
        EXPECT_EQ(got, expect) << c.n;
        wuj_data_free(d);

        // Whatever width was sent, the reader gives a 64-bit integer, so the sender's choice of
        // form does not show in the decoded value.
        wuj_data_t *back = decode(got);
        ASSERT_NE(back, nullptr) << c.n;
        wuj_named_value_t *v = wuj_named_value_find(back->args, "n");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->valuetype, WUJ_TYPE_INT64);
        EXPECT_EQ(v->int64value, c.n);
        // v points into back->args and goes with it; it is not freed on its own.
        wuj_data_free(back);
    }
}

// Emptiness is caught at different stages: strings when they are created, lists when appended by
// wuj_append_list, the rest when the message is written. A length of -1 means that the text's own
// length is taken.
TEST(WujEncode, EmptyValuesAreLeftOut) {
    wuj_data_t *d = wuj_data_create(WUJ_CMD_CALL);
    /* Empty strings are never made, an empty array and an empty list are not written. */
    EXPECT_EQ(wuj_named_value_create_string("s", "", -1), nullptr);
    EXPECT_EQ(wuj_named_value_create_string("s", nullptr, 3), nullptr);
    wuj_append_string(&d->args, "s", "", 0);
    // Unlike wuj_append_list below, this call keeps the empty array in args; it is the serializer
    // that passes over it, and over the args map that then has nothing to hold.
    wuj_append_pair(&d->args, wuj_named_value_create_array("a", -1));
    d->dlrinfo = wuj_named_value_list_create();
    d->route = vbuf_createbuf("");
    EXPECT_EQ(encode(d), cat({{0xbf}, text_key("cmd"), {0x04, 0xff}}));
    /* wuj_append_list does not even keep them. */
    pbuf_t *list = nullptr;
    // The test keeps no pointer to the map, so the call owns it even when it turns it down.
    wuj_append_list(&list, wuj_named_value_create_map("m", -1));
    EXPECT_EQ(list, nullptr);
    wuj_data_free(d);
}

// One value that cannot be written spoils the whole message: the caller gets null and a size of 0,
// not a map with the entry missing.
TEST(WujEncode, ValueNoneFailsTheMessage) {
    wuj_data_t *d = wuj_data_create(WUJ_CMD_CALL);
    wuj_named_value_t *v = wuj_named_value_create_int("x", 1);
    v->valuetype = WUJ_TYPE_NONE;
    wuj_append_pair(&d->args, v);
    // Starts at 99 so that the 0 checked below must have been stored by the failing call.
    size_t size = 99;
    EXPECT_EQ(wuj_serialize(d, &size, XLOG_DEBUG), nullptr);
    EXPECT_EQ(size, 0u);
    wuj_data_free(d);
}

// Fills a message, sends it through bytes and compares the decoded copy, with nested maps and
// arrays included. Values are chosen for what could get lost: a negative result, a mask with the
// top bit set, a quote, a NUL inside a string.
TEST(WujRoundTrip, EveryFieldAndValueTypeComesBack) {
    wuj_data_t *d = wuj_data_create(WUJ_CMD_CALL_RESP);
    d->status = 3;
    d->result = -123456;
    d->function_mask = 0x8000000000000006ull;
    d->error_code = 77;
    d->filename = vbuf_createbuf("/x/plug.pl");
    d->function_name = vbuf_createbuf("before_send");
    d->plugin_arg = vbuf_createbuf("a=b");
    d->route = vbuf_createbuf("r");
    d->route_data = vbuf_createbuf("rd");
    d->error_message = vbuf_createbuf("bad \"thing\"");
    d->tpdu = vbuf_createbuf("0001");
    wuj_append_string(&d->qe_server, "DESTADDR", "4712", -1);
    wuj_append_int(&d->dlrinfo, "status", 2);
    wuj_append_string(&d->connector, "name", "c1", -1);
    // connectors and groups are lists of maps, where the key of each map is the name of the
    // connector or group and its values are the state.
    wuj_named_value_t *sub = wuj_named_value_create_map("c1", -1);
    wuj_append_int(&sub->values, "queuesize", 70000);
    wuj_append_list(&d->connectors, sub);
    wuj_add_group("g", nullptr, &d->groups); /* no members: nothing */
    wuj_named_value_t *g = wuj_named_value_create_map("g", -1);
    wuj_append_int(&g->values, "weight", 3);
    wuj_append_list(&d->groups, g);
    // A single named map and not a list, so its entries hang on its own values.
    d->dbprofile = wuj_named_value_create_map("dbprofile", -1);
    wuj_append_string(&d->dbprofile->values, "host", "db.example", -1);
    wuj_named_value_t *arr = wuj_named_value_create_array("list", -1);
    // The explicit length carries the NUL along. Text fields of the message, such as route, are
    // cut at that point instead.
    wuj_append_string(&arr->values, nullptr, "x\0y", 3); /* bytes, NUL included */
    wuj_append_int(&arr->values, nullptr, -5);
    // Array elements have no key, maps among them.
    wuj_named_value_t *inner = wuj_named_value_create_map(nullptr, 0);
    wuj_append_int(&inner->values, "deep", 1);
    wuj_append_pair(&arr->values, inner);
    wuj_append_list(&d->args, arr);
    // A decimal travels as text with two places: 2.5 is sent as "2.50" and comes back as a string
    // value, as the check on strvalue below shows.
    wuj_append_pair(&d->args, wuj_named_value_create_decimal("rate", 2.5));

    // At XLOG_DEBUG2 the connector states are rendered into the log text as well, so that path
    // also runs with a full message.
    Bytes b = encode(d, XLOG_DEBUG2);
    ASSERT_FALSE(b.empty());
    wuj_data_t *r = decode(b);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cmd, WUJ_CMD_CALL_RESP);
    EXPECT_EQ(r->status, 3);
    EXPECT_EQ(r->result, -123456);
    EXPECT_EQ(r->function_mask, 0x8000000000000006ull);
    EXPECT_EQ(r->error_code, 77);
    EXPECT_EQ(str(r->filename), "/x/plug.pl");
    EXPECT_EQ(str(r->function_name), "before_send");
    EXPECT_EQ(str(r->plugin_arg), "a=b");
    EXPECT_EQ(str(r->route), "r");
    EXPECT_EQ(str(r->route_data), "rd");
    EXPECT_EQ(str(r->error_message), "bad \"thing\"");
    EXPECT_EQ(str(r->tpdu), "0001");
    EXPECT_EQ(str(wuj_named_value_find(r->qe_server, "DESTADDR")->strvalue), "4712");
    EXPECT_EQ(wuj_named_value_get_int(wuj_named_value_find(r->dlrinfo, "status"), -1), 2);
    EXPECT_EQ(str(wuj_named_value_find(r->connector, "name")->strvalue), "c1");
    wuj_named_value_t *c1 = wuj_named_value_find(r->connectors, "c1");
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(wuj_named_value_get_int(wuj_named_value_find(c1->values, "queuesize"), 0), 70000);
    wuj_named_value_t *rg = wuj_named_value_find(r->groups, "g");
    ASSERT_NE(rg, nullptr);
    EXPECT_EQ(wuj_named_value_get_int(wuj_named_value_find(rg->values, "weight"), 0), 3);
    ASSERT_NE(r->dbprofile, nullptr);
    EXPECT_EQ(r->dbprofile->valuetype, WUJ_TYPE_MAP);
    EXPECT_EQ(str(wuj_named_value_find(r->dbprofile->values, "host")->strvalue), "db.example");
    wuj_named_value_t *ra = wuj_named_value_find(r->args, "list");
    ASSERT_NE(ra, nullptr);
    ASSERT_EQ(ra->valuetype, WUJ_TYPE_ARRAY);
    ASSERT_EQ(pbuf_size(ra->values), 3);
    auto *e0 = static_cast<wuj_named_value_t *>(pbuf_getat(ra->values, 0));
    auto *e1 = static_cast<wuj_named_value_t *>(pbuf_getat(ra->values, 1));
    auto *e2 = static_cast<wuj_named_value_t *>(pbuf_getat(ra->values, 2));
    EXPECT_EQ(str(e0->strvalue), std::string("x\0y", 3));
    EXPECT_EQ(e0->key, nullptr);
    EXPECT_EQ(e1->int64value, -5);
    EXPECT_EQ(e2->valuetype, WUJ_TYPE_MAP);
    EXPECT_EQ(wuj_named_value_get_int(wuj_named_value_find(e2->values, "deep"), 0), 1);
    EXPECT_EQ(str(wuj_named_value_find(r->args, "rate")->strvalue), "2.50");
    wuj_data_free(r);
    wuj_data_free(d);
}

// In turn: no bytes, a lone number, an array, a text, a map that breaks off after announcing a key
// of three letters, and a break byte without a map. None yields a partly filled message; the
// caller gets null.
TEST(WujDecode, WhatIsNoMapGivesNoMessage) {
    const Bytes inputs[] = {{},           {0x04}, {0x84, 1, 2, 3, 4}, {0x63, 'a', 'b', 'c'},
                            {0xbf, 0x63}, {0xff}};
    for (const Bytes &b : inputs) EXPECT_EQ(decode(b), nullptr) << b.size();
}

TEST(WujDecode, EntriesWithoutATextKeyAreSkipped) {
    cbor_item_t *m = cbor_new_indefinite_map();
    put(m, cbor_build_uint8(1), cbor_build_string("ignored"));
    // The bytes spell a known field, yet a byte string does not count as a key, so route stays
    // null. As a value, a byte string is accepted, as route_data below shows.
    put(m, cbor_build_bytestring(reinterpret_cast<cbor_data>("route"), 5), cbor_build_string("r"));
    put(m, cbor_build_string("unknown"), cbor_build_uint8(9));
    put(m, cbor_build_string("cmd"), cbor_build_uint8(5));
    // libcbor takes the stored number and not the value: 4 stands for -1 - 4, which is -5.
    put(m, cbor_build_string("error_code"), cbor_build_negint8(4));
    put(m, cbor_build_string("route_data"),
        cbor_build_bytestring(reinterpret_cast<cbor_data>("b"), 1));
    wuj_data_t *d = decode(raw(m));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->cmd, WUJ_CMD_CALL_RESP);
    EXPECT_EQ(d->error_code, -5);
    EXPECT_EQ(d->route, nullptr);
    EXPECT_EQ(str(d->route_data), "b");
    // Entries that were skipped, the unknown text key included, leave no trace in the log text
    // either.
    EXPECT_EQ(log_of(d), "{ \"cmd\": 5, \"error_code\": -5, \"route_data\": \"b\" }");
    wuj_data_free(d);
}

// A command number the reader does not know turns into NOOP instead of failing the message, while
// the log keeps the 200 that arrived. The mask is 2^63 + 1 and must be printed unsigned to give
// 9223372036854775809.
TEST(WujDecode, UnknownCommandsAreNoCommand) {
    cbor_item_t *m = cbor_new_indefinite_map();
    put(m, cbor_build_string("cmd"), cbor_build_uint8(200));
    put(m, cbor_build_string("function_mask"), cbor_build_uint64(0x8000000000000001ull));
    wuj_data_t *d = decode(raw(m));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->cmd, WUJ_CMD_NOOP);
    EXPECT_EQ(d->function_mask, 0x8000000000000001ull);
    EXPECT_EQ(log_of(d), "{ \"cmd\": 200, \"function_mask\": 9223372036854775809 }");
    // Called for its effect on the log: serializing replaces the text left by decoding and does
    // not add to it.
    encode(d); /* an unknown command is not sent back */
    EXPECT_EQ(log_of(d), "{ \"function_mask\": 9223372036854775809 }");
    wuj_data_free(d);
}

TEST(WujDecode, UnhandledTypesAreReportedAndSkipped) {
    cbor_item_t *args = cbor_new_indefinite_map();
    put(args, cbor_build_string("f"), cbor_build_float8(1.5));
    put(args, cbor_build_string("t"), cbor_build_tag(1, cbor_move(cbor_build_uint8(0))));
    put(args, cbor_build_string("ok"), cbor_build_uint8(1));
    cbor_item_t *m = cbor_new_indefinite_map();
    put(m, cbor_build_string("args"), args);
    // The reports go to standard output, so the capture encloses the decoding. The numbers in them
    // are CBOR major types: 7 holds floats, 6 holds tags. They follow the order of the entries,
    // and the integer after them is still read.
    testing::internal::CaptureStdout();
    wuj_data_t *d = decode(raw(m));
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(out,
              "wuj_deserialize: unhandled cbor data type 7\n"
              "wuj_deserialize: unhandled cbor data type 6\n");
    ASSERT_EQ(pbuf_size(d->args), 1);
    EXPECT_NE(wuj_named_value_find(d->args, "ok"), nullptr);
    wuj_data_free(d);
}

// Entries inside a nested map or array each end in ", ", the last one too, while the fields of the
// message are only separated by it. Quotes within a value get a backslash. The expected texts are
// exact, so a change in spacing shows up here.
TEST(WujLog, RenderingOfSentAndReceivedMessages) {
    wuj_data_t *d = wuj_data_create(WUJ_CMD_CALL);
    d->function_name = vbuf_createbuf("route");
    wuj_append_int(&d->args, "n", 5);
    wuj_append_string(&d->args, "s", "a\"b", -1);
    wuj_named_value_t *arr = wuj_named_value_create_array("arr", -1);
    wuj_append_string(&arr->values, nullptr, "x", -1);
    wuj_append_list(&d->args, arr);
    wuj_append_string(&d->connector, "name", "c", -1);
    wuj_named_value_t *c = wuj_named_value_create_map("c", -1);
    wuj_append_int(&c->values, "queuesize", 1);
    wuj_append_list(&d->connectors, c);
    // At this level the connectors list stays out of the log text, though the message has one; the
    // bytes are kept for the receiving half below.
    Bytes b = encode(d, XLOG_DEBUG);
    EXPECT_EQ(log_of(d),
              "{ \"cmd\": 4, \"function_name\": \"route\", \"connector\": { \"name\": \"c\",  }, "
              "\"args\": { \"n\": 5, \"s\": \"a\\\"b\", \"arr\": [ \"x\",  ],  } }");
    /* The connector states are written only at the most detailed level. */
    encode(d, XLOG_DEBUG2);
    EXPECT_NE(log_of(d).find("\"connectors\": { \"c\": { \"queuesize\": 1,  },  }, "),
              std::string::npos)
        << log_of(d);
    wuj_data_free(d);

    /* Received: "connector" is not rendered, "args" is. */
    wuj_data_t *r = decode(b);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(log_of(r),
              "{ \"cmd\": 4, \"function_name\": \"route\", "
              "\"args\": { \"n\": 5, \"s\": \"a\\\"b\", \"arr\": [ \"x\",  ],  } }");
    wuj_data_free(r);

    // With no field to print, the two spaces inside the braces are all that is left.
    wuj_data_t *empty = wuj_data_create(WUJ_CMD_NOOP);
    encode(empty);
    EXPECT_EQ(log_of(empty), "{  }");
    wuj_data_free(empty);
}

// wuj_named_value_get_int returns the default unless the whole value is a number: "42" gives 42,
// while "4x", a map and a null pointer give back the second argument.
TEST(WujNamedValue, Helpers) {
    wuj_named_value_t *s = wuj_named_value_create_string("k", "42", -1);
    EXPECT_EQ(wuj_named_value_get_int(s, -1), 42);
    wuj_named_value_t *t = wuj_named_value_create_string("k", "4x", -1);
    EXPECT_EQ(wuj_named_value_get_int(t, -1), -1);
    // The length cuts the key, so the text passed in need not end after it.
    wuj_named_value_t *m = wuj_named_value_create_map("key-and-more", 3);
    EXPECT_EQ(str(m->key), "key");
    EXPECT_EQ(wuj_named_value_get_int(m, 7), 7);
    EXPECT_EQ(wuj_named_value_get_int(nullptr, 8), 8);
    pbuf_t *list = nullptr;
    wuj_append_string(&list, "a", "text", -1);
    wuj_append_int(&list, "a", 1);
    // Changes the first entry with the key only, and in place: the string turns into an integer
    // and its text is released. The second "a" keeps its 1.
    wuj_named_value_map_replace_int(list, "a", 9);
    auto *first = static_cast<wuj_named_value_t *>(pbuf_getat(list, 0));
    EXPECT_EQ(first->valuetype, WUJ_TYPE_INT64);
    EXPECT_EQ(first->int64value, 9);
    EXPECT_EQ(first->strvalue, nullptr);
    EXPECT_EQ(static_cast<wuj_named_value_t *>(pbuf_getat(list, 1))->int64value, 1);
    pbuf_free(list);
    // These three were never put in a list, so nothing else frees them.
    wuj_named_value_free(s);
    wuj_named_value_free(t);
    wuj_named_value_free(m);
}

class WujQe : public ::testing::Test {
   protected:
    void SetUp() override { qrp_init_options(); }
};

// Options that can repeat are sent as arrays after the plain ones, even with one value: PART_ID
// becomes [ 300 ]. The two SMPPOPTION values are gathered although DESTADDR lies between them.
// Without a class or code in the entry, 1 and 0 are sent. The entry is set as qe_client, and the
// map is read back from qe_server.
TEST_F(WujQe, EntryBecomesTheQeMapWithClassCodeAndArraysLast) {
    QE *qe = qe_create();
    qe_option_add(qe, QRP_KEY_SMPPOPTION, "o1");
    qe_option_add(qe, QRP_KEY_DESTADDR, "4711");
    qe_option_add(qe, QRP_KEY_SMPPOPTION, "o2");
    qe_option_addint(qe, QRP_KEY_PART_ID, 300);
    wuj_data_t *d = wuj_data_create(WUJ_CMD_CALL);
    d->qe_client = qe;
    Bytes b = encode(d);
    ASSERT_FALSE(b.empty());
    std::string log = log_of(d);
    EXPECT_NE(log.find("\"DESTADDR\": \"4711\", "), std::string::npos) << log;
    EXPECT_NE(log.find("\"MSGCLASS\": 1, \"CHARCODE\": 0, \"SMPPOPTION\": [ \"o1\", \"o2\",  ], "
                       "\"PART_ID\": [ 300,  ],  }"),
              std::string::npos)
        << log;

    wuj_data_t *r = decode(b);
    ASSERT_NE(r, nullptr);
    pbuf_t *q = r->qe_server;
    ASSERT_NE(q, nullptr);
    int n = pbuf_size(q);
    // DESTADDR plus the four entries checked from the end. Others may stand before them, which is
    // why the indexes count back from n.
    ASSERT_GE(n, 5);
    auto at = [&](int i) { return static_cast<wuj_named_value_t *>(pbuf_getat(q, i)); };
    EXPECT_EQ(str(at(n - 4)->key), "MSGCLASS");
    EXPECT_EQ(at(n - 4)->int64value, 1);
    EXPECT_EQ(str(at(n - 3)->key), "CHARCODE");
    EXPECT_EQ(at(n - 3)->int64value, 0);
    EXPECT_EQ(str(at(n - 2)->key), "SMPPOPTION");
    ASSERT_EQ(pbuf_size(at(n - 2)->values), 2);
    EXPECT_EQ(str(static_cast<wuj_named_value_t *>(pbuf_getat(at(n - 2)->values, 1))->strvalue),
              "o2");
    EXPECT_EQ(str(at(n - 1)->key), "PART_ID");
    EXPECT_EQ(str(wuj_named_value_find(q, "DESTADDR")->strvalue), "4711");
    wuj_data_free(r);
    /* The entry stays the caller's. */
    wuj_data_free(d);
    EXPECT_STREQ(qe_option_get(qe, QRP_KEY_DESTADDR), "4711");
    qe_free0(qe);
}

TEST_F(WujQe, ClassAndCodeOfTheEntryAreKept) {
    QE *qe = qe_create();
    qe_option_addint(qe, QRP_KEY_MSGCLASS, 2);
    qe_option_addint(qe, QRP_KEY_CHARCODE, 3);
    wuj_data_t *d = wuj_data_create(WUJ_CMD_CALL);
    d->qe_client = qe;
    // The encoded bytes are a temporary that is gone after this statement, so the decoded message
    // must hold copies and not point into them.
    wuj_data_t *r = decode(encode(d));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(wuj_named_value_get_int(wuj_named_value_find(r->qe_server, "MSGCLASS"), 0), 2);
    EXPECT_EQ(wuj_named_value_get_int(wuj_named_value_find(r->qe_server, "CHARCODE"), 0), 3);
    // Counts the key, because a default added next to the entry's own class would not be noticed
    // by a lookup that stops at the first match.
    int classes = 0;
    for (int i = 0; i < pbuf_size(r->qe_server); i++)
        if (str(static_cast<wuj_named_value_t *>(pbuf_getat(r->qe_server, i))->key) == "MSGCLASS")
            classes++;
    EXPECT_EQ(classes, 1);
    wuj_data_free(r);
    wuj_data_free(d);
    qe_free0(qe);
}
