/* WBXML for WAP push content: the token tables of the SI, SL, client provisioning and
 * browser-settings documents, the compiler from an XML element tree to WBXML inside a WSP
 * Push PDU (with the user-PIN MAC of provisioning), and the parser back to a tree. */
#ifndef KUV_MESSAGES_WSP_H
#define KUV_MESSAGES_WSP_H

#include "foundation/pbuf.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum wsp_ct_t {
    WSP_LAST = -1,
    WSP_CT_ANY = 0,
    WSP_CT_TEXT_HTML = 2,
    WSP_CT_TEXT_PLAIN = 3,
    WSP_CT_MULTIPART_MIXED = 12,
    WSP_CT_IMAGE_GIF = 29,
    WSP_CT_IMAGE_JPG = 30,
    WSP_CT_IMAGE_TIFF = 31,
    WSP_CT_IMAGE_PNG = 32,
    WSP_CT_APPL_XML = 39,
    WSP_CT_TEXT_XML = 40,
    WSP_CT_TEXT_SI = 45,
    WSP_CT_APPL_SIC = 46,
    WSP_CT_TEXT_SL = 47,
    WSP_CT_APPL_SLC = 48,
    WSP_CT_APPL_MULTIPART_RELATED = 51,
    WSP_CT_APPL_WAP_WBXML = 54,
    WSP_CT_APPL_MMS = 62
} wsp_ct_t;

/* Attribute-start token flag: the value is a date carried as OPAQUE. */
#define WBXML_FLAG_DATE 1

/* token: bits 0-7 the token byte, bits 16 and up the code page. */
typedef struct wbxml_token_t {
    int token;
    vbuf_t name;
} wbxml_token_t;

typedef struct wbxml_attribute_token_t {
    int token;
    int flags;
    vbuf_t name;
    vbuf_t prefix; /* the start of the value the token implies; empty for none */
} wbxml_attribute_token_t;

typedef struct wbxml_symboltable_t {
    int publicid;
    const char *name; /* formal public identifier or content-type name; referenced */
    pbuf_t *tagnames;
    pbuf_t *attributes;
    pbuf_t *values;
} wbxml_symboltable_t;

typedef struct attribute_t {
    vbuf_t name;
    vbuf_t value;
} attribute_t;

/* One element, or one piece of text (empty name, the text in body). */
typedef struct node_t {
    vbuf_t name;
    pbuf_t attributes; /* attribute_t, owned */
    pbuf_t children;   /* node_t, owned */
    vbuf_t body;
} node_t;

typedef struct wsp_t {
    unsigned char transactionid;
    unsigned char pdutype;
    int wellknown_contenttype; /* a wsp_ct_t number; 1: the content type is given by its text */
    vbuf_t contenttype;
    vbuf_t contenttype_params;
    vbuf_t headers;
    vbuf_t publicid;
    int publicid_token; /* 0: the table's number */
    int charset;
    node_t *tree;
} wsp_t;

typedef struct wsp_parseinfo_t {
    int charset;
    int tagspace;
    int attribspace;
    wsp_t *wsp;
    wbxml_symboltable_t *table;
    vbuf_t stringtable;
    int depth; /* element nesting of the parse so far */
} wsp_parseinfo_t;

/* The token tables: built once at start-up, read without locks, freed at shutdown. */
void wsp_init(void);
void wsp_shutdown(void);

wbxml_symboltable_t *wbxml_table_create(int id, const char *name);
wbxml_token_t *wbxml_token_create(int id, const char *name);
wbxml_attribute_token_t *wbxml_attribute_token_create(int id, const char *name, const char *prefix);
wbxml_attribute_token_t *wbxml_attribute_setflags(wbxml_attribute_token_t *token, int flags);
void wbxml_add_value(wbxml_symboltable_t *table, wbxml_token_t *token, wbxml_token_t *value);
void wbxml_addtable(wbxml_symboltable_t *table);
void wbxml_table_free(wbxml_symboltable_t *table);

wbxml_symboltable_t *wbxml_findtable(const char *name);
const char *wbxml_findtagname(const wbxml_symboltable_t *table, int codespace, int tagno);
const wbxml_attribute_token_t *wbxml_findattrib(const wbxml_symboltable_t *table, int codespace,
                                                int id);
const char *wbxml_findvalue(const wbxml_symboltable_t *table, int tagno);
const wbxml_token_t *wbxml_findtagbyname(const wbxml_symboltable_t *table, int codespace,
                                         const char *name);
const wbxml_token_t *wbxml_findtoken(const wbxml_symboltable_t *table, const char *value,
                                     int valuelen);
const char *wap_publicid_find(int publicid);
const char *wsp_getcontenttype(int value);

/* The key of the SEC=USERPIN MAC that provisioning pushes carry. The default is the PIN
 * phones of the field expect; deployments that agree another one set it at start-up. The
 * text is copied; NULL or an empty text restores the default. */
void wsp_set_userpin(const char *pin);
const char *wsp_get_userpin(void);

wsp_t *wsp_create(void);
void wsp_free(wsp_t *obj);
void wsp_free_ptr(wsp_t **p);
node_t *node_create(void);
void node_free(node_t *obj);
attribute_t *attribute_create(void);
void attribute_free(attribute_t *obj);

/* XML text to a record; NULL when not well-formed or without a document element. Entities
 * are not substituted and nothing outside the text is ever loaded. */
wsp_t *wsp_parsexml(const vbuf_t *vbuf);
void wsp_compile(const wsp_t *wsp, vbuf_t *vbuf);
void wbxml_compile(const wsp_t *wsp, vbuf_t *vbuf);
wsp_t *wsp_parse(const vbuf_t *vbuf);
void wbxml_parse(wsp_parseinfo_t *info, const unsigned char *buf, int len, int *ret);
void wsp_dump(const wsp_t *wsp, vbuf_t *vbuf);

#ifdef __cplusplus
}
#endif

#endif
