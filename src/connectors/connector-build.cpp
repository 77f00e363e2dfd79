// Applying a whole configuration to the connector layer: every CONNECTOR section read into
// its connector, the connectors that are gone handed over, and the outcome of the pass.
#include <string.h>

#include <initializer_list>

#include "connectors/connector.h"
#include "foundation/conftable.h"
#include "foundation/dynconf3.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/vbuf.h"

namespace {

void replace_text(char **field, const char *text) {
    zot_free(*field);
    *field = text ? xstrdup(text) : nullptr;
}

void createone_cb(const char *name, conf_section_t *section, void *arg) {
    connector_createone(name, section, (creation_t *)arg);
}

}  // namespace

extern "C" {

int connector_createall(dynconf3_t *dc3, int update, int test) {
    const char *fn = "connector_createall";
    xlog(XLOG_DEBUG2, "%s: enter\n", fn);
    creation_t ctx = {};
    ctx.update = update;
    ctx.test = test;
    ctx.now = time(nullptr);
    ctx.dc3 = dc3;

    for (int i = 0; i < pbuf_size(connectors); ++i)
        connector_reset_instances((connector_t *)pbuf_getat(connectors, i));

    vbuf_t *general_routedlr = nullptr;
    dynconf3_get_string_value(dc3, CONF_ROUTEDLR, &general_routedlr);
    replace_text(&routedlr,
                 vbuf_length(general_routedlr) > 0 ? vbuf_tostring(general_routedlr) : nullptr);
    vbuf_destroy(general_routedlr);
    connectorlogdb = dynconf3_get_long_value(dc3, CONF_CONNECTORLOGDB, 0) > 0;
    dynconf3_get_string_value(dc3, CONF_LOGDB_EVENTS, &ctx.logdb_events);
    dynconf3_get_string_value(dc3, CONF_SMPPTZ, &ctx.smpptz);
    dynconf3_get_string_value(dc3, CONF_UCP_MERR_TO_MERS_MAP, &ctx.ucp_merr_to_mers_map);
    dynconf3_get_string_value(dc3, CONF_SSL_KEYFILE, &ctx.ssl_keyfile);
    dynconf3_get_string_value(dc3, CONF_SSL_PASSWORD, &ctx.ssl_password);
    ctx.pdulog = dynconf3_get_long_value(dc3, CONF_PDULOG, 0) > 0;
    ctx.pdulogdb = dynconf3_get_long_value(dc3, CONF_PDULOGDB, 0) > 0;
    ctx.disable_messagebody = dynconf3_get_long_value(dc3, CONF_DISABLE_MESSAGEBODY, 0) > 0;
    ctx.disable_messageoption = dynconf3_get_long_value(dc3, CONF_DISABLE_MESSAGEOPTION, 0) > 0;
    if (ctx.disable_messagebody) xlog(XLOG_DEBUG, "%s: disabling db logging of messagebody\n", fn);
    if (ctx.disable_messageoption)
        xlog(XLOG_DEBUG, "%s: disabling db logging of messageoption\n", fn);
    xlog(XLOG_DEBUG2, "%s: Got routedlr `%s', connectorlogdb %s\n", fn, routedlr ? routedlr : "",
         connectorlogdb ? "yes" : "no");

    dynconf3_foreach_section(dc3, CONF_SECTION_CONNECTOR, createone_cb, &ctx);

    for (vbuf_t *b : {ctx.logdb_events, ctx.smpptz, ctx.ucp_merr_to_mers_map, ctx.ssl_keyfile,
                      ctx.ssl_password, ctx.vbuf})
        vbuf_destroy(b);

    if (ctx.rc == -1 && test) {
        if (update)
            xlog(XLOG_ERROR,
                 "Could not create one or more connectors.\nCheck your configuration for errors, "
                 "\"kuvd -verify\".\n");
        else
            xlog(XLOG_ERROR,
                 "Could not create one or more connectors.\nServer not started.\nCheck your "
                 "configuration for errors, \"kuvd -verify\".\nCould it be that kuvd is already "
                 "running?\n");
        xlog(XLOG_CRITICAL, "kuvd: Not able to create connectors.\n");
        return 1;
    }
    return 0;
}

}  // extern "C"
