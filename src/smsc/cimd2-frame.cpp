// CIMD2 frames: the operation record, the field writers and the frame encoder of both forms,
// the header and field scanners (pure over bytes, so the fuzzer and the tools share them),
// the frame reader over an instance's connection, and the PDU log line.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "connectors/connector-log.h"
#include "connectors/connector-logline.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/util.h"
#include "foundation/vbufenc.h"
#include "smsc/cimd2.h"

// Turns operation records into frame bytes and back for two wire forms: STX to ETX with a
// two-digit checksum, and the SMSCI form from '<' to CR LF. On the way in, cimd2_read_operation
// cuts one frame from the connection, cimd2_decode_frame splits off the header, cimd2_parse_data
// walks the fields, and cimd2_set_field puts each into its member or among the options. On the way
// out, cimd2_encode_pdu writes the header, picks the operation's layout and sums the result last.
// A record goes through cimd2_op_init first, because -1 or 0 in a number decides whether the
// encoder and the log line show it, and through cimd2_op_clear at the end.
#define FLOG(cc, level, ...) CLOG(cc, level, __VA_ARGS__)

namespace {

// A number and its name, the row type of both tables below. The lookups scan from the top and take
// the first match, so row order is free.
struct named {
    int no;
    const char *name;
};

// A response carries its request's number plus 50: 3 is answered by 53, 20 by 70, 40 by 90. The
// error answers 98 and 99 stand outside that pattern.
const named opnames[] = {{1, "LOGIN"},
                         {2, "LOGOUT"},
                         {3, "SUBMIT_MESSAGE"},
                         {4, "ENQUIRE_MESSAGE_STATUS"},
                         {5, "DELIVERY_REQUEST"},
                         {6, "CANCEL_MESSAGE"},
                         {8, "SET"},
                         {9, "GET"},
                         {20, "DELIVER_MESSAGE"},
                         {23, "DELIVER_STATUS_REPORT"},
                         {40, "ALIVE"},
                         {51, "LOGIN_RESP"},
                         {52, "LOGOUT_RESP"},
                         {53, "SUBMIT_MESSAGE_RESP"},
                         {54, "ENQUIRE_MESSAGE_STATUS_RESP"},
                         {55, "DELIVERY_REQUEST_RESP"},
                         {56, "CANCEL_MESSAGE_RESP"},
                         {58, "SET_RESP"},
                         {59, "GET_RESP"},
                         {70, "DELIVER_MESSAGE_RESP"},
                         {73, "DELIVER_STATUS_REPORT_RESPONSE"},
                         {90, "ALIVE_RESPONSE"},
                         {98, "GENERAL_ERROR_RESPONSE"},
                         {99, "NACK"}};

// A row here also changes how the PDU log prints an extra field: without one it appears as '?'
// with its number and a hex value, with one by name and, unless listed in cimd2_binaryfields, as
// plain text.
const named fieldnames[] = {{10, "USERIDENTITY"},
                            {11, "PASSWORD"},
                            {21, "DESTADDR"},
                            {23, "ORIGADDR"},
                            {27, "ORIGADDRALPHANUM"},
                            {28, "ORIGVISITEDMSCADDR"},
                            {30, "DCS"},
                            {32, "UDH"},
                            {33, "USERDATA"},
                            {34, "USERDATABINARY"},
                            {41, "TRANSPORTTYPE"},
                            {42, "MSGTYPE"},
                            {44, "MMS"},
                            {45, "OPERATIONTIMER"},
                            {50, "VPREL"},
                            {51, "VPABS"},
                            {52, "PROTOCOLID"},
                            {53, "DELTIMEREL"},
                            {54, "DELTIMEABS"},
                            {55, "REPLYPATH"},
                            {56, "STATUSREPORTREQ"},
                            {58, "CANCELENABLED"},
                            {59, "CANCELMODE"},
                            {60, "SCTS"},
                            {61, "STATUSCODE"},
                            {62, "STATUSERRORCODE"},
                            {63, "DISCHARGETIME"},
                            {64, "TARIFFCLASS"},
                            {65, "SERVICEDESCRIPTION"},
                            {66, "MESSAGECOUNT"},
                            {67, "PRIORITY"},
                            {68, "DLRMODE"},
                            {500, "GETPARAMETER"},
                            {501, "MCTIME"},
                            {900, "ERRORCODE"},
                            {901, "ERRORTEXT"}};

// Collects the addresses of the record's text members in out, so that init and clear can loop over
// them. A text member left out of this list would be neither initialised as a buffer nor released.
vbuf_t *const *texts_of(cimd2_op_t *op, vbuf_t **out) {
    vbuf_t *t[] = {&op->field_deltimeabs,
                   &op->field_destaddr,
                   &op->field_dischargetime,
                   &op->field_errortext,
                   &op->field_origaddr,
                   &op->field_origaddr_alphanum,
                   &op->field_password,
                   &op->field_scts,
                   &op->field_udh,
                   &op->field_userdata,
                   &op->field_userdata_binary,
                   &op->field_useridentity,
                   &op->field_vpabs};
    // Writes as many entries as the list above has, without knowing the size of out: the caller's
    // array must hold NTEXTS.
    for (size_t i = 0; i < sizeof t / sizeof t[0]; i++) out[i] = t[i];
    return out;
}
// Must equal the number of entries in texts_of. A new text field needs this count, that list, a
// case in text_member and a row in the table of cimd2_pdudump_text.
constexpr int NTEXTS = 13;

// The int member of a numeric field, or NULL.
int *int_member(cimd2_op_t *op, int field) {
    // A field given a case here is held to decimal digits by cimd2_set_field. MESSAGECOUNT has a
    // member too but no case, since cimd2_set_field treats it apart.
    switch (field) {
        case CIMD2_FIELD_CANCELMODE:
            return &op->field_cancelmode;
        case CIMD2_FIELD_DCS:
            return &op->field_dcs;
        case CIMD2_FIELD_DELTIMEREL:
            return &op->field_deltimerel;
        case CIMD2_FIELD_DLRMODE:
            return &op->field_dlrmode;
        case CIMD2_FIELD_ERRORCODE:
            return &op->field_errorcode;
        case CIMD2_FIELD_PRIORITY:
            return &op->field_priority;
        case CIMD2_FIELD_PROTOCOLID:
            return &op->field_protocolid;
        case CIMD2_FIELD_REPLYPATH:
            return &op->field_replypath;
        case CIMD2_FIELD_SERVICEDESCRIPTION:
            return &op->field_service_description;
        case CIMD2_FIELD_STATUSCODE:
            return &op->field_statuscode;
        case CIMD2_FIELD_STATUSERRORCODE:
            return &op->field_statuserrorcode;
        case CIMD2_FIELD_STATUSREPORTREQ:
            return &op->field_status_report_req;
        case CIMD2_FIELD_TARIFFCLASS:
            return &op->field_tariff_class;
        case CIMD2_FIELD_VPREL:
            return &op->field_vprel;
        default:
            return nullptr;
    }
}

// The text member of a field, or NULL. A field known neither here nor to int_member is kept as an
// option of the record.
vbuf_t *text_member(cimd2_op_t *op, int field) {
    switch (field) {
        case CIMD2_FIELD_USERIDENTITY:
            return &op->field_useridentity;
        case CIMD2_FIELD_PASSWORD:
            return &op->field_password;
        case CIMD2_FIELD_DESTADDR:
            return &op->field_destaddr;
        case CIMD2_FIELD_ORIGADDR:
            return &op->field_origaddr;
        case CIMD2_FIELD_ORIGADDRALPHANUM:
            return &op->field_origaddr_alphanum;
        case CIMD2_FIELD_UDH:
            return &op->field_udh;
        case CIMD2_FIELD_USERDATA:
            return &op->field_userdata;
        case CIMD2_FIELD_USERDATABINARY:
            return &op->field_userdata_binary;
        case CIMD2_FIELD_VPABS:
            return &op->field_vpabs;
        case CIMD2_FIELD_DELTIMEABS:
            return &op->field_deltimeabs;
        case CIMD2_FIELD_SCTS:
            return &op->field_scts;
        case CIMD2_FIELD_DISCHARGETIME:
            return &op->field_dischargetime;
        case CIMD2_FIELD_ERRORTEXT:
            return &op->field_errortext;
        default:
            return nullptr;
    }
}

bool isdigit_(char c) {
    return c >= '0' && c <= '9';
}

// The value of one hex digit in either case, or -1, so a checksum may arrive as "3F" or "3f".
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decimal digits in fixed width with leading zeros. Written by hand: every header and field
// name goes through here, and a formatted print per number cost more than the rest of a frame.
void put_fixed(vbuf_t *out, int value, int width) {
    // Negative numbers become 0 and larger ones keep their last digits, so the width never
    // changes: 1234 in width 3 gives "234". The reader depends on that, as it checks each header
    // position.
    if (value < 0) value = 0;
    char b[3];
    if (width == 2) {
        value %= 100;
        b[0] = char('0' + value / 10);
        b[1] = char('0' + value % 10);
    } else {
        value %= 1000;
        b[0] = char('0' + value / 100);
        b[1] = char('0' + value / 10 % 10);
        b[2] = char('0' + value % 10);
    }
    // Any width other than 2 has been written as three digits above.
    vbuf_append2(out, b, width == 2 ? 2 : 3);
}

// Decimal text without padding, for the SMSCI header and the log line. Digits are made from the
// last to the first, so they fill the array from its end.
void put_int(vbuf_t *out, long value) {
    char b[24];
    char *end = b + sizeof b, *p = end;
    // The magnitude is taken in unsigned arithmetic because the smallest long has no positive
    // counterpart; negating it as a signed value would overflow.
    unsigned long v =
        value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    // The test comes after the first digit so that 0 gives "0" and not an empty text.
    do {
        *--p = char('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0) *--p = '-';
    vbuf_append2(out, p, int(end - p));
}

// A field is written in place after one check for room: a frame holds a dozen of them, and
// three appends per field cost more than the rest of the encoding. NULL: no room without going
// past a length limit, and the caller appends the ordinary way.
char *room(vbuf_t *buf, int n) {
    // Any length limit turns the in-place path off, even when n bytes would fit. The limit is then
    // left to the append calls.
    if (buf->maxlen || vbuf_ensure(buf, n) != 0) return nullptr;
    return buf->ptr + buf->len;
}

// Completes what room began: n must be exactly the number of bytes written at the returned
// position. The closing zero byte is not counted in the length.
void done(vbuf_t *buf, int n) {
    buf->len += uint32_t(n);
    buf->ptr[buf->len] = 0;
}

// "NNN:" of the field number; the position after it.
char *put_head(char *p, int field) {
    // Same clipping as in field_head: the two must give identical bytes, since the state of the
    // buffer alone decides which one runs. Field 21 becomes "021:".
    if (field < 0) field = 0;
    field %= 1000;
    p[0] = char('0' + field / 100);
    p[1] = char('0' + field / 10 % 10);
    p[2] = char('0' + field % 10);
    p[3] = ':';
    return p + 4;
}

// The decimal text of value at the end of b[16]; its length.
int int_text(char (&b)[16], int value) {
    // The digits end at b + 16, so the text starts at b + 16 - n: 167 fills b[13] to b[15] and
    // returns 3. The longest int text, "-2147483648", takes 11 of the 16 bytes.
    char *end = b + sizeof b, *p = end;
    unsigned v = value < 0 ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        *--p = char('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0) *--p = '-';
    return int(end - p);
}

// The appending twin of put_head, used when room gives no place to write directly and for hex
// fields.
void field_head(vbuf_t *buf, int field) {
    if (field < 0) field = 0;
    field %= 1000;
    const char head[4] = {char('0' + field / 100), char('0' + field / 10 % 10),
                          char('0' + field % 10), ':'};
    vbuf_append2(buf, head, 4);
}

unsigned bytesum(const char *p, int n) {
    unsigned s = 0;
    // Bytes count as 0 to 255. With a signed char, a byte above 127 would be subtracted and the
    // checksum of text outside ASCII would come out wrong.
    for (int i = 0; i < n; i++) s += static_cast<unsigned char>(p[i]);
    return s;
}

// A LOGIN's fields hold its password: debug lines show them as "***".
bool secret(const cimd2_op_t *op) {
    // Reads the operation from the header, so the answer only means something once the header has
    // been parsed.
    return op->header.operation == CIMD2_OP_LOGIN;
}

// The position counts from the start of the field data, after the header. For a LOGIN it still
// refers to the real text, although only "***" is printed.
void parse_error(const cimd2_op_t *op, const char *logname, int at, const char *p, int len) {
    if (secret(op)) {
        p = "***";
        len = 3;
    }
    xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s parse error at position %d in `%.*s'\n", __func__,
         logname ? logname : "", at, len, p);
}

}  // namespace

extern "C" {

// The standard text of an error code, or NULL for a code with no row, such as 317; the caller must
// be ready for that.
const char *cimd2_error_text(int code) {
    static const struct {
        int code;
        const char *text;
    } texts[] = {
        {1, "Unexpected operation"},
        {2, "Syntax error"},
        {3, "Unsupported parameter error"},
        {4, "Connection to SMS Center lost"},
        {5, "No response from SMS Center"},
        {6, "General system error"},
        {7, "Cannot find information"},
        {8, "Parameter formatting error"},
        {9, "Requested operation failed"},
        {10, "Temporary congestion error"},
        {100, "Invalid login"},
        {101, "Incorrect access type"},
        {102, "Too many users with this login ID"},
        {103, "Login refused by SMS Center"},
        {104, "Invalid window size"},
        {105, "Windowing disabled"},
        {106, "Virtual SMS Center-based barring"},
        {107, "Invalid subaddr"},
        {108, "Alias account, login refused"},
        {300, "Incorrect destination address"},
        {301, "Incorrect number of destination addresses"},
        {302, "Syntax error in user data parameter"},
        {303, "Incorrect bin/head/normal user data parameter combination"},
        {304, "Incorrect DCS parameter usage"},
        {305, "Incorrect validity period parameters usage"},
        {306, "Incorrect originator address usage"},
        {307, "Incorrect PID parameter usage"},
        {308, "Incorrect first delivery parameter usage"},
        {309, "Incorrect reply path usage"},
        {310, "Incorrect status report request parameter usage"},
        {311, "Incorrect cancel enabled parameter usage"},
        {312, "Incorrect priority parameter usage"},
        {313, "Incorrect tariff class parameter usage"},
        {314, "Incorrect service description parameter usage"},
        {315, "Incorrect transport type parameter usage"},
        {316, "Incorrect message type parameter usage"},
        {318, "Incorrect MMS parameter usage"},
        {319, "Incorrect operation timer parameter usage"},
        {320, "Incorrect dialogue ID parameter usage"},
        {321, "Incorrect alpha originator address usage"},
        {322, "Invalid data for alpha numeric originator"},
    };
    for (const auto &t : texts)
        if (t.code == code) return t.text;
    return nullptr;
}


// Extra fields that the PDU log prints in hex although their names are known. The -1 ends the
// list: the loop in cimd2_pdudump_text stops at the first negative number.
const int cimd2_binaryfields[] = {CIMD2_FIELD_UDH, CIMD2_FIELD_USERDATA, -1};

// Never NULL, unlike cimd2_fieldname, so the result can go straight into a log line.
const char *cimd2_opname(int operation) {
    for (const named &n : opnames)
        if (n.no == operation) return n.name;
    return "UNKNOWN";
}

// NULL is a meaningful answer here: cimd2_pdudump_text takes it as the sign of an unknown field
// and prints the number and a hex value.
const char *cimd2_fieldname(int field) {
    for (const named &n : fieldnames)
        if (n.no == field) return n.name;
    return nullptr;
}

/* Records ----------------------------------------------------------------------------------- */

void cimd2_op_init(cimd2_op_t *op, char *buf, size_t size) {
    if (!op) return;
    // Whatever the record held before is forgotten, not released, so a used record goes through
    // cimd2_op_clear first.
    memset(op, 0, sizeof *op);
    // In these fields 0 is a real value, so absence needs its own mark, -1. DCS, PRIORITY,
    // REPLYPATH and STATUSREPORTREQ stay at 0: the submit layout writes DCS in any case and the
    // other three only above 0.
    op->field_cancelmode = op->field_deltimerel = op->field_dlrmode = op->field_errorcode = -1;
    op->field_protocolid = op->field_service_description = op->field_statuscode = -1;
    op->field_statuserrorcode = op->field_tariff_class = op->field_vprel = -1;
    qrp_oh_init_empty(&op->oh);
    vbuf_t *t[NTEXTS];
    texts_of(op, t);
    for (vbuf_t *v : t) {
        vbuf_init0(v);
    }
    // A buffer passed in becomes the first storage of the field data, which spares small frames an
    // allocation. It has to stay valid as long as the record uses it.
    if (buf && size)
        vbuf_initbuf(&op->data, buf, size);
    else
        vbuf_init0(&op->data);
}

// Releases the options, the text members and the field data. The numbers keep their old values, so
// the record needs cimd2_op_init before it is used again.
void cimd2_op_clear(cimd2_op_t *op) {
    if (!op) return;
    qrp_oh_destroy(&op->oh);
    vbuf_t *t[NTEXTS];
    texts_of(op, t);
    for (vbuf_t *v : t) vbuf_freeptr(v);
    vbuf_freeptr(&op->data);
}

// Clears the record and sets the caller's pointer to NULL, which makes a second call do nothing.
// The memory of the structure itself is not released here.
void cimd2_op_clear_ptr(cimd2_op_t **op) {
    if (!op || !*op) return;
    cimd2_op_clear(*op);
    *op = nullptr;
}

/* Field writers ----------------------------------------------------------------------------- */

void cimd2_add_field2(vbuf_t *buf, int field, const char *data, int len) {
    // An empty value writes no field at all, which is how the layouts below can list every
    // optional text without testing it first.
    if (!data || len <= 0) return;
    // Four bytes of "NNN:", the value and the closing TAB: field 21 with "358401" is "021:358401"
    // and a TAB, 5 + 6 = 11 bytes. The value is copied unescaped, so the caller must keep TAB and
    // the frame's start and end bytes out of it.
    if (char *p = room(buf, 5 + len)) {
        p = put_head(p, field);
        memcpy(p, data, size_t(len));
        p[len] = CIMD2_TAB;
        done(buf, 5 + len);
        return;
    }
    // The same field by three appends, for a buffer with a length limit or one that could not
    // grow.
    field_head(buf, field);
    vbuf_append2(buf, data, len);
    vbuf_appendbyte(buf, CIMD2_TAB);
}

void cimd2_add_field_vbuf(vbuf_t *buf, int field, const vbuf_t *value) {
    if (!value || value->len == 0) return;
    cimd2_add_field2(buf, field, value->ptr, int(value->len));
}

// Writes the field whatever the value, zero included. Numbers that may be absent go through
// cimd2_add_fieldint_above instead.
void cimd2_add_fieldint(vbuf_t *buf, int field, int value) {
    char digits[16];
    int n = int_text(digits, value);
    if (char *p = room(buf, 5 + n)) {
        p = put_head(p, field);
        // int_text leaves its digits at the end of the array, hence the start at sizeof digits -
        // n.
        memcpy(p, digits + sizeof digits - n, size_t(n));
        p[n] = CIMD2_TAB;
        done(buf, 5 + n);
        return;
    }
    field_head(buf, field);
    vbuf_append2(buf, digits + sizeof digits - n, n);
    vbuf_appendbyte(buf, CIMD2_TAB);
}

void cimd2_add_fieldint_above(vbuf_t *buf, int field, int value, int threshold) {
    // Threshold -1 suits fields where 0 is a value to send: only the absent mark is held back.
    // Threshold 0 suits fields where 0 means the same as leaving them out.
    if (value > threshold) cimd2_add_fieldint(buf, field, value);
}

// For raw bytes: each becomes two hex digits, so the field takes 5 + 2 * len bytes. The text
// writers above copy their value unchanged.
void cimd2_add_hexfield(vbuf_t *buf, int field, const void *data, int len) {
    if (!data || len <= 0) return;
    field_head(buf, field);
    vbuf_appendhex2(buf, data, len);
    vbuf_appendbyte(buf, CIMD2_TAB);
}

/* Per-operation layouts ----------------------------------------------------------------------- */

static void add_error(const cimd2_op_t *op, vbuf_t *buf) {
    // Code 0 is written too, as only -1 counts as no error code. A successful answer that is to
    // carry no error fields must therefore leave the member at -1.
    cimd2_add_fieldint_above(buf, CIMD2_FIELD_ERRORCODE, op->field_errorcode, -1);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_ERRORTEXT, &op->field_errortext);
}

void cimd2_encode_login(const cimd2_op_t *op, vbuf_t *buf) {
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_USERIDENTITY, &op->field_useridentity);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_PASSWORD, &op->field_password);
}

void cimd2_encode_enquire(const cimd2_op_t *op, vbuf_t *buf) {
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_SCTS, &op->field_scts);
}

// UDH, USERDATA and USERDATABINARY are copied as they stand, so the caller has to store them in
// their wire form already. Nothing here chooses between the text and the binary form: whichever
// members are filled are sent.
void cimd2_encode_submit_message(const cimd2_op_t *op, vbuf_t *buf) {
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_ORIGADDR, &op->field_origaddr);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_ORIGADDRALPHANUM, &op->field_origaddr_alphanum);
    // Sent even when 0, so the receiver always sees which coding applies.
    cimd2_add_fieldint(buf, CIMD2_FIELD_DCS, op->field_dcs);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_UDH, &op->field_udh);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_USERDATA, &op->field_userdata);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_USERDATABINARY, &op->field_userdata_binary);
    cimd2_add_fieldint_above(buf, CIMD2_FIELD_VPREL, op->field_vprel, -1);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_VPABS, &op->field_vpabs);
    cimd2_add_fieldint_above(buf, CIMD2_FIELD_PROTOCOLID, op->field_protocolid, -1);
    cimd2_add_fieldint_above(buf, CIMD2_FIELD_DELTIMEREL, op->field_deltimerel, -1);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_DELTIMEABS, &op->field_deltimeabs);
    // Here 0 and absent are the same thing, so only a value above 0 is sent; the same holds for
    // STATUSREPORTREQ and PRIORITY below.
    cimd2_add_fieldint_above(buf, CIMD2_FIELD_REPLYPATH, op->field_replypath, 0);
    cimd2_add_fieldint_above(buf, CIMD2_FIELD_STATUSREPORTREQ, op->field_status_report_req, 0);
    cimd2_add_fieldint_above(buf, CIMD2_FIELD_TARIFFCLASS, op->field_tariff_class, -1);
    cimd2_add_fieldint_above(buf, CIMD2_FIELD_SERVICEDESCRIPTION, op->field_service_description,
                             -1);
    cimd2_add_fieldint_above(buf, CIMD2_FIELD_PRIORITY, op->field_priority, 0);
}

void cimd2_encode_delivery_request(const cimd2_op_t *op, vbuf_t *buf) {
    cimd2_add_fieldint(buf, CIMD2_FIELD_DLRMODE, op->field_dlrmode);
}

void cimd2_encode_cancel_message(const cimd2_op_t *op, vbuf_t *buf) {
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_SCTS, &op->field_scts);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
    cimd2_add_fieldint_above(buf, CIMD2_FIELD_CANCELMODE, op->field_cancelmode, -1);
}

void cimd2_encode_deliver_message(const cimd2_op_t *op, vbuf_t *buf) {
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_ORIGADDR, &op->field_origaddr);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_ORIGADDRALPHANUM, &op->field_origaddr_alphanum);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_SCTS, &op->field_scts);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_UDH, &op->field_udh);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_USERDATA, &op->field_userdata);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_USERDATABINARY, &op->field_userdata_binary);
    cimd2_add_fieldint_above(buf, CIMD2_FIELD_PROTOCOLID, op->field_protocolid, -1);
    // As in a submit, the coding scheme is sent in every case. It comes after the user data here,
    // which the parser does not mind: it takes fields in any order.
    cimd2_add_fieldint(buf, CIMD2_FIELD_DCS, op->field_dcs);
}

void cimd2_encode_deliver_dlr(const cimd2_op_t *op, vbuf_t *buf) {
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_SCTS, &op->field_scts);
    // Both status numbers are part of every report, zero included, whereas the enquiry response
    // below leaves out those still at -1.
    cimd2_add_fieldint(buf, CIMD2_FIELD_STATUSCODE, op->field_statuscode);
    cimd2_add_fieldint(buf, CIMD2_FIELD_STATUSERRORCODE, op->field_statuserrorcode);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_DISCHARGETIME, &op->field_dischargetime);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_ORIGADDR, &op->field_origaddr);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_ORIGADDRALPHANUM, &op->field_origaddr_alphanum);
}

void cimd2_encode_login_resp(const cimd2_op_t *op, vbuf_t *buf) {
    add_error(op, buf);
}

void cimd2_encode_submit_message_resp(const cimd2_op_t *op, vbuf_t *buf) {
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_SCTS, &op->field_scts);
    add_error(op, buf);
}

void cimd2_encode_enquire_resp(const cimd2_op_t *op, vbuf_t *buf) {
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_DESTADDR, &op->field_destaddr);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_SCTS, &op->field_scts);
    // An enquiry that failed has no status to tell: the two numbers stay at -1 and are left out,
    // and the error fields at the end explain why.
    cimd2_add_fieldint_above(buf, CIMD2_FIELD_STATUSCODE, op->field_statuscode, -1);
    cimd2_add_fieldint_above(buf, CIMD2_FIELD_STATUSERRORCODE, op->field_statuserrorcode, -1);
    cimd2_add_field_vbuf(buf, CIMD2_FIELD_DISCHARGETIME, &op->field_dischargetime);
    add_error(op, buf);
}

void cimd2_encode_delivery_request_resp(const cimd2_op_t *op, vbuf_t *buf) {
    // The count is sent even when it is 0, so "no messages waiting" is stated and not merely
    // implied.
    cimd2_add_fieldint(buf, CIMD2_FIELD_MESSAGECOUNT, op->field_messagecount);
    add_error(op, buf);
}

void cimd2_encode_cancel_message_resp(const cimd2_op_t *op, vbuf_t *buf) {
    add_error(op, buf);
}

void cimd2_encode_deliver_message_resp(const cimd2_op_t *op, vbuf_t *buf) {
    add_error(op, buf);
}

// Appends one whole frame to out, after anything already there, so several frames can be gathered
// in one buffer. A LOGOUT with transaction 1 is STX "02:001" TAB "38" ETX in the CIMD2 form and
// "<2:1" TAB CR LF in the SMSCI form.
void cimd2_encode_pdu(const cimd2_op_t *op, vbuf_t *out, int subprotocol) {
    bool smsci = subprotocol == CIMD2_SUBPROTOCOL_SMSCI;
    // An offset and not a pointer, because the appends below may move the buffer. It marks where
    // this frame's checksum begins when earlier frames are in the same buffer.
    size_t start = out->len;
    if (smsci) {
        vbuf_appendbyte(out, '<');
        put_int(out, op->header.operation);
        vbuf_appendbyte(out, ':');
        put_int(out, op->header.trn);
    } else if (char *p = room(out, 7)) {
        // Clipped to two and three digits, exactly as put_fixed does in the branch below: 1017
        // goes out as "017". Both branches must keep producing the same seven bytes.
        int no = op->header.operation < 0 ? 0 : op->header.operation % 100;
        int trn = op->header.trn < 0 ? 0 : op->header.trn % 1000;
        p[0] = CIMD2_STX;
        p[1] = char('0' + no / 10);
        p[2] = char('0' + no % 10);
        p[3] = ':';
        p[4] = char('0' + trn / 100);
        p[5] = char('0' + trn / 10 % 10);
        p[6] = char('0' + trn % 10);
        done(out, 7);
    } else {
        vbuf_appendbyte(out, CIMD2_STX);
        put_fixed(out, op->header.operation, 2);
        vbuf_appendbyte(out, ':');
        put_fixed(out, op->header.trn, 3);
    }
    // The TAB belongs to the header and is written even when no field follows. cimd2_parse_header
    // insists on it in the CIMD2 form.
    vbuf_appendbyte(out, CIMD2_TAB);
    // Operations without a case, LOGOUT and ALIVE among them, go out as a header alone. A new
    // operation with fields needs a case here, or its fields are silently left out.
    switch (op->header.operation) {
        case CIMD2_OP_LOGIN:
            cimd2_encode_login(op, out);
            break;
        case CIMD2_OP_SUBMIT_MESSAGE:
            cimd2_encode_submit_message(op, out);
            break;
        case CIMD2_OP_ENQUIRE_MESSAGE_STATUS:
            cimd2_encode_enquire(op, out);
            break;
        case CIMD2_OP_DELIVERY_REQUEST:
            cimd2_encode_delivery_request(op, out);
            break;
        case CIMD2_OP_CANCEL_MESSAGE:
            cimd2_encode_cancel_message(op, out);
            break;
        case CIMD2_OP_DELIVER_MESSAGE:
            cimd2_encode_deliver_message(op, out);
            break;
        case CIMD2_OP_DELIVER_STATUS_REPORT:
            cimd2_encode_deliver_dlr(op, out);
            break;
        case CIMD2_OP_LOGIN_RESP:
            cimd2_encode_login_resp(op, out);
            break;
        case CIMD2_OP_SUBMIT_MESSAGE_RESP:
            cimd2_encode_submit_message_resp(op, out);
            break;
        case CIMD2_OP_ENQUIRE_MESSAGE_STATUS_RESP:
            cimd2_encode_enquire_resp(op, out);
            break;
        case CIMD2_OP_DELIVERY_REQUEST_RESP:
            cimd2_encode_delivery_request_resp(op, out);
            break;
        case CIMD2_OP_CANCEL_MESSAGE_RESP:
            cimd2_encode_cancel_message_resp(op, out);
            break;
        case CIMD2_OP_DELIVER_MESSAGE_RESP:
            cimd2_encode_deliver_message_resp(op, out);
            break;
        case CIMD2_OP_GENERAL_ERROR_RESPONSE:
        case CIMD2_OP_NACK:
            // The reader's answers to frames it could not take carry the reason.
            add_error(op, out);
            break;
        default:
            break;
    }
    if (smsci) {
        // The SMSCI form has no checksum and ends here.
        vbuf_append(out, "\r\n");
        return;
    }
    // The sum runs from STX to the last TAB and keeps its low eight bits; the checksum digits and
    // ETX are not part of it. For STX "02:001" TAB that is 2 + 301 + 9 = 312, or 56 after the
    // mask, written as "38".
    unsigned sum = bytesum(out->ptr + start, int(out->len - start)) & 0xFF;
    // The table holds two characters per byte value, so the digits for 56 are at 112 and 113.
    const char tail[3] = {vbuf_hex[2 * sum], vbuf_hex[2 * sum + 1], CIMD2_ETX};
    vbuf_append2(out, tail, 3);
}

/* Parsing ------------------------------------------------------------------------------------ */

int cimd2_parse_header(const char *p, int len, int subprotocol, cimd2_header_t *h) {
    // Cleared first, so a refused header leaves zeros and not the numbers of an earlier frame.
    h->operation = cimd2_op_no_t(0);
    h->trn = 0;
    if (!p || len < 2) return -1;
    if (subprotocol == CIMD2_SUBPROTOCOL_SMSCI) {
        // Plain decimal numbers: up to three digits each keeps the values in range.
        int i = 0, opno = 0, trn = 0;
        while (i < len && isdigit_(p[i]) && i < 3) opno = opno * 10 + (p[i++] - '0');
        // A header must begin with a digit. A fourth digit of the operation number is refused too,
        // as the next test wants a colon there.
        if (i == 0) return -1;
        // Without a colon the header is the operation number alone and the transaction stays 0:
        // "40" is accepted as operation 40. A lone digit such as "5" was already refused by the
        // length test.
        if (i < len) {
            if (p[i] != ':') return -1;
            // The transaction number may have up to six digits here, which is at most 999999. At
            // least one is needed after the colon, and nothing may follow.
            int j = ++i;
            while (i < len && isdigit_(p[i]) && i - j < 6) trn = trn * 10 + (p[i++] - '0');
            if (i == j || i != len) return -1;
        }
        h->operation = cimd2_op_no_t(opno);
        h->trn = trn;
        return 0;
    }
    // "NN:TTT" and the TAB, each position checked: a header read out of step with the frame
    // would otherwise name a transaction that was never sent.
    if (len != 7 || !isdigit_(p[0]) || !isdigit_(p[1]) || p[2] != ':' || !isdigit_(p[3]) ||
        !isdigit_(p[4]) || !isdigit_(p[5]) || p[6] != CIMD2_TAB)
        return -1;
    // "03:017" and the TAB give operation 3 and transaction 17. Whether the operation number is a
    // known one is not checked here.
    h->operation = cimd2_op_no_t((p[0] - '0') * 10 + (p[1] - '0'));
    h->trn = (p[3] - '0') * 100 + (p[4] - '0') * 10 + (p[5] - '0');
    return 0;
}

// Stores one field and returns 0, or an error code that the parser puts in frame_error. Numbers
// and texts are told apart by the field number alone, and a field of neither kind is kept as an
// option.
int cimd2_set_field(cimd2_op_t *op, int field, const char *value, int len) {
    if (int *m = int_member(op, field)) {
        // An empty value leaves the field absent; anything else must be a decimal number.
        if (len == 0) return 0;
        // Nine digits reach 999999999 at most, which fits an int, so the loop below cannot
        // overflow.
        if (len > 9) return CIMD2_ERR_FORMAT;
        int v = 0;
        for (int i = 0; i < len; i++) {
            // A minus sign is refused as well, so no peer can send the -1 that marks a field as
            // absent.
            if (!isdigit_(value[i])) return CIMD2_ERR_FORMAT;
            v = v * 10 + (value[i] - '0');
        }
        *m = v;
        return 0;
    }
    if (vbuf_t *t = text_member(op, field)) {
        // Emptied before the append, so a field that occurs twice in a frame keeps its last value
        // and not both joined together.
        vbuf_init(t);
        vbuf_append2(t, value, len);
        return 0;
    }
    // Read leniently: digits up to the first other character count, so "12x" gives 12, and an
    // empty or overlong value leaves the member alone. The field is also added to the options
    // below, which is where the PDU log finds it.
    if (field == CIMD2_FIELD_MESSAGECOUNT && len > 0 && len <= 9) {
        int v = 0;
        for (int i = 0; i < len && isdigit_(value[i]); i++) v = v * 10 + (value[i] - '0');
        op->field_messagecount = v;
    }
    qrp_option_add2(&op->oh, field, value, len);
    return 0;
}

// Parses op->data, the frame after its header. Returns 0, -1 with frame_error set, or
// CIMD2_READ_BADCHECKSUM with frame_error still 0, so a caller can tell a damaged frame from a
// wrongly built one. Fields before a fault have been stored already.
int cimd2_parse_data(cimd2_op_t *op, int subprotocol, unsigned headersum, const char *logname) {
    bool smsci = subprotocol == CIMD2_SUBPROTOCOL_SMSCI;
    const char *p = op->data.ptr;
    int len = int(op->data.len);
    op->frame_error = 0;
    // CIMD2: what follows the last TAB is the checksum (or nothing, when the peer sends none).
    int fieldlen = len;
    if (!smsci) {
        // Stays -1 when there is no TAB, as in a frame without fields whose own TAB went with the
        // header. fieldlen then becomes 0 and all of the data is taken for the checksum.
        int last = -1;
        for (int i = len - 1; i >= 0; i--)
            if (p[i] == CIMD2_TAB) {
                last = i;
                break;
            }
        fieldlen = last + 1;
        int cl = len - fieldlen;
        if (cl != 0) {
            // Only two hex digits may follow the last TAB. A last field that lost its TAB, such as
            // "033:Hello", lands here and is refused as a syntax error.
            if (cl != 2 || hexval(p[fieldlen]) < 0 || hexval(p[fieldlen + 1]) < 0) {
                parse_error(op, logname, fieldlen, p, len);
                op->frame_error = CIMD2_ERR_SYNTAX;
                return -1;
            }
            unsigned want = unsigned(hexval(p[fieldlen]) * 16 + hexval(p[fieldlen + 1]));
            // headersum brings in STX and the seven header bytes, which are no longer in op->data.
            // For STX "02:001" TAB "38" it is 312 and no fields are added, so 312 & 0xFF = 56
            // equals 0x38.
            unsigned sum = (headersum + bytesum(p, fieldlen)) & 0xFF;
            if (sum != want) {
                xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG,
                     "%s: %s checksum %02X where the frame sums to %02X\n", __func__,
                     logname ? logname : "", want, sum);
                return CIMD2_READ_BADCHECKSUM;
            }
        }
    }
    // A frame without fields is complete once its checksum holds.
    if (fieldlen == 0) return 0;
    xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG2, "%s: %s parsing %d bytes: `%.*s'\n", __func__,
         logname ? logname : "", len, secret(op) ? 3 : len, secret(op) ? "***" : p);
    // Two states over the field bytes. In "021:35840" TAB the digits build 21, the colon at
    // position 3 sets vstart to 4, and the TAB at position 9 hands over 5 bytes from there.
    enum { KEY, VALUE } state = KEY;
    int field = 0, vstart = 0, keydigits = 0;
    for (int i = 0; i < fieldlen; i++) {
        char c = p[i];
        if (state == KEY) {
            // At most six digits, so the number stays within an int. Leading zeros count towards
            // the six.
            if (isdigit_(c) && keydigits < 6) {
                field = field * 10 + (c - '0');
                keydigits++;
            } else if (c == ':' && keydigits > 0) {
                state = VALUE;
                vstart = i + 1;
            } else {
                // Reached by a letter, a seventh digit, a colon without a number, or a TAB where a
                // field should start, so two TABs in a row are an error.
                parse_error(op, logname, i, p, len);
                op->frame_error = CIMD2_ERR_SYNTAX;
                return -1;
            }
        } else if (c == CIMD2_TAB) {
            // Only a TAB ends a value, so colons inside it are plain text. The length may be 0,
            // which empties a text field and leaves a number absent.
            int rc = cimd2_set_field(op, field, p + vstart, i - vstart);
            if (rc != 0) {
                parse_error(op, logname, vstart, p, len);
                op->frame_error = rc;
                return -1;
            }
            field = keydigits = 0;
            state = KEY;
        }
    }
    if (state == VALUE) {
        // Only SMSCI gets here (a CIMD2 field part ends at a TAB): its last field may come
        // without one.
        int vl = fieldlen - vstart;
        // An unfinished field needs at least one byte of value: "33:" at the end of the frame is a
        // syntax error, while the same with a TAB is an empty field.
        int rc = vl > 0 ? cimd2_set_field(op, field, p + vstart, vl) : CIMD2_ERR_SYNTAX;
        if (rc != 0) {
            parse_error(op, logname, vstart, p, len);
            op->frame_error = rc;
            return -1;
        }
    } else if (keydigits > 0 && !smsci) {
        parse_error(op, logname, fieldlen, p, len);
        op->frame_error = CIMD2_ERR_SYNTAX;
        return -1;
    }
    return 0;
}

// Takes the bytes between the start and the end byte, neither included. op must have been
// initialised, and is filled even when the result is an error, so that an answer can name the
// transaction. Returns 0, CIMD2_READ_MALFORMED or CIMD2_READ_BADCHECKSUM.
int cimd2_decode_frame(cimd2_op_t *op, const char *body, int len, int subprotocol,
                       const char *logname) {
    bool smsci = subprotocol == CIMD2_SUBPROTOCOL_SMSCI;
    op->frame_error = 0;
    // 0: nothing of the header is usable; 1: the whole header was read; 2: only the transaction
    // number was.
    op->header_ok = 0;
    int hlen;
    // Only the SMSCI form needs the search, as its header has no fixed length. A CIMD2 header is
    // the first seven bytes, its TAB included.
    const char *tab = static_cast<const char *>(memchr(body, CIMD2_TAB, size_t(len)));
    if (smsci)
        hlen = tab ? int(tab - body) : len;
    else
        hlen = len < 7 ? len : 7;
    xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG2, "%s: %s Parsing %d bytes: `%.*s'\n", __func__,
         logname ? logname : "", hlen, hlen, body);
    if (cimd2_parse_header(body, hlen, subprotocol, &op->header) != 0) {
        // The transaction number of a header of the right length is worth answering with,
        // even when another position is off.
        if (!smsci && len >= 6 && isdigit_(body[3]) && isdigit_(body[4]) && isdigit_(body[5])) {
            // "3X:017" has no readable operation but still gives 17, so the error answer can be
            // matched to the frame the peer sent.
            op->header.trn = (body[3] - '0') * 100 + (body[4] - '0') * 10 + (body[5] - '0');
            op->header_ok = 2;
        }
        op->frame_error = CIMD2_ERR_SYNTAX;
        return CIMD2_READ_MALFORMED;
    }
    op->header_ok = 1;
    xlog(XLOG_FAC_CONNECTOR | XLOG_DEBUG, "%s: %s trn=%d operation=%d\n", __func__,
         logname ? logname : "", op->header.trn, int(op->header.operation));
    // The SMSCI header length stops before the TAB, so one more byte is passed over. In the CIMD2
    // form the TAB is already among the seven.
    int skip = smsci ? (tab ? hlen + 1 : hlen) : hlen;
    // The field part is copied into the record, so body may be released as soon as this call
    // returns.
    vbuf_init(&op->data);
    if (len > skip) vbuf_append2(&op->data, body + skip, len - skip);
    // The body starts after STX, but the sender's checksum covers it, so it is added back here.
    unsigned headersum = CIMD2_STX + bytesum(body, hlen);
    int rc = cimd2_parse_data(op, subprotocol, headersum, logname);
    // Only -1 is translated; 0 and the checksum result pass through as they are.
    if (rc == -1) return CIMD2_READ_MALFORMED;
    return rc;
}

/* Reading ------------------------------------------------------------------------------------- */

int cimd2_read_operation(connectorchild_t *cc, cimd2_op_t *op, deadline_t *deadline) {
    // Reads one frame into op. Returns 0, one of the decoder's CIMD2_READ results, -2 without a
    // connection, or the negative result of the read that failed. The deadline covers only the
    // wait for a frame to start.
    connector_t *c = cc ? cc->connector : nullptr;
    int sub = c ? c->subprotocol : 0;
    bool smsci = sub == CIMD2_SUBPROTOCOL_SMSCI;
    const char *name = cc && cc->nameno ? cc->nameno : "";
    if (!cc || !cc->FD) return -2;
    // Bytes before a frame start are dropped, which brings the reader back into step after line
    // noise or a damaged frame.
    int rc = fd_skip_until(cc->FD, smsci ? '<' : CIMD2_STX, deadline);
    if (rc < 0) {
        FLOG(cc, XLOG_DEBUG2, "%s: %s fd_skip_until returned %d\n", __func__, name, rc);
        return rc;
    }
    // The whole frame is read up to its end byte before anything is parsed, so that neither a
    // short header nor a bad field takes bytes of the next frame. Once its start has been
    // seen, the rest of a frame gets a second of its own.
    deadline_t rest;
    deadline_init_usecs(1, 0, &rest);
    vbuf_t body;
    char area[1024];
    // Frames that fit the array need no allocation. The buffer may still move to the heap for
    // longer ones, so every way out below releases it.
    vbuf_initbuf(&body, area, sizeof area);
    // The size limit keeps a peer that never sends the end byte from growing the buffer without
    // bound.
    rc = fd_read_until(cc->FD, &body, smsci ? '\r' : CIMD2_ETX, CIMD2_MAXFRAME, &rest);
    FLOG(cc, XLOG_DEBUG2, "%s: %s fd_read_until returned %d\n", __func__, name, rc);
    if (rc < 0) {
        vbuf_freeptr(&body);
        return rc;
    }
    // An SMSCI frame ends in CR LF and the read stops at the CR. A line feed left behind would
    // pass for more input of the same read: the reader would wait for a next frame that the
    // client sends only after its answer, and the answer would stay held until the writer's
    // next idle turn.
    if (smsci) fd_skip_buffered_byte(cc->FD, '\n');
    const char *b = body.ptr;
    int len = int(body.len);
    // A frame start inside the body means the frame before it lost its end: the last one
    // begins the frame that ended here.
    for (int i = len - 1; i >= 0; i--)
        if (b[i] == (smsci ? '<' : CIMD2_STX)) {
            b += i + 1;
            len -= i + 1;
            break;
        }
    rc = cimd2_decode_frame(op, b, len, sub, name);
    // Comes after the decoding because only the parsed header tells whether this is a LOGIN, whose
    // bytes must stay out of the dump.
    if (!secret(op)) xpdudump("cimd2 read", b, size_t(len));
    // b points into this buffer, so it is released only after the dump. The record has its own
    // copy of the fields.
    vbuf_freeptr(&body);
    return rc;
}

/* The PDU log line ----------------------------------------------------------------------------- */

void cimd2_pdudump_text(const cimd2_op_t *cop, vbuf_t *optext, vbuf_t *trntext, vbuf_t *fields) {
    // The cast serves the option calls at the end, which want a non-const list; the record is only
    // read.
    auto *op = const_cast<cimd2_op_t *>(cop);
    // Gives for example "3 (SUBMIT_MESSAGE)" here and "trn:17 ERRORCODE:300" in trntext. The error
    // code stands beside the transaction number and is therefore not in the table of numbers
    // below.
    put_int(optext, op->header.operation);
    vbuf_append(optext, " (");
    vbuf_append(optext, cimd2_opname(op->header.operation));
    vbuf_appendbyte(optext, ')');
    vbuf_append(trntext, "trn:");
    put_int(trntext, op->header.trn);
    if (op->field_errorcode >= 0) {
        vbuf_append(trntext, " ERRORCODE:");
        put_int(trntext, op->field_errorcode);
    }
    struct numrow {
        // A number is shown only when greater than above: -1 lets 0 through, 0 hides it. DCS is
        // hidden at 0 although the encoder sends it.
        int field, value, above;
    } nums[] = {{CIMD2_FIELD_CANCELMODE, op->field_cancelmode, -1},
                {CIMD2_FIELD_DCS, op->field_dcs, 0},
                {CIMD2_FIELD_DELTIMEREL, op->field_deltimerel, -1},
                {CIMD2_FIELD_DLRMODE, op->field_dlrmode, -1},
                {CIMD2_FIELD_PRIORITY, op->field_priority, 0},
                {CIMD2_FIELD_PROTOCOLID, op->field_protocolid, -1},
                {CIMD2_FIELD_REPLYPATH, op->field_replypath, 0},
                {CIMD2_FIELD_SERVICEDESCRIPTION, op->field_service_description, -1},
                {CIMD2_FIELD_STATUSCODE, op->field_statuscode, -1},
                {CIMD2_FIELD_STATUSERRORCODE, op->field_statuserrorcode, -1},
                {CIMD2_FIELD_STATUSREPORTREQ, op->field_status_report_req, 0},
                {CIMD2_FIELD_TARIFFCLASS, op->field_tariff_class, -1},
                {CIMD2_FIELD_VPREL, op->field_vprel, -1}};
    for (const numrow &r : nums) {
        if (r.value <= r.above) continue;
        vbuf_appendbyte(fields, ' ');
        // The name is used without a NULL test, so each field in this table and the next must have
        // a row in fieldnames.
        vbuf_append(fields, cimd2_fieldname(r.field));
        vbuf_appendbyte(fields, ':');
        put_int(fields, r.value);
    }
    struct textrow {
        int field;
        const vbuf_t *v;
    } txts[] = {{CIMD2_FIELD_DELTIMEABS, &op->field_deltimeabs},
                {CIMD2_FIELD_DESTADDR, &op->field_destaddr},
                {CIMD2_FIELD_DISCHARGETIME, &op->field_dischargetime},
                {CIMD2_FIELD_ERRORTEXT, &op->field_errortext},
                {CIMD2_FIELD_ORIGADDR, &op->field_origaddr},
                {CIMD2_FIELD_ORIGADDRALPHANUM, &op->field_origaddr_alphanum},
                {CIMD2_FIELD_PASSWORD, &op->field_password},
                {CIMD2_FIELD_SCTS, &op->field_scts},
                {CIMD2_FIELD_UDH, &op->field_udh},
                {CIMD2_FIELD_USERDATA, &op->field_userdata},
                {CIMD2_FIELD_USERDATABINARY, &op->field_userdata_binary},
                {CIMD2_FIELD_USERIDENTITY, &op->field_useridentity},
                {CIMD2_FIELD_VPABS, &op->field_vpabs}};
    for (const textrow &r : txts) {
        if (r.v->len == 0) continue;
        vbuf_appendbyte(fields, ' ');
        vbuf_append(fields, cimd2_fieldname(r.field));
        vbuf_appendbyte(fields, ':');
        if (r.field == CIMD2_FIELD_PASSWORD) {
            // The log is read by more people than the password is meant for.
            vbuf_append(fields, "***");
        } else if (r.field == CIMD2_FIELD_USERDATA) {
            // Message text may hold line breaks and other control bytes that would split the log
            // line, so it is shown in hex: "Hi" appears as 4869.
            vbuf_appendhex2(fields, r.v->ptr, int(r.v->len));
        } else {
            vbuf_appendbuf(fields, r.v);
        }
    }
    // The fields that had no member of their own. An option marked as deleted is still in the list
    // and must be passed over.
    for (int i = 0; i < pbuf_size(&op->oh.options); i++) {
        auto *o = static_cast<qrp_option_t *>(pbuf_getat(&op->oh.options, i));
        if (!o || qrp_option_isdeleted(o)) continue;
        int vl = 0;
        const char *v = qrp_option_get2(o, &vl);
        const char *name = cimd2_fieldname(o->key);
        // An unknown field may hold anything, so its value is shown in hex: field 777 with value
        // "A" appears as "?777:41".
        bool hex = !name;
        for (int k = 0; cimd2_binaryfields[k] >= 0; k++)
            if (cimd2_binaryfields[k] == o->key) hex = true;
        vbuf_appendbyte(fields, ' ');
        if (name) {
            vbuf_append(fields, name);
        } else {
            vbuf_appendbyte(fields, '?');
            put_int(fields, o->key);
        }
        vbuf_appendbyte(fields, ':');
        if (v && vl > 0) {
            if (hex)
                vbuf_appendhex2(fields, v, vl);
            else
                vbuf_append2(fields, v, vl);
        }
    }
    // Each entry begins with a space, so the first one leaves a space in front. fields has to be
    // empty on entry for this to hit the right byte.
    if (fields->len > 0 && fields->ptr[0] == ' ') vbuf_truncatehead(fields, 1);
}

void cimd2_pdudump(connectorchild_t *cc, const cimd2_op_t *op, int incoming) {
    if (!cc || !op) return;
    int want = connector_logpdu(cc);
    // Bit 1 asks for the log line and bit 2 for the database record. With neither set, no text is
    // built, which keeps the cost off connections that log nothing.
    if (!(want & 3)) return;
    vbuf_t optext, trntext, fields;
    vbuf_init0(&optext);
    vbuf_init0(&trntext);
    vbuf_init0(&fields);
    // Built once and shared by both outputs, so the password is masked in the database record as
    // well.
    cimd2_pdudump_text(op, &optext, &trntext, &fields);
    if (want & 1) {
        connector_t *c = cc->connector;
        xlog_cb3(nullptr, nullptr, c ? c->name : nullptr, c ? c->rotate_params : nullptr,
                 XLOG_FAC_PDU | XLOG_INFO, "%s %s op:%s %s%s%s\n", cc->nameno ? cc->nameno : "",
                 incoming ? "Read" : "Write", vbuf_tostring(&optext), vbuf_tostring(&trntext),
                 fields.len > 0 ? " " : "", vbuf_tostring(&fields));
    }
    // Transaction number and error code go to the database as numbers of their own, so trntext
    // serves the log line only.
    if (want & 2)
        connector_logpdu_db(cc, incoming, op->header.trn, op->field_errorcode,
                            vbuf_tostring(&optext), vbuf_tostring(&fields));
    vbuf_freeptr(&optext);
    vbuf_freeptr(&trntext);
    vbuf_freeptr(&fields);
}

}  // extern "C"
