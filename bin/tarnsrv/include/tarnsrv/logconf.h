// Builds a logging configuration from the "logging" statement of the
// configuration file: channels and category routes.
#pragma once

#include <omu/log.h>
#include <omu/result.h>
#include <omucfg/cfg.h>

// Fills `lcfg` from `logstmt`: the default channels, every "channel" and
// "category" statement in order, and the "default" and "unmatched" routes
// when no statement names them. On failure `lcfg` is destroyed here.
// Results: success, "failure" (a channel without exactly one
// destination), "not found" (an unknown channel in a category), "out of
// memory".
[[nodiscard]] omu_result_t ns_log_configure(omu_logconfig_t *lcfg, const cfg_obj_t *logstmt);
