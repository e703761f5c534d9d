// Stand-ins for the neighbours the client code calls whose own modules
// are not linked into these tests: the server's counters (counted here so
// the tests can read them) and the host name. Weak, so that the real
// ones win once their modules are in the library.
#pragma once

#include <tarnsrv/os.h>
#include <tarnsrv/stats.h>

#include <atomic>
#include <cstring>

inline std::atomic<unsigned long> standin_counts[dns_nsstatscounter_max];

__attribute__((weak)) void ns_stats_increment(dns_nsstatscounter_t counter, omu_stats_t *) {
    standin_counts[counter].fetch_add(1, std::memory_order_relaxed);
}

__attribute__((weak)) omu_result_t ns_os_gethostname(char *buf, size_t len) {
    std::strncpy(buf, "standin-host", len);
    buf[len - 1] = '\0';
    return OMU_R_SUCCESS;
}
