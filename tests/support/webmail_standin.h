// Counters of the calls the engine made into the web, mail and QRP serve functions
// (tests/support/serve_standin.cpp), by function name.
#pragma once

namespace kuvtest {

int webmail_calls(const char *name);
void webmail_note(const char *name);
void webmail_reset();

}  // namespace kuvtest
