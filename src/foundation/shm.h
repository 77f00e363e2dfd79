/* The control segment: System V shared memory through which a second kuvd process asks
 * the running daemon to stop, refresh or reload. Only its creation, attachment and removal
 * live here; the meaning of its bytes belongs to the daemon's life cycle. */
#ifndef KUV_FOUNDATION_SHM_H
#define KUV_FOUNDATION_SHM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHM_DEFAULT_KEY 0x40822268

/* Attaches the segment of key (0: the default key), creating it when createflag is set.
 * With createflag, a segment that another process has attached means another daemon
 * runs, and the result is NULL. */
void *shm_create(int key, size_t size, int createflag);
void shm_detach(void *ptr);
/* Detaches and removes the segment this process created or attached. */
void shm_destroy(void);

#ifdef __cplusplus
}
#endif

#endif
