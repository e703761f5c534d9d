// PTR: a pointer to another name; under the reverse-mapping trees of class
// IN the target is a host name.
// The operations are those every single-name type shares.
#include "rdata/singlename_p.h"

using dns__rdatafield::namecheck;
using dns__singlename::targetcheck;

DNS__SINGLENAME(ptr, 12, dns_rdata_ptr_t, ptr, dns_rdatatype_ptr, false, namecheck::none,
                targetcheck::reverse);
