// The zone table's share for the view's lookups.
#pragma once

#include <dns/types.h>
#include <dns/zt.h>

// The database of the zone dns_zt_find would return, attached to *dbp
// (null before), found and read under the table's read hold so that no
// zone reference is taken: a query then touches no zone counter. Results:
// those of dns_zt_find ("partial match" for an enclosing zone), or
// DNS_R_NOTLOADED when that zone has no database (*dbp untouched).
[[nodiscard]] omu_result_t dns__zt_finddb(dns_zt_t *zt, const dns_name_t *name,
                                          dns_db_t **dbp);
