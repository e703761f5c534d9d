// Key pairs held by a crypto engine (a PKCS#11 token through the "pkcs11"
// engine, say): engines loaded by name on first use, and key loading by
// label. libcrypto 3 offers this only through its deprecated ENGINE
// interface, so every such call of the key layer is kept in this file.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <omu/assertions.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "dst/dst_internal.h"
#include "dst/openssl_link.h"

namespace {

// Engines stay initialised for the life of the process, across stops and
// starts of the key layer: loading one is slow (a token session each), and
// an engine module such as the pkcs11 one cannot be unloaded cleanly (its
// methods outlive it).
struct loaded_engine {
    char name[64];
    ENGINE *engine;
};
constexpr unsigned int MAX_ENGINES = 4;
loaded_engine engines[MAX_ENGINES];
unsigned int nengines = 0;
std::mutex engines_lock;

// The largest PIN file read: PKCS#11 PINs are short.
constexpr size_t MAX_PIN = 256;

ENGINE *open_engine(const char *name) {
    ENGINE *e = ENGINE_by_id(name);
    if (e == nullptr) return nullptr;
    if (ENGINE_init(e) != 1) {
        ENGINE_free(e);
        return nullptr;
    }
    return e;
}

// The value of the query attribute `attr` of a PKCS#11 URI (RFC 7512), or
// an empty string. Attributes follow the '?' and are separated by '&'.
std::string query_attribute(const std::string &uri, const char *attr) {
    size_t q = uri.find('?');
    if (q == std::string::npos) return std::string();
    std::string want = std::string(attr) + "=";
    size_t pos = q + 1;
    while (pos <= uri.size()) {
        size_t end = uri.find('&', pos);
        if (end == std::string::npos) end = uri.size();
        std::string item = uri.substr(pos, end - pos);
        if (item.compare(0, want.size(), want) == 0) return item.substr(want.size());
        pos = end + 1;
    }
    return std::string();
}

// The URI without its query attribute `attr` (and without an empty query).
std::string without_attribute(const std::string &uri, const char *attr) {
    size_t q = uri.find('?');
    if (q == std::string::npos) return uri;
    std::string want = std::string(attr) + "=";
    std::string kept;
    size_t pos = q + 1;
    while (pos <= uri.size()) {
        size_t end = uri.find('&', pos);
        if (end == std::string::npos) end = uri.size();
        std::string item = uri.substr(pos, end - pos);
        if (!item.empty() && item.compare(0, want.size(), want) != 0)
            kept += (kept.empty() ? "" : "&") + item;
        pos = end + 1;
    }
    return uri.substr(0, q) + (kept.empty() ? "" : "?" + kept);
}

bool has_attribute(const std::string &uri, const char *attr) {
    size_t q = uri.find('?');
    if (q == std::string::npos) return false;
    std::string want = std::string(attr) + "=";
    return uri.find("?" + want) != std::string::npos || uri.find("&" + want) != std::string::npos;
}

// Reads the PIN from the file a "pin-source=file:<path>" attribute names:
// its first line, without the line end. False when it cannot be read.
bool read_pin(const std::string &source, std::string *pin) {
    std::string path = source;
    if (path.compare(0, 5, "file:") == 0) path = path.substr(5);
    if (path.empty()) return false;
    FILE *fp = fopen(path.c_str(), "r");
    if (fp == nullptr) return false;
    char buf[MAX_PIN + 2];
    bool ok = fgets(buf, sizeof(buf), fp) != nullptr;
    fclose(fp);
    if (!ok) return false;
    size_t len = strcspn(buf, "\r\n");
    pin->assign(buf, len);
    OPENSSL_cleanse(buf, sizeof(buf));
    return true;
}

}  // namespace

void *dst__openssl_getengine(const char *engine) {
    if (engine == nullptr || engine[0] == '\0' || strlen(engine) >= sizeof(engines[0].name))
        return nullptr;
    std::lock_guard<std::mutex> guard(engines_lock);
    for (unsigned int i = 0; i < nengines; i++)
        if (strcmp(engines[i].name, engine) == 0) return engines[i].engine;
    if (nengines == MAX_ENGINES) return nullptr;
    ENGINE *e = open_engine(engine);
    // A missing engine is an ordinary answer ("no engine"), not an error
    // left queued for the next libcrypto caller.
    ERR_clear_error();
    if (e == nullptr) return nullptr;
    snprintf(engines[nengines].name, sizeof(engines[nengines].name), "%s", engine);
    engines[nengines].engine = e;
    nengines++;
    return e;
}

static omu_result_t splitlabel(const char *engine, const char *label, std::string *ename,
                              std::string *ekey) {
    const char *colon = strchr(label, ':');
    if (colon == nullptr) {
        if (engine == nullptr || engine[0] == '\0') return DST_R_NOENGINE;
        *ename = engine;
        *ekey = label;
        return OMU_R_SUCCESS;
    }
    ename->assign(label, static_cast<size_t>(colon - label));
    // A PKCS#11 URI keeps its scheme: it is what the engine parses.
    *ekey = *ename == "pkcs11" ? std::string(label) : std::string(colon + 1);
    return OMU_R_SUCCESS;
}

omu_result_t dst__openssl_loadlabel(const char *engine, const char *label, EVP_PKEY **pkeyp) {
    REQUIRE(label != nullptr);
    REQUIRE(pkeyp != nullptr && *pkeyp == nullptr);

    std::string ename, ekey;
    omu_result_t result = splitlabel(engine, label, &ename, &ekey);
    if (result != OMU_R_SUCCESS) return result;

    // The PIN is never part of a label: labels are stored in key files and
    // given on command lines. It comes from the file the URI names.
    if (has_attribute(ekey, "pin-value")) return DST_R_INVALIDPRIVATEKEY;

    ENGINE *e = static_cast<ENGINE *>(dst__openssl_getengine(ename.c_str()));
    if (e == nullptr) return DST_R_NOENGINE;

    // The engine is given the PIN itself and the URI without the file's
    // name: the engine would take the file's line end for part of the PIN.
    std::string pinsource = query_attribute(ekey, "pin-source");
    ekey = without_attribute(ekey, "pin-source");
    if (!pinsource.empty()) {
        std::string pin;
        if (!read_pin(pinsource, &pin)) return DST_R_INVALIDPRIVATEKEY;
        int ok = ENGINE_ctrl_cmd_string(e, "PIN", pin.c_str(), 0);
        OPENSSL_cleanse(pin.data(), pin.size());
        if (ok != 1) return dst__openssl_toresult(DST_R_OPENSSLFAILURE);
    }

    EVP_PKEY *pkey = ENGINE_load_private_key(e, ekey.c_str(), nullptr, nullptr);
    if (pkey == nullptr) return dst__openssl_toresult(DST_R_OPENSSLFAILURE);
    if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
        EVP_PKEY_free(pkey);
        return DST_R_INVALIDPRIVATEKEY;
    }
    *pkeyp = pkey;
    return OMU_R_SUCCESS;
}

omu_result_t dst__openssl_enginepublic(EVP_PKEY *pkey, BIGNUM **n, BIGNUM **e) {
    // An engine's key is a libcrypto 1.1-style key: its numbers are read
    // through the RSA object, which every engine fills with the public half.
    const RSA *rsa = EVP_PKEY_get0_RSA(pkey);
    if (rsa == nullptr) return dst__openssl_toresult(DST_R_INVALIDPRIVATEKEY);
    const BIGNUM *rn = nullptr, *re = nullptr;
    RSA_get0_key(rsa, &rn, &re, nullptr);
    if (rn == nullptr || re == nullptr) return DST_R_INVALIDPRIVATEKEY;
    *n = BN_dup(rn);
    *e = BN_dup(re);
    if (*n == nullptr || *e == nullptr) {
        BN_free(*n);
        BN_free(*e);
        *n = *e = nullptr;
        return dst__openssl_toresult(OMU_R_NOMEMORY);
    }
    return OMU_R_SUCCESS;
}
