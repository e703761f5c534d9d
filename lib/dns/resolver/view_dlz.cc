// A view's dynamically loaded zones: the zone finds and the transfer
// decision through the view's driver instance and class.
#include <dns/dlz.h>
#include <dns/view.h>
#include <omu/assertions.h>

omu_result_t dns_dlzfindzone(dns_view_t *view, dns_name_t *name, unsigned int minlabels,
                             dns_db_t **dbp) {
    REQUIRE(DNS_VIEW_VALID(view));
    if (view->dlzdatabase == nullptr) return OMU_R_NOTFOUND;
    return dns_dlzdb_findzone(view->dlzdatabase, view->rdclass, name, minlabels, dbp);
}

// A driver that makes no transfer decision refuses (the instance level
// turns its silence into "not found").
omu_result_t dns_dlzallowzonexfr(dns_view_t *view, dns_name_t *name, omu_sockaddr_t *clientaddr,
                                 dns_db_t **dbp) {
    REQUIRE(DNS_VIEW_VALID(view));
    if (view->dlzdatabase == nullptr) return OMU_R_NOTFOUND;
    return dns_dlzdb_allowzonexfr(view->dlzdatabase, view->rdclass, name, clientaddr, dbp);
}
