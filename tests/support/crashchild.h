// Durability harness: runs a body in a forked child that reports each completed step
// (a save that returned, an id handed out) as one line on a pipe, and SIGKILLs it once a
// chosen number of steps has been reported, so that the parent can reopen the store as a
// new process would and check that everything reported survived.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kuvtest {

// Reports one completed step from inside the child; the text must not contain '\n'.
void crash_ack(int fd, const std::string &text);

struct CrashResult {
    std::vector<std::string> acked;  // every step reported before the kill, in order
    bool killed = false;             // false when the body ended on its own first
};

// Forks; the child runs body(ack_fd) and exits. The parent reads acks and sends SIGKILL
// right after the kill_after-th one arrives (the child is then somewhere inside its next
// step), plus up to extra_usecs of random further delay. Waits for the child.
CrashResult run_and_kill(const std::function<void(int ack_fd)> &body, int kill_after,
                         int extra_usecs = 0);

// Forks and runs body() in the child; returns the child's wait status (-1 when the fork
// failed). A body that returns ends the child with status 0; one that cannot set up should
// _exit(2..9).
int run_in_child(const std::function<void()> &body);
// Called in a child: sets its file-size limit at the current size of path, so that the first
// write growing that file (or any other file past that size) kills it with SIGXFSZ right
// inside the write. Ends the child with status 4 when it cannot.
void cap_file_size_at(const std::string &path);

}  // namespace kuvtest
