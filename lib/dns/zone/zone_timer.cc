// The zone's maintenance timer and the duties it runs: the choice of the
// next due time, expiry and refresh of secondary and stub zones, the
// scheduled dump, the entry points that trigger maintenance from outside,
// and the shutdown that cancels a zone's outstanding work.
#include <dns/log.h>
#include <dns/master.h>
#include <dns/request.h>
#include <dns/result.h>
#include <dns/xfrin.h>
#include <omu/error.h>
#include <omu/log.h>
#include <omu/random.h>

#include "zone/zone_p.h"
#include "zone/zone_sign_p.h"

namespace {

// Lowers *next to t when t is set and earlier (or *next is unset).
void lower(omu_time_t *next, const omu_time_t *t) {
    if (zone_timeset(t) && (!zone_timeset(next) || zone_earlier(t, next))) *next = *t;
}

bool dump_pending(dns_zone_t *zone) {
    return DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDDUMP) && !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_DUMPING);
}

}  // namespace

void zone_settimer(dns_zone_t *zone, omu_time_t *now) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(LOCKED_ZONE(zone));
    // A zone no manager has adopted has no timer (dns_zone_maintenance may
    // still be called on it).
    if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_EXITING) || zone->timer == nullptr) return;

    omu_time_t next;
    omu_time_settoepoch(&next);
    switch (zone->type) {
        case dns_zone_master:
            if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDNOTIFY)) next = zone->notifytime;
            if (dump_pending(zone)) lower(&next, &zone->dumptime);
            if (!DNS_ZONE_FLAG(zone, DNS_ZONEFLG_REFRESHING)) lower(&next, &zone->refreshkeytime);
            lower(&next, &zone->resigntime);
            lower(&next, &zone->keywarntime);
            lower(&next, &zone->signingtime);
            lower(&next, &zone->nsec3chaintime);
            break;
        case dns_zone_slave:
        case dns_zone_stub:
            if (zone->type == dns_zone_slave && DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDNOTIFY)) {
                next = zone->notifytime;
            }
            if (!DNS_ZONE_FLAG(zone, DNS_ZONEFLG_REFRESH) &&
                !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NOMASTERS) &&
                !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NOREFRESH) &&
                !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADING)) {
                INSIST(zone_timeset(&zone->refreshtime));
                lower(&next, &zone->refreshtime);
            }
            // A transfer's new database is in place (loaded) before the
            // transfer's end sets the expire time, and a timer that fires
            // in between (the dump it asked for at once) finds none yet:
            // the end arms the timer again with it.
            if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED)) lower(&next, &zone->expiretime);
            if (dump_pending(zone)) {
                INSIST(zone_timeset(&zone->dumptime));
                lower(&next, &zone->dumptime);
            }
            break;
        case dns_zone_key:
            if (dump_pending(zone)) lower(&next, &zone->dumptime);
            // The managed keys are refreshed only from loaded data: a key
            // zone that is not loaded would otherwise be re-armed at once
            // for ever by a refresh that cannot run.
            if (!DNS_ZONE_FLAG(zone, DNS_ZONEFLG_REFRESHING) &&
                DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED)) {
                if (!zone_timeset(&next)) {
                    next = zone->refreshkeytime;
                } else {
                    lower(&next, &zone->refreshkeytime);
                }
            }
            break;
        default:
            break;
    }

    if (!zone_timeset(&next)) {
        zone_debuglog(zone, "zone_settimer", 10, "settimer inactive");
        omu_time_settoepoch(&zone->armedtime);
        omu_result_t result =
            omu_timer_reset(zone->timer, omu_timertype_inactive, nullptr, nullptr, true);
        if (result != OMU_R_SUCCESS) {
            dns_zone_log(zone, OMU_LOG_ERROR, "could not deactivate zone timer: %s",
                         omu_result_totext(result));
        }
        return;
    }
    if (!zone_earlier(now, &next)) next = *now;
    zone->armedtime = next;
    omu_result_t result = omu_timer_reset(zone->timer, omu_timertype_once, &next, nullptr, true);
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_ERROR, "could not reset zone timer: %s",
                     omu_result_totext(result));
    }
}

void zone_timer(omu_task_t *task, omu_event_t *event) {
    (void)task;
    auto *zone = static_cast<dns_zone_t *>(event->ev_arg);
    REQUIRE(DNS_ZONE_VALID(zone));
    zone_maintenance(zone);
    omu_event_free(&event);
}

void zone_maintenance(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    // A view whose configuration failed has no address database; its
    // zones do nothing until it is configured again.
    // The view is set under the zone lock (a reconfiguration may change it
    // while the timer fires), so it is read under it too.
    LOCK_ZONE(zone);
    bool unconfigured = zone->view == nullptr || zone->view->adb == nullptr;
    UNLOCK_ZONE(zone);
    if (unconfigured) return;

    omu_time_t now;
    zone_now(&now);

    // Expiry. A zone loaded by its first transfer has no expire time until
    // the transfer's end sets it; the timer may fire before that.
    if (zone->type == dns_zone_slave || zone->type == dns_zone_stub) {
        LOCK_ZONE(zone);
        if (zone_timeset(&zone->expiretime) && !zone_earlier(&now, &zone->expiretime) &&
            DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED)) {
            zone_expire(zone);
            zone->refreshtime = now;
        }
        UNLOCK_ZONE(zone);
    }

    // Refresh. The refresh time is written under the zone lock (a refresh
    // started from elsewhere sets the next one), so it is read under it.
    if ((zone->type == dns_zone_slave || zone->type == dns_zone_stub) &&
        !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_DIALREFRESH)) {
        LOCK_ZONE(zone);
        bool due = !zone_earlier(&now, &zone->refreshtime);
        UNLOCK_ZONE(zone);
        if (due) dns_zone_refresh(zone);
    }

    // The zone file.
    if (zone->type != dns_zone_none) {
        bool dumping;
        LOCK_ZONE(zone);
        if (zone->masterfile != nullptr && !zone_earlier(&now, &zone->dumptime) &&
            DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED) && DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDDUMP)) {
            dumping = was_dumping(zone);
        } else {
            dumping = true;
        }
        UNLOCK_ZONE(zone);
        if (!dumping) {
            omu_result_t result = zone_dump(zone, true);
            if (result != OMU_R_SUCCESS) {
                dns_zone_log(zone, OMU_LOG_WARNING, "dump failed: %s", omu_result_totext(result));
            }
        }
    }

    // Key maintenance of master zones and the managed-key refresh of key
    // zones, the signing passes and the key-expiry warning are started
    // here, in this order, by their own code. A duty whose code is not
    // part of this build is dropped when it falls due (its due time
    // cleared) so that the timer is not re-armed at once for ever.
    // The key pass sets the next key-pass time itself, also when it fails.
    LOCK_ZONE(zone);
    bool rekey = zone->type == dns_zone_master && zone_timeset(&zone->refreshkeytime) &&
                 !zone_earlier(&now, &zone->refreshkeytime);
    UNLOCK_ZONE(zone);
    if (rekey) zone_rekey(zone);
    LOCK_ZONE(zone);
    bool notify = (zone->type == dns_zone_master || zone->type == dns_zone_slave) &&
                  DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDNOTIFY) &&
                  !zone_earlier(&now, &zone->notifytime);
    UNLOCK_ZONE(zone);
    if (notify) zone_notify(zone, &now);

    LOCK_ZONE(zone);
    switch (zone->type) {
        case dns_zone_master:
        case dns_zone_slave:
            // One signing pass, then the key-expiry warning; the passes
            // take the zone lock themselves.
            if (zone->type == dns_zone_master) {
                UNLOCK_ZONE(zone);
                zone_signing_duties(zone, &now);
                LOCK_ZONE(zone);
                break;
            }
            for (omu_time_t *t : {&zone->signingtime, &zone->resigntime, &zone->nsec3chaintime,
                                  &zone->keywarntime}) {
                if (zone_timeset(t) && !zone_earlier(&now, t)) omu_time_settoepoch(t);
            }
            break;
        case dns_zone_key:
            // The managed-key refresh takes the zone lock itself.
            if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED) &&
                !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_REFRESHING) &&
                !zone_earlier(&now, &zone->refreshkeytime)) {
                UNLOCK_ZONE(zone);
                zone_refreshkeys(zone);
                LOCK_ZONE(zone);
            }
            break;
        default:
            break;
    }

    zone_settimer(zone, &now);
    UNLOCK_ZONE(zone);
}

void dns_zone_maintenance(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    omu_time_t now;
    LOCK_ZONE(zone);
    // A zone shutting down has no timer left to arm.
    if (!DNS_ZONE_FLAG(zone, DNS_ZONEFLG_SHUTDOWN)) {
        zone_now(&now);
        zone_settimer(zone, &now);
    }
    UNLOCK_ZONE(zone);
}

void cancel_refresh(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(LOCKED_ZONE(zone));
    DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_REFRESH);
    omu_time_t now;
    zone_now(&now);
    if (zone->task != nullptr) zone_settimer(zone, &now);
}

void dns_zone_refresh(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_EXITING)) return;

    LOCK_ZONE(zone);
    unsigned int oldflags = zone->flags.load();
    if (zone->masterscnt == 0) {
        DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_NOMASTERS);
        if ((oldflags & DNS_ZONEFLG_NOMASTERS) == 0) {
            dns_zone_log(zone, OMU_LOG_ERROR, "cannot refresh: no masters");
        }
        UNLOCK_ZONE(zone);
        return;
    }
    DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_REFRESH);
    DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_NOEDNS);
    DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_USEALTXFRSRC);
    if ((oldflags & (DNS_ZONEFLG_REFRESH | DNS_ZONEFLG_LOADING)) != 0) {
        UNLOCK_ZONE(zone);
        return;
    }

    omu_time_t now;
    zone_now(&now);
    omu_uint32_t delay = omu_random_jitter(zone->retry, zone->retry / 4);
    omu_interval_t i;
    omu_interval_set(&i, delay, 0);
    omu_result_t result = omu_time_add(&now, &i, &zone->refreshtime);
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_WARNING, "omu_time_nowplusinterval() failed: %s",
                     omu_result_totext(result));
    }
    // Without SOA timers (never loaded, or expired) every refresh that is
    // started backs off further, up to six hours.
    if (!DNS_ZONE_FLAG(zone, DNS_ZONEFLG_HAVETIMERS)) {
        zone->retry = zone->retry * 2 > 21600 ? 21600 : zone->retry * 2;
    }
    zone->curmaster = 0;
    for (unsigned int j = 0; j < zone->masterscnt; j++) zone->mastersok[j] = false;

    queue_soa_query(zone);
    UNLOCK_ZONE(zone);
}

void zone_expire(dns_zone_t *zone) {
    REQUIRE(LOCKED_ZONE(zone));
    dns_zone_log(zone, OMU_LOG_WARNING, "expired");
    DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_EXPIRED);
    zone->refresh = 3600;
    zone->retry = 60;
    DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_HAVETIMERS);
    zone_unload(zone);
}

void dns_zone_expire(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    LOCK_ZONE(zone);
    zone_expire(zone);
    UNLOCK_ZONE(zone);
}

void zone_shutdown(omu_task_t *task, omu_event_t *event) {
    (void)task;
    auto *zone = static_cast<dns_zone_t *>(event->ev_arg);
    REQUIRE(DNS_ZONE_VALID(zone));
    INSIST(event->ev_type == DNS_EVENT_ZONECONTROL);
    INSIST(omu_refcount_current(&zone->erefs) == 0);
    zone_debuglog(zone, "zone_shutdown", 3, "shutting down");

    LOCK_ZONE(zone);
    DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_EXITING);
    UNLOCK_ZONE(zone);

    // A running transfer ends now ("shut down"); its completion takes the
    // zone lock, so it is called without it. A zone still waiting for one
    // leaves the queue.
    if (zone->xfr != nullptr) dns_xfrin_shutdown(zone->xfr);

    LOCK_ZONE(zone);
    zone_unqueue_xfrin(zone);
    // The outstanding SOA or NS query and the NOTIFYs end through their
    // completions, which see the zone exiting.
    if (zone->request != nullptr) dns_request_cancel(zone->request);
    zone_cancelnotifies(zone);
    if (zone->readio != nullptr) zonemgr_cancelio(zone->readio);
    if (zone->lctx != nullptr) dns_loadctx_cancel(zone->lctx);
    // A flush dump is what shutdown waits for: it goes on.
    if (!DNS_ZONE_FLAG(zone, DNS_ZONEFLG_FLUSH) || !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_DUMPING)) {
        if (zone->writeio != nullptr) zonemgr_cancelio(zone->writeio);
        if (zone->dctx != nullptr) dns_dumpctx_cancel(zone->dctx);
    }
    if (zone->timer != nullptr) {
        omu_timer_detach(&zone->timer);
        INSIST(zone->irefs > 0);
        zone->irefs--;
    }
    if (zone->view != nullptr) dns_view_weakdetach(&zone->view);
    DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_SHUTDOWN);
    omu_boolean_t free_now = exit_check(zone);
    UNLOCK_ZONE(zone);
    if (free_now) zone_free(zone);
}
