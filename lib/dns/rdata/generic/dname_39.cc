// DNAME: the target of a subtree redirection. A later-generation type: its
// name is never compressed, in either direction.
// The operations are those every single-name type shares.
#include "rdata/singlename_p.h"

using dns__rdatafield::namecheck;
using dns__singlename::targetcheck;

DNS__SINGLENAME(dname, 39, dns_rdata_dname_t, dname, dns_rdatatype_dname, false, namecheck::none,
                targetcheck::none);
