// The key and signature work that every background signing pass shares:
// the zone's key list, the signature window, which key signs which record
// set, replacing the signatures of one set, and the warning about offline
// DNSKEY signatures that approach expiry.
#include <dns/dnssec.h>
#include <dns/log.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dst/result.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/log.h>
#include <omu/random.h>
#include <omu/util.h>

#include <cstdio>
#include <cstring>

#include "zone/zone_sign_p.h"

namespace {

// Replaces the signatures of single record sets and decides which keys make them. A pass takes its
// database, version and keys from begin_signing_pass and its times from zone_sigwindow_init, then
// pairs del_sigs with add_sigs, through update_sigs for changed sets and through resign_soa at its
// close. Changes go to the open version and to the caller's diff together, so a failed pass has to
// drop both. The KSK/ZSK split comes from ksk_and_zsk, on which the key check and the signing both
// rest. The timer enters through zone_signing_duties, and set_key_expiry_warning plans its own
// next call there.
bool is_ksk(dst_key_t *key) {
    return (dst_key_flags(key) & DST_KEYFLAG_KSK) != 0;
}
bool is_revoked(dst_key_t *key) {
    return (dst_key_flags(key) & DST_KEYFLAG_REVOKE) != 0;
}

// libdns keeps NSEC3 records in a tree of their own, so a plain findnode would miss their hashed
// owner names. The false argument means that an absent name is reported and not created.
omu_result_t find_node(dns_db_t *db, dns_name_t *name, dns_rdatatype_t type, dns_dbnode_t **node) {
    if (type == dns_rdatatype_nsec3) return dns_db_findnsec3node(db, name, false, node);
    return dns_db_findnode(db, name, false, node);
}

// The record set of `type` at `name`, or with `sigs` the signatures of
// that set: OMU_R_NOTFOUND when the name or the set is absent.
omu_result_t find_set(dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name, dns_rdatatype_t type,
                      bool sigs, dns_rdataset_t *rdataset) {
    dns_dbnode_t *node = nullptr;
    omu_result_t result = find_node(db, name, type, &node);
    if (result != OMU_R_SUCCESS) return result;
    result =
        sigs ? dns_db_findrdataset(db, node, ver, dns_rdatatype_rrsig, type, 0, rdataset, nullptr)
             : dns_db_findrdataset(db, node, ver, type, 0, 0, rdataset, nullptr);
    // A bound rdataset keeps its own hold on the data, so the node can go now. Callers only have
    // to disassociate a set that was found.
    dns_db_detachnode(db, &node);
    return result;
}

}  // namespace

void zone_sigwindow_init(dns_zone_t *zone, zone_sigwindow *w) {
    // The zone clock, not the system's: the zone's timers and its
    // signatures then agree, and tests can move both together.
    omu_time_t t;
    zone_now(&t);
    w->now = omu_time_seconds(&t);
    // The hour of back-dating lets validators whose clocks run slow accept a fresh signature.
    w->inception = w->now - 3600;
    w->soaexpire = w->now + dns_zone_getsigvalidityinterval(zone);
    omu_uint32_t jitter;
    omu_random_get(&jitter);
    // The remainder is 0 to 3599, so that sets signed in different passes do not all expire
    // together. With now at 1000000 and a validity of 2592000, soaexpire is 3592000; a jitter of
    // 7300 takes off 100 and gives 3591900. One draw serves the whole pass.
    w->expire = w->soaexpire - jitter % 3600;
    w->stop = w->now + 5;
}

omu_result_t find_zone_keys(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver, omu_mem_t *mctx,
                            unsigned int maxkeys, dst_key_t **keys, unsigned int *nkeys) {
    const char *directory = dns_zone_getkeydirectory(zone);
    dns_dbnode_t *node = nullptr;
    *nkeys = 0;
    omu_result_t result = dns_db_findnode(db, dns_db_origin(db), false, &node);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_dnssec_findzonekeys2(db, ver, node, dns_db_origin(db), directory, mctx, maxkeys,
                                      keys, nkeys);
    // Finding no keys is not a failure here: the caller gets success with a count of 0 and has to
    // decide what that means.
    if (result == OMU_R_NOTFOUND) {
        *nkeys = 0;
        result = OMU_R_SUCCESS;
    }
    dns_db_detachnode(db, &node);
    return result;
}

// Resets the count as well, so a second call with the same arguments does nothing.
void free_zone_keys(dst_key_t **keys, unsigned int *nkeys) {
    for (unsigned int i = 0; i < *nkeys; i++) {
        if (keys[i] != nullptr) dst_key_free(&keys[i]);
    }
    *nkeys = 0;
}

// Counts unrevoked keys of key i's algorithm, key i itself filling one of the two roles. Given KSK
// 1 and ZSK 2 of algorithm 8 and KSK 3 of algorithm 13, the answer is true for 1 and 2 and false
// for 3, which therefore has to sign everything itself. Private halves are not looked at, so an
// offline KSK still counts. With check_ksk off the roles are ignored.
omu_boolean_t ksk_and_zsk(dst_key_t **keys, unsigned int nkeys, unsigned int i,
                          omu_boolean_t check_ksk) {
    if (!check_ksk || is_revoked(keys[i])) return false;
    bool have_ksk = is_ksk(keys[i]);
    bool have_nonksk = !have_ksk;
    for (unsigned int j = 0; j < nkeys && !(have_ksk && have_nonksk); j++) {
        if (j == i || dst_key_alg(keys[j]) != dst_key_alg(keys[i]) || is_revoked(keys[j])) {
            continue;
        }
        if (is_ksk(keys[j])) {
            have_ksk = true;
        } else {
            have_nonksk = true;
        }
    }
    return have_ksk && have_nonksk;
}

// Whether key i signs the ordinary (non-DNSKEY) record sets.
static bool signs_other_sets(dst_key_t **keys, unsigned int nkeys, unsigned int i,
                             omu_boolean_t check_ksk) {
    // In a full pair the KSK leaves ordinary sets to the ZSK; otherwise an unrevoked key signs
    // them whatever its KSK flag. The loop in add_sigs follows the same rule, so the two have to
    // change together.
    if (ksk_and_zsk(keys, nkeys, i, check_ksk)) return !is_ksk(keys[i]);
    return !is_revoked(keys[i]);
}

omu_result_t begin_signing_pass(dns_zone_t *zone, const char *caller, dns_db_t **dbp,
                                dns_dbversion_t **versionp, dst_key_t **keys, unsigned int *nkeys) {
    if (zone->update_disabled) return OMU_R_FAILURE;
    // The reference is taken under dblock so that zone->db cannot be swapped between the test and
    // the attach. From here on the pass works on *dbp, not on zone->db.
    LOCK(&zone->dblock);
    if (zone->db != nullptr) dns_db_attach(zone->db, dbp);
    UNLOCK(&zone->dblock);
    if (*dbp == nullptr) return DNS_R_NOTLOADED;
    omu_result_t result = dns_db_newversion(*dbp, versionp);
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_ERROR, "%s:dns_db_newversion -> %s\n", caller,
                     omu_result_totext(result));
        return result;
    }
    result = find_zone_keys(zone, *dbp, *versionp, zone->mctx, DNS_ZONE_MAXKEYS, keys, nkeys);
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_ERROR, "%s:find_zone_keys -> %s\n", caller,
                     omu_result_totext(result));
    }
    return result;
}

// Judges each algorithm once, by whether one of the keys that signs_other_sets picks has its
// private half. An offline KSK beside a ZSK is not picked, so it does not stop the zone. The loop
// runs on after a failure, which gives each failing algorithm its own log line.
omu_result_t check_signing_keys(dns_zone_t *zone, dst_key_t **keys, unsigned int nkeys,
                                omu_boolean_t check_ksk, const char *caller) {
    omu_result_t result = OMU_R_SUCCESS;
    bool seen[256] = {};
    for (unsigned int i = 0; i < nkeys; i++) {
        unsigned int alg = dst_key_alg(keys[i]) & 0xff;
        if (seen[alg]) continue;
        seen[alg] = true;
        bool wanted = false, able = false;
        // A key tag has at most five digits, six characters with its comma, so eight per key is
        // enough for a list of DNS_ZONE_MAXKEYS.
        char tags[DNS_ZONE_MAXKEYS * 8 + 1] = "";
        for (unsigned int j = 0; j < nkeys; j++) {
            if ((dst_key_alg(keys[j]) & 0xff) != alg) continue;
            if (!signs_other_sets(keys, nkeys, j, check_ksk)) continue;
            wanted = true;
            if (dst_key_isprivate(keys[j])) {
                able = true;
            } else {
                size_t len = strlen(tags);
                snprintf(tags + len, sizeof(tags) - len, "%s%u", len == 0 ? "" : ",",
                         static_cast<unsigned int>(dst_key_id(keys[j])));
            }
        }
        // wanted stays false when all keys of the algorithm are revoked: none of them signs
        // ordinary sets, so no private key is missed.
        if (wanted && !able) {
            dns_zone_log(zone, OMU_LOG_ERROR,
                         "%s: no private key for algorithm %u (key tags %s): zone not re-signed",
                         caller, alg, tags);
            result = DST_R_NOTPRIVATEKEY;
        }
    }
    return result;
}

// Adds one signature per eligible private key without looking for existing ones, so del_sigs has
// to run first or a key's signature could appear twice. An absent set, for instance one that the
// change has just deleted, is a success with nothing added.
omu_result_t add_sigs(dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name, dns_rdatatype_t type,
                      dns_diff_t *diff, dst_key_t **keys, unsigned int nkeys, omu_mem_t *mctx,
                      omu_stdtime_t inception, omu_stdtime_t expire, omu_boolean_t check_ksk,
                      omu_boolean_t keyset_kskonly) {
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    omu_result_t result = find_set(db, ver, name, type, false, &rdataset);
    if (result == OMU_R_NOTFOUND) return OMU_R_SUCCESS;
    if (result != OMU_R_SUCCESS) return result;

    unsigned char data[1024];
    omu_buffer_t buffer;
    for (unsigned int i = 0; i < nkeys; i++) {
        if (!dst_key_isprivate(keys[i])) continue;
        bool both = ksk_and_zsk(keys, nkeys, i, check_ksk);
        // In a KSK/ZSK pair the KSK signs only DNSKEY, while the ZSK signs the rest, and DNSKEY
        // too unless keyset_kskonly is set. Without a pair a key signs every type, except that a
        // revoked key signs only DNSKEY, where its own signature proves the revocation.
        if (both) {
            if (type == dns_rdatatype_dnskey) {
                if (!is_ksk(keys[i]) && keyset_kskonly) continue;
            } else if (is_ksk(keys[i])) {
                continue;
            }
        } else if (is_revoked(keys[i]) && type != dns_rdatatype_dnskey) {
            continue;
        }
        dns_rdata_t sig_rdata = DNS_RDATA_INIT;
        // sig_rdata refers to bytes in data, which the next key overwrites, so it is used only
        // within this turn of the loop.
        omu_buffer_init(&buffer, data, sizeof(data));
        result = dns_dnssec_sign(name, &rdataset, keys[i], &inception, &expire, mctx, &buffer,
                                 &sig_rdata);
        if (result != OMU_R_SUCCESS) break;
        result = update_one_rr(db, ver, diff, DNS_DIFFOP_ADDRESIGN, name, rdataset.ttl, &sig_rdata);
        if (result != OMU_R_SUCCESS) break;
    }
    dns_rdataset_disassociate(&rdataset);
    return result;
}

omu_result_t offline(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff, dns_name_t *name,
                     dns_ttl_t ttl, dns_rdata_t *rdata) {
    // A signature already marked is left alone, so repeated passes do not add the same change to
    // the diff again.
    if ((rdata->flags & DNS_RDATAFLAG_OFFLINE) != 0) return OMU_R_SUCCESS;
    // The mark is part of the stored record, so setting it takes a delete of the unmarked
    // signature and an add of the marked one.
    omu_result_t result = update_one_rr(db, ver, diff, DNS_DIFFOP_DELRESIGN, name, ttl, rdata);
    if (result != OMU_R_SUCCESS) return result;
    rdata->flags |= DNS_RDATAFLAG_OFFLINE;
    return update_one_rr(db, ver, diff, DNS_DIFFOP_ADDRESIGN, name, ttl, rdata);
}

// For ordinary types every signature goes. For DNSKEY each one is matched to a key by algorithm
// and tag: it goes if no listed key matches or if the match has its private half, and stays if the
// key is listed with its public half only.
omu_result_t del_sigs(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name,
                      dns_rdatatype_t type, dns_diff_t *diff, dst_key_t **keys, unsigned int nkeys,
                      omu_stdtime_t now) {
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    omu_result_t result = find_set(db, ver, name, type, true, &rdataset);
    if (result == OMU_R_NOTFOUND) return OMU_R_SUCCESS;
    if (result != OMU_R_SUCCESS) return result;

    // warn is the earliest expiry to announce and stays 0 until an unmarked offline signature
    // turns up; maybe is the earliest among those already marked. With marked ones at 500 and 700
    // followed by an unmarked one at 600, maybe becomes 500, warn takes it over and 600 does not
    // raise it. If all are marked, warn stays 0 and the warning planned earlier is kept.
    omu_stdtime_t warn = 0, maybe = 0;
    for (result = dns_rdataset_first(&rdataset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(&rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&rdataset, &rdata);
        dns_rdata_rrsig_t rrsig;
        RUNTIME_CHECK(dns_rdata_tostruct(&rdata, &rrsig, nullptr) == OMU_R_SUCCESS);
        if (type != dns_rdatatype_dnskey) {
            result = update_one_rr(db, ver, diff, DNS_DIFFOP_DELRESIGN, name, rdataset.ttl, &rdata);
            if (result != OMU_R_SUCCESS) break;
            continue;
        }
        unsigned int i;
        for (i = 0; i < nkeys; i++) {
            if (rrsig.algorithm == dst_key_alg(keys[i]) && rrsig.keyid == dst_key_id(keys[i])) {
                break;
            }
        }
        if (i == nkeys || dst_key_isprivate(keys[i])) {
            result = update_one_rr(db, ver, diff, DNS_DIFFOP_DELRESIGN, name, rdataset.ttl, &rdata);
            if (result != OMU_R_SUCCESS) break;
            continue;
        }
        // The signature of an offline key cannot be made again here: keep
        // it, marked so that it does not drive the re-signing time.
        if (warn != 0 && warn > rrsig.timeexpire) warn = rrsig.timeexpire;
        if ((rdata.flags & DNS_RDATAFLAG_OFFLINE) != 0) {
            if (maybe == 0 || maybe > rrsig.timeexpire) maybe = rrsig.timeexpire;
            continue;
        }
        if (warn == 0) warn = maybe;
        if (warn == 0 || warn > rrsig.timeexpire) warn = rrsig.timeexpire;
        result = offline(db, ver, diff, name, rdataset.ttl, &rdata);
        if (result != OMU_R_SUCCESS) break;
    }
    dns_rdataset_disassociate(&rdataset);
    // NOMORE is the normal end of the loop. After a break no warning is planned from a half-read
    // set.
    if (result == OMU_R_NOMORE) {
        result = OMU_R_SUCCESS;
        if (warn != 0) set_key_expiry_warning(zone, warn, now);
    }
    return result;
}

void set_key_expiry_warning(dns_zone_t *zone, omu_stdtime_t when, omu_stdtime_t now) {
    // Stored because zone_signing_duties passes it back as `when` once keywarntime is reached.
    zone->key_expiry = when;
    if (when <= now) {
        dns_zone_log(zone, OMU_LOG_ERROR, "DNSKEY RRSIG(s) have expired");
        omu_time_settoepoch(&zone->keywarntime);
    } else if (when < now + 7 * 24 * 3600) {
        dns_zone_log(zone, OMU_LOG_WARNING, "DNSKEY RRSIG(s) will expire at %u", when);
        // Puts the next warning a whole number of days before expiry. With three days left delta
        // is 259199, rounded down to 172800, so the next call comes one day from now. Without the
        // minus one delta would stay 259200 and keywarntime would equal now, due again at once.
        omu_uint32_t delta = when - now - 1;
        delta -= delta % (24 * 3600);
        omu_time_set(&zone->keywarntime, when - delta, 0);
    } else {
        dns_zone_log(zone, OMU_LOG_NOTICE, "setting keywarntime to %u - 7 days", when);
        omu_time_set(&zone->keywarntime, when - 7 * 24 * 3600, 0);
    }
}

// Compares algorithm and key tag only. The signature is not verified and its times are not read,
// so an expired one counts too; a failed lookup counts as not signed.
omu_boolean_t signed_with_key(dns_db_t *db, dns_dbnode_t *node, dns_dbversion_t *version,
                              dns_rdatatype_t type, dst_key_t *key) {
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    if (dns_db_findrdataset(db, node, version, dns_rdatatype_rrsig, type, 0, &rdataset, nullptr) !=
        OMU_R_SUCCESS) {
        return false;
    }
    bool found = false;
    for (omu_result_t r = dns_rdataset_first(&rdataset); r == OMU_R_SUCCESS && !found;
         r = dns_rdataset_next(&rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&rdataset, &rdata);
        dns_rdata_rrsig_t rrsig;
        RUNTIME_CHECK(dns_rdata_tostruct(&rdata, &rrsig, nullptr) == OMU_R_SUCCESS);
        found = rrsig.algorithm == dst_key_alg(key) && rrsig.keyid == dst_key_id(key);
    }
    dns_rdataset_disassociate(&rdataset);
    return found;
}

// The record changes must already be in the version, since add_sigs signs what it finds there.
// Each owner and type is signed anew once, however many tuples touch it: ten changed A records at
// one name cost one del_sigs and one add_sigs. On failure the tuples not yet moved stay in diff
// for the caller to clear.
omu_result_t update_sigs(dns_diff_t *diff, dns_db_t *db, dns_dbversion_t *version,
                         dst_key_t **zone_keys, unsigned int nkeys, dns_zone_t *zone,
                         omu_stdtime_t inception, omu_stdtime_t expire, omu_stdtime_t now,
                         omu_boolean_t check_ksk, omu_boolean_t keyset_kskonly,
                         dns_diff_t *sig_diff) {
    dns_difftuple_t *tuple;
    while ((tuple = OMU_LIST_HEAD(diff->tuples)) != nullptr) {
        dns_rdatatype_t type = tuple->rdata.type;
        dns_fixedname_t fixed;
        dns_name_t *owner = dns_fixedname_initname(&fixed);
        // Copied because the tuple that owns the name is handed on below, while owner is still
        // compared with later tuples.
        RUNTIME_CHECK(dns_name_copy(&tuple->name, owner, nullptr) == OMU_R_SUCCESS);
        omu_result_t result =
            del_sigs(zone, db, version, owner, type, sig_diff, zone_keys, nkeys, now);
        if (result != OMU_R_SUCCESS) {
            dns_zone_log(zone, OMU_LOG_ERROR, "update_sigs:del_sigs -> %s\n",
                         omu_result_totext(result));
            return result;
        }
        result = add_sigs(db, version, owner, type, sig_diff, zone_keys, nkeys, zone->mctx,
                          inception, expire, check_ksk, keyset_kskonly);
        if (result != OMU_R_SUCCESS) {
            dns_zone_log(zone, OMU_LOG_ERROR, "update_sigs:add_sigs -> %s\n",
                         omu_result_totext(result));
            return result;
        }
        do {
            // The successor is looked up before the unlink, which breaks the tuple's place in the
            // list.
            dns_difftuple_t *next = OMU_LIST_NEXT(tuple, link);
            while (next != nullptr &&
                   (next->rdata.type != type || !dns_name_equal(&next->name, owner))) {
                next = OMU_LIST_NEXT(next, link);
            }
            OMU_LIST_UNLINK(diff->tuples, tuple, link);
            // Takes ownership of the tuple and cancels it against its opposite: an add and a
            // delete of the same record leave neither in sig_diff.
            dns_diff_appendminimal(sig_diff, &tuple);
            INSIST(tuple == nullptr);
            tuple = next;
        } while (tuple != nullptr);
    }
    return OMU_R_SUCCESS;
}

omu_result_t resign_soa(dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *sig_diff,
                        dst_key_t **keys, unsigned int nkeys, const zone_sigwindow *w,
                        omu_boolean_t check_ksk, omu_boolean_t keyset_kskonly, const char *caller) {
    dns_name_t *origin = &zone->origin;
    // The order is fixed: a signature covers the SOA's contents, so one made before the serial
    // rises would no longer verify.
    omu_result_t result =
        del_sigs(zone, db, ver, origin, dns_rdatatype_soa, sig_diff, keys, nkeys, w->now);
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_ERROR, "%s:del_sigs -> %s\n", caller, omu_result_totext(result));
        return result;
    }
    result = increment_soa_serial(db, ver, sig_diff, zone->mctx);
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_ERROR, "%s:increment_soa_serial -> %s\n", caller,
                     omu_result_totext(result));
        return result;
    }
    result = add_sigs(db, ver, origin, dns_rdatatype_soa, sig_diff, keys, nkeys, zone->mctx,
                      w->inception, w->soaexpire, check_ksk, keyset_kskonly);
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_ERROR, "%s:add_sigs -> %s\n", caller, omu_result_totext(result));
    }
    return result;
}

void zone_signing_duties(dns_zone_t *zone, const omu_time_t *now) {
    // A time equal to now is already due.
    auto due = [now](const omu_time_t *t) { return zone_timeset(t) && !zone_earlier(now, t); };
    // Queueing a job (under the zone lock, from other tasks) writes these.
    LOCK_ZONE(zone);
    bool sign = due(&zone->signingtime);
    bool resign = due(&zone->resigntime);
    bool chain = due(&zone->nsec3chaintime);
    bool warn = due(&zone->keywarntime);
    UNLOCK_ZONE(zone);
    // Nothing here clears the time of a job passed over, so it is still due at a later call.
    if (sign) {
        zone_sign(zone);
    } else if (resign) {
        zone_resigninc(zone);
    } else if (chain) {
        zone_nsec3chain(zone);
    }
    if (warn) {
        set_key_expiry_warning(zone, zone->key_expiry, omu_time_seconds(now));
    }
}
