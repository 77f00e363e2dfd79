// Phonebooks over QRP: named books of entries (company, name, destination address) kept in the
// global database profile's tables pb and pbentry. A book of type 1 is shared: everybody reads
// it and only holders of the phonebook permission change it. Any other book belongs to the user
// who made it: only he (or a holder of the permission) reads or changes it.
#include <stdint.h>
#include <string.h>

#include <string>

#include "connectors/connector.h"
#include "foundation/log.h"
#include "foundation/recode.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/qrp.h"
#include "services/access.h"
#include "services/kuvd.h"
#include "services/qrp.h"
#include "stores/db.h"

namespace {

constexpr int kShared = 1;

// Statements and results in ISO-8859-1, so that any byte a client sends comes back unchanged.
constexpr int kCharcode = CHARCODE_LATIN1;

// A book or entry number as the client sent it: only decimal digits, so that nothing but a
// number reaches the statement.
bool read_id(const qrp_oh_t *oh, int key, int64_t *out) {
    int len = 0;
    const char *s = qrp_oh_get2(oh, key, &len);
    if (!s || len <= 0 || len > 18) return false;
    int64_t v = 0;
    for (int i = 0; i < len; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

bool has_text(const qrp_oh_t *oh, int key) {
    return qrp_option_get0(oh, key) != nullptr;
}

void append_text(DBH *dbh, vbuf_t *sql, const qrp_oh_t *oh, int key) {
    int len = 0;
    const char *s = qrp_oh_get2(oh, key, &len);
    db_appendstring2(dbh, sql, s ? s : "", s ? len : 0);
}

void append_number(vbuf_t *sql, int64_t n) {
    vbuf_append(sql, std::to_string(n).c_str());
}

struct book_t {
    bool found = false;
    int type = 0;
    std::string owner;
};

// The book by its id (kind 1) or by the id of one of its entries (kind 2).
book_t find_book(DBH *dbh, int64_t id, int kind) {
    book_t b;
    vbuf_t *sql = vbuf_create(160, 64);
    vbuf_append(sql, "SELECT pbtype, username FROM ");
    if (kind == 1) {
        db_appendtablename(sql, "pb");
        vbuf_append(sql, " WHERE pbid=");
    } else {
        db_appendtablename(sql, "pb");
        vbuf_append(sql, " pb1, ");
        db_appendtablename(sql, "pbentry");
        vbuf_append(sql, " pbentry1 WHERE pb1.pbid=pbentry1.pbid AND pbentry1.id=");
    }
    append_number(sql, id);
    dbresult_t *res = dbh_fetch_sql(dbh, sql, kCharcode);
    vbuf_destroy(sql);
    if (dbrow_t *row = res ? dbresult_fetchrow(res) : nullptr) {
        b.found = true;
        b.type = dbrow_int(row, 0, 0);
        vbuf_t *owner = dbrow_field(row, 1);
        if (owner && owner->ptr) b.owner.assign(owner->ptr, owner->len);
    }
    dbresult_free(res);
    return b;
}

// Whether a user without the phonebook permission may change the book: his own, not shared.
bool may_change(const book_t &b, const std::string &user) {
    return b.found && b.type != kShared && !user.empty() && b.owner == user;
}

// ... or read it: his own or a shared one.
bool may_read(const book_t &b, const std::string &user) {
    return b.found && (b.type == kShared || (!user.empty() && b.owner == user));
}

// The checks that need no database: 0 when the request may go on.
int check_request(const qrp_oh_t *oh, int op, int isadmin, int64_t *id) {
    switch (op) {
        case 20: {
            int64_t type = 0;
            if (!read_id(oh, QRP_KEY_PBTYPE, &type) || !has_text(oh, QRP_KEY_PBNAME))
                return QRP_RC_MISSING;
            if (type == kShared && !isadmin) return QRP_RC_DENIED;
            *id = type;
            return 0;
        }
        case 21:
        case 24:
            return read_id(oh, QRP_KEY_PBID, id) ? 0 : QRP_RC_MISSING;
        case 22:
        case 23:
            if (!read_id(oh, QRP_KEY_PBID, id) || !has_text(oh, QRP_KEY_COMPANY) ||
                !has_text(oh, QRP_KEY_NAME) || !has_text(oh, QRP_KEY_DESTADDR))
                return QRP_RC_MISSING;
            return 0;
    }
    return QRP_RC_UNSUPPORTED;
}

void build_statement(DBH *dbh, vbuf_t *sql, const qrp_oh_t *oh, int op, int64_t n,
                     const char *username) {
    vbuf_t newid;
    vbuf_init0(&newid);
    switch (op) {
        case 20:
            vbuf_append(sql, "INSERT INTO ");
            db_appendtablename(sql, "pb");
            db_appendid(dbh, &newid, "pb");
            if (vbuf_length(&newid) > 0) {
                vbuf_append(sql, " (pbid, pbtype, pbname, username) VALUES (");
                vbuf_append(sql, vbuf_tostring(&newid));
                vbuf_append(sql, ",");
            } else {
                vbuf_append(sql, " (pbtype, pbname, username) VALUES (");
            }
            append_number(sql, n);
            vbuf_append(sql, ", ");
            append_text(dbh, sql, oh, QRP_KEY_PBNAME);
            vbuf_append(sql, ", ");
            db_appendstring(dbh, sql, username);
            vbuf_append(sql, ")");
            break;
        case 21:
            vbuf_append(sql, "DELETE FROM ");
            db_appendtablename(sql, "pb");
            vbuf_append(sql, " WHERE pbid=");
            append_number(sql, n);
            break;
        case 22:
            vbuf_append(sql, "INSERT INTO ");
            db_appendtablename(sql, "pbentry");
            db_appendid(dbh, &newid, "pbentry");
            if (vbuf_length(&newid) > 0) {
                vbuf_append(sql, " (id, pbid, company, name, destaddr) VALUES (");
                vbuf_append(sql, vbuf_tostring(&newid));
                vbuf_append(sql, ",");
            } else {
                vbuf_append(sql, " (pbid, company, name, destaddr) VALUES (");
            }
            append_number(sql, n);
            for (int key : {QRP_KEY_COMPANY, QRP_KEY_NAME, QRP_KEY_DESTADDR}) {
                vbuf_append(sql, ", ");
                append_text(dbh, sql, oh, key);
            }
            vbuf_append(sql, ")");
            break;
        case 23:
            vbuf_append(sql, "UPDATE ");
            db_appendtablename(sql, "pbentry");
            vbuf_append(sql, " SET company=");
            append_text(dbh, sql, oh, QRP_KEY_COMPANY);
            vbuf_append(sql, ", name=");
            append_text(dbh, sql, oh, QRP_KEY_NAME);
            vbuf_append(sql, ", destaddr=");
            append_text(dbh, sql, oh, QRP_KEY_DESTADDR);
            vbuf_append(sql, " WHERE id=");
            append_number(sql, n);
            break;
        case 24:
            vbuf_append(sql, "DELETE FROM ");
            db_appendtablename(sql, "pbentry");
            vbuf_append(sql, " WHERE id=");
            append_number(sql, n);
            break;
    }
    vbuf_freeptr(&newid);
}

}  // namespace

extern "C" {

int pb_gettype(DBH *dbh, int64_t id, int kind) {
    book_t b = find_book(dbh, id, kind);
    return b.found ? b.type : 0;
}

int pb_action(const qrp_oh_t *request, int op, const char *username, int isadmin) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    std::string user = username ? username : "";
    int64_t n = 0;
    int rc = check_request(request, op, isadmin, &n);
    if (rc != 0) {
        xlog(XLOG_DEBUG, "%s: err=%d\n", __func__, rc);
        return rc;
    }
    DBH *dbh = globalprofile ? dbh_fetch(globalprofile) : nullptr;
    if (!dbh) {
        xlog(XLOG_DEBUG, "%s: err=%d\n", __func__, QRP_RC_NO_DATA);
        return QRP_RC_NO_DATA;
    }
    if (!isadmin && op != 20) {
        // PBDELETE and PBADD name the book, PBUPDATE and PBREMOVE one of its entries.
        book_t b = find_book(dbh, n, op == 21 || op == 22 ? 1 : 2);
        if (!may_change(b, user)) {
            dbh_release(dbh);
            xlog(XLOG_DEBUG, "%s: err=%d\n", __func__, QRP_RC_DENIED);
            return QRP_RC_DENIED;
        }
    }
    vbuf_t *sql = vbuf_create(256, 128);
    build_statement(dbh, sql, request, op, n, user.c_str());
    dbresult_t *res = dbh_fetch_sql(dbh, sql, kCharcode);
    vbuf_destroy(sql);
    rc = res ? res->err : QRP_RC_NO_DATA;
    dbresult_free(res);
    dbh_release(dbh);
    xlog(XLOG_DEBUG, "%s: err=%d\n", __func__, rc);
    return rc;
}

int pb_genlist_encode(const qrp_oh_t *request, const char *username, int isadmin, vbuf_t *out) {
    xlog(XLOG_DEBUG, "%s: enter\n", __func__);
    std::string user = username ? username : "";
    DBH *dbh = globalprofile ? dbh_fetch(globalprofile) : nullptr;
    if (!dbh) return 0;
    const bool bybook = qrp_option_get0(request, QRP_KEY_PBID) != nullptr;
    int64_t book = 0;
    if (bybook && !read_id(request, QRP_KEY_PBID, &book)) {
        dbh_release(dbh);
        xlog(XLOG_DEBUG, "%s: err=%d\n", __func__, QRP_RC_MISSING);
        return QRP_RC_MISSING;
    }
    if (bybook && !isadmin && !may_read(find_book(dbh, book, 1), user)) {
        dbh_release(dbh);
        xlog(XLOG_DEBUG, "%s: err=%d\n", __func__, QRP_RC_DENIED);
        return QRP_RC_DENIED;
    }
    vbuf_t *sql = vbuf_create(160, 64);
    if (bybook) {
        vbuf_append(sql, "SELECT id, company, name, destaddr FROM ");
        db_appendtablename(sql, "pbentry");
        vbuf_append(sql, " WHERE pbid=");
        append_number(sql, book);
    } else {
        vbuf_append(sql, "SELECT pbid, pbtype, pbname FROM ");
        db_appendtablename(sql, "pb");
        if (!isadmin) {
            vbuf_append(sql, " WHERE username=");
            db_appendstring(dbh, sql, user.c_str());
            vbuf_append(sql, " OR pbtype=");
            append_number(sql, kShared);
        }
    }
    // RETCODE goes before the rows but is known only after them: 0 is written, and a
    // statement that fails, even after some rows, takes the rows back and says 14.
    const int mark = int(out->len);
    qrp_encode_option(out, QRP_KEY_RETCODE, "0", 1);
    static const int kBookKeys[] = {QRP_KEY_PBID, QRP_KEY_PBTYPE, QRP_KEY_PBNAME};
    static const int kEntryKeys[] = {QRP_KEY_PBID, QRP_KEY_COMPANY, QRP_KEY_NAME, QRP_KEY_DESTADDR};
    struct sink_t {
        vbuf_t *out;
        const int *keys;
        int nkeys;
    } sink = {out, bybook ? kEntryKeys : kBookKeys, bybook ? 4 : 3};
    auto row = [](void *arg, int nfields, const char *const *values, const int *lengths) {
        auto *k = static_cast<sink_t *>(arg);
        // Twice the room in use once it runs short: a listing of thousands of rows grows the
        // frame a few times, not once per 4 KB.
        if (k->out->size - k->out->len < 4096 && k->out->chunksize < k->out->len)
            k->out->chunksize = k->out->len;
        for (int i = 0; i < k->nkeys; i++)
            qrp_encode_option(k->out, k->keys[i], i < nfields ? values[i] : nullptr,
                              i < nfields ? lengths[i] : 0);
    };
    int rc = dbh_stream_sql(dbh, sql, kCharcode, row, &sink) == 0 ? 0 : QRP_RC_NO_DATA;
    vbuf_destroy(sql);
    if (rc != 0) {
        vbuf_truncateat(out, out->ptr + mark);
        const std::string text = std::to_string(rc);
        qrp_encode_option(out, QRP_KEY_RETCODE, text.c_str(), int(text.size()));
    }
    dbh_release(dbh);
    xlog(XLOG_DEBUG, "%s: err=%d\n", __func__, rc);
    return 0;
}

int pb_genlist_to(const qrp_oh_t *request, const char *username, int isadmin, qrp_oh_t *reply) {
    vbuf_t lines;
    vbuf_init3(&lines, 4096, 4096);
    qrp_encode_head(25 + QRP_OP_REPLY, &lines); /* PBLIST's reply */
    int refused = pb_genlist_encode(request, username, isadmin, &lines);
    qrp_encode_end(&lines);
    vbuf_t body = lines; /* a view past STX for the frame reader */
    body.ptr++;
    body.len--;
    if (!refused) qrp_process_chunk(&body, reply);
    vbuf_freeptr(&lines);
    return refused;
}

int qrp_serve_phonebook(connectorthread_t *ct, int op, qrp_oh_t *request) {
    if (op < 20 || op > 25) return 0;
    connectorchild_t *cc = ct->cc;
    vbuf_t u;
    vbuf_init0(&u);
    connector_get_username(cc, &u);
    std::string user = vbuf_length(&u) > 0 ? vbuf_tostring(&u) : "";
    vbuf_freeptr(&u);
    int isadmin = connector_havepermission(cc, ACCESS_PERM_PHONEBOOKS) ? 1 : 0;
    const int reply_op = op + QRP_OP_REPLY;
    if (op != 25) {
        qrp_post_operation(cc, reply_op, nullptr, pb_action(request, op, user.c_str(), isadmin));
        return 1;
    }
    // The listing is written into the frame as the rows come: a book of thousands of entries
    // is never held as options first.
    vbuf_t frame;
    vbuf_init3(&frame, 65536, 65536);
    qrp_encode_head(reply_op, &frame);
    const int head = int(frame.len);
    int refused = pb_genlist_encode(request, user.c_str(), isadmin, &frame);
    if (refused) {
        qrp_post_operation(cc, reply_op, nullptr, refused);
    } else {
        const int rc = int(frame.len) > head ? QRP_RC_OK : QRP_RC_NO_DATA;
        const std::string text = std::to_string(rc);
        qrp_encode_option(&frame, QRP_KEY_RETCODE, text.c_str(), int(text.size()));
        qrp_encode_end(&frame);
        qrp_post_frame(cc, reply_op, &frame);
    }
    vbuf_freeptr(&frame);
    return 1;
}

}  // extern "C"
