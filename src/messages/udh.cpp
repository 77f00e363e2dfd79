/*
 * Reads and writes the user data header in two forms: the GSM form, a length byte followed by
 * type/length/data elements, and a CDMA form that is just two ports. In udh_parse each element
 * passes through apply_element, which puts concatenation, ports and shift tables into plain fields
 * of udh_t and leaves the rest to store_field. udh_generate goes the other way, and
 * udh_generatehex and udh_length are built on it so that they agree with its output. The element
 * list owns its entries, and the held flag decides whether udh_free also releases the struct. Both
 * parsers take ownership of the header passed in: when they return NULL it has already gone
 * through udh_free.
 */
#include "messages/udh.h"

#include <string.h>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/vbufenc.h"

namespace {

/* A header is its length byte and at most 255 bytes of elements. */
constexpr int kUdhMaxBytes = 256;

// Installed as the list's func_free, so clearing or destroying the list releases each element's
// data buffer before the element itself.
void field_free(void *p) {
    udhfield_t *f = static_cast<udhfield_t *>(p);
    if (!f) return;
    vbuf_freeptr(&f->data);
    zot_free(f);
}

// Copies the data, so the element does not depend on the parsed message or on the header it is
// duplicated from. The block comes from zot_malloc, so a member added to udhfield_t must be set
// here too.
udhfield_t *field_create(int type, const unsigned char *data, int len) {
    udhfield_t *f = static_cast<udhfield_t *>(zot_malloc(sizeof(udhfield_t)));
    f->type = type;
    vbuf_init0(&f->data);
    vbuf_append2(&f->data, reinterpret_cast<const char *>(data), len);
    return f;
}

// Types that may occur several times in one header, each occurrence being kept. For any other type
// store_field keeps a single entry holding the latest data.
bool field_repeatable(int type) {
    return type == 0x01 || type == 0x07 || (type >= 0x0A && type <= 0x15) ||
           (type >= 0x17 && type <= 0x19) || type == 0x21;
}

// A second element of a non-repeatable type overwrites the data of the first but keeps its place
// in the list. With types 0x20, 0x01, 0x20 the list ends up as 0x20 (data of the third element),
// 0x01.
void store_field(udh_t *udh, int type, const unsigned char *data, int len) {
    if (!field_repeatable(type)) {
        for (int i = 0; i < udh->fields.used; i++) {
            udhfield_t *f = static_cast<udhfield_t *>(udh->fields.ptr[i]);
            if (f && f->type == type) {
                vbuf_init(&f->data);
                vbuf_append2(&f->data, reinterpret_cast<const char *>(data), len);
                return;
            }
        }
    }
    pbuf_append(&udh->fields, field_create(type, data, len));
}

// Exact data length required for the types that apply_element decodes into plain fields; -1
// accepts any length. A new type decoded there needs its length here, because that is what makes
// the fixed indexes into the data valid.
int wanted_length(int type) {
    switch (type) {
        case UDH_IE_CONCAT8:
            return 3;
        case UDH_IE_PORT8:
            return 2;
        case UDH_IE_PORT16:
        case UDH_IE_CONCAT16:
            return 4;
        case UDH_IE_SINGLE_SHIFT:
        case UDH_IE_LOCKING_SHIFT:
            return 1;
        default:
            return -1;
    }
}

/* Reads one element into the header; false when it is not acceptable. */
bool apply_element(udh_t *udh, int type, const unsigned char *d, int len) {
    // This test comes before any access to the data: d[0] to d[3] below are read without further
    // checks.
    int wanted = wanted_length(type);
    if (wanted >= 0 && len != wanted) {
        // udh_parse names these lines: tests/messages/udh.cpp matches their text.
        xlog(XLOG_DEBUG, "%s: Invalid field length %d for type %d, wanted %d\n", "udh_parse", len,
             type, wanted);
        return false;
    }
    switch (type) {
        case UDH_IE_CONCAT8:
        case UDH_IE_CONCAT16: {
            int ref, max, seq;
            if (type == UDH_IE_CONCAT8) {
                ref = d[0], max = d[1], seq = d[2];
            } else {
                // The 16-bit reference is big-endian: bytes 01 2C 03 02 give reference 300, part 2
                // of 3. A later concatenation element replaces the values of an earlier one.
                ref = (d[0] << 8) | d[1], max = d[2], seq = d[3];
            }
            udh->concatref = ref;
            udh->concatmax = max;
            udh->concatseq = seq;
            // A part number above the part count refuses the whole header, since udh_parse gives
            // up on the first false. Equal numbers are fine: that is the last part.
            if (seq > max) {
                xlog(XLOG_DEBUG, "%s: UDH has seq no %d which is larger than seq max %d\n",
                     "udh_parse", seq, max);
                return false;
            }
            return true;
        }
        // The destination port comes first, then the source port, in both sizes. port_tag
        // remembers the size so that udh_generate can write the same kind of element again.
        case UDH_IE_PORT8:
            udh->port_tag = 4;
            udh->destport = d[0];
            udh->sourceport = d[1];
            return true;
        case UDH_IE_PORT16:
            udh->port_tag = 5;
            udh->destport = (d[0] << 8) | d[1];
            udh->sourceport = (d[2] << 8) | d[3];
            return true;
        case UDH_IE_SINGLE_SHIFT:
            udh->shift_table = d[0];
            return true;
        case UDH_IE_LOCKING_SHIFT:
            udh->locking_table = d[0];
            return true;
        default:
            store_field(udh, type, d, len);
            return true;
    }
}

/* Room left for whole elements in a header being written into out. */
inline bool fits(const vbuf_t *out, int n) {
    return static_cast<int>(out->len) + n <= kUdhMaxBytes;
}

// Sets every member, which udh_create relies on because its block is not zeroed. Unset numbers are
// -1 because 0 is a valid reference and port.
void set_empty(udh_t *udh, int flags, uint8_t held) {
    udh->concatref = -1;
    udh->concatmax = -1;
    udh->concatseq = -1;
    udh->port_tag = 5;
    udh->sourceport = -1;
    udh->destport = -1;
    // Most headers carry nothing beyond the plain fields above (every entry gets one): the
    // array's block comes with the first information element kept.
    memset(&udh->fields, 0, sizeof udh->fields);
    // These two must follow the memset, which would wipe them. Without func_free the list would
    // not know how to release its elements.
    udh->fields.chunksize = 8;
    udh->fields.func_free = field_free;
    udh->flags = flags;
    udh->locking_table = 0;
    udh->shift_table = 0;
    udh->held = held;
}

}  // namespace

extern "C" {

udh_t *udh_create(int flags) {
    udh_t *udh = static_cast<udh_t *>(zot_malloc(sizeof(udh_t)));
    set_empty(udh, flags, 0);
    return udh;
}

// Overwrites the list without releasing it, so a header that already holds elements must go
// through udh_free first.
void udh_init(udh_t *udh, int flags) {
    if (udh) set_empty(udh, flags, 1);
}

void udh_free(udh_t *udh) {
    if (!udh) return;
    // Most headers never kept an element: their array has no block to give back.
    if (udh->fields.ptr || udh->fields.used) pbuf_destroy(&udh->fields);
    // After this a header from udh_create is gone, while the storage of a held one still exists
    // and belongs to its holder.
    if (!udh->held) zot_free(udh);
}

// Deep copy: each element gets its own data buffer. The copy comes from udh_create and is
// therefore not held, even when the source is, so the caller must release it with udh_free.
udh_t *udh_duplicate(const udh_t *udh) {
    if (!udh) return nullptr;
    udh_t *copy = udh_create(udh->flags);
    copy->concatref = udh->concatref;
    copy->concatmax = udh->concatmax;
    copy->concatseq = udh->concatseq;
    copy->port_tag = udh->port_tag;
    copy->sourceport = udh->sourceport;
    copy->destport = udh->destport;
    copy->locking_table = udh->locking_table;
    copy->shift_table = udh->shift_table;
    for (int i = 0; i < udh->fields.used; i++) {
        const udhfield_t *f = static_cast<const udhfield_t *>(udh->fields.ptr[i]);
        if (f)
            pbuf_append(&copy->fields,
                        field_create(f->type, reinterpret_cast<const unsigned char *>(f->data.ptr),
                                     static_cast<int>(f->data.len)));
    }
    return copy;
}

// Walks the elements by their length bytes. Example: 05 00 03 2A 02 01 has total 5; the only
// element has type 0 and length 3, with 3 bytes left, so pos becomes 5 and equals total. The
// result is reference 42, part 1 of 2, with consumed 6. A single 00 byte is accepted as a header
// without elements.
udh_t *udh_parse(udh_t *udh, const void *bytes, int *consumed, int available) {
    if (consumed) *consumed = 0;
    if (!bytes || available <= 0) {
        udh_free(udh);
        return nullptr;
    }
    const unsigned char *b = static_cast<const unsigned char *>(bytes);
    xlog(XLOG_DEBUG, "%s: enter maxlen=%d\n", __func__, available);
    const int total = b[0];
    // The length byte does not count itself, hence the + 1 here and in consumed.
    if (total + 1 > available) {
        xlog(XLOG_INFO, "udh_parse: Invalid UDH length len=%d maxlen=%d.\n", total, available);
        udh_free(udh);
        return nullptr;
    }
    // Set before the elements are read, so it stays nonzero when one of them is refused; the
    // return value, not consumed, tells success.
    if (consumed) *consumed = total + 1;
    if (udh)
        pbuf_clear(&udh->fields);
    else
        udh = udh_create(0);

    /* Every read below stays inside the total bytes after the length byte, which the check
     * above proved to be available. */
    const unsigned char *elems = b + 1;
    int pos = 0, lastlen = 0;
    // An element needs at least its type and length byte. One stray byte at the end leaves the
    // loop and fails the pos != total test below.
    while (total - pos >= 2) {
        int type = elems[pos], len = elems[pos + 1];
        int left = total - pos - 2;
        lastlen = len;
        xlog(XLOG_DEBUG2, "udh_parse: type=%d len=%d\n", type, len);
        if (len > left) {
            xlog(XLOG_DEBUG, "%s: Invalid field length %d for type %d with only %d bytes left\n",
                 __func__, len, type, left);
            udh_free(udh);
            return nullptr;
        }
        if (!apply_element(udh, type, elems + pos + 2, len)) {
            udh_free(udh);
            return nullptr;
        }
        pos += 2 + len;
    }
    if (pos != total) {
        xlog(XLOG_INFO, "udh_parse: Invalid length %d, len=%d (%d)\n", pos, total, lastlen);
        udh_free(udh);
        return nullptr;
    }
    return udh;
}

// Replaces the contents of out. Ports come first, then concatenation, then the kept elements in
// list order. With the length byte, the first two take at most 13 bytes, so only the kept elements
// need the fits check.
void udh_generate(const udh_t *udh, vbuf_t *out) {
    if (!out) return;
    vbuf_init(out);
    if (!udh) return;
    vbuf_ensure(out, 16);
    vbuf_appendbyte(out, 0); /* the length, set below */

    // The destination port decides whether a port element is written at all; an unset source port
    // then goes out as 0.
    if (udh->destport >= 0) {
        int dst = udh->destport;
        int src = udh->sourceport >= 0 ? udh->sourceport : 0;
        // A port above 255 forces the 16-bit element whatever port_tag says. Destination 9200 with
        // source 0 becomes 05 04 23 F0 00 00.
        if (udh->port_tag == 5 || dst > 255 || src > 255) {
            const char e[] = {UDH_IE_PORT16,
                              4,
                              static_cast<char>(dst >> 8),
                              static_cast<char>(dst),
                              static_cast<char>(src >> 8),
                              static_cast<char>(src)};
            vbuf_append2(out, e, sizeof(e));
        } else {
            const char e[] = {UDH_IE_PORT8, 2, static_cast<char>(dst), static_cast<char>(src)};
            vbuf_append2(out, e, sizeof(e));
        }
    }
    // A single part is written without this element unless UDH_FLAG_FORCE_CONCAT is set.
    if (udh->concatref != -1 && (udh->concatmax > 1 || (udh->flags & UDH_FLAG_FORCE_CONCAT))) {
        int ref = udh->concatref;
        // The value of the reference picks the element: 300 gives 08 04 01 2C, 42 gives 00 03 2A.
        // Part count and part number follow in both cases and are included in the 4 or 3.
        if (ref > 255) {
            const char e[] = {UDH_IE_CONCAT16, 4, static_cast<char>(ref >> 8),
                              static_cast<char>(ref)};
            vbuf_append2(out, e, sizeof(e));
        } else {
            const char e[] = {UDH_IE_CONCAT8, 3, static_cast<char>(ref)};
            vbuf_append2(out, e, sizeof(e));
        }
        vbuf_appendbyte(out, static_cast<char>(udh->concatmax));
        vbuf_appendbyte(out, static_cast<char>(udh->concatseq));
    }
    for (int i = 0; i < udh->fields.used; i++) {
        const udhfield_t *f = static_cast<const udhfield_t *>(udh->fields.ptr[i]);
        if (!f) continue;
        int len = static_cast<int>(f->data.len);
        if (len > 255) len = 255;
        /* An element that does not fit whole is left out: a cut one would make the header
         * unreadable for the receiver. */
        if (!fits(out, 2 + len)) continue;
        vbuf_appendbyte(out, static_cast<char>(f->type));
        vbuf_appendbyte(out, static_cast<char>(len));
        vbuf_append2(out, f->data.ptr, len);
    }
    // Only the length placeholder was written, so the result is made empty instead of a header of
    // one zero byte.
    if (out->len <= 1) {
        vbuf_init(out);
        return;
    }
    // Can only be filled in now that the size is known. fits keeps out within 256 bytes, so the
    // value is at most 255.
    out->ptr[0] = static_cast<char>(out->len - 1);
    xlog(XLOG_DEBUG, "%s: sourceport %d destport %d => len=%d\n", __func__, udh->sourceport,
         udh->destport, static_cast<int>(out->len - 1));
}

// Returns the length of the hex text, not the number of header bytes.
int udh_generatehex(const udh_t *udh, vbuf_t *out) {
    if (!out) return 0;
    char area[kUdhMaxBytes + 16];
    vbuf_t bin;
    vbuf_initbuf(&bin, area, sizeof(area));
    udh_generate(udh, &bin);
    vbuf_init(out);
    if (bin.len > 0) vbuf_appendhex2(out, bin.ptr, static_cast<int>(bin.len));
    vbuf_freeptr(&bin);
    return static_cast<int>(out->len);
}

// Generates the header into a stack buffer and measures it, so the result follows the same rules
// for omitted elements as the real output. It is 0 when nothing would be written.
int udh_length(const udh_t *udh) {
    if (!udh) return 0;
    char area[kUdhMaxBytes + 16];
    vbuf_t bin;
    vbuf_initbuf(&bin, area, sizeof(area));
    udh_generate(udh, &bin);
    int len = static_cast<int>(bin.len);
    vbuf_freeptr(&bin);
    return len;
}

// The CDMA form has no length or part information of its own, so the caller must have set
// concatseq beforehand. At least 4 bytes must be available even for later parts, where nothing is
// read.
udh_t *udh_parse_cdma(udh_t *udh, const void *bytes, int *consumed, int available) {
    if (consumed) *consumed = 0;
    if (!bytes || available < 4 || !udh) {
        udh_free(udh);
        return nullptr;
    }
    const unsigned char *b = static_cast<const unsigned char *>(bytes);
    xlog(XLOG_DEBUG, "%s:\n", __func__);
    // Only the first part carries the ports; for any other part consumed stays 0 and all bytes are
    // message text.
    if (udh->concatseq == 1) {
        udh->sourceport = (b[0] << 8) | b[1];
        udh->destport = (b[2] << 8) | b[3];
        if (consumed) *consumed = 4;
    }
    xlog(XLOG_DEBUG, "%s: sourceport=%d, destport=%d, segmentno=%d, segmentmax=%d\n", __func__,
         udh->sourceport, udh->destport, udh->concatseq, udh->concatmax);
    return udh;
}

// Counterpart of udh_parse_cdma. It may change the header: an unset part count or number is stored
// as 1, so an unsegmented message counts as its own first part and gets the ports. Later parts
// leave out empty.
void udh_generate_cdma(udh_t *udh, vbuf_t *out) {
    if (!out) return;
    vbuf_init(out);
    if (!udh || (udh->sourceport == -1 && udh->destport == -1)) return;
    if (udh->concatmax == -1) udh->concatmax = 1;
    if (udh->concatseq == -1) udh->concatseq = 1;
    if (udh->concatseq == 1) {
        /* An unset port is written as 0xFFFF. */
        const int src = udh->sourceport, dst = udh->destport;
        const char e[] = {static_cast<char>(src >> 8), static_cast<char>(src),
                          static_cast<char>(dst >> 8), static_cast<char>(dst)};
        vbuf_append2(out, e, sizeof(e));
    }
    xlog(XLOG_DEBUG, "%s: len=%d\n", __func__, static_cast<int>(out->len));
}

}  // extern "C"
