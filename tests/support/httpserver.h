// A small HTTP/1.1 server for tests: listens on 127.0.0.1 at a port the system chooses,
// answers each request through the test's handler on a thread of its own (bounded in
// number), and joins every thread before it is destroyed.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kuvtest {

struct HttpRequest {
    std::string method, path, query, content_type, body;  // query without its "?"
};

struct HttpResponse {
    int status = 200;
    std::string body;
    int delay_ms = 0;   // wait this long before answering
    bool hang = false;  // never answer; hold the connection until the peer or stop closes it
    bool drop = false;  // close the connection without a reply
};

class HttpServer {
   public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;
    explicit HttpServer(Handler handler, int max_connections = 256);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_; }
    // Closes the listener and joins every thread.
    void stop();

   private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    int max_connections_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> workers_;
};

}  // namespace kuvtest
