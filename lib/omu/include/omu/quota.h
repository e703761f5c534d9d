// Quotas: a count of units in use with a hard and a soft limit, shared by
// threads (TCP clients, recursive clients, outgoing transfers).
#pragma once

#include <omu/mutex.h>
#include <omu/result.h>

// Embedded in its owner; no magic.
typedef struct omu_quota {
    omu_mutex_t lock;  // guards the three counts
    int max;           // hard limit; 0 means no limit
    int used;          // units in use
    int soft;          // soft limit; 0 means none
} omu_quota_t;

// Sets max, clears used and soft, creates the lock. Returns "success" or
// the lock's failure ("out of memory", "unexpected error").
[[nodiscard]] omu_result_t omu_quota_init(omu_quota_t *quota, int max);
// Requires that no unit is in use; clears the counts and destroys the lock.
void omu_quota_destroy(omu_quota_t *quota);
// Set the soft or hard limit; units already in use are not affected.
void omu_quota_soft(omu_quota_t *quota, int soft);
void omu_quota_max(omu_quota_t *quota, int max);
// Takes one unit: "success", "soft quota reached" (a unit was taken too,
// and the caller is now above the soft limit) or "quota reached" (nothing
// taken).
[[nodiscard]] omu_result_t omu_quota_reserve(omu_quota_t *quota);
// Gives one unit back; one must be in use.
void omu_quota_release(omu_quota_t *quota);
// Reserves a unit and, when one was taken ("success" or "soft quota
// reached"), stores quota in *p, which must be null. Returns the
// reservation's result.
[[nodiscard]] omu_result_t omu_quota_attach(omu_quota_t *quota, omu_quota_t **p);
// Releases one unit of *p and clears *p.
void omu_quota_detach(omu_quota_t **p);
