// A CIMD2 / SMSCI peer owned by the tests: its own frame writer and reader (kept apart from
// the driver's codec, so that each checks the other), and a loopback endpoint that plays the
// SMSC of an outgoing connector or the client of an incoming one, optionally over TLS, and
// misbehaves on demand (wrong checksums, garbled headers, frames cut short).
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <utility>
#include <vector>

namespace kuvtest {

using Cimd2Fields = std::vector<std::pair<int, std::string>>;

struct Cimd2Frame {
    int op = -1;
    int trn = -1;
    Cimd2Fields fields;
    bool checksum_present = false;
    bool checksum_ok = true;
    std::string raw;  // the whole frame as it came

    bool has(int field) const;
    // The last value of a field, or "" when absent.
    std::string get(int field) const;
};

// One frame. CIMD2: STX, "NN:TTT", TAB, fields, the checksum (sum + badsum), ETX; SMSCI: "<",
// plain numbers, TAB, fields, CR LF. with_checksum false leaves a CIMD2 frame without one.
std::string cimd2_frame(int op, int trn, const Cimd2Fields &fields, bool smsci = false,
                        int badsum = 0, bool with_checksum = true);
// The checksum text of the frame bytes given (STX up to the last TAB).
std::string cimd2_checksum(const std::string &bytes);
// Takes the first whole frame off the front of in (bytes before its start are dropped).
bool cimd2_take(std::string &in, bool smsci, Cimd2Frame *out);

class Cimd2Peer {
   public:
    explicit Cimd2Peer(bool smsci = false) : smsci_(smsci) {}
    ~Cimd2Peer();
    Cimd2Peer(const Cimd2Peer &) = delete;
    Cimd2Peer &operator=(const Cimd2Peer &) = delete;

    // As an SMSC: listens on 127.0.0.1, port chosen by the system; TLS with the certificate
    // and key file when given.
    int listen(const std::string &tls_keyfile = "");
    bool accept(int ms = 5000);
    // As a client: connects to 127.0.0.1:port, TLS when asked (no verification).
    bool connect(int port, bool tls = false);
    // Takes over one end of a socket pair.
    void adopt(int fd) { fd_ = fd; }
    int fd() const { return fd_; }

    bool send_raw(const std::string &bytes);
    bool send(int op, int trn, const Cimd2Fields &fields = {});
    // The next frame, or false after ms.
    bool next(Cimd2Frame *out, int ms = 3000);
    // The next frame of that operation, answering ALIVE and skipping others meanwhile.
    bool expect(int op, Cimd2Frame *out, int ms = 5000);
    void close();

    bool smsci() const { return smsci_; }

   private:
    bool smsci_;
    int lfd_ = -1, fd_ = -1;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    std::string in_;
};

}  // namespace kuvtest
