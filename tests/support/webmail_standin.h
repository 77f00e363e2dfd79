// Calls the engine made into the web, mail, modem and QRP stand-ins, by function name.
#pragma once

namespace kuvtest {

int webmail_calls(const char *name);
void webmail_reset();

}  // namespace kuvtest
