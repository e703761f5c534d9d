// Listen-on lists: reference-counted lists of (port, address-match list)
// elements, and the default list of one element.
#include <tarnsrv/listenlist.h>

#include <omu/assertions.h>

// Builds and shares lists that pair a port with an ACL. An element owns the one ACL reference
// handed to it, and a list owns its elements, so dropping the last list reference releases
// everything below it. Lists start with a count of 1; attach adds a holder and detach removes one.
// Create and attach functions require a target that is already nullptr, so a held pointer is not
// overwritten.
omu_result_t ns_listenelt_create(omu_mem_t *mctx, in_port_t port, dns_acl_t *acl,
                                 ns_listenelt_t **target) {
    REQUIRE(target != nullptr && *target == nullptr);
    auto *elt = static_cast<ns_listenelt_t *>(omu_mem_get(mctx, sizeof(ns_listenelt_t)));
    if (elt == nullptr) return OMU_R_NOMEMORY;
    elt->mctx = mctx;
    OMU_LINK_INIT(elt, link);
    elt->port = port;
    // The caller's reference moves in here without an attach. On the failed allocation above it
    // stays with the caller.
    elt->acl = acl;
    *target = elt;
    return OMU_R_SUCCESS;
}

void ns_listenelt_destroy(ns_listenelt_t *elt) {
    if (elt->acl != nullptr) dns_acl_detach(&elt->acl);
    omu_mem_put(elt->mctx, elt, sizeof(*elt));
}

omu_result_t ns_listenlist_create(omu_mem_t *mctx, ns_listenlist_t **target) {
    REQUIRE(target != nullptr && *target == nullptr);
    auto *list = static_cast<ns_listenlist_t *>(omu_mem_get(mctx, sizeof(ns_listenlist_t)));
    if (list == nullptr) return OMU_R_NOMEMORY;
    list->mctx = mctx;
    list->refcount = 1;
    OMU_LIST_INIT(list->elts);
    *target = list;
    return OMU_R_SUCCESS;
}

static void listenlist_destroy(ns_listenlist_t *list) {
    ns_listenelt_t *elt;
    while ((elt = OMU_LIST_HEAD(list->elts)) != nullptr) {
        // Unlink comes first because the link lives inside the element about to be freed; the loop
        // then reads a new head.
        OMU_LIST_UNLINK(list->elts, elt, link);
        ns_listenelt_destroy(elt);
    }
    omu_mem_put(list->mctx, list, sizeof(*list));
}

void ns_listenlist_attach(ns_listenlist_t *source, ns_listenlist_t **target) {
    REQUIRE(source != nullptr && source->refcount > 0);
    REQUIRE(target != nullptr && *target == nullptr);
    source->refcount++;
    *target = source;
}

void ns_listenlist_detach(ns_listenlist_t **listp) {
    REQUIRE(listp != nullptr && *listp != nullptr);
    ns_listenlist_t *list = *listp;
    *listp = nullptr;
    INSIST(list->refcount > 0);
    // With two holders the first detach leaves 1 and the list lives on; the second reaches 0 and
    // frees it.
    if (--list->refcount == 0) listenlist_destroy(list);
}

omu_result_t ns_listenlist_default(omu_mem_t *mctx, in_port_t port, bool enabled,
                                   ns_listenlist_t **target) {
    REQUIRE(target != nullptr && *target == nullptr);
    dns_acl_t *acl = nullptr;
    omu_result_t result = enabled ? dns_acl_any(mctx, &acl) : dns_acl_none(mctx, &acl);
    if (result != OMU_R_SUCCESS) return result;
    ns_listenelt_t *elt = nullptr;
    result = ns_listenelt_create(mctx, port, acl, &elt);
    if (result != OMU_R_SUCCESS) {
        // No element took the reference, so it is dropped here.
        dns_acl_detach(&acl);
        return result;
    }
    ns_listenlist_t *list = nullptr;
    result = ns_listenlist_create(mctx, &list);
    if (result != OMU_R_SUCCESS) {
        ns_listenelt_destroy(elt);  // takes the ACL with it
        return result;
    }
    // Appending cannot fail, and from here the list's destruction covers the element.
    OMU_LIST_APPEND(list->elts, elt, link);
    *target = list;
    return OMU_R_SUCCESS;
}
