// The OIS driver: frame codec, DELIVERSM text coding, the PDU log line, and the sessions on
// both sides (login, sending SUBMITSM / EXTSUBMITSM / DELIVERSM, reading and answering).
// OIS frames carry no start marker, so the reader never lets a frame's bytes go astray: a
// header cut short is completed or the session ends, and every field is read within the
// body's announced length.
#include "smsc/ois.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "connectors/connector-address.h"
#include "connectors/connector-convert.h"
#include "connectors/connector-intake.h"
#include "connectors/connector-log.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-route.h"
#include "connectors/connector-session.h"
#include "connectors/connector-split.h"
#include "connectors/connector-window.h"
#include "connectors/connector.h"
#include "connectors/qeutil.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/pool.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "messages/udh.h"
#include "services/access.h"
#include "webmail/webmail.h"

#define OLOG(cc, level, ...) CLOG(cc, level, __VA_ARGS__)

namespace {

// The rest of a header cut short, and a body, must come within this many seconds.
constexpr int OIS_PIECE_SECONDS = 5;

// The index is the operation number carried in the header, so the order must not change: LOGIN
// stands at 13. Number 12 has no name, and ois_opname turns that null into UNKNOWN. respnames has
// to keep the same positions, because a response is looked up there by its number less OIS_RESP.
const char *const opnames[17] = {
    "SUBMITSM",    "DELETESM",           "REPLACESM",    "DELETEALLSM", "STATUSREPORT",
    "ENQUIRESM",   "CANCELSTATUSREPORT", "ALERTREQUEST", "ALERTSME",    "DELIVERSM",
    "GETSUBINFO",  "RETRIEVEREQUEST",    nullptr,        "LOGIN",       "UPDATESM",
    "EXTSUBMITSM", "EXTSTATUSREPORT"};

const char *const respnames[17] = {"SUBMITSM_RESP",
                                   "DELETESM_RESP",
                                   "REPLACESM_RESP",
                                   "DELETEALLSM_RESP",
                                   "STATUSREPORT_RESP",
                                   "ENQUIRESM_RESP",
                                   "CANCELSTATUSREPORT_RESP",
                                   "ALERTREQUEST_RESP",
                                   "ALERTSME_RESP",
                                   "DELIVERSM_RESP",
                                   "GETSUBINFO_RESP",
                                   "RETRIEVEREQUEST_RESP",
                                   nullptr,
                                   "LOGIN_RESP",
                                   "UPDATESM_RESP",
                                   "EXTSUBMITSM_RESP",
                                   "EXTSTATUSREPORT_RESP"};

// Looked up by field key, 1 to 68. Slot 0 is null because key 0 in the layout tables marks a byte
// without a field of its own. A new field needs its name in the slot of its key, a larger array
// and a higher bound in ois_fieldname.
const char *const fieldnames[69] = {nullptr,
                                    "ACCEPTTIME",
                                    "ADDITIONALINFO",
                                    "ASRREFNO",
                                    "AVAILABLEFLAG",
                                    "COMPLETIONTIME",
                                    "DCS",
                                    "DEFDELTIME",
                                    "DELFAILREASON",
                                    "DESTADDR",
                                    "DESTADDRLEN",
                                    "DUPMSGBEHAVIOR",
                                    "ENQUIRYTYPE2",
                                    "EXPIRYTIME",
                                    "INTERMEDIATETIME",
                                    "INVOKETIME",
                                    "LASTRESADDR",
                                    "LASTRESADDRLEN",
                                    "LASTRESPID",
                                    "MSISDN",
                                    "MSISDNLEN",
                                    "NOTIFICATIONADDR",
                                    "NOTIFICATIONADDRLEN",
                                    "NOTIFICATIONPID",
                                    "OPTIONALFIELDIND",
                                    "ORIGADDR",
                                    "ORIGADDRLEN",
                                    "PRIORITY",
                                    "PROTOCOLID",
                                    "RECEIVEREADYFLAG",
                                    "RESULT",
                                    "RETRIEVEORDER",
                                    "SMREFTYPE",
                                    "SMRESULTADDITIONALINFO",
                                    "SMRESULTDCS",
                                    "SMRESULTPID",
                                    "SMRESULTUD",
                                    "SMRESULTUDL",
                                    "SMSOURCE",
                                    "SMSTATUS",
                                    "SMTEXT",
                                    "SMTEXTSIZEO",
                                    "SMTEXTSIZEC",
                                    "SMEREFNO",
                                    "SMERESULT",
                                    "SMSCREFNO",
                                    "SRDESTADDR",
                                    "SRDESTADDRLEN",
                                    "SROPTIONALFIELDIND",
                                    "STATUSREPORTOVERRIDE",
                                    "STATUSREPORTREQ",
                                    "SUBLOGICALSMENUMBER",
                                    "SUBMISSIONOPTIONS",
                                    "UPDATEDFIELDLIST",
                                    "VPABS",
                                    "VPREL",
                                    "VPTYPE",
                                    "USERNAME",
                                    "PASSWORD",
                                    "IMSI",
                                    "MSCID",
                                    "MSCTONNPI",
                                    "SGSNID",
                                    "SGSNTONNPI",
                                    "SMLENGTH",
                                    "ORIGADDRTON",
                                    "ORIGADDRNPI",
                                    "DESTADDRTON",
                                    "DESTADDRNPI"};

// Body layouts of the operations the gateway reads.
const ois_param_t submit_params[] = {{OIS_FIELD_MSISDN, OIS_TYPE_ADDRESS, 0},
                                     {OIS_FIELD_DUPMSGBEHAVIOR, OIS_TYPE_INT, 1},
                                     {OIS_FIELD_SMEREFNO, OIS_TYPE_INT, 4},
                                     {OIS_FIELD_PRIORITY, OIS_TYPE_INT, 1},
                                     {OIS_FIELD_ORIGADDR, OIS_TYPE_ADDRESS, 0},
                                     {OIS_FIELD_VPTYPE, OIS_TYPE_VP, 0},
                                     {OIS_FIELD_DCS, OIS_TYPE_INT, 1},
                                     {OIS_FIELD_STATUSREPORTREQ, OIS_TYPE_INT, 1},
                                     {OIS_FIELD_PROTOCOLID, OIS_TYPE_INT, 1},
                                     {OIS_FIELD_SUBMISSIONOPTIONS, OIS_TYPE_INT, 1},
                                     {OIS_FIELD_SMTEXTSIZEC, OIS_TYPE_INT, 1},
                                     {0, OIS_TYPE_INT, 1},
                                     {OIS_FIELD_SMTEXT, OIS_TYPE_STRING, -1},
                                     {OIS_FIELD_SUBLOGICALSMENUMBER, OIS_TYPE_INT, 2},
                                     {-1, 0, 0}};

// ois_parse_params reads the rows from top to bottom until the key of -1. A string of size -1
// takes its length from the integer read just before it: the row with key 0 reads the octet count,
// store_int drops it, and SMTEXT uses it. SMTEXTSIZEC counts characters, and 8 packed characters
// fill 7 octets, so swapping those two rows would cut the text at the wrong place.
const ois_param_t deliver_params[] = {{OIS_FIELD_MSISDN, OIS_TYPE_ADDRESS, 0},
                                      {OIS_FIELD_SMSCREFNO, OIS_TYPE_INT, 4},
                                      {OIS_FIELD_ORIGADDR, OIS_TYPE_ADDRESS, 0},
                                      {OIS_FIELD_DCS, OIS_TYPE_INT, 1},
                                      {OIS_FIELD_PROTOCOLID, OIS_TYPE_INT, 1},
                                      {OIS_FIELD_ADDITIONALINFO, OIS_TYPE_INT, 1},
                                      {OIS_FIELD_SMTEXTSIZEC, OIS_TYPE_INT, 1},
                                      {0, OIS_TYPE_INT, 1},
                                      {OIS_FIELD_SMTEXT, OIS_TYPE_STRING, -1},
                                      {OIS_FIELD_ACCEPTTIME, OIS_TYPE_STRING, OIS_TIME_SIZE},
                                      {OIS_FIELD_INVOKETIME, OIS_TYPE_STRING, OIS_TIME_SIZE},
                                      {-1, 0, 0}};

// The leading byte is the length of the user name, which has no fixed size; the password that
// follows has one and needs no length. encode_body writes a LOGIN in this same order.
const ois_param_t login_params[] = {{0, OIS_TYPE_INT, 1},
                                    {OIS_FIELD_USERNAME, OIS_TYPE_STRING, -1},
                                    {OIS_FIELD_PASSWORD, OIS_TYPE_STRING, OIS_PASSWORD_SIZE},
                                    {-1, 0, 0}};

// OIS_TYPE_RESULT covers a body of two shapes: the result byte alone, or, when that byte is 0, the
// reference and the accept time after it. A flat list of rows could not express that choice, so
// get_field makes it.
const ois_param_t submit_resp_params[] = {{OIS_FIELD_RESULT, OIS_TYPE_RESULT, 0}, {-1, 0, 0}};
const ois_param_t deliver_resp_params[] = {{OIS_FIELD_RESULT, OIS_TYPE_INT, 1}, {-1, 0, 0}};
const ois_param_t login_resp_params[] = {{OIS_FIELD_RESULT, OIS_TYPE_INT, 1}, {-1, 0, 0}};

// The result goes to a %s in the log calls, where a null pointer would be undefined behaviour. Key
// 0, which the tables use for length bytes, is the usual way to get here without a name.
const char *fname(int key) {
    const char *n = ois_fieldname(key);
    return n ? n : "<unknown>";
}

// Replaces what v holds. A negative len means text ends in a NUL; a given len is taken as it is,
// so bytes from a frame may contain NULs and a len of 0 leaves v empty.
void sset(vbuf_t *v, const char *text, int len = -1) {
    vbuf_init(v);
    if (text) vbuf_append2(v, text, len < 0 ? int(strlen(text)) : len);
}

void sappendf(vbuf_t *v, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void sappendf(vbuf_t *v, const char *fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the text would have had, which may exceed the buffer. In that
    // case the 255 characters that did fit are appended, not n, which would read past buf. A
    // negative return is a formatting error and appends nothing.
    if (n > 0) vbuf_append2(v, buf, n < int(sizeof buf) ? n : int(sizeof buf) - 1);
}

/* Writing -------------------------------------------------------------------------------- */

// Little-endian, in one append: a frame is mostly one-byte fields.
void put_int(vbuf_t *out, uint32_t v, int width) {
    // Room for a width of 4 at the most. The low byte goes first: 300 (0x012C) with width 2
    // becomes 2C 01.
    char b[4];
    for (int i = 0; i < width; i++) b[i] = char((v >> (8 * i)) & 0xFF);
    vbuf_append2(out, b, width);
}

// Writes a length byte, a type byte, an NPI byte and the address. The length counts the type and
// NPI bytes but not itself, so "4479" with TON 1 and NPI 1 becomes 06 90 01 and then the four
// digits. get_address reads the same form back.
void put_address(vbuf_t *out, const vbuf_t *addr, int ton, int npi) {
    int len = int(addr->len);
    // The length byte has to hold len + 2, and 253 + 2 = 255 is its largest value. It also keeps 3
    // + 253 = 256 bytes within b.
    if (len > 253) len = 253;
    char b[256];
    b[0] = char(len + 2);
    // An unset TON (-1) is sent as a zero byte. Otherwise the top bit is set and the TON sits in
    // bits 4 to 6, so TON 1 gives 0x90; TON 0 gives 0x80 and stays distinct from unset on the
    // wire.
    b[1] = char(ton < 0 ? 0 : 0x80 | ((ton & 7) << 4));
    b[2] = char(npi < 0 ? 0 : npi & 0xFF);
    if (len > 0) memcpy(b + 3, addr->ptr, size_t(len));
    vbuf_append2(out, b, 3 + len);
}

// A text of exactly n bytes: cut, or filled with fill.
void put_fixed(vbuf_t *out, const vbuf_t *text, int n, int fill) {
    int len = int(text->len) < n ? int(text->len) : n;
    if (len > 0) vbuf_append2(out, text->ptr, len);
    for (int i = len; i < n; i++) vbuf_appendbyte(out, fill);
}

// Two counts precede the text: sm_text_size_c in characters and len in octets. They are equal for
// the plain text of a submit but differ for DELIVERSM, where the characters are packed. The octet
// count is one byte, hence the cut at 255.
void put_text(vbuf_t *out, const ois_op_t *op) {
    int len = int(op->sm_text.len) > 255 ? 255 : int(op->sm_text.len);
    const char head[2] = {char(op->sm_text_size_c & 0xFF), char(len)};
    vbuf_append2(out, head, 2);
    if (len > 0) vbuf_append2(out, op->sm_text.ptr, len);
}

// The part that SUBMITSM and EXTSUBMITSM have in common; encode_body adds the last field, which
// differs in width. The order of the fields is that of submit_params, and the two must be changed
// together.
void encode_submit_head(ois_op_t *op, vbuf_t *b) {
    put_address(b, &op->msisdn, op->dest_addr_ton, op->dest_addr_npi);
    const uint32_t ref = op->sme_ref_no;
    const char mid[] = {char(op->dup_msg_behavior), char(ref & 0xFF),
                        char((ref >> 8) & 0xFF),    char((ref >> 16) & 0xFF),
                        char((ref >> 24) & 0xFF),   char(op->priority)};
    vbuf_append2(b, mid, int(sizeof mid));
    put_address(b, &op->orig_addr, op->orig_addr_ton, op->orig_addr_npi);
    // Five bytes, or six when the type of validity period is 2 and its relative value follows. The
    // byte must be absent for type 0, since get_field reads a VPREL only after a 2 and would
    // otherwise take it for the DCS. set_vp chooses between 0 and 2.
    char tail[6];
    int n = 0;
    tail[n++] = char(op->vp_type);
    if (op->vp_type == 2) tail[n++] = char(op->vp_relative);
    tail[n++] = char(op->dcs);
    tail[n++] = char(op->status_report_request);
    tail[n++] = char(op->protocol_id);
    tail[n++] = char(op->submission_options);
    vbuf_append2(b, tail, n);
    put_text(b, op);
}

// Chooses the layout by kuv_op, which holds request and response in one number, so ois_encode_pdu
// has to settle it first. An operation without a case here gets an empty body and goes out as a
// bare header.
void encode_body(ois_op_t *op, vbuf_t *b) {
    switch (op->header.kuv_op) {
        case OIS_OP_SUBMITSM:
            encode_submit_head(op, b);
            put_int(b, uint32_t(op->sub_logical_sme_number), 2);
            break;
        case OIS_OP_EXTSUBMITSM:
            encode_submit_head(op, b);
            put_int(b, uint32_t(op->optional_field_ind), 4);
            break;
        case OIS_OP_DELIVERSM:
            put_address(b, &op->msisdn, op->dest_addr_ton, op->dest_addr_npi);
            put_int(b, op->smsc_ref_no, 4);
            put_address(b, &op->orig_addr, op->orig_addr_ton, op->orig_addr_npi);
            put_int(b, op->dcs, 1);
            put_int(b, uint32_t(op->protocol_id), 1);
            put_int(b, uint32_t(op->additional_info), 1);
            put_text(b, op);
            // The two times are left out when empty, but deliver_params requires both on reading.
            // That is why push_built fills in both with zeros before it encodes.
            if (op->accept_time.len > 0) put_fixed(b, &op->accept_time, OIS_TIME_SIZE, '0');
            if (op->invoke_time.len > 0) put_fixed(b, &op->invoke_time, OIS_TIME_SIZE, '0');
            break;
        case OIS_OP_LOGIN: {
            int ulen =
                int(op->username.len) > OIS_USERNAME_MAX ? OIS_USERNAME_MAX : int(op->username.len);
            vbuf_appendbyte(b, ulen);
            if (ulen > 0) vbuf_append2(b, op->username.ptr, ulen);
            put_fixed(b, &op->password, OIS_PASSWORD_SIZE, ' ');
            break;
        }
        case OIS_RESP + OIS_OP_SUBMITSM:
        case OIS_RESP + OIS_OP_EXTSUBMITSM:
            put_int(b, uint32_t(op->result), 1);
            // A refusal is one byte; the reference and the time follow a result of 0 alone, which
            // is how get_field reads OIS_TYPE_RESULT. An accept_time that was not set still fills
            // its place, as put_fixed pads it with '0' characters.
            if (op->result == 0) {
                put_int(b, op->smsc_ref_no, 4);
                put_fixed(b, &op->accept_time, OIS_TIME_SIZE, '0');
            }
            break;
        case OIS_RESP + OIS_OP_DELIVERSM:
            put_int(b, uint32_t(op->result), 1);
            break;
        case OIS_RESP + OIS_OP_LOGIN:
            // A result of -1 is the unset value from ois_op_init, and the body then stays empty.
            if (op->result != -1) put_int(b, uint32_t(op->result), 1);
            break;
        default:
            break;
    }
}

/* Reading -------------------------------------------------------------------------------- */

struct cursor {
    // Points into op->data and owns nothing, so that buffer must not change while a parse is
    // running.
    const unsigned char *p;
    // Bytes still unread from p on. The readers compare it with what they need before they touch
    // p, and move p and left together.
    int left;
    int prev; /* value of the last integer read, for a string of size -1 */
};

// The casts put a wire value into the member's own width. One byte read into an int16_t stays
// between 0 and 255, so it cannot be mistaken for the -1 of an unset member, while a PRIORITY byte
// of 0xFF does come out as -1.
void store_int(ois_op_t *op, int key, uint32_t v) {
    switch (key) {
        case OIS_FIELD_ADDITIONALINFO:
            op->additional_info = int16_t(v);
            break;
        case OIS_FIELD_DCS:
            op->dcs = uint8_t(v);
            break;
        case OIS_FIELD_PRIORITY:
            op->priority = int8_t(v);
            break;
        case OIS_FIELD_PROTOCOLID:
            op->protocol_id = int16_t(v);
            break;
        case OIS_FIELD_RESULT:
            op->result = int8_t(v);
            break;
        case OIS_FIELD_SMTEXTSIZEC:
            op->sm_text_size_c = int16_t(v);
            break;
        case OIS_FIELD_SMSCREFNO:
            op->smsc_ref_no = v;
            break;
        case OIS_FIELD_STATUSREPORTREQ:
            op->status_report_request = int16_t(v);
            break;
        case OIS_FIELD_SUBMISSIONOPTIONS:
            op->submission_options = int16_t(v);
            break;
        case OIS_FIELD_VPREL:
            op->vp_relative = uint8_t(v);
            break;
        case OIS_FIELD_VPTYPE:
            op->vp_type = uint8_t(v);
            break;
        case OIS_FIELD_ORIGADDRTON:
            op->orig_addr_ton = int(v);
            break;
        case OIS_FIELD_ORIGADDRNPI:
            op->orig_addr_npi = int16_t(v);
            break;
        case OIS_FIELD_DESTADDRTON:
            op->dest_addr_ton = int(v);
            break;
        case OIS_FIELD_DESTADDRNPI:
            op->dest_addr_npi = int16_t(v);
            break;
        default:
            // A field without a case above goes to the option list, from where ois_pdudump_text
            // prints it by name. On reading, DUPMSGBEHAVIOR, SMEREFNO and SUBLOGICALSMENUMBER end
            // up there and not in the members that build_submit fills. Key 0 is a length byte,
            // already kept in the cursor, and is dropped.
            if (key > 0) qrp_option_addint(&op->oh, key, int32_t(v));
            break;
    }
}

// Copies n bytes as they are, without trimming: a padded password keeps its blanks until unpadded
// removes them. A string without a case, such as VPABS, goes to the option list.
void store_string(ois_op_t *op, int key, const unsigned char *p, int n) {
    const char *s = reinterpret_cast<const char *>(p);
    switch (key) {
        case OIS_FIELD_MSISDN:
            sset(&op->msisdn, s, n);
            break;
        case OIS_FIELD_ORIGADDR:
            sset(&op->orig_addr, s, n);
            break;
        case OIS_FIELD_SMTEXT:
            sset(&op->sm_text, s, n);
            break;
        case OIS_FIELD_USERNAME:
            sset(&op->username, s, n);
            break;
        case OIS_FIELD_PASSWORD:
            sset(&op->password, s, n);
            break;
        case OIS_FIELD_ACCEPTTIME:
            sset(&op->accept_time, s, n);
            break;
        case OIS_FIELD_INVOKETIME:
            sset(&op->invoke_time, s, n);
            break;
        default:
            if (key > 0) qrp_option_add2(&op->oh, key, s, n);
            break;
    }
}

// Reads a little-endian integer of 1, 2 or 4 bytes: 34 12 with size 2 gives 0x1234. When too few
// bytes are left it returns -1 without moving the cursor or storing anything.
int get_int(ois_op_t *op, cursor *c, int key, int size, const char *logname) {
    if (c->left < size) {
        const char *what = size == 1   ? "%s: Int field %d (%s) only finds %d bytes left.\n"
                           : size == 2 ? "%s: Short field %d (%s) only finds %d bytes left.\n"
                                       : "%s: Int4 field %d (%s) only finds %d bytes left.\n";
        xlog(XLOG_WARNING, what, logname, key, fname(key), c->left);
        return -1;
    }
    uint32_t v = 0;
    for (int i = 0; i < size; i++) v |= uint32_t(c->p[i]) << (8 * i);
    c->p += size;
    c->left -= size;
    xlog(XLOG_DEBUG2,
         size == 1   ? "%s: Got int1 0x%02x for key %d (%s)\n"
         : size == 2 ? "%s: Got int2 0x%02x for key %d (%s)\n"
                     : "%s: Got int4 0x%02x for key %d (%s)\n",
         logname, v, key, fname(key));
    // Set for key 0 as well, which store_int ignores. This is the one place where the length of a
    // following string of size -1 is kept, so no other integer may be read between the two.
    c->prev = int(v);
    store_int(op, key, v);
    return 0;
}

int get_string(ois_op_t *op, cursor *c, int key, int size, const char *logname) {
    int n = size < 0 ? c->prev : size;
    // n can be negative when the integer before was four bytes wide with its top bit set, so both
    // ends are checked. Without the first test a negative n would pass the comparison with left.
    if (n < 0 || c->left < n) {
        xlog(XLOG_WARNING, "%s: String field %d (%s) wants %d bytes, only %d bytes left.\n",
             logname, key, fname(key), n, c->left);
        return -1;
    }
    // A length of zero is an empty string.
    store_string(op, key, c->p, n);
    c->p += n;
    c->left -= n;
    return 0;
}

int get_address(ois_op_t *op, cursor *c, int key, const char *logname) {
    // The switch of TON and NPI below knows two addresses, destination and source. Any other key
    // is refused here, so a new address field needs its own branch.
    if (key != OIS_FIELD_MSISDN && key != OIS_FIELD_ORIGADDR) return -1;
    if (c->left < 1) {
        xlog(XLOG_WARNING, "%s: Int field %d (%s) only finds %d bytes left.\n", logname, key,
             fname(key), c->left);
        return -1;
    }
    // This length leaves out its own byte, hence the comparison with left - 1 and the step of 1 +
    // len at the end. For 06 90 01 and four digits, len is 6, the address is len - 2 = 4
    // characters, and the cursor moves 7 bytes.
    int len = c->p[0];
    // Below 2 the length does not even cover the type and NPI bytes.
    if (len < 2 || len > c->left - 1) {
        xlog(XLOG_WARNING, "%s: String field %d (%s) wants %d bytes, only %d bytes left.\n",
             logname, key, fname(key), len, c->left - 1);
        return -1;
    }
    // The mask drops the top bit that put_address sets: 0x90 >> 4 is 9, and 9 & 7 leaves TON 1. A
    // zero type byte also reads as TON 0, so the difference between unset and 0 is lost on this
    // side.
    int ton = (c->p[1] >> 4) & 7;
    int npi = c->p[2] & 0x0F;
    if (key == OIS_FIELD_MSISDN) {
        store_int(op, OIS_FIELD_DESTADDRTON, uint32_t(ton));
        store_int(op, OIS_FIELD_DESTADDRNPI, uint32_t(npi));
    } else {
        store_int(op, OIS_FIELD_ORIGADDRTON, uint32_t(ton));
        store_int(op, OIS_FIELD_ORIGADDRNPI, uint32_t(npi));
    }
    store_string(op, key, c->p + 3, len - 2);
    c->p += 1 + len;
    c->left -= 1 + len;
    return 0;
}

// Reads one table row and returns 0 or -1. The row's size counts for strings and integers; an
// address carries its own length, and the VP and RESULT rows stand for several fields that depend
// on a first byte.
int get_field(ois_op_t *op, cursor *c, const ois_param_t *row, const char *logname) {
    switch (row->valuetype) {
        case OIS_TYPE_STRING:
            return get_string(op, c, row->key, row->size, logname);
        case OIS_TYPE_INT:
            return get_int(op, c, row->key, row->size, logname);
        case OIS_TYPE_ADDRESS:
            return get_address(op, c, row->key, logname);
        case OIS_TYPE_VP: {
            if (get_int(op, c, OIS_FIELD_VPTYPE, 1, logname) != 0) return -1;
            // get_int has just stored the type in op->vp_type, and that decides what follows: 1 an
            // absolute time of fixed size, 2 one relative byte, anything else nothing. Reading a
            // wrong number of bytes here would shift the remaining fields of the body.
            if (op->vp_type == 1) return get_string(op, c, OIS_FIELD_VPABS, OIS_TIME_SIZE, logname);
            if (op->vp_type == 2) return get_int(op, c, OIS_FIELD_VPREL, 1, logname);
            return 0;
        }
        case OIS_TYPE_RESULT: {
            if (get_int(op, c, OIS_FIELD_RESULT, 1, logname) != 0) return -1;
            // A refusal ends the row here, as no reference or time follows it. With a result of 0
            // both are required, and a body that stops after the result byte fails the parse.
            if (op->result != 0) return 0;
            if (get_int(op, c, OIS_FIELD_SMSCREFNO, 4, logname) != 0) return -1;
            return get_string(op, c, OIS_FIELD_ACCEPTTIME, OIS_TIME_SIZE, logname);
        }
        default:
            return -1;
    }
}

/* Text coding ----------------------------------------------------------------------------- */

bool is_escape(int ch) {
    // These four characters introduce a two-character form, so the table writes them with a
    // backslash in front when they occur in the text itself.
    return ch == '\\' || ch == '^' || ch == '`' || ch == '~';
}

// The escaped form of each byte value: one character, or two (the second non-zero). Made once
// from the rules; the coding of a text then takes one look-up per byte.
struct escape_table {
    char c[256][2];
    // Each result lies between 32 and 126, so it fits a septet and holds no NUL or control
    // character. Examples: 10 becomes ^J (10 + 64 = 74), 128 becomes ~@ (128 - 64 = 64) and 233
    // becomes `i (233 - 128 = 105). The forms ^~ for 127 and ~~ for 255 cannot clash with the
    // others, whose second character after ^ or ~ runs from 64 to 95.
    escape_table() {
        for (int b = 0; b < 256; b++) {
            char *e = c[b];
            e[1] = 0;
            if (b < 32) {
                e[0] = '^';
                e[1] = char(b + 64);
            } else if (is_escape(b)) {
                e[0] = '\\';
                e[1] = char(b);
            } else if (b == 127) {
                e[0] = '^';
                e[1] = '~';
            } else if (b >= 128 && b <= 159) {
                e[0] = '~';
                e[1] = char(b - 64);
            } else if (b >= 160 && b <= 254) {
                e[0] = '`';
                e[1] = char(b - 128);
            } else if (b == 255) {
                e[0] = '~';
                e[1] = '~';
            } else {
                e[0] = char(b);
            }
        }
    }
};

// Filled by its constructor when the program starts. The order against static objects of other
// source files is not fixed, so their constructors must not call the escaping functions.
const escape_table escapes;

// Writes the escaped form of b at out (room for two); how many characters.
inline int escape_byte(unsigned char b, char *out) {
    // Both characters are copied even when one counts, which avoids a branch but makes the room
    // for two a firm requirement. The caller advances by the returned count, so a spare zero is
    // overwritten by the next byte.
    const char *e = escapes.c[b];
    out[0] = e[0];
    out[1] = e[1];
    return e[1] ? 2 : 1;
}

// Unescapes up to room bytes from len characters; the bytes written. *used: the characters
// taken (short of len when the room ran out, or when the last one is an escape without its
// byte).
int unescape(const unsigned char *p, int len, char *out, int room, int *used) {
    int i = 0, n = 0;
    while (i < len && n < room) {
        int ch = p[i];
        if (!is_escape(ch)) {
            out[n++] = char(ch);
            i++;
            continue;
        }
        // The lone escape is not counted in *used, which is how ois_decode_message can tell a
        // broken text from a full buffer.
        if (i + 1 >= len) break;
        int next = p[i + 1];
        i += 2;
        switch (ch) {
            case '\\':
                out[n++] = char(next);
                break;
            case '^':
                // Undoes the table: ^J gives 74 - 64 = 10, while ^~ is the special form of 127.
                // The mask keeps the value in one byte when a peer sends a second character that
                // the table would not produce.
                out[n++] = char(next == '~' ? 127 : (next - 64) & 0xFF);
                break;
            case '`':
                out[n++] = char((next + 128) & 0xFF);
                break;
            default:  // '~'
                out[n++] = char(next == '~' ? 255 : (next + 64) & 0xFF);
                break;
        }
    }
    *used = i;
    return n;
}

}  // namespace

extern "C" {

// Ends with -1. ois_pdudump_text passes it to qrp_print along with the function that names the
// fields.
const int ois_binaryfields[] = {OIS_FIELD_SMTEXT, -1};

const char *ois_opname(int kuv_op) {
    // The last test catches the gap at number 12. Number 17, which ois_parse_header gives to
    // operations it does not know, is outside both ranges and falls through to UNKNOWN.
    if (kuv_op >= 0 && kuv_op <= 16 && opnames[kuv_op]) return opnames[kuv_op];
    if (kuv_op >= OIS_RESP && kuv_op <= OIS_RESP + 16 && respnames[kuv_op - OIS_RESP])
        return respnames[kuv_op - OIS_RESP];
    return "UNKNOWN";
}

const char *ois_fieldname(int key) {
    if (key <= 0 || key > 68) return nullptr;
    return fieldnames[key];
}

// Must run before an op is used, and ois_op_clear must end its use. The caller's buf is the first
// storage of op->data, usually an array on the stack, so it has to live as long as op.
void ois_op_init(ois_op_t *op, char *buf, size_t size) {
    if (!op) return;
    memset(op, 0, sizeof *op);
    // The value -1 means not set wherever 0 is a legal value on the wire. Members left at zero by
    // the memset, such as dcs, vp_type and the references, cannot make that difference, and the
    // log line prints them only when they are positive.
    op->header.kuv_op = -1;
    op->additional_info = -1;
    op->dest_addr_ton = -1;
    op->dest_addr_npi = -1;
    op->orig_addr_ton = -1;
    op->orig_addr_npi = -1;
    op->optional_field_ind = -1;
    op->priority = -1;
    op->protocol_id = -1;
    op->result = -1;
    op->sm_text_size_c = -1;
    op->status_report_request = -1;
    op->sub_logical_sme_number = -1;
    op->submission_options = -1;
    qrp_oh_init_empty(&op->oh);
    if (buf && size)
        vbuf_initbuf(&op->data, buf, size);
    else
        vbuf_init0(&op->data);
    for (vbuf_t *v : {&op->accept_time, &op->invoke_time, &op->msisdn, &op->orig_addr,
                      &op->username, &op->password, &op->sm_text}) {
        vbuf_init0(v);
    }
}

// Releases the option list and the eight buffers that ois_op_init prepared, but not op itself,
// which is a local variable in the functions here. A buffer added to the struct belongs in both
// lists, or it leaks.
void ois_op_clear(ois_op_t *op) {
    if (!op) return;
    qrp_oh_destroy(&op->oh);
    for (vbuf_t *v : {&op->accept_time, &op->data, &op->invoke_time, &op->msisdn, &op->orig_addr,
                      &op->username, &op->password, &op->sm_text})
        vbuf_freeptr(v);
}

// Ten bytes: trn in 0 to 3, result flag in 4, operation in 5, two zeros, and the body length in 8
// and 9, both numbers with the low byte first. A LOGIN request (13) with trn 1 and a body of 300
// bytes is 01 00 00 00 00 0D 00 00 2C 01.
void ois_build_header(const ois_header_t *h, unsigned char out[OIS_HEADER_SIZE]) {
    uint32_t trn = h->trn;
    for (int i = 0; i < 4; i++) out[i] = (unsigned char)((trn >> (8 * i)) & 0xFF);
    out[4] = (unsigned char)h->result;
    out[5] = (unsigned char)h->operation;
    out[6] = out[7] = 0;
    out[8] = (unsigned char)(h->datalen & 0xFF);
    out[9] = (unsigned char)(h->datalen >> 8);
}

// Needs ten readable bytes. Bytes 6 and 7 are not looked at. The header is filled in even when the
// result is -1, which reports a result flag other than 0 or 1.
int ois_parse_header(const void *bytes10, ois_header_t *h) {
    const unsigned char *b = static_cast<const unsigned char *>(bytes10);
    h->trn = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    h->result = char(b[4]);
    h->operation = char(b[5]);
    h->datalen = uint16_t(b[8] | b[9] << 8);
    // Numbers beyond the protocol's all count as one unknown operation (request or response).
    int op = b[5] <= 16 ? b[5] : 17;
    // One number for direction and operation, so a single switch can tell a request from its
    // response. Operation byte 40 becomes 17, or 17 + OIS_RESP in a response; ois_parse_data then
    // leaves the body unread and ois_process refuses the request.
    h->kuv_op = int8_t(b[4] == 1 ? op + OIS_RESP : op);
    return b[4] <= 1 ? 0 : -1;
}

// Appends one whole frame to out. The body is built first, in op->data, because the header needs
// its length. What op->data held before is lost, so a received op must not be encoded while its
// body is still wanted.
int ois_encode_pdu(ois_op_t *op, vbuf_t *out) {
    if (op->header.kuv_op < 0)
        op->header.kuv_op = int8_t(op->header.result * OIS_RESP + op->header.operation);
    vbuf_init(&op->data);
    encode_body(op, &op->data);
    // The largest submit body is 256 + 6 + 256 + 6 + 257 + 4 = 785 bytes, far below the limit of
    // the 16-bit length.
    op->header.datalen = uint16_t(op->data.len);
    unsigned char h[OIS_HEADER_SIZE];
    ois_build_header(&op->header, h);
    vbuf_append2(out, h, OIS_HEADER_SIZE);
    if (op->data.len > 0) vbuf_append2(out, op->data.ptr, int(op->data.len));
    return 0;
}

// Walks table over op->data and stops at the first row that fails; the fields read before it stay
// stored. Bytes left over after the last row are not an error, so a longer body than the table
// describes still parses.
int ois_parse_params(ois_op_t *op, const ois_param_t *table, const char *logname) {
    cursor c{reinterpret_cast<const unsigned char *>(op->data.ptr), int(op->data.len), 0};
    int ret = 0;
    for (int i = 0; table[i].key != -1; i++) {
        xlog(XLOG_DEBUG2, "%s: option %d key %d (%s) type %d size %d (prev ret %d)\n", logname, i,
             table[i].key, fname(table[i].key), table[i].valuetype, table[i].size, ret);
        ret = get_field(op, &c, &table[i], logname);
        if (ret != 0) {
            xlog(XLOG_DEBUG2, "%s: last ois_get_field returned %d\n", logname, ret);
            return -1;
        }
    }
    return 0;
}

// Chooses the layout for the operation in the header. The empty body of a SUBMITSM or DELIVERSM
// response is accepted, and op->result then keeps its -1.
int ois_parse_data(ois_op_t *op, const char *logname) {
    logname = nn(logname);
    xlog(XLOG_DEBUG, "%s: %s enter operation %d\n", __func__, logname, int(op->header.kuv_op));
    switch (op->header.kuv_op) {
        case OIS_OP_SUBMITSM:
            return ois_parse_params(op, submit_params, logname);
        case OIS_OP_DELIVERSM:
            return ois_parse_params(op, deliver_params, logname);
        case OIS_OP_LOGIN:
            return ois_parse_params(op, login_params, logname);
        case OIS_RESP + OIS_OP_SUBMITSM:
            return op->data.len == 0 ? 0 : ois_parse_params(op, submit_resp_params, logname);
        case OIS_RESP + OIS_OP_EXTSUBMITSM:
            return ois_parse_params(op, submit_resp_params, logname);
        case OIS_RESP + OIS_OP_DELIVERSM:
            return op->data.len == 0 ? 0 : ois_parse_params(op, deliver_resp_params, logname);
        case OIS_RESP + OIS_OP_LOGIN:
            return ois_parse_params(op, login_resp_params, logname);
        // Bodies without a table count as parsed but stay unread. This covers EXTSUBMITSM
        // requests, which are built here but not accepted: ois_process answers them with a
        // refusal.
        default:
            return 0;
    }
}

// Parses a body that is already in memory. header.kuv_op must be set before the call, since it
// chooses the table and the -1 from ois_op_init would leave the body unread. datalen is set here
// because process_response relies on it.
int ois_parse_body(ois_op_t *op, const void *body, size_t len, const char *logname) {
    vbuf_init(&op->data);
    if (len > 0) vbuf_append2(&op->data, body, int(len));
    op->header.datalen = uint16_t(len);
    return ois_parse_data(op, logname);
}

void ois_encode_message(const void *bytes, int len, vbuf_t *out) {
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    // Escaped in pieces through a local buffer: at most two characters a byte.
    char piece[512];
    int n = 0;
    for (int i = 0; i < len; i++) {
        // Flushes when fewer than two places are free, since escape_byte writes two. At n = 510
        // the last pair still goes into places 510 and 511; from 511 on the piece is emptied
        // first.
        if (n > int(sizeof piece) - 2) {
            vbuf_append2(out, piece, n);
            n = 0;
        }
        n += escape_byte(p[i], piece + n);
    }
    if (n > 0) vbuf_append2(out, piece, n);
}

// Works through the text one piece at a time. The part decoded before an error is already in out,
// so a caller that gets -1 has to discard it.
int ois_decode_message(const void *chars, int len, vbuf_t *out) {
    char piece[512];
    int rc = 0;
    int i = 0;
    while (i < len) {
        int used = 0;
        int n = unescape(static_cast<const unsigned char *>(chars) + i, len - i, piece,
                         int(sizeof piece), &used);
        if (n > 0) vbuf_append2(out, piece, n);
        i += used;
        // A piece that stops early without being full has met an escape at the end: "ab^" gives n
        // = 2 and used = 2 of 3. If the piece was exactly full at that point, the next round takes
        // nothing, and used == 0 catches it.
        if (used == 0 || (i < len && n < int(sizeof piece))) {
            // An escape without its byte ends the text.
            rc = -1;
            break;
        }
    }
    return rc;
}

// Escapes the UDH and the text as one run of characters and packs them into septets for DELIVERSM.
// The limit applies to the escaped length: the UDH bytes 05 00 03 become ^E^@^C and cost six
// characters. On -1 sm_text is empty and sm_text_size_c is unchanged.
int ois_set_message_coded(ois_op_t *op, const void *udh, int udhlen, const void *text, int len) {
    // A text that escapes to more than 255 characters is refused, so the escaping stops there.
    char esc[256 + 2];
    int n = 0;
    const struct {
        const void *p;
        int len;
    } parts[] = {{udh, udh ? udhlen : 0}, {text, text ? len : 0}};
    // The test of n comes before each byte, so the last write starts at 255 and touches place 256,
    // within the 258 of esc. A text that is too long leaves n at 256 or 257.
    for (const auto &part : parts)
        for (int i = 0; i < part.len && n <= 255; i++)
            n += escape_byte(static_cast<const unsigned char *>(part.p)[i], esc + n);
    vbuf_init(&op->sm_text);
    if (n > 255) return -1;
    // The count of septets, not octets. The receiver needs it, because seven spare bits in the
    // last octet could otherwise pass for one more character.
    op->sm_text_size_c = int16_t(n);
    // 255 septets fill 224 octets.
    unsigned char packed[224];
    int octets = gsm_encode2(esc, packed, n, 0);
    vbuf_append2(&op->sm_text, packed, octets);
    return 0;
}

// The reverse of ois_set_message_coded: unpacks the septets, then removes the escapes, and appends
// UDH and text together to out. The caller separates them, as ois_handle_submit does with
// qe_update_udh.
int ois_get_message_coded(const ois_op_t *op, vbuf_t *out) {
    int count = op->sm_text_size_c < 0 ? 0 : op->sm_text_size_c;
    // The unpacking reads every octet the count needs, so a text shorter than its
    // SMTEXTSIZEC is refused before it is read.
    long need = (7L * count + 7) / 8;
    // need is seven bits a character, rounded up to whole octets: 8 characters take 63 / 8 = 7,
    // and 9 take 70 / 8 = 8. A text longer than need is accepted, and its extra octets are
    // ignored.
    if (long(op->sm_text.len) < need) return -1;
    if (count == 0) return 0;
    vbuf_t chars;
    char area[320];
    vbuf_initbuf(&chars, area, sizeof area);
    if (vbuf_ensure(&chars, count + 1) < 0) {
        vbuf_freeptr(&chars);
        return -1;
    }
    chars.len = uint32_t(
        gsm_decode2(reinterpret_cast<const unsigned char *>(op->sm_text.ptr), chars.ptr, count, 0));
    int rc = ois_decode_message(chars.ptr, int(chars.len), out);
    vbuf_freeptr(&chars);
    return rc;
}

/* The PDU log line ------------------------------------------------------------------------ */

void ois_pdudump_text(const ois_op_t *op, vbuf_t *optext, vbuf_t *trntext, vbuf_t *fieldtext) {
    int kop = op->header.kuv_op;
    if (optext) sappendf(optext, "%d (%s)", kop, ois_opname(kop));
    if (trntext) sappendf(trntext, "trn:%u", op->header.trn);
    if (!fieldtext) return;
    vbuf_t *f = fieldtext;
    sappendf(f, "datalen:%d", int(op->header.datalen));
    // Two ways of leaving out unset members: those that start at -1 are printed from 0 up, those
    // that start at 0 only when positive. A DCS of 0 therefore does not appear, while a RESULT of
    // 0 does.
    auto num = [f](const char *name, long v, bool positive_only) {
        if (positive_only ? v > 0 : v >= 0) sappendf(f, " %s:%ld", name, v);
    };
    // Drops NULs at the end, and leaves the field out when nothing remains.
    auto text = [f](const char *name, const vbuf_t *v) {
        int n = int(v->len);
        while (n > 0 && v->ptr[n - 1] == 0) n--;
        if (n == 0) return;
        sappendf(f, " %s:", name);
        vbuf_append2(f, v->ptr, n);
    };
    num("RESULT", op->result, false);
    text("USERNAME", &op->username);
    // Shows that a password was there without its text or its length. It must stay separate from
    // the text fields, because this line goes to the log file and the database.
    if (op->password.len > 0) vbuf_append(f, " PASSWORD:***");
    num("DESTADDRTON", op->dest_addr_ton, false);
    num("DESTADDRNPI", op->dest_addr_npi, false);
    text("MSISDN", &op->msisdn);
    num("ORIGADDRTON", op->orig_addr_ton, false);
    num("ORIGADDRNPI", op->orig_addr_npi, false);
    text("ORIGADDR", &op->orig_addr);
    num("ADDITIONALINFO", op->additional_info, false);
    num("DCS", op->dcs, true);
    num("DUPMSGBEHAVIOR", op->dup_msg_behavior, true);
    num("OPTIONALFIELDIND", op->optional_field_ind, false);
    num("PRIORITY", op->priority, false);
    num("PROTOCOLID", op->protocol_id, false);
    num("SMSCREFNO", int32_t(op->smsc_ref_no), true);
    num("SMEREFNO", int32_t(op->sme_ref_no), true);
    num("STATUSREPORTREQ", op->status_report_request, false);
    num("SUBLOGICALSMENUMBER", op->sub_logical_sme_number, false);
    num("SUBMISSIONOPTIONS", op->submission_options, false);
    num("VPTYPE", op->vp_type, true);
    num("SMTEXTSIZEC", op->sm_text_size_c, false);
    if (op->sm_text.len > 0) {
        static const char digits[] = "0123456789ABCDEF";
        vbuf_append(f, " SMTEXT:");
        for (size_t i = 0; i < op->sm_text.len; i++) {
            unsigned char b = static_cast<unsigned char>(op->sm_text.ptr[i]);
            vbuf_appendbyte(f, digits[b >> 4]);
            vbuf_appendbyte(f, digits[b & 15]);
        }
    }
    // Fields that store_int and store_string could not place in a member appear here, so the line
    // also accounts for those.
    if (qrp_oh_noptions(&op->oh) > 0) {
        vbuf_t rest;
        vbuf_init0(&rest);
        qrp_print(&op->oh, &rest, ois_fieldname, ois_binaryfields);
        if (rest.len > 0) {
            vbuf_appendbyte(f, ' ');
            vbuf_appendbuf(f, &rest);
        }
        vbuf_freeptr(&rest);
    }
}

void ois_pdudump(connectorchild_t *cc, const ois_op_t *op, int incoming) {
    if (!cc || !op) return;
    // Bit 1 asks for the log file and bit 2 for the database. With neither set the function
    // returns before it formats anything, which keeps the cost low on busy connectors.
    int want = connector_logpdu(cc);
    if (!(want & 3)) return;
    vbuf_t optext, trntext, fieldtext;
    vbuf_init0(&optext);
    vbuf_init0(&trntext);
    vbuf_init0(&fieldtext);
    ois_pdudump_text(op, &optext, &trntext, &fieldtext);
    if (want & 1) {
        connector_t *c = cc->connector;
        xlog_cb3(nullptr, nullptr, c ? c->name : nullptr, c ? c->rotate_params : nullptr,
                 XLOG_FAC_PDU | XLOG_INFO, "%s %s op:%s %s %s\n", ccname(cc),
                 incoming ? "Read" : "Write", vbuf_tostring(&optext), vbuf_tostring(&trntext),
                 vbuf_tostring(&fieldtext));
    }
    if (want & 2)
        connector_logpdu_db(cc, incoming, int(op->header.trn), op->result, vbuf_tostring(&optext),
                            vbuf_tostring(&fieldtext));
    vbuf_freeptr(&optext);
    vbuf_freeptr(&trntext);
    vbuf_freeptr(&fieldtext);
}

}  // extern "C"

/* Sessions -------------------------------------------------------------------------------- */

namespace {

bool incoming_connector(connector_t *c) {
    return c && c->type == CONNECTOR_TYPE_INCOMING;
}

// The debug dump of a frame; a LOGIN's password bytes never reach it.
void dump_frame(const char *what, const ois_op_t *op, const vbuf_t *frame) {
    if (op->header.kuv_op != OIS_OP_LOGIN || frame->len < OIS_HEADER_SIZE + OIS_PASSWORD_SIZE) {
        xpdudump(what, frame->ptr, frame->len);
        return;
    }
    std::string masked(frame->ptr, frame->len);
    // Works because encode_body writes the password as the last field of a LOGIN and at a fixed
    // size, so it is the tail of the frame. A field added behind it would uncover the password
    // here.
    masked.replace(masked.size() - OIS_PASSWORD_SIZE, OIS_PASSWORD_SIZE, OIS_PASSWORD_SIZE, '*');
    xpdudump(what, masked.data(), masked.size());
}

// TON and NPI by the connector's rules, the address cut to what a frame holds.
void set_address(connectorthread_t *ct, QE *qe, int side, const vbuf_t *addr, vbuf_t *text,
                 int *ton, int16_t *npi) {
    // The order matters: the address is cut and defaulted first, and the TON and NPI rules then
    // see the text that is really sent. An empty source becomes "0"; an empty destination stays
    // empty.
    connector_t *c = ct->cc->connector;
    std::string a = addr && addr->len ? std::string(addr->ptr, addr->len) : std::string();
    if (a.size() > OIS_ADDRESS_MAX) a.resize(OIS_ADDRESS_MAX);
    if (a.empty() && side == ADDRESSINFO_SOURCE) a.push_back('0');
    *ton = connector_getaddrton(c, qe, side, ADDRESSINFO_OUT, a.c_str());
    *npi = int16_t(connector_getaddrnpi(c, qe, side, ADDRESSINFO_OUT, a.c_str()));
    sset(text, a.c_str(), int(a.size()));
}

void set_vp(connectorthread_t *ct, QE *qe, ois_op_t *op) {
    int vp = connector_get_vp(ct->cc->connector, qe);
    if (vp != CONNECTOR_UNSET && vp > 0) {
        op->vp_type = 2;
        op->vp_relative = uint8_t(gsm340_calcvp(vp));
    } else {
        // Without a positive validity period the type is 0, and encode_submit_head then leaves out
        // the relative byte.
        op->vp_type = 0;
    }
}

// The UDH of a PDU as bytes; true when there is text or a UDH to send.
bool pdu_udh(qepdu_t *pdu, vbuf_t *udh) {
    if (pdu->udh) udh_generate(pdu->udh, udh);
    return udh->len > 0 || pdu->msg.len > 0;
}

// Fills op for SUBMITSM or EXTSUBMITSM without sending it. Returns 0, or 11 when the PDU has
// neither text nor UDH; push_built hands that code back. The UDH and the text go in as plain
// bytes, not escaped and packed as for DELIVERSM.
int build_submit(connectorthread_t *ct, qepdu_t *pdu, ois_op_t *op, int operation) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    QE *qe = pdu->qe;
    vbuf_t udh;
    vbuf_init0(&udh);
    if (!pdu_udh(pdu, &udh)) {
        vbuf_freeptr(&udh);
        return 11;
    }
    if (operation == OIS_OP_SUBMITSM)
        OLOG(cc, XLOG_DEBUG2, "%s: udhlen=%d\n", __func__, int(udh.len));
    op->header.operation = char(operation);
    op->header.kuv_op = int8_t(operation);
    vbuf_init(&op->sm_text);
    vbuf_appendbuf(&op->sm_text, &udh);
    vbuf_appendbuf(&op->sm_text, &pdu->msg);
    op->sm_text_size_c = int16_t(op->sm_text.len > 255 ? 255 : op->sm_text.len);
    set_address(ct, qe, ADDRESSINFO_DEST, &pdu->destaddr, &op->msisdn, &op->dest_addr_ton,
                &op->dest_addr_npi);
    set_address(ct, qe, ADDRESSINFO_SOURCE, &pdu->sourceaddr, &op->orig_addr, &op->orig_addr_ton,
                &op->orig_addr_npi);
    op->dup_msg_behavior = 2;
    // The mask keeps the low 31 bits of the queue id, so the reference is not negative as a signed
    // number and the log line can print it. An id of 0x80000005 is sent as 5, so references may
    // repeat over a long run of ids.
    op->sme_ref_no = uint32_t(qe_id_i(qe)) & 0x7FFFFFFFu;
    op->priority = int8_t(connector_getpriovalue(cc, qe, 1, 0));
    set_vp(ct, qe, op);
    op->dcs = uint8_t(qe_calculate_dcs(ct, qe, pdu->charcode));
    op->status_report_request = pdu->dlr > 0 ? 255 : 0;
    op->protocol_id = int16_t(connector_getprotocolid(c, qe, 0));
    op->submission_options = int16_t(ois_calc_submissionoptions(qe, udh.len > 0));
    // The two operations differ in this last field. It must be set to 0, because the -1 from
    // ois_op_init would go out as FF bytes.
    if (operation == OIS_OP_SUBMITSM)
        op->sub_logical_sme_number = 0;
    else
        op->optional_field_ind = 0;
    vbuf_freeptr(&udh);
    return 0;
}

// Builds one request from pdu and sends it. With a return of 0 from the build, ois_push_op takes
// over pdu; with 11 (nothing to send) or -1 (text too long) nothing has been sent. The local op is
// cleared on each path.
int push_built(connectorthread_t *ct, qepdu_t *pdu, int operation) {
    char area[512];
    ois_op_t op;
    ois_op_init(&op, area, sizeof area);
    int rc = 0;
    if (operation == OIS_OP_DELIVERSM) {
        connectorchild_t *cc = ct->cc;
        connector_t *c = cc->connector;
        QE *qe = pdu->qe;
        vbuf_t udh;
        vbuf_init0(&udh);
        if (!pdu_udh(pdu, &udh)) {
            rc = 11;
        } else {
            op.header.operation = OIS_OP_DELIVERSM;
            op.header.kuv_op = OIS_OP_DELIVERSM;
            if (ois_set_message_coded(&op, udh.ptr, int(udh.len), pdu->msg.ptr,
                                      int(pdu->msg.len)) != 0) {
                OLOG(cc, XLOG_WARNING, "%s: %s text of qe %s too long for DELIVERSM\n", __func__,
                     ccname(cc), qe_id_s(qe));
                rc = -1;
            } else {
                set_address(ct, qe, ADDRESSINFO_DEST, &pdu->destaddr, &op.msisdn, &op.dest_addr_ton,
                            &op.dest_addr_npi);
                set_address(ct, qe, ADDRESSINFO_SOURCE, &pdu->sourceaddr, &op.orig_addr,
                            &op.orig_addr_ton, &op.orig_addr_npi);
                op.smsc_ref_no = uint32_t(qe_id_i(qe)) & 0x7FFFFFFFu;
                op.dcs = uint8_t(qe_calculate_dcs(ct, qe, pdu->charcode));
                op.protocol_id = int16_t(connector_getprotocolid(c, qe, 0));
                // Bit 2 tells the receiver that the text starts with a UDH, and ois_handle_submit
                // tests the same bit. Bit 1 is set in both cases.
                op.additional_info = udh.len > 0 ? 3 : 1;
                // Both times are needed for the frame to match deliver_params; an empty one would
                // be left out by encode_body.
                sset(&op.accept_time, "00000000000000");
                sset(&op.invoke_time, "00000000000000");
            }
        }
        vbuf_freeptr(&udh);
    } else {
        rc = build_submit(ct, pdu, &op, operation);
    }
    // A refused build leaves the PDU record with the engine, which fails it.
    if (rc == 0) rc = ois_push_op(ct, &op, pdu, 1, 0);
    ois_op_clear(&op);
    return rc;
}

// Whether a session must log in before it may submit: an incoming connector with a user
// store whose session has not logged in (automatic logins by address count as logged in).
bool needs_login(connectorthread_t *ct) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    // On an outgoing connector the test is false from the start, so a DELIVERSM that arrives on a
    // session we opened needs no login by the peer.
    return incoming_connector(c) && access_connector_store(c) &&
           cc_getstate(cc) != ZOTTHREADSTATE_BOUND;
}

// Reads exactly len bytes; 0, -1 when none came by the deadline, -2 when the connection
// ended or only part came (OIS has no start marker to find the next frame by).
int read_exact(connectorchild_t *cc, vbuf_t *into, int len, deadline_t *deadline) {
    // The call returns how many bytes are still missing. For a header of 10, a result of 10 means
    // an idle line and gives -1, so the caller may try again. A result of 4 means a frame has
    // begun, and the last 4 bytes get a short deadline of their own; if they do not come, the
    // answer is -2.
    int missing = cc_interruptable_read(cc, into, len, deadline);
    if (missing == 0) return 0;
    if (missing < 0) return -2;
    if (missing == len) return -1;
    deadline_t rest;
    deadline_init_usecs(OIS_PIECE_SECONDS, 0, &rest);
    missing = cc_interruptable_read(cc, into, missing, &rest);
    return missing == 0 ? 0 : -2;
}

// Ends the login that ois_login began. A result of 0 makes the session bound and resets the count
// of failed connects; any other value is reported as a connect error. The result is kept in
// cc->reason either way.
void login_response(connectorthread_t *ct, ois_op_t *op) {
    connectorchild_t *cc = ct->cc;
    int result = op->result;
    if (result == 0) {
        char *systemid;
        {
            // The name is copied under the lock and logged after its release, so another thread
            // may replace cc->systemid meanwhile, and the lock is not held while logging.
            mutex_guard_t g(cc->userlock);
            systemid = xstrdup(cc->systemid ? cc->systemid : "");
        }
        connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, cc,
                      logdata_create2(LOGDATA_FLAG_OK, 0, systemid));
        zot_free(systemid);
        cc_setstate(cc, ZOTTHREADSTATE_BOUND);
        cc->failedconnects = 0;
    } else {
        connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, result);
    }
    cc->reason = result;
}

// The password as configured clients send it: six bytes, blank padded.
std::string unpadded(const vbuf_t *v) {
    std::string s(v->ptr ? v->ptr : "", v->len);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

// A response from the peer: matched to the request it answers. No response of ours is built,
// which keeps the outgoing path free of a record it would only clear again.
int process_response(connectorthread_t *ct, ois_op_t *op) {
    connectorchild_t *cc = ct->cc;
    int kop = op->header.kuv_op;
    int status = 0;
    switch (kop) {
        case OIS_RESP + OIS_OP_SUBMITSM:
        case OIS_RESP + OIS_OP_DELIVERSM:
        case OIS_RESP + OIS_OP_EXTSUBMITSM:
            status = op->result;
            break;
        case OIS_RESP + OIS_OP_LOGIN:
            // A login response makes sense only where we sent the login, on an outgoing connector.
            // On an incoming one it is reported as a connect error and does not reach
            // login_response, which would mark the session as bound without a login check.
            if (incoming_connector(cc->connector)) {
                OLOG(cc, XLOG_WARNING, "%s: %s Invalid bind response from IP %s.\n", __func__,
                     ccname(cc), nn(cc->remoteip));
                connector_connect_error(cc, nullptr, CONNECTOR_EVENT_LOGIN, 0, 1);
                return 0;
            }
            login_response(ct, op);
            status = op->result;
            break;
        default:
            break;
    }
    // The five bytes are the result and the four of the reference. An EXTSUBMITSM or SUBMITSM
    // response without them has no reference to pass on, and a null id is handed over.
    bool have_id = (kop == OIS_RESP + OIS_OP_SUBMITSM || kop == OIS_RESP + OIS_OP_EXTSUBMITSM) &&
                   op->result == 0 && op->header.datalen >= 5;
    // The SMSC's reference as a signed decimal, written by hand on this per-message path.
    char smscid[16];
    if (have_id) {
        int32_t ref = int32_t(op->smsc_ref_no);
        // Digits are written from the end backwards, because the lowest comes out first, and then
        // moved to the start. Sixteen places are enough for the longest value, "-2147483648" with
        // its NUL.
        char *end = smscid + sizeof smscid, *p = end;
        *--p = 0;
        // Negating as unsigned also works for the smallest int32_t, where a signed negation would
        // overflow. A reference of 0xFFFFFFFE gives 2 here and is written as "-2".
        uint32_t v = ref < 0 ? 0u - uint32_t(ref) : uint32_t(ref);
        do {
            *--p = char('0' + v % 10);
            v /= 10;
        } while (v);
        if (ref < 0) *--p = '-';
        memmove(smscid, p, size_t(end - p));
    }
    connector_handle_response(ct, int(op->header.trn),
                              static_cast<unsigned long>(op->header.operation), status,
                              have_id ? smscid : nullptr, status, nullptr, 0);
    return 0;
}

}  // namespace

extern "C" {

// Adds up the option bits: 1 for a reply path, 2 for a UDH, and 0x10 or 0x08 depending on whether
// the message has a character code other than 0. A UDH with code 0 gives 2 + 8 = 0x0A. A null qe
// counts as having neither option.
int ois_calc_submissionoptions(QE *qe, int has_udh) {
    int v = 0;
    if (qe && qe_option_getint(qe, QRP_KEY_REPLYPATH, 0) > 0) v |= 1;
    if (has_udh) v |= 2;
    v += qe && qe_option_getint(qe, QRP_KEY_CHARCODE, 0) != 0 ? 0x10 : 0x08;
    return v;
}

// The one way out for requests and responses. It encodes op into a pending record of its own, so
// the caller may clear op straight after. It also takes over pdu, which is freed here after a
// direct write or goes into the record.
int ois_push_op(connectorthread_t *ct, ois_op_t *op, qepdu_t *pdu, int message, int incoming) {
    connectorchild_t *cc = ct->cc;
    (void)incoming;
    if (op->header.kuv_op < 0)
        op->header.kuv_op = int8_t(op->header.result * OIS_RESP + op->header.operation);
    // A request gets a fresh number; a response must keep that of the request it answers, or the
    // peer could not match it. The number has to be set before the encoding, which copies it into
    // the frame.
    if (op->header.result == 0) {
        op->header.trn = uint32_t(cc_trninc(cc));
        OLOG(cc, XLOG_DEBUG2, "%s: %s op %d (%s) gets new trn %d\n", __func__, ccname(cc),
             int(op->header.kuv_op), ois_opname(op->header.kuv_op), int(op->header.trn));
    }
    oppending_t *p = oppending_create();
    ois_encode_pdu(op, &p->vbuf);
    ois_pdudump(cc, op, 0);
    dump_frame("ois write", op, &p->vbuf);
    OLOG(cc, XLOG_DEBUG, "%s: %s operation=%d is_reply=%d length=%d\n", __func__, ccname(cc),
         int(op->header.operation), int(op->header.result), int(p->vbuf.len));
    if (!(ct->flags & (CT_FLAG_READER | CT_FLAG_WRITER))) {
        // A snapshot outside the instance's threads (as in kuvsend) writes at once.
        fd_write_vbuf(cc->FD, &p->vbuf);
        if (pdu) qepdu_free(pdu);
        oppending_free(p);
        return 0;
    }
    // The record repeats the number and the operation of the frame. process_response later passes
    // the same two values to connector_handle_response.
    p->trn = int(op->header.trn);
    p->operation = static_cast<unsigned long>(op->header.operation);
    p->qepdu = pdu;
    int flags = OP_FLAG_ACTIVITY;
    if (message) flags |= OP_FLAG_MESSAGE;
    if (op->header.operation == OIS_OP_LOGIN && op->header.result == 0) flags |= OP_FLAG_LOGIN;
    // Marks the frames that expect an answer; responses go without this flag.
    if (op->header.result == 0) flags |= OP_FLAG_REQUEST;
    p->flags = flags;
    return ct_add_pending(ct, p);
}

// Sends the login with the connector's own user name and password. The session is not bound yet on
// return; that waits for the response and login_response.
int ois_op_login(connectorthread_t *ct) {
    connector_t *c = ct->cc->connector;
    char area[128];
    ois_op_t op;
    ois_op_init(&op, area, sizeof area);
    op.header.operation = OIS_OP_LOGIN;
    op.header.kuv_op = OIS_OP_LOGIN;
    std::string user = nn(connector_option_get(c, QRP_KEY_USERNAME));
    if (user.size() > OIS_USERNAME_MAX) user.resize(OIS_USERNAME_MAX);
    std::string pw = nn(connector_option_get(c, QRP_KEY_PASSWORD));
    // Makes the password exactly as long as the frame field: a short one is filled with blanks, a
    // long one is cut. The far side has to strip the blanks again, as unpadded does.
    pw.resize(OIS_PASSWORD_SIZE, ' ');
    sset(&op.username, user.c_str(), int(user.size()));
    sset(&op.password, pw.c_str(), int(pw.size()));
    int rc = ois_push_op(ct, &op, nullptr, 0, 0);
    ois_op_clear(&op);
    return rc;
}

// Without a user name no LOGIN is sent, and the session counts as bound at once. With one, 0 means
// that the request was handed over, not that it was accepted.
int ois_login(connectorthread_t *ct, QE *) {
    connectorchild_t *cc = ct->cc;
    OLOG(cc, XLOG_DEBUG, "ois_login: %s\n", ccname(cc));
    const char *user = connector_option_get(cc->connector, QRP_KEY_USERNAME);
    if (user && *user) return ois_op_login(ct);
    cc_setstate(cc, ZOTTHREADSTATE_BOUND);
    return 0;
}

int ois_op_submit_sm(connectorthread_t *ct, qepdu_t *pdu) {
    return push_built(ct, pdu, OIS_OP_SUBMITSM);
}

int ois_op_extsubmit_sm(connectorthread_t *ct, qepdu_t *pdu) {
    return push_built(ct, pdu, OIS_OP_EXTSUBMITSM);
}

int ois_op_deliver_sm(connectorthread_t *ct, qepdu_t *pdu) {
    return push_built(ct, pdu, OIS_OP_DELIVERSM);
}

int ois_send(connectorthread_t *ct, qepdu_t *pdu) {
    connector_t *c = ct->cc->connector;
    // The message's own option wins over the connector's smscop, and 1 applies when neither is
    // set. Code 1 depends on the direction: DELIVERSM to a client that connected to us, SUBMITSM
    // to a centre we connected to. An unknown code gives -1 and leaves pdu alone.
    int code = qe_option_getint(pdu->qe, QRP_KEY_SMSCOP, c->smscop > 0 ? c->smscop : 1);
    switch (code) {
        case 1:
            return incoming_connector(c) ? ois_op_deliver_sm(ct, pdu) : ois_op_submit_sm(ct, pdu);
        case 2:
            return ois_op_extsubmit_sm(ct, pdu);
        default:
            return -1;
    }
}

// Reads one frame and parses it into op. Returns 0 for a good frame, -1 when nothing came, -2 when
// the stream can no longer be followed and the session must end, and -3 when the frame was read
// whole but its body did not parse.
int ois_read_operation(connectorchild_t *cc, ois_op_t *op, deadline_t *deadline) {
    OLOG(cc, XLOG_DEBUG, "%s: %s enter\n", __func__, ccname(cc));
    vbuf_t hdr;
    char harea[32];
    vbuf_initbuf(&hdr, harea, sizeof harea);
    int rc = read_exact(cc, &hdr, OIS_HEADER_SIZE, deadline);
    if (rc != 0) {
        if (rc == -2)
            OLOG(cc, XLOG_DEBUG, "%s: %s header not read whole, ending the session\n", __func__,
                 ccname(cc));
        vbuf_freeptr(&hdr);
        return rc;
    }
    unsigned char hb[OIS_HEADER_SIZE];
    memcpy(hb, hdr.ptr, OIS_HEADER_SIZE);
    vbuf_freeptr(&hdr);
    xpdudump("ois_read_header: pdu", hb, OIS_HEADER_SIZE);
    // A flag other than 0 or 1 suggests that the bytes are not a header. The length in it cannot
    // be relied on then, so there is no way to skip to the next frame.
    if (ois_parse_header(hb, &op->header) != 0) {
        OLOG(cc, XLOG_WARNING, "%s: %s result flag %d is neither 0 nor 1, ending the session\n",
             __func__, ccname(cc), int(hb[4]));
        return -2;
    }
    OLOG(cc, XLOG_DEBUG, "%s: %s len=%d operation=%d isresult=%d trn=%d\n", __func__, ccname(cc),
         int(op->header.datalen), int(op->header.operation), int(op->header.result),
         int(op->header.trn));
    vbuf_init(&op->data);
    if (op->header.datalen > 0) {
        // The body has a deadline of its own, as the caller's may be almost used up by waiting for
        // the header. Even if no byte of the body comes, the answer is -2 and not -1: the header
        // is already consumed, and a later read would take body bytes for a header.
        deadline_t body;
        deadline_init_usecs(OIS_PIECE_SECONDS, 0, &body);
        int missing = cc_interruptable_read(cc, &op->data, op->header.datalen, &body);
        if (missing != 0) {
            OLOG(cc, XLOG_ERROR, "%s: %s body of op %d trn %u did not arrive whole\n", __func__,
                 ccname(cc), int(op->header.operation), op->header.trn);
            return -2;
        }
    }
    if (ois_parse_data(op, ccname(cc)) != 0) return -3;
    return 0;
}

// Turns a received SUBMITSM or DELIVERSM into a queue entry and returns the result code for the
// reply. *qep is set on 0 alone and then belongs to the caller; the refusals after the entry was
// created free it first.
int ois_handle_submit(connectorthread_t *ct, ois_op_t *op, QE **qep) {
    connectorchild_t *cc = ct->cc;
    connector_t *c = cc->connector;
    *qep = nullptr;
    throttle_control_cc(cc);
    if (connectors_totalqueuesizeexceeded(c, ct)) return OIS_RESULT_INVALID;
    QE *qe = connector_createqe(cc);
    if (!qe) return OIS_RESULT_INVALID;
    if (connector_setaddresses(cc, qe, &op->orig_addr, &op->msisdn) != 0) {
        qe_free(qe);
        return OIS_RESULT_INVALID;
    }
    qe_parsedcs(qe, op->dcs);
    // With a forced source address the TON and NPI of the frame belong to a number that is no
    // longer used, so -1 is passed in their place.
    bool forced_source =
        c->addressinfo[ADDRESSINFO_FORCED][ADDRESSINFO_SOURCE][ADDRESSINFO_IN].address != nullptr;
    // A wire value of 0 says nothing about the address, so it is treated like an absent one.
    auto positive_or_unset = [](int v) { return v <= 0 ? -1 : v; };
    connector_setaddrton(c, qe, ADDRESSINFO_SOURCE, ADDRESSINFO_IN,
                         forced_source ? -1 : positive_or_unset(op->orig_addr_ton));
    connector_setaddrnpi(c, qe, ADDRESSINFO_SOURCE, ADDRESSINFO_IN,
                         forced_source ? -1 : positive_or_unset(op->orig_addr_npi));
    connector_setaddrton(c, qe, ADDRESSINFO_DEST, ADDRESSINFO_IN,
                         positive_or_unset(op->dest_addr_ton));
    connector_setaddrnpi(c, qe, ADDRESSINFO_DEST, ADDRESSINFO_IN,
                         positive_or_unset(op->dest_addr_npi));
    if (op->priority == 0) qe_option_replaceint(qe, QRP_KEY_PRIORITY, 1);
    if (op->protocol_id >= 0) qe_option_replaceint(qe, QRP_KEY_PROTOCOLID, op->protocol_id);
    // Only the relative form is taken over. For type 0, and for an absolute time, the period is
    // passed as unset to connector_checkvp.
    int vp = op->vp_type == 2 ? int(gsm340_parsevp(op->vp_relative)) : CONNECTOR_UNSET;
    connector_checkvp(cc, qe, vp);
    bool udhi = false;
    // SUBMITSM fills submission_options and DELIVERSM additional_info; the other one is still -1
    // and is skipped. Without that test -1 would read as having both bits set, and a UDH would be
    // looked for in plain text.
    for (int opts : {int(op->submission_options), int(op->additional_info)}) {
        if (opts < 0) continue;
        if (opts & 1) qe_option_replaceint(qe, QRP_KEY_REPLYPATH, 1);
        if (opts & 2) udhi = true;
    }
    if (op->status_report_request > 0) qe_option_replaceint(qe, QRP_KEY_DLR, 1);

    vbuf_t text;
    char tarea[320];
    vbuf_initbuf(&text, tarea, sizeof tarea);
    if (op->header.kuv_op == OIS_OP_DELIVERSM) {
        if (ois_get_message_coded(op, &text) != 0) {
            OLOG(cc, XLOG_WARNING,
                 "%s: %s text of trn %u is malformed (shorter than its size or ending in an "
                 "escape)\n",
                 __func__, ccname(cc), op->header.trn);
            vbuf_freeptr(&text);
            qe_free(qe);
            return OIS_RESULT_REFUSED;
        }
    } else {
        vbuf_appendbuf(&text, &op->sm_text);
    }
    if (text.len > 0) {
        int consumed = 0;
        // The UDH sits at the front of the text, and consumed is its length, so the message proper
        // starts behind it. A text flagged as having a UDH that cannot be read is refused, since
        // its header bytes would otherwise show up in the message.
        if (udhi) {
            int rc = qe_update_udh(qe, text.ptr, &consumed, int(text.len), 0);
            if (rc != 0 || !qe->udh) {
                vbuf_freeptr(&text);
                qe_free(qe);
                return OIS_RESULT_INVALID;
            }
            // Keeps the length passed on below from going negative.
            if (consumed > int(text.len)) consumed = int(text.len);
        }
        OLOG(cc, XLOG_DEBUG, "%s: %s len=%d, udhlen=%d\n", __func__, ccname(cc), int(text.len),
             consumed);
        connector_formatmessage_in(cc, qe, text.ptr + consumed, int(text.len) - consumed);
    }
    vbuf_freeptr(&text);
    // Runs after addresses, options and text are in place, so the plugin sees the finished entry.
    // A negative return is mapped to OIS_RESULT_PLUGIN, while a positive one is passed on as the
    // result for the peer.
    int rc = connector_plugin(cc, 1, qe, nullptr);
    if (rc != 0) {
        qe_free(qe);
        return rc < 0 ? OIS_RESULT_PLUGIN : rc;
    }
    *qep = qe;
    return 0;
}

int ois_process(connectorthread_t *ct, ois_op_t *op, vbuf_t *id) {
    connectorchild_t *cc = ct->cc;
    ct_update(ct);
    int kop = op->header.kuv_op;
    OLOG(cc, XLOG_DEBUG, "%s: %s operation %d (%s) trn %d\n", __func__, ccname(cc), kop,
         ois_opname(kop), int(op->header.trn));
    ois_pdudump(cc, op, 1);
    // Responses branch off here and are not answered; from here on op is a request.
    if (op->header.result != 0) return process_response(ct, op);
    char rarea[128];
    ois_op_t resp;
    ois_op_init(&resp, rarea, sizeof rarea);
    // The reply repeats the operation and the trn of the request. kuv_op is set as well, because
    // encode_body uses it to choose the response layout.
    resp.header.operation = op->header.operation;
    resp.header.result = 1;
    resp.header.trn = op->header.trn;
    resp.header.kuv_op = int8_t(op->header.kuv_op % OIS_RESP + OIS_RESP);
    QE *qe = nullptr;
    switch (kop) {
        case OIS_OP_SUBMITSM:
        case OIS_OP_DELIVERSM:
            // The checks run from cheap to costly: login, then credits, and only then the building
            // of a queue entry. A request refused by the first two leaves nothing to free.
            if (needs_login(ct)) {
                OLOG(cc, XLOG_INFO, "%s: %s %s before a login refused\n", __func__, ccname(cc),
                     ois_opname(kop));
                resp.result = OIS_RESULT_REFUSED;
            } else if (cc_check_credits(cc) != 0) {
                resp.result = OIS_RESULT_REFUSED;
            } else {
                resp.result = int8_t(ois_handle_submit(ct, op, &qe));
            }
            break;
        case OIS_OP_LOGIN: {
            // Clients pad the password to six bytes with blanks; the account holds it bare.
            std::string user(op->username.ptr ? op->username.ptr : "", op->username.len);
            std::string pw = unpadded(&op->password);
            if (accessuser_login(cc, user.c_str(), pw.c_str()) != ACCESS_OK) {
                // The client is owed its refusal: the session ends once the reply is written
                // (going idle at once would close the connection under the reply).
                cc_setflags(cc, CC_FLAG_DROP);
                resp.result = OIS_RESULT_REFUSED;
            } else {
                cc_setstate(cc, ZOTTHREADSTATE_BOUND);
                resp.result = OIS_RESULT_OK;
            }
            break;
        }
        // Requests that are not supported still get a reply with their trn, so the peer is not
        // left waiting for one.
        default:
            resp.result = OIS_RESULT_REFUSED;
            break;
    }

    if (qe) {
        qeid_t qid;
        // Cleared first so that the test for a nonzero id below is meaningful even if no id is
        // filled in.
        qid.i = 0;
        qid.s[0] = 0;
        vbuf_t statustext;
        vbuf_init0(&statustext);
        int rc = connector_handle_received(cc, qe, &qid, &statustext);
        vbuf_freeptr(&statustext);
        // The result set by ois_handle_submit was provisional: the peer is told OK only after the
        // message has been taken in. A failure here becomes a refusal.
        if (rc != 0) {
            resp.result = OIS_RESULT_REFUSED;
        } else {
            resp.result = OIS_RESULT_OK;
            if (id) sset(id, qid.s);
            if (kop == OIS_OP_SUBMITSM && qid.i != 0) {
                // The low 32 bits of the queue id are the reference the client gets. It travels in
                // four bytes, and a peer that runs process_response will show it as a signed
                // number.
                resp.smsc_ref_no = uint32_t(uint64_t(qid.i) & 0xFFFFFFFFu);
                sset(&resp.accept_time, "00000000000000");
            }
        }
    }
    int ret = ois_push_op(ct, &resp, nullptr, 0, 1);
    ois_op_clear(&resp);
    return ret;
}

// Reads and handles one frame. A return of 0 says that a frame was handled, even if the reply
// could not be queued; -1 allows another read, and -2 means that the session cannot go on.
int ois_readop(connectorthread_t *ct, deadline_t *deadline) {
    connectorchild_t *cc = ct->cc;
    char area[1024];
    ois_op_t op;
    ois_op_init(&op, area, sizeof area);
    int rc = ois_read_operation(cc, &op, deadline);
    OLOG(cc, XLOG_DEBUG, "%s: %s read_operation returned %d\n", __func__, ccname(cc), rc);
    if (rc == 0) {
        profiling_t prof;
        profiling_init(&prof);
        profiling_start(&prof);
        vbuf_t id;
        char idarea[64];
        vbuf_initbuf(&id, idarea, sizeof idarea);
        int prc = ois_process(ct, &op, &id);
        if (prc == 0 && profiling_on()) {
            vbuf_t what;
            vbuf_init0(&what);
            vbuf_append(&what, "operation ");
            vbuf_append(&what, ois_opname(op.header.kuv_op));
            if (op.header.kuv_op == OIS_OP_LOGIN) {
                vbuf_append(&what, " for user ");
                vbuf_appendbuf(&what, &op.username);
            }
            profiling_complete_op(&prof, &what, ccname(cc), &id, 1);
            vbuf_freeptr(&what);
        }
        vbuf_freeptr(&id);
    } else if (rc == -3) {
        // The whole frame was read, so the stream stays in step: a request is told it was
        // malformed; a response that does not parse is left to expire.
        ois_pdudump(cc, &op, 1);
        // The reply is built without ois_process, as the fields of op may be only partly filled. A
        // malformed LOGIN is refused here too, but without setting CC_FLAG_DROP, so the peer may
        // try again.
        if (op.header.result == 0) {
            char rarea[64];
            ois_op_t resp;
            ois_op_init(&resp, rarea, sizeof rarea);
            resp.header.operation = op.header.operation;
            resp.header.result = 1;
            resp.header.trn = op.header.trn;
            resp.header.kuv_op = int8_t(op.header.kuv_op % OIS_RESP + OIS_RESP);
            resp.result = OIS_RESULT_REFUSED;
            ois_push_op(ct, &resp, nullptr, 0, 1);
            ois_op_clear(&resp);
        }
        // Turned into the value for an idle read, because the session may continue.
        rc = -1;
    }
    ois_op_clear(&op);
    return rc;
}

// Connects the driver to the engine through three functions. Incoming and outgoing connectors get
// the same set; ois_send and ois_process look at the direction themselves.
void ois_func_setup(connector_t *connector) {
    connector->func_login = ois_login;
    connector->func_send = ois_send;
    connector->func_readoperation = ois_readop;
}

}  // extern "C"
