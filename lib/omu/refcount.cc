// Reference counters. The count changes by atomic operations, so that the
// many threads that take and drop references to one shared object (a zone,
// a view) never wait on each other's lock for it; the lock stays part of the
// counter for its callers and is initialised and destroyed with it.
#include <omu/refcount.h>
#include <omu/assertions.h>
#include <omu/error.h>

omu_result_t omu_refcount_init(omu_refcount_t *ref, unsigned int n) {
    REQUIRE(ref != nullptr);
    __atomic_store_n(&ref->refs, int32_t(n), __ATOMIC_RELAXED);
    return omu__mutex_init(&ref->lock, __FILE_NAME__, __LINE__);
}

void omu_refcount_increment(omu_refcount_t *ref, unsigned int *out) {
    // A new reference is taken through one already held: nothing to order.
    int32_t refs = __atomic_fetch_add(&ref->refs, 1, __ATOMIC_RELAXED);
    REQUIRE(refs > 0);
    if (out != nullptr) *out = unsigned(refs + 1);
}

void omu_refcount_decrement(omu_refcount_t *ref, unsigned int *out) {
    // Release what this holder wrote; the one that sees 0 acquires it all
    // before it destroys the object.
    int32_t refs = __atomic_fetch_sub(&ref->refs, 1, __ATOMIC_ACQ_REL);
    REQUIRE(refs > 0);
    if (out != nullptr) *out = unsigned(refs - 1);
}

void omu_refcount_destroy(omu_refcount_t *ref) {
    REQUIRE(__atomic_load_n(&ref->refs, __ATOMIC_ACQUIRE) == 0);
    DESTROYLOCK(&ref->lock);
}

unsigned int omu_refcount_current(omu_refcount_t *ref) {
    return unsigned(__atomic_load_n(&ref->refs, __ATOMIC_ACQUIRE));
}
