// What the server object's files share among themselves: the load sequence,
// view configuration and its settings, zones of a view, trust anchors and
// the session key. Not for the other modules; tests include it to reach
// the pieces directly.
#pragma once

#include <dns/cache.h>
#include <dns/name.h>
#include <dns/resolver.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <omu/result.h>
#include <omu/types.h>
#include <omucfg/aclconf.h>
#include <omucfg/cfg.h>

#include <tarnsrv/server.h>

namespace nsserver {

// Record classes used here.
inline constexpr dns_rdataclass_t rdclass_in = 1;
inline constexpr dns_rdataclass_t rdclass_chaos = 3;
inline constexpr dns_rdataclass_t rdclass_any = 255;
// The KEY protocol field that fits every protocol.
inline constexpr unsigned int keyproto_any = 255;

// Logs at critical level, "exiting (due to fatal error)", exits 1.
[[noreturn]] void fatal(const char *msg, omu_result_t result);
// One line in "general"/"server".
void logit(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The server object; with `hooks` its task's shutdown action and the
// start event are registered (the daemon), without them the caller runs
// server_prepare and server_teardown itself (tests).
void server_create(omu_mem_t *mctx, ns_server_t **serverp, omu_boolean_t hooks);
// What the start event does before the first load: dispatch and interface
// managers, the three timers, the defaults' parser.
void server_prepare(ns_server_t *server);
// The shutdown action's work, on the server task; the task stays.
void server_teardown(ns_server_t *server);

void start_reserved_dispatches(ns_server_t *server);
void end_reserved_dispatches(ns_server_t *server, omu_boolean_t all);

// ---- Load sequence ----
[[nodiscard]] omu_result_t load_configuration(const char *filename, ns_server_t *server,
                                              omu_boolean_t first_time);
[[nodiscard]] omu_result_t load_zones(ns_server_t *server, omu_boolean_t stop);
[[nodiscard]] omu_result_t load_new_zones(ns_server_t *server, omu_boolean_t stop);
void scan_interfaces(ns_server_t *server, omu_boolean_t verbose);
omu_result_t directory_callback(const char *clausename, const cfg_obj_t *obj, void *arg);
// The sockets kept back from UDP for a socket limit (0: unknown); *few
// when fewer than 128 are left for UDP.
omu_uint32_t reserved_sockets(omu_uint32_t reserved, unsigned int maxsocks, bool *few);
// Releases every cache entry of the list (its cache and the entry).
void cachelist_release(ns_cachelist_t *list, omu_mem_t *mctx);

// ---- Session key ----
[[nodiscard]] omu_result_t configure_session_key(const cfg_obj_t **maps, ns_server_t *server,
                                                 omu_mem_t *mctx);
[[nodiscard]] omu_result_t generate_session_key(const char *filename, const char *keynamestr,
                                                const dns_name_t *keyname, const char *algstr,
                                                const dns_name_t *algname, unsigned int algtype,
                                                omu_uint16_t bits, omu_mem_t *mctx,
                                                dns_tsigkey_t **tsigkeyp);
void cleanup_session_key(ns_server_t *server, omu_mem_t *mctx);

// ---- Views ----
[[nodiscard]] omu_result_t configure_view(dns_view_t *view, const cfg_obj_t *config,
                                          const cfg_obj_t *vconfig, ns_cachelist_t *cachelist,
                                          const cfg_obj_t *tarnkeys, omu_mem_t *mctx,
                                          cfg_aclconfctx_t *actx, omu_boolean_t need_hints);

// ---- View settings ----
[[nodiscard]] omu_result_t configure_view_acl(const cfg_obj_t *vconfig, const cfg_obj_t *config,
                                              const char *aclname, const char *acltuplename,
                                              cfg_aclconfctx_t *actx, omu_mem_t *mctx,
                                              dns_acl_t **aclp);
[[nodiscard]] omu_result_t configure_view_sortlist(const cfg_obj_t *vconfig,
                                                   const cfg_obj_t *config,
                                                   cfg_aclconfctx_t *actx, omu_mem_t *mctx,
                                                   dns_acl_t **aclp);
[[nodiscard]] omu_result_t configure_view_nametable(const cfg_obj_t *vconfig,
                                                    const cfg_obj_t *config,
                                                    const char *confname,
                                                    const char *conftuplename, omu_mem_t *mctx,
                                                    dns_rbt_t **rbtp);
[[nodiscard]] omu_result_t mustbesecure(const cfg_obj_t *mbs, dns_resolver_t *resolver);
[[nodiscard]] omu_result_t get_view_querysource_dispatch(const cfg_obj_t **maps, int af,
                                                         dns_dispatch_t **dispatchp,
                                                         omu_boolean_t is_firstview);
[[nodiscard]] omu_result_t configure_order(dns_order_t *order, const cfg_obj_t *ent);
[[nodiscard]] omu_result_t configure_peer(const cfg_obj_t *cpeer, omu_mem_t *mctx,
                                          dns_peer_t **peerp);
[[nodiscard]] omu_result_t disable_algorithms(const cfg_obj_t *disabled,
                                              dns_resolver_t *resolver);
omu_boolean_t on_disable_list(const cfg_obj_t *disablelist, const dns_name_t *zonename);
void check_dbtype(dns_zone_t **zonep, unsigned int dbtypec, const char **dbargv,
                  omu_mem_t *mctx);
[[nodiscard]] omu_result_t setquerystats(dns_zone_t *zone, omu_mem_t *mctx, omu_boolean_t on);
ns_cache_t *cachelist_find(ns_cachelist_t *cachelist, const char *cachename);
omu_boolean_t cache_reusable(dns_view_t *originview, dns_view_t *view,
                             omu_boolean_t new_zero_no_soattl);
omu_boolean_t cache_sharable(dns_view_t *originview, dns_view_t *view,
                             omu_boolean_t new_zero_no_soattl,
                             unsigned int new_cleaning_interval,
                             omu_uint32_t new_max_cache_size);

// ---- Zones, hints and forwarders of a view ----
[[nodiscard]] omu_result_t create_view(const cfg_obj_t *vconfig, dns_viewlist_t *viewlist,
                                       dns_view_t **viewp);
[[nodiscard]] omu_result_t configure_zone(const cfg_obj_t *config, const cfg_obj_t *zconfig,
                                          const cfg_obj_t *vconfig, omu_mem_t *mctx,
                                          dns_view_t *view, cfg_aclconfctx_t *aclconf);
[[nodiscard]] omu_result_t configure_hints(dns_view_t *view, const char *filename);
[[nodiscard]] omu_result_t configure_forward(const cfg_obj_t *config, dns_view_t *view,
                                             const dns_name_t *origin,
                                             const cfg_obj_t *forwarders,
                                             const cfg_obj_t *forwardtype);
[[nodiscard]] omu_result_t configure_alternates(const cfg_obj_t *config, dns_view_t *view,
                                                const cfg_obj_t *alternates);

// ---- Trust anchors ----
[[nodiscard]] omu_result_t configure_view_dnsseckeys(dns_view_t *view, const cfg_obj_t *vconfig,
                                                     const cfg_obj_t *config,
                                                     const cfg_obj_t *tarnkeys,
                                                     omu_boolean_t auto_dlv, omu_mem_t *mctx);
[[nodiscard]] omu_result_t load_view_keys(const cfg_obj_t *keys, const cfg_obj_t *vconfig,
                                          dns_view_t *view, omu_boolean_t managed,
                                          omu_mem_t *mctx);
[[nodiscard]] omu_result_t dstkey_fromconfig(const cfg_obj_t *vconfig, const cfg_obj_t *key,
                                             omu_boolean_t managed, dst_key_t **target,
                                             omu_mem_t *mctx);
[[nodiscard]] omu_result_t add_keydata_zone(dns_view_t *view, const char *directory,
                                            omu_mem_t *mctx);
// The managed-keys file name of a view into buf (at most len bytes).
// Results: success, "failure", "ran out of space".
[[nodiscard]] omu_result_t managed_keys_filename(const char *viewname, const char *directory,
                                                 char *buf, size_t len);

// A name text made absolute (relative to the root) into a fixed name.
[[nodiscard]] omu_result_t name_fromstring(const char *text, dns_fixedname_t *fixed,
                                           unsigned int options = 0);

}  // namespace nsserver
