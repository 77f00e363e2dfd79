/* RFC 822 header field lists and the RFC 822 date. */
#include "messages/rfc822.h"

#include <strings.h>
#include <time.h>

#include <string>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/util.h"

namespace {

/* Completes one field: key before the first ":", value after it without leading blanks. */
void complete_field(pbuf_t **list, const std::string &field) {
    // Only the first colon splits, so "Date: 10:30" gives the key "Date" and the value "10:30". A
    // field without a colon is kept whole as the key, with an empty value.
    size_t colon = field.find(':');
    if (colon == std::string::npos) {
        rfc822_addfield(list, field.c_str(), "");
        return;
    }
    std::string key = field.substr(0, colon);
    size_t v = colon + 1;
    while (v < field.size() && (field[v] == ' ' || field[v] == '\t')) v++;
    rfc822_addfield(list, key.c_str(), field.c_str() + v);
}
}  // namespace

extern "C" {

// The list is created on the first append, so it stays NULL until a field exists. The returned
// field belongs to the list, which releases it through the callback given to pbuf_create.
rfc822_headerfield_t *rfc822_addfield(pbuf_t **list, const char *key, const char *value) {
    if (!list) return nullptr;
    xlog(XLOG_DEBUG, "%s: Adding key `%s' -> `%s'\n", __func__, key ? key : "", value ? value : "");
    rfc822_headerfield_t *field =
        (rfc822_headerfield_t *)zot_calloc(1, sizeof(rfc822_headerfield_t));
    if (!field) return nullptr;
    vbuf_init0(&field->key);
    vbuf_init0(&field->value);
    if (key) vbuf_append(&field->key, key);
    if (value) vbuf_append(&field->value, value);
    if (!*list) *list = pbuf_create(4, 8, rfc822_headerfield_free_obj);
    pbuf_append(*list, field);
    return field;
}

void rfc822_headerfield_free(rfc822_headerfield_t *field) {
    if (!field) return;
    vbuf_freeptr(&field->key);
    vbuf_freeptr(&field->value);
    zot_free(field);
}

void rfc822_headerfield_free_obj(void *field) {
    rfc822_headerfield_free((rfc822_headerfield_t *)field);
}

// Case is ignored and the first match wins, so later duplicates are reached only by walking the
// list.
rfc822_headerfield_t *rfc822_findheader(const pbuf_t *list, const char *name) {
    if (!list || !name) return nullptr;
    for (int i = 0; i < list->used; i++) {
        rfc822_headerfield_t *f = (rfc822_headerfield_t *)list->ptr[i];
        if (f && strcasecmp(vbuf_notnull(&f->key), name) == 0) return f;
    }
    return nullptr;
}

// A NULL or empty name selects the first field present, whatever its key.
rfc822_headerfield_t *rfc822_findheaderornull(const pbuf_t *list, const char *name) {
    if (!list) return nullptr;
    if (name && *name) return rfc822_findheader(list, name);
    for (int i = 0; i < list->used; i++)
        if (list->ptr[i]) return (rfc822_headerfield_t *)list->ptr[i];
    return nullptr;
}

// NULL comes back for a failure and also for a block with no fields; the caller cannot tell them
// apart by the result.
pbuf_t *rfc822_readheaders(FaxData *FD, deadline_t *deadline) {
    pbuf_t *list = nullptr;
    std::string field, line;
    bool have = false;
    size_t total = 0;
    int fields = 0;
    auto fail = [&](const char *why) -> pbuf_t * {
        if (why) xlog(XLOG_WARNING, "%s: %s\n", "rfc822_readheaders", why);
        pbuf_free(list);
        return nullptr;
    };
    for (;;) {
        line.clear();
        char piece[1024];
        for (;;) {
            int r = fd_read_line(FD, piece, (int)sizeof piece, deadline);
            if (r < 0) return fail(nullptr);
            line.append(piece, (size_t)r);
            if (line.size() > RFC822_MAXFIELDLEN) return fail("header line too long, refused");
            // A completely filled piece means the line goes on: 2500 bytes are gathered as 1024,
            // 1024 and 452.
            if (r < (int)sizeof piece) break;
        }
        // A line of at most one byte ends the block, as does a read that returns 0 at its start.
        if (line.size() < 2) break;
        total += line.size();
        if (total > RFC822_MAXHEADERLEN) return fail("header block too long, refused");
        // A folded line keeps its leading blank when joined. Without a field to continue, it
        // starts one itself.
        if (have && (line[0] == ' ' || line[0] == '\t')) {
            field += line;
            if (field.size() > RFC822_MAXFIELDLEN) return fail("header field too long, refused");
            continue;
        }
        // A field is stored only once the next one begins, because folded lines may still extend
        // it; the last is therefore stored after the loop.
        if (have) complete_field(&list, field);
        if (++fields > RFC822_MAXFIELDS) return fail("too many header fields, refused");
        field = line;
        have = true;
    }
    if (have) complete_field(&list, field);
    return list;
}

// The time is written in GMT whatever local says. For tm_wday 1, tm_mday 1, tm_mon 0 and tm_year
// 124 the text starts "Mon, 01 Jan 2024".
void smtp_append_date(vbuf_t *vbuf, int local) {
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    (void)local;
    time_t now = xgettime2(nullptr, nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7],
             tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    vbuf_append(vbuf, buf);
}

}  // extern "C"
