/* Address black and white lists: list files naming sender or receiver addresses (exactly or
 * by pattern) with an action, the global pair of lists and each connector's pair, and the
 * verdict the connectors ask for every address they receive or send. */
#ifndef KUV_SERVICES_ACL_H
#define KUV_SERVICES_ACL_H

#include "foundation/pbuf.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct connectorchild_s connectorchild_t;
typedef struct QE QE;

typedef enum acl_action_e {
    ACL_ACCESS_NONE = 0,
    ACL_ACCESS_OK = 1,
    ACL_ACCESS_LOG = 2,
    ACL_ACCESS_REJECT = 3
} acl_action_t;

/* Address kinds. */
#define ACL_USER_SOURCEADDR 0
#define ACL_USER_DESTADDR 1
/* List types: they only steer how a file's actions are read. */
#define ACL_TYPE_BLACK 0
#define ACL_TYPE_WHITE 1

#define ACLENTRY_FLAG_WILDCARD 0x2

/* One entry of a list, in file order: a pattern, a single exact address, or a run of exact
 * addresses kept in a map (user is then empty). */
typedef struct aclentry_s {
    int flags;
    char *user;
    acl_action_t action;
    void *tree; /* exact address -> action, for a run of exact addresses */
} aclentry_t;

typedef struct acl_s {
    int type; /* left 0 */
    pbuf_t *sourceaddrlist;
    pbuf_t *destaddrlist;
} acl_t;

acl_t *acl_create(void);
void acl_destroy(acl_t *acl);
void aclentry_destroy(aclentry_t *entry);
/* Reads a list file (relative names below the base directory); NULL without a name. A
 * missing file gives a list without entries. */
acl_t *acl_load(const char *filename, int type);
/* One line of a list file into the list being read (state is the loader's); 0 or -1. */
int acl_load_line(void *state, vbuf_t *line);
void acl_add(acl_t *acl, const char *address, acl_action_t action, int kind);
/* The action the list gives the address, ACL_ACCESS_NONE when nothing matches. */
acl_action_t xacl_get(acl_t *acl, const char *address, int kind);
/* 1 when the entry matches the lookup (a struct of the lookup's own), setting its action. */
int xacl_matchuser(aclentry_t *entry, void *lookup);

/* 1 accepted or 3 refused, after the connector's and the global lists; report lines of logged
 * and refused addresses go to the periodic log. An empty address is accepted. */
int security_docheck(connectorchild_t *cc, const char *address, int kind);
int security_findaddress(connectorchild_t *cc, const char *address, int kind, const char **logging,
                         const char **refusing);
void security_build_entry(connectorchild_t *cc, vbuf_t *text, const char *kindword,
                          const char *address, const char *verb, const char *listname);
/* security_docheck of the entry's source (kind 0) or destination (kind 1); 1 for another
 * kind; a refusal logs a REJECT event for the entry. */
int security_check(connectorchild_t *cc, QE *qe, int kind);

/* Whether a global list is loaded (read with an atomic load): most daemons have neither, and
 * with none on the connector either, every address passes without a lookup. */
extern int acl_global_lists;

/* The global lists (GENERAL BLACKLIST and WHITELIST): replaced at each refresh, freed at
 * shutdown. */
void acl_global_load(const char *black, const char *white);
void acl_global_destroy(void);

#ifdef __cplusplus
}
#endif

#endif
