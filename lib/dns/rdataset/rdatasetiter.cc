// The rdataset iterator wrapper: checks the handles and dispatches to the
// database's methods.
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <omu/assertions.h>

// Iterators carry their own method table, so these functions keep no state: each validates its
// handles, then makes one indirect call, and first and next return its result unchanged.
void dns_rdatasetiter_destroy(dns_rdatasetiter_t **iteratorp) {
    REQUIRE(iteratorp != nullptr);
    REQUIRE(DNS_RDATASETITER_VALID(*iteratorp));
    ((*iteratorp)->methods->destroy)(iteratorp);
    // The method receives the caller's pointer by address and must null it.
    ENSURE(*iteratorp == nullptr);
}

omu_result_t dns_rdatasetiter_first(dns_rdatasetiter_t *iterator) {
    REQUIRE(DNS_RDATASETITER_VALID(iterator));
    return (iterator->methods->first)(iterator);
}

omu_result_t dns_rdatasetiter_next(dns_rdatasetiter_t *iterator) {
    REQUIRE(DNS_RDATASETITER_VALID(iterator));
    return (iterator->methods->next)(iterator);
}

void dns_rdatasetiter_current(dns_rdatasetiter_t *iterator, dns_rdataset_t *rdataset) {
    REQUIRE(DNS_RDATASETITER_VALID(iterator));
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    // Only an unbound set is accepted, since overwriting a bound one would lose its hold on its
    // backing store.
    REQUIRE(rdataset->methods == nullptr);
    (iterator->methods->current)(iterator, rdataset);
}
