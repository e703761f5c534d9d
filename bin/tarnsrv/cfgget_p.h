// Configuration lookups that the server object's files make alike: one
// clause of a map that may be absent, and a setting the built-in defaults
// always answer.
#pragma once

#include <omu/assertions.h>
#include <omu/result.h>
#include <omucfg/cfg.h>
#include <tarnsrv/config.h>

namespace nsserver {

// The clause name of map, or null when map is null or lacks it.
inline const cfg_obj_t *mapget(const cfg_obj_t *map, const char *name) {
    const cfg_obj_t *obj = nullptr;
    if (map == nullptr || cfg_map_get(map, name, &obj) != OMU_R_SUCCESS) return nullptr;
    return obj;
}

// The setting name from the first of maps that has it; the defaults end
// every list these lookups read, so a miss is an internal error.
inline const cfg_obj_t *mustget(const cfg_obj_t **maps, const char *name) {
    const cfg_obj_t *obj = nullptr;
    omu_result_t result = ns_config_get(maps, name, &obj);
    INSIST(result == OMU_R_SUCCESS);
    return obj;
}

}  // namespace nsserver
