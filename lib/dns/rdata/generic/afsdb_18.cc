// AFSDB (type 18): a subtype and the host of an AFS cell database or DCE
// name server, a host name never compressed.
// The operations are those every number-and-name type shares.
#include "rdata/numnames_p.h"

using dns__rdatafield::namecheck;

namespace {
struct afsdb_fields {
    using S = dns_rdata_afsdb_t;
    static omu_uint16_t *number(S *s, unsigned int) { return &s->subtype; }
    static dns_name_t *name(S *s, unsigned int) { return &s->server; }
};
}  // namespace

DNS__NUMNAMES(afsdb, 18, 0, afsdb_fields, dns_rdatatype_afsdb, 0, 1, 1,
              {namecheck::host, namecheck::none}, false, false, true, {dns_rdatatype_a});
