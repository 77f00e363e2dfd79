/* User accounts of the incoming connectors: the store of each connector (a users file, or a
 * database profile), the users file format, logins with their lock-out and session limits,
 * AUTHIP logins by source address and the permission bits that guard administration. The
 * engine attaches a logged-in account to its instance (member au) and reads it under the
 * instance's userlock, then the account's lock. */
#ifndef KUV_SERVICES_ACCESS_H
#define KUV_SERVICES_ACCESS_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "foundation/lock.h"
#include "foundation/vbufenc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct satpool_t satpool_t;
typedef struct pbuf_t pbuf_t;
typedef struct tree_t tree_t;
typedef struct vbuf_t vbuf_t;
typedef struct regexp_matcher regexp_matcher_t;
typedef struct dbprofile_t dbprofile_t;
typedef struct connector_s connector_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct routelist_t routelist_t;
typedef struct throttle_t throttle_t;
typedef struct filterlist_t filterlist_t;

/* Bits of accessuser_t.flags. */
#define ACCESSUSER_FLAG_CREDITS 0x01 /* credit counted in creditssend (database account) */
#define ACCESSUSER_FLAG_TEMP 0x08    /* loaded from the database for its sessions only */
#define ACCESSUSER_FLAG_MD5 0x10     /* password holds a hexadecimal MD5 digest */
#define ACCESSUSER_FLAG_BALANCE 0x20 /* credit counted in charge_balance (database account) */
#define ACCESSUSER_FLAG_RX 0x40      /* MODE=RX: nothing queued is delivered to the user */

/* Permission groups. */
#define ACCESS_PERMS_GUEST 3
#define ACCESS_PERMS_USER 39
#define ACCESS_PERMS_ADMIN 0xbffff
#define ACCESS_PERMS_INTERNAL 0xfffff
/* Permission bits tested by the system. */
#define ACCESS_PERM_PHONEBOOKS 0x10
#define ACCESS_PERM_ANYQUEUE 0x40
#define ACCESS_PERM_REFRESH 0x80
#define ACCESS_PERM_HOLD 0x100
#define ACCESS_PERM_SQL 0x200
#define ACCESS_PERM_XUSERNAME 0x400
#define ACCESS_PERM_QPRIORITY 0x800
#define ACCESS_PERM_FORCECLOSE 0x1000
#define ACCESS_PERM_MOVE 0x2000
#define ACCESS_PERM_RESCHEDULE 0x10000
#define ACCESS_PERM_DELETE 0x20000
#define ACCESS_PERM_IMPERSONATE 0x40000
#define ACCESS_PERM_HTTPROUTE 0x80000

/* Results of a login. */
#define ACCESS_OK 0
#define ACCESS_INVALID_LOGIN 3
#define ACCESS_DENIED 10
#define ACCESS_NO_CREDITS 16

/* Flag of accessuser_login2: no LOGIN event in the connector log. */
#define ACCESS_LOGIN_NOLOG 8

/* Failed validations in a row that lock an account, and for how long (seconds). */
#define ACCESS_LOCK_FAILURES 3
#define ACCESS_LOCK_SECONDS 60

/* One account of a connector's user store. Counters and changeable fields are guarded by
 * lock; other Parts read it under the instance's userlock and then lock. */
typedef struct accessuser_s {
    char *user;     /* the name; the key of the account in its store */
    char *password; /* plain text, or the hexadecimal MD5 digest with ACCESSUSER_FLAG_MD5 */
    int flags;
    int perms; /* permission bits; ACCESS_PERMS_USER unless a group says otherwise */
    amount_t creditssend;
    int creditsreceive; /* always 0 */
    int userid;         /* 0 for accounts of a users file */
    int failedlogins;   /* refused logins since the last good one */
    int idletimeout;    /* seconds without traffic before the session closes; 0 none */
    int sessions;       /* sessions holding the account now */
    int maxsessions;    /* 0: no limit */
    time_t lockeduntil; /* wall-clock second until which logins are refused; 0 none */
    pbuf_t *access;     /* source addresses allowed (database stores); NULL any */
    char *clientconfig;
    char *route;
    char *routedlr;        /* ROUTEDLR, or NULL / empty */
    char *routesat;        /* ROUTESAT, or NULL */
    char *forcesourceaddr; /* FORCE_SOURCEADDR_IN, or NULL */
    routelist_t *routelist;
    throttle_t *throttle;
    satpool_t *satpool_create; /* the user's own SAT pool for incoming messages, or NULL */
    mutex_t *lock;
    filterlist_t *charges;    /* the user's price list, or NULL for the connector's */
    char *cert_fp;            /* SHA-1 of the peer certificate, 40 upper-case hex digits */
    int min_vp, max_vp;       /* validity bounds; 0 or less: none */
    struct timeval dlr_delay; /* report delay; negative seconds: unset */
    time_t credit_check_at;
    time_t access_loaded_at;
    char *crypt_password;           /* crypt(3) form; replaces password when set */
    pbuf_t *valid_source_addresses; /* char *, owned; empty: any source */
    char *throttleName;             /* THROTTLE: keyed throttle of the user's messages */
    /* Kept until routing files and pacers can be built from them: the ROUTING file name and
     * the THROUGHPUT_IN / THROUGHPUT_OUT rates in messages per second (-1 none). */
    char *routelistname;
    int throughput_in, throughput_out;
} accessuser_t;

/* One connector's user store. lock guards both account maps, authip and dbprofile (a refresh
 * sets it anew while logins read it) and is taken before an account's lock. */
typedef struct accessuserholder_s {
    tree_t *accessusers;    /* current accounts by name; does not own them */
    pbuf_t *deadusers;      /* retired accounts still held by sessions; owns them */
    char *dbname;           /* USERDB profile name, NULL for a file store */
    dbprofile_t *dbprofile; /* USERDB's profile; under lock */
    mutex_t *lock;
    tree_t *authip; /* address + 2-byte port -> account (or the ambiguous marker) */
} accessuserholder_t;

/* State of one users-file read. */
typedef struct accessuser_parseinfo_s {
    connector_t *connector;
    accessuserholder_t *auh;
    regexp_matcher_t *userline;   /* name, password, extra list */
    regexp_matcher_t *listhead;   /* one item of the extra list */
    regexp_matcher_t *entry;      /* keyword [= value] */
    regexp_matcher_t *hostport;   /* AUTHIP address[:port] */
    regexp_matcher_t *sourcelist; /* VALID_SOURCES address | rest */
} accessuser_parseinfo_t;

/* The user store of a connector: the slot (created empty on first use), the store or NULL,
 * and freeing the store with the connector. */
accessuserholder_t **access_connector_auh(connector_t *connector);
accessuserholder_t *access_connector_store(const connector_t *connector);
void access_connector_free(connector_t *connector);

/* Accounts and stores. */
accessuser_t *accessuser_create(const char *user, const char *password, int perms);
void accessuser_init(accessuser_t *au);
void accessuser_free(accessuser_t *au);
void accessuser_free_user(accessuser_t *au);
accessuserholder_t *accessuserholder_create(void);
void accessuserholder_free(accessuserholder_t *auh);
void accessuserholder_clear(accessuserholder_t **auhp);

/* The current account of that name; the caller holds the store's lock. */
accessuser_t *accessuserholder_find(accessuserholder_t *auh, const char *user);

/* The users file (USERS): clears the connector's store and reads the file into it. 0, or
 * non-zero when the file is missing or a line fails (the accounts of the lines before it
 * stay; the failing line gives none). */
int accessuser_load(connector_t *connector, const char *filename);
/* A reload starts: users files readable by others are warned about again as they are read. */
void access_files_reread(void);
/* The same on the store *auhp (created when NULL); the connector names the log lines. */
int accessuser_load_holder(accessuserholder_t **auhp, connector_t *connector, const char *filename);
/* The users file at a refresh of a running connector: the file's accounts replace the running
 * ones only when the whole file loads; otherwise the running accounts stay (a connector without
 * a table from a file loads as accessuser_load does). 0, or non-zero as accessuser_load. */
int accessuser_load_refresh(connector_t *connector, const char *filename);
/* One line of a users file (a config_read_with_row callback over accessuser_parseinfo_t).
 * A failing line gives no account and is left with its password and secret values shown as
 * "***". */
int accessuser_read_line(void *context, vbuf_t *line, int row);
/* One item (keyword[=value]) of a users-file line applied to the account; 0 or -1. */
int accessuser_apply_item(accessuser_parseinfo_t *pi, accessuser_t *au, const char *item);
/* The permissions of a group's name (GUEST, USER, ADMIN, INTERNAL), its case ignored when
 * ignore_case is set; -1 for no group. */
int accessuser_group_perms(const char *name, int ignore_case);
/* USERDB: clears the connector's store and binds it to the profile of that name. */
void connector_set_userdb(connector_t *connector, const char *profilename);
/* Logs every route, ROUTEDLR and ROUTESAT that names no connector. */
void accessuser_verify(accessuserholder_t *auh);

/* Lookups. The account found by accessuser_getau carries one more session, given back with
 * accessuser_release. */
accessuser_t *accessuser_getau(connectorchild_t *cc, const char *user);
int accessuser_getau_info(connectorchild_t *cc, const char *user, accessuser_t *info);
void au_validate_source(accessuser_t *au, vbuf_t *source);

/* Logins: results ACCESS_OK, ACCESS_INVALID_LOGIN, ACCESS_DENIED, ACCESS_NO_CREDITS. */
int accessuser_login(connectorchild_t *cc, const char *user, const char *password);
int accessuser_login2(connectorchild_t *cc, const char *user, const char *password,
                      const char *impersonate, int flags, const char *creditcolumn);
/* Password comparison in memory: 1 when the password is the account's. */
int accessuser_validate(connectorchild_t *cc, accessuser_t *au, const char *user,
                        const char *password);
/* Certificate, session limit and lock-out of an account already found; a session is added on
 * success. ACCESS_OK or ACCESS_DENIED. */
int access_validate(connectorchild_t *cc, accessuser_t *au);
/* The caller holds the account's lock. 1 when one more session is allowed. */
int access_sessionok(connectorchild_t *cc, accessuser_t *au);
/* The caller holds the account's lock. 1 when the account names no certificate, or the
 * instance's session runs over TLS with a peer certificate of exactly that fingerprint. */
int access_ssl_cert_ok(connectorchild_t *cc, accessuser_t *au);
void accessuser_addsession(accessuser_t *au);
void accessuser_release(connectorchild_t *cc, accessuser_t *au);
void access_autologin(connectorchild_t *cc);
accessuser_t *access_get_by_authip(connectorchild_t *cc);
int authip_parse(connector_t *connector, accessuser_t *au, const char *value,
                 regexp_matcher_t *hostport);
/* The same into the store given; the connector names the log lines. */
int accessuserholder_authip_parse(accessuserholder_t *auh, connector_t *connector, accessuser_t *au,
                                  const char *value, regexp_matcher_t *hostport);
int access_getpermission(connectorchild_t *cc);
/* Writes the count of each run of wrong passwords from one address whose window has ended
 * (every run with final); the main loop calls it once a turn. */
void access_login_flush(int final);
/* A login attempt's record in the account's kuvuser row: taken from the account (under its
 * lock) while the store's lock may be held, written once no lock is held, as the write waits
 * for the database. */
typedef struct {
    int userid; /* 0: the account is not a database one, nothing is written */
    int failedlogins;
    time_t lockeduntil;
    time_t when;
    const char *column; /* "lastlogin" or "lastfailedlogin" */
} login_mark_t;
login_mark_t smsc_login_mark(accessuser_t *au, const char *column, time_t when);
/* ip: the peer's address the attempt came from. */
int smsc_login_mark_write(connectorchild_t *cc, const login_mark_t *mark, const char *ip);
void access_lock_user(connectorchild_t *cc, int seconds);

/* Database stores (USERDB). One account from its kuvuser row, not put into the store; with
 * checkaddr only when a kuvuseraccess row of the instance's connector (or "*") exists, and
 * with checkpassword only when password is the account's. NULL when none. */
accessuser_t *accessuser_getau_db(connectorchild_t *cc, const char *user, const char *password,
                                  int checkaddr, int checkpassword);
/* 1 when password is that of an account loaded from its row (crypt_password in "$id$salt$"
 * form, else md5password, else password). */
int accessuser_db_password_ok(connectorchild_t *cc, accessuser_t *au, const char *password);
/* Re-reads the changeable columns: ACCESS_OK, ACCESS_DENIED (no row, expired, no profile) or
 * ACCESS_NO_CREDITS (the credit expression is not 1). The _locked form is for a caller that
 * holds the account's lock. */
int accessuser_reload(connectorchild_t *cc, accessuser_t *au, const char *creditexpr);
int accessuser_reload_locked(connectorchild_t *cc, accessuser_t *au, const char *creditexpr);
/* Re-reads the account's address rows for the instance's connector when they were last read
 * before the monotonic second now. */
void accessuser_load_ipaccess(connectorchild_t *cc, accessuser_t *au, time_t now);

/* What a validation or credit check of a database account puts into it, read from the
 * database before a lock is taken: a slow database then holds up only the attempt waiting for
 * it, not every login on the store or every user of the account. Zero-initialised; the
 * fetches hold no lock, the applies run under the account's lock, and the fetched rows
 * concern only the account of userid (an account renamed or made again since is not it). */
struct dbresult_t;
typedef struct accessuser_fresh_t {
    int userid;
    int reloaded;           /* a reload was fetched: res, or rc when there is no row */
    int rc;                 /* without a row: ACCESS_OK (no database store) or ACCESS_DENIED */
    struct dbresult_t *res; /* the account's row, owned */
    int expired_col, base;  /* its "expired" column and its first changeable column */
    pbuf_t *access;         /* the address rows, owned; NULL when not read */
    time_t access_at;       /* the monotonic second they were read */
    int access_userid;
} accessuser_fresh_t;
/* The changeable columns (with the credit expression's verdict first, as accessuser_reload). */
void accessuser_fetch_reload(connectorchild_t *cc, int userid, const char *creditexpr,
                             accessuser_fresh_t *f);
/* The address rows for the instance's connector, read at the monotonic second now. */
void accessuser_fetch_ipaccess(connectorchild_t *cc, int userid, time_t now, accessuser_fresh_t *f);
/* accessuser_getau_db(cc, user, NULL, checkaddr, 0) that also keeps its row in fresh, for an
 * account of that name already loaded, with the address rows (read apart for a loopback peer
 * that needs none to come in). */
accessuser_t *accessuser_getau_db_fresh(connectorchild_t *cc, const char *user, int checkaddr,
                                        accessuser_fresh_t *fresh);
/* Under the account's lock: what accessuser_reload_locked answers, from f's row. */
int accessuser_apply_reload(connectorchild_t *cc, accessuser_t *au, const accessuser_fresh_t *f,
                            const char *creditexpr);
/* Under the account's lock: f's address rows replace older ones (the list moves to au). */
void accessuser_apply_ipaccess(accessuser_t *au, accessuser_fresh_t *f);
void accessuser_fresh_free(accessuser_fresh_t *f);

/* Credit and charging of received messages. */
typedef struct QE QE;
/* Charges the logged-in user for one received message. */
void access_charge(connectorchild_t *cc);
void access_chargemore(connectorchild_t *cc, QE *qe);
/* 0, or the refusal code of the credit check for that many PDUs: ACCESS_DENIED (account
 * gone, expired or locked) or ACCESS_NO_CREDITS. */
int access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *column);
/* The same for a given account; the caller holds the instance's userlock. */
int access_checkcredit_for_au(connectorchild_t *cc, accessuser_t *au, int npdus,
                              const char *column);
/* The credit expression of a check (empty when the account counts no credit). */
void accessuser_build_creditcheck_sql(const accessuser_t *au, int npdus, const char *column,
                                      vbuf_t *out);
/* The charges. Only userid, flags, user (and charges) of the account are read. */
void accessuser_subtract_default(dbprofile_t *profile, const accessuser_t *au, int batched);
void accessuser_charge_lookup(dbprofile_t *profile, const accessuser_t *au, int batched);
/* The correction after sending: parts at the price of one part, less what was reserved at
 * receipt (reserved text for a balance; received credits for a credits account). */
void accessuser_adjust(connectorchild_t *cc, dbprofile_t *profile, QE *qe, filterlist_t *pricelist,
                       const accessuser_t *au, int parts, const char *reserved, int batched,
                       int received);
/* "UPDATE kuvuser SET assignments WHERE userid=n" at once: 1 when written or nothing to
 * write, else 0. */
int access_update_user(dbprofile_t *profile, const accessuser_t *au, const char *assignments);
/* Empties out, then for a database store appends the account's balance (or the given credit
 * column) as text; the logged-in account unless a user name is given. 0, or -1. */
int access_get_charge_balance(connectorchild_t *cc, vbuf_t *out, const char *column,
                              const char *user);

/* Reads DEFAULT_CHARGE (at start-up and at every refresh). */
typedef struct dynconf3_s dynconf3_t;
void credits_configure(dynconf3_t *dc);

/* The collected credit updates: terms " + amount" (or " + n * amount") added to and
 * subtracted from a column per user and profile, written by user_ops_flush. */
typedef enum user_column_e {
    COL_CREDITSLOOKUP = 0,
    COL_CREDITSSEND = 1,
    COL_CREDITSSENDDEC = 2,
    COL_CHARGE_BALANCE = 3,
    COL_COUNT = 4
} user_column_t;
const char *user_column_name(int column);
void user_add_op(dbprofile_t *profile, const accessuser_t *au, int column, const char *adds,
                 int addlen, const char *subs, int sublen);
/* Writes every collected update; one that could not be sent stays for the next flush. */
void user_ops_flush(int summarize);
/* Frees the collection without writing it. */
void user_ops_shutdown(void);

/* Credit shared by the nodes of a cluster (USE_KUVUSER_CREDIT with NODEID): the global
 * profile's updates grow this node's counters p and n in kuvuser_credits, and a periodic
 * summing writes the sum over every node's rows back into kuvuser. */
/* Reads NODEID and USE_KUVUSER_CREDIT and checks the table; 0. */
int user_ops_init(dynconf3_t *dc);
/* At a refresh: every (user, column) of kuvuser_credits is summed at the next flush. */
void user_ops_reload(void);
/* At a refresh: each ZENTRAX_PEER the running link does not know yet is contacted (and said
 * in the general log); a value no longer configured leaves its peer as it is. */
void user_ops_reload_peers(dynconf3_t *dc);
/* Marks the pair for summing at the next flush. */
void user_needs_summing(const char *user, const char *colname);
/* Checks that kuvuser_credits has its columns; 0, or -1 (and the feature is then off). */
int verify_kuvuser_credits(void);
/* A peer's counter "user/column" (no "/": charge_balance) grew to p and n: kept for the main
 * thread, which stores it at the next flush (the larger value wins) and sums the user. */
void user_counter_cb(const char *name, unsigned nodeid, double p, double n);
/* The validated NODEID the credit operations use (0: none). */
int user_ops_nodeid(void);
/* With summarize: stores the peers' values and runs the summing that is due. */
void user_ops_sum(int summarize);
/* Frees the summing schedule and the peers' values not yet stored. */
void user_info_shutdown(void);

#ifdef __cplusplus
}
#endif

#endif
