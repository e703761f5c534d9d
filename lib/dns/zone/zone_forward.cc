// Forwarding of dynamic updates from a secondary zone to its primaries: the
// received message goes unchanged over TCP to the masters in their
// configured order until one gives an answer the client can use.
//
// The request layer gives the copy it sends an id of its own, to match
// the answer to it; the update intake puts the client's id back on the
// answer it relays.
//
// Trust: the update leaves from our transfer source with the client's own
// bytes, its id and any signature; we add none. A primary that accepts
// updates because of our address therefore accepts them from every client
// that our "allow-update-forwarding" lets through. Primaries should demand
// the clients' own TSIG keys (which pass through untouched) rather than
// trust the forwarding server's address.
#include <dns/log.h>
#include <dns/message.h>
#include <dns/rcode.h>
#include <dns/request.h>
#include <dns/result.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/log.h>

#include <sys/socket.h>

#include "zone/zone_p.h"

namespace {

constexpr uint32_t DNS_FORWARD_MAGIC = OMU_MAGIC('F', 'o', 'r', 'w');
#define DNS_FORWARD_VALID(f) OMU_MAGIC_VALID(f, DNS_FORWARD_MAGIC)

// Response codes of a master's answer (RFC 1035, 2136).
constexpr dns_rcode_t RCODE_NOERROR = 0, RCODE_NXDOMAIN = 3, RCODE_REFUSED = 5,
                      RCODE_YXDOMAIN = 6, RCODE_YXRRSET = 7, RCODE_NXRRSET = 8,
                      RCODE_NOTAUTH = 9, RCODE_NOTZONE = 10;

// How long one master has to answer, in seconds.
constexpr unsigned int FORWARD_TIMEOUT = 15;

struct dns_forward {
    unsigned int magic;               // DNS_FORWARD_MAGIC; cleared when destroyed
    omu_mem_t *mctx;                  // the zone's, attached once the record is complete
    dns_zone_t *zone;                 // internal reference
    omu_buffer_t *msgbuf;             // the update exactly as received
    dns_request_t *request;           // the request to the master being tried, or null
    omu_uint32_t which;               // index of that master in the zone's masters
    omu_sockaddr_t addr;              // its address
    dns_updatecallback_t callback;    // (callback_arg, result, answer)
    void *callback_arg;
};
typedef struct dns_forward dns_forward_t;

void forward_callback(omu_task_t *task, omu_event_t *event);

void forward_destroy(dns_forward_t *forward) {
    forward->magic = 0;
    if (forward->request != nullptr) dns_request_destroy(&forward->request);
    if (forward->msgbuf != nullptr) omu_buffer_free(&forward->msgbuf);
    // The zone reference goes last: it may be what keeps the zone's
    // memory context alive.
    omu_mem_t *mctx = forward->mctx;
    dns_zone_t *zone = forward->zone;
    forward->zone = nullptr;
    if (mctx != nullptr) {
        omu_mem_putanddetach(&forward->mctx, forward, sizeof(*forward));
    }
    if (zone != nullptr) dns_zone_idetach(&zone);
}

omu_result_t sendtomaster(dns_forward_t *forward) {
    dns_zone_t *zone = forward->zone;
    omu_result_t result;
    omu_sockaddr_t src;

    LOCK_ZONE(zone);
    if (forward->which >= zone->masterscnt) {
        UNLOCK_ZONE(zone);
        return OMU_R_NOMORE;
    }
    if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_EXITING) || zone->task == nullptr ||
        zone->view == nullptr || zone->view->requestmgr == nullptr) {
        UNLOCK_ZONE(zone);
        return OMU_R_CANCELED;
    }
    forward->addr = zone->masters[forward->which];
    switch (omu_sockaddr_pf(&forward->addr)) {
        case PF_INET:
            src = zone->xfrsource4;
            break;
        case PF_INET6:
            src = zone->xfrsource6;
            break;
        default:
            UNLOCK_ZONE(zone);
            return OMU_R_NOTIMPLEMENTED;
    }
    result = dns_request_createraw(zone->view->requestmgr, forward->msgbuf, &src, &forward->addr,
                                   DNS_REQUESTOPT_TCP, FORWARD_TIMEOUT, zone->task,
                                   forward_callback, forward, &forward->request);
    UNLOCK_ZONE(zone);
    return result;
}

void forward_callback(omu_task_t *task, omu_event_t *event) {
    (void)task;
    auto *revent = reinterpret_cast<dns_requestevent_t *>(event);
    auto *forward = static_cast<dns_forward_t *>(event->ev_arg);
    INSIST(DNS_FORWARD_VALID(forward));
    dns_zone_t *zone = forward->zone;
    INSIST(DNS_ZONE_VALID(zone));

    // sendtomaster stores the request under the zone lock, perhaps on the
    // caller's thread after this completion was already on its way.
    LOCK_ZONE(zone);
    INSIST(forward->request == revent->request);
    UNLOCK_ZONE(zone);

    zone_debuglog(zone, "forward_callback", 1, "enter");
    char master[64];
    omu_sockaddr_format(&forward->addr, master, sizeof(master));

    dns_message_t *msg = nullptr;
    omu_result_t result = revent->result;
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_INFO, "could not forward dynamic update to %s: %s", master,
                     omu_result_totext(result));
        goto next_master;
    }

    result = dns_message_create(zone->mctx, DNS_MESSAGE_INTENTPARSE, &msg);
    if (result != OMU_R_SUCCESS) goto next_master;
    result = dns_request_getresponse(revent->request, msg,
                                     DNS_MESSAGEPARSE_PRESERVEORDER | DNS_MESSAGEPARSE_CLONEBUFFER);
    if (result != OMU_R_SUCCESS) goto next_master;

    switch (msg->rcode) {
        // These are the primary's verdict on the update itself: the
        // client gets it, and no other master is asked.
        case RCODE_NOERROR:
        case RCODE_NXDOMAIN:
        case RCODE_REFUSED:
        case RCODE_YXDOMAIN:
        case RCODE_YXRRSET:
        case RCODE_NXRRSET:
            (forward->callback)(forward->callback_arg, OMU_R_SUCCESS, msg);
            dns_request_destroy(&forward->request);
            forward_destroy(forward);
            omu_event_free(&event);
            return;

        // The master does not serve the zone: worth a warning, since the
        // configuration points at it.
        case RCODE_NOTAUTH:
        case RCODE_NOTZONE: {
            char rcode[128];
            omu_buffer_t rb;
            omu_buffer_init(&rb, rcode, sizeof(rcode));
            (void)dns_rcode_totext(msg->rcode, &rb);
            dns_zone_log(zone, OMU_LOG_WARNING,
                         "forwarding dynamic update: unexpected response: master %s returned: %.*s",
                         master, static_cast<int>(omu_buffer_usedlength(&rb)), rcode);
            goto next_master;
        }

        // FORMERR, SERVFAIL, NOTIMP and the rest: this master could not
        // decide; another may.
        default:
            goto next_master;
    }

next_master:
    if (msg != nullptr) dns_message_destroy(&msg);
    omu_event_free(&event);
    forward->which++;
    dns_request_destroy(&forward->request);
    result = sendtomaster(forward);
    if (result != OMU_R_SUCCESS) {
        zone_debuglog(zone, "forward_callback", 3, "exhausted dynamic update forwarder list");
        (forward->callback)(forward->callback_arg, result, nullptr);
        forward_destroy(forward);
    }
}

}  // namespace

omu_result_t dns_zone_forwardupdate(dns_zone_t *zone, dns_message_t *msg,
                                    dns_updatecallback_t callback, void *callback_arg) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(msg != nullptr);
    REQUIRE(callback != nullptr);

    auto *forward = static_cast<dns_forward_t *>(omu_mem_get(zone->mctx, sizeof(dns_forward_t)));
    if (forward == nullptr) return OMU_R_NOMEMORY;
    forward->request = nullptr;
    forward->zone = nullptr;
    forward->msgbuf = nullptr;
    forward->which = 0;
    forward->mctx = nullptr;
    forward->callback = callback;
    forward->callback_arg = callback_arg;
    forward->magic = DNS_FORWARD_MAGIC;

    omu_result_t result;
    omu_region_t *mr = dns_message_getrawmessage(msg);
    if (mr == nullptr || mr->base == nullptr || mr->length == 0) {
        result = OMU_R_UNEXPECTEDEND;
        goto cleanup;
    }
    result = omu_buffer_allocate(zone->mctx, &forward->msgbuf, mr->length);
    if (result != OMU_R_SUCCESS) goto cleanup;
    result = omu_buffer_copyregion(forward->msgbuf, mr);
    if (result != OMU_R_SUCCESS) goto cleanup;

    omu_mem_attach(zone->mctx, &forward->mctx);
    dns_zone_iattach(zone, &forward->zone);
    result = sendtomaster(forward);

cleanup:
    if (result != OMU_R_SUCCESS) {
        if (forward->mctx == nullptr) {
            // Not complete yet: no context reference to drop.
            forward->magic = 0;
            if (forward->msgbuf != nullptr) omu_buffer_free(&forward->msgbuf);
            omu_mem_put(zone->mctx, forward, sizeof(*forward));
        } else {
            forward_destroy(forward);
        }
    }
    return result;
}
