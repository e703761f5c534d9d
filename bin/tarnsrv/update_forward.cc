// Forwarding of updates from a secondary zone to its primaries. Until it
// lands here an update for a secondary cannot be forwarded: the caller
// answers the failure.
#include <omu/util.h>

#include "update_p.h"

omu_result_t send_forward_event(ns_client_t *client, dns_zone_t *zone) {
    OMU_UNUSED(client);
    OMU_UNUSED(zone);
    return OMU_R_NOTIMPLEMENTED;
}
