// NAPTR (type 35, class IN) record data as a structure: order and
// preference, the flags, service and substitution-expression strings and
// the replacement domain.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_in_naptr {
    dns_rdatacommon_t common;  // class IN, type NAPTR (35), link
    omu_mem_t *mctx;           // owner of the copies, or null: they refer to the rdata
    omu_uint16_t order;        // records are processed in increasing order
    omu_uint16_t preference;   // among records of equal order, lower first
    char *flags;               // the flag bytes (no length byte, not terminated)
    omu_uint8_t flags_len;     // number of flag bytes
    char *service;             // the service bytes
    omu_uint8_t service_len;   // number of service bytes
    char *regexp;              // the substitution expression bytes
    omu_uint8_t regexp_len;    // number of expression bytes
    dns_name_t replacement;    // the replacement domain ("." for none)
} dns_rdata_in_naptr_t;
