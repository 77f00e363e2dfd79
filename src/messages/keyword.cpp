/*
 * Translates between numeric codes and names for option keys, message statuses, operation codes
 * and log tables. The option part is built at run time: qrp_init_options copies constant rows into
 * heap entries, which are then reached by key through a pointer table and by text through a hash
 * map. Both indexes share the same entries and lookups hand out pointers into them, so a result
 * holds only until qrp_options_shutdown or the next init. The status, operation and table lookups
 * use constant arrays and need no init.
 */
#include "messages/keyword.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string_view>
#include <unordered_map>

#include "foundation/memory.h"
#include "foundation/pbuf.h"

namespace {

// Source row of one entry; system holds QRP_KWH bits added together, so 9 is QRP_KWH_SYSTEM plus
// QRP_KWH_DBCOLUMN.
struct kwrow {
    int key;
    const char *keyword;
    int system;
};

// Keys may have gaps, such as 7 and 13, which simply get no entry. A keyword must fit
// QRP_KEYWORD_BUFSIZE with its terminator or qrp_getkeyword2 cuts it; the longest here have 24
// characters.
const kwrow kRows[] = {
    {1, "ID", 9},
    {2, "SOURCEADDR", 8},
    {3, "SOURCEADDRTON", 8},
    {4, "SOURCEADDRNPI", 8},
    {5, "SOURCESUBADDRESS", 0},
    {6, "SOURCEPORT", 0},
    {8, "DESTADDR", 0},
    {9, "DESTADDRTON", 0},
    {10, "DESTADDRNPI", 0},
    {11, "DESTSUBADDRESS", 0},
    {12, "DESTPORT", 0},
    {14, "UDH", 0},
    {15, "UDHLEN", 0},
    {16, "MESSAGE", 0},
    {17, "MESSAGELEN", 0},
    {18, "VP", 8},
    {19, "DLR", 8},
    {20, "DELTIME", 0},
    {21, "SCTS", 0},
    {22, "USERNAME", 1},
    {23, "PASSWORD", 1},
    {24, "NEWPASSWORD", 0},
    {25, "MSGTYPE", 9},
    {26, "MSGSUBTYPE", 0},
    {27, "MSGCLASS", 0},
    {28, "CHARCODE", 8},
    {29, "AUTHCODE", 0},
    {31, "REPLYPATH", 0},
    {32, "PRIORITY", 0},
    {33, "TARIFFCLASS", 0},
    {34, "REMOTEIP", 9},
    {35, "SYSTEMTYPE", 0},
    {36, "SMSCOP", 0},
    {38, "ROUTE", 1},
    {39, "ROUTEDLR", 1},
    {40, "RETCODE", 1},
    {41, "SERVICETYPE", 0},
    {42, "MESSAGEMODE", 0},
    {43, "PROTOCOLID", 0},
    {44, "REPLACEIFPRESENT", 0},
    {46, "USERRESPONSECODE", 0},
    {52, "MESSAGESTATE", 0},
    {54, "LONGMESSAGE", 0},
    {55, "LONGMODE", 0},
    {57, "CANCELMODE", 0},
    {58, "INTERFACEVERSION", 0},
    {59, "CONNECTOR", 9},
    {60, "OUTCONNECTOR", 9},
    {61, "STATUS", 9},
    {62, "SOURCENETWORKTYPE", 0},
    {64, "SMSCID", 9},
    {65, "OPSENTEXPIRES", 0},
    {66, "DLREXPIRES", 0},
    {68, "TCPSOURCEPORT", 0},
    {69, "MAPPING", 0},
    {70, "DLRADDRESS", QRP_KWH_NOT_SUBMITTED},
    {71, "DLRPID", 0},
    {72, "DOMAIN", 0},
    {73, "CONCATSMSREF", 0},
    {74, "CONCATSMSSEQ", 0},
    {75, "CONCATSMSMAX", 0},
    {76, "REQUIREPREFIX", 0},
    {77, "AUTHTON", 0},
    {78, "AUTHNPI", 0},
    {79, "BILLINGID", 0},
    {80, "SINGLESHOT", 0},
    {81, "DLRID", 0},
    {82, "CONNECTORNAME", 0},
    {83, "STATE", 1},
    {84, "PROTOCOL", 1},
    {85, "INSTANCES", 1},
    {86, "QUEUESIZE", 1},
    {87, "TYPE", 1},
    {88, "QSTATS1", 1},
    {89, "QSTATS5", 1},
    {90, "QSTATS15", 1},
    {91, "INSTANCE", 1},
    {93, "STARTSECS", 9},
    {94, "STARTMSECS", 9},
    {95, "ENDSECS", 9},
    {96, "ENDMSECS", 9},
    {97, "NOTE", 0},
    {98, "CLIENTCONFIG", 1},
    {99, "COMPANY", 1},
    {100, "NAME", 1},
    {101, "PBNAME", 1},
    {102, "PBTYPE", 1},
    {103, "REASON", 0},
    {104, "PBID", 1},
    {105, "ISADMIN", 1},
    {106, "UDHI", 0},
    {107, "REPLACEPID", 0},
    {108, "LRADDR", 0},
    {109, "LRPID", 0},
    {110, "HPLMNADDR", 0},
    {111, "SUBJECT", 0},
    {113, "DCS", 0},
    {115, "HEADER", 1},
    {116, "KEYWORD", 0},
    {117, "REMOVEPREFIX", 0},
    {118, "QPRIORITY", 9},
    {119, "XUSERNAME", 1},
    {120, "MAXINSTANCES", 0},
    {121, "AVGINSTANCES1", 0},
    {123, "MODE", 0},
    {124, "DBSQL", 0},
    {125, "DBNAME", 0},
    {126, "DBDATA", 0},
    {127, "CREDITS", 0},
    {128, "SOURCEADDRTYPE", 0},
    {129, "DESTADDRTYPE", 1},
    {130, "REQUIREPREFIX_SOURCEADDR", 0},
    {131, "REMOVEPREFIX_SOURCEADDR", 0},
    {132, "PDUSEQ", 0},
    {133, "PDUSEQMAX", 0},
    {134, "ORIGSOURCEADDR", 1},
    {135, "ORIGDESTADDR", 1},
    {136, "SERVICEDESCRIPTION", 0},
    {137, "SENDERTS", 0},
    {138, "IMSI", 0},
    {139, "VLR", 0},
    {140, "ORIGID", 0},
    {142, "ACLENTRYWHOID", 0},
    {143, "ACLENTRYWHEREID", 0},
    {144, "PLUGINARG", 0},
    {145, "MMSDESTADDR", 1},
    {146, "MSISDN", 0},
    {147, "XPRIORITY", 0},
    {148, "TCPSOURCEIP", 1},
    {149, "SENDERADDRESS", 0},
    {150, "ORIGIN", 0},
    {151, "SUBMITTS", 0},
    {152, "DONETS", 0},
    {153, "MESSAGEID", 0},
    {154, "INREPLYTO", 0},
    {155, "REFERENCES", 0},
    {156, "QUOTEDREPLY", 1},
    {157, "QUOTEDREPLY_SEPARATOR", 1},
    {158, "SERVICETYPEIN", 0},
    {159, "SOURCEFULLNAME", 0},
    {160, "CONTENTTYPE", 0},
    {161, "CONTENTLOCATION", 0},
    {162, "DESTFULLNAME", 0},
    {163, "MESSAGEIDIN", 1},
    {164, "ARCOR_MOD", 0},
    {165, "ARCOR_FUNC", 0},
    {166, "ARCOR_UNIT", 0},
    {167, "SCAADDR", 1},
    {168, "SCAADDRTON", 1},
    {169, "SCAADDRNPI", 1},
    {170, "REASONTEXT", 0},
    {171, "ITSSESSIONINFO", 0},
    {172, "LASTDLRSECS", 0},
    {173, "LASTDLRMSECS", 0},
    {174, "SMTP_RET", 1},
    {175, "INSTANCES_INUSE", 1},
    {176, "DESTNETWORK", 0},
    {177, "TARIFFNAME", 0},
    {178, "SMPPOPTION", 0},
    {179, "BUFFEREDSTATUS", 1},
    {180, "WAPAPPLICATION", 1},
    {181, "XSER_EXTRA", 0},
    {182, "MMS_RELAY_SERVER_ID", 0},
    {185, "OPERATOR", 0},
    {186, "MESSAGE_ERROR", 0},
    {187, "NETWORK_ERROR", 0},
    {188, "AUROUTE", 1},
    {189, "AUROUTELIST", 1},
    {190, "PROXY", 1},
    {191, "CHARGE", 1},
    {192, "CHARGE_COST", 1},
    {193, "CHARGE_PRICE_ID", 0},
    {194, "CHARGE_COST_PRICE_ID", 0},
    {195, "SMPP_PDU_HEADER", 1},
    {196, "SMPP_PDU_BODY", 1},
    {197, "MMS", 0},
    {198, "SMPP_DLR_TEXT", 0},
    {199, "CUSTOM_OPTION", 0},
    {201, "CHARGE_RESELLER", 1},
    {202, "CHARGE_RESELLER_PRICE_ID", 0},
    {203, "SMPP_USSD_SERVICE_OP", 0},
    {204, "MAXQUEUESIZE", 0},
    {205, "MAXQUEUESIZE_SOFT", 0},
    {206, "MCC", 0},
    {207, "MNC", 0},
    {208, "MSC", 0},
    {209, "UCP_LRQ", 0},
    {210, "ORIGINAL_UDH", 1},
    {211, "ORIGINAL_DCS", 1},
    {212, "MESSAGE_NOT_PERSISTED", 0},
    {213, "ROUTESAT", 1},
    {214, "GROUP", 0},
    {215, "DLR_MCC", 0},
    {216, "DLR_MNC", 0},
    {217, "PART_ID", 0},
    {218, "REMOTEIP_OUT", 1},
    {219, "HTTP_HEADERS", QRP_KWH_NOT_SUBMITTED},
    {220, "REMOTEPORT", 1},
    {221, "EXTRA_DESTADDR", 0},
    {222, "IMPERSONATED", 0},
    {223, "ORIGINAL_CHARGE", 0},
    {224, "ADDRESS", 0},
    {226, "ORIGINAL_CHARCODE", 1},
    {227, "ORIGINAL_ID", 0},
    {228, "ORIGINAL_DLR", 0},
    {229, "THROTTLING_ROUTE", 0},
};

// The highest key in kRows is 229, so each row's key lies below this count.
constexpr int kTableSlots = 231;

/* Entries indexed by key, owning them; and the exact keyword text to its entry. */
pbuf_t *qrpkwhs = nullptr;
// The map keys are views into the entries' own keyword text, so an entry must leave the map before
// that text is freed.
std::unordered_map<std::string_view, qrp_kwh_t *> *qrpkwmap = nullptr;

void kwh_free(void *p) {
    qrp_kwh_t *kwh = static_cast<qrp_kwh_t *>(p);
    if (!kwh) return;
    zot_free(kwh->keyword);
    zot_free(kwh);
}

// Makes an entry with its own copy of the keyword and puts it in both indexes, which must already
// exist. Adding a key again replaces its earlier entry.
void table_add(int key, const char *keyword, int system) {
    qrp_kwh_t *kwh = static_cast<qrp_kwh_t *>(zot_malloc(sizeof(qrp_kwh_t)));
    kwh->key = key;
    kwh->keyword = xstrdup(keyword);
    kwh->system = system;
    // The old entry's text is needed for this lookup, so it runs before the slot is overwritten.
    // The pointer comparison spares a mapping that now leads to another entry.
    if (auto *old = static_cast<qrp_kwh_t *>(pbuf_getat(qrpkwhs, key))) {
        auto it = qrpkwmap->find(old->keyword);
        if (it != qrpkwmap->end() && it->second == old) qrpkwmap->erase(it);
    }
    // The pointer table owns the entry from here on. The map key below views kwh->keyword rather
    // than the caller's string, so it lives as long as the entry.
    pbuf_putat(qrpkwhs, key, kwh);
    (*qrpkwmap)[kwh->keyword] = kwh;
}

/* strtol in base 0 over the text; false when the number does not fit a key. */
bool text_number(const char *text, long *out) {
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // otherwise reject a good number.
    errno = 0;
    // Base 0 reads 19, 0x13 and 023 all as 19. Reading stops at the first character that does not
    // fit: 12abc gives 12, and text with no leading number gives 0.
    long v = strtol(text, &end, 0);
    // ERANGE catches overflow of long, the limits catch a long wider than int; the callers' casts
    // to int therefore lose nothing.
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    *out = v;
    return true;
}

// Indexed by qrp_status value; slot 0 lies outside the enum and reads the same as slot 11.
const char *const kStatusNames[] = {"UNKNOWN", "DELIVERED", "INPROCESS", "FAILED",
                                    "DELETED", "EXPIRED",   "REJECTED",  "CANCELED",
                                    "QUEUED",  "ORPHANED",  "RELAYED",   "UNKNOWN"};

// Position is the operation code: LOGON is 1, PBCREATE is 20. The null entries hold the places of
// 15 to 19, so removing one would shift the codes after it.
const char *const kOpNames[] = {nullptr,
                                "LOGON",
                                "SENDMESSAGE",
                                "LOGOFF",
                                "BEGINBATCH",
                                "ENDBATCH",
                                "GETCONNECTORINFO",
                                "REFRESH",
                                "GETCONNECTORQUEUE",
                                "GETORPHANS",
                                "QUERYMESSAGE",
                                "DELETEMESSAGE",
                                "MODIFYMESSAGE",
                                "KEEPALIVE",
                                "GETROUTELOG",
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr,
                                "PBCREATE",
                                "PBDELETE",
                                "PBADD",
                                "PBUPDATE",
                                "PBREMOVE",
                                "PBLIST",
                                "REQUESTMESSAGE",
                                "CONNECTORHOLD",
                                "DBREQUEST",
                                "GETFIRSTMESSAGE",
                                "CONFIRMMESSAGE",
                                "GETDBINFO",
                                "RELOAD",
                                "MOVEMESSAGE",
                                "FORCECLOSE",
                                "RESCHEDULEMESSAGE",
                                "GETPLUGININFO",
                                "GETGROUPINFO",
                                "GETZENTRAXINFO"};
constexpr int kOpCount = sizeof(kOpNames) / sizeof(kOpNames[0]);

/* Response names are built once: the operation's name and "_RESP". */
struct resp_names {
    // The longest operation names have 17 characters; with the suffix and terminator they take 23
    // of the 32 bytes.
    char names[kOpCount][32];
    resp_names() {
        for (int i = 0; i < kOpCount; i++) {
            names[i][0] = 0;
            if (kOpNames[i]) snprintf(names[i], sizeof(names[i]), "%s_RESP", kOpNames[i]);
        }
    }
};
// Filled during static initialisation, so qrp_opname can return pointers into it without
// allocating or locking.
const resp_names kRespNames;

// The entry with key 0 ends the list for tableinfo_findcol, so new columns go before it. Value
// types belong to the table, not the key: key 1 is an INT64 here and an INT in the next list.
const qrp_colinfo_t kConnectorLogCols[] = {
    {142, QRP_TYPE_INT},    {143, QRP_TYPE_INT},    {59, QRP_TYPE_STRING},  {20, QRP_TYPE_INT},
    {8, QRP_TYPE_STRING},   {9, QRP_TYPE_INT},      {10, QRP_TYPE_INT},     {96, QRP_TYPE_INT},
    {95, QRP_TYPE_INT},     {1, QRP_TYPE_INT64},    {138, QRP_TYPE_STRING}, {91, QRP_TYPE_INT},
    {17, QRP_TYPE_INT},     {163, QRP_TYPE_STRING}, {25, QRP_TYPE_INT},     {140, QRP_TYPE_INT64},
    {132, QRP_TYPE_INT},    {133, QRP_TYPE_INT},    {118, QRP_TYPE_INT},    {103, QRP_TYPE_STRING},
    {34, QRP_TYPE_STRING},  {40, QRP_TYPE_INT},     {21, QRP_TYPE_TIME},    {137, QRP_TYPE_INT},
    {64, QRP_TYPE_STRING},  {36, QRP_TYPE_INT},     {2, QRP_TYPE_STRING},   {3, QRP_TYPE_INT},
    {4, QRP_TYPE_INT},      {94, QRP_TYPE_INT},     {93, QRP_TYPE_INT},     {22, QRP_TYPE_STRING},
    {139, QRP_TYPE_STRING}, {0, QRP_TYPE_NONE}};

const qrp_colinfo_t kFilterLogCols[] = {
    {142, QRP_TYPE_INT},    {143, QRP_TYPE_INT},   {28, QRP_TYPE_INT},    {59, QRP_TYPE_STRING},
    {8, QRP_TYPE_STRING},   {19, QRP_TYPE_INT},    {1, QRP_TYPE_INT},     {138, QRP_TYPE_STRING},
    {91, QRP_TYPE_INT},     {17, QRP_TYPE_INT},    {25, QRP_TYPE_INT},    {118, QRP_TYPE_INT},
    {103, QRP_TYPE_STRING}, {34, QRP_TYPE_STRING}, {40, QRP_TYPE_INT},    {137, QRP_TYPE_INT},
    {21, QRP_TYPE_TIME},    {36, QRP_TYPE_INT},    {2, QRP_TYPE_STRING},  {94, QRP_TYPE_INT},
    {93, QRP_TYPE_INT},     {61, QRP_TYPE_INT},    {22, QRP_TYPE_STRING}, {139, QRP_TYPE_STRING},
    {0, QRP_TYPE_NONE}};

const tableinfo_t kTables[] = {{"CONNECTORLOG", "logid", kConnectorLogCols},
                               {"FILTERLOG", "logid", kFilterLogCols}};

}  // namespace

extern "C" {

// Shutting down first lets a repeated call rebuild the table without leaking the former one, whose
// entries are then no longer valid.
void qrp_init_options(void) {
    qrp_options_shutdown();
    qrpkwhs = pbuf_create(kTableSlots, 0, kwh_free);
    qrpkwmap = new std::unordered_map<std::string_view, qrp_kwh_t *>();
    qrpkwmap->reserve(sizeof(kRows) / sizeof(kRows[0]));
    for (const kwrow &r : kRows) table_add(r.key, r.keyword, r.system);
}

// Also runs with null pointers, as on the first init. The map goes first because its keys view
// text that the entries own; resetting the pointers makes later lookups find no entry.
void qrp_options_shutdown(void) {
    delete qrpkwmap;
    qrpkwmap = nullptr;
    pbuf_free(qrpkwhs);
    qrpkwhs = nullptr;
}

// Gives null when the table is not built, the key is negative or the key has no entry. The table
// keeps ownership, so the caller must not free the result.
const qrp_kwh_t *qrp_getkwhfromkey(int key) {
    if (!qrpkwhs || key < 0) return nullptr;
    return static_cast<const qrp_kwh_t *>(pbuf_getat(qrpkwhs, key));
}

const char *qrp_getkeyword(int key) {
    const qrp_kwh_t *kwh = qrp_getkwhfromkey(key);
    return kwh ? kwh->keyword : nullptr;
}

// With a buffer the result is always that buffer: key 19 gives DLR, while key 300, which has no
// row, gives 0x12c. qrp_getkey can read that form back as 300.
const char *qrp_getkeyword2(int key, char *buf) {
    const char *kw = qrp_getkeyword(key);
    if (!buf) return kw;
    if (kw)
        snprintf(buf, QRP_KEYWORD_BUFSIZE, "%s", kw);
    else
        snprintf(buf, QRP_KEYWORD_BUFSIZE, "0x%x", static_cast<unsigned>(key));
    return buf;
}

// Keywords are tried before numbers, so DLR, 19 and 0x13 all reach the entry of key 19. The text 7
// parses but has no entry and gives null.
const qrp_kwh_t *qrp_getkwh(const char *text) {
    if (!text) return nullptr;
    if (qrpkwmap) {
        auto it = qrpkwmap->find(std::string_view(text));
        if (it != qrpkwmap->end()) return it->second;
    }
    long n;
    if (!text_number(text, &n)) return nullptr;
    return qrp_getkwhfromkey(static_cast<int>(n));
}

// Unlike qrp_getkwh, a number needs no entry here: 7 gives 7. Null gives 0, as does a word that is
// neither keyword nor number; a number outside the int range gives -1.
int qrp_getkey(const char *text) {
    if (!text) return 0;
    if (const qrp_kwh_t *kwh = qrp_getkwh(text)) return kwh->key;
    long n;
    if (!text_number(text, &n)) return -1;
    return static_cast<int>(n);
}

int qrp_option_key_get(const char *text) {
    return qrp_getkey(text);
}

int qrp_issystemkwh(const qrp_kwh_t *kwh) {
    return (kwh && (kwh->system & QRP_KWH_SYSTEM)) ? 1 : 0;
}

// Null gives 0, so an option without an entry is refused. DLR with flags 8 passes, REMOTEIP with 9
// does not.
int qrp_is_submittable(const qrp_kwh_t *kwh) {
    return kwh && !(kwh->system & (QRP_KWH_SYSTEM | QRP_KWH_NOT_SUBMITTED)) ? 1 : 0;
}

int qrp_isdbcolumnkwh(const qrp_kwh_t *kwh) {
    return (kwh && (kwh->system & QRP_KWH_DBCOLUMN)) ? 1 : 0;
}

// Null gives 1 here, the opposite of qrp_is_submittable, and so does DLRADDRESS, which lacks the
// system bit. The keys listed below do carry that bit in kRows and are the exceptions to it.
int qrp_is_user_settable(const qrp_kwh_t *kwh) {
    if (!kwh || !(kwh->system & QRP_KWH_SYSTEM)) return 1;
    switch (kwh->key) {
        case QRP_KEY_ROUTE:
        case QRP_KEY_XUSERNAME:
        case QRP_KEY_CHARGE:
        case QRP_KEY_CHARGE_COST:
        case QRP_KEY_CHARGE_RESELLER:
            return 1;
        default:
            return 0;
    }
}

// The range test keeps the index inside kStatusNames; every other value reads as UNKNOWN.
const char *qrp_getstatusstr(int status) {
    if (status < 1 || status > 11) return "UNKNOWN";
    return kStatusNames[status];
}

// A decimal number is returned without a range check, so 42 gives 42. Names match in either case:
// delivered gives 1. Text that matches nothing gives 0, whereas null gives QRP_STATUS_UNKNOWN,
// which is 11.
int qrp_getstatus(const char *text) {
    if (!text) return QRP_STATUS_UNKNOWN;
    char *end = nullptr;
    long n = strtol(text, &end, 10);
    // Both tests are needed: empty text leaves end at the start and 12abc leaves it before the
    // terminator, and both go on to the names.
    if (end != text && *end == 0) return static_cast<int>(n);
    for (int s = 1; s <= 11; s++)
        if (strcasecmp(text, kStatusNames[s]) == 0) return s;
    return 0;
}

// A response code is the operation's code plus 100: 2 gives SENDMESSAGE and 102 gives
// SENDMESSAGE_RESP. Gaps, 100 itself and codes from 139 up give UNKNOWN.
const char *qrp_opname(int op) {
    if (op > 0 && op < kOpCount && kOpNames[op]) return kOpNames[op];
    if (op > 100 && op - 100 < kOpCount && kOpNames[op - 100]) return kRespNames.names[op - 100];
    return "UNKNOWN";
}

const tableinfo_t *tableinfo_find(const char *name) {
    if (!name) return nullptr;
    for (const tableinfo_t &t : kTables)
        if (strcasecmp(t.name, name) == 0) return &t;
    return nullptr;
}

// Scans to the terminating entry, so key 0 is never found. The answer depends on the table's list
// alone, not on the QRP_KWH_DBCOLUMN flag of the key.
const qrp_colinfo_t *tableinfo_findcol(const tableinfo_t *table, int key) {
    if (!table) return nullptr;
    for (const qrp_colinfo_t *c = table->dbcols; c->key != 0; c++)
        if (c->key == key) return c;
    return nullptr;
}

}  // extern "C"
