// Outgoing NOTIFY: who is told that the zone changed (also-notify, then the
// apex name servers less the SOA's primary and less this server), the
// address lookups of name-server targets, the pacing of every message
// through the zone manager's rate limiter, the request with its tries, and
// the completion with its one resend without the SOA.
#include <dns/adb.h>
#include <dns/db.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/peer.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/request.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <omu/error.h>
#include <omu/log.h>
#include <omu/netaddr.h>

#include <cstring>
#include <new>

#include "zone/zone_p.h"

inline constexpr uint32_t NOTIFY_MAGIC = OMU_MAGIC('N', 't', 'f', 'y');
#define DNS_NOTIFY_VALID(n) OMU_MAGIC_VALID(n, NOTIFY_MAGIC)

// One pending NOTIFY, in one of two forms. A record for a name server owns ns and only looks up
// its addresses; notify_send then makes a separate record for each address, and the first one is
// destroyed without sending anything itself. A record for an address has dst set and carries the
// request.
struct dns_notify {
    unsigned int magic;       // NOTIFY_MAGIC
    unsigned int flags;       // DNS_NOTIFY_NOSOA
    omu_mem_t *mctx;          // attached (the zone's)
    dns_zone_t *zone;         // internal reference, or null
    dns_adbfind_t *find;      // running lookup of ns, or null
    dns_request_t *request;   // the request in flight, or null (not yet sent)
    dns_name_t ns;            // name-server target (owned), empty for an address
    omu_sockaddr_t dst;       // target address
    OMU_LINK(dns_notify_t) link;  // place in the zone's notifies
};

namespace {

void notify_find_address(dns_notify_t *notify);
void notify_send(dns_notify_t *notify);
omu_result_t notify_send_queue(dns_notify_t *notify);
void notify_send_toaddr(omu_task_t *task, omu_event_t *event);

// The new record has neither a zone nor a place in the list. The caller attaches the zone and then
// links it; notify_destroy copes with a record left at any of these stages.
omu_result_t notify_create(omu_mem_t *mctx, unsigned int flags, dns_notify_t **notifyp) {
    REQUIRE(notifyp != nullptr && *notifyp == nullptr);
    void *mem = omu_mem_get(mctx, sizeof(dns_notify_t));
    if (mem == nullptr) return OMU_R_NOMEMORY;
    // The memory comes from the context and not from new, which is why notify_destroy calls the
    // destructor by hand and gives the block back itself.
    auto *notify = new (mem) dns_notify_t{};
    notify->flags = flags;
    notify->mctx = nullptr;
    omu_mem_attach(mctx, &notify->mctx);
    dns_name_init(&notify->ns, nullptr);
    struct in_addr any {};
    // The unspecified address with port 0 stands for no address yet, so that a name-server record
    // does not match a real target in notify_isqueued.
    omu_sockaddr_fromin(&notify->dst, &any, 0);
    OMU_LINK_INIT(notify, link);
    notify->magic = NOTIFY_MAGIC;
    *notifyp = notify;
    return OMU_R_SUCCESS;
}

// Takes the record out of the zone's list and frees all it owns. The argument locked says whether
// the caller holds the zone lock; a wrong value would lock twice or change the list unprotected.
// The zone reference goes too, so an unlocked caller must not count on the zone afterwards unless
// it has another one.
void notify_destroy(dns_notify_t *notify, bool locked) {
    REQUIRE(DNS_NOTIFY_VALID(notify));
    if (notify->zone != nullptr) {
        dns_zone_t *zone = notify->zone;
        if (!locked) LOCK_ZONE(zone);
        REQUIRE(LOCKED_ZONE(zone));
        // A record whose setup failed early may not be in the list yet.
        if (OMU_LINK_LINKED(notify, link)) OMU_LIST_UNLINK(zone->notifies, notify, link);
        // Released before dns_zone_idetach, which takes the zone lock itself.
        if (!locked) UNLOCK_ZONE(zone);
        if (locked) {
            zone_idetach(&notify->zone);
        } else {
            dns_zone_idetach(&notify->zone);
        }
    }
    if (notify->find != nullptr) zone__adb_destroyfind(&notify->find);
    if (notify->request != nullptr) dns_request_destroy(&notify->request);
    // Only a name that was duplicated owns memory; a record for an address has the empty name from
    // notify_create.
    if (dns_name_dynamic(&notify->ns)) dns_name_free(&notify->ns, notify->mctx);
    notify->magic = 0;
    // Saved first, because the pointer lies in the record that is being destroyed.
    omu_mem_t *mctx = notify->mctx;
    notify->~dns_notify_t();
    omu_mem_putanddetach(&mctx, notify, sizeof(*notify));
}

// Unsent records count; one already in flight does not, so a new batch
// tells a target again whose last NOTIFY still waits for its answer.
bool notify_isqueued(dns_zone_t *zone, dns_name_t *name, omu_sockaddr_t *addr) {
    // Looks for an unsent record with the given name or address; callers pass null for the one
    // they do not ask about. The list is read without locking here, so the zone lock must be held.
    for (dns_notify_t *n = OMU_LIST_HEAD(zone->notifies); n != nullptr;
         n = OMU_LIST_NEXT(n, link)) {
        if (n->request != nullptr) continue;
        if (name != nullptr && dns_name_dynamic(&n->ns) && dns_name_equal(name, &n->ns)) {
            return true;
        }
        if (addr != nullptr && omu_sockaddr_equal(addr, &n->dst)) return true;
    }
    return false;
}

// Asks the isself callback whether a NOTIFY to dst would come back to this very view, so that the
// server does not notify itself. With no view or no callback the answer is no.
bool notify_isself(dns_zone_t *zone, omu_sockaddr_t *dst) {
    if (zone->view == nullptr || zone->isself == nullptr) return false;
    omu_sockaddr_t src;
    switch (omu_sockaddr_pf(dst)) {
        case PF_INET: {
            src = zone->notifysrc4;
            struct in_addr any {};
            // No source address is configured, so the target's own is assumed: if dst is an
            // address of this host, a message to it would normally leave from that same address.
            if (memcmp(&src.type.sin.sin_addr, &any, sizeof(any)) == 0) src = *dst;
            break;
        }
        case PF_INET6:
            src = zone->notifysrc6;
            if (IN6_IS_ADDR_UNSPECIFIED(&src.type.sin6.sin6_addr)) src = *dst;
            break;
        default:
            return false;
    }
    omu_netaddr_t dstaddr;
    omu_netaddr_fromsockaddr(&dstaddr, dst);
    dns_tsigkey_t *key = nullptr;
    omu_result_t result = zone__getpeertsig(zone->view, &dstaddr, &key);
    // A missing key is fine, as the message is then unsigned. On any other error the target counts
    // as foreign, so it is not dropped at this stage.
    if (result != OMU_R_SUCCESS && result != OMU_R_NOTFOUND) return false;
    bool self = zone->isself(zone->view, key, &src, dst, zone->rdclass, zone->isselfarg);
    if (key != nullptr) dns_tsigkey_detach(&key);
    return self;
}

// Receives the end of an address lookup. More addresses start the lookup again, no more addresses
// means working with those found, and any other event, such as a cancellation, only disposes of
// the record.
void process_adb_event(omu_task_t *task, omu_event_t *event) {
    (void)task;
    auto *notify = static_cast<dns_notify_t *>(event->ev_arg);
    REQUIRE(DNS_NOTIFY_VALID(notify));
    // Saved because the event is freed before the type is used.
    omu_eventtype_t type = event->ev_type;
    omu_event_free(&event);
    if (type == DNS_EVENT_ADBMOREADDRESSES) {
        // The old find has to go first, since the new lookup stores its own in the same field.
        zone__adb_destroyfind(&notify->find);
        notify_find_address(notify);
        // notify_find_address has taken over the record and may have destroyed it already.
        return;
    }
    if (type == DNS_EVENT_ADBNOMOREADDRESSES) {
        LOCK_ZONE(notify->zone);
        notify_send(notify);
        UNLOCK_ZONE(notify->zone);
    }
    notify_destroy(notify, false);
}

// Takes over notify: on return it is either waiting for an event or destroyed, so the caller must
// not use it again. The zone lock must not be held, because it is taken in here.
void notify_find_address(dns_notify_t *notify) {
    dns_zone_t *zone = notify->zone;
    if (zone->view == nullptr || zone->view->adb == nullptr) {
        notify_destroy(notify, false);
        return;
    }
    // Servers known as lame for the zone are wanted too, since they can still be told about a
    // change.
    unsigned int options = DNS_ADBFIND_WANTEVENT | DNS_ADBFIND_INET | DNS_ADBFIND_INET6 |
                           DNS_ADBFIND_RETURNLAME;
    omu_result_t result = zone__adb_createfind(zone->view->adb, zone->task, process_adb_event,
                                             notify, &notify->ns, dns_rootname, 0, options, 0,
                                             nullptr, zone->view->dstport, &notify->find);
    if (result != OMU_R_SUCCESS) {
        notify_destroy(notify, false);
        return;
    }
    // The flag is left set in the find when an event will follow; process_adb_event then goes on
    // with the record. Otherwise the addresses are all there and are used at once.
    if ((notify->find->options & DNS_ADBFIND_WANTEVENT) != 0) return;
    LOCK_ZONE(zone);
    notify_send(notify);
    UNLOCK_ZONE(zone);
    notify_destroy(notify, false);
}

// Caller holds the zone lock.
void notify_send(dns_notify_t *notify) {
    dns_zone_t *zone = notify->zone;
    REQUIRE(LOCKED_ZONE(zone));
    // Each address gets a record of its own, with its own place in the rate limiter and its own
    // tries.
    for (dns_adbaddrinfo_t *ai = OMU_LIST_HEAD(notify->find->list); ai != nullptr;
         ai = OMU_LIST_NEXT(ai, publink)) {
        omu_sockaddr_t dst = ai->sockaddr;
        // New records are linked before the next address is looked at, so this also drops an
        // address that occurs twice, or that another name server of the same batch has already
        // given.
        if (notify_isqueued(zone, nullptr, &dst) || notify_isself(zone, &dst)) continue;
        dns_notify_t *n = nullptr;
        if (notify_create(zone->mctx, notify->flags & DNS_NOTIFY_NOSOA, &n) != OMU_R_SUCCESS) {
            return;
        }
        zone_iattach(zone, &n->zone);
        OMU_LIST_APPEND(zone->notifies, n, link);
        n->dst = dst;
        // The zone lock is held, hence the locked form. A refusal here would meet the next address
        // as well, so the loop ends.
        if (notify_send_queue(n) != OMU_R_SUCCESS) {
            notify_destroy(n, true);
            return;
        }
    }
}

// Hands the record to the rate limiter, which later sends the event to notify_send_toaddr in the
// zone's task. On failure the record still belongs to the caller, which has to destroy it.
omu_result_t notify_send_queue(dns_notify_t *notify) {
    dns_zone_t *zone = notify->zone;
    if (zone->zmgr == nullptr || zone->task == nullptr) return OMU_R_FAILURE;
    omu_event_t *e = omu_event_allocate(notify->mctx, nullptr, DNS_EVENT_NOTIFYSENDTOADDR,
                                        notify_send_toaddr, notify, sizeof(omu_event_t));
    if (e == nullptr) return OMU_R_NOMEMORY;
    e->ev_arg = notify;
    e->ev_sender = nullptr;
    omu_result_t result = omu_ratelimiter_enqueue(zone->zmgr->rl, zone->task, &e);
    // An event that was not accepted is still ours to free.
    if (result != OMU_R_SUCCESS) omu_event_free(&e);
    return result;
}

// Builds the message: opcode NOTIFY, the authoritative bit, the zone's SOA as the question, and
// the current SOA record as the answer unless DNS_NOTIFY_NOSOA is set. *messagep is set only on
// success.
omu_result_t notify_createmessage(dns_zone_t *zone, unsigned int flags,
                                  dns_message_t **messagep) {
    dns_message_t *message = nullptr;
    dns_name_t *qname = nullptr;
    dns_rdataset_t *qrdataset = nullptr;
    omu_result_t result = dns_message_create(zone->mctx, DNS_MESSAGE_INTENTRENDER, &message);
    if (result != OMU_R_SUCCESS) return result;
    message->opcode = 4;  // NOTIFY
    message->flags |= DNS_MESSAGEFLAG_AA;
    message->rdclass = zone->rdclass;
    result = dns_message_gettempname(message, &qname);
    if (result != OMU_R_SUCCESS) goto fail;
    result = dns_message_gettemprdataset(message, &qrdataset);
    if (result != OMU_R_SUCCESS) goto fail;
    dns_name_init(qname, nullptr);
    // A clone shares the bytes of the zone's origin, so the message must not outlive the zone.
    dns_name_clone(&zone->origin, qname);
    dns_rdataset_makequestion(qrdataset, zone->rdclass, dns_rdatatype_soa);
    OMU_LIST_APPEND(qname->list, qrdataset, link);
    dns_message_addname(message, qname, DNS_SECTION_QUESTION);
    // The message owns both objects from here on; cleared pointers keep them from being returned a
    // second time.
    qname = nullptr;
    qrdataset = nullptr;

    if ((flags & DNS_NOTIFY_NOSOA) == 0) {
        // The SOA is a courtesy: anything that fails here leaves the
        // message without an answer section.
        dns_db_t *db = nullptr;
        dns_dbversion_t *version = nullptr;
        dns_dbnode_t *node = nullptr;
        dns_rdataset_t soaset;
        dns_rdataset_init(&soaset);
        // Held only long enough to take a reference, after which the database stays valid even if
        // the zone gets a new one. The caller has made sure that there is one.
        LOCK(&zone->dblock);
        INSIST(zone->db != nullptr);
        dns_db_attach(zone->db, &db);
        UNLOCK(&zone->dblock);
        dns_db_currentversion(db, &version);
        if (dns_db_findnode(db, &zone->origin, false, &node) == OMU_R_SUCCESS &&
            dns_db_findrdataset(db, node, version, dns_rdatatype_soa, 0, 0, &soaset, nullptr) ==
                OMU_R_SUCCESS &&
            dns_rdataset_count(&soaset) == 1 && dns_rdataset_first(&soaset) == OMU_R_SUCCESS) {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdataset_current(&soaset, &rdata);
            dns_name_t *aname = nullptr;
            dns_rdata_t *ardata = nullptr;
            dns_rdatalist_t *list = nullptr;
            dns_rdataset_t *ards = nullptr;
            omu_buffer_t *b = nullptr;
            // The chain stops at the first failure and leaves the later pointers null, so the
            // other branch returns exactly what was obtained. The buffer comes last and so never
            // needs to be freed there.
            bool ok = dns_message_gettempname(message, &aname) == OMU_R_SUCCESS &&
                      dns_message_gettemprdata(message, &ardata) == OMU_R_SUCCESS &&
                      dns_message_gettemprdatalist(message, &list) == OMU_R_SUCCESS &&
                      dns_message_gettemprdataset(message, &ards) == OMU_R_SUCCESS &&
                      omu_buffer_allocate(zone->mctx, &b, rdata.length) == OMU_R_SUCCESS;
            if (ok) {
                // The record is copied, because the original belongs to the rdataset and node
                // released below, while the message is rendered only after this function has
                // returned.
                omu_buffer_putmem(b, rdata.data, rdata.length);
                omu_region_t r;
                omu_buffer_usedregion(b, &r);
                dns_rdata_init(ardata);
                dns_rdata_fromregion(ardata, rdata.rdclass, rdata.type, &r);
                dns_message_takebuffer(message, &b);
                dns_rdatalist_init(list);
                list->rdclass = rdata.rdclass;
                list->type = rdata.type;
                list->ttl = soaset.ttl;
                OMU_LIST_APPEND(list->rdata, ardata, link);
                RUNTIME_CHECK(dns_rdatalist_tordataset(list, ards) == OMU_R_SUCCESS);
                dns_name_init(aname, nullptr);
                dns_name_clone(&zone->origin, aname);
                OMU_LIST_APPEND(aname->list, ards, link);
                dns_message_addname(message, aname, DNS_SECTION_ANSWER);
            } else {
                if (aname != nullptr) dns_message_puttempname(message, &aname);
                if (ardata != nullptr) dns_message_puttemprdata(message, &ardata);
                if (list != nullptr) dns_message_puttemprdatalist(message, &list);
                if (ards != nullptr) dns_message_puttemprdataset(message, &ards);
            }
        }
        // Released from the inside out: the set, its node, the version, and last the database they
        // all depend on.
        if (dns_rdataset_isassociated(&soaset)) dns_rdataset_disassociate(&soaset);
        if (node != nullptr) dns_db_detachnode(db, &node);
        dns_db_closeversion(db, &version, false);
        dns_db_detach(&db);
    }
    *messagep = message;
    return OMU_R_SUCCESS;

fail:
    if (qname != nullptr) dns_message_puttempname(message, &qname);
    if (qrdataset != nullptr) dns_message_puttemprdataset(message, &qrdataset);
    dns_message_destroy(&message);
    return result;
}

// Runs when the rate limiter lets the record go. If the request starts, the record lives on until
// notify_done; on every other path it is destroyed here.
void notify_send_toaddr(omu_task_t *task, omu_event_t *event) {
    (void)task;
    auto *notify = static_cast<dns_notify_t *>(event->ev_arg);
    REQUIRE(DNS_NOTIFY_VALID(notify));
    dns_zone_t *zone = notify->zone;
    omu_result_t result;
    dns_message_t *message = nullptr;
    dns_tsigkey_t *key = nullptr;
    omu_netaddr_t dstip;
    omu_sockaddr_t src;
    char addrbuf[64];
    unsigned int timeout;

    LOCK_ZONE(zone);
    // Time may have passed in the queue, so all that sending relies on is checked again under the
    // lock: a loaded zone with a database, no shutdown, and a view that can make requests.
    if (!DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED) ||
        (event->ev_attributes & OMU_EVENTATTR_CANCELED) != 0 ||
        DNS_ZONE_FLAG(zone, DNS_ZONEFLG_EXITING) || zone->view == nullptr ||
        zone->view->requestmgr == nullptr || zone->db == nullptr) {
        result = OMU_R_CANCELED;
        goto cleanup;
    }
    // The target is really an IPv4 address in IPv6 form; it is skipped, not converted.
    if (omu_sockaddr_pf(&notify->dst) == PF_INET6 &&
        IN6_IS_ADDR_V4MAPPED(&notify->dst.type.sin6.sin6_addr)) {
        omu_sockaddr_format(&notify->dst, addrbuf, sizeof(addrbuf));
        notify_log(zone, OMU_LOG_DEBUG(3), "notify: ignoring IPv6 mapped IPV4 address: %s",
                   addrbuf);
        result = OMU_R_CANCELED;
        goto cleanup;
    }
    result = notify_createmessage(zone, notify->flags, &message);
    if (result != OMU_R_SUCCESS) goto cleanup;

    omu_sockaddr_format(&notify->dst, addrbuf, sizeof(addrbuf));
    omu_netaddr_fromsockaddr(&dstip, &notify->dst);
    result = zone__getpeertsig(zone->view, &dstip, &key);
    // No key for the peer means an unsigned NOTIFY. If the lookup itself fails nothing is sent,
    // since a message without the configured signature would be the wrong one.
    if (result != OMU_R_SUCCESS && result != OMU_R_NOTFOUND) {
        notify_log(zone, OMU_LOG_ERROR, "NOTIFY to %s not sent. Peer TSIG key lookup failure.",
                   addrbuf);
        goto cleanup_message;
    }
    notify_log(zone, OMU_LOG_DEBUG(3), "sending notify to %s", addrbuf);

    {
        // A source address set for this peer takes precedence over the zone's own for the address
        // family.
        bool have_src = false;
        if (zone->view->peers != nullptr) {
            dns_peer_t *peer = nullptr;
            if (dns_peerlist_peerbyaddr(zone->view->peers, &dstip, &peer) == OMU_R_SUCCESS &&
                dns_peer_getnotifysource(peer, &src) == OMU_R_SUCCESS) {
                have_src = true;
            }
        }
        if (!have_src) {
            switch (omu_sockaddr_pf(&notify->dst)) {
                case PF_INET:
                    src = zone->notifysrc4;
                    break;
                case PF_INET6:
                    src = zone->notifysrc6;
                    break;
                default:
                    result = OMU_R_NOTIMPLEMENTED;
                    goto cleanup_key;
            }
        }
    }
    // The time for one try; the request as a whole gets three times that. This makes 15 seconds
    // within 45, or 30 within 90 for a zone that notifies over a dial-up line.
    timeout = DNS_ZONE_FLAG(zone, DNS_ZONEFLG_DIALNOTIFY) ? 30 : 15;
    result = dns_request_createvia2(zone->view->requestmgr, message, &src, &notify->dst, 0, key,
                                    timeout * 3, timeout, zone->task, notify_done, notify,
                                    &notify->request);
    if (result == OMU_R_SUCCESS) {
        inc_stats(zone, omu_sockaddr_pf(&notify->dst) == PF_INET ? dns_zonestatscounter_notifyoutv4
                                                                 : dns_zonestatscounter_notifyoutv6);
    }

// Success comes through here as well: the key and the message are released whether or not the
// request was started.
cleanup_key:
    if (key != nullptr) dns_tsigkey_detach(&key);
cleanup_message:
    dns_message_destroy(&message);
cleanup:
    // Unlocked before the record is destroyed, because notify_destroy is told here that it has to
    // take the lock itself.
    UNLOCK_ZONE(zone);
    if (result != OMU_R_SUCCESS) notify_destroy(notify, false);
    omu_event_free(&event);
}

}  // namespace

// Sends nothing itself. It notes that a NOTIFY is due and has the timer set anew, so several calls
// in a row can end in a single batch.
void dns_zone_notify(dns_zone_t *zone) {
    REQUIRE(DNS_ZONE_VALID(zone));
    LOCK_ZONE(zone);
    DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_NEEDNOTIFY);
    omu_time_t now;
    zone_now(&now);
    zone_settimer(zone, &now);
    UNLOCK_ZONE(zone);
}

// Sends one batch in two rounds: first the configured also-notify addresses, then the name servers
// of the zone apex. The zone lock is taken in short stretches, so it must not be held on entry.
void zone_notify(dns_zone_t *zone, omu_time_t *now) {
    REQUIRE(DNS_ZONE_VALID(zone));
    dns_db_t *zonedb = nullptr;
    dns_dbversion_t *version = nullptr;
    dns_dbnode_t *node = nullptr;
    dns_rdataset_t soardset, nsrdset;
    dns_rdata_soa_t soa;
    dns_name_t master;
    bool loggednotify = false;
    omu_uint32_t serial;
    omu_result_t result;

    LOCK_ZONE(zone);
    // Cleared before the work starts, so that a change reported meanwhile sets it again and gets a
    // batch of its own.
    DNS_ZONE_CLRFLAG(zone, DNS_ZONEFLG_NEEDNOTIFY);
    dns_notifytype_t notifytype = zone->notifytype;
    zone_addseconds(zone, now, zone->notifydelay, "zone->notifydelay", &zone->notifytime);
    UNLOCK_ZONE(zone);

    if (!DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED)) return;
    if (notifytype == dns_notifytype_no) return;
    // With this setting a secondary stays silent and only a master notifies.
    if (notifytype == dns_notifytype_masteronly && zone->type != dns_zone_master) return;

    // For dial-up zones the SOA is left out from the start.
    unsigned int flags = DNS_ZONE_FLAG(zone, DNS_ZONEFLG_DIALNOTIFY) ? DNS_NOTIFY_NOSOA : 0;

    LOCK(&zone->dblock);
    if (zone->db != nullptr) dns_db_attach(zone->db, &zonedb);
    UNLOCK(&zone->dblock);
    if (zonedb == nullptr) return;
    dns_db_currentversion(zonedb, &version);
    dns_rdataset_init(&soardset);
    dns_rdataset_init(&nsrdset);
    dns_name_init(&master, nullptr);
    result = dns_db_findnode(zonedb, &zone->origin, false, &node);
    if (result != OMU_R_SUCCESS) goto cleanup;
    result = dns_db_findrdataset(zonedb, node, version, dns_rdatatype_soa, 0, 0, &soardset,
                                 nullptr);
    if (result != OMU_R_SUCCESS) goto cleanup;
    result = dns_rdataset_first(&soardset);
    if (result != OMU_R_SUCCESS) goto cleanup;
    {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(&soardset, &rdata);
        // Our own database's SOA: a record that does not convert is a
        // broken invariant.
        RUNTIME_CHECK(dns_rdata_tostruct(&rdata, &soa, nullptr) == OMU_R_SUCCESS);
        serial = soa.serial;
        // soa still refers to the bytes of the rdataset, which is released on the next line, so
        // the primary's name needs a copy to last until the name-server round.
        result = dns_name_dup(&soa.origin, zone->mctx, &master);
        dns_rdataset_disassociate(&soardset);
        if (result != OMU_R_SUCCESS) goto cleanup;
    }

    // Also-notify, in its order; these are told even when they are this
    // server.
    LOCK_ZONE(zone);
    for (unsigned int i = 0; i < zone->notifycnt; i++) {
        omu_sockaddr_t *dst = &zone->notify[i];
        // Each record is linked before the next entry is tested, so an address listed twice is
        // told once.
        if (notify_isqueued(zone, nullptr, dst)) continue;
        dns_notify_t *notify = nullptr;
        if (notify_create(zone->mctx, flags, &notify) != OMU_R_SUCCESS) continue;
        zone_iattach(zone, &notify->zone);
        notify->dst = *dst;
        OMU_LIST_APPEND(zone->notifies, notify, link);
        // One message for the whole batch, and none if there is nobody to tell.
        if (!loggednotify) {
            notify_log(zone, OMU_LOG_INFO, "sending notifies (serial %u)", serial);
            loggednotify = true;
        }
        if (notify_send_queue(notify) != OMU_R_SUCCESS) notify_destroy(notify, true);
    }
    UNLOCK_ZONE(zone);

    // Explicit means the configured list alone; the zone's name servers are left out.
    if (notifytype == dns_notifytype_explicit) goto cleanup;

    result = dns_db_findrdataset(zonedb, node, version, dns_rdatatype_ns, 0, 0, &nsrdset,
                                 nullptr);
    if (result != OMU_R_SUCCESS) goto cleanup;
    for (result = dns_rdataset_first(&nsrdset); result == OMU_R_SUCCESS;
         result = dns_rdataset_next(&nsrdset)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdata_ns_t ns;
        dns_rdataset_current(&nsrdset, &rdata);
        RUNTIME_CHECK(dns_rdata_tostruct(&rdata, &ns, nullptr) == OMU_R_SUCCESS);
        // The primary named in the SOA is where the change came from.
        if (!DNS_ZONE_OPTION(zone, DNS_ZONEOPT_NOTIFYTOSOA) && dns_name_equal(&master, &ns.name)) {
            continue;
        }
        if (!loggednotify) {
            notify_log(zone, OMU_LOG_INFO, "sending notifies (serial %u)", serial);
            loggednotify = true;
        }
        // The lock is taken step by step and not around the loop, since notify_find_address below
        // takes it itself.
        LOCK_ZONE(zone);
        bool queued = notify_isqueued(zone, &ns.name, nullptr);
        UNLOCK_ZONE(zone);
        if (queued) continue;
        dns_notify_t *notify = nullptr;
        if (notify_create(zone->mctx, flags, &notify) != OMU_R_SUCCESS) break;
        LOCK_ZONE(zone);
        zone_iattach(zone, &notify->zone);
        UNLOCK_ZONE(zone);
        // On failure the record has its zone but is not in the list yet; notify_destroy allows for
        // that.
        if (dns_name_dup(&ns.name, zone->mctx, &notify->ns) != OMU_R_SUCCESS) {
            LOCK_ZONE(zone);
            notify_destroy(notify, true);
            UNLOCK_ZONE(zone);
            break;
        }
        LOCK_ZONE(zone);
        // Linked before the lookup starts, so that zone_cancelnotifies can reach a running lookup
        // and a repeated name is recognised.
        OMU_LIST_APPEND(zone->notifies, notify, link);
        UNLOCK_ZONE(zone);
        // The record may be gone when this returns, so nothing after this line uses it.
        notify_find_address(notify);
    }
    dns_rdataset_disassociate(&nsrdset);

cleanup:
    if (dns_rdataset_isassociated(&soardset)) dns_rdataset_disassociate(&soardset);
    // The name is dynamic only once the copy has been made; an exit before that leaves nothing to
    // free.
    if (dns_name_dynamic(&master)) dns_name_free(&master, zone->mctx);
    if (node != nullptr) dns_db_detachnode(zonedb, &node);
    dns_db_closeversion(zonedb, &version, false);
    dns_db_detach(&zonedb);
}

// Completes a request. The record is either queued once more without the SOA or destroyed; it is
// not left in the list with a finished request.
void notify_done(omu_task_t *task, omu_event_t *event) {
    (void)task;
    auto *revent = reinterpret_cast<dns_requestevent_t *>(event);
    auto *notify = static_cast<dns_notify_t *>(event->ev_arg);
    REQUIRE(DNS_NOTIFY_VALID(notify));
    dns_zone_t *zone = notify->zone;
    INSIST(event->ev_type == DNS_EVENT_REQUESTDONE);
    char addrbuf[64];
    // Formatted now, because the record that holds the address may be destroyed before the last
    // use of the text.
    omu_sockaddr_format(&notify->dst, addrbuf, sizeof(addrbuf));
    omu_result_t result = revent->result;
    dns_message_t *message = nullptr;
    if (result == OMU_R_SUCCESS) {
        result = dns_message_create(zone->mctx, DNS_MESSAGE_INTENTPARSE, &message);
    }
    if (result == OMU_R_SUCCESS) result = dns_request_getresponse(revent->request, message, 0);
    if (result == OMU_R_SUCCESS) {
        char rcode[128];
        omu_buffer_t b;
        omu_buffer_init(&b, rcode, sizeof(rcode));
        // If the code cannot be put into words the buffer is emptied, and the log line ends after
        // the colon.
        if (dns_rcode_totext(message->rcode, &b) != OMU_R_SUCCESS) omu_buffer_clear(&b);
        notify_log(zone, OMU_LOG_DEBUG(3), "notify response from %s: %.*s", addrbuf,
                   static_cast<int>(omu_buffer_usedlength(&b)), rcode);
    } else {
        notify_log(zone, OMU_LOG_DEBUG(2), "notify to %s failed: %s", addrbuf,
                   omu_result_totext(result));
    }
    omu_event_free(&event);

    // A target that cannot parse the SOA in our answer section gets the
    // same NOTIFY once more without it.
    if (message != nullptr && message->rcode == ZONE_RCODE_FORMERR &&
        (notify->flags & DNS_NOTIFY_NOSOA) == 0) {
        // Setting the flag also limits this to one repeat: a second FORMERR finds it set and goes
        // to the other branch.
        notify->flags |= DNS_NOTIFY_NOSOA;
        // Clears the request, so that the record counts as unsent again and notify_send_toaddr has
        // a free field for the next one.
        dns_request_destroy(&notify->request);
        LOCK_ZONE(zone);
        result = notify_send_queue(notify);
        UNLOCK_ZONE(zone);
        // The lock was released just before, so the unlocked form is the right one.
        if (result != OMU_R_SUCCESS) notify_destroy(notify, false);
    } else {
        if (result == OMU_R_TIMEDOUT) {
            notify_log(zone, OMU_LOG_DEBUG(1), "notify to %s: retries exceeded", addrbuf);
        }
        notify_destroy(notify, false);
    }
    if (message != nullptr) dns_message_destroy(&message);
}

// Only asks the running lookups and requests to stop. The records stay linked, so the walk is not
// disturbed, and each is destroyed later when its event reaches process_adb_event or notify_done.
// Records still waiting in the rate limiter are not touched; notify_send_toaddr drops them if the
// zone is exiting by then.
void zone_cancelnotifies(dns_zone_t *zone) {
    REQUIRE(LOCKED_ZONE(zone));
    for (dns_notify_t *n = OMU_LIST_HEAD(zone->notifies); n != nullptr;
         n = OMU_LIST_NEXT(n, link)) {
        if (n->find != nullptr) zone__adb_cancelfind(n->find);
        if (n->request != nullptr) dns_request_cancel(n->request);
    }
}
