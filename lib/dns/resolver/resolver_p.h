// The resolver's insides, shared by its files: the resolver and its
// buckets, the fetch handle, the fetch context with its states, attribute
// bits and lists, and the internal steps one part of the resolver calls in
// another (finishing a context, destroying it, emptying a bucket).
#pragma once

#include <dns/adb.h>
#include <dns/dispatch.h>
#include <dns/forward.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rbt.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/types.h>
#include <omu/buffer.h>
#include <omu/event.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/mutex.h>
#include <omu/sockaddr.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/time.h>
#include <omu/timer.h>
#include <omu/types.h>
#include <omu/util.h>

#include <atomic>
#include <mutex>

typedef struct fetchctx fetchctx_t;
typedef struct resquery resquery_t;  // one query of a context to one server
typedef struct dns_validator dns_validator_t;
typedef struct dns_badcache dns_badcache_t;

inline constexpr unsigned int RES_MAGIC = OMU_MAGIC('R', 'e', 's', '!');
#define VALID_RESOLVER(r) OMU_MAGIC_VALID(r, RES_MAGIC)
inline constexpr unsigned int DNS_FETCH_MAGIC = OMU_MAGIC('F', 't', 'c', 'h');
#define DNS_FETCH_VALID(f) OMU_MAGIC_VALID(f, DNS_FETCH_MAGIC)
inline constexpr unsigned int FCTX_MAGIC = OMU_MAGIC('F', '!', '!', '!');
#define VALID_FCTX(f) OMU_MAGIC_VALID(f, FCTX_MAGIC)
inline constexpr unsigned int QUERY_MAGIC = OMU_MAGIC('Q', '!', '!', '!');
#define VALID_QUERY(q) OMU_MAGIC_VALID(q, QUERY_MAGIC)

// ---- Limits and defaults of the resolver, in one place ----

inline constexpr unsigned int RES_SPILLAT_DEFAULT = 10;      // clients-per-query at creation
inline constexpr unsigned int RES_SPILLATMAX_DEFAULT = 100;  // its ceiling at creation
inline constexpr unsigned int RES_SPILL_STEP = 5;            // growth of the limit
inline constexpr unsigned int RES_SPILL_DECAY = 1200;        // seconds per one-step decay
inline constexpr omu_uint16_t RES_UDPSIZE_DEFAULT = 4096;    // EDNS size advertised
inline constexpr unsigned int FCTX_LIFETIME = 30;            // seconds a context may run
inline constexpr unsigned int FCTX_INTERVAL = 2;             // first retry interval, seconds
// Chains per bucket of the context hash: a bucket's contexts are found by
// the name's full hash, the list keeps their order.
inline constexpr unsigned int FCTX_HASHSIZE = 64;
// Message pairs a bucket keeps from destroyed contexts for new ones.
inline constexpr unsigned int FCTX_SPAREMSGS = 8;
inline constexpr unsigned int FCTX_SPAREQUERIES = 8;    // query records a bucket keeps
inline constexpr unsigned int BADCACHE_INITIAL = 1021;  // chains of a new bad cache
inline constexpr unsigned int FCTX_MAXRESTARTS = 10;    // address gatherings per context
// Bounded work: a context sends at most this many queries, referrals
// included, so that no single question turns the resolver into a traffic
// source however its servers answer.
inline constexpr unsigned int FCTX_MAXQUERIES = 100;
// Bounded work: one gathering starts address lookups for at most this
// many server names without a known address (glueless NS sets).
inline constexpr unsigned int FCTX_MAXADDRLOOKUPS = 5;
// Bounded work: at most this many contexts wait on one zone's servers at
// a time (a flood of random names under one zone); more fail at once.
inline constexpr unsigned int RES_MAXPERZONE = 1000;
inline constexpr unsigned int RES_ZONEHASH = 251;  // chains of the per-zone counts
// Room for the largest query: header, a 255-byte question name, OPT with
// an NSID request and a TSIG with 255-byte key and algorithm names and a
// 64-byte MAC (under 900 bytes), plus the 2-byte TCP length.
inline constexpr unsigned int RESQUERY_DATASIZE = 1026;

// One bucket: its task, lock and memory context, and its fetch contexts.
typedef struct fctxbucket {
    omu_task_t *task;                          // "res%u"; every event of its contexts runs here
    omu_mutex_t lock;                          // guards fctxs, exiting and every context's state
    OMU_LIST(fetchctx_t) fctxs;                // live contexts, oldest first
    OMU_LIST(fetchctx_t) hash[FCTX_HASHSIZE];  // the same contexts by name hash
    omu_boolean_t exiting;                     // no context may be created or joined
    omu_mem_t *mctx;                           // "res%u"; contexts, their names, messages, texts
    // A destroyed context's query and reply messages, reset, for the next
    // context of the bucket: every cold answer would otherwise build and
    // tear down two messages and their pools. Under `lock`.
    dns_message_t *spare_qmsg[FCTX_SPAREMSGS];
    dns_message_t *spare_rmsg[FCTX_SPAREMSGS];
    unsigned int nspare;
    // Records of finished queries of the bucket's contexts, for the next
    // query: each is a kilobyte and a half (its message buffer and its send
    // event), taken from and given back to the bucket's memory for every
    // upstream question otherwise. Under `lock`; freed with the bucket.
    resquery_t *spare_queries[FCTX_SPAREQUERIES];
    unsigned int nsparequeries;
} fctxbucket_t;

// How many contexts work with one zone's servers.
typedef struct zonecount {
    dns_name_t name;         // the zone cut (resolver memory)
    unsigned int count;      // contexts whose domain it is
    struct zonecount *next;  // chain of its hash slot
} zonecount_t;

// One wait of an address lookup for the addresses of a server name: a
// context resolving an A or AAAA set that started an address find which
// will report back. Lookups that need each other's servers wait along
// these edges; one that would close a ring takes what the address
// database holds instead of waiting.
typedef struct addrwait {
    fetchctx_t *fctx;                // the waiting context (no reference)
    dns_adbfind_t *find;             // the find waited on; null while it is being made
    dns_fixedname_t target;          // the server name whose addresses are awaited
    OMU_LINK(struct addrwait) link;  // place in the resolver's addrwaits
} addrwait_t;

// One dual-stack alternate server.
typedef struct alternate {
    omu_boolean_t isaddress;  // which member of _u is valid
    union {
        omu_sockaddr_t addr;  // an address with port
        struct {
            dns_name_t name;    // a host name, owned
            omu_uint16_t port;  // the port used with its addresses
        } _n;
    } _u;
    OMU_LINK(struct alternate) link;  // place in alternates
} alternate_t;

struct dns_resolver {
    unsigned int magic;                // RES_MAGIC; cleared when freed
    omu_mem_t *mctx;                   // the view's context (no reference)
    omu_mutex_t lock;                  // references, exiting, whenshutdown, activebuckets,
                                       // priming, the spill values' writes, the bad cache
    omu_mutex_t nlock;                 // nfctx
    omu_mutex_t primelock;             // primefetch
    dns_rdataclass_t rdclass;          // the view's class
    omu_socketmgr_t *socketmgr;        // no reference
    omu_timermgr_t *timermgr;          // no reference
    omu_taskmgr_t *taskmgr;            // no reference
    dns_view_t *view;                  // the owning view (no reference)
    omu_boolean_t frozen;              // configuration is over
    unsigned int options;              // DNS_RESOLVER_* bits
    dns_dispatchmgr_t *dispatchmgr;    // from creation
    dns_dispatch_t *dispatchv4;        // attached, or null
    dns_dispatch_t *dispatchv6;        // attached, or null
    omu_boolean_t exclusivev4;         // the IPv4 dispatch is exclusive
    omu_boolean_t exclusivev6;         // the IPv6 dispatch is exclusive
    unsigned int nbuckets;             // number of buckets
    fctxbucket_t *buckets;             // the buckets
    omu_uint32_t lame_ttl;             // seconds a lame server stays lame
    OMU_LIST(alternate_t) alternates;  // dual-stack alternates in order added
    omu_uint16_t udpsize;              // EDNS payload size advertised
    dns_rbt_t *algorithms;             // disabled algorithms per name, or null
    dns_rbt_t *mustbesecure;           // must-be-secure names, or null
    // Clients-per-query: written under lock, read as atomics by fetch
    // creation (which never holds lock with a bucket lock).
    std::atomic<unsigned int> spillatmax;  // ceiling, 0 for none
    std::atomic<unsigned int> spillatmin;  // floor
    std::atomic<unsigned int> spillat;     // current limit
    omu_timer_t *spillattimer;             // decay ticker; inactive while at the floor
    omu_boolean_t zero_no_soa_ttl;         // NXDOMAIN to SOA fetches cached with TTL 0
    unsigned int references;               // under lock
    omu_boolean_t exiting;                 // set by the first shutdown
    omu_eventlist_t whenshutdown;          // events to send when shutdown completes
    unsigned int activebuckets;            // buckets not yet finished with shutdown
    omu_boolean_t priming;                 // a priming fetch runs
    dns_badcache_t **badcache;             // badhash chains, or null
    unsigned int badcount;                 // entries in the bad cache
    unsigned int badhash;                  // chains of the bad cache
    unsigned int badsweep;                 // picks the chain swept per lookup
    dns_fetch_t *primefetch;               // the running priming fetch, under primelock
    unsigned int nfctx;                    // contexts in existence, under nlock
    // Contexts per zone cut: a leaf lock, never held while another is taken.
    std::mutex zlock;
    zonecount_t *zones[RES_ZONEHASH];          // under zlock
    unsigned int maxperzone = RES_MAXPERZONE;  // set before the first fetch
    std::atomic<unsigned int> zonedrops{0};    // contexts refused by that limit
    // Waits of address lookups on server names: a leaf lock, never held
    // while another is taken (it may be taken under a bucket lock).
    std::mutex wlock;
    OMU_LIST(addrwait_t) addrwaits;  // under wlock, in bucket memory of each waiter
};

struct dns_fetch {
    unsigned int magic;  // DNS_FETCH_MAGIC once joined
    fetchctx_t *priv;    // the context joined
};

typedef enum { fetchstate_init = 0, fetchstate_active = 1, fetchstate_done = 2 } fetchstate;

// Attribute bits of a context.
inline constexpr unsigned int FCTX_ATTR_HAVEANSWER = 0x001;    // events keep their own result
inline constexpr unsigned int FCTX_ATTR_GLUING = 0x002;        // marking a referral's glue
inline constexpr unsigned int FCTX_ATTR_ADDRWAIT = 0x004;      // waiting for address finds
inline constexpr unsigned int FCTX_ATTR_SHUTTINGDOWN = 0x008;  // shutdown carried out
inline constexpr unsigned int FCTX_ATTR_WANTCACHE = 0x010;     // cache as an answer
inline constexpr unsigned int FCTX_ATTR_WANTNCACHE = 0x020;    // cache as a negative answer
inline constexpr unsigned int FCTX_ATTR_TRIEDFIND = 0x080;     // finds' addresses offered
inline constexpr unsigned int FCTX_ATTR_TRIEDALT = 0x100;      // alternates offered

// The completion events are kept through their base event's link.
typedef omu_eventlist_t dns_fetcheventlist_t;
typedef OMU_LIST(dns_adbfind_t) dns_adbfindlist_t;
typedef OMU_LIST(dns_adbaddrinfo_t) dns_adbaddrinfolist_t;
typedef OMU_LIST(omu_sockaddr_t) fctx_addrlist_t;
typedef OMU_LIST(resquery_t) resquerylist_t;
typedef OMU_LIST(dns_validator_t) dns_validatorlist_t;

// The working record of one question, shared by every fetch asking it.
struct fetchctx {
    unsigned int magic;             // FCTX_MAGIC, set last
    dns_resolver_t *res;            // owner (no reference)
    dns_name_t name;                // the question name (in namedata)
    dns_rdatatype_t type;           // the question type
    unsigned int options;           // fetch option bits, copied into every query
    unsigned int bucketnum;         // index of the bucket
    unsigned int hashval;           // dns_name_fullhash of name, case-insensitive
    fetchstate state;               // init, active, done
    omu_boolean_t want_shutdown;    // a shutdown has been requested
    omu_boolean_t cloned;           // results copied to the events: takes no new fetch
    omu_boolean_t spilled;          // overflowed the clients-per-query limit
    unsigned int references;        // joined fetch handles not yet destroyed
    omu_event_t control_event;      // the start event, later the shutdown event
    OMU_LINK(fetchctx_t) link;      // place in the bucket's fctxs
    OMU_LINK(fetchctx_t) hashlink;  // place in its hash chain
    dns_fetcheventlist_t events;    // one completion event per fetch, delivery order
    dns_name_t domain;              // zone whose servers are asked (bucket memory)
    dns_rdataset_t nameservers;     // the NS set of domain
    // FCTX_ATTR_* bits. Set and cleared on the bucket task, some without
    // the bucket lock, and read under it by callers on other tasks.
    std::atomic<unsigned int> attributes;
    omu_timer_t *timer;               // lifetime and retry
    omu_time_t expires;               // end of the lifetime
    omu_interval_t interval;          // retry interval of the current query
    dns_message_t *qmessage;          // the outgoing query (rendering)
    dns_message_t *rmessage;          // the last response (parsing)
    bool rmessage_used;               // rmessage taken by a query since the context began
    resquerylist_t queries;           // queries in flight, oldest first
    dns_adbfindlist_t finds;          // address finds for the names of nameservers
    dns_adbfind_t *find;              // rotation position in finds
    dns_adbfindlist_t altfinds;       // finds for alternate server names
    dns_adbfind_t *altfind;           // rotation position in altfinds
    dns_adbaddrinfolist_t forwaddrs;  // forwarder addresses by round-trip time
    dns_adbaddrinfolist_t altaddrs;   // alternate addresses by round-trip time
    fctx_addrlist_t forwarders;       // forwarders of this context alone (never filled)
    dns_fwdpolicy_t fwdpolicy;        // forwarding policy found for the name
    fctx_addrlist_t bad;              // servers skipped for this context
    fctx_addrlist_t edns;             // servers already sent EDNS
    // The first server of edns, kept in place: every context that asks
    // sends EDNS to one server at least, and most to one server only.
    omu_sockaddr_t edns_first;
    fctx_addrlist_t edns512;          // servers already sent 512-byte EDNS
    fctx_addrlist_t bad_edns;         // servers that answered EDNS badly
    fctx_addrlist_t badvers;          // servers that answered BADVERS to version 0
    dns_validator_t *validator;       // validator of the answer itself
    dns_validatorlist_t validators;   // validators running for this context
    dns_db_t *cache;                  // the view's cache database, attached
    // The view's address database. Not attached: the view keeps it until
    // it is freed, which waits for the resolver's shutdown, which waits
    // for every context to be destroyed.
    dns_adb_t *adb;
    zonecount_t *zone;             // the count of domain this context holds, or null
    unsigned int pending;          // finds whose event is awaited (under the bucket lock)
    unsigned int restarts;         // address gatherings
    unsigned int timeouts;         // retry-interval expiries
    dns_name_t nsname;             // name of the DS-lookup fetch
    dns_fetch_t *nsfetch;          // a fetch of this context's own (DS lookup)
    dns_rdataset_t nsrrset;        // result of nsfetch
    unsigned int nqueries;         // query records in existence (under the bucket lock)
    const char *reason;            // EDNS fallback step taken
    omu_uint32_t rand_buf;         // pool of random bits
    unsigned int rand_bits;        // bits of rand_buf not consumed
    omu_result_t result;           // final result
    omu_result_t vresult;          // result of the last validation
    int exitline;                  // line that finished the context, -1 before
    const char *exitfile;          // file of that line
    omu_time_t start;              // creation time
    omu_uint64_t duration;         // microseconds from start to the events
    omu_boolean_t logged;          // the summary was written
    unsigned int querysent;        // queries started (since the last referral)
    unsigned int allqueries;       // queries started in the whole life
    unsigned int referrals;        // referrals followed
    unsigned int lamecount;        // servers found lame
    unsigned int neterr;           // servers unreachable
    unsigned int badresp;          // servers with bad responses
    unsigned int adberr;           // finds failed or empty
    unsigned int findfail;         // awaited finds without new addresses
    unsigned int valfail;          // validation failures
    omu_boolean_t timeout;         // a retry interval expired since the last query
    dns_adbaddrinfo_t *addrinfo;   // the server whose response is processed
    const omu_sockaddr_t *client;  // the client of the most recent join
    unsigned int addrwaits;        // its entries in res->addrwaits (changed under res->wlock)
    // The wire form of name: the question name lives as long as the
    // context and never changes, so it is kept here rather than taken from
    // and given back to the bucket's memory for every context.
    unsigned char namedata[DNS_NAME_MAXWIRE];
};

// Flag bits of an address info (its entry's, or the context's copy's).
inline constexpr unsigned int FCTX_ADDRINFO_MARK = 0x0001;             // offered or excluded
inline constexpr unsigned int FCTX_ADDRINFO_NOEDNS0 = 0x0008;          // server takes no EDNS
inline constexpr unsigned int FCTX_ADDRINFO_FORWARDER = 0x1000;        // asked to recurse for us
inline constexpr unsigned int FCTX_ADDRINFO_TRIED = 0x2000;            // queried at least once
inline constexpr unsigned int FCTX_ADDRINFO_EDNSOK = 0x800000;         // EDNS version known
inline constexpr unsigned int FCTX_ADDRINFO_EDNSVERSION = 0xff000000;  // ... in the top byte

// Marks that reply classification sets on the names of a reply and
// caching reads.
inline constexpr unsigned int FCTX_NAMEATTR_CACHE = 0x100;     // some rdataset to store
inline constexpr unsigned int FCTX_NAMEATTR_ANSWER = 0x200;    // owns the answer
inline constexpr unsigned int FCTX_NAMEATTR_NCACHE = 0x400;    // part of a negative answer
inline constexpr unsigned int FCTX_NAMEATTR_CHAINING = 0x800;  // owns a followed alias
inline constexpr unsigned int FCTX_NAMEATTR_CHASE = 0x1000;    // related data not yet marked

// Response codes the resolver tells apart.
inline constexpr dns_rcode_t RES_RCODE_NOERROR = 0;
inline constexpr dns_rcode_t RES_RCODE_FORMERR = 1;
inline constexpr dns_rcode_t RES_RCODE_SERVFAIL = 2;
inline constexpr dns_rcode_t RES_RCODE_NXDOMAIN = 3;
inline constexpr dns_rcode_t RES_RCODE_NOTIMP = 4;
inline constexpr dns_rcode_t RES_RCODE_REFUSED = 5;
inline constexpr dns_rcode_t RES_RCODE_YXDOMAIN = 6;
inline constexpr dns_rcode_t RES_RCODE_BADVERS = 16;

// Why a server joins a context's bad list.
typedef enum { badns_unreachable = 0, badns_response = 1, badns_validation = 2 } badnstype_t;

// Query option bits added by sending (beside the fetch options).
inline constexpr unsigned int DNS_FETCHOPT_WANTNSID_SENT = 0x80;  // this query asked for NSID
inline constexpr unsigned int RESQUERY_ATTR_CANCELED = 0x2;

// One query of a context to one server.
struct resquery {
    unsigned int magic;                     // QUERY_MAGIC; cleared before freeing
    fetchctx_t *fctx;                       // owner
    omu_mem_t *mctx;                        // bucket memory the record came from
    dns_dispatchmgr_t *dispatchmgr;         // the resolver's
    dns_dispatch_t *dispatch;               // attached
    omu_boolean_t exclusivesocket;          // the dispatch gives each query a socket
    dns_adbaddrinfo_t *addrinfo;            // the server (on one of the context's lists)
    omu_socket_t *tcpsocket;                // until the TCP connect completes
    omu_time_t start;                       // base of the round-trip measurement
    dns_messageid_t id;                     // chosen by the dispatch
    dns_dispentry_t *dispentry;             // the response registration
    OMU_LINK(resquery_t) link;              // place in the context's queries
    omu_buffer_t buffer;                    // the rendered message over data
    omu_buffer_t *tsig;                     // the query's TSIG, to check the answer's
    dns_tsigkey_t *tsigkey;                 // attached, or null
    unsigned int options;                   // fetch options plus the bits sending added
    unsigned int attributes;                // RESQUERY_ATTR_*
    unsigned int sends;                     // sends not completed
    unsigned int connects;                  // connects not completed
    // The send's completion, kept with the query: a send done at once (the
    // usual UDP case) is finished in place, with no event posted.
    omu_socketevent_t sendevent;
    unsigned char data[RESQUERY_DATASIZE];  // TCP: 2-byte length, then the message
};

// ---- Internal steps shared between the resolver's files ----

// Trace lines at debug level 3 in "resolver" / "dns/resolver".
void res__trace(dns_resolver_t *res, const char *label);
void fctx__trace(fetchctx_t *fctx, const char *label);
// A context's "name/type" for a log line, formatted only when a line is
// written (`fctx__info(fctx).text`): every context used to format and copy
// it at its creation, for lines that are almost never written.
struct fctx__info {
    char text[DNS_NAME_FORMATSIZE + DNS_RDATATYPE_FORMATSIZE + 1];
    explicit fctx__info(const fetchctx_t *fctx);
};

// Finishes the context with result on its bucket task, without the
// bucket lock: stops everything, sends every completion event.
#define FCTX_DONE(fctx, result) fctx__done((fctx), (result), __FILE_NAME__, __LINE__)
void fctx__done(fetchctx_t *fctx, omu_result_t result, const char *file, int line);
// Creates a context in bucket bucketnum (its lock held); hashval is
// dns_name_fullhash(name, false), which chose the bucket.
[[nodiscard]] omu_result_t fctx__create(dns_resolver_t *res, const dns_name_t *name,
                                        unsigned int hashval, dns_rdatatype_t type,
                                        const dns_name_t *domain, dns_rdataset_t *nameservers,
                                        unsigned int options, unsigned int bucketnum,
                                        fetchctx_t **fctxp);
// Requests shutdown (bucket lock held).
void fctx__shutdown(fetchctx_t *fctx);
// Frees the context (bucket lock held); true when that left an exiting
// bucket empty: the caller then calls res__empty_bucket after the lock.
[[nodiscard]] bool fctx__destroy(fetchctx_t *fctx);
// Destroys a shutting-down context whose last activity has ended (its
// references, finds, queries and validators all gone). Bucket lock held;
// true as for fctx__destroy. When validators still run, *cancelp is set:
// the caller then calls fctx__cancelvalidators on the bucket task after
// releasing the lock (cancelling takes bucket locks), before any
// res__empty_bucket.
[[nodiscard]] bool fctx__maybe_destroy(fetchctx_t *fctx, bool *cancelp);
// Counts the context at its current domain (after the domain changed),
// giving up the count it held; DNS_R_SERVFAIL (holding none) when that
// zone already has its maximum of contexts.
[[nodiscard]] omu_result_t fctx__movezone(fetchctx_t *fctx);
// An exiting bucket became empty.
void res__empty_bucket(dns_resolver_t *res);
// The clients-per-query growth after a spilled context with an answer sent
// count events; called without any bucket lock.
void res__spill_grow(dns_resolver_t *res, unsigned int count);
// One tick of the clients-per-query decay timer (the timer's action).
void res__spillattimer_countdown(omu_task_t *task, omu_event_t *event);
// Frees the bad cache (destruction).
void res__badcache_destroy(dns_resolver_t *res);
// Counts one resolver statistic in the view's counters when it has them.
void res__inc_stats(dns_resolver_t *res, unsigned int counter);

// Where a started (or retried) context chooses a server and asks it: the
// server selection (fctx__trydefault). Tests that need a context to stay
// active without asking anyone point this elsewhere.
extern void (*fctx__try)(fetchctx_t *fctx, omu_boolean_t retrying, omu_boolean_t badcache);
void fctx__trydefault(fetchctx_t *fctx, omu_boolean_t retrying, omu_boolean_t badcache);
// Arms the lifetime timer alone; the lifetime and a retry interval.
[[nodiscard]] omu_result_t fctx__starttimer(fetchctx_t *fctx);
[[nodiscard]] omu_result_t fctx__startidletimer(fetchctx_t *fctx, omu_interval_t *interval);
// Forgets the context's waits on server names: the one for find, or all
// of them when find is null (the context finished or goes). Any locks.
void fctx__addrwait_end(fetchctx_t *fctx, dns_adbfind_t *find);
// Hands the context's finds and addresses back to the address database.
void fctx__cleanupfinds(fetchctx_t *fctx);
void fctx__cleanupaltfinds(fetchctx_t *fctx);
void fctx__cleanupforwaddrs(fetchctx_t *fctx);
void fctx__cleanupaltaddrs(fetchctx_t *fctx);
// Records a server as not to be asked again by this context.
void fctx__add_bad(fetchctx_t *fctx, dns_adbaddrinfo_t *addrinfo, omu_result_t reason,
                   badnstype_t badtype);
// The retry interval of the next query from the server's round-trip time
// (microseconds) and the context's gatherings so far.
void fctx__setretryinterval(fetchctx_t *fctx, unsigned int rtt);
// Makes and starts one query; on failure nothing of it remains.
[[nodiscard]] omu_result_t fctx__query(fetchctx_t *fctx, dns_adbaddrinfo_t *addrinfo,
                                       unsigned int options);
// Cancels one query (finish: when its response arrived, or null;
// no_response: the server gave nothing usable); deventp hands a received
// dispatch event back.
void fctx__cancelquery(resquery_t **queryp, dns_dispatchevent_t **deventp, omu_time_t *finish,
                       omu_boolean_t no_response);
void fctx__cancelqueries(fetchctx_t *fctx, omu_boolean_t no_response);
// The EDNS fallback note, written when a fetch succeeded after one.
void fctx__log_edns(fetchctx_t *fctx);
// Store a classified reply in the cache (answers; negative answers).
[[nodiscard]] omu_result_t fctx__cache_message(fetchctx_t *fctx, dns_adbaddrinfo_t *addrinfo,
                                               omu_stdtime_t now);
[[nodiscard]] omu_result_t fctx__ncache_message(fetchctx_t *fctx, dns_adbaddrinfo_t *addrinfo,
                                                dns_rdatatype_t covers, omu_stdtime_t now);
// Whether what the cache bound for a negative answer answers the fetch:
// the denial itself, or better data of the fetch's own type (ANY, RRSIG
// and SIG fetches take whatever the name holds). When it does not, the
// denial was overruled and answers nothing: fctx__log_overruled says so
// and the next server is asked.
bool fctx__answers_type(const fetchctx_t *fctx, dns_rdataset_t *rdataset);
void fctx__log_overruled(fetchctx_t *fctx);
// Fills every waiting event after the head with the head's outcome (a
// copy of its name and result, references to its cache, node and
// rdatasets); the context takes no new fetch afterwards. Bucket lock held.
void fctx__clone_results(fetchctx_t *fctx);
// Stores the negative answer of message at node (dns_ncache_addoptout,
// into ardataset when given) and derives the result code of the waiting
// fetches: "ncache nxdomain"/"ncache nxrrset" when a negative entry is
// what the cache holds, success when better positive data outranks it.
[[nodiscard]] omu_result_t fctx__ncache_adderesult(dns_message_t *message, dns_db_t *cache,
                                                   dns_dbnode_t *node, dns_rdatatype_t covers,
                                                   omu_stdtime_t now, dns_ttl_t maxttl, bool optout,
                                                   dns_rdataset_t *ardataset,
                                                   omu_result_t *eresultp);
// Where a query's response goes (the dispatch's action, on the bucket
// task, the query as argument): response handling.
extern void (*resquery__response)(omu_task_t *task, omu_event_t *event);
// Called on the DS lookup's task right after it started the next NS fetch
// one label higher (by default nothing). Tests hold the lookup there to
// let that fetch finish first.
extern void (*fctx__nsfetch_started)(fetchctx_t *fctx);
// Cancels the validators of a context (shutdown, maybe_destroy): the one
// place where the resolver calls into the validator to stop it. Called on
// the bucket task without any bucket lock held.
void fctx__cancelvalidators(fetchctx_t *fctx);
// The argument of a validator started by a fetch context.
typedef struct dns_valarg {
    fetchctx_t *fctx;             // the context
    dns_adbaddrinfo_t *addrinfo;  // the server that sent the data (no reference), or null
    dns_db_t *db;                 // the cache node is in, one reference, or null
    dns_dbnode_t *node;           // the validated name's cache node, one reference, or null
} dns_valarg_t;
// Starts a validator for data the context cached as pending (or, with no
// rdataset, for a negative answer); its completion goes to the context's
// validation handler on `task`. Lives with that handler
// (resolver_validated.cc). node, when given, is name's node in the
// context's cache: the handler then stores the result there without
// looking the name up again.
[[nodiscard]] omu_result_t valcreate(fetchctx_t *fctx, dns_adbaddrinfo_t *addrinfo,
                                     dns_name_t *name, dns_rdatatype_t type,
                                     dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                                     unsigned int valoptions, omu_task_t *task,
                                     dns_dbnode_t *node = nullptr);
