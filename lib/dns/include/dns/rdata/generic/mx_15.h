// MX (type 15) record data as a structure: a preference and a mail
// exchange host.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_mx {
    dns_rdatacommon_t common;  // class, type MX (15), link
    omu_mem_t *mctx;           // owner of the copied name, or null: it refers to the rdata
    omu_uint16_t pref;         // preference: lower values are tried first
    dns_name_t mx;             // the exchange host
} dns_rdata_mx_t;
