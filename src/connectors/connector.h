/* The connector engine's records: connectors, their running instances and the per-turn
 * snapshot each thread works on; the flag words and states they carry, the driver slots a
 * protocol fills, and every engine call that other layers and the drivers make. Lower layers
 * link the real functions in the daemon and neutral stand-ins in tools and unit tests. */
#ifndef KUV_CONNECTORS_CONNECTOR_H
#define KUV_CONNECTORS_CONNECTOR_H

#include <stdint.h>
#include <time.h>

#include "foundation/conftable.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/lock.h"
#include "foundation/periodic.h"
#include "foundation/pool.h"
#include "foundation/recode.h" /* the QRP_ENCODING_ bits of allowed output codes */
#include "foundation/regexp.h"
#include "foundation/tcp.h"
#include "foundation/url.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "foundation/zotthread.h"
#include "messages/dlr.h"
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
 *   queuesizelock     queue_size.              registerlock   inuse, maxinuse.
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
    time_t expire_at, expire_merge_after, oldest, recount_at;
    int64_t retry_offset KUV_GUARDED_BY(retry_offset_lock);
    time_t refreshat;
    fdinfo_t fd;          /* listening sockets of an incoming connector */
    qrp_oh_t *oh_default; /* default message option values */
    qrp_oh_t *oh_forced;  /* forced message option values */

    mutex_t *lock; /* the listening sockets */
    mutex_t *childlock;
    mutex_t *flaglock; /* a leaf */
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
 * connectors_clear) only after the instance thread's last act, instance_ended, which comes
 * after both joins.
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
 *                     store's lock (accessuser_release at a logout).
 *   pending_messages_lock -> opssent_lock; pending_replies_lock: each its list (and its
 *                     _named count); the lists' sizes are read without them.
 *   queuelock         qe, the entry the instance holds.  trnlock  trn, for the UCP driver.
 *   threadlock        threadstate, readerthreadstate, flags, bindtype, proxy_state, wsinfo
 *                     (and the record it points to), failedqe and the failed* fields. Each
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
    connector_event_t failedevent;
    int failedflags, failedlevel, failedstatus;
    int flags;    /* CC_FLAG_ bits; changed under threadlock by atomic stores */
    int instance; /* slot in children; -1 for the placeholder */
    int lastcommand, lasterror, lastlevel;
    int nopssentsession;
    thread_state_t readerthreadstate; /* as threadstate */
    int reason;
    int retryflags, retrytime;
    int sessionid;              /* 1 while counted in inuse */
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
    char *systemid;
    char *username; /* under userlock */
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
    pthread_t *readerthread;
    /* The running or ended reader that is still to be joined, under readerlock: set by
     * connector_start_reader, taken by whoever joins it (cc_closereader), so that the
     * instance is freed only after its reader's last step. */
    zotthread_t *readerentry;
    /* The route worker of a connector that routes before queueing, joined by the instance
     * thread at its end (instance_ended); set before that thread starts. */
    zotthread_t *routeentry;
    proxyinfo_t *proxyinfo;
    int proxy_state; /* proxy_state_t; changed under threadlock by atomic stores */
    QE *failedqe;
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
    unsigned wakes_seen;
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
    vbuf_t *username; /* the user logged in on the session (incoming instances) */
    int username_gen; /* the instance's username_gen when username was copied */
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
#define QE_MATCH_LOCKED 0x100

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

/* All configured connectors. */
extern pbuf_t *connectors;
/* Every connector group (connectorgroup_t), or NULL before the first is made. */
extern pbuf_t *groups;

/* Connectors, instances and their log. */
connector_t *connector_getbyname(const char *name);
int connector_getflags(connector_t *connector, int index);
connectorchild_t *connector_getdummychild(connector_t *connector);
long connector_option_getint(connector_t *connector, int key, long defval);
const char *connector_option_get2(connector_t *connector, int key, int *len);
const char *connector_getprotocolstr(int protocol);
/* The level test of connector log lines (an xlog_check_fn over a connectorchild_t): 1 when
 * the connector's own LOGLEVEL (DLR_LOGLEVEL for the report facility) admits the line, and
 * for a NULL instance. */
int connectorchild_logcheck(void *cc, int flags);
void connector_log(int level, int event, connectorchild_t *cc, logdata_t *data);
logdata_t *logdata_create1(int flags, int errorcode);
/* Writes the message's event line; consumes data. */
void connector_log_qe(connectorchild_t *cc, int event, QE *qe, logdata_t *data);
void connectorgroup_foreach(void (*func)(const char *name, pbuf_t *items, void *arg), void *arg);
/* The group of that name unless it left the configuration, else NULL. */
connectorgroup_t *connectorgroup_get(const char *name);
/* The stop test of connects and handshakes (a kuv_func_stop_t over a connectorchild_t). */
int connector_shouldterminate(void *cc);
void cc_setflags(connectorchild_t *cc, int flags);
void connector_disconnect(connectorchild_t *cc);
connectorchild_t *connector_getmyproxycc(connectorchild_t *cc);
int cc_getproxystate(connectorchild_t *cc);
int cc_getproxyflags(connectorchild_t *cc);

/* Connector objects. */
extern tree_t *connector_tree; /* connectors by name */
void connector_init(void);
connector_t *connector_create(const char *name);
void connector_add(connector_t *connector);
void connector_clear(connector_t *connector, int everything);
void connector_free(connector_t *connector);
void connectors_clear(void);
connectorchild_t *connectorchild_create(connector_t *connector, int instance);
connectorchild_t *connector_createchild(connector_t *connector);
void connectorchild_destroy(connectorchild_t *cc);
connectorthread_t *connectorthread_create(connectorchild_t *cc, int flags);
void connectorthread_free(connectorthread_t *ct);
void connectorthread_free_ptr(connectorthread_t **ct);
udh_t *connector_createudh(connector_t *connector);
int connector_connect(connectorchild_t *cc);
void connector_clear_replacements(pbuf_t *list);
void proxy_clear(proxyconfig_t *proxy);
void protodriver_free(protodriver_t *driver);
connectorinfo_t *connectorinfo_create(connectorchild_t *cc);
void connectorinfo_free(connectorinfo_t *info);
int connectorinfo_logcheck(void *info, int flags);

/* Lookup. */
connector_t *connector_getbyname2(const char *name, int find_gone);
const char *connector_name(connector_t *connector);
int connector_order_by_name(const void *a, const void *b);
connectorinfo_t *connectorchild_getinfo(connectorchild_t *cc);
connectorchild_t *connector_getchild(connector_t *connector, int instance);
pbuf_t *connector_get_children(connector_t *connector);
void connector_foreach(void (*func)(connectorchild_t *cc, void *arg), void *arg);
int connector_isnodeqe(void *item, void *qe);
QE *connector_queue_extractqe(list_t *list, QE *qe);
const char *connector_gettypestr(int type);
const char *connector_getstatestr(int state);

/* Instance states and flags, each under the instance's threadlock. */
thread_state_t cc_getstate(connectorchild_t *cc);
thread_state_t cc_getreaderstate(connectorchild_t *cc);
int cc_getflags(connectorchild_t *cc);
/* Whether the instance's session is being closed on request (abort, bounce, drop, terminate):
   an entry it held unsent goes back to its queue unfailed. */
int cc_close_asked(connectorchild_t *cc);
/* Notes why the instance's session ends (a literal text, the first note of a session holds);
 * the disconnect's event line gives it, and the session's next connect forgets it. */
void cc_note_end(connectorchild_t *cc, const char *reason);
/* The connection has logged in (or, over HTTP and SMTP, spoken first): LOGINTIMEOUT no
 * longer applies to it. */
void cc_login_seen(connectorchild_t *cc);
/* Whether a connection just accepted from ip may wait for its login: 0 when that address
 * already holds its share of the connector's instances without logging in (logged). */
int cc_admit(connectorchild_t *cc, const char *ip);
/* Starts the instance's LOGINTIMEOUT for the connection just accepted. */
void cc_start_login_bound(connectorchild_t *cc);
/* Once a main-loop turn: warns when every instance of an incoming connector is busy while
 * connections wait to be accepted (repeats summarised). */
void connector_watch_instances(void);
/* What expired, as connector_ccops_expired2 tells it (and a session's end reason). */
#define CC_END_ANSWER_EXPIRED "answer expired"
#define CC_END_KEEPALIVE_EXPIRED "keep-alive expired"
#define CC_END_LOGIN_EXPIRED "login unanswered"
#define CC_END_LOGOUT_EXPIRED "logout unanswered"
/* Whether the session is ending by an unbind, the peer's or our own: no entry is taken for it
 * and no request of an entry is written on it. */
int cc_session_ending(connectorchild_t *cc);
int cc_getbindtype(connectorchild_t *cc);
void cc_setbindtype(connectorchild_t *cc, int bindtype);
/* notify, when given, hears of every change but the first from NULL to IDLE. */
void cc_setstate2(connectorchild_t *cc, thread_state_t state,
                  void (*notify)(connectorchild_t *cc, thread_state_t state));
void cc_setstate(connectorchild_t *cc, thread_state_t state);
void cc_setreaderstate(connectorchild_t *cc, thread_state_t state);
int cc_clearflags(connectorchild_t *cc, int flags);
int ct_isfailed(connectorthread_t *ct);
int cc_is_paused(connectorchild_t *cc);
int connector_state_bound_or_connected(thread_state_t state);
int connector_isconnected(connectorchild_t *cc);
int cc_isidle(connectorchild_t *cc);
int cc_setidle(connectorchild_t *cc);
int ct_should_connect(connectorthread_t *ct);
void cc_clear_error(connectorchild_t *cc);
void connector_readok(connectorchild_t *cc);
void cc_new_connection(connectorchild_t *cc, int fd);
void ct_update2(connectorthread_t *ct, int what);
void ct_update(connectorthread_t *ct);
thread_state_t connector_getstate(connector_t *connector);
void connector_thread_getstate(connectorchild_t *cc, int *counts);

/* Connector flags, each under flaglock. */
void connector_setflags(connector_t *connector, int index, int flags);
void connector_clearflags(connector_t *connector, int index, int flags);
void connector_get_all_flags(connector_t *connector, int *out);
int connector_dlrsupport(connector_t *connector);
int connector_uses_xauth(connector_t *connector);
int connector_disabled_downgrade(connector_t *connector, int charcode, udh_t *udh);
int connector_disabled_upgrade(connector_t *connector, int charcode, int allowed);

/* Users and sessions of an instance. */
void connector_set_au(connectorchild_t *cc, accessuser_t *au);
void connector_logout(connectorchild_t *cc);
void connector_set_username(connectorchild_t *cc, const char *name);
void connector_set_username_locked(connectorchild_t *cc, const char *name);
void connector_get_username(connectorchild_t *cc, vbuf_t *out);
int connector_havepermission(connectorchild_t *cc, int bit);
void cc_add_session(connectorchild_t *cc);
void cc_remove_session(connectorchild_t *cc);
void cc_get_other_ips(connectorchild_t *cc, pbuf_t *list);
kuvuser_sessions_t *kuvuser_sessions_lookup(connector_t *connector, const char *user);
kuvuser_ips_t *kuvuser_ips_lookup(kuvuser_sessions_t *sessions, const char *ip);
kuvuser_ips_t *kuvuser_ips_lookup_or_create(kuvuser_sessions_t *sessions, const char *ip);
void kuvuser_sessions_free(void *sessions);
void connector_sessions_free(connector_t *connector);

/* Sessions in use. */
void cc_register_instance(connectorchild_t *cc);
int cc_unregister_instance(connectorchild_t *cc);
void connector_registerinstance(connectorchild_t *cc);
void connector_unregisterinstance(connectorchild_t *cc);
void connector_instances_inuse(connector_t *connector, int *inuse, int *maxinuse);

/* Wake-ups and signals. */
void cc_wakeup(connectorchild_t *cc, int event);
void connector_wakeup(connector_t *connector, int event);
void cc_signalone(connectorchild_t *cc, void *arg);
void cc_signalreader(connectorchild_t *cc);
void cc_bounce(connectorchild_t *cc);
void connector_pause(connectorchild_t *cc, int seconds);
/* Holds the instance's session for delay: it takes no entry and writes no new request before
 * then (an SMSC's refusal for the rate). A hold never shortens one already running. */
void cc_hold_sending(connectorchild_t *cc, const struct timeval *delay);
/* Whether the session is held; left (may be NULL) gets the time still to wait. */
int cc_sending_held(connectorchild_t *cc, struct timeval *left);

/* Message defaults and conversions of a connector. */
extern int default_charcode_text; /* GENERAL DEFAULT_CHARCODE_TEXT, 0 when unset */
const char *connector_option_get(connector_t *connector, int key);
const char *connector_option_getnonnull(connector_t *connector, int key);
void connector_option_add(connector_t *connector, int key, const char *value);
void connector_option_addint(connector_t *connector, int key, int value);
void connector_option_delete(connector_t *connector, int key);
const char *connector_foption_get2(connector_t *connector, int key, int *len);
const char *connector_foption_get(connector_t *connector, int key);
const char *connector_foption_getnonnull(connector_t *connector, int key);
long connector_foption_getint(connector_t *connector, int key, long defval);
void connector_foption_add(connector_t *connector, int key, const char *value);
void connector_foption_addint(connector_t *connector, int key, int value);
void connector_foption_delete(connector_t *connector, int key);
const char *connector_qeoption_get2(connector_t *connector, QE *qe, int key, int *len);
const char *connector_qeoption_get(connector_t *connector, QE *qe, int key);
const char *connector_fqeoption_get2(connector_t *connector, QE *qe, int key, int *len);
const char *connector_fqeoption_get(connector_t *connector, QE *qe, int key);
long connector_fqeoption_getint(connector_t *connector, QE *qe, int key, long defval);
int connector_getprotocolid(connector_t *connector, QE *qe, int defval);
const char *connector_getprotocolid_string(connector_t *connector, QE *qe, int *len);
int connector_getpriovalue(connectorchild_t *cc, QE *qe, int lowvalue, int highvalue);
int connector_getcharcode(connector_t *connector, QE *qe);
int connector_formatmessage2(connector_t *connector, QE *qe, int src_charcode, int dest_charcode,
                             int allowed, mapping_type_t type, const char *msg, int len,
                             vbuf_t *out);
int connector_formatmessage_in(connectorchild_t *cc, QE *qe, const char *msg, int len);
void connector_formatmessage_out(connectorchild_t *cc, QE *qe, int src_charcode, int *dest_charcode,
                                 vbuf_t *out);
int recode_keep_it(int src_charcode, int allowed, mapping_type_t type);
char *connector_getkeyword(connector_t *connector, QE *qe, int *len);
int connector_automatictype(const char *address, int len);
int connector_getaddrton(connector_t *connector, QE *qe, int sourcedest, int inout,
                         const char *address);
int connector_getaddrnpi(connector_t *connector, QE *qe, int sourcedest, int inout,
                         const char *address);
void connector_setaddrton(connector_t *connector, QE *qe, int sourcedest, int inout, int value);
void connector_setaddrnpi(connector_t *connector, QE *qe, int sourcedest, int inout, int value);
const char *cc_get_inbound_vp(connectorchild_t *cc, int message_vp, int *vp);
void connector_checkvp(connectorchild_t *cc, QE *qe, int foundvp);
int connector_get_vp(connector_t *connector, QE *qe);
int connector_getdlrvalue(connectorchild_t *cc, QE *qe, int *forced);
typedef struct message_s message_t;
int qe_unpack(connectorthread_t *ct, QE *qe, message_t *message, int *status);
int connector_proxied_error(connectorchild_t *cc, int code, int defvalue, vbuf_t *errmess);

/* Address rules (forced and default values here; adaptation is built with its module). */
int connector_getaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *destination);
int mapping_apply(mapping_t *mapping, mapping_type_t type, const char *msg, int len, vbuf_t *out);
/* One prefix replacement of a REPLACEPREFIX list. */
typedef struct replace_s {
    vbuf_t *oldstr;
    vbuf_t *newstr;
} replace_t;
/* One entry of a mapping table: the bytes looked for and those put in their place. */
typedef struct mappingentry_s {
    vbuf_t *in;
    vbuf_t *out;
} mappingentry_t;
/* A loaded MAPPING file: the tables (mappingentry_t in file order) of each direction. */
struct mapping_s {
    pbuf_t *in;
    pbuf_t *out;
};
replace_t *replace_create(const char *oldstr, const char *newstr);
void replace_free(replace_t *replace);
void connector_replace_prefix(const replace_t *replace, vbuf_t *address);
void connector_formataddr(connector_t *connector, int msgtype, const char *force, const char *def,
                          vbuf_t *address, int removekey, pbuf_t *replacements, int requirekey,
                          sublist_t *rewrite);
/* 0 allowed, -1 refused; usertype 0 a sender, 1 a receiver. */
int connector_check_address(connectorchild_t *cc, const char *address, int usertype);
int connector_formatsource(connectorchild_t *cc, vbuf_t *source, int msgtype, int *forced);
int connector_formatdest(connectorchild_t *cc, vbuf_t *destination, int msgtype);
/* connector_setaddresses with the forced-source flag (set to 1 when a forced source applied). */
int connector_setaddresses2(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *destination,
                            int *forced);
/* 0; -1 key longer than 5; -2 a block without a number (or no room, restoring); -3 no room. */
int masquerade(const char *key, const char *text, int len, char *out, int *outlen);
int demasquerade(const char *key, const char *text, int len, char *out, int *outlen);
int qe_domasq(connector_t *connector, const char *address, int len, char *out, int *outlen);
int qe_dounmasq(connector_t *connector, const char *address, int len, char *out, int *outlen);
void qe_masq(connector_t *connector, vbuf_t *address);
void qe_unmasq(connector_t *connector, vbuf_t *address);
mapping_t *mapping_load(const char *filename);
void mapping_free(mapping_t *mapping);
void mappingentry_free(mappingentry_t *entry);
mappingentry_t *mapping_createentry(const char *from, const char *to);
/* Bytes put in buffer, or -1 for a field that does not parse. */
int mapping_parse(const char *field, vbuf_t *buffer);
/* Frees the address, failover and mapping settings, and with everything the pacer. */
void connector_clear_adaptation(connector_t *connector, int everything);

/* Statistics. */
qstats_t *qstats_create(void);
void qstats_free(qstats_t *stats);

/* Messages. From connector_handle_received and connector_routeto on the engine owns the
 * message (it frees it on every refusal). */
QE *connector_createqe(connectorchild_t *cc);
QE *connector_build_forward_delete_qe(connectorchild_t *cc, dlr_messageinfo_t *info, int ton,
                                      int npi);
int connector_setformattedaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source,
                                    vbuf_t *destination);
/* The report request to send with the message at sending time (a dlrvalue_t), or 0. */
int connector_dlrvalue(connectorchild_t *cc, QE *qe, vbuf_t *sourceaddr, vbuf_t *destaddr);
int connector_handle_received(connectorchild_t *cc, QE *qe, qeid_t *id, vbuf_t *statustext);
int connector_routeto(connectorchild_t *cc, QE *qe, int flags, connector_t *target, qeid_t *id);
void connector_terminateqe(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                           int errorcode);
void connector_delete_qe(connectorchild_t *cc, const char *id);
/* The caller owns the message it gets. */
QE *connector_queue_extractid_anywhere(const char *id, const char *username, int admin, int *status,
                                       connector_t **found, const char *connname);
void connector_plugin_dlr(connectorchild_t *cc, int func, dlrinfo_t *info);
void connector_plugin_result(connectorchild_t *cc, int func, QE *qe, int status, const char *text);
void qe_free(QE *qe);
void qe_free2(QE *qe, int unlink);
void qe_unlink(QE *qe);
void proxyentryinfo_free(proxyentryinfo_t *info);

/* Queues. */
int connector_add_to_user(connector_t *connector, QE *qe, int save, int isnew);
/* isnew for a new message whose sender hears the result: a save that fails leaves the entry
 * unqueued (-1) for the caller to refuse, instead of keeping it queued in memory. */
#define CONNECTOR_ADD_REFUSE_UNSAVED 2
int connector_load_one(QE *qe, const char *connname, int *save);
void orphans_foreach(void (*func)(QE *qe, void *arg), void *arg, int unlock);
int queues_loadfile(const char *dir, const char *filename, dirinfo_t *node);
int queues_insert(QE *qe);
int connector_queuesize(connector_t *connector, time_t now, int withstore);

/* Route status. */
void qeinfo_init(qeinfo_t *info);
void qeinfo_destroy(qeinfo_t *info);
/* B+tree order of route-status keys: shorter first, equal lengths by their bytes. */
int qeinfo_compare(const char *a, int lena, const char *b, int lenb);
void qeinfo_update(qeinfo_t *info, int status, QE *qe);
void routelog_updatestatus(const char *id, dlrinfo_t *info);

/* Connector configuration: CONNECTOR sections read into connectors. */

/* Bits of logdb_mask, by event (connector_event_t). */
#define CONNECTOR_LOGDB_CONNECT 0x3u
#define CONNECTOR_LOGDB_LOGIN 0xcu
#define CONNECTOR_LOGDB_MESSAGE 0x3ff0u
#define CONNECTOR_LOGDB_ALL 0xffffffffu

/* One configuration pass over the CONNECTOR sections. */
typedef struct creation_s {
    int disable_messagebody, disable_messageoption; /* GENERAL values */
    int pdulog, pdulogdb;                           /* GENERAL values, 0 or 1 */
    int update;                                     /* 1 when re-creating a running configuration */
    int test;                                       /* 1 in verify mode */
    int rc;                                         /* -1 once a section or keyword failed */
    time_t now;
    vbuf_t *smpptz, *logdb_events, *ucp_merr_to_mers_map, *ssl_keyfile, *ssl_password;
    dynconf3_t *dc3;
    connector_t *connector; /* the connector being configured */
    vbuf_t *vbuf;           /* scratch text of the reading functions */
} creation_t;

/* GENERAL ROUTEDLR (or NULL) and CONNECTORLOGDB, set at every pass. */
extern char *routedlr;
extern int connectorlogdb;

/* 0, or 1 for a verify pass (test 1) in which some section failed. */
int connector_createall(dynconf3_t *dc3, int update, int test);
void connector_createone(const char *name, conf_section_t *section, creation_t *ctx);
/* What would keep the connector sections of dc from running, checked before they are taken:
 * an unknown or missing PROTOCOL, an address a new or moved listener cannot bind. One
 * line per problem is appended to why; the number of problems. */
int connector_sections_precheck(dynconf3_t *dc, vbuf_t *why);
/* What a refresh did with a running connector's setting otherwise than reading it anew (a
 * listener moved to its new ADDRESS, a PROTOCOL or TYPE that waits for a restart): logged at
 * level, naming the connector, and kept for whoever asked for the refresh. */
void connector_refresh_note(int level, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* Appends the lines noted since the last call to out (NULL: drops them) and forgets them. */
void connector_refresh_notes_take(vbuf_t *out);
/* Keeps a line (ending in a line feed) for whoever asked for the refresh, without logging it:
 * for what the log says in other words already. */
void connector_refresh_notes_add(const char *line);
/* on 1: a refresh's pause of the threads and close of the sessions stop waiting (the daemon
 * is being stopped); 0 lets them wait again. */
void connector_refresh_cancel(int on);
void connector_reset_instances(connector_t *connector);
/* Direction bit 1: outgoing only, bit 2: incoming only; mask: bit (1 << protocol). */
int connector_valid_option(creation_t *ctx, conf_name_t key, int direction, int protomask);
int connector_outok(connector_t *connector, const char *text);
int connector_validprotocol(creation_t *ctx, connector_t *connector, const char *text, int mask,
                            const char *names);
void connector_set_flag(conf_section_t *section, conf_name_t key, int *word, int bit);
int connector_set_flag2(conf_section_t *section, creation_t *ctx, conf_name_t key, int direction,
                        int mask, int *word, int bit);
int connector_set_int2(conf_section_t *section, creation_t *ctx, conf_name_t key, int direction,
                       int mask, int *value);
void connector_update_if_set(conf_section_t *section, conf_name_t key, int *value);
int connector_set_vbuf(conf_section_t *section, conf_name_t key, vbuf_t **buf);
int connector_set_vbuf2(conf_section_t *section, creation_t *ctx, conf_name_t key, int direction,
                        int mask, vbuf_t **buf);
int connector_set_string(conf_section_t *section, creation_t *ctx, conf_name_t key, char **text);
int connector_set_string2(conf_section_t *section, creation_t *ctx, conf_name_t key, int direction,
                          int mask, char **text);
/* How many users files have stopped on a row they could not read since the process began:
 * start-up refuses to run with part of an account table. */
int connector_usersfile_failures(void);
int connector_set_option(conf_section_t *section, creation_t *ctx, conf_name_t key, int option);
int connector_set_option2(conf_section_t *section, creation_t *ctx, conf_name_t key, int direction,
                          int mask, int option);
int connector_set_foption(conf_section_t *section, creation_t *ctx, conf_name_t key, int option);

/* Set-up functions of the protocol drivers: fill the connector's function slots. */
void yoq_func_setup(connector_t *connector);
void http_func_setup(connector_t *connector);
void smtp_func_setup(connector_t *connector);
void cimd2_func_setup(connector_t *connector);
void smpp_func_setup(connector_t *connector);
void ucp_func_setup(connector_t *connector);
void ois_func_setup(connector_t *connector);
void gsm_func_setup(connector_t *connector);
void dll_func_setup(connector_t *connector);
/* The SMPP driver's UCP-to-SMPP status map of a connector: built-in rows, a UCP_TO_SMPP_MAP
 * file on top, freed when the connector is cleared. */
void populate_ucp_to_smpp_map(connector_t *connector);
int smpp_read_ucp_to_smpp_map(connector_t *connector, const char *filename);
void smpp_cleanup_connector(connector_t *connector);
/* The UCP driver's notification templates and code maps (set up while a UCP connector is
 * configured, its map keywords read over them, the network-error map once all connectors
 * are built); the readers give 0, or -1 when the file cannot be read. */
void ucp_load_maps(connector_t *connector, const char *merrfile);
/* Takes the GENERAL settings they are made from (before the connector sections are read). */
void ucp_general_settings(dynconf3_t *dc);
int ucp_read_esme_to_ec_map(connector_t *connector, const char *filename);
int ucp_read_smpp_nec_to_ucp_map(connector_t *connector, const char *filename);
int ucp_read_merr_to_mers_map(connector_t *connector, const char *filename);
void ucp_populate_network_tree(void);

/* Parsers of composite settings (connector-parse.cpp). */

/* One rule of a retry scheme. */
typedef struct retryinfo_s {
    int level; /* 0 connection, 1 message */
    int command_low, command_high;
    int error_low, error_high;
    int retrytime;
    int connects;
    int maxsleep;
    int maxconnects; /* not used */
    int flags;       /* RETRYINFO_ flags */
    struct timeval holddelay;
} retryinfo_t;

#define RETRYINFO_RETRY 0x1
#define RETRYINFO_DOMAIN 0x2
#define RETRYINFO_FAILEDCONNECT 0x4
#define RETRYINFO_ANY_ERROR 0x4000
#define RETRYINFO_ANY_COMMAND 0x8000

/* 0, or -1 for a line of fewer than three fields. */
int connector_retryscheme_load_line(list_t *list, const char *line);
int connector_retryscheme_load(list_t *list, const char *filename);
/* A new rule list from the files (vbuf_t names) in order. */
list_t *connector_retryscheme_loadlist(pbuf_t *filenames);
void connector_retryscheme_destroy(list_t *list);
/* 1 when the rule matches the key's level, command (command_low) and error (error_low). */
int connector_match_retryinfo(const retryinfo_t *rule, const retryinfo_t *key);
/* The LOGDB_EVENTS mask of a comma-separated word list; 0 when no word is known. */
unsigned connector_parse_logdb_events(const char *text);
/* ADDRESS and SUBADDRESS into ctx->connector; 0, or -1 when the section must fail. */
int connector_setaddress(conf_section_t *section, creation_t *ctx, int *tls_wanted);
/* Owned names (zot_free), or NULL when the text holds none. */
pbuf_t *connector_parsedomains(const char *text);
/* One rule per value (vbuf_t), or NULL for none. */
sublist_t *connector_parseregexplist(pbuf_t *values);
/* The values joined as (v1)|(v2)... into one anchored pattern, or NULL. */
pcre2_code *connector_compile_regexplist(connector_t *connector, pbuf_t *values);
int connector_parse_charcode(connector_t *connector, const char *keyword, const char *text);
/* Releases what the section reading set (from connector_clear); without everything the
 * endpoint (full_url, url, urlhost, address, subaddress) and the TLS context stay. */
void connector_clear_settings(connector_t *connector, int everything);
/* One partner of a PROXY / PROXYRAW list; connector is filled when first resolved. */
typedef struct proxyentry_s {
    char *name;
    connector_t *connector;
} proxyentry_t;
/* Mode marks of proxyconfig_t.flags. */
#define PROXYCONFIG_LB 2
#define PROXYCONFIG_SEVERAL 4
#define PROXYCONFIG_RAW 8
#define PROXYCONFIG_MULTI 16
struct proxyconfig_s {
    int next; /* the partner to try next */
    int flags;
    mutex_t *lock;
    pbuf_t *entries; /* proxyentry_t, owned */
};
/* A new partner list, or NULL for an empty text. */
proxyconfig_t *proxy_parse(const char *text);
void proxyconfig_free(proxyconfig_t *config);
void proxyentry_free(proxyentry_t *entry);
/* The replacements (replace_t) of every value (vbuf_t) in order, freed with
 * connector_clear_replacements, or NULL when there are none. */
pbuf_t *connector_parsereplacelist(pbuf_t *values);
void connector_parsereplaceentry(pbuf_t *list, const char *value);
/* LOCALIPS: ipaccess_t rules (possibly none), or NULL on a parse error. */
pbuf_t *connector_parseips(const char *text);
/* One slot per name (vbuf_t), NULL where no pool has that name; NULL for no names. */
pbuf_t *connector_findsatpools(connector_t *connector, pbuf_t *names);

/* Intake and routing. */
/* GENERAL settings of intake and routing, read at each refresh. */
typedef struct connector_engine_settings_s {
    int maxtotalqueuesize;      /* MAXTOTALQUEUESIZE, -1 none */
    int maxtotalqueuesize_soft; /* MAXTOTALQUEUESIZE_SOFT, -1 none */
    int noexpire;               /* NOEXPIRE */
    char *routedlr;             /* ROUTEDLR, or NULL; owned by the settings */
    routelist_t *routelist;     /* ROUTING, or NULL */
} connector_engine_settings_t;
/* get hands out a copy whose texts the caller releases with connector_engine_settings_release. */
void connector_engine_settings_get(connector_engine_settings_t *out);
void connector_engine_settings_release(connector_engine_settings_t *s);
void connector_engine_settings_set(const connector_engine_settings_t *in);
/* The ROUTING list last set, without a copy of the other settings. */
routelist_t *connector_engine_routelist(void);
void connector_totalqueuesize_init(void);
void connector_totalqueuesize_clear(void);
int connector_autowap_compile(connector_t *connector);
void connector_autowap_free(connector_t *connector);
void connector_get_qe_username(connectorchild_t *cc, QE *qe);
int connector_should_create_dlr(connectorchild_t *cc, QE *qe);
int connector_should_create_dlr2(connectorchild_t *cc, int qedlr);
void connector_parse_message(connectorchild_t *cc, QE *qe);
void connector_autowap(connectorchild_t *cc, QE *qe);
int connectors_totalqueuesizeexceeded(connector_t *connector, connectorthread_t *ct);
int cc_check_credits(connectorchild_t *cc);
/* Address rules of a received message (forced and default values in this form): 0, 8 bad
 * destination, 9 bad source. */
int connector_setaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *destination);
void qstats_inc(qstats_t *stats, time_t now);
void throttle_control_cc(connectorchild_t *cc);
/* A decoded message record taken in: the entry built from it (or NULL with *ret the code:
 * a credit code, 8, 9, 11, 15 or 17), and intake of it with the before_receive plugins. */
QE *connector_message_to_qe(connectorchild_t *cc, message_t *message, qeid_t *id, int *ret);
int connector_handle_message(connectorchild_t *cc, message_t *message, qeid_t *id);

/* The enqueue flags intake passes: 5 for report messages, 1 otherwise. The entry is taken. */
int connector_doroute(connectorchild_t *cc, QE *qe, int flags, qeid_t *id);
int connector_doroute2(connectorchild_t *cc, QE *qe, int flags, qeid_t *id);
/* connector_doroute2 in a route worker, for an entry another session received and queued. */
int connector_doroute_unrouted(connectorchild_t *cc, QE *qe, int flags);
connector_t *connector_xroute2(connectorchild_t *cc, QE *qe, int flag, int *err);
connector_t *connector_xroute(connectorchild_t *cc, QE *qe, int flag);
connector_t *connector_route2(connector_t *connector, QE *qe, int flag);
connector_t *connector_follow_redirect(connectorchild_t *cc, connector_t *target, QE *qe);
/* Releases the settings of intake and routing (part of clearing a connector). */
void connector_clear_routing(connector_t *connector);
connector_t *connector_get_routing_target(connectorchild_t *cc, QE *qe, const char *name, int *err);
typedef struct pluginresponse_s pluginresponse_t;
typedef struct pluginusage_s pluginusage_t;
/* The argument of the plugin calls at one plugin point. */
typedef struct pluginarg_s {
    int ret;
    struct pluginrequest_s *request;
    pluginresponse_t **responsep;
    char *route;
    char *route_data;
} pluginarg_t;
void pluginarg_init(pluginarg_t *arg, int function, connectorchild_t *cc);
void pluginarg_destroy(pluginarg_t *arg);
void connector_plugincall(pluginusage_t *plugin, pluginarg_t *arg);
int connector_plugin(connectorchild_t *cc, int function, QE *qe, pluginresponse_t **responsep);
char *connector_plugin_route(connectorchild_t *cc, QE *qe, int *errorcode);
int connector_call_single_plugin(connectorchild_t *cc, pluginusage_t *plugin, int function, QE *qe,
                                 pluginresponse_t **responsep);

/* ---- Splitting, pending operations, responses and the connector logs ---- */

/* One protocol operation's share of an entry: its text, header and prepared addresses. */
typedef struct qepdu_s {
    int charcode; /* code of msg: 1 GSM-7, 2 8-bit, 3 ISO-8859-1, 4 UCS-2, 16 numeric, 32 UTF-8 */
    int seqno;    /* part number from 1 */
    int dlr;      /* report request (dlrvalue_t); only the first PDU asks */
    QE *qe;       /* not owned */
    udh_t *udh;   /* owned, or NULL */
    vbuf_t sourceaddr;
    vbuf_t destaddr;
    vbuf_t msg; /* on msgbuf while it fits */
    char msgbuf[256];
    int flags; /* QEPDU_FLAG_NOT_PERSISTED */
} qepdu_t;

/* Bit of qepdu_t.flags: the text came from MESSAGE_NOT_PERSISTED. */
#define QEPDU_FLAG_NOT_PERSISTED 0x1

/* The concatenation reference shared by every connector, under refno_lock. */
extern int refno;
extern mutex_t *refno_lock;

qepdu_t *qepdu_create(void);
void qepdu_free(qepdu_t *pdu);
void qepdu_free_ptr(qepdu_t **pdu);
/* 0, or 11 when a mail body cannot be parsed; msgflags bit 0x1: MESSAGE_NOT_PERSISTED. */
int cc_get_message_body_to_send(connectorchild_t *cc, QE *qe, int msgtype, vbuf_t *out,
                                int *charcode, int *msgflags);
/* Appends the entry's PDUs to list (which owns them); 0 or a result code (8, 9, 11, 15, 18
 * or a SAT code). event (may be NULL) becomes CONNECTOR_EVENT_REJECT for 11 and 18. */
int connector_split(connectorchild_t *cc, pbuf_t *list, QE *qe, int *event);

/* Bits of oppending_t.flags, set by the drivers. */
#define OP_FLAG_MESSAGE 0x1  /* submit, deliver, report, replace: paced, then MSGDELAY */
#define OP_FLAG_REQUEST 0x2  /* expects a response: windowed and recorded as outstanding */
#define OP_FLAG_ACTIVITY 0x4 /* writing it counts as activity (lastop) */
#define OP_FLAG_ENDS_QE 0x8  /* no response awaited: the entry ends when written */
#define OP_FLAG_LOGIN 0x10
#define OP_FLAG_LOGOUT 0x20 /* never held back by the window */

/* An encoded operation waiting to be written by the session's writer. */
typedef struct oppending_s {
    int flags;
    int trn;
    time_t timestamp;
    unsigned long operation;
    qepdu_t *qepdu; /* the PDU it carries, or NULL */
    /* Called once the bytes are on the connection, or when the operation is dropped. */
    void (*after_write)(void *arg);
    void *after_write_arg;
    /* A reply's flush mark as it was handed to the writer (ldb_flush_mark): the records it
     * answers for were held before. Unmarked, the mark is taken as it joins a write. */
    long ldb_mark;
    int marked;
    vbuf_t vbuf; /* the encoded bytes, on databuf while they fit */
    char databuf[4096];
} oppending_t;

/* Bits of opsent_t.flags. */
#define OPSENT_FLAG_LOGIN 0x1
#define OPSENT_FLAG_LOGOUT 0x2

/* A written request awaiting its response. */
typedef struct opsent_s {
    int flags;
    int trn;
    time_t created; /* monotonic seconds when written */
    time_t expires; /* created + OPSENTEXPIRES */
    unsigned long operation;
    qepdu_t *qepdu; /* owned, or NULL */
    profiling_t profdata;
} opsent_t;

/* Selection of outstanding records: trn -1 any, now 0 any; extracted receives them. */
typedef struct opsent_info_s {
    int trn;
    time_t now;
    pbuf_t *extracted;
} opsent_info_t;

/* The adaptive window of an instance (WINDOWSIZE "auto"). */
struct wsinfo_s {
    int ws;    /* current window, 1 to 99 */
    int wsmax; /* highest window reached */
    int delta; /* +1 or -1: direction of the next change */
    int nops;  /* responses in the running measurement */
    int start_msecs;
    time_t start; /* monotonic start of the measurement; 0 none */
    int mps[100];
    int usage[100];
};
typedef struct wsinfo_s cc_windowsize_t;

/* An entry on an instance, for the tests that pick its operations. */
typedef struct qe_select_s {
    connectorchild_t *cc;
    QE *qe;
} qe_select_t;

oppending_t *oppending_create(void);
void oppending_free(oppending_t *op);
int ct_add_pending(connectorthread_t *ct, oppending_t *op);
void cc_add_pending(connectorchild_t *cc, oppending_t *op, int event);
/* Replies (no requests) handed to the writer together, in their order, as cc_add_pending
 * would one by one: one hold of the replies' lock and one wake-up for all of them. */
void cc_add_pending_replies(connectorchild_t *cc, oppending_t *const *ops, int n, int event);
int connector_send_pending(connectorthread_t *ct, oppending_t *op, int checkwindow);
int connector_send_pendings(connectorthread_t *ct, pbuf_t *list, int *close_afterwards,
                            int *activity, int max);
int connector_send_replies(connectorthread_t *ct);
int cc_opssent_append(connectorchild_t *cc, opsent_t *ops);
opsent_t *connector_queue_extractopsent(connectorchild_t *cc, int trn, int ok);
void opsent_free(opsent_t *ops);
void opsent_info_init(opsent_info_t *info, int trn, time_t now);
void opsent_info_destroy(opsent_info_t *info);
int cc_save_opsent(void *ops, void *info);
void cc_foreach_pending(connectorchild_t *cc, int (*test)(oppending_t *op, void *arg), void *arg);
void cc_remove_qe_from_pending(connectorchild_t *cc, QE *qe);
int clear_same_qe(void *ops, void *info);
int cc_trninc(connectorchild_t *cc);
cc_windowsize_t *cc_windowsize_init(connectorchild_t *cc, int flags);
void ct_update_windowsize(connectorthread_t *ct, opsent_t *ops);
/* 0 sent, a result code, or -1: the session had ended before the entry was written and the
 * entry went back to its queue untried. */
int connector_send(connectorthread_t *ct, QE *qe, int *event, vbuf_t *errortext);
void qe_lock(QE *qe);
void qe_unlock(QE *qe, connectorthread_t *ct);
int connector_ccops_expired(connectorthread_t *ct);
/* As connector_ccops_expired; *what (when given) tells what expired: one of the CC_END_
 * texts, the logout before an entry's request, that before a keep-alive, that before a login. */
int connector_ccops_expired2(connectorthread_t *ct, const char **what);
/* The periodic line of a session closed for a request that got no answer within
 * OPSENTEXPIRES. */
void cc_periodic_expired(connectorchild_t *cc);
void cc_count_outstanding(connectorchild_t *cc, int *count);
int cc_waiting_requests(connectorchild_t *cc);
int cc_outstanding_requests(connectorchild_t *cc);
int cc_socket_closed(connectorchild_t *cc);

/* Response matching and the outcome of a sent entry. */
#define CONNECTOR_EVENTFLAG_SUCCESS 0x1000000
#define CONNECTOR_EVENTFLAG_NOT_CONNECT 0x2000000
#define CONNECTOR_EVENTFLAG_MERGED_PART 0x4000000
/* The failure's event line is in the connector's log already (a connect's, per address). */
#define CONNECTOR_EVENTFLAG_LOGGED 0x8000000

/* smscid: the id the SMSC gave the message; NULL when the answer carries none, "" when an
 * answer that should name the message left its id empty (warned about when a receipt is due). */
int connector_handle_response(connectorthread_t *ct, int trn, unsigned long operation, int status,
                              const char *smscid, int respstatus, const char *errortext,
                              int op_may_be_deleted);
int connector_after_send(connectorthread_t *ct, QE *qe, unsigned long operation, int status,
                         const char *errortext, int eventflags);
int connector_qrp_status_after_send(connectorthread_t *ct, int eventflags);
int connector_plugin_before_send2(connectorchild_t *cc, QE *qe);

/* The connector event log and PDU log. Record flags: */
#define LOGDATA_FLAG_OK 0x1
#define LOGDATA_FLAG_ORPHANED 0x2
#define LOGDATA_FLAG_DLR 0x4
#define LOGDATA_FLAG_NOTIFICATION 0x8
#define LOGDATA_FLAG_BEGIN 0x10
#define LOGDATA_FLAG_END 0x20
#define LOGDATA_FLAG_QUERY 0x40
#define LOGDATA_FLAG_DELETE 0x80
#define LOGDATA_FLAG_MODIFY 0x200

struct logdata_t {
    int errcode;
    int flags;
    const char *reason; /* not owned; "" counts as none */
    QE *qe;
    qepdu_t *qepdu;
    vbuf_t *udhbuf; /* owned */
    vbuf_t notebuf; /* on notedata: the head of the line, the SQL reason column */
    char notedata[1024];
};

extern const char *const connectorevents[16];

logdata_t *logdata_create2(int flags, int errorcode, const char *reason);
void logdata_free(logdata_t *data);
void connector_log_qepdu(connectorchild_t *cc, qepdu_t *pdu, logdata_t *data);
void logdata_printon(connectorchild_t *cc, logdata_t *data, int event, const char *timebuf,
                     vbuf_t *line);
void logdata_print_option(connectorchild_t *cc, QE *qe, struct qrp_option *option, vbuf_t *line);
void logdata_savedb(connectorchild_t *cc, logdata_t *data, int event, time_t now);
int connector_logpdu(connectorchild_t *cc);
void connector_logpdu_connection(connectorchild_t *cc, int event, int incoming, int error,
                                 const char *remoteip, const char *sockaddr, const char *port,
                                 const char *tlsversion);
void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const char *operation, const char *pdu);
int connector_get_loglevels(connector_t *connector, int *dlrlevel);
int connector_logcheck(connector_t *connector, int flags);
/* connector_logcheck inline, for callers that test a line's level before making it: the levels
 * are read whole without the connector's lock (a line that is off costs no call). */
static inline int connector_log_wanted(const connector_t *connector, int flags) {
    if (!connector) return 1;
    int level = XLOG_FACILITY(flags) == XLOG_FAC_DLR
                    ? __atomic_load_n(&connector->dlr_loglevel, __ATOMIC_RELAXED)
                    : __atomic_load_n(&connector->loglevel, __ATOMIC_RELAXED);
    return level >= XLOG_LEVEL(flags);
}

/* The operation of an entry that failed before any PDU went out. */
#define QRP_SMSCOP_BEFORESEND 0xFFFF

/* Pacing and transaction counts. */
typedef enum throttle_type_e { THROTTLETYPE_SEND = 0, THROTTLETYPE_RECEIVE = 1 } throttle_type_t;
#define THROTTLE_RECEIVE THROTTLETYPE_RECEIVE
#define THROTTLE_SEND THROTTLETYPE_SEND
void throttle_control(throttle_t *throttle, int direction, const char *name);
void qstats_inc2(qstats_t *stats, int n, time_t now);
/* State of a run of holds of a throttle. */
typedef enum throttle_state_e {
    THROTTLE_NOT = 0,
    THROTTLE_ACTIVE = 1,
    THROTTLE_LOGGED = 2
} throttle_state_t;
typedef enum qstats_duration_e {
    DURATION_1MIN = 1,
    DURATION_5MIN = 5,
    DURATION_15MIN = 15
} qstats_duration_t;
typedef struct throttle1_s throttle1_t; /* the pacer of one direction */
/* A rate of 0 to 1999 messages per second (0: one every two seconds) makes a pacer; any other
 * rate none. throttle_create gives NULL when both rates are -1. */
throttle_t *throttle_create(int receive_rate, int send_rate);
throttle_t *throttle_create0(void);
throttle_t *throttle_setspeed(throttle_t *throttle, int direction, int rate);
void throttle_setspeed2(throttle_t *throttle, int receive_rate, int send_rate);
/* An unchanged rate keeps its pacer and the pacer's history. */
throttle_t *throttle_update(throttle_t *throttle, int receive_rate, int send_rate);
int throttle_getspeed(throttle_t *throttle, int direction);
void throttle_check(throttle_t *throttle, int direction, const char *connector, const char *user);
void throttle_destroy(throttle_t *throttle);
void throttle_log_reset(throttle_t *throttle);
void throttle_build_typebuf(vbuf_t *label, const char *connector, const char *user);
throttle1_t *throttle1_create(int rate);
void throttle1_free(throttle1_t *pacer);
/* Milliseconds to wait; books the slot for now plus that wait. */
int throttle1_pause_required(throttle1_t *pacer, const struct timeval *now);
void throttle1_increase_time(struct timeval *tv, int msecs);
void qstats_check(qstats_t *stats, time_t now);
void qstats_check_locked(qstats_t *stats, time_t now);
void qstats_rotate(qstats_t *stats, time_t now);
/* Transactions per second over 1, 5 or 15 minutes (qstats_duration_t). now is monotonic
 * seconds (get_timing_secs), the clock the counts are kept by; wall-clock time makes every
 * average 0. */
double qstats_calc_average(qstats_t *stats, int duration, time_t now);
void qstats_get(qstats_t *stats, int *current, int *past, time_t *starttime);

/* What the window uses of the other parts of the engine. */
int charcode_other(int charcode, int defcharcode);
int connector_plugin_before_send(connectorchild_t *cc, QE *qe, vbuf_t *errormessage);
void connector_gentleclose(connectorchild_t *cc);

/* Minimal until the retry scheme, pacing and requeueing land. */
int connector_retry_or_terminate(connectorchild_t *cc, QE *qe, unsigned long operation, int event,
                                 int eventflags, int status, const char *errortext);
void connector_terminateqe2(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                            int errorcode, const char *errortext);
void connector_retryqe(connectorchild_t *cc, QE *qe);

/* ---- Failure, retry scheme and completion; connect, login and disconnect ---- */

/* Outcome flags of an event handed to completion (also known to the window's code). */
#define CONNECTOR_EVENTFLAG_SUCCESS 0x1000000
#define CONNECTOR_EVENTFLAG_NOT_CONNECT 0x2000000
#define CONNECTOR_EVENTFLAG_MERGED_PART 0x4000000
/* The failure's event line is in the connector's log already (a connect's, per address). */
#define CONNECTOR_EVENTFLAG_LOGGED 0x8000000

/* Bits of QE.flags read by completion and retry. */
#define QE_FLAG_PROXIED 0x10

/* Global REFRESH_SLEEP: seconds a connector waits for closed sockets before it connects or
 * accepts again; 0 none. */
extern int refresh_sleep;

void connector_update_retries(connectorchild_t *cc, int level, int command, int status);
int connector_retry_or_terminate(connectorchild_t *cc, QE *qe, unsigned long operation, int event,
                                 int eventflags, int status, const char *errortext);
void connector_handle_failed(connectorchild_t *cc, int event, int eventflags, int status);
void connector_handle_maxfailed(connectorchild_t *cc);
void connector_update_and_fail(connectorchild_t *cc, QE *qe, int level, int event, int flags,
                               int status);
void retryornotbusy(QE *qe, connectorchild_t *cc);
void connector_mark_fail(connectorchild_t *cc, QE *qe, int level, int event, int status);
void connector_terminateqe2(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                            int errorcode, const char *errortext);
void connector_terminateqepart(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                               int errorcode, const char *errortext);
int connector_generate_dlr(connector_t *connector, QE *qe, int status);
void connector_clear_connect_qe(connectorchild_t *cc);

/* What becomes of queued entries outside sending (thin for now: see the functions). */
void connector_retryqe(connectorchild_t *cc, QE *qe);
/* The number of entries handed back. */
int connector_ccops_flush(connectorchild_t *cc);
void connector_clear_queue(connectorchild_t *cc);
void connector_reroute_queue(connector_t *connector, int orphan_unknown);
/* Expiry, reroute and hand-back records. */
typedef struct expire_rec_s {
    time_t now;      /* the current second */
    time_t earliest; /* earliest remaining expiry, 0x7fffffff for none */
    pbuf_t *expired; /* QE taken out */
} expire_rec_t;
typedef struct reroute_arg_s reroute_arg_t;
typedef struct cc_delete_pending_s cc_delete_pending_t;
int checkqeexpire(QE *qe, expire_rec_t *rec);
void queue_checkexpire(list_t *list, expire_rec_t *rec);
void connector_doexpire(QE *qe, connectorchild_t *cc);
void connector_checkexpire(void);
connector_t *connector_failover_target(connector_t *connector);
int connector_reroute_qe(QE *qe, reroute_arg_t *rec);
void connector_reroute_queue2(connector_t *connector, reroute_arg_t *rec);
int cc_delete_pending(oppending_t *op, void *arg);
void cc_delete_pending_qe(cc_delete_pending_t *rec, QE *qe);

int connector_connect2(connectorthread_t *ct, url_t *url, QE *qe, int url_from_message);
int connector_connect_ct(connectorthread_t *ct);
int connector_connectqe(connectorthread_t *ct, QE *qe);
int connector_connecturl(connectorthread_t *ct, url_t *url);
/* host and port receive the peer connected to (owned by the caller, may be NULL). */
int ct_make_connection(connectorthread_t *ct, url_t *url, vbuf_t *host, vbuf_t *port,
                       int url_from_message);
/* One connect to url for url_perform: 0, -1 on failure, URL_GIVEN_UP when the instance was
 * told to stop during it (the address's breaker is left as it was). */
int ct_make_connection_url(url_t *url, void *arg);
int cc_start_ssl(connectorchild_t *cc, url_t *url, const char *host, QE *qe, vbuf_t *tlsversion,
                 int url_from_message);
void connector_connect_error(connectorchild_t *cc, QE *qe, int event, int flags, int status);
void connector_gentleclose(connectorchild_t *cc);
/* The same for the entries of driver-library messages (message_t, pbuf_t of them): each
 * entry goes back to a queue and the message no longer refers to it. */
void message_retryornotbusy(message_t *message, connectorchild_t *cc);
void connector_connect_error_list(connectorchild_t *cc, pbuf_t *messages, int event, int flags,
                                  int status);

/* What completion and sessions use of the parts still to come. */
void connector_queue_delete(connectorchild_t *cc, QE *qe);
void access_chargemore(connectorchild_t *cc, QE *qe);
void proxy_disconnect_me(connectorchild_t *cc);
void cc_closereader(connectorchild_t *cc);
int connector_checkrefresh(connectorchild_t *cc, int isreader);

/* ---- Instance threads, accept and the reader, session decisions, sending the next entry ---- */

/* Starting and running instances. Thread bodies return 1 (the thread table joins them). */
void connector_start_threads(void);
int connector_register_incoming(connector_t *connector);
int connector_register_outgoing(connector_t *connector);
int connector_work_incoming(void *cc, zotthread_t *entry);
int connector_work_outgoing(void *cc, zotthread_t *entry);
void ct_incoming_loop(connectorthread_t *ct);
void ct_outgoing_loop(connectorthread_t *ct);
int connector_check(connectorchild_t *cc);
int cc_lock_connector(connectorchild_t *cc);
void protocol_server(connectorchild_t *cc);
/* Whether an incoming connector of the protocol is served by the HTTP server (HTTP, MM1,
 * EAIF, MM7, PAP, CMGPAP). */
int connector_protocol_http_served(int protocol);
void connector_sms_serve(connectorthread_t *ct);
void ct_update_for_incoming(connectorthread_t *ct, int *dobreak, int *docontinue);
void ct_update_for_outgoing(connectorthread_t *ct, int *dobreak, int *docontinue);
/* The head of a driver's outgoing instance loop: -1 the instance ends; 0 it is held (the
 * 100 ms pause already taken) and looks again; 1 it works a turn. */
int ct_outgoing_step(connectorthread_t *ct);
void connector_reroute_if_needed(void);

/* Accept and the reader. cc_poll: 0 accepted, -1 nothing, > 0 ready but unusable. */
int cc_poll(connectorchild_t *cc, int timeout, int *unlocked);
int connector_checknet(int fd, connectorchild_t *cc, int *unlocked);
/* 1 when the peer (cc->remoteaddr, text ip) may connect; else 0 and *level the log level. */
int cc_is_remote_address_ok(connectorchild_t *cc, int *level, const char *ip);
void cc_log_no_access(connectorchild_t *cc, int level, const char *ip, const char *port);
void connector_start_reader(connectorthread_t *ct);
int connector_reader(void *cc, zotthread_t *entry);
int ct_handle_unbind(connectorthread_t *ct);
int ct_checkrefresh(connectorthread_t *ct, int isreader);
int connector_reader_has_failed(connectorthread_t *ct);

/* Connect, keep-alive, poll and disconnect decisions of a session turn. */
int connector_should_connect_now(connectorthread_t *ct, QE **qep, domaininfo_t **domain);
int connector_connect_if_needed(connectorthread_t *ct, int isidle, int *dobreak);
int connector_usedomain(connectorthread_t *ct, domaininfo_t *domain);
void ct_keepalive(connectorthread_t *ct);
int check_pollreceive(connectorthread_t *ct, int checkonly, void *arg);
int connector_timedout(connectorthread_t *ct);
int connector_should_disconnect(connectorthread_t *ct);
int connector_disconnect_if_needed(connectorthread_t *ct, int *dobreak);
int connector_logout_outgoing(connectorthread_t *ct);
int connector_checktimeout(connectorthread_t *ct);
int connector_handle_expired(connectorthread_t *ct);
int connector_maxfailsleep(connectorthread_t *ct);
/* A writer's turn collects what it writes (ct_batch_begin) and sends it in one write
 * (ct_batch_flush, also before the turn sleeps; ct_batch_end closes the turn's batch). A
 * connector that paces its messages (MSGDELAY, throughput) writes each one at once. The flush
 * returns 0, -1 (a short write) or -2 (the connection is closed); requests that did not go out
 * hand their entries back to their queues. ct_batch_open: whether this thread's turn collects
 * (and its write has not failed). */
void ct_batch_begin(connectorthread_t *ct);
int ct_batch_flush(connectorthread_t *ct);
int ct_batch_end(connectorthread_t *ct);
int ct_batch_open(connectorthread_t *ct);
/* A reader taking the frames of one read holds the instance's wake-ups (cc_hold_wakeups) and
 * gives the last one owed when done (cc_release_wakeups); with a session state machine every
 * event goes at once. */
void cc_hold_wakeups(connectorchild_t *cc);
void cc_release_wakeups(connectorchild_t *cc);
/* While wake-ups are held, an entry whose last PDU is answered is completed when the reader
 * releases them, after the writer has been woken. A frame of the same read that brings
 * something else (a received message, a report) completes them first, so that an entry is
 * always done before what follows its answer is taken. */
void cc_complete_answered(void);
/* The after-write calls of operations written or dropped by this thread. A write can happen
 * under an entry's lock, so they wait for a point that holds none: the start and end of a
 * writer's turn (ct_batch_begin, ct_batch_flush, ct_batch_end), the end of a reader's read
 * and the end of an instance. */
void cc_run_after_writes(void);
/* The flush mark an entry joining a queue now carries (ldb_flush_mark): what its sender must
 * have written out first. Inside the after-write calls of a turn's write it is 0: what those
 * calls queue depends on records held before the write's replies joined it, and the write
 * waited for those. */
long cc_entry_mark(void);

/* The intake of one read (connector-intake.cpp). While open on a reader, an entry taken in
 * joins its queue only once the reply that follows it is on the connection, so that nothing
 * about an entry (a report) can overtake its answer. On an SMPP session the read's entries are
 * stored in one store write batch committed at the end of the read, and the read's replies
 * are held until then (a failed batch turns its status-0 replies into errors); other sessions
 * store each entry at once and their replies go out as they come. */
void connector_intake_begin(connectorthread_t *ct);
void connector_intake_end(connectorthread_t *ct);
/* 1 while an intake is open on this thread that holds its replies until its end. */
int connector_intake_holds_replies(void);
/* 1 when the open intake took the entry for target (*rc: 0, or 1 when it could not be stored
 * and is kept in memory), else 0 and the caller queues it. */
int connector_intake_defer(connector_t *target, QE *qe, int *rc);
/* A new message the store could not keep, refused to its sender: what was made for it (its
 * report record, its stored record, its route-log state) is undone and the entry freed. */
void connector_refuse_unstored(connectorchild_t *cc, connector_t *target, QE *qe);
/* 1 when the open intake of cc holds the reply until its end. */
int connector_intake_hold_reply(connectorchild_t *cc, oppending_t *op);
/* Joins the after-write call (next, next_arg) into the one due before it (fn, arg) when both
 * hand a read's entries to their queues: 1 when joined (next_arg is then taken and freed),
 * else 0. The entries of several reads written in one write then join their queues together,
 * in the order read. */
int connector_intake_join_after(void (*fn)(void *), void *arg, void (*next)(void *),
                                void *next_arg);
/* A driver names the entry it just made with a new id (NULL when done with it). The first
 * connector_intake_take_new(qe) on this thread answers 1 for it, and its report record is
 * then made without first looking for one under its id; connector_intake_is_new asks the same
 * without taking the mark (its route-status record is made the same way). */
void connector_intake_mark_new(QE *qe);
int connector_intake_take_new(const QE *qe);
int connector_intake_is_new(const QE *qe);
/* The same mark for a caller that puts back the one it found (returned) when done. */
const QE *connector_intake_swap_new(const QE *qe);

/* Runs fn(arg) on this thread once the entries taken in by the intake under way on it are
 * written (at connector_intake_end, after their store, also when it failed); 0 when no intake
 * is under way on this thread, and the caller does the work itself. */
int connector_intake_after_store(void (*fn)(void *), void *arg);

/* The side lanes of an outgoing reader (connector-lane.cpp): requests the reader hands over
 * (receipts) are taken in and answered by threads of their own, each read's requests only
 * after the answers read before them are completed. A request goes to the lane of its key:
 * requests of one key are taken in in the order read, those of different keys in any order.
 * The reader opens them (cc_lane_open) before its first read and hands what it posted during
 * a read over at the read's end (cc_lane_release); cc_lane_post is 1 when a lane took the
 * request (the function runs on that lane with the bytes), 0 when the caller must handle it
 * itself (no lanes on this thread for cc). cc_lane_owed counts requests handed over and not
 * yet handled, over all lanes; cc_lane_close hands over the rest, waits until all are handled
 * and ends the lanes. All are calls of the reader's thread. */
typedef void (*cc_lane_func_t)(connectorthread_t *ct, const void *bytes, int len);
void cc_lane_open(connectorchild_t *cc);
/* How many lanes readers start from now on (bounded by the machine's cores); 0: the built-in
 * number. */
void cc_lane_set_count(int n);
int cc_lane_post(connectorchild_t *cc, cc_lane_func_t fn, const void *bytes, int len, unsigned key);
/* The same for a request the reader has made into an object: when a lane took it (1), fn runs
 * on that lane with obj and free(obj) follows; when 0, obj stays the caller's. */
typedef void (*cc_lane_obj_func_t)(connectorthread_t *ct, void *obj);
int cc_lane_post_obj(connectorchild_t *cc, cc_lane_obj_func_t fn, void *obj, void (*free)(void *),
                     unsigned key);
void cc_lane_release(connectorchild_t *cc);
int cc_lane_owed(connectorchild_t *cc);
void cc_lane_close(connectorchild_t *cc);

/* Sending the next entry, hold, route workers. */
int connector_queue_message(connectorthread_t *ct, int *docontinue);
int connector_send_all_messages(connectorthread_t *ct, int *do_break);
int ct_send_qe(connectorthread_t *ct, QE *qe);
int connector_hold(connectorchild_t *cc, connector_t *connector, int hold);
int connector_routeworker(void *cc, zotthread_t *entry);
/* Splits a received entry into one entry per PDU when the connector has PRE_SPLIT (else
 * appends it unchanged) onto list (QE *); 0 or the split's result. connector_pre_split then
 * checks the sender's credit for the number of entries. */
int connector_pre_split_to_pbuf(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest,
                                pbuf_t *list);
int connector_pre_split(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest, pbuf_t *list,
                        int *event);
/* The keyed receive throttles of an entry, then the wait they ask for; a throttling verdict. */
struct throttling_result_s;
int cc_throttle_in(connectorchild_t *cc, QE *qe, struct throttling_result_s *result);
/* The loop of a ROUTE connector: its queued entries go back to intake. */
void router_serve(connectorthread_t *ct);

/* Stop tests, hold-until, refresh check point, interruptible read, end of threads. */
int ct_is_terminating(connectorthread_t *ct);
int ct_early_exit(connectorthread_t *ct, int isidle);
int connector_early_exit(connectorchild_t *cc, int isidle);
/* now: the caller's monotonic time, or NULL. */
int connector_blocked(connectorchild_t *cc, const struct timeval *now);
int connector_checkrefresh(connectorchild_t *cc, int isreader);
/* Around a call that may run long and touches no connector (a URL handler's function): a
 * refresh meanwhile counts the instance as paused instead of waiting for it, and the end
 * parks the thread until that refresh has re-read the connectors, so that what follows the
 * call never reads settings being rewritten. */
void cc_outside_begin(connectorchild_t *cc);
void cc_outside_end(connectorchild_t *cc);
/* Appends up to len bytes to buffer: the bytes still missing (0: all read), or -2 when the
 * connection is closed or gone. */
int cc_interruptable_read(connectorchild_t *cc, vbuf_t *buffer, int len, deadline_t *deadline);
void cc_closereader(connectorchild_t *cc);
/* Joins the instance's reader if one is still to be joined (it has ended or is ending). */
void cc_joinreader(connectorchild_t *cc);
void cc_countalive(connectorchild_t *cc, int *count);
int connector_shutdownbytype(int type, int isproxy);
void connector_shutdown(void);
/* Instances whose threads outlived connector_shutdown are kept out of their connectors.
 * cc_thread_ending: 1 when the ending thread's instance is one of them (the thread must not
 * touch its connector any more). connector_clear_leftovers frees those whose threads have
 * ended since (call it before the connectors themselves are freed) and returns how many
 * still run. */
int cc_thread_ending(connectorchild_t *cc);
int connector_clear_leftovers(void);
/* Refresh pause, gentle close and forced close. */
typedef struct cc_close_s {
    int type;                    /* CONNECTOR_TYPE_ of the instances to act on */
    int terminate;               /* 1 at shutdown, 0 for a refresh */
    int count;                   /* instances (or operations) still up */
    connectorchild_t *initiator; /* never paused or closed; NULL at shutdown */
} cc_close_t;
/* 1 when every thread paused (or only incoming instances and readers are left). *children
 * receives every instance asked (made when NULL); hand it to connector_unlockall, then free
 * it. */
int connector_lockall(connectorchild_t *initiator, pbuf_t **children);
void connector_unlockall(connectorchild_t *initiator, pbuf_t *children);
/* Entered by a thread that no instance lock pauses for each step that reads the connectors'
 * settings or list: a refresh waits for the steps under way and holds off new ones from
 * connector_lockall to connector_unlockall. 1 when entered; 0 when msecs (< 0: no limit)
 * passed with the gate closed. Taken before any instance lock. */
int connector_gate_enter(int msecs);
void connector_gate_leave(void);
int cc_testandclear(connectorchild_t *cc);
int cc_testandclear_reader(connectorchild_t *cc);
void connector_verifyall(void);
void connector_gentlecloseall(int terminate, connectorchild_t *initiator);
void connectorchild_closeall0(connectorchild_t *cc, cc_close_t *close);
void connectorchild_closeall1(connectorchild_t *cc, cc_close_t *close);
void connectorchild_closeall2(connectorchild_t *cc, cc_close_t *close);
void cc_clear_logouts(connectorchild_t *cc);
int cc_clear_logins(connectorchild_t *cc);
/* mode 1 close (queue to the failover target), 2 bounce sessions, 0 reopen: 0, or 5. */
int connector_force_close(connector_t *connector, int mode, int instance, const char *userName);

/* Queue administration: takes out the first queued entry that the match accepts (the match
 * carries an id; QE_MATCH_NEED_MESSAGEIDIN and QE_MATCH_NEED_SOURCEADDR narrow it), sets the
 * match's qe and target and returns the entry, or NULL. The caller puts it back
 * (connector_addqe). */
QE *connector_find_qe(qe_match_t *match);
/* The search record of the administration's look-ups by id. */
typedef struct isnode_s {
    char *id;         /* the wanted id; NULL: any */
    vbuf_t *username; /* the caller's user */
    int isadmin;      /* bit 1: every user's entries */
    int qrpstatus;    /* out: 0 matched, 10 the id matched but another user owns it */
    QE *qe;
    connector_t *target;
} isnode_t;
/* The state of one move of queued entries between connectors. */
typedef struct connector_move_arg_s {
    connectorchild_t *cc;
    connector_t *fromconn, *toconn;
    tree_t *idmap; /* wanted ids (keys); NULL: all */
    int n;         /* number moved */
    int isadmin;
    vbuf_t *username;
    pbuf_t *extracted; /* QE * taken out, not owned */
} connector_move_arg_t;
/* A list test (QE *, isnode_t *): 1 when the entry is the one searched for. */
int connector_isnodeid(void *qe, void *search);
QE *connector_queue_extractid(connector_t *connector, const char *id, const char *username,
                              int isadmin, int *qrpstatus);
/* connector_queue_extractid_anywhere, then the orphan queue (status 9); *err 5 for a hint
 * that names no connector. */
QE *connector_extract(connector_t *connector, const char *id, const char *username, int isadmin,
                      int *err, int *qrpstatus, connector_t **connp, const char *connector_name);
/* 0 with STATUS and every option added to oh (the entry stays queued in its place), or 7. */
int connector_query(connectorchild_t *cc, const char *id, qrp_oh_t *oh, const char *username,
                    int isadmin);
/* 0 when the entry was completed as DELETED, 7 when none was found. */
int connector_delete_message(connectorchild_t *cc, const char *id, const char *username,
                             int isadmin);
/* Every entry of the connector the caller may touch, completed as DELETED; -1 without one. */
int connector_deletemessages(connector_t *connector, const char *username, int isadmin);
int move_matchqeid(void *qe, void *arg);
/* ids: char * texts, NULL or empty for all; the number moved. */
int connector_movemessages(connectorchild_t *cc, connector_t *fromconn, connector_t *toconn,
                           pbuf_t *ids);
int ct_reschedule_message(connectorthread_t *ct, int isadmin, const char *id, int delay,
                          const char *connector_name);
int queue_match(QE *qe, qe_match_t *match);
int qe_matchuser_forced(QE *qe, qe_match_t *match);
/* The number of entries that matched; the last maxsize go to foreach_func (or the oh). */
int connectorqueue_collect(connectorthread_t *ct, const char *connectorname, const char *username,
                           int maxsize, void (*foreach_func)(QE *qe, void *arg), void *foreach_arg);
QE *connector_getqefromid(connectorchild_t *cc, const char *id);

/* ---- Driver libraries, plugins, URL handlers; building all connectors ---- */

/* Function numbers of the driver interface: the presence bytes of protodriver_t. */
#define DLL_FUNCNO_DRIVER_INIT 26
#define DLL_FUNCNO_ENCODE_LOGIN 27
#define DLL_FUNCNO_ENCODE_MESSAGE 28
#define DLL_FUNCNO_ENCODE_POLL 29
#define DLL_FUNCNO_ENCODE_LOGOUT 30
#define DLL_FUNCNO_SET_MESSAGE_STATUS 31
#define DLL_FUNCNO_SET_MESSAGE_STATUS2 32
#define DLL_FUNCNO_TRANSPORT_INIT 33
#define DLL_FUNCNO_TRANSPORT_FREE 34
#define DLL_FUNCNO_TRANSPORT_WRITE 35
#define DLL_FUNCNO_TRANSPORT_WRITE2 36
#define DLL_FUNCNO_TRANSPORT_READ 37
#define DLL_FUNCNO_TRANSPORT_READ2 38
#define DLL_FUNCNO_URLHANDLER 39

/* Bits of the word "driver_setup" returns (protodriver_t.flags). */
#define PROTODRIVER_FLAG_TRANSPORT 0x1 /* the library brings its own transport */
#define PROTODRIVER_FLAG_NOLOG 0x4     /* no connector event log lines */

/* The library's own functions; their arguments are the driver-library connector's. */
typedef void (*protodriver_func_t)(void);
typedef int (*protodriver_setup_t)(const char *config, connector_t *connector);
typedef void (*protodriver_shutdown_t)(connector_t *connector);

/* The function table of a driver library, one per connector, in this order. */
struct protodriver_s {
    int flags;
    unsigned char funcexists[40]; /* by DLL_FUNCNO_ */
    protodriver_shutdown_t shutdown;
    protodriver_func_t init, func_free, encodelogin, encodemessage, encodepoll, encodelogout,
        setmessagestatus, setmessagestatus2, transport_init, transport_free, write, read, write2,
        read2;
};

/* Bits of http_pluginconfig_t.flags of a URL handler. */
#define HTTP_PLUGINCONFIG_FAILED 0x1
#define HTTP_PLUGINCONFIG_REMOVE 0x2
#define HTTP_PLUGINCONFIG_RELOAD 0x4

/* The state of one PLUGIN reading. */
typedef struct pluginloadarg_s {
    int fail;
    int flags; /* bit 0: some plugin has before_route */
    connector_t *connector;
    pbuf_t *list; /* pluginusage_t being built */
} pluginloadarg_t;

/* Driver libraries. 1 on success (also without instances: nothing is loaded), else 0. A
 * library is looked for only where the configuration puts it: an absolute path, or a path
 * below the base directory. */
int connector_openlibrary(connector_t *connector, const char *library, const char *config);
void connector_protodriver_setdefault(connector_t *connector);
/* The library's shutdown function called, the library closed, LIBRARY_CONFIG cleared. */
void connector_unload_plugins(connector_t *connector);
/* The path a configured library name is loaded from (owned by the caller). */
char *connector_library_path(const char *name);
/* GENERAL PERL_SERVER of the configuration pass running or last run ("" when unset): the
 * program that serves script libraries and script URL handlers. */
const char *connector_perl_server(void);

/* Plugins: the list of uses, or NULL when a named plugin cannot be used (the section fails).
 * values: vbuf_t texts. flags receives bit 0 when some plugin has before_route. */
pbuf_t *connector_loadplugins(connector_t *connector, pbuf_t *values, int *flags);
void connector_loadpluginlist(pluginloadarg_t *arg, const char *value);
void connector_loadplugin(pluginloadarg_t *arg, const char *name, const char *pluginarg);

/* URL handlers. values: vbuf_t texts; the result owns every handler, failed ones included. */
pbuf_t *connector_parse_urlhandlers(pbuf_t *values);
struct http_pluginconfig_t *connector_parse_urlhandler(const char *value);
/* Merges newconfigs (taken) into *list; 0, or -1 when a kept handler has no instances. */
int connector_set_pluginconfigs(connector_t *connector, pbuf_t **list, pbuf_t *newconfigs);
int http_pluginconfig_equal(const struct http_pluginconfig_t *a,
                            const struct http_pluginconfig_t *b);
int http_pluginconfig_should_remove(const struct http_pluginconfig_t *config);
void connector_append_nonfailed_configs(connector_t *connector, pbuf_t *list, pbuf_t *newconfigs);

/* The three keywords of a section that attach outside code, read after the section's other
 * keywords: LIBRARY_CONFIG and LIBRARY, PLUGIN, URLHANDLER. 0, or -1 when the section fails. */
int connector_read_attachments(conf_section_t *section, creation_t *ctx);
/* Releases what this pass attached to a connector (before connector_free). */
void connector_release_attachments(connector_t *connector);

/* The pass over every connector. */
void connector_reroute_if_gone(connector_t *connector);
void connectors_check_references(int *result);
/* Every name the connector refers to checked (named connector_isok in the configuration's
 * terms; the queue's usability test has that name). */
void connector_isok_config(connector_t *connector, int *result);
void connector_proxy_ok(connector_t *connector, int *result);
void connector_check_reference(connector_t *connector, const char *target, const char *keyword,
                               int *result);
void connector_resetretry(connector_t *connector);
void connector_resetretry_cc(connectorchild_t *cc);

#ifdef __cplusplus
}

#include <string>

/* The user logged in on the instance (connector_get_username), "" when none. */
inline std::string cc_username(connectorchild_t *cc) {
    vbuf_t u;
    vbuf_init0(&u);
    connector_get_username(cc, &u);
    std::string s = vbuf_length(&u) > 0 ? vbuf_tostring(&u) : "";
    vbuf_freeptr(&u);
    return s;
}

/* Scope form of connector_gate_enter / connector_gate_leave. */
class connector_gate_t {
   public:
    connector_gate_t() { connector_gate_enter(-1); }
    ~connector_gate_t() { connector_gate_leave(); }
    connector_gate_t(const connector_gate_t &) = delete;
    connector_gate_t &operator=(const connector_gate_t &) = delete;
};
#endif

#endif
