// Report tracking: the matching of an incoming report to the record of its message, by the
// SMSC id the report carries (dlr_findbykeyword, dlr_extract_in_kwmap).
// It owns nothing but this thread's last search (what it found before it took the records'
// shard, the ambiguity it met). A search takes the SMSC id's part and then only tries the
// shard of the id's records: every other thread takes a shard before a part, so on a shard
// taken it lets the part go, takes the shard, and looks the id up once more; records of
// several shards, and a search by addresses alone, hold every shard (dlr_lock).
// Failures: a report that finds no record gets NULL; one whose SMSC id several messages carry
// goes to none of them, and dlr_last_ambiguity names two of them for the caller's log line.
#include "messages/dlr.h"

#include <string.h>

#include <string>
#include <string_view>

#include "foundation/lock.h"
#include "messages/dlr-log.h"
#include "messages/dlr-state.h"
#include "stores/dlr-db.h"

using namespace dlrstate;

namespace {

// Tries records from..to of e in order: true when one matches perfectly (arg->perfect).
bool match_in(const KwEntry &e, size_t from, size_t to, dlrfindarg_t *arg) {
    for (size_t i = from; i < to; i++) {
        dlr_t *d = e.at(i).dlr;
        if (d && arg->func(d, arg)) {
            arg->perfect = d;
            return true;
        }
    }
    return false;
}

// The SMSC id a search by SMSC id found in its part before it took the records' shard: the
// part (held), its entry for the id and the id as filed (p NULL: none; the search then holds
// every shard and looks the id up itself).
struct KwFound {
    KwPart *p = nullptr;
    KwEntry *e = nullptr;
    std::string_view k;
    uint64_t h = 0;
};
thread_local KwFound tl_found;

}  // namespace

/* ---- matching ---- */

namespace {

// Tries the records of e in their order, a group (one shard's records) after another, as the
// arrays of the shards were tried: true when one matches perfectly (arg->perfect).
bool find_in_entry(const KwEntry &e, dlrfindarg_t *arg, std::string_view kw) {
    for (size_t i = 0, end; i < e.size(); i = end) {
        end = e.group_end(i);
        DLOG(XLOG_DEBUG2, "%s: got pbuf %p with %d entries for keyword `%.*s'\n", __func__,
             (const void *)&e.at(i), int(end - i), int(kw.size()), kw.data());
        if (match_in(e, i, end, arg)) return true;
    }
    return false;
}

// Another record of e than arg's perfect match that matches the report as well, or NULL.
const dlr_t *other_perfect(const KwEntry &e, const dlrfindarg_t *arg) {
    for (size_t i = 0; i < e.size(); i++) {
        dlr_t *d = e.at(i).dlr;
        if (!d || d == arg->perfect) continue;
        dlrfindarg_t a = *arg;
        a.perfect = a.best = a.id0 = nullptr;
        if (a.func(d, &a)) return d;
    }
    return nullptr;
}

// The one record of e that matches the report and was sent to the report's number, or NULL
// when none or several were.
dlr_t *only_one_to(const KwEntry &e, const dlrfindarg_t *arg) {
    dlr_t *found = nullptr;
    if (!arg->destaddr) return nullptr;
    for (size_t i = 0; i < e.size(); i++) {
        dlr_t *d = e.at(i).dlr;
        if (!d || !d->destaddr || strcmp(d->destaddr, arg->destaddr) != 0) continue;
        dlrfindarg_t a = *arg;
        a.perfect = a.best = a.id0 = nullptr;
        if (d != arg->perfect && !a.func(d, &a)) continue;
        if (found) return nullptr;
        found = d;
    }
    return found;
}

// The ids of the messages the last search by SMSC id of this thread found its id on, when it
// gave the report to none for that ("" otherwise).
thread_local std::string tl_ambiguity;

// Looks kw (h: its hash) up, then, when nothing is filed under it, its numeric form (an id
// equal as a number, "+12345" for "12345", is filed under its plain form; *numeric keeps the
// text). What it finds comes with its part held (release_part lets it go); p NULL: nothing,
// no part held.
KwFound kw_lookup(std::string_view kw, uint64_t h, int64_t keywordint, std::string *numeric) {
    KwPart *p = &part_of(h);
    mutex_lock(p->lock);
    if (KwEntry *e = p->map.find(kw, h)) {
        mutex_hand_over(p->lock);
        return KwFound{p, e, kw, h};
    }
    mutex_unlock(p->lock);
    if (keywordint <= 0) return KwFound{};
    *numeric = std::to_string(keywordint);
    uint64_t hn = id_hash(*numeric);
    p = &part_of(hn);
    mutex_lock(p->lock);
    if (KwEntry *e = p->map.find(*numeric, hn)) {
        mutex_hand_over(p->lock);
        return KwFound{p, e, *numeric, hn};
    }
    mutex_unlock(p->lock);
    return KwFound{};
}

void release_part(const KwFound &f) {
    mutex_take_over(f.p->lock);
    mutex_unlock(f.p->lock);
}

// The shard whose records e files, or -1 when they are of several shards.
int single_shard(const KwEntry &e) {
    size_t n = e.size();
    if (n == 0) return -1;
    uint32_t sh = e.first.shard;
    for (size_t i = 1; i < n; i++)
        if (e.at(i).shard != sh) return -1;
    return static_cast<int>(sh);
}

}  // namespace

extern "C" {

dlr_t *dlr_extract_in_kwmap(dlrfindarg_t *arg, const char *keyword, int keywordlen) {
    dlr_t *result = nullptr;
    if (keyword && keywordlen > 0) {
        // The entry dlr_findbykeyword found (its part and the records' shard held), else every
        // shard is held and the id is looked up here.
        KwFound f = tl_found;
        bool given = f.p != nullptr;
        std::string numeric;
        if (!given)
            f = kw_lookup(std::string_view(keyword, size_t(keywordlen)),
                          id_hash(std::string_view(keyword, size_t(keywordlen))), arg->keywordint,
                          &numeric);
        if (f.p) {
            find_in_entry(*f.e, arg, f.k);
            result = arg->perfect ? arg->perfect : arg->best;
            if (arg->perfect && arg->certain) {
                // An id the SMSC gave to more than one message: the report's number may still
                // tell which one it is about; otherwise it goes to none, as the first met is
                // as likely the wrong one.
                if (const dlr_t *o = other_perfect(*f.e, arg)) {
                    result = only_one_to(*f.e, arg);
                    if (!result)
                        tl_ambiguity = std::string(nn(arg->perfect->id)) + "' and `" + nn(o->id);
                }
            }
            if (result) kw_entry_remove(*f.p, f.e, f.k, f.h, result);
            if (!given) release_part(f);
        }
    } else {
        // Every group of every id in the order they were begun, until the one removal that
        // ends the walk.
        for (const KwGroup &g : all_groups()) {
            if (arg->perfect) break;
            DLOG(XLOG_DEBUG2, "%s: searching for dlr in pbuf %p with %d entries\n", __func__,
                 (const void *)&g.e->at(g.from), int(g.to - g.from));
            if (match_in(*g.e, g.from, g.to, arg)) {
                DLOG(XLOG_DEBUG2, "%s: found dlr %s\n", __func__, nn(arg->perfect->id));
                kw_remove_locked(arg->perfect, g.k);
                break;
            }
        }
        result = arg->perfect ? arg->perfect : arg->best;
    }
    DLOG(XLOG_DEBUG2, "%s: return dlr `%s' at %p\n", __func__, result ? nn(result->id) : "",
         (void *)result);
    return result;
}

const char *dlr_last_ambiguity(void) {
    return tl_ambiguity.c_str();
}

dlr_t *dlr_findbykeyword(dlrfindarg_t *arg) {
    if (!arg) return nullptr;
    tl_ambiguity.clear();
    DLOG(XLOG_DEBUG2, "%s: %s enter for key `%s'/`%s'\n", __func__, ccname(arg->cc),
         nn(arg->keyword), nn(arg->destaddr));
    int len = arg->keyword ? static_cast<int>(strlen(arg->keyword)) : 0;
    auto take = [arg](dlr_t *d) {
        if (!d) return;
        d->busy++;
        DLOG(XLOG_DEBUG2, "%s: %s dlr %s at %p keywordin `%s' busy %d freeit %d\n",
             "dlr_findbykeyword", ccname(arg->cc), nn(d->id), (void *)d, nn(d->keywordin), d->busy,
             (d->flags & DLR_FLAG_FREEIT) ? 1 : 0);
        DLOG(XLOG_DEBUG2, "%s: found dlr `%s' at %p with flags 0x%02x\n", "dlr_findbykeyword",
             nn(d->id), (void *)d, d->flags);
    };
    if (len > 0) {
        // The id's part tells which records it files and their shard. Those of one shard (the
        // rule) are searched holding the part and that shard alone; those of several, and a
        // search by address only, hold every shard.
        std::string_view kw(arg->keyword, static_cast<size_t>(len));
        uint64_t h = id_hash(kw);
        std::string numeric;
        KwFound f = kw_lookup(kw, h, arg->keywordint, &numeric);
        if (!f.p) return nullptr;
        int sh = single_shard(*f.e);
        // The records' shard, held from here (by either way of taking it) to the search's end.
        mutex_t *shard = sh >= 0 ? st().shards[sh].lock : nullptr;
        if (shard && pthread_mutex_trylock(&shard->m) != 0) {
            // Every other thread takes a shard before a part: the part is given up, taken
            // again once the shard is held, and the id looked up once more.
            release_part(f);
            mutex_lock(shard);
            f = kw_lookup(kw, h, arg->keywordint, &numeric);
            if (!f.p || single_shard(*f.e) != sh) {
                mutex_unlock(shard);
                if (!f.p) return nullptr;
                shard = nullptr;
            } else {
                mutex_hand_over(shard);  // as the trylock's lock, which the analysis does not see
            }
        }
        if (shard) {
            tl_found = f;
            dlr_t *d = dlr_db_extract(arg, arg->keyword, len);
            tl_found = KwFound{};
            take(d);
            release_part(f);
            mutex_take_over(shard);
            mutex_unlock(shard);
            return d;
        }
        release_part(f);
    }
    lock_all();
    dlr_t *d = dlr_db_extract(arg, arg->keyword, len);
    take(d);
    unlock_all();
    return d;
}

}  // extern "C"
