// A zone file large enough for the tree database to load it in bulk (its
// nodes carved from blocks, their hash buckets filled late): in text and
// raw form, then changed by later versions that delete names (their nodes
// reclaimed) and add others, and released with every byte given back.
#include <dns/db.h>
#include <dns/rbtdb.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "db/rbt_p.h"
#include "db/rbtdb_p.h"
#include "rbtdb_testutil.h"

namespace {

using namespace rbtdbtest;
using dns__rbtdb::rbtdb;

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
    Scratch dir{"rbtdb_bulkload"};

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

// The header of the `type` set at `owner`'s node (the newest version's).
const dns__rbtdb::rdatasetheader *topheader(dns_db_t *db, const std::string &owner,
                                            dns_rdatatype_t type) {
    Name n(owner);
    dns_dbnode_t *node = nullptr;
    if (dns_db_findnode(db, n.name, OMU_FALSE, &node) != OMU_R_SUCCESS) return nullptr;
    auto *rn = static_cast<dns_rbtnode_t *>(node);
    const dns__rbtdb::rdatasetheader *found = nullptr;
    for (auto *h = dns__rbtdb::node_data(rn); h != nullptr && found == nullptr; h = h->next)
        if (h->type == dns__rbtdb::typekey(type, 0)) found = h;
    dns_db_detachnode(db, &node);
    return found;
}

// One raw record set of one A record, as the raw dump writes it.
std::string rawaset(const std::string &label, unsigned char last) {
    std::string name;
    name += static_cast<char>(label.size());
    name += label;
    name += "\7example";
    name += '\0';
    std::string set;
    auto put16 = [&](unsigned int v) {
        set += static_cast<char>(v >> 8);
        set += static_cast<char>(v & 0xff);
    };
    auto put32 = [&](unsigned int v) {
        put16(v >> 16);
        put16(v & 0xffff);
    };
    put16(1);     // class IN
    put16(1);     // type A
    put16(0);     // covers
    put32(3600);  // TTL
    put32(1);     // one record
    put16(static_cast<unsigned int>(name.size()));
    set += name;
    put16(4);
    set += std::string("\xc0\x00\x02", 3);
    set += static_cast<char>(last);
    std::string total;
    unsigned int n = static_cast<unsigned int>(set.size() + 4);
    for (int shift = 24; shift >= 0; shift -= 8) total += static_cast<char>((n >> shift) & 0xff);
    return total + set;
}

// A large raw load carves its sets' headers from load blocks. What later
// replaces them (a merge, a subtraction, a deletion, a second set of one
// owner and type further on in the file, out of the file's order) is a
// block of its own, and the release gives every byte back: a carved header
// handed to the memory context, or a block kept as carved, shows here.
TEST_F(RbtdbBulkLoad, RawLoadCarvesSetsAndWhatReplacesThemIsNotCarved) {
    std::string z = "$ORIGIN example.\n$TTL 3600\n@ SOA ns1 hostmaster 1 7200 3600 1209600 300\n"
                    "  NS ns1\nns1 A 192.0.2.1\n";
    for (int i = 0; i < HOSTS; i++)
        z += "h" + std::to_string(i) + " A 10.0." + std::to_string(i / 256) + "." +
             std::to_string(i % 256) + "\n  A 10.9.0.1\n";
    std::string textfile = dir.path + "/two.zone", rawfile = dir.path + "/two.raw";
    std::ofstream(textfile) << z;
    {
        Zone t(mem.mctx, "example.", "");
        ASSERT_EQ(dns_db_load(t.db, textfile.c_str()), OMU_R_SUCCESS);
        ASSERT_EQ(dns_db_dump2(t.db, nullptr, rawfile.c_str(), dns_masterformat_raw),
                  OMU_R_SUCCESS);
    }
    // Sets the tree has seen already, behind the last name of the file: a
    // second A set of h7 (merged into the carved one) and of a new name.
    std::ofstream(rawfile, std::ios::app) << rawaset("h7", 7) << rawaset("a0", 1);

    const dns_rdatatype_t A = typenum("A");
    // The records of a set in any rotation.
    auto sorted = [&](dns_db_t *db, const std::string &owner, omu_result_t *resultp) {
        std::vector<std::string> v = lookup(db, owner, "A", resultp);
        std::sort(v.begin(), v.end());
        return v;
    };
    size_t before = omu_mem_inuse(mem.mctx);
    {
        Zone z2(mem.mctx, "example.", "");
        ASSERT_EQ(dns_db_load2(z2.db, rawfile.c_str(), dns_masterformat_raw), OMU_R_SUCCESS);
        rbtdb *r = reinterpret_cast<rbtdb *>(z2.db);
        EXPECT_NE(r->setblocks, nullptr);
        const auto *h1 = topheader(z2.db, host(1), A);
        ASSERT_NE(h1, nullptr);
        EXPECT_NE(h1->attributes & dns__rbtdb::HEADER_ATTR_CARVED, 0);
        const auto *h7 = topheader(z2.db, host(7), A);
        ASSERT_NE(h7, nullptr);
        EXPECT_EQ(h7->attributes & dns__rbtdb::HEADER_ATTR_CARVED, 0);

        omu_result_t result;
        EXPECT_EQ(sorted(z2.db, host(7), &result),
                  (std::vector<std::string>{"10.0.0.7", "10.9.0.1", "192.0.2.7"}));
        EXPECT_EQ(lookup(z2.db, "a0.example.", "A", &result),
                  std::vector<std::string>{"192.0.2.1"});

        dns_dbversion_t *ver = nullptr;
        ASSERT_EQ(dns_db_newversion(z2.db, &ver), OMU_R_SUCCESS);
        EXPECT_EQ(put(z2, mem.mctx, ver, host(1), "A", 3600, {"10.9.0.2"}, DNS_DBADD_MERGE),
                  OMU_R_SUCCESS);
        {
            Name n(host(2));
            dns_dbnode_t *node = nullptr;
            ASSERT_EQ(dns_db_findnode(z2.db, n.name, OMU_FALSE, &node), OMU_R_SUCCESS);
            Records sub(mem.mctx, "A", 3600, {"10.9.0.1"});
            EXPECT_EQ(dns_db_subtractrdataset(z2.db, node, ver, &sub.rdataset, 0, nullptr),
                      OMU_R_SUCCESS);
            dns_db_detachnode(z2.db, &node);
            Name n3(host(3));
            ASSERT_EQ(dns_db_findnode(z2.db, n3.name, OMU_FALSE, &node), OMU_R_SUCCESS);
            EXPECT_EQ(dns_db_deleterdataset(z2.db, node, ver, A, 0), OMU_R_SUCCESS);
            dns_db_detachnode(z2.db, &node);
        }
        dns_db_closeversion(z2.db, &ver, OMU_TRUE);
        for (int i : {1, 2}) {
            const auto *h = topheader(z2.db, host(i), A);
            ASSERT_NE(h, nullptr) << host(i);
            EXPECT_EQ(h->attributes & dns__rbtdb::HEADER_ATTR_CARVED, 0) << host(i);
        }
        EXPECT_EQ(sorted(z2.db, host(1), &result),
                  (std::vector<std::string>{"10.0.0.1", "10.9.0.1", "10.9.0.2"}));
        EXPECT_EQ(lookup(z2.db, host(2), "A", &result), std::vector<std::string>{"10.0.0.2"});
        lookup(z2.db, host(3), "A", &result);
        EXPECT_EQ(result, DNS_R_NXDOMAIN);
        EXPECT_EQ(sorted(z2.db, host(4), &result),
                  (std::vector<std::string>{"10.0.0.4", "10.9.0.1"}));
    }
    EXPECT_EQ(omu_mem_inuse(mem.mctx), before);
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

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The sets of one owner, handed over one after the other, go to the node of
// the set before without a walk of the tree; the same records with no two
// sets of one owner in a row walk the tree for every set. Both orders, as
// text and as raw, must give the same database: the same dump, the same
// names in the NSEC tree, the same answers.
TEST_F(RbtdbBulkLoad, SetsOfOneOwnerInARowLoadAsInterleaved) {
    struct rec {
        std::string owner, rest;
    };
    const std::vector<rec> head = {{"@", "SOA ns1 hostmaster 1 7200 3600 1209600 300"},
                                   {"@", "NS ns1"},
                                   {"@", "NSEC a A NS SOA RRSIG NSEC"},
                                   {"ns1", "A 192.0.2.1"}};
    // Groups of one owner: several types, a second spelling of the owner in
    // another case, a wildcard, an NSEC after other sets of its owner, and a
    // delegation with its glue.
    const std::vector<std::vector<rec>> groups = {
        {{"a", "A 10.0.0.1"}, {"a", "AAAA 2001:db8::1"}, {"a", "TXT \"x\""},
         {"a", "NSEC Mixed A AAAA TXT RRSIG NSEC"}},
        {{"Mixed", "A 10.0.0.2"}, {"mixed", "MX 10 a"}, {"MIXED", "TXT \"y\" \"z\""}},
        {{"*.w", "A 10.0.0.3"}, {"*.w", "TXT \"wild\""}, {"*.w", "MX 5 a"}},
        {{"d", "NS ns.d"}, {"d", "DS 12345 8 2 "
                                 "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"}},
        {{"ns.d", "A 10.1.0.1"}, {"ns.d", "AAAA 2001:db8::2"}},
        {{"z", "NSEC example. A RRSIG NSEC"}, {"z", "A 10.0.0.4"}},
    };
    std::string grouped = "$ORIGIN example.\n$TTL 3600\n", interleaved = grouped;
    for (const rec &r : head) grouped += r.owner + " " + r.rest + "\n";
    interleaved = grouped;
    for (const auto &g : groups)
        for (const rec &r : g) grouped += r.owner + " " + r.rest + "\n";
    // Round robin over the groups: the next set is always of another owner.
    for (size_t i = 0;; i++) {
        bool any = false;
        for (const auto &g : groups) {
            if (i >= g.size()) continue;
            interleaved += g[i].owner + " " + g[i].rest + "\n";
            any = true;
        }
        if (!any) break;
    }

    const std::string gtext = dir.path + "/grouped.zone", itext = dir.path + "/interleaved.zone",
                      graw = dir.path + "/grouped.raw";
    std::ofstream(gtext) << grouped;
    std::ofstream(itext) << interleaved;
    {
        Zone z(mem.mctx, "example.", "");
        ASSERT_EQ(dns_db_load(z.db, gtext.c_str()), OMU_R_SUCCESS);
        ASSERT_EQ(dns_db_dump2(z.db, nullptr, graw.c_str(), dns_masterformat_raw), OMU_R_SUCCESS);
    }
    struct {
        const char *what;
        const std::string &file;
        dns_masterformat_t format;
    } forms[] = {{"interleaved text", itext, dns_masterformat_text},
                 {"grouped text", gtext, dns_masterformat_text},
                 {"grouped raw", graw, dns_masterformat_raw}};
    std::string first;
    unsigned int nsecnames = 0;
    for (auto &f : forms) {
        SCOPED_TRACE(f.what);
        Zone z(mem.mctx, "example.", "");
        ASSERT_EQ(dns_db_load2(z.db, f.file.c_str(), f.format), OMU_R_SUCCESS);
        const std::string out = dir.path + "/dump.zone";
        ASSERT_EQ(dns_db_dump2(z.db, nullptr, out.c_str(), dns_masterformat_text), OMU_R_SUCCESS);
        const std::string dumped = slurp(out);
        rbtdb *r = reinterpret_cast<rbtdb *>(z.db);
        const unsigned int n = dns_rbt_nodecount(r->nsec);
        if (first.empty()) {
            first = dumped;
            nsecnames = n;
            // Every record is there, once (the first spelling names the node).
            EXPECT_NE(dumped.find("\nMixed\t"), std::string::npos) << dumped;
            EXPECT_EQ(dumped.find("\nmixed\t"), std::string::npos) << dumped;
            EXPECT_NE(dumped.find("\"y\" \"z\""), std::string::npos) << dumped;
            EXPECT_EQ(nsecnames, 3u);  // the apex, a and z
        } else {
            EXPECT_EQ(dumped, first);
            EXPECT_EQ(n, nsecnames);
        }
        omu_result_t result;
        EXPECT_EQ(lookup(z.db, "q.w.example.", "TXT", &result),
                  std::vector<std::string>{"\"wild\""});
        EXPECT_EQ(result, OMU_R_SUCCESS);
        EXPECT_EQ(lookup(z.db, "MIXED.example.", "MX", &result),
                  std::vector<std::string>{"10 a.example."});
        lookup(z.db, "ns.d.example.", "AAAA", &result);
        EXPECT_EQ(result, DNS_R_DELEGATION);
    }
}

// A wildcard refuses a delegation whether it comes first at its owner or
// after other sets of it.
TEST_F(RbtdbBulkLoad, WildcardDelegationIsRefusedAfterOtherSetsOfItsOwner) {
    const char *zones[] = {"*.w NS ns1\n", "*.w A 10.0.0.3\n*.w NS ns1\n",
                           "*.w A 10.0.0.3\n*.w TXT \"t\"\n*.w NS ns1\n"};
    for (const char *tail : zones) {
        SCOPED_TRACE(tail);
        const std::string file = dir.path + "/wild.zone";
        std::ofstream(file) << std::string("$ORIGIN example.\n$TTL 3600\n"
                                           "@ SOA ns1 hostmaster 1 7200 3600 1209600 300\n"
                                           "  NS ns1\nns1 A 192.0.2.1\n") +
                                   tail;
        Zone z(mem.mctx, "example.", "");
        EXPECT_EQ(dns_db_load(z.db, file.c_str()), DNS_R_INVALIDNS);
    }
}

}  // namespace
