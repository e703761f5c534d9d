// DS (type 43): at the parent side of a zone cut, the tag, algorithm and
// digest of a key of the child zone. The algorithm reads as a mnemonic or
// a number and is always written as a number.
#include "rdata/ds_p.h"

DNS__DS_TYPE(ds, 43, dns_rdata_ds_t, true);
