// Incoming NOTIFY: whether the zone accepts a NOTIFY (its SOA asked, a
// secondary's primary or a sender allowed by allow-notify, a serial newer
// than ours), and the refresh check it starts or queues.
#include <dns/acl.h>
#include <dns/log.h>
#include <dns/message.h>
#include <dns/rdata.h>
#include <dns/rdatatype.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <omu/error.h>
#include <omu/log.h>
#include <omu/netaddr.h>
#include <omu/serial.h>

#include <cstring>

#include "zone/zone_p.h"

namespace {

// The sender is one of the primaries: the address decides, not the port
// (a primary may send from any port).
bool from_master(dns_zone_t *zone, const omu_sockaddr_t *from) {
    // An IPv4 primary reaching a dual-stack socket shows up as an IPv4-mapped IPv6 sender. It is
    // taken for that primary only when the view's match_mapped is on; in a zone with no view the
    // addresses are compared as they stand.
    bool mapped = zone->view != nullptr && zone->view->aclenv.match_mapped &&
                  omu_sockaddr_pf(from) == PF_INET6 &&
                  IN6_IS_ADDR_V4MAPPED(&from->type.sin6.sin6_addr);
    for (unsigned int i = 0; i < zone->masterscnt; i++) {
        const omu_sockaddr_t *m = &zone->masters[i];
        if (omu_sockaddr_eqaddr(from, m)) return true;
        // The last four of the sixteen mapped bytes are the IPv4 address, in the same network
        // order as sin_addr, so they compare directly.
        if (mapped && omu_sockaddr_pf(m) == PF_INET &&
            memcmp(&from->type.sin6.sin6_addr.s6_addr[12], &m->type.sin.sin_addr, 4) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The zone lock is released on each path before logging or returning. OMU_R_SUCCESS covers
// accepted, already up to date and queued alike, so the caller cannot tell from it whether a
// refresh started.
omu_result_t dns_zone_notifyreceive(dns_zone_t *zone, omu_sockaddr_t *from, dns_message_t *msg) {
    REQUIRE(DNS_ZONE_VALID(zone));
    char fromtext[64];
    omu_sockaddr_format(from, fromtext, sizeof(fromtext));

    // The signer whose TSIG verified, or none: allow-notify's key entries
    // are matched against it.
    dns_fixedname_t fsigner;
    dns_name_t *signer = dns_fixedname_initname(&fsigner);
    bool signed_ok = msg->from_to_wire == DNS_MESSAGE_INTENTPARSE &&
                     dns_message_signer(msg, signer) == OMU_R_SUCCESS;

    LOCK_ZONE(zone);
    // Counted before the checks, so a refused NOTIFY adds to this counter and to notifyrej as
    // well.
    inc_stats(zone, omu_sockaddr_pf(from) == PF_INET ? dns_zonestatscounter_notifyinv4
                                                     : dns_zonestatscounter_notifyinv6);

    // Puts the message's cursor on the first question name, which dns_message_currentname reads
    // below.
    if (dns_message_firstname(msg, DNS_SECTION_QUESTION) != OMU_R_SUCCESS) {
        UNLOCK_ZONE(zone);
        dns_zone_log(zone, OMU_LOG_NOTICE, "NOTIFY with no question section from: %s", fromtext);
        return DNS_R_FORMERR;
    }
    {
        dns_name_t *qname = nullptr;
        dns_message_currentname(msg, DNS_SECTION_QUESTION, &qname);
        dns_rdataset_t *q = OMU_LIST_HEAD(qname->list);
        if (q == nullptr || q->type != dns_rdatatype_soa || !dns_name_equal(qname, &zone->origin)) {
            UNLOCK_ZONE(zone);
            dns_zone_log(zone, OMU_LOG_NOTICE, "NOTIFY zone does not match");
            return DNS_R_NOTIMP;
        }
    }

    // A primary has nobody to refresh from, so it acknowledges without looking at the sender or
    // the serial.
    if (zone->type == dns_zone_master) {
        UNLOCK_ZONE(zone);
        return OMU_R_SUCCESS;
    }

    if (!from_master(zone, from)) {
        // A successful dns_acl_match is not enough: match must come out above zero, so a list that
        // leaves it at 0 refuses the sender. Having no notify_acl, or no view to supply the
        // environment, refuses too.
        int match = 0;
        omu_netaddr_t netaddr;
        omu_netaddr_fromsockaddr(&netaddr, from);
        bool allowed = zone->notify_acl != nullptr && zone->view != nullptr &&
                       dns_acl_match(&netaddr, signed_ok ? signer : nullptr, zone->notify_acl,
                                     &zone->view->aclenv, &match, nullptr) == OMU_R_SUCCESS &&
                       match > 0;
        if (!allowed) {
            inc_stats(zone, dns_zonestatscounter_notifyrej);
            UNLOCK_ZONE(zone);
            dns_zone_log(zone, OMU_LOG_INFO, "refused notify from non-master: %s", fromtext);
            return DNS_R_REFUSED;
        }
    }

    // The serial only serves to save a needless refresh. With no answer section, a zone not yet
    // loaded or NOREFRESH set, the comparison is skipped and the NOTIFY goes on to the refresh
    // step.
    if (dns_message_firstname(msg, DNS_SECTION_ANSWER) == OMU_R_SUCCESS &&
        DNS_ZONE_FLAG(zone, DNS_ZONEFLG_LOADED) && !DNS_ZONE_FLAG(zone, DNS_ZONEFLG_NOREFRESH)) {
        dns_rdataset_t *rdataset = nullptr;
        if (dns_message_findname(msg, DNS_SECTION_ANSWER, &zone->origin, dns_rdatatype_soa, 0,
                                 nullptr, &rdataset) == OMU_R_SUCCESS &&
            dns_rdataset_first(rdataset) == OMU_R_SUCCESS) {
            dns_rdata_t rdata = DNS_RDATA_INIT;
            dns_rdataset_current(rdataset, &rdata);
            omu_uint32_t serial, oldserial;
            // The sender's bytes: a record too short for a serial is a
            // malformed NOTIFY, not a reason to stop the server.
            if (!zone_soaserial(&rdata, &serial)) {
                UNLOCK_ZONE(zone);
                dns_zone_log(zone, OMU_LOG_NOTICE, "NOTIFY with unreadable SOA from: %s",
                             fromtext);
                return DNS_R_FORMERR;
            }
            // Serial arithmetic wraps at 32 bits: with 4294967295 held, a NOTIFY carrying 5 is
            // newer, being 6 steps ahead, and goes on. An equal serial counts as up to date. If
            // our own serial cannot be read, the refresh goes ahead.
            if (zone_dbserial(zone, &oldserial) == OMU_R_SUCCESS &&
                omu_serial_le(serial, oldserial)) {
                UNLOCK_ZONE(zone);
                dns_zone_log(zone, OMU_LOG_INFO, "notify from %s: zone is up to date", fromtext);
                return OMU_R_SUCCESS;
            }
        }
    }

    if (DNS_ZONE_FLAG(zone, DNS_ZONEFLG_REFRESH)) {
        // One flag stands for however many NOTIFYs arrive during a refresh, so they do not pile
        // up.
        DNS_ZONE_SETFLAG(zone, DNS_ZONEFLG_NEEDREFRESH);
        UNLOCK_ZONE(zone);
        dns_zone_log(zone, OMU_LOG_INFO, "notify from %s: refresh in progress, refresh check queued",
                     fromtext);
        return OMU_R_SUCCESS;
    }
    UNLOCK_ZONE(zone);
    dns_zone_refresh(zone);
    return OMU_R_SUCCESS;
}
