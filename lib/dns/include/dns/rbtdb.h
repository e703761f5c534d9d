// The tree database: the in-memory implementation of the database
// interface that holds zones, stub zones and caches in red-black trees of
// names, with versions for zones. Callers reach it through dns/db.h; this
// header only declares the constructors the registry calls.
#pragma once

#include <dns/db.h>
#include <dns/name.h>
#include <dns/types.h>
#include <omu/mem.h>
#include <omu/result.h>

// Implementation magics: the build with 32-bit version serials (registered
// as "rbt") and the one with 64-bit serials ("rbt64").
inline constexpr unsigned int DNS_RBTDB_MAGIC = OMU_MAGIC('R', 'B', 'D', '4');
inline constexpr unsigned int DNS_RBTDB64_MAGIC = OMU_MAGIC('R', 'B', 'D', '8');

// Creates a tree database of the given kind (zone, stub or cache) for the
// absolute name `origin` (the root for a cache) and class. argc, argv and
// driverarg are not used. The new database has one external reference, a
// current version of serial 1 and, for zones and stubs, the origin's node.
// Results: success, "out of memory", or the failure of setting up a lock.
//
// Caches: the database is created with the cache's method table, whose
// lookup slots are empty in this build, so dns_db_find and its relatives
// answer through the interface's fixed replies.
[[nodiscard]] omu_result_t dns_rbtdb_create(omu_mem_t *mctx, const dns_name_t *origin,
                                            dns_dbtype_t type, dns_rdataclass_t rdclass,
                                            unsigned int argc, char *argv[], void *driverarg,
                                            dns_db_t **dbp);

// The same with 64-bit version serials (the counter never wraps).
[[nodiscard]] omu_result_t dns_rbtdb64_create(omu_mem_t *mctx, const dns_name_t *origin,
                                              dns_dbtype_t type, dns_rdataclass_t rdclass,
                                              unsigned int argc, char *argv[], void *driverarg,
                                              dns_db_t **dbp);

// The additional data of a cached answer in one search, without a node
// reference: the result is what dns_db_find(db, name, nullptr,
// dns_rdatatype_any, options, now, &node, foundname, nullptr, nullptr)
// returns, and on success each of the `count` types in turn gets the sets
// dns_db_findrdataset(db, node, nullptr, types[i], 0, now, rdatasets[i],
// sigrdatasets[i]) would hand out and its result in results[i], up to the
// first "no such name" entry (the types after it are left alone, "not
// found"). sigrdatasets may be null. Every answer below a delegation reads
// the same name server's node: a reference would have all the workers
// write its count twice per answer. "not implemented" for a database that
// is not a tree-database cache (the caller then looks up the node).
[[nodiscard]] omu_result_t dns_rbtdb_cachefindsets(dns_db_t *db, const dns_name_t *name,
                                                   unsigned int options, omu_stdtime_t now,
                                                   dns_name_t *foundname, unsigned int count,
                                                   const dns_rdatatype_t *types,
                                                   dns_rdataset_t *const *rdatasets,
                                                   dns_rdataset_t *const *sigrdatasets,
                                                   omu_result_t *results);

// A count that changes whenever what a cache hands out may change other
// than by time passing (a set added, replaced, deleted or expired early,
// its trust or expiry changed). Sets handed out by a lookup at second
// `now` are what the same lookup at `now` gives for as long as the count
// reads the same, so a reader may keep them that long instead of looking
// again. It also changes when the cache retires memory that readers may
// still hold, so that such a reader lets its sets go at its next look and
// the memory can be freed. 0 for a database that is not a tree-database
// cache.
[[nodiscard]] omu_uint64_t dns_rbtdb_cachechanges(dns_db_t *db);

// Whether a bound rdataset is a tree database's and that database a
// zone's, not a cache's: its records and TTLs change only with the zone's
// versions, never with time.
[[nodiscard]] bool dns_rbtdb_iszonerdataset(const dns_rdataset_t *rdataset);

// A cached answer and the delegation above it in one search: the result,
// *nodep, foundname and the two sets are what dns_db_find(db, name,
// nullptr, type, options, now, nodep, foundname, rdataset, sigrdataset)
// gives; when that is success, *cutresult, cutname and the cut's sets are
// what dns_db_findzonecut(db, name, options, now, nullptr, cutname,
// cutrdataset, cutsigrdataset) gives at the same moment (no node), and
// otherwise *cutresult is "not implemented" and the cut's arguments are
// left alone. The default answer of a resolver carries that delegation,
// and its search would go down the same names again. "not implemented"
// for a database that is not a tree-database cache, and for the types ANY
// and RRSIG (the caller then uses dns_db_find). cutsigrdataset may be null.
[[nodiscard]] omu_result_t dns_rbtdb_cachefindwithcut(
    dns_db_t *db, const dns_name_t *name, dns_rdatatype_t type, unsigned int options,
    omu_stdtime_t now, dns_dbnode_t **nodep, dns_name_t *foundname, dns_rdataset_t *rdataset,
    dns_rdataset_t *sigrdataset, dns_name_t *cutname, dns_rdataset_t *cutrdataset,
    dns_rdataset_t *cutsigrdataset, omu_result_t *cutresult);

// dns_rbtdb_cachefindwithcut for a caller that already has the delegation
// a search of the cache for the parent of `name` finds at this moment
// (dns_db_findzonecut of the parent, options and now the same): when the
// answer's own search saw that its node holds no live NS set, that is the
// delegation above the answer too, and the cut's search is left out:
// *cutresult is then DNS_R_PARTIALMATCH and the cut's arguments are left
// alone. Otherwise the same as dns_rbtdb_cachefindwithcut. Every answer
// below one delegation would walk up to the same node.
[[nodiscard]] omu_result_t dns_rbtdb_cachefindwithkeptcut(
    dns_db_t *db, const dns_name_t *name, dns_rdatatype_t type, unsigned int options,
    omu_stdtime_t now, dns_dbnode_t **nodep, dns_name_t *foundname, dns_rdataset_t *rdataset,
    dns_rdataset_t *sigrdataset, dns_name_t *cutname, dns_rdataset_t *cutrdataset,
    dns_rdataset_t *cutsigrdataset, omu_result_t *cutresult);
