// The search list of a "skiff" statement and the walk over the candidate
// names of one relative name, in the manner of a stub resolver's search
// list with its ndots threshold.
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/result.h>

#include <new>

#include "skiffd_p.h"

// Keeps a reference-counted list of suffixes and walks the candidates built from one asked name. A
// walk starts with ns_skiffsearchctx_init(), which already stands on the first candidate; the
// caller then alternates ns_skiffsearchctx_current(), which builds the name, with
// ns_skiffsearchctx_next(), until that reports no more. The position is held in searchname and
// doneexact together, and at_exact() interprets them for both functions. The walk borrows the list
// and the asked name without taking a reference, so both must outlive it.
omu_result_t ns_skiffsearchlist_create(omu_mem_t *mctx, ns_skiffsearchlist_t **listp) {
    REQUIRE(mctx != nullptr);
    REQUIRE(listp != nullptr && *listp == nullptr);
    void *mem = omu_mem_get(mctx, sizeof(ns_skiffsearchlist_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    auto *list = new (mem) ns_skiffsearchlist_t;
    omu_result_t result = omu_mutex_init(&list->lock);
    // No reference to the memory context has been taken yet, so returning the block is all the
    // cleanup needed.
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(mctx, mem, sizeof(ns_skiffsearchlist_t));
        return result;
    }
    list->mctx = nullptr;
    omu_mem_attach(mctx, &list->mctx);
    list->refs = 1;
    OMU_LIST_INIT(list->names);
    list->magic = NS_SKIFFSEARCHLIST_MAGIC;
    *listp = list;
    return OMU_R_SUCCESS;
}

void ns_skiffsearchlist_attach(ns_skiffsearchlist_t *source, ns_skiffsearchlist_t **target) {
    REQUIRE(NS_SKIFFSEARCHLIST_VALID(source));
    REQUIRE(target != nullptr && *target == nullptr);
    LOCK(&source->lock);
    INSIST(source->refs > 0);
    source->refs++;
    // Catches the counter wrapping round to zero.
    INSIST(source->refs != 0);
    UNLOCK(&source->lock);
    *target = source;
}

void ns_skiffsearchlist_detach(ns_skiffsearchlist_t **listp) {
    REQUIRE(listp != nullptr);
    ns_skiffsearchlist_t *list = *listp;
    REQUIRE(NS_SKIFFSEARCHLIST_VALID(list));
    *listp = nullptr;
    LOCK(&list->lock);
    INSIST(list->refs > 0);
    // The new count is kept in a local because after the unlock another holder may drop the last
    // reference and free the list.
    unsigned int refs = --list->refs;
    UNLOCK(&list->lock);
    if (refs != 0) return;
    while (!OMU_LIST_EMPTY(list->names)) {
        dns_name_t *name = OMU_LIST_HEAD(list->names);
        OMU_LIST_UNLINK(list->names, name, link);
        dns_name_free(name, list->mctx);
        omu_mem_put(list->mctx, name, sizeof(dns_name_t));
    }
    DESTROYLOCK(&list->lock);
    list->magic = 0;
    // The context pointer is saved because the list that holds it is about to be freed, and its
    // reference is dropped last because the free still needs it.
    omu_mem_t *mctx = list->mctx;
    list->~ns_skiffsearchlist_t();
    omu_mem_put(mctx, list, sizeof(ns_skiffsearchlist_t));
    omu_mem_detach(&mctx);
}

// Stores its own copy of name at the tail; duplicates are kept. The lock guards only refs, so
// appending must not overlap a walk or another append.
omu_result_t ns_skiffsearchlist_append(ns_skiffsearchlist_t *list, const dns_name_t *name) {
    REQUIRE(NS_SKIFFSEARCHLIST_VALID(list));
    void *mem = omu_mem_get(list->mctx, sizeof(dns_name_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    auto *copy = static_cast<dns_name_t *>(mem);
    dns_name_init(copy, nullptr);
    omu_result_t result = dns_name_dup(name, list->mctx, copy);
    if (result != OMU_R_SUCCESS) {
        omu_mem_put(list->mctx, mem, sizeof(dns_name_t));
        return result;
    }
    OMU_LIST_APPEND(list->names, copy, link);
    return OMU_R_SUCCESS;
}

void ns_skiffsearchctx_init(ns_skiffsearchctx_t *sctx, ns_skiffsearchlist_t *list,
                            const dns_name_t *name, unsigned int ndots) {
    REQUIRE(sctx != nullptr);
    REQUIRE(name != nullptr);
    sctx->relname = name;
    sctx->searchname = nullptr;
    sctx->doneexact = OMU_FALSE;
    sctx->exactfirst = OMU_FALSE;
    sctx->ndots = ndots;
    // An absolute name, or the lack of a list, leaves the asked name as the sole candidate.
    if (dns_name_isabsolute(name) || list == nullptr) {
        sctx->list = nullptr;
        return;
    }
    sctx->list = list;
    sctx->searchname = OMU_LIST_HEAD(list->names);
    // A relative name counts its own labels: a.b has 2.
    if (dns_name_countlabels(name) > ndots) sctx->exactfirst = OMU_TRUE;
}

void ns_skiffsearchctx_first(ns_skiffsearchctx_t *sctx) {
    REQUIRE(sctx != nullptr);
}

namespace {

// Whether the current candidate is the asked name made absolute.
bool at_exact(const ns_skiffsearchctx_t *sctx) {
    // An empty list, or one walked to its end, has a null searchname and so also means the exact
    // name.
    return sctx->list == nullptr || sctx->searchname == nullptr ||
           (sctx->exactfirst && !sctx->doneexact);
}

}  // namespace

omu_result_t ns_skiffsearchctx_next(ns_skiffsearchctx_t *sctx) {
    REQUIRE(sctx != nullptr);
    if (sctx->list == nullptr) return OMU_R_NOMORE;
    // With suffixes x and y and ndots 1, "a.b" gives a.b, a.b.x, a.b.y, whereas "a" gives a.x,
    // a.y, a. Leaving the exact name thus continues with the first suffix only when it came first.
    if (at_exact(sctx)) {
        sctx->doneexact = OMU_TRUE;
        if (sctx->exactfirst && sctx->searchname != nullptr) return OMU_R_SUCCESS;
        return OMU_R_NOMORE;
    }
    sctx->searchname = OMU_LIST_NEXT(sctx->searchname, link);
    if (sctx->searchname != nullptr) return OMU_R_SUCCESS;
    // The suffixes have run out: the exact name is still due unless it was offered at the start.
    return sctx->doneexact ? OMU_R_NOMORE : OMU_R_SUCCESS;
}

// Does not move the walk, so after a name that is too long the caller can still go on to the next
// candidate.
omu_result_t ns_skiffsearchctx_current(ns_skiffsearchctx_t *sctx, dns_name_t *absname) {
    REQUIRE(sctx != nullptr);
    REQUIRE(absname != nullptr);
    if (at_exact(sctx)) {
        if (dns_name_isabsolute(sctx->relname))
            return dns_name_concatenate(sctx->relname, nullptr, absname, nullptr);
        return dns_name_concatenate(sctx->relname, dns_rootname, absname, nullptr);
    }
    return dns_name_concatenate(sctx->relname, sctx->searchname, absname, nullptr);
}
