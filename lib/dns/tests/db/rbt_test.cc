// Tests of the tree of names: adding and splitting, exact and partial
// finds with callbacks, deletion, the hash table, incremental destruction,
// node chains in DNSSEC order, and a randomised run checked against a
// simple model and the red-black rules.

#include <dns/name.h>
#include <dns/rbt.h>
#include <dns/result.h>
#include <gtest/gtest.h>
#include <omu/buffer.h>
#include <omu/mem.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/rbt_p.h"

namespace {

// A name parsed from text, absolute relative to the root.
struct Name {
    dns_fixedname_t fixed;
    dns_name_t *name;
    explicit Name(const std::string &text) {
        name = dns_fixedname_initname(&fixed);
        omu_buffer_t source;
        omu_buffer_init(&source, const_cast<char *>(text.data()),
                        static_cast<unsigned int>(text.size()));
        omu_buffer_add(&source, static_cast<unsigned int>(text.size()));
        omu_result_t result = dns_name_fromtext(name, &source, dns_rootname, 0, nullptr);
        if (result != OMU_R_SUCCESS) ADD_FAILURE() << "bad name " << text;
    }
    Name(const Name &) = delete;
    Name &operator=(const Name &) = delete;
};

std::string text(const dns_name_t *name) {
    char buf[DNS_NAME_FORMATSIZE];
    omu_buffer_t b;
    omu_buffer_init(&b, buf, sizeof(buf) - 1);
    if (dns_name_totext(name, false, &b) != OMU_R_SUCCESS) return "<error>";
    buf[omu_buffer_usedlength(&b)] = '\0';
    return buf;
}

std::string fullname(dns_rbtnode_t *node) {
    dns_fixedname_t f;
    dns_name_t *n = dns_fixedname_initname(&f);
    EXPECT_EQ(dns_rbt_fullnamefromnode(node, n), OMU_R_SUCCESS);
    return text(n);
}

std::string ownname(dns_rbtnode_t *node) {
    dns_name_t n;
    dns_name_init(&n, nullptr);
    dns_rbt_namefromnode(node, &n);
    return text(&n);
}

// Canonical (lower-case) text, the model's key.
std::string canon(const std::string &t) {
    Name n(t);
    dns_fixedname_t f;
    dns_name_t *d = dns_fixedname_initname(&f);
    EXPECT_EQ(dns_name_downcase(n.name, d, nullptr), OMU_R_SUCCESS);
    return text(d);
}

struct Deleted {
    std::multiset<uintptr_t> seen;
};
void deleter(void *data, void *arg) {
    static_cast<Deleted *>(arg)->seen.insert(reinterpret_cast<uintptr_t>(data));
}

void *tag(uintptr_t v) {
    return reinterpret_cast<void *>(v);
}

class RbtTest : public ::testing::Test {
   protected:
    omu_mem_t *mctx = nullptr;
    dns_rbt_t *rbt = nullptr;
    Deleted deleted;

    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
        ASSERT_EQ(dns_rbt_create(mctx, deleter, &deleted, &rbt), OMU_R_SUCCESS);
    }
    void TearDown() override {
        if (rbt != nullptr) dns_rbt_destroy(&rbt);
        omu_mem_detach(&mctx);
    }

    dns_rbtnode_t *add(const std::string &t, omu_result_t want = OMU_R_SUCCESS) {
        Name n(t);
        dns_rbtnode_t *node = nullptr;
        EXPECT_EQ(dns_rbt_addnode(rbt, n.name, &node), want) << t;
        return node;
    }
    void addname(const std::string &t, uintptr_t data, omu_result_t want = OMU_R_SUCCESS) {
        Name n(t);
        EXPECT_EQ(dns_rbt_addname(rbt, n.name, tag(data)), want) << t;
    }
    omu_result_t find(const std::string &t, std::string *found, dns_rbtnode_t **node,
                      dns_rbtnodechain_t *chain = nullptr, unsigned int options = 0,
                      dns_rbtfindcallback_t cb = nullptr, void *arg = nullptr) {
        Name n(t);
        dns_fixedname_t f;
        dns_name_t *fn = dns_fixedname_initname(&f);
        *node = nullptr;
        omu_result_t r = dns_rbt_findnode(rbt, n.name, fn, node, chain, options, cb, arg);
        if (found != nullptr)
            *found = (r == OMU_R_SUCCESS || r == DNS_R_PARTIALMATCH) ? text(fn) : "";
        return r;
    }
};

// ---- Invariants ----

struct Checker {
    dns_rbt_t *rbt;
    unsigned int count = 0;
    std::vector<std::string> errors;

    void fail(const std::string &what) { errors.push_back(what); }

    // Returns the black height of the subtree.
    int subtree(dns_rbtnode_t *node, dns_rbtnode_t *parent, dns_rbtnode_t *up, bool top) {
        if (node == nullptr) return 1;
        count++;
        std::string name = fullname(node);
        if (node->uppernode != up) fail("wrong uppernode at " + name);
        if (node->parent != parent) fail("wrong parent at " + name);
        if ((parent == up) != (node->is_root != 0)) fail("is_root wrong at " + name);
        if (top != ((node->attributes & DNS_NAMEATTR_ABSOLUTE) != 0))
            fail("absolute bit wrong at " + name);
        if (node->color == DNS_RBT_RED) {
            if ((node->left != nullptr && node->left->color == DNS_RBT_RED) ||
                (node->right != nullptr && node->right->color == DNS_RBT_RED))
                fail("red node with a red child at " + name);
        }
        Name full(name);
        if (node->hashval != dns__rbt_hashname(full.name)) fail("stale hashval at " + name);
        bool inbucket = false;
        for (dns_rbtnode_t *n = rbt->hashtable[node->hashval % rbt->hashsize]; n != nullptr;
             n = n->hashnext)
            if (n == node) inbucket = true;
        if (!inbucket) fail("not in its hash bucket: " + name);
        if (node->down != nullptr) level(node->down, node, false);
        int lh = subtree(node->left, node, up, top);
        int rh = subtree(node->right, node, up, top);
        if (lh != rh) fail("black heights differ at " + name);
        return lh + (node->color == DNS_RBT_BLACK ? 1 : 0);
    }

    void inorder(dns_rbtnode_t *node, std::vector<dns_rbtnode_t *> &out) {
        if (node == nullptr) return;
        inorder(node->left, out);
        out.push_back(node);
        inorder(node->right, out);
    }

    void level(dns_rbtnode_t *root, dns_rbtnode_t *up, bool top) {
        if (root->color != DNS_RBT_BLACK) fail("red level root " + fullname(root));
        subtree(root, up, up, top);
        std::vector<dns_rbtnode_t *> nodes;
        inorder(root, nodes);
        if (top && nodes.size() != 1) fail("the top level holds more than one node");
        for (size_t i = 1; i < nodes.size(); i++) {
            dns_name_t a, b;
            dns_name_init(&a, nullptr);
            dns_name_init(&b, nullptr);
            dns_rbt_namefromnode(nodes[i - 1], &a);
            dns_rbt_namefromnode(nodes[i], &b);
            int order = 0;
            unsigned int common = 0;
            dns_namereln_t rel = dns_name_fullcompare(&a, &b, &order, &common);
            if (rel != dns_namereln_none || order >= 0)
                fail("level out of order or sharing labels: " + ownname(nodes[i - 1]) + " / " +
                     ownname(nodes[i]));
        }
    }

    void run() {
        if (rbt->root != nullptr) level(rbt->root, nullptr, true);
        if (count != rbt->nodecount)
            fail("nodecount " + std::to_string(rbt->nodecount) + " but " + std::to_string(count) +
                 " nodes");
        unsigned int hashed = 0;
        for (unsigned int i = 0; i < rbt->hashsize; i++)
            for (dns_rbtnode_t *n = rbt->hashtable[i]; n != nullptr; n = n->hashnext) hashed++;
        if (hashed != rbt->nodecount) fail("hash table holds " + std::to_string(hashed));
    }
};

::testing::AssertionResult invariants(dns_rbt_t *rbt) {
    Checker c{rbt};
    c.run();
    if (c.errors.empty()) return ::testing::AssertionSuccess();
    auto r = ::testing::AssertionFailure();
    for (auto &e : c.errors) r << e << "\n";
    return r;
}

// Walks the tree forward with a chain; every node's full name as the chain
// builds it (name + origin), checked against the node's own full name.
std::vector<std::pair<std::string, dns_rbtnode_t *>> walk(dns_rbt_t *rbt, bool backward = false) {
    std::vector<std::pair<std::string, dns_rbtnode_t *>> out;
    dns_rbtnodechain_t chain;
    dns_rbtnodechain_init(&chain, nullptr);
    dns_fixedname_t fo, fn;
    dns_name_t *origin = dns_fixedname_initname(&fo);
    dns_name_t name;
    dns_name_init(&name, nullptr);
    omu_result_t r = backward ? dns_rbtnodechain_last(&chain, rbt, &name, origin)
                              : dns_rbtnodechain_first(&chain, rbt, &name, origin);
    while (r == OMU_R_SUCCESS || r == DNS_R_NEWORIGIN) {
        dns_rbtnode_t *node = nullptr;
        dns_name_t cur;
        dns_name_init(&cur, nullptr);
        EXPECT_EQ(dns_rbtnodechain_current(&chain, &cur, origin, &node), OMU_R_SUCCESS);
        dns_name_t *full = dns_fixedname_initname(&fn);
        EXPECT_EQ(dns_name_concatenate(&cur, origin, full, nullptr), OMU_R_SUCCESS);
        EXPECT_EQ(text(full), fullname(node));
        out.emplace_back(text(full), node);
        r = backward ? dns_rbtnodechain_prev(&chain, &name, origin)
                     : dns_rbtnodechain_next(&chain, &name, origin);
    }
    EXPECT_EQ(r, OMU_R_NOMORE);
    dns_rbtnodechain_invalidate(&chain);
    return out;
}

bool dnsseclt(const std::string &a, const std::string &b) {
    Name na(a), nb(b);
    return dns_name_compare(na.name, nb.name) < 0;
}

// ---- Adding and splitting ----

TEST_F(RbtTest, SplitMakesTheCommonSuffixTheUpperNode) {
    dns_rbtnode_t *host = add("host.example.com.");
    dns_rbtnode_t *example = add("example.com.");
    ASSERT_NE(example, nullptr);
    EXPECT_EQ(dns_rbt_nodecount(rbt), 2u);
    EXPECT_EQ(rbt->root, example);
    EXPECT_EQ(example->down, host);  // the node kept its address
    EXPECT_EQ(ownname(host), "host");
    EXPECT_EQ(fullname(host), "host.example.com.");
    EXPECT_EQ(ownname(example), "example.com.");
    EXPECT_TRUE(invariants(rbt));
}

TEST_F(RbtTest, SiblingsGetACommonUpperLevel) {
    dns_rbtnode_t *a = add("a.example.com.");
    add("b.example.com.");
    EXPECT_EQ(dns_rbt_nodecount(rbt), 3u);
    EXPECT_EQ(ownname(rbt->root), "example.com.");
    EXPECT_EQ(add("A.Example.COM.", OMU_R_EXISTS), a);
    EXPECT_TRUE(invariants(rbt));
}

TEST_F(RbtTest, SplitKeepsNsecMarkExceptHasNsec) {
    dns_rbtnode_t *n = add("a.b.example.");
    n->nsec = DNS_RBT_NSEC_HASNSEC;
    add("c.b.example.");  // splits a.b.example. at b.example.
    dns_rbtnode_t *upper = nullptr;
    std::string found;
    ASSERT_EQ(find("b.example.", &found, &upper, nullptr, DNS_RBTFIND_ALLOWEMPTY), OMU_R_SUCCESS);
    EXPECT_EQ(upper->nsec, DNS_RBT_NSEC_PLAIN);
    EXPECT_EQ(n->nsec, DNS_RBT_NSEC_HASNSEC);

    dns_rbtnode_t *m = add("x.nsec3.");
    m->nsec = DNS_RBT_NSEC_NSEC3;
    add("y.nsec3.");
    ASSERT_EQ(find("nsec3.", &found, &upper, nullptr, DNS_RBTFIND_ALLOWEMPTY), OMU_R_SUCCESS);
    EXPECT_EQ(upper->nsec, DNS_RBT_NSEC_NSEC3);
}

TEST_F(RbtTest, AddnameStoresDataOnAnEmptyNodeOnly) {
    addname("a.example.", 1);
    addname("b.example.", 2);
    addname("example.", 3);  // the node made by the split has no data yet
    addname("example.", 4, OMU_R_EXISTS);
    void *data = nullptr;
    Name n("example.");
    ASSERT_EQ(dns_rbt_findname(rbt, n.name, 0, nullptr, &data), OMU_R_SUCCESS);
    EXPECT_EQ(data, tag(3));
}

TEST_F(RbtTest, TheRootNameIsANodeLikeAnyOther) {
    add("example.");
    add(".");
    add("com.");
    EXPECT_EQ(ownname(rbt->root), ".");
    EXPECT_EQ(dns_rbt_nodecount(rbt), 3u);
    EXPECT_TRUE(invariants(rbt));
}

TEST_F(RbtTest, MaximalNames) {
    // 127 one-byte labels plus the root: the deepest a name goes.
    std::string deep;
    for (int i = 0; i < 127; i++) deep += "a.";
    dns_rbtnode_t *node = add(deep);
    std::string shallow;
    for (int i = 0; i < 126; i++) shallow += "a.";
    add(shallow);  // split just one label from the end
    add("b." + shallow);
    EXPECT_EQ(fullname(node), deep);
    std::string found;
    dns_rbtnode_t *n = nullptr;
    EXPECT_EQ(find(deep, &found, &n, nullptr, DNS_RBTFIND_ALLOWEMPTY), OMU_R_SUCCESS);
    EXPECT_EQ(n, node);
    EXPECT_TRUE(invariants(rbt));
}

// ---- Finding ----

TEST_F(RbtTest, FindResults) {
    addname("example.com.", 1);
    addname("a.example.com.", 2);
    add("b.example.com.");  // no data
    addname("w.x.y.example.com.", 3);

    struct Case {
        const char *query;
        unsigned int options;
        omu_result_t result;
        const char *found;
        unsigned int level_matches;
    } cases[] = {
        {"a.example.com.", 0, OMU_R_SUCCESS, "a.example.com.", 1},
        {"A.EXAMPLE.com.", 0, OMU_R_SUCCESS, "a.example.com.", 1},
        {"x.a.example.com.", 0, DNS_R_PARTIALMATCH, "a.example.com.", 1},
        {"q.example.com.", 0, DNS_R_PARTIALMATCH, "example.com.", 0},
        {"b.example.com.", 0, DNS_R_PARTIALMATCH, "example.com.", 0},
        {"b.example.com.", DNS_RBTFIND_ALLOWEMPTY, OMU_R_SUCCESS, "b.example.com.", 1},
        {"z.b.example.com.", DNS_RBTFIND_ALLOWEMPTY, DNS_R_PARTIALMATCH, "b.example.com.", 1},
        {"a.example.com.", DNS_RBTFIND_SKIPEXACT, DNS_R_PARTIALMATCH, "example.com.", 0},
        {"y.example.com.", 0, DNS_R_PARTIALMATCH, "example.com.", 0},  // inside a node's labels
        {"v.x.y.example.com.", 0, DNS_R_PARTIALMATCH, "example.com.", 0},
        {"w.x.y.example.com.", 0, OMU_R_SUCCESS, "w.x.y.example.com.", 1},
        {"com.", 0, OMU_R_NOTFOUND, "", 0},
        {"org.", 0, OMU_R_NOTFOUND, "", 0},
        {".", 0, OMU_R_NOTFOUND, "", 0},
    };
    for (const auto &c : cases) {
        dns_rbtnodechain_t chain;
        dns_rbtnodechain_init(&chain, nullptr);
        unsigned int options = c.options;
        if ((options & DNS_RBTFIND_SKIPEXACT) == 0) options |= DNS_RBTFIND_SKIPPREDECESSOR;
        std::string found;
        dns_rbtnode_t *node = nullptr;
        EXPECT_EQ(find(c.query, &found, &node, &chain, options), c.result) << c.query;
        EXPECT_EQ(found, c.found) << c.query;
        if (c.result != OMU_R_NOTFOUND) {
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(fullname(node), c.found);
            EXPECT_EQ(chain.level_matches, c.level_matches) << c.query;
        } else {
            EXPECT_EQ(node, nullptr);
        }
    }
}

TEST_F(RbtTest, FindInAnEmptyTree) {
    std::string found;
    dns_rbtnode_t *node = nullptr;
    EXPECT_EQ(find("example.", &found, &node), OMU_R_NOTFOUND);
    void *data = nullptr;
    Name n("example.");
    EXPECT_EQ(dns_rbt_findname(rbt, n.name, 0, nullptr, &data), OMU_R_NOTFOUND);
}

TEST_F(RbtTest, FindnameWithoutDataIsNotFound) {
    addname("a.example.", 1);
    addname("b.example.", 2);
    void *data = nullptr;
    Name e("example."), x("x.example."), ax("x.a.example.");
    EXPECT_EQ(dns_rbt_findname(rbt, e.name, 0, nullptr, &data), OMU_R_NOTFOUND);
    EXPECT_EQ(dns_rbt_findname(rbt, x.name, 0, nullptr, &data), OMU_R_NOTFOUND);
    EXPECT_EQ(dns_rbt_findname(rbt, e.name, DNS_RBTFIND_ALLOWEMPTY, nullptr, &data), OMU_R_SUCCESS);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(dns_rbt_findname(rbt, ax.name, 0, nullptr, &data), DNS_R_PARTIALMATCH);
    EXPECT_EQ(data, tag(1));
}

struct CallbackLog {
    std::vector<std::string> names;
    std::string stopat;
};
omu_result_t logcallback(dns_rbtnode_t *, dns_name_t *name, void *arg) {
    auto *log = static_cast<CallbackLog *>(arg);
    log->names.push_back(text(name));
    return log->names.back() == log->stopat ? DNS_R_DELEGATION : DNS_R_CONTINUE;
}

TEST_F(RbtTest, CallbacksSeeFullNamesAndCanStopTheDescent) {
    addname("example.com.", 1);
    dns_rbtnode_t *sub = add("sub.example.com.");
    addname("www.sub.example.com.", 2);
    rbt->root->find_callback = 1;
    sub->find_callback = 1;

    CallbackLog log;
    std::string found;
    dns_rbtnode_t *node = nullptr;
    EXPECT_EQ(find("www.sub.example.com.", &found, &node, nullptr, 0, logcallback, &log),
              OMU_R_SUCCESS);
    EXPECT_EQ(log.names, (std::vector<std::string>{"example.com.", "sub.example.com."}));

    // A stop at an empty node: the deepest data above is the answer, and
    // the callback's own result is never returned.
    log = CallbackLog{{}, "sub.example.com."};
    dns_rbtnodechain_t chain;
    dns_rbtnodechain_init(&chain, nullptr);
    EXPECT_EQ(find("www.sub.example.com.", &found, &node, &chain, 0, logcallback, &log),
              DNS_R_PARTIALMATCH);
    EXPECT_EQ(found, "example.com.");
    // The chain sits on the node where the descent stopped.
    ASSERT_NE(chain.end, nullptr);
    EXPECT_EQ(fullname(chain.end), "sub.example.com.");

    // A stop at a node with data makes it the partial match.
    log = CallbackLog{{}, "example.com."};
    EXPECT_EQ(find("www.sub.example.com.", &found, &node, nullptr, 0, logcallback, &log),
              DNS_R_PARTIALMATCH);
    EXPECT_EQ(found, "example.com.");
    EXPECT_EQ(log.names.size(), 1u);

    // Without the callback argument the marks are ignored.
    EXPECT_EQ(find("www.sub.example.com.", &found, &node), OMU_R_SUCCESS);
}

// The chain after a miss: the greatest name of the tree that orders before
// the one searched (or the empty node of exactly that name).
TEST_F(RbtTest, ChainOnAMissIsThePredecessor) {
    const char *names[] = {"example.",         "a.example.",      "yljkjljk.a.example.",
                           "z.a.example.",     "zabc.a.example.", "z.example.",
                           "\\001.z.example.", "*.z.example.",    "\\200.z.example.",
                           "m.x.example.",     "n.x.example."};
    for (const char *n : names) add(n);
    struct Case {
        const char *query;
        const char *end;
    } cases[] = {
        {"b.example.", "zabc.a.example."},
        {"0.example.", "example."},
        {"a.a.example.", "a.example."},
        {"zz.example.", "\\200.z.example."},
        {"q.z.example.", "*.z.example."},
        {"x.example.", "x.example."},  // the empty node made by a split
        {"mm.x.example.", "m.x.example."},
        {"a.x.example.", "x.example."},
        {"zz.x.example.", "n.x.example."},
        {"deeper.m.x.example.", "m.x.example."},
        {"zzz.", "\\200.z.example."},
        {"a.", nullptr},  // nothing before it
    };
    for (const auto &c : cases) {
        dns_rbtnodechain_t chain;
        dns_rbtnodechain_init(&chain, nullptr);
        std::string found;
        dns_rbtnode_t *node = nullptr;
        omu_result_t r = find(c.query, &found, &node, &chain, 0);
        EXPECT_NE(r, OMU_R_SUCCESS) << c.query;
        if (c.end == nullptr) {
            EXPECT_EQ(chain.end, nullptr) << c.query;
        } else {
            ASSERT_NE(chain.end, nullptr) << c.query;
            EXPECT_EQ(fullname(chain.end), c.end) << c.query;
            // The chain is a real position: the next name follows the query.
            dns_rbtnode_t *cur = nullptr;
            EXPECT_EQ(dns_rbtnodechain_current(&chain, nullptr, nullptr, &cur), OMU_R_SUCCESS);
            omu_result_t n = dns_rbtnodechain_next(&chain, nullptr, nullptr);
            if (n != OMU_R_NOMORE) {
                EXPECT_TRUE(dnsseclt(c.query, fullname(chain.end))) << c.query;
            }
        }
    }
}

// A level of hundreds of nodes is searched node by node when the name is
// missing: the relation to each node decides the turn, and the last node
// passed is where the chain lands. Labels that are prefixes of each other,
// differ only in letter case or in bytes above 0x7f, of lengths across a
// whole word, all have to sort as the canonical order says.
TEST_F(RbtTest, MissOnALargeLevelLandsOnTheCanonicalPredecessor) {
    const char *stems[] = {"a", "ab", "abc", "b", "m", "mx", "z", "zz", "\\200", "\\200a",
                           "abcdefgh", "abcdefghi", "abcdefghijklmnop", "0", "-", "_"};
    std::vector<std::string> held;  // canonical text of every name held
    for (int i = 0; i < 400; i++) {
        std::string n = std::string(stems[i % 16]) + std::to_string(i / 16) + ".example.";
        // Every third name is stored in capitals: the order ignores case.
        std::string stored = n;
        if (i % 3 == 0)
            for (char &ch : stored) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        addname(stored, uintptr_t(i + 1));
        held.push_back(canon(n));
    }
    addname("example.", 1000);
    auto before = [](const std::string &x, const std::string &y) {
        Name a(x), b(y);
        return dns_name_compare(a.name, b.name) < 0;
    };
    std::sort(held.begin(), held.end(), before);

    std::vector<std::string> queries = {
        "0.example.",       "A.example.",   "aa.example.",   "abc.example.",
        "ABCDEFGH.example.", "abcdefgh99.example.", "abcdefghijklmnopq.example.",
        "mz.example.",      "n.example.",   "\\200.example.", "\\201.example.",
        "ZZZ.example.",     "\\000.example.", "-.example.",  "zz99.example."};
    for (int i = 0; i < 25; i++)
        queries.push_back(std::string(stems[i % 16]) + "q" + std::to_string(i) + ".example.");
    for (const std::string &q : queries) {
        SCOPED_TRACE(q);
        std::string cq = canon(q);
        ASSERT_FALSE(std::binary_search(held.begin(), held.end(), cq, before));
        auto it = std::lower_bound(held.begin(), held.end(), cq, before);
        std::string want = it == held.begin() ? "example." : *(it - 1);

        dns_rbtnodechain_t chain;
        dns_rbtnodechain_init(&chain, nullptr);
        std::string found;
        dns_rbtnode_t *node = nullptr;
        EXPECT_EQ(find(q, &found, &node, &chain, 0), DNS_R_PARTIALMATCH);
        EXPECT_EQ(canon(found), "example.");
        ASSERT_NE(chain.end, nullptr);
        EXPECT_EQ(canon(fullname(chain.end)), want);
    }
    // Every name held is found exactly, in any case.
    for (const std::string &h : held) {
        std::string upper = h;
        for (char &ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        std::string found;
        dns_rbtnode_t *node = nullptr;
        EXPECT_EQ(find(upper, &found, &node), OMU_R_SUCCESS) << h;
        EXPECT_EQ(canon(found), h);
    }
}

// The found name is built from the levels' stored labels: its labels and
// offsets must be those of the same name read from text, or what callers
// take from it (labels by number, splits, comparisons) goes wrong.
TEST_F(RbtTest, FoundNameCarriesItsOwnLabels) {
    addname("example.com.", 1);
    addname("a.b.example.com.", 2);
    addname("c.a.b.example.com.", 3);
    struct Case {
        const char *query;
        omu_result_t result;
        const char *found;
    } cases[] = {
        {"c.a.b.example.com.", OMU_R_SUCCESS, "c.a.b.example.com."},
        {"x.c.a.b.example.com.", DNS_R_PARTIALMATCH, "c.a.b.example.com."},
        {"a.b.example.com.", OMU_R_SUCCESS, "a.b.example.com."},
        {"b.example.com.", DNS_R_PARTIALMATCH, "example.com."},
        {"example.com.", OMU_R_SUCCESS, "example.com."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        Name q(c.query), want(c.found);
        dns_fixedname_t f;
        dns_name_t *fn = dns_fixedname_initname(&f);
        dns_rbtnode_t *node = nullptr;
        ASSERT_EQ(dns_rbt_findnode(rbt, q.name, fn, &node, nullptr, 0, nullptr, nullptr), c.result);
        EXPECT_TRUE(dns_name_isabsolute(fn));
        ASSERT_EQ(dns_name_countlabels(fn), dns_name_countlabels(want.name));
        EXPECT_EQ(fn->length, want.name->length);
        for (unsigned int i = 0; i < dns_name_countlabels(fn); i++) {
            dns_label_t got, expect;
            dns_name_getlabel(fn, i, &got);
            dns_name_getlabel(want.name, i, &expect);
            ASSERT_EQ(got.length, expect.length) << "label " << i;
            EXPECT_EQ(memcmp(got.base, expect.base, got.length), 0) << "label " << i;
        }
        EXPECT_TRUE(dns_name_equal(fn, want.name));
        EXPECT_EQ(fn->buffer->used, want.name->length);
    }
}

// ---- Deleting ----

TEST_F(RbtTest, DeleteWithAndWithoutRecursion) {
    addname("example.com.", 1);
    addname("a.example.com.", 2);
    addname("b.example.com.", 3);
    Name e("example.com.");
    EXPECT_EQ(dns_rbt_deletename(rbt, e.name, false), OMU_R_SUCCESS);
    EXPECT_EQ(dns_rbt_nodecount(rbt), 3u);
    EXPECT_EQ(deleted.seen, (std::multiset<uintptr_t>{1}));
    EXPECT_EQ(rbt->root->data.load(), nullptr);
    // No data left at example.com.: deleting it again finds nothing.
    EXPECT_EQ(dns_rbt_deletename(rbt, e.name, true), OMU_R_NOTFOUND);

    addname("example.com.", 4);
    EXPECT_EQ(dns_rbt_deletename(rbt, e.name, true), OMU_R_SUCCESS);
    EXPECT_EQ(dns_rbt_nodecount(rbt), 0u);
    EXPECT_EQ(rbt->root, nullptr);
    EXPECT_EQ(deleted.seen, (std::multiset<uintptr_t>{1, 2, 3, 4}));

    Name x("x.example.com.");
    EXPECT_EQ(dns_rbt_deletename(rbt, x.name, false), OMU_R_NOTFOUND);
}

TEST_F(RbtTest, DeletingALeafLeavesUpperNodes) {
    addname("a.example.", 1);
    addname("b.example.", 2);
    Name a("a.example."), b("b.example.");
    EXPECT_EQ(dns_rbt_deletename(rbt, a.name, false), OMU_R_SUCCESS);
    EXPECT_EQ(dns_rbt_deletename(rbt, b.name, false), OMU_R_SUCCESS);
    // Nodes are never merged back: example. stays, with an empty level.
    EXPECT_EQ(dns_rbt_nodecount(rbt), 1u);
    EXPECT_EQ(rbt->root->down, nullptr);
    EXPECT_TRUE(invariants(rbt));
    std::string found;
    dns_rbtnode_t *node = nullptr;
    EXPECT_EQ(find("a.example.", &found, &node), OMU_R_NOTFOUND);
    addname("a.example.", 3);
    EXPECT_EQ(find("a.example.", &found, &node), OMU_R_SUCCESS);
    EXPECT_TRUE(invariants(rbt));
}

TEST_F(RbtTest, DeletingAReferencedNodeIsFatal) {
    dns_rbtnode_t *node = add("a.example.");
    node->references = 1;
    EXPECT_DEATH((void)dns_rbt_deletenode(rbt, node, false), "references");
    node->references = 0;
}

TEST_F(RbtTest, ReferencesAreWide) {
    dns_rbtnode_t *node = add("a.example.");
    // Well beyond a 20-bit count: many holders of one node must not wrap.
    node->references = (1u << 20) + 5;
    node->references.fetch_add(1);
    EXPECT_EQ(node->references.load(), (1u << 20) + 6);
    node->references = 0;
}

// Finds only read the tree; the fields the tree database changes while
// others search (data, references, dirty) are atomics, so readers and such
// a writer never race (run under ThreadSanitizer to see it).
TEST_F(RbtTest, FindsRunBesideChangesOfNodeData) {
    std::vector<dns_rbtnode_t *> nodes;
    for (int i = 0; i < 64; i++) nodes.push_back(add("h" + std::to_string(i) + ".example."));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (unsigned int round = 0; !stop.load(); round++) {
            for (auto *n : nodes) {
                n->data.store(round % 2 != 0 ? tag(1) : nullptr);
                n->references.fetch_add(1);
                n->dirty.store(round % 2 == 0);
                n->references.fetch_sub(1);
            }
        }
    });
    std::vector<Name *> names;
    for (int i = 0; i < 64; i++) names.push_back(new Name("h" + std::to_string(i) + ".example."));
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++) {
        readers.emplace_back([&] {
            for (int k = 0; k < 2000; k++) {
                int i = k % 64;
                dns_rbtnode_t *node = nullptr;
                omu_result_t res = dns_rbt_findnode(rbt, names[i]->name, nullptr, &node, nullptr,
                                                    DNS_RBTFIND_ALLOWEMPTY, nullptr, nullptr);
                if (res != OMU_R_SUCCESS || node != nodes[i]) wrong++;
            }
        });
    }
    for (auto &t : readers) t.join();
    stop = true;
    writer.join();
    EXPECT_EQ(wrong.load(), 0);
    for (auto *n : nodes) n->data.store(nullptr);
    for (auto *n : names) delete n;
}

// ---- Hash table and destruction ----

TEST(RbtHash, IgnoresCaseAndTellsNamesApart) {
    Name a("WWW.Example.COM."), b("www.example.com."), c("www.example.org."), d("ww.wexample.com."),
        e("\\200.example.com."), f("\\232.example.com.");
    EXPECT_EQ(dns__rbt_hashname(a.name), dns__rbt_hashname(b.name));
    EXPECT_NE(dns__rbt_hashname(b.name), dns__rbt_hashname(c.name));
    EXPECT_NE(dns__rbt_hashname(b.name), dns__rbt_hashname(d.name));  // same bytes, other labels
    EXPECT_NE(dns__rbt_hashname(e.name), dns__rbt_hashname(f.name));  // wide bytes keep their case
    // Long labels go through whole words.
    Name l1("abcdefghijklmnopqrstuvwxyz0123456789.example."),
        l2("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.EXAMPLE."),
        l3("abcdefghijklmnopqrstuvwxyz0123456788.example.");
    EXPECT_EQ(dns__rbt_hashname(l1.name), dns__rbt_hashname(l2.name));
    EXPECT_NE(dns__rbt_hashname(l1.name), dns__rbt_hashname(l3.name));
}

TEST_F(RbtTest, HashTableGrowsByThree) {
    EXPECT_EQ(rbt->hashsize, 64u);
    // One top node and flat names below it.
    add("example.");
    unsigned int i = 0;
    while (dns_rbt_nodecount(rbt) < 191) add("n" + std::to_string(i++) + ".example.");
    EXPECT_EQ(rbt->hashsize, 64u);
    add("n" + std::to_string(i++) + ".example.");
    EXPECT_EQ(dns_rbt_nodecount(rbt), 192u);
    EXPECT_EQ(rbt->hashsize, 192u);
    while (dns_rbt_nodecount(rbt) < 575) add("n" + std::to_string(i++) + ".example.");
    EXPECT_EQ(rbt->hashsize, 192u);
    add("n" + std::to_string(i++) + ".example.");
    EXPECT_EQ(rbt->hashsize, 576u);
    EXPECT_TRUE(invariants(rbt));
}

// A bulk load sizes the table once, up front: in the steps growth takes,
// never smaller than it is, and every name stays found.
TEST_F(RbtTest, ReservedTableKeepsItsNamesAndNeverShrinks) {
    add("example.");
    for (int i = 0; i < 100; i++) add("n" + std::to_string(i) + ".example.");
    dns__rbt_reserve(rbt, 5000);
    EXPECT_EQ(rbt->hashsize, 5184u);  // 64 * 3^4
    dns__rbt_reserve(rbt, 100);
    EXPECT_EQ(rbt->hashsize, 5184u);
    for (int i = 0; i < 100; i++) {
        std::string found;
        dns_rbtnode_t *node = nullptr;
        EXPECT_EQ(find("n" + std::to_string(i) + ".example.", &found, &node, nullptr,
                       DNS_RBTFIND_ALLOWEMPTY),
                  OMU_R_SUCCESS);
    }
    EXPECT_TRUE(invariants(rbt));
}

TEST_F(RbtTest, DestroyInSlices) {
    for (int i = 0; i < 8; i++) {
        addname("h" + std::to_string(i) + ".s1.example.", 100 + i);
        addname("h" + std::to_string(i) + ".s2.example.", 200 + i);
    }
    // example., s1, s2 and the 16 hosts, plus six more nodes with data.
    for (int i = 0; i < 6; i++) addname("x" + std::to_string(i) + ".example.", 300 + i);
    ASSERT_EQ(dns_rbt_nodecount(rbt), 25u);
    EXPECT_EQ(dns_rbt_destroy2(&rbt, 10), OMU_R_QUOTA);
    EXPECT_EQ(dns_rbt_nodecount(rbt), 15u);
    EXPECT_EQ(dns_rbt_destroy2(&rbt, 10), OMU_R_QUOTA);
    EXPECT_EQ(dns_rbt_destroy2(&rbt, 10), OMU_R_SUCCESS);
    EXPECT_EQ(rbt, nullptr);
    EXPECT_EQ(deleted.seen.size(), 22u);
}

TEST_F(RbtTest, CreateFailsCleanlyWithoutMemory) {
    omu_mem_t *small = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &small), OMU_R_SUCCESS);
    omu_mem_setquota(small, 64);
    dns_rbt_t *t = nullptr;
    EXPECT_EQ(dns_rbt_create(small, nullptr, nullptr, &t), OMU_R_NOMEMORY);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(omu_mem_inuse(small), 0u);
    omu_mem_detach(&small);
}

// ---- Names and printing ----

TEST_F(RbtTest, NodeNames) {
    dns_rbtnode_t *n = add("www.example.com.");
    add("ftp.example.com.");
    char buf[DNS_NAME_FORMATSIZE];
    EXPECT_STREQ(dns_rbt_formatnodename(n, buf, sizeof(buf)), "www.example.com");
    dns_name_t own;
    dns_name_init(&own, nullptr);
    dns_rbt_namefromnode(n, &own);
    EXPECT_FALSE(dns_name_isabsolute(&own));
    EXPECT_TRUE((own.attributes & DNS_NAMEATTR_READONLY) != 0);

    // A full name that does not fit the caller's buffer is an error, not a
    // truncated name.
    dns_name_t small;
    unsigned char data[8];
    omu_buffer_t b;
    omu_buffer_init(&b, data, sizeof(data));
    dns_name_init(&small, nullptr);
    dns_name_setbuffer(&small, &b);
    EXPECT_EQ(dns_rbt_fullnamefromnode(n, &small), OMU_R_NOSPACE);
}

TEST_F(RbtTest, PrintShowsLevelsAndColours) {
    add("a.example.");
    add("b.example.");
    testing::internal::CaptureStdout();
    dns_rbt_printall(rbt);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "example (black)\n"
              "\t++ BEG down from example\n"
              "\ta (black)\n"
              "\t\tNULL\n"
              "\t\tb (RED from a)\n"
              "\t\t\tNULL\n"
              "\t\t\tNULL\n"
              "\t-- END down from example\n"
              "\tNULL\n"
              "\tNULL\n");
}

// ---- Chains ----

class ChainTest : public RbtTest {
   protected:
    void SetUp() override {
        RbtTest::SetUp();
        add(".");
        add("com.");
        add("example.com.");
        dns_rbtnodechain_init(&chain, nullptr);
        origin = dns_fixedname_initname(&forigin);
        dns_name_init(&name, nullptr);
    }
    dns_rbtnodechain_t chain;
    dns_fixedname_t forigin;
    dns_name_t *origin;
    dns_name_t name;
};

TEST_F(ChainTest, ForwardFromTheRoot) {
    EXPECT_EQ(dns_rbtnodechain_first(&chain, rbt, &name, origin), DNS_R_NEWORIGIN);
    EXPECT_EQ(text(&name), "@");
    EXPECT_EQ(text(origin), ".");
    EXPECT_EQ(dns_rbtnodechain_next(&chain, &name, origin), OMU_R_SUCCESS);
    EXPECT_EQ(text(&name), "com");
    EXPECT_EQ(dns_rbtnodechain_next(&chain, &name, origin), DNS_R_NEWORIGIN);
    EXPECT_EQ(text(&name), "example");
    EXPECT_EQ(text(origin), "com.");
    EXPECT_EQ(dns_rbtnodechain_next(&chain, &name, origin), OMU_R_NOMORE);
}

TEST_F(ChainTest, BackwardToTheRoot) {
    EXPECT_EQ(dns_rbtnodechain_last(&chain, rbt, &name, origin), DNS_R_NEWORIGIN);
    EXPECT_EQ(text(&name), "example");
    EXPECT_EQ(text(origin), "com.");
    EXPECT_EQ(dns_rbtnodechain_prev(&chain, &name, origin), DNS_R_NEWORIGIN);
    EXPECT_EQ(text(&name), "com");
    EXPECT_EQ(text(origin), ".");
    EXPECT_EQ(dns_rbtnodechain_prev(&chain, &name, origin), OMU_R_SUCCESS);
    EXPECT_EQ(text(&name), "@");
    EXPECT_EQ(dns_rbtnodechain_prev(&chain, &name, origin), OMU_R_NOMORE);
    // "no more" from prev leaves the position as it was.
    dns_rbtnode_t *node = nullptr;
    EXPECT_EQ(dns_rbtnodechain_current(&chain, nullptr, nullptr, &node), OMU_R_SUCCESS);
    EXPECT_EQ(node, rbt->root);
}

TEST_F(ChainTest, DownNextflatCurrentAndEmptyTrees) {
    add("a.example.com.");
    add("b.example.com.");
    EXPECT_EQ(dns_rbtnodechain_first(&chain, rbt, nullptr, nullptr), DNS_R_NEWORIGIN);
    EXPECT_EQ(dns_rbtnodechain_down(&chain, &name, origin), OMU_R_SUCCESS);  // below "."
    EXPECT_EQ(text(&name), "com");
    EXPECT_EQ(dns_rbtnodechain_down(&chain, &name, origin), DNS_R_NEWORIGIN);
    EXPECT_EQ(text(origin), "com.");
    EXPECT_EQ(dns_rbtnodechain_down(&chain, &name, origin), DNS_R_NEWORIGIN);
    EXPECT_EQ(text(&name), "a");
    EXPECT_EQ(text(origin), "example.com.");
    EXPECT_EQ(dns_rbtnodechain_down(&chain, &name, origin), OMU_R_NOMORE);
    EXPECT_EQ(dns_rbtnodechain_nextflat(&chain, &name), OMU_R_SUCCESS);
    EXPECT_EQ(text(&name), "b");
    EXPECT_EQ(dns_rbtnodechain_nextflat(&chain, &name), OMU_R_NOMORE);
    EXPECT_EQ(text(&name), "b");

    dns_rbtnodechain_reset(&chain);
    dns_rbtnode_t *node = rbt->root;
    EXPECT_EQ(dns_rbtnodechain_current(&chain, &name, origin, &node), OMU_R_NOTFOUND);
    EXPECT_EQ(node, nullptr);

    dns_rbt_t *empty = nullptr;
    ASSERT_EQ(dns_rbt_create(mctx, nullptr, nullptr, &empty), OMU_R_SUCCESS);
    EXPECT_EQ(dns_rbtnodechain_first(&chain, empty, &name, origin), OMU_R_NOTFOUND);
    EXPECT_EQ(dns_rbtnodechain_last(&chain, empty, &name, origin), OMU_R_NOTFOUND);
    dns_rbt_destroy(&empty);
}

TEST_F(ChainTest, NamesIntoBuffersAreCopies) {
    // A caller's name with a buffer and offsets keeps them.
    dns_fixedname_t fn;
    dns_name_t *fixed = dns_fixedname_initname(&fn);
    EXPECT_EQ(dns_rbtnodechain_last(&chain, rbt, fixed, origin), DNS_R_NEWORIGIN);
    EXPECT_EQ(text(fixed), "example");
    EXPECT_EQ(fixed->offsets, fn.offsets);
    EXPECT_EQ(fixed->ndata, fn.data);
}

TEST_F(ChainTest, MisuseIsFatal) {
    dns_rbtnodechain_invalidate(&chain);
    EXPECT_DEATH((void)dns_rbtnodechain_first(&chain, rbt, nullptr, nullptr), "VALID");
    dns_rbtnodechain_init(&chain, nullptr);
    EXPECT_DEATH((void)dns_rbtnodechain_next(&chain, nullptr, nullptr), "end");
    dns_name_t relative;
    dns_name_init(&relative, nullptr);
    dns_name_clone(dns_rootname, &relative);
    relative.attributes &= ~DNS_NAMEATTR_ABSOLUTE;
    dns_rbtnode_t *node = nullptr;
    EXPECT_DEATH((void)dns_rbt_addnode(rbt, &relative, &node), "absolute");
    EXPECT_DEATH((void)dns_rbt_findnode(rbt, dns_rootname, nullptr, &node, &chain,
                                        DNS_RBTFIND_SKIPEXACT | DNS_RBTFIND_SKIPPREDECESSOR,
                                        nullptr, nullptr),
                 "SKIP");
}

// ---- DNSSEC order of a zone's names ----

std::vector<std::string> zoneowners(const std::string &path) {
    std::vector<std::string> owners;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == ';' || line[0] == '$') continue;
        std::istringstream words(line);
        std::string owner;
        words >> owner;
        owners.push_back(owner);
    }
    return owners;
}

const std::string ZONE = std::string(TARN_SOURCE_DIR) + "/lib/dns/tests/data/rbt_order.zone";

TEST_F(RbtTest, WalkOfAZoneIsInCanonicalOrderAsAnIndependentSorterGivesIt) {
    std::vector<std::string> owners = zoneowners(ZONE);
    ASSERT_GT(owners.size(), 20u);
    uintptr_t i = 1;
    for (const auto &o : owners) addname(o, i++);
    ASSERT_TRUE(invariants(rbt));

    std::vector<std::string> ours;
    for (auto &[n, node] : walk(rbt))
        if (node->data.load() != nullptr) ours.push_back(canon(n));

    // The reversed walk gives the same names backwards.
    std::vector<std::string> back;
    for (auto &[n, node] : walk(rbt, true))
        if (node->data.load() != nullptr) back.push_back(canon(n));
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(ours, back);

    FILE *p = popen(("ldns-read-zone -z " + ZONE + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> theirs;
    char line[4096];
    while (fgets(line, sizeof(line), p) != nullptr) {
        std::istringstream words(line);
        std::string owner;
        words >> owner;
        if (owner.empty()) continue;
        std::string c = canon(owner);
        if (theirs.empty() || theirs.back() != c) theirs.push_back(c);
    }
    int status = pclose(p);
    if (status != 0 && theirs.empty()) GTEST_SKIP() << "ldns-read-zone is not available";
    EXPECT_EQ(ours, theirs);
}

// RFC 4034 section 6.1: the example names in canonical order.
TEST_F(RbtTest, Rfc4034CanonicalOrder) {
    const std::vector<std::string> sorted = {
        "example.",         "a.example.",      "yljkjljk.a.example.",
        "z.a.example.",     "zabc.a.example.", "z.example.",
        "\\001.z.example.", "*.z.example.",    "\\200.z.example.",
    };
    std::vector<std::string> shuffled = sorted;
    std::mt19937 rng(4034);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (const auto &n : shuffled) addname(n, 1);
    std::vector<std::string> got;
    for (auto &[n, node] : walk(rbt))
        if (node->data.load() != nullptr) got.push_back(n);
    EXPECT_EQ(got, sorted);
}

// ---- Randomised run against a model ----

TEST_F(RbtTest, RandomisedAgainstAModel) {
    const char *labels[] = {"a", "b", "c", "x", "*", "\\000", "\\200", "Zz", "long-label-here"};
    const char *tops[] = {"com.", "net.", "org.", "."};
    std::mt19937 rng(20240611);
    auto randomname = [&] {
        std::string n;
        int depth = int(rng() % 4);
        for (int i = 0; i < depth; i++) n += std::string(labels[rng() % 9]) + ".";
        std::string top = tops[rng() % 4];
        // Under the root the name just ends with its dot.
        if (top != "." || n.empty()) n += top;
        return n;
    };

    std::map<std::string, uintptr_t> model;  // canonical name -> data
    std::multiset<uintptr_t> expectdeleted;
    uintptr_t next = 1;
    for (int step = 0; step < 3000; step++) {
        std::string n = randomname();
        std::string c = canon(n);
        unsigned int op = rng() % 10;
        Name nm(n);
        if (op < 6) {
            omu_result_t r = dns_rbt_addname(rbt, nm.name, tag(next));
            if (model.count(c) != 0) {
                EXPECT_EQ(r, OMU_R_EXISTS) << n;
            } else {
                EXPECT_EQ(r, OMU_R_SUCCESS) << n;
                model[c] = next;
            }
            next++;
        } else {
            omu_result_t r = dns_rbt_deletename(rbt, nm.name, op == 9);
            if (model.count(c) == 0) {
                EXPECT_EQ(r, OMU_R_NOTFOUND) << n;
            } else {
                EXPECT_EQ(r, OMU_R_SUCCESS) << n;
                // With recursion the names below go too, unless the node
                // has none below it, when it goes alone in any case.
                Name target(c);
                for (auto it = model.begin(); it != model.end();) {
                    Name m(it->first);
                    bool gone =
                        it->first == c || (op == 9 && dns_name_issubdomain(m.name, target.name));
                    if (gone) {
                        expectdeleted.insert(it->second);
                        it = model.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
        }
        if (step % 10 == 0 || step > 2900) {
            ASSERT_TRUE(invariants(rbt)) << "step " << step;
        }

        // Every query: exact for names held, else the deepest ancestor held.
        std::string q = canon(randomname());
        std::string found;
        dns_rbtnode_t *node = nullptr;
        omu_result_t r = find(q, &found, &node);
        if (model.count(q) != 0) {
            EXPECT_EQ(r, OMU_R_SUCCESS) << q;
            EXPECT_EQ(node->data.load(), tag(model[q])) << q;
        } else {
            Name qn(q);
            std::string best;
            unsigned int bestlabels = 0;
            for (auto &[m, d] : model) {
                Name mn(m);
                if (dns_name_issubdomain(qn.name, mn.name) && mn.name->labels > bestlabels) {
                    best = m;
                    bestlabels = mn.name->labels;
                }
            }
            if (best.empty()) {
                EXPECT_EQ(r, OMU_R_NOTFOUND) << q;
            } else {
                EXPECT_EQ(r, DNS_R_PARTIALMATCH) << q;
                EXPECT_EQ(canon(found), best) << q;
            }
        }
    }
    EXPECT_EQ(deleted.seen, expectdeleted);

    // The walk gives exactly the model's names in DNSSEC order.
    std::vector<std::string> want;
    for (auto &[m, d] : model) want.push_back(m);
    std::sort(want.begin(), want.end(), dnsseclt);
    std::vector<std::string> got;
    std::vector<std::string> all;
    for (auto &[n, node] : walk(rbt)) {
        all.push_back(n);
        if (node->data.load() != nullptr) got.push_back(canon(n));
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), dnsseclt));
    EXPECT_EQ(all.size(), dns_rbt_nodecount(rbt));

    // Predecessor positioning against the list of every node.
    for (int i = 0; i < 300; i++) {
        std::string q = randomname();
        dns_rbtnodechain_t chain;
        dns_rbtnodechain_init(&chain, nullptr);
        std::string found;
        dns_rbtnode_t *node = nullptr;
        omu_result_t r = find(q, &found, &node, &chain, 0);
        if (r == OMU_R_SUCCESS) continue;
        std::string expect;
        for (const auto &a : all) {
            if (canon(a) == canon(q)) {
                expect = a;
                break;
            }
            if (dnsseclt(a, q)) expect = a;
        }
        if (expect.empty())
            EXPECT_EQ(chain.end, nullptr) << q;
        else if (chain.end == nullptr)
            ADD_FAILURE() << "no position for " << q;
        else
            EXPECT_EQ(fullname(chain.end), expect) << q;
    }
}

// Names of mixed letter case, escaped and high bytes, wildcards, labels
// that are prefixes of each other and long chains of single-node levels,
// searched in random letter case with and without empty nodes allowed
// and with callbacks on some nodes: result, node, found name (bytes,
// labels and offsets), the callbacks' names and the chain's predecessor
// all as the sorted list of the tree's nodes says.
struct SeenCallback {
    std::vector<std::pair<std::string, dns_rbtnode_t *>> calls;
    std::vector<std::string> problems;
};
omu_result_t checkcallback(dns_rbtnode_t *node, dns_name_t *name, void *arg) {
    auto *seen = static_cast<SeenCallback *>(arg);
    std::string t = text(name);
    if (!dns_name_isabsolute(name)) seen->problems.push_back("relative " + t);
    // The name's labels must be the node's full name's, label by label.
    dns_fixedname_t f;
    dns_name_t *full = dns_fixedname_initname(&f);
    if (dns_rbt_fullnamefromnode(node, full) != OMU_R_SUCCESS ||
        dns_name_countlabels(full) != dns_name_countlabels(name) || full->length != name->length ||
        memcmp(full->ndata, name->ndata, name->length) != 0)
        seen->problems.push_back("callback name " + t + " for node " + text(full));
    dns_fixedname_t fc;
    dns_name_t *copy = dns_fixedname_initname(&fc);
    if (dns_name_copy(name, copy, nullptr) != OMU_R_SUCCESS || !dns_name_equal(copy, full))
        seen->problems.push_back("copy of " + t);
    seen->calls.emplace_back(t, node);
    return DNS_R_CONTINUE;
}

TEST_F(RbtTest, MixedCaseSearchesAgreeWithASortedModel) {
    const char *labels[] = {"a",     "ab",    "abc",   "B",  "www",   "*",  "\\000",
                            "\\200", "\\255", "x\\.y", "mx", "\\065", "zZ", "abcdefghij"};
    const char *tops[] = {"example.", "Example.COM.", "com.", "."};
    std::mt19937 rng(4711);
    auto pick = [&](unsigned int n) { return static_cast<unsigned int>(rng() % n); };
    auto randomname = [&](unsigned int maxdepth) {
        std::string n;
        unsigned int depth = pick(maxdepth + 1);
        for (unsigned int i = 0; i < depth; i++) n += std::string(labels[pick(14)]) + ".";
        std::string top = tops[pick(4)];
        if (top != "." || n.empty()) n += top;
        return n;
    };
    // Letters flipped at random (escapes are digits and dots: untouched).
    auto anycase = [&](std::string n) {
        for (char &ch : n)
            if (isalpha(static_cast<unsigned char>(ch)) && pick(2) == 0)
                ch = static_cast<char>(isupper(static_cast<unsigned char>(ch))
                                           ? tolower(static_cast<unsigned char>(ch))
                                           : toupper(static_cast<unsigned char>(ch)));
        return n;
    };

    // The names and whether each gets data; deep names make levels of one
    // node below the top. The root would match every name partly.
    std::vector<std::pair<std::string, bool>> names;
    for (int i = 0; i < 400; i++) {
        std::string n = anycase(randomname(i % 5 == 0 ? 7 : 3));
        if (n != ".") names.emplace_back(n, pick(4) != 0);
    }
    // The tree built three ways: names in random order; in canonical
    // order, as a zone file's dump adds them (each next to the one
    // before); and so in a bulk load, searched before its nodes are all
    // in their hash buckets.
    for (int mode = 0; mode < 3; mode++) {
        SCOPED_TRACE(mode == 0 ? "random order" : mode == 1 ? "canonical order" : "bulk load");
        if (mode > 0) {
            dns_rbt_destroy(&rbt);
            ASSERT_EQ(dns_rbt_create(mctx, deleter, &deleted, &rbt), OMU_R_SUCCESS);
            std::stable_sort(names.begin(), names.end(), [](const auto &a, const auto &b) {
                return dnsseclt(a.first, b.first);
            });
            if (mode == 2) dns__rbt_reserve(rbt, 4096);
        }
        std::set<std::string> withdata;  // canonical names given data
        uintptr_t next = 1;
        for (const auto &[n, data] : names) {
            Name nm(n);
            if (!data) {
                dns_rbtnode_t *node = nullptr;
                omu_result_t r = dns_rbt_addnode(rbt, nm.name, &node);
                ASSERT_TRUE(r == OMU_R_SUCCESS || r == OMU_R_EXISTS) << n;
            } else {
                omu_result_t r = dns_rbt_addname(rbt, nm.name, tag(next++));
                if (r == OMU_R_SUCCESS) withdata.insert(canon(n));
            }
        }
        if (mode != 2) {
            ASSERT_TRUE(invariants(rbt));
        } else {
            // Searches must look at the nodes not yet in their buckets too.
            EXPECT_GT(rbt->npending, 0u);
        }
        std::vector<std::pair<std::string, dns_rbtnode_t *>> all = walk(rbt);
        std::map<std::string, dns_rbtnode_t *> bycanon;
        for (auto &[n, node] : all) {
            bycanon[canon(n)] = node;
            if (pick(3) == 0) node->find_callback = 1;
        }

        unsigned int exact = 0, partial = 0, miss = 0;
        for (int i = 0; i < 1500; i++) {
            std::string q = anycase(randomname(i % 3 == 0 ? 8 : 3));
            std::string cq = canon(q);
            const bool allowempty = pick(2) == 0;
            const bool withcallback = pick(2) == 0;
            SCOPED_TRACE(testing::Message() << q << (allowempty ? " allowempty" : "")
                                            << (withcallback ? " callbacks" : ""));
            Name qn(q);
            auto usable = [&](const std::string &c) {
                auto it = bycanon.find(c);
                return it != bycanon.end() && (allowempty || it->second->data.load() != nullptr);
            };
            // The expected answer: the name itself, else its deepest usable
            // ancestor.
            std::string want;
            omu_result_t wantresult = OMU_R_NOTFOUND;
            if (usable(cq)) {
                want = cq;
                wantresult = OMU_R_SUCCESS;
            } else {
                for (unsigned int k = 1; k < dns_name_countlabels(qn.name); k++) {
                    dns_name_t suffix;
                    dns_name_init(&suffix, nullptr);
                    dns_name_getlabelsequence(qn.name, k, dns_name_countlabels(qn.name) - k,
                                              &suffix);
                    std::string cs = canon(text(&suffix));
                    if (usable(cs)) {
                        want = cs;
                        wantresult = DNS_R_PARTIALMATCH;
                        break;
                    }
                }
            }
            // The callbacks: every marked node passed on the way down, top
            // first; never the name's own node.
            std::vector<dns_rbtnode_t *> wantcalls;
            if (withcallback)
                for (unsigned int k = dns_name_countlabels(qn.name); k-- > 1;) {
                    dns_name_t suffix;
                    dns_name_init(&suffix, nullptr);
                    dns_name_getlabelsequence(qn.name, k, dns_name_countlabels(qn.name) - k,
                                              &suffix);
                    auto it = bycanon.find(canon(text(&suffix)));
                    if (it != bycanon.end() && it->second->find_callback)
                        wantcalls.push_back(it->second);
                }

            dns_rbtnodechain_t chain;
            dns_rbtnodechain_init(&chain, nullptr);
            dns_fixedname_t ff;
            dns_name_t *fn = dns_fixedname_initname(&ff);
            dns_rbtnode_t *node = nullptr;
            SeenCallback seen;
            omu_result_t r = dns_rbt_findnode(rbt, qn.name, fn, &node, &chain,
                                              allowempty ? DNS_RBTFIND_ALLOWEMPTY : 0,
                                              withcallback ? checkcallback : nullptr, &seen);
            ASSERT_EQ(r, wantresult);
            EXPECT_EQ(seen.problems, std::vector<std::string>{});
            std::vector<dns_rbtnode_t *> gotcalls;
            for (auto &[t, n] : seen.calls) gotcalls.push_back(n);
            EXPECT_EQ(gotcalls, wantcalls);
            if (r == OMU_R_SUCCESS || r == DNS_R_PARTIALMATCH) {
                EXPECT_EQ(node, bycanon[want]);
                EXPECT_EQ(canon(text(fn)), want);
                Name wn(want);
                EXPECT_TRUE(dns_name_equal(fn, wn.name));
                EXPECT_TRUE(dns_name_isabsolute(fn));
                EXPECT_EQ(fn->length, wn.name->length);
                EXPECT_EQ(fn->buffer->used, fn->length);
                ASSERT_EQ(dns_name_countlabels(fn), dns_name_countlabels(wn.name));
                unsigned int off = 0;
                for (unsigned int l = 0; l < fn->labels; l++) {
                    EXPECT_EQ(ff.offsets[l], off) << "label " << l;
                    off += fn->ndata[off] + 1;
                }
                EXPECT_EQ(off, fn->length);
                // The found name is spelt as stored, not as asked.
                EXPECT_EQ(text(fn), fullname(node));
            }
            if (r == OMU_R_SUCCESS) {
                exact++;
                continue;
            }
            r == DNS_R_PARTIALMATCH ? partial++ : miss++;
            // The chain: the greatest node ordering before the name, or the
            // node of exactly that name when it is not usable.
            std::string expect;
            for (const auto &[a, n] : all) {
                if (canon(a) == cq) {
                    expect = a;
                    break;
                }
                if (dnsseclt(a, q)) expect = a;
            }
            if (expect.empty())
                EXPECT_EQ(chain.end, nullptr);
            else if (chain.end == nullptr)
                ADD_FAILURE() << "no position";
            else
                EXPECT_EQ(fullname(chain.end), expect);
            dns_rbtnodechain_invalidate(&chain);
        }
        EXPECT_GT(exact, 100u);
        EXPECT_GT(partial, 100u);
        EXPECT_GT(miss, 10u);
        if (mode == 2) {
            dns__rbt_endbulk(rbt);
            EXPECT_TRUE(invariants(rbt));
        }
    }
}

// What one search gives: its result, the found name and node, the chain's
// end and depth, and the callbacks it made (as the callback's log holds
// them). Searches made with and without the tree's short cuts compare
// these whole.
struct SearchOutcome {
    omu_result_t result;
    std::string found, node, end;
    std::string offsets;  // the found name's label offsets
    unsigned int levels = 0, matches = 0;
    std::vector<std::string> callbacks;
    bool operator==(const SearchOutcome &) const = default;
};

// Searches rbt for query, by the general search or not; `logged` is where
// the callback (called with arg) writes its log, copied into the outcome.
SearchOutcome searchoutcome(dns_rbt_t *rbt, const char *query, unsigned int options, bool general,
                            dns_rbtfindcallback_t callback, void *arg,
                            const std::vector<std::string> *logged) {
    dns__rbt_setgeneralsearch(rbt, general);
    Name n(query);
    dns_fixedname_t f;
    dns_name_t *fn = dns_fixedname_initname(&f);
    dns_rbtnode_t *node = nullptr;
    dns_rbtnodechain_t chain;
    dns_rbtnodechain_init(&chain, nullptr);
    SearchOutcome o;
    o.result = dns_rbt_findnode(rbt, n.name, fn, &node, &chain, options, callback, arg);
    if (o.result == OMU_R_SUCCESS || o.result == DNS_R_PARTIALMATCH) {
        o.found = text(fn);
        o.node = fullname(node);
        for (unsigned int i = 0; i < fn->labels; i++)
            o.offsets += std::to_string(fn->offsets[i]) + " ";
    }
    o.end = chain.end != nullptr ? fullname(chain.end) : "";
    o.levels = chain.level_count;
    o.matches = chain.level_matches;
    o.callbacks = *logged;
    dns_rbtnodechain_invalidate(&chain);
    dns__rbt_setgeneralsearch(rbt, false);
    return o;
}

// A search for the name of the tree's top-level node (a zone's own name)
// is answered by a short cut past the level walk. The same searches with
// the short cut and by the walk give the same results, found names,
// nodes, chains and callbacks: in any letter case, under every option,
// with and without data on the node, for names of the same length that
// only look alike, and in a tree whose top node is the root name.
TEST_F(RbtTest, TheTopNodeIsFoundAsTheWalkFindsIt) {
    const unsigned int optionsets[] = {
        0,
        DNS_RBTFIND_ALLOWEMPTY,
        DNS_RBTFIND_SKIPEXACT,
        DNS_RBTFIND_SKIPPREDECESSOR,
        DNS_RBTFIND_ALLOWEMPTY | DNS_RBTFIND_SKIPEXACT,
        DNS_RBTFIND_ALLOWEMPTY | DNS_RBTFIND_SKIPPREDECESSOR,
    };
    auto search = [&](const char *query, unsigned int options, bool general) {
        CallbackLog log;
        return searchoutcome(rbt, query, options, general, logcallback, &log, &log.names);
    };
    struct Tree {
        const char *top;
        std::vector<const char *> below;
        std::vector<const char *> queries;
    } trees[] = {
        {"example.com.",
         {"a.example.com.", "b.a.example.com."},
         {"example.com.", "EXAMPLE.Com.", "exbmple.com.", "example.org.", "a.example.com.",
          "x.example.com.", "com.", "."}},
        {".", {"com.", "example.com."}, {".", "com.", "COM.", "net.", "example.com."}},
    };
    for (const Tree &t : trees) {
        dns_rbtnode_t *top = add(t.top);
        ASSERT_NE(top, nullptr);
        top->find_callback = 1;
        for (const char *b : t.below) addname(b, 2);
        ASSERT_EQ(rbt->root, top);
        for (int round = 0; round < 2; round++) {
            // Round 0: the top node holds data; round 1: it is empty.
            top->data.store(round == 0 ? tag(1) : nullptr);
            for (const char *q : t.queries)
                for (unsigned int options : optionsets)
                    EXPECT_EQ(search(q, options, false), search(q, options, true))
                        << q << " options " << options << " round " << round;
        }
        // The short cut's answers, spelt out for the zone's own name.
        top->data.store(tag(1));
        SearchOutcome exact = search(t.top, 0, false);
        EXPECT_EQ(exact.result, OMU_R_SUCCESS);
        EXPECT_EQ(exact.found, t.top);
        EXPECT_EQ(exact.end, t.top);
        EXPECT_EQ(exact.levels, 0u);
        EXPECT_TRUE(exact.callbacks.empty());
        top->data.store(nullptr);
        EXPECT_EQ(search(t.top, 0, false).result, OMU_R_NOTFOUND);
        EXPECT_EQ(search(t.top, DNS_RBTFIND_ALLOWEMPTY, false).result, OMU_R_SUCCESS);
        dns_rbt_destroy(&rbt);
        ASSERT_EQ(dns_rbt_create(mctx, deleter, &deleted, &rbt), OMU_R_SUCCESS);
    }
}

// A search hashes only the labels below the last node it has matched,
// starting from that node's stored hash, and reads them in place when
// enough of the name follows; the general search hashes every suffix of
// the name from a padded copy first. Over trees under one top node (a
// zone, and the root), built in random order and in a bulk load (nodes
// not yet in their buckets), with levels of one node deep down, long
// labels (whole and partial words, near the name's end and far from it)
// and stop-marked callbacks, both give the same results, found names,
// nodes, chains and callbacks for random names in
// any letter case, under every option.
TEST_F(RbtTest, SearchesHashingBelowTheMatchedNodeAgreeWithHashingEverySuffix) {
    const char *labels[] = {"a",        "ab",        "www",      "B",        "mx",
                            "\\200x", "abcdefgh",  "abcdefghi", "Abcdefghijklmnop",
                            "abcdefghijklmnopq", "ns1", "x\\.y"};
    const char *tops[] = {"Example.COM.", "."};
    const unsigned int optionsets[] = {
        0,
        DNS_RBTFIND_ALLOWEMPTY,
        DNS_RBTFIND_SKIPEXACT,
        DNS_RBTFIND_SKIPPREDECESSOR,
        DNS_RBTFIND_ALLOWEMPTY | DNS_RBTFIND_SKIPEXACT,
        DNS__RBTFIND_NOCALLBACKNAME,
    };
    // The callbacks seen, by their nodes (a search told not to build the
    // node's name passes none), and the node whose callback stops it.
    struct Calls {
        std::vector<std::string> nodes;
        std::string stopat;
    };
    dns_rbtfindcallback_t logcall = [](dns_rbtnode_t *node, dns_name_t *name, void *arg) {
        auto *calls = static_cast<Calls *>(arg);
        std::string full = fullname(node);
        calls->nodes.push_back(name != nullptr ? full + " as " + text(name) : full);
        return full == calls->stopat ? DNS_R_DELEGATION : DNS_R_CONTINUE;
    };
    std::mt19937 rng(2612);
    auto pick = [&](unsigned int n) { return static_cast<unsigned int>(rng() % n); };
    auto anycase = [&](std::string n) {
        for (char &ch : n)
            if (isalpha(static_cast<unsigned char>(ch)) && pick(2) == 0)
                ch = static_cast<char>(isupper(static_cast<unsigned char>(ch))
                                           ? tolower(static_cast<unsigned char>(ch))
                                           : toupper(static_cast<unsigned char>(ch)));
        return n;
    };
    for (const char *top : tops) {
        auto below = [&](unsigned int maxdepth) {
            std::string n;
            unsigned int depth = 1 + pick(maxdepth);
            for (unsigned int i = 0; i < depth; i++) n += std::string(labels[pick(12)]) + ".";
            return std::string(top) == "." ? n : n + top;
        };
        std::vector<std::string> names;
        for (int i = 0; i < 300; i++) names.push_back(anycase(below(i % 4 == 0 ? 6 : 2)));
        for (int mode = 0; mode < 2; mode++) {
            SCOPED_TRACE(testing::Message() << top << (mode == 0 ? " random order" : " bulk load"));
            dns_rbt_destroy(&rbt);
            ASSERT_EQ(dns_rbt_create(mctx, deleter, &deleted, &rbt), OMU_R_SUCCESS);
            if (mode == 1) dns__rbt_reserve(rbt, 4096);
            addname(top, 1);
            uintptr_t next = 2;
            for (const std::string &n : names) {
                Name nm(n);
                if (pick(3) == 0) {
                    dns_rbtnode_t *node = nullptr;
                    omu_result_t r = dns_rbt_addnode(rbt, nm.name, &node);
                    ASSERT_TRUE(r == OMU_R_SUCCESS || r == OMU_R_EXISTS) << n;
                } else {
                    omu_result_t r = dns_rbt_addname(rbt, nm.name, tag(next++));
                    ASSERT_TRUE(r == OMU_R_SUCCESS || r == OMU_R_EXISTS) << n;
                }
            }
            if (mode == 1) {
                EXPECT_GT(rbt->npending, 0u);
            }
            ASSERT_EQ(rbt->root->left, nullptr);
            ASSERT_EQ(rbt->root->right, nullptr);
            std::vector<std::pair<std::string, dns_rbtnode_t *>> all = walk(rbt);
            for (auto &[n, node] : all)
                if (pick(3) == 0) node->find_callback = 1;
            std::string stopat = all[pick(static_cast<unsigned int>(all.size()))].first;

            auto search = [&](const std::string &q, unsigned int options, bool general, bool stop) {
                Calls calls;
                if (stop) calls.stopat = stopat;
                return searchoutcome(rbt, q.c_str(), options, general, logcall, &calls,
                                     &calls.nodes);
            };
            unsigned int exact = 0, partial = 0, miss = 0;
            for (int i = 0; i < 600; i++) {
                // Names of the tree, names below and beside them, and the
                // top's neighbours.
                std::string q;
                switch (pick(4)) {
                case 0: q = all[pick(static_cast<unsigned int>(all.size()))].first; break;
                case 1: q = below(7); break;
                case 2: {
                    std::string at = all[pick(static_cast<unsigned int>(all.size()))].first;
                    q = std::string(labels[pick(12)]) + "." + (at == "." ? "" : at);
                    break;
                }
                default: q = std::string(top) == "." ? "example.net." : "a.example.org."; break;
                }
                q = anycase(q);
                unsigned int options = optionsets[pick(6)];
                bool stop = pick(4) == 0;
                SearchOutcome fast = search(q, options, false, stop);
                SearchOutcome general = search(q, options, true, stop);
                EXPECT_EQ(fast, general) << q << " options " << options << (stop ? " stop" : "");
                fast.result == OMU_R_SUCCESS        ? exact++
                : fast.result == DNS_R_PARTIALMATCH ? partial++
                                                    : miss++;
            }
            EXPECT_GT(exact, 50u);
            EXPECT_GT(partial, 50u);
            if (mode == 1) {
                dns__rbt_endbulk(rbt);
                EXPECT_TRUE(invariants(rbt));
            }
        }
    }
}

// Letters fold A-Z to a-z and nothing else: a capital with its top bit set
// (0xC1-0xDA) is a byte of its own, neither its plain capital nor the
// small letter with the top bit set. The whole-word compares and the
// hashing of labels eight bytes at a time must keep them apart for any
// label length and wherever the byte sits (first, middle, last; in a whole
// word or in the partial one), with both searches giving the same.
TEST_F(RbtTest, OnlyAsciiCapitalsFoldInWordCompares) {
    auto esc = [](unsigned int byte) {
        char b[8];
        snprintf(b, sizeof(b), "\\%03u", byte);
        return std::string(b);
    };
    struct Probe {
        std::string query;
        uintptr_t want;  // 0: the search must not find the name
    };
    std::vector<Probe> probes;
    addname("example.", 1);
    uintptr_t next = 2;
    for (unsigned int n : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 63u}) {
        std::string base;
        for (unsigned int i = 0; i < n; i++) base += static_cast<char>('a' + (i * 7 + n) % 26);
        std::string upper = base;
        for (char &ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        uintptr_t plain = next++;
        addname(base + ".example.", plain);
        probes.push_back({upper + ".EXAMPLE.", plain});
        for (unsigned int p : std::set<unsigned int>{0u, n / 2, n - 1}) {
            auto with = [&](const std::string &label, unsigned int byte) {
                return label.substr(0, p) + esc(byte) + label.substr(p + 1);
            };
            unsigned int capital = static_cast<unsigned char>(upper[p]);
            std::string high = with(base, capital | 0x80);
            uintptr_t own = next++;
            addname(high + ".example.", own);
            // The same byte found again, the rest in capitals.
            probes.push_back({with(upper, capital | 0x80) + ".example.", own});
            // 0xE1-0xFA is not 0xC1-0xDA, and neither is the plain letter
            // the high one's low seven bits spell.
            probes.push_back({with(base, (capital | 0x80) + 0x20) + ".example.", 0});
            probes.push_back({with(base, capital & 0x7f) + ".example.", plain});
            // A level of one node below.
            addname("x." + high + ".example.", next);
            probes.push_back({"X." + with(upper, capital | 0x80) + ".example.", next++});
            probes.push_back({"x." + with(base, (capital | 0x80) + 0x20) + ".example.", 0});
        }
    }
    probes.push_back({esc('E' | 0x80) + "xample.", 0});
    probes.push_back({"EXAMPLE.", 1});
    for (const Probe &pr : probes) {
        SCOPED_TRACE(pr.query);
        Name q(pr.query);
        void *data = nullptr;
        omu_result_t r = dns_rbt_findname(rbt, q.name, 0, nullptr, &data);
        if (pr.want != 0) {
            EXPECT_EQ(r, OMU_R_SUCCESS);
            EXPECT_EQ(data, tag(pr.want));
        } else {
            EXPECT_NE(r, OMU_R_SUCCESS);
        }
        std::vector<std::string> none;
        for (unsigned int options : {0u, DNS_RBTFIND_SKIPEXACT}) {
            SearchOutcome fast = searchoutcome(rbt, pr.query.c_str(), options, false, nullptr,
                                               nullptr, &none);
            SearchOutcome general = searchoutcome(rbt, pr.query.c_str(), options, true, nullptr,
                                                  nullptr, &none);
            EXPECT_EQ(fast, general) << options;
        }
    }
}

}  // namespace

// Bulk loads add names mostly in order, most of them right after the name
// added before on the same level. Numbers counted up are only partly in
// the tree's order ("h10" sorts before "h9"), letter case varies, names
// repeat and one goes in the middle: the tree stays sound, each name is
// found at the node it was added as, and the walk is in DNSSEC order.
TEST_F(RbtTest, NamesAddedInOrderLandWhereASearchPutsThem) {
    std::map<std::string, dns_rbtnode_t *> added;
    auto add = [&](const std::string &t) {
        Name n(t);
        dns_rbtnode_t *node = nullptr;
        omu_result_t r = dns_rbt_addnode(rbt, n.name, &node);
        auto it = added.find(canon(t));
        if (it != added.end()) {
            EXPECT_EQ(r, OMU_R_EXISTS) << t;
            EXPECT_EQ(node, it->second) << t;
        } else {
            EXPECT_EQ(r, OMU_R_SUCCESS) << t;
            added[canon(t)] = node;
        }
    };
    for (int d = 0; d < 12; d++) {
        for (int h = 0; h < 150; h++) {
            std::string host = (h % 7 == 0 ? "H" : "h") + std::to_string(h);
            add(host + ".d" + std::to_string(d) + ".example.");
            if (h % 11 == 0) add(host + ".D" + std::to_string(d) + ".example.");  // again
            if (h % 37 == 0)
                add("x" + std::to_string(h) + ".h1.d" + std::to_string(d) + ".example.");
        }
        if (d == 5) {
            ASSERT_EQ(dns_rbt_deletenode(rbt, added.at("h77.d5.example."), false), OMU_R_SUCCESS);
            added.erase("h77.d5.example.");
            add("h78a.d5.example.");
        }
    }
    // Several sequences interleaved on one level, as zone files list
    // different kinds of names in turn.
    for (int i = 0; i < 400; i++)
        for (const char *p : {"a", "mx", "b", "ns.b"})
            add(std::string(p) + std::to_string(i * 3) + ".mix.example.");
    ASSERT_TRUE(invariants(rbt));
    for (auto &[n, node] : added) {
        std::string found;
        dns_rbtnode_t *f = nullptr;
        EXPECT_EQ(find(n, &found, &f, nullptr, DNS_RBTFIND_ALLOWEMPTY), OMU_R_SUCCESS) << n;
        EXPECT_EQ(f, node) << n;
    }
    std::vector<std::string> all;
    for (auto &[n, node] : walk(rbt)) all.push_back(n);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), dnsseclt));
    EXPECT_EQ(all.size(), dns_rbt_nodecount(rbt));
}

// ---- Bulk loads ----

bool iscarved(dns_rbtnode_t *node) {
    return (dns__rbtnode_name(node)[node->oldnamelen] & DNS__RBT_CARVED) != 0;
}

// A large reservation starts a bulk load: its nodes come from blocks and
// enter their hash buckets late, so a find right after an add must still
// see the node, a deletion in the middle must leave the tree and the hash
// right, later nodes are allocated one by one, and every byte goes back
// when the tree goes, in one piece or in slices, with or without dead
// carved nodes in the blocks.
TEST_F(RbtTest, BulkLoadFromBlocks) {
    struct Case {
        const char *what;
        int order;         // 0 in order, 1 reverse, 2 shuffled
        bool deletes;      // delete and re-add some names during the load
        bool deleteafter;  // delete some carved names after the load
        bool late;         // add a node after the load
        unsigned int quantum;
    };
    // Trees whose carved nodes all stay are destroyed block by block (and
    // then the few nodes of their own), the others by the walk of the tree.
    const Case cases[] = {
        {"in order", 0, false, false, false, 0},
        {"reverse, destroyed in slices", 1, false, false, false, 50},
        {"in order, a node added after the load", 0, false, false, true, 0},
        {"in order, deletions during the load", 0, true, false, true, 0},
        {"reverse, deletions after the load", 1, false, true, false, 0},
        {"shuffled, both, destroyed in slices", 2, true, true, true, 97},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t before = omu_mem_inuse(mctx);
        Deleted gone;
        dns_rbt_t *t = nullptr;
        ASSERT_EQ(dns_rbt_create(mctx, deleter, &gone, &t), OMU_R_SUCCESS);
        dns__rbt_reserve(t, 3000);
        ASSERT_TRUE(t->bulk);

        // Hosts, delegations whose glue comes before them (a two-label node
        // later split) and names below hosts, as a zone file lists them.
        std::vector<std::string> names;
        for (int i = 0; i < 2000; i++) {
            names.push_back("h" + std::to_string(i) + ".example.");
            if (i % 5 == 0) {
                names.push_back("ns.d" + std::to_string(i) + ".example.");
                names.push_back("d" + std::to_string(i) + ".example.");
            }
            if (i % 13 == 0) names.push_back("x.h" + std::to_string(i) + ".example.");
        }
        if (c.order == 1) std::reverse(names.begin(), names.end());
        if (c.order == 2) std::shuffle(names.begin(), names.end(), std::mt19937(7));

        std::map<std::string, dns_rbtnode_t *> added;
        uintptr_t data = 1;
        auto put = [&](const std::string &n) {
            Name name(n);
            dns_rbtnode_t *node = nullptr;
            ASSERT_EQ(dns_rbt_addnode(t, name.name, &node), OMU_R_SUCCESS) << n;
            node->data.store(tag(data++));
            added[canon(n)] = node;
            // Found at once, though not yet in its bucket.
            dns_rbtnode_t *found = nullptr;
            EXPECT_EQ(dns_rbt_findnode(t, name.name, nullptr, &found, nullptr, 0, nullptr, nullptr),
                      OMU_R_SUCCESS)
                << n;
            EXPECT_EQ(found, node) << n;
        };
        auto remove = [&](const std::string &n) {
            Name name(n);
            // A node with names below keeps its place, without its data.
            bool leaf = added.at(canon(n))->down == nullptr;
            ASSERT_EQ(dns_rbt_deletename(t, name.name, false), OMU_R_SUCCESS) << n;
            if (leaf) added.erase(canon(n));
        };
        for (size_t i = 0; i < names.size(); i++) {
            put(names[i]);
            // A leaf taken out and put back: the deletion ends the carving.
            if (c.deletes && i % 400 == 399 && added.at(canon(names[i - 3]))->down == nullptr) {
                remove(names[i - 3]);
                put(names[i - 3]);
                EXPECT_FALSE(t->bulk);
            }
        }
        size_t carvednodes = 0;
        for (auto &[n, node] : added) carvednodes += iscarved(node) ? 1 : 0;
        EXPECT_TRUE(iscarved(added.at(canon(names[0]))));
        if (c.deletes)
            EXPECT_LT(carvednodes, added.size());
        else
            EXPECT_EQ(carvednodes, added.size());
        dns__rbt_endbulk(t);
        EXPECT_FALSE(t->bulk);
        EXPECT_EQ(t->npending, 0u);
        ASSERT_TRUE(invariants(t));

        // After the load: nodes of their own again.
        if (c.late) {
            put("late.example.");
            EXPECT_FALSE(iscarved(added.at("late.example.")));
        }
        if (c.deleteafter)
            for (int i = 1; i < 2000; i += 97) remove("h" + std::to_string(i) + ".example.");
        ASSERT_TRUE(invariants(t));
        for (auto &[n, node] : added) {
            Name name(n);
            dns_rbtnode_t *found = nullptr;
            EXPECT_EQ(dns_rbt_findnode(t, name.name, nullptr, &found, nullptr,
                                       DNS_RBTFIND_ALLOWEMPTY, nullptr, nullptr),
                      OMU_R_SUCCESS)
                << n;
            EXPECT_EQ(found, node) << n;
        }
        std::vector<std::string> all;
        for (auto &[n, node] : walk(t)) all.push_back(n);
        EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), dnsseclt));

        size_t live = 0;
        for (auto &[n, node] : added)
            if (node->data.load() != nullptr) live++;
        size_t dropped = gone.seen.size();
        if (c.quantum == 0) {
            dns_rbt_destroy(&t);
        } else {
            // Each slice drops its quantum of nodes until the last.
            unsigned int slices = 0, count = dns_rbt_nodecount(t);
            omu_result_t r;
            while ((r = dns_rbt_destroy2(&t, c.quantum)) == OMU_R_QUOTA) {
                slices++;
                EXPECT_EQ(dns_rbt_nodecount(t), count - slices * c.quantum);
            }
            EXPECT_EQ(r, OMU_R_SUCCESS);
            EXPECT_EQ(slices, (count - 1) / c.quantum);
        }
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(gone.seen.size() - dropped, live);
        EXPECT_EQ(omu_mem_inuse(mctx), before);
    }
}

// The in-order adds compare a name's suffix with the name before it a
// word at a time: suffixes that differ only in letter case, before or
// after the first eight bytes, are still the same suffix, and names that
// differ in a letter there are not.
TEST_F(RbtTest, InOrderAddsMatchSuffixesInAnyCase) {
    struct kase {
        const char *first, *second;
        omu_result_t result;  // of adding the second
    };
    const kase cases[] = {
        {"a.longerlabel.example.", "a.LONGERLABEL.EXAMPLE.", OMU_R_EXISTS},
        {"a.longerlabel.example.", "A.longerlabeL.example.", OMU_R_EXISTS},
        {"a.longerlabel.example.", "b.longerLABEL.example.", OMU_R_SUCCESS},
        {"a.longerlabel.example.", "b.longerlabel.examplf.", OMU_R_SUCCESS},
        {"a.longerlabel.example.", "b.longerlabfl.example.", OMU_R_SUCCESS},
        {"a.ab.example.", "b.AB.example.", OMU_R_SUCCESS},
        {"x.a.longerlabel.example.", "y.a.longerlabeL.example.", OMU_R_SUCCESS},
    };
    for (const kase &k : cases) {
        SCOPED_TRACE(std::string(k.first) + " then " + k.second);
        dns_rbt_t *t = nullptr;
        ASSERT_EQ(dns_rbt_create(mctx, nullptr, nullptr, &t), OMU_R_SUCCESS);
        dns__rbt_reserve(t, 3000);
        std::swap(t, rbt);
        // The zone's names above them first, as a zone file has them, so
        // that the first name is a node of one label the second is
        // placed next to.
        add("example.");
        add("longerlabel.example.");
        dns_rbtnode_t *a = add(k.first);
        dns_rbtnode_t *b = add(k.second, k.result);
        if (k.result == OMU_R_EXISTS) {
            EXPECT_EQ(a, b);
        } else {
            EXPECT_NE(a, b);
        }
        dns__rbt_endbulk(rbt);
        EXPECT_TRUE(invariants(rbt));
        for (const char *n : {k.first, k.second}) {
            dns_rbtnode_t *node = nullptr;
            EXPECT_EQ(find(n, nullptr, &node, nullptr, DNS_RBTFIND_ALLOWEMPTY), OMU_R_SUCCESS)
                << n;
        }
        std::swap(t, rbt);
        dns_rbt_destroy(&t);
    }
}

// A small reservation is no bulk load, and the end of one is harmless on
// any tree.
TEST_F(RbtTest, SmallReservationAllocatesNodesOneByOne) {
    dns__rbt_reserve(rbt, 100);
    EXPECT_FALSE(rbt->bulk);
    EXPECT_FALSE(iscarved(add("a.example.")));
    dns__rbt_endbulk(rbt);
    EXPECT_FALSE(iscarved(add("b.example.")));
    EXPECT_TRUE(invariants(rbt));
}

#if defined(__SANITIZE_ADDRESS__)
// A carved node taken out stays in its block until the tree goes, but
// reading it is still reported, as a freed node's would be.
TEST_F(RbtTest, DeadCarvedNodeIsPoisoned) {
    dns__rbt_reserve(rbt, 3000);
    add("a.example.");
    dns_rbtnode_t *node = add("b.example.");
    add("c.example.");
    ASSERT_TRUE(iscarved(node));
    ASSERT_EQ(dns_rbt_deletenode(rbt, node, false), OMU_R_SUCCESS);
    EXPECT_DEATH((void)*reinterpret_cast<volatile unsigned char *>(node), "use-after-poison");
    EXPECT_TRUE(invariants(rbt));
}
#endif
