// The refresh of secondary and stub zones: the SOA query to the zone's
// primaries, paced by the zone manager's rate limiter, with the primary's
// TSIG key, source address and EDNS settings, and the decision taken on
// its answer (transfer, stub NS query, up to date, next or same primary).
#include <dns/log.h>
#include <dns/message.h>
#include <dns/peer.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/request.h>
#include <dns/result.h>
#include <dns/soa.h>
#include <dns/tsig.h>
#include <omu/error.h>
#include <omu/file.h>
#include <omu/log.h>
#include <omu/random.h>
#include <omu/serial.h>

#include "zone/zone_p.h"

namespace {

// Runs a refresh pass over a zone's primaries as a chain of events on the zone's task.
// queue_soa_query posts a rate-limited event, soa_query settles key, source address and EDNS for
// the primary at curmaster and sends the question, and refresh_callback judges the reply. The pass
// then hands over to a transfer or NS query, or queues another SOA query for the same or a later
// primary until the list is used up. Progress is kept in the zone: curmaster, the mastersok marks
// and flags such as NOEDNS and USEALTXFRSRC. A queued event and an outstanding request both hold
// an internal reference, dropped by their handler.
constexpr unsigned int SOA_SERIAL_MIN_LENGTH = 20;  // the five 32-bit timer fields

void zone_iref(dns_zone_t *zone) {
    REQUIRE(LOCKED_ZONE(zone));
    zone->irefs++;
    // The counter is unsigned, so zero after an increment means it wrapped around.
    INSIST(zone->irefs != 0);
}

// Takes the zone lock itself, so it must be called without it; code that already holds the lock
// destroys the request inline instead.
void destroy_request(dns_zone_t *zone) {
    LOCK_ZONE(zone);
    if (zone->request != nullptr) dns_request_destroy(&zone->request);
    UNLOCK_ZONE(zone);
}

// The up-to-date answer: touch the files, move refresh and expiry on, and
// mark the primary (caller holds nothing).
void up_to_date(dns_zone_t *zone, omu_time_t *now) {
    if (zone->masterfile != nullptr) {
        // Starting from failure makes a zone without a journal fall into the second branch below,
        // where the master file is touched unconditionally.
        omu_result_t result = OMU_R_FAILURE;
        if (zone->journal != nullptr) result = omu_file_settime(zone->journal, now);
        // With the journal touched, the master file is touched too unless a dump is pending or
        // running. If the journal could not be touched, the master file is the remaining place to
        // record the time, so the dump flags are not consulted.
        if (result == OMU_R_SUCCESS && !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDDUMP) &&
            !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_DUMPING)) {
            result = omu_file_settime(zone->masterfile, now);
        } else if (result != OMU_R_SUCCESS) {
            result = omu_file_settime(zone->masterfile, now);
        }
        // A missing file is no error here: the zone data is still good, so a dump is scheduled to
        // write the file out again.
        if (result == OMU_R_FILENOTFOUND) {
            LOCK_ZONE(zone);
            zone_needdump(zone, 900);
            UNLOCK_ZONE(zone);
        } else if (result != OMU_R_SUCCESS) {
            dns_zone_log(zone, OMU_LOG_ERROR,
                         "refresh: could not set file modification time of '%s': %s",
                         zone->masterfile, omu_result_totext(result));
        }
    }
    LOCK_ZONE(zone);
    // The refresh interval is jittered by up to a quarter of its value, so zones loaded together
    // drift apart instead of querying in step; for 3600 the jitter argument is 900. Expiry below
    // uses the exact configured interval.
    omu_uint32_t refresh = omu_random_jitter(zone->refresh, zone->refresh / 4);
    zone_addseconds(zone, now, refresh, "zone->refresh", &zone->refreshtime);
    zone_addseconds(zone, now, zone->expire, "zone->expire", &zone->expiretime);
    // The mark makes zone_nextmaster pass over this primary and keeps it out of the
    // alternate-source round. The bound check protects the array, since curmaster may equal
    // masterscnt once a list has been walked to its end.
    if (zone->curmaster < zone->masterscnt) zone->mastersok[zone->curmaster] = true;
    UNLOCK_ZONE(zone);
}

}  // namespace

// Reads the serial from SOA data only after checking type and length. On false, *serialp is left
// as it was, so the caller must test the result first.
omu_boolean_t zone_soaserial(dns_rdata_t *rdata, omu_uint32_t *serialp) {
    // The parser lets a record of class NONE or ANY through with no data;
    // a short record has no serial to read.
    if (rdata->type != dns_rdatatype_soa || rdata->length < SOA_SERIAL_MIN_LENGTH) return false;
    *serialp = dns_soa_getserial(rdata);
    return true;
}

// Reads the serial of the loaded database while holding dblock, so zone->db cannot be replaced by
// anyone honouring that lock. Returns DNS_R_NOTLOADED without a database and OMU_R_FAILURE when
// the database has no SOA; *serialp is meaningful only on success.
omu_result_t zone_dbserial(dns_zone_t *zone, omu_uint32_t *serialp) {
    omu_result_t result = DNS_R_NOTLOADED;
    LOCK(&zone->dblock);
    if (zone->db != nullptr) {
        unsigned int soacount = 0;
        result = zone_get_from_db(zone, zone->db, nullptr, &soacount, serialp, nullptr, nullptr,
                                  nullptr, nullptr, nullptr);
        if (result == OMU_R_SUCCESS && soacount == 0) result = OMU_R_FAILURE;
    }
    UNLOCK(&zone->dblock);
    return result;
}

// Writes the rcode's name, or its decimal number if the name cannot be produced, and stores the
// text length in *len. Nothing here terminates the name with a NUL, so print the buffer with
// "%.*s" and *len. size must be at least 1.
void zone_rcodetext(dns_rcode_t rcode, char *buf, size_t size, int *len) {
    omu_buffer_t b;
    omu_buffer_init(&b, buf, static_cast<unsigned int>(size));
    if (dns_rcode_totext(rcode, &b) != OMU_R_SUCCESS) {
        *len = snprintf(buf, size, "%u", static_cast<unsigned int>(rcode));
        if (*len < 0) *len = 0;
        // snprintf returns the length it wanted, not what it wrote. For size 4 and a five-digit
        // number it returns 5, which is cut to 3, the characters really in the buffer.
        if (static_cast<size_t>(*len) >= size) *len = static_cast<int>(size) - 1;
        return;
    }
    *len = static_cast<int>(omu_buffer_usedlength(&b));
}

// Moves curmaster at least one step and past primaries already marked good. With three primaries,
// curmaster 0 and mastersok[1] set, it stops at 2; the next call gives 3, equal to masterscnt.
// That value means the list is exhausted, so check it before indexing. Both callers in this file
// hold the zone lock.
void zone_nextmaster(dns_zone_t *zone) {
    do {
        zone->curmaster++;
    } while (zone->curmaster < zone->masterscnt && zone->mastersok[zone->curmaster]);
}

// ---- The transfer waiting list ----

void zone_unqueue_xfrin(dns_zone_t *zone) {
    // Entered and left with the zone locked, but the lock is released in between. Callers must not
    // rely on zone state they read before the call.
    REQUIRE(LOCKED_ZONE(zone));
    if (zone->statelist == nullptr) return;
    // The manager's lock comes before the zone's: drop ours to take it.
    dns_zonemgr_t *zmgr = zone->zmgr;
    UNLOCK_ZONE(zone);
    RWLOCK(&zmgr->rwlock, omu_rwlocktype_write);
    // While the zone was unlocked another thread may have started the transfer or unlinked the
    // zone, so statelist is tested again below instead of trusting the check made above.
    LOCK_ZONE(zone);
    // A zone granted its quota leaves the running list through its
    // transfer's completion, which drops the reference then.
    if (zone->statelist == &zmgr->waiting_for_xfrin) {
        OMU_LIST_UNLINK(*zone->statelist, zone, statelink);
        zone->statelist = nullptr;
        INSIST(zone->irefs > 0);
        // The waiting list held a reference of its own. It is dropped by a plain decrement because
        // the zone lock is already held.
        zone->irefs--;
    }
    RWUNLOCK(&zmgr->rwlock, omu_rwlocktype_write);
}

// ---- The query ----

void queue_soa_query(dns_zone_t *zone) {
    // Queues soa_query for the primary at curmaster. The caller holds the zone lock and has
    // already put curmaster in range. There is no return value: every failure ends in
    // cancel_refresh, so callers need no error path of their own.
    REQUIRE(DNS_ZONE_VALID(zone));
    REQUIRE(LOCKED_ZONE(zone));
    zone_debuglog(zone, "queue_soa_query", 1, "enter");
    if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_EXITING) || zone->zmgr == nullptr ||
        zone->task == nullptr) {
        cancel_refresh(zone);
        return;
    }
    omu_event_t *e = omu_event_allocate(zone->mctx, nullptr, DNS_EVENT_ZONESOAQUERY, soa_query,
                                        zone, sizeof(omu_event_t));
    if (e == nullptr) {
        cancel_refresh(zone);
        return;
    }
    // The reference must exist before the event is queued, since the event carries a bare zone
    // pointer. soa_query drops it when it finishes.
    zone_iref(zone);
    e->ev_arg = zone;
    e->ev_sender = nullptr;
    omu_result_t result = omu_ratelimiter_enqueue(zone->zmgr->rl, zone->task, &e);
    if (result != OMU_R_SUCCESS) {
        // The event was not accepted, so soa_query will not run to release the reference; it is
        // taken back here under the lock still held.
        zone->irefs--;
        omu_event_free(&e);
        cancel_refresh(zone);
    }
}

// Builds a one-question message for the zone's origin, without EDNS or key. *messagep is written
// only on success, and the caller then has to destroy the message.
omu_result_t create_query(dns_zone_t *zone, dns_rdatatype_t rdtype, dns_message_t **messagep) {
    dns_message_t *message = nullptr;
    dns_name_t *qname = nullptr;
    dns_rdataset_t *qrdataset = nullptr;
    omu_result_t result = dns_message_create(zone->mctx, DNS_MESSAGE_INTENTRENDER, &message);
    if (result != OMU_R_SUCCESS) return result;
    message->opcode = 0;  // QUERY
    message->rdclass = zone->rdclass;
    message->flags = 0;   // no recursion wanted
    result = dns_message_gettempname(message, &qname);
    if (result != OMU_R_SUCCESS) goto cleanup;
    result = dns_message_gettemprdataset(message, &qrdataset);
    if (result != OMU_R_SUCCESS) goto cleanup;
    dns_name_init(qname, nullptr);
    dns_name_clone(&zone->origin, qname);
    dns_rdataset_makequestion(qrdataset, zone->rdclass, rdtype);
    OMU_LIST_APPEND(qname->list, qrdataset, link);
    // From here the message owns the name and the rdataset linked to it. The cleanup label below
    // is reached only from failures before this point, so it can hand both back without releasing
    // them twice.
    dns_message_addname(message, qname, DNS_SECTION_QUESTION);
    *messagep = message;
    return OMU_R_SUCCESS;

cleanup:
    if (qname != nullptr) dns_message_puttempname(message, &qname);
    if (qrdataset != nullptr) dns_message_puttemprdataset(message, &qrdataset);
    dns_message_destroy(&message);
    return result;
}

// Attaches an EDNS OPT record made of three temporaries borrowed from the message: a list, one
// rdata and the rdataset that presents them. Failures before the rdataset is built return whatever
// was borrowed.
omu_result_t add_opt(dns_message_t *message, omu_uint16_t udpsize, omu_boolean_t reqnsid) {
    dns_rdatalist_t *rdatalist = nullptr;
    dns_rdata_t *rdata = nullptr;
    dns_rdataset_t *rdataset = nullptr;
    omu_result_t result = dns_message_gettemprdatalist(message, &rdatalist);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_message_gettemprdata(message, &rdata);
    if (result != OMU_R_SUCCESS) goto fail;
    result = dns_message_gettemprdataset(message, &rdataset);
    if (result != OMU_R_SUCCESS) goto fail;
    dns_rdatalist_init(rdatalist);
    rdatalist->type = dns_rdatatype_opt;
    rdatalist->covers = 0;
    // An OPT record has no real class: EDNS uses the class field for the UDP payload size the
    // sender can accept.
    rdatalist->rdclass = udpsize;
    // In an OPT record the TTL field carries extended rcode, EDNS version and flags, so zero means
    // version 0 with no flags set.
    rdatalist->ttl = 0;
    if (reqnsid) {
        // The option bytes must outlive this function: the message owns
        // them until it is rendered and destroyed.
        omu_buffer_t *buf = nullptr;
        result = omu_buffer_allocate(message->mctx, &buf, 4);
        if (result != OMU_R_SUCCESS) goto fail;
        static const unsigned char nsid[4] = {0x00, 0x03, 0x00, 0x00};
        omu_buffer_putmem(buf, nsid, sizeof(nsid));
        omu_region_t r;
        omu_buffer_usedregion(buf, &r);
        dns_message_takebuffer(message, &buf);
        rdata->data = r.base;
        rdata->length = r.length;
    } else {
        // An OPT record may be empty, so without the NSID request it still advertises the UDP
        // size.
        rdata->data = nullptr;
        rdata->length = 0;
    }
    rdata->rdclass = rdatalist->rdclass;
    rdata->type = rdatalist->type;
    rdata->flags = 0;
    OMU_LIST_APPEND(rdatalist->rdata, rdata, link);
    RUNTIME_CHECK(dns_rdatalist_tordataset(rdatalist, rdataset) == OMU_R_SUCCESS);
    return dns_message_setopt(message, rdataset);

fail:
    // The list needs no null test, because failing to get it returns directly without coming here.
    if (rdataset != nullptr) dns_message_puttemprdataset(message, &rdataset);
    if (rdata != nullptr) dns_message_puttemprdata(message, &rdata);
    dns_message_puttemprdatalist(message, &rdatalist);
    return result;
}

// Applies the view's settings, then those of the peer entry matching the primary's address. The
// caller must preset *udpsize and *have_xfrsource, which stay untouched when no peer matches.
// Besides its outputs it can change the zone, setting NOEDNS or sourceaddr, so it runs under the
// zone lock.
void zone_peersettings(dns_zone_t *zone, const omu_netaddr_t *masterip, omu_uint16_t *udpsize,
                       omu_boolean_t *reqnsid, bool *have_xfrsource) {
    *reqnsid = zone->view->requestnsid;
    if (zone->view->peers == nullptr) return;
    dns_peer_t *peer = nullptr;
    if (dns_peerlist_peerbyaddr(zone->view->peers, masterip, &peer) != OMU_R_SUCCESS) return;
    omu_boolean_t edns;
    if (dns_peer_getsupportedns(peer, &edns) == OMU_R_SUCCESS && !edns) {
        DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_NOEDNS);
    }
    if (dns_peer_gettransfersource(peer, &zone->sourceaddr) == OMU_R_SUCCESS) {
        *have_xfrsource = true;
    }
    // Order matters: the resolver's size replaces the caller's default first, then the peer's own
    // size, if configured, replaces that. The two peer getters may find nothing, which simply
    // keeps the earlier value.
    if (zone->view->resolver != nullptr) *udpsize = dns_resolver_getudpsize(zone->view->resolver);
    (void)dns_peer_getudpsize(peer, udpsize);
    (void)dns_peer_getrequestnsid(peer, reqnsid);
}

void zone_queryopt(dns_zone_t *zone, dns_message_t *message, omu_uint16_t udpsize,
                   omu_boolean_t reqnsid, const char *me) {
    // NOEDNS is set either by peer configuration or by refresh_callback after a primary failed to
    // cope with EDNS. Failing to add the record is merely logged, and the query goes out as plain
    // DNS.
    if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NOEDNS)) return;
    omu_result_t result = add_opt(message, udpsize, reqnsid);
    if (result != OMU_R_SUCCESS) {
        zone_debuglog(zone, me, 1, "unable to add opt record: %s", omu_result_totext(result));
    }
}

// Rate limiter handler that sends the SOA query. It owns the event and the reference taken in
// queue_soa_query and releases both at cleanup on all paths. The zone stays locked from the first
// test until then. A primary that cannot be used is skipped here, without another trip through the
// rate limiter.
void soa_query(omu_task_t *task, omu_event_t *event) {
    (void)task;
    auto *zone = static_cast<dns_zone_t *>(event->ev_arg);
    REQUIRE(DNS_ZONE_VALID(zone));
    omu_result_t result = OMU_R_FAILURE;
    // Stays true until a request is really under way, so an early jump to cleanup cancels the
    // refresh by default.
    bool cancel = true;
    dns_message_t *message = nullptr;
    dns_tsigkey_t *key = nullptr;
    omu_uint16_t udpsize = 2048;
    omu_boolean_t reqnsid = false;
    bool have_xfrsource = false;
    unsigned int options;
    unsigned int timeout;
    omu_netaddr_t masterip;
    dns_zone_t *dummy = nullptr;

    zone_debuglog(zone, "soa_query", 1, "enter");
    LOCK_ZONE(zone);
    if ((event->ev_attributes & OMU_EVENTATTR_CANCELED) != 0 ||
        DNS_ZONE_FLAG(zone, DNS_ZONEFLG_EXITING) || zone->view == nullptr ||
        zone->view->requestmgr == nullptr) {
        // A zone being shut down gets no cancel_refresh; only the event, the flag and the
        // reference are dealt with at cleanup.
        if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_EXITING)) cancel = false;
        goto cleanup;
    }
    // The message is built once, before the loop over primaries. Nothing specific to a primary is
    // added until after the last jump to skip_master, so it can be reused as the loop repeats.
    result = create_query(zone, dns_rdatatype_soa, &message);
    if (result != OMU_R_SUCCESS) goto cleanup;

again:
    INSIST(zone->masterscnt > 0);
    INSIST(zone->curmaster < zone->masterscnt);
    zone->masteraddr = zone->masters[zone->curmaster];
    omu_netaddr_fromsockaddr(&masterip, &zone->masteraddr);
    // Must be reset on every pass, or a transfer source configured for a skipped primary would
    // count for the next one.
    have_xfrsource = false;
    if (zone->masterkeynames != nullptr && zone->masterkeynames[zone->curmaster] != nullptr) {
        dns_name_t *keyname = zone->masterkeynames[zone->curmaster];
        result = zone__gettsig(zone->view, keyname, &key);
        if (result != OMU_R_SUCCESS) {
            char namebuf[DNS_NAME_FORMATSIZE];
            dns_name_format(keyname, namebuf, sizeof(namebuf));
            dns_zone_log(zone, OMU_LOG_ERROR, "unable to find key: %s", namebuf);
            // A key configured for this primary but not found rules the primary out; sending the
            // query unsigned would ignore the configuration.
            goto skip_master;
        }
    }
    if (key == nullptr) {
        result = zone__getpeertsig(zone->view, &masterip, &key);
        // Not found just means that no key is configured for this address, and the query goes
        // unsigned. Other errors skip the primary.
        if (result != OMU_R_SUCCESS && result != OMU_R_NOTFOUND) {
            char addrbuf[OMU_NETADDR_TEXTSIZE];
            omu_netaddr_format(&masterip, addrbuf, sizeof(addrbuf));
            dns_zone_log(zone, OMU_LOG_ERROR, "unable to find TSIG key for %s", addrbuf);
            goto skip_master;
        }
    }

    zone_peersettings(zone, &masterip, &udpsize, &reqnsid, &have_xfrsource);

    switch (omu_sockaddr_pf(&zone->masteraddr)) {
        case PF_INET:
            if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_USEALTXFRSRC)) {
                // The alternate round exists to try a different source address. If both addresses
                // are equal it would repeat a query that has already failed, so the primary is
                // skipped.
                if (omu_sockaddr_equal(&zone->altxfrsource4, &zone->xfrsource4)) goto skip_master;
                zone->sourceaddr = zone->altxfrsource4;
            } else if (!have_xfrsource) {
                zone->sourceaddr = zone->xfrsource4;
            }
            break;
        case PF_INET6:
            if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_USEALTXFRSRC)) {
                if (omu_sockaddr_equal(&zone->altxfrsource6, &zone->xfrsource6)) goto skip_master;
                zone->sourceaddr = zone->altxfrsource6;
            } else if (!have_xfrsource) {
                zone->sourceaddr = zone->xfrsource6;
            }
            break;
        default:
            result = OMU_R_NOTIMPLEMENTED;
            goto cleanup;
    }

    options = DNS_ZONE_FLAG(zone, DNS_ZONEFLG_USEVC) ? DNS_REQUESTOPT_TCP : 0;
    zone_queryopt(zone, message, udpsize, reqnsid, "soa_query");

    // This second reference belongs to the outstanding request, and refresh_callback drops it. The
    // one that came with the event is released separately below.
    zone_iattach(zone, &dummy);
    timeout = DNS_ZONE_FLAG(zone, DNS_ZONEFLG_DIALREFRESH) ? 30 : 15;
    // The two time limits passed are 45 and 15 for an ordinary refresh, 90 and 30 for a dial-up
    // one.
    result = dns_request_createvia2(zone->view->requestmgr, message, &zone->sourceaddr,
                                    &zone->masteraddr, options, key, timeout * 3, timeout,
                                    zone->task, refresh_callback, zone, &zone->request);
    if (result != OMU_R_SUCCESS) {
        // No request means no callback, so its reference is returned here.
        zone_idetach(&dummy);
        zone_debuglog(zone, "soa_query", 1, "dns_request_createvia2() failed: %s",
                      omu_result_totext(result));
        goto cleanup;
    }
    inc_stats(zone, omu_sockaddr_pf(&zone->masteraddr) == PF_INET ? dns_zonestatscounter_soaoutv4
                                                                  : dns_zonestatscounter_soaoutv6);
    // From here the refresh is carried on by refresh_callback. REFRESH stays set, because result
    // is success at cleanup.
    cancel = false;

cleanup:
    if (key != nullptr) dns_tsigkey_detach(&key);
    if (result != OMU_R_SUCCESS) DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_REFRESH);
    if (message != nullptr) dns_message_destroy(&message);
    if (cancel) cancel_refresh(zone);
    omu_event_free(&event);
    UNLOCK_ZONE(zone);
    // Comes after the unlock because this may be the last reference, after which the zone must not
    // be touched.
    dns_zone_idetach(&zone);
    return;

skip_master:
    // Dropping the key also leaves key null for the next pass, where the peer key lookup depends
    // on that test.
    if (key != nullptr) dns_tsigkey_detach(&key);
    zone_nextmaster(zone);
    if (zone->curmaster < zone->masterscnt) goto again;
    // With the list exhausted, curmaster returns to a valid index so the next refresh starts at
    // the first primary.
    zone->curmaster = 0;
    result = OMU_R_FAILURE;
    goto cleanup;
}

// ---- The answer ----

void refresh_callback(omu_task_t *task, omu_event_t *event) {
    (void)task;
    auto *revent = reinterpret_cast<dns_requestevent_t *>(event);
    auto *zone = static_cast<dns_zone_t *>(event->ev_arg);
    REQUIRE(DNS_ZONE_VALID(zone));
    INSIST(event->ev_type == DNS_EVENT_REQUESTDONE);

    char master[64], source[64];
    omu_sockaddr_format(&zone->masteraddr, master, sizeof(master));
    omu_sockaddr_format(&zone->sourceaddr, source, sizeof(source));
    omu_time_t now;
    zone_now(&now);
    dns_message_t *msg = nullptr;
    dns_rdataset_t *rdataset = nullptr;
    omu_uint32_t serial = 0, oldserial = 0;
    unsigned int soacnt, cnamecnt, soacount, nscount;
    omu_result_t result;
    char rcode[128];
    int rcodelen = 0;

    zone_debuglog(zone, "refresh_callback", 1, "enter");

    result = revent->result;
    if (result != OMU_R_SUCCESS) {
        // A silent primary may be dropping EDNS queries, so the first timeout sets NOEDNS and asks
        // it again. A second timeout finds the flag set and falls through to the test below, which
        // keeps the retry from looping.
        if (result == OMU_R_TIMEDOUT && !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NOEDNS)) {
            LOCK_ZONE(zone);
            DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_NOEDNS);
            UNLOCK_ZONE(zone);
            dns_zone_log(zone, OMU_LOG_DEBUG(1),
                         "refresh: timeout retrying without EDNS master %s (source %s)", master,
                         source);
            goto same_master;
        }
        if (result == OMU_R_TIMEDOUT && !dns_request_usedtcp(revent->request)) {
            dns_zone_log(zone, OMU_LOG_INFO, "refresh: retry limit for master %s exceeded (source %s)",
                         master, source);
            if (zone->type == dns_zone_slave &&
                DNS_ZONE_OPTION(zone, DNS_ZONEOPT_TRYTCPREFRESH)) {
                if (zone->zmgr == nullptr ||
                    !dns_zonemgr_unreachable(zone->zmgr, &zone->masteraddr, &zone->sourceaddr,
                                             &now)) {
                    LOCK_ZONE(zone);
                    DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_SOABEFOREAXFR);
                    UNLOCK_ZONE(zone);
                    goto tcp_transfer;
                }
                dns_zone_log(zone, OMU_LOG_DEBUG(1),
                             "refresh: skipped tcp fallback as master %s (source %s) is "
                             "unreachable (cached)",
                             master, source);
            }
            // Reached for stubs, for zones without the TCP option and for primaries cached as
            // unreachable.
            goto next_master;
        }
        dns_zone_log(zone, OMU_LOG_INFO, "refresh: failure trying master %s (source %s): %s",
                     master, source, omu_result_totext(result));
        goto next_master;
    }

    result = dns_message_create(zone->mctx, DNS_MESSAGE_INTENTPARSE, &msg);
    if (result != OMU_R_SUCCESS) goto next_master;
    result = dns_request_getresponse(revent->request, msg, 0);
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_INFO, "refresh: failure trying master %s (source %s): %s",
                     master, source, omu_result_totext(result));
        goto next_master;
    }

    if (msg->rcode != ZONE_RCODE_NOERROR) {
        zone_rcodetext(msg->rcode, rcode, sizeof(rcode), &rcodelen);
        // These rcodes can come from servers that do not understand EDNS, so one plain retry is
        // made. With NOEDNS then set, the same rcode moves on to the next primary.
        if (!DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NOEDNS) &&
            (msg->rcode == ZONE_RCODE_SERVFAIL || msg->rcode == ZONE_RCODE_NOTIMP ||
             msg->rcode == ZONE_RCODE_FORMERR)) {
            dns_zone_log(zone, OMU_LOG_DEBUG(1),
                         "refresh: rcode (%.*s) retrying without EDNS master %s (source %s)",
                         rcodelen, rcode, master, source);
            LOCK_ZONE(zone);
            DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_NOEDNS);
            UNLOCK_ZONE(zone);
            goto same_master;
        }
        dns_zone_log(zone, OMU_LOG_INFO, "refresh: unexpected rcode (%.*s) from master %s (source %s)",
                     rcodelen, rcode, master, source);
        // A primary may refuse SOA queries and still allow transfers.
        if (msg->rcode == ZONE_RCODE_REFUSED && zone->type == dns_zone_slave) goto tcp_transfer;
        goto next_master;
    }

    // Tested before the sections are counted, because a truncated reply may lack the very records
    // being counted. A secondary goes straight to a transfer, while a stub repeats the question
    // over TCP.
    if ((msg->flags & DNS_MESSAGEFLAG_TC) != 0) {
        if (zone->type == dns_zone_slave) {
            dns_zone_log(zone, OMU_LOG_INFO,
                         "refresh: truncated UDP answer, initiating TCP zone xfer for master %s "
                         "(source %s)",
                         master, source);
            LOCK_ZONE(zone);
            DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_SOABEFOREAXFR);
            UNLOCK_ZONE(zone);
            goto tcp_transfer;
        }
        INSIST(zone->type == dns_zone_stub);
        if (dns_request_usedtcp(revent->request)) {
            dns_zone_log(zone, OMU_LOG_INFO,
                         "refresh: truncated TCP response from master %s (source %s)", master,
                         source);
            goto next_master;
        }
        LOCK_ZONE(zone);
        DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_USEVC);
        UNLOCK_ZONE(zone);
        goto same_master;
    }

    if ((msg->flags & DNS_MESSAGEFLAG_AA) == 0) {
        dns_zone_log(zone, OMU_LOG_INFO,
                     "refresh: non-authoritative answer from master %s (source %s)", master,
                     source);
        goto next_master;
    }

    cnamecnt = message_count(msg, DNS_SECTION_ANSWER, dns_rdatatype_cname);
    soacnt = message_count(msg, DNS_SECTION_ANSWER, dns_rdatatype_soa);
    nscount = message_count(msg, DNS_SECTION_AUTHORITY, dns_rdatatype_ns);
    soacount = message_count(msg, DNS_SECTION_AUTHORITY, dns_rdatatype_soa);

    if (cnamecnt != 0) {
        dns_zone_log(zone, OMU_LOG_INFO, "refresh: CNAME at top of zone in master %s (source %s)",
                     master, source);
        goto next_master;
    }
    // Order separates the cases: no SOA in either section but NS records in authority is a
    // referral. Any other reply without an answer SOA is reported as NODATA by the next test.
    if (soacnt == 0 && soacount == 0 && nscount != 0) {
        dns_zone_log(zone, OMU_LOG_INFO, "refresh: referral response from master %s (source %s)",
                     master, source);
        goto next_master;
    }
    if (soacnt == 0) {
        dns_zone_log(zone, OMU_LOG_INFO, "refresh: NODATA response from master %s (source %s)",
                     master, source);
        goto next_master;
    }
    if (soacnt != 1) {
        dns_zone_log(zone, OMU_LOG_INFO,
                     "refresh: answer SOA count (%d) != 1 from master %s (source %s)", soacnt,
                     master, source);
        goto next_master;
    }

    // The count above ignored owner names; this lookup demands the SOA at the zone's own origin.
    result = dns_message_findname(msg, DNS_SECTION_ANSWER, &zone->origin, dns_rdatatype_soa, 0,
                                  nullptr, &rdataset);
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_INFO,
                     "refresh: unable to get SOA record from master %s (source %s)", master,
                     source);
        goto next_master;
    }
    result = dns_rdataset_first(rdataset);
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_INFO, "refresh: dns_rdataset_first() failed");
        goto next_master;
    }
    {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rdataset, &rdata);
        // A record without room for the serial is no answer: try the next
        // primary rather than read past its data.
        if (!zone_soaserial(&rdata, &serial)) {
            dns_zone_log(zone, OMU_LOG_INFO,
                         "refresh: unable to get SOA record from master %s (source %s)", master,
                         source);
            goto next_master;
        }
    }

    if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED)) {
        result = dns_zone_getserial2(zone, &oldserial);
        if (result != OMU_R_SUCCESS) {
            // Unloaded between the flag test and the read (an expiry):
            // treat it as not loaded.
            zone_debuglog(zone, "refresh_callback", 1, "serial: new %u, old not loaded", serial);
        } else {
            zone_debuglog(zone, "refresh_callback", 1, "serial: new %u, old %u", serial,
                          oldserial);
        }
    } else {
        zone_debuglog(zone, "refresh_callback", 1, "serial: new %u, old not loaded", serial);
    }

    // The serial comparison comes last because oldserial is valid only when the zone is loaded and
    // the read succeeded. Serials compare by wraparound arithmetic: 1 is newer than 4294967295, as
    // it lies two steps ahead. FORCEXFER overrides the comparison.
    if (!DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED) || result != OMU_R_SUCCESS ||
        DNS_ZONE_FLAG(zone, DNS_ZONEFLG_FORCEXFER) || omu_serial_gt(serial, oldserial)) {
        if (zone->zmgr != nullptr &&
            dns_zonemgr_unreachable(zone->zmgr, &zone->masteraddr, &zone->sourceaddr, &now)) {
            dns_zone_log(zone, OMU_LOG_INFO,
                         "refresh: skipping %s as master %s (source %s) is unreachable (cached)",
                         zone->type == dns_zone_slave ? "zone transfer" : "NS query", master,
                         source);
            goto next_master;
        }
    tcp_transfer:
        // Jumps to tcp_transfer bypass the unreachable test above. They are all made for
        // secondaries, which is why a stub arriving here is sure to have an rdataset.
        omu_event_free(&event);
        destroy_request(zone);
        if (zone->type == dns_zone_slave) {
            queue_xfrin(zone);
        } else {
            INSIST(zone->type == dns_zone_stub);
            INSIST(rdataset != nullptr);
            ns_query(zone, rdataset, nullptr);
        }
        // The rdataset given to ns_query belongs to this message, so the message is destroyed
        // after that call.
        if (msg != nullptr) dns_message_destroy(&msg);
        goto detach;
    } else if (serial == oldserial) {
        up_to_date(zone, &now);
        // Being up to date with one primary does not end the pass: the remaining ones are still
        // asked, as one may hold a newer serial.
        goto next_master;
    } else {
        if (!DNS_ZONE_OPTION(zone, DNS_ZONEOPT_MULTIMASTER)) {
            dns_zone_log(zone, OMU_LOG_INFO,
                         "serial number (%u) received from master %s < ours (%u)", serial, master,
                         oldserial);
        } else {
            zone_debuglog(zone, "refresh_callback", 1, "ahead");
        }
        LOCK_ZONE(zone);
        // A primary with an older serial did answer, so it needs no alternate-source retry. Unlike
        // the equal case, refresh and expiry times are not moved.
        zone->mastersok[zone->curmaster] = true;
        UNLOCK_ZONE(zone);
        goto next_master;
    }

next_master:
    if (msg != nullptr) dns_message_destroy(&msg);
    omu_event_free(&event);
    LOCK_ZONE(zone);
    if (zone->request != nullptr) dns_request_destroy(&zone->request);
    zone_nextmaster(zone);
    // The EDNS fallback was learned from the primary just left, so the next one is tried with EDNS
    // again.
    DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_NOEDNS);
    if (zone->curmaster >= zone->masterscnt) {
        bool done = true;
        if (DNS_ZONE_OPTION(zone, DNS_ZONEOPT_USEALTXFRSRC) &&
            !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_USEALTXFRSRC)) {
            // The second round starts at the first primary not marked good. With marks true,
            // false, false it begins at index 1, then zone_nextmaster goes to 2 and 3. By then
            // USEALTXFRSRC is set, so the pass ends instead of starting a third round.
            for (unsigned int j = 0; j < zone->masterscnt; j++) {
                if (!zone->mastersok[j]) {
                    zone->curmaster = j;
                    done = false;
                    break;
                }
            }
        }
        if (done) {
            DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_REFRESH);
            // A refresh requested during this pass is honoured by making it due now. This must
            // follow up_to_date, whose later refreshtime it overrides, and precede zone_settimer.
            if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NEEDREFRESH)) {
                DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_NEEDREFRESH);
                zone->refreshtime = now;
            }
            DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_USEALTXFRSRC);
            zone->curmaster = 0;
            zone_settimer(zone, &now);
            UNLOCK_ZONE(zone);
            goto detach;
        }
        DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_USEALTXFRSRC);
    }
    queue_soa_query(zone);
    UNLOCK_ZONE(zone);
    goto detach;

// Asks the same primary again: curmaster is left alone, and the NOEDNS or USEVC flag set before
// the jump is kept, as it is what makes the new query different.
same_master:
    if (msg != nullptr) dns_message_destroy(&msg);
    omu_event_free(&event);
    LOCK_ZONE(zone);
    if (zone->request != nullptr) dns_request_destroy(&zone->request);
    queue_soa_query(zone);
    UNLOCK_ZONE(zone);

detach:
    // Drops the reference taken for the request in soa_query. A newly queued query has taken its
    // own, so the zone survives until that one runs.
    dns_zone_idetach(&zone);
}
