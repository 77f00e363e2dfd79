/* A driver library for the configuration-pass tests, built in several variants: the word
 * driver_setup returns (TESTLIB_FLAGS), or no driver_setup at all (TESTLIB_NOSETUP). Every
 * variant records the configuration text it was set up with and counts its shutdowns, and
 * carries a URL handler function. */
#include <string.h>

static char config_seen[256];
static int shutdowns;

#ifndef TESTLIB_NOSETUP
int driver_setup(const char *config, void *connector) {
    (void)connector;
    strncpy(config_seen, config ? config : "", sizeof config_seen - 1);
    return TESTLIB_FLAGS;
}
#endif

void driver_shutdown(void *connector) {
    (void)connector;
    shutdowns++;
}

int driver_encodemessage(void) {
    return 0;
}

int driver_encodelogin(void) {
    return 0;
}

const char *testlib_config(void) {
    return config_seen;
}

int testlib_shutdowns(void) {
    return shutdowns;
}

int testlib_handle(void) {
    return 200;
}
