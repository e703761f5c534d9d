// The view: one class's zones, cache, root hints, trust anchors, key
// rings, forwarders and policies for one group of clients, with its strong
// and weak references, its configuration setters and its lookups through
// zones, cache and hints.
#pragma once

#include <dns/acl.h>
#include <dns/dispatch.h>
#include <dns/forward.h>
#include <dns/name.h>
#include <dns/peer.h>
#include <dns/types.h>
#include <omu/event.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/mutex.h>
#include <omu/netaddr.h>
#include <omu/refcount.h>
#include <omu/time.h>
#include <omu/timer.h>
#include <omu/types.h>
#include <omu/util.h>

#include <cstdio>

typedef struct dns_adb dns_adb_t;
typedef struct dns_requestmgr dns_requestmgr_t;
typedef struct dns_resolver dns_resolver_t;
typedef struct dns_peerlist dns_peerlist_t;
typedef struct dns_zone dns_zone_t;
typedef struct dns_zt dns_zt_t;
typedef struct dns_dlzdb dns_dlzdb_t;
typedef struct dns_cache dns_cache_t;
typedef struct dns_keytable dns_keytable_t;
typedef struct dns_tsig_keyring dns_tsig_keyring_t;
typedef struct dns_order dns_order_t;
typedef struct dns_rbt dns_rbt_t;
typedef struct dns_rdata_dnskey dns_rdata_dnskey_t;
typedef struct omu_stats omu_stats_t;
typedef struct omu_task omu_task_t;
typedef OMU_LIST(dns_view_t) dns_viewlist_t;
typedef OMU_LIST(dns_name_t) dns_viewnamelist_t;

// Buckets of the delegation-only name sets.
inline constexpr unsigned int DNS_VIEW_DELONLYHASH = 111;

// `attributes`: the recursion objects that are shut down (or never existed).
inline constexpr unsigned int DNS_VIEWATTR_RESSHUTDOWN = 0x01;
inline constexpr unsigned int DNS_VIEWATTR_ADBSHUTDOWN = 0x02;
inline constexpr unsigned int DNS_VIEWATTR_REQSHUTDOWN = 0x04;

struct dns_view {
    unsigned int magic;            // DNS_VIEW_MAGIC while valid, set last
    omu_mem_t *mctx;               // the view's memory context (no reference: must outlive it)
    dns_rdataclass_t rdclass;      // the class served
    char *name;                    // the view's name ("_default", "_tarn" ...), owned
    dns_zt_t *zonetable;           // the zones served, one reference
    dns_dlzdb_t *dlzdatabase;      // dynamically loaded zones, or null; destroyed with the view
    dns_resolver_t *resolver;      // the view's resolver, or null
    dns_adb_t *adb;                // address database; null when configuration failed
    dns_requestmgr_t *requestmgr;  // the view's request manager, or null
    dns_acache_t *acache;          // additional-section cache, or null
    dns_cache_t *cache;            // the cache, set with cachedb
    dns_db_t *cachedb;             // the cache's current database, or null
    dns_db_t *hints;               // root hints (a zone database), or null
    dns_keytable_t *secroots_priv; // trust anchors, or null
    omu_mutex_t lock;              // guards weakrefs, attributes and the shutdown steps
    omu_boolean_t frozen;          // configuration is over; lookups require it
    omu_task_t *task;              // the view's task, or null
    omu_event_t resevent;          // sent by the resolver when its shutdown completes
    omu_event_t adbevent;          // sent by the address database likewise
    omu_event_t reqevent;          // sent by the request manager likewise
    omu_stats_t *resstats;         // resolver counters, or null
    dns_stats_t *resquerystats;    // per-type resolver query counters, or null
    omu_boolean_t cacheshared;     // the cache is shared with other views
    dns_tsig_keyring_t *statickeys;   // configured TSIG keys, owned
    dns_tsig_keyring_t *dynamickeys;  // negotiated TSIG keys, owned
    dns_peerlist_t *peers;         // per-server settings
    dns_order_t *order;            // rrset ordering
    dns_fwdtable_t *fwdtable;      // forwarders by domain
    omu_boolean_t recursion;       // "recursion"
    omu_boolean_t auth_nxdomain;   // "auth-nxdomain"
    omu_boolean_t additionalfromcache;  // "additional-from-cache"
    omu_boolean_t additionalfromauth;   // "additional-from-auth"
    omu_boolean_t minimalresponses;     // "minimal-responses"
    omu_boolean_t enablednssec;         // "dnssec-enable"
    omu_boolean_t enablevalidation;     // "dnssec-validation"
    omu_boolean_t acceptexpired;        // "dnssec-accept-expired"
    dns_transfer_format_t transfer_format;  // "transfer-format"
    dns_acl_t *queryacl;           // "allow-query-cache"
    dns_acl_t *queryonacl;         // "allow-query-cache-on"
    dns_acl_t *recursionacl;       // "allow-recursion"
    dns_acl_t *recursiononacl;     // "allow-recursion-on"
    dns_acl_t *sortlist;           // "sortlist"
    dns_acl_t *notifyacl;          // "allow-notify"
    dns_acl_t *transferacl;        // "allow-transfer"
    dns_acl_t *updateacl;          // "allow-update"
    dns_acl_t *upfwdacl;           // "allow-update-forwarding"
    dns_acl_t *denyansweracl;      // addresses of "deny-answer-addresses"
    dns_rbt_t *answeracl_exclude;  // exceptions of "deny-answer-addresses"
    dns_rbt_t *denyanswernames;    // "deny-answer-aliases"
    dns_rbt_t *answernames_exclude;  // exceptions of "deny-answer-aliases"
    omu_boolean_t requestixfr;     // "request-ixfr"
    omu_boolean_t provideixfr;     // "provide-ixfr"
    omu_boolean_t requestnsid;     // "request-nsid"
    dns_ttl_t maxcachettl;         // "max-cache-ttl"
    dns_ttl_t maxncachettl;        // "max-ncache-ttl"
    omu_uint16_t dstport;          // port of the servers the view talks to
    dns_aclenv_t aclenv;           // where the view's lists are matched
    dns_rdatatype_t preferred_glue;  // "preferred-glue", 0 for none
    omu_boolean_t flush;           // a holder detached with flush: write zones out at shutdown
    dns_viewnamelist_t *delonly;   // delegation-only names, DNS_VIEW_DELONLYHASH buckets, or null
    omu_boolean_t rootdelonly;     // "root-delegation-only"
    dns_viewnamelist_t *rootexclude;  // names excluded from root delegation-only, or null
    omu_boolean_t checknames;      // "check-names" for responses is "fail"
    dns_name_t *dlv;               // lookaside anchor domain (in dlv_fixed), or null
    dns_fixedname_t dlv_fixed;     // storage for dlv
    omu_uint16_t maxudp;           // "max-udp-size"
    dns_acl_t *matchclients;       // "match-clients"
    dns_acl_t *matchdestinations;  // "match-destinations"
    omu_boolean_t matchrecursiveonly;  // "match-recursive-only"
    omu_refcount_t references;     // strong references
    unsigned int weakrefs;         // weak references (zones, validators), under lock
    unsigned int attributes;       // DNS_VIEWATTR_* bits, under lock
    OMU_LINK(dns_view_t) link;     // place in viewlist
    dns_viewlist_t *viewlist;      // every view this one is listed with, or null
    dns_zone_t *managed_keys;      // the managed-keys zone, or null
};

inline constexpr unsigned int DNS_VIEW_MAGIC = OMU_MAGIC('V', 'i', 'e', 'w');
#define DNS_VIEW_VALID(v) OMU_MAGIC_VALID(v, DNS_VIEW_MAGIC)

// ---- Creation and references ----

// A view of the class with one strong reference (*viewp null before).
// Results: success, "out of memory", "unexpected error" (zone table or
// forwarding table), the lock's, key ring's, rrset-order's, server list's
// or address environment's failure.
[[nodiscard]] omu_result_t dns_view_create(omu_mem_t *mctx, dns_rdataclass_t rdclass,
                                           const char *name, dns_view_t **viewp);
void dns_view_attach(dns_view_t *source, dns_view_t **targetp);
// Drop a strong reference (*viewp cleared); the last one shuts the view
// down and releases its zones, written out first when any holder used
// flushanddetach.
void dns_view_detach(dns_view_t **viewp);
void dns_view_flushanddetach(dns_view_t **viewp);
// Weak references: they keep the view's memory valid but do not hold off
// its shutdown. *targetp must be null; weakdetach clears *viewp.
void dns_view_weakattach(dns_view_t *source, dns_view_t **targetp);
void dns_view_weakdetach(dns_view_t **viewp);

// ---- Recursion machinery ----

// Gives the unfrozen view without a resolver its task "view", its
// resolver (ntasks buckets, options DNS_RESOLVER_*), its address database
// (own memory context "ADB") and its request manager; each reports the
// end of its shutdown to the view's task, and the view is freed only after
// all three have. Results: success, or the first failure (what was made
// is then shutting down and stays attached until the view is freed).
[[nodiscard]] omu_result_t dns_view_createresolver(dns_view_t *view, omu_taskmgr_t *taskmgr,
                                                   unsigned int ntasks,
                                                   omu_socketmgr_t *socketmgr,
                                                   omu_timermgr_t *timermgr,
                                                   unsigned int options,
                                                   dns_dispatchmgr_t *dispatchmgr,
                                                   dns_dispatch_t *dispatchv4,
                                                   dns_dispatch_t *dispatchv6);

// ---- Configuration ----

void dns_view_setcache(dns_view_t *view, dns_cache_t *cache);
void dns_view_setcache2(dns_view_t *view, dns_cache_t *cache, omu_boolean_t shared);
omu_boolean_t dns_view_iscacheshared(dns_view_t *view);
void dns_view_sethints(dns_view_t *view, dns_db_t *hints);
// Takes ownership of ring (the previous static ring is destroyed).
void dns_view_setkeyring(dns_view_t *view, dns_tsig_keyring_t *ring);
void dns_view_setdstport(dns_view_t *view, omu_uint16_t dstport);
// Mounts the zone: success, "already exists".
[[nodiscard]] omu_result_t dns_view_addzone(dns_view_t *view, dns_zone_t *zone);
void dns_view_setresstats(dns_view_t *view, omu_stats_t *stats);
void dns_view_getresstats(dns_view_t *view, omu_stats_t **statsp);
void dns_view_setresquerystats(dns_view_t *view, dns_stats_t *stats);
void dns_view_getresquerystats(dns_view_t *view, dns_stats_t **statsp);
void dns_view_setrootdelonly(dns_view_t *view, omu_boolean_t value);
omu_boolean_t dns_view_getrootdelonly(dns_view_t *view);
// Results: success (also for a name already there), "out of memory".
[[nodiscard]] omu_result_t dns_view_adddelegationonly(dns_view_t *view, const dns_name_t *name);
[[nodiscard]] omu_result_t dns_view_excludedelegationonly(dns_view_t *view,
                                                          const dns_name_t *name);
omu_boolean_t dns_view_isdelegationonly(dns_view_t *view, const dns_name_t *name);
void dns_view_freeze(dns_view_t *view);

// ---- Zone-table actions ----

[[nodiscard]] omu_result_t dns_view_load(dns_view_t *view, omu_boolean_t stop);
[[nodiscard]] omu_result_t dns_view_loadnew(dns_view_t *view, omu_boolean_t stop);
[[nodiscard]] omu_result_t dns_view_freezezones(dns_view_t *view, omu_boolean_t value);
// The dial-up heartbeat of every zone of the view (dns_zone_dialup).
void dns_view_dialup(dns_view_t *view);

// ---- Cache and names ----

// Empties the cache (unless fixuponly) and picks up its current database.
// Results: success, the cache flush's failure.
[[nodiscard]] omu_result_t dns_view_flushcache(dns_view_t *view);
[[nodiscard]] omu_result_t dns_view_flushcache2(dns_view_t *view, omu_boolean_t fixuponly);
[[nodiscard]] omu_result_t dns_view_flushname(dns_view_t *view, const dns_name_t *name);

// ---- Trust anchors ----

// A new empty key table in mctx replaces any previous one.
[[nodiscard]] omu_result_t dns_view_initsecroots(dns_view_t *view, omu_mem_t *mctx);
// "not found" without a key table; else success with it attached.
[[nodiscard]] omu_result_t dns_view_getsecroots(dns_view_t *view, dns_keytable_t **ktp);
[[nodiscard]] omu_result_t dns_view_issecuredomain(dns_view_t *view, const dns_name_t *name,
                                                   omu_boolean_t *secure_domain);
// A verified revoked self-signature of keyname: clears the revoke flag in
// *dnskey and removes the managed trust anchor of that key. A static
// anchor stays (logged); when the name's last anchor goes, the name keeps
// a key-less secure marker, so validation below it fails closed.
void dns_view_untrust(dns_view_t *view, const dns_name_t *keyname, dns_rdata_dnskey_t *dnskey,
                      omu_mem_t *mctx);

// ---- Cache dump ----

// The header ";\n; Cache dump of view '<name>'\n;\n" and the cache in the
// cache dump style. Results: success, the dumper's failure.
[[nodiscard]] omu_result_t dns_view_dumpdbtostream(dns_view_t *view, FILE *fp);

// ---- Lookups (frozen views only) ----

// What the view knows about name/type: a zone's data, else the cache's,
// else (use_hints) the root hints. Results: success, DNS_R_GLUE, DNS_R_HINT,
// DNS_R_HINTNXRRSET, "not found", DNS_R_NOTLOADED (no database and no
// cache), the zone table's failure, and any other database find result.
// The database and node held at the end go to *dbp / *nodep when given.
[[nodiscard]] omu_result_t dns_view_find(dns_view_t *view, const dns_name_t *name,
                                         dns_rdatatype_t type, omu_stdtime_t now,
                                         unsigned int options, omu_boolean_t use_hints,
                                         dns_db_t **dbp, dns_dbnode_t **nodep,
                                         dns_name_t *foundname, dns_rdataset_t *rdataset,
                                         dns_rdataset_t *sigrdataset);
// dns_view_find handing back rdatasets only; results that carry no data
// of their own become "not found".
[[nodiscard]] omu_result_t dns_view_simplefind(dns_view_t *view, const dns_name_t *name,
                                               dns_rdatatype_t type, omu_stdtime_t now,
                                               unsigned int options, omu_boolean_t use_hints,
                                               dns_rdataset_t *rdataset,
                                               dns_rdataset_t *sigrdataset);
// The deepest known zone cut at or above name: its name in fname, its NS
// set in rdataset. Results: success, "not found", lookup failures.
[[nodiscard]] omu_result_t dns_view_findzonecut(dns_view_t *view, const dns_name_t *name,
                                                dns_name_t *fname, omu_stdtime_t now,
                                                unsigned int options, omu_boolean_t use_hints,
                                                dns_rdataset_t *rdataset,
                                                dns_rdataset_t *sigrdataset);
[[nodiscard]] omu_result_t dns_view_findzonecut2(dns_view_t *view, const dns_name_t *name,
                                                 dns_name_t *fname, omu_stdtime_t now,
                                                 unsigned int options, omu_boolean_t use_hints,
                                                 omu_boolean_t use_cache,
                                                 dns_rdataset_t *rdataset,
                                                 dns_rdataset_t *sigrdataset);
// The zone of origin exactly name: success, "not found".
[[nodiscard]] omu_result_t dns_view_findzone(dns_view_t *view, const dns_name_t *name,
                                             dns_zone_t **zonep);
// The view of that name (case-sensitive) and class, attached: success,
// "not found".
[[nodiscard]] omu_result_t dns_viewlist_find(dns_viewlist_t *list, const char *name,
                                             dns_rdataclass_t rdclass, dns_view_t **viewp);
// The zone of origin name when exactly one view of the list (of the class
// unless allclasses) has it: success, else "not found".
[[nodiscard]] omu_result_t dns_viewlist_findzone(dns_viewlist_t *list, const dns_name_t *name,
                                                 omu_boolean_t allclasses,
                                                 dns_rdataclass_t rdclass, dns_zone_t **zonep);
// The TSIG key of that name from the static ring, else the dynamic one.
// Results: success, "not found", the ring's failure.
[[nodiscard]] omu_result_t dns_view_gettsig(dns_view_t *view, const dns_name_t *keyname,
                                            dns_tsigkey_t **keyp);
// The key a server entry names for peeraddr: success, "not found" (no
// entry, or no key in it), "failure" (a key the view does not have: the
// caller must not fall back to unsigned).
[[nodiscard]] omu_result_t dns_view_getpeertsig(dns_view_t *view, const omu_netaddr_t *peeraddr,
                                                dns_tsigkey_t **keyp);
// TSIG verification of msg (read from source) against the view's rings.
[[nodiscard]] omu_result_t dns_view_checksig(dns_view_t *view, omu_buffer_t *source,
                                             dns_message_t *msg);
