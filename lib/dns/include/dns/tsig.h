// Transaction signatures (RFC 2845): TSIG keys (shared secrets known by
// name), the TSIG algorithm names, key rings with their expiry sweep, and
// the signing and verification of whole messages, TCP streams included.
#pragma once

#include <dns/name.h>
#include <dns/types.h>
#include <dst/dst.h>
#include <omu/buffer.h>
#include <omu/mem.h>
#include <omu/refcount.h>
#include <omu/result.h>
#include <omu/rwlock.h>
#include <omu/time.h>
#include <omu/types.h>
#include <omu/util.h>

typedef struct dns_rbt dns_rbt_t;
typedef struct dns_tsig_keyring dns_tsig_keyring_t;

// ---- Algorithm names ----
// Absolute, read-only, lower-case names in wire form; never freed.
// Algorithm names are always compared case-insensitively.
extern dns_name_t *const dns_tsig_hmacmd5_name;     // hmac-md5.sig-alg.reg.int. (157)
extern dns_name_t *const dns_tsig_hmacsha1_name;    // hmac-sha1. (161)
extern dns_name_t *const dns_tsig_hmacsha224_name;  // hmac-sha224. (162)
extern dns_name_t *const dns_tsig_hmacsha256_name;  // hmac-sha256. (163)
extern dns_name_t *const dns_tsig_hmacsha384_name;  // hmac-sha384. (164)
extern dns_name_t *const dns_tsig_hmacsha512_name;  // hmac-sha512. (165)
extern dns_name_t *const dns_tsig_gssapi_name;      // gss-tsig. (160)
extern dns_name_t *const dns_tsig_gssapims_name;    // gss.microsoft.com. (160, legacy)

#define DNS_TSIG_HMACMD5_NAME dns_tsig_hmacmd5_name
#define DNS_TSIG_HMACSHA1_NAME dns_tsig_hmacsha1_name
#define DNS_TSIG_HMACSHA224_NAME dns_tsig_hmacsha224_name
#define DNS_TSIG_HMACSHA256_NAME dns_tsig_hmacsha256_name
#define DNS_TSIG_HMACSHA384_NAME dns_tsig_hmacsha384_name
#define DNS_TSIG_HMACSHA512_NAME dns_tsig_hmacsha512_name
#define DNS_TSIG_GSSAPI_NAME dns_tsig_gssapi_name
#define DNS_TSIG_GSSAPIMS_NAME dns_tsig_gssapims_name

// The fudge every signature is made with (seconds).
inline constexpr unsigned int DNS_TSIG_FUDGE = 300;

// TSIG error values carried in the record and in the message's status.
inline constexpr dns_rcode_t dns_tsigerror_badsig = 16;
inline constexpr dns_rcode_t dns_tsigerror_badkey = 17;
inline constexpr dns_rcode_t dns_tsigerror_badtime = 18;
inline constexpr dns_rcode_t dns_tsigerror_badmode = 19;
inline constexpr dns_rcode_t dns_tsigerror_badname = 20;
inline constexpr dns_rcode_t dns_tsigerror_badalg = 21;
inline constexpr dns_rcode_t dns_tsigerror_badtrunc = 22;

inline constexpr uint32_t DNS_TSIGKEY_MAGIC = OMU_MAGIC('T', 'S', 'I', 'G');
#define VALID_TSIG_KEY(k) OMU_MAGIC_VALID(k, DNS_TSIGKEY_MAGIC)

// One TSIG key, shared by reference. Every field is fixed at creation;
// only the reference count changes.
struct dns_tsigkey {
    uint32_t magic;                // DNS_TSIGKEY_MAGIC while valid, 0 once freed
    omu_mem_t *mctx;               // the key's memory (attached)
    dst_key_t *key;                // the secret (owned), or null for a secretless key
    dns_name_t name;               // the key name, an owned lower-case copy
    dns_name_t *algorithm;         // one of the static names, or an owned lower-case copy
    dns_name_t *creator;           // owned copy of a negotiated key's creator, or null
    omu_boolean_t generated;       // made by key negotiation
    omu_stdtime_t inception;       // validity start (seconds since 1970)
    omu_stdtime_t expire;          // validity end; equal to inception: never expires
    dns_tsig_keyring_t *ring;      // the ring it was created into (not a reference), or null
    omu_refcount_t refs;           // holders; the last detach frees the key
};

// A set of keys by name. The ring holds one reference to each key.
struct dns_tsig_keyring {
    dns_rbt_t *keys;        // absolute key name -> dns_tsigkey_t *
    unsigned int writecount;  // insertions since the last sweep
    omu_rwlock_t lock;      // guards keys and writecount
    omu_mem_t *mctx;        // attached
};

// ---- Keys ----
// Preconditions (fatal when broken): name and algorithm valid, absolute
// names; at least one of ring and key given; *key null when key is given.

// A key from raw secret bytes (length >= 0; secret non-null when length >
// 0; a null secret makes a secretless key). For the six HMAC names the
// bytes become an HMAC key; any other name with length > 0 is refused.
// The new key gets one reference for *key (when given) and one for the ring
// (when given). A secret shorter than 64 bits is accepted with a log line.
// Results: success, DNS_R_BADALG, OMU_R_EXISTS (the ring holds the name),
// OMU_R_NOMEMORY, the key layer's failure.
[[nodiscard]] omu_result_t dns_tsigkey_create(const dns_name_t *name, const dns_name_t *algorithm,
                                              unsigned char *secret, int length,
                                              omu_boolean_t generated, const dns_name_t *creator,
                                              omu_stdtime_t inception, omu_stdtime_t expire,
                                              omu_mem_t *mctx, dns_tsig_keyring_t *ring,
                                              dns_tsigkey_t **key);

// As dns_tsigkey_create from a key object (may be null). On success the
// TSIG key owns dstkey; on failure the caller still does. Results: success,
// DNS_R_BADALG (the key object's algorithm does not match the name, or an
// unknown name with a key object), OMU_R_EXISTS, OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dns_tsigkey_createfromkey(const dns_name_t *name,
                                                     const dns_name_t *algorithm,
                                                     dst_key_t *dstkey, omu_boolean_t generated,
                                                     const dns_name_t *creator,
                                                     omu_stdtime_t inception, omu_stdtime_t expire,
                                                     omu_mem_t *mctx, dns_tsig_keyring_t *ring,
                                                     dns_tsigkey_t **key);

// Adds a reference (*targetp null on entry).
void dns_tsigkey_attach(dns_tsigkey_t *source, dns_tsigkey_t **targetp);
// Drops a reference and clears *keyp; the last one frees the key.
void dns_tsigkey_detach(dns_tsigkey_t **keyp);
// Removes the key's name from the ring it was created into (key->ring must
// be set), dropping the ring's reference, provided the ring still holds
// this very key under that name.
void dns_tsigkey_setdeleted(dns_tsigkey_t *key);

// Looks the name up (any letter case) in the ring, with the algorithm
// (null: any). Sweeps the ring first; a key found expired is removed.
// On success *tsigkey (null on entry) holds a new reference. Results:
// success, OMU_R_NOTFOUND.
[[nodiscard]] omu_result_t dns_tsigkey_find(dns_tsigkey_t **tsigkey, const dns_name_t *name,
                                            const dns_name_t *algorithm,
                                            dns_tsig_keyring_t *ring);

// The key's identity: its creator for a generated key, else its name (the
// creator may be null for a generated key).
const dns_name_t *dns_tsigkey_identity(const dns_tsigkey_t *key);

// ---- Rings ----

// An empty ring in *ringp (null on entry). Results: success,
// OMU_R_NOMEMORY, the lock's failure.
[[nodiscard]] omu_result_t dns_tsigkeyring_create(omu_mem_t *mctx, dns_tsig_keyring_t **ringp);
// Inserts tkey under name (absolute) and adds the ring's reference; every
// 11th insertion sweeps expired generated keys first. Results: success,
// OMU_R_EXISTS, OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dns_tsigkeyring_add(dns_tsig_keyring_t *ring, const dns_name_t *name,
                                               dns_tsigkey_t *tkey);
// Destroys the ring (each key loses the ring's reference) and clears
// *ringp. No other user may remain.
void dns_tsigkeyring_destroy(dns_tsig_keyring_t **ringp);

// ---- Messages ----

// Signs the message being rendered with its TSIG key (msg->tsigkey) and
// leaves the record in msg->tsig with its owner in msg->tsigname. A
// response chains to msg->querytsig; a TCP continuation (tcp_continuation
// set) covers only the previous MAC, this message and the timers.
// Results: success, DNS_R_EXPECTEDTSIG (a response without querytsig),
// OMU_R_NOSPACE (the request's MAC is too long), OMU_R_NOMEMORY, the key
// layer's failures. On failure the message has no TSIG record.
[[nodiscard]] omu_result_t dns_tsig_sign(dns_message_t *msg);

// Verifies the TSIG of a parsed message against `source`, the message as
// received (its used region). The key is msg->tsigkey when set, otherwise
// the record's key looked up in ring1, then ring2 (either may be null).
// Sets verify_attempted, tsigstatus, tsigkey and, when the record
// verified with error 0 (not on the TCP path), verified_sig. Results:
// success, DNS_R_EXPECTEDTSIG, DNS_R_UNEXPECTEDTSIG, DNS_R_EXPECTEDRESPONSE,
// DNS_R_TSIGVERIFYFAILURE, DNS_R_TSIGERRORSET, DNS_R_CLOCKSKEW,
// DNS_R_FORMERR (a MAC of unacceptable length), OMU_R_NOMEMORY, record
// and key layer failures.
[[nodiscard]] omu_result_t dns_tsig_verify(omu_buffer_t *source, dns_message_t *msg,
                                           dns_tsig_keyring_t *ring1,
                                           dns_tsig_keyring_t *ring2);
