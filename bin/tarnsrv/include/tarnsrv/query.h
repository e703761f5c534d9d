// The state of the query a client is answering: attribute flags, the name
// being looked up, the databases read (each at one version per request), the
// outstanding fetch, and the entry points request dispatch calls.
#pragma once

#include <dns/types.h>
#include <omu/buffer.h>
#include <omu/list.h>
#include <omu/mutex.h>
#include <omu/types.h>

#include <tarnsrv/types.h>

typedef struct dns_zone dns_zone_t;

// The resolver's fetch handle; its insides belong to the resolver.
typedef struct dns_fetch dns_fetch_t;

// Query attribute flags (ns_query_t.attributes).
inline constexpr unsigned int NS_QUERYATTR_RECURSIONOK = 0x0001;      // may start fetches
inline constexpr unsigned int NS_QUERYATTR_CACHEOK = 0x0002;          // the view's cache may be used
inline constexpr unsigned int NS_QUERYATTR_PARTIALANSWER = 0x0004;    // answer records already added
inline constexpr unsigned int NS_QUERYATTR_NAMEBUFUSED = 0x0008;      // a found name holds buffer space
inline constexpr unsigned int NS_QUERYATTR_RECURSING = 0x0010;        // waiting for a fetch
inline constexpr unsigned int NS_QUERYATTR_QUERYOKVALID = 0x0040;     // the view's ACL was evaluated
inline constexpr unsigned int NS_QUERYATTR_QUERYOK = 0x0080;          // ... and allowed the client
inline constexpr unsigned int NS_QUERYATTR_WANTRECURSION = 0x0100;    // the request had RD
inline constexpr unsigned int NS_QUERYATTR_SECURE = 0x0200;           // only secure data added so far
inline constexpr unsigned int NS_QUERYATTR_NOAUTHORITY = 0x0400;      // add no authority records
inline constexpr unsigned int NS_QUERYATTR_NOADDITIONAL = 0x0800;     // add no additional records

// The attributes of a freshly reset query.
inline constexpr unsigned int NS_QUERYATTR_RESET =
    NS_QUERYATTR_RECURSIONOK | NS_QUERYATTR_CACHEOK | NS_QUERYATTR_SECURE;

// Database-selection options of the lookups.
inline constexpr unsigned int NS_QUERY_NOEXACTZONE = 0x1;   // an apex equal to the name is not taken
inline constexpr unsigned int NS_QUERY_QUIET = 0x2;         // access decisions are not logged
inline constexpr unsigned int NS_QUERY_REPORTPARTIAL = 0x4; // report an enclosing zone as partial

// Size of one name buffer of a query; a new one is taken when fewer than
// NS_QUERY_NAMEBUFMIN bytes (one maximal name) remain in the last.
inline constexpr unsigned int NS_QUERY_NAMEBUFSIZE = 1024;
inline constexpr unsigned int NS_QUERY_NAMEBUFMIN = 255;

// CNAME and DNAME restarts allowed per request (17 lookups in all).
inline constexpr unsigned int NS_QUERY_MAXRESTARTS = 16;

// One database a query reads, with the version it reads it at.
struct ns_dbversion {
    dns_db_t *db;                 // attached database (unless lent)
    dns_dbversion_t *version;     // the version current when first used by this request
    bool queryok;                 // the access check for this database passed
    bool lent;                    // db and version are the worker's, lent without references
    OMU_LINK(ns_dbversion_t) link;
};

typedef OMU_LIST(ns_dbversion_t) ns_dbversionlist_t;

// The query state held by value inside every client.
struct ns_query {
    unsigned int attributes;      // NS_QUERYATTR_* flags
    unsigned int restarts;        // CNAME/DNAME restarts done for this request
    bool timerset;                // false after a reset; a fetch then sets the client's timer
    dns_name_t *qname;            // the name looked up now; after a restart a temporary name
    dns_name_t *origqname;        // the question name as received (a name of the message)
    unsigned int dboptions;       // extra options of every database find of this query
    unsigned int fetchoptions;    // extra options of fetches of this query
    dns_db_t *gluedb;             // while a referral is added: the zone whose glue may be used
    dns_db_t *authdb;             // the zone database of the first lookup, or null; held by
                                  // the request's version record of it, not attached
    dns_zone_t *authzone;         // the zone of the first lookup (attached), or null
    // authzone is the worker's kept zone, lent to the request: not
    // attached, and not let go of at the reset (query_ownversions gives the
    // request a reference of its own before it waits).
    bool authzonelent;
    bool authdbset;               // the first lookup has been done
    bool isreferral;              // the answer is a referral
    // The current qname when its search of the view's zone table (exact
    // match allowed) found no zone, or null. A cached answer looks the same
    // name up again for its delegation; the table's answer for a name does
    // not change within a request. Cleared whenever qname is replaced.
    const dns_name_t *nozonename;
    // The view's cache database while the request's cached answer's lookup
    // holds it (and its search found the answer's delegation), or null;
    // not attached. The delegation's and the glue's lookups use it
    // without a reference of their own.
    dns_db_t *heldcachedb;
    omu_mutex_t fetchlock;        // guards fetch
    dns_fetch_t *fetch;           // the outstanding resolver fetch, or null
    omu_bufferlist_t namebufs;    // name buffers of NS_QUERY_NAMEBUFSIZE bytes
    ns_dbversionlist_t activeversions;  // databases opened by this request
    ns_dbversionlist_t freeversions;    // spare version records
    // A temporary name and set of the message given back during the
    // request (a negative answer's find gives back what its SOA then
    // takes), kept for the request's next take: the message's give-back
    // returns them to its pools, and the next take from a pool is the
    // message's slow way. The reset gives them back to the message.
    dns_name_t *sparename;
    dns_rdataset_t *sparerdataset;
};

// Prepares the query state of a new client. Results: success, "out of
// memory" (nothing is left allocated).
[[nodiscard]] omu_result_t ns_query_init(ns_client_t *client);

// Frees everything the query state holds; called when the client goes.
void ns_query_free(ns_client_t *client);

// Answers a QUERY request once the client has its view: checks the
// question, sets the per-query flags and starts answering. The request ends
// through the client's send, error or next operation.
void ns_query_start(ns_client_t *client);

// Cancels the outstanding fetch, if any; its completion event still comes
// back to the client's task. Safe from any task.
void ns_query_cancel(ns_client_t *client);
