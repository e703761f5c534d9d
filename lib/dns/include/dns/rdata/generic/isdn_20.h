// ISDN (type 20) record data as a structure: an ISDN address and an
// optional subaddress.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_isdn {
    dns_rdatacommon_t common;    // class, type ISDN (20), link
    omu_mem_t *mctx;             // owner of the copied strings, or null: they refer to the rdata
    char *isdn;                  // the address bytes (no length byte, not terminated)
    char *subaddress;            // the subaddress bytes; null when the record has none (a
                                 // record with an empty subaddress string has a non-null
                                 // pointer and length 0)
    omu_uint8_t isdn_len;        // bytes at isdn
    omu_uint8_t subaddress_len;  // bytes at subaddress (0 when there is none)
} dns_rdata_isdn_t;
