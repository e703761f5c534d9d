// DLV (type 32769): a DS record's data published under a lookaside domain,
// for zones whose parent holds no DS. The algorithm is a number only.
#include "rdata/ds_p.h"

DNS__DS_TYPE(dlv, 32769, dns_rdata_dlv_t, false);
