// Tests of the tree database for zones: creation and release, node
// references, versions with commit and rollback, adding, merging,
// subtracting and deleting rdatasets, bulk loading, re-signing times,
// NSEC3 parameters, and the rdataset and node iterators.

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/dbwalk.h>
#include <dns/rbtdb.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "db/rbtdb_p.h"
#include "rbtdb_testutil.h"

namespace {

using namespace rbtdbtest;
using dns__rbtdb::rbtdb;
using dns__rbtdb::rdatasetheader;

// Drives zone, stub and cache databases through the dns_db interface, and looks beneath it at
// serials, node chains, lock buckets and trees where the interface shows too little. The fixture's
// helpers form the usual path: commit opens a version, puts one rdataset and closes the version as
// committed, lookup reads a type back as text, and chainlength counts the generations still
// stored. A null version in a lookup stands for the current one, so the tests compare it with
// versions they hold open. Each node, version and rdataset obtained is a hold that must be given
// back, and several tests turn on when the last hold goes.
class Rbtdb : public ::testing::Test {
   protected:
    // Zones built in a test body are destroyed before the fixture is, so the memory context
    // outlives the databases that allocate from it.
    Mem mem;

    // The records of one type at a name in a version, or the lookup's result.
    std::vector<std::string> lookup(dns_db_t *db, dns_dbversion_t *ver, const std::string &owner,
                                    const std::string &type, omu_result_t *resultp = nullptr) {
        Name n(owner);
        Name found;
        dns_rdataset_t rds;
        // Initialised before the find so that the association test below has a definite answer
        // even when the lookup binds nothing.
        dns_rdataset_init(&rds);
        omu_result_t result =
            dns_db_find(db, n.name, ver, typenum(type), 0, 0, nullptr, found.name, &rds, nullptr);
        // An empty vector comes back for every failure alike; a test that must tell NXDOMAIN from
        // NXRRSET has to pass resultp.
        if (resultp != nullptr) *resultp = result;
        std::vector<std::string> out;
        if (result == OMU_R_SUCCESS) out = records(&rds);
        // The release goes by the association and not by the result, so a hold taken along with a
        // result other than success is given back too.
        if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
        return out;
    }

    // How many versions the chain of `type` holds at a name.
    int chainlength(dns_db_t *db, const std::string &owner, dns_rdatatype_t type) {
        Name n(owner);
        dns_dbnode_t *nodep = nullptr;
        // OMU_FALSE keeps the search from creating the name. A missing name gives -1, while a node
        // without a chain of this type gives 0.
        if (dns_db_findnode(db, n.name, OMU_FALSE, &nodep) != OMU_R_SUCCESS) return -1;
        auto *node = static_cast<dns_rbtnode_t *>(nodep);
        rbtdb *r = reinterpret_cast<rbtdb *>(db);
        int count = 0;
        // The node lock keeps the chains still during the walk, and the reference from findnode
        // keeps the node itself until the detach below.
        dns__rbtdb::lock_node(r, node);
        // The next links run across the types at the node and the down links from a type's newest
        // header to older ones. With one A set superseded but still stored, h stands on the new
        // header, d visits both, and the count is 2. Headers are counted without asking whether
        // they hold data or mark a deletion.
        for (rdatasetheader *h = dns__rbtdb::node_data(node); h != nullptr; h = h->next)
            if (h->type == type)
                for (rdatasetheader *d = h; d != nullptr; d = d->down) count++;
        dns__rbtdb::unlock_node(r, node);
        dns_db_detachnode(db, &nodep);
        return count;
    }

    // A failed ASSERT here ends this helper only; the calling test goes on.
    void commit(Zone &z, const std::string &owner, const std::string &type,
                const std::vector<std::string> &rdatas, dns_ttl_t ttl = 300) {
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
        // An EXPECT, so that a failed put still reaches the close below. A writer left open would
        // make the next dns_db_newversion abort.
        EXPECT_EQ(put(z, mem.mctx, ver, owner, type, ttl, rdatas), OMU_R_SUCCESS);
        dns_db_closeversion(z.db, &ver, OMU_TRUE);
    }
};

// Written exactly as records() prints it, so the same vector serves as input and as expected
// output.
const std::vector<std::string> SOA = {"ns.example. hostmaster.example. 1 3600 300 3600000 300"};

TEST_F(Rbtdb, KindsAndOriginNode) {
    Zone zone(mem.mctx, "example.");
    Zone cache(mem.mctx, ".", "", dns_dbtype_cache);
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_getoriginnode(zone.db, &node), OMU_R_SUCCESS);
    // The interface hands out the very node the database keeps as its origin, not another node of
    // the same name.
    EXPECT_EQ(static_cast<dns_rbtnode_t *>(node), reinterpret_cast<rbtdb *>(zone.db)->origin_node);
    dns_db_detachnode(zone.db, &node);
    EXPECT_TRUE(dns_db_iszone(zone.db));
    EXPECT_FALSE(dns_db_ispersistent(zone.db));
    EXPECT_TRUE(dns_db_iscache(cache.db));
    // The interface keeps zones-only calls from caches; the slot itself answers.
    EXPECT_EQ(cache.db->methods->getoriginnode(cache.db, &node), OMU_R_NOTFOUND);
    // An empty cache knows nothing, not even the root.
    Name q("www.example.");
    Name found;
    EXPECT_EQ(
        dns_db_find(cache.db, q.name, nullptr, 1, 0, 0, nullptr, found.name, nullptr, nullptr),
        OMU_R_NOTFOUND);
    // The bucket number is held to a range, 7 to 1023, and not to one value.
    unsigned int buckets = reinterpret_cast<rbtdb *>(zone.db)->node_lock_count;
    EXPECT_GE(buckets, 7u);
    EXPECT_LT(buckets, 1024u);
    // A cache is read from every core as a zone is: as many buckets.
    EXPECT_EQ(reinterpret_cast<rbtdb *>(cache.db)->node_lock_count, buckets);
}

// A node's reference count is 32 bits wide: a popular node shared by more
// than a million holders (the limit of a 20-bit count) must not abort.
TEST_F(Rbtdb, NodeReferencesBeyondAMillionHolders) {
    Zone z(mem.mctx, "example.");
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_getoriginnode(z.db, &node), OMU_R_SUCCESS);
    // Above 2^20 = 1048576, so a 20-bit counter would overflow before the loop is through.
    constexpr unsigned int holders = 1100000;
    // The slots start out null because attaching writes a new reference into an empty pointer.
    std::vector<dns_dbnode_t *> held(holders, nullptr);
    for (auto &h : held) dns_db_attachnode(z.db, node, &h);
    // The database's own reference, ours, and the holders'.
    EXPECT_EQ(static_cast<dns_rbtnode_t *>(node)->references.load(), holders + 2);
    for (auto &h : held) dns_db_detachnode(z.db, &h);
    // Each attach was matched by one detach, which leaves the database's own reference and the one
    // in node.
    EXPECT_EQ(static_cast<dns_rbtnode_t *>(node)->references.load(), 2u);
    dns_db_detachnode(z.db, &node);
}

TEST_F(Rbtdb, AttachingAnUnheldNodeIsFatal) {
    Zone z(mem.mctx, "example.");
    // The A record keeps the node in the tree once nobody holds it. Unlike the apex, this node has
    // no reference from the database, so its count can drop to zero.
    commit(z, "www.example.", "A", {"192.0.2.1"});
    Name www("www.example.");
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(z.db, www.name, OMU_FALSE, &node), OMU_R_SUCCESS);
    // The plain copy takes no reference; it merely remembers the address past the detach.
    dns_dbnode_t *unheld = node;
    dns_db_detachnode(z.db, &node);
    dns_dbnode_t *target = nullptr;
    // A death test runs its statement in a child process, so the database here is unharmed and is
    // torn down normally.
    EXPECT_DEATH(dns_db_attachnode(z.db, unheld, &target), "");
}

// The database holds the apex for its whole life: the last release of an
// apex without data (an empty or not yet loaded zone) must not delete the
// node that versions and the secure-zone test go on using.
TEST_F(Rbtdb, EmptyApexOutlivesItsLastHolder) {
    Zone z(mem.mctx, "example.");
    Name origin("example.");
    // The second round searches for the apex after the first round has released it, which would
    // fail or give another node if that release had deleted it.
    for (int round = 0; round < 2; round++) {
        dns_dbnode_t *node = nullptr;
        // OMU_FALSE means the node must already be there: an apex without data is found, not made.
        ASSERT_EQ(dns_db_findnode(z.db, origin.name, OMU_FALSE, &node), OMU_R_SUCCESS);
        dns_db_detachnode(z.db, &node);
        dns_dbversion_t *ver = nullptr;
        // An empty commit between the release and the next use lets the version code run on the
        // apex after its last outside holder has gone.
        ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
        dns_db_closeversion(z.db, &ver, OMU_TRUE);
        omu_uint32_t serial = 0;
        EXPECT_NE(dns_db_getsoaserial(z.db, nullptr, &serial), OMU_R_SUCCESS);  // no SOA yet
        node = nullptr;
        ASSERT_EQ(dns_db_getoriginnode(z.db, &node), OMU_R_SUCCESS);
        // Comparing addresses also catches an apex that was deleted and created anew under the
        // same name.
        EXPECT_EQ(static_cast<dns_rbtnode_t *>(node), reinterpret_cast<rbtdb *>(z.db)->origin_node);
        dns_db_detachnode(z.db, &node);
    }
    // Data added afterwards sits at that same apex.
    commit(z, "example.", "SOA", SOA);
    EXPECT_EQ(lookup(z.db, nullptr, "example.", "SOA"), SOA);
}

// The last external reference going while a node is held frees nothing;
// dropping the node then frees the database.
TEST_F(Rbtdb, ReleaseWaitsForTheLastNodeReference) {
    // A context of its own: its usage can reach exactly zero only when everything the database
    // allocated has been returned.
    Mem own;
    dns_db_t *db = nullptr;
    Name origin("example.");
    // Created by hand so that the one external reference can be dropped in the middle of the test.
    ASSERT_EQ(dns_rbtdb_create(own.mctx, origin.name, dns_dbtype_zone, 1, 0, nullptr, nullptr, &db),
              OMU_R_SUCCESS);
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_getoriginnode(db, &node), OMU_R_SUCCESS);
    // The detach works on the caller's pointer, so the address is copied for the node release that
    // still needs it.
    dns_db_t *keep = db;
    dns_db_detach(&db);
    EXPECT_GT(omu_mem_inuse(own.mctx), 0u);
    // Reading the magic is valid only because the held node keeps the database's memory allocated.
    EXPECT_EQ(keep->magic, DNS_DB_MAGIC);
    // This frees the database, so keep must not be used from here on; the next line asks the
    // memory context alone.
    dns_db_detachnode(keep, &node);
    EXPECT_EQ(omu_mem_inuse(own.mctx), 0u);
}

TEST_F(Rbtdb, ReaderKeepsItsDataAcrossCommits) {
    Zone z(mem.mctx, "example.");
    commit(z, "www.example.", "A", {"192.0.2.1"});
    dns_dbversion_t *reader = nullptr;
    // This takes a hold on the version that is current now. The commits that follow do not move
    // it, and it has to be closed like any other version.
    dns_db_currentversion(z.db, &reader);
    EXPECT_TRUE(dns_db_iscurrentversion(z.db, reader));

    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
    // An open writer's version is not current until it commits.
    EXPECT_TRUE(dns_db_iscurrentversion(z.db, reader));
    EXPECT_FALSE(dns_db_iscurrentversion(z.db, ver));
    // One change replaces data the reader can see and the other adds a name it has not seen; the
    // two are checked separately below.
    EXPECT_EQ(put(z, mem.mctx, ver, "www.example.", "A", 300, {"192.0.2.2"}), OMU_R_SUCCESS);
    EXPECT_EQ(put(z, mem.mctx, ver, "new.example.", "A", 300, {"192.0.2.9"}), OMU_R_SUCCESS);
    // The writer sees its changes, the reader does not.
    EXPECT_EQ(lookup(z.db, ver, "www.example.", "A"), std::vector<std::string>{"192.0.2.2"});
    EXPECT_EQ(lookup(z.db, reader, "www.example.", "A"), std::vector<std::string>{"192.0.2.1"});
    dns_db_closeversion(z.db, &ver, OMU_TRUE);
    EXPECT_FALSE(dns_db_iscurrentversion(z.db, reader));
    dns_dbversion_t *now = nullptr;
    dns_db_currentversion(z.db, &now);
    EXPECT_TRUE(dns_db_iscurrentversion(z.db, now));
    // Closing a version opened for reading passes OMU_FALSE: there is nothing to commit, only a
    // hold to drop.
    dns_db_closeversion(z.db, &now, OMU_FALSE);

    // After the commit: the old reader still has the old data, new readers the new.
    EXPECT_EQ(lookup(z.db, reader, "www.example.", "A"), std::vector<std::string>{"192.0.2.1"});
    omu_result_t result;
    lookup(z.db, reader, "new.example.", "A", &result);
    // The name was added by a later commit. Nothing at it is visible to this reader, so the answer
    // is the one for a name that does not exist.
    EXPECT_EQ(result, DNS_R_NXDOMAIN);
    EXPECT_EQ(lookup(z.db, nullptr, "www.example.", "A"), std::vector<std::string>{"192.0.2.2"});
    // The superseded version stays while the reader can see it ...
    EXPECT_EQ(chainlength(z.db, "www.example.", 1), 2);
    dns_db_closeversion(z.db, &reader, OMU_FALSE);
    // ... and goes when the reader closes.
    EXPECT_EQ(chainlength(z.db, "www.example.", 1), 1);
    EXPECT_EQ(lookup(z.db, nullptr, "www.example.", "A"), std::vector<std::string>{"192.0.2.2"});
}

TEST_F(Rbtdb, RolledBackChangesAreNeverVisibleAndAreCleaned) {
    Zone z(mem.mctx, "example.");
    commit(z, "www.example.", "A", {"192.0.2.1"});
    rbtdb *r = reinterpret_cast<rbtdb *>(z.db);
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
    // Read while the version is open, since closing it ends the right to look inside.
    dns__rbtdb::serial_t rolled = dns__rbtdb::as_version(ver)->serial;
    EXPECT_EQ(put(z, mem.mctx, ver, "www.example.", "A", 300, {"192.0.2.2"}), OMU_R_SUCCESS);
    EXPECT_EQ(put(z, mem.mctx, ver, "www.example.", "TXT", 300, {"\"gone\""}), OMU_R_SUCCESS);
    // With the writer still open, new readers go on getting the committed address.
    EXPECT_EQ(lookup(z.db, nullptr, "www.example.", "A"), std::vector<std::string>{"192.0.2.1"});
    dns_db_closeversion(z.db, &ver, OMU_FALSE);

    EXPECT_EQ(lookup(z.db, nullptr, "www.example.", "A"), std::vector<std::string>{"192.0.2.1"});
    omu_result_t result;
    lookup(z.db, nullptr, "www.example.", "TXT", &result);
    // NXRRSET and not NXDOMAIN: the name still exists by its A record, only the TXT type is
    // absent.
    EXPECT_EQ(result, DNS_R_NXRRSET);
    // Nothing of the rolled-back version is left at the node.
    EXPECT_EQ(chainlength(z.db, "www.example.", 1), 1);
    EXPECT_EQ(chainlength(z.db, "www.example.", 16), 0);
    // Its serial is not handed out again.
    ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
    // With a committed serial s, the rolled-back version had s + 1 and this one gets s + 2, while
    // current_serial stays at s.
    EXPECT_EQ(dns__rbtdb::as_version(ver)->serial, rolled + 1);
    dns_db_closeversion(z.db, &ver, OMU_FALSE);
    EXPECT_EQ(r->current_serial, rolled - 1);
}

TEST_F(Rbtdb, LeastSerialFollowsTheOldestOpenVersion) {
    Zone z(mem.mctx, "example.");
    rbtdb *r = reinterpret_cast<rbtdb *>(z.db);
    commit(z, "www.example.", "A", {"192.0.2.1"});
    // Both are holds on committed versions, taken one commit apart, with a third commit after
    // them. The A set therefore has three generations with a possible reader each.
    dns_dbversion_t *oldest = nullptr, *middle = nullptr;
    dns_db_currentversion(z.db, &oldest);
    commit(z, "www.example.", "A", {"192.0.2.2"});
    dns_db_currentversion(z.db, &middle);
    commit(z, "www.example.", "A", {"192.0.2.3"});
    auto serial = [](dns_dbversion_t *v) { return dns__rbtdb::as_version(v)->serial; };
    // least_serial is the lowest serial an open version may still read at, so data visible at it
    // has to be kept.
    EXPECT_EQ(r->least_serial, serial(oldest));
    EXPECT_EQ(lookup(z.db, middle, "www.example.", "A"), std::vector<std::string>{"192.0.2.2"});
    // Closing out of order: the middle version goes first, and the least serial must not move
    // because an older one is still open.
    dns_db_closeversion(z.db, &middle, OMU_FALSE);
    EXPECT_EQ(r->least_serial, serial(oldest));
    EXPECT_EQ(lookup(z.db, oldest, "www.example.", "A"), std::vector<std::string>{"192.0.2.1"});
    dns_db_closeversion(z.db, &oldest, OMU_FALSE);
    // With the oldest gone no reader lies behind the current version, so the least serial jumps
    // past the middle one's serial to the current one.
    EXPECT_EQ(r->least_serial, r->current_serial);
    EXPECT_EQ(chainlength(z.db, "www.example.", 1), 1);
}

TEST_F(Rbtdb, VersionMisuseIsFatal) {
    Zone z(mem.mctx, "example.");
    dns_dbversion_t *ver = nullptr, *second = nullptr;
    ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
    // A database has one writer at a time; asking for a second while the first is open aborts and
    // does not return an error.
    EXPECT_DEATH((void)dns_db_newversion(z.db, &second), "");
    dns_dbversion_t *extra = nullptr;
    // A second hold on the same open writer.
    dns_db_attachversion(z.db, ver, &extra);
    // Committing a writer someone else still holds.
    EXPECT_DEATH(dns_db_closeversion(z.db, &extra, OMU_TRUE), "");
    // The aborting commit happened in a child process, so both holds still exist here. Dropping
    // one without a commit is allowed, and the close after it rolls the version back.
    dns_db_closeversion(z.db, &extra, OMU_FALSE);
    dns_db_closeversion(z.db, &ver, OMU_FALSE);
}

struct AddCase {
    const char *why;
    const char *type;
    dns_ttl_t ttl;
    std::vector<std::string> rdatas;
    unsigned int options;
    omu_result_t result;
    std::vector<std::string> after;  // the A records seen afterwards
    // The TTL of the A set afterwards, which shows whether the TTL of the added set was taken
    // over.
    dns_ttl_t afterttl;
};

TEST_F(Rbtdb, MergingAndReplacing) {
    const AddCase cases[] = {
        {"merge of present records, same TTL",
         "A",
         300,
         {"192.0.2.1"},
         DNS_DBADD_MERGE,
         DNS_R_UNCHANGED,
         {"192.0.2.1", "192.0.2.2"},
         300},
        {"merge with a different TTL",
         "A",
         600,
         {"192.0.2.1"},
         DNS_DBADD_MERGE,
         OMU_R_SUCCESS,
         {"192.0.2.1", "192.0.2.2"},
         600},
        {"exact TTL asked",
         "A",
         600,
         {"192.0.2.1"},
         DNS_DBADD_MERGE | DNS_DBADD_EXACTTTL,
         DNS_R_NOTEXACT,
         {"192.0.2.1", "192.0.2.2"},
         300},
        {"exact: a record already there",
         "A",
         300,
         {"192.0.2.1", "192.0.2.7"},
         DNS_DBADD_MERGE | DNS_DBADD_EXACT,
         DNS_R_NOTEXACT,
         {"192.0.2.1", "192.0.2.2"},
         300},
        {"merge of a new record",
         "A",
         300,
         {"192.0.2.3"},
         DNS_DBADD_MERGE,
         OMU_R_SUCCESS,
         {"192.0.2.1", "192.0.2.2", "192.0.2.3"},
         300},
        {"replacement", "A", 300, {"192.0.2.9"}, 0, OMU_R_SUCCESS, {"192.0.2.9"}, 300},
        {"CNAME beside A",
         "CNAME",
         300,
         {"other.example."},
         0,
         DNS_R_CNAMEANDOTHER,
         {"192.0.2.1", "192.0.2.2"},
         300},
        {"RRSIG beside A",
         "RRSIG",
         300,
         {"A 8 2 300 20300101000000 20200101000000 1 example. c2ln"},
         0,
         OMU_R_SUCCESS,
         {"192.0.2.1", "192.0.2.2"},
         300},
    };
    // Each case starts from a fresh zone, so no row depends on the rows before it.
    for (const AddCase &c : cases) {
        SCOPED_TRACE(c.why);
        Zone z(mem.mctx, "example.");
        commit(z, "www.example.", "A", {"192.0.2.1", "192.0.2.2"});
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
        // A signature set is stored by the type it covers, which is passed beside the records. 1
        // is A, matching the type that the signature text begins with.
        dns_rdatatype_t covers = std::string(c.type) == "RRSIG" ? 1 : 0;
        EXPECT_EQ(put(z, mem.mctx, ver, "www.example.", c.type, c.ttl, c.rdatas, c.options, covers),
                  c.result);
        if (c.result == DNS_R_CNAMEANDOTHER) {
            // The caller rolls such a version back.
            dns_db_closeversion(z.db, &ver, OMU_FALSE);
        } else {
            // The unchanged and not-exact results also end here: they left the version as it was,
            // so committing it must leave the old set in place.
            dns_db_closeversion(z.db, &ver, OMU_TRUE);
        }
        Name n("www.example.");
        Name found;
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        ASSERT_EQ(dns_db_find(z.db, n.name, nullptr, 1, 0, 0, nullptr, found.name, &rds, nullptr),
                  OMU_R_SUCCESS);
        // Looked up as type A in every case, so the RRSIG row shows that signatures form a set of
        // their own and leave the address set untouched.
        EXPECT_EQ(records(&rds), c.after);
        EXPECT_EQ(rds.ttl, c.afterttl);
        dns_rdataset_disassociate(&rds);
    }
}

TEST_F(Rbtdb, SubtractingAndDeleting) {
    Zone z(mem.mctx, "example.");
    commit(z, "www.example.", "A", {"192.0.2.1", "192.0.2.2"});
    // The MX record keeps the name in existence after the A set is gone, which makes the later
    // answers NXRRSET and not NXDOMAIN.
    commit(z, "www.example.", "MX", {"10 mail.example."});
    Name n("www.example.");
    dns_dbnode_t *node = nullptr;
    // One node reference serves the whole test, across several versions, and is returned at the
    // very end.
    ASSERT_EQ(dns_db_findnode(z.db, n.name, OMU_FALSE, &node), OMU_R_SUCCESS);
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);

    struct {
        const char *why;
        std::vector<std::string> rdatas;
        dns_ttl_t ttl;
        unsigned int options;
        omu_result_t result;
    } subs[] = {
        {"absent record", {"192.0.2.7"}, 300, 0, DNS_R_UNCHANGED},
        {"absent record, exact", {"192.0.2.7"}, 300, DNS_DBSUB_EXACT, DNS_R_NOTEXACT},
        {"other TTL, exact", {"192.0.2.1"}, 60, DNS_DBSUB_EXACT, DNS_R_NOTEXACT},
        {"one of two", {"192.0.2.1"}, 300, 0, OMU_R_SUCCESS},
        {"the last one", {"192.0.2.2"}, 300, 0, DNS_R_NXRRSET},
        {"nothing left", {"192.0.2.2"}, 300, 0, DNS_R_UNCHANGED},
        {"nothing left, exact", {"192.0.2.2"}, 300, DNS_DBSUB_EXACT, DNS_R_NOTEXACT},
    };
    for (auto &s : subs) {
        SCOPED_TRACE(s.why);
        Records r(mem.mctx, "A", s.ttl, s.rdatas);
        EXPECT_EQ(dns_db_subtractrdataset(z.db, node, ver, &r.rdataset, s.options, nullptr),
                  s.result);
    }
    omu_result_t result;
    lookup(z.db, ver, "www.example.", "A", &result);
    EXPECT_EQ(result, DNS_R_NXRRSET);
    // The subtractions are still uncommitted, so other readers keep both addresses.
    EXPECT_EQ(lookup(z.db, nullptr, "www.example.", "A"),
              (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));

    // No TXT exists yet, and deleting an absent type is reported as no change.
    EXPECT_EQ(dns_db_deleterdataset(z.db, node, ver, 16, 0), DNS_R_UNCHANGED);
    // 255 is ANY and 46 is RRSIG with no covered type given. Neither names one single rdataset,
    // and both are refused.
    EXPECT_EQ(dns_db_deleterdataset(z.db, node, ver, 255, 0), OMU_R_NOTIMPLEMENTED);
    EXPECT_EQ(dns_db_deleterdataset(z.db, node, ver, 46, 0), OMU_R_NOTIMPLEMENTED);
    dns_db_closeversion(z.db, &ver, OMU_TRUE);

    // A deletion recorded in a version hides the type there and only there.
    commit(z, "www.example.", "TXT", {"\"t\""});
    // Taken after the TXT commit and before its deletion, this version is the witness that the
    // deletion does not reach back.
    dns_dbversion_t *before = nullptr;
    dns_db_currentversion(z.db, &before);
    ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
    EXPECT_EQ(dns_db_deleterdataset(z.db, node, ver, 16, 0), OMU_R_SUCCESS);
    dns_db_closeversion(z.db, &ver, OMU_TRUE);
    lookup(z.db, nullptr, "www.example.", "TXT", &result);
    EXPECT_EQ(result, DNS_R_NXRRSET);
    EXPECT_EQ(lookup(z.db, before, "www.example.", "TXT"), std::vector<std::string>{"\"t\""});

    // The rdataset iterator of each version lists what the version sees.
    auto types = [&](dns_dbversion_t *v) {
        std::vector<dns_rdatatype_t> out;
        dns_rdatasetiter_t *it = nullptr;
        EXPECT_EQ(dns_db_allrdatasets(z.db, node, v, 0, &it), OMU_R_SUCCESS);
        for (omu_result_t r = dns_rdatasetiter_first(it); r == OMU_R_SUCCESS;
             r = dns_rdatasetiter_next(it)) {
            dns_rdataset_t rds;
            dns_rdataset_init(&rds);
            dns_rdatasetiter_current(it, &rds);
            out.push_back(rds.type);
            // Each current call binds the rdataset afresh, so it is released before the next
            // round.
            dns_rdataset_disassociate(&rds);
        }
        dns_rdatasetiter_destroy(&it);
        return out;
    };
    // TXT and MX are listed, but not A, whose deletion was committed before this version was
    // taken.
    EXPECT_EQ(types(before), (std::vector<dns_rdatatype_t>{16, 15}));
    // The deletion of TXT is recorded in the database, yet the iterator passes over it instead of
    // listing an empty type.
    EXPECT_EQ(types(nullptr), std::vector<dns_rdatatype_t>{15});
    dns_db_closeversion(z.db, &before, OMU_FALSE);
    dns_db_detachnode(z.db, &node);
}

TEST_F(Rbtdb, DelegationsAndNsecNodesAreMarkedWhenAdded) {
    Zone z(mem.mctx, "example.");
    rbtdb *r = reinterpret_cast<rbtdb *>(z.db);
    commit(z, "example.", "NS", {"ns.example."});
    commit(z, "sub.example.", "NS", {"ns.sub.example."});
    // Neither this name nor an A record exists; the search must stop at sub.example. on its way
    // down.
    Name q("host.sub.example.");
    Name found;
    EXPECT_EQ(dns_db_find(z.db, q.name, nullptr, 1, 0, 0, nullptr, found.name, nullptr, nullptr),
              DNS_R_DELEGATION);
    // The name handed back is that of the cut, not the name asked for.
    EXPECT_EQ(text(found.name), "sub.example.");
    // NS records at the top of an ordinary zone are the zone's own and no delegation, so the apex
    // is not marked for a stop during searches.
    EXPECT_FALSE(r->origin_node->find_callback);

    // Names with an NSEC record also get a node in a separate tree. The first NSEC adds one node
    // there; replacing it must not add another, so the count stays at before + 1.
    unsigned int before = dns_rbt_nodecount(r->nsec);
    commit(z, "sub.example.", "NSEC", {"www.example. NS NSEC"});
    EXPECT_EQ(dns_rbt_nodecount(r->nsec), before + 1);
    commit(z, "sub.example.", "NSEC", {"zzz.example. NS NSEC"});
    EXPECT_EQ(dns_rbt_nodecount(r->nsec), before + 1);
}

TEST_F(Rbtdb, StubTreatsApexNsAsACut) {
    Zone z(mem.mctx, "example.", "", dns_dbtype_stub);
    // The same record at the apex of an ordinary zone would mark nothing; in a stub it turns every
    // name below into a referral.
    commit(z, "example.", "NS", {"ns.example."});
    Name q("www.example.");
    Name found;
    EXPECT_EQ(dns_db_find(z.db, q.name, nullptr, 1, 0, 0, nullptr, found.name, nullptr, nullptr),
              DNS_R_DELEGATION);
}

// Loading through the add function the database hands out.
TEST_F(Rbtdb, Loading) {
    // One call of the add function: the owner, the set to load and the result expected for it.
    struct Rec {
        const char *owner;
        const char *type;
        std::vector<std::string> rdatas;
        omu_result_t result;
    };
    const Rec recs[] = {
        {"example.", "SOA", SOA, OMU_R_SUCCESS},
        {"www.example.", "SOA", SOA, DNS_R_NOTZONETOP},
        {"*.example.", "NS", {"ns.example."}, DNS_R_INVALIDNS},
        {"*.example.", "NSEC3", {"1 0 1 - 2t7b4g4vsa5smi47k61mv5bv1a22bojr A"}, DNS_R_INVALIDNSEC3},
        {"*.example.", "A", {"192.0.2.1"}, OMU_R_SUCCESS},
        {"www.example.", "A", {"192.0.2.1"}, OMU_R_SUCCESS},
        {"www.example.", "A", {"192.0.2.2"}, OMU_R_SUCCESS},  // merged
        {"www.example.", "A", {"192.0.2.2"}, OMU_R_SUCCESS},  // already there
        {"www.example.", "CNAME", {"x.example."}, DNS_R_CNAMEANDOTHER},
        {"a.*.b.example.", "A", {"192.0.2.3"}, OMU_R_SUCCESS},
    };
    Zone z(mem.mctx, "example.");
    dns_addrdatasetfunc_t add = nullptr;
    dns_dbload_t *load = nullptr;
    // The load begins by handing out both the function to call and the handle to pass it; they are
    // used until dns_db_endload.
    ASSERT_EQ(dns_db_beginload(z.db, &add, &load), OMU_R_SUCCESS);
    for (const Rec &rec : recs) {
        SCOPED_TRACE(std::string(rec.owner) + " " + rec.type);
        Name n(rec.owner);
        Records r(mem.mctx, rec.type, 300, rec.rdatas);
        EXPECT_EQ(add(load, n.name, &r.rdataset), rec.result);
    }
    ASSERT_EQ(dns_db_endload(z.db, &load), OMU_R_SUCCESS);
    EXPECT_EQ(lookup(z.db, nullptr, "www.example.", "A"),
              (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    // The wildcard answers for names that do not exist.
    EXPECT_EQ(lookup(z.db, nullptr, "nope.example.", "A"), std::vector<std::string>{"192.0.2.1"});
    // a.*.b.example: *.b.example is an empty node and b.example got the marks.
    rbtdb *r = reinterpret_cast<rbtdb *>(z.db);
    Name wb("*.b.example."), b("b.example.");
    dns_rbtnode_t *node = nullptr;
    // These nodes exist merely as ancestors of a.*.b.example. and hold no data, so the tree has to
    // be asked with DNS_RBTFIND_ALLOWEMPTY to report them as found.
    ASSERT_EQ(dns_rbt_findnode(r->tree, wb.name, nullptr, &node, nullptr, DNS_RBTFIND_ALLOWEMPTY,
                               nullptr, nullptr),
              OMU_R_SUCCESS);
    EXPECT_EQ(dns__rbtdb::node_data(node), nullptr);
    node = nullptr;
    ASSERT_EQ(dns_rbt_findnode(r->tree, b.name, nullptr, &node, nullptr, DNS_RBTFIND_ALLOWEMPTY,
                               nullptr, nullptr),
              OMU_R_SUCCESS);
    // The marks sit on the parent and not on the wildcard node, so a search coming down through
    // b.example. learns there that a wildcard lies below.
    EXPECT_TRUE(node->wild.load());
    EXPECT_TRUE(node->find_callback);
    // A database is loaded once.
    EXPECT_DEATH((void)dns_db_beginload(z.db, &add, &load), "");
}

TEST_F(Rbtdb, RecordOrderInSlabs) {
    Zone z(mem.mctx, "example.");
    // Given in the order 3, 1, 2 so that load order and sorted order differ.
    commit(z, "www.example.", "A", {"192.0.2.3", "192.0.2.1", "192.0.2.2"});
    Name n("www.example.");
    Name found;
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    ASSERT_EQ(dns_db_find(z.db, n.name, nullptr, 1, 0, 0, nullptr, found.name, &rds, nullptr),
              OMU_R_SUCCESS);
    EXPECT_EQ(dns_rdataset_count(&rds), 3u);
    // The default order is sorted by record data, whatever the order of loading.
    EXPECT_EQ(records(&rds), (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
    // The attribute belongs to this rdataset and not to the stored set: it changes how the cursor
    // steps through the same slab, which keeps both orders.
    rds.attributes |= DNS_RDATASETATTR_LOADORDER;
    EXPECT_EQ(records(&rds), (std::vector<std::string>{"192.0.2.3", "192.0.2.1", "192.0.2.2"}));
    // A clone has its own cursor and its own node reference.
    dns_rdataset_t clone;
    dns_rdataset_init(&clone);
    dns_rdataset_clone(&rds, &clone);
    // The original goes first, so the clone must stand on its own reference to still give three
    // records.
    dns_rdataset_disassociate(&rds);
    EXPECT_EQ(records(&clone).size(), 3u);
    // Each association hands out the next rotation start.
    dns_rdataset_t again;
    dns_rdataset_init(&again);
    ASSERT_EQ(dns_db_find(z.db, n.name, nullptr, 1, 0, 0, nullptr, found.name, &again, nullptr),
              OMU_R_SUCCESS);
    // The clone carries the start number of the rdataset it was made from. A new find gets the
    // very next number, which shows that cloning used none up.
    EXPECT_EQ(again.count, clone.count + 1);
    dns_rdataset_disassociate(&again);
    dns_rdataset_disassociate(&clone);
}

// getsigningtime hands out the soonest rdataset by the same order the
// bucket heaps keep: two times that serial-number arithmetic would order
// the other way (2^31 and more apart) still come out by their value.
TEST_F(Rbtdb, SigningTimesUseOneOrder) {
    Zone z(mem.mctx, "example.");
    rbtdb *r = reinterpret_cast<rbtdb *>(z.db);
    // Two names in different buckets.
    std::vector<std::string> names;
    int firstbucket = -1;
    // Names are created until two fall into different lock buckets, with 100 tries as the bound.
    // Each bucket has its own heap, so two names in one bucket would test that heap's order but
    // not the choice between heaps.
    for (int i = 0; names.size() < 2 && i < 100; i++) {
        std::string owner = "n" + std::to_string(i) + ".example.";
        Name n(owner);
        dns_dbnode_t *node = nullptr;
        ASSERT_EQ(dns_db_findnode(z.db, n.name, OMU_TRUE, &node), OMU_R_SUCCESS);
        int bucket = static_cast<dns_rbtnode_t *>(node)->locknum;
        // The first name is taken as it comes and sets the bucket to avoid; a later name counts
        // only if its bucket differs.
        if (names.empty() || bucket != firstbucket) {
            if (names.empty()) firstbucket = bucket;
            names.push_back(owner);
        }
        dns_db_detachnode(z.db, &node);
    }
    ASSERT_EQ(names.size(), 2u);
    // By value 0x10 is the sooner. In 32-bit serial arithmetic, 0x10 minus 0x90000000 is
    // 0x70000010, below 2^31, so 0x10 would count as the later. The two orders disagree, and the
    // expected one puts names[1] first.
    const omu_stdtime_t times[2] = {0x90000000u, 0x10u};
    for (int i = 0; i < 2; i++) {
        commit(z, names[i], "A", {"192.0.2.1"});
        Name n(names[i]);
        Name found;
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        ASSERT_EQ(dns_db_find(z.db, n.name, nullptr, 1, 0, 0, nullptr, found.name, &rds, nullptr),
                  OMU_R_SUCCESS);
        // The time is set through an rdataset found in the database, since the call needs the
        // stored set behind it.
        EXPECT_EQ(dns_db_setsigningtime(z.db, &rds, times[i]), OMU_R_SUCCESS);
        dns_rdataset_disassociate(&rds);
    }
    Name found;
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    // The call reports the set and its owner without taking it off the heap; asking again without
    // a change would give the same one.
    ASSERT_EQ(dns_db_getsigningtime(z.db, &rds, found.name), OMU_R_SUCCESS);
    EXPECT_EQ(text(found.name), names[1]);
    EXPECT_EQ(rds.resign, 0x10u);
    EXPECT_NE(rds.attributes & DNS_RDATASETATTR_RESIGN, 0u);
    // 0 takes it out of the heap; the other comes next.
    EXPECT_EQ(dns_db_setsigningtime(z.db, &rds, 0), OMU_R_SUCCESS);
    dns_rdataset_disassociate(&rds);
    dns_rdataset_init(&rds);
    ASSERT_EQ(dns_db_getsigningtime(z.db, &rds, found.name), OMU_R_SUCCESS);
    EXPECT_EQ(text(found.name), names[0]);
    EXPECT_EQ(dns_db_setsigningtime(z.db, &rds, 0), OMU_R_SUCCESS);
    dns_rdataset_disassociate(&rds);
    dns_rdataset_init(&rds);
    // Both times have been cleared, so no set is waiting to be signed again.
    EXPECT_EQ(dns_db_getsigningtime(z.db, &rds, found.name), OMU_R_NOTFOUND);
    (void)r;
}

TEST_F(Rbtdb, SecurityAndNsec3Parameters) {
    {
        Zone z(mem.mctx, "example.", "rfc5155-example.zone");
        EXPECT_TRUE(dns_db_issecure(z.db));
        dns_hash_t hash{};
        // Starts with a value the zone does not have, so the 0 checked below must have been
        // written by the call.
        omu_uint8_t flags = 9;
        omu_uint16_t iterations = 0;
        unsigned char salt[255];
        // Goes in as the room in salt, 255 bytes, and comes back as the length used, here 4.
        size_t saltlen = sizeof(salt);
        ASSERT_EQ(
            dns_db_getnsec3parameters(z.db, nullptr, &hash, &flags, &iterations, salt, &saltlen),
            OMU_R_SUCCESS);
        EXPECT_EQ(static_cast<int>(hash), 1);
        EXPECT_EQ(flags, 0);
        EXPECT_EQ(iterations, 12);
        ASSERT_EQ(saltlen, 4u);
        EXPECT_EQ(salt[0], 0xaa);
        EXPECT_EQ(salt[3], 0xdd);
    }
    {
        Zone z(mem.mctx, "example.", "rfc4035-example.zone");
        EXPECT_TRUE(dns_db_issecure(z.db));
        // The outputs may all be null, which leaves just the question whether the zone has NSEC3
        // parameters. This zone is secure but has none.
        EXPECT_EQ(
            dns_db_getnsec3parameters(z.db, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            OMU_R_NOTFOUND);
    }
    {
        Zone z(mem.mctx, "alias.example.", "aliases.zone");
        EXPECT_FALSE(dns_db_issecure(z.db));
        EXPECT_FALSE(dns_db_isdnssec(z.db));
    }
    // An apex whose first DNSKEY is no zone key but the second is, with
    // NSEC3PARAM records of algorithms 245 and 1 and one with flags set.
    Zone z(mem.mctx, "example.");
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
    // The zone key bit of the DNSKEY flags is 256. A flags value of 512 lacks it and 256 has it,
    // so the zone is secure only if the search goes on past the first key.
    EXPECT_EQ(put(z, mem.mctx, ver, "example.", "DNSKEY", 300,
                  {"512 3 8 AwEAAaetidLzsKWUt4swWR8yu0wPHPiUi8LUsAD0QPWU",
                   "256 3 8 AwEAAcUlFV1vhmqx6NSOUOq2R/dsR7Xm3upJj7IommWS"}),
              OMU_R_SUCCESS);
    // Three sets of parameters with different iteration counts, so the count returned tells which
    // one was chosen.
    EXPECT_EQ(put(z, mem.mctx, ver, "example.", "NSEC3PARAM", 300,
                  {"245 0 7 ab", "1 0 5 cafe", "1 1 3 beef"}),
              OMU_R_SUCCESS);
    dns_db_closeversion(z.db, &ver, OMU_TRUE);
    EXPECT_TRUE(dns_db_issecure(z.db));
    omu_uint16_t iterations = 0;
    EXPECT_EQ(
        dns_db_getnsec3parameters(z.db, nullptr, nullptr, nullptr, &iterations, nullptr, nullptr),
        OMU_R_SUCCESS);
    // Algorithm 245 is passed over as unknown and the record with 3 iterations for its flags,
    // which leaves the one with 5.
    EXPECT_EQ(iterations, 5);
}

TEST_F(Rbtdb, NodeIteratorModes) {
    Zone z(mem.mctx, "example.", "rfc5155-example.zone");
    // Walks the database from one end to the other and returns the names as text. The options
    // choose the trees to visit.
    auto walk = [&](unsigned int options, bool backward) {
        std::vector<std::string> out;
        dns_dbiterator_t *it = nullptr;
        EXPECT_EQ(dns_db_createiterator(z.db, options, &it), OMU_R_SUCCESS);
        omu_result_t r = backward ? dns_dbiterator_last(it) : dns_dbiterator_first(it);
        while (r == OMU_R_SUCCESS) {
            dns_dbnode_t *node = nullptr;
            Name n;
            EXPECT_EQ(dns_dbiterator_current(it, &node, n.name), OMU_R_SUCCESS);
            // The name has been written into n, and the iterator keeps its own place, so this
            // reference can go before the next step.
            dns_db_detachnode(z.db, &node);
            out.push_back(text(n.name));
            r = backward ? dns_dbiterator_prev(it) : dns_dbiterator_next(it);
        }
        // Running out of names is the one proper end of a walk; a loop cut short by another error
        // shows up here.
        EXPECT_EQ(r, OMU_R_NOMORE);
        dns_dbiterator_destroy(&it);
        return out;
    };
    auto nsec3 = [](const std::vector<std::string> &v) {
        size_t n = 0;
        for (auto &s : v) n += s.size() == 41;  // 32 characters of hash + ".example."
        return n;
    };
    std::vector<std::string> all = walk(0, false);
    std::vector<std::string> only = walk(DNS_DB_NSEC3ONLY, false);
    std::vector<std::string> none = walk(DNS_DB_NONSEC3, false);
    EXPECT_EQ(only.size(), 13u);  // the twelve hashes and their parent
    EXPECT_EQ(nsec3(only), 12u);
    EXPECT_EQ(nsec3(none), 1u);  // 2t7b4g4vsa5smi47k61mv5bv1a22bojr.example holds an A
    // The full walk goes through the main tree and then the NSEC3 tree. The parent name example.
    // is in both, so it comes up twice and the sizes add up exactly.
    EXPECT_EQ(all.size(), only.size() + none.size());
    EXPECT_EQ(all.front(), "example.");
    EXPECT_EQ(all.back(), "t644ebqk9bibcna874givr6joj62mlhv.example.");
    // Backward from the last main-tree name the walk stays in the main tree.
    std::vector<std::string> back = walk(0, true);
    // Beginning at the last name of the main tree, the backward walk covers just what the walk
    // without NSEC3 names does.
    EXPECT_EQ(back.front(), "xx.example.");
    EXPECT_EQ(back.size(), none.size());

    // Seeking a name only the NSEC3 tree has; and one that exists nowhere.
    dns_dbiterator_t *it = nullptr;
    ASSERT_EQ(dns_db_createiterator(z.db, 0, &it), OMU_R_SUCCESS);
    Name h("kohar7mbb8dc2ce8a9qvl8hon4k53uhi.example."), missing("missing.example.");
    // The main tree does not have this name, so the seek has to go on to the NSEC3 tree, and next
    // then continues among the hashes from there.
    EXPECT_EQ(dns_dbiterator_seek(it, h.name), OMU_R_SUCCESS);
    EXPECT_EQ(dns_dbiterator_next(it), OMU_R_SUCCESS);
    dns_dbnode_t *node = nullptr;
    Name n;
    EXPECT_EQ(dns_dbiterator_current(it, &node, n.name), OMU_R_SUCCESS);
    EXPECT_EQ(text(n.name), "q04jkcevqvmu85r014c7dkba38o0ji5r.example.");
    dns_db_detachnode(z.db, &node);
    EXPECT_EQ(dns_dbiterator_seek(it, missing.name), OMU_R_NOTFOUND);
    // After a seek that found nothing the iterator pauses (giving up the
    // tree lock) and starts over.
    EXPECT_EQ(dns_dbiterator_pause(it), OMU_R_SUCCESS);
    // The write lock can be had at once only if no one holds the tree lock, which proves that the
    // pause gave it up. It must be released before the iterator is used again.
    EXPECT_TRUE(reinterpret_cast<rbtdb *>(z.db)->tree_lock.trywrlock());
    reinterpret_cast<rbtdb *>(z.db)->tree_lock.wrunlock();
    EXPECT_EQ(dns_dbiterator_first(it), OMU_R_SUCCESS);
    EXPECT_EQ(dns_dbiterator_pause(it), OMU_R_SUCCESS);
    dns_dbiterator_destroy(&it);
}

TEST_F(Rbtdb, RelativeNamesReportNewOrigins) {
    Zone z(mem.mctx, "example.", "rfc4035-example.zone");
    dns_dbiterator_t *it = nullptr;
    ASSERT_EQ(dns_db_createiterator(z.db, DNS_DB_RELATIVENAMES, &it), OMU_R_SUCCESS);
    int neworigins = 0, names = 0;
    for (omu_result_t r = dns_dbiterator_first(it); r == OMU_R_SUCCESS;
         r = dns_dbiterator_next(it)) {
        dns_dbnode_t *node = nullptr;
        Name n;
        omu_result_t c = dns_dbiterator_current(it, &node, n.name);
        // DNS_R_NEWORIGIN is a success with a notice attached: the node and name are delivered as
        // usual, but the name is relative to an origin that has just changed.
        EXPECT_TRUE(c == OMU_R_SUCCESS || c == DNS_R_NEWORIGIN);
        if (c == DNS_R_NEWORIGIN) {
            neworigins++;
            Name origin;
            EXPECT_EQ(dns_dbiterator_origin(it, origin.name), OMU_R_SUCCESS);
            EXPECT_TRUE(dns_name_isabsolute(origin.name));
        }
        // The root name alone, a single label, may be absolute; any longer absolute name would
        // mean that the option was not honoured.
        EXPECT_FALSE(dns_name_isabsolute(n.name) && n.name->labels > 1);
        names++;
        dns_db_detachnode(z.db, &node);
    }
    EXPECT_GT(neworigins, 1);
    // The origin is reported when it changes and not with every name, so there must be more names
    // than reports.
    EXPECT_GT(names, neworigins);
    dns_dbiterator_destroy(&it);
}

// A paused iterator keeps its place when the tree changes under it: here
// adding t2.sub.example splits the node of t1.sub.example and moves it a
// level down while the iterator stands on it.
TEST_F(Rbtdb, PausedIteratorSurvivesASplitOfItsNode) {
    Zone z(mem.mctx, "example.");
    commit(z, "a.example.", "A", {"192.0.2.1"});
    // No sub.example. was added, so t1.sub is one node holding two labels. That is what the later
    // addition splits.
    commit(z, "t1.sub.example.", "A", {"192.0.2.2"});
    commit(z, "z.example.", "A", {"192.0.2.3"});
    dns_dbiterator_t *it = nullptr;
    ASSERT_EQ(dns_db_createiterator(z.db, 0, &it), OMU_R_SUCCESS);
    Name t1("t1.sub.example.");
    ASSERT_EQ(dns_dbiterator_seek(it, t1.name), OMU_R_SUCCESS);
    // The pause gives up the tree lock. Without it the commit below, which changes the tree, would
    // wait for a lock this same thread holds.
    ASSERT_EQ(dns_dbiterator_pause(it), OMU_R_SUCCESS);
    commit(z, "t2.sub.example.", "A", {"192.0.2.4"});
    std::vector<std::string> rest;
    for (omu_result_t r = dns_dbiterator_next(it); r == OMU_R_SUCCESS;
         r = dns_dbiterator_next(it)) {
        dns_dbnode_t *node = nullptr;
        Name n;
        ASSERT_EQ(dns_dbiterator_current(it, &node, n.name), OMU_R_SUCCESS);
        dns_db_detachnode(z.db, &node);
        rest.push_back(text(n.name));
    }
    // The walk goes on right behind t1.sub. The sub.example. node made by the split sorts before
    // t1.sub, so it lies behind the iterator and is not expected.
    EXPECT_EQ(rest, (std::vector<std::string>{"t2.sub.example.", "z.example."}));
    dns_dbiterator_destroy(&it);
}

// An iterator that holds the last reference to a node emptied meanwhile
// deletes the node when it moves on, and must not touch it afterwards.
TEST_F(Rbtdb, IteratorMovingOffTheLastHoldOfAnEmptiedNode) {
    Zone z(mem.mctx, "example.");
    commit(z, "x.example.", "TXT", {"\"x\""});
    commit(z, "y.example.", "TXT", {"\"y\""});
    unsigned int before = dns_db_nodecount(z.db);
    dns_dbiterator_t *it = nullptr;
    ASSERT_EQ(dns_db_createiterator(z.db, 0, &it), OMU_R_SUCCESS);
    Name x("x.example.");
    ASSERT_EQ(dns_dbiterator_seek(it, x.name), OMU_R_SUCCESS);
    // The tree lock is given up, but the iterator keeps its reference to the node of x.example.
    ASSERT_EQ(dns_dbiterator_pause(it), OMU_R_SUCCESS);
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
    dns_dbnode_t *node = nullptr;
    ASSERT_EQ(dns_db_findnode(z.db, x.name, OMU_FALSE, &node), OMU_R_SUCCESS);
    EXPECT_EQ(dns_db_deleterdataset(z.db, node, ver, 16, 0), OMU_R_SUCCESS);
    // The test's own reference has to go before the version closes, so that the iterator's is the
    // last one left.
    dns_db_detachnode(z.db, &node);
    dns_db_closeversion(z.db, &ver, OMU_TRUE);
    EXPECT_EQ(dns_db_nodecount(z.db), before);  // still held by the iterator
    // Leaving x.example. drops the last reference to a node without data. The way to y.example.
    // must therefore be found before the old node is released.
    ASSERT_EQ(dns_dbiterator_next(it), OMU_R_SUCCESS);
    Name n;
    ASSERT_EQ(dns_dbiterator_current(it, &node, n.name), OMU_R_SUCCESS);
    EXPECT_EQ(text(n.name), "y.example.");
    dns_db_detachnode(z.db, &node);
    EXPECT_EQ(dns_dbiterator_pause(it), OMU_R_SUCCESS);
    // Counted after the pause, with the iterator's tree lock given up: one node fewer, the emptied
    // one.
    EXPECT_EQ(dns_db_nodecount(z.db), before - 1);
    dns_dbiterator_destroy(&it);
}

// Adds records of `type` (covering `covers`) at `owner` in a committed
// version, each record whose mark in `offline` is set carrying the
// offline flag into the slab.
void commitflagged(Zone &z, omu_mem_t *mctx, const std::string &owner, const std::string &type,
                   dns_rdatatype_t covers, const std::vector<std::string> &texts,
                   const std::vector<bool> &offline) {
    dns_rdatalist_t list;
    dns_rdatalist_init(&list);
    list.rdclass = 1;
    list.type = typenum(type);
    list.covers = covers;
    list.ttl = 300;
    std::list<std::vector<unsigned char>> bufs;
    // A std::list keeps its elements in place as it grows. The rdatalist links these descriptors
    // by address, and a container that moved them would break the chain.
    std::list<dns_rdata_t> rdatas;
    for (size_t i = 0; i < texts.size(); i++) {
        bufs.emplace_back(4096);
        omu_lex_t *lex = nullptr;
        ASSERT_EQ(omu_lex_create(mctx, 256, &lex), OMU_R_SUCCESS);
        // The lexer's buffer wants writable memory, while the texts are constant.
        std::string copy = texts[i];
        omu_buffer_t source, target;
        omu_buffer_init(&source, copy.data(), static_cast<unsigned int>(copy.size()));
        // Marks the characters as filled in; without this the lexer would see an empty buffer.
        omu_buffer_add(&source, static_cast<unsigned int>(copy.size()));
        ASSERT_EQ(omu_lex_openbuffer(lex, &source), OMU_R_SUCCESS);
        omu_buffer_init(&target, bufs.back().data(), 4096);
        rdatas.emplace_back();
        dns_rdata_t *rdata = &rdatas.back();
        dns_rdata_init(rdata);
        Name origin(".");
        ASSERT_EQ(
            dns_rdata_fromtext(rdata, 1, list.type, lex, origin.name, 0, mctx, &target, nullptr),
            OMU_R_SUCCESS)
            << texts[i];
        omu_lex_destroy(&lex);
        // The flag is set once the text has been parsed into the descriptor. A mark list shorter
        // than the texts leaves the remaining records unflagged.
        if (i < offline.size() && offline[i]) rdata->flags = DNS_RDATAFLAG_OFFLINE;
        OMU_LIST_APPEND(list.rdata, rdata, link);
    }
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    // The rdataset is a view of the list, so the list, the descriptors and their buffers must last
    // until the disassociate at the end.
    ASSERT_EQ(dns_rdatalist_tordataset(&list, &rds), OMU_R_SUCCESS);
    dns_dbversion_t *ver = nullptr;
    ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
    Name n(owner);
    dns_dbnode_t *node = nullptr;
    // OMU_TRUE creates the node if needed, as each owner is new to the zone.
    ASSERT_EQ(dns_db_findnode(z.db, n.name, OMU_TRUE, &node), OMU_R_SUCCESS);
    EXPECT_EQ(dns_db_addrdataset(z.db, node, ver, 0, &rds, 0, nullptr), OMU_R_SUCCESS);
    dns_db_detachnode(z.db, &node);
    dns_db_closeversion(z.db, &ver, OMU_TRUE);
    dns_rdataset_disassociate(&rds);
}

// Compares the data pointers and not the bytes: two descriptors are the same only if they point at
// the same place in the slab.
bool samerdata(const dns_rdata_t &a, const dns_rdata_t &b) {
    return a.data == b.data && a.length == b.length && a.rdclass == b.rdclass && a.type == b.type &&
           a.flags == b.flags;
}

// A found set's cursor fills each record's descriptor itself rather than
// through dns_rdata_fromregion: in either order every record must come
// out as that call makes it from the record's place in the slab (read
// here through the whole-zone walk's reader), with the signatures' stored
// flag byte taken off and turned into the offline flag.
TEST_F(Rbtdb, CursorRecordsAreWhatTheRegionCallMakesOfTheSlab) {
    const std::string sig = "A 8 2 300 20300101000000 20200101000000 ";
    // One stored set: where it goes, its texts in load order, and for each text whether it is
    // marked offline.
    struct Case {
        const char *what;
        const char *owner;
        const char *type;
        dns_rdatatype_t covers;
        std::vector<std::string> texts;
        std::vector<bool> offline;
    };
    // The signature sets have none, the only one or the middle one marked. With the middle one
    // marked, a flag read from a neighbouring record would show up.
    const Case cases[] = {
        {"one A", "a.example.", "A", 0, {"192.0.2.1"}, {}},
        {"three A", "b.example.", "A", 0, {"192.0.2.3", "192.0.2.1", "192.0.2.2"}, {}},
        {"two NS", "c.example.", "NS", 0, {"ns2.example.", "ns1.other."}, {}},
        {"TXT with an empty string", "d.example.", "TXT", 0, {"\"\"", "\"a\"", "\"\" \"\""}, {}},
        {"signatures, the middle one offline",
         "e.example.",
         "RRSIG",
         1,
         {sig + "1 example. AAAA", sig + "2 example. AAAAAAAA", sig + "3 example. AA=="},
         {false, true, false}},
        {"one offline signature", "f.example.", "RRSIG", 1, {sig + "4 example. AAAA"}, {true}},
        {"signatures, none offline",
         "g.example.",
         "RRSIG",
         1,
         {sig + "5 example. AAAA", sig + "6 example. BBBB"},
         {false, false}},
    };
    Zone z(mem.mctx, "example.");
    for (const Case &c : cases)
        commitflagged(z, mem.mctx, c.owner, c.type, c.covers, c.texts, c.offline);
    for (const Case &c : cases) {
        for (bool loadorder : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (loadorder ? ", load order" : ", DNSSEC order"));
            Name n(c.owner);
            dns_dbnode_t *node = nullptr;
            ASSERT_EQ(dns_db_findnode(z.db, n.name, OMU_FALSE, &node), OMU_R_SUCCESS);
            dns_rdataset_t rds;
            dns_rdataset_init(&rds);
            ASSERT_EQ(dns_db_findrdataset(z.db, node, nullptr, typenum(c.type), c.covers, 0, &rds,
                                          nullptr),
                      OMU_R_SUCCESS);
            // The found set holds its own reference to the node, so this one is not needed while
            // reading.
            dns_db_detachnode(z.db, &node);
            if (loadorder) rds.attributes |= DNS_RDATASETATTR_LOADORDER;

            // The records in load order, through the general call.
            const unsigned char *slab = static_cast<const unsigned char *>(rds.private3);
            dns_dbwalkset_t set{rds.type, rds.covers, rds.ttl,
                                static_cast<unsigned int>((slab[0] << 8) | slab[1]), slab};
            ASSERT_EQ(set.count, c.texts.size());
            std::vector<dns_rdata_t> expected;
            for (unsigned int k = 0; k < set.count; k++) {
                dns_rdata_t placed = DNS_RDATA_INIT;
                // The walk's reader supplies the place, length and flags of record k in load
                // order, already without a signature's flag byte.
                dns_dbwalkset_record(&set, k, 1, &placed);
                omu_region_t r{placed.data, placed.length};
                dns_rdata_t e = DNS_RDATA_INIT;
                dns_rdata_fromregion(&e, 1, rds.type, &r);
                // The region call knows nothing of the offline mark, so the flags are carried over
                // from the reader.
                e.flags |= placed.flags;
                // The marks went into the slab, so the cases test them.
                EXPECT_EQ(e.flags,
                          k < c.offline.size() && c.offline[k] ? DNS_RDATAFLAG_OFFLINE : 0u)
                    << k;
                expected.push_back(e);
            }

            std::vector<dns_rdata_t> got;
            for (omu_result_t r = dns_rdataset_first(&rds); r == OMU_R_SUCCESS;
                 r = dns_rdataset_next(&rds)) {
                // A fresh descriptor for each record, since the cursor refuses one that has been
                // filled.
                dns_rdata_t rd = DNS_RDATA_INIT;
                dns_rdataset_current(&rds, &rd);
                EXPECT_FALSE(OMU_LINK_LINKED(&rd, link));
                got.push_back(rd);
            }
            ASSERT_EQ(got.size(), expected.size());
            if (loadorder) {
                // In load order, position k of the cursor must be record k of the slab.
                for (size_t k = 0; k < got.size(); k++)
                    EXPECT_TRUE(samerdata(got[k], expected[k])) << k;
            } else {
                // Every record once, each as the call makes it.
                std::vector<bool> seen(expected.size(), false);
                for (const dns_rdata_t &g : got) {
                    size_t k = 0;
                    while (k < expected.size() && expected[k].data != g.data) k++;
                    // Stops before expected[k] is read if the pointer belongs to no record of the
                    // slab.
                    ASSERT_LT(k, expected.size());
                    EXPECT_FALSE(seen[k]) << k;
                    seen[k] = true;
                    EXPECT_TRUE(samerdata(g, expected[k])) << k;
                }
            }
            dns_rdataset_disassociate(&rds);
        }
    }
}

// The cursor's read of a record keeps the checks dns_rdata_fromregion
// makes of the descriptor it fills.
TEST_F(Rbtdb, CursorRecordsCheckTheDescriptorTheyFill) {
    Zone z(mem.mctx, "example.");
    commit(z, "www.example.", "A", {"192.0.2.1", "192.0.2.2"});
    Name n("www.example.");
    Name found;
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    ASSERT_EQ(dns_db_find(z.db, n.name, nullptr, 1, 0, 0, nullptr, found.name, &rds, nullptr),
              OMU_R_SUCCESS);
    // Puts the cursor on a record; the deaths below then come from the descriptor and not from a
    // missing position.
    ASSERT_EQ(dns_rdataset_first(&rds), OMU_R_SUCCESS);
    unsigned char byte = 0;
    // Each of these descriptors differs from a fresh one in a single respect, so each death can be
    // put down to one check.
    dns_rdata_t used = DNS_RDATA_INIT;
    used.data = &byte;
    dns_rdata_t sized = DNS_RDATA_INIT;
    sized.length = 1;
    dns_rdata_t typed = DNS_RDATA_INIT;
    typed.type = 1;
    dns_rdata_t flagged = DNS_RDATA_INIT;
    flagged.flags = DNS_RDATAFLAG_OFFLINE;
    dns_rdata_t linked = DNS_RDATA_INIT;
    dns_rdatalist_t list;
    dns_rdatalist_init(&list);
    // Being on a list is the only thing wrong with this descriptor. It is unlinked after the death
    // tests, which ran in child processes and left the list here intact.
    OMU_LIST_APPEND(list.rdata, &linked, link);
    EXPECT_DEATH(dns_rdataset_current(&rds, nullptr), "");
    EXPECT_DEATH(dns_rdataset_current(&rds, &used), "");
    EXPECT_DEATH(dns_rdataset_current(&rds, &sized), "");
    EXPECT_DEATH(dns_rdataset_current(&rds, &typed), "");
    EXPECT_DEATH(dns_rdataset_current(&rds, &flagged), "");
    EXPECT_DEATH(dns_rdataset_current(&rds, &linked), "");
    OMU_LIST_UNLINK(list.rdata, &linked, link);
    // A fresh descriptor is filled.
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdataset_current(&rds, &rd);
    EXPECT_EQ(rd.length, 4u);
    // The first address in sorted order: the refused calls did not move the cursor.
    EXPECT_EQ(text(&rd), "192.0.2.1");
    dns_rdataset_disassociate(&rds);
}

}  // namespace
