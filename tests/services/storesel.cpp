// Which back end a store gets from its own key, BACKEND or its default, and how names that
// are not back ends are refused: database profiles with their own message, named services
// taken only by the queue-entry store, anything else as an unknown storage profile. The
// refusals go to standard output here (no start-up pipe, no echo of log lines).
#include <gtest/gtest.h>

#include <string>

#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "services/kuvd.h"
#include "stores/db.h"
#include "support/services.h"
#include "support/testdir.h"

namespace {

void no_driver(dbprofile_t *) {}

service_t *handed_service = nullptr;
int handed_backend = -1;
void take_service(service_t *s) {
    handed_service = s;
}
void take_backend(backend_t b) {
    handed_backend = b;
}

class StoreSelection : public ::testing::Test {
   protected:
    void SetUp() override {
        dynconf3_init();
        db_add_registrar(DB_TYPE_MYSQL, "MYSQL", no_driver);
        handed_service = nullptr;
        handed_backend = -1;
    }
    void TearDown() override {
        dynconf3_discard(dc_);
        db_destroy();
        db_clear_registrars();
        dynconf3_destroy();
        kuvtest::service_clear();
    }
    void load(const std::string &cfg) {
        dir_.write("server.cfg", cfg);
        dc_ = dynconf3_new();
        ASSERT_NE(dc_, nullptr);
        ASSERT_EQ(db_createall(dc_), 0);
    }
    // backend_from_key with both reports requested, and what it printed.
    std::pair<backend_t, std::string> choose(int key, backend_t def, bool reports = true) {
        dbprofile_t *profile = nullptr;
        service_t *service = nullptr;
        testing::internal::CaptureStdout();
        backend_t b = backend_from_key(dc_, key, def, reports ? &profile : nullptr,
                                       reports ? &service : nullptr);
        return {b, testing::internal::GetCapturedStdout()};
    }
    kuvtest::TestDir dir_;
    dynconf3_t *dc_ = nullptr;
};

TEST_F(StoreSelection, OwnKeyThenBackendThenDefault) {
    load("BACKEND=LEVELDB\nBACKEND_DLR=TC\nBACKEND_SAT=FILE\n");
    struct Case {
        int key;
        backend_t def, want;
    };
    const Case cases[] = {
        {CONF_BACKEND_SCTS, BACKEND_TC, BACKEND_LEVELDB},  // BACKEND covers the time stamps
        {CONF_BACKEND_KWSTORE, BACKEND_TC, BACKEND_LEVELDB},
        {CONF_BACKEND_DLR, BACKEND_LEVELDB, BACKEND_TC},
        {CONF_BACKEND_SAT, BACKEND_LEVELDB, BACKEND_TC},
    };
    for (const Case &c : cases) {
        auto [b, out] = choose(c.key, c.def);
        EXPECT_EQ(b, c.want) << c.key;
        EXPECT_EQ(out, "");
    }
    dynconf3_discard(dc_);
    load("");
    EXPECT_EQ(choose(CONF_BACKEND_SCTS, BACKEND_TC).first, BACKEND_TC);
    EXPECT_EQ(choose(CONF_BACKEND_QE, BACKEND_LEVELDB).first, BACKEND_LEVELDB);
    EXPECT_EQ(kuv_backend_set(dc_, CONF_BACKEND_SCTS, BACKEND_TC, nullptr, take_backend), 0);
    EXPECT_EQ(handed_backend, BACKEND_TC);
}

TEST_F(StoreSelection, NamesThatAreNoBackEnds) {
    load(
        "BACKEND_KWSESSION=leveldb\nBACKEND_QE=queue\nBACKEND_DLR=queue\nBACKEND_SEQNO=queue\n"
        "BACKEND_QEINFO=sql\n"
        "DB sql <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=1\n>\n");
    kuvtest::service_add("queue", "http://127.0.0.1:1/");

    auto kw = choose(CONF_BACKEND_KWSESSION, BACKEND_LEVELDB);
    EXPECT_EQ(kw.first, BACKEND_NONE);
    EXPECT_EQ(kw.second, "kuvd: Can't find storage profile `leveldb'\n");

    auto info = choose(CONF_BACKEND_QEINFO, BACKEND_LEVELDB);
    EXPECT_EQ(info.first, BACKEND_NONE);
    EXPECT_EQ(info.second, "kuvd: DB type MYSQL as storage backend is not supported\n");

    // The message id sequence takes no service: the name is unknown to it.
    auto seq = choose(CONF_BACKEND_SEQNO, BACKEND_LEVELDB, false);
    EXPECT_EQ(seq.first, BACKEND_NONE);
    EXPECT_EQ(seq.second, "kuvd: Can't find storage profile `queue'\n");

    // Only the queue-entry store can be handed to a service.
    EXPECT_EQ(kuv_backend_set(dc_, CONF_BACKEND_QE, BACKEND_LEVELDB, take_service, take_backend),
              0);
    EXPECT_NE(handed_service, nullptr);
    EXPECT_EQ(handed_backend, -1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kuv_backend_set(dc_, CONF_BACKEND_DLR, BACKEND_LEVELDB, nullptr, take_backend), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kuvd: BACKEND 350 does not support services\n");
    EXPECT_EQ(handed_backend, -1);
}

}  // namespace
