// The PLUGIN sections of the configuration-pass tests: a test registers the ones it wants
// plugin_find to know, and clears them after.
#pragma once

#include <map>
#include <string>

#include "services/plugin.h"

namespace kuvtest {

// plugin_find answers from this map (name -> configuration, not owned).
extern std::map<std::string, http_pluginconfig_t *> plugin_registry;

}  // namespace kuvtest
