// KX (type 36, class IN): a preference and a key exchanger, a name neither
// checked nor compressed, whose addresses belong in the additional section.
// The operations are those every number-and-name type shares.
#include "rdata/numnames_p.h"

using dns__rdatafield::namecheck;

namespace {
struct in_kx_fields {
    using S = dns_rdata_in_kx_t;
    static omu_uint16_t *number(S *s, unsigned int) { return &s->preference; }
    static dns_name_t *name(S *s, unsigned int) { return &s->exchange; }
};
}  // namespace

DNS__NUMNAMES(in_kx, 36, 1, in_kx_fields, dns_rdatatype_kx, 1, 1, 1,
              {namecheck::none, namecheck::none}, false, false, false, {dns_rdatatype_a});
