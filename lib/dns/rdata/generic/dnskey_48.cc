// DNSKEY (type 48): a zone's DNSSEC public key with its flags, protocol
// and algorithm.
#include "rdata/key_p.h"

DNS__KEY_TYPE(dnskey, 48, dns_rdata_dnskey_t, 0, true);
