// RRSIG (type 46): the DNSSEC signature over one record set. Its plain
// comparison is over the bytes as they are (the signer's letter case
// included); the case-insensitive one folds the signer's name.
#include "rdata/sig_p.h"

DNS__SIG_TYPE(rrsig, 46, dns_rdata_rrsig_t, true);
