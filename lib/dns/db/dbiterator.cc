// The database node iterator's wrappers: check the iterator and the
// caller's arguments, then dispatch through the implementation's table.

#include <dns/dbiterator.h>
#include <omu/assertions.h>

// Guards the public entry points of a database node iterator and routes them to the implementation
// behind it. Nearly every call checks the iterator, then jumps through its methods table and hands
// back that function's result unchanged, so positions, ordering and end-of-data results belong to
// the implementation. Only the cleaning mode is handled here, as a plain field store.
#define VALID_DBITERATOR(i) DNS_DBITERATOR_VALID(i)

void dns_dbiterator_destroy(dns_dbiterator_t **iteratorp) {
    REQUIRE(iteratorp != nullptr && VALID_DBITERATOR(*iteratorp));
    (*iteratorp)->methods->destroy(iteratorp);
    // The implementation gets the pointer's address because it must also clear the caller's
    // pointer; this catches one that doesn't.
    ENSURE(*iteratorp == nullptr);
}

omu_result_t dns_dbiterator_first(dns_dbiterator_t *iterator) {
    REQUIRE(VALID_DBITERATOR(iterator));
    return iterator->methods->first(iterator);
}

omu_result_t dns_dbiterator_last(dns_dbiterator_t *iterator) {
    REQUIRE(VALID_DBITERATOR(iterator));
    return iterator->methods->last(iterator);
}

omu_result_t dns_dbiterator_seek(dns_dbiterator_t *iterator, const dns_name_t *name) {
    REQUIRE(VALID_DBITERATOR(iterator));
    return iterator->methods->seek(iterator, name);
}

omu_result_t dns_dbiterator_prev(dns_dbiterator_t *iterator) {
    REQUIRE(VALID_DBITERATOR(iterator));
    return iterator->methods->prev(iterator);
}

omu_result_t dns_dbiterator_next(dns_dbiterator_t *iterator) {
    REQUIRE(VALID_DBITERATOR(iterator));
    return iterator->methods->next(iterator);
}

omu_result_t dns_dbiterator_current(dns_dbiterator_t *iterator, dns_dbnode_t **nodep,
                                    dns_name_t *name) {
    REQUIRE(VALID_DBITERATOR(iterator));
    // An output pointer that already holds a node is refused, since overwriting it would lose that
    // reference.
    REQUIRE(nodep != nullptr && *nodep == nullptr);
    // The name is optional, but when given it needs its own buffer to receive the node's name.
    REQUIRE(name == nullptr || dns_name_hasbuffer(name));
    return iterator->methods->current(iterator, nodep, name);
}

omu_result_t dns_dbiterator_pause(dns_dbiterator_t *iterator) {
    REQUIRE(VALID_DBITERATOR(iterator));
    return iterator->methods->pause(iterator);
}

omu_result_t dns_dbiterator_origin(dns_dbiterator_t *iterator, dns_name_t *name) {
    REQUIRE(VALID_DBITERATOR(iterator));
    // An origin has meaning only when the iterator yields relative names.
    REQUIRE(iterator->relative_names);
    REQUIRE(dns_name_hasbuffer(name));
    return iterator->methods->origin(iterator, name);
}

void dns_dbiterator_setcleanmode(dns_dbiterator_t *iterator, omu_boolean_t mode) {
    REQUIRE(VALID_DBITERATOR(iterator));
    iterator->cleaning = mode;
}
