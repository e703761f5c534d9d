// MINFO (type 14): the mailbox responsible for a mailing list or mailbox
// and the mailbox for its errors. Both names must be mailboxes; as a
// first-generation type its names may be compressed.
// The operations are those every number-and-name type shares.
#include "rdata/numnames_p.h"

using dns__rdatafield::namecheck;

namespace {
struct minfo_fields {
    using S = dns_rdata_minfo_t;
    static omu_uint16_t *number(S *, unsigned int) { return nullptr; }
    static dns_name_t *name(S *s, unsigned int i) { return i == 0 ? &s->rmailbox : &s->emailbox; }
};
}  // namespace

DNS__NUMNAMES(minfo, 14, 0, minfo_fields, dns_rdatatype_minfo, 0, 0, 2,
              {namecheck::mailbox, namecheck::mailbox}, false, false, false, {});
