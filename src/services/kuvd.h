/* The daemon's life: its command line and start-up, the control segment through which a
 * second kuvd stops or refreshes it, the one-second main loop and the shutdown. The lower
 * layers read the values start-up records (environment, global database profile, --seqno)
 * and choose each store's back end through backend_from_key. */
#ifndef KUV_SERVICES_KUVD_H
#define KUV_SERVICES_KUVD_H

#include <sys/types.h>

#include "foundation/lock.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dynconf3_s dynconf3_t;
typedef struct dbprofile_t dbprofile_t;
typedef struct service_t service_t;
typedef struct connectorchild_s connectorchild_t;
typedef struct vbuf_t vbuf_t;
typedef struct pbuf_t pbuf_t;

/* Store back ends; 0 stands for none (a failed selection). */
typedef enum backend_e {
    BACKEND_NONE = 0,
    BACKEND_TC = 3,
    BACKEND_LEVELDB = 4,
    BACKEND_SERVICE = 5
} backend_t;

/* How the program runs; the last mode option of the command line wins. */
typedef enum kuvdrunmode_e {
    KUVD_MODE_SERVER = 0,
    KUVD_MODE_STOP = 1,
    KUVD_MODE_REFRESH = 2,
    KUVD_MODE_RELOAD = 3,
    KUVD_MODE_UPGRADEDB = 4,
    KUVD_MODE_UPGRADESQL = 5,
    KUVD_MODE_VERIFY = 6,
    KUVD_MODE_IMPORTXML = 7,
    KUVD_MODE_EXPORTXML = 8,
    KUVD_MODE_INITDBCONFIG = 9
} kuvdrunmode_t;

/* Values of the status byte, byte 0 of the control segment. */
#define KUVD_STATUS_STARTING 0
#define KUVD_STATUS_RUNNING 1
#define KUVD_STATUS_STOP 2
#define KUVD_STATUS_REFRESH 3
#define KUVD_STATUS_RELOAD 4
/* Byte 1: the result of the last refresh or reload served through the status byte (0 when
 * it succeeded), so that the waiting --refresh or --reload can tell a failure. */
#define KUVD_SHM_REFRESH_RESULT 1
/* Bytes 4 to 7: the daemon's process id (0 while unknown), so that --stop can wait for the
 * process itself to end. */
#define KUVD_SHM_PID 4
/* Bytes 8 to 11: a count of the requests written into the status byte, and bytes 12 to 15 a
 * count of the refreshes and reloads answered. Each is raised by its writer, who then wakes
 * whoever waits on it (a futex word), so that the daemon serves a request, and the waiting
 * --refresh or --reload reports the answer, at once instead of at the next turn or second. */
#define KUVD_SHM_REQUESTS 8
#define KUVD_SHM_ANSWERS 12
/* Bytes 16 to 999: what the refresh or reload last served through the status byte has to tell
 * whoever asked for it (kuvd_refresh_notes), a text ending in NUL. */
#define KUVD_SHM_NOTES 16
#define KUVD_SHM_SIZE 1000

/* Start-up state, written by the option parser and the start-up only. */
extern int kuvdrunmode;
extern int keeptty;
extern int loglevelfromcmd;
extern int yes_entered;
extern int for_testing;
extern int persistdlrs;
extern int shmkey;
extern unsigned char *shmptr;
extern int pipefd[2];
extern mutex_t *startlock;
extern int use_kuvuser_credit;
extern int threadmax;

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
/* The thread estimate logged near the end of a server start. */
void count_threads(void);

/* Entry and start-up. kuvd_main is the program (main only calls it); it never returns. */
int kuvd_main(int argc, char **argv, char **envp);
/* The index of the first argument not consumed; exits for --help, --threadcount, a bad
 * option or a bad --seqno. */
int get_options(int argc, char **argv);
/* Start-up of the chosen mode and, in server mode, the main loop: the exit status. */
int run(dynconf3_t *dc);
void disconnect_tty(void);
/* Reports a start-up failure: the log, and the starting shell through the start-up pipe
 * (the exit digit, then the text) unless log lines already go to standard output. */
void pipelog(int exitcode, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void setup_signals(void);
int load_sat_and_kwsession(void);
void kuv_countthreads(void);

/* The control segment, the main loop and shutdown. */
int kuvd_status_get(const unsigned char *ptr);
void kuvd_status_set(unsigned char *ptr, int status);
void caught_signal(int signo);
/* The daemon's process id kept in the segment, 0 while unknown. */
pid_t kuvd_shm_pid(const unsigned char *ptr);
void kuvd_shm_set_pid(unsigned char *ptr, pid_t pid);
/* --stop: 0 once the daemon has ended (or is already being stopped), 1 when none runs, it
 * is busy refreshing, or it did not end in time. */
int kuvd_signal_stop(void);
/* --refresh (closeall 1) and --reload (closeall 0): 0 when the daemon refreshed. */
int kuvd_signal_refresh(int closeall);
/* A start on key (0: the default key) whose segment is this user's own and was last used by
 * a daemon that has ended, but is still attached (by processes that daemon forked, ending
 * after it): waits at most ms for them to let it go. 0 when the segment is free to take or
 * not such a one (shm_create decides), -1 when it is still held at the end. */
int kuvd_wait_dead_daemons_segment(int key, int ms);
/* A stop asked for from inside the daemon, by a part that cannot go on (a database it
 * needs stays unreachable): the main loop ends at once as for --stop, the shutdown runs as
 * usual, and the process ends with status (the first one asked for) instead of 0. Safe on
 * any thread. */
void kuvd_request_stop(int status);
/* The status of the first kuvd_request_stop, 0 when none was asked for. */
int kuvd_requested_status(void);
/* One turn of the main loop: 0 to go on, -1 when a stop is requested. */
int do_things(void);
void main_loop(void);
void cleanup(void);
void cleanup2(void);

/* Refresh and reload. One runs at a time, whoever asks: a refresh asked while another runs
 * (or once the shutdown began) is refused at once with KUVD_REFRESH_BUSY, changing nothing. */
#define KUVD_REFRESH_BUSY 16
int kuvd_refresh(int closeall, connectorchild_t *initiator);
/* kuvd_refresh, telling whoever asked: notes (when given) gets what the refresh has to say,
 * one line each (why a new configuration was refused, a connector's setting moved or waiting
 * for a restart, a users file that stopped on a row, a connector without instances, or why it
 * was refused); lines (when given) gets the log lines of warning or worse written meanwhile by
 * any thread, followed by the notes no such line says already (a list of strings for pbuf_free,
 * NULL when empty). */
int kuvd_refresh_run(int closeall, connectorchild_t *initiator, vbuf_t *notes, pbuf_t **lines);
/* At the shutdown: no refresh starts any more, one in progress is asked to give up its pause
 * and close of sessions, and is waited for at most ms. 0 once none runs, -1 when one still
 * does. */
int kuvd_refresh_shutdown(int ms);
/* notes copied into out as a NUL-ended text of at most size bytes, cut after a whole line. */
void kuvd_refresh_notes(const char *notes, char *out, int size);
int server_refresh(dynconf3_t *dc, int first, int closeall, connectorchild_t *initiator);
int server_refresh2(dynconf3_t *dc, int first, int closeall, connectorchild_t *initiator);
int update_connectors(dynconf3_t *dc, int update, int testonly, int init_db);
int update_connectors_and_deps(dynconf3_t *dc, int update, int testonly, int init_db);

/* The schema version of the global profile's tables: the start-up check and the upgrade. */
typedef struct DBH DBH;
typedef struct db_cmd_s {
    int critical; /* 1: a failure stops the upgrade */
    DBH *dbh;
    vbuf_t *sql;
} db_cmd_t;
/* 0 when the daemon may run on the schema (always without a global profile), else -1. */
int kuv_versioncheck(void);
/* The version row into *version: 0, or -1 when there is no row or no table. */
int kuv_loadversions(int *version);
/* Applies (apply 1) or prints the steps up to the current version; *steps_found tells whether
 * any were needed. 0, -1 when refused, else the error code of the failing critical statement. */
int kuv_upgradeschema(int apply, int *steps_found);
int kuv_runsql(db_cmd_t *cmds, int n, int apply);

#ifdef __cplusplus
}
#endif

#endif
