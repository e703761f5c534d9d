// SRV (type 33, class IN): priority, weight and port of a service and the
// host offering it, a host name never compressed whose addresses belong in
// the additional section. Owners (_service._proto labels) are not checked.
// The operations are those every number-and-name type shares.
#include "rdata/numnames_p.h"

using dns__rdatafield::namecheck;

namespace {
struct in_srv_fields {
    using S = dns_rdata_in_srv_t;
    static omu_uint16_t *number(S *s, unsigned int i) {
        omu_uint16_t *fields[] = {&s->priority, &s->weight, &s->port};
        return fields[i];
    }
    static dns_name_t *name(S *s, unsigned int) { return &s->target; }
};
}  // namespace

DNS__NUMNAMES(in_srv, 33, 1, in_srv_fields, dns_rdatatype_srv, 1, 3, 1,
              {namecheck::host, namecheck::none}, false, false, false, {dns_rdatatype_a});
