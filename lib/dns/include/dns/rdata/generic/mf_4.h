// MF (type 4) record data as a structure: one domain name, the
// mail forwarder (obsolete).
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>

typedef struct dns_rdata_mf {
    dns_rdatacommon_t common;  // class, type MF (4), link
    omu_mem_t *mctx;           // owner of the copied name, or null: it refers to the rdata
    dns_name_t mf;             // the mail forwarder (obsolete)
} dns_rdata_mf_t;
