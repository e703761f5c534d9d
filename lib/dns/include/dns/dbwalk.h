// A walk over every node of one database version in DNSSEC order (the
// names, then the NSEC3 names), for readers of a whole zone such as an
// outgoing transfer. Each step hands over the node's absolute owner name
// and the rdatasets the version sees there, read in place from the stored
// slabs; no node reference, rdataset or rdataset iterator is made per
// node. Only the tree database's zones offer it: dns_dbwalk_create says
// "not implemented" for every other database, whose readers keep the node
// and rdataset iterators.
//
// The walk holds its version open for its whole life, so a zone written
// meanwhile still shows the version the walk started with. Between a
// first or next and the following dns_dbwalk_pause the walk holds the
// database's tree lock for reading (as a node iterator does): pause it
// before the caller waits for anything. What dns_dbwalk_current handed out
// (owner name, sets, slab bytes) stays valid until the next first, next,
// pause or destroy; after a pause, dns_dbwalk_current takes the same node
// up again.
#pragma once

#include <dns/rdata.h>
#include <dns/rdataslab.h>
#include <dns/rdatatype.h>
#include <dns/types.h>
#include <omu/assertions.h>
#include <omu/result.h>
#include <omu/types.h>

typedef struct dns_dbwalk dns_dbwalk_t;

// One rdataset of the current node as stored.
struct dns_dbwalkset {
    dns_rdatatype_t type;
    dns_rdatatype_t covers;     // for RRSIG and SIG, the covered type
    dns_ttl_t ttl;
    unsigned int count;         // its records
    const unsigned char *slab;  // the slab from its record count on
};
typedef struct dns_dbwalkset dns_dbwalkset_t;

// A walk of `version` of `db` (the current version when null), before its
// first node. "success", "not implemented" (not a tree database zone),
// "out of memory".
[[nodiscard]] omu_result_t dns_dbwalk_create(dns_db_t *db, dns_dbversion_t *version,
                                             dns_dbwalk_t **walkp);
// To the first / next node that holds data in the version: "success"
// (the node as dns_dbwalk_current gives it in *owner, *sets and *count),
// "no more", "out of memory", or a failure building the owner name.
[[nodiscard]] omu_result_t dns_dbwalk_first(dns_dbwalk_t *walk, const dns_name_t **owner,
                                            const dns_dbwalkset_t **sets, unsigned int *count);
[[nodiscard]] omu_result_t dns_dbwalk_next(dns_dbwalk_t *walk, const dns_name_t **owner,
                                           const dns_dbwalkset_t **sets, unsigned int *count);
// The current node (after a first or next that succeeded): its absolute
// owner name and its `*count` rdatasets, in the order the node's rdataset
// iterator gives them.
void dns_dbwalk_current(dns_dbwalk_t *walk, const dns_name_t **owner,
                        const dns_dbwalkset_t **sets, unsigned int *count);
// Gives up the tree lock until the next call.
void dns_dbwalk_pause(dns_dbwalk_t *walk);
// Ends the walk and closes its version; *walkp becomes null.
void dns_dbwalk_destroy(dns_dbwalk_t **walkp);

// Record `k` (0 .. count - 1) of a set in the order the records were
// added, as an rdataset read in load order gives it; `rdata` (reset) then
// refers to the slab's bytes. `rdata` must not be on a list. Inline: a
// whole-zone reader calls it for every record.
inline void dns_dbwalkset_record(const dns_dbwalkset_t *set, unsigned int k,
                                 dns_rdataclass_t rdclass, dns_rdata_t *rdata) {
    REQUIRE(set != nullptr && set->slab != nullptr);
    REQUIRE(k < set->count);
    // The slab: its record count, then a four-byte offset per record in
    // load order, each leading to the record's length, two more bytes and
    // its data.
    const unsigned char *entry = set->slab + 2 + 4 * k;
    unsigned int offset = (static_cast<unsigned int>(entry[0]) << 24) |
                          (static_cast<unsigned int>(entry[1]) << 16) |
                          (static_cast<unsigned int>(entry[2]) << 8) | entry[3];
    const unsigned char *raw = set->slab + offset;
    unsigned int length = (static_cast<unsigned int>(raw[0]) << 8) | raw[1];
    unsigned char *base = const_cast<unsigned char *>(raw + 4);
    unsigned int flags = 0;
    if (set->type == dns_rdatatype_rrsig) {
        // The stored flag byte in front of the signature's data.
        if ((*base & DNS_RDATASLAB_OFFLINE) != 0) flags |= DNS_RDATAFLAG_OFFLINE;
        base++;
        length--;
    }
    rdata->data = base;
    rdata->length = length;
    rdata->rdclass = rdclass;
    rdata->type = set->type;
    rdata->flags = flags;
}
