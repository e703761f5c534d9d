// Reference counters guarded by a mutex.
#include <omu/refcount.h>
#include <omu/assertions.h>
#include <omu/error.h>

omu_result_t omu_refcount_init(omu_refcount_t *ref, unsigned int n) {
    REQUIRE(ref != nullptr);
    ref->refs = int32_t(n);
    return omu__mutex_init(&ref->lock, __FILE_NAME__, __LINE__);
}

void omu_refcount_increment(omu_refcount_t *ref, unsigned int *out) {
    LOCK(&ref->lock);
    REQUIRE(ref->refs > 0);
    ++ref->refs;
    if (out != nullptr) *out = unsigned(ref->refs);
    UNLOCK(&ref->lock);
}

void omu_refcount_decrement(omu_refcount_t *ref, unsigned int *out) {
    LOCK(&ref->lock);
    REQUIRE(ref->refs > 0);
    --ref->refs;
    if (out != nullptr) *out = unsigned(ref->refs);
    UNLOCK(&ref->lock);
}

void omu_refcount_destroy(omu_refcount_t *ref) {
    REQUIRE(ref->refs == 0);
    DESTROYLOCK(&ref->lock);
}

unsigned int omu_refcount_current(omu_refcount_t *ref) {
    LOCK(&ref->lock);
    unsigned int n = unsigned(ref->refs);
    UNLOCK(&ref->lock);
    return n;
}
