// WUJ messages: the record, the typed value tree, the CBOR encoding and decoding with its
// fixed integer widths (servers in other languages read them by width), and the one-line
// rendering each message leaves in the client's log.
#include <cbor.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "connectors/connector-types.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/vbufenc.h"
#include "messages/keyword.h"
#include "messages/option.h"
#include "messages/queue.h"
#include "services/wuj.h"

namespace {

/* Nesting beyond this is not decoded: the value tree is walked recursively. */
constexpr int kMaxDepth = 64;

// Gives the free function the void pointer signature that pbuf_create takes, so that freeing a
// list also frees the values in it, and through them their own children.
void named_value_free_void(void *p) {
    wuj_named_value_free(static_cast<wuj_named_value_t *>(p));
}

// A negative length means that the text is NUL-terminated and is measured here.
vbuf_t *text_buffer(const char *s, int len) {
    return vbuf_createbuf2(s, len < 0 ? (int)strlen(s) : len);
}

/* ---- the log text ---- */

void log_key(vbuf_t *log, const char *key) {
    // Callers check log for NULL before coming here; log_int and log_text do it themselves. The
    // key is escaped because it may have come from a peer's message.
    vbuf_append(log, "\"");
    vbuf_append_json(log, key, -1);
    vbuf_append(log, "\": ");
}

// Does nothing without a log, so encoders can call it unconditionally. Each entry ends in ", " and
// log_finish removes the last one.
void log_int(vbuf_t *log, const char *key, int64_t n) {
    if (!log) return;
    log_key(log, key);
    char buf[32];
    snprintf(buf, sizeof buf, "%lld, ", (long long)n);
    vbuf_append(log, buf);
}

// A NULL key writes the bare value, as needed for array elements and for option values whose key
// is already in the log.
void log_text(vbuf_t *log, const char *key, const char *s, int len) {
    if (!log) return;
    if (key) log_key(log, key);
    vbuf_append(log, "\"");
    vbuf_append_json(log, s, len);
    vbuf_append(log, "\", ");
}

void log_value(vbuf_t *log, const wuj_named_value_t *v);

void log_values(vbuf_t *log, const pbuf_t *list) {
    for (int i = 0; i < pbuf_size(list); i++)
        log_value(log, static_cast<const wuj_named_value_t *>(pbuf_getat(list, i)));
}

void log_value(vbuf_t *log, const wuj_named_value_t *v) {
    if (!log || !v) return;
    const char *key = v->key ? vbuf_tostring(v->key) : nullptr;
    switch (v->valuetype) {
        case WUJ_TYPE_STRING:
            // encode_value does not send an empty string either, so the log shows no entry for it.
            if (vbuf_length(v->strvalue) == 0) return;
            // The log file is no place for the connector's, the profile's or a driver's secret.
            if (key && strcmp(key, "password") == 0)
                log_text(log, key, "***", 3);
            else
                log_text(log, key, vbuf_tostring(v->strvalue), vbuf_length(v->strvalue));
            break;
        case WUJ_TYPE_INT64:
            if (key) {
                log_int(log, key, v->int64value);
            } else {
                char buf[32];
                snprintf(buf, sizeof buf, "%lld, ", (long long)v->int64value);
                vbuf_append(log, buf);
            }
            break;
        case WUJ_TYPE_ARRAY:
            if (key) log_key(log, key);
            vbuf_append(log, "[ ");
            // The separator after the last child stays in the text: an unnamed array of 1 and 2 is
            // rendered as "[ 1, 2,  ], ".
            log_values(log, v->values);
            vbuf_append(log, " ], ");
            break;
        case WUJ_TYPE_MAP:
            if (key) log_key(log, key);
            vbuf_append(log, "{ ");
            log_values(log, v->values);
            vbuf_append(log, " }, ");
            break;
        default:
            break;
    }
}

// Written in braces like a map, since put_list sends such a list as one.
void log_list(vbuf_t *log, const char *key, const pbuf_t *list) {
    if (!log) return;
    log_key(log, key);
    vbuf_append(log, "{ ");
    log_values(log, list);
    vbuf_append(log, " }, ");
}

void log_finish(vbuf_t *log) {
    int n = vbuf_length(log);
    // Four characters are the opening "{ " plus one separator, so a line without entries is not
    // cut. For example, the text { "cmd": 3, becomes { "cmd": 3 }.
    if (n >= 4 && memcmp(vbuf_tostring(log) + n - 2, ", ", 2) == 0)
        vbuf_truncateat(log, vbuf_tostring(log) + n - 2);
    vbuf_append(log, " }");
}

/* ---- encoding ---- */

/* Adds key -> item to map and drops our reference; false (item released) on failure. */
bool map_put(cbor_item_t *map, const char *key, cbor_item_t *item) {
    // Builders return NULL when they fail, so their result can be passed in directly and the
    // failure shows up here.
    if (!item) return false;
    cbor_item_t *k = cbor_build_string(key);
    if (!k) {
        cbor_decref(&item);
        return false;
    }
    bool ok = cbor_map_add(map, (struct cbor_pair){.key = k, .value = item});
    // cbor_map_add took its own references to key and value, so dropping ours leaves them owned by
    // the map. If the add failed, the same two calls release them completely.
    cbor_decref(&k);
    cbor_decref(&item);
    return ok;
}

// Takes over the caller's reference whether or not the push works, so the caller must not release
// item afterwards.
bool array_put(cbor_item_t *array, cbor_item_t *item) {
    if (!item) return false;
    bool ok = cbor_array_push(array, item);
    cbor_decref(&item);
    return ok;
}

/* An integer in the smallest form by value; negatives always in the eight-byte form. */
cbor_item_t *build_int(int64_t n) {
    // CBOR stores a negative number n as -1 - n: -5 is written as 4. The subtraction cannot
    // overflow, as even the smallest int64_t gives the largest one.
    if (n < 0) return cbor_build_negint64((uint64_t)(-1 - n));
    uint64_t u = (uint64_t)n;
    // The width follows the value: 255 takes one byte, 256 takes two, 65536 takes four, and
    // anything above 4294967295 takes eight.
    if (u > 0xFFFFFFFFull) return cbor_build_uint64(u);
    if (u > 0xFFFF) return cbor_build_uint32((uint32_t)u);
    if (u >= 256) return cbor_build_uint16((uint16_t)u);
    return cbor_build_uint8((uint8_t)u);
}

// Keeps four bytes whatever the value, unlike build_int: 3 and 70000 have the same width, and -1
// is stored as a negative integer holding 0.
cbor_item_t *build_int32(int32_t n) {
    if (n < 0) return cbor_build_negint32((uint32_t)(-1 - (int64_t)n));
    return cbor_build_uint32((uint32_t)n);
}

/* 1 added, 0 left out (nothing to encode), -1 failed. */
int encode_value(cbor_item_t *container, const wuj_named_value_t *v, bool keyed);

/* The children of a MAP or a list as an indefinite map; NULL on failure. */
cbor_item_t *encode_map(const pbuf_t *list, bool *failed) {
    // Indefinite because encode_value may leave entries out, so the final count is not known
    // before the walk.
    cbor_item_t *map = cbor_new_indefinite_map();
    if (!map) {
        *failed = true;
        return nullptr;
    }
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *v = static_cast<const wuj_named_value_t *>(pbuf_getat(list, i));
        // A return of 0 means that the value was left out, which is no failure; a negative one
        // gives up the whole map, including the entries already added.
        if (encode_value(map, v, true) < 0) {
            *failed = true;
            cbor_decref(&map);
            return nullptr;
        }
    }
    return map;
}

// With keyed set, container is a map and the value goes in under its key, or under "" if it has
// none. Otherwise container is an array and the key is dropped.
int encode_value(cbor_item_t *container, const wuj_named_value_t *v, bool keyed) {
    if (!v) return 0;
    cbor_item_t *item = nullptr;
    switch (v->valuetype) {
        case WUJ_TYPE_STRING:
            if (vbuf_length(v->strvalue) == 0) return 0;
            // Sent as a byte string, not as text, so the content need not be valid UTF-8.
            // string_bytes accepts both forms on the way back.
            item = cbor_build_bytestring(reinterpret_cast<cbor_data>(vbuf_tostring(v->strvalue)),
                                         vbuf_length(v->strvalue));
            break;
        case WUJ_TYPE_INT64:
            item = build_int(v->int64value);
            break;
        case WUJ_TYPE_ARRAY: {
            // A definite array refuses pushes beyond its declared size, so the elements are
            // counted first, leaving out missing values and empty strings. The children "a", ""
            // and 5 give n = 2.
            int n = 0;
            for (int i = 0; i < pbuf_size(v->values); i++) {
                auto *c = static_cast<const wuj_named_value_t *>(pbuf_getat(v->values, i));
                if (c && c->valuetype == WUJ_TYPE_STRING && vbuf_length(c->strvalue) == 0) continue;
                if (c) n++;
            }
            // An array with nothing to carry is left out completely, as an empty string is.
            if (n == 0) return 0;
            item = cbor_new_definite_array(n);
            if (!item) return -1;
            for (int i = 0; i < pbuf_size(v->values); i++) {
                auto *c = static_cast<const wuj_named_value_t *>(pbuf_getat(v->values, i));
                if (encode_value(item, c, false) < 0) {
                    cbor_decref(&item);
                    return -1;
                }
            }
            break;
        }
        case WUJ_TYPE_MAP: {
            bool failed = false;
            // A nested map without entries is still sent as an empty map; the rule that leaves out
            // empty lists belongs to put_list and applies to the top level.
            item = encode_map(v->values, &failed);
            if (failed) return -1;
            break;
        }
        default:
            return -1; /* NONE cannot travel */
    }
    // The builder could not allocate the item.
    if (!item) return -1;
    if (keyed) return map_put(container, v->key ? vbuf_tostring(v->key) : "", item) ? 1 : -1;
    return array_put(container, item) ? 1 : -1;
}

bool put_text(cbor_item_t *map, vbuf_t *log, const char *key, const vbuf_t *b) {
    // An absent text counts as success, so it does not break the chain of ok tests in
    // wuj_serialize.
    if (vbuf_length(b) == 0) return true;
    const char *s = vbuf_tostring(b);
    size_t n = strlen(s); /* up to the first NUL */
    if (n == 0) return true;
    // The log gets the same shortened text that is sent. It travels as a CBOR text string, unlike
    // the values inside lists, which are byte strings.
    log_text(log, key, s, (int)n);
    return map_put(map, key, cbor_build_stringn(s, n));
}

/* A list as an indefinite map; an empty one is left out. */
bool put_list(cbor_item_t *map, vbuf_t *log, const char *key, const pbuf_t *list) {
    if (pbuf_size(list) == 0) return true;
    bool failed = false;
    cbor_item_t *m = encode_map(list, &failed);
    if (failed) return false;
    // For example, a list holding just one empty string passes the size test above but encodes to
    // a map with no entries, which is released here.
    if (cbor_map_size(m) == 0) { /* only values that are never carried */
        cbor_decref(&m);
        return true;
    }
    // A NULL log silences the list without affecting what is sent.
    if (log) log_list(log, key, list);
    return map_put(map, key, m);
}

/* ---- the "qe" map of a queue entry ---- */

struct QeWalk {
    // The map being filled. It belongs to wuj_cbor_add_qe, which sets it up before the walk and
    // either hands it on or releases it afterwards.
    cbor_item_t *map;
    vbuf_t *log;
    // Once set it stays set: the remaining options are skipped and the whole entry is given up.
    bool failed;
    // A slot stays NULL until the first option with its key turns up. The same index is used for
    // arraylog, kArrayKeys and kArrayNames.
    cbor_item_t *arrays[4]; /* SMPPOPTION, EXTRA_DESTADDR, PART_ID, CUSTOM_OPTION */
    vbuf_t arraylog[4];
};

// The order must match kArrayNames below, because the position found here selects the name under
// which the array is sent.
constexpr int kArrayKeys[4] = {QRP_KEY_SMPPOPTION, QRP_KEY_EXTRA_DESTADDR, QRP_KEY_PART_ID,
                               QRP_KEY_CUSTOM_OPTION};
constexpr const char *kArrayNames[4] = {"SMPPOPTION", "EXTRA_DESTADDR", "PART_ID", "CUSTOM_OPTION"};

/* The option's value as CBOR, and its rendering appended to log. */
cbor_item_t *option_item(const qrp_option_t *o, vbuf_t *log) {
    // A type that is not handled gives NULL, which map_put and array_put turn into a failure of
    // the whole entry.
    switch (o->valuetype) {
        case QRP_TYPE_STRING:
        case QRP_TYPE_TIME: {
            const char *s = vbuf_tostring(&o->vbuf);
            int n = vbuf_length(&o->vbuf);
            // No key is passed, because the caller has already written it or is collecting array
            // elements.
            if (log) log_text(log, nullptr, s ? s : "", n);
            return cbor_build_stringn(s ? s : "", n);
        }
        case QRP_TYPE_INT:
        case QRP_TYPE_INT64: {
            // The two integer types keep their value in different union members, so the type
            // decides which one may be read.
            int64_t n = o->valuetype == QRP_TYPE_INT ? o->u.value : o->u.value64;
            if (log) {
                char buf[32];
                snprintf(buf, sizeof buf, "%lld, ", (long long)n);
                vbuf_append(log, buf);
            }
            return build_int(n);
        }
        default:
            return nullptr;
    }
}

void qe_walk_option(qrp_option_t *o, void *arg) {
    auto *w = static_cast<QeWalk *>(arg);
    // Options without a type or with a key of 0 or less are not sent.
    if (w->failed || !o || o->valuetype == QRP_TYPE_NONE || o->key <= 0) return;
    // These two are written once by wuj_cbor_add_qe after the walk, with defaults when the entry
    // lacks them; sending them here as well would put the key in the map twice.
    if (o->key == QRP_KEY_MSGCLASS || o->key == QRP_KEY_CHARCODE) return;
    for (int i = 0; i < 4; i++) {
        if (o->key != kArrayKeys[i]) continue;
        // Options with these keys may repeat, so their values are gathered in one array per key,
        // even when there is just one. Its text is kept aside in arraylog until the array is put
        // into the map.
        if (!w->arrays[i]) w->arrays[i] = cbor_new_indefinite_array();
        if (!w->arrays[i] ||
            !array_put(w->arrays[i], option_item(o, w->log ? &w->arraylog[i] : nullptr)))
            w->failed = true;
        // Handled as an array element; going on would also add it to the map under its own name.
        return;
    }
    char buf[QRP_KEYWORD_BUFSIZE];
    const char *key = qrp_getkeyword2(o->key, buf);
    // The key goes into the log first, because option_item appends the value right behind it.
    if (w->log) log_key(w->log, key);
    if (!map_put(w->map, key, option_item(o, w->log))) w->failed = true;
}

/* ---- decoding ---- */

bool definite_text(const cbor_item_t *item) {
    // Map keys are accepted in this form alone. The pairs of a map whose keys are byte strings,
    // chunked texts or numbers are skipped by the decoders.
    return cbor_isa_string(item) && cbor_string_is_definite(item);
}

/* The bytes of a text or byte string, definite or chunked; false for anything else. */
bool string_bytes(const cbor_item_t *item, std::string *out) {
    out->clear();
    if (cbor_isa_string(item) || cbor_isa_bytestring(item)) {
        bool text = cbor_isa_string(item);
        bool definite = text ? cbor_string_is_definite(item) : cbor_bytestring_is_definite(item);
        if (definite) {
            const unsigned char *h = text ? cbor_string_handle(item) : cbor_bytestring_handle(item);
            size_t n = text ? cbor_string_length(item) : cbor_bytestring_length(item);
            // The test on h covers a string without a data pointer; out then stays empty and the
            // result is still true.
            if (h) out->assign(reinterpret_cast<const char *>(h), n);
            return true;
        }
        size_t count = text ? cbor_string_chunk_count(item) : cbor_bytestring_chunk_count(item);
        cbor_item_t **chunks =
            text ? cbor_string_chunks_handle(item) : cbor_bytestring_chunks_handle(item);
        for (size_t i = 0; i < count; i++) {
            std::string part;
            // A chunked string is rebuilt by joining its chunks in order: "ab" and "cd" give
            // "abcd".
            string_bytes(chunks[i], &part);
            *out += part;
        }
        return true;
    }
    return false;
}

// Accepts integers of every width, so senders need not follow the widths used here. On false, *out
// is left unset and must not be read. Negative numbers are turned back from the stored form: 4
// becomes -5.
bool int_value(const cbor_item_t *item, int64_t *out) {
    if (cbor_isa_uint(item)) {
        *out = (int64_t)cbor_get_int(item);
        return true;
    }
    if (cbor_isa_negint(item)) {
        *out = -1 - (int64_t)cbor_get_int(item);
        return true;
    }
    return false;
}

wuj_named_value_t *decode_value(const char *key, int keylen, const cbor_item_t *item, int depth);

void decode_map_into(pbuf_t *list, const cbor_item_t *map, int depth) {
    size_t n = cbor_map_size(map);
    struct cbor_pair *pairs = cbor_map_handle(map);
    for (size_t i = 0; i < n; i++) {
        // A pair whose key cannot be used is passed over and the rest of the map is still read.
        if (!definite_text(pairs[i].key)) continue;
        wuj_named_value_t *v =
            decode_value(reinterpret_cast<const char *>(cbor_string_handle(pairs[i].key)),
                         (int)cbor_string_length(pairs[i].key), pairs[i].value, depth + 1);
        // A value that could not be decoded is dropped alone. Repeated keys are all kept in order,
        // and wuj_named_value_find then returns the first.
        if (v) pbuf_append(list, v);
    }
}

wuj_named_value_t *decode_value(const char *key, int keylen, const cbor_item_t *item, int depth) {
    // Deeper values are dropped and not reported as an error; the levels above them remain.
    if (depth > kMaxDepth) return nullptr;
    auto *v = static_cast<wuj_named_value_t *>(zot_calloc(1, sizeof(wuj_named_value_t)));
    // Array elements come in with a NULL key and stay unnamed, while a map key of length 0 still
    // gives a value with an empty key.
    if (key) v->key = vbuf_createbuf2(key ? key : "", keylen);
    int64_t n;
    std::string s;
    if (int_value(item, &n)) {
        v->valuetype = WUJ_TYPE_INT64;
        v->int64value = n;
    } else if (string_bytes(item, &s)) {
        v->valuetype = WUJ_TYPE_STRING;
        v->strvalue = vbuf_createbuf2(s.data(), (int)s.size());
    } else if (cbor_isa_array(item)) {
        v->valuetype = WUJ_TYPE_ARRAY;
        v->values = wuj_named_value_list_create();
        size_t count = cbor_array_size(item);
        cbor_item_t **elems = cbor_array_handle(item);
        for (size_t i = 0; i < count; i++) {
            // An element that cannot be decoded is left out, so later elements move up and their
            // positions may differ from the sender's.
            wuj_named_value_t *e = decode_value(nullptr, 0, elems[i], depth + 1);
            if (e) pbuf_append(v->values, e);
        }
    } else if (cbor_isa_map(item)) {
        v->valuetype = WUJ_TYPE_MAP;
        v->values = wuj_named_value_list_create();
        // The depth is passed on as it is, since decode_map_into adds the one level for its
        // values.
        decode_map_into(v->values, item, depth);
    } else {
        // Named for wuj_deserialize: tests/services/wuj_msg.cpp matches this text.
        printf("%s: unhandled cbor data type %d\n", "wuj_deserialize", (int)cbor_typeof(item));
        // Releases the half-built value together with the key copied above.
        wuj_named_value_free(v);
        return nullptr;
    }
    return v;
}

/* A map value as a list of named values, or NULL when it is no map. */
pbuf_t *decode_list(const cbor_item_t *item) {
    // NULL tells the caller that the field had the wrong type, while an empty map gives an empty
    // list that replaces the field.
    if (!cbor_isa_map(item)) return nullptr;
    pbuf_t *list = wuj_named_value_list_create();
    decode_map_into(list, item, 0);
    return list;
}

/* The decoder allocates every definite array and map at its declared size before reading
 * it. In well-formed input each item but the first is an element of exactly one container
 * and takes at least a byte, so the declared sizes together never exceed the length; a
 * message claiming more is refused before it is loaded. */
struct SizeCheck {
    // Running total of the element slots claimed by the definite arrays and maps seen so far.
    uint64_t declared;
};

void check_array(void *ctx, size_t size) {
    auto *c = static_cast<SizeCheck *>(ctx);
    c->declared += size;
}

void check_map(void *ctx, size_t size) {
    auto *c = static_cast<SizeCheck *>(ctx);
    // A pair fills two slots, one for the key and one for the value, so a map of 3 pairs adds 6.
    c->declared += 2 * (uint64_t)size;
}

bool sizes_plausible(const unsigned char *bytes, size_t length) {
    // The callbacks that are not replaced below do nothing, so the scan reads the headers without
    // building items.
    struct cbor_callbacks cb = cbor_empty_callbacks;
    cb.array_start = check_array;
    cb.map_start = check_map;
    SizeCheck check = {0};
    size_t off = 0;
    while (off < length) {
        struct cbor_decoder_result r = cbor_stream_decode(bytes + off, length - off, &cb, &check);
        // A broken or cut-off message ends the scan without a verdict of its own. The sizes
        // counted up to this point are still compared at the end.
        if (r.status != CBOR_DECODER_FINISHED || r.read == 0) break; /* cbor_load judges */
        // Nine bytes that declare an array of a million elements stop here, as 1000000 is greater
        // than 9.
        if (check.declared > length) return false;
        off += r.read;
    }
    return check.declared <= length;
}

// Frees the earlier buffer first, so a key that occurs twice in a message leaves the last text and
// loses no memory.
void set_buffer(vbuf_t **field, const std::string &s) {
    vbuf_destroy(*field);
    *field = vbuf_createbuf2(s.data(), (int)s.size());
}

// Takes ownership of list and frees the one it replaces, with the values in it.
void replace_list(pbuf_t **field, pbuf_t *list) {
    pbuf_free(*field);
    *field = list;
}

}  // namespace

extern "C" {

/* ---- records ---- */

wuj_data_t *wuj_data_create(wuj_cmd_t cmd) {
    // Zeroed memory makes the unset texts and lists NULL and the numbers 0, which wuj_serialize
    // takes as not present. The log buffer is ready from the start.
    auto *d = static_cast<wuj_data_t *>(zot_calloc(1, sizeof(wuj_data_t)));
    d->cmd = cmd;
    d->logmsg = vbuf_create(0, 0);
    return d;
}

// qe_client is not released here: the queue entry stays with whoever set it, whereas qe_server is
// a decoded list and is freed with the record.
void wuj_data_free(wuj_data_t *d) {
    if (!d) return;
    for (vbuf_t *b : {d->filename, d->function_name, d->error_message, d->plugin_arg, d->route,
                      d->route_data, d->tpdu, d->logmsg})
        vbuf_destroy(b);
    for (pbuf_t *l : {d->connectors, d->connector, d->qe_server, d->dlrinfo, d->groups, d->args})
        pbuf_free(l);
    wuj_named_value_free(d->dbprofile);
    zot_free(d);
}

// Also clears the caller's pointer, so calling it a second time is harmless.
void wuj_data_free_ptr(wuj_data_t **d) {
    if (!d) return;
    wuj_data_free(*d);
    *d = nullptr;
}

/* ---- named values ---- */

wuj_named_value_t *wuj_named_value_create_string(const char *key, const char *text, int length) {
    // Missing or empty text gives NULL, not an empty value. wuj_append_pair ignores NULL, so
    // optional fields can be appended without a test.
    if (!text) return nullptr;
    if (length < 0) length = (int)strlen(text);
    if (length == 0) return nullptr;
    auto *v = static_cast<wuj_named_value_t *>(zot_calloc(1, sizeof(wuj_named_value_t)));
    v->valuetype = WUJ_TYPE_STRING;
    if (key) v->key = text_buffer(key, -1);
    v->strvalue = vbuf_createbuf2(text, length);
    return v;
}

// Creates a value even for 0, so a zero stays visible inside lists, unlike the numeric top-level
// fields, which are left out when 0.
wuj_named_value_t *wuj_named_value_create_int(const char *key, int64_t number) {
    auto *v = static_cast<wuj_named_value_t *>(zot_calloc(1, sizeof(wuj_named_value_t)));
    v->valuetype = WUJ_TYPE_INT64;
    if (key) v->key = text_buffer(key, -1);
    v->int64value = number;
    return v;
}

wuj_named_value_t *wuj_named_value_create_decimal(const char *key, double number) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.2lf", number);
    return wuj_named_value_create_string(key, buf, -1);
}

static wuj_named_value_t *create_container(wuj_type_t type, const char *key, int keylen) {
    auto *v = static_cast<wuj_named_value_t *>(zot_calloc(1, sizeof(wuj_named_value_t)));
    v->valuetype = type;
    if (key) v->key = text_buffer(key, keylen);
    // The list exists from the start, so callers can append to values at once.
    v->values = wuj_named_value_list_create();
    return v;
}

wuj_named_value_t *wuj_named_value_create_array(const char *key, int keylen) {
    return create_container(WUJ_TYPE_ARRAY, key, keylen);
}

wuj_named_value_t *wuj_named_value_create_map(const char *key, int keylen) {
    return create_container(WUJ_TYPE_MAP, key, keylen);
}

// Freeing values runs the list's free callback on the children, which comes back here for each of
// them, so one call releases the whole tree.
void wuj_named_value_free(wuj_named_value_t *v) {
    if (!v) return;
    vbuf_destroy(v->key);
    vbuf_destroy(v->strvalue);
    pbuf_free(v->values);
    zot_free(v);
}

// A value appended to such a list belongs to it and must not be freed separately, unless it is
// extracted first.
pbuf_t *wuj_named_value_list_create(void) {
    return pbuf_create(4, 8, named_value_free_void);
}

wuj_named_value_t *wuj_named_value_find(const pbuf_t *list, const char *key) {
    for (int i = 0; i < pbuf_size(list); i++) {
        auto *v = static_cast<wuj_named_value_t *>(pbuf_getat(list, i));
        // Returns the first match; the value still belongs to the list. Unnamed values are passed
        // over, and a NULL key finds nothing.
        if (v && v->key && key && strcmp(vbuf_tostring(v->key), key) == 0) return v;
    }
    return nullptr;
}

// Changes an existing value in place and adds nothing when the key is missing. The value keeps its
// key and its position in the list.
void wuj_named_value_map_replace_int(pbuf_t *list, const char *key, int64_t number) {
    wuj_named_value_t *v = wuj_named_value_find(list, key);
    if (!v) return;
    // The old text or children are released before the type changes, so the value is left with a
    // single payload.
    vbuf_destroy_ptr(&v->strvalue);
    pbuf_free_ptr(&v->values);
    v->valuetype = WUJ_TYPE_INT64;
    v->int64value = number;
}

int64_t wuj_named_value_get_int(const wuj_named_value_t *v, int64_t def) {
    if (!v) return def;
    if (v->valuetype == WUJ_TYPE_INT64) return v->int64value;
    if (v->valuetype != WUJ_TYPE_STRING || vbuf_length(v->strvalue) == 0) return def;
    const char *s = vbuf_tostring(v->strvalue);
    char *end = nullptr;
    long long n = strtoll(s, &end, 10);
    // The whole text must be a number: "12" gives 12, while "12x" gives def.
    if (end == s || *end) return def;
    return n;
}

// Creates the list on the first real value, so a list pointer that starts as NULL stays NULL when
// there is nothing to add. The list takes over the value.
void wuj_append_pair(pbuf_t **list, wuj_named_value_t *value) {
    if (!list || !value) return;
    if (!*list) *list = wuj_named_value_list_create();
    pbuf_append(*list, value);
}

void wuj_append_int(pbuf_t **list, const char *key, int64_t number) {
    wuj_append_pair(list, wuj_named_value_create_int(key, number));
}

void wuj_append_string(pbuf_t **list, const char *key, const char *text, int length) {
    wuj_append_pair(list, wuj_named_value_create_string(key, text, length));
}

// Takes over value in either case: with children it is appended, without them it is freed and no
// empty container is left in the list.
void wuj_append_list(pbuf_t **list, wuj_named_value_t *value) {
    if (!value) return;
    if (pbuf_size(value->values) == 0) {
        wuj_named_value_free(value);
        return;
    }
    wuj_append_pair(list, value);
}

// Adds one map per member under the same name: a group "g" with two connectors gives two entries
// keyed "g", each with its own name and weight. Members without a connector are skipped.
void wuj_add_group(const char *name, pbuf_t *members, pbuf_t **list) {
    for (int i = 0; i < pbuf_size(members); i++) {
        auto *item = static_cast<connectoritem_t *>(pbuf_getat(members, i));
        if (!item || !item->connector) continue;
        wuj_named_value_t *m = wuj_named_value_create_map(name, -1);
        wuj_append_string(&m->values, "name", item->connector->name, -1);
        wuj_append_int(&m->values, "weight", item->weight);
        wuj_append_pair(list, m);
    }
}

/* ---- encoding ---- */

int wuj_cbor_add_qe(cbor_item_t *map, QE *qe, vbuf_t *log) {
    // With no entry or no target map there is nothing to add, and that counts as success.
    if (!map || !qe) return 0;
    QeWalk w = {};
    w.log = log;
    // Set up before the walk because qe_walk_option appends to them and they are freed below even
    // if they were not used.
    for (auto &b : w.arraylog) vbuf_init0(&b);
    w.map = cbor_new_indefinite_map();
    if (!w.map) return -1;
    if (log) vbuf_append(log, "\"qe\": { ");
    qe_foreach_option(qe, qe_walk_option, &w);
    // Read outside the walk so that both keys are present in the result: an entry without them is
    // sent with MSGCLASS 1 and CHARCODE 0.
    int32_t msgclass = qe_option_getint(qe, QRP_KEY_MSGCLASS, 1);
    int32_t charcode = qe_option_getint(qe, QRP_KEY_CHARCODE, 0);
    if (!w.failed) w.failed = !map_put(w.map, "MSGCLASS", build_int(msgclass));
    if (!w.failed) w.failed = !map_put(w.map, "CHARCODE", build_int(charcode));
    log_int(log, "MSGCLASS", msgclass);
    log_int(log, "CHARCODE", charcode);
    for (int i = 0; i < 4; i++) {
        if (!w.arrays[i]) continue;
        if (!w.failed && cbor_array_size(w.arrays[i]) > 0) {
            cbor_item_t *a = w.arrays[i];
            // map_put takes over the reference, so the slot is cleared first; otherwise the
            // cbor_decref below would release the array a second time.
            w.arrays[i] = nullptr;
            w.failed = !map_put(w.map, kArrayNames[i], a);
            if (log) {
                log_key(log, kArrayNames[i]);
                vbuf_append(log, "[ ");
                vbuf_appendbuf(log, &w.arraylog[i]);
                vbuf_append(log, " ], ");
            }
        }
        // Still set only if the array was not handed over, for instance after a failed walk.
        if (w.arrays[i]) cbor_decref(&w.arrays[i]);
    }
    for (auto &b : w.arraylog) vbuf_freeptr(&b);
    if (log) vbuf_append(log, " }, ");
    if (w.failed) {
        // The partial map is dropped and the caller's map gets no "qe" key. Text already written
        // to the log stays there.
        cbor_decref(&w.map);
        return -1;
    }
    return map_put(map, "qe", w.map) ? 0 : -1;
}

// Returns a buffer that the caller must release with free(), or NULL on failure with *size left at
// 0. The log text is kept in d->logmsg.
unsigned char *wuj_serialize(wuj_data_t *d, size_t *size, int loglevel) {
    if (size) *size = 0;
    if (!d) return nullptr;
    if (!d->logmsg) d->logmsg = vbuf_create(0, 0);
    vbuf_t *log = d->logmsg;
    // Emptied first, so that encoding the same record again does not append to the earlier line.
    vbuf_init(log);
    vbuf_append(log, "{ ");
    cbor_item_t *map = cbor_new_indefinite_map();
    if (!map) return nullptr;
    bool ok = true;
    // Numeric fields that are 0 are left out. The receiving side starts from a zeroed record, so
    // it ends up with the same value.
    if (d->cmd) {
        log_int(log, "cmd", d->cmd);
        // Sent in one byte, so just the low eight bits travel; the status below is handled the
        // same way.
        ok = ok && map_put(map, "cmd", cbor_build_uint8((uint8_t)(d->cmd & 0xff)));
    }
    if (ok && d->status) {
        log_int(log, "status", d->status);
        ok = map_put(map, "status", cbor_build_uint8((uint8_t)(d->status & 0xff)));
    }
    if (ok && d->result) {
        log_int(log, "result", d->result);
        // Fixed at four bytes, as error_code is, whatever the size of the number.
        ok = map_put(map, "result", build_int32(d->result));
    }
    if (ok && d->function_mask) {
        log_key(log, "function_mask");
        char buf[32];
        // Printed as unsigned, since a mask with its top bit set would show as a negative number
        // through log_int.
        snprintf(buf, sizeof buf, "%llu, ", (unsigned long long)d->function_mask);
        vbuf_append(log, buf);
        ok = map_put(map, "function_mask", cbor_build_uint64(d->function_mask));
    }
    // Once ok is false the remaining fields are skipped and the partial map is released at the
    // end.
    ok = ok && put_text(map, log, "filename", d->filename);
    ok = ok && put_text(map, log, "function_name", d->function_name);
    ok = ok && put_text(map, log, "plugin_arg", d->plugin_arg);
    ok = ok && put_text(map, log, "route", d->route);
    ok = ok && put_text(map, log, "route_data", d->route_data);
    if (ok && d->error_code) {
        log_int(log, "error_code", d->error_code);
        ok = map_put(map, "error_code", build_int32(d->error_code));
    }
    ok = ok && put_text(map, log, "error_message", d->error_message);
    ok = ok && put_text(map, log, "tpdu", d->tpdu);
    // A local queue entry takes precedence over a decoded list; the two share the key "qe", so one
    // of them is sent. The list form leaves nothing in the log.
    if (ok && d->qe_client)
        ok = wuj_cbor_add_qe(map, d->qe_client, log) == 0;
    else if (ok)
        ok = put_list(map, nullptr, "qe", d->qe_server);
    ok = ok && put_list(map, log, "dlrinfo", d->dlrinfo);
    ok = ok && put_list(map, log, "connector", d->connector);
    if (ok && d->dbprofile && d->dbprofile->valuetype == WUJ_TYPE_MAP) {
        ok = put_list(map, log, "dbprofile", d->dbprofile->values);
    } else if (ok && d->dbprofile) {
        ok = false; /* a profile is always a map */
    }
    // The connectors are sent at any log level, but their text is written only from XLOG_DEBUG2
    // upwards.
    ok = ok && put_list(map, loglevel >= XLOG_DEBUG2 ? log : nullptr, "connectors", d->connectors);
    ok = ok && put_list(map, log, "groups", d->groups);
    ok = ok && put_list(map, log, "args", d->args);
    // Runs after a failed encoding too, so the log line is closed in both cases.
    log_finish(log);
    unsigned char *buffer = nullptr;
    size_t bufsize = 0, len = 0;
    if (ok) len = cbor_serialize_alloc(map, &buffer, &bufsize);
    // The bytes are a separate buffer, so the tree can be dropped before the result is checked.
    cbor_decref(&map);
    if (!ok || len == 0) {
        free(buffer);
        return nullptr;
    }
    if (size) *size = len;
    return buffer;
}

/* ---- decoding ---- */

wuj_data_t *wuj_deserialize(const unsigned char *bytes, size_t length) {
    if (!bytes || length == 0) return nullptr;
    // Must come before cbor_load, which would already have allocated the declared sizes.
    if (!sizes_plausible(bytes, length)) return nullptr;
    struct cbor_load_result res;
    cbor_item_t *item = cbor_load(bytes, length, &res);
    if (!item) return nullptr;
    if (!cbor_isa_map(item)) {
        cbor_decref(&item);
        return nullptr;
    }
    // Starts as a no-op with empty fields, which is what remains of any field the message does not
    // carry.
    wuj_data_t *d = wuj_data_create(WUJ_CMD_NOOP);
    vbuf_t *log = d->logmsg;
    vbuf_append(log, "{ ");
    size_t n = cbor_map_size(item);
    struct cbor_pair *pairs = cbor_map_handle(item);
    for (size_t i = 0; i < n; i++) {
        // Pairs with another kind of key are ignored, as are unknown names further down, so a peer
        // may send extra fields.
        if (!definite_text(pairs[i].key)) continue;
        std::string key(reinterpret_cast<const char *>(cbor_string_handle(pairs[i].key)),
                        cbor_string_length(pairs[i].key));
        const cbor_item_t *v = pairs[i].value;
        int64_t num;
        std::string text;
        if (key == "cmd" || key == "status" || key == "function_mask" || key == "result" ||
            key == "error_code") {
            // A field of the wrong type is skipped and not logged, and the record keeps the value
            // it had.
            if (!int_value(v, &num)) continue;
            if (key == "cmd") /* an unknown command is no command (still logged as sent) */
                d->cmd = num >= 0 && num <= WUJ_CMD_CALL_DLL_FUNC_RESP ? static_cast<wuj_cmd_t>(num)
                                                                       : WUJ_CMD_NOOP;
            else if (key == "status")
                d->status = (int)num;
            else if (key == "function_mask")
                d->function_mask = (uint64_t)num;
            else if (key == "result")
                d->result = (int32_t)num;
            else
                d->error_code = (int)num;
            // The mask may use all 64 bits. num can then be negative, but the casts back to
            // unsigned restore the bits, both in the record and in the log.
            if (key == "function_mask") {
                log_key(log, "function_mask");
                char buf[32];
                snprintf(buf, sizeof buf, "%llu, ", (unsigned long long)num);
                vbuf_append(log, buf);
            } else {
                log_int(log, key.c_str(), num);
            }
        } else if (key == "filename" || key == "function_name" || key == "plugin_arg" ||
                   key == "route" || key == "route_data" || key == "error_message" ||
                   key == "tpdu") {
            if (!string_bytes(v, &text)) continue;
            vbuf_t **field = key == "filename"        ? &d->filename
                             : key == "function_name" ? &d->function_name
                             : key == "plugin_arg"    ? &d->plugin_arg
                             : key == "route"         ? &d->route
                             : key == "route_data"    ? &d->route_data
                             : key == "error_message" ? &d->error_message
                                                      : &d->tpdu;
            // The full length is stored, including NUL bytes, although put_text would send such a
            // text only up to the first one.
            set_buffer(field, text);
            log_text(log, key.c_str(), text.data(), (int)text.size());
        } else if (key == "qe" || key == "dlrinfo" || key == "args") {
            pbuf_t *list = decode_list(v);
            if (!list) continue;
            // Logged before the list is handed over to the record.
            log_list(log, key.c_str(), list);
            replace_list(key == "qe"        ? &d->qe_server
                         : key == "dlrinfo" ? &d->dlrinfo
                                            : &d->args,
                         list);
        } else if (key == "connector" || key == "connectors" || key == "groups") {
            // These three lists are decoded like those above but leave no text in the log.
            pbuf_t *list = decode_list(v);
            if (!list) continue;
            replace_list(key == "connector"    ? &d->connector
                         : key == "connectors" ? &d->connectors
                                               : &d->groups,
                         list);
        } else if (key == "dbprofile") {
            // Decoded as a single unnamed value, so its type is kept as sent. wuj_serialize
            // insists on a map and fails for a record whose profile is something else.
            wuj_named_value_t *p = decode_value(nullptr, 0, v, 0);
            if (!p) continue;
            wuj_named_value_free(d->dbprofile);
            d->dbprofile = p;
        }
    }
    log_finish(log);
    // Texts and lists in the record are copies, so the CBOR tree is no longer needed.
    cbor_decref(&item);
    return d;
}

}  // extern "C"
