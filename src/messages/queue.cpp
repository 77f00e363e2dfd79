// The queue entry (queue.h): its making, copying and freeing, and its options by key wherever
// the key lives (a field of its own, the user data header, the option list). An entry owns its
// texts, buffers, header, option list and what its pointers marked "owned" in queue.h hold; it
// comes, with its lock, header and message room in one block, from a thread-local pool of large
// regions (EntryCache), or from the allocator under a sanitizer, so that a lost entry is
// reported as a leak. The entry's own lock (QE.lock) is its users' to take: this module takes
// none of it; the pool's spares are the thread's own, and only a batch moving to or from the
// pool takes the pool's lock (the sanitizer build's cache has a lock of its own). Failures are
// results: NULL for an entry that could not be made, -1 for a header that did not parse; a message
// length set by hand (it follows the message) is refused with a warning in the general log, the
// entry left as it was.
//
// The functions themselves, not the readers for constant keys that callers get in their place.
#define KUV_QUEUE_OWN_FUNCTIONS
#include "connectors/proxy.h"
#include "messages/queue.h"

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <charconv>
#include <string>

#include "connectors/connector-types.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/recode.h"
#include "foundation/string.h"
#include "foundation/vbufenc.h"
#include "messages/keyword.h"
#include "messages/mm1.h"

namespace {

// An entry's lock lives in the same block, just after it: no allocation of its own, made and
// given back with the entry. QE keeps a pointer to it, as before, so that readers are unchanged.
// So does the plain header that every entry a connector makes gets (qe_plain_udh): the
// header's held mark tells udh_free to leave its storage to the block.
//
// A message's text outgrows its field's inline store (sixteen bytes) but seldom a short
// message's 160 characters: the block holds room for such a text, lent to the field as storage
// its buffer does not own, so that the text needs no allocation of its own. A longer text
// moves to the heap as it always did, and a field cleared gives the room up for good.
constexpr size_t kTextRoom = 176;

struct EntryBlock {
    QE qe;
    mutex_t lock;
    udh_t udh;
    char text[kTextRoom];
};
static_assert(sizeof(EntryBlock) <= 2048, "an entry's block stays within two kilobytes");

// Lends the block's room to the entry's message field, which must be empty.
// flags: the buffer's flags before, passed in by a caller that knows them so that the buffer
// just written is not read back.
void lend_text_room(QE *qe, uint32_t flags) {
    char *room = reinterpret_cast<EntryBlock *>(qe)->text;
    vbuf_t *b = &qe->message.vbuf;
    room[0] = 0;
    b->ptr = room;
    b->size = (uint32_t)kTextRoom;
    b->flags = flags | VBUF_NOTOWNED;
}

void lend_text_room(QE *qe) {
    lend_text_room(qe, qe->message.vbuf.flags);
}

mutex_t *inline_lock(QE *qe) {
    return &reinterpret_cast<EntryBlock *>(qe)->lock;
}

// Sets up the entry's own lock and points the entry at it: a default mutex, as
// pthread_mutex_init without attributes makes one, set by a copy rather than a call.
void lock_init(QE *qe) {
    static const pthread_mutex_t fresh = PTHREAD_MUTEX_INITIALIZER;
    mutex_t *m = inline_lock(qe);
    m->m = fresh;
    qe->lock = m;
}

// Gives back a lock taken by lock_init, or by mutex_create for an entry that holds another.
void lock_release(QE *qe) {
    if (qe->lock == inline_lock(qe))
        pthread_mutex_destroy(&qe->lock->m);
    else
        mutex_destroy(qe->lock);
    qe->lock = nullptr;
}

// Entries come from a pool of large regions made present in one step: an entry is the largest
// block made per message, and a queue that grows by tens of thousands of them would otherwise
// take its pages a fault at a time, each costing more than the message's own work. Regions
// whose entries have all gone are returned beyond the two kept for the next growth.
//
// Sanitizer builds take each entry from the allocator instead, so that a lost entry is still
// reported as a leak: freed ones are kept (bounded) and poisoned until they are used again.
class EntryCache {
   public:
#if defined(KUV_ASAN)
    // A block from the cache, cleared when clear is set; a fresh one is always cleared.
    void *take(bool clear = true) {
        void *p = nullptr;
        {
            mutex_lock(&lock_);
            if (head_) {
                p = head_;
                KUV_UNPOISON(p, sizeof(EntryBlock));
                head_ = *static_cast<void **>(p);
                count_--;
            }
            mutex_unlock(&lock_);
        }
        if (!p) return clear ? zot_calloc(1, sizeof(EntryBlock)) : zot_malloc(sizeof(EntryBlock));
        if (clear) memset(p, 0, sizeof(QE));
        return p;
    }

    void give(void *p) {
        mutex_lock(&lock_);
        if (count_ < kMax) {
            *static_cast<void **>(p) = head_;
            head_ = p;
            count_++;
            // The link stays readable: the leak checker follows no pointer kept in
            // poisoned memory.
            KUV_POISON(static_cast<char *>(p) + sizeof(void *),
                       sizeof(EntryBlock) - sizeof(void *));
            p = nullptr;
        }
        mutex_unlock(&lock_);
        zot_free(p);
    }

   private:
    static constexpr int kMax = 1024;
    mutex_t lock_ = {PTHREAD_MUTEX_INITIALIZER};
    void *head_ = nullptr;
    int count_ = 0;
#else
    void *take(bool clear = true) {
        Spares &s = spares;
        if (s.count == 0) s.count = blockpool_take_many(pool(), s.blocks, Spares::kBatch);
        void *p = s.count > 0 ? s.blocks[--s.count] : nullptr;
        // The spares were last written by the threads that freed them, so each new entry's
        // copy of the template would wait for its lines one after another: the next spare's
        // lines are asked for now, to be here by the time this thread makes its next entry.
        if (s.count > 0) prefetch_for_write(s.blocks[s.count - 1]);
        if (p && clear) memset(p, 0, sizeof(QE));
        return p;
    }

    void give(void *p) {
        Spares &s = spares;
        if (s.count == Spares::kMax) {
            s.count -= Spares::kBatch;
            blockpool_give_many(pool(), s.blocks + s.count, Spares::kBatch);
        }
        s.blocks[s.count++] = p;
    }

   private:
    static void prefetch_for_write(const void *block) {
        const char *b = static_cast<const char *>(block);
        for (size_t off = 0; off < offsetof(EntryBlock, udh); off += 64)
            __builtin_prefetch(b + off, 1, 3);
    }

    // A thread keeps a few freed entries for the next ones it makes, without the pool's lock
    // for each; they go back to the pool when the thread ends. An entry freed on another
    // thread than the one that made it joins that thread's spares. On the road entries are
    // made on one thread and freed on another, so the spares move to and from the pool a
    // batch at a time: one hold of its lock for kBatch entries.
    struct Spares {
        static constexpr int kMax = 32, kBatch = 16;
        void *blocks[kMax];
        int count = 0;
        ~Spares() { blockpool_give_many(pool(), blocks, count); }
    };
    static thread_local Spares spares;

    // Made on first use, whenever that is; never destroyed: entries may still be freed while
    // the process exits.
    static blockpool_t *pool() {
        static blockpool_t *p = blockpool_create(sizeof(EntryBlock), 4u << 20, 2);
        return p;
    }
#endif
};

#if !defined(KUV_ASAN)
thread_local EntryCache::Spares EntryCache::spares;
#endif
EntryCache entry_cache;

constexpr size_t kNoField = SIZE_MAX;

// Where each text field of an entry sits (kNoField for a key that has none): the header's
// places, which the callers' inline readers use too.
constexpr size_t text_field_offset(int key) {
    return qe_text_field_offset(key) ? qe_text_field_offset(key) : kNoField;
}

// Where each number field of an entry sits (kNoField for a key that has none).
constexpr size_t number_field_offset(int key) {
    return qe_number_field_offset(key) ? qe_number_field_offset(key) : kNoField;
}

// The fields' places by key, read on every option access: a table, not a jump through a
// switch, whose target changes from one key to the next. Keys past the table have no field.
constexpr int kFieldTableSize = 512;

struct FieldTable {
    uint16_t text[kFieldTableSize] = {};
    uint16_t number[kFieldTableSize] = {};
};

constexpr FieldTable make_field_table() {
    FieldTable t;
    for (int k = 0; k < kFieldTableSize; k++) {
        size_t o = text_field_offset(k), m = number_field_offset(k);
        t.text[k] = o == kNoField ? 0 : static_cast<uint16_t>(o);
        t.number[k] = m == kNoField ? 0 : static_cast<uint16_t>(m);
    }
    return t;
}

constexpr FieldTable field_table = make_field_table();

constexpr bool fields_in_table() {
    // A field's offset is never 0 (the table's mark for none) and every field's key is in it.
    for (int k = 0; k < 4096; k++) {
        size_t o = text_field_offset(k), m = number_field_offset(k);
        if (o != kNoField && (o == 0 || o > UINT16_MAX || k >= kFieldTableSize)) return false;
        if (m != kNoField && (m == 0 || m > UINT16_MAX || k >= kFieldTableSize)) return false;
    }
    return true;
}
static_assert(fields_in_table(), "every field's place fits the field table");

// The text fields of an entry.
inline qrp_option_t *field_of(QE *qe, int key) {
    if (static_cast<unsigned>(key) >= static_cast<unsigned>(kFieldTableSize)) return nullptr;
    uint16_t o = field_table.text[key];
    return o ? reinterpret_cast<qrp_option_t *>(reinterpret_cast<char *>(qe) + o) : nullptr;
}

// The number fields of an entry.
inline qe_intfield_t *int_field_of(QE *qe, int key) {
    if (static_cast<unsigned>(key) >= static_cast<unsigned>(kFieldTableSize)) return nullptr;
    uint16_t o = field_table.number[key];
    return o ? reinterpret_cast<qe_intfield_t *>(reinterpret_cast<char *>(qe) + o) : nullptr;
}

// A queued entry costs its structure, its texts beyond the inline stores and its place in a
// queue: the structure keeps well inside the two kilobytes the whole may take.
static_assert(sizeof(QE) <= 1536, "a queued entry's structure stays within its budget");
// A queue's order and a fetch read these of entries long out of the cache: one line of each
// (the block pool starts every block on a line).
static_assert(offsetof(QE, flags) < 64 && offsetof(QE, instance) < 64 &&
                  offsetof(QE, id_private) < 64 && offsetof(QE, deltime) < 64 &&
                  offsetof(QE, holduntil) + sizeof(struct timeval) <= 64 &&
                  offsetof(QE, qpriority) + sizeof(qe_intfield_t) <= 64 &&
                  offsetof(QE, preferredroute) + sizeof(pbuf_t *) <= 64,
              "what a fetch reads of an entry stays in its first cache line");

// A number field reads and changes as an option of type QRP_TYPE_INT does (qrp_option_*).
void ci_init(qe_intfield_t *f) {
    f->value = 0;
    f->valuetype = QRP_TYPE_NONE;
    f->state = QRP_STATE_NEW;
    f->flags = QRP_OPTION_DELETED;
    f->reserved = 0;
}

bool ci_live(const qe_intfield_t *f) {
    return !(f->flags & QRP_OPTION_DELETED);
}

void ci_setint(qe_intfield_t *f, int32_t value) {
    f->flags &= (uint8_t)~QRP_OPTION_DELETED;
    if (f->valuetype == QRP_TYPE_INT && f->value == value) return;
    f->valuetype = QRP_TYPE_INT;
    f->value = value;
    if (f->state != QRP_STATE_NEW) f->state = QRP_STATE_UPDATED;
}

int32_t ci_getint(const qe_intfield_t *f, int32_t def) {
    return ci_live(f) && f->valuetype == QRP_TYPE_INT ? f->value : def;
}

time_t ci_gettime(const qe_intfield_t *f, time_t def) {
    return ci_live(f) && f->valuetype == QRP_TYPE_INT ? (time_t)f->value : def;
}

void ci_setdeleted(qe_intfield_t *f, int deleted) {
    if (deleted)
        f->flags |= QRP_OPTION_DELETED;
    else
        f->flags &= (uint8_t)~QRP_OPTION_DELETED;
}

void ci_clear(qe_intfield_t *f) {
    f->valuetype = QRP_TYPE_NONE;
    f->flags |= QRP_OPTION_DELETED;
    f->value = 0;
}

// The option a field stands for, text included, as a walk reports it.
void ci_to_option(const qe_intfield_t *f, int key, qrp_option_t *o) {
    qrp_option_init_with_key(o, key);
    if (f->valuetype == QRP_TYPE_INT) qrp_option_setint(o, f->value);
    o->state = (qrp_state_t)f->state;
    o->flags = f->flags;
}

// Takes back what the receiver of a walk changed in the reported option (its state, as the
// route log marks what it stored).
void ci_from_option(qe_intfield_t *f, const qrp_option_t *o) {
    f->state = (uint8_t)o->state;
    f->flags = o->flags;
    if (o->valuetype == QRP_TYPE_NONE) {
        f->valuetype = QRP_TYPE_NONE;
        f->value = 0;
    } else {
        f->valuetype = QRP_TYPE_INT;
        f->value = o->valuetype == QRP_TYPE_INT ? o->u.value : qrp_option_getint(o, 0);
    }
}

constexpr int kFieldKeys[] = {
    QRP_KEY_SOURCEADDR, QRP_KEY_SOURCEADDRTON, QRP_KEY_SOURCEADDRNPI,   QRP_KEY_SOURCESUBADDRESS,
    QRP_KEY_DESTADDR,   QRP_KEY_DESTADDRTON,   QRP_KEY_DESTADDRNPI,     QRP_KEY_MESSAGE,
    QRP_KEY_VP,         QRP_KEY_DLR,           QRP_KEY_USERNAME,        QRP_KEY_MSGTYPE,
    QRP_KEY_MSGCLASS,   QRP_KEY_CHARCODE,      QRP_KEY_PRIORITY,        QRP_KEY_SMSCOP,
    QRP_KEY_ROUTE,      QRP_KEY_MESSAGEMODE,   QRP_KEY_CONNECTOR,       QRP_KEY_STATUS,
    QRP_KEY_SMSCID,     QRP_KEY_STARTSECS,     QRP_KEY_STARTMSECS,      QRP_KEY_DCS,
    QRP_KEY_QPRIORITY,  QRP_KEY_PDUSEQMAX,     QRP_KEY_ORIGSOURCEADDR,  QRP_KEY_ORIGDESTADDR,
    QRP_KEY_CHARGE,     QRP_KEY_CHARGE_COST,   QRP_KEY_CHARGE_RESELLER,
};

constexpr bool is_text_field(int key) {
    return text_field_offset(key) != kNoField;
}

bool is_text_key(int key) {
    return (static_cast<unsigned>(key) < static_cast<unsigned>(kFieldTableSize) &&
            field_table.text[key]) ||
           key == QRP_KEY_REMOTEIP || key == QRP_KEY_XUSERNAME;
}

constexpr bool is_header_key(int key) {
    return qe_header_key(key);
}

// The 27 keys whose numbers live in a place of their own rather than in the option list.
constexpr bool int_key_by_rule(int key, bool field) {
    if (is_header_key(key)) return true;
    switch (key) {
        case QRP_KEY_DELTIME:
        case QRP_KEY_INSTANCE:
        case QRP_KEY_ENDSECS:
        case QRP_KEY_ENDMSECS:
            return true;
        default:
            return field && !is_text_field(key);
    }
}

// Where each key lives, looked up on every option access: a table, not a search.
constexpr int kKeyTableSize = 512;
constexpr uint8_t kKeyField = 1, kKeyInt = 2;

struct KeyTable {
    uint8_t bits[kKeyTableSize] = {};
};

constexpr KeyTable make_key_table() {
    KeyTable t;
    for (int k : kFieldKeys) t.bits[k] |= kKeyField;
    for (int k = 0; k < kKeyTableSize; k++)
        if (int_key_by_rule(k, t.bits[k] & kKeyField)) t.bits[k] |= kKeyInt;
    return t;
}

constexpr KeyTable key_table = make_key_table();

constexpr bool keys_below_table() {
    for (int k : kFieldKeys)
        if (k < 0 || k >= kKeyTableSize) return false;
    const int others[] = {QRP_KEY_SOURCEPORT,   QRP_KEY_DESTPORT,     QRP_KEY_CONCATSMSREF,
                          QRP_KEY_CONCATSMSSEQ, QRP_KEY_CONCATSMSMAX, QRP_KEY_DELTIME,
                          QRP_KEY_INSTANCE,     QRP_KEY_ENDSECS,      QRP_KEY_ENDMSECS};
    for (int k : others)
        if (k < 0 || k >= kKeyTableSize) return false;
    return true;
}
static_assert(keys_below_table(), "every key with a place of its own fits the key table");

// The callers' inline readers tell the keys apart by the header's rules: they must be these.
constexpr bool header_rules_agree() {
    for (int k = -8; k < kKeyTableSize + 8; k++) {
        bool in = k >= 0 && k < kKeyTableSize;
        bool int_key = in && (key_table.bits[k] & kKeyInt);
        if (qe_int_key(k) != int_key) return false;
        bool list = k > 0 && k < kKeyTableSize && !int_key && !(key_table.bits[k] & kKeyField) &&
                    k != QRP_KEY_ID && k != QRP_KEY_MESSAGELEN && k != QRP_KEY_REMOTEIP &&
                    k != QRP_KEY_XUSERNAME && k != QRP_KEY_UDH;
        if (qe_list_key(k) != list) return false;
    }
    return true;
}
static_assert(header_rules_agree(), "the header's key rules are the entry's");

bool is_int_key(int key) {
    return key >= 0 && key < kKeyTableSize && (key_table.bits[key] & kKeyInt);
}

vbuf_t *buffer_of(QE *qe, int key) {
    if (key == QRP_KEY_REMOTEIP) return &qe->remoteip;
    if (key == QRP_KEY_XUSERNAME) return &qe->xusername;
    return nullptr;
}

void set_buffer(vbuf_t *buf, const char *bytes, int len) {
    if (!bytes) {
        bytes = "";
        len = 0;
    }
    // Bytes that come from the buffer itself are copied aside before it is emptied.
    auto at = reinterpret_cast<uintptr_t>(bytes), start = reinterpret_cast<uintptr_t>(buf->ptr);
    if (buf->ptr && at >= start && at < start + buf->size) {
        std::string copy(bytes, (size_t)len);
        buf->len = 0;
        buf->ptr[0] = 0;
        vbuf_append2(buf, copy.data(), (int)copy.size());
        return;
    }
    buf->len = 0;
    if (buf->ptr) buf->ptr[0] = 0;
    vbuf_append2(buf, bytes, len);
}

std::string text_of(const char *bytes, int len) {
    return std::string(bytes ? bytes : "", bytes ? (size_t)len : 0);
}

// The text of the last id a thread wrote. Ids are drawn one after another, so the next
// entry's id is mostly this one plus one: its text is this text with the last digit raised,
// which spares writing out every digit of a number of up to nineteen of them. The text is kept
// and written as whole words (it is read back as words: a word read just after a byte written
// into it would wait for that byte to reach the cache).
struct IdText {
    int64_t id = -1;
    uint32_t len = 0;          /* digits */
    uint64_t w[3] = {0, 0, 0}; /* the digits, their NUL and zeros */
};
thread_local IdText last_id_text;
static_assert(sizeof(((QE *)nullptr)->id_s) >= sizeof(IdText::w), "an id's words fit its text");

// Every entry gets an id as it is made: its text is written here directly rather than
// through the formatted printer. The bytes after the text's NUL may be written as zeros.
void set_id(QE *qe, int64_t id) {
    qe->id_private = id;
    IdText &last = last_id_text;
    if (id > 0 && id - 1 == last.id) {
        // Three words in registers, not an array: a word stored into an array on the stack
        // and read back as two would wait just the same.
        uint64_t w0 = last.w[0], w1 = last.w[1], w2 = last.w[2];
        const uint32_t at = last.len - 1;
        const unsigned shift = (at % 8) * 8;
        const uint64_t word = at < 8 ? w0 : at < 16 ? w1 : w2;
        if (((word >> shift) & 0xff) != '9') {
            const uint64_t one = uint64_t{1} << shift;
            if (at < 8)
                w0 += one;
            else if (at < 16)
                w1 += one;
            else
                w2 += one;
            last.id = id;
            last.w[0] = w0;
            last.w[1] = w1;
            last.w[2] = w2;
            memcpy(qe->id_s, &w0, 8);
            memcpy(qe->id_s + 8, &w1, 8);
            memcpy(qe->id_s + 16, &w2, 8);
            return;
        }
    }
    char text[sizeof last.w] = {};
    const uint32_t len = (uint32_t)(std::to_chars(text, text + sizeof text - 1, id).ptr - text);
    memcpy(qe->id_s, text, len + 1);
    // Only a positive number's text is kept: raising a digit of any other would be wrong.
    if (id > 0) {
        last.id = id;
        last.len = len;
        memcpy(last.w, text, sizeof text);
    }
}

// The number of an id text as strtoll with base 0 reads it. Plain decimal digits, as every
// id handed out has, are read here; anything else (sign, blanks, octal or hex, a uuid)
// goes to strtoll.
int64_t id_of_text(const char *bytes, int len) {
    if (bytes && len > 0 && len <= 18 && (bytes[0] != '0' || len == 1)) {
        int64_t v = 0;
        int i = 0;
        for (; i < len && bytes[i] >= '0' && bytes[i] <= '9'; i++) v = v * 10 + (bytes[i] - '0');
        if (i == len) return v;
    }
    return strtoll(text_of(bytes, len).c_str(), nullptr, 0);
}

void header_touched(QE *qe) {
    qe->udh_state = qe->udh_state == QRP_STATE_SAVED || qe->udh_state == QRP_STATE_UPDATED
                        ? QRP_STATE_UPDATED
                        : QRP_STATE_NEW;
}

// Stores a number in the place of one of the 27 integer keys.
void store_int(QE *qe, int key, int64_t n) {
    if (qe_intfield_t *f = int_field_of(qe, key)) {
        ci_setint(f, (int32_t)n);
        return;
    }
    if (is_header_key(key)) {
        if (!qe->udh) qe->udh = udh_create(UDH_FLAG_FORCE_CONCAT);
        udh_t *h = qe->udh;
        if (key == QRP_KEY_SOURCEPORT)
            h->sourceport = (int32_t)n;
        else if (key == QRP_KEY_DESTPORT)
            h->destport = (int32_t)n;
        else if (key == QRP_KEY_CONCATSMSREF)
            h->concatref = (int32_t)n;
        else if (key == QRP_KEY_CONCATSMSSEQ)
            h->concatseq = (int32_t)n;
        else
            h->concatmax = (int32_t)n;
        header_touched(qe);
        return;
    }
    switch (key) {
        case QRP_KEY_DELTIME:
            qe->deltime = (time_t)n;
            break;
        case QRP_KEY_INSTANCE:
            qe->instance = (int32_t)n;
            break;
        case QRP_KEY_ENDSECS:
            qe->endsecs = (time_t)n;
            break;
        case QRP_KEY_ENDMSECS:
            qe->endmsecs = (int32_t)n;
            break;
        default:
            break;
    }
}

// DELTIME and INSTANCE live in a field and in the list; the list keeps one option for them,
// rewritten in place, so that the text read, the walk and the numeric read agree.
qrp_option_t *list_slot(QE *qe, int key, bool any) {
    qrp_option_t *o = any ? qrp_option_get0(&qe->oh, key) : nullptr;
    if (!o) o = qrp_oh_get_deleted(&qe->oh, key);
    return o;
}

void mirror_int(QE *qe, int key, int64_t n) {
    qrp_option_t *o = list_slot(qe, key, true);
    if (o) {
        if (key == QRP_KEY_DELTIME)
            qrp_option_settime(o, (time_t)n);
        else
            qrp_option_setint(o, (int32_t)n);
        return;
    }
    qrp_oh_add0(&qe->oh, key == QRP_KEY_DELTIME ? qrp_option_create_time(key, (time_t)n)
                                                : qrp_option_create_int(key, (int32_t)n));
}

void refuse_messagelen(const char *func, QE *qe, long n) {
    xlog(XLOG_WARNING, "%s: Trying to set message len to %d on message %s\n", func, (int)n,
         qe->id_s);
}

// room: the entry whose message field dst is, to lend it the block's room first.
void copy_field(qrp_option_t *dst, const qrp_option_t *src, QE *room = nullptr) {
    qrp_option_init_with_key(dst, src->key);
    if (room) lend_text_room(room);
    switch (src->valuetype) {
        case QRP_TYPE_INT:
            qrp_option_setint(dst, src->u.value);
            break;
        case QRP_TYPE_INT64:
            qrp_option_setint64(dst, src->u.value64);
            break;
        case QRP_TYPE_TIME:
            qrp_option_settime(dst, (time_t)src->u.tm);
            break;
        case QRP_TYPE_STRING:
            qrp_option_setstring(dst, src->vbuf.ptr ? src->vbuf.ptr : "", (int)src->vbuf.len);
            break;
        default:
            break;
    }
    dst->state = src->state;
    dst->flags = src->flags;
}

constexpr int text_field_count() {
    int n = 0;
    for (int key : kFieldKeys) n += is_text_field(key) ? 1 : 0;
    return n;
}

// Where each buffer of an entry sits: the text fields' and the two plain buffers', known
// when compiling, so that a new or freed entry visits them without a table to read.
constexpr std::array<size_t, text_field_count() + 2> buffer_offsets() {
    std::array<size_t, text_field_count() + 2> at{};
    size_t n = 0;
    for (int key : kFieldKeys)
        if (is_text_field(key)) at[n++] = text_field_offset(key) + offsetof(qrp_option_t, vbuf);
    at[n++] = offsetof(QE, remoteip);
    at[n] = offsetof(QE, xusername);
    return at;
}
constexpr auto kBufferOffsets = buffer_offsets();

inline vbuf_t *buffer_at(QE *qe, size_t offset) {
    return (vbuf_t *)((char *)qe + offset);
}

// Gives back the heap blocks of an entry's buffers (those that outgrew their inline
// storage); the message's room in the block is not the buffer's to give. A text inside the
// entry's block (a buffer's inline storage or the lent room) is told from a heap block by one
// comparison, which is all most buffers of most entries need.
inline void release_buffers(QE *qe) {
    const uintptr_t block = reinterpret_cast<uintptr_t>(qe);
    // First counted without a branch per buffer: mostly none lies outside.
    unsigned outside = 0;
#pragma GCC unroll 16
    for (size_t off : kBufferOffsets)
        outside |=
            reinterpret_cast<uintptr_t>(buffer_at(qe, off)->ptr) - block >= sizeof(EntryBlock);
    if (!outside) return;
    for (size_t off : kBufferOffsets) {
        vbuf_t *b = buffer_at(qe, off);
        if (reinterpret_cast<uintptr_t>(b->ptr) - block < sizeof(EntryBlock)) continue;
        if (b->ptr && !(b->flags & VBUF_NOTOWNED)) vbuf_freeptr(b);
    }
}

// What ci_setint makes of an unset number field (ci_init's).
constexpr qe_intfield_t started_field(int32_t value) {
    return qe_intfield_t{value, QRP_TYPE_INT, QRP_STATE_NEW, 0, 0};
}

// The fields of a new entry, set up once: an entry starts as a copy of this one, which
// spares the field by field set-up of every message. The copy's buffers must then point at
// their own inline storage.
struct EntryTemplate {
    QE q;
    // The size copied, read at run time: a constant size has the compiler copy with a string
    // instruction whose start-up costs more than the C library's vector copy of this size.
    size_t bytes = sizeof(QE);

    EntryTemplate() {
        memset((void *)&q, 0, sizeof q);
        q.endmsecs = INT32_MIN;
        q.instance = -1;
        q.deltime = -1;
        q.endsecs = -1;
        for (int key : kFieldKeys) {
            if (qrp_option_t *f = field_of(&q, key))
                qrp_option_init_with_key(f, key);
            else
                ci_init(int_field_of(&q, key));
        }
        ci_setint(&q.msgtype, 1);
        ci_setint(&q.qrpstatus, QRP_STATUS_QUEUED);
        ci_setint(&q.msgmode, -1);
        ci_setint(&q.priority, 0);
        ci_setint(&q.qpriority, 3);
        vbuf_init0(&q.remoteip);
        vbuf_init0(&q.xusername);
        // Many entries carry no option outside their fields: the list's block comes with the
        // first one added.
        qrp_oh_init_empty(&q.oh);
        // Every buffer of the template holds its text inline; anything else would be shared.
        for (size_t off : kBufferOffsets)
            if (buffer_at(&q, off)->ptr != buffer_at(&q, off)->abuf) abort();
        // qe_create_started sets the start fields without reading them: they must be unset.
        for (qe_intfield_t *f : {&q.startsecs, &q.startmsecs}) {
            qe_intfield_t set = *f;
            ci_setint(&set, 7);
            const qe_intfield_t expect = started_field(7);
            if (memcmp(&set, &expect, sizeof set) != 0) abort();
        }
    }

    void copy_to(QE *qe) const {
        memcpy((void *)qe, (const void *)&q, bytes);
#pragma GCC unroll 16
        for (size_t off : kBufferOffsets) {
            vbuf_t *b = buffer_at(qe, off);
            b->ptr = b->abuf;
        }
    }
};

const EntryTemplate &entry_template() {
    static const EntryTemplate t;
    return t;
}

QE *create_at(time_t secs, long usecs) {
    const EntryTemplate &t = entry_template();
    QE *qe = (QE *)entry_cache.take(false);
    if (!qe) return nullptr;
    t.copy_to(qe);
    // What the new entry holds is read from the template, not from the entry: a read of
    // bytes the copy has just written waits for the copy to reach the cache.
    lend_text_room(qe, t.q.message.vbuf.flags);
    qe->holduntil.tv_sec = secs;
    qe->holduntil.tv_usec = usecs;
    lock_init(qe);
    profiling_init(&qe->profdata);
    return qe;
}

// Reports a temporary option built for the walk and releases it.
void report_temp(qe_foreach_t *w, qrp_option_t *o) {
    qrp_option_setdeleted(o, w->deleted);
    w->func(o, w->arg);
    qrp_option_clear(o);
}

// The fields are never NULL: their deleted mark is read in place, as qrp_option_isdeleted
// reads it, on every walk over every field.
void walk_field(qe_foreach_t *w, qrp_option_t *o) {
    if (((o->flags & QRP_OPTION_DELETED) != 0) == (w->deleted != 0)) w->func(o, w->arg);
}

void walk_text(qe_foreach_t *w, int key, const char *text, int len) {
    // Present texts go to a walk over live options, absent ones to a walk over deleted ones.
    if ((len > 0) == (w->deleted != 0)) return;
    qrp_option_t o;
    qrp_option_init_with_key(&o, key);
    if (len > 0) qrp_option_setstring(&o, text, len);
    report_temp(w, &o);
}

void walk_udh(qe_foreach_t *w) {
    QE *qe = w->qe;
    vbuf_t gen;
    vbuf_init0(&gen);
    udh_generate(qe->udh, &gen);
    qrp_option_t o;
    qrp_option_init_with_key(&o, QRP_KEY_UDH);
    bool present = gen.len > 0;
    if (present == (w->deleted == 0)) {
        if (present) qrp_option_setstring(&o, gen.ptr, (int)gen.len);
        if (qe->udh_state) o.state = qe->udh_state;
        qrp_option_setdeleted(&o, w->deleted);
        w->func(&o, w->arg);
        qe->udh_state = o.state;
    }
    qrp_option_clear(&o);
    vbuf_freeptr(&gen);
}

// How a walk hands over the entry's numbers: as whole options, whose changes are taken back
// into the entry, or as their values alone (VALUES: key, type, value, state and flags, no
// text) to a reader that changes nothing, such as the writer of the stored record, to which
// writing each number's text, reading it back and clearing it cost more than its packing.
enum walk_numbers_t { WALK_OPTIONS, WALK_VALUES };

// A number as an option of its value alone, in o (nothing to release).
void value_option(qrp_option_t *o, int key, qrp_type_t type, int64_t v, const qe_intfield_t *f) {
    o->valuetype = type;
    o->state = f ? (qrp_state_t)f->state : QRP_STATE_NEW;
    o->flags = f ? f->flags : 0;
    o->key = key;
    o->u.value64 = 0;
    if (type == QRP_TYPE_INT)
        o->u.value = (int32_t)v;
    else if (type == QRP_TYPE_TIME)
        o->u.tm = v;
    vbuf_init0(&o->vbuf);
}

// A number field, reported as the option it stands for.
void report_int(qe_foreach_t *w, int key, qe_intfield_t *f, walk_numbers_t how) {
    qrp_option_t o;
    if (how == WALK_VALUES) {
        value_option(&o, key, f->valuetype == QRP_TYPE_INT ? QRP_TYPE_INT : QRP_TYPE_NONE, f->value,
                     f);
        w->func(&o, w->arg);
        return;
    }
    ci_to_option(f, key, &o);
    w->func(&o, w->arg);
    ci_from_option(f, &o);
    qrp_option_clear(&o);
}

void walk_int(qe_foreach_t *w, int key, qe_intfield_t *f, walk_numbers_t how) {
    if (((f->flags & QRP_OPTION_DELETED) != 0) == (w->deleted != 0)) report_int(w, key, f, how);
}

void walk_conditional(qe_foreach_t *w, int key, qe_intfield_t *f, bool cond, walk_numbers_t how) {
    // These three are reported only while their value is meaningful, never as deleted.
    if (!w->deleted && cond && ci_live(f)) report_int(w, key, f, how);
}

/* XML 1.0 has no form at all for control bytes other than tab, line feed and carriage
 * return, not even a character reference: a value holding one is written in hex. */
bool xml10_carries(const char *p, int len) {
    for (int i = 0; p && i < len; i++) {
        unsigned char c = (unsigned char)p[i];
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

bool hex_in_xml(int key) {
    switch (key) {
        case QRP_KEY_SOURCESUBADDRESS:
        case QRP_KEY_DESTSUBADDRESS:
        case QRP_KEY_UDH:
        case QRP_KEY_MESSAGE:
        case QRP_KEY_HEADER:
        case QRP_KEY_KEYWORD:
        case QRP_KEY_QUOTEDREPLY:
        case QRP_KEY_ITSSESSIONINFO:
        case QRP_KEY_XSER_EXTRA:
            return true;
        default:
            return false;
    }
}

}  // namespace

extern "C" {

QE *qe_create(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return create_at(tv.tv_sec, tv.tv_usec);
}

QE *qe_create_at(time_t secs) {
    return create_at(secs, 0);
}

QE *qe_create_at_timeval(const struct timeval *tv) {
    return tv ? create_at(tv->tv_sec, tv->tv_usec) : qe_create();
}

QE *qe_create_at2(time_t secs, long usecs) {
    return create_at(secs, usecs);
}

QE *qe_create_started(time_t secs, long usecs) {
    QE *qe = create_at(secs, usecs);
    if (!qe) return nullptr;
    // The template leaves both unset (it checks so as it is made): set, each is this, stored
    // whole rather than changed in the bytes the copy has just written.
    qe->startsecs = started_field((int32_t)secs);
    qe->startmsecs = started_field((int32_t)(usecs / 1000));
    return qe;
}

void qe_clear(QE *qe) {
    if (!qe) return;
    qrp_oh_destroy(&qe->oh);
    udh_free(qe->udh);
    qe->udh = nullptr;
    for (int key : kFieldKeys) {
        if (qrp_option_t *f = field_of(qe, key))
            qrp_option_clear(f);
        else
            ci_clear(int_field_of(qe, key));
    }
    vbuf_freeptr(&qe->remoteip);
    vbuf_freeptr(&qe->xusername);
    lock_release(qe);
}

// What qe_clear gives back, for an entry about to be freed: the fields are not made usable
// again, and values in their inline stores need nothing at all.
static void release_fields(QE *qe) {
    if (qe->oh.options.ptr || qe->oh.options.used) qrp_oh_destroy(&qe->oh);
    if (qe->udh) udh_free(qe->udh);
    qe->udh = nullptr;
    release_buffers(qe);
    lock_release(qe);
}

// What qe_free0 gives back of what an entry may hold besides its fields.
static void release_held(QE *qe) {
    if (qe->fetched_for) zot_free(qe->fetched_for);
    if (qe->mms) mms_destroy(qe->mms);
    qe->mms = nullptr;
    if (qe->preferredroute) pbuf_free(qe->preferredroute);
    if (qe->parts) pbuf_free(qe->parts);
    if (qe->merged_parts) {
        qe->merged_parts->func_free = PBUF_NOFREE;
        pbuf_free(qe->merged_parts);
    }
    if (qe->url) url_free(qe->url);
    if (qe->dlr_proxydata) zot_free(qe->dlr_proxydata);
    if (qe->proxydata) {
        if (qe->proxydata_free)
            qe->proxydata_free(qe->proxydata);
        else
            zot_free(qe->proxydata);
    }
    if (qe->entryinfo) proxyentryinfo_free(qe->entryinfo);
    if (qe->op && qe->op_free) qe->op_free(qe->op);
}

void qe_free0(QE *qe) {
    if (!qe) return;
    release_fields(qe);
    // Most entries hold none of these: one test for them all, then each release is called
    // only for what is there.
    const uintptr_t held = (uintptr_t)qe->fetched_for | (uintptr_t)qe->mms |
                           (uintptr_t)qe->preferredroute | (uintptr_t)qe->parts |
                           (uintptr_t)qe->merged_parts | (uintptr_t)qe->url |
                           (uintptr_t)qe->dlr_proxydata | (uintptr_t)qe->proxydata |
                           (uintptr_t)qe->entryinfo | (uintptr_t)qe->op;
    if (held) release_held(qe);
    profiling_release(&qe->profdata);
    entry_cache.give(qe);
}

udh_t *qe_plain_udh(QE *qe) {
    if (!qe) return nullptr;
    udh_free(qe->udh);
    udh_t *h = &reinterpret_cast<EntryBlock *>(qe)->udh;
    udh_init(h, 0);
    qe->udh = h;
    return h;
}

void qe_free_ptr(QE **qep) {
    if (!qep) return;
    qe_free0(*qep);
    *qep = nullptr;
}

QE *qe_duplicate(const QE *org) {
    if (!org) return nullptr;
    QE *qe = (QE *)entry_cache.take(false);
    if (!qe) return nullptr;
    // The whole entry first, so that every plain value reaches the copy, a field added later
    // included; then, field by field, what the copy must own afresh or must not have at all.
    // A pointer added to the entry must be named here: copied, it is shared.
    memcpy((void *)qe, (const void *)org, sizeof(QE));
    // A copy is a message of its own: it gets its id, and its report record, at its intake.
    qe->id_private = 0;
    memset(qe->id_s, 0, sizeof qe->id_s);
    qe->dlr_ref = 0;
    // What stays with the original, or is made again for the copy where it needs it.
    qe->preferredroute = nullptr;
    qe->domaininfo = nullptr;
    qe->parts = nullptr;
    qe->merged_parts = nullptr;
    qe->dlr_post_response = nullptr;
    qe->post_response = nullptr;
    qe->url = nullptr;
    qe->dlr_proxydata = nullptr;
    qe->entryinfo = nullptr;
    qe->proxydata = nullptr;
    qe->proxydata_free = nullptr;
    qe->fetched_for = nullptr;
    // The decoded MMS is not copied: its options are, and mms_createfromqe rebuilds it.
    qe->mms = nullptr;
    // The copy's own lock, and no step of the original's pending on it.
    lock_init(qe);
    qe->op_after_unlock = QE_OP_NONE;
    // What the copy owns: its texts (the message in the copy's own room), buffers, header,
    // option list and protocol data. The number fields hold no pointer and came whole.
    QE *src = const_cast<QE *>(org);
    for (int key : kFieldKeys)
        if (qrp_option_t *f = field_of(qe, key))
            copy_field(f, field_of(src, key), key == QRP_KEY_MESSAGE ? qe : nullptr);
    vbuf_init0(&qe->remoteip);
    vbuf_append2(&qe->remoteip, org->remoteip.ptr, (int)org->remoteip.len);
    vbuf_init0(&qe->xusername);
    vbuf_append2(&qe->xusername, org->xusername.ptr, (int)org->xusername.len);
    qe->udh = udh_duplicate(org->udh);
    qrp_oh_init(&qe->oh, qrp_oh_noptions(&org->oh));
    for (int i = 0; i < pbuf_size(&org->oh.options); i++) {
        auto *o = (const qrp_option_t *)pbuf_getat(&org->oh.options, i);
        if (o && o->key > 0 && !qrp_option_isdeleted(o)) qrp_oh_add0(&qe->oh, qrp_option_dup(o));
    }
    qe->oh.flags = org->oh.flags;
    qe->op = org->op && org->op_dup ? org->op_dup(org->op) : nullptr;
    return qe;
}

const char *qe_id_s(const QE *qe) {
    return qe ? qe->id_s : "";
}

int64_t qe_id_i(const QE *qe) {
    return qe ? qe->id_private : 0;
}

void qe_set_id(QE *qe, int64_t id) {
    if (!qe) return;
    // An id option that reached the list some other way is retired, as a replace does (a
    // new entry's empty list has none).
    if (qe->oh.options.used) qrp_option_delete(&qe->oh, QRP_KEY_ID);
    set_id(qe, id);
}

void qe_id_copy(const QE *qe, qeid_t *id) {
    if (!id) return;
    id->i = qe_id_i(qe);
    const char *text = qe_id_s(qe);
    size_t n = strnlen(text, sizeof id->s - 1);
    memcpy(id->s, text, n);
    id->s[n] = 0;
}

int qe_gettries(const QE *qe) {
    return qe ? qe->tries : 0;
}

void qe_setmerging(QE *qe, int flag) {
    if (!qe) return;
    if (flag)
        qe->flags |= QE_FLAG_MERGING;
    else
        qe->flags &= ~QE_FLAG_MERGING;
}

int qe_ismerging(const QE *qe) {
    return qe && (qe->flags & QE_FLAG_MERGING) ? 1 : 0;
}

int qe_statusok(int status) {
    return status == QRP_STATUS_DELIVERED || status == QRP_STATUS_RELAYED;
}

time_t qe_expire_at(QE *qe) {
    if (!qe) return 0;
    int32_t vp = ci_getint(&qe->vp, 0);
    time_t start = ci_gettime(&qe->startsecs, 0);
    if (vp <= 0 || start == 0) return 0;
    return start + vp;
}

const char *qe_get_message(QE *qe, int *len, int *flags) {
    if (flags) *flags = 0;
    if (!qe) {
        if (len) *len = 0;
        return nullptr;
    }
    int l = 0;
    // An entry with no option in its list (most that are being built) has no such text.
    const char *p =
        qe->oh.options.used ? qrp_oh_get2(&qe->oh, QRP_KEY_MESSAGE_NOT_PERSISTED, &l) : nullptr;
    if (p) {
        if (flags) *flags |= 1;
    } else {
        p = qe_field_text_(&qe->message, &l);
    }
    if (len) *len = p ? l : 0;
    return p;
}

const char *qe_option_get2(QE *qe, int key, int *len) {
    int l = 0;
    const char *p = nullptr;
    if (qe) {
        if (key == QRP_KEY_ID) {
            if (qe->id_s[0]) {
                p = qe->id_s;
                l = (int)strlen(qe->id_s);
            }
        } else if (key == QRP_KEY_MESSAGE) {
            p = qe_get_message(qe, &l, nullptr);
        } else if (vbuf_t *b = buffer_of(qe, key)) {
            if (b->len > 0) {
                p = b->ptr;
                l = (int)b->len;
            }
        } else if (const qrp_option_t *f = field_of(qe, key)) {
            p = qe_field_text_(f, &l);
        } else {
            p = qrp_oh_get2(&qe->oh, key, &l);
        }
    }
    if (!p) l = 0;
    if (len) *len = l;
    return p;
}

const char *qe_option_get(QE *qe, int key) {
    return qe_option_get2(qe, key, nullptr);
}

void qe_option_to_vbuf(QE *qe, int key, vbuf_t *out) {
    if (!out) return;
    int len = 0;
    const char *p = qe_option_get2(qe, key, &len);
    set_buffer(out, p, len);
}

int32_t qe_option_getint(QE *qe, int key, int32_t def) {
    if (!qe) return def;
    if (qe_intfield_t *f = int_field_of(qe, key))
        return ci_getint(f, key == QRP_KEY_MESSAGEMODE ? -1 : def);
    if (qrp_option_t *f = field_of(qe, key)) return qrp_option_getint(f, def);
    // Any other key but the few below lives in the list, which a new entry mostly has empty.
    if (!is_int_key(key) && key != QRP_KEY_ID && key != QRP_KEY_MESSAGELEN)
        return qe->oh.options.used ? qrp_oh_getint(&qe->oh, key, def) : def;
    if (is_header_key(key)) {
        if (!qe->udh) return def;
        int32_t v = key == QRP_KEY_SOURCEPORT     ? qe->udh->sourceport
                    : key == QRP_KEY_DESTPORT     ? qe->udh->destport
                    : key == QRP_KEY_CONCATSMSREF ? qe->udh->concatref
                    : key == QRP_KEY_CONCATSMSSEQ ? qe->udh->concatseq
                                                  : qe->udh->concatmax;
        return v;
    }
    switch (key) {
        case QRP_KEY_ID: {
            if (!qe->id_s[0]) return def;
            int64_t id = qe->id_private;
            return id > INT32_MAX ? INT32_MAX : id < INT32_MIN ? INT32_MIN : (int32_t)id;
        }
        case QRP_KEY_MESSAGELEN: {
            int len = 0;
            qrp_option_get2(&qe->message, &len);
            return len;
        }
        case QRP_KEY_DELTIME:
            return (int32_t)qe->deltime;
        case QRP_KEY_INSTANCE:
            return qe->instance;
        case QRP_KEY_ENDSECS:
            return (int32_t)qe_option_gettime(qe, key, def);
        case QRP_KEY_ENDMSECS:
            return qe->endmsecs >= 0 ? qe->endmsecs : def;
        default:
            return qrp_oh_getint(&qe->oh, key, def);
    }
}

int64_t qe_option_getint64(QE *qe, int key, int64_t def) {
    if (!qe) return def;
    if (key == QRP_KEY_ID) return qe->id_s[0] ? qe->id_private : def;
    if (key == QRP_KEY_DELTIME) return qe->deltime;
    if (key == QRP_KEY_ENDSECS) return qe->endsecs >= 0 ? (int64_t)qe->endsecs : def;
    if (!field_of(qe, key) && !is_int_key(key) && key != QRP_KEY_MESSAGELEN)
        return qrp_oh_getint64(&qe->oh, key, def);
    int32_t d32 = def > INT32_MAX ? INT32_MAX : def < INT32_MIN ? INT32_MIN : (int32_t)def;
    return qe_option_getint(qe, key, d32);
}

time_t qe_option_gettime(QE *qe, int key, time_t def) {
    if (!qe) return def;
    switch (key) {
        case QRP_KEY_VP:
            return ci_getint(&qe->vp, (int32_t)def);
        case QRP_KEY_DELTIME:
            return qe->deltime;
        case QRP_KEY_STARTSECS:
            return ci_gettime(&qe->startsecs, def);
        case QRP_KEY_ENDSECS:
            return qe->endsecs >= 0 ? qe->endsecs : def;
        default:
            return qrp_oh_gettime(&qe->oh, key, def);
    }
}

int qe_option_present(QE *qe, int key) {
    if (!qe) return 0;
    // A number kept in a place of its own reads as a number even when unset (the default,
    // narrowed to 32 bits), so it is present; an option of the holder takes one search
    // instead of one for each reading.
    if (qe_option_number_key(key)) return 1;
    bool own_place = key == QRP_KEY_ID || key == QRP_KEY_MESSAGE || key == QRP_KEY_DELTIME ||
                     key == QRP_KEY_ENDSECS || key == QRP_KEY_MESSAGELEN || buffer_of(qe, key) ||
                     field_of(qe, key);
    if (!own_place) {
        const qrp_option_t *o = qrp_option_get0(&qe->oh, key);
        return qrp_option_get2(o, nullptr) != nullptr ||
               qrp_option_getint64(o, INT64_MIN) != INT64_MIN;
    }
    int len = 0;
    return qe_option_get2(qe, key, &len) != nullptr ||
           qe_option_getint64(qe, key, INT64_MIN) != INT64_MIN;
}

int qe_option_number_key(int key) {
    return is_int_key(key) && key != QRP_KEY_DELTIME && key != QRP_KEY_ENDSECS;
}

int qe_option_gettype(QE *qe, int key) {
    if (!qe) return -1;
    if (is_text_key(key)) return QRP_TYPE_STRING;
    if (is_int_key(key) || key == QRP_KEY_MESSAGELEN) return QRP_TYPE_INT;
    if (key == QRP_KEY_ID || key == QRP_KEY_UDH) return -1;
    qrp_option_t *o = qrp_option_get0(&qe->oh, key);
    return o ? (int)o->valuetype : -1;
}

void qe_option_add2(QE *qe, int key, const char *bytes, int len) {
    if (!qe || len < 0 || key <= 0) return;
    if (!bytes) len = 0;
    // Every new entry's connector name and received addresses come this way: the text fields
    // first, before the keys that need a temporary text.
    if (qrp_option_t *f = field_of(qe, key)) {
        qrp_option_setstring(f, bytes ? bytes : "", len);
        return;
    }
    if (key == QRP_KEY_MESSAGELEN) {
        refuse_messagelen("qe_option_add2", qe, strtol(text_of(bytes, len).c_str(), nullptr, 0));
        return;
    }
    if (key == QRP_KEY_ID) {
        set_id(qe, id_of_text(bytes, len));
        return;
    }
    if (vbuf_t *b = buffer_of(qe, key)) {
        set_buffer(b, bytes, len);
        return;
    }
    if (key == QRP_KEY_UDH) {
        qe_update_udh(qe, bytes, nullptr, len, 0);
        return;
    }
    if (key == QRP_KEY_CHARCODE) {
        int code = charcode_parse(text_of(bytes, len).c_str());
        qe_option_addint(qe, key, code < 0 ? 3 : code);
        return;
    }
    if (is_int_key(key)) {
        qe_option_delete(qe, key);
        if (len == 0) return;
        std::string t = text_of(bytes, len);
        char *end = nullptr;
        long n = strtol(t.c_str(), &end, 0);
        if (end == t.c_str()) return;
        store_int(qe, key, n);
        if (key != QRP_KEY_DELTIME && key != QRP_KEY_INSTANCE) return;
        mirror_int(qe, key, n);
        return;
    }
    qrp_option_t *o = qrp_oh_get_deleted(&qe->oh, key);
    if (o) {
        qrp_option_setstring(o, bytes ? bytes : "", len);
        return;
    }
    qrp_oh_add0(&qe->oh, qrp_option_create_string(key, bytes ? bytes : "", len));
}

void qe_option_add(QE *qe, int key, const char *text) {
    if (text) qe_option_add2(qe, key, text, (int)strlen(text));
}

void qe_option_addvbuf(QE *qe, int key, const vbuf_t *buf) {
    if (buf) qe_option_add2(qe, key, buf->ptr ? buf->ptr : "", (int)buf->len);
}

void qe_option_addint(QE *qe, int key, int32_t value) {
    if (!qe || key <= 0) return;
    // A number field takes the value in place, as store_int would put it there.
    if (qe_intfield_t *f = int_field_of(qe, key)) {
        ci_setint(f, value);
        return;
    }
    if (key == QRP_KEY_MESSAGELEN) {
        refuse_messagelen("qe_option_addint", qe, value);
        return;
    }
    if (is_int_key(key)) {
        store_int(qe, key, value);
        if (key == QRP_KEY_DELTIME || key == QRP_KEY_INSTANCE) mirror_int(qe, key, value);
        return;
    }
    if (!is_text_key(key) && key != QRP_KEY_ID && key != QRP_KEY_UDH) {
        if (qrp_option_t *o = qrp_oh_get_deleted(&qe->oh, key)) {
            qrp_option_setint(o, value);
            return;
        }
    }
    qe_option_add0(qe, qrp_option_create_int(key, value));
}

void qe_option_addint64(QE *qe, int key, int64_t value) {
    if (value >= INT32_MIN && value <= INT32_MAX)
        qe_option_addint(qe, key, (int32_t)value);
    else if (qe)
        qe_option_add0(qe, qrp_option_create_int64(key, value));
}

void qe_option_addtime(QE *qe, int key, time_t value) {
    if (!qe) return;
    if (key == QRP_KEY_STARTSECS)
        ci_setint(&qe->startsecs, (int32_t)value);
    else if (key == QRP_KEY_ENDSECS)
        qe->endsecs = value;
    else
        qe_option_add0(qe, qrp_option_create_time(key, value));
}

void qe_option_add0(QE *qe, qrp_option_t *option) {
    if (!option) return;
    if (!qe || option->key <= 0) {
        qrp_option_free(option);
        return;
    }
    int key = option->key;
    if (key == QRP_KEY_MESSAGELEN) {
        refuse_messagelen("qe_option_add0", qe, qrp_option_getint(option, 0));
        qrp_option_free(option);
        return;
    }
    if (is_int_key(key)) {
        int64_t n = key == QRP_KEY_DELTIME || key == QRP_KEY_ENDSECS
                        ? (int64_t)qrp_option_gettime(option, 0)
                        : qrp_option_getint(option, 0);
        store_int(qe, key, n);
        if (key == QRP_KEY_DELTIME || key == QRP_KEY_INSTANCE) {
            // One list option for these two: an older one takes the new value over.
            qrp_oh_replace0(&qe->oh, option);
            return;
        }
        qrp_option_free(option);
        return;
    }
    if (is_text_field(key)) {
        qrp_option_t *f = field_of(qe, key);
        qrp_option_clear(f);
        qrp_option_init_from(f, option);
    } else if (vbuf_t *b = buffer_of(qe, key)) {
        int len = 0;
        const char *p = qrp_option_get2(option, &len);
        set_buffer(b, p, len);
    } else if (key == QRP_KEY_UDH) {
        int len = 0;
        const char *p = qrp_option_get2(option, &len);
        qe_update_udh(qe, p, nullptr, len, 0);
    } else if (key == QRP_KEY_ID) {
        if (!qrp_option_isdeleted(option)) set_id(qe, qrp_option_getint64(option, 0));
    } else {
        qrp_oh_add0(&qe->oh, option);
        return;
    }
    qrp_option_free(option);
}

void qe_option_add_custom(QE *qe, const char *name, int namelen, const char *bytes, int len) {
    if (!qe || !name || namelen < 0 || len < 0) return;
    if (!bytes) len = 0;
    namelen %= 255;
    std::string text;
    text.reserve(1 + namelen + len);
    text.push_back((char)namelen);
    text.append(name, namelen);
    if (len) text.append(bytes, len);
    qrp_oh_add0(&qe->oh,
                qrp_option_create_string(QRP_KEY_CUSTOM_OPTION, text.data(), (int)text.size()));
}

void qe_option_add_int_custom(QE *qe, int key, const char *bytes, int len) {
    if (!bytes || len < 1) return;
    char name[24];
    int n = snprintf(name, sizeof name, "0x%x", (unsigned)key);
    qe_option_add_custom(qe, name, n, bytes, len);
}

void qe_option_replace2(QE *qe, int key, const char *bytes, int len) {
    if (!qe) return;
    // A text field takes the new text in place: marking it deleted first, as the delete
    // below does, changes nothing that setting its text does not undo. Every received
    // address is replaced so.
    if (qrp_option_t *f = bytes && len >= 0 ? field_of(qe, key) : nullptr) {
        qrp_option_setstring(f, bytes, len);
        return;
    }
    qe_option_delete(qe, key);
    if (bytes) qe_option_add2(qe, key, bytes, len);
}

void qe_option_replace(QE *qe, int key, const char *text) {
    qe_option_replace2(qe, key, text, text ? (int)strlen(text) : 0);
}

void qe_option_replace_vbuf(QE *qe, int key, const vbuf_t *buf) {
    // Received addresses come this way: a text field takes the text in place, as
    // qe_option_replace2 would put it there.
    if (qrp_option_t *f = qe && buf && (int)buf->len >= 0 ? field_of(qe, key) : nullptr) {
        qrp_option_setstring(f, buf->ptr ? buf->ptr : "", (int)buf->len);
        return;
    }
    if (buf)
        qe_option_replace2(qe, key, buf->ptr ? buf->ptr : "", (int)buf->len);
    else
        qe_option_replace2(qe, key, nullptr, 0);
}

void qe_option_set_vbuf(QE *qe, int key, const vbuf_t *buf) {
    // Every received address comes this way: a text field is deleted or takes the text in
    // place, as the delete and the replace below would do it.
    if (qrp_option_t *f = qe && key > 0 ? field_of(qe, key) : nullptr) {
        if (!buf || buf->len == 0) {
            f->flags |= QRP_OPTION_DELETED;
            return;
        }
        if ((int)buf->len >= 0) {
            qrp_option_setstring(f, buf->ptr ? buf->ptr : "", (int)buf->len);
            return;
        }
    }
    if (!buf || buf->len == 0)
        qe_option_delete(qe, key);
    else
        qe_option_replace_vbuf(qe, key, buf);
}

void qe_option_replaceint(QE *qe, int key, int32_t value) {
    if (!qe || key <= 0) return;
    // Every received message sets its numbers' fields here (TON, NPI, class, coding).
    if (qe_intfield_t *f = int_field_of(qe, key)) {
        ci_setint(f, value);
        return;
    }
    if (is_int_key(key)) {
        qe_option_addint(qe, key, value);
    } else if (is_text_key(key) || key == QRP_KEY_ID || key == QRP_KEY_MESSAGELEN) {
        // These have no place in the list; the add path puts them where they live.
        if (key != QRP_KEY_MESSAGELEN) qe_option_delete(qe, key);
        qe_option_addint(qe, key, value);
    } else {
        qrp_option_replaceint(&qe->oh, key, value);
    }
}

// Values that fit 32 bits take the 32-bit road; wider ones are never cut: a field or text
// key goes through the 64-bit add path, any other key replaces its list option in 64 bits.
void qe_option_replaceint64(QE *qe, int key, int64_t value) {
    if (value >= INT32_MIN && value <= INT32_MAX) {
        qe_option_replaceint(qe, key, (int32_t)value);
        return;
    }
    if (!qe || key <= 0) return;
    if (is_int_key(key) || is_text_key(key) || key == QRP_KEY_ID || key == QRP_KEY_MESSAGELEN) {
        if (key != QRP_KEY_MESSAGELEN && !is_int_key(key)) qe_option_delete(qe, key);
        qe_option_addint64(qe, key, value);
    } else {
        qrp_option_replaceint64(&qe->oh, key, value);
    }
}

void qe_option_replacetime(QE *qe, int key, time_t value) {
    qe_option_delete(qe, key);
    qe_option_addtime(qe, key, value);
}

void qe_option_replace0(QE *qe, qrp_option_t *option) {
    if (!option) return;
    qe_option_delete(qe, option->key);
    qe_option_add0(qe, option);
}

void qe_set_message_from_hex(QE *qe, const char *hex, int len) {
    if (!qe) return;
    if (!hex || len < 0) len = 0;
    std::string out((size_t)len / 2 + 1, '\0');
    int n = len % 2 ? 0 : hex_decode2(hex, out.data(), len);
    qrp_option_setstring(&qe->message, out.data(), n < 0 ? 0 : n);
}

char *qe_message_room(QE *qe, int len) {
    if (!qe || len < 0) return nullptr;
    qrp_option_t *o = &qe->message;
    vbuf_t *b = &o->vbuf;
    if (!b->ptr || (uint32_t)len >= b->size) {
        vbuf_init(b);
        if (vbuf_ensure(b, len) != 0) return nullptr;
    }
    b->len = (uint32_t)len;
    b->ptr[len] = 0;
    o->flags &= ~QRP_OPTION_DELETED;
    o->valuetype = QRP_TYPE_STRING;
    if (o->state != QRP_STATE_NEW) o->state = QRP_STATE_UPDATED;
    return b->ptr;
}

int qe_update_udh(QE *qe, const void *bytes, int *consumed, int len, int cdma) {
    if (consumed) *consumed = 0;
    if (!qe) return -1;
    bool had = qe->udh != nullptr;
    qrp_state_t old = qe->udh_state;
    udh_t *parsed = cdma ? udh_parse_cdma(qe->udh, bytes, consumed, len)
                         : udh_parse(qe->udh, bytes, consumed, len);
    qe->udh_flags &= (uint8_t)~QE_UDH_FLAG_FAILED;
    if (parsed)
        qe->udh_state = had && old == QRP_STATE_SAVED ? QRP_STATE_UPDATED : QRP_STATE_NEW;
    else if (had)
        qe->udh_flags |= QE_UDH_FLAG_FAILED;
    qe->udh = parsed;
    return parsed ? 0 : -1;
}

void qe_option_delete(QE *qe, int key) {
    if (!qe || key <= 0) return;
    if (key == QRP_KEY_MSGTYPE) {
        ci_setint(&qe->msgtype, 1);
        return;
    }
    if (qe_intfield_t *f = int_field_of(qe, key)) {
        ci_setdeleted(f, 1);
        return;
    }
    if (qrp_option_t *f = field_of(qe, key)) {
        f->flags |= QRP_OPTION_DELETED;
        return;
    }
    if (vbuf_t *b = buffer_of(qe, key)) {
        set_buffer(b, nullptr, 0);
        return;
    }
    if (is_header_key(key)) {
        if (qe->udh) store_int(qe, key, 0);
        return;
    }
    switch (key) {
        case QRP_KEY_DELTIME:
            qe->deltime = -1;
            break;
        case QRP_KEY_INSTANCE:
            qe->instance = -1;
            break;
        case QRP_KEY_ENDSECS:
            qe->endsecs = -1;
            return;
        case QRP_KEY_ENDMSECS:
            qe->endmsecs = INT32_MIN;
            return;
        default:
            break;
    }
    qrp_option_delete(&qe->oh, key);
}

void qe_delete_nonsystem(QE *qe) {
    if (!qe) return;
    static const int keys[] = {
        QRP_KEY_DESTADDR, QRP_KEY_DLR,    QRP_KEY_MESSAGE,     QRP_KEY_SOURCEADDR,
        QRP_KEY_VP,       QRP_KEY_CHARGE, QRP_KEY_CHARGE_COST, QRP_KEY_CHARGE_RESELLER};
    for (int key : keys) qe_option_delete(qe, key);
    for (int i = 0; i < pbuf_size(&qe->oh.options); i++) {
        auto *o = (qrp_option_t *)pbuf_getat(&qe->oh.options, i);
        if (!o || qrp_option_isdeleted(o)) continue;
        if (!qrp_issystemkwh(qrp_getkwhfromkey(o->key))) qrp_option_setdeleted(o, 1);
    }
}

namespace {

void walk_entry(QE *qe, qe_func_foreach_t func, void *arg, int deleted, walk_numbers_t how) {
    qe_foreach_t w = {deleted ? 1 : 0, func, arg, qe};
    walk_text(&w, QRP_KEY_ID, qe->id_s, (int)strlen(qe->id_s));
    walk_field(&w, &qe->sourceaddr);
    walk_int(&w, QRP_KEY_SOURCEADDRTON, &qe->sourceaddrton, how);
    walk_int(&w, QRP_KEY_SOURCEADDRNPI, &qe->sourceaddrnpi, how);
    walk_field(&w, &qe->sourcesubaddr);
    walk_field(&w, &qe->destaddr);
    walk_int(&w, QRP_KEY_DESTADDRTON, &qe->destaddrton, how);
    walk_int(&w, QRP_KEY_DESTADDRNPI, &qe->destaddrnpi, how);
    walk_udh(&w);
    walk_field(&w, &qe->message);
    walk_int(&w, QRP_KEY_VP, &qe->vp, how);
    walk_int(&w, QRP_KEY_DLR, &qe->dlr, how);
    walk_field(&w, &qe->username);
    walk_int(&w, QRP_KEY_MSGTYPE, &qe->msgtype, how);
    walk_int(&w, QRP_KEY_MSGCLASS, &qe->msgclass, how);
    walk_int(&w, QRP_KEY_CHARCODE, &qe->charcode, how);
    int prio = ci_getint(&qe->priority, 0);
    walk_conditional(&w, QRP_KEY_PRIORITY, &qe->priority, prio == 1 || prio == 2, how);
    walk_text(&w, QRP_KEY_REMOTEIP, qe->remoteip.ptr, (int)qe->remoteip.len);
    walk_int(&w, QRP_KEY_SMSCOP, &qe->smscop, how);
    walk_field(&w, &qe->route);
    walk_conditional(&w, QRP_KEY_MESSAGEMODE, &qe->msgmode, ci_getint(&qe->msgmode, -1) > 0, how);
    walk_field(&w, &qe->connector);
    walk_int(&w, QRP_KEY_STATUS, &qe->qrpstatus, how);
    walk_field(&w, &qe->smscid);
    walk_int(&w, QRP_KEY_STARTSECS, &qe->startsecs, how);
    walk_int(&w, QRP_KEY_STARTMSECS, &qe->startmsecs, how);
    if (how == WALK_VALUES && !w.deleted) {
        qrp_option_t o;
        if (qe->endsecs > 0) {
            value_option(&o, QRP_KEY_ENDSECS, QRP_TYPE_TIME, qe->endsecs, nullptr);
            func(&o, arg);
        }
        if (qe->endmsecs != INT32_MIN) {
            value_option(&o, QRP_KEY_ENDMSECS, QRP_TYPE_INT, qe->endmsecs, nullptr);
            func(&o, arg);
        }
    } else {
        qrp_option_t o;
        qrp_option_init_with_key(&o, QRP_KEY_ENDSECS);
        if (qe->endsecs > 0) qrp_option_settime(&o, qe->endsecs);
        if ((qe->endsecs > 0) == !w.deleted) report_temp(&w, &o);
        qrp_option_clear(&o);
        qrp_option_init_with_key(&o, QRP_KEY_ENDMSECS);
        if (qe->endmsecs != INT32_MIN) qrp_option_setint(&o, qe->endmsecs);
        if ((qe->endmsecs != INT32_MIN) == !w.deleted) report_temp(&w, &o);
        qrp_option_clear(&o);
    }
    walk_int(&w, QRP_KEY_DCS, &qe->dcs, how);
    walk_int(&w, QRP_KEY_QPRIORITY, &qe->qpriority, how);
    walk_text(&w, QRP_KEY_XUSERNAME, qe->xusername.ptr, (int)qe->xusername.len);
    walk_conditional(&w, QRP_KEY_PDUSEQMAX, &qe->npdus, ci_getint(&qe->npdus, 0) > 0, how);
    walk_field(&w, &qe->origsourceaddr);
    walk_field(&w, &qe->origdestaddr);
    walk_field(&w, &qe->charge);
    walk_field(&w, &qe->charge_cost);
    walk_field(&w, &qe->charge_reseller);
    for (int i = 0; i < pbuf_size(&qe->oh.options); i++) {
        auto *o = (qrp_option_t *)pbuf_getat(&qe->oh.options, i);
        if (o && o->key > 0) walk_field(&w, o);
    }
}

}  // namespace

void qe_foreach_option2(QE *qe, qe_func_foreach_t func, void *arg, int deleted) {
    if (!qe || !func) return;
    walk_entry(qe, func, arg, deleted, WALK_OPTIONS);
}

void qe_foreach_value(QE *qe, qe_func_foreach_t func, void *arg) {
    if (!qe || !func) return;
    walk_entry(qe, func, arg, 0, WALK_VALUES);
}

int qe_any_option_stored(QE *qe) {
    if (!qe) return 0;
    auto stored = [](const qrp_option_t *o) {
        return !(o->flags & QRP_OPTION_DELETED) && o->state != QRP_STATE_NEW;
    };
    for (int key : kFieldKeys) {
        if (qrp_option_t *o = field_of(qe, key)) {
            if (stored(o)) return 1;
            continue;
        }
        qe_intfield_t *f = int_field_of(qe, key);
        if (!ci_live(f) || f->state == QRP_STATE_NEW) continue;
        // The three the walk reports only while their value means something.
        if (f == &qe->priority) {
            int prio = ci_getint(f, 0);
            if (prio != 1 && prio != 2) continue;
        } else if (f == &qe->msgmode) {
            if (ci_getint(f, -1) <= 0) continue;
        } else if (f == &qe->npdus) {
            if (ci_getint(f, 0) <= 0) continue;
        }
        return 1;
    }
    // The header counts as it is reported: only when it generates any bytes.
    if (qe->udh_state && qe->udh_state != QRP_STATE_NEW) {
        vbuf_t gen;
        vbuf_init0(&gen);
        udh_generate(qe->udh, &gen);
        bool present = gen.len > 0;
        vbuf_freeptr(&gen);
        if (present) return 1;
    }
    for (int i = 0; i < pbuf_size(&qe->oh.options); i++) {
        auto *o = (qrp_option_t *)pbuf_getat(&qe->oh.options, i);
        if (o && o->key > 0 && stored(o)) return 1;
    }
    return 0;
}

void qe_foreach_option(QE *qe, qe_func_foreach_t func, void *arg) {
    qe_foreach_option2(qe, func, arg, 0);
}

void qe_foreach_oh_option(QE *qe, qe_func_foreach_t func, void *arg) {
    if (!qe || !func) return;
    for (int i = 0; i < pbuf_size(&qe->oh.options); i++) {
        auto *o = (qrp_option_t *)pbuf_getat(&qe->oh.options, i);
        if (o && o->key > 0 && !qrp_option_isdeleted(o)) func(o, arg);
    }
}

void qe_foreach_keyed_option(QE *qe, int key, qe_func_foreach_t func, void *arg) {
    if (!qe || !func) return;
    for (int i = 0; i < pbuf_size(&qe->oh.options); i++) {
        auto *o = (qrp_option_t *)pbuf_getat(&qe->oh.options, i);
        if (o && o->key == key && !qrp_option_isdeleted(o)) func(o, arg);
    }
}

void qe_copy_to_oh(QE *qe, qrp_oh_t *oh) {
    if (!oh) return;
    qe_foreach_option(
        qe, [](qrp_option_t *o, void *arg) { qrp_oh_add0((qrp_oh_t *)arg, qrp_option_dup(o)); },
        oh);
}

// The queue priority as qrp_option_getint reads it, with the usual plain number read in
// place: the queue's order asks for it at every step of every insert.
static inline int32_t queue_priority(const QE *qe) {
    return ci_getint(&qe->qpriority, 3);
}

int queuecompare(const void *va, const void *vb) {
    const QE *a = (const QE *)va, *b = (const QE *)vb;
    if (a == b) return 0;
    if (!a || !b) return a ? -1 : 1;
    if (a->id_private == b->id_private) return 0;
    int32_t pa = queue_priority(a), pb = queue_priority(b);
    if (pa != pb) return pa < pb ? -1 : 1;
    if (a->holduntil.tv_sec != b->holduntil.tv_sec)
        return a->holduntil.tv_sec < b->holduntil.tv_sec ? -1 : 1;
    if (a->holduntil.tv_usec != b->holduntil.tv_usec)
        return a->holduntil.tv_usec < b->holduntil.tv_usec ? -1 : 1;
    if (a->retry_offset != b->retry_offset) return a->retry_offset < b->retry_offset ? -1 : 1;
    return a->id_private < b->id_private ? -1 : 1;
}

void queue_printxml(FILE *fp, QE *qe) {
    if (!fp || !qe) return;
    vbuf_t out;
    vbuf_init0(&out);
    vbuf_append(&out, "<qe>\n");
    qe_foreach_option(
        qe,
        [](qrp_option_t *o, void *arg) {
            vbuf_t *out = (vbuf_t *)arg;
            char name[48];
            const char *kw = qrp_getkeyword(o->key);
            if (kw) {
                size_t i = 0;
                for (; kw[i] && i < sizeof name - 1; i++)
                    name[i] = (kw[i] >= 'A' && kw[i] <= 'Z') ? (char)(kw[i] + 32) : kw[i];
                name[i] = 0;
            } else {
                snprintf(name, sizeof name, "num_%d", o->key);
            }
            int len = 0;
            const char *p = qrp_option_get2(o, &len);
            vbuf_append(out, " <");
            vbuf_append(out, name);
            if (hex_in_xml(o->key) || !xml10_carries(p, len)) {
                vbuf_append(out, " encoding='hex'>");
                vbuf_appendhex2(out, p ? p : "", len);
            } else {
                vbuf_append(out, ">");
                vbuf_appendcdata2(out, p ? p : "", len);
            }
            vbuf_append(out, "</");
            vbuf_append(out, name);
            vbuf_append(out, ">\n");
        },
        &out);
    if (qe->holduntil.tv_sec != 0) {
        vbuf_append(&out, " <holduntil>");
        vbuf_appendint64(&out, (int64_t)qe->holduntil.tv_sec);
        vbuf_append(&out, "</holduntil>\n");
    }
    if (qe->tries != 0) {
        vbuf_append(&out, " <tries>");
        vbuf_appendint(&out, qe->tries);
        vbuf_append(&out, "</tries>\n");
    }
    vbuf_append(&out, "</qe>\n");
    fwrite(out.ptr, 1, out.len, fp);
    vbuf_freeptr(&out);
}

}  // extern "C"
