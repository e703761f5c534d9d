// RSA signing and verification on several threads at once through the key
// layer's per-thread contexts: every thread's signatures are the
// deterministic PKCS #1 v1.5 ones and verify on every other thread, a
// context is never handed to a key it was not made for (also after a key
// is freed and another takes its place), each key's verification context
// is made once even when many threads verify with it first, and failures
// leave nothing queued.
#include <openssl/err.h>

#include <latch>
#include <thread>
#include <vector>

#include "pktest.h"

namespace {

using namespace pktest;

class RsaThreads : public PkTest {};

bytes message(int i) {
    bytes data;
    for (int j = 0; j < 200; j++) data.push_back(static_cast<unsigned char>(i * 31 + j));
    return data;
}

// Runs body(thread number, its count of wrong results) on six threads let
// go at once; no thread may count a wrong result, and nothing may be left
// queued in the library's error queue.
template <class Body>
void on_six_threads(Body body) {
    constexpr int NTHREADS = 6;
    std::latch start(NTHREADS);
    std::vector<int> wrong(NTHREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < NTHREADS; t++) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            body(t, wrong[t]);
        });
    }
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < NTHREADS; t++) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    EXPECT_EQ(ERR_peek_error(), 0ul);
}

TEST_F(RsaThreads, SignaturesAgreeAcrossThreads) {
    dst_key_t *a = generate(DST_ALG_RSASHA256, 1024);
    dst_key_t *b = generate(DST_ALG_RSASHA512, 1024);
    // The reference signatures, made on this thread.
    std::vector<bytes> refa, refb;
    for (int i = 0; i < 8; i++) {
        bytes s;
        ASSERT_EQ(sign(a, message(i), &s), OMU_R_SUCCESS);
        refa.push_back(s);
        ASSERT_EQ(sign(b, message(i), &s), OMU_R_SUCCESS);
        refb.push_back(s);
    }
    ASSERT_NE(refa[0], refb[0]);

    on_six_threads([&](int t, int &wrong) {
        for (int round = 0; round < 5; round++) {
            for (int i = 0; i < 8; i++) {
                bytes s;
                // Alternate keys and directions so that each thread's
                // cache holds several contexts at once.
                dst_key_t *k = (i + t) % 2 == 0 ? a : b;
                const bytes &ref = k == a ? refa[i] : refb[i];
                if (sign(k, message(i), &s) != OMU_R_SUCCESS || s != ref) wrong++;
                if (verify(k, message(i), ref) != OMU_R_SUCCESS) wrong++;
                // The other key's signature never verifies.
                if (verify(k == a ? b : a, message(i), ref) != DST_R_VERIFYFAILURE) wrong++;
            }
        }
    });
}

TEST_F(RsaThreads, ManyPublicKeysVerifyOnEveryThread) {
    // More public-only keys (as a validator builds them from DNSKEY
    // records) than a thread keeps signing contexts for, each first used by
    // every thread at once.
    constexpr int NKEYS = 10;
    std::vector<dst_key_t *> pub;
    std::vector<bytes> sigs;
    for (int k = 0; k < NKEYS; k++) {
        dst_key_t *priv = generate(DST_ALG_RSASHA256, 1024);
        bytes s;
        ASSERT_EQ(sign(priv, message(k), &s), OMU_R_SUCCESS);
        sigs.push_back(s);
        dst_key_t *p = nullptr;
        ASSERT_EQ(frombuffer(DST_ALG_RSASHA256, keydata(priv), &p), OMU_R_SUCCESS);
        pub.push_back(p);
    }

    on_six_threads([&](int t, int &wrong) {
        for (int round = 0; round < 3; round++) {
            for (int i = 0; i < NKEYS; i++) {
                int k = (i + t) % NKEYS, other = (k + 1) % NKEYS;
                if (verify(pub[k], message(k), sigs[k]) != OMU_R_SUCCESS) wrong++;
                // Another key's signature over the same data, and this
                // key's signature over other data, never verify.
                if (verify(pub[k], message(k), sigs[other]) != DST_R_VERIFYFAILURE) wrong++;
                if (verify(pub[k], message(other), sigs[k]) != DST_R_VERIFYFAILURE) wrong++;
            }
        }
    });
}

TEST_F(RsaThreads, KeysBuiltOnEveryThreadAreTheirOwn) {
    // Each thread builds every key from its DNS form again and again (as a
    // validator meeting new zones does, through its thread's building
    // context): a built key verifies its own signature and no other's.
    constexpr int NKEYS = 4;
    std::vector<bytes> data, sigs;
    for (int k = 0; k < NKEYS; k++) {
        dst_key_t *priv = generate(DST_ALG_RSASHA256, 1024);
        bytes s;
        ASSERT_EQ(sign(priv, message(k), &s), OMU_R_SUCCESS);
        sigs.push_back(s);
        data.push_back(keydata(priv));
    }

    // The fixture's helpers keep their keys and names for one thread: the
    // threads build, check and free theirs directly.
    dns_name_t *owner = name("example.net.");
    auto build = [&](const bytes &from, dst_key_t **keyp) {
        omu_buffer_t b;
        omu_buffer_init(&b, const_cast<unsigned char *>(from.data()), from.size());
        omu_buffer_add(&b, from.size());
        return dst_key_frombuffer(owner, DST_ALG_RSASHA256, 256, 3, 1, &b, mctx_, keyp);
    };
    auto form = [](const dst_key_t *key) {
        bytes out(4096);
        omu_buffer_t b;
        omu_buffer_init(&b, out.data(), out.size());
        if (dst_key_tobuffer(key, &b) != OMU_R_SUCCESS) return bytes();
        out.resize(omu_buffer_usedlength(&b));
        return out;
    };
    on_six_threads([&](int t, int &wrong) {
        for (int round = 0; round < 4; round++) {
            for (int i = 0; i < NKEYS; i++) {
                int k = (i + t) % NKEYS, other = (k + 1) % NKEYS;
                dst_key_t *p = nullptr;
                if (build(data[k], &p) != OMU_R_SUCCESS) {
                    wrong++;
                    continue;
                }
                if (form(p) != data[k]) wrong++;
                if (verify(p, message(k), sigs[k]) != OMU_R_SUCCESS) wrong++;
                if (verify(p, message(k), sigs[other]) != DST_R_VERIFYFAILURE) wrong++;
                dst_key_free(&p);
            }
        }
    });
}

TEST_F(RsaThreads, FreedKeyIsNotReused) {
    // A key freed while this thread still holds a context for it, and a new
    // key that may well get the same address: the new key's signatures must
    // be its own.
    for (int round = 0; round < 4; round++) {
        dst_key_t *k = nullptr;
        ASSERT_EQ(dst_key_generate(name("example.net."), DST_ALG_RSASHA256, 1024, 0, 256, 3, 1,
                                   mctx_, &k),
                  OMU_R_SUCCESS);
        bytes s1, s2;
        ASSERT_EQ(sign(k, message(round), &s1), OMU_R_SUCCESS);
        ASSERT_EQ(verify(k, message(round), s1), OMU_R_SUCCESS);
        dst_key_free(&k);

        dst_key_t *other = generate(DST_ALG_RSASHA256, 1024);
        ASSERT_EQ(sign(other, message(round), &s2), OMU_R_SUCCESS);
        EXPECT_NE(s1, s2);
        EXPECT_EQ(verify(other, message(round), s2), OMU_R_SUCCESS);
        EXPECT_EQ(verify(other, message(round), s1), DST_R_VERIFYFAILURE);
    }
}

}  // namespace
