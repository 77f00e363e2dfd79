/* WBXML token tables, compiler and parser, and the WSP Push PDU around them. */
#include "messages/wsp.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <limits.h>
#include <string.h>

#include <string>

#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/vbufenc.h"
#include "messages/wap.h"

namespace {

/* One row of the built-in tables: token (page in bits 16 and up), name, value prefix, flags. */
struct wbxml_def_t {
    int token;
    const char *name;
    const char *prefix;
    int flags;
};

#include "messages/wsp_tables.inc"

// Null until wsp_init or wbxml_addtable creates the list. That null is what wsp_init tests to
// decide whether the built-in tables still have to be loaded, and the list owns the tables put
// into it.
pbuf_t *tables = nullptr;

/* Deep enough for any real document, low enough that hostile nesting cannot exhaust the
 * stack of the recursive readers and writers. */
constexpr int MAX_DEPTH = 64;

// Serves as the HMAC key in wsp_compile until wsp_set_userpin supplies another PIN, and again
// whenever that is called with null or an empty string.
constexpr const char *DEFAULT_USERPIN = "1234";
std::string userpin = DEFAULT_USERPIN;

constexpr const char *DTD_BASE = "http://www.wapforum.org/DTD/";

// Element destructor handed to pbuf_create for tag and value lists. The buffer inside the token
// goes first, since it is reached through the token itself.
void free_token(void *p) {
    wbxml_token_t *t = (wbxml_token_t *)p;
    vbuf_freeptr(&t->name);
    zot_free(t);
}

void free_attribute_token(void *p) {
    wbxml_attribute_token_t *t = (wbxml_attribute_token_t *)p;
    vbuf_freeptr(&t->name);
    vbuf_freeptr(&t->prefix);
    zot_free(t);
}

void free_table(void *p) {
    wbxml_table_free((wbxml_symboltable_t *)p);
}

// Undoes the packing used in the tables: token 0x10005 is code 0x05 on page 1, so this yields 1,
// and the low eight bits are what goes on the wire.
int page_of(int token) {
    return token >> 16;
}

// Copies one set of static rows into a new table. The created tokens belong to the table's lists
// and go away with wbxml_table_free. A null row pointer is fine with a count of 0, as the
// browser-settings table uses for its values.
wbxml_symboltable_t *build(int id, const char *name, const wbxml_def_t *tags, size_t ntags,
                           const wbxml_def_t *attrs, size_t nattrs, const wbxml_def_t *values,
                           size_t nvalues) {
    wbxml_symboltable_t *t = wbxml_table_create(id, name);
    for (size_t i = 0; i < ntags; i++)
        pbuf_append(t->tagnames, wbxml_token_create(tags[i].token, tags[i].name));
    for (size_t i = 0; i < nattrs; i++) {
        wbxml_attribute_token_t *a =
            wbxml_attribute_token_create(attrs[i].token, attrs[i].name, attrs[i].prefix);
        pbuf_append(t->attributes, wbxml_attribute_setflags(a, attrs[i].flags));
    }
    for (size_t i = 0; i < nvalues; i++)
        wbxml_add_value(t, nullptr, wbxml_token_create(values[i].token, values[i].name));
    return t;
}

bool all_blank(const char *s) {
    // A null pointer counts as blank. The loop stops before the terminator reaches strchr, which
    // would otherwise find the NUL in its own search string and report a match.
    for (; s && *s; s++)
        if (!strchr(" \t\n\v\f\r", *s)) return false;
    return true;
}

void append_escaped(vbuf_t *out, const vbuf_t *v) {
    vbuf_appendxmltext(out, v->ptr, (int)v->len, 1);
}

/* The value of an attribute or text node as the document wrote it. An entity reference is
 * kept as its literal reference: expanding it is what entity bombs count on. */
void collect_text(vbuf_t *out, xmlNode *list) {
    for (xmlNode *n = list; n; n = n->next) {
        if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
            if (n->content) vbuf_append(out, (const char *)n->content);
        } else if (n->type == XML_ENTITY_REF_NODE) {
            vbuf_appendbyte(out, '&');
            if (n->name) vbuf_append(out, (const char *)n->name);
            vbuf_appendbyte(out, ';');
        }
    }
}

// The names start with '#', which no XML element name can, so these placeholder nodes cannot be
// mistaken for elements. dump_node skips them on that character, and compile_node drops them when
// the table has no tag so named.
const char *kind_name(xmlElementType type) {
    switch (type) {
        case XML_COMMENT_NODE:
            return "#comment";
        case XML_PI_NODE:
            return "#pi";
        case XML_ENTITY_REF_NODE:
            return "#entity-ref";
        case XML_CDATA_SECTION_NODE:
            return "#cdata";
        default:
            return "#other";
    }
}

// Builds the node form that wbxml_compile and dump_node walk. Text becomes a child node with an
// empty name and its content in body, which keeps its position among the sibling elements.
// parse_element instead puts text into the body of the element itself, so dump_node handles both
// shapes.
node_t *tree_from_xml(xmlNode *el, int depth) {
    node_t *node = node_create();
    vbuf_append(&node->name, (const char *)el->name);
    for (xmlAttr *a = el->properties; a; a = a->next) {
        attribute_t *attr = attribute_create();
        vbuf_append(&attr->name, (const char *)a->name);
        collect_text(&attr->value, a->children);
        pbuf_append(&node->attributes, attr);
    }
    for (xmlNode *c = el->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            // The root has depth 0, so levels 0 to 63 are kept and an element at level 64 is left
            // out with its whole subtree. The rest of the document still goes through, whereas
            // parse_element fails the whole parse at the same limit.
            if (depth + 1 < MAX_DEPTH) pbuf_append(&node->children, tree_from_xml(c, depth + 1));
        } else if (c->type == XML_TEXT_NODE) {
            // Text that is only white space is taken as indentation. Keeping it would give
            // otherwise empty elements a child, and so a content flag and an inline string in the
            // compiled form.
            if (all_blank((const char *)c->content)) continue;
            node_t *t = node_create();
            vbuf_append(&t->body, (const char *)c->content);
            pbuf_append(&node->children, t);
        } else {
            node_t *t = node_create();
            vbuf_append(&t->name, kind_name(c->type));
            pbuf_append(&node->children, t);
        }
    }
    xlog(XLOG_DEBUG2, "%s: element %s, %d attributes, %d children\n", __func__, node->name.ptr,
         pbuf_size(&node->attributes), pbuf_size(&node->children));
    return node;
}

/* Compilation state: the table and the two current code pages. */
struct compiler {
    // Both pages start at 0 and persist across elements. They have to match what a reader has at
    // the same point, so a page field may change only together with the switch bytes written to
    // the output.
    const wbxml_symboltable_t *table;
    int tagspace = 0;
    int attribspace = 0;
};

/* Longest-prefix candidate of attribute name among the tokens of one page (or, with
 * other set, of every page but that one); the first registered wins among equals. */
const wbxml_attribute_token_t *best_attribute(const wbxml_symboltable_t *table, const char *name,
                                              const vbuf_t *value, int page, bool other) {
    const wbxml_attribute_token_t *best = nullptr;
    for (int i = 0; i < pbuf_size(table->attributes); i++) {
        auto *a = (const wbxml_attribute_token_t *)pbuf_getat(table->attributes, i);
        // With other false this skips tokens that are not on the page; with other true it skips
        // those that are.
        if (!a || (page_of(a->token) == page) == other) continue;
        if (vbuf_strcmp(&a->name, name) != 0) continue;
        if (a->prefix.len > value->len || memcmp(a->prefix.ptr, value->ptr, a->prefix.len) != 0)
            continue;
        if (!best || a->prefix.len > best->prefix.len) best = a;
    }
    return best;
}

// Writes one attribute as a start token, which covers the name and possibly the beginning of the
// value, followed by the rest of the value as value tokens and inline strings. An attribute with
// no matching token is dropped without output.
void compile_attribute(compiler &c, const attribute_t *attr, vbuf_t *out) {
    const char *name = attr->name.ptr;
    const vbuf_t *value = &attr->value;
    const wbxml_attribute_token_t *tok = best_attribute(c.table, name, value, c.attribspace, false);
    const wbxml_attribute_token_t *alt = best_attribute(c.table, name, value, c.attribspace, true);
    // Another page is worth its two switch bytes only if it covers more of the value or the
    // current page has no match at all. On equal prefix length the current page stays.
    if (alt && (!tok || alt->prefix.len > tok->prefix.len)) tok = alt;
    if (!tok) return;
    int page = page_of(tok->token);
    if (page != c.attribspace) {
        // The switch is a zero byte followed by the page number and must precede the token it
        // applies to. The page is remembered, so later attributes on it need no further switch.
        vbuf_appendbyte(out, 0x00);
        vbuf_appendbyte(out, page);
        c.attribspace = page;
        xlog(XLOG_DEBUG2, "%s: attribute page %d\n", __func__, page);
    }
    vbuf_appendbyte(out, tok->token & 0xFF);
    // The prefix was already compared with the value, so equal lengths mean the start token says
    // everything and nothing may follow it.
    if (tok->prefix.len == value->len) return;
    // Only a token without a prefix can send its date as opaque data, because the opaque block
    // carries the whole value. On the way back reader::opaque turns each byte into two characters.
    if (tok->prefix.len == 0 && (tok->flags & WBXML_FLAG_DATE)) {
        wap_addopaque2(out, value->ptr, (int)value->len);
        return;
    }
    // True while an inline string has been started but not yet closed by its NUL. Runs of bytes
    // without a value token share one string, and it has to be closed before a token is written,
    // or the token would be read as text.
    bool open = false;
    const char *p = value->ptr + tok->prefix.len;
    const char *end = value->ptr + value->len;
    while (p < end) {
        // Looked up afresh at every position. If the table has a value token for ".com/", the rest
        // "ab.com/x" becomes an inline string "ab", that token, then an inline string "x".
        const wbxml_token_t *vt = wbxml_findtoken(c.table, p, (int)(end - p));
        if (vt) {
            if (open) vbuf_appendbyte(out, 0x00);
            open = false;
            vbuf_appendbyte(out, vt->token & 0xFF);
            p += vt->name.len;
            continue;
        }
        if (!open) vbuf_appendbyte(out, WBXML_STR_I);
        open = true;
        vbuf_appendbyte(out, (unsigned char)*p++);
    }
    if (open) vbuf_appendbyte(out, 0x00);
}

// Writes a node and its subtree in document order. An element whose name has no tag in the table
// is dropped together with everything below it, and so is a node at or beyond MAX_DEPTH.
void compile_node(compiler &c, const node_t *node, vbuf_t *out, int depth) {
    if (depth >= MAX_DEPTH) return;
    if (node->name.len == 0) {
        vbuf_appendbyte(out, WBXML_STR_I);
        // An inline string ends at its first zero byte, so the body is cut there; anything after
        // it would be read as tokens.
        vbuf_append2(out, node->body.ptr, (int)strnlen(node->body.ptr, node->body.len));
        vbuf_appendbyte(out, 0x00);
        return;
    }
    // Prefers a tag on the current page, so a page switch is written only when the name exists
    // solely on other pages.
    const wbxml_token_t *tag = wbxml_findtagbyname(c.table, c.tagspace, node->name.ptr);
    if (!tag) return;
    int page = page_of(tag->token);
    if (page != c.tagspace) {
        vbuf_appendbyte(out, 0x00);
        vbuf_appendbyte(out, page);
        c.tagspace = page;
        xlog(XLOG_DEBUG2, "%s: tag page %d\n", __func__, page);
    }
    bool hasattrs = pbuf_size(&node->attributes) > 0;
    bool haschildren = pbuf_size(&node->children) > 0;
    // Bit 0x80 announces an attribute list and 0x40 content; code 0x05 with both becomes 0xC5. The
    // flags follow the node's lists and not what gets written, so the closing END is emitted even
    // when every attribute or child is dropped.
    vbuf_appendbyte(out, (tag->token & 0xFF) | (hasattrs ? 0x80 : 0) | (haschildren ? 0x40 : 0));
    if (hasattrs) {
        for (int i = 0; i < pbuf_size(&node->attributes); i++)
            compile_attribute(c, (const attribute_t *)pbuf_getat(&node->attributes, i), out);
        vbuf_appendbyte(out, WBXML_END);
    }
    if (haschildren) {
        for (int i = 0; i < pbuf_size(&node->children); i++)
            compile_node(c, (const node_t *)pbuf_getat(&node->children, i), out, depth + 1);
        vbuf_appendbyte(out, WBXML_END);
    }
}

/* Bounded reading of a WBXML document. */
struct reader {
    // Moves forward as the methods succeed and never passes end. A false result means the input
    // ran out or is malformed, and parse_element passes it up as failure of the whole document.
    const unsigned char *p;
    const unsigned char *end;
    bool byte(int *b) {
        if (p >= end) return false;
        *b = *p++;
        return true;
    }
    bool uintvar(uint64_t *v) { return wap_decode_varint(&p, end, v) == 0; }
    /* An inline string up to its NUL, which must lie inside the input. */
    bool inlinestr(vbuf_t *out) {
        // The search is limited to the remaining bytes, so an unterminated string is refused
        // instead of being read past the buffer.
        const unsigned char *nul = (const unsigned char *)memchr(p, 0, end - p);
        if (!nul) return false;
        vbuf_append2(out, p, (int)(nul - p));
        p = nul + 1;
        return true;
    }
    bool opaque(vbuf_t *out) {
        uint64_t n;
        // The length comes from the input, so it is compared with what is left as a 64-bit number
        // before it is used to index or to advance p.
        if (!uintvar(&n) || n > (uint64_t)(end - p)) return false;
        for (uint64_t i = 0; i < n; i++) {
            // Each half byte becomes one character, high half first: bytes 0x20 0x24 read as
            // "2024". This suits packed decimal dates; halves above 9 come out as the characters
            // after '9', starting with ':'.
            vbuf_appendbyte(out, '0' + (p[i] >> 4));
            vbuf_appendbyte(out, '0' + (p[i] & 0x0F));
        }
        p += n;
        return true;
    }
};

// Reads one element whose tag byte t the caller has already consumed, including its END markers.
// Code pages live in info and not in the call, so a switch inside a child still holds after
// returning to the parent, just as compile_node keeps them.
bool parse_element(wsp_parseinfo_t *info, reader &r, node_t *node, int t, int depth) {
    if (depth >= MAX_DEPTH) return false;
    // The low six bits are the tag code and the top two are the flags: 0xC5 is tag 0x05 with
    // attributes and content.
    const char *name = wbxml_findtagname(info->table, info->tagspace, t & 0x3F);
    if (!name) return false;
    vbuf_append(&node->name, name);
    // The attribute that value pieces are added to. It is null until the first start token of this
    // element, so a string, opaque block or value token before that fails the parse.
    attribute_t *current = nullptr;
    int b;
    if (t & 0x80) {
        for (;;) {
            if (!r.byte(&b)) return false;
            // The fixed codes are tested before the high-bit check below. Opaque data has code
            // 0xC3 in WBXML, which also has the top bit set and would otherwise be looked up as a
            // value token. Of the remaining codes, those from 0x80 up extend the current value and
            // those below start a new attribute.
            if (b == WBXML_END) break;
            if (b == 0x00) {
                if (!r.byte(&info->attribspace)) return false;
            } else if (b == 0x02 || b == 0x04) {
                xlog(XLOG_WARNING, "%s: unsupported token %d\n", __func__, b);
                return false;
            } else if (b == WBXML_STR_I) {
                if (!current || !r.inlinestr(&current->value)) return false;
            } else if (b == WBXML_OPAQUE) {
                if (!current || !r.opaque(&current->value)) return false;
            } else if (b & 0x80) {
                const char *v = wbxml_findvalue(info->table, b);
                if (!current || !v) return false;
                vbuf_append(&current->value, v);
            } else {
                const wbxml_attribute_token_t *a =
                    wbxml_findattrib(info->table, info->attribspace, b);
                if (!a) return false;
                current = attribute_create();
                vbuf_appendbuf(&current->name, &a->name);
                // The prefix is the beginning of the value; later pieces are appended to it, which
                // reverses the split made by compile_attribute.
                vbuf_appendbuf(&current->value, &a->prefix);
                pbuf_append(&node->attributes, current);
            }
        }
    }
    if (t & 0x40) {
        for (;;) {
            if (!r.byte(&b)) return false;
            if (b == WBXML_END) break;
            if (b == WBXML_STR_I) {
                // All text pieces of an element are joined in its body, whatever children lie
                // between them.
                if (!r.inlinestr(&node->body)) return false;
            } else if (b == WBXML_OPAQUE) {
                if (!r.opaque(&node->body)) return false;
            } else if (b == 0x00) {
                if (!r.byte(&info->tagspace)) return false;
            } else {
                node_t *child = node_create();
                // Attached before it is parsed, so that a failure halfway leaves the child owned
                // by the tree and the caller frees everything through the root.
                pbuf_append(&node->children, child);
                if (!parse_element(info, r, child, b, depth + 1)) return false;
            }
        }
    }
    return true;
}

/* The inside of a general-form value; a text media keeps no terminator of its own inside
 * the buffer. */
void append_inside(vbuf_t *text, const unsigned char *p, int n) {
    if (n > 0 && p[0] >= 0x20 && p[0] < 0x80) {
        const unsigned char *nul = (const unsigned char *)memchr(p, 0, n);
        if (nul) n = (int)(nul - p);
    }
    vbuf_append2(text, p, n);
}

/* A WSP field value (see wsp_parse): a number into *number, bytes into text. */
int field_value(const unsigned char *p, const unsigned char *end, uint64_t *number, vbuf_t *text) {
    if (p >= end) return -1;
    int l = *p;
    if (l >= 1 && l <= 30) {
        if (l > end - p - 1) return -1;
        if (number) {
            uint64_t v = 0;
            // Big-endian: bytes 02 01 00 give 256 and a return of 3. Only the first eight bytes
            // fit the number, but the return value still steps over the full length.
            for (int i = 0; i < l && i < 8; i++) v = v << 8 | p[1 + i];
            *number = v;
        } else if (text) {
            append_inside(text, p + 1, l);
        }
        return 1 + l;
    }
    if (l == 31) {
        const unsigned char *q = p + 1;
        uint64_t n;
        if (wap_decode_varint(&q, end, &n) != 0 || n > (uint64_t)(end - q)) return -1;
        if (text) append_inside(text, q, (int)n);
        // Counts the marker byte, the length bytes and the data. For 1F 28 followed by 40 bytes
        // that is 2 + 40 = 42.
        return (int)(q - p + n);
    }
    if (l >= 0x20 && l <= 0x7F) {
        const unsigned char *nul = (const unsigned char *)memchr(p, 0, end - p);
        if (!nul) return -1;
        if (text) vbuf_append2(text, p, (int)(nul - p));
        // The terminator is counted but not stored: "si" and its NUL give two characters of text
        // and a return of 3.
        return (int)(nul - p + 1);
    }
    // Reached by 0 and by 0x80 to 0xFF. The top bit only marks the form, so 0x83 is the number 3.
    if (number) *number = l & 0x7F;
    return 1;
}

void dump_node(const node_t *node, vbuf_t *out, int depth) {
    if (depth >= MAX_DEPTH) return;
    if (node->name.len == 0) {
        append_escaped(out, &node->body);
        vbuf_appendbyte(out, '\n');
        return;
    }
    if (node->name.ptr[0] == '#') return; /* comments and the like carry nothing to show */
    vbuf_appendbyte(out, '<');
    append_escaped(out, &node->name);
    for (int i = 0; i < pbuf_size(&node->attributes); i++) {
        const attribute_t *a = (const attribute_t *)pbuf_getat(&node->attributes, i);
        vbuf_appendbyte(out, ' ');
        append_escaped(out, &a->name);
        vbuf_append(out, "=\"");
        append_escaped(out, &a->value);
        vbuf_appendbyte(out, '"');
    }
    // The short form needs both lists of content to be empty, because text may be in the body or
    // in unnamed children depending on where the tree came from.
    if (pbuf_size(&node->children) == 0 && node->body.len == 0) {
        vbuf_append(out, "/>\n");
        return;
    }
    vbuf_appendbyte(out, '>');
    // Body text follows the tag directly; the line break is added only where there is no body, so
    // it does not become part of that text.
    if (node->body.len)
        append_escaped(out, &node->body);
    else
        vbuf_appendbyte(out, '\n');
    for (int i = 0; i < pbuf_size(&node->children); i++)
        dump_node((const node_t *)pbuf_getat(&node->children, i), out, depth + 1);
    vbuf_append(out, "</");
    append_escaped(out, &node->name);
    vbuf_append(out, ">\n");
}

// A media number as a PDU gives it: any number up to what the long form can carry. Numbers
// beyond an int cannot name a type anyone knows and read as "*/*".
int media_number(uint64_t number) {
    return number > (uint64_t)INT_MAX ? WSP_CT_ANY : (int)number;
}

}  // namespace

extern "C" {

// The name pointer is stored as given and wbxml_table_free leaves it alone, so the string must
// outlive the table. The token lists free their own entries.
wbxml_symboltable_t *wbxml_table_create(int id, const char *name) {
    wbxml_symboltable_t *t = (wbxml_symboltable_t *)zot_calloc(1, sizeof *t);
    t->publicid = id;
    t->name = name;
    t->tagnames = pbuf_create(8, 8, free_token);
    t->attributes = pbuf_create(16, 16, free_attribute_token);
    t->values = pbuf_create(8, 16, free_token);
    return t;
}

void wbxml_table_free(wbxml_symboltable_t *table) {
    if (!table) return;
    pbuf_free(table->tagnames);
    pbuf_free(table->attributes);
    pbuf_free(table->values);
    zot_free(table);
}

wbxml_token_t *wbxml_token_create(int id, const char *name) {
    wbxml_token_t *t = (wbxml_token_t *)zot_calloc(1, sizeof *t);
    t->token = id;
    vbuf_init0(&t->name);
    if (name) vbuf_append(&t->name, name);
    return t;
}

wbxml_attribute_token_t *wbxml_attribute_token_create(int id, const char *name,
                                                      const char *prefix) {
    wbxml_attribute_token_t *t = (wbxml_attribute_token_t *)zot_calloc(1, sizeof *t);
    t->token = id;
    vbuf_init0(&t->name);
    vbuf_init0(&t->prefix);
    if (name) vbuf_append(&t->name, name);
    if (prefix) vbuf_append(&t->prefix, prefix);
    return t;
}

wbxml_attribute_token_t *wbxml_attribute_setflags(wbxml_attribute_token_t *token, int flags) {
    if (token) token->flags |= flags;
    return token;
}

// The second argument is ignored. The table takes ownership of value; if table is null nothing is
// stored and value stays with the caller.
void wbxml_add_value(wbxml_symboltable_t *table, wbxml_token_t *token, wbxml_token_t *value) {
    (void)token;
    if (table && value) pbuf_append(table->values, value);
}

// Hands the table over to the global list, so the caller must not free it afterwards.
// wbxml_findtable returns the first match, which means a later table with the same name is not
// found.
void wbxml_addtable(wbxml_symboltable_t *table) {
    if (!table) return;
    if (!tables) tables = pbuf_create(4, 8, free_table);
    pbuf_append(tables, table);
}

void wsp_init(void) {
    xlog(XLOG_DEBUG2, "%s: enter\n", __func__);
    // Makes repeated calls harmless. A table registered earlier through wbxml_addtable also ends
    // the function here, so this has to run before custom tables are added.
    if (tables) return;
// Works on real arrays only; with a pointer it would compute a meaningless count.
#define N(a) (sizeof(a) / sizeof((a)[0]))
    wbxml_addtable(build(5, "-//WAPFORUM//DTD SI 1.0//EN", si_tags, N(si_tags), si_attrs,
                         N(si_attrs), si_values, N(si_values)));
    wbxml_addtable(build(6, "-//WAPFORUM//DTD SL 1.0//EN", sl_tags, N(sl_tags), sl_attrs,
                         N(sl_attrs), sl_values, N(sl_values)));
    wbxml_addtable(build(11, "-//WAPFORUM//DTD PROV 1.0//EN", prov_tags, N(prov_tags), prov_attrs,
                         N(prov_attrs), prov_values, N(prov_values)));
    // This table is registered under a content type instead of a public identifier. wbxml_compile
    // and wbxml_parse reach it through their second lookup, the one by content type.
    wbxml_addtable(build(1, "application/x-wap-prov.browser-settings", bs_tags, N(bs_tags),
                         bs_attrs, N(bs_attrs), nullptr, 0));
#undef N
}

// The find functions return pointers into these tables, so none of their results may be used after
// this call.
void wsp_shutdown(void) {
    pbuf_free_ptr(&tables);
}

wbxml_symboltable_t *wbxml_findtable(const char *name) {
    if (!name || !tables) return nullptr;
    xlog(XLOG_DEBUG2, "%s: look for table for public id %s\n", __func__, name);
    for (int i = 0; i < pbuf_size(tables); i++) {
        auto *t = (wbxml_symboltable_t *)pbuf_getat(tables, i);
        if (t && t->name && strcmp(t->name, name) == 0) return t;
    }
    return nullptr;
}

const char *wbxml_findtagname(const wbxml_symboltable_t *table, int codespace, int tagno) {
    if (!table) return nullptr;
    // Packs page and code the way the tables do: page 1 and code 0x05 give 0x10005. The full
    // number is compared, so a tag on another page does not match.
    int want = codespace << 16 | tagno;
    for (int i = 0; i < pbuf_size(table->tagnames); i++) {
        auto *t = (const wbxml_token_t *)pbuf_getat(table->tagnames, i);
        if (t && t->token == want) return t->name.ptr;
    }
    xlog(XLOG_WARNING, "%s: couldn't find tag %02x in table %s\n", __func__, tagno, table->name);
    return nullptr;
}

const wbxml_attribute_token_t *wbxml_findattrib(const wbxml_symboltable_t *table, int codespace,
                                                int id) {
    if (!table) return nullptr;
    int want = codespace << 16 | id;
    for (int i = 0; i < pbuf_size(table->attributes); i++) {
        auto *t = (const wbxml_attribute_token_t *)pbuf_getat(table->attributes, i);
        if (t && t->token == want) return t;
    }
    xlog(XLOG_WARNING, "%s: couldn't find attribute %02x in table %s\n", __func__, id, table->name);
    return nullptr;
}

const char *wbxml_findvalue(const wbxml_symboltable_t *table, int tagno) {
    if (!table) return nullptr;
    for (int i = 0; i < pbuf_size(table->values); i++) {
        auto *t = (const wbxml_token_t *)pbuf_getat(table->values, i);
        if (t && t->token == tagno) {
            xlog(XLOG_DEBUG2, "%s value %02x in table %s = `%s'\n", __func__, tagno, table->name,
                 t->name.ptr);
            return t->name.ptr;
        }
    }
    xlog(XLOG_WARNING, "%s: couldn't find value %02x in table %s\n", __func__, tagno, table->name);
    return nullptr;
}

const wbxml_token_t *wbxml_findtagbyname(const wbxml_symboltable_t *table, int codespace,
                                         const char *name) {
    if (!table || !name) return nullptr;
    const wbxml_token_t *last = nullptr;
    for (int i = 0; i < pbuf_size(table->tagnames); i++) {
        auto *t = (const wbxml_token_t *)pbuf_getat(table->tagnames, i);
        if (!t || vbuf_strcmp(&t->name, name) != 0) continue;
        if (page_of(t->token) == codespace) return t;
        // Remembered in case the current page has no such tag. With several other pages the last
        // registered one wins.
        last = t;
    }
    return last;
}

const wbxml_token_t *wbxml_findtoken(const wbxml_symboltable_t *table, const char *value,
                                     int valuelen) {
    if (!table || !value || valuelen <= 0) return nullptr;
    const wbxml_token_t *best = nullptr;
    for (int i = 0; i < pbuf_size(table->values); i++) {
        auto *t = (const wbxml_token_t *)pbuf_getat(table->values, i);
        if (!t || t->name.len == 0 || t->name.len > (uint32_t)valuelen) continue;
        if (memcmp(t->name.ptr, value, t->name.len) != 0) continue;
        // Longest match wins, and because of >= the last registered among equals, unlike
        // best_attribute, which keeps the first.
        if (!best || t->name.len >= best->name.len) best = t;
    }
    return best;
}

// Has to agree with the numbers and names given to build in wsp_init, since wbxml_parse uses the
// result to find the table. An unlisted number gives "unknown", which is a name and not null.
const char *wap_publicid_find(int publicid) {
    switch (publicid) {
        case 5:
            return "-//WAPFORUM//DTD SI 1.0//EN";
        case 6:
            return "-//WAPFORUM//DTD SL 1.0//EN";
        case 11:
            return "-//WAPFORUM//DTD PROV 1.0//EN";
        default:
            return "unknown";
    }
}

const char *wsp_getcontenttype(int value) {
    switch (value) {
        case WSP_CT_APPL_SIC:
            return "application/vnd.wap.sic";
        case WSP_CT_APPL_SLC:
            return "application/vnd.wap.slc";
        case WSP_CT_APPL_WAP_WBXML:
            return "application/vnd.wap.connectivity-wbxml";
        case WSP_CT_APPL_MMS:
            return "application/vnd.wap.mms-message";
        default:
            return "*/*";
    }
}

void wsp_set_userpin(const char *pin) {
    userpin = (pin && *pin) ? pin : DEFAULT_USERPIN;
}

const char *wsp_get_userpin(void) {
    // Points into the stored string, so it is good only until the next wsp_set_userpin.
    return userpin.c_str();
}

node_t *node_create(void) {
    node_t *n = (node_t *)zot_calloc(1, sizeof *n);
    vbuf_init0(&n->name);
    vbuf_init0(&n->body);
    // The lists are embedded and own their entries. The lambdas only adapt the typed free
    // functions to the void pointer callback, and through them node_free releases a whole subtree
    // recursively.
    pbuf_init(&n->attributes, 0, 8,
              [](void *obj) { attribute_free(static_cast<attribute_t *>(obj)); });
    pbuf_init(&n->children, 0, 8, [](void *obj) { node_free(static_cast<node_t *>(obj)); });
    return n;
}

void node_free(node_t *obj) {
    if (!obj) return;
    vbuf_freeptr(&obj->name);
    vbuf_freeptr(&obj->body);
    pbuf_destroy(&obj->attributes);
    pbuf_destroy(&obj->children);
    zot_free(obj);
}

attribute_t *attribute_create(void) {
    attribute_t *a = (attribute_t *)zot_calloc(1, sizeof *a);
    vbuf_init0(&a->name);
    vbuf_init0(&a->value);
    return a;
}

void attribute_free(attribute_t *obj) {
    if (!obj) return;
    vbuf_freeptr(&obj->name);
    vbuf_freeptr(&obj->value);
    zot_free(obj);
}

wsp_t *wsp_create(void) {
    wsp_t *w = (wsp_t *)zot_calloc(1, sizeof *w);
    vbuf_init0(&w->contenttype);
    vbuf_init0(&w->contenttype_params);
    vbuf_init0(&w->headers);
    vbuf_init0(&w->publicid);
    return w;
}

void wsp_free(wsp_t *obj) {
    if (!obj) return;
    vbuf_freeptr(&obj->contenttype);
    vbuf_freeptr(&obj->contenttype_params);
    vbuf_freeptr(&obj->headers);
    vbuf_freeptr(&obj->publicid);
    // The tree may be missing or only partly built, as after a failed wsp_parse; node_free accepts
    // null.
    node_free(obj->tree);
    zot_free(obj);
}

void wsp_free_ptr(wsp_t **p) {
    if (!p) return;
    wsp_free(*p);
    *p = nullptr;
}

wsp_t *wsp_parsexml(const vbuf_t *vbuf) {
    if (!vbuf || !vbuf->ptr) return nullptr;
    /* No XML_PARSE_NOENT, DTDLOAD, DTDATTR, DTDVALID or HUGE: entities stay references,
     * nothing is fetched, and the parser's own depth and size limits apply. */
    xmlDoc *doc = xmlReadMemory(vbuf->ptr, (int)vbuf->len, "push.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return nullptr;
    wsp_t *w = wsp_create();
    // The DOCTYPE's public identifier decides the content type. It is read from the internal
    // subset, so no DTD has to be loaded.
    xmlDtd *dtd = xmlGetIntSubset(doc);
    if (dtd && dtd->ExternalID && *dtd->ExternalID) {
        const char *id = (const char *)dtd->ExternalID;
        xlog(XLOG_DEBUG2, "%s: DTD %s\n", __func__, id);
        vbuf_append(&w->publicid, id);
        if (strcmp(id, "-//WAPFORUM//DTD PROV 1.0//EN") == 0)
            w->wellknown_contenttype = WSP_CT_APPL_WAP_WBXML;
        else if (strcmp(id, "-//WAPFORUM//DTD SI 1.0//EN") == 0)
            w->wellknown_contenttype = WSP_CT_APPL_SIC;
        else if (strcmp(id, "-//WAPFORUM//DTD SL 1.0//EN") == 0)
            w->wellknown_contenttype = WSP_CT_APPL_SLC;
        // Filled in for an unrecognised identifier too, so the check on the root element's name
        // below applies only to documents that carry no public identifier.
        vbuf_append(&w->contenttype, wsp_getcontenttype(w->wellknown_contenttype));
        xlog(XLOG_DEBUG2, "%s: content type %s\n", __func__, w->contenttype.ptr);
    }
    xmlNode *root = xmlDocGetRootElement(doc);
    if (!root) {
        wsp_free(w);
        xmlFreeDoc(doc);
        return nullptr;
    }
    if (w->contenttype.len == 0 && strcmp((const char *)root->name, "characteristics-list") == 0) {
        vbuf_append(&w->contenttype, "application/x-wap-prov.browser-settings");
        // Has no short code here: wsp_compile writes types below 2 as text, using the name set
        // above.
        w->wellknown_contenttype = 1;
    }
    // The document is freed right after this, so nodes must hold their own text and no pointers
    // into libxml2's memory.
    w->tree = tree_from_xml(root, 0);
    xmlFreeDoc(doc);
    return w;
}

void wbxml_compile(const wsp_t *wsp, vbuf_t *vbuf) {
    if (!wsp || !vbuf || !wsp->tree) return;
    const wbxml_symboltable_t *table = nullptr;
    if (wsp->publicid.len) table = wbxml_findtable(wsp->publicid.ptr);
    // Tried when there is no public identifier or no table bears it. If this fails as well,
    // nothing is appended to vbuf.
    if (!table) table = wbxml_findtable(wsp->contenttype.ptr);
    if (!table) return;
    unsigned ct = (unsigned)wsp->wellknown_contenttype;
    // The first range that fits decides, so the tests must stay in ascending order: 45 gives 1, 46
    // gives 2, 54 gives 3 and 64 gives 5.
    int version = ct <= 45 ? 0x01 : ct <= 52 ? 0x02 : ct <= 54 ? 0x03 : ct <= 63 ? 0x04 : 0x05;
    vbuf_appendbyte(vbuf, version);
    wap_encode_uintvar_integer(vbuf, wsp->publicid_token ? wsp->publicid_token : table->publicid);
    // The character set, 106, which is the IANA number for UTF-8; the zero after it is the length
    // of an empty string table. wbxml_parse reads these fields in the same order.
    vbuf_appendbyte(vbuf, 0x6A);
    vbuf_appendbyte(vbuf, 0x00);
    compiler c{table};
    compile_node(c, wsp->tree, vbuf, 0);
}

void wsp_compile(const wsp_t *wsp, vbuf_t *vbuf) {
    if (!wsp || !vbuf || !wsp->tree) return;
    xlog(XLOG_DEBUG2, "%s: content type %d/%s\n", __func__, (int)wsp->wellknown_contenttype,
         wsp->contenttype.ptr);
    vbuf_t doc, params, head;
    vbuf_init0(&doc);
    vbuf_init0(&params);
    vbuf_init0(&head);
    // Compiled before the headers are put together, because the MAC is calculated over exactly
    // these bytes and ends up in a header that precedes them.
    wbxml_compile(wsp, &doc);
    /* The MAC goes into this compilation's parameters only, so a record compiled again
     * gets one MAC, not one more each time. */
    vbuf_appendbuf(&params, &wsp->contenttype_params);
    if (wsp->wellknown_contenttype == WSP_CT_APPL_WAP_WBXML) {
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int maclen = 0;
        HMAC(EVP_sha1(), userpin.data(), (int)userpin.size(), (const unsigned char *)doc.ptr,
             doc.len, mac, &maclen);
        char hex[2 * EVP_MAX_MD_SIZE + 1];
        // Two digits per byte; each write's NUL is overwritten by the next pair. SHA-1 gives 20
        // bytes and so 40 digits, which makes the block below 3 + 40 + 1 = 44 bytes long.
        for (unsigned i = 0; i < maclen; i++) snprintf(hex + 2 * i, 3, "%02X", mac[i]);
        hex[2 * maclen] = 0;
        xlog(XLOG_DEBUG, "%s: Got %d bytes mac %s\n", __func__, (int)maclen, hex);
        vbuf_appendbyte(&params, 0x91);
        vbuf_appendbyte(&params, 0x81);
        vbuf_appendbyte(&params, 0x92);
        vbuf_append(&params, hex);
        vbuf_appendbyte(&params, 0x00);
    }
    unsigned ct = (unsigned)wsp->wellknown_contenttype;
    vbuf_t media;
    vbuf_init0(&media);
    if (ct < 2) {
        vbuf_appendbuf(&media, &wsp->contenttype);
        vbuf_appendbyte(&media, 0x00);
    } else if (ct > 127) {
        wap_encode_long_integer(&media, ct);
    } else {
        wap_encode_short_integer(&media, ct);
    }
    // Parameters can only follow the type inside a length-prefixed value. With a one-byte type and
    // just the 44 bytes of the MAC block the length is 45. Type 1 and types above 127 are wrapped
    // even without parameters; the others stand alone.
    if (params.len || ct == 1 || ct > 127) {
        wap_encode_value_length(&head, media.len + params.len);
        vbuf_appendbuf(&head, &media);
        vbuf_appendbuf(&head, &params);
    } else {
        vbuf_appendbuf(&head, &media);
    }
    vbuf_appendbuf(&head, &wsp->headers);
    xlog(XLOG_DEBUG2, "%s: %d header bytes\n", __func__, (int)wsp->headers.len);
    vbuf_appendbyte(vbuf, wsp->transactionid);
    vbuf_appendbyte(vbuf, 0x06);
    // The length covers the content type and the headers but not the document, which is how
    // wsp_parse finds where the document starts.
    wap_encode_uintvar_integer(vbuf, head.len);
    vbuf_appendbuf(vbuf, &head);
    vbuf_appendbuf(vbuf, &doc);
    vbuf_freeptr(&media);
    vbuf_freeptr(&doc);
    vbuf_freeptr(&params);
    vbuf_freeptr(&head);
}

void wbxml_parse(wsp_parseinfo_t *info, const unsigned char *buf, int len, int *ret) {
    int dummy;
    if (!ret) ret = &dummy;
    *ret = -1;
    // The shortest document has one byte each for version, public identifier, character set,
    // string table length and root tag: 5 bytes.
    if (!info || !info->wsp || !buf || len < 5) return;
    reader r{buf, buf + len};
    int version = 0;
    uint64_t pid, charset, strlen_;
    r.byte(&version);
    xlog(XLOG_DEBUG2, "%s: version %d\n", __func__, version);
    if (!r.uintvar(&pid) || !r.uintvar(&charset)) return;
    uint64_t index = 0;
    // Identifier 0 means that the name is in the string table; its offset follows immediately and
    // has to be read before the character set is used further.
    if (pid == 0 && !r.uintvar(&index)) return;
    info->charset = (int)charset;
    if (!r.uintvar(&strlen_) || strlen_ > (uint64_t)(r.end - r.p)) return;
    // The table must be empty on entry, since the offset below is counted from the start of the
    // buffer. wsp_parse passes in a fresh one.
    vbuf_append2(&info->stringtable, r.p, (int)strlen_);
    r.p += strlen_;
    const char *ident = nullptr;
    std::string fromtable;
    if (pid == 0) {
        if (index >= strlen_) return;
        const char *s = info->stringtable.ptr + index;
        // The name may lack a NUL, so its length is limited to what is left of the table: at
        // offset 3 of a 10-byte table at most 7 bytes are taken.
        fromtable.assign(s, strnlen(s, strlen_ - index));
        ident = fromtable.c_str();
    } else if (pid >= 2) {
        ident = wap_publicid_find((int)pid);
    }
    if (ident) vbuf_append(&info->wsp->publicid, ident);
    info->table = ident ? wbxml_findtable(ident) : nullptr;
    // Also covers identifier 1, for which no name is set, and numbers that wap_publicid_find does
    // not know. The content type must therefore be filled in before this function is called.
    if (!info->table) info->table = wbxml_findtable(info->wsp->contenttype.ptr);
    if (!info->table) return;
    info->tagspace = info->attribspace = 0;
    int t;
    if (!r.byte(&t)) return;
    node_t *root = node_create();
    node_free(info->wsp->tree);
    // Owned by the wsp object before parsing starts, so a partial tree is released by wsp_free
    // when the parse fails.
    info->wsp->tree = root;
    if (!parse_element(info, r, root, t, 0)) return;
    *ret = 0;
}

wsp_t *wsp_parse(const vbuf_t *vbuf) {
    if (!vbuf || vbuf->len < 2) return nullptr;
    const unsigned char *buf = (const unsigned char *)vbuf->ptr;
    const unsigned char *end = buf + vbuf->len;
    wsp_t *w = wsp_create();
    w->transactionid = buf[0];
    w->pdutype = buf[1];
    // Declared ahead of the first goto, as C++ forbids jumping over an initialisation into its
    // scope. Variables needed later get their own block for the same reason.
    int where = 0;
    const unsigned char *p = buf + 2;
    uint64_t h;
    int n;
    // The same type byte that wsp_compile writes; other PDUs are refused.
    if (w->pdutype != 6) {
        where = 1;
        goto fail;
    }
    if (wap_decode_varint(&p, end, &h) != 0 || h > (uint64_t)(end - p)) {
        where = 2;
        goto fail;
    }
    {
        uint64_t number = 0;
        n = field_value(p, end, &number, &w->contenttype);
        if (n < 0) {
            where = 3;
            goto fail;
        }
        w->wellknown_contenttype = media_number(number);
        if (w->contenttype.len) {
            unsigned char first = (unsigned char)w->contenttype.ptr[0];
            if (first < 0x20) {
                // Points into the content type buffer, so the parameters must be taken out before
                // that buffer is reset. With bytes 02 01 23 91 the nested field is 3 bytes long,
                // the type is 0x0123 = 291, and 91 is kept as parameters.
                const unsigned char *in = (const unsigned char *)w->contenttype.ptr;
                const unsigned char *inend = in + w->contenttype.len;
                uint64_t media = 0;
                int m = field_value(in, inend, &media, nullptr);
                if (m < 0) {
                    where = 4;
                    goto fail;
                }
                w->wellknown_contenttype = media_number(media);
                vbuf_append2(&w->contenttype_params, in + m, (int)(inend - in - m));
                vbuf_init(&w->contenttype);
            } else if (first & 0x80) {
                w->wellknown_contenttype = first & 0x7F;
                vbuf_init(&w->contenttype);
            }
        }
        if (w->contenttype.len == 0)
            vbuf_append(&w->contenttype, wsp_getcontenttype(w->wellknown_contenttype));
    }
    // The content type was read against the end of the whole PDU, so it may reach past the header.
    // Without this test h - n would wrap around to a huge length.
    if (h < (uint64_t)n) {
        where = 5;
        goto fail;
    }
    // With h = 10 and a content type of 1 byte, 9 bytes are kept as headers and the document
    // starts at p + 10.
    vbuf_append2(&w->headers, p + n, (int)(h - n));
    p += h;
    {
        wsp_parseinfo_t info{};
        info.wsp = w;
        vbuf_init0(&info.stringtable);
        int ret = -1;
        wbxml_parse(&info, p, (int)(end - p), &ret);
        vbuf_freeptr(&info.stringtable);
        if (ret != 0) {
            where = 6;
            goto fail;
        }
    }
    return w;
fail:
    xlog(XLOG_DEBUG2, "%s: fail at %d\n", __func__, where);
    wsp_free(w);
    return nullptr;
}

// Renders the tree as XML text for reading. The root element's name is used three times: as the
// document type, as the file name of the DTD and in the tree itself.
void wsp_dump(const wsp_t *wsp, vbuf_t *vbuf) {
    if (!wsp || !vbuf || !wsp->tree) return;
    xlog(XLOG_DEBUG2, "%s: %s\n", __func__, wsp->tree->name.ptr);
    vbuf_append(vbuf, "<?xml version=\"1.0\"?>\n<!DOCTYPE ");
    append_escaped(vbuf, &wsp->tree->name);
    vbuf_append(vbuf, " PUBLIC \"");
    append_escaped(vbuf, &wsp->publicid);
    vbuf_append(vbuf, "\"\n \"");
    vbuf_append(vbuf, DTD_BASE);
    append_escaped(vbuf, &wsp->tree->name);
    vbuf_append(vbuf, ".dtd\">\n");
    dump_node(wsp->tree, vbuf, 0);
}

}  // extern "C"
