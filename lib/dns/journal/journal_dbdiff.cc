// Database differencing: two versions of a zone walked name by name in one
// ordered pass, the records of names present in both compared, and the
// difference written to the journal as one transaction.
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/log.h>

#include "journal/journal_p.h"

using namespace jnl;

namespace {

// Higher type first; equal types by canonical record order.
int rdata_order(const void *av, const void *bv) {
    // The arguments point at tuple pointers, not at tuples, which is why dns_diff_subtract passes
    // &p[0] and &p[1]. Sorting and merging must share this one order, or equal records would not
    // meet at the heads of the two lists.
    const dns_difftuple_t *a = *static_cast<const dns_difftuple_t *const *>(av);
    const dns_difftuple_t *b = *static_cast<const dns_difftuple_t *const *>(bv);
    // Types are 16 bits wide, so the subtraction cannot overflow an int. With type 15 in a and
    // type 1 in b, r is 1 - 15 = -14 and a comes first.
    int r = int(b->rdata.type) - int(a->rdata.type);
    if (r != 0) return r;
    return dns_rdata_compare(&a->rdata, &b->rdata);
}

// Turns each record at the iterator's current name into a tuple marked with op and stores the name
// in `name`. On failure diff may hold part of the name's records; the caller has to clear it.
omu_result_t get_name_diff(dns_db_t *db, dns_dbversion_t *ver, omu_stdtime_t now,
                           dns_dbiterator_t *dbit, dns_name_t *name, dns_diffop_t op,
                           dns_diff_t *diff) {
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_dbiterator_current(dbit, &node, name);
    // A change of origin is only a notice: node and name have been filled in as on success.
    if (result == DNS_R_NEWORIGIN) result = OMU_R_SUCCESS;
    if (result != OMU_R_SUCCESS) return result;
    dns_rdatasetiter_t *rdsiter = nullptr;
    result = dns_db_allrdatasets(db, node, ver, now, &rdsiter);
    if (result != OMU_R_SUCCESS) {
        dns_db_detachnode(db, &node);
        return result;
    }
    for (result = dns_rdatasetiter_first(rdsiter); result == OMU_R_SUCCESS;
         result = dns_rdatasetiter_next(rdsiter)) {
        dns_rdataset_t rdataset;
        dns_rdataset_init(&rdataset);
        dns_rdatasetiter_current(rdsiter, &rdataset);
        for (result = dns_rdataset_first(&rdataset); result == OMU_R_SUCCESS;
             result = dns_rdataset_next(&rdataset)) {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdataset_current(&rdataset, &rdata);
            dns_difftuple_t *tuple = nullptr;
            result = dns_difftuple_create(diff->mctx, op, name, rdataset.ttl, &rdata, &tuple);
            if (result != OMU_R_SUCCESS) break;
            // The list owns the tuple from here on, so clearing diff frees it.
            dns_diff_append(diff, &tuple);
        }
        // Released before result is looked at, so that a failed tuple creation lets go of the
        // rdataset too.
        dns_rdataset_disassociate(&rdataset);
        // The inner loop's regular end is OMU_R_NOMORE. Anything else is an error that has to
        // leave the outer loop as well, before its next step overwrites result.
        if (result != OMU_R_NOMORE) break;
    }
    if (result == OMU_R_NOMORE) result = OMU_R_SUCCESS;
    dns_rdatasetiter_destroy(&rdsiter);
    dns_db_detachnode(db, &node);
    return result;
}

// Relinks the tuples in their order without copying, so it cannot fail. `from` ends up empty and
// ready for the side's next name.
void move_all(dns_diff_t *from, dns_diff_t *to) {
    dns_difftuple_t *t;
    while ((t = OMU_LIST_HEAD(from->tuples)) != nullptr) {
        OMU_LIST_UNLINK(from->tuples, t, link);
        OMU_LIST_APPEND(to->tuples, t, link);
    }
}

}  // namespace

// Merges the two lists of one name into r: equal records with equal TTLs
// cancel, everything else moves across.
static omu_result_t dns_diff_subtract(dns_diff_t diff[2], dns_diff_t *r) {
    // The merge below compares only the two heads, which works only on sorted lists. If a sort
    // fails, the tuples stay in diff[] for the caller to clear.
    omu_result_t result = dns_diff_sort(&diff[0], rdata_order);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_diff_sort(&diff[1], rdata_order);
    if (result != OMU_R_SUCCESS) return result;
    for (;;) {
        dns_difftuple_t *p[2] = {OMU_LIST_HEAD(diff[0].tuples), OMU_LIST_HEAD(diff[1].tuples)};
        if (p[0] == nullptr && p[1] == nullptr) break;
        for (int i = 0; i < 2; i++) {
            // One list has run out, so the other's head has no partner left. Both being empty was
            // ruled out above, so p[i] is not null here. The goto leaves the inner loop to fetch
            // fresh heads.
            if (p[!i] == nullptr) {
                OMU_LIST_UNLINK(diff[i].tuples, p[i], link);
                OMU_LIST_APPEND(r->tuples, p[i], link);
                goto next;
            }
        }
        {
            int t = rdata_order(&p[0], &p[1]);
            // The head of list 0 sorts before everything left in list 1, so no equal record can
            // follow there and it is a real difference. The next branch is the mirror image.
            if (t < 0) {
                OMU_LIST_UNLINK(diff[0].tuples, p[0], link);
                OMU_LIST_APPEND(r->tuples, p[0], link);
            } else if (t > 0) {
                OMU_LIST_UNLINK(diff[1].tuples, p[1], link);
                OMU_LIST_APPEND(r->tuples, p[1], link);
            } else {
                OMU_LIST_UNLINK(diff[0].tuples, p[0], link);
                OMU_LIST_UNLINK(diff[1].tuples, p[1], link);
                // The same data with another TTL is still a change. With 300 on side 0 and 600 on
                // side 1, r receives the addition with 300 and the deletion with 600.
                if (p[0]->ttl != p[1]->ttl) {
                    OMU_LIST_APPEND(r->tuples, p[0], link);
                    OMU_LIST_APPEND(r->tuples, p[1], link);
                } else {
                    // Both tuples were unlinked above and belong to no list, so no later clear
                    // would free them.
                    dns_difftuple_free(&p[0]);
                    dns_difftuple_free(&p[1]);
                }
            }
        }
    next:;
    }
    return OMU_R_SUCCESS;
}

// Appends to resultdiff what turns dbb's version into dba's, for the names that `options` selects.
// Both iterators must deliver names in dns_name_compare order. After a failure resultdiff may be
// partly filled and is fit only for clearing.
static omu_result_t diff_namespace(omu_mem_t *mctx, dns_db_t *dba, dns_dbversion_t *dbvera,
                                   dns_db_t *dbb, dns_dbversion_t *dbverb, unsigned int options,
                                   dns_diff_t *resultdiff) {
    struct side {
        dns_db_t *db;
        dns_dbversion_t *ver;
        dns_dbiterator_t *it = nullptr;
        // Outcome of the last iterator move, kept apart from `result` so that the end of one side
        // does not stop the other.
        omu_result_t res = OMU_R_SUCCESS;
        // True while fixname and diff hold a name that was read but not yet merged; such a side
        // must not be refilled.
        bool pending = false;
        dns_fixedname_t fixname;
        dns_diff_t diff;
        dns_diffop_t op;
    } s[2];
    s[0].db = dba;
    s[0].ver = dbvera;
    // Side 0 is the new state: what only it has was added, and what only side 1 has was deleted.
    s[0].op = DNS_DIFFOP_ADD;
    s[1].db = dbb;
    s[1].ver = dbverb;
    s[1].op = DNS_DIFFOP_DEL;

    omu_result_t result = dns_db_createiterator(dba, options, &s[0].it);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_db_createiterator(dbb, options, &s[1].it);
    if (result != OMU_R_SUCCESS) {
        // The cleanup label cannot be used yet, because it clears both diffs and they are first
        // initialized below.
        dns_dbiterator_destroy(&s[0].it);
        return result;
    }
    for (auto &x : s) {
        dns_fixedname_init(&x.fixname);
        dns_diff_init(mctx, &x.diff);
        x.res = dns_dbiterator_first(x.it);
    }

    for (;;) {
        for (auto &x : s) {
            // Only a side whose name was used up reads on; the other keeps its name for the next
            // comparison.
            if (!x.pending && x.res == OMU_R_SUCCESS) {
                result = get_name_diff(x.db, x.ver, 0, x.it, dns_fixedname_name(&x.fixname), x.op,
                                       &x.diff);
                if (result != OMU_R_SUCCESS) goto cleanup;
                // Moves on at once. An end or error here leaves the name just read intact and is
                // judged after the loop.
                x.res = dns_dbiterator_next(x.it);
                x.pending = true;
            }
        }
        if (!s[0].pending && !s[1].pending) break;
        if (s[0].pending != s[1].pending) {
            side &x = s[0].pending ? s[0] : s[1];
            move_all(&x.diff, resultdiff);
            x.pending = false;
            continue;
        }
        int t =
            dns_name_compare(dns_fixedname_name(&s[0].fixname), dns_fixedname_name(&s[1].fixname));
        // Side 0's name comes first, so side 1 cannot have it. With a.example and mail.example on
        // side 0 and only mail.example on side 1, the first round moves a.example whole, and the
        // second finds equal names and compares their records.
        if (t < 0) {
            move_all(&s[0].diff, resultdiff);
            s[0].pending = false;
        } else if (t > 0) {
            move_all(&s[1].diff, resultdiff);
            s[1].pending = false;
        } else {
            dns_diff_t pair[2] = {s[0].diff, s[1].diff};
            // The copies in pair now own the tuples. Without emptying the originals, cleanup would
            // free the same tuples again.
            OMU_LIST_INIT(s[0].diff.tuples);
            OMU_LIST_INIT(s[1].diff.tuples);
            result = dns_diff_subtract(pair, resultdiff);
            dns_diff_clear(&pair[0]);
            dns_diff_clear(&pair[1]);
            if (result != OMU_R_SUCCESS) goto cleanup;
            s[0].pending = s[1].pending = false;
        }
    }
    // Inside the loop an iterator that failed looks like one that ended, and the other side's
    // remaining names were taken as differences. Returning its error here keeps that false result
    // from being journaled.
    if (s[0].res != OMU_R_NOMORE)
        result = s[0].res;
    else if (s[1].res != OMU_R_NOMORE)
        result = s[1].res;
    else
        result = OMU_R_SUCCESS;

cleanup:
    // Success falls through to here with empty diffs; after an error they may still hold names
    // that were read but not merged.
    for (auto &x : s) {
        dns_diff_clear(&x.diff);
        dns_dbiterator_destroy(&x.it);
    }
    return result;
}

// dba is the new version and dbb the old one. Success also covers the case of no differences,
// where nothing is written.
omu_result_t dns_db_diff(omu_mem_t *mctx, dns_db_t *dba, dns_dbversion_t *dbvera, dns_db_t *dbb,
                         dns_dbversion_t *dbverb, const char *journal_filename) {
    dns_journal_t *journal = nullptr;
    omu_result_t result = dns_journal_open(mctx, journal_filename, true, &journal);
    if (result != OMU_R_SUCCESS) return result;
    dns_diff_t resultdiff;
    dns_diff_init(mctx, &resultdiff);

    // NSEC3 names are walked separately from the others, but both passes collect into one diff so
    // that the journal receives a single transaction.
    result = diff_namespace(mctx, dba, dbvera, dbb, dbverb, DNS_DB_NONSEC3, &resultdiff);
    if (result == OMU_R_SUCCESS)
        result = diff_namespace(mctx, dba, dbvera, dbb, dbverb, DNS_DB_NSEC3ONLY, &resultdiff);
    if (result == OMU_R_SUCCESS) {
        if (OMU_LIST_EMPTY(resultdiff.tuples)) {
            jlog(OMU_LOG_DEBUG(3), "no changes");
        } else {
            unsigned int n_soa = 0;
            // An unchanged SOA cancelled out in dns_diff_subtract, so a count of zero means both
            // versions hold the same one. A changed SOA leaves two tuples, the addition and the
            // deletion.
            for (dns_difftuple_t *t = OMU_LIST_HEAD(resultdiff.tuples); t != nullptr;
                 t = OMU_LIST_NEXT(t, link))
                if (t->rdata.type == dns_rdatatype_soa) n_soa++;
            if (n_soa == 0) {
                // Records changed but the SOA did not: a transaction
                // without SOAs cannot be journaled, and incremental
                // transfers could never deliver it. Tell the caller, who
                // reports that the serial was not increased.
                jlog(OMU_LOG_ERROR, "%s: zone data changed but the SOA did not; nothing journaled",
                     journal_filename);
                result = DNS_R_BADZONE;
            } else {
                result = dns_journal_write_transaction(journal, &resultdiff);
            }
        }
    }
    dns_diff_clear(&resultdiff);
    dns_journal_destroy(&journal);
    return result;
}
