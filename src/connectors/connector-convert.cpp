// What a connector does to the messages passing through it: default and forced option
// values, text conversion each way, TON and NPI, validity period, keyword and the report
// request sent to the peer.
#include <string.h>

#include "connectors/connector-address.h"
#include "connectors/connector-convert.h"
#include "connectors/connector-split.h"
#include "connectors/connector.h"
#include "connectors/connector-account.h"
#include "connectors/proxy.h"
#include "connectors/qeutil.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/recode.h"
#include "foundation/regexp.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/mm1.h"
#include "connectors/connector-logline.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "messages/udh.h"
#include "services/access.h"
#include "stores/tcdb.h"
#include "webmail/webmail.h"

#define CCLOG(cc, level, ...) CLOG(cc, level, __VA_ARGS__)

namespace {

const char *nameno_of(connectorchild_t *cc) {
    return cc && cc->nameno ? cc->nameno : "(<unknown>,-1)";
}

// Stands in for a session in functions that are given just a connector, so that they can still log
// through CCLOG. With no connector it gives NULL, which nameno_of turns into a placeholder name.
connectorchild_t *logcc(connector_t *c) {
    return c ? c->dummychild : nullptr;
}

// The length is set to 0 before the table is looked at, so a caller that has no table reads an
// empty value and not a stale length.
const char *oh_get_safe(qrp_oh_t *oh, int key, int *len) {
    if (len) *len = 0;
    if (!oh) return nullptr;
    return qrp_oh_get2(oh, key, len);
}

const char *text_len(const char *s, int *len) {
    if (len) *len = s ? (int)strlen(s) : 0;
    return s;
}

// A number with a place of its own in the entry is reported present whether set or not, so
// its presence is read from its value: unset, it reads back as the default asked for.
// Such a number is read once here, not through the presence and type questions first.
bool has_option(QE *qe, int key) {
    if (qe && qe_option_number_key(key))
        return qe_option_getint(qe, key, CONNECTOR_UNSET) != CONNECTOR_UNSET;
    if (!qe_option_present(qe, key)) return false;
    // A value that is no integer counts as held once it is present. An integer must also read as
    // something other than CONNECTOR_UNSET, the same test as for the keys with a field of their
    // own.
    return qe_option_gettype(qe, key) != QRP_TYPE_INT ||
           qe_option_getint(qe, key, CONNECTOR_UNSET) != CONNECTOR_UNSET;
}

// Whether the entry holds key (has_option), and then its number read with def into v. A
// number with a place of its own is read once: held, it reads the same whatever the default.
inline bool held_int(QE *qe, int key, int32_t def, int32_t *v) {
    // v counts for the caller only when the result is true. On false this branch leaves
    // CONNECTOR_UNSET in it, while the branch below does not write it at all.
    if (qe && qe_option_number_key(key)) {
        *v = qe_option_getint(qe, key, CONNECTOR_UNSET);
        return *v != CONNECTOR_UNSET;
    }
    if (!has_option(qe, key)) return false;
    *v = qe_option_getint(qe, key, def);
    return true;
}

// The TON (ton) or NPI of the entry's source (sourcedest 0) or destination address, def when
// it holds none: each key is named as a constant, so the entry's own field is read in place.
inline int32_t address_number(QE *qe, int sourcedest, bool ton, int32_t def) {
    if (sourcedest)
        return ton ? qe_option_getint(qe, QRP_KEY_DESTADDRTON, def)
                   : qe_option_getint(qe, QRP_KEY_DESTADDRNPI, def);
    return ton ? qe_option_getint(qe, QRP_KEY_SOURCEADDRTON, def)
               : qe_option_getint(qe, QRP_KEY_SOURCEADDRNPI, def);
}

// The same field set to v.
inline void set_address_number(QE *qe, int sourcedest, bool ton, int32_t v) {
    if (sourcedest) {
        if (ton)
            qe_option_replaceint(qe, QRP_KEY_DESTADDRTON, v);
        else
            qe_option_replaceint(qe, QRP_KEY_DESTADDRNPI, v);
    } else if (ton) {
        qe_option_replaceint(qe, QRP_KEY_SOURCEADDRTON, v);
    } else {
        qe_option_replaceint(qe, QRP_KEY_SOURCEADDRNPI, v);
    }
}

// The four have a number field of their own: held_int's reading of them is address_number's.
static_assert(qe_number_field_offset(QRP_KEY_SOURCEADDRTON) != 0 &&
                  qe_number_field_offset(QRP_KEY_SOURCEADDRNPI) != 0 &&
                  qe_number_field_offset(QRP_KEY_DESTADDRTON) != 0 &&
                  qe_number_field_offset(QRP_KEY_DESTADDRNPI) != 0,
              "address numbers live in the entry's own fields");

}  // namespace

extern "C" {

// Process-wide fallback charset: connector_getcharcode answers with it for an entry that holds no
// charcode, and connector_formatmessage_in uses it when working out the charcode to store.
int default_charcode_text = 0;

/* ---- option values ---- */

const char *connector_option_get2(connector_t *connector, int key, int *len) {
    // The default route and protocol id are kept in members of the connector, so they are answered
    // from there. Other keys come from the oh_default table. In each case len is 0 when the result
    // is NULL.
    if (len) *len = 0;
    if (!connector) return nullptr;
    if (key == QRP_KEY_ROUTE) return text_len(connector->route, len);
    if (key == QRP_KEY_PROTOCOLID) return text_len(connector->default_protocolid, len);
    return oh_get_safe(connector->oh_default, key, len);
}

const char *connector_option_get(connector_t *connector, int key) {
    return connector_option_get2(connector, key, nullptr);
}

const char *connector_option_getnonnull(connector_t *connector, int key) {
    const char *s = connector_option_get(connector, key);
    return s ? s : "";
}

// Reads a default as a number, or gives defval when none is configured. The validity period has a
// numeric member of its own, while the protocol id is kept as text and converted here, so "64"
// reads as 64.
long connector_option_getint(connector_t *connector, int key, long defval) {
    if (!connector) return defval;
    if (key == QRP_KEY_VP)
        return connector->default_vp != CONNECTOR_UNSET ? connector->default_vp : defval;
    if (key == QRP_KEY_PROTOCOLID)
        return connector->default_protocolid ? atol(connector->default_protocolid) : defval;
    // Presence is asked first, so that a table without the key gives the caller's defval.
    if (!connector->oh_default || !qrp_option_get0(connector->oh_default, key)) return defval;
    return qrp_oh_getint(connector->oh_default, key, (int32_t)defval);
}

// Changes the oh_default table and nothing else, and does nothing when the connector has no table.
// A value added for PROTOCOLID is therefore not what the getters above return, since they read the
// connector's member.
void connector_option_add(connector_t *connector, int key, const char *value) {
    if (connector && connector->oh_default) qrp_option_add(connector->oh_default, key, value);
}

void connector_option_addint(connector_t *connector, int key, int value) {
    if (connector && connector->oh_default) qrp_option_addint(connector->oh_default, key, value);
}

void connector_option_delete(connector_t *connector, int key) {
    if (connector && connector->oh_default) qrp_option_delete(connector->oh_default, key);
}

// Forced counterpart of connector_option_get2. ROUTE has no forced member, so it is looked up in
// oh_forced like the other keys.
const char *connector_foption_get2(connector_t *connector, int key, int *len) {
    if (len) *len = 0;
    if (!connector) return nullptr;
    if (key == QRP_KEY_PROTOCOLID) return text_len(connector->force_protocolid, len);
    return oh_get_safe(connector->oh_forced, key, len);
}

const char *connector_foption_get(connector_t *connector, int key) {
    return connector_foption_get2(connector, key, nullptr);
}

const char *connector_foption_getnonnull(connector_t *connector, int key) {
    const char *s = connector_foption_get(connector, key);
    return s ? s : "";
}

// Works as connector_option_getint does, on the forced members and table. Passing CONNECTOR_UNSET
// as defval lets a caller tell "nothing forced" from a real value, as connector_fqeoption_getint
// does.
long connector_foption_getint(connector_t *connector, int key, long defval) {
    if (!connector) return defval;
    if (key == QRP_KEY_VP)
        return connector->force_vp != CONNECTOR_UNSET ? connector->force_vp : defval;
    if (key == QRP_KEY_PROTOCOLID)
        return connector->force_protocolid ? atol(connector->force_protocolid) : defval;
    if (!connector->oh_forced || !qrp_option_get0(connector->oh_forced, key)) return defval;
    return qrp_oh_getint(connector->oh_forced, key, (int32_t)defval);
}

void connector_foption_add(connector_t *connector, int key, const char *value) {
    if (connector && connector->oh_forced) qrp_option_add(connector->oh_forced, key, value);
}

void connector_foption_addint(connector_t *connector, int key, int value) {
    if (connector && connector->oh_forced) qrp_option_addint(connector->oh_forced, key, value);
}

void connector_foption_delete(connector_t *connector, int key) {
    if (connector && connector->oh_forced) qrp_option_delete(connector->oh_forced, key);
}

// The message's own value wins over the connector's default, and forced values take no part. The
// default is read straight from oh_default, so the route and default_protocolid members are not
// consulted here.
const char *connector_qeoption_get2(connector_t *connector, QE *qe, int key, int *len) {
    if (len) *len = 0;
    const char *v = qe ? qe_option_get2(qe, key, len) : nullptr;
    if (v) return v;
    return connector ? oh_get_safe(connector->oh_default, key, len) : nullptr;
}

const char *connector_qeoption_get(connector_t *connector, QE *qe, int key) {
    return connector_qeoption_get2(connector, qe, key, nullptr);
}

// Order of precedence: the connector's forced value, then what the message holds, then the
// connector's default. Each step is tried only when the one before gave NULL, and a value of zero
// length still ends the search.
const char *connector_fqeoption_get2(connector_t *connector, QE *qe, int key, int *len) {
    const char *v = connector_foption_get2(connector, key, len);
    if (v) return v;
    if (qe && (v = qe_option_get2(qe, key, len)) != nullptr) return v;
    return connector_option_get2(connector, key, len);
}

const char *connector_fqeoption_get(connector_t *connector, QE *qe, int key) {
    return connector_fqeoption_get2(connector, qe, key, nullptr);
}

// Same precedence as connector_fqeoption_get2, for numbers, with CONNECTOR_UNSET marking "not set"
// at each step. With nothing forced, a message value of 3 and a default of 5, the result is 3;
// without the message value it is 5, and defval is used when all three are unset.
long connector_fqeoption_getint(connector_t *connector, QE *qe, int key, long defval) {
    long v = connector_foption_getint(connector, key, CONNECTOR_UNSET);
    if (v != CONNECTOR_UNSET) return v;
    if (has_option(qe, key)) {
        v = qe_option_getint(qe, key, CONNECTOR_UNSET);
        // has_option also accepts values that are no integers. If such a value yields no number,
        // the search goes on to the connector's default.
        if (v != CONNECTOR_UNSET) return v;
    }
    v = connector_option_getint(connector, key, CONNECTOR_UNSET);
    return v != CONNECTOR_UNSET ? v : defval;
}

int connector_getprotocolid(connector_t *connector, QE *qe, int defval) {
    return (int)connector_fqeoption_getint(connector, qe, QRP_KEY_PROTOCOLID, defval);
}

const char *connector_getprotocolid_string(connector_t *connector, QE *qe, int *len) {
    return connector_fqeoption_get2(connector, qe, QRP_KEY_PROTOCOLID, len);
}

// A forced priority and the message's XPRIORITY are returned as they are, without being fitted to
// lowvalue and highvalue. Only the plain PRIORITY is translated: with lowvalue 0 and highvalue 3,
// a PRIORITY of 1 gives 3 and any other gives 0. A forced value of -1 reads as not forced.
int connector_getpriovalue(connectorchild_t *cc, QE *qe, int lowvalue, int highvalue) {
    connector_t *c = cc ? cc->connector : nullptr;
    long forced = connector_foption_getint(c, QRP_KEY_PRIORITY, -1);
    if (forced != -1) return (int)forced;
    if (has_option(qe, QRP_KEY_XPRIORITY)) return qe_option_getint(qe, QRP_KEY_XPRIORITY, lowvalue);
    return qe && qe_option_getint(qe, QRP_KEY_PRIORITY, 0) == 1 ? highvalue : lowvalue;
}

/* ---- text ---- */

int connector_getcharcode(connector_t *connector, QE *qe) {
    connectorchild_t *cc = logcc(connector);
    int32_t code = 0;
    // The charcode held by the entry decides. For a message taken in by connector_formatmessage_in
    // that is the charset its text was stored in, so the two have to be changed together.
    if (held_int(qe, QRP_KEY_CHARCODE, 0, &code)) {
        CCLOG(cc, XLOG_DEBUG2, "%s: %s return qe->charcode %d\n", __func__, nameno_of(cc), code);
        return code;
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s return default_charcode_text %d\n", __func__, nameno_of(cc),
          default_charcode_text);
    return default_charcode_text;
}

// Tells connector_formatmessage2 whether the text can be passed on byte for byte (1) or has to go
// through recode (0). src is a single charcode, while allowed is a set of QRP_ENCODING bits.
int recode_keep_it(int src, int allowed, mapping_type_t type) {
    // Packed GSM is the GSM alphabet as far as the text goes; the driver packs it.
    if (allowed & QRP_ENCODING_GSM_PACKED)
        allowed = (allowed & ~QRP_ENCODING_GSM_PACKED) | QRP_ENCODING_GSM_DEFAULT;
    // Has to come before the next test, which refuses any set containing HEX. Binary data is kept
    // for a HEX encoding, but with UTF8_JSON alone it goes on to recode.
    if (src == CHARCODE_8BIT && (allowed & QRP_ENCODING_HEX)) return 1;
    if (allowed & (QRP_ENCODING_UTF8_JSON | QRP_ENCODING_HEX)) return 0;
    if (src == CHARCODE_8BIT) return 1;
    // Equality and not a bit test: on the way out, text is kept in its charset when that is the
    // sole one allowed. If others are allowed too, recode makes the choice.
    if (src == CHARCODE_LATIN1 && allowed == QRP_ENCODING_LATIN1) return 1;
    if (src == CHARCODE_GSM7 && allowed == QRP_ENCODING_GSM_DEFAULT) return 1;
    // Incoming text is treated more freely: it stays as it is whenever its own charset is among
    // the allowed ones, even if there are several.
    if (type != MAPPINGTYPE_IN) return 0;
    switch (src) {
        case CHARCODE_GSM7:
            return (allowed & QRP_ENCODING_GSM_DEFAULT) != 0;
        case CHARCODE_LATIN1:
            return (allowed & QRP_ENCODING_LATIN1) != 0;
        case CHARCODE_UCS2:
            return (allowed & QRP_ENCODING_UTF16) != 0;
        case CHARCODE_UTF8:
            return (allowed & QRP_ENCODING_UTF8) != 0;
        default:
            // Other negative charcodes are kept unconverted. Zero and other positive ones are left
            // to recode.
            return src < 0;
    }
}

// Builds the text in out and returns the charcode it is in. The steps run in a fixed order, each
// on the result of the one before: forced, kept or recoded text, then the quoted reply, the
// mapping table and the regular expression. FORCE_CHARCODE comes last. Whatever out held before is
// dropped at the start.
int connector_formatmessage2(connector_t *connector, QE *qe, int src_charcode, int dest_charcode,
                             int allowed, mapping_type_t type, const char *msg, int len,
                             vbuf_t *out) {
    connectorchild_t *cc = logcc(connector);
    vbuf_init(out);
    int flags[3];
    connector_get_all_flags(connector, flags);
    CCLOG(cc, XLOG_DEBUG2,
          "%s: %s src-charcode=%d (%s), qe-charcode=%d dest-charcode %d, convert? %s\n", __func__,
          nameno_of(cc), src_charcode, charset_name(src_charcode),
          qe ? qe_option_getint(qe, QRP_KEY_CHARCODE, 0) : 0, dest_charcode,
          (flags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_CHARCODE_CONVERT) ? "yes" : "no");
    CCLOG(cc, XLOG_DEBUG2, "%s: %s from charcode %d (%s) to one of 0x%02x\n", __func__,
          nameno_of(cc), src_charcode, charset_name(src_charcode), allowed);
    // The text may have been recoded since it arrived, so the charset it first came in is taken
    // from the entry, with src_charcode as the fallback. The unicode restriction below depends on
    // this and not on the present charset.
    int original =
        qe ? qe_option_getint(qe, QRP_KEY_ORIGINAL_CHARCODE, src_charcode) : src_charcode;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s original charcode is %d (%s)\n", __func__, nameno_of(cc),
          original, charset_name(original));
    if ((original == CHARCODE_UCS2 || original == CHARCODE_UTF8) &&
        (flags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE)) {
        // Removes the encodings outside this mask, so that recode cannot choose them for text that
        // started as unicode. For the set 57 (0x39) that connector_formatmessage_in passes, 0x39 &
        // 0x1d8 leaves 0x18.
        allowed &= 0x1d8;
        // When both unicode forms remain, the one the text did not start in is dropped. This
        // happens only if the original form is allowed, so the step cannot remove the last unicode
        // choice.
        if (original == CHARCODE_UCS2 && (allowed & QRP_ENCODING_UTF16))
            allowed &= ~QRP_ENCODING_UTF8;
        if (original == CHARCODE_UTF8 && (allowed & QRP_ENCODING_UTF8))
            allowed &= ~QRP_ENCODING_UTF16;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s restricting original unicode to to one of 0x%02x\n",
              __func__, nameno_of(cc), allowed);
    }
    int code;
    int flen = 0;
    const char *forced = connector_foption_get2(connector, QRP_KEY_MESSAGE, &flen);
    if (forced) {
        // A forced text replaces the message's own and is not recoded: it is taken to be in
        // dest_charcode already. The later steps still apply to it.
        vbuf_append2(out, forced, flen);
        code = dest_charcode;
    } else if (recode_keep_it(src_charcode, allowed, type)) {
        // UCS-2 uses two bytes per unit, so an odd last byte is cut off: 7 bytes are copied as 6.
        vbuf_append2(out, msg, src_charcode == CHARCODE_UCS2 ? (len & ~1) : len);
        code = src_charcode;
    } else {
        // recode picks one of the allowed encodings and reports which, so code can differ from
        // dest_charcode.
        code = recode(msg, len, src_charcode, out, allowed);
    }
    CCLOG(cc, XLOG_DEBUG2, "%s: %s encoded %d bytes into %d bytes in charset %d (%s)\n", __func__,
          nameno_of(cc), len, vbuf_length(out), code, charset_name(code));
    // The exemption goes by the charset before conversion, not by the resulting one. It leaves out
    // everything below, which includes the quoted reply and FORCE_CHARCODE as well as the mapping.
    if (((src_charcode == CHARCODE_UCS2 || src_charcode == CHARCODE_UTF8) &&
         (flags[CONNECTOR_FLAGS1] & CONNECTOR_FLAG_NOUCS2MAPPING)) ||
        (src_charcode == CHARCODE_8BIT &&
         (flags[CONNECTOR_FLAGS1] & CONNECTOR_FLAG_NOBINARYMAPPING)))
        return code;
    if (type == MAPPINGTYPE_OUT && has_option(qe, QRP_KEY_QUOTEDREPLY)) {
        vbuf_append(out, "\n\n");
        const char *sep = connector && connector->quotedreply_separator
                              ? connector->quotedreply_separator
                              : nullptr;
        if (sep)
            xstrcharset2(sep, (int)strlen(sep), CHARCODE_LATIN1, code, out);
        else
            vbuf_append(out, "--- Original message below ---");
        vbuf_append(out, "\n");
        int qlen = 0;
        const char *quoted = qe_option_get2(qe, QRP_KEY_QUOTEDREPLY, &qlen);
        // The quoted text is read as UTF-8 and brought into the charset the body already has,
        // since both end up in one buffer under a single charcode.
        xstrcharset2(quoted, qlen, CHARCODE_UTF8, code, out);
    }
    if (connector && connector->mapping) {
        vbuf_t mapped;
        vbuf_init0(&mapped);
        // Gives the mapping twice the present length to work in, and at least 1024 bytes: a text
        // of 300 bytes gets 1024, one of 800 bytes gets 1600. A separate buffer is needed because
        // the mapping reads from out while it writes.
        vbuf_ensure(&mapped, vbuf_length(out) * 2 > 1024 ? vbuf_length(out) * 2 : 1024);
        if (mapping_apply(connector->mapping, type, vbuf_tostring(out), vbuf_length(out),
                          &mapped) >= 0) {
            // out is replaced only after the mapping succeeded; a negative result leaves the text
            // as it was.
            vbuf_init(out);
            vbuf_appendbuf(out, &mapped);
        }
        vbuf_freeptr(&mapped);
    }
    // Runs after the mapping, so its patterns have to match the mapped text. Without a match (a
    // result of 0 or less) the text stays.
    if (connector && connector->regexp_message) {
        vbuf_t rewritten;
        vbuf_init0(&rewritten);
        if (sublist_exec(connector->regexp_message, vbuf_tostring(out), &rewritten) > 0) {
            vbuf_init(out);
            vbuf_appendbuf(out, &rewritten);
        }
        vbuf_freeptr(&rewritten);
    }
    // Changes the charcode that is reported and not the bytes in out, so nothing is converted to
    // the forced charset here.
    if (type == MAPPINGTYPE_OUT && connector && connector->force_charcode != CONNECTOR_UNSET) {
        code = connector->force_charcode;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s overriding with FORCE_CHARCODE %d\n", __func__,
              nameno_of(cc), code);
    }
    return code;
}

// Stores an incoming text in the entry together with the charcode it ended up in, and returns the
// stored length, which is 0 when there is no entry. The length can differ from len, because the
// text may be recoded, mapped or replaced on the way.
int connector_formatmessage_in(connectorchild_t *cc, QE *qe, const char *msg, int len) {
    if (!qe) return 0;
    connector_t *c = cc ? cc->connector : nullptr;
    int qecode = qe_option_getint(qe, QRP_KEY_CHARCODE, 0);
    int defin = c ? c->default_charcode_text_in : CONNECTOR_UNSET;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s qe-charcode %d connector default in %d global default %d\n",
          __func__, nameno_of(cc), qecode, defin, default_charcode_text);
    // The charset named by the message goes before the connector's incoming default. 0 stands for
    // neither being known, and values of 0 or less count as not given.
    int src = qecode > 0 ? qecode : (defin > 0 ? defin : 0);
    int internal = charcode_other(src, default_charcode_text);
    if (internal != qecode) qe_option_replaceint(qe, QRP_KEY_CHARCODE, internal);
    // The soft default applies only when neither the message nor the connector named a charset. It
    // is set after internal was worked out, so it changes how the octets are read but not the
    // charcode derived from the empty src.
    if (src == 0 && c && c->default_charcode_text_in_soft > 0) {
        src = c->default_charcode_text_in_soft;
        CCLOG(cc, XLOG_DEBUG2, "%s: %s interpreting input as %d (%s)\n", __func__, nameno_of(cc),
              src, charset_name(src));
    }
    if (src == CHARCODE_GSM7) {
        // Octets that are no characters of the alphabet: no reading of the stored text gives
        // them back, so the message's sender would miss them without a word.
        int lost = recode_gsm7_lost(msg, len);
        if (lost > 0)
            CCLOG(cc, XLOG_WARNING,
                  "%s: %s message %s lost %d octets of its text: they are no characters of %s\n",
                  __func__, nameno_of(cc), qe_id_s(qe), lost, charset_name(src));
    }
    vbuf_t out;
    vbuf_init0(&out);
    int code = connector_formatmessage2(c, qe, src, internal, 57, MAPPINGTYPE_IN, msg, len, &out);
    // Replaces the provisional charcode set above with the one the text is really in. It has to
    // agree with the message stored on the next line, since connector_getcharcode later relies on
    // it to read that text.
    qe_option_replaceint(qe, QRP_KEY_CHARCODE, code);
    qe_option_add2(qe, QRP_KEY_MESSAGE, vbuf_tostring(&out), vbuf_length(&out));
    int n = vbuf_length(&out);
    vbuf_freeptr(&out);
    return n;
}

// Formats the entry's message for the peer into out. The charset is normally chosen from the
// connector's supported_output_encodings, and target matters just for a forced text, which is
// labelled with it. dest_charcode may be NULL if the caller has no use for the result.
void connector_formatmessage_out(connectorchild_t *cc, QE *qe, int src_charcode, int *dest_charcode,
                                 vbuf_t *out) {
    connector_t *c = cc ? cc->connector : nullptr;
    int defout = c ? c->default_charcode_text_out : CONNECTOR_UNSET;
    CCLOG(cc, XLOG_DEBUG2, "%s: %s src_charcode %d default out %d\n", __func__, nameno_of(cc),
          src_charcode, defout);
    int target = charcode_other(src_charcode, defout > 0 ? defout : 0);
    int len = 0;
    const char *msg = qe ? qe_option_get2(qe, QRP_KEY_MESSAGE, &len) : nullptr;
    // An entry without a message is formatted as an empty text, so a forced text or a quoted reply
    // can still supply content.
    int code =
        connector_formatmessage2(c, qe, src_charcode, target, c ? c->supported_output_encodings : 0,
                                 MAPPINGTYPE_OUT, msg ? msg : "", len, out);
    if (dest_charcode) *dest_charcode = code;
}

// Returns a newly allocated copy of the keyword that the caller has to free, or NULL when the
// entry has none. The regular expression runs before the mapping here, the reverse of
// connector_formatmessage2, so its patterns see the keyword as the entry holds it.
char *connector_getkeyword(connector_t *connector, QE *qe, int *len) {
    if (len) *len = 0;
    int klen = 0;
    const char *kw = qe ? qe_option_get2(qe, QRP_KEY_KEYWORD, &klen) : nullptr;
    if (!kw) return nullptr;
    vbuf_t buf;
    vbuf_init0(&buf);
    vbuf_append2(&buf, kw, klen);
    if (connector && connector->regexp_keyword) {
        vbuf_t r;
        vbuf_init0(&r);
        if (sublist_exec(connector->regexp_keyword, vbuf_tostring(&buf), &r) > 0) {
            vbuf_init(&buf);
            vbuf_appendbuf(&buf, &r);
        }
        vbuf_freeptr(&r);
    }
    if (connector && connector->mapping) {
        vbuf_t m;
        vbuf_init0(&m);
        if (mapping_apply(connector->mapping, MAPPINGTYPE_OUT, vbuf_tostring(&buf),
                          vbuf_length(&buf), &m) >= 0) {
            vbuf_init(&buf);
            vbuf_appendbuf(&buf, &m);
        }
        vbuf_freeptr(&m);
    }
    if (len) *len = vbuf_length(&buf);
    // One byte more than the length, because the copy takes the terminating zero along.
    char *s = static_cast<char *>(zot_malloc((size_t)vbuf_length(&buf) + 1));
    memcpy(s, vbuf_tostring(&buf), (size_t)vbuf_length(&buf) + 1);
    vbuf_freeptr(&buf);
    return s;
}

/* ---- addresses ---- */

int connector_automatictype(const char *address, int len) {
    // Sorts an address into 5 (has a character other than digits and plus), 6 (shorter than 6
    // characters) or 0 (the rest, and NULL). "INFO" gives 5 and "12345" gives 6. The plus counts
    // towards the length, so "+12345" gives 0, while an empty address gives 6.
    if (!address) return 0;
    for (int i = 0; i < len; i++)
        if (!((address[i] >= '0' && address[i] <= '9') || address[i] == '+')) return 5;
    return len < 6 ? 6 : 0;
}

// Shared by the TON and NPI getters. The first value that is set wins, with -1 meaning unset in
// the configured ones: forced by the connector, held by the entry, derived from the form of a
// source address, then the connector's default for that address and direction. The result can
// still be -1.
static inline __attribute__((always_inline)) int getaddr_field(connector_t *connector, QE *qe,
                                                               int sourcedest, int inout,
                                                               const char *address, bool ton) {
    connectorchild_t *cc = logcc(connector);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s %s %s address `%s'\n",
          ton ? "connector_getaddrton" : "connector_getaddrnpi", nameno_of(cc),
          inout ? "outgoing" : "incoming", sourcedest ? "dest" : "source", address ? address : "");
    if (!connector) return -1;
    // Both are used as array indexes below, so any non-zero value is brought to 1.
    sourcedest = sourcedest ? 1 : 0;
    inout = inout ? 1 : 0;
    const typed_address_t &f = connector->addressinfo[ADDRESSINFO_FORCED][sourcedest][inout];
    int v = ton ? f.ton : f.npi;
    if (v != -1) return v;
    int32_t held = qe ? address_number(qe, sourcedest, ton, CONNECTOR_UNSET) : CONNECTOR_UNSET;
    if (held != CONNECTOR_UNSET && held != -1) return held;
    if (sourcedest == 0 &&
        (connector_getflags(connector, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_AUTOMATICTONNPI)) {
        int type = connector_automatictype(address, address ? (int)strlen(address) : 0);
        // tonnpi_values holds three TON and NPI pairs one after the other: short numbers first,
        // then alphanumeric addresses, then the rest. The NPI of an alphanumeric source is thus at
        // 1 * 2 + 1 = 3.
        int pair = type == 5 ? 1 : type == 6 ? 0 : 2;
        v = connector->tonnpi_values[pair * 2 + (ton ? 0 : 1)];
        // An ordinary number without a pair of its own takes the default of the outgoing source
        // address, and does so for incoming messages as well. The default at the end of the
        // function follows the actual direction.
        if (pair == 2 && v == -1) {
            const typed_address_t &d = connector->addressinfo[ADDRESSINFO_DEFAULT][0][1];
            v = ton ? d.ton : d.npi;
        }
        if (v != -1) return v;
    }
    const typed_address_t &d = connector->addressinfo[ADDRESSINFO_DEFAULT][sourcedest][inout];
    return ton ? d.ton : d.npi;
}

int connector_getaddrton(connector_t *connector, QE *qe, int sourcedest, int inout,
                         const char *address) {
    return getaddr_field(connector, qe, sourcedest, inout, address, true);
}

int connector_getaddrnpi(connector_t *connector, QE *qe, int sourcedest, int inout,
                         const char *address) {
    return getaddr_field(connector, qe, sourcedest, inout, address, false);
}

void connector_getaddrtonnpi(connector_t *connector, QE *qe, int sourcedest, int inout,
                             const char *address, int *ton, int *npi) {
    *ton = getaddr_field(connector, qe, sourcedest, inout, address, true);
    *npi = getaddr_field(connector, qe, sourcedest, inout, address, false);
}

// Writes the TON or NPI into the entry: the forced value if there is one, else the value passed
// in, else the default. With force -1, value 1 and default 5 it stores 1; with value -1 it stores
// 5.
static inline __attribute__((always_inline)) void setaddr_field(connector_t *connector, QE *qe,
                                                                int sourcedest, int inout,
                                                                int value, bool ton) {
    if (!connector || !qe) return;
    sourcedest = sourcedest ? 1 : 0;
    inout = inout ? 1 : 0;
    const typed_address_t &f = connector->addressinfo[ADDRESSINFO_FORCED][sourcedest][inout];
    const typed_address_t &d = connector->addressinfo[ADDRESSINFO_DEFAULT][sourcedest][inout];
    int force = ton ? f.ton : f.npi, def = ton ? d.ton : d.npi;
    int v = force != -1 ? force : value != -1 ? value : def;
    if (ton) {
        connectorchild_t *cc = logcc(connector);
        CCLOG(cc, XLOG_DEBUG, "%s: %s %s %s force=%d default=%d val=%d -> newval=%d\n", __func__,
              nameno_of(cc), inout ? "outgoing" : "incoming", sourcedest ? "dest" : "source", force,
              def, value, v);
    }
    // Nothing forced, given or configured: the entry keeps what it has instead of getting a -1.
    if (v == -1) return;
    set_address_number(qe, sourcedest, ton, v);
}

void connector_setaddrton(connector_t *connector, QE *qe, int sourcedest, int inout, int value) {
    setaddr_field(connector, qe, sourcedest, inout, value, true);
}

void connector_setaddrnpi(connector_t *connector, QE *qe, int sourcedest, int inout, int value) {
    setaddr_field(connector, qe, sourcedest, inout, value, false);
}

void connector_setaddrtonnpi(connector_t *connector, QE *qe, int sourcedest, int inout, int ton,
                             int npi) {
    setaddr_field(connector, qe, sourcedest, inout, ton, true);
    setaddr_field(connector, qe, sourcedest, inout, npi, false);
}

/* ---- validity period ---- */

namespace {

// The validity bounds of the session's account apply to vp; those noted for qe in this
// intake when there are (qe NULL: read from the account).
const char *inbound_vp(connectorchild_t *cc, const QE *qe, int message_vp, int *vp) {
    if (!vp) return nullptr;
    // vp carries a value in as well as out. A period that is 0 or more on entry counts as forced,
    // and neither the message nor the account's bounds can change it.
    if (*vp >= 0) return "forced";
    const char *source = nullptr;
    if (message_vp != CONNECTOR_UNSET && message_vp >= 0) {
        *vp = message_vp;
        source = "message";
    } else if (cc && cc->connector && cc->connector->default_vp != CONNECTOR_UNSET &&
               cc->connector->default_vp >= 0) {
        *vp = cc->connector->default_vp;
        source = "default";
    }
    if (!cc) return source;
    // The bounds also act when no period was found. With a minimum of 60 and a maximum of 1440, a
    // negative vp becomes 60 and 2000 becomes 1440. A bound of 0 or less is off, and as the
    // maximum is checked last it wins if the two contradict each other.
    auto bound = [&](int min_vp, int max_vp) {
        if (min_vp > 0 && *vp < min_vp) {
            *vp = min_vp;
            source = "user min";
        }
        if (max_vp > 0 && *vp > max_vp) {
            *vp = max_vp;
            source = "user max";
        }
    };
    if (const cc_account_view_t *v = qe ? cc_account_view_for(cc, qe) : nullptr) {
        // A view noted without an account ends the search too: no bounds are applied and the
        // session's present account is not looked at.
        if (v->has_au) bound(v->min_vp, v->max_vp);
        return source;
    }
    // The session's userlock is taken before the account's own lock and both are held to the end,
    // so the account is read while the session still refers to it. Code needing both locks has to
    // keep this order.
    mutex_guard_t u(cc->userlock);
    accessuser_t *au = cc->au;
    if (!au) return source;
    mutex_guard_t a(au->lock);
    bound(au->min_vp, au->max_vp);
    return source;
}

}  // namespace

// The caller has to set *vp beforehand, to a forced period or to a negative number, because it is
// read before it is written. No entry is passed, so the bounds are read from the session's account
// under its locks.
const char *cc_get_inbound_vp(connectorchild_t *cc, int message_vp, int *vp) {
    return inbound_vp(cc, nullptr, message_vp, vp);
}

// Settles the validity period of an incoming entry from the forced value, foundvp, the connector's
// default and the account's bounds. A forced value of -2 removes the period from the entry and
// skips the rest.
void connector_checkvp(connectorchild_t *cc, QE *qe, int foundvp) {
    if (!qe) return;
    connector_t *c = cc ? cc->connector : nullptr;
    int forced = c && c->force_vp != CONNECTOR_UNSET ? c->force_vp : -1;
    if (forced == -2) {
        qe_option_delete(qe, QRP_KEY_VP);
        CCLOG(cc, XLOG_DEBUG, "%s: %s Clearing the VP\n", __func__, nameno_of(cc));
        return;
    }
    int vp = forced;
    const char *source = inbound_vp(cc, qe, foundvp, &vp);
    // When nothing supplied a period, the entry is left untouched, including any period it already
    // holds.
    if (vp >= 0 && source) {
        qe_option_replaceint(qe, QRP_KEY_VP, vp);
        CCLOG(cc, XLOG_DEBUG, "%s: %s Using %s vp = %d\n", __func__, nameno_of(cc), source, vp);
    }
}

// Gives the period to send without changing the entry. The connector's max_vp can shorten a period
// but does not add one: with a maximum of 1440, 4320 becomes 1440 and an unset period stays
// CONNECTOR_UNSET. A negative maximum means no limit.
int connector_get_vp(connector_t *connector, QE *qe) {
    int vp = has_option(qe, QRP_KEY_VP) ? qe_option_getint(qe, QRP_KEY_VP, CONNECTOR_UNSET)
                                        : CONNECTOR_UNSET;
    if (vp != CONNECTOR_UNSET && connector && connector->max_vp >= 0 && connector->max_vp < vp)
        vp = connector->max_vp;
    connectorchild_t *cc = logcc(connector);
    CCLOG(cc, XLOG_DEBUG2, "%s: %s qe `%s' is sent with vp %d\n", __func__, nameno_of(cc),
          qe ? qe_id_s(qe) : "", vp);
    return vp;
}

/* ---- reports ---- */

int connector_getdlrvalue(connectorchild_t *cc, QE *qe, int *forced) {
    if (forced) *forced = 0;
    // An entry that holds an ORIGINAL_ID gets no report request, not even a forced one, which is
    // why this comes before the connector's setting.
    if (!qe || has_option(qe, QRP_KEY_ORIGINAL_ID)) return 0;
    connector_t *c = cc ? cc->connector : nullptr;
    // 0 is a forced value too and switches reports off whatever the message asks for. forced lets
    // connector_dlrvalue tell this case from a value that the message or the default gave.
    if (c && c->force_dlr_out >= 0) {
        DLRLOG(cc, XLOG_DEBUG2, "%s: %s force dlr %d\n", __func__, nameno_of(cc), c->force_dlr_out);
        if (forced) *forced = 1;
        return c->force_dlr_out;
    }
    // A request held by the message wins over the default even when it is 0, so a sender can
    // decline reports on a connector that asks for them by default.
    if (has_option(qe, QRP_KEY_DLR)) {
        int v = qe_option_getint(qe, QRP_KEY_DLR, 0);
        DLRLOG(cc, XLOG_DEBUG2, "%s: %s using QE->dlr %d\n", __func__, nameno_of(cc), v);
        return v;
    }
    int v = c && c->default_dlr_out > 0 ? c->default_dlr_out : 0;
    DLRLOG(cc, XLOG_DEBUG2, "%s: %s using default dlr %d\n", __func__, nameno_of(cc), v);
    return v;
}

// Works out the report request to send to the peer and, on the way, has the message recorded
// through dlr_setsubmitted_or_fake. It is therefore no plain getter: a second call for the same
// entry goes through the recording again.
int connector_dlrvalue(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr) {
    if (!qe) return 0;
    // Encoders run without an instance (tools, tests): no connector policy and nobody to
    // track the report for, so the message's own request stands.
    if (!cc || !cc->connector) return qe_option_getint(qe, QRP_KEY_DLR, 0);
    if (cc && (cc_getproxyflags(cc) & PROXY_FLAG_RAW)) return 0;
    // An entry without a message type is taken as type 1 and goes on. Reports and deletions ask
    // for no report themselves, so they leave before anything is recorded.
    int type = qe_option_getint(qe, QRP_KEY_MSGTYPE, 1);
    if (type == DLR_MSGTYPE_DLR || type == DLR_MSGTYPE_DELETE || type == 16) return 0;
    int forced = 0;
    int v = connector_getdlrvalue(cc, qe, &forced);
    if (v == 0) return 0;
    connector_t *c = cc ? cc->connector : nullptr;
    int flags[3];
    connector_get_all_flags(c, flags);
    if ((v & DLRVALUE_FAKE) && (flags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_SUPPRESS_FAKE_DLR)) {
        DLRLOG(cc, XLOG_DEBUG2, "%s: %s ignore fake dlr value %d\n", __func__, nameno_of(cc), v);
        return 0;
    }
    // Comes after the tests for 0 and for suppressed fake reports, so those messages are not
    // recorded. It comes before the last decision, so a message can be recorded while the peer is
    // sent 0.
    dlr_setsubmitted_or_fake(cc, qe, sourceaddr, destaddr);
    // The value reaches the peer when it was forced or when either of the two flags is set.
    // Otherwise the request stays on this side.
    if (forced || (flags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_DLR_SUPPORT) ||
        (flags[CONNECTOR_FLAGS1] & CONNECTOR_FLAG_NODLR))
        return v;
    return 0;
}

// Gives qepdu_free the void pointer signature that the pdus list in qe_unpack expects of its
// release function.
static void pdu_free_void(void *pdu) {
    qepdu_free(static_cast<qepdu_t *>(pdu));
}

// Options that the record carries in its own members, or that only the engine reads.
static bool unpack_skips(int key) {
    switch (key) {
        case QRP_KEY_SOURCEADDR:
        case QRP_KEY_SOURCEADDRTON:
        case QRP_KEY_SOURCEADDRNPI:
        case QRP_KEY_DESTADDR:
        case QRP_KEY_DESTADDRTON:
        case QRP_KEY_DESTADDRNPI:
        case QRP_KEY_VP:
        case QRP_KEY_DLR:
        case QRP_KEY_DELTIME:
        case QRP_KEY_CHARCODE:
        case QRP_KEY_ROUTE:
        case QRP_KEY_PROTOCOLID:
        case QRP_KEY_KEYWORD:
            return true;
        default:
            return false;
    }
}

namespace {
// What unpack_copy_option needs for each option: the table to copy into and whether the connector
// lets custom options out.
struct unpack_copy_t {
    qrp_oh_t *oh;
    bool custom_out;
};
}  // namespace

static void unpack_copy_option(qrp_option_t *o, void *arg) {
    auto *a = static_cast<unpack_copy_t *>(arg);
    if (!o || o->key <= 0 || qrp_option_isdeleted(o) || unpack_skips(o->key)) return;
    bool custom = o->key == QRP_KEY_SMPPOPTION || o->key == QRP_KEY_CUSTOM_OPTION;
    // The two custom keys depend on the connector's flag alone. Any other key is copied only if it
    // is no system keyword, so the system options not listed in unpack_skips stay behind as well.
    if (custom ? !a->custom_out : qrp_issystemkwh(qrp_getkwhfromkey(o->key))) return;
    // The message gets a duplicate, so its table and the entry's do not share an option.
    qrp_oh_add0(a->oh, qrp_option_dup(o));
}

// Keeps the two results of qe_unpack apart: the return value is 2 for every failure, and the
// reason goes into status when the caller asked for it.
static int unpack_fail(int *status, int code) {
    if (status) *status = code;
    return 2;
}

static int qe_int_or(QE *qe, int key, int def) {
    return has_option(qe, key) ? qe_option_getint(qe, key, def) : def;
}

// Fills message from the entry for an encoder and returns 0, or 2 with the reason in status. The
// record can be used again: owned members are released before they are replaced. After a failure
// it may be partly filled, so its contents should not be sent.
int qe_unpack(connectorthread_t *ct, QE *qe, message_t *message, int *status) {
    if (status) *status = 0;
    if (!qe || !message) return unpack_fail(status, 5);
    connectorchild_t *cc = ct ? ct->cc : nullptr;
    connector_t *c = cc ? cc->connector : nullptr;
    int flags[3] = {0, 0, 0};
    // A connector thread carries its own copy of the flags, which is used here for the whole
    // message. Without a thread they are fetched from the connector.
    if (ct)
        memcpy(flags, ct->connector_flags, sizeof flags);
    else
        connector_get_all_flags(c, flags);

    vbuf_t src, dst;
    vbuf_init0(&src);
    vbuf_init0(&dst);
    // Done before the record is touched, so an address failure leaves message as it was. Both
    // buffers have to be freed on every way out from here on.
    int rc = connector_getaddresses(cc, qe, &src, &dst);
    if (rc != 0) {
        vbuf_freeptr(&src);
        vbuf_freeptr(&dst);
        return unpack_fail(status, rc);
    }
    zot_free(message->sourceaddr);
    zot_free(message->destaddr);
    message->sourceaddr = xstrdup(vbuf_tostring(&src));
    message->destaddr = xstrdup(vbuf_tostring(&dst));

    message->messagetype = qe_option_getint(qe, QRP_KEY_MSGTYPE, 1);
    if (message->messagetype == 7) {
        // The entry's MMS body is built on first use and reused when the entry already has one.
        if (!qe->mms) mms_createfromqe(qe);
        message->mmsbody = qe->mms;  // the entry keeps it
    }
    // With splitting on, the parts go into pdus and message->message is not filled. Type 7 is
    // exempt and takes the single text branch.
    if ((flags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_SPLIT) && message->messagetype != 7) {
        pbuf_free(message->pdus);
        message->pdus = pbuf_create(4, 4, pdu_free_void);
        rc = connector_split(cc, message->pdus, qe, nullptr);
        if (rc != 0) {
            CCLOG(cc, XLOG_ERROR, "%s: %s error splitting message %s on the way out\n", __func__,
                  nameno_of(cc), qe_id_s(qe));
            vbuf_freeptr(&src);
            vbuf_freeptr(&dst);
            return unpack_fail(status, rc);
        }
        // The first part's charcode and report request stand for the whole message, with 0 for
        // both if the split gave no parts.
        auto *first = static_cast<qepdu_t *>(pbuf_getat(message->pdus, 0));
        message->charcode = first ? first->charcode : 0;
        message->dlr = first ? first->dlr : 0;
    } else {
        vbuf_destroy(message->message);
        message->message = vbuf_create(256, 256);
        int code = 0;
        connector_formatmessage_out(cc, qe, connector_getcharcode(c, qe), &code, message->message);
        message->charcode = code;
        message->len = vbuf_length(message->message);
        message->dlr = connector_dlrvalue(cc, qe, &src, &dst);
        udh_free(message->udh);
        // The record frees its header on the next use, so it needs a copy of the entry's. A header
        // of length 0 is stored as NULL.
        message->udh = qe->udh && udh_length(qe->udh) > 0 ? udh_duplicate(qe->udh) : nullptr;
        // Tested on the formatted text, so a message that became empty through mapping or a
        // regular expression is rejected too, and one given a forced text is not.
        if ((flags[CONNECTOR_FLAGS1] & CONNECTOR_FLAG_REJECT_EMPTY) && message->len == 0) {
            CCLOG(cc, XLOG_INFO, "%s: %s rejecting empty message %s on the way out\n", __func__,
                  nameno_of(cc), qe_id_s(qe));
            vbuf_freeptr(&src);
            vbuf_freeptr(&dst);
            return unpack_fail(status, 11);
        }
    }

    // The addresses passed are those from connector_getaddresses, so an automatic TON and NPI
    // follow the sender as it will be sent and not as the entry holds it. The arguments 0, 1 mean
    // source and outgoing, 1, 1 destination and outgoing.
    message->sourceaddr_ton = connector_getaddrton(c, qe, 0, 1, message->sourceaddr);
    message->sourceaddr_npi = connector_getaddrnpi(c, qe, 0, 1, message->sourceaddr);
    message->destaddr_ton = connector_getaddrton(c, qe, 1, 1, message->destaddr);
    message->destaddr_npi = connector_getaddrnpi(c, qe, 1, 1, message->destaddr);
    zot_free(message->id);
    message->id = xstrdup(qe_id_s(qe));
    int vp = connector_get_vp(c, qe);
    // Without a period the member keeps the value the caller gave it, so an encoder's own default
    // survives.
    if (vp != CONNECTOR_UNSET) message->vp = vp;
    zot_free(message->messageid_in);
    const char *idin = qe_option_get(qe, QRP_KEY_MESSAGEIDIN);
    message->messageid_in = idin ? xstrdup(idin) : nullptr;
    message->status = qe_int_or(qe, QRP_KEY_STATUS, 0);
    // Needs message->charcode, so it has to stay below the two branches that set it.
    message->dcs = qe_calculate_dcs(ct, qe, message->charcode);
    // Only the two low bits are kept, giving 0 to 3, so a stored 5 becomes 1. -1 means that the
    // message has no class.
    message->msgclass =
        has_option(qe, QRP_KEY_MSGCLASS) ? (qe_option_getint(qe, QRP_KEY_MSGCLASS, 0) & 3) : -1;
    // With the flag set, deltime is left as the caller had it. Otherwise it is the entry's time,
    // with negative values turned into 0.
    if (!(flags[CONNECTOR_FLAGS1] & CONNECTOR_FLAG_USEDELTIME))
        message->deltime = qe->deltime > 0 ? qe->deltime : 0;
    message->protocolid = connector_getprotocolid(c, qe, 0);
    zot_free(message->keyword);
    message->keyword = connector_getkeyword(c, qe, nullptr);

    // -1 marks a port or concatenation value that the entry does not hold. Without the flag these
    // members are not written.
    if (flags[CONNECTOR_FLAGS1] & CONNECTOR_FLAG_UDHVIAOPTIONAL) {
        message->sourceport = qe_int_or(qe, QRP_KEY_SOURCEPORT, -1);
        message->destport = qe_int_or(qe, QRP_KEY_DESTPORT, -1);
        message->concatsmsref = qe_int_or(qe, QRP_KEY_CONCATSMSREF, -1);
        message->concatsmsseq = qe_int_or(qe, QRP_KEY_CONCATSMSSEQ, -1);
        message->concatsmsmax = qe_int_or(qe, QRP_KEY_CONCATSMSMAX, -1);
    }
    // A table already in the record is kept, and the options below are added to it.
    if (!message->oh) message->oh = qrp_options_alloc(8);
    unpack_copy_t copy = {
        message->oh, (flags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT) != 0};
    qe_foreach_oh_option(qe, unpack_copy_option, &copy);
    // Set last, so the record points to this entry only after a complete unpacking.
    message->qe = qe;
    vbuf_freeptr(&src);
    vbuf_freeptr(&dst);
    return 0;
}

// Translates an error code from the proxied partner session into the protocol of this one. Between
// equal protocols the code passes unchanged. Without a partner, or for a pair of protocols with no
// table, defvalue is returned and the code is dropped.
int connector_proxied_error(connectorchild_t *cc, int code, int defvalue, vbuf_t *errmess) {
    if (errmess) vbuf_init(errmess);
    connectorchild_t *partner = cc ? connector_getmyproxycc(cc) : nullptr;
    if (!partner || !partner->connector || !cc->connector) return defvalue;
    protocol_t mine = cc->connector->protocol, theirs = partner->connector->protocol;
    if (mine == theirs) return code;
    // Only this direction hands errmess on to be filled; in the other cases the buffer stays
    // empty, as it was cleared at the start.
    if (mine == PROTOCOL_UCP && theirs == PROTOCOL_SMPP)
        return map_get_int_string(cc->connector->smpp_to_ucp_ec_map, code, defvalue, errmess);
    if (mine == PROTOCOL_SMPP && theirs == PROTOCOL_UCP)
        return map_get(cc->connector->ucp_to_smpp_map, code, defvalue);
    return defvalue;
}

}  // extern "C"
