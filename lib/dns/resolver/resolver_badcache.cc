// The resolver's DNSSEC steering tables: the bad cache of (name, type)
// pairs whose key fetches recently failed, the disabled algorithms per
// name and the must-be-secure names.
#include <dns/ds.h>
#include <dns/rbt.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dst/dst.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/error.h>

#include <cstring>

#include "resolver/resolver_p.h"

// One bad-cache entry; its name's label data follows it in one block.
struct dns_badcache {
    dns_badcache_t *next;  // next entry of the chain
    dns_rdatatype_t type;  // the record type
    omu_time_t expire;     // when it stops counting
    unsigned int hashval;  // the name's hash, to re-chain on resize
    dns_name_t name;       // the owner name
};

namespace {

// The whole name, without regard to case: a hash over a prefix would put
// every name under one long common suffix-free prefix into one chain.
unsigned int badhash(const dns_name_t *name) {
    // Names that dns_name_equal takes as equal must get the same hash, or a lookup would search
    // the wrong chain; DNS names compare without regard to case, hence the false.
    return dns_name_fullhash(name, false);
}

void now_or_epoch(omu_time_t *now) {
    // If the clock fails, the epoch stands in for the present. No entry expires before it, so
    // entries are kept rather than dropped by mistake.
    if (omu_time_now(now) != OMU_R_SUCCESS) omu_time_settoepoch(now);
}

// The caller must hold the lock and have unlinked the entry, or be discarding the whole chain. The
// size has to match the one used in dns_resolver_addbadcache: the struct plus the bytes of the
// name.
void freeentry(dns_resolver_t *res, dns_badcache_t *bad) {
    omu_mem_put(res->mctx, bad, sizeof(*bad) + bad->name.length);
    INSIST(res->badcount > 0);
    res->badcount--;
}

// With the lock held. A failed allocation keeps the old table.
void resizehash(dns_resolver_t *res, const omu_time_t *now, bool grow) {
    // Growing and shrinking undo each other: 101 chains become 203, and (203 - 1) / 2 gives 101
    // again. The next line keeps the table from falling below its initial size.
    unsigned int newsize = grow ? res->badhash * 2 + 1 : (res->badhash - 1) / 2;
    if (newsize < BADCACHE_INITIAL) newsize = BADCACHE_INITIAL;
    auto *table =
        static_cast<dns_badcache_t **>(omu_mem_get(res->mctx, sizeof(dns_badcache_t *) * newsize));
    if (table == nullptr) return;
    memset(table, 0, sizeof(dns_badcache_t *) * newsize);
    for (unsigned int i = 0; i < res->badhash; i++) {
        dns_badcache_t *next;
        for (dns_badcache_t *bad = res->badcache[i]; bad != nullptr; bad = next) {
            next = bad->next;
            // Expired entries are dropped instead of moved, so badcount can be lower after a
            // resize.
            if (omu_time_compare(&bad->expire, now) < 0) {
                freeentry(res, bad);
            } else {
                // The stored hash spares hashing the name again. Only the remainder changes with
                // the new size.
                unsigned int j = bad->hashval % newsize;
                bad->next = table[j];
                table[j] = bad;
            }
        }
    }
    omu_mem_put(res->mctx, res->badcache, sizeof(dns_badcache_t *) * res->badhash);
    res->badhash = newsize;
    res->badcache = table;
}

// With the lock held: frees every entry and the table.
void flushall(dns_resolver_t *res) {
    if (res->badcache == nullptr) return;
    for (unsigned int i = 0; i < res->badhash; i++) {
        dns_badcache_t *next;
        for (dns_badcache_t *bad = res->badcache[i]; bad != nullptr; bad = next) {
            next = bad->next;
            freeentry(res, bad);
        }
    }
    omu_mem_put(res->mctx, res->badcache, sizeof(dns_badcache_t *) * res->badhash);
    // The null pointer marks the cache as unused, and the next dns_resolver_addbadcache allocates
    // a new table of the initial size.
    res->badcache = nullptr;
    res->badhash = 0;
    INSIST(res->badcount == 0);
}

}  // namespace

// Records a failure for the name and type until `expire`, or gives an existing entry the new time.
// If memory runs out it returns without recording anything and the caller is not told. The table
// itself is made on the first call.
void dns_resolver_addbadcache(dns_resolver_t *resolver, const dns_name_t *name,
                              dns_rdatatype_t type, const omu_time_t *expire) {
    REQUIRE(VALID_RESOLVER(resolver));
    REQUIRE(name != nullptr && expire != nullptr);
    LOCK(&resolver->lock);
    if (resolver->badcache == nullptr) {
        resolver->badcache = static_cast<dns_badcache_t **>(
            omu_mem_get(resolver->mctx, sizeof(dns_badcache_t *) * BADCACHE_INITIAL));
        if (resolver->badcache == nullptr) {
            UNLOCK(&resolver->lock);
            return;
        }
        resolver->badhash = BADCACHE_INITIAL;
        memset(resolver->badcache, 0, sizeof(dns_badcache_t *) * BADCACHE_INITIAL);
    }
    omu_time_t now;
    now_or_epoch(&now);
    // The type is left out of the hash, so all entries of one name lie in the same chain. Flushing
    // by name depends on that.
    unsigned int hashval = badhash(name);
    unsigned int i = hashval % resolver->badhash;
    dns_badcache_t *prev = nullptr, *next = nullptr, *bad;
    for (bad = resolver->badcache[i]; bad != nullptr; bad = next) {
        next = bad->next;
        // The match is tested before the expiry, so an expired entry for the same pair is taken up
        // again rather than freed and allocated anew. Other expired entries met on the way are
        // removed.
        if (bad->type == type && dns_name_equal(name, &bad->name)) break;
        if (omu_time_compare(&bad->expire, &now) < 0) {
            if (prev == nullptr)
                resolver->badcache[i] = bad->next;
            else
                prev->next = bad->next;
            freeentry(resolver, bad);
        } else {
            prev = bad;
        }
    }
    if (bad == nullptr) {
        size_t size = sizeof(*bad) + name->length;
        bad = static_cast<dns_badcache_t *>(omu_mem_get(resolver->mctx, size));
        if (bad == nullptr) {
            UNLOCK(&resolver->lock);
            return;
        }
        bad->type = type;
        bad->hashval = hashval;
        bad->expire = *expire;  // before a resize reads it
        omu_buffer_t buffer;
        // The name's bytes go directly behind the struct, in the space added to the allocation.
        // One free therefore releases both.
        omu_buffer_init(&buffer, reinterpret_cast<unsigned char *>(bad + 1), name->length);
        dns_name_init(&bad->name, nullptr);
        omu_result_t result = dns_name_copy(name, &bad->name, &buffer);
        INSIST(result == OMU_R_SUCCESS);  // the buffer is exactly the name's length
        bad->next = resolver->badcache[i];
        resolver->badcache[i] = bad;
        resolver->badcount++;
        // The table grows above eight entries per chain on average and shrinks below two. With 101
        // chains the 809th entry brings 203 chains, about four entries each, so growing does not
        // by itself lead to shrinking. The second test reads the numbers again because the first
        // resize may have dropped expired entries.
        if (resolver->badcount > resolver->badhash * 8) resizehash(resolver, &now, true);
        if (resolver->badcount < resolver->badhash * 2 && resolver->badhash > BADCACHE_INITIAL)
            resizehash(resolver, &now, false);
    }
    bad->expire = *expire;
    UNLOCK(&resolver->lock);
}

// Tells whether the pair is recorded and not yet expired at the caller's `now`; an entry expiring
// exactly then still counts. The lookup also changes the table, since it removes the expired
// entries it passes, and so it needs the lock.
omu_boolean_t dns_resolver_getbadcache(dns_resolver_t *resolver, const dns_name_t *name,
                                       dns_rdatatype_t type, const omu_time_t *now) {
    REQUIRE(VALID_RESOLVER(resolver));
    REQUIRE(name != nullptr && now != nullptr);
    bool found = false;
    LOCK(&resolver->lock);
    if (resolver->badcache != nullptr) {
        unsigned int i = badhash(name) % resolver->badhash;
        dns_badcache_t *prev = nullptr, *next;
        for (dns_badcache_t *bad = resolver->badcache[i]; bad != nullptr; bad = next) {
            next = bad->next;
            // Here the expiry is tested before the match, unlike in dns_resolver_addbadcache,
            // because an expired entry must not be reported as found.
            if (omu_time_compare(&bad->expire, now) < 0) {
                if (prev == nullptr)
                    resolver->badcache[i] = next;
                else
                    prev->next = next;
                freeentry(resolver, bad);
                continue;
            }
            if (bad->type == type && dns_name_equal(name, &bad->name)) {
                found = true;
                break;
            }
            prev = bad;
        }
        // One chain is swept per lookup, so a table nobody adds to still
        // drains.
        i = resolver->badsweep++ % resolver->badhash;
        dns_badcache_t *head = resolver->badcache[i];
        if (head != nullptr && omu_time_compare(&head->expire, now) < 0) {
            resolver->badcache[i] = head->next;
            freeentry(resolver, head);
        }
    }
    UNLOCK(&resolver->lock);
    return found;
}

// A null name empties the whole cache. Otherwise all types recorded for exactly this name are
// removed, but not names below it, and expired entries in the same chain go too.
void dns_resolver_flushbadcache(dns_resolver_t *resolver, const dns_name_t *name) {
    REQUIRE(VALID_RESOLVER(resolver));
    LOCK(&resolver->lock);
    if (name == nullptr) {
        flushall(resolver);
    } else if (resolver->badcache != nullptr) {
        omu_time_t now;
        now_or_epoch(&now);
        unsigned int i = badhash(name) % resolver->badhash;
        dns_badcache_t *prev = nullptr, *next;
        for (dns_badcache_t *bad = resolver->badcache[i]; bad != nullptr; bad = next) {
            next = bad->next;
            if (omu_time_compare(&bad->expire, &now) < 0 || dns_name_equal(name, &bad->name)) {
                if (prev == nullptr)
                    resolver->badcache[i] = next;
                else
                    prev->next = next;
                freeentry(resolver, bad);
            } else {
                prev = bad;
            }
        }
    }
    UNLOCK(&resolver->lock);
}

void dns_resolver_printbadcache(dns_resolver_t *resolver, FILE *fp) {
    REQUIRE(VALID_RESOLVER(resolver));
    REQUIRE(fp != nullptr);
    LOCK(&resolver->lock);
    fprintf(fp, ";\n; Bad cache\n;\n");
    if (resolver->badcache != nullptr) {
        omu_time_t now;
        // A failing clock stops the program here, where the other functions fall back to the
        // epoch, as the remaining times could not be worked out without it.
        RUNTIME_CHECK(omu_time_now(&now) == OMU_R_SUCCESS);
        for (unsigned int i = 0; i < resolver->badhash; i++) {
            dns_badcache_t *prev = nullptr, *next;
            for (dns_badcache_t *bad = resolver->badcache[i]; bad != nullptr; bad = next) {
                next = bad->next;
                // Removing expired entries first also means the difference taken below is never
                // negative.
                if (omu_time_compare(&bad->expire, &now) < 0) {
                    if (prev == nullptr)
                        resolver->badcache[i] = next;
                    else
                        prev->next = next;
                    freeentry(resolver, bad);
                    continue;
                }
                prev = bad;
                char namebuf[DNS_NAME_FORMATSIZE];
                char typebuf[64];
                dns_name_format(&bad->name, namebuf, sizeof(namebuf));
                dns_rdatatype_format(bad->type, typebuf, sizeof(typebuf));
                // Microseconds are turned into milliseconds: an entry with 2.5 seconds left prints
                // 2500.
                unsigned long long ms = omu_time_microdiff(&bad->expire, &now) / 1000;
                fprintf(fp, "; %s/%s [ttl %llu]\n", namebuf, typebuf, ms);
            }
        }
    }
    UNLOCK(&resolver->lock);
}

// Takes no lock, because destroy has already done away with the resolver's lock when it calls
// this. It must not be used while others can still reach the resolver.
void res__badcache_destroy(dns_resolver_t *res) {
    flushall(res);
}

// ---- Disabled algorithms ----

namespace {

void free_algorithm(void *node, void *arg) {
    auto *algorithms = static_cast<unsigned char *>(node);
    auto *mctx = static_cast<omu_mem_t *>(arg);
    // The first byte of a bitmap holds the size of its block, so the tree can free it without
    // knowing the size from elsewhere.
    omu_mem_put(mctx, algorithms, *algorithms);
}

}  // namespace

void dns_resolver_reset_algorithms(dns_resolver_t *resolver) {
    REQUIRE(VALID_RESOLVER(resolver));
    if (resolver->algorithms != nullptr) dns_rbt_destroy(&resolver->algorithms);
}

// Adds one algorithm to the bitmap stored at this name. Byte 0 is the block's length in bytes, and
// algorithm n is bit n % 8 of byte n / 8 + 1. The highest number, 255, needs 33 bytes, which still
// fits the length byte.
omu_result_t dns_resolver_disable_algorithm(dns_resolver_t *resolver, const dns_name_t *name,
                                            unsigned int alg) {
    REQUIRE(VALID_RESOLVER(resolver));
    if (alg > 255) return OMU_R_RANGE;
    if (resolver->algorithms == nullptr) {
        omu_result_t result =
            dns_rbt_create(resolver->mctx, free_algorithm, resolver->mctx, &resolver->algorithms);
        if (result != OMU_R_SUCCESS) return result;
    }
    dns_rbtnode_t *node = nullptr;
    omu_result_t result = dns_rbt_addnode(resolver->algorithms, name, &node);
    // An existing node is no failure: its bitmap is extended, so several algorithms can be
    // disabled for one name by repeated calls.
    if (result != OMU_R_SUCCESS && result != OMU_R_EXISTS) return result;
    unsigned int len = alg / 8 + 2;
    unsigned char mask = static_cast<unsigned char>(1U << (alg % 8));
    auto *algorithms = static_cast<unsigned char *>(node->data.load());
    // The block is only as long as its highest algorithm needs. After algorithm 5 it has 2 bytes;
    // algorithm 13 needs 13 / 8 + 2 = 3, so a longer copy is made and mask 0x20 is set in byte 2.
    if (algorithms == nullptr || len > *algorithms) {
        auto *tmp = static_cast<unsigned char *>(omu_mem_get(resolver->mctx, len));
        if (tmp == nullptr) return OMU_R_NOMEMORY;
        memset(tmp, 0, len);
        // This copies the old length byte as well, so the new length must be written afterwards.
        if (algorithms != nullptr) memcpy(tmp, algorithms, *algorithms);
        tmp[len - 1] |= mask;
        *tmp = static_cast<unsigned char>(len);
        // The node gets the new block before the old one is freed, so it never points at released
        // memory.
        node->data.store(tmp);
        if (algorithms != nullptr) omu_mem_put(resolver->mctx, algorithms, *algorithms);
    } else {
        algorithms[len - 1] |= mask;
    }
    return OMU_R_SUCCESS;
}

omu_boolean_t dns_resolver_algorithm_supported(dns_resolver_t *resolver, const dns_name_t *name,
                                               unsigned int alg) {
    REQUIRE(VALID_RESOLVER(resolver));
    if (resolver->algorithms != nullptr && alg <= 255) {
        void *data = nullptr;
        omu_result_t result = dns_rbt_findname(resolver->algorithms, name, 0, nullptr, &data);
        // A partial match means that an entry for a parent name was found, so disabling an
        // algorithm for a name also covers the names below it. Only the one bitmap found is read;
        // those of names higher up are not merged in.
        if (result == OMU_R_SUCCESS || result == DNS_R_PARTIALMATCH) {
            auto *algorithms = static_cast<unsigned char *>(data);
            unsigned int len = alg / 8 + 2;
            unsigned char mask = static_cast<unsigned char>(1U << (alg % 8));
            // A bitmap too short to hold the bit means that the algorithm is not disabled there,
            // and the length test also keeps the read inside the block. The answer then comes from
            // the crypto library's own list.
            if (len <= *algorithms && (algorithms[len - 1] & mask) != 0) return false;
        }
    }
    return dst_algorithm_supported(alg);
}

omu_boolean_t dns_resolver_digest_supported(dns_resolver_t *resolver, unsigned int digest) {
    (void)resolver;
    // Digests cannot be disabled per resolver, so the answer is the same for each of them.
    return dns_ds_digest_supported(digest);
}

// ---- Must-be-secure names ----

namespace {

// The tree stores pointers, so the two possible values live here for the whole run and the nodes
// point at them. That is why the tree is created without a function to free its data.
const omu_boolean_t yes = true, no = false;

}  // namespace

void dns_resolver_resetmustbesecure(dns_resolver_t *resolver) {
    REQUIRE(VALID_RESOLVER(resolver));
    if (resolver->mustbesecure != nullptr) dns_rbt_destroy(&resolver->mustbesecure);
}

omu_result_t dns_resolver_setmustbesecure(dns_resolver_t *resolver, const dns_name_t *name,
                                          omu_boolean_t value) {
    REQUIRE(VALID_RESOLVER(resolver));
    if (resolver->mustbesecure == nullptr) {
        omu_result_t result =
            dns_rbt_create(resolver->mctx, nullptr, nullptr, &resolver->mustbesecure);
        if (result != OMU_R_SUCCESS) return result;
    }
    return dns_rbt_addname(resolver->mustbesecure, name,
                           const_cast<omu_boolean_t *>(value ? &yes : &no));
}

// The closest entry at or above the name decides. With true set for a domain and false for one of
// its subdomains, names under the subdomain give false. Without a matching entry the answer is
// false.
omu_boolean_t dns_resolver_getmustbesecure(dns_resolver_t *resolver, const dns_name_t *name) {
    REQUIRE(VALID_RESOLVER(resolver));
    if (resolver->mustbesecure == nullptr) return false;
    void *data = nullptr;
    omu_result_t result = dns_rbt_findname(resolver->mustbesecure, name, 0, nullptr, &data);
    if (result == OMU_R_SUCCESS || result == DNS_R_PARTIALMATCH)
        return *static_cast<omu_boolean_t *>(data);
    return false;
}
