// The configuration load: the file parsed and checked, then applied to the
// running server in one exclusive section (limits, sockets, quotas, ports,
// listeners, timers, pid file, session key, views, logging and the
// server-wide texts), with the new views swapped in only when every one of
// them was configured; and the zone loads that follow it.
#include <omu/assertions.h>
#include <omu/dir.h>
#include <omu/entropy.h>
#include <omu/error.h>
#include <omu/file.h>
#include <omu/log.h>
#include <omu/net.h>
#include <omu/portset.h>
#include <omu/resource.h>
#include <omu/string.h>
#include <omu/time.h>
#include <omu/util.h>

#include <dns/answergen.h>
#include <dns/dispatch.h>
#include <dns/zt.h>
#include <omucfg/tarnconf.h>
#include <tarnlib/check.h>

#include <tarnsrv/config.h>
#include <tarnsrv/control.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/interfacemgr.h>
#include <tarnsrv/listenlist.h>
#include <tarnsrv/log.h>
#include <tarnsrv/logconf.h>
#include <tarnsrv/main.h>
#include <tarnsrv/skiffd.h>
#include <tarnsrv/statschannel.h>
#include <tarnsrv/os.h>
#include <tarnsrv/server.h>
#include <tarnsrv/tkeyconf.h>

#include <strings.h>
#include <unistd.h>

#include "cfgget_p.h"
#include "server_p.h"

namespace nsserver {

namespace {

// A text copied before the old one goes, so a failed copy keeps the old.
omu_result_t setstring(ns_server_t *server, char **field, const char *value) {
    // A null value clears the field: nothing is copied, the old text is freed and the field
    // becomes null. A copy is needed in any case, since the parsed configuration the value usually
    // comes from is destroyed at the end of the load.
    char *copy = nullptr;
    if (value != nullptr) {
        copy = omu_mem_strdup(server->mctx, value);
        if (copy == nullptr) return OMU_R_NOMEMORY;
    }
    if (*field != nullptr) omu_mem_free(server->mctx, *field);
    *field = copy;
    return OMU_R_SUCCESS;
}

// For options that accept either a text or an explicit "nothing": a void value clears the field,
// any other must be a string and is copied.
omu_result_t setoptstring(ns_server_t *server, char **field, const cfg_obj_t *value) {
    if (cfg_obj_isvoid(value)) return setstring(server, field, nullptr);
    return setstring(server, field, cfg_obj_asstring(value));
}

// Applies one resource limit. The option may be a number, "unlimited", or "default", which selects
// defaultvalue. If neither the configuration nor the defaults have it, the process limit is left
// alone.
void set_limit(const cfg_obj_t **maps, const char *configname, const char *description,
               omu_resource_t resourceid, omu_resourcevalue_t defaultvalue) {
    const cfg_obj_t *obj = nullptr;
    if (ns_config_get(maps, configname, &obj) != OMU_R_SUCCESS) return;
    omu_resourcevalue_t value;
    if (cfg_obj_isstring(obj)) {
        const char *text = cfg_obj_asstring(obj);
        if (strcasecmp(text, "unlimited") == 0)
            value = OMU_RESOURCE_UNLIMITED;
        else {
            // Any other word stops the daemon here, so the grammar must let only these two
            // through.
            INSIST(strcasecmp(text, "default") == 0);
            value = defaultvalue;
        }
    } else {
        value = cfg_obj_asuint64(obj);
    }
    // A limit that cannot be set is logged as a warning and does not fail the load.
    omu_result_t result = omu_resource_setlimit(resourceid, value);
    logit(result == OMU_R_SUCCESS ? OMU_LOG_DEBUG(3) : OMU_LOG_WARNING,
          "set maximum %s to %llu: %s", description, (unsigned long long)value,
          omu_result_totext(result));
}

// The ns_g_init values are what "default" brings back, which lets a reload undo a limit set by an
// earlier configuration.
void set_limits(const cfg_obj_t **maps) {
    set_limit(maps, "stacksize", "stack size", omu_resource_stacksize, ns_g_initstacksize);
    set_limit(maps, "datasize", "data size", omu_resource_datasize, ns_g_initdatasize);
    set_limit(maps, "coresize", "core size", omu_resource_coresize, ns_g_initcoresize);
    set_limit(maps, "files", "open files", omu_resource_openfiles, ns_g_initopenfiles);
}

// The option must exist at least in the built-in defaults, since mustget is used without a check
// for absence.
void configure_server_quota(const cfg_obj_t **maps, const char *name, omu_quota_t *quota) {
    omu_quota_max(quota, (int)cfg_obj_asuint32(mustget(maps, name)));
}

// Adds the listed ports to the set, or takes them out when positive is false. An element is either
// a single number or a loport/hiport pair, so a list with 5000 and the range 6000 to 6010 touches
// twelve ports.
void portset_fromconf(omu_portset_t *portset, const cfg_obj_t *ports, omu_boolean_t positive) {
    for (const cfg_listelt_t *e = cfg_list_first(ports); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *obj = cfg_listelt_value(e);
        if (cfg_obj_isuint32(obj)) {
            // The cast keeps 16 bits, so values are expected to lie between 0 and 65535 already.
            in_port_t port = (in_port_t)cfg_obj_asuint32(obj);
            if (positive)
                omu_portset_add(portset, port);
            else
                omu_portset_remove(portset, port);
        } else {
            in_port_t lo = (in_port_t)cfg_obj_asuint32(cfg_tuple_get(obj, "loport"));
            in_port_t hi = (in_port_t)cfg_obj_asuint32(cfg_tuple_get(obj, "hiport"));
            if (positive)
                omu_portset_addrange(portset, lo, hi);
            else
                omu_portset_removerange(portset, lo, hi);
        }
    }
}

// The UDP source ports of one family: the configured ones or the system's
// range, less the avoided ones.
omu_result_t configure_portset(const cfg_obj_t **maps, int af, omu_portset_t *portset) {
    // The set must come in empty: this function only adds the usable ports and then removes the
    // avoided ones.
    const bool v4 = af == AF_INET;
    const cfg_obj_t *use = nullptr, *avoid = nullptr;
    (void)ns_config_get(maps, v4 ? "use-v4-udp-ports" : "use-v6-udp-ports", &use);
    if (use != nullptr) {
        portset_fromconf(portset, use, OMU_TRUE);
    } else {
        in_port_t lo, hi;
        omu_result_t result = omu_net_getudpportrange(af, &lo, &hi);
        if (result != OMU_R_SUCCESS) {
            logit(OMU_LOG_ERROR, "%s: %s",
                  v4 ? "get the default UDP/IPv4 port range"
                     : "get the default UDP/IPv6 port range",
                  omu_result_totext(result));
            // Without a configured list or a system range there is nothing to choose ports from,
            // so the load fails.
            return result;
        }
        if (lo == hi)
            omu_portset_add(portset, lo);
        else
            omu_portset_addrange(portset, lo, hi);
        logit(OMU_LOG_INFO, "using default UDP/%s port range: [%d, %d]", v4 ? "IPv4" : "IPv6",
              lo, hi);
    }
    (void)ns_config_get(maps, v4 ? "avoid-v4-udp-ports" : "avoid-v6-udp-ports", &avoid);
    // Removal comes last so that it wins over both sources: using 1024 to 65535 and avoiding 2049
    // leaves 1024 to 2048 and 2050 to 65535.
    if (avoid != nullptr) portset_fromconf(portset, avoid, OMU_FALSE);
    return OMU_R_SUCCESS;
}

omu_result_t add_listenelt(omu_mem_t *mctx, ns_listenlist_t *list, const omu_sockaddr_t *addr,
                           omu_boolean_t wcardport_ok) {
    // Callers pass IPv6 addresses only; another family is a programming error and stops the
    // daemon.
    REQUIRE(omu_sockaddr_pf(addr) == AF_INET6);

    static const struct in6_addr any6 = IN6ADDR_ANY_INIT;
    // The wildcard address names no particular source to listen on, so it is skipped, and that
    // counts as success.
    if (memcmp(&addr->type.sin6.sin6_addr, &any6, sizeof(any6)) == 0) return OMU_R_SUCCESS;
    in_port_t port = omu_sockaddr_getport(addr);
    // Port 0 means that no fixed port was chosen. Zone sources with it are skipped, while the
    // resolver's dispatch address is accepted because its caller passes OMU_TRUE.
    if (port == 0 && !wcardport_ok) return OMU_R_SUCCESS;

    dns_acl_t *acl = nullptr;
    omu_result_t result = dns_acl_create(mctx, 1, &acl);
    if (result != OMU_R_SUCCESS) return result;
    omu_netaddr_t netaddr;
    omu_netaddr_fromsockaddr(&netaddr, addr);
    // A prefix of 128 bits covers the whole IPv6 address, so the access list matches exactly this
    // one address.
    result = dns_iptable_addprefix(acl->iptable, &netaddr, 128, OMU_TRUE);
    if (result != OMU_R_SUCCESS) {
        dns_acl_detach(&acl);
        return result;
    }
    ns_listenelt_t *lelt = nullptr;
    // On success the new element takes over the access list reference, so it is dropped here only
    // when the creation fails.
    result = ns_listenelt_create(mctx, port, acl, &lelt);
    if (result != OMU_R_SUCCESS) {
        dns_acl_detach(&acl);
        return result;
    }
    OMU_LIST_APPEND(list->elts, lelt, link);
    return OMU_R_SUCCESS;
}

// Carries what adjust_zone needs through the single untyped argument of dns_zt_apply; it lives on
// the stack of adjust_interfaces.
struct adjust_arg {
    ns_server_t *server;
    ns_listenlist_t *list;
    omu_mem_t *mctx;
};

omu_result_t adjust_zone(dns_zone_t *zone, void *uap) {
    auto *arg = static_cast<adjust_arg *>(uap);
    dns_view_t *zoneview = dns_zone_getview(zone);
    // A zone can refer to a view that is not on the server's list. Its sources are not wanted
    // then, so only zones of listed views go further.
    bool active = false;
    for (dns_view_t *v = OMU_LIST_HEAD(arg->server->viewlist); v != nullptr;
         v = OMU_LIST_NEXT(v, link))
        if (v == zoneview) active = true;
    if (!active) return OMU_R_SUCCESS;
    // A zone can send from two IPv6 addresses of its own, one for NOTIFY and one for transfers.
    // Either is ignored if it is the wildcard or has no fixed port.
    omu_result_t result =
        add_listenelt(arg->mctx, arg->list, dns_zone_getnotifysrc6(zone), OMU_FALSE);
    if (result != OMU_R_SUCCESS) return result;
    return add_listenelt(arg->mctx, arg->list, dns_zone_getxfrsource6(zone), OMU_FALSE);
}

// The IPv6 sources the server itself uses are listened on as well, so
// that responses and NOTIFY replies sent to them arrive.
void adjust_interfaces(ns_server_t *server, omu_mem_t *mctx) {
    ns_listenlist_t *list = nullptr;
    // Nothing has been changed at this point, so if the list cannot be made the listeners simply
    // stay as they are.
    if (ns_listenlist_create(mctx, &list) != OMU_R_SUCCESS) return;

    omu_result_t result = OMU_R_SUCCESS;
    for (dns_view_t *view = OMU_LIST_HEAD(server->viewlist);
         view != nullptr && result == OMU_R_SUCCESS; view = OMU_LIST_NEXT(view, link)) {
        // Views without a resolver, or whose resolver has no IPv6 dispatch, send no IPv6 queries
        // from here and add nothing.
        if (view->resolver == nullptr) continue;
        dns_dispatch_t *disp6 = dns_resolver_dispatchv6(view->resolver);
        if (disp6 == nullptr) continue;
        omu_sockaddr_t addr;
        result = dns_dispatch_getlocaladdress(disp6, &addr);
        if (result == OMU_R_SUCCESS) result = add_listenelt(mctx, list, &addr, OMU_TRUE);
    }
    // The zones of the active views are those of their zone tables.
    adjust_arg arg{server, list, mctx};
    for (dns_view_t *view = OMU_LIST_HEAD(server->viewlist);
         view != nullptr && result == OMU_R_SUCCESS; view = OMU_LIST_NEXT(view, link))
        result = dns_zt_apply(view->zonetable, OMU_TRUE, adjust_zone, &arg);
    // The list is handed over only when it was built completely; after a failure the interface
    // manager never sees the partial one.
    if (result == OMU_R_SUCCESS)
        (void)ns_interfacemgr_adjust(server->interfacemgr, list, true);
    else
        logit(OMU_LOG_WARNING,
              "could not adjust the listen-on list; some interfaces may not work");
    ns_listenlist_detach(&list);
}

// Zones still held by an old view after a successful load are gone.
omu_result_t removed(dns_zone_t *zone, void *uap) {
    // The argument is the old view whose zone table is being walked.
    auto *view = static_cast<dns_view_t *>(uap);
    // A zone that the new configuration kept already points to its new view, so it is passed over;
    // one still pointing at the old view was not taken over and is logged as removed.
    if (dns_zone_getview(zone) != view) return OMU_R_SUCCESS;
    const char *type;
    switch (dns_zone_gettype(zone)) {
    case dns_zone_master:
        type = "master";
        break;
    case dns_zone_slave:
        type = "slave";
        break;
    case dns_zone_stub:
        type = "stub";
        break;
    default:
        type = "other";
        break;
    }
    dns_zone_log(zone, OMU_LOG_INFO, "(%s) removed", type);
    return OMU_R_SUCCESS;
}

// A zone that a half-built view took over goes back to the view that
// still serves it.
omu_result_t restore_view(dns_zone_t *zone, void *uap) {
    // The argument is the view whose zone table holds the zone, so that table decides which view
    // the zone belongs to.
    auto *view = static_cast<dns_view_t *>(uap);
    if (dns_zone_getview(zone) != view) dns_zone_setview(zone, view);
    return OMU_R_SUCCESS;
}

// Listen-on of one family: the configuration's own "options" only.
omu_result_t configure_listenon(ns_server_t *server, const cfg_obj_t *config,
                                const cfg_obj_t *options, cfg_aclconfctx_t *actx,
                                in_port_t listen_port, bool v6) {
    // The lookup leaves out the built-in defaults, so a null here really means that the
    // administrator wrote no such option.
    const cfg_obj_t *clistenon = mapget(options, v6 ? "listen-on-v6" : "listen-on");
    ns_listenlist_t *listenon = nullptr;
    omu_result_t result = OMU_R_SUCCESS;
    if (clistenon != nullptr) {
        result = ns_listenlist_fromconfig(clistenon, config, actx, ns_g_mctx, &listenon);
    } else if (!ns_g_skiffdonly) {
        // Without listen-on-v6, IPv6 is listened on only where there is no IPv4.
        bool enable = !v6 || omu_net_probeipv4() != OMU_R_SUCCESS;
        result = ns_listenlist_default(ns_g_mctx, listen_port, enable, &listenon);
    }
    if (result != OMU_R_SUCCESS) return result;
    // The list stays null when the daemon runs with ns_g_skiffdonly set and no option was given;
    // the interface manager then keeps the list it has.
    if (listenon != nullptr) {
        if (v6)
            ns_interfacemgr_setlistenon6(server->interfacemgr, listenon);
        else
            ns_interfacemgr_setlistenon4(server->interfacemgr, listenon);
        // This drops only the local reference; the list was passed to the interface manager just
        // above.
        ns_listenlist_detach(&listenon);
    }
    return OMU_R_SUCCESS;
}

// A ticker at `interval` seconds (0 stops it); left alone when unchanged.
omu_result_t set_interval_timer(omu_timer_t *timer, omu_uint32_t interval,
                                omu_uint32_t *current) {
    // Interval 0 deactivates the timer, a changed interval restarts it, and an unchanged one does
    // nothing. A reload with the same 3600 seconds therefore does not push the next tick further
    // away.
    omu_result_t result = OMU_R_SUCCESS;
    if (interval == 0) {
        result = omu_timer_reset(timer, omu_timertype_inactive, nullptr, nullptr, OMU_TRUE);
    } else if (*current != interval) {
        omu_interval_t i;
        omu_interval_set(&i, interval, 0);
        result = omu_timer_reset(timer, omu_timertype_ticker, nullptr, &i, OMU_FALSE);
    }
    // The remembered interval changes only after the timer accepted it, so a failed reset is tried
    // again on the next load.
    if (result == OMU_R_SUCCESS) *current = interval;
    return result;
}

// Runs one step, logs a failure under the given message and leaves through the cleanup label. It
// needs a variable named result and that label in the calling function.
#define CHECKM(op, msg)                                                            \
    do {                                                                           \
        result = (op);                                                             \
        if (result != OMU_R_SUCCESS) {                                             \
            logit(OMU_LOG_ERROR, "%s: %s", msg, omu_result_totext(result));        \
            goto cleanup;                                                          \
        }                                                                          \
    } while (0)
// The same without a log line, for steps where none is added here.
#define CHECK(op)                                      \
    do {                                               \
        result = (op);                                 \
        if (result != OMU_R_SUCCESS) goto cleanup;     \
    } while (0)

}  // namespace

// Settles how many sockets to keep back for uses other than UDP. The reservation is capped so that
// 128 remain, then raised to at least 128. With 1000 sockets, 5000 becomes 872 and few stays
// false; with 200 sockets, 512 is cut to 72, raised to 128, and few is set because 256 exceeds
// 200.
omu_uint32_t reserved_sockets(omu_uint32_t reserved, unsigned int maxsocks, bool *few) {
    // A maximum of 0 means that the limit is unknown: no cap applies and few is never set.
    if (maxsocks != 0) {
        // Tested first because the subtraction below is unsigned and would wrap round for a
        // maximum under 128.
        if (maxsocks < 128U)
            reserved = 0;
        else if (reserved > maxsocks - 128U)
            reserved = maxsocks - 128;
    }
    // This minimum comes after the cap and overrides it, which is why few has to be worked out
    // from the final value.
    if (reserved < 128U) reserved = 128;
    *few = maxsocks != 0 && reserved + 128U > maxsocks;
    return reserved;
}

// Runs while the file is still being parsed, as soon as the "directory" option is met. Relative
// paths used later in the load, such as that of the trusted keys file, therefore resolve against
// the new directory.
omu_result_t directory_callback(const char *clausename, const cfg_obj_t *obj, void *arg) {
    OMU_UNUSED(arg);
    REQUIRE(strcasecmp("directory", clausename) == 0);
    const char *directory = cfg_obj_asstring(obj);
    // A relative path would be applied again from the new location on the next load and lead
    // somewhere else, hence the warning; the load still goes on.
    if (!omu_file_ischdiridempotent(directory))
        cfg_obj_log(obj, ns_g_lctx, OMU_LOG_WARNING,
                    "option 'directory' contains relative path '%s'", directory);
    omu_result_t result = omu_dir_chdir(directory);
    if (result != OMU_R_SUCCESS) {
        cfg_obj_log(obj, ns_g_lctx, OMU_LOG_ERROR, "change directory to '%s' failed: %s",
                    directory, omu_result_totext(result));
        return result;
    }
    return OMU_R_SUCCESS;
}

// Rescans the interfaces and refreshes the server's copy of the access list environment from the
// interface manager.
void scan_interfaces(ns_server_t *server, omu_boolean_t verbose) {
    // The configured flag is saved and put back, because the copy would otherwise replace it with
    // the interface manager's value. load_configuration sets the flag before it calls this.
    omu_boolean_t match_mapped = server->aclenv.match_mapped;
    (void)ns_interfacemgr_scan(server->interfacemgr, verbose);
    dns_aclenv_copy(&server->aclenv, ns_interfacemgr_getaclenv(server->interfacemgr));
    server->aclenv.match_mapped = match_mapped;
}

// Empties the list and drops its cache references; a cache that a view still holds survives. The
// memory context must be the one the entries were allocated from.
void cachelist_release(ns_cachelist_t *list, omu_mem_t *mctx) {
    ns_cache_t *nsc;
    while ((nsc = OMU_LIST_HEAD(*list)) != nullptr) {
        OMU_LIST_UNLINK(*list, nsc, link);
        dns_cache_detach(&nsc->cache);
        omu_mem_put(mctx, nsc, sizeof(*nsc));
    }
}

omu_result_t load_configuration(const char *filename, ns_server_t *server,
                                omu_boolean_t first_time) {
    // The variables are declared up here because C++ forbids a goto that jumps forward into the
    // scope of an initialized variable. Anything initialized between the first CHECK and cleanup
    // therefore has to sit in its own block.
    omu_result_t result = OMU_R_FAILURE;
    cfg_aclconfctx_t aclconfctx;
    cfg_parser_t *conf_parser = nullptr, *tarnkeys_parser = nullptr;
    cfg_obj_t *config = nullptr, *tarnkeys = nullptr;
    const cfg_obj_t *options = nullptr;
    const cfg_obj_t *maps[3];
    const cfg_obj_t *obj = nullptr;
    const cfg_obj_t *views = nullptr;
    dns_view_t *view = nullptr;
    dns_viewlist_t viewlist, builtin_viewlist, tmpviewlist;
    ns_cachelist_t cachelist, tmpcachelist;
    omu_portset_t *v4portset = nullptr, *v6portset = nullptr;
    in_port_t listen_port;
    omu_uint32_t interface_interval, heartbeat_interval, udpsize, reserved;
    unsigned int maxsocks;
    omu_interval_t interval;
    int i;
    // Tells cleanup whether the exclusive section was entered, since a failure in parsing or
    // checking gets there without it.
    bool exclusive = false;

    cfg_aclconfctx_init(&aclconfctx);
    OMU_LIST_INIT(viewlist);
    OMU_LIST_INIT(builtin_viewlist);
    // All three lists are initialized before the first CHECK, because cleanup walks them whichever
    // step failed.
    OMU_LIST_INIT(cachelist);

    // The built-in defaults, parsed once.
    if (first_time && ns_g_config == nullptr) {
        CHECK(ns_config_parsedefaults(ns_g_parser, &ns_g_config));
        // ns_g_defaults points into ns_g_config, so the parsed defaults have to stay alive for as
        // long as the daemon loads configurations.
        RUNTIME_CHECK(cfg_map_get(ns_g_config, "options", &ns_g_defaults) == OMU_R_SUCCESS);
    }

    if (!(ns_g_skiffdonly && skiffd_g_useresolvconf)) {
        logit(OMU_LOG_INFO, "loading configuration from '%s'", filename);
        CHECK(cfg_parser_create(ns_g_mctx, ns_g_lctx, &conf_parser));
        cfg_parser_setcallback(conf_parser, directory_callback, nullptr);
        // The result is deliberately not checked yet: a missing file is no failure when the branch
        // below can build the configuration from the resolver file instead.
        result = cfg_parse_file(conf_parser, filename, &cfg_type_tarnsrvconf, &config);
    }
    // This applies when the resolver file was asked for outright, or when the configuration file
    // is missing and its name was not set explicitly. A file that exists but does not parse does
    // not lead here; its error is caught by the check after this block.
    if (ns_g_skiffdonly &&
        (skiffd_g_useresolvconf || (!ns_g_conffileset && result == OMU_R_FILENOTFOUND))) {
        logit(OMU_LOG_INFO, "loading configuration from '%s'", skiffd_g_resolvconffile);
        if (conf_parser != nullptr) {
            // An object has to be destroyed through the parser that made it, so it goes first and
            // the parser after it.
            if (config != nullptr) cfg_obj_destroy(conf_parser, &config);
            cfg_parser_destroy(&conf_parser);
        }
        CHECK(cfg_parser_create(ns_g_mctx, ns_g_lctx, &conf_parser));
        result = ns_skiffd_parseeresolvconf(ns_g_mctx, conf_parser, &config);
    }
    // Catches a failure of whichever of the two sources was used last.
    CHECK(result);

    // A configuration that fails this check goes straight to cleanup, before the limits, quotas,
    // listeners and views below are touched.
    CHECK(tarnlib_check_tarnsrvconf(config, ns_g_lctx, ns_g_mctx));

    // Reading and checking the file touch nothing that serves: only from
    // here on does every other task wait, so a big file costs no answers.
    RUNTIME_CHECK(omu_task_beginexclusive(server->task) == OMU_R_SUCCESS);
    exclusive = true;

    i = 0;
    options = mapget(config, "options");
    // The list of maps is searched from the configuration's options to the built-in defaults and
    // ends with a null pointer. Without an options statement it has the defaults in slot 0 and the
    // null in slot 1; three slots are the most it needs.
    if (options != nullptr) maps[i++] = options;
    maps[i++] = ns_g_defaults;
    maps[i] = nullptr;

    // Step 8: the file of built-in trusted keys.
    obj = mustget(maps, "tarnkeys-file");
    CHECKM(setstring(server, &server->tarnkeysfile, cfg_obj_asstring(obj)), "strdup");
    // The key file is optional. If it cannot be read, tarnkeys stays null and is passed to
    // configure_view like that.
    if (access(server->tarnkeysfile, R_OK) == 0) {
        logit(OMU_LOG_INFO, "reading built-in trusted keys from file '%s'",
              server->tarnkeysfile);
        CHECK(cfg_parser_create(ns_g_mctx, ns_g_lctx, &tarnkeys_parser));
        CHECK(cfg_parse_file(tarnkeys_parser, server->tarnkeysfile, &cfg_type_tarnkeys,
                             &tarnkeys));
    }

    // Set before the socket budget below, so that the comparison there sees the open files limit
    // this configuration asked for.
    set_limits(maps);

    // Socket budget and the reservation for non-UDP sockets.
    maxsocks = 0;
    // If the maximum cannot be found out it counts as 0, which turns off the comparison and the
    // cap that follow.
    if (omu_socketmgr_getmaxsockets(ns_g_socketmgr, &maxsocks) != OMU_R_SUCCESS) maxsocks = 0;
    {
        omu_resourcevalue_t nfiles;
        // Each socket takes a file descriptor, so a lower limit on open files would be reached
        // before the socket maximum.
        if (maxsocks != 0 &&
            omu_resource_getcurlimit(omu_resource_openfiles, &nfiles) == OMU_R_SUCCESS &&
            nfiles < maxsocks)
            logit(OMU_LOG_WARNING, "max open files (%llu) is smaller than max sockets (%u)",
                  (unsigned long long)nfiles, maxsocks);
    }
    {
        bool few = false;
        reserved = reserved_sockets(cfg_obj_asuint32(mustget(maps, "reserved-sockets")), maxsocks,
                                    &few);
        if (few)
            logit(OMU_LOG_WARNING,
                  "less than 128 UDP sockets available after applying 'reserved-sockets' and "
                  "'maxsockets'");
    }
    omu_socketmgr_setreserved(ns_g_socketmgr, reserved);

    configure_server_quota(maps, "transfers-out", &server->xfroutquota);
    configure_server_quota(maps, "tcp-clients", &server->tcpquota);
    configure_server_quota(maps, "recursive-clients", &server->recursionquota);
    // Above 1000 clients the soft limit lies 100 below the hard one, so 5000 gives 4900; at 1000
    // or less it is set to 0.
    if (server->recursionquota.max > 1000)
        omu_quota_soft(&server->recursionquota, server->recursionquota.max - 100);
    else
        omu_quota_soft(&server->recursionquota, 0);

    // Blackhole. Without the option the list is cleared everywhere: a host
    // taken off it must get its responses again.
    CHECK(configure_view_acl(nullptr, config, "blackhole", nullptr, &aclconfctx, ns_g_mctx,
                             &server->blackholeacl));
    dns_dispatchmgr_setblackhole(ns_g_dispatchmgr, server->blackholeacl);

    obj = mustget(maps, "match-mapped-addresses");
    // Has to be set before scan_interfaces, which carries this value across its copy of the
    // environment.
    server->aclenv.match_mapped = cfg_obj_asboolean(obj);

    // The statistics channels are not built yet; their configuration
    // ("statistics-channels") is read and checked but opens nothing.

    CHECKM(omu_portset_create(ns_g_mctx, &v4portset), "creating UDP port set");
    CHECKM(omu_portset_create(ns_g_mctx, &v6portset), "creating UDP port set");
    CHECK(configure_portset(maps, AF_INET, v4portset));
    CHECK(configure_portset(maps, AF_INET6, v6portset));
    // Both sets are complete by now, so the dispatch manager gets the ports of the two families
    // together.
    CHECK(dns_dispatchmgr_setavailports(ns_g_dispatchmgr, v4portset, v6portset));

    udpsize = cfg_obj_asuint32(mustget(maps, "edns-udp-size"));
    // The value is clamped to the range 512 to 4096: 100 becomes 512, 1232 stays and 8192 becomes
    // 4096. It also makes the narrowing to 16 bits below lossless.
    if (udpsize < 512) udpsize = 512;
    if (udpsize > 4096) udpsize = 4096;
    ns_g_udpsize = (omu_uint16_t)udpsize;

    dns_zonemgr_settransfersin(server->zonemgr, cfg_obj_asuint32(mustget(maps, "transfers-in")));
    dns_zonemgr_settransfersperns(server->zonemgr,
                                  cfg_obj_asuint32(mustget(maps, "transfers-per-ns")));
    dns_zonemgr_setserialqueryrate(server->zonemgr,
                                   cfg_obj_asuint32(mustget(maps, "serial-query-rate")));

    // A port already fixed in ns_g_port beats the one in the configuration. It has to be settled
    // before the listen-on lists, whose defaults use it.
    if (ns_g_port != 0)
        listen_port = ns_g_port;
    else
        CHECKM(ns_config_getport(config, &listen_port), "port");

    ns_g_listen = cfg_obj_asuint32(mustget(maps, "tcp-listen-queue"));
    // Smaller queue lengths, 0 included, are raised to 3.
    if (ns_g_listen < 3) ns_g_listen = 3;

    // These calls only store the new lists in the interface manager; the scan that follows puts
    // them into effect, so it must come after both.
    CHECK(configure_listenon(server, config, options, &aclconfctx, listen_port, false));
    CHECK(configure_listenon(server, config, options, &aclconfctx, listen_port, true));

    // Listeners for the new lists exist before the views are configured.
    scan_interfaces(server, OMU_TRUE);

    // The option is given in minutes and the timer wants seconds, so 60 becomes 3600, and 0 stays
    // 0 and stops the timer. The heartbeat below works the same way.
    interface_interval = cfg_obj_asuint32(mustget(maps, "interface-interval")) * 60;
    CHECK(set_interval_timer(server->interface_timer, interface_interval,
                             &server->interface_interval));
    heartbeat_interval = cfg_obj_asuint32(mustget(maps, "heartbeat-interval")) * 60;
    CHECK(set_interval_timer(server->heartbeat_timer, heartbeat_interval,
                             &server->heartbeat_interval));
    // This timer has a fixed period of 1200 seconds, or 20 minutes, and is armed again by every
    // load.
    omu_interval_set(&interval, 1200, 0);
    CHECK(omu_timer_reset(server->pps_timer, omu_timertype_ticker, nullptr, &interval,
                          OMU_FALSE));

    // Pid file.
    obj = nullptr;
    // An explicit void value passes a null name on, whereas a missing option selects the default
    // path for the mode the daemon runs in.
    if (ns_config_get(maps, "pid-file", &obj) == OMU_R_SUCCESS)
        ns_os_writepidfile(cfg_obj_isvoid(obj) ? nullptr : cfg_obj_asstring(obj), first_time);
    else
        ns_os_writepidfile(ns_g_skiffdonly ? skiffd_g_defaultpidfile : ns_g_defaultpidfile,
                           first_time);

    // The session key goes into every view's key ring; a failure only
    // leaves the daemon without one.
    (void)configure_session_key(maps, server, ns_g_mctx);

    // The views, each beside its previous incarnation.
    views = mapget(config, "view");
    for (const cfg_listelt_t *e = cfg_list_first(views); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *vconfig = cfg_listelt_value(e);
        // The local reference in view is held only while the view is being set up. If
        // configure_view fails, it is still set and cleanup drops it.
        CHECK(create_view(vconfig, &viewlist, &view));
        INSIST(view != nullptr);
        // The same cachelist is passed for every view of this load, so that a later view can be
        // given a cache created for an earlier one.
        CHECK(configure_view(view, config, vconfig, &cachelist, tarnkeys, ns_g_mctx,
                             &aclconfctx, OMU_TRUE));
        dns_view_freeze(view);
        dns_view_detach(&view);
    }
    // Without any view statement a single view is made with a null view configuration, so it takes
    // its settings from the rest of the file.
    if (views == nullptr) {
        CHECK(create_view(nullptr, &viewlist, &view));
        INSIST(view != nullptr);
        CHECK(configure_view(view, config, nullptr, &cachelist, tarnkeys, ns_g_mctx, &aclconfctx,
                             OMU_TRUE));
        dns_view_freeze(view);
        dns_view_detach(&view);
    }
    {
        const cfg_obj_t *builtin_views = nullptr;
        // The built-in views come from the parsed defaults, which must contain some; their absence
        // would be a programming error. They are gathered on a list of their own and differ in the
        // last argument to configure_view.
        RUNTIME_CHECK(cfg_map_get(ns_g_config, "view", &builtin_views) == OMU_R_SUCCESS);
        for (const cfg_listelt_t *e = cfg_list_first(builtin_views); e != nullptr;
             e = cfg_list_next(e)) {
            const cfg_obj_t *vconfig = cfg_listelt_value(e);
            CHECK(create_view(vconfig, &builtin_viewlist, &view));
            CHECK(configure_view(view, config, vconfig, &cachelist, tarnkeys, ns_g_mctx,
                                 &aclconfctx, OMU_FALSE));
            dns_view_freeze(view);
            dns_view_detach(&view);
        }
    }

    // The swap: from here the new views answer.
    while ((view = OMU_LIST_HEAD(builtin_viewlist)) != nullptr) {
        // Appending the built-in views here puts them behind the configured ones on the final
        // list.
        OMU_LIST_UNLINK(builtin_viewlist, view, link);
        OMU_LIST_APPEND(viewlist, view, link);
    }
    view = nullptr;
    // Only the list heads trade places. From here on the local viewlist holds the previous views,
    // so the cleanup loop that would release half-built views releases those instead.
    tmpviewlist = server->viewlist;
    server->viewlist = viewlist;
    viewlist = tmpviewlist;
    // Each view points back to the list it is on. That was the local variable, which disappears on
    // return, so the pointers are moved to the server's list.
    for (dns_view_t *v = OMU_LIST_HEAD(server->viewlist); v != nullptr;
         v = OMU_LIST_NEXT(v, link))
        v->viewlist = &server->viewlist;

    // The cache list changes along with the views; the previous one ends up in the local variable
    // and is released at cleanup.
    tmpcachelist = server->cachelist;
    server->cachelist = cachelist;
    cachelist = tmpcachelist;

    if (options != nullptr) {
        dns_tkeyctx_t *t = nullptr;
        // The new key context is built before the old one is destroyed, so a failure here leaves
        // the old one working.
        CHECKM(ns_tkeyctx_fromconfig(options, ns_g_mctx, ns_g_entropy, &t), "configuring TKEY");
        if (server->tkeyctx != nullptr) dns_tkeyctx_destroy(&server->tkeyctx);
        server->tkeyctx = t;
    }

    CHECKM(ns_controls_configure(server->controls, config, &aclconfctx),
           "binding control channel(s)");
    CHECKM(ns_skiffd_configure(ns_g_mctx, config), "binding lightweight resolver ports");
    CHECKM(ns_statschannels_configure(server, config, &aclconfctx),
           "configuring statistics server(s)");

    // Entropy sources are set up once, at startup; a reload leaves them alone.
    if (first_time) {
        obj = nullptr;
        bool random_added = false;
        if (ns_config_get(maps, "random-device", &obj) != OMU_R_SUCCESS) {
            logit(OMU_LOG_INFO, "no source of entropy found");
        } else {
            const char *randomdev = cfg_obj_asstring(obj);
            // A source that cannot be opened is only logged, because the fallback below may take
            // its place.
            omu_result_t r = omu_entropy_createfilesource(ns_g_entropy, randomdev);
            if (r != OMU_R_SUCCESS)
                logit(OMU_LOG_INFO, "could not open entropy source %s: %s", randomdev,
                      omu_result_totext(r));
            else
                random_added = true;
        }
        if (ns_g_fallbackentropy != nullptr) {
            // The fallback replaces the main entropy object only when the configured device was
            // not added. Its own reference is dropped either way, as it is not needed after the
            // first load.
            if (!random_added) {
                logit(OMU_LOG_INFO, "using pre-chroot entropy source %s", "/dev/random");
                omu_entropy_detach(&ns_g_entropy);
                omu_entropy_attach(ns_g_fallbackentropy, &ns_g_entropy);
            }
            omu_entropy_detach(&ns_g_fallbackentropy);
        }
    }

    // Every socket of this load is bound by now, so the switch keeps ports
    // below 1024 usable.
    if (first_time) ns_os_changeuser();

    // Tested after the user switch, so on the first load it reflects the user the daemon goes on
    // running as. It only logs and does not fail the load.
    if (access(".", W_OK) != 0) logit(OMU_LOG_ERROR, "the working directory is not writable");

    if (ns_g_logstderr) {
        // -g: the command line fixed logging.
        logit(OMU_LOG_INFO, "ignoring config file logging statement due to -g option");
    } else {
        // The new logging setup is built apart and installed in a single call. Until then the
        // current one stays in use, and a failure destroys only the unfinished one.
        omu_logconfig_t *logc = nullptr;
        const cfg_obj_t *logobj = mapget(config, "logging");
        CHECKM(omu_logconfig_create(ns_g_lctx, &logc), "creating new logging configuration");
        if (logobj != nullptr) {
            result = ns_log_configure(logc, logobj);
            if (result != OMU_R_SUCCESS) {
                omu_logconfig_destroy(&logc);
                logit(OMU_LOG_ERROR, "%s: %s", "configuring logging", omu_result_totext(result));
                goto cleanup;
            }
        } else {
            // Remembers which of the default steps was running, so that the one shared error
            // message can name it.
            const char *step = "setting up default logging channels";
            result = ns_log_setdefaultchannels(logc);
            if (result == OMU_R_SUCCESS) {
                step = "setting up default 'category unmatched'";
                result = ns_log_setunmatchedcategory(logc);
            }
            if (result == OMU_R_SUCCESS) {
                step = "setting up default 'category default'";
                result = ns_log_setdefaultcategory(logc);
            }
            if (result != OMU_R_SUCCESS) {
                omu_logconfig_destroy(&logc);
                logit(OMU_LOG_ERROR, "%s: %s", step, omu_result_totext(result));
                goto cleanup;
            }
        }
        // After a successful call the logging context owns the new configuration, so it is
        // destroyed here only on failure.
        result = omu_logconfig_use(ns_g_lctx, logc);
        if (result != OMU_R_SUCCESS) {
            omu_logconfig_destroy(&logc);
            logit(OMU_LOG_ERROR, "%s: %s", "installing logging configuration",
                  omu_result_totext(result));
            goto cleanup;
        }
        logit(OMU_LOG_DEBUG(1), "now using logging configuration from config file");
    }

    // Query logging is decided on the first load only; a reload leaves the current setting as it
    // is.
    if (first_time) {
        obj = nullptr;
        if (ns_config_get(maps, "querylog", &obj) == OMU_R_SUCCESS) {
            server->log_queries = cfg_obj_asboolean(obj);
        } else {
            // Without an explicit "querylog" option, a logging category named "queries", in any
            // letter case, switches query logging on.
            const cfg_obj_t *logobj = mapget(config, "logging");
            const cfg_obj_t *categories = mapget(logobj, "category");
            for (const cfg_listelt_t *e = cfg_list_first(categories); e != nullptr;
                 e = cfg_list_next(e)) {
                const cfg_obj_t *cat = cfg_tuple_get(cfg_listelt_value(e), "name");
                if (strcasecmp(cfg_obj_asstring(cat), "queries") == 0)
                    server->log_queries = OMU_TRUE;
            }
        }
    }

    // Looked up in the configuration's options alone, so that when it is missing the choice falls
    // to ns_main_wantmemstats rather than to a built-in default.
    obj = mapget(options, "memstatistics");
    if (obj != nullptr)
        ns_g_memstatistics = cfg_obj_asboolean(obj);
    else
        ns_g_memstatistics = ns_main_wantmemstats();

    obj = nullptr;
    // Depends on the flag settled just above: with no file named, statistics that are wanted go to
    // a default name, and otherwise the name is cleared.
    if (ns_config_get(maps, "memstatistics-file", &obj) == OMU_R_SUCCESS)
        ns_main_setmemstats(cfg_obj_asstring(obj));
    else if (ns_g_memstatistics)
        ns_main_setmemstats("tarnsrv.memstats");
    else
        ns_main_setmemstats(nullptr);

    CHECKM(setstring(server, &server->statsfile,
                     cfg_obj_asstring(mustget(maps, "statistics-file"))),
           "strdup");
    // A dump already in progress is not disturbed by a new name, since "dumpdb" works on its own
    // copy.
    CHECKM(setstring(server, &server->dumpfile, cfg_obj_asstring(mustget(maps, "dump-file"))),
           "strdup");
    CHECKM(setstring(server, &server->recfile,
                     cfg_obj_asstring(mustget(maps, "recursing-file"))),
           "strdup");

    obj = nullptr;
    if (ns_config_get(maps, "version", &obj) == OMU_R_SUCCESS) {
        // The flag and the text together tell three cases apart: option absent (flag off), set to
        // nothing (flag on, text null) and set to a text (flag on, text present).
        server->version_set = OMU_TRUE;
        CHECKM(setoptstring(server, &server->version, obj), "strdup");
    } else {
        server->version_set = OMU_FALSE;
    }
    obj = nullptr;
    if (ns_config_get(maps, "hostname", &obj) == OMU_R_SUCCESS) {
        server->hostname_set = OMU_TRUE;
        CHECKM(setoptstring(server, &server->hostname, obj), "strdup");
    } else {
        server->hostname_set = OMU_FALSE;
    }

    obj = nullptr;
    server->server_usehostname = OMU_FALSE;
    // A boolean value selects the host name as identity or turns that off, and either way clears a
    // text left from an earlier load.
    if (ns_config_get(maps, "server-id", &obj) == OMU_R_SUCCESS && cfg_obj_isboolean(obj)) {
        server->server_usehostname = cfg_obj_asboolean(obj);
        CHECKM(setstring(server, &server->server_id, nullptr), "strdup");
    } else if (obj != nullptr) {
        CHECKM(setoptstring(server, &server->server_id, obj), "strdup");
    } else {
        // No option at all: the identity text of a previous load must not live on.
        CHECKM(setstring(server, &server->server_id, nullptr), "strdup");
    }

    obj = nullptr;
    if (ns_config_get(maps, "flush-zones-on-shutdown", &obj) == OMU_R_SUCCESS)
        server->flushonshutdown = cfg_obj_asboolean(obj);
    else
        server->flushonshutdown = OMU_FALSE;

    result = OMU_R_SUCCESS;

cleanup:
    // Success and failure both pass through here, and a failure can come from almost any step
    // above, so every object is tested before it is released.
    if (v4portset != nullptr) omu_portset_destroy(ns_g_mctx, &v4portset);
    if (v6portset != nullptr) omu_portset_destroy(ns_g_mctx, &v6portset);
    cfg_aclconfctx_destroy(&aclconfctx);

    if (conf_parser != nullptr) {
        // The pointers options, maps, views and obj refer to memory owned by the parsed
        // configuration or the defaults, so none of them may be used after this.
        if (config != nullptr) cfg_obj_destroy(conf_parser, &config);
        cfg_parser_destroy(&conf_parser);
    }
    if (tarnkeys_parser != nullptr) {
        if (tarnkeys != nullptr) cfg_obj_destroy(tarnkeys_parser, &tarnkeys);
        cfg_parser_destroy(&tarnkeys_parser);
    }

    // Still set only if a step failed between creating a view and dropping the local reference to
    // it.
    if (view != nullptr) dns_view_detach(&view);

    // A failed load must not leave the serving views' zones pointing at
    // views that are about to go (their key lookups and transfers go
    // through the zone's view).
    if (result != OMU_R_SUCCESS)
        for (dns_view_t *v = OMU_LIST_HEAD(server->viewlist); v != nullptr;
             v = OMU_LIST_NEXT(v, link))
            (void)dns_zt_apply(v->zonetable, OMU_FALSE, restore_view, v);

    // Half-built views of a failed load, or the old views after the swap.
    while ((view = OMU_LIST_HEAD(builtin_viewlist)) != nullptr) {
        // After a successful load this list is already empty, because its views were moved to the
        // main list before the swap.
        OMU_LIST_UNLINK(builtin_viewlist, view, link);
        dns_view_detach(&view);
    }
    while ((view = OMU_LIST_HEAD(viewlist)) != nullptr) {
        OMU_LIST_UNLINK(viewlist, view, link);
        // Only a successful load really removes zones. After a failed one the views here may be
        // half-built, so nothing is logged, and the view named "_tarn" is left out of the
        // messages.
        if (result == OMU_R_SUCCESS && strcmp(view->name, "_tarn") != 0)
            (void)dns_zt_apply(view->zonetable, OMU_FALSE, removed, view);
        dns_view_detach(&view);
    }

    // Releases the caches of the previous configuration after the swap, or those collected by a
    // load that failed before it.
    cachelist_release(&cachelist, ns_g_mctx);

    // Done last, when the server's view list is final and while the other tasks still wait. A load
    // that failed before the exclusive section changed no listeners, so it skips this.
    if (exclusive && omu_net_probeipv6() == OMU_R_SUCCESS) adjust_interfaces(server, ns_g_mctx);

    // The new views, their zones' settings and the server-wide options are
    // all in place (or, after a failure, the old ones are back): no answer
    // kept from before may be given out again.
    dns_answergen_bump();
    // The other tasks resume here, so everything they must not see half-done has to come before
    // this line.
    if (exclusive) omu_task_endexclusive(server->task);
    logit(OMU_LOG_DEBUG(1), "load_configuration: %s", omu_result_totext(result));
    return result;
}

// The zone loads run on the server task but outside the exclusive section:
// every zone loads under its own lock, as its refreshes do at any time, and
// the view list changes only on this task. Held exclusively, thousands of
// unchanged zones checked on a reload would stop every answer meanwhile.
omu_result_t load_zones(ns_server_t *server, omu_boolean_t stop) {
    omu_result_t result = OMU_R_SUCCESS;
    for (dns_view_t *view = OMU_LIST_HEAD(server->viewlist); view != nullptr;
         view = OMU_LIST_NEXT(view, link)) {
        result = dns_view_load(view, stop);
        // The first failure ends the loop: the views after it are not loaded, and the maintenance
        // call below is skipped.
        if (result != OMU_R_SUCCESS) break;
        // The managed keys zone hangs off the view itself, so it is loaded by a call of its own.
        if (view->managed_keys != nullptr) {
            result = dns_zone_load(view->managed_keys);
            if (result != OMU_R_SUCCESS) break;
        }
    }
    // Zone maintenance is started only once every view has loaded; its result then becomes the
    // result of the whole function.
    if (result == OMU_R_SUCCESS) result = dns_zonemgr_forcemaint(server->zonemgr);
    return result;
}

// The lighter counterpart of load_zones: it asks each view to load only its new zones, and it
// neither loads the managed keys zones nor forces maintenance.
omu_result_t load_new_zones(ns_server_t *server, omu_boolean_t stop) {
    omu_result_t result = OMU_R_SUCCESS;
    for (dns_view_t *view = OMU_LIST_HEAD(server->viewlist); view != nullptr;
         view = OMU_LIST_NEXT(view, link)) {
        result = dns_view_loadnew(view, stop);
        if (result != OMU_R_SUCCESS) break;
    }
    // Transfers are resumed only after every view succeeded. The outcome of resuming them is
    // ignored, so it cannot turn a good load into a failed one.
    if (result == OMU_R_SUCCESS) (void)dns_zonemgr_resumexfrs(server->zonemgr);
    return result;
}

}  // namespace nsserver
