/* Spool files outside the databases: the "key: value" line format that legacy session and
 * report files use, the walk that loads every spool file at start-up and the daily removal
 * of forgotten ones, and the XML export file "kuv.xml" (its writer, its child writers and
 * its reader), whose values must come back byte for byte when the file is imported again. */
#ifndef KUV_STORES_PERSIST_H
#define KUV_STORES_PERSIST_H

#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dirinfo_t dirinfo_t;
typedef struct satpool_t satpool_t;

/* Kind of the spool subtree being walked. */
typedef enum persist_file_e {
    PI_NONE = -1,
    PI_QE = 0,
    PI_DLR = 1,
    PI_SAT = 2,
    PI_KWSESSION = 3,
    PI_LEVELDB = 4
} persist_file_t;

/* Longest path the walk handles, NUL included. */
#define PERSIST_PATH_MAX 4096

typedef struct persistinfo_t persistinfo_t;
/* Entering a directory; the result is that directory's context for the other callbacks. */
typedef void *(*persist_pre_fn)(persistinfo_t *pi, const char *path);
/* Once per entry of the directory ("." and ".." aside). */
typedef void (*persist_entry_fn)(persistinfo_t *pi, void *ctx);
/* A regular file below the starting directory; pi->stbuf holds its status. */
typedef void (*persist_file_fn)(persistinfo_t *pi, const char *path, const char *name);
/* Leaving a directory, after its subdirectories. */
typedef void (*persist_post_fn)(persistinfo_t *pi, const char *path, void *ctx);

/* The state of one walk. */
struct persistinfo_t {
    persist_file_t filetype; /* kind of the subtree being walked */
    int level;               /* depth below the directory that set the kind */
    int nentries;            /* queue entries loaded so far */
    time_t now;              /* when the walk started */
    time_t stalefileage;     /* seconds after which the cleaning removes a file */
    satpool_t *satpool;      /* the pool whose directory is walked */
    dirinfo_t *dirinfo;      /* spool-tree node of the directory being walked */
    struct stat stbuf;       /* status of the entry last examined */
    persist_pre_fn prefunc;
    persist_entry_fn entryfunc;
    persist_file_fn filefunc;
    persist_post_fn postfunc;
    void *arg; /* the walk owner's own data */
    char name[PERSIST_PATH_MAX];
};

/* Per directory of a cleaning walk. */
typedef struct cleanup_t {
    int isempty;
} cleanup_t;

/* A fresh walk state: no kind, level 0, no callbacks, now taken from the clock, and name set
 * to the spool directory (or "spool" under the base directory when none is set). */
void persist_info_init(persistinfo_t *pi);
/* Depth first; "leveldb" directories are skipped and "kwsession" ones walked first; files
 * directly in the starting directory are not handed to filefunc. */
void persist_recurse(const char *path, persistinfo_t *pi);
/* Start-up: every spool file goes to the module that owns its kind. */
void persist_load(void);
/* Main loop: at most once a day (and with PERSISTFILES on), removes spool files that were
 * forgotten and empty spool directories. A queue-entry file whose entry is still queued is
 * kept, and every one while a service holds the queues (nothing here can see them). */
void persist_cleanup(void);
/* Writes "kuv.xml" in the working directory; never overwrites an existing one. 0, or -1 when
 * nothing (or not everything) could be written. */
int export_spool(void);
/* Reads "kuv.xml" of the working directory into the queues and stores. -1 before anything is
 * changed when the file cannot be read or parsed or the queue-entry store cannot open;
 * otherwise the number of records that were skipped (each one logged), 0 when none was. */
int persist_importxml(void);

/* Spool record lines: key, ": ", value, line feed. */
/* Nothing for a NULL text or a length of 0; a negative length takes the whole text. */
void persist_appendstring(vbuf_t *buf, const char *key, const char *text, int len);
/* Nothing for a NULL or empty buffer. */
void persist_appendvbuf(vbuf_t *buf, const char *key, const vbuf_t *value);
/* Always written, 0 included. */
void persist_appendint(vbuf_t *buf, const char *key, int value);

/* Readers of one line without its line feed: 1 when the line is the key's, else 0. */
int persist_parsestring(const char *line, const char *key, vbuf_t *out);
/* The number two characters after the key, in automatic base; no digits: 0. */
int persist_parseint(const char *line, const char *key, int *out);
/* As persist_parseint, read as a 64-bit time. */
int persist_parsetime(const char *line, const char *key, time_t *out);

/* Export children: " <name>value</name>\n". A 0 number and an empty or NULL text write
 * nothing. A text that XML 1.0 character data cannot carry unchanged (control bytes other
 * than tab, line feed and carriage return, or bytes from 0x80) is written in hexadecimal with
 * encoding='hex', which the import decodes, so that the bytes survive the round trip. */
void persist_appendxml_int(vbuf_t *buf, const char *name, int value);
void persist_appendxml_time(vbuf_t *buf, const char *name, int64_t value);
void persist_appendxml_string(vbuf_t *buf, const char *name, const char *text);
void persist_appendxml_string_len(vbuf_t *buf, const char *name, const char *text, int len);
void persist_appendxml_vbuf(vbuf_t *buf, const char *name, const vbuf_t *value);
/* Always hexadecimal with encoding='hex'. */
void persist_appendxml_vbuf_hex(vbuf_t *buf, const char *name, const vbuf_t *value);

/* 1 when the bytes can stand in XML character data and come back unchanged. */
int persist_xml_safe(const char *text, int len);

#ifdef __cplusplus
}
#endif

#endif
