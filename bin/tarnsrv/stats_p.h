// The statistics writers shared by the statistics file and the statistics
// channel's document: the four description tables with their output
// orders, the counter-list writer and the typed-entry renderers, each
// writing either file lines or XML elements.
#pragma once

#include <cstdint>
#include <cstdio>

#include <dns/stats.h>
#include <dns/types.h>
#include <omu/result.h>
#include <omu/stats.h>

#include <tarnsrv/types.h>

namespace statsdump {

inline constexpr int kNsCounters = 36;
inline constexpr int kResCounters = 30;
inline constexpr int kZoneCounters = 13;
inline constexpr int kSockCounters = 52;

// The output form of a writer.
enum statsformat_t { statsformat_file = 0, statsformat_xml = 1 };

// What the statistics iterators hand to the renderers.
struct stats_dumparg {
    statsformat_t type;            // output form
    void *arg;                     // the FILE * (file) or xmlTextWriterPtr (XML)
    int ncounters;                 // counters of the set being listed
    const int *counterindices;     // the set's output order
    uint64_t *countervalues;       // snapshot of the set, indexed by counter id
    omu_result_t result;           // failure once an XML write failed
};

// One set's description: file texts and XML names by counter id, and the
// ids in output order. Filled once per process (init_desc behind a
// once-only guard) and never changed afterwards.
struct statsdesc {
    const char **desc;
    const char **xmldesc;
    const int *index;
    int ncounters;
};

// Builds the tables on first use; the set descriptions after it.
void init_tables();
const statsdesc &nsstats();
const statsdesc &resstats();
const statsdesc &zonestats();
const statsdesc &sockstats();

// Lists one counter set through `desc` (file texts or XML names) in the
// order `indices`; values must hold ncounters entries. `category` names
// the element around each name/counter pair (XML), or null for one
// element per counter named by its XML name. Options bit
// OMU_STATSDUMP_ALL lists zero counters too. "success", or "failure" on
// the first failed write (what was written stays).
[[nodiscard]] omu_result_t dump_counters(omu_stats_t *stats, statsformat_t type, void *arg,
                                         const char *category, const char **desc,
                                         int ncounters, const int *indices, uint64_t *values,
                                         unsigned int options);

// Renderers of typed statistics entries; the argument is a stats_dumparg.
void rdtypestat_dump(dns_rdatastatstype_t type, uint64_t value, void *arg);
void rdatasetstats_dump(dns_rdatastatstype_t type, uint64_t value, void *arg);
void opcodestat_dump(dns_opcode_t code, uint64_t value, void *arg);

}  // namespace statsdump

// Builds the statistics channel's document into one text allocated by
// libxml2 (the caller frees it with xmlFree): *buflen bytes at *buf.
// "success" or "failure" (nothing is left allocated then).
[[nodiscard]] omu_result_t ns_statschannel_generatexml(ns_server_t *server, int *buflen,
                                                       unsigned char **buf);
