// Dynamic update requests. Until update processing lands here every
// UPDATE is answered "not implemented", as the daemon always has.
#include <dns/result.h>
#include <omu/util.h>

#include <tarnsrv/client.h>
#include <tarnsrv/update.h>

#include "update_p.h"

void ns_update_start(ns_client_t *client, omu_result_t sigresult) {
    OMU_UNUSED(sigresult);
    ns_client_error(client, DNS_R_NOTIMP);
}
