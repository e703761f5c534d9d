// Get-addresses-by-name: the search list over the asked name, address
// finds of the view's address database per family, the aliases met on the
// way, at most 64 addresses ordered by the view's sortlist for the client.
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/event.h>
#include <omu/result.h>
#include <tarnsrv/sortlist.h>

#include <algorithm>
#include <cstring>

#include "skiffd_p.h"

namespace {

// Walks one client object through address finds until a reply is rendered or an error is sent.
// ns_skiffdclient_processgabn sets up the search context; start_find takes one candidate name from
// it and hands it to restart_find. A find either completes at once and leads to generate_reply, or
// leaves an event for process_gabn_finddone, which restarts, replies or fails. When no address
// turned up, generate_reply goes back to start_find with the next candidate. The pointers
// client->find, v4find and v6find may share one object, so ownership is settled before a find is
// destroyed.
constexpr int kDebug = OMU_LOG_DEBUG(50);

void process_gabn_finddone(omu_task_t *task, omu_event_t *event);
void generate_reply(ns_skiffdclient_t *client);

// Gives up client->find without freeing a find that a family slot still holds. If v4find or v6find
// points to the same object, only the extra pointer is cleared; otherwise the find is destroyed
// here.
void destroy_or_forget(ns_skiffdclient_t *client) {
    if (client->find == nullptr) return;
    if (client->find == client->v4find || client->find == client->v6find)
        client->find = nullptr;
    else
        dns_adb_destroyfind(&client->find);
}

// Releases the finds kept for both families. When one find serves both, v6find is cleared first so
// that the object is destroyed once, through v4find. client->find is not touched, so callers deal
// with it beforehand.
void cleanup_gabn(ns_skiffdclient_t *client) {
    ns_skiffdclient_log(kDebug, "cleaning up client %p", static_cast<void *>(client));
    if (client->v6find != nullptr) {
        if (client->v6find == client->v4find)
            client->v6find = nullptr;
        else
            dns_adb_destroyfind(&client->v6find);
    }
    if (client->v4find != nullptr) dns_adb_destroyfind(&client->v4find);
}

// Resets the reply fields for one candidate name. The finds are not released here, so
// generate_reply calls cleanup_gabn before it starts over.
void init_gabn(ns_skiffdclient_t *client) {
    for (unsigned int i = 0; i < NS_SKIFFD_MAXALIASES; i++) {
        client->aliases[i] = nullptr;
        client->aliaslen[i] = 0;
    }
    for (unsigned int i = 0; i < NS_SKIFFD_MAXADDRS; i++) {
        skiff_addr_t *a = &client->addrs[i];
        memset(a, 0, sizeof(*a));
        a->link.prev = a->link.next = nullptr;
    }
    memset(&client->gabn, 0, sizeof(client->gabn));
    client->gabn.aliases = client->aliases;
    client->gabn.aliaslen = client->aliaslen;
    // Rewinds the text space, so names written for an earlier candidate take no room from this
    // one.
    omu_buffer_init(&client->recv_buffer, client->buffer, NS_SKIFFD_BUFSIZE);
}

omu_result_t store_realname(ns_skiffdclient_t *client) {
    char *text = nullptr;
    uint16_t len = 0;
    omu_result_t result =
        ns_skiffdclient_nametext(client, dns_fixedname_name(&client->target_name), &text, &len);
    if (result != OMU_R_SUCCESS) return result;
    client->gabn.realname = text;
    client->gabn.realnamelen = len;
    return OMU_R_SUCCESS;
}

// The previous canonical name becomes an alias (the first 16 are kept) and
// the alias target the new canonical name.
omu_result_t add_alias(ns_skiffdclient_t *client) {
    // Saved first because store_realname overwrites both fields. If a leads to b and b to c, the
    // first call files a and the second files b, leaving c as realname and a, b as aliases.
    char *oldname = client->gabn.realname;
    uint16_t oldlen = client->gabn.realnamelen;
    omu_result_t result = store_realname(client);
    if (result != OMU_R_SUCCESS) return result;
    if (client->gabn.naliases < NS_SKIFFD_MAXALIASES) {
        client->aliases[client->gabn.naliases] = oldname;
        client->aliaslen[client->gabn.naliases] = oldlen;
        client->gabn.naliases++;
    }
    return OMU_R_SUCCESS;
}

// Looks up the wanted families that have no find yet and follows aliases in the loop. It returns
// with an event pending or with the client already answered, so callers send nothing after it.
void restart_find(ns_skiffdclient_t *client) {
    ns_skiffdclientmgr_t *cm = client->clientmgr;
    ns_skiffdclient_log(kDebug, "starting find for client %p", static_cast<void *>(client));
    unsigned int options = DNS_ADBFIND_WANTEVENT | DNS_ADBFIND_RETURNLAME;
    if ((client->find_wanted & SKIFF_ADDRTYPE_V4) != 0 && client->v4find == nullptr)
        options |= DNS_ADBFIND_INET;
    if ((client->find_wanted & SKIFF_ADDRTYPE_V6) != 0 && client->v6find == nullptr)
        options |= DNS_ADBFIND_INET6;

    omu_result_t result;
    for (;;) {
        INSIST(client->find == nullptr);
        if (cm->view->adb == nullptr) {
            result = OMU_R_SHUTTINGDOWN;
            break;
        }
        // The alias target gets a name of its own: the database reads the
        // asked name while it writes the target.
        dns_fixedname_t alias;
        dns_name_t *aliasname = dns_fixedname_initname(&alias);
        result = dns_adb_createfind(cm->view->adb, cm->task, process_gabn_finddone, client,
                                    dns_fixedname_name(&client->target_name), dns_rootname, 0,
                                    options, 0, aliasname, cm->view->dstport, &client->find);
        if (result != DNS_R_ALIAS) break;
        ns_skiffdclient_log(kDebug, "found alias, restarting query");
        // This find belongs to the old name and has to go before the next pass, which insists that
        // client->find is null.
        dns_adb_destroyfind(&client->find);
        // A family already held was found under the old name too, so both slots are emptied and
        // the options below ask for every wanted family again.
        cleanup_gabn(client);
        dns_name_t *target = dns_fixedname_initname(&client->target_name);
        result = dns_name_copy(aliasname, target, nullptr);
        if (result == OMU_R_SUCCESS) result = add_alias(client);
        if (result != OMU_R_SUCCESS) {
            // A chain (or loop) of aliases ends when its texts fill the
            // client's buffer.
            ns_skiffdclient_log(kDebug, "out of buffer space adding alias");
            ns_skiffdclient_errorpktsend(client, SKIFF_R_FAILURE);
            return;
        }
        options = DNS_ADBFIND_WANTEVENT | DNS_ADBFIND_RETURNLAME;
        if ((client->find_wanted & SKIFF_ADDRTYPE_V4) != 0) options |= DNS_ADBFIND_INET;
        if ((client->find_wanted & SKIFF_ADDRTYPE_V6) != 0) options |= DNS_ADBFIND_INET6;
    }

    ns_skiffdclient_log(kDebug, "find returned %d (%s)", result, omu_result_totext(result));
    if (result != OMU_R_SUCCESS) {
        if (client->find != nullptr) dns_adb_destroyfind(&client->find);
        cleanup_gabn(client);
        ns_skiffdclient_errorpktsend(client, SKIFF_R_FAILURE);
        return;
    }

    dns_adbfind_t *find = client->find;
    // A family with no query pending is finished, even if the find has no address for it. With
    // both wanted and only IPv6 pending, v4find takes the find now and v6find stays null until the
    // event.
    if ((client->find_wanted & SKIFF_ADDRTYPE_V4) != 0 && client->v4find == nullptr &&
        (find->query_pending & DNS_ADBFIND_INET) == 0) {
        ns_skiffdclient_log(kDebug, "client %p ipv4 satisfied by find %p",
                            static_cast<void *>(client), static_cast<void *>(find));
        client->v4find = find;
    }
    if ((client->find_wanted & SKIFF_ADDRTYPE_V6) != 0 && client->v6find == nullptr &&
        (find->query_pending & DNS_ADBFIND_INET6) == 0) {
        ns_skiffdclient_log(kDebug, "client %p ipv6 satisfied by find %p",
                            static_cast<void *>(client), static_cast<void *>(find));
        client->v6find = find;
    }
    if ((find->options & DNS_ADBFIND_WANTEVENT) != 0) {
        ns_skiffdclient_log(kDebug, "event will be sent");
        // The flag still set in find->options means an event is to come, so at least one slot must
        // be open to take its result.
        INSIST(client->v4find == nullptr || client->v6find == nullptr);
        return;
    }
    ns_skiffdclient_log(kDebug, "no event will be sent");
    destroy_or_forget(client);
    generate_reply(client);
}

// An error return means that no find was started and the caller must answer. Success also covers a
// restart_find that has already sent an error, so the caller must not answer again.
omu_result_t start_find(ns_skiffdclient_t *client) {
    init_gabn(client);
    dns_name_t *target = dns_fixedname_initname(&client->target_name);
    omu_result_t result = ns_skiffsearchctx_current(&client->searchctx, target);
    if (result != OMU_R_SUCCESS) return result;
    result = store_realname(client);
    if (result != OMU_R_SUCCESS) return result;
    restart_find(client);
    return OMU_R_SUCCESS;
}

// Takes up client->find when its event arrives. On no more addresses the open slots take the find
// as it is and the reply is built; on more addresses the missing families are asked for again; any
// other type ends the request with an error.
void process_gabn_finddone(omu_task_t *task, omu_event_t *event) {
    auto *client = static_cast<ns_skiffdclient_t *>(event->ev_arg);
    ns_skiffdclient_log(kDebug, "find done for task %p, client %p", static_cast<void *>(task),
                        static_cast<void *>(client));
    omu_eventtype_t type = event->ev_type;
    omu_event_free(&event);

    if (type == DNS_EVENT_ADBNOMOREADDRESSES) {
        bool kept = false;
        if ((client->find_wanted & SKIFF_ADDRTYPE_V4) != 0 && client->v4find == nullptr) {
            client->v4find = client->find;
            kept = true;
        }
        if ((client->find_wanted & SKIFF_ADDRTYPE_V6) != 0 && client->v6find == nullptr) {
            client->v6find = client->find;
            kept = true;
        }
        if (!kept && client->find != client->v4find && client->find != client->v6find)
            dns_adb_destroyfind(&client->find);
        client->find = nullptr;
        generate_reply(client);
        return;
    }
    // restart_find insists on a null client->find, while a find held for one family has to survive
    // the restart.
    destroy_or_forget(client);
    if (type == DNS_EVENT_ADBMOREADDRESSES) {
        restart_find(client);
        return;
    }
    cleanup_gabn(client);
    ns_skiffdclient_errorpktsend(client, SKIFF_R_FAILURE);
}

// Appends the addresses of one family to the reply list. The family filter matters because v4find
// and v6find may be the same find, which would otherwise be listed twice.
void setup_addresses(ns_skiffdclient_t *client, dns_adbfind_t *find, int family) {
    for (dns_adbaddrinfo_t *ai = OMU_LIST_HEAD(find->list); ai != nullptr;
         ai = OMU_LIST_NEXT(ai, publink)) {
        if (client->gabn.naddrs >= NS_SKIFFD_MAXADDRS) return;
        if (ai->sockaddr.type.sa.sa_family != family) continue;
        skiff_addr_t *addr = &client->addrs[client->gabn.naddrs];
        // A failed conversion leaves naddrs alone, so the next address reuses the slot.
        if (skiffaddr_skiffaddr_fromsockaddr(addr, &ai->sockaddr) != OMU_R_SUCCESS) continue;
        ns_skiffdclient_log(kDebug, "adding address %p, family %d, length %d",
                            static_cast<void *>(addr), addr->family, addr->length);
        client->gabn.naddrs++;
        INSIST(addr->link.prev == nullptr && addr->link.next == nullptr &&
               client->gabn.addrs.head != addr);
        addr->link.prev = client->gabn.addrs.tail;
        addr->link.next = nullptr;
        if (client->gabn.addrs.tail != nullptr)
            client->gabn.addrs.tail->link.next = addr;
        else
            client->gabn.addrs.head = addr;
        client->gabn.addrs.tail = addr;
    }
}

struct rankedaddress {
    omu_netaddr_t address;
    int rank;
};

// Orders the addresses by their sortlist rank for this client. The list nodes stay in place and
// their contents are rewritten: ranks 2, 0, 1 for A, B, C put B, C, A into the first, second and
// third node. Without memory or an order function the list keeps the order it has.
void sort_addresses(ns_skiffdclient_t *client) {
    ns_skiffdclientmgr_t *cm = client->clientmgr;
    unsigned int n = client->gabn.naddrs;
    if (n <= 1 || cm->view->sortlist == nullptr) return;
    auto *addrs = static_cast<rankedaddress *>(omu_mem_get(cm->mctx, n * sizeof(rankedaddress)));
    if (addrs == nullptr) return;
    omu_netaddr_t clientaddr;
    omu_netaddr_fromsockaddr(&clientaddr, &client->address);
    dns_addressorderfunc_t order = nullptr;
    const void *arg = nullptr;
    ns_sortlist_byaddrsetup(cm->view->sortlist, &clientaddr, &order, &arg);
    if (order == nullptr) {
        omu_mem_put(cm->mctx, addrs, n * sizeof(rankedaddress));
        return;
    }
    unsigned int i = 0;
    for (skiff_addr_t *a = client->gabn.addrs.head; a != nullptr; a = a->link.next, i++) {
        RUNTIME_CHECK(skiffaddr_netaddr_fromskiffaddr(&addrs[i].address, a) == OMU_R_SUCCESS);
        addrs[i].rank = order(&addrs[i].address, arg);
    }
    // Stable, so addresses of equal rank keep the order of the finds, IPv4 before IPv6.
    std::stable_sort(addrs, addrs + n, [](const rankedaddress &a, const rankedaddress &b) {
        return a.rank < b.rank;
    });
    i = 0;
    // The walk reads a->link.next after the conversion wrote to the node, so the conversion has to
    // leave the links intact.
    for (skiff_addr_t *a = client->gabn.addrs.head; a != nullptr; a = a->link.next, i++)
        RUNTIME_CHECK(skiffaddr_skiffaddr_fromnetaddr(a, &addrs[i].address) == OMU_R_SUCCESS);
    omu_mem_put(cm->mctx, addrs, n * sizeof(rankedaddress));
}

void generate_reply(ns_skiffdclient_t *client) {
    ns_skiffdclientmgr_t *cm = client->clientmgr;
    ns_skiffdclient_log(kDebug, "generating gabn reply for client %p", static_cast<void *>(client));
    destroy_or_forget(client);
    if ((client->find_wanted & SKIFF_ADDRTYPE_V6) != 0 && client->v6find == nullptr &&
        client->v4find != nullptr)
        client->v6find = client->v4find;

    client->gabn.naddrs = 0;
    client->gabn.addrs.head = client->gabn.addrs.tail = nullptr;
    for (unsigned int i = 0; i < NS_SKIFFD_MAXADDRS; i++)
        client->addrs[i].link.prev = client->addrs[i].link.next = nullptr;
    // IPv4 goes first, so if it fills all 64 entries no IPv6 address is added.
    if (client->v4find != nullptr) setup_addresses(client, client->v4find, AF_INET);
    if (client->v6find != nullptr) setup_addresses(client, client->v6find, AF_INET6);

    // start_find may come back here through restart_find; this ends because each round uses up one
    // search candidate. If it returns an error, the code below answers not found.
    if (client->gabn.naddrs == 0 && ns_skiffsearchctx_next(&client->searchctx) == OMU_R_SUCCESS) {
        cleanup_gabn(client);
        if (start_find(client) == OMU_R_SUCCESS) return;
    }

    ns_skiffdclient_setreply(client, client->gabn.naddrs > 0 ? SKIFF_R_SUCCESS : SKIFF_R_NOTFOUND);
    sort_addresses(client);
    skiff_buffer_t b;
    skiff_result_t result =
        skiff_gabnresponse_render(cm->skiffctx, &client->gabn, &client->pkt, &b);
    cleanup_gabn(client);
    if (result != SKIFF_R_SUCCESS) {
        ns_skiffdclient_errorpktsend(client, SKIFF_R_FAILURE);
        return;
    }
    ns_skiffdclient_sendrendered(client, &b);
}

}  // namespace

// Only requests the cancel: client->find stays set, and process_gabn_finddone gives it up when the
// event comes.
void ns_skiffdclient_cancelfinds(ns_skiffdclient_t *client) {
    // Only the find in `find` can still be waiting for its event.
    if (client->find != nullptr && (client->find->options & DNS_ADBFIND_WANTEVENT) != 0)
        dns_adb_cancelfind(client->find);
}

void ns_skiffdclient_processgabn(ns_skiffdclient_t *client, skiff_buffer_t *b) {
    INSIST(client->state == NS_SKIFFDCLIENT_STATERECVDONE);
    ns_skiffdclientmgr_t *cm = client->clientmgr;
    skiff_gabnrequest_t *req = nullptr;
    if (skiff_gabnrequest_parse(cm->skiffctx, b, &client->pkt, &req) != SKIFF_R_SUCCESS ||
        req->name == nullptr) {
        if (req != nullptr) skiff_gabnrequest_free(cm->skiffctx, &req);
        ns_skiffdclient_errorpktsend(client, SKIFF_R_FAILURE);
        return;
    }
    if ((req->addrtypes & (SKIFF_ADDRTYPE_V4 | SKIFF_ADDRTYPE_V6)) == 0) {
        skiff_gabnrequest_free(cm->skiffctx, &req);
        ns_skiffdclient_errorpktsend(client, SKIFF_R_FAILURE);
        return;
    }
    dns_name_t *qname = dns_fixedname_initname(&client->query_name);
    omu_buffer_t source;
    omu_buffer_init(&source, req->name, req->namelen);
    // omu_buffer_init starts with nothing marked as used; this marks the bytes already there, so a
    // 3-byte name gives the parser 3 bytes to read.
    omu_buffer_add(&source, req->namelen);
    // With a null origin a name without a final dot stays relative, which leaves completing it to
    // the search context.
    omu_result_t result = dns_name_fromtext(qname, &source, nullptr, 0, nullptr);
    if (result != OMU_R_SUCCESS) {
        skiff_gabnrequest_free(cm->skiffctx, &req);
        ns_skiffdclient_errorpktsend(client, SKIFF_R_FAILURE);
        return;
    }
    dns_fixedname_init(&client->target_name);
    ns_skiffsearchctx_init(&client->searchctx, cm->skiffd->search, qname, cm->skiffd->ndots);
    ns_skiffsearchctx_first(&client->searchctx);
    client->find_wanted = req->addrtypes;
    ns_skiffdclient_log(kDebug, "client %p looking for addrtypes %08x", static_cast<void *>(client),
                        client->find_wanted);
    skiff_gabnrequest_free(cm->skiffctx, &req);
    if (start_find(client) != OMU_R_SUCCESS) ns_skiffdclient_errorpktsend(client, SKIFF_R_FAILURE);
}
