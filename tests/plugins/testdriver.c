/* A protocol driver library for the tests, written in C against the daemon's headers. Its
 * LIBRARY_CONFIG text steers it, as space-separated key=value words:
 *   flags=N    what driver_setup returns (default 0: the built-in HTTP transport)
 *   now=1      encodemessage is done at once (returns 0 without a request)
 *   data=TEXT  the request of a message (default "to=<destination>&text=<text>")
 *   login=1    a login exchange ("login=1") before the first message of a session
 *   poll=1     a poll request ("poll=1") whenever the gateway polls
 *   log=PATH   a line per call appended to PATH
 * A reply body is read line by line:
 *   status N           the decoding call's result (default 0)
 *   receipt ID         the SMSC id of the message being sent
 *   dlr ID STATUS      a delivery report for the message with that SMSC id
 *   msg SRC DST USER TEXT  a received message (USER: the account it belongs to)
 *   error N TEXT       the error code and text of a failed message
 * A result of 1 asks for another exchange; its request is the first one with "&step=N". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/memory.h"
#include "webmail/dll.h"

typedef struct drvconf {
    connector_t *connector;
    int flags, now, login, poll;
    char data[256];
    char log[512];
} drvconf_t;

static drvconf_t confs[32];
static int nconfs;

/* The newest set-up of the instance's connector: a refresh sets a kept connector up again. */
static drvconf_t *conf_of(connectorchild_t *cc) {
    for (int i = nconfs - 1; i >= 0; i--)
        if (cc && confs[i].connector == cc->connector) return &confs[i];
    return NULL;
}

static void note(drvconf_t *c, const char *fmt, const char *what, dll_encoder_arg_t *a) {
    if (!c || !c->log[0]) return;
    FILE *f = fopen(c->log, "a");
    if (!f) return;
    fprintf(f, fmt, what, a ? a->first : -1, a ? a->smscop : -1, a ? a->error : -1,
            a ? a->flags : -1, a && a->vbuf.ptr ? a->vbuf.ptr : "");
    fputc('\n', f);
    fclose(f);
}

#define NOTE(c, what, a) note(c, "%s first=%d smscop=%d error=%d flags=%d body=%s", what, a)

int driver_setup(const char *config, connector_t *connector) {
    if (nconfs >= 32) return 0;
    drvconf_t *c = &confs[nconfs++];
    memset(c, 0, sizeof *c);
    c->connector = connector;
    char buf[1024];
    strncpy(buf, config ? config : "", sizeof buf - 1);
    buf[sizeof buf - 1] = 0;
    for (char *w = strtok(buf, " "); w; w = strtok(NULL, " ")) {
        char *eq = strchr(w, '=');
        if (!eq) continue;
        *eq = 0;
        const char *v = eq + 1;
        if (!strcmp(w, "flags"))
            c->flags = atoi(v);
        else if (!strcmp(w, "now"))
            c->now = atoi(v);
        else if (!strcmp(w, "login"))
            c->login = atoi(v);
        else if (!strcmp(w, "poll"))
            c->poll = atoi(v);
        else if (!strcmp(w, "data"))
            strncpy(c->data, v, sizeof c->data - 1);
        else if (!strcmp(w, "log"))
            strncpy(c->log, v, sizeof c->log - 1);
    }
    note(c, "%s", "setup", NULL);
    return c->flags;
}

void driver_shutdown(connector_t *connector) {
    for (int i = nconfs - 1; i >= 0; i--)
        if (confs[i].connector == connector) {
            note(&confs[i], "%s", "shutdown", NULL);
            break;
        }
}

/* The instance's data: the exchanges of the dialog under way. */
void driver_init(connectorchild_t *cc) {
    note(conf_of(cc), "%s", "init", NULL);
    cc->driverinfo = calloc(1, sizeof(int));
}

void driver_free(connectorchild_t *cc) {
    note(conf_of(cc), "%s", "free", NULL);
    free(cc->driverinfo);
    cc->driverinfo = NULL;
}

static message_t *new_message(const char *src, const char *dst) {
    message_t *m = message_create();
    m->sourceaddr = xstrdup(src);
    m->destaddr = xstrdup(dst);
    return m;
}

/* The reply in a->vbuf read into the block; the result its "status" line names. */
static int decode(dll_encoder_arg_t *a) {
    int result = 0;
    char *text = xstrdup(a->vbuf.ptr ? a->vbuf.ptr : "");
    char *save = NULL;
    for (char *l = strtok_r(text, "\n", &save); l; l = strtok_r(NULL, "\n", &save)) {
        char w1[128] = "", w2[128] = "", w3[128] = "", w4[128] = "";
        int n = 0;
        if (sscanf(l, "status %d", &result) == 1) continue;
        if (sscanf(l, "receipt %127s", w1) == 1) {
            vbuf_destroy(a->receipt);
            a->receipt = vbuf_createbuf(w1);
        } else if (sscanf(l, "dlr %127s %d", w1, &n) == 2) {
            message_t *m = new_message("", "");
            m->receipt = xstrdup(w1);
            m->status = n;
            pbuf_append(a->dlrs, m);
        } else if (sscanf(l, "msg %127s %127s %127s %n", w1, w2, w3, &n) == 3 && n > 0) {
            message_t *m = new_message(w1, w2);
            m->username = xstrdup(w3);
            m->message = vbuf_createbuf(l + n);
            pbuf_append(a->messages, m);
        } else if (sscanf(l, "error %d %n", &a->error, &n) >= 1) {
            strncpy(w4, n > 0 ? l + n : "", sizeof w4 - 1);
            if (!a->errortext) a->errortext = vbuf_create(64, 64);
            vbuf_append(a->errortext, w4);
        }
    }
    zot_free(text);
    return result;
}

/* Encodes the request of an exchange: the first one, or the next one of a longer dialog. */
static void request(dll_encoder_arg_t *a, const char *base, int step) {
    vbuf_init(&a->vbuf);
    vbuf_append(&a->vbuf, base);
    if (step > 1) {
        char s[32];
        snprintf(s, sizeof s, "&step=%d", step);
        vbuf_append(&a->vbuf, s);
    }
}

static int dialog(connectorchild_t *cc, dll_encoder_arg_t *a, const char *what, const char *base) {
    drvconf_t *c = conf_of(cc);
    NOTE(c, what, a);
    int *step = cc->driverinfo;
    if (!step) return 2;
    if (a->first) {
        *step = 1;
        request(a, base, 1);
        return 1;
    }
    int r = decode(a);
    if (r == 1) request(a, base, ++*step);
    return r;
}

int driver_encodemessage(connectorchild_t *cc, dll_encoder_arg_t *a) {
    drvconf_t *c = conf_of(cc);
    if (c && c->now) {
        NOTE(c, "message", a);
        return 0;
    }
    char base[512];
    if (c && c->data[0])
        snprintf(base, sizeof base, "%s", c->data);
    else
        snprintf(base, sizeof base, "to=%s&text=%s",
                 a->message && a->message->destaddr ? a->message->destaddr : "",
                 a->message && a->message->message && a->message->message->ptr
                     ? a->message->message->ptr
                     : "");
    return dialog(cc, a, "message", base);
}

int driver_encodelogin(connectorchild_t *cc, dll_encoder_arg_t *a) {
    drvconf_t *c = conf_of(cc);
    if (!c || !c->login) return 0;
    return dialog(cc, a, "login", "login=1");
}

int driver_encodepoll(connectorchild_t *cc, dll_encoder_arg_t *a) {
    drvconf_t *c = conf_of(cc);
    if (!c || !c->poll) return 0;
    return dialog(cc, a, "poll", "poll=1");
}

int driver_encodelogout(connectorchild_t *cc, dll_encoder_arg_t *a) {
    NOTE(conf_of(cc), "logout", a);
    return 0;
}
