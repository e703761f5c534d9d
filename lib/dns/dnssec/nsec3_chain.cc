// NSEC3 chain upkeep: keeping every NSEC3 chain of a zone version closed
// when names are added, changed or removed (empty non-terminals and
// Opt-Out included), and scheduling the removal of a zone's chains. Every
// change is applied at once and appended to the caller's difference.
#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/name.h>
#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/buffer.h>
#include <omu/error.h>
#include <omu/list.h>

#include <cstring>

#include "dnssec/nsec_p.h"

namespace {

// Size of a private-type chain record: a 0 byte and the longest NSEC3PARAM.
constexpr unsigned int PRIVATE_BUFFERSIZE = DNS_NSEC3PARAM_BUFFERSIZE + 1;

// The chain of a record is its hash algorithm, iterations and salt; the
// flags take no part.
bool match_nsec3param(const dns_rdata_nsec3_t *nsec3, const dns_rdata_nsec3param_t *param) {
    return nsec3->hash == param->hash && nsec3->iterations == param->iterations &&
           nsec3->salt_length == param->salt_length &&
           (param->salt_length == 0 || memcmp(nsec3->salt, param->salt, param->salt_length) == 0);
}

// The first record of the chain in `rdataset` in structure form (pointing
// into the rdataset's memory): success, or "no more" when there is none.
// NSEC3 records arrive from zone files and transfers with any next-hash
// length; one whose length is not the algorithm's cannot be a link of a
// chain we keep (and would not fit the hash buffers), so it is not taken
// as one rather than trusted.
omu_result_t find_nsec3(dns_rdata_nsec3_t *nsec3, dns_rdataset_t *rdataset,
                        const dns_rdata_nsec3param_t *param) {
    for (omu_result_t result = dns_rdataset_first(rdataset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &rdata);
        result = dns_rdata_tostruct(&rdata, nsec3, nullptr);
        if (result != OMU_R_SUCCESS) return result;
        if (match_nsec3param(nsec3, param) &&
            nsec3->next_length == dns_nsec3_hashlength(param->hash))
            return OMU_R_SUCCESS;
    }
    return OMU_R_NOMORE;
}

// Appends to `temp` the deletion of every record of `rdataset` (at `name`)
// that `pick(rdata, &take)` takes, and lets the rdataset go. Collecting
// first keeps the rdataset from being walked while the version changes.
// A failure of `pick` ends the walk with that failure.
template <typename Pick>
omu_result_t collect_deletions(dns_rdataset_t *rdataset, const dns_name_t *name, dns_diff_t *temp,
                               Pick &&pick) {
    omu_result_t result;
    for (result = dns_rdataset_first(rdataset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(rdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &rdata);
        bool take = false;
        result = pick(&rdata, &take);
        if (result != OMU_R_SUCCESS) break;
        if (!take) continue;
        dns_difftuple_t *tuple = nullptr;
        result =
            dns_difftuple_create(temp->mctx, DNS_DIFFOP_DEL, name, rdataset->ttl, &rdata, &tuple);
        if (result != OMU_R_SUCCESS) break;
        dns_diff_append(temp, &tuple);
    }
    dns_rdataset_disassociate(rdataset);
    return result == OMU_R_NOMORE ? OMU_R_SUCCESS : result;
}

// Deletes every record of the chain at `name` in the NSEC3 name space.
omu_result_t delete_chain(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *name,
                          const dns_rdata_nsec3param_t *param, dns_diff_t *diff) {
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_findnsec3node(db, name, false, &node);
    if (result == OMU_R_NOTFOUND) return OMU_R_SUCCESS;
    if (result != OMU_R_SUCCESS) return result;
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    result = dns_db_findrdataset(db, node, version, dns_rdatatype_nsec3, 0, 0, &rdataset, nullptr);
    dns_db_detachnode(db, &node);
    if (result == OMU_R_NOTFOUND) return OMU_R_SUCCESS;
    if (result != OMU_R_SUCCESS) return result;

    dns_diff_t temp;
    dns_diff_init(diff->mctx, &temp);
    result = collect_deletions(&rdataset, name, &temp, [&](dns_rdata_t *rdata, bool *take) {
        dns_rdata_nsec3_t nsec3;
        omu_result_t r = dns_rdata_tostruct(rdata, &nsec3, nullptr);
        if (r == OMU_R_SUCCESS) *take = match_nsec3param(&nsec3, param);
        return r;
    });
    while (result == OMU_R_SUCCESS && !OMU_LIST_EMPTY(temp.tuples)) {
        dns_difftuple_t *tuple = OMU_LIST_HEAD(temp.tuples);
        OMU_LIST_UNLINK(temp.tuples, tuple, link);
        result = do_one_tuple(&tuple, db, version, diff);
    }
    dns_diff_clear(&temp);
    return result;
}

// Puts `rdata` at `hashname` in place of the chain's record there, if any.
omu_result_t replace_record(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *hashname,
                            const dns_rdata_nsec3param_t *param, dns_ttl_t ttl, dns_rdata_t *rdata,
                            dns_diff_t *diff) {
    omu_result_t result = delete_chain(db, version, hashname, param, diff);
    if (result != OMU_R_SUCCESS) return result;
    return update_one_rr(db, version, diff, DNS_DIFFOP_ADD, hashname, ttl, rdata);
}

// Whether `name` has a node with at least one rdataset in `version`.
omu_result_t name_exists(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *name,
                         bool *exists) {
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_findnode(db, name, false, &node);
    if (result == OMU_R_NOTFOUND) {
        *exists = false;
        return OMU_R_SUCCESS;
    }
    if (result != OMU_R_SUCCESS) return result;
    dns_rdatasetiter_t *iter = nullptr;
    result = dns_db_allrdatasets(db, node, version, 0, &iter);
    if (result == OMU_R_SUCCESS) {
        result = dns_rdatasetiter_first(iter);
        dns_rdatasetiter_destroy(&iter);
        if (result == OMU_R_SUCCESS) {
            *exists = true;
        } else if (result == OMU_R_NOMORE) {
            *exists = false;
            result = OMU_R_SUCCESS;
        }
    }
    dns_db_detachnode(db, &node);
    return result;
}

// Whether the NSEC3 of an ancestor goes with the name below it: it stays
// while the ancestor has data, is a zone cut or still has names below it.
omu_result_t deleteit(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name, bool *yesno) {
    dns_fixedname_t ffound;
    dns_name_t *found = dns_fixedname_initname(&ffound);
    omu_result_t result =
        dns_db_find(db, name, ver, dns_rdatatype_any, DNS_DBFIND_ALLOWGLUE | DNS_DBFIND_NOWILDCARD,
                    0, nullptr, found, nullptr, nullptr);
    if (result == OMU_R_SUCCESS || result == DNS_R_EMPTYNAME || result == DNS_R_ZONECUT) {
        *yesno = false;
        return OMU_R_SUCCESS;
    }
    *yesno = true;
    if (result == DNS_R_GLUE || result == DNS_R_DNAME || result == DNS_R_DELEGATION ||
        result == DNS_R_NXDOMAIN)
        return OMU_R_SUCCESS;
    return result;
}

// Whether exactly `rdata` (letter case ignored) is at `name` in `ver`.
omu_result_t rr_exists(dns_db_t *db, dns_dbversion_t *ver, const dns_name_t *name,
                       const dns_rdata_t *rdata, bool *flag) {
    dns_dbnode_t *node = nullptr;
    omu_result_t result;
    if (rdata->type == dns_rdatatype_nsec3)
        result = dns_db_findnsec3node(db, name, false, &node);
    else
        result = dns_db_findnode(db, name, false, &node);
    if (result != OMU_R_SUCCESS) return result;
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    result = dns_db_findrdataset(db, node, ver, rdata->type, 0, 0, &rdataset, nullptr);
    dns_db_detachnode(db, &node);
    if (result == OMU_R_NOTFOUND) {
        *flag = false;
        return OMU_R_SUCCESS;
    }
    if (result != OMU_R_SUCCESS) return result;
    *flag = dns__nsec::any_rdata(&rdataset, [&](dns_rdata_t *current) {
        return dns_rdata_casecompare(rdata, current) == 0;
    });
    return OMU_R_SUCCESS;
}

// The NSEC3 record before the iterator's position in the chain: its owner
// in `prev`, its structure in `nsec3` (pointing into `rdataset`, which the
// caller releases). "not found" after two passes over the NSEC3 names.
omu_result_t find_predecessor(dns_db_t *db, dns_dbversion_t *version, dns_dbiterator_t *dbit,
                              const dns_rdata_nsec3param_t *param, dns_name_t *prev,
                              dns_rdata_nsec3_t *nsec3, dns_rdataset_t *rdataset) {
    unsigned int pass = 0;
    do {
        omu_result_t result = dns_dbiterator_prev(dbit);
        if (result == OMU_R_NOMORE) {
            pass++;
            result = dns_dbiterator_last(dbit);
        }
        if (result != OMU_R_SUCCESS) return result;
        dns_dbnode_t *node = nullptr;
        result = dns_dbiterator_current(dbit, &node, prev);
        if (result != OMU_R_SUCCESS) return result;
        result = dns_dbiterator_pause(dbit);
        if (result != OMU_R_SUCCESS) {
            dns_db_detachnode(db, &node);
            return result;
        }
        result =
            dns_db_findrdataset(db, node, version, dns_rdatatype_nsec3, 0, 0, rdataset, nullptr);
        dns_db_detachnode(db, &node);
        if (result != OMU_R_SUCCESS) continue;
        result = find_nsec3(nsec3, rdataset, param);
        if (result == OMU_R_SUCCESS) return OMU_R_SUCCESS;
        dns_rdataset_disassociate(rdataset);
        if (result != OMU_R_NOMORE) return result;
    } while (pass < 2);
    return OMU_R_NOTFOUND;
}

// Replaces the predecessor `nsec3` at `prev` by the same record pointing
// to `nexthash`, with `flags` unless negative. TTL and class stay.
omu_result_t relink(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *prev,
                    dns_rdata_nsec3_t *nsec3, dns_rdataset_t *rdataset,
                    const dns_rdata_nsec3param_t *param, const unsigned char *nexthash,
                    size_t next_length, int flags, dns_diff_t *diff) {
    dns_ttl_t ttl = rdataset->ttl;
    dns_rdataclass_t rdclass = rdataset->rdclass;
    omu_result_t result = delete_chain(db, version, prev, param, diff);
    if (result != OMU_R_SUCCESS) return result;
    nsec3->next = const_cast<unsigned char *>(nexthash);
    nsec3->next_length = static_cast<omu_uint8_t>(next_length);
    if (flags >= 0) nsec3->flags = static_cast<omu_uint8_t>(flags);
    unsigned char buf[DNS_NSEC3_BUFFERSIZE];
    omu_buffer_t b;
    omu_buffer_init(&b, buf, sizeof(buf));
    dns_rdata_t rdata = DNS_RDATA_INIT;
    result = dns_rdata_fromstruct(&rdata, rdclass, dns_rdatatype_nsec3, nsec3, &b);
    if (result != OMU_R_SUCCESS) return result;
    return update_one_rr(db, version, diff, DNS_DIFFOP_ADD, prev, ttl, &rdata);
}

// The hashed owner of `name` in the chain, with the raw hash.
omu_result_t hash_of(const dns_name_t *name, const dns_name_t *origin,
                     const dns_rdata_nsec3param_t *param, dns_fixedname_t *fixed,
                     unsigned char *hash, size_t *length) {
    return dns_nsec3_hashname(fixed, hash, length, name, origin, param->hash, param->iterations,
                              param->salt, param->salt_length);
}

// Everything a chain edit holds, released on every path.
struct Holder {
    dns_db_t *db;
    dns_dbnode_t *node = nullptr;
    dns_dbiterator_t *dbit = nullptr;
    dns_rdataset_t rdataset;
    explicit Holder(dns_db_t *d) : db(d) { dns_rdataset_init(&rdataset); }
    ~Holder() {
        if (dns_rdataset_isassociated(&rdataset)) dns_rdataset_disassociate(&rdataset);
        if (dbit != nullptr) dns_dbiterator_destroy(&dbit);
        if (node != nullptr) dns_db_detachnode(db, &node);
    }
    void release_rdataset() {
        if (dns_rdataset_isassociated(&rdataset)) dns_rdataset_disassociate(&rdataset);
    }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;
};

// Links the predecessor `nsec3` at `prev` (in h's rdataset, released
// here) to the name hashed into `nexthash`, and leaves in `nexthash` the
// hash the predecessor pointed to before: the next hash of the record that
// now goes in between.
omu_result_t splice(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *prev,
                    dns_rdata_nsec3_t *nsec3, Holder *h, const dns_rdata_nsec3param_t *param,
                    unsigned char *nexthash, size_t *next_length, dns_diff_t *diff) {
    unsigned char old_next[NSEC3_MAX_HASH_LENGTH];
    size_t old_length = nsec3->next_length;
    INSIST(old_length <= NSEC3_MAX_HASH_LENGTH);
    memmove(old_next, nsec3->next, old_length);
    omu_result_t result =
        relink(db, version, prev, nsec3, &h->rdataset, param, nexthash, *next_length, -1, diff);
    h->release_rdataset();
    if (result != OMU_R_SUCCESS) return result;
    memmove(nexthash, old_next, old_length);
    *next_length = old_length;
    return OMU_R_SUCCESS;
}

omu_result_t addnsec3(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *name,
                      const dns_rdata_nsec3param_t *param, dns_ttl_t nsecttl, bool unsecure,
                      dns_diff_t *diff) {
    const dns_name_t *origin = dns_db_origin(db);
    const bool building = (param->flags & DNS_NSEC3FLAG_CREATE) != 0;
    unsigned int flags = param->flags & DNS_NSEC3FLAG_OPTOUT;
    unsigned char nexthash[NSEC3_MAX_HASH_LENGTH];
    size_t next_length = 0;
    dns_fixedname_t fhashname, fprev;
    dns_name_t *prev = dns_fixedname_initname(&fprev);

    omu_result_t result = hash_of(name, origin, param, &fhashname, nexthash, &next_length);
    if (result != OMU_R_SUCCESS) return result;
    dns_name_t *hashname = dns_fixedname_name(&fhashname);

    Holder h(db);
    result = dns_db_findnsec3node(db, hashname, true, &h.node);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_db_createiterator(db, DNS_DB_NSEC3ONLY, &h.dbit);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_dbiterator_seek(h.dbit, hashname);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_dbiterator_pause(h.dbit);
    if (result != OMU_R_SUCCESS) return result;

    bool maybe_remove = false;
    bool refresh_only = false;
    dns_rdata_nsec3_t nsec3;
    result =
        dns_db_findrdataset(db, h.node, version, dns_rdatatype_nsec3, 0, 0, &h.rdataset, nullptr);
    if (result == OMU_R_SUCCESS) {
        result = find_nsec3(&nsec3, &h.rdataset, param);
        if (result == OMU_R_SUCCESS) {
            if (!building) flags = nsec3.flags;
            INSIST(nsec3.next_length <= NSEC3_MAX_HASH_LENGTH);
            next_length = nsec3.next_length;
            memmove(nexthash, nsec3.next, next_length);
            h.release_rdataset();
            if (!unsecure) {
                refresh_only = true;
            } else if (building && (flags & DNS_NSEC3FLAG_OPTOUT) != 0) {
                // An Opt-Out chain under construction leaves insecure
                // delegations out.
                dns_db_detachnode(db, &h.node);
                dns_dbiterator_destroy(&h.dbit);
                return dns_nsec3_delnsec3(db, version, name, param, diff);
            } else {
                maybe_remove = true;
            }
        } else {
            h.release_rdataset();
            if (result != OMU_R_NOMORE) return result;
        }
    }

    if (!refresh_only) {
        result = find_predecessor(db, version, h.dbit, param, prev, &nsec3, &h.rdataset);
        if (result == OMU_R_SUCCESS) {
            if (maybe_remove) {
                bool optout = (nsec3.flags & DNS_NSEC3FLAG_OPTOUT) != 0;
                h.release_rdataset();
                if (optout) {
                    dns_db_detachnode(db, &h.node);
                    dns_dbiterator_destroy(&h.dbit);
                    return dns_nsec3_delnsec3(db, version, name, param, diff);
                }
            } else if (unsecure && (nsec3.flags & DNS_NSEC3FLAG_OPTOUT) != 0) {
                // The insecure delegation falls inside the Opt-Out span.
                return OMU_R_SUCCESS;
            } else {
                if (!building) flags = nsec3.flags;
                result = splice(db, version, prev, &nsec3, &h, param, nexthash, &next_length, diff);
                if (result != OMU_R_SUCCESS) return result;
            }
        } else if (result != OMU_R_NOTFOUND) {
            return result;
        }
    }

    // The record of the name itself.
    {
        dns_dbnode_t *newnode = nullptr;
        result = dns_db_findnode(db, name, false, &newnode);
        if (result != OMU_R_SUCCESS) return result;
        unsigned char buf[DNS_NSEC3_BUFFERSIZE];
        dns_rdata_t rdata = DNS_RDATA_INIT;
        result = dns_nsec3_buildrdata(db, version, newnode, param->hash, flags, param->iterations,
                                      param->salt, param->salt_length, nexthash, next_length, buf,
                                      &rdata);
        dns_db_detachnode(db, &newnode);
        if (result != OMU_R_SUCCESS) return result;
        result = replace_record(db, version, hashname, param, nsecttl, &rdata, diff);
        if (result != OMU_R_SUCCESS) return result;
        dns_db_detachnode(db, &h.node);
    }

    // Empty non-terminals between the name and the origin that have no
    // record of the chain yet.
    unsigned int labels = dns_name_countlabels(name);
    unsigned int originlabels = dns_name_countlabels(origin);
    for (unsigned int n = labels - 1; n > originlabels; n--) {
        dns_name_t ancestor;
        dns_name_init(&ancestor, nullptr);
        dns_name_getlabelsequence(name, labels - n, n, &ancestor);
        bool exists = false;
        result = name_exists(db, version, &ancestor, &exists);
        if (result != OMU_R_SUCCESS) return result;
        if (exists) break;

        result = hash_of(&ancestor, origin, param, &fhashname, nexthash, &next_length);
        if (result != OMU_R_SUCCESS) return result;
        hashname = dns_fixedname_name(&fhashname);
        result = dns_db_findnsec3node(db, hashname, true, &h.node);
        if (result != OMU_R_SUCCESS) return result;
        result = dns_db_findrdataset(db, h.node, version, dns_rdatatype_nsec3, 0, 0, &h.rdataset,
                                     nullptr);
        if (result == OMU_R_SUCCESS) {
            result = find_nsec3(&nsec3, &h.rdataset, param);
            h.release_rdataset();
            // Covered already, and so is everything above it.
            if (result == OMU_R_SUCCESS) break;
            if (result != OMU_R_NOMORE) return result;
        }
        result = dns_dbiterator_seek(h.dbit, hashname);
        if (result != OMU_R_SUCCESS) return result;
        result = dns_dbiterator_pause(h.dbit);
        if (result != OMU_R_SUCCESS) return result;
        result = find_predecessor(db, version, h.dbit, param, prev, &nsec3, &h.rdataset);
        // The chain holds at least the name's own record by now.
        INSIST(result != OMU_R_NOTFOUND);
        if (result != OMU_R_SUCCESS) return result;
        if (!building) flags = nsec3.flags;
        result = splice(db, version, prev, &nsec3, &h, param, nexthash, &next_length, diff);
        if (result != OMU_R_SUCCESS) return result;

        unsigned char buf[DNS_NSEC3_BUFFERSIZE];
        dns_rdata_t rdata = DNS_RDATA_INIT;
        result = dns_nsec3_buildrdata(db, version, nullptr, param->hash, flags, param->iterations,
                                      param->salt, param->salt_length, nexthash, next_length, buf,
                                      &rdata);
        if (result != OMU_R_SUCCESS) return result;
        result = replace_record(db, version, hashname, param, nsecttl, &rdata, diff);
        if (result != OMU_R_SUCCESS) return result;
        dns_db_detachnode(db, &h.node);
    }
    return OMU_R_SUCCESS;
}

// Looks up the chain's record at `hashname` through the iterator, leaving
// it positioned there: success with the record's next hash, or "not found"
// when the name has no record of the chain.
omu_result_t chain_record_at(dns_db_t *db, dns_dbversion_t *version, dns_dbiterator_t *dbit,
                             const dns_name_t *hashname, const dns_rdata_nsec3param_t *param,
                             unsigned char *nexthash, size_t *next_length) {
    omu_result_t result = dns_dbiterator_seek(dbit, hashname);
    if (result == OMU_R_NOTFOUND || result == DNS_R_PARTIALMATCH) return OMU_R_NOTFOUND;
    if (result != OMU_R_SUCCESS) return result;
    dns_dbnode_t *node = nullptr;
    result = dns_dbiterator_current(dbit, &node, nullptr);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_dbiterator_pause(dbit);
    if (result != OMU_R_SUCCESS) {
        dns_db_detachnode(db, &node);
        return result;
    }
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    result = dns_db_findrdataset(db, node, version, dns_rdatatype_nsec3, 0, 0, &rdataset, nullptr);
    dns_db_detachnode(db, &node);
    if (result != OMU_R_SUCCESS) return result;
    dns_rdata_nsec3_t nsec3;
    result = find_nsec3(&nsec3, &rdataset, param);
    if (result == OMU_R_SUCCESS) {
        INSIST(nsec3.next_length <= NSEC3_MAX_HASH_LENGTH);
        *next_length = nsec3.next_length;
        memmove(nexthash, nsec3.next, nsec3.next_length);
    } else if (result == OMU_R_NOMORE) {
        result = OMU_R_NOTFOUND;
    }
    dns_rdataset_disassociate(&rdataset);
    return result;
}

omu_result_t delnsec3(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *name,
                      const dns_rdata_nsec3param_t *param, dns_diff_t *diff) {
    const dns_name_t *origin = dns_db_origin(db);
    unsigned char nexthash[NSEC3_MAX_HASH_LENGTH];
    size_t next_length = 0;
    dns_fixedname_t fhashname, fprev;
    dns_name_t *prev = dns_fixedname_initname(&fprev);

    omu_result_t result = hash_of(name, origin, param, &fhashname, nexthash, &next_length);
    if (result != OMU_R_SUCCESS) return result;
    dns_name_t *hashname = dns_fixedname_name(&fhashname);

    Holder h(db);
    result = dns_db_createiterator(db, DNS_DB_NSEC3ONLY, &h.dbit);
    if (result != OMU_R_SUCCESS) return result;
    result = chain_record_at(db, version, h.dbit, hashname, param, nexthash, &next_length);
    if (result == OMU_R_NOTFOUND) return OMU_R_SUCCESS;
    if (result != OMU_R_SUCCESS) return result;

    dns_rdata_nsec3_t nsec3;
    result = find_predecessor(db, version, h.dbit, param, prev, &nsec3, &h.rdataset);
    if (result == OMU_R_SUCCESS) {
        // While a chain is built its records take the parameters' Opt-Out.
        int flags = (param->flags & DNS_NSEC3FLAG_CREATE) != 0
                        ? static_cast<int>(param->flags & DNS_NSEC3FLAG_OPTOUT)
                        : -1;
        result = relink(db, version, prev, &nsec3, &h.rdataset, param, nexthash, next_length, flags,
                        diff);
        h.release_rdataset();
        if (result != OMU_R_SUCCESS) return result;
    } else if (result != OMU_R_NOTFOUND) {
        return result;
    }
    result = delete_chain(db, version, hashname, param, diff);
    if (result != OMU_R_SUCCESS) return result;

    // Ancestors whose record only served the name just removed.
    unsigned int labels = dns_name_countlabels(name);
    unsigned int originlabels = dns_name_countlabels(origin);
    for (unsigned int n = labels - 1; n > originlabels; n--) {
        dns_name_t ancestor;
        dns_name_init(&ancestor, nullptr);
        dns_name_getlabelsequence(name, labels - n, n, &ancestor);
        bool yesno = false;
        result = deleteit(db, version, &ancestor, &yesno);
        if (result != OMU_R_SUCCESS) return result;
        if (!yesno) break;
        result = hash_of(&ancestor, origin, param, &fhashname, nexthash, &next_length);
        if (result != OMU_R_SUCCESS) return result;
        hashname = dns_fixedname_name(&fhashname);
        result = chain_record_at(db, version, h.dbit, hashname, param, nexthash, &next_length);
        if (result == OMU_R_NOTFOUND) return OMU_R_SUCCESS;
        if (result != OMU_R_SUCCESS) return result;
        result = find_predecessor(db, version, h.dbit, param, prev, &nsec3, &h.rdataset);
        // The ancestor's own record is in the chain: there is one.
        INSIST(result != OMU_R_NOTFOUND);
        if (result != OMU_R_SUCCESS) return result;
        result =
            relink(db, version, prev, &nsec3, &h.rdataset, param, nexthash, next_length, -1, diff);
        h.release_rdataset();
        if (result != OMU_R_SUCCESS) return result;
        result = delete_chain(db, version, hashname, param, diff);
        if (result != OMU_R_SUCCESS) return result;
    }
    return OMU_R_SUCCESS;
}

// True when `param` (NSEC3PARAM data from a private record) is passed
// over: it is being removed, or the same chain is recorded in `set` with
// the build flag while `param` lacks it.
bool better_param(dns_rdataset_t *set, dns_rdata_t *param) {
    if ((param->data[1] & DNS_NSEC3FLAG_REMOVE) != 0) return true;
    dns_rdataset_t copy;
    dns_rdataset_init(&copy);
    dns_rdataset_clone(set, &copy);
    bool answer = false;
    for (omu_result_t result = dns_rdataset_first(&copy); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(&copy)) {
        dns_rdata_t member = DNS_RDATA_INIT;
        dns_rdataset_current(&copy, &member);
        dns_rdata_t rdata = DNS_RDATA_INIT;
        unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
        if (member.type == dns_rdatatype_nsec3param) {
            rdata = member;
        } else if (!dns_nsec3param_fromprivate(&member, &rdata, buf, sizeof(buf))) {
            continue;
        }
        if (rdata.length != param->length || rdata.data[0] != param->data[0] ||
            (rdata.data[1] & DNS_NSEC3FLAG_REMOVE) != 0 ||
            memcmp(rdata.data + 2, param->data + 2, param->length - 2) != 0)
            continue;
        if ((rdata.data[1] & DNS_NSEC3FLAG_CREATE) != 0 &&
            (param->data[1] & DNS_NSEC3FLAG_CREATE) == 0) {
            answer = true;
            break;
        }
    }
    dns_rdataset_disassociate(&copy);
    return answer;
}

enum class Edit { add, del };

// Applies the edit for every complete chain (apex NSEC3PARAM with flags
// 0) and, with `type` not 0, every chain recorded in its records.
omu_result_t for_chains(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *name,
                        dns_ttl_t nsecttl, bool unsecure, dns_rdatatype_t type, Edit edit,
                        dns_diff_t *diff) {
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_getoriginnode(db, &node);
    if (result != OMU_R_SUCCESS) return result;
    dns_rdataset_t paramset, privateset;
    dns_rdataset_init(&paramset);
    dns_rdataset_init(&privateset);
    omu_result_t presult = OMU_R_NOTFOUND;
    if (type != 0) {
        presult = dns_db_findrdataset(db, node, version, type, 0, 0, &privateset, nullptr);
        if (presult != OMU_R_SUCCESS && presult != OMU_R_NOTFOUND) {
            dns_db_detachnode(db, &node);
            return presult;
        }
    }
    result =
        dns_db_findrdataset(db, node, version, dns_rdatatype_nsec3param, 0, 0, &paramset, nullptr);
    dns_db_detachnode(db, &node);
    auto apply = [&](dns_rdata_t *rdata) -> omu_result_t {
        dns_rdata_nsec3param_t param;
        omu_result_t r = dns_rdata_tostruct(rdata, &param, nullptr);
        if (r != OMU_R_SUCCESS) return r;
        return edit == Edit::add ? addnsec3(db, version, name, &param, nsecttl, unsecure, diff)
                                 : delnsec3(db, version, name, &param, diff);
    };
    if (result == OMU_R_SUCCESS) {
        for (result = dns_rdataset_first(&paramset); result == OMU_R_SUCCESS;
             result = dns_rdataset_next(&paramset)) {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdataset_current(&paramset, &rdata);
            // Only a complete chain: a non-zero flags byte is a chain in
            // some other state.
            if (rdata.length < 2 || rdata.data[1] != 0) continue;
            result = apply(&rdata);
            if (result != OMU_R_SUCCESS) break;
        }
        dns_rdataset_disassociate(&paramset);
        if (result != OMU_R_NOMORE) {
            if (presult == OMU_R_SUCCESS) dns_rdataset_disassociate(&privateset);
            return result;
        }
    } else if (result != OMU_R_NOTFOUND) {
        if (presult == OMU_R_SUCCESS) dns_rdataset_disassociate(&privateset);
        return result;
    }
    if (presult != OMU_R_SUCCESS) return OMU_R_SUCCESS;

    for (result = dns_rdataset_first(&privateset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(&privateset)) {
        dns_rdata_t priv = DNS_RDATA_INIT;
        dns_rdata_t rdata = DNS_RDATA_INIT;
        unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
        dns_rdataset_current(&privateset, &priv);
        if (!dns_nsec3param_fromprivate(&priv, &rdata, buf, sizeof(buf))) continue;
        if (better_param(&privateset, &rdata)) continue;
        result = apply(&rdata);
        if (result != OMU_R_SUCCESS) break;
    }
    dns_rdataset_disassociate(&privateset);
    return result == OMU_R_NOMORE ? OMU_R_SUCCESS : result;
}

}  // namespace

omu_result_t dns_nsec3_addnsec3(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *name,
                                const dns_rdata_nsec3param_t *nsec3param, dns_ttl_t nsecttl,
                                omu_boolean_t unsecure, dns_diff_t *diff) {
    REQUIRE(db != nullptr && version != nullptr && name != nullptr);
    REQUIRE(nsec3param != nullptr && diff != nullptr);
    return addnsec3(db, version, name, nsec3param, nsecttl, unsecure, diff);
}

omu_result_t dns_nsec3_addnsec3s(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *name,
                                 dns_ttl_t nsecttl, omu_boolean_t unsecure, dns_diff_t *diff) {
    return for_chains(db, version, name, nsecttl, unsecure, 0, Edit::add, diff);
}

omu_result_t dns_nsec3_addnsec3sx(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *name,
                                  dns_ttl_t nsecttl, omu_boolean_t unsecure, dns_rdatatype_t type,
                                  dns_diff_t *diff) {
    return for_chains(db, version, name, nsecttl, unsecure, type, Edit::add, diff);
}

omu_result_t dns_nsec3_delnsec3(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *name,
                                const dns_rdata_nsec3param_t *nsec3param, dns_diff_t *diff) {
    REQUIRE(db != nullptr && version != nullptr && name != nullptr);
    REQUIRE(nsec3param != nullptr && diff != nullptr);
    return delnsec3(db, version, name, nsec3param, diff);
}

omu_result_t dns_nsec3_delnsec3s(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *name,
                                 dns_diff_t *diff) {
    return dns_nsec3_delnsec3sx(db, version, name, 0, diff);
}

omu_result_t dns_nsec3_delnsec3sx(dns_db_t *db, dns_dbversion_t *version, const dns_name_t *name,
                                  dns_rdatatype_t type, dns_diff_t *diff) {
    return for_chains(db, version, name, 0, false, type, Edit::del, diff);
}

omu_result_t dns_nsec3param_deletechainsx(dns_db_t *db, dns_dbversion_t *ver,
                                          dns_rdatatype_t privatetype, dns_diff_t *diff) {
    REQUIRE(db != nullptr && ver != nullptr && diff != nullptr);
    const dns_name_t *origin = dns_db_origin(db);
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_getoriginnode(db, &node);
    if (result != OMU_R_SUCCESS) return result;
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    unsigned char buf[PRIVATE_BUFFERSIZE];

    result = dns_db_findrdataset(db, node, ver, dns_rdatatype_nsec3param, 0, 0, &rdataset, nullptr);
    if (result == OMU_R_SUCCESS) {
        for (result = dns_rdataset_first(&rdataset); result == OMU_R_SUCCESS;
             result = dns_rdataset_next(&rdataset)) {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdataset_current(&rdataset, &rdata);
            result = update_one_rr(db, ver, diff, DNS_DIFFOP_DEL, origin, rdataset.ttl, &rdata);
            if (result != OMU_R_SUCCESS) break;
            // Without a private type there is nowhere to record the chain:
            // a record of type 0 is no record at all, so none is added.
            if (privatetype == 0) continue;
            dns_rdata_t priv = DNS_RDATA_INIT;
            dns_nsec3param_toprivate(&rdata, &priv, privatetype, buf, sizeof(buf));
            buf[2] = DNS_NSEC3FLAG_REMOVE | DNS_NSEC3FLAG_NONSEC;
            bool flag = false;
            result = rr_exists(db, ver, origin, &priv, &flag);
            if (result != OMU_R_SUCCESS) break;
            if (!flag) {
                result = update_one_rr(db, ver, diff, DNS_DIFFOP_ADD, origin, 0, &priv);
                if (result != OMU_R_SUCCESS) break;
            }
        }
        dns_rdataset_disassociate(&rdataset);
        if (result != OMU_R_NOMORE) {
            dns_db_detachnode(db, &node);
            return result;
        }
    } else if (result != OMU_R_NOTFOUND) {
        dns_db_detachnode(db, &node);
        return result;
    }

    if (privatetype == 0) {
        dns_db_detachnode(db, &node);
        return OMU_R_SUCCESS;
    }
    result = dns_db_findrdataset(db, node, ver, privatetype, 0, 0, &rdataset, nullptr);
    dns_db_detachnode(db, &node);
    if (result == OMU_R_NOTFOUND) return OMU_R_SUCCESS;
    if (result != OMU_R_SUCCESS) return result;

    dns_diff_t temp;
    dns_diff_init(diff->mctx, &temp);
    result = collect_deletions(&rdataset, origin, &temp, [](dns_rdata_t *priv, bool *take) {
        // Records of the private type come from zone files and updates
        // too: anything that is not a well-formed chain record is left
        // alone rather than trusted to be short enough or long enough.
        dns_rdata_t param = DNS_RDATA_INIT;
        unsigned char pbuf[DNS_NSEC3PARAM_BUFFERSIZE];
        *take = dns_nsec3param_fromprivate(priv, &param, pbuf, sizeof(pbuf)) &&
                priv->data[2] != (DNS_NSEC3FLAG_REMOVE | DNS_NSEC3FLAG_NONSEC);
        return OMU_R_SUCCESS;
    });
    while (result == OMU_R_SUCCESS && !OMU_LIST_EMPTY(temp.tuples)) {
        dns_difftuple_t *tuple = OMU_LIST_HEAD(temp.tuples);
        OMU_LIST_UNLINK(temp.tuples, tuple, link);
        INSIST(tuple->rdata.length <= sizeof(buf));
        memmove(buf, tuple->rdata.data, tuple->rdata.length);
        dns_rdata_t priv = DNS_RDATA_INIT;
        omu_region_t r;
        r.base = buf;
        r.length = tuple->rdata.length;
        dns_rdata_fromregion(&priv, tuple->rdata.rdclass, privatetype, &r);
        result = do_one_tuple(&tuple, db, ver, diff);
        if (result != OMU_R_SUCCESS) break;
        buf[2] = DNS_NSEC3FLAG_REMOVE | DNS_NSEC3FLAG_NONSEC;
        bool flag = false;
        result = rr_exists(db, ver, origin, &priv, &flag);
        if (result != OMU_R_SUCCESS) break;
        if (!flag) result = update_one_rr(db, ver, diff, DNS_DIFFOP_ADD, origin, 0, &priv);
    }
    dns_diff_clear(&temp);
    return result;
}
