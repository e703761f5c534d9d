// The configuration library's log category ("config") and module
// ("omucfg/parser"), and their registration with a logging context.
#pragma once

#include <omu/log.h>

// Null-name-terminated; ids are assigned when registered.
extern omu_logcategory_t cfg_categories[];
extern omu_logmodule_t cfg_modules[];

#define CFG_LOGCATEGORY_CONFIG (&cfg_categories[0])
#define CFG_LOGMODULE_PARSER (&cfg_modules[0])

// Registers the category and the module with lctx (which must not be null).
void cfg_log_init(omu_log_t *lctx);
