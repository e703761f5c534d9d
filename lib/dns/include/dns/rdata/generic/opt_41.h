// OPT (type 41) record data as a structure: the EDNS option list in wire
// form.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_opt {
    dns_rdatacommon_t common;  // class (the EDNS UDP size), type OPT (41), link
    omu_mem_t *mctx;           // owner of the copied option list, or null: it refers to the rdata
    unsigned char *options;    // the whole option list in wire form (null when length is 0)
    omu_uint16_t length;       // bytes in the option list
    omu_uint16_t offset;       // for the structure's user; tostruct sets 0, nothing reads it
} dns_rdata_opt_t;
