// What the rdataset writer may ask of the stores that back rdatasets: the
// data of a one-record set read in place, so that it is written without
// the cursor calls and an rdata built for it.
#pragma once

#include <dns/rdataset.h>

// When `rdataset` is the tree database's, holds exactly one record and is
// not of type RRSIG (whose stored data carries a flag byte first), sets
// *data and *length to that record's data as it is stored (what the
// cursor calls would hand out) and returns true; else false.
bool dns__rbtdb_onerecord(const dns_rdataset_t *rdataset, const unsigned char **data,
                          unsigned int *length);

// dns_rdataset_towiresorted, told by the message writer that while the
// compression table holds `tablecount` entries the owner name would be
// written as the compression pointer `ownerptr` (0: nothing known); the
// owner is then written as that pointer without searching the table.
omu_result_t dns__rdataset_towireowner(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                       dns_compress_t *cctx, omu_buffer_t *target,
                                       dns_rdatasetorderfunc_t order, const void *order_arg,
                                       unsigned int options, unsigned int *countp,
                                       omu_uint16_t ownerptr, unsigned int tablecount);
