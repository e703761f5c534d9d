// SPF (type 99): a sender policy as one or more character-strings, read,
// written and stored exactly as TXT.
#include "rdata/charstring_p.h"

DNS__STRINGLIST(spf, 99, dns_rdata_spf_t);
