// Reader-writer lock with read and write quotas, so that neither readers
// nor writers starve the other kind.
#include <omu/rwlock.h>
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/msgcat.h>
#include <omu/util.h>

namespace {
// Lets many readers or one writer hold the lock, with all state kept in counters guarded by an
// inner mutex and two condition variables for the waiters. Lock and trylock share one grant loop;
// unlock decides which kind to wake when the last holder leaves. The granted count runs across
// successive holds and is compared with the quotas to end one kind's turn while the other waits. A
// hold can also change mode in place, and its starting mode is remembered until release.
constexpr uint32_t RWLOCK_MAGIC = OMU_MAGIC('R', 'W', 'L', 'k');
constexpr unsigned int DEFAULT_QUOTA = 4;

bool valid(const omu_rwlock_t *rwl) { return OMU_MAGIC_VALID(rwl, RWLOCK_MAGIC); }

omu_result_t doit(omu_rwlock_t *rwl, omu_rwlocktype_t type, bool nonblock) {
    REQUIRE(valid(rwl));
    omu_result_t result = OMU_R_SUCCESS;
    LOCK(&rwl->lock);
    if (type == omu_rwlocktype_read) {
        // A newcomer queues behind readers already waiting, even if the lock is free. Woken
        // readers stay counted until they run again, so it cannot overtake them either.
        bool skip = rwl->readers_waiting > 0;
        for (;;) {
            // Readers join other readers freely until a writer waits; then only while granted is
            // below the quota. With a quota of 4 and granted at 4, the next reader waits.
            if (!skip && (rwl->active == 0 || (rwl->type == omu_rwlocktype_read &&
                                               (rwl->writers_waiting == 0 ||
                                                rwl->granted < rwl->read_quota)))) {
                rwl->type = omu_rwlocktype_read;
                rwl->active++;
                rwl->granted++;
                break;
            }
            // A try call gives up before touching the waiting counts, so there is nothing to undo.
            if (nonblock) {
                result = OMU_R_LOCKBUSY;
                break;
            }
            // Yielding happens once only: left true, this would send the thread back to wait after
            // every wakeup.
            skip = false;
            rwl->readers_waiting++;
            WAIT(&rwl->readable, &rwl->lock);
            rwl->readers_waiting--;
        }
    } else {
        bool skip = rwl->writers_waiting > 0;
        for (;;) {
            if (!skip && rwl->active == 0) {
                rwl->type = omu_rwlocktype_write;
                rwl->active = 1;
                rwl->granted++;
                break;
            }
            if (nonblock) {
                result = OMU_R_LOCKBUSY;
                break;
            }
            skip = false;
            rwl->writers_waiting++;
            WAIT(&rwl->writeable, &rwl->lock);
            rwl->writers_waiting--;
        }
    }
    UNLOCK(&rwl->lock);
    return result;
}
}  // namespace

omu_result_t omu_rwlock_init(omu_rwlock_t *rwl, unsigned int read_quota,
                             unsigned int write_quota) {
    REQUIRE(rwl != nullptr);
    // The magic is set last, so a lock whose setup failed does not pass valid().
    rwl->magic = 0;
    rwl->type = omu_rwlocktype_read;
    // Holds the mode a converted hold began in; none means it is in its starting mode.
    rwl->original = omu_rwlocktype_none;
    rwl->active = 0;
    rwl->granted = 0;
    rwl->readers_waiting = 0;
    rwl->writers_waiting = 0;
    rwl->read_quota = read_quota == 0 ? DEFAULT_QUOTA : read_quota;
    rwl->write_quota = write_quota == 0 ? DEFAULT_QUOTA : write_quota;

    omu_result_t result = omu__mutex_init(&rwl->lock, __FILE_NAME__, __LINE__);
    if (result != OMU_R_SUCCESS) return result;
    const char *failed = omu_msgcat_get(omu_msgcat, OMU_MSGSET_GENERAL, OMU_MSG_FAILED, "failed");
    if (omu_condition_init(&rwl->readable) != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("omu_condition_init(readable) %s: %s", failed,
                         omu_result_totext(OMU_R_UNEXPECTED));
        DESTROYLOCK(&rwl->lock);
        return OMU_R_UNEXPECTED;
    }
    if (omu_condition_init(&rwl->writeable) != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("omu_condition_init(writeable) %s: %s", failed,
                         omu_result_totext(OMU_R_UNEXPECTED));
        (void)omu_condition_destroy(&rwl->readable);
        DESTROYLOCK(&rwl->lock);
        return OMU_R_UNEXPECTED;
    }
    rwl->magic = RWLOCK_MAGIC;
    return OMU_R_SUCCESS;
}

omu_result_t omu_rwlock_lock(omu_rwlock_t *rwl, omu_rwlocktype_t type) {
    return doit(rwl, type, false);
}

omu_result_t omu_rwlock_trylock(omu_rwlock_t *rwl, omu_rwlocktype_t type) {
    return doit(rwl, type, true);
}

omu_result_t omu_rwlock_tryupgrade(omu_rwlock_t *rwl) {
    REQUIRE(valid(rwl));
    omu_result_t result = OMU_R_SUCCESS;
    LOCK(&rwl->lock);
    REQUIRE(rwl->type == omu_rwlocktype_read);
    REQUIRE(rwl->active != 0);
    // Only a sole reader can upgrade. Others get OMU_R_LOCKBUSY at once, since two readers each
    // waiting for the other to leave would never finish. After success the hold must be released
    // as a write.
    if (rwl->active == 1) {
        // Converting back clears the record: a write hold that was downgraded has write here, and
        // upgrading it again returns this to none.
        rwl->original =
            rwl->original == omu_rwlocktype_none ? omu_rwlocktype_read : omu_rwlocktype_none;
        rwl->type = omu_rwlocktype_write;
    } else {
        result = OMU_R_LOCKBUSY;
    }
    UNLOCK(&rwl->lock);
    return result;
}

void omu_rwlock_downgrade(omu_rwlock_t *rwl) {
    REQUIRE(valid(rwl));
    LOCK(&rwl->lock);
    REQUIRE(rwl->type == omu_rwlocktype_write);
    REQUIRE(rwl->active == 1);
    // The active count stays at 1 throughout, so no writer can get in between the two modes.
    rwl->type = omu_rwlocktype_read;
    rwl->original =
        rwl->original == omu_rwlocktype_none ? omu_rwlocktype_write : omu_rwlocktype_none;
    // A hold that began as a read (upgrade, then downgrade) may let the
    // waiting readers in now; a plain write hold waits for its release.
    if (rwl->original == omu_rwlocktype_none &&
        (rwl->writers_waiting == 0 || rwl->granted < rwl->read_quota) &&
        rwl->readers_waiting > 0)
        BROADCAST(&rwl->readable);
    UNLOCK(&rwl->lock);
}

omu_result_t omu_rwlock_unlock(omu_rwlock_t *rwl, omu_rwlocktype_t type) {
    REQUIRE(valid(rwl));
    LOCK(&rwl->lock);
    REQUIRE(rwl->type == type);
    INSIST(rwl->active > 0);
    if (--rwl->active == 0) {
        // The release is treated as one of the starting mode, so a read that was upgraded ends as
        // a read and does not use up the write quota.
        if (rwl->original != omu_rwlocktype_none) {
            rwl->type = rwl->original;
            rwl->original = omu_rwlocktype_none;
        }
        if (rwl->type == omu_rwlocktype_read) {
            rwl->granted = 0;
            // Waiting writers go first after reads. One signal is enough because only one writer
            // can enter, while readers are all woken together.
            if (rwl->writers_waiting > 0) {
                rwl->type = omu_rwlocktype_write;
                SIGNAL(&rwl->writeable);
            } else if (rwl->readers_waiting > 0) {
                BROADCAST(&rwl->readable);
            }
        } else {
            if (rwl->readers_waiting > 0) {
                // With a write quota of 4, granted is 1, 2 and 3 after the first three writes, so
                // another writer is woken; after the fourth it is 4 and the readers get their
                // turn.
                if (rwl->writers_waiting > 0 && rwl->granted < rwl->write_quota) {
                    SIGNAL(&rwl->writeable);
                } else {
                    // Readers start a fresh quota. If six wake with a quota of 4 and a writer
                    // waiting, four enter and two wait again.
                    rwl->granted = 0;
                    rwl->type = omu_rwlocktype_read;
                    BROADCAST(&rwl->readable);
                }
            } else if (rwl->writers_waiting > 0) {
                rwl->granted = 0;
                SIGNAL(&rwl->writeable);
            } else {
                rwl->granted = 0;
            }
        }
    }
    INSIST(rwl->original == omu_rwlocktype_none || rwl->active > 0);
    UNLOCK(&rwl->lock);
    return OMU_R_SUCCESS;
}

void omu_rwlock_destroy(omu_rwlock_t *rwl) {
    REQUIRE(valid(rwl));
    LOCK(&rwl->lock);
    REQUIRE(rwl->active == 0 && rwl->writers_waiting == 0 && rwl->readers_waiting == 0);
    // The mutex was taken only to read the counts consistently, and must be unlocked before it is
    // destroyed.
    UNLOCK(&rwl->lock);
    rwl->magic = 0;
    (void)omu_condition_destroy(&rwl->readable);
    (void)omu_condition_destroy(&rwl->writeable);
    DESTROYLOCK(&rwl->lock);
}
