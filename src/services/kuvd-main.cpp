// The kuvd program. Everything it does lives in the services library, so that tests link it
// without a second main.
#include "services/kuvd.h"

int main(int argc, char **argv, char **envp) {
    return kuvd_main(argc, argv, envp);
}
