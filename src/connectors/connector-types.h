/* The connector engine's records: a configured connector, its running instances and the
 * per-turn snapshot each thread works on, with the flag words, states and driver slots they
 * carry, and the records of queue fetches and connector groups. Types only: a header that
 * declares calls over these records includes this one, not connector.h. */
#ifndef KUV_CONNECTORS_CONNECTOR_TYPES_H
#define KUV_CONNECTORS_CONNECTOR_TYPES_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "foundation/list.h"
#include "foundation/lock.h"
#include "foundation/pool.h" /* deadline_t, error_filter_t */
#include "foundation/regexp.h"
#include "foundation/tcp.h"
#include "foundation/url.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "foundation/zotthread.h"
#include "messages/dlr.h" /* typed_address_t */
#ifdef __cplusplus
extern "C" {
#endif

typedef struct qeid_s qeid_t;

typedef struct pbuf_t pbuf_t;
typedef struct tree_t tree_t;
typedef struct rotate_params_s rotate_params_t;
typedef struct accessuser_s accessuser_t;
typedef struct QE QE;
typedef struct dlrinfo_t dlrinfo_t;
typedef struct dlr_messageinfo_t dlr_messageinfo_t;
typedef struct map_s map_t;
typedef struct satpool_t satpool_t;
typedef struct dirinfo_t dirinfo_t;
typedef struct logdata_t logdata_t;
typedef struct proxyentryinfo_t proxyentryinfo_t;
typedef struct dynconf3_s dynconf3_t;
typedef struct conf_section_s conf_section_t;

typedef enum protocol_e {
    PROTOCOL_NONE = 0,
    PROTOCOL_QRP = 1,
    PROTOCOL_HTTP = 2,
    PROTOCOL_SMTP = 3,
    PROTOCOL_UCP = 4,
    PROTOCOL_CIMD = 5,
    PROTOCOL_CIMD2 = 6,
    PROTOCOL_TAP = 7,
    PROTOCOL_SMPP = 8,
    PROTOCOL_OIS = 9,
    PROTOCOL_GSM = 10,
    PROTOCOL_YOQ = 11,
    PROTOCOL_FAX = 13,
    PROTOCOL_MM1 = 14,
    PROTOCOL_EAIF = 15,
    PROTOCOL_MM7 = 16,
    PROTOCOL_PAP = 17,
    PROTOCOL_CMGPAP = 18,
    PROTOCOL_DLL = 19,
    PROTOCOL_ROUTE = 20
} protocol_t;

typedef enum subprotocol_e {
    SUBPROTOCOL_DEFAULT = 0,
    SUBPROTOCOL_MOBILEWAY = 1,
    SUBPROTOCOL_SWAPCOM = 2,
    SUBPROTOCOL_TMOBILE = 3,
    SUBPROTOCOL_SMSCI = 4,
    SUBPROTOCOL_PPG = 5,
    SUBPROTOCOL_DYNAMIC = 6,
    SUBPROTOCOL_SYNIVERSE_HLR = 7,
    SUBPROTOCOL_TYNTEC_HLR = 8,
    SUBPROTOCOL_JSON = 9
} subprotocol_t;

/* Connector types. */
#define CONNECTOR_TYPE_INCOMING 1
#define CONNECTOR_TYPE_OUTGOING 2

/* Connection kinds (conntype). */
#define CONNECTOR_CONNTYPE_TCP 1
#define CONNECTOR_CONNTYPE_MODEM 2

/* The connector's three flag words, as connector_getflags, connector_setflags and
 * connector_clearflags address them. A bit of a word carries the word's prefix
 * (CONNECTOR_FLAG_, CONNECTOR_FLAG2_, CONNECTOR_FLAG3_). In C++ the index has this type, so a
 * bare number does not compile: a wrong one read another word without a sign. */
typedef enum connector_flagword_e
#ifdef __cplusplus
    : int
#endif
{ CONNECTOR_FLAGS1 = 0, /* flags, the CONNECTOR_FLAG_ bits */
  CONNECTOR_FLAGS2 = 1, /* flags2, the CONNECTOR_FLAG2_ bits */
  CONNECTOR_FLAGS3 = 2  /* flags3, the CONNECTOR_FLAG3_ bits */
} connector_flagword_t;

/* First flag word, flags (connector_getflags index 0). */
#define CONNECTOR_FLAG_MAILDOMAINS 0x1
#define CONNECTOR_FLAG_IGNOREMAXTOTALQUEUESIZE 0x2
#define CONNECTOR_FLAG_PRESERVESAR 0x4
#define CONNECTOR_FLAG_UDHVIAOPTIONAL 0x8
#define CONNECTOR_FLAG_CDMA 0x10
#define CONNECTOR_FLAG_SUPPRESS_KUVHEADERS 0x20
#define CONNECTOR_FLAG_MTBILLING 0x40
#define CONNECTOR_FLAG_NOUSERMESSAGEREFERENCE 0x80
#define CONNECTOR_FLAG_DLRIGNOREKEYWORD 0x100
#define CONNECTOR_FLAG_STATIC 0x200
#define CONNECTOR_FLAG_NOBINARYMAPPING 0x400
#define CONNECTOR_FLAG_NOUCS2MAPPING 0x800
#define CONNECTOR_FLAG_USESENDER 0x1000
#define CONNECTOR_FLAG_USESUBJECT 0x2000
#define CONNECTOR_FLAG_USEPRIORITY 0x4000
#define CONNECTOR_FLAG_USEDELTIME 0x8000
#define CONNECTOR_FLAG_NODLR 0x10000
#define CONNECTOR_FLAG_CMR 0x20000
#define CONNECTOR_FLAG_FORCECLOSE 0x40000
#define CONNECTOR_FLAG_HOLD 0x80000
#define CONNECTOR_FLAG_GSMNOSCA 0x100000
#define CONNECTOR_FLAG_PDULOG 0x200000
#define CONNECTOR_FLAG_HEXID 0x400000
#define CONNECTOR_FLAG_ALLOWROUTE 0x800000
#define CONNECTOR_FLAG_AUTOMATICTONNPI 0x1000000
#define CONNECTOR_FLAG_USESUBUNIT 0x2000000
#define CONNECTOR_FLAG_SOURCEADDR_GSM 0x4000000
#define CONNECTOR_FLAG_REJECT_EMPTY 0x8000000
#define CONNECTOR_FLAG_REVDLR 0x10000000
#define CONNECTOR_FLAG_REVDLR_IN 0x20000000
#define CONNECTOR_FLAG_DSN 0x40000000
#define CONNECTOR_FLAG_SYSTEM_OPTIONS ((int)0x80000000u)

/* Second flag word, flags2 (index 1). */
#define CONNECTOR_FLAG2_USE_RESPONSE 0x1
#define CONNECTOR_FLAG2_DLR_ERR_HEX 0x2
#define CONNECTOR_FLAG2_USE_DCS4_FOR_8BIT 0x4
#define CONNECTOR_FLAG2_RELATIVE_VP 0x8
#define CONNECTOR_FLAG2_NOCHARGEFAILED 0x10
#define CONNECTOR_FLAG2_CHARCODE_CONVERT 0x20
#define CONNECTOR_FLAG2_HEXID_SET 0x40
#define CONNECTOR_FLAG2_BEFORE_ROUTE 0x80
#define CONNECTOR_FLAG2_MERGE 0x100
#define CONNECTOR_FLAG2_SPLIT 0x200
#define CONNECTOR_FLAG2_REMOVED 0x400
#define CONNECTOR_FLAG2_SAVE_SMSCIDS_IN 0x800
#define CONNECTOR_FLAG2_ACISIONMODE 0x1000
#define CONNECTOR_FLAG2_PRE_SPLIT 0x2000
#define CONNECTOR_FLAG2_CDMA_NO_PORTS 0x4000
#define CONNECTOR_FLAG2_DLR_SUPPORT 0x8000
#define CONNECTOR_FLAG2_FAILOVER_ALL_TO_SELF 0x10000
#define CONNECTOR_FLAG2_INTERFACEVERSION 0x40000
#define CONNECTOR_FLAG2_SET_DLR_TEXT 0x80000
#define CONNECTOR_FLAG2_SAVE_SMSCIDS 0x100000
#define CONNECTOR_FLAG2_SUPPRESS_FAKE_DLR 0x200000
#define CONNECTOR_FLAG2_SOURCEADDR_IN_DLR 0x400000
#define CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN 0x800000
#define CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_OUT 0x1000000
#define CONNECTOR_FLAG2_FORCED_CLOSE 0x2000000
#define CONNECTOR_FLAG2_PDULOGDB 0x4000000
#define CONNECTOR_FLAG2_WINDOWSIZE 0x8000000
#define CONNECTOR_FLAG2_REROUTE_ON_FAIL 0x10000000
#define CONNECTOR_FLAG2_ALLOW_INJECT_DLR 0x20000000
#define CONNECTOR_FLAG2_DISABLE_UCS2_DOWNGRADE 0x40000000
#define CONNECTOR_FLAG2_DLR_IGNORE_RECEIPTED_MESSAGE_ID ((int)0x80000000u)

/* Third flag word, flags3 (index 2). */
#define CONNECTOR_FLAG3_CHARGE_SENT_PDUS 0x1
#define CONNECTOR_FLAG3_CSM 0x4
#define CONNECTOR_FLAG3_DLL_IGNORE_TRANSPORT_STATUS 0x8
#define CONNECTOR_FLAG3_ENABLE_MESSAGEOPTION 0x10
#define CONNECTOR_FLAG3_GSMNOSCA_IN 0x20
#define CONNECTOR_FLAG3_ALLOW_QPRIORITY 0x40
#define CONNECTOR_FLAG3_NO_DISCONNECT_ON_EXPIRE 0x100
#define CONNECTOR_FLAG3_MERGE_IN 0x200
#define CONNECTOR_FLAG3_DLR_TO_SAME_IP 0x400
#define CONNECTOR_FLAG3_CACHE_USER_READS 0x800
#define CONNECTOR_FLAG3_BATCH_USER_UPDATES 0x1000
#define CONNECTOR_FLAG3_ALLOW_MULTIPLE_RECIPIENTS 0x2000
#define CONNECTOR_FLAG3_ENABLE_MESSAGEBODY 0x4000
#define CONNECTOR_FLAG3_ENABLE_UCS2_UPGRADE 0x8000
#define CONNECTOR_FLAG3_RELATIVE_DELTIME 0x10000
#define CONNECTOR_FLAG3_LOG_NAMES 0x20000
#define CONNECTOR_FLAG3_TLS 0x40000
#define CONNECTOR_FLAG3_STARTTLS 0x80000

/* The instance flag word (flags of connectorchild_t), under the instance's threadlock. */
#define CC_FLAG_ONE 0x1
#define CC_FLAG_ALL 0x2
#define CC_FLAG_BOUNCE 0x4
#define CC_FLAG_ABORT 0x8
#define CC_FLAG_DROP 0x10
#define CC_FLAG_REFRESH 0x20
#define CC_FLAG_NOTREAD 0x40
#define CC_FLAG_CLOSING 0x80
#define CC_FLAG_FAILED 0x100
#define CC_FLAG_WAITLOCK 0x200
#define CC_FLAG_TERMINATE 0x400
#define CC_FLAG_REFRESH_WRITER 0x800
#define CC_FLAG_REFRESH_READER 0x1000
#define CC_FLAG_WRITER_PAUSED 0x2000
#define CC_FLAG_READER_PAUSED 0x4000
/* Set at shutdown: the instance takes no new entry and, once its session has ended, does
 * not connect again. */
#define CC_FLAG_DRAIN 0x8000
/* The instance is answering a request it has read whole: a close asked meanwhile (DROP) ends
 * the connection once the answer is sent, instead of aborting the socket under it. */
#define CC_FLAG_BUSY 0x10000

/* Added to a summary state (connector_getstate): the connector is on hold / closed by an
 * administrator. */
#define CONNECTOR_STATE_HOLD 0x10
#define CONNECTOR_STATE_FORCED_CLOSE 0x1000

/* Roles of a thread snapshot (connectorthread_t.flags). */
#define CT_FLAG_READER 1
#define CT_FLAG_WRITER 2
/* With CT_FLAG_READER: the side lane taking in what the reader handed over. */
#define CT_FLAG_LANE 4

/* What ct_update2 refreshes besides the clocks. */
#define CT_UPDATE_STATES 1
#define CT_UPDATE_COUNTS 2
#define CT_UPDATE_ALL 3

/* Bind direction of a session. */
typedef enum bindtype_e {
    BINDTYPE_NONE = -1, /* no bind yet in this instance */
    BINDTYPE_INVALID = 0,
    BINDTYPE_TX = 1,
    BINDTYPE_RX = 2,
    BINDTYPE_TRX = 3
} bindtype_t;

/* Events of the connector event log. */
typedef enum connector_event_e {
    CONNECTOR_EVENT_CONNECT = 0,
    CONNECTOR_EVENT_DISCONNECT = 1,
    CONNECTOR_EVENT_LOGIN = 2,
    CONNECTOR_EVENT_LOGOUT = 3,
    CONNECTOR_EVENT_SEND = 4,
    CONNECTOR_EVENT_RECEIVE = 5,
    CONNECTOR_EVENT_TRUNCATE = 6,
    CONNECTOR_EVENT_REJECT = 7,
    CONNECTOR_EVENT_EXECFAIL = 8,
    CONNECTOR_EVENT_MAXFAIL = 9,
    CONNECTOR_EVENT_EXPIRE = 10,
    CONNECTOR_EVENT_FILTER = 11,
    CONNECTOR_EVENT_PLUGIN = 12,
    CONNECTOR_EVENT_PACKET = 13,
    CONNECTOR_EVENT_QUERY = 14,
    CONNECTOR_EVENT_DELETE = 15
} connector_event_t;

/* Direction of a text conversion or mapping. */
typedef enum mapping_type_e {
    MAPPINGTYPE_NONE = 0,
    MAPPINGTYPE_IN = 1,
    MAPPINGTYPE_OUT = 2
} mapping_type_t;

/* Records defined by the modules that own them. */
typedef struct connectorchild_s connectorchild_t;
typedef struct connectorthread_s connectorthread_t;
typedef struct opsent_s opsent_t;           /* a written request awaiting its response */
typedef struct oppending_s oppending_t;     /* an operation waiting for the writing thread */
typedef struct qepdu_s qepdu_t;             /* one PDU of an entry being sent */
typedef struct qstats_s qstats_t;           /* per-minute transaction counts */
typedef struct throttle_t throttle_t;       /* a messages-per-second pacer */
typedef struct protodriver_s protodriver_t; /* function table of a driver library */
typedef struct csm_s csm_t;                 /* session state machine */
typedef struct proxyinfo_s proxyinfo_t;     /* session proxy data of an instance */
typedef struct proxyconfig_s proxyconfig_t; /* PROXY / PROXYRAW partner list */
typedef struct wsinfo_s wsinfo_t;           /* adaptive send-window statistics */
typedef struct mapping_s mapping_t;         /* a MAPPING file */
typedef struct sublist sublist_t;
typedef struct qrp_oh qrp_oh_t;
typedef struct udh udh_t;
typedef struct domaininfo_t domaininfo_t;
typedef struct routelist_t routelist_t;
typedef struct message_s message_t;   /* a driver library's message record */
typedef struct creation_s creation_t; /* one configuration pass (connector-config.h) */

/* The eleven protocol slots, in table order; an empty slot is skipped. */
typedef int (*connector_func_keepalive_t)(connectorthread_t *ct);
typedef int (*connector_func_login_t)(connectorthread_t *ct, QE *qe);
typedef int (*connector_func_logout_t)(connectorthread_t *ct);
typedef void (*connector_func_pollreceive_t)(connectorthread_t *ct, void *arg);
typedef int (*connector_func_readoperation_t)(connectorthread_t *ct, deadline_t *deadline);
typedef int (*connector_func_send_t)(connectorthread_t *ct, qepdu_t *pdu);
typedef void (*connector_func_clear_trn_t)(connectorchild_t *cc, int trn);
typedef void (*connector_func_trninfo_free_t)(connectorchild_t *cc);
typedef void (*connector_func_trninfo_init_t)(connectorchild_t *cc);
typedef void (*connector_func_update_id_t)(connectorchild_t *cc, struct connector_s *target,
                                           QE *qe);
typedef void (*connector_func_update_retries_t)(connectorchild_t *cc, int level, int command,
                                                int status);

/* Indexes of connector_t.addressinfo. */
#define ADDRESSINFO_DEFAULT 0
#define ADDRESSINFO_FORCED 1
#define ADDRESSINFO_SOURCE 0
#define ADDRESSINFO_DEST 1
#define ADDRESSINFO_IN 0
#define ADDRESSINFO_OUT 1

/* Unset value of the numeric message settings. */
#define CONNECTOR_UNSET INT32_MIN

/* One configured connector.
 *
 * Locks, what each guards, and how they nest (an arrow: the left one may be held while the
 * right one is taken; never the other way round):
 *   lock              the listening sockets (fd): held by the instance that accepts, from
 *                     its wait for a caller until the accept is done.
 *   childlock         children, deathrow, current_instances; the instances' wake-ups and
 *                     stop signals are sent under it: childlock -> an instance's cond lock
 *                     and threadlock.
 *   flaglock          the flag words flags, flags2, flags3 and the settings of one section's
 *                     re-reading (held across it). The words change only under it and by
 *                     atomic stores, and are read without it (connector_getflags).
 *                     flaglock -> log_lock and the configuration's own locks.
 *   queuelock         queues (the per-user queue lists); queuelock -> a list's own lock.
 *   queuesizelock     queue_size, recount_at (the store's count is asked without it).
 *   registerlock      inuse, maxinuse.
 *   reroutelock       holduntil, last_reroute. retry_offset_lock  retry_offset.
 *   expire_at_lock    expire_at.               sessions_lock  sessions.
 *   mergelock         parts (sets of parts parked before sending).
 *   merge_in_lock     merge_in_entries.        log_lock       loglevel, dlr_loglevel writes.
 *   These last ones are leaves: nothing else is taken while one is held, but the logs.
 * A refresh holds every instance's refreshlock (below) from connector_lockall to
 * connector_unlockall and closes the refresh gate (connector_gate_enter) first: the
 * threads that no instance lock pauses (merge worker, route workers) read the connectors'
 * settings and list only inside the gate, the paused instance threads only after they got
 * their refreshlock back, so that the settings can be re-read in place. The gate's lock is
 * taken before any lock above. */
typedef struct connector_s {
    char *name;
    int type;     /* CONNECTOR_TYPE_INCOMING or CONNECTOR_TYPE_OUTGOING */
    int conntype; /* CONNECTOR_CONNTYPE_TCP, or _MODEM when MODEM is configured */
    protocol_t protocol;
    subprotocol_t subprotocol;
    int instances;         /* INSTANCES */
    int current_instances; /* one more than the highest occupied slot of children */
    /* Sessions in use now and at most. */
    int inuse KUV_GUARDED_BY(registerlock);
    int maxinuse KUV_GUARDED_BY(registerlock);
    int flags, flags2, flags3; /* under flaglock */
    pbuf_t *children; /* connectorchild_t by instance number, empty slots NULL; not owned */
    pbuf_t *deathrow; /* instances whose thread has ended; owned */
    connectorchild_t *dummychild; /* instance -1: work without a session */
    tree_t *queues;               /* per-user queue lists; under queuelock */
    tree_t *parts;                /* reassembly before sending */
    list_t *unrouted;             /* entries waiting for the route workers, or NULL */
    pbuf_t *merge_in_entries;
    tree_t *sessions; /* user name -> kuvuser_sessions_t; under sessions_lock */
    protodriver_t *protodriver;
    qstats_t *qstats;
    rotate_params_t *rotate_params; /* the connector's ROTATELOGS, all fields 0 when unset */
    /* Monotonic. */
    struct timeval holduntil KUV_GUARDED_BY(reroutelock);
    time_t last_reroute KUV_GUARDED_BY(reroutelock);
    int queue_size KUV_GUARDED_BY(queuesizelock);
    time_t expire_at KUV_GUARDED_BY(expire_at_lock);
    time_t expire_merge_after, oldest;
    time_t recount_at KUV_GUARDED_BY(queuesizelock);
    int64_t retry_offset KUV_GUARDED_BY(retry_offset_lock);
    time_t refreshat;
    fdinfo_t fd; /* listening sockets of an incoming connector */
    /* Connections accepted that wait for their first login unit without an instance
     * (connector-stage.cpp); under lock. */
    struct connstage_s *stage;
    qrp_oh_t *oh_default; /* default message option values */
    qrp_oh_t *oh_forced;  /* forced message option values */

    mutex_t *lock; /* the listening sockets */
    mutex_t *childlock;
    mutex_t *flaglock; /* held across a section's re-reading: taken before log_lock */
    mutex_t *queuelock;
    mutex_t *queuesizelock;
    mutex_t *registerlock;
    mutex_t *reroutelock;
    mutex_t *mergelock, *merge_in_lock;
    mutex_t *retry_offset_lock, *expire_at_lock;
    mutex_t *sessions_lock;
    mutex_t *log_lock;

    connector_func_keepalive_t func_keepalive;
    connector_func_login_t func_login;
    connector_func_logout_t func_logout;
    connector_func_pollreceive_t func_pollreceive;
    connector_func_readoperation_t func_readoperation;
    connector_func_send_t func_send;
    connector_func_clear_trn_t func_clear_trn;
    connector_func_trninfo_free_t func_trninfo_free;
    connector_func_trninfo_init_t func_trninfo_init;
    connector_func_update_id_t func_update_id;
    connector_func_update_retries_t func_update_retries;

    /* Configured settings read by the lower layers. */
    int mms_charcode;    /* MMS_TEXT_CHARSET, 0 when unset */
    pbuf_t *urlhandlers; /* http_pluginconfig_t, or NULL */
    satpool_t *satpool_create, *satpool_create_in;
    pbuf_t *satpool_lookup, *satpool_lookup_in; /* satpool_t in configured order, or NULL */
    int dlrminmatchlength;
    int dlr_idstrip;
    char *dlr_failover; /* DLR_FAILOVER connector name, or NULL */
    int dlr_expires_status;
    map_t *errorcode_map; /* ERRORCODE_MAP, or NULL */

    /* Configured settings that the instance records and the message conversions read. */
    int loglevel, dlr_loglevel;                     /* LOGLEVEL, DLR_LOGLEVEL */
    int first_trn;                                  /* FIRST_TRN */
    int opsmaxoutstanding, opsmaxpending;           /* the fixed send window */
    int error_limit_interval, error_limit_maxcount; /* ERROR_LIMIT */
    char *xauth;                                    /* XAUTH, or NULL */
    proxyconfig_t *proxy;                           /* PROXY / PROXYRAW, or NULL */
    int proxy_flags;                                /* mode marks of the proxy configuration */
    char *route;                                    /* ROUTE */
    char *default_protocolid, *force_protocolid;
    int default_vp, force_vp; /* CONNECTOR_UNSET; force_vp -2 removes VP on receipt */
    int max_vp;               /* MAX_VP, -1 none */
    int default_dlr_in, default_dlr_out, force_dlr_in, force_dlr_out; /* negative: unset */
    /* [default/forced][source/dest][in/out]; TON or NPI -1 and a NULL address: unset */
    typed_address_t addressinfo[2][2][2];
    int tonnpi_values[6]; /* AUTOMATICTONNPI: short code, alphanumeric, other (TON, NPI) */
    int default_charcode_text_in, default_charcode_text_out, force_charcode; /* CONNECTOR_UNSET */
    int default_charcode_text_in_soft;
    int supported_output_encodings; /* QRP_ENCODING_ bits */
    mapping_t *mapping;
    sublist_t *regexp_message, *regexp_keyword;
    map_t *smpp_to_ucp_ec_map, *ucp_to_smpp_map;
    char *quotedreply_separator;     /* QUOTEDREPLY_SEPARATOR, or NULL */
    int force_dcs, force_dcs_text;   /* FORCE_DCS, FORCE_DCS_TEXT; -1 unset */
    int dcs_for_ia5, dcs_for_latin1; /* DCS_FOR_IA5 (1), DCS_FOR_LATIN1 (3) */

    /* Configured settings that only the section reader and the session code read. */
    int persistent_instances;   /* PERSISTENT_INSTANCES */
    unsigned logdb_mask;        /* events that go to the SQL connector log (CONNECTOR_LOGDB_) */
    url_t *full_url;            /* ADDRESS as parsed, or NULL */
    char *url, *urlhost;        /* path and host of the URL of web and MMS connectors */
    char *address;              /* ADDRESS as given; YOQ: the program */
    char *subaddress;           /* SMTP SUBADDRESS */
    int tls;                    /* 0 none, 1 STARTTLS allowed, 2 TLS required */
    sslinfo_t *sslinfo;         /* the TLS context, or NULL */
    int mode;                   /* MODE: 1 transmit, 2 receive, 3 both */
    int interfaceversion;       /* SMPP INTERFACEVERSION */
    char *interfaceversion_str; /* MM7 schema release */
    char *prompt, *waitfor;
    int keepalive, idletimeout;
    /* LOGINTIMEOUT: seconds an incoming connection has to log in (0: no bound) */
    int logintimeout;
    int opsentexpires, opsmaxexpired, opsmaxpersession;
    int maxfailedconnects, maxfailedsleep, retrytime, qemaxtries;
    list_t *retryscheme; /* retryinfo_t in file order, or NULL */
    int messagelength, longmessage, longmode, maxmessagelength;
    int messages_per_request;
    int default_msgtype, smscop;
    char *users;   /* USERS or USERS_FORCE: the users file */
    char *routing; /* ROUTING: the routing file */
    char *separator;
    int modem_bps, prefixlength, default_nt, ussd_service_op, esmclass_clearmask;
    int maxqueuesize, maxqueuesize_soft, replace_if_present, dlr_text_format, billing_prefix;
    int smpp_key_for_mnc, smpp_key_for_mcc, smpp_key_for_mncmcc, smpp_key_for_msc,
        smpp_key_for_imsi;
    /* Configured settings that intake and routing read. */
    char *routedlr;                             /* ROUTEDLR, or NULL */
    routelist_t *routelist;                     /* ROUTING, or NULL */
    char *redirect;                             /* REDIRECT, or NULL */
    routelist_t *redirect_routelist;            /* REDIRECT_ROUTING, or NULL */
    char *copy_to;                              /* COPY_TO, or NULL */
    pbuf_t *plugins;                            /* pluginusage_t in configured order, or NULL */
    int qpriority;                              /* DEFAULT_QPRIORITY (3) */
    char *parsemessage;                         /* PARSEMESSAGE, or NULL */
    void *wap_regexp_in, *wap_regexp_in_utf8;   /* AUTOWAPPUSH_IN: compiled URL patterns */
    int force_destport_in, force_sourceport_in; /* FORCE_DESTPORT_IN, FORCE_SOURCEPORT_IN */
    pbuf_t *throttle_in, *throttle_out;         /* THROTTLE_IN, THROTTLE_OUT names, or NULL */
    /* Configured settings that splitting, the send window and the logs read. */
    int msgdelay;         /* MSGDELAY in milliseconds */
    int logmessage;       /* LOGMESSAGE: bytes of text in event lines */
    throttle_t *throttle; /* THROUGHPUT pacer, or NULL */
    /* Address adaptation, failover and reroute settings. */
    pbuf_t *replacements, *replacements_in;               /* replace_t: sent, received dest */
    pbuf_t *replacements_source, *replacements_source_in; /* replace_t: sent, received source */
    sublist_t *regexp_destaddr, *regexp_destaddr_in, *regexp_sourceaddr, *regexp_sourceaddr_in;
    pcre2_code *valid_destaddr_in; /* VALID_DESTADDR_IN, or NULL */
    char *masqkey;                 /* MASQUERADE key (5 characters), or NULL */
    char *failover;                /* FAILOVER connector name, or NULL */
    char *failover_all;            /* FAILOVER_ALL connector name, or NULL */
    /* Configured settings of endpoint, login, session timing, addresses, access and the
     * protocol-specific keywords; texts and lists are NULL when unset. */
    char *addressrange;                /* ADDRESSRANGE of the SMPP bind */
    char *authusername, *authpassword; /* XAUTHUSERNAME, XAUTHPASSWORD */
    char *modem, *initstring;          /* MODEM serial line, INITSTRING */
    int waitbeforeconnect, waitdelay;  /* tenths of a second */
    int pollreceive, delayfirstmessage;
    int simulate;
    int throughput_in, throughput_out; /* THROUGHPUT rates in messages per second, 0 none */
    char *messageid_prefix, *dynamic_dlr_route;
    char *userdb;                 /* USERDB / USERDB_FORCE database profile */
    char *redirect_routing;       /* REDIRECT_ROUTING file name */
    pbuf_t *aah;                  /* ACCESS: ipaccess_t rules */
    char *blacklist, *whitelist;  /* BLACKLIST, WHITELIST address list files */
    struct filterlist_t *charges; /* CHARGES price list (registry's), or NULL */
    char *flood;                  /* FLOOD interval[unit]:count */
    pbuf_t *notifiers;            /* NOTIFY values (char *) */
    char *tz;                     /* SMPPTZ (SMPP only) */
    map_t *smpp_nec_to_ucp_rsn_merr_map, *merr_to_mers_map;
    char *gsmstore, *mimeboundary, *vasid, *vaspid, *note, *dbprofile_name, *dllconfig;
    char *quotedsubject;             /* two characters */
    pbuf_t *localdomains, *localips; /* char * names; ipaccess_t rules */
    int throughput;                  /* THROUGHPUT, both directions, 0 none */
    /* Code attached from outside and the names checked after every configuration pass. */
    void *dllhandle;                      /* LIBRARY as loaded, or NULL (LIBRARY_CONFIG: above) */
    struct http_pluginconfig_t *perlinfo; /* the WUJ configuration of a script LIBRARY */
    /* The user store of an incoming connector (USERS or USERDB), or NULL: no login needed. */
    struct accessuserholder_s *auh;
    /* BLACKLIST and WHITELIST as loaded, and the FLOOD filter; NULL when unset. */
    struct acl_s *aclblack, *aclwhite;
    struct flood_s *flood_filter;
    /* NOTIFY notifiers by notifier_type_t (NOTIFIER_TYPES lists of notifier_t *, each NULL
     * when the type has none), or NULL; rebuilt with every configuration. */
    pbuf_t **notifier_lists;
} connector_t;

/* Plugin connection record of an instance. */
typedef struct connectorinfo_s {
    int instance;
    int loglevel;
    char *name;
    char *username;
    char *password;
} connectorinfo_t;

/* LOGINTIMEOUT when the section does not set it: well under any IDLETIMEOUT, and ample for a
 * client that logs in at once. */
#define CONNECTOR_LOGINTIMEOUT_DEFAULT 5

/* One running instance of a connector (members in this order).
 *
 * Threads: the instance thread (connector_work_incoming / _outgoing: the writer), the
 * reader it starts for a session (joined by it, cc_joinreader), the route worker of a
 * connector that routes before queueing (started first, joined at the instance's end) and
 * whoever signals, pauses or stops it. The instance is freed (death row, a stop's
 * connectors_clear) only after its instance thread has been joined (threadentry: by the stop
 * that ends it, or from death row once it ended by itself), and that thread joins its reader
 * and its route worker before its last act, instance_ended.
 *
 * Locks, what each guards, and how they nest (left held while right is taken):
 *   refreshlock       held by a refresh while the instance is paused; a paused thread waits
 *                     on it (connector_checkrefresh). refreshlock -> readerlock ->
 *                     threadlock, and refreshlock -> opssent_lock.
 *   cond's lock       held while the writer picks its next entry and by the session
 *                     machine's events (csm, which shares cond); wakes_seen, sleepers' wait.
 *                     cond -> userlock -> threadlock.
 *   readerlock        readerthread, readerentry; the reader's start and end.
 *                     readerlock -> threadlock. Never held while joining the reader.
 *   userlock          username, au (the logged-in account), remoteip, remoteport, systemid.
 *                     userlock -> the account's lock (au->lock); userlock -> the user
 *                     store's lock (accessuser_release at a logout). remoteip and
 *                     remoteport are written only by the instance's own threads (the accept
 *                     or connect of a session, its end in connector_disconnect), under
 *                     userlock; those threads (the instance thread and its reader) read them
 *                     without it, every other thread under it. connector_disconnect frees
 *                     them from the instance thread only once the session's reader has been
 *                     joined: a reader still to be joined (the old session's, closed by a
 *                     connect; one whose state reads DEAD while it runs its last steps, which
 *                     connector_gentleclose leaves) is ended and joined there first
 *                     (cc_closereader, outside userlock and readerlock).
 *   queuelock         (the instance's) qe: set and cleared by the instance thread under it;
 *                     that thread reads it without, every other thread under it.
 *   pending_messages_lock -> opssent_lock; pending_replies_lock: each its list (and its
 *                     _named count); the lists' sizes are read without them.
 *   trnlock           trn, for the UCP driver.
 *   threadlock        threadstate, readerthreadstate, flags, bindtype, proxy_state, wsinfo
 *                     (and the record it points to), failedqe and the failed* fields (the
 *                     reader marks a failure, the instance thread takes it). Each
 *                     change of a word is an atomic store under it, so the accessors
 *                     (cc_getstate, cc_getflags, ...) read without it. A leaf apart from
 *                     the logs.
 *   The fields marked atomic below (unbindreceived, login_reply_owed, logoutsent,
 *   endreason, unflushed, sendhold_us, entries_queued, sleepers, wakes, wake_at_us) are
 *   only ever read and written atomically; username_gen, au and loginby are stored
 *   atomically under userlock; drain_until is the instance thread's own. */
struct connectorchild_s {
    int authprotocols;
    int bindtype; /* bindtype_t; -1 until the first bind; as threadstate */
    int failedconnects;
    connector_event_t failedevent KUV_GUARDED_BY(threadlock);
    int failedflags KUV_GUARDED_BY(threadlock);
    int failedlevel KUV_GUARDED_BY(threadlock);
    int failedstatus KUV_GUARDED_BY(threadlock);
    int flags;    /* CC_FLAG_ bits; changed under threadlock by atomic stores */
    int instance; /* slot in children; -1 for the placeholder */
    int lastcommand, lasterror, lastlevel;
    int nopssentsession;
    thread_state_t readerthreadstate; /* as threadstate */
    int reason;
    int retryflags, retrytime;
    int sessionid; /* 1 while counted in inuse */
    /* Connections the instance has had (cc_new_connection): changed under threadlock by
     * atomic stores, read without it. A close of every session tells by it the session it
     * closed from one that began afterwards. */
    unsigned connections;
    thread_state_t threadstate; /* changed under threadlock by atomic stores */
    int trn; /* cc_trninc takes the next by atomic swap; the UCP driver, under trnlock */
    /* The peer's unbind (its transaction number, or -1), 0 none; atomic. */
    int unbindreceived;
    /* 1 from a peer's login until its answer is written (atomic): the session is bound for
     * what the peer sends, but no request of ours may reach the peer ahead of that answer */
    int login_reply_owed;
    /* 1 from the decision to log the session out (our own unbind) until the session has
     * ended (atomic): the session takes no entry and writes nothing but the logout */
    int logoutsent;
    const char *endreason; /* cc_note_end; a literal, stored and read atomically */
    int unflushed; /* 1 while a writer holds bytes of this instance not yet written; atomic */
    /* counts the changes of username: changed under userlock by atomic stores, so that a
     * snapshot can see without the lock that its copy of the name is still the name */
    int username_gen;
    time_t lastop, lastpollreceive, reader_alive_at; /* monotonic */
    time_t maxfailedtime;                            /* monotonic */
    accessuser_t *au; /* the logged-in user, or NULL; read under userlock (stored atomically
                         under it, so that whether there is one can be read without it) */
    char *remoteip;   /* remote address of the session */
    char *remoteport;
    char *systemid KUV_GUARDED_BY(userlock);
    char *username KUV_GUARDED_BY(userlock);
    connectorinfo_t *info;
    connector_t *connector;
    domaininfo_t *domaininfo;
    kuv_ipaddr_t inaddr, remoteaddr;
    error_filter_t *error_limit;
    FaxData *FD;
    pbuf_t *opssent;                            /* opsent_t; under opssent_lock */
    pbuf_t *pending_messages, *pending_replies; /* oppending_t */
    /* Each list above is changed under its lock; its size alone is read without it
       (pbuf_size_atomic). */
    /* Operations of each list above that may point to an entry, changed under the list's
       lock and read without it: at least as many as there are (removals other than an
       entry's own leave the count high until its next walk), so a list counted at none
       holds no entry's part. */
    int pending_messages_named, pending_replies_named;
    mutex_t *opssent_lock, *pending_messages_lock, *pending_replies_lock;
    mutex_t *queuelock;
    mutex_t *readerlock;
    mutex_t *refreshlock;
    mutex_t *threadlock;
    mutex_t *trnlock;
    mutex_t *userlock;
    pthread_t *readerthread KUV_GUARDED_BY(readerlock);
    /* The running or ended reader that is still to be joined, under readerlock: set by
     * connector_start_reader, taken by whoever joins it (cc_closereader), so that the
     * instance is freed only after its reader's last step. */
    zotthread_t *readerentry KUV_GUARDED_BY(readerlock);
    /* The route worker of a connector that routes before queueing, joined by the instance
     * thread at its end (instance_ended); set before that thread starts. */
    zotthread_t *routeentry;
    /* The instance thread, under the connector's childlock: joined by the stop that ends it
     * (connector_shutdownbytype), or once it has ended by itself (connector_join_ended, the
     * instance's release), so that the instance is freed only after the thread's last step. */
    zotthread_t *threadentry;
    proxyinfo_t *proxyinfo;
    int proxy_state; /* proxy_state_t; changed under threadlock by atomic stores */
    QE *failedqe KUV_GUARDED_BY(threadlock);
    QE *qe;
    qstats_t *qstats;
    void *trndata, *driverinfo, *plugininfo, *transportinfo;
    wsinfo_t *wsinfo; /* the adaptive window; set and cleared under threadlock by atomic stores */
    char *nameno;     /* "(name,instance)", written after the function name in log lines */
    char namenobuf[64];
    struct timeval holddelay;
    /* Monotonic microseconds until which the session writes no new request (an SMSC that
     * asked it to slow down); atomic. 0: not held. */
    int64_t sendhold_us;
    zotcond_t *cond;
    /* Entries queued for the instance so far and the threads waiting on cond (or about to):
     * both atomic. A queued entry signals cond only while a thread waits; a waiter that sees
     * the count move since its last look at the queue looks again instead of sleeping. */
    unsigned entries_queued;
    int sleepers;
    /* Atomic: wake-ups asked of the instance (cc_wakeup); a wake-up signals cond only while a
     * thread waits. wakes_seen, under cond's lock, is the count the waiter last answered: a
     * waiter finding it moved looks again instead of sleeping. */
    unsigned wakes;
    unsigned wakes_seen KUV_GUARDED_BY(cond);
    /* Atomic: when the waiting thread wakes at the latest (microseconds of the wall clock);
     * an entry held past it needs no signal. */
    int64_t wake_at_us;
    csm_t *csm;
    size_t max_message_size;
    int nexpired;                          /* requests expired since the last response */
    int maxfailedconnects, maxfailedsleep; /* set by the last classified failure */
    /* Monotonic second after which a session ended for an expired request unbinds whatever
     * answers are still out; 0: no such end under way. The instance thread's own (set by
     * connector_handle_expired, read by connector_should_disconnect): no lock. */
    time_t drain_until;
    /* Monotonic second by which the connection must have logged in (LOGINTIMEOUT), 0 once it
     * has or when it need not; written under userlock by atomic stores, read without it. */
    time_t loginby;
    /* The waiting stage wrote the connection's greeting (PROMPT, SMTP's 220) before handing
     * it over: the instance's thread alone. */
    int greeted;
};

/* A thread's snapshot of its instance (members in this order). */
struct connectorthread_s {
    bindtype_t bindtype;
    int flags; /* CT_FLAG_ role bits */
    int cc_flags;
    thread_state_t state, reader_state;
    int proxy_state;
    int opssent, pending_messages, pending_replies;
    int opsmaxoutstanding, opsmaxpending;
    int connector_flags[3];
    time_t last_expire_check;
    multitime_t now;
    time_t next;
    connectorchild_t *cc;
    void *protoinfo;
    void (*protoinfo_free)(void *protoinfo);
    vbuf_t *username;    /* the user logged in on the session (incoming instances) */
    int username_gen;    /* the instance's username_gen when username was copied */
    long unbind_ends_ms; /* reader: when a peer's unbind ends the session (monotonic ms), 0 */
};

/* Per-user session records of a connector: user name -> remote address -> count. */
typedef struct kuvuser_ips_s {
    int count;
    char *ip; /* the address text, the record's key */
} kuvuser_ips_t;
typedef struct kuvuser_sessions_s {
    tree_t *ips; /* address text -> kuvuser_ips_t */
} kuvuser_sessions_t;

/* What a sending instance asks the queue-entry store for. */
/* Fetch flags of qe_match_t and of ct_getqeorwait. */
#define QE_MATCH_WAIT 0x1
#define QE_MATCH_IGNORE_HOLD 0x2
#define QE_MATCH_NEED_MESSAGEIDIN 0x4
#define QE_MATCH_NEED_SOURCEADDR 0x8
#define QE_MATCH_NO_STORE 0x10
#define QE_MATCH_DELTIME 0x20
#define QE_MATCH_PROXY 0x40
#define QE_MATCH_NO_FETCH 0x80

/* What a domain fetch found for another domain. */
typedef struct qe_match_out_s {
    QE *anotherdomain;
    domaininfo_t *domaininfo;
} qe_match_out_t;

/* One fetch, find or collection of queued entries (members in this order). */
typedef struct qe_match_s {
    int aclen;
    int flags; /* QE_MATCH_ bits */
    int isadmin;
    int maxsize;
    int nbusy;
    int size;
    time_t deltime; /* deferred-delivery cut-off; 0 none */
    struct timeval newest, now, oldest;
    connectorchild_t *cc;
    connector_t *target;
    char *ac, *dest, *id, *source;
    vbuf_t *requser;
    list_t *list;
    qrp_oh_t *oh;
    QE *qe;
    vbuf_t *username; /* the user that the instance serves */
    qe_match_out_t result;
    struct timeval *next; /* lowered to the earliest hold-until time seen */
    char *my_ip;
    pbuf_t *other_ips; /* char *, owned */
    void (*foreach_func)(QE *qe, void *arg);
    void *foreach_arg;
} qe_match_t;

/* One route-status record. */
typedef struct qeinfo_s {
    int status; /* qrp_status_t */
    time_t startsecs;
    vbuf_t username;
} qeinfo_t;

/* A connector group (CONNECTORGROUP section): a route target may name one instead of
 * connectors. Groups are never freed while the process runs. */
typedef enum connectorgroup_type_e {
    CONNECTORGROUP_TYPE_LB = 0,
    CONNECTORGROUP_TYPE_FAILOVER = 1
} connectorgroup_type_t;

/* Bit of connectorgroup_t.flags: the group is not in the current configuration. */
#define CONNECTORGROUP_FLAG_STALE 0x1

/* One member of a group. */
typedef struct connectoritem_s {
    int weight; /* 1 to 999 */
    connector_t *connector;
} connectoritem_t;

typedef struct connectorgroup_t {
    char *name;         /* first, so that a bare group can be written as {name} */
    int current;        /* member chosen last by load balancing; -1 after (re)building */
    int current_weight; /* threshold of the weighted round robin */
    int flags;          /* CONNECTORGROUP_FLAG_STALE */
    int gcd;            /* of the members' weights (load balancing); 1 after rebuilding */
    int max_weight, total_weight;
    connectorgroup_type_t type;
    mutex_t *lock; /* held while the group is rebuilt and while a member is chosen */
    pbuf_t *items; /* connectoritem_t in configured order, owned */
} connectorgroup_t;

/* Names for a log line: ccname is the instance's "(name,instance)" and cname the connector's
 * name, each "" when there is none; cname_or gives none instead of "". */
static inline const char *ccname(const connectorchild_t *cc) {
    return cc && cc->nameno ? cc->nameno : "";
}
static inline const char *cname_or(const connector_t *c, const char *none) {
    return c && c->name ? c->name : none;
}
static inline const char *cname(const connector_t *c) {
    return cname_or(c, "");
}
/* The instance's proxy state without its threadlock: each change of it is one atomic store
 * under that lock, so a reader of the state alone takes no lock but must read it atomically. */
static inline int cc_proxy_state(const connectorchild_t *cc) {
    return __atomic_load_n(&cc->proxy_state, __ATOMIC_ACQUIRE);
}

#ifdef __cplusplus
}
#endif

#endif
