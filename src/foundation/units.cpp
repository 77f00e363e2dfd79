/*
 * Reads a setting such as "10m:5" one character at a time through a five-state machine, and turns
 * a unit letter into a multiplier through two separate tables. The parser accepts any letter as
 * the unit and returns it as typed; dynconf_time_unit and dynconf_size_unit are what warn about an
 * unknown one and fall back to 1. Nothing is kept between calls.
 */
#include "foundation/units.h"

#include <ctype.h>
#include <stdint.h>

#include "foundation/log.h"

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

extern "C" int dynconf_parse_rotate_values(const char *keyword, const char *text, int64_t values[2],
                                           int *count, char *unit) {
    if (!text) text = "";
    if (!keyword) keyword = "";
    xlog(XLOG_DEBUG2, "%s: parsing keyword %s: `%s'\n", __func__, keyword, text);
    values[0] = values[1] = 0;

    // State 0 waits for the first number, 1 reads it, 2 follows its unit or a blank, 3 waits for
    // the second number after ":", 4 reads that. "10m:5" passes through 1, 1, 2, 3, 4 and yields
    // 10, 5, unit m and count 2. Empty text stays in 0 and succeeds with value 0 and count 1.
    int state = 0;
    char found_unit = 0;
    int numbers = 1;
    const char *p = text;
    bool bad = false;
    for (; *p && !bad; p++) {
        char c = *p;
        switch (state) {
            case 0:
                if (is_digit(c)) {
                    values[0] = c - '0';
                    state = 1;
                } else if (!is_blank(c)) {
                    bad = true;
                }
                break;
            case 1:
                if (is_digit(c)) {
                    // A first number that no longer fits is refused rather than wrapped.
                    if (values[0] > (INT64_MAX - 9) / 10) {
                        bad = true;
                        break;
                    }
                    values[0] = values[0] * 10 + (c - '0');
                } else if (c == ':') {
                    numbers = 2;
                    state = 3;
                } else if (is_letter(c) || is_blank(c)) {
                    // A zero may end the text or stand before ":", but not before a unit or a
                    // blank.
                    if (values[0] == 0) {
                        bad = true;
                        break;
                    }
                    // After a blank no letter is accepted any more: "10m" passes, "10 m" does not.
                    if (is_letter(c)) found_unit = c;
                    state = 2;
                } else {
                    bad = true;
                }
                break;
            case 2:
                if (c == ':') {
                    numbers = 2;
                    state = 3;
                } else if (!is_blank(c)) {
                    bad = true;
                }
                break;
            case 3:
                if (is_digit(c)) {
                    values[1] = c - '0';
                    state = 4;
                } else if (!is_blank(c)) {
                    bad = true;
                }
                break;
            case 4:
                // The bound is tested before the multiplication, so the result stays at or below
                // 2147483649.
                if (is_digit(c) && values[1] <= 214748364) {
                    values[1] = values[1] * 10 + (c - '0');
                } else {
                    bad = true;
                }
                break;
        }
        // Leaves before p++ runs, so p still points at the offending character: "10x5" is logged
        // as "10x***5".
        if (bad) break;
    }
    if (bad) {
        int before = (int)(p - text);
        xlog(XLOG_WARNING, "%s: Syntax error in %s: %.*s***%s\n", __func__, keyword, before, text,
             p);
        return -1;
    }
    if (unit) *unit = found_unit;
    if (count) *count = numbers;
    return 0;
}

extern "C" int dynconf_time_unit(char unit) {
    // tolower is defined for unsigned char values only; a negative char would be outside its
    // domain.
    switch (tolower((unsigned char)unit)) {
        case 0:
        case 's':
            return 1;
        case 'm':
            return 60;
        case 'h':
            return 3600;
        case 'd':
            return 86400;
        case 'w':
            return 604800;
    }
    xlog(XLOG_WARNING, "%s: unknown unit '%c'\n", __func__, unit);
    return 1;
}

extern "C" long dynconf_size_unit(char unit) {
    switch (tolower((unsigned char)unit)) {
        case 0:
            return 1;
        case 'k':
            return 1024L;
        case 'm':
            return 1048576L;
        case 'g':
            return 1073741824L;
    }
    xlog(XLOG_WARNING, "%s: unknown unit '%c'\n", __func__, unit);
    return 1;
}
