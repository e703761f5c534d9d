// The NSEC3 iterated hash: SHA-1 over the input and salt, repeated over its
// own output and the salt.
#include <omu/iterated_hash.h>
#include <omu/sha1.h>

int omu_iterated_hash(unsigned char out[], unsigned int hashalg, int iterations,
                      const unsigned char *salt, int saltlength, const unsigned char *in,
                      int inlength) {
    if (hashalg != OMU_NSEC3_HASH_SHA1) {
        return 0;
    }
    // SHA-1 update insists on a non-null pointer even for no bytes.
    static const unsigned char nothing[1] = {0};
    omu_sha1_t ctx;
    int n = 0;
    do {
        omu_sha1_init(&ctx);
        // The whole input is read before `out` is written, so `in` may be
        // `out` itself.
        omu_sha1_update(&ctx, inlength > 0 ? in : nothing,
                        (unsigned int)(inlength > 0 ? inlength : 0));
        omu_sha1_update(&ctx, saltlength > 0 ? salt : nothing,
                        (unsigned int)(saltlength > 0 ? saltlength : 0));
        omu_sha1_final(&ctx, out);  // zeroes ctx
        in = out;
        inlength = OMU_ITERATED_HASH_MAXLEN;
    } while (n++ < iterations);
    return OMU_ITERATED_HASH_MAXLEN;
}
