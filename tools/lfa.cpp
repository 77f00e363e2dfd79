/* kuvlfa's analyser. Latencies are 64-bit microseconds throughout: a pair hours apart must
 * not wrap, and a reply stamped before its request never reaches the log-space models, where
 * one negative value would turn every later average into NaN. */
#define PCRE2_CODE_UNIT_WIDTH 8
#include "tools/lfa.h"

#include <inttypes.h>
#include <limits.h>
#include <math.h>
#include <pcre2.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

static const char *const LINE_PATTERN =
    "([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}.[0-9]{6}) [^ ]+ "
    "+\\(([^,]+),([0-9]+)\\) "
    "(?:(?:Connected to ([^:]+):(.+))|(?:Incoming connection from ([^:]+):([^ ]+) (.*))|"
    "(?:Disconnected from (.*))|(?:(Read|Write)(?: op: ?([^ ]+))?(?: \\(([^\\)]+)\\))?(?: (.*))?))";

struct lfa_matcher_t {
    pcre2_code *code = nullptr;
    pcre2_match_data *md = nullptr;
    bool jit = false; /* compiled to machine code: matched without pcre2_match's checks */
    /* The hand-written reader knows '.' as "any byte but LF"; with another newline convention
     * every line goes through the pattern. */
    bool lf_newline = false;
    /* mktime is slow; lines of the same hour share its answer. */
    int cache_key[4] = {-1, -1, -1, -1};
    time_t cache_base = 0;
    /* The last good time stamp's text up to the seconds, and what it read as. */
    bool second_known = false;
    char second_text[19] = {};
    struct tm second_tm {};
    int64_t second_tv = 0;
    /* The reply line's head up to the seconds, shared by the replies of one second. */
    int head_key[6] = {-1, -1, -1, -1, -1, -1};
    size_t head_len = 0;
    char head[160] = "";
};

const char *lfa_line_pattern(void) {
    return LINE_PATTERN;
}

static inline bool starts_with(const std::string &s, const char *prefix, size_t n) {
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; i++)
        if (s[i] != prefix[i]) return false;
    return true;
}

static const char *dirtext(int dir) {
    return dir == DIRECTION_OUTGOING ? "outgoing" : "incoming";
}

int kuv_init(kuv_t *k) {
    k->matcher = new lfa_matcher_t;
    int err = 0;
    PCRE2_SIZE off = 0;
    k->matcher->code =
        pcre2_compile((PCRE2_SPTR)LINE_PATTERN, PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
    if (!k->matcher->code) return -1;
    k->matcher->jit = pcre2_jit_compile(k->matcher->code, PCRE2_JIT_COMPLETE) == 0;
    k->matcher->md = pcre2_match_data_create_from_pattern(k->matcher->code, nullptr);
    uint32_t nl = 0;
    k->matcher->lf_newline = pcre2_config(PCRE2_CONFIG_NEWLINE, &nl) >= 0 && nl == PCRE2_NEWLINE_LF;
    return 0;
}

void kuv_free(kuv_t *k) {
    for (lfa_connector_t *c : k->connectors) {
        for (auto &s : c->sessions) delete s.second;
        delete c;
    }
    k->connectors.clear();
    for (logfile_t &f : k->logfiles)
        if (f.fp) fclose(f.fp);
    k->logfiles.clear();
    if (k->matcher) {
        pcre2_match_data_free(k->matcher->md);
        pcre2_code_free(k->matcher->code);
        delete k->matcher;
        k->matcher = nullptr;
    }
}

/* ---- running averages and buckets ---- */

static void average_add(average_t *a, double v) {
    double old = a->mean;
    a->n++;
    a->mean = old + (v - old) / (double)a->n;
    a->s += (v - a->mean) * (v - old);
}

static void average_combine(average_t *t, const average_t *s) {
    if (s->n == 0) return;
    if (t->n == 0) {
        *t = *s;
        return;
    }
    double a = (double)t->n, b = (double)s->n;
    int64_t n = t->n + s->n;
    t->mean = (a * t->mean + b * s->mean) / (double)n;
    t->s = (a * t->s + b * s->s) / (double)n;
    t->n = n;
}

static double average_stddev(const average_t *a) {
    return a->n ? sqrt(a->s / (double)a->n) : 0;
}
static double average_left(const average_t *a) {
    return expm1(a->mean - average_stddev(a));
}
static double average_right(const average_t *a) {
    return expm1(a->mean + average_stddev(a));
}

int buckets_value_to_index(int64_t latency) {
    if (latency <= 3) return latency < 0 ? 0 : (int)latency;
    // ceil(2 log2 x) is ceil(log2 x^2), which for whole x^2 the leading zeros give exactly;
    // below 2^31 this agrees with the floating form for every x (checked one by one).
    if (latency < (int64_t(1) << 31)) {
        uint64_t sq = uint64_t(latency) * uint64_t(latency);
        return 64 - __builtin_clzll(sq - 1);
    }
    int ix = (int)ceil(2.0 * log2((double)latency));
    return ix < 0 ? 0 : ix > 63 ? 63 : ix;
}

double buckets_index_to_value(double index) {
    if (index < 0) return 0;
    if (index < 4) return index;
    return round(pow(2.0, index / 2.0));
}

static int64_t buckets_count(const buckets_t *b) {
    int64_t n = 0;
    for (int64_t c : b->buckets) n += c;
    return n;
}

static void buckets_add_all(buckets_t *t, buckets_t *s, bool empty) {
    for (int i = 0; i < 64; i++) t->buckets[i] += s->buckets[i];
    t->expected_floor = s->expected_floor;
    t->expected_ceil = s->expected_ceil;
    average_combine(&t->avg, &s->avg);
    if (empty) {
        memset(s->buckets, 0, sizeof s->buckets);
        s->avg = average_t();
    }
}

static void buckets_report(FILE *out, buckets_t *b, bool ratios) {
    if (ratios) {
        int first = -1, last = -1;
        for (int i = 0; i < 64; i++)
            if (b->buckets[i]) {
                if (first < 0) first = i;
                last = i;
            }
        int64_t total = buckets_count(b), cum = 0;
        fprintf(out, "   Limit    Count    Ratio\n");
        for (int i = first; first >= 0 && i <= last; i++) {
            cum += b->buckets[i];
            fprintf(out, "%8u  %7" PRId64 "  %02.6lf\n", (unsigned)buckets_index_to_value(i),
                    b->buckets[i], total ? (double)cum / (double)total : 0.0);
        }
    }
    double expected = expm1(b->avg.mean);
    if (expected > b->expected_ceil) {
        b->expected_ceil = expected + 0.9;
        if (b->expected_floor < expected - 0.9) b->expected_floor = expected - 0.9;
    } else if (b->expected_floor > expected) {
        b->expected_floor = expected - 0.9;
        if (b->expected_ceil > expected + 0.9) b->expected_ceil = expected + 0.9;
    }
}

/* ---- hourly statistics ---- */

static void statistics_flush_bucket(kuv_t *k, statistics_t *st, int dir, const std::string &split) {
    int ix = st->current_index;
    if (ix < 0 || ix > 23) return;
    buckets_t *h = &st->latency_buckets[ix], *cur = &st->current_bucket;
    if (h->avg.n > 99 && cur->avg.n > 99 &&
        expm1(cur->avg.mean) > average_right(&h->avg) * k->tolerance) {
        bool really = average_left(&cur->avg) > average_left(&h->avg);
        int64_t n = really ? ++st->n_really_slow[ix] : ++st->n_slow[ix];
        fprintf(k->out, "%s: Criteria %d, once per %" PRId64 ":", "statistics_flush_bucket",
                really ? 2 : 1, h->avg.n / n);
        fprintf(k->out, " hour %02d entries %" PRId64 " with %s traffic for split_value `%s'\n", ix,
                h->avg.n, dirtext(dir), split.c_str());
    }
    buckets_add_all(h, cur, true);
}

static void statistics_roundtrip(kuv_t *k, statistics_t *st, int dir, const std::string &split,
                                 const pdu_t *reply, int64_t latency, double log1p_latency) {
    int64_t hour = reply->tv / 1000000 / 3600;
    if (hour != st->last_hour) {
        statistics_flush_bucket(k, st, dir, split);
        st->last_hour = hour;
        st->current_index = reply->tm.tm_hour;
    }
    if (latency <= 0) return;
    st->current_bucket.buckets[buckets_value_to_index(latency)]++;
    average_add(&st->current_bucket.avg, log1p_latency);
}

static void statistics_add_all(statistics_t *t, statistics_t *s, bool empty) {
    for (int i = 0; i < 24; i++) {
        buckets_add_all(&t->latency_buckets[i], &s->latency_buckets[i], empty);
        t->n_slow[i] += s->n_slow[i];
        t->n_really_slow[i] += s->n_really_slow[i];
        if (empty) s->n_slow[i] = s->n_really_slow[i] = 0;
    }
}

static void statistics_report_latency(kuv_t *k, statistics_t *st, int dir, const char *connector,
                                      bool ratios) {
    buckets_t total;
    int64_t slow = 0, really = 0;
    for (int i = 0; i < 24; i++) {
        buckets_t *b = &st->latency_buckets[i];
        int64_t n = buckets_count(b);
        slow += st->n_slow[i];
        really += st->n_really_slow[i];
        if (!n) continue;
        if (ratios) {
            fprintf(k->out, "Roundtrip count for hour %02d: %" PRId64 "\n", i, n);
            buckets_report(k->out, b, true);
        }
        buckets_add_all(&total, b, false);
    }
    int64_t n = buckets_count(&total);
    if (!n) return;
    double dn = (double)n;
    if (connector) {
        fprintf(k->out,
                "%s: Total %s roundtrips on connector %s: %" PRId64
                ", slow %.6f really slow %.6f left %.0f mean %.0f right %.0f\n",
                "statistics_report_latency", dirtext(dir), connector, n, (double)slow / dn,
                (double)really / dn, average_left(&total.avg), expm1(total.avg.mean),
                average_right(&total.avg));
    } else {
        fprintf(k->out,
                "%s: For all hours, a total of %" PRId64
                " %s roundtrips, slow %.6f really slow %.6f left %.0f mean %.0f right %.0f\n",
                "statistics_report_latency", n, dirtext(dir), (double)slow / dn,
                (double)really / dn, average_left(&total.avg), expm1(total.avg.mean),
                average_right(&total.avg));
        buckets_report(k->out, &total, true);
    }
}

/* ---- keyed lists ---- */

static keyed_stats_t *keyed_list_get(keyed_list_t *l, const std::string &value) {
    for (keyed_stats_t &e : *l)
        if (e.value == value) return &e;
    l->emplace_back();
    l->back().value = value;
    return &l->back();
}

static void keyed_list_sort(keyed_list_t *l) {
    std::sort(l->begin(), l->end(),
              [](const keyed_stats_t &a, const keyed_stats_t &b) { return a.value < b.value; });
}

static void keyed_list_add_all(keyed_list_t *t, keyed_list_t *s, bool empty) {
    for (keyed_stats_t &e : *s) {
        keyed_stats_t *d = keyed_list_get(t, e.value);
        statistics_add_all(&d->stats_outgoing, &e.stats_outgoing, empty);
        statistics_add_all(&d->stats_incoming, &e.stats_incoming, empty);
    }
}

static void keyed_list_report_latency(kuv_t *k, keyed_list_t *l, const char *connector,
                                      bool ratios) {
    keyed_list_sort(l);
    for (keyed_stats_t &e : *l) {
        if (!e.value.empty()) fprintf(k->out, "%s: key value `%s'\n", __func__, e.value.c_str());
        statistics_report_latency(k, &e.stats_outgoing, DIRECTION_OUTGOING, connector, ratios);
        statistics_report_latency(k, &e.stats_incoming, DIRECTION_INCOMING, connector, ratios);
    }
}

/* ---- smoothing model and medians ---- */

static void smooth_init(smooth_t *s, double target) {
    s->alpha_target = target;
    s->alpha = std::min(target, 0.9);
}

static int median_update(median_t *m, double v) {
    int completed = 0;
    m->values[m->next_ix++] = v;
    if (m->next_ix == 5) {
        m->next_ix = 0;
        m->filled = 1;
        completed = 1;
    }
    if (m->filled) {
        memcpy(m->values2, m->values, sizeof m->values);
        std::sort(m->values2, m->values2 + 5);
        m->current = m->values2[2];
        m->entropy = m->values2[4] - m->values2[0];
    }
    return completed;
}

/* y is log1p of the latency. */
static void smooth_update(kuv_t *k, smooth_t *s, double y, const lfa_pending_t *req,
                          const pdu_t *resp, bool medians) {
    if (s->expected == -1) {
        s->expected = y;
        return;
    }
    if (s->alpha > s->alpha_target) s->alpha = std::max(s->alpha * 0.9, s->alpha_target);
    double alpha = s->alpha;
    int ix[4] = {resp->tm.tm_hour & 0xff, req->data_coding & 0xff, req->esm_class & 0xff,
                 req->registered_delivery & 0xff};
    double sum = 0;
    for (int i = 0; i < 4; i++) sum += s->factors[i][ix[i]];
    double diff = y - sum;
    double level = alpha * diff + (1 - alpha) * s->expected;
    for (int i = 0; i < 4; i++) {
        double a = s->factors[i][ix[i]];
        s->factors[i][ix[i]] = 0.1 * (y - (sum - a + level)) + 0.9 * a;
        if (!s->is_touched[i][ix[i]]) {
            s->is_touched[i][ix[i]] = true;
            s->touched.push_back(i * 256 + ix[i]);
        }
    }
    int active = 0;
    double total = 0;
    double *flat = &s->factors[0][0];
    for (int t : s->touched)
        if (fabs(flat[t]) > alpha / 10) {
            active++;
            total += flat[t];
        }
    double correction = 0;
    if (active >= 5) {
        double mean = total / active;
        for (int t : s->touched)
            if (fabs(flat[t]) > alpha / 10) flat[t] -= mean;
        correction = 4 * mean;
    }
    if (medians) {
        int fed = 0;
        double x = expm1(diff);
        for (int i = 0; i < 8; i++) {
            fed = i;
            if (!median_update(&s->median[i], x) || i == 7) break;
            x = s->median[i].current;
        }
        if (fed >= 3) {
            fprintf(k->out, "%s: medians: %7.0f %7.0f %7.0f %7.0f %7.0f %7.0f %7.0f\n", __func__,
                    s->median[0].current, s->median[1].current, s->median[2].current,
                    s->median[3].current, s->median[4].current, s->median[5].current,
                    s->median[6].current);
        }
    }
    s->expected = level + correction;
}

static bool smooth_stable(kuv_t *k, smooth_t *s) {
    double lo = 0, hi = 0;
    int n = 0;
    for (int i = 2; i < 8 && s->median[i].filled; i++) {
        const double *v = s->median[i].values2;
        if (v[4] > 2 * v[0]) return false;
        if (!n || v[0] < lo) lo = v[0];
        if (!n || v[4] > hi) hi = v[4];
        n++;
    }
    if (!n) return true;
    double quota = lo > 0 ? hi / lo : 0;
    fprintf(k->out, "%s: quota %.2f\n", __func__, quota);
    return quota <= 2;
}

static void smooth_report(kuv_t *k, smooth_t *s, const char *dir) {
    if (s->expected == -1) return;
    fprintf(k->out, "%s: adjustments for %s traffic, with base level %.2f\n", __func__, dir,
            s->expected);
    for (int h = 0; h < 24; h++) fprintf(k->out, "hour %2d: %.2f\n", h, s->factors[0][h]);
    static const char *const names[] = {"data_coding", "esm_class", "registered_delivery"};
    for (int i = 1; i < 4; i++)
        for (int v = 0; v < 256; v++)
            if (s->factors[i][v] < -0.001 || s->factors[i][v] > 0.001)
                fprintf(k->out, "%s %3d: %.2f\n", names[i - 1], v, s->factors[i][v]);
}

/* ---- connectors and sessions ---- */

/* a == b for the short names of connectors, without a call to memcmp. */
static inline bool same_name(const std::string &a, const std::string &b) {
    size_t n = a.size();
    if (n != b.size()) return false;
    const char *p = a.data(), *q = b.data();
    for (size_t i = 0; i < n; i++)
        if (p[i] != q[i]) return false;
    return true;
}

static lfa_connector_t *lfa_connector_get(kuv_t *k, const std::string &name) {
    for (lfa_connector_t *c : k->connectors)
        if (same_name(c->name, name)) return c;
    lfa_connector_t *c = new lfa_connector_t;
    c->name = name;
    smooth_init(&c->smooth[0], 0.0001);
    smooth_init(&c->smooth[1], 0.0001);
    k->connectors.insert(k->connectors.begin(), c);
    return c;
}

static session_t *session_get(lfa_connector_t *c, long instance) {
    const bool small = instance >= 0 && instance < 16;
    if (small && c->first_sessions[instance]) return c->first_sessions[instance];
    auto it = c->sessions.find(instance);
    if (it != c->sessions.end()) return it->second;
    session_t *s = new session_t;
    s->connector = c;
    s->instance = instance;
    smooth_init(&s->smooth[0], 0.01);
    smooth_init(&s->smooth[1], 0.01);
    c->sessions[instance] = s;
    if (small) c->first_sessions[instance] = s;
    return s;
}

static void session_close(kuv_t *k, session_t *s) {
    lfa_connector_t *c = s->connector;
    fprintf(k->out, "%s: connector %s instance %ld\n", __func__, c->name.c_str(), s->instance);
    keyed_list_sort(&s->stats);
    for (keyed_stats_t &e : s->stats) {
        if (s->stats.size() > 1)
            // The report names the steps that print it (keyed_list_flush_and_report_throughput,
            // lfa_connector_remove_session): readers of kuvlfa's output match these texts.
            fprintf(k->out, "%s: key value `%s'\n", "keyed_list_flush_and_report_throughput",
                    e.value.c_str());
        for (int dir : {DIRECTION_INCOMING, DIRECTION_OUTGOING}) {
            statistics_t *st = dir == DIRECTION_OUTGOING ? &e.stats_outgoing : &e.stats_incoming;
            statistics_flush_bucket(k, st, dir, e.value);
            statistics_report_latency(k, st, dir, nullptr, false);
            for (int h = 0; h < 24; h++) {
                double up = buckets_index_to_value(st->latency_buckets[h].expected_ceil);
                double lo = buckets_index_to_value(st->latency_buckets[h].expected_floor);
                if (up >= 1 && up <= INT_MAX && lo <= INT_MAX)
                    fprintf(k->out, "Latency window between %d and %d at hour %02d\n", (int)lo,
                            (int)up, h);
            }
        }
    }
    smooth_report(k, &s->smooth[DIRECTION_OUTGOING], "outgoing");
    smooth_report(k, &s->smooth[DIRECTION_INCOMING], "incoming");
    keyed_list_add_all(&c->stats, &s->stats, true);
    fprintf(k->out, "%s: connector `%s' clears instance %ld\n", "lfa_connector_remove_session",
            c->name.c_str(), s->instance);
    c->sessions.erase(s->instance);
    if (s->instance >= 0 && s->instance < 16) c->first_sessions[s->instance] = nullptr;
    delete s;
}

static inline int count_digits(uint64_t u) {
    static const uint64_t pow10[20] = {1ULL,
                                       10ULL,
                                       100ULL,
                                       1000ULL,
                                       10000ULL,
                                       100000ULL,
                                       1000000ULL,
                                       10000000ULL,
                                       100000000ULL,
                                       1000000000ULL,
                                       10000000000ULL,
                                       100000000000ULL,
                                       1000000000000ULL,
                                       10000000000000ULL,
                                       100000000000000ULL,
                                       1000000000000000ULL,
                                       10000000000000000ULL,
                                       100000000000000000ULL,
                                       1000000000000000000ULL,
                                       10000000000000000000ULL};
    // From the bit length: 1233/4096 is just above log10(2), so the guess is the count or one
    // short of it, and one comparison settles which.
    // 0 counts as 1, as every number's count is that of its value with the low bit set.
    u |= 1;
    int guess = ((64 - __builtin_clzll(u)) * 1233) >> 12; /* at most 19 */
    return guess + (u >= pow10[guess] ? 1 : 0);
}

/* Writes u's decimal digits so that they end at end; returns where they start. */
static char *digits_back(char *end, uint64_t u) {
    static const char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    while (u >= 100) {
        unsigned r = unsigned(u % 100);
        u /= 100;
        end -= 2;
        memcpy(end, pairs + 2 * r, 2);
    }
    if (u >= 10) {
        end -= 2;
        memcpy(end, pairs + 2 * u, 2);
    } else {
        *--end = char('0' + u);
    }
    return end;
}

/* Writes u's digits at at, straight into place: building them aside and copying them over
 * costs a call or a stalled load. */
static inline char *put_digits(char *at, uint64_t u) {
    char *end = at + count_digits(u);
    digits_back(end, u);
    return end;
}

/* An integer as printf's "%*d" (pad ' ') or "%0*d" (pad '0') writes it; returns the end. */
static char *append_int(char *at, int64_t v, int width, char pad) {
    bool neg = v < 0;
    uint64_t u = neg ? 0 - (uint64_t)v : (uint64_t)v;
    int len = count_digits(u);
    int fill = width - len - (neg ? 1 : 0);
    if (pad == ' ')
        for (; fill > 0; fill--) *at++ = ' ';
    if (neg) *at++ = '-';
    if (pad == '0')
        for (; fill > 0; fill--) *at++ = '0';
    return put_digits(at, u);
}

static inline char *append_whole(char *at, double v);

static void session_update_pdu(kuv_t *k, session_t *s, pdu_t *pdu, int dir) {
    if (pdu->trn == -1) return;
    std::map<long, lfa_pending_t> &mine =
        dir == DIRECTION_OUTGOING ? s->unmatched_pdus_outgoing : s->unmatched_pdus_incoming;
    std::map<long, lfa_pending_t> &theirs =
        dir == DIRECTION_OUTGOING ? s->unmatched_pdus_incoming : s->unmatched_pdus_outgoing;
    if (!pdu->isreply) {
        // A new request takes the node its last matched reply left, if any, instead of a new
        // allocation: requests and replies alternate, so one node serves them all.
        auto at = mine.lower_bound(pdu->trn);
        if ((at == mine.end() || at->first != pdu->trn) && !k->spare_pending.empty()) {
            k->spare_pending.key() = pdu->trn;
            at = mine.insert(at, std::move(k->spare_pending));
        } else if (at == mine.end() || at->first != pdu->trn) {
            at = mine.emplace_hint(at, pdu->trn, lfa_pending_t());
        }
        lfa_pending_t &p = at->second;
        p.tv = pdu->tv;
        p.data_coding = pdu->data_coding;
        p.esm_class = pdu->esm_class;
        p.registered_delivery = pdu->registered_delivery;
        p.split_value = std::move(pdu->split_value);
        return;
    }
    if (starts_with(pdu->opname, "BIND", 4)) {
        s->unmatched_pdus_outgoing.clear();
        s->unmatched_pdus_incoming.clear();
    }
    auto it = theirs.find(pdu->trn);
    if (it == theirs.end()) return;
    k->spare_pending = theirs.extract(it);
    const lfa_pending_t &req = k->spare_pending.mapped();
    int64_t x_n = pdu->tv - req.tv;
    if (x_n < 0) return; /* the clocks disagree: no latency to learn from */

    double y = log1p((double)x_n);
    smooth_update(k, &s->smooth[dir], y, &req, pdu, true);
    smooth_update(k, &s->connector->smooth[dir], y, &req, pdu, false);
    median_t *m = s->smooth[dir].median;
    const struct tm &t = pdu->tm;
    // One line per reply: written without printf, whose formatting would otherwise cost more
    // than reading the line. The fields keep printf's widths ("%4d", "%02d").
    char buf[256 + 6 * (LFA_WHOLE_MAX + 1)];
    lfa_matcher_t *mt = k->matcher;
    const int key[6] = {t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
    if (memcmp(key, mt->head_key, sizeof key) != 0) {
        static const char head[] = "session_update_pdu: at ";
        char *h = mt->head;
        memcpy(h, head, sizeof head - 1);
        h += sizeof head - 1;
        static const char seps[] =
            "-"
            "-"
            "_"
            ":"
            ":";
        h = append_int(h, key[0], 4, ' ');
        for (int i = 1; i < 6; i++) {
            *h++ = seps[i - 1];
            h = append_int(h, key[i], 2, '0');
        }
        mt->head_len = size_t(h - mt->head);
        memcpy(mt->head_key, key, sizeof key);
    }
    memcpy(buf, mt->head, mt->head_len);
    char *at = buf + mt->head_len;
    memcpy(at, " trn ", 5);
    at = append_int(at + 5, pdu->trn, 0, ' ');
    memcpy(at, " x_n ", 5);
    at = append_int(at + 5, x_n, 0, ' ');
    memcpy(at, " medians", 8);
    at += 8;
    for (int i = 0; i < 6; i++) {
        *at++ = ' ';
        // Most medians change once per 5, 25 ... replies: their text is kept till then.
        uint64_t bits;
        memcpy(&bits, &m[i].current, sizeof bits);
        if (m[i].text_len && bits == m[i].text_of) {
            memcpy(at, m[i].text, sizeof m[i].text);
            at += m[i].text_len;
        } else if (fabs(m[i].current) < 1e15) { /* at most 17 bytes */
            char *from = at;
            at = append_whole(at, m[i].current);
            memcpy(m[i].text, from, size_t(at - from));
            m[i].text_len = int(at - from);
            m[i].text_of = bits;
        } else {
            at = append_whole(at, m[i].current);
        }
    }
    *at++ = '\n';
    fwrite_unlocked(buf, 1, size_t(at - buf), k->out);
    if (!s->notified_slow[dir] && m[5].current > 0 && m[3].current > 2 * m[5].current) {
        fprintf(k->out, "%s: slow %s at %4d-%02d-%02d_%02d:%02d:%02d with median quota %.2f\n",
                __func__, dirtext(dir), t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min,
                t.tm_sec, m[3].current / m[5].current);
        s->notified_slow[dir] = 1;
    } else if (s->notified_slow[dir] && m[5].current > m[3].current) {
        bool stable = smooth_stable(k, &s->smooth[dir]);
        fprintf(k->out, "%s: slow no more - ok at %4d-%02d-%02d_%02d:%02d:%02d, stable says %s\n",
                __func__, t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                stable ? "yes" : "no");
        s->notified_slow[dir] = 0;
    }
    keyed_stats_t *ks = keyed_list_get(&s->stats, req.split_value);
    if (t.tm_mday != s->last_summary_at) {
        fprintf(k->out, "%s: stats before %4d-%02d-%02d\n", __func__, t.tm_year, t.tm_mon,
                t.tm_mday);
        keyed_list_report_latency(k, &s->stats, s->connector->name.c_str(), false);
        keyed_list_add_all(&s->connector->stats, &s->stats, true);
        s->last_summary_at = t.tm_mday;
        ks = keyed_list_get(&s->stats, req.split_value);
    }
    statistics_roundtrip(k, dir == DIRECTION_OUTGOING ? &ks->stats_outgoing : &ks->stats_incoming,
                         dir, req.split_value, pdu, x_n, y);
}

char *lfa_append_whole(char *at, double v) {
    return append_whole(at, v);
}

static inline char *append_whole(char *at, double v) {
    if (!(fabs(v) < 1e15)) {
        char big[LFA_WHOLE_MAX + 1];
        int n = snprintf(big, sizeof big, "%.0f", v);
        n = n < 0 ? 0 : n > LFA_WHOLE_MAX ? LFA_WHOLE_MAX : n;
        memcpy(at, big, size_t(n));
        return at + n;
    }
    double r = nearbyint(v); /* to nearest, ties to even, as printf rounds */
    if (r == 0 && signbit(v)) {
        memcpy(at, "-0", 2);
        return at + 2;
    }
    long long n = (long long)r;
    bool neg = n < 0;
    if (neg) *at++ = '-';
    return put_digits(at, neg ? 0ULL - (unsigned long long)n : (unsigned long long)n);
}

/* ---- line reader ---- */

namespace {

struct stamp_t {
    int y, mo, d, h, mi, s, us;
};

// Reads "YYYY-MM-DD HH:MM:SS.UUUUUU" by position; the digits are those the line pattern
// already checked, only the separators are left to test.
// sized: t is known to hold 26 bytes (the pattern's group has that length).
bool read_stamp(const char *t, stamp_t *st, bool sized) {
    auto num = [t](int at, int n) {
        int v = 0;
        for (int i = 0; i < n; i++) {
            char c = t[at + i];
            if (c < '0' || c > '9') return -1;
            v = v * 10 + (c - '0');
        }
        return v;
    };
    if ((!sized && strnlen(t, 26) < 26) || t[4] != '-' || t[7] != '-' || t[10] != ' ' ||
        t[13] != ':' || t[16] != ':' || t[19] != '.')
        return false;
    st->y = num(0, 4), st->mo = num(5, 2), st->d = num(8, 2), st->h = num(11, 2);
    st->mi = num(14, 2), st->s = num(17, 2), st->us = num(20, 6);
    return st->y >= 0 && st->mo >= 0 && st->d >= 0 && st->h >= 0 && st->mi >= 0 && st->s >= 0 &&
           st->us >= 0;
}

void stamp_fields(const stamp_t &st, pdu_t *pdu) {
    pdu->tm = tm{};
    pdu->tm.tm_year = st.y;
    pdu->tm.tm_mon = st.mo;
    pdu->tm.tm_mday = st.d;
    pdu->tm.tm_hour = st.h;
    pdu->tm.tm_min = st.mi;
    pdu->tm.tm_sec = st.s;
}

time_t hour_base(const stamp_t &st) {
    struct tm t {};
    t.tm_year = st.y - 1900;
    t.tm_mon = st.mo - 1;
    t.tm_mday = st.d;
    t.tm_hour = st.h;
    t.tm_isdst = 0;
    return mktime(&t);
}

}  // namespace

int lfa_parse_time(const char *text, pdu_t *pdu) {
    stamp_t st;
    pdu->tv = 0;
    memset(&pdu->tm, 0, sizeof pdu->tm);
    if (!read_stamp(text, &st, false)) return -1;
    stamp_fields(st, pdu);
    pdu->tv = ((int64_t)hour_base(st) + st.mi * 60 + st.s) * 1000000 + st.us;
    return 0;
}

static int lfa_time_cached(lfa_matcher_t *m, const char *text, size_t len, pdu_t *pdu) {
    // Lines of the same second share all but the microseconds.
    if (len >= 26 && m->second_known && memcmp(text, m->second_text, 19) == 0 && text[19] == '.') {
        int us = 0;
        bool digits = true;
        for (int i = 20; i < 26; i++) {
            unsigned d = unsigned(text[i] - '0');
            digits &= d < 10;
            us = us * 10 + int(d);
        }
        if (digits) {
            pdu->tm = m->second_tm;
            pdu->tv = m->second_tv + us;
            return 0;
        }
    }
    stamp_t st;
    if (!read_stamp(text, &st, len >= 26)) {
        pdu->tv = 0;
        memset(&pdu->tm, 0, sizeof pdu->tm);
        return -1;
    }
    if (m->cache_key[0] != st.y || m->cache_key[1] != st.mo || m->cache_key[2] != st.d ||
        m->cache_key[3] != st.h) {
        m->cache_base = hour_base(st);
        m->cache_key[0] = st.y, m->cache_key[1] = st.mo, m->cache_key[2] = st.d,
        m->cache_key[3] = st.h;
    }
    stamp_fields(st, pdu);
    pdu->tv = ((int64_t)m->cache_base + st.mi * 60 + st.s) * 1000000 + st.us;
    memcpy(m->second_text, text, 19);
    m->second_tm = pdu->tm;
    m->second_tv = pdu->tv - st.us;
    m->second_known = true;
    return 0;
}

/* A leading decimal number as strtol reads it (sign, digits), or none without digits. */
static inline long decimal_or(const char *p, size_t len, long none) {
    // Up to 18 digits without a sign, as nearly every value is: no overflow to watch for.
    if (len && len <= 18 && unsigned(p[0] - '0') < 10) {
        long v = 0;
        for (size_t i = 0; i < len; i++) {
            unsigned d = unsigned(p[i] - '0');
            if (d > 9) break;
            v = v * 10 + long(d);
        }
        return v;
    }
    size_t i = 0;
    bool neg = false;
    if (i < len && (p[i] == '-' || p[i] == '+')) neg = p[i++] == '-';
    if (i >= len || p[i] < '0' || p[i] > '9') return none;
    unsigned long v = 0;
    for (; i < len && p[i] >= '0' && p[i] <= '9'; i++) {
        unsigned d = unsigned(p[i] - '0');
        /* The first test is a constant: only numbers near the limit pay for the exact one. */
        if (v > (ULONG_MAX - 9) / 10 && v > (ULONG_MAX - d) / 10)
            return neg ? LONG_MIN : LONG_MAX; /* as strtol saturates */
        v = v * 10 + d;
    }
    if (!neg) return v > (unsigned long)LONG_MAX ? LONG_MAX : long(v);
    return v > (unsigned long)LONG_MAX ? LONG_MIN : -long(v);
}

static bool key_is(const char *k, size_t klen, const char *name, size_t nlen) {
    return klen == nlen && memcmp(k, name, nlen) == 0;
}

/* The first space (or colon too) in text[from, len), or len. */
static inline size_t scan_to(const char *text, size_t from, size_t len, bool colon) {
    size_t i = from;
#ifdef __SSE2__
    const __m128i sp = _mm_set1_epi8(' '), co = _mm_set1_epi8(colon ? ':' : ' ');
    for (; i + 16 <= len; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
        int hit = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, sp), _mm_cmpeq_epi8(v, co)));
        if (hit) return i + unsigned(__builtin_ctz(unsigned(hit)));
    }
    // The last few bytes: the 16 that end at len, those before i masked off, instead of a
    // byte loop whose every branch may be mispredicted.
    if (i < len && len >= 16) {
        size_t base = len - 16;
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + base));
        unsigned hit =
            unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, sp), _mm_cmpeq_epi8(v, co))));
        hit &= ~((1u << (i - base)) - 1);
        return hit ? base + unsigned(__builtin_ctz(hit)) : len;
    }
#endif
    while (i < len && text[i] != ' ' && !(colon && text[i] == ':')) i++;
    return i;
}

static inline void apply_pair(kuv_t *k, const char *key, size_t klen, const char *value,
                              size_t vlen, pdu_t *pdu) {
    switch (klen) {
        case 3:
            if (key_is(key, klen, "trn", 3)) pdu->trn = decimal_or(value, vlen, -1);
            break;
        case 6:
            if (key_is(key, klen, "status", 6)) pdu->status = (int)decimal_or(value, vlen, 0);
            break;
        case 8:
            if (key_is(key, klen, "ESMCLASS", 8)) pdu->esm_class = (int)decimal_or(value, vlen, 0);
            break;
        case 10:
            if (key_is(key, klen, "DATACODING", 10))
                pdu->data_coding = (int)decimal_or(value, vlen, 0);
            break;
        case 18:
            if (key_is(key, klen, "REGISTEREDDELIVERY", 18))
                pdu->registered_delivery = (int)decimal_or(value, vlen, 0);
            break;
    }
    if (!k->filter_key.empty() && key_is(key, klen, k->filter_key.data(), k->filter_key.size())) {
        pdu->filter_value.assign(value, vlen);
        pdu->has_filter = true;
    } else if (!k->split_key.empty() &&
               key_is(key, klen, k->split_key.data(), k->split_key.size())) {
        pdu->split_value.assign(value, vlen);
    }
}

#ifdef __SSE2__
/* Bits of the spaces and of the colons in text[0, len), 16 <= len <= 64. */
static inline void sep_masks(const char *text, size_t len, uint64_t *spaces, uint64_t *colons) {
    const __m128i sp = _mm_set1_epi8(' '), co = _mm_set1_epi8(':');
    uint64_t s = 0, c = 0;
    size_t off = 0;
    for (; off + 16 <= len; off += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + off));
        s |= uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, sp)))) << off;
        c |= uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, co)))) << off;
    }
    if (off < len) { /* the 16 bytes ending at len, those before off dropped */
        size_t base = len - 16, drop = off - base;
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + base));
        s |= uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, sp))) >> drop) << off;
        c |= uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, co))) >> drop) << off;
    }
    *spaces = s;
    *colons = c;
}
#endif

/* Walks "key:value" pairs the way the pattern ([^ :]+):([^ ]+) * finds them. */
void pdu_parse_params(kuv_t *k, const char *text, size_t len, pdu_t *pdu) {
#ifdef __SSE2__
    // Up to 64 bytes, as nearly every line's pairs are: the separators are found once as bit
    // masks and each pair is cut out of them, without a scan per token.
    if (len >= 16 && len <= 64) {
        uint64_t sp, co;
        sep_masks(text, len, &sp, &co);
        const uint64_t valid = len == 64 ? ~0ULL : (1ULL << len) - 1, sep = sp | co;
        // from: the bytes not yet walked. Each step drops the bits up to and including the
        // lowest of a mask (x ^ (x - 1)), so the next mask follows from the last one without
        // waiting for its position.
        uint64_t from = valid;
        for (;;) {
            uint64_t keys = ~sep & from;
            if (!keys) break;
            uint64_t after = sep & from & ~(keys ^ (keys - 1));
            uint64_t low = after & (0 - after), next = low << 1;
            if (!(low & co) || !(next & valid & ~sp)) {
                from &= ~(after ^ (after - 1)); /* no pair starts before that separator */
                continue;
            }
            uint64_t ends = sp & from & ~(after ^ (after - 1));
            size_t i = size_t(__builtin_ctzll(keys)), ke = size_t(__builtin_ctzll(after));
            size_t ve = ends ? size_t(__builtin_ctzll(ends)) : len;
            apply_pair(k, text + i, ke - i, text + ke + 1, ve - ke - 1, pdu);
            from &= ~(ends ^ (ends - 1));
        }
        return;
    }
#endif
    size_t i = 0;
    while (i < len) {
        if (text[i] == ' ' || text[i] == ':') {
            i++;
            continue;
        }
        size_t ke = scan_to(text, i, len, true);
        if (ke >= len || text[ke] != ':' || ke + 1 >= len || text[ke + 1] == ' ') {
            /* A match starting anywhere before ke would stop at the same place and fail the
             * same way. */
            i = ke;
            continue;
        }
        size_t ve = scan_to(text, ke + 1, len, false);
        const char *key = text + i, *value = text + ke + 1;
        size_t klen = ke - i, vlen = ve - ke - 1;
        i = ve;
        while (i < len && text[i] == ' ') i++;
        apply_pair(k, key, klen, value, vlen, pdu);
    }
}

int lfa_match_pattern(kuv_t *k, const char *line, size_t len, size_t ov[2 * LFA_GROUPS]) {
    lfa_matcher_t *m = k->matcher;
    int rc = m->jit ? pcre2_jit_match(m->code, (PCRE2_SPTR)line, len, 0, 0, m->md, nullptr)
                    : pcre2_match(m->code, (PCRE2_SPTR)line, len, 0, 0, m->md, nullptr);
    const PCRE2_SIZE *pv = pcre2_get_ovector_pointer(m->md);
    for (int g = 0; g < LFA_GROUPS; g++) {
        bool set = g < rc && pv[2 * g] != PCRE2_UNSET;
        ov[2 * g] = set ? size_t(pv[2 * g]) : LFA_UNSET;
        ov[2 * g + 1] = set ? size_t(pv[2 * g + 1]) : LFA_UNSET;
    }
    return rc;
}

static inline bool is_digit(char c) {
    return unsigned(c - '0') < 10;
}

/* The first c in text[from, len), or len. */
static inline size_t find_byte(const char *text, size_t from, size_t len, char c) {
    size_t i = from;
#ifdef __SSE2__
    const __m128i want = _mm_set1_epi8(c);
    for (; i + 16 <= len; i += 16) {
        int hit = _mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i)), want));
        if (hit) return i + unsigned(__builtin_ctz(unsigned(hit)));
    }
#endif
    while (i < len && text[i] != c) i++;
    return i;
}

/* Whether p[0, n) holds an LF; inline, as the call costs more than a short scan. */
static inline bool has_lf(const char *p, size_t n) {
    size_t i = 0;
#ifdef __SSE2__
    const __m128i lf = _mm_set1_epi8('\n');
    for (; i + 64 <= n; i += 64) { /* one test per 64 bytes */
        const __m128i *q = reinterpret_cast<const __m128i *>(p + i);
        __m128i a = _mm_or_si128(_mm_cmpeq_epi8(_mm_loadu_si128(q), lf),
                                 _mm_cmpeq_epi8(_mm_loadu_si128(q + 1), lf));
        __m128i b = _mm_or_si128(_mm_cmpeq_epi8(_mm_loadu_si128(q + 2), lf),
                                 _mm_cmpeq_epi8(_mm_loadu_si128(q + 3), lf));
        if (_mm_movemask_epi8(_mm_or_si128(a, b))) return true;
    }
    for (; i + 16 <= n; i += 16)
        if (_mm_movemask_epi8(
                _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i)), lf)))
            return true;
    if (i < n && n >= 16) /* the last 16, overlapping what was seen */
        return _mm_movemask_epi8(_mm_cmpeq_epi8(
                   _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + n - 16)), lf)) != 0;
#endif
    for (; i < n; i++)
        if (p[i] == '\n') return true;
    return false;
}

/* The first 27 bytes are "dddd-dd-dd dd:dd:dd?dddddd " with d a digit and ? any byte but LF. */
static bool stamp_shape(const char *l) {
    static const char shape[] = "dddd-dd-dd dd:dd:dd?dddddd ";
    if (l[19] == '\n') return false;
#ifdef __SSE2__
    // Two overlapping loads of 16 cover the 27 bytes: each byte is a digit where the shape
    // says so and equals the shape elsewhere ('?' is let through either way).
    for (int at : {0, 11}) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(l + at));
        __m128i want = _mm_loadu_si128(reinterpret_cast<const __m128i *>(shape + at));
        __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
        __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
        __m128i is_d = _mm_cmpeq_epi8(want, _mm_set1_epi8('d'));
        __m128i any = _mm_cmpeq_epi8(want, _mm_set1_epi8('?'));
        __m128i ok =
            _mm_or_si128(_mm_and_si128(is_d, digit),
                         _mm_or_si128(any, _mm_andnot_si128(is_d, _mm_cmpeq_epi8(v, want))));
        if (_mm_movemask_epi8(ok) != 0xffff) return false;
    }
    return true;
#else
    for (int i = 0; i < 27; i++) {
        char c = shape[i];
        if (c == 'd' ? !is_digit(l[i]) : c != '?' && l[i] != c) return false;
    }
    return true;
#endif
}

/* Each step below has one way through for the pattern at the line's first byte: the classes
 * ([^ ]+, [^,]+, [0-9]+, [^)]+) run up to a byte they exclude and the byte after them must be
 * that byte, the alternatives before (Read|Write) start with other letters, and what follows
 * it is optional, so each optional part is taken exactly when it matches by itself. Where any
 * step fails here, the pattern might still match further into the line: 0, it decides. */
int lfa_match_common(const char *l, size_t len, size_t ov[2 * LFA_GROUPS]) {
    // "YYYY-MM-DD HH:MM:SS.UUUUUU " with any byte but LF before the microseconds (the
    // pattern's '.'); the classes take LF like any other byte, only '.*' at the end stops at it.
    if (len < 39 || !stamp_shape(l)) return 0;
    size_t i = 27;
    size_t level = scan_to(l, i, len, false); /* [^ ]+ */
    if (level == i || level >= len) return 0;
    i = level;
    while (i < len && l[i] == ' ') i++; /* " +" */
    if (i >= len || l[i] != '(') return 0;
    size_t cs = ++i, ce = cs; /* [^,]+, a short name: no call to find the comma */
    while (ce < len && l[ce] != ',') ce++;
    if (ce >= len || ce == cs) return 0;
    size_t ds = ce + 1;
    for (i = ds; i < len && is_digit(l[i]); i++) {
    }
    size_t de = i;
    if (de == ds || de + 1 >= len || l[de] != ')' || l[de + 1] != ' ') return 0;
    size_t p = de + 2, q;
    if (len - p >= 4 && memcmp(l + p, "Read", 4) == 0)
        q = p + 4;
    else if (len - p >= 5 && memcmp(l + p, "Write", 5) == 0)
        q = p + 5;
    else
        return 0;
    for (int g = 0; g < LFA_GROUPS; g++) ov[2 * g] = ov[2 * g + 1] = LFA_UNSET;
    auto span = [ov](int g, size_t from, size_t to) {
        ov[2 * g] = from;
        ov[2 * g + 1] = to;
    };
    span(1, 0, 26);
    span(2, cs, ce);
    span(3, ds, de);
    span(10, p, q);
    int rc = 11;
    if (len - q >= 4 && memcmp(l + q, " op:", 4) == 0) { /* (?: op: ?([^ ]+))? */
        size_t v = q + 4;
        if (v < len && l[v] == ' ') v++;
        size_t ve = scan_to(l, v, len, false);
        if (ve > v) {
            span(11, v, ve);
            rc = 12;
            q = ve;
        }
    }
    if (len - q >= 3 && l[q] == ' ' && l[q + 1] == '(') { /* (?: \(([^\)]+)\))? */
        size_t close = q + 2;
        close = find_byte(l, close, len, ')');
        if (close < len && close > q + 2) {
            span(12, q + 2, close);
            rc = 13;
            q = close + 1;
        }
    }
    if (q < len && l[q] == ' ') { /* (?: (.*))? */
        if (has_lf(l + q + 1, len - q - 1)) return 0;
        span(13, q + 1, len);
        rc = 14;
        q = len;
    }
    span(0, 0, q);
    return rc;
}

int lfa_parse_line(kuv_t *k, const char *line, size_t len, pdu_t *pdu, std::string *connector,
                   long *instance) {
    lfa_matcher_t *m = k->matcher;
    size_t ov[2 * LFA_GROUPS];
    int rc = 0;
    if (m->lf_newline && !k->pattern_only) rc = lfa_match_common(line, len, ov);
    if (rc <= 0) rc = lfa_match_pattern(k, line, len, ov);
    if (rc < 4) return 0;
    auto set = [&](int g) { return ov[2 * g] != LFA_UNSET; };
    size_t dl = std::min<size_t>(ov[3] - ov[2], sizeof pdu->rawdate - 1);
    memcpy(pdu->rawdate, line + ov[2], dl);
    pdu->rawdate[dl] = 0;
    // Read from the line, not from the copy just written: loads that straddle fresh narrower
    // stores stall.
    lfa_time_cached(m, dl >= 26 ? line + ov[2] : pdu->rawdate, dl, pdu);
    connector->assign(line + ov[4], ov[5] - ov[4]);
    // Decimal, or octal after a leading 0 (stopping at the first 8 or 9), saturating.
    const char *d = line + ov[6], *de = line + ov[7];
    unsigned base = (de - d > 1 && *d == '0') ? 8 : 10;
    unsigned long v = 0;
    for (; d < de && unsigned(*d - '0') < base; d++) {
        if (v > (unsigned long)LONG_MAX / base) {
            v = (unsigned long)LONG_MAX;
            break;
        }
        v = v * base + unsigned(*d - '0');
    }
    *instance = v > (unsigned long)LONG_MAX ? LONG_MAX : long(v);
    if (set(4))
        pdu->pdutype = CONNECT_OUT;
    else if (set(6))
        pdu->pdutype = CONNECT_IN;
    else if (set(9))
        pdu->pdutype = DISCONNECT;
    else if (set(10))
        pdu->pdutype = line[ov[20]] == 'W' ? WRITE_OP : READ_OP;
    if (set(11)) pdu->op.assign(line + ov[22], ov[23] - ov[22]);
    if (set(12)) {
        pdu->opname.assign(line + ov[24], ov[25] - ov[24]);
        if (starts_with(pdu->opname, "ENQUIRE_LINK", 12)) return 0;
        // "_RESP" anywhere in the name; a reply's name nearly always ends with it.
        const char *n = line + ov[24];
        size_t nl = ov[25] - ov[24];
        if (nl >= 5 && memcmp(n + nl - 5, "_RESP", 5) == 0) {
            pdu->isreply = 1;
        } else {
            uint32_t want, at;
            memcpy(&want, "_RES", 4);
            for (size_t i = 0; i + 5 <= nl; i++) {
                memcpy(&at, n + i, 4);
                if (at == want && n[i + 4] == 'P') {
                    pdu->isreply = 1;
                    break;
                }
            }
        }
        if (k->split_key.size() == 2 && starts_with(k->split_key, "op", 2))
            pdu->split_value = pdu->opname;
    }
    if (set(13)) pdu_parse_params(k, line + ov[26], ov[27] - ov[26], pdu);
    return 1;
}

void kuv_handle_line(kuv_t *k, const char *line, size_t len) {
    pdu_t pdu;
    std::string name;
    long instance = 0;
    if (!lfa_parse_line(k, line, len, &pdu, &name, &instance)) return;
    if (!pdu.isreply && !k->filter_key.empty() && pdu.has_filter &&
        pdu.filter_value != k->filter_value)
        return;
    lfa_connector_t *c = lfa_connector_get(k, name);
    session_t *s = session_get(c, instance);
    switch (pdu.pdutype) {
        case DISCONNECT:
            session_close(k, s);
            break;
        case READ_OP:
            session_update_pdu(k, s, &pdu, DIRECTION_OUTGOING);
            break;
        case WRITE_OP:
            session_update_pdu(k, s, &pdu, DIRECTION_INCOMING);
            break;
        default:
            break;
    }
}

void process_file(kuv_t *k, FILE *fp, const char *name) {
    fprintf(k->out, "%s: %s\n", __func__, name);
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, fp)) > 0) {
        if (line[n - 1] == '\n') line[--n] = 0;
        kuv_handle_line(k, line, (size_t)n);
    }
    free(line);
}

void kuv_close_sessions(kuv_t *k) {
    fprintf(k->out, "%s: closing sessions on %d connectors\n", __func__, (int)k->connectors.size());
    for (lfa_connector_t *c : k->connectors) {
        while (!c->sessions.empty()) session_close(k, c->sessions.begin()->second);
        smooth_report(k, &c->smooth[DIRECTION_OUTGOING], "total outgoing");
        smooth_report(k, &c->smooth[DIRECTION_INCOMING], "total incoming");
        keyed_list_add_all(&k->stats, &c->stats, false);
    }
    for (lfa_connector_t *c : k->connectors) {
        // Named for lfa_connector_report: readers of kuvlfa's output match this text.
        fprintf(k->out, "%s: Total stats for connector `%s'\n", "lfa_connector_report",
                c->name.c_str());
        keyed_list_report_latency(k, &c->stats, c->name.c_str(), true);
    }
}
