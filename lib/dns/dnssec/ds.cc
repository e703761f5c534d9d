// The DS record of a DNSKEY: a SHA-1 or SHA-256 digest over the owner name
// in lower-cased wire form followed by the key's record data, with the
// key's tag and algorithm.
#include <dns/ds.h>
#include <dns/rdata/generic/ds_43.h>
#include <dns/rdatatype.h>
#include <dst/dst.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/list.h>
#include <omu/sha1.h>
#include <omu/sha2.h>

#include <cstring>

namespace {

constexpr unsigned int DNSKEY_HEADER = 4;  // flags, protocol, algorithm

}  // namespace

omu_boolean_t dns_ds_digest_supported(unsigned int digest_type) {
    return digest_type == DNS_DSDIGEST_SHA1 || digest_type == DNS_DSDIGEST_SHA256;
}

omu_result_t dns_ds_buildrdata(dns_name_t *owner, dns_rdata_t *key, unsigned int digest_type,
                               unsigned char *buffer, dns_rdata_t *rdata) {
    REQUIRE(key != nullptr);
    REQUIRE(key->type == dns_rdatatype_dnskey);
    REQUIRE(buffer != nullptr);

    if (!dns_ds_digest_supported(digest_type)) {
        return OMU_R_NOTIMPLEMENTED;
    }
    REQUIRE(key->length >= DNSKEY_HEADER);

    // The digest covers the canonical (lower-case) owner, so owners that
    // differ only in case give the same DS.
    dns_fixedname_t fixed;
    dns_name_t *name = dns_fixedname_initname(&fixed);
    omu_result_t result = dns_name_downcase(owner, name, nullptr);
    if (result != OMU_R_SUCCESS) {
        return result;
    }
    omu_region_t owner_r;
    dns_name_toregion(name, &owner_r);

    std::memset(buffer, 0, DNS_DS_BUFFERSIZE);
    omu_buffer_t b;
    omu_buffer_init(&b, buffer, DNS_DS_BUFFERSIZE);

    unsigned char digest[OMU_SHA256_DIGESTLENGTH];
    unsigned int digest_length;
    if (digest_type == DNS_DSDIGEST_SHA1) {
        omu_sha1_t sha1;
        omu_sha1_init(&sha1);
        omu_sha1_update(&sha1, owner_r.base, owner_r.length);
        omu_sha1_update(&sha1, key->data, key->length);
        omu_sha1_final(&sha1, digest);
        digest_length = OMU_SHA1_DIGESTLENGTH;
    } else {
        omu_sha256_t sha256;
        omu_sha256_init(&sha256);
        omu_sha256_update(&sha256, owner_r.base, owner_r.length);
        omu_sha256_update(&sha256, key->data, key->length);
        omu_sha256_final(digest, &sha256);
        digest_length = OMU_SHA256_DIGESTLENGTH;
    }

    dns_rdata_ds_t ds;
    ds.common.rdclass = key->rdclass;
    ds.common.rdtype = dns_rdatatype_ds;
    OMU_LINK_INIT(&ds.common, link);
    ds.mctx = nullptr;
    ds.algorithm = key->data[3];
    omu_region_t keyregion{key->data, key->length};
    ds.key_tag = dst_region_computeid(&keyregion, ds.algorithm);
    ds.digest_type = static_cast<omu_uint8_t>(digest_type);
    ds.length = static_cast<omu_uint16_t>(digest_length);
    ds.digest = digest;

    return dns_rdata_fromstruct(rdata, key->rdclass, dns_rdatatype_ds, &ds, &b);
}
