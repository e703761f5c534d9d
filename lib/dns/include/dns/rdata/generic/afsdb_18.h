// AFSDB (type 18) record data as a structure: a subtype and the host of
// an AFS cell database or DCE name server.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_afsdb {
    dns_rdatacommon_t common;  // class, type AFSDB (18), link
    omu_mem_t *mctx;           // owner of the copied name, or null: it refers to the rdata
    omu_uint16_t subtype;      // 1 AFS cell database server, 2 DCE name server; any value kept
    dns_name_t server;         // the server host
} dns_rdata_afsdb_t;
