// Stand-ins for the neighbours the client code calls whose own modules
// are not linked into these tests: the server's counters and the host
// name. Weak, so that the real
// ones win once their modules are in the library.
#pragma once

#include <tarnsrv/os.h>
#include <tarnsrv/stats.h>

#include <atomic>
#include <cstring>

#include <tarnsrv/server.h>

// Counts into the server's name-server counters, where the real one does.
__attribute__((weak)) void ns_stats_increment(dns_nsstatscounter_t counter, omu_stats_t *) {
    if (ns_g_server != nullptr && ns_g_server->nsstats != nullptr)
        omu_stats_increment(ns_g_server->nsstats, counter);
}

__attribute__((weak)) omu_result_t ns_os_gethostname(char *buf, size_t len) {
    std::strncpy(buf, "standin-host", len);
    buf[len - 1] = '\0';
    return OMU_R_SUCCESS;
}
