// GSS-API entry points of the key layer. No GSS-API library is linked into
// this system, so credentials and contexts can never be obtained: the
// calls report "not implemented" and realm matching never matches.
#include <dns/log.h>
#include <dst/gssapi.h>
#include <omu/log.h>

#include <cstdarg>
#include <cstdio>

omu_result_t dst_gssapi_acquirecred(const dns_name_t *, omu_boolean_t, gss_cred_id_t *) {
    return OMU_R_NOTIMPLEMENTED;
}

omu_result_t dst_gssapi_releasecred(gss_cred_id_t *) {
    return OMU_R_NOTIMPLEMENTED;
}

omu_result_t dst_gssapi_initctx(const dns_name_t *, omu_buffer_t *, omu_buffer_t *,
                                gss_ctx_id_t *) {
    return OMU_R_NOTIMPLEMENTED;
}

omu_result_t dst_gssapi_acceptctx(gss_cred_id_t, omu_region_t *, omu_buffer_t **, gss_ctx_id_t *,
                                  dns_name_t *, omu_mem_t *) {
    return OMU_R_NOTIMPLEMENTED;
}

omu_result_t dst_gssapi_deletectx(omu_mem_t *, gss_ctx_id_t *) {
    return OMU_R_NOTIMPLEMENTED;
}

omu_boolean_t dst_gssapi_identitymatchesrealmkrb5(const dns_name_t *, const dns_name_t *,
                                                  const dns_name_t *) {
    return OMU_FALSE;
}

omu_boolean_t dst_gssapi_identitymatchesrealmms(const dns_name_t *, const dns_name_t *,
                                                const dns_name_t *) {
    return OMU_FALSE;
}

char *gss_error_tostring(uint32_t major, uint32_t minor, char *buf, size_t buflen) {
    snprintf(buf, buflen, "GSSAPI error: Major = %u, Minor = %u.", major, minor);
    return buf;
}

void gss_log(int level, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    omu_log_vwrite(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_TKEY, level, fmt, ap);
    va_end(ap);
}
