// What the SMTP client and server share: writing and logging lines, the connector's slots,
// address records and the punycode of internationalised domain names.
#include <string.h>
#include <strings.h>

#include <openssl/evp.h>

#include <string>

#include "connectors/connector-log.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-parse.h"
#include "connectors/connector.h"
#include "foundation/io.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/tcp.h"
#include "webmail/smtp.h"
#include "webmail/webmail.h"

namespace {

// Each instance is served by one thread, so the secrecy of the next lines is the thread's.
thread_local int hide_lines = 0;

// The length is tested first, so p needs no NUL and strncasecmp compares no more than the len
// bytes the caller vouches for.
bool starts_nocase(const char *p, int len, const char *prefix) {
    int n = int(strlen(prefix));
    return len >= n && strncasecmp(p, prefix, size_t(n)) == 0;
}

}  // namespace

extern "C" {

// All five fields are set here, so a new record does not depend on what zot_malloc leaves in the
// memory.
address_t *address_create(void) {
    auto *a = static_cast<address_t *>(zot_malloc(sizeof(address_t)));
    a->msgtype = -1;
    a->addrtype = 1;
    a->dlr = -1;
    vbuf_init0(&a->orig);
    vbuf_init0(&a->formatted);
    return a;
}

// The two buffers live inside the record, so their contents are freed before it. Null is accepted
// and does nothing.
void address_free(address_t *address) {
    if (!address) return;
    vbuf_freeptr(&address->orig);
    vbuf_freeptr(&address->formatted);
    zot_free(address);
}

// The count replaces what was left of an earlier one and is not added to it. It is kept for the
// thread, so the instance passed in plays no part.
void smtp_pdu_hide_next(connectorchild_t *, int count) {
    hide_lines = count;
}

void smtp_pdudumpraw(connectorchild_t *cc, const char *bytes, int len, int incoming) {
    if (!cc || !bytes || len <= 0) return;
    int want = connector_logpdu(cc);
    if (!want) return;
    // Credentials never reach a log: the method of an AUTH line stays, what follows it and
    // the answers of the exchange do not.
    std::string text(bytes, size_t(len));
    if (hide_lines > 0) {
        hide_lines--;
        // An incoming "334 VXNl" is logged as "334 ***", which keeps the reply code readable; an
        // outgoing answer becomes "***" as a whole.
        text = incoming && text.size() > 4 && text.compare(0, 4, "334 ") == 0 ? "334 ***" : "***";
    } else if (starts_nocase(bytes, len, "AUTH ")) {
        // The search starts at index 5, behind "AUTH ", so it finds the space after the method: in
        // "AUTH PLAIN AGpv" that is index 10 and the log gets "AUTH PLAIN ***". A line with no
        // second space carries no secret and is logged whole.
        size_t sp = text.find(' ', 5);
        if (sp != std::string::npos) text = text.substr(0, sp) + " ***";
    }
    // want is a set of bits, not a choice: a line can go to the text log, to connector_logpdu_db,
    // or to both.
    if (want & 1)
        xlog_cb3(nullptr, nullptr, cc->connector->name, cc->connector->rotate_params,
                 XLOG_FAC_PDU | XLOG_INFO, "%s %s %s\n", ccname(cc), incoming ? " Read" : " Write",
                 text.c_str());
    if (want & 2) connector_logpdu_db(cc, incoming, 0, 0, nullptr, text.c_str());
}

int smtp_write(connectorchild_t *cc, const char *bytes, int len) {
    if (!cc || !bytes) return -1;
    if (len < 0) len = int(strlen(bytes));
    if (len == 0) return 0;
    // The last two bytes are left out of the log without a look at them, so callers must end what
    // they pass with CR LF. Logging comes before the write, so a line whose write then fails is
    // logged too, and it uses up one count of smtp_pdu_hide_next.
    if (len > 2) smtp_pdudumpraw(cc, bytes, len - 2, 0);
    KUVSocket *fb = fd_fb_get(cc->FD);
    if (!fb) return -1;
    int n = fb_isvalid(fb) ? xbwrite(fb, bytes, len) : -1;
    // Once fd_fb_get has given a socket, every path comes through this release, also when the
    // socket was not valid and n is -1. A partial write counts as a failure below.
    fd_fb_release(fb);
    return n == len ? 0 : -1;
}

// An empty buffer succeeds without sending anything, since smtp_write returns 0 for length 0; a
// null one is an error.
int smtp_write_vbuf(connectorchild_t *cc, const vbuf_t *buf) {
    if (!buf) return -1;
    return smtp_write(cc, vbuf_notnull(buf), vbuf_length(buf));
}

int smtp_readline(connectorchild_t *cc, vbuf_t *line, deadline_t *deadline) {
    if (!cc || !line) return -2;
    vbuf_init(line);
    kuvsocket_ref_t ref(fd_fb_get(cc->FD));
    if (!ref.get() || !fb_isvalid(ref.get())) return -2;
    char piece[1024];
    bool toolong = false;
    for (;;) {
        int r = nread_linet(ref.get(), piece, int(sizeof piece), deadline);
        if (r < 0) return r;
        if (!toolong) {
            // Four full pieces of 1024 bytes just fit the limit of 4096; one more byte empties the
            // line and sets toolong. Reading goes on all the same, so that the next call starts at
            // the next line and not in the middle of this one.
            if (vbuf_length(line) + r > SMTP_MAXLINE) {
                toolong = true;
                vbuf_init(line);
            } else {
                vbuf_append2(line, piece, r);
            }
        }
        // A piece that fills the array may have more of the line behind it, so only a shorter one
        // ends the loop.
        if (r < int(sizeof piece)) break;
    }
    return toolong ? -3 : vbuf_length(line);
}

int smtp_read_crlf_line(KUVSocket *fb, vbuf_t *line, deadline_t *deadline, int *bare) {
    if (bare) *bare = 0;
    if (!fb || !line) return -2;
    vbuf_init(line);
    // The line is kept up to two bytes past the limit (its CR LF); beyond, only its last byte
    // is, to see where it ends.
    const int keep = SMTP_MAXLINE + 2;
    bool toolong = false, ended = false;
    char last = 0;
    // Both ways of reading below hand their bytes to this, so the limit and the last byte seen are
    // kept in one place even when a line comes partly from each.
    auto take = [&](const char *p, int n) {
        if (n <= 0) return;
        if (!toolong && vbuf_length(line) + n > keep) {
            toolong = true;
            vbuf_init(line);
        }
        if (!toolong) vbuf_append2(line, p, n);
        last = p[n - 1];
    };
    while (!ended) {
        if (fb->rinx < fb->n && (fb->fd >= 0 || fb->ssl)) {
            // What is buffered is scanned in place, a piece up to each LF.
            const char *p = reinterpret_cast<const char *>(fb->rbuf + fb->rinx);
            const char *end = reinterpret_cast<const char *>(fb->rbuf + fb->n);
            const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
            const char *stop = nl ? nl + 1 : end;
            // This must be worked out before take() overwrites last. If one piece ends in CR and
            // the next starts with LF, nl equals p and the CR is found only in last.
            char before = nl ? (nl > p ? nl[-1] : last) : 0;
            take(p, int(stop - p));
            // Only the bytes up to the LF are consumed; what follows them stays buffered for the
            // next call.
            fb->rinx = int(reinterpret_cast<const unsigned char *>(stop) - fb->rbuf);
            if (fb->rinx == fb->n) fb->n = fb->rinx = 0;
            // An LF without CR ends the piece but not the line, so the loop goes on and the LF
            // stays in the text.
            ended = nl && before == '\r';
            continue;
        }
        // A close before CR LF ends the read with -2: a cut line is never taken as one.
        char c;
        int r = xbreadt(fb, &c, 1, deadline);
        if (r <= 0) return r < 0 ? r : -2;
        char before = last;
        take(&c, 1);
        ended = c == '\n' && before == '\r';
    }
    if (toolong) return -3;
    // The loop ends only on a CR LF that belongs to this line, so at least two bytes are there and
    // n cannot be negative. An empty line gives 0.
    int n = vbuf_length(line) - 2;
    if (n > SMTP_MAXLINE) return -3;
    vbuf_truncateat(line, vbuf_notnull(line) + n);
    if (bare) {
        // The search runs over n bytes, after the cut, so the line's own CR LF is not reported as
        // bare.
        const char *l = vbuf_notnull(line);
        *bare = memchr(l, '\r', size_t(n)) || memchr(l, '\n', size_t(n)) || memchr(l, 0, size_t(n));
    }
    return n;
}

// *bare is cleared before the checks, so it has a value on every return. The reference holds the
// socket until the read is over.
int smtp_readline_crlf(connectorchild_t *cc, vbuf_t *line, deadline_t *deadline, int *bare) {
    if (bare) *bare = 0;
    if (!cc || !line) return -2;
    kuvsocket_ref_t ref(fd_fb_get(cc->FD));
    if (!ref.get() || !fb_isvalid(ref.get())) return -2;
    return smtp_read_crlf_line(ref.get(), line, deadline, bare);
}

void smtp_base64(vbuf_t *out, const char *bytes, int len) {
    if (!out || len < 0) return;
    // Every started group of three bytes becomes four characters, and EVP_EncodeBlock adds a NUL
    // that its result does not count. Five bytes need 4 * 2 + 1 = 9, of which 8 are appended to
    // out.
    std::string enc(size_t(4 * ((len + 2) / 3) + 1), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(enc.data()),
                            reinterpret_cast<const unsigned char *>(bytes ? bytes : ""), len);
    vbuf_append2(out, enc.data(), n);
}

int smtp_starttls(connectorchild_t *cc, int is_outgoing, const char *host) {
    if (!cc || !cc->connector || !cc->connector->sslinfo) return 0;
    {
        // The block ends the reference taken for this check before fd_ssl_new works on the same
        // connection.
        kuvsocket_ref_t ref(fd_fb_get(cc->FD));
        KUVSocket *fb = ref.get();
        if (!fb || fb->rinx < fb->n) return 0;
    }
    return fd_ssl_new(cc->FD, cc->connector->sslinfo, is_outgoing, host, nullptr,
                      connector_shouldterminate, cc);
}

int smtp_quit(connectorchild_t *cc) {
    if (!cc) return 0;
    if (smtp_write(cc, "QUIT\r\n", 6) == 0) {
        int code = 0;
        // The wait is in tenths of a second, so 300 is at most 30 seconds. The code is not looked
        // at: the session ends whatever the peer answers.
        smtp_readcmdt(cc, &code, nullptr, 300);
    }
    return 0;
}

int smtp_logout(connectorthread_t *ct) {
    if (!ct || !ct->cc) return 0;
    connectorchild_t *cc = ct->cc;
    CLOG(cc, XLOG_DEBUG, "%s: %s\n", __func__, ccname(cc));
    return smtp_quit(cc);
}

void smtp_update_retries(connectorchild_t *cc, int level, int command, int status) {
    if (!cc) return;
    CLOG(cc, XLOG_DEBUG, "%s: %s level %d command %d status %d\n", __func__, ccname(cc), level,
         command, status);
    bool mx = cc->connector && (connector_getflags(cc->connector, CONNECTOR_FLAGS1) & SMTP_FLAG_MX);
    // holddelay is set in this branch alone. A 454 on a connector without SMTP_FLAG_MX ends with
    // RETRYINFO_RETRY, RETRYINFO_DOMAIN and RETRYINFO_FAILEDCONNECT all set.
    if (status >= 400 && status <= 499) {
        cc->retryflags |= RETRYINFO_RETRY | RETRYINFO_DOMAIN;
        if (status == 454) cc->retryflags |= mx ? RETRYINFO_DOMAIN : RETRYINFO_FAILEDCONNECT;
        cc->holddelay.tv_sec = 300;
        cc->holddelay.tv_usec = 0;
    } else if (status == 500 || status == 501) {
        cc->retryflags &= ~RETRYINFO_RETRY;
        cc->retryflags |= mx ? RETRYINFO_DOMAIN : RETRYINFO_FAILEDCONNECT;
    } else if (status >= 500 && status <= 599) {
        cc->retryflags &= ~RETRYINFO_RETRY;
    } else if (status < 400) {
        cc->retryflags |= RETRYINFO_RETRY;
    }
    // A session that an exchanger refuses or drops before it is set up would otherwise be
    // opened again at once, without end: the address is dropped and the domain rests, as a
    // fixed connector holds its connects for the hold delay.
    if (mx && level == 0) cc->retryflags |= RETRYINFO_DOMAIN;
}

void smtp_func_setup(connector_t *connector) {
    if (!connector) return;
    connector->func_update_retries = smtp_update_retries;
    connector->func_logout = smtp_logout;
}

// ---- punycode (RFC 3492) ----

namespace {

// RFC 3492 fixes these values for Punycode. Encoder and decoder must share them, and a change
// would make names that other software reads differently.
constexpr uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700, initial_bias = 72,
                   initial_n = 128;
constexpr uint32_t maxint = 0xFFFFFFFFu;

bool basic(uint32_t cp) {
    return cp < 0x80;
}

// Digit value of a character, base when it is none.
uint32_t decode_digit(uint32_t cp) {
    // The subtractions are unsigned, so a character below the range wraps to a huge number and
    // fails the test. '0' (48) gives 26 and '9' gives 35, while letters of either case give 0 to
    // 25.
    if (cp - '0' < 10) return cp - 22;
    if (cp - 'A' < 26) return cp - 'A';
    if (cp - 'a' < 26) return cp - 'a';
    return base;
}

char encode_digit(uint32_t d, int upper) {
    // Digits 0 to 25 become 'a' to 'z' (0 + 22 + 75 = 97) and 26 to 35 become '0' to '9' (26 + 22
    // = 48). upper takes off 32, which makes sense for letters only.
    return char(d + 22 + 75 * (d < 26) - ((upper != 0) << 5));
}

char encode_basic(uint32_t bcp, int upper) {
    // A lower-case letter is first raised to upper case, then any letter is lowered again unless
    // upper is set; other characters pass unchanged.
    bcp -= (bcp - 97 < 26) << 5;
    return char(bcp + ((!upper && (bcp - 65 < 26)) << 5));
}

// Sets the bias for the next number from the size of the last one, so that typical numbers need
// few digits. The loop divides by 35 while delta is above 455. For delta 745, 6 points and the
// first time: 745 / 700 = 1, the loop is not entered, and 36 * 1 / 39 gives bias 0.
uint32_t adapt(uint32_t delta, uint32_t numpoints, bool firsttime) {
    delta = firsttime ? delta / damp : delta >> 1;
    delta += delta / numpoints;
    uint32_t k = 0;
    for (; delta > ((base - tmin) * tmax) / 2; k += base) delta /= base - tmin;
    return k + (base - tmin + 1) * delta / (delta + skew);
}

}  // namespace

// *output_length is the room in output on entry and the length written on success; a failure
// leaves it unchanged, though output may be partly filled. No NUL and no "xn--" is written.
int punycode_encode(uint32_t input_length, const uint32_t *input, const unsigned char *case_flags,
                    uint32_t *output_length, char *output) {
    uint32_t n = initial_n, delta = 0, bias = initial_bias;
    uint32_t max_out = *output_length, out = 0;
    for (uint32_t j = 0; j < input_length; ++j) {
        if (basic(input[j])) {
            // Room for two is asked for each time, so the '-' after the last basic character
            // surely fits.
            if (max_out - out < 2) return punycode_big_output;
            output[out++] = case_flags ? encode_basic(input[j], case_flags[j]) : char(input[j]);
        }
    }
    uint32_t h = out, b = out;
    if (b > 0) output[out++] = '-';
    while (h < input_length) {
        uint32_t m = maxint;
        // Finds the smallest code point not yet encoded. Code points go out in rising order, equal
        // ones from left to right, as the decoder inserts them.
        for (uint32_t j = 0; j < input_length; ++j)
            if (input[j] >= n && input[j] < m) m = input[j];
        // The test divides because the product on the next line could wrap around unnoticed.
        if (m - n > (maxint - delta) / (h + 1)) return punycode_overflow;
        delta += (m - n) * (h + 1);
        n = m;
        for (uint32_t j = 0; j < input_length; ++j) {
            // delta counts the places passed over before the insertion. For U+00FC in "b", U+00FC,
            // "cher" it is (252 - 128) * 6 = 744, and the "b" in front makes it 745.
            if (input[j] < n) {
                if (++delta == 0) return punycode_overflow;
            }
            if (input[j] == n) {
                uint32_t q = delta;
                for (uint32_t k = base;; k += base) {
                    if (out >= max_out) return punycode_big_output;
                    // The threshold is k - bias held between tmin and tmax. With bias 72, 745 is
                    // written as digits 10, 21 and 0, "kva", so the whole is "bcher-kva".
                    uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
                    if (q < t) break;
                    output[out++] = encode_digit(t + (q - t) % (base - t), 0);
                    q = (q - t) / (base - t);
                }
                // The loop stopped with q below t, and t is at most 26, so this last digit is a
                // letter and can carry the case flag.
                output[out++] = encode_digit(q, case_flags && case_flags[j]);
                bias = adapt(delta, h + 1, h == b);
                delta = 0;
                ++h;
            }
        }
        ++delta;
        ++n;
    }
    *output_length = out;
    return punycode_success;
}

int punycode_decode(uint32_t input_length, const char *input, uint32_t *output_length,
                    uint32_t *output, unsigned char *case_flags) {
    uint32_t n = initial_n, out = 0, i = 0, max_out = *output_length, bias = initial_bias;
    uint32_t b = 0;
    // The last '-' is the delimiter, as basic characters may include hyphens of their own. With
    // none, b stays 0 and the whole input is read as digits.
    for (uint32_t j = 0; j < input_length; ++j)
        if (input[j] == '-') b = j;
    if (b > max_out) return punycode_big_output;
    for (uint32_t j = 0; j < b; ++j) {
        if (case_flags) case_flags[out] = (unsigned char)(unsigned(input[j] - 'A') < 26);
        if (!basic((unsigned char)input[j])) return punycode_bad_input;
        output[out++] = (unsigned char)input[j];
    }
    for (uint32_t in = b > 0 ? b + 1 : 0; in < input_length; ++out) {
        uint32_t oldi = i, w = 1;
        for (uint32_t k = base;; k += base) {
            if (in >= input_length) return punycode_bad_input;
            uint32_t digit = decode_digit((unsigned char)input[in++]);
            if (digit >= base) return punycode_bad_input;
            // Both overflow tests of this loop come before the arithmetic they guard, as a wrapped
            // value would look like a valid one.
            if (digit > (maxint - i) / w) return punycode_overflow;
            i += digit * w;
            uint32_t t = k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
            if (digit < t) break;
            if (w > maxint / (base - t)) return punycode_overflow;
            w *= base - t;
        }
        // Each insertion ends with i++, so oldi is 0 in the first round only, which matches h == b
        // in the encoder.
        bias = adapt(i - oldi, out + 1, oldi == 0);
        if (i / (out + 1) > maxint - n) return punycode_overflow;
        // i holds code point and position in one number. For "bcher-kva" it is 745 with 5
        // characters out: 745 / 6 = 124 lifts n from 128 to 252, U+00FC, and 745 % 6 = 1 puts it
        // behind the "b".
        n += i / (out + 1);
        i %= (out + 1);
        if (out >= max_out) return punycode_big_output;
        if (case_flags) {
            memmove(case_flags + i + 1, case_flags + i, out - i);
            case_flags[i] = (unsigned char)(unsigned(input[in - 1] - 'A') < 26);
        }
        // The tail moves up by one to open the gap; the room for it was checked above.
        memmove(output + i + 1, output + i, (out - i) * sizeof *output);
        output[i++] = n;
    }
    *output_length = out;
    return punycode_success;
}

// The first byte is read without a test, so the caller must make sure that *pp is before end. *pp
// moves on by at least one byte, so a loop over the text comes to its end.
uint32_t smtp_utf8_next(const unsigned char **pp, const unsigned char *end) {
    const unsigned char *p = *pp;
    uint32_t c = *p++;
    int more = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // Bytes from 0xF8 up also meet the 0xE0 test above, so they are set back to single bytes here.
    if (c >= 0xF8) more = 0;
    if (more && end - p >= more) {
        // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three more
        // bytes. C3 BC gives 3 << 6 | 0x3C = 0xFC.
        uint32_t cp = c & (0x3F >> more);
        bool ok = true;
        for (int i = 0; i < more; i++) {
            if ((p[i] & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (ok) {
            *pp = p + more;
            return cp;
        }
    }
    *pp = p;
    return c;
}

// Each limit is the first value that no longer fits the shorter form: 11 bits for two bytes, 16
// for three. 0xFC becomes C3 BC.
void smtp_utf8_append(vbuf_t *out, uint32_t cp) {
    char b[4];
    int n;
    if (cp < 0x80) {
        b[0] = char(cp);
        n = 1;
    } else if (cp < 0x800) {
        b[0] = char(0xC0 | (cp >> 6));
        b[1] = char(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        b[0] = char(0xE0 | (cp >> 12));
        b[1] = char(0x80 | ((cp >> 6) & 0x3F));
        b[2] = char(0x80 | (cp & 0x3F));
        n = 3;
    } else if (cp < 0x110000) {
        b[0] = char(0xF0 | (cp >> 18));
        b[1] = char(0x80 | ((cp >> 12) & 0x3F));
        b[2] = char(0x80 | ((cp >> 6) & 0x3F));
        b[3] = char(0x80 | (cp & 0x3F));
        n = 4;
    } else {
        return;  // no code point: a hostile label cannot make bytes that are no UTF-8
    }
    vbuf_append2(out, b, n);
}

void smtp_puny_decode_part(vbuf_t *out, const char *label, int len) {
    if (!out || !label || len <= 0) return;
    // A bare "xn--" has nothing to decode and is copied like an ordinary label.
    if (len < 5 || strncasecmp(label, "xn--", 4) != 0) {
        vbuf_append2(out, label, len);
        return;
    }
    // The label's length in characters bounds what it can decode to.
    uint32_t cap = uint32_t(len);
    std::basic_string<uint32_t> cps(cap, 0);
    uint32_t n = cap;
    // n goes in as the room and comes back as the count. On failure nothing has been appended yet,
    // so no half-decoded label gets out.
    if (punycode_decode(uint32_t(len - 4), label + 4, &n, cps.data(), nullptr) != punycode_success)
        return;
    for (uint32_t i = 0; i < n; i++) smtp_utf8_append(out, cps[i]);
}

void smtp_puny_decode(vbuf_t *address) {
    if (!address || !address->ptr) return;
    // Without an '@' the address is left as it is; otherwise everything up to the first one is
    // copied unchanged.
    const char *at = static_cast<const char *>(memchr(address->ptr, '@', address->len));
    if (!at) return;
    vbuf_t out;
    vbuf_init0(&out);
    const char *p = address->ptr, *end = p + address->len;
    vbuf_append2(&out, p, int(at - p + 1));
    p = at + 1;
    for (;;) {
        const char *dot = static_cast<const char *>(memchr(p, '.', size_t(end - p)));
        const char *stop = dot ? dot : end;
        smtp_puny_decode_part(&out, p, int(stop - p));
        if (!dot) break;
        // The dot is written even if its label was dropped: "a@xn--!.de" becomes "a@.de".
        vbuf_appendbyte(&out, '.');
        p = dot + 1;
    }
    // p and end point into the address's own bytes, so it may be emptied only now that all labels
    // have been read.
    vbuf_init(address);
    vbuf_appendbuf(address, &out);
    vbuf_freeptr(&out);
}

}  // extern "C"
