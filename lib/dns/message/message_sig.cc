// The message's hand-over to the signature layers (a replaceable table
// whose defaults are the TSIG layer and the SIG(0) functions of the DNSSEC
// layer) and the small checked readers of the SIG and TSIG fields the
// message itself needs.
#include <dns/dnssec.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/rdataset.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dst/dst.h>
#include <omu/assertions.h>
#include <omu/region.h>

#include <atomic>

#include "message/message_p.h"

namespace {

// TSIG goes to the TSIG layer, SIG(0) signing and verification to the
// DNSSEC layer, and a view's checks to the view: TSIG through its two key
// rings, SIG(0) through the signer's KEY set as the view knows it.
omu_result_t tsig_verify(omu_buffer_t *source, dns_message_t *msg, void *ring1, void *ring2) {
    return dns_tsig_verify(source, msg, static_cast<dns_tsig_keyring_t *>(ring1),
                           static_cast<dns_tsig_keyring_t *>(ring2));
}
// A key without a secret, or whose signature size cannot be had, reserves
// no room for a MAC.
omu_result_t tsigkey_sizes(dns_tsigkey_t *key, unsigned int *namelen, unsigned int *alglen,
                           unsigned int *sigsize) {
    REQUIRE(VALID_TSIG_KEY(key));
    *namelen = key->name.length;
    *alglen = key->algorithm->length;
    *sigsize = 0;
    if (key->key != nullptr && dst_key_sigsize(key->key, sigsize) != OMU_R_SUCCESS) *sigsize = 0;
    return OMU_R_SUCCESS;
}
void tsigkey_identity(dns_tsigkey_t *key, const dns_name_t **name, omu_boolean_t *generated,
                      const dns_name_t **creator) {
    REQUIRE(VALID_TSIG_KEY(key));
    *name = &key->name;
    *generated = key->generated;
    *creator = key->creator;
}
// A SIG(0) key reserves its owner name and its signature size.
omu_result_t sig0key_sizes(dst_key_t *key, unsigned int *namelen, unsigned int *sigsize) {
    *namelen = dst_key_name(key)->length;
    return dst_key_sigsize(key, sigsize);
}
// The signer's KEY set from the view's zones or cache; only a real answer
// counts (glue, hints and negative answers authorise nobody), and the
// caller still requires the set's trust to be secure or better.
omu_result_t view_findkey(dns_view_t *view, const dns_name_t *name, dns_rdataset_t *rdataset) {
    omu_result_t result = dns_view_simplefind(view, name, dns_rdatatype_key, 0, 0, false,
                                              rdataset, nullptr);
    if (result != OMU_R_SUCCESS) {
        if (dns_rdataset_isassociated(rdataset)) dns_rdataset_disassociate(rdataset);
        return result == OMU_R_NOTFOUND ? result : DNS_R_KEYUNAUTHORIZED;
    }
    return OMU_R_SUCCESS;
}
omu_result_t view_key_fromdns(dns_view_t *view, const dns_name_t *name, dns_rdata_t *rdata,
                              dst_key_t **keyp) {
    omu_buffer_t b;
    omu_buffer_init(&b, rdata->data, rdata->length);
    omu_buffer_add(&b, rdata->length);
    return dst_key_fromdns(name, rdata->rdclass, &b, view->mctx, keyp);
}
void sig0key_info(dst_key_t *key, dns_secalg_t *alg, dns_keytag_t *id, dns_secproto_t *proto) {
    *alg = static_cast<dns_secalg_t>(dst_key_alg(key));
    *id = dst_key_id(key);
    *proto = static_cast<dns_secproto_t>(dst_key_proto(key));
}

constexpr dns__msgsighooks default_hooks = {
    dns_tsig_sign,          tsig_verify,
    dns_view_checksig,      dns_tsigkey_attach,
    dns_tsigkey_detach,     tsigkey_sizes,
    tsigkey_identity,       dst_context_destroy,
    dns_dnssec_signmessage, dns_dnssec_verifymessage,
    sig0key_sizes,          view_findkey,
    view_key_fromdns,       sig0key_info,
    dst_key_free,
};

std::atomic<const dns__msgsighooks *> current_hooks{&default_hooks};

// Checks the uncompressed wire name at the front of r and returns its
// length in *len.
omu_result_t checkname(const unsigned char *p, unsigned int avail, unsigned int *len) {
    unsigned int off = 0;
    for (;;) {
        if (off >= avail) return OMU_R_UNEXPECTEDEND;
        unsigned int c = p[off];
        if (c > 63) return DNS_R_BADLABELTYPE;
        if (off + c + 1 > 255) return DNS_R_NAMETOOLONG;
        off += c + 1;
        if (c == 0) break;
    }
    if (off > avail) return OMU_R_UNEXPECTEDEND;
    *len = off;
    return OMU_R_SUCCESS;
}

}  // namespace

const dns__msgsighooks *dns__message_sighooks(void) {
    return current_hooks.load();
}

void dns__message_setsighooks(const dns__msgsighooks *hooks) {
    current_hooks.store(hooks != nullptr ? hooks : &default_hooks);
}

// SIG data: type covered 2, algorithm 1, labels 1, original TTL 4,
// expiration 4, inception 4, key tag 2, signer name, signature.
omu_result_t dns__message_readsig(const dns_rdata_t *rdata, dns__msgsigfields *fields) {
    const unsigned char *p = rdata->data;
    unsigned int len = rdata->length;
    if (len < 18 || p == nullptr) return OMU_R_UNEXPECTEDEND;
    fields->algorithm = p[2];
    fields->keyid = static_cast<dns_keytag_t>((p[16] << 8) | p[17]);
    unsigned int nlen = 0;
    omu_result_t result = checkname(p + 18, len - 18, &nlen);
    if (result != OMU_R_SUCCESS) return result;
    fields->signer.base = const_cast<unsigned char *>(p + 18);
    fields->signer.length = nlen;
    return OMU_R_SUCCESS;
}

// TSIG data: algorithm name, time signed 6, fudge 2, MAC size 2, MAC,
// original id 2, error 2, other length 2, other data.
omu_result_t dns__message_readtsigerror(const dns_rdata_t *rdata, dns_rcode_t *error) {
    const unsigned char *p = rdata->data;
    unsigned int len = rdata->length;
    if (p == nullptr) return OMU_R_UNEXPECTEDEND;
    unsigned int off = 0;
    omu_result_t result = checkname(p, len, &off);
    if (result != OMU_R_SUCCESS) return result;
    if (len - off < 10) return OMU_R_UNEXPECTEDEND;
    off += 8;
    unsigned int macsize = (unsigned(p[off]) << 8) | p[off + 1];
    off += 2;
    if (len - off < macsize + 4u) return OMU_R_UNEXPECTEDEND;
    off += macsize + 2;
    *error = static_cast<dns_rcode_t>((p[off] << 8) | p[off + 1]);
    return OMU_R_SUCCESS;
}
