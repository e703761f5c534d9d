// Scheduling the removal of a zone's NSEC3 chains from the zone object:
// kept apart so that programs without zones link the chain code alone.
#include <dns/nsec3.h>
#include <omu/assertions.h>

// The zone layer's accessors.
dns_rdatatype_t dns_zone_getprivatetype(dns_zone_t *zone);

omu_result_t dns_nsec3param_deletechains(dns_db_t *db, dns_dbversion_t *ver, dns_zone_t *zone,
                                         dns_diff_t *diff) {
    REQUIRE(zone != nullptr);
    // The zone's origin is the database's: the chain records live at it.
    return dns_nsec3param_deletechainsx(db, ver, dns_zone_getprivatetype(zone), diff);
}
