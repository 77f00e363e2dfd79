// Running the daemon as a service over its first weeks, as its operator does: an outside log
// rotation renames the files kuvd writes and asks for a --reload, and every log (the general
// one, and the event log of a connector whose session stays bound through the reload) goes on
// in a fresh file of its name.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/kuvd_stand.h"
#include "support/ports.h"
#include "support/smppraw.h"
#include "support/testdir.h"

namespace {

int unique_key() {
    static int n = 0;
    return 0x6e000000 | ((getpid() & 0xffff) << 8) | (n++ & 0xff);
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The message id of a submit_sm_resp body (a C string).
std::string message_id(const kuvtest::Pdu &p) {
    return std::string(p.body.c_str());
}

TEST(Operations, AReloadReopensEveryLogABoundSessionsToo) {
    int smsc_port = kuvtest::free_port();  // nothing listens: the messages stay queued
    ASSERT_GT(smsc_port, 0);
    kuvtest::KuvdStand kuvd(unique_key(), smsc_port);
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    kuvtest::RawClient c(kuvd.in_port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(0x00000002, 1, kuvtest::bind_body("alice", "secret", 0x34)));
    kuvtest::Pdu p;
    ASSERT_TRUE(c.read(p, 10000));
    ASSERT_EQ(p.status, 0u);
    auto submit = [&](uint32_t seq, const std::string &text) {
        kuvtest::Pdu r;
        if (!c.send(0x00000004, seq, kuvtest::submit_body(text)) || !c.read(r, 10000) ||
            r.status != 0)
            return std::string();
        return message_id(r);
    };
    // A line naming the id in the file, waiting for it at most 10 s.
    auto logged = [&](const std::string &file, const std::string &id) {
        for (int i = 0; i < 200; i++) {
            if (has(kuvd.dir().read(file), " 001:" + id + " ")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    std::string before = submit(2, "before the rotation");
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(logged("log/connector.in", before)) << kuvd.dir().read("log/connector.in");

    // The outside rotation: the files are renamed, then the daemon is asked to reload.
    for (const char *f : {"log/connector.in", "log/general"})
        ASSERT_EQ(rename(kuvd.dir().file(f).c_str(), (kuvd.dir().file(f) + ".1").c_str()), 0);
    EXPECT_EQ(kuvd.run({"--reload"}), 0);
    std::string after = submit(3, "after the rotation");
    ASSERT_FALSE(after.empty());
    EXPECT_TRUE(logged("log/connector.in", after))
        << "the bound session's log went on in the renamed file:\n"
        << kuvd.dir().read("log/connector.in.1");
    EXPECT_FALSE(has(kuvd.dir().read("log/connector.in.1"), " 001:" + after + " "));
    EXPECT_TRUE(has(kuvd.dir().read("log/connector.in.1"), " 001:" + before + " "));
    EXPECT_EQ(kuvd.stop(), 0);
    EXPECT_TRUE(has(kuvd.dir().read("log/general"), "kuvd will shut down"))
        << "the general log went on in the renamed file";
}

}  // namespace
