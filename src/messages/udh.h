/* The user data header of a short message (3GPP TS 23.040): concatenation and application
 * ports as plain fields, every other information element kept as it came. Parses and writes
 * the GSM form byte-exact, and the CDMA form that carries only the two ports. */
#ifndef KUV_MESSAGES_UDH_H
#define KUV_MESSAGES_UDH_H

#include <stdint.h>

#include "foundation/pbuf.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Information element identifiers with a meaning of their own. */
#define UDH_IE_CONCAT8 0x00
#define UDH_IE_PORT8 0x04
#define UDH_IE_PORT16 0x05
#define UDH_IE_CONCAT16 0x08
#define UDH_IE_SINGLE_SHIFT 0x24
#define UDH_IE_LOCKING_SHIFT 0x25

/* Bit of udh_t.flags: write the concatenation element even for a single part. */
#define UDH_FLAG_FORCE_CONCAT 1

typedef struct udhfield {
    int type;    /* information element identifier */
    vbuf_t data; /* at most 255 bytes */
} udhfield_t;

typedef struct udh {
    int32_t concatref;  /* -1 unset */
    int32_t concatmax;  /* -1 unset */
    int32_t concatseq;  /* from 1; -1 unset */
    int32_t port_tag;   /* port element to write: 4 (8-bit) or 5 (16-bit) */
    int32_t sourceport; /* -1 unset */
    int32_t destport;   /* -1 unset */
    pbuf_t fields;      /* udhfield_t, arrival order, owned */
    int32_t flags;
    uint8_t locking_table; /* 0 none */
    uint8_t shift_table;   /* 0 none */
    /* 1: the header lives in its holder's storage (udh_init): udh_free gives back its
     * elements only, the holder owns the rest. */
    uint8_t held;
} udh_t;

udh_t *udh_create(int flags);
/* Sets up an empty header, as udh_create makes one, in storage the caller owns (held is 1):
 * an entry keeps its plain header in its own block instead of an allocation of its own. */
void udh_init(udh_t *udh, int flags);
/* Gives back the header's elements, and the header itself unless it is held. */
void udh_free(udh_t *udh);
udh_t *udh_duplicate(const udh_t *udh);

/* Parses a GSM-form header from bytes (available bytes at most). Reuses udh when given;
 * every failure frees it (so the caller's header is gone) and returns NULL. consumed (may be
 * NULL) receives the header's length including its length byte. */
udh_t *udh_parse(udh_t *udh, const void *bytes, int *consumed, int available);
void udh_generate(const udh_t *udh, vbuf_t *out);
int udh_generatehex(const udh_t *udh, vbuf_t *out);
int udh_length(const udh_t *udh);

udh_t *udh_parse_cdma(udh_t *udh, const void *bytes, int *consumed, int available);
void udh_generate_cdma(udh_t *udh, vbuf_t *out);

#ifdef __cplusplus
}
#endif

#endif
