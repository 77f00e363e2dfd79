/*
 * Reads a file's mode with stat and, when group or others have read permission, formats a warning
 * into the caller's buffer.
 */
#include "foundation/secretfile.h"

#include <stdio.h>
#include <sys/stat.h>

extern "C" {

int secretfile_loose(const char *path, const char *what, char *text, size_t size) {
    struct stat st;
    // stat follows symbolic links, so the target's mode counts: 0640 gives 1, 0600 gives 0 and
    // leaves text untouched.
    if (!path || stat(path, &st) != 0 || !(st.st_mode & (S_IRGRP | S_IROTH))) return 0;
    if (text && size > 0)
        snprintf(text, size,
                 "WARNING: `%s' holds %s and is readable by %s (mode %04o): "
                 "make it readable by its owner alone (chmod 600)",
                 path, what ? what : "passwords",
                 (st.st_mode & S_IRGRP) && (st.st_mode & S_IROTH) ? "group and others"
                 : (st.st_mode & S_IRGRP)                         ? "its group"
                                                                  : "others",
                 unsigned(st.st_mode & 07777));
    return 1;
}

}  // extern "C"
