/* kuvlfa's analyser: reads PDU log lines, pairs requests with their replies per connector
 * instance and reports latencies per hour, slow hours and slowdowns. */
#ifndef KUV_TOOLS_LFA_H
#define KUV_TOOLS_LFA_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

enum { CONNECT_OUT = 1, CONNECT_IN = 2, DISCONNECT = 3, READ_OP = 4, WRITE_OP = 5 };
enum { DIRECTION_OUTGOING = 0, DIRECTION_INCOMING = 1 };

struct pdu_t {
    int pdutype = 0;
    struct tm tm {};
    int64_t tv = 0; /* microseconds, local time without daylight saving */
    int data_coding = 0, esm_class = 0, isreply = 0, registered_delivery = 0;
    long trn = -1;
    int status = 0;
    char rawdate[27] = ""; /* the time stamp as logged, fixed by the line pattern */
    std::string op, opname, split_value, filter_value;
    bool has_filter = false;
};

struct average_t {
    int64_t n = 0;
    double mean = 0, s = 0;
};

struct buckets_t {
    double expected_floor = 64.0, expected_ceil = 0;
    int64_t buckets[64] = {};
    average_t avg;
};

struct statistics_t {
    int64_t last_hour = -1;
    int current_index = -1;
    int64_t n_slow[24] = {}, n_really_slow[24] = {};
    buckets_t current_bucket;
    buckets_t latency_buckets[24];
};

struct keyed_stats_t {
    std::string value;
    statistics_t stats_outgoing, stats_incoming;
};
typedef std::vector<keyed_stats_t> keyed_list_t;

struct median_t {
    int filled = 0, next_ix = 0;
    double current = -1, entropy = 0;
    double values[5] = {}, values2[5] = {};
    /* current as last written on a reply line, while it stays the same (its bits in
     * text_of, the text's length in text_len, 0 for none yet). */
    uint64_t text_of = 0;
    int text_len = 0;
    char text[24] = "";
};

struct smooth_t {
    double alpha = 0, alpha_target = 0, expected = -1;
    double factors[4][256] = {};
    median_t median[8];
    /* Factors that were ever updated, as table * 256 + value: only these can be non-zero, so
     * the normalisation need not walk all 1024. */
    std::vector<int> touched;
    bool is_touched[4][256] = {};
};

struct lfa_connector_t;

/* What a request leaves for the timing of its reply. */
struct lfa_pending_t {
    int64_t tv = 0;
    int data_coding = 0, esm_class = 0, registered_delivery = 0;
    std::string split_value;
};

struct session_t {
    int last_summary_at = 0;
    lfa_connector_t *connector = nullptr;
    long instance = 0;
    int notified_slow[2] = {};
    keyed_list_t stats;
    smooth_t smooth[2];
    std::map<long, lfa_pending_t> unmatched_pdus_outgoing, unmatched_pdus_incoming;
};

struct lfa_connector_t {
    keyed_list_t stats;
    std::string name;
    /* Keyed by the logged instance number, which is outside input and may be anything. */
    std::map<long, session_t *> sessions;
    /* The same for instances 0 to 15, which nearly every log has: found without a tree walk. */
    session_t *first_sessions[16] = {};
    smooth_t smooth[2];
};

struct logfile_t {
    int suffix = -1;
    FILE *fp = nullptr;
    std::string name;
};

struct lfa_matcher_t;

struct kuv_t {
    double tolerance = 1.0;
    std::vector<lfa_connector_t *> connectors;
    keyed_list_t stats;
    std::string split_key, filter_key, filter_value;
    std::vector<logfile_t> logfiles;
    FILE *out = stdout;
    lfa_matcher_t *matcher = nullptr;
    /* A pending request's node, kept after its reply for the next request. */
    std::map<long, lfa_pending_t>::node_type spare_pending;
    /* Every line through the compiled pattern, the hand-written reader left out (for checking
     * that the two agree). */
    bool pattern_only = false;
};

int kuv_init(kuv_t *k);
void kuv_free(kuv_t *k);
/* Parses one log line; 1 and a filled pdu with its connector and instance, 0 to skip it. */
int lfa_parse_line(kuv_t *k, const char *line, size_t len, pdu_t *pdu, std::string *connector,
                   long *instance);
void pdu_parse_params(kuv_t *k, const char *text, size_t len, pdu_t *pdu);
int lfa_parse_time(const char *text, pdu_t *pdu);
void kuv_handle_line(kuv_t *k, const char *line, size_t len);
void process_file(kuv_t *k, FILE *fp, const char *name);
void kuv_close_sessions(kuv_t *k);
/* The line pattern, for comparisons with a bare match. */
const char *lfa_line_pattern(void);
/* Where the pattern's groups lie in a matched line: group g spans [ov[2g], ov[2g+1]), both
 * LFA_UNSET when the group took no part. Both readers return what pcre2_match would: the
 * highest group set plus one, or 0 and below for no match. */
#define LFA_GROUPS 14
#define LFA_UNSET ((size_t)-1)
int lfa_match_pattern(kuv_t *k, const char *line, size_t len, size_t ov[2 * LFA_GROUPS]);
/* The hand-written reader of the common "Read/Write op:" line, starting at its first byte: the
 * same groups as the pattern, or 0 for any line it does not fully recognise (which the pattern
 * must then judge: it may still match there or further on). Assumes pcre2's newline is LF. */
int lfa_match_common(const char *line, size_t len, size_t ov[2 * LFA_GROUPS]);
/* Writes v as printf's "%.0f" would, without NUL, in at most LFA_WHOLE_MAX bytes (a double's
 * widest whole text is 310); returns the end. */
#define LFA_WHOLE_MAX 320
char *lfa_append_whole(char *at, double v);
int buckets_value_to_index(int64_t latency);
double buckets_index_to_value(double index);

#endif
