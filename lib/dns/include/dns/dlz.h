// Dynamically loaded zone drivers: the registry of drivers by name, the
// driver instance a view holds, the zone and transfer lookups made through
// it, and the splitting of a driver's configuration text into arguments.
#pragma once

#include <dns/name.h>
#include <dns/types.h>
#include <omu/list.h>
#include <omu/mem.h>
#include <omu/result.h>
#include <omu/sockaddr.h>
#include <omu/types.h>
#include <omu/util.h>

inline constexpr uint32_t DNS_DLZ_MAGIC = OMU_MAGIC('D', 'L', 'Z', 'D');
#define DNS_DLZ_VALID(dlz) OMU_MAGIC_VALID(dlz, DNS_DLZ_MAGIC)

// Makes a driver instance called dlzname and stores its private data in
// *dbdata.
typedef omu_result_t (*dns_dlzcreate_t)(omu_mem_t *mctx, const char *dlzname, unsigned int argc,
                                        char *argv[], void *driverarg, void **dbdata);
// Frees an instance's private data (the pointer itself is given).
typedef void (*dns_dlzdestroy_t)(void *driverarg, void *dbdata);
// Success with a database in *dbp when the driver serves a zone of exactly
// this name; "not found" otherwise; any other result is a failure.
typedef omu_result_t (*dns_dlzfindzone_t)(void *driverarg, void *dbdata, omu_mem_t *mctx,
                                          dns_rdataclass_t rdclass, dns_name_t *name,
                                          dns_db_t **dbp);
// Whether clientaddr may transfer the zone `name`; when allowed, success
// with its database in *dbp. "not implemented" when the driver offers no
// transfers.
typedef omu_result_t (*dns_dlzallowzonexfr_t)(void *driverarg, void *dbdata, omu_mem_t *mctx,
                                              dns_rdataclass_t rdclass, dns_name_t *name,
                                              omu_sockaddr_t *clientaddr, dns_db_t **dbp);

// A driver's operations; create, destroy and findzone are required. A null
// allowzonexfr refuses every transfer.
typedef struct dns_dlzmethods {
    dns_dlzcreate_t create;
    dns_dlzdestroy_t destroy;
    dns_dlzfindzone_t findzone;
    dns_dlzallowzonexfr_t allowzonexfr;
} dns_dlzmethods_t;

// One registered driver.
typedef struct dns_dlzimplementation dns_dlzimplementation_t;
struct dns_dlzimplementation {
    const char *name;                        // the caller's text, not copied
    const dns_dlzmethods_t *methods;         // the caller's table
    omu_mem_t *mctx;                         // attached context of the registration
    void *driverarg;                         // passed to every slot
    OMU_LINK(dns_dlzimplementation_t) link;  // place in the registry
};

// One driver instance, held by a view.
typedef struct dns_dlzdb dns_dlzdb_t;
struct dns_dlzdb {
    unsigned int magic;                       // DNS_DLZ_MAGIC while valid
    omu_mem_t *mctx;                          // attached context the instance came from
    dns_dlzimplementation_t *implementation;  // the registry entry
    void *dbdata;                             // the driver's private data from create
};

// Registers a driver under drivername (letter case ignored when looked
// up); *dlzimp must be null. Results: success, "already exists", "out of
// memory".
[[nodiscard]] omu_result_t dns_dlzregister(const char *drivername, const dns_dlzmethods_t *methods,
                                           void *driverarg, omu_mem_t *mctx,
                                           dns_dlzimplementation_t **dlzimp);
// Removes a registration; *dlzimp must not be used afterwards.
void dns_dlzunregister(dns_dlzimplementation_t **dlzimp);

// Makes an instance of the driver drivername called dlzname; *dbp must be
// null. Results: success, "not found" (no such driver, logged), "out of
// memory", or the driver's create failure (*dbp stays null).
[[nodiscard]] omu_result_t dns_dlzcreate(omu_mem_t *mctx, const char *dlzname,
                                         const char *drivername, unsigned int argc, char *argv[],
                                         dns_dlzdb_t **dbp);
// Destroys the instance in *dbp and clears it.
void dns_dlzdestroy(dns_dlzdb_t **dbp);

// The zone served by the instance that is the longest suffix of `name`:
// the driver is asked for the name and then for each suffix one label
// shorter, while the suffix has more than minlabels labels and is not the
// root. Results: success with *dbp (null before), "not found", or the
// driver's first other failure.
[[nodiscard]] omu_result_t dns_dlzdb_findzone(dns_dlzdb_t *dlzdb, dns_rdataclass_t rdclass,
                                              dns_name_t *name, unsigned int minlabels,
                                              dns_db_t **dbp);
// The driver's decision on a transfer of `name` to clientaddr: success
// with *dbp, or a refusal. "not implemented" from the driver, and a driver
// without the slot, give "not found" (refused).
[[nodiscard]] omu_result_t dns_dlzdb_allowzonexfr(dns_dlzdb_t *dlzdb, dns_rdataclass_t rdclass,
                                                  dns_name_t *name, omu_sockaddr_t *clientaddr,
                                                  dns_db_t **dbp);

// The same through a view's instance (view->dlzdatabase) and class.
// Defined once the view object exists.
[[nodiscard]] omu_result_t dns_dlzfindzone(dns_view_t *view, dns_name_t *name,
                                           unsigned int minlabels, dns_db_t **dbp);
[[nodiscard]] omu_result_t dns_dlzallowzonexfr(dns_view_t *view, dns_name_t *name,
                                               omu_sockaddr_t *clientaddr, dns_db_t **dbp);

// Splits s in place into arguments separated by blanks, tabs and newlines;
// "{...}" groups text (blanks included) into one argument, joined to text
// right before the "{". *argvp gets an array of exactly *argcp pointers
// into s, allocated from mctx (the caller returns it with *argcp pointer
// sizes; none when *argcp is 0). Results: success, "out of memory".
[[nodiscard]] omu_result_t dns_dlzstrtoargv(omu_mem_t *mctx, char *s, unsigned int *argcp,
                                            char ***argvp);
