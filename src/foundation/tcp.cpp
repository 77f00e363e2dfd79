/* TCP connects and listeners, and TLS over OpenSSL. */
#include "foundation/tcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/util.h"

namespace {

// Reports a line through the repeat-suppressed log, so a dead host does not flood the log.
void periodic_text(int level, const std::string &text) {
    vbuf_t v;
    vbuf_init0(&v);
    vbuf_append2(&v, text.data(), (int)text.size());
    periodic_entry(nullptr, level, &v);
    vbuf_freeptr(&v);
}

// Both buffers start as empty strings, so a lookup that fails still leaves valid text to log. No
// name server is asked, because both flags demand numbers.
std::string numeric_host(const struct sockaddr *sa, socklen_t salen, std::string *port,
                         int *rc = nullptr) {
    char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "";
    int r = getnameinfo(sa, salen, host, sizeof host, serv, sizeof serv,
                        NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc) *rc = r;
    if (port) *port = serv;
    return host;
}

// A path from the configuration, taken below the base directory unless absolute.
std::string base_path(const char *name) {
    if (name[0] == '/') return name;
    const char *base = kuvdir;
    // An unset or empty kuvdir falls back to the environment, and that to a fixed directory: with
    // neither set, "cert.pem" becomes "/etc/kuv/cert.pem".
    if (!base || !*base) base = getenv("KUVDIR");
    if (!base || !*base) base = "/etc/kuv";
    return std::string(base) + "/" + name;
}

// ERR_get_error removes what it returns, so the loop both reports and empties this thread's queue.
// Entries left behind would be taken by a later SSL_get_error for errors of its own call.
void drain_errors(const char *func) {
    unsigned long e;
    char text[256];
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, text, sizeof text);
        xlog(XLOG_ERROR, "%s: %s\n", func, text);
    }
}

std::once_flag ssl_once;
void ssl_library_init() {
    // Threads that arrive during the first call wait until it has finished, so each caller may use
    // OpenSSL as soon as this returns.
    std::call_once(ssl_once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    });
}

// Serialises the reload of a context's CA file and the kept modification time.
std::mutex ca_reload_lock;

// This only logs why a certificate was refused. The verdict is handed back unchanged; returning 1
// here would let a failed verification pass.
int verify_callback(int preverify_ok, X509_STORE_CTX *store) {
    if (!preverify_ok) {
        char subject[256] = "";
        X509 *cert = X509_STORE_CTX_get_current_cert(store);
        if (cert) X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
        int err = X509_STORE_CTX_get_error(store);
        xlog(XLOG_DEBUG2, "%s: verify error:num=%d:%s:depth=%d:%s\n", __func__, err,
             X509_verify_cert_error_string(err), X509_STORE_CTX_get_error_depth(store), subject);
    }
    return preverify_ok;
}

// OpenSSL takes the returned length and needs no terminator, so a pass phrase longer than the
// buffer is cut to size. Without a pass phrase the result is 0, and the callback keeps the library
// from prompting on the terminal.
int password_callback(char *buf, int size, int, void *userdata) {
    const char *pw = (const char *)userdata;
    if (!pw) return 0;
    int n = (int)strlen(pw);
    if (n > size) n = size;
    memcpy(buf, pw, n);
    return n;
}

// Reports a failed call and empties the error queue. In the logged line, rc= shows the
// SSL_get_error code and ret= the call's own return value. errno is saved first because logging
// may change it, and it is put back at the end.
void ssl_log_error(const char *func, SSL *ssl, int rc, int err) {
    int saved = errno;
    xlog(XLOG_DEBUG2, "%s: SSL_get_error(%d) returned %d\n", func, rc, err);
    (void)ssl;
    // The peer closed the session in the regular way, so nothing goes to the periodic log.
    if (rc == 0 && err == SSL_ERROR_ZERO_RETURN) {
        xlog(XLOG_DEBUG2, "%s: rc == SSL_ERROR_ZERO_RETURN, nothing more to report\n", func);
        return;
    }
    auto head = [&]() {
        std::string t =
            std::string(func) + ": rc=" + std::to_string(err) + " ret=" + std::to_string(rc);
        if (saved > 0) t += " errno=" + std::to_string(saved);
        return t;
    };
    bool any = false;
    unsigned long e;
    char text[256];
    // Each queued error gets a line of its own; when the queue was empty, one line with the bare
    // codes is written after the loop.
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, text, sizeof text);
        periodic_text(3, head() + " error=" + text);
        any = true;
    }
    if (rc == 0 && err == SSL_ERROR_SYSCALL)
        xlog(XLOG_DEBUG2, "%s: ignoring SSL_ERROR_SYSCALL\n", func);
    if (!any) periodic_text(3, head());
    errno = saved;
}

// A session that failed for good must not send a close_notify on the way out.
void ssl_mark_dead(SSL *ssl) {
    // With quiet shutdown set, the SSL_shutdown in ssl_destroy sends nothing and only marks the
    // session closed.
    SSL_set_quiet_shutdown(ssl, 1);
}

// The buffer has the size of an IPv6 address, which also holds the shorter IPv4 one; only the
// parse results matter.
bool is_ip_literal(const char *host) {
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// Returns at once when the generator already counts as seeded. Otherwise one source after another
// is added, with the status checked after each step. The process id and the time are added with an
// entropy estimate of 0.0, so they are mixed in without being counted as randomness.
void seed_random() {
    if (RAND_status() == 1) return;
    const char *files[] = {"/var/adm/wtmpx", "/var/adm/messages"};
    for (const char *f : files) {
        RAND_load_file(f, 20000);
        if (RAND_status() == 1) return;
    }
    pid_t pid = getpid();
    RAND_add(&pid, sizeof pid, 0.0);
    if (RAND_status() == 1) return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    RAND_add(&tv, sizeof tv, 0.0);
    if (RAND_status() == 1) return;
    xlog(XLOG_ERROR, "%s: Entropy is missing...\n", __func__);
}

// Gives 0 when connected, 1 when a non-blocking connect has started and must be waited for, and -1
// with errno set. errno is assigned again before each return because the log call in between may
// change it.
int tcp_connect(int fd, const struct sockaddr *sa, socklen_t salen, const char *port) {
    // A connect that was interrupted is repeated a bounded number of times.
    for (int tries = 0; tries < 50; tries++) {
        int ret = connect(fd, sa, salen);
        int err = ret == 0 ? 0 : errno;
        xlog(XLOG_DEBUG, "%s: fd=%d port %s ret=%d errno=%d\n", __func__, fd, port, ret, err);
        // EISCONN counts as success: when an interrupted connect is repeated, the kernel may have
        // finished the connection in the meantime.
        if (ret == 0 || err == EINPROGRESS || err == EISCONN) {
            errno = err;
            return ret == 0 || err == EISCONN ? 0 : 1;
        }
        if (err != EINTR && err != EALREADY) {
            errno = err;
            return -1;
        }
        xpause(100);
    }
    errno = ETIMEDOUT;
    return -1;
}

// Waits for a connect in progress; 0 when connected, -1 with errno set otherwise.
int tcp_connect_complete(int fd, const char *host, const char *port, int timeout,
                         kuv_func_stop_t stopfunc, void *obj) {
    for (int i = 0; i < timeout; i++) {
        // An empty poll uses up one of the timeout rounds, and the stop function is asked after
        // each such round, so a stop takes effect at the next empty poll.
        int r = io_poll(fd, 1, 1, 0);
        if (r == 0) {
            if (stopfunc && stopfunc(obj)) {
                xlog(XLOG_DEBUG, "%s: connection to %s:%s interrupted\n", __func__, host, port);
                errno = EINTR;
                return -1;
            }
            xlog(XLOG_DEBUG2, "%s: connection to %s:%s in progress (%d/%d secs)\n", __func__, host,
                 port, i + 1, timeout);
            continue;
        }
        if (r < 0 && r != -2) return -1;
        // A socket that polls ready has only finished its attempt, which may have failed. SO_ERROR
        // tells which, and reading it also clears it, so the value is kept in soerr.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) {
            xlog(XLOG_WARNING, "%s: getsockopt failed, errno=%d\n", __func__, errno);
            return -1;
        }
        if (soerr) {
            xlog(XLOG_WARNING, "%s: connection to %s:%s failed, sockopt-error=%d\n", __func__, host,
                 port, soerr);
            errno = soerr;
            return -1;
        }
        return 0;
    }
    errno = ETIMEDOUT;
    xlog(XLOG_DEBUG, "%s: connection to %s:%s timed out, errno=%d\n", __func__, host, port, errno);
    return -1;
}

// Returns a listening socket for one address, or -1 with the socket closed. An address already in
// use is not logged here but noted in *inuse, so that tcp_make_listener can stay quiet when
// another address could be bound.
int listen_one(const struct addrinfo *ai, bool *inuse) {
    int fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
        xlog(XLOG_WARNING, "%s: socket() failed with errno=%d\n", __func__, errno);
        return -1;
    }
    int on = 1;
    // All formats given to this must take the function name, the descriptor and errno in that
    // order. errno is logged before close can change it.
    auto fail = [&](const char *fmt) {
        xlog(XLOG_WARNING, fmt, __func__, fd, errno);
        close(fd);
        return -1;
    };
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        return fail("%s: setsockopt SO_REUSEADDR on fd %d failed errno=%d\n");
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0)
        return fail("%s: setsockopt SO_KEEPALIVE on fd %d failed with errno=%d\n");
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0)
        return fail("%s: setsockopt TCP_NODELAY on fd %d failed with errno=%d\n");
    // IPv6 sockets carry only IPv6, so that the IPv4 wildcard can be bound beside them.
    if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
        // errno is kept because the lookup of the printable address could overwrite it.
        int err = errno;
        if (err == EADDRINUSE) {
            *inuse = true;
        } else {
            std::string port;
            std::string host = numeric_host(ai->ai_addr, ai->ai_addrlen, &port);
            xlog(XLOG_WARNING,
                 "%s: can't bind to address `%s' port `%s' for fd %d, is it a local address? "
                 "errno=%d\n",
                 __func__, host.c_str(), port.c_str(), fd, err);
        }
        close(fd);
        return -1;
    }
    if (listen(fd, 128) < 0) return fail("%s: listen on fd %d failed with errno=%d\n");
    return fd;
}

}  // namespace

extern "C" {

/* ---- connecting ---- */

int tcp_set_nonblocking(int fd, int *flags) {
    // The flags found are handed out before they are changed, so the caller can restore them. A
    // descriptor that is non-blocking already is left alone.
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) {
        xlog(XLOG_WARNING, "%s: fcntl(GETFL) on fd %d failed, errno=%d\n", __func__, fd, errno);
        return -1;
    }
    if (flags) *flags = fl;
    if (fl & O_NONBLOCK) return 0;
    if (fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        xlog(XLOG_WARNING, "%s: fcntl(SETFL) on fd %d failed, errno=%d\n", __func__, fd, errno);
        return -1;
    }
    return 0;
}

// Makes one attempt at one address: create the socket, bind it to a source if asked, connect, and
// return it in blocking mode with TCP_NODELAY set. Each failure closes the socket and gives -1.
// With timeout 0 the connect itself blocks and the system's own limit applies; stopfunc is asked
// only while a connect in progress is waited for.
int tcp_connect_to_address(const struct sockaddr *sa, socklen_t salen, int family, int socktype,
                           int protocol, const struct addrinfo *source, int timeout,
                           kuv_func_stop_t stopfunc, void *obj) {
    xlog(XLOG_DEBUG2, "%s: try connecting address with family %d type %d protocol %d addrlen %d\n",
         __func__, family, socktype, protocol, (int)salen);
    int fd = socket(family, socktype, protocol);
    if (fd < 0) {
        xlog(XLOG_DEBUG, "%s: could not create socket, errno %d, testing next address\n", __func__,
             errno);
        return -1;
    }
    int saved_flags = fcntl(fd, F_GETFL);
    if (saved_flags < 0) saved_flags = 0;
    if (timeout > 0 && tcp_set_nonblocking(fd, &saved_flags) < 0) {
        close(fd);
        return -1;
    }
    if (source) {
        bool bound = false;
        // The first source address that binds is taken. A source of the other address family fails
        // to bind, which ends this attempt and lets the caller go on to its next target address.
        for (const struct addrinfo *s = source; s && !bound; s = s->ai_next) {
            xlog(XLOG_DEBUG2, "%s: try binding to address with family %d type %d protocol %d\n",
                 __func__, s->ai_family, s->ai_socktype, s->ai_protocol);
            bound = bind(fd, s->ai_addr, s->ai_addrlen) == 0;
        }
        if (!bound) {
            xlog(XLOG_WARNING, "%s: bind failed for fd %d, errno=%d\n", __func__, fd, errno);
            close(fd);
            return -1;
        }
    }
    int nirc = 0;
    std::string port;
    std::string host = numeric_host(sa, salen, &port, &nirc);
    xlog(XLOG_DEBUG2,
         "%s: trying to connect to host %s port %s timeout %d (getnameinfo returned %d)\n",
         __func__, host.c_str(), port.c_str(), timeout, nirc);

    int r = tcp_connect(fd, sa, salen, port.c_str());
    if (r == 1) {
        r = tcp_connect_complete(fd, host.c_str(), port.c_str(), timeout, stopfunc, obj);
    } else if (r < 0) {
        xlog(XLOG_WARNING, "%s: connect failed fd=%d, errno=%d host=%s, port=%s\n", __func__, fd,
             errno, host.c_str(), port.c_str());
    }
    if (r != 0) {
        // errno is saved across the log call and close, so the caller sees the reason for the
        // failed connect.
        int err = errno;
        xlog(XLOG_DEBUG, "%s: connection to host %s port %s on fd %d failed with %d, errno %d\n",
             __func__, host.c_str(), port.c_str(), fd, r, err);
        close(fd);
        errno = err;
        return -1;
    }
    // Non-blocking mode is cleared even if it was found set, so callers receive a blocking socket
    // in each case.
    if (fcntl(fd, F_SETFL, saved_flags & ~O_NONBLOCK) < 0) {
        xlog(XLOG_WARNING, "%s: second fcntl(%d, SETFL) failed, errno=%d\n", __func__, fd, errno);
        close(fd);
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0) {
        xlog(XLOG_WARNING, "%s: setsockopt on fd %d failed with errno=%d\n", __func__, fd, errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Connects either to the address in addr, in which case host is not looked up, or to the addresses
// host resolves to, in their order, until one accepts. The timeout applies to each address anew:
// with 3 silent addresses and a timeout of 10, the call can take about 30 seconds. actual_addr is
// written only on success.
int tcp_make_connection_unblocked(const char *host, const char *port, const char *sourceip,
                                  int sourceport, kuv_ipaddr_t *addr, kuv_ipaddr_t *actual_addr,
                                  int timeout, kuv_func_stop_t stopfunc, void *obj) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;

    struct addrinfo *source = nullptr;
    // A source port alone is enough to bind: AI_PASSIVE with a null host then yields the wildcard
    // address.
    if ((sourceip && *sourceip) || sourceport > 0) {
        std::string sport = sourceport > 0 ? std::to_string(sourceport) : std::string();
        struct addrinfo shints = hints;
        shints.ai_flags |= AI_PASSIVE;
        int rc = getaddrinfo(sourceip && *sourceip ? sourceip : nullptr,
                             sourceport > 0 ? sport.c_str() : nullptr, &shints, &source);
        if (rc != 0) {
            std::string t =
                std::string("getaddrinfo for ") + (sourceip && *sourceip ? sourceip : "0.0.0.0");
            if (sourceport > 0) t += ":" + sport;
            periodic_text(4, t + " failed: " + gai_strerror(rc));
            return -1;
        }
    }

    int fd = -1;
    if (addr) {
        // The port is written into the caller's addr, so the structure is changed by the call;
        // without a port it becomes 0.
        int p = port ? atoi(port) : 0;
        if (addr->addr.ss_family == AF_INET)
            ((struct sockaddr_in *)&addr->addr)->sin_port = htons((uint16_t)p);
        else if (addr->addr.ss_family == AF_INET6)
            ((struct sockaddr_in6 *)&addr->addr)->sin6_port = htons((uint16_t)p);
        fd = tcp_connect_to_address((const struct sockaddr *)&addr->addr, addr->addrlen,
                                    addr->addr.ss_family, SOCK_STREAM, 0, source, timeout, stopfunc,
                                    obj);
        if (fd >= 0 && actual_addr) ipaddr_copy(actual_addr, addr);
    } else {
        struct addrinfo *res = nullptr;
        int rc = getaddrinfo(host, port, &hints, &res);
        if (rc != 0) {
            periodic_text(4, std::string("getaddrinfo for ") + (host ? host : "") + ":" +
                                 (port ? port : "") + " failed: " + gai_strerror(rc));
            if (source) freeaddrinfo(source);
            return -1;
        }
        int count = 0;
        for (struct addrinfo *ai = res; ai; ai = ai->ai_next) count++;
        xlog(XLOG_DEBUG2, "%s: getaddrinfo %s:%s returned %d addresses\n", __func__,
             host ? host : "", port ? port : "", count);
        // The loop ends with the first connected socket; fd stays -1 when all addresses failed.
        for (struct addrinfo *ai = res; ai && fd < 0; ai = ai->ai_next) {
            fd = tcp_connect_to_address(ai->ai_addr, ai->ai_addrlen, ai->ai_family, ai->ai_socktype,
                                        ai->ai_protocol, source, timeout, stopfunc, obj);
            if (fd >= 0 && actual_addr) ipaddr_set(actual_addr, ai->ai_addr, ai->ai_addrlen);
        }
        freeaddrinfo(res);
    }
    if (source) freeaddrinfo(source);
    return fd;
}

// With timeout 0 and no stop function, this and the shorter forms built on it block in connect.
int tcp_make_connection3(const char *host, const char *port, const char *sourceip, int sourceport,
                         kuv_ipaddr_t *addr) {
    return tcp_make_connection_unblocked(host, port, sourceip, sourceport, addr, nullptr, 0,
                                         nullptr, nullptr);
}

int tcp_make_connection2(const char *host, const char *port, const char *sourceip, int sourceport) {
    return tcp_make_connection3(host, port, sourceip, sourceport, nullptr);
}

int tcp_make_connection(const char *host, const char *port) {
    return tcp_make_connection2(host, port, nullptr, 0);
}

/* ---- listening and accepting ---- */

int tcp_make_listener(const char *host, const char *port, fdinfo_t *fdinfo) {
    // Both fields are reset first, so fdinfo is valid on each later return. Sockets it may still
    // have held are not closed here; the caller has to do that with fdinfo_clear beforehand.
    if (!fdinfo) return -1;
    fdinfo->nfd = 0;
    fdinfo->fds = nullptr;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_ADDRCONFIG;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(host, port, &hints, &res);
    if (rc != 0) {
        xlog(XLOG_WARNING, "%s: getaddrinfo host `%s' port %s failed errno=%d error %d: %s\n",
             __func__, host ? host : "", port ? port : "", errno, rc, gai_strerror(rc));
        return -1;
    }
    int count = 0;
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) count++;
    xlog(XLOG_DEBUG2, "%s: host [%s] port %s returned %d results\n", __func__, host ? host : "",
         port ? port : "", count);
    // The array is sized for all results though some may fail; nfd counts only the slots filled,
    // which lie together at the front.
    fdinfo->fds = (int *)zot_calloc(count ? count : 1, sizeof(int));
    bool inuse = false;
    for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
        int fd = listen_one(ai, &inuse);
        if (fd >= 0) fdinfo->fds[fdinfo->nfd++] = fd;
    }
    freeaddrinfo(res);
    if (fdinfo->nfd == 0) {
        // The code is written out because errno may have changed since the failing bind.
        if (inuse) xlog(XLOG_WARNING, "%s: bind failed errno=%d\n", __func__, EADDRINUSE);
        fdinfo_clear(fdinfo);
        return -1;
    }
    vbuf_t list;
    vbuf_init0(&list);
    fdinfo_print(fdinfo, &list);
    xlog(XLOG_DEBUG, "%s: listening on %d sockets for [%s]:%s on fd%s %s\n", __func__, fdinfo->nfd,
         host ? host : "", port ? port : "", fdinfo->nfd > 1 ? "s" : "", vbuf_notnull(&list));
    vbuf_freeptr(&list);
    return 0;
}

// Closes the sockets, frees the array and resets both fields, so a second call does nothing.
void fdinfo_clear(fdinfo_t *fdinfo) {
    if (!fdinfo) return;
    for (int i = 0; i < fdinfo->nfd; i++) {
        xlog(XLOG_DEBUG2, "%s: close socket %d\n", __func__, fdinfo->fds[i]);
        close(fdinfo->fds[i]);
    }
    zot_free(fdinfo->fds);
    fdinfo->fds = nullptr;
    fdinfo->nfd = 0;
}

int fdinfo_isopen(const fdinfo_t *fdinfo) {
    return fdinfo && fdinfo->nfd > 0;
}

// The descriptors are appended with slashes between them, such as "5/7".
void fdinfo_print(const fdinfo_t *fdinfo, vbuf_t *vbuf) {
    if (!fdinfo || !vbuf) return;
    for (int i = 0; i < fdinfo->nfd; i++) {
        char num[16];
        snprintf(num, sizeof num, i ? "/%d" : "%d", fdinfo->fds[i]);
        vbuf_append(vbuf, num);
    }
}

// The array is allocated for the caller, who has to free it. Its entries stand in the order of
// fds, so index i belongs to the same socket in both. With no sockets, one zeroed entry is
// allocated and *nfd is 0.
struct pollfd *fdinfo_pollfd(const fdinfo_t *fdinfo, int *nfd) {
    int n = fdinfo ? fdinfo->nfd : 0;
    if (nfd) *nfd = n;
    struct pollfd *p = (struct pollfd *)zot_calloc(n ? n : 1, sizeof(struct pollfd));
    for (int i = 0; i < n; i++) {
        p[i].fd = fdinfo->fds[i];
        p[i].events = POLLIN;
    }
    return p;
}

// Returns the new descriptor, which the caller owns, or -1 with the output arguments untouched.
// The address text is cut to fit the given sizes, and each output may be left out.
int fd_accept(int fd, char *remoteip, size_t ipsize, kuv_ipaddr_t *ipaddr, char *remoteport,
              size_t portsize) {
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    int nfd = accept(fd, (struct sockaddr *)&ss, &len);
    xlog(XLOG_DEBUG2, "%s: accept(%d) returned new fd %d with remote address size %d\n", __func__,
         fd, nfd, (int)len);
    if (nfd < 0) return -1;
    if (ipaddr) ipaddr_set(ipaddr, (struct sockaddr *)&ss, len);
    std::string port;
    std::string host = numeric_host((struct sockaddr *)&ss, len, &port);
    if (remoteip && ipsize) snprintf(remoteip, ipsize, "%s", host.c_str());
    if (remoteport && portsize) snprintf(remoteport, portsize, "%s", port.c_str());
    return nfd;
}

/* ---- addresses ---- */

void ipaddr_set(kuv_ipaddr_t *ipaddr, const struct sockaddr *addr, socklen_t addrlen) {
    if (!ipaddr) return;
    memset(&ipaddr->addr, 0, sizeof ipaddr->addr);
    // An absent address, or one too large for the storage, leaves a zeroed address with length 0
    // instead of a truncated one.
    if (!addr || addrlen > sizeof ipaddr->addr) {
        ipaddr->addrlen = 0;
        return;
    }
    memcpy(&ipaddr->addr, addr, addrlen);
    ipaddr->addrlen = addrlen;
    std::string host = numeric_host(addr, addrlen, nullptr);
    xlog(XLOG_DEBUG2, "%s: saved address %s\n", __func__, host.c_str());
}

void ipaddr_copy(kuv_ipaddr_t *dest, const kuv_ipaddr_t *source) {
    // Copying an address onto itself must stop here, because the name buffer is initialised below
    // before it is read.
    if (!dest || !source || dest == source) return;
    dest->addrlen = source->addrlen;
    memcpy(&dest->addr, &source->addr, sizeof dest->addr);
    // A zero-filled address has never had its name buffer set up.
    if (dest->name.chunksize == 0) vbuf_init0(&dest->name);
    vbuf_init(&dest->name);
    if (source->name.chunksize != 0) vbuf_appendbuf(&dest->name, &source->name);
}

// Gives 1 for equal, unlike memcmp. The comparison covers the whole socket address, so the same
// host with a different port does not match.
int ipaddr_compare(const kuv_ipaddr_t *a1, const kuv_ipaddr_t *a2) {
    if (!a1 || !a2) return 0;
    return a1->addrlen == a2->addrlen && memcmp(&a1->addr, &a2->addr, a1->addrlen) == 0;
}

// Returns 0 or an EAI_ code. When a name is wanted, NI_NAMEREQD makes an address without one fail,
// and the numeric form is used instead. If that fails too, buf still holds a printable text with
// the code.
int ipaddr_name(const kuv_ipaddr_t *addr, char *buf, size_t bufsize, int numericonly) {
    if (!addr || !buf || !bufsize) return EAI_FAIL;
    const struct sockaddr *sa = (const struct sockaddr *)&addr->addr;
    int rc = EAI_FAIL;
    if (!numericonly) {
        rc = getnameinfo(sa, addr->addrlen, buf, bufsize, nullptr, 0, NI_NAMEREQD);
        if (rc == 0) return 0;
    }
    rc = getnameinfo(sa, addr->addrlen, buf, bufsize, nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) snprintf(buf, bufsize, "?, rc %d", rc);
    return rc;
}

// For a family other than IPv4 or IPv6 the buffer stays as it was, so a caller should set it
// beforehand.
void xinet_ntoa(const struct sockaddr *addr, char *addrbuf, size_t bufsize) {
    if (!addr || !addrbuf) return;
    if (addr->sa_family == AF_INET)
        inet_ntop(AF_INET, &((const struct sockaddr_in *)addr)->sin_addr, addrbuf, bufsize);
    else if (addr->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &((const struct sockaddr_in6 *)addr)->sin6_addr, addrbuf, bufsize);
}

/* ---- TLS ---- */

int ssl_version_by_name(const char *name) {
    static const struct {
        const char *name;
        int version;
    } versions[] = {{"SSL3", 0x300},   {"TLS", 0x301},    {"TLS1", 0x301},
                    {"TLS1_1", 0x302}, {"TLS1_2", 0x303}, {"TLS1_3", 0x304}};
    if (!name) return 0;
    for (const auto &v : versions)
        if (strcmp(name, v.name) == 0) return v.version;
    return 0;
}

// Builds the context that later sessions share. The key file must hold both the certificate chain
// and the private key. On failure the context is freed and NULL is returned; on success the result
// owns the context and is released with sslinfo_free.
sslinfo_t *ssl_init(const char *keyfile, const char *password, const char *cafile,
                    int ssl_min_proto) {
    xlog(XLOG_DEBUG, "%s: enter for keyfile `%s' and min proto %d\n", __func__,
         keyfile ? keyfile : "", ssl_min_proto);
    ssl_library_init();
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (!ctx) {
        xlog(XLOG_DEBUG, "%s: SSL CTX failed\n", __func__);
        drain_errors(__func__);
        return nullptr;
    }
    // The queue is drained into the log before the context goes; this is the one exit for errors
    // after SSL_CTX_new.
    auto fail = [&]() -> sslinfo_t * {
        drain_errors(__func__);
        SSL_CTX_free(ctx);
        return nullptr;
    };
    if (keyfile && *keyfile) {
        std::string path = base_path(keyfile);
        if (SSL_CTX_use_certificate_chain_file(ctx, path.c_str()) != 1) {
            xlog(XLOG_ERROR, "%s: Read cert failed %s\n", __func__, path.c_str());
            return fail();
        }
        // The pass phrase is only needed while the key is read; it is not kept.
        std::string pw = password ? password : "";
        EVP_PKEY *key = nullptr;
        if (FILE *fp = fopen(path.c_str(), "r")) {
            key = PEM_read_PrivateKey(fp, nullptr, password_callback,
                                      password && *password ? (void *)pw.c_str() : nullptr);
            fclose(fp);
        }
        // The local copy of the pass phrase is wiped before the outcome is checked, so the failure
        // path does not leave it in freed memory either.
        OPENSSL_cleanse(pw.data(), pw.size());
        if (!key) {
            xlog(XLOG_ERROR,
                 "%s: Could not read the private key from file `%s'. Is the `RSA PRIVATE KEY' "
                 "section missing?\n",
                 __func__, path.c_str());
            return fail();
        }
        // The key must match the certificate loaded above, which is why the chain is read first.
        // SSL_CTX_use_PrivateKey takes its own reference, so the local one is dropped in either
        // case.
        X509 *cert = SSL_CTX_get0_certificate(ctx);
        bool ok = cert && X509_check_private_key(cert, key) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
        EVP_PKEY_free(key);
        if (!ok) {
            xlog(XLOG_ERROR, "%s: Private key in file `%s' is invalid.\n", __func__, path.c_str());
            return fail();
        }
    }
    sslinfo_t *info = (sslinfo_t *)zot_calloc(1, sizeof(sslinfo_t));
    info->sslctx = ctx;
    info->min_proto = ssl_min_proto;
    // A CA file asks for verification of the peer, also on a client without a key file.
    if (cafile && *cafile) {
        std::string path = base_path(cafile);
        xlog(XLOG_DEBUG2, "%s: load root bundle from `%s'\n", __func__, path.c_str());
        struct stat st;
        // The time is taken before the file is loaded. A file replaced in between has a later time
        // than the one stored, and ssl_prepare will read it again.
        if (stat(path.c_str(), &st) != 0 ||
            SSL_CTX_load_verify_locations(ctx, path.c_str(), nullptr) != 1) {
            xlog(XLOG_ERROR, "%s: SSL_CTX_load_verify_locations `%s' failed\n", __func__,
                 path.c_str());
            // info is freed here because fail only knows the context. Its caname is not set yet,
            // so nothing else is lost.
            zot_free(info);
            return fail();
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);
        info->caname = xstrdup(path.c_str());
        info->current = st.st_mtime;
    }
    return info;
}

// Sessions hold their own reference to the context, so those still open keep working after this;
// the sslinfo_t itself must no longer be used.
void sslinfo_free(sslinfo_t *obj) {
    if (!obj) return;
    zot_free(obj->caname);
    SSL_CTX_free(obj->sslctx);
    zot_free(obj);
}

// The monotonic clock is not moved by changes of the system time, which could otherwise cut a
// handshake short or stretch it.
static time_t monotonic_secs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// A value of 0 or less brings back the defaults that ssl_new chooses.
void ssl_set_handshake_timeout(sslinfo_t *sslinfo, int secs) {
    if (sslinfo) sslinfo->handshake_secs = secs;
}

// The session object for fd before its handshake: the context's CA file read again if it
// changed, the modes and the least protocol set, and a client's server name and the host its
// certificate must name.
static SSL *ssl_prepare(sslinfo_t *sslinfo, int fd, int is_outgoing, const char *host) {
    ssl_library_init();
    seed_random();
    if (sslinfo->caname) {
        // Sessions may be prepared by several threads at once. The lock keeps two of them from
        // loading the same file together and from reading current while it is written.
        std::lock_guard<std::mutex> guard(ca_reload_lock);
        struct stat st;
        if (stat(sslinfo->caname, &st) == 0 && st.st_mtime > sslinfo->current) {
            xlog(XLOG_DEBUG, "%s: SSL_CTX_load_verify_locations reloading `%s'\n", __func__,
                 sslinfo->caname);
            if (SSL_CTX_load_verify_locations(sslinfo->sslctx, sslinfo->caname, nullptr) == 1) {
                // The time is advanced only after a successful load, so a file that could not be
                // read is tried again with the next session.
                sslinfo->current = st.st_mtime;
            } else {
                xlog(XLOG_ERROR, "%s: SSL_CTX_load_verify_locations `%s' failed\n", __func__,
                     sslinfo->caname);
                drain_errors(__func__);
            }
        }
    }
    // Errors left by earlier calls on this thread are removed, so that those drained below belong
    // to SSL_new.
    ERR_clear_error();
    SSL *ssl = SSL_new(sslinfo->sslctx);
    if (!ssl) {
        drain_errors(__func__);
        return nullptr;
    }
    // Writes may be finished piecewise from a caller's loop on a non-blocking socket.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // With 0 the library's own minimum stays in force.
    if (sslinfo->min_proto) SSL_set_min_proto_version(ssl, sslinfo->min_proto);
    SSL_set_fd(ssl, fd);
    if (is_outgoing && host && *host) {
        int rc = SSL_set_tlsext_host_name(ssl, host);
        if (rc != 1) {
            xlog(XLOG_DEBUG, "%s: SSL_set_tlsext_host_name with host `%s' returned %d\n", __func__,
                 host, rc);
            SSL_free(ssl);
            return nullptr;
        }
        // A verified certificate must also be the one of the host we meant to reach.
        if (SSL_CTX_get_verify_mode(sslinfo->sslctx) & SSL_VERIFY_PEER) {
            // An address is compared with the IP entries of the certificate and a name with its
            // DNS names, so the two need different calls. The check itself takes place during the
            // handshake.
            int ok = is_ip_literal(host) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host)
                                         : SSL_set1_host(ssl, host);
            if (ok != 1) {
                xlog(XLOG_WARNING, "%s: cannot check the certificate for host `%s'\n", __func__,
                     host);
                SSL_free(ssl);
                return nullptr;
            }
        }
    }
    return ssl;
}

// Gives text such as "TLSv1.3: TLS_AES_256_GCM_SHA384". It is meaningful only after the handshake,
// when version and cipher are settled.
static void ssl_describe(SSL *ssl, vbuf_t *ssl_version) {
    if (!ssl_version) return;
    vbuf_init(ssl_version);
    vbuf_append(ssl_version, SSL_get_version(ssl));
    vbuf_append(ssl_version, ": ");
    vbuf_append(ssl_version, SSL_get_cipher_name(ssl));
}

// Runs a whole handshake and returns the session, or NULL with the session freed; the descriptor
// stays open and belongs to the caller. A client socket is blocking again afterwards, while a
// server socket stays non-blocking.
SSL *ssl_new(sslinfo_t *sslinfo, int fd, int is_outgoing, const char *host, vbuf_t *ssl_version,
             kuv_func_stop_t stopfunc, void *obj) {
    xlog(XLOG_DEBUG, "%s: enter sslinfo at %p fd %d for host `%s'\n", __func__, (void *)sslinfo, fd,
         host ? host : "");
    if (!sslinfo) {
        xlog(XLOG_DEBUG, "%s: null ctx gives null ssl\n", __func__);
        return nullptr;
    }
    SSL *ssl = ssl_prepare(sslinfo, fd, is_outgoing, host);
    if (!ssl) return nullptr;
    int rc = -1;
    // Both sides run the handshake on a non-blocking socket, one poll of at most a second at
    // a time, so that a peer that accepts TCP and then stays silent cannot hold the thread.
    const int limit =
        sslinfo->handshake_secs > 0 ? sslinfo->handshake_secs : (is_outgoing ? 60 : 10);
    // The limit covers the whole handshake and not each poll: without a setting of its own, a
    // client gets 60 seconds and a server 10.
    const time_t until = monotonic_secs() + limit;
    tcp_set_nonblocking(fd, nullptr);
    bool waiting = true;
    // A client speaks first and so waits until it can write, while a server waits for the client's
    // first message. Later rounds follow what OpenSSL asks for.
    bool want_write = is_outgoing;
    bool stopped = false;
    while (waiting) {
        int r = io_poll(fd, want_write ? 1 : 0, 1, 0);
        // The stop function is asked in each round, before the poll result is looked at, so a busy
        // peer cannot keep a stop from being noticed.
        if (stopfunc && stopfunc(obj)) {
            stopped = true;
            break;
        }
        if (r < 0) break;
        if (r == 0) {
            if (monotonic_secs() >= until) break;
            continue;
        }
        ERR_clear_error();
        rc = is_outgoing ? SSL_connect(ssl) : SSL_accept(ssl);
        if (rc == 1) break;
        int err = SSL_get_error(ssl, rc);
        waiting = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
        want_write = err == SSL_ERROR_WANT_WRITE;
        // The deadline is also checked after a step that made progress; a peer sending a few bytes
        // at a time would otherwise never meet an empty poll.
        if (waiting && monotonic_secs() >= until) break;
    }
    xlog(XLOG_DEBUG2, "%s: %s returned %d\n", __func__, is_outgoing ? "SSL_connect" : "SSL_accept",
         rc);
    if (is_outgoing) {
        // Callers of an outgoing session read and write it blocking.
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0 && (fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    // waiting is still set when the loop was left without a verdict from OpenSSL. A handshake that
    // failed outright has cleared it and is reported further down, with its error code.
    if (rc != 1 && waiting) {
        // A stop asked for (the caller's own bound) is the caller's to tell.
        if (stopped)
            xlog(XLOG_DEBUG, "%s: TLS handshake with %s `%s' stopped\n", __func__,
                 is_outgoing ? "server" : "client", host ? host : "");
        else
            xlog(XLOG_WARNING, "%s: TLS handshake with %s `%s' not finished within %d seconds\n",
                 __func__, is_outgoing ? "server" : "client", host ? host : "", limit);
        ssl_mark_dead(ssl);
        SSL_free(ssl);
        return nullptr;
    }
    if (rc == 1) {
        ssl_describe(ssl, ssl_version);
        return ssl;
    }
    // SSL_get_error only looks at the error queue, so the entries are still there for
    // ssl_log_error to print.
    ssl_log_error(__func__, ssl, rc, SSL_get_error(ssl, rc));
    ssl_mark_dead(ssl);
    SSL_free(ssl);
    return nullptr;
}

// Only a session that waits for the other direction, or a call interrupted before anything
// moved, is tried again; every other error ends the connection.
static bool ssl_should_retry(int rc, int err) {
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ||
           (err == SSL_ERROR_SYSCALL && rc < 0 && (errno == EINTR || errno == EAGAIN));
}

// Returns the bytes read, -1 with errno EAGAIN when the call should be repeated later, and 0 when
// the session is over, whether closed or failed.
int ssl_read(SSL *ssl, void *buf, int size) {
    if (!ssl) return 0;
    ERR_clear_error();
    int rc = SSL_read(ssl, buf, size);
    if (rc > 0) return rc;
    int err = SSL_get_error(ssl, rc);
    // The retry test reads errno, so it must come before any logging.
    if (ssl_should_retry(rc, err)) {
        errno = EAGAIN;
        return -1;
    }
    ssl_log_error(__func__, ssl, rc, err);
    // After a regular close by the peer the session is not marked dead, so ssl_destroy can still
    // answer with its own close_notify.
    if (err != SSL_ERROR_ZERO_RETURN) ssl_mark_dead(ssl);
    return 0;
}

// With partial writes enabled the result can be less than size, and the caller has to send the
// remainder. EAGAIN asks for another attempt; EPIPE means the session is finished.
int ssl_write(SSL *ssl, const void *buf, int size) {
    if (!ssl) {
        errno = EBADF;
        return -1;
    }
    ERR_clear_error();
    int rc = SSL_write(ssl, buf, size);
    if (rc > 0) return rc;
    int err = SSL_get_error(ssl, rc);
    if (ssl_should_retry(rc, err)) {
        errno = EAGAIN;
        return -1;
    }
    ssl_log_error(__func__, ssl, rc, err);
    ssl_mark_dead(ssl);
    errno = EPIPE;
    return -1;
}

// Bytes already decrypted inside the session do not make the socket poll readable, so a reader has
// to ask here before it waits on the descriptor.
int ssl_pending(SSL *ssl) {
    return ssl ? SSL_pending(ssl) : 0;
}

// SSL_shutdown is called once and the peer's answer is not awaited. The queue is cleared
// afterwards so that a failure here is not blamed on this thread's next TLS call. The descriptor
// stays open.
void ssl_destroy(SSL *ssl) {
    if (!ssl) return;
    ERR_clear_error();
    SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
}

// Writes the SHA-1 fingerprint of the peer's certificate in upper-case hex: 20 bytes become 40
// digits and a NUL, so cert needs 41 bytes. Returns 0 when the peer sent no certificate.
int ssl_get_peer_cert(SSL *ssl, char *cert) {
    if (!ssl || !cert) return 0;
    X509 *x = SSL_get1_peer_certificate(ssl);
    if (!x) return 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    int ok = X509_digest(x, EVP_sha1(), md, &n);
    X509_free(x);
    if (!ok) return 0;
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < n; i++) {
        cert[2 * i] = hex[md[i] >> 4];
        cert[2 * i + 1] = hex[md[i] & 15];
    }
    cert[2 * n] = 0;
    return 1;
}

uint64_t ssl_random(void) {
    uint64_t v = 0;
    ssl_library_init();
    if (RAND_bytes((unsigned char *)&v, sizeof v) == 1) return v;
    return ((uint64_t)random() << 32) ^ (uint64_t)random();
}

void ssl_random_bytes(void *ptr, size_t size) {
    if (!ptr || !size) return;
    ssl_library_init();
    if (RAND_bytes((unsigned char *)ptr, (int)size) == 1) return;
    unsigned char *p = (unsigned char *)ptr;
    for (size_t i = 0; i < size; i++) p[i] = (unsigned char)random();
}

// digest must have room for 32 bytes.
void ssl_sha256_digest(const void *bytes, size_t nbytes, unsigned char *digest) {
    if (!digest) return;
    unsigned int n = 0;
    EVP_Digest(bytes, nbytes, digest, &n, EVP_sha256(), nullptr);
}

// Starts a server session that the caller drives with ssl_accept_step. The descriptor's mode is
// not changed here; it has to be non-blocking, or a step will block until the client sends.
SSL *ssl_accept_begin(sslinfo_t *sslinfo, int fd) {
    if (!sslinfo) return nullptr;
    return ssl_prepare(sslinfo, fd, 0, nullptr);
}

// Returns 1 when the handshake is done, 0 when it must be called again once the socket is ready in
// the direction given by *want_write, and -1 on failure. The session is not freed on failure, so
// the caller still has to destroy it. No time limit is kept here.
int ssl_accept_step(SSL *ssl, int *want_write) {
    if (want_write) *want_write = 0;
    ERR_clear_error();
    int rc = SSL_accept(ssl);
    if (rc == 1) return 1;
    int err = SSL_get_error(ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (want_write) *want_write = err == SSL_ERROR_WANT_WRITE;
        return 0;
    }
    ssl_log_error(__func__, ssl, rc, err);
    ssl_mark_dead(ssl);
    return -1;
}

// Gives an established session to the connection, together with n bytes already read through it.
// On 0 nothing was taken over and ssl still belongs to the caller.
int fd_ssl_attach(FaxData *FD, SSL *ssl, const void *pending, int n, vbuf_t *ssl_version) {
    kuvsocket_ref_t ref(fd_fb_get(FD));
    KUVSocket *fb = ref.get();
    // n is held to the size of rbuf because the bytes are copied there without a further check.
    if (!fb || fb->fd < 0 || n < 0 || n > KUVSOCKET_RBUF_SIZE) return 0;
    ssl_describe(ssl, ssl_version);
    mutex_lock(fb->lock);
    SSL *old = fb->ssl;
    fb->ssl = ssl;
    // What was read through the session already is the first the connection's reader takes.
    if (n > 0) memcpy(fb->rbuf, pending, n);
    // The read state is set even when n is 0, so plain bytes still buffered from before the
    // session are discarded.
    fb->n = n;
    fb->rinx = 0;
    fb->received += n;
    mutex_unlock(fb->lock);
    // The old session is destroyed after unlocking, since its shutdown may write to the socket and
    // should not hold up others waiting for the lock.
    if (old) ssl_destroy(old);
    return 1;
}

int fd_ssl_new(FaxData *FD, sslinfo_t *sslinfo, int is_outgoing, const char *host,
               vbuf_t *ssl_version, kuv_func_stop_t stopfunc, void *obj) {
    kuvsocket_ref_t ref(fd_fb_get(FD));
    KUVSocket *fb = ref.get();
    if (!fb || fb->fd < 0) return 0;
    // The handshake runs without the connection's lock, as it can take many seconds; only the
    // exchange of the session pointer is done under it.
    SSL *ssl = ssl_new(sslinfo, fb->fd, is_outgoing, host, ssl_version, stopfunc, obj);
    if (!ssl) return 0;
    mutex_lock(fb->lock);
    SSL *old = fb->ssl;
    fb->ssl = ssl;
    // The handshake may have changed the mode.
    __atomic_and_fetch(&fb->flags, ~FD_FLAG_NONBLOCKING, __ATOMIC_RELEASE);
    mutex_unlock(fb->lock);
    if (old) ssl_destroy(old);
    return 1;
}

}  // extern "C"
