// Neutral stand-ins for the connector engine calls of the lower layers.
#include "connectors/connector.h"

extern "C" {

const char *connector_getprotocolstr(int protocol) {
    static const char *const names[] = {"NONE", "QRP",  "HTTP", "SMTP", "UCP", "CIMD", "CIMD2",
                                        "TAP",  "SMPP", "OIS",  "GSM",  "YOQ", "cdr",  "FAX",
                                        "MM1",  "EAIF", "MM7",  "PAP",  "CMG", "DLL",  "ROUTE"};
    if (protocol < 0 || protocol >= static_cast<int>(sizeof names / sizeof names[0])) return "";
    return names[protocol];
}

}  // extern "C"
