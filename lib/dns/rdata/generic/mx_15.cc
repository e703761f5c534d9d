// MX (type 15): a preference and a mail exchange host. The exchange may
// be compressed, must be a host name, must not be written as an address
// (under the check-MX options), and needs its addresses in the additional
// section; the owner must be a host name.
// The operations are those every number-and-name type shares.
#include "rdata/numnames_p.h"

using dns__rdatafield::namecheck;

namespace {
struct mx_fields {
    using S = dns_rdata_mx_t;
    static omu_uint16_t *number(S *s, unsigned int) { return &s->pref; }
    static dns_name_t *name(S *s, unsigned int) { return &s->mx; }
};
}  // namespace

DNS__NUMNAMES(mx, 15, 0, mx_fields, dns_rdatatype_mx, 0, 1, 1, {namecheck::host, namecheck::none},
              true, true, false, {dns_rdatatype_a});
