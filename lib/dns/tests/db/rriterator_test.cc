// The RR iterator over a small in-test database that implements the
// database, node-iterator, rdataset-iterator and rdataset tables: walk
// order, load order, nodes without data, the end, failures passed up, and
// every reference given back.
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/rriterator.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/util.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// ---- The fake database -----------------------------------------------------

struct FakeSet {
    dns_rdatatype_t type;
    dns_ttl_t ttl;
    std::vector<bytes> records;  // in the order they were added
};

// An empty sets list is legal and makes a name without data. dbit_current hands out the address of
// an element of FakeDb::nodes, and cursors point into its sets, so the vector must not be changed
// while an iterator is open; the tests fill it before dns_rriterator_init.
struct FakeNode {
    std::string name;
    std::vector<FakeSet> sets;
    bool fail_allrdatasets = false;  // listing this node's rdatasets fails
    bool fail_next = false;          // stepping past its first rdataset fails
};

constexpr unsigned int FAKEDB_MAGIC = OMU_MAGIC('F', 'a', 'k', 'D');
// Differs from OMU_R_NOMORE, so a walk cut short by a fault can be told from one that reached its
// end.
constexpr omu_result_t INJECTED = OMU_R_IOERROR;

// common has to stay the first member, because fakedb casts a dns_db_t pointer straight back to
// the whole struct. The four counters of things held go up when something is handed out and down
// when it comes back, so they read 0 once the iterator is destroyed; pauses only grows.
struct FakeDb {
    dns_db_t common;
    std::vector<FakeNode> nodes;
    bool fail_createiterator = false;
    omu_result_t pause_result = OMU_R_SUCCESS;
    // Accounting of what the iterator takes and must give back.
    int node_refs = 0;
    int dbiterators = 0;
    int rdatasetiters = 0;
    int associated = 0;
    int pauses = 0;
    FakeDb();
};

// The magic check is non-fatal: a foreign pointer fails the test but is still returned and used.
FakeDb *fakedb(dns_db_t *db) {
    auto *f = reinterpret_cast<FakeDb *>(db);
    EXPECT_EQ(f->common.impmagic, FAKEDB_MAGIC);
    return f;
}

// Rdatasets: records come out sorted by their bytes unless the handle asks
// for load order, as a database's rdatasets do.
struct SetCursor {
    const FakeSet *set;
    // Pointers into set->records, not copies, and empty until rs_first fills it. A cursor is
    // therefore of no use after the records it was made from have moved.
    std::vector<const bytes *> order;
    size_t pos;
};

// Counterpart of rsit_current, which allocates the cursor in private1 and puts the database in
// private2. The count is lowered here so that a rdataset left associated shows up in
// expect_released.
void rs_disassociate(dns_rdataset_t *rdataset) {
    auto *c = static_cast<SetCursor *>(rdataset->private1);
    static_cast<FakeDb *>(rdataset->private2)->associated--;
    delete c;
}
// The order is rebuilt on each call, so the load-order attribute counts as it stands now and not
// as it stood when the rdataset was associated. The iterator must set it before calling first. For
// the www A records added as 3, 1, 2, the attribute keeps 3, 1, 2, and without it the result is 1,
// 2, 3.
omu_result_t rs_first(dns_rdataset_t *rdataset) {
    auto *c = static_cast<SetCursor *>(rdataset->private1);
    c->order.clear();
    for (const bytes &b : c->set->records) c->order.push_back(&b);
    if ((rdataset->attributes & DNS_RDATASETATTR_LOADORDER) == 0) {
        std::sort(c->order.begin(), c->order.end(),
                  [](const bytes *a, const bytes *b) { return *a < *b; });
    }
    c->pos = 0;
    return c->order.empty() ? OMU_R_NOMORE : OMU_R_SUCCESS;
}
// Relies on an earlier rs_first, which sets pos to 0 and fills order. pos moves on even at the
// end, so a further call still gives OMU_R_NOMORE.
omu_result_t rs_next(dns_rdataset_t *rdataset) {
    auto *c = static_cast<SetCursor *>(rdataset->private1);
    return ++c->pos < c->order.size() ? OMU_R_SUCCESS : OMU_R_NOMORE;
}
// ASSERT_LT returns from this function alone when the cursor is past the end, leaving rdata as the
// caller passed it. The const_cast is there because a region's base pointer is not const.
void rs_current(dns_rdataset_t *rdataset, dns_rdata_t *rdata) {
    auto *c = static_cast<SetCursor *>(rdataset->private1);
    ASSERT_LT(c->pos, c->order.size());
    const bytes *b = c->order[c->pos];
    omu_region_t r{const_cast<unsigned char *>(b->data()), static_cast<unsigned int>(b->size())};
    dns_rdata_fromregion(rdata, rdataset->rdclass, rdataset->type, &r);
}
unsigned int rs_count(dns_rdataset_t *rdataset) {
    return static_cast<unsigned int>(
        static_cast<SetCursor *>(rdataset->private1)->set->records.size());
}
dns_rdatasetmethods_t rs_methods = {rs_disassociate, rs_first, rs_next,
                                    rs_current,      nullptr,  rs_count};

// The rdatasets of one node.
struct FakeRsIt {
    // Must come first, since the callbacks below cast the common part back to FakeRsIt.
    dns_rdatasetiter_t common;
    FakeNode *node;
    size_t pos;
};
void rsit_destroy(dns_rdatasetiter_t **itp) {
    auto *it = reinterpret_cast<FakeRsIt *>(*itp);
    fakedb(it->common.db)->rdatasetiters--;
    it->common.magic = 0;
    delete it;
    *itp = nullptr;
}
omu_result_t rsit_first(dns_rdatasetiter_t *iterator) {
    auto *it = reinterpret_cast<FakeRsIt *>(iterator);
    it->pos = 0;
    return it->node->sets.empty() ? OMU_R_NOMORE : OMU_R_SUCCESS;
}
omu_result_t rsit_next(dns_rdatasetiter_t *iterator) {
    auto *it = reinterpret_cast<FakeRsIt *>(iterator);
    // Returns before pos moves, and does so for any step at this node, even one that would have
    // reached the end. With the fault on the apex, the SOA set is handed out and the step to the
    // NS set fails.
    if (it->node->fail_next) return INJECTED;
    return ++it->pos < it->node->sets.size() ? OMU_R_SUCCESS : OMU_R_NOMORE;
}
// Each call allocates a new cursor that rs_disassociate frees, so the caller must disassociate one
// rdataset before fetching the next. Attributes are left alone here, which lets the caller choose
// the load order.
void rsit_current(dns_rdatasetiter_t *iterator, dns_rdataset_t *rdataset) {
    auto *it = reinterpret_cast<FakeRsIt *>(iterator);
    FakeDb *db = fakedb(it->common.db);
    const FakeSet &set = it->node->sets.at(it->pos);
    rdataset->methods = &rs_methods;
    rdataset->rdclass = db->common.rdclass;
    rdataset->type = set.type;
    rdataset->ttl = set.ttl;
    rdataset->private1 = new SetCursor{&set, {}, 0};
    rdataset->private2 = db;
    db->associated++;
}
dns_rdatasetitermethods_t rsit_methods = {rsit_destroy, rsit_first, rsit_next, rsit_current};

// The nodes, in the order they are listed.
struct FakeDbIt {
    dns_dbiterator_t common;
    size_t pos;
};
FakeDb *itdb(dns_dbiterator_t *iterator) {
    return fakedb(iterator->db);
}
void dbit_destroy(dns_dbiterator_t **itp) {
    auto *it = reinterpret_cast<FakeDbIt *>(*itp);
    itdb(&it->common)->dbiterators--;
    it->common.magic = 0;
    delete it;
    *itp = nullptr;
}
omu_result_t dbit_first(dns_dbiterator_t *iterator) {
    auto *it = reinterpret_cast<FakeDbIt *>(iterator);
    it->pos = 0;
    return itdb(iterator)->nodes.empty() ? OMU_R_NOMORE : OMU_R_SUCCESS;
}
omu_result_t dbit_next(dns_dbiterator_t *iterator) {
    auto *it = reinterpret_cast<FakeDbIt *>(iterator);
    return ++it->pos < itdb(iterator)->nodes.size() ? OMU_R_SUCCESS : OMU_R_NOMORE;
}
// Stands in both table slots for moves the RR iterator does not need. If it did use one, the walk
// would stop with this result and the comparison of results would fail.
omu_result_t dbit_notused(dns_dbiterator_t *) {
    return OMU_R_NOTIMPLEMENTED;
}
omu_result_t dbit_seek(dns_dbiterator_t *, const dns_name_t *) {
    return OMU_R_NOTIMPLEMENTED;
}
// The name is converted before the node reference is counted, so a name that does not parse leaves
// node_refs unchanged. On success the caller owns one reference and must give it back through
// db_detachnode. A null name asks for the node alone.
omu_result_t dbit_current(dns_dbiterator_t *iterator, dns_dbnode_t **nodep, dns_name_t *name) {
    auto *it = reinterpret_cast<FakeDbIt *>(iterator);
    FakeDb *db = itdb(iterator);
    FakeNode &node = db->nodes.at(it->pos);
    if (name != nullptr) {
        omu_buffer_t source;
        omu__buffer_init(&source, node.name.data(), node.name.size());
        // A freshly initialised buffer counts as empty. The text has to be marked as used and then
        // as active, because the active region is what dns_name_fromtext reads.
        omu__buffer_add(&source, node.name.size());
        omu__buffer_setactive(&source, node.name.size());
        omu_result_t result = dns_name_fromtext(name, &source, dns_rootname, 0, nullptr);
        if (result != OMU_R_SUCCESS) return result;
    }
    *nodep = &node;
    db->node_refs++;
    return OMU_R_SUCCESS;
}
// The result comes from the test, which lets the Misuse test make a pause fail.
omu_result_t dbit_pause(dns_dbiterator_t *iterator) {
    FakeDb *db = itdb(iterator);
    db->pauses++;
    return db->pause_result;
}
omu_result_t dbit_origin(dns_dbiterator_t *, dns_name_t *) {
    return OMU_R_NOTIMPLEMENTED;
}
// Filled by position, so the entries must keep the order of the members of
// dns_dbiteratormethods_t.
dns_dbiteratormethods_t dbit_methods = {dbit_destroy, dbit_first,   dbit_notused,
                                        dbit_seek,    dbit_notused, dbit_next,
                                        dbit_current, dbit_pause,   dbit_origin};

// The database slots the iterator reaches.
omu_result_t db_createiterator(dns_db_t *db, unsigned int options, dns_dbiterator_t **itp) {
    FakeDb *f = fakedb(db);
    EXPECT_EQ(options, 0u);  // absolute names, every node
    // Fails before anything is allocated or counted, so the caller has nothing to give back.
    if (f->fail_createiterator) return OMU_R_NOMEMORY;
    auto *it = new FakeDbIt{};
    it->common.magic = DNS_DBITERATOR_MAGIC;
    it->common.methods = &dbit_methods;
    it->common.db = db;
    it->pos = 0;
    f->dbiterators++;
    *itp = &it->common;
    return OMU_R_SUCCESS;
}
// Stores the node without taking a reference, so the caller must keep its own for as long as the
// rdataset iterator lives. That is why node_refs reads 1, not 2, in the middle of a walk.
omu_result_t db_allrdatasets(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                             omu_stdtime_t now, dns_rdatasetiter_t **itp) {
    FakeDb *f = fakedb(db);
    auto *n = static_cast<FakeNode *>(node);
    if (n->fail_allrdatasets) return INJECTED;
    auto *it = new FakeRsIt{};
    it->common.magic = DNS_RDATASETITER_MAGIC;
    it->common.methods = &rsit_methods;
    it->common.db = db;
    it->common.node = node;
    it->common.version = version;
    it->common.now = now;
    it->node = n;
    f->rdatasetiters++;
    *itp = &it->common;
    return OMU_R_SUCCESS;
}
void db_attachnode(dns_db_t *db, dns_dbnode_t *source, dns_dbnode_t **targetp) {
    fakedb(db)->node_refs++;
    *targetp = source;
}
void db_detachnode(dns_db_t *db, dns_dbnode_t **nodep) {
    fakedb(db)->node_refs--;
    *nodep = nullptr;
}

// The other slots stay null. An iterator that called a further database method would find no
// implementation here, so a new dependency has to be added to this table.
dns_dbmethods_t db_methods = [] {
    dns_dbmethods_t m{};
    m.createiterator = db_createiterator;
    m.allrdatasets = db_allrdatasets;
    m.attachnode = db_attachnode;
    m.detachnode = db_detachnode;
    return m;
}();

FakeDb::FakeDb() {
    // Clears the C part alone; a memset over the whole object would wreck the vector that is
    // already constructed.
    std::memset(&common, 0, sizeof(common));
    common.magic = DNS_DB_MAGIC;
    common.impmagic = FAKEDB_MAGIC;
    common.methods = &db_methods;
    common.rdclass = 1;
    dns_name_init(&common.origin, nullptr);
}

// ---- Helpers -----------------------------------------------------------------

struct Record {
    std::string owner;
    dns_rdatatype_t type;
    dns_ttl_t ttl;
    bytes data;
    // Compares all four members, so a wrong TTL or owner fails a test just as wrong data does.
    bool operator==(const Record &) const = default;
};

// dns_name_format leaves off the final dot, which is why the nodes are written as \"example.\" but
// expected as \"example\".
std::string owner_text(const dns_name_t *name) {
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(name, buf, sizeof(buf));
    return buf;
}

// The output pointers start as null because dns_rriterator_current refuses one that is already
// set, as the Misuse test shows. What comes back points at the iterator's own members, which the
// next step overwrites, so the values are copied into a Record.
Record current(dns_rriterator_t *it) {
    dns_name_t *name = nullptr;
    omu_uint32_t ttl = 0;
    dns_rdataset_t *rdataset = nullptr;
    dns_rdata_t *rdata = nullptr;
    dns_rriterator_current(it, &name, &ttl, &rdataset, &rdata);
    EXPECT_EQ(rdataset, &it->rdataset);
    EXPECT_EQ(rdata, &it->rdata);
    EXPECT_NE(rdataset->attributes & DNS_RDATASETATTR_LOADORDER, 0u);
    EXPECT_EQ(rdata->type, rdataset->type);
    return {owner_text(name), rdataset->type, ttl, bytes(rdata->data, rdata->data + rdata->length)};
}

// Everything next hands out from first on, and the result that ended it.
std::pair<std::vector<Record>, omu_result_t> walk(dns_rriterator_t *it) {
    std::vector<Record> out;
    omu_result_t result;
    // The result is looked at before current is called, since current may be asked only while the
    // iterator stands on a record. A failure in first thus gives an empty list and that failure.
    for (result = dns_rriterator_first(it); result == OMU_R_SUCCESS;
         result = dns_rriterator_next(it)) {
        out.push_back(current(it));
    }
    return {out, result};
}

// A zone with nodes in the order a database lists them: the apex, a node
// whose data is not in this version, the www node whose A records were
// added C, A, B, and a last node.
void fill(FakeDb &db) {
    // Seven records in all: one SOA, two NS, three A and one TXT. The A records are out of byte
    // order on purpose; in sorted order, a missing load-order attribute would go unnoticed.
    db.nodes = {
        {"example.", {{dns_rdatatype_soa, 3600, {{1}}}, {dns_rdatatype_ns, 300, {{2}, {3}}}}},
        {"gone.example.", {}},
        {"www.example.", {{dns_rdatatype_a, 60, {{10, 0, 0, 3}, {10, 0, 0, 1}, {10, 0, 0, 2}}}}},
        {"z.example.", {{dns_rdatatype_txt, 5, {{1, 'z'}}}}},
    };
}

// The tests use positions in this list: 0 is the SOA, 1 and 2 the NS set, 3 to 5 the A set and 6
// the TXT. A change to fill must be carried over here and to those positions.
const std::vector<Record> full_walk = {
    {"example", dns_rdatatype_soa, 3600, {1}},
    {"example", dns_rdatatype_ns, 300, {2}},
    {"example", dns_rdatatype_ns, 300, {3}},
    {"www.example", dns_rdatatype_a, 60, {10, 0, 0, 3}},
    {"www.example", dns_rdatatype_a, 60, {10, 0, 0, 1}},
    {"www.example", dns_rdatatype_a, 60, {10, 0, 0, 2}},
    {"z.example", dns_rdatatype_txt, 5, {1, 'z'}},
};

// Call it after dns_rriterator_destroy; before that the node iterator is still open and
// dbiterators is 1.
void expect_released(const FakeDb &db) {
    EXPECT_EQ(db.node_refs, 0);
    EXPECT_EQ(db.dbiterators, 0);
    EXPECT_EQ(db.rdatasetiters, 0);
    EXPECT_EQ(db.associated, 0);
}

// ---- Tests -------------------------------------------------------------------

TEST(RRIterator, WalksEveryRecordInNodeAndLoadOrder) {
    FakeDb db;
    fill(db);
    dns_rriterator_t it;
    ASSERT_EQ(dns_rriterator_init(&it, &db.common, nullptr, 1234), OMU_R_SUCCESS);
    EXPECT_EQ(db.dbiterators, 1);
    auto [records, result] = walk(&it);
    EXPECT_EQ(result, OMU_R_NOMORE);
    EXPECT_EQ(records, full_walk);
    // At the end it stays at the end, holding nothing of the database.
    EXPECT_EQ(dns_rriterator_next(&it), OMU_R_NOMORE);
    // Both ways of stepping must repeat the end. The node iterator stays open so that first can
    // start over, which is why dbiterators is not checked here.
    EXPECT_EQ(dns_rriterator_nextrrset(&it), OMU_R_NOMORE);
    EXPECT_EQ(db.node_refs, 0);
    EXPECT_EQ(db.rdatasetiters, 0);

    // first starts over.
    ASSERT_EQ(dns_rriterator_first(&it), OMU_R_SUCCESS);
    EXPECT_EQ(current(&it), full_walk[0]);
    dns_rriterator_destroy(&it);
    expect_released(db);
}

TEST(RRIterator, NodesWithoutDataAreSkipped) {
    FakeDb db;
    fill(db);
    // Two empty nodes in front make first itself skip more than once before it finds the SOA.
    db.nodes.insert(db.nodes.begin(), {FakeNode{".", {}}, FakeNode{"a.", {}}});
    // Position 5 counts the two nodes just inserted: they are 0 and 1, the apex 2, gone 3, www 4
    // and z 5. The new node lands between www and z.
    db.nodes.insert(db.nodes.begin() + 5, FakeNode{"x.example.", {}});
    dns_rriterator_t it;
    ASSERT_EQ(dns_rriterator_init(&it, &db.common, nullptr, 0), OMU_R_SUCCESS);
    auto [records, result] = walk(&it);
    EXPECT_EQ(result, OMU_R_NOMORE);
    EXPECT_EQ(records, full_walk);
    dns_rriterator_destroy(&it);
    expect_released(db);
}

TEST(RRIterator, EmptyVersion) {
    // The end comes from two places: with no nodes the node iterator's first reports it, and with
    // two empty nodes it comes after both were tried. The caller must see the same result.
    for (bool no_nodes : {true, false}) {
        SCOPED_TRACE(no_nodes);
        FakeDb db;
        if (!no_nodes) db.nodes = {{"example.", {}}, {"www.example.", {}}};
        dns_rriterator_t it;
        ASSERT_EQ(dns_rriterator_init(&it, &db.common, nullptr, 0), OMU_R_SUCCESS);
        EXPECT_EQ(dns_rriterator_first(&it), OMU_R_NOMORE);
        EXPECT_EQ(dns_rriterator_next(&it), OMU_R_NOMORE);
        EXPECT_EQ(dns_rriterator_next(&it), OMU_R_NOMORE);
        EXPECT_EQ(dns_rriterator_nextrrset(&it), OMU_R_NOMORE);
        dns_rriterator_destroy(&it);
        expect_released(db);
    }
}

TEST(RRIterator, NextRRsetSkipsTheRestOfTheSet) {
    FakeDb db;
    fill(db);
    dns_rriterator_t it;
    ASSERT_EQ(dns_rriterator_init(&it, &db.common, nullptr, 0), OMU_R_SUCCESS);
    std::vector<Record> firsts;
    omu_result_t result;
    for (result = dns_rriterator_first(&it); result == OMU_R_SUCCESS;
         result = dns_rriterator_nextrrset(&it)) {
        firsts.push_back(current(&it));
    }
    EXPECT_EQ(result, OMU_R_NOMORE);
    // Positions 0, 1, 3 and 6 are the first records of the SOA, NS, A and TXT sets.
    EXPECT_EQ(firsts,
              (std::vector<Record>{full_walk[0], full_walk[1], full_walk[3], full_walk[6]}));
    EXPECT_EQ(dns_rriterator_nextrrset(&it), OMU_R_NOMORE);

    // Mixed: one record of the NS set, then on to the next set.
    ASSERT_EQ(dns_rriterator_first(&it), OMU_R_SUCCESS);
    // Now on the first NS record, position 1. The nextrrset below drops the second one, position
    // 2, and lands on the first A record, position 3.
    ASSERT_EQ(dns_rriterator_next(&it), OMU_R_SUCCESS);
    ASSERT_EQ(dns_rriterator_nextrrset(&it), OMU_R_SUCCESS);
    EXPECT_EQ(current(&it), full_walk[3]);
    ASSERT_EQ(dns_rriterator_next(&it), OMU_R_SUCCESS);
    EXPECT_EQ(current(&it), full_walk[4]);
    dns_rriterator_destroy(&it);
    expect_released(db);
}

TEST(RRIterator, DestroyMidWalkReleasesEverything) {
    FakeDb db;
    fill(db);
    dns_rriterator_t it;
    ASSERT_EQ(dns_rriterator_init(&it, &db.common, nullptr, 0), OMU_R_SUCCESS);
    ASSERT_EQ(dns_rriterator_first(&it), OMU_R_SUCCESS);
    // One first and four nexts lead to position 4, the second of three A records, so the node, its
    // rdataset iterator and the rdataset are all in use.
    for (int i = 0; i < 4; i++) ASSERT_EQ(dns_rriterator_next(&it), OMU_R_SUCCESS);
    EXPECT_EQ(current(&it), full_walk[4]);
    // Each count is exactly 1: what was taken for the apex and the empty node has been given back
    // on the way.
    EXPECT_EQ(db.node_refs, 1);
    EXPECT_EQ(db.rdatasetiters, 1);
    EXPECT_EQ(db.associated, 1);
    dns_rriterator_pause(&it);
    EXPECT_EQ(db.pauses, 1);
    // Pausing between steps does not lose the place.
    ASSERT_EQ(dns_rriterator_next(&it), OMU_R_SUCCESS);
    EXPECT_EQ(current(&it), full_walk[5]);
    dns_rriterator_destroy(&it);
    expect_released(db);
}

TEST(RRIterator, DatabaseFailuresStopTheWalk) {
    struct Case {
        size_t node;        // node of `fill` given the fault
        bool allrdatasets;  // else the rdataset iterator's next fails
        size_t before;      // records handed out before the failure
    };
    // The number before the failure follows from the node: the apex has three records and www
    // three more, so a fault on listing node 2 comes after 3 records and on node 3 after 6.
    const Case cases[] = {
        {0, true, 0},   // on the first node: first fails
        {2, true, 3},   // on a later node: next fails
        {0, false, 1},  // next rdataset at the apex fails
        {3, true, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.node);
        FakeDb db;
        fill(db);
        (c.allrdatasets ? db.nodes[c.node].fail_allrdatasets : db.nodes[c.node].fail_next) = true;
        dns_rriterator_t it;
        ASSERT_EQ(dns_rriterator_init(&it, &db.common, nullptr, 0), OMU_R_SUCCESS);
        auto [records, result] = walk(&it);
        EXPECT_EQ(result, INJECTED);
        EXPECT_EQ(records, std::vector<Record>(full_walk.begin(), full_walk.begin() + c.before));
        // The failure sticks.
        EXPECT_EQ(dns_rriterator_next(&it), INJECTED);
        dns_rriterator_destroy(&it);
        expect_released(db);
    }
}

TEST(RRIterator, InitPassesUpTheIteratorFailure) {
    FakeDb db;
    fill(db);
    db.fail_createiterator = true;
    dns_rriterator_t it;
    EXPECT_EQ(dns_rriterator_init(&it, &db.common, nullptr, 0), OMU_R_NOMEMORY);
    // A handle whose init failed must not look usable. There is nothing to destroy, so destroy is
    // not called.
    EXPECT_FALSE(DNS_RRITERATOR_VALID(&it));
    expect_released(db);
}

TEST(RRIteratorDeathTest, Misuse) {
    // The death statements run in a child process that repeats this test from its start, so the
    // parent's iterator lives on and is still used and destroyed below.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FakeDb db;
    fill(db);
    dns_rriterator_t it;
    ASSERT_EQ(dns_rriterator_init(&it, &db.common, nullptr, 0), OMU_R_SUCCESS);
    ASSERT_EQ(dns_rriterator_first(&it), OMU_R_SUCCESS);

    dns_name_t other;
    dns_name_init(&other, nullptr);
    // An output pointer that is already set is refused, which catches callers that reuse one from
    // an earlier call.
    dns_name_t *name = &other;
    omu_uint32_t ttl;
    EXPECT_DEATH(dns_rriterator_current(&it, &name, &ttl, nullptr, nullptr), "REQUIRE");
    // This assignment also happens in the parent, so it is undone after the check.
    db.pause_result = OMU_R_FAILURE;
    EXPECT_DEATH(dns_rriterator_pause(&it), "RUNTIME_CHECK");
    db.pause_result = OMU_R_SUCCESS;

    // Runs to the end, so that the next check meets an iterator without a current record.
    while (dns_rriterator_next(&it) == OMU_R_SUCCESS) {
    }
    // With name null again, the pointer refused above can no longer be the cause of the death;
    // what remains is the position at the end.
    name = nullptr;
    EXPECT_DEATH(dns_rriterator_current(&it, &name, &ttl, nullptr, nullptr), "REQUIRE");

    dns_rriterator_t fresh;
    ASSERT_EQ(dns_rriterator_init(&fresh, &db.common, nullptr, 0), OMU_R_SUCCESS);
    // next needs an earlier first, even right after a successful init.
    EXPECT_DEATH((void)dns_rriterator_next(&fresh), "INSIST");
    dns_rriterator_destroy(&fresh);
    dns_rriterator_destroy(&it);
    expect_released(db);
}

}  // namespace
