// The update client's signing keys: TSIG keys from "[hmac:]name:secret"
// texts, from key statement files (the session key among them) and from
// key pairs, which become SIG(0) keys unless their algorithm is an HMAC.
#include <dns/result.h>
#include <omu/base64.h>
#include <omu/buffer.h>
#include <omu/file.h>
#include <omu/result.h>
#include <omucfg/cfg.h>
#include <omucfg/tarnconf.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "zpatch.h"

namespace zpatch {

namespace {

// One accepted HMAC name for key texts. The tables in this namespace are read-only and are
// searched from the top by parse_hmac and setup_keyfile.
struct hmacalg {
    const char *name;
    // Address of the library's name pointer, dereferenced only once an entry has matched.
    dns_name_t *const *tsigname;
    // Upper limit for a "-bits" suffix. Each value is a multiple of 8, so rounding an accepted
    // count up to whole bytes can't exceed it.
    unsigned int maxbits;
};

const hmacalg hmacs[] = {
    {"hmac-md5", &dns_tsig_hmacmd5_name, 128},
    {"hmac-sha1", &dns_tsig_hmacsha1_name, 160},
    {"hmac-sha224", &dns_tsig_hmacsha224_name, 224},
    {"hmac-sha256", &dns_tsig_hmacsha256_name, 256},
    {"hmac-sha384", &dns_tsig_hmacsha384_name, 384},
    {"hmac-sha512", &dns_tsig_hmacsha512_name, 512},
};

// DNSSEC algorithm numbers of the HMAC key pairs, with their TSIG names.
struct hmacpair {
    unsigned int alg;
    dns_name_t *const *tsigname;
};
const hmacpair hmacpairs[] = {
    {157, &dns_tsig_hmacmd5_name},    {161, &dns_tsig_hmacsha1_name},
    {162, &dns_tsig_hmacsha224_name}, {163, &dns_tsig_hmacsha256_name},
    {164, &dns_tsig_hmacsha384_name}, {165, &dns_tsig_hmacsha512_name},
};

}  // namespace

// Returns -1 after printing a message, 0 for a bare name, or the digest bits rounded up to a
// multiple of 8. *hmac may already be set when a bad suffix makes it return -1, so use it only if
// the result is not negative.
int parse_hmac(dns_name_t **hmac, const char *hmacstr, size_t len) {
    char buf[20];
    // hmacstr is a slice of a longer text with no terminator of its own, hence the length-limited
    // format and the copy. At most 19 characters fit beside the final NUL.
    if (len >= sizeof(buf)) {
        fatalmsg("unknown key type '%.*s'", static_cast<int>(len), hmacstr);
        return -1;
    }
    memcpy(buf, hmacstr, len);
    buf[len] = '\0';
    for (const hmacalg &h : hmacs) {
        if (strcasecmp(buf, h.name) == 0) {
            *hmac = *h.tsigname;
            return 0;
        }
        size_t nlen = strlen(h.name);
        // The '-' test keeps a name from matching as a mere prefix of a longer word, so table
        // order doesn't matter.
        if (strncasecmp(buf, h.name, nlen) == 0 && buf[nlen] == '-') {
            *hmac = *h.tsigname;
            const char *digits = buf + nlen + 1;
            char *end = nullptr;
            // With no digits, strtoul is skipped and end stays null; the next condition tests for
            // that case first, before it reads *end.
            unsigned long bits = *digits == '\0' ? ~0ul : strtoul(digits, &end, 10);
            // strtoul would itself accept a sign or leading space, and "-1" would wrap to a huge
            // value, so the first character is checked too.
            if (*digits == '\0' || *end != '\0' || bits > h.maxbits || digits[0] == '-' ||
                digits[0] == '+' || digits[0] == ' ') {
                fatalmsg("digest-bits out of range [0..%u]", h.maxbits);
                return -1;
            }
            // "hmac-sha1-81" gives (81 + 7) & ~7 = 88, while 80 stays 80.
            return static_cast<int>((bits + 7) & ~7ul);
        }
    }
    fatalmsg("unknown key type '%s'", buf);
    return -1;
}

// Builds tsigkey from the global keystr. False means the text, HMAC or name was rejected or memory
// ran out; a failed base64 decode or key creation is only printed and still returns true.
bool setup_keystr() {
    debug("Creating key...");
    const char *s = keystr;
    const char *n = strchr(s, ':');
    if (n == nullptr || n == s || n[1] == '\0') {
        fatalmsg("key option must specify [hmac:]keyname:secret");
        return false;
    }
    const char *name = n + 1;
    // A second colon decides the form: "hmac-sha1:k:c2Vj" has an HMAC part, while "k:c2Vj" doesn't
    // and keeps the HMAC-MD5 default with 0 digest bits.
    const char *secretstr = strchr(name, ':');
    dns_name_t *hmacname = dns_tsig_hmacmd5_name;
    int digestbits = 0;
    std::string namestr;
    if (secretstr != nullptr) {
        if (secretstr == name || secretstr[1] == '\0') {
            fatalmsg("key option must specify [hmac:]keyname:secret");
            return false;
        }
        namestr.assign(name, static_cast<size_t>(secretstr - name));
        secretstr++;
        digestbits = parse_hmac(&hmacname, s, static_cast<size_t>(n - s));
        if (digestbits < 0) return false;
    } else {
        namestr.assign(s, static_cast<size_t>(n - s));
        secretstr = n + 1;
    }

    dns_fixedname_t fkeyname;
    dns_fixedname_init(&fkeyname);
    dns_name_t *keyname = dns_fixedname_name(&fkeyname);
    omu_buffer_t source;
    omu__buffer_init(&source, namestr.data(), static_cast<unsigned int>(namestr.size()));
    omu__buffer_add(&source, static_cast<unsigned int>(namestr.size()));
    // The root name as origin makes a relative name absolute, so "k" becomes "k.".
    omu_result_t result = dns_name_fromtext(keyname, &source, dns_rootname, 0, nullptr);
    if (result != OMU_R_SUCCESS) {
        fatalmsg("dns_name_fromtext: %s", omu_result_totext(result));
        return false;
    }

    // Base64 turns 4 characters into at most 3 bytes: a 24-character secret gets 24 * 3 / 4 + 1 =
    // 19 bytes.
    size_t secretalloc = strlen(secretstr) * 3 / 4 + 1;
    auto *secret = static_cast<unsigned char *>(omu_mem_get(mctx, secretalloc));
    if (secret == nullptr) {
        fatalmsg("out of memory");
        return false;
    }
    omu_buffer_t secretbuf;
    omu__buffer_init(&secretbuf, secret, static_cast<unsigned int>(secretalloc));
    result = omu_base64_decodestring(secretstr, &secretbuf);
    // The messages name the key, never its secret.
    if (result != OMU_R_SUCCESS) {
        fprintf(errout, "could not create key from %s: %s\n", namestr.c_str(),
                omu_result_totext(result));
    } else {
        // Detached only after the secret has decoded, so bad base64 leaves an earlier key in
        // place.
        if (tsigkey != nullptr) dns_tsigkey_detach(&tsigkey);
        // The key length is secretbuf.used, the bytes really decoded, not the larger allocation.
        result = dns_tsigkey_create(keyname, hmacname, secret, static_cast<int>(secretbuf.used),
                                    OMU_TRUE, nullptr, 0, 0, mctx, nullptr, &tsigkey);
        if (result != OMU_R_SUCCESS)
            fprintf(errout, "could not create key from %s: %s\n", namestr.c_str(),
                    omu_result_totext(result));
        else
            dst_key_setbits(tsigkey->key, static_cast<uint16_t>(digestbits));
    }
    // Wipes the whole allocation, since a failed decode may have left part of the secret. A plain
    // memset before the release could be optimised away.
    explicit_bzero(secret, secretalloc);
    omu_mem_put(mctx, secret, secretalloc);
    return true;
}

// Reads keyfile as a key statement and hands it to setup_keystr as text. Parse and lookup errors
// go back to the caller, but an incomplete or rejected key ends the program.
omu_result_t read_sessionkey() {
    if (!omu_file_exists(keyfile)) return OMU_R_FILENOTFOUND;
    cfg_parser_t *pctx = nullptr;
    cfg_obj_t *sessionkey = nullptr;
    omu_result_t result = cfg_parser_create(mctx, lctx, &pctx);
    if (result != OMU_R_SUCCESS) return result;
    result = cfg_parse_file(pctx, keyfile, &cfg_type_sessionkey, &sessionkey);
    if (result == OMU_R_SUCCESS) {
        const cfg_obj_t *key = nullptr;
        result = cfg_map_get(sessionkey, "key", &key);
        if (result == OMU_R_SUCCESS) {
            const cfg_obj_t *secretobj = nullptr, *algorithmobj = nullptr;
            (void)cfg_map_get(key, "secret", &secretobj);
            (void)cfg_map_get(key, "algorithm", &algorithmobj);
            if (secretobj == nullptr || algorithmobj == nullptr) {
                cfg_obj_destroy(pctx, &sessionkey);
                cfg_parser_destroy(&pctx);
                fatalmsg("key must have algorithm and secret");
                exit(1);
            }
            const char *mykeyname = cfg_obj_asstring(cfg_map_getname(key));
            const char *secretstr = cfg_obj_asstring(secretobj);
            const char *algorithm = cfg_obj_asstring(algorithmobj);
            // The 3 extra bytes are the two colons and the NUL.
            size_t len = strlen(algorithm) + strlen(mykeyname) + strlen(secretstr) + 3;
            keystr = static_cast<char *>(omu_mem_get(mctx, len));
            if (keystr == nullptr) {
                result = OMU_R_NOMEMORY;
            } else {
                // The strings belong to the parsed sessionkey object, so it must outlive this
                // copy.
                snprintf(keystr, len, "%s:%s:%s", algorithm, mykeyname, secretstr);
                bool ok = setup_keystr();
                // len must stay the allocated size, as both the wipe and omu_mem_put rely on it.
                explicit_bzero(keystr, len);
                omu_mem_put(mctx, keystr, len);
                keystr = nullptr;
                if (!ok) {
                    cfg_obj_destroy(pctx, &sessionkey);
                    cfg_parser_destroy(&pctx);
                    exit(1);
                }
            }
        }
        cfg_obj_destroy(pctx, &sessionkey);
    }
    cfg_parser_destroy(&pctx);
    return result;
}

bool setup_keyfile() {
    debug("Creating key...");
    dst_key_t *dstkey = nullptr;
    // A key pair is tried first; any failure falls back to reading the same file as a key
    // statement.
    omu_result_t result =
        dst_key_fromnamedfile(keyfile, nullptr, DST_TYPE_PRIVATE | DST_TYPE_KEY, mctx, &dstkey);
    if (result != OMU_R_SUCCESS) {
        // Overwrites the first error, so the message below reports why the key statement failed.
        result = read_sessionkey();
        if (result == OMU_R_SUCCESS) return true;
        fprintf(errout, "could not read key from %s: %s\n", keyfile, omu_result_totext(result));
        return true;
    }
    for (const hmacpair &h : hmacpairs) {
        if (dst_key_alg(dstkey) != h.alg) continue;
        if (tsigkey != nullptr) dns_tsigkey_detach(&tsigkey);
        result = dns_tsigkey_createfromkey(dst_key_name(dstkey), *h.tsigname, dstkey, OMU_FALSE,
                                           nullptr, 0, 0, mctx, nullptr, &tsigkey);
        if (result != OMU_R_SUCCESS) {
            fprintf(errout, "could not create key from %s: %s\n", keyfile,
                    omu_result_totext(result));
            dst_key_free(&dstkey);
        }
        return true;
    }
    // sig0key takes over dstkey, which free_keys later releases. An existing tsigkey is left alone
    // here.
    if (sig0key != nullptr) dst_key_free(&sig0key);
    sig0key = dstkey;
    return true;
}

// Both calls take the pointer's address and reset it to null, so calling this again does nothing.
void free_keys() {
    if (tsigkey != nullptr) {
        ddebug("Freeing TSIG key");
        dns_tsigkey_detach(&tsigkey);
    }
    if (sig0key != nullptr) {
        ddebug("Freeing SIG(0) key");
        dst_key_free(&sig0key);
    }
}

}  // namespace zpatch
