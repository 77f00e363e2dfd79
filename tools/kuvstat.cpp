/* kuvstat: one table about a running kuvd, from one QRP information request: its connectors
 * with their instances (the default), database profiles, plugins, connector groups or the
 * cluster link. The reply is a flat option stream in which certain keys open a row or an
 * instance; it is walked in order and each row printed when the next one starts. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "connectors/connector.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/util.h"
#include "foundation/version.h"
#include "messages/keyword.h"
#include "messages/qrp.h"
#include "tools/client.h"

namespace {

/* The cluster reply's key for the seconds since a peer was last heard has no keyword. */
constexpr int KEY_RECEIVE_DIFF = 225;

enum {
    OP_GETCONNECTORINFO = 6,
    OP_GETDBINFO = 31,
    OP_GETPLUGININFO = 36,
    OP_GETGROUPINFO = 37,
    OP_GETZENTRAXINFO = 38
};

int detailed = 0, db = 0, plugin = 0, groups_table = 0, zentrax = 0, wide = 0, skip_inactive = 0;
std::string selected_entry, selected_user;
bool have_entry = false, have_user = false;
int format = 1;
int namewidth = 0;
int isadmin = 0;
KUVSocket *fb = nullptr;

struct stats_t {
    int index = 0;
    std::string name, dbname, type, protocol;
    int instances = 0, instances_in_use = 0, maxinstances = 0;
    std::string state;
    int queuesize = 0, maxqueuesize = -1;
    std::string qstats1, qstats5, qstats15;
};

struct instance_t {
    int index = 0;
    std::string state;
    int mode = 0;
    std::string remoteip, username, proxy, qstats1, qstats5, qstats15, cc;
};

struct Oh {
    qrp_oh_t oh;
    Oh() { qrp_oh_init(&oh, 16); }
    ~Oh() { qrp_oh_destroy(&oh); }
};

struct Opt {
    int key;
    std::string value;
    int num() const { return atoi(value.c_str()); }
};

/* Sends op and reads its reply as the live options in order; a reply that cannot be read is
 * an empty one. The read's result goes to *rc when asked. */
std::vector<Opt> request(int op, qrp_oh_t *req, int *retcode, int *rc = nullptr) {
    std::vector<Opt> out;
    Oh rep;
    int r = -1;
    if (qrp_send_operation(fb, op, req) == 0) r = qrp_read_operation(fb, &rep.oh);
    if (rc) *rc = r;
    *retcode = 0;
    if (r < 0) return out;
    if (qrp_option_get0(&rep.oh, QRP_KEY_RETCODE))
        *retcode = qrp_oh_getint(&rep.oh, QRP_KEY_RETCODE, 0);
    for (int i = 0; i < rep.oh.options.used; i++) {
        auto *o = static_cast<qrp_option_t *>(rep.oh.options.ptr[i]);
        if (!o || qrp_option_isdeleted(o) || o->key <= 0) continue;
        const char *v = qrp_option_get(o);
        out.push_back({o->key, v ? v : ""});
    }
    return out;
}

int longest(const std::vector<Opt> &opts, int key) {
    size_t n = 0;
    for (const Opt &o : opts)
        if (o.key == key) n = std::max(n, o.value.size());
    return int(n);
}

bool above(const std::string &avg) {
    return !avg.empty() && atof(avg.c_str()) > 0.005;
}

template <class T>
bool is_inactive(const T &t) {
    return !(above(t.qstats1) || above(t.qstats5) || above(t.qstats15));
}

std::string state_text(int v) {
    const char *s = connector_getstatestr(v & 15);
    std::string t = s ? s : "";
    if (v & 16) t += "*";
    if (v & 4096) t += "!";
    return t;
}

void print_name(const std::string &name, int width) {
    if (width > 0)
        printf("%-*.*s ", width, width, name.c_str());
    else
        printf("%s ", name.c_str());
}

void print_averages(const stats_t &r) {
    if (!r.qstats1.empty()) printf("%7.2f ", atof(r.qstats1.c_str()));
    if (!r.qstats5.empty()) printf("%7.2f ", atof(r.qstats5.c_str()));
    if (!r.qstats15.empty()) printf("%7.2f", atof(r.qstats15.c_str()));
}

bool flushrow(const stats_t &r, int width) {
    if (skip_inactive && is_inactive(r)) return false;
    print_name(r.name, width);
    if (format == 1) printf("%5d ", r.index);
    if (!r.type.empty()) printf("%-4.4s ", r.type.c_str());
    if (!r.protocol.empty()) printf("%-5.5s ", r.protocol.c_str());
    printf("%4d ", r.instances);
    if (format == 2) printf("%5d ", r.instances_in_use);
    printf("%4d ", r.maxinstances);
    if (!r.state.empty()) printf("%-6.6s ", r.state.c_str());
    if (r.maxqueuesize < 0) {
        printf("%6d ", r.queuesize);
    } else {
        char q[32];
        snprintf(q, sizeof q, "%d/%d", r.queuesize, r.maxqueuesize);
        printf("%6s ", q);
    }
    print_averages(r);
    printf("\n");
    return true;
}

void flushinstance(const instance_t &in) {
    if (!detailed) return;
    if (have_user && in.username != selected_user) return;
    if (skip_inactive && is_inactive(in)) return;
    printf("Instance: %d", in.index + 1);
    printf(", state: %s", in.state.c_str());
    if (in.mode == 2) printf(", MODE: RX");
    if (in.mode == 3) printf(", MODE: TRX");
    if (in.mode == 1) printf(", MODE: TX");
    if (!in.remoteip.empty()) printf(", IP: %s", in.remoteip.c_str());
    if (!in.username.empty()) printf(", username: %s", in.username.c_str());
    if (!in.proxy.empty()) printf(", proxy: %s", in.proxy.c_str());
    if (!in.qstats1.empty())
        printf(", mps: %s %s %s", in.qstats1.c_str(), in.qstats5.c_str(), in.qstats15.c_str());
    printf("\n");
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
    int w = namewidth ? namewidth : longest(opts, QRP_KEY_CONNECTOR) + 1;
    printf("%-*.*s ", w, w, "NAME");
    if (format == 1)
        printf("INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n");
    else
        printf("TYPE PROTO INST INUSE USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n");
    enum { NONE, ROW, INST } where = NONE;
    stats_t row;
    instance_t inst;
    int rowindex = 0;
    auto end_current = [&]() {
        if (where == ROW) {
            row.index = rowindex++;
            if (flushrow(row, w) && detailed) printf("No instances\n");
        } else if (where == INST && row.instances > 0) {
            flushinstance(inst);
        }
    };
    for (const Opt &o : opts) {
        switch (o.key) {
            case QRP_KEY_CONNECTOR:
                end_current();
                row = stats_t();
                row.name = o.value;
                where = ROW;
                break;
            case QRP_KEY_INSTANCE:
                if (where == ROW) {
                    row.index = rowindex++;
                    flushrow(row, w);
                } else if (where == INST) {
                    flushinstance(inst);
                }
                inst = instance_t();
                inst.index = o.num();
                where = INST;
                break;
            case QRP_KEY_TYPE:
                row.type = connector_gettypestr(o.num());
                break;
            case QRP_KEY_PROTOCOL: {
                const char *p = connector_getprotocolstr(o.num());
                row.protocol = p ? p : "";
                break;
            }
            case QRP_KEY_INSTANCES:
                row.instances = o.num();
                break;
            case QRP_KEY_INSTANCES_INUSE:
                row.instances_in_use = o.num();
                break;
            case QRP_KEY_MAXINSTANCES:
                row.maxinstances = o.num();
                break;
            case QRP_KEY_QUEUESIZE:
                row.queuesize = o.num();
                break;
            case QRP_KEY_MAXQUEUESIZE:
                row.maxqueuesize = o.num();
                break;
            case QRP_KEY_STATE:
                (where == INST ? inst.state : row.state) = state_text(o.num());
                break;
            case QRP_KEY_QSTATS1:
                (where == INST ? inst.qstats1 : row.qstats1) = o.value;
                break;
            case QRP_KEY_QSTATS5:
                (where == INST ? inst.qstats5 : row.qstats5) = o.value;
                break;
            case QRP_KEY_QSTATS15:
                (where == INST ? inst.qstats15 : row.qstats15) = o.value;
                break;
            case QRP_KEY_USERNAME:
                inst.username = o.value;
                break;
            case QRP_KEY_REMOTEIP:
                inst.remoteip = o.value;
                break;
            case QRP_KEY_PROXY:
                inst.proxy = o.value;
                break;
            case QRP_KEY_MODE:
                inst.mode = o.num();
                break;
            default:
                break;
        }
    }
    end_current();
}

void generate_dbstats() {
    printf("Administrator: %s\n", isadmin ? "YES" : "NO");
    Oh req;
    if (have_entry) qrp_option_add(&req.oh, QRP_KEY_DBNAME, selected_entry.c_str());
    int retcode = 0;
    std::vector<Opt> opts = request(OP_GETDBINFO, &req.oh, &retcode);
    if (retcode == 5 && have_entry) {
        printf("Database profile `%s' not found\n", selected_entry.c_str());
        return;
    }
    if (retcode != 0) {
        printf("Operation failed, err %d.\n", retcode);
        return;
    }
    int w = namewidth ? namewidth : longest(opts, QRP_KEY_NAME) + 1;
    printf("%-*.*s %s %-10.10s %-8.8s %s %s\n", w, w, "NAME", "INDEX", "TYPE", "DBNAME", "INST",
           "STATE");
    enum { NONE, ROW, INST } where = NONE;
    stats_t row;
    instance_t inst;
    int rowindex = 0;
    auto printrow = [&]() {
        row.index = rowindex++;
        print_name(row.name, w);
        printf("%5d %-10.10s %-8.8s %4d %-6.6s \n", row.index, row.type.c_str(), row.dbname.c_str(),
               row.instances, row.state.c_str());
    };
    auto printinst = [&]() {
        if (detailed) printf("Instance: %d, state: %s\n", inst.index, inst.state.c_str());
    };
    auto dbstate = [](int v) -> std::string {
        return v == 1 ? "BOUND" : v == 2 ? "ERROR" : v == 0 ? "DEAD" : "";
    };
    auto end_current = [&]() {
        if (where == ROW) {
            printrow();
            if (detailed) printf("No instances\n");
        } else if (where == INST) {
            printinst();
        }
    };
    for (const Opt &o : opts) {
        switch (o.key) {
            case QRP_KEY_NAME:
                end_current();
                row = stats_t();
                row.name = o.value;
                where = ROW;
                break;
            case QRP_KEY_INSTANCE:
                if (where == ROW)
                    printrow();
                else if (where == INST)
                    printinst();
                inst = instance_t();
                inst.index = o.num();
                where = INST;
                break;
            case QRP_KEY_TYPE:
                row.type = o.value;
                break;
            case QRP_KEY_DBNAME:
                row.dbname = o.value;
                break;
            case QRP_KEY_INSTANCES:
                row.instances = o.num();
                break;
            case QRP_KEY_MAXINSTANCES:
                row.maxinstances = o.num();
                break;
            case QRP_KEY_QUEUESIZE:
                row.queuesize = o.num();
                break;
            case QRP_KEY_QSTATS1:
                row.qstats1 = o.value;
                break;
            case QRP_KEY_QSTATS5:
                row.qstats5 = o.value;
                break;
            case QRP_KEY_QSTATS15:
                row.qstats15 = o.value;
                break;
            case QRP_KEY_STATE:
                (where == INST ? inst.state : row.state) = dbstate(o.num());
                break;
            case QRP_KEY_USERNAME:
                inst.username = o.value;
                break;
            default:
                break;
        }
    }
    end_current();
}

void generate_plugin_stats() {
    Oh req;
    int retcode = 0;
    std::vector<Opt> opts = request(OP_GETPLUGININFO, &req.oh, &retcode);
    if (retcode != 0) {
        printf("Operation failed, err %d.\n", retcode);
        return;
    }
    int w = std::max(4, longest(opts, QRP_KEY_NAME));
    printf("%-*s  INST QSIZE  AVG 1M  AVG 5M AVG 15M\n", w, "NAME");
    stats_t row;
    instance_t inst;
    bool row_pending = false, inst_pending = false;
    auto printrow = [&]() {
        if (!row_pending) return;
        printf("%-*s  %4d %5d ", w, row.name.c_str(), row.instances, row.queuesize);
        print_averages(row);
        printf("\n");
        row_pending = false;
    };
    auto printinst = [&]() {
        if (!inst_pending) return;
        if (detailed) {
            printf(" Instance %d", inst.index);
            if (!inst.cc.empty()) printf(", client %s", inst.cc.c_str());
            printf("\n");
        }
        inst_pending = false;
    };
    for (const Opt &o : opts) {
        switch (o.key) {
            case QRP_KEY_NAME:
                printinst();
                printrow();
                row = stats_t();
                row.name = o.value;
                row_pending = true;
                break;
            case QRP_KEY_INSTANCE:
                printrow();
                printinst();
                inst = instance_t();
                inst.index = o.num();
                inst_pending = true;
                break;
            case QRP_KEY_INSTANCES:
                row.instances = o.num();
                break;
            case QRP_KEY_QUEUESIZE:
                row.queuesize = o.num();
                break;
            case QRP_KEY_QSTATS1:
                row.qstats1 = o.value;
                break;
            case QRP_KEY_QSTATS5:
                row.qstats5 = o.value;
                break;
            case QRP_KEY_QSTATS15:
                row.qstats15 = o.value;
                break;
            case QRP_KEY_CONNECTORNAME:
                inst.cc = o.value;
                break;
            default:
                break;
        }
    }
    printrow();
    printinst();
}

struct member_t {
    std::string name;
    int weight = 1;
};

std::string build_connector_string(const std::vector<member_t> &members, bool weights) {
    std::string s;
    for (const member_t &m : members) {
        if (!s.empty()) s += ", ";
        s += m.name;
        if (weights) s += ":" + std::to_string(m.weight);
    }
    return s;
}

void generate_group_stats() {
    Oh req;
    int retcode = 0;
    std::vector<Opt> opts = request(OP_GETGROUPINFO, &req.oh, &retcode);
    if (retcode != 0) {
        printf("Operation failed, err %d.\n", retcode);
        return;
    }
    int w = std::max(4, longest(opts, QRP_KEY_NAME));
    printf("%-*s  TYPE      CONNECTOR(s)\n", w, "NAME");
    bool pending = false, weights = false;
    std::string name, type;
    std::vector<member_t> members;
    auto printgroup = [&]() {
        if (!pending) return;
        printf("%-*s  %-8s  %s\n", w, name.c_str(), type.c_str(),
               build_connector_string(members, weights).c_str());
        pending = false;
    };
    for (const Opt &o : opts) {
        switch (o.key) {
            case QRP_KEY_NAME:
                printgroup();
                name = o.value;
                type.clear();
                weights = false;
                members.clear();
                pending = true;
                break;
            case QRP_KEY_TYPE:
                weights = o.num() == 0;
                type = o.num() == 0 ? "LB" : o.num() == 1 ? "FAILOVER" : "";
                break;
            case QRP_KEY_INSTANCE:
                members.emplace_back();
                break;
            case QRP_KEY_CONNECTORNAME:
                if (!members.empty()) members.back().name = o.value;
                break;
            case QRP_KEY_PRIORITY:
                if (!members.empty()) members.back().weight = o.num();
                break;
            default:
                break;
        }
    }
    printgroup();
}

struct zxpeerinfo_t {
    int url_len = 0;
    int nodeid = 0;
    long receive_diff = -1;
    std::string address, state, rsa_mode;
};

std::string delay_text(long secs) {
    char buf[64];
    if (secs > 172800)
        snprintf(buf, sizeof buf, "%ld days", secs / 86400);
    else if (secs > 7200)
        snprintf(buf, sizeof buf, "%ld hours", secs / 3600);
    else if (secs > 120)
        snprintf(buf, sizeof buf, "%ld minutes", secs / 60);
    else if (secs < 0)
        snprintf(buf, sizeof buf, "never");
    else
        snprintf(buf, sizeof buf, "%ld second%s", secs, secs == 1 ? "" : "s");
    return buf;
}

void print_zentrax_peer(zxpeerinfo_t *p) {
    printf("%-5d %-*s %-12s %-8s %s\n", p->nodeid, p->url_len, p->address.c_str(), p->state.c_str(),
           p->rsa_mode.c_str(), delay_text(p->receive_diff).c_str());
    int w = p->url_len;
    *p = zxpeerinfo_t();
    p->url_len = w;
}

void generate_zentrax_stats() {
    Oh req;
    int retcode = 0, rc = 0;
    std::vector<Opt> opts = request(OP_GETZENTRAXINFO, &req.oh, &retcode, &rc);
    if (rc < 0) {
        printf("%s: qrp_read_operation returned %d\n", "generate_zentrax_stats", rc);
        return;
    }
    if (retcode != 0) {
        printf("Operation failed, err %d.\n", retcode);
        return;
    }
    zxpeerinfo_t peer;
    peer.url_len = longest(opts, QRP_KEY_ADDRESS) + 1;
    std::string own;
    bool have_own = false, pending = false;
    int ownid = 0;
    for (const Opt &o : opts) {
        switch (o.key) {
            case QRP_KEY_ID:
                if (pending && !peer.address.empty()) print_zentrax_peer(&peer);
                peer.nodeid = o.num();
                pending = true;
                break;
            case QRP_KEY_ADDRESS:
                if (!have_own) {
                    own = o.value;
                    ownid = peer.nodeid;
                    have_own = true;
                    pending = false;
                } else {
                    peer.address = o.value;
                }
                break;
            case QRP_KEY_STATE:
                peer.state = o.value;
                break;
            case QRP_KEY_MODE:
                peer.rsa_mode = o.value;
                break;
            case QRP_KEY_INSTANCES:
                if (have_own) {
                    int n = o.num();
                    printf("Zentrax running for node %d on %s with %d peer%s.\n", ownid,
                           own.c_str(), n, n == 1 ? "" : "s");
                    printf("%-5s %-*s %-12s %-8s DELAY\n", "ID", peer.url_len, "URL", "STATE",
                           "CRYPTO");
                }
                break;
            case KEY_RECEIVE_DIFF:
                peer.receive_diff = atol(o.value.c_str());
                break;
            default:
                break;
        }
    }
    if (!have_own) {
        printf("Zentrax is not configured on this node.\n");
        return;
    }
    if (pending) print_zentrax_peer(&peer);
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
    printf("--entry|-e <name>     Show only the name connector or database profile\n");
    printf("--client|-c <name>    Show only connections by the given client\n");
}

bool is(const char *arg, const char *name) {
    return strcmp(arg, name) == 0 || strcmp(arg, name + 1) == 0;
}

}  // namespace

extern "C" int get_options(int argc, char **argv) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *a = argv[i];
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
            vbuf_truncatehead(&client_port, vbuf_length(&client_port));
            vbuf_append(&client_port, v);
        } else if (is(a, "--username")) {
            client_set(&client_username, value());
        } else if (is(a, "--password")) {
            char *v = value();
            client_set(&client_password, v);
            client_hide_arg(v);
        } else if (strcmp(a, "--detailed") == 0 || strcmp(a, "-x") == 0) {
            detailed = 1;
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
            selected_user = value();
            have_user = true;
            detailed = 1;
        } else if (is(a, "--format") || strcmp(a, "-f") == 0) {
            format = atoi(value());
            if (format != 1 && format != 2) {
                printf("The --format option value must be 1 or 2.\n");
                exit(1);
            }
        } else if (strcmp(a, "--nz") == 0) {
            skip_inactive = 1;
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
    list_add_registrar(LISTTYPE_LL, ll_register);
    xloglevel = 0;
    logserver_alloc();
    int first = client_init(argc, argv, &isadmin);
    if (first < 0) {
        client_exit(nullptr);
        return first == -6 ? 6 : -first;
    }
    if (!wide) {
        int rows = 0, cols = 0;
        if (stty_getwinsize(&rows, &cols) == 0) namewidth = std::clamp(cols - 66, 14, 30);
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
    client_exit(fb);
    logserver_free();
    return 0;
}
