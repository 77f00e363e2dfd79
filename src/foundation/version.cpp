/*
 * Builds the release text from constants that the build may define, with fallbacks for those it
 * does not, and prints it to standard output as a banner between two rules.
 */
#include "foundation/version.h"

#include <stdio.h>
#include <string.h>

#include <string>

#ifndef KUV_RELEASE
#define KUV_RELEASE "0.0"
#endif
#ifndef KUV_BUILD_ID
#define KUV_BUILD_ID "000000"
#endif
#ifndef KUV_BUILD_DATE
#define KUV_BUILD_DATE "1970-01-01"
#endif

extern "C" {

const char *const kuv_release = KUV_RELEASE;

const char *version_getos(void) {
    return "Linux 64-bit, x86";
}

char *version_get(char *buf, const char *relno) {
    if (!buf) return nullptr;
    snprintf(buf, 64, "%s.%s/%s", relno ? relno : "", KUV_BUILD_ID, KUV_BUILD_DATE);
    return buf;
}

void version_info2(const char *productname, const char *relno) {
    char ver[256];
    version_get(ver, relno);
    std::string text = std::string(productname ? productname : "") + " " + ver + " (" +
                       version_getos() + ")";
    // The cut comes before the rule is built, so the dashes stay exactly as long as the text, 255
    // characters at most.
    if (text.size() > 255) text.resize(255);
    std::string line(text.size(), '-');
    printf("%s\n%s\n%s\n", line.c_str(), text.c_str(), line.c_str());
}

void version_info(void) {
    version_info2("KUVANA", kuv_release);
}

}  // extern "C"
