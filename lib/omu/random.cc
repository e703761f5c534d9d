// The cheap pseudo-random generator over the C library's rand(), seeded
// once per process from the process id and the time, and the CSPRNG over
// the kernel's generator with per-thread buffers.
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/random.h>
#include <omu/thread.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

omu_once_t once = OMU_ONCE_INIT;

void initialize_rand() {
    uint32_t pid = static_cast<uint32_t>(getpid());
    // The pid's halves are swapped so that its changing low bits land in
    // the high half, away from the slowly changing low bits of the time.
    pid = ((pid << 16) & 0xffff0000u) | ((pid >> 16) & 0xffffu);
    srand(static_cast<unsigned int>(pid ^ static_cast<uint32_t>(time(nullptr))));
}

void initialize() {
    RUNTIME_CHECK(omu_once_do(&once, initialize_rand) == OMU_R_SUCCESS);
}

}  // namespace

void omu_random_seed(uint32_t seed) {
    initialize();
    srand(static_cast<unsigned int>(seed));
}

void omu_random_get(uint32_t *val) {
    REQUIRE(val != nullptr);
    initialize();
    // The low bits of many rand() implementations are weak; bits 4 and up
    // of three draws are combined instead.
    uint32_t r1 = static_cast<uint32_t>(rand());
    uint32_t r2 = static_cast<uint32_t>(rand());
    uint32_t r3 = static_cast<uint32_t>(rand());
    *val = ((r1 >> 4) & 0x7ffu) | (((r2 >> 4) & 0x7ffu) << 11) | (((r3 >> 4) & 0x3ffu) << 22);
}

uint32_t omu_random_jitter(uint32_t max, uint32_t jitter) {
    REQUIRE(jitter < max || (jitter == 0 && max == 0));
    if (jitter == 0) {
        return max;
    }
    uint32_t v;
    omu_random_get(&v);
    return max - v % jitter;
}

// ---- The CSPRNG ----
// Each thread reads the kernel's generator a block at a time into its own
// buffer. A fork bumps a process-wide generation in the child, and a
// buffer filled under an older generation is dropped before its next draw,
// so parent and child never hand out the same bytes.

namespace {

std::atomic<uint64_t> fork_generation{0};
omu_once_t atfork_once = OMU_ONCE_INIT;

void bump_generation() {
    fork_generation.fetch_add(1, std::memory_order_relaxed);
}
void register_atfork() {
    RUNTIME_CHECK(pthread_atfork(nullptr, nullptr, bump_generation) == 0);
}

struct Pool {
    unsigned char bytes[512];
    size_t left = 0;  // unread bytes at the end of `bytes`
    uint64_t generation = 0;
};
thread_local Pool pool;

void kernel_fill(unsigned char *p, size_t n) {
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            RUNTIME_CHECK(errno == EINTR);
            continue;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
}

}  // namespace

void omu_random_buf(void *data, size_t length) {
    REQUIRE(data != nullptr || length == 0);
    RUNTIME_CHECK(omu_once_do(&atfork_once, register_atfork) == OMU_R_SUCCESS);
    uint64_t gen = fork_generation.load(std::memory_order_relaxed);
    if (pool.generation != gen) {
        explicit_bzero(pool.bytes, sizeof(pool.bytes));
        pool.left = 0;
        pool.generation = gen;
    }
    auto *out = static_cast<unsigned char *>(data);
    while (length > 0) {
        if (pool.left == 0) {
            kernel_fill(pool.bytes, sizeof(pool.bytes));
            pool.left = sizeof(pool.bytes);
        }
        size_t n = length < pool.left ? length : pool.left;
        unsigned char *src = pool.bytes + sizeof(pool.bytes) - pool.left;
        memcpy(out, src, n);
        // Bytes handed out are wiped so that a later memory disclosure
        // cannot show values already in use.
        explicit_bzero(src, n);
        pool.left -= n;
        out += n;
        length -= n;
    }
}

uint32_t omu_random_uint32(void) {
    uint32_t v;
    omu_random_buf(&v, sizeof(v));
    return v;
}

uint16_t omu_random_uint16(void) {
    uint16_t v;
    omu_random_buf(&v, sizeof(v));
    return v;
}
