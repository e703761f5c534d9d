// KEYDATA (private type 65533): the state of a managed trust anchor, its
// next refresh and add and remove hold-down times in front of the DNSKEY
// data it holds.
#include "rdata/key_p.h"

DNS__KEY_TYPE(keydata, 65533, dns_rdata_keydata_t, 3, false);
