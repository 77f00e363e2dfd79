// The legacy queue file "queues.dat" (and spool files in its format): entries of "key value"
// lines separated by empty lines, read once and deleted.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "connectors/connectorqueue.h"
#include "connectors/qeutil.h"
#include "foundation/log.h"
#include "foundation/periodic.h"
#include "foundation/regexp.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "stores/dirinfo.h"

namespace {

// Hex digits in pairs; an odd count gives nothing. The buffer grows with the value, so a
// value of any length is kept whole.
void hex_value(const char *hex, size_t len, vbuf_t *out) {
    vbuf_init(out);
    if (len % 2) return;
    // One byte beyond the decoded data is asked for, because the terminator below is written at
    // index n. The six digits 48656C decode to three bytes and need room for four.
    vbuf_ensure(out, (int)(len / 2) + 1);
    int n = hex_decode2(hex, vbuf_ensuredptr(out, (int)(len / 2) + 1), (int)len);
    out->len = (uint32_t)n;
    out->ptr[n] = 0;
}

// Succeeds only when the whole text is one number, so "17" gives 17 while "17x" and the empty
// string give false and leave value untouched.
bool whole_int(const char *s, int32_t *value) {
    if (!*s) return false;
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise be taken for this call's.
    errno = 0;
    long long v = strtoll(s, &end, 10);
    if (errno || *end) return false;
    // The two extremes are what an overflowing reader gives, so they stay texts.
    if (v <= INT32_MIN || v >= INT32_MAX) return false;
    *value = (int32_t)v;
    return true;
}

// Picks the storage for one line by its key: text, decoded hex, user data header, message body,
// or, for other keys, a number where the value is one.
void add_value(QE *qe, int key, const char *value, vbuf_t *scratch) {
    size_t len = strlen(value);
    switch (key) {
        case QRP_KEY_ID:
            qe_option_replace(qe, key, value);
            return;
        case QRP_KEY_SOURCEADDR:
        case QRP_KEY_DESTADDR:
            // Addresses skip the number test at the end, since storing "00123" as an integer would
            // lose its leading zeros.
            qe_option_add(qe, key, value);
            return;
        case QRP_KEY_SOURCESUBADDRESS:
        case QRP_KEY_DESTSUBADDRESS:
        case QRP_KEY_HEADER:
        case QRP_KEY_KEYWORD:
        case QRP_KEY_ITSSESSIONINFO:
            // These values stand as hex in the file because it is read line by line. The decoded
            // bytes are added with their length, so a zero byte does not cut them short.
            hex_value(value, len, scratch);
            qe_option_add2(qe, key, vbuf_tostring(scratch), vbuf_length(scratch));
            return;
        case QRP_KEY_UDH: {
            hex_value(value, len, scratch);
            int consumed = 0;
            qe_update_udh(qe, vbuf_tostring(scratch), &consumed, vbuf_length(scratch), 0);
            return;
        }
        case QRP_KEY_MESSAGE:
            qe_set_message_from_hex(qe, value, (int)len);
            return;
        case QRP_KEY_MSGTYPE:
        case QRP_KEY_STATUS:
        case QRP_KEY_QPRIORITY:
            // Clears what the entry already holds under this key, so the value from the file takes
            // its place. The break then leads to the number-or-text step.
            qe_option_delete(qe, key);
            break;
        default:
            break;
    }
    int32_t v;
    if (whole_int(value, &v))
        qe_option_addint(qe, key, v);
    else
        qe_option_add(qe, key, value);
}

int finish(QE *qe, dirinfo_t *dirinfo) {
    (void)dirinfo;  // the spool walker counts the file itself
    // A negative result counts as zero, so an entry that fails to insert cannot lower the total of
    // the others.
    int r = queues_insert(qe);
    return r > 0 ? r : 0;
}

}  // namespace

extern "C" {

// Returns the number of entries inserted: 0 when the file cannot be opened, -1 when the line
// matcher cannot be set up.
int queues_loadfile(const char *dirname, const char *filename, dirinfo_t *dirinfo) {
    if (!filename) return 0;
    std::string path = dirname ? std::string(dirname) + "/" + filename : std::string(filename);
    if (path.size() > 4096) path.resize(4096);
    FILE *fp = fopen(path.c_str(), "r");
    if (!fp) {
        xlog(XLOG_DEBUG, "%s: No queues to load, file %s\n", __func__, path.c_str());
        return 0;
    }
    xlog(XLOG_DEBUG, "%s: Loading queue from `%s'\n", __func__, path.c_str());
    regexp_matcher_t matcher = {};
    if (matcher_init(&matcher, REGEXP_MATCHER_WORD_WORD) < 0) {
        fclose(fp);
        return -1;
    }
    vbuf_t line, scratch;
    vbuf_init0(&line);
    vbuf_init0(&scratch);
    QE *qe = nullptr;
    int count = 0;
    while (vbuf_gets(&line, fp) >= 0) {
        const char *text = vbuf_tostring(&line);
        // An empty line completes the entry being built. Further empty lines find qe null and do
        // nothing.
        if (vbuf_length(&line) == 0) {
            if (qe) count += finish(qe, dirinfo);
            qe = nullptr;
            continue;
        }
        if (matcher_match(&matcher, text) < 3) continue;
        int key = atoi(matcher_result(&matcher, 1));
        // The entry is created at its first usable line, so a block without one inserts nothing.
        if (!qe) qe = qe_create();
        add_value(qe, key, matcher_result(&matcher, 2), &scratch);
    }
    // The last entry need not be followed by an empty line.
    if (qe) count += finish(qe, dirinfo);
    fclose(fp);
    zot_unlink(path.c_str());
    matcher_destroy(&matcher);
    vbuf_freeptr(&line);
    vbuf_freeptr(&scratch);
    periodic_log("loaded message", "");
    return count;
}

void queues_load(void) {
    time_t start = get_timing_secs(nullptr);
    int n = queues_loadfile(kuvdir, "queues.dat", nullptr);
    std::string path = std::string(kuvdir ? kuvdir : ".") + "/queues.dat";
    zot_unlink(path.c_str());
    xlog(XLOG_DEBUG, "%s: Done in %ld seconds, %d entries\n", __func__,
         (long)(get_timing_secs(nullptr) - start), n);
}

}  // extern "C"
