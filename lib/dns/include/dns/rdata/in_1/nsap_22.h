// NSAP (type 22, class IN) record data as a structure: an OSI network
// service access point address as opaque bytes.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_in_nsap {
    dns_rdatacommon_t common;  // class IN, type NSAP (22), link
    omu_mem_t *mctx;           // owner of the copied address, or null: it refers to the rdata
    unsigned char *nsap;       // the address bytes (null only when nsap_len is 0)
    omu_uint16_t nsap_len;     // their number
} dns_rdata_in_nsap_t;
