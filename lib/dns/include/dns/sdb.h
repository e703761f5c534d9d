// Simple-database drivers: a driver that answers for a zone's names on
// demand, handing over records as text or wire form through the put calls
// below, becomes a read-only zone database registered under its own name.
// Nodes are built afresh from the driver's answers at every lookup.
#pragma once

#include <dns/db.h>
#include <dns/types.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/types.h>

// The lookup object a driver fills for one name; also the node type of the
// database (defined in sdb_p.h, drivers touch it only through put calls).
typedef struct dns_sdblookup dns_sdblookup_t;
typedef struct dns_sdblookup dns_sdbnode_t;
// The node iterator under construction that `allnodes` fills.
typedef struct dns_sdballnodes dns_sdballnodes_t;
// One registered driver.
typedef struct dns_sdbimplementation dns_sdbimplementation_t;
// One zone's database.
typedef struct dns_sdb dns_sdb_t;

// Adds the records of `name` (text without the final dot, relative to the
// zone with DNS_SDBFLAG_OWNERRELATIVE, "@" for the apex) with the put
// calls. Success; "not found" for a name without data; any other result
// is a failure that reaches the caller of the lookup.
typedef omu_result_t (*dns_sdblookupfunc_t)(const char *zone, const char *name, void *dbdata,
                                            dns_sdblookup_t *lookup);
// Adds the apex records (SOA, NS) to the lookup of the origin.
typedef omu_result_t (*dns_sdbauthorityfunc_t)(const char *zone, void *dbdata,
                                               dns_sdblookup_t *lookup);
// Adds every record of the zone with dns_sdb_putnamedrr/putnamedrdata.
typedef omu_result_t (*dns_sdballnodesfunc_t)(const char *zone, void *dbdata,
                                              dns_sdballnodes_t *allnodes);
// Prepares one zone of the driver; stores its private data in *dbdata.
typedef omu_result_t (*dns_sdbcreatefunc_t)(const char *zone, unsigned int argc, char *argv[],
                                            void *driverdata, void **dbdata);
// Releases what create made.
typedef void (*dns_sdbdestroyfunc_t)(const char *zone, void *driverdata, void **dbdata);

// A driver's operations; every slot but `lookup` may be null.
typedef struct dns_sdbmethods {
    dns_sdblookupfunc_t lookup;        // records of one name (required)
    dns_sdbauthorityfunc_t authority;  // apex records, asked at the origin
    dns_sdballnodesfunc_t allnodes;    // every record, for iteration
    dns_sdbcreatefunc_t create;        // per-zone set-up
    dns_sdbdestroyfunc_t destroy;      // per-zone tear-down
} dns_sdbmethods_t;

// Registration flags; any other bit is a precondition failure.
inline constexpr unsigned int DNS_SDBFLAG_OWNERRELATIVE =
    0x01;  // lookup names relative to the zone
inline constexpr unsigned int DNS_SDBFLAG_RDATARELATIVE = 0x02;  // text completed with the origin
inline constexpr unsigned int DNS_SDBFLAG_CONCURRENT = 0x04;     // driver copes with parallel calls

// ---- Driver side ----

// Registers the driver as the database implementation `drivername` (the
// caller's text, kept, not copied). `methods` needs `lookup`; *sdbimp must
// be null. Results: success, "out of memory", the mutex's failure, "already
// exists" (the name is taken).
[[nodiscard]] omu_result_t dns_sdb_register(const char *drivername, const dns_sdbmethods_t *methods,
                                            void *driverdata, unsigned int flags, omu_mem_t *mctx,
                                            dns_sdbimplementation_t **sdbimp);
// Removes the registration and clears *sdbimp; its databases must be gone.
void dns_sdb_unregister(dns_sdbimplementation_t **sdbimp);

// Parses `data` (master-file text of type mnemonic `type`; relative names
// completed as the flags say) and adds the record. Results: success; the
// type's and the record parser's failures; "extra input text" when text
// follows the record; "bad ttl" (the type is already there with another
// TTL); "ran out of space" (wire form over 65535 bytes); "out of memory".
[[nodiscard]] omu_result_t dns_sdb_putrr(dns_sdblookup_t *lookup, const char *type, dns_ttl_t ttl,
                                         const char *data);
// Adds one record given in uncompressed wire form. The bytes are checked
// by the record reader before they are kept. Results: success; the
// reader's failures (FORMERR for type 0, "extra input data", "unexpected
// end of input", "disallowed" for a compression pointer ...); "invalid use
// of a meta type"; "bad ttl"; "out of memory".
[[nodiscard]] omu_result_t dns_sdb_putrdata(dns_sdblookup_t *lookup, dns_rdatatype_t type,
                                            dns_ttl_t ttl, const unsigned char *rdata,
                                            unsigned int rdlen);
// dns_sdb_putrr / dns_sdb_putrdata on the iterator's node for the owner
// `name` (text, completed as the flags say); the name parser's failures too.
[[nodiscard]] omu_result_t dns_sdb_putnamedrr(dns_sdballnodes_t *allnodes, const char *name,
                                              const char *type, dns_ttl_t ttl, const char *data);
[[nodiscard]] omu_result_t dns_sdb_putnamedrdata(dns_sdballnodes_t *allnodes, const char *name,
                                                 dns_rdatatype_t type, dns_ttl_t ttl,
                                                 const void *rdata, unsigned int rdlen);
// Adds the zone's SOA record: mname rname serial 28800 7200 604800 86400,
// TTL 86400. Results: those of dns_sdb_putrr; "ran out of space" when the
// text reaches 2108 characters.
[[nodiscard]] omu_result_t dns_sdb_putsoa(dns_sdblookup_t *lookup, const char *mname,
                                          const char *rname, omu_uint32_t serial);

// ---- Database side ----

// The constructor registered for every driver (driverarg = the
// registration); reached through dns_db_create with the driver's name.
// Zones only: "not implemented" for a cache or stub. Results: success,
// "out of memory", the origin text's and the driver's create failure.
[[nodiscard]] omu_result_t dns_sdb_create(omu_mem_t *mctx, const dns_name_t *origin,
                                          dns_dbtype_t type, dns_rdataclass_t rdclass,
                                          unsigned int argc, char *argv[], void *driverarg,
                                          dns_db_t **dbp);
