// The address database's own records: the database with its two tables
// of hashed buckets, server names, address entries and what links them,
// the pools with their per-thread free lists, and the routines the
// database's source files share.
#pragma once

#include <dns/adb.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/resolver.h>
#include <dns/view.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/mutex.h>

#include <atomic>

struct dns_fetch;
typedef struct dns_fetch dns_fetch_t;

inline constexpr unsigned int DNS_ADB_NBUCKETS = 1009;

#define DNS_ADB_MAGIC OMU_MAGIC('D', 'a', 'd', 'b')
#define DNS_ADB_VALID(x) OMU_MAGIC_VALID(x, DNS_ADB_MAGIC)
#define DNS_ADBNAME_MAGIC OMU_MAGIC('a', 'd', 'b', 'N')
#define DNS_ADBNAME_VALID(x) OMU_MAGIC_VALID(x, DNS_ADBNAME_MAGIC)
#define DNS_ADBNAMEHOOK_MAGIC OMU_MAGIC('a', 'd', 'N', 'H')
#define DNS_ADBNAMEHOOK_VALID(x) OMU_MAGIC_VALID(x, DNS_ADBNAMEHOOK_MAGIC)
#define DNS_ADBLAMEINFO_MAGIC OMU_MAGIC('a', 'd', 'b', 'Z')
#define DNS_ADBLAMEINFO_VALID(x) OMU_MAGIC_VALID(x, DNS_ADBLAMEINFO_MAGIC)
#define DNS_ADBENTRY_MAGIC OMU_MAGIC('a', 'd', 'b', 'E')
#define DNS_ADBENTRY_VALID(x) OMU_MAGIC_VALID(x, DNS_ADBENTRY_MAGIC)
#define DNS_ADBFETCH_MAGIC OMU_MAGIC('a', 'd', 'F', '4')
#define DNS_ADBFETCH_VALID(x) OMU_MAGIC_VALID(x, DNS_ADBFETCH_MAGIC)

// Absolute times of the database are whole seconds; this one is "none".
inline constexpr omu_stdtime_t DNS_ADB_INVALIDTIME = 0x7fffffffU;

// Name flags.
inline constexpr unsigned int NAME_STARTATZONE = DNS_ADBFIND_STARTATZONE;  // 0x20
inline constexpr unsigned int NAME_GLUEOK = DNS_ADBFIND_GLUEOK;            // 0x40
inline constexpr unsigned int NAME_HINTOK = DNS_ADBFIND_HINTOK;            // 0x80
inline constexpr unsigned int NAME_IS_DEAD = 0x40000000U;

// Families (name partial_result, find query_pending and flags).
inline constexpr unsigned int DNS_ADBFIND_V4 = 0x1U;
inline constexpr unsigned int DNS_ADBFIND_V6 = 0x2U;

// Lookup status of one family of a name.
enum : unsigned int {
    FIND_ERR_SUCCESS = 0,
    FIND_ERR_CANCELED = 1,
    FIND_ERR_FAILURE = 2,
    FIND_ERR_NXDOMAIN = 3,
    FIND_ERR_NXRRSET = 4,
    FIND_ERR_UNEXPECTED = 5,
    FIND_ERR_NOTFOUND = 6,
    FIND_ERR_MAX = 7
};

// Resolver statistics counted by the database.
inline constexpr int DNS_RESSTATSCOUNTER_GLUEFETCHV4 = 13;
inline constexpr int DNS_RESSTATSCOUNTER_GLUEFETCHV6 = 14;
inline constexpr int DNS_RESSTATSCOUNTER_GLUEFETCHV4FAIL = 15;
inline constexpr int DNS_RESSTATSCOUNTER_GLUEFETCHV6FAIL = 16;

// The fetches the database receives end with the resolver's
// DNS_EVENT_FETCHDONE.

struct dns_adblameinfo {
    unsigned int magic;               // DNS_ADBLAMEINFO_MAGIC
    dns_name_t qname;                 // owned copy
    dns_rdatatype_t qtype;            // the query type
    omu_stdtime_t lame_timer;         // end of the lameness
    OMU_LINK(dns_adblameinfo) plink;  // in the entry's list
};

struct dns_adbentry {
    unsigned int magic;                  // DNS_ADBENTRY_MAGIC
    int lock_bucket;                     // its bucket, -1 while unlinked
    unsigned int refcnt;                 // name hooks and address infos pointing here
    unsigned int flags;                  // callers' bits and DNS_ADBENTRY_DEAD
    unsigned int srtt;                   // smoothed round-trip time, µs
    omu_sockaddr_t sockaddr;             // the address (port 0 when from DNS data)
    omu_stdtime_t expires;               // removable from then on when unheld; 0: at once
    OMU_LIST(dns_adblameinfo) lameinfo;  // lame infos
    OMU_LINK(dns_adbentry_t) plink;      // in its bucket's list
};

struct dns_adbnamehook {
    unsigned int magic;               // DNS_ADBNAMEHOOK_MAGIC
    dns_adbentry_t *entry;            // one entry reference
    OMU_LINK(dns_adbnamehook) plink;  // in the name's v4 or v6 list
};
typedef OMU_LIST(dns_adbnamehook) dns_adbnamehooklist_t;

struct dns_adbfetch {
    unsigned int magic;       // DNS_ADBFETCH_MAGIC
    dns_fetch_t *fetch;       // the resolver's handle
    dns_rdataset_t rdataset;  // receives the answer
};

struct dns_adbname {
    unsigned int magic;           // DNS_ADBNAME_MAGIC
    dns_name_t name;              // owned copy
    dns_adb_t *adb;               // the database
    unsigned int partial_result;  // families whose last import ran out of memory
    unsigned int flags;           // NAME_* bits
    int lock_bucket;              // its bucket, -1 while unlinked
    dns_name_t target;            // alias target, empty when none
    omu_stdtime_t expire_target;  // DNS_ADB_INVALIDTIME: none
    omu_stdtime_t expire_v4;
    omu_stdtime_t expire_v6;
    // The second in which the view's data last had no addresses of the
    // family for the name (DNS_ADB_INVALIDTIME: not yet): it is looked at
    // again only in a later second.
    omu_stdtime_t dbmiss_v4;
    omu_stdtime_t dbmiss_v6;
    dns_adbnamehooklist_t v4;       // one hook per IPv4 address
    dns_adbnamehooklist_t v6;       // one hook per IPv6 address
    dns_adbfetch *fetch_a;          // running A fetch, or null
    dns_adbfetch *fetch_aaaa;       // running AAAA fetch, or null
    unsigned int fetch_err;         // IPv4 status (FIND_ERR_*)
    unsigned int fetch6_err;        // IPv6 status
    OMU_LIST(dns_adbfind_t) finds;  // finds waiting for an event
    omu_stdtime_t last_used;        // when a find last used the name
    OMU_LINK(dns_adbname_t) plink;  // in its bucket's list
};

typedef OMU_LIST(dns_adbname_t) dns_adbnamelist_t;
typedef OMU_LIST(dns_adbentry_t) dns_adbentrylist_t;

// A pool of one record kind. Every pool shares the database's `mplock`;
// in front of it each thread works on a small free list of its own shard,
// so that busy threads do not queue on that one lock for every record.
struct dns_adbpool {
    static constexpr unsigned int SHARDS = 16;
    static constexpr unsigned int SHARDITEMS = 16;
    struct shard {
        omu_mutex_t lock;
        unsigned int count;
        void *items[SHARDITEMS];
    };
    omu_mempool_t *pool;
    shard shards[SHARDS];
};

// Where address fetches go: the view's resolver once it is attached
// (until then, and in tests, whatever was installed here). The shape is
// the resolver's own fetch interface.
struct dns__adbfetcher {
    omu_result_t (*createfetch)(void *arg, const dns_name_t *name, dns_rdatatype_t type,
                                const dns_name_t *domain, dns_rdataset_t *nameservers,
                                unsigned int options, omu_task_t *task, omu_taskaction_t action,
                                void *cbarg, dns_rdataset_t *rdataset, dns_fetch_t **fetchp);
    void (*cancelfetch)(void *arg, dns_fetch_t *fetch);
    void (*destroyfetch)(void *arg, dns_fetch_t **fetchp);
    void *arg;
};

// The completion a fetch sends to the database's task (type 0x40001),
// in the layout of the resolver's fetch event.
struct dns__adbfetchevent {
    struct omu_event common;      // ev_arg is the name record
    dns_fetch_t *fetch;           // the handle
    omu_result_t result;          // the outcome
    dns_rdatatype_t qtype;        // the type asked
    dns_db_t *db;                 // detached when set
    dns_dbnode_t *node;           // detached when set
    dns_rdataset_t *rdataset;     // the fetch record's rdataset
    dns_rdataset_t *sigrdataset;  // unused
    dns_fixedname_t foundname;    // the owner of a CNAME or DNAME answer
};

struct dns_adb {
    unsigned int magic;  // DNS_ADB_MAGIC
    omu_mutex_t lock;
    omu_mutex_t reflock;
    omu_mutex_t overmemlock;
    omu_mem_t *mctx;
    dns_view_t *view;
    omu_taskmgr_t *taskmgr;
    omu_task_t *task;
    std::atomic<bool> overmem;
    // Internal references. Every find takes one, so it is counted without
    // a lock while it stays above 1; only the step to 0 (which may deliver
    // the shutdown notices and end the database) is taken under reflock.
    // It has a cache line to itself: the fields around it are read by
    // every call.
    char irefpad1[64];
    std::atomic<unsigned int> irefcnt;
    char irefpad2[64];
    unsigned int erefcnt;
    omu_mutex_t mplock;
    dns_adbpool nmp, nhmp, limp, emp, ahmp, aimp, afmp;
    dns_adbnamelist_t names[DNS_ADB_NBUCKETS];
    dns_adbnamelist_t deadnames[DNS_ADB_NBUCKETS];
    omu_mutex_t namelocks[DNS_ADB_NBUCKETS];
    bool name_sd[DNS_ADB_NBUCKETS];
    unsigned int name_refcnt[DNS_ADB_NBUCKETS];
    dns_adbentrylist_t entries[DNS_ADB_NBUCKETS];
    dns_adbentrylist_t deadentries[DNS_ADB_NBUCKETS];
    omu_mutex_t entrylocks[DNS_ADB_NBUCKETS];
    bool entry_sd[DNS_ADB_NBUCKETS];
    unsigned int entry_refcnt[DNS_ADB_NBUCKETS];
    omu_event_t cevent;
    bool cevent_sent;
    bool shutting_down;
    omu_eventlist_t whenshutdown;
    void (*clock)(omu_stdtime_t *);  // the current time (settable in tests)
    dns__adbfetcher fetcher;         // where address fetches go
    bool have_fetcher;
};

// ---- Test and wiring hooks ----

// Replaces the database's clock (null: the system's).
void dns__adb_setclock(dns_adb_t *adb, void (*clock)(omu_stdtime_t *));
// Installs where address fetches go (null: none can start).
void dns__adb_setfetcher(dns_adb_t *adb, const dns__adbfetcher *fetcher);
// The action of every address fetch, for fetchers that deliver their own
// completion events.
void dns__adb_fetchdone(omu_task_t *task, omu_event_t *event);

// ---- Shared between the database's files ----
namespace adb {

void DP(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
omu_stdtime_t now(dns_adb_t *adb);
bool passed(omu_stdtime_t t, omu_stdtime_t now);

void *poolget(dns_adb_t *adb, dns_adbpool *pool);
void poolput(dns_adb_t *adb, dns_adbpool *pool, void *item);

// Structure and lifecycle.
dns_adbname_t *new_adbname(dns_adb_t *adb, const dns_name_t *dnsname);
void free_adbname(dns_adb_t *adb, dns_adbname_t **name);
dns_adbnamehook *new_adbnamehook(dns_adb_t *adb, dns_adbentry_t *entry);
void free_adbnamehook(dns_adb_t *adb, dns_adbnamehook **hook);
dns_adblameinfo *new_adblameinfo(dns_adb_t *adb, const dns_name_t *qname, dns_rdatatype_t qtype);
void free_adblameinfo(dns_adb_t *adb, dns_adblameinfo **li);
dns_adbentry_t *new_adbentry(dns_adb_t *adb);
void free_adbentry(dns_adb_t *adb, dns_adbentry_t **entry);
dns_adbfetch *new_adbfetch(dns_adb_t *adb);
void free_adbfetch(dns_adb_t *adb, dns_adbfetch **fetch);
dns_adbfind_t *new_adbfind(dns_adb_t *adb);
bool free_adbfind(dns_adb_t *adb, dns_adbfind_t **find);
dns_adbaddrinfo_t *new_adbaddrinfo(dns_adb_t *adb, dns_adbentry_t *entry, in_port_t port);
void free_adbaddrinfo(dns_adb_t *adb, dns_adbaddrinfo_t **info);

dns_adbentry_t *find_entry_and_lock(dns_adb_t *adb, const omu_sockaddr_t *addr, int *bucketp,
                                    omu_stdtime_t now);
void link_name(dns_adb_t *adb, int bucket, dns_adbname_t *name);
bool unlink_name(dns_adb_t *adb, dns_adbname_t *name);
void link_entry(dns_adb_t *adb, int bucket, dns_adbentry_t *entry);
bool unlink_entry(dns_adb_t *adb, dns_adbentry_t *entry);
bool kill_name(dns_adbname_t **name, omu_eventtype_t ev);
bool clean_namehooks(dns_adb_t *adb, dns_adbnamehooklist_t *list);
void inc_entry_refcnt(dns_adb_t *adb, dns_adbentry_t *entry, bool lock);
bool dec_entry_refcnt(dns_adb_t *adb, dns_adbentry_t *entry, bool lock);
bool dec_adb_irefcnt(dns_adb_t *adb);
void inc_adb_irefcnt(dns_adb_t *adb);
void check_exit(dns_adb_t *adb);
void exit_check_locked(dns_adb_t *adb);

// Finds, lookups and imports.
extern const omu_result_t find_err_map[FIND_ERR_MAX];  // lookup status -> find result
void clean_finds_at_name(dns_adbname_t *name, omu_eventtype_t evtype, unsigned int addrs);
void send_find_event(dns_adbfind_t *find, omu_eventtype_t type);
void clean_target(dns_adb_t *adb, dns_name_t *target);
void cancel_fetches_at_name(dns_adbname_t *name);
dns_ttl_t ttlclamp(dns_ttl_t ttl);
void inc_stats(dns_adb_t *adb, int counter);
omu_result_t set_target(dns_adb_t *adb, const dns_name_t *name, const dns_name_t *fname,
                        dns_rdataset_t *rdataset, dns_name_t *target);
omu_result_t import_rdataset(dns_adbname_t *adbname, dns_rdataset_t *rdataset, omu_stdtime_t now);

// Expiry and purging.
bool check_expire_namehooks(dns_adbname_t *name, omu_stdtime_t now);
bool check_expire_name(dns_adbname_t **namep, omu_stdtime_t now);
bool check_expire_entry(dns_adb_t *adb, dns_adbentry_t **entryp, omu_stdtime_t now);
bool check_stale_name(dns_adb_t *adb, int bucket, omu_stdtime_t now);
bool cleanup_names(dns_adb_t *adb, int bucket, omu_stdtime_t now);
bool cleanup_entries(dns_adb_t *adb, int bucket, omu_stdtime_t now);
bool entry_is_lame(dns_adb_t *adb, dns_adbentry_t *entry, const dns_name_t *qname,
                   dns_rdatatype_t qtype, omu_stdtime_t now);

inline bool name_has_fetch(const dns_adbname_t *n) {
    return n->fetch_a != nullptr || n->fetch_aaaa != nullptr;
}
inline bool name_dead(const dns_adbname_t *n) {
    return (n->flags & NAME_IS_DEAD) != 0;
}

// An entry's round-trip time and window are updated by round-trip reports
// without its bucket lock (every thread reports on every server, and the
// bucket locks' lines would move between cores on every report); every
// other access goes through these as well.
inline unsigned int entry_srtt(dns_adbentry_t *e) {
    return std::atomic_ref<unsigned int>(e->srtt).load(std::memory_order_relaxed);
}
inline omu_stdtime_t entry_expires(dns_adbentry_t *e) {
    return std::atomic_ref<omu_stdtime_t>(e->expires).load(std::memory_order_relaxed);
}
inline void set_entry_expires(dns_adbentry_t *e, omu_stdtime_t t) {
    std::atomic_ref<omu_stdtime_t>(e->expires).store(t, std::memory_order_relaxed);
}

}  // namespace adb
