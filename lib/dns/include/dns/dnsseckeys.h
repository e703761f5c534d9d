// Signing-key lists of a zone: entries built from the zone's DNSKEY set and
// from the key directory, what each key should be doing now by its timing
// metadata, and the merge of a directory scan into a zone's list as DNSKEY
// additions and removals.
#pragma once

#include <dns/diff.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/types.h>
#include <dst/dst.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/types.h>

// Where an entry of a signing-key list came from.
typedef enum {
    dns_keysource_unknown = 0,     // not said
    dns_keysource_repository = 1,  // a key file of the key directory
    dns_keysource_zoneapex = 2,    // the zone's DNSKEY set
    dns_keysource_user = 3,        // given by the user (set by callers)
} dns_keysource_t;

typedef struct dns_dnsseckey dns_dnsseckey_t;

// One entry of a signing-key list; owned by the list it is linked into.
// A plain record: callers read and set its fields directly.
struct dns_dnsseckey {
    dst_key_t *key;                  // the key object, owned by the entry
    omu_boolean_t hint_publish;      // the key's DNSKEY should be in the zone now
    omu_boolean_t force_publish;     // publish regardless of timing metadata
    omu_boolean_t hint_sign;         // the key should sign now
    omu_boolean_t force_sign;        // sign regardless of timing metadata
    omu_boolean_t hint_remove;       // the key's DNSKEY should be removed now
    omu_boolean_t is_active;         // an RRSIG by the key exists over the DNSKEY or SOA set
    omu_boolean_t first_sign;        // the key signs for the first time (sign the whole zone)
    unsigned int prepublish;         // seconds until activation of a published, not yet
                                     // active key; 0 otherwise
    dns_keysource_t source;          // where the entry came from
    omu_boolean_t ksk;               // key-signing key (SEP flag 0x0001)
    omu_boolean_t legacy;            // read from a private-key file of format 1.2 or older
                                     // (no timing metadata)
    unsigned int index;              // free for the caller's use; 0 at creation
    OMU_LINK(dns_dnsseckey_t) link;  // place in its list
};

// A signing-key list (head and tail).
typedef OMU_LIST(dns_dnsseckey_t) dns_dnsseckeylist_t;

// The report callback of dns_dnssec_updatekeys: a printf-style format and
// its arguments, called for each published or removed key and for each
// delayed activation.
typedef void (*dns_dnsseckey_report_t)(const char *format, ...);

// Wraps *dstkey (taken over; *dstkey becomes null) in a new entry in *dkp
// (which must be null): every boolean false, prepublish 0, source unknown,
// index 0, ksk from the SEP flag, legacy when the key's private-key format
// is 1.2 or older. Results: success, OMU_R_NOMEMORY (the key is then still
// the caller's: *dstkey unchanged).
[[nodiscard]] omu_result_t dns_dnsseckey_create(omu_mem_t *mctx, dst_key_t **dstkey,
                                                dns_dnsseckey_t **dkp);

// Frees the entry (on no list) and its key object, if any; *dkp becomes
// null.
void dns_dnsseckey_destroy(omu_mem_t *mctx, dns_dnsseckey_t **dkp);

// Appends to keylist one entry per usable private key file of the zone
// origin in directory (null: "."), with hints from its timing metadata and
// source repository; keys without timing metadata (legacy files) are left
// out. Files are matched by the zone's file-name form, the form the key
// files are written under. The directory and every key file used must be
// owned by the running user and not writable by group or others; what is
// not is refused with a warning in the log. Results: success, OMU_R_NOTFOUND
// (no usable key), OMU_R_NOPERM (the directory is refused), the name
// layer's failure (the name does not fit 1023 bytes), the directory's open
// failure, OMU_R_NOMEMORY. On failure keylist is unchanged.
[[nodiscard]] omu_result_t dns_dnssec_findmatchingkeys(const dns_name_t *origin,
                                                       const char *directory, omu_mem_t *mctx,
                                                       dns_dnsseckeylist_t *keylist);

// Adds to keylist the zone keys of keyset (the zone's DNSKEY set, which must
// be associated) owned by origin: public keys only when `pub` is true, else
// with their private keys read from directory (null: the working
// directory), falling back to the public key with a warning when the
// private file is missing or not readable. Records with the same tag,
// algorithm and owner make one entry. Then keys that made a signature in
// keysigs or soasigs (either may be null or unassociated) are marked
// active. With savekeys (or for legacy files) entries are forced to be
// published, and to sign when private. Results: success, the key layer's
// failure to build a key from a record, a key file failure other than "file
// not found" and "permission denied", OMU_R_NOMEMORY. Entries added before a
// failure stay in keylist.
[[nodiscard]] omu_result_t dns_dnssec_keylistfromrdataset(
    const dns_name_t *origin, const char *directory, omu_mem_t *mctx, dns_rdataset_t *keyset,
    dns_rdataset_t *keysigs, dns_rdataset_t *soasigs, omu_boolean_t savekeys, omu_boolean_t pub,
    dns_dnsseckeylist_t *keylist);

// Merges newkeys (a fresh directory scan, consumed: every entry is moved or
// destroyed) into keys, the zone's current list: DNSKEY records to add and
// to delete go into diff with origin and ttl, entries taken out of keys go
// to removed (null: destroyed), every key counts as a zone-signing key in
// the reports when allzsk is true, and each step is reported through report
// (required). Results: success, OMU_R_NOSPACE or the key layer's failure
// rendering a DNSKEY, OMU_R_NOMEMORY; on failure the merge stops at once and
// entries not yet visited stay in newkeys.
[[nodiscard]] omu_result_t dns_dnssec_updatekeys(dns_dnsseckeylist_t *keys,
                                                 dns_dnsseckeylist_t *newkeys,
                                                 dns_dnsseckeylist_t *removed,
                                                 const dns_name_t *origin, dns_ttl_t ttl,
                                                 dns_diff_t *diff, omu_boolean_t allzsk,
                                                 omu_mem_t *mctx, dns_dnsseckey_report_t report);
