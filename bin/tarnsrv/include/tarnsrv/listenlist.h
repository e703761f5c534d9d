// Listen-on lists: which local addresses, on which ports, the name server
// listens on. One element per "listen-on" entry: a port and an
// address-match list. Built by the configuration load, read by the scans.
#pragma once

#include <netinet/in.h>

#include <dns/acl.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/result.h>

#include <tarnsrv/types.h>

// One listen-on element.
struct ns_listenelt {
    omu_mem_t *mctx;               // where the element came from (not attached)
    in_port_t port;                // port to listen on, host order
    dns_acl_t *acl;                // the addresses; the element holds one reference
    OMU_LINK(ns_listenelt_t) link;  // position in the list's `elts`
};

// A listen-on list. Its count is a plain integer: lists are only touched
// on the server task.
struct ns_listenlist {
    omu_mem_t *mctx;                // where the list came from (not attached)
    int refcount;                   // references
    OMU_LIST(ns_listenelt_t) elts;  // elements in configuration order
};

// A new unlinked element that takes over the caller's reference to `acl`.
// "success" or "out of memory" (the ACL reference stays the caller's then).
[[nodiscard]] omu_result_t ns_listenelt_create(omu_mem_t *mctx, in_port_t port, dns_acl_t *acl,
                                               ns_listenelt_t **target);
// Detaches the element's ACL (if any) and frees it.
void ns_listenelt_destroy(ns_listenelt_t *elt);

// An empty list with one reference: "success" or "out of memory".
[[nodiscard]] omu_result_t ns_listenlist_create(omu_mem_t *mctx, ns_listenlist_t **target);
void ns_listenlist_attach(ns_listenlist_t *source, ns_listenlist_t **target);
// The last detach destroys every element and the list; clears *listp.
void ns_listenlist_detach(ns_listenlist_t **listp);

// A list of one element on `port` whose ACL is "any" when `enabled`, else
// "none". "success" or "out of memory" (nothing is left behind).
[[nodiscard]] omu_result_t ns_listenlist_default(omu_mem_t *mctx, in_port_t port, bool enabled,
                                                 ns_listenlist_t **target);
