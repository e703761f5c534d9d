// A (type 1) in class IN: one IPv4 address. The owner must be a host name.
#include "rdata/address_p.h"

DNS__ADDRESS(in_a, 1, 1, dns_rdata_in_a_t, in_addr, 4, true);
