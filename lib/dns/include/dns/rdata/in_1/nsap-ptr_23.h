// NSAP-PTR (type 23, class IN) record data as a structure: the name under
// which an NSAP address is published.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <omu/mem.h>

typedef struct dns_rdata_in_nsap_ptr {
    dns_rdatacommon_t common;  // class IN, type NSAP-PTR (23), link
    omu_mem_t *mctx;           // owner of the copied name, or null: it refers to the rdata
    dns_name_t owner;          // the name the record points to
} dns_rdata_in_nsap_ptr_t;
