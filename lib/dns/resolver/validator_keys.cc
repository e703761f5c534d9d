// The validator's parsed keys, kept across validations: building a key
// object from a DNSKEY record costs about as much as a verification, and
// the same few key sets sign nearly every answer. Keys are found by owner
// and record data, shared by reference count, and live in the cache's own
// memory context so that no view's context is held by them. The cache is
// emptied when the last resolver goes, and its context freed with the
// last key.
#include <dns/name.h>
#include <dns/rdata.h>
#include <dst/dst.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/mem.h>

#include <cstring>
#include <mutex>

#include "resolver/validator_p.h"

namespace {

// Slots of the cache, direct-mapped by hash: a busy resolver's working set
// of zone keys fits, and a collision only costs a rebuild.
constexpr unsigned int KEYCACHE_SLOTS = 1024;
// Record data longer than this is not kept (RSA-4096 keys are 516 bytes).
constexpr unsigned int KEYCACHE_MAXDATA = 1024;

struct cache {
    std::mutex lock;
    omu_mem_t *mctx = nullptr;  // made by the first user, freed after the last key
    dns_valkey_t *slots[KEYCACHE_SLOTS] = {};
    unsigned int users = 0;  // resolvers in existence
    unsigned int live = 0;   // keys not yet freed, kept or not
};

cache &thecache() {
    static cache c;
    return c;
}

// Lock held. The context goes once no resolver is left to use it and every
// key built in it is freed, so that a process exits with nothing held.
void release_mctx(cache &c) {
    if (c.users == 0 && c.live == 0 && c.mctx != nullptr) omu_mem_detach(&c.mctx);
}

bool sameowner(const unsigned char *a, const unsigned char *b, unsigned int len) {
    for (unsigned int i = 0; i < len; i++) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

unsigned int hashof(const unsigned char *owner, unsigned int ownerlen, const unsigned char *data,
                    unsigned int datalen) {
    uint32_t h = 2166136261u;
    for (unsigned int i = 0; i < ownerlen; i++) {
        unsigned char ch = owner[i];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<unsigned char>(ch + 32);
        h = (h ^ ch) * 16777619u;
    }
    for (unsigned int i = 0; i < datalen; i++) h = (h ^ data[i]) * 16777619u;
    return h % KEYCACHE_SLOTS;
}

void freekey(dns_valkey_t *k) {
    cache &c = thecache();
    dst_key_free(&k->key);
    std::lock_guard<std::mutex> g(c.lock);
    omu_mem_put(c.mctx, k, sizeof(*k) + k->ownerlen + k->datalen);
    c.live--;
    release_mctx(c);
}

}  // namespace

void val__keycache_attach(void) {
    cache &c = thecache();
    std::lock_guard<std::mutex> g(c.lock);
    c.users++;
}

void val__keycache_detach(void) {
    cache &c = thecache();
    dns_valkey_t *drop[KEYCACHE_SLOTS];
    unsigned int n = 0;
    {
        std::lock_guard<std::mutex> g(c.lock);
        INSIST(c.users > 0);
        if (--c.users != 0) return;
        // The last resolver went: the cache gives up its references.
        for (dns_valkey_t *&k : c.slots) {
            if (k != nullptr && --k->refs == 0) drop[n++] = k;
            k = nullptr;
        }
        release_mctx(c);
    }
    for (unsigned int i = 0; i < n; i++) freekey(drop[i]);
}

namespace {

}  // namespace

omu_result_t val__keycache_get(const dns_name_t *owner, dns_rdataclass_t rdclass,
                               const dns_rdata_t *rdata, dns_valkey_t **keyp) {
    REQUIRE(keyp != nullptr && *keyp == nullptr);
    cache &c = thecache();
    omu_region_t o;
    dns_name_toregion(owner, &o);
    unsigned int slot = hashof(o.base, o.length, rdata->data, rdata->length);
    if (rdata->length <= KEYCACHE_MAXDATA) {
        std::lock_guard<std::mutex> g(c.lock);
        dns_valkey_t *k = c.slots[slot];
        if (k != nullptr && k->rdclass == rdclass && k->datalen == rdata->length &&
            k->ownerlen == o.length &&
            memcmp(k->data + k->ownerlen, rdata->data, k->datalen) == 0 &&
            sameowner(k->data, o.base, o.length)) {
            k->refs++;
            *keyp = k;
            return OMU_R_SUCCESS;
        }
    }
    dns_valkey_t *k;
    {
        std::lock_guard<std::mutex> g(c.lock);
        if (c.mctx == nullptr && omu_mem_create(0, 0, &c.mctx) != OMU_R_SUCCESS) {
            c.mctx = nullptr;
            return OMU_R_NOMEMORY;
        }
        k = static_cast<dns_valkey_t *>(
            omu_mem_get(c.mctx, sizeof(dns_valkey_t) + o.length + rdata->length));
        if (k == nullptr) {
            release_mctx(c);
            return OMU_R_NOMEMORY;
        }
        c.live++;
    }
    k->data = reinterpret_cast<unsigned char *>(k + 1);
    k->key = nullptr;
    k->refs = 1;
    k->rdclass = rdclass;
    k->ownerlen = o.length;
    k->datalen = rdata->length;
    memcpy(k->data, o.base, o.length);
    memcpy(k->data + o.length, rdata->data, rdata->length);
    omu_buffer_t b;
    omu_buffer_init(&b, k->data + o.length, rdata->length);
    omu_buffer_add(&b, rdata->length);
    omu_result_t result = dst_key_fromdns(owner, rdclass, &b, c.mctx, &k->key);
    if (result != OMU_R_SUCCESS) {
        std::lock_guard<std::mutex> g(c.lock);
        omu_mem_put(c.mctx, k, sizeof(*k) + k->ownerlen + k->datalen);
        c.live--;
        release_mctx(c);
        return result;
    }
    if (rdata->length <= KEYCACHE_MAXDATA) {
        dns_valkey_t *old = nullptr;
        {
            std::lock_guard<std::mutex> g(c.lock);
            // Kept only while a resolver exists to release the cache.
            if (c.users > 0) {
                old = c.slots[slot];
                c.slots[slot] = k;
                k->refs++;  // the cache's own reference
                if (old != nullptr && --old->refs != 0) old = nullptr;
            }
        }
        if (old != nullptr) freekey(old);
    }
    *keyp = k;
    return OMU_R_SUCCESS;
}

void val__keycache_put(dns_valkey_t **keyp) {
    REQUIRE(keyp != nullptr && *keyp != nullptr);
    dns_valkey_t *k = *keyp;
    *keyp = nullptr;
    cache &c = thecache();
    bool last;
    {
        std::lock_guard<std::mutex> g(c.lock);
        last = --k->refs == 0;
    }
    if (last) freekey(k);
}
