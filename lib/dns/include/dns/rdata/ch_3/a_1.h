// A (type 1) record data of class CH as a structure: a CHAOS network's
// domain name and a 16-bit host address on it.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef omu_uint16_t ch_addr_t;  // a CHAOS host address

typedef struct dns_rdata_ch_a {
    dns_rdatacommon_t common;  // class CH, type A (1), link
    omu_mem_t *mctx;           // owner of the copied name, or null: it refers to the rdata
    dns_name_t ch_addr_dom;    // the network's domain name
    ch_addr_t ch_addr;         // the address on that network, host order
} dns_rdata_ch_a_t;
