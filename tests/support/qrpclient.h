// A QRP client for tests: raw frames over a loopback connection, read back as an operation
// number and its options. Written on sockets alone, so that the frames the tests write and
// read are literally what goes over the wire.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kuvtest {

struct QrpFrame {
    int op = -1;                              // -1: nothing within the time, -2: connection closed
    std::multimap<int, std::string> options;  // key -> value as sent
    bool has(int key) const { return options.count(key) > 0; }
    std::string get(int key) const {
        auto it = options.find(key);
        return it == options.end() ? "" : it->second;
    }
    int code() const { return has(40) ? std::stoi(get(40)) : -1; }  // RETCODE
};

// A frame split into its option lines without copying them, as a database client library
// hands out rows pointing into its read buffer: for reading long replies. Valid until the
// client reads again.
struct QrpLines {
    int op = -1;                                            // as QrpFrame
    std::vector<std::pair<int, std::string_view>> options;  // in the order sent
    size_t count(int key) const;
};

class QrpClient {
   public:
    explicit QrpClient(int port);
    ~QrpClient();
    QrpClient(const QrpClient &) = delete;
    QrpClient &operator=(const QrpClient &) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send_raw(const std::string &bytes);
    // STX, the three-digit operation, LF, "kkk:value" lines and ETX.
    static std::string frame(int op, const std::vector<std::pair<int, std::string>> &options);
    bool send(int op, const std::vector<std::pair<int, std::string>> &options = {});
    QrpFrame read(int ms = 10000);
    // One request and its reply.
    QrpFrame call(int op, const std::vector<std::pair<int, std::string>> &options = {},
                  int ms = 10000);
    const QrpLines &call_lines(int op, const std::vector<std::pair<int, std::string>> &options = {},
                               int ms = 10000);
    // Whether the server closed the connection within ms (what it sent before is dropped).
    bool closed_within(int ms);

   private:
    // The next frame's operation and the bytes between STX and ETX; the op as QrpFrame's.
    int receive(int ms, std::string *body);
    int fd_ = -1;
    std::string buffered_;
    std::string frame_;  // the body that lines_ points into; both keep their room between calls
    QrpLines lines_;
};

}  // namespace kuvtest
