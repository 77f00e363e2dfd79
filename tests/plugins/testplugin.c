/* A plugin library for the tests, written in C against the daemon's headers. Its CONFIG text
 * steers it, as space-separated key=value words:
 *   result=N     what every message hook returns (default 0)
 *   errorcode=N  the errorcode it sets
 *   sleep=MS     how long each message hook and db_appendid sleep first
 *   on=HOOK      result and errorcode come from that hook alone, the others answer 0
 *   hold=HOOK    that hook notes "holding" and then waits until the file $KUVDIR/go exists
 *                (five minutes at most): the test decides when its caller goes on; HOOK may
 *                be create_config, which holds the daemon's reading of the plugin's section
 *   go=NAME      the file of the base directory that hold waits for, instead of go
 *   route=NAME   the route the route hook names
 *   log=PATH     a line per call appended to PATH: "<function> <instance-less details>"
 *   charset=N    db_init's value1; lost=N: the first N db_exec calls answer -3
 * Built once with every hook, once (TESTPLUGIN_FEW_HOOKS) exporting of the hooks only
 * before_dlr, db_init and db_close, and once (TESTPLUGIN_NO_BEFORE_ROUTE) without before_route,
 * so that its connector routes in the thread that received the message. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/vbuf.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "services/plugin.h"

typedef struct testconf {
    int result, errorcode, sleep_ms, charset, lost;
    char route[64];
    char log[512];
    char name[64];
    char on[32];
    char hold[32];
    char go[64];
} testconf_t;

static void note(testconf_t *c, const char *what, pluginrequest_t *r) {
    if (!c || !c->log[0]) return;
    FILE *f = fopen(c->log, "a");
    if (!f) return;
    fprintf(
        f, "%s %s result=%d ccarg=%s route=%s dlr=%d qe=%d vbuf=%s s0=%s s2=%s s3=%s s4=%s v1=%d\n",
        c->name, what, r ? r->result : 0, r && r->ccarg ? r->ccarg : "-",
        r && r->route ? r->route : "-", r && r->dlrinfo ? 1 : 0, r && r->qe ? 1 : 0,
        r && r->vbuf && r->vbuf->ptr ? r->vbuf->ptr : "-", r && r->strings[0] ? r->strings[0] : "-",
        r && r->strings[2] ? r->strings[2] : "-", r && r->strings[3] ? r->strings[3] : "-",
        r && r->strings[4] ? r->strings[4] : "-", r ? r->value1 : 0);
    fclose(f);
}

/* The hold of the hook named what, if it is the one configured. */
static void hold_at(testconf_t *c, const char *what, pluginrequest_t *r) {
    if (!c || !c->hold[0] || strcmp(c->hold, what) != 0) return;
    note(c, "holding", r);
    const char *dir = getenv("KUVDIR");
    char path[600];
    snprintf(path, sizeof path, "%s/%s", dir ? dir : ".", c->go[0] ? c->go : "go");
    for (int i = 0; i < 300 * 20 && access(path, F_OK) != 0; i++) usleep(50000);
}

void *create_config(const char *name, const char *text) {
    testconf_t *c = calloc(1, sizeof *c);
    snprintf(c->name, sizeof c->name, "%s", name ? name : "");
    const char *p = text ? text : "";
    while (*p) {
        while (*p == ' ') p++;
        const char *end = strchr(p, ' ');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        char word[600];
        snprintf(word, sizeof word, "%.*s", (int)len, p);
        char *eq = strchr(word, '=');
        if (eq) {
            *eq++ = 0;
            if (!strcmp(word, "result")) c->result = atoi(eq);
            if (!strcmp(word, "errorcode")) c->errorcode = atoi(eq);
            if (!strcmp(word, "sleep")) c->sleep_ms = atoi(eq);
            if (!strcmp(word, "charset")) c->charset = atoi(eq);
            if (!strcmp(word, "lost")) c->lost = atoi(eq);
            if (!strcmp(word, "route")) snprintf(c->route, sizeof c->route, "%s", eq);
            if (!strcmp(word, "log")) snprintf(c->log, sizeof c->log, "%s", eq);
            if (!strcmp(word, "on")) snprintf(c->on, sizeof c->on, "%s", eq);
            if (!strcmp(word, "hold")) snprintf(c->hold, sizeof c->hold, "%s", eq);
            if (!strcmp(word, "go")) snprintf(c->go, sizeof c->go, "%s", eq);
        }
        p += len;
    }
    note(c, "create_config", NULL);
    hold_at(c, "create_config", NULL);
    return c;
}

void destroy_config(void *config) {
    note(config, "destroy_config", NULL);
    free(config);
}

static int hook(void *config, const char *what, pluginrequest_t *r, pluginresponse_t *resp) {
    testconf_t *c = config;
    if (c && c->sleep_ms) usleep((useconds_t)c->sleep_ms * 1000);
    hold_at(c, what, r);
    note(c, what, r);
    if (!c || (c->on[0] && strcmp(c->on, what) != 0)) return 0;
    resp->errorcode = c->errorcode;
    return c->result;
}

int before_dlr(void *config, pluginrequest_t *r, pluginresponse_t *resp) {
    return hook(config, "before_dlr", r, resp);
}

int db_init(void *config, pluginrequest_t *r, pluginresponse_t *resp) {
    testconf_t *c = config;
    note(c, "db_init", r);
    static int connection;
    resp->handle = &connection;
    resp->value1 = c ? c->charset : 0;
    return 0;
}

int db_close(void *config, pluginrequest_t *r, pluginresponse_t *resp) {
    (void)resp;
    note(config, "db_close", r);
    return 0;
}

#ifndef TESTPLUGIN_FEW_HOOKS
/* URL handlers. Each call is noted in $KUVDIR/urlcalls as "<handler> op=<n> doc=<document>". */
static void urlnote(const char *who, http_plugindata_t *d) {
    const char *dir = getenv("KUVDIR");
    char path[600];
    snprintf(path, sizeof path, "%s/urlcalls", dir ? dir : ".");
    FILE *f = fopen(path, "a");
    if (!f) return;
    fprintf(f, "%s op=%d doc=%s\n", who, (int)d->operation,
            d->document->ptr ? d->document->ptr : "");
    fclose(f);
}

/* Calls answered since this copy of the library was loaded: a reload starts again at 1. */
static int answered;

static void answer(http_plugindata_t *d, const char *who) {
    char n[32];
    snprintf(n, sizeof n, " n=%d", ++answered);
    d->status = 200;
    d->contenttype = 1; /* text */
    vbuf_append(d->reply, who);
    vbuf_append(d->reply, ":");
    vbuf_appendbuf(d->reply, d->document);
    vbuf_append(d->reply, n);
}

void url_first(http_plugindata_t *d) {
    urlnote("first", d);
    answer(d, "first");
}

void url_second(http_plugindata_t *d) {
    urlnote("second", d);
    answer(d, "second");
}

/* Like url_first, but answers only once the file $KUVDIR/go exists, or after as many seconds
 * as the document names (a minute if none): the test decides what happens while it runs. */
void url_slow(http_plugindata_t *d) {
    urlnote("slow", d);
    const char *dir = getenv("KUVDIR");
    char path[600];
    snprintf(path, sizeof path, "%s/go", dir ? dir : ".");
    int secs = atoi(d->document->ptr ? d->document->ptr : "");
    for (int i = 0; i < (secs > 0 ? secs : 60) * 20 && access(path, F_OK) != 0; i++) usleep(50000);
    answer(d, "slow");
}

/* Submits a message for the user and password in the body ("user pass"), answering 202 and,
 * once submitted, the id and result code. */
void url_submit(http_plugindata_t *d) {
    /* The handler's own: kept in storage of its own, so nothing is left to free. */
    static __thread char ubuf[64], pbuf[64];
    static __thread vbuf_t user, pass;
    urlnote("submit", d);
    if (d->operation == HTTP_OPERATION_AFTER_RECEIVE) {
        char text[120];
        snprintf(text, sizeof text, "id=%s rc=%d", d->messageid, d->status);
        d->status = 200;
        vbuf_append(d->reply, text);
        return;
    }
    vbuf_initbuf(&user, ubuf, sizeof ubuf);
    vbuf_initbuf(&pass, pbuf, sizeof pbuf);
    const char *body = d->body->ptr ? d->body->ptr : "";
    const char *sp = strchr(body, ' ');
    if (sp && sp - body < 60 && strlen(sp + 1) < 60) {
        char name[64];
        snprintf(name, sizeof name, "%.*s", (int)(sp - body), body);
        vbuf_append(&user, name);
        vbuf_append(&pass, sp + 1);
    }
    d->username = &user;
    d->password = &pass;
    qrp_option_add(d->oh, QRP_KEY_DESTADDR, "4633");
    qrp_option_add(d->oh, QRP_KEY_MESSAGE, "from a handler");
    d->status = 403;
    vbuf_append(d->reply, "refused");
}

int before_receive(void *config, pluginrequest_t *r, pluginresponse_t *resp) {
    return hook(config, "before_receive", r, resp);
}

#ifndef TESTPLUGIN_NO_BEFORE_ROUTE
int before_route(void *config, pluginrequest_t *r, pluginresponse_t *resp) {
    return hook(config, "before_route", r, resp);
}
#endif

int before_send(void *config, pluginrequest_t *r, pluginresponse_t *resp) {
    return hook(config, "before_send", r, resp);
}

int after_send(void *config, pluginrequest_t *r, pluginresponse_t *resp) {
    return hook(config, "after_send", r, resp);
}

int after_dlr(void *config, pluginrequest_t *r, pluginresponse_t *resp) {
    return hook(config, "after_dlr", r, resp);
}

int route(void *config, pluginrequest_t *r, pluginresponse_t *resp) {
    testconf_t *c = config;
    int rc = hook(config, "route", r, resp);
    if (c && c->route[0]) resp->route = xstrdup(c->route);
    return rc;
}

/* Two rows of three columns; the middle field of each is missing. */
int db_exec(void *config, pluginrequest_t *r, pluginresponse_t *resp) {
    testconf_t *c = config;
    note(c, "db_exec", r);
    if (c && c->lost > 0) {
        c->lost--;
        return -3;
    }
    resp->value1 = 2;
    resp->value2 = 3;
    resp->value3 = 42;
    resp->data = pbuf_create(2, 0, (pbuf_freefunc_t)db_row_free);
    for (int i = 0; i < 2; i++) {
        pbuf_t *row = db_row_create(3);
        char text[16];
        snprintf(text, sizeof text, "a%d", i);
        pbuf_putat(row, 0, vbuf_createbuf(text));
        snprintf(text, sizeof text, "c%d", i);
        pbuf_putat(row, 2, vbuf_createbuf(text));
        pbuf_append(resp->data, row);
    }
    resp->data2 = pbuf_create(3, 0, NULL);
    pbuf_append(resp->data2, xstrdup("a"));
    pbuf_append(resp->data2, xstrdup("b"));
    pbuf_append(resp->data2, xstrdup("c"));
    return 0;
}

int db_appendquoted(void *config, pluginrequest_t *r, pluginresponse_t *resp) {
    (void)config;
    (void)resp;
    vbuf_append(r->vbuf, "'");
    if (r->option) vbuf_append(r->vbuf, r->option->vbuf.ptr ? r->option->vbuf.ptr : "");
    vbuf_append(r->vbuf, "'");
    return 0;
}

int db_appendsql(void *config, pluginrequest_t *r, pluginresponse_t *resp) {
    (void)config;
    (void)resp;
    vbuf_append(r->vbuf, r->value1 == 2 ? "DATETIME" : "WORD");
    return 0;
}

int db_appendid(void *config, pluginrequest_t *r, pluginresponse_t *resp) {
    testconf_t *c = config;
    (void)resp;
    if (c && c->sleep_ms) usleep((useconds_t)c->sleep_ms * 1000);
    note(config, "db_appendid", r);
    vbuf_append(r->vbuf, "\"");
    vbuf_append(r->vbuf, r->strings[4] ? r->strings[4] : "");
    vbuf_append(r->vbuf, "\"");
    return 0;
}
#endif
