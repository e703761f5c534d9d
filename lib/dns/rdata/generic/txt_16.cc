// TXT (type 16): one or more character-strings of free text. The
// operations are those SPF shares.
#include "rdata/charstring_p.h"

DNS__STRINGLIST(txt, 16, dns_rdata_txt_t);
