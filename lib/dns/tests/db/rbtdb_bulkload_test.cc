// A zone file large enough for the tree database to load it in bulk (its
// nodes carved from blocks, their hash buckets filled late): in text and
// raw form, then changed by later versions that delete names (their nodes
// reclaimed) and add others, and released with every byte given back.
#include <dns/db.h>
#include <dns/rbtdb.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "db/rbt_p.h"
#include "db/rbtdb_p.h"
#include "rbtdb_testutil.h"

namespace {

using namespace rbtdbtest;
using dns__rbtdb::rbtdb;

// A scratch directory, removed with the object.
struct Scratch {
    std::string path;
    Scratch() {
        char tmpl[] = "/tmp/rbtdb_bulkload.XXXXXX";
        char *p = mkdtemp(tmpl);
        EXPECT_NE(p, nullptr);
        path = p != nullptr ? p : "/tmp";
    }
    ~Scratch() {
        std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << path;
    }
};

constexpr int HOSTS = 6000;

std::string host(int i) {
    return "h" + std::to_string(i) + ".example.";
}

// Hosts with addresses, delegations with glue listed below them (so the
// glue's node comes first and is split when the delegation arrives).
std::string zonetext() {
    std::string z = "$ORIGIN example.\n$TTL 3600\n@ SOA ns1 hostmaster 1 7200 3600 1209600 300\n"
                    "  NS ns1\nns1 A 192.0.2.1\n";
    for (int i = 0; i < HOSTS; i++) {
        z += "h" + std::to_string(i) + " A 10.0." + std::to_string(i / 256) + "." +
             std::to_string(i % 256) + "\n";
        if (i % 10 == 0)
            z += "d" + std::to_string(i) + " NS ns.d" + std::to_string(i) + "\nns.d" +
                 std::to_string(i) + " A 10.1.0." + std::to_string(i % 256) + "\n";
    }
    return z;
}

class RbtdbBulkLoad : public ::testing::Test {
   protected:
    Mem mem;
    Scratch dir;

    std::vector<std::string> lookup(dns_db_t *db, const std::string &owner, const char *type,
                                    omu_result_t *resultp) {
        Name n(owner);
        Name found;
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        *resultp = dns_db_find(db, n.name, nullptr, typenum(type), 0, 0, nullptr, found.name,
                               &rds, nullptr);
        std::vector<std::string> out;
        if (*resultp == OMU_R_SUCCESS) out = records(&rds);
        if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
        return out;
    }
};

TEST_F(RbtdbBulkLoad, LoadedInBulkThenChangedAndReleased) {
    std::string textfile = dir.path + "/example.zone", rawfile = dir.path + "/example.raw";
    std::ofstream(textfile) << zonetext();
    size_t empty = omu_mem_inuse(mem.mctx);
    {
        Zone z(mem.mctx, "example.", "");
        ASSERT_EQ(dns_db_load(z.db, textfile.c_str()), OMU_R_SUCCESS);
        ASSERT_EQ(dns_db_dump2(z.db, nullptr, rawfile.c_str(), dns_masterformat_raw),
                  OMU_R_SUCCESS);
    }
    // Unchanged since the load, the tree went block by block.
    EXPECT_EQ(omu_mem_inuse(mem.mctx), empty);
    struct {
        const char *what;
        const std::string &file;
        dns_masterformat_t format;
    } forms[] = {{"text", textfile, dns_masterformat_text},
                 {"raw", rawfile, dns_masterformat_raw}};
    for (auto &f : forms) {
        SCOPED_TRACE(f.what);
        size_t before = omu_mem_inuse(mem.mctx);
        {
            Zone z(mem.mctx, "example.", "");
            ASSERT_EQ(dns_db_load2(z.db, f.file.c_str(), f.format), OMU_R_SUCCESS);
            rbtdb *r = reinterpret_cast<rbtdb *>(z.db);
            // The load carved its nodes and left nothing waiting.
            EXPECT_FALSE(r->tree->bulk);
            EXPECT_EQ(r->tree->npending, 0u);
            EXPECT_NE(r->tree->blocks, nullptr);

            omu_result_t result;
            for (int i = 0; i < HOSTS; i += 7) {
                EXPECT_EQ(lookup(z.db, host(i), "A", &result).size(), 1u) << host(i);
                EXPECT_EQ(result, OMU_R_SUCCESS) << host(i);
            }
            lookup(z.db, "ns.d40.example.", "A", &result);
            EXPECT_EQ(result, DNS_R_DELEGATION);

            // Every 50th host deleted in one version, hosts of another name
            // added in the next.
            dns_dbversion_t *ver = nullptr;
            ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
            for (int i = 0; i < HOSTS; i += 50) {
                Name n(host(i));
                dns_dbnode_t *node = nullptr;
                ASSERT_EQ(dns_db_findnode(z.db, n.name, OMU_FALSE, &node), OMU_R_SUCCESS);
                EXPECT_EQ(dns_db_deleterdataset(z.db, node, ver, typenum("A"), 0), OMU_R_SUCCESS);
                dns_db_detachnode(z.db, &node);
            }
            dns_db_closeversion(z.db, &ver, OMU_TRUE);
            ASSERT_EQ(dns_db_newversion(z.db, &ver), OMU_R_SUCCESS);
            for (int i = 0; i < 100; i++)
                EXPECT_EQ(put(z, mem.mctx, ver, "n" + std::to_string(i) + ".example.", "A", 300,
                              {"192.0.2.9"}),
                          OMU_R_SUCCESS);
            dns_db_closeversion(z.db, &ver, OMU_TRUE);

            for (int i = 0; i < HOSTS; i += 25) {
                lookup(z.db, host(i), "A", &result);
                EXPECT_EQ(result, i % 50 == 0 ? DNS_R_NXDOMAIN : OMU_R_SUCCESS) << host(i);
            }
            for (int i = 0; i < 100; i += 9) {
                EXPECT_EQ(lookup(z.db, "n" + std::to_string(i) + ".example.", "A", &result),
                          std::vector<std::string>{"192.0.2.9"});
            }
        }
        // The database, its blocks and whatever waited for reclamation are
        // gone.
        EXPECT_EQ(omu_mem_inuse(mem.mctx), before);
    }
}

// A cache gives the memory of each name it drops back, so a large file
// loaded into one sizes the name table but carves nothing.
TEST_F(RbtdbBulkLoad, CacheLoadsNodesOneByOne) {
    std::string textfile = dir.path + "/example.zone";
    std::ofstream(textfile) << zonetext();
    Zone c(mem.mctx, ".", "", dns_dbtype_cache);
    ASSERT_EQ(dns_db_load(c.db, textfile.c_str()), OMU_R_SUCCESS);
    rbtdb *r = reinterpret_cast<rbtdb *>(c.db);
    EXPECT_FALSE(r->tree->bulk);
    EXPECT_EQ(r->tree->blocks, nullptr);
    EXPECT_GE(r->tree->hashsize, 2048u);
    omu_result_t result;
    EXPECT_EQ(lookup(c.db, host(4321), "A", &result), std::vector<std::string>{"10.0.16.225"});
    EXPECT_EQ(result, OMU_R_SUCCESS);
}

}  // namespace
