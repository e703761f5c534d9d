// The answers' generation moved on by every change after which a zone, a
// zone table or a view could answer differently (kept answers depend on
// it), and left alone by reads, which must write no shared line.
#include <dns/answergen.h>
#include <dns/sdb.h>
#include <dns/view.h>
#include <dns/zt.h>

#include <functional>
#include <string>
#include <vector>

#include "rbtdb_testutil.h"
#include "zone_testutil.h"

using zonetest::ZoneTest;

namespace {

class AnswergenTest : public ZoneTest {
   public:
    dns_zone_t *zone = nullptr;
    dns_zone_t *other = nullptr;
    dns_zt_t *zt = nullptr;
    dns_view_t *view = nullptr;
    dns_db_t *spare = nullptr;  // loaded before a change, to replace the zone's

    void SetUp() override {
        ZoneTest::SetUp();
        zone = make_zone(dns_zone_master, "");
        dns_db_t *db = loaded_db(1);
        ASSERT_EQ(dns_zone_replacedb(zone, db, false), OMU_R_SUCCESS);
        dns_db_detach(&db);
        ASSERT_EQ(dns_zt_create(mctx, 1, &zt), OMU_R_SUCCESS);
        ASSERT_EQ(dns_zt_mount(zt, zone), OMU_R_SUCCESS);
        other = make_zone(dns_zone_master, "", "sub.example.");
        spare = loaded_db(2);
    }
    void TearDown() override {
        if (spare != nullptr) dns_db_detach(&spare);
        if (view != nullptr) dns_view_detach(&view);
        if (zt != nullptr) dns_zt_detach(&zt);
        if (other != nullptr) dns_zone_detach(&other);
        if (zone != nullptr) dns_zone_detach(&zone);
        ZoneTest::TearDown();
    }

    // A zone database of example. loaded from text, SOA serial `serial`.
    dns_db_t *loaded_db(unsigned int serial) {
        return db_from_text(zonetest::zone_text(serial, "www A 192.0.2.80\n"));
    }

    // Adds an A record at www.example. in a new version of the zone's
    // database and closes the version (committing when commit).
    void change_version(bool commit) {
        dns_db_t *db = nullptr;
        ASSERT_EQ(dns_zone_getdb(zone, &db), OMU_R_SUCCESS);
        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(db, &ver), OMU_R_SUCCESS);
        rbtdbtest::Name owner("www.example.");
        dns_dbnode_t *node = nullptr;
        EXPECT_EQ(dns_db_findnode(db, owner.name, OMU_TRUE, &node), OMU_R_SUCCESS);
        rbtdbtest::Records r(mctx, "A", 300, {"192.0.2.81"});
        EXPECT_EQ(dns_db_addrdataset(db, node, ver, 0, &r.rdataset, DNS_DBADD_MERGE, nullptr),
                  OMU_R_SUCCESS);
        dns_db_detachnode(db, &node);
        dns_db_closeversion(db, &ver, commit ? OMU_TRUE : OMU_FALSE);
        dns_db_detach(&db);
    }

    // The records of www.example. the zone answers with now.
    std::vector<std::string> www() {
        dns_db_t *db = nullptr;
        if (dns_zone_getdb(zone, &db) != OMU_R_SUCCESS) return {"not loaded"};
        dns_fixedname_t fixed;
        dns_name_t *found = dns_fixedname_initname(&fixed);
        dns_rdataset_t rdataset;
        dns_rdataset_init(&rdataset);
        omu_result_t result = dns_db_find(db, name("www.example."), nullptr, dns_rdatatype_a, 0, 0,
                                          nullptr, found, &rdataset, nullptr);
        std::vector<std::string> out;
        if (result == OMU_R_SUCCESS) {
            out = rbtdbtest::records(&rdataset);
            dns_rdataset_disassociate(&rdataset);
        } else {
            out.push_back(dns_result_totext(result));
        }
        dns_db_detach(&db);
        return out;
    }
};

struct Change {
    const char *what;
    std::function<void(AnswergenTest *)> apply;
};

TEST_F(AnswergenTest, EveryChangeAnAnswerMayDependOnMovesTheGenerationOn) {
    // The zone holds its own reference on a list it is given.
    auto none = [](AnswergenTest *t) {
        dns_acl_t *acl = nullptr;
        EXPECT_EQ(dns_acl_none(t->mctx, &acl), OMU_R_SUCCESS);
        return acl;
    };
    const std::vector<Change> changes = {
        {"a version committed", [](AnswergenTest *t) { t->change_version(true); }},
        {"the database replaced",
         [](AnswergenTest *t) {
             EXPECT_EQ(dns_zone_replacedb(t->zone, t->spare, false), OMU_R_SUCCESS);
         }},
        {"the zone unloaded", [](AnswergenTest *t) { dns_zone_unload(t->zone); }},
        {"a zone without a database unloaded", [](AnswergenTest *t) { dns_zone_unload(t->other); }},
        {"the zone expired", [](AnswergenTest *t) { dns_zone_expire(t->zone); }},
        {"a zone mounted",
         [](AnswergenTest *t) { EXPECT_EQ(dns_zt_mount(t->zt, t->other), OMU_R_SUCCESS); }},
        {"a zone unmounted",
         [](AnswergenTest *t) { EXPECT_EQ(dns_zt_unmount(t->zt, t->zone), OMU_R_SUCCESS); }},
        {"the query list set",
         [none](AnswergenTest *t) {
             dns_acl_t *acl = none(t);
             dns_zone_setqueryacl(t->zone, acl);
             dns_acl_detach(&acl);
         }},
        {"the query list cleared",
         [none](AnswergenTest *t) {
             dns_acl_t *acl = none(t);
             dns_zone_setqueryacl(t->zone, acl);
             dns_acl_detach(&acl);
             uint64_t set = dns_answergen_current();
             dns_zone_clearqueryacl(t->zone);
             EXPECT_GT(dns_answergen_current(), set);
         }},
        {"the query-on list set",
         [none](AnswergenTest *t) {
             dns_acl_t *acl = none(t);
             dns_zone_setqueryonacl(t->zone, acl);
             dns_acl_detach(&acl);
         }},
        {"zero-TTL negative SOA set",
         [](AnswergenTest *t) {
             dns_zone_setzeronosoattl(t->zone, !dns_zone_getzeronosoattl(t->zone));
         }},
        {"updates disabled",
         [](AnswergenTest *t) { dns_zone_setupdatedisabled(t->zone, OMU_TRUE); }},
        {"the table's zones frozen",
         [](AnswergenTest *t) { EXPECT_EQ(dns_zt_freezezones(t->zt, OMU_TRUE), OMU_R_SUCCESS); }},
        {"an option set",
         [](AnswergenTest *t) { dns_zone_setoption(t->zone, DNS_ZONEOPT_CHECKNS, OMU_TRUE); }},
        {"the origin set",
         [](AnswergenTest *t) {
             EXPECT_EQ(dns_zone_setorigin(t->other, t->name("other.example.")), OMU_R_SUCCESS);
         }},
        {"the class set", [](AnswergenTest *t) { dns_zone_setclass(t->zone, 1); }},
        {"the type set", [](AnswergenTest *t) { dns_zone_settype(t->zone, dns_zone_master); }},
        {"the view set",
         [](AnswergenTest *t) {
             ASSERT_EQ(dns_view_create(t->mctx, 1, "v", &t->view), OMU_R_SUCCESS);
             dns_zone_setview(t->zone, t->view);
             dns_zone_setview(t->zone, nullptr);
         }},
        {"a view frozen",
         [](AnswergenTest *t) {
             ASSERT_EQ(dns_view_create(t->mctx, 1, "v", &t->view), OMU_R_SUCCESS);
             dns_view_freeze(t->view);
         }},
        {"a zone added to a view",
         [](AnswergenTest *t) {
             ASSERT_EQ(dns_view_create(t->mctx, 1, "v", &t->view), OMU_R_SUCCESS);
             EXPECT_EQ(dns_view_addzone(t->view, t->other), OMU_R_SUCCESS);
         }},
        {"a database loaded",
         [](AnswergenTest *t) {
             dns_db_t *db = t->loaded_db(3);
             dns_db_detach(&db);
         }},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        // Each change from the same start: a loaded zone, mounted.
        TearDown();
        SetUp();
        uint64_t before = dns_answergen_current();
        c.apply(this);
        EXPECT_GT(dns_answergen_current(), before);
    }
}

// A committed version is answered at once and moves the count on; one
// closed without commit answers as before (whether it moves the count is
// not promised), and the next commit moves it.
TEST_F(AnswergenTest, ACommitAfterARollbackMovesTheGenerationOn) {
    EXPECT_EQ(www(), std::vector<std::string>{"192.0.2.80"});
    change_version(false);
    EXPECT_EQ(www(), std::vector<std::string>{"192.0.2.80"});
    uint64_t before = dns_answergen_current();
    change_version(true);
    EXPECT_GT(dns_answergen_current(), before);
    EXPECT_EQ(www(), (std::vector<std::string>{"192.0.2.80", "192.0.2.81"}));
}

// What a query does: the zone table's find, the zone's database, a lookup
// in the current version, a version opened and closed, the settings read.
TEST_F(AnswergenTest, ReadsLeaveTheGenerationAlone) {
    const omu_boolean_t zerottl = dns_zone_getzeronosoattl(zone);
    uint64_t before = dns_answergen_current();
    for (int i = 0; i < 3; i++) {
        dns_zone_t *found = nullptr;
        ASSERT_EQ(dns_zt_find(zt, name("www.example."), 0, nullptr, &found), DNS_R_PARTIALMATCH);
        EXPECT_EQ(found, zone);
        dns_zone_detach(&found);
        EXPECT_EQ(www(), std::vector<std::string>{"192.0.2.80"});
        dns_db_t *db = nullptr;
        ASSERT_EQ(dns_zone_getdb(zone, &db), OMU_R_SUCCESS);
        dns_dbversion_t *ver = nullptr;
        dns_db_currentversion(db, &ver);
        omu_uint32_t serial = 0;
        EXPECT_EQ(dns_db_getsoaserial(db, ver, &serial), OMU_R_SUCCESS);
        EXPECT_EQ(serial, 1u);
        dns_db_closeversion(db, &ver, OMU_FALSE);
        dns_db_detach(&db);
        EXPECT_EQ(dns_zone_getqueryacl(zone), nullptr);
        EXPECT_EQ(dns_zone_getzeronosoattl(zone), zerottl);
        EXPECT_NE(dns_zone_peekdb(zone), nullptr);
    }
    EXPECT_EQ(dns_answergen_current(), before);
}

// The databases whose answers may change without moving the count (a
// cache's by TTL, a driver's from outside) are told apart from zone
// databases by their attributes.
omu_result_t nolookup(const char *, const char *, void *, dns_sdblookup_t *) {
    return OMU_R_NOTFOUND;
}

TEST_F(AnswergenTest, OnlyVersionedDatabasesSaySo) {
    struct Kind {
        const char *what;
        dns_dbtype_t type;
        bool versioned;
    };
    const Kind kinds[] = {
        {"zone", dns_dbtype_zone, true},
        {"stub", dns_dbtype_stub, true},
        {"cache", dns_dbtype_cache, false},
    };
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.what);
        dns_db_t *db = nullptr;
        ASSERT_EQ(dns_db_create(mctx, "rbt", name(k.type == dns_dbtype_cache ? "." : "example."),
                                k.type, 1, 0, nullptr, &db),
                  OMU_R_SUCCESS);
        EXPECT_EQ(dns_db_isversioned(db), k.versioned);
        dns_db_detach(&db);
    }

    const dns_sdbmethods_t methods = {nolookup, nullptr, nullptr, nullptr, nullptr};
    dns_sdbimplementation_t *imp = nullptr;
    ASSERT_EQ(dns_sdb_register("answergensdb", &methods, nullptr, 0, mctx, &imp), OMU_R_SUCCESS);
    dns_db_t *db = nullptr;
    ASSERT_EQ(
        dns_db_create(mctx, "answergensdb", name("example."), dns_dbtype_zone, 1, 0, nullptr, &db),
        OMU_R_SUCCESS);
    EXPECT_TRUE(dns_db_iszone(db));
    EXPECT_FALSE(dns_db_isversioned(db));
    dns_db_detach(&db);
    dns_sdb_unregister(&imp);
}

}  // namespace
