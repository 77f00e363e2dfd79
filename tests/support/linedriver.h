// The test-owned line driver: a protocol of text lines over a loopback socket that fills a
// connector's driver slots, so engine tests run real sessions without SMPP.
//
// Frames are lines of TAB-separated fields, the first field the verb:
//   peer -> gateway  SUBMIT <KEYWORD>=<value>...   a message for intake (keywords as in QRP)
//                    LOGIN <user> <password>       log the session in
//                    LOGOUT
//   gateway -> peer  RESP <code> <id>              intake's result and the message id
//                    LOGIN <code>, LOGOUT 0
//                    MSG <id> <KEYWORD>=<value>... an entry handed to the peer
// Later helpers add their frames here (PDUs, responses); keep each one line.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "connectors/connector-types.h"

namespace kuvtest {

// Fills the slots of the connector with the line driver's functions.
void linedriver_setup(connector_t *connector);

// One session over loopback: the gateway end is attached to the instance (its connection
// object), the peer end is the test's.
class LinePeer {
   public:
    explicit LinePeer(connectorchild_t *cc);
    ~LinePeer();
    LinePeer(const LinePeer &) = delete;
    LinePeer &operator=(const LinePeer &) = delete;

    bool ok() const { return peer_ >= 0; }
    // Writes one frame (the newline is added).
    bool send(const std::string &line);
    // The next frame from the gateway without its newline; empty after ms without one.
    std::string read(int ms = 2000);
    // Sends a SUBMIT frame and reads the answer.
    std::string submit(const std::string &fields, int ms = 2000);
    void close_peer();

   private:
    int peer_ = -1;
    std::string buf_;
};

// Runs the instance's reading slot in a loop on a thread of its own, as a reader thread
// does, until stop() (or destruction) joins it.
class LineReader {
   public:
    explicit LineReader(connectorchild_t *cc);
    ~LineReader() { stop(); }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;
    void stop();

   private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Writes an entry to the instance's session as a MSG frame: id, then every option.
int linedriver_write_entry(connectorchild_t *cc, QE *qe);

}  // namespace kuvtest
