// An independent reading of our bytes: the golden PDUs and PDUs of our own encoder go into a
// capture file, one TCP segment each towards port 2775, and tshark's SMPP dissector must
// see each as the command we meant, with the fields we wrote and nothing malformed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "smsc/smpp.h"
#include "support/smpp-golden.h"
#include "support/testdir.h"

using kuvtest::Bytes;
using kuvtest::hx;

namespace {

void put16be(Bytes &b, unsigned v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void put32be(Bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

void put32le(Bytes &b, uint32_t v) {
    for (int s = 0; s < 32; s += 8) b.push_back(uint8_t(v >> s));
}

// A classic pcap file (Ethernet link type) of one TCP stream 127.0.0.1:40000 -> :2775.
class Capture {
   public:
    Capture() {
        put32le(file_, 0xa1b2c3d4);
        file_.insert(file_.end(), {2, 0, 4, 0});  // version 2.4, little-endian fields
        put32le(file_, 0);
        put32le(file_, 0);
        put32le(file_, 65535);
        put32le(file_, 1);
    }
    void add(const Bytes &payload) {
        Bytes f = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0x08, 0x00};  // Ethernet, IPv4
        Bytes ip = {0x45, 0};
        put16be(ip, unsigned(20 + 20 + payload.size()));
        put16be(ip, frames_);
        ip.insert(ip.end(), {0x40, 0, 64, 6, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1});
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
        put32le(file_, 1700000000 + frames_);
        put32le(file_, 0);
        put32le(file_, uint32_t(f.size()));
        put32le(file_, uint32_t(f.size()));
        file_.insert(file_.end(), f.begin(), f.end());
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

bool have_tshark() {
    return system("command -v tshark >/dev/null 2>&1") == 0;
}

// One line per frame: the requested fields, tab-separated.
std::vector<std::vector<std::string>> dissect(const kuvtest::TestDir &dir, const std::string &pcap,
                                              const std::vector<std::string> &fields) {
    std::string cmd = "HOME='" + dir.path() + "' tshark -n -r '" + pcap +
                      "' -d tcp.port==2775,smpp -T fields -E occurrence=f";
    for (const auto &f : fields) cmd += " -e " + f;
    cmd += " 2>/dev/null";
    std::vector<std::vector<std::string>> rows;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return rows;
    char line[8192];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        std::vector<std::string> cols;
        std::stringstream ss(s);
        std::string col;
        while (std::getline(ss, col, '\t')) cols.push_back(col);
        cols.resize(fields.size());
        rows.push_back(cols);
    }
    pclose(p);
    return rows;
}

std::string hex32(unsigned v) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

Bytes encoded(smpp_op_t *op, int version = 34) {
    vbuf_t out;
    vbuf_init0(&out);
    EXPECT_EQ(smpp_op_encode(op, &out, version), 0);
    Bytes b(reinterpret_cast<unsigned char *>(out.ptr),
            reinterpret_cast<unsigned char *>(out.ptr) + out.len);
    vbuf_freeptr(&out);
    return b;
}

}  // namespace

TEST(SmppTshark, DissectorReadsEveryGoldenAndEncodedPdu) {
    if (!have_tshark()) GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
    kuvtest::TestDir dir;
    struct Expect {
        std::string name;
        unsigned command_id;
        std::map<std::string, std::string> fields;
    };
    std::vector<Expect> expect;
    Capture cap;
    for (const auto &g : kuvtest::smpp_golden_pdus()) {
        cap.add(hx(g.hex));
        expect.push_back({g.name, g.command_id, {}});
    }
    expect[0].fields = {
        {"smpp.system_id", "user"}, {"smpp.password", "pw"}, {"smpp.interface_version", "52"}};
    expect[1].fields = {{"smpp.SC_interface_version", "52"}};

    // Our encoder: 206 octets in short_message, more in message_payload.
    smpp_op_t sm;
    smpp_op_init(&sm, nullptr, 0);
    sm.header = {0, SMPP_SUBMIT_SM, 0, 100};
    std::string udh("\x05\x00\x03\x01\x02\x01", 6), t200(200, 'a'), t250(250, 'b');
    smpp_place_message(&sm, udh.data(), 6, t200.data(), 200, 0);
    sm.esm_class = 0x40;
    sm.user_message_reference = smpp_user_message_reference(70000);
    cap.add(encoded(&sm));
    expect.push_back({"submit_sm_206",
                      SMPP_SUBMIT_SM,
                      {{"smpp.sm_length", "206"}, {"smpp.user_message_reference", "0x1170"}}});
    smpp_place_message(&sm, udh.data(), 6, t250.data(), 250, 0);
    sm.header.trn = 101;
    cap.add(encoded(&sm));
    expect.push_back({"submit_sm_payload", SMPP_SUBMIT_SM, {{"smpp.sm_length", "0"}}});
    smpp_op_clear(&sm);

    smpp_op_t bind;
    smpp_op_init(&bind, nullptr, 0);
    bind.header = {0, SMPP_BIND_TRANSMITTER, 0, 102};
    vbuf_append(&bind.system_id, "client");
    vbuf_append(&bind.password, "secret");
    bind.interface_version = 0x33;
    cap.add(encoded(&bind));
    expect.push_back({"bind_transmitter_33",
                      SMPP_BIND_TRANSMITTER,
                      {{"smpp.system_id", "client"}, {"smpp.interface_version", "51"}}});
    smpp_op_clear(&bind);

    vbuf_t nack;
    vbuf_init0(&nack);
    smpp_build_nack(&nack, SMPP_ESME_RINVCMDLEN, 103);
    cap.add(Bytes(nack.ptr, nack.ptr + nack.len));
    vbuf_freeptr(&nack);
    expect.push_back({"nack", SMPP_GENERIC_NACK, {{"smpp.command_status", "0x00000002"}}});

    std::string pcap = dir.file("smpp.pcap");
    cap.save(pcap);

    std::vector<std::string> fields = {"smpp.command_id", "smpp.command_length", "_ws.malformed",
                                       "_ws.expert.severity"};
    std::vector<std::string> extra;
    for (const auto &e : expect)
        for (const auto &f : e.fields) {
            bool seen = false;
            for (const auto &x : extra) seen |= x == f.first;
            if (!seen) extra.push_back(f.first);
        }
    fields.insert(fields.end(), extra.begin(), extra.end());
    auto rows = dissect(dir, pcap, fields);
    ASSERT_EQ(rows.size(), expect.size()) << "tshark did not read the capture";
    for (size_t i = 0; i < expect.size(); i++) {
        const auto &row = rows[i];
        EXPECT_EQ(row[0], hex32(expect[i].command_id)) << expect[i].name;
        EXPECT_FALSE(row[1].empty()) << expect[i].name;
        EXPECT_TRUE(row[2].empty()) << expect[i].name << " is malformed for tshark";
        for (const auto &f : expect[i].fields) {
            size_t col = 0;
            while (fields[col] != f.first) col++;
            EXPECT_EQ(row[col], f.second) << expect[i].name << " " << f.first;
        }
    }
}
