// Access lists from configuration: an address match list of a parsed
// configuration (prefixes, keys, nested lists, negations and named acl
// statements) turned into a dns_acl_t, with the named lists of one load or
// check pass built once and shared.
#pragma once

#include <dns/acl.h>
#include <omu/list.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omucfg/cfg.h>

// The conversion context of one configuration load or check pass. Only
// cfg_aclconfctx_init/destroy and cfg_acl_fromconfig touch it.
typedef struct cfg_aclconfctx {
    // Named ACLs already built, linked through each ACL's nextincache; the
    // cache holds one reference to each.
    OMU_LIST(dns_acl_t) named_acl_cache;
    // Index of the cache by (lower-cased name, nesting level) and the set
    // of named lists being built, for loop detection (private).
    void *index;
} cfg_aclconfctx_t;

// An empty context.
void cfg_aclconfctx_init(cfg_aclconfctx_t *ctx);
// Detaches every cached ACL; the context is not used afterwards.
void cfg_aclconfctx_destroy(cfg_aclconfctx_t *ctx);

// Builds the ACL of the address match list `caml`, naming the acl
// statements of `cctx` (the whole configuration), logging through lctx, and
// stores one reference in *target (null on entry). At nesting level 0 the
// list is flattened as far as possible; above 0 every entry becomes an
// element of its own (sortlists use 3). Results: success; OMU_R_FAILURE
// ("address match list contains unsupported element type", "acl loop
// detected: %s"); OMU_R_NOTFOUND ("undefined ACL '%s'"); the name parser's
// result for a key name that is not a domain name; OMU_R_NOMEMORY. On
// failure nothing is stored.
[[nodiscard]] omu_result_t cfg_acl_fromconfig(const cfg_obj_t *caml, const cfg_obj_t *cctx,
                                              omu_log_t *lctx, cfg_aclconfctx_t *ctx,
                                              omu_mem_t *mctx, unsigned int nest_level,
                                              dns_acl_t **target);
