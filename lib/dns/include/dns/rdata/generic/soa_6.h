// SOA (type 6) record data as a structure: the zone's primary server, the
// responsible mailbox, the serial and the four timers.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_soa {
    dns_rdatacommon_t common;  // class, type SOA (6), link
    omu_mem_t *mctx;           // owner of the copied names, or null: they refer to the rdata
    dns_name_t origin;         // MNAME: the primary name server
    dns_name_t contact;        // RNAME: the responsible mailbox
    omu_uint32_t serial;       // zone serial number
    omu_uint32_t refresh;      // seconds between secondaries' checks
    omu_uint32_t retry;        // seconds before a failed check is retried
    omu_uint32_t expire;       // seconds after which an unrefreshed secondary stops serving
    omu_uint32_t minimum;      // negative-caching time in seconds
} dns_rdata_soa_t;
