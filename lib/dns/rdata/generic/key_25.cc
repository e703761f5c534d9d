// KEY (type 25): a public key with its flags, protocol and algorithm,
// used among others for message signatures (SIG(0)).
#include "rdata/key_p.h"

DNS__KEY_TYPE(key, 25, dns_rdata_key_t, 0, true);
