// Link-time defaults for the address database's lifecycle, which the view
// calls when it builds its recursion machinery, while the database is not
// part of the build: weak, so that the real definitions replace them. The
// database cannot be made, so dns_view_createresolver fails at that step
// (and shuts the resolver down) and nothing else here is ever reached.
#include <dns/adb.h>
#include <omu/result.h>

__attribute__((weak)) omu_result_t dns_adb_create(omu_mem_t *, dns_view_t *, omu_timermgr_t *,
                                                  omu_taskmgr_t *, dns_adb_t **) {
    return OMU_R_NOTIMPLEMENTED;
}
__attribute__((weak)) void dns_adb_detach(dns_adb_t **adbp) {
    *adbp = nullptr;
}
__attribute__((weak)) void dns_adb_shutdown(dns_adb_t *) {}
__attribute__((weak)) void dns_adb_whenshutdown(dns_adb_t *, omu_task_t *, omu_event_t **) {}
__attribute__((weak)) void dns_adb_flush(dns_adb_t *) {}
__attribute__((weak)) void dns_adb_flushname(dns_adb_t *, dns_name_t *) {}
__attribute__((weak)) void dns_adb_dump(dns_adb_t *, FILE *) {}
