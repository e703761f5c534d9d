// The forwarding table: a name tree of forwarder entries, each owning
// copies of its server addresses, behind a read-write lock.
#include <dns/forward.h>
#include <dns/rbt.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/rwlock.h>

#include <atomic>
#include <new>

// Maps domains to the servers and policy for forwarding queries beneath them. dns_fwdtable_add
// builds a complete entry outside the lock and hands it to the tree, which from then on owns it
// and frees it through auto_detach. Lookups return the entry of the closest enclosing domain as a
// pointer into the tree, not a copy, so it lasts only until that name is deleted or the table is
// destroyed. The entry count changes together with the tree and lets a lookup skip the lock when
// nothing is configured.
struct dns_fwdtable {
    unsigned int magic;   // DNS_FWDTABLE_MAGIC while valid
    omu_mem_t *mctx;      // the table's context, referenced
    omu_rwlock_t rwlock;  // guards the tree
    dns_rbt_t *table;     // domain -> dns_forwarders_t *
    // Entries in the tree, changed under the write lock. Every new fetch
    // looks here and most views forward nothing: an empty table is
    // answered without the shared lock.
    std::atomic<unsigned int> entries;
};

namespace {

// Also used on half-built entries in dns_fwdtable_add, so the address list must be initialised
// before anything there can fail.
void freeentry(omu_mem_t *mctx, dns_forwarders_t *fwd) {
    while (omu_sockaddr_t *sa = OMU_LIST_HEAD(fwd->addrs)) {
        OMU_LIST_UNLINK(fwd->addrs, sa, link);
        omu_mem_put(mctx, sa, sizeof(*sa));
    }
    omu_mem_put(mctx, fwd, sizeof(*fwd));
}

// The tree's callback for data it drops. It reads the context from the table, which therefore has
// to stay attached as long as the tree holds entries.
void auto_detach(void *data, void *arg) {
    auto *fwdtable = static_cast<dns_fwdtable_t *>(arg);
    freeentry(fwdtable->mctx, static_cast<dns_forwarders_t *>(data));
}

}  // namespace

omu_result_t dns_fwdtable_create(omu_mem_t *mctx, dns_fwdtable_t **fwdtablep) {
    REQUIRE(fwdtablep != nullptr && *fwdtablep == nullptr);
    auto *fwdtable = static_cast<dns_fwdtable_t *>(omu_mem_get(mctx, sizeof(dns_fwdtable_t)));
    if (fwdtable == nullptr) return OMU_R_NOMEMORY;
    fwdtable->table = nullptr;
    // The block comes from the allocator as raw memory, so the atomic has to be constructed in
    // place before use.
    new (&fwdtable->entries) std::atomic<unsigned int>(0);
    omu_result_t result = dns_rbt_create(mctx, auto_detach, fwdtable, &fwdtable->table);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(mctx, fwdtable, sizeof(*fwdtable));
        return result;
    }
    result = omu_rwlock_init(&fwdtable->rwlock, 0, 0);
    if (result != OMU_R_SUCCESS) {
        // The table's context is not set yet, but the tree is still empty and has no data to pass
        // to auto_detach.
        dns_rbt_destroy(&fwdtable->table);
        omu_mem_put(mctx, fwdtable, sizeof(*fwdtable));
        return result;
    }
    fwdtable->mctx = nullptr;
    omu_mem_attach(mctx, &fwdtable->mctx);
    fwdtable->magic = DNS_FWDTABLE_MAGIC;
    *fwdtablep = fwdtable;
    return OMU_R_SUCCESS;
}

omu_result_t dns_fwdtable_add(dns_fwdtable_t *fwdtable, const dns_name_t *name,
                              omu_sockaddrlist_t *addrs, dns_fwdpolicy_t fwdpolicy) {
    REQUIRE(DNS_FWDTABLE_VALID(fwdtable));
    REQUIRE(addrs != nullptr);
    auto *fwd = static_cast<dns_forwarders_t *>(omu_mem_get(fwdtable->mctx, sizeof(dns_forwarders_t)));
    if (fwd == nullptr) return OMU_R_NOMEMORY;
    OMU_LIST_INIT(fwd->addrs);
    fwd->fwdpolicy = fwdpolicy;
    for (omu_sockaddr_t *sa = OMU_LIST_HEAD(*addrs); sa != nullptr; sa = OMU_LIST_NEXT(sa, link)) {
        auto *copy = static_cast<omu_sockaddr_t *>(omu_mem_get(fwdtable->mctx, sizeof(omu_sockaddr_t)));
        if (copy == nullptr) {
            freeentry(fwdtable->mctx, fwd);
            return OMU_R_NOMEMORY;
        }
        *copy = *sa;
        // The assignment above also copied the links to the source's neighbours; they must be
        // reset before the copy can join another list.
        OMU_LINK_INIT(copy, link);
        OMU_LIST_APPEND(fwd->addrs, copy, link);
    }
    RWLOCK(&fwdtable->rwlock, omu_rwlocktype_write);
    omu_result_t result = dns_rbt_addname(fwdtable->table, name, fwd);
    // Counted only when the tree accepted the entry. If it refuses, ownership stays here and the
    // entry is freed after the lock is released.
    if (result == OMU_R_SUCCESS) fwdtable->entries.fetch_add(1, std::memory_order_release);
    RWUNLOCK(&fwdtable->rwlock, omu_rwlocktype_write);
    if (result != OMU_R_SUCCESS) freeentry(fwdtable->mctx, fwd);
    return result;
}

omu_result_t dns_fwdtable_delete(dns_fwdtable_t *fwdtable, const dns_name_t *name) {
    REQUIRE(DNS_FWDTABLE_VALID(fwdtable));
    RWLOCK(&fwdtable->rwlock, omu_rwlocktype_write);
    // Passing false removes this name alone and not the names beneath it, which is why the count
    // drops by exactly one.
    omu_result_t result = dns_rbt_deletename(fwdtable->table, name, false);
    if (result == OMU_R_SUCCESS) fwdtable->entries.fetch_sub(1, std::memory_order_release);
    RWUNLOCK(&fwdtable->rwlock, omu_rwlocktype_write);
    if (result == DNS_R_PARTIALMATCH) result = OMU_R_NOTFOUND;
    return result;
}

omu_result_t dns_fwdtable_find(dns_fwdtable_t *fwdtable, const dns_name_t *name,
                               dns_forwarders_t **forwardersp) {
    return dns_fwdtable_find2(fwdtable, name, nullptr, forwardersp);
}

// On any result but success *forwardersp is left as it was. The found name may be null, as
// dns_fwdtable_find passes it.
omu_result_t dns_fwdtable_find2(dns_fwdtable_t *fwdtable, const dns_name_t *name,
                                dns_name_t *foundname, dns_forwarders_t **forwardersp) {
    REQUIRE(DNS_FWDTABLE_VALID(fwdtable));
    REQUIRE(forwardersp != nullptr);
    // A lookup racing with the first add may still see zero; it then answers as if it had run
    // before that add.
    if (fwdtable->entries.load(std::memory_order_acquire) == 0) return OMU_R_NOTFOUND;
    void *data = nullptr;
    RWLOCK(&fwdtable->rwlock, omu_rwlocktype_read);
    omu_result_t result = dns_rbt_findname(fwdtable->table, name, 0, foundname, &data);
    RWUNLOCK(&fwdtable->rwlock, omu_rwlocktype_read);
    if (result == DNS_R_PARTIALMATCH) result = OMU_R_SUCCESS;
    if (result == OMU_R_SUCCESS) *forwardersp = static_cast<dns_forwarders_t *>(data);
    return result;
}

void dns_fwdtable_destroy(dns_fwdtable_t **fwdtablep) {
    REQUIRE(fwdtablep != nullptr && DNS_FWDTABLE_VALID(*fwdtablep));
    dns_fwdtable_t *fwdtable = *fwdtablep;
    *fwdtablep = nullptr;
    // The tree goes first, since auto_detach still needs the table's context. No lock is taken, so
    // the caller must be the last user.
    dns_rbt_destroy(&fwdtable->table);
    omu_rwlock_destroy(&fwdtable->rwlock);
    fwdtable->magic = 0;
    omu_mem_putanddetach(&fwdtable->mctx, fwdtable, sizeof(*fwdtable));
}
