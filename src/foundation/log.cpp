#include "foundation/log.h"

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "foundation/dynconf3.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/vbuf.h"
#include "foundation/util.h"
#include "foundation/version.h"
#include "services/plugin.h"

extern "C" {
const char *const levelnames[7] = {"FATAL    ", "CRITICAL ", "ERROR    ", "WARNING  ",
                                   "INFO     ", "DEBUG    ", "DEBUG2   "};
int xloglevel = 4;
int cc_loglevel = 4;
int dlr_loglevel = 4;
int sat_loglevel = 4;
int logstdout = 0;
int profiling_enabled = 0;
}

namespace {

// Set up between log_open and log_close. The flags below are read on every call without
// the lock (as single words) so that a disabled level costs a few loads and compares; they
// are written under the lock.
mutex_t *loglock = nullptr;
int logopen = 0;

log_writer_t writer = {nullptr, nullptr, nullptr};
int nologserver = 0;
int startup_flush = 1;
int logyear = 1;
int debug_output = 0;

// The capture list while capturing is on, else NULL, and the thread that asked for it (under
// loglock). A thread that serves a session says so (log_session_thread): its lines belong to
// its session, and a capture takes them only when that thread is the one capturing.
pbuf_t *captured = nullptr;
pthread_t capturing_thread;
thread_local bool session_thread = false;

inline int load(const int &v) {
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}
inline void store(int &v, int x) {
    __atomic_store_n(&v, x, __ATOMIC_RELAXED);
}

// Which facilities carry the thread id and the level name in their prefix. The unused
// values (0x30, 0xe0, 0xf0) end up in the general files and are written like general lines.
struct facility_layout {
    bool tid;
    bool level;
};
constexpr facility_layout layouts[16] = {
    {true, true},    // 0x00 general
    {false, false},  // 0x10 connector event log (composed by the caller)
    {true, false},   // 0x20 WUJ client
    {true, true},    // 0x30 unused
    {false, true},   // 0x40 plugin
    {false, true},   // 0x50 PDU log
    {true, true},    // 0x60 delivery reports
    {true, false},   // 0x70 profiling
    {true, true},    // 0x80 SAT
    {true, false},   // 0x90 database profile
    {true, false},   // 0xa0 named service
    {true, true},    // 0xb0 cluster link
    {true, false},   // 0xc0 connector group
    {true, false},   // 0xd0 throttle
    {true, true},    // 0xe0 unused
    {true, true},    // 0xf0 unused
};

const char hexdigits[] = "0123456789ABCDEF";
const char *const monthnames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The DLR and SAT facilities have thresholds of their own besides the one of the caller.
bool facility_passes(int flags) {
    int level = XLOG_LEVEL(flags);
    switch (XLOG_FACILITY(flags)) {
        case XLOG_FAC_DLR:
            return level <= load(dlr_loglevel);
        case XLOG_FAC_SAT:
            return level <= load(sat_loglevel);
        default:
            return false;
    }
}

bool xlog_passes(int flags) {
    if (XLOG_LEVEL(flags) <= load(xloglevel)) return true;
    if (XLOG_FACILITY(flags) == XLOG_FAC_PROFILING && load(profiling_enabled)) return true;
    return facility_passes(flags);
}

void log_banner() {
    char version[64];
    xlog(XLOG_INFO, "kuvd running (version %s, %s)\n", version_get(version, kuv_release),
         version_getos());
}

// Hands a finished line to standard output, the capture list and the writer, all under the
// log lock. Returns whether the writer started a new general or debug file.
int deliver(const log_line_t &line, bool capture) {
    mutex_lock(loglock);
    if (load(logstdout)) {
        fwrite(line.text, 1, line.len, stdout);
        fflush(stdout);
    }
    if (capture && captured && XLOG_LEVEL(line.flags) <= XLOG_WARNING &&
        (!session_thread || pthread_equal(capturing_thread, pthread_self())))
        pbuf_append(captured, xstrndup(line.text + line.msg, line.len - line.msg));
    int rotated = writer.write ? writer.write(writer.arg, &line) : 0;
    mutex_unlock(loglock);
    return rotated;
}

// Escapes are written as a refused login's user name is (lower case).
const char lowerhex[] = "0123456789abcdef";

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// Appends text[0, n) with each control byte in it written as \xNN.
void append_escaped(std::string &out, const char *text, size_t n) {
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (is_control(c)) {
            char esc[4] = {'\\', 'x', lowerhex[c >> 4], lowerhex[c & 0x0f]};
            out.append(esc, 4);
        } else {
            out += char(c);
        }
    }
}

// One event is one line: a value a peer sent (a bind's name, an address, a header) may hold
// a line break or other control bytes, which would end the line and forge the next one for
// whoever reads the file (an operator, kuvlfa). Every line passes here on its way to the
// writer, so each control byte in text[from, len) becomes \xNN; the line's own final "\n"
// stays. Returns false (out untouched) when the text holds none, the common case.
bool escape_controls(const char *text, size_t from, size_t len, std::string &out) {
    size_t end = len > from && text[len - 1] == '\n' ? len - 1 : len;
    size_t i = from;
    while (i < end && !is_control(static_cast<unsigned char>(text[i]))) i++;
    if (i == end) return false;
    out.assign(text, i);
    append_escaped(out, text + i, end - i);
    out.append(text + end, len - end);
    return true;
}

// One conversion of a format (spec: "%" to the conversion character) with its value, its
// width and precision from the arguments when they are "*".
template <typename T>
void append_conversion(std::string &out, const std::string &spec, int stars, int w, int prec,
                       T value, bool escape) {
    char room[256];
    auto put = [&](char *buf, size_t size) {
        switch (stars) {
            case 3:
                return snprintf(buf, size, spec.c_str(), w, prec, value);
            case 2:
                return snprintf(buf, size, spec.c_str(), prec, value);
            case 1:
                return snprintf(buf, size, spec.c_str(), w, value);
            default:
                return snprintf(buf, size, spec.c_str(), value);
        }
    };
    int n = put(room, sizeof room);
    if (n < 0) return;
    std::string big;
    const char *text = room;
    if (size_t(n) >= sizeof room) {
        big.resize(size_t(n) + 1);
        put(big.data(), big.size());
        text = big.data();
    }
    if (escape)
        append_escaped(out, text, size_t(n));
    else
        out.append(text, size_t(n));
}

// The message of format and its arguments as vsnprintf makes it, but with the control bytes
// of every value (a %s or %c conversion) written as \xNN: the format's own text, line breaks
// and all, is the program's and stays. False for a format it does not know (out is then
// unfinished).
bool format_values_escaped(std::string &out, const char *format, va_list ap) {
    for (const char *p = format; *p;) {
        if (*p != '%') {
            const char *next = strchr(p, '%');
            size_t n = next ? size_t(next - p) : strlen(p);
            out.append(p, n);
            p += n;
            continue;
        }
        const char *start = p++;
        if (*p == '%') {
            out += '%';
            p++;
            continue;
        }
        while (*p && strchr("-+ #0'", *p)) p++;
        int stars = 0, w = 0, prec = 0;
        if (*p == '*') {
            w = va_arg(ap, int);
            stars |= 1;
            p++;
        } else {
            while (*p >= '0' && *p <= '9') p++;
        }
        if (*p == '.') {
            p++;
            if (*p == '*') {
                prec = va_arg(ap, int);
                stars |= 2;
                p++;
            } else {
                while (*p >= '0' && *p <= '9') p++;
            }
        }
        int longs = 0;  // h: -1, hh: -2, l: 1, ll: 2, z/j/t: 3, L: 4
        for (;; p++) {
            if (*p == 'h')
                longs--;
            else if (*p == 'l')
                longs++;
            else if (*p == 'z' || *p == 'j' || *p == 't')
                longs = 3;
            else if (*p == 'L' || *p == 'q')
                longs = *p == 'q' ? 2 : 4;
            else
                break;
        }
        char conv = *p;
        if (!conv) return false;
        p++;
        std::string spec(start, size_t(p - start));
        switch (conv) {
            case 'd':
            case 'i':
                if (longs >= 3)
                    append_conversion(out, spec, stars, w, prec, va_arg(ap, intmax_t), false);
                else if (longs == 2)
                    append_conversion(out, spec, stars, w, prec, va_arg(ap, long long), false);
                else if (longs == 1)
                    append_conversion(out, spec, stars, w, prec, va_arg(ap, long), false);
                else
                    append_conversion(out, spec, stars, w, prec, va_arg(ap, int), false);
                break;
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                if (longs >= 3)
                    append_conversion(out, spec, stars, w, prec, va_arg(ap, uintmax_t), false);
                else if (longs == 2)
                    append_conversion(out, spec, stars, w, prec, va_arg(ap, unsigned long long),
                                      false);
                else if (longs == 1)
                    append_conversion(out, spec, stars, w, prec, va_arg(ap, unsigned long), false);
                else
                    append_conversion(out, spec, stars, w, prec, va_arg(ap, unsigned), false);
                break;
            case 'c':
                if (longs) return false;
                append_conversion(out, spec, stars, w, prec, va_arg(ap, int), true);
                break;
            case 's':
                if (longs) return false;
                append_conversion(out, spec, stars, w, prec, va_arg(ap, const char *), true);
                break;
            case 'p':
                append_conversion(out, spec, stars, w, prec, va_arg(ap, void *), false);
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (longs == 4)
                    append_conversion(out, spec, stars, w, prec, va_arg(ap, long double), false);
                else
                    append_conversion(out, spec, stars, w, prec, va_arg(ap, double), false);
                break;
            default:
                return false;
        }
    }
    return true;
}

void write_line(int flags, const char *name, const rotate_params_t *rp, bool capture,
                const char *format, va_list ap) {
    char stackbuf[1024];
    time_t now = 0;
    size_t n = log_gettime(stackbuf, &now) - 1;
    stackbuf[n++] = ' ';

    const facility_layout &lay = layouts[(flags >> 4) & 0x0f];
    if (lay.tid) {
        pthread_t self = pthread_self();
        unsigned char bytes[sizeof(pthread_t)];
        static_assert(sizeof(pthread_t) == 8, "the thread id is written as 8 bytes");
        memcpy(bytes, &self, sizeof bytes);
        stackbuf[n++] = '|';
        for (unsigned char b : bytes) {
            stackbuf[n++] = hexdigits[b >> 4];
            stackbuf[n++] = hexdigits[b & 0x0f];
        }
        stackbuf[n++] = '|';
        stackbuf[n++] = ' ';
    }
    int level = XLOG_LEVEL(flags);
    if (lay.level && level <= XLOG_DEBUG2) {
        memcpy(stackbuf + n, levelnames[level], 9);
        n += 9;
    }
    size_t msgoff = n;

    va_list ap2, ap3;
    va_copy(ap2, ap);
    va_copy(ap3, ap);
    int m = vsnprintf(stackbuf + n, sizeof stackbuf - n, format, ap);
    char *text = stackbuf;
    char *heap = nullptr;
    if (m < 0) {
        m = 0;
        stackbuf[n] = '\0';
    } else if (n + m >= sizeof stackbuf) {
        heap = static_cast<char *>(zot_malloc(n + m + 1));
        if (heap) {
            memcpy(heap, stackbuf, n);
            vsnprintf(heap + n, m + 1, format, ap2);
            text = heap;
        } else {
            m = sizeof stackbuf - n - 1;  // out of memory: the line stays cut
        }
    }
    va_end(ap2);

    size_t len = n + m;
    // Most lines hold no control byte but their final line break: they go as they are.
    std::string escaped, probe;
    if (escape_controls(text, msgoff, len, probe)) {
        escaped.assign(text, msgoff);
        if (format_values_escaped(escaped, format, ap3)) {
            // A value that ends the message with its line break ends the line with it.
            if (text[len - 1] == '\n' && escaped.back() != '\n' && escaped.size() >= 4 &&
                escaped.compare(escaped.size() - 4, 4, "\\x0a") == 0)
                escaped.replace(escaped.size() - 4, 4, "\n");
        } else {
            escaped = std::move(probe);
        }
        text = escaped.data();
        len = escaped.size();
    }
    va_end(ap3);
    log_line_t line = {flags, name, rp, text, len, msgoff, now};
    int rotated = deliver(line, capture);
    zot_free(heap);
    // Every new general file opens with the banner, logged once the lock is free again.
    if (rotated) log_banner();
}

}  // namespace

extern "C" {

int log_gettime(char *buf, time_t *now) {
    time_t secs;
    long usecs;
    xgettime2(&secs, &usecs);
    if (now) *now = secs;
    // The date and time of day change once a second; each thread keeps the text of its last
    // second so that most lines skip the local-time conversion.
    thread_local time_t cached_secs = 0;
    thread_local int cached_year = -1;
    thread_local char cached[LOG_TIMEBUF_SIZE];
    thread_local int cached_len = 0;
    int year = load(logyear);
    if (secs != cached_secs || year != cached_year) {
        struct tm tm;
        localtime_r(&secs, &tm);
        int n;
        if (year)
            n = snprintf(cached, sizeof cached, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        else
            n = snprintf(cached, sizeof cached, "%s %2d %02d:%02d:%02d", monthnames[tm.tm_mon % 12],
                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        // A year beyond four digits would not fit; the text is cut rather than overrun.
        cached_len = n < 0 ? 0 : n > LOG_TIMEBUF_SIZE - 8 ? LOG_TIMEBUF_SIZE - 8 : n;
        cached_secs = secs;
        cached_year = year;
    }
    memcpy(buf, cached, cached_len);
    char *p = buf + cached_len;
    *p++ = '.';
    for (int i = 5; i >= 0; i--, usecs /= 10) p[i] = static_cast<char>('0' + usecs % 10);
    p[6] = '\0';
    return cached_len + 8;
}

void vxlog(int flags, const char *format, va_list ap) {
    if (!load(logopen) || !xlog_passes(flags)) return;
    write_line(flags, nullptr, nullptr, true, format, ap);
}

void xlog(int flags, const char *format, ...) {
    if (!load(logopen) || !xlog_passes(flags)) return;
    va_list ap;
    va_start(ap, format);
    write_line(flags, nullptr, nullptr, true, format, ap);
    va_end(ap);
}

void xlog_cb(xlog_check_fn cb, void *obj, const rotate_params_t *rp, int flags, const char *format,
             ...) {
    if (!load(logopen)) return;
    // The object's own level replaces the global one; without a test the global one holds.
    bool pass = cb ? cb(obj, flags) == 1 : XLOG_LEVEL(flags) <= load(xloglevel);
    if (!pass && !facility_passes(flags)) return;
    va_list ap;
    va_start(ap, format);
    write_line(flags, nullptr, rp, true, format, ap);
    va_end(ap);
}

void xlog_cb2(xlog_check_fn cb, void *obj, const char *name, int flags, const char *format, ...) {
    if (!load(logopen)) return;
    if (cb && cb(obj, flags) != 1) return;
    va_list ap;
    va_start(ap, format);
    write_line(flags, name, nullptr, true, format, ap);
    va_end(ap);
}

void xlog_cb3(xlog_check_fn cb, void *obj, const char *name, const rotate_params_t *rp, int flags,
              const char *format, ...) {
    if (!load(logopen)) return;
    if (cb && cb(obj, flags) != 1) return;
    va_list ap;
    va_start(ap, format);
    write_line(flags, name, rp, true, format, ap);
    va_end(ap);
}

void xlog_lines(int flags, const char *head, const char *text) {
    if (!text) return;
    for (const char *p = text; *p;) {
        const char *end = strchr(p, '\n');
        int n = end ? int(end - p) : int(strlen(p));
        xlog(flags, "%s%.*s\n", head ? head : "", n, p);
        p += n + (end ? 1 : 0);
    }
}

void xlog_group(const char *name, const char *format, ...) {
    if (!load(logopen)) return;
    va_list ap;
    va_start(ap, format);
    write_line(XLOG_FAC_GROUP, name, nullptr, false, format, ap);
    va_end(ap);
}

void xlog_wuj(wuj_client_t *client, int level, const char *format, ...) {
    if (!load(logopen)) return;
    int threshold = client ? client->loglevel : load(xloglevel);
    if ((level & 0x0f) > threshold) return;
    const char *name = client && client->name ? vbuf_tostring(client->name) : "";
    va_list ap;
    va_start(ap, format);
    write_line(XLOG_FAC_WUJ | (level & 0x0f), name, nullptr, true, format, ap);
    va_end(ap);
}

void xlog_throttle(const char *name, int level, const char *format, ...) {
    if (!load(logopen)) return;
    va_list ap;
    va_start(ap, format);
    write_line(XLOG_FAC_THROTTLE | (level & 0x0f), name, nullptr, true, format, ap);
    va_end(ap);
}

void xlogconnector(int flags, const char *name, const rotate_params_t *rp, const char *line,
                   time_t now) {
    if (!load(logopen) || !line) return;
    size_t len = strlen(line);
    // The connector composes its event line itself, from the values of the event.
    std::string escaped;
    if (escape_controls(line, 0, len, escaped)) {
        line = escaped.c_str();
        len = escaped.size();
    }
    if (load(logstdout)) {
        fwrite(line, 1, len, stdout);
        fflush(stdout);
    }
    log_line_t ll = {flags, name, rp, line, len, 0, now};
    mutex_lock(loglock);
    int rotated = writer.write ? writer.write(writer.arg, &ll) : 0;
    mutex_unlock(loglock);
    if (rotated) log_banner();
}

int getloglevelfromstr(const char *str) {
    if (!str) return -1;
    xlog(XLOG_DEBUG, "Parsing log level `%s'\n", str);
    static const struct {
        const char *name;
        int level;
    } names[] = {{"DEBUG2", 6},  {"DEBUG", 5}, {"INFO", 4},
                 {"WARNING", 3}, {"ERROR", 2}, {"CRITICAL", 1}};
    for (const auto &e : names)
        if (strcmp(str, e.name) == 0) return e.level;
    // A level written as its number (as the levels are shown and exported) means that level.
    if (str[0] >= '1' && str[0] <= '6' && str[1] == 0) return str[0] - '0';
    return XLOG_WARNING;
}

void logserver_initvalues(dynconf3_t *dc) {
    mutex_lock(loglock);
    if (writer.clear_rotation) writer.clear_rotation(writer.arg);
    mutex_unlock(loglock);
    log_set_nologserver(dynconf3_get_long_value(dc, CONF_NOLOGSERVER, 0) > 0);
    log_set_logyear(dynconf3_get_long_value(dc, CONF_LOGYEAR, 1) > 0);
}

void log_setlevels(dynconf3_t *dc, int fromcmd, int first) {
    // Levels given on the command line win at start-up; later refreshes take the file's.
    if (fromcmd && first) return;
    int debug = static_cast<int>(dynconf3_get_long_value(dc, CONF_DEBUG, 0));
    int level = debug > 0 ? 6 : static_cast<int>(dynconf3_get_long_value(dc, CONF_LOGLEVEL, 4));
    log_setlevels_values(
        0, level,
        static_cast<int>(dynconf3_get_long_value(dc, CONF_GENERAL_CONNECTOR_LOGLEVEL, level)),
        static_cast<int>(dynconf3_get_long_value(dc, CONF_DLR_LOGLEVEL, level)),
        static_cast<int>(dynconf3_get_long_value(dc, CONF_SAT_LOGLEVEL, level)));
}

void log_enable_flushlogs(void) {
    mutex_lock(loglock);
    store(startup_flush, 0);
    mutex_unlock(loglock);
}

int log_open(void) {
    if (load(logopen)) return 0;
    loglock = mutex_create();
    if (!loglock) return -1;
    store(logopen, 1);
    return 0;
}

void log_close(void) {
    if (!load(logopen)) return;
    mutex_lock(loglock);
    store(logopen, 0);
    writer = {nullptr, nullptr, nullptr};
    pbuf_free_ptr(&captured);
    mutex_unlock(loglock);
    mutex_destroy(loglock);
    loglock = nullptr;
}

void log_capture(void) {
    pbuf_t *fresh = pbuf_create(100, 100, nullptr);
    mutex_lock(loglock);
    pbuf_t *old = captured;
    captured = fresh;
    capturing_thread = pthread_self();
    mutex_unlock(loglock);
    pbuf_free(old);
}

void log_session_thread(int on) {
    session_thread = on != 0;
}

pbuf_t *log_get_captured(void) {
    mutex_lock(loglock);
    pbuf_t *list = captured;
    captured = nullptr;
    mutex_unlock(loglock);
    return list;
}

int log_isopen(void) {
    return load(logopen);
}

mutex_t *log_getlock(void) {
    return loglock;
}

void log_set_writer(const log_writer_t *w, log_writer_t *old) {
    mutex_lock(loglock);
    if (old) *old = writer;
    writer = w ? *w : log_writer_t{nullptr, nullptr, nullptr};
    mutex_unlock(loglock);
}

int log_get_debug(void) {
    return load(debug_output);
}
void log_set_debug(int on) {
    store(debug_output, on ? 1 : 0);
}

int log_flush_every_line(void) {
    return load(nologserver) || load(startup_flush);
}

void log_set_nologserver(int on) {
    mutex_lock(loglock);
    store(nologserver, on ? 1 : 0);
    mutex_unlock(loglock);
}

void log_set_logyear(int on) {
    mutex_lock(loglock);
    store(logyear, on ? 1 : 0);
    mutex_unlock(loglock);
}

void log_setlevels_values(int debug, int loglevel, int cc, int dlr, int sat) {
    mutex_lock(loglock);
    int xl = debug > 0 ? 6 : loglevel;
    store(xloglevel, xl);
    store(cc_loglevel, cc < 0 ? xl : cc);
    store(dlr_loglevel, dlr < 0 ? xl : dlr);
    store(sat_loglevel, sat < 0 ? xl : sat);
    store(debug_output, (xloglevel > XLOG_INFO || cc_loglevel > XLOG_INFO ||
                         dlr_loglevel > XLOG_INFO || sat_loglevel > XLOG_INFO)
                            ? 1
                            : 0);
    mutex_unlock(loglock);
    // Named for log_setlevels: tests/foundation/log.cpp and logsettings.cpp match this text.
    xlog(XLOG_DEBUG, "%s: loglevels %d/%d/%d/%d\n", "log_setlevels", xloglevel, cc_loglevel,
         dlr_loglevel, sat_loglevel);
}

}  // extern "C"
