// Neutral stand-in for the orphan queue's flush: the unit tests keep no orphans of their own.
#include "connectors/qeutil.h"

extern "C" void orphans_flush(int) {}
