/* The client layer shared by kuvclient and kuvsend: reads client.cfg, lets the tool's command
 * line override it, opens the one connection to kuvd and logs on over QRP (or binds over SMPP,
 * or merely connects for the other protocols), and at the end logs off and frees. */
#ifndef KUV_TOOLS_CLIENT_H
#define KUV_TOOLS_CLIENT_H

#include <stddef.h>
#include <string.h>

#include "connectors/connector-types.h"
#include "foundation/io.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

extern char *client_host;
extern vbuf_t client_port;
extern char *client_username;
extern char *client_password;
extern int client_protocol;
extern connectorchild_t *client_cc;
extern connectorthread_t *client_ct;
extern int quiet;

/* 0 once client.cfg was opened (bad lines only warn), -1 when it cannot be opened; the
 * system's reason is then in client_config_errno. */
int client_config_read(void);
extern int client_config_errno;
/* Where client.cfg is looked for: "<base directory>/client.cfg". */
void client_config_path(char *buf, size_t size);
/* The index of the first argument that is no option, or -1 to -5 (the tool then exits with
 * the absolute value), or -6 when the protocol is not supported. */
int client_init(int argc, char **argv, int *isadmin);
/* Logs off (QRP) or unbinds (SMPP), closes and frees; fb may be NULL. Returns 0. */
int client_exit(KUVSocket *fb);

/* client_start - what a client tool's main does first: the list kinds, no log lines but
 * those --debug asks for, the log layer, then client_init. Its result; below 0 the tool ends
 * with *exitcode, the connection already closed.
 * client_end - what it does last: client_exit, then the log layer freed. Returns 0. */
int client_start(int argc, char **argv, int *isadmin, int *exitcode);
int client_end(KUVSocket *fb);

/* Supplied by each tool: parses its options into the layer's globals and its own; the index
 * of the first argument that does not begin with "-", or -1 when the arguments are wrong. */
int get_options(int argc, char **argv);

/* Replaces an option value taken from the command line (a password) by blanks in argv, so
 * that ps and /proc/<pid>/cmdline no longer show it. */
void client_hide_arg(char *arg);

/* What the tools tell of a QRP result code, by what was asked: an operator's command, a
 * message sent, the logon. NULL for a code the tool has no text for there. */
typedef enum client_asked_e {
    CLIENT_ASKED_COMMAND,
    CLIENT_ASKED_SEND,
    CLIENT_ASKED_LOGON
} client_asked_t;
const char *client_result_text(client_asked_t asked, int code);

/* Sets a text global of the layer, freeing the old value. */
void client_set(char **global, const char *value);

/* The options every tool takes for its connection (--host, --port, --username, --password,
 * also with one dash): 1 when argv[*i] was one of them (its value consumed, *i moved to it,
 * a password hidden), 0 when it is the tool's own. */
int client_take_option(int argc, char **argv, int *i);

#ifdef __cplusplus
}

/* is - whether a command-line argument is the option name ("--name"), also with one dash,
 * or, when shortname is given, as shortname instead of with one dash. */
inline bool is(const char *arg, const char *name, const char *shortname = nullptr) {
    if (strcmp(arg, name) == 0) return true;
    if (shortname) return strcmp(arg, shortname) == 0;
    return strcmp(arg, name + 1) == 0;
}
#endif

#endif
