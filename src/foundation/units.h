/* Values written as a number, an optional unit letter and optionally ":" and a second
 * number (ROTATELOGS, throttle spans, pauses, store rotation sizes). One parser for the
 * form and the two unit tables; what the numbers mean is the caller's business. */
#ifndef KUV_FOUNDATION_UNITS_H
#define KUV_FOUNDATION_UNITS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Parses text into values[0] and values[1] (both set to 0 first). On success stores the
 * unit letter (0 when none) in *unit and the count of numbers (1, or 2 when ":" was seen)
 * in *count and returns 0; on a syntax error logs a warning that marks the offending
 * character and returns -1 with *count and *unit untouched. keyword only names the
 * setting in the messages. count and unit may be NULL. */
int dynconf_parse_rotate_values(const char *keyword, const char *text, int64_t values[2],
                                int *count, char *unit);

/* Seconds per time unit: none or s 1, m 60, h 3600, d 86400, w 604800 (any case). */
int dynconf_time_unit(char unit);

/* Bytes per size unit: none 1, k 1024, m 1048576, g 1073741824 (any case). */
long dynconf_size_unit(char unit);

#ifdef __cplusplus
}
#endif

#endif
