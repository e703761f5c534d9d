// The lightweight-resolver service inside the daemon: its listeners, and
// the configuration built from the system resolver file for skiffd.
#pragma once

#include <omu/mem.h>
#include <omu/types.h>
#include <omucfg/cfg.h>

// Starts or reconfigures the listeners of the "skiff" statements.
[[nodiscard]] omu_result_t ns_skiffd_configure(omu_mem_t *mctx, const cfg_obj_t *config);
// Stops every listener.
void ns_skiffd_shutdown(void);
// Builds a daemon configuration from the resolver file
// (skiffd_g_resolvconffile).
[[nodiscard]] omu_result_t ns_skiffd_parseeresolvconf(omu_mem_t *mctx, cfg_parser_t *parser,
                                                      cfg_obj_t **configp);
