// HMAC key helpers of the generators: the algorithm table, secret
// generation through the key layer and the entropy pool, and writing the
// key statement file.
#include "keygen.h"

#include <dns/name.h>
#include <dst/dst.h>
#include <fcntl.h>
#include <omu/base64.h>
#include <omu/entropy.h>
#include <omu/result.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os.h"
#include "util.h"

namespace {

struct Algorithm {
    dns_secalg_t number;
    const char *name;
    int bits;
};

constexpr Algorithm algorithms[] = {
    {DST_ALG_HMACMD5, "hmac-md5", 128},       {DST_ALG_HMACSHA1, "hmac-sha1", 160},
    {DST_ALG_HMACSHA224, "hmac-sha224", 224}, {DST_ALG_HMACSHA256, "hmac-sha256", 256},
    {DST_ALG_HMACSHA384, "hmac-sha384", 384}, {DST_ALG_HMACSHA512, "hmac-sha512", 512},
};

const Algorithm *find(dns_secalg_t alg) {
    for (const Algorithm &a : algorithms)
        if (a.number == alg) return &a;
    return nullptr;
}

// The directory part of path for the temporary file: up to the last "/",
// or "." without one.
std::string dirname_of(const char *path) {
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

}  // namespace

const char *alg_totext(dns_secalg_t alg) {
    const Algorithm *a = find(alg);
    return a != nullptr ? a->name : "(unknown)";
}

dns_secalg_t alg_fromtext(const char *name) {
    for (const Algorithm &a : algorithms)
        if (strcmp(name, a.name) == 0) return a.number;
    return 0;
}

int alg_bits(dns_secalg_t alg) {
    const Algorithm *a = find(alg);
    return a != nullptr ? a->bits : 0;
}

void generate_key(omu_mem_t *mctx, const char *randomfile, dns_secalg_t alg, int keysize,
                  omu_buffer_t *key_txtbuffer) {
    switch (alg) {
        case DST_ALG_HMACMD5:
            if (keysize < 1 || keysize > 512)
                fatal("keysize %d out of range (must be 1-512)\n", keysize);
            break;
        case DST_ALG_HMACSHA256:
            if (keysize < 1 || keysize > 256)
                fatal("keysize %d out of range (must be 1-256)\n", keysize);
            break;
        default:
            fatal("unsupported algorithm %d\n", alg);
    }

    omu_entropy_t *ectx = nullptr;
    omu_result_t result = omu_entropy_create(mctx, &ectx);
    if (result != OMU_R_SUCCESS)
        fatal("%s: %s", "create entropy context", omu_result_totext(result));
    notify("%s", "create entropy context");

    int entropy_flags = OMU_ENTROPY_KEYBOARDMAYBE;
    if (randomfile != nullptr && strcmp(randomfile, "keyboard") == 0) {
        randomfile = nullptr;
        entropy_flags = OMU_ENTROPY_KEYBOARDYES;
    }
    omu_entropysource_t *entropy_source = nullptr;
    result = omu_entropy_usebestsource(ectx, &entropy_source, randomfile, entropy_flags);
    if (result != OMU_R_SUCCESS) fatal("%s: %s", "start entropy source", omu_result_totext(result));
    notify("%s", "start entropy source");

    result = dst_lib_init(mctx, ectx, OMU_ENTROPY_BLOCKING | OMU_ENTROPY_GOODONLY);
    if (result != OMU_R_SUCCESS)
        fatal("%s: %s", "initialize dst library", omu_result_totext(result));
    notify("%s", "initialize dst library");

    dst_key_t *key = nullptr;
    result = dst_key_generate(dns_rootname, alg, static_cast<unsigned int>(keysize), 0, 0, 255, 1,
                              mctx, &key);
    if (result != OMU_R_SUCCESS) fatal("%s: %s", "generate key", omu_result_totext(result));
    notify("%s", "generate key");

    unsigned char key_rawsecret[64];
    omu_buffer_t key_rawbuffer;
    omu__buffer_init(&key_rawbuffer, key_rawsecret, sizeof(key_rawsecret));
    result = dst_key_tobuffer(key, &key_rawbuffer);
    if (result != OMU_R_SUCCESS) fatal("%s: %s", "dump key to buffer", omu_result_totext(result));
    notify("%s", "dump key to buffer");

    omu_region_t key_rawregion;
    omu__buffer_usedregion(&key_rawbuffer, &key_rawregion);
    result = omu_base64_totext(&key_rawregion, -1, "", key_txtbuffer);
    if (result != OMU_R_SUCCESS) fatal("%s: %s", "bsse64 encode secret", omu_result_totext(result));
    notify("%s", "bsse64 encode secret");
    explicit_bzero(key_rawsecret, sizeof(key_rawsecret));

    if (entropy_source != nullptr) omu_entropy_destroysource(&entropy_source);
    dst_key_free(&key);
    omu_entropy_detach(&ectx);
    dst_lib_destroy();
}

void write_key_file(const char *keyfile, const char *user, const char *keyname,
                    omu_buffer_t *secret, dns_secalg_t alg) {
    // The owner is resolved before anything exists on disk, so an unknown
    // user leaves no empty or half-written key file behind.
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    if (user != nullptr && lookup_user(user, &uid) != 0) fatal("unable to set file owner\n");

    // The secret goes into a new file that no one else can have opened:
    // created exclusively (a planted link makes it fail, it is never
    // followed), mode 0600 from the start, then renamed over the key
    // file. The old file, whatever its mode, never holds the new secret,
    // and a link at the key file's name is replaced, not followed.
    struct stat old;
    if (user == nullptr && lstat(keyfile, &old) == 0 && S_ISREG(old.st_mode)) {
        // Keep the owner of a key file that is being replaced.
        uid = old.st_uid;
        gid = old.st_gid;
    }
    std::string tmpl = dirname_of(keyfile) + "/.keyfile-XXXXXX";
    int fd = mkostemp(tmpl.data(), O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fatal("%s: %s", "create keyfile", strerror(errno));
    notify("%s", "create keyfile");
    if (fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        int e = errno;
        unlink(tmpl.c_str());
        fatal("%s: %s", "create keyfile", strerror(e));
    }
    if (uid != static_cast<uid_t>(-1) && fchown(fd, uid, gid) != 0 && user != nullptr) {
        unlink(tmpl.c_str());
        fatal("unable to set file owner\n");
    }

    FILE *fp = fdopen(fd, "w");
    if (fp == nullptr) {
        int e = errno;
        close(fd);
        unlink(tmpl.c_str());
        fatal("%s: %s", "create keyfile", strerror(e));
    }
    fprintf(fp, KEY_STATEMENT, keyname, alg_totext(alg), static_cast<int>(secret->used),
            static_cast<char *>(secret->base));
    bool failed = fflush(fp) != 0 || ferror(fp) != 0 || fsync(fileno(fp)) != 0;
    if (failed) {
        fclose(fp);
        unlink(tmpl.c_str());
        fatal("write to %s failed\n", keyfile);
    }
    if (fclose(fp) != 0) {
        unlink(tmpl.c_str());
        fatal("fclose(%s) failed\n", keyfile);
    }
    if (rename(tmpl.c_str(), keyfile) != 0) {
        int e = errno;
        unlink(tmpl.c_str());
        fatal("%s: %s", "create keyfile", strerror(e));
    }
    int dfd = open(dirname_of(keyfile).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)fsync(dfd);
        close(dfd);
    }
    fprintf(stderr, "wrote key file \"%s\"\n", keyfile);
}
