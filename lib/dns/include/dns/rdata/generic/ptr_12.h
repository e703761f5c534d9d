// PTR (type 12) record data as a structure: one domain name, the
// name the owner points to.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>

typedef struct dns_rdata_ptr {
    dns_rdatacommon_t common;  // class, type PTR (12), link
    omu_mem_t *mctx;           // owner of the copied name, or null: it refers to the rdata
    dns_name_t ptr;            // the name the owner points to
} dns_rdata_ptr_t;
