// The decoded message record: unset values, and what freeing it leaves alone.
#include <gtest/gtest.h>
#include <stdint.h>

#include "connectors/qeutil.h"
#include "foundation/memory.h"
#include "foundation/vbuf.h"
#include "messages/mm1.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "webmail/webmail.h"

namespace {

TEST(MessageRecord, NewRecordHasTheUnsetValues) {
    message_t *m = message_create();
    ASSERT_NE(m, nullptr);
    // The fields are copied into arrays so that one loop checks each group. Unset is -1 for
    // addresses, ports and concatenation, INT32_MIN for vp and 0 for the rest. The option holder
    // exists from the start but is empty.
    const int minus_one[] = {m->concatsmsmax,   m->concatsmsref,   m->concatsmsseq,
                             m->destaddr_npi,   m->destaddr_ton,   m->destport,
                             m->sourceaddr_npi, m->sourceaddr_ton, m->sourceport};
    for (int v : minus_one) EXPECT_EQ(v, -1);
    EXPECT_EQ(m->vp, INT32_MIN);
    const int zero[] = {m->charcode,    m->dcs,      m->dlr,        m->flags,  m->len,
                        m->messagetype, m->msgclass, m->protocolid, m->status, m->udhlen};
    for (int v : zero) EXPECT_EQ(v, 0);
    EXPECT_EQ(m->deltime, 0);
    ASSERT_NE(m->oh, nullptr);
    EXPECT_EQ(qrp_oh_noptions(m->oh), 0);
    message_free(m);
}

TEST(MessageRecord, FreeingLeavesTheEntrysMmsBody) {
    QE *qe = qe_create();
    qe->mms = mms_create();
    message_t *m = message_create();
    m->qe = qe;
    // The message only borrows this body: it is the same pointer as the entry's. The strings and
    // the buffer below are separate allocations.
    m->mmsbody = qe->mms;
    m->receipt = xstrdup("r-1");
    m->itemid = xstrdup("item");
    m->message = vbuf_createbuf("hi");
    message_free_ptr(&m);
    EXPECT_EQ(m, nullptr);
    ASSERT_NE(qe->mms, nullptr);
    // Writing through the pointer makes a body freed too early visible to a memory checker.
    mms_setpriority(qe->mms, 1);  // still the entry's, alive
    qe_free(qe);
}

// Covers both a null argument and the address of a null pointer. Getting to the end without a
// crash is the result.
TEST(MessageRecord, FreeAcceptsNone) {
    message_free(nullptr);
    message_free_ptr(nullptr);
    message_t *none = nullptr;
    message_free_ptr(&none);
    message_destroy(nullptr);
    SUCCEED();
}

}  // namespace
