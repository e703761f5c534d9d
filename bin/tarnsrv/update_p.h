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

// One per update or forwarded update. `ev_arg` holds a counted reference
// to the client; `zone` the reference taken when the zone was found;
// `answer` the primary's response to a forwarded update, owned by the
// event until it has been relayed.
struct update_event_t {
    omu_event_t common;  // the event header: the zone's task, then the client's
    dns_zone_t *zone;
    omu_result_t result;
    dns_message_t *answer;
};

// Counts one server statistic, and the zone's when a zone is given and it
// keeps request statistics (defined with update processing).
void inc_stats(dns_zone_t *zone, omu_statscounter_t counter);

// Queues the forwarding of the client's update to the zone's primaries on
// the zone's task; success or "out of memory".
[[nodiscard]] omu_result_t send_forward_event(ns_client_t *client, dns_zone_t *zone);
