// The insides of the simple-database objects: a registered driver, one
// zone's database, the lookup node a driver fills, and the node iterator
// filled by a driver's allnodes. Shared by sdb.cc and its tests only.
#pragma once

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/rdatalist.h>
#include <dns/sdb.h>
#include <omu/buffer.h>
#include <omu/list.h>
#include <omu/mutex.h>
#include <omu/util.h>

inline constexpr uint32_t SDB_MAGIC = OMU_MAGIC('S', 'D', 'B', '-');
inline constexpr uint32_t SDBLOOKUP_MAGIC = OMU_MAGIC('S', 'D', 'B', 'L');

struct dns_sdbimplementation {
    const dns_sdbmethods_t *methods;  // the driver's table
    void *driverdata;                 // given back to create and destroy
    unsigned int flags;               // DNS_SDBFLAG_* bits
    omu_mem_t *mctx;                  // attached context of the registration
    omu_mutex_t driverlock;           // serialises driver calls unless CONCURRENT
    dns_dbimplementation_t *dbimp;    // the entry in the database registry
};

struct dns_sdb {
    dns_db_t common;                          // generic part; impmagic SDB_MAGIC
    char *zone;                               // origin text without the final dot
    dns_sdbimplementation_t *implementation;  // the driver
    void *dbdata;                             // what the driver's create stored
    omu_mutex_t lock;                         // guards references
    unsigned int references;                  // holders of the database
};

struct dns_sdblookup {
    unsigned int magic;               // SDBLOOKUP_MAGIC while valid
    dns_sdb_t *sdb;                   // the database (a reference)
    OMU_LIST(dns_rdatalist_t) lists;  // one rdatalist per type, in order of first put
    omu_bufferlist_t buffers;         // the wire data of every record
    dns_name_t *name;                 // owner (iteration nodes only), or null
    OMU_LINK(dns_sdblookup_t) link;   // place in an iterator's node list
    omu_mutex_t lock;                 // guards references
    dns_rdatacallbacks_t callbacks;   // reporters for text parsing
    unsigned int references;          // holders of the node
    omu_result_t failure;             // first failed put call, or success
};

struct dns_sdballnodes {
    dns_dbiterator_t common;           // generic part; db attached
    OMU_LIST(dns_sdbnode_t) nodelist;  // the nodes, each holding one reference of ours
    dns_sdbnode_t *current;            // the cursor, or null
    dns_sdbnode_t *origin;             // the node of the zone origin, when listed
    omu_result_t failure;              // first failed put call during allnodes
};
