// The daemon's control channel: listeners for signed command messages and
// the dispatcher that runs each command on the server.
#pragma once

#include <omu/buffer.h>
#include <omu/types.h>
#include <omucc/types.h>
#include <omucfg/aclconf.h>
#include <omucfg/cfg.h>

#include <tarnsrv/types.h>

[[nodiscard]] omu_result_t ns_controls_create(ns_server_t *server, ns_controls_t **ctrlsp);
void ns_controls_destroy(ns_controls_t **ctrlsp);
// Brings the listeners in line with the configuration's "controls"
// statement (or the default key file's listener on loopback).
[[nodiscard]] omu_result_t ns_controls_configure(ns_controls_t *controls, const cfg_obj_t *config,
                                                 cfg_aclconfctx_t *aclconfctx);
void ns_controls_shutdown(ns_controls_t *controls);

// Runs the command named by the request's data on the server; `text` is
// the answer buffer (1024 bytes) whose contents become the reply's text.
[[nodiscard]] omu_result_t ns_control_docommand(omucc_sexpr_t *message, omu_buffer_t *text);
