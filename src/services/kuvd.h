/* What the lower layers take from the daemon's start-up: the environment and the global
 * database profile it recorded, the --seqno start value, and the choice of a store's back
 * end from its configuration key. Set during start-up before the stores open. */
#ifndef KUV_SERVICES_KUVD_H
#define KUV_SERVICES_KUVD_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dynconf3_s dynconf3_t;
typedef struct dbprofile_t dbprofile_t;
typedef struct service_t service_t;

/* Store back ends; 0 stands for none (a failed selection). */
typedef enum backend_e {
    BACKEND_NONE = 0,
    BACKEND_TC = 3,
    BACKEND_LEVELDB = 4,
    BACKEND_SERVICE = 5
} backend_t;

/* The environment handed to main; NULL: no environment overrides are read. */
extern char **kuv_envp;
/* The database profile named by DBPROFILE, or NULL. */
extern dbprofile_t *globalprofile;
/* Schema version of the global profile; -1 until checked, and without a global profile. */
extern int globalprofile_schema;
/* The --seqno start value, -1 when not given. */
extern long seqno_start;
/* PERSISTFILES (default 1): stored objects are written at every change and spool files are
 * cleaned daily; the XML import switches it on for the rest of its run. */
extern int persistfiles;

/* The back end of a store: the key option, else BACKEND, else the default. 0 after
 * reporting a failure; with a service pointer a SERVICE section gives BACKEND_SERVICE. */
backend_t backend_from_key(dynconf3_t *dc, int key, backend_t defbackend, dbprofile_t **profile,
                           service_t **service);
/* Selects with backend_from_key and hands a service to func_service, any other back end to
 * func_backend. 0, or -1 when nothing could be selected. */
int kuv_backend_set(dynconf3_t *dc, int key, backend_t defbackend,
                    void (*func_service)(service_t *), void (*func_backend)(backend_t));

#ifdef __cplusplus
}
#endif

#endif
