/* What the foundation, message and store layers use of the connector engine: the protocol
 * numbers and the engine calls they make. The engine itself links the real functions; the
 * tools and the unit tests link neutral stand-ins. */
#ifndef KUV_CONNECTORS_CONNECTOR_H
#define KUV_CONNECTORS_CONNECTOR_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum protocol_e {
    PROTOCOL_NONE = 0,
    PROTOCOL_QRP = 1,
    PROTOCOL_HTTP = 2,
    PROTOCOL_SMTP = 3,
    PROTOCOL_UCP = 4,
    PROTOCOL_CIMD = 5,
    PROTOCOL_CIMD2 = 6,
    PROTOCOL_TAP = 7,
    PROTOCOL_SMPP = 8,
    PROTOCOL_OIS = 9,
    PROTOCOL_GSM = 10,
    PROTOCOL_YOQ = 11,
    PROTOCOL_FAX = 13,
    PROTOCOL_MM1 = 14,
    PROTOCOL_EAIF = 15,
    PROTOCOL_MM7 = 16,
    PROTOCOL_PAP = 17,
    PROTOCOL_CMGPAP = 18,
    PROTOCOL_DLL = 19,
    PROTOCOL_ROUTE = 20
} protocol_t;

/* The constant display name of a protocol number. */
const char *connector_getprotocolstr(int protocol);

#ifdef __cplusplus
}
#endif

#endif
