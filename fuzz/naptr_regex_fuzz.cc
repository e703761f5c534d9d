// Fuzz target of the NAPTR substitution-expression check, whose pattern
// comes from the network. The input (up to 255 bytes) is the regexp field
// of a NAPTR record read from wire form. Properties: the screen never
// examines more than the pattern's bytes and lets through only patterns
// whose estimated compiled size is within its bound; the record is
// accepted exactly when the check accepts the field; an accepted record
// prints as text that reads back to the same bytes. Run under a fuzzing
// engine with -rss_limit_mb=16 -timeout=1 to hold each check to its bounds.
#include <dns/compress.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/result.h>

#include <cstdint>
#include <cstring>

#include "../lib/dns/rdata/in_1/naptr_p.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool registered = [] {
        dns_result_register();
        return true;
    }();
    (void)registered;
    fuzz_leakcheck leaks;
    if (size > 255) size = 255;

    unsigned char field[256];
    field[0] = static_cast<unsigned char>(size);
    if (size > 0) memcpy(field + 1, data, size);
    dns__naptr::screenstats stats;
    omu_result_t verdict = dns__naptr::txt_valid_regex(field, &stats);
    FUZZ_CHECK(verdict == OMU_R_SUCCESS || verdict == DNS_R_SYNTAX);
    FUZZ_CHECK(stats.steps <= size + 1);
    FUZZ_CHECK(stats.depth <= dns__naptr::max_depth);
    FUZZ_CHECK(stats.cost <= dns__naptr::max_cost + 1);
    if (verdict == OMU_R_SUCCESS) FUZZ_CHECK(stats.cost <= dns__naptr::max_cost);

    // The record: order, preference, empty flags and service, the field,
    // the root as replacement.
    unsigned char wire[4 + 2 + 256 + 1] = {0, 1, 0, 2, 0, 0};
    memcpy(wire + 6, field, size + 1);
    unsigned int wirelen = static_cast<unsigned int>(6 + size + 1 + 1);
    wire[wirelen - 1] = 0;
    omu_buffer_t source;
    omu_buffer_init(&source, wire, wirelen);
    omu_buffer_add(&source, wirelen);
    omu_buffer_setactive(&source, wirelen);
    dns_decompress_t dctx;
    dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_STRICT);
    unsigned char stored[512];
    omu_buffer_t target;
    omu_buffer_init(&target, stored, sizeof(stored));
    dns_rdata_t rdata = DNS_RDATA_INIT;
    omu_result_t result =
        dns_rdata_fromwire(&rdata, 1, dns_rdatatype_naptr, &source, &dctx, 0, &target);
    dns_decompress_invalidate(&dctx);
    FUZZ_CHECK((result == OMU_R_SUCCESS) == (verdict == OMU_R_SUCCESS));
    if (result != OMU_R_SUCCESS) return 0;
    FUZZ_CHECK(rdata.length == wirelen && memcmp(stored, wire, wirelen) == 0);

    char text[2048];
    omu_buffer_t tb;
    omu_buffer_init(&tb, text, sizeof(text));
    FUZZ_CHECK(dns_rdata_totext(&rdata, nullptr, &tb) == OMU_R_SUCCESS);
    omu_buffer_putuint8(&tb, '\n');

    omu_lex_t *lex = nullptr;
    FUZZ_CHECK(omu_lex_create(fuzz_mctx(), 1024, &lex) == OMU_R_SUCCESS);
    omu_lexspecials_t specials;
    memset(specials, 0, sizeof(specials));
    specials[static_cast<unsigned char>('(')] = 1;
    specials[static_cast<unsigned char>(')')] = 1;
    specials[static_cast<unsigned char>('"')] = 1;
    omu_lex_setspecials(lex, specials);
    omu_lex_setcomments(lex, OMU_LEXCOMMENTS_SEMICOLON);
    FUZZ_CHECK(omu_lex_openbuffer(lex, &tb) == OMU_R_SUCCESS);
    unsigned char again[512];
    omu_buffer_t ab;
    omu_buffer_init(&ab, again, sizeof(again));
    dns_rdatacallbacks_t *quiet = nullptr;
    result = dns_rdata_fromtext(nullptr, 1, dns_rdatatype_naptr, lex, nullptr, 0, fuzz_mctx(), &ab,
                                quiet);
    FUZZ_CHECK(result == OMU_R_SUCCESS);
    FUZZ_CHECK(ab.used == wirelen && memcmp(again, wire, wirelen) == 0);
    (void)omu_lex_close(lex);
    omu_lex_destroy(&lex);
    return 0;
}
