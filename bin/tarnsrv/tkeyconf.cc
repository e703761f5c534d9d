// The server's key-exchange context from "tkey-dhkey", "tkey-domain" and
// "tkey-gssapi-credential".
#include <dns/name.h>
#include <dst/dst.h>
#include <dst/gssapi.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <tarnsrv/tkeyconf.h>

#include <cstring>

namespace {

// Builds the key-exchange context from up to three optional settings: a Diffie-Hellman key read
// from file, a domain and a GSS-API credential. The settings are handled in turn and share one
// result, so after a failure the later ones are skipped and the partly filled context is destroyed
// at the end. Names are parsed into storage that the caller of name_fromtext provides, and the
// returned name is valid only as long as that storage.
omu_result_t name_fromtext(const char *text, dns_fixedname_t *fixed, dns_name_t **namep) {
    omu_buffer_t b;
    const unsigned int len = static_cast<unsigned int>(strlen(text));
    omu_buffer_init(&b, const_cast<char *>(text), len);
    omu_buffer_add(&b, len);
    *namep = dns_fixedname_initname(fixed);
    return dns_name_fromtext(*namep, &b, dns_rootname, 0, nullptr);
}

}  // namespace

// A setting that is absent is skipped without error, so options with none of the three still yield
// a context. The caller owns the context on success; on failure *tctxp stays null.
omu_result_t ns_tkeyctx_fromconfig(const cfg_obj_t *options, omu_mem_t *mctx,
                                   omu_entropy_t *ectx, dns_tkeyctx_t **tctxp) {
    REQUIRE(tctxp != nullptr && *tctxp == nullptr);
    dns_tkeyctx_t *tctx = nullptr;
    omu_result_t result = dns_tkeyctx_create(mctx, ectx, &tctx);
    if (result != OMU_R_SUCCESS) return result;

    const cfg_obj_t *obj = nullptr;
    // One buffer serves the three names in turn, each parse overwriting the last. Whatever has to
    // outlive its step needs a copy.
    dns_fixedname_t fixed;
    dns_name_t *name = nullptr;
    if (cfg_map_get(options, "tkey-dhkey", &obj) == OMU_R_SUCCESS) {
        const char *s = cfg_obj_asstring(cfg_tuple_get(obj, "name"));
        const omu_uint32_t n = cfg_obj_asuint32(cfg_tuple_get(obj, "keyid"));
        result = name_fromtext(s, &fixed, &name);
        if (result == OMU_R_SUCCESS)
            result = dst_key_fromfile(name, static_cast<dns_keytag_t>(n), DST_ALG_DH,
                                      DST_TYPE_PUBLIC | DST_TYPE_PRIVATE | DST_TYPE_KEY, nullptr,
                                      mctx, &tctx->dhkey);
    }
    // Cleared before the next lookup so that the previous statement's object cannot carry over.
    obj = nullptr;
    if (result == OMU_R_SUCCESS && cfg_map_get(options, "tkey-domain", &obj) == OMU_R_SUCCESS) {
        result = name_fromtext(cfg_obj_asstring(obj), &fixed, &name);
        if (result == OMU_R_SUCCESS) {
            tctx->domain = static_cast<dns_name_t *>(omu_mem_get(mctx, sizeof(dns_name_t)));
            if (tctx->domain == nullptr) {
                result = OMU_R_NOMEMORY;
            } else {
                dns_name_init(tctx->domain, nullptr);
                // The context outlives the local buffer that name points into, hence the duplicate
                // in mctx.
                result = dns_name_dup(name, mctx, tctx->domain);
                if (result != OMU_R_SUCCESS) {
                    // The name was never filled, so its memory is returned here and the pointer
                    // cleared; the destroy call below then finds no domain to release.
                    omu_mem_put(mctx, tctx->domain, sizeof(dns_name_t));
                    tctx->domain = nullptr;
                }
            }
        }
    }
    obj = nullptr;
    if (result == OMU_R_SUCCESS &&
        cfg_map_get(options, "tkey-gssapi-credential", &obj) == OMU_R_SUCCESS) {
        result = name_fromtext(cfg_obj_asstring(obj), &fixed, &name);
        // This system has no GSS-API: the call answers "not implemented".
        if (result == OMU_R_SUCCESS) result = dst_gssapi_acquirecred(name, false, &tctx->gsscred);
    }
    if (result != OMU_R_SUCCESS) {
        dns_tkeyctx_destroy(&tctx);
        return result;
    }
    *tctxp = tctx;
    return OMU_R_SUCCESS;
}
