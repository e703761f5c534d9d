// The DNSSEC validator: checks one piece of data received from below a
// trust anchor (a signed rdataset, an unsigned one, a negative-cache entry
// or a negative response) through key sets, DS and lookaside records and
// NSEC/NSEC3 proofs, on its owner's task, and reports one done event.
#pragma once

#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/types.h>
#include <omu/event.h>
#include <omu/list.h>
#include <omu/mutex.h>
#include <omu/task.h>
#include <omu/types.h>

typedef struct dns_validator dns_validator_t;
typedef struct dns_rdata_rrsig dns_rdata_rrsig_t;
typedef struct dns_keytable dns_keytable_t;
typedef struct dst_key dst_key_t;
typedef struct dns_fetch dns_fetch_t;
typedef struct dns_valkey dns_valkey_t;

inline constexpr omu_eventtype_t DNS_EVENT_VALIDATORDONE = 0x40013;
inline constexpr omu_eventtype_t DNS_EVENT_VALIDATORSTART = 0x40015;

// Option bits of dns_validator_create.
inline constexpr unsigned int DNS_VALIDATOR_DLV = 0x1;    // begin with the lookaside search
inline constexpr unsigned int DNS_VALIDATOR_DEFER = 0x2;  // start only at dns_validator_send

// Indexes of the event's proofs.
inline constexpr unsigned int DNS_VALIDATOR_NOQNAMEPROOF = 0;
inline constexpr unsigned int DNS_VALIDATOR_NODATAPROOF = 1;
inline constexpr unsigned int DNS_VALIDATOR_NOWILDCARDPROOF = 2;
inline constexpr unsigned int DNS_VALIDATOR_CLOSESTENCLOSER = 3;

// Work bounds per answer, against zones built to burn CPU: keys tried per
// algorithm and tag of one signature, verifications per record set, per
// validation with all its children; NSEC3 iterations above which a record
// proves nothing (the answer is then insecure, RFC 9276 section 3.2).
inline constexpr unsigned int DNS_VALIDATOR_MAXKEYSPERTAG = 4;
inline constexpr unsigned int DNS_VALIDATOR_MAXVERIFYPERSET = 8;
inline constexpr unsigned int DNS_VALIDATOR_MAXVERIFY = 64;
inline constexpr unsigned int DNS_VALIDATOR_MAXNSEC3ITERATIONS = 150;
// NSEC3 hashes remembered per validation (name and parameters).
inline constexpr unsigned int DNS_VALIDATOR_HASHCACHE = 32;

// The start and done event.
typedef struct dns_validatorevent {
    struct omu_event common;      // type DNS_EVENT_VALIDATORSTART, then ..._VALIDATORDONE
    dns_validator_t *validator;   // the validator
    omu_result_t result;          // the outcome; failure until the done step
    dns_name_t *name;             // owner of the data (the caller's; outlives the validation)
    dns_rdatatype_t type;         // the data's type; for a negative answer the type asked
    dns_rdataset_t *rdataset;     // the data, a negative-cache entry, or null (message)
    dns_rdataset_t *sigrdataset;  // the RRSIGs of rdataset, or null
    dns_message_t *message;       // response holding a negative answer's proofs, or null
    dns_name_t *proofs[4];        // owners of the proofs found (DNS_VALIDATOR_*PROOF), or null
    omu_boolean_t optout;         // the non-existence proof was an NSEC3 opt-out span
} dns_validatorevent_t;

// One remembered NSEC3 hash.
typedef struct dns_valhash {
    unsigned char name[256];  // the name hashed, lower-case wire form
    unsigned int namelen;     // its length, 0 for an empty slot
    unsigned char salt[255];  // the parameters
    unsigned int saltlen;
    unsigned int iterations;
    unsigned int alg;
    unsigned char hash[64];  // the hash
    unsigned int hashlen;
} dns_valhash_t;

struct dns_validator {
    unsigned int magic;              // 'Val?' while valid
    omu_mutex_t lock;                // guards every other field
    dns_view_t *view;                // weak view reference
    unsigned int options;            // DNS_VALIDATOR_* bits
    unsigned int attributes;         // state bits (validator.cc)
    dns_validatorevent_t *event;     // start event, reused as the done event; null once sent
    dns_fetch_t *fetch;              // the one outstanding fetch, or null
    dns_validator_t *subvalidator;   // the one outstanding child, or null
    dns_validator_t *parent;         // the creating validator of a child, or null
    dns_keytable_t *keytable;        // the view's trust anchors, one reference
    dst_key_t *key;                  // the candidate key in use (owned by keys[])
    dns_rdata_rrsig_t *siginfo;      // the signature being verified, or null
    omu_task_t *task;                // every event of the validation runs here
    omu_taskaction_t action;         // action of the done event
    void *arg;                       // its argument
    unsigned int labels;             // labels of the name whose DS is examined next
    dns_rdataset_t *currentset;      // rdataset handed to the current child (proofs)
    dns_rdataset_t *keyset;          // key set the current key came from
    dns_rdataset_t *dsset;           // DS set validating a key set
    dns_rdataset_t frdataset;        // data found in the view or fetched
    dns_rdataset_t fsigrdataset;     // its signatures
    dns_fixedname_t fname;           // owner handed with frdataset to a child
    dns_fixedname_t wild;            // wildcard whose non-existence is still to prove
    OMU_LINK(dns_validator_t) link;  // place in the owner's list of validators
    dns_rdataset_t dlv;              // the lookaside set found
    dns_fixedname_t dlvsep;          // the lookaside secure entry point
    omu_boolean_t havedlvsep;        // dlv and dlvsep hold a found record
    omu_boolean_t mustbesecure;      // the name must validate
    unsigned int dlvlabels;          // lower bound of the lookaside search, in labels
    unsigned int depth;              // 0 for a top validator, parent's + 1 for a child
    unsigned int authcount;          // children started for authority/ncache rdatasets
    unsigned int authfail;           // those that ended with "broken trust chain"
    // The keys of keyset, parsed once: DNSKEY records turned into key
    // objects the first time a signature needs one of them, shared with
    // other validations of the same records.
    dns_valkey_t **keys;       // one per record of keyset, null where unusable
    unsigned int nkeys;        // records of keyset
    omu_boolean_t keysparsed;  // keys[] is filled for keyset
    unsigned int keynext;      // next index of keys[] get_dst_key looks at
    unsigned int keystried;    // keys tried for the current signature
    unsigned int setverifies;  // verifications of the event's rdataset
    // A self-signature of the event's key set that verified (its time
    // window aside) when the set was found self-signed: the key set's
    // check through a DS or anchor then needs only that window, not the
    // same verification again.
    dns_valkey_t *selfsigkey;        // the key that verified it, one reference, or null
    unsigned char *selfsig;          // a copy of the signature record's data
    unsigned int selfsiglen;         // its length
    // Work counters shared by a top validator and all its children (kept in
    // the top one).
    unsigned int verifies;     // signature verifications
    unsigned int nsec3hashes;  // NSEC3 hash computations
    omu_boolean_t capped;      // a bound was hit (logged once)
    dns_valhash_t *hashes;     // DNS_VALIDATOR_HASHCACHE remembered hashes, or null
    unsigned int hashnext;     // slot replaced next
    // A negative-cache entry's sets hand out their trust per handle: which
    // of its first 64 records a child validated secure.
    unsigned int ncacheindex;   // record of the entry handed to the current child
    omu_uint64_t ncachesecure;  // bit i: record i proved secure
};

// A validation of name/type: rdataset with sigrdataset (signed data),
// rdataset alone (unsigned data, or a negative-cache entry of type 0), or
// neither with message (a negative response). The done event goes to task
// with action and arg. Results: success, OMU_R_NOMEMORY, the failure of
// mutex creation or of dns_view_getsecroots (OMU_R_NOTFOUND without trust
// anchors).
[[nodiscard]] omu_result_t dns_validator_create(dns_view_t *view, dns_name_t *name,
                                                dns_rdatatype_t type, dns_rdataset_t *rdataset,
                                                dns_rdataset_t *sigrdataset, dns_message_t *message,
                                                unsigned int options, omu_task_t *task,
                                                omu_taskaction_t action, void *arg,
                                                dns_validator_t **validatorp);
// Starts a validator created with DNS_VALIDATOR_DEFER.
void dns_validator_send(dns_validator_t *validator);
// Asks the validation to stop; the done event still arrives.
void dns_validator_cancel(dns_validator_t *validator);
// The owner's release after its done event arrived; clears *validatorp.
void dns_validator_destroy(dns_validator_t **validatorp);

// Work done so far by the validation validator belongs to (its top one):
// signature verifications and NSEC3 hashes. For tests and statistics.
void dns_validator_workdone(dns_validator_t *validator, unsigned int *verifies,
                            unsigned int *hashes);
