// Changes made to an open version one tuple at a time and recorded in a
// minimal difference, and the SOA serial raised by one through them.
#include <dns/diff.h>
#include <dns/journal.h>
#include <dns/soa.h>
#include <omu/assertions.h>
#include <omu/util.h>

// Applies single changes to an open database version and records each in a diff, so that both stay
// in step. A tuple is first applied through a temporary diff and only on success merged into the
// lasting one, where it may cancel an opposite change. The tuple is consumed either way and the
// caller's pointer ends up null.
omu_result_t do_one_tuple(dns_difftuple_t **tuple, dns_db_t *db, dns_dbversion_t *ver,
                          dns_diff_t *diff) {
    dns_diff_t temp;
    dns_diff_init(diff->mctx, &temp);
    temp.resign = diff->resign;
    OMU_LIST_APPEND(temp.tuples, *tuple, link);
    omu_result_t result = dns_diff_apply(&temp, db, ver);
    // The tuple has only one link, so it must leave the temporary list before it can join `diff`.
    OMU_LIST_UNLINK(temp.tuples, *tuple, link);
    INSIST(OMU_LIST_EMPTY(temp.tuples));
    if (result != OMU_R_SUCCESS) {
        dns_difftuple_free(tuple);
        return result;
    }
    dns_diff_appendminimal(diff, tuple);
    return OMU_R_SUCCESS;
}

omu_result_t update_one_rr(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff, dns_diffop_t op,
                           const dns_name_t *name, dns_ttl_t ttl, const dns_rdata_t *rdata) {
    dns_difftuple_t *tuple = nullptr;
    omu_result_t result = dns_difftuple_create(diff->mctx, op, name, ttl, rdata, &tuple);
    if (result != OMU_R_SUCCESS) return result;
    return do_one_tuple(&tuple, db, ver, diff);
}

// The old SOA is removed before the new one is added. Serial 4294967295 plus one wraps to 0 and
// becomes 1. If the addition fails, the deletion remains in both version and diff.
omu_result_t increment_soa_serial(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff,
                                  omu_mem_t *mctx) {
    dns_difftuple_t *deltuple = nullptr;
    dns_difftuple_t *addtuple = nullptr;
    omu_result_t result = dns_db_createsoatuple(db, ver, mctx, DNS_DIFFOP_DEL, &deltuple);
    if (result == OMU_R_SUCCESS) result = dns_difftuple_copy(deltuple, &addtuple);
    if (result == OMU_R_SUCCESS) {
        addtuple->op = DNS_DIFFOP_ADD;
        omu_uint32_t serial = dns_soa_getserial(&addtuple->rdata) + 1;
        if (serial == 0) serial = 1;  // 0 is never used as a serial
        dns_soa_setserial(serial, &addtuple->rdata);
        result = do_one_tuple(&deltuple, db, ver, diff);
        if (result == OMU_R_SUCCESS) result = do_one_tuple(&addtuple, db, ver, diff);
    }
    // Tuples already passed to do_one_tuple are null here, so this frees only those never handed
    // over.
    if (addtuple != nullptr) dns_difftuple_free(&addtuple);
    if (deltuple != nullptr) dns_difftuple_free(&deltuple);
    return result;
}
