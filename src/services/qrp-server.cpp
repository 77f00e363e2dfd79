// The QRP server loop: one accepted connection of an incoming QRP connector, read one
// operation at a time with a one-second deadline (so that the instance notices a refresh, a
// hold or the end of its life between operations), dispatched by number and answered with
// the reply operation. Operations that need a logged-on client or a permission bit are
// refused here before any work is done.
#include <string.h>

#include <string>

#include "connectors/connector-log.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-threads.h"
#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/periodic.h"
#include "foundation/pool.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "foundation/version.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/qrp.h"
#include "services/access.h"
#include "services/qrp.h"
#include "stores/db.h"

extern "C" char *servername;

namespace {

// What the table of operations asks before an operation is served.
enum check_t { CHECK_NONE, CHECK_LOGGED_ON, CHECK_PERMISSION };

struct opinfo_t {
    int op;
    check_t check;
    int bit;
    int need_key = 0; /* an option the request must carry, else need_rc; 0 none */
    int need_rc = 0;
};

// The checks each operation needs before it is served. Every operation that reads, takes or
// changes queued messages, or tells about clients, connectors or the cluster, needs a logged-on
// client: before a logon the session has no user whose messages it could be limited to.
const opinfo_t kOps[] = {
    {6, CHECK_LOGGED_ON, 0},  // GETCONNECTORINFO: client addresses and user names
    {7, CHECK_PERMISSION, ACCESS_PERM_REFRESH},
    {8, CHECK_LOGGED_ON, 0, QRP_KEY_CONNECTOR, QRP_RC_MISSING},
    {9, CHECK_LOGGED_ON, 0},
    {10, CHECK_LOGGED_ON, 0, QRP_KEY_ID, QRP_RC_NO_MESSAGE},  // anyone's message before a logon
    {11, CHECK_LOGGED_ON, 0},
    {20, CHECK_LOGGED_ON, 0},
    {21, CHECK_LOGGED_ON, 0},
    {22, CHECK_LOGGED_ON, 0},
    {23, CHECK_LOGGED_ON, 0},
    {24, CHECK_LOGGED_ON, 0},
    {25, CHECK_LOGGED_ON, 0},
    {26, CHECK_LOGGED_ON, 0},
    {27, CHECK_PERMISSION, ACCESS_PERM_HOLD},
    {28, CHECK_PERMISSION, ACCESS_PERM_SQL},
    {29, CHECK_LOGGED_ON, 0},
    {30, CHECK_LOGGED_ON, 0},
    {31, CHECK_LOGGED_ON, 0},
    {32, CHECK_PERMISSION, ACCESS_PERM_REFRESH},
    {33, CHECK_PERMISSION, ACCESS_PERM_MOVE},
    {34, CHECK_PERMISSION, ACCESS_PERM_FORCECLOSE},
    {35, CHECK_LOGGED_ON, 0, QRP_KEY_ID, QRP_RC_NO_MESSAGE},
    {36, CHECK_LOGGED_ON, 0},  // GETPLUGININFO
    {37, CHECK_LOGGED_ON, 0},  // GETGROUPINFO
    {38, CHECK_LOGGED_ON, 0},  // GETZENTRAXINFO: cluster addresses
};

const opinfo_t *find_op(int op) {
    for (const opinfo_t &o : kOps)
        if (o.op == op) return &o;
    return nullptr;
}

bool logged_on(connectorthread_t *ct) {
    return ct->username && vbuf_length(ct->username) > 0;
}

// Exactly sixteen characters: "KUV", the release and the build id, blank-padded.
std::string systemtype() {
    char buf[64];
    version_get(buf, kuv_release);
    std::string v = buf;
    size_t slash = v.find('/');
    if (slash != std::string::npos) v.resize(slash);
    std::string s = "KUV" + v;
    s.resize(16, ' ');
    return s;
}

// Whether the connection is gone: a reply that cannot be written to it reports 13.
bool connection_gone(connectorchild_t *cc) {
    return !cc->FD || cc->FD->fd < 0;
}

}  // namespace

extern "C" {

int qrp_read_operation2(connectorchild_t *cc, qrp_oh_t *oh) {
    if (!cc || !cc->FD) return -2;
    deadline_t deadline;
    deadline_init(10, &deadline);  // tenths of a second
    return qrp_read_operation_with_deadline(cc->FD, oh, &deadline);
}

void qrp_pdudump(connectorchild_t *cc, int op, const qrp_oh_t *oh, int incoming) {
    if (!cc) return;
    int want = connector_logpdu(cc);
    if (!(want & 3)) return;
    // Passwords never reach a log: a copy with them masked is printed instead. A client's SQL
    // may hold some too (its secrets masked), and so may the rows it reads (only counted).
    qrp_oh_t *masked = nullptr;
    if (oh && (qrp_option_get0(oh, QRP_KEY_PASSWORD) || qrp_option_get0(oh, QRP_KEY_NEWPASSWORD) ||
               qrp_option_get0(oh, QRP_KEY_DBSQL) || qrp_option_get0(oh, QRP_KEY_DBDATA))) {
        masked = qrp_oh_duplicate(oh);
        for (int key : {QRP_KEY_PASSWORD, QRP_KEY_NEWPASSWORD})
            if (qrp_option_get0(masked, key)) qrp_option_replace(masked, key, "***");
        int sqllen = 0;
        if (const char *sql = qrp_oh_get2(masked, QRP_KEY_DBSQL, &sqllen)) {
            vbuf_t in, out;
            vbuf_init0(&in);
            vbuf_init0(&out);
            vbuf_append2(&in, sql, sqllen);
            db_append_masked(&out, &in, nullptr);
            qrp_option_replace(masked, QRP_KEY_DBSQL, vbuf_tostring(&out));
            vbuf_freeptr(&in);
            vbuf_freeptr(&out);
        }
        int fields = 0;
        for (int i = 0; i < qrp_oh_noptions(masked); i++) {
            auto *o = static_cast<qrp_option_t *>(pbuf_getat(&masked->options, i));
            if (o && o->key == QRP_KEY_DBDATA && !qrp_option_isdeleted(o)) fields++;
        }
        if (fields > 0) {
            qrp_option_delete(masked, QRP_KEY_DBDATA);
            qrp_option_add(masked, QRP_KEY_DBDATA, (std::to_string(fields) + " fields").c_str());
        }
        oh = masked;
    }
    static const int kBinary[] = {QRP_KEY_MESSAGE, QRP_KEY_UDH, QRP_KEY_REASONTEXT, -1};
    vbuf_t optext, fields;
    vbuf_init0(&optext);
    vbuf_init0(&fields);
    vbuf_append(&optext, (std::to_string(op) + " (" + qrp_opname(op) + ")").c_str());
    if (oh) qrp_print(oh, &fields, qrp_getkeyword, incoming ? nullptr : kBinary);
    if (want & 1) {
        connector_t *c = cc->connector;
        xlog_cb3(nullptr, nullptr, c ? c->name : nullptr, c ? c->rotate_params : nullptr,
                 XLOG_FAC_PDU | XLOG_INFO, "%s %s op:%s%s%s\n", ccname(cc),
                 incoming ? "Read" : "Write", vbuf_tostring(&optext), fields.len ? " " : "",
                 vbuf_tostring(&fields));
    }
    if (want & 2)
        connector_logpdu_db(cc, incoming, 0, 0, vbuf_tostring(&optext), vbuf_tostring(&fields));
    vbuf_freeptr(&optext);
    vbuf_freeptr(&fields);
    qrp_oh_free_ptr(&masked);
}

int qrp_post_operation(connectorchild_t *cc, int op, qrp_oh_t *oh, int rc) {
    qrp_oh_t own;
    qrp_oh_init(&own, 1);
    if (!oh) {
        qrp_option_addint(&own, QRP_KEY_RETCODE, rc);
        oh = &own;
    }
    qrp_pdudump(cc, op, oh, 0);
    // A client that does not read holds the write up to XBWRITE_TIMEOUT, longer than a
    // refresh's pause: what the session read comes before the writes of a refresh that goes
    // on without it meanwhile, and it reads nothing more until that refresh has ended.
    connector_refresh_publish();
    int r = connection_gone(cc) ? 13 : qrp_send_operation(cc->FD, op, oh);
    connector_refresh_rejoin();
    CLOG(cc, XLOG_DEBUG2, "%s: %s post operation %d (%s) returned %d\n", __func__, ccname(cc), op,
         qrp_opname(op), r);
    qrp_oh_destroy(&own);
    return r;
}

int qrp_post_frame(connectorchild_t *cc, int op, const vbuf_t *frame) {
    // The PDU log shows the options: only when it is written are they read back from the frame.
    if (connector_logpdu(cc) & 3) {
        qrp_oh_t shown;
        qrp_oh_init(&shown, 16);
        vbuf_t body = *frame; /* a view past STX, never freed */
        if (body.len > 0) {
            body.ptr++;
            body.len--;
        }
        qrp_process_chunk(&body, &shown);
        qrp_pdudump(cc, op, &shown, 0);
        qrp_oh_destroy(&shown);
    }
    connector_refresh_publish();  // as qrp_post_operation's write
    int r = connection_gone(cc) ? 13 : qrp_send_frame(cc->FD, frame);
    connector_refresh_rejoin();
    CLOG(cc, XLOG_DEBUG2, "%s: %s post operation %d (%s) returned %d\n", __func__, ccname(cc), op,
         qrp_opname(op), r);
    return r;
}

void qrp_add_credits(connectorchild_t *cc, qrp_oh_t *reply) {
    vbuf_t credits;
    vbuf_init0(&credits);
    if (access_get_charge_balance(cc, &credits, nullptr, nullptr) == 0 &&
        vbuf_length(&credits) > 0) {
        CLOG(cc, XLOG_DEBUG2, "%s: %s sends credits `%s'\n", __func__, ccname(cc),
             vbuf_tostring(&credits));
        qrp_option_add(reply, QRP_KEY_CREDITS, vbuf_tostring(&credits));
    }
    vbuf_freeptr(&credits);
}

int qrp_handle_login(connectorchild_t *cc, const char *username, vbuf_t *proftext,
                     const qrp_oh_t *request) {
    const char *password = qrp_oh_get(request, QRP_KEY_PASSWORD);
    int rc = accessuser_login(cc, username, password);
    if (proftext && username) {
        vbuf_append(proftext, " for user ");
        vbuf_append(proftext, username);
    }
    qrp_oh_t reply;
    qrp_oh_init(&reply, 8);
    qrp_option_addint(&reply, QRP_KEY_RETCODE, rc);
    if (rc == 0) {
        qrp_option_add(&reply, QRP_KEY_SYSTEMTYPE, systemtype().c_str());
        qrp_option_add(&reply, QRP_KEY_CHARCODE, "UTF-8");
        qrp_option_add(&reply, QRP_KEY_NAME, servername && *servername ? servername : "KUV");
        qrp_add_credits(cc, &reply);
        std::string clientconfig;
        {
            mutex_guard_t g(cc->userlock);
            if (cc->au && cc->au->clientconfig) clientconfig = cc->au->clientconfig;
        }
        if (!clientconfig.empty())
            qrp_option_add(&reply, QRP_KEY_CLIENTCONFIG, clientconfig.c_str());
        std::string remoteip;
        {
            mutex_guard_t g(cc->userlock);
            remoteip = nn(cc->remoteip);
        }
        qrp_option_add(&reply, QRP_KEY_REMOTEIP, remoteip.c_str());
        int perms = access_getpermission(cc);
        if ((perms & ACCESS_PERMS_ADMIN) == ACCESS_PERMS_ADMIN)
            qrp_option_addint(&reply, QRP_KEY_ISADMIN, 1);
        qrp_option_addint(&reply, QRP_KEY_USERRESPONSECODE, perms);
    }
    qrp_post_operation(cc, QRP_OP_LOGON + QRP_OP_REPLY, &reply, rc);
    qrp_oh_destroy(&reply);
    return rc != 0 ? 1 : 0;
}

int qrp_server(connectorthread_t *ct) {
    if (!ct || !ct->cc) return 0;
    connectorchild_t *cc = ct->cc;
    qrp_oh_t request;
    qrp_oh_init(&request, 16);
    bool done = false;
    while (!done) {
        int dobreak = 0, docontinue = 0;
        ct_update_for_incoming(ct, &dobreak, &docontinue);
        if (dobreak) break;
        if (docontinue) {
            xpause(100);  // held: look again shortly instead of spinning on the check
            continue;
        }
        int op = qrp_read_operation2(cc, &request);
        if (op == -1) {
            qrp_oh_clear(&request);
            continue;
        }
        if (op < 0) break;
        cc->lastop = get_timing_secs(nullptr);
        qrp_pdudump(cc, op, &request, 1);
        std::string username = nn(qrp_oh_get(&request, QRP_KEY_USERNAME));
        CLOG(cc, XLOG_DEBUG2, "%s: %s operation %d (%s)\n", __func__, ccname(cc), op,
             qrp_opname(op));
        profiling_t prof;
        bool profiling = profiling_on() != 0;
        if (profiling) profiling_start(&prof);
        vbuf_t proftext;
        vbuf_init0(&proftext);
        vbuf_append(&proftext, "operation ");
        vbuf_append(&proftext, qrp_opname(op));
        const int reply = op + QRP_OP_REPLY;
        if (op == QRP_OP_LOGON) {
            done = qrp_handle_login(cc, username.c_str(), &proftext, &request) != 0;
            ct_update(ct);
        } else if (op == QRP_OP_SENDMESSAGE) {
            qrp_handle_send_message(ct, &proftext, &request);
        } else if (op == QRP_OP_LOGOFF) {
            if (logged_on(ct)) {
                qrp_post_operation(cc, reply, nullptr, QRP_RC_OK);
                connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGOUT, cc,
                              logdata_create1(LOGDATA_FLAG_OK, 0));
                done = true;
            } else {
                qrp_post_operation(cc, reply, nullptr, QRP_RC_UNSUPPORTED);
            }
        } else if (op == QRP_OP_BEGINBATCH) {
            // A batch queues messages: it needs a logged-on (and so charged) client.
            if (!logged_on(ct)) {
                qrp_post_operation(cc, reply, nullptr, QRP_RC_DENIED);
                done = true;
            } else {
                qrp_post_operation(cc, reply, nullptr, QRP_RC_OK);
                qrp_process_batch(cc);
            }
        } else if (const opinfo_t *info = find_op(op)) {
            int rc = QRP_RC_UNSUPPORTED;
            if (info->check == CHECK_LOGGED_ON && !logged_on(ct))
                rc = QRP_RC_DENIED;
            else if (info->check == CHECK_PERMISSION && !connector_havepermission(cc, info->bit))
                rc = QRP_RC_DENIED;
            else if (info->need_key && !qrp_oh_get(&request, info->need_key))
                rc = info->need_rc;
            else if (qrp_serve_queueop(ct, op, &request) || qrp_serve_adminop(ct, op, &request) ||
                     qrp_serve_delivery(ct, op, &request) || qrp_serve_phonebook(ct, op, &request))
                rc = -1;
            if (rc >= 0) qrp_post_operation(cc, reply, nullptr, rc);
        } else {
            // 5 outside a batch, 12 to 14, 0, 15 to 19 and above 38.
            CLOG(cc, XLOG_WARNING, "%s: %s Unknown command %d\n", __func__, ccname(cc), op);
            qrp_post_operation(cc, reply, nullptr, QRP_RC_UNSUPPORTED);
        }
        if (profiling) {
            vbuf_append(&proftext, " on ");
            vbuf_append(&proftext, ccname(cc));
            profiling_complete(&prof, &proftext);
        }
        vbuf_freeptr(&proftext);
        qrp_oh_clear(&request);
    }
    qrp_oh_destroy(&request);
    qrp_release_held(cc);
    CLOG(cc, XLOG_DEBUG, "%s: %s exit\n", __func__, ccname(cc));
    return 0;
}

}  // extern "C"
