// Queue administration over real queues: the sending side is stopped (no instance fetches),
// so every entry stays queued while it is queried, deleted, moved, rescheduled and listed.
#include <string>
#include <vector>

#include "connectors/connector.h"
#include "connectors/connectorqueue.h"
#include "connectors/engine_fixture.h"
#include "connectors/qeutil.h"
#include "messages/option.h"

using kuvtest::EngineTest;

namespace {

// Exercises the queue calls through their return codes and through what is left on the queues
// afterwards. The fixture makes an incoming connector with one session, incc, from which the
// messages come, and two connectors to queue on, smsc and other. queue() puts an entry on a
// connector and hands back only its id, and the tests use that id to reach the entry again, while
// ids() and queued() show order and count. A test that changes a queued entry takes it out with
// connector_queue_extractid and puts it back with connector_add_to_user.
class QueueAdmin : public EngineTest {
   public:
    connector_t *in = nullptr, *smsc = nullptr, *other = nullptr;
    connectorchild_t *incc = nullptr;

    void SetUp() override {
        EngineTest::SetUp();
        in = make("in", CONNECTOR_TYPE_INCOMING);
        smsc = make("smsc");
        other = make("other");
        incc = child(in);
    }
    // The queues are emptied before the base class tears down, the reverse of the order in SetUp.
    void TearDown() override {
        drain(smsc);
        drain(other);
        drain(in);
        EngineTest::TearDown();
    }

    // A message of user `user' queued on the connector; its id.
    std::string queue(connector_t *c, const char *user, const char *dest = "4670000001",
                      const char *idin = nullptr) {
        QE *qe = entry(incc, dest);
        qe_option_replace(qe, QRP_KEY_USERNAME, user);
        // Without idin the entry carries no message id, which the find-for-replace test needs for
        // one of its entries.
        if (idin) qe_option_replace(qe, QRP_KEY_MESSAGEIDIN, idin);
        // The id is copied while the entry is still in hand; after connector_add_to_user the queue
        // holds it and qe is not touched here again.
        std::string id = qe_id_s(qe);
        connector_add_to_user(c, qe, 0, 1);
        return id;
    }

    // Ids on the connector's shared list in queue order.
    static std::vector<std::string> ids(connector_t *c) {
        std::vector<std::string> out;
        // The lambda captures nothing, so that it converts to a plain function pointer; the vector
        // reaches it through the void pointer.
        list_foreach(
            connector_getqueue_for(c, nullptr, 0, CONNECTOR_QUEUE_SHARED, nullptr),
            [](void *item, void *arg) {
                static_cast<std::vector<std::string> *>(arg)->push_back(
                    qe_id_s(static_cast<QE *>(item)));
            },
            &out);
        return out;
    }
};

TEST_F(QueueAdmin, QueryGivesStatusAndOptionsAndLeavesTheEntryInPlace) {
    // The middle one of three is queried: if it were taken out and put back at either end, the
    // count would still be 3 but the order in ids() would change.
    std::string a = queue(smsc, "u"), b = queue(smsc, "u"), c = queue(smsc, "u");
    std::vector<std::string> before = ids(smsc);
    qrp_oh_t *oh = qrp_options_alloc(8);
    EXPECT_EQ(connector_query(incc, b.c_str(), oh, "u", 0), 0);
    EXPECT_EQ(qrp_oh_getint(oh, QRP_KEY_STATUS, -1), QRP_STATUS_QUEUED);
    EXPECT_STREQ(qrp_oh_get(oh, QRP_KEY_DESTADDR), "4670000001");
    EXPECT_STREQ(qrp_oh_get(oh, QRP_KEY_MESSAGE), "hello");
    EXPECT_STREQ(qrp_oh_get(oh, QRP_KEY_USERNAME), "u");
    qrp_options_free(oh);
    EXPECT_EQ(ids(smsc), before);
    EXPECT_EQ(queued(smsc), 3);
}

TEST_F(QueueAdmin, AnOrphanAnswersOrphaned) {
    QE *qe = entry(incc);
    qe_option_replace(qe, QRP_KEY_USERNAME, "u");
    std::string id = qe_id_s(qe);
    // The entry goes to the orphans and to no connector, yet the query by id must find it and
    // leave it there.
    orphan_add(qe, 0);
    qrp_oh_t *oh = qrp_options_alloc(8);
    EXPECT_EQ(connector_query(incc, id.c_str(), oh, "u", 0), 0);
    EXPECT_EQ(qrp_oh_getint(oh, QRP_KEY_STATUS, -1), QRP_STATUS_ORPHANED);
    qrp_options_free(oh);
    EXPECT_EQ(orphans_size(), 1);
}

TEST_F(QueueAdmin, AnotherUsersMessageIsNotFound) {
    std::string id = queue(smsc, "owner");
    // ct_reschedule_message has no user argument, so the user is set on the thread structure;
    // query and delete get theirs as a parameter.
    connectorthread_t *ct = connectorthread_create(incc, 0);
    ct->username = vbuf_create(8, 8);
    vbuf_append(ct->username, "intruder");
    // A message of another user gives the same 7 as an id that is gone, so the answer does not
    // reveal that the message exists.
    EXPECT_EQ(connector_query(incc, id.c_str(), nullptr, "intruder", 0), 7);
    EXPECT_EQ(connector_delete_message(incc, id.c_str(), "intruder", 0), 7);
    EXPECT_EQ(ct_reschedule_message(ct, 0, id.c_str(), 60, nullptr), 7);
    EXPECT_EQ(connector_query(incc, id.c_str(), nullptr, "", 0), 7) << "no user, no rights";
    EXPECT_EQ(queued(smsc), 1);
    // The owner and an administrator reach it.
    EXPECT_EQ(connector_query(incc, id.c_str(), nullptr, "owner", 0), 0);
    // The name "admin" does not own the message; the final argument 1 is what lets the call
    // through.
    EXPECT_EQ(connector_delete_message(incc, id.c_str(), "admin", 1), 0);
    EXPECT_EQ(queued(smsc), 0);
    EXPECT_EQ(connector_delete_message(incc, id.c_str(), "admin", 1), 7);
    connectorthread_free(ct);
}

// Each round defers an entry by an hour and then reschedules it. A delay of 60 sets both the hold
// time and the deferred time to now + 60; 0 and -5 set the hold time to now and now - 5 and leave
// no deferred time.
TEST_F(QueueAdmin, RescheduleMovesOrClearsTheDeferredTime) {
    connectorthread_t *ct = connectorthread_create(incc, 0);
    ct->username = vbuf_create(8, 8);
    vbuf_append(ct->username, "u");
    // The expected times are counted from this one reading of ct->now, so they can be compared for
    // equality and not just within a margin.
    multitime_now(&ct->now);
    time_t now = ct->now.realtime.tv_sec;
    struct Case {
        int delay;
        bool keeps_deltime;
    } cases[] = {{0, false}, {60, true}, {-5, false}};
    for (const Case &k : cases) {
        std::string id = queue(smsc, "u");
        QE *qe = peek(smsc);
        ASSERT_NE(qe, nullptr);
        {
            // Options change only while the entry is off its list.
            QE *taken = connector_queue_extractid(smsc, id.c_str(), "u", 0, nullptr);
            // An hour ahead differs from the outcome of every case, so a reschedule that left the
            // option alone would fail.
            qe_option_replacetime(taken, QRP_KEY_DELTIME, now + 3600);
            connector_add_to_user(smsc, taken, 0, 0);
        }
        ASSERT_EQ(ct_reschedule_message(ct, 0, id.c_str(), k.delay, nullptr), 0);
        QE *back = connector_queue_extractid(smsc, id.c_str(), "u", 0, nullptr);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->holduntil.tv_sec, now + k.delay) << k.delay;
        if (k.keeps_deltime)
            EXPECT_EQ(qe_option_gettime(back, QRP_KEY_DELTIME, 0), now + k.delay);
        else
            EXPECT_LE(qe_option_gettime(back, QRP_KEY_DELTIME, 0), 0) << k.delay;
        // The extracted entry is the test's to free, and the next round starts with an empty
        // queue.
        qe_free2(back, 0);
    }
    EXPECT_EQ(ct_reschedule_message(ct, 0, "nosuchid", 0, nullptr), 7);
    EXPECT_EQ(ct_reschedule_message(ct, 0, "nosuchid", 0, "nosuchconnector"), 7);
    connectorthread_free(ct);
}

TEST_F(QueueAdmin, MovingTwoIdsOfWhichOneIsQueuedMovesOne) {
    connectorchild_t *admin = child(in);
    login(admin, "u");
    std::string id = queue(smsc, "u");
    queue(smsc, "u");
    // The list points into id and at a literal, neither of which it may free, hence PBUF_NOFREE;
    // id must outlive the list.
    pbuf_t *wanted = pbuf_create(2, 2, PBUF_NOFREE);
    pbuf_append(wanted, const_cast<char *>(id.c_str()));
    pbuf_append(wanted, const_cast<char *>("gone-long-ago"));
    log.clear();
    // The result counts entries really moved: the unknown id is skipped without failing the call,
    // and the second entry stays because it was not asked for.
    EXPECT_EQ(connector_movemessages(admin, smsc, other, wanted), 1);
    pbuf_free(wanted);
    EXPECT_TRUE(log.contains("messages moved 1 by user u"));
    EXPECT_EQ(queued(smsc), 1);
    EXPECT_EQ(ids(other), std::vector<std::string>{id});
}

TEST_F(QueueAdmin, MovingWithoutIdsTakesOnlyTheCallersOwn) {
    connectorchild_t *user = child(in);
    login(user, "u");
    queue(smsc, "u");
    queue(smsc, "someone");
    queue(smsc, "u");
    // A null list stands for all entries of the session's user: two of the three move and the one
    // of "someone" stays.
    EXPECT_EQ(connector_movemessages(user, smsc, other, nullptr), 2);
    EXPECT_EQ(queued(smsc), 1);
    EXPECT_EQ(queued(other), 2);
}

TEST_F(QueueAdmin, ListingKeepsTheLastMaxsizeAndCountsAll) {
    connectorchild_t *admin = child(in);
    accessuser_t *au = accessuser_create("root", "pw", ACCESS_PERMS_ADMIN);
    accounts.push_back(au);
    connector_set_au(admin, au);
    std::vector<std::string> all;
    // Even numbers go to "v" and odd ones to "u", 13 and 12 entries, so the listing with an empty
    // user name has to cover both.
    for (int i = 0; i < 25; i++) all.push_back(queue(smsc, i % 2 ? "u" : "v"));
    connectorthread_t *ct = connectorthread_create(admin, 0);
    std::vector<std::string> got;
    int n = connectorqueue_collect(
        ct, "smsc", "", 10,
        [](QE *qe, void *arg) {
            static_cast<std::vector<std::string> *>(arg)->push_back(qe_id_s(qe));
        },
        &got);
    EXPECT_EQ(n, 25);
    // With a limit of 10 the callback gets entries 15 to 24 in queue order, while the return value
    // still counts all 25.
    EXPECT_EQ(got, std::vector<std::string>(all.end() - 10, all.end()));
    EXPECT_EQ(queued(smsc), 25) << "a listing leaves the entries queued";
    // An outgoing connector keeps no per-user list.
    EXPECT_EQ(connectorqueue_collect(ct, "smsc", "u", 10, nullptr, nullptr), 0);
    connectorthread_free(ct);
}

TEST_F(QueueAdmin, FindForReplaceTakesOnlyTheSessionUsersPlainMessages) {
    connectorchild_t *owner = child(in);
    login(owner, "u");
    connectorchild_t *intruder = child(in);
    login(intruder, "x");
    std::string raw = queue(smsc, "u", "4670000001", "m1");
    {
        // The entry is changed off its list and put back before the other two are queued, so it
        // stands ahead of them and must be passed over because of its message type.
        QE *qe = connector_queue_extractid(smsc, raw.c_str(), "u", 0, nullptr);
        qe_option_replaceint(qe, QRP_KEY_MSGTYPE, 19);
        connector_add_to_user(smsc, qe, 0, 0);
    }
    std::string noid = queue(smsc, "u");
    std::string mine = queue(smsc, "u", "4670000001", "m1");
    // The first two cases fail on the user and on the source address. The third skips the typed
    // entry although it has the same message id. With flags 0 the id "m1" does not narrow the
    // search, so noid is found.
    struct Case {
        connectorchild_t *cc;
        int flags;
        const char *source;
        std::string expect;
    } cases[] = {
        {intruder, QE_MATCH_NEED_MESSAGEIDIN | QE_MATCH_NEED_SOURCEADDR, "123", ""},
        {owner, QE_MATCH_NEED_MESSAGEIDIN | QE_MATCH_NEED_SOURCEADDR, "999", ""},
        {owner, QE_MATCH_NEED_MESSAGEIDIN | QE_MATCH_NEED_SOURCEADDR, "123", mine},
        {owner, 0, nullptr, noid},
    };
    for (const Case &k : cases) {
        qe_match_t m;
        qe_match_init(k.cc, &m, nullptr, k.flags);
        m.id = const_cast<char *>("m1");
        m.source = const_cast<char *>(k.source);
        QE *qe = connector_find_qe(&m);
        EXPECT_EQ(qe ? std::string(qe_id_s(qe)) : std::string(), k.expect);
        if (qe) {
            EXPECT_EQ(m.target, smsc);
            // The found entry is put back, so that the next case and the final count have all
            // three.
            connector_addqe(m.target, qe);
        }
        // Both fields point at string literals, so they are reset before qe_match_clear gets the
        // structure.
        m.id = m.source = nullptr;
        qe_match_clear(&m);
    }
    EXPECT_EQ(queued(smsc), 3);
}

TEST_F(QueueAdmin, DeleteMessagesOfAConnector) {
    queue(smsc, "u");
    queue(smsc, "v");
    queue(smsc, "u");
    EXPECT_EQ(connector_deletemessages(nullptr, "u", 0), -1);
    // The 0 returned is a status and not a count, as two entries go here; the one of "v" is left
    // for the call with 1 as its last argument.
    EXPECT_EQ(connector_deletemessages(smsc, "u", 0), 0);
    EXPECT_EQ(queued(smsc), 1);
    EXPECT_EQ(connector_deletemessages(smsc, "", 1), 0);
    EXPECT_EQ(queued(smsc), 0);
}

}  // namespace
