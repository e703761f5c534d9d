// SIG (type 24): a signature over a record set or, with type covered 0,
// over a whole message (SIG(0)). The signer's name is never compressed
// and compares without regard to letter case.
#include "rdata/sig_p.h"

DNS__SIG_TYPE(sig, 24, dns_rdata_sig_t, false);
