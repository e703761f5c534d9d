// MR (type 9) record data as a structure: one domain name, the
// mailbox the owner's mailbox is renamed to.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>

typedef struct dns_rdata_mr {
    dns_rdatacommon_t common;  // class, type MR (9), link
    omu_mem_t *mctx;           // owner of the copied name, or null: it refers to the rdata
    dns_name_t mr;             // the mailbox the owner's mailbox is renamed to
} dns_rdata_mr_t;
