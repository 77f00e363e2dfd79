// Receipt texts of a burst read by the SMPP driver (smpp_handle_dlr_body: the receipt
// expression, the field bounds, the stat word, the two dates, into a new report record),
// against a bare pcre2_match of the same expression over the same texts with one reused match
// block (what the driver adds: taking the groups out, the record and its buffers, the stat
// word and the date reading). Target: within 1.5 times the bare match.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/regexp.h"
#include "messages/dlr.h"
#include "ratio.h"
#include "smsc/smpp.h"

namespace {

constexpr int kTexts = 10000;

const char *const kExpression =
    "id:([^ ]*)(?: *sub:[^ ]* *dlvrd:[^ ]*)?(?: *[sS]ubmit date:([^ ]*))? *done date:([^ ]*) "
    "*stat:([^ ]*)(?: *err:([^ ]*))?(?: MCC:([^ ]*) MNC:([^ ]*) IMSI:[^ ]*)?(?: "
    "+[tT]ext:(.*)$)?";

const std::vector<std::string> &texts() {
    static std::vector<std::string> v = [] {
        const char *stats[] = {"DELIVRD", "UNDELIV", "EXPIRED", "ACCEPTD", "REJECTD"};
        std::vector<std::string> a;
        a.reserve(kTexts);
        for (int i = 0; i < kTexts; i++) {
            std::string id = std::to_string(100000000 + i);
            std::string st = stats[i % 5];
            // A burst: submissions over ten minutes, their receipts over the next seven.
            std::string sub = "23111422" + std::to_string(10 + i % 10);
            std::string done = "23111422" + std::to_string(30 + i % 7);
            switch (i % 3) {
                case 0:
                    a.push_back("id:" + id + " sub:001 dlvrd:001 submit date:" + sub +
                                " done date:" + done + " stat:" + st + " err:000 text:hello there");
                    break;
                case 1:
                    a.push_back("id:" + id + " submit date:20" + sub + "05 done date:20" + done +
                                "41 stat:" + st + " err:027");
                    break;
                default:
                    a.push_back("id:" + id + " sub:001 dlvrd:001 done date:" + done +
                                " stat:" + st + " err:000");
                    break;
            }
        }
        return a;
    }();
    return v;
}

void BM_receipt_parse(benchmark::State &state) {
    log_open();
    xloglevel = XLOG_INFO;  // debug lines are tested and dropped, as in a daemon at INFO
    connector_t *c = connector_create("bench");
    c->loglevel = c->dlr_loglevel = XLOG_INFO;
    connectorchild_t cc{};
    cc.connector = c;
    cc.nameno = c->name;
    smpp_initialize_regexps();
    for (auto _ : state) {
        for (const std::string &t : texts()) {
            dlrinfo_t *info = dlrinfo_create();
            info->mess = t.c_str();
            info->messlen = int32_t(t.size());
            smpp_handle_dlr_body(&cc, info);
            benchmark::DoNotOptimize(info->status);
            info->mess = nullptr;
            dlrinfo_free(info);
        }
    }
    connector_free(c);
    state.SetItemsProcessed(state.iterations() * kTexts);
}

void BM_pcre2_match(benchmark::State &state) {
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kExpression), PCRE2_ZERO_TERMINATED,
                                   0, &err, &off, nullptr);
    pcre2_match_data *md = pcre2_match_data_create(20, nullptr);
    for (auto _ : state) {
        for (const std::string &t : texts()) {
            int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(t.data()), t.size(), 0, 0, md,
                                 nullptr);
            benchmark::DoNotOptimize(rc);
        }
    }
    pcre2_match_data_free(md);
    pcre2_code_free(re);
    state.SetItemsProcessed(state.iterations() * kTexts);
}

}  // namespace

BENCHMARK(BM_receipt_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pcre2_match)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv, {{"BM_receipt_parse", "BM_pcre2_match"}});
}
