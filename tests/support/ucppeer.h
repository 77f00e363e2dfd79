// A small UCP/EMI peer for tests, written apart from the driver's codec: its own frame writer
// and reader. As SMSC (UcpPeer) it listens on 127.0.0.1, logs clients in, answers their
// requests, sends 52 and 53 on demand and misbehaves when told to (bad checksums, short
// frames, NACKs without an error code, silence). As client (UcpClient) it connects to an
// incoming UCP connector, logs in, sends 51/52 and reads what the gateway sends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kuvtest {

// One frame as the peer reads it.
struct UcpFrame {
    int trn = -1;
    char o_r = 0;
    int op = -1;
    int length = -1;                  // the header's length field
    std::vector<std::string> fields;  // between the header and the checksum
    bool sum_ok = false;
    std::string raw;  // STX to ETX inclusive
    std::string field(size_t i) const { return i < fields.size() ? fields[i] : std::string(); }
};

// STX, header, fields (each followed by '/'), checksum, ETX. sumdelta is added to the
// checksum (non-zero writes a wrong one).
std::string ucp_peer_frame(int trn, char o_r, int op, const std::vector<std::string> &fields,
                           int sumdelta = 0);
// Takes the first complete frame off the front of buf (bytes before its STX go too).
bool ucp_peer_take(std::string &buf, UcpFrame *out);
std::string ucp_peer_hex(const std::string &bytes);
std::string ucp_peer_unhex(const std::string &hex);
// A 51 request's 33 fields with ADC, OADC and MSG (hex) filled and MT 3; others empty.
std::vector<std::string> ucp_peer_submit_fields(const std::string &adc, const std::string &oadc,
                                                const std::string &text);

// Reads and writes frames over one connected socket.
class UcpLink {
   public:
    explicit UcpLink(int fd = -1) : fd_(fd) {}
    ~UcpLink();
    int fd() const { return fd_; }
    void reset(int fd);
    bool send_raw(const std::string &bytes);
    bool send(int trn, char o_r, int op, const std::vector<std::string> &fields, int sumdelta = 0) {
        return send_raw(ucp_peer_frame(trn, o_r, op, fields, sumdelta));
    }
    // The next frame within ms, or false.
    bool read(UcpFrame *out, int ms);
    // The next frame of that kind within ms (others are kept for later reads).
    bool read_match(char o_r, int op, UcpFrame *out, int ms);
    // 1 when the peer closed the connection within ms, 0 when it did not.
    int closed_within(int ms);

   private:
    int fd_;
    std::string in_;
    std::vector<UcpFrame> held_;
};

// The SMSC side, serving one client connection at a time on its own thread.
class UcpPeer {
   public:
    enum Mode {
        NORMAL = 0,
        SILENT = 1,        // reads, answers nothing
        BAD_CHECKSUM = 2,  // answers with a wrong checksum
        NACK_NO_EC = 3,    // answers every 51 with N///
        SHORT_FRAME = 4,   // answers with a frame cut short, then nothing
        NACK_ALL = 5       // answers every 51 with N/04//
    };

    UcpPeer() = default;
    ~UcpPeer() { stop(); }
    int start();  // the port, or -1
    void stop();
    int port() const { return port_; }

    std::string user, password;  // empty user: any login is accepted
    std::atomic<int> mode{NORMAL};
    std::atomic<bool> answer_login{true};

    // Requests received, in order.
    std::vector<UcpFrame> requests();
    size_t count(int op);
    // Waits until count(op) >= n.
    bool wait_for(int op, size_t n, int ms);
    // Responses the client sent to the peer's own requests.
    bool wait_response(int trn, UcpFrame *out, int ms);
    bool connected() const { return client_fd_.load() >= 0; }
    bool wait_connected(int ms);
    // Sends a request to the connected client; its transaction number, or -1.
    int send_request(int op, const std::vector<std::string> &fields);
    // A 53 for a message the peer acknowledged: ADC (the sender), OADC (the recipient),
    // SCTS, DST, RSN, DSCTS and MT 3 text.
    int send_notification(const std::string &adc, const std::string &oadc, const std::string &scts,
                          int dst, const std::string &dscts);
    // The time stamp the peer gave the nth (from 0) acknowledged 51, with its ADC and OADC.
    struct Ack {
        std::string adc, oadc, scts;
    };
    std::vector<Ack> acks();

   private:
    void serve();
    void handle(int fd, const UcpFrame &f);
    std::string next_scts();

    int listen_fd_ = -1;
    int port_ = -1;
    std::atomic<int> client_fd_{-1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<UcpFrame> requests_, responses_;
    std::vector<Ack> acks_;
    int trn_ = 0;
    long scts_seq_ = 0;
    std::mutex write_lock_;
};

// The client side: a UCP application logging in to an incoming connector.
class UcpClient : public UcpLink {
   public:
    bool connect_to(int port);
    // Sends 60 and reads its response (false when none came).
    bool login(const std::string &user, const std::string &password, UcpFrame *resp, int styp = 1);
    // Sends a request with the next transaction number; that number.
    int request(int op, const std::vector<std::string> &fields);
    // Acknowledges a request of the gateway.
    void ack(const UcpFrame &req);

   private:
    int trn_ = 0;
};

}  // namespace kuvtest
