/* XML Schema dateTime and duration values, as MM7 peers send them for expiry and
 * delivery times, and the addition of a duration to a date. A duration travels in a
 * struct tm whose fields hold counts (years, months, days, hours, minutes, seconds). */
#ifndef KUV_FOUNDATION_XMLDATE_H
#define KUV_FOUNDATION_XMLDATE_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* State of one duration parse. */
typedef struct {
    int timepart;    /* the "T" was seen */
    int decimalpart; /* a "." was seen in the current number */
    int negvalue;    /* the current number is negative */
    int negdefault;  /* the whole duration is negative */
    int value;       /* digits of the current number */
    int fieldseen;   /* last designator taken: 0 none, 1 year ... 6 second */
    double divisor;  /* weight of the next fraction digit */
    double dvalue;   /* fraction read so far */
} dateinfo_t;

/* Seconds since the epoch of a dateTime ("2024-03-05T07:08:09Z", a zone offset such as
 * "+02:00" is applied); tm gets the broken-down UTC time. -1 when fewer than six fields. */
time_t xml_parse_time2(const char *value, struct tm *tm);
time_t xml_parse_time(const char *value);
/* A dateTime (relative 0) or, for text starting with "P" or "-P", a duration (relative 1,
 * expdate holds the counts, usecs the microseconds). 0 or -1. */
int xml_parse_date(const char *buf, struct tm *expdate, int *relative, int *usecs);
/* result = base + diff, with the carries of XML Schema date arithmetic. -1, result
 * untouched, when the year falls outside what a struct tm carries. */
int xml_dateadd(const struct tm *base, const struct tm *diff, struct tm *result);

#ifdef __cplusplus
}
#endif

#endif
