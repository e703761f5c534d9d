// NS: the name server of a zone. Its target is a host name and needs its
// addresses in the additional section.
// The operations are those every single-name type shares.
#include "rdata/singlename_p.h"

using dns__rdatafield::namecheck;
using dns__singlename::targetcheck;

DNS__SINGLENAME(ns, 2, dns_rdata_ns_t, name, dns_rdatatype_ns, true, namecheck::none,
                targetcheck::host);
