/* Daemon-only functions that the shared modules call, answered neutrally for the tools. */
#include "stores/failedaddr.h"
#include "stores/kwstore.h"
#include "stores/ldb.h"
#include "stores/record.h"
#include "stores/seqno.h"
#include "stores/tcdb.h"

extern "C" {

/* Marks this object, so that a check can prove kuvd never links it. */
int kuv_tool_substitute_stores2 = 1;

// The empty braces value-initialise the result, here to false, so no address counts as blocked,
// whatever failure_update was told before.
bool failure_blocked(const vbuf_t *destaddr) {
    return {};
}
void failure_update(const vbuf_t *destaddr, bool is_ok) {}
int kwstore_add(connectorchild_t *cc, QE *qe, const char *source_out, const char *dest_out,
                const char *kw_out) {
    return {};
}
pbuf_t *kwstore_get(connectorchild_t *cc, const char *source_in, const char *dest_in,
                    const char *kw_in) {
    return {};
}
// The result is a null list and *forwarded is not written, so a caller that reads it afterwards
// must set it before the call.
pbuf_t *kwstore_query(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                      const char *kw, pbuf_t **forwarded, int deleteit) {
    return {};
}
void kwstore_remove(connector_t *connector, const char *source_in, const char *dest_in,
                    const char *kw_in) {}
// Nothing to release: ldb_open below hands out only null.
void ldb_close(ldb_t *db) {}
void ldb_defer_begin(void) {}
void ldb_defer_end_async(void) {}
int ldb_defer_end(void) {
    return {};
}
int ldb_flush_deferred(void) {
    return {};
}
void ldb_flush_ahead(void) {}
// This mark and the held one stay at 0, so a caller that passes either on to ldb_flush_upto asks
// for 0 and gets 0 back at once.
long ldb_flush_mark(void) {
    return {};
}
long ldb_held_mark(void) {
    return {};
}
int ldb_flush_upto(long mark) {
    return {};
}
// The callback is never run, so whatever arg gathers keeps its starting value.
int ldb_foreach(ldb_t *db, ldb_foreach_fn callback, void *arg) {
    return {};
}
ldb_t *ldb_open(const char *name) {
    return {};
}
ldb_iter_t *ldb_iter_create(ldb_t *db, int fill_cache) {
    return {};
}
void ldb_iter_seek(ldb_iter_t *it, const char *key, size_t keylen) {}
void ldb_iter_seek_to_first(ldb_iter_t *it) {}
// Being 0 from the start, this ends a seek, valid, next loop before its first pass. The loop must
// test it before reading, because the key and value calls return null and leave *len unset.
int ldb_iter_valid(const ldb_iter_t *it) {
    return {};
}
void ldb_iter_next(ldb_iter_t *it) {}
const char *ldb_iter_key(const ldb_iter_t *it, size_t *len) {
    return {};
}
const char *ldb_iter_value(const ldb_iter_t *it, size_t *len) {
    return {};
}
void ldb_iter_destroy(ldb_iter_t *it) {}
// Returns 0 and leaves out as it was, so old contents of the buffer remain.
int ldb_read_vbuf2(ldb_t *db, const char *key, int keylen, vbuf_t *out) {
    return {};
}
int ldb_update_record2(ldb_t *db, const char *key, int keylen, const vbuf_t *value) {
    return {};
}
int ldb_update_record3(ldb_t *db, const char *key, int keylen, const char *value, int valuelen) {
    return {};
}
void map_add(map_t *map, int key, int value) {}
void map_add2(map_t *map, int key, int value1, int value2) {}
void map_add_int_string(map_t *map, int key, int value, const char *text) {}
map_t *map_create(maptype_t type) {
    return {};
}
void map_free(map_t *map) {}
// defval is not consulted: a call with defval 7 returns 0, not 7.
int map_get(map_t *map, int key, int defval) {
    return {};
}
int map_get_int_string(map_t *map, int key, int defval, vbuf_t *out) {
    return {};
}
int map_get_string(map_t *map, int key, vbuf_t *out) {
    return {};
}
// Neither value is written, so both keep what the caller put there.
int map_get_values(map_t *map, int key, int *value1, int *value2) {
    return {};
}
int map_read(map_t *map, const char *filename) {
    return {};
}
long seqno_left(void) {
    return {};
}
int seqno_reserve(long n) {
    return {};
}
int seqno_reserve_held(long n) {
    return {};
}
void storage_pack_connectorstate_flags(vbuf_t *buf, int flags) {}
int storage_unpack_connectorstate_flags(const char *bytes, int len, int *flags) {
    return {};
}
void tc_close_and_remove_empty(TCHDB **db, mutex_t **lock, const char *name) {}
void tc_store_close(TCHDB **db, mutex_t **lock) {}
// Returns 0 without setting *db or *lock. The two close functions above leave them alone too, so
// pointers that start as null stay null throughout.
int tc_store_open(const char *name, TCHDB **db, mutex_t **lock, int64_t size, int flags) {
    return {};
}

}  // extern "C"
