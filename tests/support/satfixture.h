// SAT pools from a real server.cfg in a private base directory, with a connector instance
// that names them, and the two engine calls (create for a message, restore for a reply)
// wrapped so that tests read as message traffic.
#pragma once

#include <atomic>
#include <string>

#include "connectors/connector-types.h"
#include "foundation/dynconf3.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "messages/keyword.h"
#include "messages/queue.h"
#include "stores/sat-db.h"
#include "stores/sat.h"
#include "support/lists.h"
#include "support/storedir.h"

namespace kuvtest {

// One connector instance; pools are named by the tests after the pools exist.
struct SatConn {
    connector_t c = {};
    connectorchild_t cc = {};
    explicit SatConn(const char *name, int type = CONNECTOR_TYPE_OUTGOING) {
        c.name = xstrdup(name);
        c.type = type;
        c.flaglock = mutex_create();
        c.satpool_lookup = pbuf_create(4, 4, PBUF_NOFREE);
        c.satpool_lookup_in = pbuf_create(4, 4, PBUF_NOFREE);
        cc.connector = &c;
        cc.nameno = xstrdup((std::string("(") + name + ",1)").c_str());
        cc.userlock = mutex_create();
    }
    ~SatConn() {
        pbuf_free(c.satpool_lookup);
        pbuf_free(c.satpool_lookup_in);
        mutex_destroy(c.flaglock);
        mutex_destroy(cc.userlock);
        zot_free(c.name);
        zot_free(cc.nameno);
    }
    SatConn(const SatConn &) = delete;
    SatConn &operator=(const SatConn &) = delete;
    void create_from(const char *pool) { c.satpool_create = satpool_find(pool); }
    void create_in_from(const char *pool) { c.satpool_create_in = satpool_find(pool); }
    void lookup_in(const char *pool) { pbuf_append(c.satpool_lookup, satpool_find(pool)); }
    void lookup_in_incoming(const char *pool) {
        pbuf_append(c.satpool_lookup_in, satpool_find(pool));
    }
};

// What one call did to a message.
struct SatResult {
    int rc = -1;
    std::string source, dest;
};

inline QE *sat_message(const std::string &id) {
    QE *qe = qe_create();
    qe_option_replace(qe, QRP_KEY_ID, id.c_str());
    return qe;
}

// A message from source to dest through the instance; qe may carry more options.
inline SatResult sat_send(SatConn &conn, const std::string &source, const std::string &dest,
                          QE *qe = nullptr, int incoming = 0) {
    // Connector threads of the concurrent tests send at the same time.
    static std::atomic<int> next_id{1};
    bool own = !qe;
    if (own) qe = sat_message(std::to_string(next_id++));
    vbuf_t s, d;
    vbuf_init0(&s);
    vbuf_init0(&d);
    vbuf_append(&s, source.c_str());
    vbuf_append(&d, dest.c_str());
    SatResult r;
    r.rc = sat_create(&conn.cc, qe, incoming, &s, &d);
    r.source = vbuf_tostring(&s);
    r.dest = vbuf_tostring(&d);
    vbuf_freeptr(&s);
    vbuf_freeptr(&d);
    if (own) qe_free0(qe);
    return r;
}

// A reply (or, with msgtype 5, a report) from source to dest through the instance.
inline SatResult sat_reply(SatConn &conn, const std::string &source, const std::string &dest,
                           QE *qe = nullptr, int incoming = 0) {
    bool own = !qe;
    if (own) qe = sat_message("9999");
    vbuf_t s, d;
    vbuf_init0(&s);
    vbuf_init0(&d);
    vbuf_append(&s, source.c_str());
    vbuf_append(&d, dest.c_str());
    SatResult r;
    r.rc = sat_restore(&conn.cc, qe, incoming, &s, &d);
    r.source = vbuf_tostring(&s);
    r.dest = vbuf_tostring(&d);
    vbuf_freeptr(&s);
    vbuf_freeptr(&d);
    if (own) qe_free0(qe);
    return r;
}

// Pools (and the store) from a server.cfg text; shut down and freed on destruction.
class SatPools {
   public:
    SatPools(StoreDir &dir, const std::string &cfg, int backend) : dir_(dir) {
        register_list_types();
        qrp_init_options();
        dynconf3_init();
        dir_.write("server.cfg", cfg);
        dc_ = dynconf3_new();
        sat_db_setbackend(backend);
        rc_ = dc_ ? satpool_createall(dc_, 1) : -99;
    }
    ~SatPools() { stop(); }
    int rc() const { return rc_; }
    dynconf3_t *conf() const { return dc_; }
    // As a daemon's shutdown: sessions saved when PERSISTFILES is off, store closed, pools freed.
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        satpools_shutdown();
        satpools_free();
        if (dc_) dynconf3_free(dc_);
        dc_ = nullptr;
        dynconf3_destroy();
    }

   private:
    StoreDir &dir_;
    dynconf3_t *dc_ = nullptr;
    int rc_ = 0;
    bool stopped_ = false;
};

// Number of sessions a pool holds.
inline int sat_sessions(const char *pool) {
    satpool_t *p = satpool_find(pool);
    return p ? list_size(p->list_expires) : -1;
}

}  // namespace kuvtest
