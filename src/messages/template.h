/* Message-body templates: a connector's PARSEMESSAGE setting says that received texts are
 * structured, e.g. "KEYWORD DESTADDR MESSAGE"; the text is cut into option values by the
 * keywords of the template and the separators that follow them. */
#ifndef KUV_MESSAGES_TEMPLATE_H
#define KUV_MESSAGES_TEMPLATE_H

#include "messages/option.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends one STRING option per matched template keyword, in template order. kwmaxlen cuts
 * a KEYWORD value (negative: no limit); charcode is the text's character code, values other
 * than KEYWORD are converted from it to ISO-8859-1. A negative msglen means strlen. */
void parse_message(qrp_oh_t *oh, const char *tmpl, const char *msg, int msglen, int kwmaxlen,
                   int charcode);

#ifdef __cplusplus
}
#endif

#endif
