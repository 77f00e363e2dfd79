// UCP delivery notifications (53) built from report entries and encoded as frames: with a
// DLRMSG_ template that uses every keyword (Acision mode), against the plain notification
// text of the same entries in the same run. Target: within 1.5 times the plain text.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "connectors/connector-split.h"
#include "foundation/dynconf3.h"
#include "foundation/lock.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "ratio.h"
#include "smsc/ucp.h"

namespace {

// Builds UCP delivery notifications from prepared report entries and encodes them, once through
// templates and once as plain text. Setup wires a connector, child and thread context together by
// hand, creates the entries and loads the templates from a temporary server.cfg. Both benchmarks
// share that one object through setup() and differ only in the flag that run() sets on the
// connector before its timed loop.
constexpr int kEntries = 1000;

// The members point at each other (ct.cc to cc, cc.connector to c), so a Setup must stay where it
// was constructed; a copy would still refer to the original.
struct Setup {
    connector_t c = {};
    connectorchild_t cc = {};
    connectorthread_t ct = {};
    std::vector<QE *> entries;
    Setup() {
        log_open();
        xloglevel = XLOG_INFO;
        qrp_init_options();
        c.name = xstrdup("ucp");
        c.protocol = PROTOCOL_UCP;
        c.flaglock = mutex_create();
        c.loglevel = XLOG_INFO;
        cc.connector = &c;
        cc.nameno = xstrdup("(ucp,0)");
        ct.cc = &cc;
        // Must be set before the loop below, which derives each entry's done time from it.
        multitime_now(&ct.now);
        const int statuses[] = {QRP_STATUS_DELIVERED, QRP_STATUS_FAILED, QRP_STATUS_QUEUED,
                                QRP_STATUS_EXPIRED, QRP_STATUS_DELETED};
        for (int i = 0; i < kEntries; i++) {
            QE *qe = qe_create();
            qe_option_addint(qe, QRP_KEY_MSGTYPE, 5);
            qe_option_add(qe, QRP_KEY_SOURCEADDR, ("4670" + std::to_string(100000 + i)).c_str());
            qe_option_add(qe, QRP_KEY_DESTADDR, ("4671" + std::to_string(200000 + i)).c_str());
            qe_option_add(qe, QRP_KEY_MESSAGEIDIN, "141226080000");
            // The status cycles with i, giving 200 entries of each kind. The error code goes to
            // the FAILED ones alone: entries 1, 6, 11 and so on.
            qe_option_addint(qe, QRP_KEY_STATUS, statuses[i % 5]);
            if (i % 5 == 1) qe_option_addint(qe, QRP_KEY_MESSAGE_ERROR, 8);
            qe_option_addtime(qe, QRP_KEY_DONETS, ct.now.realtime.tv_sec - i);
            entries.push_back(qe);
        }
        // Every template uses every keyword.
        const char *all = "Report @MOAD to @MRAD: @MERS (@MERR), id @MSCTS on @MADD4 at @MADT2.";
        std::string cfg;
        for (const char *k :
             {"DLRMSG_DELIVERED", "DLRMSG_FAILED", "DLRMSG_BUFFERED", "DLRMSG_DELETED"})
            cfg += std::string(k) + "=" + all + "\n";
        char dir[] = "/tmp/kuvbench.XXXXXX";
        if (mkdtemp(dir)) {
            std::string path = std::string(dir) + "/server.cfg";
            FILE *f = fopen(path.c_str(), "w");
            if (f) {
                fputs(cfg.c_str(), f);
                fclose(f);
            }
            // The file is already written and closed here, and KUVDIR names its directory before
            // dynconf3_init runs. File and directory are removed once the settings are loaded;
            // unlink comes first because rmdir takes only an empty directory.
            setenv("KUVDIR", dir, 1);
            dynconf3_init();
            dynconf3_t *dc = dynconf3_new();
            ucp_general_settings(dc);
            ucp_load_maps(&c, nullptr);
            if (dc) dynconf3_free(dc);
            unlink(path.c_str());
            rmdir(dir);
        }
    }
};

Setup &setup() {
    // Constructed on the first call, which run() makes ahead of its loop, so the preparation is
    // not timed.
    static Setup s;
    return s;
}

void run(benchmark::State &state, bool acision) {
    Setup &s = setup();
    // Assigns the whole field, so the mode never carries over from the benchmark that ran before.
    s.c.flags2 = acision ? CONNECTOR_FLAG2_ACISIONMODE : 0;
    char area[4096];
    vbuf_t frame;
    vbuf_init0(&frame);
    size_t i = 0;
    for (auto _ : state) {
        qepdu_t pdu = {};
        pdu.qe = s.entries[i++ % s.entries.size()];
        ucp_op_t op;
        ucp_op_init(&op, area, sizeof area);
        op.header.o_r = 'O';
        op.header.operation = UCP_OP_DELIVERY_NOTIFICATION;
        // i has already moved on by one here: entry 0 gets number 2, i = 98 gives 99 and i = 99
        // wraps to 1, so the number stays within 1 to 99.
        op.header.trn = int(i % 99) + 1;
        ucp_op_delivery_notification(&s.ct, &pdu, &op);
        vbuf_init(&frame);
        ucp_op_encode(&op, &frame, 0);
        benchmark::DoNotOptimize(frame.ptr);
        ucp_op_clear(&op);
    }
    vbuf_freeptr(&frame);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_notify_template(benchmark::State &state) {
    run(state, true);
}
void BM_notify_plain(benchmark::State &state) {
    run(state, false);
}

BENCHMARK(BM_notify_template);
BENCHMARK(BM_notify_plain);

}  // namespace

int main(int argc, char **argv) {
    return kuvbench::run_with_ratios(argc, argv, {{"BM_notify_template", "BM_notify_plain"}});
}
