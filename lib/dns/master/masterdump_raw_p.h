// The raw zone-file writer: the 12-byte header, one record set per
// rdataset (numbers big-endian, names and record data in uncompressed
// wire form), for the zone dumper's raw format.
#pragma once

#include <dns/masterdump.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/types.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/time.h>

#include <cstdio>

// Size of the file header and of the fixed part of a record set.
inline constexpr unsigned int DNS_RAWHEADER_SIZE = 12;
inline constexpr unsigned int DNS_RAWSET_FIXED = 18;

// The place of an rdataset among its node's in a dump, text or raw: SOA,
// NS, then the other types in numeric order, each followed by its
// signatures. Negative-cache entries (type 0) share one place.
inline unsigned int dns__master_dumprank(const dns_rdataset_t *rds) {
    dns_rdatatype_t t = rds->type;
    unsigned int sig = 0;
    if (t == dns_rdatatype_rrsig) {
        t = rds->covers;
        sig = 1;
    }
    unsigned int k;
    if (t == dns_rdatatype_soa)
        k = 0;
    else if (t == dns_rdatatype_ns)
        k = 1;
    else
        k = static_cast<unsigned int>(t) + 2;
    return k * 2 + sig;
}

// Writes the header (format 2, version 0, `dumptime`) with one write.
// Results: success, the write's failure (reported through the
// unexpected-error hook as "raw master file write failed: %s").
[[nodiscard]] omu_result_t dns__master_dumprawheader(FILE *f, omu_stdtime_t dumptime);

// Writes one rdataset (at least one record) as one record set, assembled
// in `*buffer` (not empty) and written with one write. A database-held
// rdataset is walked in the order its records were added (the rdataset is
// given DNS_RDATASETATTR_LOADORDER), so a reload keeps that order. When the set does
// not fit, the buffer is replaced by one of twice the size from `mctx`
// and the set assembled again, so `*buffer` may change. The record count
// written is the number of records the iteration gave. Results: success;
// OMU_R_NOMEMORY; OMU_R_NOSPACE (a set that cannot be described: more
// than 2^32-1 bytes or records); the iteration's failures; the write's
// failure (reported as above).
[[nodiscard]] omu_result_t dns__master_dumprawrdataset(omu_mem_t *mctx, const dns_name_t *owner,
                                                       dns_rdataset_t *rdataset,
                                                       omu_buffer_t *buffer, FILE *f);

// The per-node step: every rdataset of the node in dump-rank order (type
// 0 entries by covered type), except negative-cache entries (type 0)
// unless `ctx`'s style has DNS_MASTERSTYLE_NEGCACHE (only the style flags
// of `ctx` are read). Results: success when every set is written,
// OMU_R_NOMEMORY, the first failure of the rdataset writer or of the
// iteration (nothing is written after an iteration failure).
[[nodiscard]] omu_result_t dns__master_dumprawnode(omu_mem_t *mctx, const dns_name_t *owner,
                                                   dns_rdatasetiter_t *rdsiter,
                                                   dns_totext_ctx_t *ctx, omu_buffer_t *buffer,
                                                   FILE *f);
