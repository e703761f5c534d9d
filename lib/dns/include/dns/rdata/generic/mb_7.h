// MB (type 7) record data as a structure: one domain name, the
// host holding the mailbox.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>

typedef struct dns_rdata_mb {
    dns_rdatacommon_t common;  // class, type MB (7), link
    omu_mem_t *mctx;           // owner of the copied name, or null: it refers to the rdata
    dns_name_t mb;             // the host holding the mailbox
} dns_rdata_mb_t;
