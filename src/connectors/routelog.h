/* The route log: every message taken in, where it was routed and what became of it, so that
 * clients can ask for a message's state by id after it has left the queues. Kept in SQL
 * (ROUTELOGDB: tables routelog, messagebody, messageoption of the global profile) or in the
 * route-status store trimmed to ROUTELOGSIZE records (0 switches the log off). */
#ifndef KUV_CONNECTORS_ROUTELOG_H
#define KUV_CONNECTORS_ROUTELOG_H

#include "connectors/connector-types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dynconf3_s dynconf3_t;

/* Settings: ROUTELOGSIZE (default 100000) and ROUTELOGDB (then the size is 100). */
extern int routelog_maxsize;
extern int routelogdb;

/* Reads the settings and, without ROUTELOGDB, opens the route-status store: 0 or its result. */
int routelog_init(dynconf3_t *dc);
void routelog_refresh(dynconf3_t *dc);
/* Checks that ROUTELOGDB has a global profile with a handle, else falls back to the store. */
void routelog_load(void);
void routelog_destroy(void);

void routelog_add(QE *qe, int status, const char *outconname, int enable_messagebody,
                  int enable_messageoption);
void routelog_update(QE *qe, int status, const char *outconname, int enable_messagebody,
                     int enable_messageoption);
void routelog_add_db(QE *qe, int status, const char *outconname, int enable_messagebody,
                     int enable_messageoption);
void routelog_update_db(QE *qe, int status, const char *outconname, int enable_messagebody,
                        int enable_messageoption);

/* What the route log knows of one message: its id and the options found (STATUS, USERNAME). */
typedef struct routelogentry_s {
    char *id;
    qrp_oh_t *oh;
} routelogentry_t;
/* The record of that id, or NULL (no id, none kept, or no message id of this gateway); free
 * it with routelogentry_free. */
routelogentry_t *routelog_find(const char *id);
routelogentry_t *routelogentry_loaddb(const char *id);
void routelogentry_free(routelogentry_t *entry);

/* 1 when the text can be a message id of this gateway (decimal digits or a UUID), which is
 * checked before a client's id reaches any statement. */
int routelog_valid_id(const char *id);

qeinfo_t *qeinfo_create(void);
void qeinfo_free(qeinfo_t *info);

/* Route status. */
void qeinfo_init(qeinfo_t *info);
void qeinfo_destroy(qeinfo_t *info);
/* B+tree order of route-status keys: shorter first, equal lengths by their bytes. */
int qeinfo_compare(const char *a, int lena, const char *b, int lenb);
void qeinfo_update(qeinfo_t *info, int status, QE *qe);
void routelog_updatestatus(const char *id, dlrinfo_t *info);

#ifdef __cplusplus
}
#endif

#endif
