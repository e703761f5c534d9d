// Stand-ins for the raw-format reader until it is written: the raw file is
// opened as that reader will open it (so a missing file is still reported
// as such), and loading it is refused. The raw reader's own file replaces
// this one.
#include <dns/master.h>
#include <omu/assertions.h>
#include <omu/error.h>
#include <omu/result.h>
#include <omu/stdio.h>

#include "master_p.h"

omu_result_t dns__master_openfile_raw(dns_loadctx_t *lctx, const char *filename) {
    omu_result_t result = omu_stdio_open(filename, "r", &lctx->f);
    if (result != OMU_R_SUCCESS && result != OMU_R_FILENOTFOUND)
        UNEXPECTED_ERROR("omu_stdio_open() failed: %s", omu_result_totext(result));
    return result;
}

omu_result_t dns__master_load_raw(dns_loadctx_t *lctx) {
    REQUIRE(DNS_LCTX_VALID(lctx));
    return OMU_R_NOTIMPLEMENTED;
}
