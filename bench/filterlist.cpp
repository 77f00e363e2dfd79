// A price list of 100 lines (result, TAB, destination prefix) searched for a message that
// matches its last line, against the same 100 prefix compares written by hand.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>

#include <string>
#include <vector>

#include "ratio.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "services/filterlist.h"

namespace {

// Measures how long a filter list takes to find the price of a message when its last line is the
// one that matches. One loop in main fills the prefixes, the prices and the list text, so both
// benchmarks search the same data in the same order. Each benchmark makes its message once and
// repeats the whole search in every iteration.
constexpr int kLines = 100;
filterlist_t *list = nullptr;
std::vector<std::string> prefixes;
std::vector<std::string> prices;

QE *message() {
    QE *qe = qe_create();
    // With 100 lines this is "49", "199" and "55501", so 4919955501. The prefixes run from 49100
    // to 49199, all five digits long, so only the last one matches.
    qe_option_replace(qe, QRP_KEY_DESTADDR,
                      ("49" + std::to_string(100 + kLines - 1) + "55501").c_str());
    qe_option_replace(qe, QRP_KEY_SOURCEADDR, "kuv");
    return qe;
}

void BM_hand_compares(benchmark::State &state) {
    QE *qe = message();
    std::string result;
    for (auto _ : state) {
        int len = 0;
        const char *dest = qe_option_get2(qe, QRP_KEY_DESTADDR, &len);
        for (int i = 0; i < kLines; i++) {
            const std::string &p = prefixes[i];
            // The length test comes first so that memcmp never reads past the end of a destination
            // shorter than the prefix.
            if (dest && static_cast<size_t>(len) >= p.size() &&
                memcmp(dest, p.data(), p.size()) == 0) {
                result = prices[i];
                break;
            }
        }
        benchmark::DoNotOptimize(result.data());
    }
    qe_free_ptr(&qe);
}

void BM_filterlist_match(benchmark::State &state) {
    QE *qe = message();
    vbuf_t result;
    vbuf_init0(&result);
    for (auto _ : state) {
        if (filterlist_match(list, qe, &result) != 1) abort();
        benchmark::DoNotOptimize(vbuf_tostring(&result));
    }
    vbuf_freeptr(&result);
    qe_free_ptr(&qe);
}

BENCHMARK(BM_hand_compares);
BENCHMARK(BM_filterlist_match);

}  // namespace

int main(int argc, char **argv) {
    char tmpl[] = "/tmp/kuvbench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    qrp_init_options();
    filterlists_init();
    std::string text;
    for (int i = 0; i < kLines; i++) {
        prefixes.push_back("49" + std::to_string(100 + i));
        prices.push_back("0.0" + std::to_string(i % 10) + "5");
        // For i = 42 the line is 0.025, a tab and DESTADDR^49142.
        text += prices.back() + "\tDESTADDR^" + prefixes.back() + "\n";
    }
    // The stream closes at the end of this statement, so the text is complete on disk before the
    // list is looked up by its path.
    std::ofstream(dir + "/prices") << text;
    list = filterlist_findbyname((dir + "/prices").c_str());
    int rc = kuvbench::run_with_ratios(argc, argv, {{"BM_filterlist_match", "BM_hand_compares"}});
    filterlists_cleanup();
    std::filesystem::remove_all(dir);
    return rc;
}
