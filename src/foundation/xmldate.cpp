/*
 * Turns dateTime and duration text into struct tm values and adds a duration to a date.
 * xml_parse_date looks at the first characters and sends the text either to parse_duration, a
 * character loop that keeps its state in a dateinfo_t, or to parse_time, which reads the fields
 * with scan_datetime and converts them to UTC; the xml_parse_time functions go to parse_time
 * directly. xml_dateadd takes two such struct tm values and works in 64-bit integers, turning the
 * date into a day number and back. Nothing is kept between calls.
 */
#include "foundation/xmldate.h"

#include <ctype.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "foundation/log.h"

namespace {

// Floor division and the matching non-negative remainder, for the date carries.
int64_t fdiv64(int64_t a, int64_t b) {
    // C++ division truncates toward zero, so negative values are rounded down by hand: -1 over 12
    // gives -1, and fmod64 then gives 11, which makes the month before January the December of the
    // year before.
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}
int64_t fmod64(int64_t a, int64_t b) {
    return a - fdiv64(a, b) * b;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (month 1-12); exact for any
// year an int can name.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // Years run from March here, so a leap day is the last day of its year and shifts no month
    // after it; January and February count to the year before.
    y -= m <= 2;
    int64_t era = fdiv64(y, 400);
    int64_t yoe = y - era * 400;
    // With March as month 0 the formula gives the days before each month: 0 for March, 31 for
    // April, 61 for May.
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t *y, int64_t *m, int64_t *d) {
    z += 719468;
    int64_t era = fdiv64(z, 146097);
    int64_t doe = z - era * 146097;
    // The divisions take the leap days out before dividing by 365. The last one matters only on
    // the final day of a 400-year era: for doe 146096 it gives 145999 / 365 = 399, where 146000
    // would give 400.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = yoe + era * 400 + (*m <= 2);
}

bool is_leap(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days of a month given as tm values (month from 0, year from 1900); month may wrap.
int max_days(int64_t tm_year, int64_t tm_mon) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A month past the year's end moves the year too, so that February is tested for the right
    // one.
    int64_t year = tm_year + 1900 + fdiv64(tm_mon, 12);
    int64_t mon = fmod64(tm_mon, 12);
    return mon == 1 && is_leap(year) ? 29 : days[mon];
}

// Reads "Y-M-DTh:m:s" with an optional fraction and zone; returns the number of the six
// date and time fields read and the zone offset in seconds (east positive).
int scan_datetime(const char *value, struct tm *tm, long *zone, int *usecs) {
    int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0, n = 0;
    *zone = 0;
    if (usecs) *usecs = 0;
    // The end position n is stored only when all six fields were read. Empty text makes sscanf
    // return a negative value, which is reported as 0 fields.
    int got = sscanf(value, "%d-%d-%dT%d:%d:%2d%n", &year, &mon, &day, &hour, &min, &sec, &n);
    if (got < 6) return got < 0 ? 0 : got;
    const char *p = value + n;
    if (*p == '.') {
        // The weight falls from 100000 to 1 and then to 0, so ".25" gives 250000 and digits after
        // the sixth add nothing.
        int us = 0, weight = 100000;
        for (p++; isdigit((unsigned char)*p); p++) {
            us += (*p - '0') * weight;
            weight /= 10;
        }
        if (usecs) *usecs = us;
    }
    if (*p == '+' || *p == '-') {
        int sign = *p == '-' ? -1 : 1, zh = 0, zm = 0;
        // The colon form is tried first; "+0530" stops it after the hours and is read by the
        // second form, which also takes "+02" with zero minutes.
        if (sscanf(p + 1, "%2d:%2d", &zh, &zm) == 2 || sscanf(p + 1, "%2d%2d", &zh, &zm) >= 1)
            *zone = sign * (zh * 3600L + zm * 60L);
    }
    memset(tm, 0, sizeof *tm);
    tm->tm_year = year - 1900;
    tm->tm_mon = mon - 1;
    tm->tm_mday = day;
    tm->tm_hour = hour;
    tm->tm_min = min;
    tm->tm_sec = sec;
    return 6;
}

// Success is reported through ok because -1 is also the time of 1969-12-31T23:59:59Z. On failure
// tm is left untouched.
time_t parse_time(const char *value, struct tm *tm, int *usecs, bool *ok) {
    struct tm fields;
    long zone = 0;
    int got = scan_datetime(value, &fields, &zone, usecs);
    xlog(XLOG_DEBUG2, "%s: Parsed '%s', got %d values\n", __func__, value, got);
    *ok = got >= 6;
    if (!*ok) return -1;
    // A zone east of UTC is ahead of it, so its offset is subtracted: 07:08:09+02:00 becomes
    // 05:08:09 UTC.
    time_t t = timegm(&fields) - zone;
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    gmtime_r(&t, tm);
    // The daylight flag is that of the local zone at the time of the call, not of the parsed date.
    tm->tm_isdst = local.tm_isdst;
    return t;
}

// Relies on the caller having seen "P" or "-P" at the start. On -1, out may already hold the
// fields taken so far, while usecs is not written.
int parse_duration(const char *buf, struct tm *out, int *usecs) {
    // A duration's lines name xml_parse_date, the call a caller makes, as every date's do.
    static const char *fn = "xml_parse_date";
    dateinfo_t di;
    memset(&di, 0, sizeof di);
    memset(out, 0, sizeof *out);
    int us = 0;
    int pos = 0;
    if (buf[pos] == '-') {
        di.negdefault = 1;
        pos++;
    }
    pos++;  // the "P"
    di.negvalue = di.negdefault;
    auto take = [&](int *field, int id, const char *what) {
        xlog(XLOG_DEBUG2, "%s: Set %s to %d\n", fn, what, di.value);
        *field = di.negvalue ? -di.value : di.value;
        di.fieldseen = id;
    };
    auto restart = [&]() {
        di.value = 0;
        di.decimalpart = 0;
        di.dvalue = 0;
        di.divisor = 0.1;
        di.negvalue = di.negdefault;
    };
    restart();
    for (; buf[pos]; pos++) {
        char c = buf[pos];
        if (isdigit((unsigned char)c)) {
            if (di.decimalpart) {
                di.dvalue += (c - '0') * di.divisor;
                di.divisor /= 10;
            } else {
                // A count that does not fit an int cannot be carried by the broken-down time.
                if (di.value > (INT_MAX - (c - '0')) / 10) {
                    // 2147483647 still passes, but 2147483648 stops at its last digit, as
                    // 214748364 is above (INT_MAX - 8) / 10 = 214748363. Negating an accepted
                    // value therefore cannot overflow.
                    xlog(XLOG_DEBUG, "%s: Number too large at position %d in `%s'\n", fn, pos, buf);
                    return -1;
                }
                di.value = di.value * 10 + (c - '0');
            }
            continue;
        }
        // In this switch "continue" accepts the character, while "break" leads to the error return
        // below it.
        switch (c) {
            case '.':
                di.decimalpart = 1;
                di.divisor = 0.1;
                continue;
            case '-':
                // The sign is flipped for one number only: "-P1Y-2M" gives -1 year and +2 months,
                // and restart then brings back the sign of the whole.
                di.negvalue = !di.negdefault;
                continue;
            case 'Z':
                goto done;
            case 'P':
                xlog(XLOG_DEBUG, "%s: Duplicate 'P' at position %d in `%s'\n", fn, pos, buf);
                return -1;
            case 'T':
                if (di.timepart) break;
                di.timepart = 1;
                continue;
            case 'Y':
            case 'D':
                if (di.timepart) break;
                if (c == 'Y') {
                    if (di.fieldseen > 1) {
                        xlog(XLOG_DEBUG, "%s: Invalid YEAR field at position %d in `%s'\n", fn, pos,
                             buf);
                        return -1;
                    }
                    take(&out->tm_year, 1, "year");
                } else {
                    if (di.fieldseen > 3) {
                        xlog(XLOG_DEBUG, "%s: Invalid DAY field at position %d in `%s'\n", fn, pos,
                             buf);
                        return -1;
                    }
                    take(&out->tm_mday, 3, "day");
                }
                restart();
                continue;
            case 'M':
                if (!di.timepart) {
                    // A larger unit may not follow a smaller one: in "P3D2M" the day has set
                    // fieldseen to 3, so the "M" is refused.
                    if (di.fieldseen > 2) {
                        xlog(XLOG_DEBUG, "%s: Invalid MONTH field at position %d in `%s'\n", fn,
                             pos, buf);
                        return -1;
                    }
                    take(&out->tm_mon, 2, "month");
                } else {
                    if (di.fieldseen > 5) {
                        xlog(XLOG_DEBUG, "%s: Invalid MINUTE field at position %d in `%s'\n", fn,
                             pos, buf);
                        return -1;
                    }
                    take(&out->tm_min, 5, "minute");
                }
                restart();
                continue;
            case 'H':
                if (!di.timepart) break;
                take(&out->tm_hour, 4, "hour");
                restart();
                continue;
            case 'S':
                if (!di.timepart) break;
                if (di.fieldseen > 6) {
                    xlog(XLOG_DEBUG, "%s: Invalid SECOND field at position %d in `%s'\n", fn, pos,
                         buf);
                    return -1;
                }
                take(&out->tm_sec, 6, "seconds");
                // The small addend keeps a fraction that a double holds slightly too low from
                // losing a microsecond when int() truncates.
                us = int(di.dvalue * 1000000.0 + 1e-6);
                xlog(XLOG_DEBUG2, "%s: Set microseconds to %d\n", fn, us);
                if (di.negvalue) us = -us;
                restart();
                continue;
            default:
                xlog(XLOG_DEBUG, "%s: Invalid char %c (0x%02x) at position %d in `%s'\n", fn, c,
                     (unsigned char)c, pos, buf);
                return -1;
        }
        // A designator in the wrong half, or a second "T".
        xlog(XLOG_DEBUG, "%s: Invalid char '%c' at position %d in `%s'\n", fn, c, pos, buf);
        return -1;
    }
done:
    // A "T" with no time field after it, as in "P1DT", is only logged; the parse still succeeds.
    if (di.timepart && di.fieldseen < 4)
        xlog(XLOG_DEBUG, "%s: Invalid field designator 'T' at position %d in `%s' (ignored)\n", fn,
             pos, buf);
    if (usecs) *usecs = us;
    return 0;
}

}  // namespace

extern "C" {

time_t xml_parse_time2(const char *value, struct tm *tm) {
    if (!value || !tm) return -1;
    bool ok;
    return parse_time(value, tm, nullptr, &ok);
}

time_t xml_parse_time(const char *value) {
    struct tm scratch;
    return xml_parse_time2(value, &scratch);
}

int xml_parse_date(const char *buf, struct tm *expdate, int *relative, int *usecs) {
    if (!buf || !*buf || !expdate) return -1;
    bool duration = buf[0] == 'P' || (buf[0] == '-' && buf[1] == 'P');
    if (relative) *relative = duration ? 1 : 0;
    if (duration) return parse_duration(buf, expdate, usecs);
    bool ok;
    parse_time(buf, expdate, usecs, &ok);
    return ok ? 0 : -1;
}

// Months and years are added first, then the time of day, and days last. The result is written
// only at the end, so it may be the same struct as base or diff.
int xml_dateadd(const struct tm *base, const struct tm *diff, struct tm *result) {
    if (!base || !diff || !result) return -1;
    // 64-bit sums: a peer's duration may be as large as an int, and so may the base.
    int64_t months = (int64_t)base->tm_mon + diff->tm_mon;
    int64_t year = (int64_t)base->tm_year + diff->tm_year + fdiv64(months, 12);
    int64_t mon = fmod64(months, 12);

    // Each unit keeps its remainder and carries the rest upward: 23:59:30 plus 45 seconds gives
    // 00:00:15 and one day. Negative sums borrow: -10 seconds become 50 with a carry of -1.
    int64_t temp = (int64_t)base->tm_sec + diff->tm_sec;
    int64_t sec = fmod64(temp, 60);
    int64_t carry = fdiv64(temp, 60);
    temp = (int64_t)base->tm_min + diff->tm_min + carry;
    int64_t min = fmod64(temp, 60);
    carry = fdiv64(temp, 60);
    temp = (int64_t)base->tm_hour + diff->tm_hour + carry;
    int64_t hour = fmod64(temp, 24);
    carry = fdiv64(temp, 24);
    if (year < (int64_t)INT_MIN || year > (int64_t)INT_MAX) return -1;

    // The day is moved into earlier or later months as far as it needs to go: the same as
    // counting days from a fixed point and back, which takes one step however far it is.
    int md = max_days(year, mon);
    // The day is fitted to the new month before days are added: January 31 plus one month in 2024
    // starts from February 29.
    int64_t day = base->tm_mday > md ? md : base->tm_mday < 1 ? 1 : base->tm_mday;
    int64_t days = days_from_civil(year + 1900, mon + 1, day) + diff->tm_mday + carry;
    int64_t y, m, d;
    civil_from_days(days, &y, &m, &d);
    y -= 1900;
    // Checked again because the added days can push the year out of range after the first check
    // passed.
    if (y < (int64_t)INT_MIN || y > (int64_t)INT_MAX) return -1;
    // Fields not set below, such as tm_isdst, tm_wday and tm_yday, keep the values of base and are
    // not recomputed.
    struct tm e = *base;
    e.tm_year = (int)y;
    e.tm_mon = (int)(m - 1);
    e.tm_mday = (int)d;
    e.tm_hour = (int)hour;
    e.tm_min = (int)min;
    e.tm_sec = (int)sec;
    *result = e;
    return 0;
}

}  // extern "C"
