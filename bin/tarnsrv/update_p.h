// What update processing and update forwarding share: the event that
// carries an update to the zone's task and back, and the counter helper.
#pragma once

#include <dns/types.h>
#include <omu/event.h>
#include <omu/stats.h>
#include <omu/types.h>
#include <tarnsrv/stats.h>
#include <tarnsrv/types.h>

typedef struct dns_zone dns_zone_t;

// Event types: to the zone's task, and back to the client's.
inline constexpr omu_eventtype_t DNS_EVENT_UPDATE = (4 << 16) + 4;
inline constexpr omu_eventtype_t DNS_EVENT_UPDATEDONE = (4 << 16) + 5;

// One per update or forwarded update. An update's event names its zone
// as the sender (the zone's task gathers a zone's queued updates into one
// group commit by it); `ev_arg` holds a counted reference to the client; `zone` the reference taken when the zone was found;
// `answer` the primary's response to a forwarded update, owned by the
// event until it has been relayed.
struct update_event_t {
    omu_event_t common;  // the event header: the zone's task, then the client's
    dns_zone_t *zone;
    omu_result_t result;
    dns_message_t *answer;
};

// Counts one server statistic, and the zone's when a zone is given and it
// keeps request statistics (defined with update processing). It lives in
// a namespace of its own because the zone layer exports a function of the
// same name and signature; the using-declaration keeps plain calls.
namespace ns_update {
void inc_stats(dns_zone_t *zone, omu_statscounter_t counter);
}
using ns_update::inc_stats;

// Queues the forwarding of the client's update to the zone's primaries on
// the zone's task; success or "out of memory".
[[nodiscard]] omu_result_t send_forward_event(ns_client_t *client, dns_zone_t *zone);

// ---- Shared by the update event's files (update.cc, update_sign.cc,
// update_private.cc). They live in a namespace of their own: the zone
// layer exports helpers of the same plain names. The change helpers
// (do_one_tuple, update_one_rr, increment_soa_serial) are the library's
// own, from <dns/diff.h>.

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>

namespace ns_update {

// One database record handed to a record action.
struct rr_t {
    omu_uint32_t ttl;
    dns_rdata_t rdata;
};

typedef omu_result_t (*rrset_func)(void *data, dns_rdataset_t *rrset);
typedef omu_result_t (*rr_func)(void *data, rr_t *rr);
typedef omu_boolean_t (*rr_predicate)(dns_rdata_t *update_rr, dns_rdata_t *db_rr);

// "updating zone 'NAME/CLASS': message" in category "update", when the
// level is logged; nothing without a client or a zone.
void update_log(ns_client_t *client, dns_zone_t *zone, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

[[nodiscard]] omu_result_t delete_if(rr_predicate predicate, dns_db_t *db, dns_dbversion_t *ver,
                                     dns_name_t *name, dns_rdatatype_t type, dns_rdatatype_t covers,
                                     dns_rdata_t *update_rr, dns_diff_t *diff);
[[nodiscard]] omu_result_t foreach_rrset(dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name,
                                         rrset_func action, void *action_data);
[[nodiscard]] omu_result_t foreach_rr(dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name,
                                      dns_rdatatype_t type, dns_rdatatype_t covers,
                                      rr_func rr_action, void *rr_action_data);
[[nodiscard]] omu_result_t rrset_exists(dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name,
                                        dns_rdatatype_t type, dns_rdatatype_t covers,
                                        omu_boolean_t *exists);
[[nodiscard]] omu_result_t rrset_visible(dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name,
                                         dns_rdatatype_t type, omu_boolean_t *visible);
[[nodiscard]] omu_result_t name_exists(dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name,
                                       omu_boolean_t *exists);
int temp_order(const void *av, const void *bv);

omu_boolean_t true_p(dns_rdata_t *update_rr, dns_rdata_t *db_rr);
omu_boolean_t rrsig_p(dns_rdata_t *update_rr, dns_rdata_t *db_rr);

// Answers the client's update request with the response code of result,
// repeating its zone section (update.cc); forwarding's failure path uses
// it too.
void respond(ns_client_t *client, omu_result_t result);

// Re-signing and chain upkeep of the write version (update_sign.cc).
[[nodiscard]] omu_result_t update_signatures(ns_client_t *client, dns_zone_t *zone, dns_db_t *db,
                                             dns_dbversion_t *oldver, dns_dbversion_t *newver,
                                             dns_diff_t *diff, omu_uint32_t sigvalidityinterval);

// Signing records and NSEC3 parameter changes (update_private.cc).
[[nodiscard]] omu_result_t check_dnssec(ns_client_t *client, dns_zone_t *zone, dns_db_t *db,
                                        dns_dbversion_t *ver, dns_diff_t *diff);
[[nodiscard]] omu_result_t rollback_private(dns_db_t *db, dns_rdatatype_t privatetype,
                                            dns_dbversion_t *ver, dns_diff_t *diff);
[[nodiscard]] omu_result_t add_signing_records(dns_db_t *db, dns_rdatatype_t privatetype,
                                               dns_dbversion_t *ver, dns_diff_t *diff);
[[nodiscard]] omu_result_t add_nsec3param_records(ns_client_t *client, dns_zone_t *zone,
                                                  dns_db_t *db, dns_dbversion_t *ver,
                                                  dns_diff_t *diff);
// Whether the zone must be re-signed; a failed chain query is a failure,
// never "unsigned".
[[nodiscard]] omu_result_t isdnssec(dns_db_t *db, dns_dbversion_t *ver, dns_rdatatype_t privatetype,
                                    omu_boolean_t *answer);

}  // namespace ns_update
