/* Files that hold passwords (a users file, the tools' client.cfg): whether anyone but their
 * owner may read them, and the warning to give when so, in the manner of ssh for keys. A
 * warning only: the file is still used. */
#ifndef KUV_FOUNDATION_SECRETFILE_H
#define KUV_FOUNDATION_SECRETFILE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the file at path is readable by its group or by others, with the warning in text
 * (what names what the file holds, "every password of its accounts" say); 0 otherwise,
 * also when it cannot be looked at. */
int secretfile_loose(const char *path, const char *what, char *text, size_t size);

#ifdef __cplusplus
}
#endif

#endif
