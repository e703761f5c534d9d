// Static TSIG key rings from the "key" statements at the top level of the
// configuration and inside a view.
#include <dns/name.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dst/dst.h>
#include <omu/assertions.h>
#include <omu/base64.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/time.h>
#include <openssl/crypto.h>
#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/tsigconf.h>

#include <cstring>

namespace {

// Builds a TSIG key ring from the "key" statements of the configuration and then those of a view.
// ns_tsigkeyring_fromconfig creates the ring and passes each statement list to add_initial_keys,
// which decodes name, algorithm and secret and creates each key directly in the ring. The first
// key that fails ends the work: the ring is destroyed along with the keys already in it, and the
// caller gets no ring.
omu_result_t add_initial_keys(const cfg_obj_t *list, dns_tsig_keyring_t *ring, omu_mem_t *mctx) {
    for (const cfg_listelt_t *e = cfg_list_first(list); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *key = cfg_listelt_value(e);
        const char *keyid = cfg_obj_asstring(cfg_map_getname(key));
        const cfg_obj_t *algobj = nullptr;
        const cfg_obj_t *secretobj = nullptr;
        omu_result_t result = cfg_map_get(key, "algorithm", &algobj);
        // Both clauses must be present by now; a key without one stops the program here instead of
        // returning an error.
        INSIST(result == OMU_R_SUCCESS);
        result = cfg_map_get(key, "secret", &secretobj);
        INSIST(result == OMU_R_SUCCESS);

        unsigned char *secret = nullptr;
        unsigned int secretalloc = 0;
        dns_fixedname_t fkeyname;
        dns_name_t *keyname = dns_fixedname_initname(&fkeyname);
        omu_buffer_t keynamesrc;
        const unsigned int idlen = static_cast<unsigned int>(strlen(keyid));
        omu_buffer_init(&keynamesrc, const_cast<char *>(keyid), idlen);
        omu_buffer_add(&keynamesrc, idlen);
        // Lowercasing the name makes "K1" and "k1" the same key.
        result = dns_name_fromtext(keyname, &keynamesrc, dns_rootname, DNS_NAME_DOWNCASE, nullptr);

        const dns_name_t *alg = nullptr;
        omu_uint16_t bits = 0;
        if (result == OMU_R_SUCCESS) {
            const char *algstr = cfg_obj_asstring(algobj);
            // Supplies the algorithm's name and also the bits that are set on the finished key
            // below.
            if (ns_config_getkeyalgorithm(algstr, &alg, &bits) != OMU_R_SUCCESS) {
                cfg_obj_log(algobj, ns_g_lctx, OMU_LOG_ERROR,
                            "key '%s': has a unsupported algorithm '%s'", keyid, algstr);
                result = DNS_R_BADALG;
            }
        }
        if (result == OMU_R_SUCCESS) {
            const char *secretstr = cfg_obj_asstring(secretobj);
            // Base64 turns four characters into three bytes, so this is an upper bound: 24
            // characters give 18, though with "==" at the end only 16 are decoded.
            secretalloc = static_cast<unsigned int>(strlen(secretstr) * 3 / 4);
            // The extra byte keeps the request above zero when the secret is empty. The same size
            // must be used when wiping and returning the block.
            secret = static_cast<unsigned char *>(omu_mem_get(mctx, secretalloc + 1));
            if (secret == nullptr) result = OMU_R_NOMEMORY;
            if (result == OMU_R_SUCCESS) {
                omu_buffer_t secretbuf;
                omu_buffer_init(&secretbuf, secret, secretalloc);
                result = omu_base64_decodestring(secretstr, &secretbuf);
                if (result == OMU_R_SUCCESS) {
                    // The decoded length, not the allocated one; otherwise unused bytes at the end
                    // would become part of the key.
                    const int secretlen = static_cast<int>(omu_buffer_usedlength(&secretbuf));
                    omu_stdtime_t now;
                    omu_stdtime_get(&now);
                    dns_tsigkey_t *tsigkey = nullptr;
                    result = dns_tsigkey_create(keyname, alg, secret, secretlen, false, nullptr,
                                                now, now, mctx, ring, &tsigkey);
                    if (result == OMU_R_SUCCESS) {
                        dst_key_setbits(tsigkey->key, bits);
                        // Drops only the local reference; the key was created in the ring and
                        // stays there.
                        dns_tsigkey_detach(&tsigkey);
                    }
                }
            }
        }
        // Reached on success and on failure, and placed before the error return below so that
        // neither path skips the wipe.
        if (secret != nullptr) {
            // The secret must not linger in freed memory.
            OPENSSL_cleanse(secret, secretalloc + 1);
            omu_mem_put(mctx, secret, secretalloc + 1);
        }
        if (result != OMU_R_SUCCESS) {
            cfg_obj_log(key, ns_g_lctx, OMU_LOG_ERROR, "configuring key '%s': %s", keyid,
                        omu_result_totext(result));
            return result;
        }
    }
    return OMU_R_SUCCESS;
}

}  // namespace

// Either configuration argument may be null. With both null, or with no "key" statement anywhere,
// the result is an empty ring and success.
omu_result_t ns_tsigkeyring_fromconfig(const cfg_obj_t *config, const cfg_obj_t *vconfig,
                                       omu_mem_t *mctx, dns_tsig_keyring_t **ringp) {
    REQUIRE(ringp != nullptr && *ringp == nullptr);
    // Room for the two sources and the null that ends the loop below.
    const cfg_obj_t *maps[3];
    int i = 0;
    if (config != nullptr) maps[i++] = config;
    if (vconfig != nullptr) maps[i++] = cfg_tuple_get(vconfig, "options");
    maps[i] = nullptr;

    dns_tsig_keyring_t *ring = nullptr;
    omu_result_t result = dns_tsigkeyring_create(mctx, &ring);
    if (result != OMU_R_SUCCESS) return result;
    for (i = 0; maps[i] != nullptr; i++) {
        const cfg_obj_t *keylist = nullptr;
        // Having no keys at one level is normal, so the loop moves on to the next.
        if (cfg_map_get(maps[i], "key", &keylist) != OMU_R_SUCCESS) continue;
        result = add_initial_keys(keylist, ring, mctx);
        if (result != OMU_R_SUCCESS) {
            dns_tsigkeyring_destroy(&ring);
            return result;
        }
    }
    *ringp = ring;
    return OMU_R_SUCCESS;
}
