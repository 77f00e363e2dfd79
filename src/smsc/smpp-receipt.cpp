// SMPP delivery receipts: the receipt text and TLVs of report messages sent to SMPP peers,
// the reading of receipts that SMSCs send back (the usual "id:... stat:..." layout and the
// fixed-width one), and the id a client was given for later receipts.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "connectors/connector-lane.h"
#include "connectors/connector-log.h"
#include "connectors/connector.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/regexp.h"
#include "foundation/util.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "smsc/smpp-private.h"
#include "smsc/smpp.h"

namespace {

const char *const layouts[8] = {
    "id:%s sub:001 dlvrd:001 submit date:%.10s done date:%.10s stat:%s err:%s text:%.*s",
    "id:%s submit date:%.10s done date:%.10s stat:%s err:%s",
    "id:%s submit date:%.10s done date:%.10s stat:%s err:%s text:%.*s",
    "id:%s submit date:%.10s done date:%.10s stat:%s",
    "id:%s submit date:%.10s done date:%.10s stat:%s text:%.*s",
    "id:%s sub:001 dlvrd:001 done date:%.10s stat:%s err:%s",
    "id:%s sub:001 dlvrd:001 done date:%.10s stat:%s err:%s text:%.*s",
    "id:%s submit date:20%.12s done date:20%.12s stat:%s err:%s",
};

const char *const receipt_pattern =
    "id:([^ ]*)(?: *sub:[^ ]* *dlvrd:[^ ]*)?(?: *[sS]ubmit date:([^ ]*))? *done date:([^ ]*) "
    "*stat:([^ ]*)(?: *err:([^ ]*))?(?: MCC:([^ ]*) MNC:([^ ]*) IMSI:[^ ]*)?(?: "
    "+[tT]ext:(.*)$)?";

// Compiled once per process and shared read-only by every reader thread; receipt_ready tells
// a reader without a call whether that is done.
pcre2_code *receipt_re = nullptr;
std::once_flag receipt_once;
std::atomic<bool> receipt_ready{false};

// An SMPP message id is at most 64 characters; receipt words and codes are far shorter. A
// longer field is some other text (or an attack on whoever prints it) and is left unset.
const size_t kMaxIdLen = 64;
const size_t kMaxWordLen = 32;

// Each reader thread keeps its own match block instead of allocating one per receipt.
struct match_block_t {
    pcre2_match_data *md = nullptr;
    ~match_block_t() {
        if (md) pcre2_match_data_free(md);
    }
};
thread_local match_block_t match_block;

// calc_parsetime asks the C library for the local zone on every call, which costs more than
// the whole match of a receipt. Within one hour a date is its hour's time plus its minutes
// and seconds, and the receipts of a burst name few distinct hours, so each reader thread
// keeps the times of its recent hours for a minute (long enough to pay, short enough to
// follow a change of daylight saving time). An hour is kept as the raw octets of the date up
// to it, already checked to be digits: a date of a known hour costs a compare and the
// reading of its last digits.
struct date_hour_t {
    uint64_t head;  // the date's first eight octets
    uint16_t tail;  // of the long form, the two octets of its hour after them; else 0
    uint8_t len;    // of the date: 10 or 14, 0 for an unused slot
    time_t value;   // that hour's time as calc_parsetime reads it
    time_t until;
};
thread_local date_hour_t date_hours[8];
thread_local unsigned date_hour_next;

bool all_digits(const char *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (unsigned(p[i]) - '0' > 9) return false;
    return true;
}

int two_digits_at(std::string_view d, size_t at) {
    return (d[at] - '0') * 10 + (d[at + 1] - '0');
}

// A receipt date, YYMMDDhhmm or YYYYMMDDhhmmss, as a time read at the time now; 0 for a text
// of another shape (any other length would be read in part) or a date that does not read.
time_t read_date(std::string_view d, time_t now) {
    if (d.size() != 10 && d.size() != 14) return 0;
    size_t hourlen = d.size() == 10 ? 8 : 10;
    uint64_t head;
    memcpy(&head, d.data(), sizeof head);
    uint16_t tail = 0;
    if (hourlen == 10) memcpy(&tail, d.data() + 8, sizeof tail);
    // The minutes and seconds are checked whatever the hour.
    if (!all_digits(d.data() + hourlen, d.size() - hourlen)) return 0;
    date_hour_t *slot = nullptr;
    for (date_hour_t &h : date_hours)
        if (h.head == head && h.tail == tail && h.len == d.size() && h.until > now) {
            slot = &h;
            break;
        }
    if (!slot) {
        if (!all_digits(d.data(), hourlen)) return 0;
        char whole[16];
        snprintf(whole, sizeof whole, "%.*s%s", int(hourlen), d.data(),
                 d.size() == 10 ? "00" : "0000");
        slot = &date_hours[date_hour_next++ % 8];
        slot->head = head;
        slot->tail = tail;
        slot->len = uint8_t(d.size());
        slot->value = calc_parsetime(whole, PROTOCOL_SMPP);
        slot->until = now + 60;
    }
    if (slot->value == 0) return 0;
    time_t t = slot->value + 60 * two_digits_at(d, hourlen);
    if (d.size() == 14) t += two_digits_at(d, 12);
    return t;
}

// A MESSAGEIDIN as a number: decimal, or hexadecimal after "0x" (as smpp_update_id keeps
// the hexadecimal ids it gives). False for any other text.
bool id_number(const char *s, unsigned long long *v) {
    int base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    if (!*s || !isxdigit(static_cast<unsigned char>(*s))) return false;
    char *end = nullptr;
    errno = 0;
    *v = strtoull(s, &end, base);
    return errno == 0 && end && *end == 0;
}

// v in upper-case hexadecimal, as "%llX" writes it, into b (room for 16 digits): its length.
size_t upper_hex(char *b, unsigned long long v) {
    char *end = std::to_chars(b, b + 16, v, 16).ptr;
    for (char *p = b; p < end; p++)
        if (*p >= 'a') *p = char(*p - 'a' + 'A');
    return size_t(end - b);
}

// Writes a receipt layout into out (at most cap bytes, no NUL) as snprintf would, for the
// conversions the layouts use, each taking the next of args: "%s" all of it, "%.Ns" and
// "%.*s" up to N bytes or the first NUL (a "%.*s" argument comes already cut to its
// precision). Every receipt's text is made here: printf's parsing of the layout and its
// arguments cost more than the whole rest of the text.
size_t fill_layout(char *out, size_t cap, const char *layout,
                   std::initializer_list<std::string_view> args) {
    size_t n = 0;
    auto put = [&](const char *p, size_t k) {
        k = std::min(k, cap - n);
        memcpy(out + n, p, k);
        n += k;
    };
    const std::string_view *arg = args.begin();
    for (const char *f = layout; *f;) {
        if (*f != '%') {
            const char *e = strchr(f, '%');
            size_t k = e ? size_t(e - f) : strlen(f);
            put(f, k);
            f += k;
            continue;
        }
        size_t precision = SIZE_MAX;
        if (*++f == '.') {
            if (*++f == '*') {
                f++;
            } else {
                for (precision = 0; *f >= '0' && *f <= '9'; f++)
                    precision = precision * 10 + size_t(*f - '0');
            }
        }
        f++;  // the 's'
        if (arg == args.end()) break;
        std::string_view v = *arg++;
        if (precision != SIZE_MAX)
            v = v.substr(0, strnlen(v.data(), std::min(precision, v.size())));
        put(v.data(), v.size());
    }
    return n;
}

// The id the client was given for the message a report entry tells about: with HEXID the
// number in upper-case hexadecimal, as the submit_sm_resp carried it; otherwise (or when
// the id is no number) the text as kept.
std::string client_id(connector_t *c, QE *qe) {
    const char *in = qe_option_get(qe, QRP_KEY_MESSAGEIDIN);
    if (!in) return std::string();
    unsigned long long v = 0;
    if (!(connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_HEXID) || !id_number(in, &v))
        return std::string(in);
    char b[32];
    return std::string(b, upper_hex(b, v));
}

int stat_word_normal(std::string_view w) {
    if (w == "DELIVRD") return QRP_STATUS_DELIVERED;
    if (w == "UNDELIV" || w == "FAILED" || w == "UNKNOWN") return QRP_STATUS_FAILED;
    if (w == "EXPIRED") return QRP_STATUS_EXPIRED;
    if (w == "DELETED") return QRP_STATUS_DELETED;
    if (w == "REJECTD") return QRP_STATUS_REJECTED;
    if (w == "BUFFERD" || w == "ACCEPTD" || w == "ENROUTE") return QRP_STATUS_RELAYED;
    return 0;
}

int stat_word_fixed(std::string_view w) {
    if (w == "DELIVRD") return QRP_STATUS_DELIVERED;
    if (w == "UNDELIV" || w == "FAILED") return QRP_STATUS_FAILED;
    if (w == "EXPIRED") return QRP_STATUS_EXPIRED;
    if (w == "DELETED") return QRP_STATUS_DELETED;
    if (w == "REJECTD") return QRP_STATUS_REJECTED;
    if (w == "ENROUTE") return QRP_STATUS_RELAYED;
    return 0;
}

void read_dates(connectorchild_t *cc, dlrinfo_t *info, std::string_view sdate,
                std::string_view ddate) {
    if (sdate.empty() && ddate.empty()) return;
    time_t now = get_timing_secs(nullptr);
    if (!sdate.empty()) {
        time_t t = read_date(sdate, now);
        if (t == 0)
            SDLOG(cc, XLOG_DEBUG, "%s: %s bad sdatebuf `%.*s'\n", __func__, ccname(cc),
                  int(sdate.size()), sdate.data());
        else
            info->sdate = t;
    }
    if (ddate.empty()) return;
    if (ddate == sdate) {
        if (info->sdate > 0) info->ddate = info->sdate;
        return;
    }
    time_t t = read_date(ddate, now);
    if (t == 0)
        SDLOG(cc, XLOG_DEBUG, "%s: %s bad ddatebuf `%.*s'\n", __func__, ccname(cc),
              int(ddate.size()), ddate.data());
    else
        info->ddate = t;
}

// The level the receipt lines of the instance pass, as SDLOG tests it: asked once for a
// receipt instead of under the connector's lock for each of its debug lines.
int receipt_loglevel(connectorchild_t *cc) {
    if (!cc || !cc->connector) return XLOG_DEBUG2;
    int dlrlevel = 0;
    connector_get_loglevels(cc->connector, &dlrlevel);
    return dlrlevel;
}

// The receipt expression over the whole text: groups 1 to 8 as parts of the text, each
// empty when not reached. loglevel: receipt_loglevel's.
int smpp_match_dlr_body(connectorchild_t *cc, std::string_view text, std::string_view g[9],
                        int loglevel) {
    for (int i = 0; i < 9; i++) g[i] = std::string_view();
    if (!receipt_ready.load(std::memory_order_acquire) && smpp_initialize_regexps() != 0) return -1;
    if (!match_block.md) match_block.md = pcre2_match_data_create(20, nullptr);
    if (!match_block.md) return -1;
    int rc = pcre2_match(receipt_re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                         match_block.md, nullptr);
    if (loglevel >= XLOG_DEBUG2)
        SDLOG(cc, XLOG_DEBUG2, "%s: pcre2_match returned %d for `%.*s'\n", __func__, rc,
              int(text.size()), text.data());
    if (rc > 0) {
        PCRE2_SIZE *ov = pcre2_get_ovector_pointer(match_block.md);
        for (int i = 1; i < rc && i < 9; i++)
            if (ov[2 * i] != PCRE2_UNSET && ov[2 * i + 1] >= ov[2 * i] &&
                ov[2 * i + 1] <= text.size())
                g[i] = text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
    }
    return rc;
}

// A field of the record taken from a part of the text (the record starts empty). Receipt
// fields are short: one that fits the buffer's storage is copied there without a call.
inline void put(vbuf_t *v, std::string_view part) {
    if (v->len) vbuf_init(v);
    if (part.empty()) return;
    if (v->ptr && !v->maxlen && part.size() < v->size) {
        memcpy(v->ptr, part.data(), part.size());
        v->ptr[part.size()] = 0;
        v->len = uint32_t(part.size());
        return;
    }
    vbuf_append2(v, part.data(), int(part.size()));
}

void handle_dlr_body_fixed(connectorchild_t *cc, dlrinfo_t *info) {
    if (info->messlen <= 45 || !info->mess) return;
    std::string text(info->mess, size_t(info->messlen));
    char id[11] = "", sub[4] = "", dlvrd[4] = "", sdate[11] = "", ddate[11] = "", stat[8] = "",
         err[4] = "";
    int n = sscanf(text.c_str(), "%10[0-9]%3[0-9]%3[0-9]%10[0-9]%10[0-9]%7[A-Z]%3[0-9]", id, sub,
                   dlvrd, sdate, ddate, stat, err);
    SDLOG(cc, XLOG_DEBUG2, "%s: %s sscanf returned %d\n", __func__, ccname(cc), n);
    if (n < 7) return;
    sset(&info->keyword, id);
    read_dates(cc, info, sdate, ddate);
    info->status = stat_word_fixed(stat);
    // An unknown word goes to the periodic log as an empty stat text.
    sset(&info->statustext, info->status ? stat : "");
}

}  // namespace

extern "C" {

const char *smpp_statustextfromqrp(int status) {
    switch (status) {
        case QRP_STATUS_DELIVERED:
            return "DELIVRD";
        case QRP_STATUS_FAILED:
            return "UNDELIV";
        case QRP_STATUS_DELETED:
        case QRP_STATUS_CANCELED:
            return "DELETED";
        case QRP_STATUS_EXPIRED:
            return "EXPIRED";
        case QRP_STATUS_REJECTED:
            return "REJECTD";
        case QRP_STATUS_RELAYED:
            return "BUFFERD";
        case QRP_STATUS_INPROCESS:
        case QRP_STATUS_QUEUED:
            // What message_state 1 says of them; "UNKNOWN" would read back as failed.
            return "ENROUTE";
        default:
            return "UNKNOWN";
    }
}

int smpp_initialize_regexps(void) {
    std::call_once(receipt_once, [] {
        int err = 0;
        PCRE2_SIZE off = 0;
        receipt_re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(receipt_pattern),
                                   PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
        // Every receipt is matched against this one expression: compiled to machine code it
        // matches several times faster. Where the library has no JIT the match interprets it,
        // with the same result.
        if (receipt_re) pcre2_jit_compile(receipt_re, PCRE2_JIT_COMPLETE);
        receipt_ready.store(receipt_re != nullptr, std::memory_order_release);
    });
    return receipt_re ? 0 : -1;
}

void smpp_receipt_text(connectorchild_t *cc, QE *qe, vbuf_t *out) {
    connector_t *c = cc->connector;
    int flags1 = connector_getflags(c, CONNECTOR_FLAGS2);
    std::string id = client_id(c, qe);
    int status = qe_option_getint(qe, QRP_KEY_STATUS, QRP_STATUS_UNKNOWN);
    time_t start = qe_option_gettime(qe, QRP_KEY_STARTSECS, 0);
    time_t submit = qe_option_gettime(qe, QRP_KEY_SUBMITTS, start);
    time_t done = qe_option_gettime(qe, QRP_KEY_DONETS, start);
    vbuf_t sd, dd;
    vbuf_init0(&sd);
    vbuf_init0(&dd);
    // Both dates in the local zone: its variable is looked up once.
    const char *zone = getenv("TZ");
    smpp_print_localtime(&sd, submit, zone);
    smpp_print_localtime(&dd, done, zone);
    char err[16];
    if (status == QRP_STATUS_DELIVERED) {
        memcpy(err, "000", 4);
    } else {
        int code = qe_option_getint(qe, QRP_KEY_BUFFEREDSTATUS, 0);
        if (code == 0) code = qe_option_getint(qe, QRP_KEY_MESSAGE_ERROR, 0);
        snprintf(err, sizeof err, (flags1 & CONNECTOR_FLAG2_DLR_ERR_HEX) ? "%03x" : "%03d", code);
    }
    const char *stat = smpp_statustextfromqrp(status);
    int tlen = 0;
    const char *text = qe_option_get2(qe, QRP_KEY_SMPP_DLR_TEXT, &tlen);
    if (!text) text = "";
    if (tlen > 20) tlen = 20;
    std::string_view t(text, tlen < 0 ? strlen(text) : strnlen(text, size_t(tlen)));
    int layout = c->dlr_text_format >= 0 && c->dlr_text_format <= 7 ? c->dlr_text_format : 0;
    // The whole text stops at 255 bytes.
    char buf[255];
    const std::string_view s = vbuf_tostring(&sd), d = vbuf_tostring(&dd);
    const char *f = layouts[layout];
    size_t n;
    switch (layout) {
        case 0:
        case 2:
            n = fill_layout(buf, sizeof buf, f, {id, s, d, stat, err, t});
            break;
        case 1:
        case 7:
            n = fill_layout(buf, sizeof buf, f, {id, s, d, stat, err});
            break;
        case 3:
            n = fill_layout(buf, sizeof buf, f, {id, s, d, stat});
            break;
        case 4:
            n = fill_layout(buf, sizeof buf, f, {id, s, d, stat, t});
            break;
        case 5:
            n = fill_layout(buf, sizeof buf, f, {id, d, stat, err});
            break;
        default:
            n = fill_layout(buf, sizeof buf, f, {id, d, stat, err, t});
            break;
    }
    vbuf_append2(out, buf, int(n));
    vbuf_freeptr(&sd);
    vbuf_freeptr(&dd);
}

void smpp_set_network_error_code(connectorchild_t *cc, smpp_op_t *op, QE *qe) {
    int code = qe_option_getint(qe, QRP_KEY_NETWORK_ERROR, 0);
    if (code <= 0) code = qe_option_getint(qe, QRP_KEY_MESSAGE_ERROR, 0);
    if (code <= 0) return;
    SDLOG(cc, XLOG_DEBUG2, "%s: %s sending network_error_code %d\n", __func__, ccname(cc), code);
    vbuf_init(&op->network_error_code);
    vbuf_appendbyte(&op->network_error_code, 3);
    vbuf_appendbyte(&op->network_error_code, (code >> 8) & 0xFF);
    vbuf_appendbyte(&op->network_error_code, code & 0xFF);
}

void smpp_set_receipt_optionals(connectorthread_t *ct, smpp_op_t *op, QE *qe,
                                unsigned int command_id) {
    if (command_id == SMPP_DELIVER_SM || command_id == SMPP_DATA_SM) {
        op->message_state2 =
            smpp_statusfromqrp(qe_option_getint(qe, QRP_KEY_STATUS, QRP_STATUS_UNKNOWN));
        // The same id as the text's: with HEXID both are the one the client was given.
        if (qe_option_get(qe, QRP_KEY_MESSAGEIDIN)) {
            std::string id = client_id(ct->cc->connector, qe);
            sset(&op->receipted_message_id, id.c_str(), int(id.size()));
            vbuf_appendbyte(&op->receipted_message_id, 0);
        }
    }
    smpp_set_network_error_code(ct->cc, op, qe);
}

void smpp_update_id(connectorchild_t *cc, connector_t *target, QE *qe) {
    connector_t *c = cc->connector;
    // A client's message keeps the id the client was given whatever the connectors save: a
    // replace_sm finds the queued message by it, and a message moved later to a connector that
    // saves SMSC ids is recorded under it. Reports from an SMSC keep theirs.
    bool client_message =
        c && c->type == CONNECTOR_TYPE_INCOMING && qe_option_getint(qe, QRP_KEY_MSGTYPE, 1) == 1;
    if (!client_message &&
        !(connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_SAVE_SMSCIDS_IN) &&
        !(target && (connector_getflags(target, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_SAVE_SMSCIDS)))
        return;
    // The "0x" keeps a hexadecimal id from being read again as a decimal one ("FF" is no
    // number, "10" would be ten) when the receipt is written.
    if (connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_HEXID) {
        char b[24] = "0x";
        size_t n = 2 + upper_hex(b + 2, static_cast<unsigned long long>(qe_id_i(qe)));
        b[n] = 0;
        qe_option_replace(qe, QRP_KEY_MESSAGEIDIN, b);
    } else {
        // The id's text lives in the entry itself, apart from its options.
        qe_option_replace(qe, QRP_KEY_MESSAGEIDIN, qe_id_s(qe));
    }
}

void smpp_handle_dlr_body_normal(connectorchild_t *cc, dlrinfo_t *info) {
    std::string_view text(info->mess ? info->mess : "", info->mess ? size_t(info->messlen) : 0);
    if (text.size() <= 3 || text.substr(0, 3) != "id:") {
        SDLOG(cc, XLOG_DEBUG, "%s: %s message format doesn't match the normal SMPP format\n",
              __func__, ccname(cc));
        return;
    }
    int loglevel = receipt_loglevel(cc);
    std::string_view g[9];
    smpp_match_dlr_body(cc, text, g, loglevel);
    // Over-long fields stay unset: the id and the words have fixed bounds, the text not.
    if (g[1].size() > kMaxIdLen) info->refused_idlen = int32_t(g[1].size());
    for (int i = 1; i < 8; i++)
        if (g[i].size() > (i == 1 ? kMaxIdLen : kMaxWordLen)) g[i] = std::string_view();
    put(&info->keyword, g[1]);
    put(&info->statustext, g[4]);
    put(&info->err, g[5]);
    put(&info->infotext, g[8]);
    put(&info->mcc, g[6]);
    put(&info->mnc, g[7]);
    if (loglevel >= XLOG_DEBUG)
        SDLOG(cc, XLOG_DEBUG,
              "%s: %s got keyword %.*s, sdate %.*s, ddate %.*s, status `%.*s', err `%.*s', text "
              "`%.*s'\n",
              __func__, ccname(cc), int(g[1].size()), g[1].data(), int(g[2].size()), g[2].data(),
              int(g[3].size()), g[3].data(), int(g[4].size()), g[4].data(), int(g[5].size()),
              g[5].data(), int(g[8].size()), g[8].data());
    info->status = stat_word_normal(g[4]);
    if (info->status == 0) return;
    read_dates(cc, info, g[2], g[3]);
}

void smpp_handle_dlr_body(connectorchild_t *cc, dlrinfo_t *info) {
    smpp_handle_dlr_body_normal(cc, info);
    if (info->status == 0) handle_dlr_body_fixed(cc, info);
}

// Helpers of C++ types, in C++ linkage though this part of the file is in C linkage.
extern "C++" {
namespace {

// What taking a receipt in reads of its record: the reader's own record, or the lane's copy.
// Every text is followed by a NUL.
struct receipt_parts {
    const smpp_header_t *header;
    int message_state2;
    std::string_view payload, shortmessage, receipted_id, source, dest, nec, service_type;
    qrp_oh_t *oh;
};

std::string_view view(const vbuf_t &v) {
    return v.ptr ? std::string_view(v.ptr, v.len) : std::string_view("", 0);
}

// A text as far as its first NUL, as a C string reads it.
std::string c_text(std::string_view v) {
    return std::string(v.data(), strnlen(v.data(), v.size()));
}

int handle_receipt(connectorthread_t *ct, const receipt_parts &op, connectorresp_t *resp,
                   connectorchild_t *proxycc);

}  // namespace
}  // extern "C++"

// The lane's copy of a receipt: its texts one after another in buf, each with its NUL.
struct smpp_receipt_t {
    smpp_header_t header;
    int message_state2;
    enum { kPayload, kShortMessage, kReceiptedId, kSource, kDest, kNec, kServiceType, kTexts };
    uint32_t at[kTexts], len[kTexts];
    std::string buf;
    qrp_oh_t oh;

    std::string_view text(int i) const { return std::string_view(buf.data() + at[i], len[i]); }
};

smpp_receipt_t *smpp_receipt_copy(const smpp_op_t *from) {
    auto *r = new smpp_receipt_t;
    r->header = from->header;
    r->message_state2 = from->message_state2;
    const vbuf_t *texts[smpp_receipt_t::kTexts] = {
        &from->message_payload, &from->shortmessage, &from->receipted_message_id,
        &from->sourceaddr,      &from->destaddr,     &from->network_error_code,
        &from->service_type};
    size_t total = 0;
    for (const vbuf_t *t : texts) total += t->len + 1;
    r->buf.reserve(total);
    for (int i = 0; i < smpp_receipt_t::kTexts; i++) {
        std::string_view v = view(*texts[i]);
        r->at[i] = uint32_t(r->buf.size());
        r->len[i] = uint32_t(v.size());
        r->buf.append(v.data(), v.size());
        r->buf.push_back(0);
    }
    qrp_oh_init_empty(&r->oh);
    qrp_oh_t *oh = const_cast<qrp_oh_t *>(&from->oh);
    for (int i = 0; i < pbuf_size(&oh->options); i++) {
        auto *o = static_cast<qrp_option_t *>(pbuf_getat(&oh->options, i));
        if (o && !qrp_option_isdeleted(o)) qrp_oh_add0(&r->oh, qrp_option_dup(o));
    }
    return r;
}

void smpp_receipt_free(smpp_receipt_t *r) {
    if (!r) return;
    qrp_oh_destroy(&r->oh);
    delete r;
}

int smpp_receipt_take(connectorthread_t *ct, smpp_receipt_t *r, connectorresp_t *resp) {
    using R = smpp_receipt_t;
    receipt_parts p{&r->header,
                    r->message_state2,
                    r->text(R::kPayload),
                    r->text(R::kShortMessage),
                    r->text(R::kReceiptedId),
                    r->text(R::kSource),
                    r->text(R::kDest),
                    r->text(R::kNec),
                    r->text(R::kServiceType),
                    &r->oh};
    return handle_receipt(ct, p, resp, nullptr);
}

namespace {

void receipt_free(void *p) {
    smpp_receipt_free(static_cast<smpp_receipt_t *>(p));
}

// On the reader's lane: the receipt the reader decoded, taken in and answered as the reader
// would have.
void receipt_on_lane(connectorthread_t *ct, void *obj) {
    auto *r = static_cast<smpp_receipt_t *>(obj);
    char rarea[1024];
    smpp_op_t resp;
    smpp_op_init(&resp, rarea, sizeof rarea);
    resp.header.command_id = r->header.command_id | SMPP_RESP;
    resp.header.trn = r->header.trn;
    connectorresp_t cr = {0, nullptr, &resp};
    resp.header.command_status = smpp_receipt_take(ct, r, &cr);
    // A receipt that waits for its message's id is answered when it is taken.
    if (!cr.delayed) smpp_send_response(ct, &resp);
    smpp_op_clear(&resp);
}

}  // namespace

int smpp_receipt_handoff(connectorthread_t *ct, const smpp_op_t *op) {
    if (!ct || (ct->flags & CT_FLAG_LANE)) return 0;
    // The lane goes by the handset the receipt is about: the receipts of one message (an
    // intermediate report, then the final one) and those of the parts of a long message all
    // name it, so they are taken in by one lane in the order read, while a busy SMSC's
    // receipts spread over the lanes with its many handsets. Their ids would not keep the
    // parts together, and the text's id and the option's may differ in form.
    bool asis =
        (connector_getflags(ct->cc->connector, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_REVDLR_IN) != 0;
    const vbuf_t &handset = asis ? op->destaddr : op->sourceaddr;
    size_t key = std::hash<std::string_view>{}(std::string_view(handset.ptr, handset.len));
    smpp_receipt_t *copy = smpp_receipt_copy(op);
    if (cc_lane_post_obj(ct->cc, receipt_on_lane, copy, receipt_free, unsigned(key))) return 1;
    smpp_receipt_free(copy);
    return 0;
}

int smpp_handle_dlr(connectorthread_t *ct, smpp_op_t *op, const smpp_header_t *header,
                    connectorresp_t *resp, connectorchild_t *proxycc) {
    receipt_parts p{header,
                    op->message_state2,
                    view(op->message_payload),
                    view(op->shortmessage),
                    view(op->receipted_message_id),
                    view(op->sourceaddr),
                    view(op->destaddr),
                    view(op->network_error_code),
                    view(op->service_type),
                    &op->oh};
    return handle_receipt(ct, p, resp, proxycc);
}

extern "C++" {
namespace {

// The answer to a receipt that waited for its message's id (ctx: the command_id above the
// sequence number), written once the report it made was stored; status 0, as for any
// receipt taken without a proxy. A session that ended meanwhile gets none.
void answer_waited_receipt(connectorchild_t *cc, uint64_t ctx) {
    if (!cc || cc_isidle(cc)) return;
    char area[128];
    smpp_op_t resp;
    smpp_op_init(&resp, area, sizeof area);
    resp.header.command_id = unsigned(ctx >> 32) | SMPP_RESP;
    resp.header.trn = int(uint32_t(ctx));
    resp.header.command_status = 0;
    connectorthread_t *ct = connectorthread_create(cc, 0);
    ct_update2(ct, CT_UPDATE_STATES);
    if (ct->state != ZOTTHREADSTATE_NULL) ct->flags |= CT_FLAG_READER;
    // smpp_handle_dlr names receipt lines: tests/smsc/smpp-receipt.cpp looks for that prefix.
    SDLOG(cc, XLOG_DEBUG, "%s: %s answering receipt trn %d\n", "smpp_handle_dlr", ccname(cc),
          resp.header.trn);
    smpp_send_response(ct, &resp);
    connectorthread_free(ct);
    smpp_op_clear(&resp);
}

int handle_receipt(connectorthread_t *ct, const receipt_parts &op, connectorresp_t *resp,
                   connectorchild_t *proxycc) {
    // Its lines name the function the reader's own receipts come in by.
    const smpp_header_t *header = op.header;
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    dlrinfo_t *info = dlrinfo_create();
    std::string_view msg = !op.payload.empty() ? op.payload : op.shortmessage;
    // Read in place: the operation outlives every use of the record's text.
    info->mess = msg.data();
    info->messlen = int32_t(msg.size());
    SDLOG(cc, XLOG_DEBUG, "%s: %s message=\"%s\"\n", "smpp_handle_dlr", ccname(cc), info->mess);
    smpp_handle_dlr_body(cc, info);
    if (op.message_state2 > 0) {
        int st = smpp_statustoqrp(op.message_state2);
        // smpp_handle_dlr names receipt lines: tests/smsc/smpp-receipt.cpp looks for that prefix.
        SDLOG(cc, XLOG_DEBUG, "%s: %s SMPP status %d => QRP status %d\n", "smpp_handle_dlr",
              ccname(cc), op.message_state2, st);
        info->status = st;
    }
    if (info->status == 0) {
        vbuf_t line;
        vbuf_init0(&line);
        vbuf_append(&line, "unrecognized status `");
        vbuf_appendbuf(&line, &info->statustext);
        vbuf_append(&line, "' in DLR on connector `");
        vbuf_append(&line, c->name ? c->name : "");
        vbuf_append(&line, "'");
        vbuf_t user;
        vbuf_init0(&user);
        connector_get_username(cc, &user);
        if (user.len > 0) {
            vbuf_append(&line, " for user `");
            vbuf_appendbuf(&line, &user);
            vbuf_append(&line, "'");
        }
        periodic_entry(cc, XLOG_FAC_DLR | XLOG_DEBUG, &line);
        vbuf_freeptr(&user);
        vbuf_freeptr(&line);
        info->mess = nullptr;
        dlrinfo_free(info);
        return 0;
    }
    if (!(connector_getflags(c, CONNECTOR_FLAGS2) &
          CONNECTOR_FLAG2_DLR_IGNORE_RECEIPTED_MESSAGE_ID)) {
        std::string rid = c_text(op.receipted_id);
        if (!rid.empty() && rid.size() <= kMaxIdLen) sset(&info->keyword, rid.c_str());
        if (rid.size() > kMaxIdLen) info->refused_idlen = int32_t(rid.size());
    }
    // The id is read as it stands, HEXID or not: HEXID is for an SMSC that answers with a
    // hexadecimal id (kept in decimal, smpp_hex_to_decimal) and names the message in decimal
    // in its receipts.
    bool asis = (connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_REVDLR_IN) != 0;
    std::string source = c_text(asis ? op.source : op.dest);
    std::string dest = c_text(asis ? op.dest : op.source);
    if (op.nec.size() == 3) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(op.nec.data());
        info->network_error = (p[1] << 8) | p[2];
        SDLOG(cc, XLOG_DEBUG2, "%s: %s got network error code %d\n", "smpp_handle_dlr", ccname(cc),
              info->network_error);
    }
    info->oh = op.oh;
    sset(&info->service_type, op.service_type.data());
    info->delayed = &resp->delayed;
    if (proxycc) {
        info->post_response = smpp_post_response;
        info->proxydata = smpp_pd_create(cc, header->command_id, header->trn);
    }
    // The report record goes to the tracking, which takes it (and the text pointer dies
    // with this call, after which nothing reads it). Without a proxy, a receipt that comes
    // before the submit_sm_resp of its message may wait for the id it names, unanswered, so
    // that the SMSC keeps it until it is taken.
    if (!proxycc) {
        uint64_t ctx = (uint64_t(header->command_id) << 32) | uint32_t(header->trn);
        int rc = dlr_extract_and_send_or_hold(cc, source.c_str(), dest.c_str(), info,
                                              answer_waited_receipt, ctx);
        resp->delayed = rc == DLR_HELD ? 1 : 0;
        return 0;
    }
    if (dlr_extract_and_send(cc, source.c_str(), dest.c_str(), info, nullptr) > 0) {
        resp->delayed = 1;
        return 0;
    }
    resp->delayed = 0;
    return SMPP_ESME_RINVMSGID;
}

}  // namespace
}  // extern "C++"

}  // extern "C"
