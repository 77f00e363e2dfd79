// Steering of the stand-ins of the plugin runtime that the configuration pass calls: a test
// registers the PLUGIN sections it wants plugin_find to know, and clears them after.
#pragma once

#include <map>
#include <string>

#include "services/plugin.h"

namespace kuvtest {

// plugin_find answers from this map (name -> configuration, not owned).
extern std::map<std::string, http_pluginconfig_t *> plugin_registry;

}  // namespace kuvtest
