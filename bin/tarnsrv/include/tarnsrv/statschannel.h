// The statistics: the file dump of the server's counters and the HTTP
// statistics channel serving them as an XML document.
#pragma once

#include <cstdio>

#include <omu/types.h>
#include <omucfg/aclconf.h>
#include <omucfg/cfg.h>

#include <tarnsrv/types.h>

// Appends one complete statistics dump to the stream.
[[nodiscard]] omu_result_t ns_stats_dump(ns_server_t *server, FILE *fp);

// Brings the statistics listeners in line with "statistics-channels".
[[nodiscard]] omu_result_t ns_statschannels_configure(ns_server_t *server, const cfg_obj_t *config,
                                                      cfg_aclconfctx_t *aclconfctx);
void ns_statschannels_shutdown(ns_server_t *server);
