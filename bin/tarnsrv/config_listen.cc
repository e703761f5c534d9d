// Listen-on lists from the "listen-on" and "listen-on-v6" statements.
#include <dns/acl.h>
#include <omu/assertions.h>
#include <omu/list.h>
#include <omucfg/aclconf.h>
#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/listenlist.h>

// Turns parsed listen-on statements into a list of listen elements, one per configured entry and
// in the same order. The list builder calls the element builder for each entry; that one settles
// the port first, then the address match list, and joins the two. A failing entry fails the whole
// list, so the caller gets a complete list or none.
omu_result_t ns_listenelt_fromconfig(const cfg_obj_t *listener, const cfg_obj_t *config,
                                     cfg_aclconfctx_t *actx, omu_mem_t *mctx,
                                     ns_listenelt_t **target) {
    REQUIRE(target != nullptr && *target == nullptr);
    const cfg_obj_t *portobj = cfg_tuple_get(listener, "port");
    in_port_t port;
    // An entry without a port of its own takes the global port when that is nonzero, else the port
    // the configuration gives.
    if (!cfg_obj_isuint32(portobj)) {
        if (ns_g_port != 0) {
            port = ns_g_port;
        } else {
            omu_result_t result = ns_config_getport(config, &port);
            if (result != OMU_R_SUCCESS) return result;
        }
    } else {
        // As for "port": 65535 is accepted, as on the command line.
        omu_uint32_t val = cfg_obj_asuint32(portobj);
        // Tested before the narrowing cast, which would turn 65536 into port 0.
        if (val > 65535u) {
            cfg_obj_log(portobj, ns_g_lctx, OMU_LOG_ERROR, "port value '%u' is out of range",
                        val);
            return OMU_R_RANGE;
        }
        port = static_cast<in_port_t>(val);
    }

    dns_acl_t *acl = nullptr;
    omu_result_t result = cfg_acl_fromconfig(cfg_tuple_get(listener, "acl"), config, ns_g_lctx,
                                             actx, mctx, 0, &acl);
    if (result != OMU_R_SUCCESS) return result;
    // The element takes over our reference to the list.
    result = ns_listenelt_create(mctx, port, acl, target);
    // Creation failed, so the reference was not taken over and is still ours to release.
    if (result != OMU_R_SUCCESS) dns_acl_detach(&acl);
    return result;
}

// A statement without entries yields an empty list and success.
omu_result_t ns_listenlist_fromconfig(const cfg_obj_t *listenlist, const cfg_obj_t *config,
                                      cfg_aclconfctx_t *actx, omu_mem_t *mctx,
                                      ns_listenlist_t **target) {
    REQUIRE(target != nullptr && *target == nullptr);
    ns_listenlist_t *dlist = nullptr;
    omu_result_t result = ns_listenlist_create(mctx, &dlist);
    if (result != OMU_R_SUCCESS) return result;
    for (const cfg_listelt_t *e = cfg_list_first(listenlist); e != nullptr;
         e = cfg_list_next(e)) {
        ns_listenelt_t *delt = nullptr;
        result = ns_listenelt_fromconfig(cfg_listelt_value(e), config, actx, mctx, &delt);
        if (result != OMU_R_SUCCESS) {
            ns_listenlist_detach(&dlist);
            return result;
        }
        OMU_LIST_APPEND(dlist->elts, delt, link);
    }
    *target = dlist;
    return OMU_R_SUCCESS;
}
