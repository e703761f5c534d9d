// Get-name-by-address: the PTR lookup of the address's reverse name in the
// view (an IPv6 address under ip6.arpa, then once under ip6.int), the first
// target as the canonical name and up to 16 more as aliases.
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/event.h>
#include <omu/result.h>

#include <cstring>

#include "skiffd_p.h"

namespace {

// Turns a client's address into names with one or, for IPv6, at most two reverse lookups.
// ns_skiffdclient_processgnba decodes the address into client->na, resets the reply fields and
// calls start_byaddr, whose result arrives as an event in byaddr_done. That handler either starts
// the second lookup or fills client->gnba and answers. client->byaddr marks the running lookup and
// must be null before another begins, while client->options remembers which reverse tree is in
// use.
constexpr int kDebug = OMU_LOG_DEBUG(50);

void byaddr_done(omu_task_t *task, omu_event_t *event);

void start_byaddr(ns_skiffdclient_t *client) {
    ns_skiffdclientmgr_t *cm = client->clientmgr;
    INSIST(client->byaddr == nullptr);
    omu_result_t result = dns_byaddr_create(cm->mctx, &client->na, cm->view, client->options,
                                            cm->task, byaddr_done, client, &client->byaddr);
    if (result != OMU_R_SUCCESS) ns_skiffdclient_errorpktsend(client, SKIFF_R_FAILURE);
}

// A missing name and a missing PTR type, fresh or cached, both mean that the address has no name.
// byaddr_done reports these as not found and other errors as failure.
bool negative(omu_result_t result) {
    return result == DNS_R_NCACHENXDOMAIN || result == DNS_R_NCACHENXRRSET ||
           result == DNS_R_NXDOMAIN || result == DNS_R_NXRRSET;
}

void byaddr_done(omu_task_t *task, omu_event_t *event) {
    OMU_UNUSED(task);
    auto *client = static_cast<ns_skiffdclient_t *>(event->ev_arg);
    auto *bevent = reinterpret_cast<dns_byaddrevent_t *>(event);
    ns_skiffdclientmgr_t *cm = client->clientmgr;
    INSIST(event->ev_sender == client->byaddr);
    ns_skiffdclient_log(kDebug, "byaddr event result = %s", omu_result_totext(bevent->result));

    omu_result_t result = bevent->result;
    if (result != OMU_R_SUCCESS) {
        dns_byaddr_destroy(&client->byaddr);
        omu_event_free(&event);
        // Any failure of the first IPv6 lookup leads here, not only a negative answer. The option
        // bit, once set, blocks a third try, so the error the client sees comes from the second
        // lookup.
        if (client->na.family == AF_INET6 && (client->options & DNS_BYADDROPT_IPV6INT) == 0) {
            client->options |= DNS_BYADDROPT_IPV6INT;
            start_byaddr(client);
            return;
        }
        ns_skiffdclient_errorpktsend(client, negative(result) ? SKIFF_R_NOTFOUND : SKIFF_R_FAILURE);
        return;
    }

    unsigned int count = 0;
    // Names 0 to 16 are taken: 0 becomes the canonical name and 1 to 16 fill alias slots 0 to 15.
    // With 20 names the last 3 are left out.
    for (dns_name_t *name = OMU_LIST_HEAD(bevent->names);
         name != nullptr && count <= NS_SKIFFD_MAXALIASES;
         name = OMU_LIST_NEXT(name, link), count++) {
        char *text = nullptr;
        uint16_t len = 0;
        result = ns_skiffdclient_nametext(client, name, &text, &len);
        if (result != OMU_R_SUCCESS) break;
        ns_skiffdclient_log(kDebug, "found name '%.*s'", static_cast<int>(len), text);
        if (count == 0) {
            client->gnba.realname = text;
            client->gnba.realnamelen = len;
        } else {
            client->aliases[client->gnba.naliases] = text;
            client->aliaslen[client->gnba.naliases] = len;
            client->gnba.naliases++;
        }
    }
    // The names belong to the event, so it is freed only after the loop has turned them into text.
    dns_byaddr_destroy(&client->byaddr);
    omu_event_free(&event);
    // A successful lookup with an empty list leaves realname null and gives not found. A name that
    // could not be turned into text gives failure, not a partial reply.
    if (result != OMU_R_SUCCESS || client->gnba.realname == nullptr) {
        ns_skiffdclient_errorpktsend(client,
                                     result != OMU_R_SUCCESS ? SKIFF_R_FAILURE : SKIFF_R_NOTFOUND);
        return;
    }
    ns_skiffdclient_setreply(client, SKIFF_R_SUCCESS);
    skiff_buffer_t b;
    if (skiff_gnbaresponse_render(cm->skiffctx, &client->gnba, &client->pkt, &b) !=
        SKIFF_R_SUCCESS) {
        ns_skiffdclient_errorpktsend(client, SKIFF_R_FAILURE);
        return;
    }
    ns_skiffdclient_sendrendered(client, &b);
}

}  // namespace

void ns_skiffdclient_processgnba(ns_skiffdclient_t *client, skiff_buffer_t *b) {
    INSIST(client->state == NS_SKIFFDCLIENT_STATERECVDONE);
    INSIST(client->byaddr == nullptr);
    ns_skiffdclientmgr_t *cm = client->clientmgr;
    skiff_gnbarequest_t *req = nullptr;
    if (skiff_gnbarequest_parse(cm->skiffctx, b, &client->pkt, &req) != SKIFF_R_SUCCESS) {
        ns_skiffdclient_errorpktsend(client, SKIFF_R_FAILURE);
        return;
    }
    // Clears a bit left by an earlier request, which would skip the first reverse tree.
    client->options = 0;
    const skiff_addr_t *addr = &req->addr;
    // Family and length must agree before the fixed-size copies below; an IPv4 family with length
    // 16 is refused.
    if (addr->family == SKIFF_ADDRTYPE_V4FAMILY && addr->length == 4) {
        struct in_addr ina;
        memcpy(&ina, addr->address, 4);
        omu_netaddr_fromin(&client->na, &ina);
    } else if (addr->family == SKIFF_ADDRTYPE_V6FAMILY && addr->length == 16) {
        struct in6_addr ina6;
        memcpy(&ina6, addr->address, 16);
        omu_netaddr_fromin6(&client->na, &ina6);
    } else {
        skiff_gnbarequest_free(cm->skiffctx, &req);
        ns_skiffdclient_errorpktsend(client, SKIFF_R_FAILURE);
        return;
    }
    ns_skiffdclient_log(kDebug, "client %p looking for addrtype %08x", static_cast<void *>(client),
                        addr->family);
    skiff_gnbarequest_free(cm->skiffctx, &req);

    // The alias arrays also serve name requests, so old entries are cleared.
    for (unsigned int i = 0; i < NS_SKIFFD_MAXALIASES; i++) {
        client->aliases[i] = nullptr;
        client->aliaslen[i] = 0;
    }
    for (unsigned int i = 0; i < NS_SKIFFD_MAXADDRS; i++) {
        memset(&client->addrs[i], 0, sizeof(client->addrs[i]));
        client->addrs[i].link.prev = client->addrs[i].link.next = nullptr;
    }
    memset(&client->gnba, 0, sizeof(client->gnba));
    client->gnba.aliases = client->aliases;
    client->gnba.aliaslen = client->aliaslen;
    omu_buffer_init(&client->recv_buffer, client->buffer, NS_SKIFFD_BUFSIZE);
    start_byaddr(client);
}
