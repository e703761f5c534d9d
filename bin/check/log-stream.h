// The log channel the checking tools write through: every message of the
// libraries, bare, to one stream. Inline, so that a tool outside the
// checkers' library makes the same channel.
#pragma once

#include <omu/log.h>
#include <omu/result.h>

#include <cstdio>
#include <cstring>

// Creates the channel "stderr" on errout (never rolled, no size limit) and
// sends every category to it: the first failing step's result.
[[nodiscard]] inline omu_result_t use_stream_channel(omu_logconfig_t *logconfig, FILE *errout) {
    omu_logdestination_t destination;
    memset(&destination, 0, sizeof(destination));
    destination.file.stream = errout;
    destination.file.name = nullptr;
    destination.file.versions = OMU_LOG_ROLLNEVER;
    destination.file.maximum_size = 0;
    omu_result_t result = omu_log_createchannel(logconfig, "stderr", OMU_LOG_TOFILEDESC,
                                                OMU_LOG_DYNAMIC, &destination, 0);
    if (result == OMU_R_SUCCESS) result = omu_log_usechannel(logconfig, "stderr", nullptr, nullptr);
    return result;
}
