// Reader-writer lock with read and write quotas: after a writer, waiting
// readers go first unless writers also wait and fewer than write_quota
// writers ran in a row; readers may join a read hold while writers wait
// until read_quota readers have been granted.
#pragma once

#include <omu/condition.h>

typedef enum {
    omu_rwlocktype_none = 0,
    omu_rwlocktype_read = 1,
    omu_rwlocktype_write = 2,
} omu_rwlocktype_t;

typedef struct omu_rwlock {
    uint32_t magic;             // OMU_MAGIC('R','W','L','k') while valid
    omu_mutex_t lock;           // guards every field below
    omu_condition_t readable;   // readers wait here
    omu_condition_t writeable;  // writers wait here
    omu_rwlocktype_t type;      // mode held or last handed to
    unsigned int active;        // current holders
    unsigned int granted;       // grants in this mode since it changed hands
    unsigned int readers_waiting;
    unsigned int writers_waiting;
    unsigned int read_quota;    // default 4
    unsigned int write_quota;   // default 4
    omu_rwlocktype_t original;  // mode before an up- or downgrade, else none
} omu_rwlock_t;

// Quotas of 0 become 4.
[[nodiscard]] omu_result_t omu_rwlock_init(omu_rwlock_t *rwl, unsigned int read_quota,
                                           unsigned int write_quota);
omu_result_t omu_rwlock_lock(omu_rwlock_t *rwl, omu_rwlocktype_t type);
// "lock busy" instead of waiting (also when others of the kind wait).
omu_result_t omu_rwlock_trylock(omu_rwlock_t *rwl, omu_rwlocktype_t type);
// Read hold to write hold when the caller is the only holder; else "lock busy".
omu_result_t omu_rwlock_tryupgrade(omu_rwlock_t *rwl);
void omu_rwlock_downgrade(omu_rwlock_t *rwl);
omu_result_t omu_rwlock_unlock(omu_rwlock_t *rwl, omu_rwlocktype_t type);
void omu_rwlock_destroy(omu_rwlock_t *rwl);

#define RWLOCK(lp, t) RUNTIME_CHECK(omu_rwlock_lock((lp), (t)) == OMU_R_SUCCESS)
#define RWUNLOCK(lp, t) RUNTIME_CHECK(omu_rwlock_unlock((lp), (t)) == OMU_R_SUCCESS)
