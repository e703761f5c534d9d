// A6 (type 38, class IN) record data as a structure: a prefix length, the
// address bits below the prefix, and the name under which the prefix is
// found. Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <netinet/in.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_in_a6 {
    dns_rdatacommon_t common;  // class IN, type A6 (38), link
    omu_mem_t *mctx;           // owner of the copied prefix name, or null: it refers to the rdata
    dns_name_t prefix;         // the prefix name; initialised but empty when prefixlen is 0
    omu_uint8_t prefixlen;     // number of leading address bits found under prefix, 0 to 128
    struct in6_addr in6_addr;  // the suffix in bytes prefixlen / 8 to 15, every other byte 0
} dns_rdata_in_a6_t;
