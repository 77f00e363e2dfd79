/* The daemon's configuration: server.cfg and the KUV_ environment read into typed values
 * found by option number, GENERAL options plus named sections, the getters every module reads
 * its settings with, and the one current configuration that a refresh replaces. Also the
 * generic line reader that the other line-oriented files of the system are read with. */
#ifndef KUV_FOUNDATION_DYNCONF3_H
#define KUV_FOUNDATION_DYNCONF3_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <tcutil.h>

#include "foundation/conftable.h"
#include "foundation/lock.h"
#include "foundation/pbuf.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dynconf3_s dynconf3_t;

/* One keyword of the table as the store keeps it, indexed by option number. */
typedef struct conf_entry_s {
    conf_type_t type;
    conf_importance_t importance;
    vbuf_t name;
} conf_entry_t;

/* conf_value_t flags: the value came from a KUV_ environment variable. */
#define CONF_VALUE_FROM_ENV 1

/* One value of an option; which fields are filled depends on the option's type. */
typedef struct conf_value_s {
    int flags;
    int64_t long_value;      /* every integer-like type */
    double float_value;      /* FLOAT */
    vbuf_t *string_value;    /* text and path types, and FLOAT as written */
    refcounter_t *url_value; /* ADDRESS: holder of the parsed url_t */
} conf_value_t;

/* conf_section_t flags: an INHERIT loop through this section has been reported. */
#define CONF_SECTION_LOOP_REPORTED 1u

typedef struct conf_section_s {
    uint32_t flags;
    dynconf3_t *conf;
    conf_section_no_t section_no;
    pbuf_t *values; /* slot n: the value list (pbuf_t of conf_value_t) of option n, or NULL */
} conf_section_t;

struct dynconf3_s {
    time_t activated_at;
    pbuf_t *values;                      /* the GENERAL value lists, indexed like a section's */
    TCMAP *sections[CONF_SECTION_COUNT]; /* name -> conf_section_t *, in order of appearance */
    /* Reading state while the configuration is built. */
    conf_section_t *current_section;
    char *current_section_name;
    TCMAP *name_map;
    /* The row and keyword that opened current_section in the file being read; 0 for a
     * section not opened by a file (the environment's). */
    int section_row;
    char section_word[32];
};

/* Argument of the per-value callback of dynconf3_section_foreach_value. */
typedef struct conf_value_info_s {
    conf_name_t name;
    conf_entry_t *entry;
    void *arg;
} conf_value_info_t;

/* Argument that dynconf3_foreach_section_type hands to its per-section callback. */
typedef struct dynconf3_foreach_section_type_s {
    conf_section_no_t section_no;
    void *arg;
} dynconf3_foreach_section_type_t;

typedef void (*dynconf3_section_fn)(const char *name, conf_section_t *section, void *arg);
typedef void (*dynconf3_value_fn)(conf_value_t *value, conf_value_info_t *info);

/* The generic line reader. */
#define CONFIG_READER_KEEP_COMMENTS 1 /* the callback handles "#" itself */
#define CONFIG_READER_MISSING_OK 2    /* a file that does not exist is no error */
/* Set by a callback that failed and has reported the failure itself, naming another row than
 * the one it was given; the reader then only stops. */
#define CONFIG_READER_REPORTED 4

typedef int (*config_linereader_fn)(void *context, vbuf_t *line);
typedef int (*config_linereader_with_row_fn)(void *context, vbuf_t *line, int row);

typedef struct config_reader_s {
    int flags;
    config_linereader_fn linereader;
    config_linereader_with_row_fn linereader_with_row;
} config_reader_t;

void config_reader_init(config_reader_t *reader, config_linereader_fn callback, int flags);
void config_reader_init_with_row(config_reader_t *reader, config_linereader_with_row_fn callback,
                                 int flags);
/* 0 on success (also for a NULL reader or file name, and a missing file when allowed), -1 for
 * a file that cannot be opened, else the first non-zero result of the callback. A relative
 * name is taken below the base directory. */
int config_reader_read(config_reader_t *reader, const char *filename, void *context);
/* The path a file name is read from: a relative name below the base directory. */
void config_file_path(const char *filename, char *path, size_t size);
int config_read(const char *filename, void *context, config_linereader_fn callback);
int config_read_with_row(const char *filename, void *context,
                         config_linereader_with_row_fn callback);

/* Life cycle of the store. */
void dynconf3_init(void);
/* Environment and server.cfg read and validated into a new configuration; NULL when rejected. */
dynconf3_t *dynconf3_new(void);
/* Reads one more file into a configuration, continuing its reading state. */
int dynconf3_parsefile(dynconf3_t *dc, const char *filename, int missing_ok);
void dynconf3_free(dynconf3_t *dc);
void dynconf3_destroy(void);

/* The keyword table's registration, run once by dynconf3_init. */
void dc3_init_tables(void);
void dc3_add_entry(conf_section_no_t section_no, const char *keyword, conf_name_t name,
                   conf_type_t type, conf_importance_t importance);

/* The current configuration. */
void dynconf3_use(dynconf3_t *dc);
void dynconf3_discard(dynconf3_t *dc);
time_t dynconf3_activated_at(void);

/* GENERAL getters. The two number getters read the current configuration when dc is NULL. */
long dynconf3_get_long_value(dynconf3_t *dc, conf_name_t name, long defval);
double dynconf3_get_float_value(dynconf3_t *dc, conf_name_t name, double defval);
void dynconf3_get_string_value(dynconf3_t *dc, conf_name_t name, vbuf_t **bufp);
refcounter_t *dynconf3_get_url_value(dynconf3_t *dc, conf_name_t name);
/* Appends one new url_t (CONF_TYPE_ADDRESS) or vbuf_t (CONF_TYPE_STRING) per value. */
void dynconf3_append_pbuf(dynconf3_t *dc, conf_name_t name, conf_type_t type, pbuf_t *dest);

/* Sections. */
conf_section_t *dynconf3_find_section(dynconf3_t *dc, conf_section_no_t section_no,
                                      const char *name);
/* Holds the configuration lock for the whole walk: callbacks must not call getters that take
 * it (the GENERAL getters with a NULL configuration, the string/url/list GENERAL getters). */
void dynconf3_foreach_section(dynconf3_t *dc, conf_section_no_t section_no,
                              dynconf3_section_fn callback, void *arg);
/* Every section of the current configuration, type by type; callbacks get a
 * dynconf3_foreach_section_type_t as argument. */
void dynconf3_foreach_section_type(dynconf3_section_fn callback, void *arg);

/* Section getters follow the INHERIT chain of CONNECTOR sections and take no lock. */
long dynconf3_section_get_long_value(conf_section_t *section, conf_name_t name, long defval);
long dynconf3_section_get_long_value_or_empty(conf_section_t *section, conf_name_t name,
                                              long defval, int *found);
long dynconf3_section_get_long_value_without_inheritance(conf_section_t *section, conf_name_t name,
                                                         long defval);
void dynconf3_section_get_string_value(conf_section_t *section, conf_name_t name, vbuf_t **bufp);
void dynconf3_section_get_string_value_or_empty(conf_section_t *section, conf_name_t name,
                                                vbuf_t **bufp, int *found);
/* A heap text (free with zot_free): the option's text, else the default's, else NULL. */
char *dynconf3_section_get_string_value_or(conf_section_t *section, conf_name_t name,
                                           const vbuf_t *defval, vbuf_t **workbufp);
refcounter_t *dynconf3_section_get_url_value(conf_section_t *section, conf_name_t name);
/* Values of the whole chain, the most distant ancestor's first. */
void dynconf3_section_append_pbuf(conf_section_t *section, conf_name_t name, conf_type_t type,
                                  pbuf_t *dest);
void dynconf3_section_foreach_value(conf_section_t *section, dynconf3_value_fn callback, void *arg);
const char *dynconf3_get_keyname(conf_name_t name);

#ifdef __cplusplus
}
#endif

#endif
