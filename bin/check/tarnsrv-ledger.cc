// tarnsrv-ledger prints a zone journal as text: for each transaction the
// records it deleted and added, in zone-file form.
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/result.h>
#include <omu/error.h>
#include <omu/log.h>
#include <omu/mem.h>
#include <omu/result.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log-stream.h"

namespace {

// Every message of the base and DNS libraries goes, bare, to errout.
omu_result_t setup_logging(omu_mem_t *mctx, FILE *errout, omu_log_t **logp) {
    omu_log_t *logctx = nullptr;
    omu_logconfig_t *logconfig = nullptr;
    // The memory context comes first because the log context and its configuration are created
    // from it; both are filled in together here.
    omu_result_t result = omu_log_create(mctx, &logctx, &logconfig);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("omu_log_create() failed: %s", omu_result_totext(result));
        // A failure ends the program inside this function, so a return means success, which is why
        // main can discard the result.
        exit(1);
    }
    omu_log_setcontext(logctx);
    dns_log_init(logctx);
    dns_log_setcontext(logctx);
    result = use_stream_channel(logconfig, errout);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("cannot set up the log channel: %s", omu_result_totext(result));
        exit(1);
    }
    *logp = logctx;
    return OMU_R_SUCCESS;
}

}  // namespace

int main(int argc, char **argv) {
    // Exactly one operand is accepted, so argc is 2: the program name and the journal.
    if (argc != 2) {
        printf("usage: %s journal\n", argv[0]);
        return 1;
    }
    omu_mem_t *mctx = nullptr;
    omu_log_t *lctx = nullptr;
    omu_result_t result = omu_mem_create(0, 0, &mctx);
    if (result != OMU_R_SUCCESS) {
        UNEXPECTED_ERROR("omu_mem_create() failed: %s", omu_result_totext(result));
        exit(1);
    }
    (void)setup_logging(mctx, stderr, &lctx);
    dns_result_register();

    result = dns_journal_print(mctx, argv[1], stdout);
    // Only a missing journal gets a line of its own here; other failures reach the caller through
    // the exit status.
    if (result == DNS_R_NOJOURNAL) fprintf(stderr, "%s\n", dns_result_totext(result));
    // Buffered output may meet a write error only when it is flushed, for example on a full disk.
    // That turns a success into a failure, while an earlier failure keeps its own result.
    if (fflush(stdout) != 0 && result == OMU_R_SUCCESS) result = OMU_R_FAILURE;

    // The global log context is cleared before the log is destroyed, and the memory context goes
    // last because the log was created from it.
    omu_log_setcontext(nullptr);
    omu_log_destroy(&lctx);
    omu_mem_destroy(&mctx);
    return result == OMU_R_SUCCESS ? 0 : 1;
}
