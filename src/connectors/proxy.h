/* The session proxy: an incoming session (the master) of a connector with PROXY or PROXYRAW
 * is paired with instances of outgoing partner connectors; binds, unbinds and messages are
 * relayed between them and the end of either side ends or reduces the pairing. */
#ifndef KUV_CONNECTORS_PROXY_H
#define KUV_CONNECTORS_PROXY_H

#include "connectors/connector-types.h"
#include "connectors/csm.h"
#include "foundation/lock.h"
#include "foundation/pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum proxy_state_e {
    PROXY_FREE = 0,
    PROXY_CONNECTING = 1,
    PROXY_CONNECTED = 2,
    PROXY_SLAVE = 3
} proxy_state_t;

/* Proxy flag bits of an instance. */
#define PROXY_FLAG_RAW 0x8
#define PROXY_FLAG_MULTI 0x10
#define PROXY_FLAG_LOGIN_ANSWERED 0x20
#define PROXY_FLAG_LOGIN_SENT 0x40
#define PROXY_FLAG_LOGOUT_SENT 0x80
#define PROXY_FLAG_CLOSING 0x100
#define PROXY_FLAG_IDLE_AT_END 0x200

/* A reference to one instance: its connector and instance number. */
struct proxyentryinfo_t {
    connector_t *connector;
    int instance;
};

/* One relayed request: the sequence number the client used and whom to answer (owned). */
typedef struct proxytrninfo_s {
    int trn;
    proxyentryinfo_t *entryinfo;
} proxytrninfo_t;

/* Writes a bind or unbind response to the client of a master. */
typedef void (*proxy_response_func_t)(connectorchild_t *cc, QE *qe, int trn);

struct proxyinfo_s {
    int flags; /* PROXY_FLAG_ bits; changed under flaglock by atomic stores */
    int current;
    int login_trn, logout_trn;
    mutex_t *flaglock;
    mutex_t *lock;
    pbuf_t *entries; /* proxyentryinfo_t, owned */
    void *trnmap;    /* forwarded sequence number -> proxytrninfo_t, owned */
    QE *login_qe;
    proxy_response_func_t post_login_response;
    proxy_response_func_t post_logout_response;
    int sequence_open; /* the last message routed announced more to come (MMS) */
};

proxyinfo_t *proxyinfo_create(int flags);
void proxyinfo_free(proxyinfo_t *info);
proxyentryinfo_t *proxyentryinfo_create(connectorchild_t *cc);
proxyentryinfo_t *proxyentryinfo_dup(const proxyentryinfo_t *info);
void proxyentryinfo_free(proxyentryinfo_t *info);
/* The instance an entry refers to, or NULL when it no longer exists. */
connectorchild_t *proxyentryinfo_child(const proxyentryinfo_t *info);
proxytrninfo_t *proxytrninfo_create(int trn, proxyentryinfo_t *entryinfo);
void proxytrninfo_free(proxytrninfo_t *info);

/* The map of forwarded sequence numbers, under the record's lock (taken here). trnmap_put
 * stores info under key, freeing a record already there; trnmap_take removes and returns. */
void proxy_trnmap_put(connectorchild_t *cc, int key, proxytrninfo_t *info);
proxytrninfo_t *proxy_trnmap_take(connectorchild_t *cc, int key);

/* State and flags. */
int cc_getproxystate(connectorchild_t *cc);
void cc_setproxystate(connectorchild_t *cc, int state);
int cc_getproxyflags(connectorchild_t *cc);
int cc_setproxyflag(connectorchild_t *cc, int bits);
void cc_clearproxyflag(connectorchild_t *cc, int bits);

/* Pairing and release. */
int connector_getproxyinstance(connectorchild_t *master);
int connector_getnextproxyinstance(connectorchild_t *master);
int proxy_connect_multi(connectorchild_t *master);
connectorchild_t *proxy_find_free_child(connectorchild_t *master, connector_t *partner);
void proxy_connect(connectorchild_t *master, connectorchild_t *partner, int drop_old);
void connector_clearmyproxy(connectorchild_t *cc);
connectorchild_t *connector_getmyproxycc(connectorchild_t *cc);
void proxy_disconnect_me(connectorchild_t *cc);
int proxy_logout_reply(connectorchild_t *cc);
void proxy_disconnect(connectorchild_t *cc);
/* Partners of master still alive after partner is removed; -1 when master no longer lists
 * partner (its session has moved on), which leaves master untouched. */
int proxy_disconnect_slave(connectorchild_t *master, connectorchild_t *partner);

/* Relay. */
int proxy_login(connectorchild_t *master, QE *qe, int trn, proxy_response_func_t func);
void proxy_login_reply(connectorchild_t *partner, QE *qe, int fatal);
int proxy_logout(connectorchild_t *master, QE *qe, int trn, proxy_response_func_t func);
void proxy_wakeup_all(connectorchild_t *cc, int event);
void proxy_send_to(connectorchild_t *master, connectorchild_t *partner, QE *qe);
void proxy_send_to_all(connectorchild_t *master, QE *qe);

/* Routing. */
connector_t *proxy_nextroutingtarget(connectorchild_t *master, QE *qe, int *instance,
                                     connector_t *wanted);
connector_t *proxy_get_for_messageid(connectorchild_t *master, const char *messageid);
connector_t *proxy_routingtarget(connectorchild_t *cc);

void proxy_printslave(connectorchild_t *cc, const char *func, const char *text);

#ifdef __cplusplus
}
#endif

#endif
