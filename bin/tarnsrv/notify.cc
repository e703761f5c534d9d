// Incoming NOTIFY requests: the question is checked, the zone it names is
// found in the client's view, and the zone itself decides (sender, serial,
// refresh); the answer carries the response code of that verdict.
#include <dns/log.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <omu/assertions.h>
#include <tarnsrv/client.h>
#include <tarnsrv/globals.h>
#include <tarnsrv/log.h>
#include <tarnsrv/notify.h>

#include <cstdarg>
#include <cstdio>

namespace {

// Answers a NOTIFY request in one pass over its message. ns_notify_start() rejects malformed
// questions, looks the zone up and passes the request to it, and each outcome ends in a single
// call of respond(). That call turns the same message into the reply, so whatever is needed from
// the request must be read before it.
void notify_log(ns_client_t *client, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Tests the level first, so a suppressed line costs no formatting.
void notify_log(ns_client_t *client, int level, const char *fmt, ...) {
    if (!omu_log_wouldlog(ns_g_lctx, level)) return;
    va_list ap;
    va_start(ap, fmt);
    ns_client_logv(client, DNS_LOGCATEGORY_NOTIFY, NS_LOGMODULE_NOTIFY, level, fmt, ap);
    va_end(ap);
}

void respond(ns_client_t *client, omu_result_t result) {
    dns_rcode_t rcode = dns_result_torcode(result);
    dns_message_t *message = client->message;
    // Tries to keep the question section in the reply and, if that fails, builds one without it.
    // When both fail there is nothing to send, and the client moves on with the error.
    omu_result_t msg_result = dns_message_reply(message, true);
    if (msg_result != OMU_R_SUCCESS) msg_result = dns_message_reply(message, false);
    if (msg_result != OMU_R_SUCCESS) {
        ns_client_next(client, msg_result);
        return;
    }
    message->rcode = rcode;
    // Only a NOERROR answer claims authority; the flag is cleared for error codes such as NOTAUTH.
    if (rcode == 0)  // NOERROR
        message->flags |= DNS_MESSAGEFLAG_AA;
    else
        message->flags &= ~DNS_MESSAGEFLAG_AA;
    ns_client_send(client);
}

}  // namespace

void ns_notify_start(ns_client_t *client) {
    REQUIRE(NS_CLIENT_VALID(client));
    dns_message_t *request = client->message;

    if (dns_message_firstname(request, DNS_SECTION_QUESTION) != OMU_R_SUCCESS) {
        notify_log(client, OMU_LOG_NOTICE, "notify question section empty");
        respond(client, DNS_R_FORMERR);
        return;
    }
    dns_name_t *zonename = nullptr;
    dns_message_currentname(request, DNS_SECTION_QUESTION, &zonename);
    dns_rdataset_t *zone_rdataset = OMU_LIST_HEAD(zonename->list);
    // Demands exactly one name with exactly one record set. A name with no set is refused here
    // too, as is a second name, for which dns_message_nextname() does not return OMU_R_NOMORE.
    if (zone_rdataset == nullptr || OMU_LIST_NEXT(zone_rdataset, link) != nullptr ||
        dns_message_nextname(request, DNS_SECTION_QUESTION) != OMU_R_NOMORE) {
        notify_log(client, OMU_LOG_NOTICE, "notify question section contains multiple RRs");
        respond(client, DNS_R_FORMERR);
        return;
    }
    if (zone_rdataset->type != dns_rdatatype_soa) {
        notify_log(client, OMU_LOG_NOTICE, "notify question section contains no SOA");
        respond(client, DNS_R_FORMERR);
        return;
    }

    // Stays empty for an unsigned request, so the log lines can append it unconditionally.
    char tsigbuf[1034] = "";
    dns_tsigkey_t *tsigkey = dns_message_gettsigkey(request);
    if (tsigkey != nullptr) {
        char namebuf[1024];
        dns_name_format(&tsigkey->name, namebuf, sizeof(namebuf));
        // A generated key is logged with its creator as well, since its own name may say little
        // about who is using it.
        if (tsigkey->generated && tsigkey->creator != nullptr) {
            char creatorbuf[1024];
            dns_name_format(tsigkey->creator, creatorbuf, sizeof(creatorbuf));
            // Cut at the buffer's end when the names are long.
            if (snprintf(tsigbuf, sizeof(tsigbuf), ": TSIG '%s' (%s)", namebuf, creatorbuf) < 0)
                tsigbuf[0] = '\0';
        } else if (snprintf(tsigbuf, sizeof(tsigbuf), ": TSIG '%s'", namebuf) < 0) {
            tsigbuf[0] = '\0';
        }
    }
    char namebuf[1024];
    dns_name_format(zonename, namebuf, sizeof(namebuf));

    dns_zone_t *zone = nullptr;
    omu_result_t result = dns_zt_find(client->view->zonetable, zonename, 0, nullptr, &zone);
    if (result == OMU_R_SUCCESS) {
        dns_zonetype_t type = dns_zone_gettype(zone);
        // Other zone types fall through to the NOTAUTH answer, just like an unknown zone.
        if (type == dns_zone_master || type == dns_zone_slave || type == dns_zone_stub) {
            notify_log(client, OMU_LOG_INFO, "received notify for zone '%s'%s", namebuf, tsigbuf);
            // The zone reads the request before respond() converts it.
            result = dns_zone_notifyreceive(zone, ns_client_getsockaddr(client), request);
            dns_zone_detach(&zone);
            respond(client, result);
            return;
        }
    }
    if (zone != nullptr) dns_zone_detach(&zone);
    notify_log(client, OMU_LOG_NOTICE, "received notify for zone '%s'%s: not authoritative",
               namebuf, tsigbuf);
    respond(client, DNS_R_NOTAUTH);
}
