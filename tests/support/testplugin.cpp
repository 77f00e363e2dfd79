// A real plugin library loaded as one plugin, without the daemon's registry.
#include "support/testplugin.h"

#include "foundation/memory.h"

namespace kuvtest {

TestPlugin::TestPlugin(const std::string &name, const std::string &words, const char *library) {
    config_ = http_pluginconfig_create();
    config_->queue = pluginq_create(name.c_str(), 1);
    config_->filename = xstrdup(library);
    config_->configstr = xstrdup(words.c_str());
    // The lock is held for the open alone and released before the worker threads start.
    pthread_mutex_lock(config_->lock);
    http_pluginconfig_open(config_);
    pthread_mutex_unlock(config_->lock);
    plugin_start_threads(config_);
}

TestPlugin::~TestPlugin() {
    // The queue is stopped first, because the threads were started on the config freed next.
    plugin_stopqueue(config_);
    http_pluginconfig_free(config_);
}

pluginusage_t *TestPlugin::usage() const {
    pluginusage_t *u = pluginusage_create();
    // Every usage points at the one config_ that the destructor frees.
    u->config = config_;
    return u;
}

}  // namespace kuvtest
