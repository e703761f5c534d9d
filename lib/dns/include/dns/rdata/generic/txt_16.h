// TXT (type 16) record data as a structure: one or more character-strings
// in wire form.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/types.h>

typedef struct dns_rdata_txt {
    dns_rdatacommon_t common;  // class, type TXT (16), link
    omu_mem_t *mctx;           // owner of the copied data, or null: it refers to the rdata
    unsigned char *txt;        // the whole record data: each string with its length byte
    omu_uint16_t txt_len;      // bytes at txt
    omu_uint16_t offset;       // for the structure's user; tostruct sets 0, nothing reads it
} dns_rdata_txt_t;
