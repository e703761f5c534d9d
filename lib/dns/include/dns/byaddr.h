// Reverse-mapping names of addresses: the in-addr.arpa. owner of an IPv4
// address and the nibble owner under ip6.arpa. (or the old ip6.int.) of an
// IPv6 address.
#pragma once

#include <dns/name.h>
#include <omu/netaddr.h>
#include <omu/result.h>

// Option of dns_byaddr_createptrname2: IPv6 names under "ip6.int.".
inline constexpr unsigned int DNS_BYADDROPT_IPV6INT = 0x0002;

// Builds the reverse-lookup name of `address` (IPv4 or IPv6) into `name`,
// which needs a buffer. Results: success; "ran out of space" (and the name
// readers' results) when the name cannot hold it; "not implemented" for
// another family.
[[nodiscard]] omu_result_t dns_byaddr_createptrname2(const omu_netaddr_t *address,
                                                     unsigned int options, dns_name_t *name);
