// Reference counters changed atomically. The caller that brings
// the count to 0 destroys the object.
#pragma once

#include <omu/mutex.h>

typedef struct omu_refcount {
    int32_t refs;      // the count
    omu_mutex_t lock;  // kept with the counter; the count itself is atomic
} omu_refcount_t;

[[nodiscard]] omu_result_t omu_refcount_init(omu_refcount_t *ref, unsigned int n);
// Both require refs > 0; the new count goes to *out when out is given.
void omu_refcount_increment(omu_refcount_t *ref, unsigned int *out);
void omu_refcount_decrement(omu_refcount_t *ref, unsigned int *out);
// Requires refs == 0.
void omu_refcount_destroy(omu_refcount_t *ref);
// The current count.
unsigned int omu_refcount_current(omu_refcount_t *ref);
