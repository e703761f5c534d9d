// RT (type 21): a preference and the intermediate host to route through,
// a host name never compressed, whose X25, ISDN and A records belong in
// the additional section.
// The operations are those every number-and-name type shares.
#include "rdata/numnames_p.h"

using dns__rdatafield::namecheck;

namespace {
struct rt_fields {
    using S = dns_rdata_rt_t;
    static omu_uint16_t *number(S *s, unsigned int) { return &s->preference; }
    static dns_name_t *name(S *s, unsigned int) { return &s->host; }
};
}  // namespace

DNS__NUMNAMES(rt, 21, 0, rt_fields, dns_rdatatype_rt, 0, 1, 1, {namecheck::host, namecheck::none},
              false, false, true, {dns_rdatatype_x25, dns_rdatatype_isdn, dns_rdatatype_a});
