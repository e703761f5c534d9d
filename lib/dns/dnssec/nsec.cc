// NSEC records: the NSEC record of a database node with its windowed type
// bitmap, type lookups in an NSEC bitmap, and whether a zone's keys rule
// out NSEC3.
#include <dns/db.h>
#include <dns/nsec.h>
#include <dns/rdata.h>
#include <dns/rdata/generic/dnskey_48.h>
#include <dns/rdata/generic/nsec_47.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/region.h>

#include <cstring>

#include "dnssec/nsec_p.h"

using dns__nsec::bit_isset;
using dns__nsec::set_bit;

// Clears in place each set bit up to and including `max_type` whose type is not authoritative at a
// zone cut. With A (1) and NS (2) set, bit 1 goes and bit 2 stays. `map` must reach the byte that
// holds `max_type`.
void dns__nsec::clear_delegation_types(unsigned char *map, unsigned int max_type) {
    // The counter is wider than 16 bits on purpose: with `max_type` 65535 a 16-bit one would wrap
    // to 0 and never end the loop.
    for (unsigned int i = 0; i <= max_type; i++) {
        if (bit_isset(map, i) && !dns_rdatatype_iszonecutauth(static_cast<dns_rdatatype_t>(i)))
            set_bit(map, i, 0);
    }
}

// Initialises `rdataset` itself, so callers may pass an uninitialised one. "Not found" is handed
// on unchanged, and callers read it as a zone without that type at its apex.
omu_result_t dns__nsec::find_apex_rdataset(dns_db_t *db, dns_dbversion_t *version,
                                           dns_rdatatype_t type, dns_rdataset_t *rdataset) {
    dns_rdataset_init(rdataset);
    dns_dbnode_t *node = nullptr;
    omu_result_t result = dns_db_getoriginnode(db, &node);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_db_findrdataset(db, node, version, type, 0, 0, rdataset, nullptr);
    // Runs whether or not the lookup succeeded, so no return after it leaks the node.
    dns_db_detachnode(db, &node);
    return result;
}

omu_result_t dns_nsec_buildrdata(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                                 const dns_name_t *target, unsigned char *buffer,
                                 dns_rdata_t *rdata) {
    REQUIRE(target != nullptr);
    REQUIRE(buffer != nullptr);
    REQUIRE(rdata != nullptr && rdata->data == nullptr);

    // Needed for the bitmap as well as the name area: the code below only switches bits on, so
    // stale bytes would show up as types.
    memset(buffer, 0, DNS_NSEC_BUFFERSIZE);
    omu_region_t r;
    dns_name_toregion(target, &r);
    memmove(buffer, r.base, r.length);
    // The raw bitmap shares the buffer with the output. There can be 256 windows with two header
    // bytes each, so a gap of 512 bytes keeps the encoded windows from overwriting raw bits not
    // yet read.
    unsigned char *map = buffer + r.length + 512;
    set_bit(map, dns_rdatatype_rrsig, 1);
    set_bit(map, dns_rdatatype_nsec, 1);
    // NSEC (47) is above RRSIG (46), so this start value covers both bits set above;
    // `collect_types` gets it by pointer to raise it for higher types.
    unsigned int max_type = dns_rdatatype_nsec;

    omu_result_t result =
        dns__nsec::collect_types(db, version, node, map, &max_type, [](dns_rdatatype_t) {});
    if (result != OMU_R_SUCCESS) return result;

    unsigned char *end = dns__nsec::encode_windows(buffer + r.length, map, max_type);
    omu_region_t out;
    out.base = buffer;
    out.length = static_cast<unsigned int>(end - buffer);
    // `rdata` points into `buffer` from here on, so the caller must keep the buffer alive and
    // unchanged while using it.
    dns_rdata_fromregion(rdata, dns_db_class(db), dns_rdatatype_nsec, &out);
    return OMU_R_SUCCESS;
}

omu_result_t dns_nsec_build(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                            const dns_name_t *target, dns_ttl_t ttl) {
    unsigned char data[DNS_NSEC_BUFFERSIZE];
    dns_rdata_t rdata = DNS_RDATA_INIT;
    omu_result_t result = dns_nsec_buildrdata(db, version, node, target, data, &rdata);
    if (result != OMU_R_SUCCESS) return result;

    // The list, its rdata and the rdataset refer to one another and to `data` by pointer, so all
    // of them have to live until the database call returns.
    dns_rdatalist_t rdatalist;
    dns_rdatalist_init(&rdatalist);
    rdatalist.rdclass = dns_db_class(db);
    rdatalist.type = dns_rdatatype_nsec;
    rdatalist.covers = 0;
    rdatalist.ttl = ttl;
    OMU_LIST_APPEND(rdatalist.rdata, &rdata, link);
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    result = dns_rdatalist_tordataset(&rdatalist, &rdataset);
    if (result == OMU_R_SUCCESS) {
        result = dns_db_addrdataset(db, node, version, 0, &rdataset, 0, nullptr);
        // An identical record already in place counts as success, which makes a repeated build
        // harmless.
        if (result == DNS_R_UNCHANGED) result = OMU_R_SUCCESS;
    }
    // The check is needed because a failed conversion can leave the rdataset unassociated.
    if (dns_rdataset_isassociated(&rdataset)) dns_rdataset_disassociate(&rdataset);
    return result;
}

omu_boolean_t dns_nsec_typepresent(dns_rdata_t *nsec, dns_rdatatype_t type) {
    // The type check comes first because the data is then parsed as an NSEC structure.
    REQUIRE(nsec != nullptr && nsec->type == dns_rdatatype_nsec);
    return dns__nsec::rdata_typepresent<dns_rdata_nsec_t>(nsec, type);
}

// True as soon as one apex DNSKEY has a listed algorithm: keys of algorithms 5 and 8 give true, 8
// alone gives false. No DNSKEY at all gives false, and on an error `answer` is not written.
omu_result_t dns_nsec_nseconly(dns_db_t *db, dns_dbversion_t *version, omu_boolean_t *answer) {
    REQUIRE(answer != nullptr);
    dns_rdataset_t rdataset;
    omu_result_t result =
        dns__nsec::find_apex_rdataset(db, version, dns_rdatatype_dnskey, &rdataset);
    if (result == OMU_R_NOTFOUND) {
        *answer = false;
        return OMU_R_SUCCESS;
    }
    if (result != OMU_R_SUCCESS) return result;
    *answer = dns__nsec::any_rdata(&rdataset, [](dns_rdata_t *rdata) {
        dns_rdata_dnskey_t dnskey;
        RUNTIME_CHECK(dns_rdata_tostruct(rdata, &dnskey, nullptr) == OMU_R_SUCCESS);
        // RSAMD5, DSA, ECC and RSASHA1 predate NSEC3 and cannot sign it.
        return dnskey.algorithm == 1 || dnskey.algorithm == 3 || dnskey.algorithm == 4 ||
               dnskey.algorithm == 5;
    });
    return OMU_R_SUCCESS;
}
