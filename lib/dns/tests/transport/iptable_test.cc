// IP prefix tables: verdicts and node numbers of added entries, the
// zero-length entry's two family slots, and merges that number after the
// destination and turn allows into denies.
#include <dns/iptable.h>
#include <gtest/gtest.h>
#include <omu/mem.h>

#include <cstring>
#include <string>

#include "transport/acl_build.h"

namespace {

class IpTable : public testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        ASSERT_EQ(dns_iptable_create(mctx_, &tab_), OMU_R_SUCCESS);
    }
    void TearDown() override {
        if (tab_ != nullptr) dns_iptable_detach(&tab_);
        EXPECT_EQ(omu_mem_inuse(mctx_), 0u);
        omu_mem_destroy(&mctx_);
    }
    static void add(dns_iptable_t *t, const std::string &text, bool pos) {
        omu_netaddr_t na;
        unsigned int bits;
        ASSERT_TRUE(acltest::parse_prefix(text, &na, &bits)) << text;
        ASSERT_EQ(dns_iptable_addprefix(t, &na, static_cast<uint16_t>(bits), pos), OMU_R_SUCCESS);
    }
    // The node number and verdict (1 allow, -1 deny) of the entry that
    // decides for an address; {-1, 0} when none does.
    static std::pair<int, int> find(dns_iptable_t *t, const std::string &address) {
        omu_netaddr_t na;
        unsigned int bits;
        EXPECT_TRUE(acltest::parse_prefix(address, &na, &bits));
        omu_prefix_t p;
        std::memset(&p, 0, sizeof(p));
        p.family = na.family;
        p.bitlen = bits;
        std::memcpy(&p.add, &na.type, na.family == AF_INET ? 4 : 16);
        omu_radix_node_t *node = nullptr;
        if (omu_radix_search(t->radix, &node, &p) != OMU_R_SUCCESS) return {-1, 0};
        const int slot = omu_radix_slot(na.family);
        return {node->node_num[slot], dns_iptable_slotverdict(node, slot)};
    }

    omu_mem_t *mctx_ = nullptr;
    dns_iptable_t *tab_ = nullptr;
};

TEST_F(IpTable, FirstAdditionKeepsVerdictAndNumber) {
    add(tab_, "10.0.0.0/8", false);
    add(tab_, "10.0.0.0/8", true);
    EXPECT_EQ(find(tab_, "10.1.1.1"), std::make_pair(1, -1));
    EXPECT_EQ(tab_->radix->num_added_node, 1);
    // Host bits beyond the prefix are not part of the entry.
    add(tab_, "192.0.2.77/24", true);
    EXPECT_EQ(find(tab_, "192.0.2.1"), std::make_pair(2, 1));
}

TEST_F(IpTable, ZeroLengthEntryHoldsBothFamilies) {
    ASSERT_EQ(dns_iptable_addprefix(tab_, nullptr, 0, OMU_TRUE), OMU_R_SUCCESS);
    add(tab_, "0.0.0.0/0", false);
    EXPECT_EQ(find(tab_, "10.0.0.1"), std::make_pair(1, 1));
    EXPECT_EQ(find(tab_, "2001:db8::1"), std::make_pair(1, 1));
}

TEST_F(IpTable, FamiliesNeverMix) {
    add(tab_, "192.0.2.0/24", true);
    EXPECT_EQ(find(tab_, "c000:200::1"), std::make_pair(-1, 0));
    add(tab_, "c000:200::/24", false);  // same bits and length: same node, other slot
    EXPECT_EQ(find(tab_, "c000:200::1"), std::make_pair(2, -1));
    EXPECT_EQ(find(tab_, "192.0.2.1"), std::make_pair(1, 1));
}

TEST_F(IpTable, MergeNumbersAfterTheDestination) {
    dns_iptable_t *src = nullptr;
    ASSERT_EQ(dns_iptable_create(mctx_, &src), OMU_R_SUCCESS);
    add(src, "198.51.100.0/24", true);
    add(src, "2001:db8::/32", false);
    for (int i = 0; i < 5; i++) add(tab_, "10." + std::to_string(i) + ".0.0/16", true);
    ASSERT_EQ(tab_->radix->num_added_node, 5);
    ASSERT_EQ(dns_iptable_merge(tab_, src, OMU_TRUE), OMU_R_SUCCESS);
    EXPECT_EQ(find(tab_, "198.51.100.9"), std::make_pair(6, 1));
    EXPECT_EQ(find(tab_, "2001:db8::9"), std::make_pair(7, -1));
    EXPECT_EQ(tab_->radix->num_added_node, 7);
    // A later entry numbers after the merged ones.
    add(tab_, "203.0.113.0/24", true);
    EXPECT_EQ(find(tab_, "203.0.113.1"), std::make_pair(8, 1));
    dns_iptable_detach(&src);
}

TEST_F(IpTable, MergeWithPosFalseDenies) {
    dns_iptable_t *src = nullptr;
    ASSERT_EQ(dns_iptable_create(mctx_, &src), OMU_R_SUCCESS);
    add(src, "192.0.2.0/24", true);
    add(src, "10.0.0.0/8", false);
    add(tab_, "192.0.2.0/24", true);  // already allowed here: becomes a deny too
    ASSERT_EQ(dns_iptable_merge(tab_, src, OMU_FALSE), OMU_R_SUCCESS);
    EXPECT_EQ(find(tab_, "192.0.2.1"), std::make_pair(1, -1));
    EXPECT_EQ(find(tab_, "10.0.0.1"), std::make_pair(3, -1));
    EXPECT_EQ(tab_->radix->num_added_node, 3);
    // The source is untouched.
    EXPECT_EQ(find(src, "192.0.2.1"), std::make_pair(1, 1));
    dns_iptable_detach(&src);
}

TEST_F(IpTable, MergeWalksDeepTrees) {
    // Every node of a tree with many branch points is copied.
    dns_iptable_t *src = nullptr;
    ASSERT_EQ(dns_iptable_create(mctx_, &src), OMU_R_SUCCESS);
    for (int i = 0; i < 256; i++) add(src, "10." + std::to_string(i) + ".0.0/16", i % 3 != 0);
    add(src, "2001:db8::1", true);
    ASSERT_EQ(dns_iptable_merge(tab_, src, OMU_TRUE), OMU_R_SUCCESS);
    for (int i = 0; i < 256; i++)
        EXPECT_EQ(find(tab_, "10." + std::to_string(i) + ".9.9"),
                  std::make_pair(i + 1, i % 3 != 0 ? 1 : -1));
    EXPECT_EQ(find(tab_, "2001:db8::1"), std::make_pair(257, 1));
    dns_iptable_detach(&src);
}

TEST_F(IpTable, ReferencesKeepTheTable) {
    dns_iptable_t *other = nullptr;
    dns_iptable_attach(tab_, &other);
    dns_iptable_detach(&tab_);
    EXPECT_EQ(tab_, nullptr);
    add(other, "10.0.0.0/8", true);
    EXPECT_EQ(find(other, "10.0.0.1").second, 1);
    tab_ = other;
}

}  // namespace
