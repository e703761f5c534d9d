// Asynchronous name lookup through a view: what the view knows, else one
// resolver fetch, following CNAME and DNAME aliases for a bounded number
// of passes, ended by one lookup-done event on the caller's task.
#pragma once

#include <dns/name.h>
#include <dns/types.h>
#include <omu/event.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/task.h>
#include <omu/types.h>

typedef struct dns_lookup dns_lookup_t;

// The lookup ended (its done event).
inline constexpr omu_eventtype_t DNS_EVENT_LOOKUPDONE = 0x4001e;

// Passes of one lookup (first search, each alias restart and each fetch
// completion count one); past it the lookup ends with OMU_R_QUOTA.
inline constexpr unsigned int DNS_LOOKUP_MAXRESTARTS = 16;

// The done event; the receiver frees it with omu_event_free, which
// releases everything it holds.
typedef struct dns_lookupevent {
    struct omu_event common;      // type DNS_EVENT_LOOKUPDONE, sender the lookup
    omu_result_t result;          // the outcome
    dns_name_t *name;             // on success the final name (after aliases), else null
    dns_rdataset_t *rdataset;     // on success the answer, when there is one, else null
    dns_rdataset_t *sigrdataset;  // its signatures, or null
    dns_db_t *db;                 // the database the answer came from (attached), or null
    dns_dbnode_t *node;           // its node (attached), or null
    // Whether every alias set followed on the way (CNAME and DNAME) had
    // the trust "secure"; true when none was followed. An answer is only
    // as trustworthy as the chain that led to it.
    bool aliases_secure;
} dns_lookupevent_t;

// Starts the lookup of name/type in view (frozen, with a resolver for
// names it does not know) and runs its first pass at once: the done event
// (action, arg) may already be queued to task on return. Results: success,
// OMU_R_NOMEMORY, the lock's or the name copy's failure.
[[nodiscard]] omu_result_t dns_lookup_create(omu_mem_t *mctx, const dns_name_t *name,
                                             dns_rdatatype_t type, dns_view_t *view,
                                             unsigned int options, omu_task_t *task,
                                             omu_taskaction_t action, void *arg,
                                             dns_lookup_t **lookupp);
// Ends a lookup waiting for a fetch with OMU_R_CANCELED; otherwise only
// marks it. Twice does nothing.
void dns_lookup_cancel(dns_lookup_t *lookup);
// Frees the lookup once its done event was sent; clears *lookupp.
void dns_lookup_destroy(dns_lookup_t **lookupp);
