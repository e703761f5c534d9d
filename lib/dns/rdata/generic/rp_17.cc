// RP (type 17): a responsible person's mailbox and the domain of the TXT
// records that describe the person. Only the mailbox is checked; the names
// are never compressed.
// The operations are those every number-and-name type shares.
#include "rdata/numnames_p.h"

using dns__rdatafield::namecheck;

namespace {
struct rp_fields {
    using S = dns_rdata_rp_t;
    static omu_uint16_t *number(S *, unsigned int) { return nullptr; }
    static dns_name_t *name(S *s, unsigned int i) { return i == 0 ? &s->mail : &s->text; }
};
}  // namespace

DNS__NUMNAMES(rp, 17, 0, rp_fields, dns_rdatatype_rp, 0, 0, 2,
              {namecheck::mailbox, namecheck::none}, false, false, false, {});
