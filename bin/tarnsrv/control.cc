// The control channel. Until its listeners land here the daemon opens none
// and runs no command: a "controls" statement is read and checked by the
// configuration load but binds nothing.
#include <new>

#include <omu/assertions.h>
#include <omu/mem.h>
#include <omu/util.h>

#include <tarnsrv/control.h>
#include <tarnsrv/server.h>

struct ns_controls {
    ns_server_t *server;
};

omu_result_t ns_controls_create(ns_server_t *server, ns_controls_t **ctrlsp) {
    REQUIRE(ctrlsp != nullptr && *ctrlsp == nullptr);
    void *mem = omu_mem_get(server->mctx, sizeof(ns_controls_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    *ctrlsp = new (mem) ns_controls_t{server};
    return OMU_R_SUCCESS;
}

void ns_controls_destroy(ns_controls_t **ctrlsp) {
    REQUIRE(ctrlsp != nullptr && *ctrlsp != nullptr);
    ns_controls_t *controls = *ctrlsp;
    *ctrlsp = nullptr;
    omu_mem_put(controls->server->mctx, controls, sizeof(*controls));
}

omu_result_t ns_controls_configure(ns_controls_t *controls, const cfg_obj_t *config,
                                   cfg_aclconfctx_t *aclconfctx) {
    OMU_UNUSED(controls);
    OMU_UNUSED(config);
    OMU_UNUSED(aclconfctx);
    return OMU_R_SUCCESS;
}

void ns_controls_shutdown(ns_controls_t *controls) { OMU_UNUSED(controls); }

omu_result_t ns_control_docommand(omucc_sexpr_t *message, omu_buffer_t *text) {
    OMU_UNUSED(message);
    OMU_UNUSED(text);
    return OMU_R_NOTIMPLEMENTED;
}
