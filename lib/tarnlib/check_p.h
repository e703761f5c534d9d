// Shared pieces of the configuration checks: name parsing, the duplicate
// tables and the per-view context that the view and zone checks share.
#pragma once

#include <dns/acl.h>
#include <dns/name.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omucfg/aclconf.h>
#include <omucfg/cfg.h>

#include <string>
#include <unordered_map>
#include <utility>

namespace tarnlib_check {

// Parses text as an absolute name (relative text is taken below the root).
omu_result_t parse_name(const char *text, dns_fixedname_t *fixed, unsigned int options,
                        dns_name_t **namep);
// The canonical text (lower-cased, without the final dot; "." for the root).
std::string canonical(const dns_name_t *name);
std::string lower(const char *s);

// A duplicate table: key text and type to the first definition. Growable,
// so that a view with many zones is checked in linear time.
struct Table {
    bool case_sensitive = false;
    std::unordered_map<std::string, const cfg_obj_t *> map;
};
// Defines key with type; on a duplicate logs fmt (key, file, line of the
// first definition) at obj and returns OMU_R_EXISTS.
omu_result_t nameexist(const cfg_obj_t *obj, const char *key, int type, Table &table,
                       const char *fmt, omu_log_t *logctx);

// One view's check: its ACL conversion context, and the ACL option objects
// already converted in it with their result, so that an ACL inherited by
// every zone of a view is built once.
struct ViewCtx {
    cfg_aclconfctx_t actx;
    std::unordered_map<const cfg_obj_t *, omu_result_t> converted;
    // The view's or else the global setting of each ACL option, found once
    // per view: every zone without its own setting inherits the same one.
    std::unordered_map<std::string, const cfg_obj_t *> inherited;
    // The top-level masters statements by lower-cased name, made on first
    // use, so that each zone's walk does not scan them.
    bool masters_indexed = false;
    std::unordered_map<std::string, const cfg_obj_t *> masters;
    ViewCtx() { cfg_aclconfctx_init(&actx); }
    ~ViewCtx() { cfg_aclconfctx_destroy(&actx); }
    ViewCtx(const ViewCtx &) = delete;
    ViewCtx &operator=(const ViewCtx &) = delete;
};

// Finds aclname in the zone's options, else the view's, else the global
// options, and converts it at level 0. The conversion's result.
omu_result_t checkacl(const char *aclname, ViewCtx &vctx, const cfg_obj_t *zconfig,
                      const cfg_obj_t *voptions, const cfg_obj_t *config, omu_log_t *logctx,
                      omu_mem_t *mctx);
// As checkacl, with the zone's own setting already found (null: none).
omu_result_t checkacl_value(const char *aclname, const cfg_obj_t *own, ViewCtx &vctx,
                            const cfg_obj_t *voptions, const cfg_obj_t *config, omu_log_t *logctx,
                            omu_mem_t *mctx);
omu_result_t check_options(const cfg_obj_t *options, omu_log_t *logctx, omu_mem_t *mctx);
omu_result_t check_forward(const cfg_obj_t *options, const cfg_obj_t *global, omu_log_t *logctx);
omu_result_t check_zoneconf(const cfg_obj_t *zconfig, const cfg_obj_t *voptions,
                            const cfg_obj_t *config, Table &zones, unsigned int vclass,
                            ViewCtx &vctx, omu_log_t *logctx, omu_mem_t *mctx);

}  // namespace tarnlib_check
