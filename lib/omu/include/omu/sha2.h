// The SHA-2 digests of FIPS 180-2 (SHA-224, SHA-256, SHA-384, SHA-512) as
// streaming computations over contexts owned by the caller, with text forms
// in lower-case hexadecimal. Nothing is allocated.
#pragma once

#include <cstddef>
#include <cstdint>

#define OMU_SHA224_BLOCK_LENGTH 64u
#define OMU_SHA224_DIGESTLENGTH 28u
#define OMU_SHA224_DIGESTSTRINGLENGTH (OMU_SHA224_DIGESTLENGTH * 2 + 1)
#define OMU_SHA256_BLOCK_LENGTH 64u
#define OMU_SHA256_DIGESTLENGTH 32u
#define OMU_SHA256_DIGESTSTRINGLENGTH (OMU_SHA256_DIGESTLENGTH * 2 + 1)
#define OMU_SHA384_BLOCK_LENGTH 128u
#define OMU_SHA384_DIGESTLENGTH 48u
#define OMU_SHA384_DIGESTSTRINGLENGTH (OMU_SHA384_DIGESTLENGTH * 2 + 1)
#define OMU_SHA512_BLOCK_LENGTH 128u
#define OMU_SHA512_DIGESTLENGTH 64u
#define OMU_SHA512_DIGESTSTRINGLENGTH (OMU_SHA512_DIGESTLENGTH * 2 + 1)

// SHA-256 and SHA-224. After a block is compressed `buffer` holds the
// message schedule window; it is refilled before it is read again.
typedef struct omu_sha256 {
    uint32_t state[8];                    // chaining values
    uint64_t bitcount;                    // message length in bits
    alignas(8) unsigned char buffer[64];  // the block being filled
} omu_sha256_t;
typedef omu_sha256_t omu_sha224_t;

// SHA-512 and SHA-384.
typedef struct omu_sha512 {
    uint64_t state[8];                     // chaining values
    uint64_t bitcount[2];                  // message length in bits, 128 bits, low half first
    alignas(8) unsigned char buffer[128];  // the block being filled
} omu_sha512_t;
typedef omu_sha512_t omu_sha384_t;

// For each algorithm:
// init: a null context is ignored; sets the initial value, a bit count of
//   0 and an all-zero buffer.
// update: a `len` of 0 returns at once; otherwise both pointers must be
//   non-null.
// final: `context` must be non-null; a non-null `digest` receives the
//   digest (SHA-224: `digest` is required); the context is then zeroed.
// invalidate: zeroes the context.
// end: with a buffer (of the DIGESTSTRINGLENGTH) writes the digest as text
//   and returns a pointer to its terminating NUL; without one zeroes the
//   context and returns null.
// data: digests `len` bytes of `data` and returns what end returns.
void omu_sha224_init(omu_sha224_t *context);
void omu_sha224_invalidate(omu_sha224_t *context);
void omu_sha224_update(omu_sha224_t *context, const uint8_t *data, size_t len);
void omu_sha224_final(uint8_t digest[], omu_sha224_t *context);
char *omu_sha224_end(omu_sha224_t *context, char buffer[]);
char *omu_sha224_data(const uint8_t *data, size_t len, char digest[]);

void omu_sha256_init(omu_sha256_t *context);
void omu_sha256_invalidate(omu_sha256_t *context);
void omu_sha256_update(omu_sha256_t *context, const uint8_t *data, size_t len);
void omu_sha256_final(uint8_t digest[], omu_sha256_t *context);
char *omu_sha256_end(omu_sha256_t *context, char buffer[]);
char *omu_sha256_data(const uint8_t *data, size_t len, char digest[]);

void omu_sha384_init(omu_sha384_t *context);
void omu_sha384_invalidate(omu_sha384_t *context);
void omu_sha384_update(omu_sha384_t *context, const uint8_t *data, size_t len);
void omu_sha384_final(uint8_t digest[], omu_sha384_t *context);
char *omu_sha384_end(omu_sha384_t *context, char buffer[]);
char *omu_sha384_data(const uint8_t *data, size_t len, char digest[]);

void omu_sha512_init(omu_sha512_t *context);
void omu_sha512_invalidate(omu_sha512_t *context);
void omu_sha512_update(omu_sha512_t *context, const uint8_t *data, size_t len);
void omu_sha512_final(uint8_t digest[], omu_sha512_t *context);
char *omu_sha512_end(omu_sha512_t *context, char buffer[]);
char *omu_sha512_data(const uint8_t *data, size_t len, char digest[]);

// Block functions and the SHA-512 finishing step, for the library's own
// updates and finals. `data` is one block as sixteen big-endian message
// words in memory (usually the context's own buffer, which the window then
// overwrites).
void omu_sha256_transform(omu_sha256_t *context, const uint32_t *data);
void omu_sha512_transform(omu_sha512_t *context, const uint64_t *data);
// Pads, appends the 128-bit length and compresses; the digest is left in
// the state.
void omu_sha512_last(omu_sha512_t *context);
