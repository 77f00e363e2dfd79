/* TCP connections of the gateway: outgoing connects over every address a host resolves to,
 * bounded by a timeout and a stop check; listeners on every address of an incoming endpoint;
 * TLS contexts and sessions over OpenSSL, certificate digests, SHA-256 and random bytes. */
#ifndef KUV_FOUNDATION_TCP_H
#define KUV_FOUNDATION_TCP_H

#include <netdb.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

#include <openssl/ssl.h>

#include "foundation/io.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One peer address. name and prio are filled by the destination-domain registry. */
typedef struct kuv_ipaddr_t {
    socklen_t addrlen;
    struct sockaddr_storage addr;
    vbuf_t name;
    uint16_t prio;
} kuv_ipaddr_t;

/* The listening sockets of one incoming endpoint. */
typedef struct fdinfo_t {
    int nfd;
    int *fds;
} fdinfo_t;

/* A connector's TLS context; every connection gets its own session from it. */
typedef struct sslinfo_t {
    SSL_CTX *sslctx;
    int min_proto;  /* protocol version number, 0 = the library's default */
    time_t current; /* modification time of the CA file when it was last loaded */
    char *caname;   /* CA file path, or NULL */
    int handshake_secs; /* longest wait for a handshake; 0: 60 s as a client, 10 s as a server */
} sslinfo_t;

/* Non-zero abandons a pending connect or server handshake. */
typedef int (*kuv_func_stop_t)(void *obj);

/* Connecting. host and port are texts (the port numeric); timeout in seconds, 0 or less for a
 * blocking connect with the system's own limit. Result: a blocking descriptor or -1. */
int tcp_make_connection_unblocked(const char *host, const char *port, const char *sourceip,
                                  int sourceport, kuv_ipaddr_t *addr, kuv_ipaddr_t *actual_addr,
                                  int timeout, kuv_func_stop_t stopfunc, void *obj);
int tcp_make_connection3(const char *host, const char *port, const char *sourceip, int sourceport,
                         kuv_ipaddr_t *addr);
int tcp_make_connection2(const char *host, const char *port, const char *sourceip, int sourceport);
int tcp_make_connection(const char *host, const char *port);
/* One address; source is a resolver list of local addresses to bind to, or NULL. */
int tcp_connect_to_address(const struct sockaddr *sa, socklen_t salen, int family, int socktype,
                           int protocol, const struct addrinfo *source, int timeout,
                           kuv_func_stop_t stopfunc, void *obj);
/* Sets O_NONBLOCK unless already set; the previous mode flags go to *flags when given.
 * 0, or -1 on failure (the descriptor stays open: its owner closes it). */
int tcp_set_nonblocking(int fd, int *flags);

/* Listening and accepting. host NULL listens on every local address. 0 or -1. */
int tcp_make_listener(const char *host, const char *port, fdinfo_t *fdinfo);
void fdinfo_clear(fdinfo_t *fdinfo);
int fdinfo_isopen(const fdinfo_t *fdinfo);
void fdinfo_print(const fdinfo_t *fdinfo, vbuf_t *vbuf);
/* A new array (zot_free) of one input poll entry per socket; its size goes to *nfd. */
struct pollfd *fdinfo_pollfd(const fdinfo_t *fdinfo, int *nfd);
int fd_accept(int fd, char *remoteip, size_t ipsize, kuv_ipaddr_t *ipaddr, char *remoteport,
              size_t portsize);

/* Addresses. */
void ipaddr_set(kuv_ipaddr_t *ipaddr, const struct sockaddr *addr, socklen_t addrlen);
void ipaddr_copy(kuv_ipaddr_t *dest, const kuv_ipaddr_t *source);
int ipaddr_compare(const kuv_ipaddr_t *a1, const kuv_ipaddr_t *a2);
int ipaddr_name(const kuv_ipaddr_t *addr, char *buf, size_t bufsize, int numericonly);
void xinet_ntoa(const struct sockaddr *addr, char *addrbuf, size_t bufsize);

/* TLS. */
/* "SSL3" 0x300, "TLS"/"TLS1" 0x301, "TLS1_1" 0x302, "TLS1_2" 0x303, "TLS1_3" 0x304, else 0. */
int ssl_version_by_name(const char *name);
/* keyfile and cafile are taken relative to the base directory unless absolute. With a CA
 * file the peer's certificate is verified (clients: also its host name). */
sslinfo_t *ssl_init(const char *keyfile, const char *password, const char *cafile,
                    int ssl_min_proto);
void sslinfo_free(sslinfo_t *obj);
/* The longest wait for a handshake to finish, normally the connect time-out of the caller. */
void ssl_set_handshake_timeout(sslinfo_t *sslinfo, int secs);
/* Starts a session on fd; ssl_version (may be NULL) receives "protocol: cipher". A peer that
 * does not finish the handshake in time fails it with a log line. */
SSL *ssl_new(sslinfo_t *sslinfo, int fd, int is_outgoing, const char *host, vbuf_t *ssl_version,
             kuv_func_stop_t stopfunc, void *obj);
/* A server's handshake run step by step on a non-blocking descriptor, by a caller that polls
 * many connections: ssl_accept_begin makes the session (NULL on failure), each
 * ssl_accept_step after the descriptor became ready goes on with it: 1 done, 0 to be called
 * again once the descriptor is readable (writable where *want_write is set), -1 failed (logged;
 * the caller frees the session with SSL_free). */
SSL *ssl_accept_begin(sslinfo_t *sslinfo, int fd);
int ssl_accept_step(SSL *ssl, int *want_write);
/* Gives a connection object the session whose handshake ran elsewhere, with the n bytes
 * (at most KUVSOCKET_RBUF_SIZE) already read through it, which its reader takes first; 1 on
 * success, 0 otherwise (the session stays the caller's). */
int fd_ssl_attach(FaxData *FD, SSL *ssl, const void *pending, int n, vbuf_t *ssl_version);
/* TLS on a connection object: 1 on success, 0 otherwise. */
int fd_ssl_new(FaxData *FD, sslinfo_t *sslinfo, int is_outgoing, const char *host,
               vbuf_t *ssl_version, kuv_func_stop_t stopfunc, void *obj);
/* Bytes read (> 0); 0 when the peer closed or the session failed for good; -1 with errno
 * EAGAIN when the call has to be repeated once the socket is ready. */
int ssl_read(SSL *ssl, void *buf, int size);
/* Bytes written (> 0); -1 with errno EAGAIN when the socket is not ready; -1 with another
 * errno (EPIPE for a dead session) when the session cannot carry more data. */
int ssl_write(SSL *ssl, const void *buf, int size);
int ssl_pending(SSL *ssl);
void ssl_destroy(SSL *ssl);
/* SHA-1 of the peer's certificate as 40 upper-case hex digits (cert holds 41 bytes): 1, or 0
 * when the peer sent none. */
int ssl_get_peer_cert(SSL *ssl, char *cert);
uint64_t ssl_random(void);
void ssl_random_bytes(void *ptr, size_t size);
void ssl_sha256_digest(const void *bytes, size_t nbytes, unsigned char *digest);

#ifdef __cplusplus
}
#endif

#endif
