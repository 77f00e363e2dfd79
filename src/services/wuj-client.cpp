// The daemon's end of one WUJ plugin server process: the pair socket it listens on, the
// process started on demand, the command exchange, and the kill of a server that stays
// silent. One client serves one thread at a time and holds no lock.
#include <errno.h>
#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/tcp.h"
#include "foundation/util.h"
#include "services/wuj.h"

namespace {

// Runs a plugin server as a child process and exchanges messages with it over a pair socket.
// wuj_cmd drives the whole path: it collects a dead server, starts a new one if needed, sends, and
// waits for a reply where the command has one. The pid is the central state: above zero means a
// server is believed to be running, and zero makes the next command fork another. The socket
// library's threads also read the pid, in pipe_check, so it is written through set_server_pid.
const char *client_name(const wuj_client_t *c) {
    return c && c->name ? vbuf_tostring(c->name) : "";
}

const char *client_file(const wuj_client_t *c) {
    return c && c->filename ? vbuf_tostring(c->filename) : "";
}

// Runs on a thread of the socket library when a receive ends. It moves the message into read_msg,
// where wuj_client_recv collects it after nng_aio_wait, which also waits for this callback to
// finish. A message nobody collected is freed first.
void read_done(void *arg) {
    auto *c = static_cast<wuj_client_t *>(arg);
    if (nng_aio_result(c->read_aio) == 0) {
        if (c->read_msg) nng_msg_free(c->read_msg);
        c->read_msg = nng_aio_get_msg(c->read_aio);
    }
}

// Held from the fork until the client knows its server's pid, so that the pipe check never
// reads a pid that is about to change.
std::mutex spawn_lock;

// The client's own thread writes the pid while pipe_check reads it on another, hence the atomic
// access on both sides.
pid_t server_pid(const wuj_client_t *c) {
    return __atomic_load_n(&c->pid, __ATOMIC_ACQUIRE);
}

void set_server_pid(wuj_client_t *c, pid_t pid) {
    __atomic_store_n(&c->pid, pid, __ATOMIC_RELEASE);
}

// The abstract address is visible to every local user: only the server this client forked,
// running as this user, may take the socket's one peer slot. Anyone else would receive the
// calls with their connector and database passwords.
void pipe_check(nng_pipe p, nng_pipe_ev, void *arg) {
    auto *c = static_cast<wuj_client_t *>(arg);
    uint64_t pid = 0, uid = 0;
    int rp = nng_pipe_get_uint64(p, NNG_OPT_IPC_PEER_PID, &pid);
    int ru = nng_pipe_get_uint64(p, NNG_OPT_IPC_PEER_UID, &uid);
    pid_t expected;
    {
        // The new child may connect before the parent has stored its pid. Waiting for the lock
        // makes this read see the new pid rather than the old value. With no server started,
        // expected is 0 and everyone is refused.
        std::lock_guard<std::mutex> guard(spawn_lock);
        expected = server_pid(c);
    }
    if (rp == 0 && ru == 0 && expected > 0 && pid == (uint64_t)expected && uid == geteuid()) return;
    xlog(XLOG_WARNING,
         "%s: refused a connection to `%s' from pid %lld uid %lld, the server has pid %d\n",
         __func__, client_name(c), rp == 0 ? (long long)pid : -1LL, ru == 0 ? (long long)uid : -1LL,
         (int)expected);
    xlog_wuj(c, XLOG_WARNING, "Refused a connection from pid %lld uid %lld\n",
             rp == 0 ? (long long)pid : -1LL, ru == 0 ? (long long)uid : -1LL);
    nng_pipe_close(p);
}

// Commands for which wuj_cmd blocks until an answer arrives. One that the server does not answer
// must not be listed, or its silence would get the server killed.
bool expects_reply(wuj_cmd_t cmd) {
    return cmd == WUJ_CMD_CALL || cmd == WUJ_CMD_CALL_URL_HANDLER ||
           cmd == WUJ_CMD_CALL_CREATE_CONFIG || cmd == WUJ_CMD_CALL_DRIVER_INIT ||
           cmd == WUJ_CMD_CALL_DLL_FUNC;
}

// The range test relies on the order of the enumeration: a command inserted between WUJ_CMD_EXIT
// and WUJ_CMD_CALL_URL_HANDLER is sent automatically, while one added elsewhere must be named
// here.
bool is_sent(wuj_cmd_t cmd) {
    return (cmd >= WUJ_CMD_EXIT && cmd <= WUJ_CMD_CALL_URL_HANDLER) ||
           cmd == WUJ_CMD_CALL_CREATE_CONFIG || cmd == WUJ_CMD_CALL_DRIVER_INIT ||
           cmd == WUJ_CMD_CALL_DLL_FUNC;
}

}  // namespace

extern "C" {

size_t wuj_reply_max = WUJ_REPLY_MAX_DEFAULT;

// Opens the socket and listens, but starts no process. On failure it returns -1 with the client
// partly built, a state that wuj_client_free can release.
int wuj_client_init(wuj_client_t *c, const char *server, const char *name, const char *filename) {
    memset(c, 0, sizeof *c);
    c->loglevel = xloglevel > XLOG_INFO ? XLOG_DEBUG : XLOG_INFO;
    c->server = vbuf_createbuf(server ? server : "");
    std::string n = name ? name : "";
    for (char &ch : n)
        if (ch == '/') ch = '-';
    c->name = vbuf_createbuf(n.c_str());
    c->filename = vbuf_createbuf(filename ? filename : "");
    int rv = nng_pair0_open(&c->socket);
    if (rv != 0) {
        printf("%s: nng_pair0_open returned %d\n", __func__, rv);
        c->socket = NNG_SOCKET_INITIALIZER;
        return -1;
    }
    char url[64];
    // A random address for each client, with the top bit masked off so that the number fits in 63
    // bits.
    snprintf(url, sizeof url, "abstract://%llu",
             (unsigned long long)(ssl_random() & 0x7fffffffffffffffull));
    c->url = vbuf_createbuf(url);
    // Registered before the listen, so no peer can connect without passing pipe_check.
    rv = nng_pipe_notify(c->socket, NNG_PIPE_EV_ADD_PRE, pipe_check, c);
    if (rv != 0) {
        printf("%s: nng_pipe_notify returned %d\n", __func__, rv);
        return -1;
    }
    // The limit is read here, so a later change of wuj_reply_max affects only clients created
    // afterwards.
    nng_socket_set_size(c->socket, NNG_OPT_RECVMAXSZ, wuj_reply_max);
    rv = nng_listen(c->socket, url, nullptr, 0);
    if (rv != 0) {
        printf("%s: nng_listen `%s' returned %d\n", __func__, url, rv);
        return -1;
    }
    /* A server that died between two exchanges must not hold a send up for ever. */
    nng_socket_set_ms(c->socket, NNG_OPT_SENDTIMEO, WUJ_REPLY_TIMEOUT_MS);
    rv = nng_aio_alloc(&c->read_aio, read_done, c);
    if (rv != 0) {
        c->read_aio = nullptr;
        return -1;
    }
    return 0;
}

wuj_client_t *wuj_client_create(const char *server, const char *name, const char *filename) {
    auto *c = static_cast<wuj_client_t *>(zot_calloc(1, sizeof(wuj_client_t)));
    if (wuj_client_init(c, server, name, filename) != 0) {
        wuj_client_free(c);
        return nullptr;
    }
    return c;
}

// Releases the client but not its process, so WUJ_CMD_EXIT has to be sent beforehand. Stopping the
// receive first guarantees that read_done no longer writes read_msg, and the socket closes before
// the name is freed because pipe_check logs it.
void wuj_client_free(wuj_client_t *c) {
    if (!c) return;
    if (c->read_aio) {
        nng_aio_stop(c->read_aio);
        nng_aio_free(c->read_aio);
    }
    if (nng_socket_id(c->socket) > 0) nng_close(c->socket);
    if (c->read_msg) nng_msg_free(c->read_msg);
    vbuf_destroy(c->server);
    vbuf_destroy(c->name);
    vbuf_destroy(c->url);
    vbuf_destroy(c->filename);
    zot_free(c);
}

// Collects the exit status so that no zombie stays behind, and sets the pid to 0. With wait 0 it
// only looks and leaves a running server alone; with wait 1 it blocks until the process has ended.
void wuj_reap_if_dead(wuj_client_t *c, int wait) {
    if (!c || c->pid <= 0) return;
    if (wait)
        xlog(XLOG_DEBUG2, "%s: check if server %d has exited, wait forever? %s\n", __func__,
             (int)c->pid, "yes");
    int status = 0;
    pid_t r;
    do {
        r = waitpid(c->pid, &status, wait ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return; /* still running */
    if (r < 0) {
        /* Not our child any more (reaped elsewhere): nothing left to wait for. */
        set_server_pid(c, 0);
        return;
    }
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        if (code != 0)
            xlog(XLOG_WARNING, "%s: server with pid %d exited with status %d\n", __func__,
                 (int)c->pid, code);
        xlog_wuj(c, XLOG_DEBUG,
                 "The server for `%s' on file %s with pid %d exited with status %d\n",
                 client_name(c), client_file(c), (int)c->pid, code);
    } else if (WIFSIGNALED(status)) {
        // A server killed by wuj_client_recv is reported here with signal 9.
        int sig = WTERMSIG(status);
        xlog(XLOG_WARNING, "%s: server with pid %d was killed with signal %d\n", __func__,
             (int)c->pid, sig);
        xlog_wuj(c, XLOG_INFO,
                 "The server for `%s' on file %s with pid %d was killed with signal %d\n",
                 client_name(c), client_file(c), (int)c->pid, sig);
    }
    // Cleared last, since the messages above still print the pid.
    set_server_pid(c, 0);
}

// Waits for one message and returns it decoded, owned by the caller. NULL after a time-out or
// receive error also means that the server has been killed and collected: a late answer could
// otherwise be taken for the reply to the next command.
wuj_data_t *wuj_client_recv(wuj_client_t *c) {
    if (!c || !c->read_aio) return nullptr;
    nng_aio_set_timeout(c->read_aio, WUJ_REPLY_TIMEOUT_MS);
    nng_recv_aio(c->socket, c->read_aio);
    nng_aio_wait(c->read_aio);
    nng_msg *msg = c->read_msg;
    c->read_msg = nullptr;
    if (nng_aio_result(c->read_aio) != 0 || !msg) {
        if (msg) nng_msg_free(msg);
        if (c->pid > 0) {
            kill(c->pid, SIGKILL);
            wuj_reap_if_dead(c, 1);
        }
        return nullptr;
    }
    wuj_data_t *d =
        wuj_deserialize(static_cast<const unsigned char *>(nng_msg_body(msg)), nng_msg_len(msg));
    nng_msg_free(msg);
    return d;
}

// Returns 0 once the message is handed over, -1 otherwise. nng_sendmsg takes ownership only on
// success, so the message is freed here when sending fails.
int wuj_send(nng_socket socket, wuj_data_t *data, int loglevel) {
    size_t size = 0;
    unsigned char *bytes = wuj_serialize(data, &size, loglevel);
    if (!bytes) return -1;
    nng_msg *msg = nullptr;
    int rv = nng_msg_alloc(&msg, 0);
    if (rv == 0) rv = nng_msg_append(msg, bytes, size);
    free(bytes);
    if (rv == 0) rv = nng_sendmsg(socket, msg, 0);
    if (rv != 0) {
        printf("%s: pid %ld nng_sendmsg returned %d\n", __func__, (long)getpid(), rv);
        if (msg) nng_msg_free(msg);
        return -1;
    }
    return 0;
}

// Returns 0 if a server is already running or a new one greeted properly, and non-zero otherwise.
// The wait for the greeting makes the first command on a client slower than later ones.
int wuj_start_server_if_not_running(wuj_client_t *c, wuj_cmd_t cmd) {
    if (!c) return 1;
    if (c->pid > 0) return 0;
    xlog(XLOG_DEBUG2, "%s: forking a new client for cmd %d\n", __func__, (int)cmd);
    /* Everything the child needs is built before the fork: between fork and exec it may
     * only make async-signal-safe calls. */
    std::string env_dir = std::string("KUVDIR=") + (kuvdir ? kuvdir : "");
    const char *server = vbuf_tostring(c->server);
    // The server receives its address, script file and client name as arguments 1 to 3. Its
    // environment is just the two entries in envp; nothing else of the daemon's is inherited.
    char *argv[] = {const_cast<char *>("revedor"), vbuf_tostring(c->url),
                    vbuf_tostring(c->filename), vbuf_tostring(c->name), nullptr};
    char *envp[] = {const_cast<char *>(env_dir.c_str()), const_cast<char *>("KUV=1"), nullptr};
    /* What an earlier server sent too late must not pass for the new one's greeting. */
    nng_msg *stale = nullptr;
    while (nng_recvmsg(c->socket, &stale, NNG_FLAG_NONBLOCK) == 0) nng_msg_free(stale);
    std::unique_lock<std::mutex> spawning(spawn_lock);
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        /* The server gets none of the daemon's sockets and files: it talks over the address. */
        if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
            for (int fd = 3; fd < 65536; fd++) close(fd);
        // execve returns only on failure. _exit then skips the exit handlers and buffered output
        // copied from the daemon, and the parent sees status 1.
        execve(server, argv, envp);
        _exit(1);
    }
    set_server_pid(c, pid);
    // Must come before the wait below: pipe_check needs this lock to admit the child, and the
    // greeting cannot arrive until it has.
    spawning.unlock();
    xlog_wuj(c, XLOG_INFO, "Started a server for `%s' on file %s with pid %d\n", client_name(c),
             client_file(c), (int)pid);
    xlog(XLOG_DEBUG2, "%s: waiting for response from child %d\n", __func__, (int)pid);
    wuj_data_t *alive = wuj_client_recv(c);
    if (!alive) return 1;
    int rc = 0;
    // The server's own result is passed on if it is not 0, so result 3 returns 3. A wrong first
    // message with result 0 still counts as a failure and returns 1.
    if (alive->cmd != WUJ_CMD_ALIVE || alive->result != 0)
        rc = alive->result ? alive->result : 1;
    else
        c->function_mask = alive->function_mask;
    wuj_data_free(alive);
    return rc;
}

int wuj_start(wuj_client_t *c) {
    if (!c) return 1;
    return wuj_start_server_if_not_running(c, WUJ_CMD_NOOP);
}

// Returns the reply's status, 0 for commands without a reply, or a non-zero code if the server did
// not start or answer. response is cleared first, so it is NULL on every path that yields no
// reply.
int wuj_cmd(wuj_client_t *c, wuj_data_t *data, wuj_data_t **response) {
    if (response) *response = nullptr;
    if (!c || !data) return 1;
    // Notices a server that died since the last command, so that a new one is started below
    // instead of sending to a dead peer.
    wuj_reap_if_dead(c, 0);
    // An exit command with no server running is already fulfilled; going on would start a process
    // just to stop it.
    if (c->pid <= 0 && data->cmd == WUJ_CMD_EXIT) return 0;
    int rc = wuj_start_server_if_not_running(c, data->cmd);
    if (rc != 0) return rc;
    if (is_sent(data->cmd)) wuj_send(c->socket, data, c->loglevel);
    if (vbuf_length(data->logmsg) > 0)
        xlog_wuj(c, XLOG_DEBUG, "Sending: %s\n", vbuf_tostring(data->logmsg));
    // Waits for the process to end, so the caller can free the client straight afterwards.
    if (data->cmd == WUJ_CMD_EXIT) {
        wuj_reap_if_dead(c, 1);
        return 0;
    }
    if (!expects_reply(data->cmd)) return 0;
    wuj_data_t *reply = wuj_client_recv(c);
    if (!reply) return 1;
    xlog_wuj(c, XLOG_DEBUG, "Got back: %s\n", vbuf_tostring(reply->logmsg));
    rc = reply->status;
    // The mask comes from the greeting, so each reply carries it whatever the server put there.
    reply->function_mask = c->function_mask;
    // The reply passes to a caller that asked for it, who must free it; otherwise it is freed
    // here.
    if (response)
        *response = reply;
    else
        wuj_data_free(reply);
    return rc;
}

}  // extern "C"
