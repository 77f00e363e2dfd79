// UCP message operations on the receiving side: a received 01, 03, 30, 51, 52 or 57 becomes a
// queue entry for the engine's intake and is answered with its destination and a service-centre
// time stamp unique per destination; a received 53 becomes an incoming delivery report.
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "connectors/connector-address.h"
#include "connectors/connector-convert.h"
#include "connectors/connector-intake.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector-route.h"
#include "connectors/connector.h"
#include "connectors/proxy.h"
#include "connectors/qeutil.h"
#include "foundation/log.h"
#include "foundation/recode.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/plugin.h"
#include "smsc/smpp-private.h"
#include "smsc/ucp.h"
#include "stores/scts.h"
#include "webmail/webmail.h"

namespace {

// Returns 0 to 15, or -1 for a character that is not a hex digit, so callers must test for a
// negative value before doing arithmetic with it.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Hexadecimal text into bytes; odd text gives nothing, as does a pair that is not hex.
std::string unhex(const char *hex, int len) {
    // The buffer is sized for the full result first, because the decoder writes straight into it,
    // and is then cut to the count the decoder reports; a negative count becomes an empty string.
    std::string out;
    if (len <= 0 || (len & 1)) return out;
    out.resize(size_t(len / 2));
    int n = hex_decode2(hex, out.data(), len);
    out.resize(size_t(n < 0 ? 0 : n));
    return out;
}

bool all_digits(const char *s, int len) {
    for (int i = 0; i < len; i++)
        if (s[i] < '0' || s[i] > '9') return false;
    // An empty field does not count as digits, although the loop finds nothing wrong with it.
    return len > 0;
}

// The DLR option's value of a received NT: 3 final, 2 none when delivered, 1 only when
// delivered, with the intermediate bit for NT bit 4.
int dlr_from_nt(int nt) {
    static const int map[4] = {0, DLRVALUE_ONLY_WHEN_DELIVERED, DLRVALUE_NONE_WHEN_DELIVERED,
                               DLRVALUE_FINAL};
    // Only the low two bits pick the table entry. NT 5, for example, gives 5 & 3 = 1, only when
    // delivered, and then bit 4 adds the intermediate flag.
    int dlr = map[nt & 3];
    if (nt & 4) dlr |= DLRVALUE_INTERMEDIATE;
    return dlr;
}

// Only fills in the error reply; the caller still has to free its queue entry and buffers and
// return.
void nack(ucp_resp_t *resp, int ec, const char *sm) {
    ucp_set_response_error(resp->respop, ec, sm);
}

}  // namespace

extern "C" {

// Writes only what the type settles, so the caller must preset both values: a null text changes
// neither, and npi is changed only for 1139.
void ucp_otoa2ton(const char *otoa, int *ton, int *npi) {
    if (!otoa) return;
    if (strcmp(otoa, "5039") == 0) {
        *ton = 5;
    } else if (strcmp(otoa, "1139") == 0) {
        *ton = 1;
        *npi = 1;
    } else {
        *ton = 0;
    }
}

// Status values outside 0 to 2 map to unknown, so an unexpected one still gives a usable report.
int ucp_statustoqrp(int dst) {
    switch (dst) {
        case 0:
            return QRP_STATUS_DELIVERED;
        case 1:
            return QRP_STATUS_INPROCESS;
        case 2:
            return QRP_STATUS_FAILED;
        default:
            return QRP_STATUS_UNKNOWN;
    }
}

// The first two hex digits give the number of semi-octets used, and packed seven-bit characters
// follow as hex. A count of 0A is 10 semi-octets, or 40 bits: 5 characters in 5 octets, so the
// field must have at least 12 digits. Returns 0, or -1 for a malformed field.
int ucp_decode_alphanumeric(const char *oadc, int len, vbuf_t *out) {
    // Initialised before any check, so the caller can free the buffer after a failure too.
    vbuf_init(out);
    if (len < 2) return -1;
    int h = hexval(oadc[0]), l = hexval(oadc[1]);
    if (h < 0 || l < 0) return -1;
    int semi = h * 16 + l;
    int chars = semi * 4 / 7;
    int octets = (chars * 7 + 7) / 8;
    // The packed characters must all be within the field.
    if (2 + 2 * octets > len) return -1;
    // The unpacker reads up to the end of its text: it gets exactly the packed octets.
    std::string packed(oadc + 2, size_t(2 * octets));
    char septets[256];
    // Keeps the unpacker inside the local buffer. Two hex digits give at most 255 semi-octets,
    // which is 145 characters, so the limit is a guard for changes to the sizes above.
    if (chars > int(sizeof septets) - 1) chars = int(sizeof septets) - 1;
    if (gsm_decode(packed.c_str(), septets, chars, 0) != chars) return -1;
    conv_gsm_to_iso88591(septets, chars, out, ' ');
    return 0;
}

// Turns ten digits, day, month, year, hour and minute in pairs, into seconds from now. The result
// is negative for a moment in the past. INT32_MIN is reserved for text that is missing or not ten
// digits, and callers must test for it before using the number.
long ucp_parsevp(connectorchild_t *cc, const char *text, time_t now) {
    SLOG(cc, XLOG_DEBUG, "%s: %s timebuf=%s\n", __func__, ccname(cc), text ? text : "");
    if (!text || strlen(text) != 10 || !all_digits(text, 10)) return INT32_MIN;
    int d[5];
    for (int i = 0; i < 5; i++) d[i] = (text[2 * i] - '0') * 10 + (text[2 * i + 1] - '0');
    struct tm nowtm;
    localtime_r(&now, &nowtm);
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_mday = d[0];
    tm.tm_mon = d[1] - 1;
    // Two-digit years below 50 belong to the 2000s, the others to the 1900s: 25 becomes 125, which
    // is 2025 counted from 1900, while 50 stays 1950.
    tm.tm_year = d[2] < 50 ? d[2] + 100 : d[2];
    tm.tm_hour = d[3];
    tm.tm_min = d[4];
    // The text carries no daylight-saving mark, so mktime is given the setting in force at now.
    tm.tm_isdst = nowtm.tm_isdst;
    time_t t = mktime(&tm);
    SLOG(cc, XLOG_DEBUG, "%s: %s vp=%lu now=%lu\n", __func__, ccname(cc),
         static_cast<unsigned long>(t), static_cast<unsigned long>(now));
    return long(t - now);
}

// Walks elements made of a type byte, a length byte and that many data bytes, and stores each
// known one in the entry. The bytes 02 01 08 are type 2 with one data byte, 8, and move the
// position on by 3. Returns -1 if an element overruns the field or its UDH is refused; options set
// by earlier elements then remain, so the caller should drop the entry.
int ucp_xser_parse(connectorchild_t *cc, QE *qe, const char *hex, int len, int *dcs_seen) {
    std::string b = unhex(hex, len);
    int n = int(b.size());
    SLOG(cc, XLOG_DEBUG2, "%s: %s Parsing %d bytes: %.*s\n", __func__, ccname(cc), n, len, hex);
    // Clears these options first, so that what they hold afterwards comes from this field and not
    // from earlier values.
    for (int key : {QRP_KEY_MSGCLASS, QRP_KEY_CHARCODE, QRP_KEY_MESSAGEMODE, QRP_KEY_XSER_EXTRA})
        qe_option_delete(qe, key);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(b.data());
    int i = 0;
    // An element needs at least one data byte to be looked at here, so one or two bytes left at
    // the end are ignored.
    while (n - i >= 3) {
        int type = p[i], elen = p[i + 1];
        SLOG(cc, XLOG_DEBUG2, "%s: %s type=%d len=%d\n", __func__, ccname(cc), type, elen);
        // An element that claims more than the field holds makes the whole field invalid.
        if (elen > n - i - 2) {
            SLOG(cc, XLOG_DEBUG, "%s: %s element type %d of %d bytes runs past the field\n",
                 __func__, ccname(cc), type, elen);
            return -1;
        }
        const unsigned char *data = p + i + 2;
        switch (type) {
            case 0x01:
                qe_update_udh(qe, data, nullptr, elen, 0);
                // A missing udh after the update is the sign that the header was not accepted.
                if (!qe->udh) {
                    SLOG(cc, XLOG_DEBUG, "%s: %s invalid UDH values\n", __func__, ccname(cc));
                    return -1;
                }
                // The header is also kept as received, next to the parsed form.
                qe_option_replace2(qe, QRP_KEY_ORIGINAL_UDH, reinterpret_cast<const char *>(data),
                                   elen);
                break;
            case 0x02:
                if (elen >= 1) {
                    SLOG(cc, XLOG_DEBUG, "%s: %s dcs=%d\n", __func__, ccname(cc), data[0]);
                    qe_parsedcs(qe, data[0]);
                    // Tells the caller that the coding came from the sender, so it must not apply
                    // its own default. The flag is only ever set here, so the caller has to clear
                    // it beforehand.
                    if (dcs_seen) *dcs_seen = 1;
                }
                break;
            case 0x0C:
                SLOG(cc, XLOG_DEBUG, "%s: %s billingid `%.*s'\n", __func__, ccname(cc), elen,
                     reinterpret_cast<const char *>(data));
                // The billing identifier is cut to 20 bytes; an empty one leaves the option alone.
                if (elen > 0)
                    qe_option_replace2(qe, QRP_KEY_BILLINGID, reinterpret_cast<const char *>(data),
                                       elen > 20 ? 20 : elen);
                break;
            case 0x0D:
                if (elen >= 1 && data[0] != 0) qe_option_replaceint(qe, QRP_KEY_MESSAGEMODE, 2);
                break;
            default:
                // Types from 0x0E up are kept whole, with their type and length bytes, so they can
                // be told apart later. Lower types without a case of their own are skipped.
                if (type >= 0x0E) {
                    SLOG(cc, XLOG_DEBUG, "%s: %s adding xser with type %d, len %d\n", __func__,
                         ccname(cc), type, elen);
                    qe_option_add2(qe, QRP_KEY_XSER_EXTRA, reinterpret_cast<const char *>(p + i),
                                   elen + 2);
                }
                break;
        }
        // The length check above ensures that this step never goes beyond the end of the field.
        i += 2 + elen;
    }
    return 0;
}

// The XSer field must be read before the text, because it may set the data coding and message
// class, which decide the defaults below. Returns -1 when the entry must be refused; the entry
// stays with the caller.
int ucp_parse_xser_and_msg(connectorchild_t *cc, QE *qe, ucp_op_t *op) {
    int dcs_seen = 0;
    if (op->field_xser.len > 0 &&
        ucp_xser_parse(cc, qe, op->field_xser.ptr, int(op->field_xser.len), &dcs_seen) != 0)
        return -1;
    int stored = 0;
    if (op->field_msg.len > 0) {
        // A missing class is treated as 1, and class 1 is not stored for binary messages, so both
        // leave the option unset.
        int mcls = op->field_mcls < 0 ? 1 : op->field_mcls;
        SLOG(cc, XLOG_DEBUG2, "%s: %s mt %d xser_charcode %d mcls %d\n", __func__, ccname(cc),
             op->field_mt, dcs_seen, mcls);
        if (op->field_mt == 4) {
            // A class already taken from the data coding wins over the separate class field.
            if (qe_option_getint(qe, QRP_KEY_MSGCLASS, -1) < 0 && mcls != 1)
                qe_option_replaceint(qe, QRP_KEY_MSGCLASS, mcls);
            if (!dcs_seen) qe_option_replaceint(qe, QRP_KEY_CHARCODE, 2);
        }
        // Type 2 text is passed on as it stands; for the other types the field is hex and is
        // decoded first.
        if (op->field_mt == 2) {
            stored = connector_formatmessage_in(cc, qe, op->field_msg.ptr, int(op->field_msg.len));
        } else {
            std::string text = unhex(op->field_msg.ptr, int(op->field_msg.len));
            stored = connector_formatmessage_in(cc, qe, text.data(), int(text.size()));
        }
    }
    // The result stays 0 when there was no message field, so on a connector with this flag a
    // message carrying only a UDH is refused as empty too.
    if (stored <= 0 &&
        (connector_getflags(cc->connector, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_REJECT_EMPTY)) {
        const char *dest = qe_option_get(qe, QRP_KEY_DESTADDR);
        SLOG(cc, XLOG_INFO, "%s: %s rejecting empty message to %s on the way in\n", __func__,
             ccname(cc), dest ? dest : "");
        return -1;
    }
    return 0;
}

// Builds the queue entry in stages: addresses, time stamp, validity and report options, then text,
// and last the plugin. Until the entry is handed over through resp->qe at the end, this function
// owns it, so every early return after its creation must free it, and from the time stamp on also
// scts.
void ucp_handle_submit(connectorthread_t *ct, ucp_op_t *op, ucp_resp_t *resp, int trn,
                       int operation) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    SLOG(cc, XLOG_DEBUG, "%s: %s\n", __func__, ccname(cc));
    // Inquiry messages are not held to the connector's rate.
    if (operation != UCP_OP_RESPONSE_INQUIRY_MESSAGE) throttle_control_cc(cc);
    if (connectors_totalqueuesizeexceeded(c, ct)) {
        nack(resp, UCP_EC_NOT_ALLOWED, nullptr);
        return;
    }
    QE *qe = connector_createqe(cc);
    if (!qe) {
        nack(resp, UCP_EC_NOT_ALLOWED, nullptr);
        return;
    }
    // A ton of -1 means that no originator type was received.
    int ton = -1, npi = 0;
    if (op->field_otoa.len > 0) {
        SLOG(cc, XLOG_DEBUG2, "%s: %s otoa=%s\n", __func__, ccname(cc),
             vbuf_tostring(&op->field_otoa));
        ucp_otoa2ton(vbuf_tostring(&op->field_otoa), &ton, &npi);
    }
    vbuf_t source;
    vbuf_init0(&source);
    // Only type 5039 yields ton 5, and only then is the originator packed text; otherwise the
    // field is taken as it stands.
    if (op->field_oadc.len > 0 && ton == 5) {
        SLOG(cc, XLOG_DEBUG2, "%s: %s oadc=%s, len=%d\n", __func__, ccname(cc),
             vbuf_tostring(&op->field_oadc), int(op->field_oadc.len));
        if (ucp_decode_alphanumeric(op->field_oadc.ptr, int(op->field_oadc.len), &source) != 0) {
            SLOG(cc, XLOG_INFO, "%s: %s alphanumeric oadc `%s' runs past its field\n", __func__,
                 ccname(cc), vbuf_tostring(&op->field_oadc));
            vbuf_freeptr(&source);
            qe_free(qe);
            nack(resp, UCP_EC_NOT_ALLOWED, "Invalid message rejected");
            return;
        }
        SLOG(cc, XLOG_DEBUG2, "%s: %s decoded=%s\n", __func__, ccname(cc), vbuf_tostring(&source));
    } else {
        vbuf_appendbuf(&source, &op->field_oadc);
    }
    int forced = 0;
    int rc = connector_setaddresses_forced(cc, qe, &source, &op->field_adc, &forced);
    vbuf_freeptr(&source);
    if (rc != 0) {
        qe_free(qe);
        nack(resp, UCP_EC_NOT_ALLOWED, nullptr);
        return;
    }
    // When the address was forced, the received type and plan no longer describe it, so -1 is
    // passed for both.
    connector_setaddrton(c, qe, ADDRESSINFO_SOURCE, ADDRESSINFO_IN, forced ? -1 : ton);
    connector_setaddrnpi(c, qe, ADDRESSINFO_SOURCE, ADDRESSINFO_IN, forced ? -1 : npi);

    // Prefers the thread's clock and asks the system only if that is not set. The stamp, validity
    // and deferred delivery all use this one value, so they agree with each other.
    time_t now = ct->now.realtime.tv_sec > 0 ? ct->now.realtime.tv_sec : time(nullptr);
    time_t stamp = scts_db_for(&op->field_adc, now);
    vbuf_t scts;
    vbuf_init0(&scts);
    calc_prototime(&scts, stamp, PROTOCOL_UCP, nullptr, PROTOTIME_SECONDS);
    // The same stamp goes into the entry and into the answer, so the identifier the sender
    // receives is the one recorded here.
    qe_option_replace_vbuf(qe, QRP_KEY_MESSAGEIDIN, &scts);

    connectorchild_t *proxycc = connector_getmyproxycc(cc);
    if (op->field_vp.len == 0) {
        connector_checkvp(cc, qe, INT32_MIN);
    } else {
        long vp = ucp_parsevp(cc, vbuf_tostring(&op->field_vp), now);
        // With a proxy connection a readable validity is stored as sent, without the connector's
        // check.
        if (vp != INT32_MIN && proxycc)
            qe_option_replaceint(qe, QRP_KEY_VP, int(vp));
        else
            connector_checkvp(cc, qe,
                              vp < INT32_MIN   ? INT32_MIN + 1
                              : vp > INT32_MAX ? INT32_MAX
                                               : int(vp));
    }
    if (op->field_dd > 0 && op->field_ddt.len > 0) {
        // The time is parsed as an offset, so adding now makes it absolute again; one that is
        // unreadable or not in the future is dropped and delivery is not deferred.
        long secs = ucp_parsevp(cc, vbuf_tostring(&op->field_ddt), now);
        if (secs != INT32_MIN && secs > 0)
            qe_option_replaceint64(qe, QRP_KEY_DELTIME, int64_t(now) + secs);
    }
    if (op->field_lrq > 0) {
        if (op->field_lrad.len > 0) qe_option_set_vbuf(qe, QRP_KEY_LRADDR, &op->field_lrad);
        if (op->field_lpid.len > 0) qe_option_set_vbuf(qe, QRP_KEY_LRPID, &op->field_lpid);
    }
    if (op->field_rpid.len > 0) qe_option_set_vbuf(qe, QRP_KEY_PROTOCOLID, &op->field_rpid);
    if (op->field_hplmn.len > 0) qe_option_set_vbuf(qe, QRP_KEY_HPLMNADDR, &op->field_hplmn);

    // An NT of 0 takes the connector's default; if the value is still not positive, no report is
    // requested.
    int nt = op->field_nt == 0 ? c->default_nt : op->field_nt;
    if (op->field_nrq == 1 && nt > 0) {
        int dlr = dlr_from_nt(nt);
        SDLOG(cc, XLOG_DEBUG2, "%s: %s nt %d => dlrval %d\n", __func__, ccname(cc), nt, dlr);
        qe_option_replaceint(qe, QRP_KEY_DLR, dlr);
    }
    if (op->field_npid.len > 0) qe_option_set_vbuf(qe, QRP_KEY_DLRPID, &op->field_npid);
    if (op->field_nadc.len > 0) {
        const char *nadc = vbuf_tostring(&op->field_nadc);
        int n[5];
        // Sixteen digits are read as four groups of three and a port of four, giving a dotted
        // address in which 007 becomes 7. The digit check comes before sscanf, which would
        // otherwise accept blanks and signs. Whatever does not fit is kept as a plain report
        // address.
        if (c->dynamic_dlr_route && vbuf_strcmp(&op->field_npid, "0539") == 0 &&
            op->field_nadc.len == 16 && all_digits(nadc, 16) &&
            sscanf(nadc, "%3d%3d%3d%3d%4d", &n[0], &n[1], &n[2], &n[3], &n[4]) == 5) {
            char addr[64];
            snprintf(addr, sizeof addr, "%d.%d.%d.%d:%d", n[0], n[1], n[2], n[3], n[4]);
            qe_option_replace(qe, QRP_KEY_DLRADDRESS, addr);
            qe_option_replace(qe, QRP_KEY_ROUTEDLR, c->dynamic_dlr_route);
        } else {
            qe_option_set_vbuf(qe, QRP_KEY_DLRADDRESS, &op->field_nadc);
        }
    }
    // Every priority above 1 becomes the single level 1.
    if (op->field_pr > 1) qe_option_replaceint(qe, QRP_KEY_PRIORITY, 1);

    if (ucp_parse_xser_and_msg(cc, qe, op) != 0) {
        qe_free(qe);
        vbuf_freeptr(&scts);
        nack(resp, UCP_EC_NOT_ALLOWED, "Invalid message rejected");
        return;
    }
    pluginresponse_t *presp = nullptr;
    // Runs once the entry is complete, so the plugin sees the options and text together. A
    // positive result is sent as the error code itself, a negative one as not allowed.
    rc = connector_plugin(cc, 1, qe, &presp);
    if (rc != 0) {
        nack(resp, rc < 0 ? UCP_EC_NOT_ALLOWED : rc,
             presp && presp->errormessage ? presp->errormessage : nullptr);
        // Freed only after the refusal is built, since the error text belongs to this response.
        if (presp) pluginresponse_free(presp);
        qe_free(qe);
        vbuf_freeptr(&scts);
        return;
    }
    if (presp) pluginresponse_free(presp);
    // With a proxy the answer is put off: the transaction number, operation, destination and stamp
    // travel with the entry for the later reply, and resp->delayed marks that none is ready yet.
    if (proxycc) {
        qe->proxydata = ucp_pd_create(trn, operation, vbuf_tostring(&op->field_adc), &scts);
        qe->proxydata_free = ucp_pd_free;
        qe->post_response = ucp_post_response;
        resp->delayed = 1;
    } else {
        ucp_op_t *r = resp->respop;
        r->a_or_n = 'A';
        vbuf_init(&r->field_adc);
        vbuf_appendbuf(&r->field_adc, &op->field_adc);
        vbuf_init(&r->field_scts);
        vbuf_appendbuf(&r->field_scts, &scts);
    }
    vbuf_freeptr(&scts);
    // From here the entry belongs to the receiver of resp; refusals return earlier and leave this
    // field untouched.
    resp->qe = qe;
}

// The report is matched by its service-centre time stamp, the identifier given for the original
// message, which is used as the keyword.
void ucp_handle_dlr(connectorthread_t *ct, ucp_op_t *op) {
    connectorchild_t *cc = ct->cc;
    dlrinfo_t *info = dlrinfo_create();
    vbuf_appendbuf(&info->keyword, &op->field_scts);
    info->status = ucp_statustoqrp(op->field_dst);
    if (op->field_dscts.len > 0) {
        time_t done = calc_parsetime(vbuf_tostring(&op->field_dscts), PROTOCOL_UCP);
        // Only a twelve-character time that parses is used; otherwise the report goes on without a
        // completion date.
        if (done > 0 && op->field_dscts.len == 12)
            info->ddate = done;
        else
            SLOG(cc, XLOG_DEBUG, "%s: %s unsupported dscts format `%s'\n", __func__, ccname(cc),
                 vbuf_tostring(&op->field_dscts));
    }
    // Declared outside the block because info->mess borrows its buffer. Only type 3 text is
    // decoded; a report of another type goes on without text.
    std::string text;
    if (op->field_mt == 3 && op->field_msg.len > 0) {
        text = unhex(op->field_msg.ptr, int(op->field_msg.len));
        info->mess = text.c_str();
        info->messlen = int32_t(text.size());
    }
    vbuf_appendbuf(&info->err, &op->field_rsn);
    // The tracking takes the record; the text it points at lives until the call returns.
    dlr_extract_and_send(cc, vbuf_tostring(&op->field_adc), vbuf_tostring(&op->field_oadc), info,
                         nullptr);
}

}  // extern "C"
