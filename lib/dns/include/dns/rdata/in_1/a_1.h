// A (type 1) record data of class IN as a structure: one IPv4 address.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct; owns nothing.
#pragma once

#include <dns/rdata.h>
#include <netinet/in.h>

typedef struct dns_rdata_in_a {
    dns_rdatacommon_t common;  // class IN, type A (1), link
    struct in_addr in_addr;    // the address; its bytes are the wire bytes (network order)
} dns_rdata_in_a_t;
