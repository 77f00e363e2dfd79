/* Spool trees: one small file per message, report or session, spread over three levels of
 * numbered directories (000 to 255) so that no directory holds more than 256 files. The
 * in-memory mirror (dirinfo_t) chooses the directory of a new file and counts the files. */
#ifndef KUV_STORES_DIRINFO_H
#define KUV_STORES_DIRINFO_H

#include "foundation/lock.h"
#include "foundation/pbuf.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DIRINFO_BASE_QE 0
#define DIRINFO_BASE_DLR 1
#define DIRINFO_BASE_SAT 2
#define DIRINFO_BASE_KWSESSION 3
#define DIRINFO_BASE_TRANSACTION 4

/* One directory of a spool tree. */
typedef struct dirinfo_t {
    int count;     /* spool files in this directory (leaves) */
    int index;     /* position in the parent, 0 to 255 (or beyond for named ones) */
    char *name;    /* the name found on disk, or NULL */
    mutex_t *lock; /* guards count and children */
    struct dirinfo_t *parent;
    pbuf_t *children; /* numbered children at their index, named ones after 256 */
} dirinfo_t;

extern int dirinfo_maxcount;
extern dirinfo_t *qeinfo, *dlrinfo, *satinfo, *kwinfo, *transinfo, *dlr_in_info;

void dirinfo_init(void);
void dirinfo_clear(void);
dirinfo_t *dirinfo_find(int basetype);
dirinfo_t *dirinfo_get_parent(dirinfo_t *node);
dirinfo_t *dirinfo_findslot(int basetype);
/* Writes the path of a new spool file into path; returns its leaf, or NULL. */
dirinfo_t *dirinfo_getfilename2(const char *basedir, int basetype, const char *basename, int number,
                                const char *idtext, vbuf_t *path, int mkdirs);
dirinfo_t *dirinfo_getchild(dirinfo_t *node, const char *name);
void dirinfo_addchild(dirinfo_t *node);
void dirinfo_unlink(dirinfo_t *node, const char *path);
dirinfo_t *dirinfo_create(dirinfo_t *parent);
void dirinfo_free(dirinfo_t *node);

#ifdef __cplusplus
}
#endif

#endif
