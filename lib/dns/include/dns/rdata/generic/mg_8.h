// MG (type 8) record data as a structure: one domain name, the
// mailbox that is a member of the mail group.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>

typedef struct dns_rdata_mg {
    dns_rdatacommon_t common;  // class, type MG (8), link
    omu_mem_t *mctx;           // owner of the copied name, or null: it refers to the rdata
    dns_name_t mg;             // the mailbox that is a member of the mail group
} dns_rdata_mg_t;
