// The connector event log ("connector.<name>", SQL table connectorlog) and the PDU log
// ("pdu.<name>", SQL table pdulog), and the level test every connector log line passes.
#include <errno.h>
#include <string.h>
#include <sys/time.h>

#include <cstddef>
#include <mutex>
#include <vector>

#include "connectors/connector-build.h"
#include "connectors/connector-log.h"
#include "connectors/connector-split.h"
#include "connectors/connector.h"
#include "connectors/connector-logline.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/memory.h"
#include "foundation/vbufenc.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/kuvd.h"
#include "stores/db.h"

// Turns connector events and PDU traffic into log file lines and, where configured, SQL rows. A
// caller makes a record with logdata_create2 and gives it up to connector_log, directly or through
// connector_log_qepdu and connector_log_qe, which first attach the message. connector_log tests
// the level, has logdata_printon build the line, writes it, and may then call logdata_savedb,
// which reuses the line head that printing left in the record. The PDU side is separate:
// connector_logpdu says which outputs are wanted, and the connection and SQL writers follow that
// answer. Levels and flags are read from the connector shared by its instances.
extern "C" const char *const connectorevents[16] = {
    "CONNECT",  "DISCONNECT", "LOGIN",  "LOGOUT", "SEND",   "RECEIVE", "TRUNCATE", "REJECT",
    "EXECFAIL", "MAXFAIL",    "EXPIRE", "FILTER", "PLUGIN", "PACKET",  "QUERY",    "DELETE"};

namespace {

// An event record carries a 1 KB inline buffer, just above what the allocator keeps per
// thread for quick reuse; one is made for every event line, so freed records are kept for the
// next event instead.
struct event_records;
using logdata_stock = ReuseStock<event_records, 16, 64>;

// Values that are bytes rather than text go into the line as hexadecimal.
bool is_hex_key(int key) {
    // QRP_KEY_MESSAGE is absent because print_option_cb gives it a branch of its own, with a
    // length limit. A key added here also leaves the quick path of append_numbered, which copies
    // bytes unchanged.
    switch (key) {
        case QRP_KEY_UDH:
        case QRP_KEY_KEYWORD:
        case QRP_KEY_REFERENCES:
        case QRP_KEY_QUOTEDREPLY:
        case QRP_KEY_ITSSESSIONINFO:
        case QRP_KEY_XSER_EXTRA:
        case QRP_KEY_SMPP_PDU_HEADER:
        case QRP_KEY_SMPP_PDU_BODY:
        case QRP_KEY_SMPP_DLR_TEXT:
        case QRP_KEY_ORIGINAL_UDH:
        case QRP_KEY_HTTP_HEADERS:
            return true;
    }
    return false;
}

// A literal's bytes without measuring them again.
template <size_t N>
void append_lit(vbuf_t *v, const char (&s)[N]) {
    // N counts the literal's closing zero, so N - 1 bytes are appended. An array that is not
    // filled up to its end would be copied with its padding.
    vbuf_append2(v, s, static_cast<int>(N - 1));
}

// Bounds an event number to the 16 names of connectorevents. For -1 the line is printed without an
// event word, and connector_log writes no SQL row.
int eventindex(int event) {
    return (event >= 0 && event < 16) ? event : -1;
}

// What print_option_cb needs besides the option, passed through the void pointer of
// qe_foreach_option. logmessage is the greatest number of message bytes to print, and 0 or less
// leaves the message out; lognames selects keywords instead of three-digit keys.
struct print_arg {
    connectorchild_t *cc;
    QE *qe;
    vbuf_t *line;
    int logmessage;
    int lognames;
};

// " NNN:value" in one step: the common item of a line, a value under its three-digit key.
// A line with a length limit takes the general appends, which cut at the limit.
bool append_numbered(vbuf_t *line, int key, const char *v, int len) {
    // Nothing has been written when this returns false, so the caller can print the same item
    // again the general way. The 5 extra bytes are the space, three digits and colon: key 17 with
    // value "50" becomes " 017:50", 7 bytes.
    if (line->maxlen || key < 0 || key > 999 || vbuf_ensure(line, len + 5) != 0) return false;
    // Taken after vbuf_ensure, since making room may move the buffer.
    char *p = line->ptr + line->len;
    p[0] = ' ';
    p[1] = static_cast<char>('0' + key / 100);
    p[2] = static_cast<char>('0' + key / 10 % 10);
    p[3] = static_cast<char>('0' + key % 10);
    p[4] = ':';
    memcpy(p + 5, v, static_cast<size_t>(len));
    line->len += static_cast<uint32_t>(len) + 5;
    // The terminator lies outside len; connector_log later passes line.ptr on as a C string.
    line->ptr[line->len] = 0;
    return true;
}

// Prints one option as a space, the key or keyword, a colon and the value. Closing zero bytes are
// cut from the value first, and an option with nothing left is skipped entirely, key included.
void print_option_cb(qrp_option_t *option, void *arg) {
    auto *a = static_cast<print_arg *>(arg);
    int key = option->key;
    // A relayed login carries the client's password: it never goes to a log.
    if (key == QRP_KEY_HEADER || key == QRP_KEY_MESSAGE_NOT_PERSISTED || key == QRP_KEY_PASSWORD)
        return;
    if (key == QRP_KEY_MESSAGE && a->logmessage <= 0) return;
    const char *v = option->vbuf.ptr;
    int len = static_cast<int>(option->vbuf.len);
    while (len > 0 && v[len - 1] == '\0') len--;
    if (!v || len <= 0) return;
    vbuf_t *line = a->line;
    // The quick path takes plain values under numeric keys. Messages, custom options and byte
    // values need the conversions below, and a refusal by append_numbered falls through to the
    // same general code.
    if (!a->lognames && key != QRP_KEY_MESSAGE && key != QRP_KEY_CUSTOM_OPTION &&
        !is_hex_key(key) && append_numbered(line, key, v, len))
        return;
    vbuf_appendbyte(line, ' ');
    const char *kw = a->lognames ? qrp_getkeyword(key) : nullptr;
    if (kw)
        vbuf_append(line, kw);
    else
        vbuf_appendint0(line, key, 3);
    vbuf_appendbyte(line, ':');
    if (key == QRP_KEY_MESSAGE) {
        // The byte count is the smallest of the stated message length, the connector's limit and
        // the bytes present, and at least 0. With a limit of 20 and a 50-byte message, 20 bytes
        // are printed in hexadecimal, followed by " 017:50", so the full length stays visible when
        // the text is cut.
        int msglen = qe_option_getint(a->qe, QRP_KEY_MESSAGELEN, len);
        int n = msglen < a->logmessage ? msglen : a->logmessage;
        if (n > len) n = len;
        if (n < 0) n = 0;
        vbuf_appendhex2(line, v, n);
        vbuf_append(line, " 017:");
        vbuf_appendint(line, msglen);
    } else if (key == QRP_KEY_CUSTOM_OPTION) {
        // The first byte holds the length of the name, and the value follows the name: 3, "foo",
        // "bar" prints foo=bar. A length beyond the data is cut to what is there; with 4 bytes in
        // all and a first byte of 9, the name takes 3 bytes and the value is empty.
        int nlen = static_cast<unsigned char>(v[0]);
        if (nlen + 1 > len) nlen = len - 1;
        vbuf_append2(line, v + 1, nlen);
        vbuf_appendbyte(line, '=');
        vbuf_appendurldata2(line, v + 1 + nlen, len - 1 - nlen);
    } else if (is_hex_key(key)) {
        vbuf_appendhex2(line, v, len);
    } else {
        vbuf_append2(line, v, len);
    }
}

// An SQL column of the connector log: its name is the option keyword in lower case.
const qrp_colinfo_t *logcolumn(int key) {
    // The table is looked up once, at the first call, and the result is kept for the life of the
    // process, even when it is null. In that case no key has a column.
    static const tableinfo_t *table = tableinfo_find("CONNECTORLOG");
    return table ? tableinfo_findcol(table, key) : nullptr;
}

// Adds a name to the column list, with a comma unless it is the first. Callers add the matching
// value straight after, because SQL pairs names and values by position.
void append_colname(vbuf_t *cols, int key) {
    const char *kw = qrp_getkeyword(key);
    if (!kw) return;
    if (cols->len > 0) vbuf_appendbyte(cols, ',');
    vbuf_append_lower(cols, kw, static_cast<int>(strlen(kw)));
}

// An INSERT under construction: cols and vals grow in step, so the nth name belongs to the nth
// value. The handle is needed while the values are built, since quoting is done through it.
struct sqlrow {
    DBH *dbh;
    vbuf_t cols;
    vbuf_t vals;
};

// Must come before the value is appended: the test for an empty list is what keeps a comma from
// leading it.
void row_sep(sqlrow *r) {
    if (r->vals.len > 0) vbuf_appendbyte(&r->vals, ',');
}

}  // namespace

extern "C" {

// Returns a record that the caller owns until it passes it to connector_log or logdata_free. The
// reason pointer is stored without copying the text, so the text must outlive the record.
logdata_t *logdata_create2(int flags, int errorcode, const char *reason) {
    auto *d = static_cast<logdata_t *>(logdata_stock::take());
    if (d) {
        // A reused record still holds its last event. Everything before notedata is cleared, while
        // the 1 KB buffer itself only gets a new terminator, which avoids wiping it for each
        // event.
        memset(d, 0, offsetof(logdata_t, notedata));
        d->notedata[0] = 0;
    } else {
        d = static_cast<logdata_t *>(zot_calloc(1, sizeof(logdata_t)));
    }
    d->flags = flags;
    d->errcode = errorcode;
    d->reason = reason;
    vbuf_initbuf(&d->notebuf, d->notedata, sizeof(d->notedata));
    return d;
}

logdata_t *logdata_create1(int flags, int errorcode) {
    return logdata_create2(flags, errorcode, nullptr);
}

// Releases what the record owns, the udhbuf and any storage of notebuf, before the record goes
// back to the stock. The reason, qe and qepdu are borrowed and left alone.
void logdata_free(logdata_t *data) {
    if (!data) return;
    vbuf_destroy_ptr(&data->udhbuf);
    vbuf_freeptr(&data->notebuf);
    logdata_stock::give(data);
}

// Without a connector both levels are reported as 1. dlrlevel may be null when the caller wants
// just the general level.
int connector_get_loglevels(connector_t *connector, int *dlrlevel) {
    if (!connector) {
        if (dlrlevel) *dlrlevel = 1;
        return 1;
    }
    // Every log line of every instance thread asks this, most of them to be dropped: the
    // levels are read whole without the connector's lock, which the threads would otherwise
    // pass back and forth for each line.
    if (dlrlevel) *dlrlevel = __atomic_load_n(&connector->dlr_loglevel, __ATOMIC_RELAXED);
    return __atomic_load_n(&connector->loglevel, __ATOMIC_RELAXED);
}

int connector_logcheck(connector_t *connector, int flags) {
    return connector_log_wanted(connector, flags);
}

// Takes a void pointer so that it can serve as the level callback of xlog_cb2. Without a connector
// child it answers 1, meaning the line is wanted.
int connectorchild_logcheck(void *obj, int flags) {
    auto *cc = static_cast<connectorchild_t *>(obj);
    if (!cc) return 1;
    return connector_logcheck(cc->connector, flags);
}

// Formats a single option by the rules of a full event line. Without a connector the message limit
// is 0, so a message option prints nothing.
void logdata_print_option(connectorchild_t *cc, QE *qe, qrp_option_t *option, vbuf_t *line) {
    connector_t *c = cc ? cc->connector : nullptr;
    print_arg a{cc, qe, line, c ? c->logmessage : 0,
                c ? (connector_getflags(c, CONNECTOR_FLAGS3) & CONNECTOR_FLAG3_LOG_NAMES) != 0 : 0};
    print_option_cb(option, &a);
}

// Builds the line in two parts: a head with time, instance, event, result and bracketed items,
// then the options of the message. It also fills data->notebuf, so it has to run before
// logdata_savedb.
void logdata_printon(connectorchild_t *cc, logdata_t *data, int event, const char *timebuf,
                     vbuf_t *line) {
    vbuf_append(line, timebuf ? timebuf : "");
    append_lit(line, " (");
    vbuf_appendint(line, cc ? cc->instance : -1);
    append_lit(line, ") ");
    int ix = eventindex(event);
    if (ix >= 0) vbuf_append(line, connectorevents[ix]);
    if (data->flags & LOGDATA_FLAG_OK)
        append_lit(line, " OK");
    else
        append_lit(line, " ERR");

    // The words appear in the order of this table, not in that of the bit values.
    static const struct {
        int bit;
        const char *word;
    } items[] = {{LOGDATA_FLAG_BEGIN, "begin"},
                 {LOGDATA_FLAG_END, "end"},
                 {LOGDATA_FLAG_QUERY, "query"},
                 {LOGDATA_FLAG_DELETE, "delete"},
                 {LOGDATA_FLAG_MODIFY, "modify"},
                 {LOGDATA_FLAG_DLR, "dlr"},
                 {LOGDATA_FLAG_NOTIFICATION, "notification"},
                 {LOGDATA_FLAG_ORPHANED, "orphaned"}};
    int nitems = 0;
    // The first item opens the bracket and later ones add a comma, so OK with begin and dlr gives
    // " OK (begin,dlr)". With no items at all, neither bracket is written.
    auto open_item = [&]() { vbuf_append(line, nitems++ == 0 ? " (" : ","); };
    for (auto &it : items) {
        if (!(data->flags & it.bit)) continue;
        open_item();
        vbuf_append(line, it.word);
    }
    if (data->qepdu) {
        open_item();
        vbuf_append(line, "pdu=");
        vbuf_appendint(line, data->qepdu->seqno);
        vbuf_appendbyte(line, '/');
        vbuf_appendint(line, qe_option_getint(data->qe, QRP_KEY_PDUSEQMAX, 0));
    }
    bool has_reason = data->reason && data->reason[0];
    // A failure shows its code even without a reason: code 8 gives info="8". A success gets this
    // item when a reason is set.
    if (has_reason || !(data->flags & LOGDATA_FLAG_OK)) {
        open_item();
        vbuf_append(line, "info=\"");
        vbuf_appendint(line, data->errcode);
        if (has_reason) {
            vbuf_appendbyte(line, ' ');
            vbuf_append(line, data->reason);
        }
        vbuf_appendbyte(line, '"');
    }
    if (nitems > 0) vbuf_appendbyte(line, ')');

    // Keeps the head before any options are added. It becomes the SQL reason column, which
    // therefore holds no message content.
    vbuf_init(&data->notebuf);
    vbuf_appendbuf(&data->notebuf, line);

    if (data->qe) {
        connector_t *c = cc ? cc->connector : nullptr;
        print_arg a{
            cc, data->qe, line, c ? c->logmessage : 0,
            c ? (connector_getflags(c, CONNECTOR_FLAGS3) & CONNECTOR_FLAG3_LOG_NAMES) != 0 : 0};
        qe_foreach_option(data->qe, print_option_cb, &a);
    }
    vbuf_appendbyte(line, '\n');
}

// Each append writes the column name and its quoted value when the connector log table has
// a column for the key; a text of length 0 or less writes nothing.
static void logdata_append_sql_int(sqlrow *r, int key, int64_t value) {
    const qrp_colinfo_t *col = logcolumn(key);
    if (!col) return;
    qrp_option_t o;
    // A 64-bit column receives the value whole; for other column types it is narrowed to 32 bits.
    // The column's own type then decides the quoting.
    if (col->valuetype == QRP_TYPE_INT64)
        qrp_option_init_with_key(&o, key), qrp_option_setint64(&o, value);
    else
        qrp_option_init_int(&o, key, static_cast<int32_t>(value));
    append_colname(&r->cols, key);
    row_sep(r);
    db_appendquoted(r->dbh, &r->vals, &o, col->valuetype);
    qrp_option_clear(&o);
}

// Takes an explicit length, so the text needs no terminator. Skipping an empty text drops both
// name and value, which keeps the two lists in step.
static void logdata_append_sql_str(sqlrow *r, int key, const char *text, int len) {
    const qrp_colinfo_t *col = logcolumn(key);
    if (!col || !text || len <= 0) return;
    qrp_option_t o;
    qrp_option_init_string(&o, key, text, len);
    append_colname(&r->cols, key);
    row_sep(r);
    db_appendquoted(r->dbh, &r->vals, &o, col->valuetype);
    qrp_option_clear(&o);
}

static void logdata_append_sql_time(sqlrow *r, int key, time_t t) {
    const qrp_colinfo_t *col = logcolumn(key);
    if (!col) return;
    qrp_option_t o;
    qrp_option_init_time(&o, key, t);
    append_colname(&r->cols, key);
    row_sep(r);
    db_appendquoted(r->dbh, &r->vals, &o, col->valuetype);
    qrp_option_clear(&o);
}

static void logdata_append_sql_vbuf(sqlrow *r, int key, const vbuf_t *buf) {
    if (!buf) return;
    logdata_append_sql_str(r, key, buf->ptr, static_cast<int>(buf->len));
}

static void append_option_cb(qrp_option_t *option, void *arg) {
    auto *r = static_cast<sqlrow *>(arg);
    // Apart from the password, the keys that return at once are those logdata_savedb fills from
    // the record and the connector child. Writing them here too would name a column twice in the
    // INSERT.
    switch (option->key) {
        case QRP_KEY_SCTS:
        case QRP_KEY_REMOTEIP:
        case QRP_KEY_SMSCOP:
        case QRP_KEY_RETCODE:
        case QRP_KEY_CONNECTOR:
        case QRP_KEY_INSTANCE:
        case QRP_KEY_REASON:
        case QRP_KEY_PASSWORD:
            return;
        case QRP_KEY_MESSAGE:
            // The text itself is never stored, only its length.
            logdata_append_sql_int(r, QRP_KEY_MESSAGELEN, static_cast<int64_t>(option->vbuf.len));
            return;
        case QRP_KEY_MESSAGELEN:
            return;  // written with MESSAGE
    }
    const qrp_colinfo_t *col = logcolumn(option->key);
    if (!col) return;
    append_colname(&r->cols, option->key);
    row_sep(r);
    db_appendquoted(r->dbh, &r->vals, option, col->valuetype);
}

// Inserts one row for an event. The caller keeps the record, and nothing is reported back: without
// a default profile, a connector or a database handle it simply returns.
void logdata_savedb(connectorchild_t *cc, logdata_t *data, int event, time_t now) {
    if (!globalprofile || !cc || !cc->connector) return;
    DBH *dbh = dbh_fetch(globalprofile);
    if (!dbh) return;
    sqlrow r;
    r.dbh = dbh;
    vbuf_init0(&r.cols);
    vbuf_init0(&r.vals);
    logdata_append_sql_int(&r, QRP_KEY_INSTANCE, cc->instance);
    logdata_append_sql_int(&r, QRP_KEY_RETCODE, data->errcode);
    logdata_append_sql_int(&r, QRP_KEY_SMSCOP, event);
    logdata_append_sql_time(&r, QRP_KEY_SCTS, now);
    const char *name = cc->connector->name;
    logdata_append_sql_str(&r, QRP_KEY_CONNECTOR, name, name ? static_cast<int>(strlen(name)) : 0);
    if (cc->remoteip)
        logdata_append_sql_str(&r, QRP_KEY_REMOTEIP, cc->remoteip,
                               static_cast<int>(strlen(cc->remoteip)));
    // Filled by logdata_printon. If the line was not printed first, this buffer is empty and the
    // reason column is left out.
    logdata_append_sql_vbuf(&r, QRP_KEY_REASON, &data->notebuf);
    if (data->qe) qe_foreach_option(data->qe, append_option_cb, &r);
    if (data->qepdu) logdata_append_sql_int(&r, QRP_KEY_PDUSEQ, data->qepdu->seqno);

    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "INSERT INTO ");
    db_appendtablename(&sql, "connectorlog");
    vbuf_append(&sql, " (");
    vbuf_appendbuf(&sql, &r.cols);
    vbuf_append(&sql, ") VALUES (");
    vbuf_appendbuf(&sql, &r.vals);
    vbuf_appendbyte(&sql, ')');
    dbh_run_sql(dbh, &sql);
    dbh_release_ptr(&dbh);
    vbuf_freeptr(&sql);
    vbuf_freeptr(&r.cols);
    vbuf_freeptr(&r.vals);
}

// Takes over the record and frees it on each path, whether the line is written or dropped, so the
// caller must not touch it afterwards. A higher level number means more detail: a connector at
// level 3 drops a line of level 4.
void connector_log(int level, int event, connectorchild_t *cc, logdata_t *data) {
    if (!data) return;
    connector_t *c = cc ? cc->connector : nullptr;
    /* A driver library may keep its connector out of the event log (set-up flag 4). */
    bool quiet = c && c->protodriver && (c->protodriver->flags & PROTODRIVER_FLAG_NOLOG);
    if (!c || quiet || connector_get_loglevels(c, nullptr) < level) {
        logdata_free(data);
        return;
    }
    char timebuf[LOG_TIMEBUF_SIZE];
    time_t now = 0;
    // The time is read once, so the file line and the SQL row of an event agree.
    log_gettime(timebuf, &now);
    char area[2048];
    vbuf_t line;
    vbuf_initbuf(&line, area, sizeof(area));
    logdata_printon(cc, data, event, timebuf, &line);
    xlogconnector(XLOG_FAC_CONNECTOR | level, c->name, c->rotate_params, line.ptr, now);
    int ix = eventindex(event);
    // Each event has the bit of its index in the mask: RECEIVE has index 5 and so bit 0x20. Since
    // the level test came earlier, a line dropped there reaches neither the file nor the table.
    if (globalprofile && ix >= 0 && (c->logdb_mask & (1 << ix)))
        logdata_savedb(cc, data, event, now);
    logdata_free(data);
    vbuf_freeptr(&line);
}

// Attaches the message and derives the record's flags from its type, then logs at info level.
// Other types add no flag. As in connector_log, the record is used up here, also for the type that
// is not logged.
void connector_log_qe(connectorchild_t *cc, int event, QE *qe, logdata_t *data) {
    if (!data) return;
    data->qe = qe;
    switch (qe_option_getint(qe, QRP_KEY_MSGTYPE, 0)) {
        case 5:  // DLR
            data->flags |= LOGDATA_FLAG_DLR;
            break;
        case 15:  // QUERY_RESP
            data->flags |= LOGDATA_FLAG_QUERY;
            break;
        case 16:  // DELETE_RESP
            data->flags |= LOGDATA_FLAG_DELETE;
            break;
        case 17:  // MODIFY
            data->flags |= LOGDATA_FLAG_MODIFY;
            break;
        case 20:  // TUNNEL_DLR: never in the event log
            logdata_free(data);
            return;
    }
    connector_log(XLOG_INFO, event, cc, data);
}

// Links the record to one PDU of a message, which makes logdata_printon add an item such as
// pdu=1/3: its sequence number and the message's PDU count, or 0 if that option is missing.
void connector_log_qepdu(connectorchild_t *cc, qepdu_t *pdu, logdata_t *data) {
    if (!data) return;
    data->qepdu = pdu;
    connector_log_qe(cc, CONNECTOR_EVENT_SEND, pdu ? pdu->qe : nullptr, data);
}

// Returns a bit mask: 1 for the log file, 2 for the SQL table, 3 for both and 0 for neither. The
// file is wanted when the level is above info or the connector's flag asks for it.
int connector_logpdu(connectorchild_t *cc) {
    connector_t *c = cc ? cc->connector : nullptr;
    if (!c) return 0;
    int want = 0;
    if (connector_get_loglevels(c, nullptr) > XLOG_INFO ||
        (connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_PDULOG))
        want |= 1;
    if (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_PDULOGDB) {
        if (globalprofile) {
            want |= 2;
        } else {
            // Said once per configuration: the flag stays off until the next one sets it.
            CLOG(cc, XLOG_WARNING, "%s: %s LOGPDUDB requires a default DB profile\n", __func__,
                 ccname(cc));
            // Clearing a bit reads and rewrites the whole flag word, so the lock is held to keep a
            // concurrent change to another bit from being lost.
            mutex_guard_t g(c->flaglock);
            c->flags2 &= ~CONNECTOR_FLAG2_PDULOGDB;
        }
    }
    return want;
}

// Writes one PDU row, stamped with local time to the second and the milliseconds in a column of
// their own. A negative trn or status means there is none, and its column is left out.
void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const char *operation, const char *pdu) {
    if (!globalprofile || !cc || !cc->connector) return;
    DBH *dbh = dbh_fetch(globalprofile);
    if (!dbh) return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm);
    char created[32];
    strftime(created, sizeof created, "%Y-%m-%d %H:%M:%S", &tm);

    // Every value goes through the driver's quoting, so a name or text with quotes or
    // backslashes is stored as given and cannot change the statement.
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, "INSERT INTO ");
    db_appendtablename(&sql, "pdulog");
    vbuf_append(&sql, " (created,msecs,rw,connector,instance,operation");
    // These two tests are repeated in the same order in the value list below. Both places must
    // change together, or values would land under the wrong columns.
    if (trn >= 0) vbuf_append(&sql, ",trn");
    if (status >= 0) vbuf_append(&sql, ",status");
    vbuf_append(&sql, ",pdu) VALUES (");
    db_appendstring(dbh, &sql, created);
    vbuf_appendbyte(&sql, ',');
    // Microseconds are cut, not rounded: 123999 gives 123.
    vbuf_appendint(&sql, static_cast<long>(tv.tv_usec / 1000));
    vbuf_appendbyte(&sql, ',');
    db_appendstring(dbh, &sql, incoming ? "R" : "W");
    vbuf_appendbyte(&sql, ',');
    db_appendstring(dbh, &sql, cc->connector->name ? cc->connector->name : "");
    vbuf_appendbyte(&sql, ',');
    vbuf_appendint(&sql, cc->instance);
    vbuf_appendbyte(&sql, ',');
    db_appendstring(dbh, &sql, operation ? operation : "");
    if (trn >= 0) {
        vbuf_appendbyte(&sql, ',');
        vbuf_appendint(&sql, trn);
    }
    if (status >= 0) {
        vbuf_appendbyte(&sql, ',');
        vbuf_appendint(&sql, status);
    }
    vbuf_appendbyte(&sql, ',');
    db_appendstring(dbh, &sql, pdu ? pdu : "");
    vbuf_appendbyte(&sql, ')');
    dbh_run_sql(dbh, &sql);
    dbh_release_ptr(&dbh);
    vbuf_freeptr(&sql);
}

static void append_address(vbuf_t *out, const char *remoteip, const char *sockaddr,
                           const char *port) {
    // A colon marks an IPv6 address, which is bracketed so that its own colons cannot be confused
    // with the one before the port.
    if (strchr(remoteip, ':')) {
        vbuf_appendbyte(out, '[');
        vbuf_append(out, remoteip);
        vbuf_appendbyte(out, ']');
    } else {
        vbuf_append(out, remoteip);
    }
    if (port && *port) {
        vbuf_appendbyte(out, ':');
        vbuf_append(out, port);
    }
    // The second address is added when it differs from the first, so an equal pair is not printed
    // twice.
    if (sockaddr && *sockaddr && strcmp(sockaddr, remoteip) != 0) {
        vbuf_append(out, " at ");
        vbuf_append(out, sockaddr);
    }
}

static void append_error(vbuf_t *out, int error) {
    // The sign tells the two kinds of error apart: -111 prints "errno 111", while 8 prints "QRP
    // error 8".
    if (error <= 0) {
        vbuf_append(out, "errno ");
        vbuf_appendint(out, error < 0 ? -error : 0);
    } else {
        vbuf_append(out, "QRP error ");
        vbuf_appendint(out, error);
    }
}

static void append_tls_and_thread(vbuf_t *out, const char *tlsversion) {
    if (tlsversion && *tlsversion) {
        vbuf_append(out, ", using SSL protocol `");
        vbuf_append(out, tlsversion);
        vbuf_appendbyte(out, '\'');
    }
    vbuf_append(out, ", handled by thread ");
    pthread_t self = pthread_self();
    // pthread_t is an opaque type whose size depends on the platform. Up to 8 of its bytes are
    // copied over zeros and printed in memory order, so on a little-endian machine the lowest byte
    // comes first.
    unsigned char bytes[8] = {0};
    memcpy(bytes, &self, sizeof(self) < sizeof(bytes) ? sizeof(self) : sizeof(bytes));
    vbuf_appendhex2(out, reinterpret_cast<const char *>(bytes), 8);
}

// Composes one sentence about a connection being made, refused or ended, and sends it to the
// outputs connector_logpdu asks for. Other events are ignored, and for a disconnect the error
// argument is not used.
void connector_logpdu_connection(connectorchild_t *cc, int event, int incoming, int error,
                                 const char *remoteip, const char *sockaddr, const char *port,
                                 const char *tlsversion) {
    if (event != CONNECTOR_EVENT_CONNECT && event != CONNECTOR_EVENT_DISCONNECT) return;
    int want = connector_logpdu(cc);
    // Past this point cc and its connector are known to exist, because connector_logpdu returns 0
    // without them. The code below uses both unchecked.
    if (!want) return;
    bool addr = remoteip && *remoteip;
    vbuf_t text;
    vbuf_init0(&text);
    if (event == CONNECTOR_EVENT_DISCONNECT) {
        vbuf_append(&text, "Disconnected");
        if (addr) {
            vbuf_append(&text, " from ");
            append_address(&text, remoteip, sockaddr, port);
        }
    } else if (incoming) {
        vbuf_append(&text, "Incoming connection");
        if (addr) {
            vbuf_append(&text, " from ");
            append_address(&text, remoteip, sockaddr, port);
        }
        if (error) {
            vbuf_append(&text, " rejected with ");
            append_error(&text, error);
        } else {
            vbuf_append(&text, " accepted");
            append_tls_and_thread(&text, tlsversion);
        }
    } else if (error) {
        vbuf_append(&text, "Connection");
        if (addr) {
            vbuf_append(&text, " to ");
            append_address(&text, remoteip, sockaddr, port);
        }
        vbuf_append(&text, " failed with ");
        append_error(&text, error);
    } else {
        vbuf_append(&text, "Connected");
        if (addr) {
            vbuf_append(&text, " to ");
            append_address(&text, remoteip, sockaddr, port);
        }
        append_tls_and_thread(&text, tlsversion);
    }
    if (want & 1)
        xlog_cb2(connectorchild_logcheck, cc, cc->connector->name, XLOG_FAC_PDU | XLOG_INFO,
                 "%s %s\n", ccname(cc), text.ptr);
    // The sentence goes into the operation column with an empty PDU text; the two -1 values leave
    // out trn and status, which a connection does not have.
    if (want & 2) connector_logpdu_db(cc, 0, -1, -1, text.ptr, "");
    vbuf_freeptr(&text);
}

}  // extern "C"
