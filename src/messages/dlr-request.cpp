// Report tracking: report requests, from the message's enqueue (dlr_add) through its
// submission (dlr_setsubmitted_or_fake) to the SMSC's acceptance with the SMSC id (dlr_update).
// It owns nothing of its own: a request makes its record in one block and files it in the
// shard of its message id, under that shard's lock (dlr-state.h), and keeps in the entry where
// it was filed (QE.dlr_ref) for its submission and the SMSC's answer to try first. An SMSC id
// that comes while another operation holds the record waits in the shard until its release.
// Failures: dlr_add refuses a record past DLRSSIZE_REJECT (DLR_RESULT_TOO_MANY, none made); an
// SMSC id that another message already has is a warning in the general log (repeats counted).
#include "messages/dlr.h"

#include <string.h>

#include <atomic>
#include <set>
#include <string>
#include <string_view>

#include "connectors/connector.h"
#include "foundation/lock.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/util.h"
#include "messages/dlr-log.h"
#include "messages/dlr-state.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/access.h"
#include "stores/dlr-db.h"

using namespace dlrstate;

/* ---- report requests ---- */

namespace {

char *qe_dupopt(QE *qe, int key) {
    int len = 0;
    const char *v = qe_option_get2(qe, key, &len);
    if (!v) return nullptr;
    char *s = static_cast<char *>(zot_malloc(static_cast<size_t>(len) + 1));
    memcpy(s, v, static_cast<size_t>(len));
    s[len] = 0;
    return s;
}

bool qe_has(QE *qe, int key) {
    int len = 0;
    return qe_option_get2(qe, key, &len) != nullptr;
}

// A text a new record is made with: absent (p NULL) or n bytes.
struct Text {
    const char *p = nullptr;
    size_t n = 0;
};

Text text_of(const char *p) {
    return p ? Text{p, strlen(p)} : Text{};
}

Text option_text(QE *qe, int key) {
    int len = 0;
    const char *v = qe_option_get2(qe, key, &len);
    return v ? Text{v, static_cast<size_t>(len)} : Text{};
}

// The texts of a record made by dlr_add0, by the field each goes to.
struct BlockTexts {
    enum {
        ID,
        DESTADDR,
        DESTIN,
        SOURCEADDR,
        SOURCEIN,
        XUSERNAME,
        PLUGINARG,
        KEYWORDIN,
        ROUTE,
        REMOTEIP,
        CONNECTORNAME,
        DLRADDRESS,
        DLRPID,
        COUNT
    };
    Text t[COUNT];
    void of(int field, Text v) { t[field] = v; }
};

// A record made in one block: the record, its two addresses with their buffers, then the
// texts. Most records live a few seconds and are made and freed by different threads: one
// block is one allocation and one free where a block per text made fourteen of each.
struct RecordBlock {
    dlr_t rec;
    typed_address_t addr[2];
    vbuf_t addrtext[2];
};

dlr_t *make_block(const BlockTexts &t) {
    size_t texts = 0;
    for (const Text &x : t.t)
        if (x.p) texts += x.n + 1;
    size_t len = sizeof(RecordBlock) + texts;
    auto *b = static_cast<RecordBlock *>(zot_malloc(len));
    memset(b, 0, sizeof(RecordBlock));
    dlr_t *d = &b->rec;
    d->blocklen = static_cast<uint32_t>(len);
    d->delay = st().settings.dlr_delay;
    qrp_oh_init_empty(&d->options);
    char *at = reinterpret_cast<char *>(b + 1);
    auto put = [&](int field) -> char * {
        const Text &x = t.t[field];
        if (!x.p) return nullptr;
        char *p = at;
        if (x.n) memcpy(p, x.p, x.n);
        p[x.n] = 0;
        at += x.n + 1;
        return p;
    };
    auto address = [&](int which, int field) {
        typed_address_t *ta = &b->addr[which];
        vbuf_t *vb = &b->addrtext[which];
        size_t n = t.t[field].n;
        char *p = put(field);
        vbuf_initbuf(vb, p, n + 1);
        memcpy(p, t.t[field].p, n);  // vbuf_initbuf ended the storage at its first byte
        p[n] = 0;
        vb->len = static_cast<uint32_t>(n);
        ta->address = vb;
        return ta;
    };
    d->id = put(BlockTexts::ID);
    d->destaddr = put(BlockTexts::DESTADDR);
    d->destaddrin = address(1, BlockTexts::DESTIN);
    d->sourceaddr = put(BlockTexts::SOURCEADDR);
    d->sourceaddrin = address(0, BlockTexts::SOURCEIN);
    d->xusername = put(BlockTexts::XUSERNAME);
    d->pluginarg = put(BlockTexts::PLUGINARG);
    d->keywordin = put(BlockTexts::KEYWORDIN);
    d->route = put(BlockTexts::ROUTE);
    d->remoteip = put(BlockTexts::REMOTEIP);
    d->connectorname = put(BlockTexts::CONNECTORNAME);
    d->dlraddress = put(BlockTexts::DLRADDRESS);
    d->dlrpid = put(BlockTexts::DLRPID);
    return d;
}

// An address of a block record takes its type and plan, logged as typed_address_set logs.
void set_block_address(typed_address_t *ta, int ton, int npi) {
    ta->ton = ton;
    ta->npi = npi;
    DLOG(XLOG_DEBUG2, "%s: save address `%s' ton %d npi %d\n", __func__, vbuf_tostring(ta->address),
         ton, npi);
}

struct AddOptArg {
    dlr_t *dlr;
};

void add_option(qrp_option_t *o, void *argp) {
    dlr_t *d = static_cast<AddOptArg *>(argp)->dlr;
    switch (o->key) {
        case QRP_KEY_IMSI:
        case QRP_KEY_MCC:
        case QRP_KEY_MNC:
        case QRP_KEY_MSC:
            qrp_oh_add0(&d->options, qrp_option_dup(o));
            break;
        case QRP_KEY_PART_ID: {
            const char *v = qrp_option_get(o);
            if (!d->parts) d->parts = pbuf_create(4, 8, nullptr);
            pbuf_append(d->parts, xstrdup(nn(v)));
            DLOG(XLOG_DEBUG2, "%s: dlr for id %s now got %d extra parts: %s\n", __func__, nn(d->id),
                 pbuf_size(d->parts), nn(v));
            if (d->keywordin && v && strcmp(d->keywordin, v) == 0) {
                free_text(d, d->keywordin);
                d->keywordin = nullptr;
            }
            break;
        }
        default:
            break;
    }
}

// The ORIGINAL_CHARGE text of a message, or empty when the message carries none.
std::string charge_text(QE *qe) {
    const char *charge = qe_option_get(qe, QRP_KEY_CHARGE);
    int pdus = qe_option_getint(qe, QRP_KEY_PDUSEQMAX, 0);
    if (!nonempty(charge) || pdus == 0) return std::string();
    return std::to_string(pdus) + "*" + charge;
}

}  // namespace

extern "C" {

int dlr_allow_new(void) {
    int reject = st().reject.load(std::memory_order_relaxed);
    if (reject < 0) return 1;
    return total_expires() < reject ? 1 : 0;
}

const char *dlr_get_kuv_id(QE *qe) {
    if (!qe) return nullptr;
    const char *v = qe_option_get(qe, QRP_KEY_PART_ID);
    if (nonempty(v)) return v;
    v = qe_option_get(qe, QRP_KEY_MESSAGEIDIN);
    if (nonempty(v)) return v;
    return qe_id_s(qe);
}

namespace {

// How long a report record waits for its report when the connector sets no DLREXPIRES, in
// seconds: 73 hours.
constexpr int kDlrExpiresDefaultSeconds = 262800;

// dlr_add0; refto (when given) is the message's entry, which keeps where the record is filed.
// With release, the record is filed and released (dlr_release) under one hold of its shard,
// and what is returned tells only that a record was made: it may be gone already.
dlr_t *add_record(connectorchild_t *cc, QE *qe, dlrvalue_t dlrvalue, QE *refto, bool release) {
    if (!qe || !qe_has(qe, QRP_KEY_DESTADDR)) return nullptr;
    int origlen = 0;
    const char *destin = qe_option_get2(qe, QRP_KEY_ORIGDESTADDR, &origlen);
    if (!destin) destin = qe_option_get(qe, QRP_KEY_DESTADDR);
    const char *kuvid = dlr_get_kuv_id(qe);
    const char *src = qe_option_get(qe, QRP_KEY_SOURCEADDR);
    const char *dst = qe_option_get(qe, QRP_KEY_DESTADDR);
    DLOG(XLOG_DEBUG, "%s: %s sourceaddr=%s destaddr=%s/%s keywordin=%s id=%s\n", __func__,
         ccname(cc), nn(src), nn(dst), nn(destin), nn(kuvid), qe_id_s(qe));

    // What the originator's account and session add, read first: the record and every text
    // it is made with are then one block.
    connector_t *conn = cc ? cc->connector : nullptr;
    std::string route, remoteip, user;
    bool has_route = false, has_remoteip = false, has_delay = false;
    struct timeval delay = {0, 0};
    if (cc && cc->userlock) {
        mutex_guard_t ug(cc->userlock);
        accessuser_t *au = cc->au;
        if (au) {
            mutex_guard_t alock(au->lock);
            if (nonempty(au->routedlr)) {
                route = au->routedlr;
                has_route = true;
            }
            if (au->dlr_delay.tv_sec >= 0) {
                delay = au->dlr_delay;
                has_delay = true;
                if (xlog_wanted(XLOG_FAC_DLR | XLOG_DEBUG2)) user = nn(au->user);
            }
        }
        if ((connector_getflags(conn, CONNECTOR_FLAGS3) & CONNECTOR_FLAG3_DLR_TO_SAME_IP) &&
            cc->remoteip) {
            remoteip = cc->remoteip;
            has_remoteip = true;
        }
    } else if (cc &&
               (connector_getflags(conn, CONNECTOR_FLAGS3) & CONNECTOR_FLAG3_DLR_TO_SAME_IP) &&
               cc->remoteip) {
        remoteip = cc->remoteip;
        has_remoteip = true;
    }
    BlockTexts t;
    t.of(BlockTexts::ID, text_of(qe_id_s(qe)));
    t.of(BlockTexts::DESTADDR, text_of(dst));
    t.of(BlockTexts::DESTIN, text_of(destin ? destin : ""));
    t.of(BlockTexts::SOURCEADDR, text_of(src));
    t.of(BlockTexts::SOURCEIN, text_of(src ? src : ""));
    t.of(BlockTexts::XUSERNAME, option_text(qe, QRP_KEY_USERNAME));
    t.of(BlockTexts::PLUGINARG, option_text(qe, QRP_KEY_PLUGINARG));
    t.of(BlockTexts::KEYWORDIN, text_of(kuvid));
    t.of(BlockTexts::ROUTE,
         has_route ? Text{route.data(), route.size()} : option_text(qe, QRP_KEY_ROUTEDLR));
    t.of(BlockTexts::REMOTEIP, has_remoteip ? Text{remoteip.data(), remoteip.size()} : Text{});
    t.of(BlockTexts::CONNECTORNAME, text_of(conn ? conn->name : nullptr));
    Text dlraddress = option_text(qe, QRP_KEY_DLRADDRESS);
    if (!dlraddress.p) {
        int len = 0;
        dlraddress = text_of(connector_option_get2(conn, QRP_KEY_DLRADDRESS, &len));
    }
    t.of(BlockTexts::DLRADDRESS, dlraddress);
    t.of(BlockTexts::DLRPID, option_text(qe, QRP_KEY_DLRPID));

    dlr_t *d = make_block(t);
    d->status = dlrvalue & ~DLRVALUE_FAKE;
    d->created = xgetsecs2(__func__);
    set_block_address(d->destaddrin, qe_option_getint(qe, QRP_KEY_DESTADDRTON, 0),
                      qe_option_getint(qe, QRP_KEY_DESTADDRNPI, 0));
    set_block_address(d->sourceaddrin, qe_option_getint(qe, QRP_KEY_SOURCEADDRTON, 0),
                      qe_option_getint(qe, QRP_KEY_SOURCEADDRNPI, 0));
    AddOptArg oa = {d};
    // The keys add_option keeps (IMSI, MCC, MNC, MSC, PART_ID) have no place of their own in
    // an entry: they are only ever in its holder, so the walk over every field (with a
    // temporary option made for each number) is left out.
    qe_foreach_oh_option(qe, add_option, &oa);
    if (has_delay) {
        d->delay = delay;
        DLOG(XLOG_DEBUG2, "%s: %s dlr %s gets delay %ld.%06ld from %s\n", __func__, ccname(cc),
             d->id, (long)d->delay.tv_sec, (long)d->delay.tv_usec, user.c_str());
    }
    keep_id_hash(d, id_hash(d->id));
    d->expires =
        d->created + connector_option_getint(conn, QRP_KEY_DLREXPIRES, kDlrExpiresDefaultSeconds);
    d->flags = (dlr_get_expires_status(conn) & 0xF) << 4;
    if (dlrvalue & DLRVALUE_FAKE) d->flags |= DLR_FLAG_FAKE;
    DLOG(XLOG_DEBUG2, "%s: %s dlr %s busy %d freeit %d status %d\n", __func__, ccname(cc), d->id,
         d->busy, 0, d->status);
    d->busy = 1;
    d->flags |= DLR_FLAG_DIRTY;
    if (qe_option_getint(qe, QRP_KEY_MSGTYPE, 0) == DLR_MSGTYPE_HLR_LOOKUP)
        d->flags |= DLR_FLAG_HLR_LOOKUP;
    // Filed as dlr_cache files it.
    uint64_t h = hash_of(d);
    Shard &s = shard_at(h);
    IdRef ref;
    mutex_lock(s.lock);
    cache_locked(s, d, h, refto ? &ref : nullptr);
    if (refto) keep_ref(refto, s, ref);
    if (release)
        release_locked(d, s, h);  // gives the shard up
    else
        mutex_unlock(s.lock);
    return d;
}

}  // namespace

dlr_t *dlr_add0(connectorchild_t *cc, QE *qe, dlrvalue_t dlrvalue) {
    return add_record(cc, qe, dlrvalue, nullptr, false);
}

int dlr_add(connectorchild_t *cc, QE *qe, dlrvalue_t dlrvalue) {
    if (!qe) return 0;
    dlr_t *d = dlr_extractbyqe(qe);
    DLOG(XLOG_DEBUG2, "%s: %s qe `%s' found dlr %p source `%s' dest `%s' keywordin `%s'\n",
         __func__, ccname(cc), qe_id_s(qe), (void *)d, d ? nn(d->sourceaddr) : "",
         d ? nn(d->destaddr) : "", d ? nn(d->keywordin) : "");
    if (d) {
        d->status = dlrvalue & ~DLRVALUE_FAKE;
        {
            mutex_guard_t g(lock_of(d));
            d->flags |= DLR_FLAG_DIRTY;
            d->flags &= ~DLR_FLAG_FREEIT;
        }
        if (qe_has(qe, QRP_KEY_DESTADDR)) {
            free_text(d, d->destaddr);
            d->destaddr = qe_dupopt(qe, QRP_KEY_DESTADDR);
        }
        if (qe_has(qe, QRP_KEY_SOURCEADDR)) {
            free_text(d, d->sourceaddr);
            d->sourceaddr = qe_dupopt(qe, QRP_KEY_SOURCEADDR);
        }
    } else {
        // A new record past DLRSSIZE_REJECT would be trimmed away unseen: refuse it instead.
        if (!dlr_allow_new()) {
            DLOG(XLOG_WARNING, "%s: %s too many dlrs, refusing dlr for qe `%s'\n", __func__,
                 ccname(cc), qe_id_s(qe));
            return DLR_RESULT_TOO_MANY;
        }
        add_record(cc, qe, dlrvalue, qe, true);
        return 0;
    }
    dlr_release(d);
    return 0;
}

namespace {

// The id a report request of a message is kept under, or NULL for a message that has none
// (as dlr_extractbyqe looks it up).
const char *request_id(QE *qe) {
    int type = qe_option_getint(qe, QRP_KEY_MSGTYPE, 0);
    if (type == DLR_MSGTYPE_DLR || type == DLR_MSGTYPE_QUERY_RESP || type == DLR_MSGTYPE_MODIFY)
        return nullptr;
    const char *id = qe_id_s(qe);
    return nonempty(id) ? id : nullptr;
}

// The record filed under id at n (NULL: none) when no operation holds it, its shard held
// (else NULL); the look-up logged as dlr_extractbyid logs it.
dlr_t *unheld_locked(Node *n, const char *id) {
    if (!n) return nullptr;
    dlr_t *d = n->dlr;
    if (d->busy != 0 || (d->flags & (DLR_FLAG_FREEIT | DLR_FLAG_CANCELLED))) return nullptr;
    DLOG(XLOG_DEBUG, "%s: looking up dlr for id `%s' (length %d)\n", __func__, id, (int)strlen(id));
    DLOG(XLOG_DEBUG, "%s: found dlr with id `%s' at %p\n", __func__, id, (void *)d);
    return d;
}

// The write of a record changed under its shard, as dlr_release makes it: taken with the
// shard held; a back-end that writes in place writes there and then.
void take_release_write_locked(dlr_t *d, dlr_db_write_t *w) {
    w->op = 0;
    if ((d->flags & DLR_FLAG_DIRTY) && st().settings.persistdlrs == 1 &&
        dlr_db_write_take(d, DLR_DB_WRITE_SAVE, w) == 1)
        dlr_db_save(d);
}

// A record matched on its addresses takes the ones the message went out with; whether it
// changed.
bool take_addresses(dlr_t *d, vbuf_t *source, vbuf_t *dest) {
    bool changed = false;
    const char *a = source ? vbuf_tostring(source) : nullptr;
    if (a && (!nonempty(d->sourceaddr) || strcmp(d->sourceaddr, a) != 0)) {
        DLOG(XLOG_DEBUG2, "%s: update dlr %s sourceaddr `%s' -> `%s', sourceaddrin `%s'\n",
             __func__, d->id, nn(d->sourceaddr), a, nn(vbuf_tostring(d->sourceaddrin->address)));
        setstr(d, &d->sourceaddr, a);
        changed = true;
    }
    const char *t = dest ? vbuf_tostring(dest) : nullptr;
    if (t && (!nonempty(d->destaddr) || strcmp(d->destaddr, t) != 0)) {
        DLOG(XLOG_DEBUG2, "%s: update dlr %s destaddr `%s' -> `%s', destaddrin `%s'\n", __func__,
             d->id, nn(d->destaddr), t, nn(vbuf_tostring(d->destaddrin->address)));
        setstr(d, &d->destaddr, t);
        changed = true;
    }
    return changed;
}

// dlr_setsubmitted_or_fake for a record in memory that no operation holds (every message
// sent but one that is cancelled meanwhile): the record is changed and its write taken under
// one hold of its shard instead of a hold each for the look-up, the changes and the release.
// False leaves the message to the general path.
bool setsubmitted_unheld(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest) {
    const char *id = request_id(qe);
    if (!id) return false;
    connector_t *conn = cc ? cc->connector : nullptr;
    dlr_db_write_t w;
    {
        Node *n = nullptr;
        LockTaken g{lock_filed(qe, id, &n).lock};
        dlr_t *d = unheld_locked(n, id);
        if (!d) return false;
        DLOG(XLOG_DEBUG, "%s: %s storing dlr at %p for qe %s at %p\n", __func__, ccname(cc),
             (void *)d, id, (void *)qe);
        int es = dlr_get_expires_status(conn) & 0xF;
        int before = d->flags;
        d->flags = (d->flags & ~DLR_FLAG_EXPIRES_STATUS) | (es << 4);
        DLOG(XLOG_DEBUG2, "%s: %s updated dlr for qe `%s' has flags 0x%02x\n", __func__, ccname(cc),
             id, d->flags);
        bool moved = conn && conn->dlrminmatchlength > 0 && take_addresses(d, source, dest);
        d->submitted = xgetsecs2("dlr_setsubmitted_or_fake");
        d->flags |= DLR_FLAG_DIRTY;
        // A stored record that takes nothing but the time of its submission is not written
        // for that alone: the SMSC's answer writes it with its id moments later (the record
        // stays marked, so that any earlier release writes it instead). A kill before then
        // leaves the message's entry to be sent again, which stamps it again, and a report
        // matched to a record without the stamp gives it the report's time.
        bool stamp_only = !moved && d->flags == (before | DLR_FLAG_DIRTY) &&
                          !(before & DLR_FLAG_DIRTY) && (before & DLR_FLAG_STORED);
        if (stamp_only)
            w.op = 0;
        else
            take_release_write_locked(d, &w);
    }
    make_write(&w);
    return true;
}

}  // namespace

int dlr_add_new(connectorchild_t *cc, QE *qe, dlrvalue_t dlrvalue) {
    if (!qe) return 0;
    if (!dlr_allow_new()) {
        DLOG(XLOG_WARNING, "%s: %s too many dlrs, refusing dlr for qe `%s'\n", __func__, ccname(cc),
             qe_id_s(qe));
        return DLR_RESULT_TOO_MANY;
    }
    add_record(cc, qe, dlrvalue, qe, true);
    return 0;
}

void dlr_prefetch_filing(const QE *qe) {
    uint64_t v = qe ? qe->dlr_ref : 0;
    if (!v) return;
    // The entry's memory stays the index's while it lives; a prefetch reads nothing anyway.
    const char *e = static_cast<const char *>(ref_entry(v));
    __builtin_prefetch(e);
    __builtin_prefetch(e + 64);
}

void dlr_setsubmitted_or_fake(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest) {
    if (!qe || qe_option_getint(qe, QRP_KEY_MSGTYPE, 0) == DLR_MSGTYPE_MODIFY) return;
    if (setsubmitted_unheld(cc, qe, source, dest)) return;
    dlr_t *d = dlr_extractbyqe(qe);
    DLOG(XLOG_DEBUG, "%s: %s storing dlr at %p for qe %s at %p\n", __func__, ccname(cc), (void *)d,
         qe_id_s(qe), (void *)qe);
    connector_t *conn = cc ? cc->connector : nullptr;
    if (d) {
        int es = dlr_get_expires_status(conn) & 0xF;
        mutex_guard_t g(lock_of(d));
        d->flags = (d->flags & ~DLR_FLAG_EXPIRES_STATUS) | (es << 4);
    } else {
        d = dlr_add0(cc, qe, DLRVALUE_FINAL);
        if (!d) return;
        mutex_guard_t g(lock_of(d));
        d->flags |= DLR_FLAG_FAKE;
    }
    DLOG(XLOG_DEBUG2, "%s: %s updated dlr for qe `%s' has flags 0x%02x\n", __func__, ccname(cc),
         qe_id_s(qe), d->flags);
    if (conn && conn->dlrminmatchlength > 0 &&
        qe_option_getint(qe, QRP_KEY_MSGTYPE, 0) != DLR_MSGTYPE_DLR)
        take_addresses(d, source, dest);
    d->submitted = xgetsecs2(__func__);
    {
        mutex_guard_t g(lock_of(d));
        d->flags |= DLR_FLAG_DIRTY;
    }
    dlr_release(d);
}

void dlr_update_charge(connectorchild_t *cc, dlr_t *dlr, QE *qe) {
    if (!dlr || !qe) return;
    DLOG(XLOG_DEBUG2, "%s: %s dlr `%s' will be updated with charge `%s'\n", __func__, ccname(cc),
         nn(dlr->id), nn(qe_option_get(qe, QRP_KEY_CHARGE)));
    std::string c = charge_text(qe);
    if (c.empty())
        qrp_option_delete(&dlr->options, QRP_KEY_ORIGINAL_CHARGE);
    else
        qrp_option_replace(&dlr->options, QRP_KEY_ORIGINAL_CHARGE, c.c_str());
}

namespace {

// The SMSC's ids of a message's parts, in place of those the record had.
void set_parts(connectorchild_t *cc, dlr_t *d, QE *qe) {
    if (!qe->parts || pbuf_size(qe->parts) == 0) return;
    DLOG(XLOG_DEBUG2, "%s: %s qe `%s' has %d parts\n", __func__, ccname(cc), qe_id_s(qe),
         pbuf_size(qe->parts));
    pbuf_t *np = pbuf_create(pbuf_size(qe->parts), 8, nullptr);
    for (int i = 0; i < pbuf_size(qe->parts); i++) {
        QE *part = static_cast<QE *>(pbuf_getat(qe->parts, i));
        if (!part) continue;
        DLOG(XLOG_DEBUG2, "%s: %s qe `%s' subpart %d is `%s'\n", __func__, ccname(cc), qe_id_s(qe),
             i, qe_id_s(part));
        pbuf_append(np, xstrdup(qe_id_s(part)));
    }
    free_parts(d->parts);
    d->parts = np;
}

// Whether another message's record is filed under the SMSC id keyword; *other: its id.
bool id_holder(const char *keyword, const char *own, std::string *other) {
    const char *p = keyword ? keyword : "";
    while (*p == '0') p++;
    if (!*p) return false;
    std::string_view k(p);
    uint64_t h = id_hash(k);
    KwPart &part = part_of(h);
    mutex_guard_t g(part.lock);
    const KwEntry *e = part.map.find(k, h);
    if (!e) return false;
    // A record leaves its SMSC id's entry before it is freed, and its id is set once.
    for (size_t i = 0; i < e->size(); i++) {
        const dlr_t *d = e->at(i).dlr;
        if (d && d->id && (!own || strcmp(d->id, own) != 0)) {
            *other = d->id;
            return true;
        }
    }
    return false;
}

// An SMSC that gives one id to more than one message: its receipts can tell them apart only
// by their numbers (dlr_extract_in_kwmap), which one line says, its repeats counted.
void warn_if_id_in_use(connectorchild_t *cc, QE *qe, const char *keyword) {
    std::string other;
    if (!id_holder(keyword, request_id(qe), &other)) return;
    std::string who = std::string("dlr_update: ") + ccname(cc);
    std::string line = who + " message `" + qe_id_s(qe) + "' accepted with SMSC id `" + keyword +
                       "', which message `" + other +
                       "' already has: a receipt for that id goes to the one sent to its number, "
                       "or to neither";
    // A UCP SMSC's id is its time stamp of acceptance, which every message of one second
    // shares: that is how the protocol is, said once for each connector, not a fault to repeat
    // for as long as traffic runs.
    connector_t *conn = cc ? cc->connector : nullptr;
    if (conn && conn->protocol == PROTOCOL_UCP) {
        static mutex_t *told_lock = mutex_create();
        static std::set<std::string> *told = new std::set<std::string>();
        {
            mutex_guard_t g(told_lock);
            if (!told->insert(nn(conn->name)).second) return;
        }
        DLOG(XLOG_WARNING, "%s (UCP's message ids are the SMSC's time stamps, shared by the "
                           "messages of one second: said once for this connector)\n",
             line.c_str());
        return;
    }
    periodic_entry_at(
        XLOG_FAC_DLR | XLOG_WARNING,
        (who + " messages accepted with an SMSC id another message already has").c_str(),
        line.c_str());
}

// dlr_update for a record in memory that no operation holds (the SMSC's answer to nearly
// every message): the record takes its SMSC id, is filed again and its write taken under one
// hold of its shard, where the general path holds the shard for the look-up, the change, the
// filing (which looks the id up again) and the release. False leaves the update to that path.
bool update_unheld(connectorchild_t *cc, QE *qe, const char *keyword) {
    const char *id = request_id(qe);
    if (!id) return false;
    bool persist = st().settings.persistdlrs == 1;
    dlr_db_write_t w;
    w.op = 0;
    int inplace = 0;
    dlr_t *d;
    Node *n = nullptr;
    Shard &s = lock_filed(qe, id, &n);
    {
        LockTaken g{s.lock};
        d = unheld_locked(n, id);
        if (!d) return false;
        kw_remove_locked(d, d->keyword_without_0);
        setstr(d, &d->keyword, keyword);
        dlr_set_keyword_without_0(d);
        if (!s.pending.empty()) s.pending.erase(d->id);
        dlr_update_charge(cc, d, qe);
        set_parts(cc, d, qe);
        DLOG(XLOG_DEBUG, "%s: saving dlr %s at %p with keyword `%s'\n", __func__, d->id, (void *)d,
             nn(d->keyword));
        file_locked(s, *n, d);
        if (persist) inplace = dlr_db_write_take(d, DLR_DB_WRITE_SAVE, &w);
        // A back-end that writes in place writes with the record held, as dlr_save does.
        if (inplace) d->busy++;
    }
    if (inplace) {
        dlr_db_save(d);
        dlr_release(d);
    } else {
        make_write(&w);
    }
    return true;
}

}  // namespace

int dlr_update(connectorchild_t *cc, QE *qe, const char *keyword) {
    if (!qe) return 0;
    DLOG(XLOG_DEBUG, "%s: %s QE %s at %p keyword `%s' enter charge `%s'\n", __func__, ccname(cc),
         qe_id_s(qe), (void *)qe, nn(keyword), nn(qe_option_get(qe, QRP_KEY_CHARGE)));
    warn_if_id_in_use(cc, qe, keyword);
    if (update_unheld(cc, qe, keyword)) {
        DLOG(XLOG_DEBUG2, "%s: %s QE %s keyword %s done\n", __func__, ccname(cc), qe_id_s(qe),
             nn(keyword));
        return 0;
    }
    dlr_t *d = dlr_extractbyqe(qe);
    if (!d) {
        // A record that another operation holds gets the id when that holder gives it back,
        // so the SMSC's report can still be matched.
        if (const char *id = request_id(qe)) {
            uint64_t h = id_hash(id);
            Shard &s = shard_at(h);
            mutex_guard_t g(s.lock);
            Node *n = s.idmap.find(id, h);
            if (n && n->dlr->busy > 0 && !(n->dlr->flags & DLR_FLAG_FREEIT)) {
                PendingUpdate &up = s.pending[id];
                up.has_keyword = keyword != nullptr;
                up.keyword = nn(keyword);
                up.charge_set = true;
                up.charge = charge_text(qe);
                up.connector = cc && cc->connector ? nn(cc->connector->name) : "";
                DLOG(XLOG_DEBUG,
                     "%s: %s dlr for QE %s is held, keyword `%s' follows at its release\n",
                     __func__, ccname(cc), id, nn(keyword));
                return 0;
            }
        }
        DLOG(XLOG_DEBUG2, "%s: %s dlr for QE %s at %p keyword `%s' not found\n", __func__,
             ccname(cc), qe_id_s(qe), (void *)qe, nn(keyword));
        return 0;
    }
    {
        mutex_guard_t g(lock_of(d));
        kw_remove_locked(d, d->keyword_without_0);
        setstr(d, &d->keyword, keyword);
        dlr_set_keyword_without_0(d);
        if (d->id && !shard_of(d).pending.empty()) shard_of(d).pending.erase(d->id);
    }
    dlr_update_charge(cc, d, qe);
    set_parts(cc, d, qe);
    dlr_save(d);
    dlr_post_delayed_reponse(cc, d);
    if (d->flags & DLR_FLAG_CANCELLED)
        forward_cancel_to_smsc(__func__, cc, cc ? cc->connector : nullptr, d);
    dlr_release(d);
    DLOG(XLOG_DEBUG2, "%s: %s QE %s keyword %s done\n", __func__, ccname(cc), qe_id_s(qe),
         nn(keyword));
    return 0;
}

}  // extern "C"
