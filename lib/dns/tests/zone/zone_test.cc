// The zone object and its settings: the defaults of a new zone, the log
// texts with and without a view, the references that free a zone, the
// primaries list and when it counts as unchanged, files and journal names,
// database words, and which zones count as dynamic.
#include <dns/acl.h>
#include <dns/iptable.h>
#include <dns/ssu.h>
#include <omu/netaddr.h>
#include <omu/sockaddr.h>

#include "zone_testutil.h"

using zonetest::ZoneTest;

namespace {

// Makes zones through the fixture, changes them through setters and reads the results back, by
// getter or straight from the struct. The lifetime tests compare the memory in use before a zone
// is made with that after its last reference goes, so the starting figure has to be taken first.
// Of the table-driven tests, some carry one zone from row to row, which makes the order of rows
// matter, and others make a new zone per row. Views here are local objects that a zone must let go
// of before they end.
class ObjectTest : public ZoneTest {};

TEST_F(ObjectTest, NewZoneHasItsDefaults) {
    dns_zone_t *zone = nullptr;
    ASSERT_EQ(dns_zone_create(&zone, mctx), OMU_R_SUCCESS);
    EXPECT_EQ(zone->refresh, 3600u);
    // The starting retry of 60 lies below minretry of 300, so that lower limit is not applied to
    // the default. The back-off of a zone without SOA timers starts from these 60 seconds.
    EXPECT_EQ(zone->retry, 60u);
    EXPECT_EQ(zone->minrefresh, 300u);
    EXPECT_EQ(zone->maxrefresh, 2419200u);
    EXPECT_EQ(zone->minretry, 300u);
    EXPECT_EQ(zone->maxretry, 1209600u);
    EXPECT_EQ(dns_zone_getmaxxfrin(zone), 7200u);
    EXPECT_EQ(dns_zone_getmaxxfrout(zone), 7200u);
    EXPECT_EQ(dns_zone_getidlein(zone), 3600u);
    EXPECT_EQ(dns_zone_getidleout(zone), 3600u);
    EXPECT_EQ(dns_zone_getjournalsize(zone), -1);
    EXPECT_EQ(zone->notifytype, dns_notifytype_yes);
    EXPECT_EQ(dns_zone_getnotifydelay(zone), 5u);
    EXPECT_EQ(zone->signatures, 10u);
    EXPECT_EQ(zone->nodes, 100u);
    EXPECT_EQ(dns_zone_getprivatetype(zone), 0xffff);
    EXPECT_TRUE(dns_zone_getzeronosoattl(zone));
    EXPECT_EQ(dns_zone_getsigvalidityinterval(zone), 2592000u);
    EXPECT_EQ(dns_zone_getsigresigninginterval(zone), 604800u);
    EXPECT_EQ(dns_zone_getclass(zone), 254);
    EXPECT_EQ(dns_zone_gettype(zone), dns_zone_none);
    // notifytime starts at the present, while the times in the list below start at the epoch,
    // which stands for not set.
    EXPECT_EQ(omu_time_seconds(&zone->notifytime), now());
    for (const omu_time_t *t : {&zone->expiretime, &zone->refreshtime, &zone->dumptime,
                                &zone->loadtime, &zone->resigntime, &zone->keywarntime,
                                &zone->signingtime, &zone->nsec3chaintime,
                                &zone->refreshkeytime}) {
        EXPECT_TRUE(omu_time_isepoch(t));
    }
    omu_sockaddr_t any4, any6;
    omu_sockaddr_any(&any4);
    omu_sockaddr_any6(&any6);
    EXPECT_TRUE(omu_sockaddr_equal(dns_zone_getxfrsource4(zone), &any4));
    EXPECT_TRUE(omu_sockaddr_equal(dns_zone_getaltxfrsource4(zone), &any4));
    EXPECT_TRUE(omu_sockaddr_equal(dns_zone_getnotifysrc4(zone), &any4));
    EXPECT_TRUE(omu_sockaddr_equal(dns_zone_getxfrsource6(zone), &any6));
    EXPECT_TRUE(omu_sockaddr_equal(dns_zone_getaltxfrsource6(zone), &any6));
    EXPECT_TRUE(omu_sockaddr_equal(dns_zone_getnotifysrc6(zone), &any6));

    char **argv = nullptr;
    ASSERT_EQ(dns_zone_getdbtype(zone, &argv, mctx), OMU_R_SUCCESS);
    EXPECT_STREQ(argv[0], "rbt");
    EXPECT_EQ(argv[1], nullptr);
    omu_mem_free(mctx, argv);
    dns_zone_detach(&zone);
}

// With no manager there is no task to hand a shutdown to: the last detach frees the zone before it
// returns, so the memory can be compared at once.
TEST_F(ObjectTest, LastDetachOfAnUnmanagedZoneFreesIt) {
    size_t before = omu_mem_inuse(mctx);
    dns_zone_t *zone = make_zone(dns_zone_master);
    dns_zone_t *second = nullptr;
    dns_zone_attach(zone, &second);
    dns_zone_detach(&zone);
    EXPECT_EQ(zone, nullptr);
    EXPECT_GT(omu_mem_inuse(mctx), before);  // still held by `second`
    dns_zone_detach(&second);
    EXPECT_EQ(omu_mem_inuse(mctx), before);
}

// External and internal references are counted apart. Losing the last external one starts the
// shutdown, but the memory goes only when the internal ones are gone too, here with the idetach
// near the end.
TEST_F(ObjectTest, ManagedZoneLivesUntilShutdownAndInternalReferencesAreGone) {
    ASSERT_NO_FATAL_FAILURE(managers());
    size_t before = omu_mem_inuse(mctx);
    dns_zone_t *zone = make_zone(dns_zone_master);
    ASSERT_EQ(dns_zonemgr_managezone(zmgr, zone), OMU_R_SUCCESS);
    dns_zone_t *inner = nullptr;
    dns_zone_iattach(zone, &inner);
    // dns_zone_detach clears `zone`, so a plain copy is kept to look at the zone. It stays valid
    // only while `inner` holds the zone.
    dns_zone_t *raw = zone;
    dns_zone_detach(&zone);
    // The shutdown runs on the zone's task and sets the flag; the zone is
    // kept by the internal reference.
    ASSERT_TRUE(zonetest::wait_for([&] { return DNS_ZONE_FLAG(raw, DNS_ZONEFLG_SHUTDOWN); }));
    EXPECT_TRUE(DNS_ZONE_VALID(inner));
    LOCK_ZONE(raw);
    EXPECT_EQ(raw->timer, nullptr);
    UNLOCK_ZONE(raw);
    dns_zone_idetach(&inner);
    EXPECT_EQ(omu_mem_inuse(mctx), before);
}

// zone_idetach is called with the zone lock held. It must not be the call that frees the zone, as
// that would destroy a lock its caller still holds, so it aborts on the last reference.
TEST_F(ObjectTest, LockedInternalDetachNeverFreesTheLastReference) {
    dns_zone_t *zone = make_zone(dns_zone_master);
    dns_zone_t *inner = nullptr;
    dns_zone_iattach(zone, &inner);
    // The body runs in a child process. There the external count is lowered by hand, which leaves
    // `inner` as the last reference; the parent's counts are untouched, so both references can be
    // released normally below.
    EXPECT_DEATH(
        {
            unsigned int refs;
            omu_refcount_decrement(&zone->erefs, &refs);
            LOCK_ZONE(zone);
            zone_idetach(&inner);
        },
        "");
    dns_zone_idetach(&inner);
    dns_zone_detach(&zone);
}

TEST_F(ObjectTest, ClassAndTypeAreSetOnce) {
    dns_zone_t *zone = make_zone(dns_zone_slave);
    dns_zone_setclass(zone, 1);
    dns_zone_settype(zone, dns_zone_slave);
    EXPECT_DEATH(dns_zone_setclass(zone, 3), "");
    EXPECT_DEATH(dns_zone_settype(zone, dns_zone_master), "");
    dns_zone_detach(&zone);
}

TEST_F(ObjectTest, LogTextsNameTheZoneClassAndView) {
    dns_zone_t *zone = nullptr;
    ASSERT_EQ(dns_zone_create(&zone, mctx), OMU_R_SUCCESS);
    dns_zone_setclass(zone, 1);
    char buf[256];
    dns_zone_name(zone, buf, sizeof(buf));
    EXPECT_STREQ(buf, "<UNKNOWN>/IN");
    ASSERT_EQ(dns_zone_setorigin(zone, name("example.")), OMU_R_SUCCESS);

    // Some view names are left out of the text: _default and _tarn read like no view at all, while
    // "internal" is appended. The origin's final dot is not printed.
    struct {
        const char *view;
        const char *text;
    } cases[] = {
        {nullptr, "example/IN"},
        {"_default", "example/IN"},
        {"_tarn", "example/IN"},
        {"internal", "example/IN/internal"},
    };
    for (const auto &c : cases) {
        dns_view_t view{};
        view.magic = DNS_VIEW_MAGIC;
        ASSERT_EQ(omu_mutex_init(&view.lock), OMU_R_SUCCESS);
        view.name = const_cast<char *>(c.view);
        if (c.view != nullptr) dns_zone_setview(zone, &view);
        dns_zone_name(zone, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.text) << (c.view ? c.view : "no view");
        marklog();
        dns_zone_log(zone, OMU_LOG_INFO, "hello %d", 1);
        EXPECT_NE(logged().find(std::string("zone ") + c.text + ": hello 1"), std::string::npos)
            << logged();
        EXPECT_STREQ(zone->strviewname, c.view != nullptr ? c.view : "_none");
        // Must come before the view goes out of scope at the end of the round. The zero count
        // below shows that the zone no longer refers to it.
        dns_zone_setview(zone, nullptr);
        EXPECT_EQ(view.weakrefs, 0u);
        DESTROYLOCK(&view.lock);
    }
    // A key zone logs as what it is.
    dns_zone_t *key = make_zone(dns_zone_key, "");
    marklog();
    dns_zone_log(key, OMU_LOG_INFO, "x");
    EXPECT_NE(logged().find("managed-keys-zone example/IN: x"), std::string::npos);
    dns_zone_detach(&key);
    dns_zone_detach(&zone);
}

// Each dns_zone_setfile derives the journal name anew by adding .jnl, which overwrites a name
// given earlier to dns_zone_setjournal. A journal name of one's own must therefore be set after
// the file. A null file clears both.
TEST_F(ObjectTest, FileSetsTheDefaultJournal) {
    dns_zone_t *zone = make_zone(dns_zone_master, "");
    ASSERT_EQ(dns_zone_setfile(zone, "/x/example.db"), OMU_R_SUCCESS);
    EXPECT_STREQ(dns_zone_getjournal(zone), "/x/example.db.jnl");
    ASSERT_EQ(dns_zone_setjournal(zone, "/y/other.jnl"), OMU_R_SUCCESS);
    EXPECT_STREQ(dns_zone_getjournal(zone), "/y/other.jnl");
    ASSERT_EQ(dns_zone_setfile(zone, "/x/new.db"), OMU_R_SUCCESS);
    EXPECT_STREQ(dns_zone_getjournal(zone), "/x/new.db.jnl");
    ASSERT_EQ(dns_zone_setfile(zone, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(dns_zone_getfile(zone), nullptr);
    EXPECT_EQ(dns_zone_getjournal(zone), nullptr);
    dns_zone_detach(&zone);
}

TEST_F(ObjectTest, SmallSettingsAndDatabaseWords) {
    dns_zone_t *zone = make_zone(dns_zone_master);
    // Zero means different things to the two limits: idlein falls back to its default of 3600,
    // idleout keeps the 0.
    dns_zone_setidlein(zone, 0);
    EXPECT_EQ(dns_zone_getidlein(zone), 3600u);
    dns_zone_setidleout(zone, 0);
    EXPECT_EQ(dns_zone_getidleout(zone), 0u);
    // The input has no null at its end and relies on the count of 3; the vector handed back ends
    // with one, at argv[3].
    const char *words[] = {"rbt64", "arg1", "arg2"};
    ASSERT_EQ(dns_zone_setdbtype(zone, 3, words), OMU_R_SUCCESS);
    char **argv = nullptr;
    ASSERT_EQ(dns_zone_getdbtype(zone, &argv, mctx), OMU_R_SUCCESS);
    EXPECT_STREQ(argv[0], "rbt64");
    EXPECT_STREQ(argv[2], "arg2");
    EXPECT_EQ(argv[3], nullptr);
    omu_mem_free(mctx, argv);
    // Serial 0 could also be a real serial, so dns_zone_getserial2 reports a zone without data
    // through its result instead.
    EXPECT_EQ(dns_zone_getserial(zone), 0u);
    omu_uint32_t serial;
    EXPECT_EQ(dns_zone_getserial2(zone, &serial), DNS_R_NOTLOADED);
    dns_db_t *db = nullptr;
    EXPECT_EQ(dns_zone_getdb(zone, &db), DNS_R_NOTLOADED);
    dns_zone_detach(&zone);
}

class MastersTest : public ZoneTest {
   protected:
    omu_sockaddr_t addr[2];
    void SetUp() override {
        ZoneTest::SetUp();
        struct in_addr a;
        a.s_addr = htonl(0xc0000201);
        omu_sockaddr_fromin(&addr[0], &a, 53);
        a.s_addr = htonl(0xc0000202);
        omu_sockaddr_fromin(&addr[1], &a, 53);
    }
};

TEST_F(MastersTest, UnchangedListsAreLeftAlone) {
    dns_zone_t *zone = make_zone(dns_zone_slave);
    dns_name_t key1, key2;
    dns_name_init(&key1, nullptr);
    dns_name_init(&key2, nullptr);
    ASSERT_EQ(dns_name_dup(name("k1."), mctx, &key1), OMU_R_SUCCESS);
    ASSERT_EQ(dns_name_dup(name("k2."), mctx, &key2), OMU_R_SUCCESS);
    dns_name_t *keys[2] = {&key1, nullptr};
    dns_name_t *otherkeys[2] = {&key2, nullptr};
    dns_name_t *nokeys[2] = {nullptr, nullptr};

    ASSERT_EQ(dns_zone_setmasterswithkeys(zone, addr, keys, 2), OMU_R_SUCCESS);
    // Marks are reset only when the list changes: a set mark survives an
    // identical list and is cleared by a changed one.
    struct {
        const char *what;
        dns_name_t **keys;
        unsigned int count;
        // Compared with the list the row before left, not with the first one, so rows cannot be
        // moved freely. "same again" counts as unchanged because the row above it has just set
        // otherkeys.
        bool changed;
    } cases[] = {
        {"same addresses and keys", keys, 2, false},
        {"one key name differs", otherkeys, 2, true},
        {"same again", otherkeys, 2, false},
        {"absent names in an array differ from no array", nokeys, 2, true},
        {"no array at all", nullptr, 2, true},
        {"no array again", nullptr, 2, false},
        {"fewer primaries", nullptr, 1, true},
    };
    for (const auto &c : cases) {
        // Set as a marker before the call: a rebuilt list brings it back to false, an unchanged
        // one leaves it true.
        zone->mastersok[0] = true;
        omu_sockaddr_t *before = zone->masters;
        ASSERT_EQ(dns_zone_setmasterswithkeys(zone, addr, c.keys, c.count), OMU_R_SUCCESS);
        EXPECT_EQ(zone->masterscnt, c.count) << c.what;
        EXPECT_EQ(zone->mastersok[0], c.changed ? false : true) << c.what;
        // An equal pointer proves that the list was not rebuilt. The reverse is not checked, since
        // the allocator may hand out the same address for a new list.
        if (!c.changed) {
            EXPECT_EQ(zone->masters, before) << c.what;
        }
    }
    EXPECT_EQ(zone->masterkeynames, nullptr);

    // An empty list leaves the no-primaries mark as it was; a list clears it.
    DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_NOMASTERS);
    ASSERT_EQ(dns_zone_setmasters(zone, nullptr, 0), OMU_R_SUCCESS);
    EXPECT_TRUE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NOMASTERS));
    ASSERT_EQ(dns_zone_setmasters(zone, addr, 1), OMU_R_SUCCESS);
    EXPECT_FALSE(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NOMASTERS));

    ASSERT_EQ(dns_zone_setalsonotify(zone, addr, 2), OMU_R_SUCCESS);
    omu_sockaddr_t *first = zone->notify;
    ASSERT_EQ(dns_zone_setalsonotify(zone, addr, 2), OMU_R_SUCCESS);
    EXPECT_EQ(zone->notifycnt, 2u);
    (void)first;  // replaced every time; the old copy is gone
    dns_name_free(&key1, mctx);
    dns_name_free(&key2, mctx);
    dns_zone_detach(&zone);
}

class DynamicTest : public ZoneTest {};

// A minimal access list with no entries at all: what "allow-update { };"
// becomes.
dns_acl_t *empty_acl(omu_mem_t *mctx) {
    // EXPECT is used because ASSERT cannot leave a function that returns a value. The caller owns
    // the reference and has to detach it.
    dns_acl_t *acl = nullptr;
    EXPECT_EQ(dns_acl_create(mctx, 1, &acl), OMU_R_SUCCESS);
    return acl;
}

// A master is dynamic when it is not frozen and has an update policy or an access list that can
// match. Merely having a list is not enough, as the none and empty rows show. The slave, stub and
// key rows need no update settings.
TEST_F(DynamicTest, OnlyAListThatCanMatchMakesAMasterDynamic) {
    dns_acl_t *none = nullptr, *any = nullptr;
    ASSERT_EQ(dns_acl_none(mctx, &none), OMU_R_SUCCESS);
    ASSERT_EQ(dns_acl_any(mctx, &any), OMU_R_SUCCESS);
    dns_acl_t *empty = empty_acl(mctx);
    dns_ssutable_t *ssu = nullptr;
    ASSERT_EQ(dns_ssutable_create(mctx, &ssu), OMU_R_SUCCESS);

    struct {
        const char *what;
        dns_zonetype_t type;
        dns_acl_t *acl;
        // The policy row also sets the none list, so its result can come only from the policy. The
        // frozen row differs from the one above it in a single field, which shows that freezing
        // wins.
        bool policy, frozen, dynamic;
    } cases[] = {
        {"master, no update settings", dns_zone_master, nullptr, false, false, false},
        {"allow-update { none; }", dns_zone_master, none, false, false, false},
        {"allow-update { };", dns_zone_master, empty, false, false, false},
        {"allow-update { any; }", dns_zone_master, any, false, false, true},
        {"allow-update { any; } frozen", dns_zone_master, any, false, true, false},
        {"update-policy", dns_zone_master, none, true, false, true},
        {"slave", dns_zone_slave, nullptr, false, false, true},
        {"stub", dns_zone_stub, nullptr, false, false, true},
        {"key", dns_zone_key, nullptr, false, false, true},
    };
    for (const auto &c : cases) {
        dns_zone_t *zone = make_zone(c.type);
        if (c.acl != nullptr) dns_zone_setupdateacl(zone, c.acl);
        if (c.policy) dns_zone_setssutable(zone, ssu);
        dns_zone_setupdatedisabled(zone, c.frozen);
        LOCK_ZONE(zone);
        EXPECT_EQ(zone_isdynamic(zone), c.dynamic) << c.what;
        UNLOCK_ZONE(zone);
        dns_zone_detach(&zone);
    }
    dns_ssutable_detach(&ssu);
    dns_acl_detach(&none);
    dns_acl_detach(&any);
    dns_acl_detach(&empty);
}

}  // namespace
