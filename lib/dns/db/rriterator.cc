// The RR iterator: walks every record of one database version, node by
// node through the database iterator and rdataset by rdataset through each
// node's rdataset iterator, marking each rdataset for load-order records.
#include <dns/rriterator.h>
#include <omu/assertions.h>
#include <omu/error.h>

namespace {

// Drops the rdataset, the rdataset iterator and the node the iterator holds.
void release(dns_rriterator_t *it) {
    if (dns_rdataset_isassociated(&it->rdataset)) {
        dns_rdataset_disassociate(&it->rdataset);
    }
    if (it->rdatasetit != nullptr) {
        dns_rdatasetiter_destroy(&it->rdatasetit);
    }
    if (it->node != nullptr) {
        dns_db_detachnode(it->db, &it->node);
    }
}

// Takes the rdataset under the rdataset iterator and puts its cursor on
// its first record, in the order the records were added.
omu_result_t take_rdataset(dns_rriterator_t *it) {
    dns_rdatasetiter_current(it->rdatasetit, &it->rdataset);
    it->rdataset.attributes |= DNS_RDATASETATTR_LOADORDER;
    return dns_rdataset_first(&it->rdataset);
}

// Takes the node under the database iterator and opens its rdatasets:
// the first of them's result, or the failure of getting there.
omu_result_t open_node(dns_rriterator_t *it) {
    omu_result_t result =
        dns_dbiterator_current(it->dbit, &it->node, dns_fixedname_name(&it->fixedname));
    if (result != OMU_R_SUCCESS) {
        return result;
    }
    result = dns_db_allrdatasets(it->db, it->node, it->ver, it->now, &it->rdatasetit);
    if (result != OMU_R_SUCCESS) {
        return result;
    }
    return dns_rdatasetiter_first(it->rdatasetit);
}

// Gives up the current node and its rdataset iterator and moves the
// database iterator on.
omu_result_t leave_node(dns_rriterator_t *it) {
    if (it->rdatasetit != nullptr) {
        dns_rdatasetiter_destroy(&it->rdatasetit);
    }
    if (it->node != nullptr) {
        dns_db_detachnode(it->db, &it->node);
    }
    return dns_dbiterator_next(it->dbit);
}

}  // namespace

omu_result_t dns_rriterator_init(dns_rriterator_t *it, dns_db_t *db, dns_dbversion_t *ver,
                                 omu_stdtime_t now) {
    REQUIRE(it != nullptr);
    // Everything is in a defined state before the database is asked, and
    // the magic is set only once that worked: an iterator whose set-up
    // failed is invalid to every other call instead of half made.
    it->magic = 0;
    it->db = db;
    it->dbit = nullptr;
    it->ver = ver;
    it->now = now;
    it->node = nullptr;
    it->rdatasetit = nullptr;
    dns_rdata_init(&it->rdata);
    dns_rdataset_init(&it->rdataset);
    dns_fixedname_init(&it->fixedname);
    omu_result_t result = dns_db_createiterator(it->db, 0, &it->dbit);
    if (result != OMU_R_SUCCESS) {
        return result;
    }
    it->result = OMU_R_SUCCESS;
    it->magic = DNS_RRITERATOR_MAGIC;
    return OMU_R_SUCCESS;
}

omu_result_t dns_rriterator_first(dns_rriterator_t *it) {
    REQUIRE(DNS_RRITERATOR_VALID(it));
    release(it);

    it->result = dns_dbiterator_first(it->dbit);
    while (it->result == OMU_R_SUCCESS) {
        omu_result_t result =
            dns_dbiterator_current(it->dbit, &it->node, dns_fixedname_name(&it->fixedname));
        if (result != OMU_R_SUCCESS) {
            it->result = result;
            break;
        }
        result = dns_db_allrdatasets(it->db, it->node, it->ver, it->now, &it->rdatasetit);
        if (result != OMU_R_SUCCESS) {
            it->result = result;
            break;
        }
        if (dns_rdatasetiter_first(it->rdatasetit) != OMU_R_SUCCESS) {
            // Nothing at this node in this version: try the next one.
            it->result = leave_node(it);
            continue;
        }
        it->result = take_rdataset(it);
        break;
    }
    return it->result;
}

omu_result_t dns_rriterator_next(dns_rriterator_t *it) {
    REQUIRE(DNS_RRITERATOR_VALID(it));
    if (it->result != OMU_R_SUCCESS) {
        return it->result;
    }
    INSIST(it->dbit != nullptr);
    INSIST(it->node != nullptr);
    INSIST(it->rdatasetit != nullptr);

    it->result = dns_rdataset_next(&it->rdataset);
    if (it->result == OMU_R_NOMORE) {
        return dns_rriterator_nextrrset(it);
    }
    return it->result;
}

omu_result_t dns_rriterator_nextrrset(dns_rriterator_t *it) {
    REQUIRE(DNS_RRITERATOR_VALID(it));
    if (dns_rdataset_isassociated(&it->rdataset)) {
        dns_rdataset_disassociate(&it->rdataset);
    }
    // Past the last node, or stopped by a failure, there is no rdataset
    // iterator left to step: the iterator stays where it is.
    if (it->rdatasetit == nullptr) {
        INSIST(it->result != OMU_R_SUCCESS);
        return it->result;
    }
    it->result = dns_rdatasetiter_next(it->rdatasetit);

    while (it->result == OMU_R_NOMORE) {
        it->result = leave_node(it);
        if (it->result != OMU_R_SUCCESS) {
            return it->result;
        }
        it->result = open_node(it);
        if (it->rdatasetit == nullptr && it->result != OMU_R_SUCCESS) {
            // Failed before the node's rdatasets could be opened.
            return it->result;
        }
    }
    if (it->result == OMU_R_SUCCESS) {
        it->result = take_rdataset(it);
    }
    return it->result;
}

void dns_rriterator_current(dns_rriterator_t *it, dns_name_t **name, omu_uint32_t *ttl,
                            dns_rdataset_t **rdataset, dns_rdata_t **rdata) {
    REQUIRE(DNS_RRITERATOR_VALID(it));
    REQUIRE(name != nullptr && *name == nullptr);
    REQUIRE(ttl != nullptr);
    REQUIRE(it->result == OMU_R_SUCCESS);
    REQUIRE(dns_rdataset_isassociated(&it->rdataset));

    *name = dns_fixedname_name(&it->fixedname);
    *ttl = it->rdataset.ttl;
    dns_rdata_reset(&it->rdata);
    dns_rdataset_current(&it->rdataset, &it->rdata);
    if (rdataset != nullptr) {
        *rdataset = &it->rdataset;
    }
    if (rdata != nullptr) {
        *rdata = &it->rdata;
    }
}

void dns_rriterator_pause(dns_rriterator_t *it) {
    REQUIRE(DNS_RRITERATOR_VALID(it));
    RUNTIME_CHECK(dns_dbiterator_pause(it->dbit) == OMU_R_SUCCESS);
}

void dns_rriterator_destroy(dns_rriterator_t *it) {
    REQUIRE(DNS_RRITERATOR_VALID(it));
    release(it);
    dns_dbiterator_destroy(&it->dbit);
}
