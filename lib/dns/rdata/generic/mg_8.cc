// MG: a member of a mail group; the owner is a mailbox.
// The operations are those every single-name type shares.
#include "rdata/singlename_p.h"

using dns__rdatafield::namecheck;
using dns__singlename::targetcheck;

DNS__SINGLENAME(mg, 8, dns_rdata_mg_t, mg, dns_rdatatype_mg, false, namecheck::mailbox,
                targetcheck::none);
