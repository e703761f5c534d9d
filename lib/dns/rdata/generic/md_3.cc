// MD: the obsolete mail destination; its target needs addresses.
// The operations are those every single-name type shares.
#include "rdata/singlename_p.h"

using dns__rdatafield::namecheck;
using dns__singlename::targetcheck;

DNS__SINGLENAME(md, 3, dns_rdata_md_t, md, dns_rdatatype_md, true, namecheck::none,
                targetcheck::none);
