// Fuzz target: what a mail client or server sends the SMTP server: the first byte picks a
// MAIL or RCPT command line (address and parameters), a delivery-status part of a bounce,
// the hexadecimal user data header of an X-KUV-Option-UDH header, or an AUTH method.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "connectors/connector.h"
#include "foundation/log.h"
#include "messages/keyword.h"
#include "webmail/smtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    static smtpsession_t *s = nullptr;
    if (!s) {
        xloglevel = -1;
        qrp_init_options();
        connector_t *c = connector_create("mail");
        c->protocol = PROTOCOL_SMTP;
        c->type = CONNECTOR_TYPE_INCOMING;
        connectorchild_t *cc = connector_createchild(c);
        s = smtpsession_create(nullptr);
        s->cc = cc;
    }
    std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] & 3) {
        case 0: {
            address_t *a = address_create();
            if (smtp_addrparse(s, in.c_str(), a) == 0 &&
                vbuf_length(&a->formatted) > int(4 * in.size() + 4))
                abort();
            address_free(a);
            smtpsession_clear(s);
            break;
        }
        case 1: {
            vbuf_t keyword, recipient;
            vbuf_init0(&keyword);
            vbuf_init0(&recipient);
            int status = -1;
            int rc = smtp_dsn_parse(in.data(), int(in.size()), &keyword, &recipient, &status);
            if (rc == 1 && (vbuf_length(&keyword) < 2 ||
                            (status != 0 && status != 1 && status != 3 && status != 10)))
                abort();
            vbuf_freeptr(&keyword);
            vbuf_freeptr(&recipient);
            break;
        }
        case 2: {
            unsigned char out[300];
            int n = smtp_udh_from_hex(in.data(), int(in.size()), out, int(sizeof out));
            if (n > int(sizeof out) || (n > 0 && out[0] != n - 1)) abort();
            break;
        }
        default:
            smtp_parse_auth(in.c_str());
            break;
    }
    return 0;
}
