// The HLR lookup registry: a report's result reaches the request waiting for its id once,
// a reply after the waiter gave up is dropped, and replies racing give-ups touch no queue
// that is gone (run under ASan); the mapping of results to error codes and texts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/list.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "support/lists.h"
#include "webmail/hlrlookup.h"

namespace {

QE *report(const std::string &id, int status, const char *reason) {
    QE *qe = qe_create();
    qe_option_add(qe, QRP_KEY_MESSAGEIDIN, id.c_str());
    qe_option_addint(qe, QRP_KEY_STATUS, status);
    if (reason) qe_option_add(qe, QRP_KEY_REASONTEXT, reason);
    qe_option_add(qe, QRP_KEY_MCC, "240");
    qe_option_add(qe, QRP_KEY_MNC, "01");
    return qe;
}

class HlrLookup : public ::testing::Test {
   protected:
    void SetUp() override {
        kuvtest::register_list_types();
        hlr_init();
    }
    void TearDown() override { hlr_cleanup(); }
};

TEST_F(HlrLookup, ReplyReachesItsWaiterOnce) {
    list_t *q = hlrlookup_respq_create();
    ASSERT_EQ(hlrlookup_register("L1", q), 0);
    // A second registration under an id that is still waiting is refused with -1 and does not
    // disturb the first, whose reply still arrives on q below.
    EXPECT_EQ(hlrlookup_register("L1", q), -1);
    // The reason goes in as the text "61" under REASONTEXT and has to come out as the integer 61
    // under REASON.
    QE *qe = report("L1", QRP_STATUS_FAILED, "61");
    hlrlookup_reply(nullptr, qe);
    hlrlookup_reply(nullptr, qe);  // the registration is used up: nothing more is posted
    // The event is freed before the result is read, so the result must hold its own copies of the
    // MCC and MNC strings.
    qe_free0(qe);
    auto *res = static_cast<qrp_oh_t *>(list_timed_extractfirst(q, 1000));
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(qrp_oh_getint(res, QRP_KEY_STATUS, -1), QRP_STATUS_FAILED);
    EXPECT_EQ(qrp_oh_getint(res, QRP_KEY_REASON, -1), 61);
    EXPECT_STREQ(qrp_oh_get(res, QRP_KEY_MCC), "240");
    EXPECT_STREQ(qrp_oh_get(res, QRP_KEY_MNC), "01");
    EXPECT_EQ(qrp_oh_get(res, QRP_KEY_MSC), nullptr);
    qrp_options_free(res);
    EXPECT_EQ(list_size(q), 0);
    EXPECT_EQ(hlrlookup_get_respq("L1", 2), nullptr);
    list_destroy(q);
}

TEST_F(HlrLookup, ReplyAfterGiveUpIsDropped) {
    list_t *q = hlrlookup_respq_create();
    ASSERT_EQ(hlrlookup_register("L2", q), 0);
    // Null means that no reply had come in yet. The queue may be destroyed only after the give-up,
    // because until then a reply could still find it by id.
    EXPECT_EQ(hlrlookup_giveup("L2", q), nullptr);
    list_destroy(q);
    QE *qe = report("L2", QRP_STATUS_DELIVERED, nullptr);
    hlrlookup_reply(nullptr, qe);  // nobody waits: nothing is touched, nothing leaks
    qe_free0(qe);
    // A report without MESSAGEIDIN names no lookup.
    QE *bare = qe_create();
    hlrlookup_reply(nullptr, bare);
    qe_free0(bare);
}

TEST_F(HlrLookup, RepliesRacingGiveUps) {
    const int kLookups = 400;
    std::atomic<int> got{0}, next{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 4; t++)
        waiters.emplace_back([&] {
            // The atomic next++ gives each index to one thread, so no id is registered twice.
            // Every thread leaves on its first value of 400 or above, which takes next to 404.
            for (int i; (i = next++) < kLookups;) {
                std::string id = "R" + std::to_string(i);
                list_t *q = hlrlookup_respq_create();
                hlrlookup_register(id.c_str(), q);
                // The wait cycles through 1, 2 and 3, so replies land before, during and after the
                // time-outs. If the replier passes an id before it is registered, that waiter just
                // times out.
                void *res = list_timed_extractfirst(q, 1 + i % 3);
                // A reply can arrive between the time-out and this call. The give-up then returns
                // it, and the waiter owns and frees it like one taken from the queue.
                if (!res) res = hlrlookup_giveup(id.c_str(), q);
                list_destroy(q);
                if (res) got++;
                qrp_options_free(static_cast<qrp_oh_t *>(res));
            }
        });
    std::thread replier([&] {
        for (int i = 0; i < kLookups; i++) {
            QE *qe = report("R" + std::to_string(i), QRP_STATUS_DELIVERED, nullptr);
            hlrlookup_reply(nullptr, qe);
            qe_free0(qe);
        }
    });
    // The threads use locals of this test by reference, and destroying a joinable std::thread ends
    // the program, so both joins come before the count is read.
    for (auto &w : waiters) w.join();
    replier.join();
    // How many replies arrive depends on timing, so only the upper bound is fixed and even 0 would
    // pass.
    EXPECT_LE(got.load(), kLookups);
}

TEST(HlrResult, CodesAndTexts) {
    struct Case {
        int status, reason, code;
    } cases[] = {
        {QRP_STATUS_DELIVERED, 0, 0}, {QRP_STATUS_FAILED, 1, 5},  {QRP_STATUS_FAILED, 61, 8},
        {QRP_STATUS_FAILED, 0, 6},    {QRP_STATUS_EXPIRED, 0, 7}, {QRP_STATUS_REJECTED, 0, 8},
        {QRP_STATUS_UNKNOWN, 0, 3},
    };
    // For a failed status the reason picks the code: 1 gives 5, 61 gives 8 and 0 gives 6. The
    // other statuses are tried with reason 0 only.
    for (const Case &c : cases)
        EXPECT_EQ(hlr_result_code(c.status, c.reason), c.code) << c.status << " " << c.reason;
    const char *texts[] = {"Unknown error",  "Unknown subscriber", "Invalid user credentials",
                           "Lookup failed",  "Out of credits",     "Absent subscriber",
                           "Invalid MSISDN", "Lookup timed out",   "Call barred"};
    for (int code = 0; code <= 8; code++)
        EXPECT_STREQ(http_hlrlookup_error_text(code), texts[code]);
    // 9 is the first code past the table and falls back to the text of code 0.
    EXPECT_STREQ(http_hlrlookup_error_text(9), "Unknown error");
}

}  // namespace
