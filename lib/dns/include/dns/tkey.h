// Transaction-key negotiation (RFC 2930): the server side answers a TKEY
// query by agreeing a new TSIG key through Diffie-Hellman exchange, by
// GSS-API negotiation (which this system cannot do: no credential is ever
// held) or by deleting a key; the client side builds such queries and turns
// the answers into TSIG keys.
#pragma once

#include <dns/tsig.h>
#include <dns/types.h>
#include <dst/dst.h>
#include <dst/gssapi.h>
#include <omu/buffer.h>
#include <omu/entropy.h>
#include <omu/mem.h>
#include <omu/types.h>

// TKEY modes.
inline constexpr unsigned int DNS_TKEYMODE_SERVERASSIGNED = 1;
inline constexpr unsigned int DNS_TKEYMODE_DIFFIEHELLMAN = 2;
inline constexpr unsigned int DNS_TKEYMODE_GSSAPI = 3;
inline constexpr unsigned int DNS_TKEYMODE_RESOLVERASSIGNED = 4;
inline constexpr unsigned int DNS_TKEYMODE_DELETE = 5;

// Defaults of the limits a negotiating client cannot exceed: a negotiated
// key lives at most this long from the moment it is made, and one signer
// may hold at most this many negotiated keys in a ring at once. Without
// them a client could make keys that never expire and grow the ring
// without bound.
inline constexpr omu_uint32_t DNS_TKEY_DEFAULT_MAXLIFETIME = 86400;
inline constexpr unsigned int DNS_TKEY_DEFAULT_MAXKEYS = 16;

// The server's TKEY context, built once per configuration and only read
// while queries are answered.
typedef struct dns_tkeyctx {
    dst_key_t *dhkey;          // the server's Diffie-Hellman key with private part, or null (owned)
    dns_name_t *domain;        // domain appended to negotiated key names, or null (owned)
    gss_cred_id_t gsscred;     // GSS-API credential: always empty here
    omu_mem_t *mctx;           // attached
    omu_entropy_t *ectx;       // attached
    omu_uint32_t maxlifetime;  // longest validity given to a negotiated key (seconds)
    unsigned int maxkeys;      // negotiated keys one signer may hold in the ring
} dns_tkeyctx_t;

// ---- Server side ----

// A context in *tctxp (null on entry) with no key, domain or credential and
// the default limits. Results: success, OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dns_tkeyctx_create(omu_mem_t *mctx, omu_entropy_t *ectx,
                                              dns_tkeyctx_t **tctxp);

// Frees the context with its key, domain and credential; clears *tctxp.
void dns_tkeyctx_destroy(dns_tkeyctx_t **tctxp);

// Answers the received, verified TKEY query `msg`, which becomes its reply
// on success. New keys go into `ring`, which is also searched for existing
// ones. Results: success (the answer may carry a TKEY error), DNS_R_FORMERR,
// DNS_R_REFUSED, DNS_R_NOTIMP, OMU_R_NOPERM (GSS-API mode), OMU_R_EXISTS,
// OMU_R_NOMEMORY, the key layer's failures. A failure leaves the message's
// sections as they were.
[[nodiscard]] omu_result_t dns_tkey_processquery(dns_message_t *msg, dns_tkeyctx_t *tctx,
                                                 dns_tsig_keyring_t *ring);

// ---- Client side ----

// Adds a Diffie-Hellman TKEY query for the key name `name` and the TSIG
// algorithm `algorithm` to the render message `msg`: the question, the TKEY
// record (inception now, expiry now + lifetime, key data the nonce, which
// may be null) and the client's public KEY record. `key` is a
// Diffie-Hellman key with private part.
[[nodiscard]] omu_result_t dns_tkey_builddhquery(dns_message_t *msg, dst_key_t *key,
                                                 const dns_name_t *name,
                                                 const dns_name_t *algorithm,
                                                 omu_buffer_t *nonce, omu_uint32_t lifetime);

// A GSS-API TKEY query; without a GSS-API layer always OMU_R_NOTIMPLEMENTED.
[[nodiscard]] omu_result_t dns_tkey_buildgssquery(dns_message_t *msg, const dns_name_t *name,
                                                  const dns_name_t *gname, omu_buffer_t *intoken,
                                                  omu_uint32_t lifetime, gss_ctx_id_t *context,
                                                  omu_boolean_t win2k);

// A deletion query for `key`.
[[nodiscard]] omu_result_t dns_tkey_builddeletequery(dns_message_t *msg, dns_tsigkey_t *key);

// Turns the answer `rmsg` to the Diffie-Hellman query `qmsg` (built with
// `key` and `nonce`) into a TSIG key in `ring`; *outkey (when given, null on
// entry) receives a reference. Results: success, the answer's rcode as a
// result, DNS_R_INVALIDTKEY, OMU_R_NOTFOUND, the key layer's failures.
[[nodiscard]] omu_result_t dns_tkey_processdhresponse(dns_message_t *qmsg, dns_message_t *rmsg,
                                                      dst_key_t *key, omu_buffer_t *nonce,
                                                      dns_tsigkey_t **outkey,
                                                      dns_tsig_keyring_t *ring);

// GSS-API answers; without a GSS-API layer OMU_R_NOTIMPLEMENTED once the
// answer has been checked.
[[nodiscard]] omu_result_t dns_tkey_processgssresponse(dns_message_t *qmsg, dns_message_t *rmsg,
                                                       const dns_name_t *gname,
                                                       gss_ctx_id_t *context,
                                                       omu_buffer_t *outtoken,
                                                       dns_tsigkey_t **outkey,
                                                       dns_tsig_keyring_t *ring);

// Removes the key named by the answer to a deletion query from `ring`.
[[nodiscard]] omu_result_t dns_tkey_processdeleteresponse(dns_message_t *qmsg, dns_message_t *rmsg,
                                                          dns_tsig_keyring_t *ring);

[[nodiscard]] omu_result_t dns_tkey_gssnegotiate(dns_message_t *qmsg, dns_message_t *rmsg,
                                                 const dns_name_t *server, gss_ctx_id_t *context,
                                                 dns_tsigkey_t **outkey, dns_tsig_keyring_t *ring,
                                                 omu_boolean_t win2k);

// The keying material of RFC 2930 section 4.1 from the shared value `shared`
// and the two nonces, appended to `secret`. Results: success, OMU_R_NOSPACE
// (fewer than 32 or than len(shared) bytes free). Exposed for tests.
[[nodiscard]] omu_result_t dns__tkey_computesecret(const omu_region_t *shared,
                                                   const omu_region_t *queryrandomness,
                                                   const omu_region_t *serverrandomness,
                                                   omu_buffer_t *secret);
