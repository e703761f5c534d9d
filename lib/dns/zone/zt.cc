// The zone table of a view: a name tree of zones by origin behind the
// tree database's reader-scalable lock, the walks over it, the whole-table
// load, freeze and thaw, and the zone-key test.
#include <dns/answergen.h>
#include <dns/log.h>
#include <dns/rbt.h>
#include <dns/rcode.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zonekey.h>
#include <dns/zt.h>
#include <omu/assertions.h>
#include <omu/file.h>
#include <omu/log.h>

#include <atomic>
#include <new>

#include "db/rbtdb_p.h"
#include "zone/zone_p.h"
#include "zone/zt_p.h"

struct dns_zt {
    unsigned int magic;       // DNS_ZT_MAGIC while valid
    omu_mem_t *mctx;          // the table's context (no reference held)
    dns_rdataclass_t rdclass; // the class given at creation
    // Guards `references` and the tree. Every query's zone lookup takes
    // the read side, so a read hold writes only a per-thread line.
    dns__rbtdb::treelock lock;
    unsigned int references;
    dns_rbt_t *table;  // origin -> dns_zone_t *, one reference each
    // The zones by the label just below the root of their origins, in
    // buckets of a small hash of that label, and the root zones apart: a
    // name whose top label's bucket is empty, with no root zone, has no
    // zone at or above it, and its search ends before the tree's. A
    // recursive view's table holds only the reverse zones under "arpa.",
    // and every cached answer and its glue ask it for other names.
    // Written under the write hold, read without the lock: a search that
    // meets a mount or unmount under way finds the table as it was just
    // before or just after, as under the hold.
    std::atomic<unsigned int> rootzones;
    std::atomic<unsigned int> tops[256];
    // Moved after every mount and unmount that changed the table (under
    // the write hold, after the change): a worker that keeps what a search
    // of the table found nothing for compares it with the count read
    // before that search.
    std::atomic<unsigned int> changes;
};

namespace {

void auto_detach(void *data, void *) {
    auto *zone = static_cast<dns_zone_t *>(data);
    zone_erefs_unmounted(zone);
    dns_zone_detach(&zone);
}

struct readhold {
    explicit readhold(dns_zt_t *zt) : zt_(zt) { zt_->lock.rdlock(); }
    ~readhold() { zt_->lock.rdunlock(); }
    dns_zt_t *zt_;
};
struct writehold {
    explicit writehold(dns_zt_t *zt) : zt_(zt) { zt_->lock.wrlock(); }
    ~writehold() { zt_->lock.wrunlock(); }
    dns_zt_t *zt_;
};

void destroy(dns_zt_t *zt, bool flush);

dns_zone_t *nodezone(const dns_rbtnode_t *node) {
    return static_cast<dns_zone_t *>(node->data.load(std::memory_order_relaxed));
}

// The zones of a level and of the levels below it. Bounded depth: a
// level's tree is balanced and names have at most 127 levels.
unsigned int zonesin(const dns_rbtnode_t *node) {
    unsigned int n = 0;
    for (; node != nullptr; node = node->right) {
        if (nodezone(node) != nullptr) n++;
        n += zonesin(node->left) + zonesin(node->down);
    }
    return n;
}

// Each zone above the node's name counts one zone more (delta 1) or less
// (delta -1) below it. A zone above has a node of its own on the chain of
// levels holding this one.
void countabove(const dns_rbtnode_t *node, int delta) {
    for (const dns_rbtnode_t *up = node->uppernode; up != nullptr; up = up->uppernode) {
        dns_zone_t *above = nodezone(up);
        if (above != nullptr) above->zonesbelow.fetch_add(unsigned(delta), std::memory_order_relaxed);
    }
}

// The bucket of an absolute name's top label: its length and its first
// and last bytes, case folded. -1 for the root and for a relative name.
int topbucket(const dns_name_t *name) {
    if (name->labels < 2 || (name->attributes & DNS_NAMEATTR_ABSOLUTE) == 0) return -1;
    const unsigned char *label;
    if (name->offsets != nullptr) {
        label = name->ndata + name->offsets[name->labels - 2];
    } else {
        label = name->ndata;
        for (unsigned int i = 0; i + 2 < name->labels; i++) label += *label + 1;
    }
    unsigned int len = label[0];
    unsigned int first = label[1] | 0x20, last = label[len] | 0x20;
    return int((len * 37 + first * 7 + last) & 255);
}

// Counts a zone's origin in (delta 1) or out of (-1) the filter.
void counttop(dns_zt_t *zt, const dns_name_t *origin, int delta) {
    int b = topbucket(origin);
    std::atomic<unsigned int> &count = b < 0 ? zt->rootzones : zt->tops[b];
    count.fetch_add(unsigned(delta), std::memory_order_relaxed);
}

// No zone of the table lies at or above the name.
bool surelynone(const dns_zt_t *zt, const dns_name_t *name) {
    if (zt->rootzones.load(std::memory_order_relaxed) != 0) return false;
    int b = topbucket(name);
    return b >= 0 && zt->tops[b].load(std::memory_order_relaxed) == 0;
}

omu_result_t findnode(dns_zt_t *zt, const dns_name_t *origin, dns_rbtnode_t **nodep) {
    *nodep = nullptr;
    return dns_rbt_findnode(zt->table, origin, nullptr, nodep, nullptr, 0, nullptr, nullptr);
}

omu_result_t uncount_action(dns_zone_t *zone, void *uap) {
    dns_rbtnode_t *node = nullptr;
    if (findnode(static_cast<dns_zt_t *>(uap), dns_zone_getorigin(zone), &node) == OMU_R_SUCCESS)
        countabove(node, -1);
    return OMU_R_SUCCESS;
}

}  // namespace

omu_result_t dns_zt_create(omu_mem_t *mctx, dns_rdataclass_t rdclass, dns_zt_t **ztp) {
    REQUIRE(ztp != nullptr && *ztp == nullptr);
    void *mem = omu_mem_get(mctx, sizeof(dns_zt_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    auto *zt = new (mem) dns_zt_t{};
    zt->table = nullptr;
    omu_result_t result = dns_rbt_create(mctx, auto_detach, zt, &zt->table);
    if (result != OMU_R_SUCCESS) {
        zt->~dns_zt_t();
        omu_mem_put(mctx, mem, sizeof(dns_zt_t));
        return result;
    }
    zt->mctx = mctx;
    zt->references = 1;
    zt->rdclass = rdclass;
    zt->magic = DNS_ZT_MAGIC;
    *ztp = zt;
    return OMU_R_SUCCESS;
}

omu_result_t dns_zt_mount(dns_zt_t *zt, dns_zone_t *zone) {
    REQUIRE(DNS_ZT_VALID(zt));
    dns_name_t *origin = dns_zone_getorigin(zone);
    writehold hold(zt);
    omu_result_t result = dns_rbt_addname(zt->table, origin, zone);
    if (result == OMU_R_SUCCESS) {
        dns_zone_t *dummy = nullptr;
        dns_zone_attach(zone, &dummy);  // owned by the tree node now
        counttop(zt, origin, 1);
        // With that reference held, the queries' counts go per thread.
        zone_erefs_mounted(zone);
        dns_rbtnode_t *node = nullptr;
        if (findnode(zt, origin, &node) == OMU_R_SUCCESS) {
            zone->zonesbelow.fetch_add(zonesin(node->down), std::memory_order_relaxed);
            countabove(node, 1);
        } else {
            // Not found again under the same hold: never expected, and
            // counted so that no query takes this zone as holding
            // every name below it.
            zone->zonesbelow.fetch_add(1, std::memory_order_relaxed);
        }
        zt->changes.fetch_add(1, std::memory_order_release);
        // Names below the new origin are answered from it now. The table
        // is held for writing: a find that reads the new count waits for
        // the hold and sees the zone.
        dns_answergen_bump();
    }
    return result;
}

omu_result_t dns_zt_unmount(dns_zt_t *zt, dns_zone_t *zone) {
    REQUIRE(DNS_ZT_VALID(zt));
    dns_name_t *origin = dns_zone_getorigin(zone);
    writehold hold(zt);
    dns_rbtnode_t *node = nullptr;
    bool had = false;
    if (findnode(zt, origin, &node) == OMU_R_SUCCESS && nodezone(node) != nullptr) {
        nodezone(node)->zonesbelow.fetch_sub(zonesin(node->down), std::memory_order_relaxed);
        countabove(node, -1);
        had = true;
    }
    omu_result_t result = dns_rbt_deletename(zt->table, origin, false);
    if (result == OMU_R_SUCCESS && had) counttop(zt, origin, -1);
    if (result == OMU_R_SUCCESS) {
        zt->changes.fetch_add(1, std::memory_order_release);
        dns_answergen_bump();
    }
    return result;
}

unsigned int dns_zt_changes(const dns_zt_t *zt) {
    REQUIRE(DNS_ZT_VALID(zt));
    return zt->changes.load(std::memory_order_acquire);
}

bool dns_zt_nozonebelow(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    return zone->zonesbelow.load(std::memory_order_relaxed) == 0;
}

omu_result_t dns_zt_find(dns_zt_t *zt, const dns_name_t *name, unsigned int options,
                         dns_name_t *foundname, dns_zone_t **zonep) {
    REQUIRE(DNS_ZT_VALID(zt));
    REQUIRE(zonep != nullptr && *zonep == nullptr);
    unsigned int rbtoptions = (options & DNS_ZTFIND_NOEXACT) != 0 ? DNS_RBTFIND_SKIPEXACT : 0;
    if (surelynone(zt, name)) return OMU_R_NOTFOUND;
    void *data = nullptr;
    readhold hold(zt);
    omu_result_t result = dns_rbt_findname(zt->table, name, rbtoptions, foundname, &data);
    if (result == OMU_R_SUCCESS || result == DNS_R_PARTIALMATCH)
        dns_zone_attach(static_cast<dns_zone_t *>(data), zonep);
    return result;
}

bool dns_zt_surelynone(const dns_zt_t *zt, const dns_name_t *name) {
    REQUIRE(DNS_ZT_VALID(zt));
    return surelynone(zt, name);
}

omu_result_t dns__zt_finddb(dns_zt_t *zt, const dns_name_t *name, dns_db_t **dbp) {
    REQUIRE(DNS_ZT_VALID(zt));
    REQUIRE(dbp != nullptr && *dbp == nullptr);
    if (surelynone(zt, name)) return OMU_R_NOTFOUND;
    void *data = nullptr;
    // The table's reference keeps the zone while the read hold lasts.
    readhold hold(zt);
    omu_result_t result = dns_rbt_findname(zt->table, name, 0, nullptr, &data);
    if (result == OMU_R_SUCCESS || result == DNS_R_PARTIALMATCH) {
        omu_result_t dbresult = dns_zone_getdb(static_cast<dns_zone_t *>(data), dbp);
        if (dbresult != OMU_R_SUCCESS) result = dbresult;
    }
    return result;
}

void dns_zt_attach(dns_zt_t *zt, dns_zt_t **ztp) {
    REQUIRE(DNS_ZT_VALID(zt));
    REQUIRE(ztp != nullptr && *ztp == nullptr);
    {
        writehold hold(zt);
        INSIST(zt->references > 0);
        zt->references++;
        INSIST(zt->references != 0);
    }
    *ztp = zt;
}

namespace {

void flushanddetach(dns_zt_t **ztp, bool need_flush) {
    REQUIRE(ztp != nullptr && DNS_ZT_VALID(*ztp));
    dns_zt_t *zt = *ztp;
    *ztp = nullptr;
    bool last;
    {
        writehold hold(zt);
        INSIST(zt->references > 0);
        zt->references--;
        last = zt->references == 0;
    }
    if (last) destroy(zt, need_flush);
}

omu_result_t flush_action(dns_zone_t *zone, void *) {
    return dns_zone_flush(zone);
}

void destroy(dns_zt_t *zt, bool flush) {
    // No other holder is left: the walk and the tree's end need no lock.
    if (flush) (void)dns_zt_apply(zt, false, flush_action, nullptr);
    // The zones may live on in other tables: each leaves the counts of
    // the zones above it here, as an unmount would.
    (void)dns_zt_apply(zt, false, uncount_action, zt);
    dns_rbt_destroy(&zt->table);
    zt->magic = 0;
    omu_mem_t *mctx = zt->mctx;
    zt->~dns_zt_t();
    omu_mem_put(mctx, zt, sizeof(dns_zt_t));
}

omu_result_t load_action(dns_zone_t *zone, void *) {
    omu_result_t result = dns_zone_load(zone);
    if (result == DNS_R_CONTINUE || result == DNS_R_UPTODATE) result = OMU_R_SUCCESS;
    return result;
}

omu_result_t loadnew_action(dns_zone_t *zone, void *) {
    omu_result_t result = dns_zone_loadnew(zone);
    if (result == DNS_R_CONTINUE || result == DNS_R_UPTODATE || result == DNS_R_DYNAMIC)
        result = OMU_R_SUCCESS;
    return result;
}

// Freezing writes the zone out and then drops its journal, so that the
// file can be edited by hand and reloaded alone. The journal is the only
// copy of the updates until the new file has been renamed into place: a
// dump still running on the zone's task (flush returns at once then) takes
// the journal with it only when it has finished, through
// DNS_ZONEFLG_DROPJOURNAL; a flush that wrote the file itself, or found
// nothing to write, lets the journal go here.
omu_result_t freeze_zone(dns_zone_t *zone, bool freeze) {
    if (dns_zone_gettype(zone) != dns_zone_master) return OMU_R_SUCCESS;
    omu_boolean_t frozen = dns_zone_getupdatedisabled(zone);
    omu_result_t result = OMU_R_SUCCESS;
    if (freeze) {
        if (frozen) {
            result = DNS_R_FROZEN;
        } else {
            LOCK_ZONE(zone);
            DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_DROPJOURNAL);
            UNLOCK_ZONE(zone);
            result = dns_zone_flush(zone);
            LOCK_ZONE(zone);
            if (result != OMU_R_SUCCESS) {
                DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_DROPJOURNAL);
            } else if (!DNS_ZONE_FLAG(zone, DNS_ZONEFLG_DUMPING) &&
                       DNS_ZONE_FLAG(zone, DNS_ZONEFLG_DROPJOURNAL)) {
                DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_DROPJOURNAL);
                const char *journal = dns_zone_getjournal(zone);
                if (journal != nullptr) (void)omu_file_remove(journal);
            }
            UNLOCK_ZONE(zone);
        }
    } else if (frozen) {
        LOCK_ZONE(zone);
        DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_DROPJOURNAL);
        UNLOCK_ZONE(zone);
        result = dns_zone_load(zone);
        if (result == DNS_R_CONTINUE || result == DNS_R_UPTODATE) result = OMU_R_SUCCESS;
    }
    if (result == OMU_R_SUCCESS) dns_zone_setupdatedisabled(zone, freeze);

    char namebuf[1024], classbuf[11];
    dns_name_format(dns_zone_getorigin(zone), namebuf, sizeof(namebuf));
    dns_rdataclass_format(dns_zone_getclass(zone), classbuf, sizeof(classbuf));
    dns_view_t *view = dns_zone_getview(zone);
    const char *vname = view != nullptr && view->name != nullptr ? view->name : "";
    bool plain = strcmp(vname, "_tarn") == 0 || strcmp(vname, "_default") == 0 || *vname == 0;
    omu_log_write(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_ZONE,
                  result == OMU_R_SUCCESS ? OMU_LOG_DEBUG(1) : OMU_LOG_ERROR,
                  "%s zone '%s/%s'%s%s: %s", freeze ? "freezing" : "thawing", namebuf, classbuf,
                  plain ? "" : " ", plain ? "" : vname, omu_result_totext(result));
    return result;
}

struct freezearg {
    bool freeze;
    omu_result_t first;
};

omu_result_t freeze_action(dns_zone_t *zone, void *uap) {
    auto *arg = static_cast<freezearg *>(uap);
    omu_result_t result = freeze_zone(zone, arg->freeze);
    if (result != OMU_R_SUCCESS && arg->first == OMU_R_SUCCESS) arg->first = result;
    return OMU_R_SUCCESS;
}

}  // namespace

void dns_zt_detach(dns_zt_t **ztp) {
    flushanddetach(ztp, false);
}

void dns_zt_flushanddetach(dns_zt_t **ztp) {
    flushanddetach(ztp, true);
}

omu_result_t dns_zt_load(dns_zt_t *zt, omu_boolean_t stop) {
    REQUIRE(DNS_ZT_VALID(zt));
    readhold hold(zt);
    return dns_zt_apply(zt, stop, load_action, nullptr);
}

omu_result_t dns_zt_loadnew(dns_zt_t *zt, omu_boolean_t stop) {
    REQUIRE(DNS_ZT_VALID(zt));
    readhold hold(zt);
    return dns_zt_apply(zt, stop, loadnew_action, nullptr);
}

omu_result_t dns_zt_freezezones(dns_zt_t *zt, omu_boolean_t freeze) {
    REQUIRE(DNS_ZT_VALID(zt));
    freezearg arg{freeze != 0, OMU_R_SUCCESS};
    omu_result_t result;
    {
        readhold hold(zt);
        result = dns_zt_apply2(zt, false, nullptr, freeze_action, &arg);
    }
    return result == OMU_R_SUCCESS ? arg.first : result;
}

omu_result_t dns_zt_apply(dns_zt_t *zt, omu_boolean_t stop, dns_zt_action_t action, void *uap) {
    return dns_zt_apply2(zt, stop, nullptr, action, uap);
}

omu_result_t dns_zt_apply2(dns_zt_t *zt, omu_boolean_t stop, omu_result_t *sub,
                           dns_zt_action_t action, void *uap) {
    REQUIRE(DNS_ZT_VALID(zt));
    REQUIRE(action != nullptr);
    omu_result_t first = OMU_R_SUCCESS;
    dns_rbtnodechain_t chain;
    dns_rbtnodechain_init(&chain, zt->mctx);
    omu_result_t result = dns_rbtnodechain_first(&chain, zt->table, nullptr, nullptr);
    if (result == OMU_R_NOTFOUND) result = OMU_R_NOMORE;
    while (result == OMU_R_SUCCESS || result == DNS_R_NEWORIGIN) {
        dns_rbtnode_t *node = nullptr;
        result = dns_rbtnodechain_current(&chain, nullptr, nullptr, &node);
        if (result == OMU_R_SUCCESS && node->data.load() != nullptr) {
            result = action(static_cast<dns_zone_t *>(node->data.load()), uap);
        }
        if (result != OMU_R_SUCCESS) {
            if (stop) {
                first = result;
                goto cleanup;
            }
            if (first == OMU_R_SUCCESS) first = result;
        }
        result = dns_rbtnodechain_next(&chain, nullptr, nullptr);
    }
    if (result == OMU_R_NOMORE) result = OMU_R_SUCCESS;
cleanup:
    dns_rbtnodechain_invalidate(&chain);
    if (sub != nullptr) *sub = first;
    return stop && first != OMU_R_SUCCESS ? first : result;
}

omu_boolean_t dns_zonekey_iszonekey(dns_rdata_t *keyrdata) {
    REQUIRE(keyrdata != nullptr);
    omu_uint16_t flags;
    omu_uint8_t protocol;
    if (keyrdata->type == dns_rdatatype_key) {
        dns_rdata_key_t key;
        if (dns_rdata_tostruct(keyrdata, &key, nullptr) != OMU_R_SUCCESS) return false;
        flags = key.flags;
        protocol = key.protocol;
    } else {
        dns_rdata_dnskey_t key;
        if (dns_rdata_tostruct(keyrdata, &key, nullptr) != OMU_R_SUCCESS) return false;
        flags = key.flags;
        protocol = key.protocol;
    }
    if ((flags & 0x8000) != 0) return false;
    if ((flags & 0x0300) != 0x0100) return false;
    return protocol == 3 || protocol == 255;
}
