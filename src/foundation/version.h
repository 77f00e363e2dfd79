/* Release text and the banner that the programs print and log at start. The release
 * number, build identifier and build date are fixed when the programs are built. */
#ifndef KUV_FOUNDATION_VERSION_H
#define KUV_FOUNDATION_VERSION_H

#ifdef __cplusplus
extern "C" {
#endif

/* The program's release number, e.g. "0.1". */
extern const char *const kuv_release;

const char *version_getos(void);
/* Writes "<relno>.<build id>/<build date>" into buf (64 bytes suffice) and returns buf. */
char *version_get(char *buf, const char *relno);
void version_info2(const char *productname, const char *relno);
void version_info(void);

#ifdef __cplusplus
}
#endif

#endif
