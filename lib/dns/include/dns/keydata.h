// Conversion between the DNSKEY structure and the KEYDATA structure in
// which managed trust anchors are stored with their refresh and hold-down
// times.
#pragma once

#include <dns/rdata/generic/dnskey_48.h>
#include <dns/rdata/generic/keydata_65533.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/types.h>

// Fills `dnskey` from `keydata`: class, flags, protocol, algorithm and key
// bytes. Without mctx the key bytes are shared with `keydata`; with it they
// are copied into mctx (released by dns_rdata_freestruct). "success" or
// "out of memory" (nothing allocated).
[[nodiscard]] omu_result_t dns_keydata_todnskey(dns_rdata_keydata_t *keydata,
                                                dns_rdata_dnskey_t *dnskey, omu_mem_t *mctx);

// Fills `keydata` from `dnskey` and the three times (seconds since 1970
// modulo 2^32: next refresh, add hold-down, remove hold-down), sharing or
// copying the key bytes as above. "success" or "out of memory".
[[nodiscard]] omu_result_t dns_keydata_fromdnskey(dns_rdata_keydata_t *keydata,
                                                  dns_rdata_dnskey_t *dnskey, omu_uint32_t refresh,
                                                  omu_uint32_t addhd, omu_uint32_t removehd,
                                                  omu_mem_t *mctx);
