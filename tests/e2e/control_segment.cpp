// The control segment through the real daemon: whoever made the segment of a key can stop or
// refresh the daemon that uses it, so kuvd takes over only a segment its own user made, owns
// and keeps closed to others (one left by a daemon of the same user that died). Any other
// segment on the key is refused at start, on standard error, naming the key, its creator and
// `ipcs -m`, with status 1, and the segment is left as it was; --stop and --refresh refuse it
// too, without writing into it, and show the daemon's notes with control bytes escaped. A
// daemon killed with SIGKILL leaves no process holding its segment: a start right after it
// starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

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

// The status byte, the result byte and the notes (from byte 16) of a segment, as the tests
// below read and write them.
constexpr int kNotes = 16;

TEST(ControlSegmentOwner, StopAndRefreshRefuseASegmentNotTheirUsersOwnAndWriteNothing) {
    const bool root = geteuid() == 0;
    const struct {
        const char *what;
        bool needs_root;
        int mode;
        uid_t maker;
    } rows[] = {
        {"made by another user", true, 0600, 65534},
        {"made by this user, open to others", false, 0666, geteuid()},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.needs_root && !root) continue;
        Segment seg{unique_key()};
        if (r.maker == geteuid())
            ASSERT_GE(shmget(seg.key, kSize, IPC_CREAT | IPC_EXCL | r.mode), 0);
        else
            ASSERT_TRUE(make_as(r.maker, seg.key, r.mode));
        kuvtest::TestDir dir;
        dir.write("server.cfg", "SHMKEY=" + std::to_string(seg.key) + "\n");
        for (const char *mode : {"--refresh", "--reload", "--stop"}) {
            SCOPED_TRACE(mode);
            kuvtest::KuvdRun run =
                kuvtest::run_kuvd_captured(dir.path(), {mode}, {}, std::chrono::seconds(20));
            EXPECT_EQ(run.status, 1) << run.out << run.err;
            EXPECT_NE(run.out.find(" failed!\n"), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("uid " + std::to_string(r.maker)), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("\"ipcs -m\""), std::string::npos) << run.out;
            EXPECT_EQ(run.out.find("Server refreshed."), std::string::npos) << run.out;
            EXPECT_EQ(run.out.find("Server stopped."), std::string::npos) << run.out;
            // Nothing written, nothing taken: the byte is still the maker's 0, and the owner
            // is still the maker.
            shmid_ds ds{};
            ASSERT_TRUE(seg.stat(ds));
            EXPECT_EQ(ds.shm_perm.uid, r.maker);
            EXPECT_EQ(ds.shm_perm.mode & 0777, unsigned(r.mode));
            if (!r.needs_root) {
                int id = shmget(seg.key, 0, 0);
                auto *p = static_cast<unsigned char *>(shmat(id, nullptr, SHM_RDONLY));
                ASSERT_NE(p, (void *)-1);
                EXPECT_EQ(p[0], 0);
                shmdt(p);
            }
        }
    }
}

// A daemon of this user answers a refresh with notes holding terminal controls (a window title,
// a cleared screen): the operator's terminal gets them as text, the rest as it is.
TEST(ControlSegmentOwner, RefreshShowsTheDaemonsNotesWithControlBytesEscaped) {
    Segment seg{unique_key()};
    int id = shmget(seg.key, kSize, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    auto *p = static_cast<unsigned char *>(shmat(id, nullptr, 0));
    ASSERT_NE(p, (void *)-1);
    p[0] = 1;  // running
    const char notes[] =
        "connector z\xc3\xbcrich: \x1b]0;owned\x07\x1b[2J\xc2\x9b"
        "1m\tdone\n";
    std::atomic<bool> stop{false};
    std::thread daemon([&] {
        while (!stop) {
            if (__atomic_load_n(&p[0], __ATOMIC_SEQ_CST) == 3) {
                memcpy(p + kNotes, notes, sizeof notes);
                p[1] = 0;
                __atomic_store_n(&p[0], (unsigned char)1, __ATOMIC_SEQ_CST);
                __atomic_fetch_add(reinterpret_cast<uint32_t *>(p + 12), 1, __ATOMIC_SEQ_CST);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    kuvtest::TestDir dir;
    dir.write("server.cfg", "SHMKEY=" + std::to_string(seg.key) + "\n");
    kuvtest::KuvdRun run =
        kuvtest::run_kuvd_captured(dir.path(), {"--refresh"}, {}, std::chrono::seconds(20));
    stop = true;
    daemon.join();
    shmdt(p);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Server refreshed."), std::string::npos) << run.out;
    EXPECT_EQ(run.err,
              "connector z\xc3\xbcrich: \\x1b]0;owned\\x07\\x1b[2J\\xc2\\x9b1m\\x09done\n");
}

// SIGKILL, then a start at once, as a service manager restarts: the killed daemon's fork
// helper and its workers never held the segment, and end with it anyway.
TEST(ControlSegmentOwner, AStartRightAfterAKilledDaemonStarts) {
    int smsc_port = kuvtest::free_port();
    ASSERT_GT(smsc_port, 0);
    Segment seg{unique_key()};
    kuvtest::KuvdStand kuvd(seg.key, smsc_port);
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    shmid_ds ds{};
    ASSERT_TRUE(seg.stat(ds));
    EXPECT_EQ(ds.shm_nattch, 1u) << "only the daemon holds the segment";
    ASSERT_EQ(kill(kuvd.pid(), SIGKILL), 0);
    while (kuvd.alive()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    EXPECT_EQ(kuvd.stop(), 0);
}

// A segment whose daemon has ended but which processes it forked still hold for a moment: the
// start waits for them instead of taking them for a running daemon.
TEST(ControlSegmentOwner, AStartWaitsBrieflyForADeadDaemonsChildrenToLetTheSegmentGo) {
    int smsc_port = kuvtest::free_port();
    ASSERT_GT(smsc_port, 0);
    Segment seg{unique_key()};
    int id = shmget(seg.key, kSize, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    // The dead daemon: a process that has ended and been reaped.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    auto *p = static_cast<unsigned char *>(shmat(id, nullptr, 0));
    ASSERT_NE(p, (void *)-1);
    p[0] = 1;
    int32_t pid = dead;
    memcpy(p + 4, &pid, sizeof pid);
    // Its child, holding the segment for two seconds more.
    pid_t child = fork();
    if (child == 0) {
        usleep(2000000);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    shmdt(p);
    kuvtest::KuvdStand kuvd(seg.key, smsc_port);
    bool started = kuvd.start();
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(started) << kuvd.dir().read("kuvd.out");
    EXPECT_EQ(kuvd.stop(), 0);
}

}  // namespace
