// A connector's new entry: the options it starts with for each kind of instance, and its
// plain header, kept in the entry's own block, through everything that parses, replaces,
// copies or frees a header (run under the sanitizers: a header freed that the entry holds,
// or one lost, fails here).
#include <algorithm>
#include <string>
#include <vector>

#include "connectors/engine_fixture.h"
#include "foundation/vbufenc.h"
#include "messages/udh.h"

namespace {

using kuvtest::EngineTest;

// Every live option of the entry as a walk reports it, in the walk's order: key=text.
std::vector<std::string> options(QE *qe) {
    std::vector<std::string> out;
    qe_foreach_option(
        qe,
        [](qrp_option_t *o, void *arg) {
            int len = 0;
            const char *p = qrp_option_get2(o, &len);
            static_cast<std::vector<std::string> *>(arg)->push_back(std::to_string(o->key) + "=" +
                                                                    (p ? std::string(p, len) : ""));
        },
        &out);
    return out;
}

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const std::string &e : v) s += e + " ";
    return s;
}

std::string hex(const std::string &bytes) {
    vbuf_t out;
    vbuf_init0(&out);
    vbuf_appendhex2(&out, bytes.data(), static_cast<int>(bytes.size()));
    std::string s(out.ptr, out.len);
    vbuf_freeptr(&out);
    return s;
}

// The header's bytes as the entry's header writes them, in hex; "-" when it has none or
// writes nothing.
std::string header_hex(QE *qe) {
    vbuf_t out;
    vbuf_init0(&out);
    udh_generate(qe->udh, &out);
    std::string s = out.len ? hex(std::string(out.ptr, out.len)) : "-";
    vbuf_freeptr(&out);
    return s;
}

class NewEntry : public EngineTest {};

TEST_F(NewEntry, OptionsOfEachKindOfInstance) {
    struct Case {
        const char *name;
        int type;
        const char *user, *ip, *port, *origin;
        int vp;
        // The options that depend on the instance, each key=text, in the walk's order.
        std::vector<std::string> expect;
        std::vector<int> absent;
    } cases[] = {
        {"outgoing, nothing set",
         CONNECTOR_TYPE_OUTGOING,
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         CONNECTOR_UNSET,
         {},
         {QRP_KEY_USERNAME, QRP_KEY_REMOTEIP, QRP_KEY_REMOTEPORT, QRP_KEY_ORIGIN, QRP_KEY_VP}},
        {"incoming with its user and peer",
         CONNECTOR_TYPE_INCOMING,
         "alice",
         "127.0.0.1",
         "2775",
         nullptr,
         CONNECTOR_UNSET,
         {std::to_string(QRP_KEY_USERNAME) + "=alice",
          std::to_string(QRP_KEY_REMOTEIP) + "=127.0.0.1",
          std::to_string(QRP_KEY_REMOTEPORT) + "=2775"},
         {QRP_KEY_ORIGIN, QRP_KEY_VP}},
        {"outgoing keeps no user",
         CONNECTOR_TYPE_OUTGOING,
         "bob",
         nullptr,
         nullptr,
         "north",
         3600,
         {std::to_string(QRP_KEY_VP) + "=3600", std::to_string(QRP_KEY_ORIGIN) + "=north"},
         {QRP_KEY_USERNAME}},
        {"incoming without a user",
         CONNECTOR_TYPE_INCOMING,
         "",
         nullptr,
         "9000",
         "south",
         60,
         {std::to_string(QRP_KEY_VP) + "=60", std::to_string(QRP_KEY_REMOTEPORT) + "=9000",
          std::to_string(QRP_KEY_ORIGIN) + "=south"},
         {QRP_KEY_USERNAME, QRP_KEY_REMOTEIP}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        connector_t *conn = make(("c" + std::to_string(n++)).c_str(), c.type);
        conn->default_vp = c.vp;
        conn->qpriority = 2;
        if (c.origin) qrp_option_add(conn->oh_default, QRP_KEY_ORIGIN, c.origin);
        connectorchild_t *cc = child(conn);
        if (c.user) connector_set_username(cc, c.user);
        if (c.ip) cc->remoteip = xstrdup(c.ip);
        if (c.port) cc->remoteport = xstrdup(c.port);

        QE *a = connector_createqe(cc);
        QE *b = connector_createqe(cc);
        ASSERT_TRUE(a && b);
        // The time stamps are the hold time's, read once.
        EXPECT_EQ(qe_option_gettime(a, QRP_KEY_STARTSECS, 0), a->holduntil.tv_sec);
        EXPECT_EQ(qe_option_getint(a, QRP_KEY_STARTMSECS, -1), a->holduntil.tv_usec / 1000);
        EXPECT_GT(a->holduntil.tv_sec, 0);
        // An id of its own each, as digits.
        EXPECT_NE(std::string(qe_id_s(a)), "");
        EXPECT_NE(std::string(qe_id_s(a)), std::string(qe_id_s(b)));
        EXPECT_EQ(std::to_string(qe_id_i(a)), qe_id_s(a));
        EXPECT_STREQ(qe_option_get(a, QRP_KEY_CONNECTOR), conn->name);
        EXPECT_EQ(qe_option_getint(a, QRP_KEY_QPRIORITY, -1), 2);

        // The instance's options, in this order among the others (the stored record's).
        std::vector<std::string> walked = options(a);
        auto at = walked.begin();
        for (const std::string &e : c.expect) {
            auto p = std::find(at, walked.end(), e);
            EXPECT_NE(p, walked.end()) << e << " in order in " << joined(walked);
            if (p != walked.end()) at = p + 1;
        }
        for (int key : c.absent) {
            std::string k = std::to_string(key) + "=";
            EXPECT_EQ(std::find_if(walked.begin(), walked.end(),
                                   [&](const std::string &e) { return e.rfind(k, 0) == 0; }),
                      walked.end())
                << key << " in " << joined(walked);
        }
        // Every option a new entry has is new to the stores.
        EXPECT_EQ(qe_any_option_stored(a), 0);
        qe_free0(a);
        qe_free0(b);
    }
}

// The header's bytes: ports 8080 to 9200 (16-bit), a concatenation (ref 7, 2 parts, first)
// and an element the header keeps as it came (0x70, two bytes).
const std::string kHeader =
    std::string("\x0f\x05\x04\x23\xf0\x1f\x90\x00\x03\x07\x02\x01\x70\x02\xaa\xbb", 16);

TEST_F(NewEntry, HeaderInTheEntryThroughEveryChange) {
    connector_t *conn = make("hdr", CONNECTOR_TYPE_INCOMING);
    connectorchild_t *cc = child(conn);
    std::string full = hex(kHeader);
    struct Case {
        const char *name;
        void (*change)(QE *qe);
        std::string expect;  // the UDH option afterwards, in hex, "-" when absent
        bool held;           // the entry still holds its own header afterwards
        bool none;           // the entry is left without a header
    } cases[] = {
        {"untouched", [](QE *) {}, "-", true, false},
        {"parsed in place, elements kept",
         [](QE *qe) { qe_option_add2(qe, QRP_KEY_UDH, kHeader.data(), int(kHeader.size())); }, full,
         true, false},
        {"a port set by key", [](QE *qe) { qe_option_replaceint(qe, QRP_KEY_DESTPORT, 5000); },
         "06050413880000", true, false},
        {"parsed, then a header that does not parse",
         [](QE *qe) {
             qe_option_add2(qe, QRP_KEY_UDH, kHeader.data(), int(kHeader.size()));
             const char bad[] = "\x05\x00\x03\x01";
             qe_update_udh(qe, bad, nullptr, 4, 0);
         },
         "-", false, true},
        {"replaced by a header of its own, as the sender gives each part",
         [](QE *qe) {
             int used = 0;
             udh_t *h = udh_parse(nullptr, kHeader.data(), &used, int(kHeader.size()));
             udh_free(qe->udh);
             qe->udh = h;
         },
         full, false, false},
        {"elements kept, then made plain again",
         [](QE *qe) {
             qe_option_add2(qe, QRP_KEY_UDH, kHeader.data(), int(kHeader.size()));
             qe_plain_udh(qe);
         },
         "-", true, false},
        {"a heap header made plain",
         [](QE *qe) {
             udh_free(qe->udh);
             qe->udh = udh_create(UDH_FLAG_FORCE_CONCAT);
             qe->udh->concatref = 3;
             qe_plain_udh(qe);
         },
         "-", true, false},
        {"cleared",
         [](QE *qe) {
             qe_option_add2(qe, QRP_KEY_UDH, kHeader.data(), int(kHeader.size()));
             qe_clear(qe);
         },
         "-", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QE *qe = connector_createqe(cc);
        ASSERT_NE(qe->udh, nullptr);
        EXPECT_EQ(qe->udh->held, 1);
        EXPECT_EQ(udh_length(qe->udh), 0);
        EXPECT_EQ(qe_option_getint(qe, QRP_KEY_DESTPORT, 0), -1);
        c.change(qe);
        EXPECT_EQ(header_hex(qe), c.expect);
        EXPECT_EQ(qe->udh == nullptr, c.none);
        if (qe->udh) {
            EXPECT_EQ(qe->udh->held, c.held ? 1 : 0);
        }

        // A copy has a header of its own, which outlives the original.
        QE *copy = qe_duplicate(qe);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->udh == nullptr, c.none);
        if (copy->udh) {
            EXPECT_NE(copy->udh, qe->udh);
        }
        std::string before = header_hex(qe);
        qe_free0(qe);
        EXPECT_EQ(header_hex(copy), before);
        qe_free0(copy);
    }
}

}  // namespace
