// Golden SMPP PDUs shared by the codec, capture and interoperability tests (and the seeds of
// the decoder's fuzz corpus), and a hex reader for writing byte strings readably.
#pragma once

#include <ctype.h>

#include <string>
#include <utility>
#include <vector>

#include "support/bytes.h"

namespace kuvtest {

// Hex digits to bytes; blanks between them are ignored.
inline Bytes hx(const std::string &s) {
    Bytes out;
    // Holds the first digit of a pair until its partner comes; -1 means that none is waiting. It
    // outlasts blanks, so "0 2" and "02" give the same byte.
    int hi = -1;
    for (char c : s) {
        // Skips whatever is not a hex digit, not just blanks. An "0x" prefix would still leave its
        // 0 behind as a digit and shift the pairing. The cast is needed because isxdigit is
        // undefined for most negative values, which a plain char can hold.
        if (!isxdigit((unsigned char)c)) continue;
        // Letters count from 10 in either case: 'b' and 'B' both give 11.
        int v = isdigit((unsigned char)c) ? c - '0' : (toupper((unsigned char)c) - 'A' + 10);
        if (hi < 0) {
            hi = v;
        } else {
            // The first digit is the high half: "6B" gives 6 * 16 + 11 = 107, and "FF" gives 255,
            // the most a byte holds.
            out.push_back((unsigned char)(hi * 16 + v));
            hi = -1;
        }
    }
    // A digit still waiting is dropped, so "6B7" gives one byte. A slip in a hex literal thus
    // shows up as a short result, not as an error.
    return out;
}

// Command ids and their names in ascending order. A response has the id of its request with the
// top bit set: SUBMIT_SM is 0x00000004 and its response 0x80000004. OUTBIND and ALERT_NOTIFICATION
// have no response here, and GENERIC_NACK has no request. The ids are unsigned because that top
// bit does not fit a 32-bit int.
inline std::vector<std::pair<unsigned, const char *>> smpp_command_names() {
    return {{0x00000001, "BIND_RECEIVER"},
            {0x00000002, "BIND_TRANSMITTER"},
            {0x00000003, "QUERY_SM"},
            {0x00000004, "SUBMIT_SM"},
            {0x00000005, "DELIVER_SM"},
            {0x00000006, "UNBIND"},
            {0x00000007, "REPLACE_SM"},
            {0x00000008, "CANCEL_SM"},
            {0x00000009, "BIND_TRANSCEIVER"},
            {0x0000000B, "OUTBIND"},
            {0x00000015, "ENQUIRE_LINK"},
            {0x00000021, "SUBMIT_MULTI"},
            {0x00000102, "ALERT_NOTIFICATION"},
            {0x00000103, "DATA_SM"},
            {0x80000000, "GENERIC_NACK"},
            {0x80000001, "BIND_RECEIVER_RESP"},
            {0x80000002, "BIND_TRANSMITTER_RESP"},
            {0x80000003, "QUERY_SM_RESP"},
            {0x80000004, "SUBMIT_SM_RESP"},
            {0x80000005, "DELIVER_SM_RESP"},
            {0x80000006, "UNBIND_RESP"},
            {0x80000007, "REPLACE_SM_RESP"},
            {0x80000008, "CANCEL_SM_RESP"},
            {0x80000009, "BIND_TRANSCEIVER_RESP"},
            {0x80000015, "ENQUIRE_LINK_RESP"},
            {0x80000021, "SUBMIT_MULTI_RESP"},
            {0x80000103, "DATA_SM_RESP"}};
}

// One sample PDU. The name tells samples apart, since several can share a command id, as
// bind_transceiver_resp and bind_refused do.
struct GoldenPdu {
    const char *name;
    // Repeats the second four-byte word of hex, so the two must be changed together.
    unsigned command_id;
    // Text for hx(); the blanks only group the digits for the reader and are not part of the PDU.
    const char *hex;
};

// Whole PDUs as they travel; each is also in tests/fuzz/corpus/smpp_pdu/.
inline std::vector<GoldenPdu> smpp_golden_pdus() {
    // Each PDU opens with four big-endian words: length, command id, status and sequence number.
    // The length counts the whole PDU, itself included: enquire_link has 0x10 = 16 bytes, the
    // header alone, and bind_transceiver has 0x1D = 29, the header and 13 bytes of body. Adding or
    // removing a body byte therefore means changing the first word too. Not every command named
    // above has a sample; OUTBIND has none.
    return {
        {"bind_transceiver", 0x00000009,
         "0000001D 00000009 00000000 00000001 75736572 00 7077 00 00 34 00 00 00"},
        {"bind_transceiver_resp", 0x80000009,
         "00000019 80000009 00000000 00000001 6B757600 0210 0001 34"},
        {"bind_transmitter_resp_33", 0x80000002, "00000014 80000002 00000000 00000001 6B757600"},
        {"bind_refused", 0x80000009, "00000010 80000009 0000000E 00000001"},
        {"enquire_link", 0x00000015, "00000010 00000015 00000000 00000005"},
        {"enquire_link_resp_unbound", 0x80000015, "00000010 80000015 00000004 00000005"},
        {"generic_nack_len", 0x80000000, "00000010 80000000 00000002 00000009"},
        {"generic_nack_cmd", 0x80000000, "00000010 80000000 00000003 00000009"},
        {"unbind", 0x00000006, "00000010 00000006 00000000 00000006"},
        {"unbind_resp", 0x80000006, "00000010 80000006 00000000 00000006"},
        {"submit_sm_umr", 0x00000004,
         "00000041 00000004 00000000 00000007 00 01 01 34393100 01 01 3439313233 00 00 00 00 "
         "00 30303030303130303030303030303052 00 00 00 00 00 02 6869 0204 0002 1170"},
        {"submit_sm_resp", 0x80000004, "00000013 80000004 00000000 00000007 464600"},
        {"deliver_sm_receipt", 0x00000005,
         "0000002F 00000005 00000000 00000008 00 01 01 3100 01 01 3200 04 00 00 00 00 00 00 00 "
         "00 00 001E 0003 3132 00 0427 0001 02"},
        {"deliver_sm_resp", 0x80000005, "00000011 80000005 00000000 00000008 00"},
        {"data_sm", 0x00000103,
         "00000022 00000103 00000000 00000009 00 01 01 3100 01 01 3200 00 00 00 0424 0002 6869"},
        {"data_sm_resp_text", 0x80000103,
         "0000001A 80000103 00000014 00000004 00 001D 0005 66756C6C00"},
        {"query_sm", 0x00000003, "00000017 00000003 00000000 0000000A 313000 01 01 3100"},
        {"query_sm_resp", 0x80000003, "00000016 80000003 00000000 0000000A 313000 00 07 00"},
        {"cancel_sm", 0x00000008,
         "00000021 00000008 00000000 0000000B 00 3030303030304646 00 01 01 3100 00 00 00"},
        {"cancel_sm_resp", 0x80000008, "00000010 80000008 00000000 0000000B"},
        {"replace_sm", 0x00000007,
         "0000001F 00000007 00000000 0000000C 313000 01 01 3100 00 00 01 00 03 616263"},
        {"replace_sm_resp", 0x80000007, "00000010 80000007 00000000 0000000C"},
        {"submit_multi", 0x00000021,
         "00000024 00000021 00000000 0000000D 00 00 00 00 01 01 01 01 3100 00 00 00 00 00 00 00 "
         "00 00 00"},
        {"alert_notification", 0x00000102,
         "00000018 00000102 00000000 0000000E 01 01 3100 01 01 3200"},
    };
}

}  // namespace kuvtest
