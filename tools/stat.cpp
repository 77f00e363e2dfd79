/* kuvstat's tables: the walk of one reply's flat option stream, in which certain keys open a
 * new row or instance, each row printed when the next one starts. */
#include "tools/stat.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "connectors/connector.h"
#include "messages/keyword.h"

// Prints tables from a reply that has been flattened into key and value pairs. Each walk goes
// through the options once in order, gathering values into a row and an instance, and prints what
// it has gathered when a key opens the next one, with a last flush after the loop. Order in the
// reply therefore carries meaning: a value belongs to whatever was opened last, and row values
// that arrive after the row's first instance come too late to be printed with it. Column widths
// are found by a pass over all options beforehand, because the heading is printed first. The
// globals below are only read here and choose format, detail and filtering.
int stat_detailed = 0, stat_skip_inactive = 0, stat_format = 1, stat_namewidth = 0;
bool stat_have_user = false;
std::string stat_selected_user;

// Text that does not start with a number, the empty text included, gives 0, so callers cannot tell
// it from a real 0. That matters where 0 selects something, such as the LB group type or the DEAD
// database state.
int stat_opt_t::num() const {
    return atoi(value.c_str());
}

using Opt = stat_opt_t;

namespace stat_detail {

/* The cluster reply's key for the seconds since a peer was last heard has no keyword. */
constexpr int KEY_RECEIVE_DIFF = 225;
/* And for the seconds since a peer's last message refused for the cluster secret. */
constexpr int KEY_REFUSED_DIFF = 226;
/* And for the address (or "this node at ...") that already has the node id a peer claims. */
constexpr int KEY_TAKEN_BY = 227;

// One table row while it is being gathered, shared by the connector, database and plugin walks,
// which each fill only a part of it. The index is not taken from the reply: the walks number rows
// as they come up for printing.
struct stats_t {
    int index = 0;
    std::string name, dbname, type, protocol;
    int instances = 0, instances_in_use = 0, maxinstances = 0;
    std::string state;
    // -1 stands for no maximum reported and makes flushrow print the bare queue size. A reported
    // maximum of 0 is still shown, as in "5/0".
    int queuesize = 0, maxqueuesize = -1;
    std::string qstats1, qstats5, qstats15;
};

// One instance under the current row. Unlike a row's index, this one comes from the reply. A fresh
// instance_t is assigned whenever an instance opens, so no value leaks over from the one before.
struct instance_t {
    int index = 0;
    std::string state;
    int mode = 0;
    std::string remoteip, username, proxy, qstats1, qstats5, qstats15, cc;
};

// Returns the longest value in bytes among the options with this key, or 0 if there are none.
// Callers add their own margin or minimum.
int longest(const std::vector<Opt> &opts, int key) {
    size_t n = 0;
    for (const Opt &o : opts)
        if (o.key == key) n = std::max(n, o.value.size());
    return int(n);
}

// The one table of where a key's value goes: a figure or text of the row, of the instance, or
// of whichever of the two the walk is in (the rates: a connector and each of its instances
// have their own). The keys a table reads its own way (names, types, states) are not here.
struct column_t {
    int key;
    // Pointers to members, of which a null one means that the key has no place in that struct.
    // Entries in kColumns are filled by position, so the order of these four fields must not
    // change without changing the table.
    int stats_t::*row_num = nullptr;
    std::string stats_t::*row_text = nullptr;
    int instance_t::*inst_num = nullptr;
    std::string instance_t::*inst_text = nullptr;
};

// The averages have a place in both structs, so the walk's position decides where they go. Keys
// with only a row place, such as the instance counts, reach the row even while an instance is
// open.
const column_t kColumns[] = {
    {QRP_KEY_INSTANCES, &stats_t::instances},
    {QRP_KEY_INSTANCES_INUSE, &stats_t::instances_in_use},
    {QRP_KEY_MAXINSTANCES, &stats_t::maxinstances},
    {QRP_KEY_QUEUESIZE, &stats_t::queuesize},
    {QRP_KEY_MAXQUEUESIZE, &stats_t::maxqueuesize},
    {QRP_KEY_DBNAME, nullptr, &stats_t::dbname},
    {QRP_KEY_QSTATS1, nullptr, &stats_t::qstats1, nullptr, &instance_t::qstats1},
    {QRP_KEY_QSTATS5, nullptr, &stats_t::qstats5, nullptr, &instance_t::qstats5},
    {QRP_KEY_QSTATS15, nullptr, &stats_t::qstats15, nullptr, &instance_t::qstats15},
    {QRP_KEY_USERNAME, nullptr, nullptr, nullptr, &instance_t::username},
    {QRP_KEY_REMOTEIP, nullptr, nullptr, nullptr, &instance_t::remoteip},
    {QRP_KEY_PROXY, nullptr, nullptr, nullptr, &instance_t::proxy},
    {QRP_KEY_CONNECTORNAME, nullptr, nullptr, nullptr, &instance_t::cc},
    {QRP_KEY_MODE, nullptr, nullptr, &instance_t::mode},
};

// Takes the option into its column: into inst, the instance being read (nullptr while the
// walk is in a row), where the column has a place there, else into the row. An instance's
// value met outside an instance is dropped: the next instance starts afresh. False for a key
// of no column.
bool take_column(const Opt &o, stats_t &row, instance_t *inst) {
    for (const column_t &c : kColumns) {
        if (c.key != o.key) continue;
        // The instance is tried before the row. With an instance open, a one-minute average lands
        // in inst->qstats1 and the row's own figure stays untouched; with inst null the same key
        // fills row.qstats1.
        if (inst && c.inst_num)
            inst->*c.inst_num = o.num();
        else if (inst && c.inst_text)
            inst->*c.inst_text = o.value;
        else if (c.row_num)
            row.*c.row_num = o.num();
        else if (c.row_text)
            row.*c.row_text = o.value;
        return true;
    }
    return false;
}

// An average this small would show as 0.00 with two decimals, so 0.004 counts as no traffic. A
// missing average counts the same.
bool above(const std::string &avg) {
    return !avg.empty() && atof(avg.c_str()) > 0.005;
}

// Works on rows and instances alike, as both have the three averages. Traffic in any one of the
// windows is enough to be active, so something that was busy ten minutes ago but is quiet now
// still shows.
template <class T>
bool is_inactive(const T &t) {
    return !(above(t.qstats1) || above(t.qstats5) || above(t.qstats15));
}

// The low four bits select the state name and two higher bits add marks. For example 4114 is 4096
// + 16 + 2, which gives the name of state 2 followed by "*!". A state without a name leaves only
// the marks.
std::string state_text(int v) {
    const char *s = connector_getstatestr(v & 15);
    std::string t = s ? s : "";
    if (v & 16) t += "*";
    if (v & 4096) t += "!";
    return t;
}

// With a positive width the name is both padded and cut to it, so a long name cannot push the
// other columns aside. Otherwise it is printed whole.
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

// Returns false when the row was left out as inactive, so that the caller does not print a "No
// instances" line below a row that is not there.
bool flushrow(const stats_t &r, int width) {
    if (stat_skip_inactive && is_inactive(r)) return false;
    print_name(r.name, width);
    if (stat_format == 1) printf("%5d ", r.index);
    if (!r.type.empty()) printf("%-4.4s ", r.type.c_str());
    if (!r.protocol.empty()) printf("%-5.5s ", r.protocol.c_str());
    printf("%4d ", r.instances);
    if (stat_format == 2) printf("%5d ", r.instances_in_use);
    printf("%4d ", r.maxinstances);
    if (!r.state.empty()) printf("%-6.6s ", r.state.c_str());
    if (r.maxqueuesize < 0) {
        printf("%6d ", r.queuesize);
    } else {
        // Two ints of at most 11 characters, the slash and the final NUL need 24 bytes, so 32
        // always hold the text. It is built first so that the pair can be right-aligned as one
        // column.
        char q[32];
        snprintf(q, sizeof q, "%d/%d", r.queuesize, r.maxqueuesize);
        printf("%6s ", q);
    }
    print_averages(r);
    printf("\n");
    return true;
}

// Prints nothing unless details were asked for, and then applies the user filter before the
// activity filter. The user name is compared whole and with case.
void flushinstance(const instance_t &in) {
    if (!stat_detailed) return;
    if (stat_have_user && in.username != stat_selected_user) return;
    if (stat_skip_inactive && is_inactive(in)) return;
    // Connector instances are counted from 0 in the reply and shown from 1, so index 0 prints as
    // "Instance: 1". The database and plugin walks print the index as it comes.
    printf("Instance: %d", in.index + 1);
    printf(", state: %s", in.state.c_str());
    if (in.mode == 2) printf(", MODE: RX");
    if (in.mode == 3) printf(", MODE: TRX");
    if (in.mode == 1) printf(", MODE: TX");
    if (!in.remoteip.empty()) printf(", IP: %s", in.remoteip.c_str());
    if (!in.username.empty()) printf(", username: %s", in.username.c_str());
    if (!in.proxy.empty()) printf(", proxy: %s", in.proxy.c_str());
    // Only the one-minute average is tested, but all three are printed, as the text received and
    // not reformatted.
    if (!in.qstats1.empty())
        printf(", mps: %s %s %s", in.qstats1.c_str(), in.qstats5.c_str(), in.qstats15.c_str());
    printf("\n");
}

}  // namespace stat_detail

void stat_walk_connectors(const std::vector<Opt> &opts) {
    using namespace stat_detail;
    // A configured width wins. Otherwise a longest name of 8 gives a width of 9, and print_name
    // adds one more space.
    int w = stat_namewidth ? stat_namewidth : longest(opts, QRP_KEY_CONNECTOR) + 1;
    printf("%-*.*s ", w, w, "NAME");
    if (stat_format == 1)
        printf("INDEX TYPE PROTO INST USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n");
    else
        printf("TYPE PROTO INST INUSE USED STATE   QSIZE  AVG 1M  AVG 5M AVG 15M\n");
    // Tells what is open: nothing yet, a row still unprinted, or an instance whose row has already
    // been handled. It also decides whether a state or average belongs to the row or to the
    // instance.
    enum { NONE, ROW, INST } where = NONE;
    stats_t row;
    instance_t inst;
    int rowindex = 0;
    // Closes whatever is open, before a new connector and once after the loop. A row still open
    // here never met an instance, which is why "No instances" can be printed for it.
    auto end_current = [&]() {
        if (where == ROW) {
            // The number is used up even if flushrow then leaves the row out, so the indexes shown
            // stay the positions in the reply. With the second of three connectors inactive, the
            // table shows 0 and 2.
            row.index = rowindex++;
            if (flushrow(row, w) && stat_detailed) printf("No instances\n");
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
                // The first instance prints the row it belongs to; later ones find where at INST
                // and print the instance before them. The row is kept, since end_current still
                // reads its instance count.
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
                // The lookup may give a null pointer, which a std::string cannot be built from. An
                // empty protocol makes flushrow leave out that column.
                const char *p = connector_getprotocolstr(o.num());
                row.protocol = p ? p : "";
                break;
            }
            case QRP_KEY_STATE:
                (where == INST ? inst.state : row.state) = state_text(o.num());
                break;
            default:
                take_column(o, row, where == INST ? &inst : nullptr);
                break;
        }
    }
    end_current();
}

// Follows the same scheme as the connector walk, but prints every row and instance whatever the
// activity, and takes the type as text and not as a number to look up.
void stat_walk_databases(const std::vector<Opt> &opts) {
    using namespace stat_detail;
    int w = stat_namewidth ? stat_namewidth : longest(opts, QRP_KEY_NAME) + 1;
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
        if (stat_detailed) printf("Instance: %d, state: %s\n", inst.index, inst.state.c_str());
    };
    // Any number other than 0, 1 and 2 gives an empty state, which the row still prints as a blank
    // column.
    auto dbstate = [](int v) -> std::string {
        return v == 1 ? "BOUND" : v == 2 ? "ERROR" : v == 0 ? "DEAD" : "";
    };
    // As in the connector walk, a row still open at this point had no instances. One with
    // instances was printed when its first instance opened.
    auto end_current = [&]() {
        if (where == ROW) {
            printrow();
            if (stat_detailed) printf("No instances\n");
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
            case QRP_KEY_STATE:
                (where == INST ? inst.state : row.state) = dbstate(o.num());
                break;
            default:
                take_column(o, row, where == INST ? &inst : nullptr);
                break;
        }
    }
    end_current();
}

// Uses two flags in place of a position. At most one is set at a time: opening an instance prints
// the row and clears its flag, and opening a row does the same for the instance.
void stat_walk_plugins(const std::vector<Opt> &opts) {
    using namespace stat_detail;
    // The minimum of 4 keeps room for the heading "NAME" when all names are shorter.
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
        if (stat_detailed) {
            printf(" Instance %d", inst.index);
            if (!inst.cc.empty()) printf(", client %s", inst.cc.c_str());
            printf("\n");
        }
        // Cleared even when no details are printed, because the flag also steers take_column: if
        // it stayed set, the next plugin's averages would go to the old instance and be missing
        // from its row.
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
            default:
                take_column(o, row, inst_pending ? &inst : nullptr);
                break;
        }
    }
    printrow();
    printinst();
}

namespace stat_detail {

// One connector of a group. The weight stays 1 if the reply gives no priority.
struct member_t {
    std::string name;
    int weight = 1;
};

// Joins the members in reply order. Two members a and b with weights 3 and 1 give "a:3, b:1", or
// "a, b" without weights.
std::string build_connector_string(const std::vector<member_t> &members, bool weights) {
    std::string s;
    for (const member_t &m : members) {
        if (!s.empty()) s += ", ";
        s += m.name;
        if (weights) {
            s += ':';
            s += std::to_string(m.weight);
        }
    }
    return s;
}

}  // namespace stat_detail

// Gathers a whole group before printing, since its members are joined into one line. The instance
// key only starts a new member here; the connector name and priority after it fill that member.
void stat_walk_groups(const std::vector<Opt> &opts) {
    using namespace stat_detail;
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
                // Weights are shown for type 0 only. An unknown type prints an empty type column
                // and no weights.
                weights = o.num() == 0;
                type = o.num() == 0 ? "LB" : o.num() == 1 ? "FAILOVER" : "";
                break;
            case QRP_KEY_INSTANCE:
                members.emplace_back();
                break;
            case QRP_KEY_CONNECTORNAME:
                // A name or priority that comes before the group's first member has nothing to
                // belong to and is dropped; back() on an empty vector would be undefined.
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

namespace stat_detail {

// One peer's line while it is being gathered. The width url_len belongs to the whole table and not
// to the peer. For both time differences -1 means that nothing was reported.
struct zxpeerinfo_t {
    int url_len = 0;
    int nodeid = 0;
    long receive_diff = -1, refused_diff = -1;
    std::string address, state, rsa_mode, taken_by;
};

// Picks the largest unit that gives at least 2, so only seconds need a singular. Division drops
// the rest: 7200 is not above the limit and gives "120 minutes", 7201 gives "2 hours", and 172801
// gives "2 days". A negative value reads "never".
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
    // A peer that talks but is refused for its secret is not a silent one. Such messages only
    // claim to be the peer's: one that is heard from (ACTIVE) keeps its state, and the claims
    // are shown beside it.
    std::string refused, state = p->state;
    // A node id clash is tested first and so hides a refusal for the secret that was reported as
    // well. It also replaces the state of an ACTIVE peer.
    if (!p->taken_by.empty()) {
        state = "REFUSED";
        refused = ", refused: node " + std::to_string(p->nodeid) + " is " + p->taken_by;
    } else if (p->refused_diff >= 0 && p->state == "ACTIVE") {
        refused = ", messages naming it failed the cluster secret, last " +
                  delay_text(p->refused_diff) + " ago";
    } else if (p->refused_diff >= 0) {
        state = "REFUSED";
        refused = ", refused for the cluster secret, last " + delay_text(p->refused_diff) + " ago";
    }
    printf("%-5d %-*s %-12s %-8s %s%s\n", p->nodeid, p->url_len, p->address.c_str(),
           state.c_str(), p->rsa_mode.c_str(), delay_text(p->receive_diff).c_str(),
           refused.c_str());
    // Clears the peer for the next one, so that a missing option shows as empty or "never" and not
    // as the previous peer's value. The width must survive this, or later lines would lose their
    // alignment.
    int w = p->url_len;
    *p = zxpeerinfo_t();
    p->url_len = w;
}

}  // namespace stat_detail

// The first address in the reply is this node's own and later ones are peers. A peer opens with
// its id and is printed when the next id arrives or the options end.
void stat_walk_zentrax(const std::vector<Opt> &opts) {
    using namespace stat_detail;
    zxpeerinfo_t peer;
    peer.url_len = longest(opts, QRP_KEY_ADDRESS) + 1;
    std::string own;
    bool have_own = false, pending = false;
    for (const Opt &o : opts) {
        switch (o.key) {
            case QRP_KEY_ID:
                // If the node's own id comes after its address, it looks like a pending peer
                // without an address. The address test keeps it from being printed as one when the
                // first real peer opens.
                if (pending && !peer.address.empty()) print_zentrax_peer(&peer);
                peer.nodeid = o.num();
                pending = true;
                break;
            case QRP_KEY_ADDRESS:
                if (!have_own) {
                    own = o.value;
                    have_own = true;
                    // If the node's own id came first, it had set pending. Clearing it here keeps
                    // this node out of the peer list, while peer.nodeid still holds the id for the
                    // heading.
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
                // The peer count triggers the heading, so it has to come after the node's own
                // address and before the first peer is printed.
                if (have_own) {
                    int n = o.num();
                    // The node's id comes before or after its address: the current one.
                    printf("Zentrax running for node %d on %s with %d peer%s.\n", peer.nodeid,
                           own.c_str(), n, n == 1 ? "" : "s");
                    printf("%-5s %-*s %-12s %-8s DELAY\n", "ID", peer.url_len, "URL", "STATE",
                           "CRYPTO");
                }
                break;
            case KEY_RECEIVE_DIFF:
                // Read as long, to match the field and delay_text, where num() would go through an
                // int.
                peer.receive_diff = atol(o.value.c_str());
                break;
            case KEY_REFUSED_DIFF:
                peer.refused_diff = atol(o.value.c_str());
                break;
            case KEY_TAKEN_BY:
                peer.taken_by = o.value;
                break;
            default:
                break;
        }
    }
    // Without an own address neither heading nor peer has been printed, because both depend on it,
    // so this message stands alone.
    if (!have_own) {
        printf("Zentrax is not configured on this node.\n");
        return;
    }
    if (pending) print_zentrax_peer(&peer);
}
