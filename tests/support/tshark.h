// tshark as an independent reader of our bytes: PDUs are put into a classic pcap file, one
// TCP segment each from 127.0.0.1:40000 towards port 2775, and tshark's dissector reports
// the fields a test asks for.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/testdir.h"

namespace kuvtest {

namespace pcap_detail {

// The Ethernet, IP and TCP headers are big-endian, while the pcap file and record headers here are
// little-endian, hence the two families of helpers.
inline void put16be(Bytes &b, unsigned v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

inline void put32be(Bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

inline void put32le(Bytes &b, uint32_t v) {
    for (int s = 0; s < 32; s += 8) b.push_back(uint8_t(v >> s));
}

}  // namespace pcap_detail

using pcap_detail::put16be;
using pcap_detail::put32be;
using pcap_detail::put32le;

// A classic pcap file (Ethernet link type) of one TCP stream 127.0.0.1:40000 -> :2775.
class Capture {
   public:
    Capture() {
        // The magic number's byte order tells the reader that the other pcap header fields are
        // little-endian too.
        put32le(file_, 0xa1b2c3d4);
        file_.insert(file_.end(), {2, 0, 4, 0});  // version 2.4, little-endian fields
        put32le(file_, 0);
        put32le(file_, 0);
        // The snapshot length, then link type 1 for Ethernet.
        put32le(file_, 65535);
        put32le(file_, 1);
    }
    void add(const Bytes &payload) {
        Bytes f = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0x08, 0x00};  // Ethernet, IPv4
        Bytes ip = {0x45, 0};
        // IP total length is both 20-byte headers plus the payload: 16 bytes of payload give 56.
        // The field has 16 bits, so a payload may have at most 65495 bytes.
        put16be(ip, unsigned(20 + 20 + payload.size()));
        put16be(ip, frames_);
        ip.insert(ip.end(), {0x40, 0, 64, 6, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1});
        // The IP checksum is summed while its own bytes 10 and 11 are still zero; carries above 16
        // bits are folded back in and the complement is stored.
        unsigned sum = 0;
        for (size_t i = 0; i < ip.size(); i += 2) sum += (ip[i] << 8) | ip[i + 1];
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        ip[10] = uint8_t(~sum >> 8);
        ip[11] = uint8_t(~sum);
        Bytes tcp;
        put16be(tcp, 40000);
        put16be(tcp, 2775);
        put32be(tcp, seq_);
        put32be(tcp, 1);
        tcp.insert(tcp.end(), {0x50, 0x18, 0xff, 0xff, 0, 0, 0, 0});  // PSH ACK, no checksum
        f.insert(f.end(), ip.begin(), ip.end());
        f.insert(f.end(), tcp.begin(), tcp.end());
        f.insert(f.end(), payload.begin(), payload.end());
        // Each frame is stamped one second after the one before, starting at 1700000001.
        put32le(file_, 1700000000 + frames_);
        put32le(file_, 0);
        // Captured and original length are equal, since nothing is cut off.
        put32le(file_, uint32_t(f.size()));
        put32le(file_, uint32_t(f.size()));
        file_.insert(file_.end(), f.begin(), f.end());
        // The next segment continues where this one ended (16 bytes move 1 to 17), so the
        // dissector sees one gapless stream.
        seq_ += uint32_t(payload.size());
        frames_++;
    }
    void save(const std::string &path) const {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(file_.data()), std::streamsize(file_.size()));
    }

   private:
    Bytes file_;
    uint32_t seq_ = 1;
    unsigned frames_ = 1;
};

inline bool have_tshark() {
    return system("command -v tshark >/dev/null 2>&1") == 0;
}

// One line per frame: the requested fields, tab-separated.
inline std::vector<std::vector<std::string>> dissect(const kuvtest::TestDir &dir,
                                                     const std::string &pcap,
                                                     const std::vector<std::string> &fields,
                                                     const std::string &decode_as = "smpp") {
    // HOME is the test folder, which keeps tshark away from settings in the user's real one;
    // occurrence=f reports just the first value of a repeated field.
    std::string cmd = "HOME='" + dir.path() + "' tshark -n -r '" + pcap + "' -d tcp.port==2775," +
                      decode_as + " -T fields -E occurrence=f";
    for (const auto &f : fields) cmd += " -e " + f;
    cmd += " 2>/dev/null";
    std::vector<std::vector<std::string>> rows;
    FILE *p = popen(cmd.c_str(), "r");
    // A failed start gives no rows, and since stderr is discarded, errors of tshark itself show
    // only as missing rows.
    if (!p) return rows;
    char line[8192];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        std::vector<std::string> cols;
        std::stringstream ss(s);
        std::string col;
        while (std::getline(ss, col, '\t')) cols.push_back(col);
        // getline() yields no column for an empty last field, so rows are padded to let callers
        // index by field position.
        cols.resize(fields.size());
        rows.push_back(cols);
    }
    pclose(p);
    return rows;
}

}  // namespace kuvtest
