// The master-file text engine's steps shared by the rdataset renderer and
// the zone dumper: indentation, rendering contexts, and rendering one
// rdataset or question entry with a context kept by the caller.
#pragma once

#include <dns/masterdump.h>
#include <dns/types.h>
#include <omu/buffer.h>
#include <omu/result.h>

// Indents from *current to column `to` with tabs of tab_width and spaces;
// at least one character is always written. *current becomes the column
// reached. Results: success, OMU_R_NOSPACE (*current unchanged).
[[nodiscard]] omu_result_t dns__master_indent(unsigned int *current, unsigned int to,
                                              unsigned int tab_width, omu_buffer_t *target);

// Makes a rendering context from a style (tab width not 0). Results:
// success, DNS_R_TEXTTOOLONG (the line break of a multi-line style does
// not fit its 100 characters).
[[nodiscard]] omu_result_t dns__totext_ctx_init(const dns_master_style_t *style,
                                                dns_totext_ctx_t *ctx);

// Renders the records of an rdataset (at least one) with the kept
// context. On any failure the context is as before, so the same rdataset
// can be rendered again into a larger buffer.
[[nodiscard]] omu_result_t dns__master_rdatasettext(dns_rdataset_t *rdataset,
                                                    const dns_name_t *owner_name,
                                                    dns_totext_ctx_t *ctx,
                                                    omu_boolean_t omit_final_dot,
                                                    omu_buffer_t *target);

// Renders a question entry (no records; owner given).
[[nodiscard]] omu_result_t dns__master_questiontext(dns_rdataset_t *rdataset,
                                                    const dns_name_t *owner_name,
                                                    dns_totext_ctx_t *ctx,
                                                    omu_boolean_t omit_final_dot,
                                                    omu_buffer_t *target);

// The node budget of an incremental dump's next quantum, from the budget
// just used, the requests-per-second figure and the microseconds the
// quantum took.
unsigned int dns__master_nextbudget(unsigned int nodes, unsigned int pps, uint32_t elapsed);
