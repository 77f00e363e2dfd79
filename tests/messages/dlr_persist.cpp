// PERSISTDLRS: with it on, every record that was saved comes back after a SIGKILL; with it
// off, records live in memory only, so a killed process leaves nothing in the store, however
// often its records were updated and released.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "stores/dlr-db.h"
#include "support/connfixture.h"
#include "support/crashchild.h"
#include "support/storedir.h"

namespace {

using Conn = kuvtest::TestConn;

// A request, its SMSC id (an update: the record is released dirty), and a hold and release.
void request(Conn &in, Conn &out, const std::string &id) {
    // This runs in the process that gets killed, so a failure ends it with an exit code of its
    // own: 3 for a refused request, 4 for a record that cannot be taken back, 2 for the start of
    // the tracking below. The id is then not acknowledged and not looked for later.
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_ID, id.c_str());
    qe_option_replace(qe, QRP_KEY_DESTADDR, "4670123456");
    if (dlr_add(&in.cc, qe, 1) != 0) _exit(3);
    dlr_update(&out.cc, qe, ("s" + id).c_str());
    qe_free0(qe);
    dlr_t *d = dlr_extractbyid(id.c_str());
    if (!d) _exit(4);
    // Marked dirty by hand so that the release has a changed record to deal with. With PERSISTDLRS
    // off this is one more chance for a write, and the store must still come back empty.
    d->flags |= DLR_FLAG_DIRTY;
    dlr_release(d);
}

TEST(DlrPersist, ASavedRecordOutlivesAKillOnlyWithPersistdlrsOn) {
    const struct {
        int persistdlrs;
        bool survive;
    } cases[] = {{1, true}, {0, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.persistdlrs);
        // Both cases count their ids from 1000, so each needs a store directory of its own: a
        // record left by the first case would be found by the second, which expects none.
        kuvtest::StoreDir dir;
        qrp_init_options();
        Conn in{"in"}, out{"out"};
        auto r = kuvtest::run_and_kill(
            [&](int fd) {
                dlr_settings_t s;
                dlr_settings_get(&s);
                s.persistdlrs = c.persistdlrs;
                dlr_settings_set(&s);
                dlr_db_setbackend(DLR_BACKEND_LEVELDB);
                if (dlr_init() != 0) _exit(2);
                for (int i = 0;; i++) {
                    request(in, out, std::to_string(1000 + i));
                    // Acknowledged only when the add, the update and the release have all
                    // returned. The id being worked on when the kill comes is not in acked, so
                    // nothing is expected of it.
                    kuvtest::crash_ack(fd, std::to_string(1000 + i));
                }
            },
            40);
        ASSERT_TRUE(r.killed);
        // The child may get past 40 before the kill reaches it, so the count is a lower bound and
        // the checks below use the real number acknowledged.
        ASSERT_GE(r.acked.size(), 40u);
        // The backend is chosen before dlr_init and the records are loaded after it. The load
        // answers 0 for an empty store too, which is what the second case has.
        dlr_db_setbackend(DLR_BACKEND_LEVELDB);
        ASSERT_EQ(dlr_init(), 0);
        ASSERT_EQ(dlr_db_loadall(0), 0);
        int found = 0;
        for (const std::string &id : r.acked) {
            dlr_t *d = dlr_extractbyid(id.c_str());
            if (!d) continue;
            found++;
            // The id set by dlr_update, such as s1000 for record 1000, shows that the record was
            // stored in its state after the update and not just as the request made it.
            EXPECT_STREQ(d->keyword, ("s" + id).c_str());
            dlr_release(d);
        }
        EXPECT_EQ(found, c.survive ? int(r.acked.size()) : 0);
        // The count also catches records that were never acknowledged. It is not compared in the
        // first case, where the store may hold a record whose acknowledgement the kill cut off.
        if (!c.survive) {
            EXPECT_EQ(dlr_count(), 0);
        }
        dlr_shutdown();
    }
}

// A record's fields as text, but for those only the process keeps: where it is stored, whether
// it changed since, and the plug-in's argument.
std::string fields_of(const dlr_t *d) {
    // A set text is quoted and an unset one is a bare dash, so an empty text and a missing one
    // give different results.
    auto t = [](const char *s) { return s ? "`" + std::string(s) + "'" : std::string("-"); };
    // An empty address is not stored: it comes back as none.
    auto a = [&](const typed_address_t *ta) {
        // No typed address at all gives "-", while one without text still shows its numbers, as in
        // "-/1/1". Losing the whole address is therefore seen even when its text was empty.
        if (!ta) return std::string("-");
        const char *v = ta->address ? vbuf_tostring(ta->address) : nullptr;
        return t(v && *v ? v : nullptr) + "/" + std::to_string(ta->ton) + "/" +
               std::to_string(ta->npi);
    };
    // Every flag not named here is compared. A new flag that only the running process keeps has to
    // be added, or each restart will look like a loss.
    const int kept = DLR_FLAG_STORED | DLR_FLAG_DIRTY | DLR_FLAG_IN_TC | DLR_FLAG_IN_LEVELDB |
                     DLR_FLAG_KEEP_STORED;
    std::string f = t(d->id) + " status " + std::to_string(d->status) + " flags " +
                    std::to_string(d->flags & ~kept) + " times " + std::to_string(d->created) +
                    "," + std::to_string(d->expires) + "," + std::to_string(d->expired) + "," +
                    std::to_string(d->submitted) + "," + std::to_string(d->donets) + " source " +
                    t(d->sourceaddr) + a(d->sourceaddrin) + " dest " + t(d->destaddr) +
                    a(d->destaddrin) + " keyword " + t(d->keyword) + " in " + t(d->keywordin) +
                    " conn " + t(d->connectorname) + " route " + t(d->route) + " user " +
                    t(d->xusername) + " dlraddress " + t(d->dlraddress) + " pid " + t(d->dlrpid) +
                    " ip " + t(d->remoteip) + " delay " + std::to_string(d->delay.tv_sec) + "." +
                    std::to_string(d->delay.tv_usec);
    // Parts are written in their order, so a lost, added or swapped part changes the text.
    for (int i = 0; d->parts && i < pbuf_size(d->parts); i++)
        f += " part " + t(static_cast<const char *>(pbuf_getat(d->parts, i)));
    for (int key : {QRP_KEY_IMSI, QRP_KEY_MCC, QRP_KEY_MNC, QRP_KEY_MSC, QRP_KEY_ORIGINAL_CHARGE})
        f += " opt" + std::to_string(key) + " " + t(qrp_oh_get(&d->options, key));
    return f;
}

// Records made from messages with every text set or unset, submitted and given their SMSC
// ids, are read back after a restart with every field they had.
TEST(DlrPersist, RecordsReadBackAfterARestartHaveEveryFieldTheyHad) {
    kuvtest::StoreDir dir;
    qrp_init_options();
    Conn in{"in"}, out{"out"};
    out.c.dlrminmatchlength = 1;
    // The settings outlive the test, so they are kept here and put back at its end.
    dlr_settings_t saved;
    dlr_settings_get(&saved);
    dlr_settings_t s = saved;
    s.persistdlrs = 1;
    dlr_settings_set(&s);
    dlr_db_setbackend(DLR_BACKEND_LEVELDB);
    ASSERT_EQ(dlr_init(), 0);
    std::map<std::string, std::string> before;
    // Each of the six bits of m switches one group of texts, which gives 64 messages. For m = 37
    // (1 + 4 + 32) the source, the originator's id and the charge are set, and the user, the
    // report route and the report address are not.
    for (int m = 0; m < 64; m++) {
        std::string id = std::to_string(5000 + m);
        QE *qe = qe_create();
        qe_option_replace(qe, QRP_KEY_ID, id.c_str());
        qe_option_replace(qe, QRP_KEY_DESTADDR, "4670123456");
        if (m & 1) qe_option_replace(qe, QRP_KEY_SOURCEADDR, "Shop");
        if (m & 2) qe_option_replace(qe, QRP_KEY_USERNAME, "alice");
        if (m & 4) qe_option_replace(qe, QRP_KEY_MESSAGEIDIN, ("ext-" + id).c_str());
        if (m & 8) {
            qe_option_replace(qe, QRP_KEY_ROUTEDLR, "back");
            qe_option_replace(qe, QRP_KEY_ORIGDESTADDR, "+4670123456");
            qe_option_replaceint(qe, QRP_KEY_DESTADDRTON, 1);
        }
        if (m & 16) {
            qe_option_replace(qe, QRP_KEY_DLRADDRESS, std::string(200, 'd').c_str());
            qe_option_replace(qe, QRP_KEY_DLRPID, "65");
            qe_option_add(qe, QRP_KEY_IMSI, "24001");
            qe_option_add(qe, QRP_KEY_PART_ID, ("p-" + id).c_str());
        }
        ASSERT_EQ(dlr_add(&in.cc, qe, (m & 32) ? 2 : 1), 0);
        vbuf_t *src = vbuf_createbuf("Shop"), *dst = vbuf_createbuf("4670123456");
        dlr_setsubmitted_or_fake(&out.cc, qe, src, dst);
        vbuf_destroy(src);
        vbuf_destroy(dst);
        // The charge and the number of parts must be on the message before dlr_update, which is
        // the step that puts them on the record as its original charge.
        if (m & 32) qe_option_replace(qe, QRP_KEY_CHARGE, "0.5");
        qe_option_replaceint(qe, QRP_KEY_PDUSEQMAX, 1);
        ASSERT_EQ(dlr_update(&out.cc, qe, ("00S" + id).c_str()), 0);
        qe_free0(qe);
        dlr_t *d = dlr_extractbyid(id.c_str());
        ASSERT_NE(d, nullptr);
        // Taken after the last writer has finished and while the record is held, so nothing can
        // change between this text and what the store is asked for.
        before[id] = fields_of(d);
        dlr_release(d);
    }
    // The shutdown stands for the restart: it empties the memory, so what is found below has come
    // from the store.
    dlr_shutdown();

    dlr_db_setbackend(DLR_BACKEND_LEVELDB);
    ASSERT_EQ(dlr_init(), 0);
    ASSERT_EQ(dlr_db_loadall(0), 0);
    // Looking up the 64 ids would not notice a record loaded twice or one too many; the count
    // does.
    EXPECT_EQ(dlr_count(), 64);
    for (const auto &[id, f] : before) {
        dlr_t *d = dlr_extractbyid(id.c_str());
        ASSERT_NE(d, nullptr) << id;
        EXPECT_EQ(fields_of(d), f);
        dlr_release(d);
    }
    dlr_shutdown();
    dlr_settings_set(&saved);
}

}  // namespace
