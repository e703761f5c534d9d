// The zone settings that carry logic of their own: the dial-up heartbeat,
// the forced reload, the statistics switches, the update-policy getter and
// the check of names in records that arrive by transfer or update.
#include <dns/log.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/ssu.h>
#include <omu/error.h>
#include <omu/log.h>
#include <omu/stats.h>

#include "zone/zone_p.h"

void dns_zone_dialup(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    bool notify = DNS_ZONE_FLAG(zone, DNS_ZONEFLG_DIALNOTIFY);
    bool refresh = DNS_ZONE_FLAG(zone, DNS_ZONEFLG_DIALREFRESH);
    zone_debuglog(zone, "dns_zone_dialup", 3, "notify = %d, refresh = %d", notify ? 1 : 0,
                  refresh ? 1 : 0);
    if (notify) dns_zone_notify(zone);
    // A master has nothing to refresh from: the heartbeat only sends its
    // NOTIFY messages.
    if (zone->type != dns_zone_master && refresh) dns_zone_refresh(zone);
}

void dns_zone_forcereload(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    if (zone->type == dns_zone_master) return;
    LOCK_ZONE(zone);
    DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_FORCEXFER);
    UNLOCK_ZONE(zone);
    dns_zone_refresh(zone);
}

omu_boolean_t dns_zone_isforced(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    return DNS_ZONE_FLAG(zone, DNS_ZONEFLG_FORCEXFER);
}

omu_result_t dns_zone_setstatistics(dns_zone_t *zone, omu_boolean_t on) {
    REQUIRE(DNS_ZONE_VALID(zone));
    (void)on;
    return OMU_R_NOTIMPLEMENTED;
}

omu_uint64_t *dns_zone_getstatscounters(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    return nullptr;
}

void dns_zone_setrequeststats(dns_zone_t *zone, omu_stats_t *stats) {
    REQUIRE(DNS_ZONE_VALID(zone));
    LOCK_ZONE(zone);
    if (zone->requeststats_on && stats == nullptr) {
        // Counting stops; the set stays attached until the zone goes.
        zone->requeststats_on = false;
    } else if (!zone->requeststats_on && stats != nullptr) {
        // The daemon hands a new set at every configuration load while
        // counting is wanted: switching back on counts in that new set,
        // so that what the statistics channel shows starts afresh.
        if (zone->requeststats != nullptr) omu_stats_detach(&zone->requeststats);
        omu_stats_attach(stats, &zone->requeststats);
        zone->requeststats_on = true;
    }
    UNLOCK_ZONE(zone);
}

omu_stats_t *dns_zone_getrequeststats(dns_zone_t *zone) {
    // Read by every query on client tasks: a plain read, no check.
    return zone->requeststats_on ? zone->requeststats : nullptr;
}

void dns_zone_getssutable(dns_zone_t *zone, dns_ssutable_t **table) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(table != nullptr && *table == nullptr);
    LOCK_ZONE(zone);
    if (zone->ssutable != nullptr) dns_ssutable_attach(zone->ssutable, table);
    UNLOCK_ZONE(zone);
}

omu_result_t dns_zone_checknames(dns_zone_t *zone, dns_name_t *name, dns_rdata_t *rdata) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(name != nullptr && rdata != nullptr);
    if (!DNS_ZONE_OPTION(zone, DNS_ZONEOPT_CHECKNAMES)) return OMU_R_SUCCESS;

    bool fail = DNS_ZONE_OPTION(zone, DNS_ZONEOPT_CHECKNAMESFAIL);
    int level = fail ? OMU_LOG_ERROR : OMU_LOG_WARNING;

    if (!dns_rdata_checkowner(name, rdata->rdclass, rdata->type, true)) {
        char namebuf[DNS_NAME_FORMATSIZE];
        char typebuf[DNS_RDATATYPE_FORMATSIZE];
        dns_name_format(name, namebuf, sizeof(namebuf));
        dns_rdatatype_format(rdata->type, typebuf, sizeof(typebuf));
        dns_zone_log(zone, level, "%s/%s: %s", namebuf, typebuf,
                     omu_result_totext(DNS_R_BADOWNERNAME));
        if (fail) return DNS_R_BADOWNERNAME;
    }

    dns_fixedname_t fixed;
    dns_name_t *bad = dns_fixedname_initname(&fixed);
    if (!dns_rdata_checknames(rdata, name, bad)) {
        char namebuf[DNS_NAME_FORMATSIZE];
        char namebuf2[DNS_NAME_FORMATSIZE];
        char typebuf[DNS_RDATATYPE_FORMATSIZE];
        dns_name_format(name, namebuf, sizeof(namebuf));
        dns_name_format(bad, namebuf2, sizeof(namebuf2));
        dns_rdatatype_format(rdata->type, typebuf, sizeof(typebuf));
        dns_zone_log(zone, level, "%s/%s: %s: %s ", namebuf, typebuf, namebuf2,
                     omu_result_totext(DNS_R_BADNAME));
        if (fail) return DNS_R_BADNAME;
    }
    return OMU_R_SUCCESS;
}
