// The statistics file and channel. Until they land here no listener is
// opened and no dump is written.
#include <omu/util.h>

#include <tarnsrv/statschannel.h>

omu_result_t ns_stats_dump(ns_server_t *server, FILE *fp) {
    OMU_UNUSED(server);
    OMU_UNUSED(fp);
    return OMU_R_NOTIMPLEMENTED;
}

omu_result_t ns_statschannels_configure(ns_server_t *server, const cfg_obj_t *config,
                                        cfg_aclconfctx_t *aclconfctx) {
    OMU_UNUSED(server);
    OMU_UNUSED(config);
    OMU_UNUSED(aclconfctx);
    return OMU_R_SUCCESS;
}

void ns_statschannels_shutdown(ns_server_t *server) { OMU_UNUSED(server); }
