// The universal hash: the limit on key length, the sum over a known vector
// (case folding of ASCII letters only, the length term, the prime modulus),
// filling the vector once, and the process-wide context's life.
#include <gtest/gtest.h>
#include <omu/hash.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hash_p.h"

namespace {

struct Hash : testing::Test {
    omu_mem_t *mctx = nullptr;
    omu_hash_t *h = nullptr;
    void SetUp() override { ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS); }
    void TearDown() override {
        if (h != nullptr) omu_hash_ctxdetach(&h);
        EXPECT_EQ(omu_mem_inuse(mctx), 0u);
        omu_mem_destroy(&mctx);
    }
    // A context whose vector is set by the test: value i at position i is
    // f(i), marked filled so that hashing does not draw a new one.
    void with_vector(unsigned int limit, uint16_t (*f)(unsigned int)) {
        ASSERT_EQ(omu_hash_ctxcreate(mctx, nullptr, limit, &h), OMU_R_SUCCESS);
        for (unsigned int i = 0; i <= limit; i++) h->rndvector[i] = f(i);
        h->initialized.store(OMU_TRUE);
    }
    uint32_t calc(const std::string &key, bool case_sensitive) {
        return omu_hash_ctxcalc(h, reinterpret_cast<const unsigned char *>(key.data()),
                                unsigned(key.size()), case_sensitive);
    }
};

TEST_F(Hash, LimitRange) {
    struct {
        unsigned int limit;
        omu_result_t result;
    } cases[] = {{0, OMU_R_SUCCESS},
                 {255, OMU_R_SUCCESS},
                 {256, OMU_R_SUCCESS},
                 {257, OMU_R_RANGE},
                 {100000, OMU_R_RANGE}};
    for (const auto &c : cases) {
        omu_hash_t *x = nullptr;
        EXPECT_EQ(omu_hash_ctxcreate(mctx, nullptr, c.limit, &x), c.result) << c.limit;
        if (x != nullptr) {
            EXPECT_EQ(x->vectorlen, 2u * (c.limit + 1));
            omu_hash_ctxdetach(&x);
        }
        EXPECT_EQ(x, nullptr);
    }
}

TEST_F(Hash, SumOverAKnownVector) {
    with_vector(255, [](unsigned int i) { return uint16_t(1000 + 7 * i); });
    struct {
        std::string key;
        bool case_sensitive;
        uint32_t want;
    } cases[] = {
        {"", true, 1000},  // the length term alone: rndvector[0]
        {"a", true, 97u * 1000 + 1007},
        {"A", true, 65u * 1000 + 1007},
        {"A", false, 97u * 1000 + 1007},
        {"ab", true, 97u * 1000 + 98u * 1007 + 1014},
        {std::string("a\0", 2), true, 97u * 1000 + 0 + 1014},
        {"\xC4", false, 0xC4u * 1000 + 1007},  // not folded: only ASCII letters are
    };
    for (const auto &c : cases) EXPECT_EQ(calc(c.key, c.case_sensitive), c.want) << c.key;
}

TEST_F(Hash, FoldingAndLength) {
    with_vector(255, [](unsigned int i) { return uint16_t(0x9E37u * (i + 1) + 0x79B9u); });
    EXPECT_EQ(calc("WWW", false), calc("www", false));
    EXPECT_EQ(calc("Www.Example.COM", false), calc("www.example.com", false));
    EXPECT_NE(calc("WWW", true), calc("www", true));
    EXPECT_NE(calc("\xC4", false), calc("\xE4", false));
    EXPECT_NE(calc("[", false), calc("{", false));  // 0x5B and 0x7B are not letters
    EXPECT_NE(calc("www", true), calc(std::string("www\0", 4), true));
}

TEST_F(Hash, LargestSumStaysBelowThePrime) {
    // All values and bytes at their maximum: 256 * 255 * 65535 + 65535,
    // which the modulus 2^32 - 5 leaves as it is.
    with_vector(256, [](unsigned int) { return uint16_t(0xFFFF); });
    std::string key(256, '\xFF');
    EXPECT_EQ(calc(key, true), 256u * 255u * 65535u + 65535u);
}

TEST_F(Hash, VectorFromTheKernelWithoutEntropy) {
    omu_hash_t *a = nullptr, *b = nullptr;
    ASSERT_EQ(omu_hash_ctxcreate(mctx, nullptr, 64, &a), OMU_R_SUCCESS);
    ASSERT_EQ(omu_hash_ctxcreate(mctx, nullptr, 64, &b), OMU_R_SUCCESS);
    EXPECT_FALSE(a->initialized.load());
    omu_hash_ctxinit(a);
    omu_hash_ctxinit(b);
    EXPECT_TRUE(a->initialized.load());
    // Two independent 130-byte draws do not coincide, and neither is blank.
    EXPECT_NE(memcmp(a->rndvector, b->rndvector, a->vectorlen), 0);
    std::vector<unsigned char> zero(a->vectorlen);
    EXPECT_NE(memcmp(a->rndvector, zero.data(), zero.size()), 0);
    omu_hash_ctxdetach(&a);
    omu_hash_ctxdetach(&b);
}

TEST_F(Hash, VectorFromTheEntropyPool) {
    omu_entropy_t *ent = nullptr;
    ASSERT_EQ(omu_entropy_create(mctx, &ent), OMU_R_SUCCESS);
    unsigned char seed[64];
    for (unsigned int i = 0; i < sizeof(seed); i++) seed[i] = (unsigned char)(i * 37 + 11);
    omu_entropy_putdata(ent, seed, sizeof(seed), 512);
    ASSERT_EQ(omu_hash_ctxcreate(mctx, ent, 255, &h), OMU_R_SUCCESS);
    EXPECT_EQ(h->entropy, ent);  // attached, so the caller may let go
    omu_entropy_detach(&ent);
    EXPECT_FALSE(h->initialized.load());
    omu_hash_ctxinit(h);
    EXPECT_TRUE(h->initialized.load());
    std::vector<unsigned char> zero(h->vectorlen);
    EXPECT_NE(memcmp(h->rndvector, zero.data(), zero.size()), 0);
    // TearDown's detach releases the pool too; its leak check covers that.
}

TEST_F(Hash, FilledOnceUnderConcurrentFirstUse) {
    ASSERT_EQ(omu_hash_ctxcreate(mctx, nullptr, 255, &h), OMU_R_SUCCESS);
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<uint32_t> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            ready++;
            while (ready.load() < kThreads) {
            }
            got[size_t(t)] = calc("example.com", false);
        });
    for (auto &t : threads) t.join();
    std::vector<uint16_t> snapshot(h->rndvector, h->rndvector + 256);
    for (uint32_t g : got) EXPECT_EQ(g, got[0]);
    omu_hash_ctxinit(h);  // a second fill request changes nothing
    EXPECT_EQ(std::vector<uint16_t>(h->rndvector, h->rndvector + 256), snapshot);
    EXPECT_EQ(calc("example.com", false), got[0]);
}

TEST_F(Hash, AttachDetach) {
    ASSERT_EQ(omu_hash_ctxcreate(mctx, nullptr, 16, &h), OMU_R_SUCCESS);
    omu_hash_t *other = nullptr;
    omu_hash_ctxattach(h, &other);
    EXPECT_EQ(other, h);
    omu_hash_ctxdetach(&other);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(calc("still here", true), calc("still here", true));
}

TEST_F(Hash, ProcessWideContext) {
    ASSERT_EQ(omu_hash_create(mctx, nullptr, 255), OMU_R_SUCCESS);
    const unsigned char key[] = "ns1.example";
    // Hashing before the explicit init fills the vector; init then keeps it.
    uint32_t before = omu_hash_calc(key, sizeof(key) - 1, OMU_FALSE);
    omu_hash_init();
    EXPECT_EQ(omu_hash_calc(key, sizeof(key) - 1, OMU_FALSE), before);
    EXPECT_EQ(omu_hash_calc(reinterpret_cast<const unsigned char *>("NS1.EXAMPLE"), sizeof(key) - 1,
                            OMU_FALSE),
              before);
    omu_hash_destroy();
    EXPECT_EQ(omu_mem_inuse(mctx), 0u);
    // A new process-wide context may follow the old one.
    ASSERT_EQ(omu_hash_create(mctx, nullptr, 8), OMU_R_SUCCESS);
    omu_hash_destroy();
}

using HashDeath = Hash;

TEST_F(HashDeath, Misuse) {
    ASSERT_EQ(omu_hash_ctxcreate(mctx, nullptr, 4, &h), OMU_R_SUCCESS);
    EXPECT_DEATH(calc("12345", true), "REQUIRE\\(keylen <= hctx->limit\\) failed");
    EXPECT_DEATH(omu_hash_calc(reinterpret_cast<const unsigned char *>("x"), 1, OMU_TRUE),
                 "INSIST");
    EXPECT_DEATH(
        {
            (void)omu_hash_create(mctx, nullptr, 8);
            (void)omu_hash_create(mctx, nullptr, 8);
        },
        "REQUIRE");
}

}  // namespace
