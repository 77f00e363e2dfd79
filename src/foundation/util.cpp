/*
 * Gathers helpers for clocks, protocol date texts, timeval arithmetic, checksums, URL decoding,
 * the base and spool directories, and command-line output. Clock reads go through
 * util_clock_gettime first, so a function set with util_set_clock replaces the time for them.
 * xgetsecs2 and the xgettime functions add time_offset to the wall clock, while the monotonic
 * readings stay free of it. calc_prototime turns a time into a protocol's text and calc_parsetime
 * reads such texts back. kuvdir, when set, takes precedence over the environment, and
 * spooldir_init resolves relative paths against the result.
 */
#include "foundation/util.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "connectors/connector.h"
#include "foundation/memory.h"
#include "foundation/vbuf.h"

extern "C" {
int time_offset = 0;
char *kuvdir = nullptr;
char *spooldir = nullptr;
}

namespace {

std::atomic<util_clock_fn> clock_source{nullptr};

int hexval(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads exactly two decimal digits.
bool two_digits(const char *&p, int &out) {
    // The checks run left to right and stop at a terminator, so a short text is refused without
    // reading past its end. p moves only on success.
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') return false;
    out = (p[0] - '0') * 10 + (p[1] - '0');
    p += 2;
    return true;
}

bool read_fields(const char *p, int *fields, int n) {
    for (int i = 0; i < n; i++)
        if (!two_digits(p, fields[i])) return false;
    return true;
}

int full_year(int y) {
    if (y >= 100) return y;
    // Two-digit years span 1970 to 2069: 69 gives 2069 and 70 gives 1970.
    return y < 70 ? 2000 + y : 1900 + y;
}

}  // namespace

extern "C" {

// Null brings the system clock back. The release pairs with the acquire in util_clock_gettime, so
// whatever was written before this call is visible to a thread that picks up fn.
void util_set_clock(util_clock_fn fn) {
    clock_source.store(fn, std::memory_order_release);
}

int util_clock_gettime(clockid_t clk, struct timespec *ts) {
    util_clock_fn fn = clock_source.load(std::memory_order_acquire);
    return fn ? fn(clk, ts) : clock_gettime(clk, ts);
}

void set_time_offset(int offset) {
    time_offset = offset;
}

time_t xgetsecs2(const char *) {
    struct timespec ts;
    if (util_clock_gettime(CLOCK_REALTIME, &ts) != 0) ts.tv_sec = time(nullptr);
    return ts.tv_sec + time_offset;
}

time_t xgettime2(time_t *secs, long *usecs) {
    struct timespec ts;
    time_t s;
    long us;
    if (util_clock_gettime(CLOCK_REALTIME, &ts) == 0) {
        s = ts.tv_sec + time_offset;
        us = ts.tv_nsec / 1000;
    } else {
        // xgetsecs2 adds time_offset itself, so it must not be added again here.
        s = xgetsecs2("xgettime2");
        us = 0;
    }
    if (secs) *secs = s;
    if (usecs) *usecs = us;
    return s;
}

time_t xgettime(time_t *secs, int *msecs) {
    long us;
    time_t s = xgettime2(secs, &us);
    if (msecs) *msecs = static_cast<int>(us / 1000);
    return s;
}

time_t get_timing_secs(struct timespec *ts) {
    struct timespec tmp;
    // Callers that want only seconds get the coarse clock, which is cheaper to read but can lag
    // the precise one by a clock tick. Small differences between the two forms therefore mean
    // nothing.
    clockid_t clk = ts ? CLOCK_MONOTONIC : CLOCK_MONOTONIC_COARSE;
    struct timespec *out = ts ? ts : &tmp;
    if (util_clock_gettime(clk, out) == 0) return out->tv_sec;
    if (util_clock_gettime(CLOCK_REALTIME, out) != 0) {
        out->tv_sec = time(nullptr);
        out->tv_nsec = 0;
    }
    return out->tv_sec;
}

void get_timing_tv(struct timeval *tv) {
    if (!tv) return;
    struct timespec ts;
    get_timing_secs(&ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
}

void multitime_now(multitime_t *t) {
    if (!t) return;
    time_t secs;
    long usecs;
    xgettime2(&secs, &usecs);
    t->realtime.tv_sec = secs;
    t->realtime.tv_usec = usecs;
    get_timing_tv(&t->monotonic);
}

void xpause(int ms) {
    if (ms <= 0) return;
    // 1500 ms becomes 1 s and 500000000 ns, which keeps tv_nsec below one second as nanosleep
    // demands. A signal only interrupts the sleep; the loop goes on with the time left.
    struct timespec req = {ms / 1000, (ms % 1000) * 1000000L};
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// Turns a relative validity period octet into seconds, in steps that grow with the value: five
// minutes up to 143 (12 hours), half hours up to 167 (24 hours), days up to 196 (30 days), then
// weeks from 197 (5 weeks) to 255 (63 weeks). A value outside 0 to 255 gives 0.
long gsm340_parsevp(int vp) {
    if (vp < 0 || vp > 255) return 0;
    if (vp <= 143) return (vp + 1) * 300L;
    if (vp <= 167) return 43200L + (vp - 143) * 1800L;
    if (vp <= 196) return (vp - 166) * 86400L;
    return (vp - 192) * 604800L;
}

// Inverse of gsm340_parsevp, rounding down to a step that exists: 3600 gives 11, 46800 gives 145,
// and 31 days give 196, which stands for 30. Anything below five minutes gives 0, which stands for
// five minutes, and 255 is the ceiling.
int gsm340_calcvp(long xsecs) {
    long h = xsecs / 1800, hours = xsecs / 3600, days = xsecs / 86400;
    if (h <= 24) {
        long v = xsecs / 300 - 1;
        return static_cast<int>(v < 0 ? 0 : v > 143 ? 143 : v);
    }
    if (hours < 24) return static_cast<int>(h + 119);
    if (days <= 30) return static_cast<int>(days + 166);
    long v = xsecs / 604800 + 192;
    return static_cast<int>(v > 255 ? 255 : v);
}

int calc_prototime(vbuf_t *vbuf, time_t secs, int protocol, const char *tz, int flags) {
    if (!vbuf) return 0;
    char buf[64];
    int n;
    // secs is a duration here, not a moment. It is masked to 31 bits, which keeps the years within
    // two digits. 90061 seconds give "000001010101000R": one day, one hour, one minute and one
    // second.
    if (protocol == PROTOCOL_SMPP && (flags & PROTOTIME_RELATIVE)) {
        // Relative form: 372-day years and 31-day months, as the SMPP text defines them.
        long s = static_cast<long>(secs & 0x7fffffff);
        long years = s / 32140800;
        s %= 32140800;
        long months = s / 2678400;
        s %= 2678400;
        long days = s / 86400;
        s %= 86400;
        n = snprintf(buf, sizeof buf, "%02ld%02ld%02ld%02ld%02ld%02ld000R", years, months, days,
                     s / 3600, s % 3600 / 60, s % 60);
        return vbuf_append2(vbuf, buf, n);
    }
    struct tm tm;
    localtime_r(&secs, &tm);
    int yy = tm.tm_year % 100, mo = tm.tm_mon + 1;
    switch (protocol) {
        case PROTOCOL_UCP:
            n = snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d", tm.tm_mday, mo, yy, tm.tm_hour,
                         tm.tm_min);
            if (flags & PROTOTIME_SECONDS)
                n += snprintf(buf + n, sizeof buf - n, "%02d", tm.tm_sec);
            break;
        case PROTOCOL_CIMD2:
            n = snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02d", yy, mo, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec);
            break;
        case PROTOCOL_SMPP: {
            n = snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02d0", yy, mo, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec);
            // The offset is given in quarter hours with its sign last: two hours east is "08+",
            // three and a half hours west is "14-".
            if (!tz) {
                long quarters = tm.tm_gmtoff / 900;
                n += snprintf(buf + n, sizeof buf - n, "%02ld%c", labs(quarters),
                              quarters >= 0 ? '+' : '-');
            }
            break;
        }
        case PROTOCOL_GSM: {
            // Semi-octets: the units digit of each field before its tens digit.
            int f[6] = {yy, mo, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
            n = 0;
            for (int v : f) {
                buf[n++] = static_cast<char>('0' + v % 10);
                buf[n++] = static_cast<char>('0' + v / 10 % 10);
            }
            if (!tz) {
                buf[n++] = '0';
                buf[n++] = '0';
            }
            buf[n] = '\0';
            break;
        }
        default:
            n = snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, mo,
                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
            break;
    }
    int len = vbuf_append2(vbuf, buf, n);
    if (tz && (protocol == PROTOCOL_SMPP || protocol == PROTOCOL_GSM)) len = vbuf_append(vbuf, tz);
    return len;
}

// Returns 0 when the text does not fit the protocol's form, so that result cannot be told from the
// epoch itself. The numbers are not range-checked; mktime carries an excess over, so 31 April
// becomes 1 May.
time_t calc_parsetime(const char *ptr, int protocol) {
    if (!ptr) return 0;
    xlog(XLOG_DEBUG2, "%s: parse date `%s' for protocol %s\n", __func__, ptr,
         connector_getprotocolstr(protocol));
    // f: year, month, day, hour, minute, second
    int f[6] = {0, 0, 0, 0, 0, 0};
    switch (protocol) {
        case PROTOCOL_CIMD2:
            if (!read_fields(ptr, f, 6)) return 0;
            break;
        case PROTOCOL_SMPP:
            // Fourteen characters mean a four-digit year, read as century and year. Any other
            // length is taken to start with a two-digit year and needs five fields; what follows
            // the minutes is not read, and the seconds stay 0.
            if (strlen(ptr) == 14) {
                int cc;
                const char *p = ptr;
                if (!two_digits(p, cc) || !read_fields(p, f, 6)) return 0;
                f[0] += cc * 100;
                if (f[0] > 2000) f[0] -= 2000;
            } else if (!read_fields(ptr, f, 5)) {
                return 0;
            }
            break;
        case PROTOCOL_UCP: {
            int d[6];
            // All six fields are required, in the order day, month, year, so a text without
            // seconds gives 0.
            if (!read_fields(ptr, d, 6)) return 0;
            f[0] = d[2];
            f[1] = d[1];
            f[2] = d[0];
            f[3] = d[3];
            f[4] = d[4];
            f[5] = d[5];
            break;
        }
        default:
            if (sscanf(ptr, "%04d-%02d-%02d %02d:%02d:%02d", &f[0], &f[1], &f[2], &f[3], &f[4],
                       &f[5]) != 6)
                return 0;
            break;
    }
    struct timespec now;
    if (util_clock_gettime(CLOCK_REALTIME, &now) != 0) now.tv_sec = time(nullptr);
    struct tm cur;
    localtime_r(&now.tv_sec, &cur);
    struct tm tm = {};
    tm.tm_year = full_year(f[0]) - 1900;
    tm.tm_mon = f[1] - 1;
    tm.tm_mday = f[2];
    tm.tm_hour = f[3];
    tm.tm_min = f[4];
    tm.tm_sec = f[5];
    tm.tm_isdst = cur.tm_isdst;
    return mktime(&tm);
}

int gettimestamp(vbuf_t *vbuf, time_t tid) {
    if (!vbuf) return 0;
    if (tid == 0) tid = xgetsecs2("gettimestamp");
    struct tm tm;
    localtime_r(&tid, &tm);
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return vbuf_append2(vbuf, buf, n);
}

int calc_checksum(const void *buf, int len) {
    if (!buf) return 0;
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    size_t n = len < 0 ? strlen(static_cast<const char *>(buf)) : static_cast<size_t>(len);
    unsigned sum = 0;
    for (size_t i = 0; i < n; i++) sum += p[i];
    return static_cast<int>(sum & 0xff);
}

// Decodes in place, which works because out never gets ahead of in: "a%20b+c" becomes "a b c" with
// length 5. Callers must go by the returned length, since "%00" can put a zero byte inside.
int unescape_url(char *url, int len) {
    if (!url || len <= 0) return 0;
    int in = 0, out = 0;
    while (in < len && url[in] != '\0') {
        char c = url[in];
        if (c == '+') {
            url[out++] = ' ';
            in++;
        } else if (c == '%') {
            if (in + 2 >= len) break;  // not two more characters: the "%" is dropped
            int hi = hexval(static_cast<unsigned char>(url[in + 1]));
            int lo = hi < 0 ? -1 : hexval(static_cast<unsigned char>(url[in + 2]));
            if (lo < 0) {
                // Not an escape: the "%" stays as it is.
                url[out++] = c;
                in++;
            } else {
                url[out++] = static_cast<char>(hi * 16 + lo);
                in += 3;
            }
        } else {
            url[out++] = c;
            in++;
        }
    }
    // When the whole text was read and nothing shrank, no terminator is written, as url[out] would
    // lie past the len bytes the caller gave.
    if (out < in || (in < len && url[in] == '\0')) url[out] = '\0';
    return out;
}

int append_checksum(vbuf_t *vbuf, size_t offset) {
    if (!vbuf) return 0;
    int len = vbuf_length(vbuf);
    int sum = 0;
    // An offset at or past the end gives the sum 0 and so "00". The digits are appended after the
    // sum is taken and are not part of it: "AB" sums to 131 and gets "83".
    if (offset < static_cast<size_t>(len))
        sum = calc_checksum(vbuf_tostring(vbuf) + offset, len - static_cast<int>(offset));
    static const char hex[] = "0123456789ABCDEF";
    char digits[2] = {hex[sum >> 4], hex[sum & 0x0f]};
    return vbuf_append2(vbuf, digits, 2);
}

char *kuvdir_init(void) {
    const char *d = getenv("KUVDIR");
    return xstrdup(d ? d : "/etc/kuv");
}

// The result is borrowed: it may be the global, the environment's own string or a constant, so it
// must not be freed. kuvdir_init returns a copy instead.
const char *kuvdir_get(void) {
    if (kuvdir) return kuvdir;
    const char *env = getenv("KUVDIR");
    return env ? env : "/etc/kuv";
}

// Why the last spooldir_init found no spool directory; set at start-up, before any thread.
static char spooldir_why[4200];

// Must follow the failed call directly, as a call in between, such as xlog, could change errno.
// format takes the path first and the error text second.
static void set_spooldir_problem(const char *format, const char *path) {
    snprintf(spooldir_why, sizeof spooldir_why, format, path, strerror(errno));
}

const char *spooldir_problem(void) {
    return spooldir_why;
}

char *spooldir_init(dynconf3_t *dc3) {
    char *base = kuvdir ? nullptr : kuvdir_init();
    const char *basedir = kuvdir ? kuvdir : base;
    char path[4096];
    vbuf_t *value = nullptr;
    dynconf3_get_string_value(dc3, CONF_SPOOLDIR, &value);
    if (value && vbuf_length(value) > 0) {
        const char *v = vbuf_tostring(value);
        xlog(XLOG_DEBUG, "%s: Got SPOOLDIR=`%s'\n", __func__, v);
        if (v[0] == '/')
            snprintf(path, sizeof path, "%s", v);
        else
            snprintf(path, sizeof path, "%s/%s", basedir, v);
    } else {
        snprintf(path, sizeof path, "%s/spool", basedir);
    }
    vbuf_destroy(value);
    zot_free(base);
    xlog(XLOG_DEBUG, "%s: Using spooldir `%s'\n", __func__, path);

    struct stat st;
    // mkdir makes one level only, so the parent has to exist. A path that exists but is not a
    // directory passes here and is caught by mkstemp below.
    if (stat(path, &st) != 0 && mkdir(path, 0700) != 0) {
        set_spooldir_problem("the spool directory `%s' cannot be created: %s", path);
        xlog(XLOG_ERROR, "%s: Can't create spool directory `%s'\n", __func__, path);
        return nullptr;
    }
    // Prove that files can be made there before anything relies on it.
    char test[4096];
    // Cut to 4080 characters, the path leaves room in the buffer for the 11 of the suffix and the
    // terminator; mkstemp needs the six X's whole at the end.
    snprintf(test, sizeof test, "%.*s/testXXXXXX", 4080, path);
    int fd = mkstemp(test);
    if (fd < 0) {
        set_spooldir_problem("no file can be created in the spool directory `%s': %s", path);
        xlog(XLOG_ERROR, "%s: Can't create files in the spool directory `%s'\n", __func__, path);
        return nullptr;
    }
    close(fd);
    unlink(test);
    return xstrdup(path);
}

int zot_unlink(const char *name) {
    if (!name) return -1;
    int rc = unlink(name);
    // On Linux, unlink reports EISDIR for a directory; rmdir then removes it only if it is empty.
    if (rc != 0 && errno == EISDIR) rc = rmdir(name);
    if (rc != 0) {
        // Saved before xlog can change it. A name that does not exist still gives -1 but is not
        // logged.
        int err = errno;
        if (err != ENOENT)
            xlog(XLOG_DEBUG2, "%s: failed with errno %d trying to unlink `%s'\n", __func__, err,
                 name);
        return -1;
    }
    return 0;
}

void xpdudump(const char *text, const void *data, size_t len) {
    if (__atomic_load_n(&xloglevel, __ATOMIC_RELAXED) <= XLOG_INFO || len == 0 || !data) return;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    static const char hex[] = "0123456789ABCDEF";
    // Three characters per byte, such as "0A " for 10, and one for the terminator.
    char *dump = static_cast<char *>(zot_malloc(len * 3 + 1));
    if (!dump) return;
    for (size_t i = 0; i < len; i++) {
        dump[i * 3] = hex[p[i] >> 4];
        dump[i * 3 + 1] = hex[p[i] & 0x0f];
        dump[i * 3 + 2] = ' ';
    }
    dump[len * 3] = '\0';
    if (text)
        xlog(XLOG_DEBUG, "%s: %s %s\n", __func__, text, dump);
    else
        xlog(XLOG_DEBUG, "%s: %s\n", __func__, dump);
    zot_free(dump);
}

void tv_assign2(struct timeval *tv, long secs, long usecs) {
    if (!tv) return;
    tv->tv_sec = secs;
    tv->tv_usec = usecs;
}

void tv_assign(struct timeval *tv, long secs, long msecs) {
    tv_assign2(tv, secs, msecs * 1000);
}

// NULL sorts before a given time. Callers should use only the sign: within the same second the
// result is the microsecond difference, which fits an int while both tv_usec are below one
// million.
int tv_compare(const struct timeval *tv1, const struct timeval *tv2) {
    if (!tv1) return -1;
    if (!tv2) return 1;
    if (tv1->tv_sec != tv2->tv_sec) return tv1->tv_sec < tv2->tv_sec ? -1 : 1;
    return static_cast<int>(tv1->tv_usec - tv2->tv_usec);
}

void tv_diff(const struct timeval *tv_from, const struct timeval *tv_to, struct timeval *diff) {
    if (!diff) return;
    int64_t from = 0, to = 0;
    if (tv_from) from = static_cast<int64_t>(tv_from->tv_sec) * 1000000 + tv_from->tv_usec;
    if (tv_to) to = static_cast<int64_t>(tv_to->tv_sec) * 1000000 + tv_to->tv_usec;
    int64_t d = to - from;
    // Truncating division keeps both fields on the same side of zero.
    diff->tv_sec = static_cast<time_t>(d / 1000000);
    diff->tv_usec = static_cast<suseconds_t>(d % 1000000);
}

void tv_add(struct timeval *tv, const struct timeval *extra) {
    if (!tv || !extra) return;
    tv->tv_sec += extra->tv_sec;
    tv->tv_usec += extra->tv_usec;
    // Carries full seconds over: 1.7 plus 0.6 gives 2 s and 300000 us. There is no borrowing for
    // negative microseconds, so both inputs should be non-negative.
    if (tv->tv_usec > 999999) {
        tv->tv_sec += tv->tv_usec / 1000000;
        tv->tv_usec %= 1000000;
    }
}

int tv_parse(struct timeval *tv, const char *ptr) {
    if (!tv || !ptr) return 0;
    double d;
    // %lf also accepts "inf" and "nan", which have no integer value to convert to. Text after the
    // number is ignored, so "5s" parses as 5. On failure tv keeps its value.
    if (sscanf(ptr, "%lf", &d) != 1 || !std::isfinite(d)) {
        xlog(XLOG_DEBUG, "%s: could not parse `%s'\n", __func__, ptr);
        return 0;
    }
    if (d < 0) {
        xlog(XLOG_DEBUG, "%s: invalid timevalue `%s'\n", __func__, ptr);
        return 0;
    }
    double whole = floor(d);
    tv->tv_sec = static_cast<time_t>(whole);
    tv->tv_usec = static_cast<suseconds_t>((d - whole) * 1e6);
    xlog(XLOG_DEBUG2, "%s: parsed `%s' into %ld.%06ld\n", __func__, ptr,
         static_cast<long>(tv->tv_sec), static_cast<long>(tv->tv_usec));
    return 1;
}

void fail_invalidoption(const char *command, const char *ptr) {
    printf("Invalid option %s\n", ptr ? ptr : "");
    printf("Run \"%s --help\" for more information on options.\n", command ? command : "");
}

int is_help_option(const char *arg) {
    return arg &&
           (strcmp(arg, "--help") == 0 || strcmp(arg, "-help") == 0 || strcmp(arg, "-h") == 0);
}

// curarg is the option's own index: with maxarg 3 and the option at 2, no argument can follow and
// the program ends.
void checkarg(const char *option, int curarg, int maxarg) {
    if (curarg + 1 >= maxarg) {
        printf("Option %s requires an argument.\n", option ? option : "");
        fflush(stdout);
        exit(1);
    }
}

// Asks about standard output; when that is not a terminal, the result is -1 and both outputs keep
// their values.
int stty_getwinsize(int *rows, int *cols) {
    struct winsize ws;
    int rc = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws);
    if (rc == 0) {
        if (rows) *rows = ws.ws_row;
        if (cols) *cols = ws.ws_col;
    }
    return rc;
}

void swap_2bytes(void *data) {
    if (!data) return;
    unsigned char *p = static_cast<unsigned char *>(data);
    unsigned char t = p[0];
    p[0] = p[1];
    p[1] = t;
}

// Swaps the outer pair, then the inner one: 1 2 3 4 becomes 4 3 2 1. Going byte by byte means data
// needs no alignment.
void swap_4bytes(void *data) {
    if (!data) return;
    unsigned char *p = static_cast<unsigned char *>(data);
    unsigned char t = p[0];
    p[0] = p[3];
    p[3] = t;
    t = p[1];
    p[1] = p[2];
    p[2] = t;
}

}  // extern "C"
