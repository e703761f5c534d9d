// Tests of the database interface: the registry by name, dispatch through
// the operation table with the fixed answers of empty slots, the argument
// checks, the rules of loading around the zone-file reader, the SOA serial,
// and the node iterator's wrappers.

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/log.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/log.h>
#include <omu/mem.h>

#include <cstdio>
#include <string>
#include <vector>

#include "db/db_p.h"
#include "logfile_testutil.h"

namespace {

// ---- A small implementation whose slots record their calls ----

struct FakeDb {
    // Comes first, so the address of common is also the address of the FakeDb; fake() rests on
    // that.
    dns_db_t common;
    int references = 1;
    // Slot names in call order. Attach, detach, getoriginnode and the add function leave no entry
    // here, so an expected list omits them.
    std::vector<std::string> calls;
    omu_result_t beginresult = OMU_R_SUCCESS;
    omu_result_t endresult = OMU_R_SUCCESS;
    // The same address is also the load handle, so f_endload can check that it gets back what
    // f_beginload gave out.
    int loadarg = 0;  // what beginload hands out as the add argument
    bool secure = true;
    // The SOA the origin holds.
    std::vector<unsigned char> soa;
    // The list and its rdata live in the database, not in f_findrdataset, because the rdataset
    // bound to them is read after that function has returned.
    dns_rdatalist_t soalist;
    dns_rdata_t soardata;
    // Only its address matters; the value is never read.
    int node = 0;  // the one node's identity
};

// Valid only for a dns_db_t that is the common member of a FakeDb.
FakeDb *fake(dns_db_t *db) {
    return reinterpret_cast<FakeDb *>(db);
}

void f_attach(dns_db_t *source, dns_db_t **targetp) {
    fake(source)->references++;
    *targetp = source;
}
// Frees nothing at zero references, since the fakes are locals or globals. A test may therefore
// still read references and calls after the last detach.
void f_detach(dns_db_t **dbp) {
    fake(*dbp)->references--;
    *dbp = nullptr;
}
// Counts the rdatasets a load hands over in the add argument.
omu_result_t f_add(void *arg, dns_name_t *, dns_rdataset_t *) {
    // arg is the address of loadarg, as f_beginload gave it out, so after a load that field holds
    // the number of rdatasets added.
    ++*static_cast<int *>(arg);
    return OMU_R_SUCCESS;
}
omu_result_t f_beginload(dns_db_t *db, dns_addrdatasetfunc_t *addp, dns_dbload_t **dbloadp) {
    // Recorded before the result is looked at, so a refused load still shows "beginload" in calls.
    fake(db)->calls.push_back("beginload");
    // On failure neither output is written: the caller has no handle, and so nothing to pass to
    // endload.
    if (fake(db)->beginresult != OMU_R_SUCCESS) return fake(db)->beginresult;
    *addp = f_add;
    *dbloadp = &fake(db)->loadarg;
    return OMU_R_SUCCESS;
}
omu_result_t f_endload(dns_db_t *db, dns_dbload_t **dbloadp) {
    // The handle must come back unchanged from f_beginload; a swapped or cleared one fails the
    // running test here.
    EXPECT_EQ(*dbloadp, &fake(db)->loadarg);
    *dbloadp = nullptr;
    fake(db)->calls.push_back("endload");
    return fake(db)->endresult;
}
omu_result_t f_dump(dns_db_t *db, dns_dbversion_t *, const char *, dns_masterformat_t format) {
    // The format's number becomes part of the entry, so one list shows both that a dump took place
    // and in which format: format 2 is recorded as "dump2".
    fake(db)->calls.push_back("dump" + std::to_string(format));
    return OMU_R_SUCCESS;
}
// Ignores the name and the create flag: every lookup succeeds with the same node.
omu_result_t f_findnode(dns_db_t *db, const dns_name_t *, omu_boolean_t, dns_dbnode_t **nodep) {
    fake(db)->calls.push_back("findnode");
    *nodep = &fake(db)->node;
    return OMU_R_SUCCESS;
}
void f_attachnode(dns_db_t *db, dns_dbnode_t *source, dns_dbnode_t **targetp) {
    fake(db)->calls.push_back("attachnode");
    *targetp = source;
}
void f_detachnode(dns_db_t *db, dns_dbnode_t **nodep) {
    fake(db)->calls.push_back("detachnode");
    *nodep = nullptr;
}
// Moves the pointer and clears the source, which is also the outcome expected of the wrapper when
// this slot is empty. Only the entry in calls tells the two apart.
void f_transfernode(dns_db_t *db, dns_dbnode_t **sourcep, dns_dbnode_t **targetp) {
    fake(db)->calls.push_back("transfernode");
    *targetp = *sourcep;
    *sourcep = nullptr;
}
omu_result_t f_findrdataset(dns_db_t *db, dns_dbnode_t *, dns_dbversion_t *, dns_rdatatype_t type,
                            dns_rdatatype_t, omu_stdtime_t, dns_rdataset_t *rdataset,
                            dns_rdataset_t *) {
    FakeDb *f = fake(db);
    f->calls.push_back("findrdataset");
    // SOA is the one type this database can hold, and an empty soa vector means that it holds
    // none.
    if (type != dns_rdatatype_soa || f->soa.empty()) return OMU_R_NOTFOUND;
    // List and rdata are set up afresh on each call. Appending soardata while it was still linked
    // from an earlier call would corrupt the list.
    dns_rdatalist_init(&f->soalist);
    f->soalist.rdclass = 1;
    f->soalist.type = dns_rdatatype_soa;
    dns_rdata_init(&f->soardata);
    // Points into the vector without copying, so soa must not change while an rdataset from here
    // is in use.
    f->soardata.data = f->soa.data();
    f->soardata.length = static_cast<unsigned int>(f->soa.size());
    f->soardata.rdclass = 1;
    f->soardata.type = dns_rdatatype_soa;
    OMU_LIST_APPEND(f->soalist.rdata, &f->soardata, link);
    return dns_rdatalist_tordataset(&f->soalist, rdataset);
}
omu_boolean_t f_issecure(dns_db_t *db) {
    fake(db)->calls.push_back("issecure");
    return fake(db)->secure;
}
// Always false, while secure starts as true. A wrapper that asked issecure although this slot is
// filled would thus give the wrong answer and be noticed.
omu_boolean_t f_isdnssec(dns_db_t *db) {
    fake(db)->calls.push_back("isdnssec");
    return false;
}
omu_result_t f_getoriginnode(dns_db_t *db, dns_dbnode_t **nodep) {
    *nodep = &fake(db)->node;
    return OMU_R_SUCCESS;
}
omu_result_t f_setsigningtime(dns_db_t *db, dns_rdataset_t *, omu_stdtime_t) {
    fake(db)->calls.push_back("setsigningtime");
    return OMU_R_SUCCESS;
}
omu_result_t f_getsigningtime(dns_db_t *db, dns_rdataset_t *, dns_name_t *) {
    fake(db)->calls.push_back("getsigningtime");
    return OMU_R_SUCCESS;
}
void f_resigned(dns_db_t *db, dns_rdataset_t *, dns_dbversion_t *) {
    fake(db)->calls.push_back("resigned");
}
omu_result_t f_findnsec3node(dns_db_t *db, const dns_name_t *, omu_boolean_t,
                             dns_dbnode_t **nodep) {
    fake(db)->calls.push_back("findnsec3node");
    *nodep = &fake(db)->node;
    return OMU_R_SUCCESS;
}
// Writes the hash alone, which lets the tests pass null for the iterations, salt and salt length.
omu_result_t f_getnsec3parameters(dns_db_t *db, dns_dbversion_t *, dns_hash_t *hash, omu_uint8_t *,
                                  omu_uint16_t *, unsigned char *, size_t *) {
    fake(db)->calls.push_back("getnsec3parameters");
    *hash = dns_hash_sha1;
    return OMU_R_SUCCESS;
}

// Every optional slot filled.
dns_dbmethods_t fullmethods = [] {
    // Value initialisation makes each slot null until it is assigned, so a slot not named below,
    // such as find, stays empty.
    dns_dbmethods_t m{};
    m.attach = f_attach;
    m.detach = f_detach;
    m.beginload = f_beginload;
    m.endload = f_endload;
    m.dump = f_dump;
    m.findnode = f_findnode;
    m.attachnode = f_attachnode;
    m.detachnode = f_detachnode;
    m.findrdataset = f_findrdataset;
    m.issecure = f_issecure;
    m.getoriginnode = f_getoriginnode;
    m.transfernode = f_transfernode;
    m.getnsec3parameters = f_getnsec3parameters;
    m.findnsec3node = f_findnsec3node;
    m.setsigningtime = f_setsigningtime;
    m.getsigningtime = f_getsigningtime;
    m.resigned = f_resigned;
    m.isdnssec = f_isdnssec;
    return m;
}();

// The optional slots empty, as a cache or a simple database has them.
dns_dbmethods_t sparsemethods = [] {
    // Copying works because objects in one source file are initialised in the order of their
    // definition; this table has to stay below fullmethods.
    dns_dbmethods_t m = fullmethods;
    m.getoriginnode = nullptr;
    m.transfernode = nullptr;
    m.getnsec3parameters = nullptr;
    m.findnsec3node = nullptr;
    m.setsigningtime = nullptr;
    m.getsigningtime = nullptr;
    m.resigned = nullptr;
    m.isdnssec = nullptr;
    m.getrrsetstats = nullptr;
    return m;
}();

// Fills in by hand the common part that a real create function would set up. Attributes of 0 make
// a zone, DNS_DBATTR_CACHE makes a cache.
void initdb(FakeDb *f, dns_dbmethods_t *methods, unsigned int attributes, omu_mem_t *mctx) {
    // The validity check at the head of the wrappers looks for this value; without it each call
    // would end in a failed assertion.
    f->common.magic = DNS_DB_MAGIC;
    f->common.impmagic = OMU_MAGIC('F', 'a', 'k', 'e');
    // Only the pointer is kept, so the table has to outlive the database; both tables are globals.
    f->common.methods = methods;
    f->common.attributes = static_cast<omu_uint16_t>(attributes);
    f->common.rdclass = 1;
    dns_name_init(&f->common.origin, nullptr);
    // A clone shares the root name's data instead of copying it, so the fake has nothing to free
    // when it goes away.
    dns_name_clone(dns_rootname, &f->common.origin);
    omu_ondestroy_init(&f->common.ondest);
    // Stored without taking a reference, so the fixture's detach in TearDown is not held up by any
    // fake.
    f->common.mctx = mctx;
}

// The arguments of the latest create call, plus a count of the calls since SetUp last reset it.
struct CreateLog {
    int calls = 0;
    void *driverarg = nullptr;
    dns_dbtype_t type = dns_dbtype_zone;
    unsigned int argc = 0;
};
CreateLog createlog;
// The one database fakecreate gives out. It is global, so its calls and references carry over from
// one create to the next; only common is set up again.
FakeDb created;

omu_result_t fakecreate(omu_mem_t *mctx, const dns_name_t *, dns_dbtype_t type, dns_rdataclass_t,
                        unsigned int argc, char *[], void *driverarg, dns_db_t **dbp) {
    createlog.calls++;
    createlog.driverarg = driverarg;
    createlog.type = type;
    createlog.argc = argc;
    // Only the cache type sets an attribute; any other type yields a plain zone.
    initdb(&created, &fullmethods, type == dns_dbtype_cache ? DNS_DBATTR_CACHE : 0, mctx);
    *dbp = &created.common;
    return OMU_R_SUCCESS;
}

class DbTest : public ::testing::Test {
   protected:
    omu_mem_t *mctx = nullptr;
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        // The log outlives each test, so without this reset the counts would depend on which tests
        // ran before.
        createlog = CreateLog{};
    }
    void TearDown() override { omu_mem_detach(&mctx); }
};

// ---- Registry ----

TEST_F(DbTest, RegistryFindsNamesInAnyCase) {
    // Only the address matters: it must come back to fakecreate as driverarg.
    int arg = 7;
    dns_dbimplementation_t *imp = nullptr;
    ASSERT_EQ(dns_db_register("fakedb", fakecreate, &arg, mctx, &imp), OMU_R_SUCCESS);
    ASSERT_NE(imp, nullptr);

    dns_dbimplementation_t *again = nullptr;
    // Differs from the registered name only in case, and is still a duplicate. A refused
    // registration leaves the caller's pointer null.
    EXPECT_EQ(dns_db_register("FakeDB", fakecreate, nullptr, mctx, &again), OMU_R_EXISTS);
    EXPECT_EQ(again, nullptr);

    dns_db_t *db = nullptr;
    char a0[] = "one", a1[] = "two";
    char *argv[] = {a0, a1};
    // A third spelling finds the same entry. Cache is asked for because zone is the default in
    // CreateLog and would match even if the type were never recorded.
    ASSERT_EQ(dns_db_create(mctx, "FAKEDB", dns_rootname, dns_dbtype_cache, 1, 2, argv, &db),
              OMU_R_SUCCESS);
    EXPECT_EQ(db, &created.common);
    EXPECT_EQ(createlog.calls, 1);
    EXPECT_EQ(createlog.driverarg, &arg);
    EXPECT_EQ(createlog.type, dns_dbtype_cache);
    EXPECT_EQ(createlog.argc, 2u);
    EXPECT_TRUE(dns_db_iscache(db));
    // Sets db to null through f_detach, so the failing create further down can show that it leaves
    // the pointer alone.
    dns_db_detach(&db);

    dns_db_unregister(&imp);
    EXPECT_EQ(imp, nullptr);
    EXPECT_EQ(dns_db_create(mctx, "fakedb", dns_rootname, dns_dbtype_zone, 1, 0, nullptr, &db),
              OMU_R_NOTFOUND);
    EXPECT_EQ(db, nullptr);
    // Still 1 from the first create: after unregistering, the lookup fails before any create
    // function is reached.
    EXPECT_EQ(createlog.calls, 1);
    // The entry went back to the context it came from.
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
}

TEST_F(DbTest, UnknownTypeIsNotFoundAndLogged) {
    // The log gets a context of its own, which has to outlive it: log.close() comes before the
    // destroy at the end.
    omu_mem_t *lmctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &lmctx), OMU_R_SUCCESS);
    LogFile log;
    // A fatal failure inside a helper only leaves the helper; this macro makes it stop the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(log.open(
        lmctx, OMU_LOG_INFO, OMU_LOG_PRINTCATEGORY | OMU_LOG_PRINTMODULE | OMU_LOG_PRINTLEVEL));
    dns_log_setcontext(log.lctx);

    dns_db_t *db = nullptr;
    EXPECT_EQ(dns_db_create(mctx, "nosuchdb", dns_rootname, dns_dbtype_zone, 1, 0, nullptr, &db),
              OMU_R_NOTFOUND);
    EXPECT_EQ(db, nullptr);

    // Undone before the log is closed, as the library would otherwise keep a context that later
    // tests could still write to.
    dns_log_setcontext(nullptr);
    std::string logged = log.since(0);
    // Compares the whole text, not a part of it, so a second message or a missing category, module
    // or level prefix fails too.
    EXPECT_EQ(logged, "database: dns/db: error: unsupported database type 'nosuchdb'\n");
    log.close();
    omu_mem_destroy(&lmctx);
}

TEST_F(DbTest, BuiltInTreeDatabaseNamesAreTaken) {
    // The built-in entries come first, so no registration can shadow them.
    for (const char *name : {"rbt", "RbT", "rbt64", "RBT64"}) {
        // Never unregistered, because each of these calls has to fail and so yields no entry.
        dns_dbimplementation_t *imp = nullptr;
        EXPECT_EQ(dns_db_register(name, fakecreate, nullptr, mctx, &imp), OMU_R_EXISTS) << name;
    }
}

// ---- Dispatch and empty slots ----

TEST_F(DbTest, EmptySlotsGiveFixedAnswers) {
    FakeDb f;
    initdb(&f, &sparsemethods, 0, mctx);
    dns_db_t *db = &f.common;

    f.secure = true;
    EXPECT_TRUE(dns_db_isdnssec(db));  // the answer of issecure
    // Flipped to show that the answer follows issecure and is not a constant.
    f.secure = false;
    EXPECT_FALSE(dns_db_isdnssec(db));
    EXPECT_EQ(f.calls, (std::vector<std::string>{"issecure", "issecure"}));

    int n = 0;
    dns_dbnode_t *source = &n, *target = nullptr;
    // With no slot to call, the wrapper moves the pointer itself: target takes the address of n
    // and source becomes null, with no attachnode or detachnode recorded.
    dns_db_transfernode(db, &source, &target);
    EXPECT_EQ(target, &n);
    EXPECT_EQ(source, nullptr);

    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    EXPECT_EQ(dns_db_setsigningtime(db, &rds, 100), OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(dns_db_getsigningtime(db, &rds, nullptr), OMU_R_NOTFOUND);
    // Returns nothing to compare; the point is that an empty slot is skipped instead of being
    // called through a null pointer.
    dns_db_resigned(db, &rds, nullptr);

    dns_dbnode_t *node = nullptr;
    EXPECT_EQ(dns_db_getoriginnode(db, &node), OMU_R_NOTFOUND);
    EXPECT_EQ(node, nullptr);
    dns_hash_t hash = 0;
    EXPECT_EQ(dns_db_getnsec3parameters(db, nullptr, &hash, nullptr, nullptr, nullptr, nullptr),
              OMU_R_NOTFOUND);
    // Not implemented, whereas the origin node and the NSEC3 parameters are merely not found.
    // Callers can tell the two apart, so the codes must not be merged.
    EXPECT_EQ(dns_db_findnsec3node(db, dns_rootname, true, &node), OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(dns_db_getrrsetstats(db), nullptr);
    // A kind that cannot tell never calls a version current.
    int v = 0;
    EXPECT_FALSE(dns_db_iscurrentversion(db, reinterpret_cast<dns_dbversion_t *>(&v)));
    // The two entries are the issecure calls from the start of the test.
    EXPECT_EQ(f.calls.size(), 2u);  // none of the above reached a slot
}

TEST_F(DbTest, FilledSlotsAreCalled) {
    FakeDb f;
    initdb(&f, &fullmethods, 0, mctx);
    dns_db_t *db = &f.common;

    // False although f.secure is true, so the answer came from the isdnssec slot and not from the
    // issecure fallback.
    EXPECT_FALSE(dns_db_isdnssec(db));
    int n = 0;
    dns_dbnode_t *source = &n, *target = nullptr;
    dns_db_transfernode(db, &source, &target);
    dns_rdataset_t rds;
    // Initialised but bound to no data, which is enough here since the fake slots never look into
    // it.
    dns_rdataset_init(&rds);
    EXPECT_EQ(dns_db_setsigningtime(db, &rds, 100), OMU_R_SUCCESS);
    EXPECT_EQ(dns_db_getsigningtime(db, &rds, nullptr), OMU_R_SUCCESS);
    dns_db_resigned(db, &rds, nullptr);
    dns_dbnode_t *node = nullptr;
    EXPECT_EQ(dns_db_findnsec3node(db, dns_rootname, false, &node), OMU_R_SUCCESS);
    dns_hash_t hash = 0;
    EXPECT_EQ(dns_db_getnsec3parameters(db, nullptr, &hash, nullptr, nullptr, nullptr, nullptr),
              OMU_R_SUCCESS);
    EXPECT_EQ(hash, dns_hash_sha1);
    EXPECT_EQ(dns_db_dump(db, nullptr, "x"), OMU_R_SUCCESS);
    EXPECT_EQ(dns_db_dump2(db, nullptr, "x", dns_masterformat_raw), OMU_R_SUCCESS);
    // The last two entries show the formats: dns_db_dump takes none from its caller and passes
    // number 1, while dns_db_dump2 passes on the raw format, number 2.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"isdnssec", "transfernode", "setsigningtime",
                                                 "getsigningtime", "resigned", "findnsec3node",
                                                 "getnsec3parameters", "dump1", "dump2"}));

    EXPECT_TRUE(dns_db_iszone(db));
    EXPECT_FALSE(dns_db_isstub(db));
    EXPECT_EQ(dns_db_class(db), 1);
    EXPECT_TRUE(dns_name_equal(dns_db_origin(db), dns_rootname));
    dns_db_t *other = nullptr;
    dns_db_attach(db, &other);
    // The count goes from 1 to 2 and back to 1, which shows that attach and detach go through the
    // slots.
    EXPECT_EQ(f.references, 2);
    dns_db_detach(&other);
    EXPECT_EQ(f.references, 1);
}

// Each statement runs in a child process that must die, and the second argument must match what it
// prints. Matching a word of the failed condition proves that the intended check fired and not
// some other crash.
TEST_F(DbTest, BrokenPreconditionsAreFatal) {
    FakeDb zone, cache;
    initdb(&zone, &fullmethods, 0, mctx);
    initdb(&cache, &fullmethods, DNS_DBATTR_CACHE, mctx);
    dns_fixedname_t ff;
    dns_name_t *found = dns_fixedname_initname(&ff);
    int n = 0;

    // The find slot is empty in this table, so the check on the type has to come before the
    // dispatch for the message to name rrsig.
    EXPECT_DEATH((void)dns_db_find(&zone.common, dns_rootname, nullptr, dns_rdatatype_rrsig, 0, 0,
                                   nullptr, found, nullptr, nullptr),
                 "rrsig");
    EXPECT_DEATH((void)dns_db_findzonecut(&zone.common, dns_rootname, 0, 0, nullptr, found, nullptr,
                                          nullptr),
                 "ISCACHE");
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    // "Any" is a query type, not the type of a single rdataset, so it cannot name what to look up
    // at a node.
    EXPECT_DEATH((void)dns_db_findrdataset(&zone.common, &n, nullptr, dns_rdatatype_any, 0, 0, &rds,
                                           nullptr),
                 "any");
    // A covered type has meaning only for signatures; with SOA a covers of 1 is refused.
    EXPECT_DEATH((void)dns_db_findrdataset(&zone.common, &n, nullptr, dns_rdatatype_soa, 1, 0, &rds,
                                           nullptr),
                 "covers");
    // The output pointer is null as well, but the expected text names ISCACHE, so the kind of
    // database has to be checked first.
    EXPECT_DEATH(dns_db_currentversion(&cache.common, nullptr), "ISCACHE");
    EXPECT_DEATH((void)dns_db_getoriginnode(&cache.common, nullptr), "ISZONE");
    // Zero initialised, so its magic differs from DNS_DB_MAGIC.
    dns_db_t bad{};
    EXPECT_DEATH((void)dns_db_iscache(&bad), "VALID");
}

// ---- Loading ----

struct LoaderLog {
    int calls = 0;
    unsigned int options = 0;
    dns_addrdatasetfunc_t add = nullptr;
    void *add_private = nullptr;
    // The one input in this log: a test sets it beforehand and fakeloader returns it. The other
    // fields are outputs.
    omu_result_t result = OMU_R_SUCCESS;
};
// Global because the loader is a plain function with no argument for test state. SetUp does not
// reset it, so each test that uses it has to.
LoaderLog loaderlog;

// Takes the place of the zone-file reader in dns__db_load. It reads no file and never calls the
// add function; it only notes what it was given and checks that both names are the root origin set
// by initdb.
omu_result_t fakeloader(const char *, dns_name_t *top, dns_name_t *origin, dns_rdataclass_t,
                        unsigned int options, dns_rdatacallbacks_t *callbacks, omu_mem_t *,
                        dns_masterformat_t) {
    loaderlog.calls++;
    loaderlog.options = options;
    loaderlog.add = callbacks->add;
    loaderlog.add_private = callbacks->add_private;
    EXPECT_TRUE(dns_name_equal(top, dns_rootname));
    EXPECT_TRUE(dns_name_equal(origin, dns_rootname));
    return loaderlog.result;
}

TEST_F(DbTest, LoadHandsTheAddFunctionToTheReader) {
    FakeDb f;
    initdb(&f, &fullmethods, 0, mctx);
    loaderlog = LoaderLog{};
    EXPECT_EQ(dns__db_load(&f.common, "zone", dns_masterformat_text, 0x100, fakeloader),
              OMU_R_SUCCESS);
    // Function and argument have to arrive as the pair f_beginload gave out, since f_add casts its
    // argument to an int pointer.
    EXPECT_EQ(loaderlog.add, f_add);
    EXPECT_EQ(loaderlog.add_private, &f.loadarg);
    EXPECT_EQ(loaderlog.options, 0x100u);  // a zone: no TTL ageing
    EXPECT_EQ(f.calls, (std::vector<std::string>{"beginload", "endload"}));

    FakeDb c;
    initdb(&c, &fullmethods, DNS_DBATTR_CACHE, mctx);
    EXPECT_EQ(dns__db_load(&c.common, "cache", dns_masterformat_text, 0, fakeloader),
              OMU_R_SUCCESS);
    // The caller passed 0, so the ageing flag was added by the load itself because the database is
    // a cache.
    EXPECT_EQ(loaderlog.options, DNS_MASTER_AGETTL);
}

TEST_F(DbTest, LoadResults) {
    struct Case {
        // The rule behind the rows: a failing endload replaces a reader result of success or
        // SEENINCLUDE, but never a real reader error. SEENINCLUDE with an endload of NOMEMORY
        // gives NOMEMORY, while FILENOTFOUND with the same endload stays FILENOTFOUND. A failing
        // beginload ends the load at once.
        omu_result_t begin, reader, end, want;
        int readercalls;
    } cases[] = {
        {OMU_R_SUCCESS, OMU_R_SUCCESS, OMU_R_SUCCESS, OMU_R_SUCCESS, 1},
        {OMU_R_SUCCESS, DNS_R_SEENINCLUDE, OMU_R_SUCCESS, DNS_R_SEENINCLUDE, 1},
        {OMU_R_SUCCESS, OMU_R_SUCCESS, OMU_R_NOMEMORY, OMU_R_NOMEMORY, 1},
        {OMU_R_SUCCESS, DNS_R_SEENINCLUDE, OMU_R_NOMEMORY, OMU_R_NOMEMORY, 1},
        {OMU_R_SUCCESS, OMU_R_FILENOTFOUND, OMU_R_NOMEMORY, OMU_R_FILENOTFOUND, 1},
        {OMU_R_SUCCESS, OMU_R_FILENOTFOUND, OMU_R_SUCCESS, OMU_R_FILENOTFOUND, 1},
        {OMU_R_NOMEMORY, OMU_R_SUCCESS, OMU_R_SUCCESS, OMU_R_NOMEMORY, 0},
    };
    for (const auto &c : cases) {
        // A new database for each row, so calls starts empty and its last entry belongs to this
        // load.
        FakeDb f;
        initdb(&f, &fullmethods, 0, mctx);
        f.beginresult = c.begin;
        f.endresult = c.end;
        loaderlog = LoaderLog{};
        loaderlog.result = c.reader;
        EXPECT_EQ(dns__db_load(&f.common, "zone", dns_masterformat_text, 0, fakeloader), c.want);
        // Zero only in the last row, where beginload fails and the reader must not be started.
        EXPECT_EQ(loaderlog.calls, c.readercalls);
        // The bracket is closed whenever it was opened.
        EXPECT_EQ(f.calls.back(), c.begin == OMU_R_SUCCESS ? "endload" : "beginload");
    }
}

TEST_F(DbTest, LoadReadsAZoneFileThroughTheReader) {
    const std::string path = std::string(TARN_SOURCE_DIR) + "/lib/dns/tests/data/rbt_order.zone";
    int records = 0;
    FILE *in = fopen(path.c_str(), "r");
    ASSERT_NE(in, nullptr);
    char line[512];
    // Lines starting with a semicolon, a dollar sign or a newline are comments, directives and
    // blanks. The count holds only while each record of the data file stays on one line that fits
    // the buffer; a longer line would be read in pieces and counted more than once.
    while (fgets(line, sizeof(line), in) != nullptr)
        if (line[0] != ';' && line[0] != '$' && line[0] != '\n') records++;
    fclose(in);

    FakeDb f;
    initdb(&f, &fullmethods, 0, mctx);
    EXPECT_EQ(dns_db_load(&f.common, path.c_str()), OMU_R_SUCCESS);
    EXPECT_EQ(f.loadarg, records);  // one rdataset per line: every owner and type differ
    EXPECT_EQ(f.calls, (std::vector<std::string>{"beginload", "endload"}));

    FakeDb g;
    initdb(&g, &fullmethods, 0, mctx);
    EXPECT_EQ(dns_db_load(&g.common, "/nonexistent/zone"), OMU_R_FILENOTFOUND);
    // The load is opened before the file turns out to be missing, so endload has to run here too.
    EXPECT_EQ(g.calls, (std::vector<std::string>{"beginload", "endload"}));
}

// ---- SOA serial ----

TEST_F(DbTest, SoaSerialIsTheFirstOfTheFiveCounters) {
    FakeDb f;
    initdb(&f, &fullmethods, 0, mctx);
    // Root names for MNAME and RNAME, then serial 42, refresh 3600, retry
    // 600, expire 86400, minimum 300.
    f.soa = {0, 0,    0,    0, 0,    42,   0,    0, 0x0e, 0x10, 0,
             0, 0x02, 0x58, 0, 0x01, 0x51, 0x80, 0, 0,    0x01, 0x2c};
    // The rdata is 22 bytes: one byte for each root name, then five counters of four bytes in
    // network order. The serial is bytes 2 to 5, that is 0, 0, 0, 42. All five values differ, so
    // reading at a wrong counter would show.
    omu_uint32_t serial = 0;
    EXPECT_EQ(dns_db_getsoaserial(&f.common, nullptr, &serial), OMU_R_SUCCESS);
    EXPECT_EQ(serial, 42u);
    // The node is given back after the lookup, as the last step.
    EXPECT_EQ(f.calls.back(), "detachnode");

    // An empty vector makes f_findrdataset answer not found, so this is a zone without an SOA.
    f.soa.clear();
    f.calls.clear();
    EXPECT_EQ(dns_db_getsoaserial(&f.common, nullptr, &serial), OMU_R_NOTFOUND);
    // The node is released on the failure path as well; leaving that out would leak a node
    // reference in a real database.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"findnode", "findrdataset", "detachnode"}));
}

// ---- Node iterators ----

struct FakeIter {
    // First for the same reason as in FakeDb: fakeiter() casts the address of common back to the
    // FakeIter.
    dns_dbiterator_t common;
    std::vector<std::string> calls;
};
FakeIter *fakeiter(dns_dbiterator_t *i) {
    return reinterpret_cast<FakeIter *>(i);
}
// Shared body of the slots that return a result: it notes the name and gives back the result
// chosen for that slot.
omu_result_t i_move(dns_dbiterator_t *i, const char *what, omu_result_t r) {
    fakeiter(i)->calls.push_back(what);
    return r;
}
// Filled by position, so the order has to follow the declaration: destroy, first, last, seek,
// prev, next, current, pause, origin. Results differ between several slots so that a wrapper
// calling the wrong one is noticed.
dns_dbiteratormethods_t itermethods = {
    [](dns_dbiterator_t **ip) {
        // Recorded before the pointer is cleared. The iterator itself is not freed, so the test
        // can read calls afterwards.
        fakeiter(*ip)->calls.push_back("destroy");
        *ip = nullptr;
    },
    [](dns_dbiterator_t *i) { return i_move(i, "first", OMU_R_SUCCESS); },
    [](dns_dbiterator_t *i) { return i_move(i, "last", OMU_R_SUCCESS); },
    [](dns_dbiterator_t *i, const dns_name_t *) { return i_move(i, "seek", OMU_R_NOTFOUND); },
    [](dns_dbiterator_t *i) { return i_move(i, "prev", OMU_R_NOMORE); },
    [](dns_dbiterator_t *i) { return i_move(i, "next", OMU_R_SUCCESS); },
    [](dns_dbiterator_t *i, dns_dbnode_t **nodep, dns_name_t *) {
        *nodep = i;
        // A result other than success, to show that the wrapper hands it on unchanged along with
        // the node, which is the iterator's own address.
        return i_move(i, "current", DNS_R_NEWORIGIN);
    },
    [](dns_dbiterator_t *i) { return i_move(i, "pause", OMU_R_SUCCESS); },
    [](dns_dbiterator_t *i, dns_name_t *) { return i_move(i, "origin", OMU_R_SUCCESS); },
};

TEST_F(DbTest, IteratorWrappersDispatch) {
    FakeIter it;
    // Also filled by position. The true is relative_names, which the origin call below needs; the
    // false is the cleaning flag that setcleanmode turns on.
    it.common = {DNS_DBITERATOR_MAGIC, &itermethods, nullptr, true, false};
    dns_dbiterator_t *i = &it.common;
    EXPECT_EQ(dns_dbiterator_first(i), OMU_R_SUCCESS);
    EXPECT_EQ(dns_dbiterator_last(i), OMU_R_SUCCESS);
    EXPECT_EQ(dns_dbiterator_seek(i, dns_rootname), OMU_R_NOTFOUND);
    EXPECT_EQ(dns_dbiterator_prev(i), OMU_R_NOMORE);
    EXPECT_EQ(dns_dbiterator_next(i), OMU_R_SUCCESS);
    dns_dbnode_t *node = nullptr;
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    EXPECT_EQ(dns_dbiterator_current(i, &node, name), DNS_R_NEWORIGIN);
    EXPECT_EQ(node, i);
    EXPECT_EQ(dns_dbiterator_pause(i), OMU_R_SUCCESS);
    EXPECT_EQ(dns_dbiterator_origin(i, name), OMU_R_SUCCESS);
    // Sets the field directly: there is no slot for it, and the list of calls below has no entry
    // for it.
    dns_dbiterator_setcleanmode(i, true);
    EXPECT_TRUE(it.common.cleaning);
    dns_dbiterator_destroy(&i);
    EXPECT_EQ(i, nullptr);
    EXPECT_EQ(it.calls, (std::vector<std::string>{"first", "last", "seek", "prev", "next",
                                                  "current", "pause", "origin", "destroy"}));

    // The origin belongs to relative-name iterators only; a used node
    // pointer is a caller's fault.
    it.common.relative_names = false;
    // A new pointer is needed because destroy set i to null; the iterator is a local and still
    // exists.
    dns_dbiterator_t *j = &it.common;
    EXPECT_DEATH((void)dns_dbiterator_origin(j, name), "relative_names");
    // node still holds the address stored by the earlier current call, and the wrapper insists on
    // a null pointer so that a held node is not overwritten.
    EXPECT_DEATH((void)dns_dbiterator_current(j, &node, name), "nodep");
}

}  // namespace
