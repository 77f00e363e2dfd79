// The route log without ROUTELOGDB: compact records in the route-status store, trimmed to
// ROUTELOGSIZE with the lowest ids going first, and nothing at all with ROUTELOGSIZE 0.
#include <gtest/gtest.h>

#include <string>

#include "connectors/routelog.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "stores/routestatus.h"
#include "services/kuvd.h"
#include "support/storedir.h"

namespace {

// Each test runs once per storage backend, which is chosen before the store is opened. Messages
// are recorded through routelog_add and read back through routelog_find, without any SQL. The size
// limit is a global that the tests change, so the teardown restores it after closing the log.
class RouteLogStatus : public ::testing::TestWithParam<int> {
   protected:
    kuvtest::StoreDir dir;

    void SetUp() override {
        qrp_init_options();
        routelogdb = 0;
        qeinfo_db_setbackend(GetParam());
        ASSERT_EQ(qeinfo_db_init(), 0);
    }
    void TearDown() override {
        routelog_destroy();
        routelog_maxsize = 100000;
    }

    static void received(const char *id, time_t start, const char *user = nullptr) {
        QE *qe = qe_create();
        qe_option_replace(qe, QRP_KEY_ID, id);
        qe_option_replacetime(qe, QRP_KEY_STARTSECS, start);
        if (user) qe_option_replace(qe, QRP_KEY_USERNAME, user);
        routelog_add(qe, QRP_STATUS_QUEUED, "out", 1, 1);
        qe_free0(qe);
    }

    static int status(const char *id) {
        routelogentry_t *e = routelog_find(id);
        // -1 stands for a missing record as well as for one without a status.
        int s = e ? qrp_oh_getint(e->oh, QRP_KEY_STATUS, -1) : -1;
        routelogentry_free(e);
        return s;
    }
};

TEST_P(RouteLogStatus, SizeLimitKeepsTheNewestIds) {
    routelog_maxsize = 3;
    time_t t = 1000;
    // Ids 9 to 12 are added under a limit of 3, so the fourth pushes out 9. Compared as text, "9"
    // would rank above "12" and stay, so the test also shows that ids are ordered as numbers.
    for (const char *id : {"9", "10", "11", "12"}) received(id, t++);
    EXPECT_EQ(status("9"), -1);
    for (const char *id : {"10", "11", "12"}) EXPECT_EQ(status(id), QRP_STATUS_QUEUED) << id;
}

TEST_P(RouteLogStatus, StatusOfAReportAndTheUser) {
    received("77", 1000, "alice");
    dlrinfo_t *info = dlrinfo_create();
    info->status = QRP_STATUS_DELIVERED;
    routelog_updatestatus("77", info);
    routelog_updatestatus("78", info);  // no record: none is made
    dlrinfo_free(info);
    routelogentry_t *e = routelog_find("77");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qrp_oh_getint(e->oh, QRP_KEY_STATUS, -1), QRP_STATUS_DELIVERED);
    // The status update must leave the recorded user in place.
    EXPECT_STREQ(qrp_oh_get(e->oh, QRP_KEY_USERNAME), "alice");
    routelogentry_free(e);
    EXPECT_EQ(routelog_find("78"), nullptr);
    EXPECT_EQ(routelog_find(nullptr), nullptr);
}

TEST_P(RouteLogStatus, SizeZeroRecordsNothing) {
    routelog_maxsize = 0;
    received("5", 1000);
    EXPECT_EQ(routelog_find("5"), nullptr);
    // Raising the limit before looking again shows that the message was never stored, not merely
    // hidden while the limit was 0.
    routelog_maxsize = 10;
    EXPECT_EQ(routelog_find("5"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Backends, RouteLogStatus, ::testing::Values(BACKEND_TC, BACKEND_LEVELDB));

}  // namespace
