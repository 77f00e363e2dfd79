// The control segment through the real daemon: whoever made the segment of a key can stop or
// refresh the daemon that uses it, so kuvd takes over only a segment its own user made, owns
// and keeps closed to others (one left by a daemon of the same user that died). Any other
// segment on the key is refused at start, on standard error, naming the key, its creator and
// `ipcs -m`, with status 1, and the segment is left as it was.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "e2e/kuvd_stand.h"
#include "support/ports.h"
#include "support/testdir.h"

namespace {

constexpr size_t kSize = 1000;  // the daemon's own segment size

int unique_key() {
    static int n = 0;
    return 0x69000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
}

// A segment for key as another user (uid) makes it: in a child that takes that uid.
bool make_as(uid_t uid, int key, int mode) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
        _exit(shmget(key, kSize, IPC_CREAT | IPC_EXCL | mode) >= 0 ? 0 : 1);
    }
    int st = 0;
    return pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

struct Segment {
    int key;
    ~Segment() {
        int id = shmget(key, 0, 0);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
    bool stat(shmid_ds &ds) const {
        int id = shmget(key, 0, 0);
        return id >= 0 && shmctl(id, IPC_STAT, &ds) == 0;
    }
};

TEST(ControlSegmentOwner, ASegmentNotMadeByTheDaemonsUserOrOpenToOthersIsRefusedAtStart) {
    const bool root = geteuid() == 0;
    const struct {
        const char *what;
        bool needs_root;
        int mode;
        uid_t maker, owner;  // who makes the segment and who owns it then
    } rows[] = {
        {"made by another user", true, 0600, 65534, 65534},
        {"made by the daemon's user and given to another", true, 0600, geteuid(), 65534},
        {"made by the daemon's user, open to others", false, 0666, geteuid(), geteuid()},
        {"made by the daemon's user, open to its group", false, 0660, geteuid(), geteuid()},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.needs_root && !root) continue;
        Segment seg{unique_key()};
        if (r.maker == geteuid()) {
            int id = shmget(seg.key, kSize, IPC_CREAT | IPC_EXCL | r.mode);
            ASSERT_GE(id, 0);
            if (r.owner != r.maker) {
                shmid_ds ds{};
                ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
                ds.shm_perm.uid = r.owner;
                ASSERT_EQ(shmctl(id, IPC_SET, &ds), 0);
            }
        } else {
            ASSERT_TRUE(make_as(r.maker, seg.key, r.mode));
        }
        kuvtest::TestDir dir;
        dir.write("server.cfg", "SHMKEY=" + std::to_string(seg.key) + "\n");
        kuvtest::KuvdRun run =
            kuvtest::run_kuvd_captured(dir.path(), {"--fg"}, {}, std::chrono::seconds(15));
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        char key[16];
        snprintf(key, sizeof key, "0x%08x", unsigned(seg.key));
        EXPECT_NE(run.err.find(key), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("uid " + std::to_string(r.maker)), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("\"ipcs -m\""), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        // Left as it was: neither removed nor given to the daemon's user.
        shmid_ds ds{};
        ASSERT_TRUE(seg.stat(ds));
        EXPECT_EQ(ds.shm_perm.cuid, r.maker);
        EXPECT_EQ(ds.shm_perm.uid, r.owner);
        EXPECT_EQ(ds.shm_perm.mode & 0777, unsigned(r.mode));
    }
}

TEST(ControlSegmentOwner, AStaleSegmentOfTheDaemonsOwnUserIsTakenOver) {
    int smsc_port = kuvtest::free_port();
    ASSERT_GT(smsc_port, 0);
    for (size_t size : {kSize, size_t(16)}) {
        SCOPED_TRACE(size);
        Segment seg{unique_key()};
        ASSERT_GE(shmget(seg.key, size, IPC_CREAT | IPC_EXCL | 0600), 0);
        kuvtest::KuvdStand kuvd(seg.key, smsc_port);
        ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
        shmid_ds ds{};
        ASSERT_TRUE(seg.stat(ds));
        EXPECT_GE(ds.shm_nattch, 1u);  // the daemon (and its fork helper)
        EXPECT_GE(ds.shm_segsz, kSize);
        EXPECT_EQ(kuvd.stop(), 0);
    }
}

}  // namespace
