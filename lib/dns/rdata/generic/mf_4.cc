// MF: the obsolete mail forwarder; its target needs addresses.
// The operations are those every single-name type shares.
#include "rdata/singlename_p.h"

using dns__rdatafield::namecheck;
using dns__singlename::targetcheck;

DNS__SINGLENAME(mf, 4, dns_rdata_mf_t, mf, dns_rdatatype_mf, true, namecheck::none,
                targetcheck::none);
