// The RR iterator: every record of one version of a database, node after
// node in the database iterator's order, rdataset after rdataset, record
// after record, with records of a set in the order they were added.
#pragma once

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/types.h>
#include <omu/result.h>
#include <omu/time.h>
#include <omu/types.h>
#include <omu/util.h>

inline constexpr uint32_t DNS_RRITERATOR_MAGIC = OMU_MAGIC('R', 'R', 'I', 't');
#define DNS_RRITERATOR_VALID(x) OMU_MAGIC_VALID(x, DNS_RRITERATOR_MAGIC)

// The iterator; its storage is the caller's. Fields in this order.
typedef struct dns_rriterator {
    unsigned int magic;              // DNS_RRITERATOR_MAGIC once initialised
    omu_result_t result;             // result of the last positioning step
    dns_db_t *db;                    // the database; no reference taken
    dns_dbiterator_t *dbit;          // node iterator over db, owned
    dns_dbversion_t *ver;            // the version read; not owned
    omu_stdtime_t now;               // time passed to the database for TTL checks
    dns_dbnode_t *node;              // current node (a reference held), or null
    dns_fixedname_t fixedname;       // owner name of the current node
    dns_rdatasetiter_t *rdatasetit;  // rdatasets of the current node, owned, or null
    dns_rdataset_t rdataset;         // the current rdataset, associated while positioned
    dns_rdata_t rdata;               // the current record, as handed out by current
} dns_rriterator_t;

// Sets up an iterator over version ver of db, not yet positioned. "success"
// or the failure of creating the database iterator.
[[nodiscard]] omu_result_t dns_rriterator_init(dns_rriterator_t *it, dns_db_t *db,
                                               dns_dbversion_t *ver, omu_stdtime_t now);

// To the first record: "success", "no more" for an empty version, or the
// database's failure.
[[nodiscard]] omu_result_t dns_rriterator_first(dns_rriterator_t *it);

// To the next record, on to the next rdataset and node as needed:
// "success", "no more" at the end (and again after it), or a failure.
[[nodiscard]] omu_result_t dns_rriterator_next(dns_rriterator_t *it);

// Skips the rest of the current rdataset, to the first record of the next
// one: "success", "no more" at the end, or a failure.
[[nodiscard]] omu_result_t dns_rriterator_nextrrset(dns_rriterator_t *it);

// Hands out the current owner name (*name must be null), the rdataset's
// TTL, and, when the pointers are given, the iterator's rdataset and
// rdata. Requires a positioned iterator. All of it belongs to the iterator
// and stays valid until it moves.
void dns_rriterator_current(dns_rriterator_t *it, dns_name_t **name, omu_uint32_t *ttl,
                            dns_rdataset_t **rdataset, dns_rdata_t **rdata);

// Lets the database's locks go until the next step.
void dns_rriterator_pause(dns_rriterator_t *it);

// Releases everything the iterator holds (the storage stays the caller's).
void dns_rriterator_destroy(dns_rriterator_t *it);
