// DNAME (type 39) record data as a structure: one domain name, the
// target of the subtree redirection.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>

typedef struct dns_rdata_dname {
    dns_rdatacommon_t common;  // class, type DNAME (39), link
    omu_mem_t *mctx;           // owner of the copied name, or null: it refers to the rdata
    dns_name_t dname;          // the target of the subtree redirection
} dns_rdata_dname_t;
