// Incoming zone transfers: one context per transfer, which connects to a
// primary over TCP, asks for the zone's SOA, an IXFR or an AXFR, checks and
// applies the answer stream and reports one result to the zone.
#pragma once

#include <dns/name.h>
#include <dns/rdatatype.h>
#include <dns/tsig.h>
#include <dns/zone.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omu/socket.h>
#include <omu/task.h>
#include <omu/timer.h>

typedef struct dns_xfrin_ctx dns_xfrin_ctx_t;

// The zone's completion callback, called once on the zone's task with the
// transfer's result: success; DNS_R_UPTODATE when the primary has nothing
// newer; DNS_R_BADIXFR when an incremental answer had begun to be applied
// and the transfer then failed; otherwise the failure.
typedef void (*dns_xfrindone_t)(dns_zone_t *zone, omu_result_t result);

// Starts a transfer of `xfrtype` (dns_rdatatype_soa: SOA query then AXFR,
// dns_rdatatype_ixfr, dns_rdatatype_axfr) of the zone from `masteraddr`,
// connecting from `sourceaddr` (same family; its port is ignored), signed
// with `tsigkey` when given. Every event runs on `task`. On success *xfrp
// (null before) holds one reference and `done` will be called once.
// Results: success, OMU_R_NOMEMORY, and the timer's and the socket layer's
// failures (the context has then already ended and freed itself).
[[nodiscard]] omu_result_t dns_xfrin_create2(dns_zone_t *zone, dns_rdatatype_t xfrtype,
                                             const omu_sockaddr_t *masteraddr,
                                             const omu_sockaddr_t *sourceaddr,
                                             dns_tsigkey_t *tsigkey, omu_mem_t *mctx,
                                             omu_timermgr_t *timermgr, omu_socketmgr_t *socketmgr,
                                             omu_task_t *task, dns_xfrindone_t done,
                                             dns_xfrin_ctx_t **xfrp);

// As dns_xfrin_create2, from the zone's transfer source of the primary's
// family.
[[nodiscard]] omu_result_t dns_xfrin_create(dns_zone_t *zone, dns_rdatatype_t xfrtype,
                                            const omu_sockaddr_t *masteraddr,
                                            dns_tsigkey_t *tsigkey, omu_mem_t *mctx,
                                            omu_timermgr_t *timermgr, omu_socketmgr_t *socketmgr,
                                            omu_task_t *task, dns_xfrindone_t done,
                                            dns_xfrin_ctx_t **xfrp);

// Ends a running transfer with "operation canceled" ("shut down"); an ended
// one is left alone. Call on the transfer's task.
void dns_xfrin_shutdown(dns_xfrin_ctx_t *xfr);

void dns_xfrin_attach(dns_xfrin_ctx_t *source, dns_xfrin_ctx_t **target);
// Drops the reference in *xfrp and clears it; the context is freed once it
// has ended and its last socket event has arrived.
void dns_xfrin_detach(dns_xfrin_ctx_t **xfrp);
