// Rdata slabs: the packed, immutable form in which databases keep the
// records of one rdataset (a caller-reserved header area, the record
// count, an offset table in load order, the records in canonical order
// without duplicates), and the rdataset implementation over a slab.
//
// Layout from the count field (offset `reservelen`), big-endian:
//   2        N, the number of records (1 to 65535)
//   4 * N    offset table: entry k is the offset, from the count field, of
//            the record whose load-order position is k
//   records  each: 2 bytes L (rdata length, +1 for RRSIG), 2 bytes its
//            load-order position, for RRSIG one flag byte (0x01 offline),
//            then the rdata.
#pragma once

#include <dns/types.h>
#include <omu/mem.h>
#include <omu/region.h>
#include <omu/result.h>
#include <omu/types.h>

// Flags of merge and subtract.
#define DNS_RDATASLAB_FORCE 0x1  // merge: build a copy even when nothing is added
#define DNS_RDATASLAB_EXACT 0x2  // subtract: every record to remove must be present

// Flag byte of an RRSIG record in a slab.
#define DNS_RDATASLAB_OFFLINE 0x01

// Builds a slab from the records of the associated `rdataset`, with
// `reservelen` bytes in front left unwritten for the caller. On success
// `region` describes the new block from `mctx` (base, whole length), which
// the caller owns. Results: success; OMU_R_FAILURE for an empty rdataset
// or fewer records than it counts; OMU_R_NOSPACE for more than 65535
// records or a record that cannot be stored; OMU_R_NOMEMORY;
// DNS_R_SINGLETON for two distinct records of a singleton type; the
// iteration's failures.
[[nodiscard]] omu_result_t dns_rdataslab_fromrdataset(dns_rdataset_t *rdataset, omu_mem_t *mctx,
                                                      omu_region_t *region,
                                                      unsigned int reservelen);

// The slab dns_rdataslab_fromrdataset() builds for a set of the one record
// `rdata` (of its type and flags), byte for byte, without the general
// gathering, sorting and duplicate checks a set of one does not need: a
// bulk load's sets mostly hold one record. Results: success;
// OMU_R_NOSPACE for a record that cannot be stored; OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dns__rdataslab_fromrdata(const dns_rdata_t *rdata, omu_mem_t *mctx,
                                                    omu_region_t *region,
                                                    unsigned int reservelen);

// The slab dns_rdataslab_fromrdataset() builds, laid out straight from a
// set's records in wire form, as a loaded file stores them: `count`
// records, each a 2-byte length and then its data, `length` bytes in all,
// each record already checked for its type. Only a set that needs none of
// the general builder's work is laid out here: one record, or records
// already in canonical order without repeats (and not several of a
// singleton type). Results: success; OMU_R_NOTIMPLEMENTED for records out
// of order or repeated (the general builder sorts them, drops repeats and
// refuses singletons); OMU_R_RANGE for lengths that do not use up the
// bytes exactly; OMU_R_FAILURE for no records; OMU_R_NOSPACE for more
// than 65535 records or one that cannot be stored; OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dns__rdataslab_fromwire(const unsigned char *records, size_t length,
                                                    unsigned int count, dns_rdataclass_t rdclass,
                                                    dns_rdatatype_t type, omu_mem_t *mctx,
                                                    omu_region_t *region,
                                                    unsigned int reservelen);

// The two halves of dns__rdataslab_fromwire(), for a caller that places
// the slab itself (a bulk load carves many from one block): the checks,
// with the same results (no OMU_R_NOMEMORY), and the bytes the slab takes
// in *sizep; then the layout of the checked records into the `*sizep`
// bytes at `slab`, of which the first `reservelen` are left alone (it
// gives back the bytes it laid out, always `*sizep`).
[[nodiscard]] omu_result_t dns__rdataslab_wiresize(const unsigned char *records, size_t length,
                                                    unsigned int count, dns_rdataclass_t rdclass,
                                                    dns_rdatatype_t type, unsigned int reservelen,
                                                    size_t *sizep);
size_t dns__rdataslab_wirelayout(const unsigned char *records, unsigned int count,
                                 dns_rdatatype_t type, unsigned char *slab,
                                 unsigned int reservelen);

// Associates the valid, unassociated `rdataset` with the slab (which must
// outlive it): records in canonical order.
void dns_rdataslab_tordataset(unsigned char *slab, unsigned int reservelen,
                              dns_rdataclass_t rdclass, dns_rdatatype_t rdtype,
                              dns_rdatatype_t covers, dns_ttl_t ttl, dns_rdataset_t *rdataset);

// Total size in bytes, reserve included.
unsigned int dns_rdataslab_size(unsigned char *slab, unsigned int reservelen);

// A new slab in *tslabp (null on entry) holding the records of `oslab`
// plus those of `nslab` it lacks; the reserve is copied from `nslab`. Old
// records keep their load order and come first. Results: success;
// DNS_R_UNCHANGED when nothing is added and DNS_RDATASLAB_FORCE is clear;
// DNS_R_SINGLETON; OMU_R_NOSPACE; OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dns_rdataslab_merge(unsigned char *oslab, unsigned char *nslab,
                                               unsigned int reservelen, omu_mem_t *mctx,
                                               dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                               unsigned int flags, unsigned char **tslabp);

// A new slab in *tslabp (null on entry) holding the records of `mslab`
// that are not in `sslab`; the reserve is copied from `mslab`. Results:
// success; DNS_R_UNCHANGED when nothing is removed; DNS_R_NOTEXACT with
// DNS_RDATASLAB_EXACT when a record to remove is absent; DNS_R_NXRRSET
// when nothing would remain; OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dns_rdataslab_subtract(unsigned char *mslab, unsigned char *sslab,
                                                  unsigned int reservelen, omu_mem_t *mctx,
                                                  dns_rdataclass_t rdclass, dns_rdatatype_t type,
                                                  unsigned int flags, unsigned char **tslabp);

// Same count and byte-identical records in the same order (load-order
// positions are not compared).
omu_boolean_t dns_rdataslab_equal(unsigned char *slab1, unsigned char *slab2,
                                  unsigned int reservelen);

// Same count and each pair of records equal under dns_rdata_compare.
omu_boolean_t dns_rdataslab_equalx(unsigned char *slab1, unsigned char *slab2,
                                   unsigned int reservelen, dns_rdataclass_t rdclass,
                                   dns_rdatatype_t type);
