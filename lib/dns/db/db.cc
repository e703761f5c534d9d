// The database interface: argument checks and dispatch through each
// database's operation table (with the fixed answers of optional slots),
// loading from and dumping to zone files, the SOA serial, and the registry
// of implementations by name.

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/log.h>
#include <dns/master.h>
#include <dns/rbtdb.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdataslab.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/error.h>
#include <omu/log.h>
#include <omu/rwlock.h>
#include <omu/thread.h>
#include <strings.h>
#include <sys/stat.h>

#include "db/db_p.h"

#define VALID_DB(db) DNS_DB_VALID(db)
#define ISCACHE(db) (((db)->attributes & DNS_DBATTR_CACHE) != 0)
// A stub has neither meaning: it fails ISCACHE and ISZONE alike. A check written as !ISCACHE
// therefore admits stubs, while one written as ISZONE refuses them; choose between the two with
// that in mind.
#define ISZONE(db) (((db)->attributes & (DNS_DBATTR_CACHE | DNS_DBATTR_STUB)) == 0)
// Read in place rather than through dns_rdataset_isassociated (which
// checks the same magic again): these checks run before every lookup.
#define UNUSED_OR_FREE(rds) \
    ((rds) == nullptr || (DNS_RDATASET_VALID(rds) && (rds)->methods == nullptr))

// ---- References, kind and identity ----

void dns_db_attach(dns_db_t *source, dns_db_t **targetp) {
    REQUIRE(VALID_DB(source));
    REQUIRE(targetp != nullptr && *targetp == nullptr);
    // Counting references is left to the implementation, which must store the very pointer it was
    // given, as the check below insists.
    source->methods->attach(source, targetp);
    ENSURE(*targetp == source);
}

// The implementation clears the caller's pointer itself, so a detach method that forgets to do so
// is caught here. The database must not be touched through that pointer afterwards, since this may
// have been the last reference.
void dns_db_detach(dns_db_t **dbp) {
    REQUIRE(dbp != nullptr && VALID_DB(*dbp));
    (*dbp)->methods->detach(dbp);
    ENSURE(*dbp == nullptr);
}

// Works on the list kept in the common database head and not through the operation table, so
// implementations need no slot for it.
omu_result_t dns_db_ondestroy(dns_db_t *db, omu_task_t *task, omu_event_t **eventp) {
    REQUIRE(VALID_DB(db));
    return omu_ondestroy_register(&db->ondest, task, eventp);
}

omu_boolean_t dns_db_iscache(dns_db_t *db) {
    REQUIRE(VALID_DB(db));
    return ISCACHE(db);
}

omu_boolean_t dns_db_iszone(dns_db_t *db) {
    REQUIRE(VALID_DB(db));
    return ISZONE(db);
}

omu_boolean_t dns_db_isstub(dns_db_t *db) {
    REQUIRE(VALID_DB(db));
    return (db->attributes & DNS_DBATTR_STUB) != 0;
}

omu_boolean_t dns_db_isdnssec(dns_db_t *db) {
    REQUIRE(VALID_DB(db));
    REQUIRE(!ISCACHE(db));
    // The slot is optional. A database that does not tell the two questions apart gives its
    // issecure answer to both.
    if (db->methods->isdnssec != nullptr) return db->methods->isdnssec(db);
    return db->methods->issecure(db);
}

omu_boolean_t dns_db_issecure(dns_db_t *db) {
    REQUIRE(VALID_DB(db));
    REQUIRE(!ISCACHE(db));
    return db->methods->issecure(db);
}

omu_boolean_t dns_db_ispersistent(dns_db_t *db) {
    REQUIRE(VALID_DB(db));
    return db->methods->ispersistent(db);
}

// Hands out the database's own name and not a copy: the caller must not free it, and may use it
// only while it holds a reference to the database.
dns_name_t *dns_db_origin(dns_db_t *db) {
    REQUIRE(VALID_DB(db));
    return &db->origin;
}

dns_rdataclass_t dns_db_class(dns_db_t *db) {
    REQUIRE(VALID_DB(db));
    return db->rdclass;
}

// ---- Loading and dumping ----

omu_result_t dns_db_beginload(dns_db_t *db, dns_addrdatasetfunc_t *addp, dns_dbload_t **dbloadp) {
    REQUIRE(VALID_DB(db));
    // Both out pointers must come in null. The implementation fills in the hook that takes each
    // record set and the load state that goes with it; the state must later go back through
    // dns_db_endload.
    REQUIRE(addp != nullptr && *addp == nullptr);
    REQUIRE(dbloadp != nullptr && *dbloadp == nullptr);
    return db->methods->beginload(db, addp, dbloadp);
}

omu_result_t dns_db_endload(dns_db_t *db, dns_dbload_t **dbloadp) {
    REQUIRE(VALID_DB(db));
    REQUIRE(dbloadp != nullptr && *dbloadp != nullptr);
    return db->methods->endload(db, dbloadp);
}

// Wraps the reader in a beginload/endload pair: the reader hands what it parses to the callbacks
// that beginload filled in, and the two results are then merged into one.
omu_result_t dns__db_load(dns_db_t *db, const char *filename, dns_masterformat_t format,
                          unsigned int options, dns__db_loadfile_t loadfile) {
    REQUIRE(VALID_DB(db));
    REQUIRE(loadfile != nullptr);

    // A cache's file is a snapshot: what has aged out since it was written
    // must not come back to life.
    if (ISCACHE(db)) options |= DNS_MASTER_AGETTL;

    dns_rdatacallbacks_t callbacks;
    dns_rdatacallbacks_init(&callbacks);
    // If the load cannot begin, there is no bracket to close, so this is the one return that skips
    // endload.
    omu_result_t result = dns_db_beginload(db, &callbacks.add, &callbacks.add_private);
    if (result != OMU_R_SUCCESS) return result;
    struct stat st;
    // The size is only a hint. When stat fails or the file is empty, the hint is skipped without
    // an error, and the reader decides what such a file means.
    if (stat(filename, &st) == 0 && st.st_size > 0)
        dns__rbtdb_loadhint(db, static_cast<omu_uint64_t>(st.st_size), format);
    // The database's origin serves twice: as the top of the zone and as the starting origin for
    // relative names.
    result = loadfile(filename, &db->origin, &db->origin, db->rdclass, options, &callbacks,
                      db->mctx, format);
    // The load bracket is always closed, whatever the reader said.
    omu_result_t eresult = dns_db_endload(db, &callbacks.add_private);
    // The reader's own error wins, as it came first. A failure to close replaces only the two
    // results that count as loaded: success with eresult "no memory" returns "no memory", while a
    // syntax error with the same eresult stays a syntax error. DNS_R_SEENINCLUDE survives when the
    // close succeeds, so callers must not treat it as a failure.
    if (eresult != OMU_R_SUCCESS && (result == OMU_R_SUCCESS || result == DNS_R_SEENINCLUDE))
        result = eresult;
    return result;
}

static omu_result_t masterload(const char *filename, dns_name_t *top, dns_name_t *origin,
                               dns_rdataclass_t zclass, unsigned int options,
                               dns_rdatacallbacks_t *callbacks, omu_mem_t *mctx,
                               dns_masterformat_t format) {
    return dns_master_loadfile2(filename, top, origin, zclass, options, callbacks, mctx, format);
}

omu_result_t dns_db_load3(dns_db_t *db, const char *filename, dns_masterformat_t format,
                          unsigned int options) {
    return dns__db_load(db, filename, format, options, masterload);
}

// Plain text with no reader options; for a cache, dns__db_load still adds the ageing option.
omu_result_t dns_db_load(dns_db_t *db, const char *filename) {
    return dns_db_load3(db, filename, dns_masterformat_text, 0);
}

omu_result_t dns_db_load2(dns_db_t *db, const char *filename, dns_masterformat_t format) {
    return dns_db_load3(db, filename, format, 0);
}

omu_result_t dns_db_dump(dns_db_t *db, dns_dbversion_t *version, const char *filename) {
    return dns_db_dump2(db, version, filename, dns_masterformat_text);
}

omu_result_t dns_db_dump2(dns_db_t *db, dns_dbversion_t *version, const char *filename,
                          dns_masterformat_t masterformat) {
    REQUIRE(VALID_DB(db));
    return db->methods->dump(db, version, filename, masterformat);
}

// ---- Versions ----

void dns_db_currentversion(dns_db_t *db, dns_dbversion_t **versionp) {
    REQUIRE(VALID_DB(db));
    REQUIRE(!ISCACHE(db));
    // The pointer must be null so that a version already held is not overwritten and lost. What is
    // handed out here goes back through dns_db_closeversion.
    REQUIRE(versionp != nullptr && *versionp == nullptr);
    db->methods->currentversion(db, versionp);
}

bool dns_db_iscurrentversion(dns_db_t *db, dns_dbversion_t *version) {
    REQUIRE(VALID_DB(db));
    REQUIRE(!ISCACHE(db));
    REQUIRE(version != nullptr);
    // A database without this slot answers false for every version, so false alone does not prove
    // that a version is out of date.
    if (db->methods->iscurrentversion == nullptr) return false;
    return db->methods->iscurrentversion(db, version);
}

omu_result_t dns_db_newversion(dns_db_t *db, dns_dbversion_t **versionp) {
    REQUIRE(VALID_DB(db));
    REQUIRE(!ISCACHE(db));
    REQUIRE(versionp != nullptr && *versionp == nullptr);
    return db->methods->newversion(db, versionp);
}

void dns_db_attachversion(dns_db_t *db, dns_dbversion_t *source, dns_dbversion_t **targetp) {
    REQUIRE(VALID_DB(db));
    REQUIRE(!ISCACHE(db));
    REQUIRE(source != nullptr);
    REQUIRE(targetp != nullptr && *targetp == nullptr);
    db->methods->attachversion(db, source, targetp);
    // Unlike dns_db_attach, this does not insist on the same pointer, only that some version was
    // handed back.
    ENSURE(*targetp != nullptr);
}

void dns_db_closeversion(dns_db_t *db, dns_dbversion_t **versionp, omu_boolean_t commit) {
    REQUIRE(VALID_DB(db));
    REQUIRE(!ISCACHE(db));
    REQUIRE(versionp != nullptr && *versionp != nullptr);
    // The commit flag matters for a version from dns_db_newversion, whose changes are kept or
    // dropped by it. The method has to clear the caller's pointer either way.
    db->methods->closeversion(db, versionp, commit);
    ENSURE(*versionp == nullptr);
}

// ---- Nodes and lookups ----

omu_result_t dns_db_findnode(dns_db_t *db, const dns_name_t *name, omu_boolean_t create,
                             dns_dbnode_t **nodep) {
    REQUIRE(VALID_DB(db));
    REQUIRE(nodep != nullptr && *nodep == nullptr);
    // With create false, a missing name is reported through the result instead of being added. A
    // node that is handed out carries a reference, to be given back with dns_db_detachnode.
    return db->methods->findnode(db, name, create, nodep);
}

omu_result_t dns_db_findnsec3node(dns_db_t *db, const dns_name_t *name, omu_boolean_t create,
                                  dns_dbnode_t **nodep) {
    REQUIRE(VALID_DB(db));
    REQUIRE(nodep != nullptr && *nodep == nullptr);
    // Caches and simple databases have no NSEC3 name space: answer rather
    // than jump through the empty slot.
    if (db->methods->findnsec3node == nullptr) return OMU_R_NOTIMPLEMENTED;
    return db->methods->findnsec3node(db, name, create, nodep);
}

omu_result_t dns_db_find(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version,
                         dns_rdatatype_t type, unsigned int options, omu_stdtime_t now,
                         dns_dbnode_t **nodep, dns_name_t *foundname, dns_rdataset_t *rdataset,
                         dns_rdataset_t *sigrdataset) {
    REQUIRE(VALID_DB(db));
    // Signatures are not looked up by their own type here: they come along in sigrdataset beside
    // the type they cover.
    REQUIRE(type != dns_rdatatype_rrsig);
    // A null nodep means that the caller does not want the node. A non-null one must point to a
    // null pointer, or a held reference would be lost.
    REQUIRE(nodep == nullptr || *nodep == nullptr);
    // The name found can differ from the one asked for, for example at a delegation, and is
    // written into foundname, which therefore needs a buffer of its own.
    REQUIRE(DNS_NAME_VALID(foundname) && foundname->buffer != nullptr);
    // Either the caller passes null because it does not want the set, or an initialised rdataset
    // bound to nothing; one still bound would have its old binding overwritten.
    REQUIRE(UNUSED_OR_FREE(rdataset));
    REQUIRE(UNUSED_OR_FREE(sigrdataset));
    return db->methods->find(db, name, version, type, options, now, nodep, foundname, rdataset,
                             sigrdataset);
}

omu_result_t dns_db_findzonecut(dns_db_t *db, const dns_name_t *name, unsigned int options,
                                omu_stdtime_t now, dns_dbnode_t **nodep, dns_name_t *foundname,
                                dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
    REQUIRE(VALID_DB(db));
    // For caches only: the deepest known delegation is a question about cached data. Zones report
    // their cuts through dns_db_find.
    REQUIRE(ISCACHE(db));
    REQUIRE(nodep == nullptr || *nodep == nullptr);
    REQUIRE(DNS_NAME_VALID(foundname) && dns_name_hasbuffer(foundname));
    REQUIRE(UNUSED_OR_FREE(sigrdataset));
    return db->methods->findzonecut(db, name, options, now, nodep, foundname, rdataset,
                                    sigrdataset);
}

void dns_db_attachnode(dns_db_t *db, dns_dbnode_t *source, dns_dbnode_t **targetp) {
    REQUIRE(VALID_DB(db));
    REQUIRE(source != nullptr);
    REQUIRE(targetp != nullptr && *targetp == nullptr);
    db->methods->attachnode(db, source, targetp);
}

void dns_db_detachnode(dns_db_t *db, dns_dbnode_t **nodep) {
    REQUIRE(VALID_DB(db));
    REQUIRE(nodep != nullptr && *nodep != nullptr);
    db->methods->detachnode(db, nodep);
    ENSURE(*nodep == nullptr);
}

void dns_db_transfernode(dns_db_t *db, dns_dbnode_t **sourcep, dns_dbnode_t **targetp) {
    REQUIRE(VALID_DB(db));
    REQUIRE(targetp != nullptr && *targetp == nullptr);
    REQUIRE(sourcep != nullptr && *sourcep != nullptr);
    // Without a slot of its own, a transfer is just a move of the pointer: the reference changes
    // hands and no count changes, so the node cannot be released in between, as it might be with a
    // detach followed by an attach.
    if (db->methods->transfernode == nullptr) {
        *targetp = *sourcep;
        *sourcep = nullptr;
    } else {
        db->methods->transfernode(db, sourcep, targetp);
    }
    ENSURE(*sourcep == nullptr);
}

omu_result_t dns_db_expirenode(dns_db_t *db, dns_dbnode_t *node, omu_stdtime_t now) {
    REQUIRE(VALID_DB(db));
    // Only cached data ages out, so a zone or stub is refused here.
    REQUIRE(ISCACHE(db));
    REQUIRE(node != nullptr);
    return db->methods->expirenode(db, node, now);
}

void dns_db_printnode(dns_db_t *db, dns_dbnode_t *node, FILE *out) {
    REQUIRE(VALID_DB(db));
    REQUIRE(node != nullptr);
    db->methods->printnode(db, node, out);
}

omu_result_t dns_db_createiterator(dns_db_t *db, unsigned int flags, dns_dbiterator_t **iteratorp) {
    REQUIRE(VALID_DB(db));
    // The iterator belongs to the caller, who has to destroy it; a pointer that is already in use
    // is refused.
    REQUIRE(iteratorp != nullptr && *iteratorp == nullptr);
    return db->methods->createiterator(db, flags, iteratorp);
}

// ---- Rdatasets ----

omu_result_t dns_db_findrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                 dns_rdatatype_t type, dns_rdatatype_t covers, omu_stdtime_t now,
                                 dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
    REQUIRE(VALID_DB(db));
    REQUIRE(node != nullptr);
    // Unlike in dns_db_find, the rdataset may not be null, since the set is the whole answer. It
    // must be initialised and unbound.
    REQUIRE(DNS_RDATASET_VALID(rdataset) && !dns_rdataset_isassociated(rdataset));
    // The covered type has meaning only for signatures: RRSIG with covers A asks for the
    // signatures over A, while type A has to come with covers 0.
    REQUIRE(covers == 0 || type == dns_rdatatype_rrsig);
    // One rdataset can hold only one type, so "any" has no answer here; dns_db_allrdatasets steps
    // through all the sets of a node.
    REQUIRE(type != dns_rdatatype_any);
    REQUIRE(UNUSED_OR_FREE(sigrdataset));
    return db->methods->findrdataset(db, node, version, type, covers, now, rdataset, sigrdataset);
}

omu_result_t dns_db_allrdatasets(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                 omu_stdtime_t now, dns_rdatasetiter_t **iteratorp) {
    REQUIRE(VALID_DB(db));
    REQUIRE(iteratorp != nullptr && *iteratorp == nullptr);
    return db->methods->allrdatasets(db, node, version, now, iteratorp);
}

omu_result_t dns_db_addrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                omu_stdtime_t now, dns_rdataset_t *rdataset, unsigned int options,
                                dns_rdataset_t *addedrdataset) {
    REQUIRE(VALID_DB(db));
    REQUIRE(node != nullptr);
    // Zones and stubs change only inside a version, while caches have none and must pass null.
    // Merging with an existing set is refused for a cache.
    REQUIRE((!ISCACHE(db) && version != nullptr) ||
            (ISCACHE(db) && version == nullptr && (options & DNS_DBADD_MERGE) == 0));
    // EXACT qualifies a merge and means nothing without one: EXACT alone fails here, and MERGE
    // with EXACT passes. As the check above bars MERGE for caches, EXACT is thereby barred for
    // them too.
    REQUIRE((options & DNS_DBADD_EXACT) == 0 || (options & DNS_DBADD_MERGE) != 0);
    REQUIRE(DNS_RDATASET_VALID(rdataset) && dns_rdataset_isassociated(rdataset));
    // A database holds a single class, so records of another class must be stopped before they
    // reach the implementation.
    REQUIRE(rdataset->rdclass == db->rdclass);
    REQUIRE(UNUSED_OR_FREE(addedrdataset));
    return db->methods->addrdataset(db, node, version, now, rdataset, options, addedrdataset);
}

omu_result_t dns_db_subtractrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                     dns_rdataset_t *rdataset, unsigned int options,
                                     dns_rdataset_t *newrdataset) {
    REQUIRE(VALID_DB(db));
    REQUIRE(node != nullptr);
    // Taking single records out of a set needs a version to do it in, so caches are excluded; they
    // can only drop whole sets, through dns_db_deleterdataset.
    REQUIRE(!ISCACHE(db) && version != nullptr);
    REQUIRE(DNS_RDATASET_VALID(rdataset) && dns_rdataset_isassociated(rdataset));
    REQUIRE(rdataset->rdclass == db->rdclass);
    REQUIRE(UNUSED_OR_FREE(newrdataset));
    return db->methods->subtractrdataset(db, node, version, rdataset, options, newrdataset);
}

omu_result_t dns_db_deleterdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                   dns_rdatatype_t type, dns_rdatatype_t covers) {
    REQUIRE(VALID_DB(db));
    REQUIRE(node != nullptr);
    // The same pairing as for adding: a version for zones and stubs, null for caches.
    REQUIRE((!ISCACHE(db) && version != nullptr) || (ISCACHE(db) && version == nullptr));
    return db->methods->deleterdataset(db, node, version, type, covers);
}

// ---- Miscellaneous ----

void dns_db_overmem(dns_db_t *db, omu_boolean_t overmem) {
    REQUIRE(VALID_DB(db));
    // Called without a null test, as are the nodecount and settask slots below: every
    // implementation has to fill them, if only with a function that does nothing.
    db->methods->overmem(db, overmem);
}

unsigned int dns_db_nodecount(dns_db_t *db) {
    REQUIRE(VALID_DB(db));
    return db->methods->nodecount(db);
}

void dns_db_settask(dns_db_t *db, omu_task_t *task) {
    REQUIRE(VALID_DB(db));
    db->methods->settask(db, task);
}

omu_result_t dns_db_getoriginnode(dns_db_t *db, dns_dbnode_t **nodep) {
    REQUIRE(VALID_DB(db));
    REQUIRE(ISZONE(db));
    REQUIRE(nodep != nullptr && *nodep == nullptr);
    // An implementation without this shortcut is reported as "not found"; dns_db_findnode with the
    // database's origin is the general way to the same node.
    if (db->methods->getoriginnode == nullptr) return OMU_R_NOTFOUND;
    return db->methods->getoriginnode(db, nodep);
}

dns_stats_t *dns_db_getrrsetstats(dns_db_t *db) {
    REQUIRE(VALID_DB(db));
    // Null means that no statistics are kept, so callers must test the answer before using it.
    if (db->methods->getrrsetstats == nullptr) return nullptr;
    return db->methods->getrrsetstats(db);
}

omu_result_t dns_db_getnsec3parameters(dns_db_t *db, dns_dbversion_t *version, dns_hash_t *hash,
                                       omu_uint8_t *flags, omu_uint16_t *iterations,
                                       unsigned char *salt, size_t *salt_length) {
    REQUIRE(VALID_DB(db));
    REQUIRE(ISZONE(db));
    // Without the slot the answer is the same as for a zone that has no NSEC3 chain, and none of
    // the output arguments is written.
    if (db->methods->getnsec3parameters == nullptr) return OMU_R_NOTFOUND;
    return db->methods->getnsec3parameters(db, version, hash, flags, iterations, salt, salt_length);
}

omu_result_t dns_db_setsigningtime(dns_db_t *db, dns_rdataset_t *rdataset, omu_stdtime_t resign) {
    // The three signing-time calls differ when their slot is empty: setting reports "not
    // implemented", since the request was not carried out; getting reports "not found", as if
    // nothing were scheduled; and dns_db_resigned does nothing.
    if (db->methods->setsigningtime == nullptr) return OMU_R_NOTIMPLEMENTED;
    return db->methods->setsigningtime(db, rdataset, resign);
}

omu_result_t dns_db_getsigningtime(dns_db_t *db, dns_rdataset_t *rdataset, dns_name_t *name) {
    if (db->methods->getsigningtime == nullptr) return OMU_R_NOTFOUND;
    return db->methods->getsigningtime(db, rdataset, name);
}

void dns_db_resigned(dns_db_t *db, dns_rdataset_t *rdataset, dns_dbversion_t *version) {
    if (db->methods->resigned != nullptr) db->methods->resigned(db, rdataset, version);
}

// Finds the origin node, then its SOA set, then reads the serial straight from the wire data
// without decoding the record. On any failure *serialp is left as it was, so callers must look at
// the result first.
omu_result_t dns_db_getsoaserial(dns_db_t *db, dns_dbversion_t *ver, omu_uint32_t *serialp) {
    REQUIRE(VALID_DB(db));
    REQUIRE(ISZONE(db) || (db->attributes & DNS_DBATTR_STUB) != 0);
    REQUIRE(serialp != nullptr);

    dns_dbnode_t *node = nullptr;
    // Create is false: asking for the serial must not add an origin node to an empty database. On
    // failure no node is held, so returning at once leaks nothing.
    omu_result_t result = dns_db_findnode(db, &db->origin, false, &node);
    if (result != OMU_R_SUCCESS) return result;

    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    // No signatures are wanted, hence the null last argument. A failure leaves the rdataset
    // unbound, which is why it is released only inside the success branch.
    result = dns_db_findrdataset(db, node, ver, dns_rdatatype_soa, 0, 0, &rdataset, nullptr);
    if (result == OMU_R_SUCCESS) {
        result = dns_rdataset_first(&rdataset);
        if (result == OMU_R_SUCCESS) {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdataset_current(&rdataset, &rdata);
            // A zone's SOA rdataset holds one record of at least its five
            // 32-bit counters: the database guarantees both.
            INSIST(dns_rdataset_next(&rdataset) == OMU_R_NOMORE);
            // The record is two names, each at least one byte long, followed by five 32-bit
            // counters that take 20 bytes, so a well-formed one is always longer than 20.
            INSIST(rdata.length > 20);
            // Counting back from the end avoids parsing the two names, whose lengths vary. The
            // serial is the first of the five counters, in network byte order: in a record of 42
            // bytes it lies at offsets 22 to 25, and the bytes 0, 0, 1, 2 give 258.
            const unsigned char *p = rdata.data + rdata.length - 20;
            *serialp = (omu_uint32_t(p[0]) << 24) | (omu_uint32_t(p[1]) << 16) |
                       (omu_uint32_t(p[2]) << 8) | omu_uint32_t(p[3]);
        }
        // Reached whenever the set was found, even if stepping to its first record failed; the set
        // is let go before the node it came from.
        dns_rdataset_disassociate(&rdataset);
    }
    dns_db_detachnode(db, &node);
    return result;
}

// ---- Registry ----

namespace {

// The list is guarded by implock, and both are usable only after ensureinit has run; each public
// function of the registry calls it before taking the lock.
OMU_LIST(dns_dbimplementation_t) implementations;
omu_rwlock_t implock;
omu_once_t once = OMU_ONCE_INIT;

// The tree database's two builds, registered first so that no later
// registration can take their names.
dns_dbimplementation_t rbtimp;
// These two entries are static storage, so they carry no memory context. Their handles are never
// given out, which keeps dns_db_unregister from being called on them.
dns_dbimplementation_t rbt64imp;

// Appends without taking implock: it runs only from initialize, before any other thread can get at
// the list.
void builtin(dns_dbimplementation_t *imp, const char *name, dns_dbcreatefunc_t create) {
    imp->name = name;
    imp->create = create;
    imp->mctx = nullptr;
    imp->driverarg = nullptr;
    OMU_LINK_INIT(imp, link);
    OMU_LIST_APPEND(implementations, imp, link);
}

// Runs once per process. The list has to be set up before the first append, and a lock that cannot
// be created is fatal, since nothing in the registry works without it.
void initialize() {
    RUNTIME_CHECK(omu_rwlock_init(&implock, 0, 0) == OMU_R_SUCCESS);
    OMU_LIST_INIT(implementations);
    builtin(&rbtimp, "rbt", dns_rbtdb_create);
    builtin(&rbt64imp, "rbt64", dns_rbtdb64_create);
}

// Cheap to call again: whichever thread comes first runs initialize, and the others go on only
// when it has finished.
void ensureinit() {
    RUNTIME_CHECK(omu_once_do(&once, initialize) == OMU_R_SUCCESS);
}

// The first entry of that name in any letter case; the caller holds implock.
dns_dbimplementation_t *lookup(const char *name) {
    // The name must not be null. "RBT" finds "rbt", but "rbt6" finds nothing, since the whole name
    // has to match.
    for (dns_dbimplementation_t *imp = OMU_LIST_HEAD(implementations); imp != nullptr;
         imp = OMU_LIST_NEXT(imp, link))
        if (strcasecmp(name, imp->name) == 0) return imp;
    return nullptr;
}

}  // namespace

omu_result_t dns_db_create(omu_mem_t *mctx, const char *db_type, const dns_name_t *origin,
                           dns_dbtype_t type, dns_rdataclass_t rdclass, unsigned int argc,
                           char *argv[], dns_db_t **dbp) {
    ensureinit();
    REQUIRE(dbp != nullptr && *dbp == nullptr);
    REQUIRE(db_type != nullptr);
    // A relative origin is refused, because the names in a database are placed beneath it.
    REQUIRE(DNS_NAME_VALID(origin) && dns_name_isabsolute(origin));

    // A read lock lets several databases be created at once. A create function must not register
    // or unregister an implementation itself: that needs the write lock and would wait for the
    // read lock held here.
    RWLOCK(&implock, omu_rwlocktype_read);
    dns_dbimplementation_t *imp = lookup(db_type);
    if (imp != nullptr) {
        // The create function runs under the read lock, so an entry cannot
        // be unregistered while it is in use.
        omu_result_t result =
            imp->create(mctx, origin, type, rdclass, argc, argv, imp->driverarg, dbp);
        RWUNLOCK(&implock, omu_rwlocktype_read);
        return result;
    }
    // Released before logging, so that a slow log does not hold up registrations.
    RWUNLOCK(&implock, omu_rwlocktype_read);
    omu_log_write(dns_lctx, DNS_LOGCATEGORY_DATABASE, DNS_LOGMODULE_DB, OMU_LOG_ERROR,
                  "unsupported database type '%s'", db_type);
    return OMU_R_NOTFOUND;
}

omu_result_t dns_db_register(const char *name, dns_dbcreatefunc_t create, void *driverarg,
                             omu_mem_t *mctx, dns_dbimplementation_t **dbimp) {
    REQUIRE(name != nullptr);
    REQUIRE(create != nullptr);
    REQUIRE(mctx != nullptr);
    REQUIRE(dbimp != nullptr && *dbimp == nullptr);
    ensureinit();

    // The write lock covers both the search and the append; otherwise two threads could each find
    // the name free and both add it.
    RWLOCK(&implock, omu_rwlocktype_write);
    // The comparison ignores letter case, so "RBT" is refused as well. *dbimp stays null on this
    // and on the memory failure.
    if (lookup(name) != nullptr) {
        RWUNLOCK(&implock, omu_rwlocktype_write);
        return OMU_R_EXISTS;
    }
    auto *imp =
        static_cast<dns_dbimplementation_t *>(omu_mem_get(mctx, sizeof(dns_dbimplementation_t)));
    if (imp == nullptr) {
        RWUNLOCK(&implock, omu_rwlocktype_write);
        return OMU_R_NOMEMORY;
    }
    // The pointer is kept, not a copy: the caller's string must stay valid and unchanged until the
    // entry is unregistered. The same goes for whatever driverarg points to.
    imp->name = name;
    imp->create = create;
    imp->mctx = nullptr;
    // The entry holds its own reference to the memory context, so the context outlasts the
    // caller's reference and is still there to take the memory back in dns_db_unregister.
    omu_mem_attach(mctx, &imp->mctx);
    imp->driverarg = driverarg;
    OMU_LINK_INIT(imp, link);
    OMU_LIST_APPEND(implementations, imp, link);
    RWUNLOCK(&implock, omu_rwlocktype_write);
    *dbimp = imp;
    return OMU_R_SUCCESS;
}

// Takes a handle from dns_db_register and clears it, so that it cannot be used twice.
void dns_db_unregister(dns_dbimplementation_t **dbimp) {
    REQUIRE(dbimp != nullptr && *dbimp != nullptr);
    ensureinit();
    dns_dbimplementation_t *imp = *dbimp;
    *dbimp = nullptr;
    // Waits for every dns_db_create in progress, because those run under the read lock. Databases
    // already created are not tracked here; a caller that is about to unload a driver's code has
    // to see to them itself.
    RWLOCK(&implock, omu_rwlocktype_write);
    OMU_LIST_UNLINK(implementations, imp, link);
    // The entry must be off the list before its memory goes back. The call frees it into the
    // context that it names and drops the reference taken at registration.
    omu_mem_putanddetach(&imp->mctx, imp, sizeof(dns_dbimplementation_t));
    RWUNLOCK(&implock, omu_rwlocktype_write);
    ENSURE(*dbimp == nullptr);
}

// ---- Walks ----

omu_result_t dns_dbwalk_create(dns_db_t *db, dns_dbversion_t *version, dns_dbwalk_t **walkp) {
    REQUIRE(VALID_DB(db));
    REQUIRE(walkp != nullptr && *walkp == nullptr);
    // Only the two tree builds can be walked. The test on the implementation's magic comes first
    // because the function below works on a tree database's own structure.
    if (db->impmagic != DNS_RBTDB_MAGIC && db->impmagic != DNS_RBTDB64_MAGIC)
        return OMU_R_NOTIMPLEMENTED;
    return dns__rbtdb_walkcreate(db, version, walkp);
}

omu_result_t dns_dbwalk_first(dns_dbwalk_t *walk, const dns_name_t **owner,
                              const dns_dbwalkset_t **sets, unsigned int *count) {
    REQUIRE(dns__dbwalk_valid(walk));
    REQUIRE(owner != nullptr && sets != nullptr && count != nullptr);
    // Goes straight to the tree database without an operation table: dns_dbwalk_create makes no
    // other kind of walk. A second kind of database would need a dispatch in each of these
    // functions.
    return dns__rbtdb_walkfirst(walk, owner, sets, count);
}

omu_result_t dns_dbwalk_next(dns_dbwalk_t *walk, const dns_name_t **owner,
                             const dns_dbwalkset_t **sets, unsigned int *count) {
    REQUIRE(dns__dbwalk_valid(walk));
    REQUIRE(owner != nullptr && sets != nullptr && count != nullptr);
    return dns__rbtdb_walknext(walk, owner, sets, count);
}

void dns_dbwalk_current(dns_dbwalk_t *walk, const dns_name_t **owner,
                        const dns_dbwalkset_t **sets, unsigned int *count) {
    REQUIRE(dns__dbwalk_valid(walk));
    REQUIRE(owner != nullptr && sets != nullptr && count != nullptr);
    // Returns nothing, so it cannot report that there is no current name: call it only while the
    // walk stands on one.
    dns__rbtdb_walkcurrent(walk, owner, sets, count);
}

void dns_dbwalk_pause(dns_dbwalk_t *walk) {
    REQUIRE(dns__dbwalk_valid(walk));
    dns__rbtdb_walkpause(walk);
}

void dns_dbwalk_destroy(dns_dbwalk_t **walkp) {
    // The validity test also refuses a null walk, so destroying twice through the same pointer is
    // caught here instead of being ignored.
    REQUIRE(walkp != nullptr && dns__dbwalk_valid(*walkp));
    dns__rbtdb_walkdestroy(walkp);
    ENSURE(*walkp == nullptr);
}

