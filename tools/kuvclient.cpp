/* kuvclient: the operator's console for a running kuvd. Each command line becomes one QRP
 * operation, and its reply is printed as text. */
#include <histedit.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/memory.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "foundation/version.h"
#include "messages/keyword.h"
#include "messages/qrp.h"
#include "tools/client.h"
#include "tools/console.h"

namespace {

// Reads lines with editline, has parsecmd split them, and lets processcmd pick the handler for the
// command word. A handler typically checks its arguments, fills a request list, exchanges one
// numbered operation over fb through call or call_retcode, and prints the outcome. The handlers
// share the current context and connector name, the entry limit and the connection. Connector
// commands rely on the context check in processcmd having run first, because they use curname as
// it stands. Handlers return 0 for success and 1 for trouble; a negative result, which only "quit"
// gives, ends the loop in serve.
const char *const contextstr[] = {"top", "connector"};
// Index into contextstr: 0 is the top context, 1 a connector. It changes together with curname, in
// checkconnector and in the "top" command.
int curcontext = 0;
// Name of the connector being worked on, null in the top context. It is replaced through
// client_set, and main clears it before ending.
char *curname = nullptr;
// Serves twice in getqueue: as the number of entries asked of the daemon and as the number printed
// at most.
int displayentries = 10;
// Filled in by client_start. Besides the greeting, it decides whether getqueue may use the
// connector's own count as a total.
int isadmin = 0;
// Stays null until main has a started client, so no handler may run before that.
KUVSocket *fb = nullptr;

constexpr size_t PROMPT_ROOM = 512;
constexpr size_t CONTEXT_ROOM = 256;

void print_program_help() {
    version_info();
    printf("Syntax:\nkuvclient [options]\n\n");
    printf("Options:\n");
    printf("--help                Display this help information\n");
    printf("--host <host>         Server hostname/IP\n");
    printf("--port <port>         Server port\n");
    printf("--username <username> Username for authentication\n");
    printf("--password <password> Password for authentication\n");
}

// Texts too long for the prompt's room are cut there: the prompt is only a reminder.
char *prompt(EditLine *) {
    // Static because editline uses the returned pointer after this function has ended; the next
    // prompt overwrites it.
    static char text[PROMPT_ROOM];
    char context[CONTEXT_ROOM];
    if (curname)
        snprintf(context, sizeof context, "%s %s", contextstr[curcontext], curname);
    else
        snprintf(context, sizeof context, "%s", contextstr[curcontext]);
    // The host and the port may both be unset, and a null pointer must not reach %s, hence the
    // empty strings.
    snprintf(text, sizeof text, "%s:%s (%s)> ", client_host ? client_host : "",
             vbuf_tostring(&client_port) ? vbuf_tostring(&client_port) : "", context);
    return text;
}

// The reply of op with its options in reply; false when none could be read.
bool call(int op, qrp_oh_t *request, qrp_oh_t *reply) {
    // Nothing is read when sending failed, since no reply would belong to this request. True only
    // means that a reply was read: the caller still has to look at its RETCODE. The request may be
    // null, as refresh passes it.
    if (qrp_send_operation(fb, op, request) != 0) return false;
    return qrp_read_operation(fb, reply) >= 0;
}

// For operations whose caller needs just the result code and no reply options. A request that
// could not be sent gives -1, which callers handle along with the daemon's codes.
int call_retcode(int op, qrp_oh_t *request) {
    if (qrp_send_operation(fb, op, request) != 0) return -1;
    return qrp_read_response(fb);
}

// Ties an option list to a scope, so that the many early returns in the handlers release it. Keep
// it a plain local: a copy would have its destructor destroy the same list a second time.
struct Oh {
    qrp_oh_t oh;
    Oh() { qrp_oh_init(&oh, 16); }
    ~Oh() { qrp_oh_destroy(&oh); }
};

// A MESSAGE value as its text: QRP carries MESSAGE in hex; a value that is not hex is shown
// as it came.
std::string message_text(const qrp_option_t *o) {
    int len = 0;
    const char *v = qrp_option_get2(o, &len);
    std::string raw(v ? v : "", v ? size_t(len) : 0);
    if (raw.empty() || !valid_hexmessage(raw.c_str())) return raw;
    // Two hex digits make one byte, so half the length is enough room: "48656C6C6F" has 10
    // characters and decodes to the 5 bytes of "Hello". The string is then cut to the count
    // hex_decode2 returned, or emptied when that is zero or negative.
    std::string text(raw.size() / 2, '\0');
    int n = hex_decode2(raw.c_str(), text.data(), int(raw.size()));
    text.resize(n > 0 ? size_t(n) : 0);
    return text;
}

// The default separates a reply without RETCODE from one that carries it. Callers pass 0 where a
// missing code counts as success, as in connector_info, and -1 where it counts as a failure, as in
// querymessage and refresh.
int retcode(const qrp_oh_t *oh, int def) {
    return qrp_option_get0(oh, QRP_KEY_RETCODE) ? qrp_oh_getint(oh, QRP_KEY_RETCODE, def) : def;
}

// What the daemon reports of one connector in its information listing: the state (with its
// hold and forced-close bits) and the number of entries queued. RETCODE, or -1 when no reply
// could be read; the values stay -1 when the reply lacks them.
int connector_info(const char *name, int *state, int *queued) {
    *state = *queued = -1;
    Oh req, rep;
    qrp_option_add(&req.oh, QRP_KEY_CONNECTOR, name);
    if (!call(6, &req.oh, &rep.oh)) return -1;
    // The order of the options matters: the connector's own values stand before the first
    // INSTANCE, and reading on would pick up values of single instances. Deleted options still
    // occupy a slot in the array and are skipped.
    for (int i = 0; i < rep.oh.options.used; i++) {
        auto *o = static_cast<qrp_option_t *>(rep.oh.options.ptr[i]);
        if (!o || qrp_option_isdeleted(o)) continue;
        if (o->key == QRP_KEY_INSTANCE) break;  // the instances' own states follow
        const char *v = qrp_option_get(o);
        // The test for a negative value keeps the first STATE found; a later one does not replace
        // it. QUEUESIZE is handled the same way.
        if (o->key == QRP_KEY_STATE && *state < 0 && v) *state = atoi(v);
        if (o->key == QRP_KEY_QUEUESIZE && *queued < 0 && v) *queued = atoi(v);
    }
    // A listing without RETCODE counts as 0, so a caller must also check that the value it wants
    // is no longer -1.
    return retcode(&rep.oh, 0);
}

int sendmessage(const cmd_t *c) {
    if (!c->args[0] || !c->args[1]) {
        printf("send requires two arguments (recipient and message)\n");
        return 1;
    }
    // Words after the message would be lost: the text must be one argument.
    if (c->args[2]) {
        printf("send takes the message as one argument; quote a text with blanks:\n");
        printf("send %s \"<message>\"\n", c->args[0]);
        return 1;
    }
    Oh req, rep;
    qrp_option_add(&req.oh, QRP_KEY_DESTADDR, c->args[0]);
    qrp_option_add(&req.oh, QRP_KEY_MESSAGE, c->args[1]);
    // A reply that lacks RETCODE is treated like no reply at all: without the code nothing shows
    // that the message was accepted.
    if (!call(2, &req.oh, &rep.oh) || !qrp_option_get0(&rep.oh, QRP_KEY_RETCODE)) {
        printf("Problem sending\n");
        return 1;
    }
    int r = retcode(&rep.oh, -1);
    if (r == 0) {
        const char *id = qrp_oh_get(&rep.oh, QRP_KEY_ID);
        printf("Sent message ok, id=%s\n", id ? id : "");
        return 0;
    }
    printf("Problem sending message (%d)\n", r);
    return 1;
}

// A command's result other than its own outcomes, as the console tells it.
void print_failure(int r) {
    if (const char *t = client_result_text(CLIENT_ASKED_COMMAND, r))
        printf("%s\n", t);
    else
        printf("Unknown error (%d)\n", r);
}

// Serves both "delete" and "deleteall" with the same operation. The option sent makes the
// difference: CONNECTOR for the current connector's messages, ID for a single one.
int deletemessage(const cmd_t *c, bool all) {
    Oh req;
    const char *what = all ? curname : c->args[0];
    if (all) {
        qrp_option_add(&req.oh, QRP_KEY_CONNECTOR, curname);
    } else {
        if (!c->args[0]) {
            printf("delete requires one argument (id)\n");
            return 1;
        }
        // Base 0 lets the prefix choose the number system: "31" and "0x1F" both give 31, while
        // "010" is read as octal and gives 8.
        qrp_option_addint64(&req.oh, QRP_KEY_ID, strtoll(c->args[0], nullptr, 0));
    }
    int r = call_retcode(11, &req.oh);
    switch (r) {
        case 0:
            printf("Message deleted\n");
            return 0;
        case 5:
            printf("Could not delete messages for connector %s\n", what);
            break;
        default:
            print_failure(r);
            break;
    }
    return 1;
}

// A time option as the operator reads it: seconds since the epoch as local time, any other
// text as it came.
std::string time_text(const char *v) {
    if (!v || !*v) return "";
    char *end = nullptr;
    long long secs = strtoll(v, &end, 10);
    // Only a text that is a positive number to its last character is converted. "2024-01-01" stops
    // at the first dash and is returned unchanged, and so are "0" and negative numbers. As an
    // example, "1700000000" becomes "2023-11-14 22:13:20" where local time is UTC.
    if (!end || *end || secs <= 0) return v;
    time_t t = time_t(secs);
    struct tm tm;
    char buf[32];
    // When the time can't be converted or doesn't fit the buffer, the operator still gets the raw
    // number.
    if (!localtime_r(&t, &tm) || !strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm)) return v;
    return buf;
}

// What the gateway knows of a message beyond its status, as far as the reply tells: the
// connector that sends it (or sent it), the last error or status code with its text, and
// when the message ended or its last report came.
void print_message_details(const qrp_oh_t *oh) {
    const char *out = qrp_oh_get(oh, QRP_KEY_OUTCONNECTOR);
    if (out && *out) printf("Connector: %s\n", out);
    const char *reason = qrp_oh_get(oh, QRP_KEY_REASON);
    const char *text = qrp_oh_get(oh, QRP_KEY_REASONTEXT);
    // Either part is enough for the line, and the blank appears only between two non-empty parts:
    // code "34" with text "busy" prints "Last error: 34 busy", the code alone "Last error: 34".
    if ((reason && *reason) || (text && *text))
        printf("Last error: %s%s%s\n", reason ? reason : "",
               reason && *reason && text && *text ? " " : "", text ? text : "");
    // time_text gives an empty string for a missing or empty option, which is what suppresses the
    // line here and for the last report below.
    std::string ended = time_text(qrp_oh_get(oh, QRP_KEY_ENDSECS));
    if (!ended.empty()) printf("Ended: %s\n", ended.c_str());
    std::string report = time_text(qrp_oh_get(oh, QRP_KEY_LASTDLRSECS));
    if (!report.empty()) printf("Last report: %s\n", report.c_str());
}

int querymessage(const cmd_t *c) {
    if (!c->args[0]) {
        printf("query requires one argument (id)\n");
        return 1;
    }
    Oh req, rep;
    qrp_option_addint64(&req.oh, QRP_KEY_ID, strtoll(c->args[0], nullptr, 0));
    // No reply and a reply without RETCODE both become -1 and end in print_failure, so the status
    // is printed only after an explicit 0.
    int r = call(10, &req.oh, &rep.oh) ? retcode(&rep.oh, -1) : -1;
    switch (r) {
        case 0:
            printf("Message status: %s\n",
                   qrp_getstatusstr(qrp_oh_getint(&rep.oh, QRP_KEY_STATUS, 0)));
            print_message_details(&rep.oh);
            return 0;
        default:
            print_failure(r);
            break;
    }
    return 1;
}

// Shared by "refresh" (operation 7) and "reload" (operation 32), which differ only in the
// operation number. The request carries no options.
int refresh(int op) {
    Oh rep;
    if (!call(op, nullptr, &rep.oh)) {
        printf("Problem refreshing\n");
        return 1;
    }
    int r = retcode(&rep.oh, -1);
    if (r == 0)
        printf("Server refreshed\n");
    else if (r == 10)
        printf("Permission denied\n");
    else if (r == 16)  // another refresh is running; the reply's message says so
        printf("Server not refreshed\n");
    else
        printf("Unknown error (%d)\n", r);
    // Runs whatever the result code was, so the texts the daemon sends along with a refusal are
    // shown as well. A reply may hold several MESSAGE options; each gets its own line.
    for (int i = 0; i < rep.oh.options.used; i++) {
        auto *o = static_cast<qrp_option_t *>(rep.oh.options.ptr[i]);
        if (!o || qrp_option_isdeleted(o) || o->key != QRP_KEY_MESSAGE) continue;
        std::string text = message_text(o);
        // Written by length, because decoded text may contain zero bytes at which printf's %s
        // would stop.
        fwrite(text.data(), 1, text.size(), stdout);
        printf("\n");
    }
    return r == 0 ? 0 : 1;
}

// Shared by "queue" (8), "orphans" (9) and "routelog" (14). The reply is one flat list of options
// in which each ID starts a new entry. Only "queue" names the current connector; an argument, if
// given, goes out as USERNAME for all three.
int getqueue(int op, const cmd_t *c, bool withconnector) {
    Oh req, rep;
    qrp_option_addint(&req.oh, QRP_KEY_QUEUESIZE, displayentries);
    if (withconnector) qrp_option_add(&req.oh, QRP_KEY_CONNECTOR, curname);
    if (c->args[0]) qrp_option_add(&req.oh, QRP_KEY_USERNAME, c->args[0]);
    if (!call(op, &req.oh, &rep.oh)) {
        printf("Failed\n");
        return 1;
    }
    // A reply without QUEUESIZE reads as 0 and is reported as an empty queue.
    int found = qrp_oh_getint(&rep.oh, QRP_KEY_QUEUESIZE, 0);
    if (found == 0) {
        printf("No entries in queue\n");
        return 0;
    }
    // The daemon lists at most the entries asked for and counts only those, so a listing of
    // exactly that many may hide more: the connector's own count gives the total where it counts
    // the same entries (an administrator's whole queue); elsewhere the total is only known to be at
    // least what was listed.
    int total = found;
    // With a limit of 10, a listing of 7 is complete and prints "7 out of 7". A listing of 10 may
    // have been cut: if the connector reports 42 queued, the line reads "10 out of 42", and
    // without a usable count "10 out of at least 10".
    bool known = found != displayentries;
    if (!known && withconnector && !c->args[0] && isadmin == 1) {
        int state = -1, queued = -1;
        if (connector_info(curname, &state, &queued) == 0 && queued >= 0) {
            // The count comes from a second request, and the queue may have shrunk in between:
            // with 10 listed and 8 now queued, the total stays 10 rather than falling below what
            // is displayed.
            total = std::max(found, queued);
            known = true;
        }
    }
    if (known)
        printf("Displayed entries: %d out of %d\n", std::min(found, displayentries), total);
    else
        printf("Displayed entries: %d out of at least %d\n", std::min(found, displayentries),
               total);
    int count = 0;
    bool printed = false;
    for (int i = 0; i < rep.oh.options.used; i++) {
        auto *o = static_cast<qrp_option_t *>(rep.oh.options.ptr[i]);
        if (!o || qrp_option_isdeleted(o)) continue;
        int k = o->key;
        // QUEUESIZE and RETCODE describe the reply and not an entry; UDH and HEADER are left out
        // of the display.
        if (k == QRP_KEY_QUEUESIZE || k == QRP_KEY_UDH || k == QRP_KEY_HEADER ||
            k == QRP_KEY_RETCODE)
            continue;
        if (k == QRP_KEY_ID) {
            // The ID beyond the limit ends the whole loop, so no part of that entry is printed:
            // with a limit of 10, the eleventh ID stops it.
            if (++count > displayentries) break;
            // The line break goes before each entry but the first, and the one after the loop
            // closes the last.
            if (printed) printf("\n");
        }
        const char *name = qrp_getkeyword(k);
        const char *v = qrp_option_get(o);
        printf("%s:%s ", name ? name : "???", v ? v : "");
        printed = true;
    }
    printf("\n");
    return 0;
}

int connectorhold(const cmd_t *c) {
    if (!c->args[0]) {
        printf("hold requires one argument (1/0/?)\n");
        return 1;
    }
    // Only the first character decides. A digit is later turned into the STATUS value by
    // subtracting '0', so this check must let no other character through to that branch.
    char first = c->args[0][0];
    if (first != '1' && first != '0' && first != '?') {
        printf("Unknown status %s.\n", c->args[0]);
        return 1;
    }
    // RETCODE (-1: no reply read) and the hold state (-1: not told) of the connector.
    int r = -1, held = -1;
    if (first == '?') {
        // CONNECTORHOLD without a STATUS releases the connector: the state is asked for with
        // the information listing, which changes nothing.
        int state = -1, queued = -1;
        r = connector_info(curname, &state, &queued);
        // The state is a set of bits, so hold is tested by its mask and not by comparing the whole
        // value.
        if (state >= 0) held = (state & CONNECTOR_STATE_HOLD) ? 1 : 0;
    } else {
        Oh req, rep;
        qrp_option_add(&req.oh, QRP_KEY_CONNECTOR, curname);
        qrp_option_addint(&req.oh, QRP_KEY_STATUS, first - '0');
        // In this branch any reply read settles held: a STATUS of 1 means on hold, while another
        // value or a missing one means released. If the call fails, both values stay -1 and
        // "Failed" is printed.
        if (call(27, &req.oh, &rep.oh)) {
            r = retcode(&rep.oh, 0);
            held = qrp_oh_getint(&rep.oh, QRP_KEY_STATUS, 0) == 1 ? 1 : 0;
        }
    }
    // A result of 0 with held still -1 can come only from the "?" branch, when the listing named
    // no state. It must be caught here, because the later test of held would take -1 for "on
    // hold".
    if (r < 0 || (r == 0 && held < 0))
        printf("Failed\n");
    else if (r == 2)
        printf("Syntax error\n");
    else if (r == 10)
        printf("Permission denied\n");
    else if (r != 0)
        printf("Unknown error (%d)\n", r);
    else if (held)
        printf("Connector on hold.\n");
    else
        printf("Connector released.\n");
    return r == 0 && held >= 0 ? 0 : 1;
}

int reschedule_message(const cmd_t *c) {
    if (!c->args[0] || !c->args[1]) {
        printf("Usage: reschedule messageid delay [connector]\n");
        return 1;
    }
    Oh req;
    // Unlike in delete and query, the id is sent as typed, without conversion to a number; the
    // delay is also passed on as text.
    qrp_option_add(&req.oh, QRP_KEY_ID, c->args[0]);
    qrp_option_add(&req.oh, QRP_KEY_DELTIME, c->args[1]);
    if (c->args[2]) qrp_option_add(&req.oh, QRP_KEY_CONNECTOR, c->args[2]);
    int r = call_retcode(35, &req.oh);
    if (r == 0)
        printf("Message rescheduled\n");
    else if (r == 7 && c->args[2])
        printf("Message `%s' not found on connector `%s'\n", c->args[0], c->args[2]);
    else if (r == 7)
        printf("Message `%s' not found\n", c->args[0]);
    else
        printf("Reschedule returned status %d\n", r);
    return r == 0 ? 0 : 1;
}

int checkconnector(const cmd_t *c) {
    if (!c->args[0]) {
        printf("Connector must be specified.\n");
        return 1;
    }
    Oh req, rep;
    qrp_option_add(&req.oh, QRP_KEY_CONNECTOR, c->args[0]);
    int r = call(6, &req.oh, &rep.oh) ? retcode(&rep.oh, 0) : 0;
    if (r != 0) {
        printf("Invalid connector %s\n", c->args[0]);
        return 1;
    }
    // Reached only after the check above, so a refused name leaves context and name as they were.
    // The name is set before the context, so that context 1 goes with a connector name.
    client_set(&curname, c->args[0]);
    curcontext = 1;
    return 0;
}

int movemessage(const cmd_t *c) {
    if (!c->args[0]) {
        printf("Usage: move <destination connector>\n");
        return 1;
    }
    Oh req, rep;
    qrp_option_add(&req.oh, QRP_KEY_CONNECTOR, curname);
    qrp_option_add(&req.oh, QRP_KEY_OUTCONNECTOR, c->args[0]);
    if (!call(33, &req.oh, &rep.oh)) {
        printf("Failed\n");
        return 1;
    }
    // The reply's QUEUESIZE is taken as the number of messages moved; if it is missing, 0 is
    // printed.
    printf("Moved %d messages\n", int(qrp_oh_getint(&rep.oh, QRP_KEY_QUEUESIZE, 0)));
    return 0;
}

int force_close(const cmd_t *c) {
    if (!c->args[0]) {
        printf(
            "Usage: forceclose <mode> (mode: 0 => clear, 1 => set and persist, 2 => bounce) "
            "(<instance>)\n");
        return 1;
    }
    Oh req;
    qrp_option_add(&req.oh, QRP_KEY_CONNECTOR, curname);
    qrp_option_add(&req.oh, QRP_KEY_MODE, c->args[0]);
    // A leading slash selects by name instead of by number: "forceclose 1 /bob" sends XUSERNAME
    // "bob", and "forceclose 1 3" sends INSTANCE 3. Without a second argument neither option is
    // sent.
    if (c->args[1] && c->args[1][0] == '/')
        qrp_option_add(&req.oh, QRP_KEY_XUSERNAME, c->args[1] + 1);
    else if (c->args[1])
        qrp_option_addint(&req.oh, QRP_KEY_INSTANCE, atoi(c->args[1]));
    int r = call_retcode(34, &req.oh);
    // The code is printed as it came, without translation; only -1 makes the command count as
    // failed.
    printf("Close returned status %d\n", r);
    return r == -1 ? 1 : 0;
}

void cmd_help(const char *topic) {
    if (!topic) {
        printf("Contexts: top, connector\n");
        printf(
            "General commands: send, query, delete, orphans, reload, refresh, top, reschedule\n");
        if (curcontext == 0)
            printf("Current context commands: connector\n");
        else
            printf("Current context commands: queue, deleteall, hold, top, move, forceclose\n");
        printf("Variables:\n");
        printf("displayentries %d\n", displayentries);
        return;
    }
    // As a std::string the topic is compared by its text; == on the char pointers would compare
    // addresses. The command lists above and these topics are separate from the dispatch in
    // processcmd, so a new command has to be added in both places.
    std::string t(topic);
    if (t == "query")
        printf("Syntax:\nquery <message id>\n");
    else if (t == "delete")
        printf("Syntax:\ndelete <message id>\n");
    else if (t == "displayentries")
        printf(
            "Maximum number of queue entries displayed.\nTo change:\n"
            "displayentries <number of entries>\n");
    else if (t == "orphans")
        printf("Display orphans.\n");
    else if (t == "hold")
        printf("Hold/release current connector.\nOnly available in connector context.\n");
    else if (t == "queue")
        printf(
            "Display queue for current connector.\nAdmin can specify a username as "
            "argument.\nOnly available in connector context.\n");
    else if (t == "send")
        printf(
            "Syntax:\nsend <recipient> <message>\nor (if message contains space)\n"
            "send <recipient> \"<message>\"\n");
    else if (t == "move")
        printf("Syntax:\nmove <targetConnector>\nOnly available in connector context.\n");
    else if (t == "forceclose")
        printf(
            "Force close/bounce of current connector.\nSyntax:\nforceclose <mode> "
            "(<instance>)\nmode: 0 => clear, 1 => set and persist, 2 => bounce\n"
            "Only available in connector context.\n");
    else if (t == "reschedule")
        printf(
            "Set the delay until a message will be considered for transmission.\nSyntax:\n"
            "reschedule <messageid> <delay> (<connector>)\nIf delay is 0, the message is "
            "sent as soon as possible.Otherwise it is sent after at least <delay> seconds.."
            "The connector name can be added for efficiency.");
    else
        printf("No help available on that topic\n");
}

int processcmd(const cmd_t *c) {
    const std::string w(c->cmd);
    bool top = curcontext == 0;
    static const char *const connector_only[] = {"hold", "queue",      "deleteall",
                                                 "move", "forceclose", "instances"};
    // This check comes before any dispatch, and the handlers for these words use curname without
    // testing it. A new command that needs the current connector must be added to this list.
    for (const char *n : connector_only)
        if (top && w == n) {
            printf("Not available in this context\n");
            return 1;
        }
    if (w.empty()) return 0;
    if (w == "help")
        cmd_help(c->args[0]);
    else if (w == "send")
        return sendmessage(c);
    else if (w == "delete")
        return deletemessage(c, false);
    else if (w == "query")
        return querymessage(c);
    else if (w == "displayentries") {
        if (!c->args[0]) {
            printf("displayentries requires one argument (number of entries)\n");
            return 1;
        }
        displayentries = atoi(c->args[0]);
        printf("displayentries is now %d\n", displayentries);
    } else if (w == "orphans")
        return getqueue(9, c, false);
    else if (w == "routelog")
        return getqueue(14, c, false);
    else if (w == "refresh")
        return refresh(7);
    else if (w == "reload")
        return refresh(32);
    else if (w == "reschedule")
        return reschedule_message(c);
    else if (w == "connector") {
        // A connector can be entered only from the top context; to change to another one, the
        // operator first has to type "top".
        if (!top) {
            printf("Not available in this context\n");
            return 1;
        }
        return checkconnector(c);
    } else if (w == "top") {
        // The counterpart of checkconnector: once the context is 0, the connector commands are
        // refused, so nothing uses the cleared name.
        curcontext = 0;
        client_set(&curname, nullptr);
    } else if (w == "hold")
        return connectorhold(c);
    else if (w == "queue")
        return getqueue(8, c, true);
    else if (w == "deleteall")
        return deletemessage(c, true);
    else if (w == "move")
        return movemessage(c);
    else if (w == "forceclose")
        return force_close(c);
    else if (w == "instances")
        return 0;
    else if (w == "quit")
        return -1;
    else {
        printf("Unknown command `%s'\n", c->cmd);
        return 1;
    }
    return 0;
}

void serve() {
    printf("Kuvana client\n");
    printf("Type \"help\" for more information\n");
    printf("Administrator: %s\n", isadmin == 1 ? "YES" : "NO");
    fflush(stdout);
    EditLine *el = el_init("kuvclient", stdin, stdout, stderr);
    History *hist = history_init();
    HistEvent ev;
    history(hist, &ev, H_SETSIZE, 100);
    el_set(el, EL_PROMPT, prompt);
    el_set(el, EL_EDITOR, "emacs");
    el_set(el, EL_HIST, history, hist);
    for (;;) {
        int count = 0;
        const char *line = el_gets(el, &count);
        // End of input, or a read that fails, leaves the loop the same way as "quit", so the
        // cleanup below still runs.
        if (!line || count == 0) break;
        int fatal = 0;
        cmd_t *c = parsecmd(line, &fatal);
        if (!c) {
            // parsecmd has already printed the reason. There is no command to free here, and the
            // refused line does not enter the history.
            fflush(stdout);
            if (fatal) break;
            continue;
        }
        int r = processcmd(c);
        // Flushed after every command, so that a reply shows before the next prompt even when
        // output goes to a pipe and is buffered in blocks.
        fflush(stdout);
        if (r < 0) {
            xcmd_free(c);
            break;
        }
        // Lines enter the history only after they were parsed and carried out, whether or not the
        // command succeeded; "quit" leaves the loop before this point.
        history(hist, &ev, H_ENTER, line);
        xcmd_free(c);
    }
    history_end(hist);
    el_end(el);
    printf("Bye...\n");
    fflush(stdout);
}

}  // namespace

// Returns the index of the first argument that is no option, or -1 after reporting an unknown one.
// It stands outside the unnamed namespace and has C linkage so that other sources can call it;
// main does not call it directly.
extern "C" int get_options(int argc, char **argv) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; i++) {
        const char *a = argv[i];
        if (is(a, "--help") || strcmp(a, "-h") == 0) {
            print_program_help();
            exit(0);
        } else if (client_take_option(argc, argv, &i)) {
            // the connection's own options
        } else if (is(a, "--debug")) {
            // Both settings are needed for debugging on the console: one raises the level, the
            // other sends the log to standard output.
            xloglevel = XLOG_DEBUG;
            logstdout = 1;
        } else {
            fail_invalidoption("kuvclient", a);
            return -1;
        }
    }
    return i;
}

int main(int argc, char **argv) {
    int exitcode = 0;
    // Must succeed before client_cc is used below. On a negative result, exitcode holds the status
    // to end with.
    if (client_start(argc, argv, &isadmin, &exitcode) < 0) return exitcode;
    fb = fd_fb_get(client_cc->FD);
    serve();
    client_set(&curname, nullptr);
    return client_end(fb);
}
