// GPOS (type 27) record data as a structure: longitude, latitude and
// altitude as three character-strings (not checked as numbers).
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_gpos {
    dns_rdatacommon_t common;  // class, type GPOS (27), link
    omu_mem_t *mctx;           // owner of the copied strings, or null: they refer to the rdata
    char *longitude;           // the longitude bytes (no length byte, not terminated)
    char *latitude;            // the latitude bytes
    char *altitude;            // the altitude bytes; null when alt_len is 0
    omu_uint8_t long_len;      // bytes at longitude
    omu_uint8_t lat_len;       // bytes at latitude
    omu_uint8_t alt_len;       // bytes at altitude
} dns_rdata_gpos_t;
