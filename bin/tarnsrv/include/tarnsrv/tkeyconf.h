// The server's key-exchange (TKEY) context from the global options
// "tkey-dhkey", "tkey-domain" and "tkey-gssapi-credential".
#pragma once

#include <dns/tkey.h>
#include <omu/entropy.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omucfg/cfg.h>

// A new context for `options` (the "options" map). Results: success, the
// name parser's and the key layer's failures, "not implemented" for a GSS
// credential, "out of memory"; nothing is left behind on failure.
[[nodiscard]] omu_result_t ns_tkeyctx_fromconfig(const cfg_obj_t *options, omu_mem_t *mctx,
                                                 omu_entropy_t *ectx, dns_tkeyctx_t **tctxp);
