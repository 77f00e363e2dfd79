// Keyed throttles. A ring holds the time of the first message of each group of limit2
// messages, so a key may pass limit x limit2 messages within any span while a ring never
// has more than 256 slots. Each throttle's lock serialises its checks and its trimming.
#include "connectors/throttle.h"

#include <cbor.h>
#include <string.h>
#include <sys/time.h>

#include <algorithm>
#include <memory>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "connectors/connector.h"
#include "foundation/conftable.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/string.h"
#include "foundation/tcp.h"
#include "foundation/units.h"
#include "foundation/util.h"
#include "foundation/vbufenc.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "stores/ldb.h"

// Decides whether a message may go on now, by hashing chosen message options into a key and
// looking up the ring of past times for that key in memory or in a per-throttle LevelDB-style
// store. Configuration fills a registry of throttles and two name lists; a check then goes from a
// name to its throttle, to a ring, to a verdict, and writes the ring back if the message passes.
// Trimming drops rings whose newest time has aged out, first from the store and then from memory.
// registry_mutex guards the registry and the lists, and must not be held when configuring or
// finding a throttle, as both take it themselves.
struct throttling_map_s {
    std::unordered_map<std::string, throttling_entry_t *> rings;
    // Where the last store walk stopped: the next one goes on after it, so records beyond
    // the first few are reached although each walk visits only what its budget allows.
    std::string cursor;
};

namespace {

// 7 x 86400 seconds, one week. set_timespan lowers longer spans to this, so the result fits its
// cast to int.
constexpr int kMaxSpan = 604800;

// Guards throttles and the two name lists, not the contents of a throttle, which have their own
// lock.
std::mutex registry_mutex;
std::vector<throttling_config_t *> *throttles = nullptr;
using names_t = std::shared_ptr<const std::vector<std::string>>;
// A reload puts new lists in place instead of changing the old ones. A check that has copied the
// pointer can therefore walk its list to the end without the lock.
names_t throttling_in, throttling_out;
// Whether the lists above name any throttle: read without the lock by every message.
std::atomic<bool> any_in{false}, any_out{false};

// Under registry_mutex.
void set_names(names_t in, names_t out) {
    // The lists are replaced before the flags are stored, so a reader that sees a flag set and
    // then takes the lock finds the list that belongs to it. A null list counts as empty.
    throttling_in = std::move(in);
    throttling_out = std::move(out);
    any_in.store(throttling_in && !throttling_in->empty(), std::memory_order_release);
    any_out.store(throttling_out && !throttling_out->empty(), std::memory_order_release);
}

char *dup_or_null(const char *s) {
    return nonempty(s) ? xstrdup(s) : nullptr;
}

// Frees the old text first, so the slot must hold null or an owned string. The new text arrives as
// a std::string, a copy of its own, and may thus have been built from the old one.
void set_text(char **slot, const std::string &text) {
    zot_free(*slot);
    *slot = xstrdup(text.c_str());
}

// The oldest used slot from next on; -1 for an empty ring.
int oldest_slot(const throttling_entry_t *e) {
    for (int i = 0; i < e->limit; i++) {
        int s = (e->next + i) % e->limit;
        if (e->timestamps[s] != 0) return s;
    }
    return -1;
}

// The slot just before next was written last. Adding limit before taking 1 away keeps the index
// from going negative when next is 0. An empty ring gives 0, which the trimming treats as long
// expired.
time_t newest_time(const throttling_entry_t *e) {
    return e->timestamps[(e->next + e->limit - 1) % e->limit];
}

void map_free(throttling_map_t *m) {
    if (!m) return;
    for (auto &kv : m->rings) throttling_entry_free(kv.second);
    delete m;
}

// Destroys the lock as well, so the caller must have released it and taken the throttle out of the
// registry.
void config_free(throttling_config_t *t) {
    if (!t) return;
    map_free(t->entries);
    if (t->db) ldb_close(t->db);
    zot_free(t->name);
    zot_free(t->keys);
    zot_free(t->reason);
    zot_free(t->reroute_to);
    mutex_destroy(t->lock);
    zot_free(t);
}

throttling_config_t *config_create(const char *name) {
    auto *t = static_cast<throttling_config_t *>(zot_malloc(sizeof(throttling_config_t)));
    // The struct comes from plain memory and no constructor runs. Zeroing makes keys, reason and
    // reroute_to null, so that the setters can free the old value without a special case for a new
    // throttle. The map has constructors of its own and is therefore made with new.
    memset(t, 0, sizeof *t);
    t->name = xstrdup(name);
    t->entries = new throttling_map_s;
    std::string store = std::string("throttle-") + name;
    // Slashes in a throttle name would otherwise read as directories in the store name: a/b opens
    // throttle-a-b.
    std::replace(store.begin(), store.end(), '/', '-');
    t->db = ldb_open(store.c_str());
    t->lock = mutex_create();
    t->limit = 1;
    t->limit2 = 1;
    t->timespan = 60;
    return t;
}

// The caller holds registry_mutex. A null name or a registry not yet created finds nothing.
throttling_config_t *find_locked(const char *name) {
    if (!throttles || !name) return nullptr;
    for (throttling_config_t *t : *throttles)
        if (strcmp(t->name, name) == 0) return t;
    return nullptr;
}

/* ---- configuration ---- */

int set_mode(throttling_config_t *t, const char *section, const char *value) {
    // Drops the old target first, so that a reload which changes from REROUTE to another mode
    // leaves no stale target behind.
    zot_free(t->reroute_to);
    t->reroute_to = nullptr;
    std::string v = nn(value);
    if (v.empty())
        t->mode = TM_DEALERS_CHOICE;
    else if (v == "REJECT")
        t->mode = TM_REJECT;
    else if (v == "DELAY")
        t->mode = TM_DELAY;
    else if (v == "LOG")
        t->mode = TM_LOG;
    else if (v == "DROP")
        t->mode = TM_DROP;
    else if (v == "REROUTE") {
        xlog(XLOG_WARNING,
             "%s: throttle section `%s' uses REROUTE, but the syntax is "
             "MODE=REROUTE:targetConnector\n",
             __func__, section);
        return -1;
    } else if (v.compare(0, 8, "REROUTE:") == 0) {
        // The prefix REROUTE: has 8 characters; the rest is the connector name.
        std::string target = v.substr(8);
        if (target.empty()) {
            xlog(XLOG_WARNING,
                 "%s: throttle section `%s' uses REROUTE without any target after ':'.\n", __func__,
                 section);
            return -1;
        }
        // The target is looked up now, so connectors have to be known before the throttles that
        // name them are configured.
        if (!connector_getbyname(target.c_str())) {
            xlog(XLOG_WARNING,
                 "%s: throttle section `%s' uses REROUTE with target `%s', but that connector "
                 "does not exist.\n",
                 __func__, section, target.c_str());
            return -1;
        }
        t->reroute_to = xstrdup(target.c_str());
        t->mode = TM_REROUTE;
    } else {
        xlog(XLOG_WARNING, "%s: unknown MODE `%s' in throttle section `%s'\n", __func__, v.c_str(),
             section);
        return -1;
    }
    xlog(XLOG_DEBUG, "%s: throttle section `%s' will use mode `%s'\n", __func__, section,
         throttling_mode_name(t->mode));
    return 0;
}

// Splits the value at spaces, tabs and commas into option names and turns each into its number.
// The numbers gather in a local list, and the keys of the throttle are replaced only when the
// whole value has been read without error.
int set_keys(throttling_config_t *t, const char *section, const char *value) {
    std::vector<int> keys;
    std::string v = nn(value);
    size_t i = 0;
    bool any = false;
    while (i < v.size()) {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ',')) i++;
        size_t start = i;
        while (i < v.size() && v[i] != ' ' && v[i] != '\t' && v[i] != ',') i++;
        // Only separators were left, as after a trailing comma, so there is no word to look up.
        if (i == start) break;
        std::string word = v.substr(start, i - start);
        any = true;
        int key = qrp_getkey(word.c_str());
        if (key <= 0) {
            xlog(XLOG_DEBUG2, "%s: throttle `%s' configured with unknown key `%s'\n", __func__,
                 section, word.c_str());
            return -1;
        }
        if (keys.size() >= 255) {
            xlog(XLOG_WARNING, "%s: too many keys given for throttle section `%s'\n", __func__,
                 section);
            return -1;
        }
        xlog(XLOG_DEBUG2, "%s: throttle `%s' will use key `%s'\n", __func__, section, word.c_str());
        keys.push_back(key);
    }
    // Having no keys is logged but does not invalidate the throttle, which keeps the keys it had.
    // A new throttle then has nkeys 0, so build_key hashes an empty text for each message and they
    // share one ring.
    if (!any) {
        xlog(XLOG_ERROR, "%s: no keys given for throttle section `%s'\n", __func__, section);
        return 0;
    }
    zot_free(t->keys);
    t->keys = static_cast<int *>(zot_malloc(sizeof(int) * keys.size()));
    std::copy(keys.begin(), keys.end(), t->keys);
    t->nkeys = int(keys.size());
    return 0;
}

int set_timespan(throttling_config_t *t, const char *section, const char *value) {
    const char *fn = "throttling_config_set_timespan";
    t->timespan = 60;
    int64_t values[2];
    int count = 0;
    char unit = 0;
    if (dynconf_parse_rotate_values("TIMESPAN", nn(value), values, &count, &unit) != 0) return -1;
    if (count != 1) {
        // throttling_config_set_timespan names these lines: tests/connectors/throttle.cpp matches
        // their text.
        xlog(XLOG_WARNING, "%s: invalid TIMESPAN value `%s' for throttle section `%s'\n", fn,
             nn(value), section);
        return -1;
    }
    int64_t span = values[0] * dynconf_time_unit(unit);
    if (span > kMaxSpan) {
        xlog(XLOG_INFO,
             "%s: invalid TIMESPAN value `%s' for throttle section `%s', lowered to 1 week\n", fn,
             nn(value), section);
        span = kMaxSpan;
    }
    // A span under a minute stands only when the unit is given as s; with another unit, or none,
    // it is raised to 60.
    if (span < 60 && unit != 's') span = 60;
    t->timespan = int(span);
    xlog(XLOG_DEBUG, "%s: throttle section `%s' uses timespan %d seconds\n", __func__, section,
         t->timespan);
    return 0;
}

// Splits a limit above 256 into limit slots of limit2 messages each, since next is kept in 8 bits.
// Expects a value of at least 1, which throttling_config_init checks first. The product can be a
// little below the wanted value but does not exceed it.
void set_limit(throttling_config_t *t, const char *section, long value) {
    if (value > 65536) {
        xlog(XLOG_WARNING,
             "%s: throttle section `%s' has invalid LIMIT value %ld, lowered to 65536\n", __func__,
             section, value);
        value = 65536;
    }
    long limit = value, limit2 = 1;
    if (value > 256) {
        long best = value / 256, bestrem = -1;
        // Tries group sizes from the smallest that could do and keeps the one with the least
        // remainder, as the remainder is what the limit loses. For 1000, d = 3 gives 333 slots,
        // too many; d = 4 gives 250 with remainder 0, so the result is 250 slots of 4.
        for (long d = value / 256; d <= 255; d++) {
            long q = value / d;
            if (q > 256) continue;
            // From here on the groups would be larger than the number of slots, which makes the
            // ring too coarse, so the search ends.
            if (q < d) break;
            long r = value % d;
            if (bestrem < 0 || r < bestrem) {
                best = d;
                bestrem = r;
                if (r == 0) break;
            }
        }
        limit2 = best;
        // The cap matters when the loop finds no fitting divisor. For 65535 the only candidate,
        // 255, gives 257 slots; best stays 255 and the slots are cut to 256, allowing 65280
        // messages.
        limit = std::min(value / best, 256L);
    }
    // If the split product fits into one ring, groups are not needed and each message gets its own
    // slot. For 257 the search picks 128 slots of 2, which becomes 256 slots of 1.
    if (limit * limit2 <= 256) {
        limit *= limit2;
        limit2 = 1;
    }
    t->limit = int(limit);
    t->limit2 = int(limit2);
    if (limit2 == 1)
        xlog(XLOG_DEBUG, "%s: throttle section `%s' uses limit %d\n", __func__, section, t->limit);
    else
        xlog(XLOG_DEBUG2, "%s: will use resolution %d in %d steps for a combined limit of %d\n",
             __func__, t->limit2, t->limit, t->limit * t->limit2);
}

/* ---- records ---- */

void describe(QE *qe, std::string &out) {
    out = "message";
    auto part = [&](const char *label, const char *v) {
        if (nonempty(v)) {
            out += label;
            out += v;
        }
    };
    part(" id ", qe_id_s(qe));
    part(" sent by ", qe_option_get(qe, QRP_KEY_USERNAME));
    part(" from ", qe_option_get(qe, QRP_KEY_SOURCEADDR));
    part(" to ", qe_option_get(qe, QRP_KEY_DESTADDR));
}

std::string build_key(throttling_config_t *t, QE *qe) {
    std::string text;
    for (int i = 0; i < t->nkeys; i++) {
        int len = 0;
        const char *v = qe_option_get2(qe, t->keys[i], &len);
        if (v && len > 0) text.append(v, size_t(len));
        // The slash ends each value, present or not, so that values cannot run together: a and bc
        // give a/bc/, while ab and c give ab/c/. The order of the configured keys is part of the
        // text, so changing it leads to other records.
        text += '/';
    }
    unsigned char digest[32];
    ssl_sha256_digest(text.data(), text.size(), digest);
    // The digest is 32 raw bytes that may include zeros, so the key has to be passed on with its
    // size and not as a C string.
    return std::string(reinterpret_cast<const char *>(digest), sizeof digest);
}

// Writes the ring under its key if the throttle has a store. The buffer is initialised before
// encoding because it is freed on both paths, and the encoder fills it only on success.
void save(throttling_config_t *t, const std::string &key, throttling_entry_t *e) {
    if (!t->db) return;
    vbuf_t buf;
    vbuf_init0(&buf);
    if (throttling_entry_to_cbor(e, &buf) == 0)
        ldb_update_record3(t->db, key.data(), int(key.size()), buf.ptr, int(buf.len));
    vbuf_freeptr(&buf);
}

// Looks in memory first, then in the store, and makes an empty ring if neither has a usable one.
// The map owns the ring that is returned. Call with the lock of the throttle held.
throttling_entry_t *find_or_create(throttling_config_t *t, const std::string &key) {
    throttling_entry_t *e = nullptr;
    auto it = t->entries->rings.find(key);
    if (it != t->entries->rings.end()) {
        e = it->second;
    } else if (t->db) {
        vbuf_t value;
        vbuf_init0(&value);
        if (ldb_read_vbuf2(t->db, key.data(), int(key.size()), &value) == 0 && value.len > 0) {
            e = throttling_entry_from_cbor(t, value.ptr, value.len);
            const auto *k = reinterpret_cast<const unsigned char *>(key.data());
            xlog(XLOG_DEBUG2,
                 "%s: reading record from db at %p with key %02x%02x... (size %d) returned %d "
                 "bytes\n",
                 __func__, static_cast<void *>(t->db), k[0], k[1], int(key.size()), int(value.len));
        }
        vbuf_freeptr(&value);
        if (e) t->entries->rings[key] = e;
    }
    if (e) {
        // A reload changes the limits of the throttle but does not touch its rings; each ring is
        // converted here when its key is next used.
        if (e->limit != t->limit || e->limit2 != t->limit2)
            throttling_entry_update_limit(e, t->limit, t->limit2);
        return e;
    }
    e = throttling_entry_create(t->limit, t->limit2);
    t->entries->rings[key] = e;
    return e;
}

// Compares the slot about to be overwritten, the oldest, with the current time. A free slot holds
// 0, so its due time lies far in the past and the message passes. A message that comes too early
// is not recorded in the ring, whatever the mode, so repeated tries do not push the due time
// further away.
int verdict(throttling_config_t *t, throttling_entry_t *e, QE *qe, int incoming, time_t now,
            throttling_result_t *result) {
    time_t due = e->timestamps[e->next] + t->timespan;
    // A group already begun has room until it holds limit2 messages: only the message that
    // opens a new group meets the oldest one.
    if (due < now || (e->limit2 > 1 && e->counter != 0)) {
        throttling_entry_add_ts(e, now);
        return THROTTLING_PASS;
    }
    // A message passes only when due is less than now, hence the extra second. With a span of 60,
    // an oldest time of 1000 and now 1030, due is 1060, the delay 31, and 1061 the first second
    // that passes.
    int delay = int(due - now + 1);
    time_t ok_at = due + 1;
    vbuf_t when, human;
    vbuf_init0(&when);
    vbuf_init0(&human);
    calc_prototime(&when, ok_at, 0, nullptr, 0);
    vbuf_append_human_delta_time(&human, unsigned(delay));
    xlog(XLOG_DEBUG2, "%s: it would be ok at %s, delay %s\n", __func__, vbuf_tostring(&when),
         vbuf_tostring(&human));
    std::string what;
    describe(qe, what);
    int mode = t->mode;
    // Without a configured mode, incoming messages are rejected and outgoing ones delayed.
    if (mode == TM_DEALERS_CHOICE) mode = incoming ? TM_REJECT : TM_DELAY;
    int v = THROTTLING_PASS;
    switch (mode) {
        case TM_REJECT:
            xlog_throttle(t->name, XLOG_INFO,
                          "Rejecting %s, will accept messages again after %s.\n", what.c_str(),
                          vbuf_tostring(&when));
            v = THROTTLING_REJECT;
            break;
        case TM_DELAY:
            xlog_throttle(t->name, XLOG_DEBUG, "Delaying %s for %s, until %s.\n", what.c_str(),
                          vbuf_tostring(&human), vbuf_tostring(&when));
            // A delay still returns PASS, so further throttles may be checked with the same
            // result; the longest delay wins.
            if (result && delay > result->delay) result->delay = delay;
            break;
        case TM_LOG:
            xlog_throttle(t->name, XLOG_DEBUG, "Triggered by %s, %s too early.\n", what.c_str(),
                          vbuf_tostring(&human));
            break;
        case TM_DROP:
            xlog_throttle(t->name, XLOG_INFO, "Dropping %s, will accept messages again after %s.\n",
                          what.c_str(), vbuf_tostring(&when));
            v = THROTTLING_DROP;
            break;
        case TM_REROUTE:
            xlog_throttle(t->name, XLOG_INFO, "Rerouting %s to connector `%s', %s too early.\n",
                          what.c_str(), nn(t->reroute_to), vbuf_tostring(&human));
            if (result) set_text(&result->reroute_to, nn(t->reroute_to));
            v = THROTTLING_REROUTE;
            break;
        default:
            break;
    }
    vbuf_freeptr(&when);
    vbuf_freeptr(&human);
    return v;
}

int check_one(throttling_config_t *t, QE *qe, int incoming, time_t now,
              throttling_result_t *result) {
    xlog(XLOG_DEBUG, "%s: enter for throttle `%s'\n", __func__, t->name);
    mutex_guard_t g(t->lock);
    std::string key = build_key(t, qe);
    throttling_entry_t *e = find_or_create(t, key);
    int v = verdict(t, e, qe, incoming, now, result);
    // A pass is the only verdict after which the ring can have changed, so other verdicts skip the
    // write.
    if (v == THROTTLING_PASS) save(t, key, e);
    if (t->irrelevant_at < now) t->irrelevant_at = now + t->timespan;
    if (v != THROTTLING_PASS && result) {
        // A configured REASON is what the sender should read; the verdict follows it so
        // that the notifiers and the logs still name the throttle.
        std::string text;
        // The reason is used for rejections only; with the reason Busy and a throttle t1 the text
        // becomes Busy: REJECT by t1. For other verdicts, text already in the result is kept in
        // front. It is copied before set_text frees it.
        if (v == THROTTLING_REJECT && nonempty(t->reason)) {
            text = t->reason;
            text += ": ";
        } else if (nonempty(result->status_info_text)) {
            text = result->status_info_text;
        }
        text += throttling_verdict_name(v);
        text += " by ";
        text += t->name;
        set_text(&result->status_info_text, text);
    }
    return v;
}

// With no throttles listed for a direction, messages pay for one atomic read and no lock. The
// returned pointer keeps the list alive during the walk even if a reload replaces it.
names_t names_of(int incoming) {
    if (!(incoming ? any_in : any_out).load(std::memory_order_acquire)) return nullptr;
    std::lock_guard<std::mutex> g(registry_mutex);
    return incoming ? throttling_in : throttling_out;
}

// Stops at the first verdict other than PASS. Throttles earlier in the list have already counted
// the message by then, so the order of the names matters.
int check_names(const std::vector<std::string> &names, QE *qe, int incoming, time_t now,
                throttling_result_t *result) {
    for (const std::string &n : names) {
        int v = throttling_check(n.c_str(), qe, incoming, now, result);
        if (v != THROTTLING_PASS) return v;
    }
    return THROTTLING_PASS;
}

// State of one store walk. start is in whole seconds and is compared with the ring times; began
// comes from the finer clock and measures only the time budget.
struct trim_walk_t {
    throttling_config_t *t;
    time_t start;
    struct timeval began;
    int deleted;
    int visited;
};

long usecs_since(const struct timeval *a) {
    struct timeval now;
    get_timing_tv(&now);
    return (now.tv_sec - a->tv_sec) * 1000000L + (now.tv_usec - a->tv_usec);
}

// One record of the store walk; false when the walk stops here.
bool trim_record(trim_walk_t *w, const char *key, size_t keylen, const char *value,
                 size_t valuelen) {
    throttling_config_t *t = w->t;
    throttling_entry_t *e = throttling_entry_from_cbor(t, value, valuelen);
    if (!e) {
        // A record nobody can read would otherwise stay for ever: nothing ever ages it.
        xlog(XLOG_WARNING, "%s: throttle `%s' deleting an undecodable record of %d bytes\n",
             __func__, t->name, int(valuelen));
        ldb_update_record3(t->db, key, int(keylen), nullptr, 0);
        w->deleted++;
    } else {
        // Once the newest time has aged out, the older ones have too, and the record can no longer
        // hold back a message. With a newest time of 1000 and a span of 60, the record goes when
        // start reaches 1061.
        if (newest_time(e) + t->timespan < w->start) {
            ldb_update_record3(t->db, key, int(keylen), nullptr, 0);
            w->deleted++;
        }
        throttling_entry_free(e);
    }
    w->visited++;
    // The budget of 10 microseconds is checked after the work, so each walk handles at least one
    // record if there is one left, and the cursor moves on.
    bool goon = usecs_since(&w->began) < 10;
    t->interrupted = goon ? 1 : 0;
    return goon;
}

// Visits records from the cursor onwards until the end or until trim_record says stop. Call with
// the lock of the throttle held, as the cursor and the interrupted flag belong to it.
void trim_db(trim_walk_t *w) {
    throttling_config_t *t = w->t;
    std::string &cursor = t->entries->cursor;
    ldb_iter_t *it = ldb_iter_create(t->db, 0);
    if (cursor.empty()) {
        ldb_iter_seek_to_first(it);
    } else {
        ldb_iter_seek(it, cursor.data(), cursor.size());
        size_t klen = 0;
        const char *k = ldb_iter_valid(it) ? ldb_iter_key(it, &klen) : nullptr;
        // The record at the cursor was handled by the last walk and is skipped. If it has been
        // deleted since, the iterator already stands on another record, and stepping on would miss
        // that one.
        if (k && std::string(k, klen) == cursor) ldb_iter_next(it);
    }
    bool stopped = false;
    while (ldb_iter_valid(it)) {
        size_t klen = 0, vlen = 0;
        const char *k = ldb_iter_key(it, &klen);
        const char *v = ldb_iter_value(it, &vlen);
        // Copies the key before the iterator moves, and before the record is handled, so that an
        // interrupted walk remembers the record it ended with.
        cursor.assign(k, klen);
        if (!trim_record(w, k, klen, v, vlen)) {
            stopped = true;
            break;
        }
        ldb_iter_next(it);
    }
    // The end was reached, so the next walk starts again from the first record.
    if (!stopped) cursor.clear();
    ldb_iter_destroy(it);
}

// The release function of a list of configuration values: the list calls it with void *.
void throttle_value_free(void *value) {
    vbuf_destroy(static_cast<vbuf_t *>(value));
}

}  // namespace

extern "C" {

// These names also go into the status text that check_one builds, not just into logs.
const char *throttling_verdict_name(int v) {
    switch (v) {
        case THROTTLING_PASS:
            return "PASS";
        case THROTTLING_REJECT:
            return "REJECT";
        case THROTTLING_DROP:
            return "DROP";
        case THROTTLING_REROUTE:
            return "REROUTE";
        default:
            return "unknown";
    }
}

const char *throttling_mode_name(int mode) {
    switch (mode) {
        case TM_DEALERS_CHOICE:
            return "DEALERS CHOICE";
        case TM_REJECT:
            return "REJECT";
        case TM_DELAY:
            return "DELAY";
        case TM_LOG:
            return "LOG";
        case TM_DROP:
            return "DROP";
        case TM_REROUTE:
            return "REROUTE";
        default:
            return "unknown";
    }
}

// Must run before the result is passed to a check, because set_text frees whatever the text
// pointers hold.
void throttling_result_init(throttling_result_t *result) {
    if (!result) return;
    result->delay = 0;
    result->status_info_text = nullptr;
    result->reroute_to = nullptr;
}

void throttling_result_cleanup(throttling_result_t *result) {
    if (!result) return;
    zot_free(result->status_info_text);
    zot_free(result->reroute_to);
    // Nulls the pointers again, so the result can be reused or cleaned up a second time.
    throttling_result_init(result);
}

// Frees the texts inside the result, not the struct itself, which stays with the caller.
void throttling_result_destroy(throttling_result_t *result) {
    throttling_result_cleanup(result);
}

/* ---- rings ---- */

throttling_entry_t *throttling_entry_create(int limit, int limit2) {
    if (limit < 1) limit = 1;
    if (limit2 < 1) limit2 = 1;
    auto *e = static_cast<throttling_entry_t *>(zot_malloc(sizeof(throttling_entry_t)));
    e->next = 0;
    e->counter = 0;
    e->limit = uint16_t(limit);
    e->limit2 = uint16_t(limit2);
    e->timestamps = static_cast<time_t *>(zot_malloc(sizeof(time_t) * size_t(limit)));
    memset(e->timestamps, 0, sizeof(time_t) * size_t(limit));
    return e;
}

void throttling_entry_free(throttling_entry_t *e) {
    if (!e) return;
    zot_free(e->timestamps);
    zot_free(e);
}

void throttling_entry_add_ts(throttling_entry_t *e, time_t t) {
    if (!e || e->limit == 0) return;
    if (e->limit2 > 1) {
        int c = e->counter;
        // Counts through the group and writes a slot only for its first message. With limit2 4 the
        // counter goes 0, 1, 2, 3 and back to 0, so messages 1 and 5 each take a slot and those
        // between take none.
        e->counter = uint8_t((c + 1) % e->limit2);
        if (c != 0) return;
    }
    e->timestamps[e->next] = t;
    e->next = uint8_t((e->next + 1) % e->limit);
}

// Converts a ring to new limits by walking the old slots from oldest to newest and writing their
// times into a fresh array. With unchanged limits it returns early, which also preserves the
// counter.
void throttling_entry_update_limit(throttling_entry_t *e, int limit, int limit2) {
    if (!e || limit < 1 || limit2 < 1) return;
    if (e->limit == limit && e->limit2 == limit2) return;
    std::vector<time_t> fresh(size_t(limit), 0);
    int written = 0;
    int start = oldest_slot(e);
    if (start >= 0) {
        int slot = start;
        long carry = e->limit2;
        time_t current = e->timestamps[slot];
        for (;;) {
            while (limit2 < carry) {
                // written goes on growing and wraps round the new ring. If the new ring is too
                // small, later times overwrite earlier ones and the newest remain.
                fresh[size_t(written % limit)] = current;
                written++;
                carry -= limit2;
            }
            int following = (slot + 1) % e->limit;
            // The walk ends after a full circle or at the first free slot, which in a partly
            // filled ring follows the newest time.
            if (following == start || e->timestamps[following] == 0) break;
            slot = following;
            current = e->timestamps[slot];
            carry += e->limit2;
        }
    }
    zot_free(e->timestamps);
    e->timestamps = static_cast<time_t *>(zot_malloc(sizeof(time_t) * size_t(limit)));
    std::copy(fresh.begin(), fresh.end(), e->timestamps);
    e->limit = uint16_t(limit);
    e->limit2 = uint16_t(limit2);
    // The old counter referred to groups of the old size, so the next message opens a new group.
    e->counter = 0;
    // In a full ring this is the oldest slot, otherwise the first free one, as verdict and
    // throttling_entry_add_ts expect.
    e->next = uint8_t(written % limit);
}

// Encodes a ring as a map with its times, oldest first, so that a reader needs neither next nor
// the position of the slots. The counter and limit2 are written only when they differ from the
// plain case of one message per slot.
int throttling_entry_to_cbor(const throttling_entry_t *e, vbuf_t *out) {
    if (!e || !out) return -1;
    int start = oldest_slot(e);
    int count = 0;
    if (start >= 0) {
        count = (e->next + e->limit - start) % e->limit;
        // In a full ring the oldest slot is next itself and the difference is 0, which here means
        // all slots. With limit 4, start 0 and next 3 give 3, while start 1 and next 1 give 4.
        if (count == 0) count = e->limit;
    }
    cbor_item_t *map = cbor_new_indefinite_map();
    cbor_item_t *times = cbor_new_definite_array(size_t(count));
    bool ok = map && times;
    for (int i = 0; ok && i < count; i++) {
        cbor_item_t *t = cbor_build_uint64(uint64_t(e->timestamps[(start + i) % e->limit]));
        ok = t && cbor_array_push(times, cbor_move(t));
    }
    // Takes over the value: it goes into the map, or is released if an earlier step has failed.
    auto add = [&](const char *k, cbor_item_t *v) {
        if (!ok || !v) {
            ok = false;
            if (v) cbor_decref(&v);
            return;
        }
        cbor_item_t *key = cbor_build_string(k);
        // cbor_move gives up the local reference, leaving the map as the only holder, so releasing
        // the map at the end frees the keys and values with it.
        ok = key && cbor_map_add(map, (struct cbor_pair){cbor_move(key), cbor_move(v)});
    };
    add("times", times);
    times = nullptr;
    if (e->limit2 > 1 && e->counter != 0) add("counter", cbor_build_uint16(e->counter));
    if (e->limit2 > 1) add("limit2", cbor_build_uint16(e->limit2));
    int rc = -1;
    if (ok) {
        unsigned char *bytes = nullptr;
        size_t size = 0;
        size_t n = cbor_serialize_alloc(map, &bytes, &size);
        if (n > 0) {
            vbuf_init(out);
            vbuf_append2(out, reinterpret_cast<const char *>(bytes), int(n));
            rc = 0;
        }
        // This buffer was allocated by libcbor, which uses malloc by default, hence plain free and
        // not zot_free.
        free(bytes);
    }
    if (times) cbor_decref(&times);
    if (map) cbor_decref(&map);
    return rc;
}

// Returns a new ring that the caller owns, or null if the bytes do not decode to a map. The ring
// has the slots of the current configuration, whatever size it had when saved. Unknown keys are
// skipped.
throttling_entry_t *throttling_entry_from_cbor(const throttling_config_t *t, const char *bytes,
                                               size_t len) {
    if (!t || !bytes || len == 0) return nullptr;
    struct cbor_load_result res;
    cbor_item_t *item = cbor_load(reinterpret_cast<cbor_data>(bytes), len, &res);
    if (!item) return nullptr;
    if (!cbor_isa_map(item)) {
        cbor_decref(&item);
        return nullptr;
    }
    throttling_entry_t *e = throttling_entry_create(t->limit, t->limit2);
    struct cbor_pair *pairs = cbor_map_handle(item);
    size_t n = cbor_map_size(item);
    for (size_t i = 0; i < n; i++) {
        cbor_item_t *k = pairs[i].key, *v = pairs[i].value;
        if (!cbor_isa_string(k) || !cbor_string_is_definite(k)) continue;
        std::string key(reinterpret_cast<const char *>(cbor_string_handle(k)),
                        cbor_string_length(k));
        if (key == "times" && cbor_isa_array(v)) {
            std::vector<time_t> times;
            size_t m = cbor_array_size(v);
            cbor_item_t **items = cbor_array_handle(v);
            for (size_t j = 0; j < m; j++)
                if (cbor_isa_uint(items[j])) times.push_back(time_t(cbor_get_int(items[j])));
            // The times are stored oldest first, so surplus ones are dropped from the front. With
            // 10 stored times and a limit of 4, from is 6 and the last four are kept; next becomes
            // 4 % 4 = 0, the oldest of them.
            size_t from = times.size() > e->limit ? times.size() - e->limit : 0;
            int count = 0;
            for (size_t j = from; j < times.size(); j++) e->timestamps[count++] = times[j];
            e->next = uint8_t(count % e->limit);
        } else if (key == "counter" && cbor_isa_uint(v)) {
            e->counter = uint8_t(cbor_get_int(v));
            xlog(XLOG_DEBUG2, "%s: restored counter %d\n", __func__, int(e->counter));
        } else if (key == "limit2" && cbor_isa_uint(v)) {
            uint64_t l2 = cbor_get_int(v);
            // The stored group size replaces the configured one for now. If they differ,
            // find_or_create sees it and converts the ring. A value outside 1 to 65535 becomes 1,
            // which avoids a division by zero.
            e->limit2 = uint16_t(l2 >= 1 && l2 <= 65535 ? l2 : 1);
            xlog(XLOG_DEBUG2, "%s: restored limit2 %d\n", __func__, int(e->limit2));
        }
    }
    cbor_decref(&item);
    return e;
}

/* ---- configuration ---- */

int throttling_config_init(const char *name, conf_section_t *section) {
    throttling_config_t *t;
    {
        std::lock_guard<std::mutex> g(registry_mutex);
        if (!throttles) throttles = new std::vector<throttling_config_t *>;
        t = find_locked(name);
        if (!t) {
            t = config_create(name);
            throttles->push_back(t);
        }
    }
    mutex_guard_t g(t->lock);
    vbuf_t *mode = nullptr, *keys = nullptr, *span = nullptr, *reason = nullptr;
    dynconf3_section_get_string_value(section, CONF_THROTTLE_MODE, &mode);
    dynconf3_section_get_string_value(section, CONF_THROTTLE_KEYS, &keys);
    dynconf3_section_get_string_value(section, CONF_THROTTLE_TIMESPAN, &span);
    dynconf3_section_get_string_value(section, CONF_THROTTLE_REASON, &reason);
    long limit = dynconf3_section_get_long_value(section, CONF_THROTTLE_LIMIT, 1);
    int rc = set_mode(t, name, mode ? vbuf_tostring(mode) : "");
    if (rc == 0) rc = set_keys(t, name, keys ? vbuf_tostring(keys) : "");
    if (rc == 0) rc = set_timespan(t, name, span ? vbuf_tostring(span) : "");
    // A limit of nothing would make rings without slots; no message could ever be counted.
    if (rc == 0 && limit < 1) {
        xlog(XLOG_WARNING, "%s: throttle section `%s' has LIMIT %ld, allowing nothing\n", __func__,
             name, limit);
        rc = -1;
    }
    if (rc == 0) {
        set_limit(t, name, limit);
        zot_free(t->reason);
        t->reason = dup_or_null(reason ? vbuf_tostring(reason) : nullptr);
        vbuf_t human;
        vbuf_init0(&human);
        vbuf_append_human_delta_time(&human, unsigned(t->timespan));
        std::string target, keynames;
        // set_mode sets TM_REROUTE only together with a target, so reroute_to is not null here.
        if (t->mode == TM_REROUTE) target = std::string(" (with target `") + t->reroute_to + "')";
        for (int i = 0; i < t->nkeys; i++) {
            char buf[QRP_KEYWORD_BUFSIZE];
            if (i) keynames += ", ";
            keynames += nn(qrp_getkeyword2(t->keys[i], buf));
        }
        // The effective limit, which can be below the configured one: LIMIT 257 is reported as
        // 256.
        int product = t->limit * t->limit2;
        xlog_throttle(t->name, XLOG_INFO,
                      "Using mode `%s'%s allowing %d message%s over %s, using %d message option%s: "
                      "%s\n",
                      throttling_mode_name(t->mode), target.c_str(), product,
                      product < 2 ? "" : "s", vbuf_tostring(&human), t->nkeys,
                      t->nkeys < 2 ? "" : "s", keynames.c_str());
        vbuf_freeptr(&human);
    }
    vbuf_destroy(mode);
    vbuf_destroy(keys);
    vbuf_destroy(span);
    vbuf_destroy(reason);
    if (rc == 0) return 0;
    xlog(XLOG_WARNING, "%s: removing invalid throttle `%s'\n", __func__, name);
    // config_free destroys this lock, so it has to be released first.
    g.unlock();
    {
        std::lock_guard<std::mutex> rg(registry_mutex);
        throttles->erase(std::remove(throttles->begin(), throttles->end(), t), throttles->end());
    }
    config_free(t);
    return -1;
}

// Configures the throttles of all sections and then publishes the two name lists. An invalid
// section loses only its own throttle; the others are still set up and the return value stays 0.
int throttling_init(dynconf3_t *dc) {
    {
        // The lock is held only for this block, because throttling_config_init takes the same
        // non-recursive mutex.
        std::lock_guard<std::mutex> g(registry_mutex);
        if (!throttles) throttles = new std::vector<throttling_config_t *>;
    }
    std::vector<std::pair<std::string, conf_section_t *>> sections;
    dynconf3_foreach_section(
        dc, CONF_SECTION_THROTTLE,
        [](const char *name, conf_section_t *section, void *arg) {
            static_cast<std::vector<std::pair<std::string, conf_section_t *>> *>(arg)->push_back(
                {nn(name), section});
        },
        &sections);
    for (auto &s : sections) throttling_config_init(s.first.c_str(), s.second);
    auto read_names = [dc](conf_name_t key) {
        auto out = std::make_shared<std::vector<std::string>>();
        pbuf_t *values = pbuf_create(4, 4, throttle_value_free);
        dynconf3_append_pbuf(dc, key, CONF_TYPE_STRING, values);
        for (int i = 0; i < pbuf_size(values); i++) {
            const char *v = vbuf_tostring(static_cast<vbuf_t *>(pbuf_getat(values, i)));
            // Stores a copy of the text, as the values are freed when the list is released below.
            if (nonempty(v)) out->push_back(v);
        }
        pbuf_free(values);
        return out;
    };
    names_t in = read_names(CONF_THROTTLE_IN), out = read_names(CONF_THROTTLE_OUT);
    std::lock_guard<std::mutex> g(registry_mutex);
    set_names(in, out);
    return 0;
}

throttling_config_t *throttling_find(const char *name) {
    std::lock_guard<std::mutex> g(registry_mutex);
    return find_locked(name);
}

// Without a name, the list for the direction is checked, and each name on it comes back here for a
// single check. An unknown name passes, so a list may mention a throttle that was removed as
// invalid.
int throttling_check(const char *name, QE *qe, int incoming, time_t now,
                     throttling_result_t *result) {
    if (!qe) return THROTTLING_PASS;
    if (!name) {
        names_t names = names_of(incoming);
        return names ? check_names(*names, qe, incoming, now, result) : THROTTLING_PASS;
    }
    throttling_config_t *t = throttling_find(name);
    if (!t) {
        xlog(XLOG_DEBUG2, "%s: ignoring non-existent throttle `%s'\n", __func__, name);
        return THROTTLING_PASS;
    }
    return check_one(t, qe, incoming, now, result);
}

// Like check_names, but for a list supplied by the caller, holding plain C strings. A null list
// passes and empty names are skipped.
int throttling_check_list(pbuf_t *names, QE *qe, int incoming, time_t now,
                          throttling_result_t *result) {
    for (int i = 0; names && i < pbuf_size(names); i++) {
        const char *n = static_cast<const char *>(pbuf_getat(names, i));
        if (!nonempty(n)) continue;
        int v = throttling_check(n, qe, incoming, now, result);
        if (v != THROTTLING_PASS) return v;
    }
    return THROTTLING_PASS;
}

// Trims the store first and the rings in memory second. The lock is released in between, so
// waiting checks can run there.
void throttling_trim_one(throttling_config_t *t, time_t now) {
    if (!t) return;
    {
        mutex_guard_t g(t->lock);
        trim_walk_t w{t, now, {0, 0}, 0, 0};
        get_timing_tv(&w.began);
        // Cleared here because trim_record sets it only when it sees a record; an old 1 would
        // otherwise end this call although the walk had nothing left to do.
        t->interrupted = 0;
        if (t->db) trim_db(&w);
        if (profiling_on() && w.deleted > 0)
            xlog(XLOG_FAC_PROFILING | XLOG_INFO, "throttle `%s' trimmed %d record%s from disk\n",
                 t->name, w.deleted, w.deleted == 1 ? "" : "s");
        // The rings in memory wait until a store walk has come to its end.
        if (t->interrupted) return;
    }
    mutex_guard_t g(t->lock);
    if (t->entries->rings.empty() || now < t->irrelevant_at) return;
    // Starts with the latest useful time and is lowered to the earliest expiry among the rings
    // that stay. With now 1000, a span of 60 and a newest time of 970, it becomes 1030, and until
    // then trims return early.
    t->irrelevant_at = now + t->timespan;
    int removed = 0;
    for (auto it = t->entries->rings.begin(); it != t->entries->rings.end();) {
        time_t until = newest_time(it->second) + t->timespan;
        if (until > now) {
            if (until < t->irrelevant_at) t->irrelevant_at = until;
            ++it;
            continue;
        }
        // Removes the stored copy too, so that the next message with this key does not load the
        // expired ring again.
        if (t->db) ldb_update_record3(t->db, it->first.data(), int(it->first.size()), nullptr, 0);
        throttling_entry_free(it->second);
        // erase returns the following element; the old iterator is no longer valid after it.
        it = t->entries->rings.erase(it);
        removed++;
    }
    if (removed > 0) {
        xlog(XLOG_DEBUG, "%s: throttle `%s' trimmed %d record%s\n", __func__, t->name, removed,
             removed == 1 ? "" : "s");
        if (profiling_on())
            xlog(XLOG_FAC_PROFILING | XLOG_INFO, "throttle `%s' trimmed %d record%s from memory\n",
                 t->name, removed, removed == 1 ? "" : "s");
    }
}

// Copies the list of throttles so that registry_mutex is not held during the trimming, and checks
// can go on looking up names. One clock reading serves them all.
void throttling_trim(void) {
    std::vector<throttling_config_t *> all;
    {
        std::lock_guard<std::mutex> g(registry_mutex);
        if (throttles) all = *throttles;
    }
    time_t now = xgetsecs2(__func__);
    for (throttling_config_t *t : all) throttling_trim_one(t, now);
}

void throttling_cleanup(void) {
    std::lock_guard<std::mutex> g(registry_mutex);
    if (throttles) {
        for (throttling_config_t *t : *throttles) config_free(t);
        delete throttles;
        // Null lets a later throttling_init build a new registry, and makes lookups until then
        // find nothing.
        throttles = nullptr;
    }
    set_names(nullptr, nullptr);
}

}  // extern "C"
