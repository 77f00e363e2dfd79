// The first column of the first row of one statement run through a database profile, for
// tests that check what reached the server ("<failed>" when the statement failed).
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

}  // namespace kuvtest
