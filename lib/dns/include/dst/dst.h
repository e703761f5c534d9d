// The key layer: process-wide start-up, the algorithm registry, key objects
// (DNS form, key tags, comparison, timing metadata), sign and verify
// contexts, and the public and private key files.
#pragma once

#include <dns/name.h>
#include <dns/types.h>
#include <dst/gssapi.h>
#include <dst/result.h>
#include <omu/buffer.h>
#include <omu/entropy.h>
#include <omu/lex.h>
#include <omu/mem.h>
#include <omu/region.h>
#include <omu/result.h>
#include <omu/time.h>
#include <omu/types.h>

#include <cstdint>

// ---- Algorithms ----

// DNSSEC algorithm numbers, and the layer's own numbers (157, 160-165) for
// the HMAC and GSS-API algorithms.
inline constexpr unsigned int DST_ALG_UNKNOWN = 0;
inline constexpr unsigned int DST_ALG_RSAMD5 = 1;
inline constexpr unsigned int DST_ALG_RSA = DST_ALG_RSAMD5;  // backwards compatibility
inline constexpr unsigned int DST_ALG_DH = 2;
inline constexpr unsigned int DST_ALG_DSA = 3;
inline constexpr unsigned int DST_ALG_ECC = 4;
inline constexpr unsigned int DST_ALG_RSASHA1 = 5;
inline constexpr unsigned int DST_ALG_NSEC3DSA = 6;
inline constexpr unsigned int DST_ALG_NSEC3RSASHA1 = 7;
inline constexpr unsigned int DST_ALG_RSASHA256 = 8;
inline constexpr unsigned int DST_ALG_RSASHA512 = 10;
inline constexpr unsigned int DST_ALG_HMACMD5 = 157;
inline constexpr unsigned int DST_ALG_GSSAPI = 160;
inline constexpr unsigned int DST_ALG_HMACSHA1 = 161;
inline constexpr unsigned int DST_ALG_HMACSHA224 = 162;
inline constexpr unsigned int DST_ALG_HMACSHA256 = 163;
inline constexpr unsigned int DST_ALG_HMACSHA384 = 164;
inline constexpr unsigned int DST_ALG_HMACSHA512 = 165;
inline constexpr unsigned int DST_ALG_PRIVATE = 254;
inline constexpr unsigned int DST_ALG_EXPAND = 255;
// Registry slots: algorithm numbers 0 to 254.
inline constexpr unsigned int DST_MAX_ALGS = 255;

// ---- File types (the `type` argument of the key-file operations) ----

inline constexpr int DST_TYPE_KEY = 0x1000000;      // the public record is KEY, not DNSKEY
inline constexpr int DST_TYPE_PRIVATE = 0x2000000;  // the private key file
inline constexpr int DST_TYPE_PUBLIC = 0x4000000;   // the public key file

// ---- Metadata ----

// Timing entries (dst_key_settime and friends).
inline constexpr int DST_TIME_CREATED = 0;
inline constexpr int DST_TIME_PUBLISH = 1;
inline constexpr int DST_TIME_ACTIVATE = 2;
inline constexpr int DST_TIME_REVOKE = 3;
inline constexpr int DST_TIME_INACTIVE = 4;
inline constexpr int DST_TIME_DELETE = 5;
inline constexpr int DST_TIME_DSPUBLISH = 6;
inline constexpr int DST_MAX_TIMES = 6;  // the highest index

// Numeric entries (dst_key_setnum and friends).
inline constexpr int DST_NUM_PREDECESSOR = 0;
inline constexpr int DST_NUM_SUCCESSOR = 1;
inline constexpr int DST_NUM_MAXTTL = 2;
inline constexpr int DST_NUM_ROLLPERIOD = 3;
inline constexpr int DST_MAX_NUMERIC = 3;  // the highest index

// The private-key-file format version written for a key that has none.
inline constexpr int DST_MAJOR_VERSION = 1;
inline constexpr int DST_MINOR_VERSION = 3;

// DNSKEY/KEY flag bits the layer interprets.
inline constexpr unsigned int DST_KEYFLAG_NOAUTH = 0x8000;    // not for authentication
inline constexpr unsigned int DST_KEYFLAG_NOCONF = 0x4000;    // with NOAUTH: no key data
inline constexpr unsigned int DST_KEYFLAG_TYPEMASK = 0xC000;  // both set: a null key
inline constexpr unsigned int DST_KEYFLAG_EXTENDED = 0x1000;  // extended flags follow
inline constexpr unsigned int DST_KEYFLAG_OWNERMASK = 0x0300;
inline constexpr unsigned int DST_KEYFLAG_OWNERZONE = 0x0100;  // a zone key
inline constexpr unsigned int DST_KEYFLAG_REVOKE = 0x0080;
inline constexpr unsigned int DST_KEYFLAG_KSK = 0x0001;  // key-signing key

// Room for any dst_key_format text and its terminator.
inline constexpr unsigned int DST_KEY_FORMATSIZE = DNS_NAME_FORMATSIZE + 1024 + 7;

// Progress callback of key generation; may be absent.
typedef void (*dst_generate_callback_t)(int progress);

// ---- Library ----

// Starts the layer: its own memory context "dst", the entropy source
// (attached; may be null, see below) with its flags (OMU_ENTROPY_GOODONLY
// and OMU_ENTROPY_BLOCKING may be given, OMU_ENTROPY_PARTIAL not), the
// result texts, and the algorithm registry. `engine` is ignored (no crypto
// engines exist here). Must not be called while the layer is started.
// Without an entropy source, random bytes come from the operating system's
// generator. Results: success, the memory context's failure, or the
// first failing algorithm initialiser's result (the layer is then stopped
// again and may be started later).
[[nodiscard]] omu_result_t dst_lib_init(omu_mem_t *mctx, omu_entropy_t *ectx, unsigned int eflags);
[[nodiscard]] omu_result_t dst_lib_init2(omu_mem_t *mctx, omu_entropy_t *ectx, const char *engine,
                                         unsigned int eflags);
// Stops the layer, which must be started (fatal otherwise).
void dst_lib_destroy(void);
// Opens the layer's message catalogue "libdst.cat" once per process.
void dst_lib_initmsgcat(void);

// True when `alg` is below 255 and has an implementation. The layer must
// be started.
omu_boolean_t dst_algorithm_supported(unsigned int alg);

// ---- Sign and verify contexts ----
// Order: create, adddata any number of times, one sign or verify, destroy.
// The key must outlive the context.

// Results: success, DST_R_UNSUPPORTEDALG (no context operations),
// DST_R_NULLKEY (no key material), OMU_R_NOMEMORY, the algorithm's failure.
[[nodiscard]] omu_result_t dst_context_create(dst_key_t *key, omu_mem_t *mctx,
                                              dst_context_t **dctxp);
// Destroys the context and clears *dctxp.
void dst_context_destroy(dst_context_t **dctxp);
// Feeds data; the algorithm's result.
[[nodiscard]] omu_result_t dst_context_adddata(dst_context_t *dctx, const omu_region_t *data);
// Appends the signature to sig. Results: success, DST_R_UNSUPPORTEDALG,
// DST_R_NULLKEY, DST_R_NOTPRIVATEKEY, OMU_R_NOSPACE, the algorithm's failure.
[[nodiscard]] omu_result_t dst_context_sign(dst_context_t *dctx, omu_buffer_t *sig);
// Checks the signature in sig. Results: success, DST_R_VERIFYFAILURE,
// DST_R_UNSUPPORTEDALG, DST_R_NULLKEY, DST_R_NOTPUBLICKEY, the
// algorithm's failure.
[[nodiscard]] omu_result_t dst_context_verify(dst_context_t *dctx, omu_region_t *sig);

// ---- Key construction ----
// Every constructor needs the started layer, an absolute owner name, a
// memory context and an empty *keyp; on failure nothing stays allocated.

// From DNSKEY/KEY record data: the remaining bytes of source, consumed.
// Results: success, DST_R_INVALIDPUBLICKEY (shorter than its header),
// DST_R_UNSUPPORTEDALG, OMU_R_NOMEMORY, the algorithm's failure.
[[nodiscard]] omu_result_t dst_key_fromdns(const dns_name_t *name, dns_rdataclass_t rdclass,
                                           omu_buffer_t *source, omu_mem_t *mctx, dst_key_t **keyp);
// From the algorithm's key data alone, with the header values given.
[[nodiscard]] omu_result_t dst_key_frombuffer(const dns_name_t *name, unsigned int alg,
                                              unsigned int flags, unsigned int protocol,
                                              dns_rdataclass_t rdclass, omu_buffer_t *source,
                                              omu_mem_t *mctx, dst_key_t **keyp);
// New key material of `bits` bits (0: a null key with flags 0xC000 added
// and tag 0); `param` is the algorithm's (HMAC: non-zero allows pseudo-
// random bytes). Results: success, DST_R_UNSUPPORTEDALG, OMU_R_NOMEMORY,
// the entropy source's or the algorithm's failure.
[[nodiscard]] omu_result_t dst_key_generate(const dns_name_t *name, unsigned int alg,
                                            unsigned int bits, unsigned int param,
                                            unsigned int flags, unsigned int protocol,
                                            dns_rdataclass_t rdclass, omu_mem_t *mctx,
                                            dst_key_t **keyp);
[[nodiscard]] omu_result_t dst_key_generate2(const dns_name_t *name, unsigned int alg,
                                             unsigned int bits, unsigned int param,
                                             unsigned int flags, unsigned int protocol,
                                             dns_rdataclass_t rdclass, omu_mem_t *mctx,
                                             dst_key_t **keyp, dst_generate_callback_t callback);
// A key whose private part an engine holds under `label` (required).
// Results: DST_R_UNSUPPORTEDALG for every algorithm without engine support.
[[nodiscard]] omu_result_t dst_key_fromlabel(const dns_name_t *name, unsigned int alg,
                                             unsigned int flags, unsigned int protocol,
                                             dns_rdataclass_t rdclass, const char *engine,
                                             const char *label, const char *pin, omu_mem_t *mctx,
                                             dst_key_t **keyp);
// Wraps a GSS-API context as a key of algorithm 160 (flags 0, protocol 3,
// class IN, tag 0). Results: success, OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dst_key_fromgssapi(const dns_name_t *name, gss_ctx_id_t gssctx,
                                              omu_mem_t *mctx, dst_key_t **keyp);
// Reads private-key-file text held in buffer into a key that holds no
// private part yet; the tag is not recomputed. Results: success,
// DST_R_UNSUPPORTEDALG, DST_R_INVALIDPRIVATEKEY, OMU_R_NOMEMORY, lexer and
// decoding failures.
[[nodiscard]] omu_result_t dst_key_privatefrombuffer(dst_key_t *key, omu_buffer_t *buffer);

// Destroys the key (its key material wiped) and clears *keyp.
void dst_key_free(dst_key_t **keyp);

// ---- DNS form ----

// Appends the DNS form (flags, protocol, algorithm, extended flags when
// flag 0x1000 is set, key data). Results: success, DST_R_UNSUPPORTEDALG,
// OMU_R_NOSPACE (the header bytes already appended stay).
[[nodiscard]] omu_result_t dst_key_todns(const dst_key_t *key, omu_buffer_t *target);
// Appends only the algorithm's key data. Results as dst_key_todns.
[[nodiscard]] omu_result_t dst_key_tobuffer(const dst_key_t *key, omu_buffer_t *target);
// The key tag of DNS-form data (at least 4 bytes): RFC 4034 appendix B,
// and for algorithm 1 the 16 bits before the last byte.
dns_keytag_t dst_region_computeid(const omu_region_t *source, unsigned int alg);

// ---- Key files ----

// Appends "[dir/]K<name>+<alg>+<tag><suffix>" and a NUL (counted as used)
// to out; type DST_TYPE_PRIVATE (".private"), DST_TYPE_PUBLIC (".key") or
// 0 (no suffix). Results: success, OMU_R_NOSPACE.
[[nodiscard]] omu_result_t dst_key_buildfilename(const dst_key_t *key, int type,
                                                 const char *directory, omu_buffer_t *out);
// Writes the files type selects into directory (null: the current one).
// Each file is written under a temporary name, forced to disk and renamed
// over the old one, so a failed write leaves the previous file intact.
// Results: success, DST_R_UNSUPPORTEDALG, DST_R_NULLKEY, DST_R_WRITEERROR,
// DST_R_INVALIDPUBLICKEY, DST_R_INVALIDPRIVATEKEY, OMU_R_NOSPACE.
[[nodiscard]] omu_result_t dst_key_tofile(const dst_key_t *key, int type, const char *directory);
// Reads the key of owner name, tag id and algorithm alg from directory.
// Results: success, DST_R_INVALIDPRIVATEKEY (the files hold another key),
// and those of dst_key_fromnamedfile.
[[nodiscard]] omu_result_t dst_key_fromfile(const dns_name_t *name, dns_keytag_t id,
                                            unsigned int alg, int type, const char *directory,
                                            omu_mem_t *mctx, dst_key_t **keyp);
// Reads the pair `filename` designates (with or without ".key",
// ".private" or a final '.'), relative to dirname unless it begins with
// '/'; DST_TYPE_PRIVATE reads the private file too, DST_TYPE_KEY asks for
// a KEY record. Results: success, OMU_R_FILENOTFOUND and other open
// failures, OMU_R_UNEXPECTEDTOKEN, DST_R_BADKEYTYPE, DST_R_UNSUPPORTEDALG,
// DST_R_INVALIDPRIVATEKEY, DST_R_INVALIDPUBLICKEY, OMU_R_NOMEMORY,
// OMU_R_NOSPACE, and the name, TTL, class and record parsers' failures.
[[nodiscard]] omu_result_t dst_key_fromnamedfile(const char *filename, const char *dirname,
                                                 int type, omu_mem_t *mctx, dst_key_t **keyp);
// Reads the public key file of exactly this name. Results as above.
[[nodiscard]] omu_result_t dst_key_read_public(const char *filename, int type, omu_mem_t *mctx,
                                               dst_key_t **keyp);

// ---- Accessors (a valid key; the layer need not be started) ----

dns_name_t *dst_key_name(const dst_key_t *key);
unsigned int dst_key_size(const dst_key_t *key);  // bits
unsigned int dst_key_proto(const dst_key_t *key);
unsigned int dst_key_alg(const dst_key_t *key);
uint32_t dst_key_flags(const dst_key_t *key);  // with the extended flags above bit 15
dns_keytag_t dst_key_id(const dst_key_t *key);
dns_rdataclass_t dst_key_class(const dst_key_t *key);
uint16_t dst_key_getbits(const dst_key_t *key);  // truncated MAC bits, 0 = full
gss_ctx_id_t dst_key_getgssctx(const dst_key_t *key);

// ---- Predicates ----

omu_boolean_t dst_key_iszonekey(const dst_key_t *key);
omu_boolean_t dst_key_isnullkey(const dst_key_t *key);
omu_boolean_t dst_key_isprivate(const dst_key_t *key);
// Same key material, private parts included (started layer).
omu_boolean_t dst_key_compare(const dst_key_t *key1, const dst_key_t *key2);
// Same DNS form apart from the flags; with match_revoked_key a revoked
// key matches its unrevoked twin (started layer).
omu_boolean_t dst_key_pubcompare(const dst_key_t *key1, const dst_key_t *key2,
                                 omu_boolean_t match_revoked_key);
// Same algorithm parameters (started layer).
omu_boolean_t dst_key_paramcompare(const dst_key_t *key1, const dst_key_t *key2);

// ---- Setters and metadata ----

// Stores all 32 bits and recomputes the tag. Results: success,
// DST_R_UNSUPPORTEDALG or OMU_R_NOSPACE from rendering the DNS form.
[[nodiscard]] omu_result_t dst_key_setflags(dst_key_t *key, uint32_t flags);
// Truncated MAC length in bits, at most 8 x the signature size (fatal).
void dst_key_setbits(dst_key_t *key, uint16_t bits);
void dst_key_settime(dst_key_t *key, int type, omu_stdtime_t when);
void dst_key_unsettime(dst_key_t *key, int type);
// Results: success, OMU_R_NOTFOUND (entry unset).
[[nodiscard]] omu_result_t dst_key_gettime(const dst_key_t *key, int type, omu_stdtime_t *timep);
void dst_key_setnum(dst_key_t *key, int type, uint32_t value);
void dst_key_unsetnum(dst_key_t *key, int type);
[[nodiscard]] omu_result_t dst_key_getnum(const dst_key_t *key, int type, uint32_t *valuep);
// Always success.
omu_result_t dst_key_getprivateformat(const dst_key_t *key, int *majorp, int *minorp);
void dst_key_setprivateformat(dst_key_t *key, int major, int minor);

// ---- Sizes and secrets ----

// Signature size in bytes. Results: success, DST_R_UNSUPPORTEDALG.
[[nodiscard]] omu_result_t dst_key_sigsize(const dst_key_t *key, unsigned int *n);
// Shared-secret size in bytes (Diffie-Hellman only). Results: success,
// DST_R_UNSUPPORTEDALG.
[[nodiscard]] omu_result_t dst_key_secretsize(const dst_key_t *key, unsigned int *n);
// Appends the shared secret of pub and priv. Results: success,
// DST_R_UNSUPPORTEDALG, DST_R_NULLKEY, DST_R_KEYCANNOTCOMPUTESECRET,
// DST_R_NOTPRIVATEKEY, the algorithm's failure.
[[nodiscard]] omu_result_t dst_key_computesecret(const dst_key_t *pub, const dst_key_t *priv,
                                                 omu_buffer_t *secret);

// Writes "name/ALGORITHM/tag" (name without its final dot) into cp, cut
// to size bytes and terminated.
void dst_key_format(const dst_key_t *key, char *cp, unsigned int size);
