// Typed DNS statistics counter sets over the base runtime's counter
// arrays: how record types, RRset kinds and opcodes map to counter indexes
// and back to keys when the counters are dumped.
#include <dns/rdatatype.h>
#include <dns/stats.h>
#include <omu/assertions.h>
#include <omu/mem.h>
#include <omu/mutex.h>
#include <omu/stats.h>

#include <cstring>

namespace {

// Index layout of the type-keyed kinds.
constexpr int RDTYPE_DLV = 256;                 // DLV, the one type above 255 counted apart
// Types above 255 other than DLV share this slot, so their numbers are lost: 300 is counted here
// and cannot be recovered by a dump.
constexpr int RDTYPE_OTHER = 257;               // every other type above 255
constexpr int RDTYPE_MAX = 258;                 // number of per-type slots
// The nonexistent RRsets repeat the per-type layout 258 slots higher: type 1 is at 259 and the
// shared "other" slot at 515, which leaves 516 for the nonexistent name.
constexpr int RDSET_NXRRSET = RDTYPE_MAX;       // first slot of the nonexistent RRsets
constexpr int RDSET_NXDOMAIN = 2 * RDTYPE_MAX;  // the single nonexistent-name slot

// The attribute bits are moved to where they stand in a key, above the 16 bits of the record type,
// so that rdataset_index() can test a key directly.
constexpr omu_uint32_t KEY_NXRRSET = DNS_RDATASTATSTYPE_ATTR_NXRRSET << 16;
constexpr omu_uint32_t KEY_NXDOMAIN = DNS_RDATASTATSTYPE_ATTR_NXDOMAIN << 16;

// The create functions size the arrays by the header's counts while the indexes come from the
// constants above, so the two must agree: 258 slots per type set and 517 per RRset set.
static_assert(DNS_RDATATYPESTATS_NCOUNTERS == RDTYPE_MAX);
static_assert(DNS_RDATASETSTATS_NCOUNTERS == RDSET_NXDOMAIN + 1);

// Shared by the four create functions. On failure it undoes the steps already taken and leaves
// *statsp null; on success the caller owns the one reference.
omu_result_t create_stats(omu_mem_t *mctx, dns_statstype_t type, int ncounters,
                          dns_stats_t **statsp) {
    REQUIRE(statsp != nullptr && *statsp == nullptr);

    auto *stats = static_cast<dns_stats_t *>(omu_mem_get(mctx, sizeof(dns_stats_t)));
    if (stats == nullptr) {
        return OMU_R_NOMEMORY;
    }
    std::memset(stats, 0, sizeof(*stats));
    stats->references = 1;
    stats->counters = nullptr;

    omu_result_t result = omu_mutex_init(&stats->lock);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(mctx, stats, sizeof(*stats));
        return result;
    }
    result = omu_stats_create(mctx, &stats->counters, ncounters);
    if (result != OMU_R_SUCCESS) {
        DESTROYLOCK(&stats->lock);
        omu_mem_put(mctx, stats, sizeof(*stats));
        return result;
    }

    // Set only after the last step that can fail, so a half-built set never carries the valid
    // mark.
    stats->magic = DNS_STATS_MAGIC;
    stats->type = type;
    stats->mctx = nullptr;
    // The set holds its own reference to the memory context, since it must still be able to free
    // itself when the last user detaches. Taken this late, it needs no undoing in the error paths
    // above.
    omu_mem_attach(mctx, &stats->mctx);
    *statsp = stats;
    return OMU_R_SUCCESS;
}

// Checks at compile time that the header's mapping agrees with this layout, with 300 as a sample
// of the shared slot.
static_assert(dns_rdatatypestats_index(dns_rdatatype_dlv) == RDTYPE_DLV);
static_assert(dns_rdatatypestats_index(dns_rdatatype_t(300)) == RDTYPE_OTHER);

// Maps a key to its slot; rdataset_dumpcb() is the inverse and must change with it. Type 1 with
// the NXRRSET attribute gives 1 + 258 = 259.
int rdataset_index(dns_rdatastatstype_t key) {
    // Tested first because a nonexistent name has a single slot: the type and any other attribute
    // in the key are ignored.
    if ((key & KEY_NXDOMAIN) != 0) {
        return RDSET_NXDOMAIN;
    }
    int index = dns_rdatatypestats_index(DNS_RDATASTATSTYPE_BASE(key));
    if ((key & KEY_NXRRSET) != 0) {
        index += RDSET_NXRRSET;
    }
    return index;
}

// Carries the caller's dumper and its argument through the single void pointer that
// omu_stats_dump() hands to a callback.
struct rdatadumparg {
    dns_rdatatypestats_dumper_t fn;
    void *arg;
};

struct opcodedumparg {
    dns_opcodestats_dumper_t fn;
    void *arg;
};

// Turns a per-type slot and attribute bits back into the key callers use.
void dump_rdentry(int index, unsigned int attributes, omu_uint64_t value, rdatadumparg *arg) {
    dns_rdatatype_t type = 0;
    if (index == RDTYPE_OTHER) {
        // The type stays 0 here; the attribute is what tells this entry from a real type 0.
        attributes |= DNS_RDATASTATSTYPE_ATTR_OTHERTYPE;
    } else if (index == RDTYPE_DLV) {
        type = dns_rdatatype_dlv;
    } else {
        type = static_cast<dns_rdatatype_t>(index);
    }
    arg->fn(DNS_RDATASTATSTYPE_VALUE(type, attributes), value, arg->arg);
}

void rdatatype_dumpcb(omu_statscounter_t counter, omu_uint64_t value, void *arg) {
    dump_rdentry(counter, 0, value, static_cast<rdatadumparg *>(arg));
}

void rdataset_dumpcb(omu_statscounter_t counter, omu_uint64_t value, void *arg) {
    auto *rdarg = static_cast<rdatadumparg *>(arg);
    // Undoes rdataset_index() by range: counter 259 becomes slot 1 with the NXRRSET attribute, and
    // 516 becomes type 0 with NXDOMAIN.
    if (counter < RDSET_NXRRSET) {
        dump_rdentry(counter, 0, value, rdarg);
    } else if (counter < RDSET_NXDOMAIN) {
        dump_rdentry(counter - RDSET_NXRRSET, DNS_RDATASTATSTYPE_ATTR_NXRRSET, value, rdarg);
    } else {
        dump_rdentry(0, DNS_RDATASTATSTYPE_ATTR_NXDOMAIN, value, rdarg);
    }
}

void opcode_dumpcb(omu_statscounter_t counter, omu_uint64_t value, void *arg) {
    auto *oparg = static_cast<opcodedumparg *>(arg);
    oparg->fn(static_cast<dns_opcode_t>(counter), value, oparg->arg);
}

}  // namespace

omu_result_t dns_generalstats_create(omu_mem_t *mctx, dns_stats_t **statsp, int ncounters) {
    REQUIRE(statsp != nullptr && *statsp == nullptr);
    return create_stats(mctx, dns_statstype_general, ncounters, statsp);
}

omu_result_t dns_rdatatypestats_create(omu_mem_t *mctx, dns_stats_t **statsp) {
    REQUIRE(statsp != nullptr && *statsp == nullptr);
    return create_stats(mctx, dns_statstype_rdtype, DNS_RDATATYPESTATS_NCOUNTERS, statsp);
}

omu_result_t dns_rdatasetstats_create(omu_mem_t *mctx, dns_stats_t **statsp) {
    REQUIRE(statsp != nullptr && *statsp == nullptr);
    return create_stats(mctx, dns_statstype_rdataset, DNS_RDATASETSTATS_NCOUNTERS, statsp);
}

omu_result_t dns_opcodestats_create(omu_mem_t *mctx, dns_stats_t **statsp) {
    REQUIRE(statsp != nullptr && *statsp == nullptr);
    return create_stats(mctx, dns_statstype_opcode, DNS_OPCODESTATS_NCOUNTERS, statsp);
}

// The new reference must be given back with dns_stats_detach(). The caller must already hold one,
// or the set could be freed before the lock is taken.
void dns_stats_attach(dns_stats_t *stats, dns_stats_t **statsp) {
    REQUIRE(DNS_STATS_VALID(stats));
    REQUIRE(statsp != nullptr && *statsp == nullptr);
    LOCK(&stats->lock);
    stats->references++;
    UNLOCK(&stats->lock);
    *statsp = stats;
}

// Clears the caller's pointer in every case, and destroys the set when the last reference goes.
void dns_stats_detach(dns_stats_t **statsp) {
    REQUIRE(statsp != nullptr && DNS_STATS_VALID(*statsp));
    dns_stats_t *stats = *statsp;
    *statsp = nullptr;

    LOCK(&stats->lock);
    INSIST(stats->references > 0);
    // The count is copied under the lock, because once it is released another holder may detach
    // and free the set.
    unsigned int refs = --stats->references;
    UNLOCK(&stats->lock);
    if (refs > 0) {
        return;
    }
    omu_stats_detach(&stats->counters);
    DESTROYLOCK(&stats->lock);
    stats->magic = 0;
    // The context pointer lives inside the block being freed, so freeing the block and dropping
    // the context reference are done in one call.
    omu_mem_putanddetach(&stats->mctx, stats, sizeof(*stats));
}

// The caller's counter is used as the index unchanged; its range is set by the ncounters given at
// creation.
void dns_generalstats_increment(dns_stats_t *stats, omu_statscounter_t counter) {
    REQUIRE(DNS_STATS_VALID(stats) && stats->type == dns_statstype_general);
    omu_stats_increment(stats->counters, counter);
}

void dns_rdatatypestats_increment(dns_stats_t *stats, dns_rdatatype_t type) {
    REQUIRE(DNS_STATS_VALID(stats) && stats->type == dns_statstype_rdtype);
    omu_stats_increment(stats->counters, dns_rdatatypestats_index(type));
}

void dns_rdatasetstats_increment(dns_stats_t *stats, dns_rdatastatstype_t rrsettype) {
    REQUIRE(DNS_STATS_VALID(stats) && stats->type == dns_statstype_rdataset);
    omu_stats_increment(stats->counters, rdataset_index(rrsettype));
}

// Needs the same key as the matching increment, attributes included, or a different slot goes
// down.
void dns_rdatasetstats_decrement(dns_stats_t *stats, dns_rdatastatstype_t rrsettype) {
    REQUIRE(DNS_STATS_VALID(stats) && stats->type == dns_statstype_rdataset);
    omu_stats_decrement(stats->counters, rdataset_index(rrsettype));
}

// The opcode is itself the index, which is why opcode_dumpcb() only has to cast it back.
void dns_opcodestats_increment(dns_stats_t *stats, dns_opcode_t code) {
    REQUIRE(DNS_STATS_VALID(stats) && stats->type == dns_statstype_opcode);
    omu_stats_increment(stats->counters, code);
}

std::atomic<omu_stat_t> *dns_stats_ownblock(dns_stats_t *stats) {
    // Sets of the general and rdataset kinds are refused here.
    REQUIRE(DNS_STATS_VALID(stats) &&
            (stats->type == dns_statstype_rdtype || stats->type == dns_statstype_opcode));
    return omu_stats_ownblock(stats->counters);
}

void dns_generalstats_dump(dns_stats_t *stats, dns_generalstats_dumper_t dump_fn, void *arg,
                           unsigned int options) {
    REQUIRE(DNS_STATS_VALID(stats) && stats->type == dns_statstype_general);
    omu_stats_dump(stats->counters, dump_fn, arg, options);
}

void dns_rdatatypestats_dump(dns_stats_t *stats, dns_rdatatypestats_dumper_t dump_fn, void *arg,
                             unsigned int options) {
    REQUIRE(DNS_STATS_VALID(stats) && stats->type == dns_statstype_rdtype);
    // Lives on this stack frame, so it is valid for the callbacks only while omu_stats_dump() is
    // running.
    rdatadumparg rdarg{dump_fn, arg};
    omu_stats_dump(stats->counters, rdatatype_dumpcb, &rdarg, options);
}

void dns_rdatasetstats_dump(dns_stats_t *stats, dns_rdatatypestats_dumper_t dump_fn, void *arg,
                            unsigned int options) {
    REQUIRE(DNS_STATS_VALID(stats) && stats->type == dns_statstype_rdataset);
    rdatadumparg rdarg{dump_fn, arg};
    omu_stats_dump(stats->counters, rdataset_dumpcb, &rdarg, options);
}

void dns_opcodestats_dump(dns_stats_t *stats, dns_opcodestats_dumper_t dump_fn, void *arg,
                          unsigned int options) {
    REQUIRE(DNS_STATS_VALID(stats) && stats->type == dns_statstype_opcode);
    opcodedumparg oparg{dump_fn, arg};
    omu_stats_dump(stats->counters, opcode_dumpcb, &oparg, options);
}

// Makes a plain array outside any counter set, with every element zero. On failure *ctrp is left
// as it was.
omu_result_t dns_stats_alloccounters(omu_mem_t *mctx, omu_uint64_t **ctrp) {
    REQUIRE(ctrp != nullptr);
    auto *ctr =
        static_cast<omu_uint64_t *>(omu_mem_get(mctx, DNS_STATS_NCOUNTERS * sizeof(omu_uint64_t)));
    if (ctr == nullptr) {
        return OMU_R_NOMEMORY;
    }
    for (unsigned int i = 0; i < DNS_STATS_NCOUNTERS; i++) {
        ctr[i] = 0;
    }
    *ctrp = ctr;
    return OMU_R_SUCCESS;
}

// Needs the context the array was allocated from; the size is recomputed from the same constant as
// in dns_stats_alloccounters().
void dns_stats_freecounters(omu_mem_t *mctx, omu_uint64_t **ctrp) {
    REQUIRE(ctrp != nullptr && *ctrp != nullptr);
    omu_mem_put(mctx, *ctrp, DNS_STATS_NCOUNTERS * sizeof(omu_uint64_t));
    *ctrp = nullptr;
}
