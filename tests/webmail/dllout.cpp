// The shared library list of driver and plugin libraries: each library is loaded once and
// counted by use, so that it stays loaded while any connector or plugin still holds it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "webmail/webmail.h"

#ifndef KUV_TESTLIB_DIR
#error "KUV_TESTLIB_DIR names the folder of the test driver libraries"
#endif

namespace {

std::string library(const char *variant) {
    return std::string(KUV_TESTLIB_DIR) + "/kuvtest_drv_" + variant + ".so";
}

bool loaded(const std::string &path) {
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

TEST(DllOpen, LibraryStaysLoadedWhileAnyUserHoldsIt) {
    const std::string path = library("quiet");
    ASSERT_FALSE(loaded(path));
    void *first = dll_open(path.c_str());
    void *second = dll_open(path.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    dll_close(first);
    EXPECT_TRUE(loaded(path)) << "the second user still holds it";
    dll_close(second);
    EXPECT_FALSE(loaded(path));
    dll_close(second);  // a handle no longer listed is left alone
    dll_close(nullptr);
}

// The caller names the connector in its log line, with the loader's own text.
TEST(DllOpen, FailureLeavesTheLoaderTextToTheCaller) {
    EXPECT_EQ(dll_open((std::string(KUV_TESTLIB_DIR) + "/missing.so").c_str()), nullptr);
    const char *error = dlerror();
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find("missing.so"), std::string::npos) << error;
    EXPECT_EQ(dll_open(nullptr), nullptr);
}

}  // namespace
