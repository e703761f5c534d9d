// Quotas with hard and soft limits; every read or change of the counts is
// made under the quota's own lock.
#include <omu/assertions.h>
#include <omu/quota.h>

// Counts units in use against two limits: the hard one refuses a request, the soft one grants it
// with a warning result. Each reserve must be matched by one release; attach and detach pair them
// through the caller's pointer. A limit of 0 is switched off.
omu_result_t omu_quota_init(omu_quota_t *quota, int max) {
    REQUIRE(quota != nullptr);
    quota->max = max;
    quota->used = 0;
    quota->soft = 0;
    return omu_mutex_init(&quota->lock);
}

void omu_quota_destroy(omu_quota_t *quota) {
    REQUIRE(quota != nullptr);
    INSIST(quota->used == 0);
    quota->max = 0;
    quota->used = 0;
    quota->soft = 0;
    DESTROYLOCK(&quota->lock);
}

void omu_quota_soft(omu_quota_t *quota, int soft) {
    REQUIRE(quota != nullptr);
    omu_lockguard g(&quota->lock);
    quota->soft = soft;
}

void omu_quota_max(omu_quota_t *quota, int max) {
    REQUIRE(quota != nullptr);
    omu_lockguard g(&quota->lock);
    // Lowering this below the current use takes nothing back; new requests are refused until
    // enough units are released.
    quota->max = max;
}

omu_result_t omu_quota_reserve(omu_quota_t *quota) {
    REQUIRE(quota != nullptr);
    omu_lockguard g(&quota->lock);
    if (quota->max != 0 && quota->used >= quota->max) return OMU_R_QUOTA;
    // Tested before the count goes up: with soft 2 and max 3, two requests succeed, the third gets
    // OMU_R_SOFTQUOTA and the fourth OMU_R_QUOTA.
    omu_result_t result =
        (quota->soft != 0 && quota->used >= quota->soft) ? OMU_R_SOFTQUOTA : OMU_R_SUCCESS;
    quota->used++;
    return result;
}

void omu_quota_release(omu_quota_t *quota) {
    REQUIRE(quota != nullptr);
    omu_lockguard g(&quota->lock);
    INSIST(quota->used > 0);
    quota->used--;
}

omu_result_t omu_quota_attach(omu_quota_t *quota, omu_quota_t **p) {
    REQUIRE(quota != nullptr);
    REQUIRE(p != nullptr && *p == nullptr);
    omu_result_t result = omu_quota_reserve(quota);
    // Both results mean a unit is held and must be detached; on refusal the pointer stays null.
    if (result == OMU_R_SUCCESS || result == OMU_R_SOFTQUOTA) *p = quota;
    return result;
}

void omu_quota_detach(omu_quota_t **p) {
    REQUIRE(p != nullptr && *p != nullptr);
    omu_quota_release(*p);
    *p = nullptr;
}
