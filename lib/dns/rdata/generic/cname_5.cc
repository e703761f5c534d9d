// CNAME: the canonical name of an alias.
// The operations are those every single-name type shares.
#include "rdata/singlename_p.h"

using dns__rdatafield::namecheck;
using dns__singlename::targetcheck;

DNS__SINGLENAME(cname, 5, dns_rdata_cname_t, cname, dns_rdatatype_cname, false, namecheck::none,
                targetcheck::none);
