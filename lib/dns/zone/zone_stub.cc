// Stub zones: after an SOA check finds a newer serial, the apex NS set is
// asked of the same primary over TCP, and the SOA, the NS set and the
// in-zone glue go into a new version of the stub's database.
#include <dns/db.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/peer.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/request.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <omu/error.h>
#include <omu/log.h>
#include <omu/random.h>

#include <new>

#include "zone/zone_p.h"

// Refreshes a stub zone by asking one primary for the apex NS set and writing the answer into an
// open database version. ns_query builds a dns_stub, stores the SOA in the new version and sends
// the query; stub_callback checks the answer, has save_nsrrset add the NS set and glue, then
// commits. The stub carries that open version between the two functions, and a retry of the same
// primary reuses it. Moving to another primary discards the version and goes back to the SOA
// query. Zone fields such as curmaster, request and the NOEDNS flag tie the rounds together and
// are changed under the zone lock.
inline constexpr uint32_t STUB_MAGIC = OMU_MAGIC('S', 't', 'u', 'b');
#define DNS_STUB_VALID(s) OMU_MAGIC_VALID(s, STUB_MAGIC)

// One refresh attempt against one primary. It belongs to ns_query until the request is created,
// then to stub_callback, which frees it or hands it back to ns_query for a retry. An open version
// implies an attached db.
struct dns_stub {
    unsigned int magic;          // STUB_MAGIC while valid
    omu_mem_t *mctx;             // the zone's
    dns_zone_t *zone;            // internal reference
    dns_db_t *db;                // database being filled
    dns_dbversion_t *version;    // open version receiving SOA, NS and glue
};

namespace {

// Call with the zone unlocked, because dns_zone_idetach takes the zone lock itself. The database
// must already be released, or the INSIST stops the program.
void stub_free(dns_stub_t *stub) {
    INSIST(stub->db == nullptr && stub->version == nullptr);
    stub->magic = 0;
    dns_zone_idetach(&stub->zone);
    omu_mem_put(stub->mctx, stub, sizeof(*stub));
}

// Closes the version before detaching, since closing needs the database. Passing false for commit
// throws away whatever was written. Either pointer may be null, so a half-built stub can be passed
// too.
void stub_release_db(dns_stub_t *stub, bool commit) {
    if (stub->version != nullptr) dns_db_closeversion(stub->db, &stub->version, commit);
    if (stub->db != nullptr) dns_db_detach(&stub->db);
}

// Copies one address set for target from the additional section into the version. A missing set
// counts as success; a failure means the database refused the node or the data.
omu_result_t save_glue(dns_message_t *message, dns_name_t *target, dns_rdatatype_t type,
                       dns_db_t *db, dns_dbversion_t *version) {
    dns_rdataset_t *rdataset = nullptr;
    omu_result_t result = dns_message_findname(message, DNS_SECTION_ADDITIONAL, target, type, 0,
                                               nullptr, &rdataset);
    if (result != OMU_R_SUCCESS) return OMU_R_SUCCESS;  // glue is optional
    dns_dbnode_t *node = nullptr;
    // The true argument creates the node when the name is new to the database.
    result = dns_db_findnode(db, target, true, &node);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_db_addrdataset(db, node, version, 0, rdataset, 0, nullptr);
    // The node is detached before the result is returned, so a failed add does not leak it.
    dns_db_detachnode(db, &node);
    return result;
}

}  // namespace

// Stores the apex NS set first, then the glue for name servers inside the zone. It never commits:
// on an error the version may be partly filled, and the caller has to discard it.
omu_result_t save_nsrrset(dns_message_t *message, dns_name_t *name, dns_db_t *db,
                          dns_dbversion_t *version) {
    dns_rdataset_t *nsrdataset = nullptr;
    omu_result_t result = dns_message_findname(message, DNS_SECTION_ANSWER, name,
                                               dns_rdatatype_ns, 0, nullptr, &nsrdataset);
    if (result != OMU_R_SUCCESS) return result;
    dns_dbnode_t *node = nullptr;
    result = dns_db_findnode(db, name, true, &node);
    if (result != OMU_R_SUCCESS) return result;
    result = dns_db_addrdataset(db, node, version, 0, nsrdataset, 0, nullptr);
    dns_db_detachnode(db, &node);
    if (result != OMU_R_SUCCESS) return result;

    for (result = dns_rdataset_first(nsrdataset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(nsrdataset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdata_ns_t ns;
        dns_rdataset_current(nsrdataset, &rdata);
        // Record data from the wire: one that does not convert is skipped.
        if (dns_rdata_tostruct(&rdata, &ns, nullptr) != OMU_R_SUCCESS) continue;
        // Only a server at or below the zone name gets glue. For zone example.com, ns1.example.com
        // is looked up in the additional section, while ns.example.net is passed over and gets no
        // node here.
        if (!dns_name_issubdomain(&ns.name, name)) continue;
        result = save_glue(message, &ns.name, dns_rdatatype_aaaa, db, version);
        if (result != OMU_R_SUCCESS) return result;
        result = save_glue(message, &ns.name, dns_rdatatype_a, db, version);
        if (result != OMU_R_SUCCESS) return result;
    }
    // Running off the end of the set gives OMU_R_NOMORE, which is the normal finish; other codes
    // are real iteration errors.
    return result == OMU_R_NOMORE ? OMU_R_SUCCESS : result;
}

// Starts a round or repeats one. With soardataset a new stub is built and the SOA stored; with
// stub the existing database and version are used again, SOA included. The function takes the zone
// lock itself and takes over the stub: on return it has been handed to the request or freed.
void ns_query(dns_zone_t *zone, dns_rdataset_t *soardataset, dns_stub_t *stub) {
    REQUIRE(DNS_ZONE_VALID(zone));
    // Exactly one of the two must be given.
    REQUIRE((soardataset == nullptr) != (stub == nullptr));
    REQUIRE(stub == nullptr || DNS_STUB_VALID(stub));
    dns_message_t *message = nullptr;
    dns_tsigkey_t *key = nullptr;
    omu_uint16_t udpsize = 2048;
    omu_boolean_t reqnsid;
    bool have_xfrsource = false;
    omu_netaddr_t masterip;
    omu_result_t result;
    unsigned int timeout;

    LOCK_ZONE(zone);
    zone_debuglog(zone, "ns_query", 1, "enter");
    // The SOA answer may arrive after the zone left its view (it is being
    // shut down): there is no one to send the NS query for any more.
    bool exiting = DNS_ZONE_FLAG(zone, DNS_ZONEFLG_EXITING);
    if (exiting || zone->view == nullptr || zone->view->requestmgr == nullptr) goto cleanup;
    if (stub == nullptr) {
        void *mem = omu_mem_get(zone->mctx, sizeof(dns_stub_t));
        if (mem == nullptr) goto cleanup;
        stub = new (mem) dns_stub_t{};
        stub->magic = STUB_MAGIC;
        stub->mctx = zone->mctx;
        zone_iattach(zone, &stub->zone);

        LOCK(&zone->dblock);
        // An existing database gets a new version, so readers keep the old contents until the
        // commit. A zone without one gets a fresh database, which is not attached to the zone
        // until stub_callback succeeds.
        if (zone->db != nullptr) {
            dns_db_attach(zone->db, &stub->db);
            UNLOCK(&zone->dblock);
        } else {
            UNLOCK(&zone->dblock);
            INSIST(zone->db_argc >= 1);
            // db_argv[0] is the database type and the rest are its arguments, so a db_argc of 1
            // passes zero arguments.
            result = dns_db_create(zone->mctx, zone->db_argv[0], &zone->origin, dns_dbtype_stub,
                                   zone->rdclass, zone->db_argc - 1, zone->db_argv + 1,
                                   &stub->db);
            if (result != OMU_R_SUCCESS) {
                dns_zone_log(zone, OMU_LOG_ERROR,
                             "refreshing stub: could not create database: %s",
                             omu_result_totext(result));
                goto cleanup;
            }
            dns_db_settask(stub->db, zone->task);
        }
        result = dns_db_newversion(stub->db, &stub->version);
        if (result != OMU_R_SUCCESS) goto cleanup;
        dns_dbnode_t *node = nullptr;
        result = dns_db_findnode(stub->db, &zone->origin, true, &node);
        if (result != OMU_R_SUCCESS) {
            dns_zone_log(zone, OMU_LOG_INFO, "refreshing stub: dns_db_findnode() failed: %s",
                         omu_result_totext(result));
            goto cleanup;
        }
        result = dns_db_addrdataset(stub->db, node, stub->version, 0, soardataset, 0, nullptr);
        // Detached before the result is tested, so both outcomes release the node.
        dns_db_detachnode(stub->db, &node);
        if (result != OMU_R_SUCCESS) {
            dns_zone_log(zone, OMU_LOG_INFO, "refreshing stub: dns_db_addrdataset() failed: %s",
                         omu_result_totext(result));
            goto cleanup;
        }
    }

    result = create_query(zone, dns_rdatatype_ns, &message);
    if (result != OMU_R_SUCCESS) goto cleanup;
    INSIST(zone->masterscnt > 0);
    // curmaster indexes masters and masterkeynames alike, so it must be in range before either is
    // read.
    INSIST(zone->curmaster < zone->masterscnt);
    zone->masteraddr = zone->masters[zone->curmaster];
    omu_netaddr_fromsockaddr(&masterip, &zone->masteraddr);

    if (zone->masterkeynames != nullptr && zone->masterkeynames[zone->curmaster] != nullptr) {
        dns_name_t *keyname = zone->masterkeynames[zone->curmaster];
        if (zone__gettsig(zone->view, keyname, &key) != OMU_R_SUCCESS) {
            // Sending unsigned where a key is configured would store
            // whatever an unsigned answer says: skip this primary, as the
            // SOA query does.
            char namebuf[DNS_NAME_FORMATSIZE];
            dns_name_format(keyname, namebuf, sizeof(namebuf));
            dns_zone_log(zone, OMU_LOG_ERROR, "unable to find key: %s", namebuf);
            UNLOCK_ZONE(zone);
            dns_message_destroy(&message);
            // The SOA written for this primary is dropped with the version; the next primary
            // starts again from its own SOA query.
            stub_release_db(stub, false);
            LOCK_ZONE(zone);
            if (zone->request != nullptr) dns_request_destroy(&zone->request);
            zone_nextmaster(zone);
            // NOEDNS records what was learned about one primary, so it must not carry over to the
            // next.
            DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_NOEDNS);
            if (zone->curmaster < zone->masterscnt) {
                queue_soa_query(zone);
            } else {
                zone->curmaster = 0;
                cancel_refresh(zone);
            }
            UNLOCK_ZONE(zone);
            // Freed after the unlock because stub_free takes the zone lock.
            stub_free(stub);
            return;
        }
    }
    // Reached without a key only when none is configured for this primary. A key set for the peer
    // address is then tried; finding none is fine and the query goes out unsigned.
    if (key == nullptr) (void)zone__getpeertsig(zone->view, &masterip, &key);

    zone_peersettings(zone, &masterip, &udpsize, &reqnsid, &have_xfrsource);
    zone_queryopt(zone, message, udpsize, reqnsid, "ns_query");
    switch (omu_sockaddr_pf(&zone->masteraddr)) {
        case PF_INET:
            // The alternate source wins even over a source set for the peer. Otherwise a peer
            // source is left in place, and the zone's transfer source is the fallback.
            if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_USEALTXFRSRC)) {
                zone->sourceaddr = zone->altxfrsource4;
            } else if (!have_xfrsource) {
                zone->sourceaddr = zone->xfrsource4;
            }
            break;
        case PF_INET6:
            if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_USEALTXFRSRC)) {
                zone->sourceaddr = zone->altxfrsource6;
            } else if (!have_xfrsource) {
                zone->sourceaddr = zone->xfrsource6;
            }
            break;
        default:
            goto cleanup;
    }
    // The overall limit is three times the second value: 45 and 15 normally, 90 and 30 with
    // DIALREFRESH.
    timeout = DNS_ZONE_FLAG(zone, DNS_ZONEFLG_DIALREFRESH) ? 30 : 15;
    result = dns_request_createvia2(zone->view->requestmgr, message, &zone->sourceaddr,
                                    &zone->masteraddr, DNS_REQUESTOPT_TCP, key, timeout * 3,
                                    timeout, zone->task, stub_callback, stub, &zone->request);
    if (result != OMU_R_SUCCESS) {
        zone_debuglog(zone, "ns_query", 1, "dns_request_createvia() failed: %s",
                      omu_result_totext(result));
        goto cleanup;
    }
    dns_message_destroy(&message);
    // The stub now belongs to stub_callback, so cleanup must be skipped or it would be freed while
    // the request still points to it.
    goto unlock;

cleanup:
    // Entered with the zone locked, and with stub possibly null or only partly built. An exiting
    // zone has no refresh state worth resetting.
    if (!exiting) cancel_refresh(zone);
    if (stub != nullptr) {
        stub_release_db(stub, false);
        stub->magic = 0;
        // The zone is locked: drop the reference without re-taking it.
        zone_idetach(&stub->zone);
        omu_mem_put(stub->mctx, stub, sizeof(*stub));
    }
    if (message != nullptr) dns_message_destroy(&message);
unlock:
    if (key != nullptr) dns_tsigkey_detach(&key);
    UNLOCK_ZONE(zone);
}

// Receives the finished request and owns both the event and the stub. There are three ways out:
// commit and reschedule, next_master, which discards the version, or same_master, which keeps it
// and asks again.
void stub_callback(omu_task_t *task, omu_event_t *event) {
    (void)task;
    auto *revent = reinterpret_cast<dns_requestevent_t *>(event);
    auto *stub = static_cast<dns_stub_t *>(event->ev_arg);
    REQUIRE(DNS_STUB_VALID(stub));
    dns_zone_t *zone = stub->zone;
    INSIST(event->ev_type == DNS_EVENT_REQUESTDONE);
    char master[64], source[64];
    omu_sockaddr_format(&zone->masteraddr, master, sizeof(master));
    omu_sockaddr_format(&zone->sourceaddr, source, sizeof(source));
    omu_time_t now;
    zone_now(&now);
    bool exiting = false;
    dns_message_t *msg = nullptr;
    omu_result_t result;
    char rcode[128];
    int rcodelen;

    zone_debuglog(zone, "stub_callback", 1, "enter");
    if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_EXITING)) {
        zone_debuglog(zone, "stub_callback", 1, "exiting");
        exiting = true;
        goto next_master;
    }
    if (revent->result != OMU_R_SUCCESS) {
        // The flag limits this to one retry: a second timeout finds NOEDNS set and falls through
        // to the unreachable handling.
        if (revent->result == OMU_R_TIMEDOUT && !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NOEDNS)) {
            LOCK_ZONE(zone);
            DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_NOEDNS);
            UNLOCK_ZONE(zone);
            dns_zone_log(zone, OMU_LOG_DEBUG(1),
                         "refreshing stub: timeout retrying  without EDNS master %s (source %s)",
                         master, source);
            goto same_master;
        }
        if (zone->zmgr != nullptr) {
            dns_zonemgr_unreachableadd(zone->zmgr, &zone->masteraddr, &zone->sourceaddr, &now);
        }
        dns_zone_log(zone, OMU_LOG_INFO, "could not refresh stub from master %s (source %s): %s",
                     master, source, omu_result_totext(revent->result));
        goto next_master;
    }
    if (dns_message_create(zone->mctx, DNS_MESSAGE_INTENTPARSE, &msg) != OMU_R_SUCCESS) {
        goto next_master;
    }
    result = dns_request_getresponse(revent->request, msg, 0);
    if (result != OMU_R_SUCCESS) {
        // Not in the list of logged branches, but an answer that fails its
        // TSIG check is worth a line.
        dns_zone_log(zone, OMU_LOG_INFO, "refreshing stub: failure trying master %s (source %s): %s",
                     master, source, omu_result_totext(result));
        goto next_master;
    }
    if (msg->rcode != ZONE_RCODE_NOERROR) {
        zone_rcodetext(msg->rcode, rcode, sizeof(rcode), &rcodelen);
        // These three codes can come from a server that does not cope with EDNS, so the query is
        // repeated once without it. Another code, such as NXDOMAIN, moves straight to the next
        // primary.
        if (!DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NOEDNS) &&
            (msg->rcode == ZONE_RCODE_SERVFAIL || msg->rcode == ZONE_RCODE_NOTIMP ||
             msg->rcode == ZONE_RCODE_FORMERR)) {
            dns_zone_log(zone, OMU_LOG_DEBUG(1),
                         "refreshing stub: rcode (%.*s) retrying without EDNS master %s (source %s)",
                         rcodelen, rcode, master, source);
            LOCK_ZONE(zone);
            DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_NOEDNS);
            UNLOCK_ZONE(zone);
            goto same_master;
        }
        dns_zone_log(zone, OMU_LOG_INFO, "refreshing stub: unexpected rcode (%.*s) from %s (source %s)",
                     rcodelen, rcode, master, source);
        goto next_master;
    }
    if ((msg->flags & DNS_MESSAGEFLAG_TC) != 0) {
        // Asking again over TCP cannot help when the truncated answer already came over TCP.
        if (dns_request_usedtcp(revent->request)) {
            dns_zone_log(zone, OMU_LOG_INFO,
                         "refreshing stub: truncated TCP response from master %s (source %s)",
                         master, source);
            goto next_master;
        }
        LOCK_ZONE(zone);
        DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_USEVC);
        UNLOCK_ZONE(zone);
        goto same_master;
    }
    if ((msg->flags & DNS_MESSAGEFLAG_AA) == 0) {
        dns_zone_log(zone, OMU_LOG_INFO,
                     "refreshing stub: non-authoritative answer from master %s (source %s)",
                     master, source);
        goto next_master;
    }
    if (message_count(msg, DNS_SECTION_ANSWER, dns_rdatatype_cname) != 0) {
        dns_zone_log(zone, OMU_LOG_INFO,
                     "refreshing stub: unexpected CNAME response from master %s (source %s)",
                     master, source);
        goto next_master;
    }
    // The count takes no owner name, so NS records under another name pass here and fail in
    // save_nsrrset, which looks up the zone's origin.
    if (message_count(msg, DNS_SECTION_ANSWER, dns_rdatatype_ns) == 0) {
        dns_zone_log(zone, OMU_LOG_INFO,
                     "refreshing stub: no NS records in response from master %s (source %s)",
                     master, source);
        goto next_master;
    }
    result = save_nsrrset(msg, &zone->origin, stub->db, stub->version);
    if (result != OMU_R_SUCCESS) {
        dns_zone_log(zone, OMU_LOG_INFO,
                     "refreshing stub: unable to save NS records from master %s (source %s)",
                     master, source);
        goto next_master;
    }

    // Committed before the database is attached, so the zone never gets one that lacks this data.
    // A zone that already had this database needs nothing more than the commit.
    dns_db_closeversion(stub->db, &stub->version, true);
    LOCK(&zone->dblock);
    if (zone->db == nullptr) zone_attachdb(zone, stub->db);
    UNLOCK(&zone->dblock);
    dns_db_detach(&stub->db);
    if (zone->masterfile != nullptr) {
        result = dns_zone_dump(zone);
        if (result != OMU_R_SUCCESS) {
            // A failed dump is only logged; the refreshed data is already in use from memory.
            dns_zone_log(zone, OMU_LOG_WARNING, "dump failed: %s", omu_result_totext(result));
        }
    }
    zone->loadtime = now;

    dns_message_destroy(&msg);
    omu_event_free(&event);
    LOCK_ZONE(zone);
    if (zone->request != nullptr) dns_request_destroy(&zone->request);
    DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_REFRESH);
    {
        // The inner braces end the scope of refresh before the labels, because C++ forbids a goto
        // past its initialisation. For a refresh of 3600 the jitter argument is 900, which keeps
        // zones from refreshing in step. Expiry gets no jitter.
        omu_uint32_t refresh = omu_random_jitter(zone->refresh, zone->refresh / 4);
        zone_addseconds(zone, &now, refresh, "zone->refresh", &zone->refreshtime);
        zone_addseconds(zone, &now, zone->expire, "zone->expire", &zone->expiretime);
    }
    zone_settimer(zone, &now);
    UNLOCK_ZONE(zone);
    stub_free(stub);
    return;

next_master:
    // Entered unlocked. Releasing the database first discards the SOA and any NS or glue written,
    // and satisfies the check in stub_free.
    stub_release_db(stub, false);
    if (msg != nullptr) dns_message_destroy(&msg);
    omu_event_free(&event);
    LOCK_ZONE(zone);
    if (zone->request != nullptr) dns_request_destroy(&zone->request);
    zone_nextmaster(zone);
    DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_NOEDNS);
    if (!exiting && zone->curmaster < zone->masterscnt) {
        queue_soa_query(zone);
        UNLOCK_ZONE(zone);
        stub_free(stub);
        return;
    }
    // Once the list is used up, a second pass may run from the alternate source. It starts at the
    // first primary not marked good: with mastersok true, false, false, curmaster becomes 1. The
    // flag set here stops a third pass.
    if (!exiting && DNS_ZONE_OPTION(zone, DNS_ZONEOPT_USEALTXFRSRC) &&
        !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_USEALTXFRSRC)) {
        for (unsigned int j = 0; j < zone->masterscnt; j++) {
            if (!zone->mastersok[j]) {
                zone->curmaster = j;
                DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_USEALTXFRSRC);
                queue_soa_query(zone);
                UNLOCK_ZONE(zone);
                stub_free(stub);
                return;
            }
        }
    }
    // No primary is left or the zone is exiting. The index is reset for the next refresh, and the
    // data committed earlier stays in place.
    zone->curmaster = 0;
    DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_REFRESH);
    zone_settimer(zone, &now);
    UNLOCK_ZONE(zone);
    stub_free(stub);
    return;

same_master:
    // The stub's database and version stay open, since the SOA in them still applies. The old
    // request goes before ns_query stores a new one in the same field, and the lock is released
    // because ns_query takes it.
    if (msg != nullptr) dns_message_destroy(&msg);
    omu_event_free(&event);
    LOCK_ZONE(zone);
    if (zone->request != nullptr) dns_request_destroy(&zone->request);
    UNLOCK_ZONE(zone);
    ns_query(zone, nullptr, stub);
}
