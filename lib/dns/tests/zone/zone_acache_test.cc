// The additional-section cache and zones: a cached entry holds a real
// reference on its zone, so the zone outlives its last other reference,
// and goes when the cache lets the entry go.
#include <dns/acache.h>

#include "zone_testutil.h"

using zonetest::ZoneTest;

namespace {

class AcacheTest : public ZoneTest {};

TEST_F(AcacheTest, AnEntryKeepsItsZoneUntilItIsFlushed) {
    ASSERT_EQ(omu_taskmgr_create(mctx, 1, 0, &taskmgr), OMU_R_SUCCESS);
    size_t before = omu_mem_inuse(mctx);
    dns_acache_t *acache = nullptr;
    ASSERT_EQ(dns_acache_create(&acache, mctx, taskmgr, nullptr), OMU_R_SUCCESS);
    size_t withcache = omu_mem_inuse(mctx);

    zonetest::spit(path("example.db"), zonetest::zone_text(1));
    dns_zone_t *zone = make_zone(dns_zone_master);
    dns_zone_setacache(zone, acache);
    ASSERT_EQ(dns_zone_load(zone), OMU_R_SUCCESS);
    dns_db_t *db = nullptr;
    ASSERT_EQ(dns_zone_getdb(zone, &db), OMU_R_SUCCESS);
    // The load registered the database: registering again says so.
    EXPECT_EQ(dns_acache_setdb(acache, db), OMU_R_EXISTS);

    dns_acacheentry_t *entry = nullptr;
    ASSERT_EQ(dns_acache_createentry(acache, db, nullptr, nullptr, &entry), OMU_R_SUCCESS);
    ASSERT_EQ(dns_acache_setentry(acache, entry, zone, db, nullptr, nullptr, nullptr),
              OMU_R_SUCCESS);
    dns_db_detach(&db);

    dns_zone_t *raw = zone;
    dns_zone_detach(&zone);
    // Only the entry holds the zone now, and it is still whole.
    EXPECT_EQ(omu_refcount_current(&raw->erefs), 1u);
    EXPECT_TRUE(DNS_ZONE_VALID(raw));
    EXPECT_EQ(dns_zone_getserial(raw), 1u);

    // Flushing the entry releases the zone, which frees itself and takes
    // its database out of the cache.
    dns_acache_cancelentry(entry);
    dns_acache_detachentry(&entry);
    dns_acache_shutdown(acache);
    dns_acache_detach(&acache);
    EXPECT_TRUE(zonetest::wait_for([&] { return omu_mem_inuse(mctx) == before; }))
        << omu_mem_inuse(mctx) << " in use, " << before << " before, " << withcache
        << " with the cache";
}

}  // namespace
