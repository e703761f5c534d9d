// What the rdataset writer may ask of the stores that back rdatasets: the
// data of a one-record set read in place, so that it is written without
// the cursor calls and an rdata built for it.
#pragma once

#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <omu/assertions.h>
#include <omu/list.h>

// When `rdataset` is the tree database's, holds exactly one record and is
// not of type RRSIG (whose stored data carries a flag byte first), sets
// *data and *length to that record's data as it is stored (what the
// cursor calls would hand out) and returns true; else false.
bool dns__rbtdb_onerecord(const dns_rdataset_t *rdataset, const unsigned char **data,
                          unsigned int *length);

// When `rdataset` is the tree database's, holds exactly `count` records (at
// least one) and is not of type RRSIG, and its cursor stands on the first
// record (as dns_rdataset_first leaves it): fills rdata[0 .. count - 1] as
// dns_rdataset_current would at each record in turn (each initialised
// first), leaves the cursor as the calls of dns_rdataset_next up to its
// "no more" leave it, and returns true; else changes nothing and returns
// false.
bool dns__rbtdb_readrecords(dns_rdataset_t *rdataset, dns_rdata_t *rdata, unsigned int count);

// When `rdataset` is the tree database's, holds from two to `max` records
// and is not of type RRSIG: does what dns_rdataset_first and then
// dns__rbtdb_readrecords of all its records do, sets *countp to their
// number and returns true; else changes nothing and returns false.
bool dns__rbtdb_readall(dns_rdataset_t *rdataset, dns_rdata_t *rdata, unsigned int max,
                        unsigned int *countp);

// The records of a stored set as they lie, for a writer that takes them in
// place one after another: `first` is where dns_rdataset_first puts the
// cursor (in load order an entry of the offset table, else the first
// record), and dns__storedrecord() and dns__storednext() read and step
// from there as dns_rdataset_current and dns_rdataset_next do.
struct dns__storedrecords {
    const unsigned char *base;   // the stored set, its record count first
    const unsigned char *first;  // the entry of the first record
    unsigned int count;          // the number of records
    bool loadorder;              // whether entries are offsets into the set
};

// When `rdataset` is the tree database's, holds from two to `max` records
// and is not of type RRSIG: fills *records, leaves the cursor as
// dns_rdataset_first and the calls of dns_rdataset_next up to their "no
// more" leave it, and returns true; else changes nothing and returns false.
bool dns__rbtdb_storedrecords(dns_rdataset_t *rdataset, unsigned int max,
                              dns__storedrecords *records);

// The data of the record whose entry is `entry` (see above).
inline const unsigned char *dns__storedrecord(const dns__storedrecords *records,
                                              const unsigned char *entry, unsigned int *length) {
    const unsigned char *raw =
        records->loadorder ? records->base + ((static_cast<unsigned int>(entry[0]) << 24) |
                                              (static_cast<unsigned int>(entry[1]) << 16) |
                                              (static_cast<unsigned int>(entry[2]) << 8) | entry[3])
                           : entry;
    *length = (static_cast<unsigned int>(raw[0]) << 8) | raw[1];
    return raw + 4;
}

// The entry after `entry`.
inline const unsigned char *dns__storednext(const dns__storedrecords *records,
                                            const unsigned char *entry) {
    if (records->loadorder) return entry + 4;
    return entry + 4 + ((static_cast<unsigned int>(entry[0]) << 8) | entry[1]);
}

// dns_rdataset_towiresorted, told by the message writer that while the
// compression table holds `tablecount` entries the owner name would be
// written as the compression pointer `ownerptr` (0: nothing known); the
// owner is then written as that pointer without searching the table.
// `options` may hold DNS__RDATASETTOWIRE_NOTONE besides the public ones.
omu_result_t dns__rdataset_towireowner(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                       dns_compress_t *cctx, omu_buffer_t *target,
                                       dns_rdatasetorderfunc_t order, const void *order_arg,
                                       unsigned int options, unsigned int *countp,
                                       omu_uint16_t ownerptr, unsigned int tablecount);

// dns__rdataset_towireowner without an order function (`order` and
// `order_arg` null), for a set the caller has seen dns__rbtdb_onerecord()
// refuse: a stored set of several records to be taken round in cyclic
// order is written from where its records lie without the general
// writer's dispatch, any other set by that writer. The same bytes,
// results, counts and rollbacks.
omu_result_t dns__rdataset_towirestored(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                        dns_compress_t *cctx, omu_buffer_t *target,
                                        dns_rdatasetorderfunc_t order, const void *order_arg,
                                        unsigned int options, unsigned int *countp,
                                        omu_uint16_t ownerptr, unsigned int tablecount);

// An option of dns__rdataset_towireowner alone (the public writers clear
// it): the caller has seen dns__rbtdb_onerecord() refuse the set, which is
// then not asked again.
constexpr unsigned int DNS__RDATASETTOWIRE_NOTONE = 0x80000000U;

// Writes the one record of `rdataset` (neither a question nor a negative
// entry), whose stored data dns__rbtdb_onerecord() gave as `data` and
// `length`, as dns__rdataset_towireowner() writes such a set whole: the
// owner (as the pointer `ownerptr` when not 0, which the caller knows the
// table would give now), type, class, TTL, length and data. On failure the
// buffer's marks and the compression table are as before it. The caller
// counts the record.
omu_result_t dns__rdataset_towireone(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                     dns_compress_t *cctx, omu_buffer_t *target,
                                     const unsigned char *data, unsigned int length,
                                     omu_uint16_t ownerptr);

// The fields reset on every change of association (the handle's
// initialisation, invalidation and disassociation all clear them).
inline void dns__rdataset_clearcommon(dns_rdataset_t *rdataset) {
    OMU_LINK_INIT(rdataset, link);
    rdataset->rdclass = 0;
    rdataset->type = 0;
    rdataset->ttl = 0;
    rdataset->trust = 0;
    rdataset->covers = 0;
    rdataset->attributes = 0;
    rdataset->count = DNS_RDATASET_COUNT_UNSET;
    rdataset->private1 = nullptr;
    rdataset->private2 = nullptr;
    rdataset->private3 = nullptr;
    rdataset->privateuint4 = 0;
    rdataset->private5 = nullptr;
}

// dns_rdataset_init, inline for the message's hot paths (an rdataset
// taken per owner): the same fields set to the same values.
inline void dns__rdataset_initinline(dns_rdataset_t *rdataset) {
    rdataset->magic = DNS_RDATASET_MAGIC;
    rdataset->methods = nullptr;
    dns__rdataset_clearcommon(rdataset);
    rdataset->resign = 0;
    rdataset->private6 = nullptr;
}

// Whether letting go of the rdataset needs no work of its backing store:
// a set over a list (the message's own, setopt's) or a question entry,
// whose disassociate methods do nothing.
extern const dns_rdatasetmethods_t *const dns__rdataset_questionmethods;
inline bool dns__rdataset_plaindisassociate(const dns_rdataset_t *rdataset) {
    return rdataset->methods->disassociate == omu__rdatalist_disassociate ||
           rdataset->methods == dns__rdataset_questionmethods;
}

// The methods of a set over a list (what dns_rdatalist_tordataset binds).
extern dns_rdatasetmethods_t *const dns__rdatalist_methods;

// dns_rdatalist_tordataset, inline for the parser, which binds a set per
// question, record set and OPT record: the same checks, the same fields.
inline void dns__rdatalist_tordatasetinline(dns_rdatalist_t *rdatalist, dns_rdataset_t *rdataset) {
    REQUIRE(rdatalist != nullptr);
    REQUIRE(DNS_RDATASET_VALID(rdataset));
    REQUIRE(rdataset->methods == nullptr);
    rdataset->methods = dns__rdatalist_methods;
    rdataset->rdclass = rdatalist->rdclass;
    rdataset->type = rdatalist->type;
    rdataset->covers = rdatalist->covers;
    rdataset->ttl = rdatalist->ttl;
    rdataset->trust = 0;
    rdataset->private1 = rdatalist;
    rdataset->private2 = nullptr;
    rdataset->private3 = nullptr;
    rdataset->privateuint4 = 0;
    rdataset->private5 = nullptr;
}
