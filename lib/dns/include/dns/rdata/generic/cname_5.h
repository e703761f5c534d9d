// CNAME (type 5) record data as a structure: one domain name, the
// canonical name of an alias.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>

typedef struct dns_rdata_cname {
    dns_rdatacommon_t common;  // class, type CNAME (5), link
    omu_mem_t *mctx;           // owner of the copied name, or null: it refers to the rdata
    dns_name_t cname;          // the canonical name of an alias
} dns_rdata_cname_t;
