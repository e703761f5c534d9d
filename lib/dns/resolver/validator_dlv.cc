// Lookaside validation: when plain DNSSEC ends in "insecure", the closest
// DLV record under the view's lookaside domain is sought, validated, and
// used as the secure entry point of a restarted validation.
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/validator.h>
#include <dns/view.h>
#include <omu/assertions.h>
#include <omu/log.h>
#include <omu/util.h>

#include "resolver/validator_p.h"

// Runs the search as a chain of asynchronous steps on one validator. val__startfinddlvsep sets how
// far up the tree the search may go and calls finddlvsep, which tries one candidate after another
// and returns DNS_R_WAIT when it had to start a fetch or a child validation; dlvfetched and
// dlvvalidated carry on from there. val->dlvsep holds the current candidate across these waits,
// and val->dlv with havedlvsep the accepted set. Once a usable record is kept the validation
// starts again, and val__dlv_validatezonekey checks the key set against that record's digests.
static void dlvfetched(omu_task_t *task, omu_event_t *event);
static void dlvvalidated(omu_task_t *task, omu_event_t *event);

// One usable record is enough: it must parse, have an algorithm supported for the event name and a
// digest type of 1 or 2. Unusable records are passed over instead of failing the set, so a set
// with nothing usable gives false, and the callers then settle for an insecure answer.
static bool dlv_algorithm_supported(dns_validator_t *val) {
    for (omu_result_t r = dns_rdataset_first(&val->dlv); r == OMU_R_SUCCESS;
         r = dns_rdataset_next(&val->dlv)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&val->dlv, &rdata);
        dns_rdata_dlv_t dlv;
        if (dns_rdata_tostruct(&rdata, &dlv, nullptr) != OMU_R_SUCCESS) continue;
        if (!val__alg_supported(val, val->event->name, dlv.algorithm)) continue;
        if (dlv.digest_type != 1 && dlv.digest_type != 2) continue;
        return true;
    }
    return false;
}

// Keeps a clone because val->frdataset is filled again by later lookups. A set kept earlier is
// released first; havedlvsep tells whether there is one.
static void keep_dlv(dns_validator_t *val) {
    if (val->havedlvsep) val__disassociate(&val->dlv);
    dns_rdataset_clone(&val->frdataset, &val->dlv);
    val->havedlvsep = true;
}

// Gives OMU_R_SUCCESS with the record in val->dlv, DNS_R_WAIT when a callback will carry on,
// OMU_R_NOTFOUND when the candidates run out, or an error. With resume set, the name in
// val->dlvsep has just been answered negatively, so the search goes on from its parent.
static omu_result_t finddlvsep(dns_validator_t *val, omu_boolean_t resume) {
    dns_name_t *dlvsep = dns_fixedname_name(&val->dlvsep);
    INSIST(val->view->dlv != nullptr);
    if (!resume) {
        // The lookaside domain cannot vouch for names inside itself: the search for their DLV
        // record would lead back into the same domain.
        if (dns_name_issubdomain(val->event->name, val->view->dlv)) {
            char namebuf[DNS_NAME_FORMATSIZE];
            dns_name_format(val->event->name, namebuf, sizeof(namebuf));
            val__log(val, OMU_LOG_WARNING, "must be secure failure, %s is under DLV (finddlvsep)",
                     namebuf);
            return DNS_R_MUSTBESECURE;
        }
        dlvsep = dns_fixedname_initname(&val->dlvsep);
        RUNTIME_CHECK(dns_name_copy(val->event->name, dlvsep, nullptr) == OMU_R_SUCCESS);
        // A DS set belongs to the parent side of a zone cut, so the search starts one label up:
        // for the DS of sub.example. the first candidate is example.
        if (val->event->type == dns_rdatatype_ds) {
            unsigned int labels = dns_name_countlabels(dlvsep);
            if (labels <= 1) return OMU_R_NOTFOUND;
            dns_name_getlabelsequence(dlvsep, 1, labels - 1, dlvsep);
        }
    } else {
        unsigned int labels = dns_name_countlabels(dlvsep);
        if (labels <= 1) return OMU_R_NOTFOUND;
        dns_name_getlabelsequence(dlvsep, 1, labels - 1, dlvsep);
    }
    dns_fixedname_t flookup;
    dns_name_t *lookup = dns_fixedname_initname(&flookup);
    for (;;) {
        unsigned int labels = dns_name_countlabels(dlvsep);
        if (labels == 0) return OMU_R_NOTFOUND;
        dns_name_t noroot;
        dns_name_init(&noroot, nullptr);
        // The root label has to go before the names are joined. For the candidate "." nothing is
        // left, and the name looked up is the lookaside domain itself.
        dns_name_getlabelsequence(dlvsep, 0, labels - 1, &noroot);
        omu_result_t result = dns_name_concatenate(&noroot, val->view->dlv, lookup, nullptr);
        // A domain name holds at most 255 octets. A 250-octet candidate joined to the 13 octets of
        // dlv.example. would need 249 + 13 = 262, so leading labels are dropped until the joined
        // name fits.
        if (result == OMU_R_NOSPACE) {
            if (labels <= 1) return OMU_R_NOTFOUND;
            dns_name_getlabelsequence(dlvsep, 1, labels - 1, dlvsep);
            continue;
        }
        if (result != OMU_R_SUCCESS) {
            val__log(val, OMU_LOG_DEBUG(2), "DLV concatenate failed");
            return DNS_R_NOVALIDSIG;
        }
        break;
    }
    unsigned int bound = dns_name_countlabels(val->view->dlv) + val->dlvlabels;
    while (dns_name_countlabels(lookup) >= bound) {
        char namebuf[DNS_NAME_FORMATSIZE];
        dns_name_format(lookup, namebuf, sizeof(namebuf));
        val__log(val, OMU_LOG_DEBUG(3), "looking for DLV %s", namebuf);
        omu_result_t result = val__view_find(val, lookup, dns_rdatatype_dlv);
        if (result == OMU_R_SUCCESS) {
            dns_trust_t trust = val->frdataset.trust;
            if ((trust == dns_trust_pending_answer || trust == dns_trust_pending_additional) &&
                dns_rdataset_isassociated(&val->fsigrdataset)) {
                // lookup lives on this function's stack, but the child reports back after the
                // return, so the name is handed over in val->fname.
                dns_name_t *fname = dns_fixedname_initname(&val->fname);
                RUNTIME_CHECK(dns_name_copy(lookup, fname, nullptr) == OMU_R_SUCCESS);
                result = val__create_validator(val, fname, dns_rdatatype_dlv, &val->frdataset,
                                               &val->fsigrdataset, dlvvalidated, "finddlvsep");
                if (result != OMU_R_SUCCESS) return result;
                return DNS_R_WAIT;
            }
            if (trust < dns_trust_secure) {
                val__log(val, OMU_LOG_DEBUG(3), "DLV not validated");
                return DNS_R_NOVALIDSIG;
            }
            keep_dlv(val);
            return OMU_R_SUCCESS;
        } else if (result == OMU_R_NOTFOUND) {
            dns_name_t *fname = dns_fixedname_initname(&val->fname);
            RUNTIME_CHECK(dns_name_copy(lookup, fname, nullptr) == OMU_R_SUCCESS);
            result = val__create_fetch(val, fname, dns_rdatatype_dlv, dlvfetched, "finddlvsep");
            if (result != OMU_R_SUCCESS) return result;
            return DNS_R_WAIT;
        } else if (result == DNS_R_NXRRSET || result == DNS_R_NXDOMAIN ||
                   result == DNS_R_EMPTYNAME || result == DNS_R_NCACHENXRRSET ||
                   result == DNS_R_NCACHENXDOMAIN) {
            // Both names lose their first label together, so dlvsep still names the candidate
            // behind lookup when a callback resumes the search.
            unsigned int labels = dns_name_countlabels(dlvsep);
            if (labels <= 1) return OMU_R_NOTFOUND;
            dns_name_getlabelsequence(dlvsep, 1, labels - 1, dlvsep);
            unsigned int ll = dns_name_countlabels(lookup);
            dns_name_getlabelsequence(lookup, 1, ll - 1, lookup);
        } else {
            return result;
        }
    }
    return OMU_R_NOTFOUND;
}

omu_result_t val__startfinddlvsep(dns_validator_t *val, const dns_name_t *unsecure) {
    INSIST((val->attributes & VALATTR_DLV) == 0);
    val->attributes |= VALATTR_DLV;
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_name_format(unsecure, namebuf, sizeof(namebuf));
    val__log(val, OMU_LOG_DEBUG(3), "plain DNSSEC returns unsecure (%s): looking for DLV", namebuf);
    if (dns_name_issubdomain(val->event->name, val->view->dlv)) {
        val__log(val, OMU_LOG_WARNING, "must be secure failure,  %s is under DLV (startfinddlvsep)",
                 namebuf);
        return DNS_R_MUSTBESECURE;
    }
    unsigned int labels = dns_name_countlabels(unsecure);
    val->dlvlabels = labels > 0 ? labels - 1 : 0;
    omu_result_t result = finddlvsep(val, false);
    if (result == OMU_R_NOTFOUND) {
        val__log(val, OMU_LOG_DEBUG(3), "DLV not found");
        val__markanswer(val, "startfinddlvsep (1)");
        return OMU_R_SUCCESS;
    }
    if (result != OMU_R_SUCCESS) {
        val__log(val, OMU_LOG_DEBUG(3), "DLV lookup: %s", omu_result_totext(result));
        return result;
    }
    dns_name_format(dns_fixedname_name(&val->dlvsep), namebuf, sizeof(namebuf));
    if (dlv_algorithm_supported(val)) {
        val__log(val, OMU_LOG_DEBUG(3), "DLV %s found", namebuf);
        val__dlv_validator_start(val);
        return DNS_R_WAIT;
    }
    val__log(val, OMU_LOG_DEBUG(3), "DLV %s found with no supported algorithms", namebuf);
    val__markanswer(val, "startfinddlvsep (2)");
    val__done(val, OMU_R_SUCCESS);
    return OMU_R_SUCCESS;
}

omu_result_t val__dlv_validatezonekey(dns_validator_t *val) {
    val__log(val, OMU_LOG_DEBUG(3), "dlv_validatezonekey");
    omu_result_t result = val__keyset_by_digests(val, &val->dlv, true);
    if (result == OMU_R_SUCCESS) {
        val__marksecure(val->event);
        val__log(val, OMU_LOG_DEBUG(3), "marking as secure (dlv)");
        return OMU_R_SUCCESS;
    }
    // Nothing in the DLV set could be used, which is not a failed signature: the answer becomes
    // insecure, unless the validator demands a secure one. Any result other than these two is a
    // real mismatch and ends in DNS_R_NOVALIDSIG.
    if (result == OMU_R_NOTFOUND) {
        if (val->mustbesecure) {
            val__log(val, OMU_LOG_WARNING,
                     "must be secure failure,no supported algorithm/digest (dlv)");
            return DNS_R_MUSTBESECURE;
        }
        val__log(val, OMU_LOG_DEBUG(3), "no supported algorithm/digest (dlv)");
        val__markanswer(val, "dlv_validatezonekey (2)");
        return OMU_R_SUCCESS;
    }
    return DNS_R_NOVALIDSIG;
}

// After the found record: restart, or insecure when nothing in it is usable.
static omu_result_t found_dlv(dns_validator_t *val, const char *tag) {
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_name_format(dns_fixedname_name(&val->dlvsep), namebuf, sizeof(namebuf));
    if (dlv_algorithm_supported(val)) {
        val__log(val, OMU_LOG_DEBUG(3), "DLV %s found", namebuf);
        val__dlv_validator_start(val);
        return DNS_R_WAIT;
    }
    val__log(val, OMU_LOG_DEBUG(3), "DLV %s found with no supported algorithms", namebuf);
    val__markanswer(val, tag);
    return OMU_R_SUCCESS;
}

static void dlvfetched(omu_task_t *task, omu_event_t *event) {
    OMU_UNUSED(task);
    omu_result_t eresult;
    dns_validator_t *val = val__fetch_event_begin(event, &eresult, false);
    val__log(val, OMU_LOG_DEBUG(3), "in dlvfetched: %s", omu_result_totext(eresult));
    LOCK(&val->lock);
    omu_result_t result;
    if (eresult == OMU_R_SUCCESS) {
        keep_dlv(val);
        result = found_dlv(val, "dlvfetched (1)");
    } else if (eresult == DNS_R_NXRRSET || eresult == DNS_R_NXDOMAIN ||
               eresult == DNS_R_NCACHENXRRSET || eresult == DNS_R_NCACHENXDOMAIN) {
        // The fetched name has no DLV record. dlvsep still holds that candidate, so resuming moves
        // to its parent, which may end at once, find a set in the view or wait again.
        result = finddlvsep(val, true);
        if (result == OMU_R_SUCCESS) {
            result = found_dlv(val, "dlvfetched (2)");
        } else if (result == OMU_R_NOTFOUND) {
            val__log(val, OMU_LOG_DEBUG(3), "DLV not found");
            val__markanswer(val, "dlvfetched (3)");
            result = OMU_R_SUCCESS;
        } else {
            val__log(val, OMU_LOG_DEBUG(3), "DLV lookup: %s", omu_result_totext(result));
        }
    } else {
        val__log(val, OMU_LOG_DEBUG(3), "DLV lookup: %s", omu_result_totext(eresult));
        result = eresult;
    }
    // DNS_R_WAIT means a restarted validation or another lookup will deliver the outcome;
    // finishing here as well would report a result too early.
    if (result != DNS_R_WAIT) val__done(val, result);
    val__finish_handler(val);
}

static void dlvvalidated(omu_task_t *task, omu_event_t *event) {
    OMU_UNUSED(task);
    omu_result_t eresult;
    dns_validator_t *val = val__child_event_begin(event, &eresult, false);
    val__log(val, OMU_LOG_DEBUG(3), "in dlvvalidated");
    LOCK(&val->lock);
    omu_result_t result;
    if ((val->attributes & VALATTR_CANCELED) != 0) {
        result = OMU_R_CANCELED;
    } else if (eresult == OMU_R_SUCCESS) {
        val__log(val, OMU_LOG_DEBUG(3), "dlvset with trust %d", val->frdataset.trust);
        keep_dlv(val);
        result = found_dlv(val, "dlvvalidated");
    } else {
        val__expire_fetched(val, eresult);
        val__log(val, OMU_LOG_DEBUG(3), "dlvvalidated: got %s", omu_result_totext(eresult));
        // A DLV record that exists but fails validation ends the search. Trying a shorter
        // candidate instead would treat a bad record like an absent one.
        result = DNS_R_BROKENCHAIN;
    }
    if (result != DNS_R_WAIT) val__done(val, result);
    val__finish_handler(val);
}
