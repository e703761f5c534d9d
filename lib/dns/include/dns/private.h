// Signing-state records of the zone's private type: which denial-of-
// existence chains (NSEC, NSEC3) a zone has or is about to have.
#pragma once

#include <dns/db.h>
#include <dns/rdatatype.h>
#include <dns/types.h>
#include <omu/result.h>
#include <omu/types.h>

// Tells through `build_nsec` and `build_nsec3` (each may be null) whether
// the zone has, or is to have, an NSEC chain and an NSEC3 chain, from the
// apex NSEC and NSEC3PARAM records and the records of `privatetype` (0:
// none). Results: "success", or a failure of a lookup other than "not
// found" (answers then as far as already written).
[[nodiscard]] omu_result_t dns_private_chains(dns_db_t *db, dns_dbversion_t *ver,
                                              dns_rdatatype_t privatetype,
                                              omu_boolean_t *build_nsec,
                                              omu_boolean_t *build_nsec3);
