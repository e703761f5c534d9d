// The universal hash: sum of key bytes times per-position random values,
// plus a value for the length, modulo the prime 2^32 - 5. The random
// vector is filled once, from the entropy pool or from the kernel.
#include <fcntl.h>
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/hash.h>
#include <omu/thread.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include "hash_p.h"

#define VALID_HASH(h) OMU_MAGIC_VALID(h, OMU_HASH_MAGIC)

namespace {
constexpr uint32_t PRIME32 = 0xFFFFFFFBu;  // 2^32 - 5

// Maps 'A'-'Z' to 'a'-'z' and every other byte to itself.
constexpr std::array<unsigned char, 256> maptolower = [] {
    std::array<unsigned char, 256> t{};
    for (int i = 0; i < 256; i++)
        t[size_t(i)] = (i >= 'A' && i <= 'Z') ? (unsigned char)(i - 'A' + 'a') : (unsigned char)i;
    return t;
}();

std::atomic<omu_hash_t *> hash{nullptr};
omu_mutex_t createlock;
omu_once_t once = OMU_ONCE_INIT;

void initialize_lock() {
    RUNTIME_CHECK(omu_mutex_init(&createlock) == OMU_R_SUCCESS);
}

// Reads len random bytes from the kernel: getrandom(2), or /dev/urandom
// where the system call is missing or refused. Returns false when neither
// delivers.
bool kernel_random(unsigned char *buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = getrandom(buf + done, len - done, 0);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (done == len) return true;

    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (done < len) {
        ssize_t n = read(fd, buf + done, len - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(fd);
    return done == len;
}

void destroy(omu_hash_t *hctx) {
    LOCK(&hctx->lock);
    omu_refcount_destroy(&hctx->refcnt);
    if (hctx->entropy != nullptr) omu_entropy_detach(&hctx->entropy);
    omu_mem_put(hctx->mctx, hctx->rndvector, hctx->vectorlen);
    hctx->rndvector = nullptr;
    UNLOCK(&hctx->lock);
    DESTROYLOCK(&hctx->lock);
    hctx->magic = 0;
    hctx->initialized.store(OMU_FALSE, std::memory_order_relaxed);
    hctx->limit = 0;
    hctx->vectorlen = 0;
    hctx->initialized.~atomic();
    omu_mem_putanddetach(&hctx->mctx, hctx, sizeof(*hctx));
}
}  // namespace

omu_result_t omu_hash_ctxcreate(omu_mem_t *mctx, omu_entropy_t *entropy, unsigned int limit,
                                omu_hash_t **hctxp) {
    REQUIRE(mctx != nullptr);
    REQUIRE(hctxp != nullptr && *hctxp == nullptr);

    // The largest sum, limit + 1 terms of 255 * 65535, must stay within 32
    // bits so that hashing never overflows.
    if ((uint64_t(limit) + 1) * 255 > 65536) return OMU_R_RANGE;

    void *raw = omu_mem_get(mctx, sizeof(omu_hash_t));
    if (raw == nullptr) return OMU_R_NOMEMORY;
    auto *hctx = new (raw) omu_hash_t;
    size_t vlen = sizeof(hash_random_t) * (size_t(limit) + 1);
    hctx->rndvector = static_cast<hash_random_t *>(omu_mem_get(mctx, vlen));
    if (hctx->rndvector == nullptr) {
        omu_mem_put(mctx, hctx, sizeof(*hctx));
        return OMU_R_NOMEMORY;
    }
    omu_result_t result = omu_mutex_init(&hctx->lock);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(mctx, hctx->rndvector, vlen);
        omu_mem_put(mctx, hctx, sizeof(*hctx));
        return result;
    }
    result = omu_refcount_init(&hctx->refcnt, 1);
    if (result != OMU_R_SUCCESS) {
        DESTROYLOCK(&hctx->lock);
        omu_mem_put(mctx, hctx->rndvector, vlen);
        omu_mem_put(mctx, hctx, sizeof(*hctx));
        return result;
    }
    hctx->mctx = nullptr;
    omu_mem_attach(mctx, &hctx->mctx);
    hctx->initialized.store(OMU_FALSE, std::memory_order_relaxed);
    hctx->entropy = nullptr;
    if (entropy != nullptr) omu_entropy_attach(entropy, &hctx->entropy);
    hctx->limit = limit;
    hctx->vectorlen = vlen;
    hctx->magic = OMU_HASH_MAGIC;
    *hctxp = hctx;
    return OMU_R_SUCCESS;
}

omu_result_t omu_hash_create(omu_mem_t *mctx, omu_entropy_t *entropy, unsigned int limit) {
    REQUIRE(mctx != nullptr);
    REQUIRE(hash.load() == nullptr);
    RUNTIME_CHECK(omu_once_do(&once, initialize_lock) == OMU_R_SUCCESS);

    omu_lockguard g(&createlock);
    if (hash.load() != nullptr) return OMU_R_SUCCESS;
    omu_hash_t *hctx = nullptr;
    omu_result_t result = omu_hash_ctxcreate(mctx, entropy, limit, &hctx);
    if (result == OMU_R_SUCCESS) hash.store(hctx);
    return result;
}

void omu_hash_ctxinit(omu_hash_t *hctx) {
    REQUIRE(VALID_HASH(hctx));
    omu_lockguard g(&hctx->lock);
    if (hctx->initialized.load(std::memory_order_relaxed)) return;

    if (hctx->entropy != nullptr) {
        omu_result_t result = omu_entropy_getdata(hctx->entropy, hctx->rndvector,
                                                  unsigned(hctx->vectorlen), nullptr, 0);
        INSIST(result == OMU_R_SUCCESS);
    } else {
        // Without an entropy pool the key comes from the kernel's generator
        // rather than the cheap pseudo-random one: these tables are fed
        // names and addresses chosen by remote peers, and a key they could
        // predict would let them pile every entry into one bucket.
        if (!kernel_random(reinterpret_cast<unsigned char *>(hctx->rndvector), hctx->vectorlen))
            FATAL_ERROR("cannot read random bytes for the hash key: %s", strerror(errno));
    }
    // Published only once the whole vector is written: a hasher that sees
    // true also sees the vector.
    hctx->initialized.store(OMU_TRUE, std::memory_order_release);
}

void omu_hash_init(void) {
    omu_hash_t *hctx = hash.load();
    INSIST(hctx != nullptr);
    omu_hash_ctxinit(hctx);
}

void omu_hash_ctxattach(omu_hash_t *hctx, omu_hash_t **hctxp) {
    REQUIRE(VALID_HASH(hctx));
    REQUIRE(hctxp != nullptr && *hctxp == nullptr);
    omu_refcount_increment(&hctx->refcnt, nullptr);
    *hctxp = hctx;
}

void omu_hash_ctxdetach(omu_hash_t **hctxp) {
    REQUIRE(hctxp != nullptr && VALID_HASH(*hctxp));
    omu_hash_t *hctx = *hctxp;
    *hctxp = nullptr;
    unsigned int left;
    omu_refcount_decrement(&hctx->refcnt, &left);
    if (left == 0) destroy(hctx);
}

void omu_hash_destroy(void) {
    omu_hash_t *hctx = hash.load();
    INSIST(VALID_HASH(hctx));
    unsigned int left;
    omu_refcount_decrement(&hctx->refcnt, &left);
    INSIST(left == 0);
    hash.store(nullptr);
    destroy(hctx);
}

uint32_t omu_hash_ctxcalc(omu_hash_t *hctx, const unsigned char *key, unsigned int keylen,
                          omu_boolean_t case_sensitive) {
    REQUIRE(VALID_HASH(hctx));
    REQUIRE(keylen <= hctx->limit);
    REQUIRE(key != nullptr || keylen == 0);

    if (!hctx->initialized.load(std::memory_order_acquire)) omu_hash_ctxinit(hctx);

    const hash_random_t *p = hctx->rndvector;
    uint32_t partial = 0;
    if (case_sensitive) {
        for (unsigned int i = 0; i < keylen; i++) partial += uint32_t(key[i]) * p[i];
    } else {
        for (unsigned int i = 0; i < keylen; i++) partial += uint32_t(maptolower[key[i]]) * p[i];
    }
    partial += p[keylen];
    return partial % PRIME32;
}

uint32_t omu_hash_calc(const unsigned char *key, unsigned int keylen,
                       omu_boolean_t case_sensitive) {
    omu_hash_t *hctx = hash.load(std::memory_order_acquire);
    INSIST(hctx != nullptr);
    return omu_hash_ctxcalc(hctx, key, keylen, case_sensitive);
}
