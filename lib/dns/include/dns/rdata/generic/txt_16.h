// TXT (type 16) record data as a structure: one or more character-strings
// in wire form, and a cursor with which to walk them.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/types.h>

typedef struct dns_rdata_txt {
    dns_rdatacommon_t common;  // class, type TXT (16), link
    omu_mem_t *mctx;           // owner of the copied data, or null: it refers to the rdata
    unsigned char *txt;        // the whole record data: each string with its length byte
    omu_uint16_t txt_len;      // bytes at txt
    omu_uint16_t offset;       // cursor of dns_rdata_txt_first/_next; 0 after tostruct
} dns_rdata_txt_t;

// One string as the cursor sees it.
typedef struct dns_rdata_txt_string {
    omu_uint8_t length;    // bytes of the string
    unsigned char *data;   // the string's bytes inside txt (no length byte)
} dns_rdata_txt_string_t;

// Puts the cursor on the first string. Results: "success" when a whole
// string lies there; "no more" when txt_len is 0; "unexpected end of
// input" when the string runs past txt_len (a structure built by hand;
// those made by dns_rdata_tostruct are whole).
[[nodiscard]] omu_result_t dns_rdata_txt_first(dns_rdata_txt_t *txt);

// Moves the cursor past the current string (which the last call found
// whole). Results: "success", "no more" after the last string,
// "unexpected end of input" when the next string is cut short.
[[nodiscard]] omu_result_t dns_rdata_txt_next(dns_rdata_txt_t *txt);

// Describes the string at the cursor, which the last call of
// dns_rdata_txt_first or dns_rdata_txt_next found whole (else fatal).
void dns_rdata_txt_current(dns_rdata_txt_t *txt, dns_rdata_txt_string_t *string);
