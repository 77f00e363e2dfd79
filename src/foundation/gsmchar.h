/* The GSM 03.38 default alphabet and its extension table as lookup arrays, in both
 * directions against Latin-1 and Unicode. Pure data: the recoder, the buffer encoders and
 * the SMSC drivers read them without locks. */
#ifndef KUV_FOUNDATION_GSMCHAR_H
#define KUV_FOUNDATION_GSMCHAR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks in the tables: the escape code of the default alphabet, a character reached only
 * through that escape, and "no such character". */
#define GSMCHAR_ESCAPE 27
#define GSMCHAR_ESCAPE_MARK (-2)
#define GSMCHAR_NONE (-1)

/* GSM code to Unicode; code 0x1B holds GSMCHAR_ESCAPE_MARK. */
extern const int32_t gsm_to_unicode[128];
/* The character that follows an escape (0x1B 0x1B reads as a blank), or -1. */
extern const int32_t gsm_to_iso88591_2[128];
/* Latin-1 to GSM code: 27 when the escape is needed, -1 when GSM cannot show it. */
extern const int32_t iso88591_to_gsm[256];
/* The code after the escape for the characters marked 27 above, -1 for all others. */
extern const int32_t iso88591_to_gsm2[256];
/* As iso88591_to_gsm, limited to 7-bit input and without the vertical bar. */
extern const int32_t sevenbit_to_gsm[256];

#ifdef __cplusplus
}
#endif

#endif
