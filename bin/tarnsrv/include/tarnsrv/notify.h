// Incoming NOTIFY requests: checked and handed to the zone they name.
#pragma once

#include <tarnsrv/types.h>

// Handles the client's request message (opcode NOTIFY) and answers it.
void ns_notify_start(ns_client_t *client);
