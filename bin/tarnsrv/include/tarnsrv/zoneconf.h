// Zone statement settings: every option of a "zone" statement applied to
// its zone object through the option chain, the zone's access lists (an
// inherited list is built once per view and shared), the update policy,
// and the test whether a zone of the previous load may be kept.
#pragma once

#include <dns/types.h>
#include <dns/zone.h>
#include <omu/result.h>
#include <omu/types.h>
#include <omucfg/aclconf.h>
#include <omucfg/cfg.h>

// Applies the zone statement `zconfig` (of the view statement `vconfig`
// and the configuration `config`, either may be null) to `zone`. Results:
// success or the first failure (settings before it stay): "out of memory",
// "out of range", "syntax error" (a "database" with no word), the access
// lists', address lists' and update policy's failures.
[[nodiscard]] omu_result_t ns_zone_configure(const cfg_obj_t *config, const cfg_obj_t *vconfig,
                                             const cfg_obj_t *zconfig, cfg_aclconfctx_t *ac,
                                             dns_zone_t *zone);

// True when `zone` has the configured type and the same master file name
// (both absent, or byte-equal), so the previous load's object may be kept.
omu_boolean_t ns_zone_reusable(dns_zone_t *zone, const cfg_obj_t *zconfig);

// The zone's "update-policy" (zone options map `zconfig`) as its rule
// table; absent removes the table. The form "local" grants the server's
// session key every change below the origin. On failure the zone keeps
// its previous table. Results: success, the name and type parsers'
// failures, "not found" ("local" without a session key), "out of memory".
[[nodiscard]] omu_result_t configure_zone_ssutable(const cfg_obj_t *zconfig, dns_zone_t *zone,
                                                   const char *zname);
