// Outgoing zone transfers (AXFR and IXFR) to secondaries.
#pragma once

#include <dns/types.h>

#include <tarnsrv/types.h>

// Serves the client's transfer request; `reqtype` is the question type,
// AXFR or IXFR. The client gets an answer stream or an error response.
void ns_xfr_start(ns_client_t *client, dns_rdatatype_t reqtype);
