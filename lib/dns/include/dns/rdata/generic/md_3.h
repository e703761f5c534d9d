// MD (type 3) record data as a structure: one domain name, the
// mail destination (obsolete).
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>

typedef struct dns_rdata_md {
    dns_rdatacommon_t common;  // class, type MD (3), link
    omu_mem_t *mctx;           // owner of the copied name, or null: it refers to the rdata
    dns_name_t md;             // the mail destination (obsolete)
} dns_rdata_md_t;
