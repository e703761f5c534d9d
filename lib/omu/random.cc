// The cheap pseudo-random generator over the C library's rand(), seeded
// once per process from the process id and the time.
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/random.h>
#include <omu/thread.h>
#include <unistd.h>

#include <cstdlib>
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
