// The first column of the first row of one statement run through a database profile, for
// tests that check what reached the server ("<failed>" when the statement failed), and the
// user store's tables dropped.
#pragma once

#include <string>

#include "foundation/vbuf.h"
#include "stores/db.h"

namespace kuvtest {

inline std::string db_first_value(dbprofile_t *profile, const std::string &text) {
    vbuf_t *sql = vbuf_createbuf(text.c_str());
    dbresult_t *res = db_fetch_sql(profile, sql);
    vbuf_destroy(sql);
    if (!res) return "<failed>";
    vbuf_t *f = dbrow_field(dbresult_fetchrow(res), 0);
    std::string out = f ? vbuf_tostring(f) : "";
    dbresult_free(res);
    return out;
}

// Drops the user store's tables named with prefix, as the daemon's tests make them.
inline void drop_user_tables(dbprofile_t *profile, const std::string &prefix) {
    for (const char *t : {"kuvuser", "kuvuseraccess", "kuvsystem", "kuvuser_credits"})
        db_first_value(profile, "DROP TABLE IF EXISTS " + prefix + t);
}

}  // namespace kuvtest
