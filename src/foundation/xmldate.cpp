#include "foundation/xmldate.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "foundation/log.h"

namespace {

// Floor division and the matching non-negative remainder, for the date carries.
int fdiv(int a, int b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}
int fmod_pos(int a, int b) {
    return a - fdiv(a, b) * b;
}

bool is_leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days of a month given as tm values (month from 0, year from 1900); month may wrap.
int max_days(int tm_year, int tm_mon) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int year = tm_year + 1900 + fdiv(tm_mon, 12);
    int mon = fmod_pos(tm_mon, 12);
    return mon == 1 && is_leap(year) ? 29 : days[mon];
}

// Reads "Y-M-DTh:m:s" with an optional fraction and zone; returns the number of the six
// date and time fields read and the zone offset in seconds (east positive).
int scan_datetime(const char *value, struct tm *tm, long *zone, int *usecs) {
    int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0, n = 0;
    *zone = 0;
    if (usecs) *usecs = 0;
    int got = sscanf(value, "%d-%d-%dT%d:%d:%2d%n", &year, &mon, &day, &hour, &min, &sec, &n);
    if (got < 6) return got < 0 ? 0 : got;
    const char *p = value + n;
    if (*p == '.') {
        int us = 0, weight = 100000;
        for (p++; isdigit((unsigned char)*p); p++) {
            us += (*p - '0') * weight;
            weight /= 10;
        }
        if (usecs) *usecs = us;
    }
    if (*p == '+' || *p == '-') {
        int sign = *p == '-' ? -1 : 1, zh = 0, zm = 0;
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

time_t parse_time(const char *value, struct tm *tm, int *usecs, bool *ok) {
    struct tm fields;
    long zone = 0;
    int got = scan_datetime(value, &fields, &zone, usecs);
    xlog(XLOG_DEBUG2, "%s: Parsed '%s', got %d values\n", "xml_parse_time2", value, got);
    *ok = got >= 6;
    if (!*ok) return -1;
    time_t t = timegm(&fields) - zone;
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    gmtime_r(&t, tm);
    tm->tm_isdst = local.tm_isdst;
    return t;
}

int parse_duration(const char *buf, struct tm *out, int *usecs) {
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
                di.value = di.value * 10 + (c - '0');
            }
            continue;
        }
        switch (c) {
            case '.':
                di.decimalpart = 1;
                di.divisor = 0.1;
                continue;
            case '-':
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

void xml_dateadd(const struct tm *base, const struct tm *diff, struct tm *result) {
    if (!base || !diff || !result) return;
    struct tm e = *base;
    int temp = base->tm_mon + diff->tm_mon;
    e.tm_mon = fmod_pos(temp, 12);
    e.tm_year = base->tm_year + diff->tm_year + fdiv(temp, 12);

    temp = base->tm_sec + diff->tm_sec;
    e.tm_sec = fmod_pos(temp, 60);
    int carry = fdiv(temp, 60);
    temp = base->tm_min + diff->tm_min + carry;
    e.tm_min = fmod_pos(temp, 60);
    carry = fdiv(temp, 60);
    temp = base->tm_hour + diff->tm_hour + carry;
    e.tm_hour = fmod_pos(temp, 24);
    carry = fdiv(temp, 24);

    int md = max_days(e.tm_year, e.tm_mon);
    int day = base->tm_mday > md ? md : base->tm_mday < 1 ? 1 : base->tm_mday;
    e.tm_mday = day + diff->tm_mday + carry;
    for (;;) {
        int step;
        if (e.tm_mday < 1) {
            e.tm_mday += max_days(e.tm_year, e.tm_mon - 1);
            step = -1;
        } else if (e.tm_mday > max_days(e.tm_year, e.tm_mon)) {
            e.tm_mday -= max_days(e.tm_year, e.tm_mon);
            step = 1;
        } else {
            break;
        }
        temp = e.tm_mon + step;
        e.tm_mon = fmod_pos(temp, 12);
        e.tm_year += fdiv(temp, 12);
    }
    *result = e;
}

}  // extern "C"
