// DHCID (type 49, class IN) record data as a structure: the opaque
// identifier of a dynamic host configuration client.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_in_dhcid {
    dns_rdatacommon_t common;  // class IN, type DHCID (49), link
    omu_mem_t *mctx;           // owner of the copied identifier, or null: it refers to the rdata
    unsigned char *dhcid;      // the identifier bytes
    unsigned int length;       // bytes at dhcid (at least 1)
} dns_rdata_in_dhcid_t;
