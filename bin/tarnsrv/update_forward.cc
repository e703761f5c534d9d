// Forwarding of updates from a secondary zone to its primaries: the request
// goes, as it arrived and with its signature, through the zone to its
// masters on the zone's task, and the primary's answer comes back to the
// client's task and is relayed with the client's message id.
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/zone.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/task.h>
#include <omu/util.h>
#include <tarnsrv/client.h>
#include <tarnsrv/stats.h>

#include "update_p.h"

namespace {

// Counts a forwarding statistic in the server's counters and, when the
// zone keeps request statistics, in the zone's.
void count(dns_zone_t *zone, dns_nsstatscounter_t counter) {
    ns_stats_increment(counter, zone != nullptr ? dns_zone_getrequeststats(zone) : nullptr);
}

void forward_done(omu_task_t *task, omu_event_t *event);
void forward_fail(omu_task_t *task, omu_event_t *event);

// Back to the client's task with the outcome's action.
void to_client(update_event_t *uev, omu_taskaction_t action) {
    auto *client = static_cast<ns_client_t *>(uev->common.ev_arg);
    uev->common.ev_type = DNS_EVENT_UPDATEDONE;
    uev->common.ev_action = action;
    uev->common.ev_sender = uev->zone;
    omu_event_t *event = &uev->common;
    omu_task_send(client->task, &event);
}

void forward_callback(void *arg, omu_result_t result, dns_message_t *answer) {
    auto *uev = static_cast<update_event_t *>(arg);
    dns_zone_t *zone = uev->zone;
    uev->zone = nullptr;
    if (result != OMU_R_SUCCESS) {
        INSIST(answer == nullptr);
        uev->result = result;
        count(zone, dns_nsstatscounter_updatefwdfail);
        to_client(uev, forward_fail);
    } else {
        uev->answer = answer;
        count(zone, dns_nsstatscounter_updaterespfwd);
        to_client(uev, forward_done);
    }
    dns_zone_detach(&zone);
}

void forward_action(omu_task_t *task, omu_event_t *event) {
    auto *uev = reinterpret_cast<update_event_t *>(event);
    auto *client = static_cast<ns_client_t *>(event->ev_arg);
    omu_result_t result = dns_zone_forwardupdate(uev->zone, client->message, forward_callback, uev);
    if (result != OMU_R_SUCCESS) {
        dns_zone_t *zone = uev->zone;
        uev->zone = nullptr;
        uev->result = result;
        count(zone, dns_nsstatscounter_updatefwdfail);
        to_client(uev, forward_fail);
        dns_zone_detach(&zone);
    } else {
        count(uev->zone, dns_nsstatscounter_updatereqfwd);
    }
    omu_task_detach(&task);
}

// The largest datagram the client's send path will carry to this client.
unsigned int udp_room(ns_client_t *client) {
    return client->udpsize < NS_CLIENT_SEND_BUFSIZE ? client->udpsize : NS_CLIENT_SEND_BUFSIZE;
}

// Turns the client's update into the header and zone section of its
// answer, with TC and the primary's response code. An UPDATE's reply
// keeps no section of its own, so the zone section is put back by hand.
omu_result_t truncated_reply(ns_client_t *client, dns_rcode_t rcode) {
    dns_message_t *request = client->message;
    dns_name_t *zname = nullptr;
    omu_result_t result = dns_message_firstname(request, DNS_SECTION_ZONE);
    if (result != OMU_R_SUCCESS) return result;
    dns_message_currentname(request, DNS_SECTION_ZONE, &zname);
    dns_rdataset_t *zrds = OMU_LIST_HEAD(zname->list);
    if (zrds == nullptr) return DNS_R_FORMERR;
    dns_rdataclass_t zclass = zrds->rdclass;
    dns_rdatatype_t ztype = zrds->type;
    omu_buffer_t *copy = nullptr;
    result = omu_buffer_allocate(request->mctx, &copy, zname->length);
    if (result != OMU_R_SUCCESS) return result;
    omu_buffer_putmem(copy, zname->ndata, zname->length);

    result = dns_message_reply(request, false);
    if (result != OMU_R_SUCCESS) {
        omu_buffer_free(&copy);
        return result;
    }
    dns_name_t *qname = nullptr;
    dns_rdataset_t *qrds = nullptr;
    result = dns_message_gettempname(request, &qname);
    if (result == OMU_R_SUCCESS) result = dns_message_gettemprdataset(request, &qrds);
    if (result != OMU_R_SUCCESS) {
        if (qname != nullptr) dns_message_puttempname(request, &qname);
        omu_buffer_free(&copy);
        return result;
    }
    omu_region_t r;
    omu_buffer_usedregion(copy, &r);
    dns_name_init(qname, nullptr);
    dns_name_fromregion(qname, &r);
    dns_message_takebuffer(request, &copy);
    dns_rdataset_makequestion(qrds, zclass, ztype);
    OMU_LIST_APPEND(qname->list, qrds, link);
    dns_message_addname(request, qname, DNS_SECTION_ZONE);
    request->rcode = rcode;
    request->flags |= DNS_MESSAGEFLAG_TC;
    return OMU_R_SUCCESS;
}

void forward_done(omu_task_t *task, omu_event_t *event) {
    auto *uev = reinterpret_cast<update_event_t *>(event);
    auto *client = static_cast<ns_client_t *>(event->ev_arg);
    OMU_UNUSED(task);
    INSIST(client->nupdates > 0);
    client->nupdates--;
    omu_region_t *raw = dns_message_getrawmessage(uev->answer);
    if ((client->attributes & NS_CLIENTATTR_TCP) == 0 && raw->length > udp_room(client)) {
        // Relayed raw, an answer larger than the client's UDP size could
        // not go out at all and the client would wait in vain: give it the
        // header and question with TC, and it asks again over TCP.
        omu_result_t result = truncated_reply(client, uev->answer->rcode);
        if (result == OMU_R_SUCCESS)
            ns_client_send(client);
        else
            ns_client_next(client, result);
    } else {
        ns_client_sendraw(client, uev->answer);
    }
    dns_message_destroy(&uev->answer);
    omu_event_free(&event);
    ns_client_detach(&client);
}

void forward_fail(omu_task_t *task, omu_event_t *event) {
    auto *client = static_cast<ns_client_t *>(event->ev_arg);
    OMU_UNUSED(task);
    INSIST(client->nupdates > 0);
    client->nupdates--;
    ns_client_error(client, DNS_R_SERVFAIL);
    omu_event_free(&event);
    ns_client_detach(&client);
}

}  // namespace

omu_result_t send_forward_event(ns_client_t *client, dns_zone_t *zone) {
    REQUIRE(NS_CLIENT_VALID(client));
    auto *uev = reinterpret_cast<update_event_t *>(omu_event_allocate(
        client->mctx, client, DNS_EVENT_UPDATE, forward_action, nullptr, sizeof(update_event_t)));
    if (uev == nullptr) return OMU_R_NOMEMORY;
    uev->zone = zone;
    uev->result = OMU_R_SUCCESS;
    uev->answer = nullptr;
    ns_client_t *evclient = nullptr;
    ns_client_attach(client, &evclient);
    uev->common.ev_arg = evclient;
    INSIST(client->nupdates == 0);
    client->nupdates++;
    omu_task_t *zonetask = nullptr;
    dns_zone_gettask(zone, &zonetask);  // released by forward_action
    omu_event_t *event = &uev->common;
    omu_task_send(zonetask, &event);
    return OMU_R_SUCCESS;
}
