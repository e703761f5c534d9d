// Insides of the key layer shared by its files and its algorithm
// implementations: the key and context structures, the operation table of
// an algorithm, the registry initialisers and the entropy access.
#pragma once

#include <dns/name.h>
#include <dns/types.h>
#include <dst/dst.h>
#include <omu/buffer.h>
#include <omu/entropy.h>
#include <omu/hmacmd5.h>
#include <omu/hmacsha.h>
#include <omu/lex.h>
#include <omu/mem.h>
#include <omu/region.h>
#include <omu/result.h>
#include <omu/time.h>
#include <omu/util.h>

#include <cstdint>

inline constexpr uint32_t DST_KEY_MAGIC = OMU_MAGIC('D', 'S', 'T', 'K');
inline constexpr uint32_t DST_CTX_MAGIC = OMU_MAGIC('D', 'S', 'T', 'C');
#define VALID_KEY(x) OMU_MAGIC_VALID(x, DST_KEY_MAGIC)
#define VALID_CTX(x) OMU_MAGIC_VALID(x, DST_CTX_MAGIC)

// The DNS form of a key is rendered into a buffer of this size wherever
// the layer needs it (tags, public comparison, public key file).
inline constexpr unsigned int DST_KEY_MAXSIZE = 1280;

typedef struct dst_func dst_func_t;

// One key.
struct dst_key {
    uint32_t magic;                            // DST_KEY_MAGIC; 0 once freed
    dns_name_t *key_name;                      // owner name, absolute, owned (from mctx)
    unsigned int key_size;                     // bits as the algorithm reports them
    unsigned int key_proto;                    // protocol (3 DNSSEC, 255 any)
    unsigned int key_alg;                      // algorithm number
    uint32_t key_flags;                        // low 16: DNSKEY/KEY flags; high 16: extended
    dns_keytag_t key_id;                       // key tag
    uint16_t key_bits;                         // HMAC: truncated MAC bits, 0 = full
    dns_rdataclass_t key_class;                // record class
    omu_mem_t *mctx;                           // memory of the key; borrowed
    char *engine;                              // engine name copy, or null
    char *label;                               // engine key label copy, or null
    void *keydata;                             // the algorithm's key material, or null
    omu_stdtime_t times[DST_MAX_TIMES + 1];    // timing metadata
    omu_boolean_t timeset[DST_MAX_TIMES + 1];  // which timing entries are set
    uint32_t nums[DST_MAX_NUMERIC + 1];        // numeric metadata
    omu_boolean_t numset[DST_MAX_NUMERIC + 1];
    int fmt_major;  // private-key-file version, 0.0 = none yet
    int fmt_minor;
    dst_func_t *func;  // registry entry of key_alg, or null
    // The algorithm's prepared verification state (an EVP_PKEY_CTX for
    // libcrypto keys), made on the first verification and only read from
    // then on, by any thread; owned, freed with the key material; or null.
    void *verifyctx;
};

// One sign or verify context.
struct dst_context {
    uint32_t magic;   // DST_CTX_MAGIC; 0 once destroyed
    dst_key_t *key;   // borrowed; must outlive the context
    omu_mem_t *mctx;  // memory of the context; borrowed
    void *ctxdata;    // the algorithm's running state, owned by it
};

// The operations of one algorithm, in slot order. Any slot may be null;
// the dispatcher then answers as documented beside each call.
struct dst_func {
    omu_result_t (*createctx)(dst_key_t *key, dst_context_t *dctx);
    void (*destroyctx)(dst_context_t *dctx);
    omu_result_t (*adddata)(dst_context_t *dctx, const omu_region_t *data);
    omu_result_t (*sign)(dst_context_t *dctx, omu_buffer_t *sig);
    omu_result_t (*verify)(dst_context_t *dctx, const omu_region_t *sig);
    omu_result_t (*computesecret)(const dst_key_t *pub, const dst_key_t *priv,
                                  omu_buffer_t *secret);
    omu_boolean_t (*compare)(const dst_key_t *key1, const dst_key_t *key2);
    omu_boolean_t (*paramcompare)(const dst_key_t *key1, const dst_key_t *key2);
    omu_result_t (*generate)(dst_key_t *key, int param, dst_generate_callback_t callback);
    omu_boolean_t (*isprivate)(const dst_key_t *key);
    void (*destroy)(dst_key_t *key);
    omu_result_t (*todns)(const dst_key_t *key, omu_buffer_t *data);
    omu_result_t (*fromdns)(dst_key_t *key, omu_buffer_t *data);
    omu_result_t (*tofile)(const dst_key_t *key, const char *directory);
    omu_result_t (*parse)(dst_key_t *key, omu_lex_t *lexer, dst_key_t *pub);
    void (*cleanup)(void);
    omu_result_t (*fromlabel)(dst_key_t *key, const char *engine, const char *label,
                              const char *pin);
};

// The layer's own memory context, null while the layer is stopped.
extern omu_mem_t *dst__memory_pool;

// Registry initialisers: each stores its table in *funcp when the slot is
// empty and returns a result. The HMAC family lives in hmac_link.cc; the
// crypto library adapter and the public-key families register nothing
// until they are built in.
omu_result_t dst__hmacmd5_init(dst_func_t **funcp);
omu_result_t dst__hmacsha1_init(dst_func_t **funcp);
omu_result_t dst__hmacsha224_init(dst_func_t **funcp);
omu_result_t dst__hmacsha256_init(dst_func_t **funcp);
omu_result_t dst__hmacsha384_init(dst_func_t **funcp);
omu_result_t dst__hmacsha512_init(dst_func_t **funcp);
omu_result_t dst__openssl_init(const char *engine);
void dst__openssl_destroy(void);
omu_result_t dst__opensslrsa_init(dst_func_t **funcp, unsigned char algorithm);
omu_result_t dst__openssldsa_init(dst_func_t **funcp);
omu_result_t dst__openssldh_init(dst_func_t **funcp);

// Fills len bytes of buf from the layer's entropy source (pseudo: pseudo-
// random bytes are acceptable; otherwise only good entropy, waiting for
// it). len 0 succeeds without drawing. Results: success, OMU_R_NOENTROPY
// and the source's other failures.
[[nodiscard]] omu_result_t dst__entropy_getdata(unsigned char *buf, unsigned int len,
                                                omu_boolean_t pseudo);
// Bits of entropy the source holds now.
unsigned int dst__entropy_status(void);

// Common construction shared by the constructors and the key-file reader:
// a key with no key material and every metadata entry unset, or null when
// out of memory.
dst_key_t *dst__key_alloc(const dns_name_t *name, unsigned int alg, unsigned int flags,
                          unsigned int protocol, unsigned int bits, dns_rdataclass_t rdclass,
                          omu_mem_t *mctx);
// Recomputes the key's tag over its current DNS form. Results: success,
// DST_R_UNSUPPORTEDALG, OMU_R_NOSPACE (tag unchanged).
[[nodiscard]] omu_result_t dst__key_computeid(dst_key_t *key);
// OMU_R_SUCCESS when the algorithm has an implementation, else
// DST_R_UNSUPPORTEDALG; asserts the started layer.
[[nodiscard]] omu_result_t dst__algorithm_status(unsigned int alg);
// True while the layer is started.
omu_boolean_t dst__initialized(void);

// Overwrites memory that held secrets in a way the compiler keeps.
void dst__wipe(void *p, size_t len);
// Compares a and b in time that depends only on len.
omu_boolean_t dst__equal_consttime(const unsigned char *a, const unsigned char *b, size_t len);

// Reads the key pair `filename` ("K<name>+<alg>+<id>", its ".key" and
// ".private" files) relative to the open directory `dfd`, never following
// a symbolic link, so that the directory whose trust was checked is the
// one read. `check`, when given, is asked about each file through its open
// descriptor before a byte is read; a false answer ends the read with
// OMU_R_NOPERM. Results: those of dst_key_fromnamedfile, OMU_R_NOPERM.
[[nodiscard]] omu_result_t dst__key_fromnamedfileat(int dfd, const char *filename, int type,
                                                    bool (*check)(int fd, const char *name,
                                                                  void *arg),
                                                    void *arg, omu_mem_t *mctx, dst_key_t **keyp);
