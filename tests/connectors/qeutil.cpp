// Queue-entry helpers: the DCS sent and read, alphanumeric addresses, the legacy queue file
// and the flush of every queue.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "connectors/connector.h"
#include "connectors/qeutil.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/pbuf.h"
#include "foundation/tree.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "support/engine_standin.h"
#include "support/logcapture.h"
#include "support/testdir.h"

namespace {

// Checks the helpers that turn an entry's character code and message class into a DCS and back,
// pack alphanumeric addresses, load the queue file, flush the queues and print an entry as key and
// value lines. Conn supplies the connector, instance and thread for the DCS and printing tests;
// its destructor frees the thread first, then puts the instance on the connector's deathrow, then
// frees the connector. The tests share process globals: QueueFile redirects kuvdir and the flush
// test swaps connectors, both putting the old pointer back, while several tests set xloglevel to
// get the log lines they look for.
struct Conn {
    connector_t *c;
    connectorchild_t *cc;
    connectorthread_t *ct;
    explicit Conn(protocol_t protocol) {
        c = connector_create("smsc");
        c->protocol = protocol;
        cc = connector_createchild(c);
        ct = connectorthread_create(cc, 0);
    }
    ~Conn() {
        connectorthread_free(ct);
        pbuf_append(c->deathrow, cc);
        connector_free(c);
    }
};

TEST(QeUtil, DcsToSend) {
    // In msgclass and force_dcs, -1 means not given, which differs from class 0. UCS-2 without a
    // class gives 8, with class 0 it gives 0x18. The last row would give 8 as well, but force_dcs
    // 240 overrides the calculation.
    struct Case {
        const char *name;
        protocol_t protocol;
        int charcode, msgclass, flags, flags2, force_dcs;
        int expect;
    } cases[] = {
        {"UCS-2", PROTOCOL_SMPP, 4, -1, 0, 0, -1, 8},
        {"UCS-2 class 0", PROTOCOL_SMPP, 4, 0, 0, 0, -1, 0x18},
        {"8-bit SMPP", PROTOCOL_SMPP, 2, -1, 0, 0, -1, 0xF5},
        {"8-bit DCS4", PROTOCOL_SMPP, 2, -1, 0, CONNECTOR_FLAG2_USE_DCS4_FOR_8BIT, -1, 4},
        {"8-bit CDMA", PROTOCOL_SMPP, 2, -1, CONNECTOR_FLAG_CDMA, 0, -1, 4},
        {"GSM-7 SMPP", PROTOCOL_SMPP, 1, -1, 0, 0, -1, 1},
        {"Latin-1 SMPP", PROTOCOL_SMPP, 3, -1, 0, 0, -1, 3},
        {"GSM-7 UCP", PROTOCOL_UCP, 1, -1, 0, 0, -1, 0},
        {"GSM-7 class 2", PROTOCOL_UCP, 1, 2, 0, 0, -1, 0xF2},
        {"subunit ignores class", PROTOCOL_UCP, 4, 2, CONNECTOR_FLAG_USESUBUNIT, 0, -1, 8},
        {"forced", PROTOCOL_SMPP, 4, -1, 0, 0, 240, 240},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Conn conn(k.protocol);
        conn.c->force_dcs = k.force_dcs;
        // The flags go into the thread's own flag words, not the connector's: CONNECTOR_FLAG_ bits
        // belong in word 0 and CONNECTOR_FLAG2_ bits in word 1.
        conn.ct->connector_flags[0] = k.flags;
        conn.ct->connector_flags[1] = k.flags2;
        QE *qe = qe_create();
        if (k.msgclass >= 0) qe_option_replaceint(qe, QRP_KEY_MSGCLASS, k.msgclass);
        EXPECT_EQ(qe_calculate_dcs(conn.ct, qe, k.charcode), k.expect);
        // An encoder without a thread view hands the instance and the flag words alone.
        int flags[3] = {k.flags, k.flags2, 0};
        EXPECT_EQ(qe_calculate_dcs_with(conn.cc, flags, qe, k.charcode), k.expect);
        qe_free0(qe);
    }
    Conn conn(PROTOCOL_SMPP);
    // With no entry both forms return -1, a value that no row above expects as a DCS.
    EXPECT_EQ(qe_calculate_dcs(conn.ct, nullptr, 1), -1);
    EXPECT_EQ(qe_calculate_dcs_with(conn.cc, conn.ct->connector_flags, nullptr, 1), -1);
}

// Without an instance there is no connector to ask and no flag is set: the entry's own DCS,
// else the plain choice for its class.
TEST(QeUtil, DcsToSendWithoutAnInstance) {
    // The class is added to a base: 0xF0 for GSM-7, 0xF4 for 8-bit and 0x18 for UCS-2, so UCS-2
    // class 3 gives 0x1B. 8-bit without a class gives 0xF5, the same as class 1 would. In the last
    // row the entry's 0xC8 wins over the 0xF2 that class 2 would give.
    struct Case {
        const char *name;
        int charcode, msgclass, dcs;
        int expect;
    } cases[] = {
        {"GSM-7", 1, -1, -1, 0},           {"GSM-7 class 0", 1, 0, -1, 0xF0},
        {"8-bit", 2, -1, -1, 0xF5},        {"8-bit class 2", 2, 2, -1, 0xF6},
        {"UCS-2", 4, -1, -1, 8},           {"UCS-2 class 3", 4, 3, -1, 0x1B},
        {"entry's own", 1, 2, 0xC8, 0xC8},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        QE *qe = qe_create();
        if (k.msgclass >= 0) qe_option_replaceint(qe, QRP_KEY_MSGCLASS, k.msgclass);
        if (k.dcs >= 0) qe_option_replaceint(qe, QRP_KEY_DCS, k.dcs);
        EXPECT_EQ(qe_calculate_dcs(nullptr, qe, k.charcode), k.expect);
        // The flag words may be null here, unlike in the calls above that pass an array.
        EXPECT_EQ(qe_calculate_dcs_with(nullptr, nullptr, qe, k.charcode), k.expect);
        qe_free0(qe);
    }
}

// The debug lines of both directions are written when the level asks for them, and only then.
TEST(QeUtil, DcsDebugLinesFollowTheLevel) {
    Conn conn(PROTOCOL_SMPP);
    for (int level : {XLOG_DEBUG2, XLOG_DEBUG}) {
        SCOPED_TRACE(level);
        // A new capture for each level, so lines logged in the first pass can't satisfy the checks
        // of the second.
        kuvtest::LogCapture log;
        xloglevel = level;
        // Both levels are set because the connector carries its own: qe_parsedcs is given no
        // connector to ask, while qe_calculate_dcs gets one through the thread.
        conn.c->loglevel = level;
        QE *qe = qe_create();
        // A round trip through the entry: 0xF6 is read as 8-bit with class 2, and that class, left
        // on the entry, turns charcode 2 back into 0xF4 + 2 = 0xF6.
        EXPECT_EQ(qe_parsedcs(qe, 0xF6), 2);
        EXPECT_EQ(qe_calculate_dcs(conn.ct, qe, 2), 0xF6);
        qe_free0(qe);
        bool on = level >= XLOG_DEBUG2;
        EXPECT_EQ(log.contains("qe_parsedcs: Converted dcs 246 to msgclass 2 / charcode 2"), on);
        EXPECT_EQ(log.contains("qe_calculate_dcs: (smsc,"), on);
        EXPECT_EQ(log.contains("normal return for charcode 2, return 246"), on);
    }
}

TEST(QeUtil, DcsReceived) {
    // A keptdcs of -1 means that QRP_KEY_DCS is not set. Only 0xC8 is kept there, and a kept DCS
    // is what the sending side prefers over its own choice. 0x19 yields neither charcode nor
    // class, so its value survives only as QRP_KEY_ORIGINAL_DCS, which is set in every row.
    struct Case {
        int dcs, charcode, msgclass, keptdcs;
    } cases[] = {
        {0x08, 4, -1, -1}, {0x18, 4, 0, -1},   {0x19, 0, -1, -1},
        {0xF6, 2, 2, -1},  {0xC8, 0, 0, 0xC8}, {0x00, 0, -1, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.dcs);
        QE *qe = qe_create();
        EXPECT_EQ(qe_parsedcs(qe, k.dcs), k.charcode);
        EXPECT_EQ(qe_option_getint(qe, QRP_KEY_MSGCLASS, -1), k.msgclass);
        EXPECT_EQ(qe_option_getint(qe, QRP_KEY_CHARCODE, 0), k.charcode);
        EXPECT_EQ(qe_option_getint(qe, QRP_KEY_DCS, -1), k.keptdcs);
        EXPECT_EQ(qe_option_getint(qe, QRP_KEY_ORIGINAL_DCS, -1), k.dcs);
        qe_free0(qe);
    }
}

// The order of the arguments matters: 4 and 32 give whichever comes second, yet 4 followed by 3
// stays 4. A zero on either side gives way to the other code.
TEST(QeUtil, ConversionCode) {
    EXPECT_EQ(charcode_other(0, 3), 3);
    EXPECT_EQ(charcode_other(1, 0), 1);
    EXPECT_EQ(charcode_other(4, 32), 32);
    EXPECT_EQ(charcode_other(32, 4), 4);
    EXPECT_EQ(charcode_other(4, 3), 4);
}

TEST(QeUtil, AlphanumericAddress) {
    vbuf_t out;
    vbuf_init0(&out);
    // Septets are packed from the low bits up. The second octet, E1, is B (0x42) shifted right by
    // one, 0x21, with the two low bits of C (0x43) placed on top as 0xC0.
    encode_alphanumeric_address("ABCDE", &out);
    // 35 bits: 9 semi-octets, then five octets of packed septets.
    EXPECT_STREQ(vbuf_tostring(&out), "0941E1905804");
    vbuf_freeptr(&out);
}

class QueueFile : public ::testing::Test {
   protected:
    void SetUp() override {
        saved_ = kuvdir;
        // kuvdir now points at text belonging to dir_, so TearDown has to put the old pointer back
        // before the fixture's members are destroyed.
        kuvdir = const_cast<char *>(dir_.path().c_str());
    }
    void TearDown() override { kuvdir = saved_; }
    kuvtest::TestDir dir_;
    char *saved_ = nullptr;
};

TEST_F(QueueFile, TwoEntriesWithoutFinalEmptyLine) {
    std::string header(1200, 'A');  // 600 bytes: beyond the old fixed buffer
    // An empty line separates the entries, and the second one ends with the file, without even a
    // newline. Keys 16 and 115 carry hex, so 48656C6C6F loads as Hello. The stray and blank lines
    // must not produce a third entry, and only the first word after key 8 is taken.
    dir_.write("queues.dat",
               "1 100\n2 0123\n16 48656C6C6F\n29 2147483647\n30 2147483646\nstray\n  \n"
               "\n1 101\n8 4477 extra words\n115 " +
                   header + "\n25 7");
    kuvtest::EngineRecorder rec;
    kuvtest::LogCapture log;
    xloglevel = XLOG_DEBUG;
    queues_load();
    auto queued = rec.of("queues_insert");
    ASSERT_EQ(queued.size(), 2u);
    QE *a = queued[0]->qe, *b = queued[1]->qe;
    EXPECT_STREQ(qe_option_get(a, QRP_KEY_ID), "100");
    EXPECT_STREQ(qe_option_get(a, QRP_KEY_SOURCEADDR), "0123");  // never a number
    int len = 0;
    const char *msg = qe_option_get2(a, QRP_KEY_MESSAGE, &len);
    EXPECT_EQ(std::string(msg, len), "Hello");
    // The largest 32-bit integer, 2147483647, stays a string; one less is read as a number.
    EXPECT_EQ(qe_option_gettype(a, 29), QRP_TYPE_STRING);
    EXPECT_EQ(qe_option_getint(a, 30, 0), 2147483646);
    EXPECT_STREQ(qe_option_get(b, QRP_KEY_DESTADDR), "4477");
    qe_option_get2(b, QRP_KEY_HEADER, &len);
    EXPECT_EQ(len, 600);
    EXPECT_EQ(qe_option_getint(b, QRP_KEY_MSGTYPE, 0), 7);
    // Loading removes the file, so a second load would not queue the same entries again.
    EXPECT_NE(access(dir_.file("queues.dat").c_str(), F_OK), 0);
    bool done = false;
    // The number of seconds varies from run to run, hence a pattern; regex_match has to cover the
    // whole message, including its newline.
    for (const std::string &m : log.messages())
        done |= std::regex_match(m, std::regex("queues_load: Done in [0-9]+ seconds, 2 entries\n"));
    EXPECT_TRUE(done);
}

TEST_F(QueueFile, MissingFileLoadsNothing) {
    kuvtest::LogCapture log;
    xloglevel = XLOG_DEBUG;
    EXPECT_EQ(queues_loadfile(dir_.path().c_str(), "queues.dat", nullptr), 0);
    EXPECT_TRUE(
        log.contains("queues_loadfile: No queues to load, file " + dir_.path() + "/queues.dat\n"));
}

TEST(QeUtil, FlushEmptiesAndTakesTheListsOut) {
    // Static, so that the list type is registered once per process even when the test is repeated.
    static bool registered = false;
    if (!registered) {
        list_add_registrar(LISTTYPE_LL, ll_register);
        registered = true;
    }
    pbuf_t *saved = connectors;
    // PBUF_NOFREE because the connector is freed on its own at the end, after this list is gone.
    connectors = pbuf_create(1, 1, PBUF_NOFREE);
    connector_t *c = connector_create("smsc");
    pbuf_append(connectors, c);
    for (const char *user : {" ", "alice"}) {
        list_t *list = list_create(LISTTYPE_LL, nullptr, nullptr);
        ASSERT_NE(list, nullptr);
        list_insertx(list, qe_create());
        list_insertx(list, qe_create());
        vbuf_t key;
        vbuf_init0(&key);
        vbuf_append(&key, user);
        tree_setvalue(c->queues, &key, list);
        vbuf_freeptr(&key);
    }
    queues_flush(0);
    // The lists themselves must leave the tree, not just their entries; a freed list still found
    // there would be met again by the second flush.
    EXPECT_EQ(tree_count(c->queues), 0);
    queues_flush(0);  // a second flush finds nothing to free
    pbuf_free(connectors);
    connectors = saved;
    connector_free(c);
}

}  // namespace

namespace {

TEST(QeUtil, ProgramBlockWithoutMessage) {
    Conn conn(PROTOCOL_YOQ);
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_ID, "42");
    qe_option_add(qe, 178, "tlv");
    qe_option_add(qe, QRP_KEY_HEADER, "AB");
    vbuf_t out;
    vbuf_init0(&out);
    // Sender and destination come from the arguments; the entry holds neither.
    qe_print(conn.ct, qe, &out, "Shop", "4670");
    std::string block = vbuf_tostring(&out);
    // rfind with position 0 tests only the start of the block, so the id must be the first line.
    EXPECT_EQ(block.rfind("1\t42\n25\t1", 0), 0u) << block;
    EXPECT_NE(block.find("\n115\t4142\n"), std::string::npos) << block;
    EXPECT_NE(block.find("\n178\t\n"), std::string::npos) << block;  // no custom options out
    EXPECT_NE(block.find("\n2\tShop\n8\t4670"), std::string::npos) << block;
    // The leading newline ties each key to the start of a line; a bare 16 and tab would also match
    // the end of a key such as 116.
    for (const char *absent : {"\n28\t", "\n113\t", "\n16\t", "\n27\t"})
        EXPECT_EQ(block.find(absent), std::string::npos) << absent;
    EXPECT_EQ(block.back(), '\n');
    vbuf_freeptr(&out);
    qe_free0(qe);
}

TEST(QeUtil, ProgramBlockWritesClassAndQueuePriorityZeroWhenGiven) {
    Conn conn(PROTOCOL_YOQ);
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_ID, "43");
    qe_option_replaceint(qe, QRP_KEY_MSGCLASS, 0);
    qe_option_replaceint(qe, QRP_KEY_QPRIORITY, 0);
    vbuf_t out;
    vbuf_init0(&out);
    qe_print(conn.ct, qe, &out, "Shop", "4670");
    std::string block = vbuf_tostring(&out);
    EXPECT_NE(block.find("\n27\t0\n"), std::string::npos) << block;
    EXPECT_NE(block.find("\n118\t0\n"), std::string::npos) << block;
    vbuf_freeptr(&out);
    qe_free0(qe);
}

TEST(QeUtil, ProgramBlockLeavesOutValuesThatWouldForgeLines) {
    Conn conn(PROTOCOL_YOQ);
    struct Case {
        const char *name;
        // A std::string, since the NUL case is three bytes long and a C string would end after the
        // x.
        std::string value;
    } cases[] = {{"LF", "x\n1\t99"}, {"CR", "x\r8\t999"}, {"NUL", std::string("x\0y", 3)}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        QE *qe = qe_create();
        qe_option_replace(qe, QRP_KEY_ID, "44");
        qe_option_replace2(qe, QRP_KEY_USERNAME, k.value.data(), int(k.value.size()));
        qe_option_replace(qe, QRP_KEY_ROUTE, "fine");
        kuvtest::LogCapture log;
        vbuf_t out;
        vbuf_init0(&out);
        qe_print(conn.ct, qe, &out, "Shop", "4670");
        // Built from pointer and length, so a NUL in the output would be kept and found below
        // instead of cutting the text short.
        std::string block(out.ptr, out.len);
        EXPECT_EQ(block.find(k.value), std::string::npos) << block;
        EXPECT_EQ(block.find('\r'), std::string::npos);
        EXPECT_EQ(block.find('\0'), std::string::npos);
        // The genuine id line opens the block with no newline before it, so a match here could
        // only be a forged one, such as the 1 and 99 of the LF case.
        EXPECT_EQ(block.find("\n1\t"), std::string::npos) << block;  // one id line only
        // Only the offending option is dropped; the route set after it is still printed.
        EXPECT_NE(block.find("\tfine\n"), std::string::npos) << block;
        EXPECT_TRUE(log.contains("option " + std::to_string(QRP_KEY_USERNAME) +
                                 " holds a line break or NUL"));
        vbuf_freeptr(&out);
        qe_free0(qe);
    }
    // A destination address with a line break is left out as well.
    QE *qe = qe_create();
    vbuf_t out;
    vbuf_init0(&out);
    // The destination is an argument and not an option of the entry, so it needs a check of its
    // own.
    qe_print(conn.ct, qe, &out, "Shop", "4670\n1\t7");
    std::string block(out.ptr, out.len);
    EXPECT_EQ(block.find("\n1\t7"), std::string::npos) << block;
    vbuf_freeptr(&out);
    qe_free0(qe);
}

}  // namespace
