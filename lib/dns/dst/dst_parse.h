// The private-key-file framework: the field list an algorithm hands to the
// writer and receives from the reader, the field tag numbers, and the
// reader and writer themselves.
#pragma once

#include "dst/dst_internal.h"

// At most this many fields per key, each value at most 512 bytes.
inline constexpr unsigned int DST_MAX_ELEMENTS = 18;
inline constexpr unsigned int DST_PRIVATE_VALUESIZE = 512;

// Tag number of field `index` of family `family` (the algorithm number of
// the tag group: 1 RSA, 2 Diffie-Hellman, 3 DSA, the HMAC algorithm's own).
constexpr uint16_t DST_TAG(unsigned int family, unsigned int index) {
    return static_cast<uint16_t>((family << 4) | index);
}
inline constexpr unsigned int TAG_ALG(unsigned int tag) {
    return tag >> 4;
}

inline constexpr uint16_t TAG_RSA_MODULUS = DST_TAG(1, 0);
inline constexpr uint16_t TAG_RSA_PUBLICEXPONENT = DST_TAG(1, 1);
inline constexpr uint16_t TAG_RSA_PRIVATEEXPONENT = DST_TAG(1, 2);
inline constexpr uint16_t TAG_RSA_PRIME1 = DST_TAG(1, 3);
inline constexpr uint16_t TAG_RSA_PRIME2 = DST_TAG(1, 4);
inline constexpr uint16_t TAG_RSA_EXPONENT1 = DST_TAG(1, 5);
inline constexpr uint16_t TAG_RSA_EXPONENT2 = DST_TAG(1, 6);
inline constexpr uint16_t TAG_RSA_COEFFICIENT = DST_TAG(1, 7);
inline constexpr uint16_t TAG_RSA_ENGINE = DST_TAG(1, 8);
inline constexpr uint16_t TAG_RSA_LABEL = DST_TAG(1, 9);
inline constexpr uint16_t TAG_RSA_PIN = DST_TAG(1, 10);
inline constexpr unsigned int RSA_NTAGS = 11;

inline constexpr uint16_t TAG_DH_PRIME = DST_TAG(2, 0);
inline constexpr uint16_t TAG_DH_GENERATOR = DST_TAG(2, 1);
inline constexpr uint16_t TAG_DH_PRIVATE = DST_TAG(2, 2);
inline constexpr uint16_t TAG_DH_PUBLIC = DST_TAG(2, 3);
inline constexpr unsigned int DH_NTAGS = 4;

inline constexpr uint16_t TAG_DSA_PRIME = DST_TAG(3, 0);
inline constexpr uint16_t TAG_DSA_SUBPRIME = DST_TAG(3, 1);
inline constexpr uint16_t TAG_DSA_BASE = DST_TAG(3, 2);
inline constexpr uint16_t TAG_DSA_PRIVATE = DST_TAG(3, 3);
inline constexpr uint16_t TAG_DSA_PUBLIC = DST_TAG(3, 4);
inline constexpr unsigned int DSA_NTAGS = 5;

inline constexpr uint16_t TAG_HMACMD5_KEY = DST_TAG(157, 0);
inline constexpr uint16_t TAG_HMACMD5_BITS = DST_TAG(157, 1);
inline constexpr uint16_t TAG_HMACSHA1_KEY = DST_TAG(161, 0);
inline constexpr uint16_t TAG_HMACSHA1_BITS = DST_TAG(161, 1);
inline constexpr uint16_t TAG_HMACSHA224_KEY = DST_TAG(162, 0);
inline constexpr uint16_t TAG_HMACSHA224_BITS = DST_TAG(162, 1);
inline constexpr uint16_t TAG_HMACSHA256_KEY = DST_TAG(163, 0);
inline constexpr uint16_t TAG_HMACSHA256_BITS = DST_TAG(163, 1);
inline constexpr uint16_t TAG_HMACSHA384_KEY = DST_TAG(164, 0);
inline constexpr uint16_t TAG_HMACSHA384_BITS = DST_TAG(164, 1);
inline constexpr uint16_t TAG_HMACSHA512_KEY = DST_TAG(165, 0);
inline constexpr uint16_t TAG_HMACSHA512_BITS = DST_TAG(165, 1);
inline constexpr unsigned int HMAC_NTAGS = 2;

// One field: its tag, the length of its value and the value. Values the
// reader fills are DST_PRIVATE_VALUESIZE-byte buffers owned by the list.
typedef struct dst_private_element {
    uint16_t tag;
    uint16_t length;
    unsigned char *data;
} dst_private_element_t;

// The fields of one key, dense from index 0.
typedef struct dst_private {
    uint16_t nelements;
    dst_private_element_t elements[DST_MAX_ELEMENTS];
} dst_private_t;

// Reads private-key-file text from lex (positioned at its start) into
// priv, applying the format version and the metadata lines to key; alg
// is the tag family of the caller. Results: success,
// DST_R_INVALIDPRIVATEKEY, OMU_R_NOMEMORY, OMU_R_NOSPACE, the base64,
// time and lexer failures. On failure priv holds nothing.
[[nodiscard]] omu_result_t dst__privstruct_parse(dst_key_t *key, unsigned int alg, omu_lex_t *lex,
                                                 omu_mem_t *mctx, dst_private_t *priv);
// Writes the private key file of key with the fields of priv (whose data
// point at the caller's buffers) into directory (null: current). The file
// is created as a temporary owner-only file, forced to disk and renamed
// into place. Results: success, DST_R_INVALIDPRIVATEKEY (incomplete field
// set, nothing written), DST_R_WRITEERROR, OMU_R_NOSPACE.
[[nodiscard]] omu_result_t dst__privstruct_writefile(const dst_key_t *key,
                                                     const dst_private_t *priv,
                                                     const char *directory);
// Wipes and frees the values filled by the reader; nelements becomes 0.
// A null priv does nothing.
void dst__privstruct_free(dst_private_t *priv, omu_mem_t *mctx);

// ---- Safe replacement of key files ----

// Test hook: called with the temporary file's name and descriptor after
// each write step, before the rename. A hook returning false makes the
// write fail there as an I/O error would (the temporary file is removed).
typedef omu_boolean_t (*dst__filehook_t)(const char *tmpname, int fd, void *arg);
void dst__file_sethook(dst__filehook_t hook, void *arg);

// A key file being written: a temporary file next to the target, created
// exclusively, without following links, with the given mode from the
// start.
typedef struct dst__keyfile {
    FILE *fp;              // stream on the temporary file
    char tmpname[1100];    // the temporary file's name
    char target[1100];     // the final name
    omu_boolean_t failed;  // a write step failed
} dst__keyfile_t;

// Results: success, DST_R_WRITEERROR, OMU_R_NOSPACE (names too long).
[[nodiscard]] omu_result_t dst__keyfile_open(dst__keyfile_t *kf, const char *target,
                                             unsigned int mode);
// Reports a write step to the hook (and records a stream error).
void dst__keyfile_step(dst__keyfile_t *kf);
// Flushes, forces to disk and renames over the target; on any failure
// (or with `abandon`) the temporary file is removed and the target is
// left as it was. Results: success, DST_R_WRITEERROR.
[[nodiscard]] omu_result_t dst__keyfile_close(dst__keyfile_t *kf, omu_boolean_t abandon);
