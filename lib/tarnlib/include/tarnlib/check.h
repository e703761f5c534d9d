// The semantic checks of a parsed daemon configuration: what the grammar
// cannot see (ranges, names, duplicates, undefined references, options
// that do not fit a zone's type). Every problem is logged at the file and
// line of the object concerned; the checks go on after a failure so that
// one run reports all of them.
#pragma once

#include <omu/log.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omucfg/cfg.h>

// Checks a whole tarnsrv.conf tree; logctx (not null) also names the log
// categories that a logging statement may route. Results: success when every check
// passed (warnings never fail it); otherwise the result of the last failing
// step, mostly OMU_R_FAILURE (OMU_R_EXISTS after a built-in view is
// redefined, OMU_R_NOMEMORY when a table cannot be made).
[[nodiscard]] omu_result_t tarnlib_check_tarnsrvconf(const cfg_obj_t *config, omu_log_t *logctx,
                                                     omu_mem_t *mctx);

// Checks one key statement (a named map with "algorithm" and "secret"),
// stopping at the first problem. Results: success, OMU_R_FAILURE (a clause
// missing), the base64 decoder's result, OMU_R_NOTFOUND (unknown
// algorithm), OMU_R_RANGE (digest bits), the number parser's result. The
// secret itself never appears in a message.
[[nodiscard]] omu_result_t tarnlib_check_key(const cfg_obj_t *key, omu_log_t *logctx);

// Checks the logging statement: channel destinations, categories and the
// channels they name. Success when there is none.
[[nodiscard]] omu_result_t tarnlib_check_logging(const cfg_obj_t *config, omu_log_t *logctx,
                                                 omu_mem_t *mctx);

// Checks the controls statements: allow lists, unix socket paths and
// permissions, and the keys they name. Success when there are none.
[[nodiscard]] omu_result_t tarnlib_check_controls(const cfg_obj_t *config, omu_log_t *logctx,
                                                  omu_mem_t *mctx);

// Checks that every key an inet or unix control names is a top-level key
// statement (names compared as written, in any case). Results: success,
// OMU_R_NOTFOUND ("unknown key '%s'").
[[nodiscard]] omu_result_t tarnlib_check_controlskeys(const cfg_obj_t *control,
                                                      const cfg_obj_t *keylist, omu_log_t *logctx);
