// The plugin runtime with no PLUGIN section read: nothing is found or called, a request the
// runtime does not take stays the caller's, and library files are watched for changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "foundation/memory.h"
#include "foundation/vbuf.h"
#include "services/plugin.h"
#include "support/testdir.h"

namespace {

TEST(PluginRuntime, NothingConfiguredServesNothing) {
    EXPECT_EQ(plugin_find("p"), nullptr);
    http_pluginconfig_t *config = http_pluginconfig_create();
    for (int function : {0, 1, 6, 25, 26}) EXPECT_EQ(pluginconfig_have(config, function), 0);
    EXPECT_EQ(pluginconfig_have(nullptr, 1), 0);

    pluginrequest_t request{};
    request.function = 1;
    request.vbuf = vbuf_createbuf("text");
    pluginrequest_t *copy = pluginrequest_dup(&request);
    ASSERT_NE(copy->vbuf, nullptr);
    EXPECT_STREQ(vbuf_tostring(copy->vbuf), "text");
    EXPECT_EQ(copy->function, 1);
    pluginresponse_t stale{};
    pluginresponse_t *response = &stale;
    // A configuration without a kind leaves the request to the caller, and gives no response.
    EXPECT_EQ(plugin_call(config, copy, &response), 1);
    EXPECT_EQ(response, nullptr);
    pluginrequest_free(copy);
    vbuf_destroy(request.vbuf);
    http_pluginconfig_free(config);
}

TEST(PluginRuntime, LibraryFileChangesAreNoticedAfterTheFirstLook) {
    kuvtest::TestDir dir;
    dir.write("lib.so", "x");
    http_pluginconfig_t *config = http_pluginconfig_create();
    config->filename = xstrdup(dir.file("lib.so").c_str());
    http_pluginconfig_checktimestamp(config);
    EXPECT_EQ(config->flags, 0) << "the first look only records the time";
    http_pluginconfig_checktimestamp(config);
    EXPECT_EQ(config->flags, 0);

    struct timespec times[2] = {{0, UTIME_OMIT}, {config->timestamp + 10, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, config->filename, times, 0), 0);
    http_pluginconfig_checktimestamp(config);
    EXPECT_EQ(config->flags, 4) << "to be reloaded";

    ASSERT_EQ(unlink(config->filename), 0);
    http_pluginconfig_checktimestamp(config);
    EXPECT_EQ(config->flags & 1, 1) << "failed: the file disappeared";
    http_pluginconfig_free(config);
}

}  // namespace
