// Outgoing zone transfers. Until they land here every AXFR and IXFR is
// answered "not implemented", as the daemon always has.
#include <dns/result.h>
#include <omu/util.h>

#include <tarnsrv/client.h>
#include <tarnsrv/xfrout.h>

void ns_xfr_start(ns_client_t *client, dns_rdatatype_t reqtype) {
    OMU_UNUSED(reqtype);
    ns_client_error(client, DNS_R_NOTIMP);
}
