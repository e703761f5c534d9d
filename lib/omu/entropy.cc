// The entropy pool: mixing, accounting, timing-sample estimates, reseeding,
// the entropy object with its source list, the polling of sources, and the
// extraction of random bytes with SHA-1.
#include <omu/assertions.h>
#include <omu/entropy.h>
#include <omu/error.h>
#include <omu/msgcat.h>
#include <omu/sha1.h>
#include <omu/time.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "entropy_p.h"

namespace {

// ---------------------------------------------------------------- accounting

void add_entropy(omu_entropy_t *ent, uint32_t entropy) {
    // Clamping the argument first keeps the sum from wrapping: both terms are then at most 4096,
    // so a huge estimate simply fills the pool. With 4000 held, adding 200 gives 4096.
    entropy = OMU_MIN(entropy, RND_POOLBITS);
    ent->pool.entropy = OMU_MIN(ent->pool.entropy + entropy, RND_POOLBITS);
}

// Takes at most what is there, so the unsigned estimate stops at 0 instead of wrapping to a huge
// value.
void subtract_entropy(omu_entropy_t *ent, uint32_t entropy) {
    entropy = OMU_MIN(entropy, ent->pool.entropy);
    ent->pool.entropy -= entropy;
}

// Works as add_entropy does, but the cap is eight times larger, 32768 bits.
void add_pseudo(omu_entropy_t *ent, uint32_t pseudo) {
    pseudo = OMU_MIN(pseudo, RND_POOLBITS * 8);
    ent->pool.pseudo = OMU_MIN(ent->pool.pseudo + pseudo, RND_POOLBITS * 8);
}

void subtract_pseudo(omu_entropy_t *ent, uint32_t pseudo) {
    pseudo = OMU_MIN(pseudo, ent->pool.pseudo);
    ent->pool.pseudo -= pseudo;
}

// ---------------------------------------------------------------- mixing

void entropypool_init(omu_entropypool_t *pool) {
    // The first word mixed in lands in the last slot; the cursor then wraps to 0 and the rotation
    // becomes 7, so the next full pass already uses rotated words.
    pool->cursor = RND_POOLWORDS - 1;
    pool->entropy = 0;
    pool->pseudo = 0;
    pool->rotate = 0;
    std::memset(pool->pool, 0, RND_POOLBYTES);
}

// Uses explicit_bzero because a plain memset of memory about to be freed may be optimised away,
// which would leave the pool contents behind.
void entropypool_invalidate(omu_entropypool_t *pool) {
    pool->cursor = 0;
    pool->entropy = 0;
    pool->pseudo = 0;
    pool->rotate = 0;
    explicit_bzero(pool->pool, RND_POOLBYTES);
}

// Mixes one word through the pool's taps.
inline void entropypool_add_word(omu_entropypool_t *rp, uint32_t val) {
    // The taps are read relative to the cursor and masked with 127, which wraps correctly only
    // while the pool size is a power of two. With the cursor at 100, the first tap is (100 + 99) &
    // 127 = 71.
    val ^= rp->pool[(rp->cursor + 99) & (RND_POOLWORDS - 1)];
    val ^= rp->pool[(rp->cursor + 59) & (RND_POOLWORDS - 1)];
    val ^= rp->pool[(rp->cursor + 31) & (RND_POOLWORDS - 1)];
    val ^= rp->pool[(rp->cursor + 9) & (RND_POOLWORDS - 1)];
    val ^= rp->pool[(rp->cursor + 7) & (RND_POOLWORDS - 1)];
    // The zero case has to be skipped: it would shift a 32-bit value right by 32, which is
    // undefined.
    if (rp->rotate != 0) {
        val = (val << rp->rotate) | (val >> (32 - rp->rotate));
    }
    // The word is XORed in rather than stored, so what the slot held before still influences the
    // pool.
    rp->pool[rp->cursor++] ^= val;
    if (rp->cursor == RND_POOLWORDS) {
        rp->cursor = 0;
        // Moves on by 7 after each full pass: 7, 14, 21, 28, then 35 & 31 = 3. Because 7 is odd,
        // all 32 rotations occur before one repeats.
        rp->rotate = (rp->rotate + 7) & 31;
    }
}

// ---------------------------------------------------------------- samples

int32_t abs32(uint32_t v) {
    int32_t s = int32_t(v);
    // Negates in unsigned arithmetic because negating the smallest int32_t as a signed value would
    // overflow.
    return s < 0 ? int32_t(0u - v) : s;
}

// One bit for a sample whose first three differences are all non-zero.
unsigned int estimate_entropy(sample_queue_t *sq, uint32_t t) {
    uint32_t delta;
    if (t < sq->last_time) {
        delta = UINT32_MAX - sq->last_time + t;
    } else {
        // This is zero or wraps to a negative number, and abs32 turns it into the distance: 100 -
        // 130 becomes 30.
        delta = sq->last_time - t;
    }
    // With a previous delta of 10 and a previous second delta of 0, a step of 30 gives differences
    // 30, 20 and 20, which earns one bit. Another step of 30 gives a second difference of 0 and
    // earns nothing, so evenly spaced samples are not credited.
    int32_t delta1 = abs32(delta);
    int32_t delta2 = abs32(sq->last_delta - uint32_t(delta1));
    int32_t delta3 = abs32(sq->last_delta2 - uint32_t(delta2));

    sq->last_time = t;
    sq->last_delta = uint32_t(delta1);
    sq->last_delta2 = uint32_t(delta2);

    return (delta1 == 0 || delta2 == 0 || delta3 == 0) ? 0 : 1;
}

// Leaves either both arrays allocated or neither: when the second allocation fails the first is
// returned, so callers only have to free the source itself. The 4 is the size of a uint32_t.
omu_result_t samplesource_allocate(omu_entropy_t *ent, sample_queue_t *sq) {
    sq->samples = static_cast<uint32_t *>(omu_mem_get(ent->mctx, RND_EVENTQSIZE * 4));
    if (sq->samples == nullptr) {
        return OMU_R_NOMEMORY;
    }
    sq->extra = static_cast<uint32_t *>(omu_mem_get(ent->mctx, RND_EVENTQSIZE * 4));
    if (sq->extra == nullptr) {
        omu_mem_put(ent->mctx, sq->samples, RND_EVENTQSIZE * 4);
        sq->samples = nullptr;
        return OMU_R_NOMEMORY;
    }
    sq->nsamples = 0;
    return OMU_R_SUCCESS;
}

// Both arrays must still be present, so a queue can be released only once.
void samplequeue_release(omu_entropy_t *ent, sample_queue_t *sq) {
    REQUIRE(sq->samples != nullptr && sq->extra != nullptr);
    omu_mem_put(ent->mctx, sq->samples, RND_EVENTQSIZE * 4);
    sq->samples = nullptr;
    omu_mem_put(ent->mctx, sq->extra, RND_EVENTQSIZE * 4);
    sq->extra = nullptr;
}

// ---------------------------------------------------------------- sources

unsigned int get_from_callback(omu_entropysource_t *source, unsigned int desired,
                               omu_boolean_t blocking) {
    omu_entropy_t *ent = source->ent;
    omu_cbsource_t *cbs = &source->sources.callback;

    if (desired == 0 || source->bad) {
        return 0;
    }
    // The source is started on its first poll, not when it is created. A failed start does not
    // mark it bad, so the next poll tries again. Without a start function start_called stays
    // false, and the stop function is then not called either.
    if (!cbs->start_called && cbs->startfunc != nullptr) {
        if (cbs->startfunc(source, cbs->arg, blocking) != OMU_R_SUCCESS) {
            return 0;
        }
        cbs->start_called = OMU_TRUE;
    }

    unsigned int added = 0;
    omu_result_t result = OMU_R_SUCCESS;
    // The get function queues samples and must hand back the QUEUEFULL it receives from
    // omu_entropy_addcallbacksample, since that is what triggers the crunch. A full queue yields
    // at most 28 bits, so 80 wanted bits take at least three crunches. QUEUEFULL is turned into
    // success to keep the loop going; NOTBLOCKING ends this poll only, while other failures retire
    // the source for good.
    while (desired > 0 && result == OMU_R_SUCCESS) {
        result = cbs->getfunc(source, cbs->arg, blocking);
        if (result == OMU_R_QUEUEFULL) {
            unsigned int got = omu__entropy_crunchsamples(ent, &cbs->samplequeue);
            added += got;
            // `got` can exceed what is still wanted, so the subtraction is clamped to keep
            // `desired` from wrapping.
            desired -= OMU_MIN(got, desired);
            result = OMU_R_SUCCESS;
        } else if (result != OMU_R_SUCCESS && result != OMU_R_NOTBLOCKING) {
            source->bad = OMU_TRUE;
        }
    }
    return added;
}

// The caller holds the entropy lock. Unlinks the source, releases what its type owns, and frees
// it; the caller's pointer is cleared first.
void destroysource(omu_entropysource_t **sourcep) {
    omu_entropysource_t *source = *sourcep;
    *sourcep = nullptr;
    omu_entropy_t *ent = source->ent;
    REQUIRE(VALID_ENTROPY(ent));

    OMU_LIST_UNLINK(ent->sources, source, link);
    // The rotation pointer may refer to the source being freed. Clearing it makes the next
    // omu__entropy_fillpool start again at the head of the list.
    ent->nextsource = nullptr;
    REQUIRE(ent->nsources > 0);
    ent->nsources--;

    switch (source->type) {
        case ENTROPY_SOURCETYPE_FILE:
        case ENTROPY_SOURCETYPE_USOCKET:
            omu__entropy_closesource(source);
            break;
        case ENTROPY_SOURCETYPE_SAMPLE:
            samplequeue_release(ent, &source->sources.sample.samplequeue);
            break;
        case ENTROPY_SOURCETYPE_CALLBACK: {
            omu_cbsource_t *cbs = &source->sources.callback;
            // Stop is called only if a start succeeded and has not been stopped since. It runs
            // before the queue is released, so the source is still intact when the callback sees
            // it.
            if (cbs->start_called && cbs->stopfunc != nullptr) {
                cbs->stopfunc(source, cbs->arg);
                cbs->start_called = OMU_FALSE;
            }
            samplequeue_release(ent, &cbs->samplequeue);
            break;
        }
        default:
            INSIST(0);
    }
    // Zeroing also clears the magic number, so a stale pointer no longer carries a valid one.
    std::memset(source, 0, sizeof(*source));
    omu_mem_put(ent->mctx, source, sizeof(*source));
}

// Sample and callback sources keep the object alive even at zero references, because callers hold
// pointers to them and must destroy them first. File and socket sources belong to the object and
// do not hold it back. The caller holds the lock.
bool destroy_check(omu_entropy_t *ent) {
    if (ent->refcnt > 0) {
        return false;
    }
    for (omu_entropysource_t *s = OMU_LIST_HEAD(ent->sources); s != nullptr;
         s = OMU_LIST_NEXT(s, link)) {
        if (s->type != ENTROPY_SOURCETYPE_FILE && s->type != ENTROPY_SOURCETYPE_USOCKET) {
            return false;
        }
    }
    return true;
}

// Runs only after destroy_check has said yes and with the lock released, because it takes the lock
// itself and then destroys it.
void destroy(omu_entropy_t **entp) {
    omu_entropy_t *ent = *entp;
    *entp = nullptr;

    LOCK(&ent->lock);
    REQUIRE(ent->refcnt == 0);
    omu_entropysource_t *source;
    // destroysource unlinks the head each time, which is what makes this loop advance and end.
    while ((source = OMU_LIST_HEAD(ent->sources)) != nullptr) {
        INSIST(source->type == ENTROPY_SOURCETYPE_FILE ||
               source->type == ENTROPY_SOURCETYPE_USOCKET);
        destroysource(&source);
    }
    INSIST(OMU_LIST_EMPTY(ent->sources));
    entropypool_invalidate(&ent->pool);
    UNLOCK(&ent->lock);
    DESTROYLOCK(&ent->lock);

    // The memory context is copied out before the object is wiped, and detached last because the
    // object itself is returned to it.
    omu_mem_t *mctx = ent->mctx;
    std::memset(ent, 0, sizeof(*ent));
    omu_mem_put(mctx, ent, sizeof(*ent));
    omu_mem_detach(&mctx);
}

// Returns a zeroed source that is not yet on the list. The caller fills in the part for its type
// and then calls omu__entropy_addsourcelocked, so that polls do not meet a half-built source.
omu_entropysource_t *newsource(omu_entropy_t *ent, unsigned int type) {
    auto *source =
        static_cast<omu_entropysource_t *>(omu_mem_get(ent->mctx, sizeof(omu_entropysource_t)));
    if (source == nullptr) {
        return nullptr;
    }
    std::memset(source, 0, sizeof(*source));
    source->magic = SOURCE_MAGIC;
    source->type = type;
    source->ent = ent;
    source->total = 0;
    source->bad = OMU_FALSE;
    source->warn_keyboard = OMU_FALSE;
    // Zero is a valid descriptor, so the zero fill alone would not mark the keyboard as closed.
    source->kbd.fd = -1;
    OMU_LINK_INIT(source, link);
    return source;
}

}  // namespace

// ---------------------------------------------------------------- shared

void omu__entropypool_adddata(omu_entropy_t *ent, const void *p, unsigned int len,
                              uint32_t entropy) {
    // The bytes are grouped into words four at a time, first byte most
    // significant, whatever their alignment in memory; a final one to three
    // bytes form one more word in its low-order positions.
    const auto *buf = static_cast<const unsigned char *>(p);
    omu_entropypool_t *rp = &ent->pool;
    // Six bytes 01 02 03 04 05 06 are mixed as the two words 0x01020304 and 0x00000506.
    while (len >= 4) {
        uint32_t val = (uint32_t(buf[0]) << 24) | (uint32_t(buf[1]) << 16) |
                       (uint32_t(buf[2]) << 8) | uint32_t(buf[3]);
        entropypool_add_word(rp, val);
        buf += 4;
        len -= 4;
    }
    if (len != 0) {
        uint32_t val = 0;
        while (len-- > 0) {
            val = (val << 8) | *buf++;
        }
        entropypool_add_word(rp, val);
    }
    // `entropy` is the caller's estimate in bits for the whole buffer, and 0 mixes without credit.
    // The same amount pays down the count of pseudo bits.
    add_entropy(ent, entropy);
    subtract_pseudo(ent, entropy);
}

// nsources must follow the list exactly, since omu__entropy_fillpool uses it to limit one round of
// polling.
void omu__entropy_addsourcelocked(omu_entropy_t *ent, omu_entropysource_t *source) {
    OMU_LIST_APPEND(ent->sources, source, link);
    ent->nsources++;
}

// QUEUEFULL means that the sample was stored and took the last slot, so the queue should now be
// crunched. NOMORE means that the queue was already full and the sample was not taken.
omu_result_t omu__entropy_addsample(sample_queue_t *sq, uint32_t sample, uint32_t extra) {
    if (sq->nsamples >= RND_EVENTQSIZE) {
        return OMU_R_NOMORE;
    }
    sq->samples[sq->nsamples] = sample;
    sq->extra[sq->nsamples] = extra;
    sq->nsamples++;
    return sq->nsamples >= RND_EVENTQSIZE ? OMU_R_QUEUEFULL : OMU_R_SUCCESS;
}

unsigned int omu__entropy_crunchsamples(omu_entropy_t *ent, sample_queue_t *sq) {
    // Four samples go to priming, so at least two must be left to judge; a shorter queue is left
    // untouched.
    if (sq->nsamples < 6) {
        return 0;
    }
    sq->last_time = sq->samples[0];
    sq->last_delta = 0;
    sq->last_delta2 = 0;
    // Prime the estimator with the first four samples.
    for (unsigned int i = 0; i < 4; i++) {
        (void)estimate_entropy(sq, sq->samples[i]);
    }
    unsigned int ns = 0;
    // The primed samples are not counted. After an earlier crunch they are the four carried over,
    // so counting them here would credit them twice. A full queue therefore gives at most 28 bits.
    for (unsigned int i = 4; i < sq->nsamples; i++) {
        ns += estimate_entropy(sq, sq->samples[i]);
    }
    omu__entropypool_adddata(ent, sq->samples, sq->nsamples * 4, ns);
    // The companion values are mixed in too but earn no credit.
    omu__entropypool_adddata(ent, sq->extra, sq->nsamples * 4, 0);

    // Keep the last four so that the next estimate continues from them.
    for (unsigned int i = 0; i < 4; i++) {
        // A full queue moves entries 28 to 31 down to 0 to 3. With at least six samples the source
        // index is always ahead of the target, so no entry is read after being overwritten.
        sq->samples[i] = sq->samples[sq->nsamples - 4 + i];
        sq->extra[i] = sq->extra[sq->nsamples - 4 + i];
    }
    sq->nsamples = 4;
    return ns;
}

// Stirs in process ids, on the first call only, and the time. All of it is credited with 0 bits,
// so neither the pool's estimate nor `initialized` rises.
void omu__entropy_reseed(omu_entropy_t *ent) {
    if (ent->initcount == 0) {
        uint32_t pid = uint32_t(getpid());
        omu__entropypool_adddata(ent, &pid, 4, 0);
        pid = uint32_t(getppid());
        omu__entropypool_adddata(ent, &pid, 4, 0);
    }
    // After the first 100 times, only every 50th call mixes in the time.
    if (ent->initcount > 100 && (ent->initcount % 50) != 0) {
        // Skipped calls must still be counted, or the counter would stay at 101 and never reach
        // 150, the next value that mixes in the time.
        ent->initcount++;
        return;
    }
    omu_time_t t;
    RUNTIME_CHECK(omu_time_now(&t) == OMU_R_SUCCESS);
    omu__entropypool_adddata(ent, &t, sizeof(t), 0);
    ent->initcount++;
}

// Polls descriptors first, in rotation, and callback sources only for what is still lacking. It
// returns nothing: callers look at pool.entropy or `initialized` afterwards to see whether enough
// arrived. The lock stays held throughout.
void omu__entropy_fillpool(omu_entropy_t *ent, unsigned int desired, omu_boolean_t blocking) {
    if (desired == 0) {
        // A top-up: only when the pool runs low or much was handed out.
        REQUIRE(!blocking);
        // Nothing is polled while the estimate is at least 1024 bits and at most 1024 pseudo bits
        // are outstanding; otherwise 320 bits are sought.
        if (ent->pool.entropy >= RND_POOLBITS / 4 && ent->pool.pseudo <= RND_POOLBITS / 4) {
            return;
        }
        desired = RND_ENTROPY_THRESHOLD * 4;
    } else {
        desired = OMU_MAX(desired, RND_ENTROPY_THRESHOLD);
        desired = OMU_MIN(desired, RND_POOLBITS);
    }

    // Limits the request to the room left: with 4000 bits held and 320 desired, 96 are needed.
    // Until 80 bits have been gathered since creation, the missing part of those is fetched even
    // if the pool is already full.
    unsigned int needed = OMU_MIN(desired, RND_POOLBITS - ent->pool.entropy);
    if (ent->initialized < RND_ENTROPY_THRESHOLD) {
        needed = OMU_MAX(needed, RND_ENTROPY_THRESHOLD - ent->initialized);
    }
    unsigned int added = 0;
    unsigned int remaining = needed;

    if (ent->nextsource == nullptr) {
        ent->nextsource = OMU_LIST_HEAD(ent->sources);
    }
    omu_entropysource_t *source = ent->nextsource;
    if (source == nullptr) {
        return;
    }

again_file:
    // One pass polls each source at most once, starting where the last fill stopped and wrapping
    // at the end of the list. Sample sources yield 0 here, as their owner pushes data in.
    for (unsigned int nsource = 0; nsource < ent->nsources && remaining > 0; nsource++) {
        unsigned int got = 0;
        if (source->type == ENTROPY_SOURCETYPE_FILE) {
            got = omu__entropy_getfromfilesource(source, remaining);
        } else if (source->type == ENTROPY_SOURCETYPE_USOCKET) {
            got = omu__entropy_getfromusocketsource(source, remaining);
        }
        added += got;
        remaining -= OMU_MIN(remaining, got);
        source = OMU_LIST_NEXT(source, link);
        if (source == nullptr) {
            source = OMU_LIST_HEAD(ent->sources);
        }
    }
    // Saved before `source` is reused for the callback loop, so that the next fill continues with
    // the source after the last one polled.
    ent->nextsource = source;

    if (blocking && remaining != 0) {
        // A ready descriptor leads to another pass. With nothing to watch, or on a failed wait,
        // the result is -1 and control falls through to the callback sources.
        if (omu__entropy_waitforsources(ent) > 0) {
            goto again_file;
        }
    }

    // Callback sources last: the keyboard, if any, only when the
    // descriptors could not deliver.
    for (source = OMU_LIST_HEAD(ent->sources); source != nullptr && remaining != 0;
         source = OMU_LIST_NEXT(source, link)) {
        if (source->type == ENTROPY_SOURCETYPE_CALLBACK) {
            unsigned int got = get_from_callback(source, remaining, blocking);
            added += got;
            remaining -= OMU_MIN(remaining, got);
        }
        if (added >= needed) {
            break;
        }
    }

    // Counting stops once 80 is reached, though the last fill may overshoot: 60 plus 28 gives 88.
    if (ent->initialized < RND_ENTROPY_THRESHOLD) {
        ent->initialized += added;
    }
}

// ---------------------------------------------------------------- public

omu_result_t omu_entropy_create(omu_mem_t *mctx, omu_entropy_t **entp) {
    REQUIRE(mctx != nullptr);
    REQUIRE(entp != nullptr && *entp == nullptr);

    auto *ent = static_cast<omu_entropy_t *>(omu_mem_get(mctx, sizeof(omu_entropy_t)));
    if (ent == nullptr) {
        return OMU_R_NOMEMORY;
    }
    std::memset(ent, 0, sizeof(*ent));
    // The mutex is set up before the memory context is attached, so a failure here only has to
    // return the memory.
    omu_result_t result = omu_mutex_init(&ent->lock);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(mctx, ent, sizeof(*ent));
        return result;
    }
    OMU_LIST_INIT(ent->sources);
    ent->nextsource = nullptr;
    ent->nsources = 0;
    ent->mctx = nullptr;
    omu_mem_attach(mctx, &ent->mctx);
    ent->refcnt = 1;
    ent->initialized = 0;
    ent->initcount = 0;
    ent->magic = ENTROPY_MAGIC;
    entropypool_init(&ent->pool);

    *entp = ent;
    return OMU_R_SUCCESS;
}

void omu_entropy_attach(omu_entropy_t *ent, omu_entropy_t **entp) {
    REQUIRE(VALID_ENTROPY(ent));
    REQUIRE(entp != nullptr && *entp == nullptr);
    LOCK(&ent->lock);
    ent->refcnt++;
    *entp = ent;
    UNLOCK(&ent->lock);
}

void omu_entropy_detach(omu_entropy_t **entp) {
    REQUIRE(entp != nullptr && VALID_ENTROPY(*entp));
    omu_entropy_t *ent = *entp;
    *entp = nullptr;

    LOCK(&ent->lock);
    REQUIRE(ent->refcnt > 0);
    ent->refcnt--;
    // Decided under the lock, but acted on after unlocking because destroy takes the lock again.
    bool killit = destroy_check(ent);
    UNLOCK(&ent->lock);
    if (killit) {
        destroy(&ent);
    }
}

void omu_entropy_destroysource(omu_entropysource_t **sourcep) {
    REQUIRE(sourcep != nullptr && VALID_SOURCE(*sourcep));
    omu_entropysource_t *source = *sourcep;
    *sourcep = nullptr;
    omu_entropy_t *ent = source->ent;
    REQUIRE(VALID_ENTROPY(ent));

    LOCK(&ent->lock);
    destroysource(&source);
    // Sources hold no reference to the object, so removing the last sample or callback source
    // after the final detach is what frees it.
    bool killit = destroy_check(ent);
    UNLOCK(&ent->lock);
    if (killit) {
        destroy(&ent);
    }
}

void omu_entropy_putdata(omu_entropy_t *ent, void *data, unsigned int length, uint32_t entropy) {
    REQUIRE(VALID_ENTROPY(ent));
    REQUIRE(data != nullptr || length == 0);
    LOCK(&ent->lock);
    omu__entropypool_adddata(ent, data, length, entropy);
    // Any call marks the pool as seeded, whatever estimate it passes. The credited bits are
    // tracked separately, so requests with OMU_ENTROPY_GOODONLY still depend on `entropy`.
    if (ent->initialized < RND_ENTROPY_THRESHOLD) {
        ent->initialized = RND_ENTROPY_THRESHOLD;
    }
    UNLOCK(&ent->lock);
}

unsigned int omu_entropy_status(omu_entropy_t *ent) {
    LOCK(&ent->lock);
    unsigned int e = ent->pool.entropy;
    UNLOCK(&ent->lock);
    return e;
}

void omu_entropy_stats(omu_entropy_t *ent, FILE *out) {
    REQUIRE(VALID_ENTROPY(ent));
    LOCK(&ent->lock);
    fprintf(out,
            omu_msgcat_get(omu_msgcat, 6, 401,
                           "Entropy pool %p:  refcnt %u cursor %u,"
                           " rotate %u entropy %u pseudo %u nsources %u"
                           " nextsource %p initialized %u initcount %u\n"),
            static_cast<void *>(ent), ent->refcnt, ent->pool.cursor, ent->pool.rotate,
            ent->pool.entropy, ent->pool.pseudo, ent->nsources,
            static_cast<void *>(ent->nextsource), ent->initialized, ent->initcount);
    UNLOCK(&ent->lock);
}

// Produces up to 10 bytes per round, half a SHA-1 digest, so 25 bytes take rounds of 10, 10 and 5.
// Only good-only requests can fail for lack of entropy; the others continue on whatever the pool
// holds. `returned` may be null unless a partial result is allowed.
omu_result_t omu_entropy_getdata(omu_entropy_t *ent, void *data, unsigned int length,
                                 unsigned int *returned, unsigned int flags) {
    REQUIRE(VALID_ENTROPY(ent));
    REQUIRE(data != nullptr);
    REQUIRE(length > 0);
    bool goodonly = (flags & OMU_ENTROPY_GOODONLY) != 0;
    bool partial = (flags & OMU_ENTROPY_PARTIAL) != 0;
    bool blocking = (flags & OMU_ENTROPY_BLOCKING) != 0;
    REQUIRE(!partial || returned != nullptr);

    auto *out = static_cast<unsigned char *>(data);
    unsigned char digest[OMU_SHA1_DIGESTLENGTH];
    unsigned char poolbytes[RND_POOLBYTES];
    unsigned int remain = length;
    unsigned int total = 0;  // bits of estimate taken so far

    LOCK(&ent->lock);
    while (remain != 0) {
        unsigned int count = OMU_MIN(remain, OMU_SHA1_DIGESTLENGTH / 2);

        if (goodonly) {
            omu__entropy_fillpool(ent, remain * 8,
                                  blocking && ent->pool.entropy < RND_ENTROPY_THRESHOLD);
            // Each good-only round needs 80 bits in the pool. With 200 bits, idle sources and 25
            // bytes wanted, two rounds leave 40 bits and the third stops: a partial request
            // reports 20 bytes with success, and any other gets its 160 bits credited back and its
            // output zeroed.
            if (ent->pool.entropy < RND_ENTROPY_THRESHOLD) {
                if (partial) {
                    break;
                }
                // Give back what this call took; the output is lost.
                add_entropy(ent, total);
                std::memset(data, 0, length);
                explicit_bzero(digest, sizeof(digest));
                explicit_bzero(poolbytes, sizeof(poolbytes));
                if (returned != nullptr) {
                    *returned = 0;
                }
                UNLOCK(&ent->lock);
                return OMU_R_NOENTROPY;
            }
        } else {
            if (ent->initialized < RND_ENTROPY_THRESHOLD) {
                omu__entropy_fillpool(ent, RND_ENTROPY_THRESHOLD, blocking);
            } else {
                omu__entropy_fillpool(ent, 0, OMU_FALSE);
            }
            // If the sources could not seed the pool, time and process ids are mixed in and the
            // request goes on regardless.
            if (ent->initialized < RND_ENTROPY_THRESHOLD) {
                omu__entropy_reseed(ent);
            }
        }

        // Hash the whole pool, each word most significant byte first, and
        // stir the digest back in.
        for (unsigned int i = 0; i < RND_POOLWORDS; i++) {
            uint32_t w = ent->pool.pool[i];
            poolbytes[4 * i] = (unsigned char)(w >> 24);
            poolbytes[4 * i + 1] = (unsigned char)(w >> 16);
            poolbytes[4 * i + 2] = (unsigned char)(w >> 8);
            poolbytes[4 * i + 3] = (unsigned char)w;
        }
        omu_sha1_t hash;
        omu_sha1_init(&hash);
        omu_sha1_update(&hash, poolbytes, RND_POOLBYTES);
        omu_sha1_final(&hash, digest);
        // Changes the pool before the next round; without it, a round with no new input would hash
        // the same words and repeat the same bytes. It adds no credit.
        omu__entropypool_adddata(ent, digest, OMU_SHA1_DIGESTLENGTH, 0);

        // Fold the digest so that no output byte is a digest byte.
        for (unsigned int i = 0; i < count; i++) {
            // `count` is at most 10, so the second index stays within the 20 digest bytes.
            out[i] = digest[i] ^ digest[i + OMU_SHA1_DIGESTLENGTH / 2];
        }
        out += count;
        remain -= count;

        // Takes one bit per output bit but no more than the estimate holds, and `total` records
        // the amount really taken so that a failure can restore it.
        unsigned int deltae = OMU_MIN(count * 8, ent->pool.entropy);
        total += deltae;
        subtract_entropy(ent, deltae);
        // Grows by the full output whether or not the estimate covered it. Beyond 128 bytes handed
        // out without new credit, this makes the top-up poll even a well-filled pool.
        add_pseudo(ent, count * 8);
    }

    explicit_bzero(digest, sizeof(digest));
    explicit_bzero(poolbytes, sizeof(poolbytes));
    if (returned != nullptr) {
        *returned = length - remain;
    }
    UNLOCK(&ent->lock);
    return OMU_R_SUCCESS;
}

// Only registers the functions; `start` runs at the first poll. `start` and `stop` may be null,
// `get` may not.
omu_result_t omu_entropy_createcallbacksource(omu_entropy_t *ent, omu_entropystart_t start,
                                              omu_entropyget_t get, omu_entropystop_t stop,
                                              void *arg, omu_entropysource_t **sourcep) {
    REQUIRE(VALID_ENTROPY(ent));
    REQUIRE(get != nullptr);
    REQUIRE(sourcep != nullptr && *sourcep == nullptr);

    omu_lockguard guard(&ent->lock);
    omu_entropysource_t *source = newsource(ent, ENTROPY_SOURCETYPE_CALLBACK);
    if (source == nullptr) {
        return OMU_R_NOMEMORY;
    }
    omu_cbsource_t *cbs = &source->sources.callback;
    if (samplesource_allocate(ent, &cbs->samplequeue) != OMU_R_SUCCESS) {
        omu_mem_put(ent->mctx, source, sizeof(*source));
        return OMU_R_NOMEMORY;
    }
    cbs->start_called = OMU_FALSE;
    cbs->startfunc = start;
    cbs->getfunc = get;
    cbs->stopfunc = stop;
    cbs->arg = arg;
    omu__entropy_addsourcelocked(ent, source);
    *sourcep = source;
    return OMU_R_SUCCESS;
}

// The sources stay on the list. Clearing start_called keeps destroysource from stopping them twice
// and lets a later poll start them again.
void omu_entropy_stopcallbacksources(omu_entropy_t *ent) {
    REQUIRE(VALID_ENTROPY(ent));
    omu_lockguard guard(&ent->lock);
    for (omu_entropysource_t *s = OMU_LIST_HEAD(ent->sources); s != nullptr;
         s = OMU_LIST_NEXT(s, link)) {
        if (s->type == ENTROPY_SOURCETYPE_CALLBACK) {
            omu_cbsource_t *cbs = &s->sources.callback;
            if (cbs->start_called && cbs->stopfunc != nullptr) {
                cbs->stopfunc(s, cbs->arg);
                cbs->start_called = OMU_FALSE;
            }
        }
    }
}

omu_result_t omu_entropy_createsamplesource(omu_entropy_t *ent, omu_entropysource_t **sourcep) {
    REQUIRE(VALID_ENTROPY(ent));
    REQUIRE(sourcep != nullptr && *sourcep == nullptr);

    omu_lockguard guard(&ent->lock);
    omu_entropysource_t *source = newsource(ent, ENTROPY_SOURCETYPE_SAMPLE);
    if (source == nullptr) {
        return OMU_R_NOMEMORY;
    }
    if (samplesource_allocate(ent, &source->sources.sample.samplequeue) != OMU_R_SUCCESS) {
        omu_mem_put(ent->mctx, source, sizeof(*source));
        return OMU_R_NOMEMORY;
    }
    omu__entropy_addsourcelocked(ent, source);
    *sourcep = source;
    return OMU_R_SUCCESS;
}

omu_result_t omu_entropy_addsample(omu_entropysource_t *source, uint32_t sample, uint32_t extra) {
    REQUIRE(VALID_SOURCE(source));
    omu_entropy_t *ent = source->ent;
    REQUIRE(VALID_ENTROPY(ent));

    omu_lockguard guard(&ent->lock);
    sample_queue_t *sq = &source->sources.sample.samplequeue;
    omu_result_t result = omu__entropy_addsample(sq, sample, extra);
    // The full queue is emptied down to four samples here, and QUEUEFULL is still returned. The
    // sample was accepted, so the caller must not send it again.
    if (result == OMU_R_QUEUEFULL) {
        (void)omu__entropy_crunchsamples(ent, sq);
    }
    return result;
}

omu_result_t omu_entropy_addcallbacksample(omu_entropysource_t *source, uint32_t sample,
                                           uint32_t extra) {
    REQUIRE(VALID_SOURCE(source));
    REQUIRE(source->type == ENTROPY_SOURCETYPE_CALLBACK);
    // No lock: called from a get function, which runs under it.
    return omu__entropy_addsample(&source->sources.callback.samplequeue, sample, extra);
}

// YES uses the keyboard alone, NO the file alone, and MAYBE the file with the keyboard as
// fallback. `*source` is set only when a keyboard source is created; otherwise it stays null.
omu_result_t omu_entropy_usebestsource(omu_entropy_t *ectx, omu_entropysource_t **source,
                                       const char *randomfile, int use_keyboard) {
    REQUIRE(VALID_ENTROPY(ectx));
    REQUIRE(source != nullptr && *source == nullptr);
    REQUIRE(use_keyboard == OMU_ENTROPY_KEYBOARDYES || use_keyboard == OMU_ENTROPY_KEYBOARDNO ||
            use_keyboard == OMU_ENTROPY_KEYBOARDMAYBE);

    omu_result_t final_result = OMU_R_NOENTROPY;
    bool userfile = true;
    if (randomfile == nullptr) {
        randomfile = "/dev/random";
        userfile = false;
    }
    bool want_keyboard = use_keyboard != OMU_ENTROPY_KEYBOARDNO;

    if (use_keyboard != OMU_ENTROPY_KEYBOARDYES) {
        omu_result_t result = omu_entropy_createfilesource(ectx, randomfile);
        if (result == OMU_R_SUCCESS && use_keyboard == OMU_ENTROPY_KEYBOARDMAYBE) {
            want_keyboard = false;
        }
        // A file named by the caller must work: its failure is returned at once, even with MAYBE.
        // A failure of the default device still lets the keyboard be tried.
        if (result != OMU_R_SUCCESS && userfile) {
            return result;
        }
        final_result = result;
    }

    if (want_keyboard) {
        omu_result_t result =
            omu_entropy_createcallbacksource(ectx, omu__entropy_kbdstart, omu__entropy_kbdget,
                                             omu__entropy_kbdstop, nullptr, source);
        // The flag can be set after creation because creating the source does not call its start
        // function, which is where the warning is printed.
        if (result == OMU_R_SUCCESS) {
            (*source)->warn_keyboard = use_keyboard == OMU_ENTROPY_KEYBOARDMAYBE;
        }
        if (final_result != OMU_R_SUCCESS) {
            final_result = result;
        }
    }
    return final_result;
}
