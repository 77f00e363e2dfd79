// What a UCP delivery notification says and which codes it carries: the report text, plain or
// from the DLRMSG_ templates, the MERR texts, and the maps from SMPP command statuses and
// network errors to UCP reason codes, error codes and EC values. Global maps and templates
// are made once per process and live until shutdown; a connector's maps live with it.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <mutex>
#include <string>
#include <utility>

#include "connectors/connector-convert.h"
#include "connectors/connector-logline.h"
#include "connectors/connector.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/vbufenc.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "smsc/ucp.h"
#include "stores/scts.h"
#include "stores/tcdb.h"

#define ULOG(cc, level, ...) CLOG(cc, level, __VA_ARGS__)

namespace {

// Gives an empty string for a null child or one without a name, so the log calls can pass the
// result straight to %s.
const char *nameof(connectorchild_t *cc) {
    return cc && cc->nameno ? cc->nameno : "";
}

// Guards the creation and release of the global maps and templates; lookups read maps that,
// once made, are never changed again while connectors run.
std::mutex maps_lock;
// Looked up by SMPP command status; each entry holds a reason code and a MERR. Null until
// populate_message_tree runs, and null again after ucp_cleanup.
map_t *message_error_map;
// Looked up by network error code, with the same pair of values. Filled by
// ucp_populate_network_tree, which has to run separately from ucp_load_maps.
map_t *network_error_map;
// Stays null unless a file is named, either to ucp_load_maps or to ucp_read_merr_to_mers_map
// without a connector. Texts then come from the connector's map or from builtin_mers.
map_t *merr_to_mers_map;
// Indexed by QRP_STATUS_ value. Each filled slot holds a template, itself a list of
// acision_msgpart_t; the outer list owns the templates and each template owns its parts.
pbuf_t *acision_messages;

struct row2_t {
    int key, rsn, merr;
};

// Keys are SMPP command statuses in decimal. A row such as {88, 109, 37} makes status 88 answer
// reason code 109 with MERR 37.
const row2_t message_error_rows[] = {
    {6, 106, 12},  {7, 127, 2},    {8, 126, 2},    {10, 101, 6},  {11, 206, 6},  {20, 109, 37},
    {67, 127, 2},  {69, 105, 105}, {72, 127, 6},   {73, 127, 6},  {80, 206, 6},  {81, 206, 6},
    {88, 109, 37}, {97, 127, 22},  {98, 205, 22},  {192, 203, 2}, {193, 127, 2}, {194, 127, 2},
    {195, 127, 2}, {196, 127, 2},  {254, 108, 22}, {255, 127, 2},
};

// Adds the built-in rows to a map the caller has just made. Rows with no regular pattern come from
// the table, and runs of codes that share a reason code are added by the loops below it.
void add_network_rows(map_t *map) {
    const row2_t rows[] = {
        {0, 9, 0},      {1, 101, 101},  {2, 101, 102},  {5, 101, 105},  {9, 101, 109},
        {11, 2, 111},   {12, 125, 112}, {13, 103, 131}, {15, 100, 115}, {21, 100, 121},
        {22, 3, 122},   {31, 209, 133}, {32, 4, 132},   {34, 126, 134}, {35, 127, 2},
        {36, 127, 135}, {40, 210, 140}, {41, 116, 141}, {42, 111, 142}, {43, 208, 143},
        {80, 207, 180}, {81, 106, 181}, {82, 127, 182}, {92, 119, 192}, {93, 203, 193},
        {94, 103, 194},
    };
    // These are listed singly because the MERR does not follow from the code: 35 gives MERR 2,
    // while 36 gives 135.
    for (const row2_t &r : rows) map_add2(map, r.key, r.rsn, r.merr);
    // Ranges whose MERR is the code plus 100.
    for (int code = 44; code <= 48; code++) map_add2(map, code, 106, 100 + code);
    // 51 and 52 are left out on purpose of the list, so a lookup of either misses unless an
    // operator's file adds it; 49 gives reason code 210 and MERR 149.
    for (int code : {49, 50, 53, 54}) map_add2(map, code, 210, 100 + code);
    for (int code = 60; code <= 69; code++) map_add2(map, code, 107, 100 + code);
    map_add2(map, 71, 107, 171);
    // Code 83 becomes reason code 10 with MERR 183, and so on up to 91 with MERR 191; each of
    // these MERR values has a text in builtin_mers.
    for (int code = 83; code <= 91; code++) map_add2(map, code, 10, 100 + code);
    // Codes the SMPP side invents for its own failures keep their number as MERR.
    for (int code : {240, 241, 242}) map_add2(map, code, 5, code);
    // Kept apart from the three codes above because the reason code differs, 10 instead of 5. The
    // MERR is again the code itself, so 305 finds its own text in builtin_mers.
    for (int code : {243, 244, 245, 246, 305}) map_add2(map, code, 10, code);
}

// Both ends of the range belong to it, so a row for a single status has from equal to to.
struct ecrow_t {
    int from, to, ec;
};

// The row {13, 15, 7} gives EC 7 to statuses 13, 14 and 15. Statuses between the rows, such as 9
// or 16, get no entry, so a lookup must be ready for a miss. Statuses 100 to 102 give 240 to 242,
// the same numbers builtin_mers describes.
const ecrow_t smpp_to_ec_rows[] = {
    {1, 2, 2},       {3, 4, 4},       {5, 5, 7},       {6, 6, 12},    {7, 8, 2},
    {10, 11, 6},     {12, 12, 27},    {13, 15, 7},     {17, 17, 27},  {19, 19, 27},
    {20, 20, 104},   {21, 21, 103},   {51, 51, 4},     {52, 52, 6},   {64, 64, 6},
    {66, 68, 2},     {69, 69, 104},   {72, 73, 6},     {80, 81, 6},   {83, 83, 7},
    {84, 85, 2},     {88, 88, 104},   {97, 98, 22},    {99, 99, 27},  {100, 100, 240},
    {101, 101, 241}, {102, 102, 242}, {103, 103, 247}, {192, 196, 2}, {254, 254, 22},
    {255, 255, 2},
};

struct mers_t {
    int merr;
    const char *text;
};

// The last resort of append_mers, after the maps read from files. It is searched from the top, so
// the first row with a given MERR would win if one were repeated. MERR 65283 is the value
// ucp_dlrfields_build sets for an expired message.
const mers_t builtin_mers[] = {
    {0, "unknown"},
    {2, "Syntax error"},
    {4, "Operation not allowed"},
    {6, "AdC not valid"},
    {12, "Priority not allowed"},
    {22, "Time period not valid"},
    {27, "Message not found in SMSC"},
    {101, "unknown subscriber"},
    {102, "GPRS subscription unknown"},
    {103, "Facility not provided"},
    {105, "sub unidentified at msc"},
    {106, "SC congestion"},
    {109, "illegal subscriber at msc"},
    {111, "not provisioned"},
    {112, "equipment illegal at msc"},
    {115, "CUG reject"},
    {121, "facility not supported"},
    {122, "subscriber roamed into different plmn"},
    {131, "call barred"},
    {132, "gprs connection suspended"},
    {133, "sub busy for MT-SMS"},
    {134, "system failure"},
    {135, "unexpected data value"},
    {140, "Memory capacity exceeded"},
    {141, "error in MS receiving messagedata value"},
    {142, "SMS not supported by MS"},
    {143, "FCS - SM type 0 not supported"},
    {144, "FCS - cannot replace short message"},
    {145, "FCS - unspecified TP-PID error"},
    {146, "FCS - message class not supported"},
    {147, "FCS - unspecified TP-DCS error"},
    {148, "FCS - TPDU not supported"},
    {149, "FCS - sms storage full"},
    {150, "FCS - no sms storage capability in sim"},
    {153, "FCS - SIM application toolkit busy"},
    {154, "FCS - SIM data download error"},
    {160, "absent subscriber"},
    {161, "absent subscriber detached"},
    {162, "MS failed to respond to 2 page requests"},
    {163, "restricted area or roaming restriction"},
    {164, "sub deregistered in HLR for non GPRS"},
    {165, "MS purged for non GPRS"},
    {166, "no page response via SGSN"},
    {167, "absent subscriber GPRS detached"},
    {168, "sub deregistered in HLR for PRS"},
    {169, "MS purged for GPRS"},
    {171, "unidentified sub at GPRS"},
    {180, "duplicate invoke ID"},
    {181, "not a supported service"},
    {182, "mistyped parameter"},
    {183, "TCAP transaction timeout at SMSC"},
    {184, "SS7 resource limitation"},
    {185, "error initiating release"},
    {186, "unrecognised error"},
    {187, "unexpected error"},
    {188, "unexpected response from peer"},
    {189, "service completion failure"},
    {190, "invalid response received"},
    {191, "invalid response received"},
    {192, "SS7 TCAP GT translation failure"},
    {193, "decoding problem"},
    {194, "MT IMSI barring"},
    {210, "Memory Capacity Exceeded"},
    {240, "ESME has returned status 0x64 ESME_RX_T_APP N"},
    {241, "ESME has returned status 0x65 ESME_RX_T_APP N"},
    {242,
     "ESME has returned status 0x66 ESME_RX_T_APP N or other status code not mentioned in "
     "error 240 and 241"},
    {243, "ESME has not returned any response within the configured timeout"},
    {244, "ESME is disconnecting"},
    {245, "ESME socket congested or no ACKs returned for the last messages"},
    {246, "ESME has disconnected"},
    {305, "No delivery attempt; message inserted into a Queue"},
    {65283, "VP exceeded"},
};

// Returns null for a MERR without a row, such as 37 or 65535; append_mers passes that on to
// append_text, which then adds nothing.
const char *builtin_mers_text(int merr) {
    for (const mers_t &m : builtin_mers)
        if (m.merr == merr) return m.text;
    return nullptr;
}

// The built-in templates, by slot: each pair is a text and the key whose value follows it.
struct tplpart_t {
    const char *text;
    acision_key_t key;
};

// With destination 123, id 456 and source 789 this reads "Message for 123, with identification 456
// has been delivered on YYYY-MM-DD at hh:mm:ss (789)." The last part has text but no value, which
// is what ACISION_NONE marks.
const tplpart_t tpl_delivered[] = {{"Message for ", ACISION_MRAD},
                                   {", with identification ", ACISION_MSCTS},
                                   {" has been delivered on ", ACISION_MADD4},
                                   {" at ", ACISION_MADT2},
                                   {" (", ACISION_MOAD},
                                   {").", ACISION_NONE}};
const tplpart_t tpl_buffered[] = {{"Message for ", ACISION_MRAD},
                                  {", with identification ", ACISION_MSCTS},
                                  {" has been buffered (", ACISION_MOAD},
                                  {").", ACISION_NONE}};
const tplpart_t tpl_deleted[] = {
    {"Message for ", ACISION_MRAD},
    {", with identification ", ACISION_MSCTS},
    {" could not be delivered, because it has been deleted (", ACISION_MOAD},
    {").", ACISION_NONE}};
// The one built-in template that explains the cause. For MERR 2 it ends in "because Syntax error
// (code 2)." when no file gives that MERR another text.
const tplpart_t tpl_failed[] = {{"Message for ", ACISION_MRAD},
                                {", with identification ", ACISION_MSCTS},
                                {" could not be delivered (", ACISION_MOAD},
                                {"), because ", ACISION_MERS},
                                {" (code ", ACISION_MERR},
                                {").", ACISION_NONE}};

// Adapts acision_msgpart_free to the void pointer signature that pbuf_create takes for releasing
// items.
void free_part(void *p) {
    acision_msgpart_free(static_cast<acision_msgpart_t *>(p));
}

// Copies a constant table into a list that owns its parts, so a built-in template has the same
// form as one from acision_parse_msg and can be filled and freed the same way. The size N is
// deduced from the array.
template <size_t N>
pbuf_t *builtin_template(const tplpart_t (&parts)[N]) {
    pbuf_t *t = pbuf_create(int(N), 4, free_part);
    for (const tplpart_t &p : parts) pbuf_append(t, acision_msgpart_create(p.text, p.key));
    return t;
}

void free_template(void *p) {
    pbuf_free(static_cast<pbuf_t *>(p));
}

// The GENERAL settings the maps and templates are made from, taken before the connector
// sections are read (the configuration is locked while they are).
struct general_t {
    std::string dlrmsg_delivered, dlrmsg_buffered, dlrmsg_deleted, dlrmsg_failed;
    std::string esme_to_ucp_map, nec_to_ucp_map;
} general;

// An unset setting, an empty one and a null configuration all come back as an empty string, so
// callers need one test for "use the built-in".
std::string general_value(dynconf3_t *dc, conf_name_t name) {
    if (!dc) return {};
    vbuf_t *v = nullptr;
    dynconf3_get_string_value(dc, name, &v);
    // The text is copied out by length before the buffer is destroyed on the next line; the string
    // must not point into it.
    std::string s = v && v->len > 0 ? std::string(v->ptr, v->len) : std::string();
    vbuf_destroy(v);
    return s;
}

// The caller holds maps_lock. Returns at once when the templates exist, so settings changed later
// have no effect until ucp_cleanup has released them.
void init_acision_messages() {
    if (acision_messages) return;
    acision_messages = pbuf_create(UCP_ACISION_SLOTS, 1, free_template);
    struct {
        int slot;
        // A reference into general, not a copy. It stays valid because maps_lock is held
        // throughout and this table does not outlive the call.
        const std::string &text;
        pbuf_t *(*builtin)();
    } slots[] = {
        {QRP_STATUS_DELIVERED, general.dlrmsg_delivered,
         [] { return builtin_template(tpl_delivered); }},
        {QRP_STATUS_QUEUED, general.dlrmsg_buffered, [] { return builtin_template(tpl_buffered); }},
        {QRP_STATUS_DELETED, general.dlrmsg_deleted, [] { return builtin_template(tpl_deleted); }},
        {QRP_STATUS_FAILED, general.dlrmsg_failed, [] { return builtin_template(tpl_failed); }},
    };
    // A configured text replaces the whole template of its slot; the other slots are decided
    // separately. Four slots are filled here, and ucp_get_acision_msg folds the remaining known
    // statuses onto them.
    for (auto &s : slots) {
        const std::string &text = s.text;
        pbuf_putat(acision_messages, s.slot,
                   text.empty() ? s.builtin() : acision_parse_msg(text.c_str()));
    }
}

// Makes a new map on each call, because every connector may read its own file over these rows and
// must not alter another connector's answers. The caller owns the result.
map_t *smpp_to_ec_builtin() {
    map_t *map = map_create(MAP_INT_STRING);
    for (const ecrow_t &r : smpp_to_ec_rows)
        for (int code = r.from; code <= r.to; code++) map_add_int_string(map, code, r.ec, nullptr);
    return map;
}

// The caller holds maps_lock. The built-in rows go in first and the operator's file second, so
// that the file can override them; swapping the two would let the built-in rows win.
void populate_message_tree() {
    if (message_error_map) return;
    message_error_map = map_create(MAP_INT_INT);
    for (const row2_t &r : message_error_rows) map_add2(message_error_map, r.key, r.rsn, r.merr);
    if (!general.esme_to_ucp_map.empty())
        map_read(message_error_map, general.esme_to_ucp_map.c_str());
}

// Lower-case letters end a keyword, so "@MERRcode" is read as MERR followed by the text "code".
// Digits are needed for MADD4 and MADT2.
int is_keyword_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void append_number(vbuf_t *out, int value) {
    // The longest 32-bit value, -2147483648, takes 11 characters and the terminator, so 16 bytes
    // cannot be cut short and n is the true length.
    char num[16];
    int n = snprintf(num, sizeof num, "%d", value);
    vbuf_append2(out, num, n);
}

// Lets message options that are absent, and so null, leave a gap in the text instead of being
// dereferenced.
void append_text(vbuf_t *out, const char *text) {
    if (text) vbuf_append(out, text);
}

// The local date as YYYY-MM-DD and time of day as hh:mm:ss of a notification.
void date_and_time(time_t when, char date[16], char clock[16]) {
    struct tm tm;
    localtime_r(&when, &tm);
    // Keeps each field to two digits whatever the input, so the results have a fixed width: 10
    // characters for the date and 8 for the time, both within the 16-byte arrays.
    auto two = [](int v) { return unsigned(v) % 100u; };
    // struct tm counts years from 1900 and months from 0, hence the two additions.
    snprintf(date, 16, "%04u-%02u-%02u", unsigned(tm.tm_year + 1900) % 10000u, two(tm.tm_mon + 1),
             two(tm.tm_mday));
    snprintf(clock, 16, "%02u:%02u:%02u", two(tm.tm_hour), two(tm.tm_min), two(tm.tm_sec));
}

}  // namespace

extern "C" {

// The EC value is the index into the table, so the null entries at 0, 28 and 29 hold the places of
// codes without a text. Removing one would shift every text after it. Callers must expect null.
const char *ucp_error_text(int ec) {
    static const char *const texts[] = {
        nullptr,
        "Checksum error",
        "Syntax error",
        "Operation not supported by system",
        "Operation not allowed",
        "Call barring active",
        "AdC invalid",
        "Authentication failure",
        "Legitimisation code for all calls, failure",
        "GA not valid",
        "Repetition not allowed",
        "Legitimisation code for repetition, failure",
        "Priority call not allowed",
        "Legitimisation code for priority call, failure",
        "Urgent message not allowed",
        "Legitimisation code for urgent message, failure",
        "Reverse charging not allowed",
        "Legitimisation code for reverse charging, failure",
        "Deferred delivery not allowed",
        "New AC not valid",
        "New legitimisation code not valid",
        "Standard text not valid",
        "Time period not valid",
        "Message type not supported by system",
        "Message too long",
        "Requested standard text not valid",
        "Message type not valid for the pager type",
        "Message not found in SMSC",
        nullptr,
        nullptr,
        "Subscriber hang-up",
        "Fax group not supported",
        "Fax message type not supported",
        "Address already in list",
        "Address not in list",
        "List full, cannot add address to list",
        "RPID already in use",
        "Delivery in progress",
        "Message forwarded",
    };
    // The last index is 38; negative codes and those from 39 up are turned away before the table
    // is touched.
    if (ec < 0 || ec >= int(sizeof texts / sizeof texts[0])) return nullptr;
    return texts[ec];
}


// Copies len bytes and adds a terminator, so the source may be a slice of a longer string, as it
// is in acision_parse_msg. With no text or a length of zero the part keeps the null text and zero
// length from zot_calloc, which acision_fill checks for. The caller owns the part until it is put
// in a list.
acision_msgpart_t *acision_msgpart_create2(const char *text, int len, acision_key_t key) {
    auto *p = static_cast<acision_msgpart_t *>(zot_calloc(1, sizeof(acision_msgpart_t)));
    p->key = key;
    if (text && len > 0) {
        p->text = static_cast<char *>(zot_malloc(size_t(len) + 1));
        memcpy(p->text, text, size_t(len));
        p->text[len] = '\0';
        p->len = len;
    }
    return p;
}

acision_msgpart_t *acision_msgpart_create(const char *text, acision_key_t key) {
    return acision_msgpart_create2(text, text ? int(strlen(text)) : 0, key);
}

void acision_msgpart_free(acision_msgpart_t *part) {
    if (!part) return;
    zot_free(part->text);
    zot_free(part);
}

// Matches whole words: text need not be terminated, and "MER" does not match "MERR" because the
// lengths must agree. Comparing lengths first also keeps memcmp inside both strings.
int kwmatch(const char *text, int len, const char *keyword) {
    if (!text || !keyword || len < 0) return 0;
    return size_t(len) == strlen(keyword) && memcmp(text, keyword, size_t(len)) == 0;
}

// Cuts a template at each '@' keyword, pairing the text before it with its key. "To @MRAD (@MERR)"
// becomes {"To ", MRAD}, {" (", MERR} and {")", NONE}. Null or empty text gives an empty list, not
// null. The caller owns the list.
pbuf_t *acision_parse_msg(const char *text) {
    static const struct {
        const char *name;
        acision_key_t key;
    } keywords[] = {{"MOAD", ACISION_MOAD},  {"MRAD", ACISION_MRAD},   {"MERR", ACISION_MERR},
                    {"MERS", ACISION_MERS},  {"MSCTS", ACISION_MSCTS}, {"MADD4", ACISION_MADD4},
                    {"MADT2", ACISION_MADT2}};
    pbuf_t *parts = pbuf_create(8, 8, free_part);
    if (!text) return parts;
    const char *start = text;  // the text not yet in a part
    const char *p = text;
    while ((p = strchr(p, '@')) != nullptr) {
        const char *kw = p + 1;
        const char *end = kw;
        while (is_keyword_char(*end)) end++;
        int kwlen = int(end - kw);
        acision_key_t key = ACISION_NONE;
        for (const auto &k : keywords)
            if (kwmatch(kw, kwlen, k.name)) key = k.key;
        // An unknown word is logged and dropped together with its '@', but the text before it is
        // still kept as a part with no value. A lone '@' counts as an unknown word of length zero.
        if (key == ACISION_NONE)
            xlog(XLOG_WARNING, "%s: unknown keyword `%.*s'\n", __func__, kwlen, kw);
        pbuf_append(parts, acision_msgpart_create2(start, int(p - start), key));
        // Both move to the character after the keyword. That is at least one past the '@', so the
        // loop must end, and a keyword directly after another one is still found.
        start = p = end;
    }
    // Keeps the text after the last keyword. When the template ends in a keyword nothing is left,
    // and no empty part is added.
    if (*start) pbuf_append(parts, acision_msgpart_create(start, ACISION_NONE));
    return parts;
}

// Has to be called before ucp_load_maps and ucp_populate_network_tree, since those use the stored
// settings at the moment they build something and skip what already exists.
void ucp_general_settings(dynconf3_t *dc) {
    // Read before the maps' lock is taken: a configuration walk holds the configuration's lock
    // while it loads the maps (the maps' lock), so the two nest only that way round.
    general_t g;
    g.dlrmsg_delivered = general_value(dc, CONF_DLRMSG_DELIVERED);
    g.dlrmsg_buffered = general_value(dc, CONF_DLRMSG_BUFFERED);
    g.dlrmsg_deleted = general_value(dc, CONF_DLRMSG_DELETED);
    g.dlrmsg_failed = general_value(dc, CONF_DLRMSG_FAILED);
    g.esme_to_ucp_map = general_value(dc, CONF_SMPP_ESME_TO_UCP_MAP);
    g.nec_to_ucp_map = general_value(dc, CONF_SMPP_NEC_TO_UCP_MAP);
    std::lock_guard<std::mutex> guard(maps_lock);
    general = std::move(g);
}

// Can be called once for each connector. The shared templates and maps are built on the first call
// and found ready on later ones, while the connector's own map is made for each. A null connector
// loads just the shared part.
void ucp_load_maps(connector_t *connector, const char *merrfile) {
    std::lock_guard<std::mutex> guard(maps_lock);
    init_acision_messages();
    // A map already there is kept, because ucp_read_esme_to_ec_map may have put the connector's
    // file rows in it.
    if (connector && !connector->smpp_to_ucp_ec_map)
        connector->smpp_to_ucp_ec_map = smpp_to_ec_builtin();
    populate_message_tree();
    // The first file named fills the shared map; once that exists, names given by later calls are
    // ignored.
    if (!merr_to_mers_map && merrfile && *merrfile) {
        xlog(XLOG_DEBUG2, "%s: read global merr2mers map %s\n", __func__, merrfile);
        merr_to_mers_map = map_create(MAP_STRING);
        map_read(merr_to_mers_map, merrfile);
    }
}

// Returns 0 when there is nothing to read as well as on success, and -1 when map_read reports a
// failure. The map is extended in place, so rows from an earlier file stay unless this one
// replaces them.
int ucp_read_esme_to_ec_map(connector_t *connector, const char *filename) {
    if (!connector || !filename || !*filename) return 0;
    // The file's rows go over the built-in ones, so a connector read before its set-up
    // still answers every status the file leaves out.
    if (!connector->smpp_to_ucp_ec_map) connector->smpp_to_ucp_ec_map = smpp_to_ec_builtin();
    return map_read(connector->smpp_to_ucp_ec_map, filename) == 0 ? 0 : -1;
}

// Starts from an empty map, unlike the EC map. Codes the file leaves out need no built-in rows
// here, because ucp_from_network_error goes on to the global map after a miss.
int ucp_read_smpp_nec_to_ucp_map(connector_t *connector, const char *filename) {
    if (!connector || !filename || !*filename) return 0;
    map_t *map = map_create(MAP_INT_INT);
    int rc = map_read(map, filename) == 0 ? 0 : -1;
    // The new map is filled before the old one is released, and the pointer is replaced straight
    // after, so the connector owns one map at the end.
    map_free(connector->smpp_nec_to_ucp_rsn_merr_map);
    connector->smpp_nec_to_ucp_rsn_merr_map = map;
    return rc;
}

// Reads the file into a fresh map and then installs it, for the connector or, when that is null,
// for the whole process. The map installed replaces the former one completely; the rows are not
// merged.
int ucp_read_merr_to_mers_map(connector_t *connector, const char *filename) {
    if (!filename || !*filename) return 0;
    map_t *map = map_create(MAP_STRING);
    int rc = map_read(map, filename) == 0 ? 0 : -1;
    if (connector) {
        ULOG(connector_getdummychild(connector), XLOG_DEBUG2, "%s: %s read merr2mers map %s\n",
             __func__, connector->name, filename);
        map_free(connector->merr_to_mers_map);
        connector->merr_to_mers_map = map;
    } else {
        xlog(XLOG_DEBUG2, "%s: read global merr2mers map %s\n", __func__, filename);
        // Taken after the file has been read, so the lock covers the exchange of the maps and not
        // the file access.
        std::lock_guard<std::mutex> guard(maps_lock);
        map_free(merr_to_mers_map);
        merr_to_mers_map = map;
    }
    return rc;
}

// The global connectors list and the general settings must be in place first. The test for a proxy
// is made when the map is created and not repeated, so a proxy connector added later does not
// bring in the built-in rows.
void ucp_populate_network_tree(void) {
    std::lock_guard<std::mutex> guard(maps_lock);
    if (network_error_map) return;
    network_error_map = map_create(MAP_INT_INT);
    bool proxy = false;
    for (int i = 0; connectors && i < pbuf_size(connectors) && !proxy; i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (!c || !c->proxy) continue;
        // A connector marked as removed does not count as a proxy, even though it is still in the
        // list.
        if (!(connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_REMOVED)) proxy = true;
    }
    // Without a proxy no SMPP network error reaches a UCP client as such, so only the
    // operator's own rows apply.
    if (proxy) add_network_rows(network_error_map);
    // Read after the built-in rows so that the operator's rows prevail, and read with or without a
    // proxy.
    if (!general.nec_to_ucp_map.empty())
        map_read(network_error_map, general.nec_to_ucp_map.c_str());
}

// Returns 1 on a hit and 0 on a miss. On a miss the outputs are left untouched, which
// ucp_dlrfields_build relies on to keep its defaults. Either output pointer may be null.
int ucp_from_network_error(connectorchild_t *cc, int code, int *rsn, int *merr) {
    int r = 0, m = 0;
    map_t *own = cc && cc->connector ? cc->connector->smpp_nec_to_ucp_rsn_merr_map : nullptr;
    // The connector's own row wins, and the global map is asked when the connector has no map or
    // no row for the code.
    if (!map_get_values(own, code, &r, &m) && !map_get_values(network_error_map, code, &r, &m))
        return 0;
    if (rsn) *rsn = r;
    if (merr) *merr = m;
    return 1;
}

// Works like ucp_from_network_error, including the untouched outputs on a miss, but has no map per
// connector to ask first.
int ucp_from_message_error(int code, int *rsn, int *merr) {
    int r = 0, m = 0;
    if (!map_get_values(message_error_map, code, &r, &m)) return 0;
    if (rsn) *rsn = r;
    if (merr) *merr = m;
    return 1;
}

// Asks the global file's map first, then the connector's, then the built-in table, and stops at
// the first text found. If none has the MERR, the buffer is left as it was.
void append_mers(connectorchild_t *cc, vbuf_t *buffer, int merr) {
    if (map_get_string(merr_to_mers_map, merr, buffer)) return;
    map_t *own = cc && cc->connector ? cc->connector->merr_to_mers_map : nullptr;
    if (map_get_string(own, merr, buffer)) return;
    append_text(buffer, builtin_mers_text(merr));
}

// Reduces the known statuses to the four that have templates: messages still under way use the
// QUEUED one, and the other unsuccessful endings use FAILED. DELIVERED, QUEUED, DELETED and FAILED
// pass through as their own slot. The template stays owned by acision_messages, so the caller must
// not free it.
pbuf_t *ucp_get_acision_msg(connectorchild_t *, int status) {
    int slot = status;
    switch (status) {
        case QRP_STATUS_INPROCESS:
        case QRP_STATUS_RELAYED:
            slot = QRP_STATUS_QUEUED;
            break;
        case QRP_STATUS_EXPIRED:
        case QRP_STATUS_REJECTED:
        case QRP_STATUS_CANCELED:
        case QRP_STATUS_ORPHANED:
        case QRP_STATUS_UNKNOWN:
            slot = QRP_STATUS_FAILED;
            break;
    }
    // A status outside the switch is used as an index unchanged, so it is checked here; null makes
    // ucp_format_dlr_amsg write its keyword listing instead.
    if (slot < 0 || slot >= pbuf_size(acision_messages)) return nullptr;
    return static_cast<pbuf_t *>(pbuf_getat(acision_messages, slot));
}

// Appends to text, part by part: first the fixed text, then the value its key names. Null
// addresses or a null id leave their place empty.
void acision_fill(connectorchild_t *cc, vbuf_t *text, pbuf_t *tpl, const char *source,
                  const char *dest, const char *messageid, int merr, time_t when) {
    char date[16], clock[16];
    date_and_time(when, date, clock);
    for (int i = 0; i < pbuf_size(tpl); i++) {
        auto *part = static_cast<acision_msgpart_t *>(pbuf_getat(tpl, i));
        if (part->text) vbuf_append2(text, part->text, part->len);
        switch (part->key) {
            case ACISION_MOAD:
                append_text(text, source);
                break;
            case ACISION_MRAD:
                append_text(text, dest);
                break;
            case ACISION_MERR:
                append_number(text, merr);
                break;
            case ACISION_MERS:
                append_mers(cc, text, merr);
                break;
            case ACISION_MSCTS:
                append_text(text, messageid);
                break;
            case ACISION_MADD4:
                vbuf_append(text, date);
                break;
            case ACISION_MADT2:
                vbuf_append(text, clock);
                break;
            case ACISION_NONE:
                break;
        }
    }
}

// Composes the notification in a local buffer and appends it to buffer in hex, two digits for each
// byte. Without Acision mode the wording depends on the destination, the id and whether the
// message is still buffered; source, merr and when play no part in it.
void ucp_format_dlr_amsg(connectorchild_t *cc, vbuf_t *buffer, const char *source, const char *dest,
                         const char *messageid, int status, int merr, time_t when) {
    vbuf_t text;
    vbuf_init0(&text);
    bool acision =
        cc && cc->connector &&
        (connector_getflags(cc->connector, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_ACISIONMODE);
    if (!acision) {
        vbuf_append(&text, "Message for ");
        append_text(&text, dest);
        vbuf_append(&text, ", with identification ");
        append_text(&text, messageid);
        bool buffered = status == QRP_STATUS_INPROCESS || status == QRP_STATUS_QUEUED ||
                        status == QRP_STATUS_RELAYED;
        // Delivered and failed messages get the same words here; the client tells them apart by
        // the dst and rsn fields of the notification.
        vbuf_append(&text, buffered ? " has been buffered" : " reached final status");
    } else {
        pbuf_t *tpl = ucp_get_acision_msg(cc, status);
        if (tpl) {
            acision_fill(cc, &text, tpl, source, dest, messageid, merr, when);
        } else {
            // With no template for the status, every value is written out after its keyword name,
            // so the report still carries the data.
            char date[16], clock[16];
            date_and_time(when, date, clock);
            vbuf_append(&text, "MOAD ");
            append_text(&text, source);
            vbuf_append(&text, " MRAD ");
            append_text(&text, dest);
            vbuf_append(&text, " MERR ");
            append_number(&text, merr);
            vbuf_append(&text, " MSCTS ");
            append_text(&text, messageid);
            vbuf_append(&text, " MADD4 ");
            vbuf_append(&text, date);
            vbuf_append(&text, " MADT2 ");
            vbuf_append(&text, clock);
        }
    }
    vbuf_appendhex2(buffer, text.ptr, int(text.len));
    vbuf_freeptr(&text);
}

void ucp_cleanup_connector(connector_t *connector) {
    if (!connector) return;
    // Clearing each pointer after the release makes a second call harmless to the connector and
    // lets ucp_load_maps build its EC map afresh.
    for (map_t **map : {&connector->smpp_to_ucp_ec_map, &connector->smpp_nec_to_ucp_rsn_merr_map,
                        &connector->merr_to_mers_map}) {
        map_free(*map);
        *map = nullptr;
    }
}

// Because the pointers are reset, the load functions can build everything again afterwards. The
// stored general settings are kept. The inner block ends the hold on maps_lock before the
// timestamp store is shut down.
void ucp_cleanup(void) {
    {
        std::lock_guard<std::mutex> guard(maps_lock);
        for (map_t **map : {&message_error_map, &network_error_map, &merr_to_mers_map}) {
            map_free(*map);
            *map = nullptr;
        }
        pbuf_free_ptr(&acision_messages);
    }
    scts_db_shutdown();
}

/* The delivery notification's fields ------------------------------------------------------ */

int ucp_statusfromqrp(int status) {
    switch (status) {
        case QRP_STATUS_DELIVERED:
            return 0;
        case QRP_STATUS_INPROCESS:
        case QRP_STATUS_QUEUED:
        case QRP_STATUS_RELAYED:
            return 1;
        default:
            return 2;
    }
}

// Must come before ucp_dlrfields_build, which appends to these buffers, and before
// ucp_dlrfields_clear, which releases them. It does not release earlier contents.
void ucp_dlrfields_init(ucp_dlrfields_t *f) {
    f->dst = 2;
    f->rsn = f->merr = 0;
    for (vbuf_t *v : {&f->adc, &f->otoa, &f->oadc, &f->scts, &f->dscts, &f->rsntext, &f->msg})
        vbuf_init0(v);
}

// Releases the contents of the buffers; the structure itself stays with the caller, and dst, rsn
// and merr keep their values.
void ucp_dlrfields_clear(ucp_dlrfields_t *f) {
    if (!f) return;
    for (vbuf_t *v : {&f->adc, &f->otoa, &f->oadc, &f->scts, &f->dscts, &f->rsntext, &f->msg})
        vbuf_freeptr(v);
}

// Fills f from the queue entry in dependent steps: addresses, status, codes, times and last the
// text, which needs the final MERR and time. f must be freshly initialised.
void ucp_dlrfields_build(connectorchild_t *cc, QE *qe, const char *username, time_t now,
                         ucp_dlrfields_t *f) {
    connector_t *c = cc ? cc->connector : nullptr;
    // -1 stands for an absent option, because 0 is accepted as a message error below.
    int message_error = qe_option_getint(qe, QRP_KEY_MESSAGE_ERROR, -1);
    int network_error = qe_option_getint(qe, QRP_KEY_NETWORK_ERROR, -1);
    ULOG(cc, XLOG_DEBUG, "%s: %s message error %d network error %d\n", __func__, nameof(cc),
         message_error, network_error);
    const char *source = qe_option_get(qe, QRP_KEY_SOURCEADDR);
    const char *dest = qe_option_get(qe, QRP_KEY_DESTADDR);
    const char *id = qe_option_get(qe, QRP_KEY_MESSAGEIDIN);
    // In Acision mode the notification is addressed to the user name, and without one the AdC
    // stays empty. Otherwise it goes to the original source address, with "0" in place of one that
    // is type 5.
    if (c && (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_ACISIONMODE)) {
        if (username && *username) {
            vbuf_append(&f->adc, username);
            if (connector_automatictype(username, int(strlen(username))) == 5)
                vbuf_append(&f->otoa, "5039");
        }
    } else if (source) {
        int type = connector_automatictype(source, int(strlen(source)));
        ULOG(cc, XLOG_DEBUG2, "%s: %s got automatic type %d for `%s'\n", __func__, nameof(cc), type,
             source);
        vbuf_append(&f->adc, type == 5 ? "0" : source);
    }
    // The addresses change places: the original message's destination becomes the originator of
    // its notification.
    append_text(&f->oadc, dest);
    if (id) {
        vbuf_append(&f->scts, id);
        ULOG(cc, XLOG_DEBUG2, "%s: %s sending messageid `%s'\n", __func__, nameof(cc), id);
    }
    int status = qe_option_getint(qe, QRP_KEY_STATUS, QRP_STATUS_UNKNOWN);
    f->dst = ucp_statusfromqrp(status);
    // Defaults for when no map knows the error: 108 with MERR 4 for not delivered, 107 with MERR 0
    // for buffered, and zeros for delivered.
    f->rsn = f->dst == 2 ? 108 : f->dst == 1 ? 107 : 0;
    f->merr = f->dst == 2 ? 4 : 0;
    // This and the rejected value below are defaults too; a hit in either error map still replaces
    // them.
    if (status == QRP_STATUS_EXPIRED) f->merr = 65283;
    if (status == QRP_STATUS_REJECTED) f->merr = 65535;
    // A delivered message skips the lookups, so leftover error options cannot give it a reason
    // code.
    if (f->dst > 0) {
        if (network_error > 0) ucp_from_network_error(cc, network_error, &f->rsn, &f->merr);
        // Runs second so that the message error prevails when both are known. With the built-in
        // rows, network error 1 sets 101 and 101, then message error 88 turns them into 109 and
        // 37. If 88 had no row, the network pair would stay.
        if (message_error >= 0) ucp_from_message_error(message_error, &f->rsn, &f->merr);
        ULOG(cc, XLOG_DEBUG2, "%s: %s network error %d message error %d => rsn %d merr %d\n",
             __func__, nameof(cc), network_error, message_error, f->rsn, f->merr);
    }
    char rsn[16];
    // Pads to three digits, so a reason code of 0 is sent as "000" and 9 as "009".
    int n = snprintf(rsn, sizeof rsn, "%03d", f->rsn);
    vbuf_append2(&f->rsntext, rsn, n);
    // Takes the done time, then the submit time, then the caller's now, so that the notification
    // has a time even when the entry carries none.
    time_t when = qe_option_gettime(qe, QRP_KEY_DONETS, 0);
    if (when <= 0) when = qe_option_gettime(qe, QRP_KEY_SUBMITTS, 0);
    if (when <= 0) when = now;
    calc_prototime(&f->dscts, when, PROTOCOL_UCP, nullptr, PROTOTIME_SECONDS);
    // DDMMYYhhmmss does not sort by time, so a done time that is earlier than the id (a
    // clock step, or a report made before the id was handed out) is found by comparing the
    // times themselves.
    if (id && *id) {
        time_t idtime = calc_parsetime(id, PROTOCOL_UCP);
        // An id that does not parse as a time gives no positive idtime and leaves the fields as
        // they are.
        if (idtime > 0 && when < idtime) {
            // Empties the field first; without this the id would be appended to the time already
            // written there.
            vbuf_init(&f->dscts);
            vbuf_append(&f->dscts, id);
            // Moves the time used in the report text as well, so that its date and clock agree
            // with the DSCTS field.
            when = idtime;
        }
    }
    ucp_format_dlr_amsg(cc, &f->msg, source, dest, id, status, f->merr, when);
}

}  // extern "C"
