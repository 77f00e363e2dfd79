#include "messages/option.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <charconv>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/vbufenc.h"

namespace {

constexpr int kHolderMinSlots = 8;
/* The length byte of a custom option's name. */
constexpr int kCustomNameMax = 255;

// Options are made and given back at every step of every message (an entry's list, a
// record's, a parsed frame's): a thread keeps a few of their blocks for its next ones instead
// of asking the allocator each time. A block given back on another thread than the one that
// made it joins that thread's spares. In sanitizer builds a spare block is poisoned but for
// its link (which the leak checker follows) until it is used again.
template <size_t kBytes, int kMax>
struct Spares {
    void *head = nullptr;
    int count = 0;
    ~Spares() {
        while (void *p = take()) zot_free(p);
    }
    // A spare block, or NULL when there is none.
    void *take() {
        void *p = head;
        if (!p) return nullptr;
        head = *static_cast<void **>(p);
        count--;
        KUV_UNPOISON(p, kBytes);
        return p;
    }
    // Keeps a block of kBytes; false when there are enough already.
    bool give(void *p) {
        if (count >= kMax) return false;
        *static_cast<void **>(p) = head;
        head = p;
        count++;
        KUV_POISON(static_cast<char *>(p) + sizeof(void *), kBytes - sizeof(void *));
        return true;
    }
};
thread_local Spares<sizeof(qrp_option_t), 256> option_spares;

qrp_option_t *option_block() {
    if (void *p = option_spares.take()) return static_cast<qrp_option_t *>(p);
    return static_cast<qrp_option_t *>(zot_malloc(sizeof(qrp_option_t)));
}

void option_block_free(qrp_option_t *o) {
    if (!option_spares.give(o)) zot_free(o);
}

// The slot array of a holder's first options, kept the same way: an entry's list takes one
// with its first option and gives it back when the entry is freed.
constexpr int kSpareSlots = 8;
thread_local Spares<kSpareSlots * sizeof(void *), 128> slot_spares;

// Gives an empty holder's array spare slots when there are any; else the array grows as
// it always does.
void take_slots(pbuf_t *pb) {
    void *p = slot_spares.take();
    if (!p) return;
    memset(p, 0, kSpareSlots * sizeof(void *));
    pb->ptr = static_cast<void **>(p);
    pb->allocated = kSpareSlots;
}

// Keeps an emptied holder's array when it is of the spare size (it holds that many slots at
// least) and there is room.
void give_slots(pbuf_t *pb) {
    if (!pb->ptr || pb->allocated != kSpareSlots || !slot_spares.give(pb->ptr)) return;
    pb->ptr = nullptr;
    pb->allocated = 0;
}

void option_elem_free(void *p) {
    qrp_option_free(static_cast<qrp_option_t *>(p));
}

inline uint64_t key_bit(int key) {
    return uint64_t{1} << (static_cast<unsigned>(key) & 63u);
}

// False when no option with the key can be in the holder: most lookups on an entry ask for
// keys it does not carry, and this answers them without touching a single option.
inline bool may_hold(const qrp_oh_t *oh, int key) {
    return oh && (oh->keys & key_bit(key)) != 0;
}

inline bool option_live(const qrp_option_t *o) {
    return o && !(o->flags & QRP_OPTION_DELETED);
}

/* The state rule of every setter that changed a value: a stored option becomes UPDATED,
 * one never stored stays NEW. */
inline void option_changed(qrp_option_t *o) {
    if (o->state != QRP_STATE_NEW) o->state = QRP_STATE_UPDATED;
}

void option_set_number_text(qrp_option_t *o, int64_t n) {
    /* The digits go straight into storage with room for them and the NUL: eleven for any
     * 32-bit number (the inline store has that), twenty for any. */
    const uint32_t need = n >= INT32_MIN && n <= INT32_MAX ? 12 : 21;
    if (o->vbuf.ptr && o->vbuf.size >= need) {
        char *end = std::to_chars(o->vbuf.ptr, o->vbuf.ptr + need - 1, n).ptr;
        *end = 0;
        o->vbuf.len = static_cast<uint32_t>(end - o->vbuf.ptr);
        return;
    }
    char digits[24];
    const uint32_t len =
        static_cast<uint32_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
    if (o->vbuf.ptr && len < o->vbuf.size) {
        /* Nearly every number fits the storage the text already has (the inline store). */
        memcpy(o->vbuf.ptr, digits, len);
        o->vbuf.ptr[len] = 0;
        o->vbuf.len = len;
        return;
    }
    vbuf_init(&o->vbuf);
    vbuf_append2(&o->vbuf, digits, static_cast<int>(len));
}

// What qrp_option_create and qrp_option_setint leave, set in one place: every received
// message's list gets such an option (its original coding).
__attribute__((always_inline)) inline qrp_option_t *new_int_option(int key, int32_t value) {
    qrp_option_t *o = option_block();
    o->valuetype = QRP_TYPE_INT;
    o->state = QRP_STATE_NEW;
    o->flags = 0;
    o->key = key;
    o->u.value64 = 0;
    o->u.value = value;
    // vbuf_init0's empty buffer, copied rather than made by a call.
    static const vbuf_t empty = [] {
        vbuf_t v;
        vbuf_init0(&v);
        return v;
    }();
    o->vbuf = empty;
    o->vbuf.ptr = o->vbuf.abuf;
    // Any 32-bit number's digits and NUL fit the inline store the text starts in.
    static_assert(VBUF_INLINE_SIZE >= 12, "a 32-bit number's text fits the inline store");
    char *end = std::to_chars(o->vbuf.ptr, o->vbuf.ptr + 11, value).ptr;
    *end = 0;
    o->vbuf.len = static_cast<uint32_t>(end - o->vbuf.ptr);
    return o;
}

__attribute__((always_inline)) inline void free_option(qrp_option_t *o) {
    if (!o) return;
    if (o->vbuf.ptr && o->vbuf.ptr != o->vbuf.abuf) vbuf_freeptr(&o->vbuf);
    option_block_free(o);
}

// qrp_oh_add0 for an option that is there.
__attribute__((always_inline)) inline void holder_add(qrp_oh_t *oh, qrp_option_t *option) {
    pbuf_t *pb = &oh->options;
    if (!pb->func_sort) {
        if (!pb->ptr) take_slots(pb);
        // Written in place while the array keeps a free slot past the new last one, as
        // pbuf_append leaves it; a full array grows there.
        if (pb->ptr && pb->allocated > pb->used + 1) {
            pb->ptr[pb->used++] = option;
            oh->keys |= key_bit(option->key);
            return;
        }
    }
    pbuf_append(pb, option);
    oh->keys |= key_bit(option->key);
}

/* Reads the decimal number at the start of text (white space skipped); false when the
 * text does not start with one. */
bool text_to_int64(const char *text, int64_t *out) {
    if (!text) return false;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (end == text) return false;
    *out = v;
    return true;
}

int32_t clamp32(int64_t v) {
    if (v < INT32_MIN) return INT32_MIN;
    if (v > INT32_MAX) return INT32_MAX;
    return static_cast<int32_t>(v);
}

/* The first option with the key, in slot order: holders keep insertion order and may repeat
 * keys, so this is a scan. Four slots are loaded per round so that the loads of one round
 * overlap instead of waiting for each test in turn. */
template <bool LiveOnly>
qrp_option_t *holder_first(const qrp_oh_t *oh, int key) {
    if (!may_hold(oh, key)) return nullptr;
    void *const *slots = oh->options.ptr;
    const int used = oh->options.used;
    auto match = [key](const qrp_option_t *o) {
        return o && o->key == key && (!LiveOnly || !(o->flags & QRP_OPTION_DELETED));
    };
    int i = 0;
    for (; i + 4 <= used; i += 4) {
        qrp_option_t *a = static_cast<qrp_option_t *>(slots[i]);
        qrp_option_t *b = static_cast<qrp_option_t *>(slots[i + 1]);
        qrp_option_t *c = static_cast<qrp_option_t *>(slots[i + 2]);
        qrp_option_t *d = static_cast<qrp_option_t *>(slots[i + 3]);
        if (match(a)) return a;
        if (match(b)) return b;
        if (match(c)) return c;
        if (match(d)) return d;
    }
    for (; i < used; i++) {
        qrp_option_t *o = static_cast<qrp_option_t *>(slots[i]);
        if (match(o)) return o;
    }
    return nullptr;
}

qrp_option_t *holder_first_deleted(const qrp_oh_t *oh, int key) {
    if (!may_hold(oh, key)) return nullptr;
    for (int i = 0; i < oh->options.used; i++) {
        qrp_option_t *o = static_cast<qrp_option_t *>(oh->options.ptr[i]);
        if (o && o->key == key && (o->flags & QRP_OPTION_DELETED)) return o;
    }
    return nullptr;
}

/* Lays out name=value text as a custom option: the name's length byte, the name, the value.
 * NULL when the text is too short or holds no "=". */
qrp_option_t *custom_option_create(int key, const char *bytes, int len) {
    if (!bytes || len <= 2) return nullptr;
    const char *eq = static_cast<const char *>(memchr(bytes, '=', len));
    if (!eq) return nullptr;
    int namelen = std::min(static_cast<int>(eq - bytes), kCustomNameMax);
    int valuelen = len - static_cast<int>(eq - bytes) - 1;
    qrp_option_t *o = qrp_option_create(key);
    vbuf_ensure(&o->vbuf, 1 + namelen + valuelen);
    vbuf_appendbyte(&o->vbuf, static_cast<char>(namelen));
    vbuf_append2(&o->vbuf, bytes, namelen);
    vbuf_append2(&o->vbuf, eq + 1, valuelen);
    o->valuetype = QRP_TYPE_STRING;
    o->flags &= ~QRP_OPTION_DELETED;
    return o;
}

qrp_option_t *option_new_string(int key, const char *bytes, int len) {
    if (key == QRP_CUSTOM_OPTION_KEY) return custom_option_create(key, bytes, len);
    return qrp_option_create_string(key, bytes, len);
}

void print_custom(const qrp_option_t *o, vbuf_t *out, int flags) {
    const unsigned char *text = reinterpret_cast<const unsigned char *>(o->vbuf.ptr);
    int total = static_cast<int>(o->vbuf.len);
    if (total < 1) return;
    /* The length byte comes from outside (QRP frames, stored records): never trust it
     * beyond the text it sits in. */
    int namelen = std::min(static_cast<int>(text[0]), total - 1);
    const char *name = reinterpret_cast<const char *>(text + 1);
    const char *value = name + namelen;
    int valuelen = total - 1 - namelen;
    vbuf_append2(out, name, namelen);
    if (flags & QRP_FLAG_CUSTOM_OPTION_FOR_MIME) {
        vbuf_append2(out, ": ", 2);
        vbuf_append2(out, value, valuelen);
    } else {
        vbuf_appendbyte(out, '=');
        vbuf_appendurldata2(out, value, valuelen);
    }
    xlog(XLOG_DEBUG2, "%s: custom option has keylen %d, total vbuf len %d, value is `%s'\n",
         __func__, namelen, total, value);
}

void print_field_name(vbuf_t *out, int key, const char *name) {
    if (name) {
        vbuf_append(out, name);
    } else {
        vbuf_appendbyte(out, '?');
        vbuf_appendint(out, key);
    }
}

bool in_keylist(const int *keys, int key) {
    if (!keys) return false;
    for (; *keys != -1; keys++)
        if (*keys == key) return true;
    return false;
}

}  // namespace

extern "C" {

/* ---- single options ---- */

void qrp_option_init_with_key(qrp_option_t *o, int key) {
    if (!o) return;
    o->valuetype = QRP_TYPE_NONE;
    o->state = QRP_STATE_NEW;
    o->flags = QRP_OPTION_DELETED;
    o->key = key;
    o->u.value64 = 0;
    vbuf_init0(&o->vbuf);
}

qrp_option_t *qrp_option_create(int key) {
    qrp_option_t *o = option_block();
    qrp_option_init_with_key(o, key);
    return o;
}

qrp_option_t *qrp_option_create_int(int key, int32_t value) {
    return new_int_option(key, value);
}

qrp_option_t *qrp_option_create_int64(int key, int64_t value) {
    qrp_option_t *o = qrp_option_create(key);
    qrp_option_setint64(o, value);
    return o;
}

qrp_option_t *qrp_option_create_time(int key, time_t value) {
    qrp_option_t *o = qrp_option_create(key);
    qrp_option_settime(o, value);
    return o;
}

qrp_option_t *qrp_option_create_string(int key, const char *bytes, int len) {
    qrp_option_t *o = qrp_option_create(key);
    qrp_option_setstring(o, bytes, len);
    return o;
}

void qrp_option_init_int(qrp_option_t *o, int key, int32_t value) {
    qrp_option_init_with_key(o, key);
    qrp_option_setint(o, value);
}

void qrp_option_init_time(qrp_option_t *o, int key, time_t value) {
    qrp_option_init_with_key(o, key);
    qrp_option_settime(o, value);
}

void qrp_option_init_string(qrp_option_t *o, int key, const char *bytes, int len) {
    qrp_option_init_with_key(o, key);
    qrp_option_setstring(o, bytes, len);
}

void qrp_option_init_vbuf(qrp_option_t *o, int key, const vbuf_t *buf) {
    qrp_option_init_with_key(o, key);
    qrp_option_set_vbuf(o, buf);
}

void qrp_option_init_from(qrp_option_t *dest, const qrp_option_t *src) {
    if (!dest || !src) return;
    qrp_option_init_with_key(dest, src->key);
    switch (src->valuetype) {
        case QRP_TYPE_INT:
            qrp_option_setint(dest, src->u.value);
            break;
        case QRP_TYPE_INT64:
            qrp_option_setint64(dest, src->u.value64);
            break;
        case QRP_TYPE_TIME:
            qrp_option_settime(dest, static_cast<time_t>(src->u.tm));
            break;
        case QRP_TYPE_STRING:
            qrp_option_setstring(dest, src->vbuf.ptr, static_cast<int>(src->vbuf.len));
            break;
        default:
            break;
    }
}

qrp_option_t *qrp_option_dup(const qrp_option_t *src) {
    if (!src) return nullptr;
    qrp_option_t *o = qrp_option_create(src->key);
    o->valuetype = src->valuetype;
    o->state = src->state;
    o->flags = src->flags;
    o->u = src->u;
    vbuf_append2(&o->vbuf, src->vbuf.ptr, static_cast<int>(src->vbuf.len));
    return o;
}

void qrp_option_clear(qrp_option_t *o) {
    if (!o) return;
    /* Most values sit in the inline store: only a heap block needs the release call. */
    if (o->vbuf.ptr && o->vbuf.ptr != o->vbuf.abuf) vbuf_freeptr(&o->vbuf);
    /* Leave a usable, absent option behind so that an embedded one can be set again. */
    vbuf_init0(&o->vbuf);
    o->valuetype = QRP_TYPE_NONE;
    o->flags |= QRP_OPTION_DELETED;
    o->u.value64 = 0;
}

void qrp_option_free(qrp_option_t *o) {
    free_option(o);
}

void qrp_option_setint(qrp_option_t *o, int32_t value) {
    if (!o) return;
    o->flags &= ~QRP_OPTION_DELETED;
    if (o->valuetype == QRP_TYPE_INT && o->u.value == value) return;
    o->valuetype = QRP_TYPE_INT;
    o->u.value64 = 0;
    o->u.value = value;
    option_set_number_text(o, value);
    option_changed(o);
}

void qrp_option_setint64(qrp_option_t *o, int64_t value) {
    if (!o) return;
    o->flags &= ~QRP_OPTION_DELETED;
    if (o->valuetype == QRP_TYPE_INT64 && o->u.value64 == value) return;
    o->valuetype = QRP_TYPE_INT64;
    o->u.value64 = value;
    option_set_number_text(o, value);
    option_changed(o);
}

void qrp_option_settime(qrp_option_t *o, time_t value) {
    if (!o) return;
    o->flags &= ~QRP_OPTION_DELETED;
    if (o->valuetype == QRP_TYPE_TIME && o->u.tm == static_cast<int64_t>(value)) return;
    o->valuetype = QRP_TYPE_TIME;
    o->u.tm = value;
    option_set_number_text(o, value);
    option_changed(o);
}

void qrp_option_setstring(qrp_option_t *o, const char *bytes, int len) {
    if (!o) return;
    o->flags &= ~QRP_OPTION_DELETED;
    /* Normalise first so that an unchanged text given as a C string, or as no bytes at all,
     * is recognised as unchanged and does not mark a stored option UPDATED. */
    if (!bytes)
        len = 0;
    else if (len < 0)
        len = static_cast<int>(strlen(bytes));
    if (o->valuetype == QRP_TYPE_STRING && static_cast<int>(o->vbuf.len) == len &&
        (len == 0 || memcmp(o->vbuf.ptr, bytes, len) == 0))
        return;
    o->valuetype = QRP_TYPE_STRING;
    if (static_cast<uint32_t>(len) < o->vbuf.size) {
        /* Fits the current storage (usually the inline store): no growth to consider. */
        /* bytes may lie in this text */
        if (len <= 16)
            zot_move_short(o->vbuf.ptr, bytes, static_cast<size_t>(len));
        else
            memmove(o->vbuf.ptr, bytes, static_cast<size_t>(len));
        o->vbuf.ptr[len] = 0;
        o->vbuf.len = len;
    } else {
        vbuf_init(&o->vbuf);
        vbuf_append2(&o->vbuf, bytes, len);
    }
    option_changed(o);
}

void qrp_option_set_vbuf(qrp_option_t *o, const vbuf_t *buf) {
    if (!buf) {
        qrp_option_setstring(o, nullptr, 0);
        return;
    }
    qrp_option_setstring(o, buf->ptr, static_cast<int>(buf->len));
}

void qrp_option_setdeleted(qrp_option_t *o, int deleted) {
    if (!o) return;
    if (deleted)
        o->flags |= QRP_OPTION_DELETED;
    else
        o->flags &= ~QRP_OPTION_DELETED;
}

int qrp_option_isdeleted(const qrp_option_t *o) {
    if (!o) return 0;
    return (o->flags & QRP_OPTION_DELETED) ? 1 : 0;
}

const char *qrp_option_get2(const qrp_option_t *o, int *len) {
    if (!option_live(o) || o->valuetype == QRP_TYPE_NONE) {
        if (len) *len = 0;
        return nullptr;
    }
    if (len) *len = static_cast<int>(o->vbuf.len);
    return o->vbuf.ptr ? o->vbuf.ptr : "";
}

const char *qrp_option_get(const qrp_option_t *o) {
    return qrp_option_get2(o, nullptr);
}

int32_t qrp_option_getint(const qrp_option_t *o, int32_t def) {
    if (!option_live(o)) return def;
    switch (o->valuetype) {
        case QRP_TYPE_INT:
            return o->u.value;
        case QRP_TYPE_TIME:
            return static_cast<int32_t>(static_cast<uint32_t>(o->u.tm));
        case QRP_TYPE_INT64:
            return clamp32(o->u.value64);
        case QRP_TYPE_STRING: {
            int64_t v;
            return text_to_int64(o->vbuf.ptr, &v) ? clamp32(v) : def;
        }
        default:
            return def;
    }
}

int64_t qrp_option_getint64(const qrp_option_t *o, int64_t def) {
    if (!option_live(o)) return def;
    switch (o->valuetype) {
        case QRP_TYPE_INT:
            return o->u.value;
        case QRP_TYPE_TIME:
        case QRP_TYPE_INT64:
            return o->u.value64;
        case QRP_TYPE_STRING: {
            int64_t v;
            return text_to_int64(o->vbuf.ptr, &v) ? v : def;
        }
        default:
            return def;
    }
}

time_t qrp_option_gettime(const qrp_option_t *o, time_t def) {
    return static_cast<time_t>(qrp_option_getint64(o, def));
}

/* ---- holders ---- */

void qrp_oh_init(qrp_oh_t *oh, int size) {
    if (!oh) return;
    pbuf_init(&oh->options, std::max(size, kHolderMinSlots), 0, option_elem_free);
    oh->flags = 0;
    oh->keys = 0;
}

// A holder that has no option yet and no heap block: records set up per frame mostly carry
// none, and the block is taken by the first option added.
void qrp_oh_init_empty(qrp_oh_t *oh) {
    static const qrp_oh_t empty = [] {
        qrp_oh_t h;
        qrp_oh_init(&h, 1);
        qrp_oh_destroy(&h);
        return h;
    }();
    if (oh) *oh = empty;
}

qrp_oh_t *qrp_options_alloc(int size) {
    if (size < 0) return nullptr;
    qrp_oh_t *oh = static_cast<qrp_oh_t *>(zot_malloc(sizeof(qrp_oh_t)));
    qrp_oh_init(oh, size);
    return oh;
}

void qrp_oh_clear(qrp_oh_t *oh) {
    if (!oh) return;
    pbuf_clear(&oh->options);
    oh->keys = 0;
}

void qrp_oh_destroy(qrp_oh_t *oh) {
    if (!oh) return;
    pbuf_t *pb = &oh->options;
    /* A holder's own options are released here directly, every entry's list going this way
     * when the entry is freed; a holder set up with another release is left to the array. */
    if (pb->func_free == option_elem_free) {
        for (int i = 0; i < pb->used; i++) free_option(static_cast<qrp_option_t *>(pb->ptr[i]));
        pb->used = 0;
        give_slots(pb);
    }
    // An entry's list whose slots went back to the spares has nothing left to release.
    if (pb->ptr || pb->used)
        pbuf_destroy(pb);
    else
        pb->allocated = 0;
    oh->keys = 0;
}

void qrp_options_free(qrp_oh_t *oh) {
    if (!oh) return;
    qrp_oh_destroy(oh);
    zot_free(oh);
}

void qrp_oh_free_ptr(qrp_oh_t **ohp) {
    if (!ohp) return;
    qrp_options_free(*ohp);
    *ohp = nullptr;
}

int qrp_oh_noptions(const qrp_oh_t *oh) {
    return oh ? oh->options.used : 0;
}

void qrp_oh_add0(qrp_oh_t *oh, qrp_option_t *option) {
    if (!oh || !option) return;
    holder_add(oh, option);
}

void qrp_option_add2(qrp_oh_t *oh, int key, const char *bytes, int len) {
    if (!oh || key <= 0) return;
    if (bytes && len < 0) len = static_cast<int>(strlen(bytes));
    qrp_oh_add0(oh, option_new_string(key, bytes, len));
}

void qrp_option_add(qrp_oh_t *oh, int key, const char *text) {
    qrp_option_add2(oh, key, text, -1);
}

void qrp_option_addbuf(qrp_oh_t *oh, int key, const vbuf_t *buf) {
    qrp_option_add2(oh, key, buf ? buf->ptr : nullptr, buf ? static_cast<int>(buf->len) : 0);
}

void qrp_option_addint(qrp_oh_t *oh, int key, int32_t value) {
    if (!oh || key <= 0) return;
    holder_add(oh, new_int_option(key, value));
}

void qrp_option_addint64(qrp_oh_t *oh, int key, int64_t value) {
    if (!oh || key <= 0) return;
    qrp_oh_add0(oh, qrp_option_create_int64(key, value));
}

void qrp_option_addtime(qrp_oh_t *oh, int key, time_t value) {
    if (!oh || key <= 0) return;
    qrp_oh_add0(oh, qrp_option_create_time(key, value));
}

void qrp_option_addtm(qrp_oh_t *oh, int key, const struct tm *tm) {
    if (!oh || key <= 0 || !tm) return;
    struct tm copy = *tm;
    qrp_option_addtime(oh, key, mktime(&copy));
}

qrp_option_t *qrp_option_get0(const qrp_oh_t *oh, int key) {
    return holder_first<true>(oh, key);
}

// The getters below answer a key the holder has never held (most asks, on most holders)
// without the scan's and the option reader's calls.
const char *qrp_oh_get2(const qrp_oh_t *oh, int key, int *len) {
    if (!may_hold(oh, key)) {
        if (len) *len = 0;
        return nullptr;
    }
    return qrp_option_get2(holder_first<true>(oh, key), len);
}

const char *qrp_oh_get(const qrp_oh_t *oh, int key) {
    return qrp_oh_get2(oh, key, nullptr);
}

int32_t qrp_oh_getint(const qrp_oh_t *oh, int key, int32_t def) {
    if (!may_hold(oh, key)) return def;
    return qrp_option_getint(holder_first<true>(oh, key), def);
}

int64_t qrp_oh_getint64(const qrp_oh_t *oh, int key, int64_t def) {
    if (!may_hold(oh, key)) return def;
    return qrp_option_getint64(holder_first<true>(oh, key), def);
}

time_t qrp_oh_gettime(const qrp_oh_t *oh, int key, time_t def) {
    if (!may_hold(oh, key)) return def;
    return qrp_option_gettime(holder_first<true>(oh, key), def);
}

qrp_option_t *qrp_oh_get_deleted(const qrp_oh_t *oh, int key) {
    return holder_first_deleted(oh, key);
}

void qrp_option_getpbuf(const qrp_oh_t *oh, int key, pbuf_t *out) {
    if (!may_hold(oh, key) || !out) return;
    for (int i = 0; i < oh->options.used; i++) {
        qrp_option_t *o = static_cast<qrp_option_t *>(oh->options.ptr[i]);
        if (option_live(o) && o->key == key && o->valuetype != QRP_TYPE_NONE)
            pbuf_append(out, o->vbuf.ptr);
    }
}

void qrp_option_delete(qrp_oh_t *oh, int key) {
    if (!may_hold(oh, key) || key <= 0) return;
    for (int i = 0; i < oh->options.used; i++) {
        qrp_option_t *o = static_cast<qrp_option_t *>(oh->options.ptr[i]);
        if (o && o->key == key) o->flags |= QRP_OPTION_DELETED;
    }
}

void qrp_option_replace2(qrp_oh_t *oh, int key, const char *bytes, int len) {
    if (!oh || key <= 0) return;
    qrp_option_t *o = holder_first<false>(oh, key);
    if (o)
        qrp_option_setstring(o, bytes, len);
    else
        qrp_option_add2(oh, key, bytes, len);
}

void qrp_option_replace(qrp_oh_t *oh, int key, const char *text) {
    if (!text) {
        qrp_option_delete(oh, key);
        return;
    }
    qrp_option_replace2(oh, key, text, -1);
}

void qrp_option_replace_vbuf(qrp_oh_t *oh, int key, const vbuf_t *buf) {
    qrp_option_replace2(oh, key, buf ? buf->ptr : nullptr, buf ? static_cast<int>(buf->len) : 0);
}

void qrp_option_replaceint(qrp_oh_t *oh, int key, int32_t value) {
    if (!oh || key <= 0) return;
    // Every received message's list gets its original coding this way, mostly as its first
    // option: the option is made and added here, without the calls of the add path.
    qrp_option_t *o = holder_first<false>(oh, key);
    if (o)
        qrp_option_setint(o, value);
    else
        holder_add(oh, new_int_option(key, value));
}

void qrp_option_replaceint64(qrp_oh_t *oh, int key, int64_t value) {
    if (!oh || key <= 0) return;
    qrp_option_t *o = holder_first<false>(oh, key);
    if (o)
        qrp_option_setint64(o, value);
    else
        qrp_option_addint64(oh, key, value);
}

void qrp_option_replacetime(qrp_oh_t *oh, int key, time_t value) {
    if (!oh || key <= 0) return;
    qrp_option_t *o = holder_first<false>(oh, key);
    if (o)
        qrp_option_settime(o, value);
    else
        qrp_option_addtime(oh, key, value);
}

void qrp_oh_replace0(qrp_oh_t *oh, qrp_option_t *option) {
    if (!option) return;
    if (!oh) {
        qrp_option_free(option);
        return;
    }
    qrp_option_t *o = holder_first<false>(oh, option->key);
    if (!o) {
        qrp_oh_add0(oh, option);
        return;
    }
    vbuf_freeptr(&o->vbuf);
    o->valuetype = option->valuetype;
    o->state = option->state;
    o->flags = option->flags;
    o->u = option->u;
    /* Take the text over without copying; inline text lives inside the option that is
     * about to be freed, so it is copied into the survivor's own store. */
    if (option->vbuf.ptr == option->vbuf.abuf || (option->vbuf.flags & 1)) {
        vbuf_init0(&o->vbuf);
        vbuf_append2(&o->vbuf, option->vbuf.ptr, static_cast<int>(option->vbuf.len));
        vbuf_freeptr(&option->vbuf);
    } else {
        o->vbuf = option->vbuf;
    }
    option_block_free(option);
}

qrp_oh_t *qrp_oh_duplicate(const qrp_oh_t *oh) {
    if (!oh || oh->options.used == 0) return nullptr;
    qrp_oh_t *copy = qrp_options_alloc(oh->options.used);
    for (int i = 0; i < oh->options.used; i++) {
        qrp_option_t *o = static_cast<qrp_option_t *>(oh->options.ptr[i]);
        if (option_live(o) && o->key > 0) qrp_oh_add0(copy, qrp_option_dup(o));
    }
    return copy;
}

void qrp_oh_copy(const char *id, const qrp_oh_t *src, qrp_oh_t *dest) {
    if (!dest) return;
    qrp_option_add(dest, 1, id);
    if (!src) return;
    for (int i = 0; i < src->options.used; i++) {
        qrp_option_t *o = static_cast<qrp_option_t *>(src->options.ptr[i]);
        if (option_live(o) && o->key > 0) qrp_oh_add0(dest, qrp_option_dup(o));
    }
}

void qrp_oh_sort(qrp_oh_t *oh) {
    if (!oh || oh->options.used < 2) return;
    void **begin = oh->options.ptr;
    std::stable_sort(begin, begin + oh->options.used, [](void *a, void *b) {
        /* Empty slots sort last. */
        if (!a || !b) return a != nullptr && b == nullptr;
        return static_cast<qrp_option_t *>(a)->key < static_cast<qrp_option_t *>(b)->key;
    });
}

void qrp_oh_saved(qrp_oh_t *oh) {
    if (!oh) return;
    for (int i = 0; i < oh->options.used; i++) {
        qrp_option_t *o = static_cast<qrp_option_t *>(oh->options.ptr[i]);
        if (option_live(o) && o->key > 0) o->state = QRP_STATE_SAVED;
    }
}

int qrp_oh_persisted(const qrp_oh_t *oh) {
    return (oh && (oh->flags & QRP_OH_PERSISTED)) ? 1 : 0;
}

void qrp_option_add2pbuf2(pbuf_t **pbufp, int key, const char *bytes, int len) {
    if (!pbufp) return;
    if (!*pbufp) *pbufp = pbuf_create(4, 0, option_elem_free);
    pbuf_append(*pbufp, qrp_option_create_string(key, bytes, len));
}

void qrp_option_add2pbuf(pbuf_t **pbufp, int key, const char *text) {
    if (!text) return;
    qrp_option_add2pbuf2(pbufp, key, text, -1);
}

/* ---- printing ---- */

void qrp_option_print(const qrp_option_t *o, vbuf_t *out, int flags) {
    if (!o || !out) return;
    const char *text = o->vbuf.ptr;
    int len = static_cast<int>(o->vbuf.len);
    if (flags & QRP_FLAG_HEX) {
        if (text) vbuf_appendhex2(out, text, len);
    } else if (flags & QRP_FLAG_URLENCODED) {
        vbuf_appendurldata2(out, text, len);
    } else if (flags & QRP_FLAG_CDATAENCODED) {
        vbuf_appendcdata2(out, text, len);
    } else if (flags & QRP_FLAG_CUSTOM_OPTION) {
        print_custom(o, out, flags);
    } else {
        vbuf_append2(out, text, len);
    }
}

void qrp_print(const qrp_oh_t *oh, vbuf_t *out, qrp_keyname_func_t namefunc, const int *hexkeys) {
    if (!oh || !out) return;
    vbuf_ensure(out, 40 * oh->options.used);
    for (int i = 0; i < oh->options.used; i++) {
        qrp_option_t *o = static_cast<qrp_option_t *>(oh->options.ptr[i]);
        if (!option_live(o) || o->key <= 0) continue;
        if (out->len > 0) vbuf_appendbyte(out, ' ');
        const char *name = namefunc ? namefunc(o->key) : nullptr;
        print_field_name(out, o->key, name);
        vbuf_appendbyte(out, ':');
        int flags = 0;
        if (o->key == QRP_CUSTOM_OPTION_KEY)
            flags = QRP_FLAG_CUSTOM_OPTION;
        else if (!name || in_keylist(hexkeys, o->key))
            flags = QRP_FLAG_HEX;
        qrp_option_print(o, out, flags);
    }
}

void qrp_print_int(vbuf_t *out, int64_t value, int key, qrp_keyname_func_t namefunc) {
    if (!out) return;
    vbuf_appendbyte(out, ' ');
    print_field_name(out, key, namefunc ? namefunc(key) : nullptr);
    vbuf_appendbyte(out, ':');
    vbuf_appendint64(out, value);
}

void qrp_print_vbuf(vbuf_t *out, const vbuf_t *value, int key, qrp_keyname_func_t namefunc,
                    int flags) {
    if (!out || !value || value->len == 0) return;
    const char *name = namefunc ? namefunc(key) : nullptr;
    vbuf_appendbyte(out, ' ');
    print_field_name(out, key, name);
    vbuf_appendbyte(out, ':');
    if ((flags & QRP_FLAG_HEX) || !name)
        vbuf_appendhex2(out, value->ptr, static_cast<int>(value->len));
    else
        vbuf_append2(out, value->ptr, static_cast<int>(value->len));
}

}  // extern "C"
