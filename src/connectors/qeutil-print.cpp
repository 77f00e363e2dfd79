// The key-and-value block that the external-program connector hands to its program.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "connectors/connector-convert.h"
#include "connectors/connector.h"
#include "connectors/qeutil.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/vbufenc.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "messages/udh.h"

namespace {

// Starts a new line and leaves the value to the caller. The break comes before the key, so each
// line ends the one before it, and qe_print writes the final break itself.
void line(vbuf_t *v, int key) {
    char head[24];
    snprintf(head, sizeof head, "\n%d\t", key);
    vbuf_append(v, head);
}

void line_int(vbuf_t *v, int key, long long value) {
    char text[48];
    snprintf(text, sizeof text, "\n%d\t%lld", key, value);
    vbuf_append(v, text);
}

// Cached fields report their type whether set or not, so presence is read from the value.
bool present(QE *qe, int key) {
    if (!qe) return false;
    int len = 0;
    if (qe_option_get2(qe, key, &len) != nullptr) return true;
    // A number with a place of its own reads back the default asked for, narrowed to 32 bits,
    // when it is unset.
    int64_t n = qe_option_getint64(qe, key, INT64_MIN);
    return n != INT64_MIN && n != INT32_MIN;
}

// The block is one key and value a line: a value written raw that held a line break (or a
// NUL, which ends the program's read of it) would let a submitter's option forge further
// lines. Such a value is left out with a warning naming its key.
bool forges_lines(connectorchild_t *cc, int key, const char *s, int len) {
    if (!s) return false;
    // A negative length means a NUL-terminated text, which is how qe_print passes the two
    // addresses.
    if (len < 0) len = int(strlen(s));
    for (int i = 0; i < len; i++) {
        if (s[i] == '\n' || s[i] == '\r' || s[i] == '\0') {
            connector_t *c = cc ? cc->connector : nullptr;
            xlog_cb2(connectorchild_logcheck, cc, c ? c->name : nullptr,
                     XLOG_FAC_CONNECTOR | XLOG_WARNING,
                     "%s: %s option %d holds a line break or NUL, left out of the block\n",
                     __func__, cc && cc->nameno ? cc->nameno : "", key);
            return true;
        }
    }
    return false;
}

// The checks come before the key is written, so an absent or refused value leaves no half line
// behind. A value that is present but empty still gets its line.
void line_opt(vbuf_t *v, QE *qe, int key, connectorchild_t *cc) {
    int len = 0;
    const char *s = qe_option_get2(qe, key, &len);
    if (!s || forges_lines(cc, key, s, len)) return;
    line(v, key);
    vbuf_append2(v, s, len);
}

// Keys the option loop of qe_print must pass over. A key added here disappears from the block
// unless qe_print writes it at another place.
bool skipped_key(int key) {
    static const int keys[] = {2, 3, 4, 8, 9, 10, 14, 19, 28, 43};
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// Values under these keys go out as hex digits, so they may hold any byte and need no line break
// check. A key whose value can be binary belongs here, otherwise the value is copied as it stands.
bool hex_key(int key) {
    static const int keys[] = {5, 11, 115, 155, 156, 171, 181, 198, 210};
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// Gathers pointers only. The options still belong to the entry, so the vector is good only as long
// as they are neither freed nor moved.
void collect(qrp_option_t *o, void *arg) {
    static_cast<std::vector<qrp_option_t *> *>(arg)->push_back(o);
}

}  // namespace

// Builds the block in a fixed order: the id, the message type, the entry's options by ascending
// key, then the addresses and the values worked out from connector and entry, and the message
// last. The addresses come from the arguments. Without ct there is no connector, and the helpers
// are called with null.
extern "C" void qe_print(connectorthread_t *ct, QE *qe, vbuf_t *v, const char *sourceaddr,
                         const char *destaddr) {
    if (!v || !qe) return;
    connectorchild_t *cc = ct ? ct->cc : nullptr;
    connector_t *c = cc ? cc->connector : nullptr;
    int flags[3];
    connector_get_all_flags(c, flags);
    bool custom_out = flags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT;
    vbuf_init(v);
    // The first line is written by hand because line() would put an empty line in front of it.
    vbuf_append(v, "1\t");
    vbuf_append(v, qe_id_s(qe));
    line_int(v, QRP_KEY_MSGTYPE, qe_option_getint(qe, QRP_KEY_MSGTYPE, 1));
    if (qe_option_getint(qe, 42, 0) > 0) line_int(v, 42, qe_option_getint(qe, 42, 0));
    line_opt(v, qe, QRP_KEY_CONNECTOR, cc);

    std::vector<qrp_option_t *> options;
    qe_foreach_oh_option(qe, collect, &options);
    // The sort is stable, so options that share a key keep the order they have in the entry. Keys
    // 171, 5, 171 come out as 5 and then both 171 in their old order.
    std::stable_sort(options.begin(), options.end(),
                     [](qrp_option_t *a, qrp_option_t *b) { return a->key < b->key; });
    for (qrp_option_t *o : options) {
        // Deleted options can still turn up in the walk over the entry, so they are sorted out
        // here.
        if (o->key <= 0 || qrp_option_isdeleted(o) || skipped_key(o->key)) continue;
        if (qrp_issystemkwh(qrp_getkwhfromkey(o->key)) &&
            !(flags[CONNECTOR_FLAGS1] & CONNECTOR_FLAG_SYSTEM_OPTIONS))
            continue;
        int len = 0;
        const char *s = qrp_option_get2(o, &len);
        // Only values that are copied byte for byte need the line break check. The others take a
        // branch of their own below.
        bool raw = o->key != QRP_KEY_KEYWORD && o->key != QRP_CUSTOM_OPTION_KEY && !hex_key(o->key);
        // This must run before line(), or a refused value would leave its key in the block.
        if (raw && forges_lines(cc, o->key, s, len)) continue;
        line(v, o->key);
        if (o->key == QRP_KEY_KEYWORD) {
            int klen = 0;
            // The value comes from the connector's view of the keyword, not from the option at
            // hand. The returned buffer is owned here and freed after use; when it is null the key
            // stands with an empty value.
            char *kw = connector_getkeyword(c, qe, &klen);
            if (kw) vbuf_appendhex2(v, kw, klen);
            zot_free(kw);
        } else if (o->key == 178) {
            if (custom_out && s) vbuf_append2(v, s, len);
        } else if (o->key == QRP_CUSTOM_OPTION_KEY) {
            if (custom_out) qrp_option_print(o, v, QRP_FLAG_CUSTOM_OPTION);
        } else if (hex_key(o->key)) {
            if (s) vbuf_appendhex2(v, s, len);
        } else if (s) {
            vbuf_append2(v, s, len);
        }
    }

    // qe_appendnotnull copies the text unchecked, so the test has to come first. An absent or
    // empty address gives no line.
    if (!forges_lines(cc, QRP_KEY_SOURCEADDR, sourceaddr, -1))
        qe_appendnotnull(v, QRP_KEY_SOURCEADDR, sourceaddr);
    int n = connector_getaddrton(c, qe, 0, 1, sourceaddr);
    // -1 stands for no value. 0 is a real one and is written.
    if (n != -1) line_int(v, QRP_KEY_SOURCEADDRTON, n);
    n = connector_getaddrnpi(c, qe, 0, 1, sourceaddr);
    if (n != -1) line_int(v, QRP_KEY_SOURCEADDRNPI, n);
    if (!forges_lines(cc, QRP_KEY_DESTADDR, destaddr, -1))
        qe_appendnotnull(v, QRP_KEY_DESTADDR, destaddr);
    n = connector_getaddrton(c, qe, 1, 1, destaddr);
    if (n != -1) line_int(v, QRP_KEY_DESTADDRTON, n);
    n = connector_getaddrnpi(c, qe, 1, 1, destaddr);
    if (n != -1) line_int(v, QRP_KEY_DESTADDRNPI, n);
    n = connector_dlrvalue(cc, qe, nullptr, nullptr);
    if (n > 0) line_int(v, QRP_KEY_DLR, n);
    n = connector_getprotocolid(c, qe, 0);
    if (n > 0) line_int(v, QRP_KEY_PROTOCOLID, n);

    if (qe->udh) {
        // This sets the flag on the entry's own header, not on a copy, so it is still set after
        // the block is built. It must come before udh_generate, which reads the header.
        if (flags[CONNECTOR_FLAGS1] & CONNECTOR_FLAG_PRESERVESAR) qe->udh->flags = 1;
        vbuf_t udh;
        vbuf_init3(&udh, 256, 0);
        udh_generate(qe->udh, &udh);
        if (vbuf_length(&udh) > 0) {
            line(v, QRP_KEY_UDH);
            vbuf_appendhex2(v, vbuf_tostring(&udh), vbuf_length(&udh));
        }
        vbuf_freeptr(&udh);
    }
    int len = 0;
    const char *sub = qe_option_get2(qe, QRP_KEY_SOURCESUBADDRESS, &len);
    if (sub) {
        line(v, QRP_KEY_SOURCESUBADDRESS);
        vbuf_appendhex2(v, sub, len);
    }
    for (int key : {34, (int)QRP_KEY_ROUTE, 64}) line_opt(v, qe, key, cc);
    const char *user = qe_option_get(qe, QRP_KEY_USERNAME);
    // An empty user name is left out here, since line_opt alone would write a line with an empty
    // value.
    if (user && *user) line_opt(v, qe, QRP_KEY_USERNAME, cc);
    line_opt(v, qe, 119, cc);

    int vp = connector_get_vp(c, qe);
    if (vp != CONNECTOR_UNSET) line_int(v, QRP_KEY_VP, vp);
    line_opt(v, qe, 36, cc);
    // Class 0 is a real value and also the default asked for, so the number alone cannot tell set
    // from unset.
    if (present(qe, QRP_KEY_MSGCLASS))
        line_int(v, QRP_KEY_MSGCLASS, qe_option_getint(qe, QRP_KEY_MSGCLASS, 0));
    if (qe_option_getint(qe, QRP_KEY_STATUS, 0) > 0)
        line_int(v, QRP_KEY_STATUS, qe_option_getint(qe, QRP_KEY_STATUS, 0));
    for (int key : {93, 94})
        if (present(qe, key) && qe_option_getint64(qe, key, -1) >= 0)
            line_int(v, key, qe_option_getint64(qe, key, -1));
    // Zero counts as set for both end time fields; only a negative value leaves the line out.
    if (qe->endsecs >= 0) line_int(v, 95, (long long)qe->endsecs);
    if (qe->endmsecs >= 0) line_int(v, 96, qe->endmsecs);
    if (present(qe, QRP_KEY_QPRIORITY))
        line_int(v, QRP_KEY_QPRIORITY, qe_option_getint(qe, QRP_KEY_QPRIORITY, 0));
    line_opt(v, qe, 134, cc);
    line_opt(v, qe, 135, cc);

    int mlen = 0;
    if (qe_option_get2(qe, QRP_KEY_MESSAGE, &mlen) && mlen > 0) {
        vbuf_t text;
        vbuf_init3(&text, 4096, 0);
        int code = 0;
        // The conversion runs before the lines are written because it also yields the character
        // code really used. Both the code line and the DCS follow that code, not the one asked
        // for. If the text comes out with code 2 and class 1, and neither forced nor stored DCS
        // nor special flags apply, the DCS is 0xF4 | 1 = 245.
        connector_formatmessage_out(cc, qe, connector_getcharcode(c, qe), &code, &text);
        line_int(v, QRP_KEY_CHARCODE, code);
        int dcs = qe_calculate_dcs(ct, qe, code);
        if (dcs >= 0) line_int(v, QRP_KEY_DCS, dcs);
        line(v, QRP_KEY_MESSAGE);
        vbuf_appendhex2(v, vbuf_tostring(&text), vbuf_length(&text));
        vbuf_freeptr(&text);
    }
    vbuf_append(v, "\n");
    xlog_cb2(connectorchild_logcheck, cc, c ? c->name : nullptr, XLOG_FAC_CONNECTOR | XLOG_DEBUG,
             "%s: %s QE block: `%s'\n", __func__, cc && cc->nameno ? cc->nameno : "",
             vbuf_tostring(v));
}
