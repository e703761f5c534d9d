// The database node iterator: walks the nodes of a database in DNSSEC
// order through the implementation's table of nine operations; these are
// the wrappers that check their arguments and dispatch.
#pragma once

#include <dns/name.h>
#include <dns/types.h>
#include <omu/result.h>
#include <omu/types.h>
#include <omu/util.h>

inline constexpr uint32_t DNS_DBITERATOR_MAGIC = OMU_MAGIC('D', 'N', 'S', 'I');
#define DNS_DBITERATOR_VALID(i) OMU_MAGIC_VALID(i, DNS_DBITERATOR_MAGIC)

typedef struct dns_dbiteratormethods dns_dbiteratormethods_t;

struct dns_dbiteratormethods {
    // Releases the iterator and its hold on the database; clears *iteratorp.
    void (*destroy)(dns_dbiterator_t **iteratorp);
    omu_result_t (*first)(dns_dbiterator_t *iterator);
    omu_result_t (*last)(dns_dbiterator_t *iterator);
    omu_result_t (*seek)(dns_dbiterator_t *iterator, const dns_name_t *name);
    omu_result_t (*prev)(dns_dbiterator_t *iterator);
    omu_result_t (*next)(dns_dbiterator_t *iterator);
    omu_result_t (*current)(dns_dbiterator_t *iterator, dns_dbnode_t **nodep, dns_name_t *name);
    omu_result_t (*pause)(dns_dbiterator_t *iterator);
    omu_result_t (*origin)(dns_dbiterator_t *iterator, dns_name_t *name);
};

// The common part that begins every node iterator.
struct dns_dbiterator {
    unsigned int magic;                // DNS_DBITERATOR_MAGIC while valid
    dns_dbiteratormethods_t *methods;  // the implementation's table
    dns_db_t *db;                      // the database, attached by the iterator
    omu_boolean_t relative_names;      // names come relative to the position's origin
    omu_boolean_t cleaning;            // expire stale data and drop emptied nodes on the way
};

// Every function asserts a valid iterator; the moves return "success",
// "no more" at either end, or the implementation's failure.
void dns_dbiterator_destroy(dns_dbiterator_t **iteratorp);
[[nodiscard]] omu_result_t dns_dbiterator_first(dns_dbiterator_t *iterator);
[[nodiscard]] omu_result_t dns_dbiterator_last(dns_dbiterator_t *iterator);
// To the node of exactly name: "success", "not found".
[[nodiscard]] omu_result_t dns_dbiterator_seek(dns_dbiterator_t *iterator, const dns_name_t *name);
[[nodiscard]] omu_result_t dns_dbiterator_prev(dns_dbiterator_t *iterator);
[[nodiscard]] omu_result_t dns_dbiterator_next(dns_dbiterator_t *iterator);
// A new reference to the current node in *nodep (null before) and, when
// name (with a buffer) is given, its name; "new origin" instead of success
// when names are relative and the origin changed with the last move.
[[nodiscard]] omu_result_t dns_dbiterator_current(dns_dbiterator_t *iterator, dns_dbnode_t **nodep,
                                                  dns_name_t *name);
// Gives up the locks held between moves.
[[nodiscard]] omu_result_t dns_dbiterator_pause(dns_dbiterator_t *iterator);
// The origin of the current position (relative-name iterators only).
[[nodiscard]] omu_result_t dns_dbiterator_origin(dns_dbiterator_t *iterator, dns_name_t *name);
void dns_dbiterator_setcleanmode(dns_dbiterator_t *iterator, omu_boolean_t mode);
