// Query state and the resources answering uses: name buffers, temporary
// names and rdatasets, the per-request database versions, database choice
// with cached access decisions, the three endings of a query, the query
// start, the query log lines, and the hand-off to the resolver.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

#include <dns/acl.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/stats.h>
#include <dns/tkey.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/quota.h>
#include <omu/sockaddr.h>
#include <omu/task.h>
#include <omu/util.h>

#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/xfrout.h>

#include "query_p.h"

#define QLOCK(l) RUNTIME_CHECK(omu_mutex_lock((l)) == OMU_R_SUCCESS)
#define QUNLOCK(l) RUNTIME_CHECK(omu_mutex_unlock((l)) == OMU_R_SUCCESS)

// ---------------------------------------------------------------------------
// Name buffers

static omu_result_t newnamebuf(ns_client_t *client) {
    omu_buffer_t *dbuf = nullptr;
    omu_result_t result = omu_buffer_allocate(client->mctx, &dbuf, NS_QUERY_NAMEBUFSIZE);
    if (result != OMU_R_SUCCESS) return result;
    OMU_LIST_APPEND(client->query.namebufs, dbuf, link);
    return OMU_R_SUCCESS;
}

static unsigned int available(omu_buffer_t *b) {
    omu_region_t r;
    omu_buffer_availableregion(b, &r);
    return r.length;
}

omu_buffer_t *query_getnamebuf(ns_client_t *client) {
    if (OMU_LIST_EMPTY(client->query.namebufs) && newnamebuf(client) != OMU_R_SUCCESS)
        return nullptr;
    omu_buffer_t *dbuf = OMU_LIST_TAIL(client->query.namebufs);
    if (available(dbuf) < NS_QUERY_NAMEBUFMIN) {
        if (newnamebuf(client) != OMU_R_SUCCESS) return nullptr;
        dbuf = OMU_LIST_TAIL(client->query.namebufs);
        INSIST(available(dbuf) >= NS_QUERY_NAMEBUFMIN);
    }
    return dbuf;
}

dns_name_t *query_newname(ns_client_t *client, omu_buffer_t *dbuf, omu_buffer_t *nbuf) {
    REQUIRE((client->query.attributes & NS_QUERYATTR_NAMEBUFUSED) == 0);
    dns_name_t *name = query_newtempname(client);
    if (name == nullptr) return nullptr;
    omu_region_t r;
    omu_buffer_availableregion(dbuf, &r);
    omu_buffer_init(nbuf, r.base, r.length);
    // The message hands its temporary names out initialised already.
    dns_name_setbuffer(name, nbuf);
    client->query.attributes |= NS_QUERYATTR_NAMEBUFUSED;
    return name;
}

void query_keepname(ns_client_t *client, dns_name_t *name, omu_buffer_t *dbuf) {
    REQUIRE((client->query.attributes & NS_QUERYATTR_NAMEBUFUSED) != 0);
    omu_region_t r;
    dns_name_toregion(name, &r);
    omu_buffer_add(dbuf, r.length);
    dns_name_setbuffer(name, nullptr);
    client->query.attributes &= ~NS_QUERYATTR_NAMEBUFUSED;
}

void query_releasename(ns_client_t *client, dns_name_t **namep) {
    dns_name_t *name = *namep;
    if (name->buffer != nullptr) {
        INSIST((client->query.attributes & NS_QUERYATTR_NAMEBUFUSED) != 0);
        client->query.attributes &= ~NS_QUERYATTR_NAMEBUFUSED;
    }
    // One name is kept for the request's next take; a name with data of
    // its own (a duplicate) goes back to the message, which frees it.
    if (client->query.sparename == nullptr && !dns_name_dynamic(name)) {
        client->query.sparename = name;
        *namep = nullptr;
        return;
    }
    dns_message_puttempname(client->message, namep);
}

dns_rdataset_t *query_newrdataset(ns_client_t *client) {
    dns_rdataset_t *rdataset = client->query.sparerdataset;
    if (rdataset != nullptr) {
        client->query.sparerdataset = nullptr;
        // Initialised as the message hands its sets out.
        dns_rdataset_init(rdataset);
        return rdataset;
    }
    // The message hands its sets out initialised already.
    if (dns_message_gettemprdataset(client->message, &rdataset) != OMU_R_SUCCESS) return nullptr;
    return rdataset;
}

void query_putrdataset(ns_client_t *client, dns_rdataset_t **rdatasetp) {
    dns_rdataset_t *rdataset = *rdatasetp;
    if (rdataset == nullptr) return;
    if (dns_rdataset_isassociated(rdataset)) dns_rdataset_disassociate(rdataset);
    if (client->query.sparerdataset == nullptr) {
        client->query.sparerdataset = rdataset;
        *rdatasetp = nullptr;
        return;
    }
    dns_message_puttemprdataset(client->message, rdatasetp);
}

// The kept temporaries back to the message, before its reset counts them.
static void query_putspares(ns_client_t *client) {
    ns_query_t *q = &client->query;
    if (q->sparename != nullptr) dns_message_puttempname(client->message, &q->sparename);
    if (q->sparerdataset != nullptr)
        dns_message_puttemprdataset(client->message, &q->sparerdataset);
}

// ---------------------------------------------------------------------------
// Version records

static omu_result_t query_newdbversion(ns_client_t *client, unsigned int n) {
    for (unsigned int i = 0; i < n; i++) {
        auto *dbversion = static_cast<ns_dbversion_t *>(omu_mem_get(client->mctx, sizeof(ns_dbversion_t)));
        if (dbversion == nullptr) return i == 0 ? OMU_R_NOMEMORY : OMU_R_SUCCESS;
        dbversion->db = nullptr;
        dbversion->version = nullptr;
        dbversion->queryok = false;
        dbversion->lent = false;
        OMU_LINK_INIT(dbversion, link);
        OMU_LIST_APPEND(client->query.freeversions, dbversion, link);
    }
    return OMU_R_SUCCESS;
}

static ns_dbversion_t *query_getdbversion(ns_client_t *client) {
    if (OMU_LIST_EMPTY(client->query.freeversions) &&
        query_newdbversion(client, 1) != OMU_R_SUCCESS)
        return nullptr;
    ns_dbversion_t *dbversion = OMU_LIST_HEAD(client->query.freeversions);
    OMU_LIST_UNLINK(client->query.freeversions, dbversion, link);
    return dbversion;
}

ns_dbversion_t *query_findversion(ns_client_t *client, dns_db_t *db, bool *newzonep, bool adopt,
                                  dns_dbversion_t *lentversion) {
    for (ns_dbversion_t *dbversion = OMU_LIST_HEAD(client->query.activeversions);
         dbversion != nullptr; dbversion = OMU_LIST_NEXT(dbversion, link)) {
        if (dbversion->db == db) {
            *newzonep = false;
            return dbversion;
        }
    }
    // The first use of this database by the request: every later lookup of
    // the request reads this same version.
    ns_dbversion_t *dbversion = query_getdbversion(client);
    if (dbversion == nullptr) return nullptr;
    if (lentversion != nullptr) {
        // The worker holds both for longer than the request reads them.
        dbversion->db = db;
        dbversion->version = lentversion;
        dbversion->lent = true;
    } else {
        if (adopt)
            dbversion->db = db;
        else
            dns_db_attach(db, &dbversion->db);
        dns_db_currentversion(db, &dbversion->version);
    }
    dbversion->queryok = false;
    OMU_LIST_APPEND(client->query.activeversions, dbversion, link);
    *newzonep = true;
    return dbversion;
}

void query_ownversions(ns_client_t *client) {
    for (ns_dbversion_t *dbversion = OMU_LIST_HEAD(client->query.activeversions);
         dbversion != nullptr; dbversion = OMU_LIST_NEXT(dbversion, link)) {
        if (!dbversion->lent) continue;
        dns_db_t *db = nullptr;
        dns_dbversion_t *version = nullptr;
        dns_db_attach(dbversion->db, &db);
        dns_db_attachversion(db, dbversion->version, &version);
        dbversion->db = db;
        dbversion->version = version;
        dbversion->lent = false;
    }
    ns_query_t *q = &client->query;
    if (q->authzonelent) {
        dns_zone_t *zone = nullptr;
        dns_zone_attach(q->authzone, &zone);
        q->authzone = zone;
        q->authzonelent = false;
    }
}

// ---------------------------------------------------------------------------
// Reset, init, free

void ns_query_cancel(ns_client_t *client) {
    QLOCK(&client->query.fetchlock);
    if (client->query.fetch != nullptr) {
        query_fetchhooks.cancelfetch(client->query.fetch);
        std::atomic_ref<dns_fetch_t *>(client->query.fetch).store(nullptr,
                                                                  std::memory_order_relaxed);
    }
    QUNLOCK(&client->query.fetchlock);
}

void query_reset(ns_client_t *client, bool everything) {
    ns_query_t *q = &client->query;
    // Only the client's own task (this one) starts a fetch; other tasks
    // only cancel one, under the lock. With none here, none can appear
    // meanwhile, and the lock every request would take is not needed.
    if (std::atomic_ref<dns_fetch_t *>(q->fetch).load(std::memory_order_relaxed) != nullptr)
        ns_query_cancel(client);
    query_putspares(client);

    // The database of the first lookup is held by its version record.
    q->authdb = nullptr;
    // The spares were trimmed at the last reset; only records given back
    // now can take them above the four kept (a cached answer opens none).
    bool returned = !OMU_LIST_EMPTY(q->activeversions);
    for (ns_dbversion_t *dbversion = OMU_LIST_HEAD(q->activeversions); dbversion != nullptr;
         dbversion = OMU_LIST_NEXT(dbversion, link)) {
        if (dbversion->lent) {
            // The worker's: nothing to give back (and the worker may have
            // let go of them already, after the request's last read).
            dbversion->version = nullptr;
            dbversion->db = nullptr;
            dbversion->lent = false;
            continue;
        }
        dns_db_closeversion(dbversion->db, &dbversion->version, OMU_FALSE);
        dns_db_detach(&dbversion->db);
    }
    // The closed records go behind the spares in one move, in their order.
    OMU_LIST_APPENDLIST(q->freeversions, q->activeversions, link);

    // A lent zone is the worker's, as a lent version is.
    if (q->authzonelent)
        q->authzone = nullptr;
    else if (q->authzone != nullptr)
        dns_zone_detach(&q->authzone);
    q->authzonelent = false;

    // Four spares are kept (none when everything goes): the walk steps
    // over them and frees what lies behind.
    ns_dbversion_t *extra = nullptr;
    if (everything) {
        extra = OMU_LIST_HEAD(q->freeversions);
    } else if (returned) {
        extra = OMU_LIST_HEAD(q->freeversions);
        for (unsigned int kept = 0; kept < 4 && extra != nullptr; kept++)
            extra = OMU_LIST_NEXT(extra, link);
    }
    while (extra != nullptr) {
        ns_dbversion_t *next = OMU_LIST_NEXT(extra, link);
        OMU_LIST_UNLINK(q->freeversions, extra, link);
        omu_mem_put(client->mctx, extra, sizeof(*extra));
        extra = next;
    }

    for (omu_buffer_t *dbuf = OMU_LIST_HEAD(q->namebufs); dbuf != nullptr;) {
        omu_buffer_t *next = OMU_LIST_NEXT(dbuf, link);
        if (next != nullptr || everything) {
            OMU_LIST_UNLINK(q->namebufs, dbuf, link);
            omu_buffer_free(&dbuf);
        }
        dbuf = next;
    }

    if (q->restarts > 0 && q->qname != nullptr) {
        // After a restart the current name is a temporary name of the
        // message; the question name itself is never ours to return.
        dns_message_puttempname(client->message, &q->qname);
    }
    q->qname = nullptr;
    q->origqname = nullptr;
    q->attributes = NS_QUERYATTR_RESET;
    q->restarts = 0;
    q->timerset = false;
    q->authdbset = false;
    q->isreferral = false;
    q->nozonename = nullptr;
    q->heldcachedb = nullptr;
    q->dboptions = 0;
    q->fetchoptions = 0;
    q->gluedb = nullptr;
}

void query_next_callback(ns_client_t *client) { query_reset(client, false); }

void ns_query_free(ns_client_t *client) {
    query_reset(client, true);
    DESTROYLOCK(&client->query.fetchlock);
}

omu_result_t ns_query_init(ns_client_t *client) {
    ns_query_t *q = &client->query;
    OMU_LIST_INIT(q->namebufs);
    OMU_LIST_INIT(q->activeversions);
    OMU_LIST_INIT(q->freeversions);
    q->restarts = 0;
    q->timerset = false;
    q->qname = nullptr;
    q->origqname = nullptr;
    q->fetch = nullptr;
    q->authdb = nullptr;
    q->authzone = nullptr;
    q->authzonelent = false;
    q->authdbset = false;
    q->isreferral = false;
    q->nozonename = nullptr;
    q->heldcachedb = nullptr;
    q->gluedb = nullptr;
    q->sparename = nullptr;
    q->sparerdataset = nullptr;
    omu_result_t result = omu_mutex_init(&q->fetchlock);
    if (result != OMU_R_SUCCESS) return result;
    query_reset(client, false);
    result = query_newdbversion(client, 3);
    if (result != OMU_R_SUCCESS) {
        DESTROYLOCK(&q->fetchlock);
        return result;
    }
    result = newnamebuf(client);
    if (result != OMU_R_SUCCESS) {
        query_reset(client, true);
        DESTROYLOCK(&q->fetchlock);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Database selection

[[gnu::noinline]] static void logaclline(ns_client_t *client, const char *what,
                                         const dns_name_t *name, dns_rdatatype_t qtype, bool ok,
                                         int level) {
    char msg[DNS_NAME_FORMATSIZE + 100];
    ns_client_aclmsg(what, const_cast<dns_name_t *>(name), qtype, client->view->rdclass, msg,
                     sizeof(msg));
    ns_client_log(client, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_QUERY, level,
                  ok ? "%s approved" : "%s denied", msg);
}

// The level is tested where the list was asked (every query asks one): the
// line itself, with its name formatting, is out of line.
[[gnu::always_inline]] static inline void logacl(ns_client_t *client, const char *what,
                                                 const dns_name_t *name, dns_rdatatype_t qtype,
                                                 bool ok) {
    int level = ok ? OMU_LOG_DEBUG(3) : OMU_LOG_INFO;
    if (!omu_log_wouldlog(ns_g_lctx, level)) return;
    logaclline(client, what, name, qtype, ok, level);
}

// Questions and zone origins are nearly always written in one case: the
// name's last labels, taken from its label offsets, are first compared
// with the origin byte for byte; only when that fails (another case,
// another zone, no offsets) does the library's test, which folds letters,
// decide.
bool query_atorbelow(const dns_name_t *name, const dns_name_t *origin) {
    const unsigned int n = origin->length;
    if (name->offsets != nullptr && origin->labels > 0 && name->labels >= origin->labels &&
        name->length >= n) {
        const unsigned char *a = name->ndata + name->offsets[name->labels - origin->labels];
        const unsigned char *b = origin->ndata;
        if (a + n == name->ndata + name->length && dns__name_samebytes(a, b, n)) return true;
    }
    return dns_name_issubdomain(name, origin) != OMU_FALSE;
}

namespace {
// The query list a worker last found to admit every client ("any", what a
// zone is given when its configuration sets none), with a reference of the
// worker's own so that its address names no other list while it is kept.
// A list does not change once the configuration has built it, so that one
// seen to admit everyone still does; a zone or view given another list (a
// reconfiguration) shows another address, which is checked as before. The
// list last found not to be "any" is remembered too (its address is only
// compared), so that the general check alone runs for it. The first list
// kept stays until the worker runs out of work: zones with lists of their
// own, asked in turn, are checked without a reference taken and let go of
// for each.
struct kept_anyacl {
    dns_acl_t *any = nullptr;          // attached
    const dns_acl_t *other = nullptr;  // not attached: compared only
    void release() {
        if (any != nullptr) dns_acl_detach(&any);
        other = nullptr;
    }
    // Whether `acl` (not null) is known or found to admit every client;
    // false sends the caller to the general check.
    bool admitsall(dns_acl_t *acl) {
        if (acl == any) return true;
        if (acl == other) return false;
        if (!dns_acl_isany(acl)) {
            if (omu__task_onworker()) other = acl;
            return false;
        }
        if (any == nullptr && omu__task_onworker()) {
            // Set before anything is kept.
            ns_client_setidlehook();
            dns_acl_attach(acl, &any);
        }
        return true;
    }
};
thread_local kept_anyacl keptanyacl;
}  // namespace

omu_result_t query_validatezonedb(ns_client_t *client, const dns_name_t *name,
                                  dns_rdatatype_t qtype, unsigned int options, dns_zone_t *zone,
                                  dns_db_t *db, dns_dbversion_t **versionp, bool *adoptedp,
                                  dns_dbversion_t *lentversion) {
    ns_query_t *q = &client->query;
    // Chains and additional data stay inside the zone of the first answer
    // unless the view lets them reach other authoritative zones.
    if (!client->view->additionalfromauth && q->authdbset && db != q->authdb)
        return DNS_R_REFUSED;

    bool newzone = false;
    ns_dbversion_t *dbversion =
        query_findversion(client, db, &newzone, adoptedp != nullptr, lentversion);
    if (dbversion == nullptr) return DNS_R_SERVFAIL;
    // The new record holds the caller's reference from here on, whatever
    // the checks below decide.
    if (newzone && adoptedp != nullptr) *adoptedp = true;
    if (!newzone) {
        if (!dbversion->queryok) return DNS_R_REFUSED;
    }

    bool check = newzone;
    dns_acl_t *queryacl = dns_zone_getqueryacl(zone);
    bool viewacl = false;
    if (queryacl == nullptr) {
        queryacl = client->view->queryacl;
        viewacl = true;
        if ((q->attributes & NS_QUERYATTR_QUERYOKVALID) != 0) {
            if ((q->attributes & NS_QUERYATTR_QUERYOK) == 0) return DNS_R_REFUSED;
            check = false;
        }
    }

    if (check) {
        // A list that admits everyone needs no address of the client.
        omu_result_t result = queryacl != nullptr && keptanyacl.admitsall(queryacl)
                                  ? OMU_R_SUCCESS
                                  : ns_client_checkaclsilent(client, nullptr, queryacl, OMU_TRUE);
        if ((options & NS_QUERY_QUIET) == 0)
            logacl(client, "query", name, qtype, result == OMU_R_SUCCESS);
        if (viewacl) {
            if (result == OMU_R_SUCCESS) q->attributes |= NS_QUERYATTR_QUERYOK;
            q->attributes |= NS_QUERYATTR_QUERYOKVALID;
        }
        if (result != OMU_R_SUCCESS) return DNS_R_REFUSED;
    }

    dbversion->queryok = true;
    if (versionp != nullptr) *versionp = dbversion->version;
    return OMU_R_SUCCESS;
}

namespace {
// The zones of a worker's last searches of the zone table. Successive
// questions of a busy period mostly fall in one zone; while no zone of any
// table lies below it, a name at or below its origin finds that zone, and a
// suffix test stands in for the search (and for the table's read hold,
// which every worker takes). It holds each table it read (so that the
// pointer can name no other) and each zone, and lets go of them when the
// worker runs out of work. The count of zones below a zone covers every
// table it is in, so a reloaded configuration that adds one is seen at once.
//
// Each zone's database and its version last read are kept too, and lent
// to the requests that read the zone while they are still the zone's
// database and the database's current version (a reload or a transfer
// puts another database in place, an update another version): the
// request's version record then takes no references and gives none back.
// A lent pair is not let go of while the request that has it still reads
// (see lentto), and a request that waits for a fetch takes references of
// its own first (query_ownversions).
bool lentto(const ns_client_t *client, const dns_db_t *db) {
    for (const ns_dbversion_t *dbversion = OMU_LIST_HEAD(client->query.activeversions);
         dbversion != nullptr; dbversion = OMU_LIST_NEXT(dbversion, link))
        if (dbversion->lent && dbversion->db == db) return true;
    return false;
}

struct zone_memo {
    static constexpr unsigned int kEntries = 2;
    struct entry {
        dns_zt_t *zt = nullptr;      // attached
        dns_zone_t *zone = nullptr;  // attached
        unsigned int changes = 0;    // the table's count of changes before its search
        dns_db_t *db = nullptr;      // attached, with the open version below
        dns_dbversion_t *version = nullptr;

        void dropdb() {
            if (db == nullptr) return;
            dns_db_closeversion(db, &version, OMU_FALSE);
            dns_db_detach(&db);
        }
        void clear() {
            dropdb();
            if (zone != nullptr) dns_zone_detach(&zone);
            if (zt != nullptr) dns_zt_detach(&zt);
        }
    };
    entry entries[kEntries];  // the most recent first

    void release() {
        for (entry &e : entries) e.clear();
    }
    // The kept database of `zone`, with its version in *versionp, when
    // they are the zone's database and its current version now; kept anew
    // when they are not and the request has not been lent the old ones.
    // Null when nothing can be lent.
    dns_db_t *lend(const ns_client_t *client, dns_zone_t *zone, dns_dbversion_t **versionp) {
        for (entry &e : entries) {
            if (e.zone != zone) continue;
            dns_db_t *current = dns_zone_peekdb(zone);
            if (current == nullptr) return nullptr;
            if (e.db != current || !dns_db_iscurrentversion(e.db, e.version)) {
                if (e.db != nullptr && lentto(client, e.db)) return nullptr;
                e.dropdb();
                if (dns_zone_getdb(zone, &e.db) != OMU_R_SUCCESS) return nullptr;
                dns_db_currentversion(e.db, &e.version);
            }
            *versionp = e.version;
            return e.db;
        }
        return nullptr;
    }
    // The zone dns_zt_find would give for `name` (absolute, exact matches
    // allowed) in `zt`, when one kept is sure to be it; null otherwise.
    dns_zone_t *find(const dns_zt_t *zt, const dns_name_t *name) const {
        for (const entry &e : entries) {
            if (e.zt != zt || e.zone == nullptr) continue;
            // A zone taken out of the table (or any other change) since.
            if (e.changes != dns_zt_changes(zt)) continue;
            if (!dns_zt_nozonebelow(e.zone)) continue;
            const dns_name_t *origin = dns_zone_getorigin(e.zone);
            if (name->labels < origin->labels || !query_atorbelow(name, origin)) continue;
            return e.zone;
        }
        return nullptr;
    }
    void store(const ns_client_t *client, dns_zt_t *zt, unsigned int changes, dns_zone_t *zone) {
        if (!omu__task_onworker() || !dns_zt_nozonebelow(zone)) return;
        if (entries[0].zt == zt && entries[0].zone == zone) {
            entries[0].changes = changes;
            return;
        }
        entry &last = entries[kEntries - 1];
        // What the request was lent stays until it is done.
        if (last.db != nullptr && lentto(client, last.db)) return;
        if (client->query.authzonelent && client->query.authzone == last.zone) return;
        // Set before anything is kept.
        ns_client_setidlehook();
        last.clear();
        dns_zt_attach(zt, &last.zt);
        last.changes = changes;
        dns_zone_attach(zone, &last.zone);
        for (unsigned int i = kEntries - 1; i > 0; i--) std::swap(entries[i], entries[i - 1]);
    }
};
thread_local zone_memo zonememo;

// The reference a worker keeps to the cache database its last answer read:
// every cached answer's lookup attached and detached the view's current
// cache, a count each worker writes twice per request. While the view's
// cache is the one kept (a flush replaces it; the reference keeps the old
// one from going, so that its address can name no other), the answer's
// lookup uses the kept reference. Let go of when the worker runs out of
// work.
struct kept_cachedb {
    dns_db_t *db = nullptr;
    void release() {
        if (db != nullptr) dns_db_detach(&db);
    }
    // The kept reference to `current`, or null off a worker.
    dns_db_t *get(dns_db_t *current) {
        if (db == current) return db;
        if (!omu__task_onworker()) return nullptr;
        // Set before anything is kept.
        ns_client_setidlehook();
        release();
        dns_db_attach(current, &db);
        return db;
    }
};
thread_local kept_cachedb keptcache;
}  // namespace

void query_releasezonememo() {
    zonememo.release();
    keptcache.release();
    keptanyacl.release();
}

omu_result_t query_getzonedb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype,
                             unsigned int options, dns_zone_t **zonep, dns_db_t **dbp,
                             dns_dbversion_t **versionp, bool *borrowedp, bool *heldp,
                             bool *zonelentp) {
    REQUIRE(zonep != nullptr && *zonep == nullptr);
    REQUIRE(dbp != nullptr && *dbp == nullptr);
    unsigned int ztoptions = (options & NS_QUERY_NOEXACTZONE) != 0 ? DNS_ZTFIND_NOEXACT : 0;
    dns_zone_t *zone = nullptr;
    dns_db_t *db = nullptr;
    dns_dbversion_t *lentversion = nullptr;
    omu_result_t result;
    bool partial;
    bool zonelent = false;
    ns_query_t *q = &client->query;
    const dns_name_t *authorigin =
        q->authzone != nullptr && q->authdb != nullptr ? dns_zone_getorigin(q->authzone) : nullptr;
    if (ztoptions == 0 && authorigin != nullptr && query_atorbelow(name, authorigin) &&
        dns_zt_nozonebelow(q->authzone)) {
        // The answer's zone holds every name at or below its origin when
        // no zone of the table lies below it: the glue, the targets and
        // the restarts inside it need no search of the table, and are
        // read from the database (and version) of the answer.
        partial = !dns_name_equal(name, authorigin);
        if (borrowedp != nullptr) {
            // The query holds both until the request ends (the database
            // through its version record): a caller that lets go of them
            // before then may use them without references of its own.
            zone = q->authzone;
            db = q->authdb;
            *borrowedp = true;
        } else {
            dns_zone_attach(q->authzone, &zone);
            dns_db_attach(q->authdb, &db);
        }
        result = OMU_R_SUCCESS;
    } else if (ztoptions == 0 && name == q->nozonename && name == q->qname) {
        return OMU_R_NOTFOUND;
    } else {
        dns_zt_t *zt = client->view->zonetable;
        dns_zone_t *kept = ztoptions == 0 ? zonememo.find(zt, name) : nullptr;
        if (kept != nullptr) {
            // The request's first lookup gives its zone to the query until
            // the reset: the kept zone is lent to it rather than attached
            // (the memo keeps an entry whose zone is lent, as it keeps one
            // whose database is). Later lookups, whose zones nothing keeps
            // from the memo's changes, take references.
            if (zonelentp != nullptr && !q->authdbset) {
                zone = kept;
                zonelent = true;
            } else {
                dns_zone_attach(kept, &zone);
            }
            // At or below the origin: the same name when the counts agree.
            partial = name->labels != dns_zone_getorigin(kept)->labels;
            result = partial ? DNS_R_PARTIALMATCH : OMU_R_SUCCESS;
            // A caller that lets the request's record hold the database
            // may be lent the worker's.
            if (heldp != nullptr) db = zonememo.lend(client, kept, &lentversion);
        } else {
            const unsigned int changes = dns_zt_changes(zt);
            result = dns_zt_find(zt, name, ztoptions, nullptr, &zone);
            partial = result == DNS_R_PARTIALMATCH;
            if (result == OMU_R_NOTFOUND && ztoptions == 0 && name == q->qname)
                q->nozonename = name;
            if (ztoptions == 0 && (result == OMU_R_SUCCESS || partial))
                zonememo.store(client, zt, changes, zone);
        }
        if (result == OMU_R_SUCCESS || partial)
            result = db != nullptr ? OMU_R_SUCCESS : dns_zone_getdb(zone, &db);
    }
    // The database of the request's first lookup in it: the version
    // record the validation makes takes over the lookup's reference (with
    // heldp), rather than attaching one more that the lookup's end would
    // drop again. The record lasts until the request's reset.
    bool adopted = false;
    bool *adoptedp = heldp != nullptr && (borrowedp == nullptr || !*borrowedp) ? &adopted : nullptr;
    if (result == OMU_R_SUCCESS)
        result = query_validatezonedb(client, name, qtype, options, zone, db, versionp, adoptedp,
                                      lentversion);
    // A lent database is the worker's whatever the validation found.
    if (lentversion != nullptr) adopted = true;
    if (result != OMU_R_SUCCESS) {
        if (borrowedp != nullptr && *borrowedp) {
            *borrowedp = false;
            return result;
        }
        if (zonelent)
            zone = nullptr;
        else if (zone != nullptr)
            dns_zone_detach(&zone);
        if (adopted)
            db = nullptr;
        else if (db != nullptr)
            dns_db_detach(&db);
        return result;
    }
    if (adopted) *heldp = true;
    if (zonelent) *zonelentp = true;
    *zonep = zone;
    *dbp = db;
    if (partial && (options & NS_QUERY_REPORTPARTIAL) != 0) return DNS_R_PARTIALMATCH;
    return OMU_R_SUCCESS;
}

// Whether the request may read the view's cache: the view's query list is
// checked once per request and the outcome noted in the query.
static bool query_cacheallowed(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype,
                               unsigned int options) {
    ns_query_t *q = &client->query;
    if ((q->attributes & NS_QUERYATTR_CACHEOK) == 0 || client->view->cachedb == nullptr)
        return false;
    // The answer may depend on what the cache holds now.
    ns_answermemo_cachedep(client->view->cachedb);
    if ((q->attributes & NS_QUERYATTR_QUERYOKVALID) != 0)
        return (q->attributes & NS_QUERYATTR_QUERYOK) != 0;
    omu_result_t result =
        ns_client_checkaclsilent(client, nullptr, client->view->queryacl, OMU_TRUE);
    if ((options & NS_QUERY_QUIET) == 0)
        logacl(client, "query (cache)", name, qtype, result == OMU_R_SUCCESS);
    if (result == OMU_R_SUCCESS) q->attributes |= NS_QUERYATTR_QUERYOK;
    q->attributes |= NS_QUERYATTR_QUERYOKVALID;
    return result == OMU_R_SUCCESS;
}

bool query_cacherefused(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype) {
    return !query_cacheallowed(client, name, qtype, NS_QUERY_QUIET);
}

omu_result_t query_getcachedb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype,
                              dns_db_t **dbp, unsigned int options, bool *keptp) {
    REQUIRE(dbp != nullptr && *dbp == nullptr);
    if (!query_cacheallowed(client, name, qtype, options)) return DNS_R_REFUSED;
    dns_db_t *kept = keptp != nullptr ? keptcache.get(client->view->cachedb) : nullptr;
    if (kept != nullptr) {
        *dbp = kept;
        *keptp = true;
    } else {
        dns_db_attach(client->view->cachedb, dbp);
    }
    return OMU_R_SUCCESS;
}

dns_db_t *query_borrowcachedb(ns_client_t *client) {
    const ns_query_t *q = &client->query;
    constexpr unsigned int ok =
        NS_QUERYATTR_CACHEOK | NS_QUERYATTR_QUERYOKVALID | NS_QUERYATTR_QUERYOK;
    if (q->heldcachedb == nullptr || (q->attributes & ok) != ok) return nullptr;
    return q->heldcachedb;
}

thread_local bool query_generalzonesearch = false;

omu_result_t query_getdb(ns_client_t *client, const dns_name_t *name, dns_rdatatype_t qtype,
                         unsigned int options, dns_zone_t **zonep, dns_db_t **dbp,
                         dns_dbversion_t **versionp, bool *is_zonep, bool *keptp, bool *zonelentp) {
    // A name the view's table surely holds no zone at or above (its own
    // first test) is the cache's, as the zone search would find: every
    // cached answer's first lookup skips the search's frames and checks.
    // Only where that search would come to the table (no answer's zone
    // to look in, an exact match allowed), and only for a client offered
    // recursion: a server of zones alone asks nothing more.
    ns_query_t *q = &client->query;
    dns_zt_t *zt = client->view->zonetable;
    if ((client->attributes & QCLIENT_RA) != 0 && !query_generalzonesearch &&
        (options & NS_QUERY_NOEXACTZONE) == 0 && (q->authzone == nullptr || q->authdb == nullptr) &&
        zt != nullptr && dns_zt_surelynone(zt, name)) {
        if (name == q->qname) q->nozonename = name;
        *is_zonep = false;
        return query_getcachedb(client, name, qtype, dbp, options, keptp);
    }
    omu_result_t result = query_getzonedb(client, name, qtype, options, zonep, dbp, versionp,
                                          nullptr, keptp, zonelentp);
    if (result == OMU_R_SUCCESS) {
        *is_zonep = true;
        return result;
    }
    if (result == OMU_R_NOTFOUND) {
        *is_zonep = false;
        return query_getcachedb(client, name, qtype, dbp, options, keptp);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Endings

// The server's counter, and the zone's own copy when the query's zone keeps
// request counters ("zone-statistics").
void inc_stats(ns_client_t *client, dns_nsstatscounter_t counter) {
    dns_zone_t *zone = client->query.authzone;
    ns_stats_increment(counter, zone != nullptr ? dns_zone_getrequeststats(zone) : nullptr);
}

void query_send(ns_client_t *client) {
    dns_message_t *msg = client->message;
    dns_nsstatscounter_t answer = (msg->flags & DNS_MESSAGEFLAG_AA) != 0
                                      ? dns_nsstatscounter_authans
                                      : dns_nsstatscounter_nonauthans;
    dns_nsstatscounter_t counter;
    if (msg->rcode == QRCODE_NOERROR) {
        if (OMU_LIST_EMPTY(msg->sections[DNS_SECTION_ANSWER]))
            counter = client->query.isreferral ? dns_nsstatscounter_referral
                                               : dns_nsstatscounter_nxrrset;
        else
            counter = dns_nsstatscounter_success;
    } else if (msg->rcode == QRCODE_NXDOMAIN) {
        counter = dns_nsstatscounter_nxdomain;
    } else {
        counter = dns_nsstatscounter_failure;
    }
    // Both counts in one call: the answer's kind and its outcome.
    dns_zone_t *zone = client->query.authzone;
    ns_stats_increment2(answer, counter,
                        zone != nullptr ? dns_zone_getrequeststats(zone) : nullptr);
    ns_client_send(client);
}

void query_error(ns_client_t *client, omu_result_t result, int line, const char *file) {
    int level = OMU_LOG_DEBUG(3);
    switch (result) {
    case DNS_R_SERVFAIL:
        level = OMU_LOG_DEBUG(1);
        inc_stats(client, dns_nsstatscounter_servfail);
        break;
    case DNS_R_FORMERR:
        inc_stats(client, dns_nsstatscounter_formerr);
        break;
    default:
        inc_stats(client, dns_nsstatscounter_failure);
        break;
    }
    log_queryerror(client, result, line, level, file);
    ns_client_error(client, result);
}

void query_next(ns_client_t *client, omu_result_t result) {
    if (result == DNS_R_DUPLICATE)
        inc_stats(client, dns_nsstatscounter_duplicate);
    else if (result == DNS_R_DROP)
        inc_stats(client, dns_nsstatscounter_dropped);
    else
        inc_stats(client, dns_nsstatscounter_failure);
    ns_client_next(client, result);
}

// ---------------------------------------------------------------------------
// Log lines

void log_query(ns_client_t *client, unsigned int flags, unsigned int extflags) {
    if (!omu_log_wouldlog(ns_g_lctx, OMU_LOG_INFO)) return;
    // The question is logged before its shape is checked: a name without a
    // record set is shown with "?" rather than trusted.
    dns_rdataset_t *rdataset = OMU_LIST_HEAD(client->query.qname->list);
    char namebuf[DNS_NAME_FORMATSIZE], typebuf[20] = "?", classbuf[20] = "?",
                                       onbuf[OMU_NETADDR_TEXTSIZE];
    dns_name_format(client->query.qname, namebuf, sizeof(namebuf));
    if (rdataset != nullptr) {
        dns_rdataclass_format(rdataset->rdclass, classbuf, sizeof(classbuf));
        dns_rdatatype_format(rdataset->type, typebuf, sizeof(typebuf));
    }
    omu_netaddr_format(&client->destaddr, onbuf, sizeof(onbuf));
    ns_client_log(client, NS_LOGCATEGORY_QUERIES, NS_LOGMODULE_QUERY, OMU_LOG_INFO,
                  "query: %s %s %s %s%s%s%s%s%s (%s)", namebuf, classbuf, typebuf,
                  (flags & DNS_MESSAGEFLAG_RD) != 0 ? "+" : "-",
                  client->signer != nullptr ? "S" : "", client->opt != nullptr ? "E" : "",
                  (client->attributes & QCLIENT_TCP) != 0 ? "T" : "",
                  (extflags & QEDNS_DO) != 0 ? "D" : "",
                  (flags & DNS_MESSAGEFLAG_CD) != 0 ? "C" : "", onbuf);
}

void log_queryerror(ns_client_t *client, omu_result_t result, int line, int level,
                    const char *file) {
    if (!omu_log_wouldlog(ns_g_lctx, level)) return;
    const char *base = strrchr(file, '/');
    base = base != nullptr ? base + 1 : file;
    char namebuf[DNS_NAME_FORMATSIZE], typebuf[20], classbuf[20];
    const char *s1 = "", *s2 = "", *s3 = "", *s4 = "", *s5 = "", *s6 = "";
    if (client->query.origqname != nullptr) {
        dns_name_format(client->query.origqname, namebuf, sizeof(namebuf));
        s1 = " for ";
        s2 = namebuf;
        dns_rdataset_t *rdataset = OMU_LIST_HEAD(client->query.origqname->list);
        if (rdataset != nullptr) {
            dns_rdataclass_format(rdataset->rdclass, classbuf, sizeof(classbuf));
            dns_rdatatype_format(rdataset->type, typebuf, sizeof(typebuf));
            s3 = "/";
            s4 = classbuf;
            s5 = "/";
            s6 = typebuf;
        }
    }
    ns_client_log(client, NS_LOGCATEGORY_QUERY_ERRORS, NS_LOGMODULE_QUERY, level,
                  "query failed (%s)%s%s%s%s%s%s at %s:%d", omu_result_totext(result), s1, s2,
                  s3, s4, s5, s6, base, line);
}

// ---------------------------------------------------------------------------
// Recursion hand-off and resume

query_fetchhooks_t query_fetchhooks = {dns_resolver_createfetch2, dns_resolver_cancelfetch,
                                       dns_resolver_destroyfetch, dns_resolver_logfetch};

// When the last warning of each kind was written (seconds); shared by all
// clients, written without a lock: a lost update allows one extra line.
static std::atomic<omu_stdtime_t> last_soft{0}, last_hard{0};

static bool ratelimited(std::atomic<omu_stdtime_t> &last, omu_stdtime_t now) {
    if (last.load(std::memory_order_relaxed) == now) return true;
    last.store(now, std::memory_order_relaxed);
    return false;
}

omu_result_t query_recurse(ns_client_t *client, dns_rdatatype_t qtype, dns_name_t *qdomain,
                           dns_rdataset_t *nameservers, bool resuming) {
    if (!resuming) inc_stats(client, dns_nsstatscounter_recursion);

    if (client->recursionquota == nullptr) {
        omu_quota_t *quota = &ns_g_server->recursionquota;
        omu_result_t result = omu_quota_attach(quota, &client->recursionquota);
        omu_stdtime_t now;
        omu_stdtime_get(&now);
        if (result == OMU_R_SOFTQUOTA) {
            if (!ratelimited(last_soft, now))
                ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_QUERY, OMU_LOG_WARNING,
                              "recursive-clients soft limit exceeded (%d/%d/%d), "
                              "aborting oldest query",
                              quota->used, quota->soft, quota->max);
            ns_client_killoldestquery(client);
            result = OMU_R_SUCCESS;
        } else if (result == OMU_R_QUOTA) {
            if (!ratelimited(last_hard, now))
                ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_QUERY, OMU_LOG_WARNING,
                              "no more recursive clients (%d/%d/%d): %s", quota->used,
                              quota->soft, quota->max, omu_result_totext(result));
            ns_client_killoldestquery(client);
        }
        if (result == OMU_R_SUCCESS && !client->mortal &&
            (client->attributes & QCLIENT_TCP) == 0) {
            result = ns_client_replace(client);
            if (result != OMU_R_SUCCESS) {
                ns_client_log(client, NS_LOGCATEGORY_CLIENT, NS_LOGMODULE_QUERY, OMU_LOG_WARNING,
                              "ns_client_replace() failed: %s", omu_result_totext(result));
                omu_quota_detach(&client->recursionquota);
            }
        }
        if (result != OMU_R_SUCCESS) return result;
        ns_client_recursing(client);
    }

    REQUIRE(nameservers == nullptr || nameservers->type == dns_rdatatype_ns);
    REQUIRE(client->query.fetch == nullptr);
    // The worker may let go of what it lent while the request waits.
    query_ownversions(client);

    dns_rdataset_t *rdataset = query_newrdataset(client);
    if (rdataset == nullptr) return OMU_R_NOMEMORY;
    dns_rdataset_t *sigrdataset = nullptr;
    if (q_wantdnssec(client)) {
        sigrdataset = query_newrdataset(client);
        if (sigrdataset == nullptr) {
            query_putrdataset(client, &rdataset);
            return OMU_R_NOMEMORY;
        }
    }

    if (!client->query.timerset) {
        // One timeout for the whole request, however many fetches it makes.
        ns_client_settimeout(client, 60);
        client->query.timerset = true;
    }
    const omu_sockaddr_t *peeraddr =
        (client->attributes & QCLIENT_TCP) == 0 ? &client->peeraddr : nullptr;
    // The client is on the recursing list already, where another client's
    // task may cancel its fetch (the oldest one, over the quota) under the
    // fetch lock: the fetch is made and stored under that lock too, so that
    // the cancel finds it whole, or waits for it, rather than racing the
    // store. The lock goes before the resolver's, as in the cancel.
    QLOCK(&client->query.fetchlock);
    omu_result_t result = query_fetchhooks.createfetch2(
        client->view->resolver, client->query.qname, qtype, qdomain, nameservers, nullptr,
        peeraddr, client->message->id, client->query.fetchoptions, client->task, query_resume,
        client, rdataset, sigrdataset, &client->query.fetch);
    QUNLOCK(&client->query.fetchlock);
    if (result != OMU_R_SUCCESS) {
        query_putrdataset(client, &rdataset);
        if (sigrdataset != nullptr) query_putrdataset(client, &sigrdataset);
    }
    return result;
}

void query_resume(omu_task_t *task, omu_event_t *event) {
    auto *devent = reinterpret_cast<dns_fetchevent_t *>(event);
    auto *client = static_cast<ns_client_t *>(devent->common.ev_arg);
    REQUIRE(NS_CLIENT_VALID(client));
    REQUIRE(task == client->task);
    REQUIRE(event->ev_type == DNS_EVENT_FETCHDONE);
    REQUIRE((client->query.attributes & NS_QUERYATTR_RECURSING) != 0);

    bool fetch_canceled;
    QLOCK(&client->query.fetchlock);
    if (client->query.fetch != nullptr) {
        INSIST(devent->fetch == client->query.fetch);
        std::atomic_ref<dns_fetch_t *>(client->query.fetch).store(nullptr,
                                                                  std::memory_order_relaxed);
        fetch_canceled = false;
        omu_stdtime_get(&client->now);
    } else {
        fetch_canceled = true;
    }
    QUNLOCK(&client->query.fetchlock);

    client->query.attributes &= ~NS_QUERYATTR_RECURSING;
    dns_fetch_t *fetch = devent->fetch;
    devent->fetch = nullptr;
    bool client_shuttingdown = ns_client_shuttingdown(client);

    if (fetch_canceled || client_shuttingdown) {
        if (devent->node != nullptr) dns_db_detachnode(devent->db, &devent->node);
        if (devent->db != nullptr) dns_db_detach(&devent->db);
        query_putrdataset(client, &devent->rdataset);
        if (devent->sigrdataset != nullptr) query_putrdataset(client, &devent->sigrdataset);
        omu_event_free(&event);
        if (fetch_canceled)
            query_error(client, DNS_R_SERVFAIL, __LINE__);
        else
            query_next(client, OMU_R_CANCELED);
        ns_client_detach(&client);
    } else {
        omu_result_t result = query_find(client, devent, devent->qtype);
        if (result != OMU_R_SUCCESS) {
            int level = result == DNS_R_SERVFAIL ? OMU_LOG_DEBUG(2) : OMU_LOG_DEBUG(4);
            if (omu_log_wouldlog(ns_g_lctx, level))
                query_fetchhooks.logfetch(fetch, ns_g_lctx, NS_LOGCATEGORY_QUERY_ERRORS,
                                      NS_LOGMODULE_QUERY, level, OMU_FALSE);
        }
    }
    query_fetchhooks.destroyfetch(&fetch);
}

// ---------------------------------------------------------------------------
// Query start

void ns_query_start(ns_client_t *client) {
    REQUIRE(NS_CLIENT_VALID(client));
    dns_message_t *message = client->message;
    ns_query_t *q = &client->query;
    unsigned int saved_flags = message->flags;
    unsigned int saved_extflags = client->extflags;

    if (ns_g_clienttest && (client->attributes & QCLIENT_TCP) == 0) {
        // A failed replacement leaves this client to answer alone.
        (void)ns_client_replace(client);
    }

    client->next = query_next_callback;
    query_expirememos(client->now);

    if (!client->view->enablednssec) {
        message->flags &= ~DNS_MESSAGEFLAG_CD;
        client->extflags &= ~QEDNS_DO;
        if (client->opt != nullptr) client->opt->ttl &= ~QEDNS_DO;
    }

    if ((message->flags & DNS_MESSAGEFLAG_RD) != 0) q->attributes |= NS_QUERYATTR_WANTRECURSION;
    if ((client->extflags & QEDNS_DO) != 0) client->attributes |= QCLIENT_WANTDNSSEC;
    if (client->view->minimalresponses)
        q->attributes |= NS_QUERYATTR_NOAUTHORITY | NS_QUERYATTR_NOADDITIONAL;

    if (client->view->cachedb == nullptr || !client->view->additionalfromcache) {
        q->attributes &= ~(NS_QUERYATTR_RECURSIONOK | NS_QUERYATTR_CACHEOK);
    } else if ((client->attributes & QCLIENT_RA) == 0 ||
               (message->flags & DNS_MESSAGEFLAG_RD) == 0) {
        q->attributes &= ~NS_QUERYATTR_RECURSIONOK;
    }
    // Recursion is offered only to a client the view's query list lets in
    // (the request's own check, of the same address and signer): the
    // cache's lookups and those of zones without a list of their own need
    // not ask the list again. When the list's "approved" line is logged,
    // the list is asked, so that the line still appears.
    if ((client->attributes & QCLIENT_RA) != 0 && !omu_log_wouldlog(ns_g_lctx, OMU_LOG_DEBUG(3)))
        q->attributes |= NS_QUERYATTR_QUERYOK | NS_QUERYATTR_QUERYOKVALID;

    // Exactly one name with exactly one record set. An empty question
    // section is a malformed query, not a server failure.
    omu_result_t result = dns_message_firstname(message, DNS_SECTION_QUESTION);
    if (result != OMU_R_SUCCESS) {
        query_error(client, result == OMU_R_NOMORE ? DNS_R_FORMERR : result, __LINE__);
        return;
    }
    dns_message_currentname(message, DNS_SECTION_QUESTION, &q->qname);
    q->origqname = q->qname;
    result = dns_message_nextname(message, DNS_SECTION_QUESTION);
    if (result != OMU_R_NOMORE) {
        query_error(client, result == OMU_R_SUCCESS ? DNS_R_FORMERR : result, __LINE__);
        return;
    }

    if (std::atomic_ref<omu_boolean_t>(ns_g_server->log_queries).load(std::memory_order_relaxed))
        log_query(client, saved_flags, saved_extflags);

    dns_rdataset_t *rdataset = OMU_LIST_HEAD(q->qname->list);
    if (rdataset == nullptr || OMU_LIST_NEXT(rdataset, link) != nullptr) {
        query_error(client, DNS_R_FORMERR, __LINE__);
        return;
    }
    dns_rdatatype_t qtype = rdataset->type;
    ns_stats_rcvquery(qtype);

    if (dns_rdatatype_ismeta(qtype)) {
        switch (qtype) {
        case dns_rdatatype_any:
            break;
        case dns_rdatatype_tkey:
            // Without TKEY settings or a ring for negotiated keys there is
            // nothing to negotiate with: refuse rather than go on.
            if (ns_g_server->tkeyctx == nullptr || client->view->dynamickeys == nullptr) {
                query_error(client, DNS_R_REFUSED, __LINE__);
                return;
            }
            result = dns_tkey_processquery(message, ns_g_server->tkeyctx,
                                           client->view->dynamickeys);
            if (result == OMU_R_SUCCESS)
                query_send(client);
            else
                query_error(client, result, __LINE__);
            return;
        case dns_rdatatype_ixfr:
        case dns_rdatatype_axfr:
            ns_xfr_start(client, qtype);
            return;
        case dns_rdatatype_maila:
        case dns_rdatatype_mailb:
            query_error(client, DNS_R_NOTIMP, __LINE__);
            return;
        default:
            query_error(client, DNS_R_FORMERR, __LINE__);
            return;
        }
    }

    if (qtype == dns_rdatatype_dnskey || qtype == dns_rdatatype_ds ||
        (client->opt != nullptr && client->udpsize <= 512U &&
         (client->attributes & QCLIENT_TCP) == 0))
        q->attributes |= NS_QUERYATTR_NOAUTHORITY | NS_QUERYATTR_NOADDITIONAL;

    if ((message->flags & DNS_MESSAGEFLAG_CD) != 0 || qtype == dns_rdatatype_rrsig) {
        q->dboptions |= DNS_DBFIND_ALLOWPENDING;
        q->fetchoptions |= DNS_FETCHOPT_NOVALIDATE;
    } else if (!client->view->enablevalidation) {
        q->fetchoptions |= DNS_FETCHOPT_NOVALIDATE;
    }
    if ((message->flags & DNS_MESSAGEFLAG_CD) != 0) q->attributes &= ~NS_QUERYATTR_SECURE;

    bool want_ad = (message->flags & DNS_MESSAGEFLAG_AD) != 0;
    result = dns_message_reply(message, OMU_TRUE);
    if (result != OMU_R_SUCCESS) {
        query_next(client, result);
        return;
    }
    message->flags |= DNS_MESSAGEFLAG_AA;
    if (q_wantdnssec(client) || want_ad) message->flags |= DNS_MESSAGEFLAG_AD;

    ns_client_t *qclient = nullptr;
    ns_client_attach(client, &qclient);
    (void)query_find(qclient, nullptr, qtype);
}
