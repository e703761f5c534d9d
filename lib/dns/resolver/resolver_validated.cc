// Validation of what a fetch context caches: starting validators and
// taking their results. Until the validator is part of the build no
// validator can be started: data that must be validated fails the fetch,
// and no context ever has a validator to cancel.
#include <dns/adb.h>
#include <dns/rbt.h>
#include <dns/rdataset.h>
#include <omu/assertions.h>
#include <omu/util.h>

#include "resolver/resolver_p.h"

void fctx__cancelvalidators(fetchctx_t *fctx) {
    INSIST(fctx->validator == nullptr);
    INSIST(OMU_LIST_EMPTY(fctx->validators));
}

omu_result_t valcreate(fetchctx_t *fctx, dns_adbaddrinfo_t *addrinfo, dns_name_t *name,
                       dns_rdatatype_t type, dns_rdataset_t *rdataset,
                       dns_rdataset_t *sigrdataset, unsigned int valoptions, omu_task_t *task) {
    OMU_UNUSED(fctx);
    OMU_UNUSED(addrinfo);
    OMU_UNUSED(name);
    OMU_UNUSED(type);
    OMU_UNUSED(rdataset);
    OMU_UNUSED(sigrdataset);
    OMU_UNUSED(valoptions);
    OMU_UNUSED(task);
    return OMU_R_NOTIMPLEMENTED;
}
