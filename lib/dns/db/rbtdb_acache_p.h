// What the tree database needs from its additional-cache hooks: the three
// rdataset methods of the slots of each stored record, and the release of
// a header's slots when the header itself goes.
#pragma once

#include <dns/acache.h>

#include "db/rbtdb_p.h"

namespace dns__rbtdb {

omu_result_t rdataset_getadditional(dns_rdataset_t *rdataset, dns_rdatasetadditional_t type,
                                    dns_rdatatype_t qtype, dns_acache_t *acache, dns_zone_t **zonep,
                                    dns_db_t **dbp, dns_dbversion_t **versionp,
                                    dns_dbnode_t **nodep, dns_name_t *fname, dns_message_t *msg,
                                    omu_stdtime_t now);
omu_result_t rdataset_setadditional(dns_rdataset_t *rdataset, dns_rdatasetadditional_t type,
                                    dns_rdatatype_t qtype, dns_acache_t *acache, dns_zone_t *zone,
                                    dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                                    dns_name_t *fname);
omu_result_t rdataset_putadditional(dns_acache_t *acache, dns_rdataset_t *rdataset,
                                    dns_rdatasetadditional_t type, dns_rdatatype_t qtype);

// Called with the header's bucket lock held when a header is freed while
// slots of `array` (one per record, `count` of them) still hold entries.
// The entries stay with the additional cache; each slot's argument is
// detached from the header, so that the cache's callback, when it comes,
// releases it without touching the freed header.
void acache_orphanslots(acachectl *array, unsigned int count);

}  // namespace dns__rbtdb
