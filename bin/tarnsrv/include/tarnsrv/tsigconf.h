// Static TSIG key rings from the "key" statements of the configuration.
#pragma once

#include <dns/tsig.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omucfg/cfg.h>

// A new ring holding the top-level keys of `config` (may be null) and the
// keys of the view statement `vconfig` (may be null). *ringp must be null.
// Results: success, "bad algorithm", the base64 decoder's failures, the
// name parser's failures, "already exists" (two keys of one name, any
// letter case), "out of memory". Each failure is logged with file and line.
[[nodiscard]] omu_result_t ns_tsigkeyring_fromconfig(const cfg_obj_t *config,
                                                     const cfg_obj_t *vconfig, omu_mem_t *mctx,
                                                     dns_tsig_keyring_t **ringp);
