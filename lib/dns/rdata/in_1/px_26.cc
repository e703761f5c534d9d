// PX (type 26, class IN): a preference and the two domains of an X.400
// address mapping, neither checked nor compressed.
// The operations are those every number-and-name type shares.
#include "rdata/numnames_p.h"

using dns__rdatafield::namecheck;

namespace {
struct in_px_fields {
    using S = dns_rdata_in_px_t;
    static omu_uint16_t *number(S *s, unsigned int) { return &s->preference; }
    static dns_name_t *name(S *s, unsigned int i) { return i == 0 ? &s->map822 : &s->mapx400; }
};
}  // namespace

DNS__NUMNAMES(in_px, 26, 1, in_px_fields, dns_rdatatype_px, 1, 1, 2,
              {namecheck::none, namecheck::none}, false, false, false, {});
