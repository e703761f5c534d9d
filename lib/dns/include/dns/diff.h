// Difference lists: ordered lists of record additions and deletions, the
// unit in which every change of zone data travels. Tuples, the cancelling
// append, sorting, applying a difference to a database version, handing it
// to a loader's add function, and printing it as text.
#pragma once

#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/types.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/types.h>
#include <omu/util.h>

#include <cstdio>

inline constexpr uint32_t DNS_DIFFTUPLE_MAGIC = OMU_MAGIC('D', 'I', 'F', 'T');
#define DNS_DIFFTUPLE_VALID(t) OMU_MAGIC_VALID(t, DNS_DIFFTUPLE_MAGIC)
inline constexpr uint32_t DNS_DIFF_MAGIC = OMU_MAGIC('D', 'I', 'F', 'F');
#define DNS_DIFF_VALID(d) OMU_MAGIC_VALID(d, DNS_DIFF_MAGIC)

// What a tuple asks for. Value 3 is not used.
typedef enum {
    DNS_DIFFOP_ADD = 0,        // "add": add the record
    DNS_DIFFOP_DEL = 1,        // "del": delete the record
    DNS_DIFFOP_EXISTS = 2,     // "exists": prerequisite only; never applied or loaded
    DNS_DIFFOP_ADDRESIGN = 4,  // "add re-sign": add an RRSIG and recompute re-signing time
    DNS_DIFFOP_DELRESIGN = 5,  // "del re-sign": delete an RRSIG and recompute re-signing time
} dns_diffop_t;

typedef struct dns_difftuple dns_difftuple_t;

// One change. A tuple is a single allocation: this record, the owner
// name's wire bytes, then the record data; nothing refers to the caller's
// name or rdata after creation.
struct dns_difftuple {
    unsigned int magic;              // DNS_DIFFTUPLE_MAGIC while valid, 0 after free
    omu_mem_t *mctx;                 // the context the tuple came from (not attached)
    dns_diffop_t op;                 // what to do
    dns_name_t name;                 // owner; bytes inside the tuple's allocation
    dns_ttl_t ttl;                   // TTL of the record
    dns_rdata_t rdata;               // record; bytes inside the tuple's allocation. Its
                                     // link is free for apply and load, which thread the
                                     // rdatas into a temporary rdatalist
    OMU_LINK(dns_difftuple_t) link;  // place in the owning difference
};

// A difference: owns its tuples.
typedef struct dns_diff {
    unsigned int magic;                // DNS_DIFF_MAGIC
    omu_mem_t *mctx;                   // for the temporary arrays of sort and print
    omu_uint32_t resign;               // seconds subtracted from RRSIG expiry times when
                                       // re-signing times are computed (apply)
    OMU_LIST(dns_difftuple_t) tuples;  // in order of appending
} dns_diff_t;

// Comparison for dns_diff_sort: receives pointers to two tuple pointers.
typedef int dns_diff_compare_func(const void *, const void *);

// Makes a tuple (copies of name and rdata) in *tp, which must be null.
// Results: success, OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t dns_difftuple_create(omu_mem_t *mctx, dns_diffop_t op,
                                                const dns_name_t *name, dns_ttl_t ttl,
                                                const dns_rdata_t *rdata, dns_difftuple_t **tp);
// Frees the tuple (not on any list) and clears *tp.
void dns_difftuple_free(dns_difftuple_t **tp);
// A new tuple equal to orig in *copyp (null before). Results as create.
[[nodiscard]] omu_result_t dns_difftuple_copy(dns_difftuple_t *orig, dns_difftuple_t **copyp);

// An empty difference on mctx, resign 0.
void dns_diff_init(omu_mem_t *mctx, dns_diff_t *diff);
// Frees every tuple; the difference stays valid and empty.
void dns_diff_clear(dns_diff_t *diff);
// Appends *tuplep at the tail, taking ownership; *tuplep becomes null.
void dns_diff_append(dns_diff_t *diff, dns_difftuple_t **tuplep);
// Appends with cancellation: a tuple with an equal owner, record and TTL
// already in the list is removed; when the operations differ the new tuple
// is freed as well, when they are equal "unexpected non-minimal diff" is
// reported and the new tuple is appended. *tuplep becomes null.
void dns_diff_appendminimal(dns_diff_t *diff, dns_difftuple_t **tuplep);
// Reorders the tuples by compare (not stable).
// Results: success, OMU_R_NOMEMORY (the difference unchanged).
[[nodiscard]] omu_result_t dns_diff_sort(dns_diff_t *diff, dns_diff_compare_func *compare);

// Apply the difference to the writable version ver of db, one database call
// per run of adjacent tuples with equal owner, operation, class, type and
// covered type. apply logs "TTL differs" and "update with no effect"
// warnings, applysilently does not. Results: success (also when a run was
// "unchanged" or removed a whole rdataset), DNS_R_BADCLASS (a run whose
// class is not the database's), the node lookup's failure, or the
// database's failure (e.g. DNS_R_NOTEXACT). Runs applied before a failure
// stay in the version.
[[nodiscard]] omu_result_t dns_diff_apply(dns_diff_t *diff, dns_db_t *db, dns_dbversion_t *ver);
[[nodiscard]] omu_result_t dns_diff_applysilently(dns_diff_t *diff, dns_db_t *db,
                                                  dns_dbversion_t *ver);

// One change at a time to an open version, recorded as it is made: what
// dynamic update, key maintenance, signing and chain upkeep share
// (diff_change.cc). The plain names are the ones those callers know.
//
// do_one_tuple applies *tuple alone (with diff's resign interval) and
// moves it into diff with dns_diff_appendminimal, so that a change undoing
// an earlier one cancels it; on failure the tuple is freed. *tuple is
// consumed and cleared in every case. Results: success or the failure of
// dns_diff_apply.
[[nodiscard]] omu_result_t do_one_tuple(dns_difftuple_t **tuple, dns_db_t *db, dns_dbversion_t *ver,
                                        dns_diff_t *diff);
// A tuple of op, name, ttl and rdata (on diff's memory context) through
// do_one_tuple. Results: as do_one_tuple, or OMU_R_NOMEMORY.
[[nodiscard]] omu_result_t update_one_rr(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff,
                                         dns_diffop_t op, const dns_name_t *name, dns_ttl_t ttl,
                                         const dns_rdata_t *rdata);
// Replaces the version's SOA by one whose serial is one higher (0 is
// skipped): the deletion, then the addition, through do_one_tuple.
// Results: success, the SOA lookup's failure, OMU_R_NOMEMORY, or the
// first failure of do_one_tuple.
[[nodiscard]] omu_result_t increment_soa_serial(dns_db_t *db, dns_dbversion_t *ver,
                                                dns_diff_t *diff, omu_mem_t *mctx);

// Hands the difference, one rdataset per run, to addfunc(add_private,
// owner, rdataset). Every tuple must be an addition (fatal otherwise).
// Results: success ("unchanged" and "NXRRSET" answers are passed over) or
// addfunc's first other failure.
[[nodiscard]] omu_result_t dns_diff_load(dns_diff_t *diff, dns_addrdatasetfunc_t addfunc,
                                         void *add_private);

// Writes "<op> <record in the debug style>" per tuple to file, or logs
// each line at debug level 7 when file is null.
// Results: success, OMU_R_NOMEMORY, OMU_R_UNEXPECTED, a renderer failure.
[[nodiscard]] omu_result_t dns_diff_print(dns_diff_t *diff, FILE *file);
