// The lightweight-resolver service. Until it lands here no listener is
// opened, and skiffd has no resolver-file configuration to fall back on.
#include <omu/util.h>

#include <tarnsrv/skiffd.h>

omu_result_t ns_skiffd_configure(omu_mem_t *mctx, const cfg_obj_t *config) {
    OMU_UNUSED(mctx);
    OMU_UNUSED(config);
    return OMU_R_SUCCESS;
}

void ns_skiffd_shutdown(void) {}

omu_result_t ns_skiffd_parseeresolvconf(omu_mem_t *mctx, cfg_parser_t *parser,
                                        cfg_obj_t **configp) {
    OMU_UNUSED(mctx);
    OMU_UNUSED(parser);
    OMU_UNUSED(configp);
    return OMU_R_NOTIMPLEMENTED;
}
