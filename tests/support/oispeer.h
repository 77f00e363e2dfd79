// An OIS peer owned by the tests, written from the frame layouts apart from the driver's
// codec: it builds and reads frames byte by byte, codes DELIVERSM texts its own way, and plays
// an SMSC (listening on 127.0.0.1, answering LOGIN and SUBMITSM by a policy the test sets,
// misbehaving on demand) or a client (connecting, logging in, submitting) over loopback.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kuvtest {

// One frame as it travels.
struct OisFrame {
    uint32_t trn = 0;
    int result = 0;  // 0 request, 1 response
    int op = 0;
    std::string body;
};

// Frame and field builders.
namespace ois {
std::string le(uint32_t v, int width);
uint32_t get_le(const std::string &s, size_t at, int width);
std::string frame(uint32_t trn, int result, int op, const std::string &body);
std::string frame(const OisFrame &f);
// An address field: length byte, type byte (0x80 | TON << 4, 0 without a TON), NPI, text.
std::string address(const std::string &addr, int ton = -1, int npi = -1);
std::string login(const std::string &user, const std::string &password6);

// SUBMITSM fields in their order; text goes raw.
struct Submit {
    std::string dest = "4670123456";
    int dest_ton = 1, dest_npi = 1;
    int dup = 2;
    uint32_t smeref = 7;
    int priority = 1;
    std::string orig = "123";
    int orig_ton = 1, orig_npi = 1;
    int vptype = 0, vprel = 0;
    int dcs = 0, srr = 0, pid = 0, options = 0x08;
    std::string text = "hello";
    int textsize = -1;  // SMTEXTSIZEC; -1: the text's length
    int sublogical = 0;
};
std::string submit_body(const Submit &s);

// DELIVERSM coding, done here independently: escape then pack (and back).
std::string escape(const std::string &bytes);
std::string unescape(const std::string &chars, bool *ok);
std::string pack7(const std::string &chars);
std::string unpack7(const std::string &octets, int count);
std::string deliver_body(const std::string &dest, const std::string &orig, uint32_t smscref,
                         const std::string &text, int dcs = 0, int addinfo = 1);

// A parsed SUBMITSM / EXTSUBMITSM / DELIVERSM body (what the gateway sent).
struct Message {
    std::string dest, orig;
    int dest_type = 0, dest_npi = 0, orig_type = 0, orig_npi = 0;
    int dup = -1, priority = -1, vptype = -1, vprel = -1;
    uint32_t ref = 0;  // SMEREFNO or SMSCREFNO
    int dcs = -1, srr = -1, pid = -1, options = -1, addinfo = -1, textsize = -1;
    std::string text;   // as carried (raw, or packed for DELIVERSM)
    uint32_t tail = 0;  // SUBLOGICALSMENUMBER or OPTIONALFIELDIND
    std::string accepttime, invoketime;
    bool ok = false;
};
Message parse_message(int op, const std::string &body);
}  // namespace ois

// Frames over one connected socket.
class OisLink {
   public:
    explicit OisLink(int fd = -1) : fd_(fd) {}
    ~OisLink();
    OisLink(const OisLink &) = delete;
    OisLink &operator=(const OisLink &) = delete;
    bool connect(int port);
    // Takes over a connected descriptor (closing the one held).
    void adopt(int fd) {
        close();
        fd_ = fd;
        in_.clear();
    }
    int fd() const { return fd_; }
    bool send(const std::string &bytes);
    // The next whole frame within ms; false at the deadline or the end of the connection.
    bool next(OisFrame &out, int ms = 3000);
    // Whether the other side closed the connection within ms.
    bool closed(int ms = 3000);
    void close();

   private:
    int fd_ = -1;
    std::string in_;
};

// The SMSC side: accepts connections one after another on 127.0.0.1 and answers.
class OisSmsc {
   public:
    OisSmsc();
    ~OisSmsc();
    int port() const { return port_; }
    // Policy (set before traffic): RESULT of LOGIN_RESP and SUBMITSM_RESP, the SMSCREFNO given
    // (counting up from it unless fixed), and whether SUBMITSM is answered at all.
    std::atomic<int> login_result{0};
    std::atomic<int> submit_result{0};
    std::atomic<uint32_t> next_ref{1000};
    std::atomic<bool> fixed_ref{false};
    // Frames received, in order.
    std::vector<OisFrame> received();
    // Waits until n frames of operation op have come; false after ms.
    bool wait_for(int op, size_t n, int ms);
    // Sends raw bytes on the current connection (for DELIVERSM and misbehaviour).
    bool inject(const std::string &bytes);

   private:
    void run();
    int listen_fd_ = -1;
    int port_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> conn_fd_{-1};
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<OisFrame> frames_;
};

}  // namespace kuvtest
