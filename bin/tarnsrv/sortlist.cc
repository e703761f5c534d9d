// The view's sortlist: choosing, per client address, the ordering of
// address records in answers, and ranking addresses and records with it.
#include <cstring>

#include <dns/message.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <omu/error.h>
#include <omu/netaddr.h>
#include <omu/result.h>
#include <omu/sockaddr.h>

#include <tarnsrv/client.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/sortlist.h>

#include "query_p.h"

// Chooses an ordering for address records from the client's own address and turns it into rank
// functions, a low rank coming first. ns_sortlist_setup returns a kind and an argument, and the
// kind fixes the argument's type: one ACL element for ns_sortlist_addrorder1, a whole ACL for
// ns_sortlist_addrorder2, so the pairs must not be mixed. ns_sortlist_byaddrsetup hands out these
// functions for plain addresses, while setup_query_sortlist installs wrappers that first convert a
// record. The argument points into the sortlist or the server's ACL environment, which must
// therefore outlive its use.
static const dns_aclenv_t *env() { return ns_g_server != nullptr ? &ns_g_server->aclenv : nullptr; }

ns_sortlisttype_t ns_sortlist_setup(dns_acl_t *acl, omu_netaddr_t *clientaddr, const void **argp) {
    if (acl == nullptr) goto dont_sort;
    // The first entry whose selector matches decides. With the entry { localhost; localnets; }, a
    // client matching localhost gets the environment's localnets list and the 2ELEMENT kind; a
    // client that does not match moves on to the next entry.
    for (unsigned int i = 0; i < acl->length; i++) {
        const dns_aclelement_t *e = &acl->elements[i];
        const dns_aclelement_t *try_elt, *order_elt = nullptr, *matched_elt = nullptr;
        if (e->type == dns_aclelementtype_nestedacl) {
            const dns_acl_t *inner = e->nestedacl;
            if (inner->length == 0) {
                // With no elements there is no selector to take out, so the entry is matched as a
                // whole.
                try_elt = e;
            } else if (inner->length > 2) {
                // The shape is tested before the match, so a nested list of three elements ends
                // the search for a client that no earlier entry matched, even if a later entry
                // would fit.
                goto dont_sort;
            } else if (inner->elements[0].negative) {
                goto dont_sort;
            } else {
                try_elt = &inner->elements[0];
                if (inner->length == 2) order_elt = &inner->elements[1];
            }
        } else {
            try_elt = e;
        }
        if (!dns_aclelement_match(clientaddr, nullptr, try_elt, env(), &matched_elt)) continue;
        if (order_elt != nullptr) {
            if (order_elt->type == dns_aclelementtype_nestedacl) {
                *argp = order_elt->nestedacl;
                return NS_SORTLISTTYPE_2ELEMENT;
            }
            const dns_aclenv_t *en = env();
            if (order_elt->type == dns_aclelementtype_localhost && en != nullptr &&
                en->localhost != nullptr) {
                *argp = en->localhost;
                return NS_SORTLISTTYPE_2ELEMENT;
            }
            if (order_elt->type == dns_aclelementtype_localnets && en != nullptr &&
                en->localnets != nullptr) {
                *argp = en->localnets;
                return NS_SORTLISTTYPE_2ELEMENT;
            }
            // Any other preference entry ranks by itself.
            *argp = order_elt;
            return NS_SORTLISTTYPE_1ELEMENT;
        }
        // A selector alone sorts what it matches first.
        *argp = matched_elt != nullptr ? matched_elt : try_elt;
        return NS_SORTLISTTYPE_1ELEMENT;
    }
dont_sort:
    *argp = nullptr;
    return NS_SORTLISTTYPE_NONE;
}

int ns_sortlist_addrorder1(const omu_netaddr_t *addr, const void *arg) {
    auto *elt = static_cast<const dns_aclelement_t *>(arg);
    if (dns_aclelement_match(addr, nullptr, elt, env(), nullptr)) return 0;
    return NS_SORTLIST_LASTRANK;
}

int ns_sortlist_addrorder2(const omu_netaddr_t *addr, const void *arg) {
    auto *sortacl = static_cast<const dns_acl_t *>(arg);
    // The rank is read from match alone: 2 gives rank 2, 0 gives the neutral rank, and -1 gives
    // NS_SORTLIST_LASTRANK - 1. Starting at 0 makes an address that nothing decided neutral.
    int match = 0;
    (void)dns_acl_match(addr, nullptr, sortacl, env(), &match, nullptr);
    if (match > 0) return match;
    if (match < 0) return NS_SORTLIST_LASTRANK + match;  // negated entries go last
    return NS_SORTLIST_NEUTRALRANK;
}

void ns_sortlist_byaddrsetup(dns_acl_t *sortlist_acl, omu_netaddr_t *client_addr,
                             dns_addressorderfunc_t *orderp, const void **argp) {
    ns_sortlisttype_t sortlisttype = ns_sortlist_setup(sortlist_acl, client_addr, argp);
    switch (sortlisttype) {
    case NS_SORTLISTTYPE_1ELEMENT:
        *orderp = ns_sortlist_addrorder1;
        break;
    case NS_SORTLISTTYPE_2ELEMENT:
        *orderp = ns_sortlist_addrorder2;
        break;
    case NS_SORTLISTTYPE_NONE:
        *orderp = nullptr;
        break;
    default:
        UNEXPECTED_ERROR("unexpected return from ns_sortlist_setup(): %d",
                         static_cast<int>(sortlisttype));
        *orderp = nullptr;
        break;
    }
}

// ---------------------------------------------------------------------------
// Ranking records of an answer

static omu_result_t rdata_tonetaddr(const dns_rdata_t *rdata, omu_netaddr_t *netaddr) {
    struct in_addr ina;
    struct in6_addr in6a;
    switch (rdata->type) {
    case dns_rdatatype_a:
        // Testing the length first keeps the copy within both the record and ina. The callers rank
        // a record refused here last, as they do other record types.
        if (rdata->length != 4) return OMU_R_NOTIMPLEMENTED;
        memcpy(&ina.s_addr, rdata->data, 4);
        omu_netaddr_fromin(netaddr, &ina);
        return OMU_R_SUCCESS;
    case dns_rdatatype_aaaa:
        if (rdata->length != 16) return OMU_R_NOTIMPLEMENTED;
        memcpy(in6a.s6_addr, rdata->data, 16);
        omu_netaddr_fromin6(netaddr, &in6a);
        return OMU_R_SUCCESS;
    default:
        return OMU_R_NOTIMPLEMENTED;
    }
}

static int query_sortlist_order_2element(const dns_rdata_t *rdata, const void *arg) {
    omu_netaddr_t netaddr;
    if (rdata_tonetaddr(rdata, &netaddr) != OMU_R_SUCCESS) return NS_SORTLIST_LASTRANK;
    return ns_sortlist_addrorder2(&netaddr, arg);
}

static int query_sortlist_order_1element(const dns_rdata_t *rdata, const void *arg) {
    omu_netaddr_t netaddr;
    if (rdata_tonetaddr(rdata, &netaddr) != OMU_R_SUCCESS) return NS_SORTLIST_LASTRANK;
    return ns_sortlist_addrorder1(&netaddr, arg);
}

void setup_query_sortlist(ns_client_t *client) {
    if (client->view->sortlist == nullptr) {
        dns_message_setsortorder(client->message, nullptr, nullptr);
        return;
    }
    // The order depends on the client's address.
    ns_answermemo_taint();
    // This comes before the lookup, so it also covers clients that match no entry: getting no
    // order depends on the address just as much.
    omu_netaddr_t netaddr;
    omu_netaddr_fromsockaddr(&netaddr, &client->peeraddr);
    const void *order_arg = nullptr;
    dns_rdatasetorderfunc_t order = nullptr;
    switch (ns_sortlist_setup(client->view->sortlist, &netaddr, &order_arg)) {
    case NS_SORTLISTTYPE_1ELEMENT:
        order = query_sortlist_order_1element;
        break;
    case NS_SORTLISTTYPE_2ELEMENT:
        order = query_sortlist_order_2element;
        break;
    case NS_SORTLISTTYPE_NONE:
        order = nullptr;
        break;
    }
    dns_message_setsortorder(client->message, order, order != nullptr ? order_arg : nullptr);
}
