// Shared insides of the query module: the client bits it reads, the helpers
// the answering machine, answer construction and denial proofs call one
// another through, and the hooks the unit tests drive.
#pragma once

#include <dns/db.h>
#include <dns/log.h>
#include <dns/rcode.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/resolver.h>
#include <dns/types.h>
#include <omu/event.h>
#include <omu/types.h>

#include <tarnsrv/client.h>
#include <tarnsrv/query.h>
#include <tarnsrv/stats.h>

// Client attribute bits this module reads or sets.
inline constexpr unsigned int QCLIENT_TCP = 0x01;
inline constexpr unsigned int QCLIENT_RA = 0x02;
inline constexpr unsigned int QCLIENT_WANTDNSSEC = 0x10;

// The name attribute a database sets on a name it synthesised from a wildcard.
inline constexpr unsigned int QNAMEATTR_WILDCARD = 0x2000;

// Response codes and the class this module names (RFC 1035, RFC 2136).
inline constexpr dns_rcode_t QRCODE_NOERROR = 0;
inline constexpr dns_rcode_t QRCODE_NXDOMAIN = 3;
inline constexpr dns_rcode_t QRCODE_YXDOMAIN = 6;
inline constexpr dns_rdataclass_t QCLASS_IN = 1;

// EDNS flag DO.
inline constexpr unsigned int QEDNS_DO = 0x8000;

inline bool q_wantdnssec(const ns_client_t *c) { return (c->attributes & QCLIENT_WANTDNSSEC) != 0; }
inline bool q_attr(const ns_client_t *c, unsigned int a) { return (c->query.attributes & a) != 0; }

// ---- context and database selection ----
omu_buffer_t *query_getnamebuf(ns_client_t *client);
// A temporary name of the message with no buffer, as the message hands
// them out (the request's kept one first); null without memory.
inline dns_name_t *query_newtempname(ns_client_t *client) {
    dns_name_t *name = client->query.sparename;
    if (name != nullptr) {
        client->query.sparename = nullptr;
        // Initialised as the message hands its temporary names out.
        dns_name_init(name, nullptr);
        return name;
    }
    if (dns_message_gettempname(client->message, &name) != OMU_R_SUCCESS) return nullptr;
    return name;
}
dns_name_t *query_newname(ns_client_t *client, omu_buffer_t *dbuf, omu_buffer_t *nbuf);
void query_keepname(ns_client_t *client, dns_name_t *name, omu_buffer_t *dbuf);
void query_releasename(ns_client_t *client, dns_name_t **namep);
dns_rdataset_t *query_newrdataset(ns_client_t *client);
void query_putrdataset(ns_client_t *client, dns_rdataset_t **rdatasetp);
// The request's version record of `db`, made (with a reference to `db`)
// on its first use, *newzonep then true. With `adopt` a record made takes
// over the caller's reference instead of attaching one of its own. With
// `lentversion` a record made is lent `db` and that version, the current
// one, which the worker holds beyond the request's reads: it takes no
// references and gives none back.
ns_dbversion_t *query_findversion(ns_client_t *client, dns_db_t *db, bool *newzonep,
                                  bool adopt = false, dns_dbversion_t *lentversion = nullptr);
// Gives each record lent by the worker references of its own: before the
// request waits, when the worker may let go of what it lent.
void query_ownversions(ns_client_t *client);
// With `adoptedp` (false on entry), a version record made for `db` takes
// over the caller's reference, *adoptedp then true, whatever the result.
// `lentversion`: as for query_findversion.
omu_result_t query_validatezonedb(ns_client_t *client, const dns_name_t *name,
                                  dns_rdatatype_t qtype, unsigned int options, dns_zone_t *zone,
                                  dns_db_t *db, dns_dbversion_t **versionp,
                                  bool *adoptedp = nullptr, dns_dbversion_t *lentversion = nullptr);
// The zone and database for `name`, attached. With `borrowedp` (false on
// entry), the query's own zone and database of its first lookup may come
// back unattached instead, *borrowedp then true: the caller lets go of them
// without detaching, before the request ends. With `heldp` (false on
// entry), the database may come back held by the request's version record
// (or lent by the worker, which keeps it while the request lasts) instead
// of attached, *heldp then true (the zone is still attached): the caller
// lets go of it without detaching, before the request ends. With
// `zonelentp` (false on entry), the request's first lookup may be lent the
// worker's kept zone instead of attached, *zonelentp then true: the caller
// makes it the query's zone (authzone, with authzonelent) or lets go of it
// without detaching.
omu_result_t query_getzonedb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype,
                             unsigned int options, dns_zone_t **zonep, dns_db_t **dbp,
                             dns_dbversion_t **versionp, bool *borrowedp = nullptr,
                             bool *heldp = nullptr, bool *zonelentp = nullptr);
// Whether the request's lookups of (name, type) may not read the view's
// cache, as query_getcachedb would find (quietly, noting the outcome of the
// view's query list in the query as it does).
bool query_cacherefused(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype);

// Whether the absolute `name` lies at or below the absolute `origin`, as
// dns_name_issubdomain answers: the zone choice asks it of every question.
bool query_atorbelow(const dns_name_t *name, const dns_name_t *origin);

// The names equal to a name in the answer, authority and additional
// sections of a message (null where a section holds none), each the one
// dns_message_findname would find there: the additional data's duplicate
// checks search once per name for all the types they ask about.
// The name equal to `name` in one section, as dns_message_findname finds
// it, or null.
dns_name_t *query_heldin(dns_message_t *msg, dns_section_t section, const dns_name_t *name);
struct query_heldnames {
    dns_name_t *names[3];
};
void query_findheld(dns_message_t *msg, const dns_name_t *name, query_heldnames *held);
// Whether a section of `held` holds a set of `type` (covering nothing)
// under its name; when only the additional section holds the name, as
// another name than `name`, *mnamep (when given) is set to it.
bool query_heldtype(const query_heldnames *held, const dns_name_t *name, dns_rdatatype_t type,
                    dns_name_t **mnamep);
// With keptp, on a worker, the database given is the reference the worker
// keeps to the view's current cache (*keptp then true): valid until the
// request ends, and let go of without a detach.
omu_result_t query_getcachedb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype,
                              dns_db_t **dbp, unsigned int options, bool *keptp = nullptr);
// The cache database the request's answer lookup holds, when the query
// may read the cache (what query_getcachedb would attach), or null. Valid
// while that lookup lasts; not attached.
dns_db_t *query_borrowcachedb(ns_client_t *client);
// keptp: as for query_getcachedb, when the cache is given; as heldp of
// query_getzonedb when a zone's is. zonelentp: as for query_getzonedb.
omu_result_t query_getdb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype,
                         unsigned int options, dns_zone_t **zonep, dns_db_t **dbp,
                         dns_dbversion_t **versionp, bool *is_zonep, bool *keptp = nullptr,
                         bool *zonelentp = nullptr);
void inc_stats(ns_client_t *client, dns_nsstatscounter_t counter);
void query_send(ns_client_t *client);
// file: where the failure was found (the caller's source file by default).
void query_error(ns_client_t *client, omu_result_t result, int line,
                 const char *file = __builtin_FILE());
void query_next(ns_client_t *client, omu_result_t result);
void query_reset(ns_client_t *client, bool everything);
void query_next_callback(ns_client_t *client);
// Lets go of the sets this worker kept from the cache at a second before
// `now`, and starts the request's turn of the zone lookups' memo, whose
// entries the request uses stay kept until the next (query_answer.cc):
// called as each request starts.
void query_expirememos(omu_stdtime_t now);
// Lets go of the zones this worker kept from its searches of the zone
// table, and of its reference to a view's cache.
void query_releasezonememo();

// ---- answer construction ----
void query_addrrset(ns_client_t *client, dns_name_t **namep, dns_rdataset_t **rdatasetp,
                    dns_rdataset_t **sigrdatasetp, omu_buffer_t *dbuf, dns_section_t section);
// Places a zone's delegation NS set (owned by the name in `dbuf`, the
// lookup's) in the authority section of a referral from db and version as
// query_addrrset does; its glue may come from what the worker kept of the
// same delegation's walk. q->gluedb is the zone's database.
void query_addreferral(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                       dns_name_t **namep, dns_rdataset_t **rdatasetp,
                       dns_rdataset_t **sigrdatasetp, omu_buffer_t *dbuf);
// Places an MX set found in db and version (owned by the name in `dbuf`,
// the lookup's) in the answer section as query_addrrset does; for the
// answer's own zone its additional data may come from what the worker kept
// of the same set's walk.
void query_addmxanswer(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                       dns_name_t **namep, dns_rdataset_t **rdatasetp,
                       dns_rdataset_t **sigrdatasetp, omu_buffer_t *dbuf);
// Places the answer's set found in db and version as query_addrrset does.
// An MX set's additional data is one address lookup per exchange, as an NS
// set's, and may be kept; other sets bring none, or more than a walk can
// keep, and go straight on (inline: the common case takes no extra call).
inline void query_addanswer(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                            dns_name_t **namep, dns_rdataset_t **rdatasetp,
                            dns_rdataset_t **sigrdatasetp, omu_buffer_t *dbuf) {
    if ((*rdatasetp)->type == dns_rdatatype_mx)
        query_addmxanswer(client, db, version, namep, rdatasetp, sigrdatasetp, dbuf);
    else
        query_addrrset(client, namep, rdatasetp, sigrdatasetp, dbuf, DNS_SECTION_ANSWER);
}
omu_result_t query_addsoa(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                          bool zero_ttl, bool isassociated);
omu_result_t query_addns(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version);
// The delegation above a cached answer, found by the answer's own search
// of the cache (dns_rbtdb_cachefindwithcut): the database and the name it
// was found for, the result and the sets that search gave. The sets are
// the finder's, taken by query_addbestns when it would search for the same.
struct query_cut {
    dns_db_t *db = nullptr;  // not attached: the finder holds it meanwhile
    const dns_name_t *qname = nullptr;
    omu_result_t result = OMU_R_NOTIMPLEMENTED;  // not found beside the answer
    // The cache's change count (dns_rbtdb_cachechanges) read before that
    // search: what the worker keeps from the cut is keyed by it.
    omu_uint64_t changes = 0;
    dns_fixedname_t name;
    // The cut's name when a worker's kept delegation gave it (name is then
    // unset): the kept one stays until the worker's next request.
    const dns_name_t *keptname = nullptr;
    const dns_name_t *cutname() {
        return keptname != nullptr ? keptname : dns_fixedname_name(&name);
    }
    dns_rdataset_t *rdataset = nullptr, *sigrdataset = nullptr;
    // For a client that wants no DNSSEC the signatures serve only the
    // checks of pending and glue data and never go into the message: they
    // are read into this set of the cut's own (sigrdataset then points
    // here) instead of one taken from the message and given back.
    dns_rdataset_t ownsigs;
    // Gives back a signature set that came from this cut.
    void putsigs(ns_client_t *client, dns_rdataset_t **sigsp) {
        if (*sigsp == &ownsigs) {
            if (dns_rdataset_isassociated(&ownsigs)) dns_rdataset_disassociate(&ownsigs);
            *sigsp = nullptr;
        } else {
            query_putrdataset(client, sigsp);
        }
    }
};
// Set on a thread, the names of a cached delegation's authority and kept
// additional sections are taken from the message's name buffers and
// copied as for any other answer, instead of the shorter ways the cache
// answer path has for them; the tests compare the two.
extern thread_local bool query_copiednames;
// Set on a thread, every lookup of a name searches the view's zone table,
// also where the table's counts show no zone at or above it; the tests
// compare the two.
extern thread_local bool query_generalzonesearch;
// The delegations above cached answers' parent names each worker keeps
// (query_answer.cc). query_haskeptcut: whether one is kept for the parent
// of `qname` from the cache `db` at `now` under its change count `changes`
// (dns_rbtdb_cachechanges, read before the lookup) with `options`;
// query_takekeptcut then fills the cut's name, sets and result from it.
// query_keepcut keeps the cut the cache's search found above `qname`
// (the cut's name shorter than the name) under the same key.
bool query_haskeptcut(dns_db_t *db, omu_stdtime_t now, omu_uint64_t changes,
                      const dns_name_t *qname, unsigned int options);
void query_takekeptcut(query_cut *cut);
void query_keepcut(dns_db_t *db, omu_stdtime_t now, omu_uint64_t changes,
                   const dns_name_t *qname, unsigned int options, query_cut *cut);
// cut: a delegation already found for the query's name, or null.
void query_addbestns(ns_client_t *client, query_cut *cut = nullptr);
omu_result_t query_addcnamelike(ns_client_t *client, dns_name_t *qname, dns_name_t *tname,
                                dns_rdataset_t *dname, dns_name_t **anamep,
                                dns_rdatatype_t type);
void answer_in_glue(ns_client_t *client, dns_rdatatype_t qtype);
void warn_rfc1918(ns_client_t *client, dns_name_t *fname, dns_rdataset_t *rdataset);

// ---- denial proofs ----
void query_addds(ns_client_t *client, dns_db_t *db, dns_dbnode_t *node,
                 dns_dbversion_t *version, dns_name_t *name);
void query_addwildcardproof(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                            dns_name_t *name, bool ispositive);
void query_addnxrrsetnsec(ns_client_t *client, dns_db_t *db, dns_dbversion_t *version,
                          dns_name_t **namep, dns_rdataset_t **rdatasetp,
                          dns_rdataset_t **sigrdatasetp);
void query_addnoqnameproof(ns_client_t *client, dns_rdataset_t *rdataset);
void query_findclosestnsec3(dns_name_t *qname, dns_db_t *db, dns_dbversion_t *version,
                            ns_client_t *client, dns_rdataset_t *rdataset,
                            dns_rdataset_t *sigrdataset, dns_name_t *fname, bool exact,
                            dns_name_t *found);
omu_result_t fixfname(ns_client_t *client, dns_name_t **fnamep, omu_buffer_t **dbufp,
                      omu_buffer_t *nbuf);
omu_result_t fixrdataset(ns_client_t *client, dns_rdataset_t **rdatasetp);

// ---- answering, recursion, sortlist ----
// The resolver calls recursion makes; the unit tests put stand-ins here to
// deliver fetch events themselves.
struct query_fetchhooks_t {
    decltype(&dns_resolver_createfetch2) createfetch2;
    decltype(&dns_resolver_cancelfetch) cancelfetch;
    decltype(&dns_resolver_destroyfetch) destroyfetch;
    decltype(&dns_resolver_logfetch) logfetch;
};
extern query_fetchhooks_t query_fetchhooks;

omu_result_t query_find(ns_client_t *client, dns_fetchevent_t *event, dns_rdatatype_t qtype);
omu_result_t query_recurse(ns_client_t *client, dns_rdatatype_t qtype, dns_name_t *qdomain,
                           dns_rdataset_t *nameservers, bool resuming);
void query_resume(omu_task_t *task, omu_event_t *event);
void setup_query_sortlist(ns_client_t *client);
void log_query(ns_client_t *client, unsigned int flags, unsigned int extflags);
void log_queryerror(ns_client_t *client, omu_result_t result, int line, int level,
                    const char *file = __builtin_FILE());
