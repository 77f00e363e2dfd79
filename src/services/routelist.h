/* Route targets of the gateway's routing: where a route sends a message (connectors taken
 * in turn or the first, or a connector group) with the options it sets. The keyword
 * sessions keep targets; the routing files themselves are the daemon's. */
#ifndef KUV_SERVICES_ROUTELIST_H
#define KUV_SERVICES_ROUTELIST_H

#include <stdint.h>

#include "foundation/lock.h"
#include "foundation/pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vbuf_t vbuf_t;
typedef struct pbuf_t pbuf_t;
typedef struct connectorgroup_t connectorgroup_t;

typedef struct routetarget_t {
    int32_t lb;           /* non-zero: the connectors are taken in turn (routing option LB) */
    int32_t indexlastout; /* index of the connector used last */
    mutex_t *lock;
    pbuf_t *outs;            /* connector_t, not owned */
    char *url;               /* owned, or NULL */
    char *pluginarg;         /* owned, or NULL */
    vbuf_t *username;        /* owned */
    pbuf_t *options;         /* SET options (qrp_option_t), owned */
    connectorgroup_t *group; /* a connector group, or NULL */
} routetarget_t;

/* A new empty target: its lock, no connectors, no options, empty user name, lb 0. */
routetarget_t *routetarget_create(void);
/* Same connectors (the same pointers), a copy of the user name and of every SET option;
 * NULL gives an empty target. */
routetarget_t *routetarget_dup(const routetarget_t *target);
void routetarget_free(routetarget_t *target);
/* Adds the connector (or connector group) of that name to the target; filename, when given,
 * names the routing file in the warnings. Returns 0. */
int rle_addout(routetarget_t *target, const char *name, const char *filename);

typedef struct connectorchild_s connectorchild_t;
typedef struct connector_s connector_t;
typedef struct QE QE;
typedef struct routelist_t routelist_t;

/* The connector the routing file chooses for the entry (applying the target's options), or
 * NULL; *error may get a code. */
connector_t *routelist_route(connectorchild_t *cc, routelist_t *list, QE *qe, int *error);
/* The routing list of the file (shared between users of one file); the previous list is
 * cleared. */
routelist_t *routelist_load(routelist_t *previous, const char *filename);
/* 1 when every registered list not yet read was read without error. */
int routelist_loadall(void);

/* ---- routing files ---- */

typedef struct pluginusage_s pluginusage_t;
typedef struct dynconf3_s dynconf3_t;
typedef struct pcre2_real_code_8 routelist_re_t;

#define ROUTEPREFIX_DEST 8
#define ROUTEPREFIX_SOURCE 2
#define ROUTEFILTER_WEAK 1

typedef struct routeprefix_t {
    int option; /* ROUTEPREFIX_DEST or ROUTEPREFIX_SOURCE */
    char *prefix;
    routelist_re_t *re;   /* a "/regexp" prefix, anchored at the start */
    int usewildcardmatch; /* the prefix holds "*", "?", "[" or "]" */
    int len;              /* strlen(prefix) */
} routeprefix_t;

typedef struct routefilter_t {
    int kwsessionlifetime;
    int flags;          /* ROUTEFILTER_WEAK */
    char *kw;           /* unescaped keyword, or NULL */
    char *kwdestaddr;   /* destination pattern of the keyword */
    char *destnetwork;  /* required DESTNETWORK, or NULL */
    pbuf_t *conditions; /* condition_t, or NULL */
} routefilter_t;

typedef struct routelistentry_t {
    char *in;              /* incoming connector name or pattern; "" when none */
    routelist_re_t *in_re; /* when in is a pattern */
    pbuf_t *prefixes;      /* routeprefix_t */
    routefilter_t filter;
    pluginusage_t *plugin; /* a route plugin ("!" line), or NULL */
    routetarget_t *target;
    int flags;
} routelistentry_t;

typedef struct routelist_pub_s routelist_pub_t;

struct routelist_t {
    pbuf_t *entries; /* routelistentry_t, in file order; of a registered list, the entries
                        published last */
    char *filename;
    int loaded;
    /* A registered list's published entries: a reader keeps the entries it took until its
       call ends, however often the file is read again meanwhile. NULL for a list made by
       hand, whose entries are read as they stand. */
    routelist_pub_t *pub;
};

/* The list of the global ROUTING file, or NULL. */
extern routelist_t *globalroutelist;

/* Creates the registry; with load_kwsessions set also opens the keyword sessions and returns
 * kwsessions_init's result, else 0. */
int routelist_init(int load_kwsessions);
/* Reads the list when it is not loaded: 1, or 0 on a failure. The entries are built aside
 * and published whole; one caller reads the file, others wait for it. */
int routelist_loadit(routelist_t *list);
/* The global ROUTING file registered and every registered list read again, once each; each
 * list keeps answering from its previous entries until the new ones are published. */
void routelist_refresh(dynconf3_t *dc);
const char *routelist_filename(const routelist_t *list);
void routelist_shutdown(void);
/* One line of a routing file appended to the list: 0, or -1 when the line stops the file. */
int routelist_parseline(routelist_t *list, const char *line, int row);
void routelistentry_free(routelistentry_t *entry);

/* ---- route matching ---- */

/* Empties the target's connectors and adds each comma-separated name with rle_addout. */
int routelist_out_add(routetarget_t *target, const char *names, const char *filename);
/* Puts the target's user name, URL, plugin argument and SET options on the message. */
void routelist_apply_target(connectorchild_t *cc, QE *qe, routetarget_t *target);
/* The outgoing connector the target chooses; *error may get 17 (every queue full) or a
 * group's code. */
connector_t *rle_getnext(routetarget_t *target, QE *qe, int *error);
/* 1 when the entry's keyword test passes for that keyword and destination. */
int routelist_keywordok(const routelistentry_t *entry, const char *keyword, const char *destaddr);

#ifdef __cplusplus
}

#include <memory>
#include <mutex>

#include <vector>

/* An entry as the scan sees it: a plain destination prefix entry (no incoming connector,
 * network, condition, plugin or second prefix) carries its prefix, so that the scan refuses
 * it without visiting the entry; any other has prefix NULL and is matched in full. */
struct routelist_scan_t {
    routelistentry_t *entry;
    const char *prefix;
    int len;
};

/* One reading of a routing file. */
struct routelist_entries_t {
    pbuf_t *entries;                    /* routelistentry_t, owned */
    std::vector<routelist_scan_t> scan; /* the entries in file order, once indexed */
    /* Fills scan from entries; done once the reading is complete, before it is published. */
    void index();
    routelist_entries_t();
    ~routelist_entries_t() { pbuf_free(entries); }
    routelist_entries_t(const routelist_entries_t &) = delete;
    routelist_entries_t &operator=(const routelist_entries_t &) = delete;
};

/* The published reading: taken and replaced under a lock held for a pointer copy only (the
 * old reading is released after it), which the thread checker follows, unlike the lock bit
 * of the library's atomic shared pointer. */
struct routelist_pub_s {
    std::shared_ptr<routelist_entries_t> get() {
        std::lock_guard<std::mutex> g(lock);
        return current;
    }
    void set(std::shared_ptr<routelist_entries_t> s) {
        {
            std::lock_guard<std::mutex> g(lock);
            current.swap(s);
        }
    }

   private:
    std::mutex lock;
    std::shared_ptr<routelist_entries_t> current;
};
#endif

#endif
