// sublist_exec of 10 rewrite rules over 10^5 addresses, against the same 10 compiled rules
// applied with pcre2_substitute directly into a std::string (what the rewrite list adds:
// rule bookkeeping, buffer handling and its disabled debug lines).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/regexp.h"
#include "ratio.h"

namespace {

constexpr int kAddresses = 100000;

// Order matters, as each rule works on the result of the one before. "0049 171 1000000" loses its
// spaces, becomes "+491711000000", then "01711000000", then "491711000000"; the seventh rule adds
// a "+" and the eighth takes it off again. The fourth, fifth and last rules match none of the
// generated addresses, so they measure the cost of a failed match.
const char *const kRules[] = {
    "s/[ ()-]//g",
    "s/^00/+/",
    "s/^\\+49/0/",
    "s/^0049/0/",
    "s/^\\+/00/",
    "s/^0([1-9])/49$1/",
    "s/^49(15|16|17)/+49$1/",
    "s/^\\+//",
    "s,^(\\d{4})(\\d+)$,$1$2,",
    "s/X/x/gi",
};

const std::vector<std::string> &addresses() {
    static std::vector<std::string> v = [] {
        std::vector<std::string> a;
        a.reserve(kAddresses);
        for (int i = 0; i < kAddresses; i++) {
            // Four spellings in equal shares; i stays below 100000, so the serial part always has
            // seven digits.
            switch (i % 4) {
                case 0:
                    a.push_back("0049 171 " + std::to_string(1000000 + i));
                    break;
                case 1:
                    a.push_back("+49-160-" + std::to_string(2000000 + i));
                    break;
                case 2:
                    a.push_back("0170" + std::to_string(3000000 + i));
                    break;
                default:
                    a.push_back("(030) " + std::to_string(4000000 + i));
                    break;
            }
        }
        return a;
    }();
    return v;
}

// The library calls a benchmark function several times, for trial runs and repetitions, so the
// flag keeps the log from being opened again.
void setup_log() {
    static bool done = false;
    if (done) return;
    done = true;
    log_open();  // lines at DEBUG are tested and dropped, as in a running daemon at INFO
    xloglevel = XLOG_INFO;
}

// Both benchmarks build their rules here, so they run the same patterns and options. The caller
// frees the list.
sublist_t *make_list() {
    sublist_t *list = nullptr;
    for (const char *r : kRules) sublist_append(&list, r, -1);
    return list;
}

void BM_sublist_exec(benchmark::State &state) {
    setup_log();
    sublist_t *list = make_list();
    vbuf_t *out = vbuf_create(64, 0);
    for (auto _ : state) {
        for (const std::string &a : addresses()) {
            benchmark::DoNotOptimize(sublist_exec(list, a.c_str(), out));
        }
    }
    vbuf_destroy(out);
    sublist_free(list);
    state.SetItemsProcessed(state.iterations() * kAddresses);
}

void BM_pcre2_substitute(benchmark::State &state) {
    sublist_t *list = make_list();
    // Thirty pairs are ample: the rules capture at most two groups, which with the whole match
    // need three.
    pcre2_match_data *md = pcre2_match_data_create(30, nullptr);
    std::string cur, next;
    for (auto _ : state) {
        for (const std::string &a : addresses()) {
            cur = a;
            for (int i = 0; i < pbuf_size(list->subs); i++) {
                const subst_t *s = (const subst_t *)pbuf_getat(list->subs, i);
                // No rule lengthens an address by more than a character or so, so 64 spare bytes
                // also cover the terminating zero that PCRE2 writes.
                next.resize(cur.size() + 64);
                // Goes in as the buffer's capacity and comes back as the result's length, without
                // the zero.
                PCRE2_SIZE outlen = next.size();
                int rc = pcre2_substitute(
                    s->code, (PCRE2_SPTR)cur.data(), cur.size(), 0, s->options, md, nullptr,
                    (PCRE2_SPTR)vbuf_tostring(s->replacement), vbuf_length(s->replacement),
                    (PCRE2_UCHAR *)next.data(), &outlen);
                // Zero means no match, and PCRE2 has then copied the subject unchanged, so
                // swapping is still right. On a negative code cur stays as it was for the next
                // rule.
                if (rc >= 0) {
                    next.resize(outlen);
                    cur.swap(next);
                }
            }
            benchmark::DoNotOptimize(cur.data());
        }
    }
    pcre2_match_data_free(md);
    sublist_free(list);
    // An item is one address taken through all ten rules.
    state.SetItemsProcessed(state.iterations() * kAddresses);
}

}  // namespace

BENCHMARK(BM_sublist_exec)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pcre2_substitute)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv, {{"BM_sublist_exec", "BM_pcre2_substitute"}});
}
