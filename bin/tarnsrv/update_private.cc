// The update event's handling of signing state: the rules that keep keys
// and NSEC3 chains compatible, the private records that ask the zone's
// maintenance to sign with a key or to build or remove a chain, and the
// test whether the zone is to be re-signed at all.
#include <dns/nsec.h>
#include <dns/nsec3.h>
#include <dns/private.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/zone.h>
#include <dst/dst.h>
#include <omu/log.h>
#include <omu/region.h>
#include <tarnsrv/client.h>

#include <cstring>

#include "update_p.h"

namespace {

// Chain-record flag bits beside the standard opt-out bit.
constexpr unsigned char FLAG_OPTOUT = 0x01;
// On an NSEC3PARAM addition this bit tells add_nsec3param_records to turn the record into a
// private one. There the bit is cleared and FLAG_CREATE set, so flags 0x21 (pending, opt-out)
// become 0x81.
constexpr unsigned char FLAG_PENDING = 0x20;  // added by an update, not yet converted
// Set in a private record to ask for a chain's removal. max_iterations passes over parameters that
// carry it, so a chain on its way out does not count against the iteration limit.
constexpr unsigned char FLAG_REMOVE = 0x40;
// Set in a private record to ask for a chain to be built. A deletion of an NSEC3PARAM that carries
// this bit or one of the two above is undone, not turned into a removal request.
constexpr unsigned char FLAG_CREATE = 0x80;

// The algorithms that cannot be used with NSEC3.
bool nsec_only_algorithm(unsigned int alg) {
    return alg == 1 || alg == 3 || alg == 4 || alg == 5;
}

// Raises *iterations to the largest of the NSEC3 parameters in rdataset
// that are not being removed. Private records hold them in their private
// form; one that does not convert is passed over.
omu_result_t max_iterations(dns_rdataset_t *rdataset, bool isprivate, unsigned int *iterations) {
    // *iterations is read as well as written: it is raised but not lowered, so one variable can be
    // carried through several rdatasets and ends as the maximum over them. An empty set leaves it
    // unchanged.
    omu_result_t result;
    for (result = dns_rdataset_first(rdataset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
        if (isprivate) {
            dns_rdata_t private_rdata = DNS_RDATA_INIT;
            dns_rdataset_current(rdataset, &private_rdata);
            // Key signing records share the private type with chain records and are not in this
            // form. The continue still runs the loop's step, so the walk goes on with the next
            // record.
            if (!dns_nsec3param_fromprivate(&private_rdata, &rdata, buf, sizeof(buf))) continue;
        } else {
            dns_rdataset_current(rdataset, &rdata);
        }
        dns_rdata_nsec3param_t nsec3param;
        result = dns_rdata_tostruct(&rdata, &nsec3param, nullptr);
        if (result != OMU_R_SUCCESS) break;
        if ((nsec3param.flags & FLAG_REMOVE) != 0) continue;
        if (nsec3param.iterations > *iterations) *iterations = nsec3param.iterations;
    }
    // Running out of records is the normal end. Another code means that the walk or a conversion
    // failed, and *iterations may by then hold a partial maximum.
    return result == OMU_R_NOMORE ? OMU_R_SUCCESS : result;
}

// Finds the highest iteration count in use or asked for at the origin. Private records are read
// too, so a chain still waiting to be built counts. With neither rrset present the answer is 0;
// *iterationsp is written on success alone.
omu_result_t get_iterations(dns_db_t *db, dns_dbversion_t *ver, dns_rdatatype_t privatetype,
                            unsigned int *iterationsp) {
    unsigned int iterations = 0;
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_getoriginnode(db, &node);
    if (result != OMU_R_SUCCESS) return result;
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    const struct {
        dns_rdatatype_t type;
        bool isprivate;
    } sets[] = {{dns_rdatatype_nsec3param, false}, {privatetype, true}};
    for (const auto &set : sets) {
        // privatetype can be 0, and then there are no private records to look for;
        // rollback_private and add_signing_records treat 0 the same way.
        if (set.type == 0) continue;
        result = dns_db_findrdataset(db, node, ver, set.type, 0, 0, &rdataset, nullptr);
        if (result == OMU_R_NOTFOUND) {
            // Without this reset, a zone with no private records would leave the loop with "not
            // found", since that set comes last, and the caller would take it for a failure.
            result = OMU_R_SUCCESS;
            continue;
        }
        if (result != OMU_R_SUCCESS) break;
        result = max_iterations(&rdataset, set.isprivate, &iterations);
        dns_rdataset_disassociate(&rdataset);
        if (result != OMU_R_SUCCESS) break;
    }
    dns_db_detachnode(db, &node);
    if (result == OMU_R_SUCCESS) *iterationsp = iterations;
    return result;
}

// Tells whether a record with this type and data is present at name; its TTL is not compared. A
// missing node or rrset gives false with success, so callers need no case of their own for names
// that do not exist.
omu_result_t rr_exists(dns_db_t *db, dns_dbversion_t *ver, dns_name_t *name, dns_rdata_t *rdata,
                       omu_boolean_t *flag) {
    dns_dbnode_t *node = nullptr;
    // NSEC3 records live in nodes of their own, so they need the separate lookup. The false
    // argument keeps a mere question from creating the node.
    omu_result_t result = rdata->type == dns_rdatatype_nsec3
                              ? dns_db_findnsec3node(db, name, false, &node)
                              : dns_db_findnode(db, name, false, &node);
    if (result == OMU_R_NOTFOUND) {
        *flag = false;
        return OMU_R_SUCCESS;
    }
    if (result != OMU_R_SUCCESS) return result;
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    // Signatures are stored as one rrset per covered type, so an RRSIG can be found only with the
    // type it covers; for other records that value is 0.
    dns_rdatatype_t covers =
        rdata->type == dns_rdatatype_rrsig ? dns_rdata_covers(rdata) : dns_rdatatype_t(0);
    result = dns_db_findrdataset(db, node, ver, rdata->type, covers, 0, &rdataset, nullptr);
    if (result == OMU_R_NOTFOUND) {
        dns_db_detachnode(db, &node);
        *flag = false;
        return OMU_R_SUCCESS;
    }
    if (result != OMU_R_SUCCESS) {
        dns_db_detachnode(db, &node);
        return result;
    }
    *flag = false;
    for (result = dns_rdataset_first(&rdataset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(&rdataset)) {
        dns_rdata_t myrdata = DNS_RDATA_INIT;
        dns_rdataset_current(&rdataset, &myrdata);
        if (dns_rdata_casecompare(&myrdata, rdata) == 0) {
            *flag = true;
            break;
        }
    }
    dns_rdataset_disassociate(&rdataset);
    dns_db_detachnode(db, &node);
    return OMU_R_SUCCESS;
}

// Adds the record at name with ttl unless exactly that record is there;
// *added, when given, tells which.
omu_result_t add_if_missing(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff, dns_name_t *name,
                            dns_ttl_t ttl, dns_rdata_t *rdata, omu_boolean_t *added = nullptr) {
    omu_boolean_t flag = false;
    omu_result_t result = rr_exists(db, ver, name, rdata, &flag);
    // A record that is present with another TTL is left as it stands, and nothing is added to
    // diff.
    if (result == OMU_R_SUCCESS && !flag)
        result = update_one_rr(db, ver, diff, DNS_DIFFOP_ADD, name, ttl, rdata);
    if (added != nullptr) *added = result == OMU_R_SUCCESS && !flag;
    return result;
}

// Deletes the record at name (TTL 0) when exactly that record is there.
omu_result_t delete_if_present(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff,
                               dns_name_t *name, dns_rdata_t *rdata) {
    omu_boolean_t flag = false;
    omu_result_t result = rr_exists(db, ver, name, rdata, &flag);
    if (result == OMU_R_SUCCESS && flag)
        result = update_one_rr(db, ver, diff, DNS_DIFFOP_DEL, name, 0, rdata);
    return result;
}

// The opposite change of t, applied into diff, and t itself moved there:
// the two cancel.
omu_result_t cancel_tuple(dns_db_t *db, dns_dbversion_t *ver, dns_diff_t *diff,
                          dns_difftuple_t *t) {
    dns_diffop_t op = (t->op == DNS_DIFFOP_ADD) ? DNS_DIFFOP_DEL : DNS_DIFFOP_ADD;
    // t must already be unlinked from its list. It passes to diff below, on failure too, so a
    // caller must not use it afterwards.
    omu_result_t result = update_one_rr(db, ver, diff, op, &t->name, t->ttl, &t->rdata);
    // For an addition of X, the deletion of X has just been applied and recorded; t then meets it
    // in diff and both drop out, which leaves version and diff as if X had not been added.
    dns_diff_appendminimal(diff, &t);
    return result;
}

// Sets that differ in their flags alone count as the same chain: 1/0/10/AB equals 1/1/10/AB, but
// not 1/0/20/AB. Five octets are the least an NSEC3PARAM has, with an empty salt, so the offsets
// used below stay in bounds.
bool same_parameters(const dns_rdata_t *a, const dns_rdata_t *b) {
    // Hash algorithm, then iterations, salt length and salt; flags ignored.
    return a->length == b->length && a->length >= 5 && a->data[0] == b->data[0] &&
           std::memcmp(a->data + 2, b->data + 2, a->length - 2) == 0;
}

}  // namespace

namespace ns_update {

// Refuses an update that would leave NSEC-only keys beside an NSEC3 chain, or more iterations than
// the keys permit. The update must already be applied to ver: the scan of diff stops at its first
// hit, and what it has not found is asked of the version.
omu_result_t check_dnssec(ns_client_t *client, dns_zone_t *zone, dns_db_t *db, dns_dbversion_t *ver,
                          dns_diff_t *diff) {
    omu_boolean_t nseconly = false;
    omu_boolean_t nsec3 = false;
    dns_rdatatype_t privatetype = dns_zone_getprivatetype(zone);
    for (dns_difftuple_t *t = OMU_LIST_HEAD(diff->tuples); t != nullptr;
         t = OMU_LIST_NEXT(t, link)) {
        if (t->op != DNS_DIFFOP_ADD) continue;
        // DNSKEY data starts with two octets of flags and one of protocol, so the algorithm is
        // octet 3; the length test comes first to keep that read in bounds.
        if (t->rdata.type == dns_rdatatype_dnskey && t->rdata.length >= 4 &&
            nsec_only_algorithm(t->rdata.data[3])) {
            nseconly = true;
            break;
        }
        if (t->rdata.type == dns_rdatatype_nsec3param) {
            nsec3 = true;
            break;
        }
    }
    omu_result_t result;
    if (!nseconly) {
        result = dns_nsec_nseconly(db, ver, &nseconly);
        if (result != OMU_R_SUCCESS) return result;
    }
    if (!nsec3) {
        result = dns_nsec3_activex(db, ver, false, privatetype, &nsec3);
        if (result != OMU_R_SUCCESS) return result;
    }
    if (nseconly && nsec3) {
        update_log(client, zone, OMU_LOG_ERROR, "NSEC only DNSKEYs and NSEC3 chains not allowed");
        return DNS_R_REFUSED;
    }
    unsigned int iterations = 0, max = 0;
    result = get_iterations(db, ver, privatetype, &iterations);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_nsec3_maxiterations(db, ver, client->mctx, &max);
    if (result != OMU_R_SUCCESS) return result;
    // A max of 0 is taken as no limit. With a max of 150, 150 iterations pass and 151 are refused.
    if (max != 0 && iterations > max) {
        update_log(client, zone, OMU_LOG_ERROR,
                   "too many NSEC3 iterations (%u) for weakest DNSKEY (%u)", iterations, max);
        return DNS_R_REFUSED;
    }
    return OMU_R_SUCCESS;
}

// Takes back what the update itself did to private records at the origin, in ver and in diff. It
// has to run before add_signing_records and add_nsec3param_records, or it would undo the requests
// they write as well.
omu_result_t rollback_private(dns_db_t *db, dns_rdatatype_t privatetype, dns_dbversion_t *ver,
                              dns_diff_t *diff) {
    if (privatetype == 0) return OMU_R_SUCCESS;
    dns_name_t *origin = dns_db_origin(db);
    dns_diff_t temp_diff;
    dns_diff_init(diff->mctx, &temp_diff);
    for (dns_difftuple_t *t = OMU_LIST_HEAD(diff->tuples), *next; t != nullptr; t = next) {
        next = OMU_LIST_NEXT(t, link);
        // The test that follows knows the five-octet layout add_signing_records writes: octet 0 is
        // the algorithm and octet 4 says that the work is done. A deletion stands only when both
        // are nonzero, so a request still open cannot be withdrawn.
        if (t->rdata.type != privatetype || !dns_name_equal(origin, &t->name)) continue;
        // A client may delete the records of finished key signing.
        if (t->op == DNS_DIFFOP_DEL && t->rdata.length == 5 && t->rdata.data[0] != 0 &&
            t->rdata.data[4] != 0)
            continue;
        // Prepending reverses the order, so the latest change is undone first: after "add X,
        // delete Y", Y is put back before X is taken out.
        OMU_LIST_UNLINK(diff->tuples, t, link);
        OMU_LIST_PREPEND(temp_diff.tuples, t, link);
    }
    omu_result_t result = OMU_R_SUCCESS;
    while (!OMU_LIST_EMPTY(temp_diff.tuples)) {
        dns_difftuple_t *t = OMU_LIST_HEAD(temp_diff.tuples);
        dns_diffop_t op = (t->op == DNS_DIFFOP_DEL) ? DNS_DIFFOP_ADD : DNS_DIFFOP_DEL;
        dns_difftuple_t *reverse = nullptr;
        result = dns_difftuple_create(diff->mctx, op, &t->name, t->ttl, &t->rdata, &reverse);
        // The reverse change is applied to ver and recorded in temp_diff, where it cancels the
        // tuple at the head. That cancelling is what empties the list and ends the loop.
        if (result == OMU_R_SUCCESS) result = do_one_tuple(&reverse, db, ver, &temp_diff);
        if (result != OMU_R_SUCCESS) break;
    }
    // After a failure this frees the tuples not yet undone; after success the list is already
    // empty.
    dns_diff_clear(&temp_diff);
    return result;
}

// For each zone key the update added or removed, puts a private record at the origin that asks for
// signing with the key or for dropping its signatures. The DNSKEY change itself stays in diff
// untouched.
omu_result_t add_signing_records(dns_db_t *db, dns_rdatatype_t privatetype, dns_dbversion_t *ver,
                                 dns_diff_t *diff) {
    if (privatetype == 0) return OMU_R_SUCCESS;
    dns_name_t *origin = dns_db_origin(db);
    // Collect first: the additions below append to diff.
    dns_difftuple_t *last = OMU_LIST_TAIL(diff->tuples);
    // Stopping at the tail noted before the loop keeps it from walking into the records it
    // appends.
    for (dns_difftuple_t *t = OMU_LIST_HEAD(diff->tuples); t != nullptr;
         t = (t == last) ? nullptr : OMU_LIST_NEXT(t, link)) {
        if (t->rdata.type != dns_rdatatype_dnskey || t->rdata.length < 4) continue;
        unsigned int flags = (unsigned(t->rdata.data[0]) << 8) | t->rdata.data[1];
        // Wants bit 0x0100, the zone key bit, with 0x0200 and 0x8000 clear. Flags 257 (0x0101)
        // give 0x0100 and pass; 0x8100 stays 0x8100 and is skipped.
        if ((flags & 0x8300) != 0x0100) continue;
        unsigned char buf[5];
        omu_region_t r;
        dns_rdata_toregion(&t->rdata, &r);
        unsigned int alg = t->rdata.data[3];
        dns_keytag_t keyid = dst_region_computeid(&r, alg);
        // The octets are algorithm, key id with the high octet first, 1 for a removal, and 1 for
        // done. Adding key 12345 (0x3039) with algorithm 8 gives 8, 48, 57, 0, 0.
        buf[0] = static_cast<unsigned char>(alg);
        buf[1] = static_cast<unsigned char>(keyid >> 8);
        buf[2] = static_cast<unsigned char>(keyid & 0xff);
        buf[3] = (t->op == DNS_DIFFOP_ADD) ? 0 : 1;
        buf[4] = 0;
        dns_rdata_t rdata = DNS_RDATA_INIT;
        omu_region_t br = {buf, sizeof(buf)};
        dns_rdata_fromregion(&rdata, t->rdata.rdclass, privatetype, &br);
        omu_boolean_t added = false;
        omu_result_t result = add_if_missing(db, ver, diff, origin, 0, &rdata, &added);
        if (result != OMU_R_SUCCESS) return result;
        if (!added) continue;
        // Work for this key and direction already completed gives way.
        buf[4] = 1;
        // rdata refers to buf, so changing the last octet has made it the completed form of the
        // same record. If that stayed, the key would have an open and a finished record for the
        // same work.
        result = delete_if_present(db, ver, diff, origin, &rdata);
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

// Replaces the update's NSEC3PARAM changes by private requests, so that the published record does
// not run ahead of its chain. Three passes work on a list taken out of diff: additions, deletions
// with internal flags, plain deletions. Each relies on the one before having emptied its kind from
// the list.
omu_result_t add_nsec3param_records(ns_client_t *client, dns_zone_t *zone, dns_db_t *db,
                                    dns_dbversion_t *ver, dns_diff_t *diff) {
    dns_name_t *origin = dns_db_origin(db);
    dns_rdatatype_t privatetype = dns_zone_getprivatetype(zone);
    update_log(client, zone, OMU_LOG_DEBUG(3), "checking for NSEC3PARAM changes");

    dns_diff_t temp_diff;
    dns_diff_init(diff->mctx, &temp_diff);
    for (dns_difftuple_t *t = OMU_LIST_HEAD(diff->tuples), *next; t != nullptr; t = next) {
        next = OMU_LIST_NEXT(t, link);
        if (t->rdata.type != dns_rdatatype_nsec3param || !dns_name_equal(origin, &t->name))
            continue;
        OMU_LIST_UNLINK(diff->tuples, t, link);
        // Appending keeps the update's order, on which the rule that the first addition wins
        // depends.
        OMU_LIST_APPEND(temp_diff.tuples, t, link);
    }

    omu_result_t result = OMU_R_SUCCESS;
    // Additions.
    for (dns_difftuple_t *t = OMU_LIST_HEAD(temp_diff.tuples), *next;
         t != nullptr && result == OMU_R_SUCCESS; t = next) {
        next = OMU_LIST_NEXT(t, link);
        if (t->op != DNS_DIFFOP_ADD) continue;
        if (t->rdata.length < 5 || (t->rdata.data[1] & FLAG_PENDING) == 0) {
            // A record re-added only to take the new TTL of the rrset (an
            // update added an NSEC3PARAM beside it): it stands as it is,
            // with its deletion, and asks for no chain work.
            for (dns_difftuple_t *d = OMU_LIST_HEAD(temp_diff.tuples), *dnext; d != nullptr;
                 d = dnext) {
                dnext = OMU_LIST_NEXT(d, link);
                if (d->op == DNS_DIFFOP_DEL && dns_rdata_casecompare(&d->rdata, &t->rdata) == 0) {
                    // d may be the very tuple the outer loop would visit next; it is about to
                    // leave the list, so next moves past it first.
                    if (next == d) next = dnext;
                    OMU_LIST_UNLINK(temp_diff.tuples, d, link);
                    dns_diff_appendminimal(diff, &d);
                }
            }
            OMU_LIST_UNLINK(temp_diff.tuples, t, link);
            dns_diff_appendminimal(diff, &t);
            continue;
        }
        // The first addition of a parameter set wins over any later change
        // of the same set within this update.
        for (dns_difftuple_t *n = OMU_LIST_NEXT(t, link), *nnext; n != nullptr; n = nnext) {
            nnext = OMU_LIST_NEXT(n, link);
            // With 1/0/10/AB added and then 1/1/10/AB, the second is cancelled, and so is a later
            // deletion of either form.
            if (!same_parameters(&t->rdata, &n->rdata)) continue;
            if (next == n) next = nnext;
            OMU_LIST_UNLINK(temp_diff.tuples, n, link);
            result = cancel_tuple(db, ver, diff, n);
            if (result != OMU_R_SUCCESS) break;
        }
        if (result != OMU_R_SUCCESS) break;

        unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE + 1];
        dns_rdata_t private_rdata = DNS_RDATA_INIT;
        dns_nsec3param_toprivate(&t->rdata, &private_rdata, privatetype, buf, sizeof(buf));
        // The private form has one octet in front of the NSEC3PARAM data, so the flags are at
        // index 2 here and at index 1 in t.
        buf[2] = static_cast<unsigned char>((buf[2] | FLAG_CREATE) & ~FLAG_PENDING);
        result = add_if_missing(db, ver, diff, origin, t->ttl, &private_rdata);
        if (result != OMU_R_SUCCESS) break;
        // A pending creation of the same chain with the other opt-out
        // setting gives way.
        buf[2] ^= FLAG_OPTOUT;
        result = delete_if_present(db, ver, diff, origin, &private_rdata);
        if (result != OMU_R_SUCCESS) break;
        // The NSEC3PARAM itself waits until the chain has been built.
        OMU_LIST_UNLINK(temp_diff.tuples, t, link);
        result = cancel_tuple(db, ver, diff, t);
    }
    // Deletions of records carrying internal flags are undone.
    for (dns_difftuple_t *t = OMU_LIST_HEAD(temp_diff.tuples), *next;
         t != nullptr && result == OMU_R_SUCCESS; t = next) {
        next = OMU_LIST_NEXT(t, link);
        // The first pass unlinked the additions, and this loop is not entered after a failure, so
        // only deletions can be left.
        INSIST(t->op == DNS_DIFFOP_DEL);
        // Flags 0 and 1 are plain, and such a deletion stays in the list for the last pass. Flags
        // 0x80 or 0x81 still have a bit after masking and are undone here.
        if (t->rdata.length >= 2 && (t->rdata.data[1] & ~FLAG_OPTOUT) == 0) continue;
        OMU_LIST_UNLINK(temp_diff.tuples, t, link);
        result = cancel_tuple(db, ver, diff, t);
    }
    // Deletions of plain records ask for the chain's removal; the record
    // stays until that is done.
    for (dns_difftuple_t *t = OMU_LIST_HEAD(temp_diff.tuples), *next;
         t != nullptr && result == OMU_R_SUCCESS; t = next) {
        next = OMU_LIST_NEXT(t, link);
        unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE + 1];
        dns_rdata_t private_rdata = DNS_RDATA_INIT;
        dns_nsec3param_toprivate(&t->rdata, &private_rdata, privatetype, buf, sizeof(buf));
        buf[2] |= FLAG_REMOVE;
        // A request already present is not added twice, so deleting the same parameters again
        // while their removal is pending changes nothing.
        result = add_if_missing(db, ver, diff, origin, t->ttl, &private_rdata);
        if (result != OMU_R_SUCCESS) break;
        OMU_LIST_UNLINK(temp_diff.tuples, t, link);
        // t is a deletion, so cancelling it puts the NSEC3PARAM back into ver.
        result = cancel_tuple(db, ver, diff, t);
    }
    dns_diff_clear(&temp_diff);
    return result;
}

// A secure database settles the question at once. Otherwise a chain that is to be built decides,
// which covers a zone whose signing has just been asked for. *answer is left unset on failure.
omu_result_t isdnssec(dns_db_t *db, dns_dbversion_t *ver, dns_rdatatype_t privatetype,
                      omu_boolean_t *answer) {
    if (dns_db_issecure(db)) {
        *answer = true;
        return OMU_R_SUCCESS;
    }
    omu_boolean_t build_nsec = false, build_nsec3 = false;
    omu_result_t result = dns_private_chains(db, ver, privatetype, &build_nsec, &build_nsec3);
    if (result != OMU_R_SUCCESS) return result;
    *answer = build_nsec || build_nsec3;
    return OMU_R_SUCCESS;
}

}  // namespace ns_update
