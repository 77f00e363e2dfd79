// SMPP wire codec: header, mandatory parameters by layout, TLVs, framing checks, message
// placement, SMPP times and HEXID conversions. Everything here works over byte buffers and
// the op record only, so the sessions, the tools and the fuzzers run the same code.
#include "smsc/smpp.h"

#include <ctype.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "connectors/connector-types.h"
#include "foundation/bytes.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/util.h"
#include "foundation/vbufenc.h"

namespace {

// Turns SMPP PDUs from bytes into an smpp_op_t record and back, and converts SMPP times, versions,
// message ids and status codes. Reading checks the header's size, walks a per-command table of
// fields, then the TLVs; a value that is kept lands in the member for its key or, without one, in
// the record's option set. Writing uses a switch instead of the tables, builds the body in the
// record's own data buffer and appends header and body to the output. A record must be initialised
// before either, since the absent marks set there decide which TLVs are written.
struct keyname_t {
    int key;
    const char *name;
};

// Keys from 0x10001 up stand for mandatory parameters and have no number on the wire; keys that
// fit 16 bits are the TLV tags themselves. The two ranges cannot collide, so one option set can
// hold both kinds: MESSAGESTATE (0x10032) is the mandatory field, MESSAGESTATE2 (0x0427) the TLV.
const keyname_t keynames[] = {
    {0x10001, "SYSTEMID"},
    {0x10002, "PASSWORD"},
    {0x10003, "SYSTEMTYPE"},
    {0x10004, "INTERFACEVERSION"},
    {0x10005, "ADDRTON"},
    {0x10006, "SOURCEADDRTON"},
    {0x10007, "DESTADDRTON"},
    {0x10008, "ESMEADDRTON"},
    {0x10009, "ADDRNPI"},
    {0x1000A, "SOURCEADDRNPI"},
    {0x1000B, "DESTADDRNPI"},
    {0x1000C, "ESMEADDRNPI"},
    {0x1000D, "ADDRESSRANGE"},
    {0x1000E, "SOURCEADDR"},
    {0x1000F, "DESTADDR"},
    {0x10020, "ESMEADDR"},
    {0x10021, "SERVICETYPE"},
    {0x10022, "ESMCLASS"},
    {0x10023, "PROTOCOLID"},
    {0x10024, "PRIORITYFLAG"},
    {0x10025, "SCHEDULEDELIVERYTIME"},
    {0x10026, "VALIDITYPERIOD"},
    {0x10027, "REGISTEREDDELIVERY"},
    {0x10028, "REPLACEIFPRESENT"},
    {0x10029, "DATACODING"},
    {0x1002A, "SMDEFAULTMSGID"},
    {0x1002B, "SMLENGTH"},
    {0x1002C, "SHORTMESSAGE"},
    {0x1002D, "MESSAGEID"},
    {0x1002E, "NUMBEROFDESTS"},
    {0x1002F, "DESTFLAG"},
    {0x10030, "NOUNSUCCESS"},
    {0x10031, "DLNAME"},
    {0x10032, "MESSAGESTATE"},
    {0x10033, "FINALDATE"},
    {0x10034, "ERRORCODE"},
    {0x1001000E, "SOURCEADDR_READABLE"},
    {0x0005, "DESTADDRSUBUNIT"},
    {0x0006, "DESTNETWORKTYPE"},
    {0x0007, "DESTBEARERTYPE"},
    {0x0008, "DESTTELEMATICSID"},
    {0x000D, "SOURCEADDRSUBUNIT"},
    {0x000E, "SOURCENETWORKTYPE"},
    {0x000F, "SOURCEBEARERTYPE"},
    {0x0010, "SOURCETELEMATICSID"},
    {0x0017, "QOSTIMETOLIVE"},
    {0x0019, "PAYLOADTYPE"},
    {0x001D, "ADDITIONALSTATUSINFOTEXT"},
    {0x001E, "RECEIPTEDMESSAGEID"},
    {0x0030, "MSMSGWAITFACILITIES"},
    {0x0201, "PRIVACYINDICATOR"},
    {0x0202, "SOURCESUBADDRESS"},
    {0x0203, "DESTSUBADDRESS"},
    {0x0204, "USERMESSAGEREFERENCE"},
    {0x0205, "USERRESPONSECODE"},
    {0x020A, "SOURCEPORT"},
    {0x020B, "DESTINATIONPORT"},
    {0x020C, "SARMSGREFNUM"},
    {0x020D, "LANGUAGEINDICATOR"},
    {0x020E, "SARTOTALSEGMENTS"},
    {0x020F, "SARSEGMENTSEQNUM"},
    {0x0210, "SCINTERFACEVERSION"},
    {0x0302, "CALLBACKNUMPRESIND"},
    {0x0303, "CALLBACKNUMATAG"},
    {0x0304, "NUMBEROFMESSAGES"},
    {0x0381, "CALLBACKNUM"},
    {0x0420, "DPFRESULT"},
    {0x0421, "SETDPF"},
    {0x0422, "MSAVAILABILITYSTATUS"},
    {0x0423, "NETWORKERRORCODE"},
    {0x0424, "MESSAGEPAYLOAD"},
    {0x0425, "DELIVERYFAILUREREASON"},
    {0x0426, "MOREMESSAGESTOSEND"},
    {0x0427, "MESSAGESTATE2"},
    {0x0501, "USSDSERVICEOP"},
    {0x060B, "BILLINGIDENTIFIER"},
    {0x1201, "DISPLAYTIME"},
    {0x1203, "SMSSIGNAL"},
    {0x1204, "MSVALIDITY"},
    {0x130C, "ALERTONMESSAGEDELIVERY"},
    {0x1380, "ITSREPLYTYPE"},
    {0x1383, "ITSSESSIONINFO"},
};

// Where the integer member a key decodes into sits, or 0 when the key has none.
constexpr size_t int_member_offset(int key) {
    // Each member named here has to be an int, because the decoder writes through an int pointer
    // at the returned offset with no further check. A key missing from the list is no error: its
    // value goes to the option set instead.
    switch (key) {
        case SMPP_KEY_INTERFACEVERSION:
            return offsetof(smpp_op_t, interface_version);
        case SMPP_KEY_ADDRTON:
            return offsetof(smpp_op_t, addr_ton);
        case SMPP_KEY_ADDRNPI:
            return offsetof(smpp_op_t, addr_npi);
        case SMPP_KEY_SOURCEADDRTON:
            return offsetof(smpp_op_t, sourceaddrton);
        case SMPP_KEY_SOURCEADDRNPI:
            return offsetof(smpp_op_t, sourceaddrnpi);
        case SMPP_KEY_DESTADDRTON:
            return offsetof(smpp_op_t, destaddrton);
        case SMPP_KEY_DESTADDRNPI:
            return offsetof(smpp_op_t, destaddrnpi);
        case SMPP_KEY_ESMCLASS:
            return offsetof(smpp_op_t, esm_class);
        case SMPP_KEY_PROTOCOLID:
            return offsetof(smpp_op_t, protocol_id);
        case SMPP_KEY_PRIORITYFLAG:
            return offsetof(smpp_op_t, priority_flag);
        case SMPP_KEY_REGISTEREDDELIVERY:
            return offsetof(smpp_op_t, registered_delivery);
        case SMPP_KEY_REPLACEIFPRESENT:
            return offsetof(smpp_op_t, replace_if_present);
        case SMPP_KEY_DATACODING:
            return offsetof(smpp_op_t, data_coding);
        case SMPP_KEY_SMDEFAULTMSGID:
            return offsetof(smpp_op_t, sm_default_msg_id);
        case SMPP_KEY_SMLENGTH:
            return offsetof(smpp_op_t, sm_length);
        case SMPP_KEY_MESSAGESTATE:
            return offsetof(smpp_op_t, message_state);
        case SMPP_KEY_ERRORCODE:
            return offsetof(smpp_op_t, error_code);
        case SMPP_TAG_DEST_ADDR_SUBUNIT:
            return offsetof(smpp_op_t, dest_addr_subunit);
        case SMPP_TAG_SAR_TOTAL_SEGMENTS:
            return offsetof(smpp_op_t, sar_total_segments);
        case SMPP_TAG_SAR_SEGMENT_SEQNUM:
            return offsetof(smpp_op_t, sar_segment_seqnum);
        case SMPP_TAG_SC_INTERFACE_VERSION:
            return offsetof(smpp_op_t, sc_interface_version);
        case SMPP_TAG_MORE_MESSAGES_TO_SEND:
            return offsetof(smpp_op_t, more_messages_to_send);
        case SMPP_TAG_MESSAGE_STATE:
            return offsetof(smpp_op_t, message_state2);
        case SMPP_TAG_USER_MESSAGE_REFERENCE:
            return offsetof(smpp_op_t, user_message_reference);
        case SMPP_TAG_SOURCE_PORT:
            return offsetof(smpp_op_t, sourceport);
        case SMPP_TAG_DESTINATION_PORT:
            return offsetof(smpp_op_t, destport);
        case SMPP_TAG_SAR_MSG_REF_NUM:
            return offsetof(smpp_op_t, sar_msg_ref_num);
        case SMPP_TAG_QOS_TIME_TO_LIVE:
            return offsetof(smpp_op_t, qos_time_to_live);
        default:
            return 0;
    }
}

// Where the text member a key decodes into sits, or 0 when the key has none.
constexpr size_t text_member_offset(int key) {
    // The counterpart for vbuf_t members, under the same rule: the offset is cast to a vbuf_t
    // pointer unchecked. SMPP_KEY_FINALDATE is not listed, for example, so the final date of a
    // query_sm_resp ends up in the option set under its key.
    switch (key) {
        case SMPP_KEY_SYSTEMID:
            return offsetof(smpp_op_t, system_id);
        case SMPP_KEY_PASSWORD:
            return offsetof(smpp_op_t, password);
        case SMPP_KEY_SYSTEMTYPE:
            return offsetof(smpp_op_t, system_type);
        case SMPP_KEY_ADDRESSRANGE:
            return offsetof(smpp_op_t, address_range);
        case SMPP_KEY_SOURCEADDR:
            return offsetof(smpp_op_t, sourceaddr);
        case SMPP_KEY_DESTADDR:
            return offsetof(smpp_op_t, destaddr);
        case SMPP_KEY_SERVICETYPE:
            return offsetof(smpp_op_t, service_type);
        case SMPP_KEY_SCHEDULEDELIVERYTIME:
            return offsetof(smpp_op_t, schedule_delivery_time);
        case SMPP_KEY_VALIDITYPERIOD:
            return offsetof(smpp_op_t, validity_period);
        case SMPP_KEY_SHORTMESSAGE:
            return offsetof(smpp_op_t, shortmessage);
        case SMPP_KEY_MESSAGEID:
            return offsetof(smpp_op_t, messageid);
        case SMPP_TAG_ADDITIONAL_STATUS_INFO_TEXT:
            return offsetof(smpp_op_t, additional_status_info_text);
        case SMPP_TAG_RECEIPTED_MESSAGE_ID:
            return offsetof(smpp_op_t, receipted_message_id);
        case SMPP_TAG_SOURCE_SUBADDRESS:
            return offsetof(smpp_op_t, source_sub_address);
        case SMPP_TAG_DEST_SUBADDRESS:
            return offsetof(smpp_op_t, dest_sub_address);
        case SMPP_TAG_NETWORK_ERROR_CODE:
            return offsetof(smpp_op_t, network_error_code);
        case SMPP_TAG_MESSAGE_PAYLOAD:
            return offsetof(smpp_op_t, message_payload);
        case SMPP_TAG_BILLING_IDENTIFICATION:
            return offsetof(smpp_op_t, billing_id);
        case SMPP_TAG_ITS_SESSION_INFO:
            return offsetof(smpp_op_t, its_session_info);
        default:
            return 0;
    }
}

// The integer member a key decodes into, or nullptr when the key has none.
int *intmember(smpp_op_t *op, int key) {
    // This looks the key up at run time, which the TLV reader needs because tags arrive in an
    // order no table knows. Mandatory fields use the offset stored in their layout row instead.
    size_t off = int_member_offset(key);
    return off ? reinterpret_cast<int *>(reinterpret_cast<char *>(op) + off) : nullptr;
}

// The text member a key decodes into, or nullptr when the key has none; the TLV reader takes
// nullptr as the sign to keep the raw value in the option set.
vbuf_t *textmember(smpp_op_t *op, int key) {
    size_t off = text_member_offset(key);
    return off ? reinterpret_cast<vbuf_t *>(reinterpret_cast<char *>(op) + off) : nullptr;
}

// Replaces the text with a copy of n bytes. The reset comes first because the append adds to what
// is there; thanks to it, a TLV that occurs twice leaves its last value rather than both joined.
// The record keeps no pointer into the caller's buffer.
void setvbuf(vbuf_t *v, const void *p, size_t n) {
    vbuf_init(v);
    vbuf_append2(v, p, static_cast<int>(n));
}

// One row of a parameter layout; the last row has key -1 and says whether TLVs may follow.
enum { F_STR = 1, F_BYTE = 2 };
// member: where the field's member sits in the record (0: none, the field goes to the option
// set), worked out when the layout is compiled rather than looked up for every field read.
struct field_t {
    // Above 0 it is a real key, 0 marks a field that is read past and dropped, and -1 ends the
    // table. A dropped field still needs its row, or each field after it would be read from the
    // wrong place.
    int key;
    // F_STR or F_BYTE in an ordinary row. In the last row the same member is a flag instead: 1
    // lets TLVs follow the mandatory part, 0 does not.
    int type;
    size_t member = 0;
};

// The type picks which of the two offset lookups is used, so a key has to be paired with the type
// of its member. A text key given as F_BYTE would get offset 0 and its value would go to the
// option set.
constexpr field_t F(int key, int type) {
    return field_t{key, type, type == F_STR ? text_member_offset(key) : int_member_offset(key)};
}
// The header occupies offset 0, so no integer or text member can have that offset and 0 is free to
// mean "no member". Moving the header away from the front of the record would break this, hence
// the check at compile time.
static_assert(offsetof(smpp_op_t, header) == 0 && int_member_offset(SMPP_KEY_ESMCLASS) != 0 &&
                  text_member_offset(SMPP_KEY_SOURCEADDR) != 0,
              "no member sits at offset 0, the mark for none");

// Rows stand in wire order in this and the following tables, because the decoder takes each field
// from where the one before it ended. smpp_op_encode spells out the same order by hand, so a
// change to one side needs the same change on the other.
const field_t bind_sm_params[] = {
    F(SMPP_KEY_SYSTEMID, F_STR),     F(SMPP_KEY_PASSWORD, F_STR),
    F(SMPP_KEY_SYSTEMTYPE, F_STR),   F(SMPP_KEY_INTERFACEVERSION, F_BYTE),
    F(SMPP_KEY_ADDRTON, F_BYTE),     F(SMPP_KEY_ADDRNPI, F_BYTE),
    F(SMPP_KEY_ADDRESSRANGE, F_STR), {-1, 0}};
// TLVs may follow here so that the peer's sc_interface_version can be read. It arrives as a TLV
// after system_id.
const field_t bind_resp_params[] = {F(SMPP_KEY_SYSTEMID, F_STR), {-1, 1}};
const field_t query_sm_params[] = {F(SMPP_KEY_MESSAGEID, F_STR),
                                   F(SMPP_KEY_SOURCEADDRTON, F_BYTE),
                                   F(SMPP_KEY_SOURCEADDRNPI, F_BYTE),
                                   F(SMPP_KEY_SOURCEADDR, F_STR),
                                   {-1, 0}};
// The final date is the one text here without a member; smpp_op_encode always writes it empty,
// while the decoder keeps a received one in the option set.
const field_t query_resp_params[] = {F(SMPP_KEY_MESSAGEID, F_STR),
                                     F(SMPP_KEY_FINALDATE, F_STR),
                                     F(SMPP_KEY_MESSAGESTATE, F_BYTE),
                                     F(SMPP_KEY_ERRORCODE, F_BYTE),
                                     {-1, 0}};
// sm_length has to be the last field: when the decoder meets that key it also takes the message
// text that follows, so the end of the table is also the point where the TLVs start.
const field_t submit_sm_params[] = {F(SMPP_KEY_SERVICETYPE, F_STR),
                                    F(SMPP_KEY_SOURCEADDRTON, F_BYTE),
                                    F(SMPP_KEY_SOURCEADDRNPI, F_BYTE),
                                    F(SMPP_KEY_SOURCEADDR, F_STR),
                                    F(SMPP_KEY_DESTADDRTON, F_BYTE),
                                    F(SMPP_KEY_DESTADDRNPI, F_BYTE),
                                    F(SMPP_KEY_DESTADDR, F_STR),
                                    F(SMPP_KEY_ESMCLASS, F_BYTE),
                                    F(SMPP_KEY_PROTOCOLID, F_BYTE),
                                    F(SMPP_KEY_PRIORITYFLAG, F_BYTE),
                                    F(SMPP_KEY_SCHEDULEDELIVERYTIME, F_STR),
                                    F(SMPP_KEY_VALIDITYPERIOD, F_STR),
                                    F(SMPP_KEY_REGISTEREDDELIVERY, F_BYTE),
                                    F(SMPP_KEY_REPLACEIFPRESENT, F_BYTE),
                                    F(SMPP_KEY_DATACODING, F_BYTE),
                                    F(SMPP_KEY_SMDEFAULTMSGID, F_BYTE),
                                    F(SMPP_KEY_SMLENGTH, F_BYTE),
                                    {-1, 1}};
// An SMSC's times and default message of a delivery mean nothing to the gateway.
const field_t deliver_sm_params[] = {F(SMPP_KEY_SERVICETYPE, F_STR),
                                     F(SMPP_KEY_SOURCEADDRTON, F_BYTE),
                                     F(SMPP_KEY_SOURCEADDRNPI, F_BYTE),
                                     F(SMPP_KEY_SOURCEADDR, F_STR),
                                     F(SMPP_KEY_DESTADDRTON, F_BYTE),
                                     F(SMPP_KEY_DESTADDRNPI, F_BYTE),
                                     F(SMPP_KEY_DESTADDR, F_STR),
                                     F(SMPP_KEY_ESMCLASS, F_BYTE),
                                     F(SMPP_KEY_PROTOCOLID, F_BYTE),
                                     F(SMPP_KEY_PRIORITYFLAG, F_BYTE),
                                     {0, F_STR},
                                     {0, F_STR},
                                     F(SMPP_KEY_REGISTEREDDELIVERY, F_BYTE),
                                     F(SMPP_KEY_REPLACEIFPRESENT, F_BYTE),
                                     F(SMPP_KEY_DATACODING, F_BYTE),
                                     {0, F_BYTE},
                                     F(SMPP_KEY_SMLENGTH, F_BYTE),
                                     {-1, 1}};
// There is no sm_length and no short message in this command. The text travels as the
// message_payload TLV, which is why the table has to allow TLVs.
const field_t data_sm_params[] = {F(SMPP_KEY_SERVICETYPE, F_STR),
                                  F(SMPP_KEY_SOURCEADDRTON, F_BYTE),
                                  F(SMPP_KEY_SOURCEADDRNPI, F_BYTE),
                                  F(SMPP_KEY_SOURCEADDR, F_STR),
                                  F(SMPP_KEY_DESTADDRTON, F_BYTE),
                                  F(SMPP_KEY_DESTADDRNPI, F_BYTE),
                                  F(SMPP_KEY_DESTADDR, F_STR),
                                  F(SMPP_KEY_ESMCLASS, F_BYTE),
                                  F(SMPP_KEY_REGISTEREDDELIVERY, F_BYTE),
                                  F(SMPP_KEY_DATACODING, F_BYTE),
                                  {-1, 1}};
const field_t deliver_data_resp_params[] = {F(SMPP_KEY_MESSAGEID, F_STR), {-1, 1}};
const field_t cancel_sm_params[] = {F(SMPP_KEY_SERVICETYPE, F_STR),
                                    F(SMPP_KEY_MESSAGEID, F_STR),
                                    F(SMPP_KEY_SOURCEADDRTON, F_BYTE),
                                    F(SMPP_KEY_SOURCEADDRNPI, F_BYTE),
                                    F(SMPP_KEY_SOURCEADDR, F_STR),
                                    F(SMPP_KEY_DESTADDRTON, F_BYTE),
                                    F(SMPP_KEY_DESTADDRNPI, F_BYTE),
                                    F(SMPP_KEY_DESTADDR, F_STR),
                                    {-1, 0}};
// The skipped byte is the default message id, which smpp_op_encode writes as 0. No TLVs may
// follow, so the short message is the only place for the text.
const field_t replace_sm_params[] = {F(SMPP_KEY_MESSAGEID, F_STR),
                                     F(SMPP_KEY_SOURCEADDRTON, F_BYTE),
                                     F(SMPP_KEY_SOURCEADDRNPI, F_BYTE),
                                     F(SMPP_KEY_SOURCEADDR, F_STR),
                                     F(SMPP_KEY_SCHEDULEDELIVERYTIME, F_STR),
                                     F(SMPP_KEY_VALIDITYPERIOD, F_STR),
                                     F(SMPP_KEY_REGISTEREDDELIVERY, F_BYTE),
                                     {0, F_BYTE},
                                     F(SMPP_KEY_SMLENGTH, F_BYTE),
                                     {-1, 0}};
// Kept apart from deliver_data_resp_params although the field is the same: the last row differs,
// and smpp_decode_body recognises this table by its address.
const field_t submit_resp_params[] = {F(SMPP_KEY_MESSAGEID, F_STR), {-1, 0}};

// Returns the field table of a command, or nullptr for one whose body is not decoded, which
// smpp_decode_body treats as success. The decoder also compares the result with bind_sm_params and
// submit_resp_params by address, so reusing either table for another command would bring their
// special handling along.
const field_t *layout_of(unsigned int command_id) {
    switch (command_id) {
        case SMPP_BIND_RECEIVER:
        case SMPP_BIND_TRANSMITTER:
        case SMPP_BIND_TRANSCEIVER:
            return bind_sm_params;
        case SMPP_BIND_RECEIVER_RESP:
        case SMPP_BIND_TRANSMITTER_RESP:
        case SMPP_BIND_TRANSCEIVER_RESP:
            return bind_resp_params;
        case SMPP_QUERY_SM:
            return query_sm_params;
        case SMPP_QUERY_SM_RESP:
            return query_resp_params;
        case SMPP_SUBMIT_SM:
            return submit_sm_params;
        case SMPP_DELIVER_SM:
            return deliver_sm_params;
        case SMPP_DATA_SM:
            return data_sm_params;
        case SMPP_DELIVER_SM_RESP:
        case SMPP_DATA_SM_RESP:
            return deliver_data_resp_params;
        case SMPP_CANCEL_SM:
            return cancel_sm_params;
        case SMPP_REPLACE_SM:
            return replace_sm_params;
        case SMPP_SUBMIT_SM_RESP:
            return submit_resp_params;
        default:
            return nullptr;
    }
}

// SMPP integers are big-endian, so the high byte goes first: 0x0204 is written as 02 04. Bits
// above the lowest 16 are dropped.
void put16(vbuf_t *b, unsigned v) {
    char c[2] = {char((v >> 8) & 0xff), char(v & 0xff)};
    vbuf_append2(b, c, 2);
}

void put32(vbuf_t *b, uint32_t v) {
    char c[4] = {char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
    vbuf_append2(b, c, 4);
}

// Tags whose first value byte goes to a member or, without one, into the option set.
bool bytetag(int tag) {
    switch (tag) {
        case 0x0005:
        case 0x0019:
        case 0x0201:
        case 0x0205:
        case 0x020D:
        case 0x020E:
        case 0x020F:
        case 0x0210:
        case 0x0421:
        case 0x0426:
        case 0x0427:
        case 0x0501:
            return true;
        default:
            return false;
    }
}

// Tags whose value is a 16-bit number. The caller writes through intmember without testing for
// nullptr, so a tag added here also needs a case in int_member_offset.
bool shorttag(int tag) {
    return tag == 0x0204 || tag == 0x020A || tag == 0x020B || tag == 0x020C;
}

// Reads TLVs until fewer than the four bytes of a tag and a length are left. For example 02 04 00
// 02 00 07 is tag 0x0204 with length 2, and sets user_message_reference to 7. Nothing is reported
// back: a broken TLV ends the reading but does not make the PDU fail, and the values stored before
// it stay.
void get_optional_fields(smpp_op_t *op, const unsigned char *p, size_t left, const char *logname) {
    while (left > 3) {
        int tag = int(bytes_get_be16(p));
        size_t len = bytes_get_be16(p + 2);
        p += 4;
        left -= 4;
        if (xlog_wanted(XLOG_DEBUG2))
            xlog(XLOG_DEBUG2, "%s: %s tag=0x%x, length=%d datalen=%d\n", __func__, logname, tag,
                 int(len), int(left));
        // A value that runs past the body ends the TLVs; what was read before stays.
        if (len > left) return;
        if (bytetag(tag)) {
            // A value too short for its kind ends the reading of all TLVs, not just of this one. A
            // longer value is accepted: only its leading bytes are used, and the step at the end
            // of the loop still moves by the full length.
            if (len < 1) return;
            int *m = intmember(op, tag);
            if (m)
                *m = p[0];
            else
                qrp_option_addint(&op->oh, tag, p[0]);
        } else if (shorttag(tag)) {
            if (len < 2) return;
            *intmember(op, tag) = int(bytes_get_be16(p));
        } else if (tag == SMPP_TAG_QOS_TIME_TO_LIVE) {
            if (len < 4) return;
            // A value with its top bit set becomes negative here, which the encoder takes for
            // absent, so such a time to live is not written out again.
            op->qos_time_to_live = int(bytes_get_be32(p));
        } else if (vbuf_t *m = textmember(op, tag)) {
            setvbuf(m, p, len);
        } else {
            // A tag without a member keeps its raw bytes as a text option.
            // smpp_op_encode_optionals writes text options out as they are, so such a TLV survives
            // being decoded and encoded again.
            qrp_option_add2(&op->oh, tag, reinterpret_cast<const char *>(p), int(len));
        }
        // The length has already been compared with what is left, so neither the pointer nor the
        // count can run past the end of the body.
        p += len;
        left -= len;
    }
}

// Negative members are absent; an absent byte goes out as 0 rather than 0xFF.
int bytev(int v) {
    return v < 0 ? 0 : v;
}

// Tells whether the option set holds a text value for the key that has not been deleted. Deleted
// entries stay in the list with a mark, and slots can be null, so both have to be skipped.
bool live_text_option(const qrp_oh_t *oh, int key) {
    for (int i = 0; i < oh->options.used; i++) {
        const qrp_option_t *o = static_cast<const qrp_option_t *>(oh->options.ptr[i]);
        if (o && o->key == key && !qrp_option_isdeleted(o) && o->valuetype == QRP_TYPE_STRING)
            return true;
    }
    return false;
}

// Writes the eight fields that submit_sm, deliver_sm and data_sm share at their start, in the
// order of the first eight rows of their tables. After esm_class the commands differ, submit_sm
// going on with protocol_id and data_sm with registered_delivery, so nothing more can be shared
// here.
void encode_message_fields(smpp_op_t *op, vbuf_t *b) {
    smpp_add_field_vbuf(b, &op->service_type);
    smpp_add_field_byte(b, bytev(op->sourceaddrton));
    smpp_add_field_byte(b, bytev(op->sourceaddrnpi));
    smpp_add_field_vbuf(b, &op->sourceaddr);
    smpp_add_field_byte(b, bytev(op->destaddrton));
    smpp_add_field_byte(b, bytev(op->destaddrnpi));
    smpp_add_field_vbuf(b, &op->destaddr);
    smpp_add_field_byte(b, bytev(op->esm_class));
}

}  // namespace

extern "C" {

// The list ends with -1 and its length is not available elsewhere, so a reader has to stop at that
// mark and new keys go before it. Mandatory keys and TLV tags are mixed.
const int smpp_binaryfields[] = {SMPP_KEY_SHORTMESSAGE,
                                 0x0006,
                                 0x000E,
                                 SMPP_TAG_SOURCE_SUBADDRESS,
                                 SMPP_TAG_DEST_SUBADDRESS,
                                 SMPP_TAG_USER_MESSAGE_REFERENCE,
                                 SMPP_TAG_NETWORK_ERROR_CODE,
                                 SMPP_TAG_MESSAGE_PAYLOAD,
                                 SMPP_TAG_MORE_MESSAGES_TO_SEND,
                                 0x0381,
                                 0x0303,
                                 SMPP_TAG_ITS_SESSION_INFO,
                                 SMPP_TAG_BILLING_IDENTIFICATION,
                                 -1};

// Never returns nullptr: an id that is not listed gives "UNKNOWN", so the result can go straight
// into a log line. smpp_keyname differs in this.
const char *smpp_opname(unsigned int id) {
    switch (id) {
        case SMPP_BIND_RECEIVER:
            return "BIND_RECEIVER";
        case SMPP_BIND_TRANSMITTER:
            return "BIND_TRANSMITTER";
        case SMPP_QUERY_SM:
            return "QUERY_SM";
        case SMPP_SUBMIT_SM:
            return "SUBMIT_SM";
        case SMPP_DELIVER_SM:
            return "DELIVER_SM";
        case SMPP_UNBIND:
            return "UNBIND";
        case SMPP_REPLACE_SM:
            return "REPLACE_SM";
        case SMPP_CANCEL_SM:
            return "CANCEL_SM";
        case SMPP_BIND_TRANSCEIVER:
            return "BIND_TRANSCEIVER";
        case SMPP_OUTBIND:
            return "OUTBIND";
        case SMPP_ENQUIRE_LINK:
            return "ENQUIRE_LINK";
        case SMPP_SUBMIT_MULTI:
            return "SUBMIT_MULTI";
        case SMPP_ALERT_NOTIFICATION:
            return "ALERT_NOTIFICATION";
        case SMPP_DATA_SM:
            return "DATA_SM";
        case SMPP_GENERIC_NACK:
            return "GENERIC_NACK";
        case SMPP_BIND_RECEIVER_RESP:
            return "BIND_RECEIVER_RESP";
        case SMPP_BIND_TRANSMITTER_RESP:
            return "BIND_TRANSMITTER_RESP";
        case SMPP_QUERY_SM_RESP:
            return "QUERY_SM_RESP";
        case SMPP_SUBMIT_SM_RESP:
            return "SUBMIT_SM_RESP";
        case SMPP_DELIVER_SM_RESP:
            return "DELIVER_SM_RESP";
        case SMPP_UNBIND_RESP:
            return "UNBIND_RESP";
        case SMPP_REPLACE_SM_RESP:
            return "REPLACE_SM_RESP";
        case SMPP_CANCEL_SM_RESP:
            return "CANCEL_SM_RESP";
        case SMPP_BIND_TRANSCEIVER_RESP:
            return "BIND_TRANSCEIVER_RESP";
        case SMPP_ENQUIRE_LINK_RESP:
            return "ENQUIRE_LINK_RESP";
        case SMPP_SUBMIT_MULTI_RESP:
            return "SUBMIT_MULTI_RESP";
        case SMPP_DATA_SM_RESP:
            return "DATA_SM_RESP";
        default:
            return "UNKNOWN";
    }
}

// Walks the table and returns the first match, or nullptr for a key without a name, so the caller
// has to test the result before printing it.
const char *smpp_keyname(int key) {
    for (const keyname_t &k : keynames)
        if (k.key == key) return k.name;
    return nullptr;
}

namespace {

// Where the text members of an operation sit, the body's buffer first.
constexpr size_t kTextOffsets[] = {
    offsetof(smpp_op_t, data),
    offsetof(smpp_op_t, address_range),
    offsetof(smpp_op_t, billing_id),
    offsetof(smpp_op_t, destaddr),
    offsetof(smpp_op_t, dest_sub_address),
    offsetof(smpp_op_t, its_session_info),
    offsetof(smpp_op_t, messageid),
    offsetof(smpp_op_t, message_payload),
    offsetof(smpp_op_t, network_error_code),
    offsetof(smpp_op_t, password),
    offsetof(smpp_op_t, receipted_message_id),
    offsetof(smpp_op_t, schedule_delivery_time),
    offsetof(smpp_op_t, service_type),
    offsetof(smpp_op_t, shortmessage),
    offsetof(smpp_op_t, additional_status_info_text),
    offsetof(smpp_op_t, source_sub_address),
    offsetof(smpp_op_t, sourceaddr),
    offsetof(smpp_op_t, sourceaddr_readable),
    offsetof(smpp_op_t, system_id),
    offsetof(smpp_op_t, system_type),
    offsetof(smpp_op_t, validity_period),
};
constexpr size_t kTexts = sizeof kTextOffsets / sizeof kTextOffsets[0];
// The body's buffer and every member up to the first text after it are set by one copy.
constexpr size_t kHeadSize = offsetof(smpp_op_t, address_range);
// The texts after the body's buffer lie side by side to the record's end: listing them in
// order lists them all.
constexpr bool texts_listed() {
    // Checks that each text starts exactly where the one before it ends and that the last ends
    // with the record. Adding a text to the record without listing it, changing their order or
    // placing another member among or after them makes the build fail. smpp_op_init depends on
    // this: the head copy and the loop over the texts together cover the whole record.
    for (size_t i = 1; i < kTexts; i++)
        if (kTextOffsets[i] != kHeadSize + (i - 1) * sizeof(vbuf_t)) return false;
    return kHeadSize + (kTexts - 1) * sizeof(vbuf_t) == sizeof(smpp_op_t);
}
static_assert(texts_listed(), "every text of the record is listed");

inline vbuf_t *text_at(smpp_op_t *op, size_t offset) {
    return reinterpret_cast<vbuf_t *>(reinterpret_cast<char *>(op) + offset);
}

// An operation as smpp_op_init leaves it, but for where its texts point: every number at its
// mark for absent, an empty holder, empty texts.
smpp_op_t make_blank() {
    smpp_op_t op;
    // Members not named below keep 0 as their starting value. For dest_addr_subunit,
    // message_state2 and sc_interface_version that is also the mark for absent, and the encoder
    // tests those three against 0 or above rather than for negative values.
    memset(&op, 0, sizeof op);
    // Most operations carry no TLV at all (every response, most messages): the holder takes
    // its block with the first one added, not for every PDU read or written.
    qrp_oh_init_empty(&op.oh);
    for (size_t off : kTextOffsets) vbuf_init0(text_at(&op, off));
    // The mark is -1 because 0 is a real value for these fields. The encoder turns it into a 0
    // byte for mandatory fields and leaves the TLV out for optional ones.
    op.addr_ton = op.addr_npi = -1;
    op.data_coding = -1;
    op.destaddrnpi = op.destaddrton = -1;
    op.destport = -1;
    op.esm_class = -1;
    op.interface_version = -1;
    op.more_messages_to_send = -1;
    // The encoder takes each negative time to live as absent, so this mark has the same effect
    // there as -1 has for the other members.
    op.qos_time_to_live = INT32_MIN;
    op.registered_delivery = -1;
    op.sar_msg_ref_num = op.sar_segment_seqnum = op.sar_total_segments = -1;
    op.sm_length = -1;
    op.sourceaddrnpi = op.sourceaddrton = -1;
    op.source_network_type = -1;
    op.sourceport = -1;
    op.user_message_reference = -1;
    return op;
}

}  // namespace

// Makes raw or already cleared memory into an empty record. Old contents are overwritten, not
// released, so a record in use has to go through smpp_op_clear first. With buf and size given, the
// body's text starts out in the caller's memory, which then has to live as long as the record uses
// it.
void smpp_op_init(smpp_op_t *op, char *buf, size_t size) {
    if (!op) return;
    // Every PDU read or written sets up one or two records of about a kilobyte: they are
    // copied from one made at start-up instead of cleared and then filled in. An empty text
    // needs its fields and the NUL of its inline store, not the rest of that store.
    static const smpp_op_t blank = make_blank();
    // This copy also brings along the blank record's own data text, with a pointer that belongs to
    // the blank. The branch right after it sets that text up again, so the order of the two
    // matters.
    memcpy(static_cast<void *>(op), &blank, kHeadSize);
    if (buf && size)
        vbuf_initbuf(&op->data, buf, size);
    else
        vbuf_init0(&op->data);
    // Every empty text has the same fields but for its own store's address: those are held
    // once (in registers) and written to each text.
    struct Fields {
        // Covers what lies before the inline store in a vbuf_t. A member placed after abuf would
        // not be set by this function.
        char bytes[offsetof(vbuf_t, abuf)];
    } fields;
    memcpy(&fields, &blank.address_range, sizeof fields);
    // Starts at 1 because entry 0 is the body's buffer, which has been set up above, possibly on
    // the caller's memory.
    for (size_t i = 1; i < kTexts; i++) {
        vbuf_t *t = text_at(op, kTextOffsets[i]);
        memcpy(static_cast<void *>(t), &fields, sizeof fields);
        // The copied fields still hold the address of the blank record's store. Without this line
        // all records would write their texts into that one shared place.
        t->ptr = t->abuf;
        t->abuf[0] = 0;
    }
}

// Releases what the record's options and texts hold, but not the record itself. The texts are left
// without a buffer and the numbers keep their old values, so smpp_op_init is needed before the
// record can serve for another PDU.
void smpp_op_clear(smpp_op_t *op) {
    if (!op) return;
    qrp_oh_destroy(&op->oh);
    // Most texts of a record never leave their inline store: those are emptied here as
    // vbuf_freeptr empties them, without a call each.
    for (size_t off : kTextOffsets) {
        vbuf_t *t = text_at(op, off);
        // A text whose pointer is already null takes this branch too, so it does not matter
        // whether it was emptied before.
        if (t->ptr == t->abuf || !t->ptr) {
            t->ptr = nullptr;
            t->len = t->size = 0;
            t->flags &= ~VBUF_NOTOWNED;
        } else {
            vbuf_freeptr(t);
        }
    }
}

// Clears the record and then gives its memory back with zot_free. A record on the stack or inside
// another object takes smpp_op_clear alone.
void smpp_op_free(smpp_op_t *op) {
    if (!op) return;
    smpp_op_clear(op);
    zot_free(op);
}

// Appends the 16 header bytes to out. length is the whole command_length including those 16 bytes,
// so a PDU without a body passes 16; the datalen member of h is not looked at.
void smpp_build_header(vbuf_t *out, const smpp_header_t *h, int length) {
    // Every PDU written builds its header twice (encoding, then the record that goes out): the
    // four words go straight into the buffer when it has room, as big-endian words, rather
    // than byte by byte into a copy that is then appended.
    const uint32_t words[4] = {uint32_t(length), h->command_id, uint32_t(h->command_status),
                               uint32_t(h->trn)};
    // The direct write needs room for 16 bytes plus the closing NUL: an empty buffer has to have a
    // size of at least 18. The sum is made in 64 bits so that it cannot wrap. A buffer with a
    // maxlen, or one that is too small, goes the slow way through vbuf_append2, which deals with
    // both.
    if (out && out->ptr && !out->maxlen &&
        uint64_t(out->len) + SMPP_HEADER_SIZE + 1 < uint64_t(out->size)) {
        char *p = out->ptr + out->len;
        for (int i = 0; i < 4; i++) {
            // The swap gives big-endian bytes on a little-endian machine. memcpy is used because
            // the position in the buffer need not be aligned for a 32-bit write.
            uint32_t be = __builtin_bswap32(words[i]);
            memcpy(p + 4 * i, &be, 4);
        }
        out->len += SMPP_HEADER_SIZE;
        // The NUL lies after the counted length: it keeps the buffer usable as a C string without
        // becoming part of the PDU.
        out->ptr[out->len] = 0;
        return;
    }
    char c[SMPP_HEADER_SIZE];
    for (int i = 0; i < 4; i++) {
        c[4 * i] = char(words[i] >> 24);
        c[4 * i + 1] = char((words[i] >> 16) & 0xff);
        c[4 * i + 2] = char((words[i] >> 8) & 0xff);
        c[4 * i + 3] = char(words[i] & 0xff);
    }
    vbuf_append2(out, c, SMPP_HEADER_SIZE);
}

// Reads exactly 16 bytes, which the caller has to have. datalen is the command_length less the
// header and is not checked here: a command_length of 5 gives -11. Pass the result to
// smpp_frame_check before using it as a size.
void smpp_parse_header(const void *bytes16, smpp_header_t *h) {
    const unsigned char *p = static_cast<const unsigned char *>(bytes16);
    h->datalen = int(bytes_get_be32(p) - 16u);
    h->command_id = bytes_get_be32(p + 4);
    h->command_status = int(bytes_get_be32(p + 8));
    h->trn = int(bytes_get_be32(p + 12));
}

// Writes a C-octet string: the text, then a NUL. A null or empty text leaves just the NUL, so the
// field still takes its place in the body. A negative length means the text is NUL-terminated and
// is measured here.
void smpp_add_field_string(vbuf_t *buf, const char *text, int length) {
    if (text && length < 0) length = int(strlen(text));
    if (text && length > 0) vbuf_append2(buf, text, length);
    vbuf_appendbyte(buf, 0);
}

void smpp_add_field_byte(vbuf_t *buf, int value) {
    vbuf_appendbyte(buf, value & 0xff);
}

void smpp_add_field_vbuf(vbuf_t *buf, const vbuf_t *text) {
    smpp_add_field_string(buf, text ? text->ptr : nullptr, text ? int(text->len) : 0);
}

// Writes tag, length and value, or nothing for an empty value. With width 1, data points to count
// bytes; with width 2 or 4 it has to point to a single int and count has to be 1, because one
// number is written however large the count in the length field is.
void smpp_encode_optional_field(vbuf_t *buf, int tag, const void *data, int count, int width) {
    if (count * width == 0) return;
    put16(buf, unsigned(tag));
    put16(buf, unsigned(count * width));
    if (width == 1) {
        vbuf_append2(buf, data, count);
    } else if (width == 2) {
        put16(buf, unsigned(*static_cast<const int *>(data)));
    } else if (width == 4) {
        put32(buf, uint32_t(*static_cast<const int *>(data)));
    }
}

void smpp_encode_optional_byte(vbuf_t *buf, int tag, int value) {
    unsigned char c = static_cast<unsigned char>(value & 0xff);
    smpp_encode_optional_field(buf, tag, &c, 1, 1);
}

// Width 2 still reads a whole int through the pointer, so the address of the int parameter fits.
// Only its low 16 bits are written.
void smpp_encode_optional_short(vbuf_t *buf, int tag, int value) {
    smpp_encode_optional_field(buf, tag, &value, 1, 2);
}

void smpp_encode_optional_int(vbuf_t *buf, int tag, int value) {
    smpp_encode_optional_field(buf, tag, &value, 1, 4);
}

void smpp_encode_optional_vbuf(vbuf_t *buf, int tag, const vbuf_t *value) {
    if (!value || value->len == 0) return;
    // A TLV length is 16 bits; a longer value cannot be carried and is not cut silently.
    if (value->len > 0xffff) return;
    smpp_encode_optional_field(buf, tag, value->ptr, int(value->len), 1);
}

// Writes the members that are set, then the option set. The test for each member has to match its
// mark for absent from make_blank: "not negative" where 0 is a real value, such as a port, and
// "not 0" or "above 0" where the record starts with 0.
void smpp_op_encode_optionals(smpp_op_t *op, vbuf_t *b) {
    // A custom TLV of the payload tag stands in for the member.
    if (!live_text_option(&op->oh, SMPP_TAG_MESSAGE_PAYLOAD))
        smpp_encode_optional_vbuf(b, SMPP_TAG_MESSAGE_PAYLOAD, &op->message_payload);
    if (op->user_message_reference >= 0)
        smpp_encode_optional_short(b, SMPP_TAG_USER_MESSAGE_REFERENCE, op->user_message_reference);
    if (op->sourceport >= 0) smpp_encode_optional_short(b, SMPP_TAG_SOURCE_PORT, op->sourceport);
    if (op->destport >= 0) smpp_encode_optional_short(b, SMPP_TAG_DESTINATION_PORT, op->destport);
    if (op->sar_msg_ref_num >= 0)
        smpp_encode_optional_short(b, SMPP_TAG_SAR_MSG_REF_NUM, op->sar_msg_ref_num);
    if (op->sar_total_segments >= 0)
        smpp_encode_optional_byte(b, SMPP_TAG_SAR_TOTAL_SEGMENTS, op->sar_total_segments);
    if (op->sar_segment_seqnum >= 0)
        smpp_encode_optional_byte(b, SMPP_TAG_SAR_SEGMENT_SEQNUM, op->sar_segment_seqnum);
    if (op->dest_addr_subunit > 0)
        smpp_encode_optional_byte(b, SMPP_TAG_DEST_ADDR_SUBUNIT, op->dest_addr_subunit);
    if (op->more_messages_to_send >= 0)
        smpp_encode_optional_byte(b, SMPP_TAG_MORE_MESSAGES_TO_SEND, op->more_messages_to_send);
    smpp_encode_optional_vbuf(b, SMPP_TAG_SOURCE_SUBADDRESS, &op->source_sub_address);
    smpp_encode_optional_vbuf(b, SMPP_TAG_DEST_SUBADDRESS, &op->dest_sub_address);
    smpp_encode_optional_vbuf(b, SMPP_TAG_ITS_SESSION_INFO, &op->its_session_info);
    if (op->message_state2 != 0)
        smpp_encode_optional_byte(b, SMPP_TAG_MESSAGE_STATE, op->message_state2);
    smpp_encode_optional_vbuf(b, SMPP_TAG_RECEIPTED_MESSAGE_ID, &op->receipted_message_id);
    smpp_encode_optional_vbuf(b, SMPP_TAG_NETWORK_ERROR_CODE, &op->network_error_code);
    smpp_encode_optional_vbuf(b, SMPP_TAG_BILLING_IDENTIFICATION, &op->billing_id);
    for (int i = 0; i < op->oh.options.used; i++) {
        const qrp_option_t *o = static_cast<const qrp_option_t *>(op->oh.options.ptr[i]);
        // Keys above 16 bits name mandatory parameters, never TLVs.
        if (!o || qrp_option_isdeleted(o) || o->key <= 0 || o->key > 0xffff) continue;
        // This is the one tag for which an option held as a number is written, as a single byte.
        // For other tags just text options go out.
        if (o->key == SMPP_TAG_USSD_SERVICE_OP && o->valuetype != QRP_TYPE_STRING)
            smpp_encode_optional_byte(b, o->key, qrp_option_getint(o, 0));
        else if (o->valuetype == QRP_TYPE_STRING)
            smpp_encode_optional_vbuf(b, o->key, &o->vbuf);
    }
}

// Appends one whole PDU to out and returns 0, or returns -1 with out untouched when the text does
// not fit the command. The body is built in op->data, so a received body held there is lost.
// version is the decimal form, 34 for 3.4, unlike the interface_version members, which hold the
// wire byte 0x34.
int smpp_op_encode(smpp_op_t *op, vbuf_t *out, int version) {
    vbuf_t *b = &op->data;
    vbuf_init(b);
    unsigned int id = op->header.command_id;
    switch (id) {
        case SMPP_BIND_RECEIVER:
        case SMPP_BIND_TRANSMITTER:
        case SMPP_BIND_TRANSCEIVER:
            smpp_add_field_vbuf(b, &op->system_id);
            smpp_add_field_vbuf(b, &op->password);
            smpp_add_field_vbuf(b, &op->system_type);
            smpp_add_field_byte(b, bytev(op->interface_version));
            smpp_add_field_byte(b, bytev(op->addr_ton));
            smpp_add_field_byte(b, bytev(op->addr_npi));
            smpp_add_field_vbuf(b, &op->address_range);
            break;
        case SMPP_BIND_RECEIVER_RESP:
        case SMPP_BIND_TRANSMITTER_RESP:
        case SMPP_BIND_TRANSCEIVER_RESP:
            // A failed bind is answered with the header alone.
            if (op->header.command_status != 0) break;
            smpp_add_field_vbuf(b, &op->system_id);
            // The test is on the wire form of the version. The TLV is left out for 3.3 and for the
            // starting value 0, since TLVs came into SMPP with 3.4.
            if (op->sc_interface_version > 0x33)
                smpp_encode_optional_byte(b, SMPP_TAG_SC_INTERFACE_VERSION,
                                          op->sc_interface_version);
            break;
        case SMPP_QUERY_SM:
            smpp_add_field_vbuf(b, &op->messageid);
            smpp_add_field_byte(b, bytev(op->sourceaddrton));
            smpp_add_field_byte(b, bytev(op->sourceaddrnpi));
            smpp_add_field_vbuf(b, &op->sourceaddr);
            break;
        case SMPP_QUERY_SM_RESP:
            smpp_add_field_vbuf(b, &op->messageid);
            // Writes the final date as a lone NUL; the field cannot be left out because two more
            // bytes follow it.
            smpp_add_field_string(b, nullptr, 0);
            smpp_add_field_byte(b, op->message_state);
            smpp_add_field_byte(b, op->error_code);
            break;
        case SMPP_SUBMIT_SM:
        case SMPP_DELIVER_SM: {
            // Both commands have the same fields. For a delivery the two times and the replace
            // flag are written empty or 0, whatever the record holds, which matches the fields the
            // deliver_sm table drops on reading.
            bool deliver = id == SMPP_DELIVER_SM;
            // sm_length is one octet: a longer text belongs in message_payload.
            if (op->shortmessage.len > 255) {
                vbuf_init(b);
                return -1;
            }
            encode_message_fields(op, b);
            smpp_add_field_byte(b, op->protocol_id);
            smpp_add_field_byte(b, op->priority_flag);
            smpp_add_field_vbuf(b, deliver ? nullptr : &op->schedule_delivery_time);
            smpp_add_field_vbuf(b, deliver ? nullptr : &op->validity_period);
            smpp_add_field_byte(b, bytev(op->registered_delivery));
            smpp_add_field_byte(b, deliver ? 0 : op->replace_if_present);
            smpp_add_field_byte(b, bytev(op->data_coding));
            smpp_add_field_byte(b, 0);
            // This byte and the text after it are both taken from shortmessage, so they always
            // agree. The sm_length member is filled by decoding and is not used here.
            smpp_add_field_byte(b, int(op->shortmessage.len));
            vbuf_append2(b, op->shortmessage.ptr, int(op->shortmessage.len));
            if (version > 33) smpp_op_encode_optionals(op, b);
            break;
        }
        case SMPP_SUBMIT_SM_RESP:
        case SMPP_DELIVER_SM_RESP:
            if (op->header.command_status == 0) smpp_add_field_vbuf(b, &op->messageid);
            break;
        case SMPP_DATA_SM:
            encode_message_fields(op, b);
            smpp_add_field_byte(b, bytev(op->registered_delivery));
            smpp_add_field_byte(b, bytev(op->data_coding));
            // No test of the version here, unlike for submit_sm: the message itself is a TLV in
            // this command, and without the optionals it would be lost.
            smpp_op_encode_optionals(op, b);
            if (op->source_network_type >= 0)
                smpp_encode_optional_byte(b, SMPP_TAG_SOURCE_NETWORK_TYPE, op->source_network_type);
            if (op->qos_time_to_live >= 0)
                smpp_encode_optional_int(b, SMPP_TAG_QOS_TIME_TO_LIVE, op->qos_time_to_live);
            break;
        case SMPP_DATA_SM_RESP:
            if (op->header.command_status == 0) {
                smpp_add_field_vbuf(b, &op->messageid);
            } else if (op->additional_status_info_text.len > 0) {
                // The body has to start with a message_id even on failure, so an empty one goes
                // before the TLV. With a failure status and no text the response has no body at
                // all.
                smpp_add_field_string(b, nullptr, 0);
                vbuf_t t;
                vbuf_init0(&t);
                // The text is copied because the closing NUL belongs to the TLV value and not to
                // the record's own member.
                vbuf_appendbuf(&t, &op->additional_status_info_text);
                vbuf_chop(&t, 0);
                vbuf_appendbyte(&t, 0);
                smpp_encode_optional_vbuf(b, SMPP_TAG_ADDITIONAL_STATUS_INFO_TEXT, &t);
                vbuf_freeptr(&t);
            }
            break;
        case SMPP_CANCEL_SM:
            smpp_add_field_vbuf(b, &op->service_type);
            smpp_add_field_vbuf(b, &op->messageid);
            smpp_add_field_byte(b, bytev(op->sourceaddrton));
            smpp_add_field_byte(b, bytev(op->sourceaddrnpi));
            smpp_add_field_vbuf(b, &op->sourceaddr);
            smpp_add_field_byte(b, bytev(op->destaddrton));
            smpp_add_field_byte(b, bytev(op->destaddrnpi));
            smpp_add_field_vbuf(b, &op->destaddr);
            break;
        case SMPP_REPLACE_SM:
            // No TLVs here, so a text beyond short_message would go out empty: refuse it.
            if (op->shortmessage.len > SMPP_MAX_SHORTMESSAGE || op->message_payload.len > 0) {
                vbuf_init(b);
                return -1;
            }
            smpp_add_field_vbuf(b, &op->messageid);
            smpp_add_field_byte(b, bytev(op->sourceaddrton));
            smpp_add_field_byte(b, bytev(op->sourceaddrnpi));
            smpp_add_field_vbuf(b, &op->sourceaddr);
            smpp_add_field_vbuf(b, &op->schedule_delivery_time);
            smpp_add_field_vbuf(b, &op->validity_period);
            smpp_add_field_byte(b, bytev(op->registered_delivery));
            smpp_add_field_byte(b, 0);
            smpp_add_field_byte(b, int(op->shortmessage.len));
            vbuf_append2(b, op->shortmessage.ptr, int(op->shortmessage.len));
            break;
        default:
            // Header-only commands, and any other command: no body of ours.
            break;
    }
    // The header can be built only now, since command_length needs the size of the finished body:
    // a body of 40 bytes gives datalen 40 and a command_length of 56.
    op->header.datalen = int(b->len);
    smpp_build_header(out, &op->header, int(b->len) + SMPP_HEADER_SIZE);
    vbuf_appendbuf(out, b);
    return 0;
}

// Fills the record from a body that is already cut to its length; command_id has to be set in
// op->header beforehand. Returns 0 on success and also for a command without a table, or -1 when a
// mandatory field runs past the end. Fields read before such an error stay in the record.
int smpp_decode_body(smpp_op_t *op, const void *body, size_t len, int version,
                     const char *logname) {
    if (!logname) logname = "";
    unsigned int id = op->header.command_id;
    if (xlog_wanted(XLOG_DEBUG2))
        xlog(XLOG_DEBUG2, "%s: %s enter for op 0x%x\n", __func__, logname, id);
    // An empty body is an error for every command, even those that have none, so callers have to
    // settle that case before, as smpp_frame_decode does.
    if (len == 0) return -1;
    const field_t *layout = layout_of(id);
    if (!layout) return 0;
    // A bind body that breaks off before its interface_version leaves 3.3 in the record together
    // with the -1 result; a complete one overwrites it.
    if (layout == bind_sm_params) op->interface_version = 0x33;
    const unsigned char *p = static_cast<const unsigned char *>(body);
    size_t left = len;
    // submit_sm_resp carries only a message_id and nothing is read after it.
    bool resp_only = layout == submit_resp_params;
    const field_t *f = layout;
    for (; f->key != -1; f++) {
        if (f->type == F_STR) {
            // The search is limited to the bytes left, so a text without a closing NUL is an error
            // rather than a read past the body. It also fails when nothing is left, which covers a
            // missing field.
            const void *nul = memchr(p, 0, left);
            if (!nul) return -1;
            size_t n = size_t(static_cast<const unsigned char *>(nul) - p);
            // An empty text leaves the member as it was and adds no option, so the reader cannot
            // tell it from one that was never sent.
            if (n > 0 && f->key > 0) {
                if (f->member)
                    setvbuf(reinterpret_cast<vbuf_t *>(reinterpret_cast<char *>(op) + f->member), p,
                            n);
                else
                    qrp_option_add2(&op->oh, f->key, reinterpret_cast<const char *>(p), int(n));
            }
            p += n + 1;
            left -= n + 1;
        } else {
            if (left < 1) return -1;
            int v = p[0];
            p++;
            left--;
            if (f->key > 0) {
                if (f->member)
                    *reinterpret_cast<int *>(reinterpret_cast<char *>(op) + f->member) = v;
                else
                    qrp_option_addint(&op->oh, f->key, v);
            }
            // The message follows its length byte directly: 05 followed by "hello" sets sm_length
            // to 5 and shortmessage to those five bytes. A length beyond the rest of the body is
            // an error, and a length of 0 reads nothing, the text then possibly being in
            // message_payload.
            if (f->key == SMPP_KEY_SMLENGTH && v > 0) {
                if (size_t(v) > left) return -1;
                setvbuf(&op->shortmessage, p, size_t(v));
                p += v;
                left -= size_t(v);
            }
        }
    }
    // The loop has stopped on the last row, whose type says whether TLVs may follow. Towards a
    // peer of version 33 or lower the rest of the body is ignored.
    if (!resp_only && f->type == 1 && version > 33) get_optional_fields(op, p, left, logname);
    // SMPP defines this TLV as a C-octet string, so its length counts a closing NUL, which setvbuf
    // has copied together with the id.
    vbuf_chop(&op->receipted_message_id, 0);
    return 0;
}

int smpp_decode_opdata(smpp_op_t *op, int version, const char *logname) {
    return smpp_decode_body(op, op->data.ptr, op->data.len, version, logname);
}

// Decides from the header alone whether the body may be read. A command_length of 5 has become
// 0xFFFFFFF5; adding 16 wraps it back to 5, which is below 16 and therefore too short. A merely
// large one does not wrap, and *skip then says how many body bytes to discard to reach the next
// PDU.
smpp_frame_t smpp_frame_check(const smpp_header_t *h, uint32_t *skip) {
    uint32_t datalen = uint32_t(h->datalen);  // command_length below 16 wraps to a huge size
    if (skip) *skip = 0;
    if (datalen <= SMPP_MAX_DATALEN) return SMPP_FRAME_OK;
    if (uint32_t(h->datalen) + 16u < 16u) return SMPP_FRAME_TOOSHORT;
    if (skip) *skip = datalen;
    return SMPP_FRAME_TOOLONG;
}

// Takes one PDU from the front of a buffer into an initialised record. With SMPP_FRAME_NEED, *used
// is the total number of bytes wanted, not the number missing: 16 until a header is there, then 16
// plus the body. The caller keeps its bytes and calls again with more, and the header is then read
// anew.
smpp_frame_t smpp_frame_decode(const void *buf, size_t len, smpp_op_t *op, int version,
                               size_t *used, uint32_t *skip) {
    if (skip) *skip = 0;
    if (len < SMPP_HEADER_SIZE) {
        if (used) *used = SMPP_HEADER_SIZE;
        return SMPP_FRAME_NEED;
    }
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    smpp_parse_header(p, &op->header);
    smpp_frame_t r = smpp_frame_check(&op->header, skip);
    if (r != SMPP_FRAME_OK) {
        // Just the header counts as used when the size is refused. For a PDU that is too long, the
        // body is covered by *skip.
        if (used) *used = SMPP_HEADER_SIZE;
        return r;
    }
    size_t total = SMPP_HEADER_SIZE + size_t(op->header.datalen);
    // Set before the body is decoded, so after SMPP_FRAME_BADBODY the caller still knows where the
    // next PDU starts and can go on reading.
    if (used) *used = total;
    if (len < total) return SMPP_FRAME_NEED;
    setvbuf(&op->data, p + SMPP_HEADER_SIZE, size_t(op->header.datalen));
    // Commands without a body and failed responses end here. smpp_decode_body would report an
    // empty body as an error.
    if (op->header.datalen == 0) return SMPP_FRAME_OK;
    if (smpp_decode_body(op, p + SMPP_HEADER_SIZE, size_t(op->header.datalen), version, "") != 0)
        return SMPP_FRAME_BADBODY;
    return SMPP_FRAME_OK;
}

// A generic_nack is just a header, so its length is 16. trn has to be the sequence number of the
// PDU being refused, or the peer cannot match the two.
void smpp_build_nack(vbuf_t *out, int status, int trn) {
    smpp_header_t h = {0, SMPP_GENERIC_NACK, status, trn};
    smpp_build_header(out, &h, SMPP_HEADER_SIZE);
}

// generic_nack has the response bit as well, so two peers cannot go on answering each other's
// nacks.
int smpp_nack_wanted(const smpp_header_t *h) {
    // A response is never answered; a broken one is dropped.
    return (h->command_id & SMPP_RESP) ? 0 : 1;
}

// Puts user data header and text, in this order, into one of the two message members and returns
// their total length. The choice is made on the sum, so a text that fits alone can still move to
// message_payload because of its header. Returns -1 when the payload TLV would be needed but
// SMPP_MSG_NOTLV forbids it.
int smpp_place_message(smpp_op_t *op, const void *udh, int udhlen, const void *msg, int msglen,
                       int flags) {
    if (udhlen < 0 || !udh) udhlen = 0;
    if (msglen < 0 || !msg) msglen = 0;
    int total = udhlen + msglen;
    // Both members are emptied before the choice, so a record never carries a message in both. On
    // the -1 result both are therefore empty.
    vbuf_init(&op->shortmessage);
    vbuf_init(&op->message_payload);
    vbuf_t *target = &op->shortmessage;
    if (total > SMPP_MAX_SHORTMESSAGE || (flags & SMPP_MSG_PAYLOAD)) {
        if (flags & SMPP_MSG_NOTLV) return -1;
        target = &op->message_payload;
    }
    vbuf_append2(target, udh, udhlen);
    vbuf_append2(target, msg, msglen);
    return total;
}

// Packs the two decimal digits into the two halves of a byte: 34 becomes 3 << 4 | 4, which is
// 0x34. A negative version gives 0, and digits above the tens are dropped.
int smpp_version_to_wire(int version) {
    if (version < 0) return 0;
    return ((version / 10 % 10) << 4) | (version % 10);
}

// The reverse of smpp_version_to_wire: 0x34 gives 3 * 10 + 4 = 34, the form that the version
// arguments here are compared in.
int smpp_version_from_wire(int wire) {
    return ((wire >> 4) & 0x0f) * 10 + (wire & 0x0f);
}

// Keeps the low 16 bits of an id, and just values up to 32767; the rest becomes -1, for which the
// encoder writes no TLV. So 65541 gives 5, while 40000 gives -1. Ids that are 65536 apart share a
// reference, so it does not identify a message by itself.
int smpp_user_message_reference(long id) {
    int16_t v = int16_t(uint16_t(static_cast<unsigned long>(id) & 0xffffu));
    return v < 0 ? -1 : v;
}

// secs is a duration and not a point in time, although it is passed as time_t; the relative flag
// makes the difference.
int smpp_print_reltime(vbuf_t *out, long secs) {
    return calc_prototime(out, time_t(secs), PROTOCOL_SMPP, nullptr, PROTOTIME_RELATIVE);
}

// A receipt's text carries two local times, and the receipts of one second share them. The
// C library's local time conversion takes a process-wide lock: with receipts built on many
// sessions at once that lock is contended for every receipt. Each thread keeps the last second
// it printed (with the zone setting it was printed under: a changed TZ prints afresh).
int smpp_print_abstime(vbuf_t *out, time_t when, const char *tz) {
    // A time for a named zone is printed anew on each call. The kept text is used just for the
    // process's own zone, whose TZ setting forms part of the key.
    if (tz && *tz) return calc_prototime(out, when, PROTOCOL_SMPP, tz, 0);
    return smpp_print_localtime(out, when, getenv("TZ"));
}

// zone is used only to tell whether the kept text is still valid; the printing itself uses the
// process's local zone. The caller therefore has to pass the TZ setting in force, with nullptr
// treated as empty.
int smpp_print_localtime(vbuf_t *out, time_t when, const char *zone) {
    if (!out) return 0;
    struct Last {
        time_t when = 0;
        bool set = false;
        std::string zone;
        char text[32];
        int len = 0;
    };
    // One entry for each thread, so neither a lock nor any sharing is involved.
    thread_local Last last;
    if (!zone) zone = "";
    if (!last.set || last.when != when || last.zone != zone) {
        char stack[64];
        vbuf_t v;
        vbuf_initbuf(&v, stack, sizeof stack);
        calc_prototime(&v, when, PROTOCOL_SMPP, nullptr, 0);
        // A text that would not fit with room to spare is handed on without being kept. set is
        // then false, so the older second and zone still in the entry cannot match on the next
        // call.
        last.set = v.len < sizeof last.text;
        if (!last.set) {
            int n = vbuf_appendbuf(out, &v);
            vbuf_freeptr(&v);
            return n;
        }
        memcpy(last.text, v.ptr, v.len);
        last.len = static_cast<int>(v.len);
        last.when = when;
        last.zone = zone;
        // The text may have outgrown the stack buffer, so it is released even though it started
        // there.
        vbuf_freeptr(&v);
    }
    return vbuf_append2(out, last.text, last.len);
}

// Converts an SMPP time, YYMMDDhhmmsstnnp, into seconds from now. A time already past gives a
// negative number, and a null text gives -1. A text too short to reach the final letter leaves
// type at 0 and gives 0, so "no time" and "now" look the same to the caller.
int smpp_parsevp(connectorchild_t *cc, const char *text, time_t now) {
    if (!text) return -1;
    int yy = 0, mo = 0, dd = 0, hh = 0, mi = 0, ss = 0, t = 0, nn = 0;
    char type = 0;
    sscanf(text, "%02d%02d%02d%02d%02d%02d%01d%02d%c", &yy, &mo, &dd, &hh, &mi, &ss, &t, &nn,
           &type);
    int64_t xvp = 0;
    long tzdiff = 0, tzadjust = 0;
    int64_t vp = 0;
    if (type == 'R') {
        // A relative time counts each month as 31 days (2678400 seconds) and each year as twelve
        // of those (32140800). "000001000000000R" has just the day field set and gives 86400.
        xvp = int64_t(yy) * 32140800 + int64_t(mo) * 2678400 + int64_t(dd) * 86400 +
              int64_t(hh) * 3600 + int64_t(mi) * 60 + ss;
        vp = xvp;
    } else if (type == '+' || type == '-') {
        struct tm nowtm;
        localtime_r(&now, &nowtm);
        struct tm tm = {};
        // tm_year counts from 1900, so two-digit years below 50 are taken as 20xx and the rest as
        // 19xx: 24 becomes 124, which is 2024.
        tm.tm_year = yy < 50 ? yy + 100 : yy;
        tm.tm_mon = mo - 1;
        tm.tm_mday = dd;
        tm.tm_hour = hh;
        tm.tm_min = mi;
        tm.tm_sec = ss;
        // Makes mktime work with the same daylight saving state as tm_gmtoff below. Otherwise a
        // date in the other half of the year would come out an hour off once that offset is added.
        tm.tm_isdst = nowtm.tm_isdst;
        time_t local = mktime(&tm);
        tzdiff = nowtm.tm_gmtoff;
        tzadjust = long(nn) * 900;
        // mktime has read the fields as local time. Adding the local offset undoes that, and nn
        // quarter hours then lead to UTC. For 12:00 with 04+ on a host two hours ahead, mktime
        // gives 10:00 UTC, adding 7200 gives 12:00, and taking off 4 * 900 gives 11:00 UTC.
        xvp = int64_t(local) + tzdiff + (type == '+' ? -tzadjust : tzadjust);
        vp = xvp - int64_t(now);
    }
    // Two-digit fields of 99 years overflow 32 bits; the furthest time is as good as any.
    if (vp > INT_MAX) vp = INT_MAX;
    if (vp < -INT_MAX) vp = -INT_MAX;
    xlog(XLOG_DEBUG, "%s: %s timebuf=%s xvp=%lu now=%lu type=%c tzdiff=%d tzadjust=%d => vp=%d\n",
         __func__, ccname(cc), text, (unsigned long)xvp, (unsigned long)now, type ? type : ' ',
         int(tzdiff), int(tzadjust), int(vp));
    return int(vp);
}

// Rewrites a hexadecimal id as decimal in place: "1A" becomes "26". Returns -1 for an empty id,
// one over 32 digits or one with any other character, and then leaves the id as it was. Leading
// zeros do not survive.
int smpp_hex_to_decimal(connectorchild_t *cc, vbuf_t *id) {
    if (!id) return -1;
    const char *s = vbuf_tostring(id);
    int len = int(id->len);
    xlog(XLOG_DEBUG2, "%s: %s hex decoding `%s', with length %d\n", __func__, ccname(cc), s, len);
    if (len == 0) return -1;
    if (len > 32) {
        // An SMSC whose ids are no hexadecimal numbers (UUIDs, hashes) says so with each
        // answer: one line names the first such id, the rest are counted.
        std::string who = std::string("smpp_hex_to_decimal: ") + ccname(cc);
        std::string line = who + " cannot hex decode `" + s + "', it is too long";
        periodic_entry_at(XLOG_WARNING, (who + " cannot hex decode ids that are too long").c_str(),
                          line.c_str());
        return -1;
    }
    // 32 digits of four bits fill the 128 bits exactly, so with the length test above no shift can
    // lose a digit.
    unsigned __int128 v = 0;
    for (int i = 0; i < len; i++) {
        // The cast keeps bytes above 127 from reaching isxdigit as negative numbers, which it does
        // not accept.
        int c = (unsigned char)s[i];
        if (!isxdigit(c)) return -1;
        v = (v << 4) | unsigned(isdigit(c) ? c - '0' : toupper(c) - 'A' + 10);
    }
    char digits[48];
    int n = 0;
    // Digits come out lowest first and are appended in reverse. The loop runs at least once so
    // that zero gives "0"; 128 bits need at most 39 digits.
    do {
        digits[n++] = char('0' + int(v % 10));
        v /= 10;
    } while (v);
    // The id is emptied only here, after all digits have been accepted, because s has pointed into
    // its buffer until now.
    vbuf_init(id);
    while (n) vbuf_appendbyte(id, digits[--n]);
    xlog(XLOG_DEBUG2,
         len > 15 ? "%s: %s decoded 128 bits into `%s'\n" : "%s: %s decoded into `%s'\n", __func__,
         ccname(cc), vbuf_tostring(id));
    return 0;
}

// Appends the number to out in upper-case hexadecimal, padded with zeros to mindigits: "26" with 4
// gives "001A". Only plain digits are accepted, with no sign or blanks, and on -1 nothing has been
// appended. Unlike smpp_hex_to_decimal it does not replace the text it writes to.
int smpp_decimal_to_hex(const char *dec, int mindigits, vbuf_t *out) {
    if (!dec || !*dec || !out) return -1;
    unsigned __int128 v = 0;
    const unsigned __int128 max = ~(unsigned __int128)0;
    for (const char *p = dec; *p; p++) {
        if (*p < '0' || *p > '9') return -1;
        unsigned d = unsigned(*p - '0');
        // Tested before the multiplication, because an unsigned overflow would wrap unnoticed. The
        // bound is the largest v for which v * 10 + d still fits 128 bits.
        if (v > (max - d) / 10) return -1;
        v = v * 10 + d;
    }
    char digits[40];
    int n = 0;
    do {
        digits[n++] = "0123456789ABCDEF"[int(v & 0xf)];
        v >>= 4;
    } while (v);
    // 32 digits are the most a 128-bit number can have, and the limit keeps the padding within the
    // digits array.
    if (mindigits > 32) mindigits = 32;
    while (n < mindigits) digits[n++] = '0';
    while (n) vbuf_appendbyte(out, digits[--n]);
    return 0;
}

// Gives the SMPP message_state for a delivery status: 1 becomes 2, delivered, and 2, 8 and 10
// become 1, en route. Statuses not listed become 7, unknown. Several inputs share a result, so
// only 1 to 6 come back unchanged through smpp_statustoqrp.
int smpp_statusfromqrp(int status) {
    switch (status) {
        case 1:
            return 2;
        case 2:
        case 8:
        case 10:
            return 1;
        case 3:
            return 5;
        case 4:
        case 7:
            return 4;
        case 5:
            return 3;
        case 6:
            return 8;
        default:
            return 7;
    }
}

// Returns nullptr for a code without an entry, such as one an SMSC defines for itself, so the
// caller has to be ready to show the number instead.
const char *smpp_status_text(int command_status) {
    static const struct {
        int status;
        const char *text;
    } names[] = {
        {0x00, "ESME_ROK: no error"},
        {0x01, "ESME_RINVMSGLEN: message length is invalid"},
        {0x02, "ESME_RINVCMDLEN: command length is invalid"},
        {0x03, "ESME_RINVCMDID: invalid command id"},
        {0x04, "ESME_RINVBNDSTS: incorrect bind status for the command"},
        {0x05, "ESME_RALYBND: already bound"},
        {0x06, "ESME_RINVPRTFLG: invalid priority flag"},
        {0x07, "ESME_RINVREGDLVFLG: invalid registered delivery flag"},
        {0x08, "ESME_RSYSERR: system error"},
        {0x0A, "ESME_RINVSRCADR: invalid source address"},
        {0x0B, "ESME_RINVDSTADR: invalid destination address"},
        {0x0C, "ESME_RINVMSGID: message id is invalid"},
        {0x0D, "ESME_RBINDFAIL: bind failed"},
        {0x0E, "ESME_RINVPASWD: invalid password"},
        {0x0F, "ESME_RINVSYSID: invalid system id"},
        {0x11, "ESME_RCANCELFAIL: cancel failed"},
        {0x13, "ESME_RREPLACEFAIL: replace failed"},
        {0x14, "ESME_RMSGQFUL: message queue full"},
        {0x15, "ESME_RINVSERTYP: invalid service type"},
        {0x33, "ESME_RINVNUMDESTS: invalid number of destinations"},
        {0x34, "ESME_RINVDLNAME: invalid distribution list name"},
        {0x40, "ESME_RINVDESTFLAG: invalid destination flag"},
        {0x42, "ESME_RINVSUBREP: invalid submit with replace request"},
        {0x43, "ESME_RINVESMCLASS: invalid esm_class field data"},
        {0x44, "ESME_RCNTSUBDL: cannot submit to distribution list"},
        {0x45, "ESME_RSUBMITFAIL: submit failed"},
        {0x48, "ESME_RINVSRCTON: invalid source address TON"},
        {0x49, "ESME_RINVSRCNPI: invalid source address NPI"},
        {0x50, "ESME_RINVDSTTON: invalid destination address TON"},
        {0x51, "ESME_RINVDSTNPI: invalid destination address NPI"},
        {0x53, "ESME_RINVSYSTYP: invalid system type"},
        {0x54, "ESME_RINVREPFLAG: invalid replace_if_present flag"},
        {0x55, "ESME_RINVNUMMSGS: invalid number of messages"},
        {0x58, "ESME_RTHROTTLED: throttling error"},
        {0x61, "ESME_RINVSCHED: invalid scheduled delivery time"},
        {0x62, "ESME_RINVEXPIRY: invalid validity period"},
        {0x63, "ESME_RINVDFTMSGID: predefined message invalid or not found"},
        {0x64, "ESME_RX_T_APPN: receiver temporary application error"},
        {0x65, "ESME_RX_P_APPN: receiver permanent application error"},
        {0x66, "ESME_RX_R_APPN: receiver reject message error"},
        {0x67, "ESME_RQUERYFAIL: query_sm request failed"},
        {0xC0, "ESME_RINVTLVSTREAM: error in the optional part of the PDU body"},
        {0xC1, "ESME_RTLVNOTALLWD: optional parameter not allowed"},
        {0xC2, "ESME_RINVTLVLEN: invalid parameter length"},
        {0xC3, "ESME_RMISSINGTLV: expected optional parameter missing"},
        {0xC4, "ESME_RINVTLVVAL: invalid optional parameter value"},
        {0xFE, "ESME_RDELIVERYFAILURE: delivery failure"},
        {0xFF, "ESME_RUNKNOWNERR: unknown error"},
    };
    for (const auto &n : names)
        if (n.status == command_status) return n.text;
    return nullptr;
}

// The other direction, from a received message_state. Unknown (7) is treated like undeliverable
// (5) and gives 3, while accepted (6) gives 10. A number outside the listed states gives 11.
int smpp_statustoqrp(int state) {
    switch (state) {
        case 1:
            return 2;
        case 2:
            return 1;
        case 3:
            return 5;
        case 4:
            return 4;
        case 5:
        case 7:
            return 3;
        case 6:
            return 10;
        case 8:
            return 6;
        default:
            return 11;
    }
}

// Chooses the command_status that answers a submitted message. Codes without a case of their own
// are answered as message queue full, which describes a passing condition, and not as a failed
// submit.
int smpp_status_from_intake(int result) {
    switch (result) {
        case 0:
            return SMPP_ESME_ROK;
        case 11:
        case 20:
            return SMPP_ESME_RSUBMITFAIL;
        case 19:
            return SMPP_ESME_RINVEXPIRY;
        default:
            return SMPP_ESME_RMSGQFUL;
    }
}

}  // extern "C"
