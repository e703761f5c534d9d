// The zone's journal write: a finished difference goes to the zone's
// journal as one transaction. The changes themselves are made through the
// difference helpers (do_one_tuple, update_one_rr, increment_soa_serial).
#include <dns/journal.h>
#include <dns/log.h>
#include <omu/log.h>

#include "zone/zone_p.h"

omu_result_t zone_journal(dns_zone_t *zone, dns_diff_t *diff, const char *caller) {
    zone_debuglog(zone, "zone_journal", 1, "enter");
    const char *journalfile = zone->journal;
    if (journalfile == nullptr) return OMU_R_SUCCESS;
    dns_journal_t *journal = nullptr;
    omu_result_t result = dns_journal_open(zone->mctx, journalfile, true, &journal);
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_ERROR, "%s:dns_journal_open -> %s\n", caller,
                     omu_result_totext(result));
        return result;
    }
    result = dns_journal_write_transaction(journal, diff);
    dns_journal_destroy(&journal);
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_ERROR, "%s:dns_journal_write_transaction -> %s\n", caller,
                     omu_result_totext(result));
    }
    return result;
}
