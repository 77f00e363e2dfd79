// Texts that an SMPP client submits to the real daemon, as the SMSC behind it receives them: a
// text in the SMSC default alphabet (data_coding 0) holds only codes below 0x80, so octets
// above it are no characters of that text and go; each message that loses some is named in the
// receiving connector's log with how many it lost, so that the sender's complaint can be
// traced, and a text that loses nothing leaves no such line.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/smppraw.h"
#include "support/smppserver.h"

namespace {

using kuvtest::cstr;
using kuvtest::submit_text;

// An SMSC that accepts every bind and submit_sm and keeps each submit_sm's short_message.
class TextSmsc : public kuvtest::PduServer {
   public:
    TextSmsc() : PduServer(50) { start(); }
    ~TextSmsc() override { stop(); }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> g(m_);
        return texts_;
    }

   private:
    std::string answer(int, uint32_t id, uint32_t, uint32_t s, const std::string &body) override {
        using kuvtest::pdu;
        if (id == 0x00000009 || id == 0x00000002 || id == 0x00000001)
            return pdu(id | 0x80000000u, s, cstr("smsc"));
        if (id == 0x00000015) return pdu(0x80000015u, s, "");
        if (id != 0x00000004) return "";
        {
            std::lock_guard<std::mutex> g(m_);
            texts_.push_back(submit_text(body));
        }
        return pdu(0x80000004u, s, cstr("1"));
    }
    std::mutex m_;
    std::vector<std::string> texts_;
};

std::vector<std::string> lines_with(const std::string &text, const std::string &what) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.find(what) != std::string::npos) out.push_back(line);
        at = end + 1;
    }
    return out;
}

TEST(SmppTextIn, OctetsADefaultAlphabetTextCannotHoldAreCountedInTheConnectorLog) {
    TextSmsc smsc;
    ASSERT_GT(smsc.port(), 0);
    kuvtest::KuvdStand kuvd(0x6f000000 | ((getpid() & 0xffff) << 8), smsc.port());
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    kuvtest::RawClient c(kuvd.in_port());
    ASSERT_TRUE(c.ok());
    kuvtest::Pdu r;
    ASSERT_TRUE(c.send(0x00000002, 1, kuvtest::bind_body("alice", "secret", 0x34)));
    ASSERT_TRUE(c.read(r, 10000));
    ASSERT_EQ(r.status, 0u);

    const struct Case {
        std::string text, arrives;
        int dropped;  // 0: no line
    } cases[] = {
        {"smpp \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "smpp ", 12},  // UTF-8 Cyrillic
        {"plain", "plain", 0},
    };
    uint32_t seq = 2;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.arrives);
        ASSERT_TRUE(c.send(0x00000004, seq++, kuvtest::submit_body(k.text)));
        ASSERT_TRUE(c.read(r, 10000));
        ASSERT_EQ(r.id, 0x80000004u);
        ASSERT_EQ(r.status, 0u);
        const std::string id = r.body.substr(0, r.body.find('\0'));
        std::vector<std::string> got;
        for (int i = 0; i < 200 && got.size() < size_t(&k - cases + 1); i++) {
            got = smsc.texts();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(got.size(), size_t(&k - cases + 1));
        EXPECT_EQ(got.back(), k.arrives);
        const std::vector<std::string> said =
            lines_with(kuvd.dir().read("log/connector.in"), "message " + id + " ");
        if (k.dropped == 0) {
            EXPECT_TRUE(said.empty()) << said.front();
            continue;
        }
        ASSERT_EQ(said.size(), 1u) << kuvd.dir().read("log/connector.in");
        EXPECT_NE(said[0].find("message " + id + " lost " + std::to_string(k.dropped) +
                               " octets of its text: they are no characters of GSM-7"),
                  std::string::npos)
            << said[0];
    }
    EXPECT_TRUE(c.send(0x00000006, seq++, ""));
    EXPECT_EQ(kuvd.stop(), 0);
}

}  // namespace
