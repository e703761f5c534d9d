// APL (type 42, class IN) record data as a structure: a list of address
// prefixes in wire form, and an iterator that walks its items one by one.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/types.h>

typedef struct dns_rdata_in_apl {
    dns_rdatacommon_t common;  // class IN, type APL (42), link
    omu_mem_t *mctx;           // owner of the copied items, or null: they refer to the rdata
    unsigned char *apl;        // the items in wire form (may be null when apl_len is 0)
    omu_uint16_t apl_len;      // bytes of items
    omu_uint16_t offset;       // iterator: offset of the current item; apl_len when done
} dns_rdata_in_apl_t;

// One item as the iterator sees it.
typedef struct dns_rdata_apl_ent {
    omu_boolean_t negative;  // the negation bit: the prefix is excluded
    omu_uint16_t family;     // address family: 1 IPv4, 2 IPv6, others carried as they are
    omu_uint8_t prefix;      // prefix length in bits
    omu_uint8_t length;      // bytes of address data (trailing zero bytes left out)
    unsigned char *data;     // the address data inside apl, or null when length is 0
} dns_rdata_apl_ent_t;

// Puts the iterator on the first item. Results: "success"; "no more" for
// an empty list.
[[nodiscard]] omu_result_t dns_rdata_apl_first(dns_rdata_in_apl_t *apl);

// Moves past the current item. Results: "success" when another item
// follows; "no more" at the end (offset is then apl_len).
[[nodiscard]] omu_result_t dns_rdata_apl_next(dns_rdata_in_apl_t *apl);

// Describes the item at the iterator in *ent. Results: "success"; "no
// more" when the iteration is over (always for an empty list). An item
// that does not lie wholly inside the list is a fatal assertion (lists
// read from wire or text always hold whole items).
[[nodiscard]] omu_result_t dns_rdata_apl_current(dns_rdata_in_apl_t *apl,
                                                 dns_rdata_apl_ent_t *ent);
