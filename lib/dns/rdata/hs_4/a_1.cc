// A (type 1) in class HS: one IPv4 address, laid out as in class IN; any
// owner name is acceptable.
#include "rdata/address_p.h"

DNS__ADDRESS(hs_a, 1, 4, dns_rdata_hs_a_t, in_addr, 4, false);
