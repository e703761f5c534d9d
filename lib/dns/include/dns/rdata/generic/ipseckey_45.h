// IPSECKEY (type 45) record data as a structure: a precedence, the gateway
// (none, an IPv4 or IPv6 address or a name, by gateway type) and a public
// key with its algorithm. Filled by dns_rdata_tostruct, read by
// dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <netinet/in.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_ipseckey {
    dns_rdatacommon_t common;  // class, type IPSECKEY (45), link
    omu_mem_t *mctx;           // owner of the copied gateway name and key, or null
    omu_uint8_t precedence;    // lower values are tried first
    omu_uint8_t gateway_type;  // 0 none, 1 IPv4, 2 IPv6, 3 domain name
    omu_uint8_t algorithm;     // public-key algorithm (0: no key)
    struct in_addr in_addr;    // the gateway of type 1, network byte order
    struct in6_addr in6_addr;  // the gateway of type 2
    dns_name_t gateway;        // the gateway of type 3
    unsigned char *key;        // the public key bytes, null when there are none
    omu_uint16_t keylength;    // bytes of key
} dns_rdata_ipseckey_t;
