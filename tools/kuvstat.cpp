/* kuvstat: one table about a running kuvd, from one QRP information request: its connectors
 * with their instances (the default), database profiles, plugins, connector groups or the
 * cluster link. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/util.h"
#include "foundation/version.h"
#include "messages/keyword.h"
#include "messages/qrp.h"
#include "tools/client.h"
#include "tools/stat.h"

namespace {

using Opt = stat_opt_t;

// Operation numbers that request() hands to qrp_send_operation. Each table sends exactly one of
// them, and the values go out as they stand, so they are set explicitly and not left to count up.
enum {
    OP_GETCONNECTORINFO = 6,
    OP_GETDBINFO = 31,
    OP_GETPLUGININFO = 36,
    OP_GETGROUPINFO = 37,
    OP_GETZENTRAXINFO = 38
};

// The first four choose the table. When several are set, main takes the first in the order db,
// plugin, groups_table, zentrax; with none set it shows the connectors.
int db = 0, plugin = 0, groups_table = 0, zentrax = 0, wide = 0;
std::string selected_entry;
// Kept apart from selected_entry so that an empty name given with --entry still counts as a filter
// and is sent.
bool have_entry = false;
int isadmin = 0;
// Set in main once client_start has succeeded; request() sends and reads on it, so no table may be
// generated earlier.
KUVSocket *fb = nullptr;

// Ties a qrp_oh_t to a scope, so the early returns below need no cleanup of their own. Pass the
// address of oh and do not copy an Oh: both destructors would then destroy the same contents.
struct Oh {
    qrp_oh_t oh;
    Oh() { qrp_oh_init(&oh, 16); }
    ~Oh() { qrp_oh_destroy(&oh); }
};

/* Sends op and reads its reply as the live options in order; a reply that cannot be read is
 * an empty one. The read's result goes to *rc when asked. */
std::vector<Opt> request(int op, qrp_oh_t *req, int *retcode, int *rc = nullptr) {
    std::vector<Opt> out;
    Oh rep;
    // Stays -1 when the send fails, so the caller sees a failed send just like a failed read.
    int r = -1;
    if (qrp_send_operation(fb, op, req) == 0) r = qrp_read_operation(fb, &rep.oh);
    if (rc) *rc = r;
    *retcode = 0;
    if (r < 0) return out;
    // A reply without a RETCODE counts as success. After a failed read *retcode is 0 as well, so
    // only rc tells that case from an empty table.
    if (qrp_option_get0(&rep.oh, QRP_KEY_RETCODE))
        *retcode = qrp_oh_getint(&rep.oh, QRP_KEY_RETCODE, 0);
    for (int i = 0; i < rep.oh.options.used; i++) {
        auto *o = static_cast<qrp_option_t *>(rep.oh.options.ptr[i]);
        // The options list can hold empty slots and deleted entries; these, and keys of 0 or
        // below, are left out, so the walkers get live options only.
        if (!o || qrp_option_isdeleted(o) || o->key <= 0) continue;
        const char *v = qrp_option_get(o);
        out.push_back({o->key, v ? v : ""});
    }
    return out;
}

void generate_stats() {
    printf("Administrator: %s\n", isadmin ? "YES" : "NO");
    Oh req;
    if (have_entry) qrp_option_add(&req.oh, QRP_KEY_CONNECTOR, selected_entry.c_str());
    int retcode = 0;
    std::vector<Opt> opts = request(OP_GETCONNECTORINFO, &req.oh, &retcode);
    if (retcode != 0) {
        printf("Operation failed, err %d.\n", retcode);
        return;
    }
    stat_walk_connectors(opts);
}

void generate_dbstats() {
    printf("Administrator: %s\n", isadmin ? "YES" : "NO");
    Oh req;
    if (have_entry) qrp_option_add(&req.oh, QRP_KEY_DBNAME, selected_entry.c_str());
    int retcode = 0;
    std::vector<Opt> opts = request(OP_GETDBINFO, &req.oh, &retcode);
    // Code 5 is read as an unknown profile only when a name was asked for; without --entry it
    // falls through to the general error below.
    if (retcode == 5 && have_entry) {
        printf("Database profile `%s' not found\n", selected_entry.c_str());
        return;
    }
    if (retcode != 0) {
        printf("Operation failed, err %d.\n", retcode);
        return;
    }
    stat_walk_databases(opts);
}

// The request carries no options, so --entry does not narrow this table.
void generate_plugin_stats() {
    Oh req;
    int retcode = 0;
    std::vector<Opt> opts = request(OP_GETPLUGININFO, &req.oh, &retcode);
    if (retcode != 0) {
        printf("Operation failed, err %d.\n", retcode);
        return;
    }
    stat_walk_plugins(opts);
}

void generate_group_stats() {
    Oh req;
    int retcode = 0;
    std::vector<Opt> opts = request(OP_GETGROUPINFO, &req.oh, &retcode);
    if (retcode != 0) {
        printf("Operation failed, err %d.\n", retcode);
        return;
    }
    stat_walk_groups(opts);
}

void generate_zentrax_stats() {
    Oh req;
    int retcode = 0, rc = 0;
    std::vector<Opt> opts = request(OP_GETZENTRAXINFO, &req.oh, &retcode, &rc);
    // Tested before retcode, which is 0 after a failed read and would let an empty table pass for
    // an answer.
    if (rc < 0) {
        printf("%s: qrp_read_operation returned %d\n", __func__, rc);
        return;
    }
    if (retcode != 0) {
        printf("Operation failed, err %d.\n", retcode);
        return;
    }
    stat_walk_zentrax(opts);
}

void print_program_help() {
    version_info();
    printf("Syntax:\nkuvstat [options]\n\n");
    printf("Options:\n");
    printf("--host <host>         Server hostname/IP\n");
    printf("--port <port>         Server port\n");
    printf("--username <username> Username for authentication\n");
    printf("--password <password> Password for authentication\n");
    printf("--db                  Database connections\n");
    printf("--detailed|-x         Instance information (detailed)\n");
    printf("--wide                Wide display\n");
    printf(
        "--zentrax             The cluster link: this node and each peer (state, seconds\n"
        "                      since it was last heard, encryption)\n");
    printf("--entry|-e <name>     Show only the name connector or database profile\n");
    printf("--client|-c <name>    Show only connections by the given client\n");
    printf(
        "\nThe last three columns are messages a second: this minute so far, and smoothed\n"
        "over the last 5 and the last 15 whole minutes (older minutes weigh less).\n");
}

}  // namespace

// Returns the index of the first argument that is not an option, or -1 for an unknown one. Flags
// are only recorded here; main acts on them after client_start returns.
extern "C" int get_options(int argc, char **argv) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *a = argv[i];
        // Steps i onto the option's value, and the loop's own i++ then passes it. With "--entry
        // foo --db", i goes from 1 to 2 here and the loop goes on at 3. Call it once per option,
        // as each call consumes an argument.
        auto value = [&]() -> char * {
            checkarg(a, i, argc);
            return argv[++i];
        };
        if (is(a, "--help") || strcmp(a, "-h") == 0) {
            print_program_help();
            exit(0);
        } else if (is(a, "--host")) {
            client_set(&client_host, value());
        } else if (is(a, "--port")) {
            const char *v = value();
            // Cutting the whole length off the head empties the buffer, so the new port replaces
            // the earlier content and is not appended to it.
            vbuf_truncatehead(&client_port, vbuf_length(&client_port));
            vbuf_append(&client_port, v);
        } else if (is(a, "--username")) {
            client_set(&client_username, value());
        } else if (is(a, "--password")) {
            char *v = value();
            client_set(&client_password, v);
            // Works on the argv string itself, so it has to come after client_set has been given
            // the password.
            client_hide_arg(v);
        } else if (strcmp(a, "--detailed") == 0 || strcmp(a, "-x") == 0) {
            stat_detailed = 1;
        } else if (is(a, "--db")) {
            db = 1;
        } else if (is(a, "--plugin")) {
            plugin = 1;
        } else if (is(a, "--groups")) {
            groups_table = 1;
        } else if (is(a, "--zentrax")) {
            zentrax = 1;
        } else if (is(a, "--wide") || strcmp(a, "-w") == 0) {
            wide = 1;
        } else if (is(a, "--entry") || strcmp(a, "-e") == 0) {
            selected_entry = value();
            have_entry = true;
        } else if (is(a, "--client") || strcmp(a, "-c") == 0) {
            stat_selected_user = value();
            stat_have_user = true;
            // Choosing a client also switches on the detailed display, as if -x had been given.
            stat_detailed = 1;
        } else if (is(a, "--format") || strcmp(a, "-f") == 0) {
            // atoi gives 0 for text that is not a number, which the range check then turns away.
            stat_format = atoi(value());
            if (stat_format != 1 && stat_format != 2) {
                printf("The --format option value must be 1 or 2.\n");
                exit(1);
            }
        } else if (strcmp(a, "--nz") == 0) {
            stat_skip_inactive = 1;
        } else if (is(a, "--debug")) {
            xloglevel = XLOG_DEBUG;
            logstdout = 1;
        } else {
            fail_invalidoption("kuvstat", a);
            return -1;
        }
    }
    return i;
}

int main(int argc, char **argv) {
    int exitcode = 0;
    if (client_start(argc, argv, &isadmin, &exitcode) < 0) return exitcode;
    if (!wide) {
        int rows = 0, cols = 0;
        // The name column gets what is left after 66 columns, held between 14 and 30: a terminal
        // of 80 columns gives 14, one of 90 gives 24, one of 120 gives 30. With --wide, or when
        // the size cannot be read, stat_namewidth keeps its preset value.
        if (stty_getwinsize(&rows, &cols) == 0) stat_namewidth = std::clamp(cols - 66, 14, 30);
    }
    fb = fd_fb_get(client_cc->FD);
    if (db)
        generate_dbstats();
    else if (plugin)
        generate_plugin_stats();
    else if (groups_table)
        generate_group_stats();
    else if (zentrax)
        generate_zentrax_stats();
    else
        generate_stats();
    fflush(stdout);
    // The exit status is what client_end returns; an operation that failed is only told in the
    // printed text.
    return client_end(fb);
}
