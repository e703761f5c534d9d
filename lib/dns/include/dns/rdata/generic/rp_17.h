// RP (type 17) record data as a structure: a responsible person's mailbox
// and the domain whose TXT records describe that person.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_rp {
    dns_rdatacommon_t common;  // class, type RP (17), link
    omu_mem_t *mctx;           // owner of the copied names, or null: they refer to the rdata
    dns_name_t mail;           // the person's mailbox
    dns_name_t text;           // the domain of the describing TXT records
} dns_rdata_rp_t;
