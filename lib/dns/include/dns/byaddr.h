// Reverse-mapping names of addresses: the in-addr.arpa. owner of an IPv4
// address and the nibble owner under ip6.arpa. (or the old ip6.int.) of an
// IPv6 address.
#pragma once

#include <dns/message.h>
#include <dns/name.h>
#include <dns/types.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/netaddr.h>
#include <omu/result.h>
#include <omu/task.h>

// Option of dns_byaddr_createptrname2: IPv6 names under "ip6.int.".
inline constexpr unsigned int DNS_BYADDROPT_IPV6INT = 0x0002;

// Builds the reverse-lookup name of `address` (IPv4 or IPv6) into `name`,
// which needs a buffer. Results: success; "ran out of space" (and the name
// readers' results) when the name cannot hold it; "not implemented" for
// another family.
[[nodiscard]] omu_result_t dns_byaddr_createptrname2(const omu_netaddr_t *address,
                                                     unsigned int options, dns_name_t *name);

// ---- Reverse lookups ----

typedef struct dns_byaddr dns_byaddr_t;

// The reverse lookup ended (its done event).
inline constexpr omu_eventtype_t DNS_EVENT_BYADDRDONE = 0x40010;

// The done event; the receiver frees it with omu_event_free, which frees
// the names.
typedef struct dns_byaddrevent {
    struct omu_event common;  // type DNS_EVENT_BYADDRDONE, sender the reverse lookup
    omu_result_t result;      // success, or the inner lookup's failure
    dns_namelist_t names;   // the PTR targets in record order (each owned)
} dns_byaddrevent_t;

// dns_byaddr_createptrname2 with DNS_BYADDROPT_IPV6INT; nibble is ignored.
[[nodiscard]] omu_result_t dns_byaddr_createptrname(const omu_netaddr_t *address,
                                                    omu_boolean_t nibble, dns_name_t *name);
// Looks up the PTR records of address's reverse name in view; the done
// event (action, arg) goes to task. Create it while running on task, so
// that the event cannot be handled before this returns. Results: success,
// OMU_R_NOMEMORY, OMU_R_NOTIMPLEMENTED (family), the lock's, the name's or
// the lookup's failure; nothing is left on failure.
[[nodiscard]] omu_result_t dns_byaddr_create(omu_mem_t *mctx, const omu_netaddr_t *address,
                                             dns_view_t *view, unsigned int options,
                                             omu_task_t *task, omu_taskaction_t action,
                                             void *arg, dns_byaddr_t **byaddrp);
// Cancels the inner lookup; twice does nothing.
void dns_byaddr_cancel(dns_byaddr_t *byaddr);
// Frees the reverse lookup (and its inner lookup) after the done event.
void dns_byaddr_destroy(dns_byaddr_t **byaddrp);
