// AAAA (type 28) in class IN: one IPv6 address. The owner must be a host
// name.
#include "rdata/address_p.h"

DNS__ADDRESS(in_aaaa, 28, 1, dns_rdata_in_aaaa_t, in6_addr, 16, true);
