// Signing-state records of the zone's private type, read to tell which
// denial-of-existence chains a zone has or is about to have.
#include <dns/db.h>
#include <dns/nsec3.h>
#include <dns/private.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <omu/assertions.h>
#include <omu/error.h>

#include <cstring>

namespace {

// A key-signing record: algorithm, key tag, removal byte, completion byte.
constexpr unsigned int KEYRECORD_LENGTH = 5;

bool key_in_progress(const dns_rdata_t *rdata) {
    return rdata->length == KEYRECORD_LENGTH && rdata->data[0] != 0 && rdata->data[3] == 0 &&
           rdata->data[4] == 0;
}

// True when the private records say that the chain of `param` goes away
// with an NSEC chain to follow it.
bool ignore(dns_rdata_t *param, dns_rdataset_t *privateset) {
    dns_rdataset_t set;
    dns_rdataset_init(&set);
    dns_rdataset_clone(privateset, &set);
    bool answer = false;
    for (omu_result_t result = dns_rdataset_first(&set); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(&set)) {
        dns_rdata_t priv = DNS_RDATA_INIT;
        dns_rdata_t rdata = DNS_RDATA_INIT;
        unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
        dns_rdataset_current(&set, &priv);
        if (!dns_nsec3param_fromprivate(&priv, &rdata, buf, sizeof(buf))) continue;
        // Another chain being built replaces whatever is removed.
        if ((rdata.data[1] & DNS_NSEC3FLAG_CREATE) != 0) break;
        // Same hash, iterations, salt length and salt (flags aside).
        if (rdata.length != param->length || rdata.data[0] != param->data[0] ||
            memcmp(rdata.data + 2, param->data + 2, param->length - 2) != 0)
            continue;
        answer = (rdata.data[1] & DNS_NSEC3FLAG_NONSEC) == 0;
        break;
    }
    dns_rdataset_disassociate(&set);
    return answer;
}

}  // namespace

omu_result_t dns_private_chains(dns_db_t *db, dns_dbversion_t *ver, dns_rdatatype_t privatetype,
                                omu_boolean_t *build_nsec, omu_boolean_t *build_nsec3) {
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_getoriginnode(db, &node);
    if (result != OMU_R_SUCCESS) return result;

    dns_rdataset_t nsecset, nsec3paramset, privateset;
    dns_rdataset_init(&nsecset);
    dns_rdataset_init(&nsec3paramset);
    dns_rdataset_init(&privateset);
    auto release = [&]() {
        if (dns_rdataset_isassociated(&nsecset)) dns_rdataset_disassociate(&nsecset);
        if (dns_rdataset_isassociated(&nsec3paramset)) dns_rdataset_disassociate(&nsec3paramset);
        if (dns_rdataset_isassociated(&privateset)) dns_rdataset_disassociate(&privateset);
        if (node != nullptr) dns_db_detachnode(db, &node);
    };

    result = dns_db_findrdataset(db, node, ver, dns_rdatatype_nsec, 0, 0, &nsecset, nullptr);
    if (result != OMU_R_SUCCESS && result != OMU_R_NOTFOUND) {
        release();
        return result;
    }
    result =
        dns_db_findrdataset(db, node, ver, dns_rdatatype_nsec3param, 0, 0, &nsec3paramset, nullptr);
    if (result != OMU_R_SUCCESS && result != OMU_R_NOTFOUND) {
        release();
        return result;
    }
    bool has_nsec = dns_rdataset_isassociated(&nsecset);
    bool has_param = dns_rdataset_isassociated(&nsec3paramset);

    // Both kinds at the apex: a change from one to the other is under way.
    if (has_nsec && has_param) {
        if (build_nsec != nullptr) *build_nsec = true;
        if (build_nsec3 != nullptr) *build_nsec3 = true;
        release();
        return OMU_R_SUCCESS;
    }

    if (privatetype != 0) {
        result = dns_db_findrdataset(db, node, ver, privatetype, 0, 0, &privateset, nullptr);
        if (result != OMU_R_SUCCESS && result != OMU_R_NOTFOUND) {
            release();
            return result;
        }
    }
    bool has_private = dns_rdataset_isassociated(&privateset);

    // What the private records say, in one pass.
    bool some_not_removed = false;  // a chain record without the removal flag
    bool some_building = false;     // a chain record with the build flag
    bool some_key = false;          // a key-signing record still in progress
    if (has_private) {
        for (result = dns_rdataset_first(&privateset); result == OMU_R_SUCCESS;
             result = dns_rdataset_next(&privateset)) {
            dns_rdata_t priv = DNS_RDATA_INIT;
            dns_rdata_t rdata = DNS_RDATA_INIT;
            unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
            dns_rdataset_current(&privateset, &priv);
            if (dns_nsec3param_fromprivate(&priv, &rdata, buf, sizeof(buf))) {
                unsigned int flags = rdata.data[1];
                if ((flags & DNS_NSEC3FLAG_REMOVE) == 0) some_not_removed = true;
                if ((flags & DNS_NSEC3FLAG_CREATE) != 0) some_building = true;
            } else if (key_in_progress(&priv)) {
                some_key = true;
            }
        }
    }

    bool nsec = false, nsec3 = false;
    if (has_nsec) {
        nsec = true;
        nsec3 = some_not_removed;
    } else if (has_param) {
        nsec3 = true;
        if (has_private && !some_building && dns_rdataset_count(&nsec3paramset) == 1) {
            omu_result_t r = dns_rdataset_first(&nsec3paramset);
            INSIST(r == OMU_R_SUCCESS);
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdataset_current(&nsec3paramset, &rdata);
            nsec = ignore(&rdata, &privateset);
        }
    } else {
        nsec = some_key && !some_building;
        nsec3 = some_key && some_building;
    }
    if (build_nsec != nullptr) *build_nsec = nsec;
    if (build_nsec3 != nullptr) *build_nsec3 = nsec3;
    release();
    return OMU_R_SUCCESS;
}
