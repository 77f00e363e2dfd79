// The decoded message record: its unset values and what it owns. A record may point at the
// queue entry it was made from and at that entry's MMS body; both stay the entry's.
#include <stdint.h>
#include <string.h>

#include "foundation/memory.h"
#include "foundation/pbuf.h"
#include "foundation/vbuf.h"
#include "messages/option.h"
#include "messages/udh.h"
#include "webmail/webmail.h"

extern "C" {

void message_init(message_t *m) {
    if (!m) return;
    memset(m, 0, sizeof *m);
    m->sourceaddr_ton = m->sourceaddr_npi = m->destaddr_ton = m->destaddr_npi = -1;
    m->sourceport = m->destport = -1;
    m->concatsmsref = m->concatsmsseq = m->concatsmsmax = -1;
    m->vp = INT32_MIN;
}

message_t *message_create(void) {
    auto *m = static_cast<message_t *>(zot_calloc(1, sizeof(message_t)));
    message_init(m);
    m->oh = qrp_options_alloc(4);
    return m;
}

void message_destroy(message_t *m) {
    if (!m) return;
    zot_free(m->id);
    zot_free(m->sourceaddr);
    zot_free(m->destaddr);
    zot_free(m->messageid_in);
    zot_free(m->keyword);
    zot_free(m->username);
    zot_free(m->receipt);
    zot_free(m->itemid);
    udh_free(m->udh);
    vbuf_destroy(m->message);
    pbuf_free(m->pdus);
    qrp_options_free(m->oh);
    message_init(m);
}

void message_free(void *p) {
    auto *m = static_cast<message_t *>(p);
    if (!m) return;
    message_destroy(m);
    zot_free(m);
}

void message_free_ptr(message_t **p) {
    if (!p) return;
    message_free(*p);
    *p = nullptr;
}

}  // extern "C"
