// Typed DNS statistics counter sets: a general set numbered by its user,
// queries by record type, cached RRsets by type and kind, and requests by
// opcode, kept over the base runtime's 64-bit counter arrays and dumped
// back as types, RRset keys and opcodes.
#pragma once

#include <dns/rdatatype.h>
#include <dns/types.h>
#include <omu/mem.h>
#include <omu/mutex.h>
#include <omu/result.h>
#include <omu/stats.h>
#include <omu/types.h>
#include <omu/util.h>

inline constexpr uint32_t DNS_STATS_MAGIC = OMU_MAGIC('D', 's', 't', 't');
#define DNS_STATS_VALID(x) OMU_MAGIC_VALID(x, DNS_STATS_MAGIC)

// The kind of a set; fixes its size and how indexes map to keys.
typedef enum {
    dns_statstype_general = 0,   // counters numbered by the creator
    dns_statstype_rdtype = 1,    // one counter per record type (258)
    dns_statstype_rdataset = 2,  // RRsets by type: positive, nonexistent RRset, NXDOMAIN (517)
    dns_statstype_opcode = 3,    // one counter per opcode (16)
} dns_statstype_t;

// Key of a type or RRset counter as callers pass it and dumps hand it
// back: the record type in the low 16 bits, attribute bits above.
typedef omu_uint32_t dns_rdatastatstype_t;

// Attribute bits as they sit in the upper half of a key.
inline constexpr unsigned int DNS_RDATASTATSTYPE_ATTR_OTHERTYPE =
    0x0001;                                                               // type above 255, not DLV
inline constexpr unsigned int DNS_RDATASTATSTYPE_ATTR_NXRRSET = 0x0002;   // nonexistent RRset
inline constexpr unsigned int DNS_RDATASTATSTYPE_ATTR_NXDOMAIN = 0x0004;  // nonexistent name

// Builds a key from a type and attribute bits, and takes one apart.
#define DNS_RDATASTATSTYPE_VALUE(type, attr) \
    ((dns_rdatastatstype_t)(((omu_uint32_t)(attr) << 16) | (omu_uint16_t)(type)))
#define DNS_RDATASTATSTYPE_BASE(key) ((dns_rdatatype_t)((key)&0xFFFF))
#define DNS_RDATASTATSTYPE_ATTR(key) ((omu_uint16_t)(((key) >> 16) & 0xFFFF))

// Number of counters of the fixed-size kinds.
inline constexpr int DNS_RDATATYPESTATS_NCOUNTERS = 258;  // 0-255, DLV, other
inline constexpr int DNS_RDATASETSTATS_NCOUNTERS = 517;   // 258 positive, 258 NXRRSET, NXDOMAIN
inline constexpr int DNS_OPCODESTATS_NCOUNTERS = 16;

// Size of the legacy counter block of dns_stats_alloccounters.
inline constexpr unsigned int DNS_STATS_NCOUNTERS = 8;

// Dump callbacks: (index, value, arg) for a general set; (key, value, arg)
// for type and RRset sets; (opcode, value, arg) for opcode sets.
typedef omu_stats_dumper_t dns_generalstats_dumper_t;
typedef void (*dns_rdatatypestats_dumper_t)(dns_rdatastatstype_t type, omu_uint64_t value,
                                            void *arg);
typedef void (*dns_opcodestats_dumper_t)(dns_opcode_t code, omu_uint64_t value, void *arg);

// One counter set. Fields in this order.
struct dns_stats {
    unsigned int magic;       // DNS_STATS_MAGIC while valid
    dns_statstype_t type;     // the kind
    omu_mem_t *mctx;          // attached context the set came from
    omu_mutex_t lock;         // guards `references` only
    omu_stats_t *counters;    // the counter array, owned
    unsigned int references;  // starts at 1; the last detach frees the set
};

// ---- Creation: *statsp must be null. "success", "out of memory", or the
// failure of the mutex or of the counter array (nothing left allocated).

[[nodiscard]] omu_result_t dns_generalstats_create(omu_mem_t *mctx, dns_stats_t **statsp,
                                                   int ncounters);
[[nodiscard]] omu_result_t dns_rdatatypestats_create(omu_mem_t *mctx, dns_stats_t **statsp);
[[nodiscard]] omu_result_t dns_rdatasetstats_create(omu_mem_t *mctx, dns_stats_t **statsp);
[[nodiscard]] omu_result_t dns_opcodestats_create(omu_mem_t *mctx, dns_stats_t **statsp);

// ---- References.

// Adds a reference and stores stats in *statsp (which must be null).
void dns_stats_attach(dns_stats_t *stats, dns_stats_t **statsp);
// Clears *statsp and drops its reference; the last one frees the set.
void dns_stats_detach(dns_stats_t **statsp);

// ---- Counting: no lock; the set must be of the matching kind.

void dns_generalstats_increment(dns_stats_t *stats, omu_statscounter_t counter);
// Counts a record type: 0-255 as themselves, DLV apart, any other above 255
// together.
void dns_rdatatypestats_increment(dns_stats_t *stats, dns_rdatatype_t type);
// Counts an RRset entering (increment) or leaving (decrement) a cache, by key.
void dns_rdatasetstats_increment(dns_stats_t *stats, dns_rdatastatstype_t rrsettype);
void dns_rdatasetstats_decrement(dns_stats_t *stats, dns_rdatastatstype_t rrsettype);
// Counts a request by opcode (0-15).
void dns_opcodestats_increment(dns_stats_t *stats, dns_opcode_t code);

// The counter a record type counts in within a type set: 0-255 as
// themselves, DLV apart, any other above 255 together.
constexpr int dns_rdatatypestats_index(dns_rdatatype_t type) {
    if (type == dns_rdatatype_dlv) return 256;
    return type > 255 ? 257 : int(type);
}
// The calling thread's own block of a type or opcode set's counters (by
// the index above, or by opcode), for a caller that counts in it by itself
// under the rules of omu_stats_ownblock; null when the thread counts in the
// shared block (count through the calls above then).
std::atomic<omu_stat_t> *dns_stats_ownblock(dns_stats_t *stats);

// ---- Dumping: counters in index order; zero ones only with
// OMU_STATSDUMP_ALL in options.

void dns_generalstats_dump(dns_stats_t *stats, dns_generalstats_dumper_t dump_fn, void *arg,
                           unsigned int options);
void dns_rdatatypestats_dump(dns_stats_t *stats, dns_rdatatypestats_dumper_t dump_fn, void *arg,
                             unsigned int options);
void dns_rdatasetstats_dump(dns_stats_t *stats, dns_rdatatypestats_dumper_t dump_fn, void *arg,
                            unsigned int options);
void dns_opcodestats_dump(dns_stats_t *stats, dns_opcodestats_dumper_t dump_fn, void *arg,
                          unsigned int options);

// ---- Legacy counter block: DNS_STATS_NCOUNTERS zeroed 64-bit counters.

// "success" or "out of memory"; *ctrp gets the block.
[[nodiscard]] omu_result_t dns_stats_alloccounters(omu_mem_t *mctx, omu_uint64_t **ctrp);
// Returns the block and clears *ctrp.
void dns_stats_freecounters(omu_mem_t *mctx, omu_uint64_t **ctrp);
