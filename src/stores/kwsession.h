/* Keyword sessions: for one pair of addresses, where the routing sent a message that matched
 * a keyword entry with a session lifetime, so that later messages of the pair follow it.
 * Sessions live in memory in an ordered tree and are kept in a Tokyo Cabinet or LevelDB store
 * (with a one-way move out of the hash file); legacy session files are read at start-up. */
#ifndef KUV_STORES_KWSESSION_H
#define KUV_STORES_KWSESSION_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "foundation/vbuf.h"
#include "services/routelist.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dirinfo_t dirinfo_t;

/* Where copies of a session live. */
#define KWSESSION_FLAG_FILE 0x1    /* a legacy spool file */
#define KWSESSION_FLAG_TC 0x2      /* the Tokyo Cabinet store */
#define KWSESSION_FLAG_LEVELDB 0x4 /* the LevelDB store */
/* The session was replaced in the tree while a router held it: the holder may still route
 * with it, and it is freed (without touching any store) when the last hold is given back. */
#define KWSESSION_FLAG_REPLACED 0x100

#define KWSESSION_UUID_LEN 16

typedef struct kwsession_t {
    int32_t id;       /* written to the export when non-zero */
    int32_t lifetime; /* seconds the session lives after its last renewal */
    int32_t flags;    /* KWSESSION_FLAG_* */
    int32_t busy;     /* holds taken by lookups and not given back yet */
    int64_t expires;  /* on the clock of xgetsecs2 */
    routetarget_t *target;
    dirinfo_t *dirinfo; /* spool node of the legacy spool file, not owned */
    char *filename;     /* path of the legacy spool file, or NULL */
    vbuf_t sourceaddr;
    vbuf_t destaddr;
    unsigned char *uuid; /* KWSESSION_UUID_LEN bytes, the store key; NULL until first saved */
} kwsession_t;

/* For the router. A found session is held (busy) until kwsession_update or
 * kwsession_release gives it back; while held its target is never freed or replaced under
 * the holder's hands. */
void kwsession_add(const char *sourceaddr, const char *destaddr, const routetarget_t *target,
                   int lifetime);
kwsession_t *kwsession_find(const char *sourceaddr, const char *destaddr);
void kwsession_update(kwsession_t *session);
void kwsession_release(kwsession_t *session);

/* Start-up, main loop, shutdown. kwsessions_init: non-zero when the store cannot open. */
int kwsessions_init(void);
int kwsessions_load(void);
void kwsessions_expire(void);
void kwsessions_flush(void);
void kwsessions_shutdown(void);
/* Every session as one "<keywordsession>" element of the export file. */
void kwsession_export(FILE *fp);
/* Appends one session's element. */
void kwsession_export_xml(const kwsession_t *session, vbuf_t *out);
/* Number of sessions in memory. */
int kwsessions_count(void);

/* For the spool loader and the XML import. kwsession_load: 0, or -1 when the file could
 * not be opened. */
int kwsession_load(const char *path, dirinfo_t *dirinfo);
kwsession_t *kwsession_create0(void);
kwsession_t *kwsession_create(const char *sourceaddr, const char *destaddr);
/* 0 or -1. */
int kwsession_save(kwsession_t *session);
/* removeit non-zero first deletes the stored copies. kwsession_free removes them. */
void kwsession_free2(kwsession_t *session, int removeit);
void kwsession_free(kwsession_t *session);

/* 0 inserted, -1 discarded (and freed) for want of a connector or group. */
int kwsessions_add_entry(kwsession_t *session);
int kwsessions_save_all(void);
int kwsession_db_add_from_data(const char *key, int keylen, const char *value, int valuelen,
                               int flags);
int kwsession_file_save(kwsession_t *session);
int kwsession_file_remove(kwsession_t *session);

/* The record of a session (the route target's connectors by name, its group by name). */
void storage_pack_kwsession(vbuf_t *buf, const kwsession_t *session);
/* A new session with a new route target, or NULL for an unreadable record. */
kwsession_t *storage_unpack_kwsession(const char *bytes, int len);

/* Back-end selection: 3 Tokyo Cabinet, 4 LevelDB; other values change nothing. */
void kwsession_db_setbackend(int backend);

/* Back-end slots and their dispatchers (an empty slot does nothing and gives 0 or NULL). */
extern int (*kwsession_db_backend_init)(void);
extern void (*kwsession_db_backend_shutdown)(void);
extern int (*kwsession_db_backend_loadall)(void);
extern void (*kwsession_db_backend_add)(const char *sourceaddr, const char *destaddr,
                                        const routetarget_t *target, int lifetime);
extern kwsession_t *(*kwsession_db_backend_find)(const char *sourceaddr, const char *destaddr);
extern int (*kwsession_db_backend_save)(kwsession_t *session);
extern void (*kwsession_db_backend_update)(kwsession_t *session);
extern void (*kwsession_db_backend_release)(kwsession_t *session);
extern int (*kwsession_db_backend_remove)(kwsession_t *session);
extern int (*kwsession_db_backend_expire)(time_t now);
extern void (*kwsession_db_backend_cleanup)(void);
extern void (*kwsession_db_backend_clear)(void);

int kwsession_db_init(void);
void kwsession_db_shutdown(void);
int kwsession_db_loadall(void);
void kwsession_db_add(const char *sourceaddr, const char *destaddr, const routetarget_t *target,
                      int lifetime);
kwsession_t *kwsession_db_find(const char *sourceaddr, const char *destaddr);
int kwsession_db_save(kwsession_t *session);
void kwsession_db_update(kwsession_t *session);
void kwsession_db_release(kwsession_t *session);
int kwsession_db_remove(kwsession_t *session);
int kwsession_db_expire(time_t now);
void kwsession_db_cleanup(void);
void kwsession_db_clear(void);
void kwsession_db_export(void);

/* The in-memory operations both back-ends share. */
void kwsession_add_internal(const char *sourceaddr, const char *destaddr,
                            const routetarget_t *target, int lifetime);
kwsession_t *kwsession_find_internal(const char *sourceaddr, const char *destaddr);
void kwsession_update_internal(kwsession_t *session);
void kwsession_release_internal(kwsession_t *session);
int kwsession_expire_internal(time_t now);

/* Tokyo Cabinet: the hash file "kwsession" in the spool directory. Flag 1 of init2: open
 * only an existing file. */
int kwsession_tc_init2(int flags);
int kwsession_tc_init(void);
void kwsession_tc_shutdown(void);
int kwsession_tc_save(kwsession_t *session);
int kwsession_tc_remove(kwsession_t *session);
void kwsession_tc_remove_if_empty(void);
int kwsession_tc_loadall(void);

/* LevelDB: the database "kwsession"; takes over what an older hash file still holds. */
int kwsession_leveldb_init(void);
void kwsession_leveldb_shutdown(void);
int kwsession_leveldb_save(kwsession_t *session);
int kwsession_leveldb_remove(kwsession_t *session);
int kwsession_leveldb_loadall(void);

#ifdef __cplusplus
}
#endif

#endif
