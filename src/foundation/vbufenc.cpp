/*
 * Appends values to a vbuf as text: integers, money amounts, times, and strings encoded for XML,
 * JSON, URLs, hex, UTF-8, UTF-16 or GSM 7-bit. Most string encoders share one scheme: walk the
 * input, ask a helper for the replacement of a character, and let RunWriter copy the unchanged
 * stretches between replacements in blocks. Number output goes through vbuf_appendint0, which
 * reads and fills the digit caches, while hex and JSON escapes read vbuf_hex, so the caches must
 * be set up first. Amounts are a whole part and a count of billionths with the same sign, and
 * arithmetic on them goes through a single 64-bit count of billionths. Appenders that return int
 * give the buffer's length afterwards, or 0 for a NULL buffer.
 */
#include "foundation/vbufenc.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "foundation/gsmchar.h"
#include "foundation/memory.h"
#include "foundation/recode.h"

namespace {

int curlen(const vbuf_t *vbuf) {
    return (int)vbuf->len;
}

/* Unchanged stretches go out as one block copy; the buffer's maximum length still cuts
 * them byte by byte, as if every byte had been appended on its own. */
struct RunWriter {
    // The input at base must stay in place while the writer is in use, so it must not be the
    // storage of the target buffer, which can move when it grows.
    vbuf_t *vbuf;
    const char *base;
    // First input position not yet written; everything before it has been copied, replaced or
    // dropped.
    int start = 0;
    // Leaves start where it is, so the caller has to move it before the next flush or the same
    // stretch goes out twice. A last flush with the input length is needed to write the tail.
    void flush(int upto) {
        if (upto > start) vbuf_append2(vbuf, base + start, upto - start);
    }
    // Writes the pending run, then text in place of the single input byte at position at, and
    // resumes behind that byte.
    void replace(int at, const char *text, int n) {
        flush(at);
        vbuf_append2(vbuf, text, n);
        start = at + 1;
    }
};

/* The entity of an XML markup character (the apostrophe only when apos is set), or NULL. */
const char *xml_entity(unsigned int cp, int apos, int *n) {
    switch (cp) {
        case '"':
            *n = 6;
            return "&quot;";
        case '&':
            *n = 5;
            return "&amp;";
        case '\'':
            if (!apos) return nullptr;
            *n = 6;
            return "&apos;";
        case '<':
            *n = 4;
            return "&lt;";
        case '>':
            *n = 4;
            return "&gt;";
    }
    return nullptr;
}

/* The XML form of one character, or NULL when it stands for itself; small is scratch room
 * for the numeric reference. */
const char *cdata_form(unsigned int cp, char *small, int *n) {
    // Control characters and everything from 0x80 up become numeric references, so the output is
    // pure ASCII: 0xE9 gives "&#xE9;". The longest reference an int code point can give, eight hex
    // digits, takes 12 characters and a NUL, which fits the 16 bytes of small.
    if (cp < 0x20 || cp >= 0x80) {
        *n = snprintf(small, 16, "&#x%X;", cp);
        return small;
    }
    return xml_entity(cp, 1, n);
}

/* The JSON escape of one code point up to 0xFFFF, or NULL when it stands for itself. */
const char *json_form(unsigned int cp, char *small, int *n) {
    switch (cp) {
        case '\b':
            *n = 2;
            return "\\b";
        case '\t':
            *n = 2;
            return "\\t";
        case '\n':
            *n = 2;
            return "\\n";
        case '\f':
            *n = 2;
            return "\\f";
        case '\r':
            *n = 2;
            return "\\r";
        case '"':
            *n = 2;
            return "\\\"";
        case '/':
            *n = 2;
            return "\\/";
        case '\\':
            *n = 2;
            return "\\\\";
    }
    if (cp < 0x20 || cp >= 0x80) {
        small[0] = '\\';
        small[1] = 'u';
        memcpy(small + 2, vbuf_hex + 2 * ((cp >> 8) & 0xFF), 2);
        memcpy(small + 4, vbuf_hex + 2 * (cp & 0xFF), 2);
        *n = 6;
        return small;
    }
    return nullptr;
}

// Writes nothing for a zero count, so units that don't occur leave no trace. The texts for larger
// units end in ", ", which the caller cuts off if no smaller unit follows.
void append_part(vbuf_t *vbuf, unsigned int count, const char *one, const char *many) {
    if (count == 0) return;
    vbuf_appendint0(vbuf, count, -1);
    vbuf_append(vbuf, count == 1 ? one : many);
}

}  // namespace

extern "C" {

// A width of -1 means as many digits as needed; otherwise the number is padded with zeros to width
// characters, counting the minus sign. So 7 with width 3 gives "007" and -5 with width 3 gives
// "-05". A number longer than width is written in full.
int vbuf_appendint0(vbuf_t *vbuf, int64_t value, int width) {
    if (!vbuf) return 0;
    // Set when the text is exactly two or three digits long and so has a place in a cache. The
    // width and range tests must keep that match, since slotlen is used as the length of the
    // cached string.
    char **slot = nullptr;
    int slotlen = 0;
    if (value >= 0) {
        if (width == 2 && value <= 99) {
            slot = &vbuf_int2[value];
            slotlen = 2;
        } else if (width == 3 && value <= 999) {
            slot = &vbuf_int3[value];
            slotlen = 3;
        } else if (width == -1) {
            if (value <= 9) {
                width = 1;
            } else if (value <= 99) {
                slot = &vbuf_int2[value];
                slotlen = 2;
            } else if (value <= 999) {
                slot = &vbuf_int3[value];
                slotlen = 3;
            }
        }
        // Also reached from width -1, which was changed to 1 above for a single digit.
        if (width == 1 && value <= 9) return vbuf_appendbyte(vbuf, '0' + (int)value);
        if (slot && *slot) return vbuf_append2(vbuf, *slot, slotlen);
    }
    // Keeps the padding loop inside text, which has room for 254 digits and more; a larger width
    // appends nothing.
    if (width > 254) return curlen(vbuf);

    char text[300];
    char *end = text + sizeof(text);
    char *p = end;
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive value
    // doesn't fit the signed type.
    uint64_t u = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
    // Digits are produced from the last to the first, so they are written backwards from the end
    // of text. The loop body runs at least once, which gives "0" for zero.
    do {
        *--p = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    // The minus sign takes one place of the width, and is put in front after the zeros.
    int mindigits = value < 0 ? width - 1 : width;
    while (end - p < mindigits) *--p = '0';
    if (value < 0) *--p = '-';
    // Reached with an empty slot only when the cache had no entry yet; the copy then serves later
    // calls for the same number.
    if (slot && !*slot) *slot = xstrndup(p, (size_t)(end - p));
    return vbuf_append2(vbuf, p, (int)(end - p));
}

int vbuf_appendint(vbuf_t *vbuf, long value) {
    return vbuf_appendint0(vbuf, value, -1);
}

int vbuf_appendint64(vbuf_t *vbuf, int64_t value) {
    return vbuf_appendint0(vbuf, value, -1);
}

namespace {

// One whole unit in billionths, the scale of the fraction part d.
constexpr int64_t NANO = 1000000000;

// Fits easily: a 32-bit whole part times a billion is about 2.1e18, so even the sum of two amounts
// stays below the int64_t limit of about 9.2e18.
int64_t amount_units(amount_t a) {
    return (int64_t)a.i * NANO + a.d;
}

// Splits by truncation toward zero, so that both parts carry the sign; -1 when the whole
// part leaves 32 bits.
int amount_split(int64_t units, amount_t *out) {
    int64_t whole = units / NANO;
    // Symmetric, so that every amount can be negated.
    if (whole > INT32_MAX || whole < -INT32_MAX) return -1;
    out->i = (int)whole;
    // The remainder takes the sign of units, so -1250000000 becomes i = -1 and d = -250000000.
    out->d = (int)(units % NANO);
    return 0;
}

// Reads the number at text; end is set after the last character taken.
int amount_read(amount_t *amount, const char *text, const char **end) {
    // Cleared first, so a failed parse leaves zero. A NULL text counts as zero and succeeds,
    // whereas text without digits fails.
    amount->i = amount->d = 0;
    if (end) *end = text;
    if (!text) return 0;
    const char *p = text;
    bool negative = false;
    // The sign is kept apart and applied to both parts at the end, because "-0.5" has a whole part
    // of 0 that can't carry it.
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    int64_t whole = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; p++, digits++) {
        whole = whole * 10 + (*p - '0');
        // A whole part beyond 32 bits would wrap into a wrong (even negative) credit.
        if (whole > INT32_MAX) return -1;
    }
    int64_t frac = 0;
    if (*p == '.') {
        p++;
        int n = 0;
        for (; *p >= '0' && *p <= '9'; p++, n++) {
            // A tenth fraction digit is refused rather than rounded, even when it is a zero.
            if (n == 9) return -1;
            frac = frac * 10 + (*p - '0');
        }
        digits += n;
        // Scales the digits read to billionths: "1.5" has n = 1 and frac = 5, and eight
        // multiplications make it 500000000.
        for (int k = n; k < 9; k++) frac *= 10;
    }
    // Digits on either side of the point are enough, so "5." and ".5" are accepted, but "." or a
    // lone sign is not.
    if (!digits) return -1;
    if (end) *end = p;
    amount->i = (int)(negative ? -whole : whole);
    amount->d = (int)(negative ? -frac : frac);
    return 0;
}

}  // namespace

// Text after the number is ignored, so "12abc" reads as 12; amount_parse_all is the strict form.
int amount_parseptr(amount_t *amount, const char *text) {
    if (!amount) return -1;
    return amount_read(amount, text, nullptr);
}

// A missing buffer gives zero and success, while a buffer with an empty string fails for lack of
// digits.
int amount_parse(amount_t *amount, const vbuf_t *buf) {
    if (!amount) return -1;
    if (!buf || !buf->ptr) {
        amount->i = amount->d = 0;
        return 0;
    }
    return amount_read(amount, (const char *)buf->ptr, nullptr);
}

// The whole text must be the number. When something follows it, the amount already stored is reset
// to zero, so a failure never leaves a partial result.
int amount_parse_all(amount_t *amount, const char *text) {
    if (!amount || !text) return -1;
    const char *end = text;
    if (amount_read(amount, text, &end) != 0 || *end) {
        amount->i = amount->d = 0;
        return -1;
    }
    return 0;
}

// Both parts change sign together to keep them consistent. The range -INT32_MAX to INT32_MAX that
// parsing and arithmetic enforce makes the negation of i representable.
void amount_neg(amount_t *amount) {
    if (!amount) return;
    amount->i = -amount->i;
    amount->d = -amount->d;
}

// Adding in billionths takes care of carries and mixed signs: 1.75 + 0.5 is 2250000000 units,
// split into 2 and 250000000. If the result is out of range, sum keeps its old value.
int amount_add(amount_t *sum, amount_t amount) {
    if (!sum) return -1;
    amount_t out;
    if (amount_split(amount_units(*sum) + amount_units(amount), &out) != 0) return -1;
    *sum = out;
    return 0;
}

// Unlike amount_add, a failure leaves zero in result. The amount comes in by value, so result may
// point to the variable it was taken from.
int amount_multiply(amount_t amount, int factor, amount_t *result) {
    if (!result) return -1;
    result->i = result->d = 0;
    int64_t units;
    if (__builtin_mul_overflow(amount_units(amount), (int64_t)factor, &units)) return -1;
    amount_t out;
    if (amount_split(units, &out) != 0) return -1;
    *result = out;
    return 0;
}

// The fraction is in billionths and must carry the sign of the number. Comparing part by part then
// works below zero too: -1.25 against (-1, -500000000) finds -250000000 the larger and returns 1.
// A NULL amount compares as equal.
int amount_cmp(const amount_t *amount, int whole, int fraction) {
    if (!amount) return 0;
    if (amount->i != whole) return amount->i < whole ? -1 : 1;
    if (amount->d != fraction) return amount->d < fraction ? -1 : 1;
    return 0;
}

int vbuf_appendamount(vbuf_t *vbuf, amount_t amount) {
    if (!vbuf) return 0;
    /* A negative amount holds a negative fraction; one sign in front keeps the text a
     * readable number ("-0.5", "-1.25"). */
    bool negative = amount.i < 0 || amount.d < 0;
    // Widened before negating, so that even the smallest int has a positive counterpart.
    int64_t whole = amount.i < 0 ? -(int64_t)amount.i : amount.i;
    int64_t frac = amount.d < 0 ? -(int64_t)amount.d : amount.d;
    if (negative) vbuf_appendbyte(vbuf, '-');
    vbuf_appendint0(vbuf, whole, -1);
    if (frac == 0) return curlen(vbuf);
    char digits[32];
    // Leading zeros hold the decimal place and trailing ones are dropped: 5000000 prints as
    // "005000000" and is cut to "005". Since frac isn't zero here, at least one digit remains.
    int n = snprintf(digits, sizeof(digits), "%09lld", (long long)frac);
    while (n > 0 && digits[n - 1] == '0') n--;
    vbuf_appendbyte(vbuf, '.');
    return vbuf_append2(vbuf, digits, n);
}

// Produces 19 characters such as "2024-03-09 08:05:00", with separator between date and time. The
// fields of struct tm count years from 1900 and months from 0, so tm_year 124 gives "24" after the
// fixed "20" and tm_mon 2 gives "03".
void vbuf_appendtm(vbuf_t *vbuf, const struct tm *tm, int separator) {
    if (!vbuf || !tm) return;
    vbuf_ensure(vbuf, 19);
    vbuf_append2(vbuf, "20", 2);
    vbuf_appendint0(vbuf, tm->tm_year - 100, 2);
    vbuf_appendbyte(vbuf, '-');
    vbuf_appendint0(vbuf, tm->tm_mon + 1, 2);
    vbuf_appendbyte(vbuf, '-');
    vbuf_appendint0(vbuf, tm->tm_mday, 2);
    vbuf_appendbyte(vbuf, separator);
    vbuf_appendint0(vbuf, tm->tm_hour, 2);
    vbuf_appendbyte(vbuf, ':');
    vbuf_appendint0(vbuf, tm->tm_min, 2);
    vbuf_appendbyte(vbuf, ':');
    vbuf_appendint0(vbuf, tm->tm_sec, 2);
}

int vbuf_append_human_delta_time(vbuf_t *vbuf, unsigned int seconds) {
    if (!vbuf) return 0;
    // Returning here matters for more than speed: with nothing appended, the final chop would eat
    // commas and blanks off the text already in the buffer.
    if (seconds == 0) return curlen(vbuf);
    // Each division passes the whole larger units on and keeps the rest: 90061 seconds become 1501
    // minutes and 1 second, then 25 hours and 1 minute, then 1 day and 1 hour.
    unsigned int minutes = seconds / 60;
    seconds %= 60;
    unsigned int hours = minutes / 60;
    minutes %= 60;
    unsigned int days = hours / 24;
    hours %= 24;
    append_part(vbuf, days, " day, ", " days, ");
    append_part(vbuf, hours, " hour, ", " hours, ");
    append_part(vbuf, minutes, " minute, ", " minutes, ");
    append_part(vbuf, seconds, " second", " seconds");
    // Removes the separator left when the last unit written isn't seconds, so 3600 gives "1 hour".
    return vbuf_chop_all(vbuf, ", ");
}

// Each byte is taken as one character code, so input in UTF-8 would get a separate reference for
// every byte of a multi-byte sequence.
int vbuf_appendcdata2(vbuf_t *vbuf, const char *ptr, int n) {
    if (!vbuf) return 0;
    if (!ptr || n <= 0) return curlen(vbuf);
    // A first estimate only, as no character gets shorter; replacements may still make the appends
    // grow the buffer.
    vbuf_ensure(vbuf, n);
    const unsigned char *in = (const unsigned char *)ptr;
    RunWriter w{vbuf, ptr};
    char small[16];
    for (int i = 0; i < n; i++) {
        int flen = 0;
        const char *form = cdata_form(in[i], small, &flen);
        if (form) w.replace(i, form, flen);
    }
    w.flush(n);
    return curlen(vbuf);
}

// Replaces markup characters alone; control characters and bytes from 0x80 up pass unchanged, so
// UTF-8 text survives. A negative n means a NUL-terminated string.
int vbuf_appendxmltext(vbuf_t *vbuf, const char *ptr, int n, int apos) {
    if (!vbuf) return 0;
    if (!ptr) return curlen(vbuf);
    if (n < 0) n = (int)strlen(ptr);
    RunWriter w{vbuf, ptr};
    for (int i = 0; i < n; i++) {
        int flen = 0;
        const char *form = xml_entity((unsigned char)ptr[i], apos, &flen);
        if (form) w.replace(i, form, flen);
    }
    w.flush(n);
    return curlen(vbuf);
}

int vbuf_appendcdata(vbuf_t *vbuf, const char *s) {
    if (!vbuf) return 0;
    if (!s) return curlen(vbuf);
    return vbuf_appendcdata2(vbuf, s, (int)strlen(s));
}

int vbuf_appendcdatabuf(vbuf_t *vbuf, const vbuf_t *other) {
    if (!vbuf) return 0;
    if (!other) return curlen(vbuf);
    return vbuf_appendcdata2(vbuf, other->ptr, (int)other->len);
}

int vbuf_append_ucs2_cdata2(vbuf_t *vbuf, const char *ptr, int n) {
    if (!vbuf) return 0;
    if (!ptr || n <= 0) return curlen(vbuf);
    vbuf_ensure(vbuf, n / 2);
    conv_t conv;
    conv_init(&conv, ptr, n);
    char small[16];
    // A negative result from get_ucs2 ends the loop. Characters without a special form are between
    // 0x20 and 0x7F, so they can go out as a single byte.
    for (int cp; (cp = get_ucs2(&conv)) >= 0;) {
        int flen = 0;
        const char *form = cdata_form((unsigned int)cp, small, &flen);
        if (form)
            vbuf_append2(vbuf, form, flen);
        else
            vbuf_appendbyte(vbuf, cp);
    }
    return curlen(vbuf);
}

int vbuf_appendescaped2(vbuf_t *vbuf, const char *ptr, int n, int escape, const char *set) {
    if (!vbuf) return 0;
    if (!ptr || n <= 0) return curlen(vbuf);
    // Input beyond the room left under the maximum length could not be stored anyway, so it is cut
    // off before space is reserved. Escapes can still use up that room sooner.
    if (vbuf->maxlen) {
        if (vbuf->len >= vbuf->maxlen) return curlen(vbuf);
        if ((uint32_t)n > vbuf->maxlen - vbuf->len) n = (int)(vbuf->maxlen - vbuf->len);
    }
    vbuf_ensure(vbuf, n);
    const unsigned char esc = (unsigned char)escape;
    RunWriter w{vbuf, ptr};
    for (int i = 0; i < n; i++) {
        unsigned char c = (unsigned char)ptr[i];
        // The escape character itself and NUL bytes are escaped whatever set holds. With a
        // backslash as escape and a quote in set, a"b becomes a\"b.
        if (c == esc || c == 0 || (set && strchr(set, c))) {
            w.flush(i);
            vbuf_appendbyte(vbuf, esc);
            // The run restarts at the escaped byte, not after it, so the byte follows its escape
            // as part of the next block.
            w.start = i;
        }
    }
    w.flush(n);
    return curlen(vbuf);
}

int vbuf_appendescaped(vbuf_t *vbuf, const char *s, int escape, const char *set) {
    if (!vbuf) return 0;
    if (!s) return curlen(vbuf);
    return vbuf_appendescaped2(vbuf, s, (int)strlen(s), escape, set);
}

// Matches are taken from left to right without overlap, and the replacement isn't searched again:
// replacing "aa" by "b" in "aaa" gives "ba". A NULL replacement deletes the matches, and a missing
// or empty needle copies the input as it is.
int vbuf_append_replacing(vbuf_t *vbuf, const char *ptr, int n, const char *needle,
                          const char *replacement) {
    if (!vbuf) return 0;
    if (!ptr) return curlen(vbuf);
    if (n < 0) n = (int)strlen(ptr);
    if (!needle || !*needle) return vbuf_append2(vbuf, ptr, n);
    int nlen = (int)strlen(needle);
    int start = 0;
    int i = 0;
    // Stops when fewer bytes than the needle are left, which keeps memcmp inside the input.
    while (n - i >= nlen) {
        if (ptr[i] == needle[0] && memcmp(ptr + i, needle, (size_t)nlen) == 0) {
            if (i > start) vbuf_append2(vbuf, ptr + start, i - start);
            if (replacement) vbuf_append(vbuf, replacement);
            i += nlen;
            start = i;
        } else {
            i++;
        }
    }
    if (n > start) vbuf_append2(vbuf, ptr + start, n - start);
    return curlen(vbuf);
}

int vbuf_appendbuf_replacing(vbuf_t *vbuf, const vbuf_t *other, const char *needle,
                             const char *replacement) {
    if (!vbuf) return 0;
    if (!other) return curlen(vbuf);
    return vbuf_append_replacing(vbuf, other->ptr, (int)other->len, needle, replacement);
}

int vbuf_appendhex2(vbuf_t *vbuf, const void *ptr, int n) {
    if (!vbuf) return 0;
    // The upper bound keeps 2 * n from overflowing an int.
    if (!ptr || n <= 0 || n > (INT_MAX - 1) / 2) return curlen(vbuf);
    if (vbuf_ensure(vbuf, 2 * n) < 0) return curlen(vbuf);
    const unsigned char *in = (const unsigned char *)ptr;
    // Taken after vbuf_ensure, which may have moved the storage. The digits are written straight
    // into it, so the length and the terminating NUL have to be set by hand below.
    char *out = vbuf->ptr + vbuf->len;
    for (int i = 0; i < n; i++) {
        out[2 * i] = vbuf_hex[2 * in[i]];
        out[2 * i + 1] = vbuf_hex[2 * in[i] + 1];
    }
    vbuf->len += 2 * (uint32_t)n;
    vbuf->ptr[vbuf->len] = 0;
    return curlen(vbuf);
}

int vbuf_appendhex(vbuf_t *vbuf, const char *s) {
    if (!vbuf || !s) return 0;
    return vbuf_appendhex2(vbuf, s, (int)strlen(s));
}

int vbuf_append_vbuf_hex(vbuf_t *vbuf, const vbuf_t *other) {
    if (!vbuf) return 0;
    if (!other) return curlen(vbuf);
    return vbuf_appendhex2(vbuf, other->ptr, (int)other->len);
}

int vbuf_appendurldata2(vbuf_t *vbuf, const char *ptr, int n) {
    if (!vbuf) return 0;
    if (!ptr || n <= 0) return curlen(vbuf);
    vbuf_ensure(vbuf, n);
    RunWriter w{vbuf, ptr};
    for (int i = 0; i < n; i++) {
        unsigned char c = (unsigned char)ptr[i];
        // Everything but ASCII letters, digits and the underscore is encoded, including the dot
        // and the hyphen: "a b.c" becomes "a+b%2Ec".
        bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (plain) continue;
        w.flush(i);
        w.start = i + 1;
        if (c == ' ') {
            vbuf_appendbyte(vbuf, '+');
        } else {
            vbuf_appendbyte(vbuf, '%');
            vbuf_appendhex2(vbuf, &c, 1);
        }
    }
    w.flush(n);
    return curlen(vbuf);
}

int vbuf_appendurldata(vbuf_t *vbuf, const char *s) {
    if (!vbuf) return 0;
    if (!s) return curlen(vbuf);
    return vbuf_appendurldata2(vbuf, s, (int)strlen(s));
}

int vbuf_append_vbuf_urldata(vbuf_t *vbuf, const vbuf_t *other) {
    if (!vbuf) return 0;
    if (!other) return curlen(vbuf);
    return vbuf_appendurldata2(vbuf, other->ptr, (int)other->len);
}

// Drops every carriage return, whether or not a line feed follows, by ending a run before it and
// starting the next one behind it.
int vbuf_appendstripcr2(vbuf_t *vbuf, const char *ptr, int n) {
    if (!vbuf) return 0;
    if (!ptr || n <= 0) return curlen(vbuf);
    RunWriter w{vbuf, ptr};
    for (int i = 0; i < n; i++) {
        if (ptr[i] != '\r') continue;
        w.flush(i);
        w.start = i + 1;
    }
    w.flush(n);
    return curlen(vbuf);
}

void vbuf_append_utf8(vbuf_t *vbuf, int cp) {
    if (!vbuf) return;
    // As an unsigned value a negative code point is huge, so it falls to the last branch and
    // appends nothing, like anything above 0x10FFFF.
    unsigned int u = (unsigned int)cp;
    char b[4];
    int n;
    if (u < 0x80) {
        vbuf_appendbyte(vbuf, (int)u);
        return;
    } else if (u < 0x800) {
        b[0] = (char)(0xC0 | (u >> 6));
        b[1] = (char)(0x80 | (u & 0x3F));
        n = 2;
    } else if (u <= 0xFFFF) {
        // Splits the 16 bits into groups of 4, 6 and 6: 0x20AC gives E2 82 AC.
        b[0] = (char)(0xE0 | (u >> 12));
        b[1] = (char)(0x80 | ((u >> 6) & 0x3F));
        b[2] = (char)(0x80 | (u & 0x3F));
        n = 3;
    } else if (u <= 0x10FFFF) {
        b[0] = (char)(0xF0 | (u >> 18));
        b[1] = (char)(0x80 | ((u >> 12) & 0x3F));
        b[2] = (char)(0x80 | ((u >> 6) & 0x3F));
        b[3] = (char)(0x80 | (u & 0x3F));
        n = 4;
    } else {
        return;
    }
    vbuf_append2(vbuf, b, n);
}

// Writes big-endian units. Code points above 0x10FFFF and negative ones append nothing.
void vbuf_append_utf16(vbuf_t *vbuf, int cp) {
    if (!vbuf) return;
    unsigned int u = (unsigned int)cp;
    char b[4];
    if (u <= 0xFFFF) {
        b[0] = (char)(u >> 8);
        b[1] = (char)(u & 0xFF);
        vbuf_append2(vbuf, b, 2);
    } else if (u <= 0x10FFFF) {
        // A surrogate pair carries the 20 bits of u - 0x10000, ten in each half. The subtraction
        // doesn't touch the low ten bits, so lo can use u directly: 0x1F600 gives D83D DE00.
        unsigned int hi = 0xD800 + ((u - 0x10000) >> 10);
        unsigned int lo = 0xDC00 + (u & 0x3FF);
        b[0] = (char)(hi >> 8);
        b[1] = (char)(hi & 0xFF);
        b[2] = (char)(lo >> 8);
        b[3] = (char)(lo & 0xFF);
        vbuf_append2(vbuf, b, 4);
    }
}

void vbuf_append_json_from_ucs2_char(vbuf_t *vbuf, int cp) {
    if (!vbuf || cp < 0) return;
    if (cp > 0xFFFF) {
        vbuf_append_utf8(vbuf, cp);
        return;
    }
    char small[8];
    int flen = 0;
    const char *form = json_form((unsigned int)cp, small, &flen);
    if (form)
        vbuf_append2(vbuf, form, flen);
    else
        vbuf_appendbyte(vbuf, cp);
}

int vbuf_append_json(vbuf_t *vbuf, const char *ptr, int n) {
    if (!vbuf) return 0;
    if (!ptr) return curlen(vbuf);
    if (n < 0) n = (int)strlen(ptr);
    if (n == 0) return curlen(vbuf);
    vbuf_ensure(vbuf, n);
    const unsigned char *in = (const unsigned char *)ptr;
    RunWriter w{vbuf, ptr};
    char small[8];
    for (int i = 0; i < n; i++) {
        int flen = 0;
        const char *form = json_form(in[i], small, &flen);
        if (form) w.replace(i, form, flen);
    }
    w.flush(n);
    return curlen(vbuf);
}

int vbuf_append_vbuf_json(vbuf_t *vbuf, const vbuf_t *other) {
    if (!vbuf) return 0;
    if (!other) return curlen(vbuf);
    return vbuf_append_json(vbuf, other->ptr, (int)other->len);
}

// Fits the appender to the callback form of ucs2_foreach, which hands the target buffer back as
// obj.
static void json_ucs2_visit(void *obj, int cp) {
    vbuf_append_json_from_ucs2_char((vbuf_t *)obj, cp);
}

int vbuf_append_json_from_ucs2(vbuf_t *vbuf, const char *ptr, int n) {
    if (!vbuf) return 0;
    if (!ptr || n <= 0) return curlen(vbuf);
    ucs2_foreach(ptr, n, json_ucs2_visit, vbuf);
    return curlen(vbuf);
}

int vbuf_append_gsm7(vbuf_t *vbuf, int cp) {
    if (!vbuf) return 0;
    if (cp >= 0 && cp <= 0xFF) {
        // Up to 0xFF the tables give the code; a negative entry means the character has none, and
        // it is left out without a substitute.
        int code = iso88591_to_gsm[cp];
        // Characters of the extension table take two bytes, the escape and then the code from the
        // second table.
        if (code == GSMCHAR_ESCAPE) {
            char b[2] = {GSMCHAR_ESCAPE, (char)iso88591_to_gsm2[cp]};
            return vbuf_append2(vbuf, b, 2);
        }
        if (code >= 0) return vbuf_appendbyte(vbuf, code);
        return curlen(vbuf);
    }
    int code;
    // The Greek capitals and the euro sign lie beyond the 256 table entries, so they are mapped
    // here. The euro is an extension character and needs the escape byte too; other code points
    // append nothing.
    switch (cp) {
        case 0x0393:
            code = 0x13;
            break;
        case 0x0394:
            code = 0x10;
            break;
        case 0x0398:
            code = 0x19;
            break;
        case 0x039B:
            code = 0x14;
            break;
        case 0x039E:
            code = 0x1A;
            break;
        case 0x03A0:
            code = 0x16;
            break;
        case 0x03A3:
            code = 0x18;
            break;
        case 0x03A6:
            code = 0x12;
            break;
        case 0x03A8:
            code = 0x17;
            break;
        case 0x03A9:
            code = 0x15;
            break;
        case 0x20AC:
            return vbuf_append2(vbuf, "\x1b\x65", 2);
        default:
            return curlen(vbuf);
    }
    return vbuf_appendbyte(vbuf, code);
}

}  // extern "C"
