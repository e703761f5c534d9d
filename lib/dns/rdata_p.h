// How the record-data framework reaches each type's code: every implemented
// type (and class, for class-specific types) supplies one table of its
// thirteen operations, listed in rdata/impls.def, and the shared routines
// that per-type code calls.
#pragma once

#include <dns/rdata.h>

// The thirteen operations of one type, in their fixed order.
struct dns__rdataimpl {
    dns_rdatatype_t type;      // the implemented type
    dns_rdataclass_t rdclass;  // its class, or 0 when it serves every class
    const char *suffix;        // "ns", "in_a": for diagnostics
    omu_result_t (*fromtext)(int rdclass, dns_rdatatype_t type, omu_lex_t *lexer,
                             dns_name_t *origin, unsigned int options, omu_buffer_t *target,
                             dns_rdatacallbacks_t *callbacks);
    omu_result_t (*totext)(dns_rdata_t *rdata, dns_rdata_textctx_t *tctx, omu_buffer_t *target);
    omu_result_t (*fromwire)(int rdclass, dns_rdatatype_t type, omu_buffer_t *source,
                             dns_decompress_t *dctx, unsigned int options, omu_buffer_t *target);
    omu_result_t (*towire)(dns_rdata_t *rdata, dns_compress_t *cctx, omu_buffer_t *target);
    int (*compare)(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2);
    omu_result_t (*fromstruct)(int rdclass, dns_rdatatype_t type, void *source,
                               omu_buffer_t *target);
    omu_result_t (*tostruct)(dns_rdata_t *rdata, void *target, omu_mem_t *mctx);
    void (*freestruct)(void *source);
    omu_result_t (*additionaldata)(dns_rdata_t *rdata, dns_additionaldatafunc_t add, void *arg);
    omu_result_t (*digest)(dns_rdata_t *rdata, dns_digestfunc_t digest, void *arg);
    omu_boolean_t (*checkowner)(dns_name_t *name, dns_rdataclass_t rdclass,
                                dns_rdatatype_t type, omu_boolean_t wildcard);
    omu_boolean_t (*checknames)(dns_rdata_t *rdata, dns_name_t *owner, dns_name_t *bad);
    int (*casecompare)(const dns_rdata_t *rdata1, const dns_rdata_t *rdata2);
};
typedef struct dns__rdataimpl dns__rdataimpl_t;

// A type file ends with DNS__RDATA_IMPL(ns, 2, 0) (or (in_a, 1, 1)): it
// defines dns__rdataimpl_<suffix> from its thirteen static functions named
// <operation>_<suffix>, and a line X(<suffix>) in rdata/impls.def makes the
// framework dispatch to it.
#define DNS__RDATA_IMPL(sfx, typenum, classnum)                                              \
    extern const dns__rdataimpl_t dns__rdataimpl_##sfx;                                      \
    const dns__rdataimpl_t dns__rdataimpl_##sfx = {                                          \
        (typenum),       (classnum),     #sfx,           fromtext_##sfx,   totext_##sfx,     \
        fromwire_##sfx,  towire_##sfx,   compare_##sfx,  fromstruct_##sfx, tostruct_##sfx,   \
        freestruct_##sfx, additionaldata_##sfx, digest_##sfx, checkowner_##sfx,              \
        checknames_##sfx, casecompare_##sfx}

// The implementation of (type, class), or null when there is none.
const dns__rdataimpl_t *dns__rdata_findimpl(dns_rdatatype_t type, dns_rdataclass_t rdclass);
