// HMAC key helpers of the generators: algorithm names and lengths, a new
// shared secret as base64 text, and the key statement file.
#pragma once

#include <dns/types.h>
#include <omu/buffer.h>
#include <omu/mem.h>

// The key statement both generators print and write.
#define KEY_STATEMENT "key \"%s\" {\n\talgorithm %s;\n\tsecret \"%.*s\";\n};\n"

// "hmac-md5" ... "hmac-sha512", "(unknown)" for other numbers.
const char *alg_totext(dns_secalg_t alg);
// Exact, case-sensitive names; 0 for anything else.
dns_secalg_t alg_fromtext(const char *name);
// The algorithm's full length in bits, 0 for unknown numbers.
int alg_bits(dns_secalg_t alg);

// Appends the base64 text of a new secret of keysize bits from the entropy
// source (randomfile, "keyboard", or the system random device when null).
// Only HMAC-MD5 (1..512 bits) and HMAC-SHA256 (1..256) are made; every
// failure is fatal.
void generate_key(omu_mem_t *mctx, const char *randomfile, dns_secalg_t alg, int keysize,
                  omu_buffer_t *key_txtbuffer);

// Writes the key statement to keyfile, replacing any file (or link) there
// by a new file of mode 0600 owned by user (when given). Fatal on failure.
void write_key_file(const char *keyfile, const char *user, const char *keyname,
                    omu_buffer_t *secret, dns_secalg_t alg);
