// Loads one zone through the checkers' module with the out-of-zone target
// checks asking the real system resolver, and writes what the zone logged
// to a file. Driven by tests/system/test_lint_targets.py, which runs it in
// a private network namespace whose resolver is a loopback name server;
// without TARN_TARGET_ZONE it is skipped.
#include <dns/log.h>
#include <dns/result.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "check-tool.h"

namespace {

TEST(ResolverZone, LoadWithSystemResolver) {
    const char *zonefile = getenv("TARN_TARGET_ZONE");
    const char *logpath = getenv("TARN_TARGET_LOG");
    if (zonefile == nullptr || logpath == nullptr) GTEST_SKIP() << "no zone named";
    const char *opts = getenv("TARN_TARGET_OPTIONS");
    if (opts != nullptr) zone_options = static_cast<unsigned int>(strtoul(opts, nullptr, 0));
    omu_mem_t *mctx = nullptr;
    ASSERT_EQ(omu_mem_create(0, 0, &mctx), OMU_R_SUCCESS);
    FILE *logfile = fopen(logpath, "w");
    ASSERT_NE(logfile, nullptr);
    omu_log_t *lctx = nullptr;
    ASSERT_EQ(setup_logging(mctx, logfile, &lctx), OMU_R_SUCCESS);
    dns_result_register();
    omu_result_t result =
        load_zone(mctx, "example.com", zonefile, dns_masterformat_text, "IN", nullptr);
    fprintf(logfile, "result: %s\n", omu_result_totext(result));
    omu_log_setcontext(nullptr);
    dns_log_setcontext(nullptr);
    omu_log_destroy(&lctx);
    fclose(logfile);
    omu_mem_destroy(&mctx);
}

}  // namespace
