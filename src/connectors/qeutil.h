/* Helpers on queue entries shared by the engine and the drivers: release with or without
 * the stored copy, end time, the data coding scheme sent and read, the character code used
 * for conversion, alphanumeric addresses, the external-program block, the legacy queue file
 * and the flush of every queue at shutdown. */
#ifndef KUV_CONNECTORS_QEUTIL_H
#define KUV_CONNECTORS_QEUTIL_H

#include <time.h>

#include "connectors/connector-types.h"
#include "foundation/list.h"
#include "foundation/vbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets ENDSECS and ENDMSECS from the clock; the seconds. */
time_t qe_addendtime(QE *qe);
/* The DCS to send for text in charcode, or -1 without an entry. */
int qe_calculate_dcs(connectorthread_t *ct, QE *qe, int charcode);
/* The same for an instance and its connector's flag words (connector_get_all_flags), for an
 * encoder that has no thread view of the instance to hand. */
int qe_calculate_dcs_with(connectorchild_t *cc, const int *connector_flags, QE *qe, int charcode);
/* The TON and the NPI of an address, as connector_getaddrton and connector_getaddrnpi give
 * them one after the other (debug lines included), for a codec that writes both. */
void connector_getaddrtonnpi(connector_t *connector, QE *qe, int sourcedest, int inout,
                             const char *address, int *ton, int *npi);
/* connector_setaddrton then connector_setaddrnpi, for a codec that read both. */
void connector_setaddrtonnpi(connector_t *connector, QE *qe, int sourcedest, int inout, int ton,
                             int npi);
/* Message class and character code from a received DCS; the character code. */
int qe_parsedcs(QE *qe, int dcs);
/* The character code text is converted with. */
int charcode_other(int charcode, int text_charcode);
/* Appends the GSM 03.40 alphanumeric form of addr as hex digits. */
void encode_alphanumeric_address(const char *addr, vbuf_t *dest);
/* The external-program block of the entry with the adapted addresses. */
void qe_print(connectorthread_t *ct, QE *qe, vbuf_t *vbuf, const char *sourceaddr,
              const char *destaddr);
void qe_appendnotnull(vbuf_t *vbuf, int key, const char *text);
void qe_appendnotdefault(vbuf_t *vbuf, int key, int value, int defvalue);

/* The legacy queue file: read once at start-up, then deleted. */
void queues_load(void);
/* Shutdown: empties every queue, saving the entries first when flush is set. */
void queues_flush(int flush);
/* Empties a queue list (saving each entry first with flush); queue_clear_list also
 * destroys the list. */
void queue_clear(connectorchild_t *cc, list_t *list, int flush);
void queue_clear_list(list_t *list, void *arg);
/* Empties the orphan queue the same way. */
void orphans_flush(int flush);

void qe_free(QE *qe);
void qe_free2(QE *qe, int unlink);
void qe_unlink(QE *qe);
int queues_loadfile(const char *dir, const char *filename, dirinfo_t *node);

#ifdef __cplusplus
}
#endif

#endif
