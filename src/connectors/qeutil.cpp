// Queue-entry helpers: release, end time, DCS both ways, the conversion code, alphanumeric
// addresses and emptying queue lists.
#include "connectors/qeutil.h"

#include <string.h>

#include "connectors/connector-logline.h"
#include "foundation/domain.h"
#include "foundation/log.h"
#include "foundation/recode.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "stores/qe-db.h"

#define CTLOG(cc, level, ...) CLOG(cc, level, __VA_ARGS__)

namespace {

// Gives log lines a printable name, so a null never reaches a %s.
const char *nameno_of(connectorchild_t *cc) {
    return cc && cc->nameno ? cc->nameno : "(<unknown>,-1)";
}

}  // namespace

extern "C" {

// Removes the stored copy only; the entry in memory stays valid and still has to be freed.
void qe_unlink(QE *qe) {
    if (qe) qe_db_remove(qe);
}

// The stored copy is removed while the entry can still be read, and the domain reference is given
// back before the memory goes. Only the value 1 removes the stored copy; any other value keeps it.
void qe_free2(QE *qe, int dounlink) {
    if (!qe) return;
    if (dounlink == 1) qe_unlink(qe);
    if (qe->domaininfo) {
        dns_releasedomain(qe->domaininfo);
        qe->domaininfo = nullptr;
    }
    qe_free0(qe);
}

// Removes the stored copy as well. Use qe_free2 with 0 for an entry that must remain in the store.
void qe_free(QE *qe) {
    qe_free2(qe, 1);
}

time_t qe_addendtime(QE *qe) {
    time_t secs;
    int msecs;
    // Seconds and milliseconds come from one reading of the clock, so they belong together. The
    // seconds are returned even without an entry.
    xgettime(&secs, &msecs);
    if (qe) {
        qe_option_replaceint64(qe, QRP_KEY_ENDSECS, secs);
        qe_option_replaceint(qe, QRP_KEY_ENDMSECS, msecs);
    }
    return secs;
}

int qe_calculate_dcs(connectorthread_t *ct, QE *qe, int charcode) {
    return qe_calculate_dcs_with(ct ? ct->cc : nullptr, ct ? ct->connector_flags : nullptr, qe,
                                 charcode);
}

// The first source that has a value wins: the DCS forced by the connector, then the one stored in
// the entry, then one worked out from character code and class. In the first two 0 is a valid
// value and a negative one means unset. Null flags count as no flags.
int qe_calculate_dcs_with(connectorchild_t *cc, const int *connector_flags, QE *qe, int charcode) {
    connector_t *c = cc ? cc->connector : nullptr;
    if (!qe) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s no qe, return -1\n", __func__, nameno_of(cc));
        return -1;
    }
    if (c && c->force_dcs >= 0) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s connector force_dcs, return %d\n", __func__, nameno_of(cc),
             c->force_dcs);
        return c->force_dcs;
    }
    int qedcs = qe_option_getint(qe, QRP_KEY_DCS, -1);
    if (qedcs >= 0) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s qe->dcs, return %d\n", __func__, nameno_of(cc), qedcs);
        return qedcs;
    }
    int flags = connector_flags ? connector_flags[0] : 0;
    int flags2 = connector_flags ? connector_flags[1] : 0;
    // The class matters only when it is not 1: with the subunit flag it is 1 whatever the
    // entry says, so the entry is not asked.
    int cls = 1;
    if (!(flags & CONNECTOR_FLAG_USESUBUNIT)) {
        int msgclass = qe_option_getint(qe, QRP_KEY_MSGCLASS, -1);
        if (msgclass >= 0) cls = msgclass & 3;
    }
    // Stays 0 for other protocols and for codes other than 1 and 3, so the default case below
    // gives 0 for an unknown code.
    int textvalue = 0;
    if (c && (c->protocol == PROTOCOL_CIMD2 || c->protocol == PROTOCOL_SMPP)) {
        if (charcode == 1)
            textvalue = c->dcs_for_ia5;
        else if (charcode == 3)
            textvalue = c->dcs_for_latin1;
    }
    int dcs;
    switch (charcode) {
        case 0:
        case 1:
        case 3:
            // Class 1 gives the plain text value, where a forced text DCS goes before the protocol
            // one. The other classes are put in the low bits: class 0 gives 0xF0, class 2 gives
            // 0xF2.
            if (cls == 1)
                dcs = c && c->force_dcs_text >= 0 ? c->force_dcs_text : textvalue;
            else
                dcs = 0xF0 | cls;
            break;
        case 2:
            // With one of these flags the class is not sent and the result is 4. Otherwise class 1
            // gives 0xF5 and class 0 gives 0xF4.
            if ((flags & (CONNECTOR_FLAG_CDMA | CONNECTOR_FLAG_USESUBUNIT)) ||
                (flags2 & CONNECTOR_FLAG2_USE_DCS4_FOR_8BIT))
                dcs = 4;
            else
                dcs = 0xF4 | cls;
            break;
        case 4:
            // Class 1 gives 8; class 0 gives 0x18 and class 2 gives 0x1A.
            dcs = cls == 1 ? 8 : (0x18 | cls);
            break;
        default:
            dcs = textvalue;
            break;
    }
    // Named for qe_calculate_dcs: tests/connectors/qeutil.cpp matches this text.
    CLOG(cc, XLOG_DEBUG2, "%s: %s normal return for charcode %d, return %d\n", "qe_calculate_dcs",
         nameno_of(cc), charcode, dcs);
    return dcs;
}

// Splits a received DCS into character code and class, stores both in the entry if there is one,
// and returns the code.
int qe_parsedcs(QE *qe, int dcs) {
    int cls, charcode;
    if (dcs >= 0 && dcs <= 127) {
        // The low two bits are a class only when bit 0x10 is set; without it the class is taken as
        // 1. So 0x18 gives class 0 and code 4, while 0x08 gives class 1 and the same code.
        cls = (dcs & 0x10) ? (dcs & 3) : 1;
        switch (dcs & 0x0f) {
            case 1:
                charcode = 1;
                break;
            case 3:
                charcode = 3;
                break;
            case 2:
            case 4:
                charcode = 2;
                break;
            case 8:
                charcode = 4;
                break;
            default:
                charcode = 0;
                break;
        }
    } else {
        charcode = (dcs & 0x04) ? 2 : 0;
        cls = dcs & 3;
        // Message waiting groups go out again exactly as they came.
        if (qe && ((dcs & 0xf0) == 0xc0 || (dcs & 0xf0) == 0xd0))
            qe_option_replaceint(qe, QRP_KEY_DCS, dcs);
    }
    // Every received message passes here: the line's arguments only when it is written.
    if (__atomic_load_n(&xloglevel, __ATOMIC_RELAXED) >= XLOG_DEBUG2)
        xlog(XLOG_DEBUG2, "%s: Converted dcs %d to msgclass %d / charcode %d\n", __func__, dcs, cls,
             charcode);
    if (qe) {
        // Class 1 and code 0 are not stored, since they are what readers here assume for a missing
        // option. The original DCS is stored in every case.
        if (cls != 1) qe_option_replaceint(qe, QRP_KEY_MSGCLASS, cls);
        if (charcode != 0) qe_option_replaceint(qe, QRP_KEY_CHARCODE, charcode);
        qe_option_replaceint(qe, QRP_KEY_ORIGINAL_DCS, dcs);
        if (charcode != 0) qe_option_replaceint(qe, QRP_KEY_ORIGINAL_CHARCODE, charcode);
    }
    return charcode;
}

// A configured text code above 0 replaces the codes 0, 1 and 3, so (0, 32) gives 32 and (1, 0)
// stays 1. Codes 4 and 32 are exchanged for each other when the text code names the other one; (2,
// 4) stays 2.
int charcode_other(int charcode, int text_charcode) {
    if ((charcode == 0 || charcode == 1 || charcode == 3) && text_charcode > 0) {
        xlog(XLOG_DEBUG2, "%s: text_charcode is %d (%s), returning that\n", __func__, text_charcode,
             charset_name(text_charcode));
        return text_charcode;
    }
    if (charcode == 4 && text_charcode == 32) return 32;
    if (charcode == 32 && text_charcode == 4) return 4;
    xlog(XLOG_DEBUG2, "%s: incoming charcode is %d (%s), returning that\n", __func__, charcode,
         charset_name(charcode));
    return charcode;
}

// Packs seven bits per character, lowest bit first, and appends a length byte and the octets as
// hex digits. "AB" is 14 bits: the octets are 41 and 21, the length is 4 semi-octets, and the
// output is 044121.
void encode_alphanumeric_address(const char *addr, vbuf_t *dest) {
    if (!dest) return;
    if (!addr) addr = "";
    size_t n = strlen(addr);
    int bits = (int)(n * 7);
    int octets = (bits + 7) / 8;
    unsigned char packed[octets > 0 ? octets : 1];
    // The loop below only sets bits, so the octets must start at zero.
    memset(packed, 0, sizeof packed);
    int bit = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned v = (unsigned char)addr[i] & 0x7f;
        for (int b = 0; b < 7; b++, bit++)
            if (v & (1u << b)) packed[bit / 8] |= (unsigned char)(1u << (bit % 8));
    }
    // Counts the semi-octets that carry bits, not the digits written. Five characters are 35 bits,
    // which gives a length of 9 although five octets, or ten digits, follow.
    int semioctets = ((bits + 3) / 4) & 0xff;
    static const char hex[] = "0123456789ABCDEF";
    vbuf_appendbyte(dest, hex[(semioctets >> 4) & 0xf]);
    vbuf_appendbyte(dest, hex[semioctets & 0xf]);
    for (int i = 0; i < octets; i++) {
        vbuf_appendbyte(dest, hex[packed[i] >> 4]);
        vbuf_appendbyte(dest, hex[packed[i] & 0xf]);
    }
}

// The text is copied as it stands, so a caller that builds a line-based block must check it for
// line breaks first.
void qe_appendnotnull(vbuf_t *vbuf, int key, const char *text) {
    if (!vbuf || !text || !*text) return;
    char head[24];
    snprintf(head, sizeof head, "\n%d\t", key);
    vbuf_append(vbuf, head);
    vbuf_append(vbuf, text);
}

void qe_appendnotdefault(vbuf_t *vbuf, int key, int value, int defvalue) {
    if (!vbuf || value == defvalue) return;
    char line[48];
    snprintf(line, sizeof line, "\n%d\t%d", key, value);
    vbuf_append(vbuf, line);
}

// Empties the list under its lock but does not destroy it. With flush set each entry is saved
// before it is freed.
void queue_clear(connectorchild_t *cc, list_t *list, int flush) {
    if (!list) return;
    list_lock(list);
    int n = 0;
    QE *qe;
    while ((qe = static_cast<QE *>(list_extractfirst(list))) != nullptr) {
        if (flush) qe_db_save(cc ? cc->connector : nullptr, qe, nullptr);
        // With 0 the stored copy stays, so the entry just saved is not removed again.
        qe_free2(qe, 0);
        n++;
    }
    list_unlock(list);
    if (cc)
        CTLOG(cc, XLOG_DEBUG2, "%s: %s clear list at %p with %d elements\n", __func__,
              nameno_of(cc), (void *)list, n);
    else
        xlog(XLOG_DEBUG2, "%s: clear list at %p with %d elements\n", __func__, (void *)list, n);
}

// Drops the entries without saving them and then destroys the list, so nothing may still refer to
// it. arg is the connector child, used for logging, and may be null.
void queue_clear_list(list_t *list, void *arg) {
    queue_clear(static_cast<connectorchild_t *>(arg), list, 0);
    list_destroy(list);
}

}  // extern "C"
