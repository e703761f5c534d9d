// The key layer's GSS-API entry points. No GSS-API library is present in
// this system: every call reports "not implemented" (or no match), which
// makes GSS-TSIG negotiation and realm-matching update rules fail closed.
#pragma once

#include <dns/types.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/region.h>
#include <omu/result.h>
#include <omu/types.h>

#include <cstddef>
#include <cstdint>

// Opaque credential and security-context handles.
typedef struct dst_gss_cred *gss_cred_id_t;
typedef struct dst_gss_ctx *gss_ctx_id_t;

// Each returns OMU_R_NOTIMPLEMENTED and touches no output argument.
[[nodiscard]] omu_result_t dst_gssapi_acquirecred(const dns_name_t *name, omu_boolean_t initiate,
                                                  gss_cred_id_t *cred);
[[nodiscard]] omu_result_t dst_gssapi_releasecred(gss_cred_id_t *cred);
[[nodiscard]] omu_result_t dst_gssapi_initctx(const dns_name_t *name, omu_buffer_t *intoken,
                                              omu_buffer_t *outtoken, gss_ctx_id_t *gssctx);
[[nodiscard]] omu_result_t dst_gssapi_acceptctx(gss_cred_id_t cred, omu_region_t *intoken,
                                                omu_buffer_t **outtoken, gss_ctx_id_t *context,
                                                dns_name_t *principal, omu_mem_t *mctx);
[[nodiscard]] omu_result_t dst_gssapi_deletectx(omu_mem_t *mctx, gss_ctx_id_t *gssctx);

// Whether a Kerberos (krb5) or Windows (ms) principal `signer` matches
// `name` in `realm`: always false here.
omu_boolean_t dst_gssapi_identitymatchesrealmkrb5(const dns_name_t *signer, const dns_name_t *name,
                                                  const dns_name_t *realm);
omu_boolean_t dst_gssapi_identitymatchesrealmms(const dns_name_t *signer, const dns_name_t *name,
                                                const dns_name_t *realm);

// Writes "GSSAPI error: Major = %u, Minor = %u." into buf (cut to buflen
// bytes with the terminator, buflen > 0) and returns buf.
char *gss_error_tostring(uint32_t major, uint32_t minor, char *buf, size_t buflen);

// Logs a message to category "general", module "dns/tkey", at `level`.
void gss_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
