// Database user accounts for tests of the engine and the drivers, on the private MariaDB
// server: the project's kuvuser and kuvuseraccess tables under a prefix, a profile "users"
// for a connector's USERDB, and accounts allowed on every connector from 127.0.0.1.
#pragma once

#include <netdb.h>

#include <fstream>
#include <iterator>
#include <string>

#include "connectors/connector-types.h"
#include "foundation/lock.h"
#include "foundation/memory.h"
#include "services/access.h"
#include "stores/mysql.h"
#include "support/dbquery.h"
#include "support/mariadb.h"

namespace kuvtest {

class UserDb {
   public:
    explicit UserDb(const std::string &prefix) : prefix_(prefix) {
        socket_ = mariadb_socket();
        if (socket_.empty()) return;
        profile_ = mariadb_open_profile("users", socket_, prefix_.c_str());
        if (!profile_) return;
        for (const char *t : {"kuvuser", "kuvuseraccess"}) {
            run("DROP TABLE IF EXISTS " + prefix_ + t);
            std::string stmt = schema_statement(t, prefix_);
            if (!stmt.empty()) run(stmt);
        }
    }
    ~UserDb() {
        if (profile_)
            for (const char *t : {"kuvuser", "kuvuseraccess"})
                run("DROP TABLE IF EXISTS " + prefix_ + t);
        user_ops_shutdown();
        db_destroy();
        db_clear_registrars();
    }
    UserDb(const UserDb &) = delete;
    UserDb &operator=(const UserDb &) = delete;

    bool ok() const { return profile_ != nullptr; }
    std::string run(const std::string &sql) { return db_first_value(profile_, sql); }
    // An account with the password "pw" and these extra columns (", creditssend", ", 5").
    void add(const std::string &name, const std::string &columns, const std::string &values) {
        run("INSERT INTO " + prefix_ + "kuvuser (username, password" + columns + ") VALUES ('" +
            name + "', 'pw'" + values + ")");
        run("INSERT INTO " + prefix_ + "kuvuseraccess (userid, connector, ipaddress, ipwidth) " +
            "SELECT userid, '*', INET_ATON('127.0.0.1'), 32 FROM " + prefix_ +
            "kuvuser WHERE username='" + name + "'");
    }
    std::string column(const std::string &column, const std::string &name) {
        return run("SELECT " + column + " FROM " + prefix_ + "kuvuser WHERE username='" + name +
                   "'");
    }
    // The connector's accounts come from the database.
    static void use(connector_t *c) { connector_set_userdb(c, "users"); }
    // The instance's peer is 127.0.0.1, whatever its socket is.
    static void from_loopback(connectorchild_t *cc) {
        addrinfo hints{}, *res = nullptr;
        hints.ai_flags = AI_NUMERICHOST;
        if (getaddrinfo("127.0.0.1", nullptr, &hints, &res) != 0) return;
        mutex_guard_t g(cc->userlock);
        zot_free(cc->remoteip);
        cc->remoteip = xstrdup("127.0.0.1");
        vbuf_freeptr(&cc->remoteaddr.name);
        cc->remoteaddr = kuv_ipaddr_t{};
        vbuf_init0(&cc->remoteaddr.name);
        ipaddr_set(&cc->remoteaddr, res->ai_addr, res->ai_addrlen);
        freeaddrinfo(res);
    }

   private:
    std::string prefix_, socket_;
    dbprofile_t *profile_ = nullptr;
};

}  // namespace kuvtest
