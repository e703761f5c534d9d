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
