// MR: the mailbox an owner's mailbox is renamed to.
// The operations are those every single-name type shares.
#include "rdata/singlename_p.h"

using dns__rdatafield::namecheck;
using dns__singlename::targetcheck;

DNS__SINGLENAME(mr, 9, dns_rdata_mr_t, mr, dns_rdatatype_mr, false, namecheck::none,
                targetcheck::none);
