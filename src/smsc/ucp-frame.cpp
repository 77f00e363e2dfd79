// UCP frames: the operation record, the header, the field lists of every operation the
// reader accepts, the checksum, the writers of requests and of ACK/NACK responses, and the
// PDU log line. Everything here works over byte buffers; only ucp_read_operation touches a
// connection.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "connectors/connector-log.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/pool.h"
#include "foundation/vbufenc.h"
#include "smsc/smpp-private.h"
#include "smsc/ucp.h"

namespace {

// Field lists in frame order, ended by -1; 0 marks a position read and thrown away.
const int call_input_params[] = {1, 2, 3, 19, 21, -1};
const int call_input_supp_params[] = {1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 11, 12, 19, 21, -1};
const int sms_msg_transfer_params[] = {1, 2, 3, 4, 0, 7, 11, 12, 13, 21, -1};
const int mt_alert_params[] = {1, 7, -1};
const int op5x_params[] = {1,  2,  3, 4,  5,  6,  7, 8,  9, 10, 11, 12, 13, 14, 15, 16, 17,
                           18, 19, 0, 21, 22, 23, 0, 25, 0, 0,  0,  29, 30, 31, 0,  0,  -1};
const int op60_params[] = {2, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, -1};
const int submit_resp_params[] = {32, 99, -1};
const int nak_params[] = {33, 34, -1};
const int adc_scts_params[] = {99, -1};
const int sm_params[] = {34, -1};
const int no_params[] = {-1};

const char *const field_names[47] = {
    nullptr, "ADC",  "OADC", "AC",   "NRQ",  "NADC", "NT",   "NPID", "LRQ",   "LRAD",
    "LPID",  "DD",   "DDT",  "VP",   "RPID", "SCTS", "DST",  "RSN",  "DSCTS", "MT",
    "NB",    "MSG",  "MMS",  "PR",   "DCS",  "MCLS", "RPI",  "CPG",  "RPLY",  "OTOA",
    "HPLMN", "XSER", "MVP",  "EC",   "SM",   "OTON", "ONPI", "STYP", "PWD",   "NPWD",
    "VERS",  "LADC", "LTON", "LNPI", "OPID", "RES1", "RES2"};

int *int_member(ucp_op_t *op, int field) {
    switch (field) {
        case UCP_FIELD_NRQ:
            return &op->field_nrq;
        case UCP_FIELD_NT:
            return &op->field_nt;
        case UCP_FIELD_LRQ:
            return &op->field_lrq;
        case UCP_FIELD_DD:
            return &op->field_dd;
        case UCP_FIELD_DST:
            return &op->field_dst;
        case UCP_FIELD_MT:
            return &op->field_mt;
        case UCP_FIELD_PR:
            return &op->field_pr;
        case UCP_FIELD_MCLS:
            return &op->field_mcls;
        case UCP_FIELD_EC:
            return &op->field_ec;
        case UCP_FIELD_STYP:
            return &op->field_styp;
        default:
            return nullptr;
    }
}

vbuf_t *text_member(ucp_op_t *op, int field) {
    switch (field) {
        case UCP_FIELD_ADC:
            return &op->field_adc;
        case UCP_FIELD_OADC:
            return &op->field_oadc;
        case UCP_FIELD_AC:
            return &op->field_ac;
        case UCP_FIELD_NADC:
            return &op->field_nadc;
        case UCP_FIELD_NPID:
            return &op->field_npid;
        case UCP_FIELD_LRAD:
            return &op->field_lrad;
        case UCP_FIELD_LPID:
            return &op->field_lpid;
        case UCP_FIELD_DDT:
            return &op->field_ddt;
        case UCP_FIELD_VP:
            return &op->field_vp;
        case UCP_FIELD_RPID:
            return &op->field_rpid;
        case UCP_FIELD_SCTS:
            return &op->field_scts;
        case UCP_FIELD_RSN:
            return &op->field_rsn;
        case UCP_FIELD_DSCTS:
            return &op->field_dscts;
        case UCP_FIELD_MSG:
            return &op->field_msg;
        case UCP_FIELD_OTOA:
            return &op->field_otoa;
        case UCP_FIELD_HPLMN:
            return &op->field_hplmn;
        case UCP_FIELD_XSER:
            return &op->field_xser;
        case UCP_FIELD_MVP:
            return &op->field_mvp;
        case UCP_FIELD_SM:
            return &op->field_sm;
        case UCP_FIELD_PWD:
            return &op->field_pwd;
        default:
            return nullptr;
    }
}

const int *request_list(int operation) {
    switch (operation) {
        case UCP_OP_CALL_INPUT:
            return call_input_params;
        case UCP_OP_CALL_INPUT_SUPP:
            return call_input_supp_params;
        case UCP_OP_SMS_MSG_TRANSFER:
            return sms_msg_transfer_params;
        case UCP_OP_MT_ALERT:
            return mt_alert_params;
        case UCP_OP_SESSION_MANAGEMENT:
            return op60_params;
        default:
            return operation >= 50 && operation <= 59 ? op5x_params : nullptr;
    }
}

const int *ack_list(int operation) {
    switch (operation) {
        case UCP_OP_CALL_INPUT:
        case UCP_OP_CALL_INPUT_SUPP:
            return adc_scts_params;
        case UCP_OP_MT_ALERT:
        case UCP_OP_SESSION_MANAGEMENT:
        case UCP_OP_PROVISIONING_ACTIONS:
            return sm_params;
        case UCP_OP_SUBMIT_SHORT_MESSAGE:
        case UCP_OP_DELIVERY_SHORT_MESSAGE:
            return submit_resp_params;
        default:
            return no_params;
    }
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Frame building appends field after field to storage that nearly always has room (the
// caller's area): these append in place while it does and take the general path otherwise.
inline bool has_room(const vbuf_t *d, uint32_t n) {
    return d->ptr && d->maxlen == 0 && uint64_t(d->len) + n + 1 < d->size;
}

inline void put_bytes(vbuf_t *d, const char *s, uint32_t n) {
    if (n == 0) return;
    if (!has_room(d, n)) {
        vbuf_append2(d, s, int(n));
        return;
    }
    memcpy(d->ptr + d->len, s, n);
    d->len += n;
    d->ptr[d->len] = 0;
}

inline void put_byte(vbuf_t *d, char c) {
    if (!has_room(d, 1)) {
        vbuf_appendbyte(d, c);
        return;
    }
    d->ptr[d->len++] = c;
    d->ptr[d->len] = 0;
}

inline void put_uint(vbuf_t *d, int value) {
    if (value < 0) {
        vbuf_appendint(d, value);
        return;
    }
    char digits[12];
    char *p = digits + sizeof digits;
    do {
        *--p = char('0' + value % 10);
        value /= 10;
    } while (value > 0);
    put_bytes(d, p, uint32_t(digits + sizeof digits - p));
}

void put_field(vbuf_t *d, const vbuf_t *v) {
    if (v->len > 0) put_bytes(d, v->ptr, v->len);
    put_byte(d, '/');
}

void put_int_if(vbuf_t *d, int value, bool cond) {
    if (cond) put_uint(d, value);
    put_byte(d, '/');
}

void put_empty(vbuf_t *d, int n = 1) {
    for (int i = 0; i < n; i++) put_byte(d, '/');
}

// Operations 50 to 59 field by field through the checked appends: for storage that cannot be
// made large enough at once.
void encode_op5x_general(ucp_op_t *op, vbuf_t *d) {
    ucp_op_encode_addresses(op, d);
    put_int_if(d, op->field_nrq, op->field_nrq > 0);
    put_field(d, &op->field_nadc);
    put_int_if(d, op->field_nt, op->field_nt > 0);
    put_field(d, &op->field_npid);
    put_int_if(d, op->field_lrq, op->field_lrq > 0);
    put_field(d, &op->field_lrad);
    put_field(d, &op->field_lpid);
    put_int_if(d, op->field_dd, op->field_dd > 0);
    put_field(d, &op->field_ddt);
    put_field(d, &op->field_vp);
    put_field(d, &op->field_rpid);
    put_field(d, &op->field_scts);
    put_int_if(d, op->field_dst, op->field_dst >= 0);
    put_field(d, &op->field_rsn);
    put_field(d, &op->field_dscts);
    put_int_if(d, op->field_mt, op->field_mt >= 0);
    if (op->field_nb >= 0) vbuf_appendint0(d, op->field_nb, 4);
    put_byte(d, '/');
    put_field(d, &op->field_msg);
    put_empty(d);  // MMS
    put_int_if(d, op->field_pr, op->field_pr > 0);
    put_empty(d);  // DCS
    put_int_if(d, op->field_mcls, op->field_mcls >= 0);
    put_field(d, &op->field_rpi);
    put_empty(d, 2);  // CPG, RPLY
    put_field(d, &op->field_otoa);
    put_empty(d);  // HPLMN
    put_field(d, &op->field_xser);
    put_empty(d, 2);
}

// Writes fields into storage made large enough beforehand.
struct raw_writer {
    char *p;
    void field(const vbuf_t *v) {
        if (v->len > 0) {
            memcpy(p, v->ptr, v->len);
            p += v->len;
        }
        *p++ = '/';
    }
    // A number that is never negative where written, with at least width digits.
    void number_if(int value, bool cond, int width = 1) {
        if (cond) {
            char digits[12];
            char *q = digits + sizeof digits;
            unsigned u = unsigned(value);
            do {
                *--q = char('0' + u % 10);
                u /= 10;
            } while (u > 0 || digits + sizeof digits - q < width);
            size_t n = size_t(digits + sizeof digits - q);
            memcpy(p, q, n);
            p += n;
        }
        *p++ = '/';
    }
    void slashes(int n) {
        for (int i = 0; i < n; i++) *p++ = '/';
    }
};

// The text of a header as the peer wrote it: every character of an accepted header is fixed
// by the values read from it.
// "%02d/%05d/%c/%02d/" of a header into out (32 bytes); its length. Written by hand: it is on
// every frame both ways, and printf costs more than the rest of a short frame.
int format_header(char *out, int trn, int length, char o_r, int operation) {
    if (trn < 0 || trn > 99 || length < 0 || length > 99999 || operation < 0 || operation > 99)
        return snprintf(out, 32, "%02d/%05d/%c/%02d/", trn, length, o_r, operation);
    char *p = out;
    *p++ = char('0' + trn / 10);
    *p++ = char('0' + trn % 10);
    *p++ = '/';
    for (int div = 10000; div > 0; div /= 10) *p++ = char('0' + length / div % 10);
    *p++ = '/';
    *p++ = o_r;
    *p++ = '/';
    *p++ = char('0' + operation / 10);
    *p++ = char('0' + operation % 10);
    *p++ = '/';
    *p = 0;
    return int(p - out);
}

int header_sum(const ucp_header_t *h, int length) {
    char text[32];
    int n = format_header(text, h->trn, length, h->o_r, h->operation);
    return ucp_checksum(text, size_t(n));
}

// The free function of option holders, taken once from a holder made the ordinary way.
pbuf_freefunc_t holder_free() {
    static const pbuf_freefunc_t f = [] {
        qrp_oh_t t;
        qrp_oh_init(&t, 1);
        pbuf_freefunc_t g = t.options.func_free;
        qrp_oh_destroy(&t);
        return g;
    }();
    return f;
}

// A text field as vbuf_init0 leaves it, copied instead of set up one call at a time.
const vbuf_t &empty_field() {
    static const vbuf_t v = [] {
        vbuf_t x;
        vbuf_init0(&x);
        return x;
    }();
    return v;
}

// The text fields by their place in the record: set up and released on every frame both ways,
// so walked without building a list of pointers each time.
constexpr size_t text_field_offsets[] = {
    offsetof(ucp_op_t, field_ac),    offsetof(ucp_op_t, field_adc),
    offsetof(ucp_op_t, field_ddt),   offsetof(ucp_op_t, field_dscts),
    offsetof(ucp_op_t, field_hplmn), offsetof(ucp_op_t, field_lpid),
    offsetof(ucp_op_t, field_lrad),  offsetof(ucp_op_t, field_msg),
    offsetof(ucp_op_t, field_mvp),   offsetof(ucp_op_t, field_nadc),
    offsetof(ucp_op_t, field_npid),  offsetof(ucp_op_t, field_oadc),
    offsetof(ucp_op_t, field_onpi),  offsetof(ucp_op_t, field_otoa),
    offsetof(ucp_op_t, field_oton),  offsetof(ucp_op_t, field_pwd),
    offsetof(ucp_op_t, field_rpi),   offsetof(ucp_op_t, field_rpid),
    offsetof(ucp_op_t, field_rsn),   offsetof(ucp_op_t, field_scts),
    offsetof(ucp_op_t, field_sm),    offsetof(ucp_op_t, field_vers),
    offsetof(ucp_op_t, field_vp),    offsetof(ucp_op_t, field_xser)};

inline vbuf_t *field_at(ucp_op_t *op, size_t off) {
    return reinterpret_cast<vbuf_t *>(reinterpret_cast<char *>(op) + off);
}

}  // namespace

extern "C" {

const int ucp_binaryfields[] = {-1};

const char *ucp_opname(int operation) {
    switch (operation) {
        case 1:
            return "CALL_INPUT";
        case 2:
            return "CALL_INPUT_MULTI";
        case 3:
            return "CALL_INPUT_SUPP";
        case 30:
            return "SMS_MSG_TRANSFER";
        case 31:
            return "MT_ALERT";
        case 51:
            return "SUBMIT_SHORT_MESSAGE";
        case 52:
            return "DELIVERY_SHORT_MESSAGE";
        case 53:
            return "DELIVERY_NOTIFICATION";
        case 54:
            return "MODIFY_SHORT_MESSAGE";
        case 55:
            return "INQUIRY_MESSAGE";
        case 56:
            return "DELETE_MESSAGE";
        case 57:
            return "RESPONSE_INQUIRY_MESSAGE";
        case 58:
            return "RESPONSE_DELETE_MESSAGE";
        case 60:
            return "SESSION_MANAGEMENT";
        case 61:
            return "PROVISIONING_ACTIONS";
        case 95:
            return "SUBSCRIBER_INFO";
        case 96:
            return "CHARGING_INFORMATION";
        case 99:
            return "PROTOCOL_VERSION";
        default:
            return "UNKNOWN";
    }
}

const char *ucp_fieldname(int field) {
    if (field < 1 || field > 46) return nullptr;
    return field_names[field];
}

void ucp_op_init(ucp_op_t *op, char *buf, size_t size) {
    // Everything before the text fields is zero but the numbers that mean "absent" as -1.
    memset(op, 0, offsetof(ucp_op_t, field_ac));
    op->field_dst = op->field_lrq = op->field_mcls = op->field_mt = op->field_nb = op->field_nt =
        op->field_opid = -1;
    // The holder of fields without a member gets storage with its first option: most frames
    // have none, and a record is set up for every read and every frame written.
    op->oh.options.chunksize = 4;
    op->oh.options.func_free = holder_free();
    const vbuf_t &empty = empty_field();
    for (size_t off : text_field_offsets) {
        vbuf_t *v = field_at(op, off);
        *v = empty;
        v->ptr = v->abuf;
    }
    vbuf_initbuf(&op->data, buf, size);
}

void ucp_op_clear(ucp_op_t *op) {
    if (!op) return;
    // A holder that never got an option has nothing to release.
    if (op->oh.options.ptr || op->oh.options.used) qrp_oh_destroy(&op->oh);
    auto release = [](vbuf_t *v) {
        // Only heap storage needs the call; the rest is left as vbuf_freeptr leaves it.
        if (v->ptr && v->ptr != v->abuf && !(v->flags & VBUF_NOTOWNED)) {
            vbuf_freeptr(v);
        } else {
            v->ptr = nullptr;
            v->len = v->size = 0;
            v->flags &= ~VBUF_NOTOWNED;
        }
    };
    for (size_t off : text_field_offsets) release(field_at(op, off));
    release(&op->data);
}

int ucp_checksum(const void *bytes, size_t len) {
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    unsigned sum = 0;
    for (size_t i = 0; i < len; i++) sum += p[i];
    return int(sum & 0xFF);
}

/* Reading -------------------------------------------------------------------------------- */

int ucp_parse_header(connectorchild_t *cc, const char *b, ucp_op_t *op) {
    for (int i = 0; i < UCP_HEADER_SIZE; i++) {
        unsigned char c = static_cast<unsigned char>(b[i]);
        if (c < 0x20 || c > 0x7E) {
            vbuf_t hex;
            vbuf_init0(&hex);
            vbuf_appendhex2(&hex, b, UCP_HEADER_SIZE);
            vbuf_toupper(&hex);
            SLOG(cc, XLOG_WARNING, "%s: %s corrupted UCP header at pos %d: %s\n", __func__,
                 ccname(cc), i, vbuf_tostring(&hex));
            vbuf_freeptr(&hex);
            // The session ends here: its end is kuvd's doing, not the peer's.
            cc_note_end(cc, "closed by kuvd: a corrupted UCP header");
            return -2;
        }
    }
    for (int pos : {2, 8, 10, 13}) {
        if (b[pos] != '/') {
            SLOG(cc, XLOG_DEBUG, "%s: %s missing slash at pos %d: %.*s\n", __func__, ccname(cc),
                 pos, UCP_HEADER_SIZE, b);
            cc_note_end(cc, "closed by kuvd: a corrupted UCP header");
            return -2;
        }
    }
    // Transaction and operation numbers index tables of 100 slots: only two digits will do.
    for (int pos : {0, 1, 3, 4, 5, 6, 7, 11, 12}) {
        if (!is_digit(b[pos])) {
            SLOG(cc, XLOG_DEBUG, "%s: %s not a digit at pos %d: %.*s\n", __func__, ccname(cc), pos,
                 UCP_HEADER_SIZE, b);
            cc_note_end(cc, "closed by kuvd: a corrupted UCP header");
            return -2;
        }
    }
    int len = 0;
    for (int i = 3; i <= 7; i++) len = len * 10 + (b[i] - '0');
    op->header.trn = (b[0] - '0') * 10 + (b[1] - '0');
    op->header.operation = (b[11] - '0') * 10 + (b[12] - '0');
    op->header.o_r = b[9];
    op->header.datalen = len;
    if (len < UCP_MIN_LENGTH || len > UCP_MAX_LENGTH) {
        SLOG(cc, XLOG_DEBUG, "%s: %s length %d out of bounds: %.*s\n", __func__, ccname(cc), len,
             UCP_HEADER_SIZE, b);
        cc_note_end(cc, "closed by kuvd: a UCP frame length out of bounds");
        return -2;
    }
    SLOG(cc, XLOG_DEBUG, "%s: %s trn=%d len=%d o_r=%c operation=%d\n", __func__, ccname(cc),
         op->header.trn, len, op->header.o_r, op->header.operation);
    return 0;
}

void ucp_parse_sm(const char *text, int len, vbuf_t *recipient, vbuf_t *scts) {
    vbuf_init(recipient);
    vbuf_init(scts);
    const char *colon = static_cast<const char *>(memchr(text, ':', size_t(len)));
    if (!colon) return;
    vbuf_append2(recipient, text, int(colon - text));
    vbuf_append2(scts, colon + 1, int(text + len - colon - 1));
}

int ucp_getfield(const char **pos, const char *end, ucp_op_t *op, int field) {
    const char *p = *pos;
    if (p >= end) return -1;
    const char *q = p;
    while (q < end && *q != '/' && *q != 0) q++;
    int n = int(q - p);
    *pos = (q < end && *q == '/') ? q + 1 : q;
    if (n == 0 || field <= 0) return 0;
    if (field == UCP_FIELD_ACK) {
        op->a_or_n = p[0];
        return 0;
    }
    if (field == UCP_FIELD_ADC_SCTS) {
        ucp_parse_sm(p, n, &op->field_adc, &op->field_scts);
        return 0;
    }
    if (int *iv = int_member(op, field)) {
        char num[24];
        int k = n < int(sizeof num) - 1 ? n : int(sizeof num) - 1;
        memcpy(num, p, size_t(k));
        num[k] = 0;
        long v = strtol(num, nullptr, 10);
        // A value beyond an int is no number the fields carry.
        *iv = (v > 0x7fffffffL || v < -0x7fffffffL) ? 0 : int(v);
        return 0;
    }
    if (vbuf_t *tv = text_member(op, field)) {
        vbuf_init(tv);
        vbuf_append2(tv, p, n);
        return 0;
    }
    qrp_option_add2(&op->oh, field, p, n);
    return 0;
}

int ucp_parse_fields(ucp_op_t *op, const char **pos, const char *end, const int *list) {
    for (; *list != -1; list++) {
        int rc = ucp_getfield(pos, end, op, *list);
        if (rc != 0) return rc;
    }
    return 0;
}

int ucp_parse_data(connectorchild_t *cc, ucp_op_t *op, const char *body, int len) {
    int length = op->header.datalen;
    int n = len;
    if (n > 0 && body[n - 1] == UCP_ETX) n--;
    if (n < 2) {
        op->header.datalen = 0;
        return UCP_READ_BADFIELDS;
    }
    int hi = hexval(body[n - 2]), lo = hexval(body[n - 1]);
    n -= 2;
    op->header.datalen = n;
    int want = (header_sum(&op->header, length) + ucp_checksum(body, size_t(n))) & 0xFF;
    if (hi < 0 || lo < 0 || hi * 16 + lo != want) {
        SLOG(cc, XLOG_WARNING, "%s: %s checksum %c%c of trn %d operation %d does not match %02X\n",
             __func__, ccname(cc), body[n], body[n + 1], op->header.trn, op->header.operation,
             want);
        return UCP_READ_BADSUM;
    }
    // The field part goes into data (it may already be there, read in place).
    if (body == op->data.ptr) {
        op->data.len = uint32_t(n);
        op->data.ptr[n] = 0;
    } else {
        vbuf_init(&op->data);
        vbuf_append2(&op->data, body, n);
    }
    const char *start = op->data.ptr ? op->data.ptr : "";
    const char *end = start + n;
    if (op->header.operation == UCP_OP_SESSION_MANAGEMENT && op->header.o_r == 'O')
        SLOG(cc, XLOG_DEBUG, "%s: %s operation=%d o_r=%c len %d\n", __func__, ccname(cc),
             op->header.operation, op->header.o_r, n);
    else
        SLOG(cc, XLOG_DEBUG, "%s: %s operation=%d o_r=%c len %d body `%.*s'\n", __func__,
             ccname(cc), op->header.operation, op->header.o_r, n, n, start);
    const char *pos = start;
    if (op->header.o_r == 'R') {
        if (n == 0) return UCP_READ_BADFIELDS;
        if (ucp_getfield(&pos, end, op, UCP_FIELD_ACK) != 0) return UCP_READ_BADFIELDS;
        const int *list = op->a_or_n == 'A' ? ack_list(op->header.operation) : nak_params;
        return ucp_parse_fields(op, &pos, end, list) == 0 ? 0 : UCP_READ_BADFIELDS;
    }
    const int *list = request_list(op->header.operation);
    if (!list) return UCP_READ_UNSUPPORTED;
    return ucp_parse_fields(op, &pos, end, list) == 0 ? 0 : UCP_READ_BADFIELDS;
}

int ucp_frame_decode(connectorchild_t *cc, const void *buf, size_t len, ucp_op_t *op,
                     size_t *used) {
    const char *b = static_cast<const char *>(buf);
    const char *stx = static_cast<const char *>(memchr(b, UCP_STX, len));
    *used = stx ? size_t(stx - b) : len;
    if (!stx) return 1;
    size_t off = size_t(stx - b) + 1;
    if (len - off < UCP_HEADER_SIZE) return 1;
    int rc = ucp_parse_header(cc, b + off, op);
    if (rc != 0) {
        *used = off + UCP_HEADER_SIZE;
        return -2;
    }
    size_t body = size_t(op->header.datalen) - 13;
    if (len - off - UCP_HEADER_SIZE < body) return 1;
    *used = off + UCP_HEADER_SIZE + body;
    return ucp_parse_data(cc, op, b + off + UCP_HEADER_SIZE, int(body));
}

int ucp_read_header(connectorchild_t *cc, ucp_op_t *op, deadline_t *deadline) {
    SLOG(cc, XLOG_DEBUG2, "%s: %s enter\n", __func__, ccname(cc));
    if (!cc || !cc->FD) return -2;
    int r = fd_skip_until(cc->FD, UCP_STX, deadline);
    if (r < 0) {
        SLOG(cc, XLOG_DEBUG2, "%s: %s Read failed (%d), errno %d\n", __func__, ccname(cc), r,
             errno);
        return r;
    }
    // The STX is taken: a header that follows it must not be lost to a deadline that ends
    // in between (the rest of its frame would be passed over on the way to the next STX).
    // It gets a second of its own, as the body does.
    deadline_t own;
    deadline_init_usecs(1, 0, &own);
    char area[32];
    vbuf_t hdr;
    vbuf_initbuf(&hdr, area, sizeof area);
    int missing = cc_interruptable_read(cc, &hdr, UCP_HEADER_SIZE, &own);
    if (missing != 0) {
        vbuf_freeptr(&hdr);
        return missing < 0 ? missing : -1;
    }
    SLOG(cc, XLOG_DEBUG, "%s: %s <%.*s>\n", __func__, ccname(cc), UCP_HEADER_SIZE, hdr.ptr);
    int rc = ucp_parse_header(cc, hdr.ptr, op);
    vbuf_freeptr(&hdr);
    return rc;
}

}  // extern "C"

namespace {

// The body of a frame whose header op holds, read from the connection: it follows its header
// at once, so it gets a second of its own however late in the caller's deadline the header came.
int read_body(connectorchild_t *cc, ucp_op_t *op) {
    int want = op->header.datalen - 13;
    deadline_t body;
    deadline_init_usecs(1, 0, &body);
    vbuf_init(&op->data);
    int missing = cc_interruptable_read(cc, &op->data, want, &body);
    SLOG(cc, XLOG_DEBUG2, "%s: %s fd_read_until max %d returned %d\n", __func__, ccname(cc), want,
         missing < 0 ? missing : want - missing);
    if (missing < 0) return missing;
    if (missing > 0) return -1;
    return ucp_parse_data(cc, op, op->data.ptr, int(op->data.len));
}

// The record is set up only once a frame has begun: a reader that finds nothing by its
// deadline (most turns of an idle one) then costs no set-up and no clearing.
void set_up(ucp_op_t *op, char *buf, size_t size, int *ready) {
    if (*ready) return;
    ucp_header_t h = op->header;
    ucp_op_init(op, buf, size);
    op->header = h;
    *ready = 1;
}

// A frame that starts at the front of what the connection has already buffered (the usual
// case when answers stream in) is parsed where it lies, without the waiting read loop.
// 0 when the front holds no whole header (nothing taken: the caller reads as usual); else 1
// with *rc, and *more set when only the header was there and the body is still to be read.
int take_buffered_frame(connectorchild_t *cc, ucp_op_t *op, char *buf, size_t size, int *ready,
                        int *rc, bool *more) {
    kuvsocket_ref_t ref(fd_fb_get(cc->FD));
    KUVSocket *fb = ref.get();
    if (!fb) return 0;
    int avail = fb->n - fb->rinx;
    const char *p = reinterpret_cast<const char *>(fb->rbuf + fb->rinx);
    if (avail < 1 + UCP_HEADER_SIZE || p[0] != UCP_STX) return 0;
    SLOG(cc, XLOG_DEBUG, "%s: %s <%.*s>\n", __func__, ccname(cc), UCP_HEADER_SIZE, p + 1);
    *rc = ucp_parse_header(cc, p + 1, op);
    int body = *rc == 0 ? op->header.datalen - 13 : 0;
    int used = 1 + UCP_HEADER_SIZE;
    if (*rc == 0) {
        set_up(op, buf, size, ready);
        if (avail - used >= body) {
            *rc = ucp_parse_data(cc, op, p + used, body);
            used += body;
        } else {
            *more = true;
        }
    }
    fb->rinx += used;
    if (fb->rinx == fb->n) fb->n = fb->rinx = 0;
    return 1;
}

}  // namespace

extern "C" {

int ucp_read_frame(connectorchild_t *cc, ucp_op_t *op, char *buf, size_t size, deadline_t *deadline,
                   int *ready) {
    if (!cc || !cc->FD) return -2;
    int rc = 0;
    bool more = false;
    if (!take_buffered_frame(cc, op, buf, size, ready, &rc, &more)) {
        rc = ucp_read_header(cc, op, deadline);
        if (rc != 0) return rc;
        set_up(op, buf, size, ready);
        more = true;
    }
    return more ? read_body(cc, op) : rc;
}

int ucp_read_operation(connectorchild_t *cc, ucp_op_t *op, deadline_t *deadline) {
    // The caller's record is set up already.
    int ready = 1;
    return ucp_read_frame(cc, op, nullptr, 0, deadline, &ready);
}

/* Writing -------------------------------------------------------------------------------- */

void ucp_build_header(vbuf_t *out, const ucp_header_t *h, int length) {
    char text[32];
    int n = format_header(text, h->trn % 100, length, h->o_r ? h->o_r : 'O', h->operation % 100);
    put_bytes(out, text, uint32_t(n));
}

void ucp_op_build_record(ucp_header_t *header, vbuf_t *out, const vbuf_t *fields) {
    int flen = fields ? int(fields->len) : 0;
    header->datalen = flen;
    // STX, header, fields, checksum and ETX: room for all of it at once.
    vbuf_ensure(out, flen + 64);
    put_byte(out, UCP_STX);
    size_t start = out->len;
    ucp_build_header(out, header, flen + 16);
    if (flen > 0) put_bytes(out, fields->ptr, uint32_t(flen));
    int sum = ucp_checksum(out->ptr + start, out->len - start);
    char tail[3] = {vbuf_hex[2 * sum], vbuf_hex[2 * sum + 1], UCP_ETX};
    put_bytes(out, tail, 3);
}

void ucp_append_ack(ucp_op_t *op, vbuf_t *d) {
    int o = op->header.operation;
    bool short_ack = o <= 29 || o == 31 || (o >= 60 && o <= 69);
    if (short_ack)
        put_bytes(d, "A/", 2);
    else
        put_bytes(d, "A//", 3);
    if (o == 1 || o == 3 || o == 30 || o == 51 || o == 52) {
        put_bytes(d, op->field_adc.ptr, op->field_adc.len);
        put_byte(d, ':');
        put_bytes(d, op->field_scts.ptr, op->field_scts.len);
    }
    put_byte(d, '/');
}

void ucp_op_encode_addresses(ucp_op_t *op, vbuf_t *d) {
    put_field(d, &op->field_adc);
    put_field(d, &op->field_oadc);
    put_field(d, &op->field_ac);
}

void ucp_op_encode_message(ucp_op_t *op, vbuf_t *d) {
    put_int_if(d, op->field_mt, op->field_mt >= 0);
    put_field(d, &op->field_msg);
}

void ucp_op_encode_call_input(ucp_op_t *op, vbuf_t *d) {
    ucp_op_encode_addresses(op, d);
    ucp_op_encode_message(op, d);
}

void ucp_op_encode_call_input_supp(ucp_op_t *op, vbuf_t *d) {
    ucp_op_encode_addresses(op, d);
    put_bytes(d, "0/////////", 10);
    put_int_if(d, op->field_dd, op->field_dd > 0);
    put_field(d, &op->field_ddt);
    ucp_op_encode_message(op, d);
}

void ucp_op_encode_msg_transfer(ucp_op_t *op, vbuf_t *d) {
    ucp_op_encode_addresses(op, d);
    put_int_if(d, op->field_nrq, op->field_nrq > 0);
    put_field(d, &op->field_nadc);
    put_field(d, &op->field_npid);
    put_int_if(d, op->field_dd, op->field_dd > 0);
    put_field(d, &op->field_ddt);
    put_field(d, &op->field_vp);
    put_field(d, &op->field_msg);
}

void ucp_op_encode_mt_alert(ucp_op_t *op, vbuf_t *d) {
    put_field(d, &op->field_adc);
    put_field(d, &op->field_npid);
}

void ucp_op_encode_op5x(ucp_op_t *op, vbuf_t *d) {
    // The commonest frame of all: room for every field is made once and the fields are
    // written straight into it.
    const vbuf_t *texts[] = {&op->field_adc,   &op->field_oadc, &op->field_ac,   &op->field_nadc,
                             &op->field_npid,  &op->field_lrad, &op->field_lpid, &op->field_ddt,
                             &op->field_vp,    &op->field_rpid, &op->field_scts, &op->field_rsn,
                             &op->field_dscts, &op->field_msg,  &op->field_rpi,  &op->field_otoa,
                             &op->field_xser};
    uint64_t need = 33 + 9 * 11;  // the slashes, and the digits of nine numbers at most
    for (const vbuf_t *v : texts) need += v->len;
    if (need > 0x7fffffff || vbuf_ensure(d, int(need)) < 0 || !d->ptr || d->maxlen) {
        encode_op5x_general(op, d);
        return;
    }
    raw_writer w{d->ptr + d->len};
    w.field(&op->field_adc);
    w.field(&op->field_oadc);
    w.field(&op->field_ac);
    w.number_if(op->field_nrq, op->field_nrq > 0);
    w.field(&op->field_nadc);
    w.number_if(op->field_nt, op->field_nt > 0);
    w.field(&op->field_npid);
    w.number_if(op->field_lrq, op->field_lrq > 0);
    w.field(&op->field_lrad);
    w.field(&op->field_lpid);
    w.number_if(op->field_dd, op->field_dd > 0);
    w.field(&op->field_ddt);
    w.field(&op->field_vp);
    w.field(&op->field_rpid);
    w.field(&op->field_scts);
    w.number_if(op->field_dst, op->field_dst >= 0);
    w.field(&op->field_rsn);
    w.field(&op->field_dscts);
    w.number_if(op->field_mt, op->field_mt >= 0);
    w.number_if(op->field_nb, op->field_nb >= 0, 4);
    w.field(&op->field_msg);
    w.slashes(1);  // MMS
    w.number_if(op->field_pr, op->field_pr > 0);
    w.slashes(1);  // DCS
    w.number_if(op->field_mcls, op->field_mcls >= 0);
    w.field(&op->field_rpi);
    w.slashes(2);  // CPG, RPLY
    w.field(&op->field_otoa);
    w.slashes(1);  // HPLMN
    w.field(&op->field_xser);
    w.slashes(2);
    d->len = uint32_t(w.p - d->ptr);
    d->ptr[d->len] = 0;
}

void ucp_op_encode_bind(ucp_op_t *op, vbuf_t *d) {
    put_field(d, &op->field_oadc);
    put_field(d, &op->field_oton);
    put_field(d, &op->field_onpi);
    put_int_if(d, op->field_styp, true);
    put_field(d, &op->field_pwd);
    put_empty(d);  // NPWD
    put_field(d, &op->field_vers);
    put_empty(d, 3);  // LADC, LTON, LNPI
    if (op->field_opid >= 0) vbuf_appendint0(d, op->field_opid, 2);
    put_byte(d, '/');
    put_empty(d);  // RES1
}

void ucp_op_encode(ucp_op_t *op, vbuf_t *out, int response) {
    vbuf_t *d = &op->data;
    vbuf_init(d);
    if (response) {
        op->header.o_r = 'R';
        if (op->a_or_n == 'A') {
            ucp_append_ack(op, d);
        } else {
            vbuf_appendbyte(d, op->a_or_n ? op->a_or_n : 'N');
            vbuf_appendbyte(d, '/');
            if (op->field_ec > 0) vbuf_appendint0(d, op->field_ec, 2);
            vbuf_appendbyte(d, '/');
            put_field(d, &op->field_sm);
        }
    } else {
        op->header.o_r = 'O';
        int o = op->header.operation;
        if (o == UCP_OP_CALL_INPUT)
            ucp_op_encode_call_input(op, d);
        else if (o == UCP_OP_CALL_INPUT_SUPP)
            ucp_op_encode_call_input_supp(op, d);
        else if (o == UCP_OP_SMS_MSG_TRANSFER)
            ucp_op_encode_msg_transfer(op, d);
        else if (o == UCP_OP_MT_ALERT)
            ucp_op_encode_mt_alert(op, d);
        else if (o >= 51 && o <= 58)
            ucp_op_encode_op5x(op, d);
        else if (o == UCP_OP_SESSION_MANAGEMENT)
            ucp_op_encode_bind(op, d);
    }
    ucp_op_build_record(&op->header, out, d);
}

/* The PDU log line ----------------------------------------------------------------------- */

void ucp_pdudump_int(vbuf_t *buf, int value, int field, int threshold) {
    if (value <= threshold) return;
    sappendf(buf, " %s:%d", ucp_fieldname(field), value);
}

void ucp_pdudump_vbuf(vbuf_t *buf, const vbuf_t *text, int field, int flags) {
    if (!text || text->len == 0) return;
    vbuf_appendbyte(buf, ' ');
    vbuf_append(buf, ucp_fieldname(field));
    vbuf_appendbyte(buf, ':');
    if (flags & 1) {
        vbuf_t hex;
        vbuf_init0(&hex);
        vbuf_appendhex2(&hex, text->ptr, int(text->len));
        vbuf_toupper(&hex);
        vbuf_appendbuf(buf, &hex);
        vbuf_freeptr(&hex);
    } else {
        vbuf_append2(buf, text->ptr, int(text->len));
    }
}

void ucp_pdudump_fields(const ucp_op_t *op, vbuf_t *out) {
    sappendf(out, "datalen:%d", op->header.datalen);
    if (op->a_or_n == 'N') {
        ucp_pdudump_int(out, op->field_ec, UCP_FIELD_EC, 0);
        ucp_pdudump_vbuf(out, &op->field_sm, UCP_FIELD_SM, 1);
        return;
    }
    ucp_pdudump_int(out, op->field_dd, UCP_FIELD_DD, 0);
    ucp_pdudump_int(out, op->field_dst, UCP_FIELD_DST, -1);
    ucp_pdudump_int(out, op->field_lrq, UCP_FIELD_LRQ, -1);
    ucp_pdudump_int(out, op->field_mcls, UCP_FIELD_MCLS, -1);
    ucp_pdudump_int(out, op->field_mt, UCP_FIELD_MT, 0);
    ucp_pdudump_int(out, op->field_nt, UCP_FIELD_NT, 0);
    ucp_pdudump_int(out, op->field_nrq, UCP_FIELD_NRQ, 0);
    ucp_pdudump_int(out, op->field_pr, UCP_FIELD_PR, 0);
    ucp_pdudump_int(out, op->field_styp, UCP_FIELD_STYP, 0);
    const struct {
        const vbuf_t *v;
        int field;
    } texts[] = {{&op->field_ac, UCP_FIELD_AC},       {&op->field_adc, UCP_FIELD_ADC},
                 {&op->field_ddt, UCP_FIELD_DDT},     {&op->field_dscts, UCP_FIELD_DSCTS},
                 {&op->field_hplmn, UCP_FIELD_HPLMN}, {&op->field_lpid, UCP_FIELD_LPID},
                 {&op->field_lrad, UCP_FIELD_LRAD},   {&op->field_mvp, UCP_FIELD_MVP},
                 {&op->field_nadc, UCP_FIELD_NADC},   {&op->field_npid, UCP_FIELD_NPID},
                 {&op->field_oadc, UCP_FIELD_OADC},   {&op->field_otoa, UCP_FIELD_OTOA},
                 {&op->field_pwd, UCP_FIELD_PWD},     {&op->field_rpid, UCP_FIELD_RPID},
                 {&op->field_rsn, UCP_FIELD_RSN},     {&op->field_scts, UCP_FIELD_SCTS},
                 {&op->field_vp, UCP_FIELD_VP},       {&op->field_vers, UCP_FIELD_VERS},
                 {&op->field_xser, UCP_FIELD_XSER}};
    for (const auto &t : texts) {
        // A password never reaches a log, in any form.
        if (t.field == UCP_FIELD_PWD) {
            if (t.v->len > 0) vbuf_append(out, " PWD:***");
            continue;
        }
        ucp_pdudump_vbuf(out, t.v, t.field, 0);
    }
    int n = qrp_oh_noptions(&op->oh);
    for (int i = 0; i < n; i++) {
        const qrp_option_t *o = static_cast<const qrp_option_t *>(pbuf_getat(&op->oh.options, i));
        if (!o || qrp_option_isdeleted(o)) continue;
        int len = 0;
        const char *v = qrp_option_get2(o, &len);
        if (!v) v = "";
        const char *name = ucp_fieldname(o->key);
        if (o->key == UCP_FIELD_NPWD) {
            vbuf_append(out, " NPWD:***");
        } else if (name) {
            sappendf(out, " %s:", name);
            vbuf_append2(out, v, len);
        } else {
            sappendf(out, " ?%d:", o->key);
            vbuf_t hex;
            vbuf_init0(&hex);
            vbuf_appendhex2(&hex, v, len);
            vbuf_toupper(&hex);
            vbuf_appendbuf(out, &hex);
            vbuf_freeptr(&hex);
        }
    }
    ucp_pdudump_vbuf(out, &op->field_msg, UCP_FIELD_MSG, 0);
}

void ucp_pdudump_text(const ucp_op_t *op, vbuf_t *cmdtext, vbuf_t *trntext, vbuf_t *fieldtext) {
    if (cmdtext)
        sappendf(cmdtext, "%d (%s%s)", op->header.operation, ucp_opname(op->header.operation),
                 op->header.o_r == 'R' ? "_RESP" : "");
    if (trntext) {
        sappendf(trntext, "trn:%d", op->header.trn);
        if (op->a_or_n == 'A')
            vbuf_append(trntext, " ACK:A");
        else if (op->a_or_n == 'N')
            vbuf_append(trntext, " NACK:N");
    }
    if (fieldtext) ucp_pdudump_fields(op, fieldtext);
}

void ucp_pdudump(connectorchild_t *cc, const ucp_op_t *op, int incoming) {
    if (!cc || !op) return;
    int want = connector_logpdu(cc);
    if (!(want & 3)) return;
    vbuf_t cmd, trn, fields;
    vbuf_init0(&cmd);
    vbuf_init0(&trn);
    vbuf_init0(&fields);
    ucp_pdudump_text(op, &cmd, &trn, &fields);
    if (want & 1) {
        connector_t *c = cc->connector;
        xlog_cb3(nullptr, nullptr, c ? c->name : nullptr, c ? c->rotate_params : nullptr,
                 XLOG_FAC_PDU | XLOG_INFO, "%s %s op:%s %s %s\n", cc->nameno ? cc->nameno : "",
                 incoming ? "Read" : "Write", vbuf_tostring(&cmd), vbuf_tostring(&trn),
                 vbuf_tostring(&fields));
    }
    if (want & 2)
        connector_logpdu_db(cc, incoming, op->header.trn, op->a_or_n == 'A' ? 0 : op->field_ec,
                            vbuf_tostring(&cmd), vbuf_tostring(&fields));
    vbuf_freeptr(&cmd);
    vbuf_freeptr(&trn);
    vbuf_freeptr(&fields);
}

}  // extern "C"
