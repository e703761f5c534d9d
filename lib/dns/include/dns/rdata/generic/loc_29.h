// LOC (type 29) record data as a structure: the version 0 location of
// RFC 1876 in its wire encoding (size bytes, thousandths of an arc second
// offset by 2^31, centimetres above a base 100000 m below the reference).
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct; owns nothing.
#pragma once

#include <dns/rdata.h>
#include <omu/types.h>

// Version 0: every field as it is on the wire, in host byte order.
typedef struct dns_rdata_loc_0 {
    omu_uint8_t version;     // 0
    omu_uint8_t size;        // diameter of the sphere: mantissa << 4 | exponent, in cm
    omu_uint8_t horizontal;  // horizontal precision, a size byte
    omu_uint8_t vertical;    // vertical precision, a size byte
    omu_uint32_t latitude;   // 2^31 + thousandths of an arc second north (minus south)
    omu_uint32_t longitude;  // 2^31 + thousandths of an arc second east (minus west)
    omu_uint32_t altitude;   // centimetres above 100000 m below the reference height
} dns_rdata_loc_0_t;

typedef struct dns_rdata_loc {
    dns_rdatacommon_t common;  // class, type LOC (29), link
    union {
        dns_rdata_loc_0_t v0;  // the only version implemented
    } v;
} dns_rdata_loc_t;
