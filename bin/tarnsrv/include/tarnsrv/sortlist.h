// The view's sortlist: per client address, which server addresses come first
// in answers. Chooses an ordering for a client and ranks addresses with it.
#pragma once

#include <dns/acl.h>
#include <dns/types.h>
#include <omu/netaddr.h>
#include <omu/types.h>

typedef enum {
    NS_SORTLISTTYPE_NONE = 0,      // no sorting
    NS_SORTLISTTYPE_1ELEMENT = 1,  // the argument is one ACL element
    NS_SORTLISTTYPE_2ELEMENT = 2   // the argument is an ACL
} ns_sortlisttype_t;

// Ranks one address; lower ranks come first.
typedef int (*dns_addressorderfunc_t)(const omu_netaddr_t *address, const void *arg);

// The rank of addresses that sort last, and of addresses a preference list
// does not mention.
inline constexpr int NS_SORTLIST_LASTRANK = 0x7FFFFFFF;
inline constexpr int NS_SORTLIST_NEUTRALRANK = 0x3FFFFFFF;

// Chooses the ordering for clientaddr from the sortlist acl (or none) and
// returns it, with its argument in *argp (null for no sorting).
ns_sortlisttype_t ns_sortlist_setup(dns_acl_t *acl, omu_netaddr_t *clientaddr, const void **argp);

// Rank of addr for 1-element sorting (arg: a dns_aclelement_t) and for
// 2-element sorting (arg: a dns_acl_t).
int ns_sortlist_addrorder1(const omu_netaddr_t *addr, const void *arg);
int ns_sortlist_addrorder2(const omu_netaddr_t *addr, const void *arg);

// The same choice for callers that rank bare addresses: sets *orderp to one
// of the two functions above, or null, and *argp to its argument.
void ns_sortlist_byaddrsetup(dns_acl_t *sortlist_acl, omu_netaddr_t *client_addr,
                             dns_addressorderfunc_t *orderp, const void **argp);
