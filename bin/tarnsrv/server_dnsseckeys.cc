// A view's trust anchors ("trusted-keys" and "managed-keys" of the view and
// the top level, and the built-in lookaside anchor), and the view's
// managed-keys zone, in which the zone layer keeps the managed anchors'
// state across restarts.
#include <omu/assertions.h>
#include <omu/base64.h>
#include <omu/buffer.h>
#include <omu/log.h>
#include <omu/sha2.h>
#include <omu/util.h>

#include <dns/keytable.h>
#include <dns/log.h>
#include <dns/rdatatype.h>
#include <dns/rdata.h>
#include <dns/rdatastruct.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dst/dst.h>
#include <dst/result.h>

#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/server.h>

#include <strings.h>

#include "cfgget_p.h"
#include "server_p.h"

namespace nsserver {

namespace {

}  // namespace

omu_result_t dstkey_fromconfig(const cfg_obj_t *vconfig, const cfg_obj_t *key,
                               omu_boolean_t managed, dst_key_t **target, omu_mem_t *mctx) {
    REQUIRE(target != nullptr && *target == nullptr);

    const char *keystruct = managed ? "managed" : "trusted";
    omu_uint32_t flags = cfg_obj_asuint32(cfg_tuple_get(key, "flags"));
    omu_uint32_t proto = cfg_obj_asuint32(cfg_tuple_get(key, "protocol"));
    omu_uint32_t alg = cfg_obj_asuint32(cfg_tuple_get(key, "algorithm"));
    const char *keynamestr = cfg_obj_asstring(cfg_tuple_get(key, "name"));
    dst_key_t *dstkey = nullptr;
    dns_rdataclass_t viewclass = rdclass_in;
    omu_result_t result;
    unsigned char keydata[4096], rrdata[4096];
    omu_buffer_t keydatabuf, rrdatabuf;
    dns_rdata_dnskey_t keystr;
    dns_rdata_t rdata;
    dns_fixedname_t fkeyname;
    omu_region_t r;

    if (managed) {
        const char *initmethod = cfg_obj_asstring(cfg_tuple_get(key, "init"));
        if (strcasecmp(initmethod, "initial-key") != 0) {
            cfg_obj_log(key, ns_g_lctx, OMU_LOG_ERROR,
                        "managed key '%s': invalid initialization method '%s'", keynamestr,
                        initmethod);
            result = OMU_R_FAILURE;
            goto cleanup;
        }
    }

    if (vconfig != nullptr) {
        result = ns_config_getclass(cfg_tuple_get(vconfig, "class"), rdclass_in,
                                    &viewclass);
        if (result != OMU_R_SUCCESS) goto cleanup;
    }

    if (flags > 0xffff) {
        result = OMU_R_RANGE;
        logit(OMU_LOG_ERROR, "%s: %s", "key flags", omu_result_totext(result));
        goto cleanup;
    }
    if (proto > 0xff) {
        result = OMU_R_RANGE;
        logit(OMU_LOG_ERROR, "%s: %s", "key protocol", omu_result_totext(result));
        goto cleanup;
    }
    if (alg > 0xff) {
        result = OMU_R_RANGE;
        logit(OMU_LOG_ERROR, "%s: %s", "key algorithm", omu_result_totext(result));
        goto cleanup;
    }

    omu_buffer_init(&keydatabuf, keydata, sizeof(keydata));
    result = omu_base64_decodestring(cfg_obj_asstring(cfg_tuple_get(key, "key")), &keydatabuf);
    if (result != OMU_R_SUCCESS) goto cleanup;
    omu_buffer_usedregion(&keydatabuf, &r);

    // An RSA key with a one-byte exponent length and exponent 3.
    if ((alg == DST_ALG_RSASHA1 || alg == DST_ALG_RSAMD5) && r.length > 1 && r.base[0] == 1 &&
        r.base[1] == 3)
        cfg_obj_log(key, ns_g_lctx, OMU_LOG_WARNING, "%s key '%s' has a weak exponent",
                    keystruct, keynamestr);

    keystr.common.rdclass = viewclass;
    keystr.common.rdtype = dns_rdatatype_dnskey;
    OMU_LINK_INIT(&keystr.common, link);
    keystr.mctx = nullptr;
    keystr.flags = (omu_uint16_t)flags;
    keystr.protocol = (omu_uint8_t)proto;
    keystr.algorithm = (omu_uint8_t)alg;
    keystr.datalen = (omu_uint16_t)r.length;
    keystr.data = r.base;

    dns_rdata_init(&rdata);
    omu_buffer_init(&rrdatabuf, rrdata, sizeof(rrdata));
    result = dns_rdata_fromstruct(&rdata, viewclass, dns_rdatatype_dnskey, &keystr, &rrdatabuf);
    if (result != OMU_R_SUCCESS) goto cleanup;

    result = name_fromstring(keynamestr, &fkeyname);
    if (result != OMU_R_SUCCESS) goto cleanup;

    result = dst_key_fromdns(dns_fixedname_name(&fkeyname), viewclass, &rrdatabuf, mctx, &dstkey);
    if (result != OMU_R_SUCCESS) goto cleanup;

    *target = dstkey;
    return OMU_R_SUCCESS;

cleanup:
    if (result == DST_R_NOCRYPTO) {
        cfg_obj_log(key, ns_g_lctx, OMU_LOG_ERROR, "ignoring %s key for '%s': no crypto support",
                    keystruct, keynamestr);
    } else if (result == DST_R_UNSUPPORTEDALG) {
        cfg_obj_log(key, ns_g_lctx, OMU_LOG_WARNING, "skipping %s key for '%s': %s", keystruct,
                    keynamestr, omu_result_totext(result));
    } else {
        cfg_obj_log(key, ns_g_lctx, OMU_LOG_ERROR, "configuring %s key for '%s': %s", keystruct,
                    keynamestr, omu_result_totext(result));
        result = OMU_R_FAILURE;
    }
    if (dstkey != nullptr) dst_key_free(&dstkey);
    return result;
}

omu_result_t load_view_keys(const cfg_obj_t *keys, const cfg_obj_t *vconfig, dns_view_t *view,
                            omu_boolean_t managed, omu_mem_t *mctx) {
    dns_keytable_t *secroots = nullptr;
    omu_result_t result = dns_view_getsecroots(view, &secroots);
    if (result != OMU_R_SUCCESS) return result;

    for (const cfg_listelt_t *e = cfg_list_first(keys);
         e != nullptr && result == OMU_R_SUCCESS; e = cfg_list_next(e)) {
        const cfg_obj_t *keylist = cfg_listelt_value(e);
        for (const cfg_listelt_t *e2 = cfg_list_first(keylist); e2 != nullptr;
             e2 = cfg_list_next(e2)) {
            dst_key_t *dstkey = nullptr;
            result = dstkey_fromconfig(vconfig, cfg_listelt_value(e2), managed, &dstkey, mctx);
            if (result == DST_R_UNSUPPORTEDALG) {
                result = OMU_R_SUCCESS;
                continue;
            }
            if (result != OMU_R_SUCCESS) break;
            result = dns_keytable_add(secroots, managed, &dstkey);
            if (dstkey != nullptr) dst_key_free(&dstkey);
            if (result != OMU_R_SUCCESS) break;
        }
    }

    dns_keytable_detach(&secroots);
    if (result == DST_R_NOCRYPTO) result = OMU_R_SUCCESS;
    return result;
}

omu_result_t managed_keys_filename(const char *viewname, const char *directory, char *buf,
                                   size_t len) {
    char digest[OMU_SHA256_DIGESTSTRINGLENGTH];
    const char *sep = directory != nullptr ? "/" : "";
    const char *dir = directory != nullptr ? directory : "";
    int n;
    if (strcmp(viewname, "_default") == 0) {
        n = snprintf(buf, len, "%s%smanaged-keys.tarn", dir, sep);
    } else {
        (void)omu_sha256_data(reinterpret_cast<const uint8_t *>(viewname), strlen(viewname),
                              digest);
        for (char *p = digest; *p != '\0'; p++) *p = (char)tolower((unsigned char)*p);
        n = snprintf(buf, len, "%s%s%s.mkeys", dir, sep, digest);
    }
    if (n < 0) return OMU_R_FAILURE;
    if ((size_t)n >= len) return OMU_R_NOSPACE;
    return OMU_R_SUCCESS;
}

omu_result_t add_keydata_zone(dns_view_t *view, const char *directory, omu_mem_t *mctx) {
    dns_zone_t *zone = nullptr;
    dns_acl_t *none = nullptr;
    char filename[1024];

    omu_result_t result = dns_zone_create(&zone, mctx);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_zone_setorigin(zone, dns_rootname);
    if (result != OMU_R_SUCCESS) goto cleanup;

    result = managed_keys_filename(view->name, directory, filename, sizeof(filename));
    if (result != OMU_R_SUCCESS) goto cleanup;
    result = dns_zone_setfile(zone, filename);
    if (result != OMU_R_SUCCESS) goto cleanup;

    dns_zone_setview(zone, view);
    dns_zone_settype(zone, dns_zone_key);
    dns_zone_setclass(zone, view->rdclass);
    result = dns_zonemgr_managezone(ns_g_server->zonemgr, zone);
    if (result != OMU_R_SUCCESS) goto cleanup;

    if (view->acache != nullptr) dns_zone_setacache(zone, view->acache);

    // The zone holds state, not data to serve.
    result = dns_acl_none(mctx, &none);
    if (result != OMU_R_SUCCESS) goto cleanup;
    dns_zone_setqueryacl(zone, none);
    dns_zone_setqueryonacl(zone, none);
    dns_acl_detach(&none);

    dns_zone_setdialup(zone, dns_dialuptype_no);
    dns_zone_setnotifytype(zone, dns_notifytype_no);
    dns_zone_setoption(zone, DNS_ZONEOPT_NOCHECKNS, OMU_TRUE);
    dns_zone_setjournalsize(zone, 0);
    dns_zone_setstats(zone, ns_g_server->zonestats);
    result = setquerystats(zone, mctx, OMU_FALSE);
    if (result != OMU_R_SUCCESS) goto cleanup;

    if (view->managed_keys != nullptr) dns_zone_detach(&view->managed_keys);
    dns_zone_attach(zone, &view->managed_keys);

    logit(OMU_LOG_INFO, "set up managed keys zone for view %s, file '%s'", view->name, filename);

cleanup:
    if (zone != nullptr) dns_zone_detach(&zone);
    return result;
}

omu_result_t configure_view_dnsseckeys(dns_view_t *view, const cfg_obj_t *vconfig,
                                       const cfg_obj_t *config, const cfg_obj_t *tarnkeys,
                                       omu_boolean_t auto_dlv, omu_mem_t *mctx) {
    if (strcmp(view->name, "_tarn") == 0 && view->rdclass == rdclass_chaos)
        return OMU_R_SUCCESS;

    const cfg_obj_t *voptions = vconfig != nullptr ? cfg_tuple_get(vconfig, "options") : nullptr;
    const cfg_obj_t *viewkeys = mapget(voptions, "trusted-keys");
    const cfg_obj_t *viewmanagedkeys = mapget(voptions, "managed-keys");
    const cfg_obj_t *globalkeys = mapget(config, "trusted-keys");
    const cfg_obj_t *globalmanagedkeys = mapget(config, "managed-keys");
    const cfg_obj_t *maps[4];
    int i = 0;
    if (voptions != nullptr) maps[i++] = voptions;
    const cfg_obj_t *options = mapget(config, "options");
    if (options != nullptr) maps[i++] = options;
    if (ns_g_defaults != nullptr) maps[i++] = ns_g_defaults;
    maps[i] = nullptr;

    omu_result_t result = dns_view_initsecroots(view, mctx);
    if (result != OMU_R_SUCCESS) {
        logit(OMU_LOG_ERROR, "couldn't create keytable");
        return OMU_R_UNEXPECTED;
    }

    if (auto_dlv && view->rdclass == rdclass_in) {
        const cfg_obj_t *builtin_keys, *builtin_managed_keys;
        omu_log_write(ns_g_lctx, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_SERVER, OMU_LOG_WARNING,
                      "using built-in trusted-keys for view %s", view->name);
        const cfg_obj_t *src = tarnkeys != nullptr ? tarnkeys : ns_g_config;
        builtin_keys = mapget(src, "trusted-keys");
        builtin_managed_keys = mapget(src, "managed-keys");
        result = load_view_keys(builtin_keys, vconfig, view, OMU_FALSE, mctx);
        if (result != OMU_R_SUCCESS) return result;
        result = load_view_keys(builtin_managed_keys, vconfig, view, OMU_TRUE, mctx);
        if (result != OMU_R_SUCCESS) return result;
    }

    result = load_view_keys(viewkeys, vconfig, view, OMU_FALSE, mctx);
    if (result != OMU_R_SUCCESS) return result;
    result = load_view_keys(viewmanagedkeys, vconfig, view, OMU_TRUE, mctx);
    if (result != OMU_R_SUCCESS) return result;

    // Top-level anchors are for the IN class only.
    if (view->rdclass == rdclass_in) {
        result = load_view_keys(globalkeys, vconfig, view, OMU_FALSE, mctx);
        if (result != OMU_R_SUCCESS) return result;
        result = load_view_keys(globalmanagedkeys, vconfig, view, OMU_TRUE, mctx);
        if (result != OMU_R_SUCCESS) return result;
    }

    const cfg_obj_t *obj = nullptr;
    const char *directory = nullptr;
    if (ns_config_get(maps, "managed-keys-directory", &obj) == OMU_R_SUCCESS)
        directory = cfg_obj_asstring(obj);
    return add_keydata_zone(view, directory, ns_g_mctx);
}

}  // namespace nsserver
