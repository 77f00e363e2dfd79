#include <gtest/gtest.h>

#include <string>

#include "foundation/proctitle.h"

// The title lives in the argument strings, so the test lends it a fake argument area of
// its own (the real one belongs to the test runner).
TEST(ProcTitle, WritesWithinTheArgumentArea) {
    char area[] = "prog\0--fg\0-x";
    char *argv[] = {area, area + 5, area + 10, nullptr};
    init_set_proc_title(3, argv, nullptr);

    set_proc_title("%s - %s", "kuvd", "fork helper");
    EXPECT_EQ(std::string(area, 12), std::string("kuvd - fork "));  // cut to the room
    EXPECT_EQ(area[12], '\0');

    set_proc_title("kuvd");
    EXPECT_EQ(std::string(area, sizeof area), std::string("kuvd\0\0\0\0\0\0\0\0\0", 13));
    set_proc_cleanup();
}
