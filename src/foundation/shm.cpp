#include "foundation/shm.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include "foundation/log.h"

namespace {

int shm_id = -1;
void *shm_addr = nullptr;

}  // namespace

extern "C" {

int shm_segment_is_own(int key, long *creator) {
    if (key == 0) key = SHM_DEFAULT_KEY;
    if (creator) *creator = -1;
    int id = shmget(key_t(key), 0, 0);
    if (id < 0) return errno == ENOENT ? -1 : 0;
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) return 0;
    if (creator) *creator = long(ds.shm_perm.cuid);
    uid_t me = geteuid();
    return ds.shm_perm.cuid == me && ds.shm_perm.uid == me && (ds.shm_perm.mode & 077) == 0;
}

void *shm_create(int key, size_t size, int createflag) {
    if (key == 0) key = SHM_DEFAULT_KEY;
    int id = shmget(key_t(key), size, 0600 | (createflag ? IPC_CREAT | IPC_EXCL : 0));
    if (id < 0 && createflag && errno == EEXIST) {
        // A segment is there already: taken over only when it is this user's own and closed
        // to others; one too small for the daemon is its own leftover and made anew.
        if (shm_segment_is_own(key, nullptr) != 1) {
            xlog(XLOG_ERROR, "%s: segment of key 0x%08x is not this user's own\n", __func__,
                 unsigned(key));
            errno = EPERM;
            return nullptr;
        }
        id = shmget(key_t(key), 0, 0);
        struct shmid_ds old;
        if (id >= 0 && shmctl(id, IPC_STAT, &old) == 0 && old.shm_nattch == 0 &&
            old.shm_segsz < size) {
            shmctl(id, IPC_RMID, nullptr);
            id = shmget(key_t(key), size, 0600 | IPC_CREAT | IPC_EXCL);
        }
    }
    if (id < 0) {
        int err = errno;
        if (err != ENOENT)
            xlog(XLOG_ERROR, "shm_create: shmget failed, errno=%d\n", err);
        else if (createflag)
            xlog(XLOG_ERROR, "shm_create: no segment\n");
        errno = err;
        return nullptr;
    }
    struct shmid_ds ds;
    bool have_stat = shmctl(id, IPC_STAT, &ds) == 0;
    if (!have_stat) xlog(XLOG_ERROR, "shm_create: shmctl (IPC_STAT) failed, errno=%d\n", errno);
    if (createflag && have_stat && ds.shm_nattch > 0) {
        xlog(XLOG_ERROR, "%s: shm already in use\n", __func__);
        return nullptr;
    }
    // A request goes only to a segment that a daemon of this user could have made: whoever
    // made another one answers the requests written into it. The segment that was looked at
    // is the one attached (by its id), and it is left as it is, owner and all.
    if (!createflag) {
        uid_t me = geteuid();
        if (!have_stat || ds.shm_perm.cuid != me || ds.shm_perm.uid != me ||
            (ds.shm_perm.mode & 077) != 0) {
            xlog(XLOG_ERROR, "%s: segment of key 0x%08x is not this user's own\n", __func__,
                 unsigned(key));
            errno = EPERM;
            return nullptr;
        }
    }
    void *addr = shmat(id, nullptr, 0);
    if (addr == (void *)-1) {
        xlog(XLOG_ERROR, "shm_create: shmat failed, key=%x errno=%d\n", key, errno);
        return nullptr;
    }
    shm_id = id;
    if (createflag) shm_addr = addr;
    return addr;
}

int shm_keep_from_children(void *ptr, size_t size) {
    if (!ptr || size == 0) return -1;
    long page = sysconf(_SC_PAGESIZE);
    size_t len = page > 0 ? (size + size_t(page) - 1) / size_t(page) * size_t(page) : size;
    if (madvise(ptr, len, MADV_DONTFORK) != 0) {
        xlog(XLOG_ERROR, "%s: madvise failed, errno=%d\n", __func__, errno);
        return -1;
    }
    return 0;
}

void shm_detach(void *ptr) {
    if (!ptr) return;
    if (shmdt(ptr) != 0) xlog(XLOG_DEBUG, "%s: failed\n", __func__);
    if (ptr == shm_addr) shm_addr = nullptr;
}

void shm_destroy(void) {
    if (shm_id < 0) return;
    if (shm_addr) {
        shmdt(shm_addr);
        shm_addr = nullptr;
    }
    shmctl(shm_id, IPC_RMID, nullptr);
    shm_id = -1;
}

}  // extern "C"
