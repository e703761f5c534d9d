// The tree database's cache slots: lookups, zone-cut finds and stores by
// time and trust. They are not built yet; each answers "not implemented"
// so that a cache database can be created, iterated and released, and the
// cache paths can be filled in here without touching the zone code.
#include "rbtdb_p.h"

namespace dns__rbtdb {

omu_result_t cache_find(dns_db_t *db, const dns_name_t *name, dns_dbversion_t *version,
                        dns_rdatatype_t type, unsigned int options, omu_stdtime_t now,
                        dns_dbnode_t **nodep, dns_name_t *foundname, dns_rdataset_t *rdataset,
                        dns_rdataset_t *sigrdataset) {
    REQUIRE(VALID_RBTDB(reinterpret_cast<rbtdb *>(db)));
    (void)name, (void)version, (void)type, (void)options, (void)now, (void)nodep, (void)foundname,
        (void)rdataset, (void)sigrdataset;
    return OMU_R_NOTIMPLEMENTED;
}

omu_result_t cache_findzonecut(dns_db_t *db, const dns_name_t *name, unsigned int options,
                               omu_stdtime_t now, dns_dbnode_t **nodep, dns_name_t *foundname,
                               dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
    REQUIRE(VALID_RBTDB(reinterpret_cast<rbtdb *>(db)));
    (void)name, (void)options, (void)now, (void)nodep, (void)foundname, (void)rdataset,
        (void)sigrdataset;
    return OMU_R_NOTIMPLEMENTED;
}

omu_result_t cache_findrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                dns_rdatatype_t type, dns_rdatatype_t covers, omu_stdtime_t now,
                                dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset) {
    REQUIRE(VALID_RBTDB(reinterpret_cast<rbtdb *>(db)));
    (void)node, (void)version, (void)type, (void)covers, (void)now, (void)rdataset,
        (void)sigrdataset;
    return OMU_R_NOTIMPLEMENTED;
}

omu_result_t cache_addrdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                               omu_stdtime_t now, dns_rdataset_t *rdataset, unsigned int options,
                               dns_rdataset_t *addedrdataset) {
    REQUIRE(VALID_RBTDB(reinterpret_cast<rbtdb *>(db)));
    (void)node, (void)version, (void)now, (void)rdataset, (void)options, (void)addedrdataset;
    return OMU_R_NOTIMPLEMENTED;
}

omu_result_t cache_deleterdataset(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                                  dns_rdatatype_t type, dns_rdatatype_t covers) {
    REQUIRE(VALID_RBTDB(reinterpret_cast<rbtdb *>(db)));
    (void)node, (void)version, (void)type, (void)covers;
    return OMU_R_NOTIMPLEMENTED;
}

}  // namespace dns__rbtdb
