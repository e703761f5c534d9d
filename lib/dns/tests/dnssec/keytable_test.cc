// The trust-anchor table: adding keys and secure-domain markers, exact and
// enclosing lookups, deletion, node reference counts that outlive deletion,
// and the table's own lifetime, with keys made from DNSKEY record data.
#include <dns/keytable.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <gtest/gtest.h>
#include <omu/base64.h>
#include <omu/buffer.h>
#include <omu/mem.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "namestore_testutil.h"

namespace {

// RFC 4034 section 5.4: the DNSKEY of dskey.example.com., 256 3 5, key tag
// 60485.
constexpr const char *rfc4034_dskey =
    "AQOeiiR0GOMYkDshWoSKz9XzfwJr1AYtsmx3TGkJaNXVbfi/2pHm822aJ5iI9BMzNXxeYCmZ"
    "DRD99WYwYqUSdjMmmAphXdvxegXd/M5+X7OrzKBaMbCVdFLUUh6DhweJBjEVv5f2wwjM9Xzc"
    "nOf+EPbtG9DMBmADjFDc2w/rljwvFw==";
constexpr dns_keytag_t rfc4034_dskey_tag = 60485;

// RFC 4034 section 2.3: the DNSKEY of example.com., 256 3 5; section 3.3
// names its key tag, 2642.
constexpr const char *rfc4034_example =
    "AQPSKmynfzW4kyBv015MUG2DeIQ3Cbl+BBZH4b/0PY1kxkmvHjcZc8nokfzj31GajIQKY+5C"
    "ptLr3buXA10hWqTkF7H6RfoRqXQeogmMHfpftf6zMv1LyBUgia7za6ZEzOJBOztyvhjL742i"
    "U/TpPSEDhm2SNKLijfUppn1UaNvv4w==";
constexpr dns_keytag_t rfc4034_example_tag = 2642;

class KeyTable : public testing::Test {
   protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(omu_mem_create(0, 0, &dstmctx_), OMU_R_SUCCESS);
        ASSERT_EQ(dst_lib_init(dstmctx_, nullptr, 0), OMU_R_SUCCESS);
    }
    static void TearDownTestSuite() {
        dst_lib_destroy();
        omu_mem_destroy(&dstmctx_);
    }
    void SetUp() override {
        ASSERT_EQ(omu_mem_create(0, 0, &mctx_), OMU_R_SUCCESS);
        ASSERT_EQ(dns_keytable_create(mctx_, &kt_), OMU_R_SUCCESS);
    }
    void TearDown() override {
        if (kt_ != nullptr) dns_keytable_detach(&kt_);
        // Every node, key and name went back to the table's context.
        EXPECT_EQ(omu_mem_inuse(mctx_), 0u);
        omu_mem_destroy(&mctx_);
    }

    dns_name_t *name(const char *text) { return names_.name(text); }

    // DNSKEY record data (flags, protocol 3, algorithm 5, the base64 key)
    // made into a key owned by `owner`; `swap` exchanges two bytes of the
    // data, both at even offsets, which gives another key with the same
    // key tag.
    dst_key_t *key(const char *owner, const char *b64, unsigned int flags = 256,
                   bool swap = false) {
        unsigned char wire[512];
        omu_buffer_t b;
        omu_buffer_init(&b, wire, sizeof(wire));
        omu_buffer_putuint16(&b, uint16_t(flags));
        omu_buffer_putuint8(&b, 3);
        omu_buffer_putuint8(&b, 5);
        EXPECT_EQ(omu_base64_decodestring(b64, &b), OMU_R_SUCCESS);
        if (swap) std::swap(wire[10], wire[20]);
        dst_key_t *k = nullptr;
        EXPECT_EQ(dst_key_fromdns(name(owner), 1, &b, mctx_, &k), OMU_R_SUCCESS);
        return k;
    }

    void add(dst_key_t *k, bool managed = false) {
        ASSERT_NE(k, nullptr);
        ASSERT_EQ(dns_keytable_add(kt_, managed, &k), OMU_R_SUCCESS);
        EXPECT_EQ(k, nullptr) << "the table takes the key over";
    }

    // The key tags of a name's chain, head first (0 for a marker), walked
    // with the table's own operations.
    std::vector<unsigned int> chain(const char *owner) {
        std::vector<unsigned int> tags;
        dns_keynode_t *node = nullptr;
        if (dns_keytable_find(kt_, name(owner), &node) != OMU_R_SUCCESS) return tags;
        while (node != nullptr) {
            dst_key_t *k = dns_keynode_key(node);
            tags.push_back(k == nullptr ? 0 : dst_key_id(k));
            dns_keynode_t *next = nullptr;
            omu_result_t r = dns_keytable_nextkeynode(kt_, node, &next);
            EXPECT_TRUE(r == OMU_R_SUCCESS || r == OMU_R_NOTFOUND) << omu_result_totext(r);
            dns_keytable_detachkeynode(kt_, &node);
            node = next;
        }
        return tags;
    }

    static inline omu_mem_t *dstmctx_ = nullptr;
    omu_mem_t *mctx_ = nullptr;
    dns_keytable_t *kt_ = nullptr;
    NameStore names_;
};

using Tags = std::vector<unsigned int>;

TEST_F(KeyTable, FindsAnchorsByNameAlgorithmAndTag) {
    add(key("dskey.example.com.", rfc4034_dskey));
    add(key("example.com.", rfc4034_example), true);

    dns_keynode_t *node = nullptr;
    ASSERT_EQ(dns_keytable_find(kt_, name("dskey.example.com."), &node), OMU_R_SUCCESS);
    ASSERT_NE(dns_keynode_key(node), nullptr);
    EXPECT_EQ(dst_key_id(dns_keynode_key(node)), rfc4034_dskey_tag);
    EXPECT_EQ(dst_key_alg(dns_keynode_key(node)), 5u);
    EXPECT_TRUE(dns_name_equal(dst_key_name(dns_keynode_key(node)), name("dskey.example.com.")));
    EXPECT_FALSE(dns_keynode_managed(node));
    EXPECT_EQ(kt_->active_nodes, 1u);
    dns_keytable_detachkeynode(kt_, &node);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(kt_->active_nodes, 0u);

    ASSERT_EQ(dns_keytable_find(kt_, name("EXAMPLE.com."), &node), OMU_R_SUCCESS);
    EXPECT_EQ(dst_key_id(dns_keynode_key(node)), rfc4034_example_tag);
    EXPECT_TRUE(dns_keynode_managed(node));
    dns_keytable_detachkeynode(kt_, &node);

    // Exact names only: neither the parent nor a child of an anchor.
    EXPECT_EQ(dns_keytable_find(kt_, name("com."), &node), OMU_R_NOTFOUND);
    EXPECT_EQ(dns_keytable_find(kt_, name("www.example.com."), &node), OMU_R_NOTFOUND);
    EXPECT_EQ(node, nullptr);

    struct Case {
        const char *name;
        dns_secalg_t alg;
        dns_keytag_t tag;
        omu_result_t want;
    };
    const Case cases[] = {
        {"dskey.example.com.", 5, rfc4034_dskey_tag, OMU_R_SUCCESS},
        {"example.com.", 5, rfc4034_example_tag, OMU_R_SUCCESS},
        {"example.com.", 5, rfc4034_dskey_tag, DNS_R_PARTIALMATCH},    // tag of another name
        {"example.com.", 8, rfc4034_example_tag, DNS_R_PARTIALMATCH},  // other algorithm
        {"www.example.com.", 5, rfc4034_example_tag, OMU_R_NOTFOUND},  // below the anchor
        {"example.net.", 5, rfc4034_example_tag, OMU_R_NOTFOUND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dns_keynode_t *kn = nullptr;
        EXPECT_EQ(dns_keytable_findkeynode(kt_, name(c.name), c.alg, c.tag, &kn), c.want);
        if (c.want == OMU_R_SUCCESS) {
            ASSERT_NE(kn, nullptr);
            EXPECT_EQ(dst_key_id(dns_keynode_key(kn)), c.tag);
            dns_keytable_detachkeynode(kt_, &kn);
        } else {
            EXPECT_EQ(kn, nullptr);
        }
    }
    EXPECT_EQ(kt_->active_nodes, 0u);
}

TEST_F(KeyTable, ChainsKeepOneNodePerDistinctKeyNewestFirst) {
    dst_key_t *first = key("example.com.", rfc4034_example);
    dst_key_t *again = key("example.com.", rfc4034_example);
    ASSERT_TRUE(dst_key_compare(first, again));
    add(first);
    add(again);  // equal: freed, success
    EXPECT_EQ(chain("example.com."), Tags({rfc4034_example_tag}));

    // Same RSA data under another owner is another anchor, and another key
    // under the same owner goes to the head of the chain.
    add(key("example.com.", rfc4034_dskey));
    add(key("dskey.example.com.", rfc4034_example));
    EXPECT_EQ(chain("example.com."), Tags({rfc4034_dskey_tag, rfc4034_example_tag}));
    EXPECT_EQ(chain("dskey.example.com."), Tags({rfc4034_example_tag}));
}

TEST_F(KeyTable, FindNextKeyNodeWalksKeysSharingATag) {
    dst_key_t *a = key("example.com.", rfc4034_example);
    dst_key_t *b = key("example.com.", rfc4034_example, 256, true);
    ASSERT_EQ(dst_key_id(a), dst_key_id(b));
    ASSERT_FALSE(dst_key_compare(a, b));
    add(a);
    add(key("example.com.", rfc4034_dskey));
    add(b);
    add(key("example.com.", rfc4034_example, 257));  // another tag (the flags differ)
    ASSERT_EQ(chain("example.com.").size(), 4u);

    dns_keynode_t *kn = nullptr;
    ASSERT_EQ(dns_keytable_findkeynode(kt_, name("example.com."), 5, rfc4034_example_tag, &kn),
              OMU_R_SUCCESS);
    int found = 0;
    while (kn != nullptr) {
        EXPECT_EQ(dst_key_id(dns_keynode_key(kn)), rfc4034_example_tag);
        found++;
        dns_keynode_t *next = nullptr;
        omu_result_t r = dns_keytable_findnextkeynode(kt_, kn, &next);
        EXPECT_EQ(r, next != nullptr ? OMU_R_SUCCESS : OMU_R_NOTFOUND);
        dns_keytable_detachkeynode(kt_, &kn);
        kn = next;
    }
    EXPECT_EQ(found, 2);
    EXPECT_EQ(kt_->active_nodes, 0u);
}

TEST_F(KeyTable, MarkersMakeNamesSecureWithoutKeys) {
    ASSERT_EQ(dns_keytable_marksecure(kt_, name("example.com.")), OMU_R_SUCCESS);
    ASSERT_EQ(dns_keytable_marksecure(kt_, name("example.com.")), OMU_R_SUCCESS);
    EXPECT_EQ(chain("example.com."), Tags({0}));

    dns_keynode_t *marker = nullptr;
    ASSERT_EQ(dns_keytable_find(kt_, name("example.com."), &marker), OMU_R_SUCCESS);
    EXPECT_EQ(dns_keynode_key(marker), nullptr);
    EXPECT_TRUE(dns_keynode_managed(marker));
    // A marker has no key to match.
    dns_keynode_t *kn = nullptr;
    EXPECT_EQ(dns_keytable_findkeynode(kt_, name("example.com."), 5, 0, &kn), DNS_R_PARTIALMATCH);

    // A key for the marked name replaces the marker: one node, still
    // managed although the key was added as a static one. The held marker
    // stays a marker.
    add(key("example.com.", rfc4034_example), false);
    EXPECT_EQ(chain("example.com."), Tags({rfc4034_example_tag}));
    ASSERT_EQ(dns_keytable_find(kt_, name("example.com."), &kn), OMU_R_SUCCESS);
    EXPECT_TRUE(dns_keynode_managed(kn));
    dns_keytable_detachkeynode(kt_, &kn);
    EXPECT_EQ(dns_keynode_key(marker), nullptr);
    dns_keynode_t *next = nullptr;
    EXPECT_EQ(dns_keytable_nextkeynode(kt_, marker, &next), OMU_R_NOTFOUND);
    dns_keytable_detachkeynode(kt_, &marker);

    // Marking a name that has keys changes nothing.
    ASSERT_EQ(dns_keytable_marksecure(kt_, name("example.com.")), OMU_R_SUCCESS);
    EXPECT_EQ(chain("example.com."), Tags({rfc4034_example_tag}));

    // An interior name of the tree (it exists only because of a deeper
    // anchor) has no nodes of its own and can be marked.
    add(key("a.b.example.org.", rfc4034_dskey));
    EXPECT_EQ(chain("b.example.org."), Tags());
    ASSERT_EQ(dns_keytable_marksecure(kt_, name("b.example.org.")), OMU_R_SUCCESS);
    EXPECT_EQ(chain("b.example.org."), Tags({0}));
}

TEST_F(KeyTable, SecureDomainsAndDeepestMatches) {
    add(key("example.com.", rfc4034_example));
    add(key("a.b.example.org.", rfc4034_dskey));
    ASSERT_EQ(dns_keytable_marksecure(kt_, name("insecure.example.net.")), OMU_R_SUCCESS);

    struct Case {
        const char *name;
        bool secure;
        const char *deepest;  // null: none
    };
    const Case cases[] = {
        {"example.com.", true, "example.com."},
        {"www.example.com.", true, "example.com."},
        {"x.y.z.example.com.", true, "example.com."},
        {"example.net.", false, nullptr},  // a sibling's parent
        {"com.", false, nullptr},
        {".", false, nullptr},
        {"b.example.org.", false, nullptr},  // interior name without nodes
        {"c.a.b.example.org.", true, "a.b.example.org."},
        {"host.insecure.example.net.", true, "insecure.example.net."},  // a marker
        {"example.com.example.net.", false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        omu_boolean_t want = !c.secure;  // must be overwritten
        EXPECT_EQ(dns_keytable_issecuredomain(kt_, name(c.name), &want), OMU_R_SUCCESS);
        EXPECT_EQ(bool(want), c.secure);

        dns_fixedname_t fixed;
        dns_name_t *found = dns_fixedname_initname(&fixed);
        omu_result_t r = dns_keytable_finddeepestmatch(kt_, name(c.name), found);
        if (c.deepest == nullptr) {
            EXPECT_EQ(r, OMU_R_NOTFOUND);
        } else {
            EXPECT_EQ(r, OMU_R_SUCCESS);
            EXPECT_TRUE(dns_name_equal(found, name(c.deepest)));
        }
    }
}

TEST_F(KeyTable, DeletingNamesAndKeys) {
    add(key("example.com.", rfc4034_example));
    add(key("example.com.", rfc4034_dskey));
    add(key("www.example.com.", rfc4034_dskey));
    ASSERT_EQ(dns_keytable_marksecure(kt_, name("marked.example.com.")), OMU_R_SUCCESS);

    // A key the name does not have; a name without nodes.
    dst_key_t *other = key("example.com.", rfc4034_example, 257);
    EXPECT_EQ(dns_keytable_deletekeynode(kt_, other), DNS_R_PARTIALMATCH);
    dst_key_t *nowhere = key("sub.www.example.com.", rfc4034_dskey);
    EXPECT_EQ(dns_keytable_deletekeynode(kt_, nowhere), OMU_R_NOTFOUND);
    EXPECT_EQ(chain("example.com."), Tags({rfc4034_dskey_tag, rfc4034_example_tag}));

    // One key of two, then the last one, which takes the name with it.
    dst_key_t *k = key("example.com.", rfc4034_dskey);
    EXPECT_EQ(dns_keytable_deletekeynode(kt_, k), OMU_R_SUCCESS);
    EXPECT_EQ(chain("example.com."), Tags({rfc4034_example_tag}));
    dst_key_free(&k);
    k = key("example.com.", rfc4034_example);
    EXPECT_EQ(dns_keytable_deletekeynode(kt_, k), OMU_R_SUCCESS);
    dns_keynode_t *kn = nullptr;
    EXPECT_EQ(dns_keytable_find(kt_, name("example.com."), &kn), OMU_R_NOTFOUND);
    EXPECT_EQ(dns_keytable_deletekeynode(kt_, k), OMU_R_NOTFOUND);
    dst_key_free(&k);

    // Any key under a marked name removes the marker.
    k = key("marked.example.com.", rfc4034_dskey);
    EXPECT_EQ(dns_keytable_deletekeynode(kt_, k), OMU_R_SUCCESS);
    EXPECT_EQ(chain("marked.example.com."), Tags());
    dst_key_free(&k);

    // Deleting a name; the child anchor of a deleted name stays.
    add(key("example.com.", rfc4034_example));
    EXPECT_EQ(dns_keytable_delete(kt_, name("example.com.")), OMU_R_SUCCESS);
    EXPECT_EQ(dns_keytable_delete(kt_, name("example.com.")), OMU_R_NOTFOUND);
    EXPECT_EQ(dns_keytable_delete(kt_, name("com.")), OMU_R_NOTFOUND);
    EXPECT_EQ(chain("example.com."), Tags());
    EXPECT_EQ(chain("www.example.com."), Tags({rfc4034_dskey_tag}));

    dst_key_free(&other);
    dst_key_free(&nowhere);
}

// A validator may still hold nodes, and be using their keys, when
// key maintenance deletes them: the nodes and keys stay valid, and a
// walk from a held node ends instead of entering freed nodes.
TEST_F(KeyTable, HeldNodesOutliveTheirDeletion) {
    add(key("example.com.", rfc4034_example));
    add(key("example.com.", rfc4034_dskey));
    add(key("example.com.", rfc4034_example, 257));

    dns_keynode_t *head = nullptr, *second = nullptr, *third = nullptr;
    ASSERT_EQ(dns_keytable_find(kt_, name("example.com."), &head), OMU_R_SUCCESS);
    ASSERT_EQ(dns_keytable_nextkeynode(kt_, head, &second), OMU_R_SUCCESS);
    ASSERT_EQ(dns_keytable_nextkeynode(kt_, second, &third), OMU_R_SUCCESS);
    EXPECT_EQ(kt_->active_nodes, 3u);

    // One key removed while held: its key is still there for the holder.
    dst_key_t *k = key("example.com.", rfc4034_dskey);
    ASSERT_EQ(dns_keytable_deletekeynode(kt_, k), OMU_R_SUCCESS);
    dst_key_free(&k);
    ASSERT_NE(dns_keynode_key(second), nullptr);
    EXPECT_EQ(dst_key_id(dns_keynode_key(second)), rfc4034_dskey_tag);
    dns_keynode_t *next = nullptr;
    EXPECT_EQ(dns_keytable_nextkeynode(kt_, second, &next), OMU_R_NOTFOUND);
    EXPECT_EQ(chain("example.com.").size(), 2u);

    // The whole name removed while held.
    ASSERT_EQ(dns_keytable_delete(kt_, name("example.com.")), OMU_R_SUCCESS);
    EXPECT_EQ(dst_key_id(dns_keynode_key(third)), rfc4034_example_tag);
    EXPECT_EQ(dns_keytable_nextkeynode(kt_, head, &next), OMU_R_NOTFOUND);
    EXPECT_EQ(next, nullptr);

    for (dns_keynode_t **n : {&head, &second, &third}) dns_keytable_detachkeynode(kt_, n);
    EXPECT_EQ(kt_->active_nodes, 0u);
}

TEST_F(KeyTable, TableLivesWhileReferencedOrNodesAreOut) {
    add(key("example.com.", rfc4034_example));

    dns_keytable_t *other = nullptr;
    dns_keytable_attach(kt_, &other);
    EXPECT_EQ(other, kt_);
    EXPECT_EQ(kt_->references, 2u);
    dns_keytable_detach(&kt_);
    EXPECT_EQ(kt_, nullptr);
    EXPECT_EQ(other->references, 1u);

    dns_keynode_t *kn = nullptr;
    ASSERT_EQ(dns_keytable_find(other, name("example.com."), &kn), OMU_R_SUCCESS);
    dns_keynode_t *extra = nullptr;
    dns_keytable_attachkeynode(other, kn, &extra);
    EXPECT_EQ(other->active_nodes, 2u);

    // The last reference goes while nodes are out: the table stays until
    // the last node is returned, and then frees itself (TearDown checks
    // that nothing remains allocated).
    dns_keytable_t *table = other;
    dns_keytable_detach(&other);
    EXPECT_EQ(table->magic, DNS_KEYTABLE_MAGIC);
    EXPECT_EQ(dst_key_id(dns_keynode_key(kn)), rfc4034_example_tag);
    dns_keytable_detachkeynode(table, &kn);
    EXPECT_EQ(table->active_nodes, 1u);
    dns_keytable_detachkeynode(table, &extra);
}

TEST_F(KeyTable, KeynodeReferences) {
    dns_keynode_t *kn = nullptr;
    ASSERT_EQ(dns_keynode_create(mctx_, &kn), OMU_R_SUCCESS);
    EXPECT_EQ(dns_keynode_key(kn), nullptr);
    EXPECT_FALSE(dns_keynode_managed(kn));
    EXPECT_EQ(kn->next, nullptr);
    kn->key = key("example.com.", rfc4034_example);

    dns_keynode_t *second = nullptr;
    dns_keynode_attach(kn, &second);
    dns_keynode_t *copy = kn;
    dns_keynode_detach(mctx_, &kn);
    EXPECT_EQ(kn, nullptr);
    EXPECT_EQ(copy->magic, DNS_KEYNODE_MAGIC) << "one reference left";
    dns_keynode_detach(mctx_, &second);  // frees the node and its key

    // A chain of two detached at once.
    dns_keynode_t *a = nullptr, *b = nullptr;
    ASSERT_EQ(dns_keynode_create(mctx_, &a), OMU_R_SUCCESS);
    ASSERT_EQ(dns_keynode_create(mctx_, &b), OMU_R_SUCCESS);
    a->next = b;
    dns_keynode_detachall(mctx_, &a);
    EXPECT_EQ(a, nullptr);
}

TEST_F(KeyTable, BrokenPreconditionsAreFatal) {
    // Absolute names only.
    EXPECT_DEATH(
        {
            dns_fixedname_t f;
            dns_name_t *rel = dns_fixedname_initname(&f);
            omu_buffer_t b;
            char text[] = "relative";
            omu_buffer_init(&b, text, 8);
            omu_buffer_add(&b, 8);
            (void)dns_name_fromtext(rel, &b, nullptr, 0, nullptr);
            (void)dns_keytable_marksecure(kt_, rel);
        },
        "REQUIRE");
    // Returning a node the table never handed out.
    EXPECT_DEATH(
        {
            dns_keynode_t *kn = nullptr;
            (void)dns_keynode_create(mctx_, &kn);
            dns_keytable_detachkeynode(kt_, &kn);
        },
        "REQUIRE");
}

// Readers look up, walk and test names while a writer adds and removes
// keys and markers; every reader sees whole chains of the right owner.
// Meant for the thread sanitizer as much as for the assertions.
TEST_F(KeyTable, ConcurrentReadersAndWriter) {
    add(key("example.com.", rfc4034_example));
    constexpr int rounds = 200;
    std::atomic<int> readers_done{0};
    std::atomic<int> bad{0};

    dns_name_t *anchor = name("example.com.");
    dns_name_t *below = name("www.example.com.");
    dns_name_t *marked = name("marked.example.com.");

    auto reader = [&] {
        for (int i = 0; i < rounds; i++) {
            dns_keynode_t *kn = nullptr;
            if (dns_keytable_find(kt_, anchor, &kn) != OMU_R_SUCCESS) {
                bad++;
                continue;
            }
            while (kn != nullptr) {
                dst_key_t *k = dns_keynode_key(kn);
                if (k == nullptr || !dns_name_equal(dst_key_name(k), anchor)) bad++;
                dns_keynode_t *next = nullptr;
                (void)dns_keytable_nextkeynode(kt_, kn, &next);
                dns_keytable_detachkeynode(kt_, &kn);
                kn = next;
            }
            omu_boolean_t secure = OMU_FALSE;
            if (dns_keytable_issecuredomain(kt_, below, &secure) != OMU_R_SUCCESS || !secure) bad++;
            if (dns_keytable_findkeynode(kt_, anchor, 5, rfc4034_example_tag, &kn) == OMU_R_SUCCESS)
                dns_keytable_detachkeynode(kt_, &kn);
            else
                bad++;
        }
        readers_done++;
    };

    // Keys are made before the threads start: the writer only changes the
    // table.
    std::vector<dst_key_t *> extra;
    for (int i = 0; i < rounds; i++) extra.push_back(key("example.com.", rfc4034_dskey));
    dst_key_t *probe = key("example.com.", rfc4034_dskey);

    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++) threads.emplace_back(reader);
    for (int i = 0; i < rounds; i++) {
        dst_key_t *k = extra[i];
        EXPECT_EQ(dns_keytable_add(kt_, OMU_FALSE, &k), OMU_R_SUCCESS);
        EXPECT_EQ(dns_keytable_marksecure(kt_, marked), OMU_R_SUCCESS);
        EXPECT_EQ(dns_keytable_deletekeynode(kt_, probe), OMU_R_SUCCESS);
        EXPECT_EQ(dns_keytable_delete(kt_, marked), OMU_R_SUCCESS);
    }
    for (std::thread &t : threads) t.join();
    dst_key_free(&probe);

    EXPECT_EQ(readers_done.load(), 3);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(kt_->active_nodes, 0u);
    EXPECT_EQ(chain("example.com."), Tags({rfc4034_example_tag}));
}

}  // namespace
