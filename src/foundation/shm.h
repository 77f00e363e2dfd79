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
 * runs, and the result is NULL. Without it, only a segment this process's user made, owns
 * and keeps closed to others is attached (NULL with errno EPERM otherwise), and its owner is
 * left as it is. */
void *shm_create(int key, size_t size, int createflag);
/* Whether the existing segment of key (0: the default key) may be taken over by a daemon of
 * this process's user: 1 when that user made it, owns it and nobody else may use it (a
 * segment left by a daemon of the same user that died); 0 when not, with its creator's uid
 * in *creator (-1 when the segment cannot even be read); -1 when there is no segment. With
 * createflag, shm_create makes a new segment exclusively and takes an existing one over only
 * when this says 1: whoever made the segment keeps the rights to it, and a daemon on it could
 * be stopped or refreshed by them. */
int shm_segment_is_own(int key, long *creator);
/* The attached segment at ptr (size bytes) is not handed to the children this process forks
 * from now on: a child that outlives the daemon (its fork helper, a worker still running a
 * program) would otherwise hold the segment, and a new daemon would take it for a running
 * one. 0, or -1 when the system refused. */
int shm_keep_from_children(void *ptr, size_t size);
void shm_detach(void *ptr);
/* Detaches and removes the segment this process created or attached. */
void shm_destroy(void);

#ifdef __cplusplus
}
#endif

#endif
