// The zone's side of a transfer in: queueing for the manager's quota, the
// start once granted (type, key and source), and the completion that takes
// the SOA timers from the new contents, decides on retries over the
// primaries and the alternate source, and hands the slot on.
#include <dns/journal.h>
#include <dns/log.h>
#include <dns/peer.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dns/xfrin.h>
#include <omu/file.h>
#include <omu/log.h>
#include <omu/random.h>

#include "zone/zone_p.h"

namespace {

// Size of the buffers for the two formatted addresses, which got_transfer_quota uses in log
// messages only.
constexpr size_t ADDRTEXT = 63;
// The longest expiry a transferred SOA may set: 24 weeks.
constexpr omu_uint32_t MAX_EXPIRE = 14515200;
// Timers put back when a transferred zone turns out to have no NS records.
constexpr omu_uint32_t DEFAULT_REFRESH = 3600;
// Together with DEFAULT_REFRESH this is the pair zone_expire also puts back, 3600 and 60 seconds.
constexpr omu_uint32_t DEFAULT_RETRY = 60;
// Delay of the dump that recreates a zone file removed under a running zone.
constexpr unsigned int DUMP_DELAY = 900;

// Clamps value to lo..hi: with 60 and 600, 30 gives 60 and 900 gives 600. The lower bound is
// tested first, so a value below lo yields lo even if lo is larger than hi.
omu_uint32_t bounded(omu_uint32_t value, omu_uint32_t lo, omu_uint32_t hi) {
    if (value < lo) return lo;
    if (value < hi) return value;
    return hi;
}

// Takes an internal reference, which keeps exit_check from letting the zone be freed. The check
// after the increment catches a count that has wrapped to zero.
void zone_iref(dns_zone_t *zone) {
    REQUIRE(LOCKED_ZONE(zone));
    zone->irefs++;
    INSIST(zone->irefs != 0);
}

// Moves curmaster past the primaries that answered up to date this cycle.
void skip_ok_masters(dns_zone_t *zone) {
    // The bound is tested before mastersok is indexed. With three primaries and only mastersok[1]
    // set, curmaster 1 becomes 2; if all the remaining ones are set, it ends at masterscnt, which
    // callers must be ready for.
    while (zone->curmaster < zone->masterscnt && zone->mastersok[zone->curmaster]) {
        zone->curmaster++;
    }
}

}  // namespace

// Puts the zone on the manager's waiting list and at once tries to start it. The manager's lock is
// taken before the zone's, the same order zone_xfrdone follows; taking them the other way round
// could deadlock.
void queue_xfrin(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    zone_debuglog(zone, "queue_xfrin", 1, "enter");
    dns_zonemgr_t *zmgr = zone->zmgr;
    if (zmgr == nullptr) return;
    omu_result_t result = OMU_R_SUCCESS;
    RWLOCK(&zmgr->rwlock, omu_rwlocktype_write);
    LOCK_ZONE(zone);
    // A zone is linked through statelink, so it can be on one manager list at a time; statelist
    // records which one.
    REQUIRE(zone->statelist == nullptr);
    // A refresh answer that arrives after the shutdown began queues nothing:
    // the reference would hold the zone until a slot came free.
    if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_EXITING)) {
        UNLOCK_ZONE(zone);
        RWUNLOCK(&zmgr->rwlock, omu_rwlocktype_write);
        return;
    }
    OMU_LIST_APPEND(zmgr->waiting_for_xfrin, zone, statelink);
    // This reference belongs to the whole transfer, the wait included. zone_xfrdone drops it, so
    // each path from here on has to end there or give the reference back itself.
    zone_iref(zone);
    zone->statelist = &zmgr->waiting_for_xfrin;
    UNLOCK_ZONE(zone);
    result = zmgr_start_xfrin_ifquota(zmgr, zone);
    RWUNLOCK(&zmgr->rwlock, omu_rwlocktype_write);
    // Running out of quota is no failure: the zone keeps its place on the waiting list until a
    // finishing transfer wakes it through zmgr_resume_xfrs.
    if (result == OMU_R_QUOTA) {
        dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, OMU_LOG_INFO,
                      "zone transfer deferred due to quota");
    } else if (result != OMU_R_SUCCESS) {
        dns_zone_logc(zone, DNS_LOGCATEGORY_XFER_IN, OMU_LOG_ERROR, "starting zone transfer: %s",
                      omu_result_totext(result));
    }
}

// Runs on the zone's task once a slot is granted. It picks the transfer type and the key, then
// creates the transfer. Whatever stops it on the way goes through cleanup to zone_xfrdone, which
// gives back the slot and the reference and chooses the next primary.
void got_transfer_quota(omu_task_t *task, omu_event_t *event) {
    auto *zone = static_cast<dns_zone_t *>(event->ev_arg);
    REQUIRE(DNS_ZONE_VALID(zone));
    INSIST(task == zone->task);
    omu_event_free(&event);

    // The locals are declared and initialized up here because C++ does not let a goto to cleanup
    // jump forward over an initialization.
    omu_result_t result = OMU_R_SUCCESS;
    dns_rdatatype_t xfrtype = dns_rdatatype_axfr;
    dns_peer_t *peer = nullptr;
    omu_netaddr_t masterip;
    omu_sockaddr_t masteraddr, sourceaddr;
    dns_tsigkey_t *key = nullptr;
    dns_xfrin_ctx_t *xfr = nullptr;
    char master[ADDRTEXT], source[ADDRTEXT];
    omu_time_t now;
    bool nodb = false;
    dns_zonemgr_t *zmgr = nullptr;

    zone_now(&now);
    LOCK_ZONE(zone);
    masteraddr = zone->masteraddr;
    sourceaddr = zone->sourceaddr;
    // A zone released from its manager while this event was on its way
    // (a reconfiguration dropped it) starts nothing.
    zmgr = zone->zmgr;
    UNLOCK_ZONE(zone);
    // Cancelling still goes through zone_xfrdone, since the reference from queue_xfrin has to be
    // dropped. The manager is also needed further down for its timer and socket managers.
    if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_EXITING) || zmgr == nullptr) {
        result = OMU_R_CANCELED;
        goto cleanup;
    }
    omu_sockaddr_format(&masteraddr, master, sizeof(master));
    omu_sockaddr_format(&sourceaddr, source, sizeof(source));
    // A primary remembered as unreachable is not contacted again. The cancelled result counts as a
    // failed attempt, so zone_xfrdone moves on to the next primary.
    if (dns_zonemgr_unreachable(zmgr, &masteraddr, &sourceaddr, &now)) {
        dns_zone_log(zone, OMU_LOG_INFO,
                     "got_transfer_quota: skipping zone transfer as master %s (source %s) is "
                     "unreachable (cached)",
                     master, source);
        result = OMU_R_CANCELED;
        goto cleanup;
    }

    omu_netaddr_fromsockaddr(&masterip, &masteraddr);
    if (zone->view != nullptr && zone->view->peers != nullptr) {
        (void)dns_peerlist_peerbyaddr(zone->view->peers, &masterip, &peer);
    }

    LOCK(&zone->dblock);
    nodb = zone->db == nullptr;
    UNLOCK(&zone->dblock);
    // The first condition that matches decides. An incremental transfer needs existing contents to
    // apply changes to, so a zone without a database asks for a full one; the branches before the
    // last leave xfrtype at its initial AXFR.
    if (nodb) {
        dns_zone_log(zone, OMU_LOG_DEBUG(1),
                     "no database exists yet, requesting AXFR of initial version from %s", master);
    } else if (DNS_ZONE_OPTION(zone, DNS_ZONEOPT_IXFRFROMDIFFS)) {
        dns_zone_log(zone, OMU_LOG_DEBUG(1), "ixfr-from-differences set, requesting AXFR from %s",
                     master);
    } else if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_FORCEXFER)) {
        dns_zone_log(zone, OMU_LOG_DEBUG(1),
                     "forced reload, requesting AXFR of initial version from %s", master);
    } else if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NOIXFR)) {
        dns_zone_log(zone, OMU_LOG_DEBUG(1),
                     "retrying with AXFR from %s due to previous IXFR failure", master);
        LOCK_ZONE(zone);
        // The flag is good for one attempt: zone_xfrdone sets it after a bad IXFR, and once it has
        // been used here a later refresh may ask for IXFR again.
        DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_NOIXFR);
        UNLOCK_ZONE(zone);
    } else {
        omu_boolean_t use_ixfr = true;
        // The server entry's setting wins over the view's, and without a view IXFR is requested.
        if (peer == nullptr || dns_peer_getrequestixfr(peer, &use_ixfr) != OMU_R_SUCCESS) {
            use_ixfr = zone->view != nullptr ? zone->view->requestixfr : true;
        }
        if (use_ixfr) {
            dns_zone_log(zone, OMU_LOG_DEBUG(1), "requesting IXFR from %s", master);
            xfrtype = dns_rdatatype_ixfr;
        } else {
            dns_zone_log(zone, OMU_LOG_DEBUG(1), "IXFR disabled, requesting AXFR from %s", master);
            // With SOABEFOREAXFR set the transfer starts with an SOA query instead; such a request
            // is counted in neither of the request statistics below.
            xfrtype = DNS_ZONE_FLAG(zone, DNS_ZONEFLG_SOABEFOREAXFR) ? dns_rdatatype_soa
                                                                     : dns_rdatatype_axfr;
        }
    }

    // The key: the one named for this primary in the masters list, else
    // the one of its server entry. A key that is configured but cannot be
    // found fails the attempt: going on unsigned would take a zone that
    // the configuration wants authenticated from anyone on the path.
    result = OMU_R_NOTFOUND;
    if (zone->masterkeynames != nullptr && zone->curmaster < zone->masterscnt &&
        zone->masterkeynames[zone->curmaster] != nullptr) {
        dns_name_t *keyname = zone->masterkeynames[zone->curmaster];
        result = zone->view != nullptr ? zone__gettsig(zone->view, keyname, &key) : OMU_R_NOTFOUND;
        if (result != OMU_R_SUCCESS) {
            char namebuf[DNS_NAME_FORMATSIZE];
            dns_name_format(keyname, namebuf, sizeof(namebuf));
            dns_zone_log(zone, OMU_LOG_ERROR,
                         "could not get TSIG key '%s' for zone transfer from %s: %s", namebuf,
                         master, omu_result_totext(result));
            goto cleanup;
        }
    }
    // Reached with no key when the masters list names none for this primary. Not finding one here
    // either is allowed, and the transfer then goes out unsigned; any other error ends the
    // attempt.
    if (key == nullptr && zone->view != nullptr) {
        result = zone__getpeertsig(zone->view, &masterip, &key);
        if (result != OMU_R_SUCCESS && result != OMU_R_NOTFOUND) {
            dns_zone_log(zone, OMU_LOG_ERROR, "could not get TSIG key for zone transfer: %s",
                         omu_result_totext(result));
            goto cleanup;
        }
    }

    LOCK_ZONE(zone);
    masteraddr = zone->masteraddr;
    sourceaddr = zone->sourceaddr;
    // The previous transfer's key must be gone by now; zone_xfrdone detaches it at the end of each
    // transfer. Overwriting one that is still held would leak its reference.
    INSIST(key == nullptr || zone->tsigkey == nullptr);
    if (key != nullptr) {
        zone->tsigkey = key;
        // The reference now belongs to the zone. Clearing the local keeps cleanup from detaching
        // it a second time.
        key = nullptr;
    }
    UNLOCK_ZONE(zone);
    INSIST(omu_sockaddr_pf(&masteraddr) == omu_sockaddr_pf(&sourceaddr));
    // A transfer that was created reports its end through zone_xfrdone. If creation fails, cleanup
    // makes that call itself.
    result = dns_xfrin_create2(zone, xfrtype, &masteraddr, &sourceaddr, zone->tsigkey, zone->mctx,
                               zmgr->timermgr, zmgr->socketmgr, zone->task,
                               zone_xfrdone, &xfr);
    if (result == OMU_R_SUCCESS) {
        LOCK_ZONE(zone);
        // Kept so that zone_shutdown can stop the running transfer; zone_xfrdone takes it back and
        // detaches it.
        zone->xfr = xfr;
        bool v4 = omu_sockaddr_pf(&masteraddr) == PF_INET;
        if (xfrtype == dns_rdatatype_axfr) {
            inc_stats(zone, v4 ? dns_zonestatscounter_axfrreqv4 : dns_zonestatscounter_axfrreqv6);
        } else if (xfrtype == dns_rdatatype_ixfr) {
            inc_stats(zone, v4 ? dns_zonestatscounter_ixfrreqv4 : dns_zonestatscounter_ixfrreqv6);
        }
        UNLOCK_ZONE(zone);
    }

cleanup:
    if (key != nullptr) dns_tsigkey_detach(&key);
    if (result != OMU_R_SUCCESS) zone_xfrdone(zone, result);
}

// Ends an attempt, whether it ran or never started. Under the zone lock it settles the timers and
// the next step, then it releases the slot under the manager's lock, and last it queues the retry
// and drops the transfer's reference.
void zone_xfrdone(dns_zone_t *zone, omu_result_t result) {
    REQUIRE(DNS_ZONE_VALID(zone));
    dns_zone_log(zone, OMU_LOG_DEBUG(1), "zone transfer finished: %s", omu_result_totext(result));

    bool again = false;
    omu_time_t now;
    LOCK_ZONE(zone);
    // REFRESH has been set since the refresh began and kept dns_zone_refresh from starting a
    // second one. It is cleared here and set again below if another primary is to be asked.
    INSIST(DNS_ZONE_FLAG(zone, DNS_ZONEFLG_REFRESH));
    DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_REFRESH);
    DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_SOABEFOREAXFR);
    zone_now(&now);

    enum { done, next_master, same_master } step = done;
    switch (result) {
        case OMU_R_SUCCESS:
            // Only new contents call for a NOTIFY; an up-to-date answer enters at the next case
            // and just renews the timers.
            DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_NEEDNOTIFY);
            [[fallthrough]];
        case DNS_R_UPTODATE: {
            DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_FORCEXFER);
            unsigned int nscount = 0, soacount = 0;
            omu_uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;
            omu_result_t r = OMU_R_NOTFOUND;
            LOCK(&zone->dblock);
            if (zone->db == nullptr) {
                UNLOCK(&zone->dblock);
                // The database is gone, for instance unloaded in the meantime, so there are no
                // timers to read. The same primary is asked again.
                step = same_master;
                break;
            }
            r = zone_get_from_db(zone, zone->db, &nscount, &soacount, &serial, &refresh, &retry,
                                 &expire, &minimum, nullptr);
            UNLOCK(&zone->dblock);
            if (r == OMU_R_SUCCESS) {
                if (soacount != 1) {
                    dns_zone_log(zone, OMU_LOG_ERROR, "transferred zone has %d SOA record%s",
                                 soacount, soacount != 0 ? "s" : "");
                }
                if (nscount == 0) {
                    dns_zone_log(zone, OMU_LOG_ERROR, "transferred zone has no NS records");
                    // Without SOA timers, retry may hold the back-off that dns_zone_refresh has
                    // been doubling, so it is left alone.
                    if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_HAVETIMERS)) {
                        zone->refresh = DEFAULT_REFRESH;
                        zone->retry = DEFAULT_RETRY;
                    }
                    DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_HAVETIMERS);
                    zone_unload(zone);
                    step = next_master;
                    break;
                }
                zone->refresh = bounded(refresh, zone->minrefresh, zone->maxrefresh);
                zone->retry = bounded(retry, zone->minretry, zone->maxretry);
                // Expiry is never shorter than one refresh plus one retry: with refresh 7200 and
                // retry 900, a transferred expire of 3600 becomes 8100.
                zone->expire = bounded(expire, zone->refresh + zone->retry, MAX_EXPIRE);
                zone->minimum = minimum;
                DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_HAVETIMERS);
            }
            if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDREFRESH)) {
                DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_NEEDREFRESH);
                // A refresh was asked for while this one ran, so the next is due at once instead
                // of after the refresh interval.
                zone->refreshtime = now;
            } else {
                omu_uint32_t delay = omu_random_jitter(zone->refresh, zone->refresh / 4);
                zone_addseconds(zone, &now, delay, "zone->refresh", &zone->refreshtime);
            }
            // Also done for an up-to-date answer: hearing from a primary that the contents are
            // current restarts the expiry period. If the SOA could not be read, the zone's earlier
            // values are used.
            zone_addseconds(zone, &now, zone->expire, "zone->expire", &zone->expiretime);

            if (r == OMU_R_SUCCESS && result == OMU_R_SUCCESS) {
                char keytext[DNS_NAME_FORMATSIZE + 16] = "";
                if (zone->tsigkey != nullptr) {
                    char namebuf[DNS_NAME_FORMATSIZE];
                    dns_name_format(&zone->tsigkey->name, namebuf, sizeof(namebuf));
                    snprintf(keytext, sizeof(keytext), ": TSIG '%s'", namebuf);
                }
                dns_zone_log(zone, OMU_LOG_INFO, "transferred serial %u%s", serial, keytext);
            }

            if (zone->masterfile != nullptr || zone->journal != nullptr) {
                // Starts as a failure so that a zone without a journal goes on to its zone file.
                // The file is touched only if the journal is absent or could not be touched.
                omu_result_t t = OMU_R_FAILURE;
                if (zone->journal != nullptr) t = omu_file_settime(zone->journal, &now);
                if (t != OMU_R_SUCCESS && zone->masterfile != nullptr) {
                    t = omu_file_settime(zone->masterfile, &now);
                }
                if (t == OMU_R_FILENOTFOUND && zone->masterfile != nullptr) {
                    // The zone file is missing. After a first transfer it is written at once,
                    // otherwise after 900 seconds. FIRSTXFR is therefore cleared only after this
                    // point.
                    zone_needdump(zone, DNS_ZONE_FLAG(zone, DNS_ZONEFLG_FIRSTXFR) ? 0 : DUMP_DELAY);
                } else if (t != OMU_R_SUCCESS) {
                    dns_zone_log(zone, OMU_LOG_ERROR,
                                 "transfer: could not set file modification time of '%s': %s",
                                 zone->masterfile != nullptr ? zone->masterfile : zone->journal,
                                 omu_result_totext(t));
                }
            }
            DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_FIRSTXFR);
            inc_stats(zone, dns_zonestatscounter_xfrsuccess);
            step = done;
            break;
        }
        case DNS_R_BADIXFR:
            DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_NOIXFR);
            // The primary itself is not given up: NOIXFR makes the next attempt ask it for a full
            // transfer.
            step = same_master;
            break;
        default:
            step = next_master;
            break;
    }

    if (step == next_master) {
        // With three primaries, a failure at 0 and mastersok[1] set, curmaster goes to 2. A
        // failure there makes it 3, which the test below takes as the end of the list.
        zone->curmaster++;
        skip_ok_masters(zone);
        step = same_master;
    }
    if (step == same_master) {
        if (zone->curmaster >= zone->masterscnt) {
            zone->curmaster = 0;
            if (DNS_ZONE_OPTION(zone, DNS_ZONEOPT_USEALTXFRSRC) &&
                !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_USEALTXFRSRC)) {
                // The list is used up but the alternate source is still untried, so a second round
                // starts from the first primary. USEALTXFRSRC marks that round, which keeps it
                // from being repeated.
                DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_REFRESH);
                DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_USEALTXFRSRC);
                skip_ok_masters(zone);
                again = true;
            } else {
                // Both rounds are over, or no second one is configured. REFRESH stays clear, so
                // the timer waits for the refresh time already set.
                DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_USEALTXFRSRC);
            }
        } else {
            DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_REFRESH);
            again = true;
        }
        inc_stats(zone, dns_zonestatscounter_xfrfail);
    }

    // Has to follow the changes to REFRESH and the due times: while REFRESH is set, zone_settimer
    // leaves the refresh time out.
    zone_settimer(zone, &now);

    // The transfer's last reference goes after the zone lock: freeing it
    // logs with the zone's name and drops its zone reference.
    dns_xfrin_ctx_t *xfr = zone->xfr;
    zone->xfr = nullptr;
    if (zone->tsigkey != nullptr) dns_tsigkey_detach(&zone->tsigkey);

    if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDCOMPACT)) {
        omu_result_t r = dns_journal_compact(zone->mctx, zone->journal, zone->compact_serial,
                                             static_cast<omu_uint32_t>(zone->journalsize));
        // Lack of space or a missing journal is logged at debug level only. The request is cleared
        // whatever the result, so a failed compaction is not repeated until it is asked for again.
        if (r == OMU_R_SUCCESS || r == OMU_R_NOSPACE || r == OMU_R_NOTFOUND) {
            dns_zone_log(zone, OMU_LOG_DEBUG(3), "dns_journal_compact: %s", omu_result_totext(r));
        } else {
            dns_zone_log(zone, OMU_LOG_ERROR, "dns_journal_compact failed: %s",
                         omu_result_totext(r));
        }
        DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_NEEDCOMPACT);
    }
    // Read under the zone's lock: the manager's release of the zone clears
    // it under the same lock.
    dns_zonemgr_t *zmgr = zone->zmgr;
    UNLOCK_ZONE(zone);
    if (xfr != nullptr) dns_xfrin_detach(&xfr);

    // The manager's lock comes before the zone's on every other path
    // (forced maintenance, queueing, the quota step): leaving the running
    // list and waking the next waiting zone happen with the zone unlocked.
    if (zmgr != nullptr) {
        RWLOCK(&zmgr->rwlock, omu_rwlocktype_write);
        LOCK_ZONE(zone);
        // The zone may not be on the running list, so this is checked before unlinking. Unlinking
        // comes before zmgr_resume_xfrs, which can then give the slot to a waiting zone.
        if (zone->statelist == &zmgr->xfrin_in_progress) {
            OMU_LIST_UNLINK(zmgr->xfrin_in_progress, zone, statelink);
            zone->statelist = nullptr;
        }
        UNLOCK_ZONE(zone);
        zmgr_resume_xfrs(zmgr, false);
        RWUNLOCK(&zmgr->rwlock, omu_rwlocktype_write);
    }

    LOCK_ZONE(zone);
    // Queued while the transfer's reference is still held, so the zone cannot go away in between.
    // A zone that began to shut down meanwhile starts no further query.
    if (again && !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_EXITING)) queue_soa_query(zone);
    INSIST(zone->irefs > 0);
    zone->irefs--;
    // Decided under the lock, but the freeing waits until it is released, since the lock is part
    // of the zone. The zone must not be touched after that.
    omu_boolean_t free_now = exit_check(zone);
    UNLOCK_ZONE(zone);
    if (free_now) zone_free(zone);
}
