// Stand-ins of the modem line layer until the device connectors land: a test may play the
// modem (its dial result and the line it leaves behind) through modem_connect_hook.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "connectors/connector.h"

namespace kuvtest {

// Called by modem_connect (instance, number); its result is modem_connect's. Without a hook
// there is no modem: the line's result stays 0 and errno is ENODEV.
extern std::function<int(connectorchild_t *cc, const char *number)> modem_connect_hook;
// Numbers dialled and hang-ups seen, in order ("dial <number>", "hangup <keepopen>").
std::vector<std::string> &modem_calls();

// Calls the engine made into the web, mail, modem and QRP stand-ins, by function name.
int webmail_calls(const char *name);
void webmail_note(const char *name);
void webmail_reset();

}  // namespace kuvtest
