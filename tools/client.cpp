/* Connecting a tool to kuvd: one connection per process, held by instance 0 of an empty
 * connector so that the protocol drivers can write on it as they would in the daemon. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "connectors/connector-convert.h"
#include "connectors/connector.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/memory.h"
#include "foundation/tcp.h"
#include "foundation/util.h"
#include "messages/keyword.h"
#include "messages/qrp.h"
#include "smsc/cimd2.h"
#include "smsc/smpp.h"
#include "smsc/ucp.h"
#include "tools/client.h"

extern "C" {

connectorchild_t *client_cc = nullptr;
connectorthread_t *client_ct = nullptr;

}  // extern "C"

namespace {

// Seconds a tool waits for the answer to its LOGON.
constexpr int LOGON_WAIT = 30;

// The result codes' texts, one column per kind of request; a code that a column leaves empty
// reads "Unknown error" there.
const struct {
    int code;
    const char *command, *send, *logon;
} kResultTexts[] = {
    {2, "Syntax error", nullptr, nullptr},
    {3, nullptr, nullptr, "Authentication failed."},
    {7, "No such message", nullptr, nullptr},
    {8, nullptr, "Invalid destination address", nullptr},
    {9, nullptr, "Invalid source address", nullptr},
    {10, "Permission denied", nullptr, "No access to server."},
    {11, nullptr, "Invalid message", nullptr},
    {15, nullptr, "Failed, invalid UDH.", nullptr},
    {16, nullptr, "Insufficient credits", "Not enough credits."},
    {17, nullptr, "High load on server, come back later.", nullptr},
    {20, nullptr, "No valid route", nullptr},
};

void say(const char *text) {
    if (quiet) return;
    fputs(text, stdout);
    fflush(stdout);
}

// explain_failed_logon - says why a LOGON got no QRP answer, as far as the line tells.
void explain_failed_logon(const KUVSocket *fb, deadline_t *deadline) {
    if (fb->received > 0) {
        // Something came that is not a QRP answer (the reader may have taken all of it
        // before it gave up, so the read buffer cannot tell): mostly the port of another
        // protocol's connector, whose server reads the LOGON frame as garbage and
        // answers in its own protocol, or says a byte and waits.
        printf(
            "The server at %s:%s did not answer as QRP does: %s needs the address of an "
            "incoming connector with PROTOCOL=QRP (HOST and PORT in client.cfg, or "
            "--host and --port).\n",
            client_host, vbuf_tostring(&client_port), program_invocation_short_name);
        fflush(stdout);
    } else if (deadline_remains(deadline, nullptr) < 0) {
        // A daemon that is busy or stalled takes the connection and says nothing: the
        // address may well be right.
        printf(
            "The server at %s:%s took the connection but sent no answer within %d "
            "seconds: it may be busy or stalled (its log tells).\n",
            client_host, vbuf_tostring(&client_port), LOGON_WAIT);
        fflush(stdout);
    } else {
        // Not one byte came before the close: the daemon closes its QRP sessions while
        // a refresh or reload runs, so the address may well be right; the server of
        // another protocol (SMPP) closes so too.
        printf(
            "The server at %s:%s closed the connection without an answer: a refresh or "
            "reload may be running (try again when it has ended), or it is not an "
            "incoming connector with PROTOCOL=QRP, which %s needs (HOST and PORT in "
            "client.cfg, or --host and --port).\n",
            client_host, vbuf_tostring(&client_port), program_invocation_short_name);
        fflush(stdout);
    }
}

// LOGON and its reply; 0 or -5.
int qrp_client_logon(int *isadmin) {
    KUVSocket *fb = fd_fb_get(client_cc->FD);
    int result = -5;
    if (qrp_logon(fb, client_username, client_password) != 0) {
        say("No response from server.\n");
    } else {
        qrp_oh_t reply;
        qrp_oh_init(&reply, 16);
        deadline_t deadline;
        deadline_init(LOGON_WAIT * 10, &deadline);
        if (qrp_read_operation_with_deadline(fb, &reply, &deadline) < 0) {
            say("No response from server.\n");
            if (!quiet) explain_failed_logon(fb, &deadline);
        } else {
            if (isadmin) *isadmin = qrp_oh_getint(&reply, QRP_KEY_ISADMIN, 0) & 1;
            int code = qrp_oh_getint(&reply, QRP_KEY_RETCODE, 2);
            if (!qrp_option_get0(&reply, QRP_KEY_RETCODE)) code = 2;
            const char *text = client_result_text(CLIENT_ASKED_LOGON, code);
            if (code == 0)
                result = 0;
            else if (text)
                say((std::string(text) + "\n").c_str());
            else
                say("Unknown error.\n");
        }
        qrp_oh_destroy(&reply);
    }
    fd_fb_release(fb);
    return result;
}

int smpp_client_bind(void) {
    connector_t *c = client_cc->connector;
    c->interfaceversion = 34;
    connector_option_add(c, QRP_KEY_USERNAME, client_username);
    connector_option_add(c, QRP_KEY_PASSWORD, client_password);
    // No instance thread runs this connection: a record without the reader and writer roles
    // makes the driver write each operation at once instead of queueing it for a writer.
    client_ct = connectorthread_create(client_cc, 0);
    if (!client_ct || smpp_op_bind(client_ct, 9, client_username, client_password) != 0) {
        say("Communication error.\n");
        return -5;
    }
    smpp_op_t op;
    char buf[4000];
    smpp_op_init(&op, buf, sizeof buf);
    deadline_t deadline;
    deadline_init(50, &deadline);
    int r = smpp_read_operation(client_cc, &op, &deadline);
    int result = 0;
    if (r != 0) {
        say("Communication error.\n");
        result = -5;
    } else if (op.header.command_status != 0) {
        say("Access to server denied.\n");
        result = -5;
    }
    smpp_op_clear(&op);
    return result;
}

}  // namespace

extern "C" {

void client_hide_arg(char *arg) {
    if (arg) memset(arg, 'x', strlen(arg));
}

const char *client_result_text(client_asked_t asked, int code) {
    for (const auto &t : kResultTexts)
        if (t.code == code)
            return asked == CLIENT_ASKED_COMMAND ? t.command
                   : asked == CLIENT_ASKED_SEND  ? t.send
                                                 : t.logon;
    return nullptr;
}

int client_start(int argc, char **argv, int *isadmin, int *exitcode) {
    list_add_registrar(LISTTYPE_LL, ll_register);
    xloglevel = 0;
    logserver_alloc();
    int first = client_init(argc, argv, isadmin);
    if (first < 0) {
        client_exit(nullptr);
        *exitcode = first == -6 ? 6 : -first;
    }
    return first;
}

int client_end(KUVSocket *fb) {
    client_exit(fb);
    logserver_free();
    return 0;
}

int client_init(int argc, char **argv, int *isadmin) {
    zot_free(kuvdir);
    kuvdir = kuvdir_init();
    vbuf_truncatehead(&client_port, vbuf_length(&client_port));
    qrp_init_options();
    // The command line may give every setting itself, and --help needs none: a missing
    // client.cfg only counts once a setting it would have given is still missing.
    bool have_config = client_config_read() == 0;
    int first = get_options(argc, argv);
    if (first < 0) {
        say("Wrong arguments\n");
        return -4;
    }
    if (!have_config &&
        (!client_host || vbuf_length(&client_port) == 0 || !client_username || !client_password)) {
        char path[4096];
        client_config_path(path, sizeof path);
        fprintf(stderr,
                "Could not read `%s': %s.\n"
                "Write HOST, PORT, USERNAME and PASSWORD there (KUVDIR sets its directory), or "
                "give --host, --port, --username and --password.\n",
                path, strerror(client_config_errno));
        return -4;
    }
    if (!client_host) {
        say("Server host missing.\n");
        return -2;
    }
    if (vbuf_length(&client_port) == 0) {
        say("Server port missing.\n");
        return -2;
    }
    if (!client_username || !client_password) {
        say("Username and password must be specified.\n");
        return -1;
    }
    if (client_protocol == 0) client_protocol = PROTOCOL_QRP;
    switch (client_protocol) {
        case PROTOCOL_QRP:
        case PROTOCOL_UCP:
        case PROTOCOL_CIMD2:
        case PROTOCOL_SMPP:
        case PROTOCOL_MM1:
        case PROTOCOL_EAIF:
            break;
        default:
            // Refused before connecting: a protocol the tools cannot speak must not leave a
            // half-open session at the daemon.
            say("Protocol not supported.\n");
            return -6;
    }
    int fd = tcp_make_connection(client_host, vbuf_tostring(&client_port));
    if (fd < 0) {
        int err = errno;
        if (!quiet) {
            printf("Could not connect to server, errno=%d.\n", err);
            if (err == ECONNREFUSED) printf("Is it running and does it have a connector for me?\n");
            fflush(stdout);
        }
        return -3;
    }
    connector_t *c = connector_create(nullptr);
    // The drivers choose by the connector's protocol where it matters on the wire (the data
    // coding of a text, for one), as they do in the daemon.
    c->protocol = protocol_t(client_protocol);
    if (client_protocol == PROTOCOL_UCP) ucp_func_setup(c);
    if (client_protocol == PROTOCOL_CIMD2) cimd2_func_setup(c);
    if (client_protocol == PROTOCOL_SMPP) smpp_func_setup(c);
    client_cc = connectorchild_create(c, 0);
    fd_fb_create(client_cc->FD, fd);
    if (client_protocol == PROTOCOL_QRP) return qrp_client_logon(isadmin) == 0 ? first : -5;
    client_cc->threadstate = thread_state_t{};
    if (client_protocol == PROTOCOL_SMPP) return smpp_client_bind() == 0 ? first : -5;
    return first;
}

int client_exit(KUVSocket *fb) {
    if (client_cc && fb && fb_isvalid(fb)) {
        if (client_protocol == PROTOCOL_QRP) {
            if (qrp_logoff(fb) == 0) qrp_read_response(fb);
        } else if (client_protocol == PROTOCOL_SMPP && client_ct) {
            if (smpp_op_unbind(client_ct) == 0) {
                smpp_op_t op;
                char buf[4000];
                smpp_op_init(&op, buf, sizeof buf);
                deadline_t deadline;
                deadline_init(50, &deadline);
                smpp_read_operation(client_cc, &op, &deadline);
                smpp_op_clear(&op);
            }
        }
    }
    if (fb) {
        xbclose(fb);
        if (client_cc) fd_fb_release(fb);
    }
    zot_free(kuvdir);
    kuvdir = nullptr;
    qrp_options_shutdown();
    client_set(&client_host, nullptr);
    client_set(&client_username, nullptr);
    client_set(&client_password, nullptr);
    vbuf_freeptr(&client_port);
    if (client_ct) connectorthread_free(client_ct);
    client_ct = nullptr;
    return 0;
}

}  // extern "C"
