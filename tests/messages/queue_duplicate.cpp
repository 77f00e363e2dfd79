// A copy of a queue entry (qe_duplicate): every value of the original, memory of its own, and
// none of what stays with the original. Every field of the entry is set to a value of its own,
// so that a field a copy drops shows as the default it kept.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "connectors/proxy.h"
#include "foundation/memory.h"
#include "foundation/url.h"
#include "messages/keyword.h"
#include "messages/mm1.h"
#include "messages/queue.h"
#include "support/logcapture.h"

namespace {

// The keys of the entry's own text and number fields.
constexpr int kTextKeys[] = {
    QRP_KEY_SOURCEADDR,      QRP_KEY_SOURCESUBADDRESS, QRP_KEY_DESTADDR,
    QRP_KEY_MESSAGE,         QRP_KEY_USERNAME,         QRP_KEY_ROUTE,
    QRP_KEY_CONNECTOR,       QRP_KEY_SMSCID,           QRP_KEY_ORIGSOURCEADDR,
    QRP_KEY_ORIGDESTADDR,    QRP_KEY_CHARGE,           QRP_KEY_CHARGE_COST,
    QRP_KEY_CHARGE_RESELLER,
};
constexpr int kNumberKeys[] = {
    QRP_KEY_SOURCEADDRTON,
    QRP_KEY_SOURCEADDRNPI,
    QRP_KEY_DESTADDRTON,
    QRP_KEY_DESTADDRNPI,
    QRP_KEY_VP,
    QRP_KEY_DLR,
    QRP_KEY_MSGTYPE,
    QRP_KEY_MSGCLASS,
    QRP_KEY_CHARCODE,
    QRP_KEY_PRIORITY,
    QRP_KEY_SMSCOP,
    QRP_KEY_MESSAGEMODE,
    QRP_KEY_STATUS,
    QRP_KEY_STARTSECS,
    QRP_KEY_STARTMSECS,
    QRP_KEY_DCS,
    QRP_KEY_QPRIORITY,
    QRP_KEY_PDUSEQMAX,
};

qrp_option_t *text_field(QE *qe, int key) {
    return reinterpret_cast<qrp_option_t *>(reinterpret_cast<char *>(qe) +
                                            qe_text_field_offset(key));
}

qe_intfield_t *number_field(QE *qe, int key) {
    return reinterpret_cast<qe_intfield_t *>(reinterpret_cast<char *>(qe) +
                                             qe_number_field_offset(key));
}

std::string text_of(const vbuf_t *b) {
    return b->ptr ? std::string(b->ptr, b->len) : std::string();
}

// Whether p points into the block of the entry qe (the entry itself and what follows it).
bool inside(const QE *qe, const void *p) {
    auto at = reinterpret_cast<uintptr_t>(p), start = reinterpret_cast<uintptr_t>(qe);
    return at >= start && at < start + 2048;
}

struct OpData {
    std::string text;
};

void *opdata_dup(void *p) {
    return new OpData(*static_cast<OpData *>(p));
}

void opdata_free(void *p) {
    delete static_cast<OpData *>(p);
}

void proxydata_release(void *p) {
    zot_free(p);
}

void answer_report(connectorchild_t *, QE *, int) {}
void answer_entry(connectorchild_t *, QE *, int) {}

// What an entry's text field is expected to hold: its text, state and marks.
struct TextValue {
    int key;
    std::string text;
    qrp_state_t state;
    uint8_t flags;
};

// A stand-in for the engine's destination domain, which qe_free0 never touches.
int domain_marker;

// An entry whose every field holds a value of its own (message: the text of its message).
QE *filled_entry(const std::string &message, std::vector<TextValue> *texts) {
    QE *qe = qe_create_at(1000000);
    qe->npdusacked = 3;
    qe->npdusnaked = 5;
    qe->endmsecs = 321;
    qe->flags = QE_FLAG_MERGING | 0x10;
    qe->instance = 7;
    qe_set_id(qe, 991);
    qe->deltime = 1000001;
    qe->holduntil = {1000002, 3};
    qe->preferredroute = pbuf_create(4, 4, nullptr);
    pbuf_append(qe->preferredroute, xstrdup("route"));
    qe->tries = 4;
    qe->wants_dlr = 0x13;
    qe->endsecs = 1000004;
    qe->domaininfo = reinterpret_cast<struct domaininfo_t *>(&domain_marker);
    qe->parts = pbuf_create(4, 4, (pbuf_freefunc_t)qe_free0);
    pbuf_append(qe->parts, qe_create_at(5));
    qe->dlr_post_response = answer_report;
    qe->post_response = answer_entry;
    qe->url = url_create("http://127.0.0.1:1/report");
    qe->dlr_proxydata = xstrdup("report proxy");
    qe->entryinfo = proxyentryinfo_create(nullptr);
    qe->mms = mms_create();
    qe->proxydata = xstrdup("proxy");
    qe->proxydata_free = proxydata_release;
    qe->op = new OpData{"driver data"};
    qe->op_dup = opdata_dup;
    qe->op_free = opdata_free;
    qe->retry_offset = 55;
    qe->op_after_unlock = QE_OP_AFTER_SEND;
    qe->profdata.start = {8, 9};
    qe->merged_parts = pbuf_create(4, 4, PBUF_NOFREE);
    pbuf_append(qe->merged_parts, qe);
    qe->fetched_for = xstrdup("fetcher");
    qe->ldb_mark = 4242;
    qe->dlr_ref = 77;

    // Texts inline, beyond the inline store and (the message) in or beyond the block's room;
    // states of every kind, one deleted.
    int n = 0;
    for (int key : kTextKeys) {
        std::string text = key == QRP_KEY_MESSAGE ? message
                           : n % 2 ? "text " + std::to_string(key) + " beyond sixteen bytes"
                                   : std::to_string(key);
        qe_option_add2(qe, key, text.data(), static_cast<int>(text.size()));
        qrp_option_t *f = text_field(qe, key);
        f->state = n % 3 == 0 ? QRP_STATE_NEW : n % 3 == 1 ? QRP_STATE_SAVED : QRP_STATE_UPDATED;
        n++;
    }
    qe_option_delete(qe, QRP_KEY_CHARGE_RESELLER);
    for (int key : kTextKeys) {
        qrp_option_t *f = text_field(qe, key);
        texts->push_back({key, text_of(&f->vbuf), f->state, f->flags});
    }
    n = 0;
    for (int key : kNumberKeys) {
        qe_option_replaceint(qe, key, 100 + n);
        number_field(qe, key)->state = n % 2 ? QRP_STATE_SAVED : QRP_STATE_UPDATED;
        n++;
    }
    qe_option_delete(qe, QRP_KEY_SMSCOP);

    qe_option_addint(qe, QRP_KEY_SOURCEPORT, 81);
    qe_option_addint(qe, QRP_KEY_DESTPORT, 80);
    qe->udh_state = QRP_STATE_SAVED;
    qe->udh_flags = QE_UDH_FLAG_FAILED;
    qe_option_add(qe, QRP_KEY_REMOTEIP, "127.0.0.1");
    qe_option_add(qe, QRP_KEY_XUSERNAME, "a user name longer than sixteen bytes");
    qe_option_add(qe, QRP_KEY_SUBJECT, "a subject");
    qe_option_add_custom(qe, "X-Extra", 7, "extra value", 11);
    qe_option_add(qe, QRP_KEY_KEYWORD, "gone");
    qe_option_delete(qe, QRP_KEY_KEYWORD);
    qe->oh.flags = 0x5a;
    return qe;
}

// The live options of an entry's list, as key=text.
std::vector<std::string> list_options(const QE *qe) {
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(&qe->oh.options); i++) {
        auto *o = static_cast<const qrp_option_t *>(pbuf_getat(&qe->oh.options, i));
        if (o && o->key > 0 && !qrp_option_isdeleted(o))
            out.push_back(std::to_string(o->key) + "=" + text_of(&o->vbuf));
    }
    return out;
}

// What the copy holds of its own, checked again once the original is gone.
void expect_owned(QE *copy, const std::vector<TextValue> &texts,
                  const std::vector<std::string> &list) {
    for (const TextValue &t : texts) {
        SCOPED_TRACE("text field " + std::to_string(t.key));
        qrp_option_t *f = text_field(copy, t.key);
        EXPECT_EQ(f->key, t.key);
        EXPECT_EQ(text_of(&f->vbuf), t.text);
        EXPECT_EQ(f->state, t.state);
        EXPECT_EQ(f->flags, t.flags);
        EXPECT_EQ(f->vbuf.ptr[f->vbuf.len], 0);
    }
    EXPECT_EQ(text_of(&copy->remoteip), "127.0.0.1");
    EXPECT_EQ(text_of(&copy->xusername), "a user name longer than sixteen bytes");
    ASSERT_NE(copy->udh, nullptr);
    EXPECT_EQ(copy->udh->sourceport, 81);
    EXPECT_EQ(copy->udh->destport, 80);
    EXPECT_EQ(list_options(copy), list);
    ASSERT_NE(copy->op, nullptr);
    EXPECT_EQ(static_cast<OpData *>(copy->op)->text, "driver data");
}

class QueueDuplicate : public ::testing::Test {
   protected:
    kuvtest::LogCapture log;
};

// A message in the block's room and one beyond it.
TEST_F(QueueDuplicate, CopiesEveryValueAndOwnsItsMemory) {
    // The fields this test sets: an entry that grows has its new field set and checked here,
    // and qe_duplicate says whether a copy keeps it.
    ASSERT_EQ(sizeof(QE), 1536u) << "the entry has a new field: set it in filled_entry, check "
                                    "it here and say in qe_duplicate whether a copy keeps it";
    for (size_t len : {size_t{100}, size_t{400}}) {
        SCOPED_TRACE("message of " + std::to_string(len) + " bytes");
        std::string message;
        for (size_t i = 0; i < len; i++) message += static_cast<char>('a' + i % 26);
        std::vector<TextValue> texts;
        QE *org = filled_entry(message, &texts);
        const std::vector<std::string> org_list = list_options(org);
        ASSERT_EQ(org_list.size(), 2u);  // the subject and the named option
        QE *copy = qe_duplicate(org);
        ASSERT_NE(copy, nullptr);

        // Plain values, kept.
        EXPECT_EQ(copy->npdusacked, 3);
        EXPECT_EQ(copy->npdusnaked, 5);
        EXPECT_EQ(copy->endmsecs, 321);
        EXPECT_EQ(copy->flags, QE_FLAG_MERGING | 0x10);
        EXPECT_EQ(copy->instance, 7);
        EXPECT_EQ(copy->deltime, 1000001);
        EXPECT_EQ(copy->holduntil.tv_sec, 1000002);
        EXPECT_EQ(copy->holduntil.tv_usec, 3);
        EXPECT_EQ(copy->tries, 4);
        EXPECT_EQ(copy->wants_dlr, 0x13);
        EXPECT_EQ(copy->endsecs, 1000004);
        EXPECT_EQ(copy->retry_offset, 55);
        EXPECT_EQ(copy->profdata.start.tv_sec, 8);
        EXPECT_EQ(copy->profdata.start.tv_nsec, 9);
        EXPECT_EQ(copy->udh_state, QRP_STATE_SAVED);
        EXPECT_EQ(copy->udh_flags, QE_UDH_FLAG_FAILED);
        // The records the original's sender waits for are the copy's records too.
        EXPECT_EQ(copy->ldb_mark, 4242);
        for (int key : kNumberKeys) {
            SCOPED_TRACE("number field " + std::to_string(key));
            EXPECT_EQ(
                memcmp(number_field(copy, key), number_field(org, key), sizeof(qe_intfield_t)), 0);
        }
        EXPECT_TRUE(number_field(copy, QRP_KEY_SMSCOP)->flags & QRP_OPTION_DELETED);
        EXPECT_EQ(qe_option_getint(copy, QRP_KEY_QPRIORITY, -1),
                  qe_option_getint(org, QRP_KEY_QPRIORITY, -2));

        // A message of its own: no id, no report record, none of what stays with the original.
        EXPECT_EQ(copy->id_private, 0);
        EXPECT_EQ(std::string(copy->id_s, sizeof copy->id_s), std::string(sizeof copy->id_s, 0));
        EXPECT_EQ(copy->dlr_ref, 0u);
        EXPECT_EQ(copy->preferredroute, nullptr);
        EXPECT_EQ(copy->domaininfo, nullptr);
        EXPECT_EQ(copy->parts, nullptr);
        EXPECT_EQ(copy->merged_parts, nullptr);
        EXPECT_EQ(copy->dlr_post_response, nullptr);
        EXPECT_EQ(copy->post_response, nullptr);
        EXPECT_EQ(copy->url, nullptr);
        EXPECT_EQ(copy->dlr_proxydata, nullptr);
        EXPECT_EQ(copy->entryinfo, nullptr);
        EXPECT_EQ(copy->mms, nullptr);
        EXPECT_EQ(copy->proxydata, nullptr);
        EXPECT_EQ(copy->proxydata_free, nullptr);
        EXPECT_EQ(copy->fetched_for, nullptr);
        EXPECT_EQ(copy->op_after_unlock, QE_OP_NONE);

        // Its own lock, texts, buffers, header, list and protocol data.
        ASSERT_NE(copy->lock, nullptr);
        EXPECT_NE(copy->lock, org->lock);
        EXPECT_TRUE(inside(copy, copy->lock));
        for (int key : kTextKeys) {
            SCOPED_TRACE("text field " + std::to_string(key));
            const vbuf_t *b = &text_field(copy, key)->vbuf;
            EXPECT_NE(b->ptr, text_field(org, key)->vbuf.ptr);
            EXPECT_FALSE(inside(org, b->ptr));
        }
        EXPECT_NE(copy->remoteip.ptr, org->remoteip.ptr);
        EXPECT_NE(copy->xusername.ptr, org->xusername.ptr);
        EXPECT_NE(copy->udh, org->udh);
        EXPECT_NE(copy->oh.options.ptr, org->oh.options.ptr);
        EXPECT_EQ(copy->oh.flags, 0x5a);
        // The deleted option of the list stays behind.
        EXPECT_EQ(list_options(copy), org_list);
        EXPECT_EQ(pbuf_size(&copy->oh.options), static_cast<int>(org_list.size()));
        EXPECT_NE(copy->op, org->op);
        EXPECT_EQ(copy->op_dup, opdata_dup);
        EXPECT_EQ(copy->op_free, opdata_free);
        expect_owned(copy, texts, org_list);

        // The original gone, with all it owns, the copy is whole.
        qe_free0(org);
        expect_owned(copy, texts, org_list);
        qe_free0(copy);
    }
}

}  // namespace
