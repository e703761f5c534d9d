// HINFO (type 13) record data as a structure: a host's CPU and operating
// system as two character-strings.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_hinfo {
    dns_rdatacommon_t common;  // class, type HINFO (13), link
    omu_mem_t *mctx;           // owner of the copied strings, or null: they refer to the rdata
    char *cpu;                 // the CPU string's bytes (no length byte, not terminated)
    char *os;                  // the operating-system string's bytes
    omu_uint8_t cpu_len;       // bytes at cpu
    omu_uint8_t os_len;        // bytes at os
} dns_rdata_hinfo_t;
