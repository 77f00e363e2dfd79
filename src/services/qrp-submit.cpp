// QRP message submission: SENDMESSAGE one at a time, batches streamed between BEGINBATCH and
// ENDBATCH, and the common step that turns a request's options into a queue entry for the
// engine (or injects a delivery report into the report matching).
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "connectors/connector-address.h"
#include "connectors/connector-convert.h"
#include "connectors/connector-intake.h"
#include "connectors/connector-logline.h"
#include "connectors/connector-pacing.h"
#include "connectors/connector-parse.h"
#include "connectors/connector-refresh.h"
#include "connectors/connector-route.h"
#include "connectors/connector.h"
#include "connectors/qeutil.h"
#include "foundation/log.h"
#include "foundation/memory.h"
#include "foundation/pool.h"
#include "foundation/string.h"
#include "foundation/util.h"
#include "foundation/vbuf.h"
#include "messages/dlr.h"
#include "messages/keyword.h"
#include "messages/mm1.h"
#include "messages/option.h"
#include "messages/qrp.h"
#include "messages/queue.h"
#include "services/access.h"
#include "services/qrp.h"

namespace {

// A hexadecimal option value decoded into out; false when it is not an even run of digits.
bool hex_value(const qrp_option_t *o, std::string &out) {
    int len = 0;
    const char *v = qrp_option_get2(o, &len);
    // The option's length is used rather than a terminator, and an option without a value becomes
    // an empty text.
    std::string text(v ? v : "", v ? size_t(len) : 0);
    if (!valid_hexmessage(text.c_str())) return false;
    // Two digits make one byte, so "4142" gets room for 2 bytes and decodes to "AB". The second
    // resize cuts the string to what the decoder reports as written, and to nothing when it
    // reports zero or less.
    out.resize(text.size() / 2);
    int n = hex_decode2(text.c_str(), out.data(), int(text.size()));
    out.resize(n > 0 ? size_t(n) : 0);
    return true;
}

// How the request's own options reach the entry; 0, or the code that refuses the request.
int take_options(connectorchild_t *cc, qrp_oh_t *request, QE *qe, int msgtype, int hexmessage) {
    connector_t *c = cc->connector;
    int flags[3] = {0, 0, 0};
    connector_get_all_flags(c, flags);
    // ROUTE, ROUTEDLR, XUSERNAME, QPRIORITY and custom options depend on the connector's flags or
    // the user's permissions. Where the right is missing the option is dropped and the message
    // still goes on; only bad hexadecimal data or a bad UDH makes this function refuse the
    // request.
    const bool allowroute = flags[CONNECTOR_FLAGS1] & CONNECTOR_FLAG_ALLOWROUTE;
    const bool custom = flags[CONNECTOR_FLAGS2] & CONNECTOR_FLAG2_ALLOW_CUSTOM_OPTIONS_IN;
    for (int i = 0; i < request->options.used; i++) {
        auto *o = static_cast<qrp_option_t *>(request->options.ptr[i]);
        // Deleted options can still occupy a slot in the array. job_to_queue deletes UDHI before
        // this loop, and this test keeps it from being copied into the entry.
        if (!o || qrp_option_isdeleted(o) || o->key <= 0) continue;
        int len = 0;
        const char *v = qrp_option_get2(o, &len);
        switch (o->key) {
            case QRP_KEY_SOURCEADDR:
            case QRP_KEY_DESTADDR:
            case QRP_KEY_MESSAGE:
            case QRP_KEY_CHARCODE:
            case QRP_KEY_SOURCEADDRTON:
            case QRP_KEY_SOURCEADDRNPI:
            case QRP_KEY_DESTADDRTON:
            case QRP_KEY_DESTADDRNPI:
            case QRP_KEY_VP:
            case QRP_KEY_BUFFEREDSTATUS:
                break;  // taken by the steps around this one
            case QRP_KEY_UDH: {
                std::string bytes;
                // With hexmessage set the value must decode, and a failure refuses the whole
                // request. Otherwise the next line takes the raw bytes with their length, so zero
                // bytes inside survive.
                if (hexmessage ? !hex_value(o, bytes) : false) return QRP_RC_BAD_DATA;
                if (!hexmessage) bytes.assign(v ? v : "", v ? size_t(len) : 0);
                int consumed = 0;
                if (qe_update_udh(qe, bytes.data(), &consumed, int(bytes.size()), 0) != 0 ||
                    !qe->udh)
                    return QRP_RC_BAD_UDH;
                break;
            }
            case QRP_KEY_DLR:
                qe_option_replaceint(qe, QRP_KEY_DLR, qrp_option_getint(o, 0));
                break;
            case QRP_KEY_DELTIME: {
                // Seconds from now, sent by the client: a time beyond the clock's range is
                // the farthest one there is, not a wrapped one in the past.
                int64_t at = 0, after = qrp_option_getint64(o, 0);
                // With the clock at 1000 and a value of 60 the entry gets 1060. A value near
                // INT64_MAX would overflow the sum and is stored as INT64_MAX instead.
                if (__builtin_add_overflow(int64_t(time(nullptr)), after, &at))
                    at = after > 0 ? INT64_MAX : INT64_MIN;
                qe_option_replaceint64(qe, QRP_KEY_DELTIME, at);
                break;
            }
            case QRP_KEY_MSGTYPE:
                // Writes the type job_to_queue has already settled, not the option's raw value, so
                // the entry and the branches taken on msgtype cannot disagree.
                qe_option_replaceint(qe, QRP_KEY_MSGTYPE, msgtype);
                break;
            case QRP_KEY_ROUTE:
            case QRP_KEY_ROUTEDLR:
                if (allowroute) qe_option_replace2(qe, o->key, v, len);
                break;
            case QRP_KEY_SINGLESHOT:
                if (qrp_option_getint(o, 0) > 0) qe_option_replaceint(qe, QRP_KEY_MESSAGEMODE, 2);
                break;
            case QRP_KEY_DCS:
                qe_parsedcs(qe, qrp_option_getint(o, 0));
                break;
            case QRP_KEY_QPRIORITY:
                // Without the permission the client's priority is ignored, not refused, and the
                // entry keeps whatever it had.
                if (connector_havepermission(cc, ACCESS_PERM_QPRIORITY))
                    qe_option_replaceint(qe, QRP_KEY_QPRIORITY, qrp_option_getint(o, 3));
                break;
            case QRP_KEY_XUSERNAME:
                if (allowroute || connector_havepermission(cc, ACCESS_PERM_XUSERNAME))
                    qe_option_replace2(qe, o->key, v, len);
                break;
            case QRP_KEY_MESSAGEIDIN:
                if (msgtype == 13) qe_option_add2(qe, o->key, v, len);
                break;
            case QRP_KEY_SMPPOPTION:
            case QRP_KEY_EXTRA_DESTADDR:
                // Added rather than replaced, because a request may carry several of these and
                // each has to reach the entry.
                qe_option_add2(qe, o->key, v, len);
                break;
            case QRP_KEY_XSER_EXTRA: {
                std::string bytes;
                if (hexmessage ? !hex_value(o, bytes) : false) return QRP_RC_BAD_DATA;
                if (!hexmessage) bytes.assign(v ? v : "", v ? size_t(len) : 0);
                qe_option_replace2(qe, o->key, bytes.data(), int(bytes.size()));
                break;
            }
            case QRP_KEY_CUSTOM_OPTION: {
                if (!custom) {
                    CLOG(cc, XLOG_DEBUG2,
                         "%s: %s got option 'CUSTOM_OPTION', which requires the connector option "
                         "ALLOW_CUSTOM_OPTIONS_IN to be set\n",
                         __func__, ccname(cc));
                    break;
                }
                // One length byte, the name, then the value.
                if (!v || len < 1) break;
                int namelen = static_cast<unsigned char>(v[0]);
                // For the 6 bytes 3, "foo", "xy" the name length is 3, the name starts at v + 1,
                // and the value starts at v + 4 with 6 - 1 - 3 = 2 bytes. A name that fills the
                // option exactly leaves an empty value, which is accepted; a length of 0 or one
                // running past the end drops the option without refusing the message.
                if (namelen < 1 || 1 + namelen > len) break;
                qe_option_add_custom(qe, v + 1, namelen, v + 1 + namelen, len - 1 - namelen);
                break;
            }
            default: {
                const qrp_kwh_t *kwh = qrp_getkwhfromkey(o->key);
                if (kwh) {
                    // A known key that is not submittable is dropped silently, so a client cannot
                    // set entry fields that are not meant to come from a request. Keys unknown to
                    // the keyword table pass only with ALLOW_CUSTOM_OPTIONS_IN and a value that is
                    // not empty.
                    if (qrp_is_submittable(kwh)) qe_option_replace2(qe, o->key, v, len);
                } else if (custom && v && len > 0) {
                    qe_option_add_int_custom(qe, o->key, v, len);
                }
                break;
            }
        }
    }
    return 0;
}

// A report built from the entry's options, matched once more a second later when nothing
// matched at first.
void inject_with_retry(connectorchild_t *cc, QE *qe, int bufferedstatus) {
    for (int attempt = 0; attempt < 2; attempt++) {
        qeid_t id{};
        // A result other than 0 ends the attempts. After a first 0 the thread of this connection
        // sleeps for a second, so the client's next operation or batch frame waits as well; after
        // the second 0 the function gives up without telling its caller.
        if (inject_dlr(cc, qe, bufferedstatus, &id) != 0) return;
        if (attempt == 0) usleep(1000 * 1000);
    }
}

}  // namespace

extern "C" {

// Works on the entry, not on the request: MESSAGESTATE, ORIGID, NETWORK_ERROR and the addresses
// must already have been put there, which job_to_queue does through take_options and the address
// step before it gets here.
int inject_dlr(connectorchild_t *cc, QE *qe, int bufferedstatus, qeid_t *id) {
    dlrinfo_t *info = dlrinfo_create();
    info->network_error = qe_option_getint(qe, QRP_KEY_NETWORK_ERROR, 0);
    info->bufferedstatus = bufferedstatus;
    if (const char *err = qe_option_get(qe, QRP_KEY_MESSAGE_ERROR)) vbuf_append(&info->err, err);
    info->status = qrp_getstatus(nn(qe_option_get(qe, QRP_KEY_MESSAGESTATE)));
    if (const char *orig = qe_option_get(qe, QRP_KEY_ORIGID)) vbuf_append(&info->keyword, orig);
    std::string source = nn(qe_option_get(qe, QRP_KEY_SOURCEADDR));
    std::string dest = nn(qe_option_get(qe, QRP_KEY_DESTADDR));
    // An empty address is handed on as a null pointer, so a missing option and an empty one are
    // treated alike.
    return dlr_extract_and_send(cc, source.empty() ? nullptr : source.c_str(),
                                dest.empty() ? nullptr : dest.c_str(), info, id);
}

// The steps build on each other: type and credit, the entry, character set, message body,
// remaining options, addresses, validity, and last the plugin, which therefore sees the entry as
// it would be queued. Once the entry exists, a refusal must go through refuse() so that it is
// freed; only connector_handle_received takes it over.
int job_to_queue(connectorchild_t *cc, qrp_oh_t *request, qeid_t *id, int hexmessage,
                 vbuf_t *reason) {
    if (!cc || !request) return QRP_RC_BAD_DATA;
    connector_t *c = cc->connector;
    throttle_control_cc(cc);
    if (id) {
        // Cleared before the first check that can refuse, so a caller never reads a stale id after
        // a failure, nor after a delivery report, which gets no id here.
        id->i = 0;
        id->s[0] = 0;
    }
    int msgtype =
        qrp_oh_getint(request, QRP_KEY_MSGTYPE, c->default_msgtype > 0 ? c->default_msgtype : 1);
    // Delivery reports are exempt from the credit check. It comes before the entry is created, so
    // a refusal has nothing to free.
    if (msgtype != DLR_MSGTYPE_DLR) {
        int rc = access_checkcredit_for_pdus(cc, 1, nullptr);
        if (rc != 0) return rc;
    }
    QE *qe = connector_createqe(cc);
    if (!qe) return QRP_RC_BAD_DATA;
    auto refuse = [&](int rc) {
        qe_free(qe);
        return rc;
    };
    qe_option_replaceint(qe, QRP_KEY_MSGTYPE, msgtype);
    bool udhi = qrp_oh_getint(request, QRP_KEY_UDHI, 0) > 0;
    // The flag has done its work once it is in udhi; removing it from the request keeps
    // take_options from treating it as an option of the entry.
    if (udhi) qrp_option_delete(request, QRP_KEY_UDHI);

    int charcode = 0;
    if (const char *cs = qrp_oh_get(request, QRP_KEY_CHARCODE))
        charcode = connector_parse_charcode(c, "CHARCODE", cs);
    // A missing or unrecognised CHARCODE falls back to the connector's default for incoming text.
    // If that is unset too the value is 0, and the entry gets no character set option from here.
    if (charcode <= 0)
        charcode = c->default_charcode_text_in != CONNECTOR_UNSET ? c->default_charcode_text_in : 0;
    if (charcode > 0) {
        qe_option_replaceint(qe, QRP_KEY_CHARCODE, charcode);
        qe_option_replaceint(qe, QRP_KEY_ORIGINAL_CHARCODE, charcode);
    }
    CLOG(cc, XLOG_DEBUG2, "%s: %s got charcode %d\n", __func__, ccname(cc), charcode);

    bool has_text = false;
    int mms_vp = CONNECTOR_UNSET;
    if (qrp_option_t *m = qrp_option_get0(request, QRP_KEY_MESSAGE)) {
        std::string bytes;
        if (hexmessage) {
            if (!hex_value(m, bytes)) return refuse(QRP_RC_BAD_DATA);
        } else {
            int len = 0;
            const char *v = qrp_option_get2(m, &len);
            bytes.assign(v ? v : "", v ? size_t(len) : 0);
        }
        if (msgtype == 7) {
            int status = 0;
            vbuf_t statustext;
            vbuf_init0(&statustext);
            mms_t *mms = mms_decode(qe, reinterpret_cast<const unsigned char *>(bytes.data()),
                                    int(bytes.size()), &status, &statustext);
            if (!mms) {
                CLOG(cc, XLOG_INFO, "%s: %s MMS Parse Error %d: %s\n", __func__, ccname(cc), status,
                     vbuf_tostring(&statustext));
                vbuf_freeptr(&statustext);
                return refuse(QRP_RC_BAD_DATA);
            }
            vbuf_freeptr(&statustext);
            mms_vp = qe_option_getint(qe, QRP_KEY_VP, CONNECTOR_UNSET);
            mms_destroy(mms);
            has_text = true;
        } else {
            int consumed = 0;
            // With UDHI the header sits at the front of MESSAGE and consumed says how many bytes
            // it took: of 20 bytes with 6 consumed, the text is the last 14. The check against the
            // size keeps the remaining length from going negative. Without UDHI consumed stays 0
            // and the whole value is text.
            if (udhi) {
                if (qe_update_udh(qe, bytes.data(), &consumed, int(bytes.size()), 0) != 0 ||
                    !qe->udh || consumed > int(bytes.size()))
                    return refuse(QRP_RC_BAD_UDH);
            }
            has_text = connector_formatmessage_in(cc, qe, bytes.data() + consumed,
                                                  int(bytes.size()) - consumed) > 0;
        }
    }
    int rc = take_options(cc, request, qe, msgtype, hexmessage);
    if (rc != 0) return refuse(rc);

    vbuf_t source, dest;
    vbuf_init0(&source);
    vbuf_init0(&dest);
    vbuf_append(&source, nn(qrp_oh_get(request, QRP_KEY_SOURCEADDR)));
    vbuf_append(&dest, nn(qrp_oh_get(request, QRP_KEY_DESTADDR)));
    int forced = 0;
    // When the connector forces the addresses, the client's TON and NPI for the source no longer
    // describe the address in use, so -1 is passed for them, the same value as for a request
    // without these options. The destination's are taken from the request either way.
    rc = connector_setaddresses_forced(cc, qe, &source, &dest, &forced);
    vbuf_freeptr(&source);
    vbuf_freeptr(&dest);
    if (rc != 0) return refuse(rc);
    connector_setaddrton(c, qe, ADDRESSINFO_SOURCE, ADDRESSINFO_IN,
                         forced ? -1 : qrp_oh_getint(request, QRP_KEY_SOURCEADDRTON, -1));
    connector_setaddrnpi(c, qe, ADDRESSINFO_SOURCE, ADDRESSINFO_IN,
                         forced ? -1 : qrp_oh_getint(request, QRP_KEY_SOURCEADDRNPI, -1));
    connector_setaddrton(c, qe, ADDRESSINFO_DEST, ADDRESSINFO_IN,
                         qrp_oh_getint(request, QRP_KEY_DESTADDRTON, -1));
    connector_setaddrnpi(c, qe, ADDRESSINFO_DEST, ADDRESSINFO_IN,
                         qrp_oh_getint(request, QRP_KEY_DESTADDRNPI, -1));

    // A delivery report may come without text. For other types has_text is also false when the
    // request has no MESSAGE at all, so the connector flag refuses that case too.
    if (msgtype != DLR_MSGTYPE_DLR && !has_text &&
        (connector_getflags(c, CONNECTOR_FLAGS1) & CONNECTOR_FLAG_REJECT_EMPTY))
        return refuse(QRP_RC_BAD_DATA);
    // The request's own VP wins; the one found while decoding the body is used only when the
    // request has none.
    int vp = qrp_oh_getint(request, QRP_KEY_VP, CONNECTOR_UNSET);
    if (vp == CONNECTOR_UNSET) vp = mms_vp;
    connector_checkvp(cc, qe, vp);

    rc = connector_plugin(cc, 1, qe, nullptr);
    // A negative plugin result is turned into QRP_RC_DENIED, since result codes sent to the client
    // are not negative; a positive one reaches the client unchanged.
    if (rc != 0) return refuse(rc < 0 ? QRP_RC_DENIED : rc);

    if (msgtype == 7) {
        // MMS submission over QRP waits for the MMS intake; until then it fails plainly.
        return refuse(QRP_RC_MMS_FAILED);
    }
    if (msgtype == DLR_MSGTYPE_DLR) {
        if (connector_getflags(c, CONNECTOR_FLAGS2) & CONNECTOR_FLAG2_ALLOW_INJECT_DLR)
            inject_with_retry(cc, qe, qrp_oh_getint(request, QRP_KEY_BUFFEREDSTATUS, -1));
        else
            CLOG(cc, XLOG_INFO,
                 "%s: %s injecting delivery report not allowed (consider using "
                 "ALLOW_INJECT_DLR)\n",
                 __func__, ccname(cc));
        // A report never enters the queue, so its entry is freed here. The result is 0 and the id
        // stays empty, which qrp_handle_send_message shows to the client as ID "0".
        qe_free(qe);
        return 0;
    }
    // A caller such as the batch loop may pass no id, but the engine is still given a place to
    // write one. The entry must not be used or freed after this call.
    qeid_t own{};
    return connector_handle_received(cc, qe, id ? id : &own, reason);
}

// qrp_server calls this directly and not through its table of operations, so the logon check has
// to be made here. A refusal answers the client and leaves the connection open, unlike BEGINBATCH,
// which ends the session.
void qrp_handle_send_message(connectorthread_t *ct, vbuf_t *proftext, qrp_oh_t *request) {
    connectorchild_t *cc = ct->cc;
    const int reply = QRP_OP_SENDMESSAGE + QRP_OP_REPLY;
    if (!ct->username || vbuf_length(ct->username) == 0) {
        qrp_post_operation(cc, reply, nullptr, QRP_RC_DENIED);
        return;
    }
    // Tested before job_to_queue, so a full queue is answered without pacing, a credit check or
    // building an entry.
    if (connectors_totalqueuesizeexceeded(cc->connector, ct)) {
        qrp_post_operation(cc, reply, nullptr, QRP_RC_QUEUE_FULL);
        return;
    }
    qeid_t id{};
    vbuf_t reason;
    vbuf_init0(&reason);
    int rc = job_to_queue(cc, request, &id, 1, &reason);
    qrp_oh_t oh;
    qrp_oh_init(&oh, 3);
    qrp_option_addint(&oh, QRP_KEY_RETCODE, rc);
    if (rc == 0) {
        qrp_option_add(&oh, QRP_KEY_ID, id.s[0] ? id.s : "0");
        if (proftext) {
            vbuf_append(proftext, " with message ");
            vbuf_append(proftext, id.s[0] ? id.s : "0");
        }
    } else if (reason.len > 0) {
        qrp_option_addbuf(&oh, QRP_KEY_REASONTEXT, &reason);
    }
    qrp_add_credits(cc, &oh);
    qrp_post_operation(cc, reply, &oh, rc);
    qrp_oh_destroy(&oh);
    vbuf_freeptr(&reason);
}

// Reads byte by byte and switches between two states: outside a frame it waits for STX, inside it
// collects up to ETX and submits the result. A message that fails does not stop the batch, and the
// client gets one reply for all of them at the end.
void qrp_process_batch(connectorchild_t *cc) {
    int maxline = 0, maxoptions = 0, maxframe = 0;
    qrp_get_limits(&maxline, &maxoptions, &maxframe);
    int first_failure = 0;
    vbuf_t frame;
    vbuf_init0(&frame);
    bool in_frame = false;
    int lines = 0, linelen = 0;
    // One deadline serves the reads until it passes: bytes already buffered are taken at once,
    // and only a second without any ends a read. Each such second (and each frame) passes the
    // instance's check point, so that a refresh does not wait for a client streaming a batch;
    // thirty seconds without a byte end the batch.
    time_t last_byte = get_timing_secs(nullptr);
    bool got_bytes = false;
    deadline_t step;
    deadline_init(10, &step);
    for (;;) {
        if (cc_getflags(cc) & CC_FLAG_TERMINATE) break;
        unsigned char ch = 0;
        int r = cc->FD ? xbreadt(cc->FD, &ch, 1, &step) : -2;
        // Any other negative result means that the deadline passed without a byte, which is
        // handled below and does not end the connection.
        if (r == 0 || r == -2) break;  // the connection ended
        if (r < 0) {
            time_t now = get_timing_secs(nullptr);
            // The clock is read only when a step ends, not for each byte. If bytes arrive during a
            // step that ends at second 1 and nothing follows, last_byte is 1 and the batch ends at
            // the step that finds second 31. A frame half received stays in the buffer across
            // these steps.
            if (got_bytes) last_byte = now;
            got_bytes = false;
            if (now - last_byte >= 30) break;
            connector_checkrefresh(cc, 0);
            deadline_init(10, &step);
            continue;
        }
        got_bytes = true;
        if (!in_frame) {
            // Bytes between frames, such as line ends, are skipped. The STX itself is not stored,
            // and a second one inside a frame is kept as data.
            if (ch != QRP_STX) continue;
            in_frame = true;
            lines = linelen = 0;
            vbuf_init(&frame);
            continue;
        }
        vbuf_appendbyte(&frame, static_cast<char>(ch));
        if (ch == '\n') {
            lines++;
            linelen = 0;
        } else {
            linelen++;
        }
        // Tested as soon as four bytes are in, since ENDBATCH is recognised by its number alone
        // and must not be submitted as a message.
        if (frame.len == 4 && memcmp(frame.ptr, "005", 3) == 0) break;  // ENDBATCH
        // A frame beyond the reader's limits ends the batch as bad data: nothing a client
        // sends may make the server hold unbounded memory.
        if (int64_t(frame.len) > int64_t(maxframe) || lines > maxoptions || linelen > maxline) {
            CLOG(cc, XLOG_WARNING, "%s: %s batch frame beyond the frame limits, batch ended\n",
                 __func__, ccname(cc));
            if (first_failure == 0) first_failure = QRP_RC_BAD_DATA;
            break;
        }
        // The ETX has already been appended, so qrp_process_chunk receives the frame without its
        // STX but with its ETX.
        if (ch != QRP_ETX) continue;
        in_frame = false;
        connector_checkrefresh(cc, 0);
        qrp_oh_t oh;
        qrp_oh_init(&oh, 16);
        int rc = qrp_process_chunk(&frame, &oh) == 0 ? job_to_queue(cc, &oh, nullptr, 1, nullptr)
                                                     : QRP_RC_BAD_DATA;
        qrp_oh_destroy(&oh);
        // Only the first failure is kept: messages that return 0, 11, 17 and 0 give a RETCODE of
        // 11, and the two that returned 0 stay accepted.
        if (rc != 0 && first_failure == 0) first_failure = rc;
    }
    vbuf_freeptr(&frame);
    // Reached however the loop ended, including a timeout or a lost connection. In the latter case
    // qrp_post_operation may report a failed write, which is ignored here because the session loop
    // finds the lost connection on its own.
    qrp_oh_t oh;
    qrp_oh_init(&oh, 2);
    qrp_option_addint(&oh, QRP_KEY_RETCODE, first_failure);
    qrp_add_credits(cc, &oh);
    qrp_post_operation(cc, QRP_OP_ENDBATCH + QRP_OP_REPLY, &oh, first_failure);
    qrp_oh_destroy(&oh);
}

}  // extern "C"
