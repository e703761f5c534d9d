// The validator's insides shared by its files: magic, state bits, the
// internal result of a hit work bound, and the steps one file of the
// validator calls in another.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/types.h>
#include <dns/validator.h>
#include <omu/event.h>
#include <omu/result.h>
#include <omu/util.h>

#include <cstdarg>

typedef struct dns_rdata_dnskey dns_rdata_dnskey_t;

inline constexpr unsigned int VALIDATOR_MAGIC = OMU_MAGIC('V', 'a', 'l', '?');
#define VALID_VALIDATOR(v) OMU_MAGIC_VALID(v, VALIDATOR_MAGIC)

// State bits (`attributes`).
inline constexpr unsigned int VALATTR_SHUTDOWN = 0x0001;     // released by the owner
inline constexpr unsigned int VALATTR_CANCELED = 0x0002;     // finish with "canceled"
inline constexpr unsigned int VALATTR_TRIEDVERIFY = 0x0004;  // a verification was attempted
inline constexpr unsigned int VALATTR_INSECURITY = 0x0010;   // proving insecurity
inline constexpr unsigned int VALATTR_DLV = 0x0020;          // lookaside search entered
inline constexpr unsigned int VALATTR_NEEDNOQNAME = 0x0100;
inline constexpr unsigned int VALATTR_NEEDNOWILDCARD = 0x0200;
inline constexpr unsigned int VALATTR_NEEDNODATA = 0x0400;
inline constexpr unsigned int VALATTR_FOUNDNOQNAME = 0x1000;
inline constexpr unsigned int VALATTR_FOUNDNOWILDCARD = 0x2000;
inline constexpr unsigned int VALATTR_FOUNDNODATA = 0x4000;
inline constexpr unsigned int VALATTR_FOUNDCLOSEST = 0x8000;
inline constexpr unsigned int VALATTR_FOUNDOPTOUT = 0x10000;
inline constexpr unsigned int VALATTR_FOUNDUNKNOWN = 0x20000;
// An NSEC3 record with more iterations than DNS_VALIDATOR_MAXNSEC3ITERATIONS
// was seen and left unhashed: missing proofs then make the data insecure.
inline constexpr unsigned int VALATTR_FOUNDHIGHITER = 0x40000;
// The signature loop starts at the signature under the cursor.
inline constexpr unsigned int VALATTR_FROMCURRENT = 0x80000;
// The DS set of a referral failed its validation and the set was asked
// for on its own.
inline constexpr unsigned int VALATTR_DSREFETCHED = 0x100000;

// Internal only: a work bound was hit. Never reaches the done event (it
// becomes "no valid RRSIG").
inline constexpr omu_result_t DNS_R_WORKBOUND = OMU_R_QUOTA;

inline constexpr unsigned int VAL_RCODE_NXDOMAIN = 3;
inline constexpr unsigned int VAL_KEYFLAG_REVOKE = 0x0080;

// A key built from a DNSKEY record, shared by every validation that uses
// the same record (validator_keys.cc).
struct dns_valkey {
    dst_key_t *key;            // the key object
    unsigned int refs;         // holders, the cache included (under the cache's lock)
    dns_rdataclass_t rdclass;  // the record's class
    unsigned int ownerlen;     // bytes of the owner's wire form at data
    unsigned int datalen;      // bytes of the record data after it
    unsigned char *data;       // owner then record data, in the same block
};
// The key of the record owned by owner: found or built (then kept).
// Results: success, OMU_R_NOMEMORY, the key layer's failure.
omu_result_t val__keycache_get(const dns_name_t *owner, dns_rdataclass_t rdclass,
                               const dns_rdata_t *rdata, dns_valkey_t **keyp);
void val__keycache_put(dns_valkey_t **keyp);
// Every resolver uses the cache from its creation to its destruction; the
// last one's going empties it.
void val__keycache_attach(void);
void val__keycache_detach(void);

// Logging with the validation's indent, address, name and type.
void val__log(dns_validator_t *val, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void val__logv(dns_validator_t *val, int level, const char *fmt, va_list ap);

dns_validator_t *val__top(dns_validator_t *val);
bool val__alg_supported(dns_validator_t *val, const dns_name_t *name, unsigned int alg);
bool val__digest_supported(dns_validator_t *val, unsigned int digest);
void val__capped(dns_validator_t *val, const char *what);
void val__markanswer(dns_validator_t *val, const char *where);
void val__marksecure(dns_validatorevent_t *event);
void val__disassociate(dns_rdataset_t *rdataset);
void val__done(dns_validator_t *val, omu_result_t result);
bool val__exit_check(dns_validator_t *val);
void val__finish_handler(dns_validator_t *val);
void val__release_keys(dns_validator_t *val);

omu_result_t val__view_find(dns_validator_t *val, const dns_name_t *name, dns_rdatatype_t type);
bool val__check_deadlock(dns_validator_t *val, const dns_name_t *name, dns_rdatatype_t type,
                         dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset);
omu_result_t val__create_fetch(dns_validator_t *val, dns_name_t *name, dns_rdatatype_t type,
                               omu_taskaction_t callback, const char *caller);
omu_result_t val__create_validator(dns_validator_t *val, dns_name_t *name, dns_rdatatype_t type,
                                   dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                                   omu_taskaction_t action, const char *caller);
dns_validator_t *val__fetch_event_begin(omu_event_t *event, omu_result_t *resultp, bool keep_event);
dns_validator_t *val__child_event_begin(omu_event_t *event, omu_result_t *resultp, bool keep_event);
void val__expire_fetched(dns_validator_t *val, omu_result_t eresult);

dns_keytag_t val__compute_keytag(dns_rdata_t *rdata, dns_rdata_dnskey_t *key);
omu_result_t val__verify(dns_validator_t *val, dst_key_t *key, dns_rdata_t *rdata,
                         omu_uint16_t keyid);
omu_result_t val__validate(dns_validator_t *val, omu_boolean_t resume);
omu_result_t val__validate_from_current(dns_validator_t *val);
omu_result_t val__validatezonekey(dns_validator_t *val);
omu_result_t val__keyset_by_digests(dns_validator_t *val, dns_rdataset_t *set, bool dlv);
bool val__check_ds(dns_validator_t *val, dns_name_t *name, dns_rdataset_t *rdataset);
omu_result_t val__proveunsecure(dns_validator_t *val, omu_boolean_t have_ds, omu_boolean_t resume);
bool val__isdelegation(dns_name_t *name, dns_rdataset_t *rdataset, omu_result_t dbresult);

// Negative and wildcard proofs (validator_nsec.cc).
omu_result_t val__nsecvalidate(dns_validator_t *val, omu_boolean_t resume);
bool val__nsec3_isdelegation(dns_name_t *name, dns_rdataset_t *ncache);

// Lookaside (validator_dlv.cc).
omu_result_t val__startfinddlvsep(dns_validator_t *val, const dns_name_t *unsecure);
omu_result_t val__dlv_validatezonekey(dns_validator_t *val);
void val__dlv_validator_start(dns_validator_t *val);
