// TSIG (type 250, class ANY) record data as a structure: the MAC that
// signs one message, with its algorithm, time, fudge, original id, error
// and other data. Filled by dns_rdata_tostruct, read by
// dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_any_tsig {
    dns_rdatacommon_t common;  // class ANY, type TSIG (250), link
    omu_mem_t *mctx;           // owner of the copied name, MAC and other data, or null
    dns_name_t algorithm;      // the MAC algorithm's name
    omu_uint64_t timesigned;   // seconds since 1970; only the low 48 bits are carried
    omu_uint16_t fudge;        // permitted clock difference in seconds
    omu_uint16_t siglen;       // bytes at signature
    unsigned char *signature;  // the MAC
    omu_uint16_t originalid;   // id of the signed message as first sent
    omu_uint16_t error;        // extended response code
    omu_uint16_t otherlen;     // bytes at other
    unsigned char *other;      // the other data
} dns_rdata_any_tsig_t;
