// Connector state store and notifiers. The store keeps one record per connector name and
// only while it says something (an empty state deletes the record). A hash file left by an
// earlier installation is still read and written beside LevelDB until it is empty.
#include "connectors/connectorqueue.h"
#include "connectors/connectorstate.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "services/kuvd.h"
#include "stores/ldb.h"
#include "stores/record.h"
#include "stores/tcdb.h"

namespace {

// One name serves both back ends: LevelDB and the hash file are each opened under it.
const char *kStoreName = "connectorstate";

// Null means that store is not open, and save and load use whichever handles are set. With the
// LevelDB back end both can be set at once; tcdblock guards the hash file's handle only.
ldb_t *state_ldb = nullptr;
TCHDB *state_tcdb = nullptr;
mutex_t *tcdblock = nullptr;

int notifier_count(pbuf_t *list) {
    return list ? pbuf_size(list) : 0;
}

pbuf_t *list_of(connectorchild_t *cc, int type) {
    if (!cc || !cc->connector || !cc->connector->notifier_lists) return nullptr;
    return cc->connector->notifier_lists[type];
}

// Strictly earlier: equal times give false, so a notifier with interval 0 fires again only once
// the clock has moved on.
bool tv_before(const struct timeval *a, const struct timeval *b) {
    return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_usec < b->tv_usec);
}

// Each notifier of the list that is due (and, with a threshold, below size) gets its text.
template <typename F>
void fire(pbuf_t *list, connectorchild_t *cc, int size, F text) {
    // One reading of the clock serves the whole list, so all its notifiers are judged against the
    // same moment.
    struct timeval now;
    get_timing_tv(&now);
    for (int i = 0; list && i < pbuf_size(list); i++) {
        auto *n = static_cast<notifier_t *>(pbuf_getat(list, i));
        mutex_lock(n->lock);
        // A negative size means there is no threshold. Otherwise the size must exceed the value:
        // with value 10, size 10 stays silent and 11 fires.
        if (tv_before(&n->not_before, &now) && (size < 0 || n->value < size)) {
            // The next moment is set before the text is sent, because notifier_notify lets the
            // lock go while routing. Another thread that gets the lock then finds the notifier not
            // due and does not send a second time.
            n->not_before = now;
            n->not_before.tv_sec += n->interval;
            // The text is built only for a notifier that fires, so a silent one costs no more than
            // the comparison.
            std::string message = text();
            notifier_notify(n, cc, message.c_str());
        }
        mutex_unlock(n->lock);
    }
}

// The release function of a notifier list: the list calls it with void *.
void notifier_list_free(void *n) {
    notifier_free(static_cast<notifier_t *>(n));
}

}  // namespace

extern "C" {

/* ---- the state store ---- */

void connectorstate_from_connector(connectorstate_t *state, connector_t *connector) {
    state->flags = 0;
    if (connector &&
        (connector_getflags(connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_FORCED_CLOSE))
        state->flags |= CONNECTORSTATE_FORCED_CLOSE;
}

void connectorstate_modify_connector(connector_t *connector, const connectorstate_t *state) {
    if (connector && state && (state->flags & CONNECTORSTATE_FORCED_CLOSE))
        connector_setflags(connector, CONNECTOR_FLAGS2, CONNECTOR_FLAG2_FORCED_CLOSE);
}

void connectorstate_delete_tcdb_if_empty(void) {
    // Without LevelDB the hash file is the store itself and must stay even when it holds nothing,
    // so both have to be open before it may go.
    if (!state_ldb || !state_tcdb) return;
    tc_close_and_remove_empty(&state_tcdb, &tcdblock, kStoreName);
}

int connectorstate_init(int backend) {
    bool leveldb = backend == BACKEND_LEVELDB;
    // Beside LevelDB the hash file is only a leftover and is asked for with TC_INIT_EXISTING; as
    // the sole store it is opened without that flag.
    if (tc_store_open(kStoreName, &state_tcdb, &tcdblock, 0, leveldb ? TC_INIT_EXISTING : 0) != 0)
        return -1;
    connectorstate_delete_tcdb_if_empty();
    if (leveldb) {
        // A handle that is already open is kept, so a repeated call does not open the database
        // twice.
        if (!state_ldb) state_ldb = ldb_open(kStoreName);
        if (!state_ldb) return -1;
    }
    return 0;
}

// Save and load read state_ldb without a lock, so this must run after the last of them. Clearing
// the handle lets a later connectorstate_init open the store again.
void connectorstate_shutdown(void) {
    if (state_ldb) ldb_close(state_ldb);
    state_ldb = nullptr;
    tc_store_close(&state_tcdb, &tcdblock);
}

int connectorstate_save(connector_t *connector) {
    if (!connector || !connector->name) return 0;
    connectorstate_t state;
    connectorstate_from_connector(&state, connector);
    vbuf_t buf;
    vbuf_init0(&buf);
    storage_pack_connectorstate_flags(&buf, state.flags);
    const char *name = connector->name;
    int klen = int(strlen(name));
    xlog(XLOG_DEBUG, "%s: %s encoded state into %d bytes\n", __func__, name, int(buf.len));
    // The record goes over even when its length is 0, which stands for a state with nothing to
    // say.
    if (state_ldb) ldb_update_record3(state_ldb, name, klen, buf.ptr, int(buf.len));
    // The hash file has to follow every change too. Load falls back to it when LevelDB has no
    // record, so a forced close lifted in LevelDB alone would come back from the old record at the
    // next load.
    if (tcdblock) {
        mutex_guard_t g(tcdblock);
        if (state_tcdb) {
            // Deleting a record that was never there counts as success (TCENOREC), since the
            // result is the same: most connectors have no state to store.
            bool ok = buf.len == 0
                          ? (tchdbout(state_tcdb, name, klen) || tchdbecode(state_tcdb) == TCENOREC)
                          : tchdbput(state_tcdb, name, klen, buf.ptr, int(buf.len));
            if (!ok) {
                int ecode = tchdbecode(state_tcdb);
                xlog(XLOG_ERROR, "%s: %s could not save connector state: error %d: %s\n", __func__,
                     name, ecode, tchdberrmsg(ecode));
            }
        }
    }
    vbuf_freeptr(&buf);
    // This comes after the guard's scope has ended, because the helper is handed the lock itself.
    // The deletion above may have taken the last record out of the hash file.
    connectorstate_delete_tcdb_if_empty();
    return 0;
}

void connectorstate_load(connector_t *connector) {
    if (!connector || !connector->name) return;
    const char *name = connector->name;
    int klen = int(strlen(name));
    xlog(XLOG_DEBUG2, "%s: %s enter\n", __func__, name);
    vbuf_t value;
    vbuf_init0(&value);
    if (state_ldb) ldb_read_vbuf2(state_ldb, name, klen, &value);
    // LevelDB wins; the hash file is asked only when LevelDB is not open or gave nothing for this
    // name.
    if (value.len == 0 && tcdblock) {
        mutex_guard_t g(tcdblock);
        if (state_tcdb) {
            int size = 0;
            // Tokyo Cabinet returns a malloc'ed copy that belongs to the caller, hence the plain
            // free once it is in the buffer.
            void *p = tchdbget(state_tcdb, name, klen, &size);
            if (p) {
                vbuf_init(&value);
                vbuf_append2(&value, p, size);
                free(p);
            }
        }
    }
    if (value.len > 0) {
        xlog(XLOG_DEBUG, "%s: %s found %d bytes\n", __func__, name, int(value.len));
        connectorstate_t state{0};
        // A record that does not unpack is ignored, and the connector keeps the flags it was
        // configured with.
        if (storage_unpack_connectorstate_flags(value.ptr, int(value.len), &state.flags) == 0)
            connectorstate_modify_connector(connector, &state);
    }
    vbuf_freeptr(&value);
}

/* ---- notifiers ---- */

notifier_t *notifier_create(void) {
    auto *n = static_cast<notifier_t *>(zot_malloc(sizeof(notifier_t)));
    // Zeroing leaves not_before at 0, so a new notifier is due at its first event, and leaves the
    // two strings null until the parser fills them.
    memset(n, 0, sizeof *n);
    n->lock = mutex_create();
    n->oh = qrp_options_alloc(4);
    return n;
}

// Also takes a notifier whose parse stopped half way, where the carrier or the destination may
// still be null.
void notifier_free(notifier_t *n) {
    if (!n) return;
    mutex_destroy(n->lock);
    zot_free(n->connector);
    zot_free(n->destaddr);
    qrp_options_free(n->oh);
    zot_free(n);
}

// The form is TYPE:interval:carrier:destination, with optional :name=value,name=value at the end;
// QUEUESIZE puts its threshold first. For example, QUEUESIZE>100:5m:ops:12345 gives value 100,
// interval 300, carrier ops and destination 12345. On -1 the fields read so far stay in the
// notifier and *type is untouched.
int notifier_parse_from_str(notifier_t *n, const char *text, int *type) {
    const char *fn = __func__;
    xlog(XLOG_DEBUG2, "%s: parse `%s'\n", fn, nn(text));
    if (!n || !text) return -1;
    const char *p = text;
    auto missing = [&]() {
        xlog(XLOG_ERROR, "%s: notifier config `%s' missing one or more fields\n", fn, text);
        return -1;
    };
    // Type.
    const char *start = p;
    while (isalpha(static_cast<unsigned char>(*p))) p++;
    std::string word(start, size_t(p - start));
    int t = -1;
    // The separator is part of the match: QUEUESIZE needs > and the others need a colon, so
    // QUEUESIZE:100 is an unknown type.
    if (word == "STATECHANGE" && *p == ':')
        t = NOTIFIER_STATE_CHANGE;
    else if (word == "FLOOD" && *p == ':')
        t = NOTIFIER_FLOOD;
    else if (word == "THROTTLE" && *p == ':')
        t = NOTIFIER_THROTTLE;
    else if (word == "QUEUESIZE" && *p == '>')
        t = NOTIFIER_QUEUE_SIZE_OVER;
    if (t < 0) {
        xlog(XLOG_ERROR, "%s: unknown notifier type `%.*s'\n", fn, int(strcspn(text, ":")), text);
        return -1;
    }
    p++;
    if (t == NOTIFIER_QUEUE_SIZE_OVER) {
        if (!isdigit(static_cast<unsigned char>(*p))) return missing();
        long v = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
            // Once the value has nine significant digits, further ones are skipped, so it stays at
            // or below 999999999 and fits an int: 1234567890 becomes 123456789.
            if (v < 100000000) v = v * 10 + (*p - '0');
            p++;
        }
        n->value = int(v);
        if (*p == 0) return missing();
        if (*p != ':') {
            xlog(XLOG_ERROR, "%s: invalid separator `%c' after interval in `%s'\n", fn, *p, text);
            return -1;
        }
        p++;
    }
    // Interval.
    if (*p == 0) return missing();
    if (!isdigit(static_cast<unsigned char>(*p))) {
        xlog(XLOG_ERROR, "%s: invalid separator `%c' after interval in `%s'\n", fn, *p, text);
        return -1;
    }
    long interval = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        if (interval < 100000000) interval = interval * 10 + (*p - '0');
        p++;
    }
    // The unit is one optional letter, with seconds as the default: 90 and 90s both give 90, and
    // 5m gives 300. In 5min the i is then refused as a separator.
    if (isalpha(static_cast<unsigned char>(*p))) {
        if (*p == 'm')
            interval *= 60;
        else if (*p != 's') {
            xlog(XLOG_ERROR, "%s: unknown time unit %c in `%s'\n", fn, *p, text);
            return -1;
        }
        p++;
    }
    if (*p == 0) return missing();
    if (*p != ':') {
        xlog(XLOG_ERROR, "%s: invalid separator `%c' after interval in `%s'\n", fn, *p, text);
        return -1;
    }
    p++;
    n->interval = int(interval);
    // Carrier and destination.
    const char *colon = strchr(p, ':');
    // The carrier must be non-empty and followed by a colon, since a destination has to come after
    // it.
    if (!colon || colon == p) return missing();
    zot_free(n->connector);
    n->connector = xstrndup(p, size_t(colon - p));
    p = colon + 1;
    colon = strchr(p, ':');
    // The destination ends at the next colon or at the end of the text, so it cannot contain a
    // colon itself.
    size_t dlen = colon ? size_t(colon - p) : strlen(p);
    if (dlen == 0) return missing();
    zot_free(n->destaddr);
    n->destaddr = xstrndup(p, dlen);
    p += dlen;
    // Extra options.
    if (*p == ':') {
        p++;
        // A colon after the destination promises at least one option; a text that ends right there
        // is refused.
        if (*p == 0) return missing();
        while (*p) {
            const char *name = p;
            while (isalnum(static_cast<unsigned char>(*p)) || *p == '_') p++;
            std::string key(name, size_t(p - name));
            if (*p != '=') {
                if (*p)
                    xlog(XLOG_ERROR, "%s: invalid character `%c' in option name in `%s'\n", fn, *p,
                         text);
                else
                    xlog(XLOG_ERROR, "%s: invalid option name `%s'\n", fn, key.c_str());
                return -1;
            }
            const qrp_kwh_t *kwh = key.empty() ? nullptr : qrp_getkwh(key.c_str());
            // Only names known to the option table and not reserved for the system are taken; one
            // bad name fails the whole text.
            if (!kwh || qrp_issystemkwh(kwh)) {
                xlog(XLOG_ERROR, "%s: invalid option name `%s'\n", fn, key.c_str());
                return -1;
            }
            p++;
            // A value runs to the next comma, so it may hold colons and equals signs but no comma.
            size_t vlen = strcspn(p, ",");
            qrp_option_add2(n->oh, qrp_getkey(key.c_str()), p, int(vlen));
            p += vlen;
            // A comma at the very end is accepted, as the loop then meets the end of the text.
            if (*p == ',') p++;
        }
    }
    // Written only on success, so notifier_create_from_list can use it as an index once it has a
    // notifier.
    if (type) *type = t;
    xlog(XLOG_DEBUG2,
         "%s: notifier at %p has type %d (value %d) and interval %d, notify via `%s' to `%s'\n", fn,
         static_cast<void *>(n), t, n->value, n->interval, n->connector, n->destaddr);
    return 0;
}

notifier_t *notifier_create_from_str(const char *text, int *type) {
    notifier_t *n = notifier_create();
    if (notifier_parse_from_str(n, text, type) == 0) return n;
    notifier_free(n);
    return nullptr;
}

void notifier_free_lists(pbuf_t **lists) {
    if (!lists) return;
    // Freeing a list also frees its notifiers, through the release function it was created with.
    for (int i = 0; i < NOTIFIER_TYPES; i++) pbuf_free(lists[i]);
    zot_free(lists);
}

pbuf_t **notifier_create_from_list(pbuf_t *values) {
    int count = values ? pbuf_size(values) : 0;
    if (count == 0) return nullptr;
    xlog(XLOG_DEBUG2, "%s: creating %d notifier%s\n", __func__, count, count > 1 ? "s" : "");
    auto **lists = static_cast<pbuf_t **>(zot_malloc(sizeof(pbuf_t *) * NOTIFIER_TYPES));
    for (int i = 0; i < NOTIFIER_TYPES; i++) lists[i] = nullptr;
    for (int i = 0; i < count; i++) {
        int type = -1;
        notifier_t *n =
            notifier_create_from_str(static_cast<const char *>(pbuf_getat(values, i)), &type);
        if (!n) {
            // All or nothing: one value that fails to parse discards the lists built so far.
            notifier_free_lists(lists);
            return nullptr;
        }
        // Lists are made on first use, so a type without notifiers keeps a null entry, which makes
        // the notify functions return at once.
        if (!lists[type]) lists[type] = pbuf_create(2, 2, notifier_list_free);
        pbuf_append(lists[type], n);
    }
    return lists;
}

void notifier_notify(notifier_t *n, connectorchild_t *cc, const char *message) {
    // The carrier is looked up by name for each notification, so a change of configuration takes
    // effect. The caller has already moved not_before, so a missing carrier is also reported at
    // most once per interval.
    connector_t *carrier = connector_getbyname(n->connector);
    if (!carrier || (connector_getflags(carrier, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED)) {
        // Said once per notification: an operator otherwise never learns why none arrive.
        xlog(XLOG_WARNING, "%s: %s notifier carrier `%s' is not configured, dropping `%s'\n",
             __func__, cc ? nn(cc->nameno) : "", nn(n->connector), nn(message));
        return;
    }
    QE *qe = connector_createqe(cc);
    if (!qe) return;
    qe_option_replace(qe, QRP_KEY_MESSAGE, message);
    qe_option_replace(qe, QRP_KEY_ROUTE, carrier->name);
    qe_option_replace(qe, QRP_KEY_DESTADDR, n->destaddr);
    for (int i = 0; n->oh && i < pbuf_size(&n->oh->options); i++) {
        auto *o = static_cast<qrp_option_t *>(pbuf_getat(&n->oh->options, i));
        // Deleted options and those without a positive key are not copied.
        if (!o || o->key <= 0 || qrp_option_isdeleted(o)) continue;
        int len = 0;
        const char *v = qrp_option_get2(o, &len);
        qe_option_replace2(qe, o->key, v, len);
    }
    // Everything needed from the notifier has been copied into the entry by now, so its lock is
    // not held during the routing. It must be taken again before returning, because the caller
    // unlocks it.
    mutex_unlock(n->lock);
    connector_routeto(cc, qe, 0, carrier, nullptr);
    mutex_lock(n->lock);
}

void notify_state_change(connectorchild_t *cc, thread_state_t state) {
    pbuf_t *list = list_of(cc, NOTIFIER_STATE_CHANGE);
    if (!list) return;
    xlog(XLOG_DEBUG, "%s: %s new state 0x%02x, checking %d notifiers\n", __func__, nn(cc->nameno),
         int(state), notifier_count(list));
    fire(list, cc, -1, [&]() {
        return std::string("Connector instance ") + nn(cc->nameno) + " has new state " +
               connector_getstatestr(state) + ".\n";
    });
}

void notify_queue_size(connectorchild_t *cc) {
    pbuf_t *list = list_of(cc, NOTIFIER_QUEUE_SIZE_OVER);
    if (!list) return;
    xlog(XLOG_DEBUG, "%s: %s queue size changed, checking %d notifiers\n", __func__, nn(cc->nameno),
         notifier_count(list));
    // The 1 added counts the entry about to be queued: with a threshold of 10, nine waiting
    // entries give 10 and stay silent, and ten give 11 and fire.
    int size = connector_queuesize(cc->connector, xgetsecs2(__func__), 1) + 1;
    fire(list, cc, size, [&]() {
        return std::string("Connector ") + nn(cc->connector->name) + " has queue size " +
               std::to_string(size) + ".\n";
    });
}

void notify_flood(connectorchild_t *cc, const char *destaddr) {
    pbuf_t *list = list_of(cc, NOTIFIER_FLOOD);
    if (!list) return;
    vbuf_t user;
    vbuf_init0(&user);
    // The user name is fetched once, before any notifier lock is taken, and shared by all the
    // texts.
    connector_get_username(cc, &user);
    std::string u = vbuf_tostring(&user);
    vbuf_freeptr(&user);
    xlog(XLOG_DEBUG, "%s: %s flooding by `%s' to `%s'\n", __func__, nn(cc->nameno), u.c_str(),
         nn(destaddr));
    fire(list, cc, -1, [&]() {
        std::string s = "Flooding";
        // Without a user name this part is left out, and the text begins "Flooding on" and the
        // instance.
        if (!u.empty()) s += " by " + u;
        return s + " on " + nn(cc->nameno) + " to destination " + nn(destaddr) + ".\n";
    });
}

void notify_throttle(connectorchild_t *cc, const char *text) {
    pbuf_t *list = list_of(cc, NOTIFIER_THROTTLE);
    if (!list) return;
    xlog(XLOG_DEBUG2, "%s: %s throttle `%s' activated\n", __func__, nn(cc->nameno), nn(text));
    // No threshold applies here, so the interval alone limits how often a busy throttle is
    // reported.
    fire(list, cc, -1, [&]() {
        return std::string("Throttling policy ") + nn(text) + " activated on " + nn(cc->nameno) +
               ".\n";
    });
}

}  // extern "C"
