/* The message option keyword table: the upper-case names under which option keys meet
 * people, configuration files, SQL columns, forms, plugins and log lines, with the flags that
 * mark system options and route-log columns; also the names of message statuses and QRP
 * operations and the column lists of the database log tables. */
#ifndef KUV_MESSAGES_KEYWORD_H
#define KUV_MESSAGES_KEYWORD_H

#include "messages/option.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Option keys of the table. */
typedef enum qrp_key {
    QRP_KEY_ID = 1,
    QRP_KEY_SOURCEADDR = 2,
    QRP_KEY_SOURCEADDRTON = 3,
    QRP_KEY_SOURCEADDRNPI = 4,
    QRP_KEY_SOURCESUBADDRESS = 5,
    QRP_KEY_SOURCEPORT = 6,
    QRP_KEY_DESTADDR = 8,
    QRP_KEY_DESTADDRTON = 9,
    QRP_KEY_DESTADDRNPI = 10,
    QRP_KEY_DESTSUBADDRESS = 11,
    QRP_KEY_DESTPORT = 12,
    QRP_KEY_UDH = 14,
    QRP_KEY_UDHLEN = 15,
    QRP_KEY_MESSAGE = 16,
    QRP_KEY_MESSAGELEN = 17,
    QRP_KEY_VP = 18,
    QRP_KEY_DLR = 19,
    QRP_KEY_DELTIME = 20,
    QRP_KEY_SCTS = 21,
    QRP_KEY_USERNAME = 22,
    QRP_KEY_PASSWORD = 23,
    QRP_KEY_NEWPASSWORD = 24,
    QRP_KEY_MSGTYPE = 25,
    QRP_KEY_MSGSUBTYPE = 26,
    QRP_KEY_MSGCLASS = 27,
    QRP_KEY_CHARCODE = 28,
    QRP_KEY_AUTHCODE = 29,
    QRP_KEY_REPLYPATH = 31,
    QRP_KEY_PRIORITY = 32,
    QRP_KEY_TARIFFCLASS = 33,
    QRP_KEY_REMOTEIP = 34,
    QRP_KEY_SYSTEMTYPE = 35,
    QRP_KEY_SMSCOP = 36,
    QRP_KEY_ROUTE = 38,
    QRP_KEY_ROUTEDLR = 39,
    QRP_KEY_RETCODE = 40,
    QRP_KEY_SERVICETYPE = 41,
    QRP_KEY_MESSAGEMODE = 42,
    QRP_KEY_PROTOCOLID = 43,
    QRP_KEY_REPLACEIFPRESENT = 44,
    QRP_KEY_USERRESPONSECODE = 46,
    QRP_KEY_MESSAGESTATE = 52,
    QRP_KEY_LONGMESSAGE = 54,
    QRP_KEY_LONGMODE = 55,
    QRP_KEY_CANCELMODE = 57,
    QRP_KEY_INTERFACEVERSION = 58,
    QRP_KEY_CONNECTOR = 59,
    QRP_KEY_OUTCONNECTOR = 60,
    QRP_KEY_STATUS = 61,
    QRP_KEY_SOURCENETWORKTYPE = 62,
    QRP_KEY_SMSCID = 64,
    QRP_KEY_OPSENTEXPIRES = 65,
    QRP_KEY_DLREXPIRES = 66,
    QRP_KEY_TCPSOURCEPORT = 68,
    QRP_KEY_MAPPING = 69,
    QRP_KEY_DLRADDRESS = 70,
    QRP_KEY_DLRPID = 71,
    QRP_KEY_DOMAIN = 72,
    QRP_KEY_CONCATSMSREF = 73,
    QRP_KEY_CONCATSMSSEQ = 74,
    QRP_KEY_CONCATSMSMAX = 75,
    QRP_KEY_REQUIREPREFIX = 76,
    QRP_KEY_AUTHTON = 77,
    QRP_KEY_AUTHNPI = 78,
    QRP_KEY_BILLINGID = 79,
    QRP_KEY_SINGLESHOT = 80,
    QRP_KEY_DLRID = 81,
    QRP_KEY_CONNECTORNAME = 82,
    QRP_KEY_STATE = 83,
    QRP_KEY_PROTOCOL = 84,
    QRP_KEY_INSTANCES = 85,
    QRP_KEY_QUEUESIZE = 86,
    QRP_KEY_TYPE = 87,
    QRP_KEY_QSTATS1 = 88,
    QRP_KEY_QSTATS5 = 89,
    QRP_KEY_QSTATS15 = 90,
    QRP_KEY_INSTANCE = 91,
    QRP_KEY_STARTSECS = 93,
    QRP_KEY_STARTMSECS = 94,
    QRP_KEY_ENDSECS = 95,
    QRP_KEY_ENDMSECS = 96,
    QRP_KEY_NOTE = 97,
    QRP_KEY_CLIENTCONFIG = 98,
    QRP_KEY_COMPANY = 99,
    QRP_KEY_NAME = 100,
    QRP_KEY_PBNAME = 101,
    QRP_KEY_PBTYPE = 102,
    QRP_KEY_REASON = 103,
    QRP_KEY_PBID = 104,
    QRP_KEY_ISADMIN = 105,
    QRP_KEY_UDHI = 106,
    QRP_KEY_REPLACEPID = 107,
    QRP_KEY_LRADDR = 108,
    QRP_KEY_LRPID = 109,
    QRP_KEY_HPLMNADDR = 110,
    QRP_KEY_SUBJECT = 111,
    QRP_KEY_DCS = 113,
    QRP_KEY_HEADER = 115,
    QRP_KEY_KEYWORD = 116,
    QRP_KEY_REMOVEPREFIX = 117,
    QRP_KEY_QPRIORITY = 118,
    QRP_KEY_XUSERNAME = 119,
    QRP_KEY_MAXINSTANCES = 120,
    QRP_KEY_AVGINSTANCES1 = 121,
    QRP_KEY_MODE = 123,
    QRP_KEY_DBSQL = 124,
    QRP_KEY_DBNAME = 125,
    QRP_KEY_DBDATA = 126,
    QRP_KEY_CREDITS = 127,
    QRP_KEY_SOURCEADDRTYPE = 128,
    QRP_KEY_DESTADDRTYPE = 129,
    QRP_KEY_REQUIREPREFIX_SOURCEADDR = 130,
    QRP_KEY_REMOVEPREFIX_SOURCEADDR = 131,
    QRP_KEY_PDUSEQ = 132,
    QRP_KEY_PDUSEQMAX = 133,
    QRP_KEY_ORIGSOURCEADDR = 134,
    QRP_KEY_ORIGDESTADDR = 135,
    QRP_KEY_SERVICEDESCRIPTION = 136,
    QRP_KEY_SENDERTS = 137,
    QRP_KEY_IMSI = 138,
    QRP_KEY_VLR = 139,
    QRP_KEY_ORIGID = 140,
    QRP_KEY_ACLENTRYWHOID = 142,
    QRP_KEY_ACLENTRYWHEREID = 143,
    QRP_KEY_PLUGINARG = 144,
    QRP_KEY_MMSDESTADDR = 145,
    QRP_KEY_MSISDN = 146,
    QRP_KEY_XPRIORITY = 147,
    QRP_KEY_TCPSOURCEIP = 148,
    QRP_KEY_SENDERADDRESS = 149,
    QRP_KEY_ORIGIN = 150,
    QRP_KEY_SUBMITTS = 151,
    QRP_KEY_DONETS = 152,
    QRP_KEY_MESSAGEID = 153,
    QRP_KEY_INREPLYTO = 154,
    QRP_KEY_REFERENCES = 155,
    QRP_KEY_QUOTEDREPLY = 156,
    QRP_KEY_QUOTEDREPLY_SEPARATOR = 157,
    QRP_KEY_SERVICETYPEIN = 158,
    QRP_KEY_SOURCEFULLNAME = 159,
    QRP_KEY_CONTENTTYPE = 160,
    QRP_KEY_CONTENTLOCATION = 161,
    QRP_KEY_DESTFULLNAME = 162,
    QRP_KEY_MESSAGEIDIN = 163,
    QRP_KEY_ARCOR_MOD = 164,
    QRP_KEY_ARCOR_FUNC = 165,
    QRP_KEY_ARCOR_UNIT = 166,
    QRP_KEY_SCAADDR = 167,
    QRP_KEY_SCAADDRTON = 168,
    QRP_KEY_SCAADDRNPI = 169,
    QRP_KEY_REASONTEXT = 170,
    QRP_KEY_ITSSESSIONINFO = 171,
    QRP_KEY_LASTDLRSECS = 172,
    QRP_KEY_LASTDLRMSECS = 173,
    QRP_KEY_SMTP_RET = 174,
    QRP_KEY_INSTANCES_INUSE = 175,
    QRP_KEY_DESTNETWORK = 176,
    QRP_KEY_TARIFFNAME = 177,
    QRP_KEY_SMPPOPTION = 178,
    QRP_KEY_BUFFEREDSTATUS = 179,
    QRP_KEY_WAPAPPLICATION = 180,
    QRP_KEY_XSER_EXTRA = 181,
    QRP_KEY_MMS_RELAY_SERVER_ID = 182,
    QRP_KEY_OPERATOR = 185,
    QRP_KEY_MESSAGE_ERROR = 186,
    QRP_KEY_NETWORK_ERROR = 187,
    QRP_KEY_AUROUTE = 188,
    QRP_KEY_AUROUTELIST = 189,
    QRP_KEY_PROXY = 190,
    QRP_KEY_CHARGE = 191,
    QRP_KEY_CHARGE_COST = 192,
    QRP_KEY_CHARGE_PRICE_ID = 193,
    QRP_KEY_CHARGE_COST_PRICE_ID = 194,
    QRP_KEY_SMPP_PDU_HEADER = 195,
    QRP_KEY_SMPP_PDU_BODY = 196,
    QRP_KEY_MMS = 197,
    QRP_KEY_SMPP_DLR_TEXT = 198,
    QRP_KEY_CUSTOM_OPTION = 199,
    QRP_KEY_CHARGE_RESELLER = 201,
    QRP_KEY_CHARGE_RESELLER_PRICE_ID = 202,
    QRP_KEY_SMPP_USSD_SERVICE_OP = 203,
    QRP_KEY_MAXQUEUESIZE = 204,
    QRP_KEY_MAXQUEUESIZE_SOFT = 205,
    QRP_KEY_MCC = 206,
    QRP_KEY_MNC = 207,
    QRP_KEY_MSC = 208,
    QRP_KEY_UCP_LRQ = 209,
    QRP_KEY_ORIGINAL_UDH = 210,
    QRP_KEY_ORIGINAL_DCS = 211,
    QRP_KEY_MESSAGE_NOT_PERSISTED = 212,
    QRP_KEY_ROUTESAT = 213,
    QRP_KEY_GROUP = 214,
    QRP_KEY_DLR_MCC = 215,
    QRP_KEY_DLR_MNC = 216,
    QRP_KEY_PART_ID = 217,
    QRP_KEY_REMOTEIP_OUT = 218,
    QRP_KEY_HTTP_HEADERS = 219,
    QRP_KEY_REMOTEPORT = 220,
    QRP_KEY_EXTRA_DESTADDR = 221,
    QRP_KEY_IMPERSONATED = 222,
    QRP_KEY_ORIGINAL_CHARGE = 223,
    QRP_KEY_ADDRESS = 224,
    QRP_KEY_ORIGINAL_CHARCODE = 226,
    QRP_KEY_ORIGINAL_ID = 227,
    QRP_KEY_ORIGINAL_DLR = 228,
    QRP_KEY_THROTTLING_ROUTE = 229,
} qrp_key_t;

typedef enum qrp_status {
    QRP_STATUS_DELIVERED = 1,
    QRP_STATUS_INPROCESS = 2,
    QRP_STATUS_FAILED = 3,
    QRP_STATUS_DELETED = 4,
    QRP_STATUS_EXPIRED = 5,
    QRP_STATUS_REJECTED = 6,
    QRP_STATUS_CANCELED = 7,
    QRP_STATUS_QUEUED = 8,
    QRP_STATUS_ORPHANED = 9,
    QRP_STATUS_RELAYED = 10,
    QRP_STATUS_UNKNOWN = 11
} qrp_status_t;

/* Bits of qrp_kwh_t.system. */
#define QRP_KWH_SYSTEM 1   /* users may not set it (with a few exceptions) */
#define QRP_KWH_NOT_SUBMITTED 2 /* taken from configuration and plugins, never from a \
                                   submitter's request (where reports go, HTTP header lines) */
#define QRP_KWH_DBCOLUMN 8 /* a column of the route log */

/* Room that qrp_getkeyword2 needs in a caller's buffer: the longest keyword or "0x%x". */
#define QRP_KEYWORD_BUFSIZE 32

typedef struct qrp_kwh {
    int key;
    char *keyword;
    int system;
} qrp_kwh_t;

/* One column of a database log table; its name is the key's keyword in lower case. */
typedef struct qrp_colinfo {
    int key;
    qrp_type_t valuetype;
} qrp_colinfo_t;

typedef struct tableinfo {
    const char *name;
    const char *idname;
    const qrp_colinfo_t *dbcols; /* ended by an entry with key 0 */
} tableinfo_t;

/* Built once before worker threads start; read without locks afterwards. */
void qrp_init_options(void);
void qrp_options_shutdown(void);

const qrp_kwh_t *qrp_getkwhfromkey(int key);
const char *qrp_getkeyword(int key);
/* Copies the keyword into buf (QRP_KEYWORD_BUFSIZE bytes) when given; a key without a
 * keyword gives NULL without buf, else "0x%x" of the key in buf. */
const char *qrp_getkeyword2(int key, char *buf);
/* Exact (case-sensitive) keyword, else a number read with strtol in base 0. */
const qrp_kwh_t *qrp_getkwh(const char *text);
int qrp_getkey(const char *text);
int qrp_option_key_get(const char *text);
int qrp_issystemkwh(const qrp_kwh_t *kwh);
/* 1 when a client's request may set the option: neither system nor kept from submitters. */
int qrp_is_submittable(const qrp_kwh_t *kwh);
int qrp_isdbcolumnkwh(const qrp_kwh_t *kwh);
int qrp_is_user_settable(const qrp_kwh_t *kwh);

const char *qrp_getstatusstr(int status);
int qrp_getstatus(const char *text);
const char *qrp_opname(int op);

const tableinfo_t *tableinfo_find(const char *name);
const qrp_colinfo_t *tableinfo_findcol(const tableinfo_t *table, int key);

#ifdef __cplusplus
}
#endif

#endif
