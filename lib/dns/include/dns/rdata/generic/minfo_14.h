// MINFO (type 14) record data as a structure: the mailbox responsible for
// a mailing list or mailbox, and the mailbox that receives error messages.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_minfo {
    dns_rdatacommon_t common;  // class, type MINFO (14), link
    omu_mem_t *mctx;           // owner of the copied names, or null: they refer to the rdata
    dns_name_t rmailbox;       // the responsible mailbox
    dns_name_t emailbox;       // the mailbox that receives error messages
} dns_rdata_minfo_t;
