// The rdatalist and the rdataset implementation over it: a cursor walking
// a plain list of rdata, and the negative proofs a message attaches to a
// list-backed set from the rdatasets of another name.
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <omu/assertions.h>
#include <omu/list.h>

#include "rdataset/rdataset_p.h"

namespace {

// Binds a rdataset to a plain list: private1 holds the list, private2 the cursor that first and
// next move and current reads, and private6 and private7 the names carrying the two negative
// proofs. The add functions store such a name and set an attribute bit, which the matching get
// function demands before it looks the proof up again. The table's address also serves to
// recognise list-backed sets.
dns_rdatasetmethods_t methods = {
    omu__rdatalist_disassociate,
    omu__rdatalist_first,
    omu__rdatalist_next,
    omu__rdatalist_current,
    omu__rdatalist_clone,
    omu__rdatalist_count,
    omu__rdatalist_addnoqname,
    omu__rdatalist_getnoqname,
    omu__rdatalist_addclosest,
    omu__rdatalist_getclosest,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The proof on `name` for rdatasets of class `rdclass`: the last NSEC or
// NSEC3 set of that class and the last RRSIG set covering its type.
omu_result_t findproof(dns_name_t *name, dns_rdataclass_t rdclass, dns_rdataset_t **negp,
                       dns_rdataset_t **negsigp) {
    REQUIRE(DNS_NAME_VALID(name));
    dns_rdataset_t *neg = nullptr;
    for (dns_rdataset_t *r = OMU_LIST_HEAD(name->list); r != nullptr; r = OMU_LIST_NEXT(r, link)) {
        if (r->rdclass == rdclass &&
            (r->type == dns_rdatatype_nsec || r->type == dns_rdatatype_nsec3)) {
            neg = r;
        }
    }
    if (neg == nullptr) {
        return OMU_R_NOTFOUND;
    }
    // A second walk is needed because a signature may stand ahead of the set it covers, and the
    // type to match is settled only after the whole first walk. With NSEC, RRSIG covering NSEC,
    // then NSEC3, the first walk ends on NSEC3, the signature does not match, and the result is
    // OMU_R_NOTFOUND.
    dns_rdataset_t *negsig = nullptr;
    for (dns_rdataset_t *r = OMU_LIST_HEAD(name->list); r != nullptr; r = OMU_LIST_NEXT(r, link)) {
        if (r->type == dns_rdatatype_rrsig && r->covers == neg->type) {
            negsig = r;
        }
    }
    if (negsig == nullptr) {
        return OMU_R_NOTFOUND;
    }
    *negp = neg;
    *negsigp = negsig;
    return OMU_R_SUCCESS;
}

// Attaches a proof by storing the pointer to the name, not a copy, so the name and its rdatasets
// must outlast every use of the proof. When findproof fails, the set, its attributes and the slot
// stay as they were.
omu_result_t addproof(dns_rdataset_t *rdataset, dns_name_t *name, unsigned int attribute,
                      void **slot) {
    dns_rdataset_t *neg = nullptr;
    dns_rdataset_t *negsig = nullptr;
    omu_result_t result = findproof(name, rdataset->rdclass, &neg, &negsig);
    if (result != OMU_R_SUCCESS) {
        return result;
    }
    // Answer and proof must expire together, so all three take the smallest TTL: 300, 3600 and 60
    // all become 60. This also changes the rdatasets on the proof's name.
    dns_ttl_t ttl = rdataset->ttl;
    if (neg->ttl < ttl) {
        ttl = neg->ttl;
    }
    if (negsig->ttl < ttl) {
        ttl = negsig->ttl;
    }
    rdataset->ttl = neg->ttl = negsig->ttl = ttl;
    rdataset->attributes |= attribute;
    *slot = name;
    return OMU_R_SUCCESS;
}

// Repeats the search on every call, so the stored name must still list both rdatasets. The three
// outputs are written only after both are found; rdataset supplies just the class.
omu_result_t getproof(dns_rdataset_t *rdataset, dns_name_t *stored, dns_name_t *name,
                      dns_rdataset_t *neg, dns_rdataset_t *negsig) {
    REQUIRE(DNS_NAME_VALID(stored));
    dns_rdataset_t *tneg = nullptr;
    dns_rdataset_t *tnegsig = nullptr;
    omu_result_t result = findproof(stored, rdataset->rdclass, &tneg, &tnegsig);
    if (result != OMU_R_SUCCESS) {
        return result;
    }
    dns_name_clone(stored, name);
    dns_rdataset_clone(tneg, neg);
    dns_rdataset_clone(tnegsig, negsig);
    return OMU_R_SUCCESS;
}

}  // namespace

dns_rdatasetmethods_t *const dns__rdatalist_methods = &methods;

bool dns_rdatalist_isbound(const dns_rdataset_t *rdataset) { return rdataset->methods == &methods; }

// Overwrites whatever the structure held and frees nothing, so entries still linked from it would
// be lost to the list.
void dns_rdatalist_init(dns_rdatalist_t *rdatalist) {
    REQUIRE(rdatalist != nullptr);
    rdatalist->rdclass = 0;
    rdatalist->type = 0;
    rdatalist->covers = 0;
    rdatalist->ttl = 0;
    OMU_LIST_INIT(rdatalist->rdata);
    OMU_LINK_INIT(rdatalist, link);
}

omu_result_t dns_rdatalist_tordataset(dns_rdatalist_t *rdatalist, dns_rdataset_t *rdataset) {
    dns__rdatalist_tordatasetinline(rdatalist, rdataset);
    return OMU_R_SUCCESS;
}

// Hands back the bound list itself, not a copy. The cast is unchecked, so the set must be one
// bound to a rdatalist.
omu_result_t dns_rdatalist_fromrdataset(dns_rdataset_t *rdataset, dns_rdatalist_t **rdatalist) {
    REQUIRE(rdataset != nullptr);
    REQUIRE(rdatalist != nullptr);
    *rdatalist = static_cast<dns_rdatalist_t *>(rdataset->private1);
    return OMU_R_SUCCESS;
}

// The set only borrows the list, so there is nothing to release here.
void omu__rdatalist_disassociate(dns_rdataset_t *rdataset) {
    OMU_UNUSED(rdataset);
}

omu_result_t omu__rdatalist_first(dns_rdataset_t *rdataset) {
    dns_rdatalist_t *list = static_cast<dns_rdatalist_t *>(rdataset->private1);
    rdataset->private2 = OMU_LIST_HEAD(list->rdata);
    return rdataset->private2 == nullptr ? OMU_R_NOMORE : OMU_R_SUCCESS;
}

// A null cursor means the walk has ended or not begun, and it stays there. With two entries, first
// and one next succeed, and each further next returns OMU_R_NOMORE until first restarts the walk.
omu_result_t omu__rdatalist_next(dns_rdataset_t *rdataset) {
    dns_rdata_t *rdata = static_cast<dns_rdata_t *>(rdataset->private2);
    if (rdata == nullptr) {
        return OMU_R_NOMORE;
    }
    rdataset->private2 = OMU_LIST_NEXT(rdata, link);
    return rdataset->private2 == nullptr ? OMU_R_NOMORE : OMU_R_SUCCESS;
}

// Valid only after first or next returned OMU_R_SUCCESS; at any other time the cursor is null and
// the assertion fails.
void omu__rdatalist_current(dns_rdataset_t *rdataset, dns_rdata_t *rdata) {
    dns_rdata_t *cur = static_cast<dns_rdata_t *>(rdataset->private2);
    REQUIRE(cur != nullptr);
    dns_rdata_clone(cur, rdata);
}

// Source and target share the same list and any attached proof names, as only pointers are copied.
void omu__rdatalist_clone(dns_rdataset_t *source, dns_rdataset_t *target) {
    REQUIRE(source != nullptr);
    REQUIRE(target != nullptr);
    // The copy keeps its own list membership (a handle's link says where
    // that handle is listed, not where its source is) and its own cursor.
    auto link = target->link;
    *target = *source;
    target->link = link;
    // The clone starts without a position, so first must be called on it before current.
    target->private2 = nullptr;
}

// Counts by walking the whole list, which leaves the cursor alone, so it may be called in the
// middle of an iteration.
unsigned int omu__rdatalist_count(dns_rdataset_t *rdataset) {
    dns_rdatalist_t *list = static_cast<dns_rdatalist_t *>(rdataset->private1);
    unsigned int n = 0;
    for (dns_rdata_t *r = OMU_LIST_HEAD(list->rdata); r != nullptr; r = OMU_LIST_NEXT(r, link)) {
        n++;
    }
    return n;
}

omu_result_t omu__rdatalist_addnoqname(dns_rdataset_t *rdataset, dns_name_t *name) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    return addproof(rdataset, name, DNS_RDATASETATTR_NOQNAME, &rdataset->private6);
}

// Uses its own slot and attribute bit, so one set can carry this proof and the noqname proof at
// once.
omu_result_t omu__rdatalist_addclosest(dns_rdataset_t *rdataset, dns_name_t *name) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    return addproof(rdataset, name, DNS_RDATASETATTR_CLOSEST, &rdataset->private7);
}

omu_result_t omu__rdatalist_getnoqname(dns_rdataset_t *rdataset, dns_name_t *name,
                                       dns_rdataset_t *neg, dns_rdataset_t *negsig) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    // addproof sets this bit together with the slot, so the bit shows that private6 holds a name.
    REQUIRE((rdataset->attributes & DNS_RDATASETATTR_NOQNAME) != 0);
    return getproof(rdataset, static_cast<dns_name_t *>(rdataset->private6), name, neg, negsig);
}

omu_result_t omu__rdatalist_getclosest(dns_rdataset_t *rdataset, dns_name_t *name,
                                       dns_rdataset_t *neg, dns_rdataset_t *negsig) {
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE((rdataset->attributes & DNS_RDATASETATTR_CLOSEST) != 0);
    return getproof(rdataset, static_cast<dns_name_t *>(rdataset->private7), name, neg, negsig);
}
