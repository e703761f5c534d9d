// NS (type 2) record data as a structure: one domain name, the
// name server of a zone.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>

typedef struct dns_rdata_ns {
    dns_rdatacommon_t common;  // class, type NS (2), link
    omu_mem_t *mctx;           // owner of the copied name, or null: it refers to the rdata
    dns_name_t name;           // the name server of a zone
} dns_rdata_ns_t;
