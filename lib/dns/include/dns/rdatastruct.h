// The per-type record structures (dns_rdata_soa_t, dns_rdata_in_a_t ...)
// that the structure conversions fill and read. Each type's structure is
// declared in its own header under dns/rdata/, one include line per type,
// kept in type-number order.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
