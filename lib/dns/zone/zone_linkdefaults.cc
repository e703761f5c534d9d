// The zone's seams to the view's lookups, address database and fetches, and a
// link-time default for the resolver's EDNS size while the resolver is not
// part of the build (weak, so that the real definition replaces it).
#include <dns/adb.h>
#include <dns/result.h>

#include "zone/zone_p.h"

omu_result_t (*zone__gettsig)(dns_view_t *, const dns_name_t *, dns_tsigkey_t **) = dns_view_gettsig;
omu_result_t (*zone__getpeertsig)(dns_view_t *, const omu_netaddr_t *,
                                  dns_tsigkey_t **) = dns_view_getpeertsig;

__attribute__((weak)) omu_uint16_t dns_resolver_getudpsize(dns_resolver_t *) { return 1232; }

omu_result_t (*zone__adb_createfind)(dns_adb_t *, omu_task_t *, omu_taskaction_t, void *,
                                     dns_name_t *, dns_name_t *, dns_rdatatype_t, unsigned int,
                                     omu_stdtime_t, dns_name_t *, omu_uint16_t,
                                     dns_adbfind_t **) = dns_adb_createfind;
void (*zone__adb_cancelfind)(dns_adbfind_t *) = dns_adb_cancelfind;
void (*zone__adb_destroyfind)(dns_adbfind_t **) = dns_adb_destroyfind;

omu_result_t (*zone__createfetch)(dns_resolver_t *, const dns_name_t *, dns_rdatatype_t,
                                  const dns_name_t *, dns_rdataset_t *, dns_forwarders_t *,
                                  unsigned int, omu_task_t *, omu_taskaction_t, void *,
                                  dns_rdataset_t *, dns_rdataset_t *,
                                  dns_fetch_t **) = dns_resolver_createfetch;
void (*zone__destroyfetch)(dns_fetch_t **) = dns_resolver_destroyfetch;
