// What the database interface's own files and tests share: the zone-file
// loading step with its reader passed in, so that the rules around the
// reader can be exercised without a zone file.
#pragma once

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/dbwalk.h>

// The zone-file reader as dns_db_load3 calls it: (file name, top name,
// origin, class, reader options, callbacks, memory context, format).
typedef omu_result_t (*dns__db_loadfile_t)(const char *filename, dns_name_t *top,
                                           dns_name_t *origin, dns_rdataclass_t zclass,
                                           unsigned int options, dns_rdatacallbacks_t *callbacks,
                                           omu_mem_t *mctx, dns_masterformat_t format);

// dns_db_load3 with the given reader.
omu_result_t dns__db_load(dns_db_t *db, const char *filename, dns_masterformat_t format,
                          unsigned int options, dns__db_loadfile_t loadfile);

// Tells a tree database about to be loaded from a file of `bytes` bytes
// in `format`, so that it can size its name table once instead of
// growing it (and walking every name again) along the way. Nothing for
// other implementations.
void dns__rbtdb_loadhint(dns_db_t *db, omu_uint64_t bytes, dns_masterformat_t format);

// A record set of a load in the wire form a raw file stores: `count`
// records, each a 2-byte length and then its data (`length` bytes in all),
// every record already checked for its type by the reader.
struct dns__wireset {
    dns_rdataclass_t rdclass;
    dns_rdatatype_t type;
    dns_rdatatype_t covers;
    dns_ttl_t ttl;
    unsigned int count;
    const unsigned char *records;
    size_t length;
};

// Adds `set` of `owner` through the load hook (`add`, `add_private`) that
// dns_db_beginload gave, without an rdataset in between: the set's slab is
// laid out from the records where they lie. Results: those of the hook for
// an rdataset of the same records; OMU_R_NOTIMPLEMENTED, with nothing
// changed, when the hook is not a tree database's load or the set needs
// the general builder (records out of order or repeated): the caller then
// hands the set over as an rdataset.
omu_result_t dns__rbtdb_loadwire(dns_addrdatasetfunc_t add, void *add_private,
                                 const dns_name_t *owner, const dns__wireset *set);

// Adds the set of the one record `rdata` (its class and type are the
// set's; `covers` and `ttl` as an rdataset of it would carry them) of
// `owner` through the load hook that dns_db_beginload gave, with ultimate
// trust and, when `resign` is set, the re-signing time `resigntime`.
// Results: those of the hook for an rdataset of that record;
// OMU_R_NOTIMPLEMENTED, with nothing changed, when the hook is not a tree
// database's load (the caller then hands the set over as an rdataset).
omu_result_t dns__rbtdb_loadrecord(dns_addrdatasetfunc_t add, void *add_private,
                                   const dns_name_t *owner, dns_ttl_t ttl, dns_rdatatype_t covers,
                                   const dns_rdata_t *rdata, bool resign,
                                   omu_uint32_t resigntime);

// The head of every database walk (see dns/dbwalk.h); the tree database's
// walk begins with it.
struct dns_dbwalk {
    unsigned int magic;  // DNS_DBWALK_MAGIC while valid
    dns_db_t *db;        // the walked database (the walk holds a reference)
};
inline constexpr unsigned int DNS_DBWALK_MAGIC = OMU_MAGIC('D', 'B', 'W', 'k');
inline bool dns__dbwalk_valid(const dns_dbwalk_t *w) {
    return w != nullptr && w->magic == DNS_DBWALK_MAGIC;
}

// The tree database's walk; create says "not implemented" for a cache or
// a database of another kind.
omu_result_t dns__rbtdb_walkcreate(dns_db_t *db, dns_dbversion_t *version, dns_dbwalk_t **walkp);
omu_result_t dns__rbtdb_walkfirst(dns_dbwalk_t *walk, const dns_name_t **owner,
                                  const dns_dbwalkset_t **sets, unsigned int *count);
omu_result_t dns__rbtdb_walknext(dns_dbwalk_t *walk, const dns_name_t **owner,
                                 const dns_dbwalkset_t **sets, unsigned int *count);
void dns__rbtdb_walkcurrent(dns_dbwalk_t *walk, const dns_name_t **owner,
                            const dns_dbwalkset_t **sets, unsigned int *count);
void dns__rbtdb_walkpause(dns_dbwalk_t *walk);
void dns__rbtdb_walkdestroy(dns_dbwalk_t **walkp);
