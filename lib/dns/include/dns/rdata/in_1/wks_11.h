// WKS (type 11, class IN) record data as a structure: an IPv4 address, an
// IP protocol number and the bitmap of the ports offered on it.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/rdata.h>
#include <netinet/in.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_in_wks {
    dns_rdatacommon_t common;  // class IN, type WKS (11), link
    omu_mem_t *mctx;           // owner of the copied bitmap, or null: it refers to the rdata
    struct in_addr in_addr;    // the host's address; its bytes are the wire bytes in order
    omu_uint16_t protocol;     // IP protocol number, 0 to 255
    unsigned char *map;        // the port bitmap: port n is bit 0x80 >> (n % 8) of byte n / 8
    omu_uint16_t map_len;      // bytes in the bitmap, at most 8192 (map may be null when 0)
} dns_rdata_in_wks_t;
