// The database interface: the common part of every zone, stub and cache
// database, its table of operations, the public functions that check their
// arguments and dispatch through that table, the registry of
// implementations by name, and loading from and dumping to zone files.
#pragma once

#include <dns/master.h>  // dns_masterformat_t
#include <dns/name.h>
#include <dns/rdata/generic/nsec3_50.h>  // dns_hash_t
#include <dns/types.h>
#include <omu/event.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/ondestroy.h>
#include <omu/result.h>
#include <omu/time.h>
#include <omu/types.h>
#include <omu/util.h>

#include <cstddef>
#include <cstdio>

inline constexpr uint32_t DNS_DB_MAGIC = OMU_MAGIC('D', 'N', 'S', 'D');
#define DNS_DB_VALID(db) OMU_MAGIC_VALID(db, DNS_DB_MAGIC)

// The kind of database asked for at creation.
typedef enum {
    dns_dbtype_zone = 0,
    dns_dbtype_cache = 1,
    dns_dbtype_stub = 3,
} dns_dbtype_t;

// Attribute bits of dns_db_t.attributes; neither bit means a zone.
inline constexpr unsigned int DNS_DBATTR_CACHE = 0x01;  // no versions, data expire by TTL
inline constexpr unsigned int DNS_DBATTR_STUB = 0x02;   // a stub zone (has versions)
// What it answers changes only by a committed version or the end of a
// load, and each of those moves the answers' generation on (answergen.h):
// an answer from it may be kept while the generation stands. Databases
// that answer from outside data or expire by TTL (drivers, caches) leave
// it clear.
inline constexpr unsigned int DNS_DBATTR_VERSIONED = 0x04;

// Options of dns_db_find and dns_db_findzonecut.
inline constexpr unsigned int DNS_DBFIND_ALLOWGLUE = 0x001;        // glue / glue-trust data
inline constexpr unsigned int DNS_DBFIND_CHECKGLUE = 0x002;        // glue must fit the delegation
inline constexpr unsigned int DNS_DBFIND_NOWILDCARD = 0x004;       // no wildcard matching
inline constexpr unsigned int DNS_DBFIND_ALLOWPENDING = 0x008;     // unvalidated cache data
inline constexpr unsigned int DNS_DBFIND_ABOVEONLY = 0x010;        // findzonecut: strictly above
inline constexpr unsigned int DNS_DBFIND_WANTNSEC = 0x020;         // NSEC proof even if not secure
inline constexpr unsigned int DNS_DBFIND_COVERINGNSEC = 0x040;     // cache: covering NSEC on a miss
inline constexpr unsigned int DNS_DBFIND_NSEC3TREE = 0x080;        // search the NSEC3 names
inline constexpr unsigned int DNS_DBFIND_ALLOWADDITIONAL = 0x100;  // additional-trust cache data

// Options of dns_db_addrdataset.
inline constexpr unsigned int DNS_DBADD_MERGE = 0x01;        // merge with the stored rdataset
inline constexpr unsigned int DNS_DBADD_IGNORETRUST = 0x02;  // replace whatever the trust
inline constexpr unsigned int DNS_DBADD_EXACT = 0x04;        // with MERGE: all records new
inline constexpr unsigned int DNS_DBADD_EXACTTTL = 0x08;     // with MERGE: equal TTLs

// Option of dns_db_subtractrdataset: every record present, equal TTLs.
inline constexpr unsigned int DNS_DBSUB_EXACT = 0x01;

// Flags of dns_db_createiterator.
inline constexpr unsigned int DNS_DB_RELATIVENAMES = 0x1;  // names relative to the origin
inline constexpr unsigned int DNS_DB_NSEC3ONLY = 0x2;      // only the NSEC3 names
inline constexpr unsigned int DNS_DB_NONSEC3 = 0x4;        // leave the NSEC3 names out

// The argument of a bulk load's add function.
typedef void dns_dbload_t;

typedef struct dns_dbmethods dns_dbmethods_t;
typedef struct dns_dbimplementation dns_dbimplementation_t;

// An implementation's create function: (mctx, origin, kind, class, argc,
// argv, driverarg, dbp).
typedef omu_result_t (*dns_dbcreatefunc_t)(omu_mem_t *mctx, const dns_name_t *origin,
                                           dns_dbtype_t type, dns_rdataclass_t rdclass,
                                           unsigned int argc, char *argv[], void *driverarg,
                                           dns_db_t **dbp);

// The operation table, one per kind of database. A slot may be null; the
// public function of that slot then gives the fixed answer documented
// below. Every slot takes the database first.
struct dns_dbmethods {
    void (*attach)(dns_db_t *source, dns_db_t **targetp);
    void (*detach)(dns_db_t **dbp);
    omu_result_t (*beginload)(dns_db_t *db, dns_addrdatasetfunc_t *addp, dns_dbload_t **dbloadp);
    omu_result_t (*endload)(dns_db_t *db, dns_dbload_t **dbloadp);
    omu_result_t (*dump)(dns_db_t *db, dns_dbversion_t *version, const char *filename,
                         dns_masterformat_t masterformat);
    void (*currentversion)(dns_db_t *db, dns_dbversion_t **versionp);
    omu_result_t (*newversion)(dns_db_t *db, dns_dbversion_t **versionp);
    void (*attachversion)(dns_db_t *db, dns_dbversion_t *source, dns_dbversion_t **targetp);
    void (*closeversion)(dns_db_t *db, dns_dbversion_t **versionp, omu_boolean_t commit);
    omu_result_t (*findnode)(dns_db_t *db, const dns_name_t *name, omu_boolean_t create,
                             dns_dbnode_t **nodep);
    omu_result_t (*find)(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version,
                         dns_rdatatype_t type, unsigned int options, omu_stdtime_t now,
                         dns_dbnode_t **nodep, dns_name_t *foundname, dns_rdataset_t *rdataset,
                         dns_rdataset_t *sigrdataset);
    omu_result_t (*findzonecut)(dns_db_t *db, const dns_name_t *name, unsigned int options,
                                omu_stdtime_t now, dns_dbnode_t **nodep, dns_name_t *foundname,
                                dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
    void (*attachnode)(dns_db_t *db, dns_dbnode_t *source, dns_dbnode_t **targetp);
    void (*detachnode)(dns_db_t *db, dns_dbnode_t **targetp);
    omu_result_t (*expirenode)(dns_db_t *db, dns_dbnode_t *node, omu_stdtime_t now);
    void (*printnode)(dns_db_t *db, dns_dbnode_t *node, FILE *out);
    omu_result_t (*createiterator)(dns_db_t *db, unsigned int options,
                                   dns_dbiterator_t **iteratorp);
    omu_result_t (*findrdataset)(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                 dns_rdatatype_t type, dns_rdatatype_t covers, omu_stdtime_t now,
                                 dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
    omu_result_t (*allrdatasets)(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                 omu_stdtime_t now, dns_rdatasetiter_t **iteratorp);
    omu_result_t (*addrdataset)(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                omu_stdtime_t now, dns_rdataset_t *rdataset, unsigned int options,
                                dns_rdataset_t *addedrdataset);
    omu_result_t (*subtractrdataset)(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                     dns_rdataset_t *rdataset, unsigned int options,
                                     dns_rdataset_t *newrdataset);
    omu_result_t (*deleterdataset)(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                   dns_rdatatype_t type, dns_rdatatype_t covers);
    omu_boolean_t (*issecure)(dns_db_t *db);
    unsigned int (*nodecount)(dns_db_t *db);
    omu_boolean_t (*ispersistent)(dns_db_t *db);
    void (*overmem)(dns_db_t *db, omu_boolean_t overmem);
    void (*settask)(dns_db_t *db, omu_task_t *task);
    omu_result_t (*getoriginnode)(dns_db_t *db, dns_dbnode_t **nodep);
    void (*transfernode)(dns_db_t *db, dns_dbnode_t **sourcep, dns_dbnode_t **targetp);
    omu_result_t (*getnsec3parameters)(dns_db_t *db, dns_dbversion_t *version, dns_hash_t *hash,
                                       omu_uint8_t *flags, omu_uint16_t *iterations,
                                       unsigned char *salt, size_t *salt_length);
    omu_result_t (*findnsec3node)(dns_db_t *db, const dns_name_t *name, omu_boolean_t create,
                                  dns_dbnode_t **nodep);
    omu_result_t (*setsigningtime)(dns_db_t *db, dns_rdataset_t *rdataset, omu_stdtime_t resign);
    omu_result_t (*getsigningtime)(dns_db_t *db, dns_rdataset_t *rdataset, dns_name_t *name);
    void (*resigned)(dns_db_t *db, dns_rdataset_t *rdataset, dns_dbversion_t *version);
    omu_boolean_t (*isdnssec)(dns_db_t *db);
    dns_stats_t *(*getrrsetstats)(dns_db_t *db);
    // Whether `version` is the current one now (no reference taken).
    bool (*iscurrentversion)(dns_db_t *db, dns_dbversion_t *version);
};

// The common part that begins every implementation's database object.
struct dns_db {
    unsigned int magic;        // DNS_DB_MAGIC while valid
    unsigned int impmagic;     // the implementation's own magic
    dns_dbmethods_t *methods;  // the operation table of its kind
    omu_uint16_t attributes;   // DNS_DBATTR_* bits
    dns_rdataclass_t rdclass;  // class of all data
    dns_name_t origin;         // absolute apex name (root for a cache)
    omu_ondestroy_t ondest;    // events posted when the object is destroyed
    omu_mem_t *mctx;           // the context the database allocates from
};

// One registry entry.
struct dns_dbimplementation {
    const char *name;                       // the registering caller's constant text (not copied)
    dns_dbcreatefunc_t create;              // makes a database of this kind
    omu_mem_t *mctx;                        // attached context of the registering caller
    void *driverarg;                        // handed to every create call
    OMU_LINK(dns_dbimplementation_t) link;  // place in the registry
};

// Every function asserts a valid database (except the dumps, setsigningtime,
// getsigningtime and resigned, which forward without checks) and the
// preconditions named; broken ones are fatal. Results of the slots pass
// through unchanged.

// ---- References, kind and identity ----

void dns_db_attach(dns_db_t *source, dns_db_t **targetp);
// Drops the reference in *dbp and clears it; the last one destroys.
void dns_db_detach(dns_db_t **dbp);
// Posts *eventp to task when the database is destroyed; the registration's result.
omu_result_t dns_db_ondestroy(dns_db_t *db, omu_task_t *task, omu_event_t **eventp);
omu_boolean_t dns_db_iscache(dns_db_t *db);
omu_boolean_t dns_db_iszone(dns_db_t *db);
omu_boolean_t dns_db_isstub(dns_db_t *db);
// Whether DNS_DBATTR_VERSIONED is set: one load of the attributes, no
// method call.
inline bool dns_db_isversioned(const dns_db_t *db) {
    return (db->attributes & DNS_DBATTR_VERSIONED) != 0;
}
// Not for caches. Without an isdnssec slot, the answer of issecure.
omu_boolean_t dns_db_isdnssec(dns_db_t *db);
// Not for caches.
omu_boolean_t dns_db_issecure(dns_db_t *db);
omu_boolean_t dns_db_ispersistent(dns_db_t *db);
dns_name_t *dns_db_origin(dns_db_t *db);
dns_rdataclass_t dns_db_class(dns_db_t *db);

// ---- Loading and dumping ----

// Starts a bulk load: *addp (null before) gets the add function, *dbloadp
// (null before) its argument.
[[nodiscard]] omu_result_t dns_db_beginload(dns_db_t *db, dns_addrdatasetfunc_t *addp,
                                            dns_dbload_t **dbloadp);
[[nodiscard]] omu_result_t dns_db_endload(dns_db_t *db, dns_dbload_t **dbloadp);
// Loads a zone file into the database (text format; load2 any format;
// load3 with zone-file reader options, to which a cache adds the age-TTL
// option). The reader's result, "seen include file" passed up, or the end
// of load's failure when the reader succeeded.
[[nodiscard]] omu_result_t dns_db_load(dns_db_t *db, const char *filename);
[[nodiscard]] omu_result_t dns_db_load2(dns_db_t *db, const char *filename,
                                        dns_masterformat_t format);
[[nodiscard]] omu_result_t dns_db_load3(dns_db_t *db, const char *filename,
                                        dns_masterformat_t format, unsigned int options);
// Writes a version to a zone file (text, or the given format).
[[nodiscard]] omu_result_t dns_db_dump(dns_db_t *db, dns_dbversion_t *version,
                                       const char *filename);
[[nodiscard]] omu_result_t dns_db_dump2(dns_db_t *db, dns_dbversion_t *version,
                                        const char *filename, dns_masterformat_t masterformat);

// ---- Versions (zones and stubs) ----

void dns_db_currentversion(dns_db_t *db, dns_dbversion_t **versionp);
// Whether `version`, which the caller holds, is the database's current
// version at this moment; false where the kind cannot tell. Takes no
// reference and writes nothing.
bool dns_db_iscurrentversion(dns_db_t *db, dns_dbversion_t *version);
[[nodiscard]] omu_result_t dns_db_newversion(dns_db_t *db, dns_dbversion_t **versionp);
void dns_db_attachversion(dns_db_t *db, dns_dbversion_t *source, dns_dbversion_t **targetp);
void dns_db_closeversion(dns_db_t *db, dns_dbversion_t **versionp, omu_boolean_t commit);

// ---- Nodes and lookups ----

[[nodiscard]] omu_result_t dns_db_findnode(dns_db_t *db, const dns_name_t *name,
                                           omu_boolean_t create, dns_dbnode_t **nodep);
// "not implemented" for a database without NSEC3 name space.
[[nodiscard]] omu_result_t dns_db_findnsec3node(dns_db_t *db, const dns_name_t *name,
                                                omu_boolean_t create, dns_dbnode_t **nodep);
[[nodiscard]] omu_result_t dns_db_find(dns_db_t *db, const dns_name_t *name,
                                       dns_dbversion_t *version, dns_rdatatype_t type,
                                       unsigned int options, omu_stdtime_t now,
                                       dns_dbnode_t **nodep, dns_name_t *foundname,
                                       dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
// Caches only.
[[nodiscard]] omu_result_t dns_db_findzonecut(dns_db_t *db, const dns_name_t *name,
                                              unsigned int options, omu_stdtime_t now,
                                              dns_dbnode_t **nodep, dns_name_t *foundname,
                                              dns_rdataset_t *rdataset,
                                              dns_rdataset_t *sigrdataset);
void dns_db_attachnode(dns_db_t *db, dns_dbnode_t *source, dns_dbnode_t **targetp);
void dns_db_detachnode(dns_db_t *db, dns_dbnode_t **nodep);
// Moves the reference in *sourcep to *targetp (by hand without the slot).
void dns_db_transfernode(dns_db_t *db, dns_dbnode_t **sourcep, dns_dbnode_t **targetp);
// Caches only.
[[nodiscard]] omu_result_t dns_db_expirenode(dns_db_t *db, dns_dbnode_t *node, omu_stdtime_t now);
void dns_db_printnode(dns_db_t *db, dns_dbnode_t *node, FILE *out);
[[nodiscard]] omu_result_t dns_db_createiterator(dns_db_t *db, unsigned int flags,
                                                 dns_dbiterator_t **iteratorp);

// ---- Rdatasets ----

[[nodiscard]] omu_result_t dns_db_findrdataset(dns_db_t *db, dns_dbnode_t *node,
                                               dns_dbversion_t *version, dns_rdatatype_t type,
                                               dns_rdatatype_t covers, omu_stdtime_t now,
                                               dns_rdataset_t *rdataset,
                                               dns_rdataset_t *sigrdataset);
[[nodiscard]] omu_result_t dns_db_allrdatasets(dns_db_t *db, dns_dbnode_t *node,
                                               dns_dbversion_t *version, omu_stdtime_t now,
                                               dns_rdatasetiter_t **iteratorp);
[[nodiscard]] omu_result_t dns_db_addrdataset(dns_db_t *db, dns_dbnode_t *node,
                                              dns_dbversion_t *version, omu_stdtime_t now,
                                              dns_rdataset_t *rdataset, unsigned int options,
                                              dns_rdataset_t *addedrdataset);
[[nodiscard]] omu_result_t dns_db_subtractrdataset(dns_db_t *db, dns_dbnode_t *node,
                                                   dns_dbversion_t *version,
                                                   dns_rdataset_t *rdataset, unsigned int options,
                                                   dns_rdataset_t *newrdataset);
[[nodiscard]] omu_result_t dns_db_deleterdataset(dns_db_t *db, dns_dbnode_t *node,
                                                 dns_dbversion_t *version, dns_rdatatype_t type,
                                                 dns_rdatatype_t covers);

// ---- Miscellaneous ----

void dns_db_overmem(dns_db_t *db, omu_boolean_t overmem);
unsigned int dns_db_nodecount(dns_db_t *db);
void dns_db_settask(dns_db_t *db, omu_task_t *task);
// Zones only; "not found" without the slot.
[[nodiscard]] omu_result_t dns_db_getoriginnode(dns_db_t *db, dns_dbnode_t **nodep);
// Null without the slot.
dns_stats_t *dns_db_getrrsetstats(dns_db_t *db);
// Zones only; "not found" without the slot.
[[nodiscard]] omu_result_t dns_db_getnsec3parameters(dns_db_t *db, dns_dbversion_t *version,
                                                     dns_hash_t *hash, omu_uint8_t *flags,
                                                     omu_uint16_t *iterations, unsigned char *salt,
                                                     size_t *salt_length);
// "not implemented" without the slot.
[[nodiscard]] omu_result_t dns_db_setsigningtime(dns_db_t *db, dns_rdataset_t *rdataset,
                                                 omu_stdtime_t resign);
// "not found" without the slot.
[[nodiscard]] omu_result_t dns_db_getsigningtime(dns_db_t *db, dns_rdataset_t *rdataset,
                                                 dns_name_t *name);
// Nothing without the slot.
void dns_db_resigned(dns_db_t *db, dns_rdataset_t *rdataset, dns_dbversion_t *version);
// The serial of the single SOA record at the origin in version ver (zones
// and stubs): "success" or the failure of the node or rdataset lookup.
[[nodiscard]] omu_result_t dns_db_getsoaserial(dns_db_t *db, dns_dbversion_t *ver,
                                               omu_uint32_t *serialp);

// ---- Registry ----

// Creates a database of the implementation registered under db_type
// (letter case ignored). The create function's result, or "not found"
// (logged) for an unknown type.
[[nodiscard]] omu_result_t dns_db_create(omu_mem_t *mctx, const char *db_type,
                                         const dns_name_t *origin, dns_dbtype_t type,
                                         dns_rdataclass_t rdclass, unsigned int argc, char *argv[],
                                         dns_db_t **dbp);
// Registers an implementation; *dbimp (null before) gets the entry.
// "success", "already exists" (the name, in any case, is taken), "out of
// memory".
[[nodiscard]] omu_result_t dns_db_register(const char *name, dns_dbcreatefunc_t create,
                                           void *driverarg, omu_mem_t *mctx,
                                           dns_dbimplementation_t **dbimp);
// Removes an entry from the registry and clears *dbimp.
void dns_db_unregister(dns_dbimplementation_t **dbimp);
