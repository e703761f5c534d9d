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

// Fills what the two structures hold alike, from one into the other: the
// class, the given type, the context, the key's flags, protocol and
// algorithm, and its bytes taken as keybytes() takes them. Nothing is
// written when the bytes cannot be had.
template <typename To, typename From>
omu_result_t copy_key(To *to, From *from, dns_rdatatype_t type, omu_mem_t *mctx) {
    unsigned char *data = nullptr;
    omu_result_t result = keybytes(mctx, from->data, from->datalen, &data);
    if (result != OMU_R_SUCCESS) {
        return result;
    }
    to->common.rdclass = from->common.rdclass;
    to->common.rdtype = type;
    OMU_LINK_INIT(&to->common, link);
    to->mctx = mctx;
    to->flags = from->flags;
    to->protocol = from->protocol;
    to->algorithm = from->algorithm;
    to->datalen = from->datalen;
    to->data = data;
    return OMU_R_SUCCESS;
}

}  // namespace

omu_result_t dns_keydata_todnskey(dns_rdata_keydata_t *keydata, dns_rdata_dnskey_t *dnskey,
                                  omu_mem_t *mctx) {
    REQUIRE(keydata != nullptr);
    REQUIRE(dnskey != nullptr);

    return copy_key(dnskey, keydata, dns_rdatatype_dnskey, mctx);
}

omu_result_t dns_keydata_fromdnskey(dns_rdata_keydata_t *keydata, dns_rdata_dnskey_t *dnskey,
                                    omu_uint32_t refresh, omu_uint32_t addhd, omu_uint32_t removehd,
                                    omu_mem_t *mctx) {
    REQUIRE(keydata != nullptr);
    REQUIRE(dnskey != nullptr);

    omu_result_t result = copy_key(keydata, dnskey, dns_rdatatype_keydata, mctx);
    if (result != OMU_R_SUCCESS) {
        return result;
    }
    keydata->refresh = refresh;
    keydata->addhd = addhd;
    keydata->removehd = removehd;
    return OMU_R_SUCCESS;
}
