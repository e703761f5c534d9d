// Link-time defaults for what the zone calls in the resolver and the
// address database while they are not part of the build: weak, so that the
// real definitions replace them. They report the resolver's default EDNS
// size and find no addresses.
#include <dns/adb.h>
#include <dns/result.h>

#include "zone/zone_p.h"

omu_result_t (*zone__gettsig)(dns_view_t *, const dns_name_t *, dns_tsigkey_t **) = dns_view_gettsig;
omu_result_t (*zone__getpeertsig)(dns_view_t *, const omu_netaddr_t *,
                                  dns_tsigkey_t **) = dns_view_getpeertsig;

__attribute__((weak)) omu_uint16_t dns_resolver_getudpsize(dns_resolver_t *) { return 1232; }

__attribute__((weak)) omu_result_t dns_adb_createfind(dns_adb_t *, omu_task_t *,
                                                      omu_taskaction_t, void *, dns_name_t *,
                                                      dns_name_t *, dns_rdatatype_t, unsigned int,
                                                      omu_stdtime_t, dns_name_t *, omu_uint16_t,
                                                      dns_adbfind_t **) {
    return OMU_R_NOTIMPLEMENTED;
}

// Never reached: no lookup is ever started by the default above.
__attribute__((weak)) void dns_adb_cancelfind(dns_adbfind_t *) {}
__attribute__((weak)) void dns_adb_destroyfind(dns_adbfind_t **findp) { *findp = nullptr; }
