// MB: the host that holds a mailbox; the owner is a mailbox, the target
// needs addresses.
// The operations are those every single-name type shares.
#include "rdata/singlename_p.h"

using dns__rdatafield::namecheck;
using dns__singlename::targetcheck;

DNS__SINGLENAME(mb, 7, dns_rdata_mb_t, mb, dns_rdatatype_mb, true, namecheck::mailbox,
                targetcheck::none);
