// Radix tree of address prefixes: first-added-wins matching, shared
// IPv4/IPv6 nodes, numbering on repeats and merges, removal, the walks, and
// a brute-force first-match oracle over random prefix sets. A case file
// written by tests/system/test_radix.py (named by TARN_RADIX_CASES) is
// checked against answers computed independently with Python's ipaddress.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <omu/radix.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A caller-built prefix (reference count 0) from "10.0.0.0/8", "::1/128"
// or "any" (AF_UNSPEC, length 0). A missing length means a host address.
omu_prefix_t P(const std::string &text) {
    omu_prefix_t p;
    memset(&p, 0, sizeof(p));
    if (text == "any") {
        p.family = AF_UNSPEC;
        return p;
    }
    std::string addr = text;
    int len = -1;
    if (auto slash = text.find('/'); slash != std::string::npos) {
        addr = text.substr(0, slash);
        len = std::stoi(text.substr(slash + 1));
    }
    if (inet_pton(AF_INET, addr.c_str(), &p.add.sin) == 1) {
        p.family = AF_INET;
        p.bitlen = len < 0 ? 32 : unsigned(len);
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, addr.c_str(), &p.add.sin6), 1) << text;
        p.family = AF_INET6;
        p.bitlen = len < 0 ? 128 : unsigned(len);
    }
    return p;
}

std::string text_of(const omu_prefix_t *p) {
    if (p->family == AF_UNSPEC) return "any";
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(int(p->family), &p->add, buf, sizeof(buf));
    return std::string(buf) + "/" + std::to_string(p->bitlen);
}

struct Radix : testing::Test {
    omu_mem_t *mctx = nullptr;
    omu_radix_tree_t *tree = nullptr;

    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_EQ(omu_radix_create(mctx, &tree, OMU_RADIX_MAXBITS), OMU_R_SUCCESS);
    }
    void TearDown() override {
        if (tree != nullptr) omu_radix_destroy(tree, nullptr);
        EXPECT_EQ(omu_mem_inuse(mctx), 0u);
        omu_mem_destroy(&mctx);
    }
    omu_radix_node_t *add(const std::string &text) {
        omu_prefix_t p = P(text);
        omu_radix_node_t *node = nullptr;
        EXPECT_EQ(omu_radix_insert(tree, &node, nullptr, &p), OMU_R_SUCCESS) << text;
        return node;
    }
    omu_radix_node_t *find(const std::string &text) {
        omu_prefix_t p = P(text);
        omu_radix_node_t *node = nullptr;
        omu_result_t r = omu_radix_search(tree, &node, &p);
        if (r == OMU_R_NOTFOUND) {
            EXPECT_EQ(node, nullptr);
            return nullptr;
        }
        EXPECT_EQ(r, OMU_R_SUCCESS);
        return node;
    }
};

// Checks the tree's shape: parent links, strictly growing bit numbers,
// glue nodes with two children and nothing else, and the node count.
// Returns the nodes that hold a prefix.
std::vector<omu_radix_node_t *> check_shape(omu_radix_tree_t *tree) {
    std::vector<omu_radix_node_t *> holders;
    int count = 0;
    std::vector<omu_radix_node_t *> todo;
    if (tree->head != nullptr) {
        EXPECT_EQ(tree->head->parent, nullptr);
        todo.push_back(tree->head);
    }
    while (!todo.empty()) {
        omu_radix_node_t *n = todo.back();
        todo.pop_back();
        count++;
        if (n->prefix == nullptr) {
            EXPECT_NE(n->l, nullptr);
            EXPECT_NE(n->r, nullptr);
            EXPECT_EQ(n->data[0], nullptr);
            EXPECT_EQ(n->data[1], nullptr);
            EXPECT_EQ(n->node_num[0], -1);
            EXPECT_EQ(n->node_num[1], -1);
        } else {
            EXPECT_EQ(n->bit, n->prefix->bitlen);
            EXPECT_TRUE(n->node_num[0] != -1 || n->node_num[1] != -1);
            holders.push_back(n);
        }
        for (omu_radix_node_t *c : {n->l, n->r}) {
            if (c == nullptr) continue;
            EXPECT_EQ(c->parent, n);
            EXPECT_GT(c->bit, n->bit);
            todo.push_back(c);
        }
    }
    EXPECT_EQ(count, tree->num_active_node);
    return holders;
}

TEST_F(Radix, EmptyTreeFindsNothing) {
    EXPECT_EQ(find("10.1.2.3"), nullptr);
    EXPECT_EQ(find("::1"), nullptr);
    EXPECT_EQ(tree->num_added_node, 0);
}

TEST_F(Radix, FirstAddedWinsNotLongest) {
    struct {
        std::vector<std::string> adds;
        std::string query;
        int winner;  // index into adds, -1 for none
    } cases[] = {
        {{"10.0.0.0/8", "10.1.0.0/16"}, "10.1.2.3", 0},
        {{"10.1.0.0/16", "10.0.0.0/8"}, "10.1.2.3", 0},
        {{"10.1.0.0/16", "10.0.0.0/8"}, "10.2.0.1", 1},
        {{"any", "10.1.2.3/32"}, "10.1.2.3", 0},
        {{"any", "2001:db8::/32"}, "2001:db8::1", 0},
        {{"10.1.2.3/32", "any"}, "10.1.2.3", 0},
        {{"10.1.2.3/32", "any"}, "10.1.2.4", 1},
        {{"192.168.0.0/16", "192.168.1.0/24"}, "192.169.0.1", -1},
        {{"0.0.0.0/0"}, "::1", -1},  // an IPv4 default covers no IPv6 address
        {{"::/0"}, "10.0.0.1", -1},
        {{"2001:db8::/33", "2001:db8::/32"}, "2001:db8:8000::1", 1},
        {{"2001:db8::/33", "2001:db8::/32"}, "2001:db8::1", 0},
        {{"10.0.0.0/8", "10.0.0.0/8"}, "10.9.9.9", 0},  // a repeat keeps its place
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        omu_radix_destroy(tree, nullptr);
        tree = nullptr;
        ASSERT_EQ(omu_radix_create(mctx, &tree, 128), OMU_R_SUCCESS);
        std::vector<omu_radix_node_t *> nodes;
        for (const auto &a : c.adds) nodes.push_back(add(a));
        omu_radix_node_t *found = find(c.query);
        EXPECT_EQ(found, c.winner < 0 ? nullptr : nodes[size_t(c.winner)]);
        check_shape(tree);
    }
}

TEST_F(Radix, SameBitsOfBothFamiliesShareANode) {
    omu_radix_node_t *v4 = add("10.0.0.0/8");
    omu_radix_node_t *v6 = add("a00::/8");  // first byte 0x0a, like 10/8
    ASSERT_EQ(v4, v6);
    EXPECT_EQ(v4->node_num[0], 1);
    EXPECT_EQ(v4->node_num[1], 2);
    EXPECT_EQ(tree->num_active_node, 1);
    EXPECT_EQ(find("10.1.1.1"), v4);
    EXPECT_EQ(find("a01::1"), v4);

    // A node with only an IPv4 number never answers an IPv6 search.
    omu_radix_node_t *only4 = add("11.0.0.0/8");
    EXPECT_EQ(only4->node_num[1], -1);
    EXPECT_EQ(find("b00::1"), nullptr);
    omu_radix_node_t *only6 = add("c00::/8");
    EXPECT_EQ(only6->node_num[0], -1);
    EXPECT_EQ(find("12.0.0.1"), nullptr);
}

TEST_F(Radix, NumberingOfRepeatsAndUnspecified) {
    omu_radix_node_t *a = add("192.0.2.0/24");
    EXPECT_EQ(a->node_num[0], 1);
    EXPECT_EQ(add("192.0.2.0/24"), a);
    EXPECT_EQ(a->node_num[0], 1);
    EXPECT_EQ(tree->num_added_node, 1);

    // AF_UNSPEC on a new node: one number for both slots.
    omu_radix_node_t *any = add("any");
    EXPECT_EQ(any->node_num[0], 2);
    EXPECT_EQ(any->node_num[1], 2);
    EXPECT_EQ(tree->num_added_node, 2);
    // Again: both slots taken, nothing changes.
    EXPECT_EQ(add("any"), any);
    EXPECT_EQ(tree->num_added_node, 2);

    // On a node with only one slot numbered, the other gets the next one.
    omu_radix_tree_t *t2 = nullptr;
    ASSERT_EQ(omu_radix_create(mctx, &t2, 128), OMU_R_SUCCESS);
    std::swap(tree, t2);
    omu_radix_node_t *def6 = add("::/0");
    EXPECT_EQ(def6->node_num[1], 1);
    EXPECT_EQ(add("any"), def6);
    EXPECT_EQ(def6->node_num[0], 2);
    EXPECT_EQ(def6->node_num[1], 1);
    EXPECT_EQ(tree->num_added_node, 2);
    std::swap(tree, t2);
    omu_radix_destroy(t2, nullptr);
}

TEST_F(Radix, HostBitsBeyondTheLengthAreIgnored) {
    omu_radix_node_t *n = add("10.1.2.3/8");
    EXPECT_EQ(add("10.0.0.0/8"), n);
    EXPECT_EQ(find("10.200.0.1"), n);
    EXPECT_EQ(tree->num_active_node, 1);
}

TEST_F(Radix, GlueNodesComeAndGo) {
    omu_radix_node_t *a = add("10.0.0.0/16");
    omu_radix_node_t *b = add("10.128.0.0/16");  // parts from a at bit 8
    EXPECT_EQ(tree->num_active_node, 3);
    ASSERT_NE(tree->head, nullptr);
    EXPECT_EQ(tree->head->prefix, nullptr);
    EXPECT_EQ(tree->head->bit, 8u);
    // A prefix at the glue's own position takes the glue node over.
    omu_radix_node_t *c = add("10.0.0.0/8");
    EXPECT_EQ(c, tree->head);
    EXPECT_EQ(tree->num_active_node, 3);
    EXPECT_EQ(c->node_num[0], 3);
    check_shape(tree);

    // Removing the two-child node leaves it as glue; removing a leaf under
    // glue removes the glue too.
    omu_radix_remove(tree, c);
    EXPECT_EQ(c->prefix, nullptr);
    EXPECT_EQ(tree->num_active_node, 3);
    omu_radix_remove(tree, a);
    EXPECT_EQ(tree->num_active_node, 1);
    EXPECT_EQ(tree->head, b);
    EXPECT_EQ(b->parent, nullptr);
    omu_radix_remove(tree, b);
    EXPECT_EQ(tree->head, nullptr);
    EXPECT_EQ(tree->num_active_node, 0);
    EXPECT_EQ(tree->num_added_node, 3);  // numbers are never reused
}

TEST_F(Radix, ReinsertAfterRemoveGetsFreshNumbers) {
    omu_radix_node_t *mid = add("10.0.0.0/8");
    add("10.0.0.0/16");
    add("10.128.0.0/16");
    int before = mid->node_num[0];
    omu_radix_remove(tree, mid);  // two children: stays as glue
    EXPECT_EQ(find("10.200.0.1"), nullptr);
    EXPECT_EQ(add("10.0.0.0/8"), mid);
    EXPECT_EQ(mid->node_num[0], 4);
    EXPECT_NE(mid->node_num[0], before);
    // Now the /16 entries, added earlier, win inside themselves.
    EXPECT_NE(find("10.0.1.1"), mid);
    EXPECT_EQ(find("10.64.0.1"), mid);
    check_shape(tree);
}

TEST_F(Radix, RemoveNodeWithOneChild) {
    omu_radix_node_t *outer = add("10.0.0.0/8");
    omu_radix_node_t *inner = add("10.1.0.0/16");
    EXPECT_EQ(inner->parent, outer);
    omu_radix_remove(tree, outer);
    EXPECT_EQ(tree->head, inner);
    EXPECT_EQ(tree->num_active_node, 1);
    EXPECT_EQ(find("10.2.0.1"), nullptr);
    EXPECT_EQ(find("10.1.0.1"), inner);
}

// Merging: the other tree's numbers land after the receiver's counter, and
// an existing node takes a merged slot only where its own is empty.
TEST_F(Radix, MergeKeepsOrderAfterExistingEntries) {
    omu_radix_node_t *shared4 = add("10.0.0.0/8");  // 1, slot 0
    add("192.0.2.0/24");                            // 2
    const int k = tree->num_added_node;

    omu_radix_tree_t *other = nullptr;
    ASSERT_EQ(omu_radix_create(mctx, &other, 128), OMU_R_SUCCESS);
    int tag[4];
    std::vector<std::string> texts = {"a00::/8", "10.0.0.0/8", "172.16.0.0/12", "2001:db8::/32"};
    for (size_t i = 0; i < texts.size(); i++) {
        omu_prefix_t p = P(texts[i]);
        omu_radix_node_t *n = nullptr;
        ASSERT_EQ(omu_radix_insert(other, &n, nullptr, &p), OMU_R_SUCCESS);
        n->data[omu_radix_slot(p.family)] = &tag[i];
    }
    // In other, 10/8 and a00::/8 share one node numbered 1 (IPv6) and 2 (IPv4).
    int merged_max = 0;
    for (omu_radix_node_t *n : check_shape(other)) {
        omu_radix_node_t *dst = nullptr;
        ASSERT_EQ(omu_radix_insert(tree, &dst, n, nullptr), OMU_R_SUCCESS);
        merged_max = std::max({merged_max, n->node_num[0], n->node_num[1]});
    }
    tree->num_added_node += merged_max;
    EXPECT_EQ(tree->num_added_node, k + 4);

    // The shared node kept its own IPv4 number and data, and took the
    // merged IPv6 slot.
    EXPECT_EQ(shared4->node_num[0], 1);
    EXPECT_EQ(shared4->data[0], nullptr);
    EXPECT_EQ(shared4->node_num[1], k + 1);
    EXPECT_EQ(shared4->data[1], &tag[0]);
    omu_radix_node_t *n = find("172.16.5.5");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->node_num[0], k + 3);
    EXPECT_EQ(n->data[0], &tag[2]);
    // Prefixes with holders are shared between the trees, not copied.
    EXPECT_EQ(n->prefix->refcount.refs, 2);
    n = find("2001:db8::5");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->node_num[1], k + 4);
    check_shape(tree);

    // The merged-from tree goes first; the shared prefixes stay valid.
    omu_radix_destroy(other, nullptr);
    n = find("172.16.5.5");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->prefix->refcount.refs, 1);
    EXPECT_EQ(text_of(n->prefix), "172.16.0.0/12");
}

// Trees on different memory contexts share merged prefixes; each prefix
// goes back to the context it came from whichever tree lets go last.
TEST_F(Radix, SharedPrefixReturnsToItsOwnContext) {
    omu_mem_t *other_mctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &other_mctx), OMU_R_SUCCESS);
    omu_radix_tree_t *other = nullptr;
    ASSERT_EQ(omu_radix_create(other_mctx, &other, 128), OMU_R_SUCCESS);
    omu_prefix_t p = P("198.51.100.0/24");
    omu_radix_node_t *src = nullptr;
    ASSERT_EQ(omu_radix_insert(other, &src, nullptr, &p), OMU_R_SUCCESS);
    omu_radix_node_t *dst = nullptr;
    ASSERT_EQ(omu_radix_insert(tree, &dst, src, nullptr), OMU_R_SUCCESS);
    EXPECT_EQ(dst->prefix, src->prefix);
    omu_radix_destroy(other, nullptr);
    EXPECT_NE(omu_mem_inuse(other_mctx), 0u);  // the prefix lives on in tree
    omu_radix_destroy(tree, nullptr);
    tree = nullptr;
    EXPECT_EQ(omu_mem_inuse(other_mctx), 0u);
    omu_mem_destroy(&other_mctx);
}

int destroyed_calls;
void count_destroy(void **data) {
    EXPECT_TRUE(data[0] != nullptr || data[1] != nullptr);
    destroyed_calls++;
}

std::vector<std::string> processed;
void record_process(omu_prefix_t *prefix, void **) {
    processed.push_back(text_of(prefix));
}

TEST_F(Radix, ProcessIsPreOrderAndDestroyCallsOnlyForData) {
    for (const char *t : {"10.0.0.0/8", "10.0.0.0/16", "10.128.0.0/16", "10.0.0.0/24",
                          "192.0.2.0/24", "2001:db8::/32"})
        add(t)->data[0] = this;
    add("172.16.0.0/12");  // no data: no destroy call
    processed.clear();
    omu_radix_process(tree, record_process);
    // Pre-order: each node before its subtrees, left (bit 0) before right.
    std::vector<std::string> expect = {"10.0.0.0/8",    "10.0.0.0/16",   "10.0.0.0/24",
                                       "10.128.0.0/16", "2001:db8::/32", "172.16.0.0/12",
                                       "192.0.2.0/24"};
    EXPECT_EQ(processed, expect);
    destroyed_calls = 0;
    omu_radix_destroy(tree, count_destroy);
    tree = nullptr;
    EXPECT_EQ(destroyed_calls, 6);
}

// The brute-force oracle: every entry with its node key (length and
// leading bits), numbered by the same rules but without a tree; a search
// answers with the lowest number among the containing entries.
struct Oracle {
    struct Entry {
        std::array<unsigned char, 16> bits;
        unsigned int bitlen;
        int num[2] = {-1, -1};
    };
    std::vector<Entry> entries;
    int counter = 0;

    static std::array<unsigned char, 16> bytes(const omu_prefix_t &p) {
        std::array<unsigned char, 16> b{};
        memcpy(b.data(), &p.add, 16);
        return b;
    }
    static bool covers(const std::array<unsigned char, 16> &a,
                       const std::array<unsigned char, 16> &b, unsigned int len) {
        for (unsigned int i = 0; i < len; i++) {
            unsigned int m = 0x80u >> (i % 8);
            if ((a[i / 8] & m) != (b[i / 8] & m)) return false;
        }
        return true;
    }
    Entry *lookup(const omu_prefix_t &p) {
        for (auto &e : entries)
            if (e.bitlen == p.bitlen && covers(e.bits, bytes(p), p.bitlen)) return &e;
        return nullptr;
    }
    void insert(const omu_prefix_t &p) {
        Entry *e = lookup(p);
        if (e == nullptr) {
            entries.push_back({bytes(p), p.bitlen});
            e = &entries.back();
        }
        if (p.family == AF_UNSPEC) {
            int next = counter + 1;
            bool used = false;
            for (int &n : e->num)
                if (n == -1) n = next, used = true;
            if (used) counter = next;
        } else {
            int &n = e->num[omu_radix_slot(p.family)];
            if (n == -1) n = ++counter;
        }
    }
    void remove(const omu_prefix_t &p) {
        for (size_t i = 0; i < entries.size(); i++)
            if (&entries[i] == lookup(p)) {
                entries.erase(entries.begin() + long(i));
                return;
            }
    }
    const Entry *search(const omu_prefix_t &host) const {
        int slot = omu_radix_slot(host.family);
        const Entry *best = nullptr;
        for (const auto &e : entries)
            if (e.num[slot] != -1 && covers(e.bits, bytes(host), e.bitlen) &&
                (best == nullptr || e.num[slot] < best->num[slot]))
                best = &e;
        return best;
    }
};

// Random prefixes drawn around a few bases, so that they nest and overlap.
omu_prefix_t random_prefix(std::mt19937 &rng, bool host) {
    static const char *bases[] = {"10.0.0.0",   "10.128.0.0",      "192.168.0.0", "0.0.0.0",
                                  "2001:db8::", "2001:db8:8000::", "a00::",       "::"};
    omu_prefix_t p = P(bases[rng() % 8]);
    unsigned int maxlen = p.family == AF_INET ? 32 : 128;
    unsigned int nbytes = p.family == AF_INET ? 4 : 16;
    auto *b = reinterpret_cast<unsigned char *>(&p.add);
    // Keep the first byte of the base mostly, scramble the rest.
    for (unsigned int i = 1; i < nbytes; i++)
        if (rng() % 3 != 0) b[i] = (unsigned char)(rng() % 4 == 0 ? rng() : (b[i] ^ (rng() % 4)));
    if (host) {
        p.bitlen = maxlen;
    } else if (rng() % 40 == 0) {
        memset(&p, 0, sizeof(p));
        p.family = AF_UNSPEC;
    } else {
        p.bitlen = unsigned(rng() % (maxlen + 1));
    }
    return p;
}

TEST_F(Radix, MatchesBruteForceOracle) {
    std::mt19937 rng(20240611);
    for (int round = 0; round < 60; round++) {
        SCOPED_TRACE(round);
        omu_radix_destroy(tree, nullptr);
        tree = nullptr;
        ASSERT_EQ(omu_radix_create(mctx, &tree, 128), OMU_R_SUCCESS);
        Oracle oracle;
        int n = 1 + int(rng() % 80);
        std::vector<omu_prefix_t> added;
        for (int i = 0; i < n; i++) {
            omu_prefix_t p = random_prefix(rng, false);
            omu_radix_node_t *node = nullptr;
            ASSERT_EQ(omu_radix_insert(tree, &node, nullptr, &p), OMU_R_SUCCESS);
            oracle.insert(p);
            added.push_back(p);
            // Now and then remove an earlier entry again.
            if (rng() % 6 == 0) {
                omu_prefix_t victim = added[rng() % added.size()];
                if (oracle.lookup(victim) != nullptr) {
                    omu_radix_node_t *v = nullptr;
                    // Find the victim's node by its own key.
                    for (omu_radix_node_t *h : check_shape(tree))
                        if (h->bit == victim.bitlen &&
                            Oracle::covers(Oracle::bytes(*h->prefix), Oracle::bytes(victim),
                                           victim.bitlen))
                            v = h;
                    ASSERT_NE(v, nullptr);
                    omu_radix_remove(tree, v);
                    oracle.remove(victim);
                }
            }
        }
        auto holders = check_shape(tree);
        ASSERT_EQ(holders.size(), oracle.entries.size());
        for (omu_radix_node_t *h : holders) {
            const Oracle::Entry *e = oracle.lookup(*h->prefix);
            ASSERT_NE(e, nullptr) << text_of(h->prefix);
            EXPECT_EQ(h->node_num[0], e->num[0]) << text_of(h->prefix);
            EXPECT_EQ(h->node_num[1], e->num[1]) << text_of(h->prefix);
        }
        for (int q = 0; q < 300; q++) {
            omu_prefix_t host = random_prefix(rng, true);
            omu_radix_node_t *node = nullptr;
            omu_result_t r = omu_radix_search(tree, &node, &host);
            const Oracle::Entry *want = oracle.search(host);
            if (want == nullptr) {
                EXPECT_EQ(r, OMU_R_NOTFOUND) << text_of(&host);
                continue;
            }
            ASSERT_EQ(r, OMU_R_SUCCESS) << text_of(&host);
            int slot = omu_radix_slot(host.family);
            EXPECT_EQ(node->node_num[slot], want->num[slot]) << text_of(&host);
            EXPECT_EQ(node->bit, want->bitlen) << text_of(&host);
        }
    }
}

// Cases from a file: "add <prefix>" lines numbered from 0 in order, and
// "find <address> <index>|none" lines whose index is the first added entry
// that contains the address, as Python's ipaddress computed it.
TEST_F(Radix, CaseFileFromIndependentOracle) {
    const char *path = getenv("TARN_RADIX_CASES");
    if (path == nullptr) GTEST_SKIP() << "TARN_RADIX_CASES names no case file";
    std::ifstream in(path);
    ASSERT_TRUE(in.is_open()) << path;
    std::map<std::pair<omu_radix_node_t *, int>, int> index_of;  // (node, slot) -> first index
    int next = 0, finds = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string op, arg, want;
        words >> op >> arg;
        if (op == "add") {
            omu_radix_node_t *node = add(arg);
            ASSERT_NE(node, nullptr);
            for (int slot : {0, 1}) {
                bool applies = arg == "any" || omu_radix_slot(P(arg).family) == slot;
                if (applies) index_of.try_emplace({node, slot}, next);
            }
            next++;
        } else if (op == "find") {
            words >> want;
            omu_radix_node_t *node = find(arg);
            int got = -1;
            if (node != nullptr) {
                auto it = index_of.find({node, omu_radix_slot(P(arg).family)});
                ASSERT_NE(it, index_of.end()) << line;
                got = it->second;
            }
            EXPECT_EQ(got, want == "none" ? -1 : std::stoi(want)) << line;
            finds++;
        } else {
            ASSERT_TRUE(op.empty() || op[0] == '#') << "bad line: " << line;
        }
    }
    EXPECT_GT(finds, 0);
    check_shape(tree);
}

using RadixDeath = Radix;

TEST_F(RadixDeath, FatalChecks) {
    omu_radix_tree_t *t = nullptr;
    EXPECT_DEATH((void)omu_radix_create(mctx, &t, 129), "RUNTIME_CHECK");
    omu_radix_tree_t *small = nullptr;
    ASSERT_EQ(omu_radix_create(mctx, &small, 32), OMU_R_SUCCESS);
    omu_prefix_t p = P("2001:db8::/48");
    omu_radix_node_t *node = nullptr;
    EXPECT_DEATH((void)omu_radix_insert(small, &node, nullptr, &p), "RUNTIME_CHECK");
    EXPECT_DEATH((void)omu_radix_search(small, &node, &p), "RUNTIME_CHECK");
    omu_radix_destroy(small, nullptr);
    // An inconsistent prefix is a caller's bug.
    omu_prefix_t bad = P("10.0.0.0/8");
    bad.bitlen = 33;
    EXPECT_DEATH((void)omu_radix_insert(tree, &node, nullptr, &bad), "INSIST");
}

}  // namespace
