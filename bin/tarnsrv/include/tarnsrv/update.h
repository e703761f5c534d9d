// Dynamic update requests: checked, applied on the zone's task and
// answered, or forwarded to the primary when the zone is a secondary.
#pragma once

#include <omu/types.h>

#include <tarnsrv/types.h>

// Handles the client's request message (opcode UPDATE) as an update;
// `sigresult` is the result of the request's signature check. The client
// always gets an answer or is dropped through its own paths.
void ns_update_start(ns_client_t *client, omu_result_t sigresult);
