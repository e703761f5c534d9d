// Conversion between the DNSKEY structure and the KEYDATA structure that
// stores a managed trust anchor with its refresh and hold-down times.
#include <dns/keydata.h>
#include <dns/rdatatype.h>
#include <omu/assertions.h>
#include <omu/list.h>
#include <omu/mem.h>

#include <cstring>

namespace {

// The key bytes for the new structure: shared when no context is given,
// else a copy taken the way the structure conversions take theirs (a
// block of exactly datalen bytes), so that dns_rdata_freestruct releases
// it like any copy of its own. A zero-length key needs no block.
omu_result_t keybytes(omu_mem_t *mctx, unsigned char *src, omu_uint16_t len, unsigned char **dstp) {
    if (mctx == nullptr || len == 0 || src == nullptr) {
        *dstp = mctx == nullptr ? src : nullptr;
        return OMU_R_SUCCESS;
    }
    auto *copy = static_cast<unsigned char *>(omu_mem_get(mctx, len));
    if (copy == nullptr) {
        return OMU_R_NOMEMORY;
    }
    std::memcpy(copy, src, len);
    *dstp = copy;
    return OMU_R_SUCCESS;
}

}  // namespace

omu_result_t dns_keydata_todnskey(dns_rdata_keydata_t *keydata, dns_rdata_dnskey_t *dnskey,
                                  omu_mem_t *mctx) {
    REQUIRE(keydata != nullptr);
    REQUIRE(dnskey != nullptr);

    unsigned char *data = nullptr;
    omu_result_t result = keybytes(mctx, keydata->data, keydata->datalen, &data);
    if (result != OMU_R_SUCCESS) {
        return result;
    }
    dnskey->common.rdclass = keydata->common.rdclass;
    dnskey->common.rdtype = dns_rdatatype_dnskey;
    OMU_LINK_INIT(&dnskey->common, link);
    dnskey->mctx = mctx;
    dnskey->flags = keydata->flags;
    dnskey->protocol = keydata->protocol;
    dnskey->algorithm = keydata->algorithm;
    dnskey->datalen = keydata->datalen;
    dnskey->data = data;
    return OMU_R_SUCCESS;
}

omu_result_t dns_keydata_fromdnskey(dns_rdata_keydata_t *keydata, dns_rdata_dnskey_t *dnskey,
                                    omu_uint32_t refresh, omu_uint32_t addhd, omu_uint32_t removehd,
                                    omu_mem_t *mctx) {
    REQUIRE(keydata != nullptr);
    REQUIRE(dnskey != nullptr);

    unsigned char *data = nullptr;
    omu_result_t result = keybytes(mctx, dnskey->data, dnskey->datalen, &data);
    if (result != OMU_R_SUCCESS) {
        return result;
    }
    keydata->common.rdclass = dnskey->common.rdclass;
    keydata->common.rdtype = dns_rdatatype_keydata;
    OMU_LINK_INIT(&keydata->common, link);
    keydata->mctx = mctx;
    keydata->refresh = refresh;
    keydata->addhd = addhd;
    keydata->removehd = removehd;
    keydata->flags = dnskey->flags;
    keydata->protocol = dnskey->protocol;
    keydata->algorithm = dnskey->algorithm;
    keydata->datalen = dnskey->datalen;
    keydata->data = data;
    return OMU_R_SUCCESS;
}
