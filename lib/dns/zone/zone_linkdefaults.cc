// Link-time defaults for what the zone calls in the resolver while it is
// not part of the build: weak, so that the real definitions replace them.
// They report the resolver's default EDNS size.
#include <dns/result.h>

#include "zone/zone_p.h"

omu_result_t (*zone__gettsig)(dns_view_t *, const dns_name_t *, dns_tsigkey_t **) = dns_view_gettsig;
omu_result_t (*zone__getpeertsig)(dns_view_t *, const omu_netaddr_t *,
                                  dns_tsigkey_t **) = dns_view_getpeertsig;

__attribute__((weak)) omu_uint16_t dns_resolver_getudpsize(dns_resolver_t *) { return 1232; }
