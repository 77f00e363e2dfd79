/* Service-centre time stamps that are unique per destination: UCP clients tell messages
 * apart by destination and a one-second time stamp, so a second message to the same
 * destination within a second gets the next free second. Kept in memory only. */
#ifndef KUV_STORES_SCTS_H
#define KUV_STORES_SCTS_H

#include <stdint.h>
#include <time.h>

#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One destination's last time stamp; the address bytes follow, NUL-terminated. */
typedef struct sctsentry_s {
    int64_t scts;
    char destaddr[];
} sctsentry_t;

/* The operation set of the time-stamp store, in declaration order. */
typedef struct scts_db_ops_s {
    int (*init)(void);
    void (*shutdown)(void);
    time_t (*for_)(const vbuf_t *destaddr, time_t now);
    void (*trim)(void);
    void (*clear)(void);
} scts_db_ops_t;

void scts_db_setbackend(int backend);
int scts_db_init(void);
time_t scts_db_for(const vbuf_t *destaddr, time_t now);
void scts_db_trim(void);
void scts_db_shutdown(void);
void scts_db_clear(void);
int sctsentry_compare(const void *a, const void *b);

int scts_tc_init(void);
void scts_tc_shutdown(void);
time_t scts_tc_for(const vbuf_t *destaddr, time_t now);
void scts_tc_trim(void);

#ifdef __cplusplus
}
#endif

#endif
