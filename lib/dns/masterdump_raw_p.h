// The raw zone-file writer: the 12-byte header, one record set per
// rdataset (numbers big-endian, names and record data in uncompressed
// wire form), for the zone dumper's raw format.
#pragma once

#include <dns/masterdump.h>
#include <dns/types.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/time.h>

#include <cstdio>

// Size of the file header and of the fixed part of a record set.
inline constexpr unsigned int DNS_RAWHEADER_SIZE = 12;
inline constexpr unsigned int DNS_RAWSET_FIXED = 18;

// Writes the header (format 2, version 0, `dumptime`) with one write.
// Results: success, the write's failure (reported through the
// unexpected-error hook as "raw master file write failed: %s").
[[nodiscard]] omu_result_t dns__master_dumprawheader(FILE *f, omu_stdtime_t dumptime);

// Writes one rdataset (at least one record) as one record set, assembled
// in `*buffer` (not empty) and written with one write. When the set does
// not fit, the buffer is replaced by one of twice the size from `mctx`
// and the set assembled again, so `*buffer` may change. The record count
// written is the number of records the iteration gave. Results: success;
// OMU_R_NOMEMORY; OMU_R_NOSPACE (a set that cannot be described: more
// than 2^32-1 bytes or records); the iteration's failures; the write's
// failure (reported as above).
[[nodiscard]] omu_result_t dns__master_dumprawrdataset(omu_mem_t *mctx, const dns_name_t *owner,
                                                       dns_rdataset_t *rdataset,
                                                       omu_buffer_t *buffer, FILE *f);

// The per-node step: every rdataset of the node in iterator order, except
// negative-cache entries (type 0) unless `ctx`'s style has
// DNS_MASTERSTYLE_NEGCACHE (only the style flags of `ctx` are read).
// Results: success at the end of the iterator, the first failure of the
// rdataset writer or of the iteration.
[[nodiscard]] omu_result_t dns__master_dumprawnode(omu_mem_t *mctx, const dns_name_t *owner,
                                                   dns_rdatasetiter_t *rdsiter,
                                                   dns_totext_ctx_t *ctx, omu_buffer_t *buffer,
                                                   FILE *f);
