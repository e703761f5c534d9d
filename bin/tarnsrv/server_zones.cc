// Views and what their zone statements make: the empty view of a view
// statement, zone objects (kept from the previous load when the zone
// layer allows it), root hints, forwarders and dual-stack alternates.
#include <omu/assertions.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/sockaddr.h>
#include <omu/util.h>

#include <dns/forward.h>
#include <dns/resolver.h>
#include <dns/rootns.h>
#include <dns/view.h>
#include <dns/zone.h>

#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>
#include <tarnsrv/zoneconf.h>

#include <strings.h>

#include "cfgget_p.h"
#include "server_p.h"

namespace nsserver {

namespace {

// The port that addresses without their own take: the list's own when
// given, else the global one (or -p for the lightweight resolver).
omu_result_t default_port(const cfg_obj_t *config, const cfg_obj_t *portobj, in_port_t *portp) {
    in_port_t port = 0;
    omu_result_t result = ns_config_getport(config, &port);
    if (result != OMU_R_SUCCESS) {
        logit(OMU_LOG_ERROR, "%s: %s", "port", omu_result_totext(result));
        return result;
    }
    if (ns_g_skiffdonly && ns_g_port != 0) port = ns_g_port;
    if (portobj != nullptr && cfg_obj_isuint32(portobj)) {
        omu_uint32_t val = cfg_obj_asuint32(portobj);
        if (val > 65535U) {
            cfg_obj_log(portobj, ns_g_lctx, OMU_LOG_ERROR, "port '%u' out of range", val);
            return OMU_R_RANGE;
        }
        port = (in_port_t)val;
    }
    *portp = port;
    return OMU_R_SUCCESS;
}

}  // namespace

omu_result_t create_view(const cfg_obj_t *vconfig, dns_viewlist_t *viewlist, dns_view_t **viewp) {
    const char *viewname;
    dns_rdataclass_t viewclass;
    omu_result_t result;

    if (vconfig != nullptr) {
        viewname = cfg_obj_asstring(cfg_tuple_get(vconfig, "name"));
        result = ns_config_getclass(cfg_tuple_get(vconfig, "class"), rdclass_in,
                                    &viewclass);
        if (result != OMU_R_SUCCESS) return result;
    } else {
        viewname = "_default";
        viewclass = rdclass_in;
    }

    dns_view_t *view = nullptr;
    result = dns_viewlist_find(viewlist, viewname, viewclass, &view);
    if (result == OMU_R_SUCCESS) {
        dns_view_detach(&view);
        return OMU_R_EXISTS;
    }
    if (result != OMU_R_NOTFOUND) return result;

    result = dns_view_create(ns_g_mctx, viewclass, viewname, &view);
    if (result != OMU_R_SUCCESS) return result;
    OMU_LIST_APPEND(*viewlist, view, link);
    dns_view_attach(view, viewp);
    return OMU_R_SUCCESS;
}

omu_result_t configure_hints(dns_view_t *view, const char *filename) {
    dns_db_t *db = nullptr;
    omu_result_t result = dns_rootns_create(view->mctx, view->rdclass, filename, &db);
    if (result == OMU_R_SUCCESS) {
        dns_view_sethints(view, db);
        dns_db_detach(&db);
    }
    return result;
}

omu_result_t configure_forward(const cfg_obj_t *config, dns_view_t *view,
                               const dns_name_t *origin, const cfg_obj_t *forwarders,
                               const cfg_obj_t *forwardtype) {
    in_port_t port;
    const cfg_obj_t *portobj = forwarders != nullptr ? cfg_tuple_get(forwarders, "port") : nullptr;
    omu_result_t result = default_port(config, portobj, &port);
    if (result != OMU_R_SUCCESS) return result;

    omu_sockaddrlist_t addresses;
    OMU_LIST_INIT(addresses);
    const cfg_obj_t *faddresses =
        forwarders != nullptr ? cfg_tuple_get(forwarders, "addresses") : nullptr;
    dns_fwdpolicy_t fwdpolicy = dns_fwdpolicy_none;

    for (const cfg_listelt_t *e = cfg_list_first(faddresses); e != nullptr;
         e = cfg_list_next(e)) {
        auto *sa = static_cast<omu_sockaddr_t *>(omu_mem_get(view->mctx, sizeof(omu_sockaddr_t)));
        if (sa == nullptr) {
            result = OMU_R_NOMEMORY;
            goto cleanup;
        }
        *sa = *cfg_obj_assockaddr(cfg_listelt_value(e));
        if (omu_sockaddr_getport(sa) == 0) omu_sockaddr_setport(sa, port);
        OMU_LINK_INIT(sa, link);
        OMU_LIST_APPEND(addresses, sa, link);
    }

    if (OMU_LIST_EMPTY(addresses)) {
        if (forwardtype != nullptr)
            cfg_obj_log(forwarders, ns_g_lctx, OMU_LOG_WARNING,
                        "no forwarders seen; disabling forwarding");
        fwdpolicy = dns_fwdpolicy_none;
    } else if (forwardtype == nullptr ||
               strcasecmp(cfg_obj_asstring(forwardtype), "first") == 0) {
        fwdpolicy = dns_fwdpolicy_first;
    } else {
        INSIST(strcasecmp(cfg_obj_asstring(forwardtype), "only") == 0);
        fwdpolicy = dns_fwdpolicy_only;
    }

    result = dns_fwdtable_add(view->fwdtable, origin, &addresses, fwdpolicy);
    if (result != OMU_R_SUCCESS) {
        char namebuf[DNS_NAME_FORMATSIZE];
        dns_name_format(origin, namebuf, sizeof(namebuf));
        cfg_obj_log(forwarders, ns_g_lctx, OMU_LOG_WARNING,
                    "could not set up forwarding for domain '%s': %s", namebuf,
                    omu_result_totext(result));
    }

cleanup:
    omu_sockaddr_t *sa;
    while ((sa = OMU_LIST_HEAD(addresses)) != nullptr) {
        OMU_LIST_UNLINK(addresses, sa, link);
        omu_mem_put(view->mctx, sa, sizeof(*sa));
    }
    return result;
}

omu_result_t configure_alternates(const cfg_obj_t *config, dns_view_t *view,
                                  const cfg_obj_t *alternates) {
    in_port_t port;
    omu_result_t result = default_port(config, cfg_tuple_get(alternates, "port"), &port);
    if (result != OMU_R_SUCCESS) return result;

    const cfg_obj_t *addresses = cfg_tuple_get(alternates, "addresses");
    for (const cfg_listelt_t *e = cfg_list_first(addresses); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *alternate = cfg_listelt_value(e);
        if (cfg_obj_issockaddr(alternate)) {
            omu_sockaddr_t sa = *cfg_obj_assockaddr(alternate);
            if (omu_sockaddr_getport(&sa) == 0) omu_sockaddr_setport(&sa, port);
            result = dns_resolver_addalternate(view->resolver, &sa, nullptr, 0);
            if (result != OMU_R_SUCCESS) return result;
            continue;
        }
        dns_fixedname_t fixed;
        result = name_fromstring(cfg_obj_asstring(cfg_tuple_get(alternate, "name")), &fixed);
        if (result != OMU_R_SUCCESS) return result;
        in_port_t myport = port;
        const cfg_obj_t *portobj = cfg_tuple_get(alternate, "port");
        if (cfg_obj_isuint32(portobj)) {
            omu_uint32_t val = cfg_obj_asuint32(portobj);
            if (val > 65535U) {
                cfg_obj_log(portobj, ns_g_lctx, OMU_LOG_ERROR, "port '%u' out of range", val);
                return OMU_R_RANGE;
            }
            myport = (in_port_t)val;
        }
        result = dns_resolver_addalternate(view->resolver, nullptr, dns_fixedname_name(&fixed),
                                           myport);
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

omu_result_t configure_zone(const cfg_obj_t *config, const cfg_obj_t *zconfig,
                            const cfg_obj_t *vconfig, omu_mem_t *mctx, dns_view_t *view,
                            cfg_aclconfctx_t *aclconf) {
    const cfg_obj_t *zoptions = cfg_tuple_get(zconfig, "options");
    const char *zname = cfg_obj_asstring(cfg_tuple_get(zconfig, "name"));
    dns_fixedname_t fixorigin;
    omu_result_t result = name_fromstring(zname, &fixorigin);
    if (result != OMU_R_SUCCESS) return result;
    dns_name_t *origin = dns_fixedname_name(&fixorigin);

    dns_rdataclass_t zclass;
    result = ns_config_getclass(cfg_tuple_get(zconfig, "class"), view->rdclass, &zclass);
    if (result != OMU_R_SUCCESS) return result;
    if (zclass != view->rdclass) {
        const char *vname =
            vconfig != nullptr ? cfg_obj_asstring(cfg_tuple_get(vconfig, "name"))
                               : "<default view>";
        // The checker catches this first in a file; the line is still
        // worth having when it does not.
        cfg_obj_log(zconfig, ns_g_lctx, OMU_LOG_ERROR, "zone '%s': wrong class for view '%s'",
                    zname, vname);
        return OMU_R_FAILURE;
    }

    const cfg_obj_t *typeobj = mapget(zoptions, "type");
    if (typeobj == nullptr) {
        cfg_obj_log(zconfig, ns_g_lctx, OMU_LOG_ERROR, "zone '%s' 'type' not specified", zname);
        return OMU_R_FAILURE;
    }
    const char *ztypestr = cfg_obj_asstring(typeobj);

    if (strcasecmp(ztypestr, "hint") == 0) {
        const cfg_obj_t *fileobj = mapget(zoptions, "file");
        if (fileobj == nullptr) {
            logit(OMU_LOG_ERROR, "zone '%s': 'file' not specified", zname);
            return OMU_R_FAILURE;
        }
        if (dns_name_equal(origin, dns_rootname)) {
            const char *hintsfile = cfg_obj_asstring(fileobj);
            result = configure_hints(view, hintsfile);
            if (result != OMU_R_SUCCESS) {
                logit(OMU_LOG_ERROR, "could not configure root hints from '%s': %s", hintsfile,
                      omu_result_totext(result));
                return result;
            }
            const cfg_obj_t *only = mapget(zoptions, "delegation-only");
            if (only != nullptr && cfg_obj_asboolean(only))
                return dns_view_adddelegationonly(view, origin);
        } else {
            logit(OMU_LOG_WARNING, "ignoring non-root hint zone '%s'", zname);
        }
        return OMU_R_SUCCESS;
    }

    if (strcasecmp(ztypestr, "forward") == 0)
        return configure_forward(config, view, origin, mapget(zoptions, "forwarders"),
                                 mapget(zoptions, "forward"));

    if (strcasecmp(ztypestr, "delegation-only") == 0)
        return dns_view_adddelegationonly(view, origin);

    dns_zone_t *zone = nullptr;
    dns_view_t *pview = nullptr;
    const cfg_obj_t *forwarders, *only;

    result = dns_view_findzone(view, origin, &zone);
    if (result != OMU_R_NOTFOUND) {
        if (result == OMU_R_SUCCESS) {
            cfg_obj_log(zconfig, ns_g_lctx, OMU_LOG_ERROR, "zone '%s' already exists", zname);
            result = OMU_R_EXISTS;
        }
        goto cleanup;
    }

    result = dns_viewlist_find(&ns_g_server->viewlist, view->name, view->rdclass, &pview);
    if (result != OMU_R_NOTFOUND && result != OMU_R_SUCCESS) goto cleanup;
    if (pview != nullptr) {
        result = dns_view_findzone(pview, origin, &zone);
        if (result != OMU_R_NOTFOUND && result != OMU_R_SUCCESS) goto cleanup;
    }
    if (zone != nullptr && !ns_zone_reusable(zone, zconfig)) dns_zone_detach(&zone);

    if (zone != nullptr) {
        // Kept: its data, journal, timers and place in the zone manager stay.
        dns_zone_setview(zone, view);
        if (view->acache != nullptr) dns_zone_setacache(zone, view->acache);
    } else {
        result = dns_zone_create(&zone, mctx);
        if (result != OMU_R_SUCCESS) goto cleanup;
        result = dns_zone_setorigin(zone, origin);
        if (result != OMU_R_SUCCESS) goto cleanup;
        dns_zone_setview(zone, view);
        if (view->acache != nullptr) dns_zone_setacache(zone, view->acache);
        result = dns_zonemgr_managezone(ns_g_server->zonemgr, zone);
        if (result != OMU_R_SUCCESS) goto cleanup;
        dns_zone_setstats(zone, ns_g_server->zonestats);
    }

    forwarders = mapget(zoptions, "forwarders");
    if (forwarders != nullptr) {
        result = configure_forward(config, view, origin, forwarders, mapget(zoptions, "forward"));
        if (result != OMU_R_SUCCESS) goto cleanup;
    }
    only = mapget(zoptions, "delegation-only");
    if (only != nullptr && cfg_obj_asboolean(only)) {
        result = dns_view_adddelegationonly(view, origin);
        if (result != OMU_R_SUCCESS) goto cleanup;
    }

    result = ns_zone_configure(config, vconfig, zconfig, aclconf, zone);
    if (result != OMU_R_SUCCESS) {
        // Not every setting's own message names the statement: this one
        // does, so the operator finds the zone in the file.
        cfg_obj_log(zconfig, ns_g_lctx, OMU_LOG_ERROR, "zone '%s': %s", zname,
                    omu_result_totext(result));
        goto cleanup;
    }

    result = dns_view_addzone(view, zone);

cleanup:
    if (zone != nullptr) dns_zone_detach(&zone);
    if (pview != nullptr) dns_view_detach(&pview);
    return result;
}

}  // namespace nsserver
