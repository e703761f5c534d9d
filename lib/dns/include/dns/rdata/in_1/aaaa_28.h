// AAAA (type 28) record data of class IN as a structure: one IPv6 address.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct; owns nothing.
#pragma once

#include <dns/rdata.h>
#include <netinet/in.h>

typedef struct dns_rdata_in_aaaa {
    dns_rdatacommon_t common;  // class IN, type AAAA (28), link
    struct in6_addr in6_addr;  // the address; its bytes are the wire bytes in order
} dns_rdata_in_aaaa_t;
