/* Configuration held in the database (DBCONFIG): the cfg_ tables of the global database
 * profile are exported, when they changed, to a time-stamped directory of .cfg files under
 * "dbconfig" in the base directory, and the export last applied is marked by "lastok". */
#ifndef KUV_FOUNDATION_DBCONFIG_H
#define KUV_FOUNDATION_DBCONFIG_H

#include <dirent.h>

#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dynconf3_s dynconf3_t;

/* Exports the tables when they changed. 0 (exported, or nothing to do), 14 (no global
 * profile, or a table cannot be read), -1 (a directory or file cannot be made, or a query
 * failed). stamp holds the new export's name only when one was written completely. */
int dynconf_load_from_db(vbuf_t *stamp);
/* Reads the export named by stamp (NULL or empty: the last good one, "lastok") into the
 * configuration: 0, the result of the first file that failed, or -1 when a stamp was given
 * and neither directory can be opened. */
int dynconf_read_dbconfig(dynconf3_t *dc, const vbuf_t *stamp);
/* Reads every "*.cfg" entry of the open directory, in directory order. */
int dynconf_parsedir(dynconf3_t *dc, DIR *dir, const char *path);
/* Records the stamp in kuvsystem for this node (NODEID of the configuration). */
void dynconf3_update_dbconfig(dynconf3_t *dc, const char *stamp);
/* The --initdbconfig copy: CONNECTOR, PLUGIN and SATPOOL sections of the configuration
 * files into the tables (GENERAL options stay in the files). */
void dynconf_init_dbconfig(dynconf3_t *dc);
/* Points "lastok" in "dbconfig" at the stamp; 0, or -1 when the link cannot be made. */
int dynconf_update_lastok(const char *stamp);
/* Removes "current" in "dbconfig". */
void dynconf_remove_current(void);
/* Records the stamp in kuvsystem under dbconfig_lastok (with "_" and the node number for a
 * node above 0); 0, or -1 when the statement failed (which the caller only logs). */
int dbconfig_store_lastok(long nodeid, const char *stamp);

#ifdef __cplusplus
}
#endif

#endif
