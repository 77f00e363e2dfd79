// One SMPP connection of a test, on plain sockets over loopback: PDUs written with our
// encoder and read back frame by frame with our decoder, every wait bounded.
#pragma once

#include <string>

#include "smsc/smpp.h"

namespace kuvtest {

class SmppWire {
   public:
    SmppWire() = default;
    ~SmppWire();
    SmppWire(const SmppWire &) = delete;
    SmppWire &operator=(const SmppWire &) = delete;

    bool connect(int port);  // to 127.0.0.1
    // Listens on 127.0.0.1 with a port of the system's choice; accept() takes one peer.
    int listen();
    bool accept(int ms);

    // Encodes and writes op (version: the session's); false when not all was written.
    bool send(smpp_op_t *op, int version);
    bool send_bytes(const void *p, size_t n);
    // Reads the next whole PDU into op (initialised by the caller) within ms milliseconds;
    // the frame result, or SMPP_FRAME_NEED at the deadline or the end of the connection.
    smpp_frame_t read(smpp_op_t *op, int version, int ms);
    void close_conn();

   private:
    int fd_ = -1, lfd_ = -1;
    std::string in_;
};

}  // namespace kuvtest
