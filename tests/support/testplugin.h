// A real plugin library (tests/plugins/testplugin.c) loaded as one plugin for tests that
// build connectors by hand: its CONFIG words steer what its hooks answer, and its workers run
// as in the daemon. The program names the library (KUV_TESTPLUGIN, KUV_TESTPLUGIN_DLR).
#pragma once

#include <string>

#include "services/plugin.h"

namespace kuvtest {

class TestPlugin {
   public:
    TestPlugin(const std::string &name, const std::string &words, const char *library);
    ~TestPlugin();
    TestPlugin(const TestPlugin &) = delete;
    TestPlugin &operator=(const TestPlugin &) = delete;

    http_pluginconfig_t *config() const { return config_; }
    // A new usage of the plugin for a connector's plugin list (freed with zot_free).
    pluginusage_t *usage() const;

   private:
    http_pluginconfig_t *config_ = nullptr;
};

}  // namespace kuvtest
