// keymend: prints an HMAC secret in base64, replaced by its own digest
// under the named algorithm when it is longer than that algorithm's
// threshold.
#include <omu/base64.h>
#include <omu/buffer.h>
#include <omu/md5.h>
#include <omu/region.h>
#include <omu/result.h>
#include <omu/sha1.h>
#include <omu/sha2.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned int MAXSECRET = 1024;
constexpr unsigned int MAXDIGEST = OMU_SHA512_DIGESTLENGTH;

typedef void (*digest_t)(const unsigned char *data, unsigned int length, unsigned char *out);

void md5(const unsigned char *data, unsigned int length, unsigned char *out) {
    omu_md5_t ctx;
    omu_md5_init(&ctx);
    omu_md5_update(&ctx, data, length);
    omu_md5_final(&ctx, out);
}
void sha1(const unsigned char *data, unsigned int length, unsigned char *out) {
    omu_sha1_t ctx;
    omu_sha1_init(&ctx);
    omu_sha1_update(&ctx, data, length);
    omu_sha1_final(&ctx, out);
}
void sha224(const unsigned char *data, unsigned int length, unsigned char *out) {
    omu_sha224_t ctx;
    omu_sha224_init(&ctx);
    omu_sha224_update(&ctx, data, length);
    omu_sha224_final(out, &ctx);
}
void sha256(const unsigned char *data, unsigned int length, unsigned char *out) {
    omu_sha256_t ctx;
    omu_sha256_init(&ctx);
    omu_sha256_update(&ctx, data, length);
    omu_sha256_final(out, &ctx);
}
void sha384(const unsigned char *data, unsigned int length, unsigned char *out) {
    omu_sha384_t ctx;
    omu_sha384_init(&ctx);
    omu_sha384_update(&ctx, data, length);
    omu_sha384_final(out, &ctx);
}
void sha512(const unsigned char *data, unsigned int length, unsigned char *out) {
    omu_sha512_t ctx;
    omu_sha512_init(&ctx);
    omu_sha512_update(&ctx, data, length);
    omu_sha512_final(out, &ctx);
}

struct Algorithm {
    const char *word;
    digest_t digest;
    unsigned int threshold;  // a longer secret is replaced by its digest
    unsigned int length;     // the digest's length
};

// In the order the words are tried. MD5's threshold is its block length;
// the SHA family's is each digest's own length.
constexpr Algorithm algorithms[] = {
    {"md5", md5, OMU_MD5_BLOCK_LENGTH, OMU_MD5_DIGESTLENGTH},
    {"hmac-md5", md5, OMU_MD5_BLOCK_LENGTH, OMU_MD5_DIGESTLENGTH},
    {"sha1", sha1, OMU_SHA1_DIGESTLENGTH, OMU_SHA1_DIGESTLENGTH},
    {"hmac-sha1", sha1, OMU_SHA1_DIGESTLENGTH, OMU_SHA1_DIGESTLENGTH},
    {"sha224", sha224, OMU_SHA224_DIGESTLENGTH, OMU_SHA224_DIGESTLENGTH},
    {"hmac-sha224", sha224, OMU_SHA224_DIGESTLENGTH, OMU_SHA224_DIGESTLENGTH},
    {"sha256", sha256, OMU_SHA256_DIGESTLENGTH, OMU_SHA256_DIGESTLENGTH},
    {"hmac-sha256", sha256, OMU_SHA256_DIGESTLENGTH, OMU_SHA256_DIGESTLENGTH},
    {"sha384", sha384, OMU_SHA384_DIGESTLENGTH, OMU_SHA384_DIGESTLENGTH},
    {"hmac-sha384", sha384, OMU_SHA384_DIGESTLENGTH, OMU_SHA384_DIGESTLENGTH},
    {"sha512", sha512, OMU_SHA512_DIGESTLENGTH, OMU_SHA512_DIGESTLENGTH},
    {"hmac-sha512", sha512, OMU_SHA512_DIGESTLENGTH, OMU_SHA512_DIGESTLENGTH},
};
static_assert(OMU_MD5_DIGESTLENGTH <= MAXDIGEST && OMU_SHA384_DIGESTLENGTH <= MAXDIGEST);

// Every copy of the secret is wiped before the program ends, so that it
// does not linger in memory that a core file or a later reader could see.
struct Secrets {
    unsigned char secret[MAXSECRET];
    unsigned char digest[MAXDIGEST];
    // Base64 of the largest secret, plus the terminator.
    char text[(MAXSECRET + 2) / 3 * 4 + 1];
    ~Secrets() { explicit_bzero(this, sizeof(*this)); }
};

int usage(const char *progname) {
    fprintf(stderr, "Usage:\t%s algorithm secret\n", progname);
    fprintf(stderr, "\talgorithm: (MD5 | SHA1 | SHA224 | SHA256 | SHA384 | SHA512)\n");
    return 1;
}

int run(int argc, char **argv) {
    if (argc != 3) return usage(argv[0] != nullptr ? argv[0] : "keymend");

    Secrets s;
    omu_buffer_t b;
    omu__buffer_init(&b, s.secret, sizeof(s.secret));
    omu_result_t result = omu_base64_decodestring(argv[2], &b);
    // The secret on the command line is visible to other processes through
    // the process table; blank it as soon as it has been read.
    explicit_bzero(argv[2], strlen(argv[2]));
    if (result != OMU_R_SUCCESS) {
        fprintf(stderr, "error: %s\n", omu_result_totext(result));
        return 1;
    }

    const Algorithm *alg = nullptr;
    for (const Algorithm &a : algorithms) {
        if (strcasecmp(argv[1], a.word) == 0) {
            alg = &a;
            break;
        }
    }
    if (alg == nullptr) {
        fprintf(stderr, "unknown hmac/digest algorithm: %s\n", argv[1]);
        return 1;
    }

    omu_region_t r;
    omu__buffer_usedregion(&b, &r);
    if (r.length > alg->threshold) {
        alg->digest(r.base, r.length, s.digest);
        r.base = s.digest;
        r.length = alg->length;
    }

    omu_buffer_t out;
    omu__buffer_init(&out, s.text, sizeof(s.text) - 1);
    result = omu_base64_totext(&r, 0, "", &out);
    if (result != OMU_R_SUCCESS) {
        fprintf(stderr, "error: %s\n", omu_result_totext(result));
        return 1;
    }
    s.text[out.used] = '\0';
    printf("%s\n", s.text);
    return fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    return run(argc, argv);
}
