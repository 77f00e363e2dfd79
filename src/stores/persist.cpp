/* Spool record lines, the spool walk with its loading and daily cleaning, and the XML
 * export file with its writer and reader. */
#include "connectors/connectorqueue.h"
#include "connectors/qeutil.h"
#include "stores/persist.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <deque>
#include <string>
#include <unordered_set>
#include <vector>

#include "connectors/connector.h"
#include "connectors/orphan.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/string.h"
#include "foundation/tree.h"
#include "foundation/util.h"
#include "foundation/vbufenc.h"
#include "messages/dlr-expire.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "services/kuvd.h"
#include "services/routelist.h"
#include "stores/dirinfo.h"
#include "stores/kwsession.h"
#include "stores/qe-db.h"
#include "stores/sat.h"

namespace {

// Writes "key: text" and a line feed, the form the parse functions below take apart: key "5" with
// "abc" gives "5: abc". The text is copied by length, so it need not end in a NUL.
void append_line(vbuf_t *buf, const char *key, const char *text, int len) {
    vbuf_append(buf, key);
    vbuf_append2(buf, ": ", 2);
    vbuf_append2(buf, text, len);
    vbuf_appendbyte(buf, '\n');
}

/* The key followed by ":" at the start of the line: the position after the colon, or NULL. */
const char *after_key_colon(const char *line, const char *key) {
    // A missing line or key counts as no match, so callers can pass on what they were given
    // without a check of their own.
    if (!line || !key) return nullptr;
    size_t klen = strlen(key);
    // Equal prefixes mean the line holds at least klen characters, so line[klen] is at worst its
    // closing NUL. The colon test keeps a short key from matching a longer one: key "1" fits "1:
    // x" but not "12: x", where a '2' stands at that place.
    if (strncmp(line, key, klen) != 0 || line[klen] != ':') return nullptr;
    return line + klen + 1;
}

/* The number two characters after the key; false when no digits stand there. */
bool parse_number(const char *line, const char *key, long long *out) {
    const char *p = after_key_colon(line, key);
    if (!p || *p == '\0') return false; /* the value starts one character further on */
    p++;
    char *end = nullptr;
    errno = 0;
    // Base 0 takes the notation from the digits: "42" is 42, "0x10" is 16 and "010" is 8. Text
    // after the digits is ignored, so "1: 12abc" yields 12.
    long long v = strtoll(p, &end, 0);
    // strtoll leaves end at the start when it found no digits; this tells "no number" from a
    // written 0, and *out is then left alone.
    if (end == p) return false;
    *out = v;
    return true;
}

// The encoding attribute is what element_bytes looks at when the record is read back, so its name
// and value must match there. The name goes out as it is, without escaping, so callers must pass a
// valid element name.
void open_child(vbuf_t *buf, const char *name, bool hex) {
    vbuf_append2(buf, " <", 2);
    vbuf_append(buf, name);
    if (hex) vbuf_append(buf, " encoding='hex'");
    vbuf_appendbyte(buf, '>');
}

void close_child(vbuf_t *buf, const char *name) {
    vbuf_append2(buf, "</", 2);
    vbuf_append(buf, name);
    vbuf_append2(buf, ">\n", 2);
}

// Common end of the string and buffer writers. Missing or empty text writes no element at all, so
// a reader can't tell an empty value from an absent one.
void text_child(vbuf_t *buf, const char *name, const char *text, int len) {
    if (!text || len <= 0) return;
    // The form is chosen for the whole value: one unfit byte turns all of it into hex. The two
    // bytes 'a' and 0x01 go out as 6101 under encoding='hex', while "a" alone stays readable text.
    bool hex = !persist_xml_safe(text, len);
    open_child(buf, name, hex);
    if (hex)
        vbuf_appendhex2(buf, text, len);
    else
        vbuf_appendcdata2(buf, text, len);
    close_child(buf, name);
}

}  // namespace

extern "C" {

// A negative len means the text ends at its NUL and is measured here. A len of 0 writes nothing,
// but a negative len with an empty string still writes a line with an empty value.
void persist_appendstring(vbuf_t *buf, const char *key, const char *text, int len) {
    if (!buf || !key || !text || len == 0) return;
    append_line(buf, key, text, len < 0 ? (int)strlen(text) : len);
}

// An empty buffer leaves no line, so the key is simply absent when the record is read.
void persist_appendvbuf(vbuf_t *buf, const char *key, const vbuf_t *value) {
    if (!buf || !key || !value || value->len == 0) return;
    append_line(buf, key, value->ptr, (int)value->len);
}

// Zero is written like any other number here, unlike in persist_appendxml_int, which leaves it
// out.
void persist_appendint(vbuf_t *buf, const char *key, int value) {
    if (!buf || !key) return;
    vbuf_append(buf, key);
    vbuf_append2(buf, ": ", 2);
    vbuf_appendint(buf, value);
    vbuf_appendbyte(buf, '\n');
}

// Returns 1 when the line carries the key, even with an empty value, and 0 otherwise. The space
// after the colon is required. Everything after it up to the NUL becomes the value, so a line feed
// still on the line would be part of it. With out NULL it only tests for the key.
int persist_parsestring(const char *line, const char *key, vbuf_t *out) {
    const char *p = after_key_colon(line, key);
    if (!p || *p != ' ') return 0;
    if (out) {
        vbuf_init(out);
        vbuf_append(out, p + 1);
    }
    return 1;
}

// On a mismatch or a value without digits it returns 0 and leaves *out as it was, so a caller can
// preset a default. The number is read in 64 bits and then cut to int.
int persist_parseint(const char *line, const char *key, int *out) {
    long long v;
    if (!parse_number(line, key, &v)) return 0;
    if (out) *out = (int)v;
    return 1;
}

// Same reading as persist_parseint, but the 64-bit value goes to time_t without passing through
// int.
int persist_parsetime(const char *line, const char *key, time_t *out) {
    long long v;
    if (!parse_number(line, key, &v)) return 0;
    if (out) *out = (time_t)v;
    return 1;
}

// Decides between readable text and hex in text_child. A NUL within the length is a control byte
// too and forces hex; a length of 0 passes.
int persist_xml_safe(const char *text, int len) {
    for (int i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        /* Tab, LF and CR travel as character references and come back as they were; no
         * other control byte is allowed in XML 1.0, and bytes from 0x80 would come back as
         * the UTF-8 form of their code point. */
        if (c >= 0x80) return 0;
        // The three whitespace controls are the only bytes below 0x20 let through; see the reason
        // above.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return 0;
    }
    return 1;
}

// Zero is left out to keep records short; a reader that finds no such element keeps the value its
// new record started with.
void persist_appendxml_int(vbuf_t *buf, const char *name, int value) {
    if (!buf || !name || value == 0) return;
    open_child(buf, name, false);
    vbuf_appendint(buf, value);
    close_child(buf, name);
}

// The 64-bit counterpart of persist_appendxml_int, with the same rule that 0 is not written.
void persist_appendxml_time(vbuf_t *buf, const char *name, int64_t value) {
    if (!buf || !name || value == 0) return;
    open_child(buf, name, false);
    vbuf_appendint64(buf, value);
    close_child(buf, name);
}

void persist_appendxml_string(vbuf_t *buf, const char *name, const char *text) {
    if (!buf || !name || !text) return;
    text_child(buf, name, text, (int)strlen(text));
}

// A NULL text or a length of 0 or less is caught in text_child, which then writes nothing.
void persist_appendxml_string_len(vbuf_t *buf, const char *name, const char *text, int len) {
    if (!buf || !name) return;
    text_child(buf, name, text, len);
}

void persist_appendxml_vbuf(vbuf_t *buf, const char *name, const vbuf_t *value) {
    if (!buf || !name || !value) return;
    text_child(buf, name, value->ptr, (int)value->len);
}

// For values the reader decodes as hex whatever they hold, such as the "value" child of a keyword
// session's "set": plain text must not appear there, so persist_xml_safe is not asked.
void persist_appendxml_vbuf_hex(vbuf_t *buf, const char *name, const vbuf_t *value) {
    if (!buf || !name || !value || value->len == 0) return;
    open_child(buf, name, true);
    vbuf_appendhex2(buf, value->ptr, (int)value->len);
    close_child(buf, name);
}

}  // extern "C"

/* ---- The spool walk ---------------------------------------------------------------------- */

namespace {

// Wall-clock time, because it is compared with file modification times; if the clock call fails,
// time() stands in.
time_t wall_now() {
    struct timespec ts;
    if (util_clock_gettime(CLOCK_REALTIME, &ts) != 0) return time(nullptr);
    return ts.tv_sec;
}

// A configured, non-empty spooldir wins; otherwise it is "spool" below kuvdir, or "./spool" when
// kuvdir is not set either.
std::string spool_path() {
    if (spooldir && *spooldir) return spooldir;
    return std::string(kuvdir ? kuvdir : ".") + "/spool";
}

bool starts_with(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

bool ends_with(const std::string &s, const char *suffix) {
    size_t n = strlen(suffix);
    // The size test must come first: with a suffix longer than s, s.size() - n would wrap round to
    // a huge position.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

const char *last_component(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/* The name after the last "/sat/" of the path when nothing but that name follows it. */
bool sat_pool_dir(const std::string &path, std::string *pool) {
    // Only the pool's own directory matches. "/x/spool/sat/p1" yields "p1"; "/x/spool/sat/p1/00"
    // leaves "p1/00", whose slash rules it out; "/x/spool/sat" has no "/sat/" and stays without a
    // kind.
    size_t at = path.rfind("/sat/");
    if (at == std::string::npos) return false;
    std::string rest = path.substr(at + 5);
    if (rest.empty() || rest.find('/') != std::string::npos) return false;
    *pool = rest;
    return true;
}

/* Kind and node tracking shared by the loading and the cleaning walks. */
void track_enter(persistinfo_t *pi, const char *path, bool find_pool) {
    // The kind is settled once, at the first directory that matches, and all directories below
    // inherit it. For a spool at /s: "/s" has no kind, "/s/qe" becomes PI_QE at level 1, and
    // "/s/qe/03" stays PI_QE at level 2 with dirinfo moved on to its child. Each call needs one
    // track_leave when the directory is done.
    if (pi->filetype == PI_NONE) {
        std::string p(path);
        std::string pool;
        pi->dirinfo = nullptr;
        if (sat_pool_dir(p, &pool)) {
            pi->filetype = PI_SAT;
            pi->satpool = find_pool ? satpool_find(pool.c_str()) : nullptr;
        } else if (ends_with(p, "/qe")) {
            pi->filetype = PI_QE;
            pi->dirinfo = dirinfo_find(DIRINFO_BASE_QE);
        } else if (ends_with(p, "/dlr")) {
            pi->filetype = PI_DLR;
            pi->dirinfo = dirinfo_find(DIRINFO_BASE_DLR);
        } else if (ends_with(p, "/kwsession")) {
            pi->filetype = PI_KWSESSION;
            pi->dirinfo = dirinfo_find(DIRINFO_BASE_KWSESSION);
        } else if (ends_with(p, "/leveldb")) {
            pi->filetype = PI_LEVELDB;
        }
        // The level counts only from the directory that gave the kind, so track_leave can tell
        // when that directory is left; directories above it don't count.
        if (pi->filetype != PI_NONE) pi->level = 1;
    } else {
        pi->level++;
        if (pi->dirinfo) pi->dirinfo = dirinfo_getchild(pi->dirinfo, last_component(path));
    }
}

// Undoes one track_enter: one level up and dirinfo back to its parent.
void track_leave(persistinfo_t *pi) {
    if (pi->filetype == PI_NONE) return;
    pi->level--;
    if (pi->dirinfo) pi->dirinfo = dirinfo_get_parent(pi->dirinfo);
    // Leaving the directory that set the kind clears it, so the next sibling is classified afresh.
    // Without this, "/s/dlr" visited after "/s/qe" would still count as PI_QE.
    if (pi->level <= 0) {
        pi->level = 0;
        pi->filetype = PI_NONE;
        pi->satpool = nullptr;
        pi->dirinfo = nullptr;
    }
}

// Handles one directory in a fixed order: prefunc, then entryfunc and filefunc while reading, then
// the subdirectories, then postfunc. prefunc and postfunc run as a pair, and neither runs when the
// directory can't be opened. With top set, plain files lying directly in the directory are passed
// over.
void recurse(const std::string &path, persistinfo_t *pi, bool top) {
    DIR *dir = opendir(path.c_str());
    if (!dir) {
        // A directory that doesn't exist is normal, as not every kind has a tree in every spool,
        // so it passes without a log line.
        if (errno != ENOENT)
            xlog(XLOG_DEBUG2, "%s: could not open directory %s, errno %d\n", __func__, path.c_str(),
                 errno);
        return;
    }
    void *ctx = pi->prefunc ? pi->prefunc(pi, path.c_str()) : nullptr;
    // Subdirectories are collected and visited after closedir, so only one directory stream is
    // open at a time however deep the tree is, and the files of a directory are handled before
    // anything below it.
    std::deque<std::string> subdirs;
    while (struct dirent *de = readdir(dir)) {
        const char *name = de->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        // Called before the checks below, so an entry that is then skipped for its length, a
        // failed stat or its name still counts as making the directory non-empty.
        if (pi->entryfunc) pi->entryfunc(pi, ctx);
        std::string full = path + "/" + name;
        if (full.size() >= PERSIST_PATH_MAX) {
            xlog(XLOG_DEBUG2, "%s: path too long, skipping %s\n", __func__, full.c_str());
            continue;
        }
        // stat follows symbolic links, so a linked directory is walked like a real one. The result
        // stays in pi->stbuf, where persist_clean_file reads the file's age.
        if (stat(full.c_str(), &pi->stbuf) != 0) {
            xlog(XLOG_DEBUG2, "%s: could not stat %s, errno %d\n", __func__, full.c_str(), errno);
            continue;
        }
        if (S_ISDIR(pi->stbuf.st_mode)) {
            // Never entered, whichever walk is running: its files are not spool records, and
            // neither loading nor cleaning may touch them.
            if (strcmp(name, "leveldb") == 0) continue;
            // Keyword sessions go first: the other kinds' loaders may route with them.
            if (strcmp(name, "kwsession") == 0)
                subdirs.push_front(full);
            else
                subdirs.push_back(full);
        } else if (S_ISREG(pi->stbuf.st_mode) && !top) {
            if (pi->filefunc) pi->filefunc(pi, full.c_str(), name);
        }
    }
    closedir(dir);
    for (const std::string &sub : subdirs) recurse(sub, pi, false);
    // Comes after the subdirectories, when the walk state is back at this directory's own level.
    if (pi->postfunc) pi->postfunc(pi, path.c_str(), ctx);
}

/* ---- Loading ----------------------------------------------------------------------------- */

void *persist_load_pre(persistinfo_t *pi, const char *path) {
    // Loading needs the pool itself to put sessions in, so the tracker is told to look it up.
    track_enter(pi, path, true);
    xlog(XLOG_DEBUG2, "%s: descending into %s, filetype=%d, level=%d\n", __func__, path,
         (int)pi->filetype, pi->level);
    return nullptr;
}

void persist_load_file(persistinfo_t *pi, const char *path, const char *name) {
    xlog(XLOG_DEBUG2, "%s: checking %s (name part `%s'), filetype %d, level %d\n", __func__, path,
         name, (int)pi->filetype, pi->level);
    persist_file_t kind = pi->filetype;
    // Files in a directory without a kind are still recognised by their prefix, so "qe-7.dat" in a
    // directory of any other name is loaded as a queue entry, with dirinfo NULL.
    if (kind == PI_NONE) {
        if (starts_with(name, "qe-"))
            kind = PI_QE;
        else if (starts_with(name, "dlr-"))
            kind = PI_DLR;
    }
    // Done for every file of a tracked directory before its kind is looked at, message bodies and
    // files that fail to load included.
    if (pi->dirinfo) dirinfo_addchild(pi->dirinfo);
    switch (kind) {
        case PI_QE: {
            if (starts_with(name, "body-")) break;  // a message body, read with its entry
            // The path without its last slash and name: in "/s/qe/qe-7.dat" the name starts at 6,
            // so the first 5 characters, "/s/qe", are kept. The slash is there because recurse
            // builds paths as directory, "/" and name.
            std::string dir(path, (size_t)(last_component(path) - path - 1));
            int n = queues_loadfile(dir.c_str(), name, pi->dirinfo);
            // One file can hold several entries; a result of 0 or less leaves the count alone.
            if (n > 0) pi->nentries += n;
            break;
        }
        case PI_DLR:
            dlr_load(path, pi->dirinfo);
            break;
        case PI_SAT:
            satentry_load(pi->satpool, path, pi->now);
            break;
        case PI_KWSESSION:
            kwsession_load(path, pi->dirinfo);
            break;
        default:
            break;
    }
}

void persist_load_post(persistinfo_t *pi, const char *path, void *) {
    xlog(XLOG_DEBUG2, "%s: done with %s, type %d, level %d\n", __func__, path, (int)pi->filetype,
         pi->level);
    // Must be the last use of pi here, since it may clear the kind and level that the log line
    // above prints.
    track_leave(pi);
}

/* ---- Daily cleaning ---------------------------------------------------------------------- */

/* What one cleaning walk needs beside the walk state. */
struct CleanWalk {
    // Log facility of the tree being cleaned, combined with the level in each message.
    int facility;
    bool queued_known = false;   // whether `queued' has been gathered
    bool queues_visible = true;  // false while a service holds the queues
    // Ids found on the queues at the time of gathering; entries queued later in the same walk are
    // not in it.
    std::unordered_set<std::string> queued;
};

// Shared by the connector queues and the orphan queue. Entries without an id are left out, as no
// file could be matched to them.
void collect_id(void *item, void *arg) {
    auto *ids = static_cast<std::unordered_set<std::string> *>(arg);
    const char *id = qe_id_s(static_cast<QE *>(item));
    if (id && *id) ids->insert(id);
}

void collect_list(void *value, void *arg) {
    auto *list = static_cast<list_t *>(value);
    if (!list) return;
    // The ids are copied into the set under the list's lock, so nothing refers to the entries once
    // it is released.
    list_lock(list);
    list_foreach(list, collect_id, arg);
    list_unlock(list);
}

/* The ids of every entry on a connector's queue or on the orphan queue, gathered once per
 * walk, in the lock order the queue-entry store uses. */
void gather_queued(CleanWalk *cw) {
    // The first stale file in the queue-entry tree triggers the gathering; a walk that meets none
    // never takes the queue locks.
    if (cw->queued_known) return;
    cw->queued_known = true;
    cw->queues_visible = qe_db_queue_internally() != 0;
    for (int i = 0; connectors && i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        if (!c || !c->queues) continue;
        // The connector's queue lock is held across the whole tree, and collect_list takes each
        // list's lock inside it; code that needs both must keep this order.
        mutex_lock(c->queuelock);
        tree_foreach(c->queues, collect_list, &cw->queued);
        mutex_unlock(c->queuelock);
    }
    orphans_foreach([](QE *qe, void *arg) { collect_id(qe, arg); }, &cw->queued, 1);
}

/* The ids a queue-entry spool file stands for: the one in its name ("qe-ID.dat",
 * "body-ID...") and every ID line (key 1) of its entries. */
std::vector<std::string> spool_file_ids(const char *path, const char *name) {
    std::vector<std::string> ids;
    // "qe-12.dat" gives "12.dat" after the dash and "12" up to the dot; a name without a dot keeps
    // everything after the dash.
    if (const char *dash = strchr(name, '-')) {
        std::string id(dash + 1);
        id = id.substr(0, id.find('.'));
        if (!id.empty()) ids.push_back(id);
    }
    // A body file holds message content, not records, so its name is the only source of an id.
    if (starts_with(name, "body-")) return ids;
    FILE *fp = fopen(path, "r");
    // An unreadable file still answers with the id from its name, so it can be recognised as
    // queued.
    if (!fp) return ids;
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, fp) > 0) {
        char key[16], value[128];
        if (sscanf(line, "%15s %127s", key, value) == 2 && strcmp(key, "1") == 0)
            ids.push_back(value);
    }
    free(line);
    fclose(fp);
    return ids;
}

/* Whether the file belongs to an entry that is still queued; when a service holds the
 * queues nothing can be ruled out, so every file is taken as queued. */
bool queued_spool_file(CleanWalk *cw, const char *path, const char *name, std::string *which) {
    // One matching id is enough to keep the file, even when its other entries are gone. The
    // matching id, or the note about the service, goes to *which for the caller's log line.
    gather_queued(cw);
    if (!cw->queues_visible) {
        *which = "(queues held by a service)";
        return true;
    }
    for (const std::string &id : spool_file_ids(path, name)) {
        if (cw->queued.count(id)) {
            *which = id;
            return true;
        }
    }
    return false;
}

void *persist_clean_pre(persistinfo_t *pi, const char *path) {
    // No pool lookup: cleaning goes by file age and queue ids alone, so satpool stays NULL.
    track_enter(pi, path, false);
    auto *c = static_cast<cleanup_t *>(zot_calloc(1, sizeof(cleanup_t)));
    // Assumed empty until persist_clean_entry sees something. The record belongs to this one
    // directory and is freed in persist_clean_post.
    c->isempty = 1;
    return c;
}

// Any entry counts, even one this walk goes on to remove, so a directory emptied now is only
// considered for removal on a later walk.
void persist_clean_entry(persistinfo_t *, void *ctx) {
    if (ctx) static_cast<cleanup_t *>(ctx)->isempty = 0;
}

void persist_clean_file(persistinfo_t *pi, const char *path, const char *name) {
    auto *cw = static_cast<CleanWalk *>(pi->arg);
    // Age is tested first, which spares the queue lookup for recent files. A file exactly at the
    // limit is kept: with 864000, one changed at 1000000 stays at 1864000 and is considered from
    // 1864001.
    if (pi->stbuf.st_mtime + pi->stalefileage >= pi->now) return;
    std::string which;
    // Only queue-entry files can still belong to something live in memory that is checked here;
    // for the other kinds age alone decides.
    if (pi->filetype == PI_QE && queued_spool_file(cw, path, name, &which)) {
        xlog(cw->facility | XLOG_DEBUG, "%s: keeping spool file %s, entry %s is still queued\n",
             __func__, path, which.c_str());
        return;
    }
    xlog(cw->facility | XLOG_DEBUG, "%s: removing forgotten spool file %s\n", __func__, path);
    dirinfo_unlink(pi->dirinfo, path);
}

void persist_clean_post(persistinfo_t *pi, const char *path, void *ctx) {
    auto *cw = static_cast<CleanWalk *>(pi->arg);
    auto *c = static_cast<cleanup_t *>(ctx);
    struct stat st;
    // Besides being empty, the directory must not have changed for an hour. Creating or removing
    // an entry updates its modification time, so one that was just made or just emptied is left in
    // place. This applies to the top directory of the tree as well.
    if (c && c->isempty && stat(path, &st) == 0 && st.st_mtime < pi->now - 3600) {
        xlog(cw->facility | XLOG_DEBUG, "%s: removing empty spool dir %s\n", __func__, path);
        dirinfo_unlink(pi->dirinfo, path);
    }
    zot_free(c);
    // Has to follow dirinfo_unlink, because it moves dirinfo from this directory to its parent.
    track_leave(pi);
}

// Time of the last full cleaning. It lives only in memory, so the first persist_cleanup after a
// start always runs when spool files are in use.
time_t last_cleanup = 0;
bool cleaned_before = false;

const char *entries_word(int n) {
    return n == 1 ? "entry" : "entries";
}

/* The entries queued on every connector and on the orphan queue; with say, one line per
 * queue that holds any. */
int queued_now(bool say) {
    // persist_load calls this twice, silently before the walk and with say after it, and takes the
    // difference as the spool files' share.
    time_t now = xgetsecs2("persist_load");
    int total = 0;
    for (int i = 0; connectors && i < pbuf_size(connectors); i++) {
        auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
        // The store's part is asked directly: the engine's count keeps it for a second.
        int n = c ? connector_queuesize(c, now, 0) + qe_db_queuesize(c) : 0;
        // Idle connectors get no line, which keeps the start-up log to queues that hold something.
        if (n <= 0) continue;
        total += n;
        if (say)
            // persist_load names these lines: tests/e2e/lifecycle.cpp matches their text.
            xlog(XLOG_INFO, "%s: %d %s restored to the queue of connector `%s'\n", "persist_load",
                 n, entries_word(n), c->name ? c->name : "");
    }
    // Orphaned entries sit on no connector, so the loop above can't have counted them.
    int orphaned = orphans_size();
    if (orphaned > 0) {
        total += orphaned;
        if (say)
            xlog(XLOG_INFO, "%s: %d %s restored to the orphan queue\n", "persist_load", orphaned,
                 entries_word(orphaned));
    }
    return total;
}

}  // namespace

extern "C" {

void persist_info_init(persistinfo_t *pi) {
    if (!pi) return;
    // Leaves every callback NULL, which recurse accepts: a caller sets only the ones it needs.
    // PI_NONE is assigned explicitly rather than taken to be 0.
    memset(pi, 0, sizeof *pi);
    pi->filetype = PI_NONE;
    pi->now = wall_now();
    snprintf(pi->name, sizeof pi->name, "%s", spool_path().c_str());
}

void persist_recurse(const char *path, persistinfo_t *pi) {
    if (!path || !pi) return;
    // recurse checks the length of the paths it builds itself, so the starting path has to be
    // checked here.
    if (strlen(path) >= PERSIST_PATH_MAX) return;
    recurse(path, pi, true);
}

void persist_load(void) {
    xlog(XLOG_DEBUG, "%s: start\n", __func__);
    persistinfo_t pi;
    persist_info_init(&pi);
    pi.prefunc = persist_load_pre;
    pi.filefunc = persist_load_file;
    pi.postfunc = persist_load_post;
    xlog(XLOG_DEBUG2, "%s: checking %s\n", __func__, pi.name);
    // The operator learns what start-up gave back to each queue: the spool walk is the last of
    // the loaders and nothing is taken in before the engine starts, so every entry queued
    // after it came back from the stores or from these files.
    int before = queued_now(false);
    persist_recurse(pi.name, &pi);
    int total = queued_now(true);
    xlog(XLOG_INFO, "%s: %d %s restored at start-up, %d of them from spool files\n", __func__,
         total, entries_word(total), total - before);
    xlog(XLOG_INFO, "%s: done\n", __func__);
}

void persist_cleanup(void) {
    // Returns before the time is noted, so once spool files are switched on the next call can
    // clean at once.
    if (!persistfiles) return;
    time_t now = wall_now();
    // At most one cleaning per 86400 seconds, a day, however often this is called. The flag lets
    // the first call through whatever the clock shows.
    if (cleaned_before && now - last_cleanup < 86400) return;
    struct Tree {
        const char *name;
        time_t age;
        int facility;
    };
    // Ages in seconds: 864000 is 10 days and 2678400 is 31 days. Sessions get 259200, 3 days, on
    // top of the longest expiry among the pools, so a session's file is not removed while the
    // session may still run; that limit is read atomically because it can change during operation.
    const Tree trees[] = {
        {"qe", 864000, XLOG_FAC_GENERAL},
        {"dlr", 864000, XLOG_FAC_DLR},
        {"dlr_in", 2678400, XLOG_FAC_DLR},
        {"trans", 864000, XLOG_FAC_GENERAL},
        {"sat", (time_t)__atomic_load_n(&satpool_maxexpire, __ATOMIC_RELAXED) + 259200,
         XLOG_FAC_GENERAL},
    };
    std::string spool = spool_path();
    for (const Tree &t : trees) {
        // Fresh for each tree, so the queued ids are gathered again rather than carried over from
        // an earlier tree.
        CleanWalk cw;
        cw.facility = t.facility;
        persistinfo_t pi;
        persist_info_init(&pi);
        // All trees are judged by the same moment, however long the earlier walks took.
        pi.now = now;
        pi.stalefileage = t.age;
        pi.prefunc = persist_clean_pre;
        pi.entryfunc = persist_clean_entry;
        pi.filefunc = persist_clean_file;
        pi.postfunc = persist_clean_post;
        pi.arg = &cw;
        // The walk starts at the tree itself, not at the spool, so track_enter sees a path ending
        // in "/qe" or "/dlr" first and sets the kind at once.
        snprintf(pi.name, sizeof pi.name, "%s/%s", spool.c_str(), t.name);
        xlog(t.facility | XLOG_DEBUG2, "%s: checking %s\n", __func__, pi.name);
        persist_recurse(pi.name, &pi);
    }
    last_cleanup = now;
    cleaned_before = true;
}

}  // extern "C"

/* ---- XML export and import --------------------------------------------------------------- */

namespace {

// A relative name: export and import both use the process's current working directory.
const char *const export_file = "kuv.xml";

/* The bytes an element stands for. Hex-encoded values are decoded; character data comes
 * from libxml2 as UTF-8, and since the writers put every byte from 0x80 down as a character
 * reference of that byte, text whose characters all lie below 0x100 is turned back into
 * those single bytes. False for a hex value that is not hexadecimal. */
bool element_bytes(xmlNodePtr node, std::string *out, bool always_hex = false) {
    out->clear();
    // libxml2 hands over an allocated copy, which is freed once it is in a std::string; the
    // attribute value below is treated the same way.
    xmlChar *content = xmlNodeGetContent(node);
    std::string text = content ? reinterpret_cast<const char *>(content) : "";
    if (content) xmlFree(content);
    xmlChar *enc = xmlGetProp(node, reinterpret_cast<const xmlChar *>("encoding"));
    bool hex = always_hex || (enc && strcmp(reinterpret_cast<const char *>(enc), "hex") == 0);
    if (enc) xmlFree(enc);
    if (hex) {
        // Two digits make one byte, so an odd length can't be a whole value. Checking every digit
        // beforehand lets a damaged value be refused instead of decoded in part.
        if (text.size() % 2) return false;
        for (char ch : text)
            if (!isxdigit(static_cast<unsigned char>(ch))) return false;
        // One byte more than the result needs, then cut to what was decoded: "6101" gets 3 bytes
        // of room and ends as the 2 bytes 'a' and 0x01.
        out->resize(text.size() / 2 + 1);
        int n = hex_decode2(text.data(), &(*out)[0], (int)text.size());
        out->resize(n > 0 ? (size_t)n : 0);
        return true;
    }
    // Built apart from text, so that a character above 0xFF found halfway can still return the
    // original unchanged.
    std::string bytes;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x80) {
            bytes += (char)c;
            i++;
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() &&
                   ((unsigned char)text[i + 1] & 0xC0) == 0x80) {
            // Joins a two-byte UTF-8 sequence into one byte. For C3 A9: C3 & 03 is 3, shifted by 6
            // gives C0; A9 & 3F is 29; together E9. Lead bytes C2 and C3 cover exactly the code
            // points 0x80 to 0xFF.
            bytes += (char)(((c & 0x03) << 6) | ((unsigned char)text[i + 1] & 0x3F));
            i += 2;
        } else {
            *out = text;  // characters beyond 0xFF: not written by us, kept as they are
            return true;
        }
    }
    *out = bytes;
    return true;
}

const char *node_name(xmlNodePtr node) {
    return reinterpret_cast<const char *>(node->name);
}

bool is_named(xmlNodePtr node, const char *name) {
    return node->type == XML_ELEMENT_NODE && strcmp(node_name(node), name) == 0;
}

bool parse_int64(const std::string &text, int64_t *out) {
    // An empty string has to be refused by hand: strtoll would return 0 with end at the closing
    // NUL, which passes the test below.
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    // The whole text must be the number, so "12x" fails, and errno catches values beyond 64 bits.
    // Base 10 reads "010" as 10, unlike parse_number for spool lines.
    if (errno || !end || *end) return false;
    *out = v;
    return true;
}

void set_text(char **field, const std::string &value) {
    // Releases the earlier value first, so a repeated element replaces it and the last one counts.
    // The copy ends at the first NUL in value.
    zot_free(*field);
    *field = xstrdup(value.c_str());
}

/* One "<qe>" record; the entry goes to its connector's queue. False, with the reason logged,
 * when a value cannot be read: the record is then skipped whole rather than queued changed. */
bool import_qe(xmlNodePtr rec) {
    QE *qe = qe_create();
    std::string value;
    for (xmlNodePtr n = rec->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        const char *name = node_name(n);
        if (!element_bytes(n, &value)) {
            xlog(XLOG_ERROR, "%s: skipping a qe record: `%s' is not hexadecimal\n", __func__, name);
            // Until queues_insert the entry belongs to this function, so every early return has to
            // free it.
            qe_free0(qe);
            return false;
        }
        // These two are members of the entry, not options, so they are handled before any key
        // lookup.
        if (strcmp(name, "holduntil") == 0 || strcmp(name, "tries") == 0) {
            int64_t v;
            if (!parse_int64(value, &v)) {
                xlog(XLOG_ERROR, "%s: skipping a qe record: `%s' is not a number\n", __func__,
                     name);
                qe_free0(qe);
                return false;
            }
            // Only two names get this far, so the first letter tells holduntil from tries.
            if (name[0] == 'h')
                qe->holduntil.tv_sec = (time_t)v;
            else
                qe->tries = (int32_t)v;
            continue;
        }
        int key = 0;
        // "num_1234" names an option by its number, here 1234. Without digits atoi gives 0, which
        // is dropped as an unknown key below.
        if (starts_with(name, "num_")) {
            key = atoi(name + 4);
        } else {
            // Other elements carry the key's name, upper-cased for the lookup: "msgtype" is looked
            // up as "MSGTYPE".
            std::string upper(name);
            for (char &ch : upper) ch = (char)toupper((unsigned char)ch);
            key = qrp_getkey(upper.c_str());
        }
        // An unknown key costs only that element; the record is still queued, whereas an
        // unreadable value drops it whole.
        if (key <= 0) {
            xlog(XLOG_DEBUG, "%s: ignoring unknown key %s\n", __func__, name);
            continue;
        }
        xlog(XLOG_DEBUG2, "%s: Got value `%s' for key %d\n", __func__, value.c_str(), key);
        if (key == QRP_KEY_MSGTYPE || key == QRP_KEY_STATUS)
            qe_option_replace2(qe, key, value.data(), (int)value.size());
        else if (key == QRP_KEY_QPRIORITY)
            qe_option_replaceint(qe, key, atoi(value.c_str()));
        else
            qe_option_add2(qe, key, value.data(), (int)value.size());
    }
    queues_insert(qe);
    return true;
}

/* One "<dlr>" record, saved to the report store. */
bool import_dlr(xmlNodePtr rec) {
    dlr_t *dlr = dlr_create();
    if (!dlr) return false;
    struct Texts {
        const char *name;
        char **field;
    } texts[] = {{"id", &dlr->id},
                 {"sourceaddr", &dlr->sourceaddr},
                 {"destaddr", &dlr->destaddr},
                 {"keyword", &dlr->keyword},
                 {"keywordin", &dlr->keywordin},
                 {"connectorname", &dlr->connectorname},
                 {"route", &dlr->route},
                 {"xusername", &dlr->xusername},
                 {"dlraddress", &dlr->dlraddress},
                 {"dlrpid", &dlr->dlrpid},
                 {"pluginarg", &dlr->pluginarg}};
    // Every number child, read in 64 bits and put in its member once the record is whole;
    // a child that is absent leaves what the new record holds.
    int64_t created = dlr->created, expires = dlr->expires, expired = dlr->expired,
            submitted = dlr->submitted, donets = dlr->donets, status = dlr->status,
            flags = dlr->flags, srcton = 0, srcnpi = 0, dstton = 0, dstnpi = 0;
    // The pointers lead to the local variables above, so a record refused halfway has put none of
    // its numbers in the report.
    struct Numbers {
        const char *name;
        int64_t *field;
    } numbers[] = {
        {"created", &created},     {"expires", &expires},      {"expired", &expired},
        {"submitted", &submitted}, {"donets", &donets},        {"status", &status},
        {"flags", &flags},         {"sourceaddrton", &srcton}, {"sourceaddrnpi", &srcnpi},
        {"destaddrton", &dstton},  {"destaddrnpi", &dstnpi}};
    // Address, ton and npi are separate children that may come in any order, so they are collected
    // here and joined after the loop. The flags tell an empty address element from an absent one.
    std::string srcin, dstin;
    bool has_srcin = false, has_dstin = false;
    std::string value;
    for (xmlNodePtr n = rec->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        const char *name = node_name(n);
        xlog(XLOG_DEBUG2, "%s: Got child `%s'\n", __func__, name);
        bool ok = element_bytes(n, &value);
        for (auto &t : texts)
            if (ok && strcmp(name, t.name) == 0) set_text(t.field, value);
        // A matching name whose value isn't a number clears ok, and with it the whole record is
        // refused below. Names in none of the tables pass without effect.
        for (auto &f : numbers)
            if (strcmp(name, f.name) == 0) ok = ok && parse_int64(value, f.field);
        if (ok && strcmp(name, "sourceaddrin") == 0) {
            srcin = value;
            has_srcin = true;
        } else if (ok && strcmp(name, "destaddrin") == 0) {
            dstin = value;
            has_dstin = true;
        }
        if (!ok) {
            xlog(XLOG_ERROR, "%s: skipping a dlr record: `%s' cannot be read\n", __func__, name);
            dlr_free(dlr);
            return false;
        }
    }
    if (!dlr->id || !*dlr->id) {
        // Every later lookup goes by the id: a record without one cannot be kept.
        xlog(XLOG_ERROR, "%s: skipping a dlr record without an id\n", __func__);
        dlr_free(dlr);
        return false;
    }
    // Reached only once every child was read, so these narrowing assignments happen together.
    dlr->created = (time_t)created;
    dlr->expires = (time_t)expires;
    dlr->expired = (time_t)expired;
    dlr->submitted = (time_t)submitted;
    dlr->donets = (time_t)donets;
    dlr->status = (dlrvalue_t)status;
    dlr->flags = (int32_t)flags;
    // Needs the keyword in place, so it waits until all children are read, wherever the keyword
    // stood in the record.
    if (dlr->keyword) dlr_set_keyword_without_0(dlr);
    // ton and npi fall back to 0 when their elements are absent; without the address element
    // itself they are dropped.
    if (has_srcin) {
        if (!dlr->sourceaddrin) dlr->sourceaddrin = typed_address_create();
        typed_address_set(dlr->sourceaddrin, srcin.c_str(), (int)srcton, (int)srcnpi);
    }
    if (has_dstin) {
        if (!dlr->destaddrin) dlr->destaddrin = typed_address_create();
        typed_address_set(dlr->destaddrin, dstin.c_str(), (int)dstton, (int)dstnpi);
    }
    dlr_save(dlr);
    return true;
}

// Copies by length, so NUL bytes decoded from hex survive, unlike in set_text.
void set_vbuf(vbuf_t *buf, const std::string &value) {
    vbuf_init(buf);
    vbuf_append2(buf, value.data(), (int)value.size());
}

// For members held by pointer: the buffer is created on first use, so an element that is absent
// leaves the pointer as satentry_create or kwsession_create set it.
void set_owned_vbuf(vbuf_t **buf, const std::string &value) {
    if (!*buf) *buf = vbuf_create(0, 0);
    set_vbuf(*buf, value);
}

/* One "<sat>" record, added to its pool under its list's destination. */
bool import_sat(xmlNodePtr rec, time_t now) {
    satentry_t *e = satentry_create();
    if (!e) return false;
    std::string pool, dest, value;
    // Buffers lying inside the entry. "origdestaddr" fills e->destaddr, while the element named
    // "destaddr" is the address the session is filed under in the pool and is kept in dest.
    struct Embedded {
        const char *name;
        vbuf_t *field;
    } embedded[] = {{"sourceaddr", &e->sourceaddr}, {"sat_sourceaddr", &e->sat_sourceaddr},
                    {"reference", &e->reference},   {"username", &e->username},
                    {"messageid", &e->messageid},   {"origdestaddr", &e->destaddr}};
    struct Owned {
        const char *name;
        vbuf_t **field;
    } owned[] = {{"route", &e->route},
                 {"references", &e->references},
                 {"origmessage", &e->origmessage},
                 {"sourcefullname", &e->sourcefullname},
                 {"destfullname", &e->destfullname},
                 {"subject", &e->subject}};
    for (xmlNodePtr n = rec->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        const char *name = node_name(n);
        bool ok = element_bytes(n, &value);
        int64_t v = 0;
        if (ok && strcmp(name, "pool") == 0) {
            pool = value;
        } else if (ok && strcmp(name, "destaddr") == 0) {
            dest = value;
        } else if (strcmp(name, "expire") == 0) {
            // Assigned even on failure, where v is still 0; that does no harm, as the entry is
            // then freed below.
            ok = ok && parse_int64(value, &v);
            e->expire = (time_t)v;
        } else if (strcmp(name, "origmessage_charset") == 0) {
            // The character code of the quoted text goes with it.
            ok = ok && parse_int64(value, &v);
            e->origmessage_charset = (int32_t)v;
        } else if (ok) {
            for (auto &f : embedded)
                if (strcmp(name, f.name) == 0) set_vbuf(f.field, value);
            for (auto &f : owned)
                if (strcmp(name, f.name) == 0) set_owned_vbuf(f.field, value);
        }
        if (!ok) {
            xlog(XLOG_ERROR, "%s: skipping a sat record: `%s' cannot be read\n", __func__, name);
            satentry_free(e);
            return false;
        }
    }
    satpool_t *p = satpool_find(pool.c_str());
    // The pool has to exist in the running configuration; a session for an unknown one is counted
    // as skipped.
    if (!p) {
        xlog(XLOG_INFO, "%s: can't find pool `%s'\n", __func__, pool.c_str());
        satentry_free(e);
        return false;
    }
    // An expired session, or one for an address the pool no longer has, is not taken; that
    // is the pool's rule and no fault of the file.
    if (sat_add_entry(p, dest.c_str(), e, now) != 0)
        xlog(XLOG_DEBUG, "%s: SAT session for `%s' in pool `%s' not taken\n", __func__,
             dest.c_str(), pool.c_str());
    // A session the pool turned down still counts as imported, since the record itself was read
    // correctly.
    return true;
}

/* One "<keywordsession>" record, saved to the keyword-session store. */
bool import_keywordsession(xmlNodePtr rec, time_t now) {
    kwsession_t *ks = kwsession_create(nullptr, nullptr);
    if (!ks) return false;
    // The children lb, username, out and set all write into the target, so it must exist before
    // the loop.
    if (!ks->target) ks->target = routetarget_create();
    // An hour by default, used when the record lacks lifetime or expires; each element replaces
    // only its own value.
    ks->lifetime = 3600;
    ks->expires = now + 3600;
    std::string value;
    // Names the first unreadable part and ends the loops. It points to a literal or to a node's
    // name, which stays valid while the document is loaded.
    const char *bad = nullptr;
    for (xmlNodePtr n = rec->children; n && !bad; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        const char *name = node_name(n);
        int64_t v = 0;
        if (!element_bytes(n, &value)) {
            bad = name;
        } else if (strcmp(name, "expires") == 0 || strcmp(name, "lifetime") == 0 ||
                   strcmp(name, "lb") == 0) {
            // The three names are told apart by their letters: 'e' for expires, then 'i' in second
            // place for lifetime, and lb is what remains.
            if (!parse_int64(value, &v))
                bad = name;
            else if (name[0] == 'e')
                ks->expires = v;
            else if (name[1] == 'i')
                ks->lifetime = (int32_t)v;
            else
                ks->target->lb = (int32_t)v;
        } else if (strcmp(name, "sourceaddr") == 0) {
            set_vbuf(&ks->sourceaddr, value);
        } else if (strcmp(name, "destaddr") == 0) {
            set_vbuf(&ks->destaddr, value);
        } else if (strcmp(name, "username") == 0) {
            set_owned_vbuf(&ks->target->username, value);
        } else if (strcmp(name, "out") == 0) {
            rle_addout(ks->target, value.c_str(), export_file);
        } else if (strcmp(name, "set") == 0) {
            // key and value may come in either order, so the option is made only after both have
            // been looked for. Key 0 stands for a missing one.
            int64_t key = 0;
            bool has_value = false;
            std::string bytes;
            for (xmlNodePtr c = n->children; c && !bad; c = c->next) {
                if (is_named(c, "key")) {
                    if (!element_bytes(c, &value) || !parse_int64(value, &key)) bad = "set key";
                } else if (is_named(c, "value")) {
                    // Always hexadecimal; the value ends at its first NUL.
                    if (!element_bytes(c, &bytes, true)) bad = "set value";
                    bytes = bytes.substr(0, bytes.find('\0'));
                    has_value = true;
                }
            }
            // The range test guards the cast to int below: 4294967297 would otherwise turn into
            // key 1.
            if (!bad && (key == 0 || key > INT32_MAX || key < INT32_MIN || !has_value)) bad = "set";
            if (!bad)
                pbuf_append(ks->target->options,
                            qrp_option_create_string((int)key, bytes.data(), (int)bytes.size()));
        }
    }
    if (bad) {
        xlog(XLOG_ERROR, "%s: skipping a keywordsession record: `%s' cannot be read\n", __func__,
             bad);
        kwsession_free2(ks, 0);
        return false;
    }
    // The session is freed below whether or not it was saved; a failed save returns false and
    // counts as a skipped record.
    int rc = kwsession_save(ks);
    if (rc != 0)
        xlog(XLOG_ERROR, "%s: keyword session %s -> %s could not be saved\n", __func__,
             ks->sourceaddr.ptr ? ks->sourceaddr.ptr : "",
             ks->destaddr.ptr ? ks->destaddr.ptr : "");
    kwsession_free2(ks, 0);
    return rc == 0;
}

}  // namespace

extern "C" {

// Writes all stores into one new XML file, readable and writable by the owner only. Returns 0 when
// it was written whole and -1 otherwise.
int export_spool(void) {
    xlog(XLOG_INFO, "%s: enter\n", __func__);
    // O_EXCL: a file that is there already, or appears meanwhile, is never written over.
    int fd = open(export_file, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            xlog(XLOG_ERROR, "%s: file `%s' already exists\n", __func__, export_file);
        else
            xlog(XLOG_ERROR, "%s: could not create `%s': %s\n", __func__, export_file,
                 strerror(errno));
        return -1;
    }
    FILE *fp = fdopen(fd, "w");
    if (!fp) {
        // Without a stream nothing else would close the descriptor; from here on fclose does it.
        close(fd);
        return -1;
    }
    // The root name has to match the one persist_importxml checks, or the file would be read
    // without importing anything.
    fputs("<kuv>\n", fp);
    qe_export(fp);
    dlr_export(fp);
    sat_export(fp);
    kwsession_export(fp);
    fputs("</kuv>\n", fp);
    // Asked before fclose, after which fp may no longer be used. fclose is checked too, because it
    // writes out the last buffered bytes and a full disk may show only there.
    bool failed = ferror(fp) != 0;
    if (fclose(fp) != 0) failed = true;
    // The incomplete file stays where it is, and as an existing file is refused, it has to be
    // moved away before the next export.
    if (failed) {
        xlog(XLOG_ERROR, "%s: could not write `%s' whole: %s\n", __func__, export_file,
             strerror(errno));
        return -1;
    }
    return 0;
}

// Returns -1 when nothing could be started, otherwise the number of records skipped, so 0 means
// that none failed. One bad record doesn't stop those after it.
int persist_importxml(void) {
    // Opened only to tell a missing or unreadable file from a malformed one, before the message
    // store is touched.
    FILE *probe = fopen(export_file, "r");
    if (!probe) {
        xlog(XLOG_INFO, "Can't open XML file 'kuv.xml'\n");
        return -1;
    }
    fclose(probe);
    // Without the queue-entry store every imported entry would be lost at the shutdown
    // that saves them: nothing is imported at all.
    int rc = qe_db_init();
    if (rc != 0) {
        xlog(XLOG_ERROR,
             "%s: the message store could not be opened (qe_db_init returned %d), nothing "
             "imported\n",
             __func__, rc);
        return -1;
    }
    // NONET keeps the parser from fetching anything over the network; the other two silence
    // libxml2's own messages, as the error is logged below.
    xmlDocPtr doc = xmlReadFile(export_file, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
        const xmlError *err = xmlGetLastError();
        std::string why = err && err->message ? err->message : "unknown error";
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        xlog(XLOG_ERROR, "%s: `%s' is not well-formed XML (line %d: %s), nothing imported\n",
             __func__, export_file, err ? err->line : 0, why.c_str());
        return -1;
    }
    xmlNodePtr root = xmlDocGetRootElement(doc);
    xlog(XLOG_DEBUG, "%s: Got child `%s'\n", __func__, root ? node_name(root) : "");
    // Switched on only once the document has parsed, so a failed import leaves both settings
    // alone, and before the first record, so that they hold for all of them.
    persistfiles = 1;
    sat_set_persistfiles(1);
    time_t now = xgetsecs2(__func__);
    int imported = 0, skipped = 0;
    // With another root element no record is looked at, and the result is 0 imported and 0
    // skipped.
    if (root && strcmp(node_name(root), "kuv") == 0) {
        for (xmlNodePtr n = root->children; n; n = n->next) {
            if (n->type != XML_ELEMENT_NODE) continue;
            xlog(XLOG_DEBUG2, "%s: Got child `%s'\n", __func__, node_name(n));
            bool ok;
            // An element of any other name is passed over and counted neither as imported nor as
            // skipped.
            if (is_named(n, "qe"))
                ok = import_qe(n);
            else if (is_named(n, "dlr"))
                ok = import_dlr(n);
            else if (is_named(n, "sat"))
                ok = import_sat(n, now);
            else if (is_named(n, "keywordsession"))
                ok = import_keywordsession(n, now);
            else
                continue;
            if (ok) {
                imported++;
            } else {
                skipped++;
                xlog(XLOG_ERROR, "%s: skipped the %s record on line %ld\n", __func__, node_name(n),
                     (long)xmlGetLineNo(n));
            }
        }
    }
    // Not before the loop has ended: the records' nodes and names, also those in the log lines,
    // belong to the document.
    xmlFreeDoc(doc);
    // import_sat only adds sessions to their pools, while reports and keyword sessions are saved
    // record by record, so this is called once after the last record.
    satpools_persistall();
    xlog(skipped ? XLOG_WARNING : XLOG_INFO, "%s: %d records imported, %d skipped\n", __func__,
         imported, skipped);
    return skipped;
}

}  // extern "C"
