/*
 * Turns queue entries, route status, connector state, sessions, keyword-store entries and delivery
 * reports into flat byte records and back. A record may start with fixed numbers, and then holds
 * fields: a key, then a value whose layout follows from that key. Writers append to a vbuf;
 * readers take a position and the end, and return the position behind what they read, or null when
 * the bytes run out, so that calls can be chained. Plain fields carry no type, so the key numbers
 * and widths in a pack function and its unpack function must change together.
 */
#include "stores/record.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "connectors/connector-types.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "messages/dlr.h"
#include "messages/keyword.h"

namespace {

// v's n low bytes, least significant first, into b: n.
inline int le(char *b, uint64_t v, int n) {
    // Shifting makes the result the same on any host: 0x01020304 with n = 4 gives the bytes 04 03
    // 02 01.
    for (int i = 0; i < n; i++) b[i] = (char)(v >> (8 * i));
    return n;
}

// For the fixed numbers at the front of a record, which have no key. The local array limits n to
// 8.
inline void put_le(vbuf_t *buf, uint64_t v, int n) {
    char b[8];
    vbuf_append2(buf, b, le(b, v, n));
}

// A field's key as it is stored, into b (room for 5): one byte up to 254, else 0xff and the
// key's four bytes, most significant first. Its length.
inline int fieldkey(char *b, int key) {
    // 255 cannot take the short form, because 0xff marks the long one: it is stored as ff 00 00 00
    // ff, and 300 as ff 00 00 01 2c. Negative keys take the long form too.
    if (key >= 0 && key <= 254) {
        b[0] = (char)key;
        return 1;
    }
    b[0] = (char)0xff;
    b[1] = (char)(key >> 24);
    b[2] = (char)(key >> 16);
    b[3] = (char)(key >> 8);
    b[4] = (char)key;
    return 5;
}

inline uint64_t get_le(const char *p, int n) {
    uint64_t v = 0;
    // Starts at the most significant byte, the last one. The cast to unsigned char keeps a byte of
    // 0x80 or more from being sign-extended over the bytes gathered so far.
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | (unsigned char)p[i];
    return v;
}

// Refuses a null p, so that a failed read carries on through the reads chained after it, and a
// negative n, which a damaged 4-byte length can give. Comparing with end - p avoids forming a
// pointer past the end.
inline bool room(const char *p, const char *end, int64_t n) {
    return p && n >= 0 && end - p >= n;
}

// Gives qrp_option_free the void * signature that a pbuf needs to free its elements.
void option_free(void *p) {
    qrp_option_free(static_cast<qrp_option_t *>(p));
}

}  // namespace

extern "C" {

/* Writers. */

void storage_addfieldkey(vbuf_t *buf, int key) {
    // Writes the key alone; the caller must append the value next, or the reader takes the
    // following key for it.
    char b[5];
    vbuf_append2(buf, b, fieldkey(b, key));
}

// Key and number go out in one append. The value is four bytes, least significant first: -1 is ff
// ff ff ff and reads back as -1 through storage_unpack_int4.
void storage_packint(vbuf_t *buf, int key, int value) {
    char b[5 + 4];
    int n = fieldkey(b, key);
    vbuf_append2(buf, b, n + le(b + n, (uint32_t)value, 4));
}

// Eight bytes whatever the width of time_t, to match storage_unpack_time_t; widening through
// int64_t keeps the sign of times before 1970.
void storage_packtime(vbuf_t *buf, int key, time_t value) {
    char b[5 + 8];
    int n = fieldkey(b, key);
    vbuf_append2(buf, b, n + le(b + n, (uint64_t)(int64_t)value, 8));
}

// Layout: key, four length bytes with the least significant first, then the text;
// storage_extractvbuf and storage_extractvbufp read it. Null or empty text writes no field, so
// after a round trip an empty value is the same as a missing one.
void storage_packbuf2(vbuf_t *buf, int key, const void *bytes, int len) {
    if (!bytes || len <= 0) return;
    char b[5 + 4];
    int n = fieldkey(b, key);
    vbuf_append2(buf, b, n + le(b + n, (uint32_t)len, 4));
    vbuf_append2(buf, bytes, len);
}

void storage_packbuf(vbuf_t *buf, int key, const char *s) {
    if (s) storage_packbuf2(buf, key, s, (int)strlen(s));
}

void storage_packvbuf(vbuf_t *buf, int key, const vbuf_t *v) {
    if (v) storage_packbuf2(buf, key, v->ptr, (int)v->len);
}

// The short text form, used by delivery reports: the length takes two bytes, most significant
// first, so 300 is 01 2c. It is not interchangeable with storage_packbuf2, and the 64k readers
// must be used for it.
void storage_addfield2(vbuf_t *buf, int key, const void *bytes, int len) {
    if (!bytes || len <= 0) return;
    // The two length bytes can say no more than 65535; longer text is cut there, so that the
    // length matches the bytes that follow.
    if (len > 65535) len = 65535;
    storage_addfieldkey(buf, key);
    char b[2] = {(char)(len >> 8), (char)len};
    vbuf_append2(buf, b, 2);
    vbuf_append2(buf, bytes, len);
}

void storage_addfield(vbuf_t *buf, int key, const char *s) {
    if (s) storage_addfield2(buf, key, s, (int)strlen(s));
}

void storage_addfield_vbuf(vbuf_t *buf, int key, const vbuf_t *v) {
    if (v) storage_addfield2(buf, key, v->ptr, (int)v->len);
}

// Unlike the plain fields, an option names its own type: key, type byte, then four or eight bytes
// of number, or a length and text. With key 7, the number 258 as QRP_TYPE_INT is 07, the type, 02
// 01 00 00.
void storage_packoption(vbuf_t *buf, const qrp_option_t *o) {
    if (!o) return;
    // Key, type and number (or the text's length) go out in one append: an entry's record is
    // dozens of options, packed for every message.
    char head[5 + 1 + 8];
    int n = fieldkey(head, o->key);
    switch (o->valuetype) {
        case QRP_TYPE_INT:
            head[n++] = (char)o->valuetype;
            n += le(head + n, (uint32_t)o->u.value, 4);
            vbuf_append2(buf, head, n);
            break;
        case QRP_TYPE_TIME:
            head[n++] = (char)o->valuetype;
            n += le(head + n, (uint64_t)o->u.tm, 8);
            vbuf_append2(buf, head, n);
            break;
        case QRP_TYPE_INT64:
            head[n++] = (char)o->valuetype;
            n += le(head + n, (uint64_t)o->u.value64, 8);
            vbuf_append2(buf, head, n);
            break;
        default:
            // Anything without a number is kept by its text.
            head[n++] = QRP_TYPE_STRING;
            // The length is written even when it is 0, so an option with empty text keeps its
            // place in the record, where storage_packbuf2 would drop it.
            n += le(head + n, o->vbuf.len, 4);
            vbuf_append2(buf, head, n);
            vbuf_append2(buf, o->vbuf.ptr, (int)o->vbuf.len);
            break;
    }
}

// Callback of storage_pack_qe, with the target vbuf as arg. Options with these two keys stay out
// of the record, so reading it back does not bring them.
void qe_storage_pack1(qrp_option_t *option, void *arg) {
    if (!option || option->key == QRP_KEY_ID || option->key == QRP_KEY_MESSAGE_NOT_PERSISTED)
        return;
    storage_packoption(static_cast<vbuf_t *>(arg), option);
}

/* Readers. */

const char *storage_getfieldkey(const char *p, const char *end, int *key) {
    *key = -1;
    // A key with nothing after it is a field cut short: no unit ends at its key.
    if (!room(p, end, 2)) return nullptr;
    // Read as unsigned: where char is signed, the byte 0xff would be -1 and the marker below would
    // never match.
    unsigned char c = (unsigned char)*p;
    if (c != 0xff) {
        *key = c;
        return p + 1;
    }
    // Six bytes are the marker, the four key bytes and at least one byte of value.
    if (!room(p, end, 6)) return nullptr;
    uint32_t k = 0;
    for (int i = 1; i <= 4; i++) k = (k << 8) | (unsigned char)p[i];
    // No writer uses a key that high; keep it out of the negative range that an index
    // check would let through.
    *key = k > (uint32_t)INT_MAX ? INT_MAX : (int)k;
    return p + 5;
}

// Most significant byte first, the order of the length in storage_addfield2; the 4-byte and 8-byte
// readers go the other way.
const char *storage_unpack_int2(const char *p, const char *end, int *out) {
    if (!room(p, end, 2)) return nullptr;
    *out = ((unsigned char)p[0] << 8) | (unsigned char)p[1];
    return p + 2;
}

const char *storage_unpack_int4(const char *p, const char *end, int32_t *out) {
    if (!room(p, end, 4)) return nullptr;
    *out = (int32_t)(uint32_t)get_le(p, 4);
    return p + 4;
}

// Stored as a 4-byte number, whatever the width of suseconds_t. Reading into a local first leaves
// *out alone when the bytes run out.
const char *storage_unpack_suseconds_t(const char *p, const char *end, suseconds_t *out) {
    int32_t v;
    p = storage_unpack_int4(p, end, &v);
    if (p) *out = v;
    return p;
}

const char *storage_unpack_int8(const char *p, const char *end, int64_t *out) {
    if (!room(p, end, 8)) return nullptr;
    *out = (int64_t)get_le(p, 8);
    return p + 8;
}

const char *storage_unpack_time_t(const char *p, const char *end, time_t *out) {
    int64_t v;
    p = storage_unpack_int8(p, end, &v);
    if (p) *out = (time_t)v;
    return p;
}

// A null target skips the text but still checks its length, which serves for end marks and unknown
// keys. When the record is too short, the target is not touched.
const char *storage_extractvbuf(const char *p, const char *end, vbuf_t *target) {
    int32_t len;
    p = storage_unpack_int4(p, end, &len);
    if (!p || !room(p, end, len)) return nullptr;
    if (target) {
        vbuf_init(target);
        vbuf_append2(target, p, len);
    }
    return p + len;
}

// As storage_extractvbuf, for a buffer held by pointer. Both checks come before *target is
// changed, so a field cut short leaves the pointer as it was.
const char *storage_extractvbufp(const char *p, const char *end, vbuf_t **target) {
    int32_t len;
    const char *q = storage_unpack_int4(p, end, &len);
    if (!q || !room(q, end, len)) return nullptr;
    vbuf_setvbuf(target, q, len);
    return q + len;
}

// Reads one whole field written by storage_packbuf2. The key may already be set when null is
// returned, so the result has to be checked and not the key.
const char *storage_unpackbuf(const char *p, const char *end, int *key, vbuf_t *target) {
    p = storage_getfieldkey(p, end, key);
    return p ? storage_extractvbuf(p, end, target) : nullptr;
}

const char *storage_unpack_vbufp_64k(const char *p, const char *end, vbuf_t **target) {
    int len;
    const char *q = storage_unpack_int2(p, end, &len);
    if (!q || !room(q, end, len)) return nullptr;
    vbuf_setvbuf(target, q, len);
    return q + len;
}

// Gives a NUL-terminated copy that belongs to the owner of *target. The field may hold 0 to 65535
// bytes.
const char *storage_unpack_string_64k(const char *p, const char *end, char **target) {
    int len;
    const char *q = storage_unpack_int2(p, end, &len);
    if (!q || !room(q, end, len)) return nullptr;
    char *s = static_cast<char *>(zot_malloc(len + 1));
    memcpy(s, q, len);
    s[len] = '\0';
    // The former string is freed, so *target must be null or hold memory from the zot allocator on
    // entry. When a key occurs twice, the last value stays.
    zot_free(*target);
    *target = s;
    return q + len;
}

}  // extern "C"

// Reads type and value of a typed option whose key has been read; calls the sink with the
// parts so that callers can build what they need without an intermediate option.
template <typename Sink>
static const char *read_typed_value(const char *p, const char *end, int key, Sink sink) {
    if (!room(p, end, 1)) return nullptr;
    // Text is handed over as a pointer into the record, without a closing NUL; a sink must use the
    // length and take what it needs before the bytes go away.
    int type = (unsigned char)*p++;
    switch (type) {
        case QRP_TYPE_INT: {
            int32_t v;
            p = storage_unpack_int4(p, end, &v);
            // The sink runs after a complete read only, so a value cut short never turns into an
            // option.
            if (p) sink(type, (int64_t)v, nullptr, 0);
            return p;
        }
        case QRP_TYPE_TIME:
        // Both kinds take eight bytes and are told apart by the type passed to the sink.
        case QRP_TYPE_INT64: {
            int64_t v;
            p = storage_unpack_int8(p, end, &v);
            if (p) sink(type, v, nullptr, 0);
            return p;
        }
        case QRP_TYPE_STRING: {
            int32_t len;
            p = storage_unpack_int4(p, end, &len);
            if (!p || !room(p, end, len)) return nullptr;
            sink(type, 0, p, len);
            return p + len;
        }
        default:
            (void)key;
            // Named for storage_extractoption: tests/stores/record.cpp matches this text.
            xlog(XLOG_INFO, "%s: unknown value type %d\n", "storage_extractoption", type);
            // The length of an unknown type cannot be known, so there is no way to step over it
            // and the reading has to end.
            return nullptr;
    }
}

extern "C" {

// On success *out is a new option that belongs to the caller. It is null whenever the result is
// null, so callers here test the option itself before they store it.
const char *storage_extractoption(const char *p, const char *end, qrp_option_t **out) {
    *out = nullptr;
    int key;
    p = storage_getfieldkey(p, end, &key);
    if (!p) return nullptr;
    return read_typed_value(p, end, key, [&](int type, int64_t v, const char *s, int len) {
        switch (type) {
            case QRP_TYPE_INT:
                *out = qrp_option_create_int(key, (int32_t)v);
                break;
            case QRP_TYPE_TIME:
                *out = qrp_option_create_time(key, (time_t)v);
                break;
            case QRP_TYPE_INT64:
                *out = qrp_option_create_int64(key, v);
                break;
            default:
                *out = qrp_option_create_string(key, s, len);
                break;
        }
    });
}

/* Queue entry. */

void storage_pack_qe(vbuf_t *buf, QE *qe) {
    // The options follow four zero bytes. qe_unpack_options starts straight at a key, so it has to
    // be given the bytes behind these four.
    put_le(buf, 0, 4);
    qe_foreach_value(qe, qe_storage_pack1, buf);
}

// Adds the options of a record to an entry, without making option objects in between. A damaged
// field gives -1, and the options read before it stay in the entry. A length of 0 is a valid
// record without options.
int qe_unpack_options(QE *qe, const char *bytes, int len) {
    if (!qe || !bytes || len < 0) return -1;
    const char *p = bytes, *end = bytes + len;
    while (p < end) {
        int key;
        p = storage_getfieldkey(p, end, &key);
        if (!p) return -1;
        // The other keys are simply added. For this one the value already in the entry goes first,
        // so that the one from the record takes its place.
        if (key == QRP_KEY_MESSAGEIDIN) qe_option_delete(qe, key);
        p = read_typed_value(p, end, key, [&](int type, int64_t v, const char *s, int n) {
            switch (type) {
                case QRP_TYPE_INT:
                    qe_option_addint(qe, key, (int32_t)v);
                    break;
                case QRP_TYPE_TIME:
                    qe_option_addtime(qe, key, (time_t)v);
                    break;
                case QRP_TYPE_INT64:
                    qe_option_addint64(qe, key, v);
                    break;
                default:
                    qe_option_add2(qe, key, s, n);
                    break;
            }
        });
        if (!p) return -1;
    }
    return 0;
}

/* Route status. */

void storage_pack_qeinfo(vbuf_t *buf, const qeinfo_t *info) {
    // The time takes eight bytes, the status four and the name a length and text;
    // storage_unpack_qeinfo picks the width by these same keys. An empty name leaves out its
    // field.
    if (!info) return;
    storage_packtime(buf, 93, info->startsecs);
    storage_packint(buf, 61, info->status);
    storage_packvbuf(buf, 22, &info->username);
}

int storage_unpack_qeinfo(qeinfo_t *info, const char *bytes, int len) {
    // Null bytes are accepted together with a length of 0: that is an empty record, which leaves
    // *info unchanged and gives 0.
    if (!info || (!bytes && len > 0)) return -1;
    const char *p = bytes, *end = bytes + len;
    while (p && p < end) {
        int key;
        p = storage_getfieldkey(p, end, &key);
        if (!p) return -1;
        switch (key) {
            case 93:
                p = storage_unpack_time_t(p, end, &info->startsecs);
                break;
            case 61: {
                int32_t v;
                p = storage_unpack_int4(p, end, &v);
                if (p) info->status = v;
                break;
            }
            case 22:
                vbuf_init(&info->username);
                p = storage_extractvbuf(p, end, &info->username);
                break;
            // An unknown key ends the reading without an error. Its value has no type, so its
            // length is unknown, and what was read before it counts. A new field therefore belongs
            // behind the ones that existing readers need.
            default:
                return 0;
        }
        if (!p) return -1;
    }
    return 0;
}

/* Connector state. */

void storage_pack_connectorstate_flags(vbuf_t *buf, int flags) {
    // Flags of 0 write nothing, so an empty record stands for no flags.
    if (flags) storage_packint(buf, 0, flags);
}

// *flags is changed only when a flags field is found, so the caller has to set it to 0 beforehand
// to read an empty record rightly.
int storage_unpack_connectorstate_flags(const char *bytes, int len, int *flags) {
    if (!flags || (!bytes && len > 0)) return -1;
    const char *p = bytes, *end = bytes + len;
    while (p < end) {
        int key;
        p = storage_getfieldkey(p, end, &key);
        if (!p) return -1;
        if (key != 0) return 0;
        int32_t v;
        p = storage_unpack_int4(p, end, &v);
        if (!p) return -1;
        *flags = v;
    }
    return 0;
}

/* SAT session. */

void storage_pack_satrec(vbuf_t *buf, const satrec_t *rec) {
    // Twelve fixed bytes, eight of time and four of charset, come before the texts. Each text has
    // its index in rec->fields as key, so reordering that array changes the meaning of stored
    // records.
    put_le(buf, (uint64_t)rec->expire, 8);
    put_le(buf, (uint32_t)rec->origmessage_charset, 4);
    for (int k = 0; k < SATREC_NFIELDS; k++) storage_packvbuf(buf, k, rec->fields[k]);
}

int storage_unpack_satrec(satrec_t *rec, const char *bytes, int len) {
    // The fixed part takes 8 + 4 = 12 bytes. Once that many are there, the two reads below cannot
    // fail, and a null p later on means a field cut short.
    if (!rec || !bytes || len <= 11) return -1;
    const char *p = bytes, *end = bytes + len;
    p = storage_unpack_time_t(p, end, &rec->expire);
    p = storage_unpack_int4(p, end, &rec->origmessage_charset);
    while (p && p < end) {
        int key;
        p = storage_getfieldkey(p, end, &key);
        if (!p) return -1;
        // The key is about to be used as an index, so it must be checked against the array first;
        // one outside of it ends the reading as success.
        if (key < 0 || key >= SATREC_NFIELDS) return 0;
        p = storage_extractvbufp(p, end, &rec->fields[key]);
    }
    return p ? 0 : -1;
}

// Frees the texts but not the record itself. It is also needed after storage_unpack_satrec gave
// -1, since the fields read before the damage are set by then.
void satrec_clear(satrec_t *rec) {
    for (auto &f : rec->fields) vbuf_destroy_ptr(&f);
}

/* Keyword session. */

void storage_pack_kwsessionrec(vbuf_t *buf, const kwsessionrec_t *rec) {
    // The fixed part is 8 + 4 + 4 = 16 bytes, the least that storage_unpack_kwsessionrec accepts.
    put_le(buf, (uint64_t)rec->expires, 8);
    put_le(buf, (uint32_t)rec->lifetime, 4);
    // One bit of information in a 4-byte number; the reader looks at bit 0 and ignores the others.
    put_le(buf, rec->lb ? 1 : 0, 4);
    storage_packvbuf(buf, 0, rec->destaddr);
    storage_packvbuf(buf, 2, rec->sourceaddr);
    storage_packvbuf(buf, 4, rec->username);
    // Key 3 is repeated for each connector, and the reader appends in the order found, so the
    // order of the list survives.
    for (int i = 0; rec->connectors && i < pbuf_size(rec->connectors); i++)
        storage_packbuf(buf, 3, static_cast<const char *>(pbuf_getat(rec->connectors, i)));
    for (int i = 0; rec->options && i < pbuf_size(rec->options); i++) {
        // Key 1 only announces an option. The option's own key, type and value follow, so two keys
        // stand next to each other here.
        storage_addfieldkey(buf, 1);
        storage_packoption(buf, static_cast<const qrp_option_t *>(pbuf_getat(rec->options, i)));
    }
    storage_packvbuf(buf, 5, rec->group);
}

int storage_unpack_kwsessionrec(kwsessionrec_t *rec, const char *bytes, int len) {
    if (!rec || !bytes || len <= 15) return -1;
    const char *p = bytes, *end = bytes + len;
    int32_t flags = 0;
    p = storage_unpack_time_t(p, end, &rec->expires);
    p = storage_unpack_int4(p, end, &rec->lifetime);
    p = storage_unpack_int4(p, end, &flags);
    rec->lb = flags & 1;
    while (p && p < end) {
        int key;
        p = storage_getfieldkey(p, end, &key);
        // A key cut short, such as one stray byte at the end, is taken as the end of the record
        // here; a value cut short still gives -1.
        if (!p) return 0;
        switch (key) {
            case 0:
                p = storage_extractvbufp(p, end, &rec->destaddr);
                break;
            case 2:
                p = storage_extractvbufp(p, end, &rec->sourceaddr);
                break;
            case 4:
                p = storage_extractvbufp(p, end, &rec->username);
                break;
            case 3: {
                vbuf_t *name = nullptr;
                p = storage_extractvbufp(p, end, &name);
                if (p) {
                    // The list is made for the first connector, so a session without connectors
                    // keeps a null list, which the packer allows for. The text then moves from the
                    // temporary buffer into the list.
                    if (!rec->connectors) rec->connectors = pbuf_create(4, 4, nullptr);
                    pbuf_append(rec->connectors, vbuf_steal(name));
                }
                vbuf_destroy(name);
                break;
            }
            case 1: {
                qrp_option_t *o = nullptr;
                p = storage_extractoption(p, end, &o);
                if (o) {
                    // With option_free as its free function the list owns its options, so they go
                    // when kwsessionrec_clear frees it.
                    if (!rec->options) rec->options = pbuf_create(4, 4, option_free);
                    pbuf_append(rec->options, o);
                }
                break;
            }
            case 5:
                p = storage_extractvbufp(p, end, &rec->group);
                break;
            default:
                return 0;
        }
    }
    return p ? 0 : -1;
}

// Frees what the record points to, not the record; the time, the lifetime and the flag keep their
// values.
void kwsessionrec_clear(kwsessionrec_t *rec) {
    vbuf_destroy_ptr(&rec->destaddr);
    vbuf_destroy_ptr(&rec->sourceaddr);
    vbuf_destroy_ptr(&rec->username);
    pbuf_free_ptr(&rec->connectors);
    pbuf_free_ptr(&rec->options);
    vbuf_destroy_ptr(&rec->group);
}

/* Keyword-store entries. */

void storage_pack_kwentryrec(vbuf_t *buf, const kwentryrec_t *rec) {
    // Numbers are kept as decimal text here. That gives the fields of an entry one common shape, a
    // key and a text with its length, which lets the reader step over keys it does not know. 24
    // bytes hold the longest 64-bit number, 20 characters and the NUL.
    char num[24];
    storage_packvbuf(buf, 1, rec->qeid_s);
    storage_packvbuf(buf, 163, rec->kw);
    storage_packvbuf(buf, 8, rec->source_out);
    storage_packvbuf(buf, 2, rec->dest_out);
    storage_packvbuf(buf, 64, rec->kw_out);
    // Negative stands for no value, and 0 is a real one that must be written. For the sending time
    // below, 0 itself means none.
    if (rec->dlr >= 0) {
        snprintf(num, sizeof num, "%d", rec->dlr);
        storage_packbuf(buf, 19, num);
    }
    if (rec->sent_at != 0) {
        snprintf(num, sizeof num, "%lld", (long long)rec->sent_at);
        storage_packbuf(buf, 95, num);
    }
    // Ends the entry, so that several can be packed one after another into one buffer. The text
    // needs at least one byte, because storage_packbuf writes no field for an empty one.
    storage_packbuf(buf, 0, "X");
}

void kwentryrec_free(void *p) {
    auto *rec = static_cast<kwentryrec_t *>(p);
    if (!rec) return;
    vbuf_destroy(rec->qeid_s);
    vbuf_destroy(rec->kw);
    vbuf_destroy(rec->source_out);
    vbuf_destroy(rec->dest_out);
    vbuf_destroy(rec->kw_out);
    zot_free(rec);
}

// Gives a list that the caller owns, or null for empty input. Damage ends the loop but is not
// reported: the entries closed before it are returned, which can be an empty list.
pbuf_t *storage_unpack_kwentryrecs(const char *bytes, int len) {
    if (!bytes || len <= 0) return nullptr;
    pbuf_t *result = pbuf_create(4, 4, kwentryrec_free);
    auto fresh = [] {
        auto *r = static_cast<kwentryrec_t *>(zot_calloc(1, sizeof(kwentryrec_t)));
        // The zeroed memory would read as a report value of 0; -1 is what the packer treats as no
        // value.
        r->dlr = -1;
        return r;
    };
    // The entry being filled. It enters the list when its end mark is read, not before.
    kwentryrec_t *cur = fresh();
    const char *p = bytes, *end = bytes + len;
    vbuf_t tmp;
    vbuf_init0(&tmp);
    while (p && p < end) {
        int key;
        p = storage_getfieldkey(p, end, &key);
        if (!p) break;
        switch (key) {
            case 1:
                p = storage_extractvbufp(p, end, &cur->qeid_s);
                break;
            case 163:
                p = storage_extractvbufp(p, end, &cur->kw);
                break;
            case 8:
                p = storage_extractvbufp(p, end, &cur->source_out);
                break;
            case 2:
                p = storage_extractvbufp(p, end, &cur->dest_out);
                break;
            case 64:
                p = storage_extractvbufp(p, end, &cur->kw_out);
                break;
            case 19:
                p = storage_extractvbuf(p, end, &tmp);
                if (p) cur->dlr = atoi(vbuf_tostring(&tmp));
                break;
            case 95:
                p = storage_extractvbuf(p, end, &tmp);
                if (p) cur->sent_at = (time_t)strtoll(vbuf_tostring(&tmp), nullptr, 10);
                break;
            // The end mark: cur now belongs to the list, and a fresh entry takes its place for the
            // fields that may follow.
            case 0:
                p = storage_extractvbuf(p, end, nullptr);
                if (p) {
                    pbuf_append(result, cur);
                    cur = fresh();
                }
                break;
            default:
                // Unknown keys are skipped and not taken as the end, which works because the
                // fields of these entries share one layout.
                p = storage_extractvbuf(p, end, nullptr);
                break;
        }
    }
    // What is left was never put in the list: either the blank entry made after the last end mark,
    // or one whose end mark is missing.
    kwentryrec_free(cur);
    vbuf_freeptr(&tmp);
    return result;
}

}  // extern "C"

/* Delivery report. */

namespace {

const char *unpack_addr_text(const char *p, const char *end, typed_address_t **addr) {
    // The address may not exist yet, as its text and its numbers are separate fields and whichever
    // comes first has to create it.
    if (!*addr) *addr = typed_address_create();
    return storage_unpack_vbufp_64k(p, end, &(*addr)->address);
}

// A text field of a report record: its key, bytes and length (none: no field).
struct dlr_text {
    int key;
    const char *s;
    size_t n;
};

dlr_text text_of(int key, const char *s) {
    return {key, s, s ? strlen(s) : 0};
}

dlr_text text_of(int key, const vbuf_t *v) {
    return {key, v ? v->ptr : nullptr, v && v->ptr ? v->len : 0};
}

// One key byte, two length bytes and the text: 300 bytes need 303, 70000 are cut to 65535 and need
// 65538, and no text needs nothing. It must agree with put_text_at, which writes without checking.
size_t room_of(const dlr_text &t) {
    return t.s && t.n > 0 ? 3 + (t.n > 65535 ? 65535 : t.n) : 0;
}

// Writes in place and returns the next free position. There is no check of the room; pack_dlr_head
// reserves it beforehand.
char *put_le_at(char *p, uint64_t v, int n) {
    for (int i = 0; i < n; i++) p[i] = (char)(v >> (8 * i));
    return p + n;
}

// Writes the key as one byte, so it suits keys up to 254 only; a larger one needs the long form of
// fieldkey.
char *put_int_at(char *p, int key, int value) {
    *p++ = (char)key;
    return put_le_at(p, (uint32_t)value, 4);
}

// As storage_addfield2 writes it.
char *put_text_at(char *p, const dlr_text &t) {
    if (!t.s || t.n == 0) return p;
    size_t n = t.n > 65535 ? 65535 : t.n;
    *p++ = (char)t.key;
    *p++ = (char)(n >> 8);
    *p++ = (char)n;
    memcpy(p, t.s, n);
    return p + n;
}

// The record's options, last in it, each as a field of its own.
void pack_dlr_options(vbuf_t *buf, const dlr_t *dlr) {
    for (int i = 0; i < pbuf_size(&dlr->options.options); i++) {
        auto *o = static_cast<const qrp_option_t *>(pbuf_getat(&dlr->options.options, i));
        // Deleted options stay in the list with a flag set, so they have to be left out here or
        // they would come back when the record is read.
        if (!o || o->key <= 0 || (o->flags & QRP_OPTION_DELETED)) continue;
        storage_addfieldkey(buf, 18);
        storage_packoption(buf, o);
    }
}

// storage_pack_dlr's fields before the options, written straight into room made once: a
// record is packed each time its report changes (taken in, given its SMSC id), and a write
// call for each of its forty pieces cost more than the bytes. False, with nothing written,
// for a buffer that limits its length, which the general writes respect.
bool pack_dlr_head(vbuf_t *buf, const dlr_t *dlr) {
    // A non-zero maxlen is a limit on the length, and the writes below go past the append calls
    // that would keep to it.
    if (buf->maxlen != 0) return false;
    const typed_address_t *sin = dlr->sourceaddrin, *din = dlr->destaddrin;
    const dlr_text source[] = {text_of(0, dlr->sourceaddr),
                               text_of(1, sin ? sin->address : nullptr)};
    const dlr_text dest[] = {text_of(2, dlr->destaddr), text_of(3, din ? din->address : nullptr)};
    const dlr_text texts[] = {text_of(4, dlr->keyword),       text_of(5, dlr->keywordin),
                              text_of(6, dlr->connectorname), text_of(7, dlr->route),
                              text_of(8, dlr->xusername),     text_of(9, dlr->dlraddress),
                              text_of(10, dlr->dlrpid)};
    const dlr_text remoteip = text_of(19, dlr->remoteip);
    int nparts = dlr->parts ? pbuf_size(dlr->parts) : 0;
    // 48 is the fixed part, two 4-byte and five 8-byte numbers. Then come four number fields of 5
    // bytes, the 9 bytes of the delay's seconds and the 5 of its microseconds. The sum must cover
    // whatever is written below.
    size_t room = 48 + 4 * 5 + 9 + 5 + room_of(remoteip);
    for (const dlr_text &t : source) room += room_of(t);
    for (const dlr_text &t : dest) room += room_of(t);
    for (const dlr_text &t : texts) room += room_of(t);
    for (int i = 0; i < nparts; i++)
        room += room_of(text_of(17, static_cast<const char *>(pbuf_getat(dlr->parts, i))));
    // The limit keeps the sum within an int. Leaving here is harmless, as nothing has been written
    // and the caller then takes the general way.
    if (room > (size_t(1) << 30) || vbuf_ensure(buf, int(room)) != 0) return false;
    char *start = buf->ptr + buf->len, *p = start;
    p = put_le_at(p, (uint32_t)dlr->status, 4);
    p = put_le_at(p, (uint32_t)dlr->flags, 4);
    p = put_le_at(p, (uint64_t)dlr->created, 8);
    p = put_le_at(p, (uint64_t)dlr->expires, 8);
    p = put_le_at(p, (uint64_t)dlr->expired, 8);
    p = put_le_at(p, (uint64_t)dlr->submitted, 8);
    p = put_le_at(p, (uint64_t)dlr->donets, 8);
    // From here the order is that of storage_pack_dlr, number fields in between included, so that
    // both ways give the same bytes.
    for (const dlr_text &t : source) p = put_text_at(p, t);
    p = put_int_at(p, 11, sin ? sin->ton : 0);
    p = put_int_at(p, 12, sin ? sin->npi : 0);
    for (const dlr_text &t : dest) p = put_text_at(p, t);
    p = put_int_at(p, 13, din ? din->ton : 0);
    p = put_int_at(p, 14, din ? din->npi : 0);
    for (const dlr_text &t : texts) p = put_text_at(p, t);
    *p++ = (char)15;
    p = put_le_at(p, (uint64_t)(int64_t)dlr->delay.tv_sec, 8);
    p = put_int_at(p, 16, (int)dlr->delay.tv_usec);
    for (int i = 0; i < nparts; i++)
        p = put_text_at(p, text_of(17, static_cast<const char *>(pbuf_getat(dlr->parts, i))));
    p = put_text_at(p, remoteip);
    // The length grows once, after the last field, so the buffer shows the earlier content or the
    // whole head, never a part of it.
    buf->len += uint32_t(p - start);
    buf->ptr[buf->len] = 0;
    return true;
}

}  // namespace

extern "C" {

void storage_pack_dlr(vbuf_t *buf, const dlr_t *dlr) {
    if (!dlr) return;
    // Both ways must stay in step: a new field goes into the room, the writes of pack_dlr_head,
    // the list below and dlr_unpack_options.
    if (pack_dlr_head(buf, dlr)) {
        pack_dlr_options(buf, dlr);
        return;
    }
    put_le(buf, (uint32_t)dlr->status, 4);
    put_le(buf, (uint32_t)dlr->flags, 4);
    put_le(buf, (uint64_t)dlr->created, 8);
    put_le(buf, (uint64_t)dlr->expires, 8);
    put_le(buf, (uint64_t)dlr->expired, 8);
    put_le(buf, (uint64_t)dlr->submitted, 8);
    put_le(buf, (uint64_t)dlr->donets, 8);
    const typed_address_t *sin = dlr->sourceaddrin, *din = dlr->destaddrin;
    storage_addfield(buf, 0, dlr->sourceaddr);
    storage_addfield_vbuf(buf, 1, sin ? sin->address : nullptr);
    // Type and plan are written as 0 even without an address, so a report read back has an address
    // object where the packed one had none.
    storage_packint(buf, 11, sin ? sin->ton : 0);
    storage_packint(buf, 12, sin ? sin->npi : 0);
    storage_addfield(buf, 2, dlr->destaddr);
    storage_addfield_vbuf(buf, 3, din ? din->address : nullptr);
    storage_packint(buf, 13, din ? din->ton : 0);
    storage_packint(buf, 14, din ? din->npi : 0);
    storage_addfield(buf, 4, dlr->keyword);
    storage_addfield(buf, 5, dlr->keywordin);
    storage_addfield(buf, 6, dlr->connectorname);
    storage_addfield(buf, 7, dlr->route);
    storage_addfield(buf, 8, dlr->xusername);
    storage_addfield(buf, 9, dlr->dlraddress);
    storage_addfield(buf, 10, dlr->dlrpid);
    storage_packtime(buf, 15, dlr->delay.tv_sec);
    storage_packint(buf, 16, (int)dlr->delay.tv_usec);
    for (int i = 0; dlr->parts && i < pbuf_size(dlr->parts); i++)
        storage_addfield(buf, 17, static_cast<const char *>(pbuf_getat(dlr->parts, i)));
    storage_addfield(buf, 19, dlr->remoteip);
    pack_dlr_options(buf, dlr);
}

// Reads the fields behind the fixed part into the report. An unknown key ends it with success, as
// its length is unknown; a field cut short gives -1, with the earlier fields already set. A null
// p, from a failed read before, gives -1 as well.
int dlr_unpack_options(dlr_t *dlr, const char *p, const char *end) {
    while (p && p < end) {
        int key;
        p = storage_getfieldkey(p, end, &key);
        if (!p) return -1;
        int32_t v;
        switch (key) {
            case 0:
                p = storage_unpack_string_64k(p, end, &dlr->sourceaddr);
                break;
            case 1:
                p = unpack_addr_text(p, end, &dlr->sourceaddrin);
                break;
            case 2:
                p = storage_unpack_string_64k(p, end, &dlr->destaddr);
                break;
            case 3:
                p = unpack_addr_text(p, end, &dlr->destaddrin);
                break;
            case 4:
                p = storage_unpack_string_64k(p, end, &dlr->keyword);
                if (p) dlr_set_keyword_without_0(dlr);
                break;
            case 5:
                p = storage_unpack_string_64k(p, end, &dlr->keywordin);
                break;
            case 6:
                p = storage_unpack_string_64k(p, end, &dlr->connectorname);
                break;
            case 7:
                p = storage_unpack_string_64k(p, end, &dlr->route);
                break;
            case 8:
                p = storage_unpack_string_64k(p, end, &dlr->xusername);
                break;
            case 9:
                p = storage_unpack_string_64k(p, end, &dlr->dlraddress);
                break;
            case 10:
                p = storage_unpack_string_64k(p, end, &dlr->dlrpid);
                break;
            case 11:
            case 12:
            case 13:
            case 14: {
                p = storage_unpack_int4(p, end, &v);
                if (!p) break;
                // Keys 11 and 12 belong to the source address, 13 and 14 to the destination; the
                // odd one of each pair is the type and the even one the plan.
                typed_address_t **a = key <= 12 ? &dlr->sourceaddrin : &dlr->destaddrin;
                if (!*a) *a = typed_address_create();
                if (key == 11 || key == 13)
                    (*a)->ton = v;
                else
                    (*a)->npi = v;
                break;
            }
            case 15:
                p = storage_unpack_time_t(p, end, &dlr->delay.tv_sec);
                break;
            case 16:
                p = storage_unpack_suseconds_t(p, end, &dlr->delay.tv_usec);
                break;
            case 17: {
                char *part = nullptr;
                p = storage_unpack_string_64k(p, end, &part);
                if (p) {
                    // One field for each part, appended in the order of the record. The list is
                    // made for the first, so a report without parts keeps a null list.
                    if (!dlr->parts) dlr->parts = pbuf_create(4, 4, nullptr);
                    pbuf_append(dlr->parts, part);
                } else
                    zot_free(part);
                break;
            }
            case 18: {
                qrp_option_t *o = nullptr;
                p = storage_extractoption(p, end, &o);
                // The option passes to the report. After a failed read o is null, and the null p
                // ends the loop.
                if (o) qrp_oh_add0(&dlr->options, o);
                break;
            }
            case 19:
                p = storage_unpack_string_64k(p, end, &dlr->remoteip);
                break;
            default:
                return 0;
        }
    }
    return p ? 0 : -1;
}

int storage_unpack_dlr(dlr_t *dlr, const char *bytes, int len) {
    // 48 bytes are the fixed part: 2 × 4 for status and flags and 5 × 8 for the times. With them
    // present, the seven reads below cannot fail, so the two locals are set before they are used.
    if (!dlr || !bytes || len < 48) return -1;
    const char *p = bytes, *end = bytes + len;
    int32_t status, flags;
    p = storage_unpack_int4(p, end, &status);
    p = storage_unpack_int4(p, end, &flags);
    dlr->status = status;
    dlr->flags = flags;
    p = storage_unpack_time_t(p, end, &dlr->created);
    p = storage_unpack_time_t(p, end, &dlr->expires);
    p = storage_unpack_time_t(p, end, &dlr->expired);
    p = storage_unpack_time_t(p, end, &dlr->submitted);
    p = storage_unpack_time_t(p, end, &dlr->donets);
    return dlr_unpack_options(dlr, p, end);
}

}  // extern "C"
