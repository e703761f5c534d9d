// The forwarding table of a view: for chosen domains, the servers that the
// resolver forwards queries to and how strictly; finds answer with the
// entry of the deepest domain at or above a name.
#pragma once

#include <dns/name.h>
#include <dns/types.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/sockaddr.h>
#include <omu/types.h>
#include <omu/util.h>

typedef OMU_LIST(omu_sockaddr_t) omu_sockaddrlist_t;

typedef enum {
    dns_fwdpolicy_none = 0,   // forwarding off
    dns_fwdpolicy_first = 1,  // the forwarders first, then normal resolution
    dns_fwdpolicy_only = 2,   // the forwarders only
} dns_fwdpolicy_t;

// One configured domain's forwarders.
typedef struct dns_forwarders {
    omu_sockaddrlist_t addrs;   // the servers in configuration order, owned; may be empty
    dns_fwdpolicy_t fwdpolicy;  // how strictly they are used
} dns_forwarders_t;

typedef struct dns_fwdtable dns_fwdtable_t;

inline constexpr unsigned int DNS_FWDTABLE_MAGIC = OMU_MAGIC('F', 'w', 'd', 'T');
#define DNS_FWDTABLE_VALID(ft) OMU_MAGIC_VALID(ft, DNS_FWDTABLE_MAGIC)

// An empty table (*fwdtablep null before) holding a reference to mctx.
// Results: success, "out of memory", the tree's or the lock's failure.
[[nodiscard]] omu_result_t dns_fwdtable_create(omu_mem_t *mctx, dns_fwdtable_t **fwdtablep);
// A new entry under the absolute name with copies of every address (the
// caller keeps its list). Results: success, "already exists", "out of
// memory"; on failure the table is unchanged.
[[nodiscard]] omu_result_t dns_fwdtable_add(dns_fwdtable_t *fwdtable, const dns_name_t *name,
                                            omu_sockaddrlist_t *addrs, dns_fwdpolicy_t fwdpolicy);
// Removes the entry stored exactly at name. Results: success, "not found".
[[nodiscard]] omu_result_t dns_fwdtable_delete(dns_fwdtable_t *fwdtable, const dns_name_t *name);
// The entry of name or of its deepest enclosing domain with one (not a
// copy, no reference: valid until it is deleted). foundname (may be null)
// gets the entry's domain. Results: success, "not found".
[[nodiscard]] omu_result_t dns_fwdtable_find(dns_fwdtable_t *fwdtable, const dns_name_t *name,
                                             dns_forwarders_t **forwardersp);
[[nodiscard]] omu_result_t dns_fwdtable_find2(dns_fwdtable_t *fwdtable, const dns_name_t *name,
                                              dns_name_t *foundname,
                                              dns_forwarders_t **forwardersp);
// Frees every entry and the table; *fwdtablep becomes null.
void dns_fwdtable_destroy(dns_fwdtable_t **fwdtablep);
