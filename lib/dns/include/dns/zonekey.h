// Whether a KEY or DNSKEY record is a zone key: an authentication key
// owned by a zone, for DNSSEC.
#pragma once

#include <dns/rdata.h>
#include <omu/types.h>

omu_boolean_t dns_zonekey_iszonekey(dns_rdata_t *keyrdata);
