// Peers of the HTTP layer's tests, all on 127.0.0.1: an accept loop that serves connections
// with the layer's server half (requests recorded, replies chosen by the test), python3 as a
// raw client and as a canned server for the client half, and curl.
#pragma once

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connectors/connector-types.h"
#include "foundation/io.h"
#include "foundation/lock.h"
#include "foundation/memory.h"
#include "foundation/pool.h"
#include "support/connfixture.h"
#include "support/testdir.h"
#include "webmail/http.h"

namespace kuvtest {

// What the server half made of one request.
struct SeenRequest {
    int nmethod = 0, protocol = 0, forceclose = 0, charset = 0, contenttype = 0;
    int contentlength = 0, transferencoding = 0;
    std::string url, host, data, authuser, authpass, method;
    size_t datasize = 0;  // the bytes the body's buffer holds on the heap (or inline)
};

// Serves up to `connections` accepted connections one after the other, each until the peer
// closes, a reply closes it or the layer refuses a request. The handler fills the reply.
class HttpLoop {
   public:
    using Handler = std::function<void(http_request_t *)>;
    explicit HttpLoop(Handler handler, int connections = 1, int idletimeout = 3)
        : handler_(std::move(handler)), conn_("httpin", PROTOCOL_HTTP) {
        conn_.c.type = CONNECTOR_TYPE_INCOMING;
        conn_.c.idletimeout = idletimeout;
        conn_.c.urlhost = xstrdup("127.0.0.1");
        conn_.cc.userlock = mutex_create();
        conn_.cc.threadlock = mutex_create();
        conn_.cc.remoteip = xstrdup("127.0.0.1");
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        bind(lfd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(lfd_, 4);
        socklen_t len = sizeof a;
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, connections] { run(connections); });
    }
    ~HttpLoop() {
        join();
        close(lfd_);
        mutex_destroy(conn_.cc.userlock);
        mutex_destroy(conn_.cc.threadlock);
        zot_free(conn_.c.urlhost);
        zot_free(conn_.cc.remoteip);
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<SeenRequest> seen() {
        std::lock_guard<std::mutex> g(lock_);
        return seen_;
    }
    int accepted() const { return accepted_; }
    connector_t *connector() { return &conn_.c; }
    connectorchild_t *instance() { return &conn_.cc; }

   private:
    void run(int connections) {
        for (int n = 0; n < connections; n++) {
            pollfd p = {lfd_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return;  // nobody came: the test fails on its own
            int fd = accept(lfd_, nullptr, nullptr);
            if (fd < 0) return;
            accepted_++;
            serve(fd);
        }
    }
    void serve(int fd) {
        FaxData *FD = fd_create();
        fd_fb_create(FD, fd);
        conn_.cc.FD = FD;
        // Bounded: a test's peer closes long before this many quiet seconds.
        for (int quiet = 0; quiet < 15;) {
            int timeout = 0;
            http_request_t *req = http_read_requestline(&conn_.cc, &timeout);
            if (!req) {
                if (!timeout) break;
                quiet++;
                continue;
            }
            deadline_t d;
            deadline_init(50, &d);
            int rc = http_read_headers(req, &d);
            if (rc == 0) rc = http_readbody(req, &d, FD);
            record(req);
            if (rc != 0) {
                http_request_free(req);
                break;
            }
            req->status = 200;
            handler_(req);
            int w = http_send_response(req);
            bool more = w >= 0 && req->willkeepalive;
            http_request_free(req);
            if (!more) break;
        }
        conn_.cc.FD = nullptr;
        fd_fb_release(FD);  // the connection's own reference: closes the socket
        fd_free(FD);
    }
    void record(http_request_t *req) {
        SeenRequest s;
        s.nmethod = req->nmethod;
        s.protocol = req->protocol;
        s.forceclose = req->forceclose;
        s.charset = req->charset;
        s.contenttype = req->request_contenttype;
        s.contentlength = req->contentlength;
        s.transferencoding = req->transferencoding;
        s.url = vbuf_tostring(&req->url);
        s.host = vbuf_tostring(&req->host);
        s.data.assign(vbuf_tostring(&req->data), size_t(vbuf_length(&req->data)));
        s.datasize = req->data.ptr && req->data.ptr != req->data.abuf
                         ? malloc_usable_size(req->data.ptr)
                         : sizeof req->data.abuf;
        s.authuser = req->authusername ? req->authusername : "";
        s.authpass = req->authpassword ? req->authpassword : "";
        s.method = req->method ? req->method : "";
        std::lock_guard<std::mutex> g(lock_);
        seen_.push_back(s);
    }

    Handler handler_;
    TestConn conn_;
    int lfd_ = -1, port_ = 0;
    int accepted_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::vector<SeenRequest> seen_;
};

inline std::string hexof(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

inline std::string unhex(const std::string &h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s += char(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

inline std::string run_output(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// python3 as a raw client: sends the bytes, then reads until the server closes or stays
// quiet for `quiet` seconds, and returns what came.
inline std::string raw_exchange(int port, const std::string &bytes, double quiet = 5) {
    std::string script =
        "import socket,sys,binascii\n"
        "s=socket.create_connection(('127.0.0.1'," +
        std::to_string(port) +
        "))\n"
        "s.sendall(binascii.unhexlify('" +
        hexof(bytes) +
        "'))\n"
        "s.settimeout(" +
        std::to_string(quiet) +
        ")\n"
        "out=b''\n"
        "try:\n"
        "  while True:\n"
        "    d=s.recv(65536)\n"
        "    if not d: break\n"
        "    out+=d\n"
        "except socket.timeout:\n"
        "  out+=b'<open>'\n"
        "s.close()\n"
        "sys.stdout.write(binascii.hexlify(out).decode())\n";
    return unhex(run_output("python3 -c \"" + script + "\" 2>/dev/null"));
}

// python3 as a canned server: accepts one connection, reads the request head (and a body
// of Content-Length), writes the reply, waits `stall` seconds, closes, and prints the request
// it got. start() gives the port.
class PyServer {
   public:
    PyServer(const TestDir &dir, const std::string &reply, double stall = 0) {
        std::string script =
            "import socket,sys,binascii,time\n"
            "l=socket.socket()\n"
            "l.bind(('127.0.0.1',0))\n"
            "l.listen(1)\n"
            "l.settimeout(10)\n"
            "print(l.getsockname()[1],flush=True)\n"
            "c,_=l.accept()\n"
            "c.settimeout(10)\n"
            "req=b''\n"
            "while b'\\r\\n\\r\\n' not in req:\n"
            "  d=c.recv(65536)\n"
            "  if not d: break\n"
            "  req+=d\n"
            "head,_,body=req.partition(b'\\r\\n\\r\\n')\n"
            "n=0\n"
            "for line in head.split(b'\\r\\n'):\n"
            "  if line.lower().startswith(b'content-length:'): n=int(line.split(b':')[1])\n"
            "while len(body)<n:\n"
            "  d=c.recv(65536)\n"
            "  if not d: break\n"
            "  body+=d\n"
            "c.sendall(binascii.unhexlify('" +
            hexof(reply) +
            "'))\n"
            "time.sleep(" +
            std::to_string(stall) +
            ")\n"
            "c.close()\n"
            "print(binascii.hexlify(head+b'\\r\\n\\r\\n'+body).decode(),flush=True)\n";
        dir.write("peer.py", script);
        pipe_ = popen(("python3 '" + dir.file("peer.py") + "'").c_str(), "r");
        char line[64] = {0};
        if (pipe_ && fgets(line, sizeof line, pipe_)) port_ = atoi(line);
    }
    ~PyServer() { finish(); }
    int port() const { return port_; }
    // The request the peer got (after it closed).
    std::string finish() {
        if (!pipe_) return request_;
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe_)) > 0) out.append(buf, n);
        pclose(pipe_);
        pipe_ = nullptr;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        request_ = unhex(out);
        return request_;
    }

   private:
    FILE *pipe_ = nullptr;
    int port_ = 0;
    std::string request_;
};

// A client connection to 127.0.0.1:port as a connection object.
inline FaxData *connect_fd(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return nullptr;
    }
    FaxData *FD = fd_create();
    fd_fb_create(FD, fd);
    return FD;
}

}  // namespace kuvtest
