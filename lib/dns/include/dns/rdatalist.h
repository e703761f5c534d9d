// The rdatalist: a plain list of rdata with the common attributes of an
// rdataset, and the rdataset implementation over it. The list owns neither
// its rdata nor their bytes; its creator (a message, a loader, a diff) does.
#pragma once

#include <dns/rdata.h>
#include <dns/types.h>
#include <omu/list.h>
#include <omu/result.h>
#include <omu/types.h>

struct dns_rdatalist {
    dns_rdataclass_t rdclass;        // class of the records
    dns_rdatatype_t type;            // type of the records
    dns_rdatatype_t covers;          // covered type of SIG/RRSIG lists, else 0
    dns_ttl_t ttl;                   // TTL of the set
    OMU_LIST(dns_rdata_t) rdata;     // the records, through dns_rdata_t.link
    OMU_LINK(dns_rdatalist_t) link;  // for lists of rdatalists kept by their owner
};

// Class, type, covers and TTL 0, no records, link unlinked.
void dns_rdatalist_init(dns_rdatalist_t *rdatalist);

// Binds the valid, unassociated `rdataset` to the list: class, type, covers
// and TTL copied, trust none. Records appended to the list later are seen
// by the rdataset. Always success.
[[nodiscard]] omu_result_t dns_rdatalist_tordataset(dns_rdatalist_t *rdatalist,
                                                    dns_rdataset_t *rdataset);

// Whether rdataset is bound to a list (by dns_rdatalist_tordataset).
[[nodiscard]] bool dns_rdatalist_isbound(const dns_rdataset_t *rdataset);

// Stores in *rdatalist the list behind an rdataset made by
// dns_rdatalist_tordataset (not checked). Always success.
[[nodiscard]] omu_result_t dns_rdatalist_fromrdataset(dns_rdataset_t *rdataset,
                                                      dns_rdatalist_t **rdatalist);

// The list implementation's table functions, shared with other
// implementations that keep their records in an rdatalist.
void omu__rdatalist_disassociate(dns_rdataset_t *rdataset);
omu_result_t omu__rdatalist_first(dns_rdataset_t *rdataset);
omu_result_t omu__rdatalist_next(dns_rdataset_t *rdataset);
void omu__rdatalist_current(dns_rdataset_t *rdataset, dns_rdata_t *rdata);
void omu__rdatalist_clone(dns_rdataset_t *source, dns_rdataset_t *target);
unsigned int omu__rdatalist_count(dns_rdataset_t *rdataset);
// Attach the proof found among the rdatasets on `name` (the last NSEC or
// NSEC3 set of the class and the last RRSIG set covering its type); the
// three TTLs become the smallest of them. Results: success,
// OMU_R_NOTFOUND. `name` and its rdatasets must outlive the rdataset.
omu_result_t omu__rdatalist_addnoqname(dns_rdataset_t *rdataset, dns_name_t *name);
omu_result_t omu__rdatalist_addclosest(dns_rdataset_t *rdataset, dns_name_t *name);
// Hand the attached proof back: the owner into `name`, the two rdatasets
// cloned into `neg` and `negsig`. Results: success, OMU_R_NOTFOUND.
omu_result_t omu__rdatalist_getnoqname(dns_rdataset_t *rdataset, dns_name_t *name,
                                       dns_rdataset_t *neg, dns_rdataset_t *negsig);
omu_result_t omu__rdatalist_getclosest(dns_rdataset_t *rdataset, dns_name_t *name,
                                       dns_rdataset_t *neg, dns_rdataset_t *negsig);
