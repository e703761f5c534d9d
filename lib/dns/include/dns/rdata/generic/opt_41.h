// OPT (type 41) record data as a structure: the EDNS option list in wire
// form, and a cursor with which to walk its options one by one.
// Filled by dns_rdata_tostruct, read by dns_rdata_fromstruct.
#pragma once

#include <dns/rdata.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/types.h>

typedef struct dns_rdata_opt {
    dns_rdatacommon_t common;  // class (the EDNS UDP size), type OPT (41), link
    omu_mem_t *mctx;           // owner of the copied option list, or null: it refers to the rdata
    unsigned char *options;    // the whole option list in wire form (null when length is 0)
    omu_uint16_t length;       // bytes in the option list
    omu_uint16_t offset;       // cursor: offset of the current option; 0 after tostruct
} dns_rdata_opt_t;

// One option as the cursor sees it.
typedef struct dns_rdata_opt_opcode {
    omu_uint16_t opcode;  // option code (not interpreted here)
    omu_uint16_t length;  // bytes of option data
    unsigned char *data;  // the option data inside the list (null when length is 0)
} dns_rdata_opt_opcode_t;

// Puts the cursor on the first option. Results: "success" when a whole
// option lies there; "no more" for an empty list; "unexpected end of
// input" when the option is cut short (a list built by hand; those read
// from the wire are whole).
[[nodiscard]] omu_result_t dns_rdata_opt_first(dns_rdata_opt_t *opt);

// Moves the cursor past the current option (which dns_rdata_opt_first or
// dns_rdata_opt_next found whole). Results: "success", "no more" after the
// last option, "unexpected end of input" when the next option is cut short.
[[nodiscard]] omu_result_t dns_rdata_opt_next(dns_rdata_opt_t *opt);

// Describes the option at the cursor, which the last call of
// dns_rdata_opt_first or dns_rdata_opt_next found whole (else fatal).
void dns_rdata_opt_current(dns_rdata_opt_t *opt, dns_rdata_opt_opcode_t *opcode);
