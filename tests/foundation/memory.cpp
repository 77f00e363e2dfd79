#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/memory.h"
#include "support/testdir.h"

TEST(Memory, StringCopies) {
    EXPECT_EQ(xstrdup(nullptr), nullptr);
    char *s = xstrdup("abc");
    EXPECT_STREQ(s, "abc");
    zot_free_ptr(&s);
    EXPECT_EQ(s, nullptr);
    zot_free_ptr(nullptr);

    char *n = xstrndup("a\0bc", 3);
    EXPECT_EQ(std::string(n, 4), std::string("a\0b\0", 4));
    free_char_ptr(&n);
    EXPECT_EQ(n, nullptr);
}

TEST(TestDirFixture, MakesAndRemovesItsBaseDirectory) {
    std::string path;
    {
        kuvtest::TestDir dir;
        path = dir.path();
        EXPECT_EQ(std::string(getenv("KUVDIR")), path);
        EXPECT_TRUE(std::filesystem::is_directory(dir.logdir()));
        EXPECT_TRUE(std::filesystem::is_directory(dir.spooldir()));
        dir.write("server.cfg", "LOGLEVEL=4\n");
        EXPECT_EQ(dir.read("server.cfg"), "LOGLEVEL=4\n");
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}
