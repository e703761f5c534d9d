// The zone object: creation with its defaults, the external and internal
// reference counts and the rule that frees a zone, the cached log texts and
// the log writers, the statistics counters and a few small shared helpers.
#include <dns/acache.h>
#include <dns/answergen.h>
#include <dns/dbiterator.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/rcode.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/ssu.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/log.h>
#include <omu/random.h>
#include <omu/string.h>

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "db/rbtdb_p.h"
#include "zone/zone_p.h"

const char *const dns_zonestats_names[dns_zonestatscounter_max] = {
    "NotifyOutv4", "NotifyOutv6", "NotifyInv4", "NotifyInv6", "NotifyRej",
    "SOAOutv4",    "SOAOutv6",    "AXFRReqv4",  "AXFRReqv6",  "IXFRReqv4",
    "IXFRReqv6",   "XfrSuccess",  "XfrFail",
};
const char *const dns_zonestats_descriptions[dns_zonestatscounter_max] = {
    "IPv4 notifies sent",     "IPv6 notifies sent",     "IPv4 notifies received",
    "IPv6 notifies received", "notifies rejected",      "IPv4 SOA queries sent",
    "IPv6 SOA queries sent",  "IPv4 AXFR requested",    "IPv6 AXFR requested",
    "IPv4 IXFR requested",    "IPv6 IXFR requested",    "transfer requests succeeded",
    "transfer requests failed",
};

namespace {

// Every query finds its zone's database through dns_zone_getdb, on every
// worker at once: a mutex there is a line all of them write, and a queue
// when two meet. Readers instead hold the read side of this gate, which
// writes only a line of the calling thread's own, while they load the
// pointer and attach it; a change of any zone's database passes the write
// side once between putting the new pointer in place and handing back the
// old one, so the old database's last reference cannot go while a reader
// is between its load and its attach. Changes are rare (loads, reloads,
// transfers), so one gate serves every zone.
dns__rbtdb::treelock &dbgate() {
    static dns__rbtdb::treelock gate;
    return gate;
}

// The external references' mode (central or per thread) is read and
// counted under the read side of this gate, which writes only a line of
// the calling thread's own; the mode changes (a zone's first mount in a
// zone table and its last unmount) under the write side, so no count is
// between the two when it does. One gate serves every zone.
dns__rbtdb::treelock &erefgate() {
    static dns__rbtdb::treelock gate;
    return gate;
}

}  // namespace

// The per-thread cells of the zones' references: one row per reader
// slot, each row's cells side by side, so that a thread's counts for 64
// zones share its own lines and no other thread's. 128 bytes a zone.
struct alignas(64) dns__zone_erefcells {
    static constexpr unsigned int COLUMNS = 64;
    std::atomic<omu_int64_t> cell[dns__rbtdb::READER_SLOTS][COLUMNS];
};

namespace {

// Columns are taken at a zone's first mount and given back at its last
// unmount (both under the gate's write side, with every cell back at 0);
// blocks are kept for the life of the process.
struct erefcellpool {
    std::mutex lock;
    std::vector<dns__zone_erefcells *> blocks;
    std::vector<std::pair<dns__zone_erefcells *, unsigned int>> free;

    bool get(dns__zone_erefcells **blockp, unsigned int *columnp) {
        std::lock_guard<std::mutex> hold(lock);
        if (free.empty()) {
            auto *b = new (std::nothrow) dns__zone_erefcells{};
            if (b == nullptr) return false;
            try {
                blocks.push_back(b);
                free.reserve(blocks.size() * dns__zone_erefcells::COLUMNS);
            } catch (...) {
                if (!blocks.empty() && blocks.back() == b) blocks.pop_back();
                delete b;
                return false;
            }
            for (unsigned int i = dns__zone_erefcells::COLUMNS; i-- > 0;) free.emplace_back(b, i);
        }
        *blockp = free.back().first;
        *columnp = free.back().second;
        free.pop_back();
        return true;
    }
    // Never fails: the space for every column of every block is reserved.
    void put(dns__zone_erefcells *block, unsigned int column) {
        std::lock_guard<std::mutex> hold(lock);
        free.emplace_back(block, column);
    }
};
// Never destroyed: a zone may be unmounted by a static destructor too.
erefcellpool &erefcells() {
    alignas(erefcellpool) static unsigned char storage[sizeof(erefcellpool)];
    static erefcellpool *pool = new (storage) erefcellpool;
    return *pool;
}

std::atomic<omu_int64_t> &erefcell(dns_zone_t *zone, unsigned int slot) {
    return zone->erefblock->cell[slot][zone->erefcell];
}


std::atomic<dns__zone_clock_t> zoneclock{nullptr};

constexpr dns_rdataclass_t CLASS_NONE = 254;
constexpr size_t NAMEBUF = 1024;

// The name text rule: the origin without its final dot, or "<UNKNOWN>".
void name_tostr(dns_zone_t *zone, omu_buffer_t *b) {
    omu_result_t result = OMU_R_FAILURE;
    if (dns_name_countlabels(&zone->origin) > 0) {
        result = dns_name_totext(&zone->origin, true, b);
    }
    if (result != OMU_R_SUCCESS && omu_buffer_availablelength(b) >= sizeof("<UNKNOWN>") - 1) {
        omu_buffer_putstr(b, "<UNKNOWN>");
    }
}

void class_tostr(dns_zone_t *zone, omu_buffer_t *b) {
    (void)dns_rdataclass_totext(zone->rdclass, b);
}

void viewname_tostr(dns_zone_t *zone, omu_buffer_t *b) {
    if (zone->view == nullptr) {
        if (omu_buffer_availablelength(b) >= sizeof("_none") - 1) omu_buffer_putstr(b, "_none");
        return;
    }
    const char *name = zone->view->name != nullptr ? zone->view->name : "";
    if (strlen(name) < omu_buffer_availablelength(b)) {
        omu_buffer_putstr(b, name);
    } else if (omu_buffer_availablelength(b) >= sizeof("_toolong") - 1) {
        omu_buffer_putstr(b, "_toolong");
    }
}

void namerd_tostr(dns_zone_t *zone, omu_buffer_t *b) {
    name_tostr(zone, b);
    if (omu_buffer_availablelength(b) > 0) omu_buffer_putstr(b, "/");
    class_tostr(zone, b);
    if (zone->view != nullptr && zone->view->name != nullptr &&
        strcmp(zone->view->name, "_tarn") != 0 && strcmp(zone->view->name, "_default") != 0 &&
        strlen(zone->view->name) + 1 < omu_buffer_availablelength(b)) {
        omu_buffer_putstr(b, "/");
        omu_buffer_putstr(b, zone->view->name);
    }
}

// Builds one log text in a work buffer (one byte kept for the NUL) and
// replaces the cached copy; a failed copy leaves the old one.
void rebuild(dns_zone_t *zone, char **field, void (*fill)(dns_zone_t *, omu_buffer_t *)) {
    char work[NAMEBUF];
    omu_buffer_t b;
    omu_buffer_init(&b, work, sizeof(work) - 1);
    fill(zone, &b);
    work[omu_buffer_usedlength(&b)] = '\0';
    char *copy = omu_mem_strdup(zone->mctx, work);
    if (copy == nullptr) return;
    if (*field != nullptr) omu_mem_free(zone->mctx, *field);
    *field = copy;
}

const char *kind(dns_zone_t *zone) {
    return zone->type == dns_zone_key ? "managed-keys-zone" : "zone";
}

const char *text(const char *s) { return s != nullptr ? s : "<UNKNOWN>"; }

}  // namespace

// ---- Clock ----

void dns__zone_setclock(dns__zone_clock_t clock) { zoneclock.store(clock); }

void zone_now(omu_time_t *now) {
    dns__zone_clock_t fn = zoneclock.load();
    omu_result_t result = fn != nullptr ? fn(now) : omu_time_now(now);
    RUNTIME_CHECK(result == OMU_R_SUCCESS);
}

void zone_addseconds(dns_zone_t *zone, const omu_time_t *now, omu_uint32_t seconds,
                     const char *what, omu_time_t *result) {
    omu_interval_t i;
    omu_interval_set(&i, seconds, 0);
    if (omu_time_add(now, &i, result) != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_WARNING, "epoch approaching: upgrade required: now + %s failed",
                     what);
        omu_interval_set(&i, seconds / 2, 0);
        if (omu_time_add(now, &i, result) != OMU_R_SUCCESS) *result = *now;
    }
}

// ---- Creation ----

omu_result_t dns_zone_create(dns_zone_t **zonep, omu_mem_t *mctx) {
    REQUIRE(zonep != nullptr && *zonep == nullptr);
    REQUIRE(mctx != nullptr);

    omu_time_t now;
    zone_now(&now);
    void *mem = omu_mem_get(mctx, sizeof(dns_zone_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    dns_zone_t *zone = new (mem) dns_zone_t{};
    zone->mctx = nullptr;
    omu_mem_attach(mctx, &zone->mctx);

    omu_result_t result = omu_mutex_init(&zone->lock);
    if (result != OMU_R_SUCCESS) goto free_zone;
    result = omu_mutex_init(&zone->dblock);
    if (result != OMU_R_SUCCESS) goto free_lock;
    result = omu_refcount_init(&zone->erefs, 1);
    if (result != OMU_R_SUCCESS) goto free_dblock;

    zone->locked = false;
    zone->db = nullptr;
    zone->zmgr = nullptr;
    OMU_LINK_INIT(zone, link);
    zone->timer = nullptr;
    zone->irefs = 0;
    dns_name_init(&zone->origin, nullptr);
    zone->masterfile = nullptr;
    zone->masterformat = static_cast<dns_masterformat_t>(0);
    zone->journal = nullptr;
    zone->journalsize = -1;
    zone->rdclass = CLASS_NONE;
    zone->type = dns_zone_none;
    zone->flags = 0;
    zone->options = 0;
    zone->db_argc = 0;
    zone->db_argv = nullptr;
    zone->notifytime = now;
    zone->refresh = 3600;
    zone->retry = 60;
    zone->expire = 0;
    zone->minimum = 0;
    zone->maxrefresh = 2419200;
    zone->minrefresh = 300;
    zone->maxretry = 1209600;
    zone->minretry = 300;
    zone->notifytype = dns_notifytype_yes;
    omu_sockaddr_any(&zone->notifysrc4);
    omu_sockaddr_any6(&zone->notifysrc6);
    omu_sockaddr_any(&zone->xfrsource4);
    omu_sockaddr_any6(&zone->xfrsource6);
    omu_sockaddr_any(&zone->altxfrsource4);
    omu_sockaddr_any6(&zone->altxfrsource6);
    zone->update_disabled = false;
    zone->zero_no_soa_ttl = true;
    zone->check_names = dns_severity_ignore;
    OMU_LIST_INIT(zone->notifies);
    zone->maxxfrin = 7200;
    zone->maxxfrout = 7200;
    zone->idlein = 3600;
    zone->idleout = 3600;
    zone->sigvalidityinterval = 2592000;
    zone->sigresigninginterval = 604800;
    OMU_LINK_INIT(zone, statelink);
    zone->statelist = nullptr;
    zone->notifydelay = 5;
    OMU_LIST_INIT(zone->signing);
    OMU_LIST_INIT(zone->nsec3chain);
    zone->signatures = 10;
    zone->nodes = 100;
    zone->privatetype = 0xffff;
    zone->keyopts = 0;

    zone->magic = DNS_ZONE_MAGIC;
    {
        static const char *const rbt[] = {"rbt"};
        result = dns_zone_setdbtype(zone, 1, rbt);
    }
    if (result != OMU_R_SUCCESS) {
        zone->magic = 0;
        unsigned int refs;
        omu_refcount_decrement(&zone->erefs, &refs);
        omu_refcount_destroy(&zone->erefs);
        goto free_dblock;
    }
    OMU_EVENT_INIT(&zone->ctlevent, sizeof(zone->ctlevent), 0, nullptr, DNS_EVENT_ZONECONTROL,
                   zone_shutdown, zone, zone, nullptr, nullptr);
    *zonep = zone;
    return OMU_R_SUCCESS;

free_dblock:
    DESTROYLOCK(&zone->dblock);
free_lock:
    DESTROYLOCK(&zone->lock);
free_zone: {
    omu_mem_t *own = zone->mctx;
    zone->~dns_zone_t();
    omu_mem_putanddetach(&own, mem, sizeof(dns_zone_t));
    return result;
}
}

// ---- References ----

void dns_zone_attach(dns_zone_t *source, dns_zone_t **target) {
    REQUIRE(DNS_ZONE_VALID(source));
    REQUIRE(target != nullptr && *target == nullptr);
    dns__rbtdb::treelock &gate = erefgate();
    gate.rdlock();
    if (source->erefsharded.load(std::memory_order_relaxed)) {
        erefcell(source, dns__rbtdb::reader_slot()).fetch_add(1, std::memory_order_relaxed);
    } else {
        unsigned int refs;
        omu_refcount_increment(&source->erefs, &refs);
        INSIST(refs > 1);
    }
    gate.rdunlock();
    *target = source;
}

void dns_zone_detach(dns_zone_t **zonep) {
    REQUIRE(zonep != nullptr && DNS_ZONE_VALID(*zonep));
    dns_zone_t *zone = *zonep;
    *zonep = nullptr;
    dns__rbtdb::treelock &gate = erefgate();
    gate.rdlock();
    if (zone->erefsharded.load(std::memory_order_relaxed)) {
        // A table's reference is still counted: this one is not the last.
        // Release what this holder wrote, as the central count does; the
        // fold at the last unmount acquires it.
        erefcell(zone, dns__rbtdb::reader_slot()).fetch_sub(1, std::memory_order_release);
        gate.rdunlock();
        return;
    }
    unsigned int refs;
    omu_refcount_decrement(&zone->erefs, &refs);
    gate.rdunlock();
    if (refs != 0) return;

    omu_boolean_t free_now = false;
    LOCK_ZONE(zone);
    if (zone->task != nullptr) {
        // A managed zone shuts down on its own task; whoever drops the
        // last internal reference after that frees it.
        omu_event_t *ev = &zone->ctlevent;
        omu_task_send(zone->task, &ev);
    } else {
        INSIST(zone->view == nullptr);
        free_now = true;
    }
    UNLOCK_ZONE(zone);
    if (free_now) zone_free(zone);
}

void zone_erefs_mounted(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    dns__rbtdb::treelock &gate = erefgate();
    gate.wrlock();
    // Without a column the zone keeps the one count: slower, never wrong.
    if (zone->erefmounts++ == 0 && erefcells().get(&zone->erefblock, &zone->erefcell))
        zone->erefsharded.store(true, std::memory_order_relaxed);
    gate.wrunlock();
}

void zone_erefs_unmounted(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    dns__rbtdb::treelock &gate = erefgate();
    gate.wrlock();
    INSIST(zone->erefmounts > 0);
    if (--zone->erefmounts == 0 && zone->erefsharded.load(std::memory_order_relaxed)) {
        // No attach or detach is between reading the mode and counting
        // (they hold the read side): the cells' sum moves into the
        // central count, and from here on a detach sees it reach 0. The
        // caller still holds the table's reference, so the sum is >= 1.
        zone->erefsharded.store(false, std::memory_order_relaxed);
        omu_int64_t sum = 0;
        for (unsigned int slot = 0; slot < dns__rbtdb::READER_SLOTS; slot++)
            sum += erefcell(zone, slot).exchange(0, std::memory_order_acquire);
        erefcells().put(zone->erefblock, zone->erefcell);
        zone->erefblock = nullptr;
        omu_int64_t total = omu_int64_t(omu_refcount_current(&zone->erefs)) + sum;
        INSIST(total >= 1 && total <= INT32_MAX);
        __atomic_fetch_add(&zone->erefs.refs, int32_t(sum), __ATOMIC_ACQ_REL);
    }
    gate.wrunlock();
}

unsigned int zone_erefs_current(dns_zone_t *zone) {
    dns__rbtdb::treelock &gate = erefgate();
    gate.rdlock();
    omu_int64_t total = omu_refcount_current(&zone->erefs);
    bool sharded = zone->erefsharded.load(std::memory_order_relaxed);
    if (sharded) {
        for (unsigned int slot = 0; slot < dns__rbtdb::READER_SLOTS; slot++)
            total += erefcell(zone, slot).load(std::memory_order_relaxed);
        // The cells are read one by one while other threads count: the
        // sum may miss a reference moved between two of them, but a table
        // holds one.
        if (total < 1) total = 1;
    }
    gate.rdunlock();
    return unsigned(total);
}

void zone_iattach(dns_zone_t *source, dns_zone_t **target) {
    REQUIRE(DNS_ZONE_VALID(source));
    REQUIRE(LOCKED_ZONE(source));
    REQUIRE(target != nullptr && *target == nullptr);
    INSIST(source->irefs + zone_erefs_current(source) > 0);
    source->irefs++;
    INSIST(source->irefs != 0);
    *target = source;
}

void dns_zone_iattach(dns_zone_t *source, dns_zone_t **target) {
    REQUIRE(DNS_ZONE_VALID(source));
    LOCK_ZONE(source);
    zone_iattach(source, target);
    UNLOCK_ZONE(source);
}

void zone_idetach(dns_zone_t **zonep) {
    REQUIRE(zonep != nullptr && DNS_ZONE_VALID(*zonep));
    dns_zone_t *zone = *zonep;
    REQUIRE(LOCKED_ZONE(zone));
    *zonep = nullptr;
    INSIST(zone->irefs > 0);
    zone->irefs--;
    INSIST(zone->irefs + zone_erefs_current(zone) > 0);
}

void dns_zone_idetach(dns_zone_t **zonep) {
    REQUIRE(zonep != nullptr && DNS_ZONE_VALID(*zonep));
    dns_zone_t *zone = *zonep;
    *zonep = nullptr;
    LOCK_ZONE(zone);
    INSIST(zone->irefs > 0);
    zone->irefs--;
    omu_boolean_t free_now = exit_check(zone);
    UNLOCK_ZONE(zone);
    if (free_now) zone_free(zone);
}

omu_boolean_t exit_check(dns_zone_t *zone) {
    REQUIRE(LOCKED_ZONE(zone));
    if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_SHUTDOWN) && zone->irefs == 0) {
        INSIST(zone_erefs_current(zone) == 0);
        return true;
    }
    return false;
}

void zone_free(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    // Out of the manager's list first: forced maintenance walks that list
    // and would otherwise still reach the zone while it is taken apart.
    if (zone->zmgr != nullptr) dns_zonemgr_releasezone(zone->zmgr, zone);
    REQUIRE(zone_erefs_current(zone) == 0);
    REQUIRE(zone->irefs == 0);
    REQUIRE(!LOCKED_ZONE(zone));
    REQUIRE(zone->timer == nullptr);

    // A running SOA or NS query belongs to the refresh code, which owns
    // its destruction; none can be outstanding without that code.
    INSIST(zone->request == nullptr);
    INSIST(zone->readio == nullptr);
    INSIST(zone->writeio == nullptr);
    INSIST(zone->statelist == nullptr);

    if (zone->task != nullptr) omu_task_detach(&zone->task);
    zone_filewatch_free(&zone->filewatch);

    for (dns_signing_t *s = OMU_LIST_HEAD(zone->signing); s != nullptr;
         s = OMU_LIST_HEAD(zone->signing)) {
        OMU_LIST_UNLINK(zone->signing, s, link);
        if (s->dbiterator != nullptr) dns_dbiterator_destroy(&s->dbiterator);
        if (s->db != nullptr) dns_db_detach(&s->db);
        omu_mem_put(zone->mctx, s, sizeof(*s));
    }
    for (dns_nsec3chain_t *c = OMU_LIST_HEAD(zone->nsec3chain); c != nullptr;
         c = OMU_LIST_HEAD(zone->nsec3chain)) {
        OMU_LIST_UNLINK(zone->nsec3chain, c, link);
        if (c->dbiterator != nullptr) dns_dbiterator_destroy(&c->dbiterator);
        if (c->db != nullptr) dns_db_detach(&c->db);
        omu_mem_put(zone->mctx, c, sizeof(*c));
    }

    if (zone->masterfile != nullptr) omu_mem_free(zone->mctx, zone->masterfile);
    zone->masterfile = nullptr;
    if (zone->keydirectory != nullptr) omu_mem_free(zone->mctx, zone->keydirectory);
    zone->keydirectory = nullptr;
    zone->journalsize = -1;
    if (zone->journal != nullptr) omu_mem_free(zone->mctx, zone->journal);
    zone->journal = nullptr;

    if (zone->stats != nullptr) omu_stats_detach(&zone->stats);
    if (zone->requeststats != nullptr) omu_stats_detach(&zone->requeststats);
    LOCK(&zone->dblock);
    if (zone->db != nullptr) zone_detachdb(zone);
    UNLOCK(&zone->dblock);
    if (zone->acache != nullptr) dns_acache_detach(&zone->acache);

    for (unsigned int i = 0; i < zone->db_argc; i++) omu_mem_free(zone->mctx, zone->db_argv[i]);
    if (zone->db_argv != nullptr) {
        omu_mem_put(zone->mctx, zone->db_argv, zone->db_argc * sizeof(char *));
    }
    zone->db_argv = nullptr;
    zone->db_argc = 0;
    RUNTIME_CHECK(dns_zone_setmasters(zone, nullptr, 0) == OMU_R_SUCCESS);
    RUNTIME_CHECK(dns_zone_setalsonotify(zone, nullptr, 0) == OMU_R_SUCCESS);

    zone->check_names = dns_severity_ignore;
    dns_zone_clearupdateacl(zone);
    dns_zone_clearforwardacl(zone);
    dns_zone_clearnotifyacl(zone);
    dns_zone_clearqueryacl(zone);
    dns_zone_clearqueryonacl(zone);
    dns_zone_clearxfracl(zone);

    if (dns_name_dynamic(&zone->origin)) dns_name_free(&zone->origin, zone->mctx);
    for (char **s : {&zone->strnamerd, &zone->strname, &zone->strrdclass, &zone->strviewname}) {
        if (*s != nullptr) omu_mem_free(zone->mctx, *s);
        *s = nullptr;
    }
    if (zone->ssutable != nullptr) dns_ssutable_detach(&zone->ssutable);

    DESTROYLOCK(&zone->dblock);
    DESTROYLOCK(&zone->lock);
    omu_refcount_destroy(&zone->erefs);
    zone->magic = 0;
    omu_mem_t *mctx = zone->mctx;
    zone->~dns_zone_t();
    omu_mem_putanddetach(&mctx, zone, sizeof(dns_zone_t));
}

omu_mem_t *dns_zone_getmctx(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    return zone->mctx;
}

dns_zonemgr_t *dns_zone_getmgr(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    return zone->zmgr;
}

// ---- Log texts and writers ----

void zone_rebuildnames(dns_zone_t *zone) {
    rebuild(zone, &zone->strnamerd, namerd_tostr);
    rebuild(zone, &zone->strname, name_tostr);
    rebuild(zone, &zone->strrdclass, class_tostr);
    rebuild(zone, &zone->strviewname, viewname_tostr);
}

void dns_zone_name(dns_zone_t *zone, char *buf, size_t length) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(buf != nullptr && length > 1U);
    omu_buffer_t b;
    omu_buffer_init(&b, buf, static_cast<unsigned int>(length - 1));
    namerd_tostr(zone, &b);
    buf[omu_buffer_usedlength(&b)] = '\0';
}

namespace {

void zone_vlog(dns_zone_t *zone, omu_logcategory_t *category, int level, const char *prefix,
               const char *fmt, va_list ap) {
    char message[4096];
    vsnprintf(message, sizeof(message), fmt, ap);
    if (prefix != nullptr) {
        omu_log_write(dns_lctx, category, DNS_LOGMODULE_ZONE, level, "%s: %s %s: %s", prefix,
                      kind(zone), text(zone->strnamerd), message);
    } else {
        omu_log_write(dns_lctx, category, DNS_LOGMODULE_ZONE, level, "%s %s: %s", kind(zone),
                      text(zone->strnamerd), message);
    }
}

}  // namespace

void dns_zone_log(dns_zone_t *zone, int level, const char *fmt, ...) {
    REQUIRE(DNS_ZONE_VALID(zone));
    if (!omu_log_wouldlog(dns_lctx, level)) return;
    va_list ap;
    va_start(ap, fmt);
    zone_vlog(zone, DNS_LOGCATEGORY_GENERAL, level, nullptr, fmt, ap);
    va_end(ap);
}

void dns_zone_logc(dns_zone_t *zone, omu_logcategory_t *category, int level, const char *fmt,
                   ...) {
    REQUIRE(DNS_ZONE_VALID(zone));
    if (!omu_log_wouldlog(dns_lctx, level)) return;
    va_list ap;
    va_start(ap, fmt);
    zone_vlog(zone, category, level, nullptr, fmt, ap);
    va_end(ap);
}

void zone_debuglog(dns_zone_t *zone, const char *me, int debuglevel, const char *fmt, ...) {
    REQUIRE(DNS_ZONE_VALID(zone));
    if (!omu_log_wouldlog(dns_lctx, debuglevel)) return;
    va_list ap;
    va_start(ap, fmt);
    zone_vlog(zone, DNS_LOGCATEGORY_GENERAL, debuglevel, me, fmt, ap);
    va_end(ap);
}

void notify_log(dns_zone_t *zone, int level, const char *fmt, ...) {
    REQUIRE(DNS_ZONE_VALID(zone));
    if (!omu_log_wouldlog(dns_lctx, level)) return;
    char message[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof(message), fmt, ap);
    va_end(ap);
    omu_log_write(dns_lctx, DNS_LOGCATEGORY_NOTIFY, DNS_LOGMODULE_ZONE, level, "zone %s: %s",
                  text(zone->strnamerd), message);
}

// ---- Small shared helpers ----

void inc_stats(dns_zone_t *zone, omu_statscounter_t counter) {
    if (zone->stats != nullptr) omu_stats_increment(zone->stats, counter);
}

unsigned int message_count(dns_message_t *msg, dns_section_t section, dns_rdatatype_t type) {
    unsigned int count = 0;
    omu_result_t result = dns_message_firstname(msg, section);
    while (result == OMU_R_SUCCESS) {
        dns_name_t *name = nullptr;
        dns_message_currentname(msg, section, &name);
        for (dns_rdataset_t *rds = OMU_LIST_HEAD(name->list); rds != nullptr;
             rds = OMU_LIST_NEXT(rds, link)) {
            if (rds->type == type) count++;
        }
        result = dns_message_nextname(msg, section);
    }
    return count;
}

omu_result_t dns_timer_setidle(omu_timer_t *timer, unsigned int maxtime, unsigned int idletime,
                               omu_boolean_t purge) {
    omu_time_t expire;
    omu_interval_t interval;
    omu_interval_set(&interval, maxtime, 0);
    omu_result_t result = omu_time_nowplusinterval(&expire, &interval);
    if (result != OMU_R_SUCCESS) return result;
    omu_interval_set(&interval, idletime, 1);
    return omu_timer_reset(timer, omu_timertype_once, &expire, &interval, purge);
}

omu_result_t dns_zone_setstring(dns_zone_t *zone, char **field, const char *value) {
    REQUIRE(DNS_ZONE_VALID(zone));
    char *copy = nullptr;
    if (value != nullptr) {
        copy = omu_mem_strdup(zone->mctx, value);
        if (copy == nullptr) return OMU_R_NOMEMORY;
    }
    if (*field != nullptr) omu_mem_free(zone->mctx, *field);
    *field = copy;
    return OMU_R_SUCCESS;
}

dns_db_t *zone_publishdb(dns_zone_t *zone, dns_db_t *db) {
    std::atomic_ref<dns_db_t *> slot(zone->db);
    dns_db_t *old = slot.load(std::memory_order_relaxed);
    // The zone's reference is the one that keeps the database while it
    // serves it: the queries' own references count per thread meanwhile,
    // and are folded back before the caller lets the zone's go.
    if (db != nullptr) dns__rbtdb::owned_begin(db);
    dns__rbtdb::treelock &gate = dbgate();
    gate.wrlock();
    slot.store(db, std::memory_order_release);
    gate.wrunlock();
    // Every attach, replacement and drop of a zone's database passes here:
    // what the zone answers (or whether it answers at all) changed.
    dns_answergen_bump();
    if (old != nullptr) dns__rbtdb::owned_end(old);
    return old;
}

void zone_readdb(dns_zone_t *zone, dns_db_t **dbp) {
    dns__rbtdb::treelock &gate = dbgate();
    gate.rdlock();
    dns_db_t *db = std::atomic_ref<dns_db_t *>(zone->db).load(std::memory_order_acquire);
    if (db != nullptr) dns_db_attach(db, dbp);
    gate.rdunlock();
}
