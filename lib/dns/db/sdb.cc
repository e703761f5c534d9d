// Simple-database drivers as zone databases: registration, the put calls
// through which a driver hands over records (checked before they are
// kept), the zone search over nodes built from the driver's answers, and
// the node and rdataset iterators.
#include <dns/callbacks.h>
#include <dns/compress.h>
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/sdb.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/lex.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/mutex.h>
#include <omu/util.h>

#include <cstdio>
#include <cstring>

#include "db/sdb_p.h"

namespace {

// Tests both the general database magic and this implementation's own, so a zone database of
// another kind is refused before its memory is read as a dns_sdb_t. The argument is evaluated up
// to three times, so it must have no side effects.
#define VALID_SDB(sdb) \
    ((sdb) != nullptr && (sdb)->common.magic == DNS_DB_MAGIC && (sdb)->common.impmagic == SDB_MAGIC)
#define VALID_SDBLOOKUP(l) OMU_MAGIC_VALID(l, SDBLOOKUP_MAGIC)
// A lookup handle and a node are one object seen from two sides: findnode passes the new node to
// the driver as the handle for its put calls, so one magic number covers both.
#define VALID_SDBNODE(n) VALID_SDBLOOKUP(n)

// The flags a driver may register with; dns_sdb_register asserts that no other bit is set.
constexpr unsigned int VALIDFLAGS =
    DNS_SDBFLAG_OWNERRELATIVE | DNS_SDBFLAG_RDATARELATIVE | DNS_SDBFLAG_CONCURRENT;

// The single version of every such database.
int dummy;

// Works because the dns_db_t part lies at the start of dns_sdb_t. Nothing is checked here, so
// callers apply VALID_SDB to the result, which also catches a null pointer.
dns_sdb_t *tosdb(dns_db_t *db) {
    return reinterpret_cast<dns_sdb_t *>(db);
}

// Every call into the driver goes through this guard: it holds the
// registration's lock unless the driver copes with concurrent calls.
class DriverCall {
   public:
    // The lock belongs to the registration and not to the zone, so without the concurrent flag two
    // zones of one driver also wait for each other. It stays held through the driver's whole
    // method, including the put calls made from inside it, and those therefore must not take it
    // again.
    explicit DriverCall(dns_sdbimplementation_t *imp)
        : lock_((imp->flags & DNS_SDBFLAG_CONCURRENT) == 0 ? &imp->driverlock : nullptr) {
        if (lock_ != nullptr) LOCK(lock_);
    }
    ~DriverCall() {
        if (lock_ != nullptr) UNLOCK(lock_);
    }
    // A copy would unlock the same mutex a second time when it is destroyed.
    DriverCall(const DriverCall &) = delete;
    DriverCall &operator=(const DriverCall &) = delete;

   private:
    omu_mutex_t *lock_;
};

// Must be called while the caller still holds the database, since the zone text is read from it.
void logfailure(dns_sdb_t *sdb, const char *what, omu_result_t result) {
    omu_log_write(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_SDB, OMU_LOG_ERROR,
                  "zone '%s': driver %s failed: %s", sdb->zone, what, omu_result_totext(result));
}

// ---- The database's methods, declared for the tables ----

void attach(dns_db_t *source, dns_db_t **targetp);
void detach(dns_db_t **dbp);
void attachnode(dns_db_t *db, dns_dbnode_t *source, dns_dbnode_t **targetp);
void detachnode(dns_db_t *db, dns_dbnode_t **targetp);

// ---- Rdatasets over a node's rdatalists ----

void rds_disassociate(dns_rdataset_t *rdataset) {
    // private5 carries the node reference that list_tordataset or rds_clone put there. It is what
    // keeps the records alive while the rdataset is in use, and this is where it is given back.
    auto *node = static_cast<dns_sdbnode_t *>(rdataset->private5);
    INSIST(VALID_SDBNODE(node));
    // detachnode clears the pointer it is given, so it works on a local copy.
    dns_dbnode_t *dbnode = node;
    detachnode(&node->sdb->common, &dbnode);
    omu__rdatalist_disassociate(rdataset);
}

void rds_clone(dns_rdataset_t *source, dns_rdataset_t *target) {
    auto *node = static_cast<dns_sdbnode_t *>(source->private5);
    INSIST(VALID_SDBNODE(node));
    omu__rdatalist_clone(source, target);
    // Each of the two handles holds its own node reference.
    dns_dbnode_t *copy = nullptr;
    attachnode(&node->sdb->common, node, &copy);
    target->private5 = copy;
}

// Filled by position, so the order must follow dns_rdatasetmethods_t. Only disassociate and clone
// differ from the plain rdatalist methods, because those two have to keep the node's reference
// count right.
dns_rdatasetmethods_t rdataset_methods = {
    rds_disassociate,
    omu__rdatalist_first,
    omu__rdatalist_next,
    omu__rdatalist_current,
    rds_clone,
    omu__rdatalist_count,
    omu__rdatalist_addnoqname,
    omu__rdatalist_getnoqname,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Makes rdataset a view of one of the node's lists. Nothing is copied out of the list, so the
// rdataset takes its own node reference; without it destroynode could free the records while a
// caller still reads them.
void list_tordataset(dns_rdatalist_t *list, dns_db_t *db, dns_dbnode_t *node,
                     dns_rdataset_t *rdataset) {
    RUNTIME_CHECK(dns_rdatalist_tordataset(list, rdataset) == OMU_R_SUCCESS);
    // Replaces the table set by the rdatalist code, so that disassociating or cloning this
    // rdataset goes through the counting versions above.
    rdataset->methods = &rdataset_methods;
    dns_dbnode_t *ref = nullptr;
    attachnode(db, node, &ref);
    rdataset->private5 = ref;
}

// ---- Nodes ----

omu_result_t createnode(dns_sdb_t *sdb, dns_sdbnode_t **nodep) {
    // Makes an empty node with one reference, which belongs to the caller. The name stays null;
    // only getnode fills it in, as nodes made by findnode are used without one.
    omu_mem_t *mctx = sdb->common.mctx;
    auto *node = static_cast<dns_sdbnode_t *>(omu_mem_get(mctx, sizeof(dns_sdbnode_t)));
    if (node == nullptr) return OMU_R_NOMEMORY;
    memset(node, 0, sizeof(*node));
    node->sdb = nullptr;
    dns_db_t *dbref = nullptr;
    // Each node holds a reference on its database, so the database, its memory context and its
    // zone text outlive every node a caller still keeps.
    attach(&sdb->common, &dbref);
    node->sdb = tosdb(dbref);
    OMU_LIST_INIT(node->lists);
    OMU_LIST_INIT(node->buffers);
    OMU_LINK_INIT(node, link);
    node->name = nullptr;
    omu_result_t result = omu_mutex_init(&node->lock);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(mctx, node, sizeof(dns_sdbnode_t));
        detach(&dbref);
        return result;
    }
    // These callbacks are passed to the text parser each time putrr reads a record into this node.
    dns_rdatacallbacks_init(&node->callbacks);
    node->references = 1;
    node->failure = OMU_R_SUCCESS;
    // Set only once everything else is in place; the failure path above frees the node without
    // ever marking it valid.
    node->magic = SDBLOOKUP_MAGIC;
    *nodep = node;
    return OMU_R_SUCCESS;
}

// Frees a node that nobody else can reach: detachnode calls it when the count falls to zero, while
// findnode and getnode call it directly for a node they have not handed out yet.
void destroynode(dns_sdbnode_t *node) {
    dns_sdb_t *sdb = node->sdb;
    omu_mem_t *mctx = sdb->common.mctx;
    while (!OMU_LIST_EMPTY(node->lists)) {
        dns_rdatalist_t *list = OMU_LIST_HEAD(node->lists);
        while (!OMU_LIST_EMPTY(list->rdata)) {
            dns_rdata_t *rdata = OMU_LIST_HEAD(list->rdata);
            OMU_LIST_UNLINK(list->rdata, rdata, link);
            omu_mem_put(mctx, rdata, sizeof(dns_rdata_t));
        }
        OMU_LIST_UNLINK(node->lists, list, link);
        omu_mem_put(mctx, list, sizeof(dns_rdatalist_t));
    }
    // The record bytes live in these buffers while the rdata structures freed above only point
    // into them, so the buffers go after their users.
    while (!OMU_LIST_EMPTY(node->buffers)) {
        omu_buffer_t *b = OMU_LIST_HEAD(node->buffers);
        OMU_LIST_UNLINK(node->buffers, b, link);
        omu_buffer_free(&b);
    }
    // Null for nodes made by findnode, and for a node whose name getnode could not fill in.
    if (node->name != nullptr) {
        dns_name_free(node->name, mctx);
        omu_mem_put(mctx, node->name, sizeof(dns_name_t));
        node->name = nullptr;
    }
    DESTROYLOCK(&node->lock);
    node->magic = 0;
    omu_mem_put(mctx, node, sizeof(dns_sdbnode_t));
    // Dropping the database reference comes last: if it is the final one, detach runs destroy,
    // which frees the sdb and lets go of the memory context used in the lines above.
    dns_db_t *db = &sdb->common;
    detach(&db);
}

// Keeps the first failure of a put call in the lookup (and, during
// allnodes, the iterator): a driver that does not look at a put's result
// must not get a half-filled answer served as if it were complete.
omu_result_t remember(omu_result_t *failure, omu_result_t result) {
    // Later results never replace the first failure. A put that fails with DNS_R_BADTTL followed
    // by one that succeeds leaves DNS_R_BADTTL stored, while each put still returns its own result
    // to the driver.
    if (result != OMU_R_SUCCESS && *failure == OMU_R_SUCCESS) *failure = result;
    return result;
}

// Adds one record's wire form to the lookup. Unless the bytes come from
// our own text parser, they are read with the record reader first (no
// compression, bounded by rdlen), so that nothing malformed reaches a
// renderer or a later reader that trusts stored data.
omu_result_t addrdata(dns_sdblookup_t *lookup, dns_rdatatype_t typeval, dns_ttl_t ttl,
                      const unsigned char *rdatap, unsigned int rdlen, bool checked) {
    // Steps that can fail come before anything is linked into the lookup, so a failed put leaves
    // the records gathered so far as they were.
    dns_sdb_t *sdb = lookup->sdb;
    omu_mem_t *mctx = sdb->common.mctx;

    // A meta type (ANY, OPT, TSIG ...) never belongs to zone data, and an
    // rdataset of type ANY would be mistaken for a query of all types.
    if (typeval == 0 || dns_rdatatype_ismeta(typeval)) return DNS_R_METATYPE;
    // The length field of a record on the wire has 16 bits, so 65535 bytes is the most a record
    // can hold.
    if (rdlen > 65535) return OMU_R_RANGE;

    // A node keeps one list per type, found by walking the lists; records of the same type are
    // gathered in the same list.
    dns_rdatalist_t *list = OMU_LIST_HEAD(lookup->lists);
    while (list != nullptr && list->type != typeval) list = OMU_LIST_NEXT(list, link);
    // The first record of a type fixes the TTL for the whole set. An A record put with 300 and
    // then another with 600 makes the second put fail with DNS_R_BADTTL.
    if (list != nullptr && list->ttl != ttl) return DNS_R_BADTTL;

    omu_buffer_t *b = nullptr;
    omu_result_t result = omu_buffer_allocate(mctx, &b, rdlen);
    if (result != OMU_R_SUCCESS) return result;
    // Text that putrr has just parsed is already in wire form, so it is copied as it stands; bytes
    // handed over by a driver take the other branch.
    if (checked) {
        omu_buffer_putmem(b, rdatap, rdlen);
    } else {
        omu_buffer_t source;
        omu_buffer_init(&source, const_cast<unsigned char *>(rdatap), rdlen);
        omu_buffer_add(&source, rdlen);
        omu_buffer_setactive(&source, rdlen);
        dns_decompress_t dctx;
        dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
        // No rdata structure is wanted from this call, hence the null first argument; it checks
        // the bytes and writes the accepted form to b, from which the rdata is built further down.
        result = dns_rdata_fromwire(nullptr, sdb->common.rdclass, typeval, &source, &dctx, 0, b);
        dns_decompress_invalidate(&dctx);
        // Without pointers the record's form is as long as the bytes it
        // was read from, so running out of room means the data claimed
        // more than it holds.
        if (result == OMU_R_NOSPACE) result = OMU_R_UNEXPECTEDEND;
        if (result != OMU_R_SUCCESS) {
            omu_buffer_free(&b);
            return result;
        }
    }

    // Remembers whether the list was made by this call. Only then may the error path below free
    // it, since an older list is linked into the lookup and holds earlier records.
    bool newlist = false;
    if (list == nullptr) {
        list = static_cast<dns_rdatalist_t *>(omu_mem_get(mctx, sizeof(dns_rdatalist_t)));
        if (list == nullptr) {
            omu_buffer_free(&b);
            return OMU_R_NOMEMORY;
        }
        dns_rdatalist_init(list);
        list->rdclass = sdb->common.rdclass;
        list->type = typeval;
        list->covers = 0;
        list->ttl = ttl;
        newlist = true;
    }
    auto *rdata = static_cast<dns_rdata_t *>(omu_mem_get(mctx, sizeof(dns_rdata_t)));
    if (rdata == nullptr) {
        if (newlist) omu_mem_put(mctx, list, sizeof(dns_rdatalist_t));
        omu_buffer_free(&b);
        return OMU_R_NOMEMORY;
    }
    dns_rdata_init(rdata);
    omu_region_t r;
    // The rdata will point into b instead of owning a copy, so b must live as long as the node
    // does and is linked to it below.
    omu_buffer_usedregion(b, &r);
    dns_rdata_fromregion(rdata, list->rdclass, list->type, &r);
    // Linking starts here, after the last allocation, so no reader of the node can meet a list
    // without records.
    if (newlist) OMU_LIST_APPEND(lookup->lists, list, link);
    OMU_LIST_APPEND(list->rdata, rdata, link);
    OMU_LIST_APPEND(lookup->buffers, b, link);
    return OMU_R_SUCCESS;
}

// The first buffer size tried for record text of `length` characters.
unsigned int initial_size(size_t length) {
    // Picks the smallest power of two from 1024 to 32768 that is greater than the length: 1023
    // characters give 1024, 1024 give 2048, and 40000 go straight to the 65535 limit.
    for (unsigned int size = 1024; size <= 32768; size *= 2)
        if (size > length) return size;
    return 65535;
}

// Turns a record given as text into wire form in a scratch buffer and passes the result to
// addrdata as already checked. The scratch buffer grows on demand, because the final size is not
// known before the text has been parsed. Failures are only returned here; the public put calls
// record them.
omu_result_t putrr(dns_sdblookup_t *lookup, const char *type, dns_ttl_t ttl, const char *data) {
    dns_sdb_t *sdb = lookup->sdb;
    omu_mem_t *mctx = sdb->common.mctx;

    omu_textregion_t r;
    r.base = const_cast<char *>(type);
    r.length = static_cast<unsigned int>(strlen(type));
    dns_rdatatype_t typeval;
    omu_result_t result = dns_rdatatype_fromtext(&typeval, &r);
    if (result != OMU_R_SUCCESS) return result;

    dns_name_t *origin = (sdb->implementation->flags & DNS_SDBFLAG_RDATARELATIVE) != 0
                             ? &sdb->common.origin
                             : dns_rootname;

    omu_lex_t *lex = nullptr;
    result = omu_lex_create(mctx, 64, &lex);
    if (result != OMU_R_SUCCESS) return result;

    size_t datalen = strlen(data);
    // The buffer calls below take the length as an unsigned int, so a longer string would be cut
    // by the casts.
    if (datalen > 0xffffffffu) {
        omu_lex_destroy(&lex);
        return OMU_R_NOSPACE;
    }
    unsigned int size = initial_size(datalen);
    unsigned char *p = nullptr;
    omu_buffer_t rb;
    // Every pass opens the text again from its beginning, as the failed parse has used up part of
    // it. A pass that ends for any reason other than lack of room leaves the loop.
    for (;;) {
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<char *>(data), static_cast<unsigned int>(datalen));
        omu_buffer_add(&b, static_cast<unsigned int>(datalen));
        omu_buffer_setactive(&b, static_cast<unsigned int>(datalen));
        result = omu_lex_openbuffer(lex, &b);
        if (result != OMU_R_SUCCESS) break;
        // Doubling goes 1024, 2048 and so on up to 32768, then 65536, which is cut back here to
        // 65535. That is the largest record possible, so the pass made at this size is the last.
        if (size >= 65535) size = 65535;
        p = static_cast<unsigned char *>(omu_mem_get(mctx, size));
        if (p == nullptr) {
            result = OMU_R_NOMEMORY;
            break;
        }
        omu_buffer_init(&rb, p, size);
        result = dns_rdata_fromtext(nullptr, sdb->common.rdclass, typeval, lex, origin, 0, mctx,
                                    &rb, &lookup->callbacks);
        if (result == OMU_R_SUCCESS) {
            // The parser stops at the end of the first line; text on a
            // further line would be a second record silently dropped.
            omu_token_t token;
            for (;;) {
                // Line ends are asked for as tokens so that trailing newlines can be skipped; the
                // end of the text is the only other thing accepted after the record.
                result = omu_lex_gettoken(lex, OMU_LEXOPTION_EOL | OMU_LEXOPTION_EOF, &token);
                if (result != OMU_R_SUCCESS) break;
                if (token.type == omu_tokentype_eol) continue;
                if (token.type != omu_tokentype_eof) result = DNS_R_EXTRATOKEN;
                break;
            }
        }
        (void)omu_lex_close(lex);
        // Room can run out even though the first size exceeds the text length, for example when a
        // short relative name is completed with a long origin.
        if (result != OMU_R_NOSPACE || size >= 65535) break;
        // size must still be the amount that was allocated, so it is doubled only after the buffer
        // has been returned.
        omu_mem_put(mctx, p, size);
        p = nullptr;
        size *= 2;
    }
    if (result == OMU_R_SUCCESS)
        result =
            addrdata(lookup, typeval, ttl, static_cast<unsigned char *>(rb.base), rb.used, true);
    // addrdata has copied the bytes into a buffer of its own, so the scratch space goes back on
    // success and on failure alike. It is null if the text could not be opened or the allocation
    // failed.
    if (p != nullptr) omu_mem_put(mctx, p, size);
    omu_lex_destroy(&lex);
    return result;
}

// The iterator's node for the owner given as text (see dns_sdb_putnamedrr).
omu_result_t getnode(dns_sdballnodes_t *allnodes, const char *name, dns_sdbnode_t **nodep) {
    // Runs inside the driver's allnodes method, so the iterator is not yet visible to any other
    // caller and its list needs no lock.
    dns_sdb_t *sdb = tosdb(allnodes->common.db);
    omu_mem_t *mctx = sdb->common.mctx;
    dns_name_t *origin = (sdb->implementation->flags & DNS_SDBFLAG_RDATARELATIVE) != 0
                             ? &sdb->common.origin
                             : dns_rootname;
    dns_fixedname_t fabsolute;
    dns_name_t *absolute = dns_fixedname_initname(&fabsolute);
    omu_buffer_t b;
    size_t len = strlen(name);
    if (len > 0xffffffffu) return DNS_R_NAMETOOLONG;
    omu_buffer_init(&b, const_cast<char *>(name), static_cast<unsigned int>(len));
    omu_buffer_add(&b, static_cast<unsigned int>(len));
    // An owner without a final dot is completed with the origin chosen above, so the stored names
    // come from a full name whichever way the driver writes them.
    omu_result_t result = dns_name_fromtext(absolute, &b, origin, 0, nullptr);
    if (result != OMU_R_SUCCESS) return result;

    dns_name_t relname;
    dns_name_init(&relname, nullptr);
    dns_name_t *newname = absolute;
    if (allnodes->common.relative_names) {
        // Relative to the root: the root label goes.
        dns_name_getlabelsequence(absolute, 0, dns_name_countlabels(absolute) - 1, &relname);
        newname = &relname;
    }

    // Only the head, which is the node made last, is compared. Records handed over one after
    // another for the same owner share a node, while an owner that returns after a different one
    // gets a new node.
    dns_sdbnode_t *node = OMU_LIST_HEAD(allnodes->nodelist);
    if (node != nullptr && dns_name_equal(node->name, newname)) {
        *nodep = node;
        return OMU_R_SUCCESS;
    }
    // The reference made here becomes the iterator's own and is dropped by freeallnodes.
    result = createnode(sdb, &node);
    if (result != OMU_R_SUCCESS) return result;
    node->name = static_cast<dns_name_t *>(omu_mem_get(mctx, sizeof(dns_name_t)));
    if (node->name == nullptr) {
        destroynode(node);
        return OMU_R_NOMEMORY;
    }
    dns_name_init(node->name, nullptr);
    result = dns_name_dup(newname, mctx, node->name);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(mctx, node->name, sizeof(dns_name_t));
        // Cleared so that destroynode does not try to free a name that was never filled in.
        node->name = nullptr;
        destroynode(node);
        return result;
    }
    // Adding at the front keeps the newest node where the comparison above looks for it, and makes
    // the iterator run in the reverse of the order in which the driver first named the owners.
    OMU_LIST_PREPEND(allnodes->nodelist, node, link);
    // The origin is recognised by its absolute name, so that it comes
    // first with relative names too.
    if (allnodes->origin == nullptr && dns_name_equal(absolute, &sdb->common.origin))
        allnodes->origin = node;
    *nodep = node;
    return OMU_R_SUCCESS;
}

// ---- Database methods ----

void destroy(dns_sdb_t *sdb) {
    // Reached from detach when the last reference is gone. No node can be left at this point,
    // because each holds a database reference.
    dns_sdbimplementation_t *imp = sdb->implementation;
    omu_mem_t *mctx = sdb->common.mctx;
    // The driver's method is optional and runs first, while the zone text it is given and its own
    // data are still there.
    if (imp->methods->destroy != nullptr) {
        DriverCall call(imp);
        imp->methods->destroy(sdb->zone, imp->driverdata, &sdb->dbdata);
    }
    omu_mem_free(mctx, sdb->zone);
    DESTROYLOCK(&sdb->lock);
    sdb->common.magic = 0;
    sdb->common.impmagic = 0;
    dns_name_free(&sdb->common.origin, mctx);
    // Copied out because the structure that contains it is freed on the next line, before the
    // notification is sent.
    omu_ondestroy_t ondest = sdb->common.ondest;
    omu_mem_putanddetach(&sdb->common.mctx, sdb, sizeof(dns_sdb_t));
    omu_ondestroy_notify(&ondest, sdb);
}

void attach(dns_db_t *source, dns_db_t **targetp) {
    dns_sdb_t *sdb = tosdb(source);
    REQUIRE(VALID_SDB(sdb));
    LOCK(&sdb->lock);
    REQUIRE(sdb->references > 0);
    // The count also includes the references held by nodes and node iterators, not just those of
    // outside callers.
    sdb->references++;
    UNLOCK(&sdb->lock);
    *targetp = source;
}

void detach(dns_db_t **dbp) {
    dns_sdb_t *sdb = tosdb(*dbp);
    REQUIRE(VALID_SDB(sdb));
    *dbp = nullptr;
    LOCK(&sdb->lock);
    REQUIRE(sdb->references > 0);
    bool last = --sdb->references == 0;
    UNLOCK(&sdb->lock);
    // destroy runs after the lock is released, because it destroys that same lock and then may
    // wait for the driver's lock.
    if (last) destroy(sdb);
}

omu_result_t beginload(dns_db_t *, dns_addrdatasetfunc_t *, dns_dbload_t **) {
    return OMU_R_NOTIMPLEMENTED;
}

omu_result_t endload(dns_db_t *, dns_dbload_t **) {
    return OMU_R_NOTIMPLEMENTED;
}

omu_result_t dump(dns_db_t *, dns_dbversion_t *, const char *, dns_masterformat_t) {
    return OMU_R_NOTIMPLEMENTED;
}

// There is no version data: a version is just the address of dummy, which the other methods
// compare against, and it needs no counting or freeing.
void currentversion(dns_db_t *db, dns_dbversion_t **versionp) {
    REQUIRE(VALID_SDB(tosdb(db)));
    REQUIRE(versionp != nullptr && *versionp == nullptr);
    *versionp = &dummy;
}

omu_result_t newversion(dns_db_t *db, dns_dbversion_t **) {
    REQUIRE(VALID_SDB(tosdb(db)));
    return OMU_R_NOTIMPLEMENTED;
}

void attachversion(dns_db_t *db, dns_dbversion_t *source, dns_dbversion_t **targetp) {
    REQUIRE(VALID_SDB(tosdb(db)));
    REQUIRE(source == &dummy);
    REQUIRE(targetp != nullptr && *targetp == nullptr);
    *targetp = source;
}

void closeversion(dns_db_t *db, dns_dbversion_t **versionp, omu_boolean_t commit) {
    REQUIRE(VALID_SDB(tosdb(db)));
    REQUIRE(versionp != nullptr && *versionp == &dummy);
    // Nothing can be written through this database, so there is never anything to commit.
    REQUIRE(!commit);
    *versionp = nullptr;
}

// Asks the driver for one exact name and returns a node filled by its put calls, with one
// reference that the caller must detach. Every call makes a new node and asks again; nothing is
// shared between two searches for the same name.
omu_result_t findnode(dns_db_t *db, const dns_name_t *name, omu_boolean_t create,
                      dns_dbnode_t **nodep) {
    dns_sdb_t *sdb = tosdb(db);
    REQUIRE(VALID_SDB(sdb));
    REQUIRE(!create);
    REQUIRE(nodep != nullptr && *nodep == nullptr);
    dns_sdbimplementation_t *imp = sdb->implementation;

    char namestr[1024];
    omu_buffer_t b;
    // One byte is held back for the terminating zero, which is written after the name.
    omu_buffer_init(&b, namestr, sizeof(namestr) - 1);
    omu_result_t result;
    if ((imp->flags & DNS_SDBFLAG_OWNERRELATIVE) != 0) {
        // The leading labels are found by the difference of the label
        // counts, which means nothing for a name outside the zone.
        if (!dns_name_issubdomain(name, &db->origin)) return OMU_R_NOTFOUND;
        dns_name_t relname;
        dns_name_init(&relname, nullptr);
        dns_name_getlabelsequence(
            name, 0, dns_name_countlabels(name) - dns_name_countlabels(&db->origin), &relname);
        result = dns_name_totext(&relname, true, &b);
    } else {
        result = dns_name_totext(name, true, &b);
    }
    if (result != OMU_R_SUCCESS) return result;
    namestr[omu_buffer_usedlength(&b)] = '\0';

    dns_sdbnode_t *node = nullptr;
    result = createnode(sdb, &node);
    if (result != OMU_R_SUCCESS) return result;

    // The origin is special because a driver may supply its records through a separate authority
    // method.
    bool isorigin = dns_name_equal(name, &db->origin);
    {
        DriverCall call(imp);
        // The node doubles as the lookup handle; the driver's put calls add their records straight
        // to it.
        result = imp->methods->lookup(sdb->zone, namestr, sdb->dbdata, node);
    }
    // An unknown name normally ends the search, but at the origin the authority method may still
    // supply the records, so the node is kept for it.
    if (result != OMU_R_SUCCESS &&
        !(result == OMU_R_NOTFOUND && isorigin && imp->methods->authority != nullptr)) {
        if (result != OMU_R_NOTFOUND) logfailure(sdb, "lookup", result);
        destroynode(node);
        return result;
    }
    if (isorigin && imp->methods->authority != nullptr) {
        {
            // The driver's lock is taken afresh, so another thread's call into the driver may run
            // between lookup and authority.
            DriverCall call(imp);
            result = imp->methods->authority(sdb->zone, sdb->dbdata, node);
        }
        // Here even OMU_R_NOTFOUND is a failure, unlike in the lookup above.
        if (result != OMU_R_SUCCESS) {
            logfailure(sdb, "authority", result);
            destroynode(node);
            return result;
        }
    }
    // Checked last, so that a record refused in either method fails the search even when the
    // driver itself reported success.
    if (node->failure != OMU_R_SUCCESS) {
        result = node->failure;
        logfailure(sdb, "record data", result);
        destroynode(node);
        return result;
    }
    *nodep = node;
    return OMU_R_SUCCESS;
}

// Looks only at the records already in the node and does not call the driver. On success the
// rdataset holds its own reference on the node, and sigrdataset is left untouched in every case.
omu_result_t findrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                          dns_rdatatype_t type, dns_rdatatype_t covers, omu_stdtime_t now,
                          dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
    OMU_UNUSED(covers);
    OMU_UNUSED(now);
    OMU_UNUSED(sigrdataset);
    REQUIRE(VALID_SDB(tosdb(db)));
    REQUIRE(version == nullptr || version == &dummy);
    auto *sdbnode = static_cast<dns_sdbnode_t *>(node);
    REQUIRE(VALID_SDBNODE(sdbnode));
    // No signatures are kept here.
    if (type == dns_rdatatype_rrsig) return OMU_R_NOTIMPLEMENTED;
    for (dns_rdatalist_t *list = OMU_LIST_HEAD(sdbnode->lists); list != nullptr;
         list = OMU_LIST_NEXT(list, link)) {
        if (list->type == type) {
            list_tordataset(list, db, node, rdataset);
            return OMU_R_SUCCESS;
        }
    }
    return OMU_R_NOTFOUND;
}

// Walks from just below the origin down to the query name, one label at a time, so that a DNAME or
// a delegation higher up wins over data at the name itself. For a.b.example.com. in example.com.
// the label counts are 3 and 5: the origin is skipped, then b.example.com. and the full name are
// looked up.
omu_result_t find(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version,
                  dns_rdatatype_t type, unsigned int options, omu_stdtime_t now,
                  dns_dbnode_t **nodep, dns_name_t *foundname, dns_rdataset_t *rdataset,
                  dns_rdataset_t *sigrdataset) {
    dns_sdb_t *sdb = tosdb(db);
    REQUIRE(VALID_SDB(sdb));
    REQUIRE(nodep == nullptr || *nodep == nullptr);
    REQUIRE(version == nullptr || version == &dummy);
    OMU_UNUSED(now);

    if (!dns_name_issubdomain(name, &db->origin)) return DNS_R_NXDOMAIN;

    unsigned int olabels = dns_name_countlabels(&db->origin);
    unsigned int nlabels = dns_name_countlabels(name);

    dns_fixedname_t fxname;
    dns_name_t *xname = dns_fixedname_initname(&fxname);
    dns_rdataset_t xrdataset;
    // A caller may not want the records, but the search still needs somewhere to bind them; the
    // local one stands in and is released before returning.
    if (rdataset == nullptr) {
        dns_rdataset_init(&xrdataset);
        rdataset = &xrdataset;
    }

    dns_dbnode_t *node = nullptr;
    omu_result_t result = DNS_R_NXDOMAIN;
    for (unsigned int i = olabels; i <= nlabels; i++) {
        // The origin is looked up only when it is the query name.
        if (i == olabels && i != nlabels) continue;
        // Takes the last i labels of the query name. With five labels and i at 4, the sequence
        // starts at label 1 and leaves out only the first.
        dns_name_getlabelsequence(name, nlabels - i, i, xname);
        omu_result_t r = findnode(db, xname, false, &node);
        if (r == OMU_R_NOTFOUND) {
            // A name the driver does not know, such as an empty
            // non-terminal on the way down: step over it.
            result = DNS_R_NXDOMAIN;
            continue;
        }
        if (r != OMU_R_SUCCESS) {
            // Any other failure of the driver is passed up, so that the
            // query fails instead of being told the name does not exist.
            result = r;
            break;
        }
        // A DNAME redirects what lies below its owner and not the owner itself, so it is not
        // looked for at the query name.
        if (i < nlabels) {
            r = findrdataset(db, node, version, dns_rdatatype_dname, 0, now, rdataset, sigrdataset);
            if (r == OMU_R_SUCCESS) {
                result = DNS_R_DNAME;
                break;
            }
        }
        // NS records at the origin belong to the zone itself and do not mark a cut. With the glue
        // option set, the search goes past cuts to reach the addresses below them.
        if (i != olabels && (options & DNS_DBFIND_ALLOWGLUE) == 0) {
            r = findrdataset(db, node, version, dns_rdatatype_ns, 0, now, rdataset, sigrdataset);
            if (r == OMU_R_SUCCESS) {
                // For an ANY query exactly at the cut, the result is reported through the node
                // alone, so the NS set bound above is released again.
                if (i == nlabels && type == dns_rdatatype_any) {
                    result = DNS_R_ZONECUT;
                    dns_rdataset_disassociate(rdataset);
                    if (sigrdataset != nullptr && dns_rdataset_isassociated(sigrdataset))
                        dns_rdataset_disassociate(sigrdataset);
                } else {
                    result = DNS_R_DELEGATION;
                }
                break;
            }
        }
        if (i < nlabels) {
            // Also sets node back to null, which findnode requires on the next round.
            detachnode(db, &node);
            continue;
        }
        // The caller gets the node and can list its types; no single rdataset is bound for ANY.
        if (type == dns_rdatatype_any) {
            result = OMU_R_SUCCESS;
            break;
        }
        r = findrdataset(db, node, version, type, 0, now, rdataset, sigrdataset);
        if (r == OMU_R_SUCCESS) {
            result = OMU_R_SUCCESS;
            break;
        }
        // An alias answers for any other type at its name. When CNAME itself was asked for, the
        // search just above has already failed to find it.
        if (type != dns_rdatatype_cname) {
            r = findrdataset(db, node, version, dns_rdatatype_cname, 0, now, rdataset, sigrdataset);
            if (r == OMU_R_SUCCESS) {
                result = DNS_R_CNAME;
                break;
            }
        }
        result = DNS_R_NXRRSET;
        break;
    }

    // The local rdataset is about to go out of scope and holds a node reference, which would
    // otherwise never be dropped.
    if (rdataset == &xrdataset && dns_rdataset_isassociated(rdataset))
        dns_rdataset_disassociate(rdataset);

    // After DNS_R_NXDOMAIN the loop has run to its end, so xname is the full query name; after a
    // hit it is the name of the node found. When the driver failed there is neither, and foundname
    // is left alone.
    if (foundname != nullptr &&
        (result == OMU_R_SUCCESS || node != nullptr || result == DNS_R_NXDOMAIN)) {
        omu_result_t r = dns_name_copy(xname, foundname, nullptr);
        if (r != OMU_R_SUCCESS) {
            if (node != nullptr) detachnode(db, &node);
            if (dns_rdataset_isassociated(rdataset)) dns_rdataset_disassociate(rdataset);
            return DNS_R_BADDB;
        }
    }
    // The loop's node reference passes to the caller if one was asked for; otherwise it is dropped
    // here. A caller that wants the node gets null when none was found.
    if (nodep != nullptr)
        *nodep = node;
    else if (node != nullptr)
        detachnode(db, &node);
    return result;
}

// Adds a reference for a further holder. The target must be null beforehand, so that a reference
// already stored there is not overwritten and lost.
void attachnode(dns_db_t *db, dns_dbnode_t *source, dns_dbnode_t **targetp) {
    OMU_UNUSED(db);
    auto *node = static_cast<dns_sdbnode_t *>(source);
    REQUIRE(VALID_SDBNODE(node));
    REQUIRE(targetp != nullptr && *targetp == nullptr);
    LOCK(&node->lock);
    INSIST(node->references > 0);
    node->references++;
    // Catches the counter wrapping round to zero, which would let the node be freed while it is in
    // use.
    INSIST(node->references != 0);
    UNLOCK(&node->lock);
    *targetp = source;
}

void detachnode(dns_db_t *db, dns_dbnode_t **targetp) {
    OMU_UNUSED(db);
    REQUIRE(targetp != nullptr);
    auto *node = static_cast<dns_sdbnode_t *>(*targetp);
    REQUIRE(VALID_SDBNODE(node));
    *targetp = nullptr;
    LOCK(&node->lock);
    INSIST(node->references > 0);
    // The decision is taken under the lock, so only one of several threads detaching together sees
    // the count reach zero and frees the node.
    bool last = --node->references == 0;
    UNLOCK(&node->lock);
    if (last) destroynode(node);
}

omu_result_t expirenode(dns_db_t *, dns_dbnode_t *, omu_stdtime_t) {
    // Nothing here expires; only caches are asked to.
    INSIST(false);
    return OMU_R_NOTIMPLEMENTED;
}

void printnode(dns_db_t *, dns_dbnode_t *, FILE *) {}

// ---- Node iterator ----

void dbiterator_destroy(dns_dbiterator_t **iteratorp);
omu_result_t dbiterator_first(dns_dbiterator_t *iterator);
omu_result_t dbiterator_last(dns_dbiterator_t *iterator);
omu_result_t dbiterator_seek(dns_dbiterator_t *iterator, const dns_name_t *name);
omu_result_t dbiterator_prev(dns_dbiterator_t *iterator);
omu_result_t dbiterator_next(dns_dbiterator_t *iterator);
omu_result_t dbiterator_current(dns_dbiterator_t *iterator, dns_dbnode_t **nodep, dns_name_t *name);
omu_result_t dbiterator_pause(dns_dbiterator_t *iterator);
omu_result_t dbiterator_origin(dns_dbiterator_t *iterator, dns_name_t *name);

dns_dbiteratormethods_t dbiterator_methods = {
    dbiterator_destroy, dbiterator_first,   dbiterator_last,  dbiterator_seek,   dbiterator_prev,
    dbiterator_next,    dbiterator_current, dbiterator_pause, dbiterator_origin,
};

dns_sdballnodes_t *toallnodes(dns_dbiterator_t *iterator) {
    return reinterpret_cast<dns_sdballnodes_t *>(iterator);
}

void freeallnodes(dns_sdballnodes_t *allnodes) {
    // Kept aside because the iterator that holds this reference is freed before the reference is
    // dropped.
    dns_db_t *db = allnodes->common.db;
    // Only the iterator's own reference on each node is dropped: a node a
    // caller still holds (from dbiterator_current) lives on until that
    // caller lets it go.
    while (!OMU_LIST_EMPTY(allnodes->nodelist)) {
        dns_sdbnode_t *node = OMU_LIST_HEAD(allnodes->nodelist);
        OMU_LIST_UNLINK(allnodes->nodelist, node, link);
        dns_dbnode_t *dbnode = node;
        detachnode(db, &dbnode);
    }
    allnodes->common.magic = 0;
    omu_mem_t *mctx = db->mctx;
    omu_mem_put(mctx, allnodes, sizeof(dns_sdballnodes_t));
    // Last, since the memory context used just above belongs to the database and this may be its
    // final reference.
    detach(&db);
}

// The driver lists the whole zone during this call, and the iterator then moves over the nodes
// gathered here without asking the driver again. Later changes in the driver's data do not show in
// it.
omu_result_t createiterator(dns_db_t *db, unsigned int options, dns_dbiterator_t **iteratorp) {
    dns_sdb_t *sdb = tosdb(db);
    REQUIRE(VALID_SDB(sdb));
    REQUIRE(iteratorp != nullptr && *iteratorp == nullptr);
    dns_sdbimplementation_t *imp = sdb->implementation;

    if (imp->methods->allnodes == nullptr) return OMU_R_NOTIMPLEMENTED;
    if ((options & (DNS_DB_NSEC3ONLY | DNS_DB_NONSEC3)) != 0) return OMU_R_NOTIMPLEMENTED;

    auto *allnodes =
        static_cast<dns_sdballnodes_t *>(omu_mem_get(db->mctx, sizeof(dns_sdballnodes_t)));
    if (allnodes == nullptr) return OMU_R_NOMEMORY;
    memset(allnodes, 0, sizeof(*allnodes));
    allnodes->common.methods = &dbiterator_methods;
    allnodes->common.db = nullptr;
    attach(db, &allnodes->common.db);
    allnodes->common.relative_names = (options & DNS_DB_RELATIVENAMES) != 0;
    allnodes->common.cleaning = false;
    // Must be set before the driver is called, because the named put calls refuse an iterator
    // without it.
    allnodes->common.magic = DNS_DBITERATOR_MAGIC;
    OMU_LIST_INIT(allnodes->nodelist);
    allnodes->current = nullptr;
    allnodes->origin = nullptr;
    allnodes->failure = OMU_R_SUCCESS;

    omu_result_t result;
    {
        DriverCall call(imp);
        result = imp->methods->allnodes(sdb->zone, sdb->dbdata, allnodes);
    }
    // A listing with a record the driver could not hand over is incomplete;
    // a transfer or dump of it would be wrong, so it fails as a whole.
    if (result == OMU_R_SUCCESS) result = allnodes->failure;
    if (result != OMU_R_SUCCESS) {
        logfailure(sdb, "allnodes", result);
        // Also frees the nodes gathered before the failure, so no partial listing is left behind.
        freeallnodes(allnodes);
        return result;
    }
    // If the driver names the origin, then a, then b, adding at the front leaves b, a, origin;
    // this step turns that into origin, b, a. A driver that never names the origin leaves the list
    // as it is.
    if (allnodes->origin != nullptr) {
        OMU_LIST_UNLINK(allnodes->nodelist, allnodes->origin, link);
        OMU_LIST_PREPEND(allnodes->nodelist, allnodes->origin, link);
    }
    *iteratorp = &allnodes->common;
    return OMU_R_SUCCESS;
}

void dbiterator_destroy(dns_dbiterator_t **iteratorp) {
    REQUIRE(iteratorp != nullptr);
    dns_sdballnodes_t *allnodes = toallnodes(*iteratorp);
    REQUIRE(DNS_DBITERATOR_VALID(&allnodes->common));
    *iteratorp = nullptr;
    freeallnodes(allnodes);
}

// Leaves the cursor null for an empty listing, in which case dbiterator_current must not be
// called.
omu_result_t dbiterator_first(dns_dbiterator_t *iterator) {
    dns_sdballnodes_t *allnodes = toallnodes(iterator);
    allnodes->current = OMU_LIST_HEAD(allnodes->nodelist);
    return allnodes->current == nullptr ? OMU_R_NOMORE : OMU_R_SUCCESS;
}

omu_result_t dbiterator_last(dns_dbiterator_t *iterator) {
    dns_sdballnodes_t *allnodes = toallnodes(iterator);
    allnodes->current = OMU_LIST_TAIL(allnodes->nodelist);
    return allnodes->current == nullptr ? OMU_R_NOMORE : OMU_R_SUCCESS;
}

// Compares with the names as stored, so for an iterator made with relative names the caller must
// pass a name without the root label. On failure the cursor is lost, and not left where it was.
omu_result_t dbiterator_seek(dns_dbiterator_t *iterator, const dns_name_t *name) {
    dns_sdballnodes_t *allnodes = toallnodes(iterator);
    for (dns_sdbnode_t *node = OMU_LIST_HEAD(allnodes->nodelist); node != nullptr;
         node = OMU_LIST_NEXT(node, link)) {
        if (dns_name_equal(node->name, name)) {
            allnodes->current = node;
            return OMU_R_SUCCESS;
        }
    }
    allnodes->current = nullptr;
    return OMU_R_NOTFOUND;
}

// Stepping off either end clears the cursor. From then on both prev and next return OMU_R_NOMORE
// until first, last or a successful seek sets it again.
omu_result_t dbiterator_prev(dns_dbiterator_t *iterator) {
    dns_sdballnodes_t *allnodes = toallnodes(iterator);
    if (allnodes->current == nullptr) return OMU_R_NOMORE;
    allnodes->current = OMU_LIST_PREV(allnodes->current, link);
    return allnodes->current == nullptr ? OMU_R_NOMORE : OMU_R_SUCCESS;
}

omu_result_t dbiterator_next(dns_dbiterator_t *iterator) {
    dns_sdballnodes_t *allnodes = toallnodes(iterator);
    if (allnodes->current == nullptr) return OMU_R_NOMORE;
    allnodes->current = OMU_LIST_NEXT(allnodes->current, link);
    return allnodes->current == nullptr ? OMU_R_NOMORE : OMU_R_SUCCESS;
}

omu_result_t dbiterator_current(dns_dbiterator_t *iterator, dns_dbnode_t **nodep,
                                dns_name_t *name) {
    dns_sdballnodes_t *allnodes = toallnodes(iterator);
    // No cursor (before the first move, past either end, after a failed
    // seek) is a caller's error.
    REQUIRE(allnodes->current != nullptr);
    // The caller gets a reference of its own and must detach it; the node then stays usable even
    // after the iterator has been destroyed.
    attachnode(iterator->db, allnodes->current, nodep);
    if (name != nullptr) return dns_name_copy(allnodes->current->name, name, nullptr);
    return OMU_R_SUCCESS;
}

// Nothing to release: no lock is held between two calls of the iterator.
omu_result_t dbiterator_pause(dns_dbiterator_t *) {
    return OMU_R_SUCCESS;
}

// Relative names from this iterator lack only the root label, as getnode cuts them, so the name
// they are relative to is the root and not the zone's origin.
omu_result_t dbiterator_origin(dns_dbiterator_t *, dns_name_t *name) {
    return dns_name_copy(dns_rootname, name, nullptr);
}

// ---- Rdataset iterator ----

struct sdb_rdatasetiter {
    // Must stay the first member, since the iterator pointers given to callers are cast back to
    // this structure.
    dns_rdatasetiter_t common;
    // Points into the node's own lists, which the node reference taken in allrdatasets keeps
    // alive.
    dns_rdatalist_t *current;
};

void rdatasetiter_destroy(dns_rdatasetiter_t **iteratorp) {
    auto *it = reinterpret_cast<sdb_rdatasetiter *>(*iteratorp);
    dns_db_t *db = it->common.db;
    dns_dbnode_t *node = it->common.node;
    detachnode(db, &node);
    it->common.magic = 0;
    // The memory context is read through the database after the node has been let go, so the
    // caller must still hold the database here.
    omu_mem_put(db->mctx, it, sizeof(sdb_rdatasetiter));
    *iteratorp = nullptr;
}

// Reads the node's lists without taking its lock: records are added only while the driver is being
// called, before the node is handed out.
omu_result_t rdatasetiter_first(dns_rdatasetiter_t *iterator) {
    auto *it = reinterpret_cast<sdb_rdatasetiter *>(iterator);
    auto *node = static_cast<dns_sdbnode_t *>(iterator->node);
    it->current = OMU_LIST_HEAD(node->lists);
    return it->current == nullptr ? OMU_R_NOMORE : OMU_R_SUCCESS;
}

omu_result_t rdatasetiter_next(dns_rdatasetiter_t *iterator) {
    auto *it = reinterpret_cast<sdb_rdatasetiter *>(iterator);
    if (it->current == nullptr) return OMU_R_NOMORE;
    it->current = OMU_LIST_NEXT(it->current, link);
    return it->current == nullptr ? OMU_R_NOMORE : OMU_R_SUCCESS;
}

void rdatasetiter_current(dns_rdatasetiter_t *iterator, dns_rdataset_t *rdataset) {
    auto *it = reinterpret_cast<sdb_rdatasetiter *>(iterator);
    REQUIRE(it->current != nullptr);
    // The rdataset takes its own node reference, so it may outlive the iterator.
    list_tordataset(it->current, iterator->db, iterator->node, rdataset);
}

dns_rdatasetitermethods_t rdatasetiter_methods = {
    rdatasetiter_destroy,
    rdatasetiter_first,
    rdatasetiter_next,
    rdatasetiter_current,
};

omu_result_t allrdatasets(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                          omu_stdtime_t now, dns_rdatasetiter_t **iteratorp) {
    REQUIRE(VALID_SDB(tosdb(db)));
    REQUIRE(version == nullptr || version == &dummy);
    REQUIRE(iteratorp != nullptr && *iteratorp == nullptr);
    auto *it = static_cast<sdb_rdatasetiter *>(omu_mem_get(db->mctx, sizeof(sdb_rdatasetiter)));
    if (it == nullptr) return OMU_R_NOMEMORY;
    memset(it, 0, sizeof(*it));
    it->common.magic = DNS_RDATASETITER_MAGIC;
    it->common.methods = &rdatasetiter_methods;
    // Stored without taking a reference, so the caller must keep the database attached for as long
    // as the iterator exists.
    it->common.db = db;
    it->common.node = nullptr;
    // The slot has to be null first, because attachnode insists on an empty target.
    attachnode(db, node, &it->common.node);
    it->common.version = version;
    it->common.now = now;
    it->current = nullptr;
    *iteratorp = &it->common;
    return OMU_R_SUCCESS;
}

omu_result_t addrdataset(dns_db_t *, dns_dbnode_t *, dns_dbversion_t *, omu_stdtime_t,
                         dns_rdataset_t *, unsigned int, dns_rdataset_t *) {
    return OMU_R_NOTIMPLEMENTED;
}

omu_result_t subtractrdataset(dns_db_t *, dns_dbnode_t *, dns_dbversion_t *, dns_rdataset_t *,
                              unsigned int, dns_rdataset_t *) {
    return OMU_R_NOTIMPLEMENTED;
}

omu_result_t deleterdataset(dns_db_t *, dns_dbnode_t *, dns_dbversion_t *, dns_rdatatype_t,
                            dns_rdatatype_t) {
    return OMU_R_NOTIMPLEMENTED;
}

omu_result_t findzonecut(dns_db_t *, const dns_name_t *, unsigned int, omu_stdtime_t,
                         dns_dbnode_t **, dns_name_t *, dns_rdataset_t *, dns_rdataset_t *) {
    return OMU_R_NOTIMPLEMENTED;
}

omu_boolean_t issecure(dns_db_t *) {
    return false;
}

// The driver is not asked for a count, so zero says nothing about how many names the zone has.
unsigned int nodecount(dns_db_t *) {
    return 0;
}

omu_boolean_t ispersistent(dns_db_t *) {
    return true;
}

void overmem(dns_db_t *, omu_boolean_t) {}

void settask(dns_db_t *, omu_task_t *) {}

// Filled by position: the order must match dns_dbmethods_t exactly, and a new method there needs
// an entry in the same place here.
dns_dbmethods_t sdb_methods = {
    attach,       detach,        beginload,        endload,        dump,           currentversion,
    newversion,   attachversion, closeversion,     findnode,       find,           findzonecut,
    attachnode,   detachnode,    expirenode,       printnode,      createiterator, findrdataset,
    allrdatasets, addrdataset,   subtractrdataset, deleterdataset, issecure,       nodecount,
    ispersistent, overmem,       settask,
    nullptr,  // getoriginnode
    nullptr,  // transfernode
    nullptr,  // getnsec3parameters
    nullptr,  // findnsec3node
    nullptr,  // setsigningtime
    nullptr,  // getsigningtime
    nullptr,  // resigned
    nullptr,  // isdnssec
    nullptr,  // getrrsetstats
};

}  // namespace

// ---- Registration ----

omu_result_t dns_sdb_register(const char *drivername, const dns_sdbmethods_t *methods,
                              void *driverdata, unsigned int flags, omu_mem_t *mctx,
                              dns_sdbimplementation_t **sdbimp) {
    REQUIRE(drivername != nullptr);
    REQUIRE(methods != nullptr);
    // lookup is the one method a driver must have; create, destroy, authority and allnodes are
    // each tested for null before use.
    REQUIRE(methods->lookup != nullptr);
    REQUIRE(mctx != nullptr);
    REQUIRE(sdbimp != nullptr && *sdbimp == nullptr);
    REQUIRE((flags & ~VALIDFLAGS) == 0);

    auto *imp =
        static_cast<dns_sdbimplementation_t *>(omu_mem_get(mctx, sizeof(dns_sdbimplementation_t)));
    if (imp == nullptr) return OMU_R_NOMEMORY;
    memset(imp, 0, sizeof(*imp));
    // Only the pointers are kept, so the method table and the driver's data must stay valid until
    // the driver is unregistered.
    imp->methods = methods;
    imp->driverdata = driverdata;
    imp->flags = flags;
    imp->mctx = nullptr;
    omu_mem_attach(mctx, &imp->mctx);
    omu_result_t result = omu_mutex_init(&imp->driverlock);
    if (result != OMU_R_SUCCESS) {
        omu_mem_putanddetach(&imp->mctx, imp, sizeof(dns_sdbimplementation_t));
        return result;
    }
    imp->dbimp = nullptr;
    // Done last, with the lock already working, because from here on a database can be created
    // under this name. imp is passed along and comes back to dns_sdb_create as driverarg.
    result = dns_db_register(drivername, dns_sdb_create, imp, mctx, &imp->dbimp);
    if (result != OMU_R_SUCCESS) {
        DESTROYLOCK(&imp->driverlock);
        omu_mem_putanddetach(&imp->mctx, imp, sizeof(dns_sdbimplementation_t));
        return result;
    }
    *sdbimp = imp;
    return OMU_R_SUCCESS;
}

// Databases keep a plain pointer to the registration, with no count of them, so all databases of
// this driver must be gone before this is called.
void dns_sdb_unregister(dns_sdbimplementation_t **sdbimp) {
    REQUIRE(sdbimp != nullptr && *sdbimp != nullptr);
    dns_sdbimplementation_t *imp = *sdbimp;
    // The name goes first, so that no new database can be created with a registration that is
    // being taken apart.
    dns_db_unregister(&imp->dbimp);
    DESTROYLOCK(&imp->driverlock);
    omu_mem_putanddetach(&imp->mctx, imp, sizeof(dns_sdbimplementation_t));
    *sdbimp = nullptr;
}

// ---- Put calls ----

omu_result_t dns_sdb_putrdata(dns_sdblookup_t *lookup, dns_rdatatype_t type, dns_ttl_t ttl,
                              const unsigned char *rdatap, unsigned int rdlen) {
    REQUIRE(VALID_SDBLOOKUP(lookup));
    REQUIRE(rdatap != nullptr || rdlen == 0);
    // Passes false so that the driver's bytes are read through the record parser before they are
    // stored.
    return remember(&lookup->failure, addrdata(lookup, type, ttl, rdatap, rdlen, false));
}

// For use from within lookup or authority. The failure is kept in the node, where findnode looks
// for it once the driver has returned.
omu_result_t dns_sdb_putrr(dns_sdblookup_t *lookup, const char *type, dns_ttl_t ttl,
                           const char *data) {
    REQUIRE(VALID_SDBLOOKUP(lookup));
    REQUIRE(type != nullptr);
    REQUIRE(data != nullptr);
    return remember(&lookup->failure, putrr(lookup, type, ttl, data));
}

// Calls putrr directly and not dns_sdb_putrr, so a failure is stored in the iterator, which is the
// place createiterator checks.
omu_result_t dns_sdb_putnamedrr(dns_sdballnodes_t *allnodes, const char *name, const char *type,
                                dns_ttl_t ttl, const char *data) {
    REQUIRE(allnodes != nullptr && DNS_DBITERATOR_VALID(&allnodes->common));
    REQUIRE(name != nullptr);
    REQUIRE(type != nullptr);
    REQUIRE(data != nullptr);
    dns_sdbnode_t *node = nullptr;
    omu_result_t result = getnode(allnodes, name, &node);
    if (result == OMU_R_SUCCESS) result = putrr(node, type, ttl, data);
    return remember(&allnodes->failure, result);
}

// The counterpart of dns_sdb_putnamedrr for data already in wire form. The bytes may be null only
// when the length is zero.
omu_result_t dns_sdb_putnamedrdata(dns_sdballnodes_t *allnodes, const char *name,
                                   dns_rdatatype_t type, dns_ttl_t ttl, const void *rdata,
                                   unsigned int rdlen) {
    REQUIRE(allnodes != nullptr && DNS_DBITERATOR_VALID(&allnodes->common));
    REQUIRE(name != nullptr);
    REQUIRE(rdata != nullptr || rdlen == 0);
    dns_sdbnode_t *node = nullptr;
    omu_result_t result = getnode(allnodes, name, &node);
    if (result == OMU_R_SUCCESS)
        result = addrdata(node, type, ttl, static_cast<const unsigned char *>(rdata), rdlen, false);
    return remember(&allnodes->failure, result);
}

// Builds the SOA record as text and sends it through dns_sdb_putrr, so both names are completed
// under the same rule as any others in record text.
omu_result_t dns_sdb_putsoa(dns_sdblookup_t *lookup, const char *mname, const char *rname,
                            omu_uint32_t serial) {
    REQUIRE(VALID_SDBLOOKUP(lookup));
    REQUIRE(mname != nullptr);
    REQUIRE(rname != nullptr);
    char str[2108];
    // After the serial come refresh, retry, expire and minimum: 8 hours, 2 hours, 7 days and 1 day
    // in seconds. The driver chooses only the two names and the serial.
    int n = snprintf(str, sizeof(str), "%s %s %u %u %u %u %u", mname, rname, serial, 28800u, 7200u,
                     604800u, 86400u);
    // snprintf returns the length the full text would need, so a value equal to or above the
    // buffer size means it was cut. The record is then refused, and the failure stored, because
    // the put call that would store it is not reached.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(str))
        return remember(&lookup->failure, OMU_R_NOSPACE);
    return dns_sdb_putrr(lookup, "SOA", 86400, str);
}

// ---- Creation ----

omu_result_t dns_sdb_create(omu_mem_t *mctx, const dns_name_t *origin, dns_dbtype_t type,
                            dns_rdataclass_t rdclass, unsigned int argc, char *argv[],
                            void *driverarg, dns_db_t **dbp) {
    REQUIRE(mctx != nullptr);
    REQUIRE(DNS_NAME_VALID(origin));
    REQUIRE(driverarg != nullptr);
    REQUIRE(dbp != nullptr && *dbp == nullptr);
    auto *imp = static_cast<dns_sdbimplementation_t *>(driverarg);

    // Only whole zones can be served this way; a request for any other kind of database, such as a
    // cache, is turned down before anything is allocated.
    if (type != dns_dbtype_zone) return OMU_R_NOTIMPLEMENTED;

    auto *sdb = static_cast<dns_sdb_t *>(omu_mem_get(mctx, sizeof(dns_sdb_t)));
    if (sdb == nullptr) return OMU_R_NOMEMORY;
    memset(sdb, 0, sizeof(*sdb));
    dns_name_init(&sdb->common.origin, nullptr);
    sdb->common.attributes = 0;
    sdb->common.methods = &sdb_methods;
    sdb->common.rdclass = rdclass;
    sdb->implementation = imp;
    sdb->common.mctx = nullptr;
    omu_mem_attach(mctx, &sdb->common.mctx);

    omu_result_t result = omu_mutex_init(&sdb->lock);
    if (result != OMU_R_SUCCESS) goto free_sdb;
    result = dns_name_dupwithoffsets(origin, mctx, &sdb->common.origin);
    if (result != OMU_R_SUCCESS) goto destroy_lock;
    {
        char zonestr[1024];
        omu_buffer_t b;
        // As in findnode, the last byte is kept free for the terminating zero.
        omu_buffer_init(&b, zonestr, sizeof(zonestr) - 1);
        result = dns_name_totext(origin, true, &b);
        if (result != OMU_R_SUCCESS) goto free_origin;
        zonestr[omu_buffer_usedlength(&b)] = '\0';
        sdb->zone = omu_mem_strdup(mctx, zonestr);
        if (sdb->zone == nullptr) {
            result = OMU_R_NOMEMORY;
            goto free_origin;
        }
    }
    sdb->dbdata = nullptr;
    // Without a create method dbdata stays null and result is still the success of the name
    // conversion above.
    if (imp->methods->create != nullptr) {
        DriverCall call(imp);
        result = imp->methods->create(sdb->zone, argc, argv, imp->driverdata, &sdb->dbdata);
    }
    // When the driver's create fails, its destroy method is not called for this zone; only what
    // was set up here is undone.
    if (result != OMU_R_SUCCESS) goto free_zone;

    sdb->references = 1;
    omu_ondestroy_init(&sdb->common.ondest);
    // The magic numbers go in last, so attach and the other methods accept the database only once
    // it is complete.
    sdb->common.magic = DNS_DB_MAGIC;
    sdb->common.impmagic = SDB_MAGIC;
    *dbp = &sdb->common;
    return OMU_R_SUCCESS;

// The labels undo the steps in reverse and fall through: a failed zone text enters at free_origin,
// for example, and then also destroys the lock and frees the structure.
free_zone:
    omu_mem_free(mctx, sdb->zone);
free_origin:
    dns_name_free(&sdb->common.origin, mctx);
destroy_lock:
    DESTROYLOCK(&sdb->lock);
free_sdb:
    omu_mem_putanddetach(&sdb->common.mctx, sdb, sizeof(dns_sdb_t));
    return result;
}
