// TKEY (type 249) record data as a structure: a key negotiation's
// algorithm, validity, mode, error and the key and other data. Filled by
// dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_tkey {
    dns_rdatacommon_t common;  // class, type TKEY (249), link
    omu_mem_t *mctx;           // owner of the copied name, key and other data, or null
    dns_name_t algorithm;      // the key algorithm's name
    omu_uint32_t inception;    // start of the key's validity, seconds since 1970
    omu_uint32_t expire;       // end of the key's validity, same unit
    omu_uint16_t mode;         // key agreement mode
    omu_uint16_t error;        // extended response code (TSIG codes)
    omu_uint16_t keylen;       // bytes at key
    unsigned char *key;        // the key data
    omu_uint16_t otherlen;     // bytes at other
    unsigned char *other;      // the other data
} dns_rdata_tkey_t;
