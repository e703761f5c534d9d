// The rdataset: one handle on the records of one owner, class and type,
// backed by a table of operations its implementation supplies (a plain
// list, a question entry, a slab, a database). The handle owns no records.
// Also the writer that renders an rdataset into a message in wire form.
#pragma once

#include <dns/rdata.h>
#include <dns/types.h>
#include <omu/buffer.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/time.h>
#include <omu/types.h>
#include <omu/util.h>

typedef struct dns_rdatasetmethods dns_rdatasetmethods_t;
typedef struct dns_zone dns_zone_t;

inline constexpr uint32_t DNS_RDATASET_MAGIC = OMU_MAGIC('D', 'N', 'S', 'R');
#define DNS_RDATASET_VALID(set) OMU_MAGIC_VALID(set, DNS_RDATASET_MAGIC)

// Trust levels of stored data, lowest first.
enum : dns_trust_t {
    dns_trust_none = 0,
    dns_trust_pending_additional = 1,  // unvalidated additional data
    dns_trust_pending_answer = 2,      // unvalidated answer data
    dns_trust_additional = 3,          // from the additional section of a reply
    dns_trust_glue = 4,                // referral data
    dns_trust_answer = 5,              // answer of a non-authoritative reply
    dns_trust_authauthority = 6,       // authority section of an authoritative reply
    dns_trust_authanswer = 7,          // answer of an authoritative reply
    dns_trust_secure = 8,              // validated
    dns_trust_ultimate = 9,            // our own zone data
};
// Which cached additional-section slot is meant.
typedef enum {
    dns_rdatasetadditional_fromauth = 0,
    dns_rdatasetadditional_fromcache = 1,
    dns_rdatasetadditional_fromglue = 2,
} dns_rdatasetadditional_t;

// Attribute bits of dns_rdataset_t.attributes. Other users of rdatasets
// may define further bits, taking values not used here.
#define DNS_RDATASETATTR_QUESTION 0x00000001U      // class and type only, no records
#define DNS_RDATASETATTR_RENDERED 0x00000002U      // already written to the message being built
#define DNS_RDATASETATTR_CACHE 0x00000008U         // resolver: store this rdataset
#define DNS_RDATASETATTR_ANSWER 0x00000010U        // resolver: the answer
#define DNS_RDATASETATTR_ANSWERSIG 0x00000020U     // resolver: the answer's signatures
#define DNS_RDATASETATTR_EXTERNAL 0x00000040U      // resolver: outside the fetch's domain
#define DNS_RDATASETATTR_NCACHE 0x00000080U        // resolver: part of a negative answer
#define DNS_RDATASETATTR_CHAINING 0x00000100U      // resolver: a followed CNAME or DNAME
#define DNS_RDATASETATTR_TTLADJUSTED 0x00000200U   // gathered records had different TTLs
#define DNS_RDATASETATTR_FIXEDORDER 0x00000400U    // render in the order function's order
#define DNS_RDATASETATTR_RANDOMIZE 0x00000800U     // shuffle when rendered
#define DNS_RDATASETATTR_CHASE 0x00001000U         // resolver: additional data not yet marked
#define DNS_RDATASETATTR_NXDOMAIN 0x00002000U      // negative entry for a nonexistent name
#define DNS_RDATASETATTR_NOQNAME 0x00004000U       // a no-QNAME proof is attached
#define DNS_RDATASETATTR_CHECKNAMES 0x00008000U    // failed the name checks
#define DNS_RDATASETATTR_REQUIREDGLUE 0x00010000U  // glue that must be rendered
#define DNS_RDATASETATTR_LOADORDER 0x00020000U     // iterate in the order records were added
#define DNS_RDATASETATTR_RESIGN 0x00040000U        // `resign` holds a re-signing time
#define DNS_RDATASETATTR_CLOSEST 0x00080000U       // a closest-encloser proof is attached
#define DNS_RDATASETATTR_OPTOUT 0x00100000U        // lies in an NSEC3 opt-out span

// Option bits of the wire writers.
#define DNS_RDATASETTOWIRE_OMITDNSSEC 0x0001U  // negative-cache entries: leave DNSSEC types out

// `count` value meaning that no rotation start is set.
#define DNS_RDATASET_COUNT_UNSET 0xffffffffU

// The handle. Fields in this order; the private fields belong to the
// implementation named by `methods`.
struct dns_rdataset {
    uint32_t magic;                  // DNS_RDATASET_MAGIC while valid, 0 after invalidate
    dns_rdatasetmethods_t *methods;  // backing implementation; null while unassociated
    OMU_LINK(dns_rdataset_t) link;   // on a name's list of rdatasets
    dns_rdataclass_t rdclass;        // class
    dns_rdatatype_t type;            // type; 0 marks a negative-cache entry
    dns_ttl_t ttl;                   // TTL in seconds
    dns_trust_t trust;               // trust level (dns_trust_*)
    dns_rdatatype_t covers;          // covered type of SIG/RRSIG sets, else 0
    unsigned int attributes;         // DNS_RDATASETATTR_* bits
    uint32_t count;                  // cyclic rendering start; all ones: none set
    omu_stdtime_t resign;            // re-signing time, while RESIGN is set
    void *private1;                  // the implementation's
    void *private2;
    void *private3;
    unsigned int privateuint4;
    void *private5;
    void *private6;
    void *private7;  // read only while CLOSEST is set
};

// The table of operations an implementation supplies. An empty slot means
// what the generic operation below says.
struct dns_rdatasetmethods {
    // Releases what the handle holds in the backing store (called once).
    void (*disassociate)(dns_rdataset_t *rdataset);
    // Cursor to the first / next record: success or OMU_R_NOMORE.
    omu_result_t (*first)(dns_rdataset_t *rdataset);
    omu_result_t (*next)(dns_rdataset_t *rdataset);
    // Makes the initialised rdata refer to the record under the cursor.
    void (*current)(dns_rdataset_t *rdataset, dns_rdata_t *rdata);
    // Makes the unassociated target a second, independent handle.
    void (*clone)(dns_rdataset_t *source, dns_rdataset_t *target);
    // Number of records.
    unsigned int (*count)(dns_rdataset_t *rdataset);
    // The no-QNAME proof: attach from the rdatasets on `name`, or hand back.
    omu_result_t (*addnoqname)(dns_rdataset_t *rdataset, dns_name_t *name);
    omu_result_t (*getnoqname)(dns_rdataset_t *rdataset, dns_name_t *name, dns_rdataset_t *neg,
                               dns_rdataset_t *negsig);
    // The closest-encloser proof, likewise.
    omu_result_t (*addclosest)(dns_rdataset_t *rdataset, dns_name_t *name);
    omu_result_t (*getclosest)(dns_rdataset_t *rdataset, dns_name_t *name, dns_rdataset_t *neg,
                               dns_rdataset_t *negsig);
    // Cached additional-section data.
    omu_result_t (*getadditional)(dns_rdataset_t *rdataset, dns_rdatasetadditional_t type,
                                  dns_rdatatype_t qtype, dns_acache_t *acache, dns_zone_t **zonep,
                                  dns_db_t **dbp, dns_dbversion_t **versionp, dns_dbnode_t **nodep,
                                  dns_name_t *fname, dns_message_t *msg, omu_stdtime_t now);
    omu_result_t (*setadditional)(dns_rdataset_t *rdataset, dns_rdatasetadditional_t type,
                                  dns_rdatatype_t qtype, dns_acache_t *acache, dns_zone_t *zone,
                                  dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                                  dns_name_t *fname);
    omu_result_t (*putadditional)(dns_acache_t *acache, dns_rdataset_t *rdataset,
                                  dns_rdatasetadditional_t type, dns_rdatatype_t qtype);
    // Changes the trust of the stored data and of the handle.
    void (*settrust)(dns_rdataset_t *rdataset, dns_trust_t trust);
    // Marks the stored data expired.
    void (*expire)(dns_rdataset_t *rdataset);
};

// The key of a record for ordered rendering: smaller keys are written first.
typedef int (*dns_rdatasetorderfunc_t)(const dns_rdata_t *rdata, const void *arg);

// ---------------------------------------------------------------------------
// Life cycle. Every operation checks the magic; broken preconditions
// (unassociated where associated is required and the reverse, null
// pointers) are fatal.

// Makes `rdataset` valid and unassociated: magic set, no methods, link
// unlinked, class, type, TTL, trust, covers, attributes 0, count all ones,
// private1..private6 and resign cleared (private7 untouched).
void dns_rdataset_init(dns_rdataset_t *rdataset);

// Ends an unassociated rdataset (magic 0).
void dns_rdataset_invalidate(dns_rdataset_t *rdataset);

// Releases the backing store and returns the handle to the unassociated
// state (resign and private7 keep their values).
void dns_rdataset_disassociate(dns_rdataset_t *rdataset);

// True while the rdataset is associated.
omu_boolean_t dns_rdataset_isassociated(dns_rdataset_t *rdataset);

// Makes an unassociated rdataset a question entry of the class and type.
void dns_rdataset_makequestion(dns_rdataset_t *rdataset, dns_rdataclass_t rdclass,
                               dns_rdatatype_t type);

// Makes the valid, unassociated `target` a second handle on the records of
// the associated `source`.
void dns_rdataset_clone(dns_rdataset_t *source, dns_rdataset_t *target);

// ---------------------------------------------------------------------------
// Generic operations (the rdataset must be associated).

// Number of records. Fatal for a question entry.
unsigned int dns_rdataset_count(dns_rdataset_t *rdataset);

// Cursor operations: success or OMU_R_NOMORE.
[[nodiscard]] omu_result_t dns_rdataset_first(dns_rdataset_t *rdataset);
[[nodiscard]] omu_result_t dns_rdataset_next(dns_rdataset_t *rdataset);

// Makes the initialised `rdata` refer to the record under the cursor.
void dns_rdataset_current(dns_rdataset_t *rdataset, dns_rdata_t *rdata);

// The negative proofs. Results: success, OMU_R_NOTFOUND,
// OMU_R_NOTIMPLEMENTED when the implementation has none.
[[nodiscard]] omu_result_t dns_rdataset_addnoqname(dns_rdataset_t *rdataset, dns_name_t *name);
[[nodiscard]] omu_result_t dns_rdataset_getnoqname(dns_rdataset_t *rdataset, dns_name_t *name,
                                                   dns_rdataset_t *neg, dns_rdataset_t *negsig);
[[nodiscard]] omu_result_t dns_rdataset_addclosest(dns_rdataset_t *rdataset, dns_name_t *name);
[[nodiscard]] omu_result_t dns_rdataset_getclosest(dns_rdataset_t *rdataset, dns_name_t *name,
                                                   dns_rdataset_t *neg, dns_rdataset_t *negsig);

// Cached additional-section data. OMU_R_FAILURE without a cache or when
// the implementation keeps none; otherwise the implementation's result.
// getadditional requires *zonep (when zonep is given), *dbp, *versionp and
// *nodep null, and fname and msg given.
[[nodiscard]] omu_result_t dns_rdataset_getadditional(
    dns_rdataset_t *rdataset, dns_rdatasetadditional_t type, dns_rdatatype_t qtype,
    dns_acache_t *acache, dns_zone_t **zonep, dns_db_t **dbp, dns_dbversion_t **versionp,
    dns_dbnode_t **nodep, dns_name_t *fname, dns_message_t *msg, omu_stdtime_t now);
[[nodiscard]] omu_result_t dns_rdataset_setadditional(dns_rdataset_t *rdataset,
                                                      dns_rdatasetadditional_t type,
                                                      dns_rdatatype_t qtype, dns_acache_t *acache,
                                                      dns_zone_t *zone, dns_db_t *db,
                                                      dns_dbversion_t *version, dns_dbnode_t *node,
                                                      dns_name_t *fname);
[[nodiscard]] omu_result_t dns_rdataset_putadditional(dns_acache_t *acache,
                                                      dns_rdataset_t *rdataset,
                                                      dns_rdatasetadditional_t type,
                                                      dns_rdatatype_t qtype);

// Sets the trust (of the stored data too, when the implementation keeps it).
void dns_rdataset_settrust(dns_rdataset_t *rdataset, dns_trust_t trust);

// Marks the stored data expired (nothing for implementations without).
void dns_rdataset_expire(dns_rdataset_t *rdataset);

// Calls `add` for every name in the records that deserves additional
// data. Fatal for a question entry. Results: success, OMU_R_NOMORE for an
// empty rdataset, the first failure of the iteration or the callback.
[[nodiscard]] omu_result_t dns_rdataset_additionaldata(dns_rdataset_t *rdataset,
                                                       dns_additionaldatafunc_t add, void *arg);

// ---------------------------------------------------------------------------
// Wire form. Each record goes out as owner (compressed), type, class, TTL,
// rdata length and rdata; a question entry as owner, type and class.
// `cctx` must carry a memory context; `order` and `order_arg` are both
// given or both null. The cursor of the rdataset is moved.
//
// Without an order function the records go out in cyclic order (rotated by
// the `count` field, random when it is all ones) unless the RANDOMIZE
// attribute asks for a shuffle; FIXEDORDER with an order function sorts by
// the function's keys; sets of one record and RRSIG sets keep their own
// order. On success *countp grows by the number of records written (1 for
// a question entry). A negative-cache entry (type 0) is written by
// dns_ncache_towire, with OMITDNSSEC passed on. Results: success;
// OMU_R_NOSPACE when a record does not fit; the name and rdata writers'
// and the iteration's failures. On any failure the target and the
// compression table are as before the call and *countp is 0. An
// implementation whose iteration disagrees with its count is a fatal
// error, caught before any record could be written past the count.

[[nodiscard]] omu_result_t dns_rdataset_towire(dns_rdataset_t *rdataset,
                                               const dns_name_t *owner_name, dns_compress_t *cctx,
                                               omu_buffer_t *target, unsigned int options,
                                               unsigned int *countp);

// As dns_rdataset_towire, ordering by `order` when given.
[[nodiscard]] omu_result_t dns_rdataset_towiresorted(dns_rdataset_t *rdataset,
                                                     const dns_name_t *owner_name,
                                                     dns_compress_t *cctx, omu_buffer_t *target,
                                                     dns_rdatasetorderfunc_t order,
                                                     const void *order_arg, unsigned int options,
                                                     unsigned int *countp);

// As dns_rdataset_towiresorted, except that when the records do not all
// fit the complete ones written stay, are added to *countp, and the result
// is OMU_R_NOSPACE. `state` is reserved and must be null.
[[nodiscard]] omu_result_t dns_rdataset_towirepartial(dns_rdataset_t *rdataset,
                                                      const dns_name_t *owner_name,
                                                      dns_compress_t *cctx, omu_buffer_t *target,
                                                      dns_rdatasetorderfunc_t order,
                                                      const void *order_arg, unsigned int options,
                                                      unsigned int *countp, void **state);
