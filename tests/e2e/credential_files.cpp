// Files that hold passwords, as the real daemon meets them: the example's client.cfg and
// users.txt are readable by their owner alone in a checkout set up by scripts/setup, and kuvd
// warns once at start and once at each reload about a users file that others may read (shared
// by several connectors or not), and says nothing about one kept private.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/kuvd_stand.h"
#include "support/ports.h"

namespace {

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(CredentialFiles, TheExamplesPasswordFilesAreTheOwnersAlone) {
    for (const char *name : {"client.cfg", "users.txt"}) {
        struct stat st;
        std::string path = std::string(KUV_SOURCE_DIR) + "/examples/" + name;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 077, 0u) << path << " has mode " << std::oct << (st.st_mode & 0777);
    }
}

TEST(CredentialFiles, AUsersFileOthersMayReadIsWarnedAboutOnceAtStartAndAtAReload) {
    int other = kuvtest::free_port();
    kuvtest::KuvdStand kuvd(0x68000000 | ((getpid() & 0xffff) << 8), kuvtest::free_port(),
                            "alice secret ROUTE=out\n",
                            kuvtest::incoming_section("in2", "SMPP", other, 1));
    const std::string users = kuvd.dir().file("users.txt");
    ASSERT_EQ(chmod(users.c_str(), 0644), 0);
    ASSERT_TRUE(kuvd.start()) << kuvd.dir().read("kuvd.out");
    const std::string warning = "WARNING: `" + users +
                                "' holds every password of its accounts and is readable by group "
                                "and others (mode 0644)";
    auto count_until = [&](size_t n) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        size_t seen;
        while ((seen = count_of(kuvd.dir().read("log/general"), warning)) < n &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return seen;
    };
    EXPECT_EQ(count_until(1), 1u) << kuvd.dir().read("log/general");
    EXPECT_EQ(count_of(kuvd.dir().read("kuvd.out"), warning), 1u) << kuvd.dir().read("kuvd.out");

    EXPECT_EQ(kuvd.run({"--reload"}), 0);
    EXPECT_EQ(count_until(2), 2u);
    // Kept private, the file is read without a word.
    ASSERT_EQ(chmod(users.c_str(), 0600), 0);
    EXPECT_EQ(kuvd.run({"--reload"}), 0);
    EXPECT_EQ(kuvd.stop(), 0);
    EXPECT_EQ(count_of(kuvd.dir().read("log/general"), warning), 2u);
}

}  // namespace
