// Message intake through the line driver over loopback: each refusal answers its code in
// the order intake applies them, accepted entries land on their target's queue with the
// report request and text intake settled, and an accepted entry survives a failed save.
#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "connectors/connector-address.h"
#include "connectors/connector-convert.h"
#include "connectors/connector-intake.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/csm.h"
#include "connectors/engine_fixture.h"
#include "connectors/qeutil.h"
#include "connectors/routelog.h"
#include "messages/udh.h"
#include "messages/wap.h"
#include "stores/ldb.h"
#include "stores/routestatus.h"
#include "support/testplugin.h"
#include "webmail/webmail.h"

namespace {

using kuvtest::EngineTest;

class Intake : public EngineTest {
   public:
    connector_t *in = nullptr, *out = nullptr;
    connectorchild_t *incc = nullptr;

    void SetUp() override {
        EngineTest::SetUp();
        in = make("in", CONNECTOR_TYPE_INCOMING);
        out = make("out");
        in->route = xstrdup("out");
        incc = child(in);
    }

    // One SUBMIT over a real session; the RESP frame's code and id.
    std::pair<int, std::string> submit(const std::string &fields) {
        kuvtest::LinePeer peer(incc);
        EXPECT_TRUE(peer.ok());
        kuvtest::LineReader reader(incc);
        std::string resp = peer.submit(fields);
        reader.stop();
        EXPECT_EQ(resp.rfind("RESP\t", 0), 0u) << resp;
        size_t tab = resp.find('\t', 5);
        int code = atoi(resp.substr(5, tab - 5).c_str());
        return {code, tab == std::string::npos ? "" : resp.substr(tab + 1)};
    }
};

TEST_F(Intake, ResultCodes) {
    struct Case {
        const char *name;
        std::function<void(Intake *)> setup;
        std::string fields;
        int code;
        int queued;
    } cases[] = {
        {"accepted", nullptr, "DESTADDR=4670123456\tMESSAGE=hi", 0, 1},
        {"no destination", nullptr, "MESSAGE=hi", 8, 0},
        {"VP 0", nullptr, "DESTADDR=1\tVP=0", 19, 0},
        {"VP 0 with NOEXPIRE", [](Intake *t) { t->settings(-1, 1, nullptr); }, "DESTADDR=1\tVP=0",
         0, 1},
        {"report store full",
         [](Intake *) {
             dlr_settings_t s;
             dlr_settings_get(&s);
             s.dlrssize_reject = 0;
             dlr_settings_set(&s);
         },
         "DESTADDR=1\tDLR=1", 17, 0},
        {"query keeps no report", [](Intake *) {}, "DESTADDR=1\tMSGTYPE=13\tDLR=1", 0, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setup) c.setup(this);
        auto [code, id] = submit(c.fields);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(queued(out), c.queued);
        if (c.code == 0) {
            EXPECT_FALSE(id.empty());
        }
        drain(out);
        settings(-1, 0, nullptr);
        dlrsettings.memory_only();
    }
}

TEST_F(Intake, TotalQueueSize) {
    settings(10, 0, nullptr);
    for (int i = 0; i < 10; i++) EXPECT_EQ(submit("DESTADDR=1").first, 0);
    // The count is taken once a second: start a new count for the next decision.
    connector_totalqueuesize_init();
    EXPECT_EQ(submit("DESTADDR=1").first, 0) << "10 queued: not above the limit";
    connector_totalqueuesize_init();
    EXPECT_EQ(submit("DESTADDR=1").first, 17) << "11 queued";
    EXPECT_EQ(queued(out), 11);
    connector_setflags(in, CONNECTOR_FLAGS1, CONNECTOR_FLAG_IGNOREMAXTOTALQUEUESIZE);
    EXPECT_EQ(submit("DESTADDR=1").first, 0);
}

TEST_F(Intake, ForcedReportRequest) {
    in->force_dlr_in = 4;
    struct {
        const char *fields;
        int dlr;
    } cases[] = {{"DESTADDR=1\tDLR=1", 1}, {"DESTADDR=1", 4}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.fields);
        ASSERT_EQ(submit(c.fields).first, 0);
        QE *qe = peek(out);
        ASSERT_NE(qe, nullptr);
        EXPECT_EQ(qe_option_getint(qe, QRP_KEY_DLR, -1), c.dlr);
        EXPECT_EQ(static_cast<int>(qe->wants_dlr), c.dlr);
        drain(out);
    }
}

TEST_F(Intake, AutomaticWapPush) {
    ASSERT_EQ(connector_autowap_compile(in), 0);
    auto [code, id] = submit("DESTADDR=1\tMESSAGE=see http://x.io/a now");
    ASSERT_EQ(code, 0);
    QE *qe = peek(out);
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_MSGTYPE, 0), 9);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_CHARCODE, 0), 2);
    // The push as the WAP layer builds it for that URL and description.
    wapdata_t *wd = wapdata_create();
    vbuf_append(&wd->href, "http://x.io/a");
    wd->si_desc = xstrdup("see now");
    vbuf_t want;
    vbuf_init0(&want);
    wsp_buildheader_push(&want, static_cast<int>(qe_id_i(qe)), 0x2E, nullptr, 0, nullptr, 0,
                         nullptr);
    wap_builddata_push(&want, 2, 5, wd);
    wapdata_free(wd);
    int len = 0;
    const char *got = qe_option_get2(qe, QRP_KEY_MESSAGE, &len);
    EXPECT_EQ(std::string(got, len), std::string(vbuf_tostring(&want), vbuf_length(&want)));
    vbuf_freeptr(&want);
    EXPECT_TRUE(log.contains("extracted URL: `http://x.io/a'"));
    EXPECT_TRUE(log.contains("cleaned body: `see now'"));
    drain(out);

    ASSERT_EQ(submit("DESTADDR=1\tMESSAGE=no link here").first, 0);
    EXPECT_EQ(qe_option_getint(peek(out), QRP_KEY_MSGTYPE, 1), 1);
    drain(out);
    connector_autowap_free(in);
}

// Handed to the route workers, the entry has no enqueue result yet; the sender still gets
// the id the entry carries.
TEST_F(Intake, RouteWorkersKeepTheId) {
    in->unrouted = list_create(LISTTYPE_LL, nullptr, LIST_NOFREE);
    QE *qe = entry(incc);
    std::string want = qe_id_s(qe);
    ASSERT_FALSE(want.empty());
    qeid_t id{};
    EXPECT_EQ(connector_handle_received(incc, qe, &id, nullptr), 0);
    EXPECT_EQ(std::string(id.s), want);
    EXPECT_EQ(id.i, qe_id_i(qe));
    EXPECT_EQ(list_size(in->unrouted), 1);
    qe_free2(static_cast<QE *>(list_extractfirst(in->unrouted)), 0);
    list_destroy(in->unrouted);
    in->unrouted = nullptr;
}

// A store that cannot keep a new message refuses it: the sender hears 1 and the message is not
// queued (sent, it would be a message its sender was told was not taken). An entry accepted
// before (a retry or move through connector_addqe) is not lost: it stays queued in memory.
TEST_F(Intake, FailedSaveRefusesANewMessageAndKeepsAnAcceptedOne) {
    QE *qe = entry(incc), *retry = entry(incc);
    std::string id = qe_id_s(qe), retry_id = qe_id_s(retry);
    qe_db_shutdown();
    qe_db_setbackend(BACKEND_SERVICE);  // no service behind it: every save fails
    ASSERT_EQ(qe_db_init(), 0);
    ASSERT_FALSE(qe_db_queue_internally());
    EXPECT_EQ(connector_handle_received(incc, qe, nullptr, nullptr), 1);
    EXPECT_EQ(queued(out), 0);
    EXPECT_TRUE(log.contains("could not save qe `" + id + "', refusing it"));

    connector_addqe(out, retry);
    ASSERT_EQ(queued(out), 1);
    QE *kept = peek(out);
    EXPECT_EQ(std::string(qe_id_s(kept)), retry_id);
    EXPECT_TRUE(kept->flags & QE_FLAG_INMEMORY);
    drain(out);
    qe_db_shutdown();
    qe_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qe_db_init(), 0);
}

// The entries of one read of a session are stored together when the read ends, its replies
// are held until then, and the entries join their queue only once the last reply of the read
// has been written. A store that fails the group turns the read's positive answers into
// those of a failed save and refuses the entries: none is queued.
TEST_F(Intake, OneReadIsStoredTogetherAndQueuedAfterItsLastReply) {
    for (bool store_fails : {false, true}) {
        SCOPED_TRACE(store_fails ? "store fails" : "store takes the group");
        connectorthread_t *ct = connectorthread_create(incc, CT_FLAG_READER);
        connector_intake_begin(ct);
        std::vector<QE *> taken;
        for (int i = 0; i < 3; i++) {
            QE *qe = entry(incc);
            taken.push_back(qe);
            EXPECT_EQ(connector_handle_received(incc, qe, nullptr, nullptr), 0);
        }
        // submit_sm_resp, status 0, message id "7".
        const unsigned char frame[] = {0, 0, 0, 18, 0x80, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 9, '7', 0};
        oppending_t *op = oppending_create();
        vbuf_append2(&op->vbuf, reinterpret_cast<const char *>(frame), sizeof frame);
        op->operation = 0x80000004u;
        cc_add_pending(incc, op, CSM_EVENT_DATA_TO_SEND);
        EXPECT_EQ(pbuf_size(incc->pending_replies), 0) << "the reply waits for the read's end";
        EXPECT_EQ(queued(out), 0);
        if (store_fails) qe_db_shutdown();
        connector_intake_end(ct);
        ASSERT_EQ(pbuf_size(incc->pending_replies), 1);
        EXPECT_EQ(queued(out), 0) << "nothing is queued before the reply is written";
        auto *held = static_cast<oppending_t *>(pbuf_getat(incc->pending_replies, 0));
        if (store_fails) {
            ASSERT_EQ(vbuf_length(&held->vbuf), 16);
            const auto *p = reinterpret_cast<const unsigned char *>(held->vbuf.ptr);
            EXPECT_EQ(p[3], 16);
            EXPECT_EQ(p[11], 0x14) << "the status of a failed save instead of 0";
            EXPECT_EQ(p[15], 9);
        } else {
            EXPECT_EQ(vbuf_length(&held->vbuf), int(sizeof frame));
        }
        // The writer takes it (this instance has no connection, so it is dropped as with a
        // closed session): at the end of its turn the entries join the queue.
        connector_send_replies(ct);
        ct_batch_end(ct);
        EXPECT_EQ(pbuf_size(incc->pending_replies), 0);
        EXPECT_EQ(queued(out), store_fails ? 0 : 3);
        for (QE *qe : store_fails ? std::vector<QE *>() : taken) {
            EXPECT_EQ((qe->flags & QE_FLAG_DB_LEVELDB) != 0, !store_fails) << qe_id_s(qe);
            EXPECT_EQ((qe->flags & QE_FLAG_INMEMORY) != 0, store_fails) << qe_id_s(qe);
        }
        drain(out);
        connectorthread_free(ct);
        if (store_fails) {
            ASSERT_EQ(qe_db_init(), 0);
        }
    }
}

// The entries of several reads whose replies leave in one write of the writer's turn join
// their queue together after that write, in the order read, and the instance serving the
// queue hears of them once instead of once a read.
TEST_F(Intake, ReadsAnsweredInOneWriteJoinTheirQueueTogether) {
    connectorchild_t *outcc = child(out);
    kuvtest::LinePeer peer(incc);
    ASSERT_TRUE(peer.ok());
    connectorthread_t *reader = connectorthread_create(incc, CT_FLAG_READER);
    connectorthread_t *writer = connectorthread_create(incc, 0);
    cc_setstate(incc, ZOTTHREADSTATE_CONNECTED);
    ct_update(writer);
    std::vector<std::string> ids;
    for (int read = 0; read < 3; read++) {
        connector_intake_begin(reader);
        for (int i = 0; i < 2; i++) {
            QE *qe = entry(incc, ("46701" + std::to_string(read * 10 + i)).c_str());
            ASSERT_EQ(connector_handle_received(incc, qe, nullptr, nullptr), 0);
            ids.push_back(qe_id_s(qe));
        }
        oppending_t *op = oppending_create();
        vbuf_append(&op->vbuf, ("RESP\t0\tread" + std::to_string(read) + "\n").c_str());
        cc_add_pending(incc, op, CSM_EVENT_DATA_TO_SEND);
        connector_intake_end(reader);
    }
    ASSERT_EQ(pbuf_size(incc->pending_replies), 3);
    unsigned heard = __atomic_load_n(&outcc->entries_queued, __ATOMIC_SEQ_CST);
    ct_batch_begin(writer);
    ASSERT_TRUE(ct_batch_open(writer));
    connector_send_replies(writer);
    EXPECT_EQ(queued(out), 0) << "nothing joins its queue before the replies are written";
    EXPECT_EQ(ct_batch_end(writer), 0);
    for (int read = 0; read < 3; read++)
        EXPECT_EQ(peer.read(), "RESP\t0\tread" + std::to_string(read));
    EXPECT_EQ(queued(out), 6);
    EXPECT_EQ(__atomic_load_n(&outcc->entries_queued, __ATOMIC_SEQ_CST), heard + 1);
    std::vector<std::string> order;
    list_t *l = connector_getqueue_for(out, nullptr, 0, CONNECTOR_QUEUE_SHARED, nullptr);
    ASSERT_NE(l, nullptr);
    while (QE *qe = static_cast<QE *>(list_extractfirst(l))) {
        order.push_back(qe_id_s(qe));
        qe_free2(qe, 0);
    }
    EXPECT_EQ(order, ids);
    connectorthread_free(writer);
    connectorthread_free(reader);
}

// The report record of the entry a driver names as just made is made without a search of the
// index; an entry taken in meanwhile under an id that has a record still finds and keeps it.
TEST_F(Intake, OnlyTheEntryNamedNewHasItsReportRecordMadeWithoutASearch) {
    QE *old = entry(incc);
    qe_option_replaceint(old, QRP_KEY_DLR, 1);
    ASSERT_EQ(connector_handle_received(incc, old, nullptr, nullptr), 0);
    std::string oldid = qe_id_s(old);
    connectorchild_t *outcc = child(out);
    ASSERT_EQ(dlr_update(outcc, old, "777"), 0);
    drain(out);  // sent: its record waits for the report

    QE *fresh = entry(incc), *again = entry(incc);
    qe_option_replaceint(fresh, QRP_KEY_DLR, 1);
    qe_option_replaceint(again, QRP_KEY_DLR, 1);
    qe_option_replace(again, QRP_KEY_ID, oldid.c_str());
    ASSERT_EQ(oldid, qe_id_s(again));
    std::string freshid = qe_id_s(fresh);
    connector_intake_mark_new(fresh);
    ASSERT_EQ(connector_handle_received(incc, again, nullptr, nullptr), 0);
    ASSERT_EQ(connector_handle_received(incc, fresh, nullptr, nullptr), 0);
    EXPECT_EQ(connector_intake_take_new(fresh), 0) << "taken once only";
    connector_intake_mark_new(nullptr);

    dlr_t *kept = dlr_extractbyid(oldid.c_str());
    ASSERT_NE(kept, nullptr);
    EXPECT_STREQ(kept->keyword, "777") << "the record of the id taken in again was replaced";
    dlr_release(kept);
    dlr_t *made = dlr_extractbyid(freshid.c_str());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->status, 1);
    dlr_release(made);
    EXPECT_EQ(queued(out), 2);
    drain(out);
}

// An entry that gets its id on the way in (a receipt, for one) is new while it is taken in:
// its route-status record is made without a search, as for a submit whose driver drew the
// id, and a mark the driver set for another entry is there again afterwards.
TEST_F(Intake, AnEntryGivenItsIdOnTheWayInIsNewOnlyThere) {
    routelogdb = 0;
    qeinfo_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qeinfo_db_init(), 0);
    QE *outer = entry(incc);
    connector_intake_mark_new(outer);
    std::vector<std::string> ids;
    for (int i = 0; i < 3; i++) {
        QE *qe = qe_create();
        qe_option_replace(qe, QRP_KEY_SOURCEADDR, "123");
        qe_option_replace(qe, QRP_KEY_DESTADDR, "4670123456");
        qe_option_replace(qe, QRP_KEY_MESSAGE, "report");
        ASSERT_STREQ(qe_id_s(qe), "");
        qeid_t id{};
        ASSERT_EQ(connector_handle_received(incc, qe, &id, nullptr), 0);
        ASSERT_STRNE(id.s, "");
        EXPECT_FALSE(connector_intake_is_new(qe));
        EXPECT_TRUE(connector_intake_is_new(outer)) << "the driver's mark is back";
        ids.push_back(id.s);
    }
    connector_intake_mark_new(nullptr);
    qe_free0(outer);
    for (const std::string &id : ids) {
        routelogentry_t *e = routelog_find(id.c_str());
        ASSERT_NE(e, nullptr) << id;
        EXPECT_EQ(qrp_oh_getint(e->oh, QRP_KEY_STATUS, -1), QRP_STATUS_QUEUED) << id;
        routelogentry_free(e);
    }
    EXPECT_EQ(queued(out), 3);
    drain(out);
    routelog_destroy();
}

// A reader gathers its entries' route-status records only where its replies wait for the read's
// end (an SMPP read that stores its entries together); the records join the chain by the time
// anyone else can meet the entry: an entry queued at once has its record joined before it is
// queued, a read's deferred entries have theirs joined at the end of the read. Other threads
// find each record from then on, and a restart finds them all chained.
TEST_F(Intake, GatheredRouteStatusRecordsAreThereWhenTheirEntriesAreSeen) {
    routelogdb = 0;
    qeinfo_db_setbackend(BACKEND_LEVELDB);
    ASSERT_EQ(qeinfo_db_init(), 0);
    int was_persist = persistfiles;
    persistfiles = 1;
    connectorthread_t *ct = connectorthread_create(incc, CT_FLAG_READER);
    struct Holds {
        protocol_t protocol;
        bool open;
        int persist;
        int holds;
    } holds[] = {{PROTOCOL_UCP, true, 1, 0},
                 {PROTOCOL_SMPP, true, 1, 1},
                 {PROTOCOL_SMPP, true, 0, 0},
                 {PROTOCOL_SMPP, false, 1, 0}};
    protocol_t protocol = in->protocol;
    for (const Holds &h : holds) {
        in->protocol = h.protocol;
        persistfiles = h.persist;
        if (h.open) connector_intake_begin(ct);
        EXPECT_EQ(connector_intake_holds_replies(), h.holds)
            << h.protocol << " " << h.open << " " << h.persist;
        if (h.open) connector_intake_end(ct);
    }
    in->protocol = PROTOCOL_SMPP;
    persistfiles = 1;
    auto found_elsewhere = [](const std::string &id) {
        int status = -1;
        std::thread([&] {
            qeinfo_t info;
            qeinfo_init(&info);
            if (qeinfo_db_find(id.c_str(), &info) == 1) status = info.status;
            qeinfo_destroy(&info);
        }).join();
        return status;
    };
    // An entry that gets its id on the way in: its record is made new, and gathered.
    auto take_in = [&] {
        QE *qe = qe_create();
        qe_option_replace(qe, QRP_KEY_SOURCEADDR, "123");
        qe_option_replace(qe, QRP_KEY_DESTADDR, "4670123456");
        qe_option_replace(qe, QRP_KEY_MESSAGE, "hi");
        qeid_t id{};
        EXPECT_EQ(connector_handle_received(incc, qe, &id, nullptr), 0);
        return std::string(id.s);
    };
    std::vector<std::string> ids;
    int count0 = qeinfo_leveldb_count_records();
    for (bool in_read : {false, true}) {
        SCOPED_TRACE(in_read ? "deferred by the read" : "queued at once");
        ldb_defer_begin();
        // The read gathers by itself; entries handed on at once are taken in by a thread that
        // gathers all the same (the receipt lane).
        if (in_read)
            connector_intake_begin(ct);
        else
            qeinfo_db_gather_begin();
        std::vector<std::string> read;
        for (int i = 0; i < 3; i++) {
            read.push_back(take_in());
            if (!in_read) {
                EXPECT_EQ(queued(out), i + 1);
                EXPECT_EQ(found_elsewhere(read.back()), QRP_STATUS_QUEUED)
                    << "queued before its record joined";
            }
        }
        if (!in_read) qeinfo_db_gather_end();
        if (in_read) {
            EXPECT_EQ(queued(out), 3);
            // Gathered: no other thread can meet them yet, and none finds their records.
            for (const std::string &id : read) EXPECT_EQ(found_elsewhere(id), -1) << id;
            connector_intake_end(ct);
            connector_send_replies(ct);
            ct_batch_end(ct);
            EXPECT_EQ(queued(out), 6);
        }
        EXPECT_EQ(ldb_defer_end(), 0);
        for (const std::string &id : read) EXPECT_EQ(found_elsewhere(id), QRP_STATUS_QUEUED) << id;
        ids.insert(ids.end(), read.begin(), read.end());
    }
    EXPECT_EQ(qeinfo_leveldb_count_records(), count0 + 6);
    drain(out);
    connectorthread_free(ct);
    qeinfo_db_shutdown();
    ASSERT_EQ(qeinfo_db_init(), 0);
    EXPECT_EQ(qeinfo_leveldb_count_records(), count0 + 6);
    for (const std::string &id : ids) EXPECT_EQ(found_elsewhere(id), QRP_STATUS_QUEUED) << id;
    // The chain holds them in the order taken in: a trim down to the last two leaves those.
    qeinfo_db_trim(2, time(nullptr) + 5);
    EXPECT_EQ(qeinfo_leveldb_count_records(), 2);
    for (size_t i = 0; i < ids.size(); i++)
        EXPECT_EQ(found_elsewhere(ids[i]), i + 2 < ids.size() ? -1 : QRP_STATUS_QUEUED) << ids[i];
    in->protocol = protocol;
    persistfiles = was_persist;
    routelog_destroy();
}

// A decoded message record (driver libraries, HTTP input) becomes an entry through the
// connector's rules and then takes the same intake as a protocol driver's entry.
TEST_F(Intake, MessageRecords) {
    kuvtest::TestPlugin gate("gate", "on=before_receive result=42", KUV_TESTPLUGIN);
    struct Case {
        const char *name;
        std::function<void(Intake *, message_t *)> setup;
        int code;
        const char *text;  // the queued MESSAGE, when queued
    } cases[] = {
        {"plain text", nullptr, 0, "hi"},
        {"empty text is queued", [](Intake *, message_t *m) { vbuf_init(m->message); }, 0, ""},
        {"empty text on REJECT_EMPTY",
         [](Intake *t, message_t *m) {
             vbuf_init(m->message);
             connector_setflags(t->in, CONNECTOR_FLAGS1, CONNECTOR_FLAG_REJECT_EMPTY);
         },
         11, nullptr},
        {"no destination",
         [](Intake *, message_t *m) {
             zot_free(m->destaddr);
             m->destaddr = nullptr;
         },
         8, nullptr},
        {"before_receive plugin refuses",
         [&gate](Intake *t, message_t *) {
             t->in->plugins = pbuf_create(1, 1, nullptr);
             pbuf_append(t->in->plugins, gate.usage());
         },
         42, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        message_t m;
        message_init(&m);
        m.sourceaddr = xstrdup("123");
        m.destaddr = xstrdup("4670123456");
        m.message = vbuf_createbuf("hi");
        m.charcode = 3;
        if (c.setup) c.setup(this, &m);
        qeid_t id{};
        EXPECT_EQ(connector_handle_message(incc, &m, &id), c.code);
        EXPECT_EQ(queued(out), c.text ? 1 : 0);
        if (c.text) {
            QE *qe = peek(out);
            ASSERT_NE(qe, nullptr);
            int len = 0;
            const char *got = qe_option_get2(qe, QRP_KEY_MESSAGE, &len);
            EXPECT_EQ(std::string(got ? got : "", len), c.text);
            EXPECT_EQ(std::string(id.s), qe_id_s(qe));
        }
        drain(out);
        message_destroy(&m);
        connector_clearflags(in, CONNECTOR_FLAGS1, CONNECTOR_FLAG_REJECT_EMPTY);
        pbuf_free(in->plugins);
        in->plugins = nullptr;
        settings(-1, 0, nullptr);
    }
}

// What the record carries besides its text: the DCS decides the code, a header replaces the
// entry's, ports are numbers (-1 when not), user options pass and system ones do not, and a
// source forced by the connector takes no TON from the record.
TEST_F(Intake, MessageRecordFields) {
    message_t m;
    message_init(&m);
    m.sourceaddr = xstrdup("123");
    m.destaddr = xstrdup("4670123456");
    m.message = vbuf_createbuf2("\x00h\x00i", 4);
    m.dcs = 0x18;  // UCS-2, class 0
    m.sourceaddr_ton = 5;
    m.destaddr_ton = 1;
    m.vp = 30;
    m.dlr = 1;
    m.udh = udh_create(0);
    m.udh->concatref = 7;
    m.udh->concatmax = 2;
    m.udh->concatseq = 1;
    m.oh = qrp_options_alloc(4);
    qrp_option_add(m.oh, QRP_KEY_SOURCEPORT, "abc");
    qrp_option_add(m.oh, QRP_KEY_DESTPORT, "5000");
    qrp_option_add(m.oh, QRP_KEY_SUBJECT, "hello");
    qrp_option_add(m.oh, QRP_KEY_STATUS, "3");  // the engine's own: not taken from outside
    int ret = -1;
    QE *qe = connector_message_to_qe(incc, &m, nullptr, &ret);
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(m.charcode, 4);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_MSGCLASS, -1), 0);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_SOURCEADDRTON, -1), 5);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_DESTADDRTON, -1), 1);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_VP, -1), 30);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_DLR, -1), 1);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_SOURCEPORT, 0), -1);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_DESTPORT, 0), 5000);
    EXPECT_STREQ(qe_option_get(qe, QRP_KEY_SUBJECT), "hello");
    EXPECT_NE(qe_option_getint(qe, QRP_KEY_STATUS, -1), 3);
    ASSERT_NE(qe->udh, nullptr);
    EXPECT_EQ(qe->udh->concatref, 7);
    EXPECT_EQ(qe->udh->concatmax, 2);
    EXPECT_EQ(qe->udh->concatseq, 1);
    qe_free(qe);

    // The connector forces the source: the record's TON is not used.
    in->addressinfo[ADDRESSINFO_FORCED][ADDRESSINFO_SOURCE][ADDRESSINFO_IN].address =
        vbuf_createbuf("kuv");
    qe = connector_message_to_qe(incc, &m, nullptr, &ret);
    ASSERT_NE(qe, nullptr);
    EXPECT_STREQ(qe_option_get(qe, QRP_KEY_SOURCEADDR), "kuv");
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_SOURCEADDRTON, -1), -1);
    qe_free(qe);

    // No data coding scheme given (0): the record's character code holds.
    m.dcs = 0;
    m.charcode = 3;
    qe = connector_message_to_qe(incc, &m, nullptr, &ret);
    ASSERT_NE(qe, nullptr);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_CHARCODE, -1), 3);
    qe_free(qe);
    message_destroy(&m);
}

// PARSEMESSAGE reads the text in ISO-8859-1 whatever code it came in; an MMS is parsed from
// its subject and keeps its body.
TEST_F(Intake, ParseMessage) {
    in->parsemessage = xstrdup("KEYWORD MESSAGE");
    struct Case {
        const char *name;
        std::string message;
        int charcode, msgtype;
        const char *subject;
        const char *keyword;
    } cases[] = {
        {"Latin-1", "STOP caf\xe9", 3, 1, nullptr, "STOP"},
        {"UCS-2", std::string("\0S\0T\0O\0P\0 \0c\0a\0f\0\xe9", 18), 4, 1, nullptr, "STOP"},
        {"MMS subject", "binary-body", 2, 7, "INFO please", "INFO"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        QE *qe = entry(incc);
        qe_option_replace2(qe, QRP_KEY_MESSAGE, c.message.data(), int(c.message.size()));
        qe_option_replaceint(qe, QRP_KEY_CHARCODE, c.charcode);
        qe_option_replaceint(qe, QRP_KEY_MSGTYPE, c.msgtype);
        if (c.subject) qe_option_replace(qe, QRP_KEY_SUBJECT, c.subject);
        connector_parse_message(incc, qe);
        EXPECT_STREQ(qe_option_get(qe, QRP_KEY_KEYWORD), c.keyword);
        int len = 0;
        const char *msg = qe_option_get2(qe, QRP_KEY_MESSAGE, &len);
        if (c.msgtype == 7) {
            EXPECT_EQ(std::string(msg, len), c.message) << "the MMS keeps its body";
        } else {
            EXPECT_EQ(std::string(msg, len), "STOP caf\xe9");
            EXPECT_EQ(qe_option_getint(qe, QRP_KEY_CHARCODE, 0), 3);
        }
        qe_free(qe);
    }
}

// A UCS-2 text is matched as UTF-8 and the URL found in it.
TEST_F(Intake, AutomaticWapPushOfUcs2Text) {
    ASSERT_EQ(connector_autowap_compile(in), 0);
    std::string latin1 = "caf\xe9 http://x.io/b";
    std::string ucs2;
    for (char ch : latin1) {
        ucs2.push_back(0);
        ucs2.push_back(ch);
    }
    QE *qe = entry(incc);
    qe_option_replace2(qe, QRP_KEY_MESSAGE, ucs2.data(), int(ucs2.size()));
    qe_option_replaceint(qe, QRP_KEY_CHARCODE, 4);
    connector_autowap(incc, qe);
    EXPECT_EQ(qe_option_getint(qe, QRP_KEY_MSGTYPE, 0), 9);
    EXPECT_TRUE(log.contains("extracted URL: `http://x.io/b'"));
    qe_free(qe);
    connector_autowap_free(in);
}

// What a message needs of the session's account (its route, reply route, validity bounds and
// forced or valid sources) is read when its entry is made, for that intake alone: each message
// follows the account and the user as they are when it is taken in, a new user between the
// entry and its checks is read anew, and an intake that continues on another thread reads the
// account there.
TEST_F(Intake, EachMessageTakesTheAccountAsItIsWhenItsEntryIsMade) {
    connector_t *out2 = make("out2");
    struct Account {
        const char *route, *sat;
        int min_vp, max_vp;
        const char *force_source = nullptr;
        std::vector<const char *> valid_sources = {};
    };
    auto set_account = [](accessuser_t *au, const Account &a) {
        // As a reload of the account changes it: under its lock.
        mutex_guard_t g(au->lock);
        zot_free(au->route);
        zot_free(au->routesat);
        zot_free(au->forcesourceaddr);
        au->route = a.route ? xstrdup(a.route) : nullptr;
        au->routesat = a.sat ? xstrdup(a.sat) : nullptr;
        au->forcesourceaddr = a.force_source ? xstrdup(a.force_source) : nullptr;
        au->min_vp = a.min_vp;
        au->max_vp = a.max_vp;
        pbuf_clear(au->valid_source_addresses);
        for (const char *v : a.valid_sources) pbuf_append(au->valid_source_addresses, xstrdup(v));
    };
    auto account = [&](const char *user) {
        login(incc, user);
        return accounts.back();
    };
    accessuser_t *bob = account("bob");
    struct Step {
        const char *what;
        std::function<void()> before;   // before the entry is made
        std::function<void()> between;  // after it is made, before its addresses and checks
        bool other_thread;              // the checks and the intake on another thread
        int vp;
        connector_t *want_target;
        int want_vp;
        const char *want_sat;  // nullptr: none
        const char *want_source;
    };
    const Step steps[] = {
        {"bob, raised to his minimum",
         [&] {
             set_account(bob, {"out2", "satA", 60, 0});
         },
         nullptr, false, 5, out2, 60, "satA", "123"},
        {"bob's account changed since",
         [&] {
             set_account(bob, {"out", "satB", 0, 30, "555"});
         },
         nullptr, false, 100, out, 30, "satB", "555"},
        {"changed after the entry was made: the intake's values", nullptr,
         [&] {
             set_account(bob, {"out2", "satC", 0, 10});
         },
         false, 100, out, 30, "satB", "555"},
        {"the next entry has the change", nullptr, nullptr, false, 100, out2, 10, "satC", "123"},
        {"a source not among the valid ones",
         [&] {
             set_account(bob, {"out2", "satC", 0, 10, nullptr, {"777", "888"}});
         },
         nullptr, false, 100, out2, 10, "satC", "777"},
        {"a valid source",
         [&] {
             set_account(bob, {"out2", "satC", 0, 10, nullptr, {"888", "123"}});
         },
         nullptr, false, 100, out2, 10, "satC", "123"},
        {"logged out", [&] { connector_logout(incc); }, nullptr, false, 100, out, 100, nullptr,
         "123"},
        {"carol",
         [&] {
             set_account(account("carol"), {"out2", "satD", 0, 50, "556"});
         },
         nullptr, false, 100, out2, 50, "satD", "556"},
        {"dave logs in after the entry was made", nullptr,
         [&] {
             set_account(account("dave"), {"out", "satE", 0, 20, "557"});
         },
         false, 100, out, 20, "satE", "557"},
        {"the intake goes on on another thread", nullptr,
         [&] {
             set_account(accounts.back(), {"out2", "satF", 0, 40, "558"});
         },
         true, 100, out2, 40, "satF", "558"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        if (s.before) s.before();
        QE *qe = connector_createqe(incc);
        qe_option_replace(qe, QRP_KEY_MESSAGE, "hello");
        if (s.between) s.between();
        int rc = -1;
        auto take_in = [&] {
            // As a driver takes a message in: addresses, validity, then the intake.
            vbuf_t source, dest;
            vbuf_init0(&source);
            vbuf_init0(&dest);
            vbuf_append(&source, "123");
            vbuf_append(&dest, "4670123456");
            rc = connector_setaddresses(incc, qe, &source, &dest);
            vbuf_freeptr(&source);
            vbuf_freeptr(&dest);
            if (rc != 0) {
                qe_free(qe);
                return;
            }
            connector_checkvp(incc, qe, s.vp);
            qeid_t id;
            id.i = 0;
            id.s[0] = 0;
            rc = connector_handle_received(incc, qe, &id, nullptr);
        };
        if (s.other_thread)
            std::thread(take_in).join();
        else
            take_in();
        ASSERT_EQ(rc, 0);
        connector_t *other = s.want_target == out ? out2 : out;
        EXPECT_EQ(peek(other), nullptr);
        QE *got = peek(s.want_target);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(qe_option_getint(got, QRP_KEY_VP, -1), s.want_vp);
        const char *sat = qe_option_get(got, QRP_KEY_ROUTESAT);
        if (s.want_sat)
            EXPECT_STREQ(sat, s.want_sat);
        else
            EXPECT_EQ(sat, nullptr);
        EXPECT_STREQ(qe_option_get(got, QRP_KEY_SOURCEADDR), s.want_source);
        drain(out);
        drain(out2);
    }
    connector_logout(incc);
}

// A reload replaces the account's forced source and valid sources under the account's lock
// while sessions of the account format sources: each formatting sees one whole setting.
TEST_F(Intake, SourceFormattedWhileTheAccountIsReloadedIsOneWholeSetting) {
    login(incc, "bob");
    accessuser_t *au = accounts.back();
    const int rounds = 20000;
    std::atomic<bool> done{false};
    std::thread reload([&] {
        for (int i = 0; i < rounds; i++) {
            mutex_guard_t g(au->lock);
            zot_free(au->forcesourceaddr);
            au->forcesourceaddr = i % 2 ? xstrdup("5551") : nullptr;
            pbuf_clear(au->valid_source_addresses);
            if (i % 3 == 0) pbuf_append(au->valid_source_addresses, xstrdup("7771"));
        }
        done.store(true);
    });
    int wrong = 0, n = 0;
    // Bounded: the reloads end, and the formatting with them.
    while (!done.load() && n < 1000000) {
        vbuf_t source;
        vbuf_init0(&source);
        vbuf_append(&source, "123");
        int forced = 0;
        EXPECT_EQ(connector_formatsource(incc, &source, 1, &forced), 0);
        std::string got = vbuf_tostring(&source);
        if (got != "123" && got != "5551" && got != "7771") wrong++;
        if (forced != (got == "5551" ? 1 : forced)) wrong++;
        vbuf_freeptr(&source);
        n++;
    }
    reload.join();
    EXPECT_EQ(wrong, 0) << "of " << n;
    connector_logout(incc);
}

}  // namespace
