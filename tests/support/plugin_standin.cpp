// Neutral stand-ins for the plugin runtime: no plugin is configured.
#include "services/plugin.h"

extern "C" {

void plugin_foreach_ro(void (*)(http_pluginconfig_t *, void *), void *) {}
void db_plugin_register(dbprofile_t *) {}

}  // extern "C"
