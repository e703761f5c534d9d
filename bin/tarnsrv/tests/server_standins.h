// Stand-ins for the daemon's operating-system layer, entry, key rings,
// TKEY settings, listen-on lists and zone settings while those modules are
// not in the build. Weak, so the real definitions replace them: the tests
// that use them hold with either.
#pragma once

#include <dns/tkey.h>
#include <dns/tsig.h>
#include <dns/zone.h>
#include <omu/mem.h>
#include <omucfg/cfg.h>

#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/listenlist.h>
#include <tarnsrv/main.h>
#include <tarnsrv/os.h>
#include <tarnsrv/tkeyconf.h>
#include <tarnsrv/tsigconf.h>
#include <tarnsrv/zoneconf.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "server_p.h"

#define STANDIN __attribute__((weak))

STANDIN void ns_os_changeuser(void) {}
STANDIN void ns_os_started(void) {}
STANDIN void ns_os_shutdown(void) {}
STANDIN void ns_os_writepidfile(const char *, bool) {}
STANDIN omu_result_t ns_os_gethostname(char *buf, size_t len) {
    return gethostname(buf, len) == 0 ? OMU_R_SUCCESS : OMU_R_FAILURE;
}
// Created exclusively after removing what is there, as the real one does.
STANDIN FILE *ns_os_openfile(const char *filename, mode_t mode, bool) {
    (void)unlink(filename);
    int fd = open(filename, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) close(fd);
    return f;
}
STANDIN void ns_main_setmemstats(const char *) {}
STANDIN bool ns_main_wantmemstats(void) { return false; }

STANDIN omu_result_t ns_tkeyctx_fromconfig(const cfg_obj_t *, omu_mem_t *mctx, omu_entropy_t *ectx,
                                           dns_tkeyctx_t **tctxp) {
    return dns_tkeyctx_create(mctx, ectx, tctxp);
}
STANDIN omu_result_t ns_tsigkeyring_fromconfig(const cfg_obj_t *, const cfg_obj_t *,
                                               omu_mem_t *mctx, dns_tsig_keyring_t **ringp) {
    return dns_tsigkeyring_create(mctx, ringp);
}
// No addresses: nothing is listened on by these tests.
STANDIN omu_result_t ns_listenlist_fromconfig(const cfg_obj_t *, const cfg_obj_t *,
                                              cfg_aclconfctx_t *, omu_mem_t *mctx,
                                              ns_listenlist_t **target) {
    return ns_listenlist_create(mctx, target);
}

// The type, class, file, database and statistics of a zone statement.
STANDIN omu_result_t ns_zone_configure(const cfg_obj_t *, const cfg_obj_t *,
                                       const cfg_obj_t *zconfig, cfg_aclconfctx_t *,
                                       dns_zone_t *zone) {
    const cfg_obj_t *zoptions = cfg_tuple_get(zconfig, "options");
    const cfg_obj_t *obj = nullptr;
    if (cfg_map_get(zoptions, "type", &obj) != OMU_R_SUCCESS) return OMU_R_FAILURE;
    dns_zone_settype(zone, ns_config_getzonetype(obj));
    dns_view_t *view = dns_zone_getview(zone);
    if (view != nullptr) dns_zone_setclass(zone, view->rdclass);
    const char *rbt[] = {"rbt"};
    omu_result_t result = dns_zone_setdbtype(zone, 1, rbt);
    if (result != OMU_R_SUCCESS) return result;
    obj = nullptr;
    if (cfg_map_get(zoptions, "file", &obj) == OMU_R_SUCCESS) {
        result = dns_zone_setfile(zone, cfg_obj_asstring(obj));
        if (result != OMU_R_SUCCESS) return result;
    }
    obj = nullptr;
    bool stats = cfg_map_get(zoptions, "zone-statistics", &obj) == OMU_R_SUCCESS &&
                 cfg_obj_asboolean(obj);
    return nsserver::setquerystats(zone, ns_g_mctx, stats);
}
STANDIN omu_boolean_t ns_zone_reusable(dns_zone_t *zone, const cfg_obj_t *zconfig) {
    const cfg_obj_t *zoptions = cfg_tuple_get(zconfig, "options");
    const cfg_obj_t *obj = nullptr;
    if (cfg_map_get(zoptions, "type", &obj) != OMU_R_SUCCESS) return OMU_FALSE;
    return dns_zone_gettype(zone) == ns_config_getzonetype(obj);
}
