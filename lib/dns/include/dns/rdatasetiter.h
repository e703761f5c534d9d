// The rdataset iterator: walks the rdatasets of one database node as seen
// in one version at one time. Databases make them (dns_db_allrdatasets);
// this is the thin wrapper that dispatches to the database's methods.
#pragma once

#include <dns/types.h>
#include <omu/result.h>
#include <omu/time.h>
#include <omu/types.h>
#include <omu/util.h>

typedef struct dns_rdatasetitermethods dns_rdatasetitermethods_t;

inline constexpr uint32_t DNS_RDATASETITER_MAGIC = OMU_MAGIC('D', 'N', 'S', 'i');
#define DNS_RDATASETITER_VALID(i) OMU_MAGIC_VALID(i, DNS_RDATASETITER_MAGIC)

struct dns_rdatasetitermethods {
    // Frees the iterator; must leave *iteratorp null.
    void (*destroy)(dns_rdatasetiter_t **iteratorp);
    // To the first / next rdataset: success or OMU_R_NOMORE.
    omu_result_t (*first)(dns_rdatasetiter_t *iterator);
    omu_result_t (*next)(dns_rdatasetiter_t *iterator);
    // Associates the unassociated rdataset with the current rdataset.
    void (*current)(dns_rdatasetiter_t *iterator, dns_rdataset_t *rdataset);
};

struct dns_rdatasetiter {
    uint32_t magic;                      // DNS_RDATASETITER_MAGIC while valid
    dns_rdatasetitermethods_t *methods;  // the database's implementation
    dns_db_t *db;                        // the database
    dns_dbnode_t *node;                  // the node walked
    dns_dbversion_t *version;            // the version seen
    omu_stdtime_t now;                   // time for TTL checks (seconds)
};

// Destroys the iterator and clears *iteratorp.
void dns_rdatasetiter_destroy(dns_rdatasetiter_t **iteratorp);

// Results: success, OMU_R_NOMORE at the end, the database's failures.
[[nodiscard]] omu_result_t dns_rdatasetiter_first(dns_rdatasetiter_t *iterator);
[[nodiscard]] omu_result_t dns_rdatasetiter_next(dns_rdatasetiter_t *iterator);

// Associates the valid, unassociated `rdataset` with the current rdataset.
void dns_rdatasetiter_current(dns_rdatasetiter_t *iterator, dns_rdataset_t *rdataset);
