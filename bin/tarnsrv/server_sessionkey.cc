// The session key: the TSIG key for local dynamic updates, made anew when
// its file, name, algorithm or size change, written as a key statement the
// update client reads, and removed with its file at shutdown.
#include <omu/assertions.h>
#include <omu/base64.h>
#include <omu/buffer.h>
#include <omu/file.h>
#include <omu/log.h>
#include <omu/time.h>
#include <omu/util.h>

#include <dns/name.h>
#include <dns/tsig.h>
#include <dst/dst.h>

#include <tarnsrv/config.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/os.h>
#include <tarnsrv/server.h>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "server_p.h"

namespace nsserver {

// Keeps one generated TSIG key in the server object, together with the file, name, algorithm and
// size it was made from, so that a later configuration run can tell whether the key still fits.
// configure_session_key reads the options, compares them with the recorded values and then leaves
// the key, drops it or replaces it. A replacement runs cleanup_session_key first and
// generate_session_key after it, which makes the secret and hands its text to write_keyfile. The
// same cleanup follows a failed replacement, so the server ends with a complete set of values or
// with none.
void cleanup_session_key(ns_server_t *server, omu_mem_t *mctx) {
    // Each member is tested by itself because setup can stop half way: the name may be stored
    // while the path is still null, and then no file is removed.
    if (server->session_keyfile != nullptr) {
        (void)omu_file_remove(server->session_keyfile);
        omu_mem_free(mctx, server->session_keyfile);
        server->session_keyfile = nullptr;
    }
    if (server->session_keyname != nullptr) {
        // If dns_name_dup failed after dns_name_init, the name is initialised but owns no data.
        // Only a dynamic name has data to free; the structure itself is returned either way.
        if (dns_name_dynamic(server->session_keyname))
            dns_name_free(server->session_keyname, mctx);
        omu_mem_put(mctx, server->session_keyname, sizeof(dns_name_t));
        server->session_keyname = nullptr;
    }
    if (server->sessionkey != nullptr) dns_tsigkey_detach(&server->sessionkey);
    // configure_session_key insists on these two reset values before it makes a new key.
    server->session_keyalg = DST_ALG_UNKNOWN;
    server->session_keybits = 0;
}

// Writes the key statement to a temporary file beside `filename`, created
// exclusively with mode 0600 as the run-as user, and renames it over the
// name: a reader never sees a half-written key, and a link planted at the
// name is replaced, not followed.
static omu_result_t write_keyfile(const char *filename, const char *keynamestr,
                                  const char *algstr, const char *secret, size_t secretlen) {
    char tmpname[1024];
    int n = snprintf(tmpname, sizeof(tmpname), "%s.tmp-%ld", filename, (long)getpid());
    // An overlong path is refused, not cut short: 1020 characters plus ".tmp-7" make 1026, more
    // than the 1023 that fit beside the terminator.
    if (n < 0 || (size_t)n >= sizeof(tmpname)) return OMU_R_NOSPACE;

    FILE *fp = ns_os_openfile(tmpname, S_IRUSR | S_IWUSR, true);
    if (fp == nullptr) {
        logit(OMU_LOG_ERROR, "could not create %s", filename);
        return OMU_R_NOPERM;
    }
    fprintf(fp, "key \"%s\" {\n\talgorithm %s;\n\tsecret \"%.*s\";\n};\n", keynamestr, algstr,
            (int)secretlen, secret);
    // The flush and fsync come before the rename, so the name is not switched to a file whose
    // contents are still pending. The fclose below stands first in its expression and so runs even
    // after an earlier failure.
    bool ok = fflush(fp) == 0 && fsync(fileno(fp)) == 0 && !ferror(fp);
    ok = (fclose(fp) == 0) && ok;
    if (!ok || rename(tmpname, filename) != 0) {
        (void)unlink(tmpname);
        logit(OMU_LOG_ERROR, "could not create %s", filename);
        return OMU_R_NOPERM;
    }
    return OMU_R_SUCCESS;
}

// Builds the TSIG key before writing the file, so a file appears only for a key that exists. On
// success the caller owns the reference in `*tsigkeyp`; on failure that pointer stays null and
// whatever was built is released here.
omu_result_t generate_session_key(const char *filename, const char *keynamestr,
                                  const dns_name_t *keyname, const char *algstr,
                                  const dns_name_t *algname, unsigned int algtype,
                                  omu_uint16_t bits, omu_mem_t *mctx, dns_tsigkey_t **tsigkeyp) {
    REQUIRE(tsigkeyp != nullptr && *tsigkeyp == nullptr);

    logit(OMU_LOG_INFO, "generating session key for dynamic DNS");

    dst_key_t *key = nullptr;
    omu_result_t result =
        dst_key_generate(keyname, algtype, bits, 1, 0, keyproto_any, rdclass_in, mctx,
                         &key);
    if (result != OMU_R_SUCCESS) return result;

    dns_tsigkey_t *tsigkey = nullptr;
    unsigned char key_rawsecret[64];
    char key_txtsecret[256];
    omu_buffer_t key_rawbuffer, key_txtbuffer;
    omu_region_t key_rawregion;

    // A secret of 512 bits fills these 64 bytes exactly, and its base64 text takes 88 of the 256
    // characters.
    omu_buffer_init(&key_rawbuffer, key_rawsecret, sizeof(key_rawsecret));
    result = dst_key_tobuffer(key, &key_rawbuffer);
    if (result == OMU_R_SUCCESS) {
        omu_buffer_usedregion(&key_rawbuffer, &key_rawregion);
        omu_buffer_init(&key_txtbuffer, key_txtsecret, sizeof(key_txtsecret));
        result = omu_base64_totext(&key_rawregion, -1, "", &key_txtbuffer);
    }
    if (result == OMU_R_SUCCESS) {
        omu_stdtime_t now;
        omu_stdtime_get(&now);
        // The TSIG key takes the key over.
        result = dns_tsigkey_createfromkey(dst_key_name(key), algname, key, OMU_FALSE, nullptr,
                                           now, now, mctx, nullptr, &tsigkey);
        if (result == OMU_R_SUCCESS) key = nullptr;
    }
    if (result == OMU_R_SUCCESS)
        result = write_keyfile(filename, keynamestr, algstr, key_txtsecret,
                               omu_buffer_usedlength(&key_txtbuffer));

    // The secret's copies on the stack go before the frame does.
    OPENSSL_cleanse(key_rawsecret, sizeof(key_rawsecret));
    // Both wipes stand ahead of the result test and no return lies between filling the buffers and
    // here, so failures pass through them too.
    OPENSSL_cleanse(key_txtsecret, sizeof(key_txtsecret));

    if (result != OMU_R_SUCCESS) {
        logit(OMU_LOG_ERROR, "failed to generate session key for dynamic DNS: %s",
              omu_result_totext(result));
        // If building the TSIG key failed, `key` is still held here and is freed. If writing the
        // file failed, `key` was already cleared and the detach does the work.
        if (tsigkey != nullptr) dns_tsigkey_detach(&tsigkey);
        if (key != nullptr) dst_key_free(&key);
        return result;
    }
    *tsigkeyp = tsigkey;
    return OMU_R_SUCCESS;
}

// A bad name or algorithm returns before `server` is touched, so the key in use stays. Once the
// old key is gone, a failure leaves the server without one.
omu_result_t configure_session_key(const cfg_obj_t **maps, ns_server_t *server, omu_mem_t *mctx) {
    const cfg_obj_t *obj = nullptr;
    const char *keyfile;

    if (ns_config_get(maps, "session-keyfile", &obj) == OMU_R_SUCCESS)
        keyfile = cfg_obj_isvoid(obj) ? nullptr : cfg_obj_asstring(obj);
    else
        keyfile = ns_g_defaultsessionkeyfile;

    obj = nullptr;
    // Unlike the key file, the name and the algorithm have no fallback here, so `maps` must reach
    // a set of options that holds them.
    RUNTIME_CHECK(ns_config_get(maps, "session-keyname", &obj) == OMU_R_SUCCESS);
    const char *keynamestr = cfg_obj_asstring(obj);
    dns_fixedname_t fname;
    omu_result_t result = name_fromstring(keynamestr, &fname);
    if (result != OMU_R_SUCCESS) return result;
    dns_name_t *keyname = dns_fixedname_name(&fname);

    obj = nullptr;
    RUNTIME_CHECK(ns_config_get(maps, "session-keyalg", &obj) == OMU_R_SUCCESS);
    const char *algstr = cfg_obj_asstring(obj);
    const dns_name_t *algname = nullptr;
    unsigned int algtype = DST_ALG_UNKNOWN;
    omu_uint16_t bits = 0;
    result = ns_config_getkeyalgorithm2(algstr, &algname, &algtype, &bits);
    if (result != OMU_R_SUCCESS) {
        const char *s = " (keeping current key)";
        cfg_obj_log(obj, ns_g_lctx, OMU_LOG_ERROR,
                    "session-keyalg: unsupported or unknown algorithm '%s'%s", algstr,
                    server->sessionkey != nullptr ? s : "");
        return result;
    }

    bool need_deleteold = false, need_createnew = false;
    // With a file wanted and no key, one is made. With both present, a single difference, such as
    // 256 bits becoming 512, replaces the key, and equal settings leave key and file alone. With
    // no file wanted, an existing key is only removed.
    if (keyfile != nullptr && server->sessionkey == nullptr) {
        need_createnew = true;
    } else if (keyfile != nullptr) {
        if (strcmp(keyfile, server->session_keyfile) != 0 ||
            !dns_name_equal(server->session_keyname, keyname) ||
            server->session_keyalg != algtype || server->session_keybits != bits) {
            need_deleteold = true;
            need_createnew = true;
        }
    } else if (server->sessionkey != nullptr) {
        need_deleteold = true;
    }

    if (need_deleteold) {
        INSIST(server->session_keyfile != nullptr);
        INSIST(server->session_keyname != nullptr);
        INSIST(server->sessionkey != nullptr);
        cleanup_session_key(server, mctx);
    }

    if (need_createnew) {
        INSIST(server->sessionkey == nullptr);
        INSIST(server->session_keyfile == nullptr);
        INSIST(server->session_keyname == nullptr);
        INSIST(server->session_keyalg == DST_ALG_UNKNOWN);
        INSIST(server->session_keybits == 0);

        server->session_keyname =
            static_cast<dns_name_t *>(omu_mem_get(mctx, sizeof(dns_name_t)));
        if (server->session_keyname == nullptr) {
            result = OMU_R_NOMEMORY;
            goto cleanup;
        }
        dns_name_init(server->session_keyname, nullptr);
        result = dns_name_dup(keyname, mctx, server->session_keyname);
        if (result != OMU_R_SUCCESS) goto cleanup;

        server->session_keyfile = omu_mem_strdup(mctx, keyfile);
        if (server->session_keyfile == nullptr) {
            result = OMU_R_NOMEMORY;
            goto cleanup;
        }
        // Recorded before generation; if that fails, the cleanup resets them along with the name
        // and path.
        server->session_keyalg = algtype;
        server->session_keybits = bits;

        result = generate_session_key(keyfile, keynamestr, keyname, algstr, algname, algtype,
                                      bits, mctx, &server->sessionkey);
        if (result != OMU_R_SUCCESS) goto cleanup;
    }
    return OMU_R_SUCCESS;

cleanup:
    cleanup_session_key(server, mctx);
    return result;
}

}  // namespace nsserver
