// Where the tree database lays out the parts that threads write apart: the
// per-thread cells of the database object and the buckets' locks must each
// own their cache lines whatever address the memory context's system
// allocator hands out (the context itself only promises 8 bytes), or
// lookups on different cores write one another's lines.

#include <dns/db.h>
#include <dns/rbtdb.h>
#include <dns/result.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "db/rbtdb_p.h"
#include "rbtdb_testutil.h"

namespace {

using namespace rbtdbtest;

// A system allocator that puts every block `offset` bytes past a 64-byte
// boundary (offset a multiple of 8, at least 8): the address each block
// came from is kept in the 8 bytes in front of it.
void *skewed_alloc(void *arg, size_t size) {
    size_t offset = *static_cast<size_t *>(arg);
    auto *raw = static_cast<unsigned char *>(malloc(size + 128 + offset));
    if (raw == nullptr) return nullptr;
    auto base = (reinterpret_cast<uintptr_t>(raw) + 8 + 63) & ~uintptr_t(63);
    auto *p = reinterpret_cast<unsigned char *>(base + offset);
    memcpy(p - 8, &raw, sizeof(raw));
    return p;
}

void skewed_free(void *, void *ptr) {
    if (ptr == nullptr) return;
    unsigned char *raw;
    memcpy(&raw, static_cast<unsigned char *>(ptr) - 8, sizeof(raw));
    free(raw);
}

bool on_line(const void *p) { return reinterpret_cast<uintptr_t>(p) % 64 == 0; }

TEST(RbtdbLayout, CellsAndBucketLocksOwnTheirLinesAtAnyBlockAddress) {
    struct Case {
        size_t offset;
        dns_dbtype_t kind;
    };
    const Case cases[] = {
        {8, dns_dbtype_zone},  {16, dns_dbtype_zone},  {40, dns_dbtype_zone},
        {56, dns_dbtype_zone}, {16, dns_dbtype_cache}, {48, dns_dbtype_cache},
        {24, dns_dbtype_stub},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + ", type " +
                     std::to_string(static_cast<int>(c.kind)));
        size_t offset = c.offset;
        omu_mem_t *mctx = nullptr;
        ASSERT_EQ(omu_mem_createx(0, 0, skewed_alloc, skewed_free, &offset, &mctx), OMU_R_SUCCESS);
        {
            Zone z(mctx, "example.", "", c.kind);
            ASSERT_NE(z.db, nullptr);
            auto *db = reinterpret_cast<dns__rbtdb::rbtdb *>(z.db);
            EXPECT_TRUE(on_line(db));
            EXPECT_TRUE(on_line(&db->cells.slots[0]));
            EXPECT_TRUE(on_line(&db->cells.slots[1]));
            EXPECT_TRUE(on_line(&db->node_locks[0]));
            EXPECT_TRUE(on_line(&db->node_locks[db->node_lock_count - 1]));
            // The current version pointer every lookup reads is not on the
            // line of the first thread's cell.
            EXPECT_NE(reinterpret_cast<uintptr_t>(&db->current_version) / 64,
                      reinterpret_cast<uintptr_t>(&db->cells.slots[0]) / 64);

            // The database still works, and gives everything back.
            if (c.kind == dns_dbtype_zone) {
                dns_dbversion_t *ver = nullptr;
                ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
                ASSERT_EQ(put(z, mctx, ver, "a.example.", "A", 300, {"192.0.2.1"}),
                          OMU_R_SUCCESS);
                dns_db_closeversion(z.db, &ver, OMU_TRUE);
                Name a("a.example.");
                Name found;
                dns_rdataset_t rds;
                dns_rdataset_init(&rds);
                ASSERT_EQ(dns_db_find(z.db, a.name, nullptr, 1, 0, 0, nullptr, found.name, &rds,
                                      nullptr),
                          OMU_R_SUCCESS);
                EXPECT_EQ(records(&rds), std::vector<std::string>{"192.0.2.1"});
                dns_rdataset_disassociate(&rds);
            }
        }
        EXPECT_EQ(omu_mem_inuse(mctx), 0u);
        omu_mem_detach(&mctx);
    }
}

}  // namespace
